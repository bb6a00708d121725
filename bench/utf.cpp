// utf.cpp: counting characters, glob matching, case conversion and dynamic
// strings.
//
// Count: Mox_NumUtfChars over ASCII and over mixed-width text.
// GlobLiteral: "*needle*" over a long text without the needle (the star
// cruises to each candidate first character).
// GlobManyStars: "*a*a...*b" against n letters a; the time per subject byte
// must stay flat as n grows (the matcher never revisits earlier stars).
// ToLower: in-place conversion of mixed-width text.
// DStringAppend: n pieces of 7 bytes; the first 199 bytes use no heap.
#include <benchmark/benchmark.h>

#include <string>

#include "moxInt.h"

namespace {

std::string MixedText(size_t numBytes)
{
    std::string text;
    while (text.size() < numBytes) {
        text += "Hello w\xC3\xB6rld \xE2\x82\xAC ";
    }
    return text;
}

void Count(benchmark::State &state)
{
    std::string text = state.range(0) ? MixedText(1 << 16) : std::string(1 << 16, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_NumUtfChars(text.c_str(), static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Count)->Arg(0)->Arg(1);

void GlobLiteral(benchmark::State &state)
{
    std::string text = MixedText(1 << 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_StringCaseMatch(text.c_str(), "*Hello world*", static_cast<int>(state.range(0))));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(GlobLiteral)->Arg(0)->Arg(1);

void GlobManyStars(benchmark::State &state)
{
    std::string pattern;
    for (int i = 0; i < 20; i++) {
        pattern += "*a";
    }
    pattern += "*b";
    std::string subject(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_StringMatch(subject.c_str(), pattern.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(GlobManyStars)->Arg(1000)->Arg(100000);

void ToLower(benchmark::State &state)
{
    std::string text = MixedText(1 << 16);
    std::string work;
    for (auto _ : state) {
        work = text;
        benchmark::DoNotOptimize(Mox_UtfToLower(work.data()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(ToLower);

void DStringAppend(benchmark::State &state)
{
    int numPieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Mox_DString ds;
        Mox_DStringInit(&ds);
        for (int i = 0; i < numPieces; i++) {
            Mox_DStringAppend(&ds, "abcdefg", 7);
        }
        benchmark::DoNotOptimize(ds.text);
        Mox_DStringFree(&ds);
    }
    state.SetItemsProcessed(state.iterations() * numPieces);
}
BENCHMARK(DStringAppend)->Arg(20)->Arg(10000);

}  // namespace
