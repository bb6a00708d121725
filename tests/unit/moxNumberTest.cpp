// Numbers: the scanner's syntaxes and messages, integer and bignum limits,
// correctly rounded reading and shortest printing of doubles, booleans.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxInt.h"

namespace {

// A pure-string value holding text; refCount 1.
Mox_Obj *NewText(const std::string &text)
{
    // The length comes from the string itself, so bytes after an embedded NUL are not cut off
    // here.
    Mox_Obj *objPtr = Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
    // The caller owns this one reference and gives it back with Mox_DecrRefCount, which is why
    // values made by this helper are not released with MoxFreeObj in these tests.
    Mox_IncrRefCount(objPtr);
    return objPtr;
}

// Copies the bytes of the double so that comparisons can be exact. Bits tell -0.0 from 0.0 and one
// NaN payload from another, which == on doubles cannot do: 0.0 equals -0.0, and NaN equals
// nothing.
uint64_t BitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The inverse of BitsOf. It builds values with no convenient literal, such as a NaN with payload 7
// from 0x7FF8000000000007.
double DoubleOf(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// Writes the number in decimal through a fixed buffer, so it suits only values whose text with
// sign and NUL fits in 4096 bytes. The huge values below are compared with mp_cmp instead.
std::string BignumText(const mp_int *big)
{
    char text[4096];
    size_t written;
    EXPECT_EQ(mp_to_radix(big, text, sizeof(text), &written, 10), MP_OKAY);
    return text;
}

// What a value parsed to: "int 5", "bignum 123...", "double <bits>" or "error".
std::string Describe(Mox_Obj *objPtr)
{
    char buffer[64];
    // The type pointer decides which member of internalRep is meaningful, so it must be tested
    // before the member is read.
    if (objPtr->type == &moxIntType) {
        return "int " + std::to_string(objPtr->internalRep.asLong);
    }
    if (objPtr->type == &moxDoubleType) {
        // Sixteen padded hex digits give each double one fixed-width spelling. DoubleResult uses
        // the same format, and the two must stay alike for the string comparisons to work.
        snprintf(buffer, sizeof(buffer), "double %016lx", static_cast<unsigned long>(BitsOf(objPtr->internalRep.asDouble)));
        return buffer;
    }
    if (objPtr->type == &moxBignumType) {
        mp_int big;
        // The view is read and never cleared here, unlike the mp_int results of
        // Mox_GetBignumFromObj in the tests below, which their caller clears.
        MoxGetBignumView(objPtr, &big);
        return "bignum " + BignumText(&big);
    }
    return "other";
}

// Runs the scanner on a fresh value and returns the outcome as text, so one table column can hold
// an integer, a bignum, a double or a failure.
std::string Parse(const std::string &text, int flags)
{
    Mox_Obj *objPtr = NewText(text);
    // No text, length or end pointer is passed, so the scanner takes the text from objPtr and must
    // consume all of it. Describe runs only after MOX_OK, because a failed parse sets no new type.
    std::string result = MoxParseNumber(nullptr, objPtr, "number", nullptr, -1, nullptr, flags) == MOX_OK
            ? Describe(objPtr) : "error";
    Mox_DecrRefCount(objPtr);
    return result;
}

// Builds the string that Describe gives for a double with these bits, so a table can name its
// expected double as a C++ value.
std::string DoubleResult(double value)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "double %016lx", static_cast<unsigned long>(BitsOf(value)));
    return buffer;
}

// Prints with the current thread's precision, so the result depends on the last MoxSetPrecision or
// accepted precision write on that thread.
std::string Print(double value)
{
    char buffer[MOX_DOUBLE_SPACE];
    Mox_PrintDouble(nullptr, value, buffer);
    return buffer;
}

// Holds a precision for one scope. The destructor sets 0 and does not restore an earlier setting,
// so nested guards would not unwind to the outer value.
struct PrecisionGuard {
    explicit PrecisionGuard(int precision) { MoxSetPrecision(precision); }
    ~PrecisionGuard() { MoxSetPrecision(0); }
};

}  // namespace

// ---- syntaxes ----------------------------------------------------------------------

struct SyntaxCase {
    const char *text;
    int flags;
    // Has the form that Describe returns, or "error". Doubles are given through DoubleResult and
    // so are compared bit for bit.
    std::string expected;
};

