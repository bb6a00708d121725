// numbers.cpp: printing doubles and reading numbers, against the C
// library's snprintf and strtod as a yardstick.
//
// Print: Mox_PrintDouble with precision 0 (shortest) and 12 over random bit
// patterns, short decimals (k / 100) and whole numbers.
// Scan: MoxParseNumber over short decimals (kind 0), 17-digit decimals of
// any magnitude (1), integers (2), integers past 64 bits (3) and 17-digit
// decimals of everyday magnitude (4).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "moxInt.h"

namespace {

// The size of each input set. The loops index it with i++ % sampleCount, so inputs are made before
// timing starts and then reused in a cycle. Doubles supplies the printing benchmarks and Texts the
// scanning ones; each call seeds its own generator with a fixed number, so the Mox and C library
// versions work on identical data for the same argument.
constexpr int sampleCount = 4096;

// The enumerators travel as benchmark arguments and are cast back by PrintMox and PrintLibc, so
// the registrations below depend on these values.
enum Sample { randomBits, shortDecimals, wholeNumbers };

std::vector<double> Doubles(Sample sample)
{
    std::mt19937_64 rng(12345);
    std::vector<double> values;
    while (values.size() < sampleCount) {
        double value;
        if (sample == randomBits) {
            uint64_t bits = rng();
            memcpy(&value, &bits, sizeof(value));
            // Skips NaN, which differs from itself, and infinity, where value - value is NaN and
            // so not equal to 0. The loop draws again, so the set still reaches its full size.
            if (value != value || value - value != 0) continue;
        } else if (sample == shortDecimals) {
            // Gives 0.00 to 999.99; a draw of 12345 becomes 123.45.
            value = static_cast<double>(rng() % 100000) / 100.0;
        } else {
            value = static_cast<double>(rng() % 1000000000);
        }
        values.push_back(value);
    }
    return values;
}

void PrintMox(benchmark::State &state)
{
    std::vector<double> values = Doubles(static_cast<Sample>(state.range(0)));
    MoxSetPrecision(static_cast<int>(state.range(1)));
    char buffer[MOX_DOUBLE_SPACE];
    size_t i = 0;
    for (auto _ : state) {
        Mox_PrintDouble(nullptr, values[i++ % sampleCount], buffer);
        benchmark::DoNotOptimize(buffer);
    }
    // The precision is set without reference to an interpreter, so it is put back to 0 to keep a
    // 12 from reaching later benchmarks.
    MoxSetPrecision(0);
    state.SetItemsProcessed(state.iterations());
}

void PrintLibc(benchmark::State &state)
{
    std::vector<double> values = Doubles(static_cast<Sample>(state.range(0)));
    // Enough for the longest %.17g result: sign, 17 digits, point, a five-character exponent such
    // as e-308 and the terminator make 25 bytes.
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        snprintf(buffer, sizeof(buffer), "%.17g", values[i++ % sampleCount]);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> Texts(int kind)
{
    std::mt19937_64 rng(6789);
    std::vector<std::string> texts;
    char buffer[64];
    while (texts.size() < sampleCount) {
        switch (kind) {
        case 0:
            snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(rng() % 100000) / 100.0);
            break;
        case 1: {
            // The shift clears the sign bit and the top exponent bit, so the value is never
            // negative, infinite or NaN and stays below 2, reaching down to the tiniest doubles.
            uint64_t bits = rng() >> 2;
            double value;
            memcpy(&value, &bits, sizeof(value));
            // One digit before the point and 16 after it make 17 significant digits.
            snprintf(buffer, sizeof(buffer), "%.16e", value);
            break;
        }
        case 2:
            snprintf(buffer, sizeof(buffer), "%lu", static_cast<unsigned long>(rng() % 1000000000));
            break;
        case 4:
            // Multiplying by 0.01, which is inexact in binary, tends to bring out long expansions:
            // 10 * 0.01 prints as 0.10000000000000001. %.17g drops trailing zeros, so some texts
            // are shorter.
            snprintf(buffer, sizeof(buffer), "%.17g", static_cast<double>(rng() % 100000) * 0.01);
            break;
        // Kind 3 lands here: two random numbers written side by side form one long run of digits.
        default:
            snprintf(buffer, sizeof(buffer), "%lu%lu", static_cast<unsigned long>(rng()), static_cast<unsigned long>(rng()));
            break;
        }
        texts.emplace_back(buffer);
    }
    return texts;
}

void ScanMox(benchmark::State &state)
{
    std::vector<std::string> texts = Texts(static_cast<int>(state.range(0)));
    // One value receives every parsed number, so the loop does not time creating a value.
    Mox_Obj *objPtr = Mox_NewObj();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &text = texts[i++ % sampleCount];
        int code = MoxParseNumber(nullptr, objPtr, "number", text.c_str(), static_cast<int>(text.size()), nullptr, 0);
        benchmark::DoNotOptimize(code);
    }
    MoxFreeObj(objPtr);
    state.SetItemsProcessed(state.iterations());
}

void ScanLibc(benchmark::State &state)
{
    std::vector<std::string> texts = Texts(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        double value = strtod(texts[i++ % sampleCount].c_str(), nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(PrintMox)->ArgNames({"sample", "precision"})->Args({randomBits, 0})->Args({shortDecimals, 0})
        ->Args({wholeNumbers, 0})->Args({randomBits, 12})->Args({shortDecimals, 12});
BENCHMARK(PrintLibc)->ArgName("sample")->Arg(randomBits)->Arg(shortDecimals)->Arg(wholeNumbers);
BENCHMARK(ScanMox)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4);
// Kind 3 is not registered here, so the long integers have no strtod row beside them.
BENCHMARK(ScanLibc)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Arg(4);
