// moxProc.cpp: procedures, lambdas, call-frame levels, uplevel and tailcall.
//
// A Proc is shared by its command, every running invocation and the values
// that carry it ("procbody", "lambdaExpr"); it is freed when the last of
// them lets go, so a procedure redefined or deleted while it runs finishes
// with its old body. Arguments are compiled locals: the frame's locals array
// holds them by index and the Proc's LocalCache names them, so variable
// look-up by name (moxVar.cpp) and argument binding share one layout that
// the compiler extends with the locals it adds. Frames and local arrays come
// from the evaluation stack. Frame push and pop are in moxNamesp.cpp.
#include "moxCompile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

// Creates procedures and lambdas, runs their calls and answers questions about them and about call
// frames. MoxCreateProc turns an argument list and a body into a Proc, which a command, a lambda
// value or a procbody value then holds by reference. A call goes through InterpProcCore: the body
// is compiled if needed, PushProcFrame builds the frame and binds the words, InterpProcComplete is
// queued, and the body is pushed above it. CompleteProc undoes all that and hands on a pending
// tail call. MoxDirectProcEnter and MoxDirectProcLeave offer the same two halves without the
// queued callback.
static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }
static inline int PtrToInt(void *ptr) { return static_cast<int>(reinterpret_cast<intptr_t>(ptr)); }

// ---- local caches ------------------------------------------------------------------

static LocalCache *NewLocalCache(Proc *procPtr)
{
    // The name slots follow the header in the same block, one for each local in list order, so
    // names[i] belongs to the local with frame index i. This relies on localCount matching the
    // length of the list, since the loop below isn't bounded by it.
    size_t numBytes = sizeof(LocalCache) + sizeof(Mox_Obj *) * static_cast<size_t>(procPtr->localCount);
    LocalCache *cachePtr = static_cast<LocalCache *>(Mox_Alloc(numBytes));
    cachePtr->refCount = 1;
    cachePtr->count = procPtr->localCount;
    int i = 0;
    for (CompiledLocal *localPtr = procPtr->firstLocal; localPtr != nullptr; localPtr = localPtr->next, i++) {
        if (localPtr->flags & VAR_TEMPORARY) {
            cachePtr->names[i] = nullptr;
            continue;
        }
        cachePtr->names[i] = Mox_NewStringObj(localPtr->name, localPtr->nameLength);
        Mox_IncrRefCount(cachePtr->names[i]);
    }
    return cachePtr;
}

static void FreeLocalCache(LocalCache *cachePtr)
{
    for (int i = 0; i < cachePtr->count; i++) {
        if (cachePtr->names[i] != nullptr) {
            Mox_DecrRefCount(cachePtr->names[i]);
        }
    }
    Mox_Free(cachePtr);
}

// Frames and the Proc each hold a reference, so a cache replaced by a recompile lives on until the
// last frame using it has been popped.
void MoxLocalCacheRelease(LocalCache *cachePtr)
{
    if (--cachePtr->refCount == 0) {
        FreeLocalCache(cachePtr);
    }
}

// ---- procedure records ---------------------------------------------------------------

static void FreeCompiledLocals(Proc *procPtr)
{
    CompiledLocal *localPtr = procPtr->firstLocal;
    while (localPtr != nullptr) {
        CompiledLocal *nextPtr = localPtr->next;
        if (localPtr->defaultValue != nullptr) {
            Mox_DecrRefCount(localPtr->defaultValue);
        }
        Mox_Free(localPtr);
        localPtr = nextPtr;
    }
    procPtr->firstLocal = procPtr->lastLocal = nullptr;
}

// Handles a half-built record too: MoxCreateProc calls this when an argument is refused, at which
// point localCache is still null from the memset and the locals added so far are released with
// their defaults.
void MoxProcRelease(Proc *procPtr)
{
    if (--procPtr->refCount > 0) {
        return;
    }
    FreeCompiledLocals(procPtr);
    if (procPtr->localCache != nullptr) {
        MoxLocalCacheRelease(procPtr->localCache);
    }
    if (procPtr->body != nullptr) {
        Mox_DecrRefCount(procPtr->body);
    }
    Mox_Free(procPtr);
}

// Appends at the tail and gives the new local the current localCount as its frame index, so
// indexes run 0, 1, 2 in list order. The first argCount of them are the formals, an order the
// binding loops and MoxProcCompileBody depend on. The name is copied into the record and a default
// value gets its own reference.
static void AddCompiledLocal(Proc *procPtr, const char *name, int nameLength, int flags, Mox_Obj *defaultObj)
{
    CompiledLocal *localPtr = static_cast<CompiledLocal *>(
            Mox_Alloc(offsetof(CompiledLocal, name) + static_cast<size_t>(nameLength) + 1));
    localPtr->next = nullptr;
    localPtr->nameLength = nameLength;
    localPtr->frameIndex = procPtr->localCount;
    localPtr->flags = flags;
    localPtr->defaultValue = defaultObj;
    if (defaultObj != nullptr) {
        Mox_IncrRefCount(defaultObj);
    }
    localPtr->resolveInfo = nullptr;
    memcpy(localPtr->name, name, static_cast<size_t>(nameLength));
    localPtr->name[nameLength] = '\0';
    if (procPtr->lastLocal == nullptr) {
        procPtr->firstLocal = localPtr;
    } else {
        procPtr->lastLocal->next = localPtr;
    }
    procPtr->lastLocal = localPtr;
    procPtr->localCount++;
}

static int FormalError(Mox_Interp *interp, Mox_Obj *messageObj)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "PROC", "FORMALARGUMENTFORMAT", nullptr);
    return MOX_ERROR;
}

// Checks one argument specifier and adds it as a compiled local.
static int AddFormal(Mox_Interp *interp, Proc *procPtr, Mox_Obj *specObj, bool isLast)
{
    int fieldCount;
    Mox_Obj **fields;
    if (Mox_ListObjGetElements(interp, specObj, &fieldCount, &fields) != MOX_OK) {
        return MOX_ERROR;
    }
    if (fieldCount > 2) {
        return FormalError(interp, Mox_ObjPrintf("too many fields in argument specifier \"%s\"",
                Mox_GetString(specObj)));
    }
    int nameLength = 0;
    const char *name = fieldCount > 0 ? Mox_GetStringFromObj(fields[0], &nameLength) : "";
    if (fieldCount == 0 || nameLength == 0) {
        return FormalError(interp, Mox_NewStringObj("argument with no name", -1));
    }
    // Both signs are needed, so "a(1)" is refused while "a(1" and "a)" pass as plain names.
    if (strchr(name, '(') != nullptr && name[nameLength - 1] == ')') {
        return FormalError(interp, Mox_ObjPrintf("formal parameter \"%s\" is an array element", name));
    }
    if (strstr(name, "::") != nullptr) {
        return FormalError(interp, Mox_ObjPrintf("formal parameter \"%s\" is not a simple name", name));
    }
    int flags = VAR_ARGUMENT;
    // The name "args" collects the remaining words just in last place; anywhere else it is an
    // ordinary formal.
    if (isLast && strcmp(name, "args") == 0) {
        flags |= VAR_IS_ARGS;
    }
    AddCompiledLocal(procPtr, name, nameLength, flags, fieldCount == 2 ? fields[1] : nullptr);
    return MOX_OK;
}

static int BytecodeLies(Mox_Interp *interp, Mox_Obj *messageObj)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "PROC", "BYTECODELIES", nullptr);
    return MOX_ERROR;
}

