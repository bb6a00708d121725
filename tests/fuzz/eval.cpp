// eval.cpp: fuzz target for evaluating whole scripts.
//
// Invariant: a script run compiled and with MOX_EVAL_DIRECT gives the same
// code, result and errorCode, and everything is deleted without leaks. Each
// run happens in a fresh safe child interpreter with a lowered recursion
// limit, a command limit and no commands that write outside the script; a
// ticker thread marks an asynchronous handler that spends the rest of the
// command budget once the script holds too much memory.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "moxCompile.h"
#include "moxInt.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define MOX_FUZZ_HEAP_BYTES() __sanitizer_get_current_allocated_bytes()
#endif
#endif
#ifndef MOX_FUZZ_HEAP_BYTES
#define MOX_FUZZ_HEAP_BYTES() static_cast<size_t>(0)
#endif

namespace {

constexpr int recursionLimit = 40;
constexpr int commandBudget = 200000;
constexpr size_t heapBudget = 64u << 20;

// Whatever a safe interpreter still offers that writes outside the script.
const char *const removedCommands[] = {"puts", "exit", "file", "open", "exec", "cd", "socket", "load", "source"};

struct Run {
    Mox_Interp *child;
    size_t heapAtStart;
    bool overBudget;
};

int CheckHeap(void *clientData, Mox_Interp *interp, int code)
{
    Run *run = static_cast<Run *>(clientData);
    if (interp == run->child && !run->overBudget && MOX_FUZZ_HEAP_BYTES() > run->heapAtStart + heapBudget) {
        run->overBudget = true;
        Mox_LimitSetCommands(run->child, 0);  // the next check fails, past every catch
    }
    return code;
}

Mox_Interp *Prepare(Mox_Interp *master)
{
    Mox_Interp *child = Mox_CreateSlave(master, "fuzz", 1);
    if (child == nullptr) {
        abort();
    }
    Mox_SetRecursionLimit(child, recursionLimit);
    for (const char *name : removedCommands) {
        std::string script = std::string("catch {rename ") + name + " {}}";
        (void)Mox_EvalEx(child, script.c_str(), -1, MOX_EVAL_GLOBAL);
    }
    Mox_LimitSetCommands(child, Mox_LimitGetCommands(child) + static_cast<int>(child->commandCount) + commandBudget);
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    Mox_ResetResult(child);
    return child;
}

// One ticker for the whole run marks the handler of the script running now.
std::mutex tickLock;
Mox_AsyncHandler tickTarget;

void StartTicker()
{
    static bool started;
    if (started) {
        return;
    }
    started = true;
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> guard(tickLock);
            if (tickTarget != nullptr) {
                Mox_AsyncMark(tickTarget);
            }
        }
    }).detach();
}

struct Outcome {
    int code;
    std::string result;
    std::string errorCode;
    bool overBudget;
};

Outcome Evaluate(const char *script, int numBytes, bool compiled)
{
    MoxSetCompiledEval(compiled);
    Mox_Interp *master = Mox_CreateInterp();
    Run run{Prepare(master), MOX_FUZZ_HEAP_BYTES(), false};
    Mox_AsyncHandler async = Mox_AsyncCreate(CheckHeap, &run);
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = async;
    }
    StartTicker();
    Outcome outcome;
    outcome.code = Mox_EvalEx(run.child, script, numBytes, compiled ? 0 : MOX_EVAL_DIRECT);
    outcome.result = Mox_GetString(Mox_GetObjResult(run.child));
    if (outcome.code == MOX_ERROR) {
        Mox_Obj *errorCode = Mox_GetVar2Ex(run.child, "errorCode", nullptr, MOX_GLOBAL_ONLY);
        outcome.errorCode = errorCode != nullptr ? Mox_GetString(errorCode) : "<none>";
    }
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = nullptr;
    }
    outcome.overBudget = run.overBudget || Mox_LimitExceeded(run.child);
    Mox_AsyncDelete(async);
    Mox_DeleteInterp(master);
    MoxSetCompiledEval(false);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    char *script = static_cast<char *>(malloc(size ? size : 1));  // no spare byte: overreads trap
    memcpy(script, data, size);
    Outcome compiled = Evaluate(script, static_cast<int>(size), true);
    Outcome direct = Evaluate(script, static_cast<int>(size), false);
    if (!compiled.overBudget && !direct.overBudget
            && (compiled.code != direct.code || compiled.result != direct.result
                || compiled.errorCode != direct.errorCode)) {
        abort();
    }
    free(script);
    return 0;
}
