// What scripts cannot see of compiled expressions: the instructions they
// compile to, constant folding, the cached code of expression values, and
// the peephole optimiser's output.
#include "interpFixture.h"

#include <vector>

#include "moxCompile.h"

namespace {

// Builds bytecode by hand or from expressions, then checks its instructions, its optimised form or
// its result when run. Begin opens a compile environment over a source text, the test fills it,
// Opcodes and LiteralOfPush read it back, and End frees it. The environment and source value are
// single members, so a second Begin needs an End first. Some tests instead hand the finished code
// to the source value and execute it. The NR tests at the end leave this fixture aside and
// evaluate expressions through a command of their own.
class CompiledCodeTest : public InterpTest {
protected:
    CompileEnv *env = nullptr;
    Mox_Obj *sourceObj = nullptr;

    void Push(const char *text) { MoxPushLiteral(env, text, -1); }
    void Begin(const char *source)
    {
        // The environment is given a pointer into this value's string, so the value is referenced
        // first and released last, in End.
        sourceObj = Mox_NewStringObj(source, -1);
        Mox_IncrRefCount(sourceObj);
        env = static_cast<CompileEnv *>(Mox_Alloc(sizeof(CompileEnv)));
        MoxInitCompileEnv(interp, env, Mox_GetString(sourceObj), static_cast<int>(strlen(source)), nullptr, 0);
    }
    // Clears both pointers, so TearDown can call it again after a test that has already ended its
    // environment, or that never began one.
    void End()
    {
        if (env != nullptr) {
            MoxFreeCompileEnv(env);
            Mox_Free(env);
            env = nullptr;
        }
        if (sourceObj != nullptr) {
            Mox_DecrRefCount(sourceObj);
            sourceObj = nullptr;
        }
    }
    void TearDown() override
    {
        End();
        InterpTest::TearDown();
    }
    std::vector<int> Opcodes() const
    {
        std::vector<int> opcodes;
        for (const unsigned char *pc = env->codeBase; pc < env->codeNext; pc += moxInstructionTable[*pc].numBytes) {
            opcodes.push_back(*pc);
        }
        return opcodes;
    }
    static std::string Names(const std::vector<int> &opcodes)
    {
        std::string text;
        for (int opcode : opcodes) {
            text += std::string(text.empty() ? "" : " ") + moxInstructionTable[opcode].name;
        }
        return text;
    }
    std::string LiteralOfPush(int offset) const
    {
        // The offset counts bytes, not instructions, and must fall on a push. A push1 has a
        // one-byte literal index; any other opcode is read as having a four-byte one.
        const unsigned char *pc = env->codeBase + offset;
        unsigned index = *pc == INST_push1 ? MoxReadUInt1(pc + 1) : MoxReadUInt4(pc + 1);
        return Mox_GetString(env->literals[index].value);
    }
};

}  // namespace

TEST_F(CompiledCodeTest, ExpressionsCompileToTheirInstructions)
{
    struct Row {
        const char *expression;
        int optimize;
        const char *code;
    };
    // With optimize set, 1+2*3 folds to a single push; without it, 1+2 keeps both pushes and the
    // add. A bare $v ends in tryCvtToNumeric, while $v + 1 leaves the operand to add. Functions
    // push their name before the arguments and are invoked like commands. A bad expression such as
    // 1/0 still compiles: it becomes two pushes and a syntax instruction, which puts the error off
    // until the code runs.
    static const Row rows[] = {
        {"1+2*3", 1, "push1"},
        {"1+2", 0, "push1 push1 add"},
        {"$v + 1", 1, "push1 loadStk push1 add"},
        {"$v", 1, "push1 loadStk tryCvtToNumeric"},
        {"-$v ** 2", 1, "push1 loadStk uminus push1 expon"},
        {"$v eq {x} || $v in {a b}", 1,
            "push1 loadStk push1 streq jumpTrue1 push1 loadStk push1 listIn jumpTrue1 push1 jump1 push1"},
        {"$v && $w", 1, "push1 loadStk jumpFalse1 push1 loadStk jumpFalse1 push1 jump1 push1"},
        {"$v ? 1 : [w]", 1, "push1 loadStk jumpFalse1 push1 jump1 push1 invokeStk1 tryCvtToNumeric"},
        {"sin($v)", 1, "push1 push1 loadStk invokeStk1 tryCvtToNumeric"},
        {"rand()", 1, "push1 invokeStk1 tryCvtToNumeric"},
        {"atan2($v, 2) + 1", 1, "push1 push1 loadStk push1 invokeStk1 push1 add"},
        {"1/0", 1, "push1 push1 syntax"},
        {"1 +", 1, "push1 push1 syntax"},
        {"$v + (2*3)", 1, "push1 loadStk push1 add"},
    };
    for (const Row &row : rows) {
        Begin(row.expression);
        MoxCompileExpr(interp, env->source, env->sourceLength, env, row.optimize);
        EXPECT_EQ(Names(Opcodes()), row.code) << row.expression;
        End();
    }
}

