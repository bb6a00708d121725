// The interactive loop and start-up scripts, run in a child process with
// its standard descriptors on pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "moxInt.h"

namespace {

// Runs the shell in child processes and compares what it prints and how it exits with fixed
// expectations. Most tests go through RunShell, which feeds the given text to the child's standard
// input, collects both output streams to end of file and returns them with the exit status as one
// Outcome. WriteScript supplies script and rc files under the test temporary directory, and their
// paths travel to the child as command words or through HOME. The last two tests instead call
// library functions inside the test process itself, so they put back the environment or the
// startup script they change.
struct Outcome {
    std::string out;
    std::string err;
    int status;
};

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t count;
    // A read returns 0 only once every write end of the pipe is closed, so both this process and
    // the child must have let go of theirs. An error, -1, ends the loop too and keeps the text
    // gathered so far.
    while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

// The built shell lies beside the tests directory of the build tree.
std::string ShellPath()
{
    char self[4096];
    // readlink does not terminate the buffer, so the string below is built from the returned
    // length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "moxsh";
    }
    std::string path(self, static_cast<size_t>(length));
    // Two components are dropped, the program name here and its directory below: /b/tests/prog
    // becomes /b/tests, then /b, giving /b/moxsh.
    path.erase(path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/moxsh";
}

// An application initialisation that fails; the child that uses it ends
// through this exit procedure, which keeps the sanitizer's leak check of
// the forked test process out of the way.
int FailingInit(Mox_Interp *interp)
{
    // The text left as the result is what the shell appends to its failure message, which a test
    // below compares exactly.
    Mox_SetObjResult(interp, Mox_NewStringObj("no library", -1));
    return MOX_ERROR;
}

void QuietExit(void *clientData)
{
    Mox_FinalizeThread();  // flushes the standard channels
    // The exit status travels inside the pointer value itself. _exit skips atexit handlers, so
    // whatever must still be written has to be flushed before this call.
    _exit(static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
}

// Runs the shell on the given words and standard input, in a fresh process
// (or, with an init procedure, in a forked child calling Mox_MainEx).
Outcome RunShell(const std::vector<std::string> &words, const std::string &input,
        Mox_AppInitProc *init = nullptr, const char *home = nullptr, const char *stderrPath = nullptr)
{
    std::string shell = ShellPath();
    int inPipe[2], outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(inPipe), 0);
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    // The pipe ends have to be duplicated onto 0, 1 and 2 before the originals are closed.
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // This replaces the error pipe as descriptor 2, so the parent then reads an empty err.
        if (stderrPath != nullptr) {
            int fd = open(stderrPath, O_WRONLY);
            dup2(fd, 2);
            close(fd);
        }
        // Above all the child must not keep inPipe[1]: holding a write end of its own standard
        // input, it would never see end of file there.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(shell.c_str()));
        for (const std::string &word : words) {
            argv.push_back(const_cast<char *>(word.c_str()));
        }
        argv.push_back(nullptr);
        // Set after the fork, so the test process keeps its own environment.
        setenv("MOX_FINALIZE_ON_EXIT", "1", 1);
        // The default directory holds no rc file, which keeps a developer's own start-up file from
        // adding output to the tests.
        setenv("HOME", home != nullptr ? home : "/nonexistent", 1);
        // A function pointer has no meaning after exec, so an init procedure is run in the forked
        // image. The exit procedure must be installed before the main loop starts.
        if (init != nullptr) {
            Mox_SetExitProc(QuietExit);
            // The count leaves out the closing null pointer that execv needs.
            Mox_MainEx(static_cast<int>(argv.size()) - 1, argv.data(), init, Mox_CreateInterp());
        }
        execv(shell.c_str(), argv.data());
        // Reached when execv fails; 127 differs from every status the tests expect.
        _exit(127);
    }
    // Unless the parent closes its copies of the write ends, ReadAll would wait forever even after
    // the child has gone.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    EXPECT_EQ(write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing gives the shell end of file, which is what ends its command loop when the input has
    // no exit command.
    close(inPipe[1]);
    Outcome outcome;
    outcome.out = ReadAll(outPipe[0]);
    outcome.err = ReadAll(errPipe[0]);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal yields -1, which no real exit status can equal.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Replaces a file of the same name. A name with a subdirectory needs that directory to exist
// already.
std::string WriteScript(const char *name, const std::string &text)
{
    std::string path = testing::TempDir() + name;
    FILE *file = fopen(path.c_str(), "w");
    fputs(text.c_str(), file);
    fclose(file);
    return path;
}

TEST(MoxMain, ReadsCommandsFromStandardInput)
{
    // Errors go to stderr and the loop goes on, so the status stays 0 unless exit sets it. Setting
    // mox_interactive turns on result echo and prompts from then on: "set mox_interactive 1"
    // prints 1, then "% ", then 5 for "set x 5", then a last "% " before end of file. Continuation
    // lines get no prompt, and a command still incomplete at end of file is dropped silently. A
    // failing prompt script is reported each time and "% " is used in its place.
    const struct {
        const char *input;
        const char *out;
        const char *err;
        int status;
    } cases[] = {
        {"puts hello\n", "hello\n", "", 0},
        {"puts -nonewline a; puts b\n", "ab\n", "", 0},
        {"puts stderr e\n", "", "e\n", 0},
        {"set a {\nb}\nputs $a\n", "\nb\n", "", 0},
        {"set a 1\n", "", "", 0},
        {"nosuch x\nputs after\n", "after\n", "invalid command name \"nosuch\"\n", 0},
        {"puts \"a\\\nb\"\n", "a b\n", "", 0},
        {"puts [set x {a\n\nb}]\n", "a\n\nb\n", "", 0},
        {"exit 3\nputs never\n", "", "", 3},
        {"exit\n", "", "", 0},
        {"puts a b c d\n", "", "wrong # args: should be \"puts ?-nonewline? ?channelId? string\"\n", 0},
        {"puts nochan x\n", "", "can not find channel named \"nochan\"\n", 0},
        {"exit 1 2\n", "", "wrong # args: should be \"exit ?returnCode?\"\n", 0},
        {"exit x\n", "", "expected integer but got \"x\"\n", 0},
        {"puts stdin x\n", "", "channel \"stdin\" wasn't opened for writing\n", 0},
        {"puts x; break; puts y\nputs z\n", "x\nz\n", "invoked \"break\" outside of a loop\n", 0},
        {"puts x; return; puts y\nputs z\n", "x\nz\n", "", 0},
        {"puts {unfinished\n", "", "", 0},
        {"puts x\r\n", "x\n", "", 0},
        {"puts last", "last\n", "", 0},
        {"set mox_interactive 1\nset x 5\n", "1\n% 5\n% ", "", 0},
        {"set mox_interactive 1\nset mox_prompt1 {puts -nonewline >}\nset x {\n}\n",
                "1\n% puts -nonewline >\n>\n\n>", "", 0},
        {"set mox_interactive 1\nset mox_prompt1 nosuch\nset x 1\n",
                "1\n% nosuch\n% 1\n% ", "invalid command name \"nosuch\"\ninvalid command name \"nosuch\"\n", 0},
        {"set mox_interactive 1\nset x {\ny}\n", "1\n% \ny\n% ", "", 0},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.input);
        Outcome outcome = RunShell({}, row.input);
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(outcome.status, row.status);
    }
}

