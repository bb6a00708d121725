// moxTrace.cpp: command traces (rename, delete), execution traces (enter,
// leave, and the step traces that watch every command run inside a traced
// one), interpreter-wide traces, and the `trace` command with its script
// callbacks for commands and variables.
//
// A command's traces hang off Command::traces and the interpreter's off
// Interp::traces, both newest first. A walk in progress sits on an
// active-walk stack, so removing the trace it would visit next moves it
// along; the trace being called is held (reference count for command traces,
// preserve for interpreter traces) and freed only when its holder lets go.
// Variable traces fire in moxVarTrace.cpp; only their script callback is here.
#include "moxVar.h"

#include <cstddef>
#include <cstring>

namespace {

// Both step operations together. StartStepTrace shifts them right by two places to get the plain
// enter and leave bits, so the constants must keep that spacing.
constexpr int kStepBits = MOX_TRACE_ENTER_DURING_EXEC | MOX_TRACE_LEAVE_DURING_EXEC;
// These bits do double duty: MoxCallCommandTraces also sets them in Command::flags while a
// matching call runs, so they must not collide with the command's other flag bits.
constexpr int kNameBits = MOX_TRACE_RENAME | MOX_TRACE_DELETE;
// The bits kept in CommandTrace::flags. Registration and removal both mask with this, so extra
// bits from a caller cannot spoil the exact comparison that finds a record again.
constexpr int kCommandTraceBits = kNameBits | MOX_TRACE_ANY_EXEC;
constexpr int kVarOpBits = MOX_TRACE_ARRAY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS;
constexpr int kInfoFreed = 0x100000;    // TraceVarInfo: handed to deferred freeing
// Stays set after a sweep until the next one clears it, which is why TraceVariable masks it out
// before comparing operations.
constexpr int kInfoLive = 0x200000;     // TraceVarInfo: still referred to (during a sweep)
constexpr const char *kRegistryKey = "mox::traceVarInfos";

// One registration on a command. Removal unlinks it and drops the list's reference, but the memory
// stays while MoxCallCommandTraces is inside its callback.
struct CommandTrace {
    Mox_CommandTraceProc *traceProc;
    void *clientData;
    // Set to 0 once the record is unlinked, so a holder that still has the pointer finds no
    // operation left in it.
    int flags;
    int refCount;                   // the list's, plus one per running call
    CommandTrace *next;
};

// One interpreter-wide trace; its address is the token handed to callers. Step traces are records
// of this kind too, with TraceExecutionProc as their procedure.
struct Trace {
    // Deepest nesting level reported, or 0 for no limit: a trace with level 1 is called at nesting
    // level 1 and skipped at level 2.
    int level;
    Mox_CmdObjTraceProc *proc;
    void *clientData;
    Mox_CmdObjTraceDeleteProc *delProc;
    // With neither the enter nor the leave bit set, the trace is an old-style one, called on entry
    // only and with its own copy of the text. The in-progress bit is added while its procedure
    // runs.
    int flags;
    Trace *next;
};

// The script side of a command or execution trace, used as client data by the command trace and,
// while one exists, by its step trace. Both may let go in either order, hence the reference count.
struct TraceCommandInfo {
    // The operations the script asked for, plus a running or destroyed mark. Zero means the trace
    // was removed while its script was running, and nothing may set bits again after that.
    int flags;
    int length;
    // Null when no step trace is running; startCmd is allocated and freed together with it.
    Mox_Trace stepTrace;
    // Frame level and command text of the enter call that started the step trace. A leave call
    // must match both before it stops the trace, so an inner recursive call does not end it early.
    int startLevel;
    char *startCmd;
    // Operation and completion code of the call about to be made. The trace procedure's signature
    // has no room for them, so the two check functions store them here just before calling.
    int curFlags;
    int curCode;
    int refCount;
    // Start of the script text, which runs past the end of the struct: the block is allocated for
    // the text's length plus a terminating NUL.
    char command[1];
};

// The script side of a variable trace. It has no reference count: a running call preserves it, and
// kInfoFreed makes sure it is unlinked and released once.
struct TraceVarInfo {
    int flags;
    int length;
    TraceVarInfo *prev;             // the interpreter's registry of live records
    TraceVarInfo *next;
    char command[1];
};

// Every live TraceVarInfo of an interpreter. A variable's trace list can be
// discarded without a last call (an unset trace that traces its variable
// anew while a frame's locals go), so records no trace refers to any more
// are swept up now and then, and whatever is left goes with the interpreter.
struct VarInfoRegistry {
    TraceVarInfo *head;
    int count;
    // Record count at which the next NewVarInfo sweeps first; recomputed after a sweep from what
    // survived.
    int sweepAt;
};

// One walk over a command's traces, living on the C stack of the function that walks. That
// function must pop it before returning, or the interpreter would keep a pointer into a dead
// frame.
struct ActiveCommandTrace {
    Command *cmdPtr;
    ActiveCommandTrace *next;
    // The record to visit after the current one. Removal code rewrites it, so a loop must advance
    // through this field and not through the current record, which may be gone after the call.
    CommandTrace *nextTrace;
    // True when the walk goes from oldest to newest, against the links; removal then moves
    // nextTrace to the predecessor instead of the successor.
    bool reverseScan;
};

// The same for interpreter traces. No owner is needed, since an interpreter has a single list of
// them.
struct ActiveInterpTrace {
    ActiveInterpTrace *next;
    Trace *nextTrace;
    bool reverseScan;
};

// Client data that adapts an old string callback to the object interface; owned by the trace and
// freed by its delete procedure.
struct StringTraceData {
    Mox_CmdTraceProc *proc;
    void *clientData;
};

} // namespace

// Carries a small integer such as objc through a callback's pointer slot; PtrToInt undoes it in
// RunLeaveTraces.
static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }
static inline int PtrToInt(void *ptr) { return static_cast<int>(reinterpret_cast<intptr_t>(ptr)); }

static CommandTrace *CommandTraces(Command *cmdPtr) { return static_cast<CommandTrace *>(cmdPtr->traces); }
static Trace *InterpTraces(Mox_Interp *interp) { return static_cast<Trace *>(interp->traces); }
static ActiveCommandTrace *CommandWalks(Mox_Interp *interp)
{
    return static_cast<ActiveCommandTrace *>(interp->activeCommandTraces);
}
static ActiveInterpTrace *InterpWalks(Mox_Interp *interp)
{
    return static_cast<ActiveInterpTrace *>(interp->activeInterpTraces);
}
static Trace *TraceOf(Mox_Trace token) { return reinterpret_cast<Trace *>(token); }
static Mox_Trace TokenOf(Trace *tracePtr) { return reinterpret_cast<Mox_Trace>(tracePtr); }

// Scripts run neither in a deleted interpreter nor past a resource limit.
static bool MayRunScripts(Mox_Interp *interp)
{
    return !Mox_InterpDeleted(interp) && !Mox_LimitExceeded(interp);
}

// The lists are singly linked, so an oldest-first walk searches from the head at each step.
// Returns null for the head itself. The record must be in the list: for one that is not, the loop
// runs off the end and yields the last element.
template <typename T> static T *Predecessor(T *head, T *tracePtr)
{
    T *prevPtr = nullptr;
    for (T *p = head; p != nullptr && p != tracePtr; p = p->next) {
        prevPtr = p;
    }
    return prevPtr;
}

// The oldest record, since new ones are pushed at the front; null for an empty list.
template <typename T> static T *Last(T *head)
{
    while (head != nullptr && head->next != nullptr) {
        head = head->next;
    }
    return head;
}

static void ReleaseCommandTrace(CommandTrace *tracePtr)
{
    if (--tracePtr->refCount <= 0) {
        Mox_Free(tracePtr);
    }
}

static void ReleaseCommandInfo(TraceCommandInfo *infoPtr)
{
    if (--infoPtr->refCount <= 0) {
        Mox_Free(infoPtr);
    }
}

// ---- command traces: the C interface ------------------------------------------------------

extern "C" int Mox_TraceCommand(Mox_Interp *interp, const char *cmdName, int flags, Mox_CommandTraceProc *proc,
        void *clientData)
{
    // Fails with the lookup's message in the interpreter before anything is allocated, so the
    // caller still owns clientData on MOX_ERROR.
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, cmdName, nullptr, MOX_LEAVE_ERR_MSG));
    if (cmdPtr == nullptr) {
        return MOX_ERROR;
    }
    CommandTrace *tracePtr = static_cast<CommandTrace *>(Mox_Alloc(sizeof(CommandTrace)));
    tracePtr->traceProc = proc;
    tracePtr->clientData = clientData;
    tracePtr->flags = flags & kCommandTraceBits;
    tracePtr->refCount = 1;
    // Pushed at the front: a walk already under way has passed the head or chosen its next record,
    // so a trace added by a callback is generally not called in a newest-first walk.
    tracePtr->next = CommandTraces(cmdPtr);
    cmdPtr->traces = tracePtr;
    // The flag covers all execution traces of the command, so just the first one sets it. The
    // epoch moves only for commands with a compile procedure, whose uses may have been compiled to
    // code that would bypass the traces.
    if ((tracePtr->flags & MOX_TRACE_ANY_EXEC) && !(cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
        cmdPtr->flags |= CMD_HAS_EXEC_TRACES;
        if (cmdPtr->compileProc != nullptr) {
            interp->compileEpoch++;        // compiled uses must go through the evaluator now
        }
    }
    return MOX_OK;
}

