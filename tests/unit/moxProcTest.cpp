// Procedures, lambdas, uplevel/upvar levels, tailcall and info about them,
// through scripts. Only commands that exist without the compiler are used.
#include "interpFixture.h"

using MoxProc = InterpTest;

// Words bind to formals from left to right, and a default helps only when no word is left for that
// formal. With formals {a 1} b, the single word x goes to a, so b is missing and the call fails,
// although the usage text shows a as optional.
TEST_F(MoxProc, ArgumentBinding)
{
    // A formal named args collects the remaining words only in last place: p 1 2 3 4 leaves "3 4"
    // for it, while in {args x} it binds one word like any other name.
    const ScriptCase cases[] = {
        {"proc p {a {b 2} args} {return $a|$b|$args}; p", MOX_ERROR,
            "wrong # args: should be \"p a ?b? ?arg ...?\"", "MOX WRONGARGS"},
        {"proc p {a {b 2} args} {return $a|$b|$args}; p 1", MOX_OK, "1|2|", nullptr},
        {"proc p {a {b 2} args} {return $a|$b|$args}; p 1 2 3 4", MOX_OK, "1|2|3 4", nullptr},
        {"proc p {{a 1} b} {return $a|$b}; p x", MOX_ERROR, "wrong # args: should be \"p ?a? b\"", nullptr},
        {"proc p {{a 1} b} {return $a|$b}; p x y", MOX_OK, "x|y", nullptr},
        {"proc p {} {return ok}; p 1", MOX_ERROR, "wrong # args: should be \"p\"", nullptr},
        {"proc p {a b} {}; p 1 2 3", MOX_ERROR, "wrong # args: should be \"p a b\"", nullptr},
        {"proc p {a {b x}} {return $a$b}; p 1", MOX_OK, "1x", nullptr},
        {"proc p {args} {return <$args>}; p", MOX_OK, "<>", nullptr},
        {"proc p {args x} {return $args|$x}; p 1 2", MOX_OK, "1|2", nullptr},
        {"namespace eval n {proc p {a} {}}; n::p", MOX_ERROR, "wrong # args: should be \"n::p a\"", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(MoxProc, DefinitionErrors)
{
    // Similar rows fail for different reasons. a:: names a namespace that does not exist, but q::
    // names an existing one and leaves an empty procedure name. Braces hide the lone quote from
    // the script parser, so it fails only when the formals are split as a list.
    const ScriptCase cases[] = {
        {"proc p {a(1)} {}", MOX_ERROR, "formal parameter \"a(1)\" is an array element",
            "MOX OPERATION PROC FORMALARGUMENTFORMAT"},
        {"proc p {{}} {}", MOX_ERROR, "argument with no name", "MOX OPERATION PROC FORMALARGUMENTFORMAT"},
        {"proc p {{a b c}} {}", MOX_ERROR, "too many fields in argument specifier \"a b c\"", nullptr},
        {"proc p {a::b} {}", MOX_ERROR, "formal parameter \"a::b\" is not a simple name", nullptr},
        {"proc p {a} {} x", MOX_ERROR, "wrong # args: should be \"proc name args body\"", "MOX WRONGARGS"},
        {"proc ::nosuch::p {} {}", MOX_ERROR, "can't create procedure \"::nosuch::p\": unknown namespace",
            "MOX VALUE COMMAND"},
        {"proc a:: {} {}", MOX_ERROR, "can't create procedure \"a::\": unknown namespace", nullptr},
        {"namespace eval q {}; proc q:: {} {}", MOX_ERROR, "can't create procedure \"q::\": bad procedure name",
            nullptr},
        {"namespace eval q {proc :x {} {}}", MOX_ERROR,
            "can't create procedure \":x\" in non-global namespace with name starting with \":\"", nullptr},
        {"proc p {\"} {}", MOX_ERROR, "unmatched open quote in list", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// A break or continue that leaves the body turns into an error at the procedure boundary. With
// -level 2, one level ends in and the second ends out, so return shallow is not reached.
TEST_F(MoxProc, ResultCodes)
{
    const ScriptCase cases[] = {
        {"proc p {} {break}; p", MOX_ERROR, "invoked \"break\" outside of a loop", "MOX RESULT UNEXPECTED"},
        {"proc p {} {continue}; p", MOX_ERROR, "invoked \"continue\" outside of a loop", nullptr},
        {"proc p {} {return -code error oops}; p", MOX_ERROR, "oops", nullptr},
        {"proc p {} {return done; set x 1}; p", MOX_OK, "done", nullptr},
        {"proc in {} {return -level 2 deep}; proc out {} {in; return shallow}; out", MOX_OK, "deep", nullptr},
        {"proc p {} {set x 1}; p", MOX_OK, "1", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(MoxProc, ErrorLines)
{
    EvalOutcome outcome = Eval("proc p {} {\nset a 1\nerror boom\n}; p");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_NE(outcome.errorInfo.find("(procedure \"p\" line 3)"), std::string::npos) << outcome.errorInfo;
    // catch stops the error, so the script succeeds with the text of errorInfo as its result; the
    // check therefore reads outcome.result.
    outcome = Eval("proc p {} {break}; catch p; set errorInfo");
    EXPECT_NE(outcome.result.find("(procedure \"p\" line 1)"), std::string::npos) << outcome.result;
    // Ten characters over the 60 that the trace shows before it cuts the name and adds three dots.
    std::string longName(70, 'n');
    outcome = Eval("proc " + longName + " {} {error x}; " + longName);
    EXPECT_NE(outcome.errorInfo.find("(procedure \"" + std::string(60, 'n') + "...\" line 1)"), std::string::npos)
            << outcome.errorInfo;
    outcome = Eval("apply {{} {error y}}");
    EXPECT_NE(outcome.errorInfo.find("(lambda term \"{} {error y}\" line 1)"), std::string::npos)
            << outcome.errorInfo;
    outcome = Eval("proc p {} {uplevel 1 {error z}}; p");
    EXPECT_NE(outcome.errorInfo.find("(\"uplevel\" body line 1)"), std::string::npos) << outcome.errorInfo;
}

// A plain number counts frames outward from the current one, a number after # counts from the
// global frame 0, and a missing level means 1. That default shows in the error of uplevel {set x
// 1} at global level, which names "1" though the script gives no level.
TEST_F(MoxProc, Levels)
{
    // Where a calls b, b runs at level 2, so uplevel 2 or upvar 2 lands in the global frame.
    // namespace eval takes a level too, hence the 2 from info level in the last row.
    const ScriptCase cases[] = {
        {"proc s {} {uplevel 1 {set x 1}}; proc c {} {s; return $x}; c", MOX_OK, "1", nullptr},
        {"proc s {} {uplevel {set x 2}}; proc c {} {s; return $x}; c", MOX_OK, "2", nullptr},
        {"proc g {} {uplevel #0 {set gv 7}}; proc c {} {g}; c; set gv", MOX_OK, "7", nullptr},
        {"proc d {} {uplevel 5 {set y 1}}; d", MOX_ERROR, "bad level \"5\"", "MOX VALUE STACKLEVEL"},
        {"uplevel {set x 1}", MOX_ERROR, "bad level \"1\"", "MOX VALUE STACKLEVEL"},
        {"proc d {} {uplevel #9 {}}; d", MOX_ERROR, "bad level \"#9\"", nullptr},
        {"proc d {} {uplevel 1x {}}; d", MOX_ERROR, "expected integer but got \"1x\"", nullptr},
        {"proc d {} {uplevel 1}; d", MOX_ERROR, "wrong # args: should be \"uplevel ?level? command ?arg ...?\"",
            nullptr},
        {"proc d {} {uplevel 1 set z 3}; d; set z", MOX_OK, "3", nullptr},
        {"proc a {} {b}; proc b {} {uplevel 2 {set w 4}}; a; set w", MOX_OK, "4", nullptr},
        {"proc u1 {} {upvar 1 zz z; set z 5}; proc u0 {} {u1; return $zz}; u0", MOX_OK, "5", nullptr},
        {"proc u1 {} {upvar #0 g l; set l 6}; proc u0 {} {u1}; u0; set g", MOX_OK, "6", nullptr},
        {"proc a {} {b}; proc b {} {upvar 2 q r; set r 8}; a; set q", MOX_OK, "8", nullptr},
        {"proc a {} {upvar 3 q r}; a", MOX_ERROR, "bad level \"3\"", nullptr},
        {"info level", MOX_OK, "0", nullptr},
        {"proc a {x} {info level}; a 1", MOX_OK, "1", nullptr},
        {"proc a {x} {info level 0}; a {1 2}", MOX_OK, "a {1 2}", nullptr},
        {"proc a {x} {b}; proc b {} {info level -1}; a 9", MOX_OK, "a 9", nullptr},
        {"proc a {} {info level 5}; a", MOX_ERROR, "bad level \"5\"", nullptr},
        {"proc a {} {namespace eval ::k {info level}}; a", MOX_OK, "2", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// A lambda is a list of formals, body and an optional namespace, so one element or four are
// refused. The namespace is resolved from the global one, turning foo into ::foo.
TEST_F(MoxProc, Lambdas)
{
    // One row creates namespace foo and the next expects ::foo not to exist, so rows must not see
    // what earlier rows defined.
    const ScriptCase cases[] = {
        {"apply {{x} {set y $x$x}} 3", MOX_OK, "33", nullptr},
        {"namespace eval foo {}; apply {{} {namespace current} foo}", MOX_OK, "::foo", nullptr},
        {"apply {{} {namespace current} foo}", MOX_ERROR, "namespace \"::foo\" not found",
            "MOX LOOKUP NAMESPACE ::foo"},
        {"apply {{} {namespace current} ::}", MOX_OK, "::", nullptr},
        {"apply {a b c d}", MOX_ERROR, "can't interpret \"a b c d\" as a lambda expression", "MOX VALUE LAMBDA"},
        {"apply {x}", MOX_ERROR, "can't interpret \"x\" as a lambda expression", nullptr},
        {"apply", MOX_ERROR, "wrong # args: should be \"apply lambdaExpr ?arg ...?\"", nullptr},
        {"apply {{x y} {}} 1", MOX_ERROR, "wrong # args: should be \"apply lambdaExpr x y\"", nullptr},
        {"apply {{{a 1} args} {return $a|$args}}", MOX_OK, "1|", nullptr},
        {"apply {{a(1)} {}}", MOX_ERROR, "formal parameter \"a(1)\" is an array element", nullptr},
        {"set l {{x} {return $x}}; apply $l 1; apply $l 2", MOX_OK, "2", nullptr},
        {"apply {{} {info level}}", MOX_OK, "1", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// The called command takes the place of the procedure's frame. Thus loc no longer exists when info
// exists runs, and info level reports 1, the level of c, and not the 2 that tc had.
TEST_F(MoxProc, Tailcall)
{
    // The command name is still looked up where the procedure lives: inside n, h finds n::h and
    // not the global h. A tailcall without words ends the procedure with an empty result, so set x
    // 1 does not run.
    const ScriptCase cases[] = {
        {"tailcall set x 1", MOX_ERROR, "tailcall can only be called from a proc or lambda", "MOX TAILCALL ILLEGAL"},
        {"proc tc {} {set loc 1; tailcall set r {a b}}; tc", MOX_OK, "a b", nullptr},
        {"proc tc {} {set loc 1; tailcall info exists loc}; tc", MOX_OK, "0", nullptr},
        {"proc tc {} {tailcall; set x 1}; tc", MOX_OK, "", nullptr},
        {"proc tc {} {tailcall error bad}; catch tc m; set m", MOX_OK, "bad", nullptr},
        {"namespace eval n {proc h {} {return n-h}; proc tc {} {tailcall h}}; proc h {} {return g-h}; n::tc",
            MOX_OK, "n-h", nullptr},
        {"proc tc {} {tailcall info level}; proc c {} {tc}; c", MOX_OK, "1", nullptr},
        {"apply {{} {tailcall set q 5}}", MOX_OK, "5", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// A tail call chain runs in constant nesting: deeper than the recursion limit.
TEST_F(MoxProc, TailcallChainDoesNotNest)
{
    // step lowers n to 2999 first and finds no next(2999), so catch leaves cmd as step. This
    // repeats until the 3000th call lowers n to 0, where next(0) supplies stop.
    EvalOutcome outcome = Eval("set next(0) stop; proc stop {n} {return done}\n"
            "proc step {n} {global next; incr n -1; set cmd step; catch {set cmd $next($n)}; tailcall $cmd $n}\n"
            "step 3000");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "done");
}

TEST_F(MoxProc, Introspection)
{
    // info default answers 1 or 0 and stores the default in v. For b that gives 1 followed by 2,
    // hence 12; a has no default and gives 0 with an empty v.
    const ScriptCase cases[] = {
        {"proc p {a {b 2}} {body here}; info args p", MOX_OK, "a b", nullptr},
        {"proc p {a {b 2}} {body here}; info body p", MOX_OK, "body here", nullptr},
        {"proc p {a {b 2}} {}; set r [info default p b v]$v", MOX_OK, "12", nullptr},
        {"proc p {a {b 2}} {}; set r [info default p a v]<$v>", MOX_OK, "0<>", nullptr},
        {"proc p {a} {}; info default p z v", MOX_ERROR, "procedure \"p\" doesn't have an argument \"z\"", nullptr},
        {"info args set", MOX_ERROR, "\"set\" isn't a procedure", "MOX LOOKUP PROCEDURE set"},
        {"proc pq1 {} {}; proc pq2 {} {}; info procs pq*", MOX_OK, nullptr, nullptr},
        {"namespace eval z {proc zp {} {}}; info procs ::z::*", MOX_OK, "::z::zp", nullptr},
        {"namespace eval z {namespace export zp; proc zp {} {}}; namespace import z::zp; info args zp", MOX_OK, "",
            nullptr},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        if (row.result != nullptr) {
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
        } else {
            // Only the pq* row has a null result, because its two names may be listed in either
            // order. Another row with a null result would be held against these same names.
            EXPECT_TRUE(outcome.result == "pq1 pq2" || outcome.result == "pq2 pq1") << outcome.result;
        }
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
        // The fixture is rebuilt by hand so that one row's definitions do not reach the next.
        // SetUp has to come last, since googletest runs TearDown once more after the test body.
        TearDown();
        SetUp();
    }
}

// A procedure redefined or deleted while it runs finishes with its own body.
TEST_F(MoxProc, RedefinedWhileRunning)
{
    // In [p][p] the first call replaces p but still returns old, and the second runs the
    // replacement. Once p is renamed away, a further call from its own running body fails, as the
    // name is looked up at call time.
    const ScriptCase cases[] = {
        {"proc p {} {proc p {} {return new}; return old}; set r [p][p]", MOX_OK, "oldnew", nullptr},
        {"proc p {a} {rename p {}; return $a}; p 4", MOX_OK, "4", nullptr},
        {"proc p {} {rename p {}; p}; p", MOX_ERROR, "invalid command name \"p\"", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// A precompiled body carries its procedure; a new definition with it must
// name the same formals.
TEST_F(MoxProc, PrecompiledBodies)
{
    ASSERT_EQ(Eval("proc p {a {b 2}} {return $a-$b}").code, MOX_OK);
    Proc *procPtr = MoxFindProc(interp, "p");
    ASSERT_NE(procPtr, nullptr);
    Mox_Obj *bodyObj = MoxNewProcBodyObj(procPtr);
    // This reference keeps the body alive through all rows, whatever becomes of the variable pb;
    // it is released at the end.
    Mox_IncrRefCount(bodyObj);
    EXPECT_STREQ(Mox_GetString(bodyObj), "");
    ASSERT_NE(Mox_SetVar2Ex(interp, "pb", nullptr, bodyObj, MOX_GLOBAL_ONLY), nullptr);
    // Formals are compared by count, name and default. q 1 runs the body of p with a set to 1 and
    // b left at its default 2, giving 1-2. A missing default and a different one give the same
    // message, and positions count from 0.
    const ScriptCase cases[] = {
        {"proc q {a {b 2}} $pb; q 1", MOX_OK, "1-2", nullptr},
        {"proc q {a {b 2} c} $pb", MOX_ERROR, "procedure \"q\": arg list contains 3 entries, precompiled header "
            "expects 2", "MOX OPERATION PROC BYTECODELIES"},
        {"proc q {x {b 2}} $pb", MOX_ERROR, "procedure \"q\": formal parameter 0 is inconsistent with precompiled body",
            nullptr},
        {"proc q {a {b 3}} $pb", MOX_ERROR, "procedure \"q\": formal parameter \"b\" has default value inconsistent "
            "with precompiled body", nullptr},
        {"proc q {a b} $pb", MOX_ERROR, "procedure \"q\": formal parameter \"b\" has default value inconsistent "
            "with precompiled body", nullptr},
    };
    // The rows run in the interpreter that holds pb, so nothing is reset between them.
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
    Mox_DecrRefCount(bodyObj);
}