// Feeds each text and flag set to Parse. Where a form has a near twin that must fail or change
// type, both are listed, so a change in one scanner state tends to show up as a pair of rows that
// no longer differ.
TEST(MoxNumber, AcceptedAndRejectedSyntaxes)
{
    // A leading zero means octal, so "017" is 15 and "08" fails, yet "08.5" is 8.5 because a
    // fraction or exponent makes the digits decimal. MOX_PARSE_DECIMAL_ONLY reads "017" as 17.
    // With MOX_PARSE_SCAN_PREFIXES "012" is still octal 10, but "0b1" is refused. "-0" is the
    // integer 0, while "-0.0" keeps its sign. A NaN payload is hexadecimal with blanks skipped, so
    // "NaN( 1 2 )" carries 0x12, and thirteen digits fill its 52 bits.
    const std::vector<SyntaxCase> cases = {
        {"0", 0, "int 0"},
        {"12", 0, "int 12"},
        {" 12 ", 0, "int 12"},
        {"\t\n12\r\v\f", 0, "int 12"},
        {" 12 ", MOX_PARSE_NO_WHITESPACE, "error"},
        {"12 ", MOX_PARSE_NO_WHITESPACE, "error"},
        {"+7", 0, "int 7"},
        {"-7", 0, "int -7"},
        {"0x10", 0, "int 16"},
        {"0X1f", 0, "int 31"},
        {"-0x10", 0, "int -16"},
        {"0o17", 0, "int 15"},
        {"0O17", 0, "int 15"},
        {"0b101", 0, "int 5"},
        {"0B101", 0, "int 5"},
        {"017", 0, "int 15"},
        {"017", MOX_PARSE_DECIMAL_ONLY, "int 17"},
        {"0x10", MOX_PARSE_DECIMAL_ONLY, "error"},
        {"08", 0, "error"},
        {"08.5", 0, DoubleResult(8.5)},
        {"09.5", 0, DoubleResult(9.5)},
        {"08e1", 0, DoubleResult(80.0)},
        {"0o8", 0, "error"},
        {"0o1.5", 0, "error"},
        {"0x", 0, "error"},
        {"0b", 0, "error"},
        {"0b2", 0, "error"},
        {"0xg", 0, "error"},
        {"12abc", 0, "error"},
        {"", 0, "error"},
        {"   ", 0, "error"},
        {"-", 0, "error"},
        {"+-1", 0, "error"},
        {"ff", MOX_PARSE_HEXADECIMAL_ONLY, "int 255"},
        {"17", MOX_PARSE_OCTAL_ONLY, "int 15"},
        {"101", MOX_PARSE_BINARY_ONLY, "int 5"},
        {"012", MOX_PARSE_SCAN_PREFIXES | MOX_PARSE_INTEGER_ONLY, "int 10"},
        {"0x12", MOX_PARSE_SCAN_PREFIXES | MOX_PARSE_INTEGER_ONLY, "int 18"},
        {"0b1", MOX_PARSE_SCAN_PREFIXES | MOX_PARSE_INTEGER_ONLY, "error"},
        {"1.5", MOX_PARSE_INTEGER_ONLY, "error"},
        {"1e5", MOX_PARSE_INTEGER_ONLY, "error"},
        {"Inf", MOX_PARSE_INTEGER_ONLY, "error"},
        {"1.5", 0, DoubleResult(1.5)},
        {"1.", 0, DoubleResult(1.0)},
        {".5", 0, DoubleResult(0.5)},
        {".", 0, "error"},
        {"-.5", 0, DoubleResult(-0.5)},
        {"1e5", 0, DoubleResult(1e5)},
        {"1E+5", 0, DoubleResult(1e5)},
        {"1e-5", 0, DoubleResult(1e-5)},
        {"1e", 0, "error"},
        {"1e+", 0, "error"},
        {"-0.0", 0, DoubleResult(-0.0)},
        {"-0", 0, "int 0"},
        {"1e99999999999999999999999", 0, DoubleResult(HUGE_VAL)},
        {"1e-99999999999999999999999", 0, DoubleResult(0.0)},
        {"1e400", 0, DoubleResult(HUGE_VAL)},
        {"inf", 0, DoubleResult(HUGE_VAL)},
        {"Inf", 0, DoubleResult(HUGE_VAL)},
        {"-Infinity", 0, DoubleResult(-HUGE_VAL)},
        {"INFINITY", 0, DoubleResult(HUGE_VAL)},
        {"infin", 0, "error"},
        {"in", 0, "error"},
        {"nan", 0, DoubleResult(DoubleOf(0x7FF8000000000000ULL))},
        {"-NaN", 0, DoubleResult(DoubleOf(0xFFF8000000000000ULL))},
        {"NaN(7)", 0, DoubleResult(DoubleOf(0x7FF8000000000007ULL))},
        {"NaN( 1 2 )", 0, DoubleResult(DoubleOf(0x7FF8000000000012ULL))},
        {"NaN(fffffffffffff)", 0, DoubleResult(DoubleOf(0x7FFFFFFFFFFFFFFFULL))},
        {"NaN(ffffffffffffff)", 0, "error"},
        {"NaN(1", 0, "error"},
        {"na", 0, "error"},
        {"9223372036854775807", 0, "int 9223372036854775807"},
        {"9223372036854775808", 0, "bignum 9223372036854775808"},
        {"-9223372036854775808", 0, "int -9223372036854775808"},
        {"-9223372036854775809", 0, "bignum -9223372036854775809"},
        {"18446744073709551616", 0, "bignum 18446744073709551616"},
        {"0x7fffffffffffffff", 0, "int 9223372036854775807"},
        {"0xffffffffffffffffffff", 0, "bignum 1208925819614629174706175"},
        {"-0b1000000000000000000000000000000000000000000000000000000000000000", 0, "int -9223372036854775808"},
        {"0001", 0, "int 1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Parse(c.text, c.flags), c.expected) << "text \"" << c.text << "\" flags " << c.flags;
    }
}

// A non-null end pointer turns trailing text from an error into a stopping place. The value
// argument is null, so these calls check only how far the scan got.
TEST(MoxNumber, EndPointerAllowsTrailingText)
{
    const char *text = "12abc";
    const char *end = nullptr;
    ASSERT_EQ(MoxParseNumber(nullptr, nullptr, "number", text, -1, &end, 0), MOX_OK);
    // "12abc" stops at the 'a', two characters in.
    EXPECT_EQ(end, text + 2);
    const char *words = "0x1g 5";
    // The length 4 covers "0x1g" only. The scan stops earlier still, at the 'g', because that is
    // no hexadecimal digit.
    ASSERT_EQ(MoxParseNumber(nullptr, nullptr, "number", words, 4, &end, 0), MOX_OK);
    EXPECT_EQ(end, words + 3);
    const char *spaced = "7  x";
    ASSERT_EQ(MoxParseNumber(nullptr, nullptr, "number", spaced, -1, &end, 0), MOX_OK);
    // White space after the number is consumed as well: the digit and two blanks put end at the
    // 'x', offset 3.
    EXPECT_EQ(end, spaced + 3);
}

// With an explicit length the text need not end at a NUL, and characters past the length must not
// influence the result.
TEST(MoxNumber, ExplicitLengthStopsTheScan)
{
    Mox_Obj *objPtr = Mox_NewObj();
    // Only "12" of "1234" is in range. The end pointer is null, yet the remaining "34" is not
    // taken for trailing garbage, since it lies beyond the length.
    ASSERT_EQ(MoxParseNumber(nullptr, objPtr, "number", "1234", 2, nullptr, 0), MOX_OK);
    EXPECT_EQ(Describe(objPtr), "int 12");
    // The length ends right after the 'e', so the exponent has no digits. Without an end pointer
    // the scan cannot settle for "1.5" and has to fail.
    EXPECT_EQ(MoxParseNumber(nullptr, nullptr, "number", "1.5e", 4, nullptr, 0), MOX_ERROR);
    // No reference was ever taken on this value, so it is freed directly and not through
    // Mox_DecrRefCount.
    MoxFreeObj(objPtr);
}

// A failed parse must change neither the type, the internal representation nor the text. The 99 is
// a marker: had the scanner stored the leading "12" before it met the 'a', the marker would be
// gone.
TEST(MoxNumber, FailedParseLeavesTheValueAlone)
{
    Mox_Obj *objPtr = NewText("12abc");
    objPtr->internalRep.asLong = 99;
    objPtr->type = &moxIntType;  // stale on purpose: only the failure path looks
    EXPECT_EQ(MoxParseNumber(nullptr, objPtr, "number", nullptr, -1, nullptr, 0), MOX_ERROR);
    EXPECT_EQ(objPtr->type, &moxIntType);
    EXPECT_EQ(objPtr->internalRep.asLong, 99);
    EXPECT_STREQ(objPtr->stringRep, "12abc");
    Mox_DecrRefCount(objPtr);
}

// ---- messages --------------------------------------------------------------------------

struct MessageCase {
    std::string text;
    const char *expected;
    std::string message;
};

TEST(MoxNumber, ErrorMessages)
{
    Mox_Interp *interp = Mox_CreateInterp();
    // Messages quote at most 50 bytes of the offending text, and a multi-byte UTF-8 character is
    // kept whole or dropped. This text fills the limit exactly, so the "yz" added in its row must
    // disappear.
    const std::string fifty(50, 'x');
    // "é" is two bytes: placed at bytes 49 and 50 it may not be split.
    const std::string straddle = std::string(49, 'a') + "\xC3\xA9" + "zz";
    // The three-byte character takes bytes 48 to 50 counted from zero, one past the limit, so the
    // quotation falls back to 48 bytes. The row with 47 letters before the same character ends at
    // exactly 50 bytes and keeps it.
    const std::string euro = std::string(48, 'b') + "\xE2\x82\xAC" + "q";
    const std::vector<MessageCase> cases = {
        {"12abc", "number", "expected number but got \"12abc\""},
        {"08", "number", "expected number but got \"08\" (looks like invalid octal number)"},
        {"-0779", "number", "expected number but got \"-0779\" (looks like invalid octal number)"},
        {"08", "integer", "expected integer but got \"08\""},  // integer-only never tries a fraction
        {"0o8", "integer", "expected integer but got \"0o8\""},
        {"08x", "number", "expected number but got \"08x\" (looks like invalid octal number)"},
        {"", "floating-point number", "expected floating-point number but got \"\""},
        {fifty + "yz", "number", "expected number but got \"" + fifty + "\""},
        {straddle, "number", "expected number but got \"" + std::string(49, 'a') + "\""},
        {euro, "number", "expected number but got \"" + std::string(48, 'b') + "\""},
        {std::string(47, 'c') + "\xE2\x82\xAC", "number",
                "expected number but got \"" + std::string(47, 'c') + "\xE2\x82\xAC\""},
    };
    for (const auto &c : cases) {
        Mox_Obj *objPtr = NewText(c.text);
        // The expected word also selects the mode, so the "integer" rows are the only ones parsed
        // with MOX_PARSE_INTEGER_ONLY. That is why "08" appears twice, with the octal hint and
        // without it.
        int flags = strcmp(c.expected, "integer") == 0 ? MOX_PARSE_INTEGER_ONLY : 0;
        EXPECT_EQ(MoxParseNumber(interp, objPtr, c.expected, nullptr, -1, nullptr, flags), MOX_ERROR);
        EXPECT_EQ(std::string(Mox_GetString(Mox_GetObjResult(interp))), c.message) << c.text;
        // ASSERT stops the test here, because the next line would pass a null errorCode to
        // Mox_GetString.
        ASSERT_NE(interp->errorCode, nullptr);
        EXPECT_STREQ(Mox_GetString(interp->errorCode), "MOX VALUE NUMBER") << c.text;
        Mox_DecrRefCount(objPtr);
    }
    Mox_DeleteInterp(interp);
}

// Checks message and error code for each typed getter. Getters that share a message may still
// differ in the code, as the "maybe" and "2" rows show, so both are compared.
TEST(MoxNumber, GetterMessages)
{
    Mox_Interp *interp = Mox_CreateInterp();
    struct Row {
        const char *text;
        // A plain function pointer is enough, because the lambdas below capture nothing and
        // convert to it.
        int (*get)(Mox_Interp *, Mox_Obj *);
        const char *message;
        const char *errorCode;
    };
    // Each wrapper throws the converted value away and returns only the status, which gives
    // getters with different output types one signature.
    auto getInt = [](Mox_Interp *i, Mox_Obj *o) { int v; return Mox_GetIntFromObj(i, o, &v); };
    auto getWide = [](Mox_Interp *i, Mox_Obj *o) { int64_t v; return Mox_GetWideIntFromObj(i, o, &v); };
    auto getDouble = [](Mox_Interp *i, Mox_Obj *o) { double v; return Mox_GetDoubleFromObj(i, o, &v); };
    auto getBool = [](Mox_Interp *i, Mox_Obj *o) { int v; return Mox_GetBooleanFromObj(i, o, &v); };
    auto setBool = [](Mox_Interp *i, Mox_Obj *o) { return MoxSetBooleanFromAny(i, o); };
    // Must outlive the table, since a row keeps the pointer from its c_str().
    const std::string longWord = std::string(49, 'y') + "\xC3\xA9";  // the 2-byte character straddles byte 50
    const std::vector<Row> rows = {
        {"abc", getInt, "expected integer but got \"abc\"", "MOX VALUE NUMBER"},
        {"1.5", getWide, "expected integer but got \"1.5\"", "MOX VALUE INTEGER"},
        {"18446744073709551616", getWide, "integer value too large to represent",
                "ARITH IOVERFLOW {integer value too large to represent}"},
        {"4294967296", getInt, "integer value too large to represent as non-long integer",
                "ARITH IOVERFLOW {integer value too large to represent as non-long integer}"},
        {"-4294967296", getInt, "integer value too large to represent as non-long integer",
                "ARITH IOVERFLOW {integer value too large to represent as non-long integer}"},
        {"x", getDouble, "expected floating-point number but got \"x\"", "MOX VALUE NUMBER"},
        {"nan", getDouble, "floating point value is Not a Number", "MOX VALUE DOUBLE NAN"},
        {"maybe", getBool, "expected boolean value but got \"maybe\"", "MOX VALUE NUMBER"},
        {"2", setBool, "expected boolean value but got \"2\"", "MOX VALUE BOOLEAN"},
        {"o", setBool, "expected boolean value but got \"o\"", "MOX VALUE BOOLEAN"},
        {longWord.c_str(), setBool, nullptr, "MOX VALUE BOOLEAN"},
    };
    for (const auto &row : rows) {
        Mox_Obj *objPtr = NewText(row.text);
        // After this conversion the integer getter meets a value that is already a double and
        // answers MOX VALUE INTEGER. Text that does not scan as a number, such as "abc", gives MOX
        // VALUE NUMBER instead.
        if (strcmp(row.text, "1.5") == 0) {
            ASSERT_EQ(getDouble(interp, objPtr), MOX_OK);  // a double, not text
        }
        EXPECT_EQ(row.get(interp, objPtr), MOX_ERROR) << row.text;
        // A null message marks the row whose expected text is built below from the shortened word.
        if (row.message != nullptr) {
            EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.message) << row.text;
        } else {
            // The boolean message cuts its text at a character boundary too.
            EXPECT_EQ(std::string(Mox_GetString(Mox_GetObjResult(interp))),
                    "expected boolean value but got \"" + std::string(49, 'y') + "\"");
        }
        ASSERT_NE(interp->errorCode, nullptr);
        EXPECT_STREQ(Mox_GetString(interp->errorCode), row.errorCode) << row.text;
        Mox_DecrRefCount(objPtr);
    }
    Mox_DeleteInterp(interp);
}

