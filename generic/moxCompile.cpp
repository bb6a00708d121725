// moxCompile.cpp: compilation of scripts, commands and words into bytecode.
//
// A CompileEnv is filled by one compilation and turned into one ByteCode.
// Every emission keeps stackDepth/peakStackDepth by the instruction table, so
// the engine can size its operand stack from peakStackDepth alone. Literals
// are in moxLiteral.cpp, the engine in moxExecute.cpp.
#include "moxCompile.h"

#include <cstring>

constexpr int OperandCount(OperandKind kind1, OperandKind kind2)
{
    return (kind1 != OPND_NONE ? 1 : 0) + (kind2 != OPND_NONE ? 1 : 0);
}

const InstructionInfo moxInstructionTable[MOX_NUM_INSTRUCTIONS + 1] = {
#define MOX_INSN(name, bytes, effect, kind1, kind2) {#name, bytes, effect, OperandCount(kind1, kind2), {kind1, kind2}},
#include "moxInstructions.def"
    {nullptr, 0, 0, 0, {OPND_NONE, OPND_NONE}},
};

// Each row's length must be the opcode byte plus its operands.
#define MOX_INSN(name, bytes, effect, kind1, kind2) \
    static_assert((bytes) == 1 + MoxOperandBytes(kind1) + MoxOperandBytes(kind2), #name);
#include "moxInstructions.def"

const InstructionInfo *MoxGetInstructionTable() { return moxInstructionTable; }
