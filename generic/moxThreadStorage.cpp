// moxThreadStorage.cpp: per-thread data blocks by key.
//
// One system key holds each thread's ThreadDataTable; a data key is an int
// owned by the caller, 0 until first use, and numbered from 1 (slot 0 is never
// used). Keys are numbered under their own lock with a second check. Tables
// and blocks come from the library allocator and belong to their thread.
#include "moxInt.h"

#include <atomic>

struct ThreadDataTable {
    int numSlots;
    void **slots;
};

constinit static int lastKey = 0;

static ThreadDataTable *NewTable()
{
    ThreadDataTable *table = static_cast<ThreadDataTable *>(MoxpAlloc(sizeof(ThreadDataTable)));
    void **slots = static_cast<void **>(MoxpAlloc(8 * sizeof(void *)));
    if (table == nullptr || slots == nullptr) {
        Mox_Panic("unable to allocate TSDTable");
    }
    table->numSlots = 8;
    table->slots = slots;
    for (int i = 0; i < 8; i++) {
        slots[i] = nullptr;
    }
    MoxpThreadDataSet(table);
    return table;
}

static int AssignKey(Mox_ThreadDataKey *keyPtr)
{
    std::atomic_ref<int> keyRef(*keyPtr);
    int key = keyRef.load(std::memory_order_acquire);
    if (key != 0) {
        return key;
    }
    MoxpGlobalLock(MoxGlobalLock::dataKey);
    key = keyRef.load(std::memory_order_relaxed);
    if (key == 0) {
        key = ++lastKey;
        keyRef.store(key, std::memory_order_release);
    }
    MoxpGlobalUnlock(MoxGlobalLock::dataKey);
    return key;
}

static void GrowTable(ThreadDataTable *table, int key)
{
    int newCount = table->numSlots * 2;
    if (newCount < key + 10) {
        newCount = key + 10;
    }
    void **slots = static_cast<void **>(MoxpRealloc(table->slots, sizeof(void *) * newCount));
    if (slots == nullptr) {
        Mox_Panic("unable to reallocate TSDTable");
    }
    for (int i = table->numSlots; i < newCount; i++) {
        slots[i] = nullptr;
    }
    table->slots = slots;
    table->numSlots = newCount;
}

void MoxThreadStorageKeySet(Mox_ThreadDataKey *keyPtr, void *value)
{
    ThreadDataTable *table = static_cast<ThreadDataTable *>(MoxpThreadDataGet());
    if (table == nullptr) {
        table = NewTable();
    }
    int key = AssignKey(keyPtr);
    if (key >= table->numSlots) {
        GrowTable(table, key);
    }
    table->slots[key] = value;
}

void *MoxThreadStorageKeyGet(Mox_ThreadDataKey *keyPtr)
{
    ThreadDataTable *table = static_cast<ThreadDataTable *>(MoxpThreadDataGet());
    int key = std::atomic_ref<int>(*keyPtr).load(std::memory_order_acquire);
    if (table == nullptr || key <= 0 || key >= table->numSlots) {
        return nullptr;
    }
    return table->slots[key];
}

// Returns this thread's block for the key: size zero bytes on first use, the
// same block on every later call. The block belongs to the thread's data and
// is freed when the thread finalises.
extern "C" void *Mox_GetThreadData(Mox_ThreadDataKey *keyPtr, int size)
{
    void *block = MoxThreadStorageKeyGet(keyPtr);
    if (block != nullptr) {
        return block;
    }
    size_t numBytes = size > 0 ? static_cast<size_t>(size) : 0;
    block = Mox_Alloc(numBytes);
    memset(block, 0, numBytes);
    MoxThreadStorageKeySet(keyPtr, block);
    return block;
}

// Makes the system key now, so that later first uses in threads only set it.
void MoxInitThreadStorage()
{
    MoxpThreadDataSet(MoxpThreadDataGet());
}

// Slots are cleared before each block is freed so that a free that reaches
// thread data again finds nothing stale.
void MoxFinalizeThreadData()
{
    ThreadDataTable *table = static_cast<ThreadDataTable *>(MoxpThreadDataGet());
    if (table == nullptr) {
        return;
    }
    for (int i = 1; i < table->numSlots; i++) {
        void *block = table->slots[i];
        table->slots[i] = nullptr;
        Mox_Free(block);
    }
    MoxpThreadDataSet(nullptr);
    MoxpFree(table->slots);
    MoxpFree(table);
}

void MoxFinalizeThreadStorage()
{
    MoxFinalizeThreadData();
    MoxpThreadDataFinalize();
}

// The system has already cleared the key; putting the table back lets exit
// handlers reach their thread data while they run.
void MoxThreadStorageAtExit(void *table)
{
    MoxpThreadDataSet(table);
    Mox_FinalizeThread();
}
