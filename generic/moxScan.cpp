// moxScan.cpp: the scan command.
//
// The format is checked whole before any input is read, so a bad format is
// an error even when the input would stop the scan early. Widths, "%n" and
// "%c" count characters, not bytes. Variables are set only after the whole
// scan, in variable order.
#include "moxInt.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// One conversion of the format.
struct ScanField {
    int width = 0;                       // 0: no limit
    int varIndex = -1;                   // -1: suppressed or no value
    // Set by "h": ReadInteger cuts the value to 16 bits. The other conversions ignore it.
    bool isShort = false;
    // Set by "L" or "ll": ReadInteger returns the value at full size instead of saturating it at
    // 64 bits.
    bool isBig = false;
    char conversion = 0;
    // Points into the format string itself, so a field is usable only as long as that string
    // lives. InSet finds the end of the set again by itself.
    const char *set = nullptr;           // "%[": the text after "["
};

enum class Bound { Plain, Short, Big };

}  // namespace

static void ScanError(Mox_Interp *interp, const char *code, const char *message)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "FORMAT", code, static_cast<char *>(nullptr));
}

// With no digit at p this succeeds with 0, which ParseField takes as "no width". On overflow it
// returns false with p left inside the number and *valuePtr untouched.
static bool ParseDecimal(const char *&p, int *valuePtr)
{
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        // Testing after each digit keeps value at or below INT_MAX before the next multiplication,
        // so the 64-bit arithmetic can't overflow however long the number is.
        if (value > INT_MAX) {
            return false;
        }
    }
    *valuePtr = static_cast<int>(value);
    return true;
}

// p at the character after "[": returns the character after the closing
// "]", or null when there is none.
static const char *SkipSet(const char *p)
{
    if (*p == '^') {
        p++;
    }
    // A "]" directly after "[" or "[^" is a member, not the end: "[]a]" holds "]" and "a". InSet
    // applies the same rule, and the two must agree on where a set ends.
    if (*p == ']') {
        p++;
    }
    while (*p != '\0' && *p != ']') {
        p++;
    }
    return *p == ']' ? p + 1 : nullptr;
}