// The check asks whether a text has the shape of an octal number: optional blanks and sign, a 0 or
// 0o, then digits only. It does not ask whether the digits are invalid, so "00" gives 1 as well,
// while "08a" and "0 8" give 0.
TEST(MoxNumber, BadOctalHint)
{
    struct Row {
        const char *text;
        int looksOctal;
    };
    const std::vector<Row> rows = {
        {"08", 1}, {" -0o9 ", 1}, {"+0779", 1}, {"00", 1}, {"8", 0}, {"0x8", 0}, {"08a", 0}, {"0 8", 0},
    };
    for (const auto &row : rows) {
        // With a null interpreter the function only answers and has no result to extend.
        EXPECT_EQ(MoxCheckBadOctal(nullptr, row.text), row.looksOctal) << row.text;
    }
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_SetObjResult(interp, NewText("bad index \"08\""));
    // Gives up the reference that NewText took, so that only the interpreter's hold on the result
    // remains before the hint is added.
    Mox_DecrRefCount(Mox_GetObjResult(interp));
    EXPECT_EQ(MoxCheckBadOctal(interp, "08"), 1);
    // The hint is appended to the result already in the interpreter, so a caller must set its own
    // message first.
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "bad index \"08\" (looks like invalid octal number)");
    Mox_DeleteInterp(interp);
}

// ---- integers and bignums -----------------------------------------------------------------

TEST(MoxNumber, IntegerGetterBoundaries)
{
    struct Row {
        const char *text;
        // The status expected from the wide getter, and also from the long getter further down.
        int wideCode;
        int64_t wide;
        int intCode;
        int intValue;
    };
    // The getters accept magnitudes up to the unsigned maximum of their width and wrap them. For
    // the wide getter 18446744073709551615 becomes -1 and its negative becomes 1, while
    // 18446744073709551616 fails. The int getter does the same at 32 bits: 4294967295 becomes -1,
    // 2147483648 becomes INT32_MIN and 4294967296 fails. It works on the wrapped wide value, so
    // 18446744073709551615 is int -1 too.
    const std::vector<Row> rows = {
        {"9223372036854775807", MOX_OK, INT64_MAX, MOX_ERROR, 0},
        {"-9223372036854775808", MOX_OK, INT64_MIN, MOX_ERROR, 0},
        {"9223372036854775808", MOX_OK, INT64_MIN, MOX_ERROR, 0},
        {"18446744073709551615", MOX_OK, -1, MOX_OK, -1},
        {"-18446744073709551615", MOX_OK, 1, MOX_OK, 1},
        {"18446744073709551616", MOX_ERROR, 0, MOX_ERROR, 0},
        {"-18446744073709551616", MOX_ERROR, 0, MOX_ERROR, 0},
        {"4294967295", MOX_OK, 4294967295LL, MOX_OK, -1},
        {"-4294967295", MOX_OK, -4294967295LL, MOX_OK, 1},
        {"2147483648", MOX_OK, 2147483648LL, MOX_OK, INT32_MIN},
        {"4294967296", MOX_OK, 4294967296LL, MOX_ERROR, 0},
        {"0x10", MOX_OK, 16, MOX_OK, 16},
    };
    for (const auto &row : rows) {
        Mox_Obj *objPtr = NewText(row.text);
        int64_t wide = 0;
        EXPECT_EQ(Mox_GetWideIntFromObj(nullptr, objPtr, &wide), row.wideCode) << row.text;
        // The number is compared only after success; on failure the row's zero is just a filler.
        if (row.wideCode == MOX_OK) {
            EXPECT_EQ(wide, row.wide) << row.text;
        }
        int intValue = 0;
        // Same value object as the wide getter used, so this call also has to cope with whatever
        // representation the first one left behind.
        EXPECT_EQ(Mox_GetIntFromObj(nullptr, objPtr, &intValue), row.intCode) << row.text;
        if (row.intCode == MOX_OK) {
            EXPECT_EQ(intValue, row.intValue) << row.text;
        }
        long longValue = 0;
        // Only the status is checked. It must equal the wide one, which relies on a platform where
        // long has 64 bits.
        EXPECT_EQ(Mox_GetLongFromObj(nullptr, objPtr, &longValue), row.wideCode) << row.text;
        Mox_DecrRefCount(objPtr);
    }
}

