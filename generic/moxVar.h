// moxVar.h: records shared by the variable files (moxVar.cpp, moxVarTrace.cpp,
// moxVarArray.cpp) and nobody else.
#ifndef MOX_VAR_H
#define MOX_VAR_H

#include "moxInt.h"

// Reasons of the "can't %s \"%s%s%s%s\": %s" messages.
extern const char moxNoSuchVar[];
extern const char moxIsArray[];
extern const char moxNeedArray[];
extern const char moxNoSuchElement[];
extern const char moxDanglingElement[];
extern const char moxDanglingVar[];
extern const char moxBadNamespace[];
extern const char moxMissingName[];
extern const char moxIsArrayElement[];

// For codes dropped on purpose (unset traces, -nocomplain).
inline void MoxIgnoreCode(int) {}

// Sets the variable error message as the result (part2 may be null).
void MoxVarErrMsg(Mox_Interp *interp, const char *part1, const char *part2, const char *operation,
        const char *reason);

// Traces of one variable, newest first, in the interpreter's varTraces table.
struct VarTrace {
    Mox_VarTraceProc *traceProc;
    void *clientData;
    int flags;
    VarTrace *nextPtr;
};

// One trace walk in progress; kept on interp->activeVarTraces so that a
// trace deleted by a callback is stepped over.
struct ActiveVarTrace {
    Var *varPtr;
    ActiveVarTrace *nextPtr;
    VarTrace *nextTracePtr;
};

VarTrace *MoxFirstVarTrace(Mox_Interp *interp, Var *varPtr);
// Frees every trace of the variable (deferred while a callback runs one)
// and clears its trace bits; running walks on it stop.
void MoxDiscardVarTraces(Mox_Interp *interp, Var *varPtr);
// Moves the trace list from one record to another (unset's temporary copy).
void MoxMoveVarTraces(Mox_Interp *interp, Var *fromPtr, Var *toPtr);

// Ends every open search of the array.
void MoxDeleteSearches(Mox_Interp *interp, Var *arrayVarPtr);
// Deletes an array's elements (unset traces run) and its table.
void MoxDeleteArray(Mox_Interp *interp, Mox_Obj *arrayNameObj, Var *varPtr, int flags, int index);

// Makes an undefined variable an empty array.
void MoxMakeVarArray(Mox_Interp *interp, Var *varPtr);

// The name of compiled local index of the current frame, or null.
Mox_Obj *MoxLocalName(Mox_Interp *interp, int index);

// Removals of variables from any table of this thread, and the form of a
// name value that caches a namespace variable together with the count at
// the time (moxVar.cpp).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local uint64_t moxVarTableEpoch;
extern const Mox_ObjType moxNsVarNameType;

// The variable a name value's cached namespace look-up still names for a
// look-up without flags, as the by-name instructions make, or null (the
// full look-up then decides). Links are not followed. Inline because
// global-level loops resolve every variable this way: the calls down to the
// cache were a third of bench/programs/loop.mox (perf record).
[[gnu::always_inline]] inline Var *MoxCachedNamespaceVar(Mox_Interp *interp, Mox_Obj *nameObj)
{
    if (nameObj->type != &moxNsVarNameType || nameObj->internalRep.asPointerAndLong.number != moxVarTableEpoch) {
        return nullptr;
    }
    Var *varPtr = static_cast<Var *>(nameObj->internalRep.asPointerAndLong.pointer);
    CallFrame *framePtr = interp->varFrame;
    Namespace *nsPtr = interp->globalNamespace;
    if (framePtr != nullptr) {
        if (framePtr->frameFlags & FRAME_IS_PROC) {
            return nullptr;
        }
        nsPtr = framePtr->namespacePtr;
    }
    // Cached variables live in namespace tables: comparing the table's
    // address saves a dependent load on the path of every by-name access.
    return MoxVarInHash(varPtr)->entry.table == &nsPtr->variables.table ? varPtr : nullptr;
}

// The variable a by-name access may use directly: the name's cached look-up
// is current and the variable is a scalar, no link, not dead and has none of
// traceBits. Null sends the caller to the generic routines, which decide
// everything else (messages, traces, creation).
[[gnu::always_inline]] inline Var *MoxPlainCachedVar(Mox_Interp *interp, Mox_Obj *nameObj, int traceBits)
{
    Var *varPtr = MoxCachedNamespaceVar(interp, nameObj);
    if (varPtr == nullptr || (varPtr->flags & (VAR_ARRAY | VAR_LINK | VAR_DEAD_HASH | traceBits))) {
        return nullptr;
    }
    return varPtr;
}

// Finds the frame of a level word ("#n" absolute, "n" relative, null for
// the default 1): -1 on error (message left), 0 when the word is no level
// (the caller's frame is given, null at the top), 1 when it is.
int MoxVarLevelFrame(Mox_Interp *interp, const char *levelText, CallFrame **framePtrPtr);

#endif  // MOX_VAR_H
