// moxResult.cpp: the interpreter result, error information, error codes,
// return options and the commands built on them (return, error, throw).
//
// The result value is never null. errorInfo and errorCode are null between
// errors; the first line of errorInfo is always the error message. A pending
// legacy string result (legacyResult non-empty) wins over the result value
// until someone asks for the value. The evaluator (moxEval.cpp) calls the
// logging here as errors leave commands; catch and try are in moxCatch.cpp.
#include "moxInt.h"

// List quoting: an element after the first needs no protection of a leading "#".
constexpr int notFirstElement = 8;

#include <climits>
#include <cstdio>

// ---- return-option keys: one shared set per thread -------------------------

enum ReturnKey { KEY_CODE, KEY_ERRORCODE, KEY_ERRORINFO, KEY_ERRORLINE, KEY_LEVEL, KEY_OPTIONS, KEY_ERRORSTACK,
    // KEY_LAST must stay at the end, because it sizes the key arrays. The order of the keys before
    // it must match the names table in GetKeys, which fills the slots by index.
    KEY_LAST };

// Holds one reference per key for the life of the thread, so that dictionary calls which take and
// drop references cannot free a key.
struct ReturnKeys {
    Mox_Obj *keys[KEY_LAST];
};

// GetKeys takes a null first slot as "not built yet", so the block behind this key has to start
// out zeroed.
static Mox_ThreadDataKey returnKeysKey;

// Runs at thread exit. Nulling the slots means that a later GetKeys on this thread builds the set
// again instead of handing out released values.
static void ReleaseKeys(void *clientData)
{
    ReturnKeys *keysPtr = static_cast<ReturnKeys *>(clientData);
    for (Mox_Obj *&keyObj : keysPtr->keys) {
        if (keyObj != nullptr) {
            Mox_DecrRefCount(keyObj);
            keyObj = nullptr;
        }
    }
}

// Builds the key values at the first call on a thread and returns the same array from then on.
// Callers borrow the keys and must not release them.
static Mox_Obj *const *GetKeys()
{
    ReturnKeys *keysPtr = static_cast<ReturnKeys *>(Mox_GetThreadData(&returnKeysKey, sizeof(ReturnKeys)));
    // The first slot stands for the whole set, since the loop below fills every slot in one go.
    if (keysPtr->keys[0] == nullptr) {
        static constexpr const char *names[KEY_LAST] = {"-code", "-errorcode", "-errorinfo", "-errorline",
            "-level", "-options", "-errorstack"};
        for (int i = 0; i < KEY_LAST; i++) {
            keysPtr->keys[i] = Mox_NewStringObj(names[i], -1);
            Mox_IncrRefCount(keysPtr->keys[i]);
        }
        Mox_CreateThreadExitHandler(ReleaseKeys, keysPtr);
    }
    return keysPtr->keys;
}

// ---- the result ----------------------------------------------------------------

static void FreeLegacyResult(Interp *iPtr)
{
    // The free procedure tells who owns the string: MOX_STATIC and MOX_VOLATILE strings are left
    // alone, MOX_DYNAMIC is a marker for Mox_Free, and any other value is a function to call.
    // Afterwards legacyResult points at the empty resultSpace, so readers can test its first byte
    // without a null check. The append buffer is marked MOX_STATIC and therefore outlives this
    // call.
    Mox_FreeProc *freeProc = iPtr->legacyResultFree;
    if (freeProc != MOX_STATIC && freeProc != MOX_VOLATILE) {
        if (freeProc == MOX_DYNAMIC) {
            Mox_Free(iPtr->legacyResult);
        } else {
            freeProc(iPtr->legacyResult);
        }
    }
    iPtr->legacyResultFree = MOX_STATIC;
    iPtr->legacyResult = iPtr->resultSpace;
    iPtr->resultSpace[0] = '\0';
}

// An empty result that a command replaced is kept for the next call whose
// result moves on to the engine's stack, which needs a new empty result
// (MoxTakeObjResult): the allocation and the free were 4% of
// bench/programs/lists.mox (callgrind). The sanitizer build keeps none, so
// that it sees every value.
#ifndef MOX_SYSTEM_ALLOC
struct SpareResult {
    // The kept value carries one reference, which passes from ReleaseOldResult to the slot and on
    // to the taker of NewEmptyResult without any change of the count.
    Mox_Obj *objPtr;
    // Nothing is kept until the exit handler is registered, so a kept value has a handler that
    // releases it.
    bool hasExitHandler;
};
// constinit rules out run-time initialisation, so an access needs no guard, and the initial-exec
// model reads the variable at a fixed offset from the thread pointer instead of calling a lookup
// function.
[[gnu::tls_model("initial-exec")]] constinit static thread_local SpareResult spareResult = {};

// Clearing the flag as well makes a later release on this thread register the handler again before
// it keeps anything.
static void FreeSpareResult(void *)
{
    SpareResult *spare = &spareResult;
    if (spare->objPtr != nullptr) {
        Mox_DecrRefCount(spare->objPtr);
        spare->objPtr = nullptr;
    }
    spare->hasExitHandler = false;
}

// Releases the reference of a value that was the result.
static inline void ReleaseOldResult(Mox_Obj *objPtr)
{
    // Only a value that nobody else holds, with the empty string and no type, can stand in for a
    // new one. With a second holder, reuse as a result would change a value that is still in use
    // elsewhere.
    if (objPtr->refCount == 1 && objPtr->stringRep == moxEmptyStringRep && objPtr->type == nullptr) {
        SpareResult *spare = &spareResult;
        // Keeping the value means skipping the decrement: its one reference now belongs to the
        // slot. If the slot is already taken, the value is released in the normal way below.
        if (spare->objPtr == nullptr && spare->hasExitHandler) {
            spare->objPtr = objPtr;
            return;
        }
        // The first empty value on a thread only registers the handler and is then released below;
        // the next one is the first that can be kept.
        if (!spare->hasExitHandler) [[unlikely]] {
            spare->hasExitHandler = true;
            Mox_CreateThreadExitHandler(FreeSpareResult, nullptr);
        }
    }
    Mox_DecrRefCount(objPtr);
}

// A new empty value with one reference.
static inline Mox_Obj *NewEmptyResult()
{
    // The spare already has its one reference, so both paths give the caller a value with a count
    // of one, ready to be stored in interp->result.
    SpareResult *spare = &spareResult;
    Mox_Obj *objPtr = spare->objPtr;
    if (objPtr != nullptr) {
        spare->objPtr = nullptr;
        return objPtr;
    }
    objPtr = Mox_NewObj();
    Mox_IncrRefCount(objPtr);
    return objPtr;
}
#else
static inline void ReleaseOldResult(Mox_Obj *objPtr) { Mox_DecrRefCount(objPtr); }
static inline Mox_Obj *NewEmptyResult()
{
    Mox_Obj *objPtr = Mox_NewObj();
    Mox_IncrRefCount(objPtr);
    return objPtr;
}
#endif

// Empties the result value, in place when nobody else holds it.
static void ResetObjResult(Interp *iPtr)
{
    Mox_Obj *objPtr = iPtr->result;
    // Other holders must not see their value become empty, so a shared result is let go and
    // replaced. The decrement cannot free it, because sharing means that at least one more
    // reference exists.
    if (Mox_IsShared(objPtr)) {
        Mox_DecrRefCount(objPtr);
        iPtr->result = NewEmptyResult();
        return;
    }
    // moxEmptyStringRep is a common buffer that must not be freed, hence the comparison before
    // Mox_Free. A null stringRep means that the value has just its internal form; it gets the
    // empty string too.
    if (objPtr->stringRep != moxEmptyStringRep) {
        if (objPtr->stringRep != nullptr) {
            Mox_Free(objPtr->stringRep);
        }
        objPtr->stringRep = moxEmptyStringRep;
        objPtr->length = 0;
    }
    // The internal form has to go as well, or the value would still act as its old typed self
    // behind an empty string.
    if (objPtr->type != nullptr) {
        MoxFreeIntRep(objPtr);
    }
}

