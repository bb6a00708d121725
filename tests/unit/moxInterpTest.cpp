// The interpreter: evaluation, the command table, unknown commands, the
// recursion limit, cancellation, index look-up, async handlers, preserve.
#include <thread>

#include "interpFixture.h"

// ---- helper commands ----------------------------------------------------------------

static int ArgCountCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const[])
{
    // The count includes the command's own name, so "argCount a b c" yields 4 and a lone
    // "argCount" yields 1.
    Mox_SetObjResult(interp, Mox_NewIntObj(objc));
    return MOX_OK;
}

// Returns all its words, name included, as a list. List quoting keeps word boundaries visible: a
// word "b c" comes back as {b c}, so a wrongly split or merged argument changes the result.
static int JoinArgsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Mox_SetObjResult(interp, Mox_NewListObj(objc, objv));
    return MOX_OK;
}

// Reads the line of word 0, the command name, from the frame of the command being run. It gives -1
// when there is no frame or the frame has no line table, a value no real line can have.
static int WordLineCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    const CmdFrame *frame = interp->cmdFrame;
    Mox_SetObjResult(interp, Mox_NewIntObj(frame != nullptr && frame->line != nullptr ? frame->line[0] : -1));
    return MOX_OK;
}

// Number of times RecurseCmd has been entered. It is static and outlives a test, so a test must
// zero it before evaluating "recurse".
static int recurseDepth;

// Has no stopping condition of its own: it ends when Mox_EvalEx refuses to nest further, and that
// error code is then handed back through each level. Counting before the nested call makes
// recurseDepth the number of bodies that really ran.
static int RecurseCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    recurseDepth++;
    return Mox_EvalEx(interp, "recurse", -1, 0);
}

// Exercises the string-based command interface. The bar goes after each argument, the last one
// too, so "stringArgs a {b c} d" gives "a|b c|d|" and an empty trailing argument would still show.
static int StringArgsCmd(void *, Mox_Interp *interp, int argc, const char *argv[])
{
    std::string joined;
    for (int i = 1; i < argc; i++) {
        joined += argv[i];
        joined += '|';
    }
    // The buffer belongs to a local string that dies on return, so MOX_VOLATILE is needed to have
    // the text copied.
    Mox_SetResult(interp, const_cast<char *>(joined.c_str()), MOX_VOLATILE);
    return MOX_OK;
}

// Second half of "bang": runs once the script has finished and receives its completion code. An
// error passes through untouched, which is why catching "bang {error inner}" yields "inner"
// without an exclamation mark.
static int AppendBangCallback(void *[], Mox_Interp *interp, int result)
{
    if (result != MOX_OK) {
        return result;
    }
    // The result object may be shared, for instance with the variable that "set a 5" has just
    // written. Appending to a duplicate keeps that other holder's value unchanged.
    Mox_Obj *resultObj = Mox_DuplicateObj(Mox_GetObjResult(interp));
    Mox_AppendToObj(resultObj, "!", 1);
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// Does its work without nesting a C++ call for the script: it queues the callback, then hands the
// script over and returns. In "bang {bang {set a 1}}" the inner callback appends first and the
// outer one second, giving "1!!".
static int NRBangCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "script");
        return MOX_ERROR;
    }
    // The callback must be queued before the script is handed over, so that it lies beneath the
    // script's own work and runs after it, when there is a result to extend.
    Mox_NRAddCallback(interp, AppendBangCallback, nullptr, nullptr, nullptr, nullptr);
    return Mox_NREvalObj(interp, objv[1], 0);
}

// Entry point for callers that expect an ordinary command procedure. It runs the same NRBangCmd to
// completion, so both registered procedures of "bang" behave alike.
static int BangCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, NRBangCmd, clientData, objc, objv);
}

// Asks where the last argument stood in the source and reports its word index and line. For a
// literal on the second line, as in "wordOrigin x {body}", that is "2 2"; a word made by command
// substitution has no recorded place and gives "unknown".
static int WordOriginCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    CmdFrame *cfPtr;
    int word;
    if (objc < 2 || !MoxArgumentGet(interp, objv[objc - 1], &cfPtr, &word)) {
        Mox_SetObjResult(interp, Mox_NewStringObj("unknown", -1));
        return MOX_OK;
    }
    // The line table is indexed by word, so the word number that MoxArgumentGet filled in selects
    // the matching line.
    Mox_SetObjResult(interp, Mox_ObjPrintf("%d %d", word, cfPtr->line[word]));
    return MOX_OK;
}

// Counts delete-procedure runs across several tests, so each of them resets it before it creates
// the commands it watches.
static int deleteCount;
static void CountDelete(void *) { deleteCount++; }

// Fixture that adds the helper commands above to the interpreter supplied by InterpTest, so test
// scripts can call them by name.
class MoxInterp : public InterpTest {
protected:
    // The base set-up has to come first, because the registrations below need its interpreter.
    // EvaluationTable also calls this directly to get a fresh interpreter between rows.
    void SetUp() override
    {
        InterpTest::SetUp();
        Mox_CreateObjCommand(interp, "argCount", ArgCountCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "joinArgs", JoinArgsCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "wordLine", WordLineCmd, nullptr, nullptr);
        Mox_CreateCommand(interp, "stringArgs", StringArgsCmd, nullptr, nullptr);
        // Takes two procedures: BangCmd for direct calls and NRBangCmd for the evaluator that can
        // run queued callbacks.
        Mox_NRCreateCommand(interp, "bang", BangCmd, NRBangCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "wordOrigin", WordOriginCmd, nullptr, nullptr);
    }
};

// ---- evaluation through Mox_EvalEx --------------------------------------------------

