// moxCompExpr.cpp: the expression lexer and operator-precedence parser, the
// tree evaluator (direct evaluation, constant folding, ::mox::mathop), the
// compiler from the tree to instructions, and the "exprcode" form of
// expression values, which caches both the parse and the compiled code.
//
// The parse tree (moxExpr.h) carries syntax only; the meaning of every
// operator is in moxArith.cpp, which the evaluator calls per node and the
// engine reaches through the same instructions, so both agree. The walks
// are iterative: nesting depth costs heap, never native stack.
#include "moxArith.h"
#include "moxExpr.h"

#include <cstdio>

// ---- lexing ------------------------------------------------------------------------

static bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The character at p and its length in bytes; a sequence cut short by the
// end of the text counts as one byte, so nothing past the end is read.
static int CharAt(const char *p, const char *end, Mox_UniChar *chPtr)
{
    // The lead byte alone gives the expected length: 0xE0 and up counts as 3, 0xC0 to 0xDF as 2,
    // the rest as 1. With a lead byte of 0xE2 and two bytes left, 3 > 2, so the raw byte 0xE2 is
    // returned with length 1 and the decoder is not called. p must be below end, since *p is read
    // before the check.
    unsigned char byte = static_cast<unsigned char>(*p);
    int expected = byte >= 0xE0 ? 3 : (byte >= 0xC0 ? 2 : 1);
    if (expected > end - p) {
        *chPtr = byte;
        return 1;
    }
    return Mox_UtfToUniChar(p, chPtr);
}

// Bytes of the character at p when it is a letter or digit (any script),
// else 0.
static int AlnumLength(const char *p, const char *end)
{
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
        return (IsAsciiLetter(*p) || IsAsciiDigit(*p)) ? 1 : 0;
    }
    Mox_UniChar ch;
    int length = CharAt(p, end, &ch);
    // A length of 1 here means a truncated or stray high byte, whose value is a raw byte and not a
    // character, so it must not count as a letter.
    return (length > 1 && Mox_UniCharIsAlnum(ch)) ? length : 0;
}

// Reads *p before looking at end, so callers test p against end first, as NumberLength does. The
// underscore is tested apart because AlnumLength answers 0 for it.
static bool IsWordByte(const char *p, const char *end) { return *p == '_' || AlnumLength(p, end) > 0; }

// Decides lexemes that need no second character. The result 0 means that the character is not
// settled here: that holds for letters, digits, the dot, bytes from 0x80 up, and the characters
// that may start a two-character operator, all of which ParseLexeme hands to the next steps. Plus
// and minus stay ambiguous until ParseLoop knows whether an operand is expected.
static unsigned char SingleCharLexeme(char c)
{
    switch (c) {
    case '"': return LX_QUOTED;
    case '$': return LX_VARIABLE;
    case '%': return LX_MOD;
    case '(': return LX_OPEN_PAREN;
    case ')': return LX_CLOSE_PAREN;
    case '+': return LX_PLUS;
    case ',': return LX_COMMA;
    case '-': return LX_MINUS;
    case '/': return LX_DIVIDE;
    case ':': return LX_COLON;
    case '?': return LX_QUESTION;
    case '[': return LX_SCRIPT;
    case '^': return LX_BIT_XOR;
    case '{': return LX_BRACED;
    case '~': return LX_BIT_NOT;
    // An underscore is refused as the first character only; the bareword loop in ParseLexeme
    // accepts it further on, so a_b is one word.
    case '#': case '\'': case ';': case '@': case '\\': case ']': case '_': case '`': case '}': case 127:
        return LX_INVALID;
    default:
        // The cast matters where char is signed: without it a byte from 0x80 up would be negative,
        // fall below 0x21 and be refused before it could be read as a letter.
        return static_cast<unsigned char>(c) < 0x21 ? LX_INVALID : 0;
    }
}

// Operators of one or two characters at p, or 0.
static int OperatorLexeme(const char *p, const char *end, unsigned char *lexemePtr)
{
    // With one byte left, next is a placeholder, and pick checks hasNext too, so an operator at
    // the very end of the text gets its one-character form.
    bool hasNext = end - p > 1;
    char next = hasNext ? p[1] : '\0';
    auto pick = [&](char second, unsigned char two, unsigned char one) {
        if (hasNext && next == second) {
            *lexemePtr = two;
            return 2;
        }
        *lexemePtr = one;
        return 1;
    };
    switch (*p) {
    case '!': return pick('=', LX_NEQ, LX_NOT);
    case '&': return pick('&', LX_AND, LX_BIT_AND);
    case '*': return pick('*', LX_EXPON, LX_MULT);
    // A single = is no operator. It still returns length 1, with the lexeme LX_INCOMPLETE, so that
    // ParseLoop can quote it in its "incomplete operator" message.
    case '=': return pick('=', LX_EQUAL, LX_INCOMPLETE);
    case '|': return pick('|', LX_OR, LX_BIT_OR);
    case '<':
        // The angle brackets have three forms each, and pick knows only one second character, so
        // the shift is tested before it.
        if (hasNext && next == '<') {
            *lexemePtr = LX_LEFT_SHIFT;
            return 2;
        }
        return pick('=', LX_LEQ, LX_LESS);
    case '>':
        if (hasNext && next == '>') {
            *lexemePtr = LX_RIGHT_SHIFT;
            return 2;
        }
        return pick('=', LX_GEQ, LX_GREATER);
    default:
        break;
    }
    // The word operators stand alone unless a letter follows; a digit may
    // follow, so that 5eq5 reads as 5 eq 5.
    if (end - p < 2 || (end - p > 2 && (IsAsciiLetter(p[2]) || static_cast<unsigned char>(p[2]) >= 0x80))) {
        // Examples: in "in2" the third character is a digit, so "in" is an operator and 2 the next
        // lexeme; in "int" it is a letter, so 0 is returned and the whole run is read later as a
        // bareword, which may name a function.
        return 0;
    }
    static constexpr struct {
        char first, second;
        unsigned char lexeme;
    } words[] = {{'e', 'q', LX_STREQ}, {'n', 'e', LX_STRNEQ}, {'i', 'n', LX_IN_LIST}, {'n', 'i', LX_NOT_IN_LIST}};
    for (const auto &word : words) {
        if (p[0] == word.first && p[1] == word.second) {
            *lexemePtr = word.lexeme;
            return 2;
        }
    }
    return 0;
}

// A number at the start of the text, accepted by the rules for what may
// follow it; 0 when there is none.
static int NumberLength(const char *start, const char *end)
{
    // The scan takes the longest number it finds, and the rest of the method decides whether what
    // follows may touch it. At the end of the text, or before a character that cannot belong to a
    // word, the number stands. Otherwise the number is accepted only if a binary operator follows,
    // as in 5eq5; 5x gives 0 and goes on to be read as a bareword.
    MoxScannedNumber scanned;
    if (MoxScanNumber(start, static_cast<int>(end - start), MOX_PARSE_NO_WHITESPACE, &scanned) != MOX_OK) {
        return 0;
    }
    if (scanned.kind == MOX_NUMBER_BIG) {
        // Only the length is wanted here, so the big integer the scan allocated is released at
        // once; ParseLexeme parses the accepted text again into a value.
        mp_clear(&scanned.bigValue);
    }
    const char *after = scanned.end;
    if (after == end || !IsWordByte(after, end)) {
        return static_cast<int>(after - start);
    }
    // A floating-point number spelled with letters and digits alone could as well be the start of
    // a name, so with more word characters behind it it is given up. If the scan stops after 1e5
    // in 1e5eq2, the result is 0 and the whole run becomes a bareword; 1.5eq2 contains a dot,
    // passes this test and gives the length 3.
    bool isFloat = scanned.kind == MOX_NUMBER_DOUBLE || scanned.kind == MOX_NUMBER_NAN;
    bool onlyAlnum = true;
    for (const char *p = start; p < after; p++) {
        onlyAlnum = onlyAlnum && (IsAsciiLetter(*p) || IsAsciiDigit(*p));
    }
    if (isFloat && onlyAlnum) {
        return 0;
    }
    unsigned char lexeme;
    if (OperatorLexeme(after, end, &lexeme) > 0 && (lexeme & LX_CATEGORY_MASK) == LX_BINARY) {
        return static_cast<int>(after - start);
    }
    return 0;
}

// One lexeme at start (white space already skipped): its length in bytes.
// *literalPtr gets a new value (one reference, the caller's) for numbers
// and barewords, else null.
static int ParseLexeme(const char *start, const char *end, unsigned char *lexemePtr, Mox_Obj **literalPtr)
{
    *literalPtr = nullptr;
    // This test comes first because the steps below read *start without checking it against end.
    if (start == end) {
        *lexemePtr = LX_END;
        return 0;
    }
    unsigned char lexeme = SingleCharLexeme(*start);
    if (lexeme != 0) {
        *lexemePtr = lexeme;
        return 1;
    }
    // The order of the attempts matters. Operators come before numbers and words, so that eq, ne,
    // in and ni are not swallowed as barewords, and numbers come before words, because a digit
    // would also satisfy AlnumLength.
    int length = OperatorLexeme(start, end, lexemePtr);
    if (length > 0) {
        return length;
    }
    length = NumberLength(start, end);
    if (length > 0) {
        Mox_Obj *numberObj = Mox_NewStringObj(start, length);
        Mox_IncrRefCount(numberObj);
        // NumberLength has just accepted exactly these bytes under the same flag, so the parse has
        // no way to fail. A change to the rules of one of the two calls must be made in the other
        // as well.
        MoxCannotFail(MoxParseNumber(nullptr, numberObj, "number", nullptr, -1, nullptr, MOX_PARSE_NO_WHITESPACE));
        *literalPtr = numberObj;
        *lexemePtr = LX_NUMBER;
        return length;
    }
    if (AlnumLength(start, end) > 0) {
        const char *p = start;
        // An underscore continues a word but does not start one: the test before the loop wants a
        // letter or digit first. Characters are taken whole, so p stays on a character boundary.
        while (p < end) {
            int charLength = *p == '_' ? 1 : AlnumLength(p, end);
            if (charLength == 0) {
                break;
            }
            p += charLength;
        }
        *literalPtr = Mox_NewStringObj(start, static_cast<int>(p - start));
        Mox_IncrRefCount(*literalPtr);
        *lexemePtr = LX_BAREWORD;
        return static_cast<int>(p - start);
    }
    Mox_UniChar ch;
    *lexemePtr = LX_INVALID;
    // The full length of the character is returned, so that the error message quotes a multi-byte
    // character whole and not its first byte.
    return CharAt(start, end, &ch);
}

// ---- the operator table ----------------------------------------------------------------

static int Precedence(unsigned char lexeme)
{
    // The numbers matter only relative to each other; a higher one binds tighter. In 2+3*4 the *
    // (16) arrives while + (15) is incomplete and takes the 3 from it. A sign (18) binds tighter
    // than ** (17), so -2**2 is (-2)**2, which is 4. Parentheses, root and end lie below the
    // operators, so that their arrival completes what is pending inside them.
    switch (lexeme) {
    case LX_UNARY_PLUS: case LX_UNARY_MINUS: case LX_NOT: case LX_BIT_NOT: case LX_FUNCTION:
        return 18;
    case LX_EXPON: return 17;
    case LX_MULT: case LX_DIVIDE: case LX_MOD: return 16;
    case LX_BINARY_PLUS: case LX_BINARY_MINUS: return 15;
    case LX_LEFT_SHIFT: case LX_RIGHT_SHIFT: return 14;
    case LX_LESS: case LX_GREATER: case LX_LEQ: case LX_GEQ: return 13;
    case LX_EQUAL: case LX_NEQ: case LX_STREQ: case LX_STRNEQ: case LX_IN_LIST: case LX_NOT_IN_LIST: return 12;
    case LX_BIT_AND: return 11;
    case LX_BIT_XOR: return 10;
    case LX_BIT_OR: return 9;
    case LX_AND: return 8;
    case LX_OR: return 7;
    case LX_QUESTION: case LX_COLON: return 6;
    case LX_COMMA: return 5;
    case LX_OPEN_PAREN: return 4;
    case LX_CLOSE_PAREN: return 3;
    case LX_START: return 2;
    default: return 1;  // LX_END
    }
}

// Gives -1 for lexemes without one instruction of their own: parentheses, comma, ? and :,
// functions and the root. ApplyOperator and AfterNode handle those before they call this, so a new
// lexeme of that sort needs a case in both.
int MoxExprOperatorOpcode(unsigned char lexeme)
{
    switch (lexeme) {
    case LX_UNARY_PLUS: return MOX_OP_UPLUS;
    case LX_UNARY_MINUS: return MOX_OP_UMINUS;
    case LX_NOT: return MOX_OP_NOT;
    case LX_BIT_NOT: return MOX_OP_BITNOT;
    case LX_EXPON: return MOX_OP_EXPON;
    case LX_MULT: return MOX_OP_MULT;
    case LX_DIVIDE: return MOX_OP_DIV;
    case LX_MOD: return MOX_OP_MOD;
    case LX_BINARY_PLUS: return MOX_OP_ADD;
    case LX_BINARY_MINUS: return MOX_OP_SUB;
    case LX_LEFT_SHIFT: return MOX_OP_LSHIFT;
    case LX_RIGHT_SHIFT: return MOX_OP_RSHIFT;
    case LX_LESS: return MOX_OP_LT;
    case LX_GREATER: return MOX_OP_GT;
    case LX_LEQ: return MOX_OP_LE;
    case LX_GEQ: return MOX_OP_GE;
    case LX_EQUAL: return MOX_OP_EQ;
    case LX_NEQ: return MOX_OP_NEQ;
    case LX_STREQ: return MOX_OP_STREQ;
    case LX_STRNEQ: return MOX_OP_STRNEQ;
    case LX_IN_LIST: return MOX_OP_LIST_IN;
    case LX_NOT_IN_LIST: return MOX_OP_LIST_NOT_IN;
    case LX_BIT_AND: return MOX_OP_BITAND;
    case LX_BIT_XOR: return MOX_OP_BITXOR;
    case LX_BIT_OR: return MOX_OP_BITOR;
    case LX_AND: return MOX_OP_LAND;
    case LX_OR: return MOX_OP_LOR;
    default: return -1;
    }
}

// ---- parse errors ------------------------------------------------------------------------

