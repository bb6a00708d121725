/* mox.h: the public C interface of libmox8.6.
 *
 * Everything a host or plug-in may call is declared here with C linkage and
 * must compile as C99. Records shared with C are plain structs whose layout
 * is fixed: plug-ins built against one release run against the next.
 * Library-private declarations live in moxInt.h.
 */
#ifndef MOX_H
#define MOX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* In C++ the linkage specification turns off name mangling, so a C++ host and a C plug-in link to
   the same symbols. The form without braces covers a single declaration, which is why the macro is
   repeated on each exported line instead of wrapping the header in a block. */
#define MOX_EXTERN_C extern "C"
#else
/* C has no linkage specification and does not mangle names, so plain extern is enough. On
   functions it changes nothing, but on data such as moxEmptyStringRep or moxStringHashKeyType it
   makes the line a declaration; without it, files including this header would hold definitions of
   their own. */
#define MOX_EXTERN_C extern
#endif
/* Default visibility keeps a symbol exported even when the library is built with hidden visibility
   as the compiler's default. A public function declared without this macro would then compile and
   still fail to link from a plug-in. */
#define MOX_EXTERN MOX_EXTERN_C __attribute__((visibility("default")))

/* Makes the compiler warn when a caller drops the result. Here it marks functions whose completion
   code tells whether the out parameters or the change can be relied on. With GCC a cast to void
   does not silence the warning, so the code has to be tested or stored. */
#define MOX_NODISCARD __attribute__((warn_unused_result))
/* The compiler may discard whatever follows a call to such a function, so cleanup placed after the
   call will not run. An implementation carrying this mark must not return, because returning is
   undefined behaviour. */
#define MOX_NORETURN __attribute__((noreturn))
/* Both numbers count parameters from 1. Mox_AppendPrintfToObj uses (2, 3) because the value comes
   first, the format second and the arguments from the third on. A firstArg of 0 is for functions
   taking a va_list: the format text itself is still checked, but its arguments cannot be. */
#define MOX_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

/* The version is written out four times, as two strings and two numbers, and nothing derives one
   from another. A new release must change them together. The numeric pair exists beside the
   strings because the preprocessor can compare numbers in an #if but not strings. */
#define MOX_VERSION "8.6"
#define MOX_PATCH_LEVEL "8.6.1"
#define MOX_MAJOR_VERSION 8
#define MOX_MINOR_VERSION 6

/* ---- completion codes ---------------------------------------------------- */

#define MOX_OK 0
/* Zero means normal completion, so a plain nonzero test catches errors and also return, break and
   continue. Code that compares with MOX_ERROR alone lets codes 2 to 4 through, and has to pass
   them on or handle them deliberately. */
#define MOX_ERROR 1
#define MOX_RETURN 2
#define MOX_BREAK 3
#define MOX_CONTINUE 4

/* ---- opaque records -------------------------------------------------------- */

typedef struct Mox_Interp Mox_Interp;
/* This typedef already is a pointer, unlike Mox_Interp and Mox_Namespace, which name the struct
   and are used with a star. Writing const before Mox_Command therefore freezes the handle, not the
   record behind it. The struct is left incomplete, so clients can hold and pass the handle but
   cannot look inside or take the record's size. */
typedef struct Mox_Command_ *Mox_Command;
typedef struct Mox_Namespace Mox_Namespace;
typedef struct Mox_Channel_ *Mox_Channel;
typedef struct Mox_Encoding_ *Mox_Encoding;

/* ---- text basics ------------------------------------------------------------ */

typedef unsigned short Mox_UniChar;
/* Mox_UniChar is an unsigned short, and a 16-bit code needs at most three bytes in UTF-8. For
   example 0x20AC becomes E2 82 AC. A buffer for one converted character needs this many bytes,
   plus one more if the caller adds a NUL. */
#define MOX_UTF_MAX 3
/* Part of the binary interface: it sets the size of Mox_DString, which callers place on their own
   stacks. With 64-bit pointers the record takes 8 + 4 + 4 + 200 = 216 bytes. A library built with
   a larger value would write past the record of a plug-in built with this one. */
#define MOX_DSTRING_STATIC_SIZE 200

/* A growable text buffer with some room built in. The text pointer can refer to staticSpace inside
   the same record, so the struct must not be copied by assignment: the copy would still point into
   the original and dangle once that goes out of scope. */
typedef struct Mox_DString {
    char *text;
    int length;
    int capacity;
    char staticSpace[MOX_DSTRING_STATIC_SIZE];
} Mox_DString;

/* ---- memory and panics ----------------------------------------------------- */

MOX_EXTERN void *Mox_Alloc(size_t size);
MOX_EXTERN void *Mox_AttemptAlloc(size_t size);
/* Blocks that this interface hands to its caller, such as those of Mox_HashStats, Mox_SplitList,
   Mox_Merge, Mox_Concat and Mox_GetAlias, come back through here. The C library's free is no
   substitute, since nothing declared here promises that the two share a heap. */
MOX_EXTERN void Mox_Free(void *ptr);
MOX_EXTERN void *Mox_Realloc(void *ptr, size_t size);
MOX_EXTERN void *Mox_AttemptRealloc(void *ptr, size_t size);
/* The Db forms take the caller's source position as extra arguments, normally __FILE__ and
   __LINE__. No macro in this header redirects the plain names to them, so which form is used is
   decided at each call. */
MOX_EXTERN void *Mox_DbAlloc(size_t size, const char *file, int line);
MOX_EXTERN void Mox_DbFree(void *ptr, const char *file, int line);
MOX_EXTERN void *Mox_DbRealloc(void *ptr, size_t size, const char *file, int line);

/* The handler receives an argument list that has already been started. It can be walked once; a
   handler that prints the message in two places needs va_copy before the first use. */
typedef void Mox_PanicProc(const char *format, va_list args);
/* Control does not come back, so locks held and memory owned by the caller stay as they are. The
   first argument is a printf format: text from elsewhere belongs behind "%s", because a stray
   percent sign in it would read arguments that were not passed. */
MOX_EXTERN MOX_NORETURN void Mox_Panic(const char *format, ...) MOX_FORMAT(1, 2);
MOX_EXTERN MOX_NORETURN void Mox_PanicVA(const char *format, va_list args);
/* A handler that returns lets the library abort the process. */
MOX_EXTERN void Mox_SetPanicProc(Mox_PanicProc *proc);

/* ---- threads and synchronisation ------------------------------------------- */

typedef struct Mox_Mutex_ *Mox_Mutex;
/* Mutex and condition functions take the address of the handle, not its value. The threads
   involved must therefore share one variable, and that variable has to outlive its last use.
   Passing the address of a local copy would name a different variable. */
typedef struct Mox_Condition_ *Mox_Condition;
typedef struct Mox_ThreadId_ *Mox_ThreadId;
typedef int Mox_ThreadDataKey;
/* The body returns nothing, so it has no status to hand back by returning; Mox_ExitThread is the
   call that takes one. What clientData points to must stay valid until the new thread has read it,
   so a local variable of the creating function will not do unless that function waits. */
typedef void Mox_ThreadCreateProc(void *clientData);

/* Whole seconds plus the remaining microseconds, the same split as struct timeval: one and a half
   seconds is sec 1 and usec 500000. Comparing two times means comparing sec first and usec on a
   tie. */
typedef struct Mox_Time {
    long sec;
    long usec;
} Mox_Time;

#define MOX_THREAD_NOFLAGS 0
#define MOX_THREAD_JOINABLE 1
/* A value for the stackSize argument, not a flag, although it is 0 just like MOX_THREAD_NOFLAGS.
   Both parameters of Mox_CreateThread are ints, so exchanging them compiles: MOX_THREAD_JOINABLE
   in the wrong place would ask for a stack size of 1. */
#define MOX_THREAD_STACK_DEFAULT 0

MOX_EXTERN void Mox_MutexLock(Mox_Mutex *mutexPtr);
MOX_EXTERN void Mox_MutexUnlock(Mox_Mutex *mutexPtr);
MOX_EXTERN void Mox_MutexFinalize(Mox_Mutex *mutexPtr);
/* Returns nothing, so the caller cannot tell from the call whether it was notified or the time ran
   out. The shared state guarded by the mutex has to be tested again after each wake-up, usually in
   a loop around this call. */
MOX_EXTERN void Mox_ConditionWait(Mox_Condition *condPtr, Mox_Mutex *mutexPtr, const Mox_Time *timePtr);
MOX_EXTERN void Mox_ConditionNotify(Mox_Condition *condPtr);
MOX_EXTERN void Mox_ConditionFinalize(Mox_Condition *condPtr);
/* The code must be checked before idPtr is used, as a thread that could not be started leaves no
   usable id to join. */
MOX_EXTERN MOX_NODISCARD int Mox_CreateThread(Mox_ThreadId *idPtr, Mox_ThreadCreateProc *proc, void *clientData,
        int stackSize, int flags);
MOX_EXTERN int Mox_JoinThread(Mox_ThreadId id, int *resultPtr);
MOX_EXTERN MOX_NORETURN void Mox_ExitThread(int status);
MOX_EXTERN Mox_ThreadId Mox_GetCurrentThread(void);
MOX_EXTERN void *Mox_GetThreadData(Mox_ThreadDataKey *keyPtr, int size);
MOX_EXTERN void Mox_GetTime(Mox_Time *timePtr);
MOX_EXTERN void Mox_GetMemoryInfo(Mox_DString *dsPtr);

typedef void Mox_ExitProc(void *clientData);
MOX_EXTERN void Mox_CreateExitHandler(Mox_ExitProc *proc, void *clientData);
/* Handlers have no token: the pair of proc and clientData is what names a registration. A caller
   that wants to withdraw one must keep both values exactly as it passed them to
   Mox_CreateExitHandler. The thread handlers follow the same pattern. */
MOX_EXTERN void Mox_DeleteExitHandler(Mox_ExitProc *proc, void *clientData);
MOX_EXTERN void Mox_CreateThreadExitHandler(Mox_ExitProc *proc, void *clientData);
MOX_EXTERN void Mox_DeleteThreadExitHandler(Mox_ExitProc *proc, void *clientData);
MOX_EXTERN void Mox_FinalizeThread(void);
MOX_EXTERN void Mox_Finalize(void);
/* Unlike Mox_Finalize and Mox_FinalizeThread, which return to their caller, this one is declared
   not to. Work that must happen at the end of the process has to be arranged before the call. */
MOX_EXTERN MOX_NORETURN void Mox_Exit(int status);
MOX_EXTERN Mox_ExitProc *Mox_SetExitProc(Mox_ExitProc *proc);

/* ---- values ---------------------------------------------------------------- */

typedef struct Mox_Obj Mox_Obj;

typedef void Mox_FreeInternalRepProc(Mox_Obj *objPtr);
typedef void Mox_DupInternalRepProc(Mox_Obj *srcPtr, Mox_Obj *dupPtr);
typedef void Mox_UpdateStringProc(Mox_Obj *objPtr);
/* The one procedure of a type that can report failure, as arbitrary text need not be readable as
   the wanted type. The other three return void, so they have no way to refuse and must cope with
   whatever value of their type they are given. */
typedef int Mox_SetFromAnyProc(Mox_Interp *interp, Mox_Obj *objPtr);

/* The operations of one kind of value. Values keep a bare pointer to this table in their type
   field, so it must outlive them; a static const table is the natural form. A plug-in that is
   unloaded while values of its type still exist would leave them pointing at unmapped memory. */