// Removes the newest record whose procedure, client data and masked flags all match, and does
// nothing if there is none. It takes the Command itself so that it also works when the name can no
// longer be looked up.
static void UntraceCommandRecord(Mox_Interp *interp, Command *cmdPtr, int flags, Mox_CommandTraceProc *proc,
        void *clientData)
{
    flags &= kCommandTraceBits;
    CommandTrace *prevPtr = nullptr;
    CommandTrace *tracePtr = CommandTraces(cmdPtr);
    while (tracePtr != nullptr && !(tracePtr->traceProc == proc && tracePtr->clientData == clientData
            && (tracePtr->flags & kCommandTraceBits) == flags)) {
        prevPtr = tracePtr;
        tracePtr = tracePtr->next;
    }
    if (tracePtr == nullptr) {
        return;
    }
    // Must come before the unlinking, while both neighbours are known. With records C, B, A and a
    // newest-first walk about to visit B, the walk is sent to A; an oldest-first walk is sent to
    // C.
    for (ActiveCommandTrace *walk = CommandWalks(interp); walk != nullptr; walk = walk->next) {
        if (walk->cmdPtr == cmdPtr && walk->nextTrace == tracePtr) {
            walk->nextTrace = walk->reverseScan ? prevPtr : tracePtr->next;
        }
    }
    if (prevPtr == nullptr) {
        cmdPtr->traces = tracePtr->next;
    } else {
        prevPtr->next = tracePtr->next;
    }
    // Read before the flags are cleared and the record is released, since it may be freed by the
    // release.
    bool hadExecBits = (tracePtr->flags & MOX_TRACE_ANY_EXEC) != 0;
    tracePtr->flags = 0;
    ReleaseCommandTrace(tracePtr);
    if (!hadExecBits) {
        return;
    }
    // CMD_HAS_EXEC_TRACES may be cleared only when no other execution trace remains; one survivor
    // ends the function with the flag and the compiled code left as they are.
    for (CommandTrace *restPtr = CommandTraces(cmdPtr); restPtr != nullptr; restPtr = restPtr->next) {
        if (restPtr->flags & MOX_TRACE_ANY_EXEC) {
            return;
        }
    }
    cmdPtr->flags &= ~CMD_HAS_EXEC_TRACES;
    if (cmdPtr->compileProc != nullptr) {
        interp->compileEpoch++;
    }
}

extern "C" void Mox_UntraceCommand(Mox_Interp *interp, const char *cmdName, int flags, Mox_CommandTraceProc *proc,
        void *clientData)
{
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, cmdName, nullptr, 0));
    if (cmdPtr != nullptr) {
        UntraceCommandRecord(interp, cmdPtr, flags, proc, clientData);
    }
}

// An iterator over the client data registered with one procedure. Pass null to start and the
// previous result to go on; null marks the end, so a null clientData cannot be told from it. A
// previous value that is no longer found also ends the iteration.
extern "C" void *Mox_CommandTraceInfo(Mox_Interp *interp, const char *cmdName, int flags,
        Mox_CommandTraceProc *proc, void *prevClientData)
{
    (void)flags;
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, cmdName, nullptr, 0));
    if (cmdPtr == nullptr) {
        return nullptr;
    }
    CommandTrace *tracePtr = CommandTraces(cmdPtr);
    if (prevClientData != nullptr) {
        // Finds the previous record again by its client data. If two records shared the same
        // procedure and client data, the search would stop at the first and the iteration would
        // repeat, so callers need distinct values.
        while (tracePtr != nullptr && !(tracePtr->traceProc == proc && tracePtr->clientData == prevClientData)) {
            tracePtr = tracePtr->next;
        }
        if (tracePtr != nullptr) {
            tracePtr = tracePtr->next;
        }
    }
    while (tracePtr != nullptr && tracePtr->traceProc != proc) {
        tracePtr = tracePtr->next;
    }
    return tracePtr != nullptr ? tracePtr->clientData : nullptr;
}

// Calls the rename or delete traces, newest first. Callbacks may run scripts that rename or delete
// the command, remove traces or delete the interpreter, so command, interpreter and current record
// are held throughout. What callbacks leave as result is discarded at the end.
void MoxCallCommandTraces(Mox_Interp *interp, Command *cmdPtr, const char *oldName, const char *newName, int flags)
{
    // Remembered so that a nested call leaves the mark set for the outer one; the last step puts
    // the old value back.
    int wasActive = cmdPtr->flags & CMD_TRACE_ACTIVE;
    if (wasActive) {
        // A rename trace that renames its command does not report it again.
        if (cmdPtr->flags & MOX_TRACE_RENAME) {
            flags &= ~MOX_TRACE_RENAME;
        }
        if ((flags & kNameBits) == 0) {
            return;
        }
    }
    cmdPtr->flags |= CMD_TRACE_ACTIVE;
    // Keeps the Command valid until the end even if a callback deletes it; paired with
    // MoxReleaseCommand below.
    cmdPtr->refCount++;
    ActiveCommandTrace active = {cmdPtr, CommandWalks(interp), nullptr, false};
    interp->activeCommandTraces = &active;
    Mox_Preserve(interp);
    if (flags & MOX_TRACE_DELETE) {
        flags |= MOX_TRACE_DESTROYED;
    }
    Mox_Obj *oldNameObj = nullptr;
    Mox_InterpState state = nullptr;
    for (CommandTrace *tracePtr = CommandTraces(cmdPtr); tracePtr != nullptr; tracePtr = active.nextTrace) {
        active.nextTrace = tracePtr->next;
        if (!(tracePtr->flags & flags & kNameBits)) {
            continue;
        }
        // Marks the operations of this trace on the command while its callback runs, which is how
        // a nested call sees that a rename trace is active. Bits already set by an outer call are
        // left out, so clearing markBits afterwards does not erase the outer marks.
        int markBits = tracePtr->flags & kNameBits & ~cmdPtr->flags;
        cmdPtr->flags |= markBits;
        // The full name is built once, when the first matching trace needs it, and the object is
        // held to the end because oldName points into it.
        if (oldName == nullptr) {
            oldNameObj = Mox_NewObj();
            Mox_IncrRefCount(oldNameObj);
            Mox_GetCommandFullName(interp, MoxTokenOf(cmdPtr), oldNameObj);
            oldName = Mox_GetString(oldNameObj);
        }
        // The callback may untrace itself, which drops the list's reference; this one keeps the
        // record until after the call.
        tracePtr->refCount++;
        // Saved once, before the first callback, and restored after the last. With no matching
        // trace the interpreter state is not touched.
        if (state == nullptr) {
            state = Mox_SaveInterpState(interp, MOX_OK);
        }
        tracePtr->traceProc(tracePtr->clientData, interp, oldName, newName, flags);
        cmdPtr->flags &= ~markBits;
        ReleaseCommandTrace(tracePtr);
    }
    if (state != nullptr) {
        (void)Mox_RestoreInterpState(interp, state);
    }
    if (oldNameObj != nullptr) {
        Mox_DecrRefCount(oldNameObj);
    }
    cmdPtr->flags = (cmdPtr->flags & ~CMD_TRACE_ACTIVE) | wasActive;
    interp->activeCommandTraces = active.next;
    MoxReleaseCommand(cmdPtr);
    Mox_Release(interp);
}

// Drops the traces without calling them. Walks over this command are ended first, as their next
// record is about to go; a record whose callback is running survives through that call's own
// reference.
void MoxFreeCommandTraces(Mox_Interp *interp, Command *cmdPtr)
{
    for (ActiveCommandTrace *walk = CommandWalks(interp); walk != nullptr; walk = walk->next) {
        if (walk->cmdPtr == cmdPtr) {
            walk->nextTrace = nullptr;
        }
    }
    CommandTrace *tracePtr = CommandTraces(cmdPtr);
    cmdPtr->traces = nullptr;
    cmdPtr->flags &= ~CMD_HAS_EXEC_TRACES;
    while (tracePtr != nullptr) {
        CommandTrace *nextPtr = tracePtr->next;
        tracePtr->flags = 0;
        ReleaseCommandTrace(tracePtr);
        tracePtr = nextPtr;
    }
}

// ---- interpreter traces --------------------------------------------------------------------

