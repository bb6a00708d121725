// The library allocator: block headers and buckets, reallocation, batches
// between thread caches and the shared cache, value-record pools, statistics
// text and the panics on misuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "moxInt.h"

namespace {

#ifdef MOX_SYSTEM_ALLOC
// Being a constant and not a macro test in each body, both sides of an expectation such as
// systemAlloc ? 10 : c.bucket are compiled in either build.
constexpr bool systemAlloc = true;
#else
constexpr bool systemAlloc = false;
#endif

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so it belongs at the top
// of the test body. Inside a RunInThread lambda it would leave just the lambda.
#define SKIP_UNDER_SYSTEM_ALLOC()                                                              \
    if (systemAlloc) {                                                                         \
        GTEST_SKIP() << "MOX_SYSTEM_ALLOC sends every block to malloc: there are no buckets"; \
    }

// Runs f in a new joinable thread and waits for it.
template <typename F>
void RunInThread(F f)
{
    Mox_ThreadId id;
    // The captureless lambda converts to the plain function pointer the call wants and gets f back
    // through clientData. That pointer refers to this frame, so the join below must come before
    // the return. A failed ASSERT here leaves RunInThread but not the calling test.
    ASSERT_EQ(Mox_CreateThread(&id, [](void *clientData) { (*static_cast<F *>(clientData))(); }, &f,
                      MOX_THREAD_STACK_DEFAULT, MOX_THREAD_JOINABLE),
            MOX_OK);
    int status = -1;
    ASSERT_EQ(Mox_JoinThread(id, &status), MOX_OK);
}

// The 16 bytes in front of a block are its header. The tests read the marker 0xEF from bytes 0 and
// 3, the bucket from byte 1 and the requested size from bytes 8 to 15. A change of that layout
// must be made here and in FreeingAForeignPointerPanics.
const uint8_t *HeaderOf(const void *ptr) { return static_cast<const uint8_t *>(ptr) - 16; }
int BucketOf(const void *ptr) { return HeaderOf(ptr)[1]; }
uint64_t RequestOf(const void *ptr)
{
    uint64_t size;
    // Copied bytewise, so the read depends neither on alignment nor on the type the allocator used
    // to store the field.
    memcpy(&size, HeaderOf(ptr) + 8, sizeof size);
    return size;
}

std::string MemoryInfo()
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_GetMemoryInfo(&ds);
    // The text has to be copied out before Mox_DStringFree, after which ds.text must not be read.
    std::string text(ds.text, ds.length);
    Mox_DStringFree(&ds);
    return text;
}

std::string ThreadName(Mox_ThreadId id)
{
    char name[64];
    // Has to print exactly the label the statistics use for a thread, because the callers find a
    // cache by comparing this text.
    snprintf(name, sizeof name, "thread%p", static_cast<void *>(id));
    return name;
}

// The top-level sublists of the statistics text.
std::vector<std::string> CacheSublists(const std::string &text)
{
    std::vector<std::string> lists;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        // The increment happens at each opening brace, whatever the comparison gives, so depth
        // stays right for nested lists. For "{a {1 2}} {b}" the result is "a {1 2}" and "b": the
        // inner pair moves depth from 1 to 2 and back without starting or ending an element.
        if (text[i] == '{' && depth++ == 0) {
            start = i + 1;
        } else if (text[i] == '}' && --depth == 0) {
            lists.push_back(text.substr(start, i - start));
        }
    }
    return lists;
}

}  // namespace

