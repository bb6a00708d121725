// moxParse.cpp: the script parser. It splits script text into commands,
// words and tokens without evaluating anything.
//
// Tokens hold positions into the caller's text; nothing is copied and no
// value is made except error messages. A function that fails leaves the
// record with no tokens (the public entry points free them). Nesting of
// "[...]" and "$name(...)" is the only recursion and is bounded by
// MOX_MAX_PARSE_NESTING. Backslash sequences are decoded here once;
// Mox_UtfBackslash (moxUtf.cpp) wraps MoxParseBackslash for NUL-terminated
// text. List elements for "{*}" come from MoxFindElement (moxListObj.cpp).
#include "moxInt.h"

#include <cstddef>

namespace {

// 178956970 * 24 = 4294967280, which is 16 short of 2^32, so one more token would pass the limit.
// MoxGrowTokenArray panics above this count and also clamps its capacity to it.
constexpr int maxTokens = 178956970;  // 24-byte tokens whose storage fits in 32 unsigned bits

static_assert(sizeof(Mox_Token) == 24, "the token limit depends on this size");
static_assert(offsetof(Mox_Token, kind) == 0 && offsetof(Mox_Token, start) == 8 && offsetof(Mox_Token, length) == 16
        && offsetof(Mox_Token, componentCount) == 20, "compiled extensions read tokens directly");
static_assert(offsetof(Mox_Parse, inlineTokens) > offsetof(Mox_Parse, incomplete),
        "the inline tokens end the parse record");

// Gives each byte exactly one class, so callers can test it against a mask of several. A newline
// is a command end and not a space, and NUL is in the substitution class, so ParseTokens gives it
// a one-byte text token of its own. "(", ":" and "#" are plain CHAR_NORMAL and have to be tested
// by character.
constexpr unsigned char TypeOf(int byte)
{
    switch (byte) {
    case '\t': case '\v': case '\f': case '\r': case ' ':
        return CHAR_SPACE;
    case '\n': case ';':
        return CHAR_COMMAND_END;
    case 0: case '$': case '[': case '\\':
        return CHAR_SUBST;
    case '"':
        return CHAR_QUOTE;
    case ')':
        return CHAR_CLOSE_PAREN;
    case ']':
        return CHAR_CLOSE_BRACKET;
    case '{': case '}':
        return CHAR_BRACE;
    default:
        return CHAR_NORMAL;
    }
}

// The struct is needed because a function cannot return a bare array by value, and the table has
// to come out of a constexpr function.
struct CharTypes {
    unsigned char entries[256];
};

constexpr CharTypes BuildCharTypes()
{
    CharTypes table{};
    for (int index = 0; index < 256; index++) {
        // The table is biased by 128 so that a signed char can select an entry without a negative
        // index: "[" is 91 and sits at 219, while byte 0xFF read as -1 sits at 127.
        int byte = index - 128;  // bytes 0x80-0xFF land below 128 and are all CHAR_NORMAL
        table.entries[index] = byte < 0 ? CHAR_NORMAL : TypeOf(byte);
    }
    return table;
}

constexpr CharTypes charTypes = BuildCharTypes();

}  // namespace

// Each ROW gives eight entries and there are 32 of them, which makes 256. constinit makes the
// compiler reject anything but constant initialization, so the table is ready before any dynamic
// initializer runs.
constinit const unsigned char moxCharTypeTable[256] = {
#define ROW(n) charTypes.entries[n], charTypes.entries[n + 1], charTypes.entries[n + 2], charTypes.entries[n + 3], \
        charTypes.entries[n + 4], charTypes.entries[n + 5], charTypes.entries[n + 6], charTypes.entries[n + 7]
    ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
    ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

static inline int CharType(char c) { return MoxCharType(c); }

int MoxIsSpaceProc(char c)
{
    // The newline needs its own test because the table classes it as a command end.
    return (CharType(c) & CHAR_SPACE) != 0 || c == '\n';
}

// ---- records and errors ------------------------------------------------------

void MoxParseInit(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr)
{
    parsePtr->commentBegin = nullptr;
    parsePtr->commentLength = 0;
    parsePtr->commandBegin = nullptr;
    parsePtr->commandLength = 0;
    parsePtr->wordCount = 0;
    // The record points into itself here, so a bytewise copy of it would still refer to the first
    // record's inline tokens. The old pointer is simply overwritten; a record with grown storage
    // must pass through Mox_FreeParse before it comes here again.
    parsePtr->tokens = parsePtr->inlineTokens;
    parsePtr->tokenCount = 0;
    parsePtr->tokenCapacity = MOX_NUM_STATIC_TOKENS;
    parsePtr->errorKind = MOX_PARSE_SUCCESS;
    parsePtr->scriptBegin = start;
    parsePtr->scriptEnd = start + numBytes;
    parsePtr->interp = interp;
    // Until a scan stops somewhere, the terminator is the end of the text. That address is one
    // past the last byte, so callers compare it with the end before they read through it.
    parsePtr->terminator = start + numBytes;
    parsePtr->incomplete = 0;
}

extern "C" void Mox_FreeParse(Mox_Parse *parsePtr)
{
    // Only grown storage is on the heap. Pointing back at the inline array makes a second call
    // harmless. The error kind, terminator and incomplete flag are left alone, because callers
    // read them after a failed parse has been freed.
    if (parsePtr->tokens != parsePtr->inlineTokens) {
        Mox_Free(parsePtr->tokens);
        parsePtr->tokens = parsePtr->inlineTokens;
    }
    parsePtr->tokenCapacity = MOX_NUM_STATIC_TOKENS;
    parsePtr->tokenCount = 0;
}

void MoxGrowTokenArray(Mox_Parse *parsePtr, int count)
{
    // The sum is taken in 64 bits so that a large count cannot overflow int before the limit is
    // checked.
    int64_t needed = static_cast<int64_t>(parsePtr->tokenCount) + count;
    if (needed > maxTokens) {
        Mox_Panic("max # of tokens for a Mox parse (%d) exceeded", maxTokens);
    }
    if (needed <= parsePtr->tokenCapacity) {
        return;
    }
    // Doubling keeps the number of reallocations low for a long command: 20 tokens plus 1 needs 21
    // and gets room for 42. The clamp keeps the byte count within 32 unsigned bits.
    int64_t capacity = needed * 2 > maxTokens ? maxTokens : needed * 2;
    bool isInline = parsePtr->tokens == parsePtr->inlineTokens;
    // The inline array is part of the record and cannot be handed to a reallocator, so the first
    // growth asks for a new block by passing null.
    void *oldTokens = isInline ? nullptr : parsePtr->tokens;
    auto *newTokens = static_cast<Mox_Token *>(Mox_AttemptRealloc(oldTokens, capacity * sizeof(Mox_Token)));
    if (newTokens == nullptr) {
        // When the doubled block is refused, a tighter one is requested: for 1000 tokens plus 1
        // that is 1001 + 1 + 42 = 1044 in place of 2002.
        capacity = needed + count + 42 > maxTokens ? maxTokens : needed + count + 42;
        newTokens = static_cast<Mox_Token *>(Mox_Realloc(oldTokens, capacity * sizeof(Mox_Token)));
    }
    if (isInline) {
        // A reallocated heap block keeps its contents, but tokens leaving the inline array have to
        // be copied by hand.
        memcpy(newTokens, parsePtr->inlineTokens, parsePtr->tokenCount * sizeof(Mox_Token));
    }
    // The array may have moved, so any Mox_Token pointer taken earlier is now stale. This is why
    // the scanners keep token indexes across calls that can add tokens.
    parsePtr->tokens = newTokens;
    parsePtr->tokenCapacity = static_cast<int>(capacity);
}

// Appends one token and returns it; the pointer is good until the next growth.
static inline Mox_Token *AddToken(Mox_Parse *parsePtr, int kind, const char *start, int length)
{
    // Space is reserved before the address is taken, since the reservation may move the array.
    MoxReserveTokens(parsePtr, 1);
    Mox_Token *tokenPtr = &parsePtr->tokens[parsePtr->tokenCount++];
    tokenPtr->kind = kind;
    tokenPtr->start = start;
    tokenPtr->length = length;
    tokenPtr->componentCount = 0;
    return tokenPtr;
}

static void SetMessage(Mox_Interp *interp, const char *message)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    }
}

