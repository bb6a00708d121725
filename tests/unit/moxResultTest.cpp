// Results, return options, error information and the commands return,
// error, throw, catch and try.
#include <vector>

#include "interpFixture.h"

// Checks how completion codes, return options and error details come out of scripts and out of the
// result functions of the C interface. The script tests pass a script to Eval and compare the
// outcome's code, result and error code, or read an options dictionary that catch stored in a
// variable. Evaluations in one test share the fixture's interpreter, so variables and error state
// left by one script are visible to the next and to the helpers. The C tests put a result into the
// interpreter directly and then look at the same result through its object form, its string form
// or its error fields.
class MoxResult : public InterpTest {
protected:
    // The keys of a dictionary value, in order.
    std::vector<std::string> KeysOf(Mox_Obj *dictObj)
    {
        std::vector<std::string> keys;
        Mox_DictSearch search;
        Mox_Obj *keyObj, *valueObj;
        int done;
        EXPECT_EQ(Mox_DictObjFirst(interp, dictObj, &search, &keyObj, &valueObj, &done), MOX_OK);
        // The end is tested before the body because the first call already delivers a pair and
        // also reports whether there is one; an empty dictionary thus gives an empty vector.
        for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
            keys.push_back(Mox_GetString(keyObj));
        }
        return keys;
    }

    // Looks up one key and gives its value as text. An absent key gives "<missing>", so a
    // comparison fails with readable output instead of a null pointer reaching std::string.
    std::string Option(Mox_Obj *dictObj, const char *key)
    {
        Mox_Obj *keyObj = Mox_NewStringObj(key, -1);
        // A new value starts without a reference. Taking one keeps the key alive through the
        // lookup, and dropping it afterwards frees the key; the value found belongs to the
        // dictionary and is not released here.
        Mox_IncrRefCount(keyObj);
        Mox_Obj *valueObj = nullptr;
        EXPECT_EQ(Mox_DictObjGet(interp, dictObj, keyObj, &valueObj), MOX_OK);
        Mox_DecrRefCount(keyObj);
        return valueObj != nullptr ? Mox_GetString(valueObj) : "<missing>";
    }

    // Gives the variable's value itself rather than its text, so that KeysOf and Option can work
    // on it. No reference is taken, so fetch it again after a script has written the variable
    // anew.
    Mox_Obj *VarObj(const char *name) { return Mox_GetVar2Ex(interp, name, nullptr, 0); }
};