TEST(MoxThreadAlloc, HeaderRecordsBucketAndRequestedSize)
{
    // Bucket k holds blocks of 32 << k bytes including the header, so it serves requests up to (32
    // << k) - 16. That gives 16, 48 and 112 for buckets 0 to 2 and 16368 for bucket 9, and the
    // sizes sit on both sides of such limits. Bucket 10 marks a block too large for the ten
    // buckets.
    struct Case {
        size_t size;
        int bucket;
    } cases[] = {
        {0, 0}, {16, 0}, {17, 1}, {48, 1}, {49, 2}, {112, 2}, {113, 3}, {1008, 5},
        {8176, 8}, {8177, 9}, {16368, 9}, {16369, 10}, {100000, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        void *ptr = Mox_Alloc(c.size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 16, 0u);
        EXPECT_EQ(HeaderOf(ptr)[0], 0xEF);
        EXPECT_EQ(HeaderOf(ptr)[3], 0xEF);
        // With MOX_SYSTEM_ALLOC even the smallest block carries the mark of a large one, while the
        // rest of the header is the same in both builds.
        EXPECT_EQ(BucketOf(ptr), systemAlloc ? 10 : c.bucket);
        EXPECT_EQ(RequestOf(ptr), c.size);
        // Writes the whole requested size, so a block that is shorter than its header says would
        // damage its neighbour.
        memset(ptr, 0x5A, c.size);
        Mox_Free(ptr);
    }
}

TEST(MoxThreadAlloc, ReallocKeepsContentsAndStaysInPlaceWithinItsBucket)
{
    // A block stays where it is when the new size plus 16 still belongs to its bucket. From 40
    // bytes (bucket 1, 64-byte blocks), 33 needs 49 bytes and stays, while 10 needs 26, fits a
    // 32-byte block and moves down to bucket 0. In the same way 16368 to 8177 stays, because 8193
    // is just over the 8192 of bucket 8.
    struct Case {
        size_t from;
        size_t to;
        bool inPlace;  // the caching allocator's promise
        int bucket;
    } cases[] = {
        {10, 16, true, 0},  {20, 16, false, 0}, {20, 40, true, 1},     {40, 33, true, 1},
        {40, 10, false, 0}, {0, 16, true, 0},   {16368, 8177, true, 9}, {16368, 16369, false, 10},
        {20000, 30000, false, 10}, {30000, 100, false, 2}, {16369, 16368, false, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        unsigned char *ptr = static_cast<unsigned char *>(Mox_Alloc(c.from));
        for (size_t i = 0; i < c.from; i++) {
            // Since 7 is odd, the pattern takes all 256 byte values before it repeats, so contents
            // copied to a shifted position are noticed.
            ptr[i] = static_cast<unsigned char>(i * 7);
        }
        unsigned char *newPtr = static_cast<unsigned char *>(Mox_Realloc(ptr, c.to));
        // A false inPlace makes no demand: the block may move or not. This matters for 20000 to
        // 30000, where the system's realloc may be able to grow the block where it is.
        if (!systemAlloc && c.inPlace) {
            EXPECT_EQ(newPtr, ptr);
        }
        EXPECT_EQ(BucketOf(newPtr), systemAlloc ? 10 : c.bucket);
        EXPECT_EQ(RequestOf(newPtr), c.to);
        // Only the shorter of the two lengths is defined after a reallocation; bytes gained by
        // growing have no promised value.
        size_t kept = c.from < c.to ? c.from : c.to;
        for (size_t i = 0; i < kept; i++) {
            ASSERT_EQ(newPtr[i], static_cast<unsigned char>(i * 7)) << "byte " << i;
        }
        memset(newPtr, 0, c.to);
        Mox_Free(newPtr);
    }
}

TEST(MoxThreadAlloc, ReallocOfNullAllocatesAndFreeOfNullIsIgnored)
{
    void *ptr = Mox_Realloc(nullptr, 24);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(RequestOf(ptr), 24u);
    Mox_Free(ptr);
    Mox_Free(nullptr);
    Mox_DbFree(nullptr, __FILE__, __LINE__);
}

TEST(MoxThreadAlloc, DbTwinsBehaveTheSame)
{
    void *ptr = Mox_DbAlloc(20, __FILE__, __LINE__);
    // 20 bytes and the 16-byte header make 36, which needs a 64-byte block, hence bucket 1.
    EXPECT_EQ(BucketOf(ptr), systemAlloc ? 10 : 1);
    ptr = Mox_DbRealloc(ptr, 100, __FILE__, __LINE__);
    EXPECT_EQ(RequestOf(ptr), 100u);
    Mox_DbFree(ptr, __FILE__, __LINE__);
}

TEST(MoxThreadAlloc, FreedBlockIsReusedFirst)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    // A new thread starts with an empty cache, so no block left by an earlier test can be handed
    // out in place of first. Requests of 100 and 90 bytes need 116 and 106 with the header, and
    // both fall in bucket 2.
    RunInThread([] {
        void *first = Mox_Alloc(100);
        Mox_Free(first);
        void *second = Mox_Alloc(90);
        EXPECT_EQ(second, first);
        Mox_Free(second);
    });
}

TEST(MoxThreadAlloc, BlockFreedByAnotherThreadJoinsThatThreadsCache)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    void *ptr = nullptr;
    RunInThread([&] { ptr = Mox_Alloc(100); });
    ASSERT_NE(ptr, nullptr);
    RunInThread([&] {
        Mox_Free(ptr);
        // The count belongs to the calling thread. Its cache held nothing in this bucket before,
        // so the single free block is the one the other thread allocated.
        EXPECT_EQ(MoxGetAllocCounts(2).threadFree, 1);
        void *again = Mox_Alloc(100);
        EXPECT_EQ(again, ptr);
        Mox_Free(again);
    });
}