// Compares the given argument list with the formals recorded in the Proc: names, positions, and
// default values as strings. The Proc isn't changed, so a refusal leaves it as it was for its
// other holders.
static int CheckPrecompiledArgs(Mox_Interp *interp, Proc *procPtr, const char *procName, Mox_Obj *argsObj)
{
    int argCount;
    Mox_Obj **specs;
    if (Mox_ListObjGetElements(interp, argsObj, &argCount, &specs) != MOX_OK) {
        return MOX_ERROR;
    }
    // Refusing a longer list first means localPtr can't run off the end of the locals in the loop
    // below.
    if (argCount > procPtr->argCount) {
        return BytecodeLies(interp, Mox_ObjPrintf("procedure \"%s\": arg list contains %d entries, precompiled header "
                "expects %d", procName, argCount, procPtr->argCount));
    }
    CompiledLocal *localPtr = procPtr->firstLocal;
    for (int i = 0; i < argCount; i++, localPtr = localPtr->next) {
        int fieldCount;
        Mox_Obj **fields;
        if (Mox_ListObjGetElements(interp, specs[i], &fieldCount, &fields) != MOX_OK) {
            return MOX_ERROR;
        }
        const char *name = fieldCount > 0 ? Mox_GetString(fields[0]) : "";
        if (fieldCount < 1 || fieldCount > 2 || !(localPtr->flags & VAR_ARGUMENT) || localPtr->frameIndex != i
                || strcmp(localPtr->name, name) != 0) {
            return BytecodeLies(interp, Mox_ObjPrintf("procedure \"%s\": formal parameter %d is inconsistent with "
                    "precompiled body", procName, i));
        }
        bool hasDefault = fieldCount == 2;
        // Either both sides have a default or neither has; the strings are compared only when both
        // exist, as the first test has then already ruled out a null defaultValue.
        if (hasDefault != (localPtr->defaultValue != nullptr) || (hasDefault
                && strcmp(Mox_GetString(fields[1]), Mox_GetString(localPtr->defaultValue)) != 0)) {
            return BytecodeLies(interp, Mox_ObjPrintf("procedure \"%s\": formal parameter \"%s\" has default value "
                    "inconsistent with precompiled body", procName, name));
        }
    }
    return MOX_OK;
}

// On success the caller owns one reference to the Proc in *procPtrPtr and must pass it on or
// release it; on failure *procPtrPtr isn't written. procName is used just in messages about
// precompiled bodies.
int MoxCreateProc(Mox_Interp *interp, Namespace *nsPtr, const char *procName, Mox_Obj *argsObj, Mox_Obj *bodyObj,
        Proc **procPtrPtr)
{
    (void)nsPtr;
    if (bodyObj->type == &moxProcBodyType) {
        // A precompiled body brings its own record; the argument list must agree with it.
        Proc *procPtr = static_cast<Proc *>(bodyObj->internalRep.asTwoPointers.first);
        if (CheckPrecompiledArgs(interp, procPtr, procName, argsObj) != MOX_OK) {
            return MOX_ERROR;
        }
        procPtr->refCount++;
        *procPtrPtr = procPtr;
        return MOX_OK;
    }
    int argCount;
    Mox_Obj **specs;
    if (Mox_ListObjGetElements(interp, argsObj, &argCount, &specs) != MOX_OK) {
        return MOX_ERROR;
    }
    Proc *procPtr = static_cast<Proc *>(Mox_Alloc(sizeof(Proc)));
    // The zeros count as state: MoxProcRelease and AddCompiledLocal read null list ends, a null
    // localCache and a localCount of 0 before anything else sets them.
    memset(procPtr, 0, sizeof(Proc));
    procPtr->interp = interp;
    procPtr->refCount = 1;
    // The procedure owns an unshared body, so compiling it in place never
    // touches a value someone else holds.
    procPtr->body = Mox_IsShared(bodyObj) ? Mox_DuplicateObj(bodyObj) : bodyObj;
    Mox_IncrRefCount(procPtr->body);
    Mox_IncrRefCount(argsObj);                 // specs stay valid while we read them
    for (int i = 0; i < argCount; i++) {
        if (AddFormal(interp, procPtr, specs[i], i == argCount - 1) != MOX_OK) {
            Mox_DecrRefCount(argsObj);
            MoxProcRelease(procPtr);
            return MOX_ERROR;
        }
    }
    Mox_DecrRefCount(argsObj);
    procPtr->argCount = argCount;
    // Built after the last formal, since its size comes from localCount. For now it names the
    // formals; MoxProcCompileBody rebuilds it once the body has added locals.
    procPtr->localCache = NewLocalCache(procPtr);
    *procPtrPtr = procPtr;
    return MOX_OK;
}

// Gives up the command's reference. Clearing the back pointer makes ProcNamespace fall back to the
// global namespace for calls made later through another holder.
static void ProcDeleteProc(void *clientData)
{
    Proc *procPtr = static_cast<Proc *>(clientData);
    procPtr->command = nullptr;         // running invocations may outlive the command record
    MoxProcRelease(procPtr);
}

// Both extra texts follow the quoted name, in the order before, after. A name ":p" in namespace
// ::a gives: can't create procedure ":p" in non-global namespace with name starting with ":".
static int ProcNameError(Mox_Interp *interp, const char *before, const char *name, const char *after)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("can't create procedure \"%s\"%s%s", name, before, after));
    Mox_SetErrorCode(interp, "MOX", "VALUE", "COMMAND", nullptr);
    return MOX_ERROR;
}

int MoxProcObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "name args body");
        return MOX_ERROR;
    }
    const char *fullName = Mox_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *procName;
    MoxGetNamespaceForQualName(interp, fullName, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr, &procName);
    if (nsPtr == nullptr) {
        return ProcNameError(interp, ": unknown namespace", fullName, "");
    }
    if (procName == nullptr || *procName == '\0') {
        return ProcNameError(interp, ": bad procedure name", fullName, "");
    }
    // Joined to "::a" such a name would read "::a:::x", where the split between namespace and name
    // is no longer clear.
    if (nsPtr != interp->globalNamespace && procName[0] == ':') {
        return ProcNameError(interp, " in non-global namespace with name starting with ", procName,
                "\":\"");
    }
    Proc *procPtr;
    if (MoxCreateProc(interp, nsPtr, procName, objv[2], objv[3], &procPtr) != MOX_OK) {
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (creating proc \"%s\")", procName));
        return MOX_ERROR;
    }
    Mox_Obj *qualObj = Mox_NewStringObj(nsPtr->fullName, -1);
    Mox_IncrRefCount(qualObj);
    if (nsPtr != interp->globalNamespace) {
        Mox_AppendToObj(qualObj, "::", 2);
    }
    Mox_AppendToObj(qualObj, procName, -1);
    Mox_Command token = Mox_NRCreateCommand(interp, Mox_GetString(qualObj), MoxObjInterpProc, MoxNRInterpProc,
            procPtr, ProcDeleteProc);
    Mox_DecrRefCount(qualObj);
    if (token == nullptr) {
        MoxProcRelease(procPtr);
        return ProcNameError(interp, ": unknown namespace", fullName, "");
    }
    procPtr->command = MoxCommandOf(token);
    Mox_ResetResult(interp);
    return MOX_OK;
}

extern "C" int Mox_ProcObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return MoxProcObjCmd(clientData, interp, objc, objv);
}

