// moxEval.cpp: the non-recursive trampoline, command dispatch, direct
// evaluation of script text, the unknown handler, readiness and cancellation.
//
// Every evaluation is a chain of NRCallback records on the current execution
// environment's stack. An entry point remembers the top, pushes its steps and
// runs the trampoline down to the remembered top, so nested native
// evaluations only run their own callbacks. A command's objv must stay valid
// until its completion callback (NRCommand) has run.
#include "moxInt.h"
#include "moxCompile.h"

#include <climits>
#include <cstdio>

static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }
static inline int PtrToInt(void *ptr) { return static_cast<int>(reinterpret_cast<intptr_t>(ptr)); }
template <typename F> static inline void *ProcToPtr(F *proc) { return reinterpret_cast<void *>(proc); }
template <typename F> static inline F *PtrToProc(void *ptr) { return reinterpret_cast<F *>(ptr); }

// The outermost evaluation keeps the interpreter alive: a command may delete
// its own interpreter, which is then freed only once evaluation has unwound.
struct OuterEvalGuard {
    Mox_Interp *interp;
    explicit OuterEvalGuard(Mox_Interp *interpArg)
        : interp(interpArg->evalPreserved == 0 ? interpArg : nullptr)
    {
        if (interp != nullptr) {
            Mox_Preserve(interp);
            interp->evalPreserved = 1;
        }
    }
    ~OuterEvalGuard()
    {
        if (interp != nullptr) {
            interp->evalPreserved = 0;
            Mox_Release(interp);     // may free the interpreter: touch nothing after
        }
    }
    OuterEvalGuard(const OuterEvalGuard &) = delete;
    OuterEvalGuard &operator=(const OuterEvalGuard &) = delete;
};

// ---- the trampoline ----------------------------------------------------------------

// Callback records come from the value pool; a few spares are kept here,
// since every command pushes and pops several (the pool's own path was 3%
// of bench/programs/sieve.mox, callgrind). The sanitizer build keeps none,
// so that it sees every record.
#ifndef MOX_SYSTEM_ALLOC
struct SpareCallbacks {
    NRCallback *first;
    int count;
    bool hasExitHandler;
};
static constexpr int maxSpareCallbacks = 64;
[[gnu::tls_model("initial-exec")]] constinit static thread_local SpareCallbacks spareCallbacks = {};

static void FreeSpareCallbacks(void *)
{
    SpareCallbacks *spares = &spareCallbacks;
    while (spares->first != nullptr) {
        NRCallback *cbPtr = spares->first;
        spares->first = cbPtr->next;
        MoxFreeObjRecord(reinterpret_cast<Mox_Obj *>(cbPtr));
    }
    spares->count = 0;
    spares->hasExitHandler = false;
}

static inline NRCallback *NewCallback()
{
    SpareCallbacks *spares = &spareCallbacks;
    NRCallback *cbPtr = spares->first;
    if (cbPtr != nullptr) {
        spares->first = cbPtr->next;
        spares->count--;
        return cbPtr;
    }
    return reinterpret_cast<NRCallback *>(MoxAllocObjRecord());
}

static inline void FreeCallback(NRCallback *cbPtr)
{
    SpareCallbacks *spares = &spareCallbacks;
    if (spares->count >= maxSpareCallbacks) [[unlikely]] {
        MoxFreeObjRecord(reinterpret_cast<Mox_Obj *>(cbPtr));
        return;
    }
    if (!spares->hasExitHandler) [[unlikely]] {
        spares->hasExitHandler = true;
        Mox_CreateThreadExitHandler(FreeSpareCallbacks, nullptr);
    }
    cbPtr->next = spares->first;
    spares->first = cbPtr;
    spares->count++;
}
#else
static inline NRCallback *NewCallback() { return reinterpret_cast<NRCallback *>(MoxAllocObjRecord()); }
static inline void FreeCallback(NRCallback *cbPtr) { MoxFreeObjRecord(reinterpret_cast<Mox_Obj *>(cbPtr)); }
#endif

extern "C" void Mox_NRAddCallback(Mox_Interp *interp, Mox_NRPostProc *postProcPtr, void *data0, void *data1,
        void *data2, void *data3)
{
    if (postProcPtr == nullptr) {
        Mox_Panic("Adding a callback without an objProc?!");
    }
    NRCallback *cbPtr = NewCallback();
    cbPtr->proc = postProcPtr;
    cbPtr->data[0] = data0;
    cbPtr->data[1] = data1;
    cbPtr->data[2] = data2;
    cbPtr->data[3] = data3;
    cbPtr->next = interp->execEnv->callbacks;
    interp->execEnv->callbacks = cbPtr;
}

int MoxNRRunCallbacks(Mox_Interp *interp, int result, NRCallback *root)
{
    if (interp->legacyResult[0] != '\0') {
        (void)Mox_GetObjResult(interp);
    }
    interp->trampolineDepth++;
    // The environment is re-read each turn: a coroutine switch replaces it.
    while (interp->execEnv->callbacks != root) {
        NRCallback *cbPtr = interp->execEnv->callbacks;
        interp->execEnv->callbacks = cbPtr->next;
        Mox_NRPostProc *proc = cbPtr->proc;
        void *data[4] = {cbPtr->data[0], cbPtr->data[1], cbPtr->data[2], cbPtr->data[3]};
        FreeCallback(cbPtr);
        result = proc(data, interp, result);
    }
    interp->trampolineDepth--;
    return result;
}

// ---- readiness and cancellation -----------------------------------------------------

// Resets the result and checks that a command may start: interpreter alive,
// no unwinding, no pending cancel, nesting within the limit.
int MoxInterpReady(Mox_Interp *interp)
{
    Interp *iPtr = interp;
    Mox_ResetResult(interp);
    if (iPtr->flags & INTERP_DELETED) {
        const char *message = "attempt to call eval in deleted interpreter";
        Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
        Mox_SetErrorCode(interp, "MOX", "IDELETE", message, nullptr);
        return MOX_ERROR;
    }
    if (iPtr->execEnv->rewind) {
        return MOX_ERROR;
    }
    if ((iPtr->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND)) && Mox_Canceled(interp, MOX_LEAVE_ERR_MSG) == MOX_ERROR) {
        return MOX_ERROR;
    }
    if (iPtr->nestingLevel > iPtr->maxNestingDepth) {
        Mox_SetObjResult(interp, Mox_NewStringObj("too many nested evaluations (infinite loop?)", -1));
        Mox_SetErrorCode(interp, "MOX", "LIMIT", "STACK", nullptr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

// One per interpreter, in a process-wide table: the only interpreter state
// another thread may reach. Everything in it is guarded by cancelLock.
struct CancelInfo {
    Interp *interp;
    Mox_AsyncHandler async;
    char *message;
    int length;
    void *clientData;
    int flags;
};

static Mox_Mutex cancelLock;
static Mox_HashTable cancelTable;
static bool cancelTableReady;

void MoxInitCancelTable()
{
    Mox_MutexLock(&cancelLock);
    if (!cancelTableReady) {
        Mox_InitHashTable(&cancelTable, MOX_ONE_WORD_KEYS);
        cancelTableReady = true;
    }
    Mox_MutexUnlock(&cancelLock);
}

// At library finalisation, after every interpreter is gone.
void MoxFinalizeCancelTable()
{
    Mox_MutexLock(&cancelLock);
    if (cancelTableReady) {
        Mox_DeleteHashTable(&cancelTable);
        cancelTableReady = false;
    }
    Mox_MutexUnlock(&cancelLock);
    Mox_MutexFinalize(&cancelLock);
}

// Runs in the interpreter's own thread when a cancel request was marked.
static int CancelEvalProc(void *clientData, Mox_Interp *interp, int code)
{
    (void)interp;
    CancelInfo *cancelInfo = static_cast<CancelInfo *>(clientData);
    Mox_MutexLock(&cancelLock);
    Interp *iPtr = cancelInfo->interp;
    if (iPtr != nullptr) {
        iPtr->flags |= INTERP_CANCELED | (cancelInfo->flags & MOX_CANCEL_UNWIND);
        MoxSetSlaveCancelFlags(iPtr, INTERP_CANCELED | (cancelInfo->flags & MOX_CANCEL_UNWIND), 0);
        if (iPtr->asyncCancelMessage != nullptr) {
            Mox_DecrRefCount(iPtr->asyncCancelMessage);
        }
        iPtr->asyncCancelMessage = Mox_NewStringObj(cancelInfo->message, cancelInfo->length);
        Mox_IncrRefCount(iPtr->asyncCancelMessage);
    }
    Mox_MutexUnlock(&cancelLock);
    return code;
}

void MoxCreateCancelRecord(Mox_Interp *interp)
{
    CancelInfo *cancelInfo = static_cast<CancelInfo *>(Mox_Alloc(sizeof(CancelInfo)));
    *cancelInfo = {interp, nullptr, nullptr, 0, nullptr, 0};
    cancelInfo->async = Mox_AsyncCreate(CancelEvalProc, cancelInfo);
    interp->asyncCancel = cancelInfo->async;
    Mox_MutexLock(&cancelLock);
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&cancelTable, interp, &isNew);
    Mox_SetHashValue(hPtr, cancelInfo);
    Mox_MutexUnlock(&cancelLock);
}

void MoxDeleteCancelRecord(Mox_Interp *interp)
{
    Mox_MutexLock(&cancelLock);
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&cancelTable, interp);
    CancelInfo *cancelInfo = nullptr;
    if (hPtr != nullptr) {
        cancelInfo = static_cast<CancelInfo *>(Mox_GetHashValue(hPtr));
        Mox_DeleteHashEntry(hPtr);
        if (cancelInfo->message != nullptr) {
            Mox_Free(cancelInfo->message);
        }
    }
    Mox_MutexUnlock(&cancelLock);
    if (cancelInfo != nullptr) {
        Mox_AsyncDelete(cancelInfo->async);
        Mox_Free(cancelInfo);
    }
    interp->asyncCancel = nullptr;
    if (interp->asyncCancelMessage != nullptr) {
        Mox_DecrRefCount(interp->asyncCancelMessage);
        interp->asyncCancelMessage = nullptr;
    }
}

