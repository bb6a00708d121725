// moxMain.cpp: the read-evaluate-print driver behind moxsh, script files
// given on the command line or sourced, and the exit command.
//
// Mox_MainEx never returns: the process ends through the script-level exit
// command (or Mox_Exit when that returns). The start-up script and the
// main-loop procedure are per thread. Standard input and output go through
// the standard channels (moxStdio.cpp); the text of a command is kept in one
// value that is unshared before every append.
#include "moxInt.h"
#include "moxCompile.h"

#include <cstdlib>

namespace {

struct MainThreadData {
    Mox_Obj *pathObj;      // start-up script, one reference held, or null
    Mox_Obj *encodingObj;  // its encoding name, one reference held, or null
    Mox_MainLoopProc *mainLoopProc;
};

constinit Mox_ThreadDataKey mainDataKey = 0;

MainThreadData *ThreadMainData()
{
    return static_cast<MainThreadData *>(Mox_GetThreadData(&mainDataKey, sizeof(MainThreadData)));
}

enum class PendingPrompt { none, primary, continuation };

struct InteractiveLoopState {
    Mox_Channel input;
    int tty;
    Mox_Obj *commandObj;
    PendingPrompt prompt;
    Mox_Interp *interp;
};

// Native command-line text as a value. The encoding layer will convert
// from the system encoding; until then the bytes are taken as UTF-8.
Mox_Obj *NewNativeStringObj(const char *text)
{
    return Mox_NewStringObj(text, -1);
}

void WriteLine(int which, Mox_Obj *objPtr)
{
    Mox_Channel chan = Mox_GetStdChannel(which);
    if (chan != nullptr) {
        (void)Mox_WriteObj(chan, objPtr);
        (void)Mox_WriteChars(chan, "\n", 1);
    }
}

void WriteText(int which, const char *text)
{
    Mox_Channel chan = Mox_GetStdChannel(which);
    if (chan != nullptr) {
        (void)Mox_WriteChars(chan, text, -1);
    }
}

void FlushStdout()
{
    Mox_Channel chan = Mox_GetStdChannel(MOX_STDOUT);
    if (chan != nullptr) {
        (void)Mox_Flush(chan);
    }
}

// The command value, unshared and holding the state's one reference.
void UnshareCommand(InteractiveLoopState *state)
{
    if (Mox_IsShared(state->commandObj)) {
        Mox_DecrRefCount(state->commandObj);
        state->commandObj = Mox_DuplicateObj(state->commandObj);
        Mox_IncrRefCount(state->commandObj);
    }
}

// mox_interactive stands in for the loop's tty flag: a script that sets it
// switches prompting and echo at once. A value that is not a boolean keeps
// the flag as it was.
void ReadInteractiveFlag(InteractiveLoopState *state)
{
    Mox_Obj *valueObj = Mox_GetVar2Ex(state->interp, "mox_interactive", nullptr, MOX_GLOBAL_ONLY);
    int isTty;
    if (valueObj != nullptr && Mox_GetBooleanFromObj(nullptr, valueObj, &isTty) == MOX_OK) {
        state->tty = isTty;
    }
}

// Shows the due prompt, running mox_prompt1 or mox_prompt2 when set.
// May run scripts.
void Prompt(Mox_Interp *interp, InteractiveLoopState *state)
{
    if (state->prompt == PendingPrompt::none) {
        return;
    }
    const char *varName = state->prompt == PendingPrompt::continuation ? "mox_prompt2" : "mox_prompt1";
    Mox_Obj *scriptObj = Mox_GetVar2Ex(interp, varName, nullptr, MOX_GLOBAL_ONLY);
    if (Mox_InterpDeleted(interp)) {
        return;
    }
    if (scriptObj != nullptr) {
        Mox_IncrRefCount(scriptObj);
        int code = Mox_EvalObjEx(interp, scriptObj, MOX_EVAL_GLOBAL);
        Mox_DecrRefCount(scriptObj);
        if (code == MOX_OK) {
            FlushStdout();
            state->prompt = PendingPrompt::none;
            return;
        }
        Mox_AddErrorInfo(interp, "\n    (script that generates prompt)");
        WriteLine(MOX_STDERR, Mox_GetObjResult(interp));
    }
    if (state->prompt == PendingPrompt::primary) {
        WriteText(MOX_STDOUT, "% ");
    }
    FlushStdout();
    state->prompt = PendingPrompt::none;
}

// Errors go to stderr, non-empty results to stdout when interactive.
void ReportResult(Mox_Interp *interp, InteractiveLoopState *state, int code)
{
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    if (code != MOX_OK) {
        WriteLine(MOX_STDERR, resultObj);
        return;
    }
    if (!state->tty) {
        return;
    }
    Mox_IncrRefCount(resultObj);
    int numBytes;
    (void)Mox_GetStringFromObj(resultObj, &numBytes);
    if (numBytes > 0) {
        WriteLine(MOX_STDOUT, resultObj);
    }
    Mox_DecrRefCount(resultObj);
}

// Reads and runs commands until end of input. May run scripts.
void BlockingLoop(Mox_Interp *interp, InteractiveLoopState *state)
{
    while (state->input != nullptr && !Mox_InterpDeleted(interp)) {
        MainThreadData *data = ThreadMainData();
        if (data->mainLoopProc != nullptr) {
            // Channel handlers come with the channel layer; until then the
            // procedure runs without a standard-input handler.
            Mox_MainLoopProc *mainLoopProc = data->mainLoopProc;
            mainLoopProc();
            Mox_SetMainLoop(nullptr);
            state->input = Mox_GetStdChannel(MOX_STDIN);
            continue;
        }
        ReadInteractiveFlag(state);
        if (state->tty) {
            Prompt(interp, state);
            if (Mox_InterpDeleted(interp)) {
                break;
            }
            state->input = Mox_GetStdChannel(MOX_STDIN);
            if (state->input == nullptr) {
                break;
            }
        }
        UnshareCommand(state);
        if (Mox_GetsObj(state->input, state->commandObj) < 0) {
            if (Mox_InputBlocked(state->input)) {
                continue;
            }
            break;
        }
        UnshareCommand(state);
        Mox_AppendToObj(state->commandObj, "\n", 1);  // the completeness test depends on it
        if (!MoxObjCommandComplete(state->commandObj)) {
            state->prompt = PendingPrompt::continuation;
            continue;
        }
        state->prompt = PendingPrompt::primary;
        int numBytes;
        (void)Mox_GetStringFromObj(state->commandObj, &numBytes);
        Mox_SetObjLength(state->commandObj, numBytes - 1);
        int code = Mox_RecordAndEvalObj(interp, state->commandObj, MOX_EVAL_GLOBAL);
        state->input = Mox_GetStdChannel(MOX_STDIN);
        Mox_DecrRefCount(state->commandObj);
        state->commandObj = Mox_NewObj();
        Mox_IncrRefCount(state->commandObj);
        ReadInteractiveFlag(state);
        ReportResult(interp, state, code);
    }
}

void FinalizeOnExit(void *clientData)
{
    auto *interp = static_cast<Mox_Interp *>(clientData);
    if (!Mox_InterpDeleted(interp)) {
        Mox_DeleteInterp(interp);
    }
    Mox_SetStartupScript(nullptr, nullptr);
    Mox_Release(interp);
}

// The command line, unless a host has set a start-up script already.
void TakeStartupScript(int *argcPtr, char ***argvPtr)
{
    if (Mox_GetStartupScript(nullptr) != nullptr) {
        return;
    }
    int argc = *argcPtr;
    char **argv = *argvPtr;
    if (argc > 3 && strcmp(argv[1], "-encoding") == 0 && argv[3][0] != '-') {
        Mox_Obj *pathObj = NewNativeStringObj(argv[3]);
        Mox_IncrRefCount(pathObj);
        Mox_SetStartupScript(pathObj, argv[2]);
        Mox_DecrRefCount(pathObj);
        *argcPtr -= 3;
        *argvPtr += 3;
    } else if (argc > 1 && argv[1][0] != '-') {
        Mox_Obj *pathObj = NewNativeStringObj(argv[1]);
        Mox_IncrRefCount(pathObj);
        Mox_SetStartupScript(pathObj, nullptr);
        Mox_DecrRefCount(pathObj);
        *argcPtr -= 1;
        *argvPtr += 1;
    }
}

void SetCommandLineVariables(Mox_Interp *interp, int argc, char **argv, bool isTerminal)
{
    Mox_Obj *pathObj = Mox_GetStartupScript(nullptr);
    Mox_Obj *argv0Obj = pathObj != nullptr ? pathObj : NewNativeStringObj(argv[0]);
    (void)Mox_SetVar2Ex(interp, "argv0", nullptr, argv0Obj, MOX_GLOBAL_ONLY);
    (void)Mox_SetVar2Ex(interp, "argc", nullptr, Mox_NewIntObj(argc - 1), MOX_GLOBAL_ONLY);
    Mox_Obj *argvObj = Mox_NewListObj(0, nullptr);
    for (int index = 1; index < argc; index++) {
        if (Mox_ListObjAppendElement(nullptr, argvObj, NewNativeStringObj(argv[index])) != MOX_OK) {
            break;  // not reached: a fresh unshared list accepts every element
        }
    }
    (void)Mox_SetVar2Ex(interp, "argv", nullptr, argvObj, MOX_GLOBAL_ONLY);
    int isInteractive = pathObj == nullptr && isTerminal ? 1 : 0;
    (void)Mox_SetVar2Ex(interp, "mox_interactive", nullptr, Mox_NewIntObj(isInteractive), MOX_GLOBAL_ONLY);
}

// Runs the start-up script; its stack trace goes to stderr on failure.
// Returns the exit code. May run scripts.
int RunStartupScript(Mox_Interp *interp, Mox_Obj *pathObj, const char *encodingName)
{
    Mox_ResetResult(interp);
    int code = Mox_FSEvalFileEx(interp, pathObj, encodingName);
    if (code == MOX_OK) {
        return 0;
    }
    Mox_Obj *optionsObj = Mox_GetReturnOptions(interp, code);
    Mox_IncrRefCount(optionsObj);
    Mox_Obj *keyObj = Mox_NewStringObj("-errorinfo", -1);
    Mox_IncrRefCount(keyObj);
    Mox_Obj *valueObj = nullptr;
    if (Mox_DictObjGet(nullptr, optionsObj, keyObj, &valueObj) == MOX_OK && valueObj != nullptr) {
        Mox_Channel chan = Mox_GetStdChannel(MOX_STDERR);
        if (chan != nullptr) {
            (void)Mox_WriteObj(chan, valueObj);
        }
    }
    WriteText(MOX_STDERR, "\n");
    Mox_DecrRefCount(keyObj);
    Mox_DecrRefCount(optionsObj);
    return 1;
}

[[noreturn]] void ExitSequence(Mox_Interp *interp, InteractiveLoopState *state, int exitCode)
{
    MainThreadData *data = ThreadMainData();
    if (exitCode == 0 && data->mainLoopProc != nullptr) {
        Mox_MainLoopProc *mainLoopProc = data->mainLoopProc;
        mainLoopProc();
        Mox_SetMainLoop(nullptr);
    }
    if (state->commandObj != nullptr) {
        Mox_DecrRefCount(state->commandObj);
        state->commandObj = nullptr;
    }
    if (!Mox_InterpDeleted(interp)) {
        Mox_Obj *exitObj = Mox_ObjPrintf("exit %d", exitCode);
        Mox_IncrRefCount(exitObj);
        (void)Mox_EvalObjEx(interp, exitObj, MOX_EVAL_GLOBAL);
        Mox_DecrRefCount(exitObj);  // a redefined exit came back
    }
    Mox_Exit(exitCode);
}

// A leading "~" is the home directory; the filesystem layer will also
// handle "~user". False when the name cannot be translated.
bool TranslateFileName(const char *name, Mox_DString *resultDs)
{
    Mox_DStringInit(resultDs);
    if (name[0] == '~' && (name[1] == '/' || name[1] == '\0')) {
        const char *home = getenv("HOME");
        if (home == nullptr) {
            return false;
        }
        Mox_DStringAppend(resultDs, home, -1);
        name++;
    } else if (name[0] == '~') {
        return false;
    }
    Mox_DStringAppend(resultDs, name, -1);
    return true;
}

}  // namespace