TEST(MoxThreadAlloc, OverfullBucketMovesBatchToSharedAndAnotherThreadTakesIt)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    // One more than the 512 free blocks a thread keeps in bucket 0, so that the last free alone
    // goes over the limit.
    std::vector<void *> blocks(513);
    RunInThread([&] {
        for (void *&ptr : blocks) {
            ptr = Mox_Alloc(16);
        }
    });
    RunInThread([&] {
        // Earlier tests and exited threads leave blocks in the shared cache, so its count is
        // compared with a reading taken here and not with a fixed number.
        MoxAllocCounts before = MoxGetAllocCounts(0);
        EXPECT_EQ(before.threadFree, 0);
        for (int i = 0; i < 512; i++) {
            Mox_Free(blocks[i]);
        }
        MoxAllocCounts full = MoxGetAllocCounts(0);
        EXPECT_EQ(full.threadFree, 512);
        EXPECT_EQ(full.sharedFree, before.sharedFree);
        // The 513th free block goes over the limit and 256 of them move to the shared cache,
        // leaving 513 - 256 = 257 here.
        Mox_Free(blocks[512]);
        MoxAllocCounts after = MoxGetAllocCounts(0);
        EXPECT_EQ(after.threadFree, 257);
        EXPECT_EQ(after.sharedFree, before.sharedFree + 256);
    });
    RunInThread([&] {
        MoxAllocCounts before = MoxGetAllocCounts(0);
        ASSERT_GE(before.sharedFree, 256);
        void *ptr = Mox_Alloc(16);
        MoxAllocCounts after = MoxGetAllocCounts(0);
        // The empty cache takes a batch of 256 from the shared cache and hands one out, which
        // leaves 255.
        EXPECT_EQ(after.threadFree, 255);
        EXPECT_EQ(after.sharedFree, before.sharedFree - 256);
        Mox_Free(ptr);
    });
}

