// Command, execution, interpreter-wide and variable script traces: the
// trace command through scripts, the words passed to trace scripts, how
// trace results replace a command's, removal and renaming while traces
// fire, the re-entrancy rules, and the native trace interfaces.
#include <string>
#include <vector>

#include "interpFixture.h"

// ---- helper commands ----------------------------------------------------------------

// mkcmd name body: a command that runs body in a procedure frame of its own,
// with the words after its name in the local variable args.
static int RunBodyCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The command's client data is the body object itself. The reference taken in MkCmdCmd keeps
    // it alive as long as the command exists, and FreeBody gives it back.
    Mox_Obj *bodyObj = static_cast<Mox_Obj *>(clientData);
    CallFrame frame;
    // The frame is a local on the C++ stack, so each path after a successful push has to pop it
    // before returning, or the interpreter would keep a pointer to a dead frame. A failed push
    // returns at once without a pop.
    if (Mox_PushCallFrame(interp, &frame, nullptr, FRAME_IS_PROC) != MOX_OK) {
        return MOX_ERROR;
    }
    // The frame borrows the caller's word array without copying it, which is enough because the
    // frame is popped before this function returns.
    frame.objc = objc;
    frame.objv = objv;
    // The command name is skipped. For "foo a b" objc is 3 and args becomes the two-element list
    // "a b"; for a bare "foo" the count is 0 and args is the empty list. Callbacks such as cb read
    // $args to log exactly the words a trace appended.
    if (Mox_SetVar2Ex(interp, "args", nullptr, Mox_NewListObj(objc - 1, objv + 1), 0) == nullptr) {
        Mox_PopCallFrame(interp);
        return MOX_ERROR;
    }
    Mox_IncrRefCount(bodyObj);             // the body may redefine its own command
    // The completion code is kept and returned unchanged after the cleanup, so a body such as
    // {error oops} makes the command itself fail. The leave-trace rows depend on that to see code
    // 1.
    int code = Mox_EvalObjEx(interp, bodyObj, 0);
    // This may drop the last reference, when the body deleted its own command with "rename foo
    // {}", so bodyObj must not be used after this line.
    Mox_DecrRefCount(bodyObj);
    // Popping the frame discards the body's local variables. Unset traces on those locals run at
    // this point, after the body has finished, which the variable-trace rows and the sweep test
    // use through a command f that traces its local y.
    Mox_PopCallFrame(interp);
    return code;
}

// Delete callback of the commands made by mkcmd: it releases the one reference that MkCmdCmd took.
// The pairing must stay one to one, since a second release would free a body still in use and a
// missing one would leak it.
static void FreeBody(void *clientData) { Mox_DecrRefCount(static_cast<Mox_Obj *>(clientData)); }

// Creates the command with a private copy of the body as its client data. Naming an existing
// command redefines it, which the command-trace table observes as a deletion of the old one, with
// the delete trace run.
static int MkCmdCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The count includes the command word, so "mkcmd name body" is exactly 3 words.
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "name body");
        return MOX_ERROR;
    }
    // The duplicate keeps the command's body separate from the object that belongs to the calling
    // script. The pointer travels as plain client data, which holds no reference by itself, so one
    // is taken by hand before the command is created.
    Mox_Obj *bodyObj = Mox_DuplicateObj(objv[2]);
    Mox_IncrRefCount(bodyObj);
    Mox_CreateObjCommand(interp, Mox_GetString(objv[1]), RunBodyCmd, bodyObj, FreeBody);
    return MOX_OK;
}

// level: the nesting level of the interpreter while this command runs.
static int LevelCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    // Reads the field directly and ignores its words. As the body "level", it gives a traced
    // command one simple step to run.
    Mox_SetObjResult(interp, Mox_NewIntObj(interp->nestingLevel));
    return MOX_OK;
}

// Fixture that adds the helper commands and an empty global log to the interpreter.
// Single-scenario tests work on interp directly, so state carries over between their Eval calls,
// while tables go through RunTable, which swaps in a fresh interpreter for each row.
class TraceTest : public InterpTest {
protected:
    // The base set-up goes first because Install needs a live interp to register commands in.
    void SetUp() override
    {
        InterpTest::SetUp();
        Install(interp);
    }
    // Takes the interpreter as a parameter so that the same preparation serves the one from SetUp
    // and each replacement created by RunTable.
    static void Install(Mox_Interp *target)
    {
        Mox_CreateObjCommand(target, "mkcmd", MkCmdCmd, nullptr, nullptr);
        Mox_CreateObjCommand(target, "level", LevelCmd, nullptr, nullptr);
        // The log starts as an existing empty variable, so a script ending in "set log" returns an
        // empty string when no trace fired, instead of failing on an unknown variable. Callbacks
        // write ::log because they may run inside a procedure frame, where a bare name would be
        // local.
        Mox_SetVar2(target, "log", nullptr, "", MOX_GLOBAL_ONLY);
    }
    // Runs each row in an interpreter of its own, so traces, commands and variables of one row
    // can't leak into the next. The interpreter that was current before the call is deleted, so a
    // test must finish checking its own state first. Deleting the previous row's interpreter is
    // also part of the test: traces still set there are torn down here.
    void RunTable(const std::vector<ScriptCase> &rows)
    {
        for (const ScriptCase &row : rows) {
            Mox_DeleteInterp(interp);
            interp = Mox_CreateInterp();
            Install(interp);
            EvalOutcome outcome = Eval(row.script);
            // These are EXPECT checks, so a failing row is reported with its description and the
            // remaining rows still run.
            EXPECT_EQ(outcome.code, row.code) << Describe(row) << "\nresult: " << outcome.result;
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
            // A null errorCode in a row means that the error code isn't compared, not that it must
            // be empty.
            if (row.errorCode != nullptr) {
                EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
            }
        }
    }
};

// ---- execution traces: the words passed and the results -----------------------------