TEST_F(MoxResult, ReturnErrorThrowTable)
{
    // A null error code in a row means that it is not compared. Many rows turn on -level: with 0
    // the code takes effect at once, while without it the command completes as a return. So catch
    // around {-code break} reports 2, and around {-code break -level 0} it reports 3. Outside a
    // catch, a break that reaches the top becomes an error.
    const ScriptCase cases[] = {
        {"return -code error -level 0 msg", MOX_ERROR, "msg", "NONE"},
        {"return -code error -level 0 -errorcode {A B} msg", MOX_ERROR, "msg", "A B"},
        {"return -level -1", MOX_ERROR, "bad -level value: expected non-negative integer but got \"-1\"",
            "MOX RESULT ILLEGAL_LEVEL"},
        {"return -level x", MOX_ERROR, "bad -level value: expected non-negative integer but got \"x\"",
            "MOX RESULT ILLEGAL_LEVEL"},
        {"return -errorstack {a}", MOX_ERROR, "forbidden odd-sized list for -errorstack: \"a\"",
            "MOX RESULT ODDSIZEDLIST_ERRORSTACK"},
        {"return -errorstack \"{\"", MOX_ERROR, "bad -errorstack value: expected a list but got \"{\"",
            "MOX RESULT NONLIST_ERRORSTACK"},
        {"return -errorcode \"{\"", MOX_ERROR, "bad -errorcode value: expected a list but got \"{\"",
            "MOX RESULT ILLEGAL_ERRORCODE"},
        {"return -options x", MOX_ERROR, "bad -options value: expected dictionary but got \"x\"",
            "MOX RESULT ILLEGAL_OPTIONS"},
        {"return -options {-options x}", MOX_ERROR, "bad -options value: expected dictionary but got \"x\"",
            "MOX RESULT ILLEGAL_OPTIONS"},
        {"return -code err", MOX_ERROR, "bad completion code \"err\": must be ok, error, return, break, continue, "
            "or an integer", "MOX RESULT ILLEGAL_CODE"},
        {"return -options {-code error -level 0} nested", MOX_ERROR, "nested", "NONE"},
        {"return -options {-options {-code error -level 0}} deep", MOX_ERROR, "deep", "NONE"},
        {"return -code break -level 0", MOX_ERROR, "invoked \"break\" outside of a loop", nullptr},
        {"return -code ok -level 0 fine", MOX_OK, "fine", nullptr},
        {"return -code 0 plain", MOX_OK, "plain", nullptr},
        {"error", MOX_ERROR, "wrong # args: should be \"error message ?errorInfo? ?errorCode?\"", "MOX WRONGARGS"},
        {"error a b c d", MOX_ERROR, "wrong # args: should be \"error message ?errorInfo? ?errorCode?\"",
            "MOX WRONGARGS"},
        {"error boom", MOX_ERROR, "boom", "NONE"},
        {"error boom {} {MY CODE}", MOX_ERROR, "boom", "MY CODE"},
        {"throw {} msg", MOX_ERROR, "type must be non-empty list", "MOX OPERATION THROW BADEXCEPTION"},
        {"throw \"{\" msg", MOX_ERROR, "unmatched open brace in list", nullptr},
        {"throw {A B} msg", MOX_ERROR, "msg", "A B"},
        {"throw x", MOX_ERROR, "wrong # args: should be \"throw type message\"", "MOX WRONGARGS"},
        {"catch", MOX_ERROR, "wrong # args: should be \"catch script ?resultVarName? ?optionVarName?\"",
            "MOX WRONGARGS"},
        {"catch {set x 5}", MOX_OK, "0", nullptr},
        {"catch {error e}", MOX_OK, "1", nullptr},
        {"catch {return x}", MOX_OK, "2", nullptr},
        {"catch break", MOX_OK, "3", nullptr},
        {"catch continue", MOX_OK, "4", nullptr},
        {"catch {return -level 0 -code 7 x}", MOX_OK, "7", nullptr},
        {"catch {return -options {-code break}}", MOX_OK, "2", nullptr},
        {"catch {return -options {-code break -level 0}}", MOX_OK, "3", nullptr},
        {"catch {set x 5} r; set r", MOX_OK, "5", nullptr},
        {"catch {error oops} r; set r", MOX_OK, "oops", nullptr},
        {"catch {nosuch} r; set r", MOX_OK, "invalid command name \"nosuch\"", nullptr},
        {"catch {catch {error a} r1; error b} r2; set r1", MOX_OK, "a", nullptr},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        // The checks are EXPECT and not ASSERT, so a failing row is reported with its description
        // and the remaining rows still run.
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
}

TEST_F(MoxResult, LevelZeroCodesPassThroughWhenAllowed)
{
    // Without this permission a code such as break arriving at the top is turned into an error, as
    // the table above expects. It is requested again before the second evaluation.
    Mox_AllowExceptions(interp);
    EXPECT_EQ(Eval("return -level 0 -code 7 x").code, 7);
    Mox_AllowExceptions(interp);
    // No -level is given here, so catch would see a plain return with code 2. The outermost
    // evaluation uses up that one level and hands out the break itself.
    EXPECT_EQ(Eval("return -code break").code, MOX_BREAK);
}

TEST_F(MoxResult, CatchOptionsDictionary)
{
    // An assertion, because everything after it reads the variables m and o that this script sets.
    ASSERT_EQ(Eval("catch {error boom} m o").result, "1");
    Mox_Obj *options = VarObj("o");
    ASSERT_NE(options, nullptr);
    // Comparing vectors checks the order of the keys as well as their presence.
    EXPECT_EQ(KeysOf(options), (std::vector<std::string>{"-code", "-level", "-errorstack", "-errorcode",
            "-errorinfo", "-errorline"}));
    EXPECT_EQ(Option(options, "-code"), "1");
    EXPECT_EQ(Option(options, "-level"), "0");
    EXPECT_EQ(Option(options, "-errorcode"), "NONE");
    // The trace starts with the message, followed by the command that was running, in quotes. The
    // error stack below holds the same command as a list element after the word INNER.
    EXPECT_EQ(Option(options, "-errorinfo"), "boom\n    while executing\n\"error boom\"");
    EXPECT_EQ(Option(options, "-errorline"), "1");
    EXPECT_EQ(Option(options, "-errorstack"), "INNER {error boom}");
    EXPECT_EQ(Var("m"), "boom");
}

TEST_F(MoxResult, CatchOptionsOfOtherCodes)
{
    // The script completes as a return, so catch gives 2, while the options record what is to
    // happen one level up: code 3, break, at level 1. Without an error there are no -error keys.
    ASSERT_EQ(Eval("catch {return -code break x} m o").result, "2");
    EXPECT_EQ(KeysOf(VarObj("o")), (std::vector<std::string>{"-code", "-level"}));
    EXPECT_EQ(Option(VarObj("o"), "-code"), "3");
    EXPECT_EQ(Option(VarObj("o"), "-level"), "1");
    // With level 0 and no -code the command simply succeeds, hence 0. An option the command does
    // not know, -foo, is kept and comes before the two standard keys.
    ASSERT_EQ(Eval("catch {return -foo bar -level 0 x} m o").result, "0");
    EXPECT_EQ(KeysOf(VarObj("o")), (std::vector<std::string>{"-foo", "-code", "-level"}));
    // A script without return must not inherit -foo from the evaluation before it.
    ASSERT_EQ(Eval("catch {set a 1} m o").result, "0");
    EXPECT_EQ(KeysOf(VarObj("o")), (std::vector<std::string>{"-code", "-level"}));
}

TEST_F(MoxResult, ErrorWithInfoLogsNoLineOfItsOwn)
{
    // A caller that supplies its own trace gets exactly that text, without a "while executing"
    // part for the error command.
    EvalOutcome outcome = Eval("error msg {custom info}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.errorInfo, "custom info");
    // Only the innermost command is left out. The enclosing set still adds its own part,
    // introduced by "invoked from within" because a trace already exists.
    outcome = Eval("set a [error msg {custom info}]");
    EXPECT_EQ(outcome.errorInfo, "custom info\n    invoked from within\n\"set a [error msg {custom info}]\"");
}

TEST_F(MoxResult, ErrorVariablesMirrorTheLastError)
{
    EXPECT_EQ(Eval("throw {X Y} boom").code, MOX_ERROR);
    EXPECT_EQ(Var("errorCode"), "X Y");
    EXPECT_EQ(Var("errorInfo"), "boom\n    while executing\n\"throw {X Y} boom\"");
    EXPECT_EQ(Eval("set a 1").code, MOX_OK);   // a new command keeps the copies
    EXPECT_EQ(Var("errorCode"), "X Y");
    // The qualified name must reach the same global variable that Var reads by its short name.
    EXPECT_EQ(Eval("set ::errorCode").result, "X Y");
}

TEST_F(MoxResult, TryTable)
{
    // Trap patterns match as list prefixes: {A} catches {A B}, but {A C} does not, nor does {A B}
    // catch a plain {A}. A body of "-" borrows the next handler's script. The result of a finally
    // script is dropped unless it ends with a code other than ok, which then replaces the outcome.
    // In the malformed rows the clause's message is expected, not one from the body.
    const ScriptCase cases[] = {
        {"try {set x 1}", MOX_OK, "1", nullptr},
        {"try {set x 1} finally {set y 2}", MOX_OK, "1", nullptr},
        {"try {error boom} on error {m o} {set m}", MOX_OK, "boom", nullptr},
        {"try {set x 4} on ok {r} {set r}", MOX_OK, "4", nullptr},
        {"try {throw {A B} boom} trap {A} {m} {set m}", MOX_OK, "boom", nullptr},
        {"try {throw {A B} boom} trap {A C} m {set m} on error m {set x other}", MOX_OK, "other", nullptr},
        {"try {throw {A} boom} trap {A B} m {set m}", MOX_ERROR, "boom", "A"},
        {"try break on break {} {set z brk}", MOX_OK, "brk", nullptr},
        {"try {return -code break x} on return {r} {set r}", MOX_OK, "x", nullptr},
        {"try {error x} on break {} - on error {} {set q fall}", MOX_OK, "fall", nullptr},
        {"try {error a} on error {} {error b}", MOX_ERROR, "b", nullptr},
        {"try {error a} finally {set y 2}", MOX_ERROR, "a", nullptr},
        {"try {set a 1} finally {error f}", MOX_ERROR, "f", nullptr},
        {"try {error a} on error {} {set r handled} finally {set s fin}; set s", MOX_OK, "fin", nullptr},
        {"try {error a} on error {} {set r handled} finally {set s fin}", MOX_OK, "handled", nullptr},
        {"try {return -code continue} finally {set s fin}", MOX_ERROR, "invoked \"continue\" outside of a loop",
            nullptr},
        {"catch {try {return -code break}}", MOX_OK, "2", nullptr},
        {"catch {try break}", MOX_OK, "3", nullptr},
        {"catch {try {set x 1} finally break}", MOX_OK, "3", nullptr},
        {"catch {try {set x 1} finally {return -code break}}", MOX_OK, "2", nullptr},
        {"try", MOX_ERROR, "wrong # args: should be \"try body ?handler ...? ?finally script?\"", "MOX WRONGARGS"},
        {"try {a} bogus", MOX_ERROR, "bad handler type \"bogus\": must be finally, on, or trap",
            "MOX LOOKUP INDEX {handler type} bogus"},
        {"try {a} on", MOX_ERROR, "wrong # args to on clause: must be \"... on code variableList script\"",
            "MOX OPERATION TRY ON ARGUMENT"},
        {"try {a} trap x y", MOX_ERROR, "wrong # args to trap clause: must be \"... trap pattern variableList "
            "script\"", "MOX OPERATION TRY TRAP ARGUMENT"},
        {"try {a} finally", MOX_ERROR, "wrong # args to finally clause: must be \"... finally script\"",
            "MOX OPERATION TRY FINALLY ARGUMENT"},
        {"try {a} finally {b} on error {} {c}", MOX_ERROR, "finally clause must be last",
            "MOX OPERATION TRY FINALLY ORDER"},
        {"try {a} on error {} -", MOX_ERROR, "last non-finally clause must not have a body of \"-\"",
            "MOX OPERATION TRY BADFALLTHROUGH"},
        {"try {a} on bogus {} {b}", MOX_ERROR, "bad completion code \"bogus\": must be ok, error, return, break, "
            "continue, or an integer", "MOX RESULT ILLEGAL_CODE"},
        {"try {a} on error {x y z} {b}", MOX_ERROR, "bad variable name list \"x y z\"",
            "MOX OPERATION TRY HANDLERVARS"},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        // A null here leaves the error code open, for instance for rows that succeed.
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
}

TEST_F(MoxResult, TryHandlerFailureCarriesDuring)
{
    // The handler's error b replaces a as the result of the whole command, and the options of a
    // are kept inside the new options under -during.
    ASSERT_EQ(Eval("catch {try {error a} on error {} {error b}} m o").result, "1");
    Mox_Obj *options = VarObj("o");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(Var("m"), "b");
    Mox_Obj *keyObj = Mox_NewStringObj("-during", -1);
    // Only the key needs releasing later. The value found under -during belongs to the options,
    // which the variable o keeps alive.
    Mox_IncrRefCount(keyObj);
    Mox_Obj *duringObj = nullptr;
    ASSERT_EQ(Mox_DictObjGet(interp, options, keyObj, &duringObj), MOX_OK);
    ASSERT_NE(duringObj, nullptr);
    EXPECT_EQ(Option(duringObj, "-code"), "1");
    EXPECT_EQ(Option(duringObj, "-errorinfo"), "a\n    while executing\n\"error a\"");
    Mox_DecrRefCount(keyObj);

    // The same holds when the finally script is the one that fails: f wins, and -during must be
    // present.
    ASSERT_EQ(Eval("catch {try {error a} finally {error f}} m o").result, "1");
    EXPECT_EQ(Var("m"), "f");
    EXPECT_NE(Option(VarObj("o"), "-during"), "<missing>");
}

// ---- the C interface ------------------------------------------------------------------

TEST_F(MoxResult, ResetReusesAnUnsharedResult)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("abc", -1));
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    Mox_ResetResult(interp);
    // The interpreter holds the only reference, so the reset may empty the object in place; the
    // equal pointer shows that no new one was made.
    EXPECT_EQ(Mox_GetObjResult(interp), resultObj);
    EXPECT_STREQ(Mox_GetString(resultObj), "");
    Mox_IncrRefCount(resultObj);          // now shared: reset must not change it
    // The append needs a result it may change, so it has to move to another object and leave the
    // one held here empty.
    Mox_AppendResult(interp, "x", nullptr);
    EXPECT_STREQ(Mox_GetString(resultObj), "");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "x");
    Mox_ResetResult(interp);
    // The reference held by the test keeps the old object allocated, so its address cannot be
    // handed out again and the inequality means a different object.
    EXPECT_NE(Mox_GetObjResult(interp), resultObj);
    Mox_DecrRefCount(resultObj);
}

