// Direct evaluation: command dispatch through the trampoline, word
// substitution, error unwinding and NR callback records.
#include <benchmark/benchmark.h>

#include "moxInt.h"

// Times scripts and prepared words against one interpreter that lives for a whole benchmark run.
// RunScript measures the script text once, outside the loop, then hands it to Mox_EvalEx each
// round, so variables created in the first round are overwritten in later ones. The last two
// benchmarks bypass script text: one evaluates a ready array of words, the other pushes callback
// records and runs them.
static void RunScript(benchmark::State &state, const char *script)
{
    Mox_Interp *interp = Mox_CreateInterp();
    int numBytes = static_cast<int>(strlen(script));
    for (auto _ : state) {
        int code = Mox_EvalEx(interp, script, numBytes, 0);
        benchmark::DoNotOptimize(code);
    }
    Mox_DeleteInterp(interp);
}

static void BM_OneCommand(benchmark::State &state) { RunScript(state, "set a 1"); }
BENCHMARK(BM_OneCommand);

static void BM_TenCommands(benchmark::State &state)
{
    RunScript(state, "set a 1; set b 2; set c 3; set d 4; set e 5; set a; set b; set c; set d; set e");
}
BENCHMARK(BM_TenCommands);

// Works from the inside out: c gets 1, that result becomes b's value, and b's result becomes a's.
static void BM_CommandSubstitution(benchmark::State &state) { RunScript(state, "set a [set b [set c 1]]"); }
BENCHMARK(BM_CommandSubstitution);

static void BM_CatchError(benchmark::State &state) { RunScript(state, "catch {error boom} m o"); }
BENCHMARK(BM_CatchError);

static void BM_UnknownCommand(benchmark::State &state) { RunScript(state, "catch {nosuch a b}"); }
BENCHMARK(BM_UnknownCommand);

// The same words evaluated again and again, as the engine and native callers do.
static void BM_HeldWords(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *words[] = {Mox_NewStringObj("set", -1), Mox_NewStringObj("a", -1), Mox_NewStringObj("1", -1)};
    for (Mox_Obj *word : words) {
        Mox_IncrRefCount(word);
        Mox_IncrRefCount(word);          // a second holder, as a literal table would be
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_EvalObjv(interp, 3, words, 0));
    }
    // Two decrements per word answer the two references taken above; dropping only one would leak
    // all three words.
    for (Mox_Obj *word : words) {
        Mox_DecrRefCount(word);
        Mox_DecrRefCount(word);
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_HeldWords);

// Hands its result on unchanged, so the MOX_OK given to the run passes through all eight
// callbacks.
static int Ok(void *[], Mox_Interp *, int result) { return result; }

static void BM_CallbackPushRun(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    for (auto _ : state) {
        // Taken before the pushes, so it marks where this round began and tells the run where to
        // stop.
        NRCallback *root = MoxTopCallback(interp);
        for (int i = 0; i < 8; i++) {
            Mox_NRAddCallback(interp, Ok, nullptr, nullptr, nullptr, nullptr);
        }
        benchmark::DoNotOptimize(MoxNRRunCallbacks(interp, MOX_OK, root));
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_CallbackPushRun);