typedef struct Mox_ObjType {
    const char *name;
    Mox_FreeInternalRepProc *freeInternalRepProc;
    Mox_DupInternalRepProc *dupInternalRepProc;
    Mox_UpdateStringProc *updateStringProc;
    Mox_SetFromAnyProc *setFromAnyProc;
} Mox_ObjType;

/* The members overlap, so just the one last written may be read, and the value's type is what
   tells which that is. Storing 1.0 in asDouble and reading asLong gives 4607182418800017408, not
   1. The two-word members set the size of the union and with it the size of Mox_Obj. */
typedef union Mox_ObjInternalRep {
    /* Despite its name this is 64 bits wide on every platform, including those where long has 32.
       Going through a long variable on such a platform would cut off the upper half. */
    int64_t asLong;
    double asDouble;
    void *asPointer;
    struct {
        void *first;
        void *second;
    } asTwoPointers;
    struct {
        void *pointer;
        /* Unsigned, so a negative number stored here reads back as a huge one: -1 becomes
           18446744073709551615. Cast to a signed type before comparing if negatives were stored. */
        uint64_t number;
    } asPointerAndLong;
} Mox_ObjInternalRep;

/* The full layout is public because the inline functions below are compiled into plug-ins and
   reach refCount directly. With 64-bit pointers the fields lie at 0, 8, 16, 24 and 32 for a total
   of 48 bytes. Moving or resizing a field would break plug-ins that are already built. */
struct Mox_Obj {
    int32_t refCount;
    /* Better read through Mox_GetString or Mox_GetStringFromObj than directly. A type can supply
       updateStringProc to produce the text from the internal form, so the field by itself need not
       hold current text. */
    char *stringRep;
    int32_t length;
    const Mox_ObjType *type;
    Mox_ObjInternalRep internalRep;
};

/* Declared as an array, not as a pointer, and it must stay so: with a pointer declaration the
   compiler would load the array's bytes and use them as an address. Its length is unknown here, so
   sizeof cannot be applied to it. */
MOX_EXTERN char moxEmptyStringRep[];

MOX_EXTERN Mox_Obj *Mox_NewObj(void);
MOX_EXTERN Mox_Obj *Mox_DbNewObj(const char *file, int line);
/* Exported because the inline Mox_DecrRefCount calls it from within plug-ins. It does not look at
   the holders of the value, so calling it directly while others still keep references would leave
   them with dangling pointers; release through Mox_DecrRefCount instead. */
MOX_EXTERN void MoxFreeObj(Mox_Obj *objPtr);
MOX_EXTERN void Mox_DbIncrRefCount(Mox_Obj *objPtr, const char *file, int line);
MOX_EXTERN void Mox_DbDecrRefCount(Mox_Obj *objPtr, const char *file, int line);
MOX_EXTERN int Mox_DbIsShared(Mox_Obj *objPtr, const char *file, int line);

/* Take a reference before storing a value or calling code that might release it. The count is
   changed with a plain increment, not an atomic one, so two threads counting the same value at
   once could lose an update. A null pointer is not checked for. */
static inline void Mox_IncrRefCount(Mox_Obj *objPtr) { objPtr->refCount++; }
/* Gives up one reference and frees the value when no holder is left. The pointer must not be used
   afterwards unless the caller knows of another reference it holds, since the value may be gone. */
static inline void Mox_DecrRefCount(Mox_Obj *objPtr)
{
    /* The test looks at the count before the decrement. From 2 it drops to 1 and the value stays;
       from 1 it drops to 0 and the value is freed. A value with count 0, which nobody has claimed,
       is freed too, with -1 left in the field. Testing for exactly 1 would leak such values. */
    if (objPtr->refCount-- <= 1) {
        MoxFreeObj(objPtr);
    }
}
/* Counts 0 and 1 both mean unshared. Test this before changing a value in place: with a count of 2
   the other holder would see the change, and the string setters panic. The usual way out is to
   change the result of Mox_DuplicateObj instead. */
static inline int Mox_IsShared(const Mox_Obj *objPtr) { return objPtr->refCount > 1; }

MOX_EXTERN Mox_Obj *Mox_DuplicateObj(Mox_Obj *objPtr);
MOX_EXTERN char *Mox_GetString(Mox_Obj *objPtr);
MOX_EXTERN char *Mox_GetStringFromObj(Mox_Obj *objPtr, int *lengthPtr);
MOX_EXTERN void Mox_InvalidateStringRep(Mox_Obj *objPtr);
MOX_EXTERN void Mox_RegisterObjType(const Mox_ObjType *typePtr);
MOX_EXTERN const Mox_ObjType *Mox_GetObjType(const char *typeName);
MOX_EXTERN int Mox_AppendAllObjTypes(Mox_Interp *interp, Mox_Obj *objPtr);
MOX_EXTERN int Mox_ConvertToType(Mox_Interp *interp, Mox_Obj *objPtr, const Mox_ObjType *typePtr);
MOX_EXTERN Mox_Command Mox_GetCommandFromObj(Mox_Interp *interp, Mox_Obj *objPtr);

/* ---- hash tables ------------------------------------------------------------ */

#define MOX_STRING_KEYS 0
#define MOX_ONE_WORD_KEYS 1
/* The custom kinds are negative and so stay clear of MOX_STRING_KEYS and MOX_ONE_WORD_KEYS. The
   difference between the two matters to Mox_GetHashKey: tables with pointer keys (-1) give back
   the stored word, those with type keys (-2) the address of the bytes inside the entry. */
#define MOX_CUSTOM_TYPE_KEYS (-2)
#define MOX_CUSTOM_PTR_KEYS (-1)

#define MOX_HASH_KEY_TYPE_VERSION 1
/* This and MOX_HASH_KEY_SYSTEM_HASH are separate bits, 1 and 2, so the flags field of
   Mox_HashKeyType can carry both at once. */
#define MOX_HASH_KEY_RANDOMIZE_HASH 1
#define MOX_HASH_KEY_SYSTEM_HASH 2

/* Sets the length of the bucket array embedded in Mox_HashTable. Callers embed tables in their own
   records, so a change here alters the size of those records and needs a rebuild of whatever uses
   them. */
#define MOX_SMALL_HASH_TABLE 4

typedef struct Mox_HashEntry Mox_HashEntry;
typedef struct Mox_HashTable Mox_HashTable;

typedef unsigned int Mox_HashKeyProc(Mox_HashTable *tablePtr, void *keyPtr);
/* Gets the sought key in its raw form but the stored one as a whole entry, so the two sides are
   read differently. An implementation has to take the key from the member of hPtr->key that the
   matching allocEntryProc filled. */
typedef int Mox_CompareHashKeysProc(void *keyPtr, Mox_HashEntry *hPtr);
typedef Mox_HashEntry *Mox_AllocHashEntryProc(Mox_HashTable *tablePtr, void *keyPtr);
typedef void Mox_FreeHashEntryProc(Mox_HashEntry *hPtr);

/* Describes how a kind of key is hashed, compared, allocated and freed. The hash and compare
   procedures must agree: keys that compare as equal have to produce the same hash, otherwise a
   lookup searches the wrong bucket and misses an entry that is there. */
typedef struct Mox_HashKeyType {
    int version;
    int flags;
    Mox_HashKeyProc *hashKeyProc;
    Mox_CompareHashKeysProc *compareKeysProc;
    Mox_AllocHashEntryProc *allocEntryProc;
    Mox_FreeHashEntryProc *freeEntryProc;
} Mox_HashKeyType;

/* One node of a bucket's chain, with the key stored in its tail. Because that tail can be longer
   than declared, sizeof does not tell an entry's real size, and copying an entry by assignment can
   cut its key short. */
struct Mox_HashEntry {
    Mox_HashEntry *nextEntry;
    /* The way back from an entry to its table, needed by functions that are handed an entry alone,
       such as Mox_DeleteHashEntry. It also means that a table must stay at its address while it
       has entries. */
    Mox_HashTable *table;
    size_t hash;
    void *value;
    /* The sizes given are minimums. A custom allocEntryProc that stores longer keys inline has to
       allocate more: with 64-bit pointers the union starts at byte 32 and holds 8, so the key
       "temperature" with its NUL needs 12 bytes and an entry of at least 44. */
    union {
        char *oneWordValue;
        Mox_Obj *objPtr;
        int words[2];
        char string[sizeof(char *)];
    } key;
};

/* Initialise a table before anything else touches it. Do not copy or move it while in use: buckets
   can refer to the staticBuckets array inside the same record, and the entries point back at the
   table's address. */
struct Mox_HashTable {
    Mox_HashEntry **buckets;
    Mox_HashEntry *staticBuckets[MOX_SMALL_HASH_TABLE];
    int bucketCount;
    int entryCount;
    int growThreshold;
    int indexShift;
    int mask;
    int keyKind;
    /* Lookup and creation go through these two pointers, so the procedure can differ from table to
       table while callers use one pair of inline functions. In a table that was not initialised
       they hold garbage, and the first lookup jumps to it. */
    Mox_HashEntry *(*findProc)(Mox_HashTable *tablePtr, const void *key);
    Mox_HashEntry *(*createProc)(Mox_HashTable *tablePtr, const void *key, int *newPtr);
    const Mox_HashKeyType *keyType;
};

/* The cursor of one walk, owned by the caller, so several walks can run side by side. It keeps a
   bare pointer to an entry in nextEntry; deleting that entry during the walk would leave the
   cursor pointing at freed memory. */
typedef struct Mox_HashSearch {
    Mox_HashTable *table;
    int nextIndex;
    Mox_HashEntry *nextEntry;
} Mox_HashSearch;

MOX_EXTERN const Mox_HashKeyType moxStringHashKeyType;
MOX_EXTERN const Mox_HashKeyType moxOneWordHashKeyType;
MOX_EXTERN const Mox_HashKeyType moxArrayHashKeyType;
MOX_EXTERN const Mox_HashKeyType moxObjHashKeyType;

MOX_EXTERN void Mox_InitHashTable(Mox_HashTable *tablePtr, int keyKind);
/* keyType may be null, or (const Mox_HashKeyType *) -1 meaning "none given". */
MOX_EXTERN void Mox_InitCustomHashTable(Mox_HashTable *tablePtr, int keyKind, const Mox_HashKeyType *keyType);
MOX_EXTERN void Mox_InitObjHashTable(Mox_HashTable *tablePtr);
MOX_EXTERN void Mox_DeleteHashTable(Mox_HashTable *tablePtr);
MOX_EXTERN void Mox_DeleteHashEntry(Mox_HashEntry *entryPtr);
MOX_EXTERN Mox_HashEntry *Mox_FirstHashEntry(Mox_HashTable *tablePtr, Mox_HashSearch *searchPtr);
/* Receives the cursor alone and so depends on what Mox_FirstHashEntry stored there. A walk must
   begin with that call, and the cursor must not be reused for another table without it. */
MOX_EXTERN Mox_HashEntry *Mox_NextHashEntry(Mox_HashSearch *searchPtr);
/* New text from Mox_Alloc: the caller frees it with Mox_Free. */
MOX_EXTERN char *Mox_HashStats(Mox_HashTable *tablePtr);

/* Hands the key on untouched, so its form must suit the table: the address of the text for string
   keys, but the word itself cast to a pointer for one-word keys. The compiler cannot check this,
   as the parameter is a plain const void pointer. */
