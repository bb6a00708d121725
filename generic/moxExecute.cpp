// moxExecute.cpp: the execution engine for ByteCode.
//
// An execution record holds the catch stack and the operand stack of one
// run of a ByteCode; every operand slot holds one reference. To call a
// command the engine saves pc and stack top in the record, pushes itself
// (TEBCresume) as an NR callback and returns to the trampoline, which resumes
// it with the command's code. Two kinds of call skip the trampoline: a plain
// command procedure is called from the invoke instruction, and a procedure
// with a current compiled body runs on the same engine loop, its record
// pointing back at the caller's (EnterProc, ReturnFromProc), so that
// recursion does not grow the native stack. A record's CmdFrame is linked
// into the interpreter's frame chain only while it waits for a call.
// Execution records live on the evaluation stack of the environment they
// started in, which this file also owns, so a suspended coroutine keeps its
// engine frames in its own environment.
#include "moxArith.h"
#include "moxCompile.h"
#include "moxVar.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static inline void *IntToPtr(intptr_t value) { return reinterpret_cast<void *>(value); }
static inline intptr_t PtrToInt(void *ptr) { return reinterpret_cast<intptr_t>(ptr); }

// ---- the switch between direct and compiled evaluation -------------------------------------

// 0 unknown, 1 direct, 2 compiled; read once from MOX_EVAL_COMPILED, where
// "0" selects direct evaluation of script values (for comparing the two).
static int compiledEvalState;

[[gnu::noinline]] static bool CompiledEvalSetting()
{
    int state = __atomic_load_n(&compiledEvalState, __ATOMIC_RELAXED);
    if (state == 0) {
        const char *setting = getenv("MOX_EVAL_COMPILED");
        state = (setting != nullptr && setting[0] == '0') ? 1 : 2;
        __atomic_store_n(&compiledEvalState, state, __ATOMIC_RELAXED);
    }
    return state == 2;
}

bool MoxCompiledEvalEnabled()
{
    return __atomic_load_n(&compiledEvalState, __ATOMIC_RELAXED) == 2 || CompiledEvalSetting();
}

void MoxSetCompiledEval(bool enabled)
{
    __atomic_store_n(&compiledEvalState, enabled ? 2 : 1, __ATOMIC_RELAXED);
}

// ---- the evaluation stack ---------------------------------------------------------------------
//
// Each execution environment owns a chain of segments. Every allocation
// pushes a marker word holding the previous marker, then starts at the next
// 16-byte-aligned word; allocations are freed strictly in reverse order.
// Only segments after the current one may be unused, and at most one such
// spare is kept, so a call pattern straddling a segment boundary does not
// allocate each time.

struct ExecStack {
    ExecStack *prev;
    ExecStack *next;
    void **markerPtr;                   // innermost marker; null when the segment is unused
    void **endPtr;                      // last usable word
    void **tosPtr;                      // last used word
    void *stackWords[1];
};

static inline void **AlignWords(void **wordPtr)
{
    return reinterpret_cast<void **>((reinterpret_cast<uintptr_t>(wordPtr) + 15) & ~static_cast<uintptr_t>(15));
}

static inline int WordsFor(int numBytes)
{
    return (numBytes + static_cast<int>(sizeof(void *)) - 1) / static_cast<int>(sizeof(void *));
}

static ExecStack *NewExecStack(ExecStack *prev, int numWords)
{
    size_t numBytes = offsetof(ExecStack, stackWords) + sizeof(void *) * static_cast<size_t>(numWords);
    auto *esPtr = static_cast<ExecStack *>(Mox_Alloc(numBytes));
    esPtr->prev = prev;
    esPtr->next = nullptr;
    esPtr->markerPtr = nullptr;
    esPtr->endPtr = &esPtr->stackWords[numWords - 1];
    esPtr->tosPtr = esPtr->stackWords - 1;  // one before the first word: nothing used
    return esPtr;
}

static void DeleteExecStack(ExecStack *esPtr)
{
    if (esPtr->markerPtr != nullptr && !MoxInExit()) {
        Mox_Panic("freeing an execStack which is still in use");
    }
    if (esPtr->prev != nullptr) {
        esPtr->prev->next = esPtr->next;
    }
    if (esPtr->next != nullptr) {
        esPtr->next->prev = esPtr->prev;
    }
    Mox_Free(esPtr);
}

static inline int SegmentWords(const ExecStack *esPtr)
{
    return static_cast<int>(esPtr->endPtr - esPtr->stackWords) + 1;
}

// Allocates numWords in a later segment; with move, the most recent
// allocation is moved there too (resizing it). Cold: segments are reused.
[[gnu::cold, gnu::noinline]] static void **GrowEvaluationStack(ExecEnv *eePtr, int numWords, bool move)
{
    ExecStack *oldPtr = eePtr->execStack;
    void **oldMarkerPtr = oldPtr->markerPtr;
    void **oldMemStart = nullptr;
    int moveWords = 0;
    if (move) {
        if (oldMarkerPtr == nullptr) {
            Mox_Panic("STACK: Reallocating with no previous alloc");
        }
        oldMemStart = AlignWords(oldMarkerPtr + 1);
        if (oldMemStart + numWords - 1 <= oldPtr->endPtr) {
            oldPtr->tosPtr = oldMemStart + numWords - 1;
            return oldMemStart;
        }
        moveWords = static_cast<int>(oldPtr->tosPtr - oldMemStart) + 1;
    }
    int needed = numWords + moveWords + 4;  // marker, alignment and slack
    int newWords = 2 * SegmentWords(oldPtr);
    while (newWords < needed) {
        newWords *= 2;
    }
    ExecStack *newPtr = oldPtr->next;
    if (newPtr != nullptr) {
        if (newPtr->markerPtr != nullptr) {
            Mox_Panic("STACK: Stack after current is in use");
        }
        if (newPtr->next != nullptr) {
            Mox_Panic("STACK: Stack after current is not last");
        }
        if (SegmentWords(newPtr) < needed) {
            DeleteExecStack(newPtr);
            newPtr = nullptr;
        }
    }
    if (newPtr == nullptr) {
        newPtr = NewExecStack(oldPtr, newWords);
        oldPtr->next = newPtr;
    }
    eePtr->execStack = newPtr;
    void **markerPtr = newPtr->tosPtr + 1;
    *markerPtr = nullptr;
    newPtr->markerPtr = markerPtr;
    void **memStart = AlignWords(markerPtr + 1);
    newPtr->tosPtr = memStart + numWords - 1;
    if (move) {
        memcpy(memStart, oldMemStart, sizeof(void *) * static_cast<size_t>(moveWords < numWords ? moveWords : numWords));
        oldPtr->tosPtr = oldMarkerPtr - 1;
        oldPtr->markerPtr = static_cast<void **>(*oldMarkerPtr);
        if (oldPtr->markerPtr == nullptr && oldPtr->prev != nullptr) {
            DeleteExecStack(oldPtr);      // left without any allocation
        }
    }
    return memStart;
}

static inline void *StackAllocWords(ExecEnv *eePtr, int numWords)
{
    ExecStack *esPtr = eePtr->execStack;
    void **markerPtr = esPtr->tosPtr + 1;
    void **memStart = AlignWords(markerPtr + 1);
    if (memStart + numWords - 1 <= esPtr->endPtr) [[likely]] {
        *markerPtr = esPtr->markerPtr;
        esPtr->markerPtr = markerPtr;
        esPtr->tosPtr = memStart + numWords - 1;
        return memStart;
    }
    return GrowEvaluationStack(eePtr, numWords, false);
}

void *MoxStackAlloc(Mox_Interp *interp, int numBytes)
{
    if (interp == nullptr || interp->execEnv == nullptr) [[unlikely]] {
        return Mox_Alloc(static_cast<size_t>(numBytes));
    }
    return StackAllocWords(interp->execEnv, WordsFor(numBytes));
}

// A segment emptied by the free is left as the spare after its predecessor;
// any spare beyond it goes.
[[gnu::cold, gnu::noinline]] static void LeaveEmptySegment(ExecEnv *eePtr, ExecStack *esPtr)
{
    if (esPtr->next != nullptr) {
        DeleteExecStack(esPtr->next);
    }
    eePtr->execStack = esPtr->prev;
}

static inline void StackFreeWords(ExecEnv *eePtr, void *freePtr)
{
    ExecStack *esPtr = eePtr->execStack;
    void **markerPtr = esPtr->markerPtr;
    void **memStart = markerPtr != nullptr ? AlignWords(markerPtr + 1) : nullptr;
    if (markerPtr == nullptr || (freePtr != nullptr && freePtr != memStart)) [[unlikely]] {
        Mox_Panic("MoxStackFree: incorrect freePtr (%p != %p). Call out of sequence?", freePtr,
                static_cast<void *>(memStart));
    }
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = static_cast<void **>(*markerPtr);
    if (esPtr->markerPtr == nullptr && esPtr->prev != nullptr) [[unlikely]] {
        LeaveEmptySegment(eePtr, esPtr);
    }
}

void MoxStackFree(Mox_Interp *interp, void *freePtr)
{
    if (interp == nullptr || interp->execEnv == nullptr) [[unlikely]] {
        Mox_Free(freePtr);
        return;
    }
    StackFreeWords(interp->execEnv, freePtr);
}

void *MoxStackRealloc(Mox_Interp *interp, void *ptr, int numBytes)
{
    if (interp == nullptr || interp->execEnv == nullptr) {
        return Mox_Realloc(ptr, static_cast<size_t>(numBytes));
    }
    ExecEnv *eePtr = interp->execEnv;
    void **markerPtr = eePtr->execStack->markerPtr;
    if (markerPtr == nullptr || AlignWords(markerPtr + 1) != ptr) {
        Mox_Panic("MoxStackRealloc: incorrect ptr. Call out of sequence?");
    }
    return GrowEvaluationStack(eePtr, WordsFor(numBytes), true);
}

// A new environment with a first segment of size words (2000 for an
// interpreter, 200 for a coroutine) and no callbacks.
ExecEnv *MoxCreateExecEnv(Mox_Interp *interp, int size)
{
    auto *eePtr = static_cast<ExecEnv *>(Mox_Alloc(sizeof(ExecEnv)));
    memset(eePtr, 0, sizeof(ExecEnv));
    eePtr->execStack = NewExecStack(nullptr, size > 16 ? size : 16);
    eePtr->interp = interp;
    for (int i = 0; i < 2; i++) {
        eePtr->constants[i] = Mox_NewIntObj(i);
        Mox_IncrRefCount(eePtr->constants[i]);
    }
    return eePtr;
}

void MoxDeleteExecEnv(ExecEnv *eePtr)
{
    if (eePtr->callbacks != nullptr && !MoxInExit()) {
        Mox_Panic("Deleting execEnv with pending TEOV callbacks!");
    }
    if (eePtr->coroutine != nullptr && !MoxInExit()) {
        Mox_Panic("Deleting execEnv with existing coroutine");
    }
    ExecStack *esPtr = eePtr->execStack;
    while (esPtr->prev != nullptr) {
        esPtr = esPtr->prev;
    }
    while (esPtr != nullptr) {
        ExecStack *nextPtr = esPtr->next;
        esPtr->prev = nullptr;
        esPtr->next = nullptr;
        DeleteExecStack(esPtr);
        esPtr = nextPtr;
    }
    Mox_DecrRefCount(eePtr->constants[0]);
    Mox_DecrRefCount(eePtr->constants[1]);
    Mox_Free(eePtr);
}

// The functions callBuiltinFunc1 names by number.
static constexpr struct {
    const char *name;
    int numArgs;
} builtinFunctions[] = {
    {"acos", 1}, {"asin", 1}, {"atan", 1}, {"atan2", 2}, {"ceil", 1}, {"cos", 1}, {"cosh", 1}, {"exp", 1},
    {"floor", 1}, {"fmod", 2}, {"hypot", 2}, {"log", 1}, {"log10", 1}, {"pow", 2}, {"sin", 1}, {"sinh", 1},
    {"sqrt", 1}, {"tan", 1}, {"tanh", 1}, {"abs", 1}, {"double", 1}, {"int", 1}, {"rand", 0}, {"round", 1},
    {"srand", 1}, {"wide", 1},
};

// ---- instruction names and the inner context --------------------------------------------------

static void UpdateStringOfInstName(Mox_Obj *objPtr)
{
    int64_t opcode = objPtr->internalRep.asLong;
    char buffer[32];
    const char *name = buffer;
    if (opcode >= 0 && opcode < MOX_NUM_INSTRUCTIONS) {
        name = moxInstructionTable[opcode].name;
    } else {
        snprintf(buffer, sizeof buffer, "inst_%d", static_cast<int>(opcode));
    }
    MoxInitStringRep(objPtr, name, static_cast<int>(strlen(name)));
}

const Mox_ObjType moxInstNameType = {"instname", nullptr, nullptr, UpdateStringOfInstName, nullptr};

// How many stacked operands an instruction consumes, for its context.
static int ContextOperandCount(const unsigned char *pc)
{
    switch (*pc) {
    case INST_invokeStk1: return pc[1];
    case INST_invokeStk4: return static_cast<int>(MoxReadUInt4(pc + 1));
    case INST_exprStk: case INST_uplus: case INST_uminus: case INST_bitnot: case INST_not:
    case INST_tryCvtToNumeric: case INST_strlen: case INST_expandStkTop: case INST_returnStk:
        return 1;
    case INST_expon: case INST_streq: case INST_strneq: case INST_strcmp: case INST_strindex: case INST_strmatch:
    case INST_listIn: case INST_listNotIn: case INST_returnImm: case INST_syntax: case INST_regexp:
        return 2;
    default:
        return (*pc >= INST_bitor && *pc <= INST_mod) ? 2 : 0;
    }
}

Mox_Obj *MoxGetInnerContext(Mox_Interp *interp, const unsigned char *pc, Mox_Obj **tosPtr)
{
    (void)interp;
    int count = ContextOperandCount(pc);
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    Mox_Obj *nameObj = Mox_NewObj();
    Mox_InvalidateStringRep(nameObj);
    nameObj->internalRep.asLong = *pc;
    nameObj->type = &moxInstNameType;
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, nameObj));
    for (int i = count - 1; i >= 0; i--) {
        Mox_Obj *operandObj = tosPtr[-i];
        if (operandObj == nullptr) {
            Mox_Panic("InnerContext: bad tos -- appending null object");
        }
        if (operandObj->refCount <= 0) {
            Mox_Panic("InnerContext: bad tos -- appending freed object %p", static_cast<void *>(operandObj));
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, operandObj));
    }
    return listObj;
}

// ---- execution records -----------------------------------------------------------------------

struct ExpandMark {
    ExpandMark *next;
    int depth;                          // operand depth at expandStart
    int addedWords;
};

struct ExecRecord {
    ByteCode *codePtr;
    const unsigned char *pc;
    int depth;                          // operand values on the stack
    int catchDepth;                     // active catch records
    int cleanup;
    ExpandMark *expansions;
    int checkInterp;
    int capacity;                       // operand slots
    bool isTopLevel;
    bool allowExceptions;
    CmdFrame cmdFrame;
    // A procedure body the engine started itself (see EnterProc): its caller's
    // record, which waits as for any call, and what ends the call.
    ExecRecord *caller;
    Proc *procPtr;
    CallFrame *framePtr;
    Mox_Obj *nameObj;
    Mox_Obj *slots[1];                  // catch depths (as integers), then operands
};

static size_t RecordBytes(int catchSlots, int operandSlots)
{
    return offsetof(ExecRecord, slots) + sizeof(Mox_Obj *) * static_cast<size_t>(catchSlots + operandSlots + 1);
}

static inline Mox_Obj **OperandBase(ExecRecord *rec) { return rec->slots + rec->codePtr->peakRangeDepth; }
static inline intptr_t *CatchBase(ExecRecord *rec) { return reinterpret_cast<intptr_t *>(rec->slots); }

static int TEBCresume(void *data[], Mox_Interp *interp, int result);

// A record ready to run codePtr from its start, on the evaluation stack.
static ExecRecord *NewExecRecord(Mox_Interp *interp, ByteCode *codePtr)
{
    codePtr->refCount++;
    int capacity = codePtr->peakStackDepth + 1;
    // The engine always runs in an environment: MoxStackAlloc's checks are not needed.
    auto *rec = static_cast<ExecRecord *>(StackAllocWords(interp->execEnv,
            WordsFor(static_cast<int>(RecordBytes(codePtr->peakRangeDepth, capacity)))));
    rec->codePtr = codePtr;
    rec->pc = codePtr->codeBase;
    rec->depth = 0;
    rec->catchDepth = 0;
    rec->cleanup = 0;
    rec->expansions = nullptr;
    rec->checkInterp = 0;
    rec->capacity = capacity;
    rec->isTopLevel = interp->nestingLevel == 0;
    rec->allowExceptions = (interp->evalFlags & MOX_ALLOW_EXCEPTIONS) != 0;
    interp->evalFlags = 0;
    CmdFrame *cfPtr = &rec->cmdFrame;
    // Each field once, without a memset call: a record starts every procedure body.
    static_assert(sizeof(CmdFrame) == 96, "a new CmdFrame field must be initialised here");
    cfPtr->kind = (codePtr->flags & BC_PRECOMPILED) ? MOX_LOCATION_PREBC : MOX_LOCATION_BC;
    cfPtr->level = interp->cmdFrame != nullptr ? interp->cmdFrame->level + 1 : 1;
    cfPtr->line = nullptr;
    cfPtr->words = nullptr;
    cfPtr->wordCount = 0;
    cfPtr->frame = interp->frame;
    cfPtr->next = nullptr;
    cfPtr->path = nullptr;
    cfPtr->cmdObj = nullptr;
    cfPtr->cmd = nullptr;
    cfPtr->numBytes = 0;
    cfPtr->codePtr = codePtr;
    cfPtr->pc = nullptr;
    rec->caller = nullptr;
    return rec;
}

int MoxNRExecuteByteCode(Mox_Interp *interp, ByteCode *codePtr)
{
    if (interp->execEnv->rewind) {
        return MOX_ERROR;
    }
    ExecRecord *rec = NewExecRecord(interp, codePtr);
    Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(0), nullptr, nullptr);
    return MOX_OK;
}

// Grows the operand stack to hold extra more values; the record may move.
// It is the newest evaluation-stack allocation whenever the engine runs.
static ExecRecord *GrowRecord(Mox_Interp *interp, ExecRecord *rec, int extra)
{
    int needed = rec->depth + extra + rec->codePtr->peakStackDepth + 1;
    if (needed <= rec->capacity) {
        return rec;
    }
    int capacity = rec->capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    rec = static_cast<ExecRecord *>(MoxStackRealloc(interp, rec,
            static_cast<int>(RecordBytes(rec->codePtr->peakRangeDepth, capacity))));
    rec->capacity = capacity;
    return rec;
}

// ---- helpers of the instructions (cold or shared paths) --------------------------------------

