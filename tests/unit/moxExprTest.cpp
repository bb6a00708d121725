// Expressions: parsing, precedence, the operators over every kind of
// operand, the math functions and their errors, through `expr` and the
// ::mox::mathop and ::mox::mathfunc commands.
#include "interpFixture.h"

#include "moxArith.h"

class ExprTest : public InterpTest {
protected:
    void SetUp() override
    {
        InterpTest::SetUp();
        MoxInitExprCommands(interp);
    }

    void Check(const ScriptCase *rows, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const ScriptCase &row = rows[i];
            EvalOutcome outcome = Eval(row.script);
            EXPECT_EQ(outcome.code, row.code) << Describe(row) << " gave " << outcome.result;
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
            if (row.errorCode != nullptr) {
                EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
            }
        }
    }
};

#define CHECK_ROWS(rows) Check(rows, sizeof(rows) / sizeof(rows[0]))

TEST_F(ExprTest, PrecedenceAndAssociativity)
{
    static const ScriptCase rows[] = {
        {"expr {2**3**2}", MOX_OK, "512", nullptr},
        {"expr {2-3-4}", MOX_OK, "-5", nullptr},
        {"expr {-2**2}", MOX_OK, "4", nullptr},
        {"expr {1+2*3}", MOX_OK, "7", nullptr},
        {"expr {(1+2)*3}", MOX_OK, "9", nullptr},
        {"expr {1?2:3?4:5}", MOX_OK, "2", nullptr},
        {"expr {0?1:0?2:3}", MOX_OK, "3", nullptr},
        {"expr {1 | 2 ^ 3 & 4}", MOX_OK, "3", nullptr},
        {"expr {1 << 2 + 1}", MOX_OK, "8", nullptr},
        {"expr {1 < 2 == 1}", MOX_OK, "1", nullptr},
        {"expr {1 || 0 && 0}", MOX_OK, "1", nullptr},
        {"expr {!0 + ~0}", MOX_OK, "0", nullptr},
        {"expr {5eq5}", MOX_OK, "1", nullptr},
        {"expr {1ne2}", MOX_OK, "1", nullptr},
        {"expr {\"b\"in{a b}}", MOX_OK, "1", nullptr},
        {"expr {2ni{1 2}}", MOX_OK, "0", nullptr},
        {"expr {1 eqa}", MOX_ERROR,
            "invalid bareword \"eqa\"\nin expression \"1 eqa\"\nshould be \"$eqa\" or \"{eqa}\" or \"eqa(...)\" or ...",
            nullptr},
        {"expr {Infeq1}", MOX_ERROR,
            "invalid bareword \"Infeq1\"\nin expression \"Infeq1\"\nshould be \"$Infeq1\" or \"{Infeq1}\" or "
            "\"Infeq1(...)\" or ...", nullptr},
        {"expr {24/3/2}", MOX_OK, "4", nullptr},
        {"expr {2**-1}", MOX_OK, "0", nullptr},
        {"expr 1 + 2", MOX_OK, "3", nullptr},
        {"expr {  7  }", MOX_OK, "7", nullptr},
        {"expr {1 ? \"a\" : \"b\"}", MOX_OK, "a", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, IntegerArithmeticGrowsIntoBignums)
{
    static const ScriptCase rows[] = {
        {"expr {9223372036854775807 + 1}", MOX_OK, "9223372036854775808", nullptr},
        {"expr {-9223372036854775808 - 1}", MOX_OK, "-9223372036854775809", nullptr},
        {"expr {-(-9223372036854775808)}", MOX_OK, "9223372036854775808", nullptr},
        {"expr {9223372036854775807 * 3}", MOX_OK, "27670116110564327421", nullptr},
        {"expr {(2**64) - (2**64) + 5}", MOX_OK, "5", nullptr},
        {"expr {7 / -2}", MOX_OK, "-4", nullptr},
        {"expr {7 % -2}", MOX_OK, "-1", nullptr},
        {"expr {-7 / 2}", MOX_OK, "-4", nullptr},
        {"expr {-7 % 2}", MOX_OK, "1", nullptr},
        {"expr {-9223372036854775808 / -1}", MOX_OK, "9223372036854775808", nullptr},
        {"expr {-9223372036854775808 % -1}", MOX_OK, "0", nullptr},
        {"expr {(2**70) / -3}", MOX_OK, "-393530540239137101142", nullptr},
        {"expr {(2**70) % -3}", MOX_OK, "-2", nullptr},
        {"expr {-(2**70) % 3}", MOX_OK, "2", nullptr},
        {"expr {2 ** 64}", MOX_OK, "18446744073709551616", nullptr},
        {"expr {(-1) ** -3}", MOX_OK, "-1", nullptr},
        {"expr {(-1) ** -4}", MOX_OK, "1", nullptr},
        {"expr {0 ** 0}", MOX_OK, "1", nullptr},
        {"expr {3 ** 40}", MOX_OK, "12157665459056928801", nullptr},
        {"expr {(-3) ** 3}", MOX_OK, "-27", nullptr},
        {"expr {(2**64) ** 2}", MOX_OK, "340282366920938463463374607431768211456", nullptr},
        {"expr {2 ** (2**64)}", MOX_ERROR, "exponent too large", nullptr},
        {"expr {1 ** (2**64)}", MOX_OK, "1", nullptr},
        {"expr {7 ** -(2**64)}", MOX_OK, "0", nullptr},
        {"expr {1 << 64}", MOX_OK, "18446744073709551616", nullptr},
        {"expr {-1 >> 100}", MOX_OK, "-1", nullptr},
        {"expr {5 >> 100}", MOX_OK, "0", nullptr},
        {"expr {-5 >> 1}", MOX_OK, "-3", nullptr},
        {"expr {(2**100) >> 98}", MOX_OK, "4", nullptr},
        {"expr {-(2**100) >> 200}", MOX_OK, "-1", nullptr},
        {"expr {3 >> (2**70)}", MOX_OK, "0", nullptr},
        {"expr {0 << 100000}", MOX_OK, "0", nullptr},
        {"expr {1 << (2**70)}", MOX_ERROR, "integer value too large to represent", nullptr},
        {"expr {1 << -1}", MOX_ERROR, "negative shift argument", nullptr},
        {"expr {-1 & (2**70)}", MOX_OK, "1180591620717411303424", nullptr},
        {"expr {-(2**70) | 1}", MOX_OK, "-1180591620717411303423", nullptr},
        {"expr {-(2**70) ^ -1}", MOX_OK, "1180591620717411303423", nullptr},
        {"expr {~(2**70)}", MOX_OK, "-1180591620717411303425", nullptr},
        {"expr {~5}", MOX_OK, "-6", nullptr},
        {"expr {6 & 3 | 8 ^ 1}", MOX_OK, "11", nullptr},
        {"expr {0x10 + 0o17 + 0b101}", MOX_OK, "36", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, DoubleArithmetic)
{
    static const ScriptCase rows[] = {
        {"expr {1.0 / 0}", MOX_OK, "Inf", nullptr},
        {"expr {-1.0 / 0}", MOX_OK, "-Inf", nullptr},
        {"expr {0.0 / 0}", MOX_ERROR, "domain error: argument not in valid range",
            "ARITH DOMAIN {domain error: argument not in valid range}"},
        {"expr {2 ** 0.5}", MOX_OK, "1.4142135623730951", nullptr},
        {"expr {0.0 ** -1}", MOX_ERROR, "exponentiation of zero by negative power",
            "ARITH DOMAIN {exponentiation of zero by negative power}"},
        {"expr {0.1 + 0.2}", MOX_OK, "0.30000000000000004", nullptr},
        {"expr {1 + 1.5}", MOX_OK, "2.5", nullptr},
        {"expr {(2**70) * 1.0}", MOX_OK, "1.1805916207174113e+21", nullptr},
        {"expr {7.5 - 10}", MOX_OK, "-2.5", nullptr},
        {"expr {-0.0}", MOX_OK, "-0.0", nullptr},
        {"expr {(-8.0) ** (1.0/3)}", MOX_ERROR, "domain error: argument not in valid range", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, ArithmeticErrors)
{
    static const ScriptCase rows[] = {
        {"expr {1 / 0}", MOX_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"expr {1 % 0}", MOX_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"expr {(2**70) / 0}", MOX_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"expr {(2**70) % 0}", MOX_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"expr {0 ** -1}", MOX_ERROR, "exponentiation of zero by negative power",
            "ARITH DOMAIN {exponentiation of zero by negative power}"},
        {"expr {1.5 & 1}", MOX_ERROR, "can't use floating-point value as operand of \"&\"",
            "ARITH DOMAIN {floating-point value}"},
        {"expr {1 % 2.0}", MOX_ERROR, "can't use floating-point value as operand of \"%\"", nullptr},
        {"expr {1 << 1.0}", MOX_ERROR, "can't use floating-point value as operand of \"<<\"", nullptr},
        {"expr {~1.0}", MOX_ERROR, "can't use floating-point value as operand of \"~\"", nullptr},
        {"expr {\"abc\" + 1}", MOX_ERROR, "can't use non-numeric string as operand of \"+\"",
            "ARITH DOMAIN {non-numeric string}"},
        {"expr {{} + 1}", MOX_ERROR, "can't use empty string as operand of \"+\"", "ARITH DOMAIN {empty string}"},
        {"expr {1 * \"08\"}", MOX_ERROR, "can't use invalid octal number as operand of \"*\"",
            "ARITH DOMAIN {invalid octal number}"},
        {"expr {NaN + 1}", MOX_ERROR, "can't use non-numeric floating-point value as operand of \"+\"",
            "ARITH DOMAIN {non-numeric floating-point value}"},
        {"expr {2 ** \"x\"}", MOX_ERROR, "can't use non-numeric string as operand of \"**\"", nullptr},
        {"expr {-\"x\"}", MOX_ERROR, "can't use non-numeric string as operand of \"-\"", nullptr},
        {"expr {+\"x\"}", MOX_ERROR, "can't use non-numeric string as operand of \"+\"", nullptr},
        {"expr {!\"x\"}", MOX_ERROR, "can't use non-numeric string as operand of \"!\"", nullptr},
        {"expr {\"x\" && 1}", MOX_ERROR, "can't use non-numeric string as operand of \"&&\"", nullptr},
        {"expr {0 || \"x\"}", MOX_ERROR, "can't use non-numeric string as operand of \"||\"", nullptr},
        {"expr {\"x\" + \"y\"}", MOX_ERROR, "can't use non-numeric string as operand of \"+\"", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, Comparisons)
{
    static const ScriptCase rows[] = {
        {"expr {\"abc\" < \"abd\"}", MOX_OK, "1", nullptr},
        {"expr {\"abc\" < \"ab\"}", MOX_OK, "0", nullptr},
        {"expr {10 < 9.5}", MOX_OK, "0", nullptr},
        {"expr {10 < \"9a\"}", MOX_OK, "1", nullptr},
        {"expr {1e300 == 1e300}", MOX_OK, "1", nullptr},
        {"expr {NaN != NaN}", MOX_OK, "1", nullptr},
        {"expr {NaN == NaN}", MOX_OK, "0", nullptr},
        {"expr {1 < NaN}", MOX_OK, "0", nullptr},
        {"expr {NaN < \"zzz\"}", MOX_OK, "0", nullptr},
        {"expr {NaN != \"zzz\"}", MOX_OK, "1", nullptr},
        {"expr {\"1e5\" < \"9\"}", MOX_OK, "0", nullptr},
        {"expr {\"Abc\" < NaN}", MOX_OK, "1", nullptr},
        {"expr {9007199254740993 == 9007199254740992.0}", MOX_OK, "0", nullptr},
        {"expr {9007199254740993 > 9007199254740992.0}", MOX_OK, "1", nullptr},
        {"expr {9223372036854775807 < 9223372036854775808.0}", MOX_OK, "1", nullptr},
        {"expr {9223372036854775807 == 9223372036854775808.0}", MOX_OK, "0", nullptr},
        {"expr {-9223372036854775807 > -9223372036854775808.0}", MOX_OK, "1", nullptr},
        {"expr {-9223372036854775808 == -9223372036854775808.0}", MOX_OK, "1", nullptr},
        {"expr {9223372036854775807 < 1e300}", MOX_OK, "1", nullptr},
        {"expr {9223372036854775807 > -Inf}", MOX_OK, "1", nullptr},
        {"expr {2**64 == 18446744073709551616.0}", MOX_OK, "1", nullptr},
        {"expr {2**64 + 1 > 18446744073709551616.0}", MOX_OK, "1", nullptr},
        {"expr {2**64 < Inf}", MOX_OK, "1", nullptr},
        {"expr {-(2**64) < 5.5}", MOX_OK, "1", nullptr},
        {"expr {2**64 > 9223372036854775807}", MOX_OK, "1", nullptr},
        {"expr {-(2**64) < -(2**63)}", MOX_OK, "1", nullptr},
        {"expr {2**65 > 2**64}", MOX_OK, "1", nullptr},
        {"expr {0x10 == 16}", MOX_OK, "1", nullptr},
        {"expr {\"abc\" == \"abc\"}", MOX_OK, "1", nullptr},
        {"expr {{abc} eq \"abc\"}", MOX_OK, "1", nullptr},
        {"expr {0x10 eq 16}", MOX_OK, "0", nullptr},
        {"expr {\"a\" ne \"b\"}", MOX_OK, "1", nullptr},
        {"expr {\"b\" in {a b c}}", MOX_OK, "1", nullptr},
        {"expr {\"d\" ni {a b c}}", MOX_OK, "1", nullptr},
        {"expr {1 in {01 1.0}}", MOX_OK, "0", nullptr},
        {"expr {2 <= 2 && 3 >= 4}", MOX_OK, "0", nullptr},
        {"expr {\"a\" in \"\\{\"}", MOX_ERROR, "unmatched open brace in list", "MOX VALUE LIST BRACE"},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, OperandsAndSubstitution)
{
    static const ScriptCase rows[] = {
        {"set x 0x10; expr {$x}", MOX_OK, "16", nullptr},
        {"set x abc; expr {$x}", MOX_OK, "abc", nullptr},
        {"set x 3; expr {$x * [set x 4]}", MOX_OK, "12", nullptr},
        {"set a(1) 5; expr {$a(1) + 1}", MOX_OK, "6", nullptr},
        {"expr {\"1[set y 2]\" + 1}", MOX_OK, "13", nullptr},
        {"expr {true}", MOX_OK, "true", nullptr},
        {"expr {!no}", MOX_OK, "1", nullptr},
        {"expr {{0x1F}}", MOX_OK, "31", nullptr},
        {"expr {0 && [error boom]}", MOX_OK, "0", nullptr},
        {"expr {1 || [error boom]}", MOX_OK, "1", nullptr},
        {"expr {1 ? 2 : [error boom]}", MOX_OK, "2", nullptr},
        {"expr {0 ? [error boom] : 3}", MOX_OK, "3", nullptr},
        {"expr {1 && [error boom]}", MOX_ERROR, "boom", nullptr},
        {"expr {$nosuch}", MOX_ERROR, "can't read \"nosuch\": no such variable", nullptr},
        {"expr {\"abc\" ? 1 : 2}", MOX_ERROR, "expected boolean value but got \"abc\"", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, ParseErrors)
{
    static const ScriptCase rows[] = {
        {"expr {2x}", MOX_ERROR,
            "invalid bareword \"2x\"\nin expression \"2x\"\nshould be \"$2x\" or \"{2x}\"",
            "MOX PARSE EXPR LX_BAREWORD"},
        {"expr {abc}", MOX_ERROR,
            "invalid bareword \"abc\"\nin expression \"abc\"\nshould be \"$abc\" or \"{abc}\" or \"abc(...)\" or ...",
            "MOX PARSE EXPR LX_BAREWORD"},
        {"expr {0b2}", MOX_ERROR,
            "invalid bareword \"0b2\"\nin expression \"0b2\"\nshould be \"$0b2\" or \"{0b2}\" (invalid binary number?)",
            "MOX PARSE EXPR BADNUMBER BINARY"},
        {"expr {08}", MOX_ERROR,
            "invalid bareword \"08\"\nin expression \"08\"\nshould be \"$08\" or \"{08}\" (invalid octal number?)",
            "MOX PARSE EXPR BADNUMBER OCTAL"},
        {"expr {()}", MOX_ERROR, "empty subexpression at _@_\nin expression \"(_@_)\"", "MOX PARSE EXPR LX_EMPTY"},
        {"expr {}", MOX_ERROR, "empty expression\nin expression \"\"", "MOX PARSE EXPR LX_EMPTY"},
        {"expr {1,2}", MOX_ERROR, "unexpected \",\" outside function argument list\nin expression \"1,2\"",
            "MOX PARSE EXPR SURPRISE"},
        {"expr {1 ? 2}", MOX_ERROR, "missing operator \":\" at _@_\nin expression \"1 ? 2_@_\"",
            "MOX PARSE EXPR MISSING"},
        {"expr {1 : 2}", MOX_ERROR, "unexpected operator \":\" without preceding \"?\"\nin expression \"1 : 2\"",
            "MOX PARSE EXPR SURPRISE"},
        {"expr {1 2}", MOX_ERROR, "missing operator at _@_\nin expression \"1 _@_2\"", "MOX PARSE EXPR MISSING"},
        {"expr {1 +}", MOX_ERROR, "missing operand at _@_\nin expression \"1 +_@_\"", "MOX PARSE EXPR MISSING"},
        {"expr {(1}", MOX_ERROR, "unbalanced open paren\nin expression \"(1\"", "MOX PARSE EXPR UNBALANCED"},
        {"expr {1)}", MOX_ERROR, "unbalanced close paren\nin expression \"1)\"", "MOX PARSE EXPR UNBALANCED"},
        {"expr {1 = 2}", MOX_ERROR, "incomplete operator \"=\"\nin expression \"1 = 2\"", "MOX PARSE EXPR PARTOP"},
        {"expr {1 # 2}", MOX_ERROR, "invalid character \"#\"\nin expression \"1 # 2\"", "MOX PARSE EXPR BADCHAR"},
        {"expr {$ + 1}", MOX_ERROR, "invalid character \"$\"\nin expression \"$ + 1\"", "MOX PARSE EXPR BADCHAR"},
        {"expr {[set x 1}", MOX_ERROR, "missing close-bracket\nin expression \"[set x 1\"",
            "MOX PARSE EXPR UNBALANCED"},
        {"expr {max(1,)}", MOX_ERROR, "missing function argument at _@_\nin expression \"max(1,_@_)\"",
            "MOX PARSE EXPR MISSING"},
        {"expr {1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + * 10 + 11 + 12 + 13 + 14}", MOX_ERROR,
            "missing operand at _@_\nin expression \"...+ 5 + 6 + 7 + 8 + 9 + _@_* 10 + 11 + 12 + 13 + 14\"", nullptr},
        {"expr {1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + * 10 + 11 + 12 + 13 + 14 + 15}", MOX_ERROR,
            "missing operand at _@_\nin expression \"...+ 5 + 6 + 7 + 8 + 9 + _@_* 10 + 11 + 12 + 13 + ...\"", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, ParseErrorInformation)
{
    EvalOutcome outcome = Eval("expr {1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 +}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_NE(outcome.errorInfo.find("\n    (parsing expression \"1 + 2 + 3 + 4 + 5 + 6 ...\")"), std::string::npos)
            << outcome.errorInfo;
}

TEST_F(ExprTest, MathFunctions)
{
    static const ScriptCase rows[] = {
        {"expr {round(-2.5)}", MOX_OK, "-3", nullptr},
        {"expr {round(2.5)}", MOX_OK, "3", nullptr},
        {"expr {round(2.49)}", MOX_OK, "2", nullptr},
        {"expr {round(1e20)}", MOX_OK, "100000000000000000000", nullptr},
        {"expr {entier(-2.7)}", MOX_OK, "-2", nullptr},
        {"expr {entier(1e19)}", MOX_OK, "10000000000000000000", nullptr},
        {"expr {entier(2**70)}", MOX_OK, "1180591620717411303424", nullptr},
        {"expr {int(2**64)}", MOX_OK, "0", nullptr},
        {"expr {int(2**63)}", MOX_OK, "-9223372036854775808", nullptr},
        {"expr {wide(-2.9)}", MOX_OK, "-2", nullptr},
        {"expr {abs(-0.0)}", MOX_OK, "0.0", nullptr},
        {"expr {abs(-5)}", MOX_OK, "5", nullptr},
        {"expr {abs(-9223372036854775808)}", MOX_OK, "9223372036854775808", nullptr},
        {"expr {abs(-(2**70))}", MOX_OK, "1180591620717411303424", nullptr},
        {"expr {abs(-0)}", MOX_OK, "0", nullptr},
        {"::mox::mathfunc::abs 0x0", MOX_OK, "0x0", nullptr},
        {"::mox::mathfunc::abs -0x0", MOX_OK, "0", nullptr},
        {"expr {abs(\"0x0\")}", MOX_OK, "0", nullptr},
        {"expr {bool(\"yes\")}", MOX_OK, "1", nullptr},
        {"expr {bool(0.0)}", MOX_OK, "0", nullptr},
        {"expr {ceil(1.2)}", MOX_OK, "2.0", nullptr},
        {"expr {floor(-1.2)}", MOX_OK, "-2.0", nullptr},
        {"expr {floor(2**70)}", MOX_OK, "1.1805916207174113e+21", nullptr},
        {"expr {double(3)}", MOX_OK, "3.0", nullptr},
        {"expr {isqrt(17)}", MOX_OK, "4", nullptr},
        {"expr {isqrt(2**100)}", MOX_OK, "1125899906842624", nullptr},
        {"expr {isqrt(1e20)}", MOX_OK, "10000000000", nullptr},
        {"expr {sqrt(16)}", MOX_OK, "4.0", nullptr},
        {"expr {sqrt(10**400)}", MOX_OK, "1e+200", nullptr},
        {"expr {pow(2, 10)}", MOX_OK, "1024.0", nullptr},
        {"expr {fmod(7, 3)}", MOX_OK, "1.0", nullptr},
        {"expr {hypot(3, 4)}", MOX_OK, "5.0", nullptr},
        {"expr {atan2(0, 1)}", MOX_OK, "0.0", nullptr},
        {"expr {exp(0)}", MOX_OK, "1.0", nullptr},
        {"expr {log(0)}", MOX_OK, "-Inf", nullptr},
        {"expr {exp(1000)}", MOX_OK, "Inf", nullptr},
        {"expr {cos(0) + sin(0) + tan(0) + cosh(0) + sinh(0) + tanh(0)}", MOX_OK, "2.0", nullptr},
        {"expr {acos(1) + asin(0) + atan(0) + log10(1)}", MOX_OK, "0.0", nullptr},
        {"expr { sin (0) }", MOX_OK, "0.0", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, MathFunctionErrors)
{
    static const char *domain = "ARITH DOMAIN {domain error: argument not in valid range}";
    static const ScriptCase rows[] = {
        {"expr {sqrt(-1)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {sqrt(-(2**70))}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {log(-1)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {acos(2)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {asin(2)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {log10(-1)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {fmod(1, 0)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {pow(-8, 0.5)}", MOX_ERROR, "domain error: argument not in valid range", domain},
        {"expr {isqrt(-1)}", MOX_ERROR, "square root of negative argument", domain},
        {"expr {sqrt(1, 2)}", MOX_ERROR, "too many arguments for math function \"sqrt\"", "MOX WRONGARGS"},
        {"expr {sin()}", MOX_ERROR, "too few arguments for math function \"sin\"", "MOX WRONGARGS"},
        {"expr {atan2(1)}", MOX_ERROR, "too few arguments for math function \"atan2\"", "MOX WRONGARGS"},
        {"expr {rand(1)}", MOX_ERROR, "too many arguments for math function \"rand\"", "MOX WRONGARGS"},
        {"expr {sin(\"x\")}", MOX_ERROR, "expected floating-point number but got \"x\"", nullptr},
        {"expr {abs(\"x\")}", MOX_ERROR, "expected number but got \"x\"", nullptr},
        {"expr {entier(Inf)}", MOX_ERROR, "integer value too large to represent", nullptr},
        {"expr {round(NaN)}", MOX_ERROR, "floating point value is Not a Number", nullptr},
        {"expr {srand(1.5)}", MOX_ERROR, "expected integer but got \"1.5\"", nullptr},
        {"expr {nosuch(1)}", MOX_ERROR, "invalid command name \"mox::mathfunc::nosuch\"", nullptr},
        {"namespace eval ns {expr {abs(-3)}}", MOX_OK, "3", nullptr},
        {"namespace eval ns2::mox::mathfunc {}; namespace eval ns2 {proc mox::mathfunc::twice x {return [expr {2*$x}]}; expr {twice(4)}}", MOX_OK, "8",
            nullptr},
        {"expr {twice(4)}", MOX_ERROR, "invalid command name \"mox::mathfunc::twice\"", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, RandomNumbersFollowTheSeed)
{
    // Park-Miller from seed 1: 16807 / 2147483647.
    EvalOutcome first = Eval("expr {srand(1)}");
    ASSERT_EQ(first.code, MOX_OK);
    EXPECT_EQ(first.result, "7.826369259425611e-6");
    EvalOutcome next = Eval("expr {rand()}");
    EXPECT_EQ(next.result, "0.13153778814316625");
    // 0 and 2147483647 are replaced by themselves XOR 123459876.
    EXPECT_EQ(Eval("expr {srand(0)}").result, Eval("expr {srand(123459876)}").result);
    EXPECT_EQ(Eval("expr {srand(2147483647)}").result, Eval("expr {srand(2147483647 ^ 123459876)}").result);
    EvalOutcome unseeded = Eval("expr {rand() > 0 && rand() < 1}");
    EXPECT_EQ(unseeded.result, "1");
}

TEST_F(ExprTest, MathOperatorCommands)
{
    static const ScriptCase rows[] = {
        {"::mox::mathop::/ 4", MOX_OK, "0.25", nullptr},
        {"::mox::mathop::- 4", MOX_OK, "-4", nullptr},
        {"::mox::mathop::- 1 2 3", MOX_OK, "-4", nullptr},
        {"::mox::mathop::+", MOX_OK, "0", nullptr},
        {"::mox::mathop::+ 1 2 3", MOX_OK, "6", nullptr},
        {"::mox::mathop::+ abc", MOX_ERROR, "can't use non-numeric string as operand of \"+\"", nullptr},
        {"::mox::mathop::** 2 3 2", MOX_OK, "512", nullptr},
        {"::mox::mathop::< 1", MOX_OK, "1", nullptr},
        {"::mox::mathop::< 1 2 3", MOX_OK, "1", nullptr},
        {"::mox::mathop::< 1 3 2", MOX_OK, "0", nullptr},
        {"::mox::mathop::eq a a a", MOX_OK, "1", nullptr},
        {"::mox::mathop::% 7 -2", MOX_OK, "-1", nullptr},
        {"::mox::mathop::in b {a b}", MOX_OK, "1", nullptr},
        {"::mox::mathop::~ 0", MOX_OK, "-1", nullptr},
        {"::mox::mathop::! 0", MOX_OK, "1", nullptr},
        {"::mox::mathop::& 12 10 8", MOX_OK, "8", nullptr},
        {"set v 5; ::mox::mathop::+ $v 1; set v", MOX_OK, "5", nullptr},
    };
    CHECK_ROWS(rows);
}

TEST_F(ExprTest, ExprValuesKeepTheirParseAndResultsStayExact)
{
    Mox_Obj *exprObj = Mox_NewStringObj("$n * 2", -1);
    Mox_IncrRefCount(exprObj);
    for (int n = 1; n <= 3; n++) {
        Mox_SetVar2Ex(interp, "n", nullptr, Mox_NewIntObj(n), 0);
        long value;
        ASSERT_EQ(Mox_ExprLongObj(interp, exprObj, &value), MOX_OK);
        EXPECT_EQ(value, 2 * n);
        EXPECT_STREQ(exprObj->type->name, "exprcode");
    }
    Mox_DecrRefCount(exprObj);
}

TEST_F(ExprTest, ExprObjGetters)
{
    struct Row {
        const char *expression;
        int boolean;
        double number;
    };
    static const Row rows[] = {{"1 + 1", 1, 2.0}, {"0.5 * 0", 0, 0.0}, {"2**70 - 2**70 + 3", 1, 3.0}};
    for (const Row &row : rows) {
        Mox_Obj *exprObj = Mox_NewStringObj(row.expression, -1);
        Mox_IncrRefCount(exprObj);
        int boolean;
        double number;
        EXPECT_EQ(Mox_ExprBooleanObj(interp, exprObj, &boolean), MOX_OK) << row.expression;
        EXPECT_EQ(boolean, row.boolean) << row.expression;
        EXPECT_EQ(Mox_ExprDoubleObj(interp, exprObj, &number), MOX_OK) << row.expression;
        EXPECT_EQ(number, row.number) << row.expression;
        Mox_Obj *resultObj = nullptr;
        EXPECT_EQ(Mox_ExprObj(interp, exprObj, &resultObj), MOX_OK);
        ASSERT_NE(resultObj, nullptr);
        EXPECT_EQ(resultObj->refCount, 1);
        Mox_DecrRefCount(resultObj);
        Mox_DecrRefCount(exprObj);
    }
    Mox_Obj *badObj = Mox_NewStringObj("\"abc\"", -1);
    Mox_IncrRefCount(badObj);
    int boolean;
    EXPECT_EQ(Mox_ExprBooleanObj(interp, badObj, &boolean), MOX_ERROR);
    EXPECT_STREQ(Mox_GetStringResult(interp), "expected boolean value but got \"abc\"");
    long value;
    EXPECT_EQ(Mox_ExprLongObj(interp, badObj, &value), MOX_ERROR);
    Mox_DecrRefCount(badObj);
    Mox_Obj *doubleObj = Mox_NewStringObj("7.9", -1);
    Mox_IncrRefCount(doubleObj);
    EXPECT_EQ(Mox_ExprLongObj(interp, doubleObj, &value), MOX_OK);
    EXPECT_EQ(value, 7);
    Mox_DecrRefCount(doubleObj);
}

TEST_F(ExprTest, StringForms)
{
    long longValue;
    double doubleValue;
    int boolValue;
    EXPECT_EQ(Mox_ExprLong(interp, "6 * 7", &longValue), MOX_OK);
    EXPECT_EQ(longValue, 42);
    EXPECT_EQ(Mox_ExprDouble(interp, "1 / 4.0", &doubleValue), MOX_OK);
    EXPECT_EQ(doubleValue, 0.25);
    EXPECT_EQ(Mox_ExprBoolean(interp, "\"yes\"", &boolValue), MOX_OK);
    EXPECT_EQ(boolValue, 1);
    EXPECT_EQ(Mox_ExprString(interp, "2**70"), MOX_OK);
    EXPECT_STREQ(Mox_GetStringResult(interp), "1180591620717411303424");
    EXPECT_EQ(Mox_ExprString(interp, "1 +"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetStringResult(interp), "missing operand at _@_\nin expression \"1 +_@_\"");
}

TEST_F(ExprTest, DeepNestingNeedsNoNativeStack)
{
    std::string text(20000, '(');
    text += "1";
    text += std::string(20000, ')');
    for (int i = 0; i < 5000; i++) {
        text += "+1";
    }
    EvalOutcome outcome = Eval("expr {" + text + "}");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "5001");
}

TEST(ExprDeathTest, CompareTwoNumbersRejectsNonNumbers)
{
    Mox_Obj *textObj = Mox_NewStringObj("abc", -1);
    Mox_Obj *oneObj = Mox_NewIntObj(1);
    EXPECT_DEATH((void)MoxCompareTwoNumbers(textObj, oneObj), "unexpected number type");
    Mox_IncrRefCount(textObj);
    Mox_DecrRefCount(textObj);
    Mox_IncrRefCount(oneObj);
    Mox_DecrRefCount(oneObj);
}

// Texts built from expression fragments, glued at random: each one either
// evaluates or fails with a message, and never disturbs the interpreter.
TEST_F(ExprTest, FragmentSoupEitherEvaluatesOrReports)
{
    static const char *fragments[] = {"1", "0x1F", "2.5", "-", "+", "*", "**", "/", "%", "(", ")", "?", ":", ",",
        "&&", "||", "<<", ">>", "==", "!=", " eq ", " in ", "!", "~", "$x", "[set x]", "\"a$x\"", "{b}", "abs(",
        "max(", "sin", "Inf", "NaN", "true", "=", "#", "$", "[", "\"", "{", "9223372036854775807", "2**70", "é",
        "08", "0b2", " ", "1e400", "-0.0", "&", "|", "^", "<", ">="};
    Eval("set x 3");
    uint32_t state = 12345;
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int pieces = 1 + static_cast<int>(state % 9);
        for (int i = 0; i < pieces; i++) {
            state = state * 1103515245 + 12345;
            text += fragments[(state >> 16) % (sizeof(fragments) / sizeof(fragments[0]))];
        }
        Mox_Obj *exprObj = Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
        Mox_IncrRefCount(exprObj);
        Mox_Obj *resultObj = nullptr;
        int code = Mox_ExprObj(interp, exprObj, &resultObj);
        if (code == MOX_OK) {
            ASSERT_NE(resultObj, nullptr) << text;
            Mox_DecrRefCount(resultObj);
        } else {
            EXPECT_EQ(code, MOX_ERROR) << text;
            EXPECT_STRNE(Mox_GetStringResult(interp), "") << text;
        }
        Mox_DecrRefCount(exprObj);
    }
    EXPECT_EQ(Var("x"), "3");
}

// The token form: kind, text and component count of every token.
static std::string TokenForm(Mox_Parse *parsePtr)
{
    std::string out;
    for (int i = 0; i < parsePtr->tokenCount; i++) {
        const Mox_Token &token = parsePtr->tokens[i];
        out += std::to_string(token.kind) + ":" + std::string(token.start, token.length) + ":"
                + std::to_string(token.componentCount) + " ";
    }
    return out;
}

TEST_F(ExprTest, TokenForm)
{
    static const struct {
        const char *expression;
        const char *tokens;
    } rows[] = {
        {"1+2", "64:1+2:5 128:+:0 64:1:1 4:1:0 64:2:1 4:2:0 "},
        {"-$x", "64:-$x:4 128:-:0 64:$x:2 32:$x:1 4:x:0 "},
        {" (1) ", "64:1:1 4:1:0 "},
        {"sin($x, 2)", "64:sin($x, 2):6 128:sin:0 64:$x:2 32:$x:1 4:x:0 64:2:1 4:2:0 "},
        {"rand()", "64:rand():1 128:rand:0 "},
        {"$a?\"b\":{c}", "64:$a?\"b\":{c}:8 128:?:0 64:$a:2 32:$a:1 4:a:0 64:\"b\":1 4:b:0 64:{c}:1 4:c:0 "},
        {"[f] ** 2", "64:[f] ** 2:5 128:**:0 64:[f]:1 16:[f]:0 64:2:1 4:2:0 "},
    };
    for (const auto &row : rows) {
        Mox_Parse parse;
        ASSERT_EQ(Mox_ParseExpr(interp, row.expression, -1, &parse), MOX_OK) << row.expression;
        EXPECT_EQ(TokenForm(&parse), row.tokens) << row.expression;
        Mox_FreeParse(&parse);
    }
    Mox_Parse parse;
    EXPECT_EQ(Mox_ParseExpr(interp, "1 +", -1, &parse), MOX_ERROR);
    EXPECT_EQ(parse.tokenCount, 0);
    EXPECT_STREQ(Mox_GetStringResult(interp), "missing operand at _@_\nin expression \"1 +_@_\"");
}