TEST_F(TraceTest, ExecutionTraceWords)
{
    // An enter script gets two extra words, the command as a list and "enter"; a leave script gets
    // four: command, completion code, result and "leave". So "foo a b" logs "{foo a b} enter". A
    // script ending in ";#" turns the extra words into a comment: {set ::other 1;#} runs as "set
    // ::other 1;# foo 0 mine leave". In the row tracing set, the final "set log" fires its own
    // enter trace before it reads the variable, so it shows up in its own result.
    RunTable({
        {"mkcmd foo {set x 1}; trace add execution foo enter {lappend ::log}; foo a b; set log", MOX_OK,
                "{foo a b} enter", nullptr},
        {"mkcmd foo {set x done}; trace add execution foo leave {lappend ::log}; foo; set log", MOX_OK,
                "foo 0 done leave", nullptr},
        {"mkcmd foo {error oops}; trace add execution foo leave {lappend ::log}; catch {foo a}; set log", MOX_OK,
                "{foo a} 1 oops leave", nullptr},
        {"mkcmd foo {set x done}; trace add execution foo {enter leave} {lappend ::log}; set r [foo {a b}];"
                " append r | $log", MOX_OK, "done|{foo {a b}} enter {foo {a b}} 0 done leave", nullptr},
        // the words are the substituted ones
        {"mkcmd foo {}; set v 7; trace add execution foo enter {lappend ::log}; foo $v [set v]; set log",
                MOX_OK, "{foo 7 7} enter", nullptr},
        // traces on a built-in command
        {"trace add execution set enter {lappend ::log}; set a 1; set log", MOX_OK, "{set a 1} enter {set log} enter",
                nullptr},
        // a leave trace's own result does not replace the command's
        {"mkcmd foo {set x mine}; trace add execution foo leave {set ::other 1;#}; foo", MOX_OK, "mine", nullptr},
        // an enter trace's result does not either
        {"mkcmd foo {set x mine}; trace add execution foo enter {set ::z theirs;#}; foo", MOX_OK, "mine",
                nullptr},
    });
}

// Enter traces run newest first and leave traces oldest first, so two traces nest around the
// command: with A added before B, the calls go B enter, A enter, the command, A leave, B leave.
TEST_F(TraceTest, ExecutionTraceOrder)
{
    RunTable({
        {"mkcmd foo {}; trace add execution foo enter {lappend ::log A}; trace add execution foo enter"
                " {lappend ::log B}; foo; set log", MOX_OK, "B foo enter A foo enter", nullptr},
        {"mkcmd foo {}; trace add execution foo leave {lappend ::log A}; trace add execution foo leave"
                " {lappend ::log B}; foo; set log", MOX_OK, "A foo 0 {} leave B foo 0 {} leave", nullptr},
        {"mkcmd foo {}; trace add execution foo {enter leave} {lappend ::log A}; trace add execution foo"
                " {enter leave} {lappend ::log B}; foo; set log", MOX_OK,
                "B foo enter A foo enter A foo 0 {} leave B foo 0 {} leave", nullptr},
    });
}

// An enter trace that fails takes the command's place: its error becomes the outcome and the body
// isn't run. The body would set ran to 1, so a value still at 0 proves that it was skipped.
TEST_F(TraceTest, EnterTraceErrorStopsTheCommand)
{
    EvalOutcome outcome = Eval("set ran 0; mkcmd foo {set ::ran 1}; trace add execution foo enter {error denied;#};"
            " foo x");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "denied");
    // The search string starts with a newline and four spaces, so it also checks that the note
    // stands on its own line of the error information.
    EXPECT_NE(outcome.errorInfo.find("\n    (enter trace on \"foo x\")"), std::string::npos) << outcome.errorInfo;
    EXPECT_EQ(Var("ran"), "0");

    // The command text is cut to 55 bytes in the error information.
    std::string longArg(70, 'a');
    // The trace from the first Eval is still set, as the interpreter is the same. The command text
    // is 4 + 70 = 74 bytes, so the expected note holds "foo " and 51 letters, 55 bytes in all,
    // followed by "...".
    outcome = Eval("foo " + longArg);
    EXPECT_EQ(outcome.code, MOX_ERROR);
    std::string expected = "\n    (enter trace on \"" + ("foo " + longArg).substr(0, 55) + "...\")";
    EXPECT_NE(outcome.errorInfo.find(expected), std::string::npos) << outcome.errorInfo;
    EXPECT_EQ(Var("ran"), "0");
}

// Unlike an enter trace, a leave trace fails after the body has done its work: ran is 1 although
// the call as a whole ends in an error with the trace's message.
TEST_F(TraceTest, LeaveTraceErrorReplacesTheResult)
{
    EvalOutcome outcome = Eval("mkcmd foo {set ::ran 1}; trace add execution foo leave {error late;#}; foo");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "late");
    EXPECT_NE(outcome.errorInfo.find("\n    (leave trace on \"foo\")"), std::string::npos) << outcome.errorInfo;
    EXPECT_EQ(Var("ran"), "1");
    // The table comes last because RunTable deletes the interpreter that holds ran and the trace
    // checked above.
    RunTable({
        // a leave trace that returns normally keeps an error of the command
        {"mkcmd foo {error inner}; trace add execution foo leave {set ::z 1;#};"
                " catch foo m; set m", MOX_OK, "inner", nullptr},
        // caught errors of an enter trace: the command's result is the trace's message
        {"mkcmd foo {}; trace add execution foo enter {error {no way};#}; catch foo m; set m", MOX_OK, "no way",
                nullptr},
    });
}

// ---- step traces ------------------------------------------------------------------------

TEST_F(TraceTest, StepTraces)
{
    // With foo running "set x 1" and then inner, which runs "set y 2", enterstep reports commands
    // as they start, so inner comes before "set y 2". Leavestep reports them as they finish, so
    // "set y 2" comes before inner, each with its code and result. Nested commands count as steps,
    // but foo itself doesn't, nor does "set after 1", which runs once foo has returned.
    RunTable({
        {"mkcmd inner {set y 2}; mkcmd foo {set x 1; inner}; trace add execution foo enterstep {lappend ::log};"
                " foo; set after 1; set log", MOX_OK, "{set x 1} enterstep inner enterstep {set y 2} enterstep",
                nullptr},
        {"mkcmd inner {set y 2}; mkcmd foo {set x 1; inner}; trace add execution foo leavestep {lappend ::log};"
                " foo; set after 1; set log", MOX_OK,
                "{set x 1} 0 1 leavestep {set y 2} 0 2 leavestep inner 0 2 leavestep", nullptr},
        // the traced command itself gets only what it asked for
        {"mkcmd foo {set x 1}; trace add execution foo {enter enterstep leave} {lappend ::log}; foo; set log",
                MOX_OK, "foo enter {set x 1} enterstep foo 0 1 leave", nullptr},
        // no step callbacks once the traced command has returned
        {"mkcmd foo {set x 1}; trace add execution foo enterstep {lappend ::log}; foo; set log {}; set a 1;"
                " set b 2; set log", MOX_OK, "", nullptr},
    });
}