static Var *LocalVar(Mox_Interp *interp, unsigned index)
{
    CallFrame *framePtr = interp->varFrame;
    if (framePtr == nullptr || index >= static_cast<unsigned>(framePtr->localCount)) {
        Mox_Panic("MoxNRExecuteByteCode: bad local var index %u", index);
    }
    Var *varPtr = &framePtr->locals[index];
    while (varPtr->flags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    return varPtr;
}

// Runs a command procedure on words (each held while it runs); its result
// with a reference held, or null on error (message in interp).
static Mox_Obj *ResultOfCommand(Mox_Interp *interp, Mox_ObjCmdProc *proc, int objc, Mox_Obj *words[])
{
    for (int i = 0; i < objc; i++) {
        Mox_IncrRefCount(words[i]);
    }
    int code = proc(nullptr, interp, objc, words);
    for (int i = 0; i < objc; i++) {
        Mox_DecrRefCount(words[i]);
    }
    if (code != MOX_OK) {
        return nullptr;
    }
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    Mox_IncrRefCount(resultObj);
    Mox_ResetResult(interp);
    return resultObj;
}

// The name of a compiled local of the running frame, or null; for the
// messages and error codes that name the variable.
static Mox_Obj *LocalNameObj(Mox_Interp *interp, unsigned index)
{
    LocalCache *cachePtr = interp->varFrame != nullptr ? interp->varFrame->localCache : nullptr;
    if (cachePtr == nullptr || index >= static_cast<unsigned>(cachePtr->count)) {
        return nullptr;
    }
    return cachePtr->names[index];
}

// A compiled local that was never set is, to a script, a variable that does
// not exist: its error code is the one a look-up by name gives, so compiled
// and direct runs agree.
[[gnu::cold]] static void ReportMissingLocal(Mox_Interp *interp, unsigned index)
{
    Var *localPtr = &interp->varFrame->locals[index];
    Mox_Obj *nameObj = LocalNameObj(interp, index);
    if ((localPtr->flags & (VAR_LINK | VAR_ARRAY | VAR_TRACED_READ)) || !MoxIsVarUndefined(localPtr)
            || nameObj == nullptr) {
        return;
    }
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", Mox_GetString(nameObj), nullptr);
}

// Value of a local scalar with a reference held, or null (error in interp).
static Mox_Obj *ReadLocal(Mox_Interp *interp, unsigned index)
{
    Var *varPtr = LocalVar(interp, index);
    if (MoxIsVarScalar(varPtr) && !(varPtr->flags & VAR_TRACED_READ) && varPtr->value.objPtr != nullptr) {
        Mox_IncrRefCount(varPtr->value.objPtr);
        return varPtr->value.objPtr;
    }
    Mox_Obj *valueObj = MoxPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, MOX_LEAVE_ERR_MSG,
            static_cast<int>(index));
    if (valueObj == nullptr) {
        ReportMissingLocal(interp, index);
        return nullptr;
    }
    Mox_IncrRefCount(valueObj);
    return valueObj;
}

// Stores into a local scalar; the new value with a reference held, or null.
static Mox_Obj *WriteLocal(Mox_Interp *interp, unsigned index, Mox_Obj *elemObj, Mox_Obj *valueObj, int flags)
{
    Var *varPtr = LocalVar(interp, index);
    if (elemObj == nullptr && flags == 0 && MoxIsVarScalar(varPtr) && !(varPtr->flags & (VAR_TRACED_WRITE | VAR_DEAD_HASH))) {
        Mox_Obj *oldObj = varPtr->value.objPtr;
        varPtr->value.objPtr = valueObj;
        Mox_IncrRefCount(valueObj);
        if (oldObj != nullptr) {
            Mox_DecrRefCount(oldObj);
        }
        Mox_IncrRefCount(valueObj);
        return valueObj;
    }
    Mox_Obj *resultObj;
    if (elemObj != nullptr) {
        Var *arrayPtr = varPtr;
        Var *elemPtr = MoxLookupArrayElement(interp, LocalNameObj(interp, index), elemObj, MOX_LEAVE_ERR_MSG, "set", 1, 1, arrayPtr,
                static_cast<int>(index));
        if (elemPtr == nullptr) {
            return nullptr;
        }
        resultObj = MoxPtrSetVar(interp, elemPtr, arrayPtr, nullptr, elemObj, valueObj, flags | MOX_LEAVE_ERR_MSG,
                static_cast<int>(index));
    } else {
        resultObj = MoxPtrSetVar(interp, varPtr, nullptr, nullptr, nullptr, valueObj, flags | MOX_LEAVE_ERR_MSG,
                static_cast<int>(index));
    }
    if (resultObj != nullptr) {
        Mox_IncrRefCount(resultObj);
    }
    return resultObj;
}

static Mox_Obj *ReadLocalElement(Mox_Interp *interp, unsigned index, Mox_Obj *elemObj)
{
    Var *arrayPtr = LocalVar(interp, index);
    Var *elemPtr = MoxLookupArrayElement(interp, LocalNameObj(interp, index), elemObj, MOX_LEAVE_ERR_MSG, "read", 0, 1, arrayPtr,
            static_cast<int>(index));
    if (elemPtr == nullptr) {
        return nullptr;
    }
    Mox_Obj *valueObj = MoxPtrGetVar(interp, elemPtr, arrayPtr, nullptr, elemObj, MOX_LEAVE_ERR_MSG,
            static_cast<int>(index));
    if (valueObj != nullptr) {
        Mox_IncrRefCount(valueObj);
    }
    return valueObj;
}

static Mox_Obj *ReadNamed(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj)
{
    Mox_Obj *valueObj = Mox_ObjGetVar2(interp, part1Obj, part2Obj, MOX_LEAVE_ERR_MSG);
    if (valueObj != nullptr) {
        Mox_IncrRefCount(valueObj);
    }
    return valueObj;
}

static Mox_Obj *WriteNamed(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, Mox_Obj *valueObj, int flags)
{
    Mox_Obj *resultObj = Mox_ObjSetVar2(interp, part1Obj, part2Obj, valueObj, flags | MOX_LEAVE_ERR_MSG);
    if (resultObj != nullptr) {
        Mox_IncrRefCount(resultObj);
    }
    return resultObj;
}

static Mox_Obj *IncrNamed(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, Mox_Obj *incrObj)
{
    Mox_Obj *resultObj = MoxIncrObjVar2(interp, part1Obj, part2Obj, incrObj, MOX_LEAVE_ERR_MSG);
    if (resultObj != nullptr) {
        Mox_IncrRefCount(resultObj);
    }
    return resultObj;
}

// By-name instructions use variables through MoxPlainCachedVar (moxVar.h).
// Forced inline here and below: trained on the test suite, the compiler
// left these calls out of line in the loops of bench/programs/sieve.mox
// (perf record).

// A compiled local of the running frame that a local instruction may use
// directly: a scalar, no link, not dead, none of traceBits. Null sends the
// instruction to the generic helpers, which also reject a bad index.
[[gnu::always_inline]] static inline Var *PlainLocal(Mox_Interp *interp, unsigned index, int traceBits)
{
    CallFrame *framePtr = interp->varFrame;
    if (framePtr == nullptr || index >= static_cast<unsigned>(framePtr->localCount)) {
        return nullptr;
    }
    Var *varPtr = &framePtr->locals[index];
    return (varPtr->flags & (VAR_ARRAY | VAR_LINK | VAR_DEAD_HASH | traceBits)) ? nullptr : varPtr;
}

// Adds to the integer value of a variable that has no traces, in place when
// the variable alone holds it. The new value with a reference held, or null
// when the generic routine must decide (no value, no integer, overflow).
[[gnu::always_inline]] static inline Mox_Obj *IncrPlainVar(Var *varPtr, int64_t increment)
{
    Mox_Obj *oldObj = varPtr->value.objPtr;
    int64_t sum;
    if (oldObj == nullptr || !MoxIsInt(oldObj) || __builtin_add_overflow(MoxIntOf(oldObj), increment, &sum)) {
        return nullptr;
    }
    Mox_Obj *newObj = oldObj;
    if (Mox_IsShared(oldObj)) {
        newObj = Mox_NewWideIntObj(sum);
        Mox_IncrRefCount(newObj);
        varPtr->value.objPtr = newObj;
        Mox_DecrRefCount(oldObj);
    } else {
        if (oldObj->stringRep != nullptr) {
            Mox_InvalidateStringRep(oldObj);
        }
        oldObj->internalRep.asLong = sum;
    }
    Mox_IncrRefCount(newObj);
    return newObj;
}

static Mox_Obj *IncrLocal(Mox_Interp *interp, unsigned index, Mox_Obj *elemObj, Mox_Obj *incrObj)
{
    Var *varPtr = LocalVar(interp, index);
    Var *arrayPtr = nullptr;
    if (elemObj != nullptr) {
        arrayPtr = varPtr;
        varPtr = MoxLookupArrayElement(interp, LocalNameObj(interp, index), elemObj, MOX_LEAVE_ERR_MSG, "read", 1, 1, arrayPtr,
                static_cast<int>(index));
        if (varPtr == nullptr) {
            Mox_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
            return nullptr;
        }
    }
    Mox_Obj *resultObj = MoxPtrIncrObjVar(interp, varPtr, arrayPtr, nullptr, elemObj, incrObj, MOX_LEAVE_ERR_MSG,
            static_cast<int>(index));
    if (resultObj != nullptr) {
        Mox_IncrRefCount(resultObj);
    }
    return resultObj;
}

// lappend of one value, as the command does it: a plain local scalar is
// extended in place; anything else (traces, links, arrays, names) runs the
// command itself, so messages, error codes and traces agree. Result with a
// reference held, or null. May run scripts.
static Mox_Obj *LappendValue(Mox_Interp *interp, int localIndex, Mox_Obj *nameObj, Mox_Obj *elemObj,
        Mox_Obj *valueObj)
{
    if (localIndex >= 0 && elemObj == nullptr) {
        Var *varPtr = &interp->varFrame->locals[localIndex];
        if (MoxIsVarScalar(varPtr) && !(varPtr->flags & (VAR_ALL_TRACES | VAR_DEAD_HASH))) {
            Mox_Obj *listObj = varPtr->value.objPtr;
            if (listObj == nullptr) {
                listObj = Mox_NewListObj(1, &valueObj);
            } else {
                if (Mox_IsShared(listObj)) {
                    listObj = Mox_DuplicateObj(listObj);
                }
                if (Mox_ListObjAppendElement(interp, listObj, valueObj) != MOX_OK) {
                    if (listObj != varPtr->value.objPtr) {
                        Mox_IncrRefCount(listObj);
                        Mox_DecrRefCount(listObj);
                    }
                    return nullptr;
                }
            }
            if (listObj != varPtr->value.objPtr) {
                Mox_IncrRefCount(listObj);
                if (varPtr->value.objPtr != nullptr) {
                    Mox_DecrRefCount(varPtr->value.objPtr);
                }
                varPtr->value.objPtr = listObj;
            }
            Mox_IncrRefCount(listObj);
            return listObj;
        }
    }
    if (localIndex >= 0) {
        nameObj = MoxLocalName(interp, localIndex);
    }
    Mox_Obj *fullNameObj = elemObj == nullptr ? nameObj
            : Mox_ObjPrintf("%s(%s)", Mox_GetString(nameObj), Mox_GetString(elemObj));
    Mox_Obj *words[3] = {Mox_NewStringObj("lappend", 7), fullNameObj, valueObj};
    return ResultOfCommand(interp, MoxLappendObjCmd, 3, words);
}

// Joins count values; new value with a reference held. The text is sized
// first and copied once; an integer without a string form is written
// straight in, and keeps having none ("x$i," in bench/programs/strings.mox).
// Pure byte arrays take the appending path, whose result may stay bytes.
static Mox_Obj *ConcatValues(Mox_Obj *const *objv, int count)
{
    Mox_Obj *resultObj = Mox_NewObj();
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        Mox_Obj *valueObj = objv[i];
        if (valueObj->stringRep != nullptr) {
            total += valueObj->length;
        } else if (MoxIsInt(valueObj)) {
            total += MoxIntTextLength(valueObj->internalRep.asLong);
        } else if (MoxIsPureByteArray(valueObj)) {
            total = -1;
            break;
        } else {
            int numBytes;
            (void)Mox_GetStringFromObj(valueObj, &numBytes);
            total += numBytes;
        }
    }
    if (total < 0) {
        for (int i = 0; i < count; i++) {
            Mox_AppendObjToObj(resultObj, objv[i]);
        }
    } else if (total > 0) {
        if (total > MOX_MAX_BYTES) {
            MoxPanicMaxSize();
        }
        char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(total) + 1));
        char *end = text;
        for (int i = 0; i < count; i++) {
            Mox_Obj *valueObj = objv[i];
            if (valueObj->stringRep != nullptr) {
                memcpy(end, valueObj->stringRep, static_cast<size_t>(valueObj->length));
                end += valueObj->length;
            } else {
                end += MoxFormatInt(end, valueObj->internalRep.asLong);
            }
        }
        assert(end - text == total);
        *end = '\0';
        resultObj->stringRep = text;
        resultObj->length = static_cast<int>(total);
    }
    Mox_IncrRefCount(resultObj);
    return resultObj;
}

static bool StringsEqual(Mox_Obj *leftObj, Mox_Obj *rightObj)
{
    if (leftObj == rightObj) {
        return true;
    }
    int leftBytes, rightBytes;
    const char *left = Mox_GetStringFromObj(leftObj, &leftBytes);
    const char *right = Mox_GetStringFromObj(rightObj, &rightBytes);
    return leftBytes == rightBytes && memcmp(left, right, static_cast<size_t>(leftBytes)) == 0;
}

// Orders UTF-8 strings by code point: bytewise order of valid UTF-8 agrees,
// except that U+0000 is written C0 80, which must sort first.
static int CompareStrings(Mox_Obj *leftObj, Mox_Obj *rightObj)
{
    if (leftObj == rightObj) {
        return 0;
    }
    int leftBytes, rightBytes;
    const unsigned char *left = reinterpret_cast<const unsigned char *>(Mox_GetStringFromObj(leftObj, &leftBytes));
    const unsigned char *right = reinterpret_cast<const unsigned char *>(Mox_GetStringFromObj(rightObj, &rightBytes));
    int common = leftBytes < rightBytes ? leftBytes : rightBytes;
    for (int i = 0; i < common; i++) {
        if (left[i] == right[i]) {
            continue;
        }
        bool leftNul = left[i] == 0xC0 && i + 1 < leftBytes && left[i + 1] == 0x80;
        bool rightNul = right[i] == 0xC0 && i + 1 < rightBytes && right[i + 1] == 0x80;
        if (leftNul != rightNul) {
            return leftNul ? -1 : 1;
        }
        return left[i] < right[i] ? -1 : 1;
    }
    return leftBytes == rightBytes ? 0 : (leftBytes < rightBytes ? -1 : 1);
}

static int Truth(Mox_Interp *interp, Mox_Obj *valueObj, int *truthPtr)
{
    if (MoxIsInt(valueObj)) {
        *truthPtr = MoxIntOf(valueObj) != 0;
        return MOX_OK;
    }
    return Mox_GetBooleanFromObj(interp, valueObj, truthPtr);
}

// ---- arithmetic fast paths -------------------------------------------------------------------
//
// Small integers and doubles are handled here; everything else (bignums,
// strings, overflow, errors) goes to the routines of moxArith.cpp. A result
// is written into an operand only the stack holds, so the common case
// allocates nothing.

static inline bool IsPlainNumber(const Mox_Obj *objPtr) { return MoxIsInt(objPtr) || MoxIsDouble(objPtr); }

// An int or double operand as a double, when that is exact.
static inline bool ExactDouble(const Mox_Obj *objPtr, double *valuePtr)
{
    if (MoxIsDouble(objPtr)) {
        *valuePtr = objPtr->internalRep.asDouble;
        return true;
    }
    int64_t value = objPtr->internalRep.asLong;
    if (value > (int64_t{1} << 53) || value < -(int64_t{1} << 53)) {
        return false;
    }
    *valuePtr = static_cast<double>(value);
    return true;
}

// The operand the result may be written into (unshared, int or double), or null.
static inline Mox_Obj *ReusableOperand(Mox_Obj *leftObj, Mox_Obj *rightObj)
{
    if (leftObj->refCount == 1) {
        return leftObj;
    }
    return rightObj->refCount == 1 ? rightObj : nullptr;
}

static inline void ClearStringRep(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr) {
        Mox_InvalidateStringRep(objPtr);
    }
}

// Fast integer arithmetic: false when the slow path must decide (overflow,
// division by zero, big shifts, expon).
static inline bool IntArith(int opcode, int64_t a, int64_t b, int64_t *resultPtr)
{
    switch (opcode) {
    case INST_add: return !__builtin_add_overflow(a, b, resultPtr);
    case INST_sub: return !__builtin_sub_overflow(a, b, resultPtr);
    case INST_mult: return !__builtin_mul_overflow(a, b, resultPtr);
    case INST_bitor: *resultPtr = a | b; return true;
    case INST_bitxor: *resultPtr = a ^ b; return true;
    case INST_bitand: *resultPtr = a & b; return true;
    case INST_div:
    case INST_mod: {
        if (b == 0 || (a == INT64_MIN && b == -1)) {
            return false;
        }
        int64_t quotient = a / b, remainder = a % b;
        if (remainder != 0 && ((remainder < 0) != (b < 0))) {
            quotient--;
            remainder += b;
        }
        *resultPtr = opcode == INST_div ? quotient : remainder;
        return true;
    }
    case INST_rshift:
        if (b < 0) {
            return false;
        }
        *resultPtr = b >= 64 ? (a < 0 ? -1 : 0) : (a >> b);
        return true;
    case INST_lshift:
        if (b < 0 || b >= 63 || ((a << b) >> b) != a) {
            return false;
        }
        *resultPtr = a << b;
        return true;
    default:
        return false;
    }
}

// Fast double arithmetic for + - * /; false for a NaN result (an error the
// slow path reports).
static inline bool DoubleArith(int opcode, double a, double b, double *resultPtr)
{
    switch (opcode) {
    case INST_add: *resultPtr = a + b; break;
    case INST_sub: *resultPtr = a - b; break;
    case INST_mult: *resultPtr = a * b; break;
    case INST_div: *resultPtr = a / b; break;
    default: return false;
    }
    return !std::isnan(*resultPtr);
}

// NaN compares unequal to everything, as the comparison rules want.
template <typename T>
static inline bool CompareHolds(int opcode, T a, T b)
{
    switch (opcode) {
    case INST_eq: return a == b;
    case INST_neq: return a != b;
    case INST_lt: return a < b;
    case INST_gt: return a > b;
    case INST_le: return a <= b;
    default: return a >= b;
    }
}

// The truth of a numeric comparison when both operands allow it exactly.
static inline bool FastCompare(int opcode, Mox_Obj *leftObj, Mox_Obj *rightObj, bool *truthPtr)
{
    if (MoxIsInt(leftObj) && MoxIsInt(rightObj)) {
        *truthPtr = CompareHolds(opcode, MoxIntOf(leftObj), MoxIntOf(rightObj));
        return true;
    }
    double a, b;
    if (!IsPlainNumber(leftObj) || !IsPlainNumber(rightObj) || !ExactDouble(leftObj, &a)
            || !ExactDouble(rightObj, &b)) {
        return false;
    }
    *truthPtr = CompareHolds(opcode, a, b);
    return true;
}

[[gnu::always_inline]] static inline bool IsConditionalJump(int opcode)
{
    return opcode == INST_jumpTrue1 || opcode == INST_jumpFalse1 || opcode == INST_jumpTrue4
            || opcode == INST_jumpFalse4;
}

