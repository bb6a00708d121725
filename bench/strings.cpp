// strings.cpp: appends, indexing and printf into values.
//
// Append: n pieces of 7 bytes appended one by one to a fresh value; the time
// per piece must stay flat as n grows (over-allocation keeps appends linear).
// AppendToCharacters: the same onto a value that holds a 16-bit array.
// Index: every character of a mixed-width text by Mox_GetUniChar.
// Printf: a typical message against snprintf into a stack buffer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "moxInt.h"

namespace {

void Append(benchmark::State &state)
{
    int numPieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Mox_Obj *obj = Mox_NewObj();
        Mox_IncrRefCount(obj);
        for (int i = 0; i < numPieces; i++) {
            Mox_AppendToObj(obj, "abcdefg", 7);
        }
        benchmark::DoNotOptimize(obj->stringRep);
        Mox_DecrRefCount(obj);
    }
    state.SetItemsProcessed(state.iterations() * numPieces);
}
BENCHMARK(Append)->Arg(100)->Arg(10000)->Arg(1000000);

void AppendToCharacters(benchmark::State &state)
{
    int numPieces = static_cast<int>(state.range(0));
    const Mox_UniChar start[] = {0x4E2D, 0};
    for (auto _ : state) {
        Mox_Obj *obj = Mox_NewUnicodeObj(start, 1);
        Mox_IncrRefCount(obj);
        for (int i = 0; i < numPieces; i++) {
            Mox_AppendToObj(obj, "ab\xC3\xA9", 4);
        }
        benchmark::DoNotOptimize(Mox_GetCharLength(obj));
        Mox_DecrRefCount(obj);
    }
    state.SetItemsProcessed(state.iterations() * numPieces);
}
BENCHMARK(AppendToCharacters)->Arg(100)->Arg(10000)->Arg(1000000);

void Index(benchmark::State &state)
{
    Mox_Obj *obj = Mox_NewObj();
    Mox_IncrRefCount(obj);
    for (int i = 0; i < 1000; i++) {
        Mox_AppendToObj(obj, "a\xC3\xA9\xE4\xB8\xAD", -1);
    }
    int numChars = Mox_GetCharLength(obj);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < numChars; i++) {
            sum += Mox_GetUniChar(obj, i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * numChars);
    Mox_DecrRefCount(obj);
}
BENCHMARK(Index);

void Printf(benchmark::State &state)
{
    for (auto _ : state) {
        Mox_Obj *obj = Mox_ObjPrintf("expected integer but got \"%s\" at %d (%lu)", "abc", 42, 7ul);
        Mox_IncrRefCount(obj);
        benchmark::DoNotOptimize(obj->stringRep);
        Mox_DecrRefCount(obj);
    }
}
BENCHMARK(Printf);

void LibraryPrintf(benchmark::State &state)
{
    char buffer[128];
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "expected integer but got \"%s\" at %d (%lu)", "abc", 42, 7ul);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(LibraryPrintf);

}  // namespace