// A thread that exits hands over a batch larger than the shared cache gives
// out at a time; later takes split it and must still give every block once.
TEST(MoxThreadAlloc, SharedBlocksAreHandedOutOnceWhateverTheBatchSizes)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    std::vector<void *> blocks(600);
    RunInThread([&] {
        for (void *&ptr : blocks) {
            ptr = Mox_Alloc(16);
        }
    });
    int64_t sharedAfterExit = 0;
    RunInThread([&] {
        for (void *ptr : blocks) {
            Mox_Free(ptr);
        }
        // The 513th free sends 256 blocks to the shared cache and leaves 257; the remaining 87
        // frees bring that to 344, which is 600 - 256. Those 344 are the large batch handed over
        // when the thread exits.
        EXPECT_EQ(MoxGetAllocCounts(0).threadFree, 600 - 256);
    });
    // Read after the join, because the exiting thread gives up its free blocks before it can be
    // joined.
    sharedAfterExit = MoxGetAllocCounts(0).sharedFree;
    ASSERT_GE(sharedAfterExit, 600);
    RunInThread([&] {
        std::set<void *> seen;
        std::vector<void *> taken;
        for (int i = 0; i < 700; i++) {
            void *ptr = Mox_Alloc(16);
            // The set's insert reports false for an address it already holds, so a block reachable
            // through two batches shows up here. None is freed inside this loop, which makes any
            // repeated address an error.
            EXPECT_TRUE(seen.insert(ptr).second) << "block handed out twice";
            memset(ptr, 0x33, 16);
            taken.push_back(ptr);
        }
        int64_t fromShared = sharedAfterExit - MoxGetAllocCounts(0).sharedFree;
        // Blocks leave the shared cache in whole batches, and what was taken but not handed out is
        // still in the thread cache. With three batches that is 768 - 700 = 68 blocks.
        EXPECT_EQ(fromShared % 256, 0);
        EXPECT_EQ(fromShared - 700, MoxGetAllocCounts(0).threadFree);
        for (void *ptr : taken) {
            Mox_Free(ptr);
        }
    });
}

TEST(MoxThreadAlloc, LargerFreeBlockIsCutBeforeANewChunk)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    bool sharedServesFirst = false;
    RunInThread([&] {
        // 16000 bytes and the header fit the 16384-byte blocks of bucket 9, the largest bucket.
        void *big = Mox_Alloc(16000);
        Mox_Free(big);
        if (MoxGetAllocCounts(0).sharedFree > 0) {
            sharedServesFirst = true;
            // Leaves only the lambda. The flag carries the result out, since GTEST_SKIP has to be
            // used in the test body to end the test.
            return;
        }
        EXPECT_EQ(MoxGetAllocCounts(9).threadFree, 1);
        void *small = Mox_Alloc(16);
        EXPECT_EQ(small, big);  // the first piece of the cut block
        EXPECT_EQ(MoxGetAllocCounts(9).threadFree, 0);
        // Cutting 16384 bytes into 32-byte blocks gives 512, one of which has just been handed
        // out.
        EXPECT_EQ(MoxGetAllocCounts(0).threadFree, 16384 / 32 - 1);
        Mox_Free(small);
    });
    if (sharedServesFirst) {
        GTEST_SKIP() << "earlier tests left 32-byte blocks in the shared cache, which serves first";
    }
}

TEST(MoxThreadAlloc, ThreadExitMovesItsFreeBlocksToSharedAndDropsItsStatistics)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    int64_t threadFree = 0;
    int64_t sharedBefore = 0;
    Mox_ThreadId threadId = nullptr;
    std::string infoInside;
    RunInThread([&] {
        threadId = Mox_GetCurrentThread();
        void *ptr = Mox_Alloc(100);
        Mox_Free(ptr);
        // Taken while the thread is alive, for its sublist disappears at exit. MemoryInfo may
        // itself use the allocator, so the counts compared after the join are read after it.
        infoInside = MemoryInfo();
        MoxAllocCounts counts = MoxGetAllocCounts(2);
        threadFree = counts.threadFree;
        sharedBefore = counts.sharedFree;
    });
    EXPECT_GT(threadFree, 0);
    EXPECT_EQ(MoxGetAllocCounts(2).sharedFree, sharedBefore + threadFree);
    // The thread has ended by now; its id is used just as text for the search and not as a handle.
    EXPECT_NE(infoInside.find("{" + ThreadName(threadId) + " "), std::string::npos);
    EXPECT_EQ(MemoryInfo().find(ThreadName(threadId)), std::string::npos);
}