TEST_F(CompiledCodeTest, FoldedConstantsAndFunctionNames)
{
    Begin("2**10 + sin(0)");
    MoxCompileExpr(interp, env->source, env->sourceLength, env, 1);
    // 2**10 folds to 1024, but sin(0) stays a call. A push1 takes two bytes, so offset 0 holds the
    // folded constant, offset 2 the function name and offset 4 its argument.
    ASSERT_EQ(Names(Opcodes()), "push1 push1 push1 invokeStk1 add");
    EXPECT_EQ(LiteralOfPush(0), "1024");
    EXPECT_EQ(LiteralOfPush(2), "mox::mathfunc::sin");  // relative: a namespace may define its own
    End();
}

TEST_F(CompiledCodeTest, CompilingAFailingConstantKeepsTheInterpreterState)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("kept", -1));
    Begin("1 % 0 + [x]");
    MoxCompileExpr(interp, env->source, env->sourceLength, env, 1);
    // Only the failing part 1 % 0 becomes the push, push, syntax group; the command call and the
    // add are still compiled after it.
    EXPECT_EQ(Names(Opcodes()), "push1 push1 syntax push1 invokeStk1 add");
    EXPECT_EQ(LiteralOfPush(0), "divide by zero");
    EXPECT_STREQ(Mox_GetStringResult(interp), "kept");
    EXPECT_EQ(interp->errorInfo, nullptr);
    End();
    Begin("1 +");
    MoxCompileExpr(interp, env->source, env->sourceLength, env, 1);
    EXPECT_STREQ(Mox_GetStringResult(interp), "kept");
    End();
}

TEST_F(CompiledCodeTest, ExpressionValuesCacheTheirCodeUntilTheEpochChanges)
{
    Mox_Obj *exprObj = Mox_NewStringObj("$n + 1", -1);
    Mox_IncrRefCount(exprObj);
    ByteCode *first = MoxCompileExprObj(interp, exprObj);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(exprObj->type->name, "exprcode");
    EXPECT_EQ(MoxCompileExprObj(interp, exprObj), first);
    // Makes the cached code stale. The new pointer is not compared with the first, since the old
    // code may be gone and its address used again; the epoch stored in the new code is checked
    // instead.
    interp->compileEpoch++;
    ByteCode *second = MoxCompileExprObj(interp, exprObj);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->compileEpoch, static_cast<unsigned>(interp->compileEpoch));
    Mox_DecrRefCount(exprObj);

    // The value owns its code; compiling takes no reference on it.
    Mox_Obj *selfObj = Mox_NewStringObj("{abc}", -1);
    Mox_IncrRefCount(selfObj);
    ASSERT_NE(MoxCompileExprObj(interp, selfObj), nullptr);
    EXPECT_EQ(selfObj->refCount, 1);
    Mox_DecrRefCount(selfObj);

    Mox_Obj *badObj = Mox_NewStringObj("1 +", -1);
    Mox_IncrRefCount(badObj);
    // Unlike MoxCompileExpr, which emits a syntax instruction, this call returns null and leaves
    // the message in the interpreter.
    EXPECT_EQ(MoxCompileExprObj(interp, badObj), nullptr);
    EXPECT_NE(std::string(Mox_GetStringResult(interp)).find("missing operand"), std::string::npos);
    Mox_DecrRefCount(badObj);
}

