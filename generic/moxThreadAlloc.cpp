// moxThreadAlloc.cpp: the library allocator and the value-record pools.
//
// Every thread that allocates owns an AllocCache: ten free lists of blocks of
// 32 << k bytes and a free list of value records. A thread touches only its
// own cache except when blocks or records move in batches to or from the
// shared cache, whose buckets each have their own lock, and whose record pool
// has one. Requests above 16368 bytes go to the system. Every block carries a
// 16-byte header (magic 0xEF in bytes 0 and 3, bucket in byte 1, requested
// size in bytes 8-15); a free block's first word links it into a free list,
// which also destroys the magic, so a block freed twice is caught.
//
// With MOX_SYSTEM_ALLOC every block and record goes straight to malloc and
// free (the header stays) so that a sanitizer sees each one.
#include "moxInt.h"

#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

static constexpr size_t headerSize = 16;
static constexpr int numBuckets = 10;
static constexpr int largeBucket = numBuckets;
static constexpr size_t chunkSize = 16384;
static constexpr size_t maxSmallRequest = chunkSize - headerSize;
static constexpr uint8_t blockMagic = 0xEF;
static constexpr int objBatch = 800;
static constexpr int objHighWater = 1200;

union Block {
    struct {
        uint8_t magic1;
        uint8_t bucket;
        uint8_t unused;
        uint8_t magic2;
        uint32_t padding;
        uint64_t requestSize;
    } header;
    Block *nextFree;
};
static_assert(sizeof(Block) == headerSize, "the header keeps returned pointers 16-byte aligned");

struct BucketInfo {
    size_t blockSize;
    int maxBlocks;  // free blocks a thread keeps before giving numMove back
    int numMove;    // blocks moved to or from the shared cache at a time
};

static constexpr BucketInfo MakeBucketInfo(int k)
{
    return {size_t{32} << k, 1 << (9 - k), k < 9 ? 1 << (8 - k) : 1};
}

static constexpr BucketInfo bucketInfo[numBuckets] = {
    MakeBucketInfo(0), MakeBucketInfo(1), MakeBucketInfo(2), MakeBucketInfo(3), MakeBucketInfo(4),
    MakeBucketInfo(5), MakeBucketInfo(6), MakeBucketInfo(7), MakeBucketInfo(8), MakeBucketInfo(9),
};
static_assert(bucketInfo[numBuckets - 1].blockSize == chunkSize);

[[noreturn, gnu::cold]] static void PanicOverflow(size_t size)
{
    Mox_Panic("alloc: request of %zu bytes is too large for a block header", size);
}

static inline void CheckRequest(size_t size)
{
    if (size > SIZE_MAX - headerSize) [[unlikely]] {
        PanicOverflow(size);
    }
}

static inline void *SetHeader(Block *block, int bucket, size_t size)
{
    block->header.magic1 = blockMagic;
    block->header.bucket = static_cast<uint8_t>(bucket);
    block->header.magic2 = blockMagic;
    block->header.requestSize = size;
    return block + 1;
}

// Returns the header of a pointer the allocator handed out, or panics.
static inline Block *CheckBlock(void *ptr)
{
    Block *block = static_cast<Block *>(ptr) - 1;
    if (block->header.magic1 != blockMagic || block->header.magic2 != blockMagic
            || block->header.bucket > largeBucket) [[unlikely]] {
        Mox_Panic("alloc: invalid block: %p: %x %x", static_cast<void *>(block), block->header.magic1,
                block->header.magic2);
    }
    return block;
}

#ifdef MOX_SYSTEM_ALLOC

[[gnu::tls_model("initial-exec")]] constinit static thread_local int64_t failCountdown = -1;

void MoxSetAllocFailure(int64_t n) { failCountdown = n < 0 ? -1 : n; }

static inline bool InjectedFailure()
{
    return failCountdown >= 0 && failCountdown-- == 0;
}

void *MoxpAlloc(size_t size)
{
    CheckRequest(size);
    if (InjectedFailure()) [[unlikely]] {
        return nullptr;
    }
    Block *block = static_cast<Block *>(malloc(size + headerSize));
    return block == nullptr ? nullptr : SetHeader(block, largeBucket, size);
}

