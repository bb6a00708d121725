// Child interpreters: the interp command and the child command, aliases,
// hidden commands, safe interpreters, resource limits and cancellation.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "interpFixture.h"

// Trusted children run the library start-up, which needs the script library
// of this source tree.
static void UseSourceLibrary()
{
    // The root is whatever stands before the last "/tests/unit/" in the compiled file name:
    // "/w/mox/tests/unit/moxInterpCmdTest.cpp" gives "/w/mox/library". The build must therefore
    // pass a path with a directory in front of tests, because rfind returns npos when the part is
    // absent and substr then keeps the whole name.
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind("/tests/unit/")) + "/library";
    // The last argument makes setenv replace a MOX_LIBRARY that is already set, so a value from
    // the developer's shell does not decide which library the tests use. setenv copies the string,
    // so dir may go out of scope.
    setenv("MOX_LIBRARY", dir.c_str(), 1);
}

// Fixture for the interp tests. It relies on InterpTest to prepare the parent interpreter and adds
// what children need: the library path and a generator for long scripts.
class MoxInterpCmd : public InterpTest {
protected:
    void SetUp() override
    {
        // This has to come before the base set-up, so that anything started there already finds
        // MOX_LIBRARY in the environment.
        UseSourceLibrary();
        InterpTest::SetUp();
    }

    // Ends each copy with a newline, which makes it a command of its own: Repeat("set x 1", 3) is
    // a script of three commands. Callers paste the text between braces, so the command's own
    // braces must balance. A count of 0 or less gives an empty script.
    static std::string Repeat(const std::string &command, int count)
    {
        std::string script;
        for (int i = 0; i < count; i++) {
            script += command;
            script += '\n';
        }
        return script;
    }
};

// The row count is taken from the array's type, so the argument must be the array itself. A
// pointer would compile too, but the division would no longer give the number of rows.
#define RUN_TABLE(cases) RunTable(cases, sizeof(cases) / sizeof((cases)[0]))

// ---- creation, paths, deletion ------------------------------------------------------------

TEST_F(MoxInterpCmd, CreateTable)
{
    // Each row holds a script, its return code, its result and its error code, with nullptr where
    // the row names no error code. Rows must not see each other's children: the first and third
    // both expect interp0, and many create a child named a. Generated names skip any name already
    // used by a command, so an alias called interp0 pushes the next child to interp1, while a
    // variable called interp0 does not.
    const ScriptCase cases[] = {
        {"interp create", MOX_OK, "interp0", nullptr},
        {"interp create; interp create", MOX_OK, "interp1", nullptr},
        {"set interp0 x; interp create", MOX_OK, "interp0", nullptr},
        {"interp alias {} interp0 {} set; interp create", MOX_OK, "interp1", nullptr},
        {"interp create interp0; interp create", MOX_OK, "interp1", nullptr},
        {"interp create a", MOX_OK, "a", nullptr},
        {"interp create a; interp create a", MOX_ERROR, "interpreter named \"a\" already exists, cannot create",
            "NONE"},
        {"interp create a; interp create {a b}; a eval {interp slaves}", MOX_OK, "b", nullptr},
        {"interp create a; interp create {a b}; interp exists {a b}", MOX_OK, "1", nullptr},
        {"interp create a; interp create {a b}; interp eval {a b} {set x deep}", MOX_OK, "deep", nullptr},
        {"interp create {nosuch b}", MOX_ERROR, "could not find interpreter \"nosuch\"", "MOX LOOKUP INTERP nosuch"},
        {"interp create -safe s; interp issafe s", MOX_OK, "1", nullptr},
        {"interp create s; interp issafe s", MOX_OK, "0", nullptr},
        {"interp create -- -odd; interp exists -odd", MOX_OK, "1", nullptr},
        {"interp create -safe -- -odd; interp issafe -odd", MOX_OK, "1", nullptr},
        {"interp create -bogus", MOX_ERROR, "bad option \"-bogus\": must be -safe or --",
            "MOX LOOKUP INDEX option -bogus"},
        {"interp create a b", MOX_ERROR, "wrong # args: should be \"interp create ?-safe? ?--? ?path?\"",
            "MOX WRONGARGS"},
        {"interp create \"a {b\"", MOX_ERROR, "unmatched open brace in list", nullptr},
        {"interp create -safe s; s eval {interp create t}; interp issafe {s t}", MOX_OK, "1", nullptr},
        {"interp create -safe s; interp create {s t}; interp issafe {s t}", MOX_OK, "1", nullptr},
        {"interp exists nosuch", MOX_OK, "0", nullptr},
        {"interp exists {}", MOX_OK, "1", nullptr},
        {"interp exists", MOX_OK, "1", nullptr},
        {"interp exists a b", MOX_ERROR, "wrong # args: should be \"interp exists ?path?\"", "MOX WRONGARGS"},
        {"interp create a; interp slaves", MOX_OK, "a", nullptr},
        {"interp slaves", MOX_OK, "", nullptr},
        {"interp create a; interp eval a {set mox_interactive}", MOX_OK, "0", nullptr},
        {"interp recursionlimit {} 300; interp create c; c recursionlimit", MOX_OK, "300", nullptr},
        {"interp", MOX_ERROR, "wrong # args: should be \"interp cmd ?arg ...?\"", "MOX WRONGARGS"},
        {"interp bogus", MOX_ERROR, "bad option \"bogus\": must be alias, aliases, bgerror, cancel, create, debug,"
            " delete, eval, exists, expose, hide, hidden, issafe, invokehidden, limit, marktrusted, recursionlimit,"
            " slaves, or target", "MOX LOOKUP INDEX option bogus"},
        {"interp create a; a", MOX_ERROR, "wrong # args: should be \"a cmd ?arg ...?\"", "MOX WRONGARGS"},
        {"interp create a; a bogus", MOX_ERROR, "bad option \"bogus\": must be alias, aliases, bgerror, debug, eval,"
            " expose, hide, hidden, issafe, invokehidden, limit, marktrusted, or recursionlimit",
            "MOX LOOKUP INDEX option bogus"},
        {"interp create a; a issafe x", MOX_ERROR, "wrong # args: should be \"a issafe\"", "MOX WRONGARGS"},
    };
    // Paths are lists, one child name per level: {a b} is the child b of a, which is why a itself
    // reports just b among its slaves. A malformed list fails as a list error before any lookup.
    // The empty path stands for the current interpreter. Being safe is inherited: t made below the
    // safe s is safe although -safe was not given.
    RUN_TABLE(cases);
}

// Covers deletion by path, by removing the child's command, and from inside a script that is still
// running in the child. A child is looked up by the name it was created with: after rename a b the
// command is b, yet interp delete a still finds it.
TEST_F(MoxInterpCmd, DeleteTable)
{
    // Several paths are handled from left to right without undoing earlier ones. For "a nosuch b",
    // a is gone when nosuch fails and b has not been reached, which gives the string 01.
    const ScriptCase cases[] = {
        {"interp delete {}", MOX_ERROR, "cannot delete the current interpreter", "MOX OPERATION INTERP DELETESELF"},
        {"interp delete", MOX_OK, "", nullptr},
        {"interp create a; interp delete a; interp exists a", MOX_OK, "0", nullptr},
        {"interp create a; interp delete a; a eval {set x 1}", MOX_ERROR, "invalid command name \"a\"", nullptr},
        {"interp create a; rename a {}; interp exists a", MOX_OK, "0", nullptr},
        {"interp create a; rename a b; b eval {set x 2}", MOX_OK, "2", nullptr},
        {"interp create a; rename a b; interp delete a; interp exists a", MOX_OK, "0", nullptr},
        {"interp create a; interp create {a b}; interp delete a; interp exists {a b}", MOX_OK, "0", nullptr},
        {"interp create a; interp create b; catch {interp delete a nosuch b}; set r [interp exists a][interp exists b]",
            MOX_OK, "01", nullptr},
        {"interp create a; interp delete nosuch", MOX_ERROR, "could not find interpreter \"nosuch\"",
            "MOX LOOKUP INTERP nosuch"},
        {"interp create a; a eval {interp delete {}}", MOX_ERROR, "cannot delete the current interpreter",
            "MOX OPERATION INTERP DELETESELF"},
        // A child deleted from inside itself finishes its command and refuses the next one.
        {"interp create a; interp alias a kill {} interp delete a; a eval {kill}; interp exists a", MOX_OK, "0",
            nullptr},
        {"interp create a; interp alias a kill {} interp delete a; a eval {kill; set y 2}", MOX_ERROR,
            "attempt to call eval in deleted interpreter", nullptr},
        {"interp create a; interp alias a kill {} rename a {}; catch {a eval {kill; set y 2}}; interp exists a",
            MOX_OK, "0", nullptr},
        {"interp create a; interp create {a b}; interp alias {a b} kill {} interp delete a;"
            " catch {a eval {b eval kill}}; interp exists a", MOX_OK, "0", nullptr},
        // An alias that replaces the child's own command deletes the child it was to point into.
        {"interp create c; interp alias {} c c set", MOX_ERROR,
            "cannot define or rename alias \"c\": interpreter deleted", nullptr},
        {"interp create c; catch {interp alias {} c c set}; interp exists c", MOX_OK, "0", nullptr},
        {"interp create interp; interp eval interp {set x 1}", MOX_ERROR, "bad option \"set\": must be alias,"
            " aliases, bgerror, cancel, create, debug, delete, eval, exists, expose, hide, hidden, issafe,"
            " invokehidden, limit, marktrusted, recursionlimit, slaves, or target", nullptr},
        {"interp create c; interp create {c d}; interp alias {c d} up c interp delete d; c eval {d eval up};"
            " interp exists {c d}", MOX_OK, "0", nullptr},
        {"interp create -safe c; interp limit c commands -value 3 -command {interp delete c};"
            " catch {c eval {set a 1; set a 2; set a 3; set a 4; set a 5}} m; set r \"$m [interp exists c]\"",
            MOX_OK, "command count limit exceeded 0", nullptr},
        // Deleting a parent deletes the aliases elsewhere that point into it.
        {"interp create a; interp alias {} get a set x; interp delete a; get", MOX_ERROR,
            "invalid command name \"get\"", nullptr},
        {"interp create a; interp alias {} get a set x; interp delete a; interp aliases", MOX_OK, "", nullptr},
    };
    // In the row with a child called interp, creating it replaces the parent's own interp command.
    // The words "eval interp {set x 1}" then go to the child, which joins them to "interp set x 1"
    // and runs that. Its own interp command rejects the option set, hence the long option list of
    // the full command in the message.
    RUN_TABLE(cases);
}