// Records a failure; the message reaches the result only when the parse has
// an interpreter. Always MOX_ERROR.
static int ParseError(Mox_Parse *parsePtr, int kind, const char *terminator, int incomplete, const char *message)
{
    parsePtr->errorKind = kind;
    parsePtr->terminator = terminator;
    // The flag is only ever raised here. A failure that is not itself about missing text keeps a
    // flag that was set earlier in the scan.
    if (incomplete) {
        parsePtr->incomplete = 1;
    }
    SetMessage(parsePtr->interp, message);
    return MOX_ERROR;
}

static int NestingError(Mox_Parse *parsePtr, const char *where)
{
    // The incomplete argument is 0 because adding more text cannot cure nesting that is too deep.
    return ParseError(parsePtr, MOX_PARSE_NESTING, where, 0, "too many nested substitutions");
}

static inline int TextLength(const char *start, int numBytes)
{
    // A negative count means the text is NUL-terminated. A null pointer then counts as empty text.
    if (numBytes >= 0) {
        return numBytes;
    }
    return start == nullptr ? 0 : static_cast<int>(strlen(start));
}

// ---- white space, comments, backslashes ----------------------------------------

int MoxParseHex(const char *src, int numBytes, int *resultPtr)
{
    int result = 0;
    const char *p = src;
    // Stopping above 0x10FFF before another digit keeps the value in range.
    while (numBytes-- > 0 && result <= 0x10FFF) {
        int digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (*p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            break;
        }
        // The digit limit depends on the value as well as on numBytes. For "00110000" the value
        // reaches 0x11000 after seven digits, which is above 0x10FFF, so the loop stops and the
        // eighth digit is left as ordinary text. The largest possible result is 0x10FFFF.
        result = (result << 4) | digit;
        p++;
    }
    *resultPtr = result;
    return static_cast<int>(p - src);
}

static inline bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// `\x`, `\u`, `\U`: the value of up to maxDigits hex digits, or the letter
// itself when no digit follows.
static int HexEscape(const char *src, int numBytes, int maxDigits, int *countPtr)
{
    // The backslash and the letter are already used up, so at most numBytes - 2 bytes may be read
    // as digits.
    int available = numBytes - 2;
    int value;
    int digits = MoxParseHex(src + 2, available < maxDigits ? available : maxDigits, &value);
    *countPtr = 2 + digits;
    // With no digit after it, "\xg" yields the letter x and a count of 2, and the g is left for
    // the caller.
    return digits == 0 ? src[1] : value;
}

// Any other character after the backslash stands for itself.
static int LiteralEscape(const char *src, int numBytes, int *countPtr)
{
    Mox_UniChar ch;
    const char *p = src + 1;
    // The caller has ruled out a lone backslash, so at least one byte follows. If the end of the
    // text cuts a multi-byte character short, its bytes are decoded from a zero-padded copy, which
    // keeps the decoder from reading past the caller's text.
    if (Mox_UtfCharComplete(p, numBytes - 1)) {
        *countPtr = 1 + Mox_UtfToUniChar(p, &ch);
    } else {
        char padded[MOX_UTF_MAX + 1] = {};
        memcpy(padded, p, numBytes - 1);
        *countPtr = 1 + Mox_UtfToUniChar(padded, &ch);
    }
    return ch;
}

