// The dict subcommands that evaluate scripts, run through the evaluator.
#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

namespace {

// Runs dict subcommands as stand-alone commands in a fresh interpreter and compares the completion
// code and result of small scripts. This template gives a procedure written for the non-recursive
// evaluator an ordinary command entry, by handing it to Mox_NRCallObjProc; the fixture registers
// both forms under one name. Most tests walk a table of scripts in one interpreter, so variables
// left by a row are visible to the next and the row order matters. Checks on error traces call
// ErrorInfo right after a failing Eval, before another script replaces the state.
template <Mox_ObjCmdProc *nreProc>
int ValueForm(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, nreProc, clientData, objc, objv);
}

// Lets a script body remove a variable. A missing variable leaves a message in the interpreter,
// but a wrong word count returns MOX_ERROR without one.
int UnsetVarCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return objc == 2 ? Mox_UnsetVar2(interp, Mox_GetString(objv[1]), nullptr, MOX_LEAVE_ERR_MSG) : MOX_ERROR;
}

class MoxDictScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        interp = Mox_CreateInterp();
        // The names chosen here show up in the expected usage messages, such as "dictfor {keyVar
        // valueVar} ...", while the error traces say "dict for" whatever the command is called.
        Mox_NRCreateCommand(interp, "dictfor", ValueForm<MoxDictForNRCmd>, MoxDictForNRCmd, nullptr, nullptr);
        Mox_NRCreateCommand(interp, "dictmap", ValueForm<MoxDictMapNRCmd>, MoxDictMapNRCmd, nullptr, nullptr);
        Mox_NRCreateCommand(interp, "dictupdate", MoxDictUpdateCmd, MoxDictUpdateNRCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "dictfilter", MoxDictFilterCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "dictlappend", MoxDictLappendCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "dictset", MoxDictSetCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "dictget", MoxDictGetCmd, nullptr, nullptr);
        Mox_NRCreateCommand(interp, "dictwith", MoxDictWithCmd, MoxDictWithNRCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "unsetvar", UnsetVarCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "dictincr", MoxDictIncrCmd, nullptr, nullptr);
    }
    void TearDown() override { Mox_DeleteInterp(interp); }

    // Holds a copy of the result text, so an outcome stays valid after later evaluations and two
    // of them can be compared.
    struct Outcome {
        int code;
        std::string result;
    };
    Outcome Eval(const std::string &script)
    {
        int code = Mox_EvalEx(interp, script.data(), static_cast<int>(script.size()), 0);
        return {code, Mox_GetString(Mox_GetObjResult(interp))};
    }
    // Fetches the trace of the last failure from the return options, or an empty string if the
    // options have no such key. Call it directly after the failing Eval.
    std::string ErrorInfo()
    {
        Mox_Obj *options = Mox_GetReturnOptions(interp, MOX_ERROR);
        Mox_IncrRefCount(options);
        Mox_Obj *keyObj = Mox_NewStringObj("-errorinfo", -1);
        Mox_IncrRefCount(keyObj);
        Mox_Obj *infoObj = nullptr;
        EXPECT_EQ(Mox_DictObjGet(nullptr, options, keyObj, &infoObj), MOX_OK);
        // infoObj is borrowed from options, so its text is copied before options is released.
        std::string info = infoObj != nullptr ? Mox_GetString(infoObj) : "";
        Mox_DecrRefCount(keyObj);
        Mox_DecrRefCount(options);
        return info;
    }
    Mox_Interp *interp = nullptr;
};

}  // namespace