// Any thread may call this: the request reaches the interpreter's own
// thread through its asynchronous handler.
extern "C" int Mox_CancelEval(Mox_Interp *interp, Mox_Obj *resultObjPtr, void *clientData, int flags)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    const char *message = nullptr;
    int length = 0;
    if (resultObjPtr != nullptr) {
        Mox_IncrRefCount(resultObjPtr);
        message = Mox_GetStringFromObj(resultObjPtr, &length);
    }
    int code = MOX_ERROR;
    Mox_MutexLock(&cancelLock);
    Mox_HashEntry *hPtr = cancelTableReady ? Mox_FindHashEntry(&cancelTable, interp) : nullptr;
    if (hPtr != nullptr) {
        CancelInfo *cancelInfo = static_cast<CancelInfo *>(Mox_GetHashValue(hPtr));
        if (cancelInfo->message != nullptr) {
            Mox_Free(cancelInfo->message);
            cancelInfo->message = nullptr;
        }
        cancelInfo->length = 0;
        if (message != nullptr) {
            cancelInfo->message = static_cast<char *>(Mox_Alloc(static_cast<size_t>(length) + 1));
            memcpy(cancelInfo->message, message, static_cast<size_t>(length) + 1);
            cancelInfo->length = length;
        }
        cancelInfo->clientData = clientData;
        cancelInfo->flags = flags;
        Mox_AsyncMark(cancelInfo->async);
        code = MOX_OK;
    }
    Mox_MutexUnlock(&cancelLock);
    if (resultObjPtr != nullptr) {
        Mox_DecrRefCount(resultObjPtr);
    }
    return code;
}

// Consumes a pending cancel request: MOX_ERROR (with the message under
// MOX_LEAVE_ERR_MSG) when one is pending, else MOX_OK.
extern "C" int Mox_Canceled(Mox_Interp *interp, int flags)
{
    Interp *iPtr = interp;
    // An unwinding cancel stays pending until the outermost evaluation ends,
    // so that no catch on the way out can stop it.
    if (!(iPtr->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND))) {
        return MOX_OK;
    }
    iPtr->flags &= ~INTERP_CANCELED;
    bool isUnwind = (iPtr->flags & MOX_CANCEL_UNWIND) != 0;
    if ((flags & MOX_CANCEL_UNWIND) && !isUnwind) {
        return MOX_OK;
    }
    if (flags & MOX_LEAVE_ERR_MSG) {
        Mox_Obj *messageObj = iPtr->asyncCancelMessage;
        int length = 0;
        if (messageObj != nullptr) {
            Mox_GetStringFromObj(messageObj, &length);
        }
        if (length == 0) {
            messageObj = Mox_NewStringObj(isUnwind ? "eval unwound" : "eval canceled", -1);
        }
        Mox_SetObjResult(interp, messageObj);
        Mox_SetErrorCode(interp, "MOX", "CANCEL", isUnwind ? "IUNWIND" : "ICANCEL", Mox_GetString(messageObj),
                nullptr);
    }
    return MOX_ERROR;
}

int MoxResetCancellation(Mox_Interp *interp, int force)
{
    if (force || interp->nestingLevel == 0) {
        interp->flags &= ~(INTERP_CANCELED | MOX_CANCEL_UNWIND);
    }
    return MOX_OK;
}

// ---- evaluating a word list ------------------------------------------------------------

// Calls the command procedure. May run scripts.
static int Dispatch(void *data[], Mox_Interp *interp, int result)
{
    (void)result;
    Mox_ObjCmdProc *objProc = PtrToProc<Mox_ObjCmdProc>(data[0]);
    interp->commandCount++;
    return objProc(data[1], interp, PtrToInt(data[2]), static_cast<Mox_Obj *const *>(data[3]));
}

// Runs after a command and everything it pushed: pending asynchronous
// handlers and cancel requests are seen here. May run scripts.
static int NRCommand(void *data[], Mox_Interp *interp, int result)
{
    (void)data;
    Interp *iPtr = interp;
    iPtr->nestingLevel--;
    if (*iPtr->asyncReady) [[unlikely]] {
        result = Mox_AsyncInvoke(interp, result);
    }
    if (result == MOX_OK && (iPtr->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND))) [[unlikely]] {
        result = Mox_Canceled(interp, MOX_LEAVE_ERR_MSG);
    }
    if (result == MOX_OK && MoxLimitsActive(interp) && Mox_LimitReady(interp)) [[unlikely]] {
        result = Mox_LimitCheck(interp);
    }
    return result;
}

// Adds the failed command, as a list, to the error information.
static int TEOV_Error(void *data[], Mox_Interp *interp, int result)
{
    if (result == MOX_ERROR && !(interp->flags & ERR_ALREADY_LOGGED)) {
        Mox_Obj *listObj = Mox_NewListObj(PtrToInt(data[0]), static_cast<Mox_Obj *const *>(data[1]));
        Mox_IncrRefCount(listObj);
        int length;
        const char *cmdText = Mox_GetStringFromObj(listObj, &length);
        (void)Mox_LogCommandInfo(interp, cmdText, cmdText, length);
        Mox_DecrRefCount(listObj);
    }
    interp->flags &= ~ERR_ALREADY_LOGGED;
    return result;
}

// At the outermost level only: uses up return levels and turns other
// exceptional codes into errors.
static int TEOV_Exception(void *data[], Mox_Interp *interp, int result)
{
    bool allowExceptions = (PtrToInt(data[0]) & MOX_ALLOW_EXCEPTIONS) != 0;
    if (result == MOX_RETURN) {
        result = MoxUpdateReturnInfo(interp);
    }
    if (result != MOX_OK && result != MOX_ERROR && !allowExceptions) {
        MoxProcessUnexpectedResult(interp, result);
        result = MOX_ERROR;
    }
    (void)MoxResetCancellation(interp, 0);
    return result;
}

static int RestoreVarFrame(void *data[], Mox_Interp *interp, int result)
{
    interp->varFrame = static_cast<CallFrame *>(data[0]);
    return result;
}

// Frees the word list of an unknown-handler call and restores the namespace.
static int TEOV_NotFoundCallback(void *data[], Mox_Interp *interp, int result)
{
    int handlerObjc = PtrToInt(data[0]);
    Mox_Obj **newObjv = static_cast<Mox_Obj **>(data[1]);
    Namespace *savedNsPtr = static_cast<Namespace *>(data[2]);
    for (int i = 0; i < handlerObjc; i++) {
        Mox_DecrRefCount(newObjv[i]);
    }
    Mox_Free(newObjv);
    if (savedNsPtr != nullptr) {
        interp->varFrame->namespacePtr = savedNsPtr;
    }
    return result;
}

