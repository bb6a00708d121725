// moxSubst.cpp: building a word's value from its parsed tokens.
//
// Command substitution evaluates the bracketed script directly and so nests
// evaluations; the interpreter's nesting limit bounds that depth. Index
// substitution recurses once per nested "$a($b(...))", which the parser
// bounds (MOX_MAX_PARSE_NESTING). The parser itself is moxParse.cpp.
#include "moxInt.h"

namespace {

// The value a word is built into: the first piece is kept as it is, later
// ones are appended to an unshared copy.
struct WordValue {
    // Null until the first piece arrives. After that the struct owns one reference, which
    // MoxSubstTokens drops at its end, as there is no destructor to do it.
    Mox_Obj *valueObj = nullptr;

    // Moves the struct's reference to a private copy when someone else also holds the value. For
    // "$a.txt" the first piece is the variable's own object, and appending ".txt" to it directly
    // would change the variable.
    void Unshare()
    {
        if (Mox_IsShared(valueObj)) {
            Mox_Obj *copyObj = Mox_DuplicateObj(valueObj);
            Mox_DecrRefCount(valueObj);
            valueObj = copyObj;
            Mox_IncrRefCount(valueObj);
        }
    }
    void AppendObj(Mox_Obj *pieceObj)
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
    int Length()
    {
        // Stays 0 while no piece has been added, so an offset taken at the very start of a word is
        // 0.
        int numBytes = 0;
        if (valueObj != nullptr) {
            (void)Mox_GetStringFromObj(valueObj, &numBytes);
        }
        return numBytes;
    }
};

// Continuation-line offsets of a literal word; most words have none.
struct Positions {
    int inlineSpace[16];
    // Points into the struct itself until the first growth, so a Positions must not be copied or
    // moved.
    int *offsets = inlineSpace;
    int count = 0;
    int capacity = 16;

    void Add(int offset)
    {
        if (count == capacity) {
            capacity *= 2;
            auto *grown = static_cast<int *>(Mox_Alloc(capacity * sizeof(int)));
            memcpy(grown, offsets, count * sizeof(int));
            // The first growth, on the 17th offset, leaves the inline array and goes to 32
            // entries. Only later growths have a heap array to free.
            if (offsets != inlineSpace) {
                Mox_Free(offsets);
            }
            offsets = grown;
        }
        offsets[count++] = offset;
    }
    ~Positions()
    {
        if (offsets != inlineSpace) {
            Mox_Free(offsets);
        }
    }
};

}  // namespace

// The result of one "[...]", evaluated at the bracket's line. May run scripts.
static int SubstCommand(Mox_Interp *interp, const Mox_Token *tokenPtr, int line, int *clNextOuter,
        const char *outerScript)
{
    int fileFlag = interp->evalFlags & MOX_EVAL_FILE;
    // Raised before MoxInterpReady so that its check sees this level too. The decrement below runs
    // on both paths, also when the interpreter was not ready.
    interp->nestingLevel++;
    int code = MoxInterpReady(interp);
    if (code == MOX_OK) {
        // The token includes both brackets: "[foo]" has length 5, and the script is the 3 bytes
        // after the "[".
        const char *script = tokenPtr->start + 1;
        code = MoxEvalEx(interp, script, tokenPtr->length - 2, 0, line, clNextOuter,
                clNextOuter != nullptr ? outerScript : script);
    }
    // Sets the file bit again if it was set on entry, whatever the evaluation left in evalFlags.
    // If it was clear, this changes nothing.
    interp->evalFlags |= fileFlag;
    interp->nestingLevel--;
    (void)MoxResetCancellation(interp, 0);
    return code;
}