// Parses the field after "%" (not "%%"). positional: -1 unknown, 0 plain,
// 1 "%n$"; nextVar is the next plain variable index. positionLimit bounds
// "%n$": the variable count, or without variables the number of fields.
static int ParseField(Mox_Interp *interp, const char *&p, ScanField &field, int &positional, int &nextVar,
        int positionLimit)
{
    bool isSuppressed = false;
    // After "*" no "%n$" is looked for, so in "%*1$d" the 1 is read as a width and "$" is refused
    // as a conversion character.
    if (*p == '*') {
        isSuppressed = true;
        p++;
    } else {
        // Digits here may be a position or a width, and only a following "$" tells them apart. The
        // lookahead therefore runs on q, and p moves only for a position: "%2$d" gives index 1,
        // while "%12d" leaves p at the 1 for the width below.
        const char *q = p;
        int position = 0;
        if (*q >= '1' && *q <= '9' && ParseDecimal(q, &position) && *q == '$') {
            if (positional == 0) {
                ScanError(interp, "MIXEDSPECTYPES", "cannot mix \"%\" and \"%n$\" conversion specifiers");
                return MOX_ERROR;
            }
            positional = 1;
            p = q + 1;
            if (position > positionLimit) {
                ScanError(interp, "INDEXRANGE", "\"%n$\" argument index out of range");
                return MOX_ERROR;
            }
            field.varIndex = position - 1;
        }
    }
    // A position too large for an int also ends up here, since the lookahead failed without moving
    // p, and it is reported as a width.
    if (!ParseDecimal(p, &field.width)) {
        ScanError(interp, "BADWIDTH", "field width too large");
        return MOX_ERROR;
    }
    if (*p == 'h') {
        field.isShort = true;
        // One "h" only; a second one would be taken as the conversion character and refused.
        p++;
    } else if (*p == 'L' || (p[0] == 'l' && p[1] == 'l')) {
        field.isBig = true;
        p += *p == 'L' ? 1 : 2;
    } else if (*p == 'l' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
        // These modifiers are accepted but change nothing, because an integer without "h" is
        // already read as 64 bits.
        p++;
    }
    field.conversion = *p;
    switch (*p) {
    case '\0':
        ScanError(interp, "INCOMPLETE", "format string ended in middle of field specifier");
        return MOX_ERROR;
    case 'c':
        if (field.width != 0) {
            ScanError(interp, "BADWIDTH", "field width may not be specified in %c conversion");
            return MOX_ERROR;
        }
        [[fallthrough]];
    case 'n': case 'd': case 'i': case 'o': case 'x': case 'X': case 'b': case 'u':
    case 's': case 'e': case 'E': case 'f': case 'g': case 'G':
        p++;
        break;
    case '[':
        field.set = p + 1;
        // p is the caller's own pointer and becomes null when the set is not closed. Both callers
        // give up on MOX_ERROR without using p again, and must keep doing so.
        p = SkipSet(p + 1);
        if (p == nullptr) {
            ScanError(interp, "BRACKET", "unmatched [ in format string");
            return MOX_ERROR;
        }
        break;
    default: {
        Mox_UniChar ch;
        Mox_UtfToUniChar(p, &ch);
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad scan conversion character \"%c\"", ch));
        Mox_SetErrorCode(interp, "MOX", "FORMAT", "BADTYPE", static_cast<char *>(nullptr));
        return MOX_ERROR;
    }
    }
    // Returning before positional is looked at lets suppressed fields mix with either form: "%*d
    // %1$s" is valid. They also use up no variable index.
    if (isSuppressed) {
        field.varIndex = -1;
        return MOX_OK;
    }
    // The index is still -1, so no "%n$" was seen and this is a plain field. It takes the next
    // index in order, unless an earlier field was positional.
    if (field.varIndex < 0) {
        if (positional == 1) {
            ScanError(interp, "MIXEDSPECTYPES", "cannot mix \"%\" and \"%n$\" conversion specifiers");
            return MOX_ERROR;
        }
        positional = 0;
        field.varIndex = nextVar++;
    }
    return MOX_OK;
}

// Checks the whole format; *numSlotsPtr is the number of values it assigns.
static int ValidateFormat(Mox_Interp *interp, const char *format, int numVars, int positionLimit, int *numSlotsPtr)
{
    // RunScan starts its own pass from the same values. Both passes must give each field the same
    // index, because the slots are sized from the result of this one.
    int positional = -1;
    int nextVar = 0;
    int maxSlot = 0;
    // Without variables the fields still fill one slot each: a slot filled
    // twice would lose a value, so it is refused in both forms.
    int numTracked = numVars > 0 ? numVars : positionLimit;
    char *assigned = numTracked > 0 ? static_cast<char *>(Mox_Alloc(static_cast<size_t>(numTracked))) : nullptr;
    if (assigned != nullptr) {
        memset(assigned, 0, static_cast<size_t>(numTracked));
    }
    int code = MOX_OK;
    for (const char *p = format; *p != '\0';) {
        if (*p++ != '%') {
            continue;
        }
        if (*p == '%') {
            p++;
            continue;
        }
        ScanField field;
        code = ParseField(interp, p, field, positional, nextVar, positionLimit);
        if (code != MOX_OK) {
            break;
        }
        if (field.varIndex < 0) {
            continue;
        }
        // Without variables this becomes the length of the result list. Gaps are allowed there:
        // "%2$d%%" has three "%" signs, so position 2 is within the limit, and slot 0 stays empty.
        maxSlot = std::max(maxSlot, field.varIndex + 1);
        if (numVars == 0 && field.varIndex >= numTracked) {
            continue;
        }
        // More plain fields than variables: with one variable, the second "%d" gets index 1 and
        // stops here, before it could index past the end of assigned.
        if (numVars > 0 && field.varIndex >= numVars) {
            ScanError(interp, "FIELDVARMISMATCH", "different numbers of variable names and field specifiers");
            code = MOX_ERROR;
            break;
        }
        // Only positions can repeat, since plain indexes come from a counter that just goes up.
        if (assigned[field.varIndex] && positional == 1) {
            ScanError(interp, "FIELDVARMISMATCH", "variable is assigned by multiple \"%n$\" conversion specifiers");
            code = MOX_ERROR;
            break;
        }
        assigned[field.varIndex] = 1;
    }
    // Catches the opposite case, variables left without a field: three variables with "%d %d"
    // leave assigned[2] at 0.
    for (int i = 0; code == MOX_OK && i < numVars; i++) {
        if (!assigned[i]) {
            if (positional == 1) {
                ScanError(interp, "FIELDVARMISMATCH", "variable is not assigned by any conversion specifiers");
            } else {
                ScanError(interp, "FIELDVARMISMATCH", "different numbers of variable names and field specifiers");
            }
            code = MOX_ERROR;
        }
    }
    Mox_Free(assigned);
    *numSlotsPtr = maxSlot;
    return code;
}