static inline Mox_HashEntry *Mox_FindHashEntry(Mox_HashTable *tablePtr, const void *key)
{
    return tablePtr->findProc(tablePtr, key);
}
static inline Mox_HashEntry *Mox_CreateHashEntry(Mox_HashTable *tablePtr, const void *key, int *newPtr)
{
    return tablePtr->createProc(tablePtr, key, newPtr);
}
static inline void *Mox_GetHashValue(const Mox_HashEntry *entryPtr) { return entryPtr->value; }
/* Overwrites the pointer and does nothing about the old one. If the entry owned what it pointed
   to, fetch it with Mox_GetHashValue and release it first, or it leaks. Values still owned when an
   entry or table is deleted need the same care from the owner. */
static inline void Mox_SetHashValue(Mox_HashEntry *entryPtr, void *value) { entryPtr->value = value; }
/* One-word and custom-pointer tables: the key word; others: the inline key bytes. */
static inline void *Mox_GetHashKey(const Mox_HashTable *tablePtr, Mox_HashEntry *entryPtr)
{
    /* For these two kinds the word in the entry is the key. An entry made for the word 42 gives
       back 42; falling through to the last line would give the address of the slot that holds it. */
    if (tablePtr->keyKind == MOX_ONE_WORD_KEYS || tablePtr->keyKind == MOX_CUSTOM_PTR_KEYS) {
        return entryPtr->key.oneWordValue;
    }
    /* Points into the entry itself, so it is valid as long as the entry is. The bytes must not be
       changed through it, because the entry was placed by the hash of the old key and could no
       longer be found. */
    return entryPtr->key.string;
}

/* ---- sections added by each subsystem follow; keep them in this order ---- */

/* @text: UTF-8, characters, glob matching, dynamic strings */

#define MOX_MATCH_NOCASE 1

MOX_EXTERN int Mox_UniCharToUtf(int ch, char *buf);
/* Stores a single 16-bit unit. Characters beyond U+FFFF do not fit in one Mox_UniChar, so code
   that must carry them cannot rely on one call giving one whole character. */
MOX_EXTERN int Mox_UtfToUniChar(const char *src, Mox_UniChar *chPtr);
MOX_EXTERN const char *Mox_UtfNext(const char *src);
/* Needs start as a lower bound: going backwards through UTF-8 means skipping continuation bytes,
   and without a bound the search could run off the front of the text. */
MOX_EXTERN const char *Mox_UtfPrev(const char *src, const char *start);
MOX_EXTERN int Mox_UtfCharComplete(const char *src, int length);
MOX_EXTERN int Mox_NumUtfChars(const char *src, int length);
/* The index counts characters, and UTF-8 characters differ in width, so the position has to be
   found by walking from src. In a text made of é and 1, index 1 lies at byte 2. Calling this with
   a growing index in a loop costs quadratic time; Mox_UtfNext moves on from where you are. */
MOX_EXTERN const char *Mox_UtfAtIndex(const char *src, int index);
MOX_EXTERN Mox_UniChar Mox_UniCharAtIndex(const char *src, int index);
MOX_EXTERN const char *Mox_UtfFindFirst(const char *src, int ch);
MOX_EXTERN const char *Mox_UtfFindLast(const char *src, int ch);
MOX_EXTERN char *Mox_UniCharToUtfDString(const Mox_UniChar *uniStr, int uniLength, Mox_DString *dsPtr);
MOX_EXTERN Mox_UniChar *Mox_UtfToUniCharDString(const char *src, int length, Mox_DString *dsPtr);
MOX_EXTERN int Mox_UniCharLen(const Mox_UniChar *uniStr);
MOX_EXTERN int Mox_UtfBackslash(const char *src, int *readPtr, char *dst);

MOX_EXTERN Mox_UniChar Mox_UniCharToUpper(int ch);
MOX_EXTERN Mox_UniChar Mox_UniCharToLower(int ch);
MOX_EXTERN Mox_UniChar Mox_UniCharToTitle(int ch);
/* Works on the caller's buffer, which must be writable, so a string literal will not do. No
   capacity is passed, so the function has no means of knowing about room beyond the NUL. */
MOX_EXTERN int Mox_UtfToUpper(char *str);
MOX_EXTERN int Mox_UtfToLower(char *str);
MOX_EXTERN int Mox_UtfToTitle(char *str);
/* This and the tests below take a character code, not a byte. Decode UTF-8 with Mox_UtfToUniChar
   first: the two bytes of é are not characters by themselves, and where char is signed they would
   arrive as negative numbers. */
MOX_EXTERN int Mox_UniCharIsAlnum(int ch);
MOX_EXTERN int Mox_UniCharIsAlpha(int ch);
MOX_EXTERN int Mox_UniCharIsControl(int ch);
MOX_EXTERN int Mox_UniCharIsDigit(int ch);
MOX_EXTERN int Mox_UniCharIsGraph(int ch);
MOX_EXTERN int Mox_UniCharIsLower(int ch);
MOX_EXTERN int Mox_UniCharIsPrint(int ch);
MOX_EXTERN int Mox_UniCharIsPunct(int ch);
MOX_EXTERN int Mox_UniCharIsSpace(int ch);
MOX_EXTERN int Mox_UniCharIsUpper(int ch);
MOX_EXTERN int Mox_UniCharIsWordChar(int ch);

/* The limit is in characters, not bytes, and unsigned. Passing -1 turns into the largest unsigned
   long, and a byte count taken from strlen is too large as soon as the text has characters of more
   than one byte. */
MOX_EXTERN int Mox_UtfNcmp(const char *cs, const char *ct, unsigned long numChars);
MOX_EXTERN int Mox_UtfNcasecmp(const char *cs, const char *ct, unsigned long numChars);
MOX_EXTERN int Mox_UniCharNcmp(const Mox_UniChar *ucs, const Mox_UniChar *uct, unsigned long numChars);
MOX_EXTERN int Mox_UniCharNcasecmp(const Mox_UniChar *ucs, const Mox_UniChar *uct, unsigned long numChars);

/* The text comes first and the pattern second. Both have the same type, so exchanging them
   compiles without a warning and matches the wrong way round. */
MOX_EXTERN int Mox_StringCaseMatch(const char *str, const char *pattern, int nocase);
MOX_EXTERN int Mox_StringMatch(const char *str, const char *pattern);
MOX_EXTERN int Mox_UniCharCaseMatch(const Mox_UniChar *uniStr, const Mox_UniChar *uniPattern, int nocase);

/* Dynamic strings live on their user's stack: Mox_DStringInit before use,
 * Mox_DStringFree after (it releases only a heap buffer). */
MOX_EXTERN void Mox_DStringInit(Mox_DString *dsPtr);
/* Appending can outgrow the current buffer and move the text. A pointer obtained earlier from
   Mox_DStringValue may then be stale; fetch it again, or keep an offset instead. */
MOX_EXTERN char *Mox_DStringAppend(Mox_DString *dsPtr, const char *bytes, int length);
MOX_EXTERN char *Mox_DStringAppendElement(Mox_DString *dsPtr, const char *element);
/* Must be balanced by a Mox_DStringEndSublist on the same record once the inner elements have been
   appended, or the finished text is not a well-formed list. */
MOX_EXTERN void Mox_DStringStartSublist(Mox_DString *dsPtr);
MOX_EXTERN void Mox_DStringEndSublist(Mox_DString *dsPtr);
MOX_EXTERN void Mox_DStringSetLength(Mox_DString *dsPtr, int length);
MOX_EXTERN void Mox_DStringFree(Mox_DString *dsPtr);
MOX_EXTERN void Mox_DStringResult(Mox_Interp *interp, Mox_DString *dsPtr);
MOX_EXTERN void Mox_DStringGetResult(Mox_Interp *interp, Mox_DString *dsPtr);
/* Gives the buffer itself and not a copy. It can lie inside the record, so returning it from the
   function whose stack holds the Mox_DString would return a dangling pointer. Copy the text if it
   has to live longer. */
static inline char *Mox_DStringValue(const Mox_DString *dsPtr) { return dsPtr->text; }
static inline int Mox_DStringLength(const Mox_DString *dsPtr) { return dsPtr->length; }

/* @strings: string and byte-array values, printf into values */

/* Text values. Lengths are bytes of the string form unless named numChars;
 * -1 means "up to the NUL" where noted. Each Mox_Set..., Mox_Append... and
 * length setter panics when given a shared value. */
MOX_EXTERN Mox_Obj *Mox_NewStringObj(const char *bytes, int length);
MOX_EXTERN Mox_Obj *Mox_DbNewStringObj(const char *bytes, int length, const char *file, int line);
/* The count is in 16-bit units, not bytes, so passing a sizeof or a byte length would make the
   call read twice as far as the array goes. */
MOX_EXTERN Mox_Obj *Mox_NewUnicodeObj(const Mox_UniChar *unicode, int numChars);
MOX_EXTERN Mox_Obj *Mox_DbNewUnicodeObj(const Mox_UniChar *unicode, int numChars, const char *file, int line);
MOX_EXTERN void Mox_SetStringObj(Mox_Obj *objPtr, const char *bytes, int length);
MOX_EXTERN void Mox_SetUnicodeObj(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars);
MOX_EXTERN int Mox_GetCharLength(Mox_Obj *objPtr);
MOX_EXTERN int Mox_GetUniChar(Mox_Obj *objPtr, int index);
MOX_EXTERN Mox_UniChar *Mox_GetUnicode(Mox_Obj *objPtr);
MOX_EXTERN Mox_UniChar *Mox_GetUnicodeFromObj(Mox_Obj *objPtr, int *numCharsPtr);
MOX_EXTERN Mox_Obj *Mox_GetRange(Mox_Obj *objPtr, int first, int last);
MOX_EXTERN void Mox_SetObjLength(Mox_Obj *objPtr, int length);
MOX_EXTERN int Mox_AttemptSetObjLength(Mox_Obj *objPtr, int length);
MOX_EXTERN void Mox_AppendToObj(Mox_Obj *objPtr, const char *bytes, int length);
/* ellipsis may be null ("..."). */
MOX_EXTERN void Mox_AppendLimitedToObj(Mox_Obj *objPtr, const char *bytes, int length, int limit,
        const char *ellipsis);
MOX_EXTERN void Mox_AppendUnicodeToObj(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars);
MOX_EXTERN void Mox_AppendObjToObj(Mox_Obj *objPtr, Mox_Obj *appendObjPtr);
/* The argument list has no count, so a null pointer must end it, and the sentinel attribute makes
   the compiler warn when it is missing. Write it as a pointer, such as (char *) NULL: a bare 0 is
   an int and may be passed narrower than a pointer. */
MOX_EXTERN void Mox_AppendStringsToObj(Mox_Obj *objPtr, ...) __attribute__((sentinel));
/* After this call the caller's argList is indeterminate and good for nothing but va_end. Take a
   va_copy beforehand if the strings are needed again. */
MOX_EXTERN void Mox_AppendStringsToObjVA(Mox_Obj *objPtr, va_list argList);
MOX_EXTERN Mox_Obj *Mox_ObjPrintf(const char *format, ...) MOX_FORMAT(1, 2);
/* The printf check starts at the second parameter because objPtr comes first. The format rules of
   Mox_Panic apply here as well: foreign text goes behind "%s". */
