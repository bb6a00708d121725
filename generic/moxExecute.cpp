// moxExecute.cpp: the execution engine for ByteCode.
//
// An execution record holds the catch stack and the operand stack of one
// run of a ByteCode; every operand slot holds one reference. The engine never
// calls a command natively: it saves pc and stack top in the record, pushes
// itself (TEBCresume) as an NR callback and returns to the trampoline, which
// resumes it with the command's code. Its CmdFrame is linked into the
// interpreter's frame chain only while it waits for such a call.
#include "moxCompile.h"
#include "moxVar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static inline void *IntToPtr(intptr_t value) { return reinterpret_cast<void *>(value); }
static inline intptr_t PtrToInt(void *ptr) { return reinterpret_cast<intptr_t>(ptr); }

// ---- the switch between direct and compiled evaluation -------------------------------------

// 0 unknown, 1 direct, 2 compiled; read once from MOX_EVAL_COMPILED, where
// "0" selects direct evaluation of script values (for comparing the two).
static int compiledEvalState;

bool MoxCompiledEvalEnabled()
{
    int state = __atomic_load_n(&compiledEvalState, __ATOMIC_RELAXED);
    if (state == 0) {
        const char *setting = getenv("MOX_EVAL_COMPILED");
        state = (setting != nullptr && setting[0] == '0') ? 1 : 2;
        __atomic_store_n(&compiledEvalState, state, __ATOMIC_RELAXED);
    }
    return state == 2;
}

void MoxSetCompiledEval(bool enabled)
{
    __atomic_store_n(&compiledEvalState, enabled ? 2 : 1, __ATOMIC_RELAXED);
}

// ---- arithmetic slow paths until the expression module provides them ------------------------

[[gnu::weak, gnu::cold]] int MoxExecuteArith(Mox_Interp *interp, int opcode, Mox_Obj *leftObj, Mox_Obj *rightObj,
        Mox_Obj **resultPtr)
{
    (void)leftObj;
    (void)rightObj;
    *resultPtr = nullptr;
    Mox_SetObjResult(interp, Mox_ObjPrintf("arithmetic of \"%s\" needs the expression module",
            moxInstructionTable[opcode].name));
    Mox_SetErrorCode(interp, "MOX", "UNSUPPORTED", "ARITH", nullptr);
    return MOX_ERROR;
}

[[gnu::weak, gnu::cold]] int MoxExecuteUnary(Mox_Interp *interp, int opcode, Mox_Obj *valueObj, Mox_Obj **resultPtr)
{
    return MoxExecuteArith(interp, opcode, valueObj, nullptr, resultPtr);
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
    Mox_Obj *slots[1];                  // catch depths (as integers), then operands
};

static size_t RecordBytes(int catchSlots, int operandSlots)
{
    return offsetof(ExecRecord, slots) + sizeof(Mox_Obj *) * static_cast<size_t>(catchSlots + operandSlots + 1);
}

static inline Mox_Obj **OperandBase(ExecRecord *rec) { return rec->slots + rec->codePtr->peakRangeDepth; }
static inline intptr_t *CatchBase(ExecRecord *rec) { return reinterpret_cast<intptr_t *>(rec->slots); }

static int TEBCresume(void *data[], Mox_Interp *interp, int result);

int MoxNRExecuteByteCode(Mox_Interp *interp, ByteCode *codePtr)
{
    if (interp->execEnv->rewind) {
        return MOX_ERROR;
    }
    codePtr->refCount++;
    int capacity = codePtr->peakStackDepth + 1;
    auto *rec = static_cast<ExecRecord *>(Mox_Alloc(RecordBytes(codePtr->peakRangeDepth, capacity)));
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
    memset(cfPtr, 0, sizeof(CmdFrame));
    cfPtr->kind = (codePtr->flags & BC_PRECOMPILED) ? MOX_LOCATION_PREBC : MOX_LOCATION_BC;
    cfPtr->level = interp->cmdFrame != nullptr ? interp->cmdFrame->level + 1 : 1;
    cfPtr->frame = interp->frame;
    cfPtr->codePtr = codePtr;
    Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(0), nullptr, nullptr);
    return MOX_OK;
}

