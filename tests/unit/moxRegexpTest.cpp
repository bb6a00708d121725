// The regular-expression engine: compiling, matching, submatch ranges,
// feature bits and status messages, driven by tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxRegInt.h"

#include <cstdio>

namespace {

// Decodes UTF-8 into 16-bit units, the unit in which the engine takes lengths and reports
// positions. The input has to be well formed, with characters of one to three bytes, that is up to
// U+FFFF; the branches take the length from the first byte alone.
std::u16string Wide(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for ASCII
        // without this cast.
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            i++;
        } else if (b < 0xE0) {
            // For C3 A9 this is 3 shifted left by 6, or 0xC0, joined with 0x29, which gives 0xE9.
            out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            i += 2;
        } else {
            out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                    (text[i + 2] & 0x3F)));
            i += 3;
        }
    }
    return out;
}

// No copy is made, so the string has to outlive the pointer. The cast holds only while Mox_UniChar
// is as wide as char16_t.
const Mox_UniChar *Units(const std::u16string &text) { return reinterpret_cast<const Mox_UniChar *>(text.data()); }

// The widened pattern is gone when this returns, so a compiled expression must not refer back to
// its source text. After MOX_REG_OKAY the caller releases re with MoxReFree.
int Compile(CompiledRegex *re, const std::string &pattern, int flags)
{
    std::u16string wide = Wide(pattern);
    return MoxReComp(re, Units(wide), wide.size(), flags);
}

// "-" for no match, else every range as "start,end" separated by spaces.
std::string Match(const std::string &pattern, int flags, const std::string &subject, int eflags = 0)
{
    // Failures come back as text with a prefix, compile: or exec:, so one string comparison covers
    // ranges, no match and errors alike.
    CompiledRegex re;
    int status = Compile(&re, pattern, flags);
    if (status != MOX_REG_OKAY) {
        char message[128];
        MoxReError(status, &re, message, sizeof(message));
        return std::string("compile: ") + message;
    }
    std::u16string text = Wide(subject);
    // Range 0 is the whole match, followed by one per capturing group, hence one more than nsub.
    std::vector<MatchRange> ranges(re.nsub + 1);
    MatchDetails details;
    status = MoxReExec(&re, Units(text), text.size(), &details, ranges.size(), ranges.data(), eflags);
    // Releasing here covers the three returns below. The ranges sit in the local vector, and the
    // message call further down passes a null expression because re is no longer usable.
    MoxReFree(&re);
    if (status == MOX_REG_NOMATCH) return "-";
    if (status != MOX_REG_OKAY) {
        char message[128];
        MoxReError(status, nullptr, message, sizeof(message));
        return std::string("exec: ") + message;
    }
    std::string out;
    // A group that took no part prints as -1,-1, so places in the expected text line up with group
    // numbers.
    for (const MatchRange &range : ranges) {
        if (!out.empty()) out += ' ';
        out += std::to_string(range.start) + ',' + std::to_string(range.end);
    }
    return out;
}

// expected uses the format of Match. The pointers are not owned, and pattern and subject end at
// the first NUL, so neither can contain one.
struct MatchCase {
    const char *pattern;
    int flags;
    const char *subject;
    const char *expected;
};

constexpr int ARE = MOX_REG_ADVANCED;
constexpr int ERE = MOX_REG_EXTENDED;
constexpr int BRE = MOX_REG_BASIC;

// Runs with no execution flags; a case that needs MOX_REG_NOTBOL or MOX_REG_NOTEOL has to call
// Match itself.
void RunTable(const std::vector<MatchCase> &table)
{
    for (const MatchCase &c : table) {
        EXPECT_EQ(Match(c.pattern, c.flags, c.subject), c.expected)
                << "pattern " << c.pattern << " flags " << c.flags << " subject " << c.subject;
    }
}

// The overall length is settled before the groups divide it. For weeknights, wee with knights
// covers 10 characters and week with night only 9, so the first group takes its shorter branch.
TEST(MoxRegexp, LiteralsAndSimpleOperators)
{
    // The table has to stay inside the call: the temporary string behind the 255 letters lives
    // until the full expression ends, so a table stored first would hold a dangling pointer. A
    // group under * reports its last pass, as in (a|b)*c on abac with 2,3.
    RunTable({
        {"abc", ARE, "xxabcxx", "2,5"},
        {"abc", ARE, "ab", "-"},
        {"", ARE, "abc", "0,0"},
        {"a.c", ARE, "abc", "0,3"},
        {"a|b|c", ARE, "xcx", "1,2"},
        {"a+", ARE, "baaab", "1,4"},
        {"a?b", ARE, "ab", "0,2"},
        {"x*", ARE, "xxx", "0,3"},
        {"x*?", ARE, "xxx", "0,0"},
        {"x+?", ARE, "xxx", "0,1"},
        {"(a|ab)(c|bcd)(d*)", ARE, "abcd", "0,4 0,2 2,3 3,4"},
        {"(a*)(a*)", ARE, "aaa", "0,3 0,3 3,3"},
        {"(a*?)(a*)", ARE, "aaa", "0,0 0,0 0,0"},  // the first quantifier sets the whole match's preference
        {"(a*?)(a*)$", ARE, "aaa", "0,3 0,0 0,3"},
        {"(a+|b+)*", ARE, "aabb", "0,4 2,4"},
        {"(a)|(b)", ARE, "b", "0,1 -1,-1 0,1"},
        {"(a)*", ARE, "", "0,0 -1,-1"},
        {"(ab|a)(bc|c)", ARE, "abc", "0,3 0,2 2,3"},
        {"(wee|week)(knights|night)", ARE, "weeknights", "0,10 0,3 3,10"},
        {"(.*)c(.*)", ARE, "abcdcef", "0,7 0,4 5,7"},
        {"(a*)+", ARE, "b", "0,0 0,0"},
        {"(a+)(b+)?(c)", ARE, "xaacx", "1,4 1,3 -1,-1 3,4"},
        {"(.*)(\\d+)", ARE, "abc123", "0,6 0,5 5,6"},
        {"(.*?)(\\d+)", ARE, "abc123", "0,4 0,3 3,4"},
        {"(.*?)(\\d+)$", ARE, "abc123", "0,6 0,3 3,6"},
        {"(a|b)*c", ARE, "abac", "0,4 2,3"},
        {"a{3}", ARE, "aaaa", "0,3"},
        {"a{2,}", ARE, "aaaa", "0,4"},
        {"a{1,2}", ARE, "aaaa", "0,2"},
        {"a{1,2}?", ARE, "aaaa", "0,1"},
        {"a{255}", ARE, std::string(255, 'a').c_str(), "0,255"},
        {"(a){0}b", ARE, "ab", "1,2 -1,-1"},
        {"(?:ab)+", ARE, "ababx", "0,4"},
        {"(?:a)(b)", ARE, "ab", "0,2 1,2"},
        {"(a)(b)?", ARE, "a", "0,1 0,1 -1,-1"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)", ARE, "xabcdefgh", "1,9 1,2 2,3 3,4 4,5 5,6 6,7 7,8 8,9"},
    });
}

