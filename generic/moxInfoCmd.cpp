// moxInfoCmd.cpp: the subcommands of `info` that describe the interpreter and
// its host rather than variables, procedures or namespaces: errorstack, frame,
// functions, hostname, library and sharedlibextension.
//
// The ensemble itself and the other subcommands are made in moxNamespCmd.cpp
// (the variable ones in moxVarCmds.cpp, the procedure ones in moxProc.cpp).
// Nothing here runs scripts.
#include "moxInt.h"
#include "moxCompile.h"

// info errorstack ?interp?: the call stack of the last error.
int MoxInfoErrorStackCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?interp?");
        return MOX_ERROR;
    }
    Mox_Interp *target = interp;
    if (objc == 2) {
        target = Mox_GetSlave(interp, Mox_GetString(objv[1]));
        if (target == nullptr) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, target->errorStack);
    return MOX_OK;
}

// info functions ?pattern?: the math functions, as simple names.
int MoxInfoFunctionsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?pattern?");
        return MOX_ERROR;
    }
    const char *pattern = objc == 2 ? Mox_GetString(objv[1]) : nullptr;
    Mox_Obj *listObj = Mox_NewObj();
    Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, "::mox::mathfunc", nullptr, 0));
    if (nsPtr != nullptr) {
        Mox_HashSearch search;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
                hPtr = Mox_NextHashEntry(&search)) {
            const char *name = static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr));
            if (pattern == nullptr || Mox_StringMatch(name, pattern)) {
                MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(name, -1)));
            }
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxInfoHostnameCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_DString name;
    Mox_DStringInit(&name);
    if (!MoxpGetHostName(&name)) {
        Mox_DStringFree(&name);
        Mox_SetObjResult(interp, Mox_NewStringObj("unable to determine name of host", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "HOSTNAME", "UNKNOWN", nullptr);
        return MOX_ERROR;
    }
    Mox_DStringResult(interp, &name);
    return MOX_OK;
}

// info library: the script library directory, as mox_library holds it.
int MoxInfoLibraryCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *valueObj = Mox_GetVar2Ex(interp, "mox_library", nullptr, MOX_GLOBAL_ONLY);
    if (valueObj == nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj("no library has been specified for Mox", -1));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", "mox_library", nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}

int MoxInfoSharedlibCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(".so", -1));
    return MOX_OK;
}

// ---- info frame ---------------------------------------------------------------------------

static void PutKey(Mox_Obj *dictObj, const char *key, Mox_Obj *valueObj)
{
    Mox_Obj *keyObj = Mox_NewStringObj(key, -1);
    Mox_IncrRefCount(keyObj);
    MoxCannotFail(Mox_DictObjPut(nullptr, dictObj, keyObj, valueObj));
    Mox_DecrRefCount(keyObj);
}

static int LinesBefore(const char *from, const char *to)
{
    int line = 1;
    for (const char *p = from; p < to; p++) {
        line += *p == '\n';
    }
    return line;
}

// The procedure whose body runs in frame, or null.
static Proc *FrameProc(const CallFrame *frame)
{
    if (frame == nullptr || !(frame->frameFlags & FRAME_IS_PROC)) {
        return nullptr;
    }
    return static_cast<Proc *>(frame->proc);
}

// The procedure whose body holds the command of cfPtr, or null.
static Proc *LocationProc(const CmdFrame *cfPtr)
{
    Proc *procPtr = FrameProc(cfPtr->frame);
    if (procPtr == nullptr || procPtr->body == nullptr || cfPtr->cmd == nullptr) {
        return nullptr;
    }
    int numBytes;
    const char *body = Mox_GetStringFromObj(procPtr->body, &numBytes);
    return cfPtr->cmd >= body && cfPtr->cmd < body + numBytes ? procPtr : nullptr;
}

