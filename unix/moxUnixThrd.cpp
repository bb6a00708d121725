// moxUnixThrd.cpp: POSIX threads, mutexes, conditions, thread-specific keys
// and the clock.
//
// Everything here is a thin layer over pthreads; the lazy creation of
// mutexes and conditions, thread data tables and exit handling live in
// generic/ (moxThread.cpp, moxThreadStorage.cpp, moxEvent.cpp). System
// mutexes and conditions come from malloc, never from the library allocator,
// so that the allocator can be finalised after them.
#include "moxInt.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

struct Mox_Mutex_ {
    pthread_mutex_t mutex;
};

struct Mox_Condition_ {
    pthread_cond_t cond;
};

// ---- process-wide locks -------------------------------------------------------------

static constexpr int numGlobalLocks = static_cast<int>(MoxGlobalLock::count);

static pthread_mutex_t globalLocks[numGlobalLocks] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER,
};
static_assert(numGlobalLocks == 16, "one initialiser per global lock");

void MoxpGlobalLock(MoxGlobalLock lock)
{
    pthread_mutex_lock(&globalLocks[static_cast<int>(lock)]);
}

bool MoxpGlobalTryLock(MoxGlobalLock lock)
{
    return pthread_mutex_trylock(&globalLocks[static_cast<int>(lock)]) == 0;
}

void MoxpGlobalUnlock(MoxGlobalLock lock)
{
    pthread_mutex_unlock(&globalLocks[static_cast<int>(lock)]);
}

// ---- mutexes and conditions -------------------------------------------------------

Mox_Mutex MoxpMutexCreate()
{
    Mox_Mutex mutex = static_cast<Mox_Mutex>(malloc(sizeof(Mox_Mutex_)));
    if (mutex == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

void MoxpMutexDestroy(Mox_Mutex mutex)
{
    pthread_mutex_destroy(&mutex->mutex);
    free(mutex);
}

void MoxpMutexLock(Mox_Mutex mutex) { pthread_mutex_lock(&mutex->mutex); }
void MoxpMutexUnlock(Mox_Mutex mutex) { pthread_mutex_unlock(&mutex->mutex); }

// Conditions wait on the monotonic clock so that setting the system time
// neither shortens nor stretches a timeout.
Mox_Condition MoxpConditionCreate()
{
    Mox_Condition cond = static_cast<Mox_Condition>(malloc(sizeof(Mox_Condition_)));
    if (cond == nullptr) {
        return nullptr;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int status = pthread_cond_init(&cond->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (status != 0) {
        free(cond);
        return nullptr;
    }
    return cond;
}

void MoxpConditionDestroy(Mox_Condition cond)
{
    pthread_cond_destroy(&cond->cond);
    free(cond);
}

void MoxpConditionBroadcast(Mox_Condition cond) { pthread_cond_broadcast(&cond->cond); }

// The deadline is now plus the timeout with every microsecond above 999999
// carried into the seconds; negative parts count as zero.
void MoxpConditionWait(Mox_Condition cond, Mox_Mutex mutex, const Mox_Time *timeout)
{
    if (timeout == nullptr) {
        pthread_cond_wait(&cond->cond, &mutex->mutex);
        return;
    }
    long sec = timeout->sec > 0 ? timeout->sec : 0;
    long usec = timeout->usec > 0 ? timeout->usec : 0;
    sec += usec / 1000000;
    usec %= 1000000;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long nsec = deadline.tv_nsec + usec * 1000;
    if (nsec > 999999999) {
        nsec -= 1000000000;
        sec++;
    }
    deadline.tv_nsec = nsec;
    if (deadline.tv_sec > LONG_MAX - sec) {
        deadline.tv_sec = LONG_MAX;
    } else {
        deadline.tv_sec += sec;
    }
    pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
}

// ---- threads ----------------------------------------------------------------------

struct ThreadStart {
    void (*proc)(void *);
    void *clientData;
};

static void *StartThread(void *arg)
{
    ThreadStart start = *static_cast<ThreadStart *>(arg);
    free(arg);
    start.proc(start.clientData);
    return nullptr;
}

// withScope: whether to ask for system-wide contention scope, the one
// attribute a system may refuse; stack size and detach state are the
// caller's and are kept on the retry.
static int CreateWithAttributes(pthread_t *threadPtr, ThreadStart *start, int stackSize, int flags,
        bool withScope)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    if (withScope && pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    if (stackSize > 0) {
        size_t size = static_cast<size_t>(stackSize);
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
            size = static_cast<size_t>(PTHREAD_STACK_MIN);
        }
        long pageSize = sysconf(_SC_PAGESIZE);
        if (pageSize > 0) {
            size_t page = static_cast<size_t>(pageSize);
            size = (size + page - 1) / page * page;
        }
        pthread_attr_setstacksize(&attr, size);
    }
    if (!(flags & MOX_THREAD_JOINABLE)) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    int status = pthread_create(threadPtr, &attr, StartThread, start);
    pthread_attr_destroy(&attr);
    return status;
}

int MoxpThreadCreate(Mox_ThreadId *idPtr, void (*proc)(void *), void *clientData, int stackSize, int flags)
{
    ThreadStart *start = static_cast<ThreadStart *>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return MOX_ERROR;
    }
    start->proc = proc;
    start->clientData = clientData;
    pthread_t thread;
    if (CreateWithAttributes(&thread, start, stackSize, flags, true) != 0
            && CreateWithAttributes(&thread, start, stackSize, flags, false) != 0) {
        free(start);
        return MOX_ERROR;
    }
    if (idPtr != nullptr) {
        *idPtr = reinterpret_cast<Mox_ThreadId>(thread);
    }
    return MOX_OK;
}

int MoxpThreadJoin(Mox_ThreadId id, int *resultPtr)
{
    void *result;
    if (pthread_join(reinterpret_cast<pthread_t>(id), &result) != 0) {
        return MOX_ERROR;
    }
    if (resultPtr != nullptr) {
        *resultPtr = static_cast<int>(reinterpret_cast<intptr_t>(result));
    }
    return MOX_OK;
}

void MoxpThreadExit(int status)
{
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(status)));
}