// Follows the command to its original first, so a command that stands for a procedure counts as
// one. The test compares nreProc with MoxNRInterpProc, so registering another function in
// MoxProcObjCmd would make new procedures unrecognisable here. The Proc comes back without a new
// reference.
Proc *MoxIsProc(Command *cmdPtr)
{
    Command *origPtr = MoxGetOriginalCommand(cmdPtr);
    if (origPtr != nullptr) {
        cmdPtr = origPtr;
    }
    if (cmdPtr->nreProc == MoxNRInterpProc) {
        return static_cast<Proc *>(cmdPtr->objClientData);
    }
    return nullptr;
}

Proc *MoxFindProc(Mox_Interp *interp, const char *procName)
{
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, procName, nullptr, 0));
    return cmdPtr != nullptr ? MoxIsProc(cmdPtr) : nullptr;
}

// ---- the "procbody" type -------------------------------------------------------------

static void FreeProcBodyRep(Mox_Obj *objPtr)
{
    MoxProcRelease(static_cast<Proc *>(objPtr->internalRep.asTwoPointers.first));
}

static void DupProcBodyRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    Proc *procPtr = static_cast<Proc *>(srcPtr->internalRep.asTwoPointers.first);
    procPtr->refCount++;
    dupPtr->internalRep.asTwoPointers.first = procPtr;
    dupPtr->type = &moxProcBodyType;
}

// The value has no text to show for its Proc: its string is empty, in a one-byte block that holds
// just the closing null.
static void UpdateStringOfProcBody(Mox_Obj *objPtr)
{
    objPtr->stringRep = static_cast<char *>(Mox_Alloc(1));
    objPtr->stringRep[0] = '\0';
    objPtr->length = 0;
}

// Always fails, since a Proc can't be rebuilt from a string. A procbody value comes from
// MoxNewProcBodyObj or from a copy of one.
static int SetProcBodyFromAny(Mox_Interp *interp, Mox_Obj *)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj("called SetProcBodyFromAny", -1));
    }
    return MOX_ERROR;
}

const Mox_ObjType moxProcBodyType = {
    "procbody", FreeProcBodyRep, DupProcBodyRep, UpdateStringOfProcBody, SetProcBodyFromAny,
};

Mox_Obj *MoxNewProcBodyObj(Proc *procPtr)
{
    Mox_Obj *objPtr = Mox_NewObj();
    Mox_InvalidateStringRep(objPtr);
    procPtr->refCount++;
    objPtr->internalRep.asTwoPointers.first = procPtr;
    objPtr->type = &moxProcBodyType;
    return objPtr;
}

// ---- levels ----------------------------------------------------------------------------

static int BadLevel(Mox_Interp *interp, const char *levelText)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("bad level \"%s\"", levelText));
    Mox_SetErrorCode(interp, "MOX", "VALUE", "STACKLEVEL", nullptr);
    return -1;
}

// Walks the callerVar chain from varFrame, the frame whose variables are in use, so inside an
// uplevel the levels below the chosen frame aren't found. Negative levels fail at once. levelText
// is for the message alone.
static int FrameAtLevel(Mox_Interp *interp, int level, const char *levelText, CallFrame **framePtrPtr)
{
    if (level >= 0) {
        for (CallFrame *framePtr = interp->varFrame; framePtr != nullptr; framePtr = framePtr->callerVar) {
            if (framePtr->level == level) {
                *framePtrPtr = framePtr;
                return MOX_OK;
            }
        }
    }
    return BadLevel(interp, levelText);
}

// "levelReference": a parsed level word; first is non-null for "#n",
// number is n. The word keeps its string form.
const Mox_ObjType moxLevelReferenceType = {
    "levelReference", nullptr, nullptr, nullptr, nullptr,
};

// Keeps the parsed number on the word so that a repeated call skips parsing. A relative level is
// stored as a distance and not as a level: "2" seen at level 5 is kept as 2, and gives level 5
// when used again at level 7.
static void CacheLevel(Mox_Obj *levelObj, bool isAbsolute, int n)
{
    if (levelObj->type == &moxLevelReferenceType) {
        return;
    }
    (void)Mox_GetString(levelObj);
    // The string had to be made before this: the type has no update procedure, so a word without
    // text couldn't recover it.
    MoxFreeIntRep(levelObj);
    // The word's own address is just a non-null mark for "#n"; it isn't followed and holds no
    // reference.
    levelObj->internalRep.asPointerAndLong.pointer = isAbsolute ? levelObj : nullptr;
    levelObj->internalRep.asPointerAndLong.number = static_cast<uint64_t>(n);
    levelObj->type = &moxLevelReferenceType;
}

// Returns 1 when levelObj was a level, 0 when it was null or no level and one level up was taken
// instead, and -1 with a message on failure. Callers use 1 or 0 to tell whether the word has been
// consumed.
int MoxObjGetFrame(Mox_Interp *interp, Mox_Obj *levelObj, CallFrame **framePtrPtr)
{
    int current = interp->varFrame->level;
    if (levelObj == nullptr) {
        return FrameAtLevel(interp, current - 1, "1", framePtrPtr) == MOX_OK ? 0 : -1;
    }
    if (levelObj->type == &moxLevelReferenceType) {
        int n = static_cast<int>(levelObj->internalRep.asPointerAndLong.number);
        bool isAbsolute = levelObj->internalRep.asPointerAndLong.pointer != nullptr;
        return FrameAtLevel(interp, isAbsolute ? n : current - n, Mox_GetString(levelObj), framePtrPtr) == MOX_OK
                ? 1 : -1;
    }
    const char *text = Mox_GetString(levelObj);
    int level;
    int result = 1;
    if (text[0] == '#') {
        char *end;
        long n = strtol(text + 1, &end, 10);
        // The digit test is needed because strtol itself would take a sign or spaces, as in "#-1"
        // or "# 1".
        if (text[1] < '0' || text[1] > '9' || *end != '\0' || n > INT_MAX) {
            return BadLevel(interp, text);
        }
        level = static_cast<int>(n);
    } else if (text[0] >= '0' && text[0] <= '9') {
        int n;
        if (Mox_GetIntFromObj(interp, levelObj, &n) != MOX_OK) {
            return -1;
        }
        if (n < 0) {
            return BadLevel(interp, text);
        }
        level = current - n;
    } else {
        // The word is no level, so it may be the start of a command, and the level is one up. text
        // becomes "1" so that a failure at the outermost level reads bad level "1" instead of
        // quoting the command.
        level = current - 1;
        result = 0;
        text = "1";
    }
    if (FrameAtLevel(interp, level, text, framePtrPtr) != MOX_OK) {
        return -1;
    }
    if (result == 1) {
        bool isAbsolute = text[0] == '#';
        CacheLevel(levelObj, isAbsolute, isAbsolute ? level : current - level);
    }
    return result;
}

int MoxGetFrame(Mox_Interp *interp, const char *levelText, CallFrame **framePtrPtr)
{
    // A text starting with a digit has to be digits throughout, so "1x" and "0x1" are refused here
    // and don't depend on how the number parser reads them.
    if (levelText != nullptr && levelText[0] >= '0' && levelText[0] <= '9') {
        for (const char *p = levelText; *p != '\0'; p++) {
            if (*p < '0' || *p > '9') {
                return BadLevel(interp, levelText);
            }
        }
    }
    Mox_Obj *levelObj = levelText != nullptr ? Mox_NewStringObj(levelText, -1) : nullptr;
    if (levelObj != nullptr) {
        Mox_IncrRefCount(levelObj);
    }
    int result = MoxObjGetFrame(interp, levelObj, framePtrPtr);
    if (levelObj != nullptr) {
        Mox_DecrRefCount(levelObj);
    }
    return result;
}