// ---- start-up script and main loop of the thread ---------------------------------

extern "C" void Mox_SetStartupScript(Mox_Obj *pathObj, const char *encodingName)
{
    MainThreadData *data = ThreadMainData();
    Mox_Obj *encodingObj = encodingName != nullptr ? Mox_NewStringObj(encodingName, -1) : nullptr;
    if (pathObj != nullptr) {
        Mox_IncrRefCount(pathObj);
    }
    if (encodingObj != nullptr) {
        Mox_IncrRefCount(encodingObj);
    }
    if (data->pathObj != nullptr) {
        Mox_DecrRefCount(data->pathObj);
    }
    if (data->encodingObj != nullptr) {
        Mox_DecrRefCount(data->encodingObj);
    }
    data->pathObj = pathObj;
    data->encodingObj = encodingObj;
}

extern "C" Mox_Obj *Mox_GetStartupScript(const char **encodingNamePtr)
{
    MainThreadData *data = ThreadMainData();
    if (encodingNamePtr != nullptr) {
        *encodingNamePtr = data->encodingObj != nullptr ? Mox_GetString(data->encodingObj) : nullptr;
    }
    return data->pathObj;
}

extern "C" void Mox_SetMainLoop(Mox_MainLoopProc *proc) { ThreadMainData()->mainLoopProc = proc; }