// ---- the peephole optimiser ------------------------------------------------------------

namespace {

class OptimizerTest : public CompiledCodeTest {
protected:
    // Optimises in place. Removed instructions become one-byte nops, so the offsets of the code
    // that stays do not move.
    std::string Optimized()
    {
        MoxOptimizeBytecode(env);
        return Names(Opcodes());
    }
};

}  // namespace

TEST_F(OptimizerTest, PushPopPairsAndEmptyConcatenationsBecomeNops)
{
    Begin("x");
    Push("a");
    MoxEmitInst(env, INST_pop);
    Push("b");
    Push("");
    MoxEmitInst1(env, INST_concat1, 2);
    MoxEmitInst(env, INST_done);
    // Each removed byte gives one nop: the two-byte push and the pop make three, and the second
    // push with the two-byte concat1 makes four.
    EXPECT_EQ(Optimized(), "nop nop nop push1 nop nop nop nop done");
}

TEST_F(OptimizerTest, APopThatIsAJumpTargetKeepsItsPush)
{
    Begin("x");
    Push("1");
    // Offsets count from the jump's own opcode: 2 + 4 is byte 6, the pop. Removing the pair would
    // take away the instruction on which the jump lands.
    MoxEmitInst1(env, INST_jumpFalse1, 4);  // to the pop
    Push("a");
    MoxEmitInst(env, INST_pop);
    MoxEmitInst(env, INST_done);
    EXPECT_EQ(Optimized(), "push1 jumpFalse1 push1 pop done");
}

TEST_F(OptimizerTest, NotBeforeAJumpGoesOnlyAfterABooleanProducer)
{
    Begin("x");
    Push("1");
    Push("2");
    MoxEmitInst(env, INST_lt);
    MoxEmitInst(env, INST_not);
    // The jump lands on the next instruction, so only its opcode matters. Since lt yields a
    // boolean, the not can go if the jump's sense is reversed.
    MoxEmitInst1(env, INST_jumpFalse1, 2);
    MoxEmitInst(env, INST_done);
    EXPECT_EQ(Optimized(), "push1 push1 lt nop jumpTrue1 done");
    End();

    // A value of unknown kind: "!" must report a non-boolean operand itself.
    Begin("x");
    Push("v");
    MoxEmitInst(env, INST_loadStk);
    MoxEmitInst(env, INST_not);
    MoxEmitInst1(env, INST_jumpTrue1, 2);
    MoxEmitInst(env, INST_done);
    EXPECT_EQ(Optimized(), "push1 loadStk not jumpTrue1 done");
}