void MoxpFree(void *ptr)
{
    if (ptr != nullptr) {
        free(CheckBlock(ptr));
    }
}

void *MoxpRealloc(void *ptr, size_t size)
{
    if (ptr == nullptr) {
        return MoxpAlloc(size);
    }
    CheckRequest(size);
    Block *oldBlock = CheckBlock(ptr);
    if (InjectedFailure()) [[unlikely]] {
        return nullptr;
    }
    Block *block = static_cast<Block *>(realloc(oldBlock, size + headerSize));
    return block == nullptr ? nullptr : SetHeader(block, largeBucket, size);
}

Mox_Obj *MoxAllocObjRecord()
{
    Mox_Obj *objPtr = static_cast<Mox_Obj *>(malloc(sizeof(Mox_Obj)));
    if (objPtr == nullptr) {
        Mox_Panic("alloc: could not allocate %d new objects", 1);
    }
    return objPtr;
}

void MoxFreeObjRecord(Mox_Obj *objPtr) { free(objPtr); }
// There are no caches: nothing to release and no statistics to report.
void MoxFinalizeThreadAlloc() {}
void MoxFinalizeThreadAllocSubsystem() {}
void MoxFreeAllocCache(void *) {}
MoxAllocCounts MoxGetAllocCounts(int) { return {0, 0}; }
extern "C" void Mox_GetMemoryInfo(Mox_DString *) {}

#else  // the caching allocator

struct Bucket {
    Block *firstFree;
    int64_t numFree;
    int64_t numRemoves;     // allocations served
    int64_t numInserts;     // frees received
    int64_t numWaits;       // times the shared bucket's lock was busy
    int64_t numLocks;       // times the shared bucket's lock was taken
    int64_t totalAssigned;  // requested bytes currently handed out
};

struct AllocCache {
    AllocCache *next;
    Mox_ThreadId owner;
    Mox_Obj *firstObj;
    int numObjects;
    Bucket buckets[numBuckets];
    int64_t totalLarge;  // requested bytes of the blocks taken from the system
    int64_t failCountdown;  // see MoxSetAllocFailure; -1 when off
};

// The shared cache heads the list of caches once the first thread cache
// exists. Its free counts are read without the lock to skip empty buckets,
// so they are always accessed atomically.
constinit static AllocCache sharedCache = {};
constinit static AllocCache *firstCache = nullptr;
// Initial-exec: the library is linked at start-up, and the general model's
// __tls_get_addr call took 7% of bench/programs/fib.mox.
[[gnu::tls_model("initial-exec")]] constinit static thread_local AllocCache *threadCache = nullptr;

static inline int64_t LoadCount(int64_t *countPtr)
{
    return std::atomic_ref<int64_t>(*countPtr).load(std::memory_order_relaxed);
}

static inline void StoreCount(int64_t *countPtr, int64_t value)
{
    std::atomic_ref<int64_t>(*countPtr).store(value, std::memory_order_relaxed);
}

static inline int BucketFor(size_t blockBytes)
{
    int k = static_cast<int>(std::bit_width(blockBytes - 1)) - 5;
    return k > 0 ? k : 0;
}

// Null when the system has no memory for the record.
[[gnu::cold, gnu::noinline]] static AllocCache *NewCache()
{
    AllocCache *cache = static_cast<AllocCache *>(calloc(1, sizeof(AllocCache)));
    if (cache == nullptr) {
        return nullptr;
    }
    cache->owner = Mox_GetCurrentThread();
    cache->failCountdown = -1;
    MoxpGlobalLock(MoxGlobalLock::allocList);
    firstCache = &sharedCache;
    cache->next = sharedCache.next;
    sharedCache.next = cache;
    MoxpGlobalUnlock(MoxGlobalLock::allocList);
    threadCache = cache;
    MoxpSetAllocCache(cache);
    return cache;
}

static inline AllocCache *GetCache()
{
    AllocCache *cache = threadCache;
    if (cache == nullptr) [[unlikely]] {
        cache = NewCache();
    }
    return cache;
}