// Takes its own reference, so a new value with no holder can be passed directly. A value that is
// already in use elsewhere becomes shared, not copied.
extern "C" void Mox_SetObjResult(Mox_Interp *interp, Mox_Obj *objPtr)
{
    Mox_Obj *oldObj = interp->result;
    interp->result = objPtr;
    Mox_IncrRefCount(objPtr);         // before the release: objPtr may be the old result
    ReleaseOldResult(oldObj);
    // A legacy string left in place would win over the value just set. The second test catches a
    // string that is empty but still has a free procedure to run.
    if (interp->legacyResult[0] != '\0' || interp->legacyResultFree != MOX_STATIC) {
        FreeLegacyResult(interp);
    }
}

// Hands the result to the caller together with the interpreter's reference, so the caller must
// release it. The interpreter gets an empty result at once, which keeps the field non-null.
Mox_Obj *MoxTakeObjResult(Mox_Interp *interp)
{
    // This turns a pending legacy string into the value first, so the caller gets the result that
    // counts. What may be left for the test below is an empty legacy string that still has an
    // owner.
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    interp->result = NewEmptyResult();
    if (interp->legacyResult[0] != '\0' || interp->legacyResultFree != MOX_STATIC) {
        FreeLegacyResult(interp);
    }
    return resultObj;
}

// Empties both forms of the result but leaves errorInfo, errorCode, the return options and the
// flags alone, unlike Mox_ResetResult.
void MoxClearObjResult(Mox_Interp *interp)
{
    ResetObjResult(interp);
    if (interp->legacyResult[0] != '\0' || interp->legacyResultFree != MOX_STATIC) {
        FreeLegacyResult(interp);
    }
}

// The returned value is borrowed: the interpreter keeps the reference, and the next change of the
// result may free it. A caller that needs it longer must take its own reference.
extern "C" Mox_Obj *Mox_GetObjResult(Mox_Interp *interp)
{
    if (interp->legacyResult[0] != '\0') {
        // The text is copied into the new value before FreeLegacyResult gives the string back to
        // its owner.
        Mox_Obj *objPtr = Mox_NewStringObj(interp->legacyResult, -1);
        Mox_DecrRefCount(interp->result);
        interp->result = objPtr;
        Mox_IncrRefCount(objPtr);
        FreeLegacyResult(interp);
    }
    return interp->result;
}

// Stores a legacy string result. With MOX_VOLATILE the text is copied, into resultSpace when it is
// short and into allocated memory otherwise; with another free procedure the pointer itself is
// kept and later released through that procedure. A null result means the empty string.
extern "C" void Mox_SetResult(Mox_Interp *interp, char *result, Mox_FreeProc *freeProc)
{
    char *oldResult = interp->legacyResult;
    Mox_FreeProc *oldFreeProc = interp->legacyResultFree;
    if (result == nullptr) {
        interp->resultSpace[0] = '\0';
        interp->legacyResult = interp->resultSpace;
        interp->legacyResultFree = MOX_STATIC;
    } else if (freeProc == MOX_VOLATILE) {
        size_t numBytes = strlen(result);
        // The final zero is not part of numBytes, so resultSpace needs room for MOX_RESULT_SIZE +
        // 1 bytes.
        if (numBytes <= MOX_RESULT_SIZE) {
            interp->legacyResult = interp->resultSpace;
            interp->legacyResultFree = MOX_STATIC;
        } else {
            interp->legacyResult = static_cast<char *>(Mox_Alloc(numBytes + 1));
            interp->legacyResultFree = MOX_DYNAMIC;
        }
        // memmove and not memcpy, because result may already lie in resultSpace and overlap the
        // target.
        memmove(interp->legacyResult, result, numBytes + 1);
    } else {
        interp->legacyResult = result;
        interp->legacyResultFree = freeProc;
    }
    // The old string is freed only now: the new one may have been copied from it.
    if (oldFreeProc != MOX_STATIC && oldFreeProc != MOX_VOLATILE && oldResult != interp->legacyResult) {
        // This is reached only when the pointer has changed. A caller that sets the same string
        // again keeps it, since freeing it here would leave the new result dangling.
        if (oldFreeProc == MOX_DYNAMIC) {
            Mox_Free(oldResult);
        } else {
            oldFreeProc(oldResult);
        }
    }
    // This has to come last: Mox_GetStringResult passes the string of this very value, which must
    // be copied above before it is emptied here.
    ResetObjResult(interp);
}

// Moves the result from the value to the legacy string and leaves the value empty. A later
// Mox_GetObjResult builds a plain string value from it, so an integer or list form is lost on the
// way. The pointer is good until the result changes again.
extern "C" const char *Mox_GetStringResult(Mox_Interp *interp)
{
    if (interp->legacyResult[0] == '\0') {
        Mox_SetResult(interp, Mox_GetString(interp->result), MOX_VOLATILE);
    }
    return interp->legacyResult;
}

extern "C" void Mox_AppendResultVA(Mox_Interp *interp, va_list argList)
{
    Mox_Obj *objPtr = Mox_GetObjResult(interp);
    // Appending in place would change the value for every other holder, so a shared result is
    // first replaced by a private copy.
    if (Mox_IsShared(objPtr)) {
        objPtr = Mox_DuplicateObj(objPtr);
        Mox_SetObjResult(interp, objPtr);
    }
    // The argument list must end with a null pointer of type const char *; without it the loop
    // reads past the arguments.
    for (const char *text = va_arg(argList, const char *); text != nullptr; text = va_arg(argList, const char *)) {
        Mox_AppendToObj(objPtr, text, -1);
    }
}

extern "C" void Mox_AppendResult(Mox_Interp *interp, ...)
{
    va_list argList;
    va_start(argList, interp);
    Mox_AppendResultVA(interp, argList);
    va_end(argList);
}

// Makes room in the append buffer for numBytes more, copying the current
// legacy result into it when the result lives elsewhere.
static void SetupAppendBuffer(Interp *iPtr, int numBytes)
{
    if (iPtr->legacyResult != iPtr->appendResult) {
        // A buffer of more than 500 bytes is dropped when a new result starts, so that one long
        // result does not hold on to its memory. A smaller one is used again.
        if (iPtr->appendAvailable > 500) {
            Mox_Free(iPtr->appendResult);
            iPtr->appendResult = nullptr;
            iPtr->appendAvailable = 0;
        }
        iPtr->appendUsed = static_cast<int>(strlen(iPtr->legacyResult));
    } else if (iPtr->legacyResult[iPtr->appendUsed] != '\0') {
        iPtr->appendUsed = static_cast<int>(strlen(iPtr->legacyResult));  // someone wrote past our mark
    }
    // The test with >= leaves a byte for the final zero: in a buffer of 200, a total of 199 fits
    // and 200 makes it grow to 400. Totals below 100 get 200 bytes and larger ones are doubled, so
    // repeated appends do not copy the text each time.
    int totalSpace = numBytes + iPtr->appendUsed;
    if (totalSpace >= iPtr->appendAvailable) {
        totalSpace = totalSpace < 100 ? 200 : 2 * totalSpace;
        char *newSpace = static_cast<char *>(Mox_Alloc(static_cast<size_t>(totalSpace)));
        memcpy(newSpace, iPtr->legacyResult, static_cast<size_t>(iPtr->appendUsed) + 1);
        // The old buffer may be the source of the copy above, so it is freed only after that copy.
        if (iPtr->appendResult != nullptr) {
            Mox_Free(iPtr->appendResult);
        }
        iPtr->appendResult = newSpace;
        iPtr->appendAvailable = totalSpace;
    } else if (iPtr->legacyResult != iPtr->appendResult) {
        memcpy(iPtr->appendResult, iPtr->legacyResult, static_cast<size_t>(iPtr->appendUsed) + 1);
    }
    // If the buffer has just moved, legacyResult still holds the old, freed address. Its free
    // procedure is MOX_STATIC in that case, so this call frees nothing twice and just resets the
    // fields, which are set again below. A string that lived elsewhere is released here, after its
    // text was copied.
    if (iPtr->legacyResult != iPtr->appendResult) {
        FreeLegacyResult(iPtr);
    }
    iPtr->legacyResult = iPtr->appendResult;
    iPtr->legacyResultFree = MOX_STATIC;  // the buffer belongs to the interpreter, not to the result
}