Mox_MainLoopProc *MoxGetMainLoop() { return ThreadMainData()->mainLoopProc; }

int MoxFullFinalizationRequested()
{
    const char *value = getenv("MOX_FINALIZE_ON_EXIT");
    return value != nullptr && strcmp(value, "0") != 0;
}

// ---- script files ------------------------------------------------------------------

extern "C" int Mox_FSEvalFileEx(Mox_Interp *interp, Mox_Obj *pathObj, const char *encodingName)
{
    (void)encodingName;  // files are read as UTF-8 until the encoding layer exists
    const char *path = Mox_GetString(pathObj);
    int numBytes = 0;
    int errorNumber = 0;
    char *text = MoxpReadFile(path, &numBytes, &errorNumber);
    if (text == nullptr) {
        Mox_DString message;
        Mox_DStringInit(&message);
        Mox_DStringAppend(&message, "couldn't read file \"", -1);
        Mox_DStringAppend(&message, path, -1);
        Mox_DStringAppend(&message, "\": ", -1);
        MoxpAppendErrorText(&message, errorNumber);
        Mox_SetObjResult(interp, MoxDStringToObj(&message));
        return MOX_ERROR;
    }
    const char *script = text;
    if (numBytes >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        script += 3;  // a byte-order mark is not part of the script
    }
    const char *eofChar = static_cast<const char *>(memchr(script, 0x1A, text + numBytes - script));
    int scriptBytes = static_cast<int>((eofChar != nullptr ? eofChar : text + numBytes) - script);

    Mox_IncrRefCount(pathObj);
    Mox_Obj *oldScriptFile = interp->scriptFile;
    interp->scriptFile = pathObj;
    interp->evalFlags |= MOX_EVAL_FILE;
    // Compiled as one value, so the file's own top-level loops run as
    // bytecode; lines still count from 1.
    int code;
    if (MoxCompiledEvalEnabled()) {
        Mox_Obj *scriptObj = Mox_NewStringObj(script, scriptBytes);
        Mox_IncrRefCount(scriptObj);
        // The code remembers its file, for `info frame`.
        ByteCode *codePtr = MoxCompileObj(interp, scriptObj, nullptr, 0);
        if (codePtr != nullptr && codePtr->filePath == nullptr) {
            Mox_IncrRefCount(pathObj);
            codePtr->filePath = pathObj;
        }
        code = MoxEvalObjEx(interp, scriptObj, 0, nullptr, 0);
        Mox_DecrRefCount(scriptObj);
    } else {
        code = MoxEvalEx(interp, script, scriptBytes, 0, 1, nullptr, script);
    }
    interp->scriptFile = oldScriptFile;
    if (code == MOX_RETURN) {
        code = MoxUpdateReturnInfo(interp);
    } else if (code == MOX_ERROR) {
        int pathBytes;
        (void)Mox_GetStringFromObj(pathObj, &pathBytes);
        Mox_Obj *infoObj = Mox_ObjPrintf("\n    (file \"%.*s%s\" line %d)", pathBytes > 150 ? 150 : pathBytes, path,
                pathBytes > 150 ? "..." : "", interp->errorLine);
        Mox_IncrRefCount(infoObj);
        Mox_AddErrorInfo(interp, Mox_GetString(infoObj));
        Mox_DecrRefCount(infoObj);
    }
    Mox_DecrRefCount(pathObj);
    Mox_Free(text);
    return code;
}

