// moxCatch.cpp: the catch and try commands.
//
// Both are written in the non-recursive style: the command pushes a callback
// and hands its body to the evaluator; the callback receives the body's code.
// A coroutine being unwound, an exceeded limit and an unwinding cancel pass
// through both untouched.
#include "moxInt.h"

#include <climits>

// Lets a small count travel in a callback's pointer slot without an allocation that someone would
// have to free. The step through intptr_t makes the widths match, and PtrToInt undoes it.
static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }
static inline int PtrToInt(void *ptr) { return static_cast<int>(reinterpret_cast<intptr_t>(ptr)); }

// Resource limits belong to child interpreters; until they exist none is hit.
extern "C" {
// A weak declaration may stay undefined at link time, in which case its address is null.
// MustNotCatch therefore tests the address first.
[[gnu::weak]] int Mox_LimitExceeded(Mox_Interp *interp);
}

// A rewinding coroutine, an exceeded limit and an unwinding cancel pass
// through every catch, compiled or not.
static bool MustNotCatch(Mox_Interp *interp)
{
    // The address test has to stand before the call: with no definition linked, calling would jump
    // to a null address.
    return interp->execEnv->rewind || (interp->flags & MOX_CANCEL_UNWIND)
            || (&Mox_LimitExceeded != nullptr && Mox_LimitExceeded(interp));
}

// ---- catch ----------------------------------------------------------------------------

static int CatchObjCmdCallback(void *data[], Mox_Interp *interp, int result)
{
    // The slots are those filled by MoxNRCatchObjCmd. objc tells which names are present: 2 means
    // neither, 3 the result variable, 4 both.
    int objc = PtrToInt(data[0]);
    Mox_Obj *varNameObj = static_cast<Mox_Obj *>(data[1]);
    Mox_Obj *optionVarNameObj = static_cast<Mox_Obj *>(data[2]);
    // Comes before any variable is written, so a completion that must pass through leaves the
    // script's variables as they were. The code returned is MOX_ERROR even if the body gave
    // another one.
    if (MustNotCatch(interp)) {
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"catch\" body line %d)", interp->errorLine));
        return MOX_ERROR;
    }
    // Reads the body's result while the interpreter still holds it. If the variable can't be
    // written, catch itself fails with that message and the body's own completion is dropped.
    if (objc >= 3 && Mox_ObjSetVar2(interp, varNameObj, nullptr, Mox_GetObjResult(interp), MOX_LEAVE_ERR_MSG)
            == nullptr) {
        return MOX_ERROR;
    }
    if (objc == 4) {
        // The options are built from the body's code, so this too must happen before the reset
        // below.
        Mox_Obj *options = Mox_GetReturnOptions(interp, result);
        if (Mox_ObjSetVar2(interp, optionVarNameObj, nullptr, options, MOX_LEAVE_ERR_MSG) == nullptr) {
            return MOX_ERROR;
        }
    }
    // Both variables are set by now, so the body's result can go. The body's code becomes an
    // ordinary integer result and the command completes with MOX_OK, which is why a break in the
    // body doesn't leave a surrounding loop.
    Mox_ResetResult(interp);
    Mox_SetObjResult(interp, Mox_NewIntObj(result));
    return MOX_OK;
}

// catch script ?resultVarName? ?optionVarName?. May run scripts.
int MoxNRCatchObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
        Mox_WrongNumArgs(interp, 1, objv, "script ?resultVarName? ?optionVarName?");
        return MOX_ERROR;
    }
    // Pushed before the body is handed over, so that it is in place to receive the body's code.
    // The name objects are borrowed from objv: no reference is taken, and the words must outlive
    // the callback.
    Mox_NRAddCallback(interp, CatchObjCmdCallback, IntToPtr(objc), objc >= 3 ? objv[2] : nullptr,
            objc == 4 ? objv[3] : nullptr, nullptr);
    return MoxNREvalObjEx(interp, objv[1], 0, interp->cmdFrame, 1);
}

// The entry for callers that need the finished result: it has Mox_NRCallObjProc drive the
// non-recursive version above.
int MoxCatchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRCatchObjCmd, clientData, objc, objv);
}

// ---- try ---------------------------------------------------------------------------------

