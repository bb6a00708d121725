// moxVarTrace.cpp: variable traces: creating, removing and inspecting them,
// and firing them on reads, writes, unsets and array operations.
//
// A variable's traces live in interp->varTraces under the Var's address,
// newest first, and its VAR_TRACED_* bits are the union of their operation
// bits. While a walk runs, the variable is VAR_TRACE_ACTIVE (none of its
// traces fires again) and referenced; a trace removed meanwhile is stepped
// over through the active-walk list and freed only once its callback ends.
#include "moxVar.h"

static constexpr int kOperationBits = MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS | MOX_TRACE_ARRAY;
static constexpr int kResultBits = MOX_TRACE_RESULT_DYNAMIC | MOX_TRACE_RESULT_OBJECT;
// The operation bits of a trace are or-ed straight into Var::flags and tested there, which works
// only while both sets have equal values.
static_assert(VAR_TRACED_READ == MOX_TRACE_READS && VAR_TRACED_WRITE == MOX_TRACE_WRITES
        && VAR_TRACED_UNSET == MOX_TRACE_UNSETS && VAR_TRACED_ARRAY == MOX_TRACE_ARRAY,
        "trace flags double as variable flags");

// Returns the head of the list, the newest trace, or null when the variable has none.
VarTrace *MoxFirstVarTrace(Mox_Interp *interp, Var *varPtr)
{
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->varTraces, varPtr);
    return entry != nullptr ? static_cast<VarTrace *>(Mox_GetHashValue(entry)) : nullptr;
}

static ActiveVarTrace *ActiveWalks(Mox_Interp *interp)
{
    return static_cast<ActiveVarTrace *>(interp->activeVarTraces);
}

static void FreeTrace(VarTrace *tracePtr)
{
    // Deferred rather than immediate, because RunTraces preserves a trace while its callback runs
    // and the callback may remove that very trace.
    Mox_EventuallyFree(tracePtr, MOX_DYNAMIC);
}

// Drops all traces of a variable without calling any. The table entry goes first and running walks
// are cut short next, so nothing can reach the records by the time they are freed.
void MoxDiscardVarTraces(Mox_Interp *interp, Var *varPtr)
{
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->varTraces, varPtr);
    varPtr->flags &= ~VAR_ALL_TRACES;
    if (entry == nullptr) {
        return;
    }
    VarTrace *tracePtr = static_cast<VarTrace *>(Mox_GetHashValue(entry));
    Mox_DeleteHashEntry(entry);
    for (ActiveVarTrace *activePtr = ActiveWalks(interp); activePtr != nullptr; activePtr = activePtr->nextPtr) {
        if (activePtr->varPtr == varPtr) {
            // A walk that is inside a callback for this variable finds null when it returns, and
            // ends there.
            activePtr->nextTracePtr = nullptr;
        }
    }
    while (tracePtr != nullptr) {
        VarTrace *nextPtr = tracePtr->nextPtr;
        FreeTrace(tracePtr);
        tracePtr = nextPtr;
    }
}

// Hands the traces of one record to another by moving the list head to a new key; the trace
// records stay where they are. toPtr must have no traces of its own, because the list is set and
// not merged.
void MoxMoveVarTraces(Mox_Interp *interp, Var *fromPtr, Var *toPtr)
{
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->varTraces, fromPtr);
    toPtr->flags |= fromPtr->flags & VAR_ALL_TRACES;
    fromPtr->flags &= ~VAR_ALL_TRACES;
    if (entry == nullptr) {
        return;
    }
    VarTrace *tracePtr = static_cast<VarTrace *>(Mox_GetHashValue(entry));
    Mox_DeleteHashEntry(entry);
    int isNew;
    Mox_SetHashValue(Mox_CreateHashEntry(&interp->varTraces, toPtr, &isNew), tracePtr);
    for (ActiveVarTrace *activePtr = ActiveWalks(interp); activePtr != nullptr; activePtr = activePtr->nextPtr) {
        if (activePtr->varPtr == fromPtr) {
            // Running walks follow the move, so that a later discard on toPtr still finds and
            // stops them.
            activePtr->varPtr = toPtr;
        }
    }
}

