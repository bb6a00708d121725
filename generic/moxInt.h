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
extern const Mox_ObjType moxByteCodeType;      // moxCompile.cpp
extern const Mox_ObjType moxArraySearchType;   // moxVarArray.cpp
void MoxFinalizeAuxDataTypeTable();             // moxCompile.cpp, at process finalisation
struct Command;
// Gives a command-name value the cache of a command already known.
void MoxSetCmdNameObj(Mox_Interp *interp, Mox_Obj *objPtr, Command *cmdPtr);
void MoxCreateObjCommands(Mox_Interp *interp);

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

// Adds an integer increment to an unshared integer value in place, growing
// into a bignum when needed; the integer reader's message on error.
MOX_NODISCARD int MoxIncrObj(Mox_Interp *interp, Mox_Obj *valueObj, Mox_Obj *incrObj);

// Value types of numbers (moxNumObj.cpp) and the scanner and conversions
// between text and numbers (moxStrToD.cpp).
extern const Mox_ObjType moxIntType;
extern const Mox_ObjType moxDoubleType;
extern const Mox_ObjType moxBignumType;
extern const Mox_ObjType oldBooleanType;
extern const Mox_ObjType moxBooleanType;

inline bool MoxIsInt(const Mox_Obj *objPtr) { return objPtr->type == &moxIntType; }
inline int64_t MoxIntOf(const Mox_Obj *objPtr)
{
    assert(MoxIsInt(objPtr));
    return objPtr->internalRep.asLong;
}
inline bool MoxIsDouble(const Mox_Obj *objPtr) { return objPtr->type == &moxDoubleType; }
inline bool MoxIsBignum(const Mox_Obj *objPtr) { return objPtr->type == &moxBignumType; }

// Flags of MoxParseNumber.
constexpr int MOX_PARSE_DECIMAL_ONLY = 1;
constexpr int MOX_PARSE_OCTAL_ONLY = 2;
constexpr int MOX_PARSE_HEXADECIMAL_ONLY = 4;
constexpr int MOX_PARSE_INTEGER_ONLY = 8;
constexpr int MOX_PARSE_SCAN_PREFIXES = 16;
constexpr int MOX_PARSE_NO_WHITESPACE = 32;
constexpr int MOX_PARSE_BINARY_ONLY = 64;

// Number kinds of MoxGetNumberFromObj.
constexpr int MOX_NUMBER_LONG = 1;
constexpr int MOX_NUMBER_BIG = 3;
constexpr int MOX_NUMBER_DOUBLE = 4;
constexpr int MOX_NUMBER_NAN = 5;

// Modes of MoxDoubleDigits.
constexpr int MOX_DD_E_FORMAT = 2;
constexpr int MOX_DD_F_FORMAT = 3;
constexpr int MOX_DD_SHORTEST = 4;

// What MoxScanNumber found. bigValue is initialised (and the caller's to
// clear or take over) only when kind is MOX_NUMBER_BIG.
struct MoxScannedNumber {
    int kind;  // 0 when the text is no number
    int64_t longValue;
    double doubleValue;
    mp_int bigValue;
    bool isNegative;
    bool isBadOctal;  // the scan stopped after an 8 or 9 of a would-be octal
    const char *end;  // after the number and trailing white space
};

// Panics on a LibTomMath failure (exhausted memory).
void MoxMpCheck(mp_err err);

// Scans bytes (numBytes < 0: up to the NUL) under the MOX_PARSE_ flags.
// MOX_OK when a number was found at the start; the caller decides whether
// text after result->end is an error.
[[nodiscard]] int MoxScanNumber(const char *bytes, int numBytes, int flags, MoxScannedNumber *result);

// The correctly rounded double of decimal text already checked by the
// scanner: digits, an optional point and fraction, an optional exponent.
double MoxDecimalToDouble(const char *start, const char *end);

// Parses the text (bytes when not null, else objPtr's string form) as a
// number. On success objPtr, when given, gets the "int", "bignum" or "double"
// form (its string form stays). With endPtrPtr, trailing text is allowed and
// its start stored; without, it is an error. On failure the message "expected
// <expected> but got ..." is left in interp, when given.
[[nodiscard]] int MoxParseNumber(Mox_Interp *interp, Mox_Obj *objPtr, const char *expected,
        const char *bytes, int numBytes, const char **endPtrPtr, int flags);

// Digits of |value| with value = 0.d1d2... x 10^*decimalPoint; new memory
// from Mox_Alloc. See moxStrToD.cpp for the modes.
char *MoxDoubleDigits(double value, int numDigits, int flags, int *decimalPoint, int *signPtr, char **endPtr);
// Writes the decimal text of value and a NUL (at most 21 bytes); returns
// its length, which MoxIntTextLength gives beforehand.
int MoxFormatInt(char *buffer, int64_t value);
int MoxIntTextLength(int64_t value);
void MoxFormatNaN(double value, char *buffer);  // buffer of MOX_DOUBLE_SPACE bytes

// The calling thread's mox_precision (0..17).
int MoxGetPrecision();
void MoxSetPrecision(int precision);
// The write side of the mox_precision trace (after its safe-interpreter
// check): stores a new value (null: missing) for the thread and returns
// null, or returns the refusal message and changes nothing.
const char *MoxWritePrecision(Mox_Obj *valueObj);
// The trace the interpreter puts on the global mox_precision (reads,
// writes, unsets): reads show the thread's precision, writes set it or are
// refused, and an unset puts the trace back.
char *MoxPrecTraceProc(void *clientData, Mox_Interp *interp, const char *name1, const char *name2, int flags);

// The length of at most maxBytes of text, cut back to a character boundary.
int MoxCutAtCharBoundary(const char *text, int numBytes, int maxBytes);

// 1 when text looks like an octal number with an 8 or 9 in it; then the
// hint is appended to interp's result, when interp is given.
int MoxCheckBadOctal(Mox_Interp *interp, const char *text);

// The value as a number: *clientDataPtr points at an int64_t, a double or
// a per-thread mp_int (valid until the next call on the thread; never freed
// by the caller), as *kindPtr tells.
[[nodiscard]] int MoxGetNumberFromObj(Mox_Interp *interp, Mox_Obj *objPtr, void **clientDataPtr, int *kindPtr);
[[nodiscard]] int MoxSetBooleanFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// Gives objPtr (unshared, internal form already released) the integer,
// narrowed to "int" when it fits; takes the digits over and empties big.
void MoxSetBignumIntRep(Mox_Obj *objPtr, mp_int *big);
// A view of a "bignum" value's digits, not to be changed or cleared.
void MoxGetBignumView(const Mox_Obj *objPtr, mp_int *big);

double MoxBignumToDouble(const mp_int *big);
double MoxCeil(const mp_int *big);
double MoxFloor(const mp_int *big);

// @lists

// Gives a list or dictionary value without a string form its text, in one
// pass: nested lists and dictionaries without texts are written in place,
// with no native recursion and no texts of their own.
void MoxGenerateContainerText(Mox_Obj *containerObj);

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
// A list record for a caller to fill: capacity 1..LIST_MAX (panics when
// there is no memory), count 0. Its element slots may serve as scratch words
// until the elements are written, each holding a reference for the list.
ListInfo *MoxNewListRecord(int capacity);
// New list value without a string form owning a filled record; a record
// with no elements is freed and the value is the empty list.
Mox_Obj *MoxNewListFromRecord(ListInfo *info);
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

// The keys and values of a dictionary in order, for writing its text: each
// call returns the element after *cursorPtr (0 starts) or null at the end.
// The dictionary must not change during the walk.
Mox_Obj *MoxDictNextElement(const Mox_Obj *dictObj, uintptr_t *cursorPtr);
// The number of entries of a dictionary value.
int MoxDictEntryCount(const Mox_Obj *dictObj);
// The value under key in the unshared dictObj, made unshared too (a copy is
// put back), or null when the key is absent.
Mox_Obj *MoxDictValueForUpdate(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj, int *codePtr);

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
// The statistics text of the dictionary's table (Mox_HashStats: the caller
// frees it), or null when the value is not a dictionary (message in interp).
char *MoxDictStats(Mox_Interp *interp, Mox_Obj *dictObj);