// Decodes the sequence at src, stores its UTF-8 form in dst and returns the number of bytes
// written; the number of source bytes used goes to readPtr. Either pointer may be null. The
// scanners in this file pass a null dst because they only need the length, which is at least 1 for
// non-empty text, so their loops always advance.
int MoxParseBackslash(const char *src, int numBytes, int *readPtr, char *dst)
{
    char buffer[MOX_UTF_MAX];
    if (dst == nullptr) {
        dst = buffer;
    }
    if (numBytes <= 0) {
        if (readPtr != nullptr) {
            *readPtr = 0;
        }
        return 0;
    }
    int count = 2;
    int result;
    // A backslash that is the last byte is handled like one before a NUL: it stands for itself and
    // uses one byte, so a following NUL is not swallowed.
    switch (numBytes == 1 ? '\0' : src[1]) {
    case '\0':
        count = 1;
        result = '\\';
        break;
    case 'a': result = 0x07; break;
    case 'b': result = 0x08; break;
    case 'f': result = 0x0C; break;
    case 'n': result = 0x0A; break;
    case 'r': result = 0x0D; break;
    case 't': result = 0x09; break;
    case 'v': result = 0x0B; break;
    case 'x':
        result = HexEscape(src, numBytes, 2, &count) & 0xFF;
        break;
    case 'u':
        result = HexEscape(src, numBytes, 4, &count);
        break;
    case 'U':
        result = HexEscape(src, numBytes, 8, &count);
        break;
    case '\n':
        // The newline and the blanks and tabs after it become one space, so a backslash, a newline
        // and two spaces count as 4 bytes. A second newline is not absorbed.
        while (count < numBytes && (src[count] == ' ' || src[count] == '\t')) {
            count++;
        }
        result = ' ';
        break;
    default:
        if (!IsOctal(src[1])) {
            result = LiteralEscape(src, numBytes, &count);
            break;
        }
        // A third digit only while the value stays below 256.
        result = src[1] - '0';
        // "\101" goes 1, 8, 65 and uses 4 bytes. "\777" reaches 63 after two digits, which is not
        // below 32, so it uses 3 bytes and the last 7 stays in the text.
        if (numBytes > 2 && IsOctal(src[2])) {
            result = result * 8 + (src[2] - '0');
            count = 3;
            if (numBytes > 3 && IsOctal(src[3]) && result < 040) {
                result = result * 8 + (src[3] - '0');
                count = 4;
            }
        }
        break;
    }
    if (readPtr != nullptr) {
        *readPtr = count;
    }
    return Mox_UniCharToUtf(result, dst);
}

// Skips spaces and escaped newlines and returns the number of bytes skipped. A bare newline stops
// it, because that ends a command. The incomplete flag is raised but never cleared here, so
// callers must initialize it.
static int ParseWhiteSpace(const char *src, int numBytes, int *incompletePtr, int *typePtr)
{
    const char *p = src;
    // When the text runs out, the reported type is CHAR_NORMAL and not the class of the last byte
    // skipped, so a caller testing for a terminator does not see a false match.
    int type = CHAR_NORMAL;
    while (numBytes > 0) {
        type = CharType(*p);
        if (type & CHAR_SPACE) {
            p++;
            numBytes--;
            continue;
        }
        // The length test comes before p[1] is read. A backslash before anything else is the start
        // of a word.
        if (*p != '\\' || numBytes < 2 || p[1] != '\n') {
            break;
        }
        p += 2;
        numBytes -= 2;
        // The text ends right after an escaped newline, so the line it continues onto has yet to
        // come.
        if (numBytes == 0) {
            *incompletePtr = 1;
        }
    }
    *typePtr = numBytes > 0 ? type : CHAR_NORMAL;
    return static_cast<int>(p - src);
}

int MoxParseWhiteSpace(const char *src, int numBytes, int *incompletePtr, int *typePtr)
{
    return ParseWhiteSpace(src, numBytes, incompletePtr, typePtr);
}

// White space, then any newlines each followed by white space.
static int SkipBlankLines(const char *src, int numBytes, int *incompletePtr)
{
    const char *p = src;
    while (true) {
        int type;
        int scanned = ParseWhiteSpace(p, numBytes, incompletePtr, &type);
        p += scanned;
        numBytes -= scanned;
        // The count is tested first because p may be at the end of the text, where it must not be
        // read.
        if (numBytes == 0 || *p != '\n') {
            return static_cast<int>(p - src);
        }
        p++;
        numBytes--;
    }
}

int MoxParseAllWhiteSpace(const char *src, int numBytes)
{
    // Callers of this form only want the length, so the incomplete flag is dropped.
    int incomplete = 0;
    return SkipBlankLines(src, numBytes, &incomplete);
}

// Skips blank lines and any number of comments, and returns the offset of the first byte that
// belongs to neither. White space is skipped even where no comment exists, and ScanCommand relies
// on this to find where the command begins.
static int ParseComment(const char *src, int numBytes, Mox_Parse *parsePtr)
{
    const char *p = src;
    while (numBytes > 0) {
        int scanned = SkipBlankLines(p, numBytes, &parsePtr->incomplete);
        p += scanned;
        numBytes -= scanned;
        if (numBytes == 0 || *p != '#') {
            break;
        }
        // Only the first "#" is recorded, so consecutive comments are reported as one span. For "#
        // a\n# b\nset" the length is 4 after the first comment and 8 after the second.
        if (parsePtr->commentBegin == nullptr) {
            parsePtr->commentBegin = p;
        }
        while (numBytes > 0) {
            if (*p == '\\') {
                // An escaped newline continues the comment; so does any sequence.
                int length;
                MoxParseBackslash(p, numBytes, &length, nullptr);
                // The two bytes left are an escaped newline, so the comment continues into text
                // that is not there yet.
                if (numBytes == 2 && p[1] == '\n') {
                    parsePtr->incomplete = 1;
                }
                p += length;
                numBytes -= length;
                continue;
            }
            p++;
            numBytes--;
            // p has already moved on, so the newline that ends the comment is counted in its
            // length.
            if (p[-1] == '\n') {
                break;
            }
        }
        parsePtr->commentLength = static_cast<int>(p - parsePtr->commentBegin);
    }
    return static_cast<int>(p - src);
}

int MoxParseComment(const char *src, int numBytes, Mox_Parse *parsePtr)
{
    return ParseComment(src, numBytes, parsePtr);
}

// ---- words ---------------------------------------------------------------------

// The fields a nested scan overwrites, token storage excluded.
struct ParseHeader {
    const char *commentBegin;
    int commentLength;
    const char *commandBegin;
    int commandLength;
    int wordCount;
    int tokenCount;
    const char *scriptBegin;
    const char *scriptEnd;
    const char *terminator;
    // The error kind is left out on purpose: ScanCommand resets it for each command, and a nested
    // failure has to stay visible to the outer caller. The token pointer and capacity are left out
    // because nested growth may have freed the old array.
    int incomplete;
};

static ParseHeader SavedHeader(const Mox_Parse *parsePtr)
{
    // The values are matched to the fields by position, so this list must keep the order of the
    // struct.
    return {parsePtr->commentBegin, parsePtr->commentLength, parsePtr->commandBegin, parsePtr->commandLength,
        parsePtr->wordCount, parsePtr->tokenCount, parsePtr->scriptBegin, parsePtr->scriptEnd, parsePtr->terminator,
        parsePtr->incomplete};
}