// ---- firing ---------------------------------------------------------------------------

static void DisposeTraceResult(int flags, char *result)
{
    // A result with neither bit set is a string that the callback keeps, so nothing is released.
    // For an object result the callback has handed over one reference.
    if (flags & MOX_TRACE_RESULT_DYNAMIC) {
        Mox_Free(result);
    } else if (flags & MOX_TRACE_RESULT_OBJECT) {
        Mox_DecrRefCount(reinterpret_cast<Mox_Obj *>(result));
    }
}

// State shared by the array's walk and the variable's walk within one firing. state stays null
// until a callback is about to run, and result is filled in only when a callback fails.
struct TraceWalk {
    Mox_Interp *interp;
    const char *part1;
    const char *part2;
    Mox_InterpState state;
    char *result;
    int resultFlags;
};

// Runs the matching traces of one variable; MOX_ERROR stops at the first
// failing callback (its result kept in walk).
static int RunTraces(TraceWalk *walk, ActiveVarTrace *activePtr, Var *varPtr, int flags)
{
    Mox_Interp *interp = walk->interp;
    // MoxDiscardVarTraces and MoxMoveVarTraces find the walk by this field, so it is set anew for
    // each variable walked.
    activePtr->varPtr = varPtr;
    activePtr->nextTracePtr = nullptr;
    for (VarTrace *tracePtr = MoxFirstVarTrace(interp, varPtr); tracePtr != nullptr;
            tracePtr = activePtr->nextTracePtr) {
        // The successor is stored before the callback runs, where Mox_UntraceVar2 can correct it
        // if that trace is removed. Traces added meanwhile go to the head of the list and are not
        // reached by this walk.
        activePtr->nextTracePtr = tracePtr->nextPtr;
        if (!(tracePtr->flags & flags)) {
            continue;
        }
        Mox_Preserve(tracePtr);
        // The interpreter's state is saved once, just before the first callback, so a firing that
        // matches no trace does not pay for it.
        if (walk->state == nullptr) {
            walk->state = Mox_SaveInterpState(interp, MOX_OK);
        }
        int callFlags = flags;
        if (Mox_InterpDeleted(interp)) {
            callFlags |= MOX_INTERP_DESTROYED;
        }
        char *result = tracePtr->traceProc(tracePtr->clientData, interp, walk->part1, walk->part2, callFlags);
        // Must be read before the release, which may free a trace that its own callback removed.
        int resultFlags = tracePtr->flags & kResultBits;
        Mox_Release(tracePtr);
        if (result == nullptr) {
            continue;
        }
        // An unset cannot be refused, so a callback's complaint is disposed of and the remaining
        // traces still run.
        if (flags & MOX_TRACE_UNSETS) {
            DisposeTraceResult(resultFlags, result);
            continue;
        }
        walk->result = result;
        walk->resultFlags = resultFlags;
        return MOX_ERROR;
    }
    return MOX_OK;
}

