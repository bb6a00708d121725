// Script values run compiled by the engine against direct evaluation of the
// same values: each pair shares one script, so the ratio is the engine's.
#include <benchmark/benchmark.h>

#include "moxCompile.h"

// Evaluates one script value over and over with compiled evaluation switched on or off, so the two
// modes can be compared. RunValue holds the interpreter and the value for the whole run; the small
// wrappers below bind a script and a mode, because BENCHMARK registers functions that take only
// the state. The switch is not tied to an interpreter and outlasts the call, so it is turned back
// on before returning.
static void RunValue(benchmark::State &state, const char *script, bool compiled)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *scriptObj = Mox_NewStringObj(script, -1);
    Mox_IncrRefCount(scriptObj);
    MoxSetCompiledEval(compiled);        // procedure bodies follow the switch too
    for (auto _ : state) {
        int code = Mox_EvalObjEx(interp, scriptObj, 0);
        benchmark::DoNotOptimize(code);
    }
    MoxSetCompiledEval(true);
    Mox_DecrRefCount(scriptObj);
    Mox_DeleteInterp(interp);
}

static const char *const tenCommands =
        "set a 1; set b 2; set c 3; set d 4; set e 5; set a; set b; set c; set d; set e";
// With x set to abc, y becomes <abc>abc-abc. Nothing resets l, so it gains two elements each
// round.
static const char *const substitutions = "set x abc; set y \"<$x>[set x]-$x\"; lappend l $y $x";
// Each round defines f again and then makes 51 calls, from n = 50 down to n = 0, where the test
// ends the recursion.
static const char *const recursion =
        "proc f n {if {$n > 0} {f [expr {$n - 1}]}}; f 50";
static const char *const caught = "catch {error boom} m o";

static void BM_TenCommandsDirect(benchmark::State &state) { RunValue(state, tenCommands, false); }
static void BM_TenCommandsCompiled(benchmark::State &state) { RunValue(state, tenCommands, true); }
static void BM_SubstitutionsDirect(benchmark::State &state) { RunValue(state, substitutions, false); }
static void BM_SubstitutionsCompiled(benchmark::State &state) { RunValue(state, substitutions, true); }
static void BM_RecursionDirect(benchmark::State &state) { RunValue(state, recursion, false); }
static void BM_RecursionCompiled(benchmark::State &state) { RunValue(state, recursion, true); }
static void BM_CatchDirect(benchmark::State &state) { RunValue(state, caught, false); }
static void BM_CatchCompiled(benchmark::State &state) { RunValue(state, caught, true); }
BENCHMARK(BM_TenCommandsDirect);
BENCHMARK(BM_TenCommandsCompiled);
BENCHMARK(BM_SubstitutionsDirect);
BENCHMARK(BM_SubstitutionsCompiled);
BENCHMARK(BM_RecursionDirect);
BENCHMARK(BM_RecursionCompiled);
BENCHMARK(BM_CatchDirect);
BENCHMARK(BM_CatchCompiled);