extern "C" Mox_ThreadId Mox_GetCurrentThread(void)
{
    return reinterpret_cast<Mox_ThreadId>(pthread_self());
}

// ---- thread-specific keys ------------------------------------------------------------

static pthread_once_t allocKeyOnce = PTHREAD_ONCE_INIT;
static pthread_key_t allocKey;

static void CreateAllocKey()
{
    if (pthread_key_create(&allocKey, MoxFreeAllocCache) != 0) {
        Mox_Panic("unable to allocate thread key!");
    }
}

void MoxpSetAllocCache(void *cache)
{
    pthread_once(&allocKeyOnce, CreateAllocKey);
    pthread_setspecific(allocKey, cache);
}

// The data key can be deleted by finalisation and made again afterwards, so
// it is guarded by a flag rather than a once-control.
static std::atomic<bool> dataKeyExists{false};
static pthread_key_t dataKey;

void *MoxpThreadDataGet()
{
    if (!dataKeyExists.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return pthread_getspecific(dataKey);
}

void MoxpThreadDataSet(void *table)
{
    if (!dataKeyExists.load(std::memory_order_acquire)) {
        MoxpGlobalLock(MoxGlobalLock::dataKey);
        if (!dataKeyExists.load(std::memory_order_relaxed)) {
            if (pthread_key_create(&dataKey, MoxThreadStorageAtExit) != 0) {
                Mox_Panic("unable to create pthread key!");
            }
            dataKeyExists.store(true, std::memory_order_release);
        }
        MoxpGlobalUnlock(MoxGlobalLock::dataKey);
    }
    if (pthread_setspecific(dataKey, table) != 0) {
        Mox_Panic("unable to set master TSD value");
    }
}

void MoxpThreadDataFinalize()
{
    MoxpGlobalLock(MoxGlobalLock::dataKey);
    if (dataKeyExists.load(std::memory_order_relaxed)) {
        if (pthread_key_delete(dataKey) != 0) {
            Mox_Panic("unable to delete key!");
        }
        dataKeyExists.store(false, std::memory_order_release);
    }
    MoxpGlobalUnlock(MoxGlobalLock::dataKey);
}

// ---- the clock -----------------------------------------------------------------------

extern "C" void Mox_GetTime(Mox_Time *timePtr)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timePtr->sec = static_cast<long>(now.tv_sec);
    timePtr->usec = now.tv_nsec / 1000;
}
