// moxPreserve.cpp: keeping blocks alive across callbacks (preserve, release,
// eventually-free) and handles that outlive their target.
//
// The reference table is process-wide and small, searched linearly under
// preserveMutex; free procedures always run with the mutex released so they
// may preserve or free other blocks. Handles are per thread and unlocked.
#include "moxInt.h"

// Keeps a block from being freed while some caller still uses it. Mox_Preserve counts users in
// refArray, Mox_EventuallyFree either frees at once or marks the entry, and the last Mox_Release
// removes the entry and runs the stored free procedure. The first inUse slots hold the blocks with
// a preserve outstanding, in no fixed order. Handles work the other way round: the target may go
// at any time, and the record stays until its holders have let go, with MoxHandleTarget giving
// them null.
struct Reference {
    void *clientData;
    int refCount;
    int mustFree;
    Mox_FreeProc *freeProc;
};

static Reference *refArray;
static int inUse;
static int spaceAvl;
static Mox_Mutex preserveMutex;

// The caller must hold preserveMutex, and the pointer is good just until it is released, since the
// array may then move or be compacted.
static Reference *FindReference(void *clientData)
{
    for (int i = 0; i < inUse; i++) {
        if (refArray[i].clientData == clientData) {
            return &refArray[i];
        }
    }
    return nullptr;
}

// MOX_DYNAMIC is a marker value and must not be called.
static void FreeBlock(void *clientData, Mox_FreeProc *freeProc)
{
    if (freeProc == MOX_DYNAMIC) {
        Mox_Free(clientData);
    } else {
        freeProc(static_cast<char *>(clientData));
    }
}

extern "C" void Mox_Preserve(void *clientData)
{
    Mox_MutexLock(&preserveMutex);
    Reference *refPtr = FindReference(clientData);
    if (refPtr != nullptr) {
        refPtr->refCount++;
        Mox_MutexUnlock(&preserveMutex);
        return;
    }
    if (inUse == spaceAvl) {
        // Capacity goes 0, 2, 4, 8; Mox_Realloc may move the array, so no Reference pointer
        // survives this.
        spaceAvl = spaceAvl == 0 ? 2 : 2 * spaceAvl;
        refArray = static_cast<Reference *>(Mox_Realloc(refArray, sizeof(Reference) * static_cast<size_t>(spaceAvl)));
    }
    refArray[inUse++] = {clientData, 1, 0, nullptr};
    Mox_MutexUnlock(&preserveMutex);
}

extern "C" void Mox_Release(void *clientData)
{
    Mox_MutexLock(&preserveMutex);
    Reference *refPtr = FindReference(clientData);
    if (refPtr == nullptr) {
        Mox_MutexUnlock(&preserveMutex);
        Mox_Panic("Mox_Release couldn't find reference for %p", clientData);
    }
    if (--refPtr->refCount > 0) {
        Mox_MutexUnlock(&preserveMutex);
        return;
    }
    // Copied out first, because the last entry may overwrite this slot and the mutex is about to
    // be released.
    bool mustFree = refPtr->mustFree != 0;
    Mox_FreeProc *freeProc = refPtr->freeProc;
    Reference *lastPtr = &refArray[inUse - 1];
    if (refPtr != lastPtr) {
        *refPtr = *lastPtr;
    }
    inUse--;
    Mox_MutexUnlock(&preserveMutex);
    if (mustFree) {
        FreeBlock(clientData, freeProc);
    }
}

extern "C" void Mox_EventuallyFree(void *clientData, Mox_FreeProc *freeProc)
{
    Mox_MutexLock(&preserveMutex);
    Reference *refPtr = FindReference(clientData);
    if (refPtr != nullptr) {
        if (refPtr->mustFree) {
            Mox_MutexUnlock(&preserveMutex);
            Mox_Panic("Mox_EventuallyFree called twice for %p", clientData);
        }
        refPtr->mustFree = 1;
        refPtr->freeProc = freeProc;
        Mox_MutexUnlock(&preserveMutex);
        return;
    }
    Mox_MutexUnlock(&preserveMutex);
    FreeBlock(clientData, freeProc);
}

void MoxFinalizePreserve()
{
    Mox_MutexLock(&preserveMutex);
    if (refArray != nullptr) {
        Mox_Free(refArray);
        refArray = nullptr;
        inUse = 0;
        spaceAvl = 0;
    }
    Mox_MutexUnlock(&preserveMutex);
}

// ---- handles ----------------------------------------------------------------------

struct MoxHandleRecord {
    void *ptr;
    int refCount;
};

MoxHandle MoxHandleCreate(void *ptr)
{
    MoxHandle handle = static_cast<MoxHandle>(Mox_Alloc(sizeof(MoxHandleRecord)));
    handle->ptr = ptr;
    handle->refCount = 0;
    return handle;
}

void MoxHandleFree(MoxHandle handle)
{
    handle->ptr = nullptr;
    // Holders remain when the count is above zero; the last MoxHandleRelease then frees the
    // record.
    if (handle->refCount == 0) {
        Mox_Free(handle);
    }
}

MoxHandle MoxHandlePreserve(MoxHandle handle)
{
    handle->refCount++;
    return handle;
}

void MoxHandleRelease(MoxHandle handle)
{
    // A count of zero alone isn't enough, as a live target means the owner has yet to call
    // MoxHandleFree.
    if (--handle->refCount == 0 && handle->ptr == nullptr) {
        Mox_Free(handle);
    }
}

void *MoxHandleTarget(MoxHandle handle) { return handle->ptr; }