// After a failure the nested error kind, terminator and incomplete flag
// are kept: they describe the failure.
static void RestoreHeader(Mox_Parse *parsePtr, const ParseHeader &saved, bool isSuccess)
{
    parsePtr->commentBegin = saved.commentBegin;
    parsePtr->commentLength = saved.commentLength;
    parsePtr->commandBegin = saved.commandBegin;
    parsePtr->commandLength = saved.commandLength;
    parsePtr->wordCount = saved.wordCount;
    // Cutting the count back drops the nested tokens on success and on failure alike, while the
    // enlarged storage stays in use.
    parsePtr->tokenCount = saved.tokenCount;
    parsePtr->scriptBegin = saved.scriptBegin;
    parsePtr->scriptEnd = saved.scriptEnd;
    if (isSuccess) {
        parsePtr->terminator = saved.terminator;
        parsePtr->incomplete = saved.incomplete;
    }
}

static int ScanCommand(const char *start, int numBytes, int nested, Mox_Parse *parsePtr, int depth);
static int ParseTokens(const char *src, int numBytes, int mask, int flags, Mox_Parse *parsePtr, int depth);
static int ParseVarName(const char *start, int numBytes, Mox_Parse *parsePtr, int depth);
static int ParseQuotedString(const char *start, int numBytes, Mox_Parse *parsePtr, const char **termPtr,
        int depth);
static int ParseBraces(const char *start, int numBytes, Mox_Parse *parsePtr, const char **termPtr);

// The "[...]" at src: every command up to the closing bracket must parse.
// The nested commands are scanned into this record, after its own tokens,
// and dropped again, so nesting costs no parse record of its own.
static int ParseCommandSubst(const char *src, int numBytes, Mox_Parse *parsePtr, int depth)
{
    // ScanCommand, ParseWord and ParseTokens lead back here for every bracket inside a bracket, so
    // this test is what bounds the stack for commands. The array index in ParseVarName has the
    // matching test.
    if (depth >= MOX_MAX_PARSE_NESTING) {
        return NestingError(parsePtr, src);
    }
    const ParseHeader saved = SavedHeader(parsePtr);
    const char *end = src + numBytes;
    const char *p = src + 1;
    int code = MOX_OK;
    while (true) {
        if (ScanCommand(p, static_cast<int>(end - p), 1, parsePtr, depth + 1) != MOX_OK) {
            code = MOX_ERROR;  // the nested kind, terminator and incomplete flag stand
            break;
        }
        // The command's length includes its terminator, so p is now just past the ";", newline or
        // "]", or at the end of the text.
        p = parsePtr->commandBegin + parsePtr->commandLength;
        parsePtr->tokenCount = saved.tokenCount;
        // The terminator may equal the end, so it is compared before it is read. For "[a; b]c" the
        // first pass stops at ";" and loops, the second stops at "]", and the token covers 6
        // bytes.
        if (parsePtr->terminator < end && *parsePtr->terminator == ']' && !parsePtr->incomplete) {
            break;
        }
        if (p == end) {
            // The error points at the opening bracket and not at the end of the text.
            // MoxSubstParse depends on that to find where the unfinished part begins.
            code = ParseError(parsePtr, MOX_PARSE_MISSING_BRACKET, src, 1, "missing close-bracket");
            break;
        }
    }
    RestoreHeader(parsePtr, saved, code == MOX_OK);
    if (code == MOX_OK) {
        // The header must be restored first, so that this token lands directly after the record's
        // own tokens. ParseTokens then reads its length as that of the last token.
        AddToken(parsePtr, MOX_TOKEN_COMMAND, src, static_cast<int>(p - src));
    }
    return code;
}

int MoxParseCommandSubst(const char *src, int numBytes, Mox_Parse *parsePtr)
{
    return ParseCommandSubst(src, numBytes, parsePtr, 0);
}

// Splits text into tokens until a byte whose class is in mask, or the end, and leaves the
// terminator at that place for the caller to check. A mask of 0 reads everything. A "$", "[" or
// backslash whose flag is off becomes a one-byte text token.
static int ParseTokens(const char *src, int numBytes, int mask, int flags, Mox_Parse *parsePtr, int depth)
{
    int firstToken = parsePtr->tokenCount;
    while (numBytes > 0) {
        int type = CharType(*src);
        if (type & mask) {
            break;
        }
        if ((type & CHAR_SUBST) == 0) {
            const char *run = src;
            do {
                src++;
                // The first byte was classified above, so it is taken without another test. The
                // run ends before a byte that could stop the scan or start a substitution.
                numBytes--;
            } while (numBytes > 0 && (CharType(*src) & (mask | CHAR_SUBST)) == 0);
            AddToken(parsePtr, MOX_TOKEN_TEXT, run, static_cast<int>(src - run));
            continue;
        }
        int length = 1;
        int kind = MOX_TOKEN_TEXT;
        if (*src == '$' && (flags & MOX_SUBST_VARIABLES)) {
            // The index is kept because a variable adds several tokens and may move the array. The
            // length is read from the variable's own token, which also works when a lone "$" was
            // turned into text.
            int varIndex = parsePtr->tokenCount;
            if (ParseVarName(src, numBytes, parsePtr, depth) != MOX_OK) {
                return MOX_ERROR;
            }
            length = parsePtr->tokens[varIndex].length;
            src += length;
            numBytes -= length;
            continue;
        }
        if (*src == '[' && (flags & MOX_SUBST_COMMANDS)) {
            if (ParseCommandSubst(src, numBytes, parsePtr, depth) != MOX_OK) {
                return MOX_ERROR;
            }
            length = parsePtr->tokens[parsePtr->tokenCount - 1].length;
            src += length;
            numBytes -= length;
            continue;
        }
        // A backslash that is the last byte falls through and becomes plain text.
        if (*src == '\\' && (flags & MOX_SUBST_BACKSLASHES) && numBytes > 1) {
            MoxParseBackslash(src, numBytes, &length, nullptr);
            if (src[1] == '\n') {
                if (numBytes == 2) {
                    parsePtr->incomplete = 1;
                }
                // Breaking before the token is added keeps the escaped newline out of the word.
                // Quoted text has no CHAR_SPACE in its mask, so there it becomes a backslash
                // token.
                if (mask & CHAR_SPACE) {
                    break;  // a bare word ends here; the caller skips it as white space
                }
            }
            kind = MOX_TOKEN_BACKSLASH;
        }
        AddToken(parsePtr, kind, src, length);
        src += length;
        numBytes -= length;
    }
    // Success always adds at least one token, so an empty quoted word still has an empty text
    // component. Code that looks at the token after a word token relies on this.
    if (parsePtr->tokenCount == firstToken) {
        AddToken(parsePtr, MOX_TOKEN_TEXT, src, 0);
    }
    parsePtr->terminator = src;
    return MOX_OK;
}