// The callback removes its trace on the first of three steps, while the traced command is still
// running. The other two steps must go unreported and foo must still complete. cb appends $args as
// one element, so the log holds the single entry {{set x 1} enterstep}, and the empty text after
// "|" shows that trace info finds nothing.
TEST_F(TraceTest, StepTraceRemovedByItsOwnScript)
{
    EvalOutcome outcome = Eval("mkcmd foo {set x 1; set y 2; set z 3};"
            " mkcmd cb {lappend ::log $args; trace remove execution foo enterstep cb};"
            " trace add execution foo enterstep cb; foo; set r $log; append r | [trace info execution foo]");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "{{set x 1} enterstep}|");
    // While foo runs, its step trace is an entry in the interpreter's own trace list. An entry
    // left here would go on watching later commands, and the inline-compilation flag checked next
    // would stay set with it.
    EXPECT_EQ(interp->traces, nullptr) << "the step trace must be gone";
    EXPECT_EQ(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
}

TEST_F(TraceTest, StepTraceForbidsInlineCompilationOnlyWhileActive)
{
    // Sampled before any trace exists, to count how often the compile epoch moves. One step comes
    // when stepping starts to forbid inline compilation and one when it ends, hence at least epoch
    // + 2. The check is a lower bound, so further increases during the script don't fail it.
    int epoch = interp->compileEpoch;
    EvalOutcome outcome = Eval("mkcmd foo {level}; mkcmd probe {}; trace add execution foo enterstep {lappend ::log};"
            " foo");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    // The trace definition is still attached to foo, but its interpreter-level part lasts only for
    // the call, so list, counter and flag must all be back at their idle values.
    EXPECT_EQ(interp->traces, nullptr);
    EXPECT_EQ(interp->tracesForbiddingInline, 0);
    EXPECT_EQ(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    EXPECT_GE(interp->compileEpoch, epoch + 2) << "set and cleared once each";
}

// An enter trace that fails after a step trace was started for the same
// command: the command never runs, so the step trace must not outlive it.
TEST_F(TraceTest, FailedEnterDropsTheStepTrace)
{
    // The log stays empty for two reasons: foo never runs a step, and "set a 1" and "set b 2" must
    // not be taken for steps of foo. A leftover step trace would log those two commands.
    EvalOutcome outcome = Eval("mkcmd foo {set x 1}; trace add execution foo enterstep {lappend ::log};"
            " trace add execution foo enter {error stop}; catch foo; set a 1; set b 2; set log");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(interp->traces, nullptr);
}

// ---- traces that change their own command ------------------------------------------------

TEST_F(TraceTest, TracesThatChangeTheirCommand)
{
    // The command is looked up again after enter traces that changed it. A deleted foo therefore
    // gives "invalid command name", and a redefined one runs its new body. In the rename row,
    // "catch foo" yields 1 because the name is gone, then bar runs the body; the trace moved
    // along, and its second "rename foo bar" fails inside catch without harm. The command that
    // deletes itself loses its traces with it, so its log has an enter entry but no leave entry.
    RunTable({
        {"mkcmd foo {set ::ran 1}; trace add execution foo enter {rename foo {};#}; foo", MOX_ERROR,
                "invalid command name \"foo\"", "MOX LOOKUP COMMAND foo"},
        {"mkcmd foo {set ::ran 1}; trace add execution foo enter {catch {rename foo bar};#}; set ::ran 0;"
                " set r [catch foo]; bar; append r | $::ran | [trace info execution bar]", MOX_OK,
                "1|1|{enter {catch {rename foo bar};#}}", nullptr},
        // redefined by its trace: the new command runs, without the trace
        {"mkcmd foo {set ::which old}; trace add execution foo enter {mkcmd foo {set ::which new};#}; foo;"
                " set r $which; append r | [trace info execution foo]", MOX_OK, "new|", nullptr},
        // a leave trace that deletes the command
        {"mkcmd foo {set x val}; trace add execution foo leave {rename foo {};#}; set r [foo];"
                " append r | [catch foo]", MOX_OK, "val|1", nullptr},
        // an enter trace on a command that deletes itself while it runs
        {"mkcmd foo {rename foo {}; set x gone}; trace add execution foo {enter leave} {lappend ::log};"
                " set r [foo]; append r | $log", MOX_OK, "gone|foo enter", nullptr},
    });
}

// ---- command traces -----------------------------------------------------------------------

TEST_F(TraceTest, CommandTraces)
{
    // The script gets the old name, the new name and the operation, with fully qualified names and
    // an empty new name for a deletion. A trace follows its command through a rename, so deleting
    // it later reports ::bar, not ::foo. Redefining with mkcmd counts as deleting the old command.
    // Where cb renames or deletes the command again, the rows check that the rename trace isn't
    // entered a second time, while a delete trace still runs.
    RunTable({
        {"mkcmd foo {}; trace add command foo rename {lappend ::log}; rename foo bar; set log", MOX_OK,
                "::foo ::bar rename", nullptr},
        {"mkcmd foo {}; trace add command foo rename {lappend ::log}; rename foo bar; rename bar {}; set log",
                MOX_OK, "::foo ::bar rename", nullptr},
        {"mkcmd foo {}; trace add command foo delete {lappend ::log}; rename foo {}; set log", MOX_OK,
                "::foo {} delete", nullptr},
        {"mkcmd foo {}; trace add command foo {rename delete} {lappend ::log}; rename foo bar; rename bar {};"
                " set log", MOX_OK, "::foo ::bar rename ::bar {} delete", nullptr},
        {"mkcmd foo {}; trace add command foo {rename delete} {lappend ::log}; mkcmd foo {}; set log", MOX_OK,
                "::foo {} delete", nullptr},
        // newest first
        {"mkcmd foo {}; trace add command foo rename {lappend ::log A}; trace add command foo rename"
                " {lappend ::log B}; rename foo bar; set log", MOX_OK, "B ::foo ::bar rename A ::foo ::bar rename",
                nullptr},
        {"mkcmd foo {}; trace add command foo {rename delete} cb; trace add command foo delete cb2;"
                " trace info command foo", MOX_OK, "{delete cb2} {{rename delete} cb}", nullptr},
        {"mkcmd foo {}; trace add command foo rename {lappend ::log}; trace remove command foo rename"
                " {lappend ::log}; rename foo bar; set r $log; append r | [trace info command bar]", MOX_OK, "|",
                nullptr},
        // removal needs the same operations and script
        {"mkcmd foo {}; trace add command foo {rename delete} cb; trace remove command foo rename cb;"
                " trace remove command foo {rename delete} other; trace info command foo", MOX_OK,
                "{{rename delete} cb}", nullptr},
        // errors and results of a rename trace never reach the caller
        {"mkcmd foo {}; trace add command foo rename {error bad}; rename foo bar", MOX_OK, "", nullptr},
        {"mkcmd foo {}; trace add command foo delete {set ::z junk}; rename foo {}", MOX_OK, "", nullptr},
        // a rename trace that renames its command again reports nothing more
        {"mkcmd foo {}; mkcmd cb {lappend ::log $args; rename ::bar ::baz}; trace add command foo rename cb;"
                " rename foo bar; set r $log; append r | [trace info command baz]", MOX_OK,
                "{::foo ::bar rename}|{rename cb}", nullptr},
        // a rename trace that deletes its command
        {"mkcmd foo {}; mkcmd cb {lappend ::log $args; rename ::bar {}}; trace add command foo {rename delete} cb;"
                " rename foo bar; set r $log; append r | [catch bar]", MOX_OK, "{::foo ::bar rename} {::bar {} delete}|1",
                nullptr},
        // a delete trace that removes itself still finishes its script
        {"mkcmd foo {}; mkcmd cb {trace remove command foo delete cb; lappend ::log $args};"
                " trace add command foo delete cb; rename foo {}; set log", MOX_OK, "{::foo {} delete}", nullptr},
        // execution traces move with the command and are not run by rename or delete
        {"mkcmd foo {}; trace add execution foo enter {lappend ::log}; rename foo bar; bar 1; rename bar {};"
                " set log", MOX_OK, "{bar 1} enter", nullptr},
    });
}

// ---- re-entrancy ----------------------------------------------------------------------------

TEST_F(TraceTest, TraceScriptsDoNotTraceThemselves)
{
    // In the first two rows n ends at 2: one increment from the traced call and one from the call
    // inside the trace script. If a trace could fire within its own script, each inner foo would
    // start another and the recursion would have no end.
    RunTable({
        // the traced command called from its own trace does not fire the trace again
        {"set n 0; mkcmd foo {incr ::n}; trace add execution foo enter {foo;#}; foo; set n", MOX_OK, "2", nullptr},
        {"set n 0; mkcmd foo {incr ::n}; trace add execution foo leave {foo;#}; foo; set n", MOX_OK, "2", nullptr},
        // step callbacks do not step through their own scripts
        {"mkcmd foo {set x 1}; trace add execution foo enterstep {set ::y 1; lappend ::log}; foo; set log",
                MOX_OK, "{set x 1} enterstep", nullptr},
        // a trace on set is not fired by the set inside the trace script
        {"trace add execution set enter {set ::inner 1; lappend ::log}; set a 1; set log", MOX_OK,
                "{set a 1} enter {set log} enter", nullptr},
    });
}

// ---- variable traces --------------------------------------------------------------------

TEST_F(TraceTest, VariableTraces)
{
    // The script gets the variable name, the element and the operation; the element is empty for a
    // scalar and "k" for a(k). Traces set with "trace variable" get one letter, such as w, where
    // "trace add variable" gives the word. A failing read or write trace fails the access with its
    // message after "can't read" or "can't set". In the row on the interpreter's deletion, the
    // unset trace fires when RunTable deletes that interpreter for the next row, so the deletion
    // itself is what is exercised.
    RunTable({
        {"trace add variable x write {lappend ::log}; set x 1; set log", MOX_OK, "x {} write", nullptr},
        {"trace variable x w {lappend ::log}; set x 1; set log", MOX_OK, "x {} w", nullptr},
        {"set x 1; trace add variable x read {lappend ::log}; set x; set log", MOX_OK, "x {} read", nullptr},
        {"set x 1; trace variable x r {lappend ::log}; set x; set log", MOX_OK, "x {} r", nullptr},
        {"set x 1; trace add variable x unset {lappend ::log}; unset x; set log", MOX_OK, "x {} unset", nullptr},
        {"set x 1; trace variable x u {lappend ::log}; unset x; set log", MOX_OK, "x {} u", nullptr},
        {"set a(k) 1; trace add variable a write {lappend ::log}; set a(k) 2; set log", MOX_OK, "a k write",
                nullptr},
        {"set a(k) 1; trace add variable a array {lappend ::log}; array names a; set log", MOX_OK, "a {} array",
                nullptr},
        // the script runs only for the operations asked for, though unsets are always registered
        {"set x 1; trace add variable x write {lappend ::log}; unset x; set log", MOX_OK, "", nullptr},
        {"set x 1; trace add variable x read {error no;#}; catch {set x} m; set m", MOX_OK, "can't read \"x\": no",
                nullptr},
        {"trace add variable x write {error {not now};#}; catch {set x 1} m; set m", MOX_OK,
                "can't set \"x\": not now", nullptr},
        // an error in an unset trace is ignored
        {"set x 1; trace add variable x unset {error no;#}; unset x", MOX_OK, "", nullptr},
        {"trace add variable x {write read} cb; trace info variable x", MOX_OK, "{{read write} cb}", nullptr},
        {"trace add variable x {unset array write read} cb; trace add variable x write cb2;"
                " trace info variable x", MOX_OK, "{write cb2} {{array read write unset} cb}", nullptr},
        {"trace variable x wr cb; trace add variable x unset cb2; trace vinfo x", MOX_OK, "{u cb2} {rw cb}",
                nullptr},
        {"trace info variable nosuch", MOX_OK, "", nullptr},
        {"trace remove variable x write nosuch", MOX_OK, "", nullptr},
        {"trace add variable x write {lappend ::log}; trace remove variable x write {lappend ::log}; set x 1;"
                " set r $log; append r | [trace info variable x]", MOX_OK, "|", nullptr},
        // the old and new forms remove each other's traces
        {"trace variable x w {lappend ::log}; trace remove variable x write {lappend ::log}; set x 1; set log",
                MOX_OK, "", nullptr},
        {"trace add variable x write {lappend ::log}; trace vdelete x w {lappend ::log}; set x 1; set log",
                MOX_OK, "", nullptr},
        // a write trace that removes itself
        {"mkcmd cb {trace remove variable ::x write cb; lappend ::log $args}; trace add variable x write cb;"
                " set x 1; set x 2; set r $log; append r | [trace info variable x]", MOX_OK, "{x {} write}|",
                nullptr},
        // an unset trace that removes itself
        {"mkcmd cb {trace remove variable ::x unset cb; lappend ::log $args}; set x 1;"
                " trace add variable x unset cb; unset x; set log", MOX_OK, "{x {} unset}", nullptr},
        // an unset trace that traces its variable anew
        {"mkcmd cb {trace add variable ::x write cb2; lappend ::log $args}; set x 1;"
                " trace add variable x unset cb; unset x; set log", MOX_OK, "{x {} unset}", nullptr},
        // an unset trace run by the interpreter's deletion that traces its variable anew
        {"mkcmd cb {trace add variable ::x write cb2}; set x 1; trace add variable x unset cb", MOX_OK, "",
                nullptr},
        // the same when a procedure frame's locals go
        {"mkcmd f {set y 1; trace add variable y unset {trace add variable y write cb2;#}}; f; set log", MOX_OK,
                "", nullptr},
        // an empty script does nothing
        {"trace add variable x write {}; set x 5", MOX_OK, "5", nullptr},
    });
}

// ---- argument and operation errors -------------------------------------------------------

TEST_F(TraceTest, Errors)
{
    // Operation names must be written in full: "ent" and "ren" are refused, and so are the old
    // letters "wr" after "trace add variable". An empty operation list is an error of its own. An
    // unknown command is an error for add, remove and info alike, whereas removing a trace that
    // doesn't exist from an existing command succeeds silently, as the last two rows show.
    RunTable({
        {"trace", MOX_ERROR, "wrong # args: should be \"trace option ?arg ...?\"", "MOX WRONGARGS"},
        {"trace add", MOX_ERROR, "wrong # args: should be \"trace add type ?arg ...?\"", "MOX WRONGARGS"},
        {"trace remove", MOX_ERROR, "wrong # args: should be \"trace remove type ?arg ...?\"", "MOX WRONGARGS"},
        {"trace info", MOX_ERROR, "wrong # args: should be \"trace info type name\"", "MOX WRONGARGS"},
        {"trace add execution foo", MOX_ERROR,
                "wrong # args: should be \"trace add execution name opList command\"", "MOX WRONGARGS"},
        {"trace remove variable x write", MOX_ERROR,
                "wrong # args: should be \"trace remove variable name opList command\"", "MOX WRONGARGS"},
        {"trace info execution", MOX_ERROR, "wrong # args: should be \"trace info execution name\"",
                "MOX WRONGARGS"},
        {"trace info variable x y", MOX_ERROR, "wrong # args: should be \"trace info variable name\"",
                "MOX WRONGARGS"},
        {"trace variable x r", MOX_ERROR, "wrong # args: should be \"trace variable name ops command\"",
                "MOX WRONGARGS"},
        {"trace vdelete x r", MOX_ERROR, "wrong # args: should be \"trace vdelete name ops command\"",
                "MOX WRONGARGS"},
        {"trace vinfo", MOX_ERROR, "wrong # args: should be \"trace vinfo name\"", "MOX WRONGARGS"},
        {"trace bogus", MOX_ERROR, "bad option \"bogus\": must be add, info, remove, variable, vdelete, or vinfo",
                nullptr},
        {"trace add bogus x y z", MOX_ERROR, "bad option \"bogus\": must be execution, command, or variable",
                nullptr},
        {"trace add execution set {} cb", MOX_ERROR,
                "bad operation list \"\": must be one or more of enter, leave, enterstep, or leavestep",
                "MOX OPERATION TRACE NOOPS"},
        {"trace add command set {} cb", MOX_ERROR,
                "bad operation list \"\": must be one or more of delete or rename", "MOX OPERATION TRACE NOOPS"},
        {"trace add variable x {} cb", MOX_ERROR,
                "bad operation list \"\": must be one or more of array, read, unset, or write",
                "MOX OPERATION TRACE NOOPS"},
        {"trace add execution set {enter bogus} cb", MOX_ERROR,
                "bad operation \"bogus\": must be enter, leave, enterstep, or leavestep", nullptr},
        {"trace add execution set ent cb", MOX_ERROR,
                "bad operation \"ent\": must be enter, leave, enterstep, or leavestep", nullptr},
        {"trace add command set ren cb", MOX_ERROR, "bad operation \"ren\": must be delete or rename", nullptr},
        {"trace add variable x wr cb", MOX_ERROR, "bad operation \"wr\": must be array, read, unset, or write",
                nullptr},
        {"trace variable x q cb", MOX_ERROR, "bad operations \"q\": should be one or more of rwua",
                "MOX OPERATION TRACE BADOPS"},
        {"trace variable x rq cb", MOX_ERROR, "bad operations \"rq\": should be one or more of rwua",
                "MOX OPERATION TRACE BADOPS"},
        {"trace variable x {} cb", MOX_ERROR, "bad operations \"\": should be one or more of rwua",
                "MOX OPERATION TRACE BADOPS"},
        {"trace vdelete x z cb", MOX_ERROR, "bad operations \"z\": should be one or more of rwua",
                "MOX OPERATION TRACE BADOPS"},
        {"trace add execution nosuch enter cb", MOX_ERROR, "unknown command \"nosuch\"",
                "MOX LOOKUP COMMAND nosuch"},
        {"trace remove execution nosuch enter cb", MOX_ERROR, "unknown command \"nosuch\"",
                "MOX LOOKUP COMMAND nosuch"},
        {"trace info execution nosuch", MOX_ERROR, "unknown command \"nosuch\"", "MOX LOOKUP COMMAND nosuch"},
        {"trace add command nosuch delete cb", MOX_ERROR, "unknown command \"nosuch\"",
                "MOX LOOKUP COMMAND nosuch"},
        {"trace remove command nosuch delete cb", MOX_ERROR, "unknown command \"nosuch\"",
                "MOX LOOKUP COMMAND nosuch"},
        {"trace info command nosuch", MOX_ERROR, "unknown command \"nosuch\"", "MOX LOOKUP COMMAND nosuch"},
        {"trace remove execution set enter nosuch", MOX_OK, "", nullptr},
        {"trace remove command set delete nosuch", MOX_OK, "", nullptr},
    });
}

// The listing is newest first and puts operations in a fixed order: {leavestep enter} comes back
// as {enter leavestep}. Removal compares the whole set of operations, so "enter" alone leaves an
// {enter leave} trace in place, while {leave enter} matches it. Command traces such as cb3 don't
// appear in the execution listing. In the last row B, being newer, runs first and deletes A, so
// the walk has to cope with its next entry vanishing.
TEST_F(TraceTest, ExecutionTraceInfoAndRemoval)
{
    RunTable({
        {"mkcmd foo {}; trace add execution foo {leavestep enter} cb; trace add execution foo leave cb2;"
                " trace info execution foo", MOX_OK, "{leave cb2} {{enter leavestep} cb}", nullptr},
        {"mkcmd foo {}; trace add execution foo {leavestep enter} cb; trace add command foo rename cb3;"
                " trace info execution foo", MOX_OK, "{{enter leavestep} cb}", nullptr},
        {"mkcmd foo {}; trace add execution foo {enter leave} cb; trace remove execution foo enter cb;"
                " trace info execution foo", MOX_OK, "{{enter leave} cb}", nullptr},
        {"mkcmd foo {}; trace add execution foo {enter leave} cb; trace remove execution foo {leave enter} cb;"
                " trace info execution foo", MOX_OK, "", nullptr},
        // an enter trace that removes itself: the command still runs, the trace fires no more
        {"mkcmd foo {lappend ::log ran}; mkcmd cb {trace remove execution foo enter cb; lappend ::log $args};"
                " trace add execution foo enter cb; foo; foo; set log", MOX_OK, "{foo enter} ran ran", nullptr},
        // a leave trace that removes itself
        {"mkcmd foo {}; mkcmd cb {trace remove execution foo leave cb; lappend ::log $args};"
                " trace add execution foo leave cb; foo; foo; set log", MOX_OK, "{foo 0 {} leave}", nullptr},
        // an enter trace that removes the next one before it is visited
        {"mkcmd foo {}; trace add execution foo enter {lappend ::log A}; trace add execution foo enter"
                " {trace remove execution foo enter {lappend ::log A}; lappend ::log B}; foo; set log", MOX_OK,
                "B foo enter", nullptr},
    });
}

// ---- interpreter-wide traces through the C interface ---------------------------------------

namespace {
// Client data shared by RecordTrace and RecorderDeleted: a test reads what was called from it, and
// sets its fields to make the callback fail or delete traces in the middle of a walk. The test
// owns it, so it stays valid after the trace is gone.
struct Recorder {
    // One entry per call in the form level:command:word count, so "foo a" at the top level gives
    // "1:foo a:2".
    std::vector<std::string> calls;
    int failOn = -1;                        // the call index that returns an error
    Mox_Trace selfToken = nullptr;          // deleted by its own first call
    Mox_Trace otherToken = nullptr;         // deleted by this trace's first call
    // Set by RecorderDeleted, so it tells whether the trace's delete callback has run. It stays
    // false when the trace was created without that callback.
    bool wasDeleted = false;
};
} // namespace

static int RecordTrace(void *clientData, Mox_Interp *interp, int level, const char *command, Mox_Command,
        int objc, Mox_Obj *const[])
{
    Recorder *recorder = static_cast<Recorder *>(clientData);
    // The call is recorded before anything else happens, so calls that fail or delete their own
    // trace are counted too. Enter and leave calls look the same here, because neither the
    // operation nor the result is written down.
    recorder->calls.push_back(std::to_string(level) + ":" + command + ":" + std::to_string(objc));
    // The token is copied and cleared before the deletion, so a later call through the same
    // Recorder can't delete the trace twice. Further use of recorder below is fine, because the
    // test owns it, not the trace.
    if (recorder->selfToken != nullptr) {
        Mox_Trace token = recorder->selfToken;
        recorder->selfToken = nullptr;
        Mox_DeleteTrace(interp, token);
    }
    if (recorder->otherToken != nullptr) {
        Mox_Trace token = recorder->otherToken;
        recorder->otherToken = nullptr;
        Mox_DeleteTrace(interp, token);
    }
    // The new entry is already in the list, so size minus one is the zero-based index of this
    // call: with failOn 0 the first call has size 1, index 0, and fails. The default -1 matches no
    // call.
    if (static_cast<int>(recorder->calls.size()) - 1 == recorder->failOn) {
        // The message goes into the interpreter's result, which the caller of the refused command
        // then sees as that command's error.
        Mox_SetObjResult(interp, Mox_NewStringObj("trace says no", -1));
        return MOX_ERROR;
    }
    return MOX_OK;
}

static void RecorderDeleted(void *clientData) { static_cast<Recorder *>(clientData)->wasDeleted = true; }

TEST_F(TraceTest, InterpTraceEnterAndLeave)
{
    // The body of foo runs one level deeper, so "set x 1" is reported at level 2. Its pair of
    // entries lies between the enter and leave entries of "foo a", while mkcmd's pair is adjacent
    // because it evaluates nothing.
    Recorder recorder;
    Mox_Trace token = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC, RecordTrace,
            &recorder, RecorderDeleted);
    EvalOutcome outcome = Eval("mkcmd foo {set x 1}; foo a");
    EXPECT_EQ(outcome.code, MOX_OK);
    std::vector<std::string> expected = {"1:mkcmd foo {set x 1}:3", "1:mkcmd foo {set x 1}:3", "1:foo a:2",
            "2:set x 1:3", "2:set x 1:3", "1:foo a:2"};
    EXPECT_EQ(recorder.calls, expected);
    // The delete callback runs within this call, as the next line checks. After that, running foo
    // must leave the cleared list empty.
    Mox_DeleteTrace(interp, token);
    EXPECT_TRUE(recorder.wasDeleted);
    recorder.calls.clear();
    ASSERT_EQ(Eval("foo").code, MOX_OK);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(TraceTest, InterpTraceLevelAndOrder)
{
    // The traces on interp are still set when these locals go out of scope, which is why they are
    // created without a delete callback: one that ran later would write to a dead Recorder.
    Recorder outer, first, second;
    // A level of 1 limits this trace to top-level commands, so it sees foo but not the "set x 1"
    // inside. The traces with level 0 have no limit.
    Mox_CreateObjTrace(interp, 1, MOX_TRACE_ENTER_EXEC, RecordTrace, &outer, nullptr);
    Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC, RecordTrace, &first, nullptr);
    Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC, RecordTrace, &second, nullptr);
    // Defining foo fires the traces as well, so the lists are cleared before the call that is
    // measured.
    ASSERT_EQ(Eval("mkcmd foo {set x 1}").code, MOX_OK);
    outer.calls.clear();
    first.calls.clear();
    second.calls.clear();
    ASSERT_EQ(Eval("foo").code, MOX_OK);
    EXPECT_EQ(outer.calls, std::vector<std::string>({"1:foo:1"})) << "level 1 only";
    // Two commands, foo and "set x 1", each with an enter and a leave call, make four.
    EXPECT_EQ(first.calls.size(), 4u);
    // Enter calls go oldest first: the level-limited trace, then first, then second.
    std::vector<std::string> order;
    // A second interpreter keeps the level-limited trace and the Recorders out of the order check.
    // Both tagged traces write to the same list, which shows how their calls interleave.
    Mox_Interp *other = Mox_CreateInterp();
    std::vector<std::string> *log = &order;
    struct Tagged {
        std::vector<std::string> *log;
        const char *tag;
    } tagA = {log, "A"}, tagB = {log, "B"};
    // The lambda captures nothing, so it converts to a plain function pointer. The list and the
    // tag therefore have to come through the client data.
    auto tagged = [](void *clientData, Mox_Interp *, int, const char *, Mox_Command, int, Mox_Obj *const[]) {
        Tagged *t = static_cast<Tagged *>(clientData);
        t->log->push_back(t->tag);
        return MOX_OK;
    };
    Mox_CreateObjTrace(other, 0, MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC, tagged, &tagA, nullptr);
    Mox_CreateObjTrace(other, 0, MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC, tagged, &tagB, nullptr);
    ASSERT_EQ(Mox_Eval(other, "set x 1"), MOX_OK);
    // Enter calls go A, B and leave calls B, A, so the older trace encloses the newer one.
    // Execution traces set by script nest the other way round, with the newest outermost.
    EXPECT_EQ(order, std::vector<std::string>({"A", "B", "B", "A"}));
    Mox_DeleteInterp(other);
}