// In an ARE, \b is a backspace and \B a backslash, not word tests. Octal takes at most three
// digits, so \0101 reads as 010, a backspace, and then the digit 1. The code \U00010000 does not
// fit in 16 bits and matches as U+FFFD.
TEST(MoxRegexp, EscapesAndClasses)
{
    // Offsets count characters: the three-character word in the row with \xC3\xA9_\xC3\x9F ends at
    // 4, though it takes five bytes. In an ERE a backslash in brackets is an ordinary member, so
    // [\d] matches a backslash.
    RunTable({
        {"\\d+", ARE, "ab123c", "2,5"},
        {"\\D+", ARE, "12ab3", "2,4"},
        {"\\s", ARE, "a b", "1,2"},
        {"\\S+", ARE, "  ab ", "2,4"},
        {"\\w+", ARE, "-a_1-", "1,4"},
        {"\\W", ARE, "ab-", "2,3"},
        {"\\x41", ARE, "A", "0,1"},
        {"\\u0041\\U00000042", ARE, "AB", "0,2"},
        {"\\U00010000", ARE, "\xEF\xBF\xBD", "0,1"},
        {"\\t\\n\\r\\f\\v\\a\\e", ARE, "\t\n\r\f\v\a\x1b", "0,7"},
        {"\\b", ARE, "\b", "0,1"},
        {"\\B", ARE, "\\", "0,1"},
        {"\\cA", ARE, "\x01", "0,1"},
        {"\\0101", ARE, "\b1", "0,2"},
        {"\\.", ARE, "a.", "1,2"},
        {"[[:alpha:]]+", ARE, "12ab3", "2,4"},
        {"[[:digit:][:space:]]+", ARE, "a1 2b", "1,4"},
        {"[[:upper:]]", ARE, "aB", "1,2"},
        {"[[:lower:]]", ARE, "Ab", "1,2"},
        {"[[:xdigit:]]+", ARE, "xfF9g", "1,4"},
        {"[[:punct:]]", ARE, "a!", "1,2"},
        {"[[:blank:]]", ARE, "a\tb", "1,2"},
        {"[[:alnum:]]+", ARE, "-a1-", "1,3"},
        {"[[:cntrl:]]", ARE, "a\x01", "1,2"},
        {"[[:ascii:]]+", ARE, "ab\xC3\xA9", "0,2"},
        {"[^a]", ARE, "aab", "2,3"},
        {"[]a]+", ARE, "x]a]", "1,4"},
        {"[a-c]+", ARE, "xabcd", "1,4"},
        {"[-a]+", ARE, "x-a", "1,3"},
        {"[a-]+", ARE, "x-a", "1,3"},
        {"[\\d]+", ARE, "a12", "1,3"},
        {"[\\w.]+", ARE, "-a.b-", "1,4"},
        {"[\\]]", ARE, "]", "0,1"},
        {"[[.hyphen.]]", ARE, "a-", "1,2"},
        {"[[.space.]]", ARE, "a b", "1,2"},
        {"[[.NUL.]-[.US.]]", ARE, "a\x1f", "1,2"},
        {"[[.left-curly-bracket.]]", ARE, "{", "0,1"},
        {"[[=a=]]", ARE, "ba", "1,2"},
        {"[[.a.]-c]+", ARE, "abc", "0,3"},
        {"\\w+", ARE, "-\xC3\xA9_\xC3\x9F-", "1,4"},
        {"[[:alpha:]]+", ARE, "1\xCE\xB1\xCE\xB2", "1,3"},
        {"\\u00e9", ARE, "\xC3\xA9", "0,1"},
        {"\\q", ERE, "q", "0,1"},
        {"[\\d]", ERE, "\\", "0,1"},
        {"\\w", BRE, "w", "0,1"},
    });
}

// Two independent bits handle newlines. MOX_REG_NLANCH lets ^ and $ match beside one but leaves \A
// and \Z tied to the ends of the text; MOX_REG_NLSTOP keeps . and [^x] from matching one. The
// embedded options n, w and p switch such handling on from within the pattern.
TEST(MoxRegexp, Anchors)
{
    // In afoo foo the first foo starts at 1, inside a word, so the word-start tests pass over it
    // and the match is 5,8.
    RunTable({
        {"^a", ARE, "ba", "-"},
        {"^a", ARE, "ab", "0,1"},
        {"a$", ARE, "ab", "-"},
        {"a$", ARE, "ba", "1,2"},
        {"^b", ARE, "a\nb", "-"},
        {"^b", ARE | MOX_REG_NLANCH, "a\nb", "2,3"},
        {"a$", ARE | MOX_REG_NLANCH, "a\nb", "0,1"},
        {"\\Ab", ARE | MOX_REG_NLANCH, "a\nb", "-"},
        {"a\\Z", ARE | MOX_REG_NLANCH, "a\nb", "-"},
        {"a.b", ARE | MOX_REG_NLSTOP, "a\nb", "-"},
        {"a.b", ARE, "a\nb", "0,3"},
        {"a[^x]b", ARE | MOX_REG_NLSTOP, "a\nb", "-"},
        {"a[^x]b", ARE | MOX_REG_NLANCH, "a\nb", "0,3"},
        {"(?n)^b$", ARE, "a\nb\nc", "2,3"},
        {"(?w)^b", ARE, "a\nb", "2,3"},
        {"(?p)a.b", ARE, "a\nb", "-"},
        {"\\mfoo\\M", ARE, "afoo foo", "5,8"},
        {"\\yfoo\\y", ARE, "afoo foo", "5,8"},
        {"o\\Yo", ARE, "o o oo", "4,6"},
        {"[[:<:]]b", ARE, "ab b", "3,4"},
        {"b[[:>:]]", ARE, "ba b", "3,4"},
        {"\\<b\\>", BRE, "ab b", "3,4"},
        {"^$", ARE, "", "0,0"},
        {"x^", ARE, "x", "-"},
    });
}

// The flags say that the text is part of a longer one, so its start or end is no line boundary.
// They leave \A, \Z and \m alone, and with MOX_REG_NLANCH a newline inside the text still starts a
// line, as at 2.
TEST(MoxRegexp, NotBolAndNotEol)
{
    EXPECT_EQ(Match("^a", ARE, "a", MOX_REG_NOTBOL), "-");
    EXPECT_EQ(Match("a$", ARE, "a", MOX_REG_NOTEOL), "-");
    EXPECT_EQ(Match("^a", ARE | MOX_REG_NLANCH, "b\na", MOX_REG_NOTBOL), "2,3");
    EXPECT_EQ(Match("\\Aa", ARE, "a", MOX_REG_NOTBOL), "0,1");  // the text still starts here
    EXPECT_EQ(Match("a\\Z", ARE, "a", MOX_REG_NOTEOL), "0,1");
    EXPECT_EQ(Match("\\ma", ARE, "a", MOX_REG_NOTBOL), "0,1");
}