// Sets a variable for each key of the dictionary at the path (dict with);
// returns the new list of those keys (refCount 0), or null on error.
// May run scripts (variable traces).
Mox_Obj *MoxDictWithInit(Mox_Interp *interp, Mox_Obj *dictObj, int pathc, Mox_Obj *const pathv[]);

// Writes the variables named by keysObj back into the dictionary variable
// (at the path, when pathc > 0): present ones are put, absent ones removed.
// A variable or path that is gone writes nothing. May run scripts (traces).
struct Var;
MOX_NODISCARD int MoxDictWithFinish(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj,
        Mox_Obj *part2Obj, int index, int pathc, Mox_Obj *const pathv[], Mox_Obj *keysObj);

// Value procedures of the "dict" ensemble's subcommands (moxDictCmd.cpp; the
// map is built with the ensemble machinery). append, lappend, set and unset read and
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
// The subcommands that evaluate scripts; for and map have only
// non-recursive procedures. All may run scripts.
int MoxDictFilterCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictIncrCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictForNRCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictMapNRCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictUpdateCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictUpdateNRCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictWithCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxDictWithNRCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// @regexp

extern const Mox_ObjType moxRegexpType;

// Result prefix + the engine's message; error code REGEXP, name, message.
void MoxRegError(Mox_Interp *interp, const char *prefix, int status);
// Result {nsub {feature names}}.
int MoxRegAbout(Mox_Interp *interp, Mox_RegExp regexp);
// Character offsets of a range of the last match (-1 when it took no part);
// index -1 with MOX_REG_CANMATCH: where a longer text could still match.
void MoxRegExpRangeUniChar(Mox_RegExp regexp, int index, long *startPtr, long *endPtr);
int MoxRegexpObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxRegsubObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// @parser

// Builds one word's value from its tokens (moxSubst.cpp), left as the result
// unless the code is MOX_ERROR; *tokensLeftPtr (may be null) gets the tokens
// after the one that stopped the walk. May run scripts.
MOX_NODISCARD int MoxSubstTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count, int *tokensLeftPtr, int line,
        int *clNextOuter, const char *outerScript);

// Character classes of the scanner; a terminator mask is an OR of them.
inline constexpr int CHAR_NORMAL = 0;
inline constexpr int CHAR_SPACE = 1;
inline constexpr int CHAR_COMMAND_END = 2;
inline constexpr int CHAR_SUBST = 4;
inline constexpr int CHAR_QUOTE = 8;
inline constexpr int CHAR_CLOSE_PAREN = 16;
inline constexpr int CHAR_CLOSE_BRACKET = 32;
inline constexpr int CHAR_BRACE = 64;

// Indexed by the byte taken as signed, plus 128.
extern const unsigned char moxCharTypeTable[256];
inline int MoxCharType(char c) { return moxCharTypeTable[static_cast<signed char>(c) + 128]; }

// Class CHAR_SPACE, or newline.
int MoxIsSpaceProc(char c);

// Deepest nesting of command substitutions and array indices one parse
// accepts; deeper text fails with MOX_PARSE_NESTING instead of exhausting
// the native stack.
inline constexpr int MOX_MAX_PARSE_NESTING = 1000;

void MoxParseInit(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr);
// Makes room for `count` more tokens; panics past the token limit.
void MoxGrowTokenArray(Mox_Parse *parsePtr, int count);
inline void MoxReserveTokens(Mox_Parse *parsePtr, int count)
{
    if (parsePtr->tokenCount + count > parsePtr->tokenCapacity) [[unlikely]] {
        MoxGrowTokenArray(parsePtr, count);
    }
}
// Appends the tokens of one word part up to a byte of a class in `mask`;
// sets terminator. On error the tokens are left for the caller to free.
MOX_NODISCARD int MoxParseTokens(const char *src, int numBytes, int mask, int flags, Mox_Parse *parsePtr);
// Bytes of white space and backslash-newlines skipped; reports the class
// of the stopping byte.
int MoxParseWhiteSpace(const char *src, int numBytes, int *incompletePtr, int *typePtr);
// Bytes of white space, newlines and comments before a command.
int MoxParseComment(const char *src, int numBytes, Mox_Parse *parsePtr);
int MoxParseAllWhiteSpace(const char *src, int numBytes);
// Appends one MOX_TOKEN_COMMAND for the "[...]" at src; errors as for a parse.
MOX_NODISCARD int MoxParseCommandSubst(const char *src, int numBytes, Mox_Parse *parsePtr);
// Bytes of UTF-8 written to dst (null: nothing written); *readPtr gets the
// bytes of the sequence at src, never more than numBytes.
int MoxParseBackslash(const char *src, int numBytes, int *readPtr, char *dst);
// Hex digits consumed (at most numBytes); the value never exceeds 0x10FFFF.
int MoxParseHex(const char *src, int numBytes, int *resultPtr);
int MoxObjCommandComplete(Mox_Obj *objPtr);
int MoxIsLocalScalar(const char *src, int numBytes);
// Parses a whole text for subst. When it is malformed, the error is saved in
// *statePtr (else null) and the tokens cover what can run before it.
void MoxSubstParse(Mox_Interp *interp, const char *bytes, int numBytes, int flags, Mox_Parse *parsePtr,
        Mox_InterpState *statePtr);

// @interp

// Direct calls from the engine (moxEval.cpp): see MoxDirectCommand.
Command *MoxDirectCommand(Mox_Interp *interp, Mox_Obj *nameObj);
MOX_NODISCARD int MoxDirectCommandStart(Mox_Interp *interp);
MOX_NODISCARD int MoxDirectCommandEnd(Mox_Interp *interp, int result);
void MoxPushCommandEnd(Mox_Interp *interp);
// Leaves an empty result, as setting a new empty value would, but without
// the allocation when nobody else holds the current one (moxResult.cpp).
void MoxClearObjResult(Mox_Interp *interp);
// The result with the interpreter's reference, a new empty value taking its
// place: what holding the result and setting a new empty value would do.
Mox_Obj *MoxTakeObjResult(Mox_Interp *interp);

struct Command;
struct Namespace;
struct CallFrame;
struct CmdFrame;
struct ExecEnv;
struct Var;
struct AsyncHandler;

// Interpreter flag bits.
constexpr int INTERP_DELETED = 0x1;
constexpr int ERR_ALREADY_LOGGED = 0x4;
constexpr int INTERP_DEBUG_FRAME = 0x10;
constexpr int DONT_COMPILE_CMDS_INLINE = 0x20;
constexpr int RAND_SEED_INITIALIZED = 0x40;
constexpr int SAFE_INTERP = 0x80;
constexpr int INTERP_TRACE_IN_PROGRESS = 0x200;
constexpr int INTERP_ALTERNATE_WRONG_ARGS = 0x400;
constexpr int ERR_LEGACY_COPY = 0x800;
constexpr int INTERP_CANCELED = 0x1000;

// Per-evaluation flags (evalFlags) and internal evaluation flags.
constexpr int MOX_EVAL_FILE = 2;
constexpr int MOX_ALLOW_EXCEPTIONS = 4;
constexpr int MOX_EVAL_SOURCE_IN_FRAME = 0x10;
constexpr int MOX_EVAL_NORESOLVE = 0x20;

// Command flag bits.
constexpr int CMD_IS_DELETED = 0x1;
constexpr int CMD_TRACE_ACTIVE = 0x2;
constexpr int CMD_HAS_EXEC_TRACES = 0x4;
constexpr int CMD_COMPILES_EXPANDED = 0x8;

// Namespace flag bits.
constexpr int NS_DYING = 0x1;
constexpr int NS_DEAD = 0x2;
constexpr int NS_KILLED = 0x4;
constexpr int NS_SUPPRESS_COMPILATION = 0x8;

// Call-frame flag bits.
constexpr int FRAME_IS_PROC = 0x1;
constexpr int FRAME_IS_LAMBDA = 0x2;