// Returns the seven numbers of bucket k of the calling thread's sublist.
static std::vector<long> MyBucket(int k)
{
    // Finds the sublist by the thread's label, then steps from brace to brace, so k = 0 is the
    // first bucket. The numbers are block size, free blocks, removes, inserts, assigned bytes,
    // locks and waits, in that order.
    std::vector<std::string> caches = CacheSublists(MemoryInfo());
    std::string self = ThreadName(Mox_GetCurrentThread());
    for (const std::string &cache : caches) {
        // The added space keeps a label from matching a longer one that begins with the same
        // characters.
        if (cache.rfind(self + " ", 0) != 0) {
            continue;
        }
        size_t open = cache.find('{');
        for (int i = 0; i < k && open != std::string::npos; i++) {
            open = cache.find('{', open + 1);
        }
        std::vector<long> numbers(7);
        if (open != std::string::npos
                && sscanf(cache.c_str() + open + 1, "%ld %ld %ld %ld %ld %ld %ld", &numbers[0], &numbers[1],
                           &numbers[2], &numbers[3], &numbers[4], &numbers[5], &numbers[6])
                        == 7) {
            return numbers;
        }
    }
    // An empty result means no such cache or bucket, or text that did not give seven numbers, so
    // callers check the size before they index.
    return {};
}

TEST(MoxThreadAlloc, MemoryInfoCountsAnAllocationInItsBucket)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    RunInThread([] {
        void *ptr = Mox_Alloc(100);
        // The first allocation has already filled the bucket, so the next one shows as one remove
        // and one free block less.
        std::vector<long> before = MyBucket(2);
        void *other = Mox_Alloc(100);
        std::vector<long> after = MyBucket(2);
        ASSERT_EQ(before.size(), 7u);
        ASSERT_EQ(after.size(), 7u);
        EXPECT_EQ(after[0], 128);
        EXPECT_EQ(after[1], before[1] - 1);    // numFree
        EXPECT_EQ(after[2], before[2] + 1);    // numRemoves
        // The requested 100 bytes are counted, not the 128 of the block, and freeing takes the
        // same 100 off again.
        EXPECT_EQ(after[4], before[4] + 100);  // totalAssigned
        Mox_Free(other);
        std::vector<long> freed = MyBucket(2);
        EXPECT_EQ(freed[3], after[3] + 1);     // numInserts
        EXPECT_EQ(freed[4], before[4]);
        Mox_Free(ptr);
    });
}

TEST(MoxThreadAlloc, MemoryInfoListsSharedFirstThenEveryCacheWithTenBuckets)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    // Gives the calling thread a cache, without which it would have no sublist to look for.
    void *ptr = Mox_Alloc(100);
    std::vector<std::string> caches = CacheSublists(MemoryInfo());
    ASSERT_GE(caches.size(), 2u);
    EXPECT_EQ(caches[0].rfind("shared {32 ", 0), 0u) << caches[0];
    std::string self = ThreadName(Mox_GetCurrentThread());
    const std::string *mine = nullptr;
    for (const std::string &cache : caches) {
        if (cache.rfind(self + " ", 0) == 0) {
            mine = &cache;
        }
    }
    ASSERT_NE(mine, nullptr);
    std::vector<std::string> buckets;
    // A bucket holds no further braces, so the next closing brace ends it.
    for (size_t open = mine->find('{'); open != std::string::npos; open = mine->find('{', open + 1)) {
        buckets.push_back(mine->substr(open + 1, mine->find('}', open) - open - 1));
    }
    ASSERT_EQ(buckets.size(), 10u);
    for (int k = 0; k < 10; k++) {
        unsigned long blockSize;
        long numFree, numRemoves, numInserts, totalAssigned, numLocks, numWaits;
        ASSERT_EQ(sscanf(buckets[k].c_str(), "%lu %ld %ld %ld %ld %ld %ld", &blockSize, &numFree, &numRemoves,
                          &numInserts, &totalAssigned, &numLocks, &numWaits),
                7)
                << buckets[k];
        EXPECT_EQ(blockSize, 32ul << k);
    }
    Mox_Free(ptr);
}