extern "C" void Mox_AppendElement(Mox_Interp *interp, const char *element)
{
    Mox_GetStringResult(interp);          // the legacy result is the one we append to
    int flags;
    // The extra byte is for the separating space. Mox_ScanElement also sets the quoting flags that
    // Mox_ConvertElement needs for the same element.
    int numBytes = Mox_ScanElement(element, &flags) + 1;
    SetupAppendBuffer(interp, numBytes);
    char *dst = interp->appendResult + interp->appendUsed;
    // The first element gets no space, and MoxNeedSpace looks at the text so far to decide for the
    // others. An element that follows a space is not first, so its leading "#" needs no quoting.
    if (interp->appendUsed != 0 && MoxNeedSpace(interp->appendResult, dst)) {
        *dst++ = ' ';
        interp->appendUsed++;
        flags |= notFirstElement;
    }
    // appendUsed must again be the offset of the final zero, because SetupAppendBuffer tests that
    // byte to find out whether somebody else wrote to the buffer.
    interp->appendUsed += Mox_ConvertElement(element, dst, flags);
}

// Drops both forms of the result; a pending error and the return options stay as they are.
extern "C" void Mox_FreeResult(Mox_Interp *interp)
{
    FreeLegacyResult(interp);
    ResetObjResult(interp);
}

// Writes a pending error field into its mirrored global variable.
static void CopyToGlobal(Interp *iPtr, Mox_Obj *nameObj, Mox_Obj *valueObj)
{
    Mox_Obj *result = Mox_ObjSetVar2(iPtr, nameObj, nullptr, valueObj, MOX_GLOBAL_ONLY);
    (void)result;                         // failing to mirror is not the caller's error
}

// Ends the previous command's outcome; a pending error is copied into
// ::errorInfo and ::errorCode first. May run scripts (variable traces).
extern "C" void Mox_ResetResult(Mox_Interp *interp)
{
    // The result is emptied before the variables are written, since a trace script may set results
    // of its own.
    Interp *iPtr = interp;
    ResetObjResult(iPtr);
    if (iPtr->legacyResultFree != MOX_STATIC || iPtr->legacyResult != iPtr->resultSpace) {
        FreeLegacyResult(iPtr);
    } else {
        iPtr->resultSpace[0] = '\0';
    }
    if (iPtr->errorCode != nullptr) [[unlikely]] {
        Mox_Obj *errorCodeObj = iPtr->errorCode;
        // The field is cleared before the variable is written. A trace may come back to
        // Mox_ResetResult, which then finds no pending code and skips it, while the local pointer
        // keeps the reference until the write is done.
        iPtr->errorCode = nullptr;
        if (iPtr->flags & ERR_LEGACY_COPY) {
            CopyToGlobal(iPtr, iPtr->errorCodeVarName, errorCodeObj);
        }
        Mox_DecrRefCount(errorCodeObj);
    }
    if (iPtr->errorInfo != nullptr) [[unlikely]] {
        Mox_Obj *errorInfoObj = iPtr->errorInfo;
        iPtr->errorInfo = nullptr;
        if (iPtr->flags & ERR_LEGACY_COPY) {
            CopyToGlobal(iPtr, iPtr->errorInfoVarName, errorInfoObj);
        }
        Mox_DecrRefCount(errorInfoObj);
    }
    // The error stack is not emptied here, only marked. The next error that is logged empties it,
    // so the stack of the last error can still be read until then.
    iPtr->resetErrorStack = 1;
    // Level 1 with MOX_OK is the state of a plain return, the same defaults that
    // MoxMergeReturnOptions starts from.
    iPtr->returnLevel = 1;
    iPtr->returnCode = MOX_OK;
    if (iPtr->returnOptions != nullptr) {
        Mox_DecrRefCount(iPtr->returnOptions);
        iPtr->returnOptions = nullptr;
    }
    // The flags are cleared last because both copies above depend on ERR_LEGACY_COPY.
    iPtr->flags &= ~(ERR_ALREADY_LOGGED | ERR_LEGACY_COPY);
}

// ---- error code and error information ---------------------------------------

extern "C" void Mox_SetObjErrorCode(Mox_Interp *interp, Mox_Obj *errorObjPtr)
{
    // The new value is held before the old one is released, since both may be the same object.
    Mox_IncrRefCount(errorObjPtr);
    if (interp->errorCode != nullptr) {
        Mox_DecrRefCount(interp->errorCode);
    }
    interp->errorCode = errorObjPtr;
}

// Builds the error code as a list with one element per string, up to a null pointer. The arguments
// "MOX", "RESULT", "ILLEGAL_CODE" and nullptr give a list of three elements.
extern "C" void Mox_SetErrorCodeVA(Mox_Interp *interp, va_list argList)
{
    Mox_Obj *errorObj = Mox_NewObj();
    for (const char *elem = va_arg(argList, const char *); elem != nullptr; elem = va_arg(argList, const char *)) {
        int code = Mox_ListObjAppendElement(nullptr, errorObj, Mox_NewStringObj(elem, -1));
        assert(code == MOX_OK);
        (void)code;
    }
    Mox_SetObjErrorCode(interp, errorObj);
}

extern "C" void Mox_SetErrorCode(Mox_Interp *interp, ...)
{
    va_list argList;
    va_start(argList, interp);
    Mox_SetErrorCodeVA(interp, argList);
    va_end(argList);
}

extern "C" int Mox_GetErrorLine(Mox_Interp *interp) { return interp->errorLine; }
extern "C" void Mox_SetErrorLine(Mox_Interp *interp, int lineNum) { interp->errorLine = lineNum; }

// Adds text to the trace of the current error. The first call after a reset starts the trace from
// the result, which makes the message its first line, and sets the error code to NONE if the
// command gave none. The result must therefore hold the message before the first call.
extern "C" void Mox_AddObjErrorInfo(Mox_Interp *interp, const char *message, int length)
{
    Interp *iPtr = interp;
    iPtr->flags |= ERR_LEGACY_COPY;
    if (iPtr->errorInfo == nullptr) {
        if (iPtr->legacyResult[0] != '\0') {
            iPtr->errorInfo = Mox_NewStringObj(iPtr->legacyResult, -1);
        } else {
            // The trace shares the result value at first; the copy below separates the two before
            // any text is added.
            iPtr->errorInfo = iPtr->result;
        }
        Mox_IncrRefCount(iPtr->errorInfo);
        if (iPtr->errorCode == nullptr) {
            Mox_SetErrorCode(interp, "NONE", nullptr);
        }
    }
    // A call with no text still starts the trace and the error code. Mox_GetReturnOptions uses
    // this to make sure that both exist.
    if (length == 0 || message == nullptr) {
        return;
    }
    // Without the copy, the trace lines would also appear in the result. The decrement may come
    // first, because a shared value has another holder that keeps it alive for Mox_DuplicateObj.
    if (Mox_IsShared(iPtr->errorInfo)) {
        Mox_DecrRefCount(iPtr->errorInfo);
        iPtr->errorInfo = Mox_DuplicateObj(iPtr->errorInfo);
        Mox_IncrRefCount(iPtr->errorInfo);
    }
    Mox_AppendToObj(iPtr->errorInfo, message, length);
}