// ---- invoking ------------------------------------------------------------------------------

// Builds the "wrong # args" message: the word naming the procedure (for a
// lambda "lambdaExpr", after the "apply" that the rewrite supplies), then the
// formals as words, so that an ensemble rewrite can drop those it inserted.
static int ProcWrongNumArgs(Mox_Interp *interp, Proc *procPtr, int skip, Mox_Obj *const objv[])
{
    int count = 1;
    size_t numBytes = sizeof(Mox_Obj *) * static_cast<size_t>(procPtr->argCount + 1);
    Mox_Obj **words = static_cast<Mox_Obj **>(Mox_Alloc(numBytes));
    // With skip 2 the word before the arguments is objv[1], the lambda text, which is replaced by
    // a fixed word; with skip 1 it is objv[0].
    words[0] = skip == 2 ? Mox_NewStringObj("lambdaExpr", -1) : objv[skip - 1];
    Mox_IncrRefCount(words[0]);
    const char *final = nullptr;
    for (CompiledLocal *localPtr = procPtr->firstLocal; localPtr != nullptr; localPtr = localPtr->next) {
        if (!(localPtr->flags & VAR_ARGUMENT)) {
            break;
        }
        if (localPtr->flags & VAR_IS_ARGS) {
            final = "?arg ...?";
            break;
        }
        // For formals {a {b 1} args} and a procedure p the words are p, a and ?b?, with ?arg ...?
        // passed separately.
        words[count] = localPtr->defaultValue != nullptr ? Mox_ObjPrintf("?%s?", localPtr->name)
                : Mox_NewStringObj(localPtr->name, localPtr->nameLength);
        Mox_IncrRefCount(words[count]);
        count++;
    }
    Mox_ResetResult(interp);
    Mox_WrongNumArgs(interp, count, words, final);
    for (int i = 0; i < count; i++) {
        Mox_DecrRefCount(words[i]);
    }
    Mox_Free(words);
    return MOX_ERROR;
}

// Overwrites the slot without releasing an old value, so it is for locals not yet set up: they lie
// in raw stack memory. A null value makes the local unset.
static void SetLocal(Var *varPtr, Mox_Obj *valueObj)
{
    varPtr->flags = 0;
    varPtr->value.objPtr = valueObj;
    if (valueObj != nullptr) {
        Mox_IncrRefCount(valueObj);
    }
}

// Binds the formals from i on (localPtr being formal i) to the actual words
// after skip, and clears the other locals: the calls with defaults, "args"
// or the wrong number of words.
[[gnu::noinline]] static int BindOtherArgs(Mox_Interp *interp, Proc *procPtr, CallFrame *framePtr, int skip, int i,
        CompiledLocal *localPtr)
{
    Var *locals = framePtr->locals;
    int actualCount = framePtr->objc - skip;
    Mox_Obj *const *actuals = framePtr->objv + skip;
    int formalCount = procPtr->argCount;
    // With no formals the loop doesn't run, so surplus words must be caught here.
    bool isBad = formalCount == 0 && actualCount > 0;
    for (; i < formalCount && !isBad; i++, localPtr = localPtr->next) {
        bool isLastFormal = i == formalCount - 1;
        if (isLastFormal && (localPtr->flags & VAR_IS_ARGS)) {
            // With formals {a args} and four words, i is 1 and the list gets 3; with one word it
            // gets 0 and args is an empty list.
            int restCount = actualCount > i ? actualCount - i : 0;
            SetLocal(&locals[i], Mox_NewListObj(restCount, actuals + i));
        } else if (i < actualCount && (!isLastFormal || actualCount == formalCount)) {
            // A last formal takes a word just when the counts agree: formals {a b} with three
            // words fail at b, as 3 isn't 2.
            SetLocal(&locals[i], actuals[i]);
        } else if (i >= actualCount && localPtr->defaultValue != nullptr) {
            // Formals {a {b 5}} with one word get here at i 1, so b shares the default value 5.
            SetLocal(&locals[i], localPtr->defaultValue);
        } else {
            isBad = true;
            break;
        }
    }
    // Runs on failure too, from the formal that failed: the frame is popped afterwards, and the
    // pop reads every local.
    for (int j = i; j < framePtr->localCount; j++) {
        SetLocal(&locals[j], nullptr);
    }
    if (isBad) {
        return ProcWrongNumArgs(interp, procPtr, skip, framePtr->objv);
    }
    return MOX_OK;
}

// Binds the actual words after skip to the formals, in the frame's locals
// (room for the procedure's localCount and one more).
static inline int InitArgsAndLocals(Mox_Interp *interp, Proc *procPtr, CallFrame *framePtr, Var *locals, int skip)
{
    int localCount = procPtr->localCount;
    framePtr->locals = locals;
    framePtr->localCount = localCount;
    framePtr->localCache = procPtr->localCache;
    // The frame's own reference, given up in PopProcFrame; a recompile during the call may replace
    // the Proc's cache.
    procPtr->localCache->refCount++;
    int actualCount = framePtr->objc - skip;
    Mox_Obj *const *actuals = framePtr->objv + skip;
    int formalCount = procPtr->argCount;
    int i = 0;
    CompiledLocal *localPtr = procPtr->firstLocal;
    if (actualCount == formalCount) [[likely]] {
        // The usual call, a word for each formal: the last formal alone
        // may need the general steps ("args").
        while (i < formalCount && !(localPtr->flags & VAR_IS_ARGS)) {
            SetLocal(&locals[i], actuals[i]);
            i++;
            localPtr = localPtr->next;
        }
        // Stopping short of formalCount means that a formal is args; i and localPtr then tell
        // BindOtherArgs where to go on.
        if (i == formalCount) [[likely]] {
            for (; i < localCount; i++) {
                SetLocal(&locals[i], nullptr);
            }
            return MOX_OK;
        }
    }
    return BindOtherArgs(interp, procPtr, framePtr, skip, i, localPtr);
}

// Mox_PopCallFrame of a frame with plain locals only, nothing else to unset
// and a namespace not dying: false, with nothing done but values dropped,
// when the general pop is needed.
static inline bool PopPlainProcFrame(Mox_Interp *iPtr, CallFrame *framePtr)
{
    Namespace *nsPtr = framePtr->namespacePtr;
    if (framePtr != iPtr->frame || framePtr->localTable != nullptr || framePtr->tailcall != nullptr
            || (nsPtr->flags & NS_DYING)) [[unlikely]] {
        return false;
    }
    Var *locals = framePtr->locals;
    for (int i = 0; i < framePtr->localCount; i++) {
        if (!MoxIsPlainLocal(&locals[i])) [[unlikely]] {
            return false;                   // those dropped are unset already, for the general pop
        }
        Mox_Obj *valueObj = locals[i].value.objPtr;
        // The slot is emptied before the value is released, so a return of false later on leaves
        // no pointer to a dropped value.
        locals[i].value.objPtr = nullptr;
        if (valueObj != nullptr) {
            Mox_DecrRefCount(valueObj);
        }
    }
    framePtr->localCount = 0;
    iPtr->frame = framePtr->caller;      // a procedure's frame is never the root frame
    iPtr->varFrame = framePtr->callerVar;
    nsPtr->activationCount--;
    return true;
}

