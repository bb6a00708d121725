// moxObj.cpp: value records, the type registry, duplication, string
// generation, conversion, the non-recursive free and continuation-line
// records.
//
// A value's string form never changes while it is shared (refCount > 1).
// Freeing nested values never recurses natively: a free that runs inside
// another free is pushed on the thread's deferral stack and finished by the
// outermost one. Records come from the allocator's per-thread pools
// (moxThreadAlloc.cpp); the specific types live in their own files.
#include "moxInt.h"

#include <climits>

// Stands in for an allocated string when the length is 0. It is recognised by its address, and
// code that drops a string form tests for it first, because it did not come from Mox_Alloc and
// must not reach Mox_Free.
char moxEmptyStringRep[1] = "";

// Deferred frees are chained through their (already freed) stringRep field.
struct PendingFreeState {
    // Above zero while an internal form is being freed or the stack is being drained on this
    // thread; MoxFreeObj then defers instead of calling another free procedure.
    int nesting;
    Mox_Obj *stack;
};

// Values with continuation-line records, keyed by address. The filter has a
// bit per address hash, set on entry and cleared only when the table empties:
// a clear bit lets a free skip the hash look-up, which otherwise ran on every
// free once any script with a continuation line had been read (2.7% of a
// call-heavy loop, perf record).
struct ContinuationRecords {
    // The value of an entry is an int array from Mox_Alloc, owned by the table: the count, the
    // offsets, then -1.
    Mox_HashTable table;
    // 16 words of 64 bits give 1024 bits, matching the 10-bit index from FilterBit.
    uint64_t filter[16];
};

// Initial-exec, as for the allocator's cache: read on every free.
[[gnu::tls_model("initial-exec")]] static thread_local PendingFreeState pendingFree;
// Null until the thread enters its first record, so a thread without continuation lines pays one
// pointer test per free.
[[gnu::tls_model("initial-exec")]] static thread_local ContinuationRecords *continuationLines;

// Maps a type name to the caller's own Mox_ObjType, which is not copied and so must outlive its
// registration. The table and its flag are read and written under typeTableMutex.
static Mox_HashTable typeTable;
static bool typeTableInitialized;
static Mox_Mutex typeTableMutex;

static void DropContinuations(Mox_Obj *objPtr);

extern "C" Mox_Obj *Mox_NewObj(void) { return MoxNewObjInline(); }
extern "C" Mox_Obj *Mox_DbNewObj(const char *, int) { return MoxNewObjInline(); }

extern "C" void Mox_DbIncrRefCount(Mox_Obj *objPtr, const char *, int) { Mox_IncrRefCount(objPtr); }
extern "C" void Mox_DbDecrRefCount(Mox_Obj *objPtr, const char *, int) { Mox_DecrRefCount(objPtr); }
extern "C" int Mox_DbIsShared(Mox_Obj *objPtr, const char *, int) { return Mox_IsShared(objPtr); }

// Drops the low four address bits, multiplies to spread the rest, and keeps the top 10 of 64 bits,
// a result from 0 to 1023. Address 0x10 gives 632, which is bit 56 of filter word 9.
static inline unsigned FilterBit(const Mox_Obj *objPtr)
{
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(objPtr) >> 4) * 0x9E3779B97F4A7C15u >> 54);
}

// Two addresses can share a bit, so true only means that the table has to be asked; false is
// certain.
static inline bool MayHaveContinuations(const ContinuationRecords *records, const Mox_Obj *objPtr)
{
    unsigned bit = FilterBit(objPtr);
    return (records->filter[bit >> 6] >> (bit & 63)) & 1;
}

static inline void ReleaseRecord(Mox_Obj *objPtr)
{
    // The continuation record has to go before the memory is handed back: it is keyed by address,
    // and a new value placed there would otherwise inherit the old offsets.
    ContinuationRecords *records = continuationLines;
    if (records != nullptr && MayHaveContinuations(records, objPtr)) [[unlikely]] {
        DropContinuations(objPtr);
    }
    MoxFreeObjRecord(objPtr);
}