// An escape with two digits is a reference only if that many groups exist: \10 after ten groups is
// one, but \12 after a single group is octal 012, a newline. A reference to a group that took no
// part matches nothing, not even the empty string, so (x)?\1 fails on y.
TEST(MoxRegexp, BackReferences)
{
    // (a+)b\1 on aaabaa cannot start at 0: the group would be aaa and only aa follows the b.
    // Starting at 1 the group is aa and the match ends at 6.
    RunTable({
        {"(a)\\1", ARE, "aa", "0,2 0,1"},
        {"(a)\\1", ARE, "ab", "-"},
        {"(a+)b\\1", ARE, "aaabaa", "1,6 1,3"},
        {"(\\w+) \\1", ARE, "the the cat", "0,7 0,3"},
        {"(.)\\1", ARE, "abccd", "2,4 2,3"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", ARE, "abcdefghijj", "0,11 0,1 1,2 2,3 3,4 4,5 5,6 6,7 7,8 8,9 9,10"},
        {"(a)\\12", ARE, "a\n", "0,2 0,1"},
        {"(A)\\1", ARE | MOX_REG_NOCASE, "Aa", "0,2 0,1"},
        {"\\(a*\\)b\\1", BRE, "aabaa", "0,5 0,2"},
        {"(a*)\\1", ARE, "aaaa", "0,4 0,2"},
        {"(x)?\\1", ARE, "y", "-"},
        {"(a|b)*\\1", ARE, "abb", "0,3 1,2"},
    });
}

// What a lookahead tests is not part of the match, so a(?=b) on acab reports 2,3. Parentheses
// inside one do not capture: (a)(?=(b)) yields two ranges, not three.
TEST(MoxRegexp, Lookahead)
{
    RunTable({
        {"a(?=b)", ARE, "acab", "2,3"},
        {"a(?!b)", ARE, "abac", "2,3"},
        {"\\w+(?=\\.)", ARE, "ab cd.", "3,5"},
        {"(a)(?=(b))", ARE, "ab", "0,1 0,1"},
        {"a(?=b|c)c", ARE, "abac", "2,4"},
        {"^(?!.*x).*$", ARE, "abc", "0,3"},
        {"^(?!.*x).*$", ARE, "abxc", "-"},
    });
}

// In a BRE, * is literal at the start of the expression, after \( and after ^, while ^ and $ are
// literal in the middle. The unmatched ) that an ERE takes literally is an error in an ARE, which
// CompileErrors checks.
TEST(MoxRegexp, BasicAndExtendedSyntax)
{
    RunTable({
        {"a\\(b\\)c", BRE, "abc", "0,3 1,2"},
        {"*a", BRE, "*a", "0,2"},
        {"\\(*a\\)", BRE, "*a", "0,2 0,2"},
        {"^*a", BRE, "*a", "0,2"},
        {"a^b", BRE, "a^b", "0,3"},
        {"a$b", BRE, "a$b", "0,3"},
        {"a\\{2\\}", BRE, "aaa", "0,2"},
        {"a+?|{}", BRE, "a+?|{}", "0,6"},
        {"a)", ERE, "a)", "0,2"},
        {"a{", ARE, "a{", "0,2"},
        {"a{x", ERE, "a{x", "0,3"},
        {"a|b", ERE, "b", "0,1"},
        {"(a)(b)", ERE, "ab", "0,2 0,1 1,2"},
    });
}

// A prefix overrides the flags: ***: makes the rest an ARE even under BRE, ***= makes it literal
// text, and (?c) cancels MOX_REG_NOCASE. In (?xt) the later t undoes x, so the blank counts again.
TEST(MoxRegexp, DirectorsAndEmbeddedOptions)
{
    // Expanded syntax drops blanks, except after a backslash or inside brackets, where the rows
    // expect the blank to match.
    RunTable({
        {"***=a.b", ARE, "axb", "-"},
        {"***=a.b", ARE, "a.b", "0,3"},
        {"***=A.B", ARE | MOX_REG_NOCASE, "a.b", "0,3"},
        {"***:a\\d", BRE, "a1", "0,2"},
        {"(?i)ABC", ARE, "abc", "0,3"},
        {"(?c)abc", ARE | MOX_REG_NOCASE, "ABC", "-"},
        {"(?q)a.b", ARE, "a.b", "0,3"},
        {"(?e)a\\d", ARE, "ad", "0,2"},
        {"(?b)a\\(b\\)", ARE, "ab", "0,2 1,2"},
        {"(?x)a b # comment\n c", ARE, "abc", "0,3"},
        {"(?xt)a b", ARE, "a b", "0,3"},
        {"a b", ARE | MOX_REG_EXPANDED, "ab", "0,2"},
        {"a\\ b", ARE | MOX_REG_EXPANDED, "a b", "0,3"},
        {"[ ]", ARE | MOX_REG_EXPANDED, " ", "0,1"},
        {"a (?#comment) b", ARE | MOX_REG_EXPANDED, "ab", "0,2"},
        {"a(?#x)b", ARE, "ab", "0,2"},
    });
}

// Case is folded before a set is negated: [^a] refuses A as well, so on Ab the match is 1,2.
// Ranges fold too: U+00C9 matches through its lower-case U+00E9, which lies between U+00E0 and
// U+00FF.
TEST(MoxRegexp, IgnoringCase)
{
    RunTable({
        {"abc", ARE | MOX_REG_NOCASE, "xABCx", "1,4"},
        {"[a-c]+", ARE | MOX_REG_NOCASE, "ABC", "0,3"},
        {"[^a]", ARE | MOX_REG_NOCASE, "Ab", "1,2"},
        {"[[:lower:]]+", ARE | MOX_REG_NOCASE, "AbC", "0,3"},
        {"abc", ARE, "ABC", "-"},
        {"\xC3\x89t\xC3\xA9", ARE | MOX_REG_NOCASE, "\xC3\xA9T\xC3\x89", "0,3"},
        {"[\xC3\xA0-\xC3\xBF]", ARE | MOX_REG_NOCASE, "\xC3\x89", "0,1"},
        {"(a)\\1", ARE | MOX_REG_NOCASE, "aA", "0,2 0,1"},
    });
}

struct ErrorCase {
    const char *pattern;
    int flags;
    int status;
    const char *message;
};

// Near misses separate the codes: a{1 ends before the brace closes and is unbalanced, while a{1x}
// has a wrong character and is a bad repetition. Counts stop at 255. Three nested {255} ask for
// 255 * 255 * 255, about 16.6 million copies, which runs into the limit on states.
TEST(MoxRegexp, CompileErrors)
{
    std::vector<ErrorCase> table = {
        {"a{2,1}", ARE, MOX_REG_BADBR, "invalid repetition count(s)"},
        {"a{256}", ARE, MOX_REG_BADBR, "invalid repetition count(s)"},
        {"a{1", ARE, MOX_REG_EBRACE, "braces {} not balanced"},
        {"a{1,2", ARE, MOX_REG_EBRACE, "braces {} not balanced"},
        {"a{1x}", ARE, MOX_REG_BADBR, "invalid repetition count(s)"},
        {"*a", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"a**", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"a|*", ERE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"^*", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"(?=a)*", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"{1}", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"(?z)", ARE, MOX_REG_BADOPT, "invalid embedded option"},
        {"(?i", ARE, MOX_REG_BADOPT, "invalid embedded option"},
        {"(?<a)", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"a)", ARE, MOX_REG_EPAREN, "parentheses () not balanced"},
        {"(a", ARE, MOX_REG_EPAREN, "parentheses () not balanced"},
        {"\\(a", BRE, MOX_REG_EPAREN, "parentheses () not balanced"},
        {"a\\)", BRE, MOX_REG_EPAREN, "parentheses () not balanced"},
        {"(a)\\2", ARE, MOX_REG_ESUBREG, "invalid backreference number"},
        {"(?=\\1)(a)", ARE, MOX_REG_ESUBREG, "invalid backreference number"},
        {"(a)(?=\\1)", ARE, MOX_REG_ESUBREG, "invalid backreference number"},
        {"\\q", ARE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"a\\", ARE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"a\\", ERE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"\\x", ARE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"[\\D]", ARE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"[\\y]", ARE, MOX_REG_EESCAPE, "invalid escape \\ sequence"},
        {"[abc", ARE, MOX_REG_EBRACK, "brackets [] not balanced"},
        {"[[:alpha:", ARE, MOX_REG_EBRACK, "brackets [] not balanced"},
        {"[[:foo:]]", ARE, MOX_REG_ECTYPE, "invalid character class"},
        {"[[.foo.]]", ARE, MOX_REG_ECOLLATE, "invalid collating element"},
        {"[[=ab=]]", ARE, MOX_REG_ECOLLATE, "invalid collating element"},
        {"[z-a]", ARE, MOX_REG_ERANGE, "invalid character range"},
        {"[a-c-e]", ARE, MOX_REG_ERANGE, "invalid character range"},
        {"[[:alpha:]-z]", ARE, MOX_REG_ERANGE, "invalid character range"},
        {"***?", ARE, MOX_REG_BADPAT, "invalid regexp (reg version 0.8)"},
        {"***x", ARE, MOX_REG_BADRPT, "quantifier operand invalid"},
        {"((((a){255}){255}){255})", ARE, MOX_REG_ETOOBIG, "nfa has too many states"},
    };
    // The table stores only pointers, so this string has to outlive it. The 300 open groups are
    // refused for their depth before the missing parentheses are reported, hence MOX_REG_ESPACE
    // and not MOX_REG_EPAREN.
    static const std::string deepNesting(300, '(');
    table.push_back({deepNesting.c_str(), ARE, MOX_REG_ESPACE, "out of memory"});
    for (const ErrorCase &c : table) {
        CompiledRegex re;
        EXPECT_EQ(Compile(&re, c.pattern, c.flags), c.status) << c.pattern;
        char message[128];
        // The message is asked for by the expected status, so it is checked on its own even when
        // the compile returned another one. The returned size includes the final NUL.
        size_t needed = MoxReError(c.status, &re, message, sizeof(message));
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(needed, strlen(c.message) + 1);
    }
}

// Every literal character that the expression tells apart takes a colour.
TEST(MoxRegexp, TooManyColours)
{
    // Counting 33000 characters up from U+0100 ends at U+81E7, so no value wraps and each is a
    // different literal with a colour of its own.
    std::u16string pattern;
    for (char16_t c = 0x100; c < 0x100 + 33000; c++) pattern += c;
    CompiledRegex re;
    EXPECT_EQ(MoxReComp(&re, Units(pattern), pattern.size(), ARE), MOX_REG_ECOLORS);
    // With 32000 characters the same expression still fits under the limit. The leading x shifts
    // the match to 1, so its end is 1 + 32000.
    pattern.resize(32000);
    ASSERT_EQ(MoxReComp(&re, Units(pattern), pattern.size(), ARE), MOX_REG_OKAY);
    std::u16string text = u"x" + pattern;
    MatchRange range;
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 1, &range, 0), MOX_REG_OKAY);
    EXPECT_EQ(range.start, 1);
    EXPECT_EQ(range.end, 32001);
    MoxReFree(&re);
}

