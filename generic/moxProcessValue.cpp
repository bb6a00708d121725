// moxProcessValue.cpp: values shared by every thread of the process (the
// executable's name, the library path, ...).
//
// The text is shared under the record's mutex; value objects never are.
// Each thread keeps its own object for the current text in a cache keyed by
// the record's epoch, so a read after the first takes no lock, and a change
// made by one thread reaches the others through the epoch alone.
#include "moxProcessValue.h"

namespace {

struct ThreadCache {
    Mox_HashTable table;  // epoch -> this thread's value, one reference each
    bool isInitialized;
};

}  // namespace

static void EmptyCache(ThreadCache *cache)
{
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&cache->table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        Mox_DecrRefCount(static_cast<Mox_Obj *>(Mox_GetHashValue(entry)));
        Mox_DeleteHashEntry(entry);
    }
}

static void FreeThreadCache(void *clientData)
{
    ThreadCache *cache = static_cast<ThreadCache *>(clientData);
    if (cache->isInitialized) {
        EmptyCache(cache);
        Mox_DeleteHashTable(&cache->table);
        cache->isInitialized = false;
    }
}

static ThreadCache *GetThreadCache(ProcessGlobalValue *pgv)
{
    ThreadCache *cache = static_cast<ThreadCache *>(Mox_GetThreadData(&pgv->key, sizeof(ThreadCache)));
    if (!cache->isInitialized) {
        Mox_InitHashTable(&cache->table, MOX_ONE_WORD_KEYS);
        cache->isInitialized = true;
        Mox_CreateThreadExitHandler(FreeThreadCache, cache);
    }
    return cache;
}

static void FreeProcessGlobalValue(void *clientData)
{
    ProcessGlobalValue *pgv = static_cast<ProcessGlobalValue *>(clientData);
    pgv->epoch++;
    pgv->numBytes = 0;
    Mox_Free(pgv->value);
    pgv->value = nullptr;
    pgv->encoding = nullptr;
    Mox_MutexFinalize(&pgv->mutex);
}

static Mox_Obj *NewTextObj(const char *text, int numBytes)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    if (text != nullptr) {
        MoxInitStringRep(objPtr, text, numBytes);
    }
    return objPtr;
}

static void CacheValue(ThreadCache *cache, int epoch, Mox_Obj *valueObj)
{
    int isNew;
    Mox_HashEntry *entry = Mox_CreateHashEntry(&cache->table, reinterpret_cast<void *>(static_cast<intptr_t>(epoch)),
            &isNew);
    Mox_IncrRefCount(valueObj);
    Mox_SetHashValue(entry, valueObj);
}

void MoxSetProcessGlobalValue(ProcessGlobalValue *pgv, Mox_Obj *newValueObj, Mox_Encoding encoding)
{
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(newValueObj, &numBytes);
    Mox_MutexLock(&pgv->mutex);
    pgv->epoch++;
    if (pgv->value != nullptr) {
        Mox_Free(pgv->value);
    } else {
        Mox_CreateExitHandler(FreeProcessGlobalValue, pgv);
    }
    pgv->value = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
    memcpy(pgv->value, bytes, static_cast<size_t>(numBytes) + 1);
    pgv->numBytes = numBytes;
    pgv->encoding = encoding;
    int epoch = pgv->epoch;
    Mox_MutexUnlock(&pgv->mutex);

    ThreadCache *cache = GetThreadCache(pgv);
    EmptyCache(cache);
    CacheValue(cache, epoch, newValueObj);
}

// The encoding subsystem re-decodes the text when the system encoding has
// changed since it was read; until it exists every text is taken as UTF-8.
Mox_Obj *MoxGetProcessGlobalValue(ProcessGlobalValue *pgv)
{
    int epoch = __atomic_load_n(&pgv->epoch, __ATOMIC_ACQUIRE);
    ThreadCache *cache = GetThreadCache(pgv);
    Mox_HashEntry *entry = Mox_FindHashEntry(&cache->table, reinterpret_cast<void *>(static_cast<intptr_t>(epoch)));
    if (entry != nullptr) {
        return static_cast<Mox_Obj *>(Mox_GetHashValue(entry));
    }
    EmptyCache(cache);
    Mox_MutexLock(&pgv->mutex);
    if (pgv->value == nullptr && pgv->initProc != nullptr) {
        pgv->epoch++;
        pgv->initProc(&pgv->value, &pgv->numBytes, &pgv->encoding);
        if (pgv->value == nullptr) {
            Mox_Panic("PGV Initializer did not initialize");
        }
        Mox_CreateExitHandler(FreeProcessGlobalValue, pgv);
    }
    Mox_Obj *valueObj = NewTextObj(pgv->value, pgv->numBytes);
    epoch = pgv->epoch;
    Mox_MutexUnlock(&pgv->mutex);
    CacheValue(cache, epoch, valueObj);
    return valueObj;
}

static ProcessGlobalValue executableName = {0, 0, nullptr, nullptr, nullptr, nullptr, 0};

void MoxSetObjNameOfExecutable(Mox_Obj *nameObj, Mox_Encoding encoding)
{
    MoxSetProcessGlobalValue(&executableName, nameObj, encoding);
}

Mox_Obj *MoxGetObjNameOfExecutable()
{
    return MoxGetProcessGlobalValue(&executableName);
}

extern "C" const char *Mox_GetNameOfExecutable(void)
{
    int numBytes;
    const char *name = Mox_GetStringFromObj(MoxGetObjNameOfExecutable(), &numBytes);
    return numBytes == 0 ? nullptr : name;
}
