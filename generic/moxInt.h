// moxInt.h: records and declarations shared inside libmox8.6.
//
// Nothing here is part of the public interface; plug-ins see only mox.h.
// A subsystem's private records go in its own header. Sections are kept in
// the order of mox.h so each subsystem edits only its own.
#ifndef MOX_INT_H
#define MOX_INT_H

#include "mox.h"

#include <cassert>
#include <cstdint>
#include <cstring>

// Functions that are not exported but still reachable from the unit tests,
// which link the static build of the library.
#define MOX_INTERNAL

// ---- memory (moxThreadAlloc.cpp) ---------------------------------------------

// The allocator proper: null on exhaustion; Mox_Alloc panics instead. A size
// whose header arithmetic would overflow panics in every build.
void *MoxpAlloc(size_t size);
void MoxpFree(void *ptr);
void *MoxpRealloc(void *ptr, size_t size);

// Value records come from the calling thread's pool (never null: panics).
Mox_Obj *MoxAllocObjRecord();
void MoxFreeObjRecord(Mox_Obj *objPtr);

// Gives the calling thread's cache (blocks and value records) to the shared
// cache and frees it; the next allocation in the thread makes a new one.
void MoxFinalizeThreadAlloc();
// Process finalisation of the allocator: releases the calling thread's cache.
// Blocks held by the shared cache stay with the process.
void MoxFinalizeThreadAllocSubsystem();
// Thread-exit destructor of the cache registration (called by unix/).
void MoxFreeAllocCache(void *cache);

// Free-list counts for the unit tests: bucket 0..9 of the calling thread's
// cache (0 when it has none) and of the shared cache; -1 buckets mean the
// value-record pools.
struct MoxAllocCounts {
    int64_t threadFree;
    int64_t sharedFree;
};
MoxAllocCounts MoxGetAllocCounts(int bucket);

// Fault injection for the tests: the calling thread's block allocation or
// reallocation number n from now (0: the next) gives null, once; a negative
// n turns it off. Value records are not counted.
void MoxSetAllocFailure(int64_t n);

// ---- threads and synchronisation (moxThread.cpp, unix/moxUnixThrd.cpp) --------

// Process-wide locks that exist from load time and are never destroyed:
// everything that must work before, during and after finalisation.
enum class MoxGlobalLock : int {
    master,      // creation and forgetting of lazily made mutexes and conditions
    init,        // one-time initialisation of the subsystems
    exitList,    // process exit handlers and the application exit procedure
    dataKey,     // numbering of thread-data keys
    allocList,   // the list of allocator caches
    objPool,     // the shared value-record pool
    bucket0,     // first of ten: the shared cache's buckets
    count = bucket0 + 10
};
void MoxpGlobalLock(MoxGlobalLock lock);
bool MoxpGlobalTryLock(MoxGlobalLock lock);
void MoxpGlobalUnlock(MoxGlobalLock lock);

// System mutexes and conditions behind the lazily created handles; creation
// gives null on failure.
Mox_Mutex MoxpMutexCreate();
void MoxpMutexDestroy(Mox_Mutex mutex);
void MoxpMutexLock(Mox_Mutex mutex);
void MoxpMutexUnlock(Mox_Mutex mutex);
Mox_Condition MoxpConditionCreate();
void MoxpConditionDestroy(Mox_Condition cond);
// timeout is relative and may be null (wait until notified).
void MoxpConditionWait(Mox_Condition cond, Mox_Mutex mutex, const Mox_Time *timeout);
void MoxpConditionBroadcast(Mox_Condition cond);

// Starts proc(clientData) in a new thread; MOX_OK or MOX_ERROR.
MOX_NODISCARD int MoxpThreadCreate(Mox_ThreadId *idPtr, void (*proc)(void *), void *clientData,
        int stackSize, int flags);
MOX_NODISCARD int MoxpThreadJoin(Mox_ThreadId id, int *resultPtr);
[[noreturn]] void MoxpThreadExit(int status);

// Registers the calling thread's allocator cache for release at thread exit.
void MoxpSetAllocCache(void *cache);