static void LockBucket(AllocCache *cache, int k)
{
    MoxGlobalLock lock = static_cast<MoxGlobalLock>(static_cast<int>(MoxGlobalLock::bucket0) + k);
    bool waited = !MoxpGlobalTryLock(lock);
    if (waited) {
        MoxpGlobalLock(lock);
        sharedCache.buckets[k].numWaits++;
        if (cache != &sharedCache) {
            cache->buckets[k].numWaits++;
        }
    }
    sharedCache.buckets[k].numLocks++;
    if (cache != &sharedCache) {
        cache->buckets[k].numLocks++;
    }
}

static void UnlockBucket(int k)
{
    MoxpGlobalUnlock(static_cast<MoxGlobalLock>(static_cast<int>(MoxGlobalLock::bucket0) + k));
}

// The shared cache's free list is one chain cut into segments, each moved in
// as a whole: its first block also records the segment's length and last
// block, so that moving a batch in or out under the bucket lock costs no walk
// unless a segment must be split. Blocks are at least 32 bytes.
struct Segment {
    Block *nextFree;
    int64_t count;
    Block *tail;
};
static_assert(sizeof(Segment) <= 32);

static inline Segment *SegmentAt(Block *block) { return reinterpret_cast<Segment *>(block); }

// Links the chain first..last of count blocks in front of the shared bucket.
static void PushSegment(AllocCache *cache, int k, Block *first, Block *last, int64_t count)
{
    Bucket *to = &sharedCache.buckets[k];
    LockBucket(cache, k);
    last->nextFree = to->firstFree;
    SegmentAt(first)->count = count;
    SegmentAt(first)->tail = last;
    to->firstFree = first;
    StoreCount(&to->numFree, LoadCount(&to->numFree) + count);
    UnlockBucket(k);
}

// Moves count blocks from the head of the cache's bucket k to the shared one.
static void PutBlocks(AllocCache *cache, int k, int64_t count)
{
    Bucket *from = &cache->buckets[k];
    Block *first = from->firstFree;
    Block *last = first;
    for (int64_t i = 1; i < count; i++) {
        last = last->nextFree;
    }
    from->firstFree = last->nextFree;
    from->numFree -= count;
    PushSegment(cache, k, first, last, count);
}

// Moves up to numMove blocks of the shared bucket k into the cache's empty
// bucket; returns how many came.
static int64_t TakeSharedBlocks(AllocCache *cache, int k)
{
    Bucket *from = &sharedCache.buckets[k];
    Bucket *to = &cache->buckets[k];
    LockBucket(cache, k);
    int64_t available = LoadCount(&from->numFree);
    int64_t count = available <= bucketInfo[k].numMove ? available : bucketInfo[k].numMove;
    if (count > 0) {
        Block *first = from->firstFree;
        Block *last = nullptr;
        int64_t taken = 0;
        while (taken < count) {
            Segment *segment = SegmentAt(taken == 0 ? first : last->nextFree);
            int64_t wanted = count - taken;
            if (segment->count <= wanted) {
                taken += segment->count;
                last = segment->tail;
                continue;
            }
            Block *cut = reinterpret_cast<Block *>(segment);
            for (int64_t i = 1; i < wanted; i++) {
                cut = cut->nextFree;
            }
            Segment *rest = SegmentAt(cut->nextFree);
            rest->count = segment->count - wanted;
            rest->tail = segment->tail;
            taken += wanted;
            last = cut;
        }
        from->firstFree = last->nextFree;
        last->nextFree = nullptr;
        StoreCount(&from->numFree, available - count);
        to->firstFree = first;
        to->numFree = count;
    }
    UnlockBucket(k);
    return count;
}