// Hands a command without a command to the unknown handler, or fails with
// "invalid command name". May run scripts.
static int EvalObjvUnknown(Interp *iPtr, Namespace *lookupNsPtr, int objc, Mox_Obj *const objv[])
{
    Namespace *currNsPtr = iPtr->varFrame->namespacePtr;
    if (currNsPtr->unknownHandler == nullptr) {
        currNsPtr = iPtr->globalNamespace;
        if (currNsPtr->unknownHandler == nullptr) {
            currNsPtr->unknownHandler = Mox_NewStringObj("::unknown", -1);
            Mox_IncrRefCount(currNsPtr->unknownHandler);
        }
    }
    int handlerObjc;
    Mox_Obj **handlerObjv;
    if (Mox_ListObjGetElements(nullptr, currNsPtr->unknownHandler, &handlerObjc, &handlerObjv) != MOX_OK) {
        handlerObjc = 0;
    }
    Command *cmdPtr = handlerObjc > 0 ? MoxCommandOf(Mox_FindCommand(iPtr, Mox_GetString(handlerObjv[0]),
            MoxPublicNamespace(lookupNsPtr), 0)) : nullptr;
    if (cmdPtr == nullptr) {
        Mox_SetObjResult(iPtr, Mox_ObjPrintf("invalid command name \"%s\"", Mox_GetString(objv[0])));
        Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "COMMAND", Mox_GetString(objv[0]), nullptr);
        return MOX_ERROR;
    }
    int newObjc = handlerObjc + objc;
    Mox_Obj **newObjv = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(newObjc)));
    for (int i = 0; i < handlerObjc; i++) {
        newObjv[i] = handlerObjv[i];
        Mox_IncrRefCount(newObjv[i]);    // the handler list may change while it runs
    }
    memcpy(newObjv + handlerObjc, objv, sizeof(Mox_Obj *) * static_cast<size_t>(objc));
    Namespace *savedNsPtr = nullptr;
    if (lookupNsPtr != nullptr) {
        savedNsPtr = iPtr->varFrame->namespacePtr;
        iPtr->varFrame->namespacePtr = lookupNsPtr;
    }
    Mox_NRAddCallback(iPtr, TEOV_NotFoundCallback, IntToPtr(handlerObjc), newObjv, savedNsPtr, nullptr);
    return MoxNREvalObjv(iPtr, newObjc, newObjv, MOX_EVAL_NOERR, nullptr);
}

// The command a word names. Words that outlive the call (literals, list
// elements: someone else holds them) keep the resolution cached in their
// "cmdName" form; a word only this command holds dies with it, so caching
// it would only add an allocation (bench/eval.cpp, BM_TenCommands against
// BM_HeldWords). A look-up in another namespace than the current one
// bypasses the cache.
static Command *LookupCommand(Interp *iPtr, Mox_Obj *nameObj, Namespace *lookupNsPtr)
{
    bool isHeldElsewhere = nameObj->refCount > 1 || nameObj->type == &moxCmdNameType;
    if (isHeldElsewhere && (lookupNsPtr == nullptr || lookupNsPtr == iPtr->varFrame->namespacePtr)) {
        return MoxCommandOf(Mox_GetCommandFromObj(iPtr, nameObj));
    }
    return MoxCommandOf(Mox_FindCommand(iPtr, Mox_GetString(nameObj), MoxPublicNamespace(lookupNsPtr), 0));
}

// Resolves the command of a word list and pushes its dispatch, with the
// error-logging and exception steps below it.
static int EvalObjvCore(void *data[], Mox_Interp *interp, int result)
{
    (void)result;
    Interp *iPtr = interp;
    Command *cmdPtr = static_cast<Command *>(data[0]);
    int flags = PtrToInt(data[1]);
    int objc = PtrToInt(data[2]);
    Mox_Obj *const *objv = static_cast<Mox_Obj *const *>(data[3]);

    if (!(flags & MOX_EVAL_NOERR)) {
        if (!(flags & MOX_EVAL_INVOKE)) {
            Mox_NRAddCallback(interp, TEOV_Error, IntToPtr(objc), const_cast<Mox_Obj **>(objv), nullptr, nullptr);
        }
        if (iPtr->nestingLevel == 1) {
            Mox_NRAddCallback(interp, TEOV_Exception, IntToPtr(iPtr->evalFlags), nullptr, nullptr, nullptr);
            iPtr->evalFlags = 0;
        }
    }
    if (MoxInterpReady(interp) != MOX_OK) {
        return MOX_ERROR;
    }
    if (objc == 0) {
        return MOX_OK;
    }
    if (MoxLimitsExceeded(interp)) [[unlikely]] {
        return MoxLimitExceededError(interp);
    }
    Namespace *lookupNsPtr = nullptr;
    if (iPtr->lookupNamespace != nullptr) {
        lookupNsPtr = iPtr->lookupNamespace;
        iPtr->lookupNamespace = nullptr;
    } else if (flags & MOX_EVAL_INVOKE) {
        lookupNsPtr = iPtr->globalNamespace;
    } else {
        iPtr->ensembleRewrite = {nullptr, 0, 0};
        if (flags & MOX_EVAL_GLOBAL) {
            Mox_NRAddCallback(interp, RestoreVarFrame, iPtr->varFrame, nullptr, nullptr, nullptr);
            iPtr->varFrame = iPtr->rootFrame;
            lookupNsPtr = iPtr->globalNamespace;
        }
    }
    if (cmdPtr != nullptr && (cmdPtr->flags & CMD_IS_DELETED)) {
        if (flags & MOX_EVAL_NORESOLVE) {
            Mox_SetObjResult(interp, Mox_NewStringObj("attempt to invoke a deleted command", -1));
            Mox_SetErrorCode(interp, "MOX", "EVAL", "DELETEDCOMMAND", nullptr);
            return MOX_ERROR;
        }
        cmdPtr = nullptr;
    }
    if (cmdPtr == nullptr) {
        cmdPtr = LookupCommand(iPtr, objv[0], lookupNsPtr);
    }
    if (cmdPtr == nullptr) {
        return EvalObjvUnknown(iPtr, lookupNsPtr, objc, objv);
    }
    // Traces (moxTrace.cpp): enter traces now, leave traces pushed below the dispatch.
    if (iPtr->traces != nullptr || (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) [[unlikely]] {
        int code = MoxTraceCommandEntry(iPtr, &cmdPtr, lookupNsPtr, objc, objv, flags);
        if (code != MOX_OK) {
            return code;
        }
        if (cmdPtr == nullptr) {
            return EvalObjvUnknown(iPtr, lookupNsPtr, objc, objv);
        }
    }
    // Called here rather than through a pushed Dispatch: this step already
    // runs on the trampoline, so the native depth is the same, and the push
    // and pop were 6% of a call-heavy loop (perf record).
    Mox_ObjCmdProc *proc = cmdPtr->nreProc != nullptr ? cmdPtr->nreProc : cmdPtr->objProc;
    iPtr->commandCount++;
    return proc(cmdPtr->objClientData, interp, objc, objv);
}

int MoxNREvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags, Command *cmdPtr)
{
    Interp *iPtr = interp;
    if (iPtr->deferredCallbacks != nullptr) {
        iPtr->deferredCallbacks = nullptr;  // the caller pushed its completion steps already
    } else {
        Mox_NRAddCallback(interp, NRCommand, nullptr, nullptr, nullptr, nullptr);
    }
    iPtr->nestingLevel++;
    Mox_NRAddCallback(interp, EvalObjvCore, cmdPtr, IntToPtr(flags), IntToPtr(objc), const_cast<Mox_Obj **>(objv));
    return MOX_OK;
}

// ---- direct calls from the engine ------------------------------------------------------

// The command the engine may start itself, without the trampoline steps of
// MoxNREvalObjv (MoxDirectCommandStart and MoxDirectCommandEnd make their
// effects), or null when this call needs them: traces, a redirected look-up,
// a pending completion step, limits, an error outcome whose reset may run
// variable traces, or an unknown name. Changes nothing but the word's cache.
Command *MoxDirectCommand(Mox_Interp *interp, Mox_Obj *nameObj)
{
    Interp *iPtr = interp;
    if (iPtr->traces != nullptr || iPtr->lookupNamespace != nullptr || iPtr->deferredCallbacks != nullptr
            || iPtr->errorCode != nullptr || iPtr->errorInfo != nullptr
            || (iPtr->limits != nullptr && (MoxLimitsActive(interp) || MoxLimitsExceeded(interp)))) {
        return nullptr;
    }
    Command *cmdPtr = LookupCommand(iPtr, nameObj, nullptr);
    if (cmdPtr == nullptr || (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
        return nullptr;
    }
    return cmdPtr;
}

// What MoxNREvalObjv and EvalObjvCore do before the command procedure of a
// command MoxDirectCommand returned; MOX_OK when it may run.
int MoxDirectCommandStart(Mox_Interp *interp)
{
    Interp *iPtr = interp;
    iPtr->nestingLevel++;
    // Mostly the result is already clear and nothing is pending: only the
    // reset's settings are left to make (MoxDirectCommand has seen no error
    // outcome). bench/programs/fib.mox.
    const Mox_Obj *resultObj = iPtr->result;
    bool isClear = resultObj->refCount == 1 && resultObj->stringRep == moxEmptyStringRep && resultObj->type == nullptr
            && iPtr->legacyResult == iPtr->resultSpace && iPtr->legacyResultFree == MOX_STATIC
            && iPtr->returnOptions == nullptr && iPtr->errorCode == nullptr && iPtr->errorInfo == nullptr
            && !(iPtr->flags & (INTERP_DELETED | INTERP_CANCELED | MOX_CANCEL_UNWIND)) && !iPtr->execEnv->rewind
            && iPtr->nestingLevel <= iPtr->maxNestingDepth;
    if (isClear) {
        iPtr->resultSpace[0] = '\0';
        iPtr->resetErrorStack = 1;
        iPtr->returnLevel = 1;
        iPtr->returnCode = MOX_OK;
        iPtr->flags &= ~(ERR_ALREADY_LOGGED | ERR_LEGACY_COPY);
    } else {
        int code = MoxInterpReady(interp);
        if (code != MOX_OK) {
            return code;
        }
    }
    iPtr->ensembleRewrite = {nullptr, 0, 0};
    iPtr->commandCount++;
    return MOX_OK;
}

// What the completion step of MoxNREvalObjv does. May run scripts.
int MoxDirectCommandEnd(Mox_Interp *interp, int result)
{
    return NRCommand(nullptr, interp, result);
}

// Pushes that completion step, for a direct call that must finish on the
// trampoline after all.
void MoxPushCommandEnd(Mox_Interp *interp)
{
    Mox_NRAddCallback(interp, NRCommand, nullptr, nullptr, nullptr, nullptr);
}

// Evaluates a word list now. May run scripts.
extern "C" int Mox_EvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags)
{
    OuterEvalGuard guard(interp);
    NRCallback *root = MoxTopCallback(interp);
    int result = MoxNREvalObjv(interp, objc, objv, flags, nullptr);
    result = MoxNRRunCallbacks(interp, result, root);
    (void)MoxResetCancellation(interp, 0);
    return result;
}