// Turns a failed callback's result into the interpreter's error: a line is added to the error
// trace, then the message is built around the variable's name. The result still belongs to the
// walk, and the caller disposes of it afterwards.
static void ReportTraceError(TraceWalk *walk, int flags)
{
    Mox_Interp *interp = walk->interp;
    // The two words differ for a write: kind gives "write trace on", while verb gives "set" for
    // the message. Both are empty for unsets, whose failures never get this far.
    const char *kind = (flags & MOX_TRACE_READS) ? "read" : (flags & MOX_TRACE_WRITES) ? "write"
            : (flags & MOX_TRACE_ARRAY) ? "array" : "";
    const char *verb = (flags & MOX_TRACE_READS) ? "read" : (flags & MOX_TRACE_WRITES) ? "set"
            : (flags & MOX_TRACE_ARRAY) ? "trace array" : "";
    Mox_Obj *messageObj = (walk->resultFlags & MOX_TRACE_RESULT_OBJECT) ? reinterpret_cast<Mox_Obj *>(walk->result)
            : Mox_NewStringObj(walk->result, -1);
    // A new string is freed by the matching release below, while an object result keeps the
    // reference that the caller still has to drop.
    Mox_IncrRefCount(messageObj);
    Mox_SetObjResult(interp, messageObj);
    Mox_AddObjErrorInfo(interp, "", 0);
    const char *part2 = walk->part2;
    // For a write to element b of array a this adds (write trace on "a(b)"); without a second part
    // the parentheses are left out.
    Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (%s trace on \"%s%s%s%s\")", kind, walk->part1,
            part2 != nullptr ? "(" : "", part2 != nullptr ? part2 : "", part2 != nullptr ? ")" : ""));
    MoxVarErrMsg(interp, walk->part1, part2, verb, Mox_GetString(messageObj));
    Mox_DecrRefCount(messageObj);
    interp->flags &= ~ERR_ALREADY_LOGGED;
}

// Fires the array's traces first and then the variable's own, and returns MOX_ERROR if a read,
// write or array callback objects. The interpreter's earlier state is restored afterwards, unless
// a failure is to be reported through leaveErrMsg.
int MoxCallVarTraces(Mox_Interp *interp, Var *arrayPtr, Var *varPtr, const char *part1, const char *part2,
        int flags, int leaveErrMsg)
{
    // A callback that touches its own variable lands here and succeeds without firing anything,
    // which prevents endless recursion.
    if (varPtr->flags & VAR_TRACE_ACTIVE) {
        return MOX_OK;
    }
    varPtr->flags |= VAR_TRACE_ACTIVE;
    MoxHoldVar(varPtr);
    if (arrayPtr != nullptr) {
        MoxHoldVar(arrayPtr);
    }
    // Callbacks see "a(b)" split into its parts.
    char *part1Copy = nullptr;
    // For "a(b)", numBytes is 4 and the parenthesis is at offset 1: offsets 1 and 3 become
    // terminators, leaving "a" at the start and "b" at offset 2. The work is done on a copy
    // because the caller's string is const. The first parenthesis splits the name, so "a(b(c)"
    // gives "a" and "b(c".
    if (part2 == nullptr && part1 != nullptr) {
        size_t numBytes = strlen(part1);
        const char *open = strchr(part1, '(');
        if (open != nullptr && numBytes > 0 && part1[numBytes - 1] == ')') {
            part1Copy = static_cast<char *>(Mox_Alloc(numBytes + 1));
            memcpy(part1Copy, part1, numBytes + 1);
            part1Copy[open - part1] = '\0';
            part1Copy[numBytes - 1] = '\0';
            part2 = part1Copy + (open - part1) + 1;
            part1 = part1Copy;
        }
    }
    // The record lives on this stack frame and is pushed on the interpreter's list. A nested
    // firing pushes its own in front and pops it before returning, so the list is back in order at
    // the pop below.
    ActiveVarTrace active;
    active.nextPtr = ActiveWalks(interp);
    interp->activeVarTraces = &active;
    // A callback may delete the interpreter; this keeps its memory valid until the matching
    // release.
    Mox_Preserve(interp);
    TraceWalk walk = {interp, part1 != nullptr ? part1 : "", part2, nullptr, nullptr, 0};
    int code = MOX_OK;
    // The array is skipped if its traces are already running or none of them covers the operation.
    // If one of them fails, the variable's own traces do not run.
    if (arrayPtr != nullptr && !(arrayPtr->flags & VAR_TRACE_ACTIVE) && (arrayPtr->flags & flags & kOperationBits)) {
        code = RunTraces(&walk, &active, arrayPtr, flags);
    }
    if (code == MOX_OK) {
        // In an unset, only the variable's own traces are told that they are destroyed; the
        // array's traces outlive the loss of an element.
        code = RunTraces(&walk, &active, varPtr, (flags & MOX_TRACE_UNSETS) ? flags | MOX_TRACE_DESTROYED : flags);
    }
    if (code != MOX_OK) {
        // A failure implies that a callback ran, so the state has been saved. It is discarded when
        // the new error is to stay, and restored when the caller wants no message.
        if (leaveErrMsg) {
            ReportTraceError(&walk, flags);
            Mox_DiscardInterpState(walk.state);
        } else {
            (void)Mox_RestoreInterpState(interp, walk.state);
        }
        // Comes after the report, which reads the result to build its message.
        DisposeTraceResult(walk.resultFlags, walk.result);
    } else if (walk.state != nullptr) {
        (void)Mox_RestoreInterpState(interp, walk.state);
    }
    interp->activeVarTraces = active.nextPtr;
    // active.varPtr may be the array or a moved-to record; the caller's own is released.
    MoxReleaseVar(varPtr);
    if (arrayPtr != nullptr) {
        MoxReleaseVar(arrayPtr);
    }
    varPtr->flags &= ~VAR_TRACE_ACTIVE;
    Mox_Release(interp);
    if (part1Copy != nullptr) {
        Mox_Free(part1Copy);
    }
    return code;
}