TEST_F(MoxInterp, EvaluationTable)
{
    // Each row gives a script, its completion code, its result and its error code, where nullptr
    // means the error code is not compared. Some expectations rest on edge cases: {*} on an empty
    // list adds no words, so "argCount {*}$l" counts just the name and gives 1; "+" and "*"
    // without operands give 0 and 1, and "<" with a single operand gives 1. A stray break,
    // continue or custom return code at top level is turned into an error carrying its number.
    const ScriptCase cases[] = {
        {"set a 1", MOX_OK, "1", nullptr},
        {"set a 1; set b 2; set a", MOX_OK, "1", nullptr},
        {"set a {x y}\nset a", MOX_OK, "x y", nullptr},
        {"set a [set b 7]", MOX_OK, "7", nullptr},
        {"set b 3; set a \"<$b>\"", MOX_OK, "<3>", nullptr},
        {"", MOX_OK, "", nullptr},
        {"# only a comment\n", MOX_OK, "", nullptr},
        {"argCount a b c", MOX_OK, "4", nullptr},
        {"argCount {*}{a b c}", MOX_OK, "4", nullptr},
        {"set l {a b}; argCount {*}$l x", MOX_OK, "4", nullptr},
        {"set l {}; argCount {*}$l", MOX_OK, "1", nullptr},
        {"set l {a {b c}}; joinArgs x {*}$l y", MOX_OK, "joinArgs x a {b c} y", nullptr},
        {"stringArgs a {b c} d", MOX_OK, "a|b c|d|", nullptr},
        {"bang {set a 5}", MOX_OK, "5!", nullptr},
        {"bang {bang {set a 1}}", MOX_OK, "1!!", nullptr},
        {"catch {bang {error inner}} m; set m", MOX_OK, "inner", nullptr},
        {"bang", MOX_ERROR, "wrong # args: should be \"bang script\"", "MOX WRONGARGS"},
        {"set a 1\n  wordOrigin x {body}", MOX_OK, "2 2", nullptr},
        {"wordOrigin [set a x]", MOX_OK, "unknown", nullptr},
        {"set nosuch", MOX_ERROR, "can't read \"nosuch\": no such variable", "MOX LOOKUP VARNAME nosuch"},
        {"foo a b", MOX_ERROR, "invalid command name \"foo\"", "MOX LOOKUP COMMAND foo"},
        {"set", MOX_ERROR, "wrong # args: should be \"set varName ?newValue?\"", "MOX WRONGARGS"},
        {"set a b c", MOX_ERROR, "wrong # args: should be \"set varName ?newValue?\"", "MOX WRONGARGS"},
        {"break", MOX_ERROR, "invoked \"break\" outside of a loop", "MOX UNEXPECTED_RESULT_CODE 3"},
        {"continue", MOX_ERROR, "invoked \"continue\" outside of a loop", "MOX UNEXPECTED_RESULT_CODE 4"},
        {"break x", MOX_ERROR, "wrong # args: should be \"break\"", "MOX WRONGARGS"},
        {"return -code 7 x", MOX_ERROR, "command returned bad code: 7", "MOX UNEXPECTED_RESULT_CODE 7"},
        {"return hello", MOX_OK, "hello", nullptr},
        {"set a \"x\"y", MOX_ERROR, "extra characters after close-quote", nullptr},
        {"set a {", MOX_ERROR, "missing close-brace", nullptr},
        {"set l \"{\"; argCount {*}$l", MOX_ERROR, "unmatched open brace in list", nullptr},
        {"rename set s2; s2 a 5", MOX_OK, "5", nullptr},
        {"rename set {}; set a 1", MOX_ERROR, "invalid command name \"set\"", "MOX LOOKUP COMMAND set"},
        {"rename nosuch {}", MOX_ERROR, "can't delete \"nosuch\": command doesn't exist", "MOX LOOKUP COMMAND nosuch"},
        {"rename nosuch x", MOX_ERROR, "can't rename \"nosuch\": command doesn't exist", "MOX LOOKUP COMMAND nosuch"},
        {"rename error throw", MOX_ERROR, "can't rename to \"throw\": command already exists",
            "MOX OPERATION RENAME TARGET_EXISTS"},
        {"rename set", MOX_ERROR, "wrong # args: should be \"rename oldName newName\"", "MOX WRONGARGS"},
        {"::mox::mathop::+", MOX_OK, "0", nullptr},
        {"::mox::mathop::*", MOX_OK, "1", nullptr},
        {"::mox::mathop::< 1", MOX_OK, "1", nullptr},
        {"::mox::mathop::~", MOX_ERROR, "wrong # args: should be \"::mox::mathop::~ integer\"", "MOX WRONGARGS"},
        {"::mox::mathop::<< 1", MOX_ERROR, "wrong # args: should be \"::mox::mathop::<< integer shift\"",
            "MOX WRONGARGS"},
        {"::mox::mathop::-", MOX_ERROR, "wrong # args: should be \"::mox::mathop::- value ?value ...?\"",
            "MOX WRONGARGS"},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
        // TearDown and SetUp are called by hand, in this order, so that each row gets a new
        // interpreter. Ending the loop body with SetUp matters too: the framework calls TearDown
        // once more after the test and needs a live fixture for it.
        TearDown();                      // rows may rename or delete commands
        SetUp();
    }
}

TEST_F(MoxInterp, ErrorInformationGrowsOutward)
{
    // The innermost command is introduced by "while executing" and each enclosing one by "invoked
    // from within". Only the failing command is quoted, not the whole script: "set a 1\nerror
    // x\nset b 2" reports just "error x". In "(expanding word 1)" the command name counts as word
    // 0.
    const struct {
        const char *script;
        const char *errorInfo;
    } cases[] = {
        {"foo a b", "invalid command name \"foo\"\n    while executing\n\"foo a b\""},
        {"set a [error boom]", "boom\n    while executing\n\"error boom\"\n    invoked from within\n"
            "\"set a [error boom]\""},
        {"set a 1\nerror x\nset b 2", "x\n    while executing\n\"error x\""},
        {"set l \"{\"; argCount {*}$l", "unmatched open brace in list\n    (expanding word 1)\n"
            "    invoked from within\n\"argCount {*}$l\""},
        {"break", "invoked \"break\" outside of a loop\n    while executing\n\"break\""},
        {"set a {", "missing close-brace\n    while executing\n\"set a {\""},
    };
    for (const auto &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, MOX_ERROR) << row.script;
        EXPECT_EQ(outcome.errorInfo, row.errorInfo) << row.script;
    }
}

TEST_F(MoxInterp, LongCommandIsCutAt150Bytes)
{
    // The command is 206 bytes long: "error " takes 6, so the quoted part keeps 144 of the 200
    // letters before the dots. The message at the front is the same long word and must appear
    // uncut.
    std::string word(200, 'x');
    EvalOutcome outcome = Eval("error " + word);
    std::string expected = word + "\n    while executing\n\"" + ("error " + word).substr(0, 150) + "...\"";
    EXPECT_EQ(outcome.errorInfo, expected);
}

TEST_F(MoxInterp, ErrorLineCountsNewlinesBeforeTheCommand)
{
    // Two newlines stand before "error x", so its line is 1 + 2 = 3; blank lines count like any
    // other. The wordLine checks below expect the same numbering in the command frame, for leading
    // newlines as well as for a preceding command.
    EXPECT_EQ(Eval("set a 1\n\nerror x").code, MOX_ERROR);
    EXPECT_EQ(Mox_GetErrorLine(interp), 3);
    EXPECT_EQ(Eval("\n\nwordLine").result, "3");
    EXPECT_EQ(Eval("set a 1\nwordLine x").result, "2");
}

TEST_F(MoxInterp, UnknownHandlerReceivesTheWholeCommand)
{
    // The handler gets its own name followed by all the original words, the missing command's name
    // included. JoinArgsCmd returns them as a list, which makes the exact order visible.
    Mox_CreateObjCommand(interp, "::unknown", JoinArgsCmd, nullptr, nullptr);
    EvalOutcome outcome = Eval("foo a b");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "::unknown foo a b");
}