// Refills the cache's empty bucket k: from the shared cache, else by cutting
// up the largest free block of the cache, else a new chunk from the system.
// False when the system has no memory.
[[gnu::noinline]] static bool GetBlocks(AllocCache *cache, int k)
{
    if (cache != &sharedCache && LoadCount(&sharedCache.buckets[k].numFree) > 0
            && TakeSharedBlocks(cache, k) > 0) {
        return true;
    }
    Block *piece = nullptr;
    size_t size = 0;
    for (int n = numBuckets - 1; n > k; n--) {
        Bucket *bucket = &cache->buckets[n];
        if (bucket->numFree > 0) {
            piece = bucket->firstFree;
            bucket->firstFree = piece->nextFree;
            bucket->numFree--;
            size = bucketInfo[n].blockSize;
            break;
        }
    }
    if (piece == nullptr) {
        piece = static_cast<Block *>(malloc(chunkSize));
        if (piece == nullptr) {
            return false;
        }
        size = chunkSize;
    }
    size_t blockSize = bucketInfo[k].blockSize;
    int64_t count = static_cast<int64_t>(size / blockSize);
    char *base = reinterpret_cast<char *>(piece);
    for (int64_t i = 0; i < count - 1; i++) {
        reinterpret_cast<Block *>(base + i * blockSize)->nextFree =
                reinterpret_cast<Block *>(base + (i + 1) * blockSize);
    }
    reinterpret_cast<Block *>(base + (count - 1) * blockSize)->nextFree = nullptr;
    cache->buckets[k].firstFree = piece;
    cache->buckets[k].numFree = count;
    return true;
}

static inline bool InjectedFailure(AllocCache *cache)
{
    return cache->failCountdown >= 0 && cache->failCountdown-- == 0;
}

void MoxSetAllocFailure(int64_t n)
{
    AllocCache *cache = GetCache();
    if (cache != nullptr) {
        cache->failCountdown = n < 0 ? -1 : n;
    }
}

// The allocation proper, for a size already checked; null when the system
// has no memory.
static inline void *AllocFrom(AllocCache *cache, size_t size)
{
    if (size > maxSmallRequest) {
        Block *block = static_cast<Block *>(malloc(size + headerSize));
        if (block == nullptr) {
            return nullptr;
        }
        cache->totalLarge += static_cast<int64_t>(size);
        return SetHeader(block, largeBucket, size);
    }
    int k = BucketFor(size + headerSize);
    Bucket *bucket = &cache->buckets[k];
    if (bucket->numFree == 0 && !GetBlocks(cache, k)) [[unlikely]] {
        return nullptr;
    }
    Block *block = bucket->firstFree;
    bucket->firstFree = block->nextFree;
    bucket->numFree--;
    bucket->numRemoves++;
    bucket->totalAssigned += static_cast<int64_t>(size);
    return SetHeader(block, k, size);
}

[[gnu::noinline]] static void *AllocSlow(size_t size)
{
    CheckRequest(size);
    AllocCache *cache = GetCache();
    if (cache == nullptr || InjectedFailure(cache)) [[unlikely]] {
        return nullptr;
    }
    return AllocFrom(cache, size);
}

// A small block from a bucket with free blocks, nothing to inject: the
// common case needs no saved registers and no statistics beyond the
// bucket's own; everything else takes the call.
void *MoxpAlloc(size_t size)
{
    AllocCache *cache = threadCache;
    if (size <= maxSmallRequest && cache != nullptr && cache->failCountdown < 0) [[likely]] {
        int k = BucketFor(size + headerSize);
        Bucket *bucket = &cache->buckets[k];
        Block *block = bucket->firstFree;
        if (block != nullptr) [[likely]] {
            bucket->firstFree = block->nextFree;
            bucket->numFree--;
            bucket->numRemoves++;
            bucket->totalAssigned += static_cast<int64_t>(size);
            return SetHeader(block, k, size);
        }
    }
    return AllocSlow(size);
}

// Without a cache of its own (the system refused one) a freeing thread hands
// the block straight to the shared cache.
[[gnu::cold]] static void FreeToShared(Block *block, int k)
{
    PushSegment(&sharedCache, k, block, block, 1);
}