MOX_EXTERN void Mox_AppendPrintfToObj(Mox_Obj *objPtr, const char *format, ...) MOX_FORMAT(2, 3);
MOX_EXTERN Mox_Obj *Mox_ObjPrintfVA(const char *format, va_list argList) MOX_FORMAT(1, 0);
MOX_EXTERN void Mox_AppendPrintfToObjVA(Mox_Obj *objPtr, const char *format, va_list argList) MOX_FORMAT(2, 0);
/* Null after an error, the message left in interp (when given). */
MOX_EXTERN Mox_Obj *Mox_Format(Mox_Interp *interp, const char *format, int objc, Mox_Obj *const objv[]);
MOX_EXTERN MOX_NODISCARD int Mox_AppendFormatToObj(Mox_Interp *interp, Mox_Obj *objPtr, const char *format,
        int objc, Mox_Obj *const objv[]);

/* Byte arrays: one byte per character. */
MOX_EXTERN Mox_Obj *Mox_NewByteArrayObj(const unsigned char *bytes, int length);
MOX_EXTERN Mox_Obj *Mox_DbNewByteArrayObj(const unsigned char *bytes, int length, const char *file, int line);
MOX_EXTERN void Mox_SetByteArrayObj(Mox_Obj *objPtr, const unsigned char *bytes, int length);
MOX_EXTERN unsigned char *Mox_GetByteArrayFromObj(Mox_Obj *objPtr, int *lengthPtr);
/* Changing the length can move the bytes, so go on with the returned pointer and drop one fetched
   earlier from Mox_GetByteArrayFromObj. */
MOX_EXTERN unsigned char *Mox_SetByteArrayLength(Mox_Obj *objPtr, int length);

/* @numbers: integers, doubles, bignums, booleans */

/* Bignums are LibTomMath integers. Mox_NewBignumObj and Mox_SetBignumObj take
 * the digits over and leave the caller's integer empty (no need to clear it);
 * the getters give the caller an integer of its own to clear. */
#include <tommath.h>

MOX_EXTERN Mox_Obj *Mox_NewIntObj(int intValue);
/* The range of long depends on the platform: 64 bits on 64-bit Linux, 32 on Windows. A number that
   may exceed 2147483647 is better passed through Mox_NewWideIntObj, which has the same range
   everywhere. */
MOX_EXTERN Mox_Obj *Mox_NewLongObj(long longValue);
MOX_EXTERN Mox_Obj *Mox_NewWideIntObj(int64_t wideValue);
MOX_EXTERN Mox_Obj *Mox_NewDoubleObj(double doubleValue);
MOX_EXTERN Mox_Obj *Mox_NewBooleanObj(int boolValue);
MOX_EXTERN Mox_Obj *Mox_NewBignumObj(mp_int *bignumValue);
MOX_EXTERN Mox_Obj *Mox_DbNewLongObj(long longValue, const char *file, int line);
MOX_EXTERN Mox_Obj *Mox_DbNewWideIntObj(int64_t wideValue, const char *file, int line);
MOX_EXTERN Mox_Obj *Mox_DbNewDoubleObj(double doubleValue, const char *file, int line);
MOX_EXTERN Mox_Obj *Mox_DbNewBooleanObj(int boolValue, const char *file, int line);
MOX_EXTERN Mox_Obj *Mox_DbNewBignumObj(mp_int *bignumValue, const char *file, int line);
MOX_EXTERN void Mox_SetIntObj(Mox_Obj *objPtr, int intValue);
MOX_EXTERN void Mox_SetLongObj(Mox_Obj *objPtr, long longValue);
MOX_EXTERN void Mox_SetWideIntObj(Mox_Obj *objPtr, int64_t wideValue);
MOX_EXTERN void Mox_SetDoubleObj(Mox_Obj *objPtr, double doubleValue);
MOX_EXTERN void Mox_SetBooleanObj(Mox_Obj *objPtr, int boolValue);
MOX_EXTERN void Mox_SetBignumObj(Mox_Obj *objPtr, mp_int *bignumValue);

/* Look at the returned code before reading *intPtr; the value can be text that is no number, or a
   number outside the range of int. The other getters in this group follow the same pattern. */
MOX_EXTERN int Mox_GetIntFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int *intPtr);
MOX_EXTERN int Mox_GetLongFromObj(Mox_Interp *interp, Mox_Obj *objPtr, long *longPtr);
MOX_EXTERN int Mox_GetWideIntFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int64_t *widePtr);
MOX_EXTERN int Mox_GetDoubleFromObj(Mox_Interp *interp, Mox_Obj *objPtr, double *doublePtr);
MOX_EXTERN int Mox_GetBooleanFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int *boolPtr);
/* bignumValue is uninitialised on entry and initialised on success. */
MOX_EXTERN int Mox_GetBignumFromObj(Mox_Interp *interp, Mox_Obj *objPtr, mp_int *bignumValue);
MOX_EXTERN int Mox_TakeBignumFromObj(Mox_Interp *interp, Mox_Obj *objPtr, mp_int *bignumValue);
MOX_EXTERN int Mox_InitBignumFromDouble(Mox_Interp *interp, double doubleValue, mp_int *bignumValue);
MOX_EXTERN int Mox_GetInt(Mox_Interp *interp, const char *text, int *intPtr);
MOX_EXTERN int Mox_GetDouble(Mox_Interp *interp, const char *text, double *doublePtr);
MOX_EXTERN int Mox_GetBoolean(Mox_Interp *interp, const char *text, int *boolPtr);

/* The longest text Mox_PrintDouble writes, with its NUL. */
#define MOX_DOUBLE_SPACE 27
/* The buffer's size is not passed, so the function cannot check it. The caller must provide at
   least MOX_DOUBLE_SPACE bytes whatever the number is, even if it expects a short text such as
   1.0. */
MOX_EXTERN void Mox_PrintDouble(Mox_Interp *interp, double value, char *buffer);

/* @lists: lists and the end-offset index */

#define MOX_DONT_USE_BRACES 1
/* The quoting flags are separate bits, 1 and 8, so the flags argument of Mox_ConvertElement can
   carry both, giving 9. */
#define MOX_DONT_QUOTE_HASH 8

MOX_EXTERN Mox_Obj *Mox_NewListObj(int objc, Mox_Obj *const objv[]);
MOX_EXTERN Mox_Obj *Mox_DbNewListObj(int objc, Mox_Obj *const objv[], const char *file, int line);
MOX_EXTERN void Mox_SetListObj(Mox_Obj *objPtr, int objc, Mox_Obj *const objv[]);
/* The array belongs to the list: valid until the list is changed. */
MOX_EXTERN MOX_NODISCARD int Mox_ListObjGetElements(Mox_Interp *interp, Mox_Obj *listPtr, int *objcPtr,
        Mox_Obj ***objvPtr);
/* Values are untyped at this interface, so a value that was never meant as a list can arrive here
   and its text may not parse as one. On such a failure *lengthPtr must not be used, which is why
   the result may not be ignored. */
MOX_EXTERN MOX_NODISCARD int Mox_ListObjLength(Mox_Interp *interp, Mox_Obj *listPtr, int *lengthPtr);
/* *objPtrPtr is null (and the code MOX_OK) when the index is out of range. */
MOX_EXTERN MOX_NODISCARD int Mox_ListObjIndex(Mox_Interp *interp, Mox_Obj *listPtr, int index, Mox_Obj **objPtrPtr);
MOX_EXTERN MOX_NODISCARD int Mox_ListObjAppendElement(Mox_Interp *interp, Mox_Obj *listPtr, Mox_Obj *objPtr);
MOX_EXTERN MOX_NODISCARD int Mox_ListObjAppendList(Mox_Interp *interp, Mox_Obj *listPtr, Mox_Obj *elemListPtr);
/* Replaces count elements from first on with the objc given ones. With count 0 it is a pure
   insertion and with objc 0 a pure deletion, so no separate calls exist for these. */
MOX_EXTERN MOX_NODISCARD int Mox_ListObjReplace(Mox_Interp *interp, Mox_Obj *listPtr, int first, int count,
        int objc, Mox_Obj *const objv[]);
/* *argvPtr is one block (pointers, then texts) that the caller frees with Mox_Free. */
MOX_EXTERN MOX_NODISCARD int Mox_SplitList(Mox_Interp *interp, const char *listStr, int *argcPtr,
        const char ***argvPtr);
MOX_EXTERN int Mox_ScanElement(const char *src, int *flagPtr);
MOX_EXTERN int Mox_ScanCountedElement(const char *src, int length, int *flagPtr);
/* Gets no size for dst and cannot guard against overrun, so the room must be known beforehand.
   Scan the same text first with Mox_ScanElement and pass its flags on here; converting a text that
   differs from the scanned one breaks the estimate. */
MOX_EXTERN int Mox_ConvertElement(const char *src, char *dst, int flags);
MOX_EXTERN int Mox_ConvertCountedElement(const char *src, int length, char *dst, int flags);
/* Mox_Merge and Mox_Concat return new text the caller frees with Mox_Free. */
MOX_EXTERN char *Mox_Merge(int argc, const char *const *argv);
MOX_EXTERN char *Mox_Concat(int argc, const char *const *argv);
MOX_EXTERN Mox_Obj *Mox_ConcatObj(int objc, Mox_Obj *const objv[]);

/* @dicts: dictionaries */

/* A caller-owned iteration cursor; while active it holds the dictionary's record. */
typedef struct Mox_DictSearch {
    void *next;
    int epoch;
    void *dict;
} Mox_DictSearch;

MOX_EXTERN Mox_Obj *Mox_NewDictObj(void);
MOX_EXTERN Mox_Obj *Mox_DbNewDictObj(const char *file, int line);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjPut(Mox_Interp *interp, Mox_Obj *dictPtr, Mox_Obj *keyPtr, Mox_Obj *valuePtr);
/* *valuePtrPtr is null (and the code MOX_OK) when the key is absent. */
MOX_EXTERN MOX_NODISCARD int Mox_DictObjGet(Mox_Interp *interp, Mox_Obj *dictPtr, Mox_Obj *keyPtr,
        Mox_Obj **valuePtrPtr);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjRemove(Mox_Interp *interp, Mox_Obj *dictPtr, Mox_Obj *keyPtr);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjSize(Mox_Interp *interp, Mox_Obj *dictPtr, int *sizePtr);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjFirst(Mox_Interp *interp, Mox_Obj *dictPtr, Mox_DictSearch *searchPtr,
        Mox_Obj **keyPtrPtr, Mox_Obj **valuePtrPtr, int *donePtr);
/* Takes no interpreter and returns no code, so the walk reports its end through *donePtr alone.
   Test that before using the key and value of the round. */
MOX_EXTERN void Mox_DictObjNext(Mox_DictSearch *searchPtr, Mox_Obj **keyPtrPtr, Mox_Obj **valuePtrPtr,
        int *donePtr);
/* Call this when leaving a walk early, for example on an error inside the loop. Otherwise the
   cursor keeps its hold on the dictionary's record, which then cannot be released. */
MOX_EXTERN void Mox_DictObjDone(Mox_DictSearch *searchPtr);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjPutKeyList(Mox_Interp *interp, Mox_Obj *dictPtr, int keyc,
        Mox_Obj *const keyv[], Mox_Obj *valuePtr);
MOX_EXTERN MOX_NODISCARD int Mox_DictObjRemoveKeyList(Mox_Interp *interp, Mox_Obj *dictPtr, int keyc,
        Mox_Obj *const keyv[]);

