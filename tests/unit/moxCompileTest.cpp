// The compiler: instruction table, compilation and disassembly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interpFixture.h"
#include "moxCompile.h"

// Checks the static instruction table, then compiles scripts and inspects the resulting ByteCode
// or its disassembly, then drives a CompileEnv by hand for jump widening and command location
// lookup, and last looks up the auxiliary data types. Tests on whole scripts go through Compile,
// which keeps the objects referenced until TearDown so that ByteCode pointers taken with CodeOf
// stay usable. Tests on a CompileEnv get only raw storage from their fixture and must pair
// MoxInitCompileEnv with MoxFreeCompileEnv themselves.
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
    // numBytes is the opcode byte plus the operand widths: returnImm is 1+4+4 = 9, unsetScalar is
    // 1+1+4 = 6.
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
        // The opcode number is the index, so a row inserted or dropped in the table shifts the
        // later entries and fails here.
        const InstructionInfo &info = table[row.opcode];
        EXPECT_STREQ(info.name, row.name);
        EXPECT_EQ(info.numBytes, row.numBytes) << row.name;
        EXPECT_EQ(info.stackEffect, row.stackEffect) << row.name;
        EXPECT_EQ(info.operandKinds[0], row.kind1) << row.name;
        EXPECT_EQ(info.operandKinds[1], row.kind2) << row.name;
        // The operand count must agree with the kinds: done gives 0, push4 gives 1, returnImm
        // gives 2.
        EXPECT_EQ(info.numOperands, (row.kind1 != OPND_NONE) + (row.kind2 != OPND_NONE)) << row.name;
    }
    // One entry past the last opcode has a null name and so marks the end of the table.
    EXPECT_EQ(table[MOX_NUM_INSTRUCTIONS].name, nullptr);
    EXPECT_EQ(INST_startCommand, 105);
    EXPECT_EQ(INST_returnCodeBranch, 133);
}

TEST(MoxInstructionTableTest, NamesAreUnique)
{
    const InstructionInfo *table = MoxGetInstructionTable();
    for (int i = 0; i < MOX_NUM_INSTRUCTIONS; i++) {
        // Starting at i + 1 compares each pair once and never an entry with itself.
        for (int j = i + 1; j < MOX_NUM_INSTRUCTIONS; j++) {
            EXPECT_STRNE(table[i].name, table[j].name);
        }
    }
}

namespace {

// Does no type check, so the object must already hold compiled code. The pointer is borrowed from
// the object and must not outlive its internal representation.
ByteCode *CodeOf(Mox_Obj *objPtr) { return static_cast<ByteCode *>(objPtr->internalRep.asTwoPointers.first); }

// The text is copied into the string before the reference is dropped, since the drop may free the
// object that owns it.
std::string Disassemble(Mox_Obj *scriptObj)
{
    Mox_Obj *textObj = MoxDisassembleByteCodeObj(scriptObj);
    Mox_IncrRefCount(textObj);
    std::string text = Mox_GetString(textObj);
    Mox_DecrRefCount(textObj);
    return text;
}

// The disassembly without its first line, which shows addresses.
std::string Body(const std::string &text) { return text.substr(text.find('\n') + 1); }

}  // namespace

class MoxCompileTest : public InterpTest {
protected:
    // Drops the completion code, so a test must look at the compiled object itself. The reference
    // stored in held keeps that object alive until TearDown.
    Mox_Obj *Compile(const char *script)
    {
        Mox_Obj *scriptObj = Mox_NewStringObj(script, -1);
        Mox_IncrRefCount(scriptObj);
        held.push_back(scriptObj);
        (void)MoxCompileObj(interp, scriptObj, nullptr, 0);
        return scriptObj;
    }
    void TearDown() override
    {
        // Releases the objects before the base fixture tears down its own state; each entry in
        // held owns exactly one reference.
        for (Mox_Obj *objPtr : held) {
            Mox_DecrRefCount(objPtr);
        }
        InterpTest::TearDown();
    }
    std::vector<Mox_Obj *> held;
};

