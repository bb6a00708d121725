// Expressions through the C interface: the Mox_Expr* functions, the token
// form, cached parses, allocation failures and texts without a spare byte.
// The operators, math functions and messages are tabled in tests/expr.test.
#include "interpFixture.h"

#include "moxArith.h"
#include "moxExpr.h"

using ExprTest = InterpTest;

// A syntax error adds a line to errorInfo with an excerpt of the expression. The expected excerpt
// holds the first 22 bytes, five groups of "N + " at 4 bytes each, then "6" and the space after
// it, followed by three dots.
TEST_F(ExprTest, ParseErrorInformation)
{
    // The trailing "+" has no right operand, so the failure comes from parsing and nothing is
    // evaluated.
    EvalOutcome outcome = Eval("expr {1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 +}");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_NE(outcome.errorInfo.find("\n    (parsing expression \"1 + 2 + 3 + 4 + 5 + 6 ...\")"), std::string::npos)
            << outcome.errorInfo;
}

TEST_F(ExprTest, RandomNumbersFollowTheSeed)
{
    // Park-Miller from seed 1: 16807 / 2147483647.
    EvalOutcome first = Eval("expr {srand(1)}");
    // The rand() below continues from this seed, so a failed srand stops the test here instead of
    // causing a second, misleading mismatch.
    ASSERT_EQ(first.code, MOX_OK);
    EXPECT_EQ(first.result, "7.826369259425611e-6");
    EvalOutcome next = Eval("expr {rand()}");
    // This is the second step of the sequence: 16807 * 16807 = 282475249, still below the modulus,
    // divided by 2147483647.
    EXPECT_EQ(next.result, "0.13153778814316625");
    // 0 and 2147483647 are replaced by themselves XOR 123459876.
    EXPECT_EQ(Eval("expr {srand(0)}").result, Eval("expr {srand(123459876)}").result);
    // The right side computes the replacement seed inside the expression itself, so both calls
    // must start the generator from the same state.
    EXPECT_EQ(Eval("expr {srand(2147483647)}").result, Eval("expr {srand(2147483647 ^ 123459876)}").result);
    // The two rand() calls draw two successive values, so the lower bound is tested on one and the
    // upper bound on the next.
    EvalOutcome unseeded = Eval("expr {rand() > 0 && rand() < 1}");
    EXPECT_EQ(unseeded.result, "1");
}

// One expression object is evaluated three times while n changes. The parse may be reused, but the
// value must be computed afresh: n = 1, 2, 3 gives 2, 4, 6.
TEST_F(ExprTest, ExprValuesKeepTheirParseAndResultsStayExact)
{
    Mox_Obj *exprObj = Mox_NewStringObj("$n * 2", -1);
    // This reference keeps the object, and with it the cached parse, alive over all three rounds.
    Mox_IncrRefCount(exprObj);
    for (int n = 1; n <= 3; n++) {
        Mox_SetVar2Ex(interp, "n", nullptr, Mox_NewIntObj(n), 0);
        long value;
        ASSERT_EQ(Mox_ExprLongObj(interp, exprObj, &value), MOX_OK);
        EXPECT_EQ(value, 2 * n);
        // The type name shows that the object still carries the parsed form after evaluation and
        // was not converted to something else by reading the long result.
        EXPECT_STREQ(exprObj->type->name, "exprcode");
    }
    Mox_DecrRefCount(exprObj);
}

// Each row runs the same object through the boolean, double and object getters, so later calls
// start from whatever form the earlier ones left in it.
TEST_F(ExprTest, ExprObjGetters)
{
    struct Row {
        const char *expression;
        int boolean;
        double number;
    };
    // The last row passes through 2**70, which needs more than 64 bits, and comes back to 3; the
    // getters must accept a result whose intermediate values were wide.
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
        // The result arrives with exactly one reference, which belongs to the caller and is
        // released below.
        EXPECT_EQ(resultObj->refCount, 1);
        Mox_DecrRefCount(resultObj);
        Mox_DecrRefCount(exprObj);
    }
    // The inner quotes belong to the expression, so it parses as a string operand and evaluates to
    // abc. The errors below therefore come from converting the result, not from parsing.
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
    // Reading a real result as a long drops the fraction: 7.9 gives 7, not 8.
    EXPECT_EQ(value, 7);
    Mox_DecrRefCount(doubleObj);
}