extern "C" Mox_Trace Mox_CreateObjTrace(Mox_Interp *interp, int level, int flags, Mox_CmdObjTraceProc *proc,
        void *clientData, Mox_CmdObjTraceDeleteProc *delProc)
{
    // Counts the traces that forbid inline compilation. Only the step from 0 to 1 sets the flag
    // and invalidates compiled code; Mox_DeleteTrace undoes it on the step from 1 to 0.
    if (!(flags & MOX_ALLOW_INLINE_COMPILATION) && interp->tracesForbiddingInline++ == 0) {
        interp->flags |= DONT_COMPILE_CMDS_INLINE;
        interp->compileEpoch++;
    }
    Trace *tracePtr = static_cast<Trace *>(Mox_Alloc(sizeof(Trace)));
    tracePtr->level = level;
    tracePtr->proc = proc;
    tracePtr->clientData = clientData;
    tracePtr->delProc = delProc;
    // Other bits are dropped. Mox_CreateTrace passes 0 here, which leaves its traces without enter
    // or leave bits and so makes them old-style.
    tracePtr->flags = flags & (MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC | MOX_ALLOW_INLINE_COMPILATION);
    tracePtr->next = InterpTraces(interp);
    interp->traces = tracePtr;
    return TokenOf(tracePtr);
}

// The old string interface: the callback gets the words as strings and the
// command's string procedure. The array lives on the evaluation stack.
static int StringTraceProc(void *clientData, Mox_Interp *interp, int level, const char *command,
        Mox_Command commandInfo, int objc, Mox_Obj *const objv[])
{
    StringTraceData *data = static_cast<StringTraceData *>(clientData);
    Command *cmdPtr = MoxCommandOf(commandInfo);
    const char **argv = static_cast<const char **>(
            MoxStackAlloc(interp, static_cast<int>(sizeof(char *)) * (objc + 1)));
    for (int i = 0; i < objc; i++) {
        argv[i] = Mox_GetString(objv[i]);
    }
    // The extra slot asked for above: argv ends with a null pointer, as C callers expect.
    argv[objc] = nullptr;
    // The callback may delete its own trace, which frees data at once, so data must not be read
    // after this call. The old interface returns nothing; the command goes ahead whatever the
    // callback does.
    data->proc(data->clientData, interp, level, const_cast<char *>(command), cmdPtr->stringProc,
            cmdPtr->stringClientData, objc, argv);
    MoxStackFree(interp, argv);
    return MOX_OK;
}

static void StringTraceDeleteProc(void *clientData) { Mox_Free(clientData); }

extern "C" Mox_Trace Mox_CreateTrace(Mox_Interp *interp, int level, Mox_CmdTraceProc *proc, void *clientData)
{
    StringTraceData *data = static_cast<StringTraceData *>(Mox_Alloc(sizeof(StringTraceData)));
    data->proc = proc;
    data->clientData = clientData;
    return Mox_CreateObjTrace(interp, level, 0, StringTraceProc, data, StringTraceDeleteProc);
}

// A token that is not in the list is ignored, found by comparing addresses without reading the
// record, so deleting a trace twice does no work the second time.
extern "C" void Mox_DeleteTrace(Mox_Interp *interp, Mox_Trace trace)
{
    Trace *tracePtr = TraceOf(trace);
    Trace *prevPtr = nullptr;
    Trace *p = InterpTraces(interp);
    while (p != nullptr && p != tracePtr) {
        prevPtr = p;
        p = p->next;
    }
    if (p == nullptr) {
        return;
    }
    // As for command traces, walks that would visit this record next are moved along before it is
    // unlinked.
    for (ActiveInterpTrace *walk = InterpWalks(interp); walk != nullptr; walk = walk->next) {
        if (walk->nextTrace == tracePtr) {
            walk->nextTrace = walk->reverseScan ? prevPtr : tracePtr->next;
        }
    }
    if (prevPtr == nullptr) {
        interp->traces = tracePtr->next;
    } else {
        prevPtr->next = tracePtr->next;
    }
    if (!(tracePtr->flags & MOX_ALLOW_INLINE_COMPILATION) && --interp->tracesForbiddingInline == 0) {
        interp->flags &= ~DONT_COMPILE_CMDS_INLINE;
        interp->compileEpoch++;
    }
    // Runs at once, even if the trace's own procedure is still active, and after the record has
    // left the list. For a step trace this drops the reference on the TraceCommandInfo and may
    // free it.
    if (tracePtr->delProc != nullptr) {
        tracePtr->delProc(tracePtr->clientData);
    }
    // MoxCheckInterpTraces preserves the record during a call and clears a flag in it afterwards,
    // so the memory has to outlast that.
    Mox_EventuallyFree(tracePtr, MOX_DYNAMIC);
}

// Takes the head anew in each round, because a delete procedure may change the list.
void MoxFreeInterpTraces(Mox_Interp *interp)
{
    while (interp->traces != nullptr) {
        Mox_DeleteTrace(interp, TokenOf(InterpTraces(interp)));
    }
}

// ---- running the traces of a command ---------------------------------------------------

static int TraceExecutionProc(void *clientData, Mox_Interp *interp, int level, const char *command,
        Mox_Command commandInfo, int objc, Mox_Obj *const objv[]);
static void TraceCommandProc(void *clientData, Mox_Interp *interp, const char *oldName, const char *newName,
        int flags);

// Each trace of a walk sees the traced command's result, not what the
// previous trace's script left: the state saved before the first call is
// put back before every later one.
static Mox_InterpState FreshState(Mox_Interp *interp, Mox_InterpState state, int code)
{
    // Restoring uses up the saved state, so a new one is taken straight after. On the first call
    // there is nothing to restore.
    if (state != nullptr) {
        (void)Mox_RestoreInterpState(interp, state);
    }
    return Mox_SaveInterpState(interp, code);
}

// The command's own execution traces; the interpreter state is put back
// unless a trace fails, whose code and result then stand. May run scripts.
int MoxCheckExecutionTraces(Mox_Interp *interp, const char *command, int numBytes, Command *cmdPtr, int code,
        int traceFlags, int objc, Mox_Obj *const objv[])
{
    (void)numBytes;
    if (cmdPtr->traces == nullptr) {
        return MOX_OK;
    }
    // The frame level, not the nesting level used for interpreter traces. StartStepTrace records
    // it, and the leave call and DropUnstartedStepTraces compare against the same measure.
    int curLevel = interp->varFrame->level;
    // Enter traces run newest first, leave traces oldest first.
    bool reverse = (traceFlags & MOX_TRACE_LEAVE_EXEC) != 0;
    ActiveCommandTrace active = {cmdPtr, CommandWalks(interp), nullptr, reverse};
    interp->activeCommandTraces = &active;
    Mox_InterpState state = nullptr;
    int traceCode = MOX_OK;
    CommandTrace *tracePtr = reverse ? Last(CommandTraces(cmdPtr)) : CommandTraces(cmdPtr);
    for (; tracePtr != nullptr; tracePtr = active.nextTrace) {
        active.nextTrace = reverse ? Predecessor(CommandTraces(cmdPtr), tracePtr) : tracePtr->next;
        // The procedure test has to come first: it is what proves that clientData is a
        // TraceCommandInfo.
        if (tracePtr->traceProc != TraceCommandProc || !(tracePtr->flags & MOX_TRACE_ANY_EXEC)) {
            continue;
        }
        TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(tracePtr->clientData);
        // Removed while its own script was running; nothing is left to call.
        if (infoPtr->flags == 0) {
            continue;
        }
        // The direct bit tells TraceExecutionProc that this is the traced command's own enter or
        // leave and not a step inside it.
        infoPtr->curFlags = traceFlags | MOX_TRACE_EXEC_DIRECT;
        infoPtr->curCode = code;
        // The script may remove the trace and drop the registration's reference; this one keeps
        // the record valid until the call is back.
        infoPtr->refCount++;
        state = FreshState(interp, state, code);
        traceCode = TraceExecutionProc(infoPtr, interp, curLevel, command, MoxTokenOf(cmdPtr), objc, objv);
        ReleaseCommandInfo(infoPtr);
        if (traceCode != MOX_OK) {
            break;
        }
    }
    interp->activeCommandTraces = active.next;
    if (state != nullptr) {
        // Success puts back the command's own result. After a failure the saved state is thrown
        // away, so that the trace's result and error information stay in the interpreter.
        if (traceCode == MOX_OK) {
            (void)Mox_RestoreInterpState(interp, state);
        } else {
            Mox_DiscardInterpState(state);
        }
    }
    return traceCode;
}

// An old-style interpreter trace gets a NUL-terminated copy of the text.
static int CallTraceFunction(Mox_Interp *interp, Trace *tracePtr, int level, const char *command, int numBytes,
        Command *cmdPtr, int objc, Mox_Obj *const objv[])
{
    char *text = static_cast<char *>(MoxStackAlloc(interp, numBytes + 1));
    memcpy(text, command, static_cast<size_t>(numBytes));
    text[numBytes] = '\0';
    int code = tracePtr->proc(tracePtr->clientData, interp, level, text, MoxTokenOf(cmdPtr), objc, objv);
    MoxStackFree(interp, text);
    return code;
}

