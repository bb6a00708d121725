// regexp.cpp: compiling and matching regular expressions.
//
// Compile: patterns with and without Unicode classes (the class tables are
// built once per process). Search: a literal and a class pattern over a long
// text whose only match is at the end. ShortMatch: the cost of one call on a
// short text. Dissect: submatches over long runs.
#include <benchmark/benchmark.h>

#include <string>

#include "moxRegInt.h"

namespace {

std::u16string Wide(const char *text) { return std::u16string(text, text + strlen(text)); }

const Mox_UniChar *Units(const std::u16string &text) { return reinterpret_cast<const Mox_UniChar *>(text.data()); }

const char *const compilePatterns[] = {"fox", "(\\w+)\\s+(\\w+)", "[[:alpha:]]+", "(a|b)*c{2,5}"};

void Compile(benchmark::State &state)
{
    std::u16string pattern = Wide(compilePatterns[state.range(0)]);
    for (auto _ : state) {
        CompiledRegex re;
        int status = MoxReComp(&re, Units(pattern), pattern.size(), MOX_REG_ADVANCED);
        benchmark::DoNotOptimize(status);
        MoxReFree(&re);
    }
    state.SetLabel(compilePatterns[state.range(0)]);
}
BENCHMARK(Compile)->DenseRange(0, 3);

std::u16string LongText()
{
    std::u16string text;
    for (int i = 0; i < 10000; i++) text += u"lorem ipsum dolor sit amet ";
    return text + u"foo@bar.com";
}

const char *const searchPatterns[] = {"bar\\.com", "[a-z]+@[a-z]+\\.com", "(\\w+)@(\\w+)\\.com"};

void Search(benchmark::State &state)
{
    std::u16string pattern = Wide(searchPatterns[state.range(0)]);
    std::u16string text = LongText();
    CompiledRegex re;
    if (MoxReComp(&re, Units(pattern), pattern.size(), MOX_REG_ADVANCED) != MOX_REG_OKAY) {
        state.SkipWithError("compile failed");
        return;
    }
    MatchRange ranges[3];
    for (auto _ : state) {
        int status = MoxReExec(&re, Units(text), text.size(), nullptr, re.nsub + 1, ranges, 0);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
    state.SetLabel(searchPatterns[state.range(0)]);
    MoxReFree(&re);
}
BENCHMARK(Search)->DenseRange(0, 2);

// A short pattern on a short text: the per-call set-up dominates.
void ShortMatch(benchmark::State &state)
{
    std::u16string pattern = Wide("(\\w+) fox");
    std::u16string text = Wide("the quick brown fox jumps over the lazy dog");
    CompiledRegex re;
    if (MoxReComp(&re, Units(pattern), pattern.size(), MOX_REG_ADVANCED) != MOX_REG_OKAY) {
        state.SkipWithError("compile failed");
        return;
    }
    MatchRange ranges[2];
    for (auto _ : state) {
        int status = MoxReExec(&re, Units(text), text.size(), nullptr, state.range(0), ranges, 0);
        benchmark::DoNotOptimize(status);
    }
    MoxReFree(&re);
}
BENCHMARK(ShortMatch)->Arg(0)->Arg(2);

void DissectRun(benchmark::State &state)
{
    std::u16string pattern = Wide("(a)*b");
    std::u16string text(static_cast<size_t>(state.range(0)), u'a');
    text += u'b';
    CompiledRegex re;
    if (MoxReComp(&re, Units(pattern), pattern.size(), MOX_REG_ADVANCED) != MOX_REG_OKAY) {
        state.SkipWithError("compile failed");
        return;
    }
    MatchRange ranges[2];
    for (auto _ : state) {
        int status = MoxReExec(&re, Units(text), text.size(), nullptr, 2, ranges, 0);
        benchmark::DoNotOptimize(status);
    }
    state.SetComplexityN(state.range(0));
    MoxReFree(&re);
}
BENCHMARK(DissectRun)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

}  // namespace
