// The execution engine: compiled runs agree with direct evaluation.
#include <gtest/gtest.h>

#include <string>

#include "interpFixture.h"
#include "moxCompile.h"

namespace {

struct Outcome {
    int code;
    std::string result;
    // This and errorInfo are filled only after MOX_ERROR and stay empty otherwise.
    std::string errorCode;
    std::string errorInfo;
    std::string probe;                     // the value of ::probe afterwards, if set
};

// Copies what the comparison needs into strings, because the interpreter is deleted right
// afterwards.
Outcome Capture(Mox_Interp *interp, int code)
{
    Outcome run;
    run.code = code;
    run.result = Mox_GetString(Mox_GetObjResult(interp));
    if (code == MOX_ERROR) {
        const char *errorCode = Mox_GetVar2(interp, "errorCode", nullptr, MOX_GLOBAL_ONLY);
        const char *errorInfo = Mox_GetVar2(interp, "errorInfo", nullptr, MOX_GLOBAL_ONLY);
        run.errorCode = errorCode != nullptr ? errorCode : "";
        run.errorInfo = errorInfo != nullptr ? errorInfo : "";
    }
    const char *probe = Mox_GetVar2(interp, "probe", nullptr, MOX_GLOBAL_ONLY);
    // The marker separates a probe that was never set from one set to the empty string.
    run.probe = probe != nullptr ? probe : "<unset>";
    return run;
}

// Runs the script in a fresh interpreter, directly or compiled.
Outcome RunScript(const std::string &script, bool compiled)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *scriptObj = Mox_NewStringObj(script.c_str(), static_cast<int>(script.size()));
    // The script value must stay alive during the run, and a compiled run also stores its bytecode
    // in it.
    Mox_IncrRefCount(scriptObj);
    int code = compiled ? MoxEvalObjCompiled(interp, scriptObj, 0) : Mox_EvalObjEx(interp, scriptObj, MOX_EVAL_DIRECT);
    Outcome run = Capture(interp, code);
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
    return run;
}

// The scripts need not succeed; both modes only have to end alike. Many fail on purpose, and
// ::probe exposes side effects that the result does not show. In a script with a late syntax
// error, for instance, it tells whether the commands before the error ran.
const char *const agreementScripts[] = {
    "",
    "# only a comment\n\n  ;",
    "set a 1",
    "set a 1; set b 2; set c 3",
    "set probe [set a hello]world",
    "set a x; set probe \"<$a>\\t[set a]\"",
    "set a(1) one; set probe $a(1)",
    "set i 1; set a($i) one; set probe $a($i)",
    "set probe [set a {braced $not subst}]",
    "set a {1 2 3}; set probe [list {*}$a 4]",
    "set probe {*}{}",
    "{*}{set probe} value",
    "{*}{}",
    "set a {x y}; set probe [llength {*}$a]",
    "set probe [catch {error boom} msg]; set msg",
    "catch {error boom} m o; set probe [dict get $o -errorinfo]",
    "error boom",
    "error boom {} {MY CODE}",
    "set a 1\nset b $undefined\nset c 3",
    "set a [error inner]",
    "set probe 1; set q [set r [error deep]]",
    "nosuchcommand a b",
    "set a 1; set b 2; set {c",
    "set a 1; \"unbalanced",
    "set probe ok\nset a \"x[set b\"",
    "return value",
    "return -code error failed",
    "return -code break x",
    "break",
    "continue",
    "set a 5; incr a; incr a 10; set probe $a",
    "incr nosuch",
    "set a x; incr a",
    "append probe a b c; append probe d",
    "lappend probe a {b c}; lappend probe d",
    "unset nosuch",
    "set a 1; unset a; set probe [catch {set a} m]$m",
    "throw {A B} message",
    "try {error x} on error {m} {set probe caught:$m}",
    "set a \\x41\\u00e9\\n; set probe $a",
    "set probe [set [set x a] 7]; set a",
    "set ::probe global; set probe",
    "regexp {b+} abbbc probe",
    "array set arr {a 1 b 2}; set probe $arr(b)",
};

}  // namespace