/* @regexp: regular expressions */

#define MOX_REG_BASIC 0
#define MOX_REG_EXTENDED 1
#define MOX_REG_ADVF 2
/* Equal to MOX_REG_EXTENDED and MOX_REG_ADVF together, 1 + 2. Testing flags & MOX_REG_ADVANCED for
   nonzero is thus also true for a merely extended pattern; compare the masked value with 3.
   MOX_REG_BASIC is 0 and cannot be tested with a mask at all. */
#define MOX_REG_ADVANCED 3
#define MOX_REG_QUOTE 4
#define MOX_REG_NOCASE 8
#define MOX_REG_NOSUB 16
#define MOX_REG_EXPANDED 32
#define MOX_REG_NLSTOP 64
#define MOX_REG_NLANCH 128
/* The sum of MOX_REG_NLSTOP and MOX_REG_NLANCH, 64 + 128, so setting it turns on both and clearing
   one bit leaves the other in force. */
#define MOX_REG_NEWLINE 192
#define MOX_REG_CANMATCH 512

/* These two belong to the execution flags and reuse the numbers of MOX_REG_EXTENDED and
   MOX_REG_ADVF. The compiler will not notice if they are passed where compile flags are expected. */
#define MOX_REG_NOTBOL 1
#define MOX_REG_NOTEOL 2

typedef struct Mox_RegExp_ *Mox_RegExp;

typedef struct Mox_RegExpIndices {
    long start;
    long end;
} Mox_RegExpIndices;

typedef struct Mox_RegExpInfo {
    int nsubs;
    Mox_RegExpIndices *matches;
    long extendStart;
    long reserved;
} Mox_RegExpInfo;

MOX_EXTERN Mox_RegExp Mox_RegExpCompile(Mox_Interp *interp, const char *pattern);
MOX_EXTERN Mox_RegExp Mox_GetRegExpFromObj(Mox_Interp *interp, Mox_Obj *patternObj, int flags);
MOX_EXTERN int Mox_RegExpExec(Mox_Interp *interp, Mox_RegExp regexp, const char *text, const char *start);
MOX_EXTERN int Mox_RegExpExecObj(Mox_Interp *interp, Mox_RegExp regexp, Mox_Obj *textObj, int offset,
        int nmatches, int flags);
MOX_EXTERN int Mox_RegExpMatch(Mox_Interp *interp, const char *text, const char *pattern);
MOX_EXTERN int Mox_RegExpMatchObj(Mox_Interp *interp, Mox_Obj *textObj, Mox_Obj *patternObj);
/* Takes no text, so the positions refer to the one last matched with this regexp. That text must
   still be in place and unchanged when the pointers are used, and another match with the same
   regexp in between changes what is reported. */
MOX_EXTERN void Mox_RegExpRange(Mox_RegExp regexp, int index, const char **startPtr, const char **endPtr);
MOX_EXTERN void Mox_RegExpGetInfo(Mox_RegExp regexp, Mox_RegExpInfo *infoPtr);

/* @parser: script parser */

#define MOX_TOKEN_WORD 1
/* Token kinds are distinct powers of two although a token has a single kind. That allows one test
   against a set: kind & (MOX_TOKEN_WORD | MOX_TOKEN_SIMPLE_WORD | MOX_TOKEN_EXPAND_WORD), a mask
   of 259, asks whether it is a word of some sort. */
#define MOX_TOKEN_SIMPLE_WORD 2
#define MOX_TOKEN_TEXT 4
#define MOX_TOKEN_BACKSLASH 8
#define MOX_TOKEN_COMMAND 16
#define MOX_TOKEN_VARIABLE 32
#define MOX_TOKEN_SUBEXPR 64
#define MOX_TOKEN_OPERATOR 128
#define MOX_TOKEN_EXPAND_WORD 256

#define MOX_PARSE_SUCCESS 0
/* The parse errors are consecutive numbers, not bits, and have to be compared with ==. Masking
   goes wrong: MOX_PARSE_MISSING_BRACE is 3 and would match both kinds before it. */
#define MOX_PARSE_QUOTE_EXTRA 1
#define MOX_PARSE_BRACE_EXTRA 2
#define MOX_PARSE_MISSING_BRACE 3
#define MOX_PARSE_MISSING_BRACKET 4
#define MOX_PARSE_MISSING_PAREN 5
#define MOX_PARSE_MISSING_QUOTE 6
#define MOX_PARSE_MISSING_VAR_BRACE 7
#define MOX_PARSE_SYNTAX 8
#define MOX_PARSE_BAD_NUMBER 9
/* Substitutions nested deeper than the parser's bound (not an unfinished text). */
#define MOX_PARSE_NESTING 10

#define MOX_SUBST_COMMANDS 1
#define MOX_SUBST_VARIABLES 2
#define MOX_SUBST_BACKSLASHES 4
/* All three substitution bits, 1 + 2 + 4. A new kind of substitution has to be added here too, or
   callers asking for everything would miss it. */
#define MOX_SUBST_ALL 7

#define MOX_NUM_STATIC_TOKENS 20

/* One token: positions point into the caller's text, which must outlive it. */
typedef struct Mox_Token {
    int kind;
    const char *start;
    int length;
    int componentCount;
} Mox_Token;

/* One parsed command (or fragment). Reuse it only after Mox_FreeParse. */
typedef struct Mox_Parse {
    const char *commentBegin;
    int commentLength;
    const char *commandBegin;
    int commandLength;
    int wordCount;
    /* Can refer to inlineTokens in the same record while the tokens fit, so a Mox_Parse must not
       be copied by assignment. The array can also move when it grows: code that adds tokens should
       remember an index and not a Mox_Token pointer. */
    Mox_Token *tokens;
    int tokenCount;
    int tokenCapacity;
    int errorKind;
    const char *scriptBegin;
    const char *scriptEnd;
    Mox_Interp *interp;
    const char *terminator;
    int incomplete;
    /* Room for short commands without a heap allocation. With 64-bit pointers a token takes 24
       bytes, so the array adds 480 bytes to each Mox_Parse, which counts when such records sit on
       the stack of a recursive function. */
    Mox_Token inlineTokens[MOX_NUM_STATIC_TOKENS];
} Mox_Parse;

/* A negative numBytes means the text runs to its NUL. On MOX_ERROR the
 * tokens are already released and the message is in interp (when given). */
MOX_EXTERN int Mox_ParseCommand(Mox_Interp *interp, const char *start, int numBytes, int nested,
        Mox_Parse *parsePtr);
/* With append set, parsePtr must already hold a valid parse to add to; an uninitialised record
   would have garbage in its token pointer and counts. Mox_ParseBraces and Mox_ParseQuotedString
   have the same parameter. */
MOX_EXTERN int Mox_ParseVarName(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append);
MOX_EXTERN int Mox_ParseBraces(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append, const char **termPtr);
MOX_EXTERN int Mox_ParseQuotedString(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append, const char **termPtr);
/* The value of the variable named at start ("$..."), valid until the
 * interpreter's result changes; null on error (message in interp). */
MOX_EXTERN const char *Mox_ParseVar(Mox_Interp *interp, const char *start, const char **termPtr);
/* Needed after a successful parse even if the command was short, as the caller cannot assume that
   the tokens still sit in inlineTokens. */
MOX_EXTERN void Mox_FreeParse(Mox_Parse *parsePtr);
MOX_EXTERN int Mox_CommandComplete(const char *script);

/* @interp: interpreter, evaluation, results and errors */

typedef int Mox_ObjCmdProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
/* The older string form of a command procedure. It sees plain texts instead of values, so a number
   or list passed to it has to be parsed again from its text at each call. */
typedef int Mox_CmdProc(void *clientData, Mox_Interp *interp, int argc, const char *argv[]);
typedef void Mox_CmdDeleteProc(void *clientData);
/* The data array brings back the four pointers given to Mox_NRAddCallback, in order. What they
   point to must survive until the callback runs, so addresses of locals in the registering
   function do not qualify. The result argument is the code so far, and the return value takes its
   place. */
typedef int Mox_NRPostProc(void *data[], Mox_Interp *interp, int result);
typedef void Mox_InterpDeleteProc(void *clientData, Mox_Interp *interp);
/* Takes a char pointer where the C library's free takes void, so the two function types differ.
   Passing free here calls for a wrapper and not a cast, as calling through a mismatched type is
   undefined. */
typedef void Mox_FreeProc(char *blockPtr);

/* Free modes of legacy string results and of Mox_EventuallyFree. */
#define MOX_STATIC ((Mox_FreeProc *)0)
/* This and MOX_DYNAMIC are small numbers dressed as function pointers. Code that receives a
   Mox_FreeProc must compare it with MOX_STATIC, MOX_VOLATILE and MOX_DYNAMIC before calling it,
   since a call to address 1 or 3 crashes. */
#define MOX_VOLATILE ((Mox_FreeProc *)1)
#define MOX_DYNAMIC ((Mox_FreeProc *)3)

/* Evaluation flags. */
#define MOX_NO_EVAL 0x10000
#define MOX_EVAL_GLOBAL 0x20000
/* Flag values are unique only within their own group. This one equals MOX_AVOID_RESOLVERS, and
   MOX_EVAL_GLOBAL equals MOX_ALLOW_INLINE_COMPILATION, so a flag passed to a function of another
   group is silently taken for something else. */
#define MOX_EVAL_DIRECT 0x40000
#define MOX_EVAL_INVOKE 0x80000
#define MOX_CANCEL_UNWIND 0x100000
#define MOX_EVAL_NOERR 0x200000
#define MOX_INVOKE_HIDDEN 1

/* Name-lookup flags, shared with variables and namespaces. */
#define MOX_GLOBAL_ONLY 0x1
#define MOX_NAMESPACE_ONLY 0x2
#define MOX_APPEND_VALUE 0x4
#define MOX_LIST_ELEMENT 0x8
#define MOX_LEAVE_ERR_MSG 0x200
#define MOX_CREATE_NS_IF_UNKNOWN 0x800
#define MOX_FIND_ONLY_NS 0x1000
#define MOX_AVOID_RESOLVERS 0x40000

/* Index lookup. */
#define MOX_EXACT 1

/* Carries both forms of a command's procedure, each with its own client data. To change one field,
   fill the record with Mox_GetCommandInfo, edit it and pass it to Mox_SetCommandInfo; building one
   from scratch risks losing the delete procedure and its data. */
typedef struct Mox_CmdInfo {
    int isNativeObjectProc;
    Mox_ObjCmdProc *objProc;
    void *objClientData;
    Mox_CmdProc *proc;
    void *clientData;
    Mox_CmdDeleteProc *deleteProc;
    void *deleteData;
    Mox_Namespace *namespacePtr;
} Mox_CmdInfo;

typedef struct Mox_InterpState_ *Mox_InterpState;

#define MOX_RESULT_SIZE 200
/* Space for one saved result, supplied by the caller. Its result pointer can refer to resultSpace
   in the same record, so keep the record where it is between saving and restoring. The extra byte
   in that array is room for the NUL after 200 characters. */
typedef struct Mox_SavedResult {
    char *result;
    Mox_FreeProc *freeProc;
    Mox_Obj *objResultPtr;
    char *appendResult;
    int appendAvl;
    int appendUsed;
    char resultSpace[MOX_RESULT_SIZE + 1];
} Mox_SavedResult;