// ---- evaluation -----------------------------------------------------------------------------

TEST_F(MoxInterpCmd, EvalTable)
{
    // Break and continue leave the child as codes 3 and 4, which catch in the parent reports as
    // numbers. Several words after the path form one command, so "interp eval a set x 7" sets x in
    // a. With the empty path the script runs in the parent itself, so the following set x there
    // sees 9.
    const ScriptCase cases[] = {
        {"interp create a; a eval {set x 5}; a eval {set x}", MOX_OK, "5", nullptr},
        {"interp create a; interp eval a set x 7", MOX_OK, "7", nullptr},
        {"interp create a; set x outer; a eval {set x inner}; set x", MOX_OK, "outer", nullptr},
        {"interp create a; catch {interp eval a break}", MOX_OK, "3", nullptr},
        {"interp create a; catch {a eval continue}", MOX_OK, "4", nullptr},
        {"interp create a; catch {a eval {return -code 7 seven}} m; set m", MOX_OK, "seven", nullptr},
        {"interp create a; a eval {error boom {} {MY CODE}}", MOX_ERROR, "boom", "MY CODE"},
        {"interp create a; a eval", MOX_ERROR, "wrong # args: should be \"a eval arg ?arg ...?\"", "MOX WRONGARGS"},
        {"interp eval a", MOX_ERROR, "wrong # args: should be \"interp eval path arg ?arg ...?\"", "MOX WRONGARGS"},
        {"interp eval nosuch {set x 1}", MOX_ERROR, "could not find interpreter \"nosuch\"",
            "MOX LOOKUP INTERP nosuch"},
        {"interp eval {} {set x 9}; set x", MOX_OK, "9", nullptr},
    };
    RUN_TABLE(cases);
}