TEST_F(MoxResult, AppendResultAndSetResult)
{
    // The null pointer ends the list of strings.
    Mox_AppendResult(interp, "a", "b", "c", nullptr);
    EXPECT_STREQ(Mox_GetStringResult(interp), "abc");
    char text[] = "legacy";
    // Set as a plain string and read back as an object: a string result must be visible through
    // the object interface too.
    Mox_SetResult(interp, text, MOX_STATIC);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "legacy");
    std::string big(300, 'q');
    Mox_SetResult(interp, const_cast<char *>(big.c_str()), MOX_VOLATILE);
    big[0] = 'z';                         // volatile: copied
    EXPECT_EQ(std::string(Mox_GetStringResult(interp)), std::string(300, 'q'));
    // Four bytes hold three letters and the terminator. MOX_DYNAMIC passes ownership to the
    // interpreter, so the test must not free the block itself.
    char *dynamic = static_cast<char *>(Mox_Alloc(4));
    memcpy(dynamic, "dyn", 4);
    Mox_SetResult(interp, dynamic, MOX_DYNAMIC);
    EXPECT_STREQ(Mox_GetStringResult(interp), "dyn");
    Mox_ResetResult(interp);              // frees the dynamic string: ASan checks it
    EXPECT_STREQ(Mox_GetStringResult(interp), "");
}