namespace {

// Where the operators and leaves are in the text, for the token form.
struct ExprSpans {
    const char **opStart;   // per node
    int *opLength;
    const char **closeEnd;  // per "(" node: after its ")"
    // The three arrays above are indexed by node number and grow together under this one capacity.
    int nodeCapacity;
    const char **leafStart;  // per leaf, in text order
    int *leafLength;
    int numLeaves;
    // Covers both leaf arrays. Leaves carry no node number; they are found again by counting them
    // in the order in which they were recorded.
    int leafCapacity;
};

// The state of one parse. The nodes array may move whenever NewNode grows it, so other code keeps
// node indices across such a call and takes references anew afterwards.
struct ExprParser {
    ExprSpans *spans;  // null unless the token form is wanted
    Mox_Interp *interp;
    const char *text;
    const char *end;
    ExprNode *nodes;
    int numNodes;
    int capacity;
    // Filled in text order, as are funcListObj and the tokens in parsePtr. The tree says only what
    // kind of operand stands at a place, so later walks find the value by counting in that same
    // order.
    Mox_Obj *litListObj;
    Mox_Obj *funcListObj;
    Mox_Parse *parsePtr;
    // When set, quoted and braced operands keep their tokens instead of being turned into
    // literals.
    bool parseOnly;
};

}  // namespace

// Messages that end in "at _@_" refer to this marker, which ParseError writes into the quoted
// context; the two spellings must stay the same.
static constexpr const char *errorMark = "_@_";

// Frees a value nobody holds yet.
static void DiscardObj(Mox_Obj *objPtr)
{
    // A new value has no references, so raising the count to 1 and dropping it again is what frees
    // it.
    Mox_IncrRefCount(objPtr);
    Mox_DecrRefCount(objPtr);
}

// Appends at most maxBytes of the text, cut at a character boundary, and
// "..." when it was cut.
static void AppendCut(Mox_Obj *msgObj, const char *text, int numBytes, int keepLimit, int cutTo, bool dotsFirst)
{
    // keepLimit is larger than cutTo, so a text slightly over cutTo is still shown whole. With a
    // limit of 25 and a cut of 22, 30 bytes of left context become "..." and the last 22 bytes,
    // which is 25 in all.
    if (numBytes <= keepLimit) {
        Mox_AppendToObj(msgObj, text, numBytes);
        return;
    }
    if (dotsFirst) {
        int skip = numBytes - cutTo;
        // Moves forward over UTF-8 continuation bytes, so that the kept tail starts at a
        // character. It may therefore be a little shorter than cutTo.
        while (skip < numBytes && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) {
            skip++;
        }
        Mox_AppendToObj(msgObj, "...", 3);
        Mox_AppendToObj(msgObj, text + skip, numBytes - skip);
        return;
    }
    Mox_AppendToObj(msgObj, text, MoxCutAtCharBoundary(text, numBytes, cutTo));
    Mox_AppendToObj(msgObj, "...", 3);
}

// Reports a parse error at the lexeme [at, at + length). With withMark the
// marker follows the lexeme in the quoted context. extraObj (may be null)
// is appended after the context and released.
static int ParseError(ExprParser *ep, Mox_Obj *msgObj, const char *code, const char *detail, const char *at,
        int length, bool withMark, Mox_Obj *extraObj)
{
    // Without an interpreter no message is wanted, but this method still owns msgObj and extraObj
    // and has to free them.
    if (ep->interp == nullptr) {
        DiscardObj(msgObj);
        if (extraObj != nullptr) {
            DiscardObj(extraObj);
        }
        return MOX_ERROR;
    }
    Mox_AppendToObj(msgObj, "\nin expression \"", -1);
    AppendCut(msgObj, ep->text, static_cast<int>(at - ep->text), 25, 22, true);
    AppendCut(msgObj, at, length, 24, 22, false);
    if (withMark) {
        Mox_AppendToObj(msgObj, errorMark, -1);
    }
    AppendCut(msgObj, at + length, static_cast<int>(ep->end - at - length), 25, 22, false);
    Mox_AppendToObj(msgObj, "\"", 1);
    if (extraObj != nullptr) {
        Mox_IncrRefCount(extraObj);
        Mox_AppendObjToObj(msgObj, extraObj);
        Mox_DecrRefCount(extraObj);
    }
    Mox_SetObjResult(ep->interp, msgObj);
    // detail may be null. It then ends the argument list early, and the error code has four words
    // instead of five.
    Mox_SetErrorCode(ep->interp, "MOX", "PARSE", "EXPR", code, detail, nullptr);
    return MOX_ERROR;
}

// A length of 0 names a position and not a lexeme; with withMark the marker then stands directly
// at that position.
static int SimpleError(ExprParser *ep, const char *message, const char *code, const char *at, int length,
        bool withMark)
{
    return ParseError(ep, Mox_NewStringObj(message, -1), code, nullptr, at, length, withMark, nullptr);
}

// Appends the name cut to 22 bytes and "..." when longer than 24.
static void AppendName(Mox_Obj *msgObj, const char *name, int length) { AppendCut(msgObj, name, length, 24, 22, false); }

// For the word foo the message suggests "$foo", "{foo}" and "foo(...)". A word that starts with a
// digit cannot be a function name, so the third suggestion is left out for it.
static int BarewordError(ExprParser *ep, const char *at, int length)
{
    Mox_Obj *msgObj = Mox_NewStringObj("invalid bareword \"", -1);
    AppendName(msgObj, at, length);
    Mox_AppendToObj(msgObj, "\"", 1);
    Mox_Obj *extraObj = Mox_NewStringObj("\nshould be \"$", -1);
    AppendName(extraObj, at, length);
    Mox_AppendToObj(extraObj, "\" or \"{", -1);
    AppendName(extraObj, at, length);
    Mox_AppendToObj(extraObj, "}\"", -1);
    if (!IsAsciiDigit(at[0])) {
        Mox_AppendToObj(extraObj, " or \"", -1);
        AppendName(extraObj, at, length);
        Mox_AppendToObj(extraObj, "(...)\" or ...", -1);
    }
    const char *detail = nullptr;
    if (at[0] == '0' && length > 1) {
        MoxScannedNumber scanned;
        // When the scan fails, stop remains at the leading 0. That is a digit inside the word, so
        // the test below counts a failed scan as stopped early too.
        const char *stop = at;
        if (MoxScanNumber(at, length, MOX_PARSE_NO_WHITESPACE, &scanned) == MOX_OK) {
            if (scanned.kind == MOX_NUMBER_BIG) {
                mp_clear(&scanned.bigValue);
            }
            stop = scanned.end;
        }
        // Tells a malformed number from an ordinary word. If the scan of 0b12 ends before the 2, a
        // digit follows the stop and the second character is b, so the binary hint is added; a
        // stop right after the leading 0 counts as well.
        bool stoppedEarly = stop == at + 1 || (stop < at + length && IsAsciiDigit(*stop));
        char second = at[1];
        if (stoppedEarly && (second == 'b' || second == 'B')) {
            Mox_AppendToObj(extraObj, " (invalid binary number?)", -1);
            detail = "BINARY";
        } else if (stoppedEarly && (second == 'o' || second == 'O' || IsAsciiDigit(second))) {
            Mox_AppendToObj(extraObj, " (invalid octal number?)", -1);
            detail = "OCTAL";
        }
    }
    return ParseError(ep, msgObj, detail != nullptr ? "BADNUMBER" : "LX_BAREWORD", detail, at, length, false,
            extraObj);
}

// A new node, or -1 when memory ran out (reported).
static int NewNode(ExprParser *ep, unsigned char lexeme, int parent, const char *at)
{
    // A full array is grown by its own size. If the allocation fails or the byte count would
    // overflow an int, the growth is halved and tried again, so from 64 nodes it tries 64, 32, 16
    // and so on down to 1. A capacity of 0, left by a failed first allocation, skips the loop and
    // leads straight to the error.
    if (ep->numNodes == ep->capacity) {
        ExprNode *grown = nullptr;
        int growth = ep->capacity;
        while (growth > 0 && grown == nullptr) {
            if (ep->capacity <= INT32_MAX / static_cast<int>(sizeof(ExprNode)) - growth) {
                grown = static_cast<ExprNode *>(
                        MoxpRealloc(ep->nodes, sizeof(ExprNode) * static_cast<size_t>(ep->capacity + growth)));
            }
            if (grown == nullptr) {
                growth /= 2;
            }
        }
        if (grown == nullptr) {
            (void)SimpleError(ep, "not enough memory to parse expression", "NOMEM", at, 0, false);
            return -1;
        }
        ep->nodes = grown;
        ep->capacity += growth;
    }
    int index = ep->numNodes++;
    // Both operands start as REF_EMPTY, which is negative. BinaryOperator relies on this: a "?"
    // whose right operand is still negative is one that waits for its ":".
    ep->nodes[index] = {REF_EMPTY, REF_EMPTY, parent, lexeme, static_cast<unsigned char>(Precedence(lexeme)),
        MARK_LEFT, 0};
    return index;
}

static bool OperandIsConstant(const ExprParser *ep, int ref)
{
    return ref == REF_LITERAL || (ref >= 0 && ep->nodes[ref].constant);
}

// Gives the node its last operand and decides whether it is constant.
static void CompleteNode(ExprParser *ep, int index, int operand)
{
    // The flag is built bottom up, so the operands must be complete before their node. A function
    // call is not constant and passes that on to the nodes above it; likewise an operand kept as
    // tokens. A binary operator also needs a constant left operand, so 1+2 is constant and 1+$x is
    // not.
    ExprNode &node = ep->nodes[index];
    node.right = operand;
    bool isBinary = (node.lexeme & LX_CATEGORY_MASK) == LX_BINARY;
    node.constant = node.lexeme != LX_FUNCTION && OperandIsConstant(ep, operand)
            && (!isBinary || OperandIsConstant(ep, node.left));
}

static void AppendLiteral(ExprParser *ep, Mox_Obj *literalObj)
{
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, ep->litListObj, literalObj));
}

// A quoted or braced operand without substitutions becomes a literal.
static bool FoldConstantWord(ExprParser *ep, int wordIndex)
{
    Mox_Parse *parsePtr = ep->parsePtr;
    // The word must be the last one in the token array, since both loops run to tokenCount and
    // take what they find as its components. One component other than plain text or a backslash
    // sequence keeps the word as tokens.
    for (int i = wordIndex + 1; i < parsePtr->tokenCount; i++) {
        int kind = parsePtr->tokens[i].kind;
        if (kind != MOX_TOKEN_TEXT && kind != MOX_TOKEN_BACKSLASH) {
            return false;
        }
    }
    Mox_Obj *literalObj = Mox_NewObj();
    for (int i = wordIndex + 1; i < parsePtr->tokenCount; i++) {
        const Mox_Token &token = parsePtr->tokens[i];
        if (token.kind == MOX_TOKEN_TEXT) {
            Mox_AppendToObj(literalObj, token.start, token.length);
        } else {
            char buffer[8];
            int read;
            int written = MoxParseBackslash(token.start, token.length, &read, buffer);
            Mox_AppendToObj(literalObj, buffer, written);
        }
    }
    // Takes the word and its components off the token array again. Walks count one word there per
    // REF_TOKENS operand, so a leftover would shift the operands after it.
    parsePtr->tokenCount = wordIndex;
    AppendLiteral(ep, literalObj);
    return true;
}

// Parses a substituted or quoted operand at `at`: *refPtr and *scannedPtr.
static int ParseWordLeaf(ExprParser *ep, unsigned char lexeme, const char *at, int *refPtr, int *scannedPtr)
{
    // Opens a word token first and lets the script parser add the components behind it; length and
    // count are filled in at the end. The word is addressed by index because parsing may enlarge
    // and move the token array.
    Mox_Parse *parsePtr = ep->parsePtr;
    int available = static_cast<int>(ep->end - at);
    MoxReserveTokens(parsePtr, 1);
    int wordIndex = parsePtr->tokenCount++;
    parsePtr->tokens[wordIndex] = {MOX_TOKEN_WORD, at, 0, 0};
    const char *term = nullptr;
    int code;
    switch (lexeme) {
    case LX_QUOTED:
        code = Mox_ParseQuotedString(ep->interp, at, available, parsePtr, 1, &term);
        break;
    case LX_BRACED:
        code = Mox_ParseBraces(ep->interp, at, available, parsePtr, 1, &term);
        break;
    case LX_VARIABLE:
        code = Mox_ParseVarName(ep->interp, at, available, parsePtr, 1);
        // The variable parser also succeeds on a $ with no name after it, but then yields another
        // kind of token. In an expression that $ means nothing, so it is an error here.
        if (code == MOX_OK && parsePtr->tokens[wordIndex + 1].kind != MOX_TOKEN_VARIABLE) {
            return SimpleError(ep, "invalid character \"$\"", "BADCHAR", at, 1, false);
        }
        if (code == MOX_OK) {
            term = at + parsePtr->tokens[wordIndex + 1].length;
        }
        break;
    default:  // LX_SCRIPT
        code = MoxParseCommandSubst(at, available, parsePtr);
        // A missing bracket is reported in the form of the expression errors, with context; other
        // failures leave whatever message there is.
        if (code != MOX_OK && parsePtr->errorKind == MOX_PARSE_MISSING_BRACKET) {
            return SimpleError(ep, "missing close-bracket", "UNBALANCED", at, available, false);
        }
        if (code == MOX_OK) {
            term = at + parsePtr->tokens[wordIndex + 1].length;
        }
        break;
    }
    if (code != MOX_OK) {
        return MOX_ERROR;  // the script parser's message stands
    }
    *scannedPtr = static_cast<int>(term - at);
    Mox_Token &word = parsePtr->tokens[wordIndex];
    word.length = *scannedPtr;
    word.componentCount = parsePtr->tokenCount - wordIndex - 1;
    // Folding is tried for strings only, and not in the token form, which must show the word's own
    // tokens to the caller.
    bool isString = lexeme == LX_QUOTED || lexeme == LX_BRACED;
    *refPtr = (isString && !ep->parseOnly && FoldConstantWord(ep, wordIndex)) ? REF_LITERAL : REF_TOKENS;
    return MOX_OK;
}

// Copies bytes, so T must be a plain type. With an old count of 0 nothing is copied, because the
// old array may still be null.
template <typename T>
static void GrowArray(T **arrayPtr, int oldCount, int newCount)
{
    T *grown = static_cast<T *>(Mox_Alloc(sizeof(T) * newCount));
    if (oldCount > 0) {
        memcpy(static_cast<void *>(grown), *arrayPtr, sizeof(T) * oldCount);
    }
    Mox_Free(*arrayPtr);
    *arrayPtr = grown;
}