// Follows one error across the border: message, code and trace must all arrive in the parent, and
// the trace must go on with the parent's own command.
TEST_F(MoxInterpCmd, ChildErrorsReachTheParentWithTheirInformation)
{
    // The failing command is on the second line of the child's script, so its trace entry differs
    // from the entry for the whole a eval command, and the two checks below can tell them apart.
    EvalOutcome outcome = Eval("interp create a\na eval {set y 1\nerror boom {} {MY CODE}}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "boom");
    EXPECT_EQ(outcome.errorCode, "MY CODE");
    EXPECT_NE(outcome.errorInfo.find("boom\n    while executing\n\"error boom {} {MY CODE}\""), std::string::npos)
            << outcome.errorInfo;
    // Only the beginning of the parent's command is matched, up to the end of the script's first
    // line, so the check does not depend on how the trace continues.
    EXPECT_NE(outcome.errorInfo.find("invoked from within\n\"a eval {set y 1"), std::string::npos)
            << outcome.errorInfo;
    // The code must also be in the parent's errorCode variable, where scripts look for it, and not
    // just in the outcome of the evaluation.
    EXPECT_EQ(Var("errorCode"), "MY CODE");
}

// ---- aliases ---------------------------------------------------------------------------------

TEST_F(MoxInterpCmd, AliasTable)
{
    // Alias loops are refused when an alias is defined and when one is renamed. With a -> b and c
    // -> a, renaming c to b would close the ring b -> a -> b. A refused definition leaves no
    // command behind, and a refused rename leaves c in place, still answering with its target a.
    // The check also follows aliases through other interpreters.
    const ScriptCase cases[] = {
        {"interp alias {} x {} x", MOX_ERROR, "cannot define or rename alias \"x\": would create a loop",
            "MOX OPERATION INTERP ALIASLOOP"},
        {"catch {interp alias {} x {} x}; x", MOX_ERROR, "invalid command name \"x\"", nullptr},
        {"catch {interp alias {} x {} x}; interp aliases", MOX_OK, "", nullptr},
        {"interp alias {} a {} b; interp alias {} b {} a", MOX_ERROR,
            "cannot define or rename alias \"b\": would create a loop", "MOX OPERATION INTERP ALIASLOOP"},
        {"interp alias {} a {} b; interp alias {} c {} a; rename c b", MOX_ERROR,
            "cannot define or rename alias \"b\": would create a loop", "MOX OPERATION INTERP ALIASLOOP"},
        {"interp alias {} a {} b; interp alias {} c {} a; catch {rename c b}; interp alias {} c", MOX_OK, "a",
            nullptr},
        {"interp create c; interp alias c x {} y; interp alias {} y c x", MOX_ERROR,
            "cannot define or rename alias \"y\": would create a loop", "MOX OPERATION INTERP ALIASLOOP"},
        {"interp alias {} l {} lappend v a; l b; l c; set v", MOX_OK, "a b a c", nullptr},
        {"interp alias {} l {} set x", MOX_OK, "l", nullptr},
        {"interp alias {} l {} set x; interp alias {} l", MOX_OK, "set x", nullptr},
        {"interp alias {} nosuch", MOX_OK, "", nullptr},
        {"interp alias {} l {} set x; interp alias {} l {}; interp aliases", MOX_OK, "", nullptr},
        {"interp alias {} l {} set x; interp alias {} l {} {}; l", MOX_ERROR, "invalid command name \"l\"", nullptr},
        {"interp alias {} l {} set x; interp alias {} l {}; interp alias {} l {}", MOX_ERROR,
            "alias \"l\" not found", "MOX LOOKUP ALIAS l"},
        {"interp alias {} l {} set x; rename l m; m 3; interp alias {} l", MOX_OK, "set x", nullptr},
        {"interp alias {} l {} set x; rename l {}; interp aliases", MOX_OK, "", nullptr},
        {"interp alias {} l {} set x; rename l m; interp alias {} l {} set y; interp alias {} ::l", MOX_OK,
            "set y", nullptr},
        {"interp alias {} s {} set; s", MOX_ERROR, "wrong # args: should be \"s varName ?newValue?\"",
            "MOX WRONGARGS"},
        {"interp alias {} l nosuch set x", MOX_ERROR, "could not find interpreter \"nosuch\"",
            "MOX LOOKUP INTERP nosuch"},
        {"interp alias {} l {} set x; interp alias nosuch l {}", MOX_ERROR, "could not find interpreter \"nosuch\"",
            "MOX LOOKUP INTERP nosuch"},
        {"interp alias {}", MOX_ERROR,
            "wrong # args: should be \"interp alias slavePath slaveCmd ?masterPath masterCmd? ?arg ...?\"",
            "MOX WRONGARGS"},
        {"interp alias {} a b", MOX_ERROR,
            "wrong # args: should be \"interp alias slavePath slaveCmd ?masterPath masterCmd? ?arg ...?\"",
            "MOX WRONGARGS"},
        {"interp create c; interp alias c get {} set v; set v 42; c eval get", MOX_OK, "42", nullptr},
        {"interp create c; interp alias c put {} set v; c eval {put 8}; set v", MOX_OK, "8", nullptr},
        {"interp create c; interp alias c fail {} error nope {} {E X}; c eval fail", MOX_ERROR, "nope", "E X"},
        {"interp create c; interp alias {} inner c set z; inner 4; c eval {set z}", MOX_OK, "4", nullptr},
        {"interp create c; c alias get set v; set v 9; c eval get", MOX_OK, "9", nullptr},
        {"interp create c; interp alias c x {} set; interp alias c x {} set y; c eval {x 3}; set y", MOX_OK, "3",
            nullptr},
        {"interp create c; c alias get set v; c alias get", MOX_OK, "set v", nullptr},
        {"interp create c; c alias get set v; c alias get {}; c aliases", MOX_OK, "", nullptr},
        {"interp create c; c alias get set v; c aliases", MOX_OK, "get", nullptr},
        {"interp create c; c alias", MOX_ERROR,
            "wrong # args: should be \"c alias aliasName ?targetName? ?arg ...?\"", "MOX WRONGARGS"},
        {"interp create c; interp alias c get {} set v; interp target c get", MOX_OK, "", nullptr},
        {"interp create c; interp create {c d}; interp alias {c d} f c set; interp target {c d} f", MOX_OK, "c",
            nullptr},
        {"interp create c; interp alias c f {} set; c eval {interp target {} f}", MOX_ERROR,
            "target interpreter for alias \"f\" in path \"\" is not my descendant",
            "MOX OPERATION INTERP TARGETSHROUDED"},
        {"interp target {} nosuch", MOX_ERROR, "alias \"nosuch\" in path \"\" not found",
            "MOX LOOKUP ALIAS nosuch"},
        {"interp target {}", MOX_ERROR, "wrong # args: should be \"interp target path alias\"", "MOX WRONGARGS"},
    };
    // An alias is looked up by the token returned at its creation, not by its current command
    // name. After "rename l m" the token l still belongs to the first alias, so a new alias l gets
    // the token ::l, and asking for ::l yields set y. Stored words go before those of the call:
    // with the target lappend v a, "l b" appends a and b, and "l c" appends a and c.
    RUN_TABLE(cases);
}

// ---- hidden commands -----------------------------------------------------------------------

TEST_F(MoxInterpCmd, HiddenTable)
{
    // A hidden command is stored under a token, by default its own name. "hide c set hset" stores
    // it as hset, so expose must be given hset and makes a command of that name, unless a second
    // name is given, as in "expose c set put". With -namespace the namespace need not exist: no
    // row creates foo, yet ::foo::y can be read afterwards.
    const ScriptCase cases[] = {
        {"interp create -safe c; interp hide c set; c eval {set x 1}", MOX_ERROR, "invalid command name \"set\"",
            "MOX LOOKUP COMMAND set"},
        {"interp create c; interp hide c set; interp hidden c", MOX_OK, "set", nullptr},
        {"interp create c; interp hidden c", MOX_OK, "", nullptr},
        {"interp create c; interp hide c set; interp invokehidden c set x 4", MOX_OK, "4", nullptr},
        {"interp create c; c hide set; c invokehidden set x 4; c invokehidden set x", MOX_OK, "4", nullptr},
        {"interp create c; interp hide c set; interp invokehidden c -global set x 5; interp invokehidden c set x",
            MOX_OK, "5", nullptr},
        {"interp create c; interp hide c set; interp invokehidden c -namespace foo set y 3;"
            " interp invokehidden c set ::foo::y", MOX_OK, "3", nullptr},
        {"interp create c; interp hide c set; interp invokehidden c -- set x 6", MOX_OK, "6", nullptr},
        {"interp create c; interp hide c set hset; interp expose c hset; c eval {hset x 2}", MOX_OK, "2", nullptr},
        {"interp create c; interp hide c set; interp expose c set put; c eval {put x 3}", MOX_OK, "3", nullptr},
        {"interp create c; interp expose c nosuch", MOX_ERROR, "unknown hidden command \"nosuch\"",
            "MOX LOOKUP HIDDENTOKEN nosuch"},
        {"interp create c; interp hide c nosuchcmd", MOX_ERROR, "can't hide \"nosuchcmd\": command doesn't exist",
            nullptr},
        {"interp create c; interp hide c set; interp invokehidden c", MOX_ERROR,
            "wrong # args: should be \"interp invokehidden path ?-namespace ns? ?-global? ?--? cmd ?arg ..?\"",
            "MOX WRONGARGS"},
        {"interp create c; interp invokehidden c -namespace", MOX_ERROR,
            "wrong # args: should be \"interp invokehidden path ?-namespace ns? ?-global? ?--? cmd ?arg ..?\"",
            "MOX WRONGARGS"},
        {"interp create c; c invokehidden", MOX_ERROR,
            "wrong # args: should be \"c invokehidden ?-namespace ns? ?-global? ?--? cmd ?arg ..?\"",
            "MOX WRONGARGS"},
        {"interp create c; interp invokehidden c -bogus set", MOX_ERROR,
            "bad option \"-bogus\": must be -global, -namespace, or --", "MOX LOOKUP INDEX option -bogus"},
        {"interp create c; interp invokehidden c nosuch", MOX_ERROR, "invalid hidden command name \"nosuch\"",
            "MOX LOOKUP HIDDENTOKEN nosuch"},
        {"interp create c; interp hide c set; interp invokehidden c error bad {} {B C}", MOX_ERROR,
            "invalid hidden command name \"error\"", nullptr},
        {"interp create c; interp hide c error; interp invokehidden c error bad {} {B C}", MOX_ERROR, "bad", "B C"},
        {"interp create c; interp hide c set; catch {interp invokehidden c break}", MOX_OK, "1", nullptr},
    };
    // Only hidden commands are looked up here; a visible one of the same name is no substitute.
    // That is why error has to be hidden before its own message and code B C come back, and why
    // the last row catches 1, a failed lookup, and not 3, the code of break.
    RUN_TABLE(cases);
}

// ---- safe interpreters --------------------------------------------------------------------

TEST_F(MoxInterpCmd, SafeTable)
{
    // Being safe removes commands from view and does not destroy them: the parent can still run
    // file through invokehidden. Variables are trimmed as well: env(HOME) cannot be read and
    // mox_platform loses os but keeps pointerSize, whose expected value 8 ties the table to 64-bit
    // builds. The clock and max rows show that these are aliases in a safe child.
    const ScriptCase cases[] = {
        {"interp create -safe s; s eval {file join a b}", MOX_ERROR, "invalid command name \"file\"", nullptr},
        {"interp create -safe s; s eval exit", MOX_ERROR, "invalid command name \"exit\"", nullptr},
        {"interp create -safe s; interp invokehidden s file join a b", MOX_OK, "a/b", nullptr},
        {"interp create -safe s; s eval {set env(HOME)}", MOX_ERROR, "can't read \"env(HOME)\": no such variable",
            nullptr},
        {"interp create -safe s; s eval {set mox_platform(os)}", MOX_ERROR,
            "can't read \"mox_platform(os)\": no such element in array", nullptr},
        {"interp create -safe s; s eval {set mox_platform(pointerSize)}", MOX_OK, "8", nullptr},
        {"interp create -safe s; interp alias s clock", MOX_OK, "clock", nullptr},
        {"interp create -safe s; interp alias s ::mox::mathfunc::max", MOX_OK, "::mox::mathfunc::max", nullptr},
        // Nothing hidden is reachable from inside, by any route.
        {"interp create -safe s; s eval {interp invokehidden {} exit}", MOX_ERROR,
            "not allowed to invoke hidden commands from safe interpreter", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp expose {} exit}", MOX_ERROR,
            "permission denied: safe interpreter cannot expose commands", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp hide {} set}", MOX_ERROR,
            "permission denied: safe interpreter cannot hide commands", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp marktrusted {}}", MOX_ERROR,
            "permission denied: safe interpreter cannot mark trusted", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp create t; t marktrusted}", MOX_ERROR,
            "permission denied: safe interpreter cannot mark trusted", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp create t; t invokehidden set x 1}", MOX_ERROR,
            "not allowed to invoke hidden commands from safe interpreter", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp create t; t expose exit}", MOX_ERROR,
            "permission denied: safe interpreter cannot expose commands", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp create t; t eval exit}", MOX_ERROR,
            "invalid command name \"exit\"", nullptr},
        {"interp create -safe s; s eval {interp create -- t; interp issafe t}", MOX_OK, "1", nullptr},
        {"interp create -safe s; s eval {interp alias {} e {} exit; e}", MOX_ERROR, "invalid command name \"exit\"",
            nullptr},
        {"interp create -safe s; s eval {rename exit foo}", MOX_ERROR,
            "can't rename \"exit\": command doesn't exist", nullptr},
        {"interp create -safe s; s eval {expr {[lsearch -exact [interp hidden] exit] >= 0}}", MOX_OK, "1", nullptr},
        {"interp create -safe s; expr {[lsearch -exact [interp hidden s] exit] >= 0}", MOX_OK, "1", nullptr},
        {"interp create -safe s; expr {[lsearch -exact [interp hidden s] file] >= 0}", MOX_OK, "1", nullptr},
        {"interp create -safe s; expr {[lsearch -exact [interp hidden s] source] >= 0}", MOX_OK, "1", nullptr},
        {"interp create -safe s; s eval {source /dev/null}", MOX_ERROR, "invalid command name \"source\"", nullptr},
        {"interp create -safe s; s eval {interp recursionlimit {} 5}", MOX_ERROR,
            "permission denied: safe interpreters cannot change recursion limit", "MOX OPERATION INTERP UNSAFE"},
        {"interp create -safe s; s eval {interp recursionlimit {}}", MOX_OK, "1000", nullptr},
        // Only an alias the parent made reaches a hidden or parent command.
        {"interp create -safe s; interp alias s pjoin {} file join; s eval {pjoin a b}", MOX_OK, "a/b", nullptr},
        {"interp create -safe s; interp marktrusted s; interp issafe s", MOX_OK, "0", nullptr},
        {"interp create -safe s; interp marktrusted s; s eval exit", MOX_ERROR, "invalid command name \"exit\"",
            nullptr},
        {"interp create -safe s; interp marktrusted s; s eval {interp invokehidden {} file join a b}", MOX_OK, "a/b",
            nullptr},
    };
    // Inside a safe interpreter an alias to exit can be defined, but calling it fails because the
    // target is looked up as a visible command. Reading the recursion limit or the list of hidden
    // commands is allowed; changing the limit is not. Marking the child as trusted does not bring
    // back what is hidden: exit stays unknown by name, but the child may now use invokehidden on
    // itself.
    RUN_TABLE(cases);
}