// The interpreter-wide traces, suspended while an execution-trace script
// runs; results as for the command's own traces. May run scripts.
int MoxCheckInterpTraces(Mox_Interp *interp, const char *command, int numBytes, Command *cmdPtr, int code,
        int traceFlags, int objc, Mox_Obj *const objv[])
{
    // The in-progress flag is set by RunExecutionScript, so commands run by a trace script are not
    // themselves reported to interpreter traces, step traces included.
    if (interp->traces == nullptr || (interp->flags & INTERP_TRACE_IN_PROGRESS)) {
        return MOX_OK;
    }
    int curLevel = interp->nestingLevel;
    // Enter calls go oldest first, leave calls newest first.
    bool reverse = (traceFlags & MOX_TRACE_ENTER_EXEC) != 0;
    ActiveInterpTrace active = {InterpWalks(interp), nullptr, reverse};
    interp->activeInterpTraces = &active;
    Mox_InterpState state = nullptr;
    int traceCode = MOX_OK;
    Trace *tracePtr = reverse ? Last(InterpTraces(interp)) : InterpTraces(interp);
    for (; tracePtr != nullptr; tracePtr = active.nextTrace) {
        // Chosen before the call and kept in the walk record, where Mox_DeleteTrace can correct it
        // if the callback deletes that trace.
        active.nextTrace = reverse ? Predecessor(InterpTraces(interp), tracePtr) : tracePtr->next;
        // The second test keeps a trace from being entered again by commands its own procedure
        // runs.
        if ((tracePtr->level > 0 && curLevel > tracePtr->level) || (tracePtr->flags & MOX_TRACE_EXEC_IN_PROGRESS)) {
            continue;
        }
        // The procedure may delete its trace; the flag is cleared after the call, so the record
        // must still exist then.
        Mox_Preserve(tracePtr);
        tracePtr->flags |= MOX_TRACE_EXEC_IN_PROGRESS;
        state = FreshState(interp, state, code);
        if (tracePtr->flags & (MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC)) {
            if (tracePtr->flags & traceFlags) {
                // A step trace. Storing the flags without the direct bit is what makes the script
                // receive enterstep or leavestep.
                if (tracePtr->proc == TraceExecutionProc) {
                    TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(tracePtr->clientData);
                    infoPtr->curFlags = traceFlags;
                    infoPtr->curCode = code;
                }
                traceCode = tracePtr->proc(tracePtr->clientData, interp, curLevel, command, MoxTokenOf(cmdPtr),
                        objc, objv);
            }
        } else if (traceFlags & MOX_TRACE_ENTER_EXEC) {
            traceCode = CallTraceFunction(interp, tracePtr, curLevel, command, numBytes, cmdPtr, objc, objv);
        }
        tracePtr->flags &= ~MOX_TRACE_EXEC_IN_PROGRESS;
        Mox_Release(tracePtr);
        if (traceCode != MOX_OK) {
            break;
        }
    }
    interp->activeInterpTraces = active.next;
    if (state != nullptr) {
        if (traceCode == MOX_OK) {
            (void)Mox_RestoreInterpState(interp, state);
        } else {
            Mox_DiscardInterpState(state);
        }
    }
    return traceCode;
}

// Adds "(enter trace on ...)" or "(leave trace on ...)" with the command
// text cut to 55 bytes, on a character boundary.
static void LogTraceError(Mox_Interp *interp, const char *when, const char *command, int numBytes)
{
    int shown = numBytes;
    // Steps back over UTF-8 continuation bytes so that no character is split. If a two-byte
    // character fills bytes 54 and 55, byte 55 is a continuation byte, shown drops to 54, and the
    // text ends just before that character.
    if (shown > 55) {
        shown = 55;
        while (shown > 0 && (static_cast<unsigned char>(command[shown]) & 0xC0) == 0x80) {
            shown--;
        }
    }
    Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (%s trace on \"%.*s%s\")", when, shown, command,
            shown < numBytes ? "..." : ""));
    interp->flags |= ERR_ALREADY_LOGGED;
}

// The fields are cleared first because Mox_DeleteTrace calls CommandObjTraceDeleted, which may
// free infoPtr. After this function the record is valid only if the caller holds another
// reference.
static void DeleteStepTrace(Mox_Interp *interp, TraceCommandInfo *infoPtr)
{
    Mox_Trace stepTrace = infoPtr->stepTrace;
    infoPtr->stepTrace = nullptr;
    Mox_Free(infoPtr->startCmd);
    infoPtr->startCmd = nullptr;
    Mox_DeleteTrace(interp, stepTrace);
}

// A command whose enter traces failed never runs, so no leave call will
// take down a step trace an earlier enter call of this walk started.
static void DropUnstartedStepTraces(Mox_Interp *interp, Command *cmdPtr, const char *command)
{
    // Level and text are the same pair TraceExecutionProc checks on a leave call, so step traces
    // started by an outer call of the command at another level are left running.
    int level = interp->varFrame->level;
    for (CommandTrace *tracePtr = CommandTraces(cmdPtr); tracePtr != nullptr; tracePtr = tracePtr->next) {
        if (tracePtr->traceProc != TraceCommandProc) {
            continue;
        }
        TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(tracePtr->clientData);
        if (infoPtr->stepTrace != nullptr && infoPtr->startLevel == level && strcmp(infoPtr->startCmd, command) == 0) {
            DeleteStepTrace(interp, infoPtr);
        }
    }
}

// After the command: its leave traces, then the interpreter's. May run scripts.
static int RunLeaveTraces(void *data[], Mox_Interp *interp, int result)
{
    Command *cmdPtr = static_cast<Command *>(data[0]);
    Mox_Obj *textObj = static_cast<Mox_Obj *>(data[1]);
    int objc = PtrToInt(data[2]);
    Mox_Obj *const *objv = static_cast<Mox_Obj *const *>(data[3]);
    if (!(cmdPtr->flags & CMD_IS_DELETED)) {
        int numBytes;
        const char *command = Mox_GetStringFromObj(textObj, &numBytes);
        int traceCode = MOX_OK;
        // The order mirrors entry, where the interpreter's traces come first. If a leave trace of
        // the command fails, the interpreter's are not called.
        if (cmdPtr->flags & CMD_HAS_EXEC_TRACES) {
            traceCode = MoxCheckExecutionTraces(interp, command, numBytes, cmdPtr, result, MOX_TRACE_LEAVE_EXEC,
                    objc, objv);
        }
        if (traceCode == MOX_OK && interp->traces != nullptr) {
            traceCode = MoxCheckInterpTraces(interp, command, numBytes, cmdPtr, result, MOX_TRACE_LEAVE_EXEC, objc,
                    objv);
        }
        // Any code other than MOX_OK replaces the command's result code; error information is
        // added only for MOX_ERROR.
        if (traceCode != MOX_OK) {
            if (traceCode == MOX_ERROR) {
                LogTraceError(interp, "leave", command, numBytes);
            }
            result = traceCode;
        }
    }
    MoxReleaseCommand(cmdPtr);
    Mox_DecrRefCount(textObj);
    return result;
}