// ---- reading the input ----------------------------------------------------------------

namespace {

// A cursor over the input. It is small and owns nothing, so the readers save a position by copying
// it and go back by assigning the copy, which restores numChars as well.
struct Input {
    const char *p;
    int numChars = 0;                    // consumed so far, for "%n"

    // Returns 0 at the end of the input, which matches no sign, digit or letter, so most tests on
    // Peek need no separate AtEnd check.
    Mox_UniChar Peek() const
    {
        Mox_UniChar ch = 0;
        if (*p != '\0') {
            Mox_UtfToUniChar(p, &ch);
        }
        return ch;
    }
    bool AtEnd() const { return *p == '\0'; }
    // Must be called only when a character is left, otherwise numChars would count one that isn't
    // there. Callers have tested AtEnd or compared Peek with a real character first.
    void Advance()
    {
        Mox_UniChar ch;
        p += Mox_UtfToUniChar(p, &ch);
        numChars++;
    }
    void SkipSpace()
    {
        while (!AtEnd() && Mox_UniCharIsSpace(Peek())) {
            Advance();
        }
    }
};

}  // namespace

// Walks the set from the start for each input character. set is the text after "[", and SkipSet
// has already made sure that it is closed.
static bool InSet(const char *set, Mox_UniChar ch)
{
    bool isNegated = *set == '^';
    if (isNegated) {
        set++;
    }
    bool isFound = false;
    const char *p = set;
    bool isFirst = true;
    // isFirst lets a leading "]" through as a member, in step with SkipSet.
    while (*p != '\0' && (*p != ']' || isFirst)) {
        isFirst = false;
        Mox_UniChar low;
        p += Mox_UtfToUniChar(p, &low);
        // "-" makes a range only between two members. In "[a-]" the "]" follows it, so "-" is read
        // as a plain member on the next round, and in "[-a]" it comes first and is read as low.
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            Mox_UniChar high;
            p += 1 + Mox_UtfToUniChar(p + 1, &high);
            // A range written backwards means the same as forwards: "z-a" matches what "a-z" does.
            if (low > high) {
                std::swap(low, high);
            }
            isFound = isFound || (ch >= low && ch <= high);
        } else {
            isFound = isFound || ch == low;
        }
    }
    return isFound != isNegated;
}

static inline int DigitValue(Mox_UniChar ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
    // Larger than any radix used here, so the comparison with the radix also rejects characters
    // that are no digits.
    return 99;
}