extern "C" int Mox_NREvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags)
{
    return MoxNREvalObjv(interp, objc, objv, flags, nullptr);
}

extern "C" int Mox_NRCmdSwap(Mox_Interp *interp, Mox_Command cmd, int objc, Mox_Obj *const objv[], int flags)
{
    return MoxNREvalObjv(interp, objc, objv, flags | MOX_EVAL_NOERR, MoxCommandOf(cmd));
}

extern "C" int Mox_NRCallObjProc(Mox_Interp *interp, Mox_ObjCmdProc *objProc, void *clientData, int objc,
        Mox_Obj *const objv[])
{
    OuterEvalGuard guard(interp);
    NRCallback *root = MoxTopCallback(interp);
    Mox_NRAddCallback(interp, Dispatch, ProcToPtr(objProc), clientData, IntToPtr(objc),
            const_cast<Mox_Obj **>(objv));
    return MoxNRRunCallbacks(interp, MOX_OK, root);
}

// ---- string-interface adapters ------------------------------------------------------------

// The value-interface face of a command made with Mox_CreateCommand.
int MoxInvokeStringCommand(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Command *cmdPtr = static_cast<Command *>(clientData);
    constexpr int NUM_ARGS = 20;
    const char *argSpace[NUM_ARGS + 1];
    const char **argv = objc < NUM_ARGS ? argSpace
            : static_cast<const char **>(Mox_Alloc(sizeof(char *) * (static_cast<size_t>(objc) + 1)));
    for (int i = 0; i < objc; i++) {
        argv[i] = Mox_GetString(objv[i]);
    }
    argv[objc] = nullptr;
    int result = cmdPtr->stringProc(cmdPtr->stringClientData, interp, objc, argv);
    if (argv != argSpace) {
        Mox_Free(argv);
    }
    return result;
}

// The string-interface face of a value-based command; the legacy string
// result is made valid for the string caller.
int MoxInvokeObjectCommand(void *clientData, Mox_Interp *interp, int argc, const char *argv[])
{
    Command *cmdPtr = static_cast<Command *>(clientData);
    constexpr int NUM_ARGS = 20;
    Mox_Obj *objSpace[NUM_ARGS];
    Mox_Obj **objv = argc <= NUM_ARGS ? objSpace
            : static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(argc)));
    for (int i = 0; i < argc; i++) {
        objv[i] = Mox_NewStringObj(argv[i], -1);
        Mox_IncrRefCount(objv[i]);
    }
    int result;
    if (cmdPtr->objProc != nullptr) {
        result = cmdPtr->objProc(cmdPtr->objClientData, interp, argc, objv);
    } else {
        result = Mox_NRCallObjProc(interp, cmdPtr->nreProc, cmdPtr->objClientData, argc, objv);
    }
    (void)Mox_GetStringResult(interp);   // a string caller reads the legacy result
    for (int i = 0; i < argc; i++) {
        Mox_DecrRefCount(objv[i]);
    }
    if (objv != objSpace) {
        Mox_Free(objv);
    }
    return result;
}

// ---- hidden commands ------------------------------------------------------------------------

static int LowerNesting(void *data[], Mox_Interp *interp, int result)
{
    (void)data;
    interp->nestingLevel--;
    return result;
}

// Invokes a hidden command. May run scripts.
int MoxObjInvoke(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    if (objc < 1 || objv == nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj("illegal argument vector", -1));
        return MOX_ERROR;
    }
    if (!(flags & MOX_INVOKE_HIDDEN)) {
        Mox_Panic("MoxObjInvoke: called without MOX_INVOKE_HIDDEN");
    }
    const char *name = Mox_GetString(objv[0]);
    Mox_HashEntry *hPtr = interp->hiddenCommands != nullptr ? Mox_FindHashEntry(interp->hiddenCommands, name)
            : nullptr;
    if (hPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("invalid hidden command name \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "HIDDENTOKEN", name, nullptr);
        return MOX_ERROR;
    }
    Command *cmdPtr = static_cast<Command *>(Mox_GetHashValue(hPtr));
    NRCallback *root = MoxTopCallback(interp);
    interp->nestingLevel++;
    Mox_NRAddCallback(interp, LowerNesting, nullptr, nullptr, nullptr, nullptr);
    int result = MoxNREvalObjv(interp, objc, objv, MOX_EVAL_NORESOLVE | MOX_EVAL_INVOKE, cmdPtr);
    return MoxNRRunCallbacks(interp, result, root);
}

// ---- line tracking ----------------------------------------------------------------------------

void MoxAdvanceLines(int *line, const char *start, const char *end)
{
    for (const char *p = start; p < end; p++) {
        if (*p == '\n') {
            (*line)++;
        }
    }
}

void MoxAdvanceContinuations(int *line, int **next, int offset)
{
    if (*next == nullptr) {
        return;
    }
    while (**next != -1 && offset >= **next) {
        (*line)++;
        (*next)++;
    }
}

// ---- where script-holding words come from -------------------------------------------------

// Each registered word maps to the command frame whose words hold it; a
// value already registered by an enclosing command keeps that registration.
void MoxArgumentEnter(Mox_Interp *interp, Mox_Obj *const objv[], int objc, CmdFrame *cfPtr)
{
    for (int word = 1; word < objc; word++) {
        if (cfPtr->line == nullptr || cfPtr->line[word] < 0) {
            continue;
        }
        int isNew;
        Mox_HashEntry *hPtr = Mox_CreateHashEntry(interp->argLocations, objv[word], &isNew);
        if (isNew) {
            Mox_SetHashValue(hPtr, cfPtr);
        }
    }
}

void MoxArgumentRelease(Mox_Interp *interp, Mox_Obj *const objv[], int objc, CmdFrame *cfPtr)
{
    for (int word = 1; word < objc; word++) {
        Mox_HashEntry *hPtr = Mox_FindHashEntry(interp->argLocations, objv[word]);
        if (hPtr != nullptr && Mox_GetHashValue(hPtr) == cfPtr) {
            Mox_DeleteHashEntry(hPtr);
        }
    }
}

bool MoxArgumentGet(Mox_Interp *interp, Mox_Obj *objPtr, CmdFrame **cfPtrPtr, int *wordPtr)
{
    if (objPtr->stringRep == nullptr) {
        return false;                    // a pure list or other generated value has no source position
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(interp->argLocations, objPtr);
    if (hPtr == nullptr) {
        return false;
    }
    CmdFrame *cfPtr = static_cast<CmdFrame *>(Mox_GetHashValue(hPtr));
    for (int word = 0; word < cfPtr->wordCount; word++) {
        if (cfPtr->words[word] == objPtr) {
            *cfPtrPtr = cfPtr;
            *wordPtr = word;
            return true;
        }
    }
    return false;
}

// ---- direct evaluation of script text ------------------------------------------------------

constexpr int NUM_STATIC_WORDS = 20;

struct EvalScratch {
    Mox_Parse parse;
    CmdFrame frame;
    Mox_Obj *objv[NUM_STATIC_WORDS];
    int expand[NUM_STATIC_WORDS];
    int lines[NUM_STATIC_WORDS];
};

// Word arrays of one command: in the scratch space up to 20 words, else heap.
struct WordArrays {
    Mox_Obj **objv;
    int *expand;
    int *lines;
    int count;                           // words holding a reference
};

static void AllocWordArrays(EvalScratch *scratch, WordArrays *words, int numWords)
{
    words->count = 0;
    if (numWords <= NUM_STATIC_WORDS) {
        words->objv = scratch->objv;
        words->expand = scratch->expand;
        words->lines = scratch->lines;
        return;
    }
    words->objv = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(numWords)));
    words->expand = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numWords)));
    words->lines = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numWords)));
}

