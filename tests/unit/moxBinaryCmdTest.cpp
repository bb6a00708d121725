// The binary ensemble, run through the evaluator. Built values are shown
// through binary encode hex so that every byte is visible.
#include <string>

#include "interpFixture.h"

namespace {

// Runs scripts for the binary command through the evaluator and compares completion code, result
// and, where a row names one, errorCode. The tests hold tables of ScriptCase rows and pass them
// one at a time to Check, which evaluates the script with the fixture's Eval. The interpreter is
// made once per test, so the rows of one table share it and variables set by one row are still
// there for the next. RoundTrips relies on this: it keeps its data in interpreter variables
// between several Eval calls.
class BinaryCmd : public InterpTest {
protected:
    // Unlike RunTable in the fixture, this does not replace the interpreter after a row, so a row
    // must set in its own script whatever variables it prints. The checks are EXPECT, not ASSERT:
    // one wrong row reports all its mismatches and the rows after it still run.
    void Check(const ScriptCase &row)
    {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        // For a failing script the result is the error message, so this comparison also pins the
        // exact wording of errors.
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
};

// The inner binary format builds the value and the outer encode turns it into two hex digits per
// byte, so an expected string is read as pairs. For a3A3a with abc, de and xyz the pairs are
// 616263 (abc), 646520 (de padded with a space by A) and 78 (only the x of xyz).
TEST_F(BinaryCmd, Format)
{
    // Lower and upper case letters differ in order: 10000000 gives 01 with b8 (first digit in the
    // low bit) and 80 with B8. Integers keep only their low bits, so 257 with c gives 01, and 2 to
    // the power 70 plus 1 with w gives 1. The cursor rows overwrite: after 12345, X2 steps back to
    // offset 3 and x replaces the 4, giving 3132337835. X3 after one byte stops at offset 0, and
    // @5 fills the gap with zero bytes.
    const ScriptCase rows[] = {
        {"binary encode hex [binary format a3A3a abc de xyz]", MOX_OK, "61626364652078", nullptr},
        {"binary encode hex [binary format a* abc]", MOX_OK, "616263", nullptr},
        {"binary encode hex [binary format a5 ab]", MOX_OK, "6162000000", nullptr},
        {"binary encode hex [binary format a \u0141]", MOX_OK, "41", nullptr},
        {"binary encode hex [binary format b8B8h2H2 10000000 10000000 1f 1f]", MOX_OK, "0180f11f", nullptr},
        {"binary encode hex [binary format B* 1011]", MOX_OK, "b0", nullptr},
        {"binary encode hex [binary format b3 1]", MOX_OK, "01", nullptr},
        {"binary encode hex [binary format H3 abcd]", MOX_OK, "abc0", nullptr},
        {"binary encode hex [binary format c 257]", MOX_OK, "01", nullptr},
        {"binary encode hex [binary format c2 {1 -1 3}]", MOX_OK, "01ff", nullptr},
        {"binary encode hex [binary format c* {1 2 3}]", MOX_OK, "010203", nullptr},
        {"binary encode hex [binary format sS 258 258]", MOX_OK, "02010102", nullptr},
        {"binary encode hex [binary format iI 0x01020304 0x01020304]", MOX_OK, "0403020101020304", nullptr},
        {"binary encode hex [binary format wW -2 0x0102030405060708]", MOX_OK,
                "feffffffffffffff0102030405060708", nullptr},
        {"binary encode hex [binary format w 0x1ffffffffffffffff]", MOX_OK, "ffffffffffffffff", nullptr},
        {"binary encode hex [binary format rR 1.5 1.5]", MOX_OK, "0000c03f3fc00000", nullptr},
        {"binary encode hex [binary format qQ 1.0 1.0]", MOX_OK, "000000000000f03f3ff0000000000000", nullptr},
        {"binary encode hex [binary format r 1e300]", MOX_OK, "ffff7f7f", nullptr},
        {"binary encode hex [binary format x3]", MOX_OK, "000000", nullptr},
        {"binary encode hex [binary format {a*X2a} 12345 x]", MOX_OK, "3132337835", nullptr},
        {"binary encode hex [binary format {a*X*a} 123 x]", MOX_OK, "783233", nullptr},
        {"binary encode hex [binary format {a@5a} 1 2]", MOX_OK, "3100000000" "32", nullptr},
        {"binary encode hex [binary format {a*@1a@*a} 123 x y]", MOX_OK, "31783379", nullptr},
        {"binary encode hex [binary format {a X3 c} 1 2]", MOX_OK, "02", nullptr},
        {"binary format {}", MOX_OK, "", nullptr},
        {"binary encode hex [binary format wc 1180591620717411303425 -1180591620717411303423]", MOX_OK,
                "010000000000000001", nullptr},
    };
    for (const ScriptCase &row : rows) {
        // The double 1e300 does not fit a float; the row expects the largest finite float,
        // 7f7fffff in little-endian order, and not infinity.
        Check(row);
    }
}

// The number at the front of a result is the count of conversions done. Scanning stops at the
// first field the data cannot fill, which is no error: a4 or c4 on the three bytes of abc gives 0.
// The rows with such a shortfall print only the count, since the variable need not exist.
TEST_F(BinaryCmd, Scan)
{
    // Byte escapes are written with a doubled backslash so that the evaluator expands them; a real
    // NUL in the C string would cut the script short when Eval receives it. A star takes all
    // remaining data, so in b*B* the second field gets nothing, yet still counts and sets an empty
    // y. In {x2 a2 X3 a1 @5 a} on abcdef the cursor goes to 2, reads cd up to 4, steps back to 1,
    // reads b, then jumps to 5 and reads f.
    const ScriptCase rows[] = {
        {"set r \"[binary scan abcdef a2a* x y] $x $y\"", MOX_OK, "2 ab cdef", nullptr},
        {"set r \"[binary scan \"ab \\0 \" A* x]<$x>\"", MOX_OK, "1<ab>", nullptr},
        {"set r \"[binary scan abc a4 x]\"", MOX_OK, "0", nullptr},
        {"set r \"[binary scan \\x01\\x80 b*B* x y] $x $y\"", MOX_OK, "2 1000000000000001 ", nullptr},
        {"set r \"[binary scan \\x1f\\xab h2X1H3 x y] $x $y\"", MOX_OK, "2 f1 1fa", nullptr},
        {"set r \"[binary scan \\xff\\xff\\xff\\xff {cu c c2} a b c] $a $b $c\"", MOX_OK, "3 255 -1 -1 -1", nullptr},
        {"set r \"[binary scan \\x01\\x02\\x03 c* a] $a\"", MOX_OK, "1 1 2 3", nullptr},
        {"set r \"[binary scan \\x01\\x02\\x01\\x02 sS a b] $a $b\"", MOX_OK, "2 513 258", nullptr},
        {"set r \"[binary scan \\xff\\xff su a] $a\"", MOX_OK, "1 65535", nullptr},
        {"set r \"[binary scan \\xff\\xff\\xff\\xff iu a] $a\"", MOX_OK, "1 4294967295", nullptr},
        {"set r \"[binary scan [binary format w -1] wu a] $a\"", MOX_OK, "1 18446744073709551615", nullptr},
        {"set r \"[binary scan [binary format W -5] W a] $a\"", MOX_OK, "1 -5", nullptr},
        {"set r \"[binary scan [binary format Q 3.25] Q a] $a\"", MOX_OK, "1 3.25", nullptr},
        {"set r \"[binary scan [binary format R 0.5] R a] $a\"", MOX_OK, "1 0.5", nullptr},
        {"set r \"[binary scan [binary format d2 {1.5 2.5}] d2 a] $a\"", MOX_OK, "1 1.5 2.5", nullptr},
        {"set r \"[binary scan abcdef {x2 a2 X3 a1 @5 a} a b c] $a $b $c\"", MOX_OK, "3 cd b f", nullptr},
        {"set r \"[binary scan abc {x* a*} a] <$a>\"", MOX_OK, "1 <>", nullptr},
        {"set r \"[binary scan abc {c4} a]\"", MOX_OK, "0", nullptr},
        {"set r \"[binary scan abc {i} a]\"", MOX_OK, "0", nullptr},
        {"set r \"[binary scan abc a x y z]\"", MOX_OK, "1", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

// Covers the three codecs on good input, including what the decoders accept without -strict:
// blanks between hex pairs, a newline inside base64, and base64 without its closing padding (Zm8
// still gives fo).
TEST_F(BinaryCmd, EncodeDecode)
{
    // For base64, -maxlen counts output characters and may split a group of four: 6 gives aGVsbG,
    // 93b3Js and ZA==, with no separator after the last line. Without -maxlen, -wrapchar alone has
    // no effect. For uuencode the limit includes the leading length character but not the newline:
    // 9 leaves 8 characters, which carry 6 bytes, so ten bytes split into lines of 6 and 4, marked
    // & (32 + 6) and $ (32 + 4).
    const ScriptCase rows[] = {
        {"binary encode hex \\x00\\xffab", MOX_OK, "00ff6162", nullptr},
        {"binary decode hex {61 62 63}", MOX_OK, "abc", nullptr},
        {"binary decode hex 6A6b", MOX_OK, "jk", nullptr},
        {"binary encode base64 {}", MOX_OK, "", nullptr},
        {"binary encode base64 f", MOX_OK, "Zg==", nullptr},
        {"binary encode base64 fo", MOX_OK, "Zm8=", nullptr},
        {"binary encode base64 foo", MOX_OK, "Zm9v", nullptr},
        {"binary encode base64 foobar", MOX_OK, "Zm9vYmFy", nullptr},
        {"binary encode base64 \\xff\\xfe\\xfd", MOX_OK, "//79", nullptr},
        {"binary encode base64 -maxlen 4 -wrapchar | helloworld", MOX_OK, "aGVs|bG93|b3Js|ZA==", nullptr},
        {"binary encode base64 -maxlen 6 helloworld", MOX_OK, "aGVsbG\n93b3Js\nZA==", nullptr},
        {"binary encode base64 -wrapchar | helloworld", MOX_OK, "aGVsbG93b3JsZA==", nullptr},
        {"binary decode base64 Zm9vYmFy", MOX_OK, "foobar", nullptr},
        {"binary decode base64 Zm8=", MOX_OK, "fo", nullptr},
        {"binary decode base64 {Zm9v\nYmFy}", MOX_OK, "foobar", nullptr},
        {"binary decode base64 Zm8", MOX_OK, "fo", nullptr},
        {"binary encode uuencode abc", MOX_OK, "#86)C\n", nullptr},
        {"binary encode uuencode {}", MOX_OK, "", nullptr},
        {"binary encode uuencode -maxlen 9 abcdefghij", MOX_OK, "&86)C9&5F\n$9VAI:@``\n", nullptr},
        {"binary decode uuencode {#86)C\n}", MOX_OK, "abc", nullptr},
        {"binary decode uuencode [binary encode uuencode -maxlen 9 abcdefghij]", MOX_OK, "abcdefghij", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

// Sends all 256 byte values, twice over, through each codec and back. The 512 bytes leave 2 over
// when divided by 3, so the last base64 and uuencode group is a partial one.
TEST_F(BinaryCmd, RoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; i++) {
        char escape[8];
        // Two digits are forced so that each escape has a fixed length; the text is four
        // characters and a NUL, which fits the eight bytes.
        snprintf(escape, sizeof escape, "\\x%02x", i);
        all += escape;
    }
    // The loop below reads data, so a failure here must end the test.
    ASSERT_EQ(Eval("set data \"" + all + all + "\"").code, MOX_OK);
    for (const char *codec : {"hex", "base64", "uuencode"}) {
        std::string script = std::string("binary decode ") + codec + " [binary encode " + codec + " $data]";
        ASSERT_EQ(Eval("set back [" + script + "]").code, MOX_OK) << codec;
        // Both sides are compared as hex, which keeps NUL and non-text bytes out of the C strings
        // that Eval copies.
        EvalOutcome same = Eval("binary encode hex $back");
        EvalOutcome expected = Eval("binary encode hex $data");
        EXPECT_EQ(same.result, expected.result) << codec;
    }
    // A star in format takes the length of the list, here two elements per field, so the value is
    // 2 + 4 + 8 + 16 = 30 bytes; the scan must repeat the counts as 2 to read the same layout. The
    // negative numbers check sign extension at each width: -300 needs more than 8 bits and -70000
    // more than 16.
    EvalOutcome scanned = Eval("binary scan [binary format c*s*i*w* {-1 2} {-300 4} {-70000 5} {-5 6}] "
            "c2s2i2w2 a b c d; set r \"$a|$b|$c|$d\"");
    EXPECT_EQ(scanned.result, "-1 2|-300 4|-70000 5|-5 6");
}

// Failures run one after another in the same interpreter, so a failed command must also leave it
// fit for the next row.
TEST_F(BinaryCmd, Errors)
{
    // Positions in decode messages count input characters from 0: in Zm9v! the bad character is at
    // 4, and in Zg==Zg== it is the Z after the padding, also at 4. The one MOX_OK row pairs with
    // the row after it: a2 with a variable scans, while a field without a variable is an error.
    // Zm8 fails here only because of -strict; EncodeDecode expects it to decode without that
    // option.
    const ScriptCase rows[] = {
        {"binary", MOX_ERROR, "wrong # args: should be \"binary subcommand ?arg ...?\"", nullptr},
        {"binary frob", MOX_ERROR,
                "unknown or ambiguous subcommand \"frob\": must be decode, encode, format, or scan", nullptr},
        {"binary encode frob x", MOX_ERROR,
                "unknown or ambiguous subcommand \"frob\": must be base64, hex, or uuencode", nullptr},
        {"binary format", MOX_ERROR, "wrong # args: should be \"binary format formatString ?arg ...?\"",
                "MOX WRONGARGS"},
        {"binary scan x", MOX_ERROR, "wrong # args: should be \"binary scan value formatString ?varName ...?\"",
                "MOX WRONGARGS"},
        {"binary format d", MOX_ERROR, "not enough arguments for all format specifiers", "MOX BINARY FORMAT"},
        {"binary format y 1", MOX_ERROR, "bad field specifier \"y\"", "MOX BINARY FORMAT"},
        {"binary scan abc {a y} p q", MOX_ERROR, "bad field specifier \"y\"", "MOX BINARY FORMAT"},
        {"binary format c2 1", MOX_ERROR, "number of elements in list does not match count", "MOX BINARY FORMAT"},
        {"binary format c x", MOX_ERROR, "expected integer but got \"x\"", "MOX VALUE NUMBER"},
        {"binary format d x", MOX_ERROR, "expected floating-point number but got \"x\"", "MOX VALUE NUMBER"},
        {"binary format c* {1 {2}x}", MOX_ERROR, "list element in braces followed by \"x\" instead of space", nullptr},
        {"binary format @ ", MOX_ERROR, "missing count for \"@\" field specifier", "MOX BINARY FORMAT"},
        {"binary scan x @ a", MOX_ERROR, "missing count for \"@\" field specifier", "MOX BINARY FORMAT"},
        {"binary format x*", MOX_ERROR, "cannot use \"*\" in format string with \"x\"", "MOX BINARY FORMAT"},
        {"binary format B3 102", MOX_ERROR, "expected binary string but got \"102\" instead", "MOX BINARY FORMAT"},
        {"binary format H2 zz", MOX_ERROR, "expected hexadecimal string but got \"zz\" instead", "MOX BINARY FORMAT"},
        {"binary scan ab a2 a", MOX_OK, "1", nullptr},
        {"binary scan abc a", MOX_ERROR, "not enough arguments for all format specifiers", "MOX BINARY FORMAT"},
        {"binary decode hex zz", MOX_ERROR, "invalid hexadecimal digit \"z\" at position 0",
                "MOX BINARY DECODE INVALID"},
        {"binary decode hex -strict {61 62}", MOX_ERROR, "invalid hexadecimal digit \" \" at position 2",
                "MOX BINARY DECODE INVALID"},
        {"binary decode hex -strict 616", MOX_ERROR, "incomplete hexadecimal digit pair", "MOX BINARY DECODE SHORT"},
        {"binary decode base64 Zm9v!", MOX_ERROR, "invalid base64 digit \"!\" at position 4",
                "MOX BINARY DECODE INVALID"},
        {"binary decode base64 Zg==Zg==", MOX_ERROR, "invalid base64 digit \"Z\" at position 4",
                "MOX BINARY DECODE INVALID"},
        {"binary decode base64 Z", MOX_ERROR, "incomplete base64 group", "MOX BINARY DECODE SHORT"},
        {"binary decode base64 -strict Zm8", MOX_ERROR, "incomplete base64 group", "MOX BINARY DECODE SHORT"},
        {"binary decode base64 -bogus Zm8", MOX_ERROR, "bad option \"-bogus\": must be -strict", nullptr},
        {"binary encode base64 -maxlen -1 x", MOX_ERROR, "line length out of range",
                "MOX BINARY ENCODE LINE_LENGTH"},
        {"binary encode uuencode -maxlen 2 x", MOX_ERROR, "line length out of range",
                "MOX BINARY ENCODE LINE_LENGTH"},
        {"binary encode base64 -maxlen 4", MOX_ERROR,
                "wrong # args: should be \"binary encode base64 ?-maxlen len? ?-wrapchar char? data\"",
                "MOX WRONGARGS"},
        {"binary encode base64 -bogus 4 x", MOX_ERROR, "bad option \"-bogus\": must be -maxlen or -wrapchar", nullptr},
        {"binary encode hex", MOX_ERROR, "wrong # args: should be \"binary encode hex data\"", "MOX WRONGARGS"},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

}  // namespace