// One parsed handler clause.
struct TryHandler {
    // When set, a matching code isn't enough: TrapMatches must also accept the error code.
    bool isTrap;
    // The completion this clause waits for. A trap clause has MOX_ERROR here, an on clause the
    // code the script named.
    int code;
    Mox_Obj *pattern;                    // trap only
    // A list of at most two names, first for the result and then for the options. ParseTryClauses
    // has checked this before the clause counts.
    Mox_Obj *varList;
    Mox_Obj *body;                       // "-" falls through to the next body
    int bodyWord;                        // word index of the body, for line information
};

// Everything the try callbacks share; freed by the last one.
struct TryState {
    // Counts fully checked clauses. Array slots from this index on hold nothing usable.
    int handlerCount;
    // Null when there is no finally clause. Like the objects in the handlers it is borrowed from
    // the command's words, so FreeTryState doesn't release it.
    Mox_Obj *finallyObj;
    int finallyWord;
    Mox_Obj *resultObj;                  // pending completion: result and options
    Mox_Obj *options;
    int code;
    // Extended past its declared size by the allocation in MoxNRTryObjCmd, so a TryState can't be
    // copied or created by value.
    TryHandler handlers[1];
};

// Drops the two references the state owns. Both are still null when parsing failed. The pointer is
// dead afterwards, so callers fetch what they need first.
static void FreeTryState(TryState *statePtr)
{
    if (statePtr->resultObj != nullptr) {
        Mox_DecrRefCount(statePtr->resultObj);
    }
    if (statePtr->options != nullptr) {
        Mox_DecrRefCount(statePtr->options);
    }
    Mox_Free(statePtr);
}

// Builds the error code from MOX OPERATION TRY and the two given words. A null code3 simply ends
// the argument list one word early. Returning MOX_ERROR lets the parser return the call directly.
static int TryError(Mox_Interp *interp, Mox_Obj *messageObj, const char *code2, const char *code3)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "TRY", code2, code3, nullptr);
    return MOX_ERROR;
}

// Parses the words after the body into statePtr; returns a code.
static int ParseTryClauses(Mox_Interp *interp, int objc, Mox_Obj *const objv[], TryState *statePtr)
{
    // The order must match the enum below, since the index found is compared with its values.
    static constexpr const char *handlerNames[] = {"finally", "on", "trap", nullptr};
    enum { TRY_FINALLY, TRY_ON, TRY_TRAP };
    for (int i = 2; i < objc; i++) {
        int type;
        if (Mox_GetIndexFromObj(interp, objv[i], handlerNames, "handler type", 0, &type) != MOX_OK) {
            return MOX_ERROR;
        }
        if (type == TRY_FINALLY) {
            // The keyword must be the last word but one. With "try body finally script extra" objc
            // is 5 and i is 2, and 2 < 3 reports the wrong order.
            if (i < objc - 2) {
                return TryError(interp, Mox_NewStringObj("finally clause must be last", -1), "FINALLY", "ORDER");
            }
            if (i == objc - 1) {
                return TryError(interp, Mox_NewStringObj("wrong # args to finally clause: must be \"... finally "
                        "script\"", -1), "FINALLY", "ARGUMENT");
            }
            statePtr->finallyObj = objv[i + 1];
            statePtr->finallyWord = i + 1;
            return MOX_OK;
        }
        // A clause needs the words i to i + 3. With i at 2 that takes an objc of at least 6; an
        // objc of 5 gives 2 > 1 and the error.
        if (i > objc - 4) {
            return TryError(interp, Mox_NewStringObj(type == TRY_ON
                    ? "wrong # args to on clause: must be \"... on code variableList script\""
                    : "wrong # args to trap clause: must be \"... trap pattern variableList script\"", -1),
                    type == TRY_ON ? "ON" : "TRAP", "ARGUMENT");
        }
        // Fills the next free slot, but the slot doesn't count until handlerCount is raised after
        // all checks of this clause.
        TryHandler *handler = &statePtr->handlers[statePtr->handlerCount];
        *handler = {type == TRY_TRAP, MOX_ERROR, nullptr, objv[i + 2], objv[i + 3], i + 3};
        int count;
        if (type == TRY_ON) {
            if (MoxGetCompletionCodeFromObj(interp, objv[i + 1], &handler->code) != MOX_OK) {
                return MOX_ERROR;
            }
        } else {
            // The length itself isn't used, the call just proves that the pattern is a list. The
            // null interpreter leaves the message to TryError.
            if (Mox_ListObjLength(nullptr, objv[i + 1], &count) != MOX_OK) {
                return TryError(interp, Mox_ObjPrintf("bad prefix '%s': must be a list", Mox_GetString(objv[i + 1])),
                        "TRAP", "EXNFORMAT");
            }
            handler->pattern = objv[i + 1];
        }
        // BindHandlerVars relies on this check when it treats the list as one that can't fail to
        // parse.
        if (Mox_ListObjLength(nullptr, objv[i + 2], &count) != MOX_OK || count > 2) {
            return TryError(interp, Mox_ObjPrintf("bad variable name list \"%s\"", Mox_GetString(objv[i + 2])),
                    "HANDLERVARS", nullptr);
        }
        statePtr->handlerCount++;
        // Together with the loop's own increment this skips four words, for example from the
        // clause at word 2 to the one at word 6.
        i += 3;
    }
    int last = statePtr->handlerCount - 1;
    if (last >= 0 && strcmp(Mox_GetString(statePtr->handlers[last].body), "-") == 0) {
        return TryError(interp, Mox_NewStringObj("last non-finally clause must not have a body of \"-\"", -1),
                "BADFALLTHROUGH", nullptr);
    }
    return MOX_OK;
}