TEST(MoxExecuteTest, CompiledRunsAgreeWithDirectEvaluation)
{
    // Each mode gets its own new interpreter, so neither run can see variables or error state left
    // by the other.
    for (const char *script : agreementScripts) {
        Outcome direct = RunScript(script, false);
        Outcome compiled = RunScript(script, true);
        EXPECT_EQ(compiled.code, direct.code) << script;
        EXPECT_EQ(compiled.result, direct.result) << script;
        EXPECT_EQ(compiled.errorCode, direct.errorCode) << script;
        EXPECT_EQ(compiled.errorInfo, direct.errorInfo) << script;
        EXPECT_EQ(compiled.probe, direct.probe) << script;
    }
}

TEST(MoxExecuteTest, ManyWordsAndManyPieces)
{
    // Three scripts strain different limits: one command with over 300 words, one quoted word with
    // 1200 pieces (600 times $x and a dash), and over 300 different literals. Each count is above
    // 255, the most that a one-byte operand can hold.
    std::string words = "set probe [lappend acc";
    for (int i = 0; i < 300; i++) {
        words += " w" + std::to_string(i);
    }
    words += "]";
    std::string pieces = "set x y; set probe \"";
    for (int i = 0; i < 600; i++) {
        pieces += "$x-";
    }
    pieces += "\"";
    std::string literals = "set probe {}";
    for (int i = 0; i < 300; i++) {
        literals += "; append probe l" + std::to_string(i);
    }
    for (const std::string &script : {words, pieces, literals}) {
        Outcome direct = RunScript(script, false);
        Outcome compiled = RunScript(script, true);
        EXPECT_EQ(compiled.code, direct.code);
        EXPECT_EQ(compiled.probe, direct.probe);
        // Two runs that both failed to set probe would agree with each other, so this makes sure
        // the script really did its work.
        EXPECT_NE(compiled.probe, "<unset>");
    }
}

TEST(MoxExecuteTest, ExpansionOfManyWordsGrowsTheStack)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    for (int i = 0; i < 10000; i++) {
        MoxCannotFail(Mox_ListObjAppendElement(interp, listObj, Mox_NewWideIntObj(i)));
    }
    Mox_SetVar2Ex(interp, "big", nullptr, listObj, MOX_GLOBAL_ONLY);
    // The expansion puts 10000 words on the stack for one command. lappend drops its own name and
    // acc, so the result has the 10000 elements and end: 10001. Index 9999 is therefore the last
    // expanded element.
    Mox_Obj *scriptObj = Mox_NewStringObj("set probe [lappend acc {*}$big end]", -1);
    Mox_IncrRefCount(scriptObj);
    ASSERT_EQ(MoxEvalObjCompiled(interp, scriptObj, 0), MOX_OK);
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    int length;
    ASSERT_EQ(Mox_ListObjLength(interp, resultObj, &length), MOX_OK);
    EXPECT_EQ(length, 10001);
    Mox_Obj *elemObj;
    ASSERT_EQ(Mox_ListObjIndex(interp, resultObj, 9999, &elemObj), MOX_OK);
    EXPECT_STREQ(Mox_GetString(elemObj), "9999");
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
}

TEST(MoxExecuteTest, CachedBytecodeIsReusedAndRecompiledAfterAnEpochChange)
{
    Mox_Interp *interp = Mox_CreateInterp();
    // incr creates the variable at 1, so three runs must end at 3. This shows that the cached code
    // is really executed each time, also after recompiling.
    Mox_Obj *scriptObj = Mox_NewStringObj("incr probe", -1);
    Mox_IncrRefCount(scriptObj);
    ASSERT_EQ(MoxEvalObjCompiled(interp, scriptObj, 0), MOX_OK);
    ASSERT_EQ(scriptObj->type, &moxByteCodeType);
    ByteCode *first = static_cast<ByteCode *>(scriptObj->internalRep.asTwoPointers.first);
    ASSERT_EQ(MoxEvalObjCompiled(interp, scriptObj, 0), MOX_OK);
    EXPECT_EQ(scriptObj->internalRep.asTwoPointers.first, first);
    // Raising the epoch marks code compiled under the old number as out of date.
    interp->compileEpoch++;
    ASSERT_EQ(MoxEvalObjCompiled(interp, scriptObj, 0), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "3");
    // The epoch is compared and not the address, because the new record may be placed where the
    // old one was.
    EXPECT_EQ(static_cast<ByteCode *>(scriptObj->internalRep.asTwoPointers.first)->compileEpoch,
            static_cast<unsigned>(interp->compileEpoch));
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
}