// Called once for each new node, in index order, with the root added last. From an empty record,
// index 0 gives a capacity of 16 and index 16 one of 48. closeEnd starts as the end of the
// operator itself and is moved for a "(" when its ")" is found.
static void RecordOperator(ExprParser *ep, int index, const char *at, int length)
{
    ExprSpans *spans = ep->spans;
    if (spans == nullptr) {
        return;
    }
    if (index >= spans->nodeCapacity) {
        int capacity = 2 * index + 16;
        GrowArray(&spans->opStart, spans->nodeCapacity, capacity);
        GrowArray(&spans->opLength, spans->nodeCapacity, capacity);
        GrowArray(&spans->closeEnd, spans->nodeCapacity, capacity);
        spans->nodeCapacity = capacity;
    }
    spans->opStart[index] = at;
    spans->opLength[index] = length;
    spans->closeEnd[index] = at + length;
}

// Leaves must be recorded in text order, since the token form later hands them out by a running
// count. The capacity goes from 0 to 16, then to 48.
static void RecordLeaf(ExprParser *ep, const char *at, int length)
{
    ExprSpans *spans = ep->spans;
    if (spans == nullptr) {
        return;
    }
    if (spans->numLeaves == spans->leafCapacity) {
        int capacity = 2 * spans->leafCapacity + 16;
        GrowArray(&spans->leafStart, spans->numLeaves, capacity);
        GrowArray(&spans->leafLength, spans->numLeaves, capacity);
        spans->leafCapacity = capacity;
    }
    spans->leafStart[spans->numLeaves] = at;
    spans->leafLength[spans->numLeaves] = length;
    spans->numLeaves++;
}

// Reading the parent without a check is possible because the root alone has the parent -1, and the
// root is not a "(".
static bool InFunctionArguments(const ExprParser *ep, int index)
{
    const ExprNode &node = ep->nodes[index];
    return node.lexeme == LX_OPEN_PAREN && ep->nodes[node.parent].lexeme == LX_FUNCTION;
}

// The error for a binary operator, ")" or the end where an operand belongs.
static int MissingOperandError(ExprParser *ep, int incomplete, unsigned char lexeme, const char *at)
{
    // Chooses the message from the operator that lacks its operand and the lexeme that came
    // instead: "()" is an empty subexpression, blank text an empty expression, "f(1,)" and "f(,1)"
    // a missing function argument, and "1+" or "f(1+)" a missing operand. A comma node exists only
    // inside function arguments, so a comma on top is proof enough of being there.
    const ExprNode &top = ep->nodes[incomplete];
    if (lexeme == LX_CLOSE_PAREN && top.lexeme == LX_OPEN_PAREN && !InFunctionArguments(ep, incomplete)) {
        return SimpleError(ep, "empty subexpression at _@_", "LX_EMPTY", at, 0, true);
    }
    if (lexeme == LX_END && top.lexeme == LX_START) {
        return SimpleError(ep, "empty expression", "LX_EMPTY", at, 0, false);
    }
    bool inArguments = top.lexeme == LX_COMMA || InFunctionArguments(ep, incomplete);
    if ((lexeme == LX_COMMA || lexeme == LX_CLOSE_PAREN) && inArguments) {
        return SimpleError(ep, "missing function argument at _@_", "MISSING", at, 0, true);
    }
    return SimpleError(ep, "missing operand at _@_", "MISSING", at, 0, true);
}

// Handles a binary operator (with ")" and the end) once its left operand is
// complete: completes the nodes that bind at least as tightly, then pushes
// or matches. *donePtr is set at the end of the text.
static int BinaryOperator(ExprParser *ep, unsigned char lexeme, const char *at, int scanned, int *incompletePtr,
        int *operandPtr, bool *expectOperandPtr, bool *donePtr)
{
    // In 1*2+3 the + (15) arrives while * (16) is incomplete. As 16 >= 15, * gets 2 as its right
    // operand and becomes the operand itself; the search goes on with its parent, the root, whose
    // 2 is below 15. The + then becomes a child of the root with * as its left operand.
    int prec = Precedence(lexeme);
    int incomplete = *incompletePtr;
    int operand = *operandPtr;
    while (true) {
        ExprNode &top = ep->nodes[incomplete];
        // A "?" is pending until its ":" has been attached as its right operand.
        bool isPendingQuestion = top.lexeme == LX_QUESTION && top.right < 0;
        // The matching partners have to stop the loop before precedence is compared: a ")" has 3
        // and "(" has 4, so the paren would otherwise be completed as if it were an ordinary
        // operator.
        if ((top.lexeme == LX_OPEN_PAREN && lexeme == LX_CLOSE_PAREN) || (top.lexeme == LX_START && lexeme == LX_END)
                || (isPendingQuestion && lexeme == LX_COLON)) {
            break;
        }
        // For ** and ? an equal precedence does not complete the earlier node. 2**3**2 thus
        // becomes 2**(3**2), and a?b:c?d:e becomes a?b:(c?d:e), while 5-3-1 completes the first
        // minus and gives (5-3)-1.
        bool rightAssociative = lexeme == LX_EXPON || lexeme == LX_QUESTION;
        bool completes = rightAssociative ? top.precedence > prec : top.precedence >= prec;
        if (!completes) {
            break;
        }
        if (isPendingQuestion) {
            return SimpleError(ep, "missing operator \":\" at _@_", "MISSING", at, 0, true);
        }
        // Only the end of the text gets here: a ")" has already stopped at the paren, and the
        // other lexemes bind tighter than "(" and leave it alone.
        if (top.lexeme == LX_OPEN_PAREN) {
            return SimpleError(ep, "unbalanced open paren", "UNBALANCED", at, scanned, false);
        }
        CompleteNode(ep, incomplete, operand);
        operand = incomplete;
        incomplete = top.parent;
    }
    ExprNode &top = ep->nodes[incomplete];
    *expectOperandPtr = true;
    switch (lexeme) {
    case LX_END:
        // The root takes the finished expression as its right operand, which also settles whether
        // the whole expression is constant.
        CompleteNode(ep, incomplete, operand);
        *donePtr = true;
        return MOX_OK;
    case LX_CLOSE_PAREN:
        if (top.lexeme != LX_OPEN_PAREN) {
            return SimpleError(ep, "unbalanced close paren", "UNBALANCED", at, scanned, false);
        }
        // The closed paren becomes an operand itself, and the node around it is incomplete again.
        // For a call that node is the function, which binds so tightly that the next binary
        // operator or the end completes it.
        CompleteNode(ep, incomplete, operand);
        if (ep->spans != nullptr) {
            ep->spans->closeEnd[incomplete] = at + scanned;
        }
        *operandPtr = incomplete;
        *incompletePtr = top.parent;
        *expectOperandPtr = false;
        return MOX_OK;
    case LX_COLON:
        if (top.lexeme != LX_QUESTION || top.right >= 0) {
            return SimpleError(ep, "unexpected operator \":\" without preceding \"?\"", "SURPRISE", at, scanned,
                    false);
        }
        break;
    case LX_COMMA:
        // A comma has a lower precedence than the operators, so the loop above has already closed
        // the argument to its left, and the node reached must be the paren of a call. An earlier
        // comma in the same list has been completed as well, which makes argument lists nest to
        // the left.
        if (!InFunctionArguments(ep, incomplete)) {
            return SimpleError(ep, "unexpected \",\" outside function argument list", "SURPRISE", at, scanned,
                    false);
        }
        break;
    default:
        break;
    }
    // NewNode may move the array, so the reference top is dead from here on and the nodes are
    // reached by index.
    int index = NewNode(ep, lexeme, incomplete, at);
    if (index < 0) {
        return MOX_ERROR;
    }
    RecordOperator(ep, index, at, scanned);
    // The left operand was parsed as a child of the incomplete node; it now moves under the new
    // one, so its parent link is rewritten. Operands that are not nodes have a negative reference
    // and no link to change.
    ep->nodes[index].left = operand;
    if (operand >= 0) {
        ep->nodes[operand].parent = index;
    }
    if (lexeme == LX_COLON) {
        ep->nodes[incomplete].right = index;  // the "?" now has its ":"
    }
    *incompletePtr = index;
    return MOX_OK;
}

// Classifies a bareword: a function name, a boolean literal, or an error.
static int Bareword(ExprParser *ep, const char *at, int scanned, Mox_Obj *wordObj, unsigned char *lexemePtr)
{
    // The paren is looked for first, after optional white space, so a boolean word directly before
    // a "(" is taken as a function name. The "(" is not consumed here; the loop reads it as the
    // next lexeme.
    const char *after = at + scanned;
    after += MoxParseAllWhiteSpace(after, static_cast<int>(ep->end - after));
    if (after < ep->end && *after == '(') {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, ep->funcListObj, wordObj));
        *lexemePtr = LX_FUNCTION;
        return MOX_OK;
    }
    if (MoxSetBooleanFromAny(nullptr, wordObj) == MOX_OK) {
        AppendLiteral(ep, wordObj);
        *lexemePtr = LX_BOOLEAN;
        return MOX_OK;
    }
    return BarewordError(ep, at, scanned);
}

// The parser holds two things between lexemes: incomplete, the innermost node that still lacks its
// right operand, and operand, the last finished operand. expectOperand tells which of the two may
// come next. Node 0, the root, must exist before the loop starts.
static int ParseLoop(ExprParser *ep)
{
    int incomplete = 0;
    int operand = REF_EMPTY;
    bool expectOperand = true;
    bool done = false;
    const char *p = ep->text;
    while (!done) {
        p += MoxParseAllWhiteSpace(p, static_cast<int>(ep->end - p));
        unsigned char lexeme;
        Mox_Obj *literalObj;
        int scanned = ParseLexeme(p, ep->end, &lexeme, &literalObj);
        int code = MOX_OK;
        if (lexeme == LX_BAREWORD) {
            code = Bareword(ep, p, scanned, literalObj, &lexeme);
        } else if (lexeme == LX_NUMBER) {
            AppendLiteral(ep, literalObj);
        }
        if (literalObj != nullptr) {
            // The lists hold their own references by now, so the one from ParseLexeme is dropped
            // on success and on error alike.
            Mox_DecrRefCount(literalObj);
        }
        if (code != MOX_OK) {
            return MOX_ERROR;
        }
        if (lexeme == LX_PLUS || lexeme == LX_MINUS) {
            // In 1 - -2 the first minus follows an operand and is binary; the second stands where
            // an operand is expected and is a sign.
            lexeme = expectOperand ? (lexeme | LX_UNARY) : (lexeme | LX_BINARY);
        }
        if (lexeme == LX_INVALID) {
            Mox_Obj *msgObj = Mox_ObjPrintf("invalid character \"%.*s\"", scanned, p);
            return ParseError(ep, msgObj, "BADCHAR", nullptr, p, scanned, false, nullptr);
        }
        if (lexeme == LX_INCOMPLETE) {
            Mox_Obj *msgObj = Mox_ObjPrintf("incomplete operator \"%.*s\"", scanned, p);
            return ParseError(ep, msgObj, "PARTOP", nullptr, p, scanned, false, nullptr);
        }
        unsigned char category = lexeme & LX_CATEGORY_MASK;
        if (category == LX_LEAF || category == LX_UNARY) {
            if (!expectOperand) {
                return SimpleError(ep, "missing operator at _@_", "MISSING", p, 0, true);
            }
        }
        if (category == LX_LEAF) {
            if (lexeme == LX_NUMBER || lexeme == LX_BOOLEAN) {
                // The value went into the literal list above, when the lexeme was read; the tree
                // needs just the reference kind.
                operand = REF_LITERAL;
            } else if (ParseWordLeaf(ep, lexeme, p, &operand, &scanned) != MOX_OK) {
                return MOX_ERROR;
            }
            RecordLeaf(ep, p, scanned);
            expectOperand = false;
        } else if (category == LX_UNARY) {
            // A prefix operator completes nothing before it: it becomes the new incomplete node
            // and waits for its operand, with expectOperand still set. Functions and "(" take this
            // way too, so -f(1) gives a chain of three nodes below the root.
            int index = NewNode(ep, lexeme, incomplete, p);
            if (index < 0) {
                return MOX_ERROR;
            }
            RecordOperator(ep, index, p, scanned);
            incomplete = index;
        } else {
            if (expectOperand) {
                bool emptyArguments = lexeme == LX_CLOSE_PAREN && InFunctionArguments(ep, incomplete);
                if (!emptyArguments) {
                    return MissingOperandError(ep, incomplete, lexeme, p);
                }
                // operand still holds the previous operand, for example the 1 in 1+f(). Without
                // the reset the empty argument list would take that as its argument.
                operand = REF_EMPTY;
            }
            if (BinaryOperator(ep, lexeme, p, scanned, &incomplete, &operand, &expectOperand, &done) != MOX_OK) {
                return MOX_ERROR;
            }
        }
        p += scanned;
    }
    return MOX_OK;
}

// The caller owns both lists and must free parsePtr on failure as well, as both callers do. The
// nodes are handed over on success only; on failure they are freed here and *nodesPtr is null.
static int ParseExprTree(Mox_Interp *interp, const char *start, int numBytes, ExprNode **nodesPtr, int *numNodesPtr,
        Mox_Obj *litListObj, Mox_Obj *funcListObj, Mox_Parse *parsePtr, bool parseOnly, ExprSpans *spans)
{
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(start));
    }
    MoxParseInit(interp, start, numBytes, parsePtr);
    ExprParser ep = {spans, interp, start, start + numBytes, nullptr, 0, 0, litListObj, funcListObj, parsePtr,
        parseOnly};
    ep.nodes = static_cast<ExprNode *>(MoxpAlloc(64 * sizeof(ExprNode)));
    // A failed allocation is shown as capacity 0, which lets NewNode report it in the usual way.
    ep.capacity = ep.nodes == nullptr ? 0 : 64;
    int code = NewNode(&ep, LX_START, -1, start) < 0 ? MOX_ERROR : ParseLoop(&ep);
    // The root has no operator in the text, so it gets an empty span at the start. This also runs
    // after an error, when the caller frees the arrays all the same.
    RecordOperator(&ep, 0, start, 0);
    if (code == MOX_OK) {
        *nodesPtr = ep.nodes;
        *numNodesPtr = ep.numNodes;
        return MOX_OK;
    }
    MoxpFree(ep.nodes);
    *nodesPtr = nullptr;
    *numNodesPtr = 0;
    if (interp != nullptr) {
        int cut = numBytes < 25 ? numBytes : MoxCutAtCharBoundary(start, numBytes, 22);
        Mox_Obj *infoObj = Mox_ObjPrintf("\n    (parsing expression \"%.*s%s\")", cut, start,
                cut < numBytes ? "..." : "");
        Mox_IncrRefCount(infoObj);
        int length;
        const char *info = Mox_GetStringFromObj(infoObj, &length);
        Mox_AddObjErrorInfo(interp, info, length);
        Mox_DecrRefCount(infoObj);
    }
    return MOX_ERROR;
}