// A bignum that fits 64 signed bits must turn into an integer value, and a larger one must survive
// printing, duplication and reading back. The rows sit on both sides of each limit, for example
// 9223372036854775807 and 9223372036854775808.
TEST(MoxNumber, BignumsNarrowAndRoundTrip)
{
    struct Row {
        const char *text;
        const char *type;
    };
    const std::vector<Row> rows = {
        {"9223372036854775807", "int"},
        {"-9223372036854775808", "int"},
        {"9223372036854775808", "bignum"},
        {"-9223372036854775809", "bignum"},
        {"18446744073709551616", "bignum"},
        {"-340282366920938463463374607431768211456", "bignum"},
    };
    for (const auto &row : rows) {
        mp_int big;
        ASSERT_EQ(mp_init(&big), MP_OKAY);
        ASSERT_EQ(mp_read_radix(&big, row.text, 10), MP_OKAY);
        // Ownership of the digits moves into the value, whether it ends up as an int or a bignum,
        // so big must not be cleared afterwards.
        Mox_Obj *objPtr = Mox_NewBignumObj(&big);
        EXPECT_EQ(big.dp, nullptr);  // taken over
        EXPECT_STREQ(objPtr->type->name, row.type) << row.text;
        EXPECT_STREQ(Mox_GetString(objPtr), row.text);
        Mox_Obj *dupPtr = Mox_NewObj();
        // Without text the copy can be read only through its internal representation, so the
        // checks below show what the duplication really carried over.
        dupPtr->stringRep = nullptr;
        // A type without a duplication procedure is copied by plain assignment, which is right
        // only when its representation owns no memory.
        if (objPtr->type->dupInternalRepProc != nullptr) {
            objPtr->type->dupInternalRepProc(objPtr, dupPtr);
        } else {
            dupPtr->internalRep = objPtr->internalRep;
            dupPtr->type = objPtr->type;
        }
        EXPECT_EQ(dupPtr->type, objPtr->type);
        mp_int copy;
        // The caller gets digits of its own: copy is cleared here, and dupPtr is still freed
        // separately.
        ASSERT_EQ(Mox_GetBignumFromObj(nullptr, dupPtr, &copy), MOX_OK);
        EXPECT_EQ(BignumText(&copy), row.text);
        mp_clear(&copy);
        MoxFreeObj(dupPtr);
        MoxFreeObj(objPtr);
    }
}

// Compares the scanner with mp_read_radix on digit strings of chosen lengths in each base. The
// generator starts from a fixed seed, so every run sees the same digits and a failure can be
// repeated.
TEST(MoxNumber, LongIntegersInEveryBase)
{
    struct Base {
        const char *prefix;
        int radix;
    };
    const std::vector<Base> bases = {{"", 10}, {"0x", 16}, {"0o", 8}, {"0b", 2}, {"0", 8}};
    const char *alphabet = "0123456789abcdef";
    uint32_t seed = 7;
    for (const auto &base : bases) {
        // The lengths surround the points where a number outgrows 64 bits. As the first digit is
        // 1, 16 hexadecimal digits need 61 bits and 17 need 65, 21 octal digits need 61 and 22
        // need 64, and 20 decimal digits are always above 9223372036854775807.
        for (int numDigits : {15, 16, 17, 19, 20, 21, 22, 40, 64, 65, 300}) {
            // A leading 1 fixes the number's real length and keeps a random zero from merging with
            // the "0" prefix.
            std::string digits = "1";
            while (static_cast<int>(digits.size()) < numDigits) {
                // Unsigned arithmetic wraps by definition, which this generator depends on. The
                // digit is taken from the upper half, since the low bits of such a generator
                // repeat after short periods.
                seed = seed * 1103515245 + 12345;
                digits += alphabet[(seed >> 16) % static_cast<uint32_t>(base.radix)];
            }
            for (const char *sign : {"", "-"}) {
                mp_int expected;
                ASSERT_EQ(mp_init(&expected), MP_OKAY);
                // mp_read_radix gets the bare digits and the radix as a number, because it does
                // not understand prefixes. The scanner gets the same digits with the prefix placed
                // after the sign.
                ASSERT_EQ(mp_read_radix(&expected, (std::string(sign) + digits).c_str(), base.radix), MP_OKAY);
                Mox_Obj *objPtr = NewText(std::string(sign) + base.prefix + digits);
                mp_int got;
                ASSERT_EQ(Mox_GetBignumFromObj(nullptr, objPtr, &got), MOX_OK) << objPtr->stringRep;
                EXPECT_EQ(mp_cmp(&got, &expected), MP_EQ) << objPtr->stringRep;
                // The type must be the narrowest that holds the number: up to 63 magnitude bits is
                // an int, more is a bignum.
                EXPECT_EQ(objPtr->type, mp_count_bits(&expected) > 63 ? &moxBignumType : &moxIntType);
                mp_clear(&got);
                mp_clear(&expected);
                Mox_DecrRefCount(objPtr);
            }
        }
    }
}

TEST(MoxNumber, HugeBignumUsesSeparateRecord)
{
    // 2^2100000 + 1 needs more than 32767 digits of any LibTomMath size.
    mp_int big, expected;
    ASSERT_EQ(mp_init(&big), MP_OKAY);
    ASSERT_EQ(mp_2expt(&big, 2100000), MP_OKAY);
    // The added 1 makes the lowest digit non-zero as well as the highest, so a copy that loses
    // either end fails the comparison.
    ASSERT_EQ(mp_add_d(&big, 1, &big), MP_OKAY);
    // The reference copy has to be made first, because Mox_NewBignumObj takes over the digits of
    // big.
    ASSERT_EQ(mp_init_copy(&expected, &big), MP_OKAY);
    Mox_Obj *objPtr = Mox_NewBignumObj(&big);
    ASSERT_EQ(objPtr->type, &moxBignumType);
    // All bits set in number marks a bignum kept in a record of its own. With 60-bit digits this
    // value needs 35001 of them, above the 32767 limit named above.
    EXPECT_EQ(objPtr->internalRep.asPointerAndLong.number, ~0ULL);
    Mox_Obj *dupPtr = Mox_NewObj();
    // Calls the duplication procedure directly, so the separate record is exercised without going
    // through any sharing logic.
    moxBignumType.dupInternalRepProc(objPtr, dupPtr);
    mp_int copy;
    ASSERT_EQ(Mox_GetBignumFromObj(nullptr, dupPtr, &copy), MOX_OK);
    EXPECT_EQ(mp_cmp(&copy, &expected), MP_EQ);
    mp_int taken;
    // Taking moves the digits out of the unshared value. It is left without a type, so freeing
    // objPtr later must not release digits that taken now owns.
    ASSERT_EQ(Mox_TakeBignumFromObj(nullptr, objPtr, &taken), MOX_OK);
    EXPECT_EQ(objPtr->type, nullptr);
    EXPECT_EQ(mp_cmp(&taken, &expected), MP_EQ);
    mp_clear(&copy);
    mp_clear(&taken);
    mp_clear(&expected);
    MoxFreeObj(dupPtr);
    MoxFreeObj(objPtr);
}

// A value that never had text cannot regain it once its digits are taken. It must still be a valid
// value, so its text becomes empty and is not left null.
TEST(MoxNumber, TakeFromUnsharedValueWithoutStringLeavesEmptyText)
{
    mp_int big;
    ASSERT_EQ(mp_init(&big), MP_OKAY);
    ASSERT_EQ(mp_read_radix(&big, "-99999999999999999999", 10), MP_OKAY);
    Mox_Obj *objPtr = Mox_NewBignumObj(&big);
    mp_int taken;
    ASSERT_EQ(Mox_TakeBignumFromObj(nullptr, objPtr, &taken), MOX_OK);
    EXPECT_EQ(BignumText(&taken), "-99999999999999999999");
    EXPECT_STREQ(Mox_GetString(objPtr), "");
    mp_clear(&taken);
    MoxFreeObj(objPtr);
}

