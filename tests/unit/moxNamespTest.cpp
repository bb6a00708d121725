// Namespaces, name resolution, imports and exports, deletion while running,
// and ensembles, through scripts.
#include "interpFixture.h"

using MoxNamesp = InterpTest;

// Covers names and the namespace tree. Splitting a name is plain text work, so qualifiers of a and
// tail of a:: both give an empty string, and the parent of the global namespace is empty too. A
// failed look-up words its message by the kind of name: ::zz is just not found, while zz asked
// from inside x is not found in "::x". A subcommand may be shortened while it stays unique: cu
// reaches current, but c fits children, code and current and is refused.
TEST_F(MoxNamesp, NamesAndTree)
{
    // Columns are the script, its expected completion code, its result and its errorCode. Several
    // words after namespace eval are joined into one script, so set r 1 runs as a single command.
    // The words after namespace inscope are added to the command, which is how f 1 2 yields 1-2.
    // Text already wrapped by namespace code comes back unchanged, not wrapped a second time.
    const ScriptCase cases[] = {
        {"namespace eval a::b {namespace current}", MOX_OK, "::a::b", nullptr},
        {"namespace eval a::b {}; namespace children ::a", MOX_OK, "::a::b", nullptr},
        {"namespace eval a::b {}; namespace exists ::a", MOX_OK, "1", nullptr},
        {"namespace exists ::nope", MOX_OK, "0", nullptr},
        {"namespace qualifiers ::a::b::c", MOX_OK, "::a::b", nullptr},
        {"namespace qualifiers a", MOX_OK, "", nullptr},
        {"namespace tail ::a::b::c", MOX_OK, "c", nullptr},
        {"namespace tail a", MOX_OK, "a", nullptr},
        {"namespace tail a::", MOX_OK, "", nullptr},
        {"namespace eval a::b {}; namespace parent ::a::b", MOX_OK, "::a", nullptr},
        {"namespace parent", MOX_OK, "", nullptr},
        {"namespace parent ::zz", MOX_ERROR, "namespace \"::zz\" not found", "MOX LOOKUP NAMESPACE ::zz"},
        {"namespace eval x {namespace parent zz}", MOX_ERROR, "namespace \"zz\" not found in \"::x\"", nullptr},
        {"namespace eval a {namespace eval b {}}; namespace eval a {namespace children}", MOX_OK, "::a::b", nullptr},
        {"namespace eval p {namespace eval q {}; namespace eval r {}}; namespace children ::p ::p::q", MOX_OK,
            "::p::q", nullptr},
        {"namespace eval p {namespace eval q {}}; namespace children ::p r*", MOX_OK, "", nullptr},
        {"namespace code {puts hi}", MOX_OK, "::namespace inscope :: {puts hi}", nullptr},
        {"namespace eval c {namespace code x}", MOX_OK, "::namespace inscope ::c x", nullptr},
        {"namespace code {::namespace inscope ::c x}", MOX_OK, "::namespace inscope ::c x", nullptr},
        {"namespace eval c {}; namespace inscope ::c {set r [namespace current]} ", MOX_OK, "::c", nullptr},
        {"namespace eval c {}; namespace inscope ::c set r", MOX_ERROR, "can't read \"r\": no such variable", nullptr},
        {"namespace eval c {proc f {a b} {return $a-$b}}; namespace inscope ::c f 1 2", MOX_OK, "1-2", nullptr},
        {"namespace inscope ::nope {}", MOX_ERROR, "namespace \"::nope\" not found", nullptr},
        {"namespace eval", MOX_ERROR, "wrong # args: should be \"namespace eval name arg ?arg...?\"",
            "MOX WRONGARGS"},
        {"namespace eval x {error bad}", MOX_ERROR, "bad", nullptr},
        {"namespace eval x set r 1", MOX_OK, "1", nullptr},
        {"namespace delete ::nope", MOX_ERROR, "unknown namespace \"::nope\" in namespace delete command",
            "MOX LOOKUP NAMESPACE ::nope"},
        {"namespace eval a::b {}; namespace delete a; namespace exists a::b", MOX_OK, "0", nullptr},
        {"namespace cu", MOX_OK, "::", nullptr},
        {"namespace c", MOX_ERROR, "unknown or ambiguous subcommand \"c\": must be children, code, current, delete, "
            "ensemble, eval, exists, export, forget, import, inscope, origin, parent, path, qualifiers, tail, "
            "unknown, upvar, or which", "MOX LOOKUP SUBCOMMAND c"},
        {"namespace", MOX_ERROR, "wrong # args: should be \"namespace subcommand ?arg ...?\"", nullptr},
        {"namespace current x", MOX_ERROR, "wrong # args: should be \"namespace current\"", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// Pins the trace line that a failing script adds to errorInfo. Only a substring is searched for,
// so the rest of the trace may change without breaking the test.
TEST_F(MoxNamesp, ErrorInfoOfEval)
{
    EvalOutcome outcome = Eval("namespace eval x {\nerror bad\n}");
    EXPECT_NE(outcome.errorInfo.find("(in namespace eval \"::x\" script line 2)"), std::string::npos)
            << outcome.errorInfo;
    outcome = Eval("namespace eval y {}; namespace inscope ::y {error bad}");
    EXPECT_NE(outcome.errorInfo.find("(in namespace inscope \"::y\" script line 1)"), std::string::npos)
            << outcome.errorInfo;
}

// Commands are sought in the current namespace, then along its path, then in the global one. Rows
// reuse x, y and h with different definitions, so they must start without leftovers: a ::x::h
// surviving from the third row would win in the row where ::y gains h, giving x where y is
// expected.
TEST_F(MoxNamesp, ResolutionOrder)
{
    // Seen from x, a::f means ::x::a::f first and ::a::f only when that is absent, which two rows
    // check with and without ::x::a. Deleting ::y also drops it from the path of x, so reading the
    // path afterwards gives an empty list. An unknown name makes namespace which return an empty
    // string, whereas namespace origin raises an error.
    const ScriptCase cases[] = {
        // current, then path, then global
        {"proc h {} {return g}; namespace eval x {h}", MOX_OK, "g", nullptr},
        {"proc h {} {return g}; namespace eval y {proc h {} {return y}}; namespace eval x {namespace path ::y; h}",
            MOX_OK, "y", nullptr},
        {"proc h {} {return g}; namespace eval y {proc h {} {return y}};"
            " namespace eval x {proc h {} {return x}; namespace path ::y; h}", MOX_OK, "x", nullptr},
        {"namespace eval y {}; namespace eval z {}; namespace eval x {namespace path {::y ::z}; namespace path}",
            MOX_OK, "::y ::z", nullptr},
        {"namespace eval y {}; namespace eval x {namespace path ::y}; namespace delete ::y;"
            " namespace eval x {namespace path}", MOX_OK, "", nullptr},
        {"namespace eval x {namespace path ::nope}", MOX_ERROR, "namespace \"::nope\" not found", nullptr},
        {"proc h {} {return g}; namespace eval x {h}; namespace eval x {proc h {} {return x}}; namespace eval x {h}",
            MOX_OK, "x", nullptr},
        // a path namespace that gains a command is seen at once
        {"namespace eval y {}; namespace eval x {namespace path ::y}; proc h {} {return g};"
            " namespace eval x {h}; proc ::y::h {} {return y}; namespace eval x {h}", MOX_OK, "y", nullptr},
        // partially qualified: relative first, then from the global namespace
        {"namespace eval a {proc f {} {return ::a}}; namespace eval x {a::f}", MOX_OK, "::a", nullptr},
        {"namespace eval a {proc f {} {return ::a}}; namespace eval x::a {proc f {} {return ::x::a}};"
            " namespace eval x {a::f}", MOX_OK, "::x::a", nullptr},
        {"set gv 1; namespace eval x {set gv}", MOX_OK, "1", nullptr},
        {"set gv 1; namespace which -variable gv", MOX_OK, "::gv", nullptr},
        {"namespace eval x {variable v 2}; namespace eval x {namespace which -variable v}", MOX_OK, "::x::v",
            nullptr},
        {"namespace which -variable nope", MOX_OK, "", nullptr},
        {"namespace which set", MOX_OK, "::set", nullptr},
        {"namespace eval x {proc f {} {}}; namespace eval x {namespace which -command f}", MOX_OK, "::x::f", nullptr},
        {"namespace which -bad set", MOX_ERROR, "wrong # args: should be \"namespace which ?-command? ?-variable? "
            "name\"", nullptr},
        {"namespace origin nope", MOX_ERROR, "invalid command name \"nope\"", "MOX LOOKUP COMMAND nope"},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// Follows a command from export through import to forgetting or deletion. An import is a link and
// not a copy: redefining ::src::pa changes what dst::pa returns, deleting ::src::pa removes
// ::dst::pa, and the origin seen through a chain of two imports is still ::src::pa.
TEST_F(MoxNamesp, ImportExportForget)
{
    // The export list holds the pattern p*, not fixed names, so a ::src::pb that a row defines
    // later is exported as well. The procedure qa stays private, and a wildcard import skips it
    // without an error; only calling it in dst fails.
    const char *setup = "namespace eval src {namespace export p*; proc pa {} {return pa}; proc qa {} {return qa}};";
    // Importing the same command twice is harmless, but a different command of that name in dst
    // blocks the import unless -force is given. Even -force cannot bring ::a::pa into src, because
    // ::a::pa is itself a link to ::src::pa and the chain would then lead back to itself.
    const ScriptCase cases[] = {
        {"namespace eval dst {namespace import ::src::*; pa}", MOX_OK, "pa", nullptr},
        {"namespace eval dst {namespace import ::src::*; qa}", MOX_ERROR, "invalid command name \"qa\"", nullptr},
        {"namespace eval dst {namespace import ::src::pa ::src::pa; namespace import}", MOX_OK, "pa", nullptr},
        {"namespace eval dst {namespace import ::src::pa}; namespace origin ::dst::pa", MOX_OK, "::src::pa", nullptr},
        {"proc ::src::pb {} {}; namespace eval dst {proc pb {} {}; namespace import ::src::pb}", MOX_ERROR,
            "can't import command \"pb\": already exists", "MOX IMPORT OVERWRITE"},
        {"proc ::src::pb {} {return src}; namespace eval dst {proc pb {} {}; namespace import -force ::src::pb; pb}",
            MOX_OK, "src", nullptr},
        {"namespace eval dst {namespace import ::src::*; namespace forget ::src::*; namespace import}", MOX_OK, "",
            nullptr},
        {"namespace eval dst {namespace import ::src::pa; namespace forget pa; info commands pa}", MOX_OK, "",
            nullptr},
        {"namespace eval dst {namespace import ::src::pa}; rename ::src::pa {}; info commands ::dst::*", MOX_OK, "",
            nullptr},
        {"namespace eval dst {namespace import ::src::pa}; proc ::src::pa {} {return new}; dst::pa", MOX_OK, "new",
            nullptr},
        {"namespace eval dst {namespace import ::src::pa}; proc ::src::pa {} {}; rename ::src::pa {};"
            " info commands ::dst::*", MOX_OK, "", nullptr},
        {"namespace import pa", MOX_ERROR, "no namespace specified in import pattern \"pa\"", "MOX IMPORT ORIGIN"},
        {"namespace eval src {namespace import ::src::pa}", MOX_ERROR,
            "import pattern \"::src::pa\" tries to import from namespace \"src\" into itself", "MOX IMPORT SELF"},
        {"namespace import ::nope::x", MOX_ERROR, "unknown namespace in import pattern \"::nope::x\"",
            "MOX LOOKUP NAMESPACE ::nope::x"},
        {"namespace import {}", MOX_ERROR, "empty import pattern", "MOX IMPORT EMPTY"},
        {"namespace forget ::nope::*", MOX_ERROR, "unknown namespace in namespace forget pattern \"::nope::*\"",
            nullptr},
        {"namespace eval src {namespace export}", MOX_OK, "p*", nullptr},
        {"namespace eval src {namespace export -clear q*; namespace export}", MOX_OK, "q*", nullptr},
        {"namespace eval src {namespace export ::x::y}", MOX_ERROR,
            "invalid export pattern \"::x::y\": pattern can't specify a namespace", "MOX EXPORT INVALID"},
        {"namespace eval a {namespace import ::src::pa; namespace export pa}; namespace eval b {"
            "namespace import ::a::pa; namespace origin pa}", MOX_OK, "::src::pa", nullptr},
        {"namespace eval a {namespace import ::src::pa; namespace export pa};"
            " namespace eval src {namespace import -force ::a::pa}", MOX_ERROR,
            "import pattern \"::a::pa\" would create a loop containing command \"pa\"", "MOX IMPORT LOOP"},
    };
    // This table has its own loop because the setup script has to run in a new interpreter state
    // before each row.
    for (const ScriptCase &row : cases) {
        // The setup is evaluated apart from the row, so a failure in it stops the test at once and
        // is not mistaken for a wrong row.
        ASSERT_EQ(Eval(setup).code, MOX_OK);
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        // A null errorCode means the row does not check it; the code and the result are compared
        // in either case.
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
        // Resetting by hand stops namespaces such as dst and their imports from reaching the next
        // row. The order matters: the loop has to end with SetUp, because the test framework calls
        // TearDown once more after the body returns. The EXPECT checks above do not leave the
        // loop, so the reset also happens after a mismatch.
        TearDown();
        SetUp();
    }
}

// A namespace deleted by a script running inside it disappears by name at once, so namespace
// exists gives 0 on the next command, yet the running script can still call its procedures and
// read its variables. Once nothing runs in it, d::p is an invalid command name.
TEST_F(MoxNamesp, DeletionWhileRunning)
{
    // The plain call to p succeeds after the deletion, but a p that ends in tailcall fails with a
    // look-up error on ::d, since the namespace can no longer be found under that name. Evaluating
    // in ::d again from the dying body works and returns new. The ensemble command d goes with its
    // namespace, so d f fails even while the outer body is still running.
    const ScriptCase cases[] = {
        {"namespace eval d {proc p {} {return ran}; namespace delete ::d; p}", MOX_OK, "ran", nullptr},
        {"namespace eval d {namespace delete ::d; namespace exists ::d}", MOX_OK, "0", nullptr},
        {"namespace eval d {variable v 1; namespace delete ::d; set v}", MOX_OK, "1", nullptr},
        {"namespace eval d {namespace delete ::d}; namespace exists ::d", MOX_OK, "0", nullptr},
        {"namespace eval d {proc p {} {tailcall set x 1}; namespace delete ::d; p}", MOX_ERROR,
            "namespace \"::d\" not found", "MOX LOOKUP NAMESPACE ::d"},
        {"namespace eval d {proc p {} {namespace delete ::d; return still}}; d::p", MOX_OK, "still", nullptr},
        {"namespace eval d {proc p {} {namespace delete ::d; p2}; proc p2 {} {return two}}; d::p", MOX_OK, "two",
            nullptr},
        {"namespace eval d {namespace delete ::d; namespace eval ::d {set r new}}", MOX_OK, "new", nullptr},
        {"namespace eval d {namespace delete ::d; namespace ensemble create}", MOX_ERROR,
            "tried to manipulate ensemble of deleted namespace", "MOX ENSEMBLE DEAD"},
        {"namespace eval d {namespace export f; proc f {} {return f}; namespace ensemble create};"
            " namespace eval d {namespace delete ::d; d f}", MOX_ERROR, "invalid command name \"d\"", nullptr},
        {"namespace eval d {proc p {} {}}; namespace delete d; d::p", MOX_ERROR, "invalid command name \"d::p\"",
            nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// Deleting the global namespace takes the built-in commands away, but the interpreter must go on
// accepting scripts and reporting their errors.
TEST_F(MoxNamesp, DeleteGlobalNamespaceKeepsInterpUsable)
{
    EXPECT_EQ(Eval("set x 1; namespace delete ::").code, MOX_OK);
    // The error is about the command set and not the variable x: the command name is looked up
    // first, so this check says nothing about whether x survived.
    EvalOutcome outcome = Eval("set x");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "invalid command name \"set\"");
    // With no set command left, the variable is read through the fixture. It shows that a failure
    // after the deletion is still recorded in errorInfo.
    EXPECT_NE(Var("errorInfo"), "<unset>");
}

// The global namespace starts with ::unknown as its handler and a new namespace with none. A
// handler receives the failed command as its arguments, here nosuch and 1. It has to be a
// well-formed list, which is checked when it is set and not when it is first used.
TEST_F(MoxNamesp, UnknownHandlersAndUpvar)
{
    // The upvar rows link a local name to a variable of another namespace. The target need not
    // exist yet: ::x::w has no value when linked, and setting l to 4 creates it. Names come in
    // pairs, so a lone a after the namespace is a usage error.
    const ScriptCase cases[] = {
        {"namespace unknown", MOX_OK, "::unknown", nullptr},
        {"namespace eval x {namespace unknown}", MOX_OK, "", nullptr},
        {"proc ::h {args} {set ::seen $args}; namespace eval x {namespace unknown ::h; nosuch 1; set ::seen}", MOX_OK,
            "nosuch 1", nullptr},
        {"namespace eval x {namespace unknown {a \"}}", MOX_ERROR, "unmatched open quote in list", nullptr},
        {"namespace eval x {variable v 3}; proc p {} {namespace upvar ::x v l; return $l}; p", MOX_OK, "3",
            nullptr},
        {"namespace eval x {}; proc p {} {namespace upvar ::x w l; set l 4}; p; set ::x::w", MOX_OK, "4", nullptr},
        {"namespace upvar ::x a", MOX_ERROR, "wrong # args: should be \"namespace upvar ns ?otherVar myVar ...?\"",
            nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// Covers dispatch through an ensemble and its options. Usage errors are worded with what the
// caller typed, not with the target: a missing argument to ::e::sub1 is reported as e sub1 a, and
// through the nested ensemble o the message says o in sub2 a b.
TEST_F(MoxNamesp, Ensembles)
{
    // With no -map or -subcommands given, the subcommands come from the export list of ::e, and
    // the command is named e after its namespace. The string ends with a semicolon but is
    // evaluated on its own, before the row.
    const char *setup = "namespace eval e {namespace export sub1 sub2; proc sub1 {a} {return \"sub1 $a\"};"
        " proc sub2 {a b} {return \"sub2 $a $b\"}; namespace ensemble create};";
    // Targets are command prefixes. With f mapped to ::e::sub2 fixed, t f 3 runs sub2 with fixed
    // and 3, and t f alone reports t f b, leaving out the argument already filled. With
    // -parameters {x}, pe 1 sub 2 takes 1 before the subcommand and runs sub2 1 2. Unqualified
    // targets are resolved in the namespace where they are given, so b configured from the global
    // one reads back as ::b. Turning -prefixes off also removes "or ambiguous" from the message.
    const ScriptCase cases[] = {
        {"e sub1 x", MOX_OK, "sub1 x", nullptr},
        {"e sub2 x y", MOX_OK, "sub2 x y", nullptr},
        {"e sub1", MOX_ERROR, "wrong # args: should be \"e sub1 a\"", nullptr},
        {"e s x", MOX_ERROR, "unknown or ambiguous subcommand \"s\": must be sub1, or sub2",
            "MOX LOOKUP SUBCOMMAND s"},
        {"e sub1x x", MOX_ERROR, "unknown or ambiguous subcommand \"sub1x\": must be sub1, or sub2", nullptr},
        {"e", MOX_ERROR, "wrong # args: should be \"e subcommand ?arg ...?\"", nullptr},
        {"namespace ensemble configure e -prefixes 0; e sub2 1", MOX_ERROR,
            "wrong # args: should be \"e sub2 a b\"", nullptr},
        {"namespace ensemble configure e -prefixes 0; e s", MOX_ERROR,
            "unknown subcommand \"s\": must be sub1, or sub2", nullptr},
        {"namespace ensemble configure e -subcommands sub1; e sub2 1 2", MOX_ERROR,
            "unknown or ambiguous subcommand \"sub2\": must be sub1", nullptr},
        {"namespace ensemble create -command ::m -map {a {::set ::mv} b ::e::sub2}; set r [m a 5]|[m b 1 2]|$mv",
            MOX_OK, "5|sub2 1 2|5", nullptr},
        {"namespace eval e {namespace ensemble create -command ::m2 -map {a sub1}}; m2 a z", MOX_OK, "sub1 z",
            nullptr},
        {"namespace ensemble create -command ::m -map {a {}}", MOX_ERROR,
            "ensemble subcommand implementations must be non-empty lists", "MOX ENSEMBLE EMPTY_TARGET"},
        {"namespace ensemble create -command ::pe -parameters {x} -map {sub ::e::sub2}; pe 1 sub 2", MOX_OK,
            "sub2 1 2", nullptr},
        {"namespace ensemble create -command ::pe -parameters {x} -map {sub ::e::sub2}; pe 1", MOX_ERROR,
            "wrong # args: should be \"pe x subcommand ?arg ...?\"", nullptr},
        {"namespace ensemble create -command ::t -map {f {::e::sub2 fixed}}; t f 3", MOX_OK, "sub2 fixed 3", nullptr},
        {"namespace ensemble create -command ::t -map {f {::e::sub2 fixed}}; t f", MOX_ERROR,
            "wrong # args: should be \"t f b\"", nullptr},
        {"namespace eval empty {namespace ensemble create}; empty x", MOX_ERROR,
            "unknown subcommand \"x\": namespace ::empty does not export any commands", nullptr},
        {"namespace ensemble configure ::e -namespace ::x", MOX_ERROR, "option -namespace is read-only",
            "MOX ENSEMBLE READ_ONLY"},
        {"namespace ensemble configure ::e -map {a}", MOX_ERROR, nullptr, nullptr},
        {"namespace ensemble configure ::e -map {a b}; namespace ensemble configure ::e -map", MOX_OK, "a ::b",
            nullptr},
        {"namespace ensemble configure ::e", MOX_OK, "-map {} -namespace ::e -parameters {} -prefixes 1 "
            "-subcommands {} -unknown {}", nullptr},
        {"namespace ensemble configure ::e -prefixes", MOX_OK, "1", nullptr},
        {"namespace ensemble configure ::e -bogus", MOX_ERROR, nullptr, nullptr},
        {"namespace ensemble configure set", MOX_ERROR, "\"set\" is not an ensemble command",
            "MOX LOOKUP ENSEMBLE set"},
        {"set r [namespace ensemble exists e][namespace ensemble exists set][namespace ensemble exists nope]",
            MOX_OK, "100", nullptr},
        {"namespace ensemble create -command ::c1 -bad x", MOX_ERROR, nullptr, nullptr},
        {"namespace ensemble create -command", MOX_ERROR,
            "wrong # args: should be \"namespace ensemble create ?option value ...?\"", nullptr},
        {"namespace eval e {namespace ensemble create -command sub}; namespace which ::e::sub", MOX_OK, "::e::sub",
            nullptr},
        // nested ensembles keep the words as typed
        {"namespace eval o {namespace ensemble create -map {in ::e}}; o in sub2 1", MOX_ERROR,
            "wrong # args: should be \"o in sub2 a b\"", nullptr},
        {"namespace eval o {namespace ensemble create -map {in ::e}}; o in sub2 1 2", MOX_OK, "sub2 1 2", nullptr},
        {"info level 1 2", MOX_ERROR, "wrong # args: should be \"info level ?number?\"", nullptr},
        // the export list is followed
        {"e sub1 a; namespace eval e {proc sub3 {} {return three}; namespace export sub3}; e sub3", MOX_OK, "three",
            nullptr},
        {"e sub1 a; rename ::e::sub1 {}; e sub1 a", MOX_ERROR,
            "unknown or ambiguous subcommand \"sub1\": must be sub2", nullptr},
    };
    for (const ScriptCase &row : cases) {
        ASSERT_EQ(Eval(setup).code, MOX_OK);
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        // A null result leaves the message unchecked, for rows where only the failure itself
        // matters, such as an unknown option. The completion code is still compared.
        if (row.result != nullptr) {
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
        }
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
        TearDown();
        SetUp();
    }
}

// A subcommand word cached by one call must not keep its old target after
// the ensemble is reconfigured.
TEST_F(MoxNamesp, ReconfiguringInvalidatesCachedTargets)
{
    // The subcommand is kept in a variable so that the same stored value reaches m in the later
    // calls. A literal in each script would be a new word and could not carry over anything cached
    // by the first call.
    ASSERT_EQ(Eval("namespace ensemble create -command ::m -map {a {::set ::first}}; set word a").code, MOX_OK);
    ASSERT_EQ(Eval("m $word 1").code, MOX_OK);
    // The map keeps the key a and changes only its target, so a cache that compared nothing but
    // the subcommand name would miss the change.
    ASSERT_EQ(Eval("namespace ensemble configure ::m -map {a {::set ::second}}").code, MOX_OK);
    ASSERT_EQ(Eval("m $word 2").code, MOX_OK);
    // If the second call had followed the old target, first would now hold 2 and second would not
    // exist, so both variables are needed to tell the cases apart.
    EXPECT_EQ(Var("first"), "1");
    EXPECT_EQ(Var("second"), "2");
    // Now a is gone from the map altogether. The word resolved twice before, so a leftover cached
    // target would let this call succeed; it has to fail.
    ASSERT_EQ(Eval("namespace ensemble configure ::m -map {b {::set ::third}}").code, MOX_OK);
    EXPECT_EQ(Eval("m $word 3").code, MOX_ERROR);
}

// An ensemble calls its -unknown handler when a subcommand is not found, and the handler's result
// decides what follows. An empty list means look again, a non-empty list is a command prefix to
// run instead, and an error is passed on. Other completion codes, a malformed list or deletion of
// the ensemble are errors with messages of their own.
TEST_F(MoxNamesp, EnsembleUnknownHandlers)
{
    // In the first row the handler defines and exports ::u::newone, so the second look-up finds it
    // and gives made 1 2. In the second, u gv 7 becomes ::set ::gv 7: the returned prefix replaces
    // both u and gv, and only the remaining words are added. The last row returns an empty list
    // without creating a command, and that ends in the ordinary unknown-subcommand error, not
    // another handler call.
    const ScriptCase cases[] = {
        // an empty list after creating the command: looked up again
        {"namespace eval u {namespace ensemble create -unknown ::u::handler};"
            " proc ::u::handler {ens sub args} {proc ::u::$sub {args} {return \"made $args\"};"
            " namespace eval ::u \"namespace export $sub\"; return {}}; u newone 1 2", MOX_OK, "made 1 2", nullptr},
        // a target prefix
        {"namespace eval u {namespace ensemble create -unknown {::apply {{ens sub args} {return {::set ::gv}}}}};"
            " u gv 7; set gv", MOX_OK, "7", nullptr},
        // handler arguments: the ensemble's full name and the words after it
        {"namespace eval u {namespace ensemble create -unknown {::apply {{args} {set ::got $args; return {}}}}};"
            " catch {u w1 w2}; set got", MOX_OK, "::u w1 w2", nullptr},
        {"namespace eval u {namespace ensemble create -unknown {::error nope}}; u w", MOX_ERROR, "nope", nullptr},
        {"namespace eval u {namespace ensemble create -unknown {::apply {{args} {return -code break}}}}; u w",
            MOX_ERROR, "unknown subcommand handler returned bad code: break", "MOX ENSEMBLE UNKNOWN_RESULT"},
        {"namespace eval u {namespace ensemble create -unknown {::apply {{args} {return \\\"}}}}; u w",
            MOX_ERROR, "unmatched open quote in list", nullptr},
        {"namespace eval u {namespace ensemble create -unknown {::apply {{args} {rename ::u {}; return ::set}}}};"
            " u w", MOX_ERROR, "unknown subcommand handler deleted its ensemble", "MOX ENSEMBLE UNKNOWN_DELETED"},
        {"namespace eval u {namespace ensemble create -unknown {::apply {{args} {return {}}}}}; u w", MOX_ERROR,
            "unknown subcommand \"w\": namespace ::u does not export any commands", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// The built-in info, dict and array commands follow the same rules as ensembles made by scripts:
// unique prefixes work, so info pa means patchlevel, and usage errors name the public command.
// Their subcommands are real commands in namespaces such as ::mox::info, where info commands can
// list them.
TEST_F(MoxNamesp, BuiltinEnsembles)
{
    const ScriptCase cases[] = {
        {"info patchlevel", MOX_OK, "8.6.1", nullptr},
        {"info moxversion", MOX_OK, "8.6", nullptr},
        {"info pa", MOX_OK, "8.6.1", nullptr},
        {"set x 1; info exists x", MOX_OK, "1", nullptr},
        {"info exists nope", MOX_OK, "0", nullptr},
        {"info complete \"set x {\"", MOX_OK, "0", nullptr},
        {"info commands namespace", MOX_OK, "namespace", nullptr},
        {"info commands ::mox::info::le*", MOX_OK, "::mox::info::level", nullptr},
        {"info args", MOX_ERROR, "wrong # args: should be \"info args procname\"", nullptr},
        {"dict get [dict create a 1 b 2] b", MOX_OK, "2", nullptr},
        {"dict g", MOX_OK, nullptr, nullptr},
        {"set d {a 1}; dict incr d a 4", MOX_OK, "a 5", nullptr},
        {"array set arr {x 1}; array names arr", MOX_OK, "x", nullptr},
        {"array size", MOX_ERROR, "wrong # args: should be \"array size arrayName\"", nullptr},
        {"namespace ensemble exists ::info", MOX_OK, "1", nullptr},
        {"namespace ensemble configure ::dict -namespace", MOX_OK, "::mox::dict", nullptr},
    };
    for (const ScriptCase &row : cases) {
        EvalOutcome outcome = Eval(row.script);
        // A null result has a different meaning here than in the Ensembles loop: the script must
        // fail, and neither the row's code nor the message is read. With a result given, both code
        // and text are compared.
        if (row.result != nullptr) {
            EXPECT_EQ(outcome.code, row.code) << Describe(row);
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
        } else {
            EXPECT_EQ(outcome.code, MOX_ERROR) << Describe(row);
        }
        TearDown();
        SetUp();
    }
}

// ---- resolvers -------------------------------------------------------------------------

static int MagicResolver(Mox_Interp *interp, const char *name, Mox_Namespace *, int, Mox_Command *rPtr)
{
    // A resolver answers in one of three ways. MOX_OK means the command was stored through rPtr,
    // which is written on this path alone. The inner look-up passes MOX_AVOID_RESOLVERS so that
    // finding ::set does not call resolvers again.
    if (strcmp(name, "magic") == 0) {
        *rPtr = Mox_FindCommand(interp, "::set", nullptr, MOX_AVOID_RESOLVERS);
        return MOX_OK;
    }
    // An error ends the look-up with no command, so forbidden is not sought by the ordinary rules
    // afterwards.
    if (strcmp(name, "forbidden") == 0) {
        return MOX_ERROR;
    }
    // Other names are declined, which hands them on to the normal look-up; without this, ordinary
    // commands such as set would stop resolving.
    return MOX_CONTINUE;
}

// Resolvers for the whole interpreter are registered under a name, and that name is the key for
// reading them back and removing them. Only the command resolver is supplied; the two variable
// slots stay null.
TEST_F(MoxNamesp, InterpreterCommandResolvers)
{
    Mox_AddInterpResolvers(interp, "magic", MagicResolver, nullptr, nullptr);
    Mox_ResolverInfo info;
    ASSERT_EQ(Mox_GetInterpResolvers(interp, "magic", &info), 1);
    EXPECT_EQ(info.cmdResProc, MagicResolver);
    // The name magic resolves to ::set, so this runs as set x 5, and the plain set then reads the
    // same variable.
    EvalOutcome outcome = Eval("magic x 5; set x");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "5");
    EXPECT_EQ(Mox_FindCommand(interp, "forbidden", nullptr, 0), nullptr);
    EXPECT_NE(Mox_FindCommand(interp, "set", nullptr, 0), nullptr);
    // The return value tells whether something was removed: 1 the first time and 0 once the name
    // is gone. After that, magic must be unknown again even though it resolved earlier.
    EXPECT_EQ(Mox_RemoveInterpResolvers(interp, "magic"), 1);
    EXPECT_EQ(Mox_RemoveInterpResolvers(interp, "magic"), 0);
    EXPECT_EQ(Eval("magic x 6").code, MOX_ERROR);
}

TEST_F(MoxNamesp, NamespaceCommandResolverInvalidatesCaches)
{
    ASSERT_EQ(Eval("namespace eval r {}; proc ::r::run {} {magic ::r::y 1}").code, MOX_OK);
    // This failing run has to come before the resolver is installed. It makes the interpreter
    // process the body of ::r::run and fail to find magic, so the later success proves that the
    // earlier outcome was dropped.
    EXPECT_EQ(Eval("r::run").code, MOX_ERROR);
    Mox_Namespace *nsPtr = Mox_FindNamespace(interp, "::r", nullptr, 0);
    ASSERT_NE(nsPtr, nullptr);
    Mox_SetNamespaceResolvers(nsPtr, MagicResolver, nullptr, nullptr);
    Mox_ResolverInfo info;
    EXPECT_EQ(Mox_GetNamespaceResolvers(nsPtr, &info), 1);
    // The procedure itself was not redefined. Its body now resolves magic through the resolver of
    // ::r and runs ::set ::r::y 1, which leaves 1 in r::y.
    EXPECT_EQ(Eval("r::run").code, MOX_OK);
    EXPECT_EQ(Var("r::y"), "1");
}

// Checks the C-level look-ups. A variable missing from the given namespace is sought in the global
// one, so g is found from ::n, unless MOX_NAMESPACE_ONLY forbids that step. Failure is a null
// return, and a message is left in the interpreter result when MOX_LEAVE_ERR_MSG is passed.
TEST_F(MoxNamesp, FindNamespaceVar)
{
    ASSERT_EQ(Eval("set g 1; namespace eval n {variable v 2}").code, MOX_OK);
    Mox_Namespace *nsPtr = Mox_FindNamespace(interp, "::n", nullptr, 0);
    ASSERT_NE(nsPtr, nullptr);
    EXPECT_NE(Mox_FindNamespaceVar(interp, "v", nsPtr, 0), nullptr);
    EXPECT_NE(Mox_FindNamespaceVar(interp, "g", nsPtr, 0), nullptr);
    EXPECT_EQ(Mox_FindNamespaceVar(interp, "g", nsPtr, MOX_NAMESPACE_ONLY), nullptr);
    EXPECT_EQ(Mox_FindNamespaceVar(interp, "nope", nsPtr, MOX_LEAVE_ERR_MSG), nullptr);
    // The message is read before the next failing look-up, which puts its own text in the same
    // interpreter result.
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "unknown variable \"nope\"");
    EXPECT_EQ(Mox_FindNamespace(interp, "::zz", nullptr, MOX_LEAVE_ERR_MSG), nullptr);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "unknown namespace \"::zz\"");
}

// Creating a command that hides one reached through the global namespace
// makes cached look-ups of the name resolve again.
TEST_F(MoxNamesp, ShadowingInvalidatesCachedLookups)
{
    // The first call in each script only gets the name looked up from inside the procedure; the
    // script's result is that of its last call. In the second row b::f leads to ::b::f until
    // ::x::b::f appears, which is nearer to x. The third checks the way back: once ::a::f is
    // deleted, the call must reach the global f again and return g.
    const ScriptCase cases[] = {
        {"proc f {} {return g}; namespace eval a {proc call {} {f}}; a::call; proc ::a::f {} {return a}; a::call",
            MOX_OK, "a", nullptr},
        {"namespace eval b {proc f {} {return ::b}}; namespace eval x {proc call {} {b::f}}; x::call;"
            " namespace eval x::b {proc f {} {return ::x::b}}; x::call", MOX_OK, "::x::b", nullptr},
        {"proc f {} {return g}; namespace eval a {proc call {} {f}}; a::call; proc ::a::f {} {return a};"
            " rename ::a::f {}; a::call", MOX_OK, "g", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}