// The long, double and boolean forms deliver the value through a pointer, while Mox_ExprString
// leaves it in the interpreter result, where the error message also goes on failure.
TEST_F(ExprTest, StringForms)
{
    long longValue;
    double doubleValue;
    int boolValue;
    EXPECT_EQ(Mox_ExprLong(interp, "6 * 7", &longValue), MOX_OK);
    EXPECT_EQ(longValue, 42);
    EXPECT_EQ(Mox_ExprDouble(interp, "1 / 4.0", &doubleValue), MOX_OK);
    EXPECT_EQ(doubleValue, 0.25);
    // The quotes make yes a string operand, which the boolean form then accepts as a true value.
    EXPECT_EQ(Mox_ExprBoolean(interp, "\"yes\"", &boolValue), MOX_OK);
    EXPECT_EQ(boolValue, 1);
    EXPECT_EQ(Mox_ExprString(interp, "2**70"), MOX_OK);
    EXPECT_STREQ(Mox_GetStringResult(interp), "1180591620717411303424");
    EXPECT_EQ(Mox_ExprString(interp, "1 +"), MOX_ERROR);
    EXPECT_STREQ(Mox_GetStringResult(interp), "missing operand at _@_\nin expression \"1 +_@_\"");
}

// A parser or evaluator that recursed once per level would use up the native stack here. The text
// is deep in two ways: 20000 nested parentheses around a single 1, then a chain of 5000 additions.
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
    // The parenthesised 1 plus 5000 further ones.
    EXPECT_EQ(outcome.result, "5001");
    Mox_Parse parse;
    ASSERT_EQ(Mox_ParseExpr(interp, text.c_str(), static_cast<int>(text.size()), &parse), MOX_OK);
    // The parentheses add no tokens, so the count is 10000 + 10002 = 20002 whatever the nesting
    // depth.
    EXPECT_EQ(parse.tokenCount, 2 * 5000 + 2 * 5001);  // per "+": subexpression and operator; per leaf: two
    // The first token is the whole expression, and its component count takes in all tokens below
    // it at any depth, here 20001.
    EXPECT_EQ(parse.tokens[0].componentCount, parse.tokenCount - 1);
    Mox_FreeParse(&parse);
}

// EXPECT_DEATH runs the call in a child process, so the panic leaves the objects of this process
// untouched and they still have to be released here.
TEST(ExprDeathTest, CompareTwoNumbersRejectsNonNumbers)
{
    Mox_Obj *textObj = Mox_NewStringObj("abc", -1);
    Mox_Obj *oneObj = Mox_NewIntObj(1);
    EXPECT_DEATH((void)MoxCompareTwoNumbers(textObj, oneObj), "unexpected number type");
    // New objects start with no references; raising the count to one and dropping it again is what
    // frees them.
    Mox_IncrRefCount(textObj);
    Mox_DecrRefCount(textObj);
    Mox_IncrRefCount(oneObj);
    Mox_DecrRefCount(oneObj);
}

// Texts built from expression fragments, glued at random: each one either
// evaluates or fails with a message, and never disturbs the interpreter.
TEST_F(ExprTest, FragmentSoupEitherEvaluatesOrReports)
{
    // The pieces mix complete operands, operators, openers without their closers, numbers at the
    // edge of a range and characters that start no valid token, so most of the parser's error
    // paths can be reached.
    static const char *fragments[] = {"1", "0x1F", "2.5", "-", "+", "*", "**", "/", "%", "(", ")", "?", ":", ",",
        "&&", "||", "<<", ">>", "==", "!=", " eq ", " in ", "!", "~", "$x", "[set x]", "\"a$x\"", "{b}", "abs(",
        "max(", "sin", "Inf", "NaN", "true", "=", "#", "$", "[", "\"", "{", "9223372036854775807", "2**70", "é",
        "08", "0b2", " ", "1e400", "-0.0", "&", "|", "^", "<", ">="};
    Eval("set x 3");
    // The fixed start value makes every run build the same texts, so a failure can be reproduced.
    uint32_t state = 12345;
    for (int round = 0; round < 3000; round++) {
        std::string text;
        // The generator state left by the previous round picks 1 to 9 pieces. In the first round
        // 12345 % 9 is 6, which gives 7 pieces.
        int pieces = 1 + static_cast<int>(state % 9);
        for (int i = 0; i < pieces; i++) {
            state = state * 1103515245 + 12345;
            // The low bits of a generator modulo 2^32 repeat after short periods, so the index is
            // taken from the upper half of the state.
            text += fragments[(state >> 16) % (sizeof(fragments) / sizeof(fragments[0]))];
        }
        Mox_Obj *exprObj = Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
        Mox_IncrRefCount(exprObj);
        Mox_Obj *resultObj = nullptr;
        int code = Mox_ExprObj(interp, exprObj, &resultObj);
        if (code == MOX_OK) {
            // Success must hand over an object holding a reference, which is dropped next; on
            // failure there is nothing to release.
            ASSERT_NE(resultObj, nullptr) << text;
            Mox_DecrRefCount(resultObj);
        } else {
            EXPECT_EQ(code, MOX_ERROR) << text;
            EXPECT_STRNE(Mox_GetStringResult(interp), "") << text;
        }
        Mox_DecrRefCount(exprObj);
    }
    // The fragments only read x, so any other value here means that some evaluation disturbed the
    // interpreter's variables.
    EXPECT_EQ(Var("x"), "3");
}