int MoxParseExprTree(Mox_Interp *interp, const char *start, int numBytes, ExprNode **nodesPtr, int *numNodesPtr,
        Mox_Obj *litListObj, Mox_Obj *funcListObj, Mox_Parse *parsePtr, bool parseOnly)
{
    return ParseExprTree(interp, start, numBytes, nodesPtr, numNodesPtr, litListObj, funcListObj, parsePtr,
            parseOnly, nullptr);
}

// ---- the token form ---------------------------------------------------------------------

namespace {

// The state for turning the finished tree into tokens. The two cursors count leaves and operand
// tokens as they are used up, which works because the tree is walked in text order. The arrays
// have one entry per node, and marks is kept here because the nodes are read only.
struct TokenFormWalk {
    const ExprNode *nodes;
    const ExprSpans *spans;
    Mox_Parse *treeParse;
    Mox_Parse *out;
    int leafCursor;
    int tokenCursor;
    int *subexprToken;
    int *leftLeaf;
    int *rightLeaf;
    const char **nodeStart;
    const char **nodeEnd;
    unsigned char *marks;
};

}  // namespace

static int AddToken(Mox_Parse *parsePtr, int kind, const char *start, int length)
{
    // The array may move when tokens are reserved, so an index is returned. The component count
    // starts at 0 and is filled in once the components have been added.
    MoxReserveTokens(parsePtr, 1);
    int index = parsePtr->tokenCount++;
    parsePtr->tokens[index] = {kind, start, length, 0};
    return index;
}

// Operators that appear as a subexpression; "(", ",", ":" and the root only
// group their operands.
static bool HasSubexpr(unsigned char lexeme)
{
    return lexeme != LX_START && lexeme != LX_OPEN_PAREN && lexeme != LX_COMMA && lexeme != LX_COLON;
}

// A leaf as a subexpression; returns its leaf number, or -1 for none.
static int EmitLeaf(TokenFormWalk *walk, int ref)
{
    // The empty argument list of f() yields no token and must not advance the leaf cursor, since
    // the parser recorded no leaf for it.
    if (ref == REF_EMPTY) {
        return -1;
    }
    int leaf = walk->leafCursor++;
    const char *start = walk->spans->leafStart[leaf];
    int length = walk->spans->leafLength[leaf];
    int subexpr = AddToken(walk->out, MOX_TOKEN_SUBEXPR, start, length);
    if (ref == REF_LITERAL) {
        (void)AddToken(walk->out, MOX_TOKEN_TEXT, start, length);
    } else {
        const Mox_Token &word = walk->treeParse->tokens[walk->tokenCursor];
        // The word token itself is dropped, because the subexpression token takes its place.
        // Component counts are relative, so the copies keep theirs unchanged at their new
        // position.
        for (int i = 1; i <= word.componentCount; i++) {
            const Mox_Token &token = walk->treeParse->tokens[walk->tokenCursor + i];
            int index = AddToken(walk->out, token.kind, token.start, token.length);
            walk->out->tokens[index].componentCount = token.componentCount;
        }
        // Steps over the word and its components to the word of the next operand that has tokens.
        walk->tokenCursor += 1 + word.componentCount;
    }
    walk->out->tokens[subexpr].componentCount = walk->out->tokenCount - subexpr - 1;
    return leaf;
}

// Runs when both operands are done, so the children's spans are known. In (1+2)*3 the * starts
// where its left operand starts, at the "(", and ends after the 3. A paren ends after its ")" and
// not after its operand, and a call ends where its paren does.
static void FinishNode(TokenFormWalk *walk, int index)
{
    const ExprNode &node = walk->nodes[index];
    const ExprSpans *spans = walk->spans;
    const char *start = spans->opStart[index];
    if ((node.lexeme & LX_CATEGORY_MASK) == LX_BINARY) {
        start = node.left >= 0 ? walk->nodeStart[node.left] : spans->leafStart[walk->leftLeaf[index]];
    }
    const char *end = spans->opStart[index] + spans->opLength[index];
    if (node.lexeme == LX_OPEN_PAREN) {
        end = spans->closeEnd[index];
    } else if (node.right >= 0) {
        end = walk->nodeEnd[node.right];
    } else if (walk->rightLeaf[index] >= 0) {
        end = spans->leafStart[walk->rightLeaf[index]] + spans->leafLength[walk->rightLeaf[index]];
    }
    walk->nodeStart[index] = start;
    walk->nodeEnd[index] = end;
    int subexpr = walk->subexprToken[index];
    if (subexpr >= 0) {
        Mox_Token &token = walk->out->tokens[subexpr];
        token.start = start;
        token.length = static_cast<int>(end - start);
        // The tokens added since the subexpression was opened all belong to it, so the difference
        // of the indices is the count.
        token.componentCount = walk->out->tokenCount - subexpr - 1;
    }
}

// Tokens come in prefix order although the text is infix. For 1+2 the output is a subexpression,
// the operator +, a subexpression with the text 1 and one with the text 2, six tokens in all, and
// the first has a component count of 5. The outer span is unknown at first, so FinishNode fills it
// in.
static void EmitTokenForm(TokenFormWalk *walk, int numNodes)
{
    for (int i = 0; i < numNodes; i++) {
        walk->marks[i] = MARK_LEFT;
        walk->subexprToken[i] = walk->leftLeaf[i] = walk->rightLeaf[i] = -1;
    }
    int index = 0;
    while (index >= 0) {
        const ExprNode &node = walk->nodes[index];
        if (walk->marks[index] == MARK_LEFT) {
            walk->marks[index] = MARK_RIGHT;
            if (HasSubexpr(node.lexeme)) {
                walk->subexprToken[index] = AddToken(walk->out, MOX_TOKEN_SUBEXPR, walk->spans->opStart[index], 0);
                (void)AddToken(walk->out, MOX_TOKEN_OPERATOR, walk->spans->opStart[index],
                        walk->spans->opLength[index]);
            }
            if ((node.lexeme & LX_CATEGORY_MASK) == LX_BINARY) {
                if (node.left >= 0) {
                    index = node.left;
                    continue;
                }
                walk->leftLeaf[index] = EmitLeaf(walk, node.left);
            }
        }
        if (walk->marks[index] == MARK_RIGHT) {
            walk->marks[index] = MARK_PARENT;
            if (node.right >= 0) {
                index = node.right;
                continue;
            }
            walk->rightLeaf[index] = EmitLeaf(walk, node.right);
        }
        FinishNode(walk, index);
        index = node.parent;
    }
}

// The expression as tokens: a MOX_TOKEN_SUBEXPR per operand and operator
// subtree, whose components are a MOX_TOKEN_OPERATOR with the operator's
// text (a function's name) followed by the operands' subexpressions; a
// leaf's components are its own tokens (one MOX_TOKEN_TEXT for a number or
// boolean). On error the record is freed and the message left in interp.
extern "C" int Mox_ParseExpr(Mox_Interp *interp, const char *start, int numBytes, Mox_Parse *parsePtr)
{
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(start));
    }
    ExprSpans spans;
    // Zeroed pointers and capacities are the empty state from which RecordOperator and RecordLeaf
    // start growing.
    memset(static_cast<void *>(&spans), 0, sizeof spans);
    Mox_Obj *litListObj = Mox_NewListObj(0, nullptr);
    Mox_Obj *funcListObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(litListObj);
    Mox_IncrRefCount(funcListObj);
    Mox_Parse treeParse;
    ExprNode *nodes;
    int numNodes;
    // The tree goes into a parse record of its own, and the caller's record receives just the
    // converted tokens. The flag true keeps quoted and braced words as tokens, and the spans give
    // each token its place in the text.
    int code = ParseExprTree(interp, start, numBytes, &nodes, &numNodes, litListObj, funcListObj, &treeParse, true,
            &spans);
    MoxParseInit(interp, start, numBytes, parsePtr);
    if (code == MOX_OK) {
        // One block serves six arrays: two of pointers, three of ints and one of bytes. With
        // 8-byte pointers and 4-byte ints that is 29 bytes per node.
        char *block = static_cast<char *>(Mox_Alloc((3 * sizeof(int) + 2 * sizeof(char *) + 1) * numNodes));
        const char **positions = reinterpret_cast<const char **>(block);  // pointers first, for alignment
        int *indices = reinterpret_cast<int *>(positions + 2 * numNodes);
        TokenFormWalk walk = {nodes, &spans, &treeParse, parsePtr, 0, 0, indices, indices + numNodes,
            indices + 2 * numNodes, positions, positions + numNodes,
            reinterpret_cast<unsigned char *>(indices + 3 * numNodes)};
        EmitTokenForm(&walk, numNodes);
        Mox_Free(block);
        MoxpFree(nodes);
    } else {
        parsePtr->errorKind = MOX_PARSE_SYNTAX;
    }
    Mox_FreeParse(&treeParse);
    Mox_DecrRefCount(litListObj);
    Mox_DecrRefCount(funcListObj);
    Mox_Free(spans.opStart);
    Mox_Free(spans.opLength);
    Mox_Free(spans.closeEnd);
    Mox_Free(spans.leafStart);
    Mox_Free(spans.leafLength);
    return code;
}

// ---- the "exprcode" cache -------------------------------------------------------------

namespace {

enum class LeafKind : unsigned char { none, node, literal, tokens };

// What index means depends on kind: a position in the nodes, in the literals or in the tokens. For
// none it has no meaning.
struct Operand {
    LeafKind kind;
    int index;  // node, literal or first token (the MOX_TOKEN_WORD)
};

// A node with its operands resolved to what they refer to, so that a walk
// may skip subtrees without counting leaves.
struct ResolvedNode {
    Operand left;
    Operand right;
    // Position in functionNames, or -1 for nodes that are not functions.
    int functionIndex;
};

// The parse of one expression text, shared by the values that hold it.
struct ExprCode {
    // Counts the values that hold the parse and the evaluations that are running on it.
    int refCount;
    char *text;  // the tokens point into this copy, or into borrowed text
    bool ownsText;
    int numBytes;
    ExprNode *nodes;
    ResolvedNode *resolved;
    int numNodes;
    Mox_Obj *litListObj;
    // Points at the elements inside litListObj and owns nothing; it lasts as long as that list is
    // held and left unchanged.
    Mox_Obj **literals;
    Mox_Obj **functionNames;  // "mox::mathfunc::NAME"
    int numFunctions;
    Mox_Parse parse;
    // An upper bound for the values an evaluation has on its stack at once; Push asserts it.
    int stackSize;
};

}  // namespace

// Also frees a half-built parse: ParseToCode clears the structure first, so after a syntax error
// numFunctions is 0 and no name is touched.
static void ReleaseExprCode(ExprCode *code)
{
    if (--code->refCount > 0) {
        return;
    }
    Mox_FreeParse(&code->parse);
    for (int i = 0; i < code->numFunctions; i++) {
        Mox_DecrRefCount(code->functionNames[i]);
    }
    Mox_DecrRefCount(code->litListObj);
    Mox_Free(code->functionNames);
    Mox_Free(code->resolved);
    MoxpFree(code->nodes);
    if (code->ownsText) {
        Mox_Free(code->text);
    }
    Mox_Free(code);
}

// An "exprcode" value holds the parse (first, for direct evaluation) and
// the compiled code (second, for the engine); either may be null.
static ExprCode *TreeOf(Mox_Obj *objPtr) { return static_cast<ExprCode *>(objPtr->internalRep.asTwoPointers.first); }
static ByteCode *CompiledOf(Mox_Obj *objPtr)
{
    return static_cast<ByteCode *>(objPtr->internalRep.asTwoPointers.second);
}

static void FreeExprCodeIntRep(Mox_Obj *objPtr)
{
    if (TreeOf(objPtr) != nullptr) {
        ReleaseExprCode(TreeOf(objPtr));
    }
    if (CompiledOf(objPtr) != nullptr) {
        MoxReleaseByteCode(CompiledOf(objPtr));
    }
    objPtr->type = nullptr;
}

// The duplicate shares the parse; compiled code stays with its value.
static void DupExprCodeIntRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    ExprCode *code = TreeOf(srcPtr);
    if (code != nullptr) {
        code->refCount++;
    }
    // The parse may be null, when the source has been compiled but not evaluated directly. The
    // duplicate then holds neither form, and both are made again on demand.
    dupPtr->internalRep.asTwoPointers.first = code;
    dupPtr->internalRep.asTwoPointers.second = nullptr;
    dupPtr->type = &moxExprCodeType;
}

const Mox_ObjType moxExprCodeType = {"exprcode", FreeExprCodeIntRep, DupExprCodeIntRep, nullptr, nullptr};

// Walks the whole tree once, in the order the leaves occur in the text,
// and records where each operand's literal, tokens and function name are.
static void ResolveOperands(ExprCode *code)
{
    // The tree stores only the kind of an operand, so its position has to be counted. An
    // evaluation that skips a branch, as in $a ? $b : $c, could not keep such counts; this walk
    // visits everything once and stores the positions.
    int literalCursor = 0, tokenCursor = 0, functionCursor = 0;
    auto leaf = [&](int ref) -> Operand {
        if (ref >= 0) {
            return {LeafKind::node, ref};
        }
        if (ref == REF_LITERAL) {
            return {LeafKind::literal, literalCursor++};
        }
        if (ref == REF_TOKENS) {
            int first = tokenCursor;
            // A word takes one token plus its components, so the next operand's word starts right
            // behind them.
            tokenCursor += 1 + code->parse.tokens[first].componentCount;
            return {LeafKind::tokens, first};
        }
        return {LeafKind::none, 0};
    };
    ExprNode *nodes = code->nodes;
    for (int i = 0; i < code->numNodes; i++) {
        nodes[i].mark = MARK_LEFT;
        code->resolved[i] = {{LeafKind::none, 0}, {LeafKind::none, 0}, -1};
    }
    int index = 0;
    while (index >= 0) {
        ExprNode &node = nodes[index];
        ResolvedNode &res = code->resolved[index];
        if (node.mark == MARK_LEFT) {
            node.mark = MARK_RIGHT;
            if (node.lexeme == LX_FUNCTION) {
                // Counted on the first visit, before the arguments, because a name stands before
                // its arguments in the text. In f(g(1)) f gets 0 and g gets 1, the order in which
                // the parser listed the names.
                res.functionIndex = functionCursor++;
            }
            if ((node.lexeme & LX_CATEGORY_MASK) == LX_BINARY) {
                res.left = leaf(node.left);
                if (node.left >= 0) {
                    index = node.left;
                    continue;
                }
            }
        }
        if (node.mark == MARK_RIGHT) {
            node.mark = MARK_PARENT;
            res.right = leaf(node.right);
            if (node.right >= 0) {
                index = node.right;
                continue;
            }
        }
        index = node.parent;
    }
}

