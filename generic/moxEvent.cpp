// moxEvent.cpp: one-time initialisation, exit handlers, process and thread
// finalisation.
//
// Process exit handlers and late exit handlers are LIFO lists guarded by the
// exit lock, which is released while each handler runs; thread exit handlers
// are a LIFO list in the thread's own data and need no lock. A handler is
// unlinked before it is called, so handlers that add more handlers see those
// run too. Teardown runs in the reverse order of set-up.
#include "moxInt.h"

#include <atomic>
#include <cstdlib>

struct ExitHandler {
    Mox_ExitProc *proc;
    void *clientData;
    ExitHandler *next;
};

struct ThreadExitState {
    ExitHandler *firstHandler;
    int inThreadExit;
};

constinit static ExitHandler *firstExitHandler = nullptr;
constinit static ExitHandler *firstLateExitHandler = nullptr;
constinit static Mox_ExitProc *appExitProc = nullptr;
constinit static std::atomic<int> inExit{0};
constinit static std::atomic<int> subsystemsInitialized{0};
constinit static Mox_ThreadDataKey threadExitKey = 0;

static ThreadExitState *GetThreadExitState()
{
    return static_cast<ThreadExitState *>(Mox_GetThreadData(&threadExitKey, sizeof(ThreadExitState)));
}

static void PushHandler(ExitHandler **listPtr, Mox_ExitProc *proc, void *clientData)
{
    ExitHandler *handler = static_cast<ExitHandler *>(Mox_Alloc(sizeof(ExitHandler)));
    handler->proc = proc;
    handler->clientData = clientData;
    handler->next = *listPtr;
    *listPtr = handler;
}

// Removes the newest handler with this proc and clientData, if any.
static void RemoveHandler(ExitHandler **listPtr, Mox_ExitProc *proc, void *clientData)
{
    for (ExitHandler **linkPtr = listPtr; *linkPtr != nullptr; linkPtr = &(*linkPtr)->next) {
        ExitHandler *handler = *linkPtr;
        if (handler->proc == proc && handler->clientData == clientData) {
            *linkPtr = handler->next;
            Mox_Free(handler);
            return;
        }
    }
}

// Runs and frees a locked list's handlers newest first, without the lock
// held during each call.
static void RunLockedHandlers(ExitHandler **listPtr)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    while (*listPtr != nullptr) {
        ExitHandler *handler = *listPtr;
        *listPtr = handler->next;
        MoxpGlobalUnlock(MoxGlobalLock::exitList);
        handler->proc(handler->clientData);
        Mox_Free(handler);
        MoxpGlobalLock(MoxGlobalLock::exitList);
    }
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
}

extern "C" void Mox_CreateExitHandler(Mox_ExitProc *proc, void *clientData)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    PushHandler(&firstExitHandler, proc, clientData);
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
}

extern "C" void Mox_DeleteExitHandler(Mox_ExitProc *proc, void *clientData)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    RemoveHandler(&firstExitHandler, proc, clientData);
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
}

void MoxCreateLateExitHandler(Mox_ExitProc *proc, void *clientData)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    PushHandler(&firstLateExitHandler, proc, clientData);
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
}

void MoxDeleteLateExitHandler(Mox_ExitProc *proc, void *clientData)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    RemoveHandler(&firstLateExitHandler, proc, clientData);
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
}

extern "C" void Mox_CreateThreadExitHandler(Mox_ExitProc *proc, void *clientData)
{
    PushHandler(&GetThreadExitState()->firstHandler, proc, clientData);
}

extern "C" void Mox_DeleteThreadExitHandler(Mox_ExitProc *proc, void *clientData)
{
    ThreadExitState *state = static_cast<ThreadExitState *>(MoxThreadStorageKeyGet(&threadExitKey));
    if (state != nullptr) {
        RemoveHandler(&state->firstHandler, proc, clientData);
    }
}

