// The format command, run through the evaluator; numeric fields are
// checked against the C library's formatted output.
#include <cmath>
#include <cstdio>
#include <string>

#include "interpFixture.h"

namespace {

// Offers two ways to test: Check compares a whole script with a table row, and Format runs a
// single field so that its text can be set against Library's.
class FormatCmd : public InterpTest {
protected:
    void Check(const ScriptCase &row)
    {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        // A null errorCode in a row means that the error code is not compared, not that it has to
        // be empty.
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
    std::string Format(const std::string &spec, const std::string &arg)
    {
        // The braces stop the evaluator from splitting or substituting the pieces, so flags such
        // as a space or "#" reach the command unchanged. Neither piece may contain unbalanced
        // braces.
        std::string script = "format {" + spec + "} {" + arg + "}";
        EvalOutcome outcome = Eval(script);
        EXPECT_EQ(outcome.code, MOX_OK) << script << ": " << outcome.result;
        return outcome.result;
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The value goes through a variadic call, so T must match the conversion in spec exactly; callers
// cast the value for that reason. The format is built at run time, which is why the warning is
// switched off around this function.
template <class T>
std::string Library(const std::string &spec, T value)
{
    // The longest field in these tests is 1e100 under "%+.12f": a sign, 101 digits, the point and
    // 12 decimals make 115 characters.
    char buffer[512];
    snprintf(buffer, sizeof buffer, spec.c_str(), value);
    return buffer;
}
#pragma GCC diagnostic pop

// Besides single flags the list holds pairs that interact, such as "+0", where the sign has to
// come before the padding zeros.
const char *const flagSets[] = {"", "-", "+", " ", "0", "#", "-+", "+0", "#0", "- #", "0 "};
const char *const widths[] = {"", "1", "8", "25"};
// The empty entry leaves the default precision in force. ".0" matters for integers because zero
// then prints no digits at all.
const char *const precisions[] = {"", ".0", ".3", ".12"};

// Runs every combination of flags, width, precision and conversion over all values, once as a
// 64-bit and once as a 32-bit field.
TEST_F(FormatCmd, IntegerFieldsMatchTheLibrary)
{
    // The values include both ends of the 32-bit and 64-bit ranges. The minimum is written as a
    // subtraction because 9223372036854775808 does not fit a long long literal.
    const long long values[] = {0, 1, -1, 42, -42, 255, 4096, 2147483647LL, -2147483647LL - 1,
            9223372036854775807LL, -9223372036854775807LL - 1, 1234567890123LL};
    for (const char *flags : flagSets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (char conversion : std::string("diouxX")) {
                    std::string field = std::string("%") + flags + width + precision;
                    for (long long value : values) {
                        bool isSigned = conversion == 'd' || conversion == 'i';
                        // The command's "l" means 64 bits, so its counterpart in the library is
                        // "ll" with a long long.
                        std::string ours = Format(field + "l" + conversion, std::to_string(value));
                        std::string theirs = isSigned ? Library(field + "ll" + conversion, value)
                                                      : Library(field + "ll" + conversion,
                                                              static_cast<unsigned long long>(value));
                        EXPECT_EQ(ours, theirs) << field << "l" << conversion << " " << value;
                        std::string narrow = Format(field + conversion, std::to_string(value));
                        // Without a size modifier only the low 32 bits count, which the casts
                        // reproduce: 1234567890123 becomes 1912276171.
                        std::string narrowLibrary = isSigned
                                ? Library(field + conversion, static_cast<int>(value))
                                : Library(field + conversion, static_cast<unsigned>(value));
                        EXPECT_EQ(narrow, narrowLibrary) << field << conversion << " " << value;
                    }
                }
            }
        }
    }
}

TEST_F(FormatCmd, FloatingFieldsMatchTheLibrary)
{
    const double values[] = {0.0, -0.0, 1.0, -1.5, 3.14159265358979, 1e-300, 6.02214076e23, 123456789.125,
            1.0 / 3.0, 1e100};
    for (const char *flags : flagSets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (char conversion : std::string("feEgGaA")) {
                    std::string field = std::string("%") + flags + width + precision + conversion;
                    for (double value : values) {
                        char text[64];
                        // The value travels to the command as text. "%.17e" writes 18 significant
                        // digits, enough to read back the identical double, and it keeps the sign
                        // of -0.0, so a mismatch points at the formatting and not at the
                        // conversion of the argument.
                        snprintf(text, sizeof text, "%.17e", value);
                        EXPECT_EQ(Format(field, text), Library(field, value)) << field << " " << text;
                    }
                }
            }
        }
    }
    // HUGE_VAL is infinity here, so the spelling of an infinite value is also taken from the
    // library.
    EXPECT_EQ(Format("%f", "Inf"), Library("%f", HUGE_VAL));
    EXPECT_EQ(Format("%g", "-Inf"), Library("%g", -HUGE_VAL));
}