int MoxParseTokens(const char *src, int numBytes, int mask, int flags, Mox_Parse *parsePtr)
{
    return ParseTokens(src, numBytes, mask, flags, parsePtr, 0);
}

// The test is on the character itself: a multi-byte character never belongs,
// whatever its low bits.
static inline bool IsVarNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses the "$" reference at start into a variable token followed by its name and, for an array,
// the tokens of its index. The first byte is taken to be the "$" and is not checked. A "$" with no
// name after it succeeds as one byte of text.
static int ParseVarName(const char *start, int numBytes, Mox_Parse *parsePtr, int depth)
{
    int varIndex = parsePtr->tokenCount;
    AddToken(parsePtr, MOX_TOKEN_VARIABLE, start, 0);
    const char *src = start + 1;
    const char *end = start + numBytes;
    if (src == end) {
        goto justDollar;
    }
    if (*src == '{') {
        const char *name = src + 1;
        // The first "}" ends the name whatever comes before it: no nesting, backslashes or
        // substitutions apply in this form.
        const char *close = static_cast<const char *>(memchr(name, '}', end - name));
        if (close == nullptr) {
            // src is at the "{", the byte MoxSubstParse looks for when it handles an unfinished
            // name.
            return ParseError(parsePtr, MOX_PARSE_MISSING_VAR_BRACE, src, 1,
                    "missing close-brace for variable name");
        }
        AddToken(parsePtr, MOX_TOKEN_TEXT, name, static_cast<int>(close - name));
        src = close + 1;
    } else {
        const char *name = src;
        while (src < end) {
            if (IsVarNameChar(*src)) {
                // A single colon ends the name and two or more belong to it: "$a:b" names "a",
                // while "$a:::b" takes the whole of "a:::b".
                src++;
            } else if (*src == ':' && end - src > 1 && src[1] == ':') {
                src += 2;
                while (src < end && *src == ':') {
                    src++;
                }
            } else {
                break;
            }
        }
        bool isArray = src < end && *src == '(';
        // An empty name is accepted only in front of "(", so "$(x)" is an array reference and "$+"
        // is just a dollar sign.
        if (src == name && !isArray) {
            goto justDollar;
        }
        AddToken(parsePtr, MOX_TOKEN_TEXT, name, static_cast<int>(src - name));
        if (isArray) {
            if (depth >= MOX_MAX_PARSE_NESTING) {
                return NestingError(parsePtr, src);
            }
            if (ParseTokens(src + 1, static_cast<int>(end - src - 1), CHAR_CLOSE_PAREN, MOX_SUBST_ALL, parsePtr,
                        depth + 1) != MOX_OK) {
                return MOX_ERROR;
            }
            // The end is compared first because the terminator may lie one past the text. The
            // error points at the "(", which MoxSubstParse expects.
            if (parsePtr->terminator == end || *parsePtr->terminator != ')') {
                return ParseError(parsePtr, MOX_PARSE_MISSING_PAREN, src, 1, "missing )");
            }
            src = parsePtr->terminator + 1;
        }
    }
    {
        // The pointer is taken only now, when no more tokens will be added. The block around it
        // limits its scope, since the gotos above may not jump past an initialized variable.
        Mox_Token *varPtr = &parsePtr->tokens[varIndex];
        varPtr->length = static_cast<int>(src - start);
        // Nested components count as well: "$a(b)" has 2, and "$a($b)" has 3, being the name, the
        // inner variable and its name. A count of 1 means there is no index.
        varPtr->componentCount = parsePtr->tokenCount - varIndex - 1;
    }
    return MOX_OK;

justDollar:
    parsePtr->tokens[varIndex].kind = MOX_TOKEN_TEXT;
    parsePtr->tokens[varIndex].length = 1;
    parsePtr->tokenCount = varIndex + 1;
    return MOX_OK;
}

static int ParseQuotedString(const char *start, int numBytes, Mox_Parse *parsePtr, const char **termPtr,
        int depth)
{
    const char *end = start + numBytes;
    if (ParseTokens(start + 1, numBytes - 1, CHAR_QUOTE, MOX_SUBST_ALL, parsePtr, depth) != MOX_OK) {
        return MOX_ERROR;
    }
    // ParseTokens also succeeds when it reaches the end of the text, so the closing quote has to
    // be checked here.
    if (parsePtr->terminator == end || *parsePtr->terminator != '"') {
        return ParseError(parsePtr, MOX_PARSE_MISSING_QUOTE, start, 1, "missing \"");
    }
    if (termPtr != nullptr) {
        *termPtr = parsePtr->terminator + 1;
    }
    return MOX_OK;
}

// Sets the missing-brace error, with a hint when an unbalanced "{" seems to
// sit in a comment between the opening brace and the end of the text.
static int MissingBrace(Mox_Parse *parsePtr, const char *start, const char *end)
{
    const char *message = "missing close-brace";
    bool openBraceLater = false;
    // Scans backwards, so a "{" is seen before the "#" to its left, and a newline clears it
    // because the two must share a line. In "{\n# {\n}" the "#" follows a newline and has a brace
    // after it, so the hint is used. Without an interpreter the message would be dropped, so the
    // scan is skipped.
    for (const char *p = end - 1; parsePtr->interp != nullptr && p > start; p--) {
        if (*p == '{') {
            openBraceLater = true;
        } else if (*p == '\n') {
            openBraceLater = false;
        } else if (*p == '#' && openBraceLater && MoxIsSpaceProc(p[-1])) {
            message = "missing close-brace: possible unbalanced brace in comment";
            break;
        }
    }
    return ParseError(parsePtr, MOX_PARSE_MISSING_BRACE, start, 1, message);
}