// Null on a parse error (message in interp). Without copyText the tokens
// point into text, which must outlive the result.
static ExprCode *ParseToCode(Mox_Interp *interp, const char *text, int numBytes, bool copyText)
{
    // Builds everything an evaluation or compilation needs from the text, with one reference for
    // the caller. The structure is zeroed first so that the error path can release it at any
    // stage.
    ExprCode *code = static_cast<ExprCode *>(Mox_Alloc(sizeof(ExprCode)));
    memset(static_cast<void *>(code), 0, sizeof(ExprCode));
    code->refCount = 1;
    code->ownsText = copyText;
    if (copyText) {
        code->text = static_cast<char *>(Mox_Alloc(numBytes + 1));
        memcpy(code->text, text, numBytes);
        code->text[numBytes] = '\0';
    } else {
        code->text = const_cast<char *>(text);
    }
    code->numBytes = numBytes;
    code->litListObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(code->litListObj);
    Mox_Obj *funcListObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(funcListObj);
    if (MoxParseExprTree(interp, code->text, numBytes, &code->nodes, &code->numNodes, code->litListObj, funcListObj,
                &code->parse, false) != MOX_OK) {
        Mox_DecrRefCount(funcListObj);
        ReleaseExprCode(code);
        return nullptr;
    }
    int numLiterals;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, code->litListObj, &numLiterals, &code->literals));
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, funcListObj, &code->numFunctions, &names));
    // The extra entry keeps the size above zero for an expression without functions.
    code->functionNames = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * (code->numFunctions + 1)));
    for (int i = 0; i < code->numFunctions; i++) {
        // The name carries no leading "::"; which command it stands for is settled when the call
        // is made, not here.
        code->functionNames[i] = Mox_ObjPrintf("mox::mathfunc::%s", Mox_GetString(names[i]));
        Mox_IncrRefCount(code->functionNames[i]);
    }
    Mox_DecrRefCount(funcListObj);
    code->resolved = static_cast<ResolvedNode *>(Mox_Alloc(sizeof(ResolvedNode) * code->numNodes));
    ResolveOperands(code);
    // A literal, an operand with tokens and a function name push one value each, and results
    // replace their operands. An operand with tokens owns at least its word token, so tokenCount
    // covers it. For 1+2*3 the bound is 3+0+0+2 = 5, while 3 slots are used.
    code->stackSize = numLiterals + code->parse.tokenCount + code->numFunctions + 2;
    return code;
}

// The parse held by the value, made on first use. Null on a parse error.
static ExprCode *GetExprCode(Mox_Interp *interp, Mox_Obj *exprObj)
{
    if (exprObj->type == &moxExprCodeType && TreeOf(exprObj) != nullptr) {
        return TreeOf(exprObj);
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(exprObj, &numBytes);
    ExprCode *code = ParseToCode(interp, text, numBytes, true);
    if (code == nullptr) {
        return nullptr;
    }
    // A value that already has this type keeps its compiled code and only gains the parse. For
    // another type the old form is freed after the parse has succeeded, so a syntax error leaves
    // the value as it was.
    if (exprObj->type != &moxExprCodeType) {
        MoxFreeIntRep(exprObj);
        exprObj->internalRep.asTwoPointers.second = nullptr;
        exprObj->type = &moxExprCodeType;
    }
    exprObj->internalRep.asTwoPointers.first = code;
    return code;
}

// ---- evaluation ------------------------------------------------------------------------

namespace {

// The operands of one evaluation: each slot holds a reference. raw marks a
// value taken from an operand as it is, not made by an operator.
struct EvalState {
    Mox_Interp *interp;
    ExprCode *code;
    Mox_Obj **values;
    bool *raw;
    int top;
    // Kept per evaluation and not in the nodes: a script run by the expression may evaluate the
    // same parse again while this walk is under way.
    unsigned char *marks;
    unsigned char *choices;  // "?" outcome for ":" nodes; short-circuit for && and ||
    // Stack height at which a call begins, that is, the slot of the function's name.
    int *functionBase;
};

}  // namespace

static void Push(EvalState *st, Mox_Obj *valueObj, bool isRaw)
{
    assert(st->top < st->code->stackSize);
    Mox_IncrRefCount(valueObj);
    st->values[st->top] = valueObj;
    st->raw[st->top] = isRaw;
    st->top++;
}

// The value on top; the caller takes over its reference.
static Mox_Obj *Pop(EvalState *st)
{
    assert(st->top > 0);
    return st->values[--st->top];
}

static int PushLeaf(EvalState *st, Operand operand)
{
    // An operand of kind none, as in f(), pushes nothing, which gives the call no argument words.
    if (operand.kind == LeafKind::literal) {
        Push(st, st->code->literals[operand.index], true);
    } else if (operand.kind == LeafKind::tokens) {
        Mox_Token *word = &st->code->parse.tokens[operand.index];
        // break, continue and return of a substituted command pass on
        // unchanged, as they do from compiled code.
        int code = Mox_EvalTokensStandard(st->interp, word + 1, word->componentCount);
        if (code != MOX_OK) {
            return code;
        }
        // The reference taken by Push keeps the value alive when a later operand's script replaces
        // the interpreter's result.
        Push(st, Mox_GetObjResult(st->interp), true);
    }
    return MOX_OK;
}

// Replaces the operands of an operator by its result (which may be the
// first operand itself).
static void ReplaceOperands(EvalState *st, Mox_Obj *resultObj, Mox_Obj *value1, Mox_Obj *value2)
{
    // The result is pushed, and so referenced, before the operands are released: if it is the
    // first operand itself, the other order could free it.
    Push(st, resultObj, false);
    Mox_DecrRefCount(value1);
    if (value2 != nullptr) {
        Mox_DecrRefCount(value2);
    }
}

// May run scripts (math functions).
static int CallFunction(EvalState *st, int index)
{
    // The name and the arguments lie next to each other on the stack from base up and serve
    // directly as the words of the command. For max(1,2) that makes three words.
    int base = st->functionBase[index];
    int objc = st->top - base;
    int code = Mox_EvalObjv(st->interp, objc, st->values + base, MOX_EVAL_NOERR);  // the expression is logged, not the call
    while (st->top > base) {
        Mox_DecrRefCount(Pop(st));
    }
    if (code != MOX_OK) {
        return code;
    }
    // Marked as raw, because a function may return any text; if it is the whole expression, it
    // still has to go through the conversion to a number.
    Push(st, Mox_GetObjResult(st->interp), true);
    return MOX_OK;
}

static int ApplyOperator(EvalState *st, int index)
{
    // Called when the operands are on the stack. Grouping nodes do nothing, so the value below
    // them passes through with its raw mark unchanged. On an error the popped values are released
    // here, and what is left on the stack is freed by EvalExprSubtree.
    unsigned char lexeme = st->code->nodes[index].lexeme;
    switch (lexeme) {
    case LX_START: case LX_OPEN_PAREN: case LX_COMMA: case LX_QUESTION: case LX_COLON:
        return MOX_OK;
    case LX_FUNCTION:
        return CallFunction(st, index);
    case LX_AND:
    case LX_OR: {
        if (st->choices[index]) {
            return MOX_OK;  // decided by the left operand
        }
        Mox_Obj *valueObj = Pop(st);
        int truth;
        int code = Mox_GetBooleanFromObj(st->interp, valueObj, &truth);  // as the compiled jumps read it
        if (code == MOX_OK) {
            // Reached when the left operand did not decide: the truth of the right one is then the
            // result, as 0 or 1 and not in its original form.
            Push(st, Mox_NewBooleanObj(truth), false);
        }
        Mox_DecrRefCount(valueObj);
        return code;
    }
    default:
        break;
    }
    int opcode = MoxExprOperatorOpcode(lexeme);
    Mox_Obj *resultObj;
    if ((lexeme & LX_CATEGORY_MASK) == LX_UNARY) {
        Mox_Obj *valueObj = Pop(st);
        if (MoxExprUnaryOp(st->interp, opcode, valueObj, &resultObj) != MOX_OK) {
            Mox_DecrRefCount(valueObj);
            return MOX_ERROR;
        }
        ReplaceOperands(st, resultObj, valueObj, nullptr);
        return MOX_OK;
    }
    // The right operand was pushed last, so it comes off first.
    Mox_Obj *value2 = Pop(st);
    Mox_Obj *value1 = Pop(st);
    if (MoxExprBinaryOp(st->interp, opcode, value1, value2, &resultObj) != MOX_OK) {
        Mox_DecrRefCount(value1);
        Mox_DecrRefCount(value2);
        return MOX_ERROR;
    }
    ReplaceOperands(st, resultObj, value1, value2);
    return MOX_OK;
}

// Before the right operand: the lazy operators decide whether it runs.
// *skipPtr is set when it does not.
static int BeforeRightOperand(EvalState *st, int index, bool *skipPtr)
{
    const ExprNode &node = st->code->nodes[index];
    *skipPtr = false;
    if (node.lexeme == LX_COLON) {
        *skipPtr = st->choices[index] != 0;
        return MOX_OK;
    }
    if (node.lexeme != LX_AND && node.lexeme != LX_OR && node.lexeme != LX_QUESTION) {
        return MOX_OK;
    }
    Mox_Obj *valueObj = Pop(st);
    int truth;
    // The operands of && and || and the test of ?: are conditional jumps
    // in compiled code; their boolean reader gives the same messages.
    int code = Mox_GetBooleanFromObj(st->interp, valueObj, &truth);
    Mox_DecrRefCount(valueObj);
    if (code != MOX_OK) {
        return code;
    }
    if (node.lexeme == LX_QUESTION) {
        // The outcome is stored at the ":" node, the right operand of this "?". A true test makes
        // the walk skip the right branch of ":", a false one its left branch.
        st->choices[st->code->resolved[index].right.index] = static_cast<unsigned char>(truth);
        return MOX_OK;
    }
    // For 0 && x the left side decides: 0 is pushed as the result, the right operand is skipped,
    // and the mark in choices tells ApplyOperator to leave that value alone. If the left side does
    // not decide, nothing is pushed, as its value is no longer needed.
    bool decided = (node.lexeme == LX_AND) ? !truth : truth;
    if (decided) {
        Push(st, Mox_NewBooleanObj(truth), false);
        st->choices[index] = 1;
        *skipPtr = true;
    }
    return MOX_OK;
}

// Walks the tree depth first; returns the code and leaves the value on the
// stack. May run scripts.
static int WalkTree(EvalState *st, int start)
{
    // A node is met up to three times: before its left operand, before its right one and after
    // both. The marks record which comes next, and the parent links lead back up, so no stack of
    // nodes is needed. An error returns at once and leaves values behind for the caller to free.
    int index = start;
    while (index >= 0) {
        const ExprNode &node = st->code->nodes[index];
        const ResolvedNode &res = st->code->resolved[index];
        if (st->marks[index] == MARK_LEFT) {
            st->marks[index] = MARK_RIGHT;
            if (node.lexeme == LX_FUNCTION) {
                // Taken before the name is pushed, so that the name becomes the first word of the
                // call.
                st->functionBase[index] = st->top;
                Push(st, st->code->functionNames[res.functionIndex], false);
            }
            // The choice was set by the "?" above before the walk came down to this ":"; 0 means
            // that the test was false.
            bool skipLeft = node.lexeme == LX_COLON && !st->choices[index];
            if ((node.lexeme & LX_CATEGORY_MASK) == LX_BINARY && !skipLeft) {
                if (res.left.kind == LeafKind::node) {
                    index = res.left.index;
                    continue;
                }
                int leafCode = PushLeaf(st, res.left);
                if (leafCode != MOX_OK) {
                    return leafCode;
                }
            }
        }
        if (st->marks[index] == MARK_RIGHT) {
            st->marks[index] = MARK_PARENT;
            bool skipRight;
            int code = BeforeRightOperand(st, index, &skipRight);
            if (code != MOX_OK) {
                return code;
            }
            if (!skipRight) {
                if (res.right.kind == LeafKind::node) {
                    index = res.right.index;
                    continue;
                }
                int leafCode = PushLeaf(st, res.right);
                if (leafCode != MOX_OK) {
                    return leafCode;
                }
            }
        }
        int code = ApplyOperator(st, index);
        if (code != MOX_OK) {
            return code;
        }
        // For a subtree the walk must end at its top node and not climb on into the parents, which
        // have not been started.
        if (index == start) {
            break;
        }
        index = node.parent;
    }
    return MOX_OK;
}

// Evaluates the subtree at start (node 0: the whole expression, converted
// to a number when it is an operand); *resultPtr gets the value with a
// reference and *isRawPtr (may be null) whether it is an operand as it is.
// May run scripts.
static int EvalExprSubtree(Mox_Interp *interp, ExprCode *code, int start, Mox_Obj **resultPtr, bool *isRawPtr)
{
    code->refCount++;  // a script run by the expression may drop the value's parse
    int numNodes = code->numNodes;
    // The arrays are laid out by falling alignment: pointers, ints, then bytes. For 1+2 there are
    // 2 nodes and a stack size of 4, which makes 32+8+4+4 = 48 bytes with 8-byte pointers and fits
    // the local block.
    size_t bytes = sizeof(Mox_Obj *) * code->stackSize + sizeof(int) * numNodes + code->stackSize + 2 * numNodes;
    alignas(Mox_Obj *) char localBlock[384];
    char *block = bytes <= sizeof localBlock ? localBlock : static_cast<char *>(Mox_Alloc(bytes));
    EvalState st;
    st.interp = interp;
    st.code = code;
    st.values = reinterpret_cast<Mox_Obj **>(block);
    st.functionBase = reinterpret_cast<int *>(st.values + code->stackSize);
    st.raw = reinterpret_cast<bool *>(st.functionBase + numNodes);
    st.marks = reinterpret_cast<unsigned char *>(st.raw + code->stackSize);
    st.choices = st.marks + numNodes;
    st.top = 0;
    // Clears marks and choices in one go, since they lie side by side. It relies on MARK_LEFT
    // being 0.
    memset(st.marks, 0, 2 * numNodes);
    int result = WalkTree(&st, start);
    if (result == MOX_OK) {
        assert(st.top == 1);
        // Pop only lowers top, so raw[0] can still be asked about this value afterwards.
        Mox_Obj *valueObj = Pop(&st);
        if (isRawPtr != nullptr) {
            *isRawPtr = st.raw[0] && start != 0;
        }
        // An expression that is a single operand, such as $x or the result of a function, has not
        // passed through an operator, so it is converted here if it reads as a number. For a
        // subtree the raw mark goes to the caller instead, who takes care of the conversion.
        if (st.raw[0] && start == 0) {
            Mox_Obj *numberObj;
            result = MoxExprUnaryOp(interp, MOX_OP_TRY_CVT_TO_NUMERIC, valueObj, &numberObj);
            if (result == MOX_OK && numberObj != valueObj) {
                // The new value gets its reference before the old one is given up.
                Mox_IncrRefCount(numberObj);
                Mox_DecrRefCount(valueObj);
                valueObj = numberObj;
            }
        }
        if (result == MOX_OK) {
            *resultPtr = valueObj;
        } else {
            Mox_DecrRefCount(valueObj);
        }
    }
    // After an error the stack holds the operands of the unfinished operators; after success it is
    // already empty.
    while (st.top > 0) {
        Mox_DecrRefCount(Pop(&st));
    }
    if (block != localBlock) {
        Mox_Free(block);
    }
    ReleaseExprCode(code);
    return result;
}

static int EvalExprCode(Mox_Interp *interp, ExprCode *code, Mox_Obj **resultPtr)
{
    return EvalExprSubtree(interp, code, 0, resultPtr, nullptr);
}

// ---- entry points ----------------------------------------------------------------------

static int EvalExprCompiled(Mox_Interp *interp, Mox_Obj *exprObj, Mox_Obj **resultPtr);

// Both ways give the caller a value with one reference in *resultPtr on MOX_OK and leave
// *resultPtr alone on an error. The expression is held throughout, because a script inside it may
// drop the last other reference.
int MoxEvalExpr(Mox_Interp *interp, Mox_Obj *exprObj, Mox_Obj **resultPtr)
{
    Mox_IncrRefCount(exprObj);
    int result;
    if (MoxCompiledEvalEnabled()) {
        result = EvalExprCompiled(interp, exprObj, resultPtr);
    } else {
        ExprCode *code = GetExprCode(interp, exprObj);
        result = code == nullptr ? MOX_ERROR : EvalExprCode(interp, code, resultPtr);
    }
    Mox_DecrRefCount(exprObj);
    return result;
}

// Gives the expression's value to the caller's holder and puts the state
// saved before it back; any other completion keeps its own state.
static int NRExprObjCallback(void *data[], Mox_Interp *interp, int result)
{
    auto state = static_cast<Mox_InterpState>(data[0]);
    auto *holderObj = static_cast<Mox_Obj *>(data[1]);
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[2]));
    if (result != MOX_OK) {
        Mox_DiscardInterpState(state);
        return result;
    }
    // The value is copied into the holder before the saved state is restored, since that brings
    // back the earlier result in its place.
    MoxSetDuplicateObj(holderObj, Mox_GetObjResult(interp));
    return Mox_RestoreInterpState(interp, state);
}