// Checks the same rule through the native calls, command by command, so that a failure names the
// command concerned.
TEST_F(MoxInterpCmd, SafeChildHidesEveryUnsafeCommandThatExists)
{
    static const char *const unsafe[] = {"cd", "encoding", "exec", "exit", "fconfigure", "glob", "load", "open",
        "pwd", "socket", "source", "unload", "file"};
    // A last argument of 1 makes the child safe and 0 makes an ordinary one, as the Mox_IsSafe
    // check at the end confirms.
    Mox_Interp *child = Mox_CreateSlave(interp, "s", 1);
    ASSERT_NE(child, nullptr);
    for (const char *name : unsafe) {
        EXPECT_EQ(Mox_FindCommand(child, name, nullptr, 0), nullptr) << name;
        // The list may name commands that this build does not have. The parent decides: what it
        // has must be hidden in the child, and what it lacks must not show up in the hidden table
        // either.
        bool existsInParent = Mox_FindCommand(interp, name, nullptr, 0) != nullptr;
        // The table pointer is tested first, so a child without a table counts as hiding nothing
        // and is not passed to the hash lookup.
        bool isHidden = child->hiddenCommands != nullptr && Mox_FindHashEntry(child->hiddenCommands, name) != nullptr;
        EXPECT_EQ(isHidden, existsInParent) << name;
    }
    EXPECT_EQ(Mox_GetVar2(child, "env", "HOME", MOX_GLOBAL_ONLY), nullptr);
    EXPECT_TRUE(Mox_IsSafe(child));
}

// ---- other subcommands --------------------------------------------------------------------

TEST_F(MoxInterpCmd, RecursionLimitDebugAndBgerrorTable)
{
    // Setting a limit returns the new value, so the second form of a row reads it back to prove
    // that it was stored. Frame debugging can be switched on but not off again: after -frame 1,
    // asking for -frame 0 still answers 1. In an error code a kind made of two words is one list
    // element, hence the braces around debug option.
    const ScriptCase cases[] = {
        {"interp recursionlimit {} 0", MOX_ERROR, "recursion limit must be > 0", "MOX OPERATION INTERP BADLIMIT"},
        {"interp recursionlimit {} x", MOX_ERROR, "expected integer but got \"x\"", "MOX VALUE NUMBER"},
        {"interp recursionlimit {}", MOX_OK, "1000", nullptr},
        {"interp create c; interp recursionlimit c 50", MOX_OK, "50", nullptr},
        {"interp create c; interp recursionlimit c 50; c recursionlimit", MOX_OK, "50", nullptr},
        {"interp create c; c recursionlimit 1 2", MOX_ERROR, "wrong # args: should be \"c recursionlimit ?newlimit?\"",
            "MOX WRONGARGS"},
        {"interp create c; interp debug c", MOX_OK, "-frame 0", nullptr},
        {"interp create c; interp debug c -frame", MOX_OK, "0", nullptr},
        {"interp create c; interp debug c -frame 1; interp debug c -frame 0", MOX_OK, "1", nullptr},
        {"interp create c; c debug -frame 1; c debug", MOX_OK, "-frame 1", nullptr},
        {"interp create c; interp debug c -bogus", MOX_ERROR, "bad debug option \"-bogus\": must be -frame",
            "MOX LOOKUP INDEX {debug option} -bogus"},
        {"interp create c; interp debug c -frame maybe", MOX_ERROR, "expected boolean value but got \"maybe\"",
            nullptr},
        {"interp bgerror {} {}", MOX_ERROR, "cmdPrefix must be list of length >= 1",
            "MOX OPERATION INTERP BGERRORFORMAT"},
        {"interp bgerror", MOX_ERROR, "wrong # args: should be \"interp bgerror path ?cmdPrefix?\"", "MOX WRONGARGS"},
        {"interp marktrusted", MOX_ERROR, "wrong # args: should be \"interp marktrusted path\"", "MOX WRONGARGS"},
    };
    RUN_TABLE(cases);
}

// ---- limits ---------------------------------------------------------------------------------