static void FreeWordArrays(EvalScratch *scratch, WordArrays *words)
{
    for (int i = 0; i < words->count; i++) {
        Mox_DecrRefCount(words->objv[i]);
    }
    words->count = 0;
    if (words->objv != scratch->objv) {
        Mox_Free(words->objv);
        Mox_Free(words->expand);
        Mox_Free(words->lines);
    }
}

// Replaces expansion words by their elements; the new arrays own the references.
static void ExpandWords(EvalScratch *scratch, WordArrays *words, int numNeeded)
{
    WordArrays expanded;
    expanded.objv = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(numNeeded + 1)));
    expanded.expand = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numNeeded + 1)));
    expanded.lines = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numNeeded + 1)));
    expanded.count = 0;
    for (int i = 0; i < words->count; i++) {
        if (!words->expand[i]) {
            expanded.lines[expanded.count] = words->lines[i];
            expanded.expand[expanded.count] = 0;
            expanded.objv[expanded.count++] = words->objv[i];
            Mox_IncrRefCount(words->objv[i]);
            continue;
        }
        int numElements;
        Mox_Obj **elements;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, words->objv[i], &numElements, &elements));
        for (int j = 0; j < numElements; j++) {
            expanded.lines[expanded.count] = -1;
            expanded.expand[expanded.count] = 0;
            expanded.objv[expanded.count++] = elements[j];
            Mox_IncrRefCount(elements[j]);
        }
    }
    FreeWordArrays(scratch, words);
    *words = expanded;
}

// Substitutes the words of the parsed command. Returns the code; on success
// words->count words hold references.
static int SubstituteWords(Interp *iPtr, EvalScratch *scratch, WordArrays *words, int line, int *clNext,
        const char *outerScript)
{
    Mox_Parse *parsePtr = &scratch->parse;
    CmdFrame *eeFramePtr = &scratch->frame;
    const char *wordStart = parsePtr->commandBegin;
    int wordLine = line;
    int *wordCLNext = clNext;
    int numNeeded = 0;
    bool expandRequested = false;
    Mox_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < parsePtr->wordCount; i++, tokenPtr += tokenPtr->componentCount + 1) {
        MoxAdvanceLines(&wordLine, wordStart, tokenPtr->start);
        if (outerScript != nullptr) {
            MoxAdvanceContinuations(&wordLine, &wordCLNext, static_cast<int>(tokenPtr->start - outerScript));
        }
        wordStart = tokenPtr->start;
        words->lines[i] = tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD ? wordLine : -1;
        Mox_Obj *wordObj;
        if (tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
            wordObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
        } else {
            int tokensLeft;
            if (eeFramePtr->kind == MOX_LOCATION_SOURCE) {
                iPtr->evalFlags |= MOX_EVAL_FILE;   // nested substitutions report file lines
            }
            int code = MoxSubstTokens(iPtr, tokenPtr + 1, tokenPtr->componentCount, &tokensLeft, wordLine,
                    wordCLNext, outerScript);
            iPtr->evalFlags = 0;
            if (code != MOX_OK) {
                return code;
            }
            wordObj = Mox_GetObjResult(iPtr);
        }
        Mox_IncrRefCount(wordObj);
        words->objv[i] = wordObj;
        words->count = i + 1;
        words->expand[i] = tokenPtr->kind == MOX_TOKEN_EXPAND_WORD;
        if (wordCLNext != nullptr && *wordCLNext != -1 && outerScript != nullptr) {
            MoxContinuationsEnterDerived(wordObj, static_cast<int>(tokenPtr->start - outerScript), wordCLNext);
        }
        if (!words->expand[i]) {
            numNeeded++;
            continue;
        }
        int numElements;
        if (Mox_ListObjLength(iPtr, wordObj, &numElements) != MOX_OK) {
            Mox_AppendObjToErrorInfo(iPtr, Mox_ObjPrintf("\n    (expanding word %d)", i));
            return MOX_ERROR;
        }
        expandRequested = true;
        numNeeded += numElements > 0 ? numElements : 1;
    }
    if (expandRequested) {
        ExpandWords(scratch, words, numNeeded);
    }
    return MOX_OK;
}

// Bytes of the parsed command without its terminating newline or semicolon.
static int CommandBytes(const Mox_Parse *parsePtr)
{
    int numBytes = parsePtr->commandLength;
    if (numBytes > 0 && parsePtr->terminator == parsePtr->commandBegin + numBytes - 1) {
        numBytes--;
    }
    return numBytes;
}

static void PushEvalFrame(Interp *iPtr, CmdFrame *eeFramePtr)
{
    eeFramePtr->level = iPtr->cmdFrame != nullptr ? iPtr->cmdFrame->level + 1 : 1;
    eeFramePtr->frame = iPtr->frame;
    eeFramePtr->next = iPtr->cmdFrame;
    eeFramePtr->path = nullptr;
    eeFramePtr->cmdObj = nullptr;
    eeFramePtr->line = nullptr;
    eeFramePtr->wordCount = 0;
    eeFramePtr->cmd = nullptr;
    eeFramePtr->numBytes = 0;
    eeFramePtr->codePtr = nullptr;
    eeFramePtr->pc = nullptr;
    eeFramePtr->words = nullptr;
    if (iPtr->evalFlags & MOX_EVAL_FILE) {
        eeFramePtr->kind = MOX_LOCATION_SOURCE;
        eeFramePtr->path = iPtr->scriptFile != nullptr ? iPtr->scriptFile : Mox_NewObj();
        Mox_IncrRefCount(eeFramePtr->path);
    } else {
        eeFramePtr->kind = MOX_LOCATION_EVAL;
    }
    iPtr->cmdFrame = eeFramePtr;
}

// Evaluates the command in the parse record; returns its code.
static int EvalParsedCommand(Interp *iPtr, EvalScratch *scratch, int line, int *clNext, const char *outerScript)
{
    Mox_Parse *parsePtr = &scratch->parse;
    CmdFrame *eeFramePtr = &scratch->frame;
    WordArrays words;
    AllocWordArrays(scratch, &words, parsePtr->wordCount);
    iPtr->cmdFrame = eeFramePtr->next;   // substitutions see the enclosing frame
    int code = SubstituteWords(iPtr, scratch, &words, line, clNext, outerScript);
    iPtr->cmdFrame = eeFramePtr;
    if (code == MOX_OK) {
        eeFramePtr->cmd = parsePtr->commandBegin;
        eeFramePtr->numBytes = CommandBytes(parsePtr);
        eeFramePtr->line = words.lines;
        eeFramePtr->words = words.objv;
        eeFramePtr->wordCount = words.count;
        MoxArgumentEnter(iPtr, words.objv, words.count, eeFramePtr);
        code = Mox_EvalObjv(iPtr, words.count, words.objv, MOX_EVAL_NOERR | MOX_EVAL_SOURCE_IN_FRAME);
        MoxArgumentRelease(iPtr, words.objv, words.count, eeFramePtr);
        eeFramePtr->line = nullptr;
        eeFramePtr->words = nullptr;
        eeFramePtr->wordCount = 0;
        if (eeFramePtr->cmdObj != nullptr) {
            Mox_DecrRefCount(eeFramePtr->cmdObj);
            eeFramePtr->cmdObj = nullptr;
        }
    }
    FreeWordArrays(scratch, &words);
    return code;
}

// Adds the failing text of a parse error to the error information.
static void LogParseError(Interp *iPtr, const char *script, const Mox_Parse *parsePtr, const char *p,
        const char *end)
{
    const char *commandBegin = parsePtr->commandBegin != nullptr ? parsePtr->commandBegin : p;
    const char *last = parsePtr->terminator != nullptr ? parsePtr->terminator + 1 : end;
    if (last > end) {
        last = end;
    }
    if (last < commandBegin) {
        last = commandBegin;
    }
    (void)MoxLogCommandInfo(iPtr, script, commandBegin, static_cast<int>(last - commandBegin), nullptr, nullptr);
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
}

