// expr.cpp: fuzz target for the expression compiler and evaluator.
//
// Input: the text of an expression. Invariants, for text in the internal
// text form (other text must merely not fault): "expr {text}" gives the same
// code, result and errorCode run compiled and with MOX_EVAL_DIRECT, both at
// global level and in a procedure body (where variables are compiled
// locals); and when the braced word is exactly the text, Mox_ExprObj on the
// text agrees with the command. Runs happen in the sandbox of sandbox.h.
#include "sandbox.h"

namespace {

// Variables of every kind the expressions may read.
const char prologue[] = "set a 3; set b -2.5; set s abc; set l {1 2 {3 4}}; set e {}; "
                        "set big 123456789012345678901234567890; set arr(x) 5; set t true\n";

// Whether "expr {text}" has the text as its second word, unchanged.
bool IsPlainWord(const std::string &script, size_t textLength)
{
    Mox_Parse parse;
    if (Mox_ParseCommand(nullptr, script.data(), static_cast<int>(script.size()), 0, &parse) != MOX_OK) {
        return false;
    }
    bool plain = parse.wordCount == 2 && parse.commandLength == static_cast<int>(script.size())
            && parse.tokens[2].kind == MOX_TOKEN_SIMPLE_WORD && parse.tokens[3].kind == MOX_TOKEN_TEXT
            && parse.tokens[3].start == script.data() + 6 && parse.tokens[3].length == static_cast<int>(textLength);
    Mox_FreeParse(&parse);
    return plain;
}

sandbox::Outcome RunScript(const std::string &script, bool compiled)
{
    return sandbox::Evaluate(compiled, [&](Mox_Interp *child) {
        return sandbox::EvalScript(child, script.data(), static_cast<int>(script.size()), compiled);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string command = "expr {" + text + "}";
    std::string global = prologue + command;
    std::string local = std::string("proc p {} {") + prologue + command + "}\np";

    if (!sandbox::IsTextForm(text.data(), size)) {
        (void)RunScript(global, true);  // no fault, whatever it gives
        (void)RunScript(local, true);
        return 0;
    }
    sandbox::Outcome globalCompiled = RunScript(global, true);
    sandbox::Outcome globalDirect = RunScript(global, false);
    if (!globalCompiled.Agrees(globalDirect)) {
        sandbox::Disagree("compiled and direct", globalCompiled, globalDirect);
    }
    sandbox::Outcome localCompiled = RunScript(local, true);
    sandbox::Outcome localDirect = RunScript(local, false);
    if (!localCompiled.Agrees(localDirect)) {
        sandbox::Disagree("compiled and direct in a procedure", localCompiled, localDirect);
    }
    if (IsPlainWord(command, size)) {
        sandbox::Outcome api = sandbox::Evaluate(true, [&](Mox_Interp *child) {
            if (Mox_EvalEx(child, prologue, -1, 0) != MOX_OK) {
                abort();
            }
            Mox_Obj *exprObj = Mox_NewStringObj(text.data(), static_cast<int>(size));
            Mox_IncrRefCount(exprObj);
            Mox_Obj *resultObj;
            int code = Mox_ExprObj(child, exprObj, &resultObj);
            if (code == MOX_OK) {
                Mox_SetObjResult(child, resultObj);
                Mox_DecrRefCount(resultObj);
            }
            Mox_DecrRefCount(exprObj);
            return code;
        });
        if (!api.Agrees(globalCompiled)) {
            sandbox::Disagree("Mox_ExprObj and the command", api, globalCompiled);
        }
    }
    return 0;
}