extern "C" int Mox_NRExprObj(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj *resultPtr)
{
    Mox_IncrRefCount(objPtr);               // until the callback: a script may drop the caller's
    Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
    Mox_ResetResult(interp);
    // Registered before anything that can fail, so every exit below goes through the callback,
    // which drops the reference to the expression and settles the saved state. The caller
    // therefore has to run the callbacks even when this returns an error.
    Mox_NRAddCallback(interp, NRExprObjCallback, state, resultPtr, objPtr, nullptr);
    if (!MoxCompiledEvalEnabled()) {
        ExprCode *code = GetExprCode(interp, objPtr);
        Mox_Obj *valueObj = nullptr;
        int result = code == nullptr ? MOX_ERROR : EvalExprCode(interp, code, &valueObj);
        if (result == MOX_OK) {
            // Direct evaluation delivers its value through the interpreter's result, because that
            // is where the callback looks for it in both modes.
            Mox_SetObjResult(interp, valueObj);
            Mox_DecrRefCount(valueObj);
        }
        return result;
    }
    ByteCode *codePtr = MoxCompileExprObj(interp, objPtr);
    if (codePtr == nullptr) {
        return MOX_ERROR;
    }
    return MoxNRExecuteByteCode(interp, codePtr);
}

extern "C" int Mox_ExprObj(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj **resultPtrPtr)
{
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_IncrRefCount(resultObj);
    // The outermost evaluation alone preserves the interpreter; nested ones see the flag set and
    // neither preserve nor release it.
    bool isOuter = interp->evalPreserved == 0;
    if (isOuter) {
        Mox_Preserve(interp);
        interp->evalPreserved = 1;
    }
    // Marks the callback stack before the expression adds to it, so the run below stops at the
    // callbacks of the surrounding evaluation.
    NRCallback *root = MoxTopCallback(interp);
    int code = Mox_NRExprObj(interp, objPtr, resultObj);
    code = MoxNRRunCallbacks(interp, code, root);
    if (isOuter) {
        interp->evalPreserved = 0;
        Mox_Release(interp);
    }
    if (code != MOX_OK) {
        Mox_DecrRefCount(resultObj);
        return code;
    }
    *resultPtrPtr = resultObj;
    return MOX_OK;
}

// A floating-point result goes through a big integer first, so that Mox_GetLongFromObj gets an
// integer and applies the same range check as to any other. If the double cannot be converted, the
// error code from that step is returned.
extern "C" int Mox_ExprLongObj(Mox_Interp *interp, Mox_Obj *objPtr, long *ptr)
{
    Mox_Obj *resultObj;
    if (MoxEvalExpr(interp, objPtr, &resultObj) != MOX_OK) {
        return MOX_ERROR;
    }
    void *numberPtr;
    int kind;
    int code = MoxGetNumberFromObj(interp, resultObj, &numberPtr, &kind);
    if (code == MOX_OK && (kind == MOX_NUMBER_DOUBLE || kind == MOX_NUMBER_NAN)) {
        mp_int big;
        // numberPtr points into resultObj, so the double is read before that value is released and
        // replaced.
        code = Mox_InitBignumFromDouble(interp, *static_cast<double *>(numberPtr), &big);
        if (code == MOX_OK) {
            Mox_DecrRefCount(resultObj);
            resultObj = Mox_NewBignumObj(&big);
            Mox_IncrRefCount(resultObj);
        }
    }
    if (code == MOX_OK) {
        code = Mox_GetLongFromObj(interp, resultObj, ptr);
    }
    Mox_DecrRefCount(resultObj);
    return code;
}

extern "C" int Mox_ExprDoubleObj(Mox_Interp *interp, Mox_Obj *objPtr, double *ptr)
{
    Mox_Obj *resultObj;
    if (MoxEvalExpr(interp, objPtr, &resultObj) != MOX_OK) {
        return MOX_ERROR;
    }
    void *numberPtr;
    int kind;
    int code = MoxGetNumberFromObj(interp, resultObj, &numberPtr, &kind);
    if (code == MOX_OK) {
        if (kind == MOX_NUMBER_DOUBLE || kind == MOX_NUMBER_NAN) {
            *ptr = *static_cast<double *>(numberPtr);
        } else if (kind == MOX_NUMBER_LONG) {
            *ptr = static_cast<double>(*static_cast<int64_t *>(numberPtr));
        } else {
            *ptr = MoxBignumToDouble(static_cast<mp_int *>(numberPtr));
        }
    }
    Mox_DecrRefCount(resultObj);
    return code;
}

extern "C" int Mox_ExprBooleanObj(Mox_Interp *interp, Mox_Obj *objPtr, int *ptr)
{
    Mox_Obj *resultObj;
    if (MoxEvalExpr(interp, objPtr, &resultObj) != MOX_OK) {
        return MOX_ERROR;
    }
    int code = Mox_GetBooleanFromObj(interp, resultObj, ptr);
    Mox_DecrRefCount(resultObj);
    return code;
}

// The string forms: the text in a temporary value.
template <typename T, typename F>
static int ExprFromString(Mox_Interp *interp, const char *expression, T *ptr, F objForm)
{
    Mox_Obj *exprObj = Mox_NewStringObj(expression, -1);
    Mox_IncrRefCount(exprObj);
    int code = objForm(interp, exprObj, ptr);
    Mox_DecrRefCount(exprObj);
    return code;
}

extern "C" int Mox_ExprLong(Mox_Interp *interp, const char *expression, long *ptr)
{
    return ExprFromString(interp, expression, ptr, Mox_ExprLongObj);
}

extern "C" int Mox_ExprDouble(Mox_Interp *interp, const char *expression, double *ptr)
{
    return ExprFromString(interp, expression, ptr, Mox_ExprDoubleObj);
}

extern "C" int Mox_ExprBoolean(Mox_Interp *interp, const char *expression, int *ptr)
{
    return ExprFromString(interp, expression, ptr, Mox_ExprBooleanObj);
}

// Leaves the value as the interpreter's result.
extern "C" int Mox_ExprString(Mox_Interp *interp, const char *expression)
{
    Mox_Obj *exprObj = Mox_NewStringObj(expression, -1);
    Mox_IncrRefCount(exprObj);
    Mox_Obj *resultObj;
    int code = MoxEvalExpr(interp, exprObj, &resultObj);
    Mox_DecrRefCount(exprObj);
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
        Mox_DecrRefCount(resultObj);
    }
    return code;
}

// expr arg ?arg ...?: the arguments joined by single spaces, untrimmed,
// as one expression: the text the compiled command builds, so that both
// give the same results and messages.
int MoxExprObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return MOX_ERROR;
    }
    // One argument is evaluated as it is, so the parse or code made for it stays cached on that
    // value. Several arguments are joined in a duplicate, which leaves the caller's word
    // unchanged.
    Mox_Obj *exprObj = objv[1];
    if (objc > 2) {
        exprObj = Mox_DuplicateObj(objv[1]);
        for (int i = 2; i < objc; i++) {
            Mox_AppendToObj(exprObj, " ", 1);
            Mox_AppendObjToObj(exprObj, objv[i]);
        }
    }
    Mox_Obj *resultObj;
    Mox_IncrRefCount(exprObj);
    int code = MoxEvalExpr(interp, exprObj, &resultObj);
    Mox_DecrRefCount(exprObj);
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
        Mox_DecrRefCount(resultObj);
    }
    return code;
}

// ---- ::mox::mathop --------------------------------------------------------------------

namespace {

// Tells MoxMathOpApply how operands are combined: one operand, a chain, exactly two, a chain whose
// single operand has a meaning of its own, or a comparison of neighbours.
enum class MathOpShape { unary, variadic, binary, noIdentity, sorting };

struct MathOpRow {
    const char *name;
    int opcode;
    MathOpShape shape;
    // Read for the variadic operators when they get a single operand; it must leave a number
    // unchanged, as in 5*1, 5**1 or 5&-1, where -1 has all bits set. The 0 in the other rows is
    // not used.
    int identity;
};

}  // namespace

static constexpr MathOpRow mathOpRows[] = {
    {"~", MOX_OP_BITNOT, MathOpShape::unary, 0}, {"!", MOX_OP_NOT, MathOpShape::unary, 0},
    {"+", MOX_OP_ADD, MathOpShape::variadic, 0}, {"*", MOX_OP_MULT, MathOpShape::variadic, 1},
    {"&", MOX_OP_BITAND, MathOpShape::variadic, -1}, {"|", MOX_OP_BITOR, MathOpShape::variadic, 0},
    {"^", MOX_OP_BITXOR, MathOpShape::variadic, 0}, {"**", MOX_OP_EXPON, MathOpShape::variadic, 1},
    {"<<", MOX_OP_LSHIFT, MathOpShape::binary, 0}, {">>", MOX_OP_RSHIFT, MathOpShape::binary, 0},
    {"%", MOX_OP_MOD, MathOpShape::binary, 0}, {"!=", MOX_OP_NEQ, MathOpShape::binary, 0},
    {"ne", MOX_OP_STRNEQ, MathOpShape::binary, 0}, {"in", MOX_OP_LIST_IN, MathOpShape::binary, 0},
    {"ni", MOX_OP_LIST_NOT_IN, MathOpShape::binary, 0}, {"-", MOX_OP_SUB, MathOpShape::noIdentity, 0},
    {"/", MOX_OP_DIV, MathOpShape::noIdentity, 0}, {"<", MOX_OP_LT, MathOpShape::sorting, 0},
    {"<=", MOX_OP_LE, MathOpShape::sorting, 0}, {">", MOX_OP_GT, MathOpShape::sorting, 0},
    {">=", MOX_OP_GE, MathOpShape::sorting, 0}, {"==", MOX_OP_EQ, MathOpShape::sorting, 0},
    {"eq", MOX_OP_STREQ, MathOpShape::sorting, 0},
};

// value1 op value2 into *accPtr (which holds a reference; replaced).
static int Combine(Mox_Interp *interp, int opcode, Mox_Obj **accPtr, Mox_Obj *value1, Mox_Obj *value2)
{
    Mox_Obj *resultObj;
    if (MoxExprBinaryOp(interp, opcode, value1, value2, &resultObj) != MOX_OK) {
        return MOX_ERROR;
    }
    // The result may be the old running value itself, so it is referenced before that one is
    // released. On an error *accPtr keeps its old value and reference.
    Mox_IncrRefCount(resultObj);
    if (*accPtr != nullptr) {
        Mox_DecrRefCount(*accPtr);
    }
    *accPtr = resultObj;
    return MOX_OK;
}