// The system key behind thread data: the calling thread's table or null;
// setting creates the key on first use. Finalising deletes the key.
void *MoxpThreadDataGet();
void MoxpThreadDataSet(void *table);
void MoxpThreadDataFinalize();

// Destroys every remembered mutex and condition and nulls their handles.
void MoxFinalizeSynchronization();

// ---- thread data (moxThreadStorage.cpp) ------------------------------------------

void *MoxThreadStorageKeyGet(Mox_ThreadDataKey *keyPtr);
void MoxThreadStorageKeySet(Mox_ThreadDataKey *keyPtr, void *value);
void MoxInitThreadStorage();
// Frees every block of the calling thread's data and its table.
void MoxFinalizeThreadData();
// Process finalisation: deletes the system key.
void MoxFinalizeThreadStorage();
// Thread-exit destructor of the system key (called by unix/): finalises the
// thread's library state, exit handlers first.
void MoxThreadStorageAtExit(void *table);

// ---- exit handlers and start-up (moxEvent.cpp) -----------------------------------

void MoxInitSubsystems();
void MoxCreateLateExitHandler(Mox_ExitProc *proc, void *clientData);
void MoxDeleteLateExitHandler(Mox_ExitProc *proc, void *clientData);
int MoxInExit();
int MoxInThreadExit();

// ---- panics --------------------------------------------------------------------

[[noreturn, gnu::cold]] void MoxPanicShared(const char *functionName);

// Every in-place modifier starts with this check.
inline void MoxCheckUnshared(const Mox_Obj *objPtr, const char *functionName)
{
    if (objPtr->refCount > 1) [[unlikely]] {
        MoxPanicShared(functionName);
    }
}

// ---- values (moxObj.cpp) -------------------------------------------------------

extern const Mox_ObjType moxCmdNameType;

void MoxInitObjSubsystem();
void MoxFinalizeObjects();
inline bool MoxObjBeingDeleted(const Mox_Obj *objPtr) { return objPtr->length == -1; }
void MoxSetDuplicateObj(Mox_Obj *dupPtr, Mox_Obj *objPtr);

// Releases the internal form through its type and leaves a pure string.
inline void MoxFreeIntRep(Mox_Obj *objPtr)
{
    if (objPtr->type != nullptr && objPtr->type->freeInternalRepProc != nullptr) {
        objPtr->type->freeInternalRepProc(objPtr);
    }
    objPtr->type = nullptr;
}

// A fresh record: refCount 0, empty string form, no type.
inline Mox_Obj *MoxNewObjInline()
{
    Mox_Obj *objPtr = MoxAllocObjRecord();
    objPtr->refCount = 0;
    objPtr->stringRep = moxEmptyStringRep;
    objPtr->length = 0;
    objPtr->type = nullptr;
    return objPtr;
}

// Gives an object a copy of bytes as its string form (the old one must be gone).
void MoxInitStringRep(Mox_Obj *objPtr, const char *bytes, int numBytes);

// Continuation-line records: count, offsets, then -1.
int *MoxContinuationsEnter(Mox_Obj *objPtr, int count, const int *offsets);
void MoxContinuationsEnterDerived(Mox_Obj *objPtr, int start, const int *offsets);
void MoxContinuationsCopy(Mox_Obj *objPtr, Mox_Obj *srcPtr);
int *MoxContinuationsGet(Mox_Obj *objPtr);

// Value keys: hash and comparison shared by every value-keyed table.
unsigned int MoxHashObjKey(Mox_HashTable *table, void *keyPtr);
int MoxCompareObjKeys(void *keyPtr, Mox_HashEntry *entry);
void MoxFreeObjEntry(Mox_HashEntry *entry);

// ---- sections added by each subsystem follow; keep them in this order ----

// @text

// Largest length a value's text or a dynamic string may reach.
constexpr int MOX_MAX_TEXT_LENGTH = 0x7fffffff;
[[noreturn, gnu::cold]] void MoxPanicTextTooLong();

// The largest n <= limit (and <= numBytes) at which a character of text
// starts or the text ends: the place to cut a text for a message.
int MoxUtfCharBoundary(const char *text, int numBytes, int limit);