TEST_F(OptimizerTest, ConversionStaysWhereItsOperandMayBeANaN)
{
    struct Row {
        const char *literal;   // null: a variable's value
        int consumer;
        const char *code;
    };
    // The conversion becomes a nop when the literal is known not to be a NaN, as with 0x10 before
    // eq or abc before a jump. It stays for NaN itself and for a variable, whose value is unknown
    // at this point. In the last row the first of two conversions goes even for a variable,
    // because the second still does the work.
    static const Row rows[] = {
        {nullptr, INST_eq, "push1 push1 loadStk tryCvtToNumeric eq done"},
        {"NaN", INST_eq, "push1 push1 tryCvtToNumeric eq done"},
        {"0x10", INST_eq, "push1 push1 nop eq done"},
        {nullptr, INST_jumpFalse1, "push1 loadStk tryCvtToNumeric jumpFalse1 done"},
        {"NaN", INST_jumpFalse1, "push1 tryCvtToNumeric jumpFalse1 done"},
        {"5", INST_jumpFalse1, "push1 nop jumpFalse1 done"},
        {"abc", INST_jumpFalse1, "push1 nop jumpFalse1 done"},
        {nullptr, INST_tryCvtToNumeric, "push1 loadStk nop tryCvtToNumeric done"},
    };
    for (const Row &row : rows) {
        Begin("x");
        // eq takes two operands, so a constant goes below the value under test.
        if (row.consumer == INST_eq) {
            Push("1");
        }
        if (row.literal == nullptr) {
            Push("v");
            MoxEmitInst(env, INST_loadStk);
        } else {
            Push(row.literal);
        }
        MoxEmitInst(env, INST_tryCvtToNumeric);
        if (row.consumer == INST_eq) {
            MoxEmitInst(env, INST_eq);
        } else if (row.consumer == INST_jumpFalse1) {
            MoxEmitInst1(env, INST_jumpFalse1, 2);
        } else {
            MoxEmitInst(env, row.consumer);
        }
        MoxEmitInst(env, INST_done);
        EXPECT_EQ(Optimized(), row.code) << (row.literal != nullptr ? row.literal : "variable");
        End();
    }
}

TEST_F(OptimizerTest, JumpsToJumpsGoStraightToTheFinalTarget)
{
    Begin("x");
    MoxEmitInst1(env, INST_jump1, 4);   // 0 -> 4
    MoxEmitInst(env, INST_nop);         // 2
    MoxEmitInst(env, INST_nop);         // 3
    MoxEmitInst1(env, INST_jump1, 3);   // 4 -> 7
    MoxEmitInst(env, INST_nop);         // 6
    MoxEmitInst4(env, INST_jump4, 6);   // 7 -> 13
    MoxEmitInst(env, INST_nop);         // 12
    Push("end");                        // 13
    MoxEmitInst(env, INST_done);
    MoxOptimizeBytecode(env);
    // Each operand is the distance from its own jump to byte 13: 13 - 0 is 13, 13 - 4 is 9, and 13
    // - 7 is 6, which was already direct. The operands sit one byte after the opcodes, at 1, 5 and
    // 8.
    EXPECT_EQ(MoxReadInt1(env->codeBase + 1), 13);
    EXPECT_EQ(MoxReadInt1(env->codeBase + 5), 9);
    EXPECT_EQ(MoxReadInt4(env->codeBase + 8), 6);
}

TEST_F(OptimizerTest, CodeAfterADoneIsTrimmedUnlessATargetReachesIt)
{
    Begin("x");
    Push("a");
    MoxEmitInst(env, INST_done);
    Push("dead");
    MoxEmitInst(env, INST_done);
    EXPECT_EQ(Optimized(), "push1 done");
    End();

    Begin("x");
    Push("1");
    MoxEmitInst1(env, INST_jumpTrue1, 6);  // 2 -> 8
    Push("a");                             // 4
    MoxEmitInst(env, INST_done);           // 6
    MoxEmitInst(env, INST_nop);            // 7: unreachable
    Push("b");                             // 8
    MoxEmitInst(env, INST_done);
    // Only the tail after the last reachable code is cut. The nop at 7 is never run, but it stays
    // because the jump target at 8 follows it.
    EXPECT_EQ(Optimized(), "push1 jumpTrue1 push1 done nop push1 done");
}

