// Variable access through the C interface: cached name look-ups of globals,
// elements and compiled locals, writes that replace and append, and links.
#include <benchmark/benchmark.h>

#include "moxInt.h"

// Holds the name values that the benchmarks pass to the variable calls, with one reference each
// from construction to destruction. Reusing the same name value every round is what lets a look-up
// cached in it pay off. Each benchmark that uses Names puts it in an inner block, so the names are
// released before Mox_DeleteInterp runs. The variable is set up before the loop, so the read
// benchmarks time only the read.
struct Names {
    Mox_Obj *scalarObj = Mox_NewStringObj("counter", -1);
    Mox_Obj *elementObj = Mox_NewStringObj("table(key)", -1);
    Mox_Obj *linkObj = Mox_NewStringObj("alias", -1);
    Names()
    {
        Mox_IncrRefCount(scalarObj);
        Mox_IncrRefCount(elementObj);
        Mox_IncrRefCount(linkObj);
    }
    ~Names()
    {
        Mox_DecrRefCount(scalarObj);
        Mox_DecrRefCount(elementObj);
        Mox_DecrRefCount(linkObj);
    }
};

static void BM_ReadGlobal(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    {
        Names names;
        (void)Mox_ObjSetVar2(interp, names.scalarObj, nullptr, Mox_NewWideIntObj(1), 0);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Mox_ObjGetVar2(interp, names.scalarObj, nullptr, 0));
        }
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_ReadGlobal);

static void BM_WriteGlobal(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    {
        Names names;
        Mox_Obj *valueObj = Mox_NewWideIntObj(1);
        // Storing the value over itself makes the variable give up and take a reference each
        // round; this extra one keeps the count from reaching zero in between.
        Mox_IncrRefCount(valueObj);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Mox_ObjSetVar2(interp, names.scalarObj, nullptr, valueObj, 0));
        }
        Mox_DecrRefCount(valueObj);
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_WriteGlobal);

static void BM_ReadElement(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    {
        // The element is named by the single text "table(key)", so the second name argument stays
        // null and the call has to split the name itself.
        Names names;
        (void)Mox_ObjSetVar2(interp, names.elementObj, nullptr, Mox_NewWideIntObj(1), 0);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Mox_ObjGetVar2(interp, names.elementObj, nullptr, 0));
        }
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_ReadElement);

static void BM_ReadThroughLink(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    {
        // The order matters: counter gets its value first, then upvar 0 makes alias a link to it
        // in the same frame, and the loop reads counter's value through alias.
        Names names;
        (void)Mox_ObjSetVar2(interp, names.scalarObj, nullptr, Mox_NewWideIntObj(1), 0);
        (void)Mox_EvalEx(interp, "upvar 0 counter alias", -1, 0);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Mox_ObjGetVar2(interp, names.linkObj, nullptr, 0));
        }
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_ReadThroughLink);

// A procedure-like frame whose one compiled local is found through the
// "localVarName" cache of the name value.
static void BM_ReadCompiledLocal(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    {
        Names names;
        LocalCache *cachePtr = static_cast<LocalCache *>(Mox_Alloc(sizeof(LocalCache)));
        cachePtr->refCount = 1;
        cachePtr->count = 1;
        // The cache borrows the name without taking a reference, so names has to outlive the
        // frame.
        cachePtr->names[0] = names.scalarObj;
        // Starts without flags or value; the write before the loop gives it its 1.
        Var local = {0, {nullptr}};
        CallFrame frame;
        if (Mox_PushCallFrame(interp, &frame, nullptr, FRAME_IS_PROC) != MOX_OK) {
            state.SkipWithError("no frame");
            return;
        }
        // The slots are filled in after the push, as frame is handed over uninitialised. The name
        // at index 0 of the cache belongs to the variable at index 0 of locals, and localCount
        // must match both.
        frame.localCache = cachePtr;
        frame.locals = &local;
        frame.localCount = 1;
        (void)Mox_ObjSetVar2(interp, names.scalarObj, nullptr, Mox_NewWideIntObj(1), 0);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Mox_ObjGetVar2(interp, names.scalarObj, nullptr, 0));
        }
        // Popped while local and the cache still exist, because the frame points at both.
        Mox_PopCallFrame(interp);
        Mox_Free(cachePtr);
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_ReadCompiledLocal);

static void BM_IncrScript(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    (void)Mox_EvalEx(interp, "set i 0", -1, 0);
    // i keeps its value between rounds, so it ends equal to the number of rounds. The script is
    // passed as text each time, so reading it is part of the cost.
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_EvalEx(interp, "incr i", -1, 0));
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_IncrScript);

static void BM_AppendScript(benchmark::State &state)
{
    Mox_Interp *interp = Mox_CreateInterp();
    for (auto _ : state) {
        // Emptying s first keeps every round the same: eight one-letter pieces give abcdefgh.
        // Without it the value would grow by eight bytes a round.
        benchmark::DoNotOptimize(Mox_EvalEx(interp, "set s {}; append s a b c d e f g h", -1, 0));
    }
    Mox_DeleteInterp(interp);
}
BENCHMARK(BM_AppendScript);