TEST_F(MoxInterp, RecursionLimit)
{
    Mox_CreateObjCommand(interp, "recurse", RecurseCmd, nullptr, nullptr);
    // Zero and negative values leave the limit alone and return the current one, so such a call
    // doubles as a query. The second call still answering 1000 shows that the first changed
    // nothing.
    EXPECT_EQ(Mox_SetRecursionLimit(interp, 0), 1000);
    EXPECT_EQ(Mox_SetRecursionLimit(interp, -5), 1000);
    recurseDepth = 0;
    EvalOutcome outcome = Eval("recurse");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(outcome.errorCode, "MOX LIMIT STACK");
    // One body runs for each permitted level, and the evaluation started by the 1000th is the one
    // refused.
    EXPECT_EQ(recurseDepth, 1000);
    // Each refused or failed level must give its count back; a leftover here would shrink the
    // depth available to later scripts.
    EXPECT_EQ(interp->nestingLevel, 0);

    // Returns the previous limit while installing the new one, so 1000 comes back although 10 is
    // now in force.
    EXPECT_EQ(Mox_SetRecursionLimit(interp, 10), 1000);
    recurseDepth = 0;
    EXPECT_EQ(Eval("recurse").code, MOX_ERROR);
    EXPECT_EQ(recurseDepth, 10);
}

TEST_F(MoxInterp, ExceptionsMayLeaveWhenAllowed)
{
    Mox_AllowExceptions(interp);
    // With the permission set, the raw break code reaches the caller; the second call shows the
    // usual conversion to an error is back.
    EXPECT_EQ(Eval("break").code, MOX_BREAK);
    EXPECT_EQ(Eval("break").code, MOX_ERROR);  // the permission lasts one evaluation
}

TEST_F(MoxInterp, EvalObjvAndEvalObjEx)
{
    // The words are used in more than one evaluation, so the test holds its own reference to each
    // until the end.
    Mox_Obj *words[] = {Mox_NewStringObj("set", -1), Mox_NewStringObj("v", -1), Mox_NewStringObj("9", -1)};
    for (Mox_Obj *word : words) {
        Mox_IncrRefCount(word);
    }
    EXPECT_EQ(Mox_EvalObjv(interp, 3, words, 0), MOX_OK);
    EXPECT_EQ(Var("v"), "9");
    // Just the first two words go into the list, which makes it "set v". Evaluating it reads the
    // variable written above and must give "9" again.
    Mox_Obj *listObj = Mox_NewListObj(2, words);
    Mox_IncrRefCount(listObj);
    EXPECT_EQ(Mox_EvalObjEx(interp, listObj, 0), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "9");
    Mox_Obj *bad[] = {Mox_NewStringObj("nosuch", -1)};
    Mox_IncrRefCount(bad[0]);
    EXPECT_EQ(Mox_EvalObjv(interp, 1, bad, 0), MOX_ERROR);
    // The error trace quotes the command even though it arrived as separate words and not as
    // script text.
    EXPECT_STREQ(Mox_GetString(interp->errorInfo), "invalid command name \"nosuch\"\n    while executing\n\"nosuch\"");
    Mox_DecrRefCount(bad[0]);
    Mox_DecrRefCount(listObj);
    for (Mox_Obj *word : words) {
        Mox_DecrRefCount(word);
    }
}

// ---- commands ---------------------------------------------------------------------