// Returns the previous procedure. The procedure must end the process.
extern "C" Mox_ExitProc *Mox_SetExitProc(Mox_ExitProc *proc)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    Mox_ExitProc *previous = appExitProc;
    appExitProc = proc;
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
    return previous;
}

int MoxInExit() { return inExit.load(std::memory_order_acquire); }

int MoxInThreadExit()
{
    ThreadExitState *state = static_cast<ThreadExitState *>(MoxThreadStorageKeyGet(&threadExitKey));
    return state != nullptr && state->inThreadExit;
}

// Other subsystems add their one-time set-up here, in their order.
void MoxInitSubsystems()
{
    if (inExit.load(std::memory_order_acquire)) {
        Mox_Panic("MoxInitSubsystems called while exiting");
    }
    if (subsystemsInitialized.load(std::memory_order_acquire)) {
        return;
    }
    MoxpGlobalLock(MoxGlobalLock::init);
    if (!subsystemsInitialized.load(std::memory_order_relaxed)) {
        MoxInitThreadStorage();
        MoxpInitPlatform();
        MoxInitObjSubsystem();
        MoxpSetInterfaces();
        subsystemsInitialized.store(1, std::memory_order_release);
    }
    MoxpGlobalUnlock(MoxGlobalLock::init);
}

// Thread data and the allocator cache go last: everything before may still
// free memory or read thread data. An allocation after this makes a fresh
// cache, released when the thread ends.
extern "C" void Mox_FinalizeThread(void)
{
    ThreadExitState *state = GetThreadExitState();
    state->inThreadExit = 1;
    while (state->firstHandler != nullptr) {
        ExitHandler *handler = state->firstHandler;
        state->firstHandler = handler->next;
        handler->proc(handler->clientData);
        Mox_Free(handler);
    }
    MoxFinalizeAsync();  // its mutex lives in thread data, freed next
    MoxFinalizeThreadData();
    MoxFinalizeThreadAlloc();
}

static bool FullFinalizationRequested()
{
    const char *value = getenv("MOX_FINALIZE_ON_EXIT");
    return value != nullptr && strcmp(value, "0") != 0;
}

extern "C" void Mox_Finalize(void)
{
    RunLockedHandlers(&firstExitHandler);
    MoxpGlobalLock(MoxGlobalLock::init);
    bool wasInitialized = subsystemsInitialized.exchange(0, std::memory_order_acq_rel) != 0;
    MoxpGlobalUnlock(MoxGlobalLock::init);
    if (!wasInitialized) {
        return;
    }
    Mox_FinalizeThread();
    RunLockedHandlers(&firstLateExitHandler);
    MoxFinalizeEnvironment();
    MoxFinalizeCancelTable();
    MoxFinalizeAuxDataTypeTable();
    MoxFinalizePreserve();
    MoxFinalizeObjects();
    MoxFinalizeThreadStorage();
    MoxpGlobalLock(MoxGlobalLock::exitList);
    bool handlersCreated = firstExitHandler != nullptr || firstLateExitHandler != nullptr;
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
    if (handlersCreated) {
        Mox_Panic("exit handlers were created during Mox_Finalize");
    }
    MoxFinalizeSynchronization();
    MoxFinalizeThreadAllocSubsystem();
}

extern "C" void Mox_Exit(int status)
{
    MoxpGlobalLock(MoxGlobalLock::exitList);
    Mox_ExitProc *proc = appExitProc;
    MoxpGlobalUnlock(MoxGlobalLock::exitList);
    if (proc != nullptr) {
        proc(reinterpret_cast<void *>(static_cast<intptr_t>(status)));
        Mox_Panic("AppExitProc returned unexpectedly");
    }
    if (FullFinalizationRequested()) {
        Mox_Finalize();
    } else {
        inExit.store(1, std::memory_order_release);
        RunLockedHandlers(&firstExitHandler);
        Mox_FinalizeThread();
    }
    exit(status);
}