// The operands are held for the whole chain so that no caller's word is
// ever overwritten in place; only the running result may be.
static int ChainOperator(Mox_Interp *interp, const MathOpRow &row, int count, Mox_Obj *const operands[])
{
    // Needs at least two operands. Powers are chained from the right: for 2 3 2 it computes 3**2 =
    // 9 and then 2**9 = 512. The others go from the left: for "-" with 10 3 2 it computes 7 and
    // then 5.
    Mox_Obj *accObj = nullptr;
    int code = MOX_OK;
    for (int i = 0; i < count; i++) {
        Mox_IncrRefCount(operands[i]);
    }
    if (row.opcode == MOX_OP_EXPON) {
        accObj = operands[count - 1];
        Mox_IncrRefCount(accObj);
        for (int i = count - 2; i >= 0 && code == MOX_OK; i--) {
            Mox_Obj *rightObj = accObj;
            // The exponent is also the running value, which Combine releases when it stores the
            // result, so it gets a reference of its own for the duration of the call.
            Mox_IncrRefCount(rightObj);
            code = Combine(interp, row.opcode, &accObj, operands[i], rightObj);
            Mox_DecrRefCount(rightObj);
        }
    } else {
        code = Combine(interp, row.opcode, &accObj, operands[0], operands[1]);
        for (int i = 2; i < count && code == MOX_OK; i++) {
            code = Combine(interp, row.opcode, &accObj, accObj, operands[i]);
        }
    }
    for (int i = 0; i < count; i++) {
        Mox_DecrRefCount(operands[i]);
    }
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, accObj);
    }
    if (accObj != nullptr) {
        Mox_DecrRefCount(accObj);
    }
    return code;
}

// A unary operator on one operand, held so it is never overwritten.
static int SingleOperand(Mox_Interp *interp, int opcode, Mox_Obj *valueObj)
{
    Mox_Obj *resultObj;
    Mox_IncrRefCount(valueObj);
    int code = MoxExprUnaryOp(interp, opcode, valueObj, &resultObj);
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
    }
    Mox_DecrRefCount(valueObj);
    return code;
}

// One operand of a variadic operator: combined with the identity, so that
// it is checked as a number; "/" inverts it.
static int WithIdentity(Mox_Interp *interp, const MathOpRow &row, Mox_Obj *valueObj)
{
    // "/" puts the identity first and uses the double 1.0, so "/ 4" is 1.0/4 = 0.25 and not an
    // integer division. The other operators put the operand first, as in 5+0.
    bool isInverse = row.opcode == MOX_OP_DIV;
    Mox_Obj *identityObj = isInverse ? Mox_NewDoubleObj(1.0) : Mox_NewIntObj(row.identity);
    Mox_Obj *pair[2] = {isInverse ? identityObj : valueObj, isInverse ? valueObj : identityObj};
    Mox_IncrRefCount(identityObj);
    int code = ChainOperator(interp, row, 2, pair);
    Mox_DecrRefCount(identityObj);
    return code;
}

// The generic implementation of the ::mox::mathop commands; the command
// shells have already checked the argument counts.
int MoxMathOpApply(Mox_Interp *interp, const char *opName, int objc, Mox_Obj *const objv[])
{
    const MathOpRow *row = nullptr;
    for (const MathOpRow &candidate : mathOpRows) {
        if (strcmp(candidate.name, opName) == 0) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        Mox_Panic("unknown math operator %s", opName);
    }
    int count = objc - 1;
    Mox_Obj *const *operands = objv + 1;
    switch (row->shape) {
    case MathOpShape::unary:
        return SingleOperand(interp, row->opcode, operands[0]);
    case MathOpShape::sorting:
        // Compares neighbours: for "<" with 1 2 3 it tests 1<2 and then 2<3. The first false pair
        // ends the loop and its 0 stays as the result. Fewer than two operands give 1 without a
        // look at them.
        for (int i = 0; i + 1 < count; i++) {
            if (ChainOperator(interp, *row, 2, operands + i) != MOX_OK) {
                return MOX_ERROR;
            }
            // Reads the integer straight from the result, which ChainOperator has just set from a
            // comparison; an operator with another kind of result must not be given this shape.
            if (Mox_GetObjResult(interp)->internalRep.asLong == 0) {
                return MOX_OK;
            }
        }
        Mox_SetObjResult(interp, Mox_NewBooleanObj(1));
        return MOX_OK;
    case MathOpShape::variadic:
    case MathOpShape::noIdentity:
        // A single operand of "-" is negated; that has to be caught before the identity case,
        // where subtracting 0 would leave it unchanged.
        if (count == 1 && row->opcode == MOX_OP_SUB) {
            return SingleOperand(interp, MOX_OP_UMINUS, operands[0]);
        }
        if (count == 1) {
            return WithIdentity(interp, *row, operands[0]);
        }
        return ChainOperator(interp, *row, count, operands);
    default:
        return ChainOperator(interp, *row, 2, operands);
    }
}

void MoxInitExprCommands(Mox_Interp *interp)
{
    Mox_Command token = Mox_CreateObjCommand(interp, "::expr", MoxExprObjCmd, nullptr, nullptr);
    // The command has two forms: MoxExprObjCmd runs it from its words, and this procedure turns it
    // into instructions.
    MoxCommandOf(token)->compileProc = MoxCompileExprCmd;
    MoxCreateMathFunctions(interp);
}

// ---- compiling expressions --------------------------------------------------------------

namespace {

// The state of one compilation walk over an ExprCode.
struct CompileWalk {
    Mox_Interp *interp;
    ExprCode *code;
    CompileEnv *envPtr;
    // Turns on folding of constant subtrees and the sharing of literals by their text.
    bool optimize;
    bool convert;             // the value on top may be an operand as it is
    unsigned char *marks;
    bool *convertMid;         // per ":" node: convert after the first branch
    int *falseStart;          // per ":" node: where its second branch starts
    JumpFixup *fixups;        // per "&&", "||", "?" and ":" node
    // Taken at the first fold and valid only if hasSavedState is set; CompileParsedExpr restores
    // it once, after the whole walk.
    Mox_InterpState savedState;
    bool hasSavedState;
};

}  // namespace

// Nodes whose value is one value of their own; a function's "(" and the
// commas inside it are argument lists, a ":" is half of its "?".
static bool IsFoldable(const ExprCode *code, int index)
{
    // In max(1,2) the comma and the paren count as constant, yet they stand for two words on the
    // stack, which a single folded value could not replace. The arguments themselves may be folded
    // one by one.
    const ExprNode &node = code->nodes[index];
    if (!node.constant || node.lexeme == LX_COMMA || node.lexeme == LX_COLON) {
        return false;
    }
    return !(node.lexeme == LX_OPEN_PAREN && node.parent >= 0 && code->nodes[node.parent].lexeme == LX_FUNCTION);
}

// Pushes a value computed at compile time: shared by its text when it has
// one, else private so that its internal form is kept.
static void PushComputedLiteral(CompileEnv *envPtr, Mox_Obj *valueObj)
{
    if (valueObj->stringRep != nullptr) {
        int numBytes;
        const char *bytes = Mox_GetStringFromObj(valueObj, &numBytes);
        MoxPushLiteral(envPtr, bytes, numBytes);
        return;
    }
    MoxEmitPush(envPtr, MoxAddLiteralObj(envPtr, valueObj, nullptr));
}

// Emits code that raises the error left in interp by folding. The error
// information is not carried: it starts when the code runs, as it does for
// the same error found at run time.
static void CompileDeferredError(Mox_Interp *interp, CompileEnv *envPtr)
{
    int numBytes;
    // The message is put into a literal while it is still the interpreter's result; FoldNode
    // resets that result right after this call.
    const char *message = Mox_GetStringFromObj(Mox_GetObjResult(interp), &numBytes);
    MoxPushLiteral(envPtr, message, numBytes);
    Mox_Obj *optionsObj = Mox_NewDictObj();
    Mox_IncrRefCount(optionsObj);
    MoxCannotFail(Mox_DictObjPut(nullptr, optionsObj, Mox_NewStringObj("-code", -1), Mox_NewIntObj(MOX_ERROR)));
    MoxCannotFail(Mox_DictObjPut(nullptr, optionsObj, Mox_NewStringObj("-level", -1), Mox_NewIntObj(0)));
    if (interp->errorCode != nullptr) {
        MoxCannotFail(Mox_DictObjPut(nullptr, optionsObj, Mox_NewStringObj("-errorcode", -1), interp->errorCode));
    }
    const char *optionsText = Mox_GetStringFromObj(optionsObj, &numBytes);
    MoxPushLiteral(envPtr, optionsText, numBytes);
    Mox_DecrRefCount(optionsObj);
    MoxEmitInst44(envPtr, INST_syntax, MOX_ERROR, 0);
}

// Evaluates a constant subtree now and pushes its value, or compiles its
// error to be raised when the code runs. The interpreter's state is kept.
static void FoldNode(CompileWalk *walk, int index)
{
    Mox_Interp *interp = walk->interp;
    // One saved state covers all folds of the walk, so an expression without constant subtrees
    // does not pay for it.
    if (!walk->hasSavedState) {
        walk->savedState = Mox_SaveInterpState(interp, MOX_OK);
        walk->hasSavedState = true;
    }
    Mox_Obj *valueObj;
    bool isRaw = false;
    if (EvalExprSubtree(interp, walk->code, index, &valueObj, &isRaw) == MOX_OK) {
        PushComputedLiteral(walk->envPtr, valueObj);
        Mox_DecrRefCount(valueObj);
    } else {
        CompileDeferredError(interp, walk->envPtr);
    }
    Mox_ResetResult(interp);
    // A folded group around a plain operand, such as ("5"), is still an operand as it is, and the
    // conversion at the root must not be lost. After a failed fold the flag is false, and for node
    // 0 the evaluation has already converted the value.
    walk->convert = isRaw;
}

static void PushOperandLiteral(CompileWalk *walk, Mox_Obj *literalObj)
{
    CompileEnv *envPtr = walk->envPtr;
    // Without optimization the parsed literal object itself goes into the code, together with the
    // number form the parser gave it.
    if (!walk->optimize) {
        MoxEmitPush(envPtr, MoxAddLiteralObj(envPtr, literalObj, nullptr));
        return;
    }
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(literalObj, &numBytes);
    int index = MoxRegisterLiteral(envPtr, bytes, numBytes, 0);
    Mox_Obj *sharedObj = MoxFetchLiteral(envPtr, static_cast<unsigned>(index));
    // A shared literal that has no internal form yet takes over the number already parsed here.
    // One that has a form keeps it, because others may be using it.
    if (sharedObj->type == nullptr && (MoxIsInt(literalObj) || MoxIsDouble(literalObj))) {
        sharedObj->internalRep = literalObj->internalRep;  // plain words: nothing to duplicate
        sharedObj->type = literalObj->type;
    }
    MoxEmitPush(envPtr, index);
}

static void EmitLeaf(CompileWalk *walk, Operand operand)
{
    if (operand.kind == LeafKind::literal) {
        PushOperandLiteral(walk, walk->code->literals[operand.index]);
    } else if (operand.kind == LeafKind::tokens) {
        Mox_Token *word = &walk->code->parse.tokens[operand.index];
        MoxCompileTokens(walk->interp, word + 1, word->componentCount, walk->envPtr);
    } else {
        return;
    }
    // An operand was pushed untouched, so the value on top may still need the conversion to a
    // number. An absent operand returns above and leaves the flag alone.
    walk->convert = true;
}

// Between the operands of the lazy operators.
static void BeforeRight(CompileWalk *walk, int index)
{
    // Emits the jump that separates the two operands. For a ? b : c the layout is the test, a jump
    // to c if false, b, a jump past c, then c. The distances are unknown here, so AfterNode and
    // FinishLogical patch the jumps later through the fixups.
    CompileEnv *envPtr = walk->envPtr;
    const ExprNode &node = walk->code->nodes[index];
    switch (node.lexeme) {
    case LX_AND:
    case LX_QUESTION:
        MoxEmitForwardJump(envPtr, JUMP_IF_FALSE, &walk->fixups[index]);
        break;
    case LX_OR:
        MoxEmitForwardJump(envPtr, JUMP_IF_TRUE, &walk->fixups[index]);
        break;
    case LX_COLON:
        MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &walk->fixups[index]);
        MoxAdjustStackDepth(envPtr, -1);  // only one branch's value remains
        // Remembers whether the first branch left an operand as it is, because compiling the
        // second branch overwrites the flag.
        walk->convertMid[index] = walk->convert;
        walk->falseStart[index] = MoxCurrentOffset(envPtr);
        break;
    default:
        break;
    }
}

// The words of a function call: its name and one per argument.
static int FunctionWordCount(const ExprCode *code, int index)
{
    // Argument lists nest to the left, so f(1,2,3) has a comma on top whose left operand is
    // another comma. The count starts at 2 for the name and one argument and grows by 1 per comma,
    // here to 4. f() gives 1 and f(1) gives 2.
    int paren = code->nodes[index].right;
    int operand = code->nodes[paren].right;
    if (operand == REF_EMPTY) {
        return 1;
    }
    int count = 2;
    while (operand >= 0 && code->nodes[operand].lexeme == LX_COMMA) {
        count++;
        operand = code->nodes[operand].left;
    }
    return count;
}

// "&&" and "||" after both operands: the result is always 0 or 1.
static void FinishLogical(CompileWalk *walk, int index, bool isAnd)
{
    CompileEnv *envPtr = walk->envPtr;
    // Both literals are registered before any code is emitted, because their indices decide how
    // long the pushes are and so how far the jumps reach: a push takes 2 bytes up to index 255 and
    // 5 bytes beyond.
    int decidedIndex = MoxRegisterLiteral(envPtr, isAnd ? "1" : "0", 1, 0);
    int otherIndex = MoxRegisterLiteral(envPtr, isAnd ? "0" : "1", 1, 0);
    int decidedBytes = decidedIndex <= 255 ? 2 : 5;
    int otherBytes = otherIndex <= 255 ? 2 : 5;
    // For && the layout is: a jump if false to the last push, push 1, a jump past the end, push 0.
    // With short pushes the first distance is 2+2+2 = 6 and the second 2+2 = 4, counted from the
    // start of each jump.
    MoxEmitInst1(envPtr, isAnd ? INST_jumpFalse1 : INST_jumpTrue1, 2 + decidedBytes + 2);
    MoxEmitPush(envPtr, decidedIndex);
    MoxEmitInst1(envPtr, INST_jump1, 2 + otherBytes);
    // The jump made after the left operand lands on the last push as well, so a deciding left
    // operand gives the same value as a deciding right one. Should that jump be widened, the two
    // short jumps behind it move as a whole, and their relative distances still hold.
    JumpFixup *fixup = &walk->fixups[index];
    (void)MoxFixupForwardJump(envPtr, fixup, MoxCurrentOffset(envPtr) - fixup->codeFrom, 127);
    MoxEmitPush(envPtr, otherIndex);
    MoxAdjustStackDepth(envPtr, -1);  // the two pushes are alternatives
    walk->convert = false;
}