TEST_F(MoxCompileTest, DisassemblyOfCommandsWithNestedSubstitutionAndExpansion)
{
    Mox_Obj *scriptObj = Compile("cmd a 1; cmd b \"x[cmd a]y\"\n{*}$c d");
    // Command 3 is nested in command 2, so its pc range 15-20 lies inside 9-27. Its result feeds
    // concat1, so no pop follows it. The last command has no pop either, because its value is what
    // done returns. The depth of 5 is reached at pc 17, with cmd, b, x, cmd and a on the stack.
    EXPECT_EQ(Body(Disassemble(scriptObj)),
            "  Source \"cmd a 1; cmd b \\\"x[cmd a]y\\\"\\n{*}$c d\"\n"
            "  Cmds 4, src 34, inst 22, litObjs 8, aux 0, stkDepth 5, code/src 0.00\n"
            "  Commands 4:\n"
            "      1: pc 0-8, src 0-6        2: pc 9-27, src 9-25\n"
            "      3: pc 15-20, src 18-22        4: pc 28-39, src 27-33\n"
            "  Command 1: \"cmd a 1\"\n"
            "    (0) push1 0 \t# \"cmd\"\n"
            "    (2) push1 1 \t# \"a\"\n"
            "    (4) push1 2 \t# \"1\"\n"
            "    (6) invokeStk1 3 \n"
            "    (8) pop \n"
            "  Command 2: \"cmd b \\\"x[cmd a]y\\\"\"\n"
            "    (9) push1 0 \t# \"cmd\"\n"
            "    (11) push1 3 \t# \"b\"\n"
            "    (13) push1 4 \t# \"x\"\n"
            "  Command 3: \"cmd a\"\n"
            "    (15) push1 0 \t# \"cmd\"\n"
            "    (17) push1 1 \t# \"a\"\n"
            "    (19) invokeStk1 2 \n"
            "    (21) push1 5 \t# \"y\"\n"
            "    (23) concat1 3 \n"
            "    (25) invokeStk1 3 \n"
            "    (27) pop \n"
            "  Command 4: \"{*}$c d\"\n"
            "    (28) expandStart \n"
            "    (29) push1 6 \t# \"c\"\n"
            "    (31) loadStk \n"
            "    (32) expandStkTop 1 \n"
            "    (37) push1 7 \t# \"d\"\n"
            "    (39) invokeExpanded \n"
            "    (40) done \n");
}

TEST_F(MoxCompileTest, EmptyScriptsPushTheEmptyString)
{
    for (const char *script : {"", "  \n# comment\n;;"}) {
        Mox_Obj *scriptObj = Compile(script);
        ByteCode *codePtr = CodeOf(scriptObj);
        // push1 with its one-byte literal index takes 2 bytes and done takes 1. This is an
        // assertion because the lines below index into the code.
        ASSERT_EQ(codePtr->codeLength, 3) << script;
        EXPECT_EQ(codePtr->codeBase[0], INST_push1);
        EXPECT_STREQ(Mox_GetString(codePtr->literals[codePtr->codeBase[1]]), "");
        EXPECT_EQ(codePtr->codeBase[2], INST_done);
        EXPECT_EQ(codePtr->commandCount, 0);
    }
}

TEST_F(MoxCompileTest, SyntaxErrorIsRaisedOnlyWhenReached)
{
    Mox_Obj *scriptObj = Compile("set a 1; set b 2; set {c");
    ByteCode *codePtr = CodeOf(scriptObj);
    // Only the two complete commands before the unclosed brace are counted. The error becomes a
    // syntax instruction after their code, with its message stored as a literal.
    EXPECT_EQ(codePtr->commandCount, 2);
    std::string text = Disassemble(scriptObj);
    EXPECT_NE(text.find("syntax +1 0"), std::string::npos) << text;
    EXPECT_NE(text.find("# \"missing close-brace\""), std::string::npos) << text;
}