// Converts each bignum to the nearest double, the smallest one not below it and the largest one
// not above it.
TEST(MoxNumber, BignumToDoubleDirections)
{
    struct Row {
        const char *text;
        double nearest, ceiling, floor;
    };
    // From here up to 2^54 neighbouring doubles are 2 apart, so odd integers lie halfway between
    // two of them.
    const double big53 = 9007199254740992.0;  // 2^53
    // 2^53+1 is a tie and goes to the even neighbour 2^53, while 2^53+3 is a tie that goes up to
    // 2^53+4. Ceiling and floor follow the number line and not the magnitude, so -(2^53+1) has
    // ceiling -2^53 and floor -2^53-2. The 36028797018963971 row is 2^55+3, where doubles are 8
    // apart, so nearest rounds down and only the ceiling goes up.
    const std::vector<Row> rows = {
        {"9007199254740993", big53, big53 + 2, big53},
        {"-9007199254740993", -big53, -big53, -big53 - 2},
        {"9007199254740995", big53 + 4, big53 + 4, big53 + 2},
        {"36028797018963971", 36028797018963968.0, 36028797018963976.0, 36028797018963968.0},
        {"0", 0.0, 0.0, 0.0},
    };
    for (const auto &row : rows) {
        mp_int big;
        ASSERT_EQ(mp_init(&big), MP_OKAY);
        ASSERT_EQ(mp_read_radix(&big, row.text, 10), MP_OKAY);
        EXPECT_EQ(MoxBignumToDouble(&big), row.nearest) << row.text;
        EXPECT_EQ(MoxCeil(&big), row.ceiling) << row.text;
        EXPECT_EQ(MoxFloor(&big), row.floor) << row.text;
        mp_clear(&big);
    }
    mp_int huge;
    ASSERT_EQ(mp_init(&huge), MP_OKAY);
    // 10^400 is beyond the double range. Nearest and ceiling become infinity, but the floor stays
    // at DBL_MAX, the largest finite double below the number.
    ASSERT_EQ(mp_read_radix(&huge, ("1" + std::string(400, '0')).c_str(), 10), MP_OKAY);
    EXPECT_EQ(MoxBignumToDouble(&huge), HUGE_VAL);
    EXPECT_EQ(MoxCeil(&huge), HUGE_VAL);
    EXPECT_EQ(MoxFloor(&huge), DBL_MAX);
    mp_clear(&huge);
}

// The fraction is dropped towards zero, so 0.75 and -0.75 both give 0 and -2.9 gives -2. The
// literal -9007199254740993.0 is already rounded to -9007199254740992 by the compiler, hence that
// row's text.
TEST(MoxNumber, BignumFromDouble)
{
    struct Row {
        double value;
        const char *text;
    };
    const std::vector<Row> rows = {
        {0.75, "0"}, {-0.75, "0"}, {1.5, "1"}, {-2.9, "-2"}, {1e20, "100000000000000000000"},
        {-9007199254740993.0, "-9007199254740992"}, {1e300 * 1e8, "100000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000000000000"},
    };
    for (const auto &row : rows) {
        mp_int big;
        ASSERT_EQ(Mox_InitBignumFromDouble(nullptr, row.value, &big), MOX_OK);
        // The double's exact value, not its shortest text, is what converts.
        mp_int expected;
        ASSERT_EQ(mp_init(&expected), MP_OKAY);
        // Truncating first gives the same whole number that the conversion should produce, and
        // mp_set_double then represents it exactly.
        ASSERT_EQ(mp_set_double(&expected, std::trunc(row.value)), MP_OKAY);
        EXPECT_EQ(mp_cmp(&big, &expected), MP_EQ) << row.value;
        // The text is compared only for small magnitudes. A double near 1e308 is not exactly that
        // power of ten, so its full decimal expansion differs from the row's text.
        if (std::fabs(row.value) < 1e21) {
            EXPECT_EQ(BignumText(&big), row.text);
        }
        mp_clear(&expected);
        mp_clear(&big);
    }
    mp_int big;
    // Infinity and NaN have no integer value, so both are refused.
    EXPECT_EQ(Mox_InitBignumFromDouble(nullptr, HUGE_VAL, &big), MOX_ERROR);
    EXPECT_EQ(Mox_InitBignumFromDouble(nullptr, std::nan(""), &big), MOX_ERROR);
}

// Each setter must drop the text made by the previous Mox_GetString. Otherwise the old number
// would still be printed after the new one was stored, for example "-9223372036854775808" in place
// of "2.5".
TEST(MoxNumber, NewAndSetGiveTypedValuesWithoutText)
{
    Mox_Obj *objPtr = Mox_NewWideIntObj(INT64_MIN);
    EXPECT_EQ(objPtr->stringRep, nullptr);
    EXPECT_STREQ(Mox_GetString(objPtr), "-9223372036854775808");
    Mox_SetDoubleObj(objPtr, 2.5);
    EXPECT_EQ(objPtr->stringRep, nullptr);
    EXPECT_STREQ(Mox_GetString(objPtr), "2.5");
    // Any non-zero argument is stored as the integer 1, so the 7 here and the -3 below do not
    // survive.
    Mox_SetBooleanObj(objPtr, 7);
    EXPECT_EQ(Describe(objPtr), "int 1");
    Mox_SetIntObj(objPtr, -42);
    EXPECT_STREQ(Mox_GetString(objPtr), "-42");
    MoxFreeObj(objPtr);
    Mox_Obj *boolPtr = Mox_NewBooleanObj(-3);
    EXPECT_EQ(Describe(boolPtr), "int 1");
    MoxFreeObj(boolPtr);
}

// The setters change a value in place, so they must refuse one that has more than one holder.
// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(MoxNumberDeathTest, SetOnSharedValuePanics)
{
    Mox_Obj *objPtr = Mox_NewIntObj(1);
    Mox_IncrRefCount(objPtr);
    // The second reference is what makes the value shared.
    Mox_IncrRefCount(objPtr);
    // EXPECT_DEATH runs the call in a child process and matches its error output. The value in
    // this process is untouched, so it can serve all three checks and still be released normally.
    EXPECT_DEATH(Mox_SetIntObj(objPtr, 2), "Mox_SetIntObj called with shared object");
    EXPECT_DEATH(Mox_SetDoubleObj(objPtr, 2), "Mox_SetDoubleObj called with shared object");
    EXPECT_DEATH(Mox_SetWideIntObj(objPtr, 2), "Mox_SetWideIntObj called with shared object");
    Mox_DecrRefCount(objPtr);
    Mox_DecrRefCount(objPtr);
}

// ---- booleans ----------------------------------------------------------------------

TEST(MoxNumber, BooleanWords)
{
    struct Row {
        const char *text;
        int stringCode;  // Mox_GetBoolean
        int objCode;     // Mox_GetBooleanFromObj
        // Compared only where the status beside it is MOX_OK.
        int value;
    };
    // Words match without regard to case and may be shortened while they stay unambiguous: "of" is
    // accepted, but "o" could be on or off. The string getter knows only the words, "0" and "1".
    // The value getter also takes numbers and compares them with zero, so "2" and "1.5" are 1 and
    // "0x0" is 0, while "nan" is refused by both.
    const std::vector<Row> rows = {
        {"yes", MOX_OK, MOX_OK, 1}, {"Y", MOX_OK, MOX_OK, 1}, {"tRuE", MOX_OK, MOX_OK, 1},
        {"tr", MOX_OK, MOX_OK, 1}, {"oN", MOX_OK, MOX_OK, 1}, {"OFF", MOX_OK, MOX_OK, 0},
        {"of", MOX_OK, MOX_OK, 0}, {"F", MOX_OK, MOX_OK, 0}, {"fAlSe", MOX_OK, MOX_OK, 0},
        {"No", MOX_OK, MOX_OK, 0}, {"0", MOX_OK, MOX_OK, 0}, {"1", MOX_OK, MOX_OK, 1},
        {"o", MOX_ERROR, MOX_ERROR, 0}, {"2", MOX_ERROR, MOX_OK, 1}, {"", MOX_ERROR, MOX_ERROR, 0},
        {"1.5", MOX_ERROR, MOX_OK, 1}, {"0.0", MOX_ERROR, MOX_OK, 0}, {"yess", MOX_ERROR, MOX_ERROR, 0},
        {"falsey", MOX_ERROR, MOX_ERROR, 0}, {"n", MOX_OK, MOX_OK, 0}, {"0x0", MOX_ERROR, MOX_OK, 0},
        {"99999999999999999999", MOX_ERROR, MOX_OK, 1}, {"nan", MOX_ERROR, MOX_ERROR, 0},
    };
    for (const auto &row : rows) {
        // Starts from a number that no row expects, so a getter that reports success without
        // storing anything is caught.
        int value = -1;
        EXPECT_EQ(Mox_GetBoolean(nullptr, row.text, &value), row.stringCode) << row.text;
        if (row.stringCode == MOX_OK) {
            EXPECT_EQ(value, row.value) << row.text;
        }
        Mox_Obj *objPtr = NewText(row.text);
        value = -1;
        EXPECT_EQ(Mox_GetBooleanFromObj(nullptr, objPtr, &value), row.objCode) << row.text;
        if (row.objCode == MOX_OK) {
            EXPECT_EQ(value, row.value) << row.text;
        }
        Mox_DecrRefCount(objPtr);
    }
}