extern "C" void Mox_AddErrorInfo(Mox_Interp *interp, const char *message)
{
    Mox_AddObjErrorInfo(interp, message, -1);
}

extern "C" void Mox_AppendObjToErrorInfo(Mox_Interp *interp, Mox_Obj *objPtr)
{
    int length;
    // Holding and releasing the value means that a new one without a holder, such as lineObj in
    // MoxLogCommandInfo, is freed here. The caller must not use it afterwards unless it has its
    // own reference.
    Mox_IncrRefCount(objPtr);
    const char *message = Mox_GetStringFromObj(objPtr, &length);
    Mox_AddObjErrorInfo(interp, message, length);
    Mox_DecrRefCount(objPtr);
}

// Appends to a list value held by the interpreter, duplicating it when shared.
static Mox_Obj *UnsharedErrorStack(Interp *iPtr)
{
    // A saved state or an options dictionary may hold the same list, and a change in place would
    // show up there.
    if (Mox_IsShared(iPtr->errorStack)) {
        Mox_Obj *newObj = Mox_DuplicateObj(iPtr->errorStack);
        Mox_DecrRefCount(iPtr->errorStack);
        iPtr->errorStack = newObj;
        Mox_IncrRefCount(newObj);
    }
    return iPtr->errorStack;
}

// Adds a marker and its value together, so the length stays even; CheckOptions rejects an
// -errorstack list with an odd length.
static void AppendToErrorStack(Interp *iPtr, Mox_Obj *markerObj, Mox_Obj *valueObj)
{
    Mox_Obj *stackObj = UnsharedErrorStack(iPtr);
    int code = Mox_ListObjAppendElement(nullptr, stackObj, markerObj);
    code |= Mox_ListObjAppendElement(nullptr, stackObj, valueObj);
    assert(code == MOX_OK);
    (void)code;
}

// Empties the error stack if a new error has started. Returns true if it did.
static bool ResetErrorStackIfDue(Interp *iPtr)
{
    if (!iPtr->resetErrorStack) {
        return false;
    }
    // The mark is used up here, so further log calls for the same error add to the stack instead
    // of emptying it.
    iPtr->resetErrorStack = 0;
    Mox_Obj *stackObj = UnsharedErrorStack(iPtr);
    Mox_SetListObj(stackObj, 0, nullptr);
    return true;
}

// Starts the stack with an INNER entry that holds msg. If the stack was already started for this
// error, nothing is added.
void MoxErrorStackResetIf(Mox_Interp *interp, const char *msg, int length)
{
    if (ResetErrorStackIfDue(interp)) {
        AppendToErrorStack(interp, interp->innerLiteral, Mox_NewStringObj(msg, length));
    }
}

// Largest prefix of at most maxBytes that does not split a UTF-8 sequence.
static int CutAtCharBoundary(const char *text, int numBytes, int maxBytes)
{
    if (numBytes <= maxBytes) {
        return numBytes;
    }
    int cut = maxBytes;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that
    // starts it. With a limit of 150 and a three-byte character at offsets 149 to 151, text[150]
    // is a continuation byte and the cut becomes 149, which leaves the whole character out.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    return cut;
}

// Records that command (inside script) failed: the "while executing" or
// "invoked from within" line, errorLine and the error stack.
int MoxLogCommandInfo(Mox_Interp *interp, const char *script, const char *command, int length,
        const unsigned char *pc, Mox_Obj **tosPtr)
{
    (void)tosPtr;
    Interp *iPtr = interp;
    // ApplyErrorOptions sets this flag when the script supplied its own trace, which must then
    // stay without a line for this command.
    if (iPtr->flags & ERR_ALREADY_LOGGED) {
        return MOX_OK;
    }
    if (command != nullptr) {
        iPtr->errorLine = 1;
        for (const char *p = script; p != nullptr && p < command; p++) {
            if (*p == '\n') {
                iPtr->errorLine++;
            }
        }
        if (length < 0) {
            length = static_cast<int>(strlen(command));
        }
        constexpr int limit = 150;
        int shown = CutAtCharBoundary(command, length, limit);
        // A null errorInfo means that this is the innermost command of the error. The choice must
        // be made before the append below, which creates errorInfo.
        Mox_Obj *lineObj = Mox_NewStringObj(iPtr->errorInfo == nullptr ? "\n    while executing\n\""
                : "\n    invoked from within\n\"", -1);
        Mox_AppendToObj(lineObj, command, shown);
        Mox_AppendToObj(lineObj, shown < length ? "...\"" : "\"", -1);
        Mox_AppendObjToErrorInfo(interp, lineObj);
    }
    // No script can trace ::errorInfo before variable traces exist, so the
    // variable is always the core's own mirror and the error stack is kept.
    if (ResetErrorStackIfDue(iPtr)) {
        // The failed command goes on the stack as INNER only when no pc was passed and the stack
        // was just emptied, so it comes first.
        if (pc == nullptr && command != nullptr) {
            AppendToErrorStack(iPtr, iPtr->innerLiteral, Mox_NewStringObj(command, length));
        }
    }
    CallFrame *frame = iPtr->frame;
    if (frame != nullptr && frame->objc > 0) {
        // The code runs with the variables of another frame. The entry records the distance: a
        // frame at level 3 that uses the variables of level 1 gives UP 2.
        if (iPtr->varFrame != frame) {
            // Otherwise the entry is CALL with the words of the current call; the root frame gets
            // none.
            AppendToErrorStack(iPtr, iPtr->upLiteral, Mox_NewIntObj(frame->level - iPtr->varFrame->level));
        } else if (frame != iPtr->rootFrame) {
            AppendToErrorStack(iPtr, iPtr->callLiteral, Mox_NewListObj(frame->objc, frame->objv));
        }
    }
    return MOX_OK;
}

// Passes a null pc, so the command text itself is recorded as the INNER entry when a new error
// stack starts.
extern "C" int Mox_LogCommandInfo(Mox_Interp *interp, const char *script, const char *command, int length)
{
    return MoxLogCommandInfo(interp, script, command, length, nullptr, nullptr);
}

// ---- completion codes and return options -------------------------------------

int MoxGetCompletionCodeFromObj(Mox_Interp *interp, Mox_Obj *value, int *codePtr)
{
    // The index found in this table is stored directly as the completion code, so the order of the
    // names must match the numeric codes.
    static constexpr const char *codeNames[] = {"ok", "error", "return", "break", "continue", nullptr};
    // Integers are tried first, so "3" and any other number are accepted as codes. A value that
    // already has the index type skips this step and goes straight to the names. Names must match
    // in full.
    if (value->type != &moxIndexType && Mox_GetIntFromObj(nullptr, value, codePtr) == MOX_OK) {
        return MOX_OK;
    }
    if (Mox_GetIndexFromObjStruct(nullptr, value, codeNames, sizeof(char *), nullptr, MOX_EXACT, codePtr)
            == MOX_OK) {
        return MOX_OK;
    }
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad completion code \"%s\": must be ok, error, return, break, "
                "continue, or an integer", Mox_GetString(value)));
        Mox_SetErrorCode(interp, "MOX", "RESULT", "ILLEGAL_CODE", nullptr);
    }
    return MOX_ERROR;
}

static void OptionError(Mox_Interp *interp, Mox_Obj *messageObj, const char *code)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "RESULT", code, nullptr);
}