int MoxpUtfNcmp2(const char *cs, const char *ct, unsigned long numBytes);
int MoxUtfCasecmp(const char *cs, const char *ct);
int MoxUniCharMatch(const Mox_UniChar *string, int strLen, const Mox_UniChar *pattern, int ptnLen, int nocase);
int MoxByteArrayMatch(const unsigned char *string, int strLen, const unsigned char *pattern, int ptnLen, int flags);
// May convert both values (to "string" or byte arrays).
int MoxStringMatchObj(Mox_Obj *strObj, Mox_Obj *ptnObj, int flags);
// Null interp: no message. On error the dynamic string is freed.
MOX_NODISCARD int MoxReToGlob(Mox_Interp *interp, const char *reStr, int reStrLen, Mox_DString *dsPtr,
        int *exactPtr);

char *MoxDStringAppendObj(Mox_DString *dsPtr, Mox_Obj *objPtr);
char *MoxDStringAppendDString(Mox_DString *dsPtr, Mox_DString *toAppendPtr);
// New value, refCount 0; the dynamic string is left empty and re-initialised.
Mox_Obj *MoxDStringToObj(Mox_DString *dsPtr);

// A dynamic string freed on every exit from its scope. It cannot be copied
// or moved: its text may point into its own inline buffer.
struct MoxScopedDString {
    Mox_DString ds;
    MoxScopedDString() { Mox_DStringInit(&ds); }
    ~MoxScopedDString() { Mox_DStringFree(&ds); }
    MoxScopedDString(const MoxScopedDString &) = delete;
    MoxScopedDString &operator=(const MoxScopedDString &) = delete;
    Mox_DString *get() { return &ds; }
};

// @strings

extern const Mox_ObjType moxStringType;
extern const Mox_ObjType moxByteArrayType;

// The largest string form, and the most characters a 16-bit array may hold.
constexpr int MOX_MAX_BYTES = 2147483647;
constexpr int MOX_MAX_UNICHARS = 2147483637;

[[noreturn, gnu::cold]] void MoxPanicMaxSize();

// A byte array with no string form: its bytes are the value.
inline bool MoxIsPureByteArray(const Mox_Obj *objPtr)
{
    return objPtr->type == &moxByteArrayType && objPtr->stringRep == nullptr;
}

void MoxAppendBytesToByteArray(Mox_Obj *objPtr, const unsigned char *bytes, int length);
// The value with its characters reversed: in place when unshared, else new.
Mox_Obj *MoxStringObjReverse(Mox_Obj *objPtr);

// @numbers

// @lists

// The internal form of a list value (first internal word; the second is
// used only while MoxLsetFlat chains parents). Takes 16 + 8 * capacity bytes.
struct ListInfo {
    int32_t refCount;   // list values sharing this record; above 1 it is never written
    int32_t capacity;
    int32_t count;
    int32_t canonical;  // the value's string form was generated from this record
    Mox_Obj *elements[];
};
static_assert(sizeof(ListInfo) == 16, "list records are sized as 16 + 8 * capacity bytes");

constexpr int LIST_MAX = 536870909;

// Quoting modes chosen by MoxScanElement, and the flag asking for a size that
// fits every mode.
constexpr int QUOTE_NONE = 0;
constexpr int QUOTE_BRACES = 2;
constexpr int QUOTE_ESCAPES = 4;
constexpr int QUOTE_ESCAPES_KEEP_BRACES = 6;
constexpr int QUOTE_ANY = 16;

extern const Mox_ObjType moxListType;
extern const Mox_ObjType moxEndOffsetType;