TEST_F(TraceTest, InterpTraceErrorStopsTheCommand)
{
    Recorder recorder;
    // Index 0 makes the very first call fail, which is the enter call for "set x 1". The variable
    // must not exist afterwards, since the command was refused before it ran.
    recorder.failOn = 0;
    Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &recorder, nullptr);
    EvalOutcome outcome = Eval("set x 1");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "trace says no");
    EXPECT_NE(outcome.errorInfo.find("(enter trace on \"set x 1\")"), std::string::npos) << outcome.errorInfo;
    EXPECT_EQ(Var("x"), "<unset>");
}

TEST_F(TraceTest, InterpTraceRemovalWhileFiring)
{
    // Creation order matters: victim is created first, so it runs first and can delete self before
    // self has had a call. In the second half victim deletes itself.
    Recorder self, victim;
    Mox_Trace victimToken = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &victim,
            RecorderDeleted);
    Mox_Trace selfToken = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &self,
            RecorderDeleted);
    // Enter calls go oldest first: the victim runs before self and deletes
    // it before the walk reaches it.
    victim.otherToken = selfToken;
    ASSERT_EQ(Eval("set x 1; set y 2").code, MOX_OK);
    // Victim sees both commands of the script, and self sees neither, not even the first one,
    // although it was still registered when the walk began.
    EXPECT_EQ(victim.calls.size(), 2u);
    EXPECT_TRUE(self.calls.empty());
    EXPECT_TRUE(self.wasDeleted);
    // A trace deleting itself from its own call.
    victim.selfToken = victimToken;
    ASSERT_EQ(Eval("set z 3").code, MOX_OK);
    EXPECT_TRUE(victim.wasDeleted);
    // The third call is recorded before the trace deletes itself, so it counts. With self gone
    // already, the interpreter's trace list is now empty.
    EXPECT_EQ(victim.calls.size(), 3u);
    EXPECT_EQ(interp->traces, nullptr);
}