// The pattern itself is valid; the flags alone cause the refusal.
TEST(MoxRegexp, AdvfWithoutExtendedIsInvalid)
{
    CompiledRegex re;
    EXPECT_EQ(Compile(&re, "a", MOX_REG_ADVF), MOX_REG_INVARG);
}

// For these two codes the buffer is input as well as output. MOX_REG_ATOI turns a name into its
// number as text, MOX_REG_ITOA turns a number into its name, and 14, which has no name, comes back
// as REG_14.
TEST(MoxRegexp, StatusNamesAndCodes)
{
    char buffer[64];
    strcpy(buffer, "REG_EPAREN");
    MoxReError(MOX_REG_ATOI, nullptr, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "8");
    strcpy(buffer, "13");
    MoxReError(MOX_REG_ITOA, nullptr, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "REG_BADRPT");
    strcpy(buffer, "14");
    MoxReError(MOX_REG_ITOA, nullptr, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "REG_14");
    // Six bytes hold five characters and the NUL. The return value is still the full size needed,
    // 15 characters plus 1, so a caller can tell that the text was cut.
    char small[6];
    EXPECT_EQ(MoxReError(MOX_REG_NOMATCH, nullptr, small, sizeof(small)), strlen("failed to match") + 1);
    EXPECT_STREQ(small, "faile");
}

struct InfoCase {
    const char *pattern;
    int flags;
    long bits;
};

TEST(MoxRegexp, FeatureBits)
{
    const std::vector<InfoCase> table = {
        {"(a)\\1", ARE, MOX_REG_UBACKREF},
        {"a(?=b)", ARE, MOX_REG_ULOOKAHEAD | MOX_REG_UNONPOSIX},
        {"a{2}", ARE, MOX_REG_UBOUNDS},
        {"a{", ARE, MOX_REG_UBRACES},
        {"\\q", ERE, MOX_REG_UBSALNUM},
        {"a)", ERE, MOX_REG_UPBOTCH},
        {"a*?", ARE, MOX_REG_USHORTEST | MOX_REG_UNONPOSIX},
        {"a*", ARE, MOX_REG_UEMPTYMATCH},
        {"[^\\x00-\\uffff]", ARE, MOX_REG_UIMPOSSIBLE | MOX_REG_UBBS | MOX_REG_UUNPORT},
        {"[[:alpha:]]", ARE, MOX_REG_ULOCALE},
    };
    for (const InfoCase &c : table) {
        CompiledRegex re;
        ASSERT_EQ(Compile(&re, c.pattern, c.flags), MOX_REG_OKAY) << c.pattern;
        // Only the listed bits are required; others may be set as well.
        EXPECT_EQ(re.info & c.bits, c.bits) << c.pattern;
        MoxReFree(&re);
    }
}

TEST(MoxRegexp, ImpossibleExpressionNeverMatches)
{
    // The set excludes all 16-bit values, so nothing can match it; the expression compiles all the
    // same and the answer is a plain no match.
    EXPECT_EQ(Match("[^\\x00-\\uffff]", ARE, "abc"), "-");
}

// The three groups are (a), ((c)|d) and (c); (?:b) does not count. With MOX_REG_NOSUB nsub is 0
// although the pattern has two groups.
TEST(MoxRegexp, CountsSubexpressions)
{
    CompiledRegex re;
    ASSERT_EQ(Compile(&re, "(a)(?:b)((c)|d)", ARE), MOX_REG_OKAY);
    EXPECT_EQ(re.nsub, 3u);
    EXPECT_EQ(re.magic, MOX_REG_MAGIC);
    EXPECT_EQ(re.csize, 2);
    MoxReFree(&re);
    ASSERT_EQ(Compile(&re, "(a)(b)", ARE | MOX_REG_NOSUB), MOX_REG_OKAY);
    EXPECT_EQ(re.nsub, 0u);
    MoxReFree(&re);
}