TEST_F(FormatCmd, Results)
{
    // Sizes cut the value to its low bits: 0x100000005 gives 5 under %d, 65537 gives 1 under %hd,
    // and 65 one bits give -1 under %ld. The "ll" forms cut nothing, so %llu of -5 keeps its minus
    // sign. String widths and precisions count characters, not bytes, so é under %3s gets two
    // spaces. A negative "*" width turns into left alignment. The 1e0 row is an error on purpose:
    // an integer field refuses a real even when its value is whole.
    const ScriptCase rows[] = {
        {"format abc", MOX_OK, "abc", nullptr},
        {"format %s%%%s a b", MOX_OK, "a%b", nullptr},
        {"format {%5s|%-5s|%.2s} ab cd xyz", MOX_OK, "   ab|cd   |xy", nullptr},
        {"format {%3s|%.1s} \u00e9 \u4e2d\u6587", MOX_OK, "  \u00e9|\u4e2d", nullptr},
        {"format %c 65", MOX_OK, "A", nullptr},
        {"format %c 0x4e2d", MOX_OK, "\u4e2d", nullptr},
        {"format %3c 97", MOX_OK, "  a", nullptr},
        {"format {%*d|%-*d|%.*f} 4 7 4 7 2 3.14159", MOX_OK, "   7|7   |3.14", nullptr},
        {"format {%*d} -4 7", MOX_OK, "7   ", nullptr},
        {"format {%2$s %1$s %2$s} a b", MOX_OK, "b a b", nullptr},
        {"format %b 10", MOX_OK, "1010", nullptr},
        {"format {%#b|%08b|%-6b|%.6b} 5 5 5 5", MOX_OK, "0b101|00000101|101   |000101", nullptr},
        {"format %b -1", MOX_OK, "11111111111111111111111111111111", nullptr},
        {"format %lb -1", MOX_OK, "1111111111111111111111111111111111111111111111111111111111111111", nullptr},
        {"format %d 0x100000005", MOX_OK, "5", nullptr},
        {"format %ld 0x100000005", MOX_OK, "4294967301", nullptr},
        {"format %qd 0x100000005", MOX_OK, "4294967301", nullptr},
        {"format %jd 0x100000005", MOX_OK, "4294967301", nullptr},
        {"format %hd 65537", MOX_OK, "1", nullptr},
        {"format %hu -1", MOX_OK, "65535", nullptr},
        {"format %u -1", MOX_OK, "4294967295", nullptr},
        {"format %lu -1", MOX_OK, "18446744073709551615", nullptr},
        {"format %ld 0x1ffffffffffffffff", MOX_OK, "-1", nullptr},
        {"format %lld 123456789012345678901234567890", MOX_OK, "123456789012345678901234567890", nullptr},
        {"format %lld -123456789012345678901234567890", MOX_OK, "-123456789012345678901234567890", nullptr},
        {"format %llx 0x123456789abcdef0123456789", MOX_OK, "123456789abcdef0123456789", nullptr},
        {"format %#llX 0x123456789abcdef0123456789", MOX_OK, "0X123456789ABCDEF0123456789", nullptr},
        {"format %llo 01000000000000000000000000", MOX_OK, "1000000000000000000000000", nullptr},
        {"format %llb 0x10000000000000000", MOX_OK,
                "10000000000000000000000000000000000000000000000000000000000000000", nullptr},
        {"format {%+40lld|%-+40lldx} 99999999999999999999 99999999999999999999", MOX_OK,
                "                   +99999999999999999999|+99999999999999999999                   x", nullptr},
        {"format {%040lld} -99999999999999999999", MOX_OK, "-000000000000000000099999999999999999999", nullptr},
        {"format {%.25lld} 99999999999999999999", MOX_OK, "0000099999999999999999999", nullptr},
        {"format %lld 5", MOX_OK, "5", nullptr},
        {"format %llu -5", MOX_OK, "-5", nullptr},
        {"format {%.0lld|%#.0llo} 0 0", MOX_OK, "|0", nullptr},
        {"format %d 1e0", MOX_ERROR, "expected integer but got \"1e0\"", nullptr},
        {"format %f 12", MOX_OK, "12.000000", nullptr},
        {"format %e 0x10000000000000000", MOX_OK, "1.844674e+19", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

TEST_F(FormatCmd, Errors)
{
    // Each kind of failure has its own error code, which scripts can test without reading the
    // message. The width in the last row, 2147483648, is one more than the largest size a value
    // may have, so it must be refused before any padding is produced.
    const ScriptCase rows[] = {
        {"format", MOX_ERROR, "wrong # args: should be \"format formatString ?arg ...?\"", "MOX WRONGARGS"},
        {"format %d", MOX_ERROR, "not enough arguments for all format specifiers", "MOX FORMAT FIELDVARMISMATCH"},
        {"format %y 1", MOX_ERROR, "bad field specifier \"y\"", "MOX FORMAT BADTYPE"},
        {"format %p 1", MOX_ERROR, "bad field specifier \"p\"", "MOX FORMAT BADTYPE"},
        {"format %5", MOX_ERROR, "format string ended in middle of field specifier", "MOX FORMAT INCOMPLETE"},
        {"format {%1$s %s} a b", MOX_ERROR, "cannot mix \"%\" and \"%n$\" conversion specifiers",
                "MOX FORMAT MIXEDSPECTYPES"},
        {"format {%3$s} a b", MOX_ERROR, "\"%n$\" argument index out of range", "MOX FORMAT INDEXRANGE"},
        {"format %d abc", MOX_ERROR, "expected integer but got \"abc\"", "MOX VALUE NUMBER"},
        {"format %lld abc", MOX_ERROR, "expected integer but got \"abc\"", "MOX VALUE NUMBER"},
        {"format %f abc", MOX_ERROR, "expected floating-point number but got \"abc\"", "MOX VALUE NUMBER"},
        {"format %c 0x100000000", MOX_ERROR, "integer value too large to represent as non-long integer", nullptr},
        {"format %2147483648d 1", MOX_ERROR, "max size for a Mox value (2147483647 bytes) exceeded",
                "MOX FORMAT TOOLARGE"},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

TEST_F(FormatCmd, AnyCharacterOfCAndNul)
{
    EvalOutcome outcome = Eval("format %c 0");
    ASSERT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, std::string("\xC0\x80"));  // U+0000 in the internal form
    // The values sit at the edges of the encoded lengths: up to 0x7F takes one byte, 0x80 to 0x7FF
    // two, and 0x800 to 0xFFFF three.
    for (int ch : {1, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}) {
        char expected[4];
        int numBytes = Mox_UniCharToUtf(ch, expected);
        outcome = Eval("format %c " + std::to_string(ch));
        // The expected string is built from the returned byte count, since the buffer is not
        // relied on to be terminated.
        EXPECT_EQ(outcome.result, std::string(expected, numBytes)) << ch;
    }
}

}  // namespace