// Unsets the locals, pops the frame and gives its memory (locals included)
// back. The frame's owner holds the local cache, so the pop itself leaves it
// alone. Inline: it is half of each call's return.
[[gnu::always_inline]] static inline void PopProcFrame(Mox_Interp *interp, CallFrame *framePtr)
{
    LocalCache *cachePtr = framePtr->localCache;
    if (!PopPlainProcFrame(interp, framePtr)) {
        Mox_PopCallFrame(interp);         // unset traces still name the locals through the cache
    }
    if (cachePtr != nullptr && --cachePtr->refCount == 0) {
        FreeLocalCache(cachePtr);
    }
    // Comes last, as the locals lie in the same block as the frame and were needed by the pop.
    MoxStackFree(interp, framePtr);
}

// Adds the traceback line for a failed procedure or lambda. Names are cut at 60 bytes: one of 75
// bytes shows its first 60 and "...".
static void AppendProcLine(Mox_Interp *interp, const char *kind, Mox_Obj *nameObj)
{
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    int shown = numBytes > 60 ? 60 : numBytes;
    Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (%s \"%.*s%s\" line %d)", kind, shown, name,
            numBytes > 60 ? "..." : "", Mox_GetErrorLine(interp)));
}

// Keeps the tail call's list alive until the command it holds has finished, as the words passed to
// MoxNREvalObjv belong to that list.
static int TailcallCleanup(void *data[], Mox_Interp *, int result)
{
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[0]));
    return result;
}

// Runs a pending tail call in place of the finished command: it shares that
// command's completion step, so chains of tail calls never nest.
static int RunTailcall(Mox_Interp *interp, Mox_Obj *tailObj)
{
    // Sharing the completion step skips its checks, so a loop of tail calls
    // must make them here: else it escapes handlers, cancels and limits.
    int code = MOX_OK;
    if (*interp->asyncReady) [[unlikely]] {
        code = Mox_AsyncInvoke(interp, code);
    }
    if (code == MOX_OK && (interp->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND))) [[unlikely]] {
        code = Mox_Canceled(interp, MOX_LEAVE_ERR_MSG);
    }
    if (code == MOX_OK && MoxLimitsActive(interp) && Mox_LimitReady(interp)) [[unlikely]] {
        code = Mox_LimitCheck(interp);
    }
    if (code != MOX_OK) {
        // This function owns the reference to tailObj, so each early exit drops it; on the normal
        // path TailcallCleanup does.
        Mox_DecrRefCount(tailObj);
        return code;
    }
    int objc;
    Mox_Obj **objv;
    // The list was built by MoxNRTailcallObjCmd: element 0 is the namespace name, the command's
    // words follow.
    MoxCannotFail(Mox_ListObjGetElements(nullptr, tailObj, &objc, &objv));
    Namespace *nsPtr;
    // Resolved by name now, because the namespace may have been deleted since the tailcall command
    // ran.
    if (MoxGetNamespaceFromObj(interp, objv[0], &nsPtr) != MOX_OK) {
        Mox_DecrRefCount(tailObj);
        return MOX_ERROR;
    }
    Mox_NRAddCallback(interp, TailcallCleanup, tailObj, nullptr, nullptr, nullptr);
    interp->lookupNamespace = nsPtr;
    interp->deferredCallbacks = MoxTopCallback(interp);
    interp->nestingLevel--;
    // Skips the namespace name: a list of ::a, f and x runs the two words f x.
    return MoxNREvalObjv(interp, objc - 1, objv + 1, MOX_EVAL_NOERR, nullptr);
}

// Ends a procedure call once its body has finished: the code becomes the
// call's, the frame is popped. A pending tail call is handed back in
// *tailObjPtr (with its reference) when the call succeeded, else dropped.
[[gnu::always_inline]] static inline int CompleteProc(Mox_Interp *interp, Proc *procPtr, CallFrame *framePtr,
        bool isLambda, Mox_Obj *nameObj, int result, Mox_Obj **tailObjPtr)
{
    if (result == MOX_RETURN) {
        result = MoxUpdateReturnInfo(interp);
    } else if (result == MOX_BREAK || result == MOX_CONTINUE) {
        // A break or continue that no loop in the body took may not reach a loop around the call,
        // so it becomes an error.
        Mox_SetObjResult(interp, Mox_ObjPrintf("invoked \"%s\" outside of a loop",
                result == MOX_BREAK ? "break" : "continue"));
        Mox_SetErrorCode(interp, "MOX", "RESULT", "UNEXPECTED", nullptr);
        result = MOX_ERROR;
        AppendProcLine(interp, isLambda ? "lambda term" : "procedure", nameObj);
    } else if (result == MOX_ERROR) {
        AppendProcLine(interp, isLambda ? "lambda term" : "procedure", nameObj);
    }
    // Taken off the frame before the pop, since PopPlainProcFrame refuses a frame with a tail call
    // and the frame's memory is then given back.
    Mox_Obj *tailObj = framePtr->tailcall;
    framePtr->tailcall = nullptr;
    PopProcFrame(interp, framePtr);
    Mox_DecrRefCount(nameObj);
    MoxProcRelease(procPtr);
    *tailObjPtr = nullptr;
    if (tailObj != nullptr) {
        if (result == MOX_OK) {
            *tailObjPtr = tailObj;
        } else {
            Mox_DecrRefCount(tailObj);
        }
    }
    return result;
}

static int InterpProcComplete(void *data[], Mox_Interp *interp, int result)
{
    Mox_Obj *tailObj;
    result = CompleteProc(interp, static_cast<Proc *>(data[0]), static_cast<CallFrame *>(data[1]),
            PtrToInt(data[2]) != 0, static_cast<Mox_Obj *>(data[3]), result, &tailObj);
    return tailObj != nullptr ? RunTailcall(interp, tailObj) : result;
}

// The counterpart of MoxDirectProcEnter, for named procedures, as the lambda flag is fixed at
// false. It doesn't run a pending tail call; a non-null *tailObjPtr leaves the caller with a
// reference that MoxRunTailcall takes over.
int MoxDirectProcLeave(Mox_Interp *interp, Proc *procPtr, CallFrame *framePtr, Mox_Obj *nameObj, int result,
        Mox_Obj **tailObjPtr)
{
    return CompleteProc(interp, procPtr, framePtr, false, nameObj, result, tailObjPtr);
}

int MoxRunTailcall(Mox_Interp *interp, Mox_Obj *tailObj)
{
    return RunTailcall(interp, tailObj);
}