// Runs the enter traces and arranges the leave ones. On MOX_OK the caller must read *cmdPtrPtr
// again: it may name another command, or be null when the name no longer resolves, in which case
// no leave callback was added. Any other code means that the command must not run.
int MoxTraceCommandEntry(Mox_Interp *interp, Command **cmdPtrPtr, Namespace *lookupNsPtr, int objc,
        Mox_Obj *const objv[], int flags)
{
    Command *cmdPtr = *cmdPtrPtr;
    const CmdFrame *cfPtr = interp->cmdFrame;
    // The source text is used if the caller says the frame holds it; otherwise the words are
    // turned into a list, whose string form serves as the text.
    Mox_Obj *textObj = ((flags & MOX_EVAL_SOURCE_IN_FRAME) && cfPtr != nullptr && cfPtr->cmd != nullptr)
            ? Mox_NewStringObj(cfPtr->cmd, cfPtr->numBytes) : Mox_NewListObj(objc, objv);
    Mox_IncrRefCount(textObj);
    int numBytes;
    const char *command = Mox_GetStringFromObj(textObj, &numBytes);
    // Traces may rename, replace or delete the command. The epoch is noted here to detect that,
    // and the reference keeps cmdPtr readable for the comparison afterwards.
    int epoch = cmdPtr->epoch;
    cmdPtr->refCount++;
    int code = MOX_OK;
    if (interp->traces != nullptr) {
        code = MoxCheckInterpTraces(interp, command, numBytes, cmdPtr, MOX_OK, MOX_TRACE_ENTER_EXEC, objc, objv);
    }
    if (code == MOX_OK && (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
        code = MoxCheckExecutionTraces(interp, command, numBytes, cmdPtr, MOX_OK, MOX_TRACE_ENTER_EXEC, objc, objv);
    }
    // Worked out before any release below, since cmdPtr may not be readable after one.
    bool isChanged = cmdPtr->epoch != epoch || (cmdPtr->flags & CMD_IS_DELETED);
    if (code != MOX_OK) {
        if (!(cmdPtr->flags & CMD_IS_DELETED)) {
            DropUnstartedStepTraces(interp, cmdPtr, command);
        }
        MoxReleaseCommand(cmdPtr);
        if (code == MOX_ERROR) {
            LogTraceError(interp, "enter", command, numBytes);
        }
        Mox_DecrRefCount(textObj);
        return code;
    }
    // The caller insists on this very command, so a changed one is still used and only a deleted
    // one is an error.
    if (isChanged && (flags & MOX_EVAL_NORESOLVE)) {
        if (cmdPtr->flags & CMD_IS_DELETED) {
            MoxReleaseCommand(cmdPtr);
            Mox_DecrRefCount(textObj);
            Mox_SetObjResult(interp, Mox_NewStringObj("attempt to invoke a deleted command", -1));
            Mox_SetErrorCode(interp, "MOX", "EVAL", "DELETEDCOMMAND", nullptr);
            return MOX_ERROR;
        }
    } else if (isChanged) {
        MoxReleaseCommand(cmdPtr);
        // Looks up the first word again in the caller's namespace, and moves the reference from
        // the old command to the new one so that the leave callback has one to drop.
        cmdPtr = MoxCommandOf(Mox_FindCommand(interp, Mox_GetString(objv[0]), MoxPublicNamespace(lookupNsPtr), 0));
        *cmdPtrPtr = cmdPtr;
        if (cmdPtr == nullptr) {
            Mox_DecrRefCount(textObj);
            return MOX_OK;
        }
        cmdPtr->refCount++;
    }
    // The reference taken above now belongs to the leave callback.
    Mox_NRAddCallback(interp, RunLeaveTraces, cmdPtr, textObj, IntToPtr(objc), const_cast<Mox_Obj **>(objv));
    return MOX_OK;
}

// ---- script callbacks ---------------------------------------------------------------------

static TraceCommandInfo *NewCommandInfo(int flags, Mox_Obj *commandObj)
{
    int length;
    const char *text = Mox_GetStringFromObj(commandObj, &length);
    TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(
            Mox_Alloc(offsetof(TraceCommandInfo, command) + static_cast<size_t>(length) + 1));
    infoPtr->flags = flags;
    infoPtr->length = length;
    infoPtr->stepTrace = nullptr;
    infoPtr->startLevel = 0;
    infoPtr->startCmd = nullptr;
    infoPtr->curFlags = 0;
    infoPtr->curCode = MOX_OK;
    infoPtr->refCount = 1;
    memcpy(infoPtr->command, text, static_cast<size_t>(length) + 1);
    return infoPtr;
}

// What `trace add` registered for a record with these operations.
static int RegistrationFlags(int flags)
{
    // The delete bit is added so that TraceCommandProc is called for teardown even if no delete
    // script was asked for. Step operations add enter and leave, which start and stop the step
    // trace: enterstep alone is registered as enterstep, enter, leave and delete. Removal relies
    // on getting the same bits from the same operations.
    if (flags & MOX_TRACE_ANY_EXEC) {
        int regFlags = (flags & MOX_TRACE_ANY_EXEC) | MOX_TRACE_DELETE;
        return (flags & kStepBits) ? regFlags | MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC : regFlags;
    }
    return (flags & kNameBits) | MOX_TRACE_DELETE;
}

// Drops the reference that StartStepTrace took for the step trace.
static void CommandObjTraceDeleted(void *clientData)
{
    ReleaseCommandInfo(static_cast<TraceCommandInfo *>(clientData));
}

// Rename and delete traces of `trace add command`, and the teardown of
// every script trace when its command goes. May run scripts.
static void TraceCommandProc(void *clientData, Mox_Interp *interp, const char *oldName, const char *newName,
        int flags)
{
    TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(clientData);
    // Held to the last line: the script below may remove the trace, and so may the teardown.
    infoPtr->refCount++;
    // The delete bit may have been added just for teardown, so the record's own flags decide
    // whether a script runs. A rename of "a" to "b" with the script "log" evaluates "log a b
    // rename"; a delete passes an empty new name.
    if ((infoPtr->flags & flags & kNameBits) && MayRunScripts(interp)) {
        Mox_DString script;
        Mox_DStringInit(&script);
        Mox_DStringAppend(&script, infoPtr->command, infoPtr->length);
        Mox_DStringAppendElement(&script, oldName);
        Mox_DStringAppendElement(&script, newName != nullptr ? newName : "");
        Mox_DStringAppend(&script, (flags & MOX_TRACE_RENAME) ? " rename" : " delete", -1);
        if (flags & MOX_TRACE_DESTROYED) {
            // Set before the script runs. A `trace remove command` in it compares the flags for
            // equality, so it no longer matches this record and cannot drop the registration's
            // reference, which the teardown below will drop.
            infoPtr->flags |= MOX_TRACE_DESTROYED;
        }
        (void)Mox_EvalEx(interp, Mox_DStringValue(&script), Mox_DStringLength(&script), 0);
        Mox_DStringFree(&script);
    }
    if (flags & (MOX_TRACE_DELETE | MOX_TRACE_DESTROYED)) {
        if (infoPtr->stepTrace != nullptr) {
            DeleteStepTrace(interp, infoPtr);
        }
        // Taken before the flags may be cleared, since it must equal what was registered for the
        // removal to find the record.
        int regFlags = RegistrationFlags(infoPtr->flags);
        // The trace's own execution script deleted the command. Zero tells TraceExecutionProc,
        // once that script returns, that the trace is gone.
        if (infoPtr->flags & MOX_TRACE_EXEC_IN_PROGRESS) {
            infoPtr->flags = 0;
        }
        Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
        // The walk calling us is the newest one and knows the command even
        // when its name no longer resolves.
        ActiveCommandTrace *walk = CommandWalks(interp);
        if (walk != nullptr) {
            UntraceCommandRecord(interp, walk->cmdPtr, regFlags, TraceCommandProc, infoPtr);
        } else {
            Mox_UntraceCommand(interp, oldName, regFlags, TraceCommandProc, infoPtr);
        }
        (void)Mox_RestoreInterpState(interp, state);
        // The registration's reference; the one after the block is this call's own.
        ReleaseCommandInfo(infoPtr);
    }
    ReleaseCommandInfo(infoPtr);
}

// Adds the words as one nested list, so the script receives the whole command as a single
// argument.
static void AppendWordsElement(Mox_DString *script, int objc, Mox_Obj *const objv[])
{
    Mox_DStringStartSublist(script);
    for (int i = 0; i < objc; i++) {
        Mox_DStringAppendElement(script, Mox_GetString(objv[i]));
    }
    Mox_DStringEndSublist(script);
}

// Evaluates the trace's script with the words of the command and the
// operation; interpreter traces are suspended meanwhile, and the record
// marked running so that it is not entered again. May run scripts.
static int RunExecutionScript(Mox_Interp *interp, TraceCommandInfo *infoPtr, int callFlags, int objc,
        Mox_Obj *const objv[])
{
    bool isDirect = (callFlags & MOX_TRACE_EXEC_DIRECT) != 0;
    Mox_DString script;
    Mox_DStringInit(&script);
    // For the script "log" and the command "foo a", an enter call evaluates "log {foo a} enter". A
    // leave call with code 0 and result "ok" evaluates "log {foo a} 0 ok leave".
    Mox_DStringAppend(&script, infoPtr->command, infoPtr->length);
    AppendWordsElement(&script, objc, objv);
    if (callFlags & MOX_TRACE_ENTER_EXEC) {
        Mox_DStringAppend(&script, isDirect ? " enter" : " enterstep", -1);
    } else if (callFlags & MOX_TRACE_LEAVE_EXEC) {
        char codeText[16];
        snprintf(codeText, sizeof(codeText), "%d", infoPtr->curCode);
        Mox_DStringAppendElement(&script, codeText);
        // The result has to be copied into the script before the evaluation, which replaces it.
        Mox_DStringAppendElement(&script, Mox_GetString(Mox_GetObjResult(interp)));
        Mox_DStringAppend(&script, isDirect ? " leave" : " leavestep", -1);
    } else {
        Mox_Panic("TraceExecutionProc: bad flag combination");
    }
    // The old value is put back afterwards, so a trace script run inside another one does not
    // switch interpreter traces on again too early.
    int savedTraceFlag = interp->flags & INTERP_TRACE_IN_PROGRESS;
    interp->flags |= INTERP_TRACE_IN_PROGRESS;
    infoPtr->flags |= MOX_TRACE_EXEC_IN_PROGRESS;
    int code = Mox_EvalEx(interp, Mox_DStringValue(&script), Mox_DStringLength(&script), 0);
    interp->flags = (interp->flags & ~INTERP_TRACE_IN_PROGRESS) | savedTraceFlag;
    // Clearing the bit would be harmless on zero, but the test spells out that a removed record
    // keeps its zero for the caller to see.
    if (infoPtr->flags != 0) {          // 0: its own script removed the trace
        infoPtr->flags &= ~MOX_TRACE_EXEC_IN_PROGRESS;
    }
    Mox_DStringFree(&script);
    return code;
}

// Every command run while the traced one is active, at any depth, gets
// step calls until the matching leave.
static void StartStepTrace(Mox_Interp *interp, TraceCommandInfo *infoPtr, int level, const char *command)
{
    size_t numBytes = strlen(command);
    infoPtr->startLevel = level;
    infoPtr->startCmd = static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(infoPtr->startCmd, command, numBytes + 1);
    // A second owner: the step trace may outlast the command trace's registration, and
    // CommandObjTraceDeleted gives this reference back.
    infoPtr->refCount++;
    // Level 0 means no depth limit. The shift turns enterstep into enter and leavestep into leave,
    // the bits by which MoxCheckInterpTraces picks its traces.
    infoPtr->stepTrace = Mox_CreateObjTrace(interp, 0, (infoPtr->flags & kStepBits) >> 2, TraceExecutionProc,
            infoPtr, CommandObjTraceDeleted);
}

// Runs the script of an execution trace: directly for the traced command's
// own enter and leave, or as the step trace for the commands inside it.
// May run scripts.
static int TraceExecutionProc(void *clientData, Mox_Interp *interp, int level, const char *command,
        Mox_Command commandInfo, int objc, Mox_Obj *const objv[])
{
    (void)commandInfo;
    TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(clientData);
    if (infoPtr->flags & MOX_TRACE_EXEC_IN_PROGRESS) {
        return MOX_OK;                     // never into the same trace again
    }
    // Copied first, because commands run by the script can lead to further calls that overwrite
    // the field.
    int callFlags = infoPtr->curFlags;
    bool isDirect = (callFlags & MOX_TRACE_EXEC_DIRECT) != 0;
    bool isCalled = false;
    bool isDestroying = false;
    int traceCode = MOX_OK;
    if (MayRunScripts(interp)) {
        // A step call has already been picked by its bits. A direct one needs this check, since
        // registration adds enter and leave for traces that asked for steps only.
        isCalled = !isDirect || (infoPtr->flags & callFlags & (MOX_TRACE_ENTER_EXEC | MOX_TRACE_LEAVE_EXEC));
        // Done before the leave script. The match on level and text keeps the step trace running
        // when the leave belongs to a recursive call deeper down.
        if (isDirect && (callFlags & MOX_TRACE_LEAVE_EXEC) && infoPtr->stepTrace != nullptr
                && level == infoPtr->startLevel && strcmp(command, infoPtr->startCmd) == 0) {
            DeleteStepTrace(interp, infoPtr);
        }
        if (isCalled) {
            // For a step call the trace's reference might be the last one, and the script can
            // delete that trace.
            infoPtr->refCount++;            // dropped below, after the step-trace bookkeeping
            traceCode = RunExecutionScript(interp, infoPtr, callFlags, objc, objv);
            isDestroying = infoPtr->flags == 0;
        }
        // Follows the enter script and only if that succeeded, so the script itself is not stepped
        // through. An existing step trace is kept, which means the outermost of several recursive
        // calls owns it.
        if (!isDestroying && traceCode == MOX_OK && isDirect && (callFlags & MOX_TRACE_ENTER_EXEC)
                && infoPtr->stepTrace == nullptr && (infoPtr->flags & kStepBits)) {
            StartStepTrace(interp, infoPtr, level, command);
        }
    }
    if (isDestroying && infoPtr->stepTrace != nullptr) {
        DeleteStepTrace(interp, infoPtr);
    }
    if (isCalled) {
        ReleaseCommandInfo(infoPtr);
    }
    return traceCode;
}

// ---- variable script traces ------------------------------------------------------------

static void DeleteVarInfoRegistry(void *clientData, Mox_Interp *)
{
    VarInfoRegistry *registry = static_cast<VarInfoRegistry *>(clientData);
    while (registry->head != nullptr) {
        TraceVarInfo *infoPtr = registry->head;
        registry->head = infoPtr->next;
        Mox_EventuallyFree(infoPtr, MOX_DYNAMIC);
    }
    Mox_Free(registry);
}

static VarInfoRegistry *GetVarInfoRegistry(Mox_Interp *interp)
{
    VarInfoRegistry *registry = static_cast<VarInfoRegistry *>(Mox_GetAssocData(interp, kRegistryKey, nullptr));
    if (registry == nullptr) {
        registry = static_cast<VarInfoRegistry *>(Mox_Alloc(sizeof(VarInfoRegistry)));
        registry->head = nullptr;
        registry->count = 0;
        registry->sweepAt = 16;
        Mox_SetAssocData(interp, kRegistryKey, DeleteVarInfoRegistry, registry);
    }
    return registry;
}

// Unlinks the record and frees it once nobody preserves it; only once.
static void FreeVarInfo(Mox_Interp *interp, TraceVarInfo *infoPtr)
{
    // A script may remove its own trace, after which the destroying call comes here again. The
    // second visit must not unlink, or the neighbours' links would be damaged.
    if (infoPtr->flags & kInfoFreed) {
        return;
    }
    infoPtr->flags |= kInfoFreed;
    VarInfoRegistry *registry = GetVarInfoRegistry(interp);
    if (infoPtr->prev != nullptr) {
        infoPtr->prev->next = infoPtr->next;
    } else {
        registry->head = infoPtr->next;
    }
    if (infoPtr->next != nullptr) {
        infoPtr->next->prev = infoPtr->prev;
    }
    registry->count--;
    Mox_EventuallyFree(infoPtr, MOX_DYNAMIC);
}

static char *TraceVarProc(void *clientData, Mox_Interp *interp, const char *name1, const char *name2, int flags);

// Frees the records that no variable trace refers to any more.
static void SweepVarInfos(Mox_Interp *interp, VarInfoRegistry *registry)
{
    for (TraceVarInfo *infoPtr = registry->head; infoPtr != nullptr; infoPtr = infoPtr->next) {
        infoPtr->flags &= ~kInfoLive;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&interp->varTraces, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        for (VarTrace *tracePtr = static_cast<VarTrace *>(Mox_GetHashValue(entry)); tracePtr != nullptr;
                tracePtr = tracePtr->nextPtr) {
            // Variables may also carry traces with other procedures, whose client data is not a
            // TraceVarInfo.
            if (tracePtr->traceProc == TraceVarProc) {
                static_cast<TraceVarInfo *>(tracePtr->clientData)->flags |= kInfoLive;
            }
        }
    }
    TraceVarInfo *infoPtr = registry->head;
    while (infoPtr != nullptr) {
        // Read before FreeVarInfo, which unlinks the record and may free it.
        TraceVarInfo *nextPtr = infoPtr->next;
        if (!(infoPtr->flags & kInfoLive)) {
            FreeVarInfo(interp, infoPtr);
        }
        infoPtr = nextPtr;
    }
    // Grows with the number of survivors, so the cost of sweeping is spread over many additions:
    // 10 live records put the next sweep at 36.
    registry->sweepAt = 2 * registry->count + 16;
}

static TraceVarInfo *NewVarInfo(Mox_Interp *interp, int flags, Mox_Obj *commandObj)
{
    VarInfoRegistry *registry = GetVarInfoRegistry(interp);
    // The sweep has to come before the new record is linked. It is not attached to a variable
    // until the caller does so, and would be taken for an abandoned one.
    if (registry->count >= registry->sweepAt) {
        SweepVarInfos(interp, registry);
    }
    int length;
    const char *text = Mox_GetStringFromObj(commandObj, &length);
    TraceVarInfo *infoPtr = static_cast<TraceVarInfo *>(
            Mox_Alloc(offsetof(TraceVarInfo, command) + static_cast<size_t>(length) + 1));
    infoPtr->flags = flags;
    infoPtr->length = length;
    memcpy(infoPtr->command, text, static_cast<size_t>(length) + 1);
    infoPtr->prev = nullptr;
    infoPtr->next = registry->head;
    if (registry->head != nullptr) {
        registry->head->prev = infoPtr;
    }
    registry->head = infoPtr;
    registry->count++;
    return infoPtr;
}

// The words start with a space because they are appended as raw text and not as list elements. The
// first operation found wins, and unset is what remains.
static const char *VarOperationWord(int flags, bool isOldStyle)
{
    if (flags & MOX_TRACE_ARRAY) {
        return isOldStyle ? " a" : " array";
    }
    if (flags & MOX_TRACE_READS) {
        return isOldStyle ? " r" : " read";
    }
    if (flags & MOX_TRACE_WRITES) {
        return isOldStyle ? " w" : " write";
    }
    return isOldStyle ? " u" : " unset";
}

// The record is freed by whichever comes first of its removal, the
// destroying call (the unset that discards the variable's traces) and a
// sweep; a running call holds it preserved. May run scripts.
static char *TraceVarProc(void *clientData, Mox_Interp *interp, const char *name1, const char *name2, int flags)
{
    TraceVarInfo *infoPtr = static_cast<TraceVarInfo *>(clientData);
    Mox_Preserve(infoPtr);
    // True for the first destroying call only. A record removed by TraceVariable already has the
    // bit set, so it is not freed here again.
    bool isDestroying = (flags & MOX_TRACE_DESTROYED) && !(infoPtr->flags & MOX_TRACE_DESTROYED);
    if (isDestroying) {
        infoPtr->flags |= MOX_TRACE_DESTROYED;
    }
    char *result = nullptr;
    // The trace is registered for unsets whether or not the script asked for them, so the record's
    // own flags decide. An empty script is not evaluated.
    if ((infoPtr->flags & flags & kVarOpBits) && infoPtr->length > 0 && MayRunScripts(interp)) {
        Mox_DString script;
        Mox_DStringInit(&script);
        Mox_DStringAppend(&script, infoPtr->command, infoPtr->length);
        Mox_DStringAppendElement(&script, name1 != nullptr ? name1 : "");
        Mox_DStringAppendElement(&script, name2 != nullptr ? name2 : "");
        Mox_DStringAppend(&script, VarOperationWord(flags, (infoPtr->flags & MOX_TRACE_OLD_STYLE) != 0), -1);
        // A coroutine being unwound still lets its unset traces run.
        ExecEnv *eePtr = interp->execEnv;
        // Kept with its environment in locals, so the old value goes back to the same place
        // whatever the script does to the interpreter.
        int savedRewind = eePtr->rewind;
        if (flags & MOX_TRACE_UNSETS) {
            eePtr->rewind = 0;
        }
        int code = Mox_EvalEx(interp, Mox_DStringValue(&script), Mox_DStringLength(&script), 0);
        if (flags & MOX_TRACE_UNSETS) {
            eePtr->rewind = savedRewind;
        }
        Mox_DStringFree(&script);
        // The error is returned as an object with a reference added for the receiver, not as text;
        // the registration passes MOX_TRACE_RESULT_OBJECT to announce this. While the trace is
        // being destroyed errors are dropped.
        if (code != MOX_OK && !isDestroying) {
            Mox_Obj *messageObj = Mox_GetObjResult(interp);
            Mox_IncrRefCount(messageObj);
            result = reinterpret_cast<char *>(messageObj);
        }
    }
    if (isDestroying) {
        FreeVarInfo(interp, infoPtr);
    }
    Mox_Release(infoPtr);
    return result;
}

// ---- the trace command ----------------------------------------------------------------------

namespace {
// names and bits run in parallel: the index found in names selects the entry in bits, so both must
// be changed together. names ends with a null pointer for the lookup.
struct OperationTable {
    const char *const *names;
    const int *bits;
    const char *emptyMessage;
};
} // namespace

static const char *const execOpNames[] = {"enter", "leave", "enterstep", "leavestep", nullptr};
static constexpr int execOpBits[] = {MOX_TRACE_ENTER_EXEC, MOX_TRACE_LEAVE_EXEC, MOX_TRACE_ENTER_DURING_EXEC,
        MOX_TRACE_LEAVE_DURING_EXEC};
static const char *const commandOpNames[] = {"delete", "rename", nullptr};
static constexpr int commandOpBits[] = {MOX_TRACE_DELETE, MOX_TRACE_RENAME};
static const char *const varOpNames[] = {"array", "read", "unset", "write", nullptr};
static constexpr int varOpBits[] = {MOX_TRACE_ARRAY, MOX_TRACE_READS, MOX_TRACE_UNSETS, MOX_TRACE_WRITES};

static const OperationTable execOps = {execOpNames, execOpBits,
        "bad operation list \"\": must be one or more of enter, leave, enterstep, or leavestep"};
static const OperationTable commandOps = {commandOpNames, commandOpBits,
        "bad operation list \"\": must be one or more of delete or rename"};
static const OperationTable varOps = {varOpNames, varOpBits,
        "bad operation list \"\": must be one or more of array, read, unset, or write"};

// The operations of an opList word, or -1 with the error left in interp.
static int ParseOperations(Mox_Interp *interp, Mox_Obj *listObj, const OperationTable &table)
{
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, listObj, &count, &elements) != MOX_OK) {
        return -1;
    }
    // An empty list gets its own error, so a result of 0 does not occur and callers need to test
    // for negative values only.
    if (count == 0) {
        Mox_SetObjResult(interp, Mox_NewStringObj(table.emptyMessage, -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "TRACE", "NOOPS", nullptr);
        return -1;
    }
    int flags = 0;
    for (int i = 0; i < count; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, elements[i], table.names, "operation", MOX_EXACT, &index) != MOX_OK) {
            return -1;
        }
        // Repeated operations merge: "read read" gives the same flags as "read".
        flags |= table.bits[index];
    }
    return flags;
}