// A boolean word gets the boolean type, even when the conversion is requested through
// oldBooleanType, while the digit "1" becomes an ordinary integer.
TEST(MoxNumber, BooleanFormsAndTypelessValues)
{
    Mox_Obj *wordPtr = NewText("on");
    ASSERT_EQ(Mox_ConvertToType(nullptr, wordPtr, &oldBooleanType), MOX_OK);
    EXPECT_EQ(wordPtr->type, &moxBooleanType);
    Mox_DecrRefCount(wordPtr);
    Mox_Obj *digitPtr = NewText("1");
    ASSERT_EQ(MoxSetBooleanFromAny(nullptr, digitPtr), MOX_OK);
    EXPECT_EQ(Describe(digitPtr), "int 1");
    Mox_DecrRefCount(digitPtr);
    Mox_Obj *twoPtr = Mox_NewIntObj(2);
    // Stricter than Mox_GetBooleanFromObj, which accepts the text "2" above: this conversion takes
    // only the integers 0 and 1.
    EXPECT_EQ(MoxSetBooleanFromAny(nullptr, twoPtr), MOX_ERROR);
    Mox_SetIntObj(twoPtr, 1);
    EXPECT_EQ(MoxSetBooleanFromAny(nullptr, twoPtr), MOX_OK);
    Mox_SetDoubleObj(twoPtr, 1.0);
    // A double is refused even when it equals 1, so the type counts here and not only the number.
    EXPECT_EQ(MoxSetBooleanFromAny(nullptr, twoPtr), MOX_ERROR);
    MoxFreeObj(twoPtr);
}

// The getters that take plain C strings follow the scanner's rules: surrounding blanks and the 0x
// prefix are accepted.
TEST(MoxNumber, StringGetters)
{
    int intValue = 0;
    EXPECT_EQ(Mox_GetInt(nullptr, " 0x7f ", &intValue), MOX_OK);
    EXPECT_EQ(intValue, 127);
    // This number is above 2^64-1, so the wrapping that the integer getters allow does not rescue
    // it.
    EXPECT_EQ(Mox_GetInt(nullptr, "99999999999999999999", &intValue), MOX_ERROR);
    double doubleValue = 0;
    // Overflow while reading a double is no error; it gives infinity with MOX_OK.
    EXPECT_EQ(Mox_GetDouble(nullptr, "1e400", &doubleValue), MOX_OK);
    EXPECT_EQ(doubleValue, HUGE_VAL);
    // Whole-number text too large for 64 bits must still give the nearest double, the same one the
    // compiler picks for the literal.
    EXPECT_EQ(Mox_GetDouble(nullptr, "123456789012345678901234567890", &doubleValue), MOX_OK);
    EXPECT_EQ(doubleValue, 123456789012345678901234567890.0);
}

TEST(MoxNumber, NumberKinds)
{
    struct Row {
        const char *text;
        // Zero stands for a text that is no number. The call must then fail and leave kind at 0.
        int kind;
    };
    const std::vector<Row> rows = {
        {"5", MOX_NUMBER_LONG}, {"5.0", MOX_NUMBER_DOUBLE}, {"NaN", MOX_NUMBER_NAN},
        {"-123456789012345678901234567890", MOX_NUMBER_BIG}, {"5x", 0},
    };
    for (const auto &row : rows) {
        Mox_Obj *objPtr = NewText(row.text);
        void *data = nullptr;
        int kind = 0;
        // The kind tells what data points to, an mp_int for MOX_NUMBER_BIG and an int64_t for
        // MOX_NUMBER_LONG, so it must be checked before the cast. The data is used before objPtr
        // is released and is never freed here.
        int code = MoxGetNumberFromObj(nullptr, objPtr, &data, &kind);
        EXPECT_EQ(code, row.kind == 0 ? MOX_ERROR : MOX_OK) << row.text;
        EXPECT_EQ(kind, row.kind) << row.text;
        if (kind == MOX_NUMBER_BIG) {
            EXPECT_EQ(BignumText(static_cast<mp_int *>(data)), row.text);
        }
        if (kind == MOX_NUMBER_LONG) {
            EXPECT_EQ(*static_cast<int64_t *>(data), 5);
        }
        Mox_DecrRefCount(objPtr);
    }
}

// ---- printing ---------------------------------------------------------------------------

TEST(MoxNumber, PrintDoubleForms)
{
    struct Row {
        double value;
        // Zero asks for the shortest text that reads back to the same double; other numbers are a
        // count of significant digits.
        int precision;
        const char *text;
    };
    // Precision 0 and the fixed precisions differ in more than length: 1e-5 prints as "1e-5" at 0
    // and "1e-05" at 12. Exact ties go to the even digit, so at one digit 2.5 gives "2.0" and 3.5
    // gives "4.0". The double 4.35 lies just below its decimal spelling and is no tie, which makes
    // it "4.3". Whole numbers in plain notation get ".0" so that they still read as doubles.
    const std::vector<Row> rows = {
        {0.1 + 0.2, 0, "0.30000000000000004"}, {0.1 + 0.2, 12, "0.3"},
        {1e17, 0, "1e+17"}, {1e16, 0, "10000000000000000.0"}, {1e-5, 0, "1e-5"}, {1e-5, 12, "1e-05"},
        {1.0, 0, "1.0"}, {0.0001, 0, "0.0001"}, {-0.0, 0, "-0.0"}, {0.0, 0, "0.0"},
        {123.456, 0, "123.456"}, {-1.5e300, 0, "-1.5e+300"}, {1.5e300, 17, "1.5000000000000001e+300"},
        {5e-324, 0, "5e-324"}, {5e-324, 17, "4.9406564584124654e-324"}, {1.7976931348623157e308, 0, "1.7976931348623157e+308"},
        {HUGE_VAL, 0, "Inf"}, {-HUGE_VAL, 0, "-Inf"},
        {DoubleOf(0x7FF8000000000000ULL), 0, "NaN"}, {DoubleOf(0xFFF8000000000000ULL), 0, "-NaN"},
        {DoubleOf(0x7FF8000000000007ULL), 0, "NaN(7)"},
        {2.5, 1, "2.0"}, {3.5, 1, "4.0"}, {0.125, 2, "0.12"}, {9.5, 1, "10.0"}, {99999.5, 5, "100000.0"},
        {1234567.0, 3, "1230000.0"}, {1.0 / 3, 17, "0.33333333333333331"}, {123456789012345678.0, 0, "1.2345678901234568e+17"},
        {9007199254740992.0, 0, "9007199254740992.0"}, {4.35, 2, "4.3"},
    };
    for (const auto &row : rows) {
        // Lives for one pass of the loop, so a row with a fixed precision does not affect the
        // next.
        PrecisionGuard guard(row.precision);
        EXPECT_EQ(Print(row.value), row.text) << "precision " << row.precision;
    }
}

// The rows depend on their order. A refused write must keep the precision set by the last accepted
// one, so 12 stays in force through "18", "-1" and "abc" until "0x11" sets 17, the largest value
// accepted here.
TEST(MoxNumber, PrecisionWrites)
{
    struct Row {
        const char *text;
        bool isAccepted;
        int precision;  // the thread's precision afterwards
    };
    const std::vector<Row> rows = {
        {"12", true, 12}, {"18", false, 12}, {"-1", false, 12}, {"abc", false, 12}, {"0x11", true, 17},
        {"1.0", false, 17}, {"0", true, 0}, {"99999999999999999999", false, 0}, {" 5 ", true, 5},
    };
    for (const auto &row : rows) {
        Mox_Obj *valueObj = NewText(row.text);
        // The result is null on success and otherwise the text of the refusal.
        const char *refusal = MoxWritePrecision(valueObj);
        if (row.isAccepted) {
            EXPECT_EQ(refusal, nullptr) << row.text;
        } else {
            EXPECT_STREQ(refusal, "improper value for precision") << row.text;
        }
        EXPECT_EQ(MoxGetPrecision(), row.precision) << row.text;
        Mox_DecrRefCount(valueObj);
    }
    // A missing value is refused like a bad one and is not dereferenced.
    EXPECT_STREQ(MoxWritePrecision(nullptr), "improper value for precision");
    // The precision outlives the test, so it is put back to 0 for later tests on this thread.
    MoxSetPrecision(0);
}