// The kind of a command location as `info frame` names it, its line, and the
// procedure or lambda whose body holds it (null when none).
static const char *LocateFrame(CmdFrame *cfPtr, int *linePtr, Proc **procPtrPtr)
{
    const char *type = "eval";
    int line = 1;
    Proc *procPtr = nullptr;
    if (cfPtr->kind == MOX_LOCATION_BC || cfPtr->kind == MOX_LOCATION_PREBC) {
        MoxGetSourceFromFrame(cfPtr);
        auto *codePtr = static_cast<const ByteCode *>(cfPtr->codePtr);
        if (cfPtr->kind == MOX_LOCATION_PREBC) {
            type = "precompiled";
        } else if (codePtr->procPtr != nullptr) {
            procPtr = static_cast<Proc *>(codePtr->procPtr);
        } else {
            procPtr = LocationProc(cfPtr);
        }
        if (procPtr != nullptr) {
            type = "proc";
        }
        if (cfPtr->cmd != nullptr && codePtr->source != nullptr && cfPtr->cmd >= codePtr->source
                && cfPtr->cmd <= codePtr->source + codePtr->sourceLength) {
            line = LinesBefore(codePtr->source, cfPtr->cmd);
        }
    } else {
        if (cfPtr->kind == MOX_LOCATION_SOURCE) {
            type = "source";
        }
        if (cfPtr->line != nullptr && cfPtr->wordCount > 0 && cfPtr->line[0] > 0) {
            line = cfPtr->line[0];
        }
        procPtr = cfPtr->kind == MOX_LOCATION_EVAL ? LocationProc(cfPtr) : nullptr;
        if (procPtr != nullptr) {
            type = "proc";
        }
    }
    *linePtr = line;
    *procPtrPtr = procPtr;
    return type;
}

// New dict (refCount 0) describing one command location.
static Mox_Obj *DescribeFrame(Mox_Interp *interp, CmdFrame *cfPtr)
{
    int line;
    Proc *procPtr;
    const char *type = LocateFrame(cfPtr, &line, &procPtr);
    Mox_Obj *dictObj = Mox_NewDictObj();
    PutKey(dictObj, "type", Mox_NewStringObj(type, -1));
    if (cfPtr->kind != MOX_LOCATION_PREBC) {
        PutKey(dictObj, "line", Mox_NewIntObj(line));
    }
    if (cfPtr->kind == MOX_LOCATION_SOURCE && cfPtr->path != nullptr) {
        PutKey(dictObj, "file", cfPtr->path);
    }
    if (cfPtr->cmd != nullptr) {
        PutKey(dictObj, "cmd", Mox_NewStringObj(cfPtr->cmd, cfPtr->numBytes));
    } else if (cfPtr->cmdObj != nullptr) {
        PutKey(dictObj, "cmd", cfPtr->cmdObj);
    } else if (cfPtr->words != nullptr) {
        PutKey(dictObj, "cmd", Mox_NewListObj(cfPtr->wordCount, cfPtr->words));
    }
    if (procPtr != nullptr && procPtr->command != nullptr) {
        Mox_Obj *nameObj = Mox_NewObj();
        Mox_GetCommandFullName(interp, MoxTokenOf(procPtr->command), nameObj);
        PutKey(dictObj, "proc", nameObj);
    } else if (procPtr != nullptr && cfPtr->frame != nullptr && (cfPtr->frame->frameFlags & FRAME_IS_LAMBDA)) {
        PutKey(dictObj, "lambda", procPtr->body);
    }
    // How many call frames up (for uplevel) the command's variables are.
    int frameLevel = cfPtr->frame != nullptr ? cfPtr->frame->level : 0;
    int currentLevel = interp->varFrame != nullptr ? interp->varFrame->level : 0;
    if (FrameProc(cfPtr->frame) != nullptr || frameLevel > 0 || currentLevel > 0) {
        PutKey(dictObj, "level", Mox_NewIntObj(currentLevel - frameLevel));
    }
    return dictObj;
}

static int BadLevel(Mox_Interp *interp, Mox_Obj *levelObj)
{
    const char *text = Mox_GetString(levelObj);
    Mox_SetObjResult(interp, Mox_ObjPrintf("bad level \"%s\"", text));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "LEVEL", text, nullptr);
    return MOX_ERROR;
}

// info frame ?number?: without a number the depth of the command being run;
// with one, a dict describing that location (counted from the outermost when
// positive, back from the current one otherwise).
int MoxInfoFrameCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?number?");
        return MOX_ERROR;
    }
    CmdFrame *current = interp->cmdFrame;
    int topLevel = current != nullptr ? current->level : 0;
    if (objc == 1) {
        Mox_SetObjResult(interp, Mox_NewIntObj(topLevel));
        return MOX_OK;
    }
    int level;
    if (Mox_GetIntFromObj(interp, objv[1], &level) != MOX_OK) {
        return MOX_ERROR;
    }
    int wanted = level > 0 ? level : topLevel + level;
    if (wanted <= 0 || wanted > topLevel) {
        return BadLevel(interp, objv[1]);
    }
    CmdFrame *cfPtr = current;
    while (cfPtr != nullptr && cfPtr->level > wanted) {
        cfPtr = cfPtr->next;
    }
    if (cfPtr == nullptr || cfPtr->level != wanted) {
        return BadLevel(interp, objv[1]);
    }
    Mox_SetObjResult(interp, DescribeFrame(interp, cfPtr));
    return MOX_OK;
}