TEST_F(MoxCompileTest, LargeOperandsUseTheFourByteForms)
{
    std::string script = "lappend x";
    for (int i = 0; i < 300; i++) {
        script += " w" + std::to_string(i);
    }
    ByteCode *codePtr = CodeOf(Compile(script.c_str()));
    std::string text = Disassemble(held.back());
    // The literals are numbered lappend 0, x 1, w0 2 and so on, so w254 gets 256, which no longer
    // fits in the one byte of push1.
    EXPECT_NE(text.find("push4 256 \t# \"w254\""), std::string::npos);
    // The call has 302 words, the command name, x and 300 values, which is also too many for a
    // one-byte operand.
    EXPECT_NE(text.find("invokeStk4 302 "), std::string::npos);
    EXPECT_EQ(codePtr->literalCount, 302);
}

TEST_F(MoxCompileTest, IdenticalLiteralsAreSharedAcrossScripts)
{
    ByteCode *first = CodeOf(Compile("concat a shared"));
    ByteCode *second = CodeOf(Compile("concat b shared"));
    // Compares pointers, not text: both scripts must refer to the same object for the word at
    // index 2, while the differing words at index 1 stay separate.
    EXPECT_EQ(first->literals[2], second->literals[2]);
    EXPECT_STREQ(Mox_GetString(first->literals[2]), "shared");
    EXPECT_NE(first->literals[1], second->literals[1]);
}

TEST_F(MoxCompileTest, AScriptThatIsItsOwnLiteralDoesNotHoldItself)
{
    int isNew;
    Mox_Obj *literalObj = MoxCreateLiteral(interp, "selfref", -1, -1, &isNew, interp->globalNamespace, 0, nullptr);
    ASSERT_EQ(isNew, 1);
    Mox_IncrRefCount(literalObj);
    held.push_back(literalObj);
    (void)MoxCompileObj(interp, literalObj, nullptr, 0);
    ByteCode *codePtr = CodeOf(literalObj);
    ASSERT_EQ(codePtr->literalCount, 1);
    // The script is one word whose text equals the script itself. If its code held that same
    // object, the two would keep each other alive and neither would be freed.
    EXPECT_NE(codePtr->literals[0], literalObj);
    EXPECT_STREQ(Mox_GetString(codePtr->literals[0]), "selfref");
    // This extra reference is the one the release drops, which leaves the reference in held intact
    // for TearDown.
    Mox_IncrRefCount(literalObj);
    MoxReleaseLiteral(interp, literalObj);   // the use MoxCreateLiteral took, with a reference to drop
}

class MoxCompileEnvTest : public InterpTest {
protected:
    CompileEnv *env = nullptr;
    void SetUp() override
    {
        InterpTest::SetUp();
        // Plain allocation runs no constructor, so the contents are undefined until a test calls
        // MoxInitCompileEnv.
        env = static_cast<CompileEnv *>(Mox_Alloc(sizeof(CompileEnv)));
    }
    void TearDown() override
    {
        Mox_Free(env);
        InterpTest::TearDown();
    }
};

TEST_F(MoxCompileEnvTest, WidenedJumpFollowedByExactlyOneCommandMovesIt)
{
    std::string script = "lappend x";
    // With the command name and x this makes 82 words, each pushed with a two-byte instruction.
    // That is 164 bytes, enough to carry the jump past 127.
    for (int i = 0; i < 80; i++) {
        script += " w" + std::to_string(i);
    }
    Mox_Obj *sourceObj = Mox_NewStringObj(script.c_str(), -1);
    Mox_IncrRefCount(sourceObj);
    MoxInitCompileEnv(interp, env, Mox_GetString(sourceObj), static_cast<int>(script.size()), nullptr, 0);
    JumpFixup fixup;
    MoxEmitForwardJump(env, JUMP_ALWAYS, &fixup);
    MoxCompileScript(interp, env->source, env->sourceLength, env);
    int distance = MoxCurrentOffset(env) - fixup.codeFrom;
    ASSERT_GT(distance, 127);
    ASSERT_EQ(env->commandCount, 1);
    int codeLength = env->cmdMap[0].codeLength;
    // A return of 1 reports that the two-byte jump grew to five bytes, so the code after it moved
    // up by 3.
    EXPECT_EQ(MoxFixupForwardJump(env, &fixup, distance, 127), 1);
    EXPECT_EQ(env->codeBase[0], INST_jump4);
    EXPECT_EQ(MoxReadInt4(env->codeBase + 1), distance + 3);
    // The command began at 2, right after the short jump, and must now begin at 5. Its length
    // stays the same because the code was moved, not changed.
    EXPECT_EQ(env->cmdMap[0].codeFrom, 5);
    EXPECT_EQ(env->cmdMap[0].codeLength, codeLength);
    EXPECT_EQ(env->codeBase[5], INST_push1);
    // The environment was set up on the text of sourceObj, so it is freed before that object is
    // released.
    MoxFreeCompileEnv(env);
    Mox_DecrRefCount(sourceObj);
}