// Compiles the body with the procedure's compiled locals unless its bytecode
// is still valid for this interpreter, epoch and namespace. The compiler
// appends a local for each variable the body names, so the local cache is
// rebuilt; running frames keep the cache and locals they started with.
void MoxProcCompileBody(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr, bool force)
{
    Mox_Obj *bodyObj = procPtr->body;
    // force compiles even when compiled evaluation is switched off, but a body that is still
    // current is left alone in either case.
    if ((!force && !MoxCompiledEvalEnabled()) || MoxProcBodyIsCurrent(interp, bodyObj, procPtr, nsPtr)) {
        return;
    }
    // Cuts the list after the formals, so locals from an earlier compile don't pile up. With 2
    // formals and 3 compiled locals, linkPtr ends at the second formal's next field, three records
    // are freed and localCount goes from 5 back to 2. With no formals linkPtr stays at firstLocal
    // and lastLocal becomes null.
    CompiledLocal **linkPtr = &procPtr->firstLocal;
    CompiledLocal *lastPtr = nullptr;
    for (int i = 0; i < procPtr->argCount; i++) {
        lastPtr = *linkPtr;
        linkPtr = &lastPtr->next;
    }
    for (CompiledLocal *localPtr = *linkPtr; localPtr != nullptr;) {
        CompiledLocal *nextPtr = localPtr->next;
        Mox_Free(localPtr);
        localPtr = nextPtr;
    }
    *linkPtr = nullptr;
    procPtr->lastLocal = lastPtr;
    procPtr->localCount = procPtr->argCount;
    CallFrame *framePtr;
    if (MoxPushStackFrame(interp, &framePtr, MoxPublicNamespace(nsPtr), 0) != MOX_OK) {
        return;                             // the body then runs as a plain script
    }
    // Tells the compiler whose locals to extend; cleared right after so that a later compile of a
    // plain script doesn't add locals to this Proc.
    interp->compiledProc = procPtr;
    MoxCannotFail(MoxSetByteCodeFromAny(interp, bodyObj, nullptr, nullptr));
    interp->compiledProc = nullptr;
    MoxPopStackFrame(interp);
    if (procPtr->localCache != nullptr) {
        MoxLocalCacheRelease(procPtr->localCache);
    }
    procPtr->localCache = NewLocalCache(procPtr);
}

// Pushes the frame and binds the arguments; nameObj is the name used in the
// error line (referenced here). MOX_OK with the frame in *framePtrPtr, else
// the error, with no frame left.
[[gnu::always_inline]] static inline int PushProcFrame(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr,
        Mox_Obj *nameObj, int skip, int objc, Mox_Obj *const objv[], CallFrame **framePtrPtr)
{
    // skip is 1 for a procedure, whose arguments follow its name, and 2 for apply, where the
    // lambda stands in between.
    int frameFlags = skip == 2 ? FRAME_IS_PROC | FRAME_IS_LAMBDA : FRAME_IS_PROC;
    // The locals follow the frame in one block: one allocation per call.
    static_assert(sizeof(CallFrame) % alignof(Var) == 0);
    int numBytes = static_cast<int>(sizeof(CallFrame) + sizeof(Var) * static_cast<size_t>(procPtr->localCount + 1));
    CallFrame *framePtr = static_cast<CallFrame *>(MoxStackAlloc(interp, numBytes));
    // The quick link has no failure result, so a namespace marked dead or killed takes the general
    // push, which can report an error.
    if (!(nsPtr->flags & (NS_DEAD | NS_KILLED))) [[likely]] {
        MoxLinkCallFrame(interp, framePtr, nsPtr, frameFlags);
    } else if (Mox_PushCallFrame(interp, framePtr, MoxPublicNamespace(nsPtr), frameFlags) != MOX_OK) {
        MoxStackFree(interp, framePtr);
        return MOX_ERROR;
    }
    // The frame borrows objv, so the caller's words must stay valid until the pop; MoxInfoLevelCmd
    // reads them back from here.
    framePtr->objc = objc;
    framePtr->objv = objv;
    framePtr->proc = procPtr;
    if (InitArgsAndLocals(interp, procPtr, framePtr, reinterpret_cast<Var *>(framePtr + 1), skip) != MOX_OK) {
        // The pop can drop values and run unset traces, which may overwrite the message, so the
        // result is held and put back.
        Mox_Obj *resultObj = Mox_GetObjResult(interp);
        Mox_IncrRefCount(resultObj);
        PopProcFrame(interp, framePtr);
        Mox_SetObjResult(interp, resultObj);
        Mox_DecrRefCount(resultObj);
        return MOX_ERROR;
    }
    procPtr->refCount++;
    Mox_IncrRefCount(nameObj);
    interp->errorLine = 1;                // a stray break reports the body's first line, not a stale one
    *framePtrPtr = framePtr;
    return MOX_OK;
}

// Pushes the frame, binds the arguments and pushes the body. May run scripts.
static int InterpProcCore(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr, Mox_Obj *nameObj, int skip,
        int objc, Mox_Obj *const objv[])
{
    // Comes first, because compiling may change localCount, from which the frame's size is taken.
    MoxProcCompileBody(interp, procPtr, nsPtr, false);
    CallFrame *framePtr;
    if (PushProcFrame(interp, procPtr, nsPtr, nameObj, skip, objc, objv, &framePtr) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_NRAddCallback(interp, InterpProcComplete, procPtr, framePtr, IntToPtr(skip == 2), nameObj);
    // A current body runs as MoxNREvalObjEx would run it, without its steps:
    // the procedure holds the body, and nothing is left to reset at the end
    // of an evaluation nested in a command.
    ByteCode *codePtr = MoxCompiledEvalEnabled() && interp->nestingLevel > 0 && !MoxLimitsActive(interp)
            ? MoxRunnableProcBody(interp, procPtr->body, procPtr, nsPtr) : nullptr;
    if (codePtr != nullptr) {
        Mox_ResetResult(interp);
        return MoxNRExecuteByteCode(interp, codePtr);
    }
    return MoxNREvalObjEx(interp, procPtr->body, 0, nullptr, INT_MIN);
}

// The namespace comes from the command at the time of the call. A Proc whose command is gone falls
// back to the global namespace.
static Namespace *ProcNamespace(Mox_Interp *interp, Proc *procPtr)
{
    Command *cmdPtr = procPtr->command;
    return cmdPtr != nullptr && cmdPtr->namespacePtr != nullptr ? cmdPtr->namespacePtr : interp->globalNamespace;
}

// Doesn't compile anything, and as in InterpProcCore the bytecode may come back null. *nsPtrPtr is
// set either way, ready for MoxDirectProcEnter.
ByteCode *MoxDirectProcBody(Mox_Interp *interp, Proc *procPtr, Namespace **nsPtrPtr)
{
    Namespace *nsPtr = ProcNamespace(interp, procPtr);
    *nsPtrPtr = nsPtr;
    return MoxRunnableProcBody(interp, procPtr->body, procPtr, nsPtr);
}

// Queues no completion callback, unlike InterpProcCore, so each successful enter has to be matched
// by a MoxDirectProcLeave with the same frame and with objv[0] as the name. After a failure there
// is no frame to leave.
int MoxDirectProcEnter(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr, int objc, Mox_Obj *const objv[],
        CallFrame **framePtrPtr)
{
    return PushProcFrame(interp, procPtr, nsPtr, objv[0], 1, objc, objv, framePtrPtr);
}

int MoxNRInterpProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Proc *procPtr = static_cast<Proc *>(clientData);
    return InterpProcCore(interp, procPtr, ProcNamespace(interp, procPtr), objv[0], 1, objc, objv);
}

int MoxObjInterpProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRInterpProc, clientData, objc, objv);
}

// ---- uplevel ----------------------------------------------------------------------------

static int UplevelCallback(void *data[], Mox_Interp *interp, int result)
{
    // The variable frame is put back on every result, errors included, before anything else can
    // run in the wrong frame.
    interp->varFrame = static_cast<CallFrame *>(data[0]);
    Mox_Obj *scriptObj = static_cast<Mox_Obj *>(data[1]);
    if (scriptObj != nullptr) {
        Mox_DecrRefCount(scriptObj);
    }
    if (result == MOX_ERROR) {
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"uplevel\" body line %d)", Mox_GetErrorLine(interp)));
    }
    return result;
}

int MoxNRUplevelObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
        return MOX_ERROR;
    }
    CallFrame *framePtr;
    // The first word is tried as a level. In "uplevel {set x 1}" it starts with a letter, so the
    // result is 0 and the word is the command; in "uplevel 2 {set x 1}" the result is 1 and the
    // command starts at objv[2].
    int hasLevel = MoxObjGetFrame(interp, objv[1], &framePtr);
    if (hasLevel == -1) {
        return MOX_ERROR;
    }
    int first = hasLevel == 1 ? 2 : 1;
    if (objc - first < 1) {
        Mox_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
        return MOX_ERROR;
    }
    Mox_Obj *scriptObj = objc - first == 1 ? objv[first] : Mox_ConcatObj(objc - first, objv + first);
    Mox_IncrRefCount(scriptObj);
    // Must come before the next line, as it records the frame to return to.
    Mox_NRAddCallback(interp, UplevelCallback, interp->varFrame, scriptObj, nullptr, nullptr);
    interp->varFrame = framePtr;
    return MoxNREvalObjEx(interp, scriptObj, 0, nullptr, INT_MIN);
}

int MoxUplevelObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRUplevelObjCmd, clientData, objc, objv);
}

// ---- lambdas -----------------------------------------------------------------------------

// Internal form: ptr1 the Proc (referenced), ptr2 the namespace name value.
static void FreeLambdaRep(Mox_Obj *objPtr)
{
    MoxProcRelease(static_cast<Proc *>(objPtr->internalRep.asTwoPointers.first));
    Mox_DecrRefCount(static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.second));
}

static void DupLambdaRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    Proc *procPtr = static_cast<Proc *>(srcPtr->internalRep.asTwoPointers.first);
    Mox_Obj *nsObj = static_cast<Mox_Obj *>(srcPtr->internalRep.asTwoPointers.second);
    procPtr->refCount++;
    Mox_IncrRefCount(nsObj);
    dupPtr->internalRep.asTwoPointers.first = procPtr;
    dupPtr->internalRep.asTwoPointers.second = nsObj;
    dupPtr->type = &moxLambdaType;
}

static int SetLambdaFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

const Mox_ObjType moxLambdaType = {
    "lambdaExpr", FreeLambdaRep, DupLambdaRep, nullptr, SetLambdaFromAny,
};

// Turns a list of arguments, body and optional namespace into a Proc. The lambda form is put in
// place just at the end, so a failed conversion doesn't leave the value with a half-made one.
static int SetLambdaFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    int objc;
    Mox_Obj **objv;
    // The list's own error is suppressed with a null interpreter, so a bad list and a wrong
    // element count give the same message.
    if (Mox_ListObjGetElements(nullptr, objPtr, &objc, &objv) != MOX_OK || objc < 2 || objc > 3) {
        if (interp != nullptr) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("can't interpret \"%s\" as a lambda expression",
                    Mox_GetString(objPtr)));
            Mox_SetErrorCode(interp, "MOX", "VALUE", "LAMBDA", nullptr);
        }
        return MOX_ERROR;
    }
    Mox_Obj *argsObj = objv[0];
    Mox_Obj *bodyObj = objv[1];
    Mox_Obj *nsObj;
    if (objc == 2) {
        nsObj = Mox_NewStringObj("::", 2);
    } else {
        const char *nsName = Mox_GetString(objv[2]);
        // Names are taken from the global namespace: "a::b" becomes "::a::b", while "::a" stays as
        // it is.
        nsObj = nsName[0] == ':' && nsName[1] == ':' ? Mox_NewStringObj(nsName, -1) : Mox_ObjPrintf("::%s", nsName);
    }
    Mox_IncrRefCount(nsObj);
    // The elements come from objPtr's list form, which could go away during the call, so they are
    // held here. A body held twice also counts as shared, which makes MoxCreateProc copy it
    // instead of compiling the list's own element.
    Mox_IncrRefCount(argsObj);
    Mox_IncrRefCount(bodyObj);
    Proc *procPtr;
    int result = MoxCreateProc(interp, nullptr, Mox_GetString(objPtr), argsObj, bodyObj, &procPtr);
    Mox_DecrRefCount(argsObj);
    Mox_DecrRefCount(bodyObj);
    if (result != MOX_OK) {
        Mox_DecrRefCount(nsObj);
        if (interp != nullptr) {
            Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (parsing lambda expression \"%s\")",
                    Mox_GetString(objPtr)));
        }
        return MOX_ERROR;
    }
    (void)Mox_GetString(objPtr);            // the lambda keeps its text as its only form of truth
    // Drops the list form, so objv must not be used after this. The references to the Proc and to
    // nsObj made above pass to the value.
    MoxFreeIntRep(objPtr);
    objPtr->internalRep.asTwoPointers.first = procPtr;
    objPtr->internalRep.asTwoPointers.second = nsObj;
    objPtr->type = &moxLambdaType;
    return MOX_OK;
}

// Undoes the change MoxNRApplyObjCmd made to the ensemble rewrite: data[1] is non-null if that
// command began the rewrite, which is then cleared, and otherwise the lowered count is raised
// again.
static int ApplyCleanup(void *data[], Mox_Interp *interp, int result)
{
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[0]));
    if (data[1] != nullptr) {
        interp->ensembleRewrite = {nullptr, 0, 0};
    } else {
        interp->ensembleRewrite.numInsertedObjs++;
    }
    return result;
}

int MoxNRApplyObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "lambdaExpr ?arg ...?");
        return MOX_ERROR;
    }
    Mox_Obj *lambdaObj = objv[1];
    // A cached form made for another interpreter is parsed anew, since the Proc is tied to the
    // interpreter it was created in.
    if ((lambdaObj->type != &moxLambdaType
            || static_cast<Proc *>(lambdaObj->internalRep.asTwoPointers.first)->interp != interp)
            && SetLambdaFromAny(interp, lambdaObj) != MOX_OK) {
        return MOX_ERROR;
    }
    Proc *procPtr = static_cast<Proc *>(lambdaObj->internalRep.asTwoPointers.first);
    Mox_Obj *nsObj = static_cast<Mox_Obj *>(lambdaObj->internalRep.asTwoPointers.second);
    Namespace *nsPtr;
    if (MoxGetNamespaceFromObj(interp, nsObj, &nsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    // The lambda value may be replaced while its body runs; the record stays.
    Mox_Obj *holdObj = lambdaObj;
    Mox_IncrRefCount(holdObj);
    EnsembleRewrite &rewrite = interp->ensembleRewrite;
    bool isRoot = rewrite.sourceObjs == nullptr;
    // An apply that isn't inside another rewrite starts one with its own words, so the argument
    // error can show "apply" in front of the lambda word.
    if (isRoot) {
        rewrite.sourceObjs = objv;
        rewrite.numRemovedObjs = 1;
        rewrite.numInsertedObjs = 0;
    } else {
        rewrite.numInsertedObjs--;
    }
    Mox_NRAddCallback(interp, ApplyCleanup, holdObj, isRoot ? interp : nullptr, nullptr, nullptr);
    return InterpProcCore(interp, procPtr, nsPtr, lambdaObj, 2, objc, objv);
}

int MoxApplyObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRApplyObjCmd, clientData, objc, objv);
}