// CmdFrame kinds.
constexpr int MOX_LOCATION_EVAL = 0;
constexpr int MOX_LOCATION_BC = 2;
constexpr int MOX_LOCATION_PREBC = 3;
constexpr int MOX_LOCATION_SOURCE = 4;
constexpr int MOX_LOCATION_PROC = 5;

typedef int CompileProc(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *compEnvPtr);

// One deferred step of non-recursive evaluation. Records are recycled through
// the per-thread value-record pool, so they must stay exactly value-sized.
struct NRCallback {
    Mox_NRPostProc *proc;
    void *data[4];
    NRCallback *next;
};
static_assert(sizeof(NRCallback) == sizeof(Mox_Obj), "NR callbacks share the value-record pool");

// Execution environment: the evaluation stack and the NR callback stack.
// Each coroutine gets its own. The engine owns the stack segments.
struct ExecStack;
struct ExecEnv {
    ExecStack *execStack;
    Mox_Obj *constants[2];
    Mox_Interp *interp;
    NRCallback *callbacks;
    void *coroutine;
    int rewind;
};

// Variable records (moxVar.cpp). The flag values are fixed: the compiler and
// the engine test them. A variable in a hash table is a VarInHash whose
// entry is the table's entry; its refCount includes one for the table while
// it is a member, so an undefined variable leaves its table only at 1 and a
// record cut off from its table (VAR_DEAD_HASH) is freed at 0.
constexpr int VAR_ARRAY = 0x1;
constexpr int VAR_LINK = 0x2;
constexpr int VAR_IN_HASHTABLE = 0x4;
constexpr int VAR_DEAD_HASH = 0x8;
constexpr int VAR_TRACED_READ = 0x10;
constexpr int VAR_TRACED_WRITE = 0x20;
constexpr int VAR_TRACED_UNSET = 0x40;
constexpr int VAR_NAMESPACE_VAR = 0x80;
constexpr int VAR_ARGUMENT = 0x100;
constexpr int VAR_TEMPORARY = 0x200;
constexpr int VAR_IS_ARGS = 0x400;
constexpr int VAR_TRACED_ARRAY = 0x800;
constexpr int VAR_ARRAY_ELEMENT = 0x1000;
constexpr int VAR_TRACE_ACTIVE = 0x2000;
constexpr int VAR_SEARCH_ACTIVE = 0x4000;
constexpr int VAR_RESOLVED = 0x8000;
constexpr int VAR_ALL_TRACES = VAR_TRACED_READ | VAR_TRACED_WRITE | VAR_TRACED_UNSET | VAR_TRACED_ARRAY;

struct VarHashTable;
struct Var {
    int flags;
    union {
        Mox_Obj *objPtr;
        VarHashTable *tablePtr;
        Var *linkPtr;
    } value;
};

struct VarInHash {
    Var var;
    int refCount;
    Mox_HashEntry entry;            // key: the name value
};

// A table of variables: a namespace's, a frame's non-compiled locals, or an
// array's elements. nsPtr is the namespace whose variables these are (for an
// element table, the array's namespace; null for procedure locals).
struct VarHashTable {
    Mox_HashTable table;
    Namespace *nsPtr;
    Var *arrayPtr;                  // the array whose elements these are, or null
    Mox_Interp *interp;
};

// Names of a compiled body's locals, shared by its frames (null names are
// temporaries). Procedures append their argument data after the names.
struct LocalCache {
    int refCount;
    int count;
    Mox_Obj *names[1];
};

struct Command {
    Mox_HashEntry *hashEntry;       // null once removed from its table
    Namespace *namespacePtr;
    int refCount;                   // the table's reference plus cached lookups
    int epoch;                      // bumped on delete and rename
    CompileProc *compileProc;
    Mox_ObjCmdProc *objProc;
    void *objClientData;
    Mox_CmdProc *stringProc;
    void *stringClientData;
    Mox_CmdDeleteProc *deleteProc;
    void *deleteData;
    int flags;
    void *importRefs;
    void *traces;
    Mox_ObjCmdProc *nreProc;
};

struct Namespace {
    char *name;
    char *fullName;
    void *clientData;
    Mox_CmdDeleteProc *deleteProc;
    Namespace *parent;
    Mox_HashTable children;
    int64_t id;
    Mox_Interp *interp;
    int flags;
    int activationCount;
    int refCount;
    Mox_HashTable commands;
    VarHashTable variables;
    char **exportPatterns;
    int exportCount;
    int exportCapacity;
    int cmdRefEpoch;
    int resolverEpoch;
    void *cmdResolver;
    void *varResolver;
    void *compiledVarResolver;
    int exportLookupEpoch;
    void *ensembles;
    Mox_Obj *unknownHandler;
    int pathLength;
    void *path;
    void *pathSources;
    Mox_CmdDeleteProc *earlyDeleteProc;
};

struct CallFrame {
    Namespace *namespacePtr;
    int frameFlags;
    int objc;
    Mox_Obj *const *objv;
    CallFrame *caller;
    CallFrame *callerVar;
    int level;
    void *proc;
    VarHashTable *localTable;       // created on demand
    int localCount;
    Var *locals;
    void *clientData;
    LocalCache *localCache;
    Mox_Obj *tailcall;
};

// Where the command being evaluated comes from, for error lines and frames.
struct CmdFrame {
    int kind;
    int level;
    int *line;                      // per word, -1 where unknown
    Mox_Obj *const *words;          // the words themselves while the command runs
    int wordCount;
    CallFrame *frame;
    CmdFrame *next;
    Mox_Obj *path;                  // sourced file, normalized
    Mox_Obj *cmdObj;                // the command as a list, for list evaluation
    const char *cmd;
    int numBytes;
    const void *codePtr;            // bytecode frames: the ByteCode and the pc of the current command
    const unsigned char *pc;
};

struct EnsembleRewrite {
    Mox_Obj *const *sourceObjs;
    int numRemovedObjs;
    int numInsertedObjs;
};

struct Mox_Interp {
    char *legacyResult;
    Mox_FreeProc *legacyResultFree;
    int errorLine;
    const void *stubTable;
    void *handle;
    Namespace *globalNamespace;
    Mox_HashTable *hiddenCommands;
    void *childInfo;
    int nestingLevel;
    int maxNestingDepth;
    CallFrame *frame;
    CallFrame *varFrame;
    void *activeVarTraces;
    int returnCode;
    CallFrame *rootFrame;
    Namespace *lookupNamespace;
    char *appendResult;
    int appendAvailable;
    int appendUsed;
    Mox_HashTable *packages;
    char *packageUnknown;
    int64_t commandCount;
    int evalFlags;
    void *literalTable;
    int compileEpoch;
    void *compiledProc;
    void *resolvers;
    Mox_Obj *scriptFile;
    int flags;
    int64_t randSeed;
    void *traces;
    Mox_HashTable *assocData;
    ExecEnv *execEnv;
    Mox_Obj *emptyValue;
    char resultSpace[MOX_RESULT_SIZE + 1];
    Mox_Obj *result;
    Mox_ThreadId threadId;
    void *activeCommandTraces;
    void *activeInterpTraces;
    int tracesForbiddingInline;
    Mox_Obj *returnOptions;
    Mox_Obj *errorInfo;
    Mox_Obj *errorInfoVarName;
    Mox_Obj *errorCode;
    Mox_Obj *errorCodeVarName;
    int returnLevel;
    void *limits;
    EnsembleRewrite ensembleRewrite;
    Mox_Obj *channelMessage;
    CmdFrame *cmdFrame;
    const CmdFrame *invokeCmdFrame;
    int invokeWord;
    Mox_HashTable *procBodyLocations;
    Mox_HashTable *bytecodeLocations;
    Mox_HashTable *argLocationsBC;
    Mox_HashTable *argLocations;
    int *scriptContinuations;
    int packagePrefer;
    Mox_HashTable varTraces;
    Mox_HashTable arraySearches;
    void *allocCache;
    void *pendingValueData;
    int *asyncReady;
    NRCallback *deferredCallbacks;
    Mox_AsyncHandler asyncCancel;
    Mox_Obj *asyncCancelMessage;
    Mox_Obj *errorStack;
    Mox_Obj *upLiteral;
    Mox_Obj *callLiteral;
    Mox_Obj *innerLiteral;
    int innerContext;
    int resetErrorStack;
    int evalPreserved;              // the outermost evaluation holds a preserve on the record
    int trampolineDepth;            // active MoxNRRunCallbacks: marks where a coroutine may yield
};
using Interp = Mox_Interp;

