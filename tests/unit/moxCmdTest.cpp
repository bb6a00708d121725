// The script tables of tests/lists.test, control.test and string.test, run
// through Mox_EvalEx with the table commands written here in C++, so that
// they run before the script harness can (it needs procedures and
// expressions). Each failed row becomes one test failure.
#include "interpFixture.h"

#include <cstring>
#include <vector>

namespace {

// Runs tables of scripts and gathers each row's outcome for GoogleTest. RunFile registers three
// commands with the address of one TableRun as client data, then sources a script file. Each
// command reaches TableCmd with a row width, which decides whether a row is checked for truth, a
// result or an error. Failures are stored as text so that later rows still run, and RunFile
// reports them afterwards. The TableRun is a local of RunFile, so the commands may be called only
// while that call is active.
struct TableRun {
    std::vector<std::string> failures;
    int passed = 0;
};

std::string Text(Mox_Obj *obj) { return Mox_GetString(obj); }

// Splits a table into its rows of width cells; false when it is not a list
// of a multiple of width elements.
bool Rows(Mox_Interp *interp, Mox_Obj *tableObj, int width, std::vector<Mox_Obj *> *cells)
{
    int count;
    Mox_Obj **elements;
    // Width 2 accepts 0 or 4 elements and refuses 5, so TableCmd can read a row's last cell
    // without a bounds check. On false no reference has been taken and there is nothing to
    // release.
    if (Mox_ListObjGetElements(interp, tableObj, &count, &elements) != MOX_OK || count % width != 0) {
        return false;
    }
    cells->assign(elements, elements + count);
    // A row's script may change or drop the table value while later rows still wait, so each cell
    // gets its own reference until Release.
    for (Mox_Obj *cell : *cells) {
        Mox_IncrRefCount(cell);
    }
    return true;
}

void Release(std::vector<Mox_Obj *> &cells)
{
    for (Mox_Obj *cell : cells) {
        Mox_DecrRefCount(cell);
    }
}

int RunRow(Mox_Interp *interp, Mox_Obj *scriptObj) { return Mox_EvalObjEx(interp, scriptObj, MOX_EVAL_GLOBAL); }

// Returns MOX_OK even when rows fail, because a failed row is an entry in run->failures. MOX_ERROR
// means a wrong argument count or a table that does not split into rows.
int TableCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[], int width)
{
    TableRun *run = static_cast<TableRun *>(clientData);
    std::vector<Mox_Obj *> cells;
    if (objc != 3 || !Rows(interp, objv[2], width, &cells)) {
        Mox_SetObjResult(interp, Mox_NewStringObj("malformed table", -1));
        return MOX_ERROR;
    }
    std::string title = Text(objv[1]);
    for (size_t i = 0; i < cells.size(); i += width) {
        std::string script = Text(cells[i]);
        int code = RunRow(interp, cells[i]);
        std::string result = Text(Mox_GetObjResult(interp));
        std::string problem;
        if (width == 2) {
            if (code != MOX_OK) {
                problem = "raised (code " + std::to_string(code) + ") \"" + result + "\"";
            } else if (result != Text(cells[i + 1])) {
                problem = "gave \"" + result + "\", expected \"" + Text(cells[i + 1]) + "\"";
            }
        } else if (width == 3) {
            Mox_Obj *optionsObj = Mox_GetReturnOptions(interp, code);
            Mox_IncrRefCount(optionsObj);
            Mox_Obj *keyObj = Mox_NewStringObj("-errorcode", -1);
            Mox_IncrRefCount(keyObj);
            Mox_Obj *errorCodeObj = nullptr;
            if (Mox_DictObjGet(nullptr, optionsObj, keyObj, &errorCodeObj) != MOX_OK) {
                errorCodeObj = nullptr;
            }
            // No reference is taken on errorCodeObj, so its text is copied before the options are
            // released. A missing key reads as empty and mismatches a row that names a code.
            std::string errorCode = errorCodeObj != nullptr ? Text(errorCodeObj) : "";
            Mox_DecrRefCount(keyObj);
            Mox_DecrRefCount(optionsObj);
            if (code != MOX_ERROR) {
                problem = "gave (code " + std::to_string(code) + ") \"" + result + "\"";
            } else if (result != Text(cells[i + 1])) {
                problem = "raised \"" + result + "\", expected \"" + Text(cells[i + 1]) + "\"";
            } else if (errorCode != Text(cells[i + 2])) {
                problem = "error code \"" + errorCode + "\", expected \"" + Text(cells[i + 2]) + "\"";
            }
        } else {
            int truth = 0;
            if (code != MOX_OK || Mox_GetBooleanFromObj(nullptr, Mox_GetObjResult(interp), &truth) != MOX_OK
                    || !truth) {
                problem = "gave (code " + std::to_string(code) + ") \"" + result + "\", expected true";
            }
        }
        if (problem.empty()) {
            run->passed++;
        } else {
            run->failures.push_back(title + ": " + script + "\n    " + problem);
        }
    }
    Release(cells);
    // Otherwise the last row's result would remain as the table command's own.
    Mox_ResetResult(interp);
    return MOX_OK;
}

int ResultsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return TableCmd(clientData, interp, objc, objv, 2);
}

int ErrorsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return TableCmd(clientData, interp, objc, objv, 3);
}

// moxtest::check title script: one script that must give true.
int CheckCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_SetObjResult(interp, Mox_NewStringObj("malformed check", -1));
        return MOX_ERROR;
    }
    // TableCmd splits its argument as a list, so the script is wrapped in a list of one element.
    // Passed bare, a script of three words would run as three rows.
    Mox_Obj *tableObj = Mox_NewListObj(1, &objv[2]);
    Mox_IncrRefCount(tableObj);
    Mox_Obj *words[3] = {objv[0], objv[1], tableObj};
    int code = TableCmd(clientData, interp, 3, words, 1);
    Mox_DecrRefCount(tableObj);
    return code;
}

class CmdScriptTest : public InterpTest {
protected:
    void RunFile(const char *name)
    {
        TableRun run;
        ASSERT_NE(MoxEnsureNamespace(interp, "::moxtest"), nullptr);
        Mox_CreateObjCommand(interp, "::moxtest::results", ResultsCmd, &run, nullptr);
        Mox_CreateObjCommand(interp, "::moxtest::errors", ErrorsCmd, &run, nullptr);
        Mox_CreateObjCommand(interp, "::moxtest::check", CheckCmd, &run, nullptr);
        std::string path = __FILE__;
        // The first cut turns tests/unit/moxCmdTest.cpp into tests/unit, the second leaves tests,
        // giving tests/lists.test. This needs forward slashes in __FILE__.
        path = path.substr(0, path.find_last_of('/'));
        path = path.substr(0, path.find_last_of('/')) + "/" + name;
        EvalOutcome outcome = Eval("source {" + path + "}");
        EXPECT_EQ(outcome.code, MOX_OK) << outcome.result << "\n" << outcome.errorInfo;
        for (const std::string &failure : run.failures) {
            ADD_FAILURE() << name << ": " << failure;
        }
        // Catches a file whose tables ran short: at least 21 rows must pass, and failed rows do
        // not count.
        EXPECT_GT(run.passed, 20) << name << ": too few rows ran";
    }
};

TEST_F(CmdScriptTest, Lists) { RunFile("lists.test"); }
TEST_F(CmdScriptTest, Control) { RunFile("control.test"); }
TEST_F(CmdScriptTest, String) { RunFile("string.test"); }

// An unshared list argument is rewritten in place: the result is the
// argument's own value record.
TEST_F(InterpTest, UnsharedListsChangeInPlace)
{
    struct Row {
        const char *name;
        int count;                         // words used of: name list 1 2 x
        const char *expected;
    };
    // The count cuts one common word array to each command's length: linsert gets the list, 1 and
    // 2 and so puts 2 at index 1, while lreplace also gets x and puts it in place of elements 1 to
    // 2.
    const Row rows[] = {{"lreverse", 2, "3 2 1 0"}, {"lrange", 4, "1 2"}, {"lreplace", 5, "0 x 3"},
        {"linsert", 4, "0 2 1 2 3"}};
    for (const Row &row : rows) {
        Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewIntObj(i)), MOX_OK);
        }
        Mox_Obj *words[5] = {Mox_NewStringObj(row.name, -1), listObj, Mox_NewIntObj(1), Mox_NewIntObj(2),
            Mox_NewStringObj("x", -1)};
        for (Mox_Obj *word : words) {
            Mox_IncrRefCount(word);
        }
        ASSERT_EQ(Mox_EvalObjv(interp, row.count, words, 0), MOX_OK) << row.name;
        // Compares addresses, since a copied list would also have the right text.
        EXPECT_EQ(Mox_GetObjResult(interp), listObj) << row.name;
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.expected) << row.name;
        Mox_ResetResult(interp);
        for (Mox_Obj *word : words) {
            Mox_DecrRefCount(word);
        }
    }
}

// A shared argument is never changed.
TEST_F(InterpTest, SharedListsAreCopied)
{
    // The variable and the argument word both refer to the list, so it is shared. The middle three
    // results are thrown away; L still reading a b c at the end shows that no command wrote to it.
    EvalOutcome outcome = Eval("set L {a b c}; set R [lreverse $L]; lreplace $L 0 0 x; linsert $L 0 y; "
                               "lrange $L 1 1; list $L $R");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "{a b c} {c b a}");
}

}  // namespace