TEST(MoxRegexp, ExecChecksItsArguments)
{
    CompiledRegex re;
    // Clearing the bytes also clears magic, which a successful compile sets to MOX_REG_MAGIC.
    memset(&re, 0, sizeof(re));
    Mox_UniChar text[1] = {'a'};
    EXPECT_EQ(MoxReExec(&re, text, 1, nullptr, 0, nullptr, 0), MOX_REG_INVARG);
    ASSERT_EQ(Compile(&re, "a", ARE), MOX_REG_OKAY);
    // A character size other than the compiled one is refused as MOX_REG_MIXED. The value is put
    // back before MoxReFree sees the expression.
    re.csize = 1;
    EXPECT_EQ(MoxReExec(&re, text, 1, nullptr, 0, nullptr, 0), MOX_REG_MIXED);
    re.csize = 2;
    MoxReFree(&re);
    ASSERT_EQ(Compile(&re, "a", ARE | MOX_REG_CANMATCH), MOX_REG_OKAY);
    // An expression compiled with MOX_REG_CANMATCH has to be given a MatchDetails to report into,
    // so the null pointer is refused.
    EXPECT_EQ(MoxReExec(&re, text, 1, nullptr, 0, nullptr, 0), MOX_REG_INVARG);
    MoxReFree(&re);
}

// On no match, details.extend.start tells where a match could begin if more text followed. In xxab
// the ab at 2 lacks only c; in xxay nothing is pending, so it gives the length, 4.
TEST(MoxRegexp, PartialMatchReportsWhereALongerTextCouldMatch)
{
    CompiledRegex re;
    ASSERT_EQ(Compile(&re, "abc", ARE | MOX_REG_CANMATCH), MOX_REG_OKAY);
    std::u16string text = Wide("xxab");
    MatchDetails details;
    MatchRange range;
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), &details, 1, &range, 0), MOX_REG_NOMATCH);
    EXPECT_EQ(details.extend.start, 2);
    text = Wide("xxay");
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), &details, 1, &range, 0), MOX_REG_NOMATCH);
    EXPECT_EQ(details.extend.start, 4);  // only the empty end is still open
    MoxReFree(&re);
}

TEST(MoxRegexp, NoRangesWantedStillAnswers)
{
    CompiledRegex re;
    ASSERT_EQ(Compile(&re, "(a)b", ARE | MOX_REG_NOSUB), MOX_REG_OKAY);
    std::u16string text = Wide("xab");
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 0, nullptr, 0), MOX_REG_OKAY);
    text = Wide("xa");
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 0, nullptr, 0), MOX_REG_NOMATCH);
    MoxReFree(&re);
    ASSERT_EQ(Compile(&re, "(a)\\1", ARE | MOX_REG_NOSUB), MOX_REG_OKAY);  // groups still count for references
    EXPECT_EQ(re.nsub, 0u);
    text = Wide("xaa");
    // The marker 7 shows that MOX_REG_NOSUB leaves the array alone even when one entry is offered.
    MatchRange untouched = {7, 7};
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 1, &untouched, 0), MOX_REG_OKAY);
    EXPECT_EQ(untouched.start, 7);
    text = Wide("xab");
    EXPECT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 0, nullptr, 0), MOX_REG_NOMATCH);
    MoxReFree(&re);
}

TEST(MoxRegexp, SmallCacheGivesTheSameAnswers)
{
    CompiledRegex re;
    ASSERT_EQ(Compile(&re, "(a|b)*c(d+)", ARE), MOX_REG_OKAY);
    std::u16string text = Wide("xxababcdddy");
    MatchRange big[3], small[3];
    ASSERT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 3, big, 0), MOX_REG_OKAY);
    ASSERT_EQ(MoxReExec(&re, Units(text), text.size(), nullptr, 3, small, MOX_REG_SMALL_CACHE), MOX_REG_OKAY);
    // Comparing the two results would also pass if both were wrong in the same way, so group 2 is
    // checked against fixed numbers below: the d letters of xxababcdddy run from 7 to 10.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(big[i].start, small[i].start);
        EXPECT_EQ(big[i].end, small[i].end);
    }
    EXPECT_EQ(big[2].start, 7);
    EXPECT_EQ(big[2].end, 10);
    MoxReFree(&re);
}

// Patterns that take exponential time in naive matchers finish, and the
// back-reference path gives up with an error rather than running on.
TEST(MoxRegexp, HostilePatternsStayBounded)
{
    std::string many(3000, 'a');
    EXPECT_EQ(Match("(a*)*b", ARE, many), "-");
    // Taking aa a hundred times leaves one a of the 201, so the last pass of the group is 200,201.
    EXPECT_EQ(Match("(a|aa)+$", ARE, many.substr(0, 201)), "0,201 200,201");
    std::string result = Match("(a*)*(a*)*\\1\\2b", ARE, many.substr(0, 300));
    EXPECT_TRUE(result == "-" || result == "exec: out of memory") << result;
    // The run of 99999 is odd, and \1 has to repeat the group exactly. The match therefore starts
    // at 1 with 49999 letters twice, giving 1,50000 for the group and 100000 for the end after x.
    // The run of 1000 below has to be answered and may not give up.
    result = Match("(a*)\\1x", ARE, std::string(99999, 'a') + "x");
    EXPECT_TRUE(result == "1,100000 1,50000" || result == "exec: out of memory") << result;
    EXPECT_EQ(Match("(a*)\\1x", ARE, std::string(1000, 'a') + "x"), "0,1001 0,500");
    // Quantifiers can be stacked like this in a BRE, while an ARE refuses a** outright; 2000 of
    // them have to end in an error and not in endless work.
    std::string quantified = "a";
    for (int i = 0; i < 2000; i++) quantified += "\\{1\\}";
    EXPECT_EQ(Match(quantified, BRE, "a"), "compile: out of memory");
    std::string nested;
    for (int i = 0; i < 190; i++) nested += "\\(";
    nested += "a";
    for (int i = 0; i < 190; i++) nested += "*\\{0,1\\}\\{0,1\\}\\)";
    EXPECT_EQ(Match(nested, BRE, "a"), "compile: out of memory");
    // Plain nesting of 150 levels has to stay usable, so a limit on depth may not be drawn tighter
    // than this.
    std::string deep;
    for (int i = 0; i < 150; i++) deep += "(?:";
    deep += "a";
    for (int i = 0; i < 150; i++) deep += ")*";
    EXPECT_EQ(Match(deep, ARE, "aaa"), "0,3");
}

TEST(MoxRegexp, LongSubjects)
{
    std::string text(100000, 'x');
    text += "needle";
    EXPECT_EQ(Match("ne+dle", ARE, text), "100000,100006");
    EXPECT_EQ(Match("(n)(e+)dle", ARE, text), "100000,100006 100000,100001 100001,100003");
    std::string pairs;
    for (int i = 0; i < 50000; i++) pairs += "ab";
    // Every start but the last runs to the end before failing: quadratic if tried one by one.
    EXPECT_EQ(Match("(a|b)*c|(x)", ARE, pairs + "x"), "100000,100001 -1,-1 100000,100001");
    // The c at the very end lies beyond the x, which (?:a|b)* cannot cross, so no start before
    // 100000 reaches it. The leftmost match is the x, although a longer one begins after it.
    EXPECT_EQ(Match("(?:a|b)*c|x", ARE, pairs + "x" + pairs + "c"), "100000,100001");
}


// ---- values, cache and the public functions ---------------------------------------

Mox_Obj *Held(const char *text)
{
    // The new value gets one reference, which belongs to the caller and is given back with
    // Mox_DecrRefCount.
    Mox_Obj *objPtr = Mox_NewStringObj(text, -1);
    Mox_IncrRefCount(objPtr);
    return objPtr;
}