[[gnu::noinline]] static void FreeSlow(Block *block, int k, int64_t size)
{
    AllocCache *cache = GetCache();
    if (k == largeBucket) {
        if (cache != nullptr) {
            cache->totalLarge -= size;
        }
        free(block);
        return;
    }
    if (cache == nullptr) [[unlikely]] {
        FreeToShared(block, k);
        return;
    }
    Bucket *bucket = &cache->buckets[k];
    block->nextFree = bucket->firstFree;
    bucket->firstFree = block;
    bucket->numFree++;
    bucket->numInserts++;
    bucket->totalAssigned -= size;
    if (bucket->numFree > bucketInfo[k].maxBlocks) {
        PutBlocks(cache, k, bucketInfo[k].numMove);
    }
}

// A small block into a bucket below its limit, inline; the rest in FreeSlow.
void MoxpFree(void *ptr)
{
    if (ptr == nullptr) {
        return;
    }
    Block *block = CheckBlock(ptr);
    int k = block->header.bucket;
    int64_t size = static_cast<int64_t>(block->header.requestSize);
    AllocCache *cache = threadCache;
    if (k != largeBucket && cache != nullptr) [[likely]] {
        Bucket *bucket = &cache->buckets[k];
        if (bucket->numFree < bucketInfo[k].maxBlocks) [[likely]] {
            block->nextFree = bucket->firstFree;
            bucket->firstFree = block;
            bucket->numFree++;
            bucket->numInserts++;
            bucket->totalAssigned -= size;
            return;
        }
    }
    FreeSlow(block, k, size);
}

// Whether size still belongs to bucket k and not to a smaller one.
static inline bool StaysInBucket(int k, size_t size)
{
    size_t needed = size + headerSize;
    return needed <= bucketInfo[k].blockSize && (k == 0 || needed > bucketInfo[k - 1].blockSize);
}

[[gnu::noinline]] static void *ReallocSlow(void *ptr, size_t size)
{
    CheckRequest(size);
    Block *block = CheckBlock(ptr);
    int k = block->header.bucket;
    size_t oldSize = block->header.requestSize;
    int64_t delta = static_cast<int64_t>(size) - static_cast<int64_t>(oldSize);
    AllocCache *cache = GetCache();
    if (cache == nullptr || InjectedFailure(cache)) [[unlikely]] {
        return nullptr;
    }
    if (k < largeBucket) {
        if (StaysInBucket(k, size)) {
            block->header.requestSize = size;
            cache->buckets[k].totalAssigned += delta;
            return ptr;
        }
    } else if (size > maxSmallRequest) {
        Block *newBlock = static_cast<Block *>(realloc(block, size + headerSize));
        if (newBlock == nullptr) {
            return nullptr;
        }
        cache->totalLarge += delta;
        return SetHeader(newBlock, largeBucket, size);
    }
    void *newPtr = AllocFrom(cache, size);
    if (newPtr == nullptr) {
        return nullptr;
    }
    memcpy(newPtr, ptr, oldSize < size ? oldSize : size);
    MoxpFree(ptr);
    return newPtr;
}

// Stays in place while the new size still belongs to the block's bucket;
// large blocks stay large through the system.
void *MoxpRealloc(void *ptr, size_t size)
{
    if (ptr == nullptr) {
        return MoxpAlloc(size);
    }
    Block *block = CheckBlock(ptr);
    int k = block->header.bucket;
    AllocCache *cache = threadCache;
    if (k < largeBucket && size <= maxSmallRequest && cache != nullptr && cache->failCountdown < 0
            && StaysInBucket(k, size)) [[likely]] {
        int64_t delta = static_cast<int64_t>(size) - static_cast<int64_t>(block->header.requestSize);
        cache->buckets[k].totalAssigned += delta;
        block->header.requestSize = size;
        return ptr;
    }
    return ReallocSlow(ptr, size);
}

// ---- value records ---------------------------------------------------------------

static inline Mox_Obj *NextRecord(Mox_Obj *objPtr)
{
    return static_cast<Mox_Obj *>(objPtr->internalRep.asPointer);
}

