// moxSubst.cpp: building a word's value from its parsed tokens.
//
// Command substitution evaluates the bracketed script directly and so nests
// evaluations; the interpreter's nesting limit bounds that depth.
#include "moxInt.h"

namespace {

// Pieces are joined into one value: the first is taken as is, and the
// accumulator is duplicated before the first append if someone shares it.
struct WordBuilder {
    Mox_Obj *valueObj = nullptr;

    void Append(Mox_Obj *pieceObj)
    {
        if (valueObj == nullptr) {
            valueObj = pieceObj;
            Mox_IncrRefCount(valueObj);
            return;
        }
        Unshare();
        Mox_AppendObjToObj(valueObj, pieceObj);
    }
    void AppendBytes(const char *bytes, int numBytes)
    {
        if (valueObj == nullptr) {
            valueObj = Mox_NewStringObj(bytes, numBytes);
            Mox_IncrRefCount(valueObj);
            return;
        }
        Unshare();
        Mox_AppendToObj(valueObj, bytes, numBytes);
    }
    void Unshare()
    {
        if (Mox_IsShared(valueObj)) {
            Mox_Obj *copyObj = Mox_DuplicateObj(valueObj);
            Mox_IncrRefCount(copyObj);
            Mox_DecrRefCount(valueObj);
            valueObj = copyObj;
        }
    }
    int Length()
    {
        int numBytes = 0;
        if (valueObj != nullptr) {
            Mox_GetStringFromObj(valueObj, &numBytes);
        }
        return numBytes;
    }
};

bool IsLiteralWord(const Mox_Token *tokenPtr, int count)
{
    for (int i = 0; i < count; i++) {
        if (tokenPtr[i].kind != MOX_TOKEN_TEXT && tokenPtr[i].kind != MOX_TOKEN_BACKSLASH) {
            return false;
        }
    }
    return true;
}

// May run scripts.
int SubstCommand(Mox_Interp *interp, const Mox_Token *tokenPtr, int *linePtr, int *clNextOuter,
        const char *outerScript)
{
    interp->nestingLevel++;
    int code = MoxInterpReady(interp);
    if (code == MOX_OK) {
        int fileFlag = interp->evalFlags & MOX_EVAL_FILE;
        code = MoxEvalEx(interp, tokenPtr->start + 1, tokenPtr->length - 2, 0, *linePtr, clNextOuter, outerScript);
        interp->evalFlags |= fileFlag;
    }
    MoxAdvanceLines(linePtr, tokenPtr->start, tokenPtr->start + tokenPtr->length);
    interp->nestingLevel--;
    (void)MoxResetCancellation(interp, 0);
    return code;
}

// Reads the variable of a MOX_TOKEN_VARIABLE token, substituting its index
// first. New reference in *valuePtr on success. May run scripts.
int SubstVariable(Mox_Interp *interp, const Mox_Token *tokenPtr, int line, int *clNextOuter,
        const char *outerScript, Mox_Obj **valuePtr)
{
    Mox_Obj *indexObj = nullptr;
    if (tokenPtr->componentCount > 1) {
        int tokensLeft;
        int code = MoxSubstTokens(interp, const_cast<Mox_Token *>(tokenPtr) + 2, tokenPtr->componentCount - 1, &tokensLeft, line,
                clNextOuter, outerScript);
        if (code != MOX_OK) {
            return code;
        }
        indexObj = Mox_GetObjResult(interp);
        Mox_IncrRefCount(indexObj);
    }
    Mox_Obj *nameObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
    Mox_IncrRefCount(nameObj);
    Mox_Obj *valueObj = Mox_ObjGetVar2(interp, nameObj, indexObj, MOX_LEAVE_ERR_MSG);
    Mox_DecrRefCount(nameObj);
    if (indexObj != nullptr) {
        Mox_DecrRefCount(indexObj);
    }
    if (valueObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(valueObj);
    *valuePtr = valueObj;
    return MOX_OK;
}

}  // namespace

// Leaves the word's value as the interpreter result unless the code is
// MOX_ERROR; *tokensLeftPtr counts the tokens not processed. May run scripts.
int MoxSubstTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count, int *tokensLeftPtr, int line,
        int *clNextOuter, const char *outerScript)
{
    WordBuilder word;
    bool isLiteral = IsLiteralWord(tokenPtr, count);
    int continuations[64];
    int numContinuations = 0;
    int code = MOX_OK;
    int numLeft = count;
    while (numLeft > 0 && code == MOX_OK) {
        int numTokens = 1;
        switch (tokenPtr->kind) {
        case MOX_TOKEN_TEXT:
            word.AppendBytes(tokenPtr->start, tokenPtr->length);
            MoxAdvanceLines(&line, tokenPtr->start, tokenPtr->start + tokenPtr->length);
            break;
        case MOX_TOKEN_BACKSLASH: {
            char buffer[MOX_UTF_MAX + 1];
            int numBytes = MoxParseBackslash(tokenPtr->start, tokenPtr->length, nullptr, buffer);
            if (isLiteral && tokenPtr->length > 1 && tokenPtr->start[1] == '\n'
                    && numContinuations < static_cast<int>(sizeof continuations / sizeof continuations[0])) {
                continuations[numContinuations++] = word.Length();
            }
            word.AppendBytes(buffer, numBytes);
            MoxAdvanceLines(&line, tokenPtr->start, tokenPtr->start + tokenPtr->length);
            break;
        }
        case MOX_TOKEN_COMMAND:
            code = SubstCommand(interp, tokenPtr, &line, clNextOuter, outerScript);
            if (code == MOX_OK) {
                word.Append(Mox_GetObjResult(interp));
            }
            break;
        case MOX_TOKEN_VARIABLE: {
            Mox_Obj *valueObj;
            code = SubstVariable(interp, tokenPtr, line, clNextOuter, outerScript, &valueObj);
            if (code == MOX_OK) {
                word.Append(valueObj);
                Mox_DecrRefCount(valueObj);
            }
            numTokens += tokenPtr->componentCount;
            break;
        }
        default:
            Mox_Panic("unexpected token type in MoxSubstTokens: %d", tokenPtr->kind);
        }
        if (code == MOX_BREAK || code == MOX_CONTINUE) {
            break;
        }
        tokenPtr += numTokens;
        numLeft -= numTokens;
    }
    *tokensLeftPtr = numLeft;
    if (code != MOX_ERROR) {
        if (word.valueObj == nullptr) {
            Mox_ResetResult(interp);
        } else {
            if (numContinuations > 0) {
                MoxContinuationsEnter(word.valueObj, numContinuations, continuations);
            }
            Mox_SetObjResult(interp, word.valueObj);
        }
    }
    if (word.valueObj != nullptr) {
        Mox_DecrRefCount(word.valueObj);
    }
    return code;
}