TEST_F(MoxCompileEnvTest, CommandMapEncodingAndLookupByPc)
{
    std::string source(600, 'x');
    Mox_Obj *holderObj = Mox_NewStringObj(source.c_str(), -1);
    Mox_IncrRefCount(holderObj);
    MoxInitCompileEnv(interp, env, Mox_GetString(holderObj), 600, nullptr, 0);
    // Gives pcs 0 to 299 real code for the entries to cover; the done emitted later sits at 300,
    // outside all of them.
    for (int i = 0; i < 300; i++) {
        MoxEmitInst(env, INST_nop);
    }
    // code deltas 0, 127, 128; source deltas 0, 300 (5 bytes), -1 (5 bytes), 127.
    const CmdLocEntry entries[] = {
        {0, 300, 0, 10},
        {127, 20, 300, 128},
        {255, 10, 299, 5},
        {256, 2, 426, 127},
    };
    // The map is filled by hand instead of by compiling, so the encoder meets exactly these deltas
    // on both sides of the one-byte limit.
    env->commandCount = 4;
    for (int i = 0; i < 4; i++) {
        env->cmdMap[i] = entries[i];
    }
    MoxEmitInst(env, INST_done);
    MoxInitByteCodeObj(holderObj, env);
    MoxFreeCompileEnv(env);
    ByteCode *codePtr = CodeOf(holderObj);
    // code deltas 1+1+5+1, code lengths 5+1+1+1, source deltas 1+5+5+1, source lengths 1+5+1+1
    EXPECT_EQ(codePtr->cmdLocBytes, 8 + 8 + 12 + 8);
    struct Probe {
        int pc;
        int srcFrom;
        int length;
    };
    const Probe probes[] = {
        {5, 0, 10},       // only the first command covers it
        {130, 300, 128},  // nested in the first: the innermost wins
        {256, 426, 127},  // a later command wins a tie of distances
        {299, 0, 10},
    };
    // At pc 130 the first command began 130 bytes back and the second only 3, so the second is
    // reported. At 299 the later ones have ended, the third at 264, which leaves the first.
    for (const Probe &probe : probes) {
        int numBytes = -1;
        int cmdIndex;
        const char *text = MoxGetSrcInfoForPc(codePtr->codeBase + probe.pc, codePtr, &numBytes, nullptr, &cmdIndex);
        ASSERT_NE(text, nullptr) << probe.pc;
        EXPECT_EQ(text - codePtr->source, probe.srcFrom) << probe.pc;
        EXPECT_EQ(numBytes, probe.length) << probe.pc;
    }
    // pc 300 is the done instruction, which belongs to no command. The call also shows that the
    // output pointers may be null.
    EXPECT_EQ(MoxGetSrcInfoForPc(codePtr->codeBase + 300, codePtr, nullptr, nullptr, nullptr), nullptr);
    Mox_DecrRefCount(holderObj);
}

// The command compilers' aux types are known by name before any code uses
// them (a loader of saved code looks them up first).
TEST(MoxAuxDataTypeTest, CompilerTypesAreRegisteredUpFront)
{
    MoxInitAuxDataTypeTable();
    for (const char *name : {"ForeachInfo", "JumptableInfo", "DictUpdateInfo"}) {
        const AuxDataType *typePtr = MoxGetAuxDataType(name);
        ASSERT_NE(typePtr, nullptr) << name;
        EXPECT_STREQ(typePtr->name, name);
    }
    // An unknown name yields null rather than a panic.
    EXPECT_EQ(MoxGetAuxDataType("NoSuchInfo"), nullptr);
}