TEST(MoxExecuteTest, TheSwitchRoutesScriptValuesThroughTheEngine)
{
    Mox_Interp *interp = Mox_CreateInterp();
    // The switch takes no interpreter, so it outlives this one. The saved setting is put back to
    // keep other tests unaffected.
    bool saved = MoxCompiledEvalEnabled();
    MoxSetCompiledEval(true);
    Mox_Obj *scriptObj = Mox_NewStringObj("set probe [catch {error x}]", -1);
    Mox_IncrRefCount(scriptObj);
    EXPECT_EQ(Mox_EvalObjEx(interp, scriptObj, 0), MOX_OK);
    EXPECT_EQ(scriptObj->type, &moxByteCodeType);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "1");
    MoxSetCompiledEval(saved);
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
}

// Hand-built code: the engine's catch ranges and local-variable forms are
// reached before any command compiler emits them.
class HandBuiltCodeTest : public InterpTest {
protected:
    // Exists only between Begin and Finish. Tests emit instructions into it in that window, and
    // Finish sets it back to null.
    CompileEnv *env = nullptr;
    Mox_Obj *holderObj = nullptr;

    // The compile environment reads the text owned by holderObj, so that value must live until
    // Finish. The source is compiled only if the test calls MoxCompileScript; otherwise it is just
    // a label.
    void Begin(const char *source)
    {
        holderObj = Mox_NewStringObj(source, -1);
        Mox_IncrRefCount(holderObj);
        env = static_cast<CompileEnv *>(Mox_Alloc(sizeof(CompileEnv)));
        MoxInitCompileEnv(interp, env, Mox_GetString(holderObj), static_cast<int>(strlen(source)), nullptr, 0);
    }
    int Finish()
    {
        MoxEmitInst(env, INST_done);
        // Turns the emitted instructions into the bytecode of holderObj. Only after this may the
        // environment be freed.
        MoxInitByteCodeObj(holderObj, env);
        MoxFreeCompileEnv(env);
        Mox_Free(env);
        env = nullptr;
        ByteCode *codePtr = static_cast<ByteCode *>(holderObj->internalRep.asTwoPointers.first);
        // The top callback is noted before execution starts, so that only callbacks added by this
        // run are carried out, down to that mark.
        NRCallback *root = MoxTopCallback(interp);
        int code = MoxNRExecuteByteCode(interp, codePtr);
        return MoxNRRunCallbacks(interp, code, root);
    }
    void TearDown() override
    {
        // A test that runs several pieces of code releases the holder itself and leaves null here.
        if (holderObj != nullptr) {
            Mox_DecrRefCount(holderObj);
        }
        InterpTest::TearDown();
    }
};

TEST_F(HandBuiltCodeTest, CatchRangeRestoresTheStackAndReportsTheCode)
{
    Begin("error boom");
    MoxPushLiteral(env, "below", -1);             // must survive the caught error
    int range = MoxCreateExceptRange(RANGE_CATCH, env);
    env->rangeDepth++;
    env->peakRangeDepth = 1;
    // The catch remembers the stack depth at this point, with only "below" on the stack. On an
    // error the engine cuts the stack back to it, which discards "extra".
    MoxEmitInst4(env, INST_beginCatch4, range);
    env->ranges[range].codeFrom = MoxCurrentOffset(env);
    MoxPushLiteral(env, "extra", -1);
    MoxCompileScript(interp, env->source, env->sourceLength, env);
    env->ranges[range].codeLength = MoxCurrentOffset(env) - env->ranges[range].codeFrom;
    // The path without an error: drop the script's result and "extra", end the catch, push "ok"
    // and jump over the handler. The different text would show if the error had not been caught.
    MoxEmitInst(env, INST_pop);
    MoxEmitInst(env, INST_pop);
    MoxEmitInst(env, INST_endCatch);
    MoxPushLiteral(env, "ok", -1);
    JumpFixup overCatch;
    MoxEmitForwardJump(env, JUMP_ALWAYS, &overCatch);
    env->ranges[range].catchTarget = MoxCurrentOffset(env);
    // The environment counts the depth along straight-line code, but the handler is entered with
    // only "below" on the stack, so the count has to be set by hand.
    env->stackDepth = 1;
    MoxEmitInst(env, INST_pushReturnCode);
    MoxEmitInst(env, INST_pushResult);
    // Joins the three values "below", the return code 1 for an error, and the message "boom" into
    // below1boom.
    MoxEmitInst1(env, INST_concat1, 3);
    MoxEmitInst(env, INST_endCatch);
    // The result 0 means that the distance fitted the short jump, whose limit is 127, and no code
    // had to be moved.
    EXPECT_EQ(MoxFixupForwardJump(env, &overCatch, MoxCurrentOffset(env) - overCatch.codeFrom, 127), 0);
    env->rangeDepth--;
    ASSERT_EQ(Finish(), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "below1boom");
}