/* Rows of Mox_ParseArgsObjv tables. */
#define MOX_ARGV_CONSTANT 15
#define MOX_ARGV_INT 16
#define MOX_ARGV_STRING 17
#define MOX_ARGV_REST 18
#define MOX_ARGV_FLOAT 19
#define MOX_ARGV_FUNC 20
#define MOX_ARGV_GENFUNC 21
#define MOX_ARGV_HELP 22
/* The last row of an argument table must have this type. Mox_ParseArgsObjv is given no row count,
   so without it the scan would run past the end of the array. */
#define MOX_ARGV_END 23

typedef int Mox_ArgvFuncProc(void *clientData, Mox_Obj *objPtr, void *dstPtr);
typedef int Mox_ArgvGenFuncProc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const *objv, void *dstPtr);

typedef struct Mox_ArgvInfo {
    int type;
    const char *keyStr;
    void *srcPtr;
    void *dstPtr;
    const char *helpStr;
    void *clientData;
} Mox_ArgvInfo;

/* Interpreters. */
MOX_EXTERN Mox_Interp *Mox_CreateInterp(void);
MOX_EXTERN void Mox_DeleteInterp(Mox_Interp *interp);
MOX_EXTERN int Mox_InterpDeleted(Mox_Interp *interp);
MOX_EXTERN int Mox_InterpActive(Mox_Interp *interp);
MOX_EXTERN int Mox_SetRecursionLimit(Mox_Interp *interp, int depth);
MOX_EXTERN void Mox_AllowExceptions(Mox_Interp *interp);
MOX_EXTERN void Mox_CallWhenDeleted(Mox_Interp *interp, Mox_InterpDeleteProc *proc, void *clientData);
MOX_EXTERN void Mox_DontCallWhenDeleted(Mox_Interp *interp, Mox_InterpDeleteProc *proc, void *clientData);
MOX_EXTERN void Mox_SetAssocData(Mox_Interp *interp, const char *name, Mox_InterpDeleteProc *proc, void *clientData);
MOX_EXTERN void *Mox_GetAssocData(Mox_Interp *interp, const char *name, Mox_InterpDeleteProc **procPtr);
MOX_EXTERN void Mox_DeleteAssocData(Mox_Interp *interp, const char *name);
MOX_EXTERN int Mox_CancelEval(Mox_Interp *interp, Mox_Obj *resultObjPtr, void *clientData, int flags);
MOX_EXTERN int Mox_Canceled(Mox_Interp *interp, int flags);

/* Commands. */
MOX_EXTERN Mox_Command Mox_CreateObjCommand(Mox_Interp *interp, const char *cmdName, Mox_ObjCmdProc *proc,
        void *clientData, Mox_CmdDeleteProc *deleteProc);
/* The two procedures have the same type and stand side by side, so exchanging them goes unnoticed
   by the compiler. Check the order: proc first, then nreProc. */
MOX_EXTERN Mox_Command Mox_NRCreateCommand(Mox_Interp *interp, const char *cmdName, Mox_ObjCmdProc *proc,
        Mox_ObjCmdProc *nreProc, void *clientData, Mox_CmdDeleteProc *deleteProc);
MOX_EXTERN Mox_Command Mox_CreateCommand(Mox_Interp *interp, const char *cmdName, Mox_CmdProc *proc,
        void *clientData, Mox_CmdDeleteProc *deleteProc);
MOX_EXTERN int Mox_DeleteCommand(Mox_Interp *interp, const char *cmdName);
MOX_EXTERN int Mox_DeleteCommandFromToken(Mox_Interp *interp, Mox_Command command);
MOX_EXTERN int Mox_GetCommandInfo(Mox_Interp *interp, const char *cmdName, Mox_CmdInfo *infoPtr);
MOX_EXTERN int Mox_SetCommandInfo(Mox_Interp *interp, const char *cmdName, const Mox_CmdInfo *infoPtr);
MOX_EXTERN int Mox_GetCommandInfoFromToken(Mox_Command command, Mox_CmdInfo *infoPtr);
MOX_EXTERN int Mox_SetCommandInfoFromToken(Mox_Command command, const Mox_CmdInfo *infoPtr);
MOX_EXTERN const char *Mox_GetCommandName(Mox_Interp *interp, Mox_Command command);
MOX_EXTERN void Mox_GetCommandFullName(Mox_Interp *interp, Mox_Command command, Mox_Obj *objPtr);
MOX_EXTERN int Mox_HideCommand(Mox_Interp *interp, const char *cmdName, const char *hiddenCmdToken);
MOX_EXTERN int Mox_ExposeCommand(Mox_Interp *interp, const char *hiddenCmdToken, const char *cmdName);

/* Evaluation. */
MOX_EXTERN int Mox_EvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags);
MOX_EXTERN int Mox_EvalEx(Mox_Interp *interp, const char *script, int numBytes, int flags);
MOX_EXTERN int Mox_Eval(Mox_Interp *interp, const char *script);
MOX_EXTERN int Mox_GlobalEval(Mox_Interp *interp, const char *script);
MOX_EXTERN int Mox_EvalObjEx(Mox_Interp *interp, Mox_Obj *objPtr, int flags);
MOX_EXTERN int Mox_EvalObj(Mox_Interp *interp, Mox_Obj *objPtr);
MOX_EXTERN int Mox_GlobalEvalObj(Mox_Interp *interp, Mox_Obj *objPtr);
MOX_EXTERN int Mox_VarEval(Mox_Interp *interp, ...);
MOX_EXTERN int Mox_VarEvalVA(Mox_Interp *interp, va_list argList);
MOX_EXTERN int Mox_EvalTokensStandard(Mox_Interp *interp, Mox_Token *tokenPtr, int count);
/* The substituted value with a reference held for the caller, or null. */
MOX_EXTERN Mox_Obj *Mox_EvalTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count);

/* Non-recursive evaluation. */
MOX_EXTERN void Mox_NRAddCallback(Mox_Interp *interp, Mox_NRPostProc *postProcPtr, void *data0, void *data1,
        void *data2, void *data3);
MOX_EXTERN int Mox_NRCallObjProc(Mox_Interp *interp, Mox_ObjCmdProc *objProc, void *clientData, int objc,
        Mox_Obj *const objv[]);
MOX_EXTERN int Mox_NREvalObj(Mox_Interp *interp, Mox_Obj *objPtr, int flags);
MOX_EXTERN int Mox_NREvalObjv(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int flags);
MOX_EXTERN int Mox_NRCmdSwap(Mox_Interp *interp, Mox_Command cmd, int objc, Mox_Obj *const objv[], int flags);

/* Index lookup and argument errors. */
MOX_EXTERN int Mox_GetIndexFromObj(Mox_Interp *interp, Mox_Obj *objPtr, const char *const *tablePtr,
        const char *msg, int flags, int *indexPtr);
/* The offset is the distance in bytes from one name to the next, normally the sizeof of the
   record, with the name as its first field. For records of a name and an int it is 16 with 64-bit
   pointers. No row count is passed, so the table must mark its own end. */
MOX_EXTERN int Mox_GetIndexFromObjStruct(Mox_Interp *interp, Mox_Obj *objPtr, const void *tablePtr, int offset,
        const char *msg, int flags, int *indexPtr);
MOX_EXTERN void Mox_WrongNumArgs(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char *message);
MOX_EXTERN int Mox_ParseArgsObjv(Mox_Interp *interp, const Mox_ArgvInfo *argTable, int *objcPtr,
        Mox_Obj *const *objv, Mox_Obj ***remObjv);

/* Results and error information. */
MOX_EXTERN void Mox_SetObjResult(Mox_Interp *interp, Mox_Obj *resultObjPtr);
/* To keep the value beyond the next change of the interpreter's result, take a reference with
   Mox_IncrRefCount first and release it later. */
MOX_EXTERN Mox_Obj *Mox_GetObjResult(Mox_Interp *interp);
MOX_EXTERN const char *Mox_GetStringResult(Mox_Interp *interp);
/* The freeProc argument tells who owns the text: one of the three modes defined above, or a real
   function to release it with. Text in a local buffer must not go in as MOX_STATIC, because the
   buffer is gone when the caller returns. */
MOX_EXTERN void Mox_SetResult(Mox_Interp *interp, char *result, Mox_FreeProc *freeProc);
MOX_EXTERN void Mox_AppendResult(Mox_Interp *interp, ...);
MOX_EXTERN void Mox_AppendResultVA(Mox_Interp *interp, va_list argList);
MOX_EXTERN void Mox_AppendElement(Mox_Interp *interp, const char *element);
MOX_EXTERN void Mox_ResetResult(Mox_Interp *interp);
MOX_EXTERN void Mox_FreeResult(Mox_Interp *interp);
MOX_EXTERN void Mox_SetErrorCode(Mox_Interp *interp, ...);
MOX_EXTERN void Mox_SetErrorCodeVA(Mox_Interp *interp, va_list argList);
MOX_EXTERN void Mox_SetObjErrorCode(Mox_Interp *interp, Mox_Obj *errorObjPtr);
MOX_EXTERN int Mox_GetErrorLine(Mox_Interp *interp);
MOX_EXTERN void Mox_SetErrorLine(Mox_Interp *interp, int lineNum);
MOX_EXTERN void Mox_AddErrorInfo(Mox_Interp *interp, const char *message);
MOX_EXTERN void Mox_AddObjErrorInfo(Mox_Interp *interp, const char *message, int length);
MOX_EXTERN void Mox_AppendObjToErrorInfo(Mox_Interp *interp, Mox_Obj *objPtr);
MOX_EXTERN int Mox_LogCommandInfo(Mox_Interp *interp, const char *script, const char *command, int length);
MOX_EXTERN Mox_Obj *Mox_GetReturnOptions(Mox_Interp *interp, int result);
MOX_EXTERN int Mox_SetReturnOptions(Mox_Interp *interp, Mox_Obj *options);
/* Each saved state must be finished exactly once, by Mox_RestoreInterpState or by
   Mox_DiscardInterpState. Skipping both on some path leaks the record, and using the token after
   either one refers to a record that is gone. */
MOX_EXTERN Mox_InterpState Mox_SaveInterpState(Mox_Interp *interp, int status);
MOX_EXTERN int Mox_RestoreInterpState(Mox_Interp *interp, Mox_InterpState state);
MOX_EXTERN void Mox_DiscardInterpState(Mox_InterpState state);
MOX_EXTERN void Mox_SaveResult(Mox_Interp *interp, Mox_SavedResult *statePtr);
MOX_EXTERN void Mox_RestoreResult(Mox_Interp *interp, Mox_SavedResult *statePtr);
MOX_EXTERN void Mox_DiscardResult(Mox_SavedResult *statePtr);
MOX_EXTERN void Mox_TransferResult(Mox_Interp *sourceInterp, int result, Mox_Interp *targetInterp);

/* Scalar variables. */
MOX_EXTERN Mox_Obj *Mox_ObjSetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, Mox_Obj *newValuePtr,
        int flags);
MOX_EXTERN Mox_Obj *Mox_ObjGetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, int flags);
MOX_EXTERN const char *Mox_SetVar2(Mox_Interp *interp, const char *part1, const char *part2, const char *newValue,
        int flags);
MOX_EXTERN const char *Mox_GetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags);
MOX_EXTERN Mox_Obj *Mox_SetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, Mox_Obj *newValuePtr,
        int flags);
MOX_EXTERN Mox_Obj *Mox_GetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, int flags);
MOX_EXTERN int Mox_UnsetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags);