extern "C" int Mox_EvalFile(Mox_Interp *interp, const char *fileName)
{
    Mox_Obj *pathObj = Mox_NewStringObj(fileName, -1);
    Mox_IncrRefCount(pathObj);
    int code = Mox_FSEvalFileEx(interp, pathObj, nullptr);
    Mox_DecrRefCount(pathObj);
    return code;
}

extern "C" void Mox_SourceRCFile(Mox_Interp *interp)
{
    Mox_Obj *nameObj = Mox_GetVar2Ex(interp, "mox_rcFileName", nullptr, MOX_GLOBAL_ONLY);
    if (nameObj == nullptr) {
        return;
    }
    Mox_DString pathDs;
    if (TranslateFileName(Mox_GetString(nameObj), &pathDs) && MoxpFileReadable(Mox_DStringValue(&pathDs))
            && Mox_EvalFile(interp, Mox_DStringValue(&pathDs)) != MOX_OK) {
        WriteLine(MOX_STDERR, Mox_GetObjResult(interp));
    }
    Mox_DStringFree(&pathDs);
}

// ---- history and evaluation -----------------------------------------------------------

namespace {

struct HistoryObjs {
    Mox_Obj *historyObj;
    Mox_Obj *addObj;
};

void FreeHistoryObjs(void *clientData, Mox_Interp *)
{
    auto *objs = static_cast<HistoryObjs *>(clientData);
    Mox_DecrRefCount(objs->historyObj);
    Mox_DecrRefCount(objs->addObj);
    Mox_Free(objs);
}

HistoryObjs *GetHistoryObjs(Mox_Interp *interp)
{
    auto *objs = static_cast<HistoryObjs *>(Mox_GetAssocData(interp, "::mox::HistoryObjs", nullptr));
    if (objs == nullptr) {
        objs = static_cast<HistoryObjs *>(Mox_Alloc(sizeof(HistoryObjs)));
        objs->historyObj = Mox_NewStringObj("::history", -1);
        objs->addObj = Mox_NewStringObj("add", -1);
        Mox_IncrRefCount(objs->historyObj);
        Mox_IncrRefCount(objs->addObj);
        Mox_SetAssocData(interp, "::mox::HistoryObjs", FreeHistoryObjs, objs);
    }
    return objs;
}

}  // namespace