TEST_F(MoxDictScript, ForVisitsPairsInOrder)
{
    // The loops leave their traces in variables that the following row reads. With break after the
    // first pair, got holds only a. With continue, the append under the key never is skipped for
    // both pairs, so skip has just the key l. An empty dictionary must not run its body at all, or
    // the error in it would surface.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"dictfor {k v} {a 1 b 2 c 3} {dictlappend seen keys $k; dictlappend seen values $v}", "", MOX_OK},
        {"dictget $seen", "keys {a b c} values {1 2 3}", MOX_OK},
        {"set n {}; dictfor {k v} {a 1 b 2 c 3} {if0 $k}", "invalid command name \"if0\"", MOX_ERROR},
        {"dictfor {k v} {a 1 b 2 c 3} {dictlappend got l $k; break}", "", MOX_OK},
        {"dictget $got l", "a", MOX_OK},
        {"dictfor {k v} {a 1 b 2} {dictlappend skip l $k; continue; dictlappend skip never 1}", "", MOX_OK},
        {"dictget $skip", "l {a b}", MOX_OK},
        {"dictfor {k v} {} {error never}", "", MOX_OK},
        {"dictfor {k} {a 1} {}", "must have exactly two variable names", MOX_ERROR},
        {"dictfor {k v} {a} {}", "missing value to go with key", MOX_ERROR},
        {"dictfor {k v} {a 1}", "wrong # args: should be \"dictfor {keyVar valueVar} dictionary script\"", MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
}

TEST_F(MoxDictScript, OtherCodesPassThroughUnchanged)
{
    // The body is first evaluated on its own and the loops must match that outcome, so the test
    // does not depend on which number the evaluator reports for a return at top level.
    for (const std::string body : {"return early", "return -code 7 custom"}) {
        Outcome direct = Eval(body);
        Outcome looped = Eval("dictfor {k v} {a 1 b 2} {" + body + "}");
        EXPECT_EQ(looped.code, direct.code) << body;
        EXPECT_EQ(looped.result, direct.result) << body;
        Outcome mapped = Eval("dictmap {k v} {a 1 b 2} {" + body + "}");
        EXPECT_EQ(mapped.code, direct.code) << body;
        EXPECT_EQ(mapped.result, direct.result) << body;
    }
}

TEST_F(MoxDictScript, ForBodyErrorGainsItsLine)
{
    Outcome outcome = Eval("dictfor {k v} {a 1} {\n  set k\n  error boom\n}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "boom");
    EXPECT_NE(ErrorInfo().find("\n    (\"dict for\" body line 3)"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, BodyMayChangeTheIteratedVariable)
{
    // The loop walks the value $d had when the command was called. The body rewrites a to x1 and b
    // to x2 and appends new, but new is not visited; otherwise its value would have become x1.
    Outcome outcome = Eval("set d {a 1 b 2}; dictfor {k v} $d {dictset d $k x$v; dictset d new 1}; set d");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "a x1 b x2 new 1");
}

TEST_F(MoxDictScript, MapCollectsResults)
{
    // The key of a collected pair is read from the variable after the body has run, so setting k
    // to new$k yields newa and newb. A continue adds no pair, and the break comes at the first
    // pair, before anything has been collected.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"dictmap {k v} {a 1 b 2} {set v x$v}", "a x1 b x2", MOX_OK},
        {"dictmap {k v} {a 1 b 2} {set k new$k; set v}", "newa 1 newb 2", MOX_OK},
        {"dictmap {k v} {a 1 b 2} {continue}", "", MOX_OK},
        {"dictmap {k v} {a 1 b 2} {break}", "", MOX_OK},
        {"dictmap {k v} {a 1 b 2} {error bad}", "bad", MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
    // Evaluated once more outside the table, so that the trace read next belongs to this failure.
    Eval("dictmap {k v} {a 1} {error bad}");
    EXPECT_NE(ErrorInfo().find("\n    (\"dict map\" body line 1)"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, FilterKeepsMatchingPairs)
{
    // Several patterns select a pair if one of them matches, and the result keeps the order of the
    // dictionary: b a* yields ab, b, abc. No pattern selects nothing. The type may be abbreviated,
    // as v for value. A script keeps the pairs for which it returns a true boolean, so b 0 is
    // dropped and maybe is an error. The malformed dictionary {a} is tried with a plain key, a
    // glob pattern and a script, and must be rejected by all three.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"dictfilter {ab 1 b 2 abc 3} key a*", "ab 1 abc 3", MOX_OK},
        {"dictfilter {ab 1 b 2 abc 3} key b", "b 2", MOX_OK},
        {"dictfilter {ab 1 b 2 abc 3} key zz", "", MOX_OK},
        {"dictfilter {ab 1 b 2 abc 3} key", "", MOX_OK},
        {"dictfilter {ab 1 b 2 abc 3} key b a*", "ab 1 b 2 abc 3", MOX_OK},
        {"dictfilter {a x1 b y c x2} value x*", "a x1 c x2", MOX_OK},
        {"dictfilter {a x1 b y} v y", "b y", MOX_OK},
        {"dictfilter {a 1 b 0 c 1} script {k v} {set v}", "a 1 c 1", MOX_OK},
        {"dictfilter {a 1 b 0 c 1} script {k v} {break}", "", MOX_OK},
        {"dictfilter {a 1 b 0 c 1} script {k v} {continue}", "", MOX_OK},
        {"dictfilter {a 1 b maybe} script {k v} {set v}", "expected boolean value but got \"maybe\"", MOX_ERROR},
        {"dictfilter {a 1} script {k} {set v}", "must have exactly two variable names", MOX_ERROR},
        {"dictfilter {a 1} script {k v}",
                "wrong # args: should be \"dictfilter dictionary script {keyVar valueVar} filterScript\"",
                MOX_ERROR},
        {"dictfilter {a 1} bogus", "bad filterType \"bogus\": must be key, script, or value", MOX_ERROR},
        {"dictfilter {a} key a", "missing value to go with key", MOX_ERROR},
        {"dictfilter {a} key a*", "missing value to go with key", MOX_ERROR},
        {"dictfilter {a} script {k v} {set v}", "missing value to go with key", MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
    // As with the loops, the code of a bare return serves as the reference for the filtered one.
    Outcome direct = Eval("return -code 7 x");
    Outcome filtered = Eval("dictfilter {a 1 b 2} script {k v} {return -code 7 x}");
    EXPECT_EQ(filtered.code, direct.code);
    EXPECT_EQ(filtered.result, direct.result) << "other codes pass through";
    Eval("dictfilter {a 1} script {k v} {error oops}");
    EXPECT_NE(ErrorInfo().find("\n    (\"dict filter\" script line 1)"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, UpdateWritesVariablesBack)
{
    // The first body fails at set done, yet the next row finds 10 and 20 in d, so variables are
    // written back after an error too. Key c is absent at first and is added because the body set
    // z. In the row that stores [set d] in x, the body still reads the old dictionary; the
    // write-back comes after it and nests that text under a.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"set d {a 1 b 2}; dictupdate d a x b y {set x 10; set y 20; set done}", "can't read \"done\": no such variable",
                MOX_ERROR},
        {"set d", "a 10 b 20", MOX_OK},
        {"dictupdate d a x c z {set z 3; set x}", "10", MOX_OK},
        {"set d", "a 10 b 20 c 3", MOX_OK},
        {"dictupdate d a x {set x [set d]}", "a 10 b 20 c 3", MOX_OK},
        {"dictget $d a", "a 10 b 20 c 3", MOX_OK},
        {"dictupdate nosuch a x {}", "can't read \"nosuch\": no such variable", MOX_ERROR},
        {"set e {a}; dictupdate e a x {}", "missing value to go with key", MOX_ERROR},
        {"dictupdate d a x", "wrong # args: should be \"dictupdate varName key varName ?key varName ...? script\"",
                MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
    Eval("set d {a 1}; dictupdate d a x {error inside}");
    EXPECT_NE(ErrorInfo().find("\n    (body of \"dict update\")"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, WithExposesKeysAsVariables)
{
    // Only keys that were in the dictionary are written back, so the new variable c does not enter
    // d, and unsetting b removes its key. With the path x, just the inner dictionary is opened and
    // updated. If the body replaces d so that the path is gone, or unsets d, the write-back is
    // skipped without an error. A failing body still has its changes stored, as a 99 shows.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"set d {a 1 b 2}; dictwith d {set a 10; set c 3; set b}", "2", MOX_OK},
        {"set d", "a 10 b 2", MOX_OK},
        {"dictwith d {unsetvar b}", "", MOX_OK},
        {"set d", "a 10", MOX_OK},
        {"set d {x {p 1 q 2} y 3}; dictwith d x {set p 5}", "5", MOX_OK},
        {"set d", "x {p 5 q 2} y 3", MOX_OK},
        {"dictwith d x {set d {y 1}; set q}", "2", MOX_OK},
        {"set d", "y 1", MOX_OK},
        {"dictwith d {unsetvar d; set y}", "1", MOX_OK},
        {"set d {a 1}; dictwith d {set a 99; error oops}", "oops", MOX_ERROR},
        {"set d", "a 99", MOX_OK},
        {"set e {a}; dictwith e {}", "missing value to go with key", MOX_ERROR},
        {"dictwith nosuch {}", "can't read \"nosuch\": no such variable", MOX_ERROR},
        {"dictwith d zz {}", "key \"zz\" not known in dictionary", MOX_ERROR},
        {"dictwith d", "wrong # args: should be \"dictwith dictVar ?key ...? script\"", MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
    Eval("set d {a 1}; dictwith d {error inside}");
    EXPECT_NE(ErrorInfo().find("\n    (body of \"dict with\")"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, WithOnSharedValueLeavesOtherHolderAlone)
{
    // keep and d share one value, and the change lies a level down. Both the outer dictionary and
    // the inner {p 1} must be copied before writing, or keep would show p 2 as well.
    Outcome outcome = Eval("set d {x {p 1}}; set keep $d; dictwith d x {set p 2}; set keep");
    EXPECT_EQ(outcome.code, MOX_OK) << outcome.result;
    EXPECT_EQ(outcome.result, "x {p 1}");
    EXPECT_EQ(Eval("set d").result, "x {p 2}");
}

TEST_F(MoxDictScript, IncrAddsIntegers)
{
    // A missing variable or key counts from 0, so the first call creates a with 1. Sums past the
    // 64-bit range must grow rather than wrap: 9223372036854775807 plus 1 gives
    // 9223372036854775808. Hexadecimal input is accepted but the sum is written in decimal, 0x10 +
    // 0x10 = 32. The rows that run set d after a failure check that the dictionary is untouched
    // and the key new was not added.
    const struct {
        std::string script, result;
        int code;
    } rows[] = {
        {"dictincr d a", "a 1", MOX_OK},
        {"dictincr d a", "a 2", MOX_OK},
        {"dictincr d a 40", "a 42", MOX_OK},
        {"dictincr d b -5", "a 42 b -5", MOX_OK},
        {"set d {x   9223372036854775807}; dictincr d x", "x 9223372036854775808", MOX_OK},
        {"dictincr d x", "x 9223372036854775809", MOX_OK},
        {"set d {x 18446744073709551615}; dictincr d x", "x 18446744073709551616", MOX_OK},
        {"set d {x -9223372036854775808}; dictincr d x -1", "x -9223372036854775809", MOX_OK},
        {"set d {x 0x10}; dictincr d x 0x10", "x 32", MOX_OK},
        {"set d {x 1.5}; dictincr d x", "expected integer but got \"1.5\"", MOX_ERROR},
        {"set d", "x 1.5", MOX_OK},
        {"set d {x 1}; dictincr d x y", "expected integer but got \"y\"", MOX_ERROR},
        {"dictincr d new 2.5", "expected integer but got \"2.5\"", MOX_ERROR},
        {"set d", "x 1", MOX_OK},
        {"set e {a}; dictincr e a", "missing value to go with key", MOX_ERROR},
        {"dictincr d", "wrong # args: should be \"dictincr varName key ?increment?\"", MOX_ERROR},
    };
    for (const auto &row : rows) {
        Outcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << row.script << ": " << outcome.result;
        EXPECT_EQ(outcome.result, row.result) << row.script;
    }
    // Here the increment y is the bad number, not the stored value, and the trace must say so.
    Eval("set d {x 1}; dictincr d x y");
    EXPECT_NE(ErrorInfo().find("\n    (reading increment)"), std::string::npos) << ErrorInfo();
}

TEST_F(MoxDictScript, IncrOnSharedDictLeavesOtherHolderAlone)
{
    // The odd spacing is deliberate: keep must return its text exactly, which shows that its value
    // was neither changed nor rebuilt, while d gets a new text with a raised from 1 to 2.
    Outcome outcome = Eval("set d {a  1   b 2}; set keep $d; dictincr d a; set keep");
    EXPECT_EQ(outcome.result, "a  1   b 2");
    EXPECT_EQ(Eval("set d").result, "a 2 b 2") << "the copy's text is canonical";
}
