// The script parser: character classes, token layout, errors, completeness.
#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

namespace {

// Renders tokens as KIND<components>"text", one per token, space separated.
std::string Render(const Mox_Token *tokens, int count)
{
    std::string out;
    for (int index = 0; index < count; index++) {
        const Mox_Token &token = tokens[index];
        // A kind missing from the switch prints as "?", which shows up as a mismatch in the
        // comparison and is not skipped silently.
        const char *kind = "?";
        switch (token.kind) {
        case MOX_TOKEN_WORD: kind = "W"; break;
        case MOX_TOKEN_SIMPLE_WORD: kind = "S"; break;
        case MOX_TOKEN_TEXT: kind = "T"; break;
        case MOX_TOKEN_BACKSLASH: kind = "B"; break;
        case MOX_TOKEN_COMMAND: kind = "C"; break;
        case MOX_TOKEN_VARIABLE: kind = "V"; break;
        case MOX_TOKEN_EXPAND_WORD: kind = "X"; break;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += kind;
        // A count of zero is left out, so plain text prints as T"a" while a word with one
        // component prints as S1"a".
        if (token.componentCount != 0) {
            out += std::to_string(token.componentCount);
        }
        out += '"';
        // Tokens point into the script and are not null-terminated, so the length must be used. It
        // also keeps embedded null bytes.
        out.append(token.start, token.length);
        out += '"';
    }
    return out;
}

// Copies the result by length, so null bytes survive and the text stays valid after a later call
// replaces the interpreter's result.
std::string ResultText(Mox_Interp *interp)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(Mox_GetObjResult(interp), &length);
    return std::string(bytes, length);
}

// Each test gets a fresh interpreter. The parse record is filled in by the call under test: after
// a successful parse the test must free it, while a failed one has already released its tokens.
class MoxParse : public ::testing::Test {
protected:
    void SetUp() override { interp = Mox_CreateInterp(); }
    void TearDown() override { Mox_DeleteInterp(interp); }
    Mox_Interp *interp = nullptr;
    Mox_Parse parse;
};

// A row with null tokens expects the parse to fail; its wordCount of -1 is then not looked at.
// Token text follows the format of Render.
struct LayoutCase {
    const char *script;
    int wordCount;
    const char *tokens;
};

// Each substitution rule and how braces, quotes, comments and
// backslash-newlines change it.
const LayoutCase layoutCases[] = {
    {"set a 1", 3, R"~(S1"set" T"set" S1"a" T"a" S1"1" T"1")~"},
    {"  set\ta\v\f\r1  ", 3, R"~(S1"set" T"set" S1"a" T"a" S1"1" T"1")~"},
    {"puts $", 2, R"~(S1"puts" T"puts" S1"$" T"$")~"},
    {"puts $ x", 3, R"~(S1"puts" T"puts" S1"$" T"$" S1"x" T"x")~"},
    {"puts $::a::b", 2, R"~(S1"puts" T"puts" W2"$::a::b" V1"$::a::b" T"::a::b")~"},
    {"puts $a:b", 2, R"~(S1"puts" T"puts" W3"$a:b" V1"$a" T"a" T":b")~"},
    {"puts $a:::b", 2, R"~(S1"puts" T"puts" W2"$a:::b" V1"$a:::b" T"a:::b")~"},
    {"puts $(x)", 2, R"~(S1"puts" T"puts" W3"$(x)" V2"$(x)" T"" T"x")~"},
    {"puts ${a b}", 2, R"~(S1"puts" T"puts" W2"${a b}" V1"${a b}" T"a b")~"},
    {"puts ${a$[}x", 2, R"~(S1"puts" T"puts" W3"${a$[}x" V1"${a$[}" T"a$[" T"x")~"},
    {"puts $a($b,[c])", 2,
            R"~(S1"puts" T"puts" W6"$a($b,[c])" V5"$a($b,[c])" T"a" V1"$b" T"b" T"," C"[c]")~"},
    {"puts $a(\\))", 2, R"~(S1"puts" T"puts" W3"$a(\))" V2"$a(\))" T"a" B"\)")~"},
    {"puts $\xc5\x81", 2, "S1\"puts\" T\"puts\" W2\"$\xc5\x81\" T\"$\" T\"\xc5\x81\""},
    {"a [b [c]] d", 3, R"~(S1"a" T"a" W1"[b [c]]" C"[b [c]]" S1"d" T"d")~"},
    {"a x[b]y", 2, R"~(S1"a" T"a" W3"x[b]y" T"x" C"[b]" T"y")~"},
    {"a [b ] c]", 3, R"~(S1"a" T"a" W1"[b ]" C"[b ]" S1"c]" T"c]")~"},
    {"a [b; c\nd]", 2, "S1\"a\" T\"a\" W1\"[b; c\nd]\" C\"[b; c\nd]\""},
    {"a \"b $c [d] \\n\"", 2, R"~(S1"a" T"a" W7""b $c [d] \n"" T"b " V1"$c" T"c" T" " C"[d]" T" " B"\n")~"},
    {"a \"x\\\ny\"", 2, "S1\"a\" T\"a\" W3\"\"x\\\ny\"\" T\"x\" B\"\\\n\" T\"y\""},
    {"a \"\"", 2, R"~(S1"a" T"a" S1"""" T"")~"},
    {"a \"{$b}\"", 2, R"~(S1"a" T"a" W4""{$b}"" T"{" V1"$b" T"b" T"}")~"},
    {"a {$b [c] \\n}", 2, R"~(S1"a" T"a" S1"{$b [c] \n}" T"$b [c] \n")~"},
    {"a {b {c} d}", 2, R"~(S1"a" T"a" S1"{b {c} d}" T"b {c} d")~"},
    {"a {b\\}c}", 2, R"~(S1"a" T"a" S1"{b\}c}" T"b\}c")~"},
    {"a {}", 2, R"~(S1"a" T"a" S1"{}" T"")~"},
    {"a {b\\\n  c}", 2, "S1\"a\" T\"a\" W3\"{b\\\n  c}\" T\"b\" B\"\\\n  \" T\"c\""},
    {"a {\\\n}", 2, "S1\"a\" T\"a\" W1\"{\\\n}\" B\"\\\n\""},
    {"a\\\n   b", 2, R"~(S1"a" T"a" S1"b" T"b")~"},
    {"a b\\\n", 2, R"~(S1"a" T"a" S1"b" T"b")~"},
    {"\\\nb", 1, R"~(S1"b" T"b")~"},
    {"a \\x41\\101\\u00e9", 2, R"~(S1"a" T"a" W3"\x41\101\u00e9" B"\x41" B"\101" B"\u00e9")~"},
    {"a \\x4142", 2, R"~(S1"a" T"a" W2"\x4142" B"\x41" T"42")~"},
    {"a \\400", 2, R"~(S1"a" T"a" W2"\400" B"\40" T"0")~"},
    {"a \\U0001F600x", 2, R"~(S1"a" T"a" W2"\U0001F600x" B"\U0001F600" T"x")~"},
    {"a \\q \\", 3, R"~(S1"a" T"a" W1"\q" B"\q" S1"\" T"\")~"},
    {"a x#y #z", 3, R"~(S1"a" T"a" S1"x#y" T"x#y" S1"#z" T"#z")~"},
    {"a b; c", 2, R"~(S1"a" T"a" S1"b" T"b")~"},
    {"a b]", 2, R"~(S1"a" T"a" S1"b]" T"b]")~"},
    {"a \"b\"", 2, R"~(S1"a" T"a" S1""b"" T"b")~"},
    {"", 0, ""},
    {"   \n", 0, ""},
    // Expansion prefix.
    {"set a {*}", 3, R"~(S1"set" T"set" S1"a" T"a" S1"{*}" T"*")~"},
    {"set a {*} b", 4, R"~(S1"set" T"set" S1"a" T"a" S1"{*}" T"*" S1"b" T"b")~"},
    {"set a {*};", 3, R"~(S1"set" T"set" S1"a" T"a" S1"{*}" T"*")~"},
    {"set a {*}\\\nb", 4, R"~(S1"set" T"set" S1"a" T"a" S1"{*}" T"*" S1"b" T"b")~"},
    {"cmd {*}{a b {c d}}", 4, R"~(S1"cmd" T"cmd" S1"a" T"a" S1"b" T"b" S1"{c d}" T"c d")~"},
    {"cmd {*}{a \"b c\" {}} z", 5,
            R"~(S1"cmd" T"cmd" S1"a" T"a" S1""b c"" T"b c" S1"{}" T"" S1"z" T"z")~"},
    {"cmd {*}{}", 1, R"~(S1"cmd" T"cmd")~"},
    {"cmd {*}{ } x", 2, R"~(S1"cmd" T"cmd" S1"x" T"x")~"},
    {"cmd {*}\"a  b\"", 3, R"~(S1"cmd" T"cmd" S1"a" T"a" S1"b" T"b")~"},
    {"cmd {*}abc", 2, R"~(S1"cmd" T"cmd" S1"abc" T"abc")~"},
    {"cmd {*}$x", 2, R"~(S1"cmd" T"cmd" X2"{*}$x" V1"$x" T"x")~"},
    {"cmd {*}{a \\x b}", 2, R"~(S1"cmd" T"cmd" X1"{*}{a \x b}" T"a \x b")~"},
    {"cmd {*}{a {b}c}", 2, R"~(S1"cmd" T"cmd" X1"{*}{a {b}c}" T"a {b}c")~"},
    {"cmd {*}{{a}{b}}", 2, R"~(S1"cmd" T"cmd" X1"{*}{{a}{b}}" T"{a}{b}")~"},
    {"cmd {*}{*}", 2, R"~(S1"cmd" T"cmd" S1"*" T"*")~"},
    {"cmd {*}{*}x", -1, nullptr},
    {"cmd {**}x", -1, nullptr},
    {"cmd {x}{*}", -1, nullptr},
};

// Component counts include nested tokens: "$a:b" is W3 because it holds the variable, the
// variable's name and the text ":b". A literal list after {*} is split while parsing, so "cmd
// {*}{a b {c d}}" already has four words, whereas "{*}$x" stays a single X token since its value
// is not known yet.
TEST_F(MoxParse, TokenLayout)
{
    for (const LayoutCase &row : layoutCases) {
        SCOPED_TRACE(row.script);
        int code = Mox_ParseCommand(interp, row.script, -1, 0, &parse);
        if (row.tokens == nullptr) {
            EXPECT_EQ(code, MOX_ERROR);
            // There is nothing to free here, because a failed parse has released its tokens.
            continue;
        }
        ASSERT_EQ(code, MOX_OK) << ResultText(interp);
        EXPECT_EQ(parse.wordCount, row.wordCount);
        EXPECT_EQ(Render(parse.tokens, parse.tokenCount), row.tokens);
        // Hops from word to word by skipping each word's components, and must land exactly on
        // tokenCount. For "set a 1" the index goes 0, 2, 4, 6 over six tokens. A count that is too
        // large or too small would end elsewhere or find too many words.
        int covered = 0;
        for (int index = 0, words = 0; index < parse.tokenCount; words++) {
            EXPECT_LT(words, parse.wordCount);
            index += 1 + parse.tokens[index].componentCount;
            covered = index;
        }
        EXPECT_EQ(covered, parse.tokenCount);
        Mox_FreeParse(&parse);
    }
}

TEST_F(MoxParse, EmbeddedNulIsText)
{
    const char script[] = "a b\0c";
    // The length is given as 5 because -1 would measure the script up to its first null byte and
    // lose the "c". The null byte becomes a text token of its own, so the second word has three
    // components.
    ASSERT_EQ(Mox_ParseCommand(nullptr, script, 5, 0, &parse), MOX_OK);
    EXPECT_EQ(parse.wordCount, 2);
    const char expected[] = "S1\"a\" T\"a\" W3\"b\0c\" T\"b\" T\"\0\" T\"c\"";
    // Subtracting 1 drops just the final terminator; building the string from the bare pointer
    // would cut it at the embedded null.
    EXPECT_EQ(Render(parse.tokens, parse.tokenCount), std::string(expected, sizeof expected - 1));
    Mox_FreeParse(&parse);
}

// nested tells the parser that a close bracket ends the command. The command text includes the
// character that ended it, and terminatorText is the rest of the script starting at that
// character.
struct CommandCase {
    const char *script;
    int nested;
    const char *comment;  // text from commentBegin, or null for none
    const char *command;  // text of commandBegin..commandLength
    const char *terminatorText;
};

TEST_F(MoxParse, CommandBoundaries)
{
    // "a b; c" gives the command "a b;" with the terminator at "; c", so the next command begins
    // at commandBegin + commandLength. "a b] c" stops at the bracket when nested and runs to the
    // end when not. With no separator the terminator is the end of the script, which compares as
    // an empty string.
    const CommandCase cases[] = {
        {"a b; c", 0, nullptr, "a b;", "; c"},
        {"a b\nc", 0, nullptr, "a b\n", "\nc"},
        {"  a b", 0, nullptr, "a b", ""},
        {"# one\n  # two \\\n still\n\n  a\nb", 0, "# one\n  # two \\\n still\n", "a\n", "\nb"},
        {"#x", 0, "#x", "", ""},
        {"a b] c", 1, nullptr, "a b]", "] c"},
        {"a b] c", 0, nullptr, "a b] c", ""},
        {"# x\n]", 1, "# x\n", "]", "]"},
        {"a {b\n c}\nd", 0, nullptr, "a {b\n c}\n", "\nd"},
        {";", 0, nullptr, ";", ";"},
    };
    for (const CommandCase &row : cases) {
        SCOPED_TRACE(row.script);
        ASSERT_EQ(Mox_ParseCommand(interp, row.script, -1, row.nested, &parse), MOX_OK);
        if (row.comment == nullptr) {
            EXPECT_EQ(parse.commentBegin, nullptr);
            EXPECT_EQ(parse.commentLength, 0);
        } else {
            ASSERT_NE(parse.commentBegin, nullptr);
            EXPECT_EQ(std::string(parse.commentBegin, parse.commentLength), row.comment);
        }
        EXPECT_EQ(std::string(parse.commandBegin, parse.commandLength), row.command);
        EXPECT_STREQ(parse.terminator, row.terminatorText);
        EXPECT_EQ(parse.incomplete, 0);
        // These are pointer comparisons: the record refers to the caller's own buffer, which must
        // stay alive for as long as the record is used.
        EXPECT_EQ(parse.scriptBegin, row.script);
        EXPECT_EQ(parse.scriptEnd, row.script + strlen(row.script));
        Mox_FreeParse(&parse);
    }
}

// Running out of text before the close bracket is reported through incomplete, while the call
// itself succeeds. A caller parsing a nested script must therefore check the flag as well as the
// return code.
TEST_F(MoxParse, NestedCommandAtEndIsIncomplete)
{
    ASSERT_EQ(Mox_ParseCommand(nullptr, "  ", -1, 1, &parse), MOX_OK);
    EXPECT_EQ(parse.incomplete, 1);
    Mox_FreeParse(&parse);
}

// For a missing closer, terminatorOffset is the position of the opener; for extra characters it is
// the first extra one. In the script set a "x"y that is the y at 9, and in "set a {" the brace at
// 6. incomplete is 1 for the missing closers, which more input could supply, and 0 for extra
// characters, which it could not mend.
struct ErrorCase {
    const char *script;
    const char *message;
    int errorKind;
    int terminatorOffset;
    int incomplete;
};

const ErrorCase errorCases[] = {
    {"set a \"x\"y", "extra characters after close-quote", MOX_PARSE_QUOTE_EXTRA, 9, 0},
    {"set a {x}y", "extra characters after close-brace", MOX_PARSE_BRACE_EXTRA, 9, 0},
    {"set a {*}\"x\"y", "extra characters after close-quote", MOX_PARSE_QUOTE_EXTRA, 12, 0},
    {"set a {", "missing close-brace", MOX_PARSE_MISSING_BRACE, 6, 1},
    {"set a {b {c}", "missing close-brace", MOX_PARSE_MISSING_BRACE, 6, 1},
    {"proc p {} {\n    # {\n    puts x\n}", "missing close-brace: possible unbalanced brace in comment",
            MOX_PARSE_MISSING_BRACE, 10, 1},
    {"proc p {} {\n    x#{\n}", "missing close-brace", MOX_PARSE_MISSING_BRACE, 10, 1},
    {"proc p {} {\n    # x\n  {\n}", "missing close-brace", MOX_PARSE_MISSING_BRACE, 10, 1},
    {"puts $a(b", "missing )", MOX_PARSE_MISSING_PAREN, 7, 1},
    {"puts $a([b)] c", "missing )", MOX_PARSE_MISSING_PAREN, 7, 1},
    {"puts ${ab", "missing close-brace for variable name", MOX_PARSE_MISSING_VAR_BRACE, 6, 1},
    {"puts [foo", "missing close-bracket", MOX_PARSE_MISSING_BRACKET, 5, 1},
    {"puts [foo]]x [bar", "missing close-bracket", MOX_PARSE_MISSING_BRACKET, 13, 1},
    {"puts \"abc", "missing \"", MOX_PARSE_MISSING_QUOTE, 5, 1},
    {"puts \"a[b\"", "missing close-bracket", MOX_PARSE_MISSING_BRACKET, 7, 1},
    {"puts [a {b]", "missing close-brace", MOX_PARSE_MISSING_BRACE, 8, 1},
    {"puts [a {b}c]", "extra characters after close-brace", MOX_PARSE_BRACE_EXTRA, 11, 0},
    {"puts \"$a(\"", "missing )", MOX_PARSE_MISSING_PAREN, 8, 1},
};

// Nested errors name the innermost problem: "puts [a {b]" reports the brace at 8, not the bracket
// at 5. The hint about a comment appears for a brace after a # that starts a line, but not for
// "x#{" or for a brace on the line after the comment.
TEST_F(MoxParse, ErrorMessages)
{
    for (const ErrorCase &row : errorCases) {
        SCOPED_TRACE(row.script);
        ASSERT_EQ(Mox_ParseCommand(interp, row.script, -1, 0, &parse), MOX_ERROR);
        EXPECT_EQ(ResultText(interp), row.message);
        EXPECT_EQ(parse.errorKind, row.errorKind);
        EXPECT_EQ(parse.terminator - row.script, row.terminatorOffset);
        EXPECT_EQ(parse.incomplete, row.incomplete);
        // Tokens are already released; the command reaches to the end.
        EXPECT_EQ(parse.tokens, parse.inlineTokens);
        EXPECT_EQ(parse.tokenCount, 0);
        // After an error the command covers the rest of the script, so a caller that steps on by
        // commandLength does not resume in the middle of a broken command.
        EXPECT_EQ(parse.commandBegin + parse.commandLength, row.script + strlen(row.script));
        // Without an interpreter the same failure is reported by the record only.
        Mox_Parse quiet;
        ASSERT_EQ(Mox_ParseCommand(nullptr, row.script, -1, 0, &quiet), MOX_ERROR);
        EXPECT_EQ(quiet.errorKind, row.errorKind);
        // Both calls parsed the same buffer, so the pointers can be compared directly.
        EXPECT_EQ(quiet.terminator, parse.terminator);
    }
}

// A null pointer is refused when it comes with a length, but accepted with length 0, where it
// stands for an empty script with no words.
TEST_F(MoxParse, NullTextIsRefused)
{
    ASSERT_EQ(Mox_ParseCommand(interp, nullptr, 3, 0, &parse), MOX_ERROR);
    EXPECT_EQ(ResultText(interp), "can't parse a NULL pointer");
    ASSERT_EQ(Mox_ParseCommand(interp, nullptr, 0, 0, &parse), MOX_OK);
    EXPECT_EQ(parse.wordCount, 0);
    Mox_FreeParse(&parse);
}

TEST_F(MoxParse, ParsingStaysInsideTheGivenLength)
{
    // The bytes past the length would change every one of these parses.
    const struct {
        // Each limit falls inside a construct. With 6 bytes, "a $b(c)" ends before the close
        // parenthesis and fails, although the byte is there in memory. With 5 bytes, "a \x41"
        // yields an escape with the single digit 4.
        const char *text;
        int numBytes;
        const char *tokens;
    } cases[] = {
        {"a {b}c", 4, nullptr},
        {"a bc", 3, R"~(S1"a" T"a" S1"b" T"b")~"},
        {"a $b(c)", 6, nullptr},
        {"a \\x41", 5, R"~(S1"a" T"a" W1"\x4" B"\x4")~"},
        {"a \\u00e9", 5, R"~(S1"a" T"a" W1"\u0" B"\u0")~"},
        {"a \\\n  b", 5, R"~(S1"a" T"a")~"},
        {"a ${bc}", 5, nullptr},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        int code = Mox_ParseCommand(nullptr, row.text, row.numBytes, 0, &parse);
        if (row.tokens == nullptr) {
            EXPECT_EQ(code, MOX_ERROR);
            continue;
        }
        ASSERT_EQ(code, MOX_OK);
        EXPECT_EQ(Render(parse.tokens, parse.tokenCount), row.tokens);
        // The command's end must not go past the limit either, since callers use it as the start
        // of the next parse.
        EXPECT_LE(parse.commandBegin + parse.commandLength, row.text + row.numBytes);
        Mox_FreeParse(&parse);
    }
}

TEST_F(MoxParse, ManyWordsGrowTheTokenArray)
{
    std::string script = "cmd";
    for (int index = 0; index < 200; index++) {
        script += " w" + std::to_string(index) + "$v";
    }
    ASSERT_EQ(Mox_ParseCommand(interp, script.c_str(), -1, 0, &parse), MOX_OK);
    EXPECT_EQ(parse.wordCount, 201);
    // The first word takes 2 tokens, and each of the 200 others takes 4: the word, its text, the
    // variable and the variable's name. That makes 802, enough to move the tokens out of the
    // record's inline array.
    EXPECT_EQ(parse.tokenCount, 2 + 200 * 4);
    EXPECT_NE(parse.tokens, parse.inlineTokens);
    EXPECT_GE(parse.tokenCapacity, parse.tokenCount);
    // The last word starts at 2 + 199 * 4 = 798 and fills tokens 798 to 801. Checking it shows
    // that the contents survived the moves to larger arrays.
    EXPECT_EQ(Render(parse.tokens + 2 + 199 * 4, 4), R"~(W3"w199$v" T"w199" V1"$v" T"v")~");
    Mox_FreeParse(&parse);
    // Freeing also puts the record back on its inline array with the starting capacity, so no
    // pointer to the released block remains.
    EXPECT_EQ(parse.tokens, parse.inlineTokens);
    EXPECT_EQ(parse.tokenCapacity, MOX_NUM_STATIC_TOKENS);
}

// Substitutions nest, so a script can ask for any depth. The parser must stop at a limit with an
// ordinary error and not use up the call stack. The three shapes reach that limit through
// brackets, array indexes, and brackets inside quotes.
TEST_F(MoxParse, DeepNestingIsAnOrdinaryError)
{
    const int depth = 100000;
    const struct {
        std::string open;
        std::string close;
    } shapes[] = {{"[", "]"}, {"$a(", ")"}, {"\"[", "]\""}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.open);
        std::string deep;
        for (int index = 0; index < depth; index++) {
            deep += shape.open;
        }
        for (int index = 0; index < depth; index++) {
            deep += shape.close;
        }
        std::string script = "x " + deep;
        ASSERT_EQ(Mox_ParseCommand(interp, script.c_str(), -1, 0, &parse), MOX_ERROR);
        EXPECT_EQ(ResultText(interp), "too many nested substitutions");
        EXPECT_EQ(parse.errorKind, MOX_PARSE_NESTING);
        // Too much nesting cannot be mended by typing more, so the error is not marked incomplete
        // and the script counts as complete. Otherwise an interactive reader would go on waiting
        // for input.
        EXPECT_EQ(parse.incomplete, 0);
        EXPECT_EQ(Mox_CommandComplete(script.c_str()), 1);
    }
    std::string shallow = "x ";
    // One level fewer than the limit must still parse, which pins the boundary from the accepting
    // side. The whole run of brackets is a single word after "x", hence two words.
    for (int index = 0; index < MOX_MAX_PARSE_NESTING - 1; index++) {
        shallow += "[";
    }
    for (int index = 0; index < MOX_MAX_PARSE_NESTING - 1; index++) {
        shallow += "]";
    }
    ASSERT_EQ(Mox_ParseCommand(interp, shallow.c_str(), -1, 0, &parse), MOX_OK);
    EXPECT_EQ(parse.wordCount, 2);
    Mox_FreeParse(&parse);
}

// A dollar sign with no name after it yields the text "$" and still succeeds. A run of two or more
// colons belongs to the name, while a single one ends it: "$a::::b:c" stops before ":c". Bytes
// outside ASCII end a name too, and "${}" and "$()" show that an empty name is allowed in those
// forms.
TEST_F(MoxParse, VarNames)
{
    const struct {
        const char *text;
        int numBytes;
        const char *tokens;
    } cases[] = {
        {"$a(b)c", -1, R"~(V2"$a(b)" T"a" T"b")~"},
        {"$a", -1, R"~(V1"$a" T"a")~"},
        {"$", -1, R"~(T"$")~"},
        {"$-", -1, R"~(T"$")~"},
        {"$:a", -1, R"~(T"$")~"},
        {"$::", -1, R"~(V1"$::" T"::")~"},
        {"$a::::b:c", -1, R"~(V1"$a::::b" T"a::::b")~"},
        {"$\xc3\xa4x", -1, R"~(T"$")~"},
        {"$x\xc3\xa4", -1, R"~(V1"$x" T"x")~"},
        {"$abc", 3, R"~(V1"$ab" T"ab")~"},
        {"${}", -1, R"~(V1"${}" T"")~"},
        {"$()", -1, R"~(V2"$()" T"" T"")~"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        ASSERT_EQ(Mox_ParseVarName(interp, row.text, row.numBytes, &parse, 0), MOX_OK);
        EXPECT_EQ(Render(parse.tokens, parse.tokenCount), row.tokens);
        Mox_FreeParse(&parse);
    }
    // Empty text has no dollar sign to start from, so it is an error here, although an empty
    // script is fine for Mox_ParseCommand.
    EXPECT_EQ(Mox_ParseVarName(interp, "", -1, &parse, 0), MOX_ERROR);
    EXPECT_EQ(Mox_ParseVarName(interp, nullptr, 4, &parse, 0), MOX_ERROR);
}

TEST_F(MoxParse, AppendModeKeepsEarlierTokens)
{
    const char *text = "$a {b} \"c$d\"x";
    // The final 0 starts the record afresh. The two later calls pass 1 and add to it, so they
    // depend on this one having set it up, and a single free at the end covers all three.
    ASSERT_EQ(Mox_ParseVarName(interp, text, -1, &parse, 0), MOX_OK);
    const char *term;
    ASSERT_EQ(Mox_ParseBraces(interp, text + 3, -1, &parse, 1, &term), MOX_OK);
    // term is the position just after the closing character. The open brace is at 3 and the close
    // brace at 5, so term is 6, the space before the quoted string.
    EXPECT_EQ(term, text + 6);
    ASSERT_EQ(Mox_ParseQuotedString(interp, text + 7, -1, &parse, 1, &term), MOX_OK);
    EXPECT_STREQ(term, "x");
    EXPECT_EQ(Render(parse.tokens, parse.tokenCount), R"~(V1"$a" T"a" T"b" T"c" V1"$d" T"d")~");
    Mox_FreeParse(&parse);
}

// A backslashed brace does not count towards nesting, and the backslash stays in the text. A
// backslash-newline takes the blanks after it into one token, and two in a row give two tokens.
// "{}" still yields one empty text token, but a body that is just a backslash-newline yields no
// empty text beside it.
TEST_F(MoxParse, Braces)
{
    const struct {
        const char *text;
        const char *tokens;
        const char *after;
    } cases[] = {
        {"{}x", R"~(T"")~", "x"},
        {"{a{b}c}", R"~(T"a{b}c")~", ""},
        {"{a\\{}", R"~(T"a\{")~", ""},
        {"{a\\\n\t b}", "T\"a\" B\"\\\n\t \" T\"b\"", ""},
        {"{\\\n}", "B\"\\\n\"", ""},
        {"{a\\\n\\\nb}", "T\"a\" B\"\\\n\" B\"\\\n\" T\"b\"", ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        const char *term = nullptr;
        ASSERT_EQ(Mox_ParseBraces(interp, row.text, -1, &parse, 0, &term), MOX_OK);
        EXPECT_EQ(Render(parse.tokens, parse.tokenCount), row.tokens);
        EXPECT_STREQ(term, row.after);
        Mox_FreeParse(&parse);
    }
    const char *term;
    // The backslash-newline is the last thing in the text, so the scan must handle it at the very
    // edge and then still report the missing brace as incomplete.
    ASSERT_EQ(Mox_ParseBraces(interp, "{a\\\n", -1, &parse, 0, &term), MOX_ERROR);
    EXPECT_EQ(parse.incomplete, 1);
    EXPECT_EQ(ResultText(interp), "missing close-brace");
}

// An octal escape stops before it would exceed one byte: \400 is read as \40, a space, leaving the
// 0. \x takes at most two digits. \U00110000 gives up its last digit, as the full number is above
// 10FFFF, so 9 bytes are read, not 10. Code points above FFFF come out as the replacement
// character EF BF BD.
TEST(MoxParseBackslash, SequencesAndBounds)
{
    const struct {
        const char *text;
        int numBytes;
        // Values are compared as null-terminated strings. That works because a zero character is
        // written as the two bytes C0 80 and not as a raw null.
        const char *value;
        // The number of source bytes used, counting the backslash. A cut-off UTF-8 sequence uses
        // just its first byte, which is then encoded as a character of its own: E2 becomes C3 A2,
        // and 2 bytes are read.
        int numRead;
    } cases[] = {
        {"\\x41", -1, "A", 4},
        {"\\x4142", -1, "A", 4},
        {"\\xg", -1, "x", 2},
        {"\\101", -1, "A", 4},
        {"\\400", -1, " ", 3},
        {"\\u00e9", -1, "\xc3\xa9", 6},
        {"\\q", -1, "q", 2},
        {"\\n", -1, "\n", 2},
        {"\\", -1, "\\", 1},
        {"\\\n \t x", -1, " ", 5},
        {"\\x41", 3, "\x04", 3},
        {"\\u00e9", 5, "\x0e", 5},
        {"\\u00e9", 4, "\xc0\x80", 4},
        {"\\U1F600", 4, "\x1f", 4},
        {"\\\xc3\xa9", 2, "\xc3\x83", 2},
        {"\\\xc3\xa9", -1, "\xc3\xa9", 3},
        {"\\x41", 0, "", 0},
        {"\\a\\b", -1, "\a", 2},
        {"\\f", -1, "\f", 2},
        {"\\r", -1, "\r", 2},
        {"\\t", -1, "\t", 2},
        {"\\v", -1, "\v", 2},
        {"\\b", -1, "\b", 2},
        {"\\0", -1, "\xc0\x80", 2},
        {"\\x0g", -1, "\xc0\x80", 3},
        {"\\777", -1, "?", 3},
        {"\\37777", -1, "\xc3\xbf", 4},
        {"\\8", -1, "8", 2},
        {"\\u", -1, "u", 2},
        {"\\U", -1, "U", 2},
        {"\\uFFfF", -1, "\xef\xbf\xbf", 6},
        {"\\U0010FFFF", -1, "\xef\xbf\xbd", 10},
        {"\\U00110000", -1, "\xef\xbf\xbd", 9},
        {"\\\xe2\x82\xac", -1, "\xe2\x82\xac", 4},
        {"\\\xe2\x82", 3, "\xc3\xa2", 2},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        int numBytes = row.numBytes < 0 ? static_cast<int>(strlen(row.text)) : row.numBytes;
        char buffer[MOX_UTF_MAX + 1] = {};
        // Starting at -1 shows whether the call stores a count. For a length of 0 it must store 0,
        // not leave the variable alone.
        int numRead = -1;
        int written = MoxParseBackslash(row.text, numBytes, &numRead, buffer);
        EXPECT_EQ(std::string(buffer, written), row.value);
        EXPECT_EQ(numRead, row.numRead);
        // Both output pointers may be null. The return value must stay the same, so a caller can
        // ask for the encoded size alone.
        EXPECT_EQ(MoxParseBackslash(row.text, numBytes, nullptr, nullptr), written);
    }
}

// Complete means that more input is not needed, not that the script is valid: "a {b}c" is an
// error, yet it counts as complete. A final backslash-newline asks for another line, but after two
// backslashes the newline is an ordinary one. Braces in a comment do not count.
TEST(MoxParseComplete, InteractiveInput)
{
    const struct {
        const char *script;
        int complete;
    } cases[] = {
        {"", 1},
        {"a {b", 0},
        {"a {b}", 1},
        {"a {b}c", 1},
        {"a {b\n}", 1},
        {"a \"b", 0},
        {"a \"[b]\"", 1},
        {"a \"[b\"", 0},
        {"puts [foo", 0},
        {"puts [foo\n", 0},
        {"a [b\nc]", 1},
        {"set a $b(c", 0},
        {"set a ${b", 0},
        {"a \\\n", 0},
        {"a \\\\\n", 1},
        {"a \\\n b", 1},
        {"# c \\\n", 0},
        {"# c \\\\\n", 1},
        {"# {\n", 1},
        {"a\n", 1},
        {"}", 1},
        {"a; b {", 0},
        {"a {b} c}; d", 1},
        {"a {\\\n", 0},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.script);
        EXPECT_EQ(Mox_CommandComplete(row.script), row.complete);
        Mox_Obj *objPtr = Mox_NewStringObj(row.script, -1);
        Mox_IncrRefCount(objPtr);
        // The variant that takes a value must give the same answer as the one that takes a string.
        EXPECT_EQ(MoxObjCommandComplete(objPtr), row.complete);
        Mox_DecrRefCount(objPtr);
    }
}

// Checks the whole table against a second list written out here, so a changed entry fails for its
// exact byte. Characters such as ( * and # are expected to be CHAR_NORMAL, although they have a
// meaning in some positions.
TEST(MoxParseCharTypes, EveryByteHasItsClass)
{
    for (int byte = 0; byte < 256; byte++) {
        int expected = CHAR_NORMAL;
        switch (byte) {
        case '\t': case '\v': case '\f': case '\r': case ' ': expected = CHAR_SPACE; break;
        case '\n': case ';': expected = CHAR_COMMAND_END; break;
        // The null byte is in the substitution class, so a scan over ordinary text stops at it.
        // This fits the separate token that an embedded null receives.
        case 0: case '$': case '[': case '\\': expected = CHAR_SUBST; break;
        case '"': expected = CHAR_QUOTE; break;
        case ')': expected = CHAR_CLOSE_PAREN; break;
        case ']': expected = CHAR_CLOSE_BRACKET; break;
        case '{': case '}': expected = CHAR_BRACE; break;
        }
        EXPECT_EQ(MoxCharType(static_cast<char>(byte)), expected) << byte;
        // The table is indexed by the signed value plus 128, so byte 0 is at index 128, byte 128
        // at 0 and byte 255 at 127. Indexing it with an unsigned byte would read the wrong half.
        EXPECT_EQ(moxCharTypeTable[static_cast<signed char>(byte) + 128], expected) << byte;
        // A newline ends a command in the table, but it is still white space to MoxIsSpaceProc.
        // The semicolon shares its class and is not.
        EXPECT_EQ(MoxIsSpaceProc(static_cast<char>(byte)) != 0, expected == CHAR_SPACE || byte == '\n') << byte;
    }
}

// "a(b)" looks like an array element and "::a" is a qualified name, so neither is a local scalar.
// An open parenthesis without its partner, a single colon and bytes outside ASCII do not rule a
// name out.
TEST(MoxParseNames, LocalScalar)
{
    const struct {
        const char *name;
        int isLocal;
    } cases[] = {
        {"a", 1}, {"a;b", 1}, {"a(b)", 0}, {"a(b", 1}, {"::a", 0}, {"a:b", 1}, {"a:", 1},
        {"a b", 0}, {"a$", 0}, {"a{", 0}, {"a)", 0}, {"\xc3\xa4", 1},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(MoxIsLocalScalar(row.name, static_cast<int>(strlen(row.name))), row.isLocal) << row.name;
    }
}

TEST(MoxParseWhite, AllWhiteSpace)
{
    const char *text = " \t\n\\\n  \n x";
    // The 9 bytes before "x" include plain newlines and a backslash-newline, all of which are
    // skipped. With a length of 3 the scan must stop before the backslash at offset 3.
    EXPECT_EQ(MoxParseAllWhiteSpace(text, static_cast<int>(strlen(text))), 9);
    EXPECT_EQ(MoxParseAllWhiteSpace(text, 3), 3);
    int incomplete = 0;
    int type;
    EXPECT_EQ(MoxParseWhiteSpace(" \\\n", 3, &incomplete, &type), 3);
    EXPECT_EQ(incomplete, 1);
    // The flag is cleared by hand so that the last check reflects the second call alone.
    incomplete = 0;
    EXPECT_EQ(MoxParseWhiteSpace("  ;", 3, &incomplete, &type), 2);
    // type reports the class of the character that stopped the scan, here the semicolon at offset
    // 2.
    EXPECT_EQ(type, CHAR_COMMAND_END);
    EXPECT_EQ(incomplete, 0);
}

}  // namespace

namespace {

// Scripts drawn from the bytes the parser treats specially, each in a buffer
// with no spare byte so that the sanitizer build traps any overread.
TEST(MoxParseRandom, StaysInsideTextAndAgreesWithCompleteness)
{
    // The final byte starts a two-byte UTF-8 character, but no continuation byte is in the set, so
    // the scripts also contain broken sequences. Null bytes are not drawn, since the index leaves
    // out the string's terminator.
    const char alphabet[] = "{}[]$\"\\ \n;#a(*)\t:\xc3";
    // The fixed seed makes each run produce the same scripts, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short cycles, so the upper 16 are
        // used.
        return seed >> 16;
    };
    for (int round = 0; round < 20000; round++) {
        int numBytes = static_cast<int>(next() % 24);
        // An empty script still asks for one byte, because malloc(0) may return null.
        char *text = static_cast<char *>(malloc(numBytes > 0 ? numBytes : 1));
        for (int index = 0; index < numBytes; index++) {
            text[index] = alphabet[next() % (sizeof alphabet - 1)];
        }
        const char *end = text + numBytes;
        const char *p = text;
        int lastIncomplete = 0;
        Mox_Parse parse;
        // Goes through the script command by command, as an evaluator would. An error ends the
        // walk, and the flag from the last parse says whether the script as a whole still needs
        // input.
        while (true) {
            if (Mox_ParseCommand(nullptr, p, static_cast<int>(end - p), 0, &parse) != MOX_OK) {
                EXPECT_GE(parse.terminator, p);
                EXPECT_LE(parse.terminator, end);
                lastIncomplete = parse.incomplete;
                break;
            }
            ASSERT_LE(parse.commandBegin + parse.commandLength, end);
            for (int index = 0; index < parse.tokenCount; index++) {
                const Mox_Token &token = parse.tokens[index];
                ASSERT_GE(token.start, text);
                ASSERT_LE(token.start + token.length, end);
                // A token's components follow it directly, so the last of them must still be
                // inside the array.
                ASSERT_LE(index + token.componentCount, parse.tokenCount - 1);
            }
            lastIncomplete = parse.incomplete;
            // The next command starts right after this one. Each parse must use at least one byte
            // while text remains, or this loop would not end.
            p = parse.commandBegin + parse.commandLength;
            Mox_FreeParse(&parse);
            if (p >= end) {
                break;
            }
        }
        Mox_Obj *objPtr = Mox_NewStringObj(text, numBytes);
        Mox_IncrRefCount(objPtr);
        // MoxObjCommandComplete has to agree with the walk above for each script, whether the walk
        // ended in an error or at the end of the text.
        EXPECT_EQ(MoxObjCommandComplete(objPtr), !lastIncomplete) << std::string(text, numBytes);
        Mox_DecrRefCount(objPtr);
        free(text);
    }
}

}  // namespace

namespace {

// A failed growth of the token array falls back to the smaller request, so
// a parse succeeds whichever single allocation fails.
TEST(MoxParseAlloc, GrowthSurvivesOneFailedAllocation)
{
    std::string script = "cmd";
    for (int index = 0; index < 60; index++) {
        // Each round adds three words and 10 tokens, so the script has 181 words and 602 tokens
        // and the array has to grow several times. failAt then varies which allocation is refused.
        script += " [w] $v(i) \"q$x\"";
    }
    for (int failAt = 0; failAt < 12; failAt++) {
        SCOPED_TRACE(failAt);
        Mox_Parse parse;
        MoxSetAllocFailure(failAt);
        int code = Mox_ParseCommand(nullptr, script.c_str(), -1, 0, &parse);
        // Failure is switched off before the checks, so that the parse alone runs under it.
        MoxSetAllocFailure(-1);
        ASSERT_EQ(code, MOX_OK);
        EXPECT_EQ(parse.wordCount, 181);
        EXPECT_GE(parse.tokenCapacity, parse.tokenCount);
        Mox_FreeParse(&parse);
    }
}

}  // namespace

namespace {

// Substitution needs an interpreter: variables, command substitution, results.
class MoxSubst : public ::testing::Test {
protected:
    // The expected values below depend on a holding "x": "p$a[set a]q" becomes p, x, x and q.
    void SetUp() override
    {
        interp = Mox_CreateInterp();
        (void)Mox_SetVar2(interp, "a", nullptr, "x", MOX_GLOBAL_ONLY);
        (void)Mox_SetVar2(interp, "i", nullptr, "a", MOX_GLOBAL_ONLY);
    }
    void TearDown() override { Mox_DeleteInterp(interp); }

    // Substitutes the one word of a command and returns the code.
    int SubstWord(const char *script, int *tokensLeftPtr = nullptr)
    {
        Mox_Parse parse;
        EXPECT_EQ(Mox_ParseCommand(interp, script, -1, 0, &parse), MOX_OK);
        EXPECT_EQ(parse.wordCount, 1);
        // The first token is the word itself and is skipped; what gets substituted are its
        // components, which start at the next position. For this reason the script must consist of
        // one word.
        int code = MoxSubstTokens(interp, parse.tokens + 1, parse.tokens[0].componentCount, tokensLeftPtr, 1,
                nullptr, nullptr);
        Mox_FreeParse(&parse);
        return code;
    }
    Mox_Interp *interp = nullptr;
};

// Braces keep $, [ and \n as they are, yet a backslash-newline with the blanks after it still
// turns into one space, just as it does in quotes.
TEST_F(MoxSubst, WordValues)
{
    const struct {
        const char *word;
        const char *value;
    } cases[] = {
        {"abc", "abc"},
        {"\"p$a[set a]q\"", "pxxq"},
        {"$a$a", "xx"},
        {"${a}y", "xy"},
        {"\\x41\\n", "A\n"},
        {"{$a [b] \\n}", "$a [b] \\n"},
        {"{a\\\n   b}", "a b"},
        {"\"a\\\n   b\"", "a b"},
        {"[set a]$a", "xx"},
        {"[]", ""},
        {"\"\"", ""},
        {"$", "$"},
        {"\"[set b \"q r\"]\"", "q r"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.word);
        ASSERT_EQ(SubstWord(row.word), MOX_OK) << ResultText(interp);
        EXPECT_EQ(ResultText(interp), row.value);
    }
    // The variable's own value was appended to a copy, not in place.
    EXPECT_STREQ(Mox_GetVar2(interp, "a", nullptr, MOX_GLOBAL_ONLY), "x");
}

// tokensLeft counts the tokens after the one that stopped. In "p[set nosuch]q$a" those are q, the
// variable and its name, so 3. In "p$nosuch" the name belongs to the failed variable, so 0. An
// error replaces the result with its message, while break and continue leave the text built so
// far, "p" or nothing.
TEST_F(MoxSubst, StoppingCodes)
{
    int tokensLeft = -1;
    EXPECT_EQ(SubstWord("p[set nosuch]q$a", &tokensLeft), MOX_ERROR);
    EXPECT_EQ(ResultText(interp), "can't read \"nosuch\": no such variable");
    EXPECT_EQ(tokensLeft, 3);
    EXPECT_EQ(SubstWord("p$nosuch", &tokensLeft), MOX_ERROR);
    EXPECT_EQ(ResultText(interp), "can't read \"nosuch\": no such variable");
    EXPECT_EQ(tokensLeft, 0);
    EXPECT_EQ(SubstWord("p[break]q", &tokensLeft), MOX_BREAK);
    EXPECT_EQ(ResultText(interp), "p");
    EXPECT_EQ(tokensLeft, 1);
    EXPECT_EQ(SubstWord("[continue]q", &tokensLeft), MOX_CONTINUE);
    EXPECT_EQ(ResultText(interp), "");
    EXPECT_EQ(tokensLeft, 1);
    EXPECT_EQ(SubstWord("p[set a]q", &tokensLeft), MOX_OK);
    EXPECT_EQ(tokensLeft, 0);
}

TEST_F(MoxSubst, LiteralWordsKeepContinuationLines)
{
    Mox_Parse parse;
    const char *script = "{ab\\\n  cd\\\n e}";
    ASSERT_EQ(Mox_ParseCommand(interp, script, -1, 0, &parse), MOX_OK);
    ASSERT_EQ(MoxSubstTokens(interp, parse.tokens + 1, parse.tokens[0].componentCount, nullptr, 1, nullptr, nullptr),
            MOX_OK);
    // The parse is released before the record is looked up, so the positions must belong to the
    // value and not to the tokens.
    Mox_FreeParse(&parse);
    Mox_Obj *valueObj = Mox_GetObjResult(interp);
    EXPECT_EQ(ResultText(interp), "ab cd e");
    int *positions = MoxContinuationsGet(valueObj);
    ASSERT_NE(positions, nullptr);
    EXPECT_EQ(positions[0], 2);  // count, offsets, -1
    // Offsets count in the finished text, not in the script. In "ab cd e" the spaces that replaced
    // the two backslash-newlines are at 2 and 5.
    EXPECT_EQ(positions[1], 2);
    EXPECT_EQ(positions[2], 5);
    EXPECT_EQ(positions[3], -1);
}

// term is left just after the variable, so a caller can go on scanning from there. A lone dollar
// sign returns "$" as its value, while an unknown variable or a bad index returns null with the
// message in the interpreter.
TEST_F(MoxSubst, ParseVar)
{
    const char *term = nullptr;
    EXPECT_STREQ(Mox_ParseVar(interp, "$a rest", &term), "x");
    EXPECT_STREQ(term, " rest");
    EXPECT_STREQ(Mox_ParseVar(interp, "$ rest", &term), "$");
    EXPECT_STREQ(term, " rest");
    EXPECT_STREQ(Mox_ParseVar(interp, "${a}", &term), "x");
    EXPECT_EQ(Mox_ParseVar(interp, "$nosuch", &term), nullptr);
    EXPECT_EQ(ResultText(interp), "can't read \"nosuch\": no such variable");
    EXPECT_EQ(Mox_ParseVar(interp, "$a(b", &term), nullptr);
    EXPECT_EQ(ResultText(interp), "missing )");
}

// MoxSubstParse returns no code: an error is put aside in state, and the tokens before it are kept
// so that they can still be substituted. An unfinished bracket keeps its complete commands, here
// up to the newline before "set c". A kind of substitution that is switched off leaves its
// character as plain text.
TEST_F(MoxSubst, SubstParse)
{
    const struct {
        const char *text;
        int flags;
        const char *tokens;
        const char *error;  // saved message, or null when the text parses
    } cases[] = {
        {"a$b[c]\\n", MOX_SUBST_ALL, R"~(T"a" V1"$b" T"b" C"[c]" B"\n")~", nullptr},
        {"a$b[c]\\n", MOX_SUBST_BACKSLASHES, R"~(T"a" T"$" T"b" T"[" T"c]" B"\n")~", nullptr},
        {"a$b[c]\\n", MOX_SUBST_VARIABLES, R"~(T"a" V1"$b" T"b" T"[" T"c]" T"\" T"n")~", nullptr},
        {"a {b\"", MOX_SUBST_ALL, R"~(T"a {b"")~", nullptr},
        {"", MOX_SUBST_ALL, R"~(T"")~", nullptr},
        {"x$a(b", MOX_SUBST_ALL, R"~(T"x")~", "missing )"},
        {"x$(b", MOX_SUBST_ALL, R"~(T"x" T"$")~", "missing )"},
        {"x${a", MOX_SUBST_ALL, R"~(T"x" T"$")~", "missing close-brace for variable name"},
        {"x[set a 1; set b 2\nset c", MOX_SUBST_ALL, "T\"x\" C\"[set a 1; set b 2\n\"", "missing close-bracket"},
        {"x[set a", MOX_SUBST_ALL, R"~(T"x")~", "missing close-bracket"},
        {"x[set a {b}c]", MOX_SUBST_ALL, R"~(T"x")~", "extra characters after close-brace"},
        {"x$a([set b", MOX_SUBST_ALL, R"~(T"x")~", "missing close-bracket"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        Mox_Parse parse;
        // state must start as null, since a null afterwards is how this test recognises a text
        // that parsed without error.
        Mox_InterpState state = nullptr;
        Mox_ResetResult(interp);
        MoxSubstParse(interp, row.text, -1, row.flags, &parse, &state);
        EXPECT_EQ(Render(parse.tokens, parse.tokenCount), row.tokens);
        // The tokens are freed even when there was an error. Unlike a failed Mox_ParseCommand,
        // this call still leaves some for its caller.
        Mox_FreeParse(&parse);
        if (row.error == nullptr) {
            EXPECT_EQ(state, nullptr);
            continue;
        }
        ASSERT_NE(state, nullptr);
        // Restoring returns the code saved with the state and puts the message back as the result,
        // so the error can be raised after the earlier tokens have been dealt with.
        EXPECT_EQ(Mox_RestoreInterpState(interp, state), MOX_ERROR);
        EXPECT_EQ(ResultText(interp), row.error);
    }
}

}  // namespace