// Grows the operand stack to hold extra more values; the record may move.
static ExecRecord *GrowRecord(ExecRecord *rec, int extra)
{
    int needed = rec->depth + extra + rec->codePtr->peakStackDepth + 1;
    if (needed <= rec->capacity) {
        return rec;
    }
    int capacity = rec->capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    rec = static_cast<ExecRecord *>(Mox_Realloc(rec, RecordBytes(rec->codePtr->peakRangeDepth, capacity)));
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
    if (valueObj != nullptr) {
        Mox_IncrRefCount(valueObj);
    }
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
        Var *elemPtr = MoxLookupArrayElement(interp, MoxLocalName(interp, static_cast<int>(index)), elemObj,
                MOX_LEAVE_ERR_MSG, "set", 1, 1, arrayPtr,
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
    Var *elemPtr = MoxLookupArrayElement(interp, MoxLocalName(interp, static_cast<int>(index)), elemObj,
            MOX_LEAVE_ERR_MSG, "read", 0, 1, arrayPtr,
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

static Mox_Obj *IncrLocal(Mox_Interp *interp, unsigned index, Mox_Obj *elemObj, Mox_Obj *incrObj)
{
    Var *varPtr = LocalVar(interp, index);
    Var *arrayPtr = nullptr;
    if (elemObj != nullptr) {
        arrayPtr = varPtr;
        varPtr = MoxLookupArrayElement(interp, MoxLocalName(interp, static_cast<int>(index)), elemObj,
                MOX_LEAVE_ERR_MSG, "read", 1, 1, arrayPtr,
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
    for (Mox_Obj *wordObj : words) {
        Mox_IncrRefCount(wordObj);
    }
    int code = MoxLappendObjCmd(nullptr, interp, 3, words);
    for (Mox_Obj *wordObj : words) {
        Mox_DecrRefCount(wordObj);
    }
    if (code != MOX_OK) {
        return nullptr;
    }
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    Mox_IncrRefCount(resultObj);
    Mox_ResetResult(interp);
    return resultObj;
}

// Joins count values; new value with a reference held.
static Mox_Obj *ConcatValues(Mox_Obj *const *objv, int count)
{
    Mox_Obj *resultObj = Mox_NewObj();
    for (int i = 0; i < count; i++) {
        Mox_AppendObjToObj(resultObj, objv[i]);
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
// is the plain local the following store writes back to: the local lets go
// for the duration (and gets it back on failure).
static Var *LsetTargetLocal(Mox_Interp *interp, const unsigned char *nextPc, Mox_Obj *listObj)
{
    unsigned index;
    if (*nextPc == INST_storeScalar1) {
        index = nextPc[1];
    } else if (*nextPc == INST_storeScalar4) {
        index = MoxReadUInt4(nextPc + 1);
    } else {
        return nullptr;
    }
    CallFrame *framePtr = interp->varFrame;
    if (framePtr == nullptr || index >= static_cast<unsigned>(framePtr->localCount) || listObj->refCount != 2) {
        return nullptr;
    }
    Var *varPtr = &framePtr->locals[index];
    if (!MoxIsVarScalar(varPtr) || (varPtr->flags & (VAR_ALL_TRACES | VAR_DEAD_HASH))
            || varPtr->value.objPtr != listObj) {
        return nullptr;
    }
    return varPtr;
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

// Logs the command at pc and every command enclosing it, innermost first,
// down to the start of the catch range (if any) that will take the error:
// a failed substitution reports the command around it too.
static void LogCommandsAtPc(Mox_Interp *interp, ByteCode *codePtr, const unsigned char *pc, int floorOffset)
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
        if (codeOffset + numCode <= pcOffset || codeOffset < floorOffset) {
            continue;
        }
        if (count < MAX_SHOWN) {
            found[count++] = {codeOffset, srcOffset, numSrc, i};
        }
    }
    if (count > 0 && !(interp->flags & ERR_ALREADY_LOGGED)) {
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
        (void)MoxLogCommandInfo(interp, codePtr->source, codePtr->source + found[i].srcFrom, found[i].srcLength,
                nullptr, nullptr);
        if (i > 0) {
            NoteEnclosingBody(interp, codePtr, pcOffset, found[i - 1].index, found[i].srcFrom);
        }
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
    (void)interp;                       // the CmdFrame is unlinked whenever control returns
    DropExpansions(rec, INT_MIN);
    PopTo(rec, 0);
    if (rec->depth < 0) {
        fprintf(stderr, "\nMoxNRExecuteByteCode: abnormal return at pc %u: stack top %d < entry stack top %d\n",
                static_cast<unsigned>(rec->pc - rec->codePtr->codeBase), rec->depth, 0);
        Mox_Panic("MoxNRExecuteByteCode execution failure: end stack top < start stack top");
    }
    MoxReleaseByteCode(rec->codePtr);
    Mox_Free(rec);
    return code;
}

// Handles a non-OK code raised at pc. Returns true with rec->pc set when
// execution continues in this bytecode; false when the engine must leave
// with *codePtr.
static bool ProcessException(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, int *codePtr)
{
    ByteCode *codePtr2 = rec->codePtr;
    int code = *codePtr;
    int pcOffset = static_cast<int>(pc - codePtr2->codeBase);
    if (code == MOX_BREAK || code == MOX_CONTINUE) {
        ExceptionRange *rangePtr = InnermostRange(codePtr2, pcOffset, false);
        if (rangePtr != nullptr && rangePtr->type == RANGE_LOOP
                && (code == MOX_BREAK || rangePtr->continueTarget != -1)) {
            PopTo(rec, rec->depth - rec->cleanup);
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
    if (code == MOX_ERROR && !(interp->flags & ERR_ALREADY_LOGGED)) {
        LogCommandsAtPc(interp, codePtr2, pc, catchPtr != nullptr ? catchPtr->codeFrom : 0);
        rec->checkInterp = 1;
    }
    interp->flags &= ~ERR_ALREADY_LOGGED;
    if (code == MOX_OK) {
        return false;
    }
    int catchStackDepth = rec->catchDepth > 0 ? static_cast<int>(CatchBase(rec)[rec->catchDepth - 1]) : 0;
    DropExpansions(rec, rec->catchDepth > 0 ? catchStackDepth + 1 : INT_MIN);
    if (catchPtr == nullptr || Mox_Canceled(interp, 0) == MOX_ERROR || Mox_LimitExceeded(interp)) {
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

// Saves the state and hands the words on top of the stack to the trampoline.
static int CallOut(Mox_Interp *interp, ExecRecord *rec, const unsigned char *pc, int numBytes, int objc,
        Mox_Obj **tos)
{
    Mox_Obj **base = OperandBase(rec);
    rec->pc = pc + numBytes;
    rec->depth = static_cast<int>(tos - base);
    rec->cleanup = objc;
    Mox_NRAddCallback(interp, TEBCresume, rec, IntToPtr(1), nullptr, nullptr);
    PushCmdFrame(interp, rec, pc);
    if (objc == 0) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    return MoxNREvalObjv(interp, objc, tos - objc + 1, MOX_EVAL_NOERR | MOX_EVAL_SOURCE_IN_FRAME, nullptr);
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

#define SAVE_STATE() (rec->depth = static_cast<int>(tos - base), rec->pc = pc)
#define PUSH(objExpr) (*++tos = (objExpr))
#define POP_DROP() Mox_DecrRefCount(*tos--)
#define NEXT(n) do { pc += (n); instructionCount++; goto dispatch; } while (0)
#define ERROR_EXIT() do { result = MOX_ERROR; goto processException; } while (0)
// Pushes a value that already carries its reference, fusing a following pop.
#define PUSH_RESULT_AND_NEXT(objExpr, n) do {                                  \
        Mox_Obj *pushedObj_ = (objExpr);                                         \
        if (pc[(n)] == INST_pop) { Mox_DecrRefCount(pushedObj_); NEXT((n) + 1); } \
        PUSH(pushedObj_); NEXT(n);                                               \
    } while (0)
#define REPLACE_TOP(objExpr, popCount, n) do {                                  \
        Mox_Obj *newObj_ = (objExpr);                                            \
        Mox_IncrRefCount(newObj_);                                               \
        for (int k_ = 0; k_ < (popCount); k_++) POP_DROP();                      \
        Mox_DecrRefCount(*tos);                                                  \
        *tos = newObj_;                                                          \
        NEXT(n);                                                                 \
    } while (0)

#ifdef USE_SWITCH
#define CASE(name) case INST_##name:
#define DISPATCH() switch (*pc)
#else
#define CASE(name) L_##name:
    static const void *const dispatchTable[MOX_NUM_INSTRUCTIONS] = {
#define MOX_INSN(name, bytes, effect, kind1, kind2) &&L_##name,
#include "moxInstructions.def"
    };
#define DISPATCH() goto *dispatchTable[*pc];
#endif

    if (result != MOX_OK) {
        goto processException;
    }

dispatch:
    if ((instructionCount & 63) == 0) [[unlikely]] {
        if (*interp->asyncReady || (interp->flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND))
                || interp->limits != nullptr) {
            SAVE_STATE();
            int polled = PollInterp(interp, MOX_OK);   // result still holds a caught code
            if (polled != MOX_OK) {
                result = polled;
                goto processException;
            }
        }
    }
    if (*pc >= MOX_NUM_INSTRUCTIONS) [[unlikely]] {
        Mox_Panic("MoxNRExecuteByteCode: unrecognized opCode %u", static_cast<unsigned>(*pc));
    }
    DISPATCH()
    {
    CASE(done)
        if (tos > base) {
            Mox_SetObjResult(interp, *tos);
        }
        SAVE_STATE();
        result = MOX_OK;
        goto leave;
    CASE(push1)
        valueObj = codePtr->literals[pc[1]];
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
        goto dispatch;
    CASE(startCommand)
        interp->commandCount += MoxReadUInt4(pc + 5);
        if (interp->limits != nullptr && Mox_LimitReady(interp)) [[unlikely]] {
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
        goto dispatch;

    CASE(invokeStk1)
        SAVE_STATE();
        return CallOut(interp, rec, pc, 2, pc[1], tos);
    CASE(invokeStk4)
        SAVE_STATE();
        return CallOut(interp, rec, pc, 5, static_cast<int>(MoxReadUInt4(pc + 1)), tos);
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
            ExecRecord *moved = GrowRecord(rec, numElements);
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
        SAVE_STATE();
        return CallOut(interp, rec, pc, 1, objc, tos);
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

    CASE(loadScalar1)
        opnd = pc[1];
        goto loadScalar;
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
    CASE(loadStk)
        SAVE_STATE();
        valueObj = ReadNamed(interp, *tos, nullptr);
        if (valueObj == nullptr) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = valueObj;
        NEXT(1);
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

    CASE(storeScalar1)
        opnd = pc[1];
        goto storeScalar;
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
    CASE(storeStk)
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
    CASE(appendStk)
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
    CASE(incrStkImm)
    CASE(incrArrayStkImm) {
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
        valueObj = Mox_ObjGetVar2(interp, *tos, nullptr, 0);
        REPLACE_TOP(constants[valueObj != nullptr ? 1 : 0], 0, 1);
    CASE(existArrayStk)
        SAVE_STATE();
        valueObj = Mox_ObjGetVar2(interp, tos[-1], tos[0], 0);
        REPLACE_TOP(constants[valueObj != nullptr ? 1 : 0], 1, 1);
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
        pc += MoxReadInt1(pc + 1);
        instructionCount++;
        goto dispatch;
    CASE(jump4)
        pc += MoxReadInt4(pc + 1);
        instructionCount++;
        goto dispatch;
    CASE(jumpTrue1)
    CASE(jumpTrue4)
    CASE(jumpFalse1)
    CASE(jumpFalse4) {
        int truth;
        SAVE_STATE();
        if (Truth(interp, *tos, &truth) != MOX_OK) {
            ERROR_EXIT();
        }
        POP_DROP();
        bool isShort = *pc == INST_jumpTrue1 || *pc == INST_jumpFalse1;
        bool onTrue = *pc == INST_jumpTrue1 || *pc == INST_jumpTrue4;
        int distance = isShort ? MoxReadInt1(pc + 1) : MoxReadInt4(pc + 1);
        NEXT((truth != 0) == onTrue ? distance : (isShort ? 2 : 5));
    }
    CASE(lor)
    CASE(land) {
        int left, right;
        SAVE_STATE();
        if (Truth(interp, tos[-1], &left) != MOX_OK || Truth(interp, tos[0], &right) != MOX_OK) {
            ERROR_EXIT();
        }
        bool truth = *pc == INST_lor ? (left || right) : (left && right);
        REPLACE_TOP(constants[truth ? 1 : 0], 1, 1);
    }
    CASE(not) {
        int truth;
        SAVE_STATE();
        if (Truth(interp, *tos, &truth) != MOX_OK) {
            ERROR_EXIT();
        }
        REPLACE_TOP(constants[truth ? 0 : 1], 0, 1);
    }

    CASE(bitor)
    CASE(bitxor)
    CASE(bitand)
    CASE(eq)
    CASE(neq)
    CASE(lt)
    CASE(gt)
    CASE(le)
    CASE(ge)
    CASE(lshift)
    CASE(rshift)
    CASE(add)
    CASE(sub)
    CASE(mult)
    CASE(div)
    CASE(mod)
    CASE(expon) {
        Mox_Obj *leftObj = tos[-1], *rightObj = tos[0];
        if (MoxIsInt(leftObj) && MoxIsInt(rightObj)) {
            int64_t a = MoxIntOf(leftObj), b = MoxIntOf(rightObj), r = 0;
            bool done = true;
            switch (*pc) {
            case INST_bitor: r = a | b; break;
            case INST_bitxor: r = a ^ b; break;
            case INST_bitand: r = a & b; break;
            case INST_eq: REPLACE_TOP(constants[a == b], 1, 1);
            case INST_neq: REPLACE_TOP(constants[a != b], 1, 1);
            case INST_lt: REPLACE_TOP(constants[a < b], 1, 1);
            case INST_gt: REPLACE_TOP(constants[a > b], 1, 1);
            case INST_le: REPLACE_TOP(constants[a <= b], 1, 1);
            case INST_ge: REPLACE_TOP(constants[a >= b], 1, 1);
            case INST_add: done = !__builtin_add_overflow(a, b, &r); break;
            case INST_sub: done = !__builtin_sub_overflow(a, b, &r); break;
            case INST_mult: done = !__builtin_mul_overflow(a, b, &r); break;
            case INST_div:
            case INST_mod:
                done = b != 0 && !(a == INT64_MIN && b == -1);
                if (done) {
                    int64_t quotient = a / b, remainder = a % b;
                    if (remainder != 0 && ((remainder < 0) != (b < 0))) {
                        quotient--;
                        remainder += b;
                    }
                    r = *pc == INST_div ? quotient : remainder;
                }
                break;
            case INST_rshift:
                done = b >= 0;
                if (done) {
                    r = b >= 64 ? (a < 0 ? -1 : 0) : (a >> b);
                }
                break;
            case INST_lshift:
                done = b >= 0 && b < 63 && ((a << b) >> b) == a;
                if (done) {
                    r = a << b;
                }
                break;
            default:
                done = false;
                break;
            }
            if (done) {
                REPLACE_TOP(Mox_NewWideIntObj(r), 1, 1);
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
            if (*pc == INST_bitnot) {
                REPLACE_TOP(Mox_NewWideIntObj(~a), 0, 1);
            }
            if (*pc == INST_uminus && a != INT64_MIN) {
                REPLACE_TOP(Mox_NewWideIntObj(-a), 0, 1);
            }
            if ((*pc == INST_uplus || *pc == INST_tryCvtToNumeric) && operandObj->stringRep == nullptr) {
                NEXT(1);
            }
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
        Mox_Obj *resultObj = nullptr;
        if (Mox_ExprObj(interp, *tos, &resultObj) != MOX_OK) {
            ERROR_EXIT();
        }
        Mox_DecrRefCount(*tos);
        *tos = resultObj;                // Mox_ExprObj hands over a reference
        NEXT(1);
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
        Var *heldPtr = LsetTargetLocal(interp, pc + length, listObj);
        if (heldPtr != nullptr) {
            heldPtr->value.objPtr = nullptr;
            Mox_DecrRefCount(listObj);
        }
        valueObj = isList ? MoxLsetList(interp, listObj, tos[-2], tos[-1])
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
            Mox_Obj *qualifiedObj = Mox_ObjPrintf("%s::%s", nsName, Mox_GetString(tos[0]));
            Mox_IncrRefCount(qualifiedObj);
            code = MoxObjMakeUpvar(interp, nullptr, qualifiedObj, nullptr, MOX_GLOBAL_ONLY, nullptr, 0, opnd);
            Mox_DecrRefCount(qualifiedObj);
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
    CASE(callBuiltinFunc1)
    CASE(callFunc1)
    CASE(strindex)
    CASE(dictGet)
    CASE(dictSet)
    CASE(dictUnset)
    CASE(dictIncrImm)
    CASE(dictAppend)
    CASE(dictLappend)
    CASE(dictFirst)
    CASE(dictNext)
    CASE(dictDone)
    CASE(dictUpdateStart)
    CASE(dictUpdateEnd)
    CASE(jumpTable)
    CASE(regexp)
    CASE(returnCodeBranch)
    CASE(dictExpand)
    CASE(dictRecombineStk)
    CASE(dictRecombineImm)
    CASE(dictExists)
    CASE(verifyDict)
    CASE(strmap)
    CASE(strfind)
    CASE(strrfind)
    CASE(strrangeImm)
    CASE(strrange)
    CASE(yield)
    CASE(coroName)
    CASE(tailcall)
    CASE(infoLevelNumber)
    CASE(infoLevelArgs)
    CASE(resolveCmd)
    CASE(moxooSelf)
    CASE(moxooClass)
    CASE(moxooNamespace)
    CASE(moxooIsObject)
    CASE(arrayExistsStk)
    CASE(arrayExistsImm)
    CASE(arrayMakeStk)
    CASE(arrayMakeImm)
    CASE(invokeReplace)
        SAVE_STATE();
        result = UnsupportedInstruction(interp, *pc);
        goto processException;
    }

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
    return LeaveEngine(interp, rec, result);

#undef SAVE_STATE
#undef PUSH
#undef POP_DROP
#undef NEXT
#undef ERROR_EXIT
#undef PUSH_RESULT_AND_NEXT
#undef REPLACE_TOP
#undef CASE
#undef DISPATCH
}

// The NR callback of an execution: data[0] the record, data[1] nonzero
// when the engine is resumed after a call it made. May run scripts.
static int TEBCresume(void *data[], Mox_Interp *interp, int result)
{
    auto *rec = static_cast<ExecRecord *>(data[0]);
    if (PtrToInt(data[1]) == 0) {
        return ExecuteLoop(interp, rec, MOX_OK);
    }
    if (interp->execEnv->rewind) {
        result = MOX_ERROR;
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
        Mox_Obj *valueObj = Mox_GetObjResult(interp);
        Mox_IncrRefCount(valueObj);
        Mox_SetObjResult(interp, Mox_NewObj());
        PopTo(rec, rec->depth - rec->cleanup);
        rec->cleanup = 0;
        if (*rec->pc == INST_pop) {
            Mox_DecrRefCount(valueObj);
            rec->pc++;
        } else {
            OperandBase(rec)[++rec->depth] = valueObj;
        }
        return ExecuteLoop(interp, rec, MOX_OK);
    }
    // The failing call belongs to the instruction before the saved pc.
    rec->pc--;
    return ExecuteLoop(interp, rec, result);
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