inline Command *MoxCommandOf(Mox_Command token) { return reinterpret_cast<Command *>(token); }
inline Mox_Command MoxTokenOf(Command *cmdPtr) { return reinterpret_cast<Mox_Command>(cmdPtr); }
inline Namespace *MoxNamespaceOf(Mox_Namespace *nsPtr) { return reinterpret_cast<Namespace *>(nsPtr); }
inline Mox_Namespace *MoxPublicNamespace(Namespace *nsPtr) { return reinterpret_cast<Mox_Namespace *>(nsPtr); }
// For calls on values the caller built itself, which cannot fail.
inline void MoxCannotFail(int code)
{
    assert(code == MOX_OK);
    (void)code;
}

inline NRCallback *MoxTopCallback(Mox_Interp *interp) { return interp->execEnv->callbacks; }

// ---- evaluation (moxEval.cpp) ----
// Runs callbacks until root is on top again, threading the code through them.
// May run scripts.
MOX_NODISCARD int MoxNRRunCallbacks(Mox_Interp *interp, int result, NRCallback *root);
// Pushes the evaluation of a word list; objv must outlive the callbacks.
MOX_NODISCARD int MoxNREvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags, Command *cmdPtr);
MOX_NODISCARD int MoxNREvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker, int word);
MOX_NODISCARD int MoxEvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker, int word);
// Direct evaluation of script text. May run scripts.
MOX_NODISCARD int MoxEvalEx(Mox_Interp *interp, const char *script, int numBytes, int flags, int line,
        int *clNextOuter, const char *outerScript);
MOX_NODISCARD int MoxInterpReady(Mox_Interp *interp);
int MoxResetCancellation(Mox_Interp *interp, int force);
void MoxAdvanceLines(int *line, const char *start, const char *end);
void MoxAdvanceContinuations(int *line, int **next, int offset);
ExecEnv *MoxCreateExecEnv(Mox_Interp *interp, int size);
void MoxDeleteExecEnv(ExecEnv *eePtr);
void *MoxStackAlloc(Mox_Interp *interp, int numBytes);
void MoxStackFree(Mox_Interp *interp, void *freePtr);
// Registers the literal words of a directly evaluated command so that a
// word holding a script can report where it came from.
void MoxArgumentEnter(Mox_Interp *interp, Mox_Obj *const objv[], int objc, CmdFrame *cfPtr);
void MoxArgumentRelease(Mox_Interp *interp, Mox_Obj *const objv[], int objc, CmdFrame *cfPtr);
bool MoxArgumentGet(Mox_Interp *interp, Mox_Obj *objPtr, CmdFrame **cfPtrPtr, int *wordPtr);
int MoxInvokeStringCommand(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInvokeObjectCommand(void *clientData, Mox_Interp *interp, int argc, const char *argv[]);
MOX_NODISCARD int MoxObjInvoke(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags);
void MoxInitCancelTable();
void MoxFinalizeCancelTable();
void MoxCreateCancelRecord(Mox_Interp *interp);
void MoxDeleteCancelRecord(Mox_Interp *interp);

// ---- commands (moxBasic.cpp) ----
MOX_NODISCARD int MoxRenameCommand(Mox_Interp *interp, const char *oldName, const char *newName);
// Drops one reference; the record is freed at 0. Holders of cached lookups
// (command-name values) call it when they let go.
void MoxReleaseCommand(Command *cmdPtr);
// The command a cached command-name value may keep, or null if stale.
bool MoxCommandIsCurrent(Mox_Interp *interp, Command *cmdPtr, int epoch);

// ---- namespaces, minimal (moxNamesp.cpp) ----
Namespace *MoxCreateGlobalNamespace(Mox_Interp *interp);
Namespace *MoxEnsureNamespace(Mox_Interp *interp, const char *qualName);
void MoxTeardownNamespace(Namespace *nsPtr);
void MoxFreeNamespace(Namespace *nsPtr);
// Splits a qualified name into its namespace (created on demand with
// MOX_CREATE_NS_IF_UNKNOWN) and simple name; *nsPtrPtr is null if missing.
void MoxGetNamespaceForQualName(Mox_Interp *interp, const char *qualName, Namespace *cxtNsPtr, int flags,
        Namespace **nsPtrPtr, Namespace **altNsPtrPtr, Namespace **actualCxtPtrPtr, const char **simpleNamePtr);
int MoxLogCommandInfo(Mox_Interp *interp, const char *script, const char *command, int length,
        const unsigned char *pc, Mox_Obj **tosPtr);
MOX_NODISCARD int Mox_PushCallFrame(Mox_Interp *interp, CallFrame *framePtr, Mox_Namespace *nsPtr, int isProcFrame);
void Mox_PopCallFrame(Mox_Interp *interp);

// ---- results and return options (moxResult.cpp) ----
void MoxErrorStackResetIf(Mox_Interp *interp, const char *msg, int length);
MOX_NODISCARD int MoxMergeReturnOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], Mox_Obj **optionsPtrPtr,
        int *codePtr, int *levelPtr);
MOX_NODISCARD int MoxProcessReturn(Mox_Interp *interp, int code, int level, Mox_Obj *returnOpts);
MOX_NODISCARD int MoxUpdateReturnInfo(Mox_Interp *interp);
Mox_Obj *MoxNoErrorStack(Mox_Interp *interp, Mox_Obj *options);
MOX_NODISCARD int MoxGetCompletionCodeFromObj(Mox_Interp *interp, Mox_Obj *value, int *codePtr);
// Turns codes other than OK, ERROR and RETURN into errors at the outermost level.
void MoxProcessUnexpectedResult(Mox_Interp *interp, int returnCode);
void MoxErrorVarReadHook(Mox_Interp *interp, bool isErrorInfo, Mox_Obj **valuePtr);
void MoxInitResultInterp(Mox_Interp *interp);
void MoxFreeResultInterp(Mox_Interp *interp);
int MoxReturnObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxErrorObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxThrowObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxCatchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRCatchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxTryObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRTryObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// ---- index lookup (moxIndexObj.cpp) ----
MOX_NODISCARD int MoxGetIndexFromObjList(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj *tableObjPtr,
        const char *msg, int flags, int *indexPtr);
void MoxInitPrefixCmd(Mox_Interp *interp);


// ---- asynchronous handlers (moxAsync.cpp) ----
int *MoxGetAsyncReadyPtr();
void MoxFinalizeAsync();

// ---- handles (moxPreserve.cpp) ----
struct MoxHandleRecord;
using MoxHandle = MoxHandleRecord *;
MoxHandle MoxHandleCreate(void *ptr);
void MoxHandleFree(MoxHandle handle);
MoxHandle MoxHandlePreserve(MoxHandle handle);
void MoxHandleRelease(MoxHandle handle);
void *MoxHandleTarget(MoxHandle handle);
void MoxFinalizePreserve();

// The interactive-loop module registers its commands (puts, exit, ...) here;
// weak so that an interpreter can be created before that module is linked.
[[gnu::weak]] void MoxInitMainCommands(Mox_Interp *interp);

// The "index" value type of Mox_GetIndexFromObj.
extern const Mox_ObjType moxIndexType;

// @expr: expressions and arithmetic (moxCompExpr.cpp, moxArith.cpp; the
// operator routines are declared in moxArith.h, the parse tree in moxExpr.h)