TEST_F(MoxInterpCmd, LimitTable)
{
    // Options are checked as a group before any is stored: after "-value 4 -granularity 0" fails,
    // -value is still empty. An empty value removes a limit. Milliseconds of 1000 or more are
    // carried into the seconds: 100 s and 2500 ms read back as 102 s and 500 ms. Milliseconds can
    // be cleared only together with the seconds and cannot be set while the seconds are being
    // cleared.
    const ScriptCase cases[] = {
        {"interp limit {} commands", MOX_ERROR, "limits on current interpreter inaccessible",
            "MOX OPERATION INTERP SELF"},
        {"interp create -safe c; interp limit c commands", MOX_OK, "-command {} -granularity 1 -value {}", nullptr},
        {"interp create -safe c; interp limit c commands -value 5; interp limit c commands -value", MOX_OK, "5",
            nullptr},
        {"interp create -safe c; c limit commands -value 5 -granularity 3; c limit commands", MOX_OK,
            "-command {} -granularity 3 -value 5", nullptr},
        {"interp create -safe c; interp limit c commands -value 5 -command {set hit 1}; interp limit c commands",
            MOX_OK, "-command {set hit 1} -granularity 1 -value 5", nullptr},
        {"interp create -safe c; interp limit c commands -value 5 -command {set hit 1};"
            " interp limit c commands -command {}; interp limit c commands -command", MOX_OK, "", nullptr},
        {"interp create -safe c; interp limit c commands -value 5; interp limit c commands -value {};"
            " interp limit c commands -value", MOX_OK, "", nullptr},
        {"interp create -safe c; interp limit c commands -value -1", MOX_ERROR,
            "command limit value must be at least 0", "MOX OPERATION INTERP BADVALUE"},
        {"interp create -safe c; interp limit c commands -value x", MOX_ERROR, "expected integer but got \"x\"",
            "MOX VALUE NUMBER"},
        {"interp create -safe c; interp limit c commands -granularity 0", MOX_ERROR,
            "granularity must be at least 1", "MOX OPERATION INTERP BADVALUE"},
        {"interp create -safe c; catch {interp limit c commands -value 4 -granularity 0};"
            " interp limit c commands -value", MOX_OK, "", nullptr},
        {"interp create -safe c; interp limit c commands -value 1 -granularity", MOX_ERROR,
            "wrong # args: should be \"interp limit c commands ?-option value ...?\"", "MOX WRONGARGS"},
        {"interp create -safe c; c limit commands -value 1 -granularity", MOX_ERROR,
            "wrong # args: should be \"c limit commands ?-option value ...?\"", "MOX WRONGARGS"},
        {"interp create -safe c; interp limit c commands -bogus 1", MOX_ERROR,
            "bad option \"-bogus\": must be -command, -granularity, or -value", "MOX LOOKUP INDEX option -bogus"},
        {"interp create -safe c; interp limit c bogus", MOX_ERROR,
            "bad limit type \"bogus\": must be commands or time", "MOX LOOKUP INDEX {limit type} bogus"},
        {"interp create -safe c; interp limit c time", MOX_OK,
            "-command {} -granularity 10 -milliseconds {} -seconds {}", nullptr},
        {"interp create -safe c; interp limit c time -seconds 100 -milliseconds 2500; interp limit c time", MOX_OK,
            "-command {} -granularity 10 -milliseconds 500 -seconds 102", nullptr},
        {"interp create -safe c; interp limit c time -seconds 100; interp limit c time -seconds {};"
            " interp limit c time -seconds", MOX_OK, "", nullptr},
        {"interp create -safe c; interp limit c time -milliseconds {}", MOX_ERROR,
            "may only reset -milliseconds if -seconds is also being reset", "MOX OPERATION INTERP BADUSAGE"},
        {"interp create -safe c; interp limit c time -seconds 5 -milliseconds {}", MOX_ERROR,
            "may only reset -milliseconds if -seconds is also being reset", "MOX OPERATION INTERP BADUSAGE"},
        {"interp create -safe c; interp limit c time -seconds {} -milliseconds 5", MOX_ERROR,
            "may only set -milliseconds if -seconds is not also being reset", "MOX OPERATION INTERP BADUSAGE"},
        {"interp create -safe c; interp limit c time -seconds -2", MOX_ERROR, "seconds must be at least 0",
            "MOX OPERATION INTERP BADVALUE"},
        {"interp create -safe c; interp limit c time -milliseconds -2", MOX_ERROR, "milliseconds must be at least 0",
            "MOX OPERATION INTERP BADVALUE"},
        {"interp create -safe c; interp limit c time -granularity 0", MOX_ERROR, "granularity must be at least 1",
            "MOX OPERATION INTERP BADVALUE"},
        // Enforcement.
        {"interp create -safe c; interp limit c commands -value 0; c eval {set x 1}", MOX_ERROR,
            "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 2; c eval {catch {set a 1; set a 2; set a 3};"
            " set b ok}", MOX_ERROR, "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 3 -command {interp limit c commands -value 1000};"
            " c eval {set a 1; set a 2; set a 3; set a 4; set a 5}", MOX_OK, "5", nullptr},
        {"interp create -safe c; interp limit c commands -value 3 -command {set hit yes};"
            " catch {c eval {set a 1; set a 2; set a 3; set a 4; set a 5}}; set hit", MOX_OK, "yes", nullptr},
        {"interp create -safe c; interp limit c commands -value 1; catch {c eval {set x 1; set x 2}};"
            " interp limit c commands -value 1000; c eval {set x 3}", MOX_OK, "3", nullptr},
        {"interp create -safe c; interp limit c commands -value 0; catch {c eval {set x 1}}; set ok parent",
            MOX_OK, "parent", nullptr},
        {"interp create -safe c; interp limit c time -seconds 0; c eval {set a 1; set a 1; set a 1; set a 1;"
            " set a 1; set a 1; set a 1; set a 1; set a 1; set a 1; set a 1}", MOX_ERROR, "time limit exceeded",
            "MOX LIMIT TIME"},
        {"interp create -safe c; interp limit c time -seconds 0 -granularity 1; c eval {set a 1}", MOX_ERROR,
            "time limit exceeded", "MOX LIMIT TIME"},
        // Runaway loops, with and without commands in their bodies.
        {"interp create -safe c; interp limit c commands -value 1000; c eval {while 1 {incr i}}", MOX_ERROR,
            "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 1000; c eval {while 1 {}}", MOX_ERROR,
            "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 1000; c eval {for {} 1 {} {}}", MOX_ERROR,
            "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 1000; c eval {while 1 {catch {while 1 {}}}}",
            MOX_ERROR, "command count limit exceeded", "MOX LIMIT COMMANDS"},
        {"interp create -safe c; interp limit c commands -value 5000; c eval {proc r {} {r}; r}", MOX_ERROR,
            "too many nested evaluations (infinite loop?)", "MOX LIMIT STACK"},
        {"interp create -safe c; interp limit c time -seconds 0; c eval {while 1 {}}", MOX_ERROR,
            "time limit exceeded", "MOX LIMIT TIME"},
        {"interp create -safe c; interp limit c commands -value 1000;"
            " c eval {set i 0; while {$i < 10} {incr i}; set i}", MOX_OK, "10", nullptr},
        {"interp create -safe c; interp limit c commands -value 1000; catch {c eval {while 1 {}}} m o;"
            " string match {command count limit exceeded\n*\n\"while 1 {}\"\n*} [dict get $o -errorinfo]",
            MOX_OK, "1", nullptr},
        // A child of a limited interpreter starts at command limit 0.
        {"interp create -safe c; interp limit c commands -value 1000; c eval {interp create d;"
            " interp limit d commands}", MOX_OK, "-command {} -granularity 1 -value 0", nullptr},
        {"interp create -safe c; interp limit c commands -value 1000; c eval {interp create d;"
            " catch {d eval {set x 1}} m; set m}", MOX_OK, "command count limit exceeded", nullptr},
    };
    // With the default time granularity of 10 a single command may pass before the clock is looked
    // at, so that row runs eleven; with granularity 1 one command is enough. A catch inside the
    // child does not swallow an exceeded limit, otherwise "set b ok" would run. Loops with an
    // empty body must use up the budget too, or "while 1 {}" would never stop. The recursive proc
    // has 5000 commands to spend and so meets the nesting limit first.
    RUN_TABLE(cases);
}

// Sets the limit through the native calls and then evaluates from the parent, so that both the
// child's counter and its state can be inspected after the failure.
TEST_F(MoxInterpCmd, CommandLimitStopsARunawayScript)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    // The limit is an absolute count and not an allowance for the next script. Creating the child
    // may already have used commands, so the budget of 100 is added to the current count.
    Mox_LimitSetCommands(child, static_cast<int>(child->commandCount) + 100);
    // Storing the number does not switch the limit on; this call does.
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    int64_t before = child->commandCount;
    EvalOutcome outcome = Eval("c eval {" + Repeat("set x 1", 100000) + "}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "command count limit exceeded");
    EXPECT_EQ(outcome.errorCode, "MOX LIMIT COMMANDS");
    // Of the 100000 commands only about the budgeted 100 may be counted. The bound leaves room for
    // two more, so a change in when the counter is raised relative to the test can break this
    // line.
    EXPECT_LE(child->commandCount - before, 102);
    EXPECT_TRUE(Mox_LimitExceeded(child));
    EXPECT_TRUE(Mox_LimitTypeExceeded(child, MOX_LIMIT_COMMANDS));
    // The reset takes away the exceeded state together with the limit. Without it the evaluation
    // below would fail at once, because the count is still at its old value.
    Mox_LimitTypeReset(child, MOX_LIMIT_COMMANDS);
    EXPECT_FALSE(Mox_LimitExceeded(child));
    EXPECT_EQ(Eval("c eval {set x 2}").result, "2");
}

// Shared by the handlers and the tests. Static data outlives a single test, so each test that
// checks it has to set it to zero first.
static int handlerCalls;

// Lifts the limit by the int that clientData points to, which lets the script go on. The int is
// read at each call, so it must live until the handler is removed or the interpreter is gone.
static void RaiseLimitHandler(void *clientData, Mox_Interp *interp)
{
    handlerCalls++;
    Mox_LimitSetCommands(interp, Mox_LimitGetCommands(interp) + *static_cast<int *>(clientData));
}

// Takes itself off the list while it is being called, naming the same function and client data it
// was added with. It leaves the limit alone, so the running script still fails.
static void RemovingHandler(void *clientData, Mox_Interp *interp)
{
    handlerCalls++;
    Mox_LimitRemoveHandler(interp, MOX_LIMIT_COMMANDS, RemovingHandler, clientData);
}

// Counts how often the delete callback of a handler has run, which shows when a removed handler is
// released.
static int deleteCalls;
static void CountDelete(void *) { deleteCalls++; }