// New unshared list sharing listObj's record, without a string form; null
// (message in interp) when listObj is not a list.
Mox_Obj *MoxListObjCopy(Mox_Interp *interp, Mox_Obj *listObj);
// Replaces one element; the list's string form is left for the caller to drop.
MOX_NODISCARD int MoxListObjSetElement(Mox_Interp *interp, Mox_Obj *listObj, int index, Mox_Obj *valueObj);
// Element with a reference held, or null after an error.
Mox_Obj *MoxLindexList(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *argObj);
Mox_Obj *MoxLindexFlat(Mox_Interp *interp, Mox_Obj *listObj, int indexCount, Mox_Obj *const indexArray[]);
// The resulting list with a reference held, or null (listObj unchanged).
Mox_Obj *MoxLsetList(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *indexArgObj, Mox_Obj *valueObj);
Mox_Obj *MoxLsetFlat(Mox_Interp *interp, Mox_Obj *listObj, int indexCount, Mox_Obj *const indexArray[],
        Mox_Obj *valueObj);
MOX_NODISCARD int MoxFindElement(Mox_Interp *interp, const char *list, int listLength, const char **elementPtr,
        const char **nextPtr, int *sizePtr, int *literalPtr);
// Writes count source bytes with backslash sequences replaced, then a NUL;
// returns the bytes written (without the NUL).
int MoxCopyAndCollapse(int count, const char *src, char *dst);
int MoxMaxListLength(const char *bytes, int numBytes, const char **endPtr);
int MoxScanElement(const char *src, int length, int *flagPtr);
int MoxConvertElement(const char *src, int length, char *dst, int flags);
int MoxNeedSpace(const char *start, const char *end);
int MoxTrimLeft(const char *bytes, int numBytes, const char *trim, int numTrim);
int MoxTrimRight(const char *bytes, int numBytes, const char *trim, int numTrim);
// Index values: integers, end[+-]n and n[+-]m, computed in 64 bits and
// clamped to int (every clamped value is out of range for any list).
MOX_NODISCARD int MoxGetIntForIndex(Mox_Interp *interp, Mox_Obj *objPtr, int endValue, int *indexPtr);

// @dicts

extern const Mox_ObjType moxDictType;

// Path flags of MoxTraceDictPath.
constexpr int PATH_READ = 0;
constexpr int PATH_UPDATE = 1;
constexpr int PATH_EXISTS = 2;
constexpr int PATH_CREATE = 5;
// Returned by MoxTraceDictPath with PATH_EXISTS for a missing key; never a value.
#define PATH_MISSING (reinterpret_cast<Mox_Obj *>(1))

// The dictionary reached by the keys, null on error (message in interp), or
// PATH_MISSING. With PATH_UPDATE every dictionary on the path is unshared and
// linked to its parent until MoxInvalidateDictChain runs.
Mox_Obj *MoxTraceDictPath(Mox_Interp *interp, Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[], int flags);
// Drops string forms and bumps epochs from dictObj up through its parents.
void MoxInvalidateDictChain(Mox_Obj *dictObj);

// Sets a variable for each key of the dictionary at the path (dict with);
// returns the new list of those keys (refCount 0), or null on error.
// May run scripts (variable traces).
Mox_Obj *MoxDictWithInit(Mox_Interp *interp, Mox_Obj *dictObj, int pathc, Mox_Obj *const pathv[]);

// Value procedures of the "dict" ensemble's subcommands (the map is built
// with the ensemble machinery). append, lappend, set and unset read and
// write a variable: they may run scripts (variable traces).
int MoxDictAppendCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictCreateCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictExistsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictGetCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictInfoCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictKeysCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictLappendCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictMergeCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictRemoveCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictReplaceCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictSetCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictSizeCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictUnsetCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictValuesCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// @regexp

// @parser

// @interp

// @main

// @init: process start-up and the platform (moxUnixInit.cpp, moxUnixFile.cpp)

void MoxpInitPlatform();
void MoxpSetInterfaces();
void MoxpInitLibraryPath(char **valuePtr, int *numBytesPtr, Mox_Encoding *encodingPtr);
void MoxpFindExecutable(const char *argv0);
int *MoxGetPlatform();
const char *MoxpDefaultPkgPath();
void MoxSetObjNameOfExecutable(Mox_Obj *nameObj, Mox_Encoding encoding);
// The thread's value (owned by its cache; empty when never set).
Mox_Obj *MoxGetObjNameOfExecutable();

#endif  // MOX_INT_H