TEST_F(HandBuiltCodeTest, StoreAndLoadByName)
{
    Begin("store and load");
    MoxPushLiteral(env, "v", -1);
    MoxPushLiteral(env, "value", -1);
    // The store takes the name and the value off the stack and leaves the stored value there, so a
    // pop follows. The array store below does the same with name, element and value.
    MoxEmitInst(env, INST_storeStk);
    MoxEmitInst(env, INST_pop);
    MoxPushLiteral(env, "arr", -1);
    MoxPushLiteral(env, "k", -1);
    MoxPushLiteral(env, "elem", -1);
    MoxEmitInst(env, INST_storeArrayStk);
    MoxEmitInst(env, INST_pop);
    MoxPushLiteral(env, "v", -1);
    MoxEmitInst(env, INST_loadStk);
    // The element was stored with separate name and key; loading it under the single name arr(k)
    // must reach the same one.
    MoxPushLiteral(env, "arr(k)", -1);
    MoxEmitInst(env, INST_loadStk);
    MoxPushLiteral(env, "v", -1);
    MoxEmitInst(env, INST_existStk);
    MoxEmitInst1(env, INST_concat1, 3);
    ASSERT_EQ(Finish(), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "valueelem1");
    EXPECT_EQ(Var("v"), "value");
}

TEST_F(HandBuiltCodeTest, IntegerFastPathsAndJumps)
{
    struct Row {
        int opcode;
        int64_t left, right;
        const char *result;
    };
    // The negative rows fix the rounding: division rounds down, so -7 / 2 is -4, and the remainder
    // takes the sign of the divisor, giving 1 for -7 mod 2 and -1 for 7 mod -2.
    const Row rows[] = {
        {INST_add, 2, 3, "5"},    {INST_sub, 2, 3, "-1"},   {INST_mult, -4, 3, "-12"}, {INST_div, -7, 2, "-4"},
        {INST_mod, -7, 2, "1"},   {INST_mod, 7, -2, "-1"},  {INST_lshift, 1, 10, "1024"}, {INST_rshift, -8, 1, "-4"},
        {INST_bitand, 6, 3, "2"}, {INST_bitor, 6, 3, "7"},  {INST_bitxor, 6, 3, "5"},  {INST_lt, 1, 2, "1"},
        {INST_ge, 1, 2, "0"},     {INST_eq, 4, 4, "1"},
    };
    for (const Row &row : rows) {
        Begin("arith");
        // The operands are added as integer values and not as text, so the instruction finds
        // integers without parsing.
        Mox_Obj *leftObj = Mox_NewWideIntObj(row.left);
        Mox_Obj *rightObj = Mox_NewWideIntObj(row.right);
        MoxEmitPush(env, MoxAddLiteralObj(env, leftObj, nullptr));
        MoxEmitPush(env, MoxAddLiteralObj(env, rightObj, nullptr));
        MoxEmitInst(env, row.opcode);
        ASSERT_EQ(Finish(), MOX_OK) << moxInstructionTable[row.opcode].name;
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.result) << moxInstructionTable[row.opcode].name;
        // Begin overwrites holderObj, so each row has to release its own. Setting it to null keeps
        // TearDown from releasing the last one again.
        Mox_DecrRefCount(holderObj);
        holderObj = nullptr;
    }
}

TEST_F(HandBuiltCodeTest, BreakOutOfALoopRangeContinuesAtItsTarget)
{
    Begin("set probe in; break; set probe after");
    int range = MoxCreateExceptRange(RANGE_LOOP, env);
    env->ranges[range].codeFrom = MoxCurrentOffset(env);
    MoxCompileScript(interp, env->source, env->sourceLength, env);
    env->ranges[range].codeLength = MoxCurrentOffset(env) - env->ranges[range].codeFrom;
    MoxEmitInst(env, INST_pop);
    // The pop above clears the script's result on the normal path, so both ways into this target
    // arrive with an empty stack.
    env->ranges[range].breakTarget = MoxCurrentOffset(env);
    MoxFinalizeLoopExceptionRange(env, range);   // an inline break jumps to the target it patches
    MoxPushLiteral(env, "broken", -1);
    ASSERT_EQ(Finish(), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "broken");
    // The value "in" shows that the command after break was skipped.
    EXPECT_EQ(Var("probe"), "in");
}