// Reads the variable of a MOX_TOKEN_VARIABLE; null with the error in interp.
// May run scripts (index substitutions, read traces).
static Mox_Obj *SubstVariable(Mox_Interp *interp, Mox_Token *tokenPtr, int line, int *clNextOuter,
        const char *outerScript, int *codePtr)
{
    Mox_Obj *indexObj = nullptr;
    // The name is tokenPtr[1] and index tokens follow it. "$a(x)" has two components, so one token
    // from tokenPtr + 2 is substituted. A plain "$a" has one component and leaves indexObj null.
    if (tokenPtr->componentCount > 1) {
        *codePtr = MoxSubstTokens(interp, tokenPtr + 2, tokenPtr->componentCount - 1, nullptr, line, clNextOuter,
                outerScript);
        // Not only errors end here: a break or continue raised by a command inside the index is
        // passed up unchanged, with a null value.
        if (*codePtr != MOX_OK) {
            return nullptr;
        }
        // The index is only the interpreter's current result, which a read trace may replace, so
        // it needs a reference of its own during the read.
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
    *codePtr = valueObj != nullptr ? MOX_OK : MOX_ERROR;
    // No reference is added for the caller, which must take one or copy the contents before
    // running anything else.
    return valueObj;
}

// Joins the pieces of count tokens, components included, and leaves the word as the interpreter's
// result. A code other than MOX_OK ends the loop early. After an error the result stays as the
// failing piece left it; after a break or continue it is the word built so far.
int MoxSubstTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count, int *tokensLeftPtr, int line,
        int *clNextOuter, const char *outerScript)
{
    bool isLiteral = true;
    for (int index = 0; index < count; index++) {
        if (tokenPtr[index].kind != MOX_TOKEN_TEXT && tokenPtr[index].kind != MOX_TOKEN_BACKSLASH) {
            isLiteral = false;
            break;
        }
    }
    WordValue word;
    Positions positions;
    // Text before this point is already counted in line. Each command or variable advances line
    // from here to its own start, so a nested script gets the line it really begins on.
    const char *lineMark = count > 0 ? tokenPtr->start : nullptr;
    int code = MOX_OK;
    int index = 0;
    for (; index < count; index++) {
        Mox_Token *partPtr = &tokenPtr[index];
        Mox_Obj *pieceObj = nullptr;
        switch (partPtr->kind) {
        case MOX_TOKEN_TEXT:
            word.AppendBytes(partPtr->start, partPtr->length);
            continue;
        case MOX_TOKEN_BACKSLASH: {
            char utfBytes[MOX_UTF_MAX];
            int numBytes = MoxParseBackslash(partPtr->start, partPtr->length, nullptr, utfBytes);
            // The length is taken before the append, so the offset is where the replacement bytes
            // begin: 2 for "ab", backslash-newline, "cd".
            if (isLiteral && partPtr->length > 1 && partPtr->start[1] == '\n') {
                positions.Add(word.Length());
            }
            word.AppendBytes(utfBytes, numBytes);
            continue;
        }
        case MOX_TOKEN_COMMAND:
            MoxAdvanceLines(&line, lineMark, partPtr->start);
            code = SubstCommand(interp, partPtr, line, clNextOuter, outerScript);
            MoxAdvanceLines(&line, partPtr->start, partPtr->start + partPtr->length);
            lineMark = partPtr->start + partPtr->length;
            pieceObj = Mox_GetObjResult(interp);
            break;
        case MOX_TOKEN_VARIABLE:
            MoxAdvanceLines(&line, lineMark, partPtr->start);
            lineMark = partPtr->start;
            pieceObj = SubstVariable(interp, partPtr, line, clNextOuter, outerScript, &code);
            // Steps over the components already used; the loop's own increment then passes the
            // variable token. With "$a(x)" at index 0, index becomes 2 here and 3 next. It is done
            // on failure too, so that the count of tokens left comes out right.
            index += partPtr->componentCount;
            break;
        default:
            Mox_Panic("unexpected token type in MoxSubstTokens: %d", partPtr->kind);
        }
        if (code != MOX_OK) {
            break;  // break and continue pieces are dropped too
        }
        // Must happen before the next token is handled, since another command would replace the
        // result that pieceObj may come from.
        word.AppendObj(pieceObj);
    }
    // Counts the tokens behind the one that stopped the loop: 5 tokens stopped at index 2 leave 2.
    // A completed loop gives 0.
    if (tokensLeftPtr != nullptr) {
        *tokensLeftPtr = index < count ? count - index - 1 : 0;
    }
    if (code != MOX_ERROR) {
        // No piece was added, as with a count of 0 or a break in the first command, so the word is
        // empty and an older result must not show through.
        if (word.valueObj == nullptr) {
            Mox_ResetResult(interp);
        } else {
            if (positions.count > 0) {
                (void)MoxContinuationsEnter(word.valueObj, positions.count, positions.offsets);
            }
            Mox_SetObjResult(interp, word.valueObj);
        }
    }
    // Dropped only after the result has been set. On the error path this discards the partial
    // word.
    if (word.valueObj != nullptr) {
        Mox_DecrRefCount(word.valueObj);
    }
    return code;
}

// Returns the value of the variable reference at start, or null on failure. Apart from the lone
// dollar, the string belongs to the interpreter's result and lasts only as long as that does.
extern "C" const char *Mox_ParseVar(Mox_Interp *interp, const char *start, const char **termPtr)
{
    auto *parsePtr = static_cast<Mox_Parse *>(MoxStackAlloc(interp, sizeof(Mox_Parse)));
    const char *value = nullptr;
    if (Mox_ParseVarName(interp, start, -1, parsePtr, 0) != MOX_OK) {
        goto done;
    }
    // Set before the substitution, so the caller learns where the reference ends even if reading
    // the variable then fails. A failed parse leaves it untouched.
    if (termPtr != nullptr) {
        *termPtr = start + parsePtr->tokens[0].length;
    }
    if (parsePtr->tokens[0].kind == MOX_TOKEN_TEXT) {
        value = "$";  // a lone dollar sign stands for itself
    } else if (MoxSubstTokens(interp, parsePtr->tokens, parsePtr->tokenCount, nullptr, 1, nullptr, nullptr)
            == MOX_OK) {
        value = Mox_GetString(Mox_GetObjResult(interp));
    }
    // The returned string does not point into the parse, so it outlives this call.
    Mox_FreeParse(parsePtr);
done:
    MoxStackFree(interp, parsePtr);
    return value;
}