TEST_F(MoxInterp, QualifiedCreationMakesNamespaces)
{
    // Namespace ::x does not exist yet; creating the command under a qualified name must create it
    // on the way.
    Mox_Command token = Mox_CreateObjCommand(interp, "::x::y", ArgCountCmd, nullptr, nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(Eval("::x::y a").result, "2");
    Mox_Obj *nameObj = Mox_NewObj();
    Mox_IncrRefCount(nameObj);
    // The full name is written into an object the caller supplies and owns, whereas
    // Mox_GetCommandName below gives just the last part, "y".
    Mox_GetCommandFullName(interp, token, nameObj);
    EXPECT_STREQ(Mox_GetString(nameObj), "::x::y");
    Mox_DecrRefCount(nameObj);
    EXPECT_STREQ(Mox_GetCommandName(interp, token), "y");
    // A name ending in "::" leaves nothing after the last separator to call the command, so
    // creation fails with nullptr.
    EXPECT_EQ(Mox_CreateObjCommand(interp, "::x::", ArgCountCmd, nullptr, nullptr), nullptr);
}

TEST_F(MoxInterp, DeleteProcRunsOnceAndTokenGoesStale)
{
    deleteCount = 0;
    Mox_CreateObjCommand(interp, "gone", ArgCountCmd, nullptr, CountDelete);
    // Returns 0 when a command was deleted and -1 when there was none. The repeated delete below
    // must not run the delete procedure again.
    EXPECT_EQ(Mox_DeleteCommand(interp, "gone"), 0);
    EXPECT_EQ(deleteCount, 1);
    EXPECT_EQ(Mox_DeleteCommand(interp, "gone"), -1);
    Mox_CreateObjCommand(interp, "gone", ArgCountCmd, nullptr, CountDelete);
    Mox_CreateObjCommand(interp, "gone", JoinArgsCmd, nullptr, CountDelete);  // replaces: old one deleted
    EXPECT_EQ(deleteCount, 2);
    // JoinArgsCmd answers with the words themselves, where ArgCountCmd would give 2, so this
    // proves that the replacement is in force.
    EXPECT_EQ(Eval("gone x").result, "gone x");
    // Renaming to an empty name deletes, and it must run the delete procedure just as
    // Mox_DeleteCommand does. The total is now 1 from the direct delete, 1 from the replacement
    // and 1 from this.
    EXPECT_EQ(Eval("rename gone {}").code, MOX_OK);
    EXPECT_EQ(deleteCount, 3);
}

// A delete procedure receives client data but no interpreter, so the two below find it here. It
// must be set before their commands are created.
static Mox_Interp *selfInterp;

// Deletes the command that is already being deleted. The inner call reports success but must not
// start this procedure again, otherwise it would recurse without end.
static void DeleteSelfAgain(void *)
{
    deleteCount++;
    EXPECT_EQ(Mox_DeleteCommand(selfInterp, "self"), 0);  // re-entered: only the entry goes
}

// Puts a command of the same name back while the old one is going away, with this same procedure
// attached. If dropping the newcomer ran its delete procedure too, another copy would appear each
// time.
static void RecreateSelf(void *)
{
    deleteCount++;
    Mox_CreateObjCommand(selfInterp, "self", JoinArgsCmd, nullptr, RecreateSelf);
}

TEST_F(MoxInterp, DeleteProcThatDeletesOrRecreatesItsCommand)
{
    selfInterp = interp;
    deleteCount = 0;
    Mox_CreateObjCommand(interp, "self", ArgCountCmd, nullptr, DeleteSelfAgain);
    EXPECT_EQ(Mox_DeleteCommand(interp, "self"), 0);
    // One run in total: the nested deletion inside DeleteSelfAgain did not trigger a second.
    EXPECT_EQ(deleteCount, 1);
    EXPECT_EQ(Mox_FindCommand(interp, "self", nullptr, 0), nullptr);

    deleteCount = 0;
    Mox_CreateObjCommand(interp, "self", ArgCountCmd, nullptr, RecreateSelf);
    // Replacing "self" deletes the first command, whose delete procedure creates a JoinArgsCmd
    // version. That version must give way to the one being installed here, without its own delete
    // procedure running.
    Mox_CreateObjCommand(interp, "self", ArgCountCmd, nullptr, nullptr);  // the recreated one is dropped
    EXPECT_EQ(deleteCount, 1);
    // The answer 3 is the word count from ArgCountCmd; the recreated version would have answered
    // "self a b".
    EXPECT_EQ(Eval("self a b").result, "3");
}

TEST_F(MoxInterp, RenameBumpsTheEpoch)
{
    Mox_Command token = Mox_FindCommand(interp, "set", nullptr, 0);
    ASSERT_NE(token, nullptr);
    // The epoch is read before the rename and compared afterwards. A raised value is how a holder
    // of an earlier look-up can tell that the name may no longer lead to this command.
    int epoch = MoxCommandOf(token)->epoch;
    EXPECT_EQ(Eval("rename set ::mox::set2").code, MOX_OK);
    EXPECT_GT(MoxCommandOf(token)->epoch, epoch);
    // A rename moves the command and does not build a new one, so the old token must still denote
    // it under its new name.
    EXPECT_EQ(Mox_FindCommand(interp, "::mox::set2", nullptr, 0), token);
    EXPECT_EQ(Eval("::mox::set2 q 4").result, "4");
}

TEST_F(MoxInterp, HideAndExpose)
{
    // The command is stored under a hidden name different from its visible one. From here on "set"
    // fails in scripts, while "hiddenSet" works through the hidden invocation below.
    EXPECT_EQ(Mox_HideCommand(interp, "set", "hiddenSet"), MOX_OK);
    EXPECT_EQ(Eval("set a 1").code, MOX_ERROR);
    Mox_Obj *words[] = {Mox_NewStringObj("hiddenSet", -1), Mox_NewStringObj("a", -1), Mox_NewStringObj("3", -1)};
    for (Mox_Obj *word : words) {
        Mox_IncrRefCount(word);
    }
    EXPECT_EQ(MoxObjInvoke(interp, 3, words, MOX_INVOKE_HIDDEN), MOX_OK);
    EXPECT_EQ(Var("a"), "3");
    // Both failed attempts to hide "error" must leave it visible, since the later check that
    // "hiddenSet" cannot be exposed as "error" depends on that command still existing.
    EXPECT_EQ(Mox_HideCommand(interp, "error", "hiddenSet"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "hidden command named \"hiddenSet\" already exists");
    EXPECT_EQ(Mox_HideCommand(interp, "error", "a::b"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "cannot use namespace qualifiers in hidden command token (rename)");
    EXPECT_EQ(Mox_ExposeCommand(interp, "nosuch", "x"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "unknown hidden command \"nosuch\"");
    // A failed expose must keep the command hidden, so that the final expose under "set" can still
    // succeed after two refusals.
    EXPECT_EQ(Mox_ExposeCommand(interp, "hiddenSet", "a::x"), MOX_ERROR);
    EXPECT_EQ(Mox_ExposeCommand(interp, "hiddenSet", "error"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "exposed command \"error\" already exists");
    EXPECT_EQ(Mox_ExposeCommand(interp, "hiddenSet", "set"), MOX_OK);
    EXPECT_EQ(Eval("set a 1").code, MOX_OK);
    // Exposing takes the entry out of the hidden table, so the very words that worked before now
    // name nothing there.
    EXPECT_EQ(MoxObjInvoke(interp, 3, words, MOX_INVOKE_HIDDEN), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "invalid hidden command name \"hiddenSet\"");
    for (Mox_Obj *word : words) {
        Mox_DecrRefCount(word);
    }
}

// Deletes the interpreter that is running it and still returns MOX_OK, so an error seen by the
// caller comes from the evaluator noticing the deletion and not from this command.
static int DeleteOwnInterpCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    Mox_DeleteInterp(interp);
    return MOX_OK;
}

TEST_F(MoxInterp, DeletingTheInterpreterFromItsOwnCommand)
{
    Mox_CreateObjCommand(interp, "suicide", DeleteOwnInterpCmd, nullptr, nullptr);
    // "set a 1" follows the deletion in the same script; the evaluation must stop with an error
    // instead of carrying on as if nothing had happened.
    EXPECT_EQ(Mox_EvalEx(interp, "suicide; set a 1", -1, 0), MOX_ERROR);  // the interpreter is gone afterwards
    // The fixture's pointer is cleared because the interpreter behind it must not be used or
    // deleted again.
    interp = nullptr;
}

TEST_F(MoxInterp, AssocData)
{
    // Static so that the lambda below can reach it without a capture; a capturing lambda could not
    // be converted to the plain function pointer the interface takes. It is zeroed by hand because
    // it keeps its value between runs of the test.
    static int deletedWith;
    auto proc = [](void *clientData, Mox_Interp *) { deletedWith += static_cast<int>(reinterpret_cast<intptr_t>(clientData)); };
    deletedWith = 0;
    Mox_SetAssocData(interp, "k", proc, reinterpret_cast<void *>(1));
    Mox_InterpDeleteProc *got = nullptr;
    Mox_InterpDeleteProc *procPtr = proc;
    EXPECT_EQ(Mox_GetAssocData(interp, "k", &got), reinterpret_cast<void *>(1));
    EXPECT_EQ(got, procPtr);
    // Setting the same key again replaces the entry without calling the delete procedure for the
    // old value 1. That is why the sum after Mox_DeleteAssocData is 2 and not 3.
    Mox_SetAssocData(interp, "k", proc, reinterpret_cast<void *>(2));
    EXPECT_EQ(Mox_GetAssocData(interp, "k", nullptr), reinterpret_cast<void *>(2));
    Mox_DeleteAssocData(interp, "k");
    EXPECT_EQ(deletedWith, 2);
    EXPECT_EQ(Mox_GetAssocData(interp, "k", nullptr), nullptr);
    Mox_CallWhenDeleted(interp, proc, reinterpret_cast<void *>(10));
    Mox_CallWhenDeleted(interp, proc, reinterpret_cast<void *>(100));
    // Withdrawal matches the data as well as the procedure: the registration with 100 goes and the
    // one with 10 stays.
    Mox_DontCallWhenDeleted(interp, proc, reinterpret_cast<void *>(100));
    Mox_DeleteInterp(interp);
    interp = nullptr;
    // The sum is 2 from the deleted entry plus 10 from the remaining callback. A result of 112
    // would mean the withdrawn one had still run.
    EXPECT_EQ(deletedWith, 12);
}

// ---- cancellation ---------------------------------------------------------------------

TEST_F(MoxInterp, CancelFromAnotherThread)
{
    std::thread other([this] { EXPECT_EQ(Mox_CancelEval(interp, nullptr, nullptr, 0), MOX_OK); });
    // Joining before the evaluation guarantees that the request is already pending when the script
    // starts, so the outcome does not depend on thread timing.
    other.join();
    EvalOutcome outcome = Eval("set a 1");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "eval canceled");
    EXPECT_EQ(outcome.errorCode, "MOX CANCEL ICANCEL {eval canceled}");
    EXPECT_EQ(Eval("set a 2").code, MOX_OK);  // the request is used up
}

TEST_F(MoxInterp, CancelWithMessageAndUnwind)
{
    // The caller's message replaces the default text both in the result and in the last element of
    // the error code. The unwind flag shows up there as IUNWIND in place of ICANCEL.
    EXPECT_EQ(Mox_CancelEval(interp, Mox_NewStringObj("stop now", -1), nullptr, MOX_CANCEL_UNWIND), MOX_OK);
    EvalOutcome outcome = Eval("set a 1");
    EXPECT_EQ(outcome.result, "stop now");
    EXPECT_EQ(outcome.errorCode, "MOX CANCEL IUNWIND {stop now}");
    // The failed evaluation has used up the request, so asking again finds nothing pending.
    EXPECT_EQ(Mox_Canceled(interp, MOX_LEAVE_ERR_MSG), MOX_OK);
}

// ---- index look-up and "wrong # args" ----------------------------------------------------

TEST_F(MoxInterp, IndexLookupMessages)
{
    // Each table ends with nullptr, which is how the look-up finds its end; noEntries consists of
    // that terminator alone.
    static const char *const twoEntries[] = {"get", "glob", nullptr};
    static const char *const threeEntries[] = {"a", "b", "c", nullptr};
    static const char *const prefixEntries[] = {"a", "ab", "abc", nullptr};
    static const char *const noEntries[] = {nullptr};
    // A unique prefix is accepted: "gl" fits just "glob" and gives 1, while "g" fits two entries
    // and is ambiguous. A complete match wins over longer entries, so "a" gives 0 although "ab"
    // and "abc" start with it too. The empty key is a prefix of everything and hence ambiguous, or
    // simply bad under MOX_EXACT, where abbreviations do not count.
    const struct {
        const char *const *table;
        const char *key;
        int flags;
        int index;                       // -1: fails with the message
        const char *message;
    } cases[] = {
        {twoEntries, "g", 0, -1, "ambiguous option \"g\": must be get or glob"},
        {twoEntries, "gl", 0, 1, nullptr},
        {twoEntries, "get", 0, 0, nullptr},
        {twoEntries, "gl", MOX_EXACT, -1, "bad option \"gl\": must be get or glob"},
        {twoEntries, "", 0, -1, "ambiguous option \"\": must be get or glob"},
        {threeEntries, "", 0, -1, "ambiguous option \"\": must be a, b, or c"},
        {twoEntries, "", MOX_EXACT, -1, "bad option \"\": must be get or glob"},
        {threeEntries, "x", 0, -1, "bad option \"x\": must be a, b, or c"},
        {prefixEntries, "a", 0, 0, nullptr},
        {prefixEntries, "ab", 0, 1, nullptr},
        {noEntries, "x", 0, -1, "bad option \"x\": no valid options"},
    };
    for (const auto &row : cases) {
        Mox_Obj *keyObj = Mox_NewStringObj(row.key, -1);
        Mox_IncrRefCount(keyObj);
        // Neither a valid position nor the table's failure mark, so a look-up that reports success
        // without storing an index is caught.
        int index = -7;
        int code = Mox_GetIndexFromObj(interp, keyObj, row.table, "option", row.flags, &index);
        if (row.index >= 0) {
            EXPECT_EQ(code, MOX_OK) << row.key;
            EXPECT_EQ(index, row.index) << row.key;
            // A successful look-up leaves the key with the index type. The repeat below passes no
            // interpreter, which is allowed because there is no error to report.
            EXPECT_EQ(keyObj->type, &moxIndexType);
            EXPECT_EQ(Mox_GetIndexFromObj(nullptr, keyObj, row.table, "option", 0, &index), MOX_OK);
        } else {
            EXPECT_EQ(code, MOX_ERROR) << row.key;
            EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.message);
            // Searching backwards from position 0 can match just at the start, so this tests that
            // the error code begins with the given text; the key that follows it is not compared.
            EXPECT_EQ(std::string(Mox_GetString(interp->errorCode)).rfind("MOX LOOKUP INDEX option", 0), 0u);
        }
        Mox_DecrRefCount(keyObj);
    }
}

TEST_F(MoxInterp, IndexFormPrintsTheFullEntryInWrongArgs)
{
    static const char *const subcommands[] = {"match", "other", nullptr};
    Mox_Obj *words[] = {Mox_NewStringObj("cmd", -1), Mox_NewStringObj("ma", -1), Mox_NewStringObj("a b", -1)};
    for (Mox_Obj *word : words) {
        Mox_IncrRefCount(word);
    }
    int index;
    // Called for its effect on the word, not for the index: it ties the abbreviation "ma" to the
    // entry "match". Mox_WrongNumArgs then prints the full entry in place of what was typed.
    ASSERT_EQ(Mox_GetIndexFromObj(interp, words[1], subcommands, "subcommand", 0, &index), MOX_OK);
    // "a b" has to come out braced, so that the usage message still reads as separate words.
    Mox_WrongNumArgs(interp, 3, words, "table string");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "wrong # args: should be \"cmd match {a b} table string\"");
    // With no words and no message the quoted part is empty; the null message has to be accepted.
    Mox_WrongNumArgs(interp, 0, words, nullptr);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "wrong # args: should be \"\"");
    for (Mox_Obj *word : words) {
        Mox_DecrRefCount(word);
    }
}