// Frees the string at once and the internal form either now or, inside another free, later. If
// list A holds B and B holds C, A's procedure only pushes B; the loop pops B, whose procedure
// pushes C, and then pops C. The native stack therefore stays one free procedure deep, however
// deep the nesting.
extern "C" void MoxFreeObj(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != moxEmptyStringRep && objPtr->stringRep != nullptr) {
        Mox_Free(objPtr->stringRep);
    }
    objPtr->stringRep = nullptr;
    objPtr->length = -1;
    const Mox_ObjType *type = objPtr->type;
    // With no free procedure nothing can recurse, so such a value is released directly even inside
    // another free.
    if (type == nullptr || type->freeInternalRepProc == nullptr) {
        ReleaseRecord(objPtr);
        return;
    }
    PendingFreeState *state = &pendingFree;
    if (state->nesting > 0) {
        // The string was released above, so its field is free to carry the link to the next
        // deferred value. The type and internal form stay intact for the loop that finishes the
        // job.
        objPtr->stringRep = reinterpret_cast<char *>(state->stack);
        state->stack = objPtr;
        return;
    }
    state->nesting++;
    type->freeInternalRepProc(objPtr);
    state->nesting--;
    ReleaseRecord(objPtr);

    // Nesting is raised again for the drain, so values freed by the procedures below land on this
    // same stack and the loop picks them up.
    state->nesting++;
    while (state->stack != nullptr) {
        Mox_Obj *pendingObj = state->stack;
        // The value is unlinked before its procedure runs, since that procedure may push more
        // values onto the stack.
        state->stack = reinterpret_cast<Mox_Obj *>(pendingObj->stringRep);
        pendingObj->stringRep = nullptr;
        const Mox_ObjType *pendingType = pendingObj->type;
        if (pendingType != nullptr && pendingType->freeInternalRepProc != nullptr) {
            pendingType->freeInternalRepProc(pendingObj);
        }
        ReleaseRecord(pendingObj);
    }
    state->nesting--;
}

// Copies numBytes bytes and adds a terminating zero. An existing string form is overwritten
// without being freed, so the caller must have dropped it first.
void MoxInitStringRep(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    assert(numBytes >= 0);
    if (numBytes == 0) {
        objPtr->stringRep = moxEmptyStringRep;
        objPtr->length = 0;
        return;
    }
    // The terminator needs one more byte, so INT_MAX - 1 is the longest length accepted.
    if (numBytes == INT_MAX) {
        Mox_Panic("max size for a Mox value (%d bytes) exceeded", INT_MAX - 1);
    }
    objPtr->stringRep = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
    memcpy(objPtr->stringRep, bytes, static_cast<size_t>(numBytes));
    objPtr->stringRep[numBytes] = '\0';
    objPtr->length = numBytes;
}

// Returns the string form, generating it from the internal form if it is absent. The pointer
// belongs to the value and is good only until the string form is invalidated or the value is
// freed.
extern "C" char *Mox_GetString(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr) [[likely]] {
        return objPtr->stringRep;
    }
    const Mox_ObjType *type = objPtr->type;
    // A value must have at least one usable form: without a string, its type has to be able to
    // produce one.
    if (type == nullptr || type->updateStringProc == nullptr) {
        Mox_Panic("UpdateStringProc should not be invoked for type %s", type != nullptr ? type->name : "pure string");
    }
    type->updateStringProc(objPtr);
    // An update procedure must set both stringRep and length and put a zero byte at that length;
    // anything else stops here rather than spreading to readers.
    if (objPtr->stringRep == nullptr || objPtr->length < 0 || objPtr->stringRep[objPtr->length] != '\0') {
        Mox_Panic("UpdateStringProc for type '%s' failed to create a valid string rep", type->name);
    }
    return objPtr->stringRep;
}

extern "C" char *Mox_GetStringFromObj(Mox_Obj *objPtr, int *lengthPtr)
{
    // The length is meaningful only once the string exists, so the string is fetched before the
    // length is read.
    char *bytes = Mox_GetString(objPtr);
    if (lengthPtr != nullptr) {
        *lengthPtr = objPtr->length;
    }
    return bytes;
}