// The distance a conditional jump at pc moves for the given truth.
[[gnu::always_inline]] static inline int ConditionalJumpDistance(const unsigned char *pc, bool truth)
{
    bool isShort = *pc == INST_jumpTrue1 || *pc == INST_jumpFalse1;
    bool onTrue = *pc == INST_jumpTrue1 || *pc == INST_jumpTrue4;
    if (truth != onTrue) {
        return isShort ? 2 : 5;
    }
    return isShort ? MoxReadInt1(pc + 1) : MoxReadInt4(pc + 1);
}

static int UnsupportedInstruction(Mox_Interp *interp, int opcode)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("instruction \"%s\" is not supported by this engine",
            moxInstructionTable[opcode].name));
    Mox_SetErrorCode(interp, "MOX", "UNSUPPORTED", "INSTRUCTION", moxInstructionTable[opcode].name, nullptr);
    return MOX_ERROR;
}

// ---- helpers of the loop, list and variable-link instructions --------------------------------

// Decodes an OPND_IDX4 index against a list of count elements.
static int DecodeIndex(int encoded, int count)
{
    return encoded >= -1 ? encoded : count - 1 + (encoded + 2);
}

// The element at an encoded index, or "" when out of range; null when
// listObj is not a list (message in interp). Reference held.
static Mox_Obj *IndexImmediate(Mox_Interp *interp, Mox_Obj *listObj, int encoded)
{
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, listObj, &count, &elements) != MOX_OK) {
        return nullptr;
    }
    int index = DecodeIndex(encoded, count);
    Mox_Obj *elemObj = index >= 0 && index < count ? elements[index] : Mox_NewObj();
    Mox_IncrRefCount(elemObj);
    return elemObj;
}

static Mox_Obj *RangeImmediate(Mox_Interp *interp, Mox_Obj *listObj, int encodedFirst, int encodedLast)
{
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, listObj, &count, &elements) != MOX_OK) {
        return nullptr;
    }
    int first = DecodeIndex(encodedFirst, count), last = DecodeIndex(encodedLast, count);
    if (first < 0) {
        first = 0;
    }
    if (last >= count) {
        last = count - 1;
    }
    Mox_Obj *resultObj;
    if (first == 0 && last == count - 1) {
        resultObj = listObj->type == &moxListType ? listObj : MoxListObjCopy(interp, listObj);
    } else {
        resultObj = first > last ? Mox_NewObj() : Mox_NewListObj(last - first + 1, elements + first);
    }
    Mox_IncrRefCount(resultObj);
    return resultObj;
}

// Makes each list temporary hold a private list, so the body cannot change
// the elements the loop hands out; resets the counter.
static int StartForeach(Mox_Interp *interp, ForeachInfo *infoPtr)
{
    for (int i = 0; i < infoPtr->listCount; i++) {
        Var *tempPtr = &interp->varFrame->locals[infoPtr->firstListTemp + i];
        Mox_Obj *copyObj = MoxListObjCopy(interp, tempPtr->value.objPtr);
        if (copyObj == nullptr) {
            return MOX_ERROR;
        }
        Mox_IncrRefCount(copyObj);
        Mox_DecrRefCount(tempPtr->value.objPtr);
        tempPtr->value.objPtr = copyObj;
    }
    Var *counterPtr = &interp->varFrame->locals[infoPtr->counterTemp];
    Mox_Obj *counterObj = Mox_NewWideIntObj(-1);
    Mox_IncrRefCount(counterObj);
    if (counterPtr->value.objPtr != nullptr) {
        Mox_DecrRefCount(counterPtr->value.objPtr);
    }
    counterPtr->value.objPtr = counterObj;
    counterPtr->flags = 0;
    return MOX_OK;
}

// Assigns the next iteration's variables: 1 when the loop goes on, 0 when
// it is done, -1 on an error (message in interp). May run scripts (traces).
static int StepForeach(Mox_Interp *interp, ForeachInfo *infoPtr)
{
    Var *locals = interp->varFrame->locals;
    Mox_Obj *counterObj = locals[infoPtr->counterTemp].value.objPtr;
    int64_t iteration = MoxIntOf(counterObj) + 1;
    Mox_SetWideIntObj(counterObj, iteration);  // the temporary is its only holder
    bool goesOn = false;
    for (int i = 0; i < infoPtr->listCount && !goesOn; i++) {
        int count;
        Mox_Obj **elements;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, locals[infoPtr->firstListTemp + i].value.objPtr, &count,
                &elements));
        goesOn = iteration * infoPtr->varLists[i]->varCount < count;
    }
    if (!goesOn) {
        return 0;
    }
    for (int i = 0; i < infoPtr->listCount; i++) {
        ForeachVarList *varListPtr = infoPtr->varLists[i];
        int64_t first = iteration * varListPtr->varCount;
        for (int v = 0; v < varListPtr->varCount; v++) {
            int count;
            Mox_Obj **elements;
            locals = interp->varFrame->locals;
            MoxCannotFail(Mox_ListObjGetElements(nullptr, locals[infoPtr->firstListTemp + i].value.objPtr, &count,
                    &elements));
            Mox_Obj *valueObj = first + v < count ? elements[first + v] : Mox_NewObj();
            Mox_IncrRefCount(valueObj);
            Var *varPtr = &locals[varListPtr->varIndexes[v]];
            if (MoxIsVarScalar(varPtr) && !(varPtr->flags & (VAR_TRACED_WRITE | VAR_DEAD_HASH))) {
                Mox_Obj *oldObj = varPtr->value.objPtr;
                varPtr->value.objPtr = valueObj;   // takes the reference
                if (oldObj != nullptr) {
                    Mox_DecrRefCount(oldObj);
                }
                continue;
            }
            Mox_Obj *setObj = WriteLocal(interp, static_cast<unsigned>(varListPtr->varIndexes[v]), nullptr,
                    valueObj, 0);
            Mox_DecrRefCount(valueObj);
            if (setObj == nullptr) {
                Mox_Obj *nameObj = MoxLocalName(interp, varListPtr->varIndexes[v]);
                Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (setting %s loop variable \"%s\")",
                        infoPtr->isCollecting ? "lmap" : "foreach",
                        nameObj != nullptr ? Mox_GetString(nameObj) : ""));
                return -1;
            }
            Mox_DecrRefCount(setObj);
        }
    }
    return 1;
}

// The lset instructions change the list in place when the only other holder
// is the plain variable (local, or named on the stack) the following store
// writes back to: the variable lets go for the duration (and gets it back on
// failure).
static Var *LsetTargetVar(Mox_Interp *interp, const unsigned char *nextPc, Mox_Obj *listObj, Mox_Obj *nameObj)
{
    if (listObj->refCount != 2) {
        return nullptr;
    }
    Var *varPtr;
    CallFrame *framePtr = interp->varFrame;
    if (*nextPc == INST_storeScalar1 || *nextPc == INST_storeScalar4) {
        unsigned index = *nextPc == INST_storeScalar1 ? nextPc[1] : MoxReadUInt4(nextPc + 1);
        if (framePtr == nullptr || index >= static_cast<unsigned>(framePtr->localCount)) {
            return nullptr;
        }
        varPtr = &framePtr->locals[index];
    } else if (*nextPc == INST_storeStk || *nextPc == INST_storeScalarStk) {
        // A variable by name (global-level code): the same, once found.
        varPtr = MoxCachedNamespaceVar(interp, nameObj);
        if (varPtr == nullptr || (varPtr->flags & VAR_LINK)) {
            Var *arrayPtr = nullptr;
            varPtr = MoxObjLookupVarEx(interp, nameObj, nullptr, 0, "set", 0, 0, &arrayPtr);
            if (varPtr == nullptr || arrayPtr != nullptr) {
                return nullptr;
            }
        }
    } else {
        return nullptr;
    }
    if (!MoxIsVarScalar(varPtr) || (varPtr->flags & (VAR_ALL_TRACES | VAR_DEAD_HASH))
            || varPtr->value.objPtr != listObj) {
        return nullptr;
    }
    return varPtr;
}

// lset with one index: an integer index inside an unshared list replaces
// the element in place; anything else goes to the generic routine. The
// resulting list with a reference held, or null (error in interp).
static Mox_Obj *LsetOne(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *indexObj, Mox_Obj *valueObj)
{
    int count;
    Mox_Obj **elements;
    if (!MoxIsInt(indexObj) || listObj->type != &moxListType || Mox_IsShared(listObj)
            || Mox_ListObjGetElements(nullptr, listObj, &count, &elements) != MOX_OK
            || MoxIntOf(indexObj) < 0 || MoxIntOf(indexObj) >= count) {
        return MoxLsetList(interp, listObj, indexObj, valueObj);
    }
    if (MoxListObjSetElement(interp, listObj, static_cast<int>(MoxIntOf(indexObj)), valueObj) != MOX_OK) {
        return nullptr;
    }
    if (listObj->stringRep != nullptr) {
        Mox_InvalidateStringRep(listObj);
    }
    Mox_IncrRefCount(listObj);
    return listObj;
}

// Runs the command procedure of a variable-linking command on words made
// here, so that the instruction reports exactly what the command would.
static int LinkByCommand(Mox_Interp *interp, Mox_ObjCmdProc *proc, const char *cmdName, int objc,
        Mox_Obj **wordv)
{
    Mox_Obj *words[5];
    words[0] = Mox_NewStringObj(cmdName, -1);
    for (int i = 1; i < objc; i++) {
        words[i] = wordv[i - 1];
    }
    for (int i = 0; i < objc; i++) {
        Mox_IncrRefCount(words[i]);
    }
    int code = proc(nullptr, interp, objc, words);
    for (int i = 0; i < objc; i++) {
        Mox_DecrRefCount(words[i]);
    }
    return code;
}

// Makes local localIndex a link to the variable otherObj names in the
// namespace nsObj names, as namespace upvar does.
static int LinkNamespaceVar(Mox_Interp *interp, Mox_Obj *nsObj, Mox_Obj *otherObj, int localIndex)
{
    Namespace *nsPtr;
    if (MoxGetNamespaceFromObj(interp, nsObj, &nsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    CallFrame *framePtr = interp->varFrame;
    Namespace *savedNsPtr = framePtr->namespacePtr;
    framePtr->namespacePtr = nsPtr;
    Var *arrayPtr;
    Var *otherPtr = MoxObjLookupVarEx(interp, otherObj, nullptr, MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG, "access", 1, 1,
            &arrayPtr);
    framePtr->namespacePtr = savedNsPtr;
    if (otherPtr == nullptr) {
        return MOX_ERROR;
    }
    MoxHoldVar(otherPtr);
    int code = MoxPtrObjMakeUpvar(interp, otherPtr, MoxLocalName(interp, localIndex), 0, localIndex);
    MoxReleaseVar(otherPtr);
    return code;
}

// "array exists" answered by the command itself (array traces run as it
// runs them); the answer with a reference held, or null.
static Mox_Obj *ArrayExistsByCommand(Mox_Interp *interp, Mox_Obj *nameObj)
{
    const MoxSubcommand *subPtr = moxArraySubcommands;
    while (strcmp(subPtr->name, "exists") != 0) {
        subPtr++;
    }
    Mox_Obj *words[2] = {Mox_NewStringObj("array exists", -1), nameObj};
    return ResultOfCommand(interp, subPtr->proc, 2, words);
}

// ---- exception processing and leaving -------------------------------------------------------

// The innermost range containing pcOffset; with catchOnly, catch ranges only.
static ExceptionRange *InnermostRange(ByteCode *codePtr, int pcOffset, bool catchOnly)
{
    for (int i = codePtr->rangeCount - 1; i >= 0; i--) {
        ExceptionRange *rangePtr = &codePtr->ranges[i];
        if (pcOffset >= rangePtr->codeFrom && pcOffset < rangePtr->codeFrom + rangePtr->codeLength
                && (!catchOnly || rangePtr->type == RANGE_CATCH)) {
            return rangePtr;
        }
    }
    return nullptr;
}

// Between an inner command and the command around it: if the inner one lies
// in a body that the outer command's compiler inlined, adds the line the
// command itself adds for its body.
static void NoteEnclosingBody(Mox_Interp *interp, ByteCode *codePtr, int pcOffset, int outerIndex, int innerSrcFrom)
{
    for (int k = 0; k < codePtr->auxCount; k++) {
        if (codePtr->auxData[k].type != &moxBodyNoteType) {
            continue;
        }
        auto *notePtr = static_cast<const BodyNote *>(codePtr->auxData[k].clientData);
        if (notePtr->cmdIndex != outerIndex || pcOffset < notePtr->codeFrom || pcOffset >= notePtr->codeTo) {
            continue;
        }
        if (notePtr->label == nullptr) {
            return;
        }
        if (!notePtr->hasLine) {
            Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    %s)", notePtr->label));
            return;
        }
        int line = interp->errorLine;       // no inner command: the line as it stands
        if (innerSrcFrom >= 0) {
            line = 1;
            for (int p = notePtr->srcFrom; p < innerSrcFrom; p++) {
                line += codePtr->source[p] == '\n';
            }
            interp->errorLine = line;
        }
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    %s line %d)", notePtr->label, line));
        return;
    }
}

// A body run inside a catch range is a script of its own to the command
// that runs it: the error line counts from the body's first line.
static void RebaseCaughtLine(Mox_Interp *interp, ByteCode *codePtr, int pcOffset, int floorOffset, int srcFrom)
{
    const BodyNote *bestPtr = nullptr;
    for (int k = 0; k < codePtr->auxCount; k++) {
        if (codePtr->auxData[k].type != &moxBodyNoteType) {
            continue;
        }
        auto *notePtr = static_cast<const BodyNote *>(codePtr->auxData[k].clientData);
        if (!notePtr->isCaught || notePtr->codeFrom < floorOffset || pcOffset < notePtr->codeFrom
                || pcOffset >= notePtr->codeTo || notePtr->srcFrom > srcFrom) {
            continue;
        }
        if (bestPtr == nullptr || notePtr->codeFrom > bestPtr->codeFrom) {
            bestPtr = notePtr;
        }
    }
    if (bestPtr == nullptr) {
        return;
    }
    int line = 1;
    for (int p = bestPtr->srcFrom; p < srcFrom; p++) {
        line += codePtr->source[p] == '\n';
    }
    interp->errorLine = line;
}

// Logs the command at pc and every command enclosing it, innermost first,
// down to the start of the catch range (if any) that will take the error:
// a failed substitution reports the command around it too. With
// skipInnermost the command at pc has logged itself (it raised the error
// with its information given), as a command that fails that way does.
static void LogCommandsAtPc(Mox_Interp *interp, ByteCode *codePtr, const unsigned char *pc, int floorOffset,
        int floorIndex, bool isCaught, bool skipInnermost)
{
    int pcOffset = static_cast<int>(pc - codePtr->codeBase);
    struct Found {
        int codeFrom, srcFrom, srcLength, index;
    };
    constexpr int MAX_SHOWN = 64;
    Found found[MAX_SHOWN];
    int count = 0;
    const unsigned char *codeDelta = codePtr->codeDeltas, *codeLength = codePtr->codeLengths;
    const unsigned char *srcDelta = codePtr->srcDeltas, *srcLength = codePtr->srcLengths;
    int codeOffset = 0, srcOffset = 0;
    for (int i = 0; i < codePtr->commandCount; i++) {
        auto next = [](const unsigned char **p) {
            const unsigned char *q = *p;
            if (*q == 0xFF) {
                *p = q + 5;
                return MoxReadInt4(q + 1);
            }
            *p = q + 1;
            return static_cast<int>(static_cast<signed char>(*q));
        };
        codeOffset += next(&codeDelta);
        int numCode = next(&codeLength);
        srcOffset += next(&srcDelta);
        int numSrc = next(&srcLength);
        if (codeOffset > pcOffset) {
            break;
        }
        if (codeOffset + numCode <= pcOffset || codeOffset < floorOffset || i < floorIndex) {
            continue;
        }
        if (count < MAX_SHOWN) {
            found[count++] = {codeOffset, srcOffset, numSrc, i};
        }
    }
    if (count > 0 && !skipInnermost) {
        // Failing in an inlined body between its commands (a limit seen at
        // a backward jump): the command reports its body, then itself.
        NoteEnclosingBody(interp, codePtr, pcOffset, found[count - 1].index, -1);
    }
    for (int i = count - 1; i >= 0; i--) {
        if (interp->flags & ERR_ALREADY_LOGGED) {
            break;
        }
        // No pc: the error stack then names the command text, as direct
        // evaluation does, until the inner-context list is reported.
        if (i < count - 1 || !skipInnermost) {
            (void)MoxLogCommandInfo(interp, codePtr->source, codePtr->source + found[i].srcFrom,
                    found[i].srcLength, nullptr, nullptr);
        }
        if (i > 0) {
            NoteEnclosingBody(interp, codePtr, pcOffset, found[i - 1].index, found[i].srcFrom);
        }
    }
    if (isCaught && count > 0 && (count > 1 || !skipInnermost)) {
        RebaseCaughtLine(interp, codePtr, pcOffset, floorOffset, found[0].srcFrom);
    }
}

static void DropExpansions(ExecRecord *rec, int aboveDepth)
{
    while (rec->expansions != nullptr && rec->expansions->depth >= aboveDepth) {
        ExpandMark *markPtr = rec->expansions;
        rec->expansions = markPtr->next;
        Mox_Free(markPtr);
    }
}

static void PopTo(ExecRecord *rec, int depth)
{
    Mox_Obj **base = OperandBase(rec);
    while (rec->depth > depth) {
        Mox_DecrRefCount(base[rec->depth]);
        rec->depth--;
    }
}

// Finishes the execution: releases everything and returns the code.
static int LeaveEngine(Mox_Interp *interp, ExecRecord *rec, int code)
{
    // The CmdFrame is unlinked whenever control returns.
    DropExpansions(rec, INT_MIN);
    PopTo(rec, 0);
    if (rec->depth < 0) {
        fprintf(stderr, "\nMoxNRExecuteByteCode: abnormal return at pc %u: stack top %d < entry stack top %d\n",
                static_cast<unsigned>(rec->pc - rec->codePtr->codeBase), rec->depth, 0);
        Mox_Panic("MoxNRExecuteByteCode execution failure: end stack top < start stack top");
    }
    MoxReleaseByteCode(rec->codePtr);
    StackFreeWords(interp->execEnv, rec);
    return code;
}

// Handles a non-OK code raised at pc. Returns true with rec->pc set when
// execution continues in this bytecode; false when the engine must leave
// with *codePtr.
// The command owning catch range rangeIndex when the range only raises
// its errors again, else -1.
static int RethrowOwner(ByteCode *codePtr, int rangeIndex)
{
    for (int k = 0; k < codePtr->auxCount; k++) {
        if (codePtr->auxData[k].type == &moxRethrowNoteType
                && static_cast<const RethrowNote *>(codePtr->auxData[k].clientData)->range == rangeIndex) {
            return static_cast<const RethrowNote *>(codePtr->auxData[k].clientData)->ownerIndex;
        }
    }
    return -1;
}