// Finds the matching "}" by counting levels. The text is left undecoded except that each escaped
// newline gets a backslash token: an "a", an escaped newline with one blank, and a "b" give text,
// a 3-byte backslash token and text.
static int ParseBraces(const char *start, int numBytes, Mox_Parse *parsePtr, const char **termPtr)
{
    const char *end = start + numBytes;
    int firstToken = parsePtr->tokenCount;
    const char *textStart = start + 1;  // the open text token
    int level = 1;
    for (const char *src = start + 1; src < end; src++) {
        if (CharType(*src) == CHAR_NORMAL) {
            continue;
        }
        if (*src == '{') {
            level++;
        } else if (*src == '}') {
            if (--level > 0) {
                continue;
            }
            // An empty stretch after an escaped newline adds nothing, but "{}" still gets one
            // empty text token.
            if (src > textStart || parsePtr->tokenCount == firstToken) {
                AddToken(parsePtr, MOX_TOKEN_TEXT, textStart, static_cast<int>(src - textStart));
            }
            if (termPtr != nullptr) {
                *termPtr = src + 1;
            }
            return MOX_OK;
        } else if (*src == '\\') {
            int length;
            // Stepping over the whole sequence keeps an escaped brace out of the level count,
            // although its backslash remains in the text.
            MoxParseBackslash(src, static_cast<int>(end - src), &length, nullptr);
            if (length > 1 && src[1] == '\n') {
                if (src + 2 == end) {
                    parsePtr->incomplete = 1;
                }
                if (src > textStart) {
                    AddToken(parsePtr, MOX_TOKEN_TEXT, textStart, static_cast<int>(src - textStart));
                }
                AddToken(parsePtr, MOX_TOKEN_BACKSLASH, src, length);
                textStart = src + length;
            }
            // The loop's own increment adds the last byte of the sequence.
            src += length - 1;
        }
    }
    return MissingBrace(parsePtr, start, end);
}

// ---- commands ------------------------------------------------------------------

// A "{*}" word whose parts are all literal text becomes one simple word per
// list element, when every element is literal; otherwise it stays to be
// split at run time.
static void ExpandLiteralWord(Mox_Parse *parsePtr, int wordIndex)
{
    // The "*" token was removed by ParseWord, so the components of the word proper start right
    // after the word token.
    for (int index = wordIndex + 1; index < parsePtr->tokenCount; index++) {
        if (parsePtr->tokens[index].kind != MOX_TOKEN_TEXT) {
            return;
        }
    }
    const Mox_Token *lastPtr = &parsePtr->tokens[parsePtr->tokenCount - 1];
    const char *listStart = parsePtr->tokens[wordIndex + 1].start;
    const char *listEnd = lastPtr->start + lastPtr->length;
    int elementCount = 0;
    // The first pass only checks and counts, so the tokens are untouched if any element is
    // unsuitable. The null interpreter keeps a malformed list silent here, since the word then
    // stays as it is.
    for (const char *p = listStart; p < listEnd;) {
        const char *element;
        const char *next;
        int size;
        int literal;
        if (MoxFindElement(nullptr, p, static_cast<int>(listEnd - p), &element, &next, &size, &literal) != MOX_OK
                || !literal) {
            return;
        }
        if (element == listEnd) {
            break;  // trailing white space
        }
        elementCount++;
        p = next;
    }
    // The list text lives in the caller's script and not in the tokens, so it can still be read
    // after they are dropped.
    parsePtr->tokenCount = wordIndex;
    // ScanCommand has already counted the word once. "{*}{a b c}" adds 2 and produces 6 tokens; an
    // empty list subtracts 1 and leaves no word at all.
    parsePtr->wordCount += elementCount - 1;
    MoxReserveTokens(parsePtr, 2 * elementCount);
    for (const char *p = listStart; p < listEnd;) {
        const char *element;
        const char *next;
        int size;
        int literal;
        if (MoxFindElement(nullptr, p, static_cast<int>(listEnd - p), &element, &next, &size, &literal) != MOX_OK
                || element == listEnd) {
            break;  // not reached: the first pass accepted every element
        }
        // The word token takes in the element's own delimiters, hence the 2 extra bytes. The test
        // against listStart matters for "{*}{a b}": the byte before "a" is the brace of the whole
        // word, not of the element.
        bool isDelimited = element > listStart && (element[-1] == '{' || element[-1] == '"');
        const char *wordStart = isDelimited ? element - 1 : element;
        Mox_Token *wordPtr = AddToken(parsePtr, MOX_TOKEN_SIMPLE_WORD, wordStart, size + (isDelimited ? 2 : 0));
        wordPtr->componentCount = 1;
        AddToken(parsePtr, MOX_TOKEN_TEXT, element, size);
        p = next;
    }
}

// One word starting at src (not white space, not a terminator).
static int ParseWord(const char *src, int numBytes, int terminators, Mox_Parse *parsePtr, int depth,
        const char **termPtr, char *openPtr)
{
    // ScanCommand has just added the word token, so it is the last one.
    int wordIndex = parsePtr->tokenCount - 1;
    const char *end = src + numBytes;
    bool isExpanded = false;
    // Runs once for an ordinary word and a second time for what follows a "{*}" prefix. The
    // opening byte is stored on each pass, so ScanCommand words its error after the last part
    // read.
    while (true) {
        *openPtr = *src;
        if (*src == '"') {
            return ParseQuotedString(src, static_cast<int>(end - src), parsePtr, termPtr, depth);
        }
        if (*src != '{') {
            if (ParseTokens(src, static_cast<int>(end - src), terminators | CHAR_SPACE, MOX_SUBST_ALL, parsePtr,
                        depth) != MOX_OK) {
                return MOX_ERROR;
            }
            *termPtr = parsePtr->terminator;
            return MOX_OK;
        }
        const char *after;
        if (ParseBraces(src, static_cast<int>(end - src), parsePtr, &after) != MOX_OK) {
            return MOX_ERROR;
        }
        *termPtr = after;
        const Mox_Token *textPtr = &parsePtr->tokens[wordIndex + 1];
        // A prefix is a braced word holding exactly one "*" with more text behind it. It counts
        // only once: in "{*}{*}x" the second one is an ordinary braced word, and the x after it is
        // an error.
        if (isExpanded || parsePtr->tokenCount != wordIndex + 2 || textPtr->kind != MOX_TOKEN_TEXT
                || textPtr->length != 1 || textPtr->start[0] != '*' || after == end) {
            return MOX_OK;
        }
        // This flag is local because ScanCommand will scan the same white space again and record
        // the result itself.
        int incomplete = 0;
        int type;
        if (ParseWhiteSpace(after, static_cast<int>(end - after), &incomplete, &type) != 0
                || (type & terminators)) {
            return MOX_OK;  // "{*}" alone is the word "*"
        }
        isExpanded = true;
        parsePtr->tokens[wordIndex].kind = MOX_TOKEN_EXPAND_WORD;
        // Dropping the "*" token makes the components of the real word follow the word token
        // directly.
        parsePtr->tokenCount--;
        src = after;
    }
}

