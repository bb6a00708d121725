// alloc.cpp: the library allocator against the system's malloc and free.
//
// Pair: one block allocated and freed at once (the free-list fast path).
// Batch: 512 blocks held, then freed in allocation order, so lists grow past
// the per-thread limit and batches move to and from the shared cache.
// Records: value records from the per-thread pool against malloc of 48 bytes.
// The threaded runs give every thread the same loop at once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "moxInt.h"

namespace {

constexpr int batchSize = 512;

struct MoxHeap {
    static void *Alloc(size_t size) { return Mox_Alloc(size); }
    static void Free(void *ptr) { Mox_Free(ptr); }
};

struct SystemHeap {
    static void *Alloc(size_t size) { return malloc(size); }
    static void Free(void *ptr) { free(ptr); }
};

template <typename Heap>
void Pair(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *ptr = Heap::Alloc(size);
        benchmark::DoNotOptimize(ptr);
        Heap::Free(ptr);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Heap>
void Batch(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    void *blocks[batchSize];
    for (auto _ : state) {
        for (void *&ptr : blocks) {
            ptr = Heap::Alloc(size);
            benchmark::DoNotOptimize(ptr);
        }
        for (void *ptr : blocks) {
            Heap::Free(ptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * batchSize);
}

void MoxRecords(benchmark::State &state)
{
    Mox_Obj *records[batchSize];
    for (auto _ : state) {
        for (Mox_Obj *&objPtr : records) {
            objPtr = MoxAllocObjRecord();
            benchmark::DoNotOptimize(objPtr);
        }
        for (Mox_Obj *objPtr : records) {
            MoxFreeObjRecord(objPtr);
        }
    }
    state.SetItemsProcessed(state.iterations() * batchSize);
}

void SystemRecords(benchmark::State &state)
{
    void *records[batchSize];
    for (auto _ : state) {
        for (void *&ptr : records) {
            ptr = malloc(sizeof(Mox_Obj));
            benchmark::DoNotOptimize(ptr);
        }
        for (void *ptr : records) {
            free(ptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * batchSize);
}

void Sizes(benchmark::internal::Benchmark *bench)
{
    for (int size : {16, 64, 256, 1024, 4096}) {
        bench->Arg(size);
    }
}

}  // namespace

BENCHMARK(Pair<MoxHeap>)->Apply(Sizes);
BENCHMARK(Pair<SystemHeap>)->Apply(Sizes);
BENCHMARK(Batch<MoxHeap>)->Apply(Sizes);
BENCHMARK(Batch<SystemHeap>)->Apply(Sizes);
BENCHMARK(Pair<MoxHeap>)->Arg(64)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(Pair<SystemHeap>)->Arg(64)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(Batch<MoxHeap>)->Arg(64)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(Batch<SystemHeap>)->Arg(64)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(MoxRecords);
BENCHMARK(SystemRecords);
BENCHMARK(MoxRecords)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(SystemRecords)->ThreadRange(2, 8)->UseRealTime();