// The operand depth the targets of loop range rangeIndex expect; without
// a note (a loop inside an expansion), what the failed call leaves.
static int LoopTargetDepth(ExecRecord *rec, int rangeIndex)
{
    ByteCode *codePtr = rec->codePtr;
    for (int k = 0; k < codePtr->auxCount; k++) {
        if (codePtr->auxData[k].type != &moxLoopDepthType) {
            continue;
        }
        auto *notePtr = static_cast<const LoopDepthNote *>(codePtr->auxData[k].clientData);
        if (notePtr->range == rangeIndex && notePtr->stackDepth <= rec->depth) {
            DropExpansions(rec, notePtr->stackDepth);
            return notePtr->stackDepth;
        }
    }
    return rec->depth - rec->cleanup;
}

static bool ProcessException(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, int *codePtr)
{
    ByteCode *codePtr2 = rec->codePtr;
    int code = *codePtr;
    int pcOffset = static_cast<int>(pc - codePtr2->codeBase);
    if (code == MOX_BREAK || code == MOX_CONTINUE) {
        ExceptionRange *rangePtr = InnermostRange(codePtr2, pcOffset, false);
        if (rangePtr != nullptr && rangePtr->type == RANGE_LOOP
                && (code == MOX_BREAK || rangePtr->continueTarget != -1)) {
            PopTo(rec, LoopTargetDepth(rec, static_cast<int>(rangePtr - codePtr2->ranges)));
            rec->cleanup = 0;
            rec->pc = codePtr2->codeBase + (code == MOX_BREAK ? rangePtr->breakTarget : rangePtr->continueTarget);
            Mox_ResetResult(interp);
            *codePtr = MOX_OK;
            return true;
        }
    }
    if (interp->execEnv->rewind) {
        return false;
    }
    ExceptionRange *catchPtr = rec->catchDepth > 0 ? InnermostRange(codePtr2, pcOffset, true) : nullptr;
    // A cancel or an exceeded limit passes every catch: the error is then
    // logged as far out as it goes.
    bool willCatch = catchPtr != nullptr && Mox_Canceled(interp, 0) != MOX_ERROR && !Mox_LimitExceeded(interp);
    if (catchPtr == nullptr && rec->isTopLevel) {
        if (code == MOX_RETURN) {
            code = MoxUpdateReturnInfo(interp);
        }
        if (code != MOX_OK && code != MOX_ERROR && !rec->allowExceptions) {
            MoxProcessUnexpectedResult(interp, code);
            code = MOX_ERROR;
        }
        *codePtr = code;
    }
    if (code == MOX_ERROR) {
        bool isLogged = (interp->flags & ERR_ALREADY_LOGGED) != 0;
        interp->flags &= ~ERR_ALREADY_LOGGED;
        int floorOffset = willCatch ? catchPtr->codeFrom : 0;
        int floorIndex = willCatch ? RethrowOwner(codePtr2, static_cast<int>(catchPtr - codePtr2->ranges)) : -1;
        if (floorIndex >= 0) {
            floorOffset = 0;
        }
        LogCommandsAtPc(interp, codePtr2, pc, floorOffset, floorIndex, willCatch, isLogged);
        rec->checkInterp = 1;
    }
    interp->flags &= ~ERR_ALREADY_LOGGED;
    if (code == MOX_OK) {
        return false;
    }
    int catchStackDepth = rec->catchDepth > 0 ? static_cast<int>(CatchBase(rec)[rec->catchDepth - 1]) : 0;
    DropExpansions(rec, rec->catchDepth > 0 ? catchStackDepth + 1 : INT_MIN);
    if (!willCatch) {
        return false;
    }
    PopTo(rec, catchStackDepth);
    rec->cleanup = 0;
    rec->pc = codePtr2->codeBase + catchPtr->catchTarget;
    return true;
}

// ---- the engine loop ----------------------------------------------------------------------------

static void PushCmdFrame(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc)
{
    CmdFrame *cfPtr = &rec->cmdFrame;
    cfPtr->next = interp->cmdFrame;
    cfPtr->frame = interp->frame;
    cfPtr->pc = pc;
    cfPtr->cmd = nullptr;               // found from pc only when asked (MoxGetSourceFromFrame)
    cfPtr->numBytes = 0;
    interp->cmdFrame = cfPtr;
}

void MoxGetSourceFromFrame(CmdFrame *cfPtr)
{
    if ((cfPtr->kind != MOX_LOCATION_BC && cfPtr->kind != MOX_LOCATION_PREBC) || cfPtr->cmd != nullptr
            || cfPtr->codePtr == nullptr || cfPtr->pc == nullptr) {
        return;
    }
    auto *codePtr = static_cast<ByteCode *>(const_cast<void *>(cfPtr->codePtr));
    int numBytes = 0;
    cfPtr->cmd = MoxGetSrcInfoForPc(cfPtr->pc, codePtr, &numBytes, nullptr, nullptr);
    cfPtr->numBytes = cfPtr->cmd != nullptr ? numBytes : 0;
}

// Periodic work: asynchronous handlers, cancellation and resource limits.
[[gnu::cold]] static int PollInterp(Mox_Interp *interp, int code)
{
    if (*interp->asyncReady) {
        code = Mox_AsyncInvoke(interp, code);
        if (code == MOX_ERROR) {
            return code;
        }
    }
    if (interp->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND)) {
        if (Mox_Canceled(interp, MOX_LEAVE_ERR_MSG) == MOX_ERROR) {
            return MOX_ERROR;
        }
    }
    // MoxLimitPoll also counts rounds of a loop that runs no command, which
    // inline-compiled loops can be.
    if (interp->limits != nullptr && MoxLimitsActive(interp) && MoxLimitPoll(interp) != MOX_OK) {
        return MOX_ERROR;
    }
    return code;
}

// Saves the state of a call of the words on top of the stack: the record
// waits for the call's outcome (FinishCall).
static void BeginCall(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, int numBytes, int objc,
        Mox_Obj **tos)
{
    Mox_Obj **base = OperandBase(rec);
    rec->pc = pc + numBytes;
    rec->depth = static_cast<int>(tos - base);
    rec->cleanup = objc;
    PushCmdFrame(interp, rec, pc);
}

// Saves the state and hands the words on top of the stack to the trampoline.
// cmdPtr, when not null, is the command they name, already looked up.
static int CallOut(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, int numBytes, int objc,
        Mox_Obj **tos, Command *cmdPtr = nullptr)
{
    Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
    BeginCall(interp, rec, pc, numBytes, objc, tos);
    if (objc == 0) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    return MoxNREvalObjv(interp, objc, tos - objc + 1, MOX_EVAL_NOERR | MOX_EVAL_SOURCE_IN_FRAME, cmdPtr);
}

// Takes the outcome of the call the record waited for: its CmdFrame is
// unlinked, and the result replaces the words (MOX_OK) or pc is moved back
// into the calling instruction, to which the failure belongs. valueObj, when
// not null, is the result (its reference passes to the record), the
// interpreter's result being left empty.
[[gnu::always_inline]] static inline int FinishCallInline(Mox_Interp *interp, ExecRecord *rec, int result,
        Mox_Obj *valueObj)
{
    if (interp->execEnv->rewind) {
        result = MOX_ERROR;
    }
    if (valueObj != nullptr && result != MOX_OK) {
        Mox_SetObjResult(interp, valueObj);
        Mox_DecrRefCount(valueObj);
        valueObj = nullptr;
    }
    CmdFrame *cfPtr = &rec->cmdFrame;
    if (cfPtr->cmdObj != nullptr) {
        Mox_DecrRefCount(cfPtr->cmdObj);
        cfPtr->cmdObj = nullptr;
    }
    interp->cmdFrame = cfPtr->next;
    if (rec->codePtr->flags & BC_NEEDS_RECOMPILE) {
        interp->flags |= ERR_ALREADY_LOGGED;
        rec->codePtr->flags &= ~BC_NEEDS_RECOMPILE;
    }
    rec->checkInterp = 1;
    if (result == MOX_OK) {
        if (valueObj == nullptr) {
            valueObj = MoxTakeObjResult(interp);
        } else {
            const Mox_Obj *resultObj = interp->result;
            if (resultObj->refCount != 1 || resultObj->stringRep != moxEmptyStringRep || resultObj->type != nullptr
                    || interp->legacyResult[0] != '\0' || interp->legacyResultFree != MOX_STATIC) {
                MoxClearObjResult(interp);
            }
        }
        PopTo(rec, rec->depth - rec->cleanup);
        rec->cleanup = 0;
        if (*rec->pc == INST_pop) {
            Mox_DecrRefCount(valueObj);
            rec->pc++;
        } else {
            OperandBase(rec)[++rec->depth] = valueObj;
        }
        return MOX_OK;
    }
    rec->pc--;
    return result;
}

// The same, out of the engine loop's way.
static int FinishCall(Mox_Interp *interp, ExecRecord *rec, int result, Mox_Obj *valueObj = nullptr)
{
    return FinishCallInline(interp, rec, result, valueObj);
}

// Starts a procedure's current compiled body on this engine loop, in place
// of the trampoline steps of its call (whose effects are made here and in
// ReturnFromProc). The caller has begun the call. Returns the body's record,
// or null with *resultPtr the outcome when the call ended before the body.
static ExecRecord *EnterProc(Mox_Interp *interp, ExecRecord *rec, Proc *procPtr, ByteCode *bodyPtr,
        Namespace *nsPtr, int objc, Mox_Obj **objv, int *resultPtr)
{
    int result = MoxDirectCommandStart(interp);
    CallFrame *framePtr = nullptr;
    if (result == MOX_OK) {
        result = MoxDirectProcEnter(interp, procPtr, nsPtr, objc, objv, &framePtr);
    }
    if (result != MOX_OK) {
        *resultPtr = MoxDirectCommandEnd(interp, result);
        return nullptr;
    }
    ExecRecord *bodyRec = NewExecRecord(interp, bodyPtr);
    bodyRec->caller = rec;
    bodyRec->procPtr = procPtr;
    bodyRec->framePtr = framePtr;
    bodyRec->nameObj = objv[0];
    return bodyRec;
}

// Ends a body EnterProc started, with its code: returns the caller's record,
// which continues with *resultPtr; or null when the call must end on the
// trampoline (a tail call), *resultPtr then being the code to return to it.
// returnObj, when not null, is the body's value (with a reference), which
// would be the interpreter's result: the caller takes it without that step
// unless something may look at the result before.
static ExecRecord *ReturnFromProc(Mox_Interp *interp, ExecRecord *rec, int *resultPtr, Mox_Obj *returnObj)
{
    ExecRecord *callerRec = rec->caller;
    Proc *procPtr = rec->procPtr;
    CallFrame *framePtr = rec->framePtr;
    Mox_Obj *nameObj = rec->nameObj;
    int result = LeaveEngine(interp, rec, *resultPtr);
    Mox_Obj *tailObj;
    result = MoxDirectProcLeave(interp, procPtr, framePtr, nameObj, result, &tailObj);
    if (returnObj != nullptr && (tailObj != nullptr || *interp->asyncReady
            || (interp->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND)) || MoxLimitsActive(interp))) {
        Mox_SetObjResult(interp, returnObj);
        Mox_DecrRefCount(returnObj);
        returnObj = nullptr;
    }
    if (tailObj != nullptr) {
        // The tail call replaces the procedure in its call, as on the full path.
        Mox_NRAddCallback(interp, TEBCresume, callerRec, IntToPtr(1), nullptr, nullptr);
        MoxPushCommandEnd(interp);
        *resultPtr = MoxRunTailcall(interp, tailObj);
        return nullptr;
    }
    result = MoxDirectCommandEnd(interp, result);
    *resultPtr = FinishCall(interp, callerRec, result, returnObj);
    return callerRec;
}

// ---- helpers of the string, dict and introspection instructions ------------------------------

// An operand index: -1 or above is absolute, -2 is the last element and
// -2-n the element n before it.

// The characters first..last of the value, clamped; new value, refCount 0.
static Mox_Obj *CharRange(Mox_Obj *strObj, int numChars, int first, int last)
{
    if (first < 0) {
        first = 0;
    }
    if (last >= numChars) {
        last = numChars - 1;
    }
    return first > last ? Mox_NewObj() : Mox_GetRange(strObj, first, last);
}

// Character position of the first (or last) occurrence of the needle, or
// -1. Valid UTF-8 matches bytewise only at character boundaries.
static int FindString(Mox_Obj *needleObj, Mox_Obj *haystackObj, bool fromEnd)
{
    int needleBytes, haystackBytes;
    const char *needle = Mox_GetStringFromObj(needleObj, &needleBytes);
    const char *haystack = Mox_GetStringFromObj(haystackObj, &haystackBytes);
    if (needleBytes == 0 || needleBytes > haystackBytes) {
        return -1;
    }
    if (fromEnd) {
        for (int i = haystackBytes - needleBytes; i >= 0; i--) {
            if (memcmp(haystack + i, needle, static_cast<size_t>(needleBytes)) == 0) {
                return Mox_NumUtfChars(haystack, i);
            }
        }
        return -1;
    }
    const char *found = static_cast<const char *>(memmem(haystack, static_cast<size_t>(haystackBytes), needle,
            static_cast<size_t>(needleBytes)));
    return found == nullptr ? -1 : Mox_NumUtfChars(haystack, static_cast<int>(found - haystack));
}

// The string with every occurrence of source replaced, scanning on after
// each replacement; new value, refCount 0 (or the string itself).
static Mox_Obj *MapString(Mox_Obj *sourceObj, Mox_Obj *replacementObj, Mox_Obj *strObj)
{
    int sourceBytes, strBytes;
    const char *source = Mox_GetStringFromObj(sourceObj, &sourceBytes);
    const char *text = Mox_GetStringFromObj(strObj, &strBytes);
    if (sourceBytes == 0 || sourceBytes > strBytes) {
        return strObj;
    }
    Mox_Obj *resultObj = Mox_NewObj();
    int copied = 0;
    for (int i = 0; i + sourceBytes <= strBytes;) {
        if (memcmp(text + i, source, static_cast<size_t>(sourceBytes)) != 0) {
            i++;
            continue;
        }
        Mox_AppendToObj(resultObj, text + copied, i - copied);
        Mox_AppendObjToObj(resultObj, replacementObj);
        i += sourceBytes;
        copied = i;
    }
    if (copied == 0) {
        Mox_DecrRefCount((Mox_IncrRefCount(resultObj), resultObj));
        return strObj;
    }
    Mox_AppendToObj(resultObj, text + copied, strBytes - copied);
    return resultObj;
}

// The value at the key path of the dictionary; null on error (message in
// interp), as dict get reports it.
static Mox_Obj *DictGetPath(Mox_Interp *interp, Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[])
{
    Mox_Obj *innerObj = MoxTraceDictPath(interp, dictObj, keyc - 1, keyv, PATH_READ);
    if (innerObj == nullptr) {
        return nullptr;
    }
    Mox_Obj *valueObj;
    if (Mox_DictObjGet(interp, innerObj, keyv[keyc - 1], &valueObj) != MOX_OK) {
        return nullptr;
    }
    if (valueObj == nullptr) {
        const char *key = Mox_GetString(keyv[keyc - 1]);
        Mox_SetObjResult(interp, Mox_ObjPrintf("key \"%s\" not known in dictionary", key));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "DICT", key, nullptr);
    }
    return valueObj;
}

static bool DictHasPath(Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[])
{
    Mox_Obj *innerObj = MoxTraceDictPath(nullptr, dictObj, keyc - 1, keyv, PATH_EXISTS);
    Mox_Obj *valueObj = nullptr;
    if (innerObj != nullptr && innerObj != PATH_MISSING
            && Mox_DictObjGet(nullptr, innerObj, keyv[keyc - 1], &valueObj) != MOX_OK) {
        valueObj = nullptr;
    }
    return valueObj != nullptr;
}

// Whether the named variable exists, as info exists reads it: no traces run.
static bool VariableExists(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj)
{
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, part1Obj, part2Obj, 0, "access", 0, 0, &arrayPtr);
    while (varPtr != nullptr && (varPtr->flags & VAR_LINK)) {
        varPtr = varPtr->value.linkPtr;
    }
    return varPtr != nullptr && !MoxIsVarUndefined(varPtr);
}

// The full name of the command a name resolves to, or ""; new value.
static Mox_Obj *ResolvedCommandName(Mox_Interp *interp, Mox_Obj *nameObj)
{
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_Command token = Mox_FindCommand(interp, Mox_GetString(nameObj), nullptr, 0);
    if (token != nullptr) {
        Mox_GetCommandFullName(interp, token, resultObj);
    }
    return resultObj;
}

// The words of the call at a level, as info level reports them; null on
// error (message in interp).
static Mox_Obj *LevelArgs(Mox_Interp *interp, Mox_Obj *levelObj)
{
    Mox_Obj *objv[2] = {levelObj, levelObj};
    return ResultOfCommand(interp, MoxInfoLevelCmd, 2, objv);
}

// The end of an invokeReplace call of up to four words, which lived in the
// callback's own data: the rewrite is over and the prefix goes.
static int FinishReplaced(void *data[], Mox_Interp *interp, int result)
{
    interp->ensembleRewrite = {nullptr, 0, 0};
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[0]));
    return result;
}

// The same for more words, held in an array on the evaluation stack.
static int FinishReplacedOnStack(void *data[], Mox_Interp *interp, int result)
{
    interp->ensembleRewrite = {nullptr, 0, 0};
    auto **objv = static_cast<Mox_Obj **>(data[0]);
    Mox_Obj *prefixObj = objv[0];
    MoxStackFree(interp, objv);
    Mox_DecrRefCount(prefixObj);
    return result;
}

// invokeReplace: the typed words stay on the stack for the rewrite record
// while the command made of the prefix and the words after the first
// numRemoved runs. Its words are not a list value (that cost three list
// allocations per call, bench/programs/dicts.mox) but the data of the
// callback that ends the call, or an array on the evaluation stack; the
// callback record stays where it is until it runs, after the command.
static int InvokeReplaced(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, Mox_Obj **tos)
{
    int numWords = static_cast<int>(MoxReadUInt4(pc + 1));
    int numRemoved = pc[5];
    Mox_Obj *prefixObj = *tos;          // its stack reference goes to the end of the call
    Mox_Obj **words = tos - numWords;
    int objc = numWords - numRemoved + 1;
    tos--;
    Mox_Obj **base = OperandBase(rec);
    rec->pc = pc + 6;
    rec->depth = static_cast<int>(tos - base);
    rec->cleanup = numWords;
    Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
    PushCmdFrame(interp, rec, pc);
    // A command started here is never itself a redirection: a rewrite still
    // recorded belongs to an enclosing command whose script is running, and
    // this one starts a record of its own.
    interp->ensembleRewrite = {words, numRemoved, 1};
    Mox_Obj **objv;
    Mox_Obj **rest = words + numRemoved;
    if (objc <= 4) {
        Mox_NRAddCallback(interp, FinishReplaced, prefixObj, objc > 1 ? rest[0] : nullptr,
                objc > 2 ? rest[1] : nullptr, objc > 3 ? rest[2] : nullptr);
        objv = reinterpret_cast<Mox_Obj **>(MoxTopCallback(interp)->data);
    } else {
        objv = static_cast<Mox_Obj **>(MoxStackAlloc(interp, static_cast<int>(sizeof(Mox_Obj *)) * objc));
        objv[0] = prefixObj;
        memcpy(objv + 1, rest, sizeof(Mox_Obj *) * static_cast<size_t>(objc - 1));
        Mox_NRAddCallback(interp, FinishReplacedOnStack, objv, nullptr, nullptr, nullptr);
    }
    if (MoxLimitsActive(interp) && MoxLimitPoll(interp) != MOX_OK) [[unlikely]] {
        return MOX_ERROR;
    }
    return MoxNREvalObjv(interp, objc, objv, MOX_EVAL_INVOKE, nullptr);
}