// After the command in the parse record ended the script with code: the
// outermost level uses up return levels and refuses other exceptional codes,
// and an error not yet logged gets the command's line. Frees the parse.
static int FinishFailedCommand(Interp *iPtr, const char *script, Mox_Parse *parsePtr, int code,
        bool allowExceptions)
{
    if (iPtr->nestingLevel == 0) {
        if (code == MOX_RETURN) {
            code = MoxUpdateReturnInfo(iPtr);
        }
        if (code != MOX_OK && code != MOX_ERROR && !allowExceptions) {
            MoxProcessUnexpectedResult(iPtr, code);
            code = MOX_ERROR;
        }
    }
    if (code == MOX_ERROR && !(iPtr->flags & ERR_ALREADY_LOGGED)) {
        (void)MoxLogCommandInfo(iPtr, script, parsePtr->commandBegin, CommandBytes(parsePtr), nullptr, nullptr);
    }
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
    Mox_FreeParse(parsePtr);
    return code;
}

// Evaluates script text command by command without compiling it. line is
// the line of its first byte; clNextOuter the continuation positions, counted
// from outerScript, or null. May run scripts.
int MoxEvalEx(Mox_Interp *interp, const char *script, int numBytes, int flags, int line, int *clNextOuter,
        const char *outerScript)
{
    Interp *iPtr = interp;
    EvalScratch *scratch = static_cast<EvalScratch *>(MoxStackAlloc(interp, sizeof(EvalScratch)));
    Mox_Parse *parsePtr = &scratch->parse;
    bool allowExceptions = (iPtr->evalFlags & MOX_ALLOW_EXCEPTIONS) != 0;
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(script));
    }
    Mox_ResetResult(interp);
    CallFrame *savedVarFrame = iPtr->varFrame;
    if (flags & MOX_EVAL_GLOBAL) {
        iPtr->varFrame = iPtr->rootFrame;
    }
    int *clNext = clNextOuter;
    if (clNext == nullptr && iPtr->scriptContinuations != nullptr) {
        clNext = iPtr->scriptContinuations;
        iPtr->scriptContinuations = nullptr;     // consumed: nested evaluations have their own
    }
    if (outerScript == nullptr) {
        outerScript = script;
    }
    PushEvalFrame(iPtr, &scratch->frame);
    iPtr->evalFlags = 0;

    const char *p = script;
    const char *end = script + numBytes;
    int code = MOX_OK;
    bool gotParseError = false;
    while (p < end) {
        if (Mox_ParseCommand(interp, p, static_cast<int>(end - p), 0, parsePtr) != MOX_OK) {
            LogParseError(iPtr, script, parsePtr, p, end);
            code = MOX_ERROR;
            gotParseError = true;
            break;
        }
        MoxAdvanceLines(&line, p, parsePtr->commandBegin);
        MoxAdvanceContinuations(&line, &clNext, static_cast<int>(parsePtr->commandBegin - outerScript));
        if (parsePtr->wordCount > 0) {
            code = EvalParsedCommand(iPtr, scratch, line, clNext, outerScript);
        }
        const char *next = parsePtr->commandBegin + parsePtr->commandLength;
        if (next <= p) {
            next = end;                  // a parse that consumed nothing would never finish
        }
        if (code != MOX_OK) {
            break;                       // the parse record stays for the error report
        }
        MoxAdvanceLines(&line, parsePtr->commandBegin, next);
        p = next;
        Mox_FreeParse(parsePtr);
    }
    if (code != MOX_OK && !gotParseError) {
        code = FinishFailedCommand(iPtr, script, parsePtr, code, allowExceptions);
    }
    if (iPtr->nestingLevel == 0) {
        (void)MoxResetCancellation(interp, 0);
    }
    iPtr->varFrame = savedVarFrame;
    iPtr->cmdFrame = scratch->frame.next;
    if (scratch->frame.path != nullptr) {
        Mox_DecrRefCount(scratch->frame.path);
    }
    MoxStackFree(interp, scratch);
    return code;
}

extern "C" int Mox_EvalEx(Mox_Interp *interp, const char *script, int numBytes, int flags)
{
    OuterEvalGuard guard(interp);
    return MoxEvalEx(interp, script, numBytes, flags, 1, nullptr, script);
}

extern "C" int Mox_Eval(Mox_Interp *interp, const char *script)
{
    int code = Mox_EvalEx(interp, script, -1, 0);
    (void)Mox_GetStringResult(interp);
    return code;
}

extern "C" int Mox_GlobalEval(Mox_Interp *interp, const char *script)
{
    return Mox_EvalEx(interp, script, -1, MOX_EVAL_GLOBAL);
}

extern "C" int Mox_VarEvalVA(Mox_Interp *interp, va_list argList)
{
    Mox_Obj *scriptObj = Mox_NewObj();
    Mox_IncrRefCount(scriptObj);
    for (const char *text = va_arg(argList, const char *); text != nullptr; text = va_arg(argList, const char *)) {
        Mox_AppendToObj(scriptObj, text, -1);
    }
    int code = Mox_EvalObjEx(interp, scriptObj, MOX_EVAL_DIRECT);
    Mox_DecrRefCount(scriptObj);
    return code;
}

extern "C" int Mox_VarEval(Mox_Interp *interp, ...)
{
    va_list argList;
    va_start(argList, interp);
    int code = Mox_VarEvalVA(interp, argList);
    va_end(argList);
    return code;
}

// ---- direct evaluation without native recursion -----------------------------------------
//
// The same evaluation as MoxEvalEx, written as callbacks: after each command
// and after each command substitution the trampoline comes back here, so a
// coroutine can suspend anywhere in directly evaluated text. Only brackets
// nested in the text itself nest native calls (the parser bounds them);
// index substitutions of variables ("$a([...])") still run natively.

namespace {

enum class EvalPhase { NextCommand, InWords, AfterSubst, AfterCommand };

struct NREvalState {
    EvalScratch scratch;
    WordArrays words;
    Mox_Obj *scriptObj;                 // held; null for the text of a bracket
    const char *script;
    const char *p;
    const char *end;
    const char *outerScript;
    int *clNext;
    CallFrame *savedVarFrame;
    int line;
    bool allowExceptions;
    EvalPhase phase;
    // the command's words
    int wordIndex;
    Mox_Token *wordTokenPtr;
    const char *wordStart;
    int wordLine;
    int *wordCLNext;
    int numNeeded;
    bool expandRequested;
    // the word being built, while it holds command substitutions
    int partIndex;                      // -1 before the word starts
    int partLine;
    const char *lineMark;
    Mox_Obj *wordValueObj;              // held
};

}  // namespace

static int StartEvalText(Interp *iPtr, Mox_Obj *scriptObj, const char *script, int numBytes, int flags, int line,
        int *clNextOuter, const char *outerScript);
static int DriveEval(Interp *iPtr, NREvalState *st, int code);

static int EvalTextCallback(void *data[], Mox_Interp *interp, int result)
{
    return DriveEval(interp, static_cast<NREvalState *>(data[0]), result);
}

static bool HasCommandPart(const Mox_Token *wordPtr)
{
    for (int i = 1; i <= wordPtr->componentCount; i++) {
        if (wordPtr[i].kind == MOX_TOKEN_COMMAND) {
            return true;
        }
    }
    return false;
}

static void AppendWordPiece(NREvalState *st, Mox_Obj *pieceObj)
{
    if (st->wordValueObj == nullptr) {
        st->wordValueObj = pieceObj;
        Mox_IncrRefCount(pieceObj);
        return;
    }
    if (Mox_IsShared(st->wordValueObj)) {
        Mox_Obj *copyObj = Mox_DuplicateObj(st->wordValueObj);
        Mox_DecrRefCount(st->wordValueObj);
        st->wordValueObj = copyObj;
        Mox_IncrRefCount(copyObj);
    }
    Mox_AppendObjToObj(st->wordValueObj, pieceObj);
}