TEST_F(MoxInterp, PrefixCommands)
{
    // The two accented letters are C3 A9 and C3 A8 in UTF-8 and share their first byte. The
    // longest common prefix must stop at "a", since stopping after C3 would split a character. For
    // match, the last two words are the table and the string, so "-message {apple banana} c"
    // leaves the option without a value. An empty -error list turns a failed match into an empty,
    // successful result, while a non-empty one supplies the options of the error.
    const ScriptCase cases[] = {
        {"::mox::prefix all {apple apricot banana ap} ap", MOX_OK, "apple apricot ap", nullptr},
        {"::mox::prefix all {apple} applesauce", MOX_OK, "", nullptr},
        {"::mox::prefix longest {apple apricot banana} a", MOX_OK, "ap", nullptr},
        {"::mox::prefix longest {apple} x", MOX_OK, "", nullptr},
        {"::mox::prefix longest {a\xC3\xA9 a\xC3\xA8} a", MOX_OK, "a", nullptr},
        {"::mox::prefix match {apple banana} b", MOX_OK, "banana", nullptr},
        {"::mox::prefix match {get glob} g", MOX_ERROR, "ambiguous option \"g\": must be get or glob",
            "MOX LOOKUP INDEX option g"},
        {"::mox::prefix match -message fruit {apple banana} c", MOX_ERROR,
            "bad fruit \"c\": must be apple or banana", nullptr},
        {"::mox::prefix match -exact {apple banana} b", MOX_ERROR, "bad option \"b\": must be apple or banana",
            nullptr},
        {"::mox::prefix match -error {} {apple banana} c", MOX_OK, "", nullptr},
        {"::mox::prefix match -error {-errorcode X} {apple banana} c", MOX_ERROR,
            "bad option \"c\": must be apple or banana", "X"},
        {"::mox::prefix match -error {a} {apple banana} c", MOX_ERROR,
            "error options must have an even number of elements", "MOX VALUE DICTIONARY"},
        {"::mox::prefix match -message {apple banana} c", MOX_ERROR, "missing value for -message",
            "MOX OPERATION NOARG"},
        {"::mox::prefix match {apple}", MOX_ERROR, "wrong # args: should be \"::mox::prefix match ?options? "
            "table string\"", "MOX WRONGARGS"},
        {"::mox::prefix m {apple}", MOX_ERROR, "wrong # args: should be \"::mox::prefix match ?options? "
            "table string\"", "MOX WRONGARGS"},
        {"::mox::prefix bogus", MOX_ERROR, "unknown or ambiguous subcommand \"bogus\": must be all, longest, "
            "or match", "MOX LOOKUP SUBCOMMAND bogus"},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
}

TEST_F(MoxInterp, PrefixMatchErrorIsAnErrorNotAReturn)
{
    // The value 1 is the code catch reports for a plain error. The option dictionary is left in
    // "o" for the check below.
    EXPECT_EQ(Eval("catch {::mox::prefix match -error {-errorcode X} {apple} c} m o").result, "1");
    Mox_Obj *options = Mox_GetVar2Ex(interp, "o", nullptr, 0);
    ASSERT_NE(options, nullptr);
    Mox_Obj *keyObj = Mox_NewStringObj("-level", -1);
    Mox_IncrRefCount(keyObj);
    Mox_Obj *levelObj = nullptr;
    // The status and the pointer are checked separately, because a look-up can succeed without
    // finding the key. The value found belongs to the dictionary, so only the key is released
    // here.
    ASSERT_EQ(Mox_DictObjGet(interp, options, keyObj, &levelObj), MOX_OK);
    ASSERT_NE(levelObj, nullptr);
    // Level 0 means the error takes effect right where it is raised; a higher level would make it
    // act like a return from an enclosing procedure.
    EXPECT_STREQ(Mox_GetString(levelObj), "0");
    Mox_DecrRefCount(keyObj);
}

// ---- table-driven argument parsing ---------------------------------------------------------

TEST_F(MoxInterp, ParseArgsObjv)
{
    // Destinations for the table below. They keep their values from one run to the next, except
    // that the helper clears name after copying it.
    int count = 0;
    const char *name = nullptr;
    double ratio = 0.5;
    int flag = 0;
    // The third field holds the value of a constant option: seeing -flag stores 7 in flag and
    // consumes no further word. The other value options take the word after them and convert it
    // into their destination. The MOX_ARGV_END row closes the table.
    Mox_ArgvInfo table[] = {
        {MOX_ARGV_INT, "-count", nullptr, &count, "how many", nullptr},
        {MOX_ARGV_STRING, "-name", nullptr, &name, "what", nullptr},
        {MOX_ARGV_FLOAT, "-ratio", nullptr, &ratio, "how much", nullptr},
        {MOX_ARGV_CONSTANT, "-flag", reinterpret_cast<void *>(7), &flag, "set it", nullptr},
        {MOX_ARGV_HELP, "-help", nullptr, nullptr, "print this", nullptr},
        {MOX_ARGV_END, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    std::string nameSeen;
    // Wraps the words in objects, parses them, collects what is left over and releases everything,
    // so each check below is a single call. The vector for leftovers is touched just when
    // wantRemaining is true, so the other calls may pass nullptr.
    auto run = [&](std::vector<const char *> words, bool wantRemaining, std::vector<std::string> *left) {
        std::vector<Mox_Obj *> objv;
        for (const char *word : words) {
            objv.push_back(Mox_NewStringObj(word, -1));
            Mox_IncrRefCount(objv.back());
        }
        int objc = static_cast<int>(objv.size());
        Mox_Obj **remaining = nullptr;
        // objc goes in as the number of words and comes back as the number left over. Passing
        // nullptr for the remaining words makes an unrecognised one an error.
        int code = Mox_ParseArgsObjv(interp, table, &objc, objv.data(), wantRemaining ? &remaining : nullptr);
        if (name != nullptr) {
            nameSeen = name;             // points into a word that is released below
            name = nullptr;
        }
        if (code == MOX_OK && remaining != nullptr) {
            for (int i = 0; i < objc; i++) {
                left->push_back(Mox_GetString(remaining[i]));
            }
            // The returned array has one extra slot holding nullptr after its last word.
            EXPECT_EQ(remaining[objc], nullptr);
            // The array itself is the caller's to free. Its words are released through objv below,
            // so their strings had to be copied first.
            Mox_Free(remaining);
        }
        for (Mox_Obj *obj : objv) {
            Mox_DecrRefCount(obj);
        }
        return code;
    };
    std::vector<std::string> left;
    // "-na" is enough to select -name because no other option starts that way. The command name is
    // never treated as an option and stays first among the leftovers.
    EXPECT_EQ(run({"cmd", "-count", "3", "-na", "fred", "-flag", "extra"}, true, &left), MOX_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(nameSeen, "fred");
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(left, (std::vector<std::string>{"cmd", "extra"}));
    // The same kind of extra word that was handed back above is now refused, because the caller
    // did not ask for leftovers.
    EXPECT_EQ(run({"cmd", "extra"}, false, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "unrecognized argument \"extra\"");
    EXPECT_EQ(run({"cmd", "-count"}, false, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "\"-count\" option requires an additional argument");
    EXPECT_EQ(run({"cmd", "-count", "x"}, false, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "expected integer argument for \"-count\" but got \"x\"");
    EXPECT_EQ(run({"cmd", "-ratio", "x"}, false, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "expected floating-point argument for \"-ratio\" but got \"x\"");
    // Asking for help also ends in MOX_ERROR, with the option listing as the result, so a caller
    // stops instead of running with half-parsed options.
    EXPECT_EQ(run({"cmd", "-h"}, false, nullptr), MOX_ERROR);
    EXPECT_EQ(std::string(Mox_GetString(Mox_GetObjResult(interp))).rfind("Command-specific options:\n -count:", 0),
            0u);
}

// ---- asynchronous handlers --------------------------------------------------------------------

static int asyncRuns;
// The code the handler last received, kept apart from what it returned.
static int lastAsyncCode;
// The handler that ChainingAsync marks. It must be assigned before that handler runs.
static Mox_AsyncHandler chained;

// Returns its input plus 10, so a test can tell a changed code from one that was merely passed
// along.
static int CountingAsync(void *, Mox_Interp *, int code)
{
    asyncRuns++;
    lastAsyncCode = code;
    return code + 10;
}

// Marks a second handler while the pass that called this one is still going on.
static int ChainingAsync(void *, Mox_Interp *, int code)
{
    asyncRuns++;
    Mox_AsyncMark(chained);
    return code;
}

TEST(MoxAsync, MarkTwiceRunsOnce)
{
    asyncRuns = 0;
    Mox_AsyncHandler handler = Mox_AsyncCreate(CountingAsync, nullptr);
    EXPECT_EQ(Mox_AsyncInvoke(nullptr, 5), 5);  // nothing ready: untouched
    // Marks are a flag and not a count, so two of them before a pass lead to a single run.
    Mox_AsyncMark(handler);
    Mox_AsyncMark(handler);
    EXPECT_TRUE(Mox_AsyncReady());
    // The code 5 is replaced by 0 before the handler is called, and 0 + 10 gives 10. Had it been
    // passed through, the result would be 15.
    EXPECT_EQ(Mox_AsyncInvoke(nullptr, 5), 10);  // no interpreter: the handler sees 0
    EXPECT_EQ(lastAsyncCode, 0);
    EXPECT_EQ(asyncRuns, 1);
    EXPECT_FALSE(Mox_AsyncReady());
    Mox_AsyncDelete(handler);
}

TEST(MoxAsync, HandlerMarkedByAnotherRunsInTheSamePass)
{
    asyncRuns = 0;
    Mox_AsyncHandler first = Mox_AsyncCreate(ChainingAsync, nullptr);
    chained = Mox_AsyncCreate(CountingAsync, nullptr);
    Mox_AsyncMark(first);
    (void)Mox_AsyncInvoke(nullptr, 0);
    // One run of each handler from a single invoke call: the pass has to look again for ready
    // handlers after running one.
    EXPECT_EQ(asyncRuns, 2);
    EXPECT_FALSE(Mox_AsyncReady());
    Mox_AsyncDelete(first);
    Mox_AsyncDelete(chained);
}

TEST(MoxAsyncDeathTest, DeleteFromTheWrongThreadPanics)
{
    Mox_AsyncHandler handler = Mox_AsyncCreate(CountingAsync, nullptr);
    // The death statement runs in a child process, so its panic leaves this process alone. The
    // handler still exists here and is deleted afterwards by the thread that created it.
    EXPECT_DEATH(
        {
            std::thread other([handler] { Mox_AsyncDelete(handler); });
            other.join();
        },
        "Mox_AsyncDelete: async handler deleted by the wrong thread");
    Mox_AsyncDelete(handler);
}

// ---- preserve and handles -------------------------------------------------------------------

static int freedBlocks;
// Counts the call and really frees the block, so the tests can see when freeing happens without
// leaking memory.
static void CountingFree(char *block)
{
    freedBlocks++;
    Mox_Free(block);
}

TEST(MoxPreserve, EventuallyFreeWaitsForTheLastRelease)
{
    freedBlocks = 0;
    char *unpreserved = static_cast<char *>(Mox_Alloc(8));
    // Nobody holds this block, so "eventually" means at once.
    Mox_EventuallyFree(unpreserved, CountingFree);
    EXPECT_EQ(freedBlocks, 1);
    char *block = static_cast<char *>(Mox_Alloc(8));
    Mox_Preserve(block);
    Mox_Preserve(block);
    Mox_Release(block);
    // Two preserves and one release leave one holder. The free is put off until that holder lets
    // go, which the unchanged count confirms.
    Mox_EventuallyFree(block, CountingFree);
    EXPECT_EQ(freedBlocks, 1);
    Mox_Release(block);
    EXPECT_EQ(freedBlocks, 2);
}

TEST(MoxPreserveDeathTest, ReleasingAnUnknownBlockPanics)
{
    // Its address is all that matters: it was never preserved, so the release finds no entry for
    // it.
    int local;
    EXPECT_DEATH(Mox_Release(&local), "Mox_Release couldn't find reference for");
}

TEST(MoxPreserveDeathTest, EventuallyFreeTwicePanics)
{
    char *block = static_cast<char *>(Mox_Alloc(8));
    Mox_Preserve(block);
    Mox_EventuallyFree(block, MOX_DYNAMIC);
    // The second request happens in the child process. In this process the block still has one
    // pending free, which the release below carries out.
    EXPECT_DEATH(Mox_EventuallyFree(block, MOX_DYNAMIC), "Mox_EventuallyFree called twice for");
    Mox_Release(block);
}

TEST(MoxPreserve, HandleReadsNullAfterItsTargetGoes)
{
    int target;
    MoxHandle handle = MoxHandleCreate(&target);
    // Holds the handle itself, separately from its target, so that it can still be queried after
    // MoxHandleFree.
    MoxHandlePreserve(handle);
    EXPECT_EQ(MoxHandleTarget(handle), &target);
    // Ends the target's side: the handle now reads as null, but its memory stays valid while it is
    // preserved.
    MoxHandleFree(handle);
    EXPECT_EQ(MoxHandleTarget(handle), nullptr);
    MoxHandleRelease(handle);            // frees the handle; ASan reports any leak or double free
}

TEST(MoxNRDeathTest, NullCallbackPanics)
{
    // A plain test without the fixture, so it has to create and delete its own interpreter.
    Mox_Interp *interp = Mox_CreateInterp();
    EXPECT_DEATH(Mox_NRAddCallback(interp, nullptr, nullptr, nullptr, nullptr, nullptr),
            "Adding a callback without an objProc");
    Mox_DeleteInterp(interp);
}

TEST_F(MoxInterp, UnqualifiedNativeCreationIsGlobalEvenInsideANamespace)
{
    Namespace *nsPtr = MoxEnsureNamespace(interp, "::x");
    ASSERT_NE(nsPtr, nullptr);
    CallFrame frame;
    // Makes ::x the current namespace, so that an unqualified name could land there if creation
    // followed the current namespace.
    ASSERT_EQ(Mox_PushCallFrame(interp, &frame, MoxPublicNamespace(nsPtr), 0), MOX_OK);
    Mox_Command token = Mox_CreateObjCommand(interp, "y", ArgCountCmd, nullptr, nullptr);
    // Popped before the next assertion, because a failing ASSERT returns at once and would leave
    // the interpreter pointing at a frame on a dead stack.
    Mox_PopCallFrame(interp);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(MoxCommandOf(token)->namespacePtr, interp->globalNamespace);
    EXPECT_EQ(Eval("::y").result, "1");
}

TEST_F(MoxInterp, WrongNumArgsShowsTheCommandAsTyped)
{
    // The words as the user typed them, and beneath them the words the implementing command really
    // received. "ens sub" was turned into the single word "::ens::sub".
    Mox_Obj *typed[] = {Mox_NewStringObj("ens", -1), Mox_NewStringObj("sub", -1), Mox_NewStringObj("a", -1)};
    Mox_Obj *impl[] = {Mox_NewStringObj("::ens::sub", -1), Mox_NewStringObj("a", -1)};
    for (Mox_Obj *word : typed) {
        Mox_IncrRefCount(word);
    }
    for (Mox_Obj *word : impl) {
        Mox_IncrRefCount(word);
    }
    // Says that the first two typed words stand for the first one of the implementation. The
    // message therefore prints "ens sub" where it would otherwise print "::ens::sub".
    interp->ensembleRewrite = {typed, 2, 1};
    Mox_WrongNumArgs(interp, 1, impl, "value");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "wrong # args: should be \"ens sub value\"");
    // Removed so that the next message names the implementation, and so that the interpreter does
    // not keep pointing at the local array.
    interp->ensembleRewrite = {nullptr, 0, 0};
    // Makes the next message extend the one already in the result with "or" instead of replacing
    // it. The flag serves a single message and must be cleared by it.
    interp->flags |= INTERP_ALTERNATE_WRONG_ARGS;
    Mox_WrongNumArgs(interp, 1, impl, "other");
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "wrong # args: should be \"ens sub value\" or \"::ens::sub other\"");
    EXPECT_FALSE(interp->flags & INTERP_ALTERNATE_WRONG_ARGS);
    for (Mox_Obj *word : typed) {
        Mox_DecrRefCount(word);
    }
    for (Mox_Obj *word : impl) {
        Mox_DecrRefCount(word);
    }
}

TEST_F(MoxInterp, CommandInfoRoundTrip)
{
    Mox_CmdInfo info;
    ASSERT_EQ(Mox_GetCommandInfo(interp, "argCount", &info), 1);
    EXPECT_EQ(info.objProc, ArgCountCmd);
    EXPECT_TRUE(info.isNativeObjectProc);
    // Changes one field of a structure that was just filled in; the rest go back as they were
    // read, so the command keeps its other settings.
    info.objProc = JoinArgsCmd;
    ASSERT_EQ(Mox_SetCommandInfo(interp, "argCount", &info), 1);
    EXPECT_EQ(Eval("argCount q").result, "argCount q");
    EXPECT_EQ(Mox_GetCommandInfo(interp, "nosuch", &info), 0);
    // Reads a string-based command: its procedure is found in proc, and isNativeObjectProc tells a
    // caller which of the two fields to rely on.
    ASSERT_EQ(Mox_GetCommandInfo(interp, "stringArgs", &info), 1);
    EXPECT_FALSE(info.isNativeObjectProc);
    EXPECT_EQ(info.proc, StringArgsCmd);
}

TEST_F(MoxInterp, EvalGlobalUsesTheRootFrame)
{
    CallFrame frame;
    // A procedure frame has variables of its own, so a plain "set" made while it is on top must
    // not reach the global ones.
    ASSERT_EQ(Mox_PushCallFrame(interp, &frame, nullptr, FRAME_IS_PROC), MOX_OK);
    EXPECT_EQ(Mox_EvalEx(interp, "set local 1", -1, 0), MOX_OK);
    EXPECT_EQ(Mox_EvalEx(interp, "set global 2", -1, MOX_EVAL_GLOBAL), MOX_OK);
    // Var does not find "local" although its frame is still active, which shows that the
    // assignment stayed in that frame; the MOX_EVAL_GLOBAL one went past it.
    EXPECT_EQ(Var("local"), "<unset>");
    EXPECT_EQ(Var("global"), "2");
    Mox_PopCallFrame(interp);
}

TEST_F(MoxInterp, EvalTokensSubstitutesOneWord)
{
    ASSERT_EQ(Eval("set x X").code, MOX_OK);
    const char *script = "a$x[set y Y]";
    Mox_Parse parse;
    ASSERT_EQ(Mox_ParseCommand(interp, script, -1, 0, &parse), MOX_OK);
    ASSERT_EQ(parse.wordCount, 1);
    // Token 0 describes the whole word and the tokens after it are its parts. The text "a", the
    // variable and the nested command are replaced and joined into "aXY".
    Mox_Obj *valueObj = Mox_EvalTokens(interp, parse.tokens + 1, parse.tokens[0].componentCount);
    ASSERT_NE(valueObj, nullptr);
    EXPECT_STREQ(Mox_GetString(valueObj), "aXY");
    // This form returns the value and leaves the interpreter's result empty, even though the
    // nested "set y Y" produced one. The caller owns a reference to the value and must release it.
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "");
    Mox_DecrRefCount(valueObj);
    // Evaluates the same tokens again but puts the value in the interpreter's result and returns a
    // completion code. The parse can be freed just after this last use of its tokens.
    EXPECT_EQ(Mox_EvalTokensStandard(interp, parse.tokens + 1, parse.tokens[0].componentCount), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "aXY");
    Mox_FreeParse(&parse);
}

// Steps aside when there is no interpreter to write to or when a command has already failed, so
// that it never hides an earlier error.
static int FailingAsync(void *, Mox_Interp *interp, int code)
{
    if (interp == nullptr || code != MOX_OK) {
        return code;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj("async failed", -1));
    return MOX_ERROR;
}

TEST_F(MoxInterp, AsyncHandlerResultBecomesTheCommandResult)
{
    Mox_AsyncHandler handler = Mox_AsyncCreate(FailingAsync, nullptr);
    Mox_AsyncMark(handler);
    // The script by itself would succeed with "1"; the pending handler turns that success into its
    // own error. The mark is then used up, so the next evaluation is normal.
    EvalOutcome outcome = Eval("set a 1");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "async failed");
    EXPECT_EQ(Eval("set a 2").code, MOX_OK);
    Mox_AsyncDelete(handler);
}

TEST_F(MoxInterp, NestingLimitThroughScripts)
{
    // At a limit of 2, three concat scripts nested in brackets go too deep, and at 3 the same
    // script passes. In the catch case the error becomes an ordinary value in "r", so it is read
    // back as a result and not as a failure.
    Mox_SetRecursionLimit(interp, 2);
    // eval and concat always nest a call; compiled catch and set do not.
    EXPECT_EQ(Eval("catch {eval {eval {concat 1}}} r; set r").result,
            "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(Eval("concat [concat [concat 1]]").result, "too many nested evaluations (infinite loop?)");
    Mox_SetRecursionLimit(interp, 3);
    EXPECT_EQ(Eval("concat [concat [concat 1]]").result, "1");
}

TEST_F(MoxInterp, CachedCommandWordsFollowRenameAndRecreation)
{
    Mox_Obj *words[] = {Mox_NewStringObj("argCount", -1), Mox_NewStringObj("x", -1)};
    for (Mox_Obj *word : words) {
        Mox_IncrRefCount(word);
        Mox_IncrRefCount(word);          // held elsewhere too: the look-up is cached
    }
    EXPECT_EQ(Mox_EvalObjv(interp, 2, words, 0), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "2");
    // The first evaluation has left the command look-up cached in the word itself. The steps below
    // check that this cache is not believed once the name has changed its meaning.
    EXPECT_EQ(words[0]->type, &moxCmdNameType);
    EXPECT_EQ(Eval("rename argCount other").code, MOX_OK);
    // The renamed command still exists as "other", so a stale cache could still reach it and
    // return 2. The name has to be looked up afresh, and it is gone.
    EXPECT_EQ(Mox_EvalObjv(interp, 2, words, 0), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "invalid command name \"argCount\"");
    Mox_CreateObjCommand(interp, "argCount", JoinArgsCmd, nullptr, nullptr);
    EXPECT_EQ(Mox_EvalObjv(interp, 2, words, 0), MOX_OK);
    // The list answer comes from JoinArgsCmd, so the word now leads to the new command and not to
    // the earlier one.
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "argCount x");
    for (Mox_Obj *word : words) {
        // Two releases, matching the two references taken on each word at the start.
        Mox_DecrRefCount(word);
        Mox_DecrRefCount(word);
    }
}