// Two parts on one child: first a handler that keeps a script going by raising the limit, then one
// that removes itself and lets the script fail.
TEST_F(MoxInterpCmd, LimitHandlersRaiseTheLimitAndMayRemoveThemselves)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    int step = 10;
    handlerCalls = 0;
    deleteCalls = 0;
    Mox_LimitAddHandler(child, MOX_LIMIT_COMMANDS, RaiseLimitHandler, &step, CountDelete);
    Mox_LimitSetCommands(child, static_cast<int>(child->commandCount) + 5);
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    // Starting 5 above the current count and rising by 10, the limit stands at about 5, 15, 25, 35
    // and 45 while 40 commands run. That takes some four calls, so the check for at least three
    // leaves a margin.
    EXPECT_EQ(Eval("c eval {" + Repeat("set x 1", 40) + "}").code, MOX_OK);
    EXPECT_GE(handlerCalls, 3);
    // Outside a handler call the removal runs the delete callback at once, hence the count of 1.
    // It must also happen before the second part, where this handler would raise the limit again
    // and hide the failure expected there.
    Mox_LimitRemoveHandler(child, MOX_LIMIT_COMMANDS, RaiseLimitHandler, &step);
    EXPECT_EQ(deleteCalls, 1);

    handlerCalls = 0;
    Mox_LimitAddHandler(child, MOX_LIMIT_COMMANDS, RemovingHandler, nullptr, CountDelete);
    // A limit equal to the current count leaves no commands, so the next one trips it. The limit
    // type is still switched on from the first part.
    Mox_LimitSetCommands(child, static_cast<int>(child->commandCount));
    EXPECT_EQ(Eval("c eval {set x 1; set x 2}").code, MOX_ERROR);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(deleteCalls, 2);  // removed during its own call: freed by the runner
}

// Reads back what the setters store, then counts how many readiness tests ask for a real check.
TEST_F(MoxInterpCmd, LimitGranularityAndTimeAccessors)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Mox_LimitGetGranularity(child, MOX_LIMIT_COMMANDS), 1);
    EXPECT_EQ(Mox_LimitGetGranularity(child, MOX_LIMIT_TIME), 10);
    Mox_LimitSetGranularity(child, MOX_LIMIT_COMMANDS, 4);
    EXPECT_EQ(Mox_LimitGetGranularity(child, MOX_LIMIT_COMMANDS), 4);
    Mox_Time moment = {1234, 5678};
    Mox_LimitSetTime(child, &moment);
    Mox_Time read = {0, 0};
    Mox_LimitGetTime(child, &read);
    EXPECT_EQ(read.sec, 1234);
    EXPECT_EQ(read.usec, 5678);
    // A stored time has no effect until its type is switched on, in the same way as for the
    // command count.
    EXPECT_FALSE(Mox_LimitTypeEnabled(child, MOX_LIMIT_TIME));
    Mox_LimitTypeSet(child, MOX_LIMIT_TIME);
    EXPECT_TRUE(Mox_LimitTypeEnabled(child, MOX_LIMIT_TIME));
    // With a granularity of 4 only every fourth readiness test is due.
    Mox_LimitTypeReset(child, MOX_LIMIT_TIME);
    // Only the command limit may be on for the count below. The time limit has a granularity of 10
    // and could make a further test due, which would spoil the exact number.
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    int due = 0;
    for (int i = 0; i < 12; i++) {
        // Each call advances the ticker and returns 1 when a check is due. Twelve tests in a row
        // contain exactly three multiples of 4 wherever the ticker starts, so earlier commands in
        // the child do not matter.
        due += Mox_LimitReady(child);
    }
    EXPECT_EQ(due, 3);
}

// Uses a plain interpreter because nothing is evaluated. Each call dies in a process of its own,
// so the interpreter here stays usable for the next line and has to be deleted at the end. The
// number 7 stands for a limit type that does not exist.
TEST(MoxInterpLimitDeathTest, MisuseIsFatal)
{
    Mox_Interp *interp = Mox_CreateInterp();
    EXPECT_DEATH(Mox_LimitSetGranularity(interp, MOX_LIMIT_COMMANDS, 0), "limit granularity must be positive");
    EXPECT_DEATH(Mox_LimitGetGranularity(interp, 7), "unknown type of resource limit");
    EXPECT_DEATH(Mox_LimitAddHandler(interp, 7, RemovingHandler, nullptr, nullptr), "unknown type of resource limit");
    Mox_DeleteInterp(interp);
}

// Script callbacks live in the installer: deleting either side removes them.
TEST_F(MoxInterpCmd, ScriptLimitCallbacksDieWithEitherInterpreter)
{
    // Three orders of deletion. First the limited child goes while its installer, the parent,
    // stays. Then c installs a callback on its own child d, and deleting c takes installer and
    // target together. Last, d goes first while the installer c lives on.
    EXPECT_EQ(Eval("interp create -safe c; interp limit c commands -value 100 -command {set hit 1}").code, MOX_OK);
    EXPECT_EQ(Eval("interp delete c").code, MOX_OK);
    EXPECT_EQ(Eval("interp create -safe c; interp create {c d}; c eval {interp limit d commands -value 0"
            " -command {set hit 1}}; interp delete c").code, MOX_OK);
    // The expected error comes from the final query: d no longer exists, so c cannot find it. By
    // then a callback of the time type has been installed and its target deleted.
    EXPECT_EQ(Eval("interp create -safe c; interp create {c d}; c eval {interp limit d time -seconds 0"
            " -command {set hit 1}}; interp delete {c d}; c eval {interp limit d time}").code, MOX_ERROR);
}

// ---- cancellation -------------------------------------------------------------------------

TEST_F(MoxInterpCmd, CancelTable)
{
    // A cancel is remembered until the next evaluation, which fails with it. It is then used up,
    // so the third row gets 2 from its second evaluation. The -unwind option changes the code word
    // from ICANCEL to IUNWIND. The message is the last element of the error code list: "eval
    // canceled" needs braces because of its space, stop does not.
    const ScriptCase cases[] = {
        {"interp create -safe c; interp cancel c; c eval {set x 1}", MOX_ERROR, "eval canceled",
            "MOX CANCEL ICANCEL {eval canceled}"},
        {"interp create -safe c; interp cancel -unwind c stop; c eval {set x 1}", MOX_ERROR, "stop",
            "MOX CANCEL IUNWIND stop"},
        {"interp create -safe c; interp cancel -- c; catch {c eval {set x 1}}; c eval {set x 2}", MOX_OK, "2",
            nullptr},
        {"interp cancel -bogus", MOX_ERROR, "bad option \"-bogus\": must be -unwind or --",
            "MOX LOOKUP INDEX option -bogus"},
        {"interp cancel a b c", MOX_ERROR, "wrong # args: should be \"interp cancel ?-unwind? ?--? ?path? ?result?\"",
            "MOX WRONGARGS"},
        {"interp cancel nosuch", MOX_ERROR, "could not find interpreter \"nosuch\"", "MOX LOOKUP INTERP nosuch"},
        // A cancel of the parent reaches the child it is evaluating in.
        {"interp create c; interp alias c stopall {} interp cancel {} halted; c eval {stopall; set x 1}",
            MOX_ERROR, "halted", nullptr},
    };
    // In the last row c calls stopall, an alias that cancels the parent while the parent is
    // waiting for c eval. The child must notice it before its next command, and the parent's
    // message becomes the result.
    RUN_TABLE(cases);
}

// ---- the native interface -----------------------------------------------------------------