// The interpreter counts the traces that forbid inline compilation, and acts only when the count
// leaves or returns to zero. The allowing trace doesn't count. Creating first sets the flag and
// moves the epoch by one, and creating second changes neither. Deleting first leaves the flag set,
// as the count is still 1; deleting second clears it and moves the epoch again, to epoch + 2.
TEST_F(TraceTest, InterpTracesAndInlineCompilation)
{
    Recorder recorder;
    int epoch = interp->compileEpoch;
    Mox_Trace allowing = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC | MOX_ALLOW_INLINE_COMPILATION,
            RecordTrace, &recorder, nullptr);
    EXPECT_EQ(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    EXPECT_EQ(interp->compileEpoch, epoch);
    Mox_Trace first = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &recorder, nullptr);
    Mox_Trace second = Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &recorder, nullptr);
    EXPECT_NE(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    EXPECT_EQ(interp->compileEpoch, epoch + 1);
    Mox_DeleteTrace(interp, first);
    EXPECT_NE(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    Mox_DeleteTrace(interp, second);
    EXPECT_EQ(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    EXPECT_EQ(interp->compileEpoch, epoch + 2);
    Mox_DeleteTrace(interp, allowing);
    EXPECT_EQ(interp->tracesForbiddingInline, 0);
}

// Interpreter traces are suspended while an execution-trace script runs,
// and a running interpreter trace does not see the commands it evaluates.
static int EvalingTrace(void *clientData, Mox_Interp *interp, int, const char *command, Mox_Command, int,
        Mox_Obj *const[])
{
    // The command is logged before the evaluation, so if the nested "set" were traced as well, it
    // would appear as an extra entry after its outer command.
    static_cast<std::vector<std::string> *>(clientData)->push_back(command);
    return Mox_Eval(interp, "set ::fromTrace 1");
}

TEST_F(TraceTest, InterpTraceReentrancy)
{
    std::vector<std::string> seen;
    // The setup runs before the interpreter trace exists, so its commands don't show up in seen.
    ASSERT_EQ(Eval("mkcmd foo {}; trace add execution foo enter {set ::inTrace 1;#}").code, MOX_OK);
    Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, EvalingTrace, &seen, nullptr);
    ASSERT_EQ(Eval("foo").code, MOX_OK);
    // One entry means that neither "set ::inTrace 1" from the execution trace nor "set ::fromTrace
    // 1" from the native trace was reported. The two variable checks that follow prove that both
    // scripts did run, so the short list isn't due to a script being skipped.
    EXPECT_EQ(seen, std::vector<std::string>({"foo"}));
    EXPECT_EQ(Var("inTrace"), "1");
    EXPECT_EQ(Var("fromTrace"), "1");
}

// The old string interface: entry only, words as strings, the command's
// string procedure.
static void StringTrace(void *clientData, Mox_Interp *, int level, char *command, Mox_CmdProc *proc, void *,
        int argc, const char *argv[])
{
    // The procedure is reduced to "proc" or "null", because its address is no use in an expected
    // string.
    std::string line = std::to_string(level) + ":" + command + ":" + (proc != nullptr ? "proc" : "null");
    for (int i = 0; i < argc; i++) {
        line += std::string(":") + argv[i];
    }
    // The argument array has a null entry after its last word, so argc words take argc + 1
    // entries.
    EXPECT_EQ(argv[argc], nullptr);
    static_cast<std::vector<std::string> *>(clientData)->push_back(line);
}

TEST_F(TraceTest, StringInterfaceTrace)
{
    std::vector<std::string> seen;
    Mox_Trace token = Mox_CreateTrace(interp, 0, StringTrace, &seen);
    // A trace made through the string interface forbids inline compilation in the same way as an
    // object trace without MOX_ALLOW_INLINE_COMPILATION, and deleting it lifts the ban.
    EXPECT_NE(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
    ASSERT_EQ(Eval("set x {a b}; set x").code, MOX_OK);
    // The command text keeps the source form with its braces, "set x {a b}", while the words are
    // the parsed values, so the last one reads "a b". Each command gives one entry, as there are
    // no leave calls.
    EXPECT_EQ(seen, std::vector<std::string>({"1:set x {a b}:proc:set:x:a b", "1:set x:proc:set:x"}));
    Mox_DeleteTrace(interp, token);
    EXPECT_EQ(interp->flags & DONT_COMPILE_CMDS_INLINE, 0);
}

TEST_F(TraceTest, InterpTracesFreedWithTheInterpreter)
{
    // The Recorder has to outlive the interpreter, because deleting the interpreter runs
    // RecorderDeleted on it.
    Recorder recorder;
    Mox_CreateObjTrace(interp, 0, MOX_TRACE_ENTER_EXEC, RecordTrace, &recorder, RecorderDeleted);
    ASSERT_EQ(Eval("mkcmd foo {set x 1}; trace add execution foo enterstep {lappend ::log}").code, MOX_OK);
    Mox_DeleteInterp(interp);
    // The pointer is cleared so that nothing after the test body can reach the interpreter already
    // deleted above.
    interp = nullptr;
    EXPECT_TRUE(recorder.wasDeleted);
}

// ---- command traces through the C interface ----------------------------------------------

static void RecordCommandTrace(void *clientData, Mox_Interp *, const char *oldName, const char *newName, int flags)
{
    // Builds old>new:flags. On a deletion the new name is a null pointer, which must not be added
    // to a string, so it is written as "(null)".
    static_cast<std::vector<std::string> *>(clientData)->push_back(std::string(oldName) + ">"
            + (newName != nullptr ? newName : "(null)") + ":" + std::to_string(flags));
}

TEST_F(TraceTest, NativeCommandTraces)
{
    std::vector<std::string> seen;
    // Only the address of this int is used, as a second client data value that tells the two
    // traces apart. RecordCommandTrace would treat it as a vector, so this trace has to be removed
    // before any deletion of foo can fire it.
    int other = 0;
    ASSERT_EQ(Eval("mkcmd foo {}").code, MOX_OK);
    ASSERT_EQ(Mox_TraceCommand(interp, "foo", MOX_TRACE_RENAME | MOX_TRACE_DELETE, RecordCommandTrace, &seen),
            MOX_OK);
    ASSERT_EQ(Mox_TraceCommand(interp, "foo", MOX_TRACE_DELETE, RecordCommandTrace, &other), MOX_OK);
    // Passing the previous client data steps through the traces that share a callback: null gives
    // the newest, &other leads to &seen, and &seen, the oldest, leads to null.
    EXPECT_EQ(Mox_CommandTraceInfo(interp, "foo", 0, RecordCommandTrace, nullptr), &other);
    EXPECT_EQ(Mox_CommandTraceInfo(interp, "foo", 0, RecordCommandTrace, &other), &seen);
    EXPECT_EQ(Mox_CommandTraceInfo(interp, "foo", 0, RecordCommandTrace, &seen), nullptr);
    // Removal matches flags, callback and client data together, so the trace with &seen stays
    // although it uses the same callback.
    Mox_UntraceCommand(interp, "foo", MOX_TRACE_DELETE, RecordCommandTrace, &other);
    EXPECT_EQ(Mox_CommandTraceInfo(interp, "foo", 0, RecordCommandTrace, nullptr), &seen);
    ASSERT_EQ(Eval("rename foo bar; rename bar {}").code, MOX_OK);
    // The trace went along with the rename, so the deletion reports ::bar as the old name. Its
    // flags carry MOX_TRACE_DESTROYED beside MOX_TRACE_DELETE, to say that the trace itself is
    // going too.
    EXPECT_EQ(seen, std::vector<std::string>({"::foo>::bar:" + std::to_string(MOX_TRACE_RENAME),
            "::bar>(null):" + std::to_string(MOX_TRACE_DELETE | MOX_TRACE_DESTROYED)}));
    EXPECT_EQ(Mox_TraceCommand(interp, "nosuch", MOX_TRACE_DELETE, RecordCommandTrace, &seen), MOX_ERROR);
    EXPECT_EQ(std::string(Mox_GetString(Mox_GetObjResult(interp))), "unknown command \"nosuch\"");
}

TEST_F(TraceTest, ExecTraceFlagOnTheCommand)
{
    // The command structure is fetched once and checked throughout, as adding or removing traces
    // doesn't replace it. The script cb needn't exist, because foo is never called or renamed
    // here.
    ASSERT_EQ(Eval("mkcmd foo {}").code, MOX_OK);
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, "foo", nullptr, 0));
    ASSERT_NE(cmdPtr, nullptr);
    EXPECT_EQ(cmdPtr->flags & CMD_HAS_EXEC_TRACES, 0);
    ASSERT_EQ(Eval("trace add execution foo enter cb; trace add command foo rename cb").code, MOX_OK);
    // The flag stands for execution traces alone. It must clear when the last of them is removed
    // even though the rename trace keeps the command's trace list from being empty; if it stayed
    // set, it would claim traces that aren't there.
    EXPECT_NE(cmdPtr->flags & CMD_HAS_EXEC_TRACES, 0);
    ASSERT_EQ(Eval("trace remove execution foo enter cb").code, MOX_OK);
    EXPECT_EQ(cmdPtr->flags & CMD_HAS_EXEC_TRACES, 0) << "only a rename trace is left";
}

// Records orphaned by a discarded trace list are swept up while the
// interpreter lives; the sweep keeps every record still in use.
TEST_F(TraceTest, OrphanedVariableTraceRecordsAreSwept)
{
    // Each call of f drops its local y as the frame is popped; the unset trace then adds a write
    // trace to the variable that is going away, leaving a record without a variable. The trace on
    // keep is registered once, before the loop, and has to survive it.
    ASSERT_EQ(Eval("mkcmd f {set y 1; trace add variable y unset {trace add variable y write cb2;#}};"
            " trace add variable keep write {lappend ::log}").code, MOX_OK);
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(Eval("f").code, MOX_OK) << i;
    }
    // Writing keep after the loop shows that its record still works: exactly one "keep {} write"
    // is logged, and the trace is still listed with its operation and script.
    EvalOutcome outcome = Eval("set keep 1; set r $log; append r | [trace info variable keep]");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "keep {} write|{write {lappend ::log}}");
}