TEST(MoxMain, FailedWritesAreErrors)
{
    // stderr is written at once, so its failure shows in the command.
    Outcome outcome = RunShell({}, "puts [catch {puts stderr x} msg]$msg\n", nullptr, nullptr, "/dev/full");
    // The leading 1 is catch's return code, joined directly to the message it stored. Every write
    // to /dev/full fails for lack of space.
    EXPECT_EQ(outcome.out, "1error writing \"stderr\": no space left on device\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST(MoxMain, RecordingLeavesNoErrorBehind)
{
    Outcome outcome = RunShell({}, "catch {error boom}\nputs $errorInfo\n");
    // rfind with position 0 can match only at the start, so this checks that the trace begins with
    // the original error.
    EXPECT_EQ(outcome.out.rfind("boom", 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.out.find("history"), std::string::npos) << outcome.out;
}

TEST(MoxMain, CommandLineVariables)
{
    std::string script = WriteScript("moxMainArgs.mox", "puts $argv0|$argc|$argv|$mox_interactive\n");
    // The script name is taken out into argv0 and argc counts only the words after it: "a" and "b
    // c" give 2. argv is a list, hence the braces around the word with a space.
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{script, "a", "b c"}, script + "|2|a {b c}|0\n"},
        {{"-encoding", "utf-8", script, "x", "y"}, script + "|2|x y|0\n"},
        {{script}, script + "|0||0\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.out);
        // The input would show up in the exact comparison of out if the shell went on to read it
        // after the script.
        Outcome outcome = RunShell(row.words, "puts notread\n");
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
    }
    // Without a script name the words all go to argv and stdin is read.
    const struct {
        std::vector<std::string> words;
        std::string out;
    } interactive[] = {
        {{}, ShellPath() + "|0||0\n"},
        {{"-encoding", "utf-8"}, ShellPath() + "|2|-encoding utf-8|0\n"},
        {{"-encoding", "utf-8", "-x"}, ShellPath() + "|3|-encoding utf-8 -x|0\n"},
        {{"-x", script}, ShellPath() + "|2|-x " + script + "|0\n"},
    };
    // A first word that begins with a dash is not taken as a script name, so even "-x" followed by
    // an existing script leaves that script unrun.
    for (const auto &row : interactive) {
        SCOPED_TRACE(row.out);
        Outcome outcome = RunShell(row.words, "puts $argv0|$argc|$argv|$mox_interactive\n");
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.status, 0);
    }
}

TEST(MoxMain, StartupScriptFailureShowsTheStackTrace)
{
    std::string script = WriteScript("moxMainFail.mox", "puts before\nset x [nosuch 1]\nputs after\n");
    Outcome outcome = RunShell({script}, "");
    EXPECT_EQ(outcome.out, "before\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("invalid command name \"nosuch\""), std::string::npos) << outcome.err;
    // The trace names the line of the failing command within the file, here the second, and
    // "after" is never printed.
    EXPECT_NE(outcome.err.find("(file \"" + script + "\" line 2)"), std::string::npos) << outcome.err;

    Outcome missing = RunShell({testing::TempDir() + "moxMainNoSuchFile.mox"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("couldn't read file \""), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;
}

TEST(MoxMain, ScriptDetails)
{
    // A leading byte order mark is skipped, the 0x1A character ends the script text, and a
    // top-level return ends the script with status 0. A hex escape takes in every hex digit that
    // follows, so the text after one must not start with a digit or a letter from a to f.
    const struct {
        const char *text;
        const char *out;
        int status;
    } cases[] = {
        {"\xEF\xBB\xBFputs bom\n", "bom\n", 0},
        {"puts kept\n\x1Aputs dropped\n", "kept\n", 0},
        {"puts a\nreturn\nputs b\n", "a\n", 0},
        {"exit 7\n", "", 7},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        std::string script = WriteScript("moxMainDetail.mox", row.text);
        Outcome outcome = RunShell({script}, "");
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.status, row.status);
    }
}

TEST(MoxMain, FailingApplicationInitIsReportedAndTheLoopRuns)
{
    // The failure is only reported: standard input is still read and the status stays 0.
    Outcome outcome = RunShell({}, "puts still\n", FailingInit);
    EXPECT_EQ(outcome.err, "application-specific initialization failed: no library\n");
    EXPECT_EQ(outcome.out, "still\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST(MoxMain, RcFileIsSourcedOnlyInteractively)
{
    std::string home = testing::TempDir() + "moxMainHome";
    // The result is ignored, so a directory left by an earlier run does no harm. It must come
    // before the rc file is written into it.
    mkdir(home.c_str(), 0700);
    WriteScript("moxMainHome/.moxshrc", "puts fromrc\n");
    std::string script = WriteScript("moxMainRcScript.mox", "puts script\n");
    // The rc file runs before the first command from standard input, and the variable keeps the
    // tilde unexpanded.
    EXPECT_EQ(RunShell({}, "puts $mox_rcFileName\n", nullptr, home.c_str()).out, "fromrc\n~/.moxshrc\n");
    EXPECT_EQ(RunShell({script}, "", nullptr, home.c_str()).out, "script\n");
    Outcome missing = RunShell({}, "puts loop\n");
    EXPECT_EQ(missing.out, "loop\n");
    EXPECT_EQ(missing.err, "");
    std::string failing = testing::TempDir() + "moxMainFailHome";
    mkdir(failing.c_str(), 0700);
    WriteScript("moxMainFailHome/.moxshrc", "puts a\nnosuch\nputs b\n");
    Outcome failed = RunShell({}, "puts loop\n", nullptr, failing.c_str());
    // The error stops the rc file at its second line, so "b" is missing, but the loop still
    // starts.
    EXPECT_EQ(failed.out, "a\nloop\n");
    EXPECT_EQ(failed.err, "invalid command name \"nosuch\"\n");
}

}  // namespace

namespace {

// Only the exact string "0" or an unset variable means no; an empty value and "00" both count as a
// request.
TEST(MoxMainFinalize, RequestedByAnyValueButZero)
{
    const struct {
        const char *value;  // null: unset
        int requested;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"", 1}, {"1", 1}, {"no", 1}, {"00", 1}};
    const char *saved = getenv("MOX_FINALIZE_ON_EXIT");
    // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
    // Afterwards that pointer serves only to tell set from unset.
    std::string savedValue = saved != nullptr ? saved : "";
    for (const auto &row : cases) {
        if (row.value == nullptr) {
            unsetenv("MOX_FINALIZE_ON_EXIT");
        } else {
            setenv("MOX_FINALIZE_ON_EXIT", row.value, 1);
        }
        EXPECT_EQ(MoxFullFinalizationRequested(), row.requested) << (row.value ? row.value : "(unset)");
    }
    if (saved != nullptr) {
        setenv("MOX_FINALIZE_ON_EXIT", savedValue.c_str(), 1);
    } else {
        unsetenv("MOX_FINALIZE_ON_EXIT");
    }
}

TEST(MoxMainStartup, StartupScriptIsPerThreadAndHoldsItsValue)
{
    Mox_Obj *pathObj = Mox_NewStringObj("/tmp/x.mox", -1);
    Mox_IncrRefCount(pathObj);
    Mox_SetStartupScript(pathObj, "utf-8");
    // One reference belongs to this test and one to the stored startup script. Clearing it below
    // gives the second back, leaving 1.
    EXPECT_EQ(pathObj->refCount, 2);
    const char *encodingName = nullptr;
    EXPECT_EQ(Mox_GetStartupScript(&encodingName), pathObj);
    EXPECT_STREQ(encodingName, "utf-8");
    Mox_SetStartupScript(nullptr, nullptr);
    EXPECT_EQ(pathObj->refCount, 1);
    // Clearing also resets the encoding, so the out parameter is overwritten with null instead of
    // keeping "utf-8".
    EXPECT_EQ(Mox_GetStartupScript(&encodingName), nullptr);
    EXPECT_EQ(encodingName, nullptr);
    Mox_DecrRefCount(pathObj);
}

}  // namespace