TEST_F(MoxResult, AppendElementQuotes)
{
    Mox_AppendElement(interp, "a");
    Mox_AppendElement(interp, "b c");
    Mox_AppendElement(interp, "");
    // Elements are joined as a list: one with a space gets braces, and an empty one becomes {} so
    // that it is not lost.
    EXPECT_STREQ(Mox_GetStringResult(interp), "a {b c} {}");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "a {b c} {}");
}

TEST_F(MoxResult, AddErrorInfoSeedsWithTheMessage)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("failed", -1));
    // The first addition starts the trace with the current result and also sets the error code to
    // NONE, since no code was given before.
    Mox_AddErrorInfo(interp, "\n    (context)");
    ASSERT_NE(interp->errorInfo, nullptr);
    EXPECT_STREQ(Mox_GetString(interp->errorInfo), "failed\n    (context)");
    EXPECT_STREQ(Mox_GetString(interp->errorCode), "NONE");
    // The words up to the null pointer become list elements, which is why the last one appears in
    // braces.
    Mox_SetErrorCode(interp, "MOX", "TEST", "two words", nullptr);
    EXPECT_STREQ(Mox_GetString(interp->errorCode), "MOX TEST {two words}");
}

TEST_F(MoxResult, SaveAndRestoreInterpState)
{
    ASSERT_EQ(Eval("throw {SAVED} kept").code, MOX_ERROR);
    Mox_InterpState state = Mox_SaveInterpState(interp, MOX_ERROR);
    // Overwrites the result, the error code and the trace, so that the checks below can only pass
    // if the restore brings all of them back.
    EXPECT_EQ(Eval("catch {throw {OTHER} lost}").code, MOX_OK);
    // The restore returns the completion code that was handed to the save.
    EXPECT_EQ(Mox_RestoreInterpState(interp, state), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "kept");
    EXPECT_STREQ(Mox_GetString(interp->errorCode), "SAVED");
    Mox_Obj *options = Mox_GetReturnOptions(interp, MOX_ERROR);
    Mox_IncrRefCount(options);
    EXPECT_EQ(Option(options, "-errorinfo"), "kept\n    while executing\n\"throw {SAVED} kept\"");
    Mox_DecrRefCount(options);
    // A saved state that is not to be restored goes to the discard call instead.
    Mox_DiscardInterpState(Mox_SaveInterpState(interp, MOX_OK));
}