TEST(MoxThreadAlloc, MemoryInfoAppendsAsListElements)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    // An allocation makes sure this thread has a cache, so that a thread's sublist follows the
    // shared one.
    Mox_Free(Mox_Alloc(8));
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_DStringAppend(&ds, "before", -1);
    Mox_GetMemoryInfo(&ds);
    std::string text(ds.text, ds.length);
    Mox_DStringFree(&ds);
    EXPECT_EQ(text.rfind("before {shared {32 ", 0), 0u) << text;
    EXPECT_NE(text.find("} {thread"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
}

TEST(MoxThreadAlloc, ValueRecordsMoveInBatchesOf800AboveTheHighWaterMark)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    // A thread keeps up to 1200 free records and gives away 800 when it passes that. The 1201st
    // free therefore leaves 1201 - 800 = 401, and the last 99 make sure each record is given back.
    std::vector<Mox_Obj *> records(1300);
    RunInThread([&] {
        for (Mox_Obj *&objPtr : records) {
            objPtr = MoxAllocObjRecord();
        }
    });
    RunInThread([&] {
        // Index -1 selects the pool of value records instead of a block bucket.
        MoxAllocCounts before = MoxGetAllocCounts(-1);
        EXPECT_EQ(before.threadFree, 0);
        for (int i = 0; i < 1200; i++) {
            MoxFreeObjRecord(records[i]);
        }
        EXPECT_EQ(MoxGetAllocCounts(-1).threadFree, 1200);
        EXPECT_EQ(MoxGetAllocCounts(-1).sharedFree, before.sharedFree);
        MoxFreeObjRecord(records[1200]);
        EXPECT_EQ(MoxGetAllocCounts(-1).threadFree, 401);
        EXPECT_EQ(MoxGetAllocCounts(-1).sharedFree, before.sharedFree + 800);
        for (int i = 1201; i < 1300; i++) {
            MoxFreeObjRecord(records[i]);
        }
    });
    RunInThread([&] {
        MoxAllocCounts before = MoxGetAllocCounts(-1);
        ASSERT_GE(before.sharedFree, 800);
        Mox_Obj *objPtr = MoxAllocObjRecord();
        // One batch of 800 is fetched for a single request, and 799 of it stay in this cache.
        EXPECT_EQ(MoxGetAllocCounts(-1).threadFree, 799);
        EXPECT_EQ(MoxGetAllocCounts(-1).sharedFree, before.sharedFree - 800);
        MoxFreeObjRecord(objPtr);
    });
}

TEST(MoxThreadAlloc, ValuesMadeInOneThreadAndFreedInAnother)
{
    std::vector<Mox_Obj *> values(3000);
    RunInThread([&] {
        for (Mox_Obj *&objPtr : values) {
            objPtr = Mox_NewObj();
            // A new value starts with no references, so this gives it the one that the main thread
            // drops below to free it.
            Mox_IncrRefCount(objPtr);
        }
    });
    for (Mox_Obj *objPtr : values) {
        EXPECT_EQ(objPtr->refCount, 1);
        Mox_DecrRefCount(objPtr);
    }
}

