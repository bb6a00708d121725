// The scan command, run through the evaluator.
#include <string>

#include "interpFixture.h"

namespace {

// Runs scan commands as scripts and compares the outcome with tables of expected values. Check
// evaluates one row and compares code, result and, where given, error code. The tables cover scans
// that return the values as a list, scans that store them in variables and return a count, and
// formats or inputs that must be refused. The last test looks at the variables themselves after an
// assignment failed half-way.
class ScanCmd : public InterpTest {
protected:
    // Failures are reported without stopping, so a loop over a table continues with its next row.
    // A null error code in the row is not compared.
    void Check(const ScriptCase &row)
    {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
};

TEST_F(ScanCmd, InlineResults)
{
    // A conversion that gets no value gives {}, but input that runs out before the first
    // conversion gives an entirely empty result. %d stops at the ends of the 64-bit range, while
    // %lld keeps every digit. The h forms keep 16 bits: 70000 - 65536 = 4464. %c does not skip
    // blanks, so " x" gives 32. Widths and %n count characters, so two é of two bytes each count
    // as 2.
    const ScriptCase rows[] = {
        {"scan {12 abc 3.5} {%d %s %f}", MOX_OK, "12 abc 3.5", nullptr},
        {"scan {12 abc} {%d %s %d}", MOX_OK, "12 abc {}", nullptr},
        {"scan {} %d", MOX_OK, "", nullptr},
        {"scan {   } {%d %d}", MOX_OK, "", nullptr},
        {"scan x %d", MOX_OK, "{}", nullptr},
        {"scan {-17 +5} {%d %d}", MOX_OK, "-17 5", nullptr},
        {"scan 123456 {%3d%d}", MOX_OK, "123 456", nullptr},
        {"scan {ff 0x1F 777 101} {%x %x %o %b}", MOX_OK, "255 31 511 5", nullptr},
        {"scan {0x1f 017 0b11 0o7 12 0} {%i %i %i %i %i %i}", MOX_OK, "31 15 3 7 12 0", nullptr},
        {"scan 0x {%x%s}", MOX_OK, "0 x", nullptr},
        {"scan 09 %o%d", MOX_OK, "0 9", nullptr},
        {"scan -1 %u", MOX_OK, "18446744073709551615", nullptr},
        {"scan -1 %hu", MOX_OK, "65535", nullptr},
        {"scan 70000 %hd", MOX_OK, "4464", nullptr},
        {"scan 99999999999999999999 %d", MOX_OK, "9223372036854775807", nullptr},
        {"scan -99999999999999999999 %ld", MOX_OK, "-9223372036854775808", nullptr},
        {"scan 99999999999999999999 %lld", MOX_OK, "99999999999999999999", nullptr},
        {"scan -99999999999999999999 %Ld", MOX_OK, "-99999999999999999999", nullptr},
        {"scan {1.5e3 -.25 7 1e} {%f %e %g %f%s}", MOX_OK, "1500.0 -0.25 7.0 1.0 e", nullptr},
        {"scan 3.14159 %4f", MOX_OK, "3.14", nullptr},
        {"scan {Inf -inf} {%f %f}", MOX_OK, "Inf -Inf", nullptr},
        {"scan hello %c", MOX_OK, "104", nullptr},
        {"scan { x} %c", MOX_OK, "32", nullptr},
        {"scan \u4e2dx %c%c", MOX_OK, "20013 120", nullptr},
        {"scan {abc123def} {%[a-z]%d%[^0-9]}", MOX_OK, "abc 123 def", nullptr},
        {"scan {]x-y} {%[]x-]%s}", MOX_OK, "\\]x- y", nullptr},
        {"scan abcdef {%2[a-z]%s}", MOX_OK, "ab cdef", nullptr},
        {"scan {hello world} {%3s%s%n}", MOX_OK, "hel lo 5", nullptr},
        {"scan \u00e9\u00e9\u00e9x {%2s%n}", MOX_OK, "\u00e9\u00e9 2", nullptr},
        {"scan {12 34} {%*d %d}", MOX_OK, "34", nullptr},
        {"scan {12 34} {%2$d %1$d}", MOX_OK, "34 12", nullptr},
        {"scan {a,b} {%[^,],%s}", MOX_OK, "a b", nullptr},
        {"scan {a;b} {%[^,],%s}", MOX_OK, "{a;b} {}", nullptr},
        {"scan {5%} {%d%%}", MOX_OK, "5", nullptr},
        {"scan {x = 5} {x=%d}", MOX_OK, "{}", nullptr},
        {"scan {x = 5} {x = %d}", MOX_OK, "5", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

TEST_F(ScanCmd, VariablesAndCounts)
{
    // With variables the result is the number of assignments, or -1 when the input ends before the
    // first conversion. A field that is not reached leaves its variable alone, as c keeps "old".
    // %n counts as an assignment, which makes "%s%n" give 2, whereas a suppressed %*d does not.
    const ScriptCase rows[] = {
        {"set r \"[scan {12 abc} {%d %s} a b] $a $b\"", MOX_OK, "2 12 abc", nullptr},
        {"set c old; set r \"[scan {12} {%d %d} a c] $a $c\"", MOX_OK, "1 12 old", nullptr},
        {"scan {} %d a", MOX_OK, "-1", nullptr},
        {"scan {   } %d a", MOX_OK, "-1", nullptr},
        {"scan x %d a", MOX_OK, "0", nullptr},
        {"scan {12 } {%d %d} a b", MOX_OK, "1", nullptr},
        {"scan {12} {%*d %d} a", MOX_OK, "0", nullptr},
        {"set r \"[scan {1 2} {%2$d %1$d} x y] $x $y\"", MOX_OK, "2 2 1", nullptr},
        {"set r \"[scan abc %s%n w n] $w $n\"", MOX_OK, "2 abc 3", nullptr},
        {"set r \"[scan 42 %d arr(k)] $arr(k)\"", MOX_OK, "1 42", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

TEST_F(ScanCmd, Errors)
{
    // The format is checked even when the input is empty, so "scan {} %y" fails although "scan {}
    // %d" succeeds. Each variable has to be assigned by exactly one conversion. The last row
    // depends on the input instead: a negative number has no unsigned form without a fixed width,
    // while %u can wrap -1 within 64 bits.
    const ScriptCase rows[] = {
        {"scan", MOX_ERROR, "wrong # args: should be \"scan string format ?varName ...?\"", "MOX WRONGARGS"},
        {"scan a", MOX_ERROR, "wrong # args: should be \"scan string format ?varName ...?\"", "MOX WRONGARGS"},
        {"scan a %y", MOX_ERROR, "bad scan conversion character \"y\"", "MOX FORMAT BADTYPE"},
        {"scan {} %y", MOX_ERROR, "bad scan conversion character \"y\"", "MOX FORMAT BADTYPE"},
        {"scan a %", MOX_ERROR, "format string ended in middle of field specifier", "MOX FORMAT INCOMPLETE"},
        {"scan a %5c", MOX_ERROR, "field width may not be specified in %c conversion", "MOX FORMAT BADWIDTH"},
        {"scan a {%[abc}", MOX_ERROR, "unmatched [ in format string", "MOX FORMAT BRACKET"},
        {"scan a {%1$s %s}", MOX_ERROR, "cannot mix \"%\" and \"%n$\" conversion specifiers",
                "MOX FORMAT MIXEDSPECTYPES"},
        {"scan a {%s %1$s}", MOX_ERROR, "cannot mix \"%\" and \"%n$\" conversion specifiers",
                "MOX FORMAT MIXEDSPECTYPES"},
        {"scan a {%2$s} x", MOX_ERROR, "\"%n$\" argument index out of range", "MOX FORMAT INDEXRANGE"},
        {"scan a %d x y", MOX_ERROR, "different numbers of variable names and field specifiers",
                "MOX FORMAT FIELDVARMISMATCH"},
        {"scan {a b} {%s %s} x", MOX_ERROR, "different numbers of variable names and field specifiers",
                "MOX FORMAT FIELDVARMISMATCH"},
        {"scan {a b} {%1$s %1$s} x", MOX_ERROR, "variable is assigned by multiple \"%n$\" conversion specifiers",
                "MOX FORMAT FIELDVARMISMATCH"},
        {"scan {a b} {%1$s} x y", MOX_ERROR, "variable is not assigned by any conversion specifiers",
                "MOX FORMAT FIELDVARMISMATCH"},
        {"scan -5 %llu", MOX_ERROR, "unsigned bignum scans are invalid", "MOX FORMAT BADUNSIGNED"},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

TEST_F(ScanCmd, FailedAssignmentLeavesEarlierVariables)
{
    // Makes arr an array, so that storing a plain value under that name must fail.
    ASSERT_EQ(Eval("set arr(x) 1").code, MOX_OK);
    EvalOutcome outcome = Eval("scan {1 2} {%d %d} first arr");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't set \"arr\": variable is array");
    // Variables are written from left to right and nothing is undone: first keeps its 1 although
    // the command as a whole fails.
    EXPECT_EQ(Var("first"), "1");
}

}  // namespace