// Refills the cache's empty record list from the shared pool, else with a
// new block of records from the system. Blocks are never given back.
[[gnu::cold, gnu::noinline]] static void GetObjects(AllocCache *cache)
{
    MoxpGlobalLock(MoxGlobalLock::objPool);
    int count = sharedCache.numObjects < objBatch ? sharedCache.numObjects : objBatch;
    if (count > 0) {
        Mox_Obj *last = sharedCache.firstObj;
        for (int i = 1; i < count; i++) {
            last = NextRecord(last);
        }
        cache->firstObj = sharedCache.firstObj;
        sharedCache.firstObj = NextRecord(last);
        last->internalRep.asPointer = nullptr;
        sharedCache.numObjects -= count;
        cache->numObjects = count;
    }
    MoxpGlobalUnlock(MoxGlobalLock::objPool);
    if (count > 0) {
        return;
    }
    Mox_Obj *records = static_cast<Mox_Obj *>(malloc(objBatch * sizeof(Mox_Obj)));
    if (records == nullptr) {
        Mox_Panic("alloc: could not allocate %d new objects", objBatch);
    }
    for (int i = 0; i < objBatch - 1; i++) {
        records[i].internalRep.asPointer = &records[i + 1];
    }
    records[objBatch - 1].internalRep.asPointer = nullptr;
    cache->firstObj = records;
    cache->numObjects = objBatch;
}

// Moves count records from the head of the cache's list to the shared pool.
static void PutObjects(AllocCache *cache, int count)
{
    Mox_Obj *first = cache->firstObj;
    Mox_Obj *last = first;
    for (int i = 1; i < count; i++) {
        last = NextRecord(last);
    }
    cache->firstObj = NextRecord(last);
    cache->numObjects -= count;
    MoxpGlobalLock(MoxGlobalLock::objPool);
    last->internalRep.asPointer = sharedCache.firstObj;
    sharedCache.firstObj = first;
    sharedCache.numObjects += count;
    MoxpGlobalUnlock(MoxGlobalLock::objPool);
}

Mox_Obj *MoxAllocObjRecord()
{
    AllocCache *cache = GetCache();
    if (cache == nullptr) [[unlikely]] {
        Mox_Panic("alloc: could not allocate %d new objects", objBatch);
    }
    if (cache->numObjects == 0) [[unlikely]] {
        GetObjects(cache);
    }
    Mox_Obj *objPtr = cache->firstObj;
    cache->firstObj = NextRecord(objPtr);
    cache->numObjects--;
    return objPtr;
}

void MoxFreeObjRecord(Mox_Obj *objPtr)
{
#ifdef MOX_DEBUG
    memset(objPtr, 0xDB, sizeof(Mox_Obj));
#endif
    AllocCache *cache = GetCache();
    if (cache == nullptr) [[unlikely]] {
        MoxpGlobalLock(MoxGlobalLock::objPool);
        objPtr->internalRep.asPointer = sharedCache.firstObj;
        sharedCache.firstObj = objPtr;
        sharedCache.numObjects++;
        MoxpGlobalUnlock(MoxGlobalLock::objPool);
        return;
    }
    objPtr->internalRep.asPointer = cache->firstObj;
    cache->firstObj = objPtr;
    cache->numObjects++;
    if (cache->numObjects > objHighWater) {
        PutObjects(cache, objBatch);
    }
}

// ---- caches at thread exit and finalisation -------------------------------------------

void MoxFreeAllocCache(void *cacheData)
{
    AllocCache *cache = static_cast<AllocCache *>(cacheData);
    for (int k = 0; k < numBuckets; k++) {
        if (cache->buckets[k].numFree > 0) {
            PutBlocks(cache, k, cache->buckets[k].numFree);
        }
    }
    if (cache->numObjects > 0) {
        PutObjects(cache, cache->numObjects);
    }
    MoxpGlobalLock(MoxGlobalLock::allocList);
    AllocCache **linkPtr = &sharedCache.next;
    while (*linkPtr != nullptr && *linkPtr != cache) {
        linkPtr = &(*linkPtr)->next;
    }
    if (*linkPtr == cache) {
        *linkPtr = cache->next;
    }
    MoxpGlobalUnlock(MoxGlobalLock::allocList);
    if (threadCache == cache) {
        threadCache = nullptr;
    }
    free(cache);
}