// Builds the current word part by part. Returns true when it suspended for
// a command substitution (a callback is pushed); else *codePtr is the
// outcome and, on MOX_OK, the word's value is in st->wordValueObj.
static bool BuildWordParts(Interp *iPtr, NREvalState *st, int *codePtr)
{
    Mox_Token *parts = st->wordTokenPtr + 1;
    int count = st->wordTokenPtr->componentCount;
    bool isFile = st->scratch.frame.kind == MOX_LOCATION_SOURCE;
    while (st->partIndex < count) {
        Mox_Token *partPtr = &parts[st->partIndex];
        if (partPtr->kind == MOX_TOKEN_COMMAND) {
            MoxAdvanceLines(&st->partLine, st->lineMark, partPtr->start);
            iPtr->nestingLevel++;
            int code = MoxInterpReady(iPtr);
            if (code != MOX_OK) {
                iPtr->nestingLevel--;
                (void)MoxResetCancellation(iPtr, 0);
                *codePtr = code;
                return false;
            }
            st->phase = EvalPhase::AfterSubst;
            Mox_NRAddCallback(iPtr, EvalTextCallback, st, nullptr, nullptr, nullptr);
            if (isFile) {
                iPtr->evalFlags |= MOX_EVAL_FILE;   // nested substitutions report file lines
            }
            const char *text = partPtr->start + 1;
            *codePtr = StartEvalText(iPtr, nullptr, text, partPtr->length - 2, 0, st->partLine, st->wordCLNext,
                    st->wordCLNext != nullptr ? st->outerScript : text);
            return true;
        }
        int runEnd = st->partIndex;
        while (runEnd < count && parts[runEnd].kind != MOX_TOKEN_COMMAND) {
            runEnd += parts[runEnd].kind == MOX_TOKEN_VARIABLE ? parts[runEnd].componentCount + 1 : 1;
        }
        MoxAdvanceLines(&st->partLine, st->lineMark, partPtr->start);
        st->lineMark = partPtr->start;
        if (isFile) {
            iPtr->evalFlags |= MOX_EVAL_FILE;
        }
        int code = MoxSubstTokens(iPtr, partPtr, runEnd - st->partIndex, nullptr, st->partLine, st->wordCLNext,
                st->outerScript);
        iPtr->evalFlags = 0;
        if (code != MOX_OK) {
            *codePtr = code;
            return false;
        }
        AppendWordPiece(st, Mox_GetObjResult(iPtr));
        st->partIndex = runEnd;
    }
    if (st->wordValueObj == nullptr) {
        st->wordValueObj = Mox_NewObj();
        Mox_IncrRefCount(st->wordValueObj);
    }
    *codePtr = MOX_OK;
    return false;
}

// Substitutes the words of the parsed command from st->wordIndex on, as
// SubstituteWords does. Returns true when suspended; else *codePtr.
static bool SubstituteWordsNR(Interp *iPtr, NREvalState *st, int *codePtr)
{
    Mox_Parse *parsePtr = &st->scratch.parse;
    WordArrays *words = &st->words;
    for (; st->wordIndex < parsePtr->wordCount;
            st->wordIndex++, st->wordTokenPtr += st->wordTokenPtr->componentCount + 1) {
        int i = st->wordIndex;
        Mox_Token *tokenPtr = st->wordTokenPtr;
        Mox_Obj *wordObj;
        if (st->partIndex < 0) {
            MoxAdvanceLines(&st->wordLine, st->wordStart, tokenPtr->start);
            MoxAdvanceContinuations(&st->wordLine, &st->wordCLNext, static_cast<int>(tokenPtr->start - st->outerScript));
            st->wordStart = tokenPtr->start;
            words->lines[i] = tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD ? st->wordLine : -1;
        }
        if (tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
            wordObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
            Mox_IncrRefCount(wordObj);
        } else if (st->partIndex < 0 && !HasCommandPart(tokenPtr)) {
            if (st->scratch.frame.kind == MOX_LOCATION_SOURCE) {
                iPtr->evalFlags |= MOX_EVAL_FILE;
            }
            int tokensLeft;
            int code = MoxSubstTokens(iPtr, tokenPtr + 1, tokenPtr->componentCount, &tokensLeft, st->wordLine,
                    st->wordCLNext, st->outerScript);
            iPtr->evalFlags = 0;
            if (code != MOX_OK) {
                *codePtr = code;
                return false;
            }
            wordObj = Mox_GetObjResult(iPtr);
            Mox_IncrRefCount(wordObj);
        } else {
            if (st->partIndex < 0) {
                st->partIndex = 0;
                st->partLine = st->wordLine;
                st->lineMark = tokenPtr[1].start;
                st->wordValueObj = nullptr;
            }
            if (BuildWordParts(iPtr, st, codePtr)) {
                return true;
            }
            st->partIndex = -1;
            wordObj = st->wordValueObj;      // its reference passes to the word array
            st->wordValueObj = nullptr;
            if (*codePtr != MOX_OK) {
                if (wordObj != nullptr) {
                    Mox_DecrRefCount(wordObj);
                }
                return false;
            }
        }
        words->objv[i] = wordObj;
        words->count = i + 1;
        words->expand[i] = tokenPtr->kind == MOX_TOKEN_EXPAND_WORD;
        if (st->wordCLNext != nullptr && *st->wordCLNext != -1) {
            MoxContinuationsEnterDerived(wordObj, static_cast<int>(tokenPtr->start - st->outerScript),
                    st->wordCLNext);
        }
        if (!words->expand[i]) {
            st->numNeeded++;
            continue;
        }
        int numElements;
        if (Mox_ListObjLength(iPtr, wordObj, &numElements) != MOX_OK) {
            Mox_AppendObjToErrorInfo(iPtr, Mox_ObjPrintf("\n    (expanding word %d)", i));
            *codePtr = MOX_ERROR;
            return false;
        }
        st->expandRequested = true;
        st->numNeeded += numElements > 0 ? numElements : 1;
    }
    if (st->expandRequested) {
        ExpandWords(&st->scratch, words, st->numNeeded);
    }
    *codePtr = MOX_OK;
    return false;
}

static int FinishEvalText(Interp *iPtr, NREvalState *st, int code)
{
    if (iPtr->nestingLevel == 0) {
        (void)MoxResetCancellation(iPtr, 0);
    }
    iPtr->varFrame = st->savedVarFrame;
    iPtr->cmdFrame = st->scratch.frame.next;
    if (st->scratch.frame.path != nullptr) {
        Mox_DecrRefCount(st->scratch.frame.path);
    }
    Mox_Obj *scriptObj = st->scriptObj;
    MoxStackFree(iPtr, st);
    if (scriptObj != nullptr) {
        Mox_DecrRefCount(scriptObj);
    }
    return code;
}

// Starts the words of the command just parsed; returns the code of the
// trampoline step (the command's evaluation is pushed) or finishes.
static int DriveEval(Interp *iPtr, NREvalState *st, int code)
{
    Mox_Parse *parsePtr = &st->scratch.parse;
    CmdFrame *eeFramePtr = &st->scratch.frame;
    for (;;) {
        switch (st->phase) {
        case EvalPhase::AfterSubst: {
            iPtr->evalFlags = 0;
            iPtr->nestingLevel--;
            (void)MoxResetCancellation(iPtr, 0);
            Mox_Token *partPtr = &st->wordTokenPtr[1 + st->partIndex];
            MoxAdvanceLines(&st->partLine, partPtr->start, partPtr->start + partPtr->length);
            st->lineMark = partPtr->start + partPtr->length;
            if (code != MOX_OK) {
                if (st->wordValueObj != nullptr) {
                    Mox_DecrRefCount(st->wordValueObj);
                    st->wordValueObj = nullptr;
                }
                st->partIndex = -1;
                goto substFailed;
            }
            AppendWordPiece(st, Mox_GetObjResult(iPtr));
            st->partIndex++;
            st->phase = EvalPhase::InWords;
            [[fallthrough]];
        }
        case EvalPhase::InWords:
            if (SubstituteWordsNR(iPtr, st, &code)) {
                return code;
            }
            if (code != MOX_OK) {
                goto substFailed;
            }
            iPtr->cmdFrame = eeFramePtr;
            eeFramePtr->cmd = parsePtr->commandBegin;
            eeFramePtr->numBytes = CommandBytes(parsePtr);
            eeFramePtr->line = st->words.lines;
            eeFramePtr->words = st->words.objv;
            eeFramePtr->wordCount = st->words.count;
            MoxArgumentEnter(iPtr, st->words.objv, st->words.count, eeFramePtr);
            st->phase = EvalPhase::AfterCommand;
            Mox_NRAddCallback(iPtr, EvalTextCallback, st, nullptr, nullptr, nullptr);
            return MoxNREvalObjv(iPtr, st->words.count, st->words.objv, MOX_EVAL_NOERR | MOX_EVAL_SOURCE_IN_FRAME,
                    nullptr);
        case EvalPhase::AfterCommand: {
            (void)MoxResetCancellation(iPtr, 0);
            MoxArgumentRelease(iPtr, st->words.objv, st->words.count, eeFramePtr);
            eeFramePtr->line = nullptr;
            eeFramePtr->words = nullptr;
            eeFramePtr->wordCount = 0;
            if (eeFramePtr->cmdObj != nullptr) {
                Mox_DecrRefCount(eeFramePtr->cmdObj);
                eeFramePtr->cmdObj = nullptr;
            }
            FreeWordArrays(&st->scratch, &st->words);
            if (code != MOX_OK) {
                code = FinishFailedCommand(iPtr, st->script, parsePtr, code, st->allowExceptions);
                return FinishEvalText(iPtr, st, code);
            }
            const char *next = parsePtr->commandBegin + parsePtr->commandLength;
            if (next <= st->p) {
                next = st->end;
            }
            MoxAdvanceLines(&st->line, parsePtr->commandBegin, next);
            st->p = next;
            Mox_FreeParse(parsePtr);
            st->phase = EvalPhase::NextCommand;
            [[fallthrough]];
        }
        case EvalPhase::NextCommand:
            while (st->p < st->end) {
                if (Mox_ParseCommand(iPtr, st->p, static_cast<int>(st->end - st->p), 0, parsePtr) != MOX_OK) {
                    LogParseError(iPtr, st->script, parsePtr, st->p, st->end);
                    return FinishEvalText(iPtr, st, MOX_ERROR);
                }
                MoxAdvanceLines(&st->line, st->p, parsePtr->commandBegin);
                MoxAdvanceContinuations(&st->line, &st->clNext,
                        static_cast<int>(parsePtr->commandBegin - st->outerScript));
                if (parsePtr->wordCount > 0) {
                    break;
                }
                const char *next = parsePtr->commandBegin + parsePtr->commandLength;
                if (next <= st->p) {
                    next = st->end;
                }
                MoxAdvanceLines(&st->line, parsePtr->commandBegin, next);
                st->p = next;
                Mox_FreeParse(parsePtr);
            }
            if (st->p >= st->end) {
                return FinishEvalText(iPtr, st, MOX_OK);
            }
            AllocWordArrays(&st->scratch, &st->words, parsePtr->wordCount);
            iPtr->cmdFrame = eeFramePtr->next;   // substitutions see the enclosing frame
            st->wordIndex = 0;
            st->wordTokenPtr = parsePtr->tokens;
            st->wordStart = parsePtr->commandBegin;
            st->wordLine = st->line;
            st->wordCLNext = st->clNext;
            st->numNeeded = 0;
            st->expandRequested = false;
            st->partIndex = -1;
            st->phase = EvalPhase::InWords;
            code = MOX_OK;
            continue;
        }
    substFailed:
        iPtr->cmdFrame = eeFramePtr;
        FreeWordArrays(&st->scratch, &st->words);
        code = FinishFailedCommand(iPtr, st->script, parsePtr, code, st->allowExceptions);
        return FinishEvalText(iPtr, st, code);
    }
}