// The token form: kind, text and component count of every token.
static std::string TokenForm(Mox_Parse *parsePtr)
{
    std::string out;
    for (int i = 0; i < parsePtr->tokenCount; i++) {
        const Mox_Token &token = parsePtr->tokens[i];
        // Each token is written as "kind:text:count ". The text is cut out by the token's own
        // length, because a token points into the expression and is not terminated there.
        out += std::to_string(token.kind) + ":" + std::string(token.start, token.length) + ":"
                + std::to_string(token.componentCount) + " ";
    }
    return out;
}

TEST_F(ExprTest, TokenForm)
{
    // Tokens stand in prefix order, and a count covers all descendants, not just direct children.
    // For "-$x" the outer 64 has count 4: the operator 128, the operand's 64, its 32 and the name
    // under 4. Outer parentheses and blanks leave no trace, as " (1) " shows, and a function name
    // takes the operator's place, followed by its arguments.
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
    // A failed parse must not leave a partial token list behind.
    EXPECT_EQ(parse.tokenCount, 0);
    EXPECT_STREQ(Mox_GetStringResult(interp), "missing operand at _@_\nin expression \"1 +_@_\"");
}

// The node array: a failed first allocation is the parse's own error; a
// failed growth retries with smaller steps.
TEST_F(ExprTest, NodeArrayAllocationFailures)
{
    struct Row {
        int64_t failAt;
        int code;
        const char *message;
    };
    static const Row rows[] = {
        {0, MOX_ERROR, "not enough memory to parse expression\nin expression \"----------------------...\""},
        {1, MOX_OK, ""},
    };
    // A hundred unary minus signs before one operand make a tree large enough that the node array
    // has to grow beyond its first allocation, which the second row depends on.
    std::string text(100, '-');
    text += "1";
    for (const Row &row : rows) {
        Mox_Obj *litListObj = Mox_NewListObj(0, nullptr);
        Mox_Obj *funcListObj = Mox_NewListObj(0, nullptr);
        Mox_IncrRefCount(litListObj);
        Mox_IncrRefCount(funcListObj);
        // Clears the message of the previous row, since the successful row expects an empty
        // result.
        Mox_ResetResult(interp);
        Mox_Parse parse;
        ExprNode *nodes = nullptr;
        int numNodes = 0;
        // Armed only after the lists exist and switched off with -1 right after the parse, so the
        // countdown meets the parser's allocations and not those of the setup or the checks.
        MoxSetAllocFailure(row.failAt);
        int code = MoxParseExprTree(interp, text.c_str(), static_cast<int>(text.size()), &nodes, &numNodes,
                litListObj, funcListObj, &parse, false);
        MoxSetAllocFailure(-1);
        EXPECT_EQ(code, row.code) << row.failAt;
        EXPECT_STREQ(Mox_GetStringResult(interp), row.message) << row.failAt;
        if (code == MOX_OK) {
            EXPECT_EQ(numNodes, 101);
            // On success the node array belongs to the caller and is freed separately from the
            // parse.
            MoxpFree(nodes);
        } else {
            EXPECT_STREQ(Mox_GetString(interp->errorCode), "MOX PARSE EXPR NOMEM");
        }
        Mox_FreeParse(&parse);
        Mox_DecrRefCount(litListObj);
        Mox_DecrRefCount(funcListObj);
    }
}

// A length that cuts a character short: the parse stays inside the text.
TEST_F(ExprTest, ParseStaysInsideTheGivenLength)
{
    // Each text ends in a character of two or three bytes. The loop drops the last byte, so
    // "1+\xE2\x82\xAC" with its 5 bytes is passed as 4 and stops after \x82.
    static const char *texts[] = {"1+\xC3\xA9", "1+\xE2\x82\xAC", "\xE2\x82\xAC", "ab\xC3\xA9"};
    for (const char *text : texts) {
        int length = static_cast<int>(strlen(text));
        char *copy = static_cast<char *>(malloc(length - 1));  // no spare byte: an overread traps under ASan
        memcpy(copy, text, length - 1);
        Mox_Parse parse;
        EXPECT_EQ(Mox_ParseExpr(interp, copy, length - 1, &parse), MOX_ERROR) << text;
        // The message quotes the expression, so building it must respect the given length as well.
        EXPECT_NE(std::string(Mox_GetStringResult(interp)).find("in expression"), std::string::npos) << text;
        Mox_FreeParse(&parse);
        free(copy);
    }
}