// Copies every pair of dictObj into optionsObj, following nested "-options".
static int MergeOptionsDict(Mox_Interp *interp, Mox_Obj *optionsObj, Mox_Obj *dictObj, Mox_Obj *const *keys)
{
    // Each pass holds the dictionary it walks and releases it at the end. Pairs put in later
    // replace earlier ones with the same key, so a nested "-options" wins over its outer
    // dictionary: {-code 2 -options {-code 3}} first stores 2, then takes out the nested
    // dictionary and stores 3.
    Mox_IncrRefCount(dictObj);
    for (;;) {
        Mox_DictSearch search;
        Mox_Obj *keyObj, *valueObj;
        int done;
        if (Mox_DictObjFirst(nullptr, dictObj, &search, &keyObj, &valueObj, &done) != MOX_OK) {
            OptionError(interp, Mox_ObjPrintf("bad %s value: expected dictionary but got \"%s\"", "-options",
                    Mox_GetString(dictObj)), "ILLEGAL_OPTIONS");
            Mox_DecrRefCount(dictObj);
            return MOX_ERROR;
        }
        for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
            MoxCannotFail(Mox_DictObjPut(nullptr, optionsObj, keyObj, valueObj));
        }
        Mox_DecrRefCount(dictObj);
        Mox_Obj *nestedObj = nullptr;
        MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_OPTIONS], &nestedObj));
        if (nestedObj == nullptr) {
            return MOX_OK;
        }
        dictObj = nestedObj;
        Mox_IncrRefCount(dictObj);       // survives its removal from the options
        MoxCannotFail(Mox_DictObjRemove(nullptr, optionsObj, keys[KEY_OPTIONS]));
    }
}

// Checks the typed keys of a merged option dictionary.
static int CheckOptions(Mox_Interp *interp, Mox_Obj *optionsObj, Mox_Obj *const *keys, int *codePtr,
        int *levelPtr)
{
    // A missing key leaves the caller's default in *codePtr or *levelPtr. Code and level leave the
    // dictionary once read, because they travel separately and Mox_GetReturnOptions adds them
    // again; the error keys are checked here but stay for ApplyErrorOptions.
    Mox_Obj *valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_CODE], &valueObj));
    if (valueObj != nullptr) {
        if (MoxGetCompletionCodeFromObj(interp, valueObj, codePtr) != MOX_OK) {
            return MOX_ERROR;
        }
        MoxCannotFail(Mox_DictObjRemove(nullptr, optionsObj, keys[KEY_CODE]));
    }
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_LEVEL], &valueObj));
    if (valueObj != nullptr) {
        // Zero is allowed and makes the code take effect at once, see MoxProcessReturn.
        if (Mox_GetIntFromObj(nullptr, valueObj, levelPtr) != MOX_OK || *levelPtr < 0) {
            OptionError(interp, Mox_ObjPrintf("bad -level value: expected non-negative integer but got \"%s\"",
                    Mox_GetString(valueObj)), "ILLEGAL_LEVEL");
            return MOX_ERROR;
        }
        MoxCannotFail(Mox_DictObjRemove(nullptr, optionsObj, keys[KEY_LEVEL]));
    }
    int count;
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORCODE], &valueObj));
    if (valueObj != nullptr && Mox_ListObjLength(nullptr, valueObj, &count) != MOX_OK) {
        OptionError(interp, Mox_ObjPrintf("bad -errorcode value: expected a list but got \"%s\"",
                Mox_GetString(valueObj)), "ILLEGAL_ERRORCODE");
        return MOX_ERROR;
    }
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORSTACK], &valueObj));
    if (valueObj != nullptr) {
        if (Mox_ListObjLength(nullptr, valueObj, &count) != MOX_OK) {
            OptionError(interp, Mox_ObjPrintf("bad -errorstack value: expected a list but got \"%s\"",
                    Mox_GetString(valueObj)), "NONLIST_ERRORSTACK");
            return MOX_ERROR;
        }
        // The stack consists of marker and value pairs, as AppendToErrorStack writes them.
        if (count % 2 != 0) {
            OptionError(interp, Mox_ObjPrintf("forbidden odd-sized list for -errorstack: \"%s\"",
                    Mox_GetString(valueObj)), "ODDSIZEDLIST_ERRORSTACK");
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Parses option words into a code, a level and the remaining options
// (handed out with no reference held); MOX_ERROR with the message in interp.
int MoxMergeReturnOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], Mox_Obj **optionsPtrPtr,
        int *codePtr, int *levelPtr)
{
    Mox_Obj *const *keys = GetKeys();
    int code = MOX_OK;
    int level = 1;
    Mox_Obj *optionsObj = Mox_NewDictObj();
    Mox_IncrRefCount(optionsObj);
    // A last word without a partner is skipped, so callers have to pass an even number of words.
    // "-options" is merged at its place in the order, which lets later words override what it
    // brought.
    for (int i = 0; i + 1 < objc; i += 2) {
        if (strcmp(Mox_GetString(objv[i]), "-options") == 0) {
            if (MergeOptionsDict(interp, optionsObj, objv[i + 1], keys) != MOX_OK) {
                goto error;
            }
            continue;
        }
        MoxCannotFail(Mox_DictObjPut(nullptr, optionsObj, objv[i], objv[i + 1]));
    }
    // A plain `return` has no options: checking the empty dict key by key
    // was 7% of bench/programs/fib.mox (callgrind).
    if (objc > 0 && CheckOptions(interp, optionsObj, keys, &code, &level) != MOX_OK) {
        goto error;
    }
    // A return at one level is the same as ok one level further out: "-code return" with the
    // default level 1 becomes MOX_OK at level 2.
    if (code == MOX_RETURN) {
        code = MOX_OK;
        level++;
    }
    *codePtr = code;
    *levelPtr = level;
    if (optionsPtrPtr != nullptr) {
        // The count is lowered by hand, since Mox_DecrRefCount would free the dictionary when it
        // reaches zero.
        optionsObj->refCount--;           // handed out with no holder; the taker adds one
        *optionsPtrPtr = optionsObj;
    } else {
        Mox_DecrRefCount(optionsObj);
    }
    return MOX_OK;

error:
    Mox_DecrRefCount(optionsObj);
    return MOX_ERROR;
}

// Applies the error keys of options to the interpreter.
static int ApplyErrorOptions(Interp *iPtr, Mox_Obj *optionsObj, Mox_Obj *const *keys)
{
    // The old trace goes first. If the options bring none, the null field makes the next logging
    // call start a new trace from the result.
    if (iPtr->errorInfo != nullptr) {
        Mox_DecrRefCount(iPtr->errorInfo);
        iPtr->errorInfo = nullptr;
    }
    Mox_Obj *valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORINFO], &valueObj));
    if (valueObj != nullptr) {
        int length;
        Mox_GetStringFromObj(valueObj, &length);
        // An empty -errorinfo counts as missing, so the trace is then built in the normal way and
        // the error still gets logged.
        if (length > 0) {
            iPtr->errorInfo = valueObj;
            Mox_IncrRefCount(valueObj);
            iPtr->flags |= ERR_ALREADY_LOGGED;
        }
    }
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORSTACK], &valueObj));
    if (valueObj != nullptr) {
        int count;
        Mox_Obj **elems;
        if (Mox_ListObjGetElements(iPtr, valueObj, &count, &elems) != MOX_OK) {
            return MOX_ERROR;
        }
        // Clearing the mark keeps the supplied stack from being emptied by the next log call.
        iPtr->resetErrorStack = 0;
        // valueObj may be the interpreter's own stack. The options dictionary holds it too, so it
        // is shared, UnsharedErrorStack works on a copy, and elems stays valid.
        Mox_SetListObj(UnsharedErrorStack(iPtr), count, elems);
    }
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORCODE], &valueObj));
    if (valueObj != nullptr) {
        Mox_SetObjErrorCode(iPtr, valueObj);
    } else {
        // Without this, the code of an earlier error could be taken for that of the new one.
        Mox_SetErrorCode(iPtr, "NONE", nullptr);
    }
    valueObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, optionsObj, keys[KEY_ERRORLINE], &valueObj));
    int line;
    // A line that is not an integer is ignored without an error, and errorLine keeps its value.
    if (valueObj != nullptr && Mox_GetIntFromObj(nullptr, valueObj, &line) == MOX_OK) {
        iPtr->errorLine = line;
    }
    return MOX_OK;
}

