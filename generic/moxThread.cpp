// moxThread.cpp: lazily created mutexes and conditions, and threads.
//
// A handle is null until first use; it is filled under the master lock with a
// second check and published with release ordering, so a thread that reads a
// non-null handle (acquire) also sees the initialised system object. Every
// created object is remembered so that finalisation can destroy it. The
// system calls are in unix/moxUnixThrd.cpp.
#include "moxInt.h"

#include <atomic>

// Handle addresses of the live objects; emptied slots are reused and the
// array grows by 8. Guarded by the master lock.
struct SyncList {
    void **slots;
    int numSlots;
};

constinit static SyncList mutexList = {nullptr, 0};
constinit static SyncList condList = {nullptr, 0};

template <typename Handle>
static Handle LoadHandle(Handle *handlePtr)
{
    return std::atomic_ref<Handle>(*handlePtr).load(std::memory_order_acquire);
}

template <typename Handle>
static void StoreHandle(Handle *handlePtr, Handle value)
{
    std::atomic_ref<Handle>(*handlePtr).store(value, std::memory_order_release);
}

static void Remember(SyncList *list, void *handlePtr)
{
    for (int i = 0; i < list->numSlots; i++) {
        if (list->slots[i] == nullptr) {
            list->slots[i] = handlePtr;
            return;
        }
    }
    int oldCount = list->numSlots;
    list->numSlots += 8;
    list->slots = static_cast<void **>(Mox_Realloc(list->slots, sizeof(void *) * list->numSlots));
    for (int i = oldCount; i < list->numSlots; i++) {
        list->slots[i] = nullptr;
    }
    list->slots[oldCount] = handlePtr;
}

static void Forget(SyncList *list, void *handlePtr)
{
    for (int i = 0; i < list->numSlots; i++) {
        if (list->slots[i] == handlePtr) {
            list->slots[i] = nullptr;
            return;
        }
    }
}

// Returns the handle's system mutex, creating it on first use.
static Mox_Mutex GetMutex(Mox_Mutex *mutexPtr)
{
    Mox_Mutex mutex = LoadHandle(mutexPtr);
    if (mutex != nullptr) [[likely]] {
        return mutex;
    }
    MoxpGlobalLock(MoxGlobalLock::master);
    mutex = std::atomic_ref<Mox_Mutex>(*mutexPtr).load(std::memory_order_relaxed);
    if (mutex == nullptr) {
        mutex = MoxpMutexCreate();
        if (mutex == nullptr) {
            Mox_Panic("could not allocate lock");
        }
        Remember(&mutexList, mutexPtr);
        StoreHandle(mutexPtr, mutex);
    }
    MoxpGlobalUnlock(MoxGlobalLock::master);
    return mutex;
}

static Mox_Condition GetCondition(Mox_Condition *condPtr)
{
    Mox_Condition cond = LoadHandle(condPtr);
    if (cond != nullptr) [[likely]] {
        return cond;
    }
    MoxpGlobalLock(MoxGlobalLock::master);
    cond = std::atomic_ref<Mox_Condition>(*condPtr).load(std::memory_order_relaxed);
    if (cond == nullptr) {
        cond = MoxpConditionCreate();
        if (cond == nullptr) {
            Mox_Panic("could not allocate lock");
        }
        Remember(&condList, condPtr);
        StoreHandle(condPtr, cond);
    }
    MoxpGlobalUnlock(MoxGlobalLock::master);
    return cond;
}

extern "C" void Mox_MutexLock(Mox_Mutex *mutexPtr)
{
    MoxpMutexLock(GetMutex(mutexPtr));
}

extern "C" void Mox_MutexUnlock(Mox_Mutex *mutexPtr)
{
    MoxpMutexUnlock(LoadHandle(mutexPtr));
}

// The caller guarantees that nobody holds or waits for the mutex.
extern "C" void Mox_MutexFinalize(Mox_Mutex *mutexPtr)
{
    MoxpGlobalLock(MoxGlobalLock::master);
    Mox_Mutex mutex = std::atomic_ref<Mox_Mutex>(*mutexPtr).load(std::memory_order_relaxed);
    if (mutex != nullptr) {
        MoxpMutexDestroy(mutex);
        StoreHandle(mutexPtr, static_cast<Mox_Mutex>(nullptr));
        Forget(&mutexList, mutexPtr);
    }
    MoxpGlobalUnlock(MoxGlobalLock::master);
}

// The mutex is held by the caller; it is released while waiting and held
// again on return. Wake-ups may be spurious: callers re-check their state.
extern "C" void Mox_ConditionWait(Mox_Condition *condPtr, Mox_Mutex *mutexPtr, const Mox_Time *timePtr)
{
    Mox_Condition cond = GetCondition(condPtr);
    MoxpConditionWait(cond, GetMutex(mutexPtr), timePtr);
}

// A condition nobody has waited on has nobody to wake.
extern "C" void Mox_ConditionNotify(Mox_Condition *condPtr)
{
    Mox_Condition cond = LoadHandle(condPtr);
    if (cond != nullptr) {
        MoxpConditionBroadcast(cond);
    }
}

extern "C" void Mox_ConditionFinalize(Mox_Condition *condPtr)
{
    MoxpGlobalLock(MoxGlobalLock::master);
    Mox_Condition cond = std::atomic_ref<Mox_Condition>(*condPtr).load(std::memory_order_relaxed);
    if (cond != nullptr) {
        MoxpConditionDestroy(cond);
        StoreHandle(condPtr, static_cast<Mox_Condition>(nullptr));
        Forget(&condList, condPtr);
    }
    MoxpGlobalUnlock(MoxGlobalLock::master);
}

void MoxFinalizeSynchronization()
{
    MoxpGlobalLock(MoxGlobalLock::master);
    for (int i = 0; i < mutexList.numSlots; i++) {
        Mox_Mutex *mutexPtr = static_cast<Mox_Mutex *>(mutexList.slots[i]);
        if (mutexPtr != nullptr) {
            MoxpMutexDestroy(LoadHandle(mutexPtr));
            StoreHandle(mutexPtr, static_cast<Mox_Mutex>(nullptr));
        }
    }
    for (int i = 0; i < condList.numSlots; i++) {
        Mox_Condition *condPtr = static_cast<Mox_Condition *>(condList.slots[i]);
        if (condPtr != nullptr) {
            MoxpConditionDestroy(LoadHandle(condPtr));
            StoreHandle(condPtr, static_cast<Mox_Condition>(nullptr));
        }
    }
    Mox_Free(mutexList.slots);
    Mox_Free(condList.slots);
    mutexList = {nullptr, 0};
    condList = {nullptr, 0};
    MoxpGlobalUnlock(MoxGlobalLock::master);
}

// ---- threads -------------------------------------------------------------------------

extern "C" int Mox_CreateThread(Mox_ThreadId *idPtr, Mox_ThreadCreateProc *proc, void *clientData,
        int stackSize, int flags)
{
    return MoxpThreadCreate(idPtr, proc, clientData, stackSize, flags);
}

extern "C" int Mox_JoinThread(Mox_ThreadId id, int *resultPtr)
{
    return MoxpThreadJoin(id, resultPtr);
}

extern "C" void Mox_ExitThread(int status)
{
    Mox_FinalizeThread();
    MoxpThreadExit(status);
}