// Whether the first elements of the error code equal the trap pattern.
static bool TrapMatches(Mox_Obj *options, Mox_Obj *pattern)
{
    // The pattern is compared as a prefix, element by element: {A B} matches the error code {A B
    // C} but not {A} or {A C}. An empty pattern matches every error code that is a valid list.
    Mox_Obj *keyObj = Mox_NewStringObj("-errorcode", -1);
    Mox_IncrRefCount(keyObj);
    Mox_Obj *errorCodeObj = nullptr;
    MoxCannotFail(Mox_DictObjGet(nullptr, options, keyObj, &errorCodeObj));
    Mox_DecrRefCount(keyObj);
    int patternCount, codeCount;
    Mox_Obj **patternObjv, **codeObjv;
    // The missing key is ruled out before its value is read as a list. No interpreter is passed,
    // so a malformed list counts as no match and leaves no message.
    if (errorCodeObj == nullptr || Mox_ListObjGetElements(nullptr, pattern, &patternCount, &patternObjv) != MOX_OK
            || Mox_ListObjGetElements(nullptr, errorCodeObj, &codeCount, &codeObjv) != MOX_OK
            || codeCount < patternCount) {
        return false;
    }
    for (int i = 0; i < patternCount; i++) {
        int length1, length2;
        const char *text1 = Mox_GetStringFromObj(patternObjv[i], &length1);
        const char *text2 = Mox_GetStringFromObj(codeObjv[i], &length2);
        // Equal lengths come first, so memcmp stays inside both strings. The comparison is by
        // bytes: case matters, and 1 differs from 01.
        if (length1 != length2 || memcmp(text1, text2, static_cast<size_t>(length1)) != 0) {
            return false;
        }
    }
    return true;
}

// Clauses are tried in the order written and the first match wins, so a general clause placed
// early hides later, more specific ones.
static int FindHandler(TryState *statePtr)
{
    for (int i = 0; i < statePtr->handlerCount; i++) {
        const TryHandler &handler = statePtr->handlers[i];
        // Trap clauses carry MOX_ERROR, so this test also keeps TrapMatches away from completions
        // that aren't errors.
        if (handler.code != statePtr->code) {
            continue;
        }
        if (handler.isTrap && !TrapMatches(statePtr->options, handler.pattern)) {
            continue;
        }
        int bodyIndex = i;
        while (strcmp(Mox_GetString(statePtr->handlers[bodyIndex].body), "-") == 0) {
            bodyIndex++;                 // the last handler never has "-": checked when parsing
        }
        // Packs two indices: the matching clause in the high half, the clause that supplies the
        // script in the low half. If clause 0 has the body "-" and clause 1 a script, the value is
        // 1, which unpacks to 0 and 1.
        return (i << 16) | bodyIndex;
    }
    return -1;
}