// Installs parsed return options and returns the code to propagate.
int MoxProcessReturn(Mox_Interp *interp, int code, int level, Mox_Obj *returnOpts)
{
    Interp *iPtr = interp;
    // When the same dictionary is installed again its reference is already held, so the counts are
    // left alone.
    if (iPtr->returnOptions != returnOpts) {
        Mox_IncrRefCount(returnOpts);
        if (iPtr->returnOptions != nullptr) {
            Mox_DecrRefCount(iPtr->returnOptions);
        }
        iPtr->returnOptions = returnOpts;
    }
    if (code == MOX_ERROR && ApplyErrorOptions(iPtr, returnOpts, GetKeys()) != MOX_OK) {
        return MOX_ERROR;
    }
    // Level 0 means that the code applies here and now. Any other level returns MOX_RETURN and
    // leaves the real code in returnCode until MoxUpdateReturnInfo has counted the level down.
    if (level == 0) {
        if (code == MOX_ERROR) {
            // Marks the error as pending for ::errorInfo and ::errorCode; Mox_ResetResult writes
            // them when it sees this flag.
            iPtr->flags |= ERR_LEGACY_COPY;
        }
        return code;
    }
    iPtr->returnLevel = level;
    iPtr->returnCode = code;
    return MOX_RETURN;
}

extern "C" int Mox_SetReturnOptions(Mox_Interp *interp, Mox_Obj *options)
{
    // The caller may pass a new value without a holder, as MoxErrorObjCmd does. This reference
    // also keeps objv alive, which points into the list, and the release at the end frees such a
    // value.
    Mox_IncrRefCount(options);
    int objc;
    Mox_Obj **objv;
    int code, level;
    Mox_Obj *mergedOpts;
    int result;
    // The options are read as a flat list of pairs, so an odd length is rejected before
    // MoxMergeReturnOptions, which would skip the last word.
    if (Mox_ListObjGetElements(nullptr, options, &objc, &objv) != MOX_OK || objc % 2 != 0) {
        OptionError(interp, Mox_ObjPrintf("expected dict but got \"%s\"", Mox_GetString(options)),
                "ILLEGAL_OPTIONS");
        result = MOX_ERROR;
    } else if (MoxMergeReturnOptions(interp, objc, objv, &mergedOpts, &code, &level) != MOX_OK) {
        result = MOX_ERROR;
    } else {
        // MoxMergeReturnOptions hands the dictionary over with a count of zero, so it needs a
        // holder while it is installed.
        Mox_IncrRefCount(mergedOpts);
        result = MoxProcessReturn(interp, code, level, mergedOpts);
        Mox_DecrRefCount(mergedOpts);
    }
    Mox_DecrRefCount(options);
    return result;
}

// The options dictionary describing result: a new value, refCount 0.
extern "C" Mox_Obj *Mox_GetReturnOptions(Mox_Interp *interp, int result)
{
    Interp *iPtr = interp;
    Mox_Obj *const *keys = GetKeys();
    // The copy lets the caller change the dictionary without touching the options that the
    // interpreter still holds.
    Mox_Obj *options = iPtr->returnOptions != nullptr ? Mox_DuplicateObj(iPtr->returnOptions) : Mox_NewDictObj();
    if (result == MOX_RETURN) {
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_CODE], Mox_NewIntObj(iPtr->returnCode)));
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_LEVEL], Mox_NewIntObj(iPtr->returnLevel)));
    } else {
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_CODE], Mox_NewIntObj(result)));
        // With level 0, Mox_SetReturnOptions on this dictionary gives back the same code directly.
        // For MOX_RETURN the stored code and level are written instead, so that the countdown can
        // go on where it stopped.
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_LEVEL], Mox_NewIntObj(0)));
    }
    if (result == MOX_ERROR) {
        // Adds no text, but makes sure that errorInfo and errorCode exist for the tests below,
        // even if nothing has been logged yet.
        Mox_AddObjErrorInfo(interp, "", 0);
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_ERRORSTACK], iPtr->errorStack));
    }
    if (iPtr->errorCode != nullptr) {
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_ERRORCODE], iPtr->errorCode));
    }
    if (iPtr->errorInfo != nullptr) {
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_ERRORINFO], iPtr->errorInfo));
        MoxCannotFail(Mox_DictObjPut(nullptr, options, keys[KEY_ERRORLINE], Mox_NewIntObj(iPtr->errorLine)));
    }
    return options;
}

// The returned value may be a new copy with no holder, so callers must go on with it and not with
// the one they passed in. A shared dictionary keeps its error stack.
Mox_Obj *MoxNoErrorStack(Mox_Interp *interp, Mox_Obj *options)
{
    (void)interp;
    if (Mox_IsShared(options)) {
        options = Mox_DuplicateObj(options);
    }
    MoxCannotFail(Mox_DictObjRemove(nullptr, options, GetKeys()[KEY_ERRORSTACK]));
    return options;
}

int MoxUpdateReturnInfo(Mox_Interp *interp)
{
    Interp *iPtr = interp;
    // Each call uses up one level. After "-code error -level 2" the first call finds level 1 and
    // returns MOX_RETURN again; the second reaches 0 and returns MOX_ERROR.
    iPtr->returnLevel--;
    if (iPtr->returnLevel < 0) {
        Mox_Panic("MoxUpdateReturnInfo: negative return level");
    }
    if (iPtr->returnLevel > 0) {
        return MOX_RETURN;
    }
    int code = iPtr->returnCode;
    // Back to the defaults, so the next plain return starts with level 1 and MOX_OK.
    iPtr->returnLevel = 1;
    iPtr->returnCode = MOX_OK;
    if (code == MOX_ERROR) {
        iPtr->flags |= ERR_LEGACY_COPY;
    }
    return code;
}

// Turns a code that nothing handled into an error message and error code. It returns nothing, so
// the caller has to report MOX_ERROR itself.
void MoxProcessUnexpectedResult(Mox_Interp *interp, int returnCode)
{
    Mox_ResetResult(interp);
    if (returnCode == MOX_BREAK) {
        Mox_SetObjResult(interp, Mox_NewStringObj("invoked \"break\" outside of a loop", -1));
    } else if (returnCode == MOX_CONTINUE) {
        Mox_SetObjResult(interp, Mox_NewStringObj("invoked \"continue\" outside of a loop", -1));
    } else {
        Mox_SetObjResult(interp, Mox_ObjPrintf("command returned bad code: %d", returnCode));
    }
    // The longest 32-bit value, -2147483648, takes 11 characters and the final zero, so 16 bytes
    // are enough.
    char codeText[16];
    snprintf(codeText, sizeof codeText, "%d", returnCode);
    Mox_SetErrorCode(interp, "MOX", "UNEXPECTED_RESULT_CODE", codeText, nullptr);
}

// ---- saving and restoring -------------------------------------------------------