// {operations script}, the operations in the order of the rows given.
static Mox_Obj *TracePair(const char *const names[], const int bits[], int count, int flags, const char *script,
        int length)
{
    Mox_Obj *opsObj = Mox_NewListObj(0, nullptr);
    for (int i = 0; i < count; i++) {
        if (flags & bits[i]) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, opsObj, Mox_NewStringObj(names[i], -1)));
        }
    }
    Mox_Obj *pair[2] = {opsObj, Mox_NewStringObj(script, length)};
    return Mox_NewListObj(2, pair);
}

static bool SameScript(const char *text, int length, Mox_Obj *commandObj)
{
    int numBytes;
    const char *script = Mox_GetStringFromObj(commandObj, &numBytes);
    // Lengths are compared first, so memcmp stays within both texts. The match is on bytes: a
    // script that differs in spacing is another script.
    return numBytes == length && memcmp(text, script, static_cast<size_t>(length)) == 0;
}

// `trace info execution` and `trace info command`: newest first.
static int CommandTraceInfo(Mox_Interp *interp, bool isExecution, const char *name)
{
    if (Mox_FindCommand(interp, name, nullptr, MOX_LEAVE_ERR_MSG) == nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *resultObj = Mox_NewListObj(0, nullptr);
    void *clientData = nullptr;
    // Each result is the cursor for the next lookup. This works because each script trace has a
    // record of its own, and it gives the records newest first, as they are linked.
    while ((clientData = Mox_CommandTraceInfo(interp, name, 0, TraceCommandProc, clientData)) != nullptr) {
        TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(clientData);
        Mox_Obj *pairObj;
        if (isExecution) {
            if (!(infoPtr->flags & MOX_TRACE_ANY_EXEC)) {
                continue;
            }
            pairObj = TracePair(execOpNames, execOpBits, 4, infoPtr->flags, infoPtr->command, infoPtr->length);
        } else {
            if (!(infoPtr->flags & kNameBits)) {
                continue;
            }
            // Not commandOpNames: the listing puts rename before delete.
            static const char *const names[] = {"rename", "delete"};
            static constexpr int bits[] = {MOX_TRACE_RENAME, MOX_TRACE_DELETE};
            pairObj = TracePair(names, bits, 2, infoPtr->flags, infoPtr->command, infoPtr->length);
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, pairObj));
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int TraceExecutionOrCommand(Mox_Interp *interp, int optionIndex, bool isExecution, Mox_Obj *const objv[])
{
    // The values must follow the first three entries of the option table in Mox_TraceObjCmd, whose
    // index is passed in.
    enum { Add, Info, Remove };
    const char *name = Mox_GetString(objv[3]);
    if (optionIndex == Info) {
        return CommandTraceInfo(interp, isExecution, name);
    }
    int flags = ParseOperations(interp, objv[4], isExecution ? execOps : commandOps);
    if (flags < 0) {
        return MOX_ERROR;
    }
    if (optionIndex == Add) {
        TraceCommandInfo *infoPtr = NewCommandInfo(flags, objv[5]);
        if (Mox_TraceCommand(interp, name, RegistrationFlags(flags), TraceCommandProc, infoPtr) != MOX_OK) {
            // Registration failed, so no other holder exists and the record can be freed without
            // counting.
            Mox_Free(infoPtr);
            return MOX_ERROR;
        }
        return MOX_OK;
    }
    if (Mox_FindCommand(interp, name, nullptr, MOX_LEAVE_ERR_MSG) == nullptr) {
        return MOX_ERROR;
    }
    void *clientData = nullptr;
    // Removes the newest match and stops. Finding no match is not an error.
    while ((clientData = Mox_CommandTraceInfo(interp, name, 0, TraceCommandProc, clientData)) != nullptr) {
        TraceCommandInfo *infoPtr = static_cast<TraceCommandInfo *>(clientData);
        // For execution traces the mask hides the in-progress bit, which lets a running script
        // remove its own trace. Command traces are compared whole, so one already marked destroyed
        // does not match.
        bool isMatch = isExecution ? (infoPtr->flags & kCommandTraceBits) == flags : infoPtr->flags == flags;
        if (!isMatch || !SameScript(infoPtr->command, infoPtr->length, objv[5])) {
            continue;
        }
        // The step trace goes first, while the registration's reference still keeps infoPtr valid.
        if (infoPtr->stepTrace != nullptr) {
            DeleteStepTrace(interp, infoPtr);
        }
        if (!isExecution) {
            infoPtr->flags |= MOX_TRACE_DESTROYED;
        } else if (infoPtr->flags & MOX_TRACE_EXEC_IN_PROGRESS) {
            infoPtr->flags = 0;            // its running script sees that it was removed
        }
        Mox_UntraceCommand(interp, name, RegistrationFlags(flags), TraceCommandProc, infoPtr);
        // The registration's reference. infoPtr, which is also the loop's cursor, may be freed
        // here, so the loop must end.
        ReleaseCommandInfo(infoPtr);
        break;
    }
    return MOX_OK;
}

static int TraceVariable(Mox_Interp *interp, int optionIndex, int flags, bool isOldStyle, Mox_Obj *nameObj,
        Mox_Obj *commandObj)
{
    enum { Add, Info, Remove };
    const char *name = Mox_GetString(nameObj);
    if (optionIndex == Add) {
        TraceVarInfo *infoPtr = NewVarInfo(interp, flags | (isOldStyle ? MOX_TRACE_OLD_STYLE : 0), commandObj);
        // Unsets are added to hear of the variable's end, when the record must be freed. The
        // removal below has to pass the same combination of flags.
        if (Mox_TraceVar2(interp, name, nullptr, flags | MOX_TRACE_UNSETS | MOX_TRACE_RESULT_OBJECT, TraceVarProc,
                infoPtr) != MOX_OK) {
            FreeVarInfo(interp, infoPtr);
            return MOX_ERROR;
        }
        return MOX_OK;
    }
    void *clientData = nullptr;
    while ((clientData = Mox_VarTraceInfo2(interp, name, nullptr, 0, TraceVarProc, clientData)) != nullptr) {
        TraceVarInfo *infoPtr = static_cast<TraceVarInfo *>(clientData);
        // The style bit is ignored, so `trace vdelete` can remove a trace made by `trace add
        // variable` and the other way round. A freed or destroyed mark is not masked out and
        // prevents a match.
        if ((infoPtr->flags & ~(MOX_TRACE_OLD_STYLE | kInfoLive)) != flags
                || !SameScript(infoPtr->command, infoPtr->length, commandObj)) {
            continue;
        }
        Mox_UntraceVar2(interp, name, nullptr, flags | MOX_TRACE_UNSETS | MOX_TRACE_RESULT_OBJECT, TraceVarProc,
                infoPtr);
        infoPtr->flags |= MOX_TRACE_DESTROYED;
        // The record is unlinked now, but its memory stays while a running call of the trace
        // preserves it.
        FreeVarInfo(interp, infoPtr);
        break;
    }
    return MOX_OK;
}

// `trace info variable` and `trace vinfo`: one pair per script trace.
static int TraceVariableInfo(Mox_Interp *interp, Mox_Obj *nameObj, bool isOldStyle)
{
    static const char *const names[] = {"array", "read", "write", "unset"};
    static const char *const letters[] = {"r", "w", "u", "a"};
    static constexpr int bits[] = {MOX_TRACE_ARRAY, MOX_TRACE_READS, MOX_TRACE_WRITES, MOX_TRACE_UNSETS};
    static constexpr int letterBits[] = {MOX_TRACE_READS, MOX_TRACE_WRITES, MOX_TRACE_UNSETS, MOX_TRACE_ARRAY};
    const char *name = Mox_GetString(nameObj);
    Mox_Obj *resultObj = Mox_NewListObj(0, nullptr);
    void *clientData = nullptr;
    while ((clientData = Mox_VarTraceInfo2(interp, name, nullptr, 0, TraceVarProc, clientData)) != nullptr) {
        TraceVarInfo *infoPtr = static_cast<TraceVarInfo *>(clientData);
        Mox_Obj *pairObj;
        if (isOldStyle) {
            // At most four letters are stored and the length is passed along, so no NUL is needed.
            // A trace on unset and read gives "ru", following the order of letters.
            char text[5];
            int used = 0;
            for (int i = 0; i < 4; i++) {
                if (infoPtr->flags & letterBits[i]) {
                    text[used++] = letters[i][0];
                }
            }
            Mox_Obj *pair[2] = {Mox_NewStringObj(text, used), Mox_NewStringObj(infoPtr->command, infoPtr->length)};
            pairObj = Mox_NewListObj(2, pair);
        } else {
            pairObj = TracePair(names, bits, 4, infoPtr->flags, infoPtr->command, infoPtr->length);
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, pairObj));
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// The operations of the single-letter form, or -1 with the error left.
static int ParseOldOperations(Mox_Interp *interp, Mox_Obj *opsObj)
{
    const char *ops = Mox_GetString(opsObj);
    int flags = 0;
    bool isBad = false;
    for (const char *p = ops; *p != '\0' && !isBad; p++) {
        switch (*p) {
        case 'r': flags |= MOX_TRACE_READS; break;
        case 'w': flags |= MOX_TRACE_WRITES; break;
        case 'u': flags |= MOX_TRACE_UNSETS; break;
        case 'a': flags |= MOX_TRACE_ARRAY; break;
        default: isBad = true; break;
        }
    }
    // An empty string leaves flags at 0 and is refused like an unknown letter. "rwx" fails at the
    // x, and the message quotes the whole word.
    if (isBad || flags == 0) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad operations \"%s\": should be one or more of rwua", ops));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "TRACE", "BADOPS", nullptr);
        return -1;
    }
    return flags;
}