// ---- dictionaries held in compiled locals -------------------------------------------------------

// The dictionary in a local, to be changed: the variable's own value when
// nobody else holds it, else a copy (a new dictionary when unset) that
// carries one reference (*isOwnedPtr). The variable is read without
// complaint, as the dict commands read it.
static Mox_Obj *LocalDictForUpdate(Mox_Interp *interp, unsigned index, bool *isOwnedPtr)
{
    Var *varPtr = LocalVar(interp, index);
    Mox_Obj *dictObj = MoxPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0, static_cast<int>(index));
    *isOwnedPtr = dictObj == nullptr || Mox_IsShared(dictObj);
    if (!*isOwnedPtr) {
        return dictObj;
    }
    dictObj = dictObj == nullptr ? Mox_NewDictObj() : Mox_DuplicateObj(dictObj);
    Mox_IncrRefCount(dictObj);
    return dictObj;
}

// Stores the changed dictionary back; the stored value with a reference,
// or null (message in interp). Releases an owned working copy.
static Mox_Obj *StoreLocalDict(Mox_Interp *interp, unsigned index, Mox_Obj *dictObj, bool isOwned, int code)
{
    Mox_Obj *storedObj = code == MOX_OK ? WriteLocal(interp, index, nullptr, dictObj, 0) : nullptr;
    if (isOwned) {
        Mox_DecrRefCount(dictObj);
    }
    return storedObj;
}

static Mox_Obj *LocalDictIncr(Mox_Interp *interp, unsigned index, Mox_Obj *keyObj, int increment)
{
    Var *varPtr = LocalVar(interp, index);
    Mox_Obj *dictObj = MoxPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0, static_cast<int>(index));
    int size;
    if (dictObj != nullptr && Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        return nullptr;
    }
    bool isOwned = dictObj == nullptr || Mox_IsShared(dictObj);
    if (dictObj == nullptr) {
        dictObj = Mox_NewDictObj();
    } else if (isOwned) {
        dictObj = Mox_DuplicateObj(dictObj);
        Mox_InvalidateStringRep(dictObj);  // the copy regenerates a canonical text
    }
    if (isOwned) {
        Mox_IncrRefCount(dictObj);
    }
    Mox_Obj *valueObj;
    int code = Mox_DictObjGet(interp, dictObj, keyObj, &valueObj);
    if (code == MOX_OK && valueObj != nullptr) {
        Mox_Obj *incrObj = Mox_NewWideIntObj(increment);
        Mox_IncrRefCount(incrObj);
        if (Mox_IsShared(valueObj)) {
            valueObj = Mox_DuplicateObj(valueObj);
            code = Mox_DictObjPut(interp, dictObj, keyObj, valueObj);
        }
        if (code == MOX_OK) {
            code = MoxIncrObj(interp, valueObj, incrObj);
        }
        Mox_DecrRefCount(incrObj);
    } else if (code == MOX_OK) {
        code = Mox_DictObjPut(interp, dictObj, keyObj, Mox_NewWideIntObj(increment));
    }
    if (code == MOX_OK) {
        Mox_InvalidateStringRep(dictObj);
    }
    return StoreLocalDict(interp, index, dictObj, isOwned, code);
}

static Mox_Obj *LocalDictAppend(Mox_Interp *interp, unsigned index, Mox_Obj *keyObj, Mox_Obj *valueObj, bool asList)
{
    bool isOwned;
    Mox_Obj *dictObj = LocalDictForUpdate(interp, index, &isOwned);
    int code;
    Mox_Obj *oldObj;
    if (asList) {
        code = Mox_DictObjGet(interp, dictObj, keyObj, &oldObj);
        if (code == MOX_OK && oldObj == nullptr) {
            code = Mox_DictObjPut(interp, dictObj, keyObj, Mox_NewListObj(1, &valueObj));
        } else if (code == MOX_OK) {
            int length;
            code = Mox_ListObjLength(interp, oldObj, &length);
            if (code == MOX_OK) {
                oldObj = MoxDictValueForUpdate(interp, dictObj, keyObj, &code);
            }
            if (code == MOX_OK) {
                code = Mox_ListObjAppendElement(interp, oldObj, valueObj);
            }
            Mox_InvalidateStringRep(dictObj);
        }
        return StoreLocalDict(interp, index, dictObj, isOwned, code);
    }
    oldObj = MoxDictValueForUpdate(interp, dictObj, keyObj, &code);
    if (code == MOX_OK && oldObj == nullptr) {
        oldObj = Mox_NewObj();
        code = Mox_DictObjPut(interp, dictObj, keyObj, oldObj);
    }
    if (code == MOX_OK) {
        Mox_AppendObjToObj(oldObj, valueObj);
        Mox_InvalidateStringRep(dictObj);
    }
    return StoreLocalDict(interp, index, dictObj, isOwned, code);
}

// The state of a compiled dict for/map loop, held as the value of a
// temporary local so that it is released with the frame at the latest.
struct DictIterState {
    Mox_DictSearch search;
    Mox_Obj *dictObj;
    bool isActive;
};

static void FreeDictIterator(Mox_Obj *objPtr)
{
    auto *statePtr = static_cast<DictIterState *>(objPtr->internalRep.asTwoPointers.first);
    if (statePtr->isActive) {
        Mox_DictObjDone(&statePtr->search);
    }
    Mox_DecrRefCount(statePtr->dictObj);
    Mox_Free(statePtr);
    objPtr->type = nullptr;
}

static void DupDictIterator(Mox_Obj *, Mox_Obj *copyPtr) { copyPtr->type = nullptr; }

static const Mox_ObjType dictIteratorType = {"dictIterator", FreeDictIterator, DupDictIterator, nullptr, nullptr};

static DictIterState *LocalIterator(Mox_Interp *interp, unsigned index)
{
    Var *varPtr = LocalVar(interp, index);
    Mox_Obj *iterObj = MoxIsVarScalar(varPtr) ? varPtr->value.objPtr : nullptr;
    if (iterObj == nullptr || iterObj->type != &dictIteratorType) {
        return nullptr;
    }
    return static_cast<DictIterState *>(iterObj->internalRep.asTwoPointers.first);
}

// Starts iterating dictObj into the local; false with the conversion's
// error. *doneObjPtr etc. get the first pair.
static int StartDictIteration(Mox_Interp *interp, unsigned index, Mox_Obj *dictObj, Mox_Obj **keyObjPtr,
        Mox_Obj **valueObjPtr, int *donePtr)
{
    if (LocalIterator(interp, index) != nullptr) {
        Mox_Panic("mis-issued dictFirst!");
    }
    auto *statePtr = static_cast<DictIterState *>(Mox_Alloc(sizeof(DictIterState)));
    if (Mox_DictObjFirst(interp, dictObj, &statePtr->search, keyObjPtr, valueObjPtr, donePtr) != MOX_OK) {
        Mox_Free(statePtr);
        return MOX_ERROR;
    }
    statePtr->dictObj = dictObj;
    statePtr->isActive = !*donePtr;
    Mox_IncrRefCount(dictObj);
    Mox_Obj *iterObj = Mox_NewObj();
    iterObj->internalRep.asTwoPointers.first = statePtr;
    iterObj->type = &dictIteratorType;
    Var *varPtr = LocalVar(interp, index);
    Mox_Obj *oldObj = varPtr->value.objPtr;
    varPtr->value.objPtr = iterObj;
    Mox_IncrRefCount(iterObj);
    if (oldObj != nullptr) {
        Mox_DecrRefCount(oldObj);
    }
    return MOX_OK;
}

static void EndDictIteration(Mox_Interp *interp, unsigned index)
{
    Var *varPtr = LocalVar(interp, index);
    if (MoxIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr) {
        Mox_Obj *oldObj = varPtr->value.objPtr;
        varPtr->value.objPtr = nullptr;
        Mox_DecrRefCount(oldObj);
    }
}

// Pushes value, key and the done flag of a dict for/map step.
#define PUSH_DICT_STEP(keyExpr, valueExpr, doneExpr) do {              \
        Mox_Obj *k_ = (keyExpr), *v_ = (valueExpr);                    \
        if (doneExpr) { k_ = v_ = Mox_NewObj(); }                      \
        Mox_IncrRefCount(v_); PUSH(v_);                                \
        Mox_IncrRefCount(k_); PUSH(k_);                                \
    } while (0)

// dictUpdateStart: each key's value goes into its variable; an absent key
// unsets the variable. The key list stays on the stack.
static int DictUpdateStart(Mox_Interp *interp, unsigned index, const DictUpdateInfo *infoPtr, Mox_Obj *keysObj)
{
    int keyc;
    Mox_Obj **keyv;
    if (Mox_ListObjGetElements(interp, keysObj, &keyc, &keyv) != MOX_OK) {
        return MOX_ERROR;
    }
    if (keyc != infoPtr->length) {
        Mox_Panic("dictUpdateStart argument length mismatch");
    }
    Mox_Obj *dictObj = MoxPtrGetVar(interp, LocalVar(interp, index), nullptr, nullptr, nullptr, MOX_LEAVE_ERR_MSG,
            static_cast<int>(index));
    int size;
    if (dictObj == nullptr || Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(dictObj);          // setting variables may run traces that replace it
    int code = MOX_OK;
    for (int i = 0; code == MOX_OK && i < keyc; i++) {
        Mox_Obj *valueObj;
        code = Mox_DictObjGet(interp, dictObj, keyv[i], &valueObj);
        if (code != MOX_OK) {
            break;
        }
        unsigned varIndex = static_cast<unsigned>(infoPtr->varIndices[i]);
        if (valueObj == nullptr) {
            if (MoxPtrUnsetVar(interp, LocalVar(interp, varIndex), nullptr, nullptr, nullptr, 0,
                    static_cast<int>(varIndex)) != MOX_OK) {
                Mox_ResetResult(interp);  // an absent variable is fine
            }
            continue;
        }
        Mox_Obj *storedObj = WriteLocal(interp, varIndex, nullptr, valueObj, 0);
        if (storedObj == nullptr) {
            code = MOX_ERROR;
        } else {
            Mox_DecrRefCount(storedObj);
        }
    }
    Mox_DecrRefCount(dictObj);
    return code;
}

// dictUpdateEnd: the variables go back into the dictionary (absent ones
// remove their keys); a dictionary variable that is gone writes nothing.
static int DictUpdateEnd(Mox_Interp *interp, unsigned index, const DictUpdateInfo *infoPtr, Mox_Obj *keysObj)
{
    int keyc;
    Mox_Obj **keyv;
    if (Mox_ListObjGetElements(interp, keysObj, &keyc, &keyv) != MOX_OK) {
        return MOX_ERROR;
    }
    if (keyc != infoPtr->length) {
        Mox_Panic("dictUpdateStart argument length mismatch");
    }
    Mox_Obj *dictObj = MoxPtrGetVar(interp, LocalVar(interp, index), nullptr, nullptr, nullptr, 0,
            static_cast<int>(index));
    if (dictObj == nullptr) {
        return MOX_OK;
    }
    Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
    int size;
    if (Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        Mox_DiscardInterpState(state);
        return MOX_ERROR;
    }
    bool isOwned = Mox_IsShared(dictObj);
    if (isOwned) {
        dictObj = Mox_DuplicateObj(dictObj);
        Mox_IncrRefCount(dictObj);
    }
    int code = MOX_OK;
    for (int i = 0; code == MOX_OK && i < keyc; i++) {
        unsigned varIndex = static_cast<unsigned>(infoPtr->varIndices[i]);
        Mox_Obj *valueObj = MoxPtrGetVar(interp, LocalVar(interp, varIndex), nullptr, nullptr, nullptr, 0,
                static_cast<int>(varIndex));
        if (valueObj == nullptr) {
            code = Mox_DictObjRemove(interp, dictObj, keyv[i]);
        } else {
            // The dictionary itself as a value would be a cycle: store a copy.
            code = Mox_DictObjPut(interp, dictObj, keyv[i], valueObj == dictObj ? Mox_DuplicateObj(valueObj) : valueObj);
        }
    }
    Mox_Obj *storedObj = code == MOX_OK ? WriteLocal(interp, index, nullptr, dictObj, 0) : nullptr;
    if (isOwned) {
        Mox_DecrRefCount(dictObj);
    }
    if (storedObj == nullptr) {
        Mox_DiscardInterpState(state);
        return MOX_ERROR;
    }
    Mox_DecrRefCount(storedObj);
    return Mox_RestoreInterpState(interp, state);
}

// Mox_DecrRefCount for the engine loop's macros and fast paths, forced
// inline: with the profile of the test suite the compiler called it out of
// line from 206 places in the loop, 8% of bench/programs/sieve.mox (perf
// record), and a forced wrapper did not change that.
[[gnu::always_inline]] static inline void DropRef(Mox_Obj *objPtr)
{
    if (objPtr->refCount-- <= 1) {
        MoxFreeObj(objPtr);
    }
}

#if defined(MOX_SWITCH_DISPATCH) || !defined(__GNUC__)
#define USE_SWITCH 1
#endif

// Runs rec from rec->pc. Returns the code to hand to the trampoline: either
// the engine finished (record freed) or it called out (record waiting).
static int ExecuteLoop(Mox_Interp *interp, ExecRecord *rec, int result)
{
    ByteCode *codePtr = rec->codePtr;
    Mox_Obj **base = OperandBase(rec);
    Mox_Obj **tos = base + rec->depth;
    const unsigned char *pc = rec->pc;
    Mox_Obj **constants = interp->execEnv->constants;
    unsigned instructionCount = 0;
    Mox_Obj *valueObj = nullptr;
    int opnd = 0;
    int invokeBytes = 0;
    Mox_Obj *returnObj = nullptr;

#define SAVE_STATE() (rec->depth = static_cast<int>(tos - base), rec->pc = pc)
#define PUSH(objExpr) (*++tos = (objExpr))
#define POP_DROP() DropRef(*tos--)
// Each instruction dispatches the next itself; only the instruction that
// completes a round of 64 goes through the periodic check.
#define NEXT(n) do {                                                           \
        pc += (n);                                                               \
        if ((++instructionCount & 63) == 0) [[unlikely]] { goto poll; }          \
        DISPATCH_NEXT();                                                         \
    } while (0)
#define ERROR_EXIT() do { result = MOX_ERROR; goto processException; } while (0)
// Pushes the value of the plain variable nameObj names and moves on; falls
// through when the full look-up is needed.
#define PUSH_PLAIN_VALUE_AND_NEXT(nameObj, n) do {                             \
        Var *plainPtr_ = MoxPlainCachedVar(interp, (nameObj), VAR_TRACED_READ);  \
        if (plainPtr_ != nullptr && plainPtr_->value.objPtr != nullptr) {     \
            Mox_IncrRefCount(plainPtr_->value.objPtr);                       \
            PUSH(plainPtr_->value.objPtr);                                   \
            NEXT(n);                                                         \
        }                                                                    \
    } while (0)
// Pushes a value that already carries its reference, fusing a following pop.
#define PUSH_RESULT_AND_NEXT(objExpr, n) do {                                  \
        Mox_Obj *pushedObj_ = (objExpr);                                         \
        if (pc[(n)] == INST_pop) { DropRef(pushedObj_); NEXT((n) + 1); }          \
        PUSH(pushedObj_); NEXT(n);                                               \
    } while (0)
// The result was written into one of the two operands on top.
#define REPLACE_TOP_WITH_OPERAND(resultObj_) do {                              \
        if ((resultObj_) == tos[0]) { DropRef(tos[-1]); tos[-1] = tos[0]; }      \
        else { DropRef(tos[0]); }                                                \
        tos--;                                                                   \
        NEXT(1);                                                                 \
    } while (0)
// Backward jumps poll the limits: a loop that runs no command would
// otherwise never reach a command limit.
#define JUMP_BY(distance_) do {                                                \
        int d_ = (distance_);                                                    \
        if (d_ < 0 && MoxLimitsActive(interp)) [[unlikely]] {                    \
            SAVE_STATE();                                                        \
            if (MoxLimitPoll(interp) != MOX_OK) { ERROR_EXIT(); }                \
        }                                                                        \
        NEXT(d_);                                                                \
    } while (0)
// The integer cases of the commonest operators, each compiled for its own
// opcode; everything else goes to the shared code of the operator family.
#define INT_ARITH(opcode_) do {                                                \
        int64_t r_;                                                              \
        if (MoxIsInt(tos[-1]) && MoxIsInt(tos[0])                                \
                && IntArith((opcode_), MoxIntOf(tos[-1]), MoxIntOf(tos[0]), &r_)) { \
            Mox_Obj *reuseObj_ = ReusableOperand(tos[-1], tos[0]);               \
            if (reuseObj_ == nullptr) { REPLACE_TOP(Mox_NewWideIntObj(r_), 1, 1); } \
            ClearStringRep(reuseObj_);                                           \
            reuseObj_->internalRep.asLong = r_;                                  \
            REPLACE_TOP_WITH_OPERAND(reuseObj_);                                 \
        }                                                                        \
        goto arithmetic;                                                         \
    } while (0)
#define INT_COMPARE_AND_JUMP(opcode_) do {                                     \
        if (MoxIsInt(tos[-1]) && MoxIsInt(tos[0]) && IsConditionalJump(pc[1])) { \
            bool truth_ = CompareHolds((opcode_), MoxIntOf(tos[-1]), MoxIntOf(tos[0])); \
            POP_DROP();                                                          \
            POP_DROP();                                                          \
            pc++;                                                                \
            JUMP_BY(ConditionalJumpDistance(pc, truth_));                        \
        }                                                                        \
        goto comparison;                                                         \
    } while (0)
#define REPLACE_TOP(objExpr, popCount, n) do {                                  \
        Mox_Obj *newObj_ = (objExpr);                                            \
        Mox_IncrRefCount(newObj_);                                               \
        for (int k_ = 0; k_ < (popCount); k_++) POP_DROP();                      \
        DropRef(*tos);                                                           \
        *tos = newObj_;                                                          \
        NEXT(n);                                                                 \
    } while (0)

#ifdef USE_SWITCH
#define CASE(name) case INST_##name:
#define DISPATCH() switch (*pc)
#define DISPATCH_NEXT() goto dispatchNoPoll
#else
#define CASE(name) L_##name:
    // Every byte value has an entry, the unknown ones the fatal error, so
    // that dispatching needs no range check.
#define BAD_OPCODES_10 &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, \
        &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode,
    static_assert(MOX_NUM_INSTRUCTIONS + 90 == 256, "one entry per byte value");
    static const void *const dispatchTable[256] = {
#define MOX_INSN(name, bytes, effect, kind1, kind2) &&L_##name,
#include "moxInstructions.def"
        BAD_OPCODES_10 BAD_OPCODES_10 BAD_OPCODES_10 BAD_OPCODES_10 BAD_OPCODES_10
        BAD_OPCODES_10 BAD_OPCODES_10 BAD_OPCODES_10 BAD_OPCODES_10
    };