extern "C" int Mox_RecordAndEvalObj(Mox_Interp *interp, Mox_Obj *cmdObj, int flags)
{
    // Recording may be skipped only for a procedure whose body compiles to
    // nothing; procedures do not exist yet, so every command is recorded
    // (an absent ::history still goes through the unknown handler). The
    // outcome is ignored, so a failed recording must not leave its error
    // information behind for the command to see.
    HistoryObjs *objs = GetHistoryObjs(interp);
    Mox_Obj *words[3] = {objs->historyObj, objs->addObj, cmdObj};
    Mox_IncrRefCount(cmdObj);
    Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
    (void)Mox_EvalObjv(interp, 3, words, MOX_EVAL_GLOBAL);
    (void)Mox_RestoreInterpState(interp, state);
    Mox_DecrRefCount(cmdObj);
    if (flags & MOX_NO_EVAL) {
        return MOX_OK;
    }
    return Mox_EvalObjEx(interp, cmdObj, flags & MOX_EVAL_GLOBAL);
}

extern "C" int Mox_RecordAndEval(Mox_Interp *interp, const char *cmd, int flags)
{
    if (cmd[0] == '\0') {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    Mox_Obj *cmdObj = Mox_NewStringObj(cmd, -1);
    Mox_IncrRefCount(cmdObj);
    int code = Mox_RecordAndEvalObj(interp, cmdObj, flags);
    Mox_DecrRefCount(cmdObj);
    (void)Mox_GetStringResult(interp);
    return code;
}

// ---- the loop ---------------------------------------------------------------------------

extern "C" void Mox_MainEx(int argc, char **argv, Mox_AppInitProc *appInitProc, Mox_Interp *interp)
{
    if (argc > 0) {
        MoxpFindExecutable(argv[0]);
    }
    InteractiveLoopState state;
    state.interp = interp;
    state.prompt = PendingPrompt::primary;
    state.commandObj = Mox_NewObj();
    state.input = nullptr;

    TakeStartupScript(&argc, &argv);
    bool isTerminal = MoxpStdioIsTerminal(0);
    SetCommandLineVariables(interp, argc, argv, isTerminal);
    state.tty = isTerminal;
    Mox_Preserve(interp);

    if (appInitProc(interp) != MOX_OK) {
        WriteText(MOX_STDERR, "application-specific initialization failed: ");
        WriteLine(MOX_STDERR, Mox_GetObjResult(interp));
    }
    Mox_IncrRefCount(state.commandObj);
    if (Mox_InterpDeleted(interp)) {
        ExitSequence(interp, &state, 0);
    }
    if (MoxFullFinalizationRequested()) {
        Mox_CreateExitHandler(FinalizeOnExit, interp);
    }
    const char *encodingName = nullptr;
    Mox_Obj *pathObj = Mox_GetStartupScript(&encodingName);
    if (pathObj != nullptr) {
        ExitSequence(interp, &state, RunStartupScript(interp, pathObj, encodingName));
    }
    Mox_SourceRCFile(interp);
    state.input = Mox_GetStdChannel(MOX_STDIN);
    BlockingLoop(interp, &state);
    ExitSequence(interp, &state, 0);
}

extern "C" void Mox_Main(int argc, char **argv, Mox_AppInitProc *appInitProc)
{
    Mox_MainEx(argc, argv, appInitProc, Mox_CreateInterp());
}

// ---- commands of the shell's process ------------------------------------------------------

static int ExitObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?returnCode?");
        return MOX_ERROR;
    }
    int status = 0;
    if (objc == 2 && Mox_GetIntFromObj(interp, objv[1], &status) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Exit(status);
}

void MoxInitMainCommands(Mox_Interp *interp)
{
    (void)Mox_CreateObjCommand(interp, "puts", MoxPutsObjCmd, nullptr, nullptr);
    (void)Mox_CreateObjCommand(interp, "exit", ExitObjCmd, nullptr, nullptr);
}