static void AfterNode(CompileWalk *walk, int index)
{
    CompileEnv *envPtr = walk->envPtr;
    const ExprNode &node = walk->code->nodes[index];
    switch (node.lexeme) {
    case LX_START:
        // The conversion is emitted only if the final value may be an operand as it is; the result
        // of an operator does not need it.
        if (walk->convert) {
            MoxEmitInst(envPtr, INST_tryCvtToNumeric);
        }
        return;
    case LX_OPEN_PAREN:
    case LX_COMMA:
    case LX_QUESTION:
        return;
    case LX_COLON: {
        // The later jump first: widening it moves the second branch, which
        // the "?" jump, spanning it, must then reach.
        JumpFixup *fixup = &walk->fixups[index];
        if (MoxFixupForwardJump(envPtr, fixup, MoxCurrentOffset(envPtr) - fixup->codeFrom, 127)) {
            // A short jump takes 2 bytes and a long one 5, so the second branch now starts 3 bytes
            // later.
            walk->falseStart[index] += 3;
        }
        JumpFixup *questionFixup = &walk->fixups[node.parent];
        (void)MoxFixupForwardJump(envPtr, questionFixup, walk->falseStart[index] - questionFixup->codeFrom, 127);
        // Which branch runs is not known here, so one unconverted branch is enough to require the
        // conversion at the root.
        walk->convert = walk->convert || walk->convertMid[index];
        return;
    }
    case LX_FUNCTION: {
        int count = FunctionWordCount(walk->code, index);
        // The short form holds the word count in a single byte.
        if (count <= 255) {
            MoxEmitInst1(envPtr, INST_invokeStk1, count);
        } else {
            MoxEmitInst4(envPtr, INST_invokeStk4, count);
        }
        walk->convert = true;
        return;
    }
    case LX_AND:
    case LX_OR:
        FinishLogical(walk, index, node.lexeme == LX_AND);
        return;
    default:
        // The operator codes are used as instruction codes directly, which is why the one table in
        // MoxExprOperatorOpcode serves the evaluator and the compiler.
        MoxEmitInst(envPtr, MoxExprOperatorOpcode(node.lexeme));
        walk->convert = false;
        return;
    }
}

// Emits the whole tree, operands left to right, each operator after its
// operands. Iterative like the evaluator: nesting costs heap only.
static void CompileExprTree(CompileWalk *walk)
{
    ExprCode *code = walk->code;
    int index = 0;
    while (index >= 0) {
        const ExprNode &node = code->nodes[index];
        const ResolvedNode &res = code->resolved[index];
        if (walk->marks[index] == MARK_LEFT) {
            // Tested on the way down, so the largest constant subtree is folded as one and its
            // inner nodes are not visited.
            if (walk->optimize && IsFoldable(code, index)) {
                FoldNode(walk, index);
                if (index == 0) {
                    break;
                }
                // The folded value stands for the finished node. AfterNode is not run for it, and
                // the walk goes on with the parent as if the node had been completed.
                walk->marks[index] = MARK_PARENT;
                index = node.parent;
                continue;
            }
            walk->marks[index] = MARK_RIGHT;
            if (node.lexeme == LX_FUNCTION) {
                Mox_Obj *nameObj = code->functionNames[res.functionIndex];
                int numBytes;
                const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
                // The name is pushed before the arguments, since the invocation expects its words
                // on the stack in order.
                MoxEmitPush(walk->envPtr, MoxRegisterLiteral(walk->envPtr, name, numBytes, LIT_COMMAND_NAME));
            }
            if ((node.lexeme & LX_CATEGORY_MASK) == LX_BINARY) {
                if (res.left.kind == LeafKind::node) {
                    index = res.left.index;
                    continue;
                }
                EmitLeaf(walk, res.left);
            }
        }
        if (walk->marks[index] == MARK_RIGHT) {
            walk->marks[index] = MARK_PARENT;
            // Placed between the operands on purpose: the jump must come after the code of the
            // left operand and before that of the right one.
            BeforeRight(walk, index);
            if (res.right.kind == LeafKind::node) {
                index = res.right.index;
                continue;
            }
            EmitLeaf(walk, res.right);
        }
        AfterNode(walk, index);
        index = node.parent;
    }
}

static void CompileParsedExpr(Mox_Interp *interp, ExprCode *code, CompileEnv *envPtr, bool optimize)
{
    int numNodes = code->numNodes;
    // One block for four arrays: the fixups come first, then the ints, then two arrays of single
    // bytes, so the later ones need no padding.
    size_t bytes = (sizeof(JumpFixup) + sizeof(int) + 2) * static_cast<size_t>(numNodes);
    char *block = static_cast<char *>(Mox_Alloc(bytes));
    CompileWalk walk = {interp, code, envPtr, optimize, false, nullptr, nullptr, nullptr, nullptr, nullptr, false};
    walk.fixups = reinterpret_cast<JumpFixup *>(block);
    walk.falseStart = reinterpret_cast<int *>(walk.fixups + numNodes);
    walk.marks = reinterpret_cast<unsigned char *>(walk.falseStart + numNodes);
    walk.convertMid = reinterpret_cast<bool *>(walk.marks + numNodes);
    // Covers marks and, directly behind it, convertMid, which is why the length is twice the
    // number of nodes.
    memset(walk.marks, MARK_LEFT, 2 * static_cast<size_t>(numNodes));
    CompileExprTree(&walk);
    if (walk.hasSavedState) {
        (void)Mox_RestoreInterpState(interp, walk.savedState);
    }
    Mox_Free(block);
}

void MoxCompileExpr(Mox_Interp *interp, const char *script, int numBytes, CompileEnv *envPtr, int optimize)
{
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(script));
    }
    // The tokens must point into the env's source: nested commands record
    // their offsets in it.
    ExprCode *code = ParseToCode(nullptr, script, numBytes, false);
    if (code == nullptr) {
        // Parse again with the interpreter for the message; its state is
        // kept, the error belongs to the run.
        Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
        Mox_ResetResult(interp);
        ExprCode *again = ParseToCode(interp, script, numBytes, false);
        // Same text and same parser, so the second attempt fails as the first did, this time
        // leaving the message in the interpreter for MoxCompileSyntaxError.
        assert(again == nullptr);
        (void)again;
        MoxCompileSyntaxError(interp, envPtr);
        (void)Mox_RestoreInterpState(interp, state);
        return;
    }
    CompileParsedExpr(interp, code, envPtr, optimize != 0);
    ReleaseExprCode(code);
}

// A single simple word is compiled as an expression; otherwise the words
// are joined with single spaces at run time, as the command joins them.
void MoxCompileExprWords(Mox_Interp *interp, Mox_Token *tokenPtr, int numWords, CompileEnv *envPtr)
{
    if (numWords == 1 && tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
        MoxCompileExpr(interp, tokenPtr[1].start, tokenPtr[1].length, envPtr, 1);
        return;
    }
    Mox_Token *wordPtr = tokenPtr;
    int pending = 0;                     // values on the stack not yet joined
    for (int i = 0; i < numWords; i++) {
        if (i > 0) {
            MoxPushLiteral(envPtr, " ", 1);
            pending++;
        }
        MoxCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
        pending++;
        // The count of the concatenation is a single byte. A pass adds at most two values and
        // starts with at most 253, so pending does not exceed 255 here. The joined text then
        // counts as one value for the next round.
        if (pending >= 254) {
            MoxEmitInst1(envPtr, INST_concat1, pending);
            pending = 1;
        }
        wordPtr += wordPtr->componentCount + 1;
    }
    // A single word that is not simple leaves one value, which goes to the evaluation without a
    // concatenation.
    if (pending > 1) {
        MoxEmitInst1(envPtr, INST_concat1, pending);
    }
    MoxEmitInst(envPtr, INST_exprStk);
}

int MoxCompileExprCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr)
{
    (void)cmdPtr;
    auto *parse = static_cast<Mox_Parse *>(parsePtr);
    // With no argument nothing is emitted, and the command itself, when run, reports the wrong
    // number of arguments.
    if (parse->wordCount == 1) {
        return MOX_ERROR;
    }
    Mox_Token *firstArg = parse->tokens + parse->tokens[0].componentCount + 1;
    MoxCompileExprWords(interp, firstArg, parse->wordCount - 1, static_cast<CompileEnv *>(envPtr));
    return MOX_OK;
}

// ---- compiled expression values ------------------------------------------------------------

static bool CompiledExprIsValid(Mox_Interp *interp, const ByteCode *codePtr)
{
    // Code is reused only under the conditions it was compiled for: the same interpreter with a
    // live owner handle, an unchanged compile epoch, the current namespace at the same resolver
    // epoch, and the same table of local names. If one differs, MoxCompileExprObj compiles the
    // expression anew.
    Namespace *nsPtr = interp->varFrame != nullptr ? interp->varFrame->namespacePtr : interp->globalNamespace;
    LocalCache *cachePtr = interp->varFrame != nullptr ? interp->varFrame->localCache : nullptr;
    return codePtr->interp == interp && MoxHandleTarget(codePtr->ownerHandle) != nullptr
            && codePtr->compileEpoch == static_cast<unsigned>(interp->compileEpoch)
            && codePtr->namespacePtr == nsPtr && codePtr->namespaceEpoch == static_cast<unsigned>(nsPtr->resolverEpoch)
            && codePtr->localNames == cachePtr;
}

// Builds the ByteCode of an env whose code is complete, without installing
// it on any value. A literal that is exprObj itself is replaced by a copy,
// so that the value never holds itself.
static ByteCode *DetachedByteCode(Mox_Interp *interp, CompileEnv *envPtr, Mox_Obj *exprObj)
{
    Mox_Obj *holderObj = Mox_NewObj();
    MoxInitByteCodeObj(holderObj, envPtr);
    auto *codePtr = static_cast<ByteCode *>(holderObj->internalRep.asTwoPointers.first);
    // Clearing the type detaches the code from the temporary value, so that freeing the value in
    // the next two lines does not release the code with it.
    holderObj->type = nullptr;
    Mox_IncrRefCount(holderObj);
    Mox_DecrRefCount(holderObj);
    for (int i = 0; i < codePtr->literalCount; i++) {
        if (codePtr->literals[i] == exprObj) {
            int numBytes;
            const char *bytes = Mox_GetStringFromObj(exprObj, &numBytes);
            Mox_Obj *copyObj = Mox_NewStringObj(bytes, numBytes);
            Mox_IncrRefCount(copyObj);
            // The text is copied first; then the code's own reference to exprObj is given back and
            // the copy put in its slot.
            MoxReleaseLiteral(interp, exprObj);
            codePtr->literals[i] = copyObj;
        }
    }
    return codePtr;
}

// The returned code belongs to exprObj and carries no reference for the caller, who must keep the
// value alive while using it. On a syntax error null is returned, the message is in the
// interpreter, and the value keeps the form it had.
ByteCode *MoxCompileExprObj(Mox_Interp *interp, Mox_Obj *exprObj)
{
    if (exprObj->type == &moxExprCodeType && CompiledOf(exprObj) != nullptr
            && CompiledExprIsValid(interp, CompiledOf(exprObj))) {
        return CompiledOf(exprObj);
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(exprObj, &numBytes);
    ExprCode *code = ParseToCode(interp, text, numBytes, false);
    if (code == nullptr) {
        return nullptr;                  // raised at once
    }
    // The field is put back right after the environment is set up, so the expression is compiled
    // with the value it had before, whatever the set-up did to it.
    void *savedProc = interp->compiledProc;
    auto *envPtr = static_cast<CompileEnv *>(Mox_Alloc(sizeof(CompileEnv)));
    MoxInitCompileEnv(interp, envPtr, text, numBytes, nullptr, 0);
    interp->compiledProc = savedProc;
    // No folding here: operands are pushed as parsed, and an error in a constant part arises when
    // the code runs.
    CompileParsedExpr(interp, code, envPtr, false);
    ReleaseExprCode(code);
    // If the walk emitted nothing, the final instruction would find no value to return, so a 0 is
    // supplied.
    if (MoxCurrentOffset(envPtr) == 0) {
        MoxPushLiteral(envPtr, "0", 1);
    }
    MoxEmitInst(envPtr, INST_done);
    ByteCode *codePtr = DetachedByteCode(interp, envPtr, exprObj);
    MoxFreeCompileEnv(envPtr);
    Mox_Free(envPtr);
    LocalCache *cachePtr = interp->varFrame != nullptr ? interp->varFrame->localCache : nullptr;
    // The code holds a reference to the table of local names, so the pointer compared in
    // CompiledExprIsValid stays that of a live table.
    if (cachePtr != nullptr) {
        codePtr->localNames = cachePtr;
        cachePtr->refCount++;
    }
    if (exprObj->type == &moxExprCodeType) {
        // Replaces stale code and leaves the parse in the first slot, which depends on the text
        // alone and is still right.
        if (CompiledOf(exprObj) != nullptr) {
            MoxReleaseByteCode(CompiledOf(exprObj));
        }
    } else {
        MoxFreeIntRep(exprObj);
        exprObj->internalRep.asTwoPointers.first = nullptr;
        exprObj->type = &moxExprCodeType;
    }
    exprObj->internalRep.asTwoPointers.second = codePtr;
    return codePtr;
}

// Runs the compiled form of an expression value to completion; the
// interpreter's result is kept on success. Only the result: the error state
// a successful expression leaves is what direct evaluation leaves, and
// saving the whole state cost 5% of a loop whose test runs here
// (bench/icount.sh loop). May run scripts.
static int EvalExprCompiled(Mox_Interp *interp, Mox_Obj *exprObj, Mox_Obj **resultPtr)
{
    ByteCode *codePtr = MoxCompileExprObj(interp, exprObj);
    if (codePtr == nullptr) {
        return MOX_ERROR;
    }
    // The expression overwrites the interpreter's result, so the earlier one is held here and put
    // back on success. On an error it is dropped, and the message stays in its place.
    Mox_Obj *savedResultObj = Mox_GetObjResult(interp);
    Mox_IncrRefCount(savedResultObj);
    bool isOuter = interp->evalPreserved == 0;
    if (isOuter) {
        Mox_Preserve(interp);
        interp->evalPreserved = 1;
    }
    NRCallback *root = MoxTopCallback(interp);
    int code = MoxNRExecuteByteCode(interp, codePtr);
    code = MoxNRRunCallbacks(interp, code, root);
    if (isOuter) {
        interp->evalPreserved = 0;
        Mox_Release(interp);
    }
    if (code == MOX_OK) {
        *resultPtr = Mox_GetObjResult(interp);
        // The value takes its reference for the caller before the interpreter's result is
        // replaced, which might otherwise free it.
        Mox_IncrRefCount(*resultPtr);
        Mox_SetObjResult(interp, savedResultObj);
    }
    Mox_DecrRefCount(savedResultObj);
    return code;
}