// Pushes the direct evaluation of script text (held through scriptObj, or
// by the enclosing evaluation for a bracket). May run scripts.
static int StartEvalText(Interp *iPtr, Mox_Obj *scriptObj, const char *script, int numBytes, int flags, int line,
        int *clNextOuter, const char *outerScript)
{
    auto *st = static_cast<NREvalState *>(MoxStackAlloc(iPtr, sizeof(NREvalState)));
    st->scriptObj = scriptObj;
    st->allowExceptions = (iPtr->evalFlags & MOX_ALLOW_EXCEPTIONS) != 0;
    Mox_ResetResult(iPtr);
    st->savedVarFrame = iPtr->varFrame;
    if (flags & MOX_EVAL_GLOBAL) {
        iPtr->varFrame = iPtr->rootFrame;
    }
    int *clNext = clNextOuter;
    if (clNext == nullptr && iPtr->scriptContinuations != nullptr) {
        clNext = iPtr->scriptContinuations;
        iPtr->scriptContinuations = nullptr;     // consumed: nested evaluations have their own
    }
    st->clNext = clNext;
    st->script = script;
    st->p = script;
    st->end = script + numBytes;
    st->outerScript = outerScript != nullptr ? outerScript : script;
    st->line = line;
    st->words = {nullptr, nullptr, nullptr, 0};
    st->wordValueObj = nullptr;
    st->partIndex = -1;
    PushEvalFrame(iPtr, &st->scratch.frame);
    iPtr->evalFlags = 0;
    st->phase = EvalPhase::NextCommand;
    return DriveEval(iPtr, st, MOX_OK);
}

// ---- evaluating a script value ------------------------------------------------------------

static int ListEvalCallback(void *data[], Mox_Interp *interp, int result)
{
    Mox_Obj *listCopy = static_cast<Mox_Obj *>(data[0]);
    CmdFrame *eoFramePtr = static_cast<CmdFrame *>(data[1]);
    Mox_Obj *objPtr = static_cast<Mox_Obj *>(data[2]);
    if (eoFramePtr != nullptr) {
        interp->cmdFrame = eoFramePtr->next;
        MoxStackFree(interp, eoFramePtr);
    }
    Mox_DecrRefCount(listCopy);
    Mox_DecrRefCount(objPtr);
    return result;
}

static bool IsCanonicalList(Mox_Obj *objPtr)
{
    return objPtr->type == &moxListType && objPtr->stringRep == nullptr;
}

// Pushes the evaluation of a script value. A pure list runs as one command
// without parsing; other scripts are evaluated from their text until the
// compiler exists. word INT_MIN suppresses the location frame. May run scripts.
int MoxNREvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker, int word)
{
    Interp *iPtr = interp;
    if (MoxLimitsActive(interp) && MoxLimitPoll(interp) != MOX_OK) [[unlikely]] {
        return MOX_ERROR;  // a loop whose body runs no command still meets its limits here
    }
    if (IsCanonicalList(objPtr)) {
        Mox_Obj *listCopy = MoxListObjCopy(interp, objPtr);
        Mox_IncrRefCount(listCopy);
        Mox_IncrRefCount(objPtr);
        int objc;
        Mox_Obj **objv;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, listCopy, &objc, &objv));
        CmdFrame *eoFramePtr = nullptr;
        if (word != INT_MIN) {
            eoFramePtr = static_cast<CmdFrame *>(MoxStackAlloc(interp, sizeof(CmdFrame)));
            memset(eoFramePtr, 0, sizeof(CmdFrame));
            eoFramePtr->kind = MOX_LOCATION_EVAL;
            eoFramePtr->level = iPtr->cmdFrame != nullptr ? iPtr->cmdFrame->level + 1 : 1;
            eoFramePtr->frame = iPtr->frame;
            eoFramePtr->next = iPtr->cmdFrame;
            eoFramePtr->cmdObj = objPtr;      // held by the completion callback below
            iPtr->cmdFrame = eoFramePtr;
            flags |= MOX_EVAL_SOURCE_IN_FRAME;
        }
        Mox_NRAddCallback(interp, ListEvalCallback, listCopy, eoFramePtr, objPtr, nullptr);
        return MoxNREvalObjv(interp, objc, objv, flags, nullptr);
    }
    if (!(flags & MOX_EVAL_DIRECT) && MoxCompiledEvalEnabled()) {
        return MoxNREvalObjCompiled(interp, objPtr, flags, invoker, word);
    }
    (void)invoker;
    (void)word;
    Mox_IncrRefCount(objPtr);
    int *savedContinuations = iPtr->scriptContinuations;
    int *record = MoxContinuationsGet(objPtr);
    iPtr->scriptContinuations = record != nullptr ? record + 1 : nullptr;
    int numBytes;
    const char *script = Mox_GetStringFromObj(objPtr, &numBytes);
    int result = StartEvalText(iPtr, objPtr, script, numBytes, flags, 1, nullptr, script);
    // The text's own positions were consumed at its start; the caller's come back now.
    iPtr->scriptContinuations = savedContinuations;
    return result;
}

int MoxEvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker, int word)
{
    OuterEvalGuard guard(interp);
    NRCallback *root = MoxTopCallback(interp);
    int result = MoxNREvalObjEx(interp, objPtr, flags, invoker, word);
    return MoxNRRunCallbacks(interp, result, root);
}

extern "C" int Mox_EvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags)
{
    return MoxEvalObjEx(interp, objPtr, flags, nullptr, 0);
}

extern "C" int Mox_EvalObj(Mox_Interp *interp, Mox_Obj *objPtr) { return Mox_EvalObjEx(interp, objPtr, 0); }

extern "C" int Mox_GlobalEvalObj(Mox_Interp *interp, Mox_Obj *objPtr)
{
    return Mox_EvalObjEx(interp, objPtr, MOX_EVAL_GLOBAL);
}

extern "C" int Mox_NREvalObj(Mox_Interp *interp, Mox_Obj *objPtr, int flags)
{
    return MoxNREvalObjEx(interp, objPtr, flags, nullptr, INT_MIN);
}

// ---- evaluating tokens ------------------------------------------------------------------------

extern "C" int Mox_EvalTokensStandard(Mox_Interp *interp, Mox_Token *tokenPtr, int count)
{
    int tokensLeft;
    return MoxSubstTokens(interp, tokenPtr, count, &tokensLeft, 1, nullptr, nullptr);
}

extern "C" Mox_Obj *Mox_EvalTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count)
{
    if (Mox_EvalTokensStandard(interp, tokenPtr, count) != MOX_OK) {
        return nullptr;
    }
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    Mox_IncrRefCount(resultObj);
    Mox_ResetResult(interp);
    return resultObj;
}