/* Namespaces (the look-up side). */
MOX_EXTERN Mox_Namespace *Mox_GetCurrentNamespace(Mox_Interp *interp);
MOX_EXTERN Mox_Namespace *Mox_GetGlobalNamespace(Mox_Interp *interp);
MOX_EXTERN Mox_Command Mox_FindCommand(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags);

/* Asynchronous handlers. */
typedef struct Mox_AsyncHandler_ *Mox_AsyncHandler;
typedef int Mox_AsyncProc(void *clientData, Mox_Interp *interp, int code);
MOX_EXTERN Mox_AsyncHandler Mox_AsyncCreate(Mox_AsyncProc *proc, void *clientData);
MOX_EXTERN void Mox_AsyncMark(Mox_AsyncHandler async);
MOX_EXTERN int Mox_AsyncInvoke(Mox_Interp *interp, int code);
MOX_EXTERN void Mox_AsyncDelete(Mox_AsyncHandler async);
MOX_EXTERN int Mox_AsyncReady(void);

/* Deferred freeing. */
MOX_EXTERN void Mox_Preserve(void *clientData);
/* Must be paired with an earlier Mox_Preserve of the same address, on error paths too. A missing
   release keeps the block alive for good, while one too many could free it under another user. */
MOX_EXTERN void Mox_Release(void *clientData);
MOX_EXTERN void Mox_EventuallyFree(void *clientData, Mox_FreeProc *freeProc);

/* @expr: expressions */
/* Evaluates the expression on the NR callback stack; when it completes
 * normally its value is copied into resultPtr (which must be unshared) and
 * the interpreter's earlier result and error state come back. */
MOX_EXTERN int Mox_NRExprObj(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj *resultPtr);

/* The token form of an expression (MOX_TOKEN_SUBEXPR and MOX_TOKEN_OPERATOR). */
MOX_EXTERN int Mox_ParseExpr(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr);

/* Mox_ExprObj gives the value with a reference held for the caller. */
MOX_EXTERN int Mox_ExprObj(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj **resultPtrPtr);
MOX_EXTERN int Mox_ExprLongObj(Mox_Interp *interp, Mox_Obj *objPtr, long *ptr);
MOX_EXTERN int Mox_ExprDoubleObj(Mox_Interp *interp, Mox_Obj *objPtr, double *ptr);
MOX_EXTERN int Mox_ExprBooleanObj(Mox_Interp *interp, Mox_Obj *objPtr, int *ptr);
MOX_EXTERN int Mox_ExprLong(Mox_Interp *interp, const char *expression, long *ptr);
MOX_EXTERN int Mox_ExprDouble(Mox_Interp *interp, const char *expression, double *ptr);
MOX_EXTERN int Mox_ExprBoolean(Mox_Interp *interp, const char *expression, int *ptr);
/* Leaves the value (or the error) in the interpreter's result. */
MOX_EXTERN int Mox_ExprString(Mox_Interp *interp, const char *expression);
/* @interps: child interpreters, aliases and resource limits */

#define MOX_LIMIT_COMMANDS 0x01
#define MOX_LIMIT_TIME 0x02

typedef void Mox_LimitHandlerProc(void *clientData, Mox_Interp *interp);
typedef void Mox_LimitHandlerDeleteProc(void *clientData);

MOX_EXTERN Mox_Interp *Mox_CreateSlave(Mox_Interp *interp, const char *slaveName, int isSafe);
MOX_EXTERN Mox_Interp *Mox_GetSlave(Mox_Interp *interp, const char *slaveName);
MOX_EXTERN Mox_Interp *Mox_GetMaster(Mox_Interp *interp);
MOX_EXTERN int Mox_GetInterpPath(Mox_Interp *askingInterp, Mox_Interp *slaveInterp);
/* The first interpreter and name say where the alias lives, the second pair what it calls. The two
   pairs have identical types, so a swapped call compiles and sets the alias up in the wrong
   interpreter. */
MOX_EXTERN int Mox_CreateAlias(Mox_Interp *slaveInterp, const char *slaveCmd, Mox_Interp *targetInterp,
        const char *targetCmd, int argc, const char *const *argv);
MOX_EXTERN int Mox_CreateAliasObj(Mox_Interp *slaveInterp, const char *slaveCmd, Mox_Interp *targetInterp,
        const char *targetCmd, int objc, Mox_Obj *const objv[]);
/* *argvPtr is a new array (free it with Mox_Free); each out pointer may be null. */
MOX_EXTERN int Mox_GetAlias(Mox_Interp *interp, const char *aliasName, Mox_Interp **targetInterpPtr,
        const char **targetCmdPtr, int *argcPtr, const char ***argvPtr);
/* *objvPtr points into the alias record. */
MOX_EXTERN int Mox_GetAliasObj(Mox_Interp *interp, const char *aliasName, Mox_Interp **targetInterpPtr,
        const char **targetCmdPtr, int *objcPtr, Mox_Obj ***objvPtr);
MOX_EXTERN int Mox_IsSafe(Mox_Interp *interp);
MOX_EXTERN int Mox_MakeSafe(Mox_Interp *interp);

MOX_EXTERN int Mox_LimitReady(Mox_Interp *interp);
MOX_EXTERN int Mox_LimitCheck(Mox_Interp *interp);
MOX_EXTERN int Mox_LimitExceeded(Mox_Interp *interp);
MOX_EXTERN void Mox_LimitAddHandler(Mox_Interp *interp, int type, Mox_LimitHandlerProc *handlerProc,
        void *clientData, Mox_LimitHandlerDeleteProc *deleteProc);
/* A handler is found by its type, procedure and client data together, so pass the same three
   values as when it was added. */
MOX_EXTERN void Mox_LimitRemoveHandler(Mox_Interp *interp, int type, Mox_LimitHandlerProc *handlerProc,
        void *clientData);
MOX_EXTERN int Mox_LimitTypeEnabled(Mox_Interp *interp, int type);
MOX_EXTERN int Mox_LimitTypeExceeded(Mox_Interp *interp, int type);
MOX_EXTERN void Mox_LimitTypeSet(Mox_Interp *interp, int type);
MOX_EXTERN void Mox_LimitTypeReset(Mox_Interp *interp, int type);
MOX_EXTERN void Mox_LimitSetCommands(Mox_Interp *interp, int commandLimit);
MOX_EXTERN int Mox_LimitGetCommands(Mox_Interp *interp);
MOX_EXTERN void Mox_LimitSetTime(Mox_Interp *interp, Mox_Time *timeLimitPtr);
MOX_EXTERN void Mox_LimitGetTime(Mox_Interp *interp, Mox_Time *timeLimitPtr);
MOX_EXTERN void Mox_LimitSetGranularity(Mox_Interp *interp, int type, int granularity);
MOX_EXTERN int Mox_LimitGetGranularity(Mox_Interp *interp, int type);

/* @vars: variables, traces, links and the environment */

#define MOX_TRACE_READS 0x10
/* The operations are separate bits, so one trace can cover several: reads, writes and unsets
   together are 0x70. They also stay clear of lookup flags such as MOX_GLOBAL_ONLY, which share the
   same argument. */
#define MOX_TRACE_WRITES 0x20
#define MOX_TRACE_UNSETS 0x40
#define MOX_TRACE_DESTROYED 0x80
#define MOX_INTERP_DESTROYED 0x100
#define MOX_TRACE_ARRAY 0x800
#define MOX_TRACE_RESULT_DYNAMIC 0x8000
#define MOX_TRACE_RESULT_OBJECT 0x10000

#define MOX_LINK_INT 1
#define MOX_LINK_DOUBLE 2
#define MOX_LINK_BOOLEAN 3
#define MOX_LINK_STRING 4
#define MOX_LINK_WIDE_INT 5
/* A bit added to one of the numbers above, which are not bits themselves: a read-only int is 0x81.
   Mask this bit off before comparing the type, and keep new type numbers below 0x80. */
#define MOX_LINK_READ_ONLY 0x80

typedef struct Mox_Var_ *Mox_Var;
/* Returns null, or an error message: static text, text from Mox_Alloc with
 * MOX_TRACE_RESULT_DYNAMIC, or a value holding one reference for the caller
 * with MOX_TRACE_RESULT_OBJECT. */
typedef char *Mox_VarTraceProc(void *clientData, Mox_Interp *interp, const char *part1, const char *part2,
        int flags);

MOX_EXTERN const char *Mox_GetVar(Mox_Interp *interp, const char *varName, int flags);
MOX_EXTERN const char *Mox_SetVar(Mox_Interp *interp, const char *varName, const char *newValue, int flags);
MOX_EXTERN int Mox_UnsetVar(Mox_Interp *interp, const char *varName, int flags);
MOX_EXTERN int Mox_UpVar(Mox_Interp *interp, const char *frameName, const char *varName, const char *localName,
        int flags);
MOX_EXTERN int Mox_UpVar2(Mox_Interp *interp, const char *frameName, const char *part1, const char *part2,
        const char *localName, int flags);
MOX_EXTERN void Mox_GetVariableFullName(Mox_Interp *interp, Mox_Var variable, Mox_Obj *objPtr);
MOX_EXTERN int Mox_TraceVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *clientData);
MOX_EXTERN void Mox_UntraceVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *clientData);
/* One procedure can be registered several times with different data. Pass null for prevClientData
   to begin, then the pointer last returned to move on to the next registration. */
MOX_EXTERN void *Mox_VarTraceInfo2(Mox_Interp *interp, const char *part1, const char *part2, int flags,
        Mox_VarTraceProc *proc, void *prevClientData);
MOX_EXTERN int Mox_TraceVar(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *clientData);
MOX_EXTERN void Mox_UntraceVar(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *clientData);
MOX_EXTERN void *Mox_VarTraceInfo(Mox_Interp *interp, const char *varName, int flags, Mox_VarTraceProc *proc,
        void *prevClientData);
/* Links a global variable to the native one at addr (an int, int64_t, double,
 * int boolean, or for MOX_LINK_STRING a char * that is null or from
 * Mox_Alloc: writes free and replace it). */
MOX_EXTERN int Mox_LinkVar(Mox_Interp *interp, const char *varName, char *addr, int type);
/* Call this before the native variable goes out of scope or is freed, because the link works
   through its address and would otherwise read and write memory that belongs to something else. */
MOX_EXTERN void Mox_UnlinkVar(Mox_Interp *interp, const char *varName);
/* A plain assignment to the native variable in C code is invisible to the library, so call this
   afterwards to bring the script's variable up to date. */
MOX_EXTERN void Mox_UpdateLinkedVar(Mox_Interp *interp, const char *varName);
/* name=value in the system encoding; always 0. */
MOX_EXTERN int Mox_PutEnv(const char *assignment);

/* @namesp: namespaces, procedures and ensembles */

#define MOX_ENSEMBLE_PREFIX 0x2

/* Name resolvers: MOX_OK found (result stored), MOX_CONTINUE not mine,
 * MOX_ERROR fail the look-up. */
typedef struct Mox_ResolvedVarInfo Mox_ResolvedVarInfo;
typedef Mox_Var Mox_ResolveRuntimeVarProc(Mox_Interp *interp, Mox_ResolvedVarInfo *vinfoPtr);
typedef void Mox_ResolveVarDeleteProc(Mox_ResolvedVarInfo *vinfoPtr);
/* Has no client data field. A resolver that needs data of its own places this record first in a
   larger struct; both procedures receive its address and can cast it back. */