// Each thread has its own precision: the new thread must not see the 3 set here, and its 12 must
// not leak back.
TEST(MoxNumber, PrecisionBelongsToTheThread)
{
    MoxSetPrecision(3);
    std::string otherText;
    std::thread other([&otherText] {
        otherText = Print(0.1 + 0.2);  // a fresh thread starts at 0
        MoxSetPrecision(12);
    });
    // Joining first guarantees that otherText is completely written before it is read below.
    other.join();
    EXPECT_EQ(otherText, "0.30000000000000004");
    EXPECT_EQ(Print(0.1 + 0.2), "0.3");
    // Three significant digits, so this thread still has its own setting after the other one
    // changed its precision to 12.
    EXPECT_EQ(Print(2.0 / 3), "0.667");
    MoxSetPrecision(0);
}

// Drives the precision through a script variable, where the trace has to keep the variable, the
// thread's setting and the error result in step.
TEST(MoxNumber, PrecisionVariableTrace)
{
    Mox_Interp *interp = Mox_CreateInterp();
    constexpr int traceFlags = MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS;
    ASSERT_EQ(Mox_TraceVar2(interp, "mox_precision", nullptr, traceFlags, MoxPrecTraceProc, nullptr), MOX_OK);
    // Returns whether the write was accepted. A refused write makes Mox_SetVar2Ex return null, and
    // MOX_LEAVE_ERR_MSG keeps the reason in the interpreter's result.
    auto set = [interp](const char *text) {
        return Mox_SetVar2Ex(interp, "mox_precision", nullptr, Mox_NewStringObj(text, -1),
                MOX_GLOBAL_ONLY | MOX_LEAVE_ERR_MSG) != nullptr;
    };
    // Null from the read is turned into a visible word, so a variable that is missing fails the
    // comparison with a readable message.
    auto read = [interp]() {
        const char *value = Mox_GetVar2(interp, "mox_precision", nullptr, MOX_GLOBAL_ONLY);
        return std::string(value != nullptr ? value : "<unset>");
    };
    // Nothing has written the variable in this test; the trace supplies the thread's current
    // precision on reading.
    EXPECT_EQ(read(), "0");
    EXPECT_TRUE(set("12"));
    EXPECT_EQ(MoxGetPrecision(), 12);
    EXPECT_EQ(Print(0.1 + 0.2), "0.3");
    EXPECT_FALSE(set("18"));
    // The variable layer may wrap the trace's message in its own wording, so the test searches for
    // the reason and does not compare the whole text.
    EXPECT_NE(std::string(Mox_GetString(Mox_GetObjResult(interp))).find("improper value for precision"),
            std::string::npos);
    EXPECT_EQ(MoxGetPrecision(), 12);
    // The refused "18" must not stay in the variable, which shows the old setting again.
    EXPECT_EQ(read(), "12");
    EXPECT_FALSE(set("x"));
    EXPECT_EQ(Mox_UnsetVar2(interp, "mox_precision", nullptr, MOX_GLOBAL_ONLY), MOX_OK);
    EXPECT_TRUE(set("5"));  // the trace came back with the variable
    EXPECT_EQ(MoxGetPrecision(), 5);
    EXPECT_FALSE(set("300"));
    EXPECT_EQ(read(), "5");
    // A safe interpreter may not change the precision, since the setting belongs to the thread and
    // not to one interpreter. Even the valid "6" is refused, and 5 stays in force.
    interp->flags |= SAFE_INTERP;
    EXPECT_FALSE(set("6"));
    EXPECT_NE(std::string(Mox_GetString(Mox_GetObjResult(interp))).find(
                      "can't modify precision from a safe interpreter"), std::string::npos);
    EXPECT_EQ(MoxGetPrecision(), 5);
    // The flag is taken off again so that the interpreter is deleted in the state it was created
    // in.
    interp->flags &= ~SAFE_INTERP;
    Mox_DeleteInterp(interp);
    MoxSetPrecision(0);
}

// In this format numDigits counts places after the decimal point and not significant digits.
TEST(MoxNumber, FixedPointDigits)
{
    struct Row {
        double value;
        int numDigits;
        const char *digits;
        // Where the point belongs relative to the first digit: the number is 0.digits times ten to
        // this power. "12" with 1 is 1.2, and "1" with -1 is 0.01.
        int decimalPoint;
    };
    // 1.25 is an exact tie and goes to the even 1.2, while the double for 1.35 lies slightly above
    // the tie and gives 1.4. A carry may lengthen the integer part: 999.96 to one place is 1000,
    // given as "1" with the point at 4 and trailing zeros removed. 0.004 to two places is zero,
    // which is reported as "0" with the point at 1.
    const std::vector<Row> rows = {
        {1.25, 1, "12", 1}, {1.35, 1, "14", 1}, {0.004, 2, "0", 1}, {0.005, 2, "1", -1},
        {0.006, 2, "1", -1}, {123.456, 0, "123", 3}, {999.96, 1, "1", 4},
    };
    for (const auto &row : rows) {
        int decimalPoint, sign;
        char *end;
        char *digits = MoxDoubleDigits(row.value, row.numDigits, MOX_DD_F_FORMAT, &decimalPoint, &sign, &end);
        EXPECT_STREQ(digits, row.digits) << row.value;
        EXPECT_EQ(decimalPoint, row.decimalPoint) << row.value;
        // The digit string belongs to the caller and is released with Mox_Free.
        Mox_Free(digits);
    }
}

// ---- reference data: shortest printing and correctly rounded reading ------------------------

namespace {

// The reference data in two directions. Bits are kept as integers so that the comparison with
// BitsOf is exact.
struct ReferenceCases {
    std::vector<std::pair<uint64_t, std::string>> printed;  // bits, shortest text
    std::vector<std::pair<std::string, uint64_t>> scanned;  // text, bits
};

// Finds the data file beside this source through __FILE__, so the source tree must still be at the
// path used when compiling. A file that cannot be opened gives empty lists, which the size checks
// in the tests turn into a failure.
ReferenceCases LoadReferenceCases()
{
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/')) + "/data/doubleCases.txt";
    std::ifstream in(path);
    ReferenceCases cases;
    std::string kind, first, second;
    // Each record is three words separated by white space: a kind, then bits and text for "p", or
    // text and bits for any other kind. The texts themselves can therefore contain no blanks.
    while (in >> kind >> first >> second) {
        if (kind == "p") {
            cases.printed.emplace_back(std::stoull(first, nullptr, 16), second);
        } else {
            cases.scanned.emplace_back(first, std::stoull(second, nullptr, 16));
        }
    }
    return cases;
}

// The digits and decimal point of a shortest text such as "-1.25e-07".
void SplitReference(const std::string &text, std::string *digits, int *decimalPoint)
{
    // The sign is dropped here; the caller checks it separately against the first character of the
    // text.
    std::string mantissa = text[0] == '-' ? text.substr(1) : text;
    int exponent = 0;
    size_t e = mantissa.find('e');
    if (e != std::string::npos) {
        exponent = std::stoi(mantissa.substr(e + 1));
        mantissa = mantissa.substr(0, e);
    }
    // For "-1.25e-07" the exponent is now -7 and the mantissa "1.25", so there is 1 integer digit,
    // the digits are "125" and the point ends at 1 - 0 - 7 = -6. For "0.0012" the digits "00012"
    // have three leading zeros, so the point is 1 - 3 = -2 with the digits "12".
    size_t point = mantissa.find('.');
    int integerDigits = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
    std::string all = mantissa;
    if (point != std::string::npos) all.erase(point, 1);
    size_t firstNonZero = all.find_first_not_of('0');
    // Zero has no first significant digit, so it gets the fixed form "0" with the point at 1, as
    // the digit generator reports it.
    if (firstNonZero == std::string::npos) {
        *digits = "0";
        *decimalPoint = 1;
        return;
    }
    *decimalPoint = integerDigits - static_cast<int>(firstNonZero) + exponent;
    all = all.substr(firstNonZero);
    // Trailing zeros carry no information once the point is known, so "100" becomes "1" with the
    // point at 3. A non-zero digit is sure to exist here, so the search cannot come up empty.
    all.erase(all.find_last_not_of('0') + 1);
    *digits = all;
}

}  // namespace

