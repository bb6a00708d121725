// eval.cpp: fuzz target for evaluating whole scripts.
//
// Invariant: a script run in a fresh interpreter with the default flags and
// with MOX_EVAL_DIRECT gives the same code, result and errorCode, and the
// interpreter is deleted without leaks. Each run has a lowered recursion
// limit, no commands that leave the process or touch files, and a budget of
// commands and memory: a ticker thread marks an asynchronous handler that
// fails the script once the budget is spent, and catch and try stop
// catching, so the failure reaches the top.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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
constexpr int64_t commandBudget = 200000;
constexpr size_t heapBudget = 256u << 20;
const char hiddenPrefix[] = "::mox_fuzz_hidden::";

// Whatever leaves the process, writes, reads or waits outside the script.
const char *const removedCommands[] = {"exit", "file", "puts", "open", "close", "exec", "cd", "socket", "load",
    "source", "interp", "after", "vwait", "update", "glob", "pwd", "fconfigure", "chan", "flush", "read", "gets",
    "seek", "fcopy", "zlib", "encoding", "unload", "thread"};
const char *const guardedCommands[] = {"catch", "try"};

struct Run {
    Mox_Interp *interp;
    size_t heapAtStart;
    bool overBudget;
};

bool OverBudget(Run *run)
{
    if (!run->overBudget) {
        run->overBudget = run->interp->commandCount > commandBudget
                || MOX_FUZZ_HEAP_BYTES() > run->heapAtStart + heapBudget;
    }
    return run->overBudget;
}

int BudgetError(Mox_Interp *interp)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("fuzz budget spent", -1));
    Mox_SetErrorCode(interp, "FUZZ", "BUDGET", nullptr);
    return MOX_ERROR;
}

int CheckBudget(void *clientData, Mox_Interp *interp, int code)
{
    Run *run = static_cast<Run *>(clientData);
    if (interp == run->interp && OverBudget(run)) {
        return BudgetError(interp);
    }
    return code;
}

// catch and try, but catching nothing once the budget is spent.
int GuardedCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Run *run = static_cast<Run *>(clientData);
    if (OverBudget(run)) {
        return BudgetError(interp);
    }
    Mox_Obj *words[64];
    if (objc > 64) {
        Mox_SetObjResult(interp, Mox_NewStringObj("too many words for the fuzz wrapper", -1));
        return MOX_ERROR;
    }
    std::string hidden = std::string(hiddenPrefix) + Mox_GetString(objv[0]);
    words[0] = Mox_NewStringObj(hidden.c_str(), -1);
    Mox_IncrRefCount(words[0]);
    for (int i = 1; i < objc; i++) {
        words[i] = objv[i];
    }
    int code = Mox_EvalObjv(interp, objc, words, 0);
    Mox_DecrRefCount(words[0]);
    if (code != MOX_ERROR && OverBudget(run)) {
        return BudgetError(interp);
    }
    return code;
}

void Prepare(Run *run)
{
    Mox_Interp *interp = run->interp;
    Mox_SetRecursionLimit(interp, recursionLimit);
    for (const char *name : removedCommands) {
        std::string script = std::string("rename ") + name + " {}";
        (void)Mox_EvalEx(interp, script.c_str(), -1, MOX_EVAL_GLOBAL);
    }
    for (const char *name : guardedCommands) {
        std::string script = std::string("rename ") + name + " " + hiddenPrefix + name;
        if (Mox_EvalEx(interp, script.c_str(), -1, MOX_EVAL_GLOBAL) == MOX_OK) {
            Mox_CreateObjCommand(interp, name, GuardedCmd, run, nullptr);
        }
    }
    Mox_ResetResult(interp);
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

Outcome Evaluate(const char *script, int numBytes, int flags)
{
    Run run{Mox_CreateInterp(), MOX_FUZZ_HEAP_BYTES(), false};
    Prepare(&run);
    Mox_AsyncHandler async = Mox_AsyncCreate(CheckBudget, &run);
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = async;
    }
    StartTicker();
    Outcome outcome;
    outcome.code = Mox_EvalEx(run.interp, script, numBytes, flags);
    outcome.result = Mox_GetString(Mox_GetObjResult(run.interp));
    if (outcome.code == MOX_ERROR) {
        Mox_Obj *errorCode = Mox_GetVar2Ex(run.interp, "errorCode", nullptr, MOX_GLOBAL_ONLY);
        outcome.errorCode = errorCode != nullptr ? Mox_GetString(errorCode) : "<none>";
    }
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = nullptr;
    }
    outcome.overBudget = OverBudget(&run);
    Mox_AsyncDelete(async);
    Mox_DeleteInterp(run.interp);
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
    Outcome compiled = Evaluate(script, static_cast<int>(size), 0);
    Outcome direct = Evaluate(script, static_cast<int>(size), MOX_EVAL_DIRECT);
    if (!compiled.overBudget && !direct.overBudget
            && (compiled.code != direct.code || compiled.result != direct.result
                || compiled.errorCode != direct.errorCode)) {
        abort();
    }
    free(script);
    return 0;
}