// One command from start, its tokens appended to the record's; every other
// field describes this command afterwards. On error the tokens are left for
// the caller and the command reaches to the end of the text.
static int ScanCommand(const char *start, int numBytes, int nested, Mox_Parse *parsePtr, int depth)
{
    const char *end = start + numBytes;
    parsePtr->commentBegin = nullptr;
    parsePtr->commentLength = 0;
    parsePtr->wordCount = 0;
    parsePtr->errorKind = MOX_PARSE_SUCCESS;
    parsePtr->scriptBegin = start;
    parsePtr->scriptEnd = end;
    parsePtr->incomplete = 0;
    // Outside brackets "]" is an ordinary character, so it ends a command only in a nested scan.
    int terminators = nested ? CHAR_COMMAND_END | CHAR_CLOSE_BRACKET : CHAR_COMMAND_END;
    const char *src = start + ParseComment(start, numBytes, parsePtr);
    if (src == end && nested) {
        parsePtr->incomplete = 1;  // the "]" is still owed
    }
    parsePtr->commandBegin = src;
    while (true) {
        int type;
        src += ParseWhiteSpace(src, static_cast<int>(end - src), &parsePtr->incomplete, &type);
        if (src == end) {
            break;
        }
        if (type & terminators) {
            // The terminator is included in the length, so the next command starts at commandBegin
            // + commandLength. A lone ";" gives a command of length 1 with no words.
            parsePtr->terminator = src++;
            parsePtr->commandLength = static_cast<int>(src - parsePtr->commandBegin);
            return MOX_OK;
        }
        // The index is kept because parsing the word may move the token array.
        int wordIndex = parsePtr->tokenCount;
        AddToken(parsePtr, MOX_TOKEN_WORD, src, 0);
        parsePtr->wordCount++;
        const char *wordEnd;
        char open;
        if (ParseWord(src, static_cast<int>(end - src), terminators, parsePtr, depth, &wordEnd, &open) != MOX_OK) {
            goto error;
        }
        Mox_Token *wordPtr = &parsePtr->tokens[wordIndex];
        wordPtr->length = static_cast<int>(wordEnd - src);
        wordPtr->componentCount = parsePtr->tokenCount - wordIndex - 1;
        if (wordPtr->kind == MOX_TOKEN_EXPAND_WORD) {
            ExpandLiteralWord(parsePtr, wordIndex);
        } else if (wordPtr->componentCount == 1 && parsePtr->tokens[wordIndex + 1].kind == MOX_TOKEN_TEXT) {
            wordPtr->kind = MOX_TOKEN_SIMPLE_WORD;
        }
        src = wordEnd;
        int scanned = ParseWhiteSpace(src, static_cast<int>(end - src), &parsePtr->incomplete, &type);
        // The top of the loop deals with each of these cases. A bare word always ends in one of
        // them, so the errors below arise only after a closing quote or brace.
        if (scanned > 0 || src == end || (type & terminators)) {
            continue;
        }
        if (open == '"') {
            ParseError(parsePtr, MOX_PARSE_QUOTE_EXTRA, src, 0, "extra characters after close-quote");
        } else {
            ParseError(parsePtr, MOX_PARSE_BRACE_EXTRA, src, 0, "extra characters after close-brace");
        }
        goto error;
    }
    parsePtr->terminator = end;
    parsePtr->commandLength = static_cast<int>(end - parsePtr->commandBegin);
    return MOX_OK;

error:
    parsePtr->commandLength = static_cast<int>(end - parsePtr->commandBegin);
    return MOX_ERROR;
}

