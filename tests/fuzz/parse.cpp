// parse.cpp: fuzz target for the script parser.
//
// Invariants: every command parse stays inside the given length and yields
// a well-formed flat token list; Mox_CommandComplete agrees with parsing
// command by command; parsing for subst never fails, whatever the flags.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "moxInt.h"

// Every token lies inside the text and its components inside the list.
static void CheckTokens(const Mox_Parse &parse, const char *text, const char *end)
{
    for (int index = 0; index < parse.tokenCount; index++) {
        const Mox_Token &token = parse.tokens[index];
        if (token.start < text || token.length < 0 || token.start + token.length > end
                || index + token.componentCount > parse.tokenCount - 1) {
            abort();
        }
    }
}

// A command's tokens are its words, each followed by its components.
static void CheckWords(const Mox_Parse &parse, const char *text, const char *end)
{
    CheckTokens(parse, text, end);
    int words = 0;
    for (int index = 0; index < parse.tokenCount; index += 1 + parse.tokens[index].componentCount) {
        int kind = parse.tokens[index].kind;
        if (kind != MOX_TOKEN_WORD && kind != MOX_TOKEN_SIMPLE_WORD && kind != MOX_TOKEN_EXPAND_WORD) {
            abort();
        }
        words++;
    }
    if (words != parse.wordCount) {
        abort();
    }
}

// True when the last command parsed left the text unfinished.
static bool ParseAll(const char *text, const char *end)
{
    const char *p = text;
    Mox_Parse parse;
    do {
        if (Mox_ParseCommand(nullptr, p, static_cast<int>(end - p), 0, &parse) != MOX_OK) {
            if (parse.terminator < text || parse.terminator > end) {
                abort();
            }
            return parse.incomplete != 0;
        }
        if (parse.commandBegin < p || parse.commandBegin + parse.commandLength > end) {
            abort();
        }
        CheckWords(parse, text, end);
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
    char *text = static_cast<char *>(malloc(size ? size : 1));  // no spare byte: overreads trap
    memcpy(text, data, size);
    const char *end = text + size;
    bool isIncomplete = ParseAll(text, end);

    char *terminated = static_cast<char *>(malloc(size + 1));
    memcpy(terminated, data, size);
    terminated[size] = '\0';
    if (Mox_CommandComplete(terminated) != (isIncomplete ? 0 : 1)) {
        abort();
    }
    for (int flags = 0; flags <= MOX_SUBST_ALL; flags++) {
        Mox_Parse parse;
        Mox_InterpState state;
        MoxSubstParse(nullptr, text, static_cast<int>(size), flags, &parse, &state);
        CheckTokens(parse, text, end);
        Mox_FreeParse(&parse);
    }
    free(terminated);
    free(text);
    return 0;
}