// ---- tailcall -------------------------------------------------------------------------------

int MoxNRTailcallObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // varFrame and not frame is examined, so a tailcall run by uplevel in a procedure's frame is
    // left for that procedure to make.
    CallFrame *framePtr = interp->varFrame;
    if (framePtr == nullptr || !(framePtr->frameFlags & FRAME_IS_PROC)) {
        Mox_SetObjResult(interp, Mox_NewStringObj("tailcall can only be called from a proc or lambda", -1));
        Mox_SetErrorCode(interp, "MOX", "TAILCALL", "ILLEGAL", nullptr);
        return MOX_ERROR;
    }
    // A later tailcall in the same frame replaces the earlier one, and one without a command just
    // cancels it.
    if (framePtr->tailcall != nullptr) {
        Mox_DecrRefCount(framePtr->tailcall);
        framePtr->tailcall = nullptr;
    }
    Mox_ResetResult(interp);
    if (objc == 1) {
        return MOX_RETURN;
    }
    // The whole word list is copied, then its first word "tailcall" is overwritten with the
    // namespace name: "tailcall f x" in ::a is kept as ::a, f, x. RunTailcall relies on that
    // order.
    Mox_Obj *listObj = Mox_NewListObj(objc, objv);
    MoxCannotFail(MoxListObjSetElement(nullptr, listObj, 0, Mox_NewStringObj(framePtr->namespacePtr->fullName, -1)));
    Mox_IncrRefCount(listObj);
    framePtr->tailcall = listObj;
    // The return unwinds the body; CompleteProc finds the list on the frame and hands it on only
    // if the procedure ends in MOX_OK.
    return MOX_RETURN;
}

int MoxTailcallObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRTailcallObjCmd, clientData, objc, objv);
}

// ---- info subcommands about procedures and frames ------------------------------------------

int MoxInfoLevelCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc == 1) {
        Mox_SetObjResult(interp, Mox_NewIntObj(interp->varFrame->level));
        return MOX_OK;
    }
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?number?");
        return MOX_ERROR;
    }
    int level;
    if (Mox_GetIntFromObj(interp, objv[1], &level) != MOX_OK) {
        return MOX_ERROR;
    }
    // Zero and below count back from the current level: at level 3, 0 gives 3 and -1 gives 2. A
    // positive number is the level itself.
    int target = level <= 0 ? interp->varFrame->level + level : level;
    CallFrame *framePtr = nullptr;
    for (CallFrame *p = interp->varFrame; p != nullptr; p = p->callerVar) {
        if (p->level == target) {
            framePtr = p;
            break;
        }
    }
    if (framePtr == nullptr || target <= 0) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad level \"%s\"", Mox_GetString(objv[1])));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "LEVEL", Mox_GetString(objv[1]), nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewListObj(framePtr->objc, framePtr->objv));
    return MOX_OK;
}

static Proc *NamedProc(Mox_Interp *interp, Mox_Obj *nameObj)
{
    const char *name = Mox_GetString(nameObj);
    Proc *procPtr = MoxFindProc(interp, name);
    if (procPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("\"%s\" isn't a procedure", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "PROCEDURE", name, nullptr);
    }
    return procPtr;
}

int MoxInfoArgsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "procname");
        return MOX_ERROR;
    }
    Proc *procPtr = NamedProc(interp, objv[1]);
    if (procPtr == nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_NewObj();
    for (CompiledLocal *localPtr = procPtr->firstLocal; localPtr != nullptr; localPtr = localPtr->next) {
        if (localPtr->flags & VAR_ARGUMENT) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj,
                    Mox_NewStringObj(localPtr->name, localPtr->nameLength)));
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxInfoBodyCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "procname");
        return MOX_ERROR;
    }
    Proc *procPtr = NamedProc(interp, objv[1]);
    if (procPtr == nullptr) {
        return MOX_ERROR;
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(procPtr->body, &numBytes);
    // A new value is made from the text, so the result doesn't share the procedure's body, which
    // MoxProcCompileBody changes in place.
    Mox_SetObjResult(interp, Mox_NewStringObj(text, numBytes));
    return MOX_OK;
}

int MoxInfoDefaultCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "procname arg varname");
        return MOX_ERROR;
    }
    Proc *procPtr = NamedProc(interp, objv[1]);
    if (procPtr == nullptr) {
        return MOX_ERROR;
    }
    const char *argName = Mox_GetString(objv[2]);
    for (CompiledLocal *localPtr = procPtr->firstLocal; localPtr != nullptr; localPtr = localPtr->next) {
        if (!(localPtr->flags & VAR_ARGUMENT) || strcmp(localPtr->name, argName) != 0) {
            continue;
        }
        // A formal without a default still sets the variable, to an empty value; the result 0 or 1
        // is what tells this case from a default that is itself empty.
        Mox_Obj *valueObj = localPtr->defaultValue != nullptr ? localPtr->defaultValue : Mox_NewObj();
        if (Mox_ObjSetVar2(interp, objv[3], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (while storing default value in variable \"%s\")",
                    Mox_GetString(objv[3])));
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, Mox_NewIntObj(localPtr->defaultValue != nullptr));
        return MOX_OK;
    }
    Mox_SetObjResult(interp, Mox_ObjPrintf("procedure \"%s\" doesn't have an argument \"%s\"",
            Mox_GetString(objv[1]), argName));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ARGUMENT", argName, nullptr);
    return MOX_ERROR;
}

// Procedures of one namespace whose names match the pattern, appended with
// the prefix (empty for the current namespace, else its qualified name).
static void AppendProcNames(Mox_Obj *listObj, Namespace *nsPtr, const char *pattern, const char *prefix)
{
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        Command *cmdPtr = static_cast<Command *>(Mox_GetHashValue(hPtr));
        const char *name = static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr));
        if (MoxIsProc(cmdPtr) == nullptr || (pattern != nullptr && !Mox_StringMatch(name, pattern))) {
            continue;
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_ObjPrintf("%s%s", prefix, name)));
    }
}

int MoxInfoProcsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?pattern?");
        return MOX_ERROR;
    }
    Namespace *currNsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    Mox_Obj *listObj = Mox_NewObj();
    if (objc == 1) {
        AppendProcNames(listObj, currNsPtr, nullptr, "");
        if (currNsPtr != interp->globalNamespace) {
            AppendProcNames(listObj, interp->globalNamespace, nullptr, "");
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    const char *pattern = Mox_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *simplePattern;
    MoxGetNamespaceForQualName(interp, pattern, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr, &simplePattern);
    if (simplePattern != nullptr) {
        // simplePattern points into pattern, past any qualifiers. For "::a::p*" it is 5 bytes in,
        // so the prefix is "::a::" and a match is listed as ::a::p1; for "p*" the two pointers are
        // equal and no prefix is used.
        bool isQualified = simplePattern != pattern;
        if (nsPtr != nullptr) {
            Mox_Obj *prefixObj = Mox_NewStringObj(pattern, static_cast<int>(simplePattern - pattern));
            Mox_IncrRefCount(prefixObj);
            AppendProcNames(listObj, nsPtr, simplePattern, isQualified ? Mox_GetString(prefixObj) : "");
            Mox_DecrRefCount(prefixObj);
        }
        if (!isQualified && altNsPtr != nullptr) {
            AppendProcNames(listObj, altNsPtr, simplePattern, "");
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}