TEST(MoxInnerContextTest, TheFailedInstructionAndTheOperandsItConsumed)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *stack[4];
    const char *words[] = {"below", "one", "two", "three"};
    for (int i = 0; i < 4; i++) {
        stack[i] = Mox_NewStringObj(words[i], -1);
        Mox_IncrRefCount(stack[i]);
    }
    struct Row {
        unsigned char code[5];
        const char *context;
    };
    // Each row expects the instruction name and the operands it takes from the top of the stack:
    // two for add, one for not, none for push1. The invoke instructions take their count from the
    // operand, whose four-byte form has the high byte first, so 0, 0, 0, 2 means two words. The
    // word below must never appear.
    const Row rows[] = {
        {{INST_add}, "add two three"},
        {{INST_invokeStk1, 3}, "invokeStk1 one two three"},
        {{INST_invokeStk4, 0, 0, 0, 2}, "invokeStk4 two three"},
        {{INST_not}, "not three"},
        {{INST_expon}, "expon two three"},
        {{INST_push1, 0}, "push1"},
        {{INST_lt}, "lt two three"},
    };
    for (const Row &row : rows) {
        Mox_Obj *contextObj = MoxGetInnerContext(interp, row.code, &stack[3]);
        Mox_IncrRefCount(contextObj);
        EXPECT_STREQ(Mox_GetString(contextObj), row.context);
        Mox_DecrRefCount(contextObj);
    }
    for (Mox_Obj *objPtr : stack) {
        // One reference means that the freed contexts left none behind on the operands.
        EXPECT_EQ(objPtr->refCount, 1);
        Mox_DecrRefCount(objPtr);
    }
    Mox_Obj *badObj = Mox_NewObj();
    // Without a string form, Mox_GetString must build one from the type and the number. No
    // instruction is named for 200, so the fallback text is expected.
    Mox_InvalidateStringRep(badObj);
    badObj->internalRep.asLong = 200;
    badObj->type = &moxInstNameType;
    EXPECT_STREQ(Mox_GetString(badObj), "inst_200");
    Mox_IncrRefCount(badObj);
    Mox_DecrRefCount(badObj);
    Mox_DeleteInterp(interp);
}

TEST_F(CompiledCodeTest, FunctionCallInstructionsNameTheMathFunctions)
{
    struct Row {
        const char *name;      // for callFunc1; null: callBuiltinFunc1 with index
        int index;
        std::vector<const char *> args;
        const char *result;
    };
    const std::vector<Row> rows = {
        {"sqrt", 0, {"16"}, "4.0"},
        {"pow", 0, {"2", "10"}, "1024.0"},
        {nullptr, 10, {"3", "4"}, "5.0"},
        {nullptr, 19, {"-7"}, "7"},
        {nullptr, 24, {"1"}, "7.826369259425611e-6"},
    };
    for (const Row &row : rows) {
        Begin("call");
        if (row.name != nullptr) {
            Push(row.name);
        }
        for (const char *arg : row.args) {
            Push(arg);
        }
        if (row.name != nullptr) {
            // The count includes the function name pushed first: pow with two arguments needs 3.
            // The builtin form has its index in the operand and gets no name.
            MoxEmitInst1(env, INST_callFunc1, static_cast<int>(row.args.size()) + 1);
        } else {
            MoxEmitInst1(env, INST_callBuiltinFunc1, row.index);
        }
        MoxEmitInst(env, INST_done);
        // The finished code passes to sourceObj, so the environment can be freed before the run.
        // Clearing env keeps End from freeing it twice.
        MoxInitByteCodeObj(sourceObj, env);
        MoxFreeCompileEnv(env);
        Mox_Free(env);
        env = nullptr;
        auto *codePtr = static_cast<ByteCode *>(sourceObj->internalRep.asTwoPointers.first);
        // Taken before execution starts, so the callback loop stops at this mark and leaves
        // earlier callbacks alone.
        NRCallback *root = MoxTopCallback(interp);
        int code = MoxNRRunCallbacks(interp, MoxNRExecuteByteCode(interp, codePtr), root);
        EXPECT_EQ(code, MOX_OK) << Mox_GetStringResult(interp);
        EXPECT_STREQ(Mox_GetStringResult(interp), row.result) << (row.name != nullptr ? row.name : "builtin");
        End();
    }
}