// Evaluates an expression value; *resultPtr gets the value with a reference
// held for the caller. May run scripts.
MOX_NODISCARD int MoxEvalExpr(Mox_Interp *interp, Mox_Obj *exprObj, Mox_Obj **resultPtr);
int MoxExprObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// Creates `expr` and the ::mox::mathfunc commands; called at interpreter creation.
void MoxInitExprCommands(Mox_Interp *interp);
// The generic arithmetic of the ::mox::mathop commands (arguments already counted).
int MoxMathOpApply(Mox_Interp *interp, const char *opName, int objc, Mox_Obj *const objv[]);
// @interps: child interpreters, aliases and resource limits (moxInterp.cpp)
// A built-in ensemble made the implementation command of a row flagged
// unsafe: hidden at once in a safe interpreter, else hidden if it is made safe.
void MoxUnsafeSubcommandCreated(Mox_Interp *interp, const char *implName);
// Whether the interpreter no longer has the standard channels (it was made safe).
bool MoxStdChannelsUnregistered(Mox_Interp *interp);

struct LimitHandler;
// The limits of one interpreter (its `limits` field). The command and time
// tests are inline because the evaluator asks after every command.
struct InterpLimits {
    int active;                     // MOX_LIMIT_* bits that are enabled, and MOX_LIMIT_ANCESTORS
    int64_t granularityTicker;      // 64-bit: a long-lived interpreter must not wrap it
    int exceeded;                   // MOX_LIMIT_* bits found over their limit, MOX_LIMIT_INHERITED_* ones
    int64_t cmdCount;               // largest permitted commandCount
    LimitHandler *cmdHandlers;
    int cmdGranularity;
    Mox_Time time;
    LimitHandler *timeHandlers;
    int timeGranularity;
    void *timeEvent;
    Mox_HashTable callbacks;        // this interpreter's script callbacks on others' limits
    int handlersRunning;            // handlers removed meanwhile wait in deadHandlers
    LimitHandler *deadHandlers;
    int64_t lastPollCount;          // commandCount at the last poll of a script evaluation
    int64_t idleRounds;             // polls that saw no command run
    int64_t idleBase;               // idleRounds when the command limit was last set
    int64_t descendantCommands;     // commands run below this interpreter since its command limit was set
    int64_t creditedWork;           // commandCount + idleRounds already counted for the ancestors
};

// Internal bits beside MOX_LIMIT_COMMANDS and MOX_LIMIT_TIME. In active: an
// ancestor has (or had) limits, so every readiness test also checks theirs,
// because the work of a child is work of its ancestors. In exceeded: an
// ancestor's limit of that kind stopped this interpreter.
constexpr int MOX_LIMIT_ANCESTORS = 0x100;
constexpr int MOX_LIMIT_INHERITED_COMMANDS = 0x100;
constexpr int MOX_LIMIT_INHERITED_TIME = 0x200;

inline bool MoxLimitsActive(const Mox_Interp *interp)
{
    return interp->limits != nullptr && static_cast<const InterpLimits *>(interp->limits)->active != 0;
}
inline bool MoxLimitsExceeded(const Mox_Interp *interp)
{
    return interp->limits != nullptr && static_cast<const InterpLimits *>(interp->limits)->exceeded != 0;
}

// Creates the bookkeeping, the limits and the interp command of a new interpreter.
void MoxInterpInit(Mox_Interp *interp);
// Removes the interpreter's script limit callbacks and every handler on its
// limits, then frees them (interpreter teardown). May run no scripts.
void MoxFreeInterpLimits(Mox_Interp *interp);
// The error of a limit that is already exceeded: always MOX_ERROR.
int MoxLimitExceededError(Mox_Interp *interp);
// For evaluations that may not dispatch a command (loop bodies): fails when
// a limit is exceeded or a due check finds it so. May run scripts.
MOX_NODISCARD int MoxLimitPoll(Mox_Interp *interp);
// Sleeps ms milliseconds in slices, ending early with MOX_ERROR when an
// asynchronous handler fails, the interpreter is cancelled or a time limit
// (its own or an ancestor's) passes meanwhile. May run scripts.
MOX_NODISCARD int MoxSleepWithinLimits(Mox_Interp *interp, int64_t ms);
MOX_NODISCARD int MoxPreventAliasLoop(Mox_Interp *interp, Mox_Interp *cmdInterp, Mox_Command cmd);
void MoxSetSlaveCancelFlags(Mox_Interp *interp, int flags, int force);
MOX_NODISCARD int MoxHideUnsafeCommands(Mox_Interp *interp);
void MoxMakeFileCommandSafe(Mox_Interp *interp);
void MoxInitLimitSupport(Mox_Interp *interp);
void MoxLimitRemoveAllHandlers(Mox_Interp *interp);
void MoxRemoveScriptLimitCallbacks(Mox_Interp *interp);
int Mox_InterpObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// @vars: variables, links, traces, arrays, the env array

// Name-resolution caches held in name values.
extern const Mox_ObjType moxLocalVarNameType;
extern const Mox_ObjType moxParsedVarNameType;
extern const Mox_ObjType moxArraySearchType;

inline bool MoxIsVarUndefined(const Var *varPtr)
{
    return !(varPtr->flags & (VAR_ARRAY | VAR_LINK)) && varPtr->value.objPtr == nullptr;
}
inline bool MoxIsVarScalar(const Var *varPtr) { return !(varPtr->flags & (VAR_ARRAY | VAR_LINK)); }
inline VarInHash *MoxVarInHash(Var *varPtr) { return reinterpret_cast<VarInHash *>(varPtr); }
inline Var *MoxVarOfEntry(Mox_HashEntry *entry)
{
    return reinterpret_cast<Var *>(reinterpret_cast<char *>(entry) - offsetof(VarInHash, entry));
}
inline Mox_Obj *MoxVarName(Var *varPtr) { return MoxVarInHash(varPtr)->entry.key.objPtr; }

// Tables: nsPtr is recorded for full names; interp for open array searches.
void MoxInitVarHashTable(VarHashTable *tablePtr, Namespace *nsPtr, Mox_Interp *interp);
// Null when absent; creates an undefined variable when newPtr is given.
Var *MoxVarHashFind(VarHashTable *tablePtr, Mox_Obj *nameObj);
Var *MoxVarHashCreate(VarHashTable *tablePtr, Mox_Obj *nameObj, int *newPtr);

// Look-up. msg is the operation word of the message ("read", "set", ...),
// reported only under MOX_LEAVE_ERR_MSG. *arrayPtrPtr is the array when
// part2 (or a "name(index)" part1) names an element. Null on error.
Var *MoxObjLookupVarEx(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr);
Var *MoxObjLookupVar(Mox_Interp *interp, Mox_Obj *part1Obj, const char *part2, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr);
Var *MoxLookupVar(Mox_Interp *interp, const char *part1, const char *part2, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr);
Var *MoxLookupSimpleVar(Mox_Interp *interp, Mox_Obj *nameObj, int flags, int create, const char **errMsgPtr,
        int *indexPtr);
Var *MoxLookupArrayElement(Mox_Interp *interp, Mox_Obj *arrayNameObj, Mox_Obj *elNameObj, int flags,
        const char *msg, int createArray, int createElem, Var *arrayPtr, int index);

// Operations on a found variable. index is the compiled-local index or -1;
// part1Obj may then be null. May run scripts (traces): a Var * held across
// one of these needs MoxHoldVar.
Mox_Obj *MoxPtrGetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int flags, int index);
// The variable's new value, or null (the value is released if unheld).
Mox_Obj *MoxPtrSetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        Mox_Obj *newValueObj, int flags, int index);
Mox_Obj *MoxPtrIncrObjVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        Mox_Obj *incrObj, int flags, int index);
Mox_Obj *MoxIncrObjVar2(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, Mox_Obj *incrObj, int flags);
MOX_NODISCARD int MoxPtrUnsetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj,
        Mox_Obj *part2Obj, int flags, int index);
MOX_NODISCARD int MoxObjUnsetVar2(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags);
// Disposal: removes an undefined, untraced, unreferenced variable (then its array).
void MoxCleanupVar(Var *varPtr, Var *arrayPtr);
// Reference counting of hash variables (links, declarations, running operations).
inline void MoxHoldVar(Var *varPtr)
{
    if (varPtr->flags & VAR_IN_HASHTABLE) {
        MoxVarInHash(varPtr)->refCount++;
    }
}
void MoxReleaseVar(Var *varPtr);

