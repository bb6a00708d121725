// expr.cpp: expressions through the tree evaluator and the operator
// routines the engine falls back on.
//
// Cached: a parsed expression value evaluated again and again.
// Parse: a fresh value per round, so every round parses.
// Binary: MoxExprBinaryOp on two ints, an int and a double, two bignums.
#include <benchmark/benchmark.h>

#include "moxArith.h"

namespace {

struct Interp {
    Mox_Interp *interp = Mox_CreateInterp();
    Interp()
    {
        Mox_SetVar2Ex(interp, "x", nullptr, Mox_NewIntObj(21), 0);
    }
    ~Interp() { Mox_DeleteInterp(interp); }
};

const char *const expressions[] = {"1 + 2 * 3", "$x * 2 + 1 > 40 && $x != 0", "sqrt($x) + abs(-$x) ** 2"};

void Cached(benchmark::State &state)
{
    Interp holder;
    Mox_Obj *exprObj = Mox_NewStringObj(expressions[state.range(0)], -1);
    Mox_IncrRefCount(exprObj);
    for (auto _ : state) {
        Mox_Obj *resultObj;
        if (Mox_ExprObj(holder.interp, exprObj, &resultObj) != MOX_OK) {
            state.SkipWithError("expression failed");
            break;
        }
        Mox_DecrRefCount(resultObj);
    }
    Mox_DecrRefCount(exprObj);
}
BENCHMARK(Cached)->DenseRange(0, 2);

void Parse(benchmark::State &state)
{
    Interp holder;
    const char *text = expressions[state.range(0)];
    for (auto _ : state) {
        Mox_Obj *exprObj = Mox_NewStringObj(text, -1);
        Mox_IncrRefCount(exprObj);
        Mox_Obj *resultObj;
        if (Mox_ExprObj(holder.interp, exprObj, &resultObj) == MOX_OK) {
            Mox_DecrRefCount(resultObj);
        }
        Mox_DecrRefCount(exprObj);
    }
}
BENCHMARK(Parse)->DenseRange(0, 2);

void Binary(benchmark::State &state)
{
    Interp holder;
    mp_int big;
    MoxMpCheck(mp_init(&big));
    MoxMpCheck(mp_2expt(&big, 100));
    Mox_Obj *pairs[3][2] = {{Mox_NewIntObj(12345), Mox_NewIntObj(678)},
        {Mox_NewIntObj(12345), Mox_NewDoubleObj(0.5)}, {Mox_NewBignumObj(&big), Mox_NewIntObj(1)}};
    for (auto &pair : pairs) {
        Mox_IncrRefCount(pair[0]);
        Mox_IncrRefCount(pair[0]);  // shared: results are new values
        Mox_IncrRefCount(pair[1]);
    }
    Mox_Obj **pair = pairs[state.range(0)];
    for (auto _ : state) {
        Mox_Obj *resultObj;
        if (MoxExprBinaryOp(holder.interp, MOX_OP_ADD, pair[0], pair[1], &resultObj) != MOX_OK) {
            state.SkipWithError("add failed");
            break;
        }
        Mox_IncrRefCount(resultObj);
        Mox_DecrRefCount(resultObj);
    }
    for (auto &p : pairs) {
        Mox_DecrRefCount(p[0]);
        Mox_DecrRefCount(p[0]);
        Mox_DecrRefCount(p[1]);
    }
}
BENCHMARK(Binary)->DenseRange(0, 2);

}  // namespace