// Equal flags return the same handle, and other flags lead to a new compiled form. A duplicate
// asked with the flags used last gets that same handle and not a compilation of its own.
TEST(MoxRegexpObj, ValueKeepsItsCompiledFormPerFlags)
{
    Mox_Obj *patternObj = Held("a(b)c");
    Mox_RegExp first = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(patternObj->type, &moxRegexpType);
    EXPECT_EQ(Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED), first);
    Mox_RegExp other = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED | MOX_REG_NOCASE);
    EXPECT_NE(other, first);
    Mox_Obj *dupObj = Mox_DuplicateObj(patternObj);
    Mox_IncrRefCount(dupObj);
    EXPECT_EQ(Mox_GetRegExpFromObj(nullptr, dupObj, MOX_REG_ADVANCED | MOX_REG_NOCASE), other);
    Mox_DecrRefCount(dupObj);
    Mox_DecrRefCount(patternObj);
}

// Handles are compared as addresses, so an equal address means a hit. Thirty new patterns fill the
// cache whatever earlier tests left there, and the order of use is known from then on.
TEST(MoxRegexpObj, CacheEvictsTheLeastRecentlyUsedOf30)
{
    char text[32];
    Mox_RegExp handles[31];
    for (int i = 0; i < 30; i++) {
        snprintf(text, sizeof(text), "cache%d[a-z]", i);
        handles[i] = Mox_RegExpCompile(nullptr, text);
        ASSERT_NE(handles[i], nullptr);
    }
    EXPECT_EQ(Mox_RegExpCompile(nullptr, "cache0[a-z]"), handles[0]);  // a hit moves it to the front
    handles[30] = Mox_RegExpCompile(nullptr, "cache30[a-z]");          // evicts cache1
    EXPECT_EQ(Mox_RegExpCompile(nullptr, "cache0[a-z]"), handles[0]);
    // These hits only reorder the entries and push nothing out, so one pass can check all 28.
    for (int i = 2; i < 30; i++) {
        snprintf(text, sizeof(text), "cache%d[a-z]", i);
        EXPECT_EQ(Mox_RegExpCompile(nullptr, text), handles[i]) << i;
    }
    // handles[1] is not compared, because a new compilation may reuse its address. Compiling
    // cache1 again and matching with it shows that an evicted pattern stays usable.
    Mox_Obj *patternObj = Held("cache1[a-z]");
    Mox_Obj *textObj = Held("xcache1q");
    Mox_RegExp again = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, again, textObj, 0, 1, 0), 1);
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(patternObj);
}

TEST(MoxRegexpObj, GlobShortcutAgreesWithTheEngine)
{
    const char *patterns[] = {"abc", "^abc", "abc$", "^a.c$", ".*x", "a\\.b", "^$"};
    const char *subjects[] = {"", "abc", "xabcx", "a.b", "axc", "xx", "ABC"};
    for (const char *pattern : patterns) {
        for (int flags : {MOX_REG_ADVANCED, MOX_REG_ADVANCED | MOX_REG_NOCASE}) {
            Mox_Obj *patternObj = Held(pattern);
            Mox_RegExp regexp = Mox_GetRegExpFromObj(nullptr, patternObj, flags);
            ASSERT_NE(regexp, nullptr) << pattern;
            for (const char *subject : subjects) {
                Mox_Obj *textObj = Held(subject);
                // The two calls differ only in the number of ranges wanted: with 0 the answer may
                // come from a glob, with 1 the engine has to find the range.
                int viaGlob = Mox_RegExpExecObj(nullptr, regexp, textObj, 0, 0, 0);
                int viaEngine = Mox_RegExpExecObj(nullptr, regexp, textObj, 0, 1, 0);
                EXPECT_EQ(viaGlob, viaEngine) << pattern << " on " << subject;
                Mox_DecrRefCount(textObj);
            }
            Mox_DecrRefCount(patternObj);
        }
    }
}

// Two units of position meet here. Mox_RegExpRange gives pointers into text, so bytes, while the
// info and MoxRegExpRangeUniChar count characters: the match starts at character 4 but byte 5,
// since the first \xC3\xA9 takes two bytes.
TEST(MoxRegexpObj, RangesOfTheLastMatch)
{
    Mox_RegExp regexp = Mox_RegExpCompile(nullptr, "(b+)(x)?(\xC3\xA9)");
    ASSERT_NE(regexp, nullptr);
    const char *text = "a\xC3\xA9 abb\xC3\xA9z";
    ASSERT_EQ(Mox_RegExpExec(nullptr, regexp, text, text), 1);
    const char *start, *end;
    Mox_RegExpRange(regexp, 1, &start, &end);
    EXPECT_EQ(std::string(start, end), "bb");
    // Group 2 took no part and group 4 does not exist; both give a null start, so a caller has to
    // test it before use.
    Mox_RegExpRange(regexp, 2, &start, &end);
    EXPECT_EQ(start, nullptr);
    Mox_RegExpRange(regexp, 3, &start, &end);
    EXPECT_EQ(std::string(start, end), "\xC3\xA9");
    Mox_RegExpRange(regexp, 4, &start, &end);
    EXPECT_EQ(start, nullptr);
    Mox_RegExpInfo info;
    Mox_RegExpGetInfo(regexp, &info);
    EXPECT_EQ(info.nsubs, 3);
    EXPECT_EQ(info.matches[0].start, 4);
    EXPECT_EQ(info.matches[0].end, 7);
    long first, last;
    MoxRegExpRangeUniChar(regexp, 1, &first, &last);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 6);
}

TEST(MoxRegexpObj, ExecObjFromAnOffset)
{
    Mox_Obj *patternObj = Held("^b");
    Mox_Obj *textObj = Held("abab");
    Mox_RegExp regexp = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED);
    // ^ accepts offset 1 as a start of line unless MOX_REG_NOTBOL is given. An offset past the end
    // gives no match, not an error.
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, textObj, 1, 1, 0), 1);
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, textObj, 1, 1, MOX_REG_NOTBOL), 0);
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, textObj, 10, 1, 0), 0);
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(patternObj);
}

TEST(MoxRegexpObj, PartialMatchOffset)
{
    Mox_Obj *patternObj = Held("abc");
    Mox_Obj *textObj = Held("xxab");
    Mox_RegExp regexp = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED | MOX_REG_CANMATCH);
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, textObj, 0, 1, 0), 0);
    long start, end;
    // Index -1 asks for the place where a longer text could still match, the same value that the
    // info holds in extendStart.
    MoxRegExpRangeUniChar(regexp, -1, &start, &end);
    EXPECT_EQ(start, 2);
    Mox_RegExpInfo info;
    Mox_RegExpGetInfo(regexp, &info);
    EXPECT_EQ(info.extendStart, 2);
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(patternObj);
}