// Takes the interpreter's current completion as the pending one.
static void SavePending(Mox_Interp *interp, TryState *statePtr, int code)
{
    // The new references are taken before the old ones are dropped, because the interpreter may be
    // handing back the very objects the state already holds. Call this before anything resets the
    // result.
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    Mox_Obj *options = Mox_GetReturnOptions(interp, code);
    Mox_IncrRefCount(resultObj);
    Mox_IncrRefCount(options);
    if (statePtr->resultObj != nullptr) {
        Mox_DecrRefCount(statePtr->resultObj);
    }
    if (statePtr->options != nullptr) {
        Mox_DecrRefCount(statePtr->options);
    }
    statePtr->resultObj = resultObj;
    statePtr->options = options;
    statePtr->code = code;
}

// Re-raises the pending completion and frees the state.
static int RaisePending(Mox_Interp *interp, TryState *statePtr)
{
    // The code returned comes from the saved options. The result goes in after them so that it is
    // what the interpreter ends up with, and the state is freed last because until then its
    // references keep both objects alive.
    int result = Mox_SetReturnOptions(interp, statePtr->options);
    Mox_SetObjResult(interp, statePtr->resultObj);
    FreeTryState(statePtr);
    return result;
}

// Puts "-during" with the earlier options into the options of a new error.
static void AddDuring(Mox_Interp *interp, TryState *statePtr, Mox_Obj *earlierOptions)
{
    // The options may also be held elsewhere, for instance in a handler's variable. Changing a
    // shared dictionary would show up there, so the state first swaps in a copy of its own.
    Mox_Obj *options = statePtr->options;
    if (Mox_IsShared(options)) {
        options = Mox_DuplicateObj(options);
        Mox_IncrRefCount(options);
        Mox_DecrRefCount(statePtr->options);
        statePtr->options = options;
    }
    Mox_Obj *keyObj = Mox_NewStringObj("-during", -1);
    Mox_IncrRefCount(keyObj);
    MoxCannotFail(Mox_DictObjPut(interp, options, keyObj, earlierOptions));
    Mox_DecrRefCount(keyObj);
}

static int TryPostFinal(void *data[], Mox_Interp *interp, int result);

// Needs a finally clause, which both callers test for. The pending completion waits in the state
// while the script runs, and the state now belongs to TryPostFinal.
static int RunFinally(Mox_Interp *interp, TryState *statePtr)
{
    Mox_ResetResult(interp);
    Mox_NRAddCallback(interp, TryPostFinal, statePtr, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, statePtr->finallyObj, 0, interp->cmdFrame, statePtr->finallyWord);
}

// A finally script that ends normally has its result thrown away and the pending completion comes
// back. An error takes over but records the earlier options, and other codes, such as a break,
// simply take over.
static int TryPostFinal(void *data[], Mox_Interp *interp, int result)
{
    TryState *statePtr = static_cast<TryState *>(data[0]);
    if (result == MOX_OK) {
        return RaisePending(interp, statePtr);
    }
    if (result == MOX_ERROR && !MustNotCatch(interp)) {
        Mox_Obj *earlierOptions = statePtr->options;
        // SavePending drops the state's reference to these options, so without this one they could
        // be gone before AddDuring stores them.
        Mox_IncrRefCount(earlierOptions);
        SavePending(interp, statePtr, result);
        AddDuring(interp, statePtr, earlierOptions);
        Mox_DecrRefCount(earlierOptions);
        return RaisePending(interp, statePtr);
    }
    FreeTryState(statePtr);              // the finally's own completion replaces the pending one
    return result;
}

// Runs after a handler's script, and is also called directly by TryPostBody when the handler's
// variables can't be set.
static int TryPostHandler(void *data[], Mox_Interp *interp, int result)
{
    TryState *statePtr = static_cast<TryState *>(data[0]);
    // An uncatchable completion skips the finally script as well and goes straight out.
    if (MustNotCatch(interp)) {
        FreeTryState(statePtr);
        return result;
    }
    Mox_Obj *bodyOptions = statePtr->options;
    Mox_IncrRefCount(bodyOptions);
    SavePending(interp, statePtr, result);
    // Just an error gets the body's options attached. A handler that ends in any other way
    // replaces the body's completion without a trace of it.
    if (result == MOX_ERROR) {
        AddDuring(interp, statePtr, bodyOptions);
    }
    Mox_DecrRefCount(bodyOptions);
    if (statePtr->finallyObj != nullptr) {
        return RunFinally(interp, statePtr);
    }
    return RaisePending(interp, statePtr);
}

