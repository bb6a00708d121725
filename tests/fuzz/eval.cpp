// eval.cpp: fuzz target for evaluating whole scripts.
//
// Invariant: a script run compiled and with MOX_EVAL_DIRECT gives the same
// code, result and errorCode (when the script is in the internal text form),
// and everything is deleted without leaks. The runs happen in the sandbox
// of sandbox.h.
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    char *script = static_cast<char *>(malloc(size ? size : 1));  // no spare byte: overreads trap
    memcpy(script, data, size);
    int numBytes = static_cast<int>(size);
    sandbox::Outcome compiled = sandbox::Evaluate(true, [&](Mox_Interp *child) {
        return sandbox::EvalScript(child, script, numBytes, true);
    });
    sandbox::Outcome direct = sandbox::Evaluate(false, [&](Mox_Interp *child) {
        return sandbox::EvalScript(child, script, numBytes, false);
    });
    if (sandbox::IsTextForm(script, size) && !compiled.Agrees(direct)) {
        sandbox::Disagree("compiled and direct", compiled, direct);
    }
    free(script);
    return 0;
}