TEST(MoxRegexpObj, ErrorsGoToTheInterpreter)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *patternObj = Held("a{2,1}");
    EXPECT_EQ(Mox_GetRegExpFromObj(interp, patternObj, MOX_REG_ADVANCED), nullptr);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "couldn't compile regular expression pattern: invalid repetition count(s)");
    Mox_Obj *optionsObj = Mox_GetReturnOptions(interp, MOX_ERROR);
    Mox_IncrRefCount(optionsObj);
    EXPECT_NE(strstr(Mox_GetString(optionsObj), "-errorcode {REGEXP REG_BADBR {invalid repetition count(s)}}"), nullptr)
            << Mox_GetString(optionsObj);
    Mox_DecrRefCount(optionsObj);
    // A pattern that does not compile gives -1, which keeps it apart from 0 for no match.
    EXPECT_EQ(Mox_RegExpMatch(interp, "x", "(a"), -1);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "couldn't compile regular expression pattern: parentheses () not balanced");
    EXPECT_EQ(Mox_RegExpMatch(interp, "xay", "a"), 1);
    Mox_Obj *textObj = Held("b");
    Mox_Obj *otherObj = Held("a|b");
    EXPECT_EQ(Mox_RegExpMatchObj(interp, textObj, otherObj), 1);
    Mox_Obj *doubledObj = Held("xaa");
    Mox_Obj *referenceObj = Held("(a)\\1");
    EXPECT_EQ(Mox_RegExpMatchObj(interp, doubledObj, referenceObj), 1);
    Mox_DecrRefCount(doubledObj);
    Mox_DecrRefCount(referenceObj);
    // The 1 in the report is the number of groups. Of the three names after it, the lookahead
    // accounts for two, as in the FeatureBits table.
    Mox_RegExp regexp = Mox_RegExpCompile(interp, "(a)\\1(?=b)");
    ASSERT_EQ(MoxRegAbout(interp, regexp), MOX_OK);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "1 {REG_UBACKREF REG_ULOOKAHEAD REG_UNONPOSIX}");
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(otherObj);
    Mox_DecrRefCount(patternObj);
    Mox_DeleteInterp(interp);
}

// Matching a pattern value against itself must not free the compiled form in use.
TEST(MoxRegexpObj, PatternMatchedAgainstItself)
{
    for (int i = 0; i < 31; i++) {  // push the pattern out of the cache: only the value holds it
        char text[32];
        snprintf(text, sizeof(text), "self%d", i);
        Mox_RegExp other = Mox_RegExpCompile(nullptr, i == 0 ? "a.c" : text);
        ASSERT_NE(other, nullptr);
        if (i == 0) {
            Mox_Obj *selfObj = Held("a.c");
            ASSERT_NE(Mox_GetRegExpFromObj(nullptr, selfObj, MOX_REG_ADVANCED), nullptr);
            Mox_DecrRefCount(selfObj);
        }
    }
    Mox_Obj *patternObj = Held("a.c");
    Mox_RegExp regexp = Mox_GetRegExpFromObj(nullptr, patternObj, MOX_REG_ADVANCED | MOX_REG_NOCASE);
    // Another 31 patterns evict the MOX_REG_NOCASE form, which from here on lives only as long as
    // patternObj holds it.
    for (int i = 0; i < 31; i++) {
        char text[32];
        snprintf(text, sizeof(text), "evict%d", i);
        ASSERT_NE(Mox_RegExpCompile(nullptr, text), nullptr);
    }
    // The value is both pattern and subject. Converting it to another form to read its text could
    // drop the compiled form while the match still uses it, so the type is checked again after
    // both calls.
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, patternObj, 0, 1, 0), 1);
    EXPECT_EQ(Mox_RegExpExecObj(nullptr, regexp, patternObj, 0, 0, 0), 1);
    EXPECT_EQ(patternObj->type, &moxRegexpType);
    const char *start, *end;
    Mox_RegExpRange(regexp, 0, &start, &end);
    EXPECT_EQ(std::string(start, end), "a.c");
    Mox_DecrRefCount(patternObj);
}

// ---- glob equivalents -------------------------------------------------------------------

struct GlobCase {
    const char *expression;
    const char *glob;  // or the error message
    // In the first table 1 goes with globs that have no wildcard, which needs anchors at both
    // ends.
    int exact;
};

TEST(MoxRegexpGlob, SimpleExpressionsBecomeGlobs)
{
    // An end without an anchor gets a *, and a leading .* merges with it, so .*abc starts with one
    // star and not two. A single . becomes ?, and a literal star or backslash is escaped for the
    // glob. An empty expression has two open ends, hence **.
    const std::vector<GlobCase> table = {
        {"abc", "*abc*", 0},
        {"^abc$", "abc", 1},
        {"^abc", "abc*", 0},
        {"abc$", "*abc", 0},
        {"a.c", "*a?c*", 0},
        {"a.", "*a?*", 0},
        {".*abc", "*abc*", 0},
        {"^.*abc", "*abc*", 0},
        {"a.*", "*a*", 0},
        {"a.+", "*a?*", 0},
        {"^a.*b$", "a*b", 0},
        {"a\\.b", "*a.b*", 0},
        {"a\\*b", "*a\\*b*", 0},
        {"a\\\\b", "*a\\\\b*", 0},
        {"a\\Bb", "*a\\\\b*", 0},
        {"a\\tb", "*a\tb*", 0},
        {"^a\\$$", "a$", 1},
        {"***=a*b.", "*a\\*b.*", 0},
        {"", "**", 0},
    };
    for (const GlobCase &c : table) {
        Mox_DString glob;
        Mox_DStringInit(&glob);
        // -1 is no expected value, so a call that leaves exact unset fails the check below.
        int exact = -1;
        ASSERT_EQ(MoxReToGlob(nullptr, c.expression, static_cast<int>(strlen(c.expression)), &glob, &exact), MOX_OK)
                << c.expression;
        EXPECT_EQ(std::string(glob.text, glob.length), c.glob) << c.expression;
        EXPECT_EQ(exact, c.exact) << c.expression;
        Mox_DStringFree(&glob);
    }
}

TEST(MoxRegexpGlob, OtherExpressionsAreRefused)
{
    // The glob field holds the expected message here. a.*b.*c has two inner stars on top of its
    // open ends and is refused, while ^a.*b$ with one is accepted in the other table.
    const std::vector<GlobCase> table = {
        {"a$b", "$ not anchor", 0},
        {"a\\d", "invalid escape sequence", 0},
        {"a*", "unhandled RE special char", 0},
        {"(a)", "unhandled RE special char", 0},
        {"a.*b.*c", "excessive recursive glob backtrack potential", 0},
    };
    // Matched to the table by index, so a new row needs a name at the same place.
    const char *names[] = {"NONANCHOR", "BADESCAPE", "UNHANDLED", "UNHANDLED", "OVERCOMPLEX"};
    Mox_Interp *interp = Mox_CreateInterp();
    for (size_t i = 0; i < table.size(); i++) {
        Mox_DString glob;
        Mox_DStringInit(&glob);
        EXPECT_EQ(MoxReToGlob(interp, table[i].expression, static_cast<int>(strlen(table[i].expression)), &glob,
                          nullptr),
                MOX_ERROR);
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), table[i].glob);
        Mox_Obj *optionsObj = Mox_GetReturnOptions(interp, MOX_ERROR);
        Mox_IncrRefCount(optionsObj);
        std::string expected = std::string("-errorcode {MOX RE2GLOB ") + names[i] + "}";
        EXPECT_NE(strstr(Mox_GetString(optionsObj), expected.c_str()), nullptr) << Mox_GetString(optionsObj);
        Mox_DecrRefCount(optionsObj);
    }
    Mox_DeleteInterp(interp);
}

// ---- the regexp and regsub commands ------------------------------------------------------

struct ScriptCase {
    const char *script;
    const char *result;
};

// One interpreter serves the whole table, so rows depend on their order: a row such as set m reads
// what the row before it stored.
void RunScripts(const std::vector<ScriptCase> &table)
{
    Mox_Interp *interp = Mox_CreateInterp();
    for (const ScriptCase &c : table) {
        int code = Mox_Eval(interp, c.script);
        EXPECT_EQ(code, MOX_OK) << c.script << ": " << Mox_GetString(Mox_GetObjResult(interp));
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), c.result) << c.script;
    }
    Mox_DeleteInterp(interp);
}