static int TraceTypedOption(Mox_Interp *interp, int optionIndex, int objc, Mox_Obj *const objv[])
{
    enum { Add, Info, Remove };
    static const char *const typeNames[] = {"execution", "command", "variable", nullptr};
    // Must follow the order of typeNames, as the lookup returns an index into that.
    enum { Execution, CommandType, Variable };
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 2, objv, optionIndex == Info ? "type name" : "type ?arg ...?");
        return MOX_ERROR;
    }
    int typeIndex;
    if (Mox_GetIndexFromObj(interp, objv[2], typeNames, "option", 0, &typeIndex) != MOX_OK) {
        return MOX_ERROR;
    }
    // Counts include the words "trace", the option and the type: info takes 4, as in "trace info
    // variable x", and add and remove take 6. The later functions index objv without checking
    // again.
    if (optionIndex == Info) {
        if (objc != 4) {
            Mox_WrongNumArgs(interp, 3, objv, "name");
            return MOX_ERROR;
        }
        if (typeIndex == Variable) {
            return TraceVariableInfo(interp, objv[3], false);
        }
        return TraceExecutionOrCommand(interp, Info, typeIndex == Execution, objv);
    }
    if (objc != 6) {
        Mox_WrongNumArgs(interp, 3, objv, "name opList command");
        return MOX_ERROR;
    }
    if (typeIndex != Variable) {
        return TraceExecutionOrCommand(interp, optionIndex, typeIndex == Execution, objv);
    }
    int flags = ParseOperations(interp, objv[4], varOps);
    if (flags < 0) {
        return MOX_ERROR;
    }
    return TraceVariable(interp, optionIndex, flags, false, objv[3], objv[5]);
}