#undef BAD_OPCODES_10
#define DISPATCH() goto *dispatchTable[*pc];
#define DISPATCH_NEXT() goto *dispatchTable[*pc]
#endif

    if (result != MOX_OK) {
        goto processException;
    }

dispatch:
    if ((instructionCount & 63) == 0) [[unlikely]] {
        goto poll;
    }
dispatchNoPoll:
#ifdef USE_SWITCH
    if (*pc >= MOX_NUM_INSTRUCTIONS) [[unlikely]] {
        goto badOpcode;
    }
#endif
    DISPATCH()
    {
    CASE(done)
        if (rec->caller != nullptr && tos > base) {
            returnObj = *tos--;          // straight to the caller: see ReturnFromProc
            SAVE_STATE();
            result = MOX_OK;
            goto leave;
        }
        if (tos > base) {
            Mox_SetObjResult(interp, *tos);
        }
        SAVE_STATE();
        result = MOX_OK;
        goto leave;
    CASE(push1)
        valueObj = codePtr->literals[pc[1]];
        if (pc[2] == INST_loadStk) {
            // A global-level read of a plain variable: the name is never pushed.
            PUSH_PLAIN_VALUE_AND_NEXT(valueObj, 3);
        }
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(2);
    CASE(push4)
        valueObj = codePtr->literals[MoxReadUInt4(pc + 1)];
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(5);
    CASE(pop)
        POP_DROP();
        NEXT(1);
    CASE(dup)
        Mox_IncrRefCount(*tos);
        tos[1] = *tos;
        tos++;
        NEXT(1);
    CASE(over)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        valueObj = tos[-opnd];
        if (pc[5] == INST_loadStk) {
            // The read of the variable an lset by name changes, as in push1.
            PUSH_PLAIN_VALUE_AND_NEXT(valueObj, 6);
        }
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(5);
    CASE(reverse) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        Mox_Obj **low = tos - opnd + 1, **high = tos;
        while (low < high) {
            Mox_Obj *swapObj = *low;
            *low++ = *high;
            *high-- = swapObj;
        }
        NEXT(5);
    }
    CASE(concat1) {
        opnd = pc[1];
        Mox_Obj *joinedObj = ConcatValues(tos - opnd + 1, opnd);
        for (int k = 0; k < opnd; k++) {
            POP_DROP();
        }
        PUSH(joinedObj);
        NEXT(2);
    }
    CASE(nop)
        while (*pc == INST_nop) {
            pc++;
        }
        DISPATCH_NEXT();
    CASE(startCommand)
        interp->commandCount += MoxReadUInt4(pc + 5);
        if (MoxLimitsActive(interp) && Mox_LimitReady(interp)) [[unlikely]] {
            // Inline-compiled commands count against the command limit as
            // invoked ones do, at their start.
            SAVE_STATE();
            if (Mox_LimitCheck(interp) != MOX_OK) {
                ERROR_EXIT();
            }
        }
        if (rec->checkInterp) {
            rec->checkInterp = 0;
            if ((codePtr->compileEpoch != static_cast<unsigned>(interp->compileEpoch)
                    || codePtr->namespaceEpoch != static_cast<unsigned>(codePtr->namespacePtr->resolverEpoch))
                    && !(codePtr->flags & BC_PRECOMPILED)) {
                SAVE_STATE();
                if (MoxInterpReady(interp) != MOX_OK) {
                    ERROR_EXIT();
                }
                codePtr->flags |= BC_NEEDS_RECOMPILE;
                int numBytes = 0;
                const char *cmdText = MoxGetSrcInfoForPc(pc, codePtr, &numBytes, nullptr, nullptr);
                PUSH(Mox_NewStringObj(cmdText, cmdText != nullptr ? numBytes : 0));
                Mox_IncrRefCount(*tos);
                pc += MoxReadInt4(pc + 1);
                rec->pc = pc;
                rec->depth = static_cast<int>(tos - base);
                rec->cleanup = 1;
                Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
                PushCmdFrame(interp, rec, pc);
                return MoxNREvalObjEx(interp, *tos, 0, nullptr, 0);
            }
        }
        pc += 9;
        DISPATCH_NEXT();

    CASE(invokeStk1)
        opnd = pc[1];
        invokeBytes = 2;
        goto invoke;
    CASE(invokeStk4)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        invokeBytes = 5;
    invoke: {
        // A plain command procedure or a procedure with a current body runs
        // from here: the trampoline steps of the call were most of the time
        // of bench/programs/fib.mox.
        SAVE_STATE();
        Mox_Obj **objv = tos - opnd + 1;
        Command *cmdPtr = opnd > 0 ? MoxDirectCommand(interp, objv[0]) : nullptr;
        if (cmdPtr == nullptr) {
            return CallOut(interp, rec, pc, invokeBytes, opnd, tos);
        }
        if (cmdPtr->nreProc == nullptr) {
            BeginCall(interp, rec, pc, invokeBytes, opnd, tos);
            result = MoxDirectCommandStart(interp);
            if (result == MOX_OK) {
#ifndef NDEBUG
                NRCallback *topPtr = MoxTopCallback(interp);
#endif
                result = cmdPtr->objProc(cmdPtr->objClientData, interp, opnd, objv);
                assert(MoxTopCallback(interp) == topPtr);   // such a command pushes no steps
            }
            result = FinishCall(interp, rec, MoxDirectCommandEnd(interp, result));
            pc = rec->pc;
            tos = base + rec->depth;
            if (result != MOX_OK) {
                goto processException;
            }
            goto dispatch;
        }
        auto *procPtr = static_cast<Proc *>(cmdPtr->objClientData);
        Namespace *nsPtr = nullptr;
        ByteCode *bodyPtr = cmdPtr->nreProc == MoxNRInterpProc && MoxCompiledEvalEnabled()
                ? MoxDirectProcBody(interp, procPtr, &nsPtr) : nullptr;
        if (bodyPtr == nullptr) {
            return CallOut(interp, rec, pc, invokeBytes, opnd, tos, cmdPtr);
        }
        BeginCall(interp, rec, pc, invokeBytes, opnd, tos);
        ExecRecord *bodyRec = EnterProc(interp, rec, procPtr, bodyPtr, nsPtr, opnd, objv, &result);
        if (bodyRec == nullptr) {
            result = FinishCall(interp, rec, result);
            pc = rec->pc;
            tos = base + rec->depth;
            if (result != MOX_OK) {
                goto processException;
            }
            goto dispatch;
        }
        rec = bodyRec;
        codePtr = rec->codePtr;
        base = OperandBase(rec);
        tos = base + rec->depth;
        pc = rec->pc;
        goto dispatch;
    }
    CASE(evalStk)
        SAVE_STATE();
        rec->pc = pc + 1;
        rec->cleanup = 1;
        Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
        PushCmdFrame(interp, rec, pc);
        return MoxNREvalObjEx(interp, *tos, 0, nullptr, 0);

    CASE(expandStart) {
        auto *markPtr = static_cast<ExpandMark *>(Mox_Alloc(sizeof(ExpandMark)));
        markPtr->next = rec->expansions;
        markPtr->depth = static_cast<int>(tos - base);
        markPtr->addedWords = 0;
        rec->expansions = markPtr;
        NEXT(1);
    }
    CASE(expandStkTop) {
        int numElements;
        Mox_Obj **elements;
        SAVE_STATE();
        if (Mox_ListObjGetElements(interp, *tos, &numElements, &elements) != MOX_OK) {
            ERROR_EXIT();
        }
        Mox_Obj *listObj = *tos--;
        if (numElements > 1) {
            rec->expansions->addedWords += numElements - 1;
            rec->depth = static_cast<int>(tos - base);
            ExecRecord *moved = GrowRecord(interp, rec, numElements);
            if (moved != rec) {
                rec = moved;
                base = OperandBase(rec);
                tos = base + rec->depth;
            }
        }
        for (int k = 0; k < numElements; k++) {
            Mox_IncrRefCount(elements[k]);
            PUSH(elements[k]);
        }
        Mox_DecrRefCount(listObj);
        NEXT(5);
    }
    CASE(invokeExpanded) {
        ExpandMark *markPtr = rec->expansions;
        rec->expansions = markPtr->next;
        int objc = static_cast<int>(tos - base) - markPtr->depth;
        Mox_Free(markPtr);
        if (objc == 0) {
            valueObj = Mox_NewObj();
            Mox_IncrRefCount(valueObj);
            PUSH_RESULT_AND_NEXT(valueObj, 1);
        }
        opnd = objc;
        invokeBytes = 1;
        goto invoke;
    }
    CASE(expandDrop) {
        ExpandMark *markPtr = rec->expansions;
        rec->expansions = markPtr->next;
        while (tos - base > markPtr->depth) {
            POP_DROP();
        }
        Mox_Free(markPtr);
        NEXT(1);
    }

    CASE(loadScalar1) {
        // A plain local, the commonest read of procedure bodies: directly.
        Var *varPtr = PlainLocal(interp, pc[1], VAR_TRACED_READ);
        if (varPtr != nullptr && varPtr->value.objPtr != nullptr) {
            valueObj = varPtr->value.objPtr;
            Mox_IncrRefCount(valueObj);
            PUSH(valueObj);
            NEXT(2);
        }
        opnd = pc[1];
        goto loadScalar;
    }
    CASE(loadScalar4)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
    loadScalar:
        SAVE_STATE();
        valueObj = ReadLocal(interp, static_cast<unsigned>(opnd));
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        PUSH(valueObj);
        NEXT(*pc == INST_loadScalar1 ? 2 : 5);
    CASE(loadArray1)
        opnd = pc[1];
        goto loadArray;
    CASE(loadArray4)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
    loadArray:
        SAVE_STATE();
        valueObj = ReadLocalElement(interp, static_cast<unsigned>(opnd), *tos);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(*pc == INST_loadArray1 ? 2 : 5);
    CASE(loadScalarStk)
    CASE(loadStk) {
        Var *varPtr = MoxPlainCachedVar(interp, *tos, VAR_TRACED_READ);
        if (varPtr != nullptr && varPtr->value.objPtr != nullptr) {
            valueObj = varPtr->value.objPtr;
            Mox_IncrRefCount(valueObj);
        } else {
            SAVE_STATE();
            valueObj = ReadNamed(interp, *tos, nullptr);
            if (valueObj == nullptr) {
                ERROR_EXIT();
            }
        }
        DropRef(*tos);
        *tos = valueObj;
        NEXT(1);
    }
    CASE(loadArrayStk)
        SAVE_STATE();
        valueObj = ReadNamed(interp, tos[-1], tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(1);

    CASE(storeScalar1) {
        Var *varPtr = PlainLocal(interp, pc[1], VAR_TRACED_WRITE);
        if (varPtr != nullptr) {
            valueObj = *tos;            // the operand's reference becomes the result's
            Mox_Obj *oldObj = varPtr->value.objPtr;
            Mox_IncrRefCount(valueObj);
            varPtr->value.objPtr = valueObj;
            if (oldObj != nullptr) {
                DropRef(oldObj);
            }
            tos--;
            PUSH_RESULT_AND_NEXT(valueObj, 2);
        }
        opnd = pc[1];
        goto storeScalar;
    }
    CASE(storeScalar4)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
    storeScalar: {
        SAVE_STATE();
        int length = *pc == INST_storeScalar1 ? 2 : 5;
        valueObj = WriteLocal(interp, static_cast<unsigned>(opnd), nullptr, *tos, 0);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, length);
    }
    CASE(storeArray1)
        opnd = pc[1];
        goto storeArray;
    CASE(storeArray4)
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
    storeArray: {
        SAVE_STATE();
        int length = *pc == INST_storeArray1 ? 2 : 5;
        valueObj = WriteLocal(interp, static_cast<unsigned>(opnd), tos[-1], tos[0], 0);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, length);
    }
    CASE(storeScalarStk)
    CASE(storeStk) {
        Var *varPtr = MoxPlainCachedVar(interp, tos[-1], VAR_TRACED_WRITE);
        if (varPtr != nullptr) {
            valueObj = tos[0];          // the operand's reference becomes the result's
            Mox_Obj *oldObj = varPtr->value.objPtr;
            Mox_IncrRefCount(valueObj);
            varPtr->value.objPtr = valueObj;
            if (oldObj != nullptr) {
                DropRef(oldObj);
            }
            tos--;
            POP_DROP();
            PUSH_RESULT_AND_NEXT(valueObj, 1);
        }
    }
        SAVE_STATE();
        valueObj = WriteNamed(interp, tos[-1], nullptr, tos[0], 0);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(storeArrayStk)
        SAVE_STATE();
        valueObj = WriteNamed(interp, tos[-2], tos[-1], tos[0], 0);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(lappendStk)
        SAVE_STATE();
        valueObj = LappendValue(interp, -1, tos[-1], nullptr, tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(lappendArrayStk)
        SAVE_STATE();
        valueObj = LappendValue(interp, -1, tos[-2], tos[-1], tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(lappendScalar1)
    CASE(lappendScalar4) {
        bool isShort = *pc == INST_lappendScalar1;
        opnd = isShort ? pc[1] : static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        valueObj = LappendValue(interp, opnd, nullptr, nullptr, *tos);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, isShort ? 2 : 5);
    }
    CASE(lappendArray1)
    CASE(lappendArray4) {
        bool isShort = *pc == INST_lappendArray1;
        opnd = isShort ? pc[1] : static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        valueObj = LappendValue(interp, opnd, nullptr, tos[-1], tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, isShort ? 2 : 5);
    }
    CASE(appendStk) {
        Var *varPtr = MoxPlainCachedVar(interp, tos[-1], VAR_TRACED_WRITE);
        if (varPtr != nullptr && varPtr->value.objPtr != nullptr && !Mox_IsShared(varPtr->value.objPtr)) {
            valueObj = varPtr->value.objPtr;
            Mox_AppendObjToObj(valueObj, tos[0]);
            Mox_IncrRefCount(valueObj);
            POP_DROP();
            POP_DROP();
            PUSH_RESULT_AND_NEXT(valueObj, 1);
        }
    }
        SAVE_STATE();
        valueObj = WriteNamed(interp, tos[-1], nullptr, tos[0],
                *pc == INST_appendStk ? MOX_APPEND_VALUE : MOX_APPEND_VALUE | MOX_LIST_ELEMENT);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(appendArrayStk)
        SAVE_STATE();
        valueObj = WriteNamed(interp, tos[-2], tos[-1], tos[0],
                *pc == INST_appendArrayStk ? MOX_APPEND_VALUE : MOX_APPEND_VALUE | MOX_LIST_ELEMENT);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(appendScalar1)
    CASE(appendScalar4) {
        bool isShort = *pc == INST_appendScalar1 || *pc == INST_lappendScalar1;
        bool isList = *pc == INST_lappendScalar1 || *pc == INST_lappendScalar4;
        opnd = isShort ? pc[1] : static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        valueObj = WriteLocal(interp, static_cast<unsigned>(opnd), nullptr, *tos,
                isList ? MOX_APPEND_VALUE | MOX_LIST_ELEMENT : MOX_APPEND_VALUE);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, isShort ? 2 : 5);
    }
    CASE(appendArray1)
    CASE(appendArray4) {
        bool isShort = *pc == INST_appendArray1 || *pc == INST_lappendArray1;
        bool isList = *pc == INST_lappendArray1 || *pc == INST_lappendArray4;
        opnd = isShort ? pc[1] : static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        valueObj = WriteLocal(interp, static_cast<unsigned>(opnd), tos[-1], tos[0],
                isList ? MOX_APPEND_VALUE | MOX_LIST_ELEMENT : MOX_APPEND_VALUE);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, isShort ? 2 : 5);
    }
    CASE(incrScalar1)
        SAVE_STATE();
        valueObj = IncrLocal(interp, pc[1], nullptr, *tos);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 2);
    CASE(incrScalar1Imm) {
        SAVE_STATE();
        Var *varPtr = LocalVar(interp, pc[1]);
        int64_t sum;
        if (MoxIsVarScalar(varPtr) && !(varPtr->flags & (VAR_TRACED_READ | VAR_TRACED_WRITE))
                && varPtr->value.objPtr != nullptr && MoxIsInt(varPtr->value.objPtr)
                && !__builtin_add_overflow(MoxIntOf(varPtr->value.objPtr), MoxReadInt1(pc + 2), &sum)) {
            Mox_Obj *oldObj = varPtr->value.objPtr;
            if (!Mox_IsShared(oldObj)) {
                Mox_SetWideIntObj(oldObj, sum);
                valueObj = oldObj;
            } else {
                valueObj = Mox_NewWideIntObj(sum);
                Mox_IncrRefCount(valueObj);
                varPtr->value.objPtr = valueObj;
                Mox_DecrRefCount(oldObj);
            }
            Mox_IncrRefCount(valueObj);
            PUSH_RESULT_AND_NEXT(valueObj, 3);
        }
        Mox_Obj *incrObj = Mox_NewWideIntObj(MoxReadInt1(pc + 2));
        Mox_IncrRefCount(incrObj);
        valueObj = IncrLocal(interp, pc[1], nullptr, incrObj);
        Mox_DecrRefCount(incrObj);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        PUSH_RESULT_AND_NEXT(valueObj, 3);
    }
    CASE(incrArray1)
        SAVE_STATE();
        valueObj = IncrLocal(interp, pc[1], tos[-1], tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 2);
    CASE(incrArray1Imm) {
        SAVE_STATE();
        Mox_Obj *incrObj = Mox_NewWideIntObj(MoxReadInt1(pc + 2));
        Mox_IncrRefCount(incrObj);
        valueObj = IncrLocal(interp, pc[1], tos[0], incrObj);
        Mox_DecrRefCount(incrObj);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 3);
    }
    CASE(incrScalarStk)
    CASE(incrStk)
        if (MoxIsInt(tos[0])) {
            Var *varPtr = MoxPlainCachedVar(interp, tos[-1], VAR_TRACED_READ | VAR_TRACED_WRITE);
            valueObj = varPtr != nullptr ? IncrPlainVar(varPtr, MoxIntOf(tos[0])) : nullptr;
            if (valueObj != nullptr) {
                POP_DROP();
                POP_DROP();
                PUSH_RESULT_AND_NEXT(valueObj, 1);
            }
        }
        SAVE_STATE();
        valueObj = IncrNamed(interp, tos[-1], nullptr, tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(incrArrayStk)
        SAVE_STATE();
        valueObj = IncrNamed(interp, tos[-2], tos[-1], tos[0]);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        POP_DROP();
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    CASE(incrScalarStkImm)
    CASE(incrStkImm) {
        Var *varPtr = MoxPlainCachedVar(interp, *tos, VAR_TRACED_READ | VAR_TRACED_WRITE);
        valueObj = varPtr != nullptr ? IncrPlainVar(varPtr, MoxReadInt1(pc + 1)) : nullptr;
        if (valueObj != nullptr) {
            POP_DROP();
            PUSH_RESULT_AND_NEXT(valueObj, 2);
        }
        goto incrStkImmGeneric;
    }
    CASE(incrArrayStkImm)
    incrStkImmGeneric: {
        SAVE_STATE();
        bool isArray = *pc == INST_incrArrayStkImm;
        Mox_Obj *incrObj = Mox_NewWideIntObj(MoxReadInt1(pc + 1));
        Mox_IncrRefCount(incrObj);
        valueObj = IncrNamed(interp, isArray ? tos[-1] : tos[0], isArray ? tos[0] : nullptr, incrObj);
        Mox_DecrRefCount(incrObj);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        if (isArray) {
            POP_DROP();
        }
        PUSH_RESULT_AND_NEXT(valueObj, 2);
    }
    CASE(existStk)
        SAVE_STATE();
        REPLACE_TOP(constants[VariableExists(interp, *tos, nullptr) ? 1 : 0], 0, 1);
    CASE(existArrayStk)
        SAVE_STATE();
        REPLACE_TOP(constants[VariableExists(interp, tos[-1], tos[0]) ? 1 : 0], 1, 1);
    CASE(unsetStk)
        SAVE_STATE();
        if (MoxObjUnsetVar2(interp, *tos, nullptr, pc[1] ? MOX_LEAVE_ERR_MSG : 0) != MOX_OK && pc[1]) {
            ERROR_EXIT();
        }
        POP_DROP();
        NEXT(2);
    CASE(unsetArrayStk)
        SAVE_STATE();
        if (MoxObjUnsetVar2(interp, tos[-1], tos[0], pc[1] ? MOX_LEAVE_ERR_MSG : 0) != MOX_OK && pc[1]) {
            ERROR_EXIT();
        }
        POP_DROP();
        POP_DROP();
        NEXT(2);

    CASE(jump1)
        JUMP_BY(MoxReadInt1(pc + 1));
    CASE(jump4)
        JUMP_BY(MoxReadInt4(pc + 1));
    CASE(jumpTrue1)
    CASE(jumpTrue4)
    CASE(jumpFalse1)
    CASE(jumpFalse4) {
        int truth;
        if (MoxIsInt(*tos)) {
            truth = MoxIntOf(*tos) != 0;
        } else {
            SAVE_STATE();
            if (Truth(interp, *tos, &truth) != MOX_OK) {
                ERROR_EXIT();
            }
        }
        POP_DROP();
        JUMP_BY(ConditionalJumpDistance(pc, truth != 0));
    }
    CASE(lor)
    CASE(land) {
        int left, right;
        const char *opName = *pc == INST_lor ? "||" : "&&";
        SAVE_STATE();
        if (MoxExprGetBoolean(interp, tos[-1], opName, &left) != MOX_OK
                || MoxExprGetBoolean(interp, tos[0], opName, &right) != MOX_OK) {
            ERROR_EXIT();
        }
        bool truth = *pc == INST_lor ? (left || right) : (left && right);
        REPLACE_TOP(constants[truth ? 1 : 0], 1, 1);
    }
    CASE(not) {
        int truth;
        if (MoxIsInt(*tos)) {
            truth = MoxIntOf(*tos) != 0;
        } else {
            SAVE_STATE();
            if (MoxExprGetBoolean(interp, *tos, "!", &truth) != MOX_OK) {
                ERROR_EXIT();
            }
        }
        REPLACE_TOP(constants[truth ? 0 : 1], 0, 1);
    }

    CASE(eq)
        INT_COMPARE_AND_JUMP(INST_eq);
    CASE(neq)
        INT_COMPARE_AND_JUMP(INST_neq);
    CASE(lt)
        INT_COMPARE_AND_JUMP(INST_lt);
    CASE(gt)
        INT_COMPARE_AND_JUMP(INST_gt);
    CASE(le)
        INT_COMPARE_AND_JUMP(INST_le);
    CASE(ge)
        INT_COMPARE_AND_JUMP(INST_ge);
    comparison: {
        Mox_Obj *leftObj = tos[-1], *rightObj = tos[0];
        bool truth;
        if (FastCompare(*pc, leftObj, rightObj, &truth)) {
            const unsigned char *nextPc = pc + 1;
            while (*nextPc == INST_nop) {
                nextPc++;                // left by the optimiser between a test and its jump
            }
            if (IsConditionalJump(*nextPc)) {
                POP_DROP();
                POP_DROP();
                pc = nextPc;
                JUMP_BY(ConditionalJumpDistance(pc, truth));
            }
            REPLACE_TOP(constants[truth ? 1 : 0], 1, 1);
        }
        SAVE_STATE();
        Mox_Obj *resultObj = nullptr;
        if (MoxExecuteArith(interp, *pc, leftObj, rightObj, &resultObj) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(resultObj, 1, 1);
    }
    CASE(add)
        INT_ARITH(INST_add);
    CASE(sub)
        INT_ARITH(INST_sub);
    CASE(mult)
        INT_ARITH(INST_mult);
    CASE(mod)
        INT_ARITH(INST_mod);
    CASE(bitor)
    CASE(bitxor)
    CASE(bitand)
    CASE(lshift)
    CASE(rshift)
    CASE(div)
    CASE(expon)
    arithmetic: {
        Mox_Obj *leftObj = tos[-1], *rightObj = tos[0];
        if (MoxIsInt(leftObj) && MoxIsInt(rightObj)) {
            int64_t r;
            if (IntArith(*pc, MoxIntOf(leftObj), MoxIntOf(rightObj), &r)) {
                Mox_Obj *reuseObj = ReusableOperand(leftObj, rightObj);
                if (reuseObj == nullptr) {
                    REPLACE_TOP(Mox_NewWideIntObj(r), 1, 1);
                }
                ClearStringRep(reuseObj);
                reuseObj->internalRep.asLong = r;
                REPLACE_TOP_WITH_OPERAND(reuseObj);
            }
        } else if (IsPlainNumber(leftObj) && IsPlainNumber(rightObj)) {
            double a = MoxIsDouble(leftObj) ? leftObj->internalRep.asDouble
                                            : static_cast<double>(leftObj->internalRep.asLong);
            double b = MoxIsDouble(rightObj) ? rightObj->internalRep.asDouble
                                             : static_cast<double>(rightObj->internalRep.asLong);
            double r;
            if (DoubleArith(*pc, a, b, &r)) {
                Mox_Obj *reuseObj = ReusableOperand(leftObj, rightObj);
                if (reuseObj == nullptr) {
                    REPLACE_TOP(Mox_NewDoubleObj(r), 1, 1);
                }
                ClearStringRep(reuseObj);
                reuseObj->internalRep.asDouble = r;
                reuseObj->type = &moxDoubleType;  // int and double reps own nothing
                REPLACE_TOP_WITH_OPERAND(reuseObj);
            }
        }
        SAVE_STATE();
        Mox_Obj *resultObj = nullptr;
        if (MoxExecuteArith(interp, *pc, leftObj, rightObj, &resultObj) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(resultObj, 1, 1);
    }
    CASE(uplus)
    CASE(uminus)
    CASE(bitnot)
    CASE(tryCvtToNumeric) {
        Mox_Obj *operandObj = *tos;
        if (MoxIsInt(operandObj)) {
            int64_t a = MoxIntOf(operandObj);
            bool isNegation = *pc == INST_uminus && a != INT64_MIN;
            if (*pc == INST_bitnot || isNegation) {
                int64_t r = *pc == INST_bitnot ? ~a : -a;
                if (operandObj->refCount != 1) {
                    REPLACE_TOP(Mox_NewWideIntObj(r), 0, 1);
                }
                ClearStringRep(operandObj);
                operandObj->internalRep.asLong = r;
                NEXT(1);
            }
            if ((*pc == INST_uplus || *pc == INST_tryCvtToNumeric) && operandObj->stringRep == nullptr) {
                NEXT(1);
            }
            if (*pc == INST_tryCvtToNumeric && IsConditionalJump(pc[1])) {
                NEXT(1);                 // only the truth is used, and the integer gives it
            }
        } else if (MoxIsDouble(operandObj) && operandObj->stringRep == nullptr
                && !std::isnan(operandObj->internalRep.asDouble) && *pc != INST_bitnot) {
            if (*pc == INST_uminus) {
                if (operandObj->refCount != 1) {
                    REPLACE_TOP(Mox_NewDoubleObj(-operandObj->internalRep.asDouble), 0, 1);
                }
                operandObj->internalRep.asDouble = -operandObj->internalRep.asDouble;
            }
            NEXT(1);
        }
        SAVE_STATE();
        Mox_Obj *resultObj = nullptr;
        if (MoxExecuteUnary(interp, *pc, operandObj, &resultObj) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(resultObj, 0, 1);
    }

    CASE(streq)
        REPLACE_TOP(constants[StringsEqual(tos[-1], tos[0]) ? 1 : 0], 1, 1);
    CASE(strneq)
        REPLACE_TOP(constants[StringsEqual(tos[-1], tos[0]) ? 0 : 1], 1, 1);
    CASE(strcmp)
        REPLACE_TOP(Mox_NewWideIntObj(CompareStrings(tos[-1], tos[0])), 1, 1);
    CASE(strlen)
        REPLACE_TOP(Mox_NewWideIntObj(Mox_GetCharLength(*tos)), 0, 1);
    CASE(strmatch) {
        bool matched = Mox_StringCaseMatch(Mox_GetString(tos[0]), Mox_GetString(tos[-1]), pc[1] != 0) != 0;
        REPLACE_TOP(constants[matched ? 1 : 0], 1, 2);
    }
    CASE(list) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        Mox_Obj *listObj = Mox_NewListObj(opnd, tos - opnd + 1);
        Mox_IncrRefCount(listObj);
        for (int k = 0; k < opnd; k++) {
            POP_DROP();
        }
        PUSH(listObj);
        NEXT(5);
    }
    CASE(listLength) {
        int length;
        SAVE_STATE();
        if (Mox_ListObjLength(interp, *tos, &length) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(Mox_NewWideIntObj(length), 0, 1);
    }
    CASE(listIndex) {
        if (MoxIsInt(tos[0]) && tos[-1]->type == &moxListType) {
            int count;
            Mox_Obj **elements;
            int64_t index = MoxIntOf(tos[0]);
            if (Mox_ListObjGetElements(nullptr, tos[-1], &count, &elements) == MOX_OK && index >= 0
                    && index < count) {
                valueObj = elements[index];
                Mox_IncrRefCount(valueObj);
                POP_DROP();
                DropRef(*tos);
                *tos = valueObj;
                NEXT(1);
            }
        }
        SAVE_STATE();
        Mox_Obj *elemObj = MoxLindexList(interp, tos[-1], tos[0]);
        if (elemObj == nullptr) {
            ERROR_EXIT();
        }
        POP_DROP();
        Mox_DecrRefCount(*tos);
        *tos = elemObj;
        NEXT(1);
    }
    CASE(listIn)
    CASE(listNotIn) {
        int numElements;
        Mox_Obj **elements;
        SAVE_STATE();
        if (Mox_ListObjGetElements(interp, tos[0], &numElements, &elements) != MOX_OK) {
            ERROR_EXIT();
        }
        bool found = false;
        for (int k = 0; k < numElements && !found; k++) {
            found = StringsEqual(elements[k], tos[-1]);
        }
        REPLACE_TOP(constants[(found == (*pc == INST_listIn)) ? 1 : 0], 1, 1);
    }
    CASE(listConcat) {
        SAVE_STATE();
        Mox_Obj *listObj = MoxListObjCopy(interp, tos[-1]);
        if (listObj == nullptr) {
            ERROR_EXIT();
        }
        if (Mox_ListObjAppendList(interp, listObj, tos[0]) != MOX_OK) {
            Mox_IncrRefCount(listObj);
            Mox_DecrRefCount(listObj);
            ERROR_EXIT();
        }
        REPLACE_TOP(listObj, 1, 1);
    }
    CASE(currentNamespace) {
        Namespace *nsPtr = interp->varFrame != nullptr ? interp->varFrame->namespacePtr : interp->globalNamespace;
        valueObj = Mox_NewStringObj(nsPtr->fullName, -1);
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(1);
    }

    CASE(exprStk) {
        SAVE_STATE();
        ByteCode *exprCodePtr = MoxCompileExprObj(interp, *tos);
        if (exprCodePtr == nullptr) {
            ERROR_EXIT();
        }
        rec->pc = pc + 1;
        rec->cleanup = 1;
        Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
        PushCmdFrame(interp, rec, pc);
        return MoxNRExecuteByteCode(interp, exprCodePtr);
    }
    CASE(callFunc1) {
        int objc = pc[1];
        Mox_Obj **namePtr = tos - objc + 1;
        Mox_Obj *fullNameObj = Mox_ObjPrintf("::mox::mathfunc::%s", Mox_GetString(*namePtr));
        Mox_IncrRefCount(fullNameObj);
        Mox_DecrRefCount(*namePtr);
        *namePtr = fullNameObj;
        opnd = objc;
        invokeBytes = 2;
        goto invoke;
    }
    CASE(tailcall) {
        opnd = pc[1];
        SAVE_STATE();
        // The command itself: it checks the frame, drops a pending tail
        // call and replaces the placeholder by the namespace name.
        result = MoxNRTailcallObjCmd(nullptr, interp, opnd, tos - opnd + 1);
        for (int k = 0; k < opnd; k++) {
            POP_DROP();
        }
        SAVE_STATE();
        if (result == MOX_OK) {
            valueObj = Mox_NewObj();
            Mox_IncrRefCount(valueObj);
            PUSH_RESULT_AND_NEXT(valueObj, 2);
        }
        goto processException;
    }
    CASE(arrayExistsImm) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        Var *varPtr = LocalVar(interp, static_cast<unsigned>(opnd));
        if (!(varPtr->flags & VAR_TRACED_ARRAY)) {
            valueObj = constants[(varPtr->flags & VAR_ARRAY) ? 1 : 0];
            Mox_IncrRefCount(valueObj);
            PUSH(valueObj);
            NEXT(5);
        }
        SAVE_STATE();
        valueObj = ArrayExistsByCommand(interp, MoxLocalName(interp, opnd));
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        PUSH(valueObj);
        NEXT(5);
    }
    CASE(arrayExistsStk)
        SAVE_STATE();
        valueObj = ArrayExistsByCommand(interp, *tos);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(1);
    CASE(callBuiltinFunc1) {
        unsigned index = pc[1];
        if (index >= sizeof builtinFunctions / sizeof builtinFunctions[0]) {
            Mox_Panic("MoxNRExecuteByteCode: unrecognized builtin function code %d", static_cast<int>(index));
        }
        int numArgs = builtinFunctions[index].numArgs;
        for (int k = 0; k < numArgs; k++) {
            tos[1 - k] = tos[-k];        // room for the name below the arguments
        }
        Mox_Obj *fullNameObj = Mox_ObjPrintf("::mox::mathfunc::%s", builtinFunctions[index].name);
        Mox_IncrRefCount(fullNameObj);
        tos[1 - numArgs] = fullNameObj;
        tos++;
        opnd = numArgs + 1;
        invokeBytes = 2;
        goto invoke;
    }
    CASE(break)
        SAVE_STATE();
        result = MOX_BREAK;
        goto processException;
    CASE(continue)
        SAVE_STATE();
        result = MOX_CONTINUE;
        goto processException;
    CASE(beginCatch4)
        CatchBase(rec)[rec->catchDepth++] = tos - base;
        NEXT(5);
    CASE(endCatch)
        rec->catchDepth--;
        Mox_ResetResult(interp);
        result = MOX_OK;
        NEXT(1);
    CASE(pushResult)
        valueObj = Mox_GetObjResult(interp);
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        Mox_SetObjResult(interp, Mox_NewObj());
        NEXT(1);
    CASE(pushReturnCode)
        valueObj = Mox_NewWideIntObj(result);
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(1);
    CASE(pushReturnOpts)
        valueObj = Mox_GetReturnOptions(interp, result);
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(1);
    CASE(returnImm)
    CASE(syntax) {
        int code = MoxReadInt4(pc + 1);
        int level = static_cast<int>(MoxReadUInt4(pc + 5));
        SAVE_STATE();
        Mox_Obj *optionsObj = tos[0];
        result = MoxProcessReturn(interp, code, level, optionsObj);
        if (result == MOX_OK) {
            POP_DROP();
            NEXT(9);
        }
        Mox_SetObjResult(interp, tos[-1]);
        if (*pc == INST_syntax) {
            interp->flags &= ~ERR_ALREADY_LOGGED;
        }
        POP_DROP();
        POP_DROP();
        SAVE_STATE();
        goto processException;
    }
    CASE(returnStk) {
        SAVE_STATE();
        Mox_SetObjResult(interp, tos[0]);   // as the commands do: the error state starts from it
        int code = Mox_SetReturnOptions(interp, tos[-1]);
        if (code == MOX_OK) {
            Mox_DecrRefCount(tos[-1]);      // the value stays as the result
            tos[-1] = tos[0];
            tos--;
            NEXT(1);
        }

        POP_DROP();
        POP_DROP();
        SAVE_STATE();
        result = code;
        goto processException;
    }


    CASE(strindex) {
        SAVE_STATE();
        int numChars = Mox_GetCharLength(tos[-1]);
        int index;
        if (MoxGetIntForIndex(interp, tos[0], numChars - 1, &index) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(index < 0 || index >= numChars ? Mox_NewObj() : Mox_GetRange(tos[-1], index, index), 1, 1);
    }
    CASE(strrangeImm) {
        int numChars = Mox_GetCharLength(*tos);
        int first = DecodeIndex(MoxReadInt4(pc + 1), numChars);
        int last = DecodeIndex(MoxReadInt4(pc + 5), numChars);
        REPLACE_TOP(CharRange(*tos, numChars, first, last), 0, 9);
    }
    CASE(strrange) {
        SAVE_STATE();
        int numChars = Mox_GetCharLength(tos[-2]);
        int first, last;
        if (MoxGetIntForIndex(interp, tos[-1], numChars - 1, &first) != MOX_OK
                || MoxGetIntForIndex(interp, tos[0], numChars - 1, &last) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(CharRange(tos[-2], numChars, first, last), 2, 1);
    }
    CASE(strfind)
        REPLACE_TOP(Mox_NewWideIntObj(FindString(tos[-1], tos[0], false)), 1, 1);
    CASE(strrfind)
        REPLACE_TOP(Mox_NewWideIntObj(FindString(tos[-1], tos[0], true)), 1, 1);
    CASE(strmap)
        REPLACE_TOP(MapString(tos[-2], tos[-1], tos[0]), 2, 1);
    CASE(regexp) {
        SAVE_STATE();
        Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, tos[-1], pc[1]);
        int matched = regexp == nullptr ? -1 : Mox_RegExpExecObj(interp, regexp, tos[0], 0, 0, 0);
        if (matched < 0) {
            ERROR_EXIT();
        }
        REPLACE_TOP(constants[matched ? 1 : 0], 1, 2);
    }
    CASE(jumpTable) {
        auto *tablePtr = static_cast<Mox_HashTable *>(codePtr->auxData[MoxReadUInt4(pc + 1)].clientData);
        Mox_HashEntry *hPtr = Mox_FindHashEntry(tablePtr, Mox_GetString(*tos));
        POP_DROP();
        if (hPtr != nullptr) {
            NEXT(static_cast<int>(reinterpret_cast<intptr_t>(Mox_GetHashValue(hPtr))));
        }
        NEXT(5);
    }
    CASE(returnCodeBranch) {
        int code = MoxIntOf(*tos) < 1 || MoxIntOf(*tos) > 4 ? 5 : static_cast<int>(MoxIntOf(*tos));
        if (!MoxIsInt(*tos)) {
            Mox_Panic("INST_RETURN_CODE_BRANCH: TOS not a return code!");
        }
        if (MoxIntOf(*tos) == MOX_OK) {
            Mox_Panic("INST_RETURN_CODE_BRANCH: TOS is MOX_OK!");
        }
        POP_DROP();
        NEXT(2 * code - 1);
    }
    CASE(resolveCmd)
        REPLACE_TOP(ResolvedCommandName(interp, *tos), 0, 1);
    CASE(infoLevelNumber)
        valueObj = Mox_NewWideIntObj(interp->varFrame->level);
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(1);
    CASE(infoLevelArgs) {
        SAVE_STATE();
        Mox_Obj *argsObj = LevelArgs(interp, *tos);
        if (argsObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = argsObj;
        NEXT(1);
    }
    CASE(dictGet) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        Mox_Obj *foundObj = DictGetPath(interp, tos[-opnd], opnd, tos - opnd + 1);
        if (foundObj == nullptr) {
            ERROR_EXIT();
        }
        REPLACE_TOP(foundObj, opnd, 5);
    }
    CASE(dictExists) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        REPLACE_TOP(constants[DictHasPath(tos[-opnd], opnd, tos - opnd + 1) ? 1 : 0], opnd, 5);
    }
    CASE(invokeReplace)
        SAVE_STATE();
        return InvokeReplaced(interp, rec, pc, tos);


    CASE(dictSet) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        unsigned index = MoxReadUInt4(pc + 5);
        SAVE_STATE();
        bool isOwned;
        Mox_Obj *dictObj = LocalDictForUpdate(interp, index, &isOwned);
        int code = Mox_DictObjPutKeyList(interp, dictObj, opnd, tos - opnd, tos[0]);
        Mox_Obj *storedObj = StoreLocalDict(interp, index, dictObj, isOwned, code);
        if (storedObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(storedObj);
        REPLACE_TOP(storedObj, opnd, 9);
    }
    CASE(dictUnset) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        unsigned index = MoxReadUInt4(pc + 5);
        SAVE_STATE();
        bool isOwned;
        Mox_Obj *dictObj = LocalDictForUpdate(interp, index, &isOwned);
        int code = Mox_DictObjRemoveKeyList(interp, dictObj, opnd, tos - opnd + 1);
        Mox_Obj *storedObj = StoreLocalDict(interp, index, dictObj, isOwned, code);
        if (storedObj == nullptr) {
            ERROR_EXIT();
        }
        for (int k = 0; k < opnd; k++) {
            POP_DROP();
        }
        PUSH(storedObj);
        NEXT(9);
    }
    CASE(dictIncrImm) {
        SAVE_STATE();
        Mox_Obj *storedObj = LocalDictIncr(interp, MoxReadUInt4(pc + 5), *tos, MoxReadInt4(pc + 1));
        if (storedObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = storedObj;
        NEXT(9);
    }
    CASE(dictAppend)
    CASE(dictLappend) {
        SAVE_STATE();
        Mox_Obj *storedObj = LocalDictAppend(interp, MoxReadUInt4(pc + 1), tos[-1], tos[0], *pc == INST_dictLappend);
        if (storedObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(storedObj);
        REPLACE_TOP(storedObj, 1, 5);
    }
    CASE(dictFirst) {
        SAVE_STATE();
        Mox_Obj *keyObj, *entryObj;
        int done;
        Mox_Obj *dictObj = *tos;
        if (StartDictIteration(interp, MoxReadUInt4(pc + 1), dictObj, &keyObj, &entryObj, &done) != MOX_OK) {
            ERROR_EXIT();
        }
        tos--;
        PUSH_DICT_STEP(keyObj, entryObj, done);
        Mox_DecrRefCount(dictObj);
        PUSH(constants[done ? 1 : 0]);
        Mox_IncrRefCount(*tos);
        NEXT(5);
    }
    CASE(dictNext) {
        DictIterState *statePtr = LocalIterator(interp, MoxReadUInt4(pc + 1));
        if (statePtr == nullptr) {
            Mox_Panic("mis-issued dictNext!");
        }
        Mox_Obj *keyObj = nullptr, *entryObj = nullptr;
        int done = 1;
        if (statePtr->isActive) {
            Mox_DictObjNext(&statePtr->search, &keyObj, &entryObj, &done);
            statePtr->isActive = !done;
        }
        PUSH_DICT_STEP(keyObj, entryObj, done);
        PUSH(constants[done ? 1 : 0]);
        Mox_IncrRefCount(*tos);
        NEXT(5);
    }
    CASE(dictDone)
        EndDictIteration(interp, MoxReadUInt4(pc + 1));
        NEXT(5);


    CASE(dictExpand) {
        int pathc;
        Mox_Obj **pathv;
        SAVE_STATE();
        if (Mox_ListObjGetElements(interp, tos[0], &pathc, &pathv) != MOX_OK) {
            ERROR_EXIT();
        }
        Mox_Obj *keysObj = MoxDictWithInit(interp, tos[-1], pathc, pathv);
        if (keysObj == nullptr) {
            ERROR_EXIT();
        }
        REPLACE_TOP(keysObj, 1, 1);
    }
    CASE(dictRecombineImm) {
        int pathc;
        Mox_Obj **pathv;
        SAVE_STATE();
        if (Mox_ListObjGetElements(interp, tos[-1], &pathc, &pathv) != MOX_OK) {
            ERROR_EXIT();
        }
        unsigned index = MoxReadUInt4(pc + 1);
        // Writing back must leave the interpreter's error state as it was.
        Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
        if (MoxDictWithFinish(interp, LocalVar(interp, index), nullptr, nullptr, nullptr, static_cast<int>(index),
                pathc, pathv, tos[0]) != MOX_OK) {
            Mox_DiscardInterpState(state);
            ERROR_EXIT();
        }
        (void)Mox_RestoreInterpState(interp, state);
        POP_DROP();
        POP_DROP();
        NEXT(5);
    }


    CASE(dictUpdateStart) {
        SAVE_STATE();
        auto *infoPtr = static_cast<DictUpdateInfo *>(codePtr->auxData[MoxReadUInt4(pc + 5)].clientData);
        if (DictUpdateStart(interp, MoxReadUInt4(pc + 1), infoPtr, *tos) != MOX_OK) {
            ERROR_EXIT();
        }
        NEXT(9);
    }
    CASE(dictUpdateEnd) {
        SAVE_STATE();
        auto *infoPtr = static_cast<DictUpdateInfo *>(codePtr->auxData[MoxReadUInt4(pc + 5)].clientData);
        if (DictUpdateEnd(interp, MoxReadUInt4(pc + 1), infoPtr, *tos) != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        NEXT(9);
    }

    CASE(yield) {
        // The value becomes the interpreter result; the resume value comes
        // back through TEBCresume as this instruction's result.
        SAVE_STATE();
        if (interp->execEnv->coroutine == nullptr) {
            result = MoxCoroutineYield(interp);   // reports the misuse
            goto processException;
        }
        Mox_SetObjResult(interp, *tos);
        POP_DROP();
        rec->pc = pc + 1;
        rec->depth = static_cast<int>(tos - base);
        rec->cleanup = 0;
        Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
        PushCmdFrame(interp, rec, pc);
        return MoxCoroutineYield(interp);
    }
    CASE(coroName) {
        valueObj = MoxCoroutineName(interp);
        if (valueObj == nullptr) {
            valueObj = Mox_NewObj();
        }
        Mox_IncrRefCount(valueObj);
        PUSH_RESULT_AND_NEXT(valueObj, 1);
    }
    CASE(foreach_start4) {
        auto *infoPtr = static_cast<ForeachInfo *>(codePtr->auxData[MoxReadUInt4(pc + 1)].clientData);
        SAVE_STATE();
        if (StartForeach(interp, infoPtr) != MOX_OK) {
            ERROR_EXIT();
        }
        NEXT(5);
    }
    CASE(foreach_step4) {
        auto *infoPtr = static_cast<ForeachInfo *>(codePtr->auxData[MoxReadUInt4(pc + 1)].clientData);
        SAVE_STATE();
        int stepped = StepForeach(interp, infoPtr);
        if (stepped < 0) {
            ERROR_EXIT();
        }
        const unsigned char *jumpPc = pc + 5;   // the jumpFalse that follows is decided here
        bool isShort = *jumpPc == INST_jumpFalse1;
        if (stepped == 0) {
            pc = jumpPc + (isShort ? MoxReadInt1(jumpPc + 1) : MoxReadInt4(jumpPc + 1));
            instructionCount++;
            goto dispatch;
        }
        NEXT(5 + (isShort ? 2 : 5));
    }
    CASE(listIndexImm) {
        SAVE_STATE();
        valueObj = IndexImmediate(interp, *tos, MoxReadInt4(pc + 1));
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(5);
    }
    CASE(listRangeImm) {
        SAVE_STATE();
        valueObj = RangeImmediate(interp, *tos, MoxReadInt4(pc + 1), MoxReadInt4(pc + 5));
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(9);
    }
    CASE(lindexMulti) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        valueObj = MoxLindexFlat(interp, tos[1 - opnd], opnd - 1, tos + 2 - opnd);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        for (int k = 1; k < opnd; k++) {
            POP_DROP();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(5);
    }
    CASE(lsetList)
    CASE(lsetFlat) {
        bool isList = *pc == INST_lsetList;
        int length = isList ? 1 : 5;
        opnd = isList ? 3 : static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        Mox_Obj *listObj = tos[0];
        Var *heldPtr = LsetTargetVar(interp, pc + length, listObj, tos[-opnd]);
        if (heldPtr != nullptr) {
            heldPtr->value.objPtr = nullptr;
            Mox_DecrRefCount(listObj);
        }
        valueObj = isList ? LsetOne(interp, listObj, tos[-2], tos[-1])
                          : MoxLsetFlat(interp, listObj, opnd - 2, tos + 1 - opnd, tos[-1]);
        if (heldPtr != nullptr) {
            // The variable takes its value back; the store that follows
            // replaces it with the result.
            Mox_IncrRefCount(listObj);
            heldPtr->value.objPtr = listObj;
        }
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        if (heldPtr != nullptr && valueObj == listObj) {
            // Changed in place: the store that follows would put the same
            // list back into the same untraced variable, so it is done.
            const unsigned char *storePc = pc + length;
            bool isByName = *storePc == INST_storeStk || *storePc == INST_storeScalarStk;
            int storeLength = *storePc == INST_storeScalar4 ? 5 : *storePc == INST_storeScalar1 ? 2 : 1;
            for (int k = 0; k < opnd; k++) {
                POP_DROP();
            }
            if (isByName) {
                POP_DROP();
            }
            PUSH_RESULT_AND_NEXT(valueObj, length + storeLength);
        }
        for (int k = 1; k < opnd; k++) {
            POP_DROP();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(length);
    }
    CASE(upvar) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        Mox_Obj *words[3] = {tos[-1], tos[0], MoxLocalName(interp, opnd)};
        if (words[2] == nullptr || LinkByCommand(interp, MoxUpvarObjCmd, "upvar", 4, words) != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        Mox_DecrRefCount(*tos);
        *tos = Mox_NewObj();
        Mox_IncrRefCount(*tos);
        NEXT(5);
    }
    CASE(nsupvar) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        const char *nsName = Mox_GetString(tos[-1]);
        int code;
        if (strcmp(nsName, "::") == 0) {
            code = LinkByCommand(interp, MoxGlobalObjCmd, "global", 2, tos);
        } else {
            code = LinkNamespaceVar(interp, tos[-1], tos[0], opnd);
        }
        if (code != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        Mox_DecrRefCount(*tos);
        *tos = Mox_NewObj();
        Mox_IncrRefCount(*tos);
        NEXT(5);
    }
    CASE(variable) {
        SAVE_STATE();
        if (LinkByCommand(interp, MoxVariableObjCmd, "variable", 2, tos) != MOX_OK) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = Mox_NewObj();
        Mox_IncrRefCount(*tos);
        NEXT(5);
    }
    CASE(existScalar) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        Var *varPtr = LocalVar(interp, static_cast<unsigned>(opnd));
        bool exists;
        if (varPtr->flags & VAR_TRACED_READ) {
            exists = MoxPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0, opnd) != nullptr;
            Mox_ResetResult(interp);
        } else {
            exists = !MoxIsVarUndefined(varPtr);
        }
        valueObj = constants[exists ? 1 : 0];
        Mox_IncrRefCount(valueObj);
        PUSH(valueObj);
        NEXT(5);
    }
    CASE(existArray) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        SAVE_STATE();
        Var *arrayPtr = LocalVar(interp, static_cast<unsigned>(opnd));
        Var *elemPtr = MoxLookupArrayElement(interp, nullptr, *tos, 0, "access", 0, 1, arrayPtr, opnd);
        bool exists = elemPtr != nullptr && (MoxPtrGetVar(interp, elemPtr, arrayPtr, nullptr, *tos, 0, opnd)
                != nullptr);
        Mox_ResetResult(interp);
        REPLACE_TOP(constants[exists ? 1 : 0], 0, 5);
    }
    CASE(unsetScalar)
    CASE(unsetArray) {
        bool isArray = *pc == INST_unsetArray;
        int flags = pc[1] ? MOX_LEAVE_ERR_MSG : 0;
        opnd = static_cast<int>(MoxReadUInt4(pc + 2));
        SAVE_STATE();
        Mox_Obj *nameObj = MoxLocalName(interp, opnd);
        int code = MOX_OK;
        if (nameObj != nullptr) {
            code = MoxObjUnsetVar2(interp, nameObj, isArray ? *tos : nullptr, flags);
        } else {
            Var *varPtr = &interp->varFrame->locals[opnd];   // a temporary: plain and untraced
            if (varPtr->value.objPtr != nullptr && MoxIsVarScalar(varPtr)) {
                Mox_DecrRefCount(varPtr->value.objPtr);
                varPtr->value.objPtr = nullptr;
            }
        }
        if (code != MOX_OK && flags != 0) {
            ERROR_EXIT();
        }
        if (isArray) {
            POP_DROP();
        }
        NEXT(6);
    }
    CASE(verifyDict) {
        SAVE_STATE();
        int size;
        if (Mox_DictObjSize(interp, *tos, &size) != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        NEXT(1);
    }
    CASE(dictRecombineStk)
    CASE(moxooSelf)
    CASE(moxooClass)
    CASE(moxooNamespace)
    CASE(moxooIsObject)
        SAVE_STATE();
        result = UnsupportedInstruction(interp, *pc);
        goto processException;
    CASE(arrayMakeImm) {
        opnd = static_cast<int>(MoxReadUInt4(pc + 1));
        Var *varPtr = LocalVar(interp, static_cast<unsigned>(opnd));
        if ((varPtr->flags & VAR_ARRAY) && !(varPtr->flags & VAR_TRACED_ARRAY)) {
            NEXT(5);
        }
        SAVE_STATE();
        if (MoxArrayMake(interp, MoxLocalName(interp, opnd)) != MOX_OK) {
            ERROR_EXIT();
        }
        NEXT(5);
    }
    CASE(arrayMakeStk)
        SAVE_STATE();
        if (MoxArrayMake(interp, *tos) != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        NEXT(1);
    }

poll:
    if (*interp->asyncReady || (interp->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND))
            || MoxLimitsActive(interp)) {
        SAVE_STATE();
        int polled = PollInterp(interp, MOX_OK);   // result still holds a caught code
        if (polled != MOX_OK) {
            result = polled;
            goto processException;
        }
    }
    goto dispatchNoPoll;

badOpcode:
    Mox_Panic("MoxNRExecuteByteCode: unrecognized opCode %u", static_cast<unsigned>(*pc));

processException:
    SAVE_STATE();
    if (ProcessException(interp, rec, pc, &result)) {
        codePtr = rec->codePtr;
        base = OperandBase(rec);
        tos = base + rec->depth;
        pc = rec->pc;
        goto dispatch;
    }

leave:
    if (rec->caller != nullptr) {
        rec = ReturnFromProc(interp, rec, &result, returnObj);
        returnObj = nullptr;
        if (rec == nullptr) {
            return result;
        }
        codePtr = rec->codePtr;
        base = OperandBase(rec);
        tos = base + rec->depth;
        pc = rec->pc;
        if (result != MOX_OK) {
            goto processException;
        }
        goto dispatch;
    }
    return LeaveEngine(interp, rec, result);

#undef SAVE_STATE
#undef PUSH
#undef POP_DROP
#undef NEXT
#undef ERROR_EXIT
#undef PUSH_PLAIN_VALUE_AND_NEXT
#undef PUSH_RESULT_AND_NEXT
#undef REPLACE_TOP
#undef PUSH_DICT_STEP
#undef REPLACE_TOP_WITH_OPERAND
#undef JUMP_BY
#undef INT_ARITH
#undef INT_COMPARE_AND_JUMP
#undef CASE
#undef DISPATCH
#undef DISPATCH_NEXT
}

// The NR callback of an execution: data[0] the record, data[1] nonzero
// when the engine is resumed after a call it made. May run scripts.
static int TEBCresume(void *data[], Mox_Interp *interp, int result)
{
    auto *rec = static_cast<ExecRecord *>(data[0]);
    if (PtrToInt(data[1]) == 0) {
        return ExecuteLoop(interp, rec, MOX_OK);
    }
    return ExecuteLoop(interp, rec, FinishCallInline(interp, rec, result, nullptr));
}

// ---- evaluating script values ----------------------------------------------------------------------

static int FinishCompiledEval(void *data[], Mox_Interp *interp, int result)
{
    auto *objPtr = static_cast<Mox_Obj *>(data[0]);
    if (data[1] != nullptr) {
        interp->varFrame = static_cast<CallFrame *>(data[2]);
    }
    if (interp->nestingLevel == 0) {
        (void)MoxResetCancellation(interp, 0);
    }
    Mox_DecrRefCount(objPtr);
    return result;
}

// Pushes the compiled evaluation of a script value. May run scripts.
int MoxNREvalObjCompiled(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker, int word)
{
    Mox_IncrRefCount(objPtr);
    bool isGlobal = (flags & MOX_EVAL_GLOBAL) != 0;
    Mox_NRAddCallback(interp, FinishCompiledEval, objPtr, IntToPtr(isGlobal ? 1 : 0), interp->varFrame, nullptr);
    if (isGlobal) {
        interp->varFrame = interp->rootFrame;
    }
    Mox_ResetResult(interp);
    ByteCode *codePtr = MoxCompileObj(interp, objPtr, invoker, word);
    return MoxNRExecuteByteCode(interp, codePtr);
}

int MoxEvalObjCompiled(Mox_Interp *interp, Mox_Obj *objPtr, int flags)
{
    bool isOuter = interp->evalPreserved == 0;
    if (isOuter) {
        Mox_Preserve(interp);
        interp->evalPreserved = 1;
    }
    NRCallback *root = MoxTopCallback(interp);
    int result = MoxNREvalObjCompiled(interp, objPtr, flags, nullptr, 0);
    result = MoxNRRunCallbacks(interp, result, root);
    if (isOuter) {
        interp->evalPreserved = 0;
        Mox_Release(interp);
    }
    return result;
}