// Checks two properties for each reference double: the digit generator gives the reference's
// shortest digits, point and sign, and the printed text reads back to the same bits.
TEST(MoxNumber, ShortestDigitsMatchReference)
{
    ReferenceCases cases = LoadReferenceCases();
    ASSERT_GT(cases.printed.size(), 10000u) << "tests/unit/data/doubleCases.txt missing";
    int failures = 0;
    for (const auto &[bits, text] : cases.printed) {
        double value = DoubleOf(bits);
        std::string expectedDigits;
        int expectedPoint;
        SplitReference(text, &expectedDigits, &expectedPoint);
        int decimalPoint, sign;
        char *end;
        char *digits = MoxDoubleDigits(value, 0, MOX_DD_SHORTEST, &decimalPoint, &sign, &end);
        // Digits and point are compared instead of whole texts, so the reference may use another
        // exponent style than Mox_PrintDouble. This has to happen before the digits are freed.
        bool isSame = expectedDigits == digits && expectedPoint == decimalPoint && sign == (text[0] == '-');
        Mox_Free(digits);
        // The printed text reads back to the very same bits.
        std::string printed = Print(value);
        Mox_Obj *objPtr = NewText(printed);
        double readBack = 0;
        bool isRoundTrip = Mox_GetDoubleFromObj(nullptr, objPtr, &readBack) == MOX_OK && BitsOf(readBack) == bits;
        Mox_DecrRefCount(objPtr);
        // The counter rises only for a mismatch, because && stops before it otherwise. Only the
        // first ten are reported in detail, yet all are counted for the final check.
        if ((!isSame || !isRoundTrip) && ++failures <= 10) {
            ADD_FAILURE() << "bits " << std::hex << bits << ": reference " << text << ", printed " << printed;
        }
    }
    EXPECT_EQ(failures, 0);
}

// The reading direction: each text must give exactly the reference bits, so an error of one unit
// in the last place or a lost sign of zero is a failure.
TEST(MoxNumber, ReadingMatchesReference)
{
    ReferenceCases cases = LoadReferenceCases();
    ASSERT_GT(cases.scanned.size(), 1000u);
    int failures = 0;
    for (const auto &[text, bits] : cases.scanned) {
        Mox_Obj *objPtr = NewText(text);
        double value = 0;
        bool isSame = Mox_GetDoubleFromObj(nullptr, objPtr, &value) == MOX_OK && BitsOf(value) == bits;
        Mox_DecrRefCount(objPtr);
        if (!isSame && ++failures <= 10) {
            // Reference texts may be very long, so only their first 60 characters are shown.
            ADD_FAILURE() << text.substr(0, 60) << ": expected bits " << std::hex << bits << ", got " << BitsOf(value);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(MoxNumber, HardDecimalCases)
{
    struct Row {
        const char *text;
        uint64_t bits;
    };
    // Texts at or next to a halfway point, where a rounding error of any size picks the wrong
    // neighbour. 9007199254740993.0 is an exact tie and rounds down to even, but the same number
    // with a 1 far behind the point must round up. -1e-400 underflows to zero and keeps its sign
    // bit.
    const std::vector<Row> rows = {
        {"1e308", 0x7FE1CCF385EBC8A0ULL},
        {"1e309", 0x7FF0000000000000ULL},
        {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFFULL},   // rounds down to the largest double
        {"1.7976931348623159e308", 0x7FF0000000000000ULL},   // past the halfway point to infinity
        {"4.9406564584124654e-324", 0x0000000000000001ULL},
        {"2.4703282292062328e-324", 0x0000000000000001ULL},  // just above half the smallest subnormal
        {"2.4703282292062327e-324", 0x0000000000000000ULL},  // just below it
        {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFFULL},  // largest subnormal
        {"2.2250738585072012e-308", 0x0010000000000000ULL},  // smallest normal
        {"9007199254740993.0", 0x4340000000000000ULL},         // halfway, ties to even: down
        {"9007199254740995e0", 0x4340000000000002ULL},         // halfway, ties to even: up
        {"9007199254740993.0000000000000000000000000000001", 0x4340000000000001ULL},
        {"0.1", 0x3FB999999999999AULL},
        {"1e23", 0x44B52D02C7E14AF6ULL},
        {"8.98846567431158e307", 0x7FE0000000000000ULL},
        {"1e-400", 0x0000000000000000ULL},
        {"-1e-400", 0x8000000000000000ULL},
        {"1e-18", 0x3C32725DD1D243ACULL},
        {"3e-10", 0x3DF49DA7E361CE4CULL},
        {"1.5e-17", 0x3C714B37F4B51F71ULL},
        {"9999999999999999999e-18", 0x4024000000000000ULL},
        {"1.8446744073709551615e19", 0x43F0000000000000ULL},
        {"0.30000000000000004", 0x3FD3333333333334ULL},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Parse(row.text, 0), DoubleResult(DoubleOf(row.bits))) << row.text;
    }
    // A long run of digits is still rounded by its whole value.
    std::string longHalf = "9007199254740993" + std::string(2000, '0') + "1e-2001";
    // The text equals 9007199254740993 plus a single 1 in the 2001st decimal place. Stopping after
    // a fixed number of digits would see an exact tie and round down to ...992, whereas the whole
    // value is above the tie and must give ...994.
    EXPECT_EQ(Parse(longHalf, 0), DoubleResult(DoubleOf(0x4340000000000001ULL)));
}

// The integer writer against the C library over digit-count and bit-length
// boundaries, powers of ten either side, and the extremes; the string form of an integer
// value is the same text.
TEST(MoxNumber, IntegerTextMatchesPrintf)
{
    // The INT32 limits are widened to 64 bits before 1 is added or subtracted, since the step
    // would overflow in int.
    std::vector<int64_t> values = {0, 1, -1, 9, -9, 10, -10, 99, -99, 100, -100, 101, 999, 1000,
            INT64_MAX, INT64_MAX - 1, INT64_MIN, INT64_MIN + 1, INT32_MAX, INT32_MIN,
            static_cast<int64_t>(INT32_MAX) + 1, static_cast<int64_t>(INT32_MIN) - 1};
    int64_t power = 1;
    for (int k = 0; k <= 18; k++) {
        // Both sides of each power of ten, where the digit count changes: 999 has three digits,
        // 1000 and 1001 have four.
        for (int64_t value : {power - 1, power, power + 1}) {
            values.push_back(value);
            values.push_back(-value);
        }
        // Stops at 10^18, because 10^19 does not fit in int64_t and the multiplication would
        // overflow.
        if (k < 18) {
            power *= 10;
        }
    }
    // Ends at 2^62 so that the shift, the neighbour above it and the negated values all stay
    // within int64_t.
    for (int bit = 1; bit < 63; bit++) {  // where the bit length changes
        int64_t value = INT64_C(1) << bit;
        for (int64_t near : {value - 1, value, value + 1}) {
            values.push_back(near);
            values.push_back(-near);
        }
    }
    for (int64_t value : values) {
        char expected[32];
        int expectedLength = snprintf(expected, sizeof(expected), "%" PRId64, value);
        char buffer[32];
        // The filler makes a write past the end visible. The longest text, -9223372036854775808,
        // takes 20 characters and a NUL, so the byte checked below always lies inside the buffer.
        memset(buffer, '#', sizeof(buffer));
        int length = MoxFormatInt(buffer, value);
        EXPECT_EQ(length, expectedLength) << expected;
        EXPECT_STREQ(buffer, expected);
        EXPECT_EQ(buffer[length + 1], '#') << "wrote past the NUL for " << expected;
        // The length function has to agree with the writer for each value, including the sign, so
        // that it can be used to size a buffer before writing.
        EXPECT_EQ(MoxIntTextLength(value), expectedLength) << expected;
        Mox_Obj *valueObj = Mox_NewWideIntObj(value);
        Mox_IncrRefCount(valueObj);
        int numBytes;
        const char *text = Mox_GetStringFromObj(valueObj, &numBytes);
        // The text is compared over the reported byte count, and the next line checks separately
        // that a NUL follows it.
        EXPECT_EQ(std::string(text, static_cast<size_t>(numBytes)), expected);
        EXPECT_EQ(text[numBytes], '\0');
        Mox_DecrRefCount(valueObj);
    }
}