struct InterpState {
    // Not used by the state itself; Mox_RestoreInterpState just hands it back to the caller.
    int status;
    // Holds the ERR_ALREADY_LOGGED bit alone; the other interpreter flags are not part of a saved
    // state.
    int flags;
    int returnLevel;
    int returnCode;
    // This and the other value pointers each own one reference when they are not null, and
    // Mox_DiscardInterpState releases them.
    Mox_Obj *errorInfo;
    Mox_Obj *errorCode;
    Mox_Obj *returnOpts;
    Mox_Obj *errorStack;
    int resetErrorStack;
    Mox_Obj *result;
};

static void HoldIfSet(Mox_Obj *objPtr)
{
    if (objPtr != nullptr) {
        Mox_IncrRefCount(objPtr);
    }
}

static void ReleaseIfSet(Mox_Obj *objPtr)
{
    if (objPtr != nullptr) {
        Mox_DecrRefCount(objPtr);
    }
}

// Replaces an interpreter field by a held value (the old one is released).
static void PutBack(Mox_Obj **fieldPtr, Mox_Obj *objPtr)
{
    // The new value is held first, because it may be the object that the field already contains.
    HoldIfSet(objPtr);
    ReleaseIfSet(*fieldPtr);
    *fieldPtr = objPtr;
}

// Records the outcome of a command by sharing its values, and leaves the interpreter's own error
// fields in place. The returned state has to be given to Mox_RestoreInterpState or
// Mox_DiscardInterpState once, as either of them frees it.
extern "C" Mox_InterpState Mox_SaveInterpState(Mox_Interp *interp, int status)
{
    Interp *iPtr = interp;
    InterpState *statePtr = static_cast<InterpState *>(Mox_Alloc(sizeof(InterpState)));
    statePtr->status = status;
    statePtr->flags = iPtr->flags & ERR_ALREADY_LOGGED;
    statePtr->returnLevel = iPtr->returnLevel;
    statePtr->returnCode = iPtr->returnCode;
    statePtr->errorInfo = iPtr->errorInfo;
    statePtr->errorCode = iPtr->errorCode;
    statePtr->returnOpts = iPtr->returnOptions;
    statePtr->errorStack = iPtr->errorStack;
    statePtr->resetErrorStack = iPtr->resetErrorStack;
    // A pending legacy string becomes the result value here, so a single field is enough to save
    // the result.
    statePtr->result = Mox_GetObjResult(interp);
    HoldIfSet(statePtr->errorInfo);
    HoldIfSet(statePtr->errorCode);
    HoldIfSet(statePtr->returnOpts);
    HoldIfSet(statePtr->errorStack);
    HoldIfSet(statePtr->result);
    return reinterpret_cast<Mox_InterpState>(statePtr);
}

extern "C" int Mox_RestoreInterpState(Mox_Interp *interp, Mox_InterpState state)
{
    Interp *iPtr = interp;
    InterpState *statePtr = reinterpret_cast<InterpState *>(state);
    int status = statePtr->status;
    // Just this one bit is replaced; all other flags keep their present state.
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
    iPtr->flags |= statePtr->flags & ERR_ALREADY_LOGGED;
    iPtr->returnLevel = statePtr->returnLevel;
    iPtr->returnCode = statePtr->returnCode;
    iPtr->resetErrorStack = statePtr->resetErrorStack;
    PutBack(&iPtr->errorInfo, statePtr->errorInfo);
    PutBack(&iPtr->errorCode, statePtr->errorCode);
    PutBack(&iPtr->returnOptions, statePtr->returnOpts);
    if (statePtr->errorStack != nullptr) {
        PutBack(&iPtr->errorStack, statePtr->errorStack);
    }
    // Also drops a legacy string set in the meantime, which would otherwise hide the restored
    // value. It takes its own reference, so the discard below can release the one in the state.
    Mox_SetObjResult(interp, statePtr->result);
    Mox_DiscardInterpState(state);
    return status;
}

extern "C" void Mox_DiscardInterpState(Mox_InterpState state)
{
    InterpState *statePtr = reinterpret_cast<InterpState *>(state);
    ReleaseIfSet(statePtr->errorInfo);
    ReleaseIfSet(statePtr->errorCode);
    ReleaseIfSet(statePtr->returnOpts);
    ReleaseIfSet(statePtr->errorStack);
    ReleaseIfSet(statePtr->result);
    Mox_Free(statePtr);
}

extern "C" void Mox_SaveResult(Mox_Interp *interp, Mox_SavedResult *statePtr)
{
    Interp *iPtr = interp;
    // The reference moves into the saved state without a change of the count, and the interpreter
    // gets a new empty value in its place.
    statePtr->objResultPtr = iPtr->result;
    iPtr->result = Mox_NewObj();
    Mox_IncrRefCount(iPtr->result);
    statePtr->freeProc = iPtr->legacyResultFree;
    statePtr->appendResult = nullptr;
    if (iPtr->legacyResult == iPtr->resultSpace) {
        // resultSpace is part of the interpreter, so its text must be copied. result then points
        // into *statePtr itself, so the structure must stay at its address until it is restored or
        // discarded.
        memcpy(statePtr->resultSpace, iPtr->resultSpace, sizeof statePtr->resultSpace);
        statePtr->result = statePtr->resultSpace;
        statePtr->freeProc = MOX_STATIC;
    } else if (iPtr->legacyResult == iPtr->appendResult) {
        statePtr->appendResult = iPtr->appendResult;   // taken over, buffer and all
        statePtr->appendAvl = iPtr->appendAvailable;
        statePtr->appendUsed = iPtr->appendUsed;
        statePtr->result = statePtr->appendResult;
        iPtr->appendResult = nullptr;
        iPtr->appendAvailable = 0;
        iPtr->appendUsed = 0;
    } else {
        // The pointer moves over together with its free procedure, and the saved state is now the
        // owner.
        statePtr->result = iPtr->legacyResult;
    }
    iPtr->legacyResult = iPtr->resultSpace;
    iPtr->resultSpace[0] = '\0';
    iPtr->legacyResultFree = MOX_STATIC;
}

extern "C" void Mox_RestoreResult(Mox_Interp *interp, Mox_SavedResult *statePtr)
{
    Interp *iPtr = interp;
    // May run trace scripts that leave a result behind, which the next call and the assignments
    // below replace.
    Mox_ResetResult(interp);
    FreeLegacyResult(iPtr);
    if (statePtr->result == statePtr->appendResult && statePtr->appendResult != nullptr) {
        // The interpreter may have made a new append buffer since the save; it is freed before the
        // saved one takes its place.
        if (iPtr->appendResult != nullptr) {
            Mox_Free(iPtr->appendResult);
        }
        iPtr->appendResult = statePtr->appendResult;
        iPtr->appendAvailable = statePtr->appendAvl;
        iPtr->appendUsed = statePtr->appendUsed;
        iPtr->legacyResult = iPtr->appendResult;
        iPtr->legacyResultFree = MOX_STATIC;
    } else if (statePtr->result == statePtr->resultSpace) {
        memcpy(iPtr->resultSpace, statePtr->resultSpace, sizeof iPtr->resultSpace);
        iPtr->legacyResult = iPtr->resultSpace;
        iPtr->legacyResultFree = MOX_STATIC;
    } else {
        iPtr->legacyResult = statePtr->result;
        iPtr->legacyResultFree = statePtr->freeProc;
    }
    // The saved reference moves back without an increment. The state is used up by this, so it
    // must not be passed to Mox_DiscardResult as well.
    Mox_DecrRefCount(iPtr->result);
    iPtr->result = statePtr->objResultPtr;
}