int Mox_TraceObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)clientData;
    static const char *const options[] = {"add", "info", "remove", "variable", "vdelete", "vinfo", nullptr};
    // In step with the options array above. The first three values are passed on and read by enums
    // with the same order in the functions called.
    enum { Add, Info, Remove, OldVariable, OldVdelete, OldVinfo };
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
        return MOX_ERROR;
    }
    int optionIndex;
    if (Mox_GetIndexFromObj(interp, objv[1], options, "option", 0, &optionIndex) != MOX_OK) {
        return MOX_ERROR;
    }
    switch (optionIndex) {
    case Add:
    case Info:
    case Remove:
        return TraceTypedOption(interp, optionIndex, objc, objv);
    case OldVariable:
    case OldVdelete: {
        if (objc != 5) {
            Mox_WrongNumArgs(interp, 2, objv, "name ops command");
            return MOX_ERROR;
        }
        int flags = ParseOldOperations(interp, objv[3]);
        if (flags < 0) {
            return MOX_ERROR;
        }
        // The old forms share the code of the new ones: variable acts as add and vdelete as
        // remove, with the old-style mark making scripts receive single letters.
        return TraceVariable(interp, optionIndex == OldVariable ? Add : Remove, flags, true, objv[2], objv[4]);
    }
    default:
        if (objc != 3) {
            Mox_WrongNumArgs(interp, 2, objv, "name");
            return MOX_ERROR;
        }
        return TraceVariableInfo(interp, objv[2], true);
    }
}

void MoxInitTraceCmd(Mox_Interp *interp)
{
    (void)Mox_CreateObjCommand(interp, "::trace", Mox_TraceObjCmd, nullptr, nullptr);
}