// A null stringRep alone marks the string as absent; length keeps its old value. Call this only
// when the internal form can regenerate the string, or the next Mox_GetString panics.
extern "C" void Mox_InvalidateStringRep(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr && objPtr->stringRep != moxEmptyStringRep) {
        Mox_Free(objPtr->stringRep);
    }
    objPtr->stringRep = nullptr;
}

// Copies both forms of source into a record that has neither.
static void CopyInto(Mox_Obj *dupPtr, Mox_Obj *objPtr)
{
    if (objPtr->stringRep == nullptr) {
        dupPtr->stringRep = nullptr;
    } else {
        MoxInitStringRep(dupPtr, objPtr->stringRep, objPtr->length);
    }
    const Mox_ObjType *type = objPtr->type;
    if (type == nullptr) {
        dupPtr->type = nullptr;
    } else if (type->dupInternalRepProc != nullptr) {
        // The procedure has to set the type of the copy itself, as DupCmdNameInternalRep does;
        // nothing here does it afterwards.
        type->dupInternalRepProc(objPtr, dupPtr);
    } else {
        // Without a duplication procedure the internal form is copied bit for bit, so any pointer
        // in it is then held by both values.
        dupPtr->internalRep = objPtr->internalRep;
        dupPtr->type = type;
    }
}

extern "C" Mox_Obj *Mox_DuplicateObj(Mox_Obj *objPtr)
{
    Mox_Obj *dupPtr = MoxNewObjInline();
    CopyInto(dupPtr, objPtr);
    return dupPtr;
}

// Overwrites an existing unshared value. Both of its old forms are dropped first because CopyInto
// does not free what it replaces, so the two arguments must be different values.
void MoxSetDuplicateObj(Mox_Obj *dupPtr, Mox_Obj *objPtr)
{
    MoxCheckUnshared(dupPtr, "MoxSetDuplicateObj");
    Mox_InvalidateStringRep(dupPtr);
    MoxFreeIntRep(dupPtr);
    CopyInto(dupPtr, objPtr);
}

// ---- the registry --------------------------------------------------------------

static void RegisterLocked(const Mox_ObjType *type)
{
    // The caller holds typeTableMutex and has made sure the table exists. A name that is already
    // present gets the new type pointer, so the last registration wins.
    int isNew;
    Mox_HashEntry *entry = Mox_CreateHashEntry(&typeTable, type->name, &isNew);
    Mox_SetHashValue(entry, const_cast<Mox_ObjType *>(type));
}

// Call with typeTableMutex held; the flag is tested and set without any locking of its own.
static void EnsureTypeTable()
{
    if (!typeTableInitialized) {
        Mox_InitHashTable(&typeTable, MOX_STRING_KEYS);
        typeTableInitialized = true;
    }
}

extern "C" void Mox_RegisterObjType(const Mox_ObjType *type)
{
    Mox_MutexLock(&typeTableMutex);
    EnsureTypeTable();
    RegisterLocked(type);
    Mox_MutexUnlock(&typeTableMutex);
}

extern "C" const Mox_ObjType *Mox_GetObjType(const char *typeName)
{
    const Mox_ObjType *type = nullptr;
    Mox_MutexLock(&typeTableMutex);
    EnsureTypeTable();
    Mox_HashEntry *entry = Mox_FindHashEntry(&typeTable, typeName);
    if (entry != nullptr) {
        type = static_cast<const Mox_ObjType *>(Mox_GetHashValue(entry));
    }
    Mox_MutexUnlock(&typeTableMutex);
    return type;
}

