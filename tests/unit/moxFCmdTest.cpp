// The file command: path manipulation and file tests.
#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

namespace {

// Pairs a script with the exact interpreter result. The return code is not stored, because each
// table below expects one code throughout.
struct Row {
    const char *script;
    const char *expected;
};

// Returns the interpreter result as a copy, which is the error message when the script fails, and
// passes the return code out through codePtr.
std::string Eval(Mox_Interp *interp, const char *script, int *codePtr)
{
    *codePtr = Mox_EvalEx(interp, script, -1, 0);
    return Mox_GetString(Mox_GetObjResult(interp));
}

}  // namespace

TEST(MoxFileCmd, PathManipulation)
{
    // The rows fix the edge cases: the root is its own dirname, trailing and doubled slashes are
    // ignored, an absolute part in a join discards what came before it, and a leading dot starts
    // no extension.
    const Row rows[] = {
        {"file dirname /a/b/c", "/a/b"}, {"file dirname a", "."}, {"file dirname /a", "/"},
        {"file dirname /", "/"}, {"file dirname a/b/", "a"}, {"file dirname a//b", "a"},
        {"file tail /a/b/c", "c"}, {"file tail /", ""}, {"file tail a/b/", "b"},
        {"file join a b /c d", "/c/d"}, {"file join a/ b//c", "a/b/c"}, {"file join /", "/"},
        {"file join a {} b", "a/b"}, {"file split /a//b/c/", "/ a b c"}, {"file split a", "a"},
        {"file extension x/y.tar.gz", ".gz"}, {"file extension .profile", ""},
        {"file extension a.b/c", ""}, {"file rootname a/b.c", "a/b"}, {"file rootname a.b/c", "a.b/c"},
        {"file pathtype /x", "absolute"}, {"file pathtype x", "relative"},
        {"file exists /", "1"}, {"file isdirectory /", "1"}, {"file isfile /", "0"},
        {"file exists /no/such/path", "0"},
    };
    Mox_Interp *interp = Mox_CreateInterp();
    for (const Row &row : rows) {
        int code;
        EXPECT_EQ(Eval(interp, row.script, &code), row.expected) << row.script;
        // The Eval call above sets code, so this check has to come second.
        EXPECT_EQ(code, MOX_OK) << row.script;
    }
    Mox_DeleteInterp(interp);
}

TEST(MoxFileCmd, Errors)
{
    // Covers a missing subcommand, an unknown one, a missing operand and a failed system call,
    // whose reason is given in lower case.
    const Row rows[] = {
        {"file", "wrong # args: should be \"file subcommand ?arg ...?\""},
        {"file bogus x", "bad subcommand \"bogus\": must be dirname, executable, exists, extension, isdirectory, "
                         "isfile, join, pathtype, readable, rootname, size, split, tail, or writable"},
        {"file tail", "wrong # args: should be \"file tail name\""},
        {"file size /no/such/path", "could not read \"/no/such/path\": no such file or directory"},
    };
    Mox_Interp *interp = Mox_CreateInterp();
    for (const Row &row : rows) {
        int code;
        EXPECT_EQ(Eval(interp, row.script, &code), row.expected) << row.script;
        EXPECT_EQ(code, MOX_ERROR) << row.script;
    }
    Mox_DeleteInterp(interp);
}