TEST_F(MoxInterpCmd, PathsParentsAndAliasesFromNativeCode)
{
    // Builds a chain parent -> a -> b, so that paths and aliases can be tested over one level and
    // over two.
    ASSERT_EQ(Eval("interp create a; interp create {a b}").code, MOX_OK);
    Mox_Interp *a = Mox_GetSlave(interp, "a");
    Mox_Interp *b = Mox_GetSlave(interp, "a b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Mox_GetMaster(b), a);
    EXPECT_EQ(Mox_GetMaster(a), interp);
    // The top interpreter has no parent, and a null argument is accepted and gives null as well.
    EXPECT_EQ(Mox_GetMaster(interp), nullptr);
    EXPECT_EQ(Mox_GetMaster(nullptr), nullptr);
    // The path is left as the result of the interpreter that asks, relative to it: b seen from the
    // top is "a b", and an interpreter seen from itself is the empty path. Looking upwards, from b
    // to a, is an error.
    ASSERT_EQ(Mox_GetInterpPath(interp, b), MOX_OK);
    EXPECT_STREQ(Mox_GetStringResult(interp), "a b");
    ASSERT_EQ(Mox_GetInterpPath(a, a), MOX_OK);
    EXPECT_STREQ(Mox_GetStringResult(a), "");
    EXPECT_EQ(Mox_GetInterpPath(b, a), MOX_ERROR);
    EXPECT_EQ(Mox_GetInterpPath(interp, nullptr), MOX_ERROR);
    EXPECT_EQ(Mox_GetSlave(interp, "nosuch"), nullptr);
    EXPECT_STREQ(Mox_GetStringResult(interp), "could not find interpreter \"nosuch\"");

    // These words are put before the caller's own. "put x; put y" in b therefore becomes "lappend
    // v w x" and "lappend v w y" in the parent, and v ends as w x w y.
    const char *prefix[] = {"v", "w"};
    ASSERT_EQ(Mox_CreateAlias(b, "put", interp, "lappend", 2, prefix), MOX_OK);
    ASSERT_EQ(Mox_EvalEx(b, "put x; put y", -1, 0), MOX_OK);
    EXPECT_EQ(Var("v"), "w x w y");
    Mox_Interp *targetInterp = nullptr;
    const char *targetCmd = nullptr;
    int argc = 0;
    const char **argv = nullptr;
    // The counts and vectors describe only the stored words; the target command comes back
    // separately and is not part of argv.
    ASSERT_EQ(Mox_GetAlias(b, "put", &targetInterp, &targetCmd, &argc, &argv), MOX_OK);
    EXPECT_EQ(targetInterp, interp);
    EXPECT_STREQ(targetCmd, "lappend");
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "v");
    EXPECT_STREQ(argv[1], "w");
    // The vector of strings is allocated for the caller, who frees it with this one call. The
    // object vector read next is not freed here.
    Mox_Free(argv);
    int objc = 0;
    Mox_Obj **objv = nullptr;
    // Null may be passed for outputs that are not wanted.
    ASSERT_EQ(Mox_GetAliasObj(b, "put", nullptr, nullptr, &objc, &objv), MOX_OK);
    ASSERT_EQ(objc, 2);
    EXPECT_STREQ(Mox_GetString(objv[1]), "w");
    EXPECT_EQ(Mox_GetAlias(b, "nosuch", nullptr, nullptr, nullptr, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetStringResult(b), "alias \"nosuch\" not found");

    Mox_Obj *words[] = {Mox_NewStringObj("z", -1)};
    // A new object starts without references, so the test holds one during the call and gives it
    // up right after. The alias has to keep its own reference: setz is used only after this one
    // has been released, and it must still find the word z.
    Mox_IncrRefCount(words[0]);
    ASSERT_EQ(Mox_CreateAliasObj(interp, "setz", a, "set", 1, words), MOX_OK);
    Mox_DecrRefCount(words[0]);
    // The alias runs in a as "set z 12", and reading z there proves that the assignment did not
    // land in the parent.
    EXPECT_EQ(Eval("setz 12; a eval {set z}").result, "12");
    // The loop check applies to the native call too, even for an alias that names itself with no
    // extra words.
    EXPECT_EQ(Mox_CreateAlias(interp, "loop", interp, "loop", 0, nullptr), MOX_ERROR);
    EXPECT_STREQ(Mox_GetStringResult(interp), "cannot define or rename alias \"loop\": would create a loop");
}

// Deletes the child through the native call and not through its command, then checks that the
// parent has dropped its entry, its command and its alias.
TEST_F(MoxInterpCmd, DeletingAChildDirectlyForgetsIt)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 0);
    ASSERT_NE(child, nullptr);
    // One alias in each direction: up sits in the child and points to the parent, down sits in the
    // parent and points to the child. Both sides have to be cleared when the child goes.
    ASSERT_EQ(Eval("interp alias c up {} set q; interp alias {} down c set r").code, MOX_OK);
    Mox_DeleteInterp(child);
    EXPECT_EQ(Eval("interp exists c").result, "0");
    EXPECT_EQ(Eval("down 1").result, "invalid command name \"down\"");
    EXPECT_EQ(Mox_FindCommand(interp, "c", nullptr, 0), nullptr);
}

// A parent deleted while its child is still being used from native code
// must leave the child's aliases into it gone, not dangling.
TEST_F(MoxInterpCmd, ChildOutlivingItsParent)
{
    // Builds two levels so that deleting p from the top also deletes c, which sits below it and
    // has an alias into it.
    Mox_Interp *parent = Mox_CreateSlave(interp, "p", 0);
    ASSERT_NE(parent, nullptr);
    Mox_Interp *child = Mox_CreateSlave(parent, "c", 0);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(Mox_CreateAlias(child, "up", parent, "set", 0, nullptr), MOX_OK);
    // Keeps the child's memory after the deletion, so that the checks below can still look at it.
    // Every use of child has to come before the matching Mox_Release, as nothing else here holds
    // it.
    Mox_Preserve(child);
    ASSERT_EQ(Eval("interp delete p").code, MOX_OK);
    EXPECT_TRUE(Mox_InterpDeleted(child));
    // The link upwards has to be cleared along with the parent, or this call would return a
    // deleted interpreter.
    EXPECT_EQ(Mox_GetMaster(child), nullptr);
    EXPECT_EQ(Mox_FindCommand(child, "up", nullptr, 0), nullptr);
    Mox_Release(child);
}

// ---- calls across interpreters are bounded --------------------------------------------------

static int NestCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    // Each call makes a child x, gives it this same command and runs it there, so every step goes
    // one interpreter deeper. The recursion has no end of its own and relies on the nesting limit;
    // an error from creating the child or from deeper levels is passed straight up.
    Mox_Interp *child = Mox_CreateSlave(interp, "x", 1);
    if (child == nullptr) {
        return MOX_ERROR;
    }
    (void)Mox_CreateObjCommand(child, "nest", NestCmd, nullptr, nullptr);
    return Mox_EvalEx(interp, "x eval nest", -1, 0);
}

TEST_F(MoxInterpCmd, ChildrenCreatingChildrenWithoutEndFailCleanly)
{
    // Children take over the recursion limit of their parent, and a low one keeps the chain short.
    // The depth must be counted along the whole chain: each interpreter holds only a few
    // evaluations, so a separate count for each would never reach 200.
    ASSERT_EQ(Eval("interp recursionlimit {} 200").code, MOX_OK);
    (void)Mox_CreateObjCommand(interp, "nest", NestCmd, nullptr, nullptr);
    EvalOutcome outcome = Eval("nest");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(outcome.errorCode, "MOX LIMIT STACK");
}

TEST_F(MoxInterpCmd, AliasesBouncingBetweenInterpretersFailCleanly)
{
    // These rings are not found when the alias is defined, because the target is c or interp, a
    // real command and not another alias. At run time pong in c calls "c eval pong" in the parent,
    // which runs pong in c again, so only the nesting limit ends it. The second row takes the same
    // route through the hidden command table.
    const ScriptCase cases[] = {
        {"interp create c; interp alias c pong {} c eval pong; c eval pong", MOX_ERROR,
            "too many nested evaluations (infinite loop?)", "MOX LIMIT STACK"},
        {"interp create c; interp alias c pong {} interp invokehidden c pong; interp hide c pong;"
            " interp invokehidden c pong", MOX_ERROR, "too many nested evaluations (infinite loop?)",
            "MOX LIMIT STACK"},
    };
    RUN_TABLE(cases);
}

// Holds the client data of the handler to be removed. It is used only as an address for matching
// and is not followed as an interpreter.
static Mox_Interp *removeTarget;

// Removes another handler that has not had its turn, then raises the limit by 1000 so that the
// script can finish. The handler is identified by function and client data together, so
// removeTarget must be the address given when it was added.
static void RemoveOtherHandler(void *, Mox_Interp *interp)
{
    handlerCalls++;
    Mox_LimitRemoveHandler(interp, MOX_LIMIT_COMMANDS, RaiseLimitHandler, removeTarget);
    Mox_LimitSetCommands(interp, Mox_LimitGetCommands(interp) + 1000);
}

// Checks that the run over the handlers survives the loss of an entry that it was about to visit.
TEST_F(MoxInterpCmd, AHandlerMayRemoveTheNextOneWhileRunning)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    static int step = 1;
    // The address of step is the client data used for RaiseLimitHandler below; the cast only fits
    // it to the type of the variable.
    removeTarget = reinterpret_cast<Mox_Interp *>(&step);
    handlerCalls = 0;
    deleteCalls = 0;
    Mox_LimitAddHandler(child, MOX_LIMIT_COMMANDS, RaiseLimitHandler, &step, CountDelete);
    // Added last but called first: the call count of 1 holds only if the newer handler runs before
    // the older one. If the order were reversed, the older one would run and be counted too.
    Mox_LimitAddHandler(child, MOX_LIMIT_COMMANDS, RemoveOtherHandler, nullptr, CountDelete);
    Mox_LimitSetCommands(child, static_cast<int>(child->commandCount));
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    EXPECT_EQ(Eval("c eval {set x 1; set x 2}").result, "2");
    EXPECT_EQ(handlerCalls, 1);     // the removed one never ran
    // The one deletion belongs to the removed handler. The other is still registered on the child
    // at this point.
    EXPECT_EQ(deleteCalls, 1);
}