// Types are registered in a fixed order: `Mox_AppendAllObjTypes` shows it.
void MoxInitObjSubsystem()
{
    Mox_MutexLock(&typeTableMutex);
    // The built-in types go in only when this call creates the table, so repeated calls change
    // nothing.
    if (!typeTableInitialized) {
        EnsureTypeTable();
        static const Mox_ObjType *const builtinTypes[] = {
            &moxByteArrayType, &moxDoubleType, &moxEndOffsetType, &moxIntType, &moxStringType,
            &moxListType, &moxDictType, &moxByteCodeType, &moxArraySearchType, &moxCmdNameType, &moxRegexpType,
            &moxProcBodyType, &oldBooleanType,
        };
        for (const Mox_ObjType *type : builtinTypes) {
            RegisterLocked(type);
        }
    }
    Mox_MutexUnlock(&typeTableMutex);
}

void MoxFinalizeObjects()
{
    Mox_MutexLock(&typeTableMutex);
    if (typeTableInitialized) {
        Mox_DeleteHashTable(&typeTable);
        // Clearing the flag makes a later registration or look-up build a new table instead of
        // using the deleted one.
        typeTableInitialized = false;
    }
    Mox_MutexUnlock(&typeTableMutex);
}

extern "C" int Mox_AppendAllObjTypes(Mox_Interp *interp, Mox_Obj *objPtr)
{
    int numElements;
    // Checked before the lock is taken and before anything is appended, so a value that is not a
    // list is reported with no names added.
    if (Mox_ListObjLength(interp, objPtr, &numElements) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_MutexLock(&typeTableMutex);
    EnsureTypeTable();
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&typeTable, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        const char *name = static_cast<const char *>(Mox_GetHashKey(&typeTable, entry));
        // The append stands outside the assert so that it still happens when asserts are compiled
        // out.
        [[maybe_unused]] int code = Mox_ListObjAppendElement(nullptr, objPtr, Mox_NewStringObj(name, -1));
        assert(code == MOX_OK);  // checked to be a list above
    }
    Mox_MutexUnlock(&typeTableMutex);
    return MOX_OK;
}

// Succeeds at once if the type already matches, without checking whether a cached internal form is
// still current. A type with no setFromAnyProc cannot be converted to; the error message is left
// only if interp is not null.
extern "C" int Mox_ConvertToType(Mox_Interp *interp, Mox_Obj *objPtr, const Mox_ObjType *type)
{
    if (objPtr->type == type) {
        return MOX_OK;
    }
    if (type->setFromAnyProc != nullptr) {
        return type->setFromAnyProc(interp, objPtr);
    }
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't convert value to type %s", type->name));
        Mox_SetErrorCode(interp, "MOX", "API_ABUSE", nullptr);
    }
    return MOX_ERROR;
}

extern "C" void Mox_InitObjHashTable(Mox_HashTable *table)
{
    Mox_InitCustomHashTable(table, MOX_CUSTOM_PTR_KEYS, &moxObjHashKeyType);
}

// ---- continuation-line records --------------------------------------------------

static void DropContinuations(Mox_Obj *objPtr)
{
    // Reached only from ReleaseRecord, which has already found the records to be non-null.
    ContinuationRecords *records = continuationLines;
    Mox_HashEntry *entry = Mox_FindHashEntry(&records->table, objPtr);
    // Another address with the same filter bit leads here, so a missing entry is normal.
    if (entry == nullptr) {
        return;
    }
    Mox_Free(Mox_GetHashValue(entry));
    Mox_DeleteHashEntry(entry);
    // A bit may stand for several addresses and cannot be cleared for just one of them. Once the
    // table is empty, no bit is needed any more.
    if (records->table.entryCount == 0) {
        memset(records->filter, 0, sizeof(records->filter));
    }
}

static void FreeContinuationTable(void *)
{
    ContinuationRecords *records = continuationLines;
    if (records == nullptr) {
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&records->table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        Mox_Free(Mox_GetHashValue(entry));
    }
    Mox_DeleteHashTable(&records->table);
    Mox_Free(records);
    // Values freed later on this thread then see no records and do not touch the released table.
    continuationLines = nullptr;
}