namespace {

// Index 0 holds the address from the shallow call and index 1 the one from the deep call.
uintptr_t probeAddresses[2];

int StackProbeCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)clientData;
    (void)objc;
    (void)objv;
    // The address of a local variable shows roughly how far the native stack has grown. volatile
    // keeps the compiler from dropping it.
    volatile char marker = 0;
    // Takes the first character of the variable slot as a digit, so the script must set it to 0 or
    // 1 before the probe runs.
    int slot = static_cast<int>(Mox_GetString(Mox_GetVar2Ex(interp, "slot", nullptr, MOX_GLOBAL_ONLY))[0] - '0');
    probeAddresses[slot] = reinterpret_cast<uintptr_t>(&marker);
    return MOX_OK;
}

int NativeEvalCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)clientData;
    (void)objc;
    // Evaluates inside this C++ call, so each level of script recursion adds native frames.
    return Mox_EvalEx(interp, Mox_GetString(objv[1]), -1, 0);
}

enum class Recursion { Compiled, Direct, NativeEval };

// Bytes of native stack between a call at depth 5 and one at depth deep.
// NativeEval recurses through a command that evaluates natively.
intptr_t NativeStackGrowth(Recursion how, int deep)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_CreateObjCommand(interp, "stackprobe", StackProbeCmd, nullptr, nullptr);
    Mox_CreateObjCommand(interp, "nativeeval", NativeEvalCmd, nullptr, nullptr);
    // The double quotes let $n be replaced before the command runs, so nativeeval receives a
    // finished call such as f 4.
    std::string call = how == Recursion::NativeEval ? "nativeeval \"f [expr {$n - 1}]\"" : "f [expr {$n - 1}]";
    std::string script = "proc f n {if {$n > 0} {" + call + "} else {stackprobe}}\n"
            "set slot 0; f 5; set slot 1; f " + std::to_string(deep);
    Mox_Obj *scriptObj = Mox_NewStringObj(script.c_str(), -1);
    Mox_IncrRefCount(scriptObj);
    bool saved = MoxCompiledEvalEnabled();
    bool compiled = how == Recursion::Compiled;
    // Set for the whole run so that the procedure bodies follow the same mode as the outer script.
    MoxSetCompiledEval(compiled);
    int code = compiled ? MoxEvalObjCompiled(interp, scriptObj, 0) : Mox_EvalObjEx(interp, scriptObj, 0);
    MoxSetCompiledEval(saved);
    EXPECT_EQ(code, MOX_OK) << Mox_GetString(Mox_GetObjResult(interp));
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
    // The sign depends on the direction in which the platform's stack grows, so callers compare
    // the absolute value or expect a stack that grows downward.
    return static_cast<intptr_t>(probeAddresses[0]) - static_cast<intptr_t>(probeAddresses[1]);
}

}  // namespace

TEST(MoxExecuteTest, DeepProcedureRecursionDoesNotGrowTheNativeStack)
{
    intptr_t growth = NativeStackGrowth(Recursion::Compiled, 300);
    // The deep call has 295 more levels than the shallow one. 4096 bytes spread over them is under
    // 14 bytes a level, too little for a native frame per call.
    EXPECT_LT(growth < 0 ? -growth : growth, 4096) << "compiled recursion used native stack per call";
    intptr_t directGrowth = NativeStackGrowth(Recursion::Direct, 300);
    EXPECT_LT(directGrowth < 0 ? -directGrowth : directGrowth, 4096) << "direct recursion used native stack per call";
    intptr_t nativeGrowth = NativeStackGrowth(Recursion::NativeEval, 300);
    // This is the control: recursion that does nest natively must show over 30000 bytes. Without
    // it, a probe that measured nothing would pass the two checks above.
    EXPECT_GT(nativeGrowth, 100 * 300) << "the probe does not see recursion of native evaluation";
}