// The readiness ticker and the command budget are 64-bit: a long-lived
// interpreter passes 2^31 readiness tests and commands.
TEST_F(MoxInterpCmd, LimitCountersDoNotWrap)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    // The test reaches into the child's limit record because the ticker cannot be brought near
    // 2^31 by real evaluations in reasonable time.
    InterpLimits *limits = static_cast<InterpLimits *>(child->limits);
    Mox_LimitSetGranularity(child, MOX_LIMIT_COMMANDS, 3);
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    limits->granularityTicker = INT32_MAX - 1;     // the next tests pass 2^31
    int due = 0;
    for (int i = 0; i < 6; i++) {
        due += Mox_LimitReady(child);
    }
    // The six tests take the ticker from 2147483647 to 2147483652. Of these, 2147483649 and
    // 2147483652 are divisible by 3, so two are due. A 32-bit counter would have left its range
    // after the first.
    EXPECT_EQ(due, 2);
    EXPECT_GT(limits->granularityTicker, static_cast<int64_t>(INT32_MAX));

    ASSERT_EQ(Eval("interp limit c commands -value 5000000000").code, MOX_OK);
    // The native getter returns an int, so a larger limit is reported as INT_MAX. The script
    // command must still show the full value; cut to 32 bits, 5000000000 would become 705032704.
    EXPECT_EQ(Mox_LimitGetCommands(child), INT_MAX);        // clamped, not truncated
    EXPECT_EQ(Eval("interp limit c commands -value").result, "5000000000");
    EXPECT_EQ(Eval("c eval {set x ok}").result, "ok");
    // Moves the counter one past the limit directly, since running that many commands is not
    // practical. The comparison has to use all 64 bits on both sides.
    child->commandCount = INT64_C(5000000001);
    EvalOutcome outcome = Eval("c eval {set x 1}");
    EXPECT_EQ(outcome.result, "command count limit exceeded");
    EXPECT_EQ(outcome.errorCode, "MOX LIMIT COMMANDS");
}

// A child made under a limited parent answers to the parent's limits even
// when its own copies are removed, and so do children made before the limit.
TEST_F(MoxInterpCmd, DescendantsAnswerToTheirAncestorsLimits)
{
    // The child early exists before p is limited, so it cannot have copied any limit. What stops
    // it must come from looking at its ancestor.
    Mox_Interp *parent = Mox_CreateSlave(interp, "p", 1);
    ASSERT_NE(parent, nullptr);
    Mox_Interp *early = Mox_CreateSlave(parent, "early", 1);
    ASSERT_NE(early, nullptr);
    Mox_LimitSetCommands(parent, static_cast<int>(parent->commandCount) + 200);
    Mox_LimitTypeSet(parent, MOX_LIMIT_COMMANDS);
    // The loop runs in early but uses up the budget of p. The limit of 200 above the current count
    // leaves enough for the commands that start it.
    EXPECT_EQ(Eval("p eval {early eval {while 1 {}}}").result, "command count limit exceeded");
    EXPECT_TRUE(Mox_LimitTypeExceeded(parent, MOX_LIMIT_COMMANDS));
    EXPECT_FALSE(Mox_LimitTypeExceeded(early, MOX_LIMIT_COMMANDS));  // its own limit was never set
    EXPECT_TRUE(Mox_LimitExceeded(early));                           // but its ancestor's holds it
    // Lifting the limit on p also frees early, which had no exceeded state of its own to clear.
    Mox_LimitTypeReset(parent, MOX_LIMIT_COMMANDS);
    EXPECT_FALSE(Mox_LimitExceeded(early));
    EXPECT_EQ(Eval("p eval {early eval {set x free}}").result, "free");
}

// Serves both rows of the ensemble below. Its fixed result shows that the real command was
// reached, whether by name or as a hidden command.
static int ReachCmd(void *, Mox_Interp *interp, int, Mox_Obj *const[])
{
    Mox_SetObjResult(interp, Mox_NewStringObj("reached", -1));
    return MOX_OK;
}

// Rows flagged unsafe are hidden whether the ensemble is made before the
// interpreter becomes safe or after.
TEST_F(MoxInterpCmd, UnsafeEnsembleRowsAreHiddenInSafeInterpreters)
{
    // The last field marks a row as unsafe, and a row of null pointers ends the table. Both
    // commands share one function, so the flag is the only difference that can decide which of
    // them is hidden.
    static const MoxEnsembleRow rows[] = {
        {"harmless", ReachCmd, nullptr, nullptr, nullptr, 0},
        {"reach", ReachCmd, nullptr, nullptr, nullptr, 1},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    Mox_Interp *before = Mox_CreateSlave(interp, "before", 0);
    ASSERT_NE(before, nullptr);
    (void)MoxMakeEnsemble(before, "probe", rows);
    // While the interpreter is still an ordinary one, the flagged row works. This shows that the
    // later failure comes from Mox_MakeSafe and not from a broken ensemble.
    ASSERT_EQ(Mox_EvalEx(before, "probe reach", -1, 0), MOX_OK);
    (void)Mox_MakeSafe(before);
    Mox_Interp *after = Mox_CreateSlave(interp, "after", 1);
    ASSERT_NE(after, nullptr);
    (void)MoxMakeEnsemble(after, "probe", rows);
    for (Mox_Interp *child : {before, after}) {
        EXPECT_EQ(Mox_EvalEx(child, "probe harmless", -1, 0), MOX_OK);
        EXPECT_EQ(Mox_EvalEx(child, "probe reach", -1, 0), MOX_ERROR);
        // The ensemble keeps its entry for reach and passes the call on to the full command name.
        // That name is what cannot be found, hence the message about the command and not about a
        // bad subcommand.
        EXPECT_STREQ(Mox_GetStringResult(child), "invalid command name \"::mox::probe::reach\"");
        EXPECT_EQ(Mox_EvalEx(child, "::mox::probe::reach", -1, 0), MOX_ERROR);
    }
    // Hidden names have single colons and no leading ones: ::mox::probe::reach is stored as
    // mox:probe:reach. Calling both from the parent shows that the command was moved and not
    // deleted, in either order of creation.
    EXPECT_EQ(Eval("list [interp invokehidden before mox:probe:reach] [interp invokehidden after mox:probe:reach]").result,
            "reached reached");
}

TEST_F(MoxInterpCmd, ASafeRootKeepsItsOwnClock)
{
    // A safe child gets clock as an alias into its parent. This interpreter has no parent to point
    // to, so its clock must go on working by itself after Mox_MakeSafe.
    Mox_Interp *root = Mox_CreateInterp();
    (void)Mox_MakeSafe(root);
    // Second 0 in GMT falls in 1970, which makes the result independent of the local time zone.
    EXPECT_EQ(Mox_EvalEx(root, "clock format 0 -gmt 1 -format %Y", -1, 0), MOX_OK);
    EXPECT_STREQ(Mox_GetStringResult(root), "1970");
    EXPECT_EQ(Mox_EvalEx(root, "info nameofexecutable", -1, 0), MOX_ERROR);
    Mox_DeleteInterp(root);
}

// A child waiting in after is reached by a cancel from another thread. The
// canceler starts once the child is about to wait and repeats its request
// until the wait has ended; without the check in the wait the test would
// not end.
static std::atomic<bool> childIsWaiting{false};

// Called by the child's script just before its wait. It tells the other thread that evaluation has
// started, so that the cancel does not come too early and hit the first command.
static int GoCmd(void *, Mox_Interp *, int, Mox_Obj *const[])
{
    childIsWaiting = true;
    return MOX_OK;
}

TEST_F(MoxInterpCmd, ACancelReachesAChildWaitingInAfter)
{
    Mox_Interp *child = Mox_CreateSlave(interp, "c", 1);
    ASSERT_NE(child, nullptr);
    (void)Mox_CreateObjCommand(child, "go", GoCmd, nullptr, nullptr);
    // The flag is static and would still be set if the test ran twice in one process.
    childIsWaiting = false;
    // Captured by reference in the thread, so it has to outlive it. Between starting the thread
    // and the join there must be no early return such as a failing ASSERT, because destroying a
    // thread that can still be joined ends the program.
    std::atomic<bool> isDone{false};
    std::thread canceler([child, &isDone] {
        // The second condition lets the thread finish when the script fails before it reaches go;
        // otherwise it would spin here for good and the join would not return.
        while (!childIsWaiting.load() && !isDone.load()) {
            std::this_thread::yield();
        }
        while (!isDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)Mox_CancelEval(child, nullptr, nullptr, 0);
        }
    });
    EvalOutcome outcome = Eval("c eval {go; after 600000}");
    // This must come before the join, because the thread leaves its loops only when it sees the
    // flag. The join in turn comes before the fixture is torn down, so no cancel can reach a child
    // that has been deleted.
    isDone = true;
    canceler.join();
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "eval canceled");
    EXPECT_EQ(outcome.errorCode, "MOX CANCEL ICANCEL {eval canceled}");
}