// Creates the thread's records on first use and registers the exit handler along with them, once
// per creation.
static ContinuationRecords *ContinuationTable()
{
    if (continuationLines == nullptr) {
        ContinuationRecords *records = static_cast<ContinuationRecords *>(Mox_Alloc(sizeof(ContinuationRecords)));
        Mox_InitHashTable(&records->table, MOX_ONE_WORD_KEYS);
        memset(records->filter, 0, sizeof(records->filter));
        continuationLines = records;
        Mox_CreateThreadExitHandler(FreeContinuationTable, nullptr);
    }
    return continuationLines;
}

// Stores a copy of the offsets for objPtr, replacing any earlier record. Offsets 5 and 12 with
// count 2 are stored as 2, 5, 12, -1. The table owns the returned array, which the caller may
// adjust in place.
int *MoxContinuationsEnter(Mox_Obj *objPtr, int count, const int *offsets)
{
    int isNew;
    ContinuationRecords *records = ContinuationTable();
    Mox_HashEntry *entry = Mox_CreateHashEntry(&records->table, objPtr, &isNew);
    unsigned bit = FilterBit(objPtr);
    // Without this bit, MoxContinuationsGet would miss the entry, and freeing the value would
    // leave it behind.
    records->filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    if (!isNew) {
        // The old record goes before the offsets are copied, so they must not point into it.
        Mox_Free(Mox_GetHashValue(entry));
    }
    int *record = static_cast<int *>(Mox_Alloc((static_cast<size_t>(count) + 2) * sizeof(int)));
    record[0] = count;
    memcpy(record + 1, offsets, static_cast<size_t>(count) * sizeof(int));
    record[count + 1] = -1;
    Mox_SetHashValue(entry, record);
    return record;
}

// Gives a value cut from a script at position start its share of the script's offsets, made
// relative to the value. The list must ascend, end in a negative number and begin at or after
// start. With start 10, 8 bytes and offsets 12, 15, 30, -1, the end is 18, two offsets qualify,
// and 2 and 5 are stored.
void MoxContinuationsEnterDerived(Mox_Obj *objPtr, int start, const int *offsets)
{
    int numBytes;
    Mox_GetStringFromObj(objPtr, &numBytes);
    // Computed in 64 bits because start plus the length may exceed an int.
    int64_t end = static_cast<int64_t>(start) + numBytes;
    int count = 0;
    while (offsets[count] >= 0 && offsets[count] < end) {
        count++;
    }
    if (count == 0) {
        return;
    }
    int *record = MoxContinuationsEnter(objPtr, count, offsets);
    // Element 0 is the count, so the offsets begin at 1.
    for (int i = 1; i <= count; i++) {
        record[i] -= start;
        if (record[i] < 0) {
            Mox_Panic("Derived ICL data for object using offsets from before the script");
        }
    }
}

void MoxContinuationsCopy(Mox_Obj *objPtr, Mox_Obj *srcPtr)
{
    int *record = MoxContinuationsGet(srcPtr);
    // A source without a record leaves any record of objPtr as it was.
    if (record != nullptr) {
        MoxContinuationsEnter(objPtr, record[0], record + 1);
    }
}

// Returns the record or null; the array stays owned by the table and is gone once the value is
// freed or its record is replaced.
int *MoxContinuationsGet(Mox_Obj *objPtr)
{
    ContinuationRecords *records = continuationLines;
    if (records == nullptr || !MayHaveContinuations(records, objPtr)) {
        return nullptr;
    }
    Mox_HashEntry *entry = Mox_FindHashEntry(&records->table, objPtr);
    return entry != nullptr ? static_cast<int *>(Mox_GetHashValue(entry)) : nullptr;
}

// ---- command names ("cmdName") ---------------------------------------------------

// Shared by duplicates; holds one count on the command record.
struct CachedCommandRef {
    // The count held here keeps the command record readable after the command is deleted, which is
    // what lets CmdRefIsValid inspect its epoch and flags.
    Command *cmdPtr;
    Namespace *refNsPtr;  // current namespace at resolution; null for "::" names
    // No count is held on the namespace, so its pointer is compared but not followed. The id tells
    // it from a later namespace at the same address.
    int64_t refNsId;
    int refNsCmdEpoch;
    int cmdEpoch;
    // Counts the values that share this record, not the users of the command.
    int refCount;
};