// Links (upvar, global, variable). frame null: the global frame.
MOX_NODISCARD int MoxPtrMakeUpvar(Mox_Interp *interp, Var *otherPtr, const char *myName, int myFlags, int index);
MOX_NODISCARD int MoxPtrObjMakeUpvar(Mox_Interp *interp, Var *otherPtr, Mox_Obj *myNameObj, int myFlags,
        int index);
MOX_NODISCARD int MoxObjMakeUpvar(Mox_Interp *interp, CallFrame *framePtr, Mox_Obj *otherP1Obj,
        const char *otherP2, int otherFlags, Mox_Obj *myNameObj, int myFlags, int index);

// Traces. Returns MOX_OK or MOX_ERROR (message per leaveErrMsg); the
// references it takes are dropped without disposal, which stays the caller's.
// May run scripts.
MOX_NODISCARD int MoxObjCallVarTraces(Mox_Interp *interp, Var *arrayPtr, Var *varPtr, Mox_Obj *part1Obj,
        Mox_Obj *part2Obj, int flags, int leaveErrMsg, int index);
MOX_NODISCARD int MoxCallVarTraces(Mox_Interp *interp, Var *arrayPtr, Var *varPtr, const char *part1,
        const char *part2, int flags, int leaveErrMsg);

// Deleting tables and frames. May run scripts (unset traces).
void MoxDeleteVars(Mox_Interp *interp, VarHashTable *tablePtr);
void MoxDeleteNamespaceVars(Namespace *nsPtr);
void MoxDeleteCompiledLocalVars(Mox_Interp *interp, CallFrame *framePtr);

// `array set` on a list or dictionary; null list: make sure it is an array.
// May run scripts (write traces).
MOX_NODISCARD int MoxArraySet(Mox_Interp *interp, Mox_Obj *arrayNameObj, Mox_Obj *arrayElemObj);

// Commands, and the subcommands of the later `info` ensemble (objv[0] is the
// subcommand word).
int MoxSetObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxUnsetObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxAppendObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLappendObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxIncrObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxGlobalObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxVariableObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxUpvarObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoVarsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoGlobalsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoLocalsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// Creates the `array` command (dispatching to its subcommands).
void MoxInitArrayCmd(Mox_Interp *interp);
// Subcommands of `array`, objv[0] being the subcommand word.
extern const struct MoxSubcommand {
    const char *name;
    Mox_ObjCmdProc *proc;
} moxArraySubcommands[];
// Read and unset traces that mirror the errorInfo and errorCode fields into
// ::errorInfo and ::errorCode; called when the global namespace is (re)made.
void MoxSetupErrorVarTraces(Mox_Interp *interp);
// 0 when ::errorInfo is missing or untraced, 1 when its newest trace is the
// core's own mirror, 2 when another one (a script's) is newest.
int MoxErrorInfoTraceState(Mox_Interp *interp);

// The env array (moxEnv.cpp, unix/moxUnixEnv.cpp). Names and values UTF-8.
void MoxSetupEnv(Mox_Interp *interp);
void MoxSetEnv(const char *name, const char *value);
void MoxUnsetEnv(const char *name);
// The value in buffer (initialised here; the caller frees it), or null.
const char *MoxGetEnv(const char *name, Mox_DString *bufferPtr);
void MoxFinalizeEnvironment();
// Changes whenever HOME is set or removed, for cached "~" expansions.
int MoxHomeEpoch();
// Index of name in the process environment, with *lengthPtr its byte
// length; -1 with *lengthPtr the number of entries when missing.
int MoxpFindVariable(const char *name, int *lengthPtr);
char **MoxpGetEnviron();
void MoxpSetEnviron(char **newEnviron);

// @namesp: procedures, call frames, namespaces and ensembles (moxProc.cpp,
// moxNamesp.cpp, moxEnsemble.cpp)

// Mox_PushCallFrame's steps after its check that the namespace is not torn
// down, inline for the procedure call path: every field is set once.
inline void MoxLinkCallFrame(Mox_Interp *iPtr, CallFrame *framePtr, Namespace *nsPtr, int frameFlags)
{
    static_assert(sizeof(CallFrame) == 104, "a new CallFrame field must be initialised here");
    nsPtr->activationCount++;
    CallFrame *varFrame = iPtr->varFrame;
    framePtr->namespacePtr = nsPtr;
    framePtr->frameFlags = frameFlags;
    framePtr->objc = 0;
    framePtr->objv = nullptr;
    framePtr->caller = iPtr->frame;
    framePtr->callerVar = varFrame;
    framePtr->level = varFrame != nullptr ? varFrame->level + 1 : 0;
    framePtr->proc = nullptr;
    framePtr->localTable = nullptr;
    framePtr->localCount = 0;
    framePtr->locals = nullptr;
    framePtr->clientData = nullptr;
    framePtr->localCache = nullptr;
    framePtr->tailcall = nullptr;
    iPtr->frame = framePtr;
    iPtr->varFrame = framePtr;
}

// A local whose unset only drops its value: no traces, link, array or search.
inline bool MoxIsPlainLocal(const Var *varPtr)
{
    return (varPtr->flags & ~(VAR_ARGUMENT | VAR_TEMPORARY | VAR_IS_ARGS | VAR_RESOLVED)) == 0;
}

// The engine's own calls of procedures (moxProc.cpp), inside
// MoxDirectCommandStart and MoxDirectCommandEnd, while compiled evaluation
// is enabled. MoxDirectProcBody: the compiled body when it is current
// (namespace in *nsPtrPtr), else null and the call takes the full path. MoxDirectProcEnter: pushes the frame and
// binds the arguments (MOX_OK), or fails with no frame left.
// MoxDirectProcLeave: ends the call after the body, handing back a pending
// tail call for MoxRunTailcall, which must then run on the trampoline.
struct ByteCode;
struct Proc;
ByteCode *MoxDirectProcBody(Mox_Interp *interp, Proc *procPtr, Namespace **nsPtrPtr);
MOX_NODISCARD int MoxDirectProcEnter(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr, int objc,
        Mox_Obj *const objv[], CallFrame **framePtrPtr);
MOX_NODISCARD int MoxDirectProcLeave(Mox_Interp *interp, Proc *procPtr, CallFrame *framePtr, Mox_Obj *nameObj,
        int result, Mox_Obj **tailObjPtr);
MOX_NODISCARD int MoxRunTailcall(Mox_Interp *interp, Mox_Obj *tailObj);

// One compiled local of a procedure: arguments first, then what the
// compiler adds. The name is stored inline after the record.
struct CompiledLocal {
    CompiledLocal *next;
    int nameLength;
    int frameIndex;
    int flags;
    Mox_Obj *defaultValue;          // referenced, or null
    void *resolveInfo;
    char name[1];
};

struct Proc {
    Mox_Interp *interp;
    int refCount;                   // the command, running invocations, body values, lambdas
    Command *command;               // null for a lambda
    Mox_Obj *body;
    int argCount;
    int localCount;
    CompiledLocal *firstLocal;
    CompiledLocal *lastLocal;
    LocalCache *localCache;         // names of the compiled locals, shared by every frame
};

extern const Mox_ObjType moxProcBodyType;
extern const Mox_ObjType moxLambdaType;
extern const Mox_ObjType moxLevelReferenceType;

MOX_NODISCARD int MoxCreateProc(Mox_Interp *interp, Namespace *nsPtr, const char *procName, Mox_Obj *argsObj,
        Mox_Obj *bodyObj, Proc **procPtrPtr);
void MoxProcRelease(Proc *procPtr);
void MoxLocalCacheRelease(LocalCache *cachePtr);
int MoxObjInterpProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRInterpProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// The procedure of a command (following imports), or null.
Proc *MoxIsProc(Command *cmdPtr);
Proc *MoxFindProc(Mox_Interp *interp, const char *procName);
Mox_Obj *MoxNewProcBodyObj(Proc *procPtr);
// -1 error (message left), 0 the word is no level (level 1 used), 1 it is.
int MoxObjGetFrame(Mox_Interp *interp, Mox_Obj *levelObj, CallFrame **framePtrPtr);
int MoxGetFrame(Mox_Interp *interp, const char *levelText, CallFrame **framePtrPtr);
MOX_NODISCARD int MoxPushStackFrame(Mox_Interp *interp, CallFrame **framePtrPtr, Mox_Namespace *nsPtr,
        int isProcFrame);
