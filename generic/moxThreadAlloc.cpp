// moxThreadAlloc.cpp: the library allocator and the value-record pools.
//
// Placeholder until the per-thread caching allocator lands: every block and
// record goes straight to the system allocator.
#include "moxInt.h"

#include <cstdlib>

void *MoxpAlloc(size_t size) { return malloc(size ? size : 1); }
void MoxpFree(void *ptr) { free(ptr); }
void *MoxpRealloc(void *ptr, size_t size) { return realloc(ptr, size ? size : 1); }

extern "C" void *Mox_Alloc(size_t size)
{
    void *ptr = MoxpAlloc(size);
    if (ptr == nullptr) {
        Mox_Panic("unable to alloc %zu bytes", size);
    }
    return ptr;
}
extern "C" void *Mox_AttemptAlloc(size_t size) { return MoxpAlloc(size); }
extern "C" void Mox_Free(void *ptr) { MoxpFree(ptr); }
extern "C" void *Mox_Realloc(void *ptr, size_t size)
{
    void *newPtr = MoxpRealloc(ptr, size);
    if (newPtr == nullptr) {
        Mox_Panic("unable to realloc %zu bytes", size);
    }
    return newPtr;
}
extern "C" void *Mox_AttemptRealloc(void *ptr, size_t size) { return MoxpRealloc(ptr, size); }
extern "C" void *Mox_DbAlloc(size_t size, const char *, int) { return Mox_Alloc(size); }
extern "C" void Mox_DbFree(void *ptr, const char *, int) { Mox_Free(ptr); }
extern "C" void *Mox_DbRealloc(void *ptr, size_t size, const char *, int) { return Mox_Realloc(ptr, size); }

Mox_Obj *MoxAllocObjRecord()
{
    return static_cast<Mox_Obj *>(Mox_Alloc(sizeof(Mox_Obj)));
}
void MoxFreeObjRecord(Mox_Obj *objPtr) { free(objPtr); }
void MoxFinalizeThreadAlloc() {}
