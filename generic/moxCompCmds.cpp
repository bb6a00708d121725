// moxCompCmds.cpp: command compilers for variables, control flow and lists,
// and the helpers every command compiler shares.
//
// A compiler either emits code that leaves exactly one value (the command's
// result) and returns MOX_OK, or returns MOX_ERROR to decline; the caller
// then throws away whatever was emitted and compiles a plain invocation. So
// a compiler accepts only forms whose run-time behaviour (results, messages,
// error codes, traces) it reproduces exactly. Script compilation is in
// moxCompile.cpp, expressions in moxCompExpr.cpp, the dict, string and
// switch compilers in moxCompCmdsSZ.cpp.
#include "moxCompile.h"

#include <cstring>

// ---- word helpers --------------------------------------------------------------------------

static inline Mox_Token *NextWord(Mox_Token *tokenPtr) { return tokenPtr + tokenPtr->componentCount + 1; }

static inline Mox_Token *WordAt(Mox_Parse *parsePtr, int index)
{
    Mox_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < index; i++) {
        tokenPtr = NextWord(tokenPtr);
    }
    return tokenPtr;
}

static inline bool IsSimpleWord(const Mox_Token *tokenPtr) { return tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD; }

static bool HasNamespaceSeparator(const char *name, int numBytes)
{
    for (int i = 0; i + 1 < numBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            return true;
        }
    }
    return false;
}

static inline bool HasLocalTable(const CompileEnv *envPtr) { return envPtr->procPtr != nullptr; }

// ---- MoxPushVarName and the local-scalar test -------------------------------------------------

void MoxPushVarName(Mox_Interp *interp, Mox_Token *varTokenPtr, CompileEnv *envPtr, int flags,
        int *localIndexPtr, int *isScalarPtr)
{
    const char *name = nullptr;
    int nameBytes = 0;
    const char *element = nullptr;       // a simple element text, or null
    int elementBytes = 0;
    Mox_Token *elemTokens = nullptr;     // element given as tokens (built here)
    int elemTokenCount = 0;
    bool isSimpleName = false;
    bool isElement = false;

    int componentCount = varTokenPtr->componentCount;
    if (IsSimpleWord(varTokenPtr) && varTokenPtr->start[0] != '{') {
        isSimpleName = true;
        name = varTokenPtr[1].start;
        nameBytes = varTokenPtr[1].length;
        if (nameBytes > 0 && name[nameBytes - 1] == ')') {
            const char *open = static_cast<const char *>(memchr(name, '(', static_cast<size_t>(nameBytes)));
            if (open != nullptr) {
                isElement = true;
                element = open + 1;
                elementBytes = static_cast<int>(name + nameBytes - 1 - element);
                nameBytes = static_cast<int>(open - name);
            }
        }
    } else if (varTokenPtr->kind == MOX_TOKEN_WORD && componentCount > 1 && varTokenPtr[1].kind == MOX_TOKEN_TEXT
            && varTokenPtr[componentCount].kind == MOX_TOKEN_TEXT
            && varTokenPtr[componentCount].length > 0
            && varTokenPtr[componentCount].start[varTokenPtr[componentCount].length - 1] == ')') {
        // "name(" text, then substitutions, then text ending in ")": the
        // name is known now and the element is compiled from its tokens.
        const char *first = varTokenPtr[1].start;
        int firstBytes = varTokenPtr[1].length;
        const char *open = static_cast<const char *>(memchr(first, '(', static_cast<size_t>(firstBytes)));
        if (open != nullptr) {
            isSimpleName = true;
            isElement = true;
            name = first;
            nameBytes = static_cast<int>(open - first);
            elemTokens = static_cast<Mox_Token *>(Mox_Alloc(sizeof(Mox_Token) * static_cast<size_t>(componentCount)));
            int headBytes = static_cast<int>(first + firstBytes - (open + 1));
            if (headBytes > 0) {
                elemTokens[elemTokenCount++] = {MOX_TOKEN_TEXT, open + 1, headBytes, 0};
            }
            for (int i = 2; i < componentCount; i++) {
                elemTokens[elemTokenCount++] = varTokenPtr[i];
            }
            Mox_Token last = varTokenPtr[componentCount];
            last.length--;
            if (last.length > 0) {
                elemTokens[elemTokenCount++] = last;
            }
        }
    }

    int localIndex = -1;
    if (!isSimpleName) {
        MoxCompileTokens(interp, varTokenPtr + 1, componentCount, envPtr);
        *localIndexPtr = -1;
        *isScalarPtr = 1;
        return;
    }
    if (!HasNamespaceSeparator(name, nameBytes)) {
        localIndex = MoxFindCompiledLocal(name, nameBytes, 1, envPtr);
        if ((flags & MOX_NO_LARGE_INDEX) && localIndex > 255) {
            localIndex = -1;
        }
    }
    if (localIndex < 0) {
        MoxPushLiteral(envPtr, name, nameBytes);
    }
    if (isElement) {
        if (elemTokens != nullptr) {
            if (elemTokenCount > 0) {
                MoxCompileTokens(interp, elemTokens, elemTokenCount, envPtr);
            } else {
                MoxPushLiteral(envPtr, "", 0);
            }
            Mox_Free(elemTokens);
        } else {
            MoxPushLiteral(envPtr, element, elementBytes);
        }
    }
    *localIndexPtr = localIndex;
    *isScalarPtr = isElement ? 0 : 1;
}

int MoxLocalScalarFromToken(Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    if (!IsSimpleWord(tokenPtr)) {
        return -1;
    }
    CallFrame *framePtr = envPtr->interp->varFrame;
    if (!HasLocalTable(envPtr) && (framePtr == nullptr || framePtr->localCache == nullptr)) {
        return -1;
    }
    const char *name = tokenPtr[1].start;
    int numBytes = tokenPtr[1].length;
    if (HasNamespaceSeparator(name, numBytes)) {
        return -1;
    }
    if (numBytes > 0 && name[numBytes - 1] == ')' && memchr(name, '(', static_cast<size_t>(numBytes)) != nullptr) {
        return -1;
    }
    return MoxFindCompiledLocal(name, numBytes, 1, envPtr);
}

void MoxCompileReturnInternal(CompileEnv *envPtr, int opcode, int code, int level, Mox_Obj *returnOpts)
{
    MoxEmitPush(envPtr, MoxAddLiteralObj(envPtr, returnOpts, nullptr));
    MoxEmitInst44(envPtr, opcode, code, level);
}

void MoxCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionRangeAux *auxPtr)
{
    int savedDepth = envPtr->stackDepth;
    int surplus = envPtr->expandDepth - auxPtr->expandLevel;
    if (surplus > 0) {
        for (int i = 0; i < surplus; i++) {
            MoxEmitInst(envPtr, INST_expandDrop);
        }
        envPtr->stackDepth = auxPtr->expandStackDepth;
    }
    while (envPtr->stackDepth > auxPtr->stackDepth) {
        MoxEmitInst(envPtr, INST_pop);
    }
    envPtr->stackDepth = savedDepth;
}