static void FreeCmdNameInternalRep(Mox_Obj *objPtr);
static void DupCmdNameInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr);
static int SetCmdNameFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// There is no update procedure, so a value of this type must keep its string form.
const Mox_ObjType moxCmdNameType = {
    "cmdName", FreeCmdNameInternalRep, DupCmdNameInternalRep, nullptr, SetCmdNameFromAny,
};

static inline CachedCommandRef *CmdRefOf(const Mox_Obj *objPtr)
{
    return static_cast<CachedCommandRef *>(objPtr->internalRep.asTwoPointers.first);
}

static void ReleaseCmdRef(CachedCommandRef *ref)
{
    if (ref != nullptr && --ref->refCount <= 0) {
        MoxReleaseCommand(ref->cmdPtr);
        Mox_Free(ref);
    }
}

static void FreeCmdNameInternalRep(Mox_Obj *objPtr)
{
    ReleaseCmdRef(CmdRefOf(objPtr));
    objPtr->type = nullptr;
}

static void DupCmdNameInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    // Null means the name resolved to nothing; the copy then carries the same null.
    CachedCommandRef *ref = CmdRefOf(srcPtr);
    if (ref != nullptr) {
        ref->refCount++;
    }
    dupPtr->internalRep.asTwoPointers.first = ref;
    dupPtr->internalRep.asTwoPointers.second = nullptr;
    dupPtr->type = &moxCmdNameType;
}

// Fills (reusing an unshared record) the cache for an already known command.
static void StoreCmdRef(Mox_Interp *interp, Mox_Obj *objPtr, Command *cmdPtr)
{
    // Fetched while the old internal form still exists, since the string may have to be generated
    // from it.
    const char *name = Mox_GetString(objPtr);
    // The new count is taken before an old one is dropped. If both are for the same command and
    // the cache holds the only count, it goes from 1 to 2 and back to 1 instead of reaching zero.
    cmdPtr->refCount++;
    CachedCommandRef *ref = objPtr->type == &moxCmdNameType ? CmdRefOf(objPtr) : nullptr;
    // Only a record with a single user may be rewritten in place; changing a shared one would
    // alter the command cached by the other values.
    if (ref != nullptr && ref->refCount == 1) {
        MoxReleaseCommand(ref->cmdPtr);
    } else {
        MoxFreeIntRep(objPtr);
        ref = static_cast<CachedCommandRef *>(Mox_Alloc(sizeof(CachedCommandRef)));
        ref->refCount = 1;
        objPtr->internalRep.asTwoPointers.first = ref;
        objPtr->internalRep.asTwoPointers.second = nullptr;
        objPtr->type = &moxCmdNameType;
    }
    ref->cmdPtr = cmdPtr;
    ref->cmdEpoch = cmdPtr->epoch;
    // A name starting with "::" does not depend on the current namespace, and the null refNsPtr
    // tells CmdRefIsValid to skip that comparison.
    if (name[0] == ':' && name[1] == ':') {
        ref->refNsPtr = nullptr;
        ref->refNsId = 0;
        ref->refNsCmdEpoch = 0;
    } else {
        Namespace *nsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
        ref->refNsPtr = nsPtr;
        ref->refNsId = nsPtr->id;
        ref->refNsCmdEpoch = nsPtr->cmdRefEpoch;
    }
}

// A name that resolves to nothing is cached as such (a null record) and
// looked up again on every use.
static int SetCmdNameFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    const char *name = Mox_GetString(objPtr);
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, name, nullptr, 0));
    if (cmdPtr == nullptr) {
        MoxFreeIntRep(objPtr);
        objPtr->internalRep.asTwoPointers.first = nullptr;
        objPtr->internalRep.asTwoPointers.second = nullptr;
        objPtr->type = &moxCmdNameType;
        return MOX_OK;
    }
    StoreCmdRef(interp, objPtr, cmdPtr);
    return MOX_OK;
}