// Object version of MoxCallVarTraces. When no name object is given, the name is found from the
// local's index, and an empty name is used if there is none.
int MoxObjCallVarTraces(Mox_Interp *interp, Var *arrayPtr, Var *varPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int flags, int leaveErrMsg, int index)
{
    if (part1Obj == nullptr) {
        part1Obj = MoxLocalName(interp, index);
    }
    const char *part1 = part1Obj != nullptr ? Mox_GetString(part1Obj) : "";
    const char *part2 = part2Obj != nullptr ? Mox_GetString(part2Obj) : nullptr;
    return MoxCallVarTraces(interp, arrayPtr, varPtr, part1, part2, flags, leaveErrMsg);
}

// ---- the C interface ----------------------------------------------------------------------

extern "C" int Mox_TraceVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *clientData)
{
    Var *arrayPtr;
    // The lookup may create the variable, so a trace can be set on one that has no value yet. Only
    // the scope bits of flags are passed on, as the trace bits mean nothing to a lookup.
    Var *varPtr = MoxLookupVar(interp, part1, part2, (flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY))
            | MOX_LEAVE_ERR_MSG, "trace", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    if ((flags & MOX_TRACE_RESULT_DYNAMIC) && (flags & MOX_TRACE_RESULT_OBJECT)) {
        Mox_Panic("bad result flag combination");
    }
    if (varPtr->flags & VAR_DEAD_HASH) {
        // A dead record is freed when its last link goes, traces or not.
        MoxVarErrMsg(interp, part1, part2, "trace", (varPtr->flags & VAR_ARRAY_ELEMENT) ? moxDanglingElement
                : moxDanglingVar);
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", part1, nullptr);
        return MOX_ERROR;
    }
    VarTrace *tracePtr = static_cast<VarTrace *>(Mox_Alloc(sizeof(VarTrace)));
    tracePtr->traceProc = proc;
    tracePtr->clientData = clientData;
    // Scope bits are not stored. Mox_UntraceVar2 masks its flags in the same way before comparing
    // them for equality.
    tracePtr->flags = flags & (kOperationBits | kResultBits);
    int isNew;
    Mox_HashEntry *entry = Mox_CreateHashEntry(&interp->varTraces, varPtr, &isNew);
    // The new trace goes to the front of the list, which makes the newest fire first.
    tracePtr->nextPtr = isNew ? nullptr : static_cast<VarTrace *>(Mox_GetHashValue(entry));
    Mox_SetHashValue(entry, tracePtr);
    varPtr->flags |= flags & kOperationBits;
    return MOX_OK;
}