// Every thread keeps half of what it allocates for the main thread, which
// checks and frees it: blocks cross caches in both directions at once.
TEST(MoxThreadAlloc, ManyThreadsAllocateAndFreeAcrossCaches)
{
    constexpr int numThreads = 6;
    constexpr int perThread = 4000;
    struct Work {
        int seed;
        std::vector<unsigned char *> kept;
    } work[numThreads];
    Mox_ThreadId ids[numThreads];
    for (int t = 0; t < numThreads; t++) {
        work[t].seed = t + 1;
        // Each worker fills its blocks with its own seed, 1 to 6, so memory given to two owners
        // shows a foreign byte when the main thread checks it. The list in kept is written by the
        // worker and read only after its join, so it needs no lock.
        ASSERT_EQ(Mox_CreateThread(&ids[t],
                          [](void *clientData) {
                              Work *w = static_cast<Work *>(clientData);
                              unsigned state = static_cast<unsigned>(w->seed);
                              for (int i = 0; i < perThread; i++) {
                                  state = state * 1103515245u + 12345u;
                                  // Gives sizes from 1 to 3000. The shift drops the low bits,
                                  // which repeat after short periods in a generator of this kind.
                                  // The sequence depends on the seed alone, so each run asks for
                                  // the same sizes.
                                  size_t size = (state >> 8) % 3000 + 1;
                                  unsigned char *ptr = static_cast<unsigned char *>(Mox_Alloc(size));
                                  memset(ptr, w->seed, size);
                                  if (i % 2 == 0) {
                                      w->kept.push_back(ptr);
                                  } else {
                                      Mox_Free(ptr);
                                  }
                              }
                          },
                          &work[t], MOX_THREAD_STACK_DEFAULT, MOX_THREAD_JOINABLE),
                MOX_OK);
    }
    for (int t = 0; t < numThreads; t++) {
        ASSERT_EQ(Mox_JoinThread(ids[t], nullptr), MOX_OK);
        for (unsigned char *ptr : work[t].kept) {
            // The header still knows the size, so kept needs to hold only the pointers.
            size_t size = RequestOf(ptr);
            for (size_t i = 0; i < size; i++) {
                ASSERT_EQ(ptr[i], work[t].seed);
            }
            Mox_Free(ptr);
        }
    }
}

TEST(MoxThreadAlloc, AttemptFormsGiveNullWhenTheSystemRefuses)
{
    if (systemAlloc) {
        GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes instead of returning null";
    }
    // Far more than any system can provide, yet adding the 16-byte header does not overflow. The
    // request thus reaches malloc and is refused, unlike the sizes in
    // SizesThatOverflowTheHeaderPanic.
    size_t impossible = SIZE_MAX / 2;
    EXPECT_EQ(Mox_AttemptAlloc(impossible), nullptr);
    char *ptr = static_cast<char *>(Mox_Alloc(40));
    strcpy(ptr, "still here");
    EXPECT_EQ(Mox_AttemptRealloc(ptr, impossible), nullptr);
    EXPECT_STREQ(ptr, "still here");
    Mox_Free(ptr);
}

TEST(MoxThreadAlloc, InjectedFailureHitsOnlyTheNthAllocationOfTheThread)
{
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        // The argument is the number of allocations that still succeed before the one that fails.
        // With n = 2, blocks 0 and 1 are given, block 2 is null and blocks 3 to 5 are given again.
        // Even positions ask for large blocks and odd ones for small, so both paths are hit.
        MoxSetAllocFailure(n);
        void *blocks[6];
        for (int i = 0; i < 6; i++) {
            blocks[i] = Mox_AttemptAlloc(i % 2 ? 40 : 20000);  // small and large alike
            EXPECT_EQ(blocks[i] == nullptr, i == n);
        }
        for (void *ptr : blocks) {
            Mox_Free(ptr);
        }
    }
    // Arms the failure in the main thread alone; it stays pending while the other thread
    // allocates, and -1 below clears it.
    MoxSetAllocFailure(0);
    bool otherFailed = true;
    RunInThread([&] {
        void *ptr = Mox_AttemptAlloc(40);
        otherFailed = ptr == nullptr;
        Mox_Free(ptr);
    });
    EXPECT_FALSE(otherFailed);
    MoxSetAllocFailure(-1);
    void *ptr = Mox_AttemptAlloc(40);
    EXPECT_NE(ptr, nullptr);
    Mox_Free(ptr);
}