void MoxPopStackFrame(Mox_Interp *interp);

int MoxProcObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxUplevelObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRUplevelObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxApplyObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRApplyObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxTailcallObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRTailcallObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// Subcommands of `info` that concern procedures and frames.
int MoxInfoLevelCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoArgsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoBodyCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoDefaultCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoProcsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// Namespaces.
struct NamespacePathEntry {
    Namespace *nsPtr;               // target, null once it is deleted
    Namespace *creatorNsPtr;        // whose path holds the entry
    NamespacePathEntry *prevPtr;    // links in the target's pathSources
    NamespacePathEntry *nextPtr;
};
extern const Mox_ObjType moxNsNameType;
MOX_NODISCARD int MoxGetNamespaceFromObj(Mox_Interp *interp, Mox_Obj *objPtr, Namespace **nsPtrPtr);
void MoxNsDecrRefCount(Namespace *nsPtr);
Command *MoxGetOriginalCommand(Command *cmdPtr);
// Deletes the imports of a command that is being deleted.
void MoxDeleteImports(Mox_Interp *interp, Command *cmdPtr);
// A command being replaced hands its imports to its successor.
void *MoxDetachImports(Command *cmdPtr);
void MoxAttachImports(Command *cmdPtr, void *imports);
void MoxSetNsPath(Namespace *nsPtr, int pathLength, Namespace *pathAry[]);
void MoxInvalidateNsPath(Namespace *nsPtr);
void MoxResetShadowedCmdRefs(Mox_Interp *interp, Command *newCmdPtr);
// Frees the interpreter's resolver list (at interpreter deletion).
void MoxFreeInterpResolvers(Mox_Interp *interp);
bool MoxHasGlobChars(const char *pattern);
// Creates `namespace`, `info` and the other built-in ensembles.
void MoxInitNamespaceCmds(Mox_Interp *interp);

// Ensembles.
constexpr int ENSEMBLE_DEAD = 0x1;
constexpr int ENSEMBLE_COMPILE = 0x4;
struct MoxEnsembleRow {
    const char *name;
    Mox_ObjCmdProc *proc;
    CompileProc *compileProc;
    Mox_ObjCmdProc *nreProc;
    void *clientData;
    int unsafe;
};
Mox_Command MoxMakeEnsemble(Mox_Interp *interp, const char *name, const MoxEnsembleRow map[]);
// Deletes the ensembles made in a namespace that is being deleted.
void MoxDeleteNamespaceEnsembles(Namespace *nsPtr);
// The rewrite record that lets "wrong # args" show the words as typed.
int MoxInitRewriteEnsemble(Mox_Interp *interp, int numRemoved, int numInserted, Mox_Obj *const objv[]);
void MoxResetRewriteEnsemble(Mox_Interp *interp, int isRootEnsemble);
int MoxClearRootEnsemble(void *data[], Mox_Interp *interp, int result);
int MoxNamespaceEnsembleCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
extern const Mox_ObjType moxEnsembleCmdType;
// @cmds: built-in commands (moxCmdAH.cpp, moxCmdIL.cpp, moxCmdMZ.cpp)

// Evaluates an expression as a loop or if condition. May run scripts.
MOX_NODISCARD int MoxEvalCondition(Mox_Interp *interp, Mox_Obj *conditionObj, int *truthPtr);
// Appends "\n    ("cmdName" what line N)" with the error line.
void MoxAddBodyErrorInfo(Mox_Interp *interp, const char *cmdName, const char *what);
// The loop of foreach (collect false) and lmap (collect true). May run scripts.
int MoxEachloopCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool collect);
// Commands of the built-in table; the NR forms are what the plain ones wrap.
// Every command that runs scripts may run scripts; so may those that write
// variables (traces).
int MoxAfterObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxCaseObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxConcatObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxEvalObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNREvalObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxForObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRForObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxForeachObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRForeachObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxIfObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRIfObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxJoinObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLassignObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLindexObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLinsertObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxListObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLlengthObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLmapObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRLmapObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLrangeObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLrepeatObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLreplaceObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLreverseObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLsearchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLsetObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxLsortObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxSourceObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxSplitObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxSwitchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRSwitchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxWhileObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRWhileObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// What string trim, trimleft and trimright remove when given no set (UTF-8,
// NUL-terminated); a compiled trim must use the same.
extern const char moxDefaultTrimSet[];
extern const int moxDefaultTrimSetBytes;
// Subcommands of `info` (moxInfoCmd.cpp), objv[0] being the subcommand word.
int MoxInfoErrorStackCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoFrameCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoFunctionsCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoHostnameCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoLibraryCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoSharedlibCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// The host's network name appended to dsPtr; false when it cannot be found.
bool MoxpGetHostName(Mox_DString *dsPtr);
// Subcommands of `string`, objv[0] being the subcommand word, and the
// function that makes the ensemble of them (after the namespace commands).
extern const MoxEnsembleRow moxStringSubcommands[];
void MoxInitStringCmd(Mox_Interp *interp);
// @traces: command, execution and interpreter-wide traces (moxTrace.cpp)

constexpr int MOX_TRACE_EXEC_IN_PROGRESS = 0x10;
constexpr int MOX_TRACE_EXEC_DIRECT = 0x20;
constexpr int MOX_TRACE_OLD_STYLE = 0x1000;

// Registers the `trace` command.
void MoxInitTraceCmd(Mox_Interp *interp);
int Mox_TraceObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// Runs the enter traces of a command about to be dispatched and pushes its
// leave traces. *cmdPtrPtr is re-resolved (possibly to null: unknown) when a
// trace renamed, deleted or redefined it. Any code but MOX_OK is the
// command's result. May run scripts.
MOX_NODISCARD int MoxTraceCommandEntry(Mox_Interp *interp, Command **cmdPtrPtr, Namespace *lookupNsPtr, int objc,
        Mox_Obj *const objv[], int flags);
MOX_NODISCARD int MoxCheckExecutionTraces(Mox_Interp *interp, const char *command, int numBytes, Command *cmdPtr,
        int code, int traceFlags, int objc, Mox_Obj *const objv[]);
MOX_NODISCARD int MoxCheckInterpTraces(Mox_Interp *interp, const char *command, int numBytes, Command *cmdPtr,
        int code, int traceFlags, int objc, Mox_Obj *const objv[]);
// Rename (old and new full names, MOX_TRACE_RENAME) and delete (null names,
// MOX_TRACE_DELETE) traces; their results never reach the caller. May run scripts.
void MoxCallCommandTraces(Mox_Interp *interp, Command *cmdPtr, const char *oldName, const char *newName, int flags);
// Frees what is left of a deleted command's trace list.
void MoxFreeCommandTraces(Mox_Interp *interp, Command *cmdPtr);
// Deletes every interpreter-wide trace (interpreter deletion).
void MoxFreeInterpTraces(Mox_Interp *interp);

// @main

// Descriptor I/O (unix/moxUnixStdio.cpp): -1 on failure, error number in *errorPtr.
int MoxpStdioRead(int fd, char *buffer, int numBytes, int *errorPtr);
int MoxpStdioWrite(int fd, const char *bytes, int numBytes, int *errorPtr);
bool MoxpStdioIsOpen(int fd);
bool MoxpStdioIsTerminal(int fd);
char *MoxpReadFile(const char *path, int *numBytesPtr, int *errorPtr);
bool MoxpFileReadable(const char *path);
void MoxpAppendErrorText(Mox_DString *dsPtr, int errorNumber);

int MoxPutsObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
Mox_MainLoopProc *MoxGetMainLoop();
// 1 when MOX_FINALIZE_ON_EXIT is set to anything but "0".
int MoxFullFinalizationRequested();