TEST_F(CompiledCodeTest, ABackwardJumpPollsTheCommandLimit)
{
    // A loop of nothing but a test and a jump runs no command at all.
    Mox_LimitSetCommands(interp, 100);
    Mox_LimitTypeSet(interp, MOX_LIMIT_COMMANDS);
    // Both loops return to the push at byte 0: jumpTrue1 sits at 2 and goes back 2, while jump1
    // sits at 3, after the pop, and goes back 3. The final push and done are never reached, so
    // without the limit check the test would not end.
    for (int opcode : {INST_jumpTrue1, INST_jump1}) {
        Begin("spin");
        Push("1");
        if (opcode == INST_jump1) {
            MoxEmitInst(env, INST_pop);
            MoxEmitInst1(env, INST_jump1, -3);
        } else {
            MoxEmitInst1(env, INST_jumpTrue1, -2);
        }
        Push("");
        MoxEmitInst(env, INST_done);
        MoxInitByteCodeObj(sourceObj, env);
        MoxFreeCompileEnv(env);
        Mox_Free(env);
        env = nullptr;
        auto *codePtr = static_cast<ByteCode *>(sourceObj->internalRep.asTwoPointers.first);
        NRCallback *root = MoxTopCallback(interp);
        int code = MoxNRRunCallbacks(interp, MoxNRExecuteByteCode(interp, codePtr), root);
        EXPECT_EQ(code, MOX_ERROR);
        EXPECT_STREQ(Mox_GetStringResult(interp), "command count limit exceeded");
        End();
    }
}

TEST_F(OptimizerTest, JumpTableTargetsStayInstructionBoundaries)
{
    // Compiling a switch registers the table type.
    MoxCommandOf(Mox_FindCommand(interp, "::switch", nullptr, 0))->compileProc = MoxCompileSwitchCmd;
    interp->compileEpoch++;
    Mox_Obj *scriptObj = Mox_NewStringObj("switch -- $x {a {list A} b {list B}}", -1);
    Mox_IncrRefCount(scriptObj);
    ASSERT_NE(MoxCompileObj(interp, scriptObj, nullptr, 0), nullptr);
    Mox_DecrRefCount(scriptObj);
    const AuxDataType *typePtr = MoxGetAuxDataType("JumptableInfo");
    ASSERT_NE(typePtr, nullptr);
    Begin("x");
    Push("z");
    MoxEmitInst(env, INST_pop);              // 2: an ordinary pair, removed
    Push("k");                               // 3
    auto *tablePtr = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));  // the table's whole record
    Mox_InitHashTable(tablePtr, MOX_STRING_KEYS);
    int created;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(tablePtr, "k", &created);
    Mox_SetHashValue(hPtr, reinterpret_cast<void *>(intptr_t{7}));  // 5 + 7: the pop below
    int auxIndex = MoxCreateAuxData(tablePtr, typePtr, env);
    MoxEmitInst4(env, INST_jumpTable, auxIndex);   // 5
    Push("a");                               // 10
    MoxEmitInst(env, INST_pop);              // 12: a jump table target
    Push("r");
    MoxEmitInst(env, INST_done);
    // The two push and pop pairs differ only in that the second pop, at byte 12, is a target in
    // the table. The first pair becomes three nops; the second must stay whole.
    EXPECT_EQ(Optimized(), "nop nop nop push1 jumpTable push1 pop push1 done");
}

// ---- the NR form of expression evaluation ---------------------------------------------------

namespace {

// nrexpr EXPR: the command's result is "before" while the expression runs;
// afterwards it reports the holder and the result it finds restored.
int NRExprDone(void *data[], Mox_Interp *interp, int result)
{
    // Takes over the reference that NRExprCmd got on the holder and drops it on success and on
    // failure alike. After an error the holder must still have its first text.
    auto *holderObj = static_cast<Mox_Obj *>(data[0]);
    if (result == MOX_OK) {
        Mox_Obj *pairObj = Mox_NewListObj(0, nullptr);
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, pairObj, holderObj));
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, pairObj, Mox_GetObjResult(interp)));
        Mox_SetObjResult(interp, pairObj);
    } else {
        EXPECT_STREQ(Mox_GetString(holderObj), "untouched");
    }
    Mox_DecrRefCount(holderObj);
    return result;
}

