// moxCompCoro.cpp: the command compilers of yield and info coroutine.
//
// Both compile to single instructions whose engine cases (moxExecute.cpp)
// hand over to the coroutine machinery in moxBasic.cpp. A form they do not
// accept is left to the command itself, which reports the error.
#include "moxCompile.h"

static void CompileWord(Mox_Interp *interp, Mox_Token *wordPtr, CompileEnv *envPtr)
{
    if (wordPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
        (void)MoxPushLiteral(envPtr, wordPtr[1].start, wordPtr[1].length);
        return;
    }
    MoxCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
}

// yield ?returnValue?
int MoxCompileYieldCmd(Mox_Interp *interp, void *parse, Command *, void *compEnv)
{
    auto *parsePtr = static_cast<Mox_Parse *>(parse);
    auto *envPtr = static_cast<CompileEnv *>(compEnv);
    if (parsePtr->wordCount > 2) {
        return MOX_ERROR;
    }
    if (parsePtr->wordCount == 1) {
        (void)MoxPushLiteral(envPtr, "", 0);
    } else {
        Mox_Token *wordPtr = parsePtr->tokens + parsePtr->tokens[0].componentCount + 1;
        CompileWord(interp, wordPtr, envPtr);
    }
    MoxEmitInst(envPtr, INST_yield);
    return MOX_OK;
}

// info coroutine
int MoxCompileInfoCoroutineCmd(Mox_Interp *, void *parse, Command *, void *compEnv)
{
    // Presented by the ensemble compiler: the subcommand word counts as one.
    auto *parsePtr = static_cast<Mox_Parse *>(parse);
    if (parsePtr->wordCount != 1) {
        return MOX_ERROR;
    }
    MoxEmitInst(static_cast<CompileEnv *>(compEnv), INST_coroName);
    return MOX_OK;
}