// Reads an integer of the field's base (for "%i", the base its prefix
// says). New value (refCount 0), null when no digit matched; a value is an
// error (null with *isErrorPtr) only for a negative "%llu".
static Mox_Obj *ReadInteger(Mox_Interp *interp, Input &in, const ScanField &field, bool *isErrorPtr)
{
    // The width covers the sign and any prefix as well as the digits: "%3d" on "-1234" reads -12.
    int remaining = field.width > 0 ? field.width : INT_MAX;
    Input start = in;
    bool isNegative = false;
    if (remaining > 0 && (in.Peek() == '-' || in.Peek() == '+')) {
        isNegative = in.Peek() == '-';
        in.Advance();
        remaining--;
    }
    int radix = 10;
    switch (field.conversion) {
    case 'o': radix = 8; break;
    case 'x': case 'X': radix = 16; break;
    case 'b': radix = 2; break;
    default: break;
    }
    // A prefix counts only when a digit of its base follows within the width;
    // for "%i" a bare leading zero means octal.
    if (remaining > 0 && in.Peek() == '0') {
        // Setting bit 0x20 folds upper case to lower, so "0X" and "0x" are the same. At the end of
        // the input p[1] is the terminator, which matches no prefix letter.
        int mark = static_cast<unsigned char>(in.p[1]) | 0x20;
        int prefixRadix = 0;
        if (field.conversion == 'i') {
            prefixRadix = mark == 'x' ? 16 : mark == 'o' ? 8 : mark == 'b' ? 2 : mark == 'd' ? 10 : 0;
        } else if ((radix == 16 && mark == 'x') || (radix == 2 && mark == 'b')) {
            prefixRadix = radix;
        }
        // Three characters are the least a prefixed number needs. "%2x" on "0x1f" has room for
        // two, so no prefix is taken: it reads 0 and stops at the "x". With no width, the prefix
        // is skipped and "1f" gives 31.
        if (prefixRadix != 0 && remaining >= 3 && in.p[2] != '\0'
                && DigitValue(static_cast<unsigned char>(in.p[2])) < prefixRadix) {
            radix = prefixRadix;
            in.Advance();
            in.Advance();
            remaining -= 2;
        } else if (field.conversion == 'i') {
            // "017" reads as 15 under "%i", and "09" reads as 0 and leaves the 9, which is no
            // octal digit.
            radix = 8;
        }
    }
    Mox_DString digits;
    Mox_DStringInit(&digits);
    // The digits are below the radix and so plain ASCII, which makes the cast to char lossless.
    while (remaining > 0 && !in.AtEnd() && DigitValue(in.Peek()) < radix) {
        char digit = static_cast<char>(in.Peek());
        Mox_DStringAppend(&digits, &digit, 1);
        in.Advance();
        remaining--;
    }
    // A sign alone is not a number. Going back to start leaves it unread, and the null return ends
    // the scan in RunScan.
    if (Mox_DStringLength(&digits) == 0) {
        Mox_DStringFree(&digits);
        in = start;
        return nullptr;
    }
    mp_int big;
    if (mp_init(&big) != MP_OKAY || mp_read_radix(&big, Mox_DStringValue(&digits), radix) != MP_OKAY) {
        Mox_Panic("scan: out of memory reading an integer");
    }
    Mox_DStringFree(&digits);
    if (isNegative && !mp_iszero(&big)) {
        if (mp_neg(&big, &big) != MP_OKAY) {
            Mox_Panic("scan: out of memory reading an integer");
        }
    }
    bool isUnsigned = field.conversion == 'u';
    if (field.isBig) {
        // At unlimited size there is no width at which a negative number could wrap to an unsigned
        // one. "-0" passes, because zero is never negated above.
        if (isUnsigned && mp_isneg(&big)) {
            mp_clear(&big);
            ScanError(interp, "BADUNSIGNED", "unsigned bignum scans are invalid");
            *isErrorPtr = true;
            return nullptr;
        }
        return Mox_NewBignumObj(&big);
    }
    // Past 64 bits the value saturates, as the C library's conversion does.
    int64_t value;
    uint64_t magnitude = mp_get_mag_u64(&big);
    // The bit count has to be tested as well, because mp_get_mag_u64 gives only the low 64 bits:
    // 2^64 would look like 0. The negative side reaches one further, since INT64_MIN has magnitude
    // 2^63.
    bool isOver = mp_count_bits(&big) > 64 || (!mp_isneg(&big) && magnitude > INT64_MAX)
            || (mp_isneg(&big) && magnitude > static_cast<uint64_t>(INT64_MAX) + 1);
    if (isOver) {
        value = mp_isneg(&big) ? INT64_MIN : INT64_MAX;
    } else {
        // Subtracting in unsigned arithmetic also works for 2^63, whose negation as an int64_t
        // would overflow.
        value = mp_isneg(&big) ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    mp_clear(&big);
    // Cuts to the low 16 bits after saturation: 70000 gives 4464 under "%hd", and -1 gives 65535
    // under "%hu".
    if (field.isShort) {
        value = isUnsigned ? static_cast<uint16_t>(value) : static_cast<int16_t>(value);
    }
    // "%u" shows a negative value as its 64-bit unsigned pattern, so -1 becomes
    // 18446744073709551615. That doesn't fit a signed wide integer, hence the bignum. "%hu" values
    // are never negative here.
    if (isUnsigned && value < 0) {
        mp_int unsignedValue;
        if (mp_init_u64(&unsignedValue, static_cast<uint64_t>(value)) != MP_OKAY) {
            Mox_Panic("scan: out of memory reading an integer");
        }
        return Mox_NewBignumObj(&unsignedValue);
    }
    return Mox_NewWideIntObj(value);
}

// Matches word, which must be in lower case, without regard to the input's case. It works on
// copies and commits them only for a complete match, so a failure or a width that runs out
// consumes nothing.
static bool MatchWord(Input &in, int &remaining, const char *word)
{
    Input probe = in;
    int left = remaining;
    for (const char *w = word; *w != '\0'; w++) {
        if (left == 0 || (probe.Peek() | 0x20) != *w) {
            return false;
        }
        probe.Advance();
        left--;
    }
    in = probe;
    remaining = left;
    return true;
}

// New value (refCount 0), or null when no number matched.
static Mox_Obj *ReadDouble(Input &in, int width)
{
    int remaining = width > 0 ? width : INT_MAX;
    Input start = in;
    Mox_DString text;
    Mox_DStringInit(&text);
    // Moves one character to text and charges it to the width. Callers check first that it is an
    // ASCII sign, digit, point or "e", as the cast keeps one byte.
    auto take = [&]() {
        char ch = static_cast<char>(in.Peek());
        Mox_DStringAppend(&text, &ch, 1);
        in.Advance();
        remaining--;
    };
    if (remaining > 0 && (in.Peek() == '-' || in.Peek() == '+')) {
        take();
    }
    int numDigits = 0;
    Mox_Obj *resultObj = nullptr;
    // Has to be worked out before any digits are taken, while text holds at most the sign. Only
    // infinity needs it; for a decimal number strtod sees the sign in text.
    bool isNegative = Mox_DStringLength(&text) == 1 && Mox_DStringValue(&text)[0] == '-';
    // The longer spelling is optional: "infix" gives infinity and leaves "ix", and so does "%5f"
    // on "infinity", leaving "inity".
    if (MatchWord(in, remaining, "inf")) {
        (void)MatchWord(in, remaining, "inity");
        resultObj = Mox_NewDoubleObj(isNegative ? -HUGE_VAL : HUGE_VAL);
    } else if (MatchWord(in, remaining, "nan")) {
        resultObj = Mox_NewDoubleObj(std::nan(""));
    } else {
        while (remaining > 0 && in.Peek() >= '0' && in.Peek() <= '9') {
            take();
            numDigits++;
        }
        if (remaining > 0 && in.Peek() == '.') {
            take();
            while (remaining > 0 && in.Peek() >= '0' && in.Peek() <= '9') {
                take();
                numDigits++;
            }
        }
        if (numDigits > 0 && remaining > 1 && (in.Peek() == 'e' || in.Peek() == 'E')) {
            // An exponent without digits is not part of the number. For "1e+" the input, the width
            // and the text all go back to just after the 1, so the value is 1.0 and "e+" is left
            // for the rest of the format.
            Input mark = in;
            int markRemaining = remaining;
            int markLength = Mox_DStringLength(&text);
            take();
            if (remaining > 0 && (in.Peek() == '-' || in.Peek() == '+')) {
                take();
            }
            int numExponentDigits = 0;
            while (remaining > 0 && in.Peek() >= '0' && in.Peek() <= '9') {
                take();
                numExponentDigits++;
            }
            if (numExponentDigits == 0) {
                in = mark;
                remaining = markRemaining;
                Mox_DStringSetLength(&text, markLength);
            }
        }
        // Digits on either side of the point will do, so ".5" and "5." are numbers, but "." or "-"
        // alone is not and is left unread.
        if (numDigits > 0) {
            resultObj = Mox_NewDoubleObj(strtod(Mox_DStringValue(&text), nullptr));
        }
    }
    Mox_DStringFree(&text);
    if (resultObj == nullptr) {
        in = start;
    }
    return resultObj;
}

// Runs one conversion. MOX_OK with *valuePtr set (null: input did not
// match, *stopPtr set) or MOX_ERROR.
static int Convert(Mox_Interp *interp, Input &in, const ScanField &field, Mox_Obj **valuePtr, bool *underflowPtr)
{
    *valuePtr = nullptr;
    char conversion = field.conversion;
    // Comes before the space skipping and the end test: "%n" reads nothing, reports the position
    // as it stands and works at the end of the input too.
    if (conversion == 'n') {
        *valuePtr = Mox_NewIntObj(in.numChars);
        return MOX_OK;
    }
    // "%c" and "%[" can match white space themselves, so it must not be skipped for them.
    if (conversion != 'c' && conversion != '[') {
        in.SkipSpace();
    }
    // Running out of input is kept apart from a mismatch, though both leave the value null.
    // ScanObjCmd needs the difference to choose between -1 and 0.
    if (in.AtEnd()) {
        *underflowPtr = true;
        return MOX_OK;
    }
    int limit = field.width > 0 ? field.width : INT_MAX;
    switch (conversion) {
    case 'c':
        *valuePtr = Mox_NewIntObj(in.Peek());
        in.Advance();
        return MOX_OK;
    case 's':
    case '[': {
        // The limit counts characters, but the string is cut by bytes, so the start pointer is
        // kept and the length taken from the pointer difference.
        const char *start = in.p;
        int numChars = 0;
        while (numChars < limit && !in.AtEnd()
                && (conversion == 's' ? !Mox_UniCharIsSpace(in.Peek()) : InSet(field.set, in.Peek()))) {
            in.Advance();
            numChars++;
        }
        // No match leaves *valuePtr null, which ends the scan; "%[" never yields an empty string.
        if (numChars > 0) {
            *valuePtr = Mox_NewStringObj(start, static_cast<int>(in.p - start));
        }
        return MOX_OK;
    }
    case 'e': case 'E': case 'f': case 'g': case 'G':
        *valuePtr = ReadDouble(in, field.width);
        return MOX_OK;
    default: {
        bool isError = false;
        *valuePtr = ReadInteger(interp, in, field, &isError);
        return isError ? MOX_ERROR : MOX_OK;
    }
    }
}

// Matches the format against the input; slots receive the values (null
// where nothing was assigned). *conversionsPtr counts conversions done,
// suppressed ones included.
static int RunScan(Mox_Interp *interp, const char *input, const char *format, int positionLimit, Mox_Obj **slots,
        int *conversionsPtr, bool *underflowPtr)
{
    Input in{input};
    int positional = -1;
    int nextVar = 0;
    for (const char *p = format; *p != '\0';) {
        Mox_UniChar ch;
        int numBytes = Mox_UtfToUniChar(p, &ch);
        // White space in the format matches any amount in the input, including none, and so can't
        // fail.
        if (Mox_UniCharIsSpace(ch)) {
            p += numBytes;
            in.SkipSpace();
            continue;
        }
        if (ch != '%' || p[1] == '%') {
            p += ch == '%' ? 2 : numBytes;
            if (in.AtEnd()) {
                *underflowPtr = true;
                return MOX_OK;
            }
            // A mismatch is not an error. The scan just ends, and the values already in slots are
            // still delivered.
            if (in.Peek() != ch) {
                return MOX_OK;
            }
            in.Advance();
            continue;
        }
        p++;
        ScanField field;
        // Parsed with the same limit and starting state as in ValidateFormat, so varIndex stays
        // within slots.
        if (ParseField(interp, p, field, positional, nextVar, positionLimit) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_Obj *valueObj;
        if (Convert(interp, in, field, &valueObj, underflowPtr) != MOX_OK) {
            return MOX_ERROR;
        }
        if (valueObj == nullptr) {
            return MOX_OK;
        }
        ++*conversionsPtr;
        if (field.varIndex < 0) {
            // A new value has refCount 0; taking and dropping one reference frees it. The
            // conversion has been counted by then, so "%*d" alone is enough to avoid the -1
            // result.
            Mox_IncrRefCount(valueObj);
            Mox_DecrRefCount(valueObj);
            continue;
        }
        // Each filled slot owns one reference, which ScanObjCmd drops at the end.
        Mox_IncrRefCount(valueObj);
        if (slots[field.varIndex] != nullptr) {
            Mox_DecrRefCount(slots[field.varIndex]);
        }
        slots[field.varIndex] = valueObj;
    }
    return MOX_OK;
}

// Sets the variables in order; the result is the number assigned.
static int StoreVariables(Mox_Interp *interp, Mox_Obj *const varObjs[], int numVars, Mox_Obj **slots)
{
    int numAssigned = 0;
    for (int i = 0; i < numVars; i++) {
        // No value was read for this variable, so it keeps whatever it held before.
        if (slots[i] == nullptr) {
            continue;
        }
        if (Mox_ObjSetVar2(interp, varObjs[i], nullptr, slots[i], MOX_LEAVE_ERR_MSG) == nullptr) {
            // Variables set before the failing one keep their new values; nothing is rolled back.
            return -1;
        }
        numAssigned++;
    }
    return numAssigned;
}

// An upper bound on the fields of a format without variables: its "%" count.
static int FieldCount(const char *format)
{
    int count = 0;
    for (const char *p = format; *p != '\0'; p++) {
        // "%%" counts as two although it is no field. That only makes the bound looser.
        count += *p == '%';
    }
    return count;
}

// May run scripts (variable traces).
static int ScanObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string format ?varName ...?");
        return MOX_ERROR;
    }
    const char *format = Mox_GetString(objv[2]);
    int numVars = objc - 3;
    int numSlots = 0;
    int positionLimit = numVars > 0 ? numVars : FieldCount(format);
    if (ValidateFormat(interp, format, numVars, positionLimit, &numSlots) != MOX_OK) {
        return MOX_ERROR;
    }
    if (numVars > 0) {
        numSlots = numVars;
    }
    // The extra slot keeps the size above zero when the format assigns nothing, as with "%*d" and
    // no variables.
    Mox_Obj **slots = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(numSlots + 1)));
    memset(slots, 0, sizeof(Mox_Obj *) * static_cast<size_t>(numSlots + 1));
    int numConversions = 0;
    bool underflow = false;
    int code = RunScan(interp, Mox_GetString(objv[1]), format, positionLimit, slots, &numConversions, &underflow);
    if (code == MOX_OK) {
        // Only when the input ran out before the first conversion: "" with "%d" gives -1, while
        // "abc" gives 0 because it was a mismatch. "5" with "%d %d" runs out too, but after one
        // conversion, so it gives 1.
        if (underflow && numConversions == 0) {
            Mox_SetObjResult(interp, numVars > 0 ? Mox_NewIntObj(-1) : Mox_NewObj());
        } else if (numVars > 0) {
            int numAssigned = StoreVariables(interp, objv + 3, numVars, slots);
            if (numAssigned < 0) {
                code = MOX_ERROR;
            } else {
                Mox_SetObjResult(interp, Mox_NewIntObj(numAssigned));
            }
        } else {
            Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
            for (int i = 0; i < numSlots; i++) {
                // Unfilled slots become empty elements, so the list has numSlots elements however
                // early the scan stopped.
                MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, slots[i] != nullptr ? slots[i] : Mox_NewObj()));
            }
            Mox_SetObjResult(interp, listObj);
        }
    }
    // Reached after errors as well, since RunScan and StoreVariables can fail with some slots
    // filled. The references also keep the values alive while variable traces run.
    for (int i = 0; i < numSlots; i++) {
        if (slots[i] != nullptr) {
            Mox_DecrRefCount(slots[i]);
        }
    }
    Mox_Free(slots);
    return code;
}

void MoxInitScanCmd(Mox_Interp *interp)
{
    (void)Mox_CreateObjCommand(interp, "scan", ScanObjCmd, nullptr, nullptr);
}