int NRExprCmd(void *, Mox_Interp *interp, int, Mox_Obj *const objv[])
{
    Mox_Obj *holderObj = Mox_NewStringObj("untouched", -1);
    Mox_IncrRefCount(holderObj);
    Mox_SetObjResult(interp, Mox_NewStringObj("before", -1));
    // Added before the expression is started: callbacks run last in, first out, so this one fires
    // after those the expression adds.
    Mox_NRAddCallback(interp, NRExprDone, holderObj, nullptr, nullptr, nullptr);
    return Mox_NRExprObj(interp, objv[1], holderObj);
}

int ExprCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, NRExprCmd, clientData, objc, objv);
}

class NRExprTest : public InterpTest {
protected:
    bool isCompiled = true;                 // for every interpreter RunTable makes
    void SetUp() override
    {
        // Set before the base SetUp creates the interpreter. The switch takes no interpreter
        // argument, so TearDown puts it back to true for the tests that follow.
        MoxSetCompiledEval(isCompiled);
        InterpTest::SetUp();
        Mox_NRCreateCommand(interp, "nrexpr", ExprCmd, NRExprCmd, nullptr, nullptr);
    }
    void TearDown() override
    {
        MoxSetCompiledEval(true);
        InterpTest::TearDown();
    }
};

}  // namespace

TEST_F(NRExprTest, ValueGoesToTheHolderAndTheEarlierResultComesBack)
{
    for (bool compiled : {true, false}) {
        isCompiled = compiled;
        // Rebuilds the fixture by hand for each mode. The framework has already called SetUp and
        // calls TearDown at the end, so the calls stay paired.
        TearDown();
        SetUp();
        // In the second row x is read as 4 before the nested set changes it, so the product is 20
        // and not 25.
        static const ScriptCase cases[] = {
            {"nrexpr {1 + 2}", MOX_OK, "3 before", nullptr},
            {"set x 4; nrexpr {$x * [set x 5]}", MOX_OK, "20 before", nullptr},
            {"nrexpr {\"a\" eq \"a\"}", MOX_OK, "1 before", nullptr},
            {"nrexpr {1 +}", MOX_ERROR, "missing operand at _@_\nin expression \"1 +_@_\"", "MOX PARSE EXPR MISSING"},
            {"nrexpr {1 / 0}", MOX_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
            {"nrexpr {[error inner]}", MOX_ERROR, "inner", "NONE"},
        };
        RunTable(cases, sizeof cases / sizeof cases[0]);
    }
}

// Runs on the callback stack: a coroutine can yield from inside the
// expression and be resumed into it.
TEST_F(NRExprTest, ExpressionYieldsFromACoroutine)
{
    // The yield ends the first call with first. Resuming with 41 makes that the value of the
    // yield, so the sum is 42, and the result from before the expression is still restored.
    EvalOutcome outcome = Eval("coroutine c apply {{} {nrexpr {[yield first] + 1}}}");
    ASSERT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "first");
    outcome = Eval("c 41");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "42 before");
}

TEST_F(NRExprTest, ExprObjHandsOutANewValueAndKeepsTheResult)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("kept", -1));
    Mox_Obj *exprObj = Mox_NewStringObj("6 * 7", -1);
    Mox_IncrRefCount(exprObj);
    Mox_Obj *resultObj = nullptr;
    ASSERT_EQ(Mox_ExprObj(interp, exprObj, &resultObj), MOX_OK);
    EXPECT_STREQ(Mox_GetString(resultObj), "42");
    // The one reference belongs to the caller, which must release it.
    EXPECT_EQ(resultObj->refCount, 1);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "kept");
    Mox_DecrRefCount(resultObj);
    Mox_DecrRefCount(exprObj);
}
