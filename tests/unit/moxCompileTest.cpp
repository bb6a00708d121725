// The compiler: instruction table, compilation and disassembly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpFixture.h"
#include "moxCompile.h"

TEST(MoxInstructionTableTest, RowsFollowTheOpcodeNumbering)
{
    const InstructionInfo *table = MoxGetInstructionTable();
    struct Row {
        int opcode;
        const char *name;
        int numBytes;
        int stackEffect;
        OperandKind kind1, kind2;
    };
    const Row rows[] = {
        {0, "done", 1, -1, OPND_NONE, OPND_NONE},
        {2, "push4", 5, 1, OPND_UINT4, OPND_NONE},
        {6, "invokeStk1", 2, MOX_VAR_EFFECT, OPND_UINT1, OPND_NONE},
        {29, "incrScalar1Imm", 3, 1, OPND_LVT1, OPND_INT1},
        {98, "returnImm", 9, -1, OPND_INT4, OPND_UINT4},
        {104, "listRangeImm", 9, 0, OPND_IDX4, OPND_IDX4},
        {119, "dictUpdateStart", 9, 0, OPND_LVT4, OPND_AUX4},
        {134, "unsetScalar", 6, 0, OPND_UINT1, OPND_LVT4},
        {163, "invokeReplace", 6, MOX_VAR_EFFECT, OPND_UINT4, OPND_UINT1},
        {165, "expandDrop", 1, 0, OPND_NONE, OPND_NONE},
    };
    for (const Row &row : rows) {
        const InstructionInfo &info = table[row.opcode];
        EXPECT_STREQ(info.name, row.name);
        EXPECT_EQ(info.numBytes, row.numBytes) << row.name;
        EXPECT_EQ(info.stackEffect, row.stackEffect) << row.name;
        EXPECT_EQ(info.operandKinds[0], row.kind1) << row.name;
        EXPECT_EQ(info.operandKinds[1], row.kind2) << row.name;
        EXPECT_EQ(info.numOperands, (row.kind1 != OPND_NONE) + (row.kind2 != OPND_NONE)) << row.name;
    }
    EXPECT_EQ(table[MOX_NUM_INSTRUCTIONS].name, nullptr);
    EXPECT_EQ(INST_startCommand, 105);
    EXPECT_EQ(INST_returnCodeBranch, 133);
}

TEST(MoxInstructionTableTest, NamesAreUnique)
{
    const InstructionInfo *table = MoxGetInstructionTable();
    for (int i = 0; i < MOX_NUM_INSTRUCTIONS; i++) {
        for (int j = i + 1; j < MOX_NUM_INSTRUCTIONS; j++) {
            EXPECT_STRNE(table[i].name, table[j].name);
        }
    }
}
