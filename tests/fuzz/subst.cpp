// subst.cpp: fuzz target for parsing a text for substitution.
//
// Invariants: for every flag combination the top-level tokens are contiguous
// from the start of the text, cover all of it unless an error was saved, and
// hold only the substitutions the flags ask for; every component lies inside
// the text. Mox_CommandComplete agrees with parsing command by command, and
// the value form of the completeness check agrees with the C string form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "moxInt.h"

static Mox_Interp *interp;  // one for the whole run: errors are saved in it

static void CheckSubst(const char *text, int size, int flags)
{
    Mox_Parse parse;
    Mox_InterpState state = nullptr;
    MoxSubstParse(interp, text, size, flags, &parse, &state);
    const char *end = text + size;
    const char *next = text;
    for (int index = 0; index < parse.tokenCount; index += 1 + parse.tokens[index].componentCount) {
        const Mox_Token &token = parse.tokens[index];
        if (token.start != next || token.length < 0 || token.start + token.length > end
                || index + token.componentCount > parse.tokenCount - 1) {
            abort();
        }
        switch (token.kind) {
        case MOX_TOKEN_TEXT:
            break;
        case MOX_TOKEN_BACKSLASH:
            if (!(flags & MOX_SUBST_BACKSLASHES)) abort();
            break;
        case MOX_TOKEN_COMMAND:
            if (!(flags & MOX_SUBST_COMMANDS)) abort();
            break;
        case MOX_TOKEN_VARIABLE:
            if (!(flags & MOX_SUBST_VARIABLES)) abort();
            break;
        default:
            abort();
        }
        for (int sub = index + 1; sub <= index + token.componentCount; sub++) {
            const Mox_Token &part = parse.tokens[sub];
            if (part.start < token.start || part.length < 0 || part.start + part.length > token.start + token.length) {
                abort();
            }
        }
        next = token.start + token.length;
    }
    if (state == nullptr && next != end) {
        abort();  // a clean parse covers the whole text
    }
    Mox_FreeParse(&parse);
    if (state != nullptr) {
        Mox_DiscardInterpState(state);
    }
}

// True when the last command parsed left the text unfinished.
static bool EndsIncomplete(const char *text, const char *end)
{
    const char *p = text;
    Mox_Parse parse;
    do {
        if (Mox_ParseCommand(nullptr, p, static_cast<int>(end - p), 0, &parse) != MOX_OK) {
            return parse.incomplete != 0;
        }
        p = parse.commandBegin + parse.commandLength;
        Mox_FreeParse(&parse);
    } while (p < end);
    return parse.incomplete != 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    if (interp == nullptr) {
        interp = Mox_CreateInterp();
    }
    char *text = static_cast<char *>(malloc(size ? size : 1));  // no spare byte: overreads trap
    memcpy(text, data, size);
    for (int flags = 0; flags <= MOX_SUBST_ALL; flags++) {
        CheckSubst(text, static_cast<int>(size), flags);
    }
    char *terminated = static_cast<char *>(malloc(size + 1));
    memcpy(terminated, data, size);
    terminated[size] = '\0';
    int complete = Mox_CommandComplete(terminated);
    if (complete != (EndsIncomplete(text, text + size) ? 0 : 1)) {
        abort();
    }
    Mox_Obj *textObj = Mox_NewStringObj(terminated, static_cast<int>(size));
    Mox_IncrRefCount(textObj);
    if (MoxObjCommandComplete(textObj) != complete) {
        abort();
    }
    Mox_DecrRefCount(textObj);
    free(terminated);
    free(text);
    Mox_ResetResult(interp);
    return 0;
}
