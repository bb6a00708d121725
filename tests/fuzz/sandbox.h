// sandbox.h: the child interpreter the evaluating fuzz targets run scripts in.
//
// Each run happens in a fresh safe child interpreter with a lowered recursion
// limit, a command limit, a fixed random seed and no commands that write
// outside the script; a ticker thread marks an asynchronous handler that
// spends the rest of the command budget once the script holds too much memory.
// Included by one target per program.
#include <chrono>
#include <cstdint>
#include <cstdio>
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

namespace sandbox {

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

inline int CheckHeap(void *clientData, Mox_Interp *interp, int code)
{
    Run *run = static_cast<Run *>(clientData);
    if (interp == run->child && !run->overBudget && MOX_FUZZ_HEAP_BYTES() > run->heapAtStart + heapBudget) {
        run->overBudget = true;
        Mox_LimitSetCommands(run->child, 0);  // the next check fails, past every catch
    }
    return code;
}

inline Mox_Interp *Prepare(Mox_Interp *master)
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
    // rand() must give both runs of a script the same numbers.
    (void)Mox_EvalEx(child, "expr {srand(20261220)}", -1, MOX_EVAL_GLOBAL);
    Mox_LimitSetCommands(child, Mox_LimitGetCommands(child) + static_cast<int>(child->commandCount) + commandBudget);
    Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
    Mox_ResetResult(child);
    return child;
}

// One ticker for the whole run marks the handler of the script running now.
inline std::mutex tickLock;
inline Mox_AsyncHandler tickTarget;

inline void StartTicker()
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

    bool Agrees(const Outcome &other) const
    {
        return overBudget || other.overBudget
                || (code == other.code && result == other.result && errorCode == other.errorCode);
    }
};

// Whether the bytes are in the internal text form (UTF-8 of at most three
// bytes per character). Other bytes are read leniently, one character each,
// and commands may keep or re-encode them, so only text in the form is held
// to compiled and direct runs agreeing byte for byte.
inline bool IsTextForm(const char *text, size_t numBytes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + numBytes;
    auto isTrail = [&](const unsigned char *q) { return q < end && (*q & 0xC0) == 0x80; };
    while (p < end) {
        if (*p < 0x80) {
            p++;
        } else if (*p >= 0xC2 && *p <= 0xDF && isTrail(p + 1)) {
            p += 2;
        } else if (*p == 0xC0 && p + 1 < end && p[1] == 0x80) {
            p += 2;  // the encoded NUL
        } else if (*p >= 0xE0 && *p <= 0xEF && isTrail(p + 1) && isTrail(p + 2) && (*p != 0xE0 || p[1] >= 0xA0)) {
            p += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Two runs that should agree did not: shows both, then stops the run.
[[noreturn]] inline void Disagree(const char *what, const Outcome &first, const Outcome &second)
{
    fprintf(stderr, "%s disagree:\n  code %d result \"%s\" errorCode \"%s\"\n  code %d result \"%s\" errorCode \"%s\"\n",
            what, first.code, first.result.c_str(), first.errorCode.c_str(), second.code, second.result.c_str(),
            second.errorCode.c_str());
    abort();
}

inline Outcome Capture(Mox_Interp *child, int code)
{
    Outcome outcome;
    outcome.code = code;
    outcome.result = Mox_GetString(Mox_GetObjResult(child));
    if (code == MOX_ERROR) {
        // The return options, not the errorCode variable: an error raised
        // outside any command never reaches the variable.
        Mox_Obj *optionsObj = Mox_GetReturnOptions(child, code);
        Mox_IncrRefCount(optionsObj);
        Mox_Obj *keyObj = Mox_NewStringObj("-errorcode", -1);
        Mox_IncrRefCount(keyObj);
        Mox_Obj *errorCodeObj = nullptr;
        if (Mox_DictObjGet(nullptr, optionsObj, keyObj, &errorCodeObj) != MOX_OK) {
            errorCodeObj = nullptr;
        }
        outcome.errorCode = errorCodeObj != nullptr ? Mox_GetString(errorCodeObj) : "<none>";
        Mox_DecrRefCount(keyObj);
        Mox_DecrRefCount(optionsObj);
    }
    outcome.overBudget = false;
    return outcome;
}

// Evaluates the script as a value: compiled unless MOX_EVAL_DIRECT is asked
// for (text given as a string is always evaluated directly).
inline int EvalScript(Mox_Interp *child, const char *script, int numBytes, bool compiled)
{
    Mox_Obj *scriptObj = Mox_NewStringObj(script, numBytes);
    Mox_IncrRefCount(scriptObj);
    int code = Mox_EvalObjEx(child, scriptObj, compiled ? 0 : MOX_EVAL_DIRECT);
    Mox_DecrRefCount(scriptObj);
    return code;
}

// Runs body(child) in a fresh sandbox with compiled evaluation on or off;
// body returns the completion code of what it ran.
template <typename Body>
Outcome Evaluate(bool compiled, Body body)
{
    MoxSetCompiledEval(compiled);
    // The parent lives for the whole run; only the child is fresh each time.
    static Mox_Interp *master;
    if (master == nullptr) {
        master = Mox_CreateInterp();
    }
    Run run{Prepare(master), MOX_FUZZ_HEAP_BYTES(), false};
    Mox_AsyncHandler async = Mox_AsyncCreate(CheckHeap, &run);
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = async;
    }
    StartTicker();
    Outcome outcome = Capture(run.child, body(run.child));
    {
        std::lock_guard<std::mutex> guard(tickLock);
        tickTarget = nullptr;
    }
    outcome.overBudget = run.overBudget || Mox_LimitExceeded(run.child);
    Mox_AsyncDelete(async);
    Mox_DeleteInterp(run.child);
    MoxSetCompiledEval(false);
    return outcome;
}

}  // namespace sandbox