// Stores the result and options into the handler's variables.
static int BindHandlerVars(Mox_Interp *interp, TryState *statePtr, const TryHandler &handler)
{
    // No names store nothing, one name takes the result, and a second takes the options. If the
    // first write fails the second isn't tried.
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, handler.varList, &count, &names));
    if (count >= 1 && Mox_ObjSetVar2(interp, names[0], nullptr, statePtr->resultObj, MOX_LEAVE_ERR_MSG) == nullptr) {
        return MOX_ERROR;
    }
    if (count >= 2 && Mox_ObjSetVar2(interp, names[1], nullptr, statePtr->options, MOX_LEAVE_ERR_MSG) == nullptr) {
        return MOX_ERROR;
    }
    return MOX_OK;
}

static int TryPostBody(void *data[], Mox_Interp *interp, int result)
{
    TryState *statePtr = static_cast<TryState *>(data[0]);
    if (MustNotCatch(interp)) {
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"try\" body line %d)", interp->errorLine));
        FreeTryState(statePtr);
        return result;
    }
    // Must come before the search, which reads the code and options from the state, and before the
    // reset that clears the interpreter's result.
    SavePending(interp, statePtr, result);
    int found = FindHandler(statePtr);
    if (found >= 0) {
        // Variables come from the clause that matched, the script from the clause its "-" leads
        // to. The two are the same when the clause has its own script.
        const TryHandler &handler = statePtr->handlers[found >> 16];
        const TryHandler &bodyHandler = statePtr->handlers[found & 0xFFFF];
        Mox_ResetResult(interp);
        if (BindHandlerVars(interp, statePtr, handler) != MOX_OK) {
            // TryPostHandler reads just the first slot, so a one-element array will do. The
            // failure is handled as if the handler's script had raised it, and a finally clause
            // still runs.
            void *failed[1] = {statePtr};
            return TryPostHandler(failed, interp, MOX_ERROR);
        }
        Mox_NRAddCallback(interp, TryPostHandler, statePtr, nullptr, nullptr, nullptr);
        return MoxNREvalObjEx(interp, bodyHandler.body, 0, interp->cmdFrame, bodyHandler.bodyWord);
    }
    if (statePtr->finallyObj != nullptr) {
        return RunFinally(interp, statePtr);
    }
    return RaisePending(interp, statePtr);
}

// try body ?on code vars script ...? ?trap pattern vars script ...? ?finally script?.
// May run scripts.
int MoxNRTryObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "body ?handler ...? ?finally script?");
        return MOX_ERROR;
    }
    // Each handler takes four words after the command and the body, so this is never too small: 10
    // words give (10 - 2) / 4 + 1 = 3 slots for at most two handlers.
    int maxHandlers = (objc - 2) / 4 + 1;
    TryState *statePtr = static_cast<TryState *>(Mox_Alloc(sizeof(TryState)
            + sizeof(TryHandler) * static_cast<size_t>(maxHandlers)));
    // The memory comes raw from the allocator, so every field that is read later, or freed after a
    // parse error, must be set here.
    statePtr->handlerCount = 0;
    statePtr->finallyObj = nullptr;
    statePtr->finallyWord = 0;
    statePtr->resultObj = nullptr;
    statePtr->options = nullptr;
    statePtr->code = MOX_OK;
    // No callback owns the state yet, so it has to be freed here. After the callback is pushed
    // below, freeing is up to the callbacks.
    if (ParseTryClauses(interp, objc, objv, statePtr) != MOX_OK) {
        FreeTryState(statePtr);
        return MOX_ERROR;
    }
    Mox_NRAddCallback(interp, TryPostBody, statePtr, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, objv[1], 0, interp->cmdFrame, 1);
}

// Runs the non-recursive version to its end for callers that want a plain return code, as
// MoxCatchObjCmd does.
int MoxTryObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRTryObjCmd, clientData, objc, objv);
}