TEST(MoxThreadAlloc, InjectedReallocFailureLeavesTheBlockIntact)
{
    // From a 20-byte block, 24 bytes need 40 with the header and stay in bucket 1. Even this case,
    // which needs no new memory, has to count as an allocation and fail.
    const size_t newSizes[] = {24, 100, 20000};  // in place, new bucket, large
    for (size_t newSize : newSizes) {
        SCOPED_TRACE(newSize);
        char *ptr = static_cast<char *>(Mox_Alloc(20));
        strcpy(ptr, "keep me");
        MoxSetAllocFailure(0);
        EXPECT_EQ(Mox_AttemptRealloc(ptr, newSize), nullptr);
        EXPECT_STREQ(ptr, "keep me");
        EXPECT_EQ(RequestOf(ptr), 20u);
        // The injected failure is used up by the first attempt, so the same request now succeeds
        // without a reset.
        char *grown = static_cast<char *>(Mox_AttemptRealloc(ptr, newSize));
        ASSERT_NE(grown, nullptr);
        EXPECT_STREQ(grown, "keep me");
        Mox_Free(grown);
    }
}

TEST(MoxThreadAllocDeathTest, InjectedFailurePanicsInTheNonAttemptForms)
{
    // The statement runs in a child process, so the armed failure does not reach the tests that
    // follow.
    EXPECT_DEATH(
            {
                MoxSetAllocFailure(0);
                Mox_Alloc(10);
            },
            "unable to alloc 10 bytes");
    EXPECT_DEATH(
            {
                void *ptr = Mox_Alloc(10);
                MoxSetAllocFailure(0);
                Mox_Realloc(ptr, 4000);
            },
            "unable to realloc 4000 bytes");
}

TEST(MoxThreadAllocDeathTest, FreeingAForeignPointerPanics)
{
    // Memory that did not come from Mox_Alloc. For buffer + 32 the header would start at buffer +
    // 16, so the markers are bytes 16 and 19 and the bucket is byte 17. The two numbers at the end
    // of the message are the marker bytes.
    unsigned char *buffer = static_cast<unsigned char *>(calloc(64, 1));
    EXPECT_DEATH(Mox_Free(buffer + 32), "alloc: invalid block: 0x[0-9a-f]+: 0 0");
    buffer[16] = 0xEF;
    buffer[19] = 0x11;
    EXPECT_DEATH(Mox_Free(buffer + 32), "alloc: invalid block: 0x[0-9a-f]+: ef 11");
    buffer[19] = 0xEF;
    // Both markers are right here, so only the bucket check can refuse the block: 10 is the
    // highest valid value.
    buffer[17] = 11;  // no such bucket
    EXPECT_DEATH(Mox_Realloc(buffer + 32, 8), "alloc: invalid block: 0x[0-9a-f]+: ef ef");
    free(buffer);
}

TEST(MoxThreadAllocDeathTest, FreeingTwicePanics)
{
    SKIP_UNDER_SYSTEM_ALLOC();
    void *ptr = Mox_Alloc(24);
    Mox_Free(ptr);
    // The first free changes the header so that it no longer passes as a block in use. The
    // expected text stops before the marker bytes and so does not depend on what they become.
    EXPECT_DEATH(Mox_Free(ptr), "alloc: invalid block: ");
}

TEST(MoxThreadAllocDeathTest, SizesThatOverflowTheHeaderPanic)
{
    // Adding 16 to SIZE_MAX - 15 wraps to exactly 0, which makes it the smallest size that
    // overflows; SIZE_MAX - 8 would wrap to 7. Such a size panics in the attempt forms too,
    // instead of giving null.
    const char *message = "alloc: request of [0-9]+ bytes is too large for a block header";
    EXPECT_DEATH(Mox_Alloc(SIZE_MAX), message);
    EXPECT_DEATH(Mox_AttemptAlloc(SIZE_MAX - 15), message);
    void *ptr = Mox_Alloc(8);
    EXPECT_DEATH(Mox_Realloc(ptr, SIZE_MAX - 8), message);
    EXPECT_DEATH(Mox_AttemptRealloc(ptr, SIZE_MAX), message);
    Mox_Free(ptr);
}