// Removes the first trace whose callback, client data and flags all agree. It neither creates a
// variable nor reports an error, so asking for a trace that is not there has no effect.
extern "C" void Mox_UntraceVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *clientData)
{
    Var *arrayPtr;
    Var *varPtr = MoxLookupVar(interp, part1, part2, flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY), nullptr, 0, 0,
            &arrayPtr);
    if (varPtr == nullptr) {
        return;
    }
    int wanted = flags & (kOperationBits | kResultBits);
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->varTraces, varPtr);
    if (entry == nullptr) {
        return;
    }
    VarTrace *prevPtr = nullptr;
    VarTrace *tracePtr = static_cast<VarTrace *>(Mox_GetHashValue(entry));
    // The flags must be equal, not just overlap: a trace set for reads and writes is not found by
    // a request for reads alone.
    while (tracePtr != nullptr && !(tracePtr->traceProc == proc && tracePtr->flags == wanted
            && tracePtr->clientData == clientData)) {
        prevPtr = tracePtr;
        tracePtr = tracePtr->nextPtr;
    }
    if (tracePtr == nullptr) {
        return;
    }
    // A walk about to visit this trace is moved on to the one after it, and so never steps onto a
    // freed record.
    for (ActiveVarTrace *activePtr = ActiveWalks(interp); activePtr != nullptr; activePtr = activePtr->nextPtr) {
        if (activePtr->nextTracePtr == tracePtr) {
            activePtr->nextTracePtr = tracePtr->nextPtr;
        }
    }
    if (prevPtr == nullptr) {
        // An empty list gives up its table entry, so a variable without traces has no entry at
        // all.
        if (tracePtr->nextPtr == nullptr) {
            Mox_DeleteHashEntry(entry);
        } else {
            Mox_SetHashValue(entry, tracePtr->nextPtr);
        }
    } else {
        prevPtr->nextPtr = tracePtr->nextPtr;
    }
    FreeTrace(tracePtr);
    // The bits are rebuilt from the traces that remain, since another trace may cover the same
    // operation as the removed one.
    varPtr->flags &= ~VAR_ALL_TRACES;
    for (VarTrace *restPtr = MoxFirstVarTrace(interp, varPtr); restPtr != nullptr; restPtr = restPtr->nextPtr) {
        varPtr->flags |= restPtr->flags & kOperationBits;
    }
    // The trace may have been all that kept a variable without a value in existence.
    if (MoxIsVarUndefined(varPtr)) {
        MoxCleanupVar(varPtr, arrayPtr);
    }
}

// Steps through the client data of the traces that use proc, newest first. Pass null to begin and
// the previous result to go on; null comes back at the end, or if the previous one is no longer
// there.
extern "C" void *Mox_VarTraceInfo2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *prevClientData)
{
    Var *arrayPtr;
    Var *varPtr = MoxLookupVar(interp, part1, part2, flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY), nullptr, 0, 0,
            &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    VarTrace *tracePtr = MoxFirstVarTrace(interp, varPtr);
    if (prevClientData != nullptr) {
        while (tracePtr != nullptr && !(tracePtr->traceProc == proc && tracePtr->clientData == prevClientData)) {
            tracePtr = tracePtr->nextPtr;
        }
        // Moves past the trace reported last time, so that the search for proc below starts with
        // its successor.
        if (tracePtr != nullptr) {
            tracePtr = tracePtr->nextPtr;
        }
    }
    while (tracePtr != nullptr && tracePtr->traceProc != proc) {
        tracePtr = tracePtr->nextPtr;
    }
    return tracePtr != nullptr ? tracePtr->clientData : nullptr;
}

extern "C" int Mox_TraceVar(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *clientData)
{
    // The one-name forms leave the element part null, so a name is passed on whole, as the caller
    // wrote it.
    return Mox_TraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

extern "C" void Mox_UntraceVar(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *clientData)
{
    Mox_UntraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

extern "C" void *Mox_VarTraceInfo(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *prevClientData)
{
    return Mox_VarTraceInfo2(interp, varName, nullptr, flags, proc, prevClientData);
}