struct ScriptError {
    const char *script;
    const char *message;
    const char *errorCode;
};

void RunScriptErrors(const std::vector<ScriptError> &table)
{
    Mox_Interp *interp = Mox_CreateInterp();
    for (const ScriptError &c : table) {
        EXPECT_EQ(Mox_Eval(interp, c.script), MOX_ERROR) << c.script;
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), c.message) << c.script;
        // Read before the next row runs, since the next error overwrites it. An unset variable
        // shows up as (none) in the failure text.
        const char *errorCode = Mox_GetVar2(interp, "errorCode", nullptr, MOX_GLOBAL_ONLY);
        EXPECT_STREQ(errorCode != nullptr ? errorCode : "(none)", c.errorCode) << c.script;
    }
    Mox_DeleteInterp(interp);
}

// With -start, \A matches at the offset, but the character before it still counts for \y and for
// line anchors: ab from 1 has no boundary before b, while after a newline ^ matches.
TEST(MoxRegexpCmd, Regexp)
{
    // -indices gives the last character inclusive, unlike the engine's ranges: aa in xaay is 1 2,
    // and an empty match at 3 reads 3 2. -start is clamped to the text, 100 to 3 and -5 to 0. The
    // pattern x* finds four empty matches in abc, one before each letter and one at the end.
    RunScripts({
        {"regexp {a+} xaay", "1"},
        {"regexp {b} xaay", "0"},
        {"regexp -nocase {A+} xaay", "1"},
        {"regexp {(a+)(b)?} xaay m s1 s2", "1"},
        {"set m", "aa"},
        {"set s2", ""},
        {"regexp -indices {(a+)(b)?} xaay m s1 s2", "1"},
        {"set m", "1 2"},
        {"set s2", "-1 -1"},
        {"regexp -inline {(\\d+)-(\\d+)} {x 12-34 y}", "12-34 12 34"},
        {"regexp -all {a} banana", "3"},
        {"regexp -all -inline {a(.)} banana", "an n an n"},
        {"regexp -all -inline -indices {a} banana", "{1 1} {3 3} {5 5}"},
        {"regexp -all {x*} abc", "4"},
        {"regexp -all {$} ab", "1"},
        {"regexp -start 2 {^a} banana", "0"},
        {"regexp -start 2 -indices {\\Aa} xxa m", "1"},
        {"set m", "2 2"},
        {"regexp -start end {a} banana", "1"},
        {"regexp -start 100 -indices {} abc m", "1"},
        {"set m", "3 2"},
        {"regexp -start -5 -indices {b} abc m", "1"},
        {"set m", "1 1"},
        {"regexp -line {^b$} \"a\nb\nc\"", "1"},
        {"regexp -lineanchor {^b} \"a\nb\"", "1"},
        {"regexp {^b} \"a\nb\"", "0"},
        {"regexp -linestop {a.b} \"a\nb\"", "0"},
        {"regexp -expanded {a b # comment} ab", "1"},
        {"regexp -- {-a} x-a", "1"},
        {"regexp -about {(a)\\1}", "1 REG_UBACKREF"},
        {"regexp {x*?} xxx m", "1"},
        {"set m", ""},
        {"regexp {a} b m", "0"},
        {"set m", ""},
        {"set p {a.c}; regexp $p $p", "1"},

        {"regexp -start 1 {\\y.} ab", "0"},
        {"regexp -start 1 {\\Y.} ab", "1"},
        {"regexp -start 2 -lineanchor {^b} \"a\nb\"", "1"},
        {"regexp -start 1 -lineanchor {^b} \"ab\"", "0"},
    });
}

// The pattern's compiled form, held only by its value once the cache has
// dropped it, survives being matched against the value itself.
TEST(MoxRegexpCmd, PatternAgainstItselfAfterEviction)
{
    // The 31 other patterns exceed the cache's 30 entries, so by the last command only q holds the
    // form made with -nocase. b+ matches its own first letter, which puts b in m.
    std::string script = "set q {b+}; regexp -nocase $q x;";
    for (int i = 0; i < 31; i++) script += " regexp a" + std::to_string(i) + " x;";
    script += " regexp -nocase $q $q m";
    RunScripts({
        {script.c_str(), "1"},
        {"set m", "b"},
    });
}

TEST(MoxRegexpCmd, Regsub)
{
    // C++ halves the backslashes first: {\\&} reaches regsub as \&, a literal &, and {\\\\} as \\,
    // one backslash. \0 is the whole match and \9, a group that does not exist, inserts nothing,
    // so banana comes back unchanged. Given a variable name, the command returns the count and
    // stores the text there.
    RunScripts({
        {"regsub a banana o", "bonana"},
        {"regsub -all a banana o", "bonono"},
        {"regsub -all {(a)(n)} banana {\\2\\1}", "bnanaa"},
        {"regsub -all a banana {<&>}", "b<a>n<a>n<a>"},
        {"regsub -all a banana {\\&}", "b&n&n&"},
        {"regsub -all a banana {\\\\}", "b\\n\\n\\"},
        {"regsub -all a banana {\\0\\9}", "banana"},
        {"regsub -all {x*} abc -", "-a-b-c-"},
        {"regsub -start 2 a banana o", "banona"},
        {"regsub -nocase A banana o", "bonana"},
        {"regsub -all a banana o result", "3"},
        {"set result", "bonono"},
        {"regsub z banana o", "banana"},
        {"regsub -all {\\y} {ab cd} |", "|ab| |cd|"},
    });
}

TEST(MoxRegexpCmd, Errors)
{
    // Errors in the pattern carry a list of three: REGEXP, the status name and the message. Errors
    // in the call carry MOX codes, and an unknown option lists what the command accepts; -about,
    // -indices and -inline belong to regexp alone.
    RunScriptErrors({
        {"regexp a", "wrong # args: should be \"regexp ?-option ...? exp string ?matchVar? ?subMatchVar ...?\"",
                "MOX WRONGARGS"},
        {"regexp -bad a b",
                "bad option \"-bad\": must be -all, -about, -indices, -inline, -expanded, -line, -linestop, "
                "-lineanchor, -nocase, -start, or --",
                "MOX LOOKUP INDEX option -bad"},
        {"regexp {a{2,1}} x", "couldn't compile regular expression pattern: invalid repetition count(s)",
                "REGEXP REG_BADBR {invalid repetition count(s)}"},
        {"regexp {*a} x", "couldn't compile regular expression pattern: quantifier operand invalid",
                "REGEXP REG_BADRPT {quantifier operand invalid}"},
        {"regexp -inline a b m", "regexp match variables not allowed when using -inline",
                "MOX OPERATION REGEXP MIX_VAR_INLINE"},
        {"regexp -start x a b", "bad index \"x\": must be integer?[+-]integer? or end?[+-]integer?",
                "MOX VALUE INDEX"},
        {"regsub a b", "wrong # args: should be \"regsub ?-option ...? exp string subSpec ?varName?\"",
                "MOX WRONGARGS"},
        {"regsub -x a b c",
                "bad option \"-x\": must be -all, -nocase, -expanded, -line, -linestop, -lineanchor, -start, or --",
                "MOX LOOKUP INDEX option -x"},
    });
}

}  // namespace