void MoxFinalizeThreadAlloc()
{
    AllocCache *cache = threadCache;
    if (cache == nullptr) {
        return;
    }
    MoxpSetAllocCache(nullptr);
    MoxFreeAllocCache(cache);
}

void MoxFinalizeThreadAllocSubsystem()
{
    MoxFinalizeThreadAlloc();
}

MoxAllocCounts MoxGetAllocCounts(int bucket)
{
    AllocCache *cache = threadCache;
    MoxAllocCounts counts = {0, 0};
    if (bucket < 0) {
        counts.threadFree = cache != nullptr ? cache->numObjects : 0;
        MoxpGlobalLock(MoxGlobalLock::objPool);
        counts.sharedFree = sharedCache.numObjects;
        MoxpGlobalUnlock(MoxGlobalLock::objPool);
        return counts;
    }
    counts.threadFree = cache != nullptr ? cache->buckets[bucket].numFree : 0;
    counts.sharedFree = LoadCount(&sharedCache.buckets[bucket].numFree);
    return counts;
}

// One sublist per cache, the shared cache first: its name ("shared" or
// "thread" and the owner's identifier), then one element per bucket. Names
// are plain words and bucket elements are numbers in braces, so the list text
// is written directly. Other threads' counters are read as they stand; the
// list lock only keeps their caches alive.
extern "C" void Mox_GetMemoryInfo(Mox_DString *dsPtr)
{
    char text[200];
    MoxpGlobalLock(MoxGlobalLock::allocList);
    for (AllocCache *cache = firstCache; cache != nullptr; cache = cache->next) {
        bool needSpace = dsPtr->length > 0 && dsPtr->text[dsPtr->length - 1] != '{'
                && dsPtr->text[dsPtr->length - 1] != ' ';
        if (cache == &sharedCache) {
            snprintf(text, sizeof text, "%s{shared", needSpace ? " " : "");
        } else {
            snprintf(text, sizeof text, "%s{thread%p", needSpace ? " " : "", static_cast<void *>(cache->owner));
        }
        Mox_DStringAppend(dsPtr, text, -1);
        for (int k = 0; k < numBuckets; k++) {
            const Bucket *bucket = &cache->buckets[k];
            snprintf(text, sizeof text, " {%lu %ld %ld %ld %ld %ld %ld}",
                    static_cast<unsigned long>(bucketInfo[k].blockSize), static_cast<long>(bucket->numFree),
                    static_cast<long>(bucket->numRemoves), static_cast<long>(bucket->numInserts),
                    static_cast<long>(bucket->totalAssigned), static_cast<long>(bucket->numLocks),
                    static_cast<long>(bucket->numWaits));
            Mox_DStringAppend(dsPtr, text, -1);
        }
        Mox_DStringAppend(dsPtr, "}", 1);
    }
    MoxpGlobalUnlock(MoxGlobalLock::allocList);
}

#endif  // MOX_SYSTEM_ALLOC

// ---- the public entry points ---------------------------------------------------------------

extern "C" void *Mox_Alloc(size_t size)
{
    void *ptr = MoxpAlloc(size);
    if (ptr == nullptr) [[unlikely]] {
        Mox_Panic("unable to alloc %zu bytes", size);
    }
    return ptr;
}

extern "C" void *Mox_AttemptAlloc(size_t size) { return MoxpAlloc(size); }
extern "C" void Mox_Free(void *ptr) { MoxpFree(ptr); }

extern "C" void *Mox_Realloc(void *ptr, size_t size)
{
    void *newPtr = MoxpRealloc(ptr, size);
    if (newPtr == nullptr) [[unlikely]] {
        Mox_Panic("unable to realloc %zu bytes", size);
    }
    return newPtr;
}

extern "C" void *Mox_AttemptRealloc(void *ptr, size_t size) { return MoxpRealloc(ptr, size); }
extern "C" void *Mox_DbAlloc(size_t size, const char *, int) { return Mox_Alloc(size); }
extern "C" void Mox_DbFree(void *ptr, const char *, int) { MoxpFree(ptr); }
extern "C" void *Mox_DbRealloc(void *ptr, size_t size, const char *, int) { return Mox_Realloc(ptr, size); }
