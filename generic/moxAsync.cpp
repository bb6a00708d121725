// moxAsync.cpp: asynchronous handlers, marked from any thread (or a signal
// context) and run later by their own thread at a safe point.
//
// Each thread keeps its handlers in creation order under its own mutex;
// marking is the only cross-thread operation. asyncReady may be read without
// the mutex: a stale read only delays the run to the next check.
#include "moxInt.h"

struct AsyncThreadState;

struct AsyncHandler {
    int ready;
    AsyncHandler *next;
    Mox_AsyncProc *proc;
    void *clientData;
    AsyncThreadState *originState;
    Mox_ThreadId originThread;
};

struct AsyncThreadState {
    AsyncHandler *firstHandler;
    AsyncHandler *lastHandler;
    int asyncReady;
    int asyncActive;
    Mox_Mutex asyncMutex;
};

static Mox_ThreadDataKey asyncStateKey;

static AsyncThreadState *ThreadState()
{
    return static_cast<AsyncThreadState *>(Mox_GetThreadData(&asyncStateKey, sizeof(AsyncThreadState)));
}

// The thread's notifier wakes a thread blocked in the event loop; it is
// provided by the event loop once that is linked.
extern "C" {
[[gnu::weak]] void Mox_ThreadAlert(Mox_ThreadId threadId);
}

extern "C" Mox_AsyncHandler Mox_AsyncCreate(Mox_AsyncProc *proc, void *clientData)
{
    AsyncThreadState *statePtr = ThreadState();
    AsyncHandler *asyncPtr = static_cast<AsyncHandler *>(Mox_Alloc(sizeof(AsyncHandler)));
    *asyncPtr = {0, nullptr, proc, clientData, statePtr, Mox_GetCurrentThread()};
    Mox_MutexLock(&statePtr->asyncMutex);
    if (statePtr->firstHandler == nullptr) {
        statePtr->firstHandler = asyncPtr;
    } else {
        statePtr->lastHandler->next = asyncPtr;
    }
    statePtr->lastHandler = asyncPtr;
    Mox_MutexUnlock(&statePtr->asyncMutex);
    return reinterpret_cast<Mox_AsyncHandler>(asyncPtr);
}

extern "C" void Mox_AsyncMark(Mox_AsyncHandler async)
{
    AsyncHandler *asyncPtr = reinterpret_cast<AsyncHandler *>(async);
    AsyncThreadState *statePtr = asyncPtr->originState;
    Mox_MutexLock(&statePtr->asyncMutex);
    asyncPtr->ready = 1;
    bool mustWake = !statePtr->asyncActive;
    if (mustWake) {
        statePtr->asyncReady = 1;
    }
    Mox_MutexUnlock(&statePtr->asyncMutex);
    if (mustWake && &Mox_ThreadAlert != nullptr) {
        Mox_ThreadAlert(asyncPtr->originThread);
    }
}

extern "C" int Mox_AsyncInvoke(Mox_Interp *interp, int code)
{
    AsyncThreadState *statePtr = ThreadState();
    Mox_MutexLock(&statePtr->asyncMutex);
    if (!statePtr->asyncReady) {
        Mox_MutexUnlock(&statePtr->asyncMutex);
        return code;
    }
    statePtr->asyncReady = 0;
    statePtr->asyncActive = 1;
    if (interp == nullptr) {
        code = MOX_OK;
    }
    // Always rescan from the front: a handler may mark, create or delete others.
    for (;;) {
        AsyncHandler *asyncPtr = statePtr->firstHandler;
        while (asyncPtr != nullptr && !asyncPtr->ready) {
            asyncPtr = asyncPtr->next;
        }
        if (asyncPtr == nullptr) {
            break;
        }
        asyncPtr->ready = 0;
        Mox_AsyncProc *proc = asyncPtr->proc;
        void *clientData = asyncPtr->clientData;
        Mox_MutexUnlock(&statePtr->asyncMutex);
        code = proc(clientData, interp, code);
        Mox_MutexLock(&statePtr->asyncMutex);
    }
    statePtr->asyncActive = 0;
    Mox_MutexUnlock(&statePtr->asyncMutex);
    return code;
}

extern "C" void Mox_AsyncDelete(Mox_AsyncHandler async)
{
    AsyncHandler *asyncPtr = reinterpret_cast<AsyncHandler *>(async);
    AsyncThreadState *statePtr = asyncPtr->originState;
    if (asyncPtr->originThread != Mox_GetCurrentThread()) {
        Mox_Panic("Mox_AsyncDelete: async handler deleted by the wrong thread");
    }
    Mox_MutexLock(&statePtr->asyncMutex);
    AsyncHandler *prevPtr = nullptr;
    AsyncHandler *thisPtr = statePtr->firstHandler;
    while (thisPtr != nullptr && thisPtr != asyncPtr) {
        prevPtr = thisPtr;
        thisPtr = thisPtr->next;
    }
    if (thisPtr == nullptr) {
        Mox_MutexUnlock(&statePtr->asyncMutex);
        Mox_Panic("Mox_AsyncDelete: cannot find async handler");
    }
    if (prevPtr == nullptr) {
        statePtr->firstHandler = asyncPtr->next;
    } else {
        prevPtr->next = asyncPtr->next;
    }
    if (statePtr->lastHandler == asyncPtr) {
        statePtr->lastHandler = prevPtr;
    }
    Mox_MutexUnlock(&statePtr->asyncMutex);
    Mox_Free(asyncPtr);
}

extern "C" int Mox_AsyncReady(void) { return ThreadState()->asyncReady; }

int *MoxGetAsyncReadyPtr() { return &ThreadState()->asyncReady; }

void MoxFinalizeAsync()
{
    Mox_MutexFinalize(&ThreadState()->asyncMutex);
}