// @init: process start-up and the platform (moxUnixInit.cpp, moxUnixFile.cpp)

void MoxpInitPlatform();
void MoxpSetInterfaces();
void MoxpInitLibraryPath(char **valuePtr, int *numBytesPtr, Mox_Encoding *encodingPtr);
void MoxpFindExecutable(const char *argv0);
int *MoxGetPlatform();
const char *MoxpDefaultPkgPath();
const char *MoxpDefaultLibraryDir();
// Sets mox_pkgPath and the host's elements of mox_platform.
void MoxpSetVariables(Mox_Interp *interp);
void MoxInitPkgConfig(Mox_Interp *interp);
void MoxInitFileCmd(Mox_Interp *interp);
void MoxInitSubstCmd(Mox_Interp *interp);

// File tests behind `file` (moxUnixFCmd.cpp). The last error is the
// calling thread's, set by a failing call.
constexpr int MOXP_ACCESS_EXISTS = 0;
constexpr int MOXP_ACCESS_READ = 1;
constexpr int MOXP_ACCESS_WRITE = 2;
constexpr int MOXP_ACCESS_EXECUTE = 3;
enum class MoxpFileKindResult { missing, regular, directory, other };
bool MoxpFileAccess(const char *path, int mode);
MoxpFileKindResult MoxpFileKind(const char *path);
int MoxpFileSize(const char *path, int64_t *sizePtr);
const char *MoxpLastErrorMessage();
const char *MoxpLastErrorName();
// Library start-up script (moxInterp.cpp): the previous script is returned.
const char *MoxSetPreInitScript(const char *script);
void MoxSetObjNameOfExecutable(Mox_Obj *nameObj, Mox_Encoding encoding);
// The thread's value (owned by its cache; empty when never set).
Mox_Obj *MoxGetObjNameOfExecutable();

// @compile: bytecode compiler and engine (moxCompile.cpp, moxExecute.cpp)

// Compile procedures of the built-in command table (moxCompCmds.cpp).
CompileProc MoxCompileSetCmd;
CompileProc MoxCompileIncrCmd;
CompileProc MoxCompileAppendCmd;
CompileProc MoxCompileLappendCmd;
CompileProc MoxCompileIfCmd;
CompileProc MoxCompileWhileCmd;
CompileProc MoxCompileForCmd;
CompileProc MoxCompileForeachCmd;
CompileProc MoxCompileLmapCmd;
CompileProc MoxCompileCatchCmd;
CompileProc MoxCompileTryCmd;
CompileProc MoxCompileReturnCmd;
CompileProc MoxCompileBreakCmd;
CompileProc MoxCompileContinueCmd;
CompileProc MoxCompileErrorCmd;
CompileProc MoxCompileThrowCmd;
CompileProc MoxCompileListCmd;
CompileProc MoxCompileLlengthCmd;
CompileProc MoxCompileLindexCmd;
CompileProc MoxCompileLrangeCmd;
CompileProc MoxCompileLassignCmd;
CompileProc MoxCompileLsetCmd;
CompileProc MoxCompileUnsetCmd;
CompileProc MoxCompileGlobalCmd;
CompileProc MoxCompileVariableCmd;
CompileProc MoxCompileUpvarCmd;
CompileProc MoxCompileTailcallCmd;
CompileProc MoxCompileArrayExistsCmd;      // on the array ensemble's "exists" row
CompileProc MoxCompileArrayUnsetCmd;       // and its "unset" row
CompileProc MoxCompileArraySetCmd;         // and its "set" row
CompileProc MoxCompileLreplaceCmd;
CompileProc MoxCompileDictMergeCmd;
CompileProc MoxCompileNamespaceUpvarCmd;
// What array set does before it sets the elements of a non-empty list
// (moxVarArray.cpp): array traces, the name looked up and created, a name
// that is an element refused; an unset variable becomes an array. May run
// scripts.
MOX_NODISCARD int MoxArrayMake(Mox_Interp *interp, Mox_Obj *arrayNameObj);

// Creates ::mox::unsupported::disassemble.
void MoxInitCompileCommands(Mox_Interp *interp);
// At interpreter deletion, after its handle is gone: frees the literal table.
void MoxDeleteInterpLiterals(Mox_Interp *interp);
// @cmds2: format, scan, binary, clock, time and pid (moxFormatCmd.cpp,
// moxScan.cpp, moxBinaryCmd.cpp, moxClock.cpp, unix/moxUnixTime.cpp)

void MoxInitFormatCmd(Mox_Interp *interp);
void MoxInitScanCmd(Mox_Interp *interp);
void MoxInitBinaryCmd(Mox_Interp *interp);
void MoxInitClockCmds(Mox_Interp *interp);
// Broken-down time of seconds since the epoch, in UTC or the local zone;
// false when the moment is outside what the system can convert.
struct MoxpBrokenTime {
    int year, month, day, hour, minute, second, weekday, yearDay, isDst;
    long gmtOffset;                      // seconds east of UTC
    char zoneName[16];
};
bool MoxpBreakTime(int64_t seconds, bool isLocal, MoxpBrokenTime *tmPtr);
// Seconds since the epoch of a broken-down local or UTC time (fields may be
// out of range and are normalised); false when it cannot be represented.
bool MoxpMakeTime(const MoxpBrokenTime *tmPtr, bool isLocal, int64_t *secondsPtr);
// A free-running high-resolution counter.
uint64_t MoxpGetClicks();
int MoxpGetProcessId();

// @compile: bytecode compiler and engine (moxCompile.cpp, moxExecute.cpp)

// Creates ::mox::unsupported::disassemble.
void MoxInitCompileCommands(Mox_Interp *interp);
// At interpreter deletion, after its handle is gone: frees the literal table.
void MoxDeleteInterpLiterals(Mox_Interp *interp);
// @coro: the evaluation stack (moxExecute.cpp) and coroutines (moxBasic.cpp)

// Resizes the most recent evaluation-stack allocation; it may move.
void *MoxStackRealloc(Mox_Interp *interp, void *ptr, int numBytes);
// The coroutine commands (moxBasic.cpp).
int MoxNRInterpCoroutine(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRYieldObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRYieldToObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRCoroutineObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxNRInjectObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
int MoxInfoCoroutineCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
// The full name of the running coroutine's command, or null outside one.
Mox_Obj *MoxCoroutineName(Mox_Interp *interp);
// Suspends the running coroutine with the interpreter result as the value;
// the resume value arrives as the result of what follows. MOX_ERROR (message
// set) outside a coroutine.
MOX_NODISCARD int MoxCoroutineYield(Mox_Interp *interp);
// Compile procedures of yield and of info coroutine (moxCompCoro.cpp).
int MoxCompileYieldCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *compEnvPtr);
int MoxCompileInfoCoroutineCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *compEnvPtr);

// @compdata: compilers of the data commands (moxCompCmdsSZ.cpp) and of
// ensemble calls (moxEnsemble.cpp)

int MoxCompileEnsemble(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
// The compiler of a ::mox::mathop command by its operator, or null.
CompileProc *MoxMathOpCompileProc(const char *opName);
int MoxCompileStringCmpCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringEqualCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringFirstCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringLastCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringIndexCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringLenCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringMapCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringMatchCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileStringRangeCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileRegexpCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileRegsubCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileSwitchCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileSubstCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileFormatCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileInfoCommandsCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileInfoExistsCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileInfoLevelCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileNamespaceCodeCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileNamespaceCurrentCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileNamespaceWhichCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileNamespaceTailCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileNamespaceQualifiersCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictGetCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictExistsCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictCreateCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictSetCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictUnsetCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictIncrCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictAppendCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictLappendCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictForCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictMapCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictWithCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileDictUpdateCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic0ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic1ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic2ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic3ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic0Or1ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic1Or2ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic2Or3ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic0To2ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasic1To3ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasicMin0ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasicMin1ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
int MoxCompileBasicMin2ArgCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);

#endif  // MOX_INT_H