struct Mox_ResolvedVarInfo {
    Mox_ResolveRuntimeVarProc *fetchProc;
    Mox_ResolveVarDeleteProc *deleteProc;
};
typedef int Mox_ResolveCmdProc(Mox_Interp *interp, const char *name, Mox_Namespace *context, int flags,
        Mox_Command *rPtr);
typedef int Mox_ResolveVarProc(Mox_Interp *interp, const char *name, Mox_Namespace *context, int flags,
        Mox_Var *rPtr);
typedef int Mox_ResolveCompiledVarProc(Mox_Interp *interp, const char *name, int length, Mox_Namespace *context,
        Mox_ResolvedVarInfo **rPtr);
typedef struct Mox_ResolverInfo {
    Mox_ResolveCmdProc *cmdResProc;
    Mox_ResolveVarProc *varResProc;
    Mox_ResolveCompiledVarProc *compiledVarResProc;
} Mox_ResolverInfo;

MOX_EXTERN void Mox_AddInterpResolvers(Mox_Interp *interp, const char *name, Mox_ResolveCmdProc *cmdProc,
        Mox_ResolveVarProc *varProc, Mox_ResolveCompiledVarProc *compiledVarProc);
MOX_EXTERN int Mox_GetInterpResolvers(Mox_Interp *interp, const char *name, Mox_ResolverInfo *resInfo);
MOX_EXTERN int Mox_RemoveInterpResolvers(Mox_Interp *interp, const char *name);
MOX_EXTERN void Mox_SetNamespaceResolvers(Mox_Namespace *nsPtr, Mox_ResolveCmdProc *cmdProc,
        Mox_ResolveVarProc *varProc, Mox_ResolveCompiledVarProc *compiledVarProc);
MOX_EXTERN int Mox_GetNamespaceResolvers(Mox_Namespace *nsPtr, Mox_ResolverInfo *resInfo);
/* The `proc` command procedure. */
MOX_EXTERN int Mox_ProcObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
MOX_EXTERN Mox_Var Mox_FindNamespaceVar(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags);

MOX_EXTERN Mox_Namespace *Mox_CreateNamespace(Mox_Interp *interp, const char *name, void *clientData,
        Mox_CmdDeleteProc *deleteProc);
MOX_EXTERN void Mox_DeleteNamespace(Mox_Namespace *nsPtr);
MOX_EXTERN Mox_Namespace *Mox_FindNamespace(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags);
MOX_EXTERN int Mox_Export(Mox_Interp *interp, Mox_Namespace *nsPtr, const char *pattern, int resetListFirst);
MOX_EXTERN int Mox_AppendExportList(Mox_Interp *interp, Mox_Namespace *nsPtr, Mox_Obj *objPtr);
MOX_EXTERN int Mox_Import(Mox_Interp *interp, Mox_Namespace *nsPtr, const char *pattern, int allowOverwrite);
MOX_EXTERN int Mox_ForgetImport(Mox_Interp *interp, Mox_Namespace *nsPtr, const char *pattern);
MOX_EXTERN Mox_Obj *Mox_GetNamespaceUnknownHandler(Mox_Interp *interp, Mox_Namespace *nsPtr);
MOX_EXTERN int Mox_SetNamespaceUnknownHandler(Mox_Interp *interp, Mox_Namespace *nsPtr, Mox_Obj *handlerObj);
MOX_EXTERN Mox_Command Mox_CreateEnsemble(Mox_Interp *interp, const char *name, Mox_Namespace *nsPtr, int flags);
MOX_EXTERN Mox_Command Mox_FindEnsemble(Mox_Interp *interp, Mox_Obj *cmdNameObj, int flags);
MOX_EXTERN int Mox_IsEnsemble(Mox_Command command);
MOX_EXTERN int Mox_SetEnsembleSubcommandList(Mox_Interp *interp, Mox_Command token, Mox_Obj *subcmdList);
MOX_EXTERN int Mox_SetEnsembleParameterList(Mox_Interp *interp, Mox_Command token, Mox_Obj *paramList);
MOX_EXTERN int Mox_SetEnsembleMappingDict(Mox_Interp *interp, Mox_Command token, Mox_Obj *mapDict);
MOX_EXTERN int Mox_SetEnsembleUnknownHandler(Mox_Interp *interp, Mox_Command token, Mox_Obj *unknownList);
MOX_EXTERN int Mox_SetEnsembleFlags(Mox_Interp *interp, Mox_Command token, int flags);
MOX_EXTERN int Mox_GetEnsembleSubcommandList(Mox_Interp *interp, Mox_Command token, Mox_Obj **subcmdListPtr);
MOX_EXTERN int Mox_GetEnsembleParameterList(Mox_Interp *interp, Mox_Command token, Mox_Obj **paramListPtr);
MOX_EXTERN int Mox_GetEnsembleMappingDict(Mox_Interp *interp, Mox_Command token, Mox_Obj **mapDictPtr);
MOX_EXTERN int Mox_GetEnsembleUnknownHandler(Mox_Interp *interp, Mox_Command token, Mox_Obj **unknownListPtr);
MOX_EXTERN int Mox_GetEnsembleFlags(Mox_Interp *interp, Mox_Command token, int *flagsPtr);
MOX_EXTERN int Mox_GetEnsembleNamespace(Mox_Interp *interp, Mox_Command token, Mox_Namespace **nsPtrPtr);

/* @main: shell entry and interactive loop */

typedef int Mox_AppInitProc(Mox_Interp *interp);
MOX_EXTERN void Mox_FindExecutable(const char *argv0);
/* Does not return, so statements after the call in main are dead code. Setup belongs in
   appInitProc, and work for the end of the process in an exit handler. */
MOX_EXTERN MOX_NORETURN void Mox_MainEx(int argc, char **argv, Mox_AppInitProc *appInitProc, Mox_Interp *interp);
/* Fits the Mox_AppInitProc type, as does Mox_AppInit, so the compiler accepts either one as the
   start-up procedure of Mox_Main. */
MOX_EXTERN int Mox_Init(Mox_Interp *interp);
MOX_EXTERN int Mox_AppInit(Mox_Interp *interp);

typedef void Mox_MainLoopProc(void);
MOX_EXTERN MOX_NORETURN void Mox_Main(int argc, char **argv, Mox_AppInitProc *appInitProc);
/* Takes a reference to pathObj (may be null); the encoding name is copied. */
MOX_EXTERN void Mox_SetStartupScript(Mox_Obj *pathObj, const char *encodingName);
/* The thread's start-up script (no reference given) or null. */
MOX_EXTERN Mox_Obj *Mox_GetStartupScript(const char **encodingNamePtr);
MOX_EXTERN void Mox_SetMainLoop(Mox_MainLoopProc *proc);
MOX_EXTERN void Mox_SourceRCFile(Mox_Interp *interp);
MOX_EXTERN int Mox_RecordAndEvalObj(Mox_Interp *interp, Mox_Obj *cmdPtr, int flags);
MOX_EXTERN int Mox_RecordAndEval(Mox_Interp *interp, const char *cmd, int flags);
MOX_EXTERN int Mox_FSEvalFileEx(Mox_Interp *interp, Mox_Obj *pathPtr, const char *encodingName);
MOX_EXTERN int Mox_EvalFile(Mox_Interp *interp, const char *fileName);

/* The standard channels; the channel layer keeps these entry points. */
#define MOX_STDIN 2
/* The channel numbers are not file descriptors, and the mix-up is easy to miss: 2 is the
   descriptor of standard error but means MOX_STDIN here. Mox_GetStdChannel returns a single
   channel, so pass one of these at a time, not a combination. */
#define MOX_STDOUT 4
#define MOX_STDERR 8
MOX_EXTERN Mox_Channel Mox_GetStdChannel(int which);
/* Appends the next line, without its line end; characters appended or -1. */
MOX_EXTERN int Mox_GetsObj(Mox_Channel chan, Mox_Obj *objPtr);
MOX_EXTERN int Mox_InputBlocked(Mox_Channel chan);
MOX_EXTERN int Mox_WriteChars(Mox_Channel chan, const char *src, int srcLen);
MOX_EXTERN int Mox_WriteObj(Mox_Channel chan, Mox_Obj *objPtr);
MOX_EXTERN int Mox_Flush(Mox_Channel chan);

/* @traces: command, execution and interpreter-wide traces */

#define MOX_TRACE_ENTER_EXEC 0x1
#define MOX_TRACE_LEAVE_EXEC 0x2
#define MOX_TRACE_ENTER_DURING_EXEC 0x4
#define MOX_TRACE_LEAVE_DURING_EXEC 0x8
/* The four execution bits together, 1 + 2 + 4 + 8 = 0xF. Rename and delete traces lie outside this
   mask, so testing a trace's flags against it separates the two families. */
#define MOX_TRACE_ANY_EXEC 0xF
#define MOX_TRACE_RENAME 0x2000
#define MOX_TRACE_DELETE 0x4000
#define MOX_ALLOW_INLINE_COMPILATION 0x20000

typedef struct Mox_Trace_ *Mox_Trace;
/* Rename and delete traces: newName is null for a deletion. */
typedef void Mox_CommandTraceProc(void *clientData, Mox_Interp *interp, const char *oldName, const char *newName,
        int flags);
/* Interpreter-wide traces; command is the text of the command, commandInfo its token. A code other than
 * MOX_OK replaces the command's. */
typedef int Mox_CmdObjTraceProc(void *clientData, Mox_Interp *interp, int level, const char *command,
        Mox_Command commandInfo, int objc, Mox_Obj *const objv[]);
typedef void Mox_CmdObjTraceDeleteProc(void *clientData);
/* Returns nothing, so a trace of this kind can watch a command but has no code with which to
   replace the command's, as a Mox_CmdObjTraceProc can. */
typedef void Mox_CmdTraceProc(void *clientData, Mox_Interp *interp, int level, char *command, Mox_CmdProc *proc,
        void *cmdClientData, int argc, const char *argv[]);

MOX_EXTERN int Mox_TraceCommand(Mox_Interp *interp, const char *cmdName, int flags, Mox_CommandTraceProc *proc,
        void *clientData);
MOX_EXTERN void Mox_UntraceCommand(Mox_Interp *interp, const char *cmdName, int flags, Mox_CommandTraceProc *proc,
        void *clientData);
MOX_EXTERN void *Mox_CommandTraceInfo(Mox_Interp *interp, const char *cmdName, int flags,
        Mox_CommandTraceProc *proc, void *prevClientData);
/* The delProc gives the owner of clientData a place to release it when the trace goes.
   Mox_CreateTrace has no such parameter, so with that form the caller must keep the pointer and
   free it after Mox_DeleteTrace. */
MOX_EXTERN Mox_Trace Mox_CreateObjTrace(Mox_Interp *interp, int level, int flags, Mox_CmdObjTraceProc *proc,
        void *clientData, Mox_CmdObjTraceDeleteProc *delProc);
MOX_EXTERN Mox_Trace Mox_CreateTrace(Mox_Interp *interp, int level, Mox_CmdTraceProc *proc, void *clientData);
MOX_EXTERN void Mox_DeleteTrace(Mox_Interp *interp, Mox_Trace trace);

/* @init: process start-up */

/* Null when the executable could not be found. */
MOX_EXTERN const char *Mox_GetNameOfExecutable(void);

#endif /* MOX_H */