TEST_F(MoxResult, SaveAndRestoreResult)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("first", -1));
    Mox_SavedResult saved;
    Mox_SaveResult(interp, &saved);
    // Saving takes the result away and leaves an empty one behind.
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "");
    Mox_SetObjResult(interp, Mox_NewStringObj("second", -1));
    Mox_RestoreResult(interp, &saved);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "first");
    // Repeats the save with a result set as a string. Discarding the saved copy must not bring it
    // back, so the result stays empty.
    Mox_SetResult(interp, const_cast<char *>("small"), MOX_VOLATILE);
    Mox_SaveResult(interp, &saved);
    Mox_DiscardResult(&saved);
    EXPECT_STREQ(Mox_GetStringResult(interp), "");
}

TEST_F(MoxResult, TransferResultMovesErrorAndOptions)
{
    Mox_Interp *target = Mox_CreateInterp();
    ASSERT_EQ(Eval("throw {MOVED HERE} message").code, MOX_ERROR);
    // The result and the error code arrive in the target, and the source is left with an empty
    // result.
    Mox_TransferResult(interp, MOX_ERROR, target);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(target)), "message");
    EXPECT_STREQ(Mox_GetString(target->errorCode), "MOVED HERE");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "");
    Mox_TransferResult(target, MOX_OK, target);   // same interpreter: nothing happens
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(target)), "message");
    Mox_DeleteInterp(target);
}

TEST_F(MoxResult, SetReturnOptionsRejectsOddLists)
{
    // A single word is a list with an odd number of elements and so cannot be read as key and
    // value pairs.
    Mox_Obj *options = Mox_NewStringObj("-code", -1);
    EXPECT_EQ(Mox_SetReturnOptions(interp, options), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "expected dict but got \"-code\"");
    EXPECT_STREQ(Mox_GetString(interp->errorCode), "MOX RESULT ILLEGAL_OPTIONS");
}

TEST(MoxResultDeathTest, NegativeReturnLevelIsFatal)
{
    Mox_Interp *interp = Mox_CreateInterp();
    // The update counts the level down, so starting from 0 it goes below zero and panics.
    interp->returnLevel = 0;
    // The statement runs in a child process. The panic ends only that child, and the interpreter
    // here can still be deleted.
    EXPECT_DEATH(MoxCannotFail(MoxUpdateReturnInfo(interp)), "MoxUpdateReturnInfo: negative return level");
    Mox_DeleteInterp(interp);
}