extern "C" void Mox_DiscardResult(Mox_SavedResult *statePtr)
{
    Mox_DecrRefCount(statePtr->objResultPtr);
    // Frees whatever the state took over: the append buffer, an allocated string or one with its
    // own free procedure. Text copied into the state's resultSpace has MOX_STATIC and needs
    // nothing.
    if (statePtr->result == statePtr->appendResult && statePtr->appendResult != nullptr) {
        Mox_Free(statePtr->appendResult);
    } else if (statePtr->freeProc == MOX_DYNAMIC) {
        Mox_Free(statePtr->result);
    } else if (statePtr->freeProc != MOX_STATIC && statePtr->freeProc != MOX_VOLATILE) {
        statePtr->freeProc(statePtr->result);
    }
}

extern "C" void Mox_TransferResult(Mox_Interp *sourceInterp, int result, Mox_Interp *targetInterp)
{
    // Without this test, the reset of the source at the end would wipe out the result just
    // transferred.
    if (sourceInterp == targetInterp) {
        return;
    }
    if (result != MOX_OK || sourceInterp->returnOptions != nullptr) {
        Mox_Obj *options = Mox_GetReturnOptions(sourceInterp, result);
        (void)Mox_SetReturnOptions(targetInterp, options);
        // Installing the source's trace sets the flag through ApplyErrorOptions. Clearing it lets
        // commands in the target add their own lines to that trace.
        targetInterp->flags &= ~ERR_ALREADY_LOGGED;
    } else if (targetInterp->returnOptions != nullptr) {
        Mox_DecrRefCount(targetInterp->returnOptions);
        targetInterp->returnOptions = nullptr;
    }
    // Set after the options, so that a message from Mox_SetReturnOptions cannot replace the
    // result. The source is reset last, because everything above reads from it.
    Mox_SetObjResult(targetInterp, Mox_GetObjResult(sourceInterp));
    Mox_ResetResult(sourceInterp);
}

// ---- interpreter set-up ---------------------------------------------------------

static Mox_Obj *HeldString(const char *text)
{
    Mox_Obj *objPtr = Mox_NewStringObj(text, -1);
    Mox_IncrRefCount(objPtr);
    return objPtr;
}

// Sets no value for errorInfo, errorCode, returnOptions or the append buffer, which must already
// be null or zero when this is called.
void MoxInitResultInterp(Mox_Interp *interp)
{
    interp->legacyResult = interp->resultSpace;
    interp->legacyResultFree = MOX_STATIC;
    interp->resultSpace[0] = '\0';
    interp->result = Mox_NewObj();
    Mox_IncrRefCount(interp->result);
    interp->errorInfoVarName = HeldString("::errorInfo");
    interp->errorCodeVarName = HeldString("::errorCode");
    // Created here because UnsharedErrorStack reads the list without a null check.
    interp->errorStack = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(interp->errorStack);
    interp->resetErrorStack = 1;
    interp->upLiteral = HeldString("UP");
    interp->callLiteral = HeldString("CALL");
    interp->innerLiteral = HeldString("INNER");
    interp->returnLevel = 1;
    interp->returnCode = MOX_OK;
}

void MoxFreeResultInterp(Mox_Interp *interp)
{
    // This comes first, since legacyResult may point into the append buffer that is freed next;
    // the call moves it back to resultSpace.
    FreeLegacyResult(interp);
    if (interp->appendResult != nullptr) {
        Mox_Free(interp->appendResult);
        interp->appendResult = nullptr;
    }
    Mox_Obj **fields[] = {&interp->result, &interp->errorInfo, &interp->errorCode, &interp->returnOptions,
        &interp->errorStack, &interp->upLiteral, &interp->callLiteral, &interp->innerLiteral,
        &interp->errorInfoVarName, &interp->errorCodeVarName};
    // The result field becomes null here as well, so functions that read the result value must not
    // be called after this.
    for (Mox_Obj **fieldPtr : fields) {
        ReleaseIfSet(*fieldPtr);
        *fieldPtr = nullptr;
    }
}

// Reading ::errorInfo or ::errorCode copies the pending field into the
// variable first; variables call this until real read traces exist.
void MoxErrorVarReadHook(Mox_Interp *interp, bool isErrorInfo, Mox_Obj **valuePtr)
{
    // With no error pending the variable keeps its own value, unless the interpreter is being
    // deleted.
    if (!(interp->flags & ERR_LEGACY_COPY) && !(interp->flags & INTERP_DELETED)) {
        return;
    }
    Mox_Obj *fieldObj = isErrorInfo ? interp->errorInfo : interp->errorCode;
    if (fieldObj != nullptr) {
        PutBack(valuePtr, fieldObj);
    } else if (*valuePtr == nullptr) {
        // With neither a pending field nor an old value, the reader gets an empty value instead of
        // a null pointer.
        PutBack(valuePtr, Mox_NewObj());
    }
}

// ---- script commands -----------------------------------------------------------------

int MoxReturnObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // objc counts the command word, so an even count means that the last word is the result.
    // "return -code error msg" has objc 4, which gives one result word and two option words;
    // "return -level 0" has objc 3, which gives none and two.
    int explicitResult = (objc % 2 == 0);
    int numOptions = objc - 1 - explicitResult;
    Mox_Obj *options;
    int code, level;
    if (MoxMergeReturnOptions(interp, numOptions, objv + 1, &options, &code, &level) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(options);
    code = MoxProcessReturn(interp, code, level, options);
    Mox_DecrRefCount(options);
    // Without a result word, the interpreter's result is left as it is.
    if (explicitResult) {
        Mox_SetObjResult(interp, objv[objc - 1]);
    }
    return code;
}

// "-code error -level 0" followed by the given pairs, as a new list.
static Mox_Obj *ErrorOptions(int pairCount, const char *const *keys, Mox_Obj *const *values)
{
    Mox_Obj *optionsObj = Mox_NewObj();
    // Level 0 makes MoxProcessReturn return the error directly instead of MOX_RETURN.
    const char *fixed[] = {"-code", "error", "-level", "0"};
    for (const char *word : fixed) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, optionsObj, Mox_NewStringObj(word, -1)));
    }
    for (int i = 0; i < pairCount; i++) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, optionsObj, Mox_NewStringObj(keys[i], -1)));
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, optionsObj, values[i]));
    }
    return optionsObj;
}

int MoxErrorObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
        Mox_WrongNumArgs(interp, 1, objv, "message ?errorInfo? ?errorCode?");
        return MOX_ERROR;
    }
    const char *keys[] = {"-errorinfo", "-errorcode"};
    // The number of pairs follows from the words after the message: objc 3 gives -errorinfo alone
    // and objc 4 adds -errorcode. The order of keys must match the order of the arguments.
    Mox_Obj *optionsObj = ErrorOptions(objc - 2, keys, objv + 2);
    // The message is set before the options, so that a complaint about a bad error code replaces
    // it and reaches the caller.
    Mox_SetObjResult(interp, objv[1]);
    return Mox_SetReturnOptions(interp, optionsObj);
}

int MoxThrowObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "type message");
        return MOX_ERROR;
    }
    int count;
    // Passing interp lets the list parser leave its own message when the type is not a list.
    if (Mox_ListObjLength(interp, objv[1], &count) != MOX_OK) {
        return MOX_ERROR;
    }
    if (count < 1) {
        Mox_SetObjResult(interp, Mox_NewStringObj("type must be non-empty list", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "THROW", "BADEXCEPTION", nullptr);
        return MOX_ERROR;
    }
    const char *keys[] = {"-errorcode"};
    // A single pair, whose value is the type word objv[1]; it becomes the error code.
    // Mox_SetReturnOptions then holds and releases this new list.
    Mox_Obj *optionsObj = ErrorOptions(1, keys, objv + 1);
    Mox_SetObjResult(interp, objv[2]);
    return Mox_SetReturnOptions(interp, optionsObj);
}