static int ParseCommand(const char *start, int numBytes, int nested, Mox_Parse *parsePtr, int depth)
{
    // The interpreter is read from the record and put back, so callers must set parsePtr->interp
    // before calling.
    MoxParseInit(parsePtr->interp, start, numBytes, parsePtr);
    if (ScanCommand(start, numBytes, nested, parsePtr, depth) != MOX_OK) {
        // The tokens go, but the error kind, terminator and incomplete flag stay readable for the
        // caller.
        Mox_FreeParse(parsePtr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

// ---- public entry points ----------------------------------------------------------

extern "C" int Mox_ParseCommand(Mox_Interp *interp, const char *start, int numBytes, int nested,
        Mox_Parse *parsePtr)
{
    // A null pointer with a count of 0 is accepted as an empty script.
    if (start == nullptr && numBytes != 0) {
        SetMessage(interp, "can't parse a NULL pointer");
        return MOX_ERROR;
    }
    numBytes = TextLength(start, numBytes);
    parsePtr->interp = interp;
    return ParseCommand(start, numBytes, nested, parsePtr, 0);
}

extern "C" int Mox_ParseVarName(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append)
{
    numBytes = TextLength(start, numBytes);
    if (start == nullptr || numBytes == 0) {
        return MOX_ERROR;
    }
    // With append set, new tokens go after those already in the record, which must therefore be
    // initialized. A failed parse frees the earlier tokens too.
    if (!append) {
        MoxParseInit(interp, start, numBytes, parsePtr);
    }
    parsePtr->interp = interp;
    if (ParseVarName(start, numBytes, parsePtr, 0) != MOX_OK) {
        Mox_FreeParse(parsePtr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

extern "C" int Mox_ParseBraces(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append, const char **termPtr)
{
    numBytes = TextLength(start, numBytes);
    if (!append) {
        MoxParseInit(interp, start, numBytes, parsePtr);
    }
    parsePtr->interp = interp;
    // The count is tested first, so a null start with no length is never read.
    if (numBytes == 0 || *start != '{') {
        return MOX_ERROR;  // native misuse, refused without a message
    }
    if (ParseBraces(start, numBytes, parsePtr, termPtr) != MOX_OK) {
        Mox_FreeParse(parsePtr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

extern "C" int Mox_ParseQuotedString(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr,
        int append, const char **termPtr)
{
    numBytes = TextLength(start, numBytes);
    if (!append) {
        MoxParseInit(interp, start, numBytes, parsePtr);
    }
    parsePtr->interp = interp;
    // As in Mox_ParseBraces, the count guards the read of the first byte.
    if (numBytes == 0 || *start != '"') {
        return MOX_ERROR;
    }
    if (ParseQuotedString(start, numBytes, parsePtr, termPtr, 0) != MOX_OK) {
        Mox_FreeParse(parsePtr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

// ---- completeness and names ---------------------------------------------------------

static int CommandComplete(const char *script, int numBytes)
{
    Mox_Parse parse;
    const char *p = script;
    const char *end = script + numBytes;
    // The body runs at least once, so the incomplete flag is set even for an empty script. Each
    // command resets it, so the answer comes from the last one parsed.
    do {
        parse.interp = nullptr;
        if (ParseCommand(p, static_cast<int>(end - p), 0, &parse, 0) != MOX_OK) {
            break;
        }
        p = parse.commandBegin + parse.commandLength;
        Mox_FreeParse(&parse);
    } while (p < end);
    // Only missing text makes a script incomplete. "set a {" gives 0, while "{a}b" gives 1,
    // because its error cannot be cured by typing more.
    return !parse.incomplete;
}

extern "C" int Mox_CommandComplete(const char *script)
{
    return CommandComplete(script, static_cast<int>(strlen(script)));
}

int MoxObjCommandComplete(Mox_Obj *objPtr)
{
    int numBytes;
    // The counted length lets the script contain NUL bytes, which the strlen form above would stop
    // at.
    const char *script = Mox_GetStringFromObj(objPtr, &numBytes);
    return CommandComplete(script, numBytes);
}

// Returns 1 when the name can be neither an array element nor namespace-qualified and has no
// special characters apart from newline and ";". "a:b" and "a(b" pass, "a::b" and "a(b)" do not,
// and an empty name passes because the loop never runs.
int MoxIsLocalScalar(const char *src, int numBytes)
{
    const char *last = src + numBytes - 1;
    for (const char *p = src; p <= last; p++) {
        int type = CharType(*p);
        if (type != CHAR_NORMAL && type != CHAR_COMMAND_END) {
            return 0;
        }
        if (*p == '(') {
            if (*last == ')') {
                return 0;
            }
        } else if (*p == ':' && p < last && p[1] == ':') {
            return 0;
        }
    }
    return 1;
}

// ---- parsing for subst -------------------------------------------------------------

// The commands after an unfinished "[" that parse on their own, as one
// command token, so that they run before the saved error is raised.
static void AddCompleteCommands(Mox_Parse *parsePtr, const char *bracket, const char *end)
{
    Mox_Parse nested;
    // Without an interpreter these trial parses leave its result alone.
    nested.interp = nullptr;
    const char *p = bracket + 1;
    while (p < end && ParseCommand(p, static_cast<int>(end - p), 1, &nested, 0) == MOX_OK) {
        // Only a command ended by a terminator: the token's last byte stands
        // for the "]" and is dropped when the script is evaluated.
        if (nested.terminator == end) {
            Mox_FreeParse(&nested);
            break;
        }
        p = nested.commandBegin + nested.commandLength;
        Mox_FreeParse(&nested);
        if (p[-1] == ']') {
            break;
        }
    }
    // For "[a; b" the first command ends at ";" and the second runs into the end of the text, so
    // the token covers "[a;". If no command was finished, nothing is added.
    if (p > bracket + 1) {
        AddToken(parsePtr, MOX_TOKEN_COMMAND, bracket, static_cast<int>(p - bracket));
    }
}

// Parses text for substitution even when its tail is malformed. On a failure the record holds what
// comes before the unfinished part, and statePtr receives the saved error if there is an
// interpreter. A null state with an interpreter means that all of the text parsed.
void MoxSubstParse(Mox_Interp *interp, const char *bytes, int numBytes, int flags, Mox_Parse *parsePtr,
        Mox_InterpState *statePtr)
{
    numBytes = TextLength(bytes, numBytes);
    MoxParseInit(interp, bytes, numBytes, parsePtr);
    *statePtr = nullptr;
    if (ParseTokens(bytes, numBytes, 0, flags, parsePtr, 0) == MOX_OK) {
        return;
    }
    if (interp != nullptr) {
        *statePtr = Mox_SaveInterpState(interp, MOX_ERROR);
    }
    // Parse less and less of the text until what remains parses; the byte
    // where it stops tells what was unfinished there.
    const char *stop;
    // Several rounds may be needed. For x[foo "bar the first failure stops at the quote; the text
    // before it fails at the "["; the text before that is "x", which parses, so stop ends at the
    // "[".
    do {
        stop = parsePtr->terminator;
        // The old stop was copied out first, because the init call resets the terminator. The null
        // interpreter keeps the retries from producing messages.
        Mox_FreeParse(parsePtr);
        MoxParseInit(nullptr, bytes, static_cast<int>(stop - bytes), parsePtr);
    } while (ParseTokens(bytes, static_cast<int>(stop - bytes), 0, flags, parsePtr, 0) != MOX_OK);
    parsePtr->interp = interp;
    // stop is just past the shortened text but still inside the caller's, so the byte can be read.
    switch (*stop) {
    case '(':
        // With an empty array name the shortened text ends in a lone "$", which was parsed as
        // text, so there is no variable and name pair to remove.
        if (stop > bytes && stop[-1] == '$') {
            break;
        }
        if (parsePtr->tokenCount < 2 || parsePtr->tokens[parsePtr->tokenCount - 2].kind != MOX_TOKEN_VARIABLE
                || parsePtr->tokens[parsePtr->tokenCount - 1].kind != MOX_TOKEN_TEXT) {
            Mox_Panic("MoxSubstParse: programming error");
        }
        // For "$a(" the shortened text ends in "$a" and parsed as a complete scalar. Its variable
        // token and name token are taken off, or the wrong variable would be read.
        parsePtr->tokenCount -= 2;  // the unfinished reference is not substituted
        break;
    case '[':
        // The search runs to the end of the full text, not of the shortened one, since the
        // commands lie after the bracket.
        AddCompleteCommands(parsePtr, stop, bytes + numBytes);
        break;
    case '{':
        break;
    default:
        Mox_Panic("bad parse in MoxSubstParse: %c", *stop);
    }
}
