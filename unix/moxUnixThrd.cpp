// moxUnixThrd.cpp: POSIX threads behind the library's thread primitives.
//
// Placeholder: plain process-wide mutexes until the full primitives land.
#include "moxInt.h"

#include <pthread.h>

extern "C" void Mox_MutexLock(Mox_Mutex *mutexPtr)
{
    static pthread_mutex_t masterLock = PTHREAD_MUTEX_INITIALIZER;
    if (*mutexPtr == nullptr) {
        pthread_mutex_lock(&masterLock);
        if (*mutexPtr == nullptr) {
            auto *m = static_cast<pthread_mutex_t *>(Mox_Alloc(sizeof(pthread_mutex_t)));
            pthread_mutex_init(m, nullptr);
            *mutexPtr = reinterpret_cast<Mox_Mutex>(m);
        }
        pthread_mutex_unlock(&masterLock);
    }
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(*mutexPtr));
}

extern "C" void Mox_MutexUnlock(Mox_Mutex *mutexPtr)
{
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(*mutexPtr));
}