// Decides whether a cached command can be used without a new look-up. The command must be
// unchanged and alive, its namespace must belong to this interpreter and not be dying, and for
// relative names the current namespace must be the one seen at resolution, with the same epoch.
static bool CmdRefIsValid(Mox_Interp *interp, const CachedCommandRef *ref)
{
    const Command *cmdPtr = ref->cmdPtr;
    if (cmdPtr->epoch != ref->cmdEpoch || (cmdPtr->flags & CMD_IS_DELETED)) {
        return false;
    }
    const Namespace *cmdNsPtr = cmdPtr->namespacePtr;
    if (cmdNsPtr == nullptr || cmdNsPtr->interp != interp || (cmdNsPtr->flags & NS_DYING)) {
        return false;
    }
    if (ref->refNsPtr == nullptr) {
        return true;
    }
    const Namespace *currentPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    return currentPtr == ref->refNsPtr && currentPtr->id == ref->refNsId
            && currentPtr->cmdRefEpoch == ref->refNsCmdEpoch;
}

extern "C" Mox_Command Mox_GetCommandFromObj(Mox_Interp *interp, Mox_Obj *objPtr)
{
    // The type is tested first because under another type the same field holds unrelated data.
    if (objPtr->type == &moxCmdNameType) {
        CachedCommandRef *ref = CmdRefOf(objPtr);
        if (ref != nullptr && CmdRefIsValid(interp, ref)) [[likely]] {
            return MoxTokenOf(ref->cmdPtr);
        }
    }
    // Called directly rather than through Mox_ConvertToType, which would return at once for a
    // stale cache because the type already matches.
    if (SetCmdNameFromAny(interp, objPtr) != MOX_OK) {
        return nullptr;
    }
    CachedCommandRef *ref = CmdRefOf(objPtr);
    // An unknown command arrives here with a successful conversion and a null record, so it yields
    // null without an error message from this function.
    return ref != nullptr ? MoxTokenOf(ref->cmdPtr) : nullptr;
}

void MoxSetCmdNameObj(Mox_Interp *interp, Mox_Obj *objPtr, Command *cmdPtr)
{
    // An existing cache is kept even if it is stale or names another command;
    // Mox_GetCommandFromObj checks it on use.
    if (objPtr->type == &moxCmdNameType) {
        return;
    }
    StoreCmdRef(interp, objPtr, cmdPtr);
}

// ---- ::mox::unsupported::representation ------------------------------------------

static int RepresentationCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "value");
        return MOX_ERROR;
    }
    Mox_Obj *valueObj = objv[1];
    Mox_Obj *descObj = Mox_ObjPrintf("value is a %s with a refcount of %d, object pointer at %p",
            valueObj->type != nullptr ? valueObj->type->name : "pure string", valueObj->refCount,
            static_cast<void *>(valueObj));
    if (valueObj->type != nullptr) {
        Mox_AppendPrintfToObj(descObj, ", internal representation %p:%p",
                valueObj->internalRep.asTwoPointers.first, valueObj->internalRep.asTwoPointers.second);
    }
    // The field is read directly because Mox_GetString would generate a missing string and so
    // change the very state being reported.
    if (valueObj->stringRep != nullptr) {
        Mox_AppendToObj(descObj, ", string representation \"", -1);
        Mox_AppendLimitedToObj(descObj, valueObj->stringRep, valueObj->length, 16, "...");
        Mox_AppendToObj(descObj, "\"", -1);
    } else {
        Mox_AppendToObj(descObj, ", no string representation", -1);
    }
    Mox_SetObjResult(interp, descObj);
    return MOX_OK;
}

void MoxCreateObjCommands(Mox_Interp *interp)
{
    if (Mox_CreateObjCommand(interp, "::mox::unsupported::representation", RepresentationCmd, nullptr, nullptr)
            == nullptr) {
        Mox_Panic("can't create ::mox::unsupported::representation");
    }
}
