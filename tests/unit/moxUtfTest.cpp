// Internal UTF-8 text, 16-bit characters, case and classes, glob matching
// and dynamic strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxInt.h"

namespace {

// One row drives both walks of the decoder test, forward and backward. The two vectors run in
// parallel, and the lengths must add up to the size of the bytes, since the walks cover the text
// from end to end.
struct DecodeCase {
    const char *name;
    // The terminator matters for rows cut short: after the lone lead byte C3 the decoder meets a
    // zero byte, which is not a continuation, so the lead stands as a character of its own. A row
    // can't hold a raw zero byte, because the string is built from a literal and would stop there;
    // character zero is written C0 80 instead.
    std::string bytes;           // NUL-terminated by std::string
    std::vector<int> chars;      // decoded characters in order
    std::vector<int> lengths;    // bytes consumed by each
};

// Each rule of the lenient decoder: well-formed sequences, overlong forms,
// stray continuation bytes, missing continuation bytes, F0-FF leads.
const DecodeCase decodeCases[] = {
    {"ascii", "az", {'a', 'z'}, {1, 1}},
    {"nul as C0 80", "\xC0\x80", {0}, {2}},
    {"two bytes", "\xC3\xA9", {0xE9}, {2}},
    {"three bytes", "\xE2\x82\xAC", {0x20AC}, {3}},
    {"largest", "\xEF\xBF\xBF", {0xFFFF}, {3}},
    {"overlong two", "\xC1\x81", {0x41}, {2}},
    {"overlong three", "\xE0\x81\x81", {0x41}, {3}},
    {"stray continuation", "\x80\xBF", {0x80, 0xBF}, {1, 1}},
    {"two-byte lead, no continuation", "\xC3" "a", {0xC3, 'a'}, {1, 1}},
    {"two-byte lead at the end", "\xC3", {0xC3}, {1}},
    {"three-byte lead, one continuation", "\xE2\x82" "a", {0xE2, 0x82, 'a'}, {1, 1, 1}},
    {"three-byte lead, cut by the end", "\xE2\x82", {0xE2, 0x82}, {1, 1}},
    {"three-byte lead, lead after it", "\xE2\xC3\xA9", {0xE2, 0xE9}, {1, 2}},
    {"four-byte form is four characters", "\xF0\x9F\x98\x80", {0xF0, 0x9F, 0x98, 0x80}, {1, 1, 1, 1}},
    {"F8 to FF", "\xF8\xFF", {0xF8, 0xFF}, {1, 1}},
};

// Walks each row with three functions that must agree on where characters begin: the decoder's
// returned length, the step forward and the step back. The counting function is then checked
// against the number of characters found.
TEST(MoxUtf, DecoderFollowsEveryRule)
{
    for (const DecodeCase &c : decodeCases) {
        SCOPED_TRACE(c.name);
        const char *src = c.bytes.c_str();
        const char *end = src + c.bytes.size();
        std::vector<int> chars, lengths;
        // Progress depends on the decoder consuming at least one byte even for malformed input.
        // For E2 82 61 it steps 1, 1, 1 and yields E2, 82 and 'a'; it doesn't skip the broken
        // sequence as a whole.
        for (const char *p = src; p < end;) {
            Mox_UniChar ch;
            int length = Mox_UtfToUniChar(p, &ch);
            chars.push_back(ch);
            lengths.push_back(length);
            EXPECT_EQ(Mox_UtfNext(p), p + length);
            p += length;
        }
        EXPECT_EQ(chars, c.chars);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(Mox_NumUtfChars(src, static_cast<int>(c.bytes.size())), static_cast<int>(c.chars.size()));
        // A count of -1 means up to the terminator. It must give the same total as the explicit
        // size because no row holds a raw zero byte.
        EXPECT_EQ(Mox_NumUtfChars(src, -1), static_cast<int>(c.chars.size()));

        // Stepping back visits the same boundaries as stepping forward.
        std::vector<int> back;
        // The walk starts one past the last byte and is bounded by the start of the text, which is
        // passed along so that stepping back can't leave the buffer.
        for (const char *p = end; p > src; p = Mox_UtfPrev(p, src)) {
            // Lengths are found last to first, so each goes in at the front to restore text order.
            // For E2 C3 A9 the steps are 2 and then 1, which gives {1, 2} as in the table.
            back.insert(back.begin(), static_cast<int>(p - Mox_UtfPrev(p, src)));
        }
        EXPECT_EQ(back, c.lengths);
    }
}

// The rows sit on both sides of each change in encoded length: 7F takes one byte and 80 takes two,
// 7FF takes two and 800 takes three. Zero takes two bytes so that encoded text holds no zero byte,
// and values outside 0 to FFFF come out as U+FFFD (EF BF BD).
TEST(MoxUtf, EncoderWritesEachRange)
{
    struct {
        int ch;
        std::string bytes;
    } const cases[] = {
        {0, "\xC0\x80"},
        {1, "\x01"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xEF\xBF\xBD"},
        {-1, "\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        // The buffer has room for one encoded character and is not assumed to be terminated, so
        // the comparison below uses the returned length.
        char buf[MOX_UTF_MAX];
        int length = Mox_UniCharToUtf(c.ch, buf);
        EXPECT_EQ(std::string(buf, length), c.bytes) << c.ch;
    }
}

// The answer depends on the lead byte and the number of bytes at hand. C3 needs two and E2 needs
// three, while F0 is complete with one because the decoder treats it as a character by itself.
TEST(MoxUtf, CharComplete)
{
    EXPECT_EQ(Mox_UtfCharComplete("a", 1), 1);
    EXPECT_EQ(Mox_UtfCharComplete("\xC3\xA9", 1), 0);
    EXPECT_EQ(Mox_UtfCharComplete("\xC3\xA9", 2), 1);
    EXPECT_EQ(Mox_UtfCharComplete("\xE2\x82\xAC", 2), 0);
    EXPECT_EQ(Mox_UtfCharComplete("\xE2\x82\xAC", 3), 1);
    EXPECT_EQ(Mox_UtfCharComplete("\xF0\x9F", 1), 1);
}

TEST(MoxUtf, IndexingAndFinding)
{
    // Byte offsets are a 0, e-acute 1, euro 3, b 6, e-acute 7. The repeated e-acute makes the
    // first and last searches give different answers, and the literal is split before "b" because
    // a hex escape would otherwise take it in as another digit.
    const char *text = "a\xC3\xA9\xE2\x82\xAC" "b\xC3\xA9";
    EXPECT_EQ(Mox_UtfAtIndex(text, 0), text);
    EXPECT_EQ(Mox_UtfAtIndex(text, 2), text + 3);
    EXPECT_EQ(Mox_UtfAtIndex(text, 4), text + 7);
    EXPECT_EQ(Mox_UniCharAtIndex(text, 0), 'a');
    EXPECT_EQ(Mox_UniCharAtIndex(text, 2), 0x20AC);
    EXPECT_EQ(Mox_UniCharAtIndex(text, 4), 0xE9);
    EXPECT_EQ(Mox_UtfFindFirst(text, 0xE9), text + 1);
    EXPECT_EQ(Mox_UtfFindLast(text, 0xE9), text + 7);
    EXPECT_EQ(Mox_UtfFindFirst(text, 'z'), nullptr);
    EXPECT_EQ(Mox_UtfFindLast(text, 'z'), nullptr);
    // Searching for character zero finds the terminator itself rather than reporting failure, from
    // either direction.
    EXPECT_EQ(Mox_UtfFindFirst(text, 0), text + strlen(text));
    EXPECT_EQ(Mox_UtfFindLast(text, 0), text + strlen(text));
}

TEST(MoxUtf, CharBoundaryNeverSplitsACharacter)
{
    // a | e-acute (2) | euro (3) | stray 80 | b
    const char *text = "a\xC3\xA9\xE2\x82\xAC\x80" "b";
    int numBytes = static_cast<int>(strlen(text));
    // Indexed by the limit, with one entry for each value from 0 to 8. A limit inside a character
    // moves back to its start: 2 falls inside the e-acute and gives 1, while 4 and 5 fall inside
    // the euro and give 3.
    const int expected[] = {0, 1, 1, 3, 3, 3, 6, 7, 8};
    for (int limit = 0; limit <= numBytes; limit++) {
        EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, limit), expected[limit]) << limit;
    }
    // Limits outside the text are clamped to its two ends, so a caller may pass a limit larger
    // than the text.
    EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, 100), numBytes);
    EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, -5), 0);
}

// ---- 16-bit conversions ------------------------------------------------------

TEST(MoxUtf, RoundTripThroughSixteenBits)
{
    // The last byte is a stray 80, which decodes as U+0080. Encoding it again gives the proper
    // form C2 80, so the text that comes back is one byte longer than the text that went in.
    const char *text = "a\xC0\x80\xC3\xA9\xE2\x82\xAC\x80";
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_UniChar *units = Mox_UtfToUniCharDString(text, -1, &ds);
    const Mox_UniChar expected[] = {'a', 0, 0xE9, 0x20AC, 0x80};
    // The string's length counts bytes even when it holds 16-bit characters: five of them make
    // ten. An assertion that stops the test is used because the comparison below reads that many
    // bytes.
    ASSERT_EQ(ds.length, static_cast<int>(sizeof expected));
    EXPECT_EQ(memcmp(units, expected, sizeof expected), 0);
    // A zero character follows the converted text and is not part of the length.
    EXPECT_EQ(units[5], 0);

    Mox_DString back;
    Mox_DStringInit(&back);
    // Text already in the target shows that the conversion appends, and that the returned pointer
    // marks the start of the new part rather than the start of the buffer.
    Mox_DStringAppend(&back, "x", 1);
    char *utf = Mox_UniCharToUtfDString(units, 5, &back);
    EXPECT_EQ(utf, back.text + 1);
    EXPECT_STREQ(back.text, "xa\xC0\x80\xC3\xA9\xE2\x82\xAC\xC2\x80");
    EXPECT_EQ(back.length, static_cast<int>(strlen(back.text)));
    Mox_DStringFree(&back);
    // The 16-bit characters live inside this string, so it has to outlast the conversion that
    // reads them.
    Mox_DStringFree(&ds);
}

// Three bytes of text leave the next free position odd, where a 16-bit character must not be
// stored. The conversion has to skip a byte before writing and return the adjusted address.
TEST(MoxUtf, SixteenBitsAfterOddTextAreAligned)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_DStringAppend(&ds, "abc", 3);
    Mox_UniChar *units = Mox_UtfToUniCharDString("xy", 2, &ds);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(units) % alignof(Mox_UniChar), 0u);
    EXPECT_EQ(memcmp(ds.text, "abc", 3), 0);
    EXPECT_EQ(units[0], 'x');
    EXPECT_EQ(units[1], 'y');
    EXPECT_EQ(units[2], 0);
    // Three bytes of text and one of padding make 4, and two 16-bit characters add 4 more. A
    // caller must therefore use the returned pointer, since the old length no longer tells where
    // the new characters start.
    EXPECT_EQ(ds.length, 4 + 4);
    Mox_DStringFree(&ds);
}

// ---- dynamic strings -----------------------------------------------------------

TEST(MoxDString, GrowsAcrossTheInlineBoundary)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.capacity, 200);
    std::string expected;
    // 199 bytes and the terminator fill the 200 bytes of inline space exactly, so this loop must
    // not cause a move to the heap.
    for (int i = 0; i < 199; i++) {
        char byte = static_cast<char>('a' + i % 26);
        Mox_DStringAppend(&ds, &byte, 1);
        expected += byte;
    }
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 199);
    // The 200th character needs 201 bytes with its terminator. The text moves to the heap and the
    // capacity becomes twice the new length, 2 * 200 = 400.
    Mox_DStringAppend(&ds, "!", -1);
    expected += '!';
    EXPECT_NE(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.capacity, 400);
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    EXPECT_EQ(ds.text[ds.length], '\0');

    // A later growth doubles the needed size and keeps the text.
    std::string block(300, 'z');
    Mox_DStringAppend(&ds, block.c_str(), 300);
    expected += block;
    // The new length is 200 + 300 = 500, and twice that is 1000. Growth follows the length needed,
    // not the old capacity, which would have given 800.
    EXPECT_EQ(ds.capacity, 1000);
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    // Freeing returns the string to its initial inline state, so it can be used again without
    // another initialisation.
    Mox_DStringFree(&ds);
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);
    EXPECT_EQ(ds.capacity, 200);
}

// The source of an append may lie inside the string itself. Going from 150 to 300 bytes leaves the
// inline space, so a source pointer kept unchanged across the move would no longer point into the
// current buffer.
TEST(MoxDString, AppendsItsOwnTextWhileGrowing)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    std::string expected(150, 'q');
    Mox_DStringAppend(&ds, expected.c_str(), -1);
    Mox_DStringAppend(&ds, ds.text, ds.length);  // the source moves with the growth
    expected += expected;
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    // The earlier growth left room to spare, so these five bytes are taken from the middle of the
    // text without a move. This covers the other path for a source inside the string.
    Mox_DStringAppend(&ds, ds.text + 10, 5);
    expected += expected.substr(10, 5);
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    Mox_DStringFree(&ds);
}

// Setting a length grows by another rule than appending: the old capacity is doubled, or the exact
// need is taken when that is larger. A length of 200 needs 201 bytes and gets 400, while 1000
// needs 1001, more than 400, and gets just that. Negative lengths count as zero.
TEST(MoxDString, SetLength)
{
    struct {
        int start;
        int length;
        int capacity;
        int expectedLength;
    } const cases[] = {
        {10, 5, 200, 5},
        {10, -3, 200, 0},
        {10, 199, 200, 199},
        {10, 200, 400, 200},    // doubling is enough
        {10, 1000, 1001, 1000}, // doubling is not
    };
    for (const auto &c : cases) {
        Mox_DString ds;
        Mox_DStringInit(&ds);
        Mox_DStringAppend(&ds, "0123456789", c.start);
        Mox_DStringSetLength(&ds, c.length);
        EXPECT_EQ(ds.length, c.expectedLength) << c.length;
        EXPECT_EQ(ds.capacity, c.capacity) << c.length;
        EXPECT_EQ(ds.text[ds.length], '\0');
        // The comparison stops at the shorter of the new length and the ten original bytes. Bytes
        // gained by lengthening have no defined content, so nothing is expected of them.
        EXPECT_EQ(memcmp(ds.text, "0123456789", std::min(c.expectedLength, 10)), 0);
        Mox_DStringFree(&ds);
    }
}

// Covers empty, inline and heap text in turn with one string that is never initialised again in
// between. That works because the conversion leaves it empty and back on its inline space.
TEST(MoxDString, ToObjTakesTheBuffer)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_Obj *emptyObj = MoxDStringToObj(&ds);
    EXPECT_EQ(emptyObj->length, 0);
    EXPECT_STREQ(Mox_GetString(emptyObj), "");

    Mox_DStringAppend(&ds, "short", -1);
    Mox_Obj *shortObj = MoxDStringToObj(&ds);
    EXPECT_STREQ(Mox_GetString(shortObj), "short");
    EXPECT_EQ(shortObj->length, 5);
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);

    std::string longText(500, 'x');
    Mox_DStringAppend(&ds, longText.c_str(), -1);
    // The address is taken before the conversion, because afterwards the string no longer refers
    // to that buffer.
    char *heap = ds.text;
    Mox_Obj *longObj = MoxDStringToObj(&ds);
    // The same address shows that heap text is handed over, not copied. The object owns the buffer
    // from here on, and resetting the string keeps it from being freed twice.
    EXPECT_EQ(longObj->stringRep, heap);
    EXPECT_EQ(longObj->length, 500);
    EXPECT_EQ(ds.text, ds.staticSpace);

    for (Mox_Obj *objPtr : {emptyObj, shortObj, longObj}) {
        Mox_IncrRefCount(objPtr);
        Mox_DecrRefCount(objPtr);
    }
}

// Each death check runs its statement in a child process, so the string in this process is
// unchanged afterwards and can be used for the next check.
TEST(MoxDStringDeathTest, TextBeyondTheLengthLimitPanics)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    EXPECT_DEATH(Mox_DStringSetLength(&ds, MOX_MAX_TEXT_LENGTH), "max size for a Mox value exceeded");
    // With three bytes present, an append of the limit minus three reaches the limit exactly, and
    // that is already refused, just as setting the length to the limit is. The source holds a
    // single character, so copying first would read far past it.
    Mox_DStringAppend(&ds, "abc", 3);
    // The sum of the lengths is checked before a byte is read or written.
    EXPECT_DEATH(Mox_DStringAppend(&ds, "x", MOX_MAX_TEXT_LENGTH - 3), "max size for a Mox value exceeded");
    static const Mox_UniChar units[1] = {'a'};
    // The size check comes before any use of the characters, so a huge
    // count never reaches the buffer.
    EXPECT_DEATH(Mox_UniCharToUtfDString(units, 0x7fffffff / 2, &ds), "max size for a Mox value exceeded");
    // The count is 0x40000000 characters. At two bytes each that makes 0x80000000, one more than
    // an int can hold, so the check must not rely on a product that has already overflowed.
    EXPECT_DEATH(Mox_UtfToUniCharDString("a", 0x7fffffff / 2 + 1, &ds), "max size for a Mox value exceeded");
}

}  // namespace

namespace {

// ---- case mapping and classes ----------------------------------------------------

struct CharCase {
    int ch;
    // The two-letter general category. The expected classes are worked out from this code, so a
    // row needs no list of its own.
    const char *category;
    // Title case is kept apart from upper case because they can differ: U+01C6 has the upper case
    // U+01C4 but the title case U+01C5. A character without a mapping is its own result.
    int upper, lower, title;
};

// One or more characters from each general category, with their simple case
// mappings from the character database.
const CharCase charCases[] = {
    {0x0378, "Cn", 0x0378, 0x0378, 0x0378},
    {'A', "Lu", 'A', 'a', 'A'},
    {0x0130, "Lu", 0x0130, 'i', 0x0130},
    {0x0410, "Lu", 0x0410, 0x0430, 0x0410},
    {'z', "Ll", 'Z', 'z', 'Z'},
    {0x00FF, "Ll", 0x0178, 0x00FF, 0x0178},
    {0x0131, "Ll", 'I', 0x0131, 'I'},
    {0x00DF, "Ll", 0x00DF, 0x00DF, 0x00DF},
    {0x01C4, "Lu", 0x01C4, 0x01C6, 0x01C5},
    {0x01C5, "Lt", 0x01C4, 0x01C6, 0x01C5},
    {0x01C6, "Ll", 0x01C4, 0x01C6, 0x01C5},
    {0x1F88, "Lt", 0x1F88, 0x1F80, 0x1F88},
    {0x02B0, "Lm", 0x02B0, 0x02B0, 0x02B0},
    {0x4E00, "Lo", 0x4E00, 0x4E00, 0x4E00},
    {0x0300, "Mn", 0x0300, 0x0300, 0x0300},
    {0x0345, "Mn", 0x0399, 0x0345, 0x0399},
    {0x20DD, "Me", 0x20DD, 0x20DD, 0x20DD},
    {0x0903, "Mc", 0x0903, 0x0903, 0x0903},
    {'7', "Nd", '7', '7', '7'},
    {0x0663, "Nd", 0x0663, 0x0663, 0x0663},
    {0x2160, "Nl", 0x2160, 0x2170, 0x2160},
    {0x00B2, "No", 0x00B2, 0x00B2, 0x00B2},
    {' ', "Zs", ' ', ' ', ' '},
    {0x00A0, "Zs", 0x00A0, 0x00A0, 0x00A0},
    {0x2028, "Zl", 0x2028, 0x2028, 0x2028},
    {0x2029, "Zp", 0x2029, 0x2029, 0x2029},
    {0x0007, "Cc", 0x0007, 0x0007, 0x0007},
    {0x200E, "Cf", 0x200E, 0x200E, 0x200E},
    {0xE000, "Co", 0xE000, 0xE000, 0xE000},
    {0xD800, "Cs", 0xD800, 0xD800, 0xD800},
    {'_', "Pc", '_', '_', '_'},
    {'-', "Pd", '-', '-', '-'},
    {'(', "Ps", '(', '(', '('},
    {')', "Pe", ')', ')', ')'},
    {0x00AB, "Pi", 0x00AB, 0x00AB, 0x00AB},
    {0x00BB, "Pf", 0x00BB, 0x00BB, 0x00BB},
    {'!', "Po", '!', '!', '!'},
    {'+', "Sm", '+', '+', '+'},
    {'$', "Sc", '$', '$', '$'},
    {'^', "Sk", '^', '^', '^'},
    {0x00A9, "So", 0x00A9, 0x00A9, 0x00A9},
    {0x24B6, "So", 0x24B6, 0x24D0, 0x24B6},
};

// The fields are compared directly with the int results of the class functions, so those must
// return exactly 0 or 1; another nonzero value would not equal true.
struct ClassExpectation {
    bool alpha, alnum, wordchar, digit, upper, lower, punct, graph, print, control, space;
};

// Builds the classes in layers from the category alone: letters and digits lead to word
// characters, and letters, punctuation, marks and symbols lead to graphic and then printing
// characters. "Pc", the category of the underscore, gives a word character that is also
// punctuation, graphic and printing. Categories named in no list, such as "Cn" and "Cs", give
// false throughout.
ClassExpectation ClassesOf(const std::string &category)
{
    auto in = [&](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (category == name) {
                return true;
            }
        }
        return false;
    };
    ClassExpectation e{};
    e.alpha = in({"Lu", "Ll", "Lt", "Lm", "Lo"});
    e.digit = category == "Nd";
    e.alnum = e.alpha || e.digit;
    e.wordchar = e.alnum || category == "Pc";
    // Upper and lower follow the category, not the existence of a case mapping. U+24B6 has a
    // lower-case partner but is a symbol ("So"), so it counts as neither.
    e.upper = category == "Lu";
    e.lower = category == "Ll";
    e.punct = in({"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"});
    e.graph = e.alpha || e.punct || in({"Mn", "Me", "Mc", "Nd", "Nl", "No", "Sm", "Sc", "Sk", "So"});
    e.print = e.graph || in({"Zs", "Zl", "Zp"});
    e.control = in({"Cc", "Cf", "Co"});
    e.space = in({"Zs", "Zl", "Zp"});
    return e;
}

TEST(MoxUtf, CaseMappingAndClassesPerCategory)
{
    for (const CharCase &c : charCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ch << " " << c.category);
        EXPECT_EQ(Mox_UniCharToUpper(c.ch), c.upper);
        EXPECT_EQ(Mox_UniCharToLower(c.ch), c.lower);
        EXPECT_EQ(Mox_UniCharToTitle(c.ch), c.title);
        ClassExpectation e = ClassesOf(c.category);
        if (c.ch == 0x0007) {
            e.space = false;
        }
        EXPECT_EQ(Mox_UniCharIsAlpha(c.ch), e.alpha);
        EXPECT_EQ(Mox_UniCharIsAlnum(c.ch), e.alnum);
        EXPECT_EQ(Mox_UniCharIsWordChar(c.ch), e.wordchar);
        EXPECT_EQ(Mox_UniCharIsDigit(c.ch), e.digit);
        EXPECT_EQ(Mox_UniCharIsUpper(c.ch), e.upper);
        EXPECT_EQ(Mox_UniCharIsLower(c.ch), e.lower);
        EXPECT_EQ(Mox_UniCharIsPunct(c.ch), e.punct);
        EXPECT_EQ(Mox_UniCharIsGraph(c.ch), e.graph);
        EXPECT_EQ(Mox_UniCharIsPrint(c.ch), e.print);
        EXPECT_EQ(Mox_UniCharIsControl(c.ch), e.control);
        EXPECT_EQ(Mox_UniCharIsSpace(c.ch), e.space);
    }
}

// These characters count as space although their categories are control or format, so the rule by
// category used for the table above would give false for them. They are an addition to the
// separator categories and need their own check.
TEST(MoxUtf, SpaceOutsideTheSeparatorCategories)
{
    for (int ch : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
        EXPECT_EQ(Mox_UniCharIsSpace(ch), 1) << std::hex << ch;
    }
    // Most of these are close neighbours of the accepted values: 08 and 0E enclose the range 09 to
    // 0D, and 200C and 2061 follow 200B and 2060. The last two lie outside the 16-bit range.
    for (int ch : {0x00, 0x08, 0x0E, 0x1F, 0x1C, 0x200C, 0x2061, 0x10000, -1}) {
        EXPECT_EQ(Mox_UniCharIsSpace(ch), 0) << std::hex << ch;
    }
}

TEST(MoxUtf, OutOfRangeValuesHaveNoProperties)
{
    // Cut to 16 bits, 0x10041 would become 0x41, the letter 'A'. Its expected result of 0 requires
    // the range to be considered before any narrowing.
    for (int ch : {-1, 0x10000, 0x10041}) {
        EXPECT_EQ(Mox_UniCharIsAlpha(ch), 0);
        EXPECT_EQ(Mox_UniCharIsGraph(ch), 0);
    }
}

// The conversion writes over its own input and can't ask for more room, which explains the rows
// where a longer result leaves the character as it was. A shorter one is accepted, and the text
// after it moves forward.
TEST(MoxUtf, TextCaseConversionInPlace)
{
    struct {
        int (*convert)(char *);
        std::string input, output;
    } const cases[] = {
        {Mox_UtfToUpper, "hello, world", "HELLO, WORLD"},
        {Mox_UtfToLower, "HeLLo \xC3\x89T\xC3\x89", "hello \xC3\xA9t\xC3\xA9"},
        {Mox_UtfToTitle, "hELLO wORLD", "Hello world"},
        {Mox_UtfToTitle, "\xC7\x86" "A", "\xC7\x85" "a"},
        // U+0250 (2 bytes) has the upper case U+2C6F (3 bytes): kept as it was.
        {Mox_UtfToUpper, "a\xC9\x90z", "A\xC9\x90Z"},
        // U+023A (2 bytes) lower-cases to U+2C65 (3 bytes): kept.
        {Mox_UtfToLower, "\xC8\xBA" "B", "\xC8\xBA" "b"},
        // U+2C65 (3 bytes) upper-cases to U+023A (2 bytes): the text shrinks.
        {Mox_UtfToUpper, "\xE2\xB1\xA5x", "\xC8\xBAX"},
        // A lone byte E9 decodes as U+00E9, whose upper case needs 2 bytes.
        {Mox_UtfToUpper, "\xE9" "e", "\xE9" "E"},
        {Mox_UtfToUpper, "a\xC0\x80" "b", "A\xC0\x80" "B"},
        {Mox_UtfToLower, "", ""},
    };
    for (const auto &c : cases) {
        // The conversion needs writable text, so the input is copied into a buffer of its exact
        // size plus the terminator. That leaves no spare room for a result that grows.
        std::vector<char> buf(c.input.begin(), c.input.end());
        buf.push_back('\0');
        int length = c.convert(buf.data());
        EXPECT_EQ(length, static_cast<int>(c.output.size())) << c.input;
        // Reading up to the terminator also checks that it was moved when the text shrank: E2 B1
        // A5 78 becomes C8 BA 58, three bytes instead of four.
        EXPECT_EQ(std::string(buf.data()), c.output) << c.input;
    }
}

// ---- comparisons -------------------------------------------------------------------

TEST(MoxUtf, Comparisons)
{
    // Reduces a result to -1, 0 or 1 where just the order matters, so those checks don't depend on
    // the size of the difference.
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    EXPECT_EQ(sign(Mox_UtfNcmp("abc", "abd", 3)), -1);
    EXPECT_EQ(Mox_UtfNcmp("abc", "abd", 2), 0);
    // The count is in characters: 1 covers both bytes of each e. The result is the difference of
    // the decoded values, E9 - E8 = 1.
    EXPECT_EQ(Mox_UtfNcmp("\xC3\xA9", "\xC3\xA8", 1), 1);
    EXPECT_EQ(Mox_UtfNcmp("\xE2\x82\xAC", "\xC3\xA9", 1), 0x20AC - 0xE9);
    EXPECT_EQ(Mox_UtfNcmp("ab", "ab", 100), 0);  // stops at the common end
    EXPECT_EQ(Mox_UtfNcasecmp("HeLLo", "hello", 5), 0);
    EXPECT_EQ(Mox_UtfNcasecmp("\xC3\x89", "\xC3\xA9", 1), 0);
    EXPECT_EQ(sign(Mox_UtfNcasecmp("A", "b", 1)), -1);
    EXPECT_EQ(MoxUtfCasecmp("ABC", "abc"), 0);
    EXPECT_EQ(sign(MoxUtfCasecmp("ab", "ABC")), -1);
    EXPECT_EQ(sign(MoxUtfCasecmp("abd", "ABC")), 1);
    // C0 80 has to rank as character zero, below 01. A plain comparison of bytes would put C0
    // above 01 and reverse the order.
    EXPECT_EQ(sign(MoxpUtfNcmp2("\xC0\x80", "\x01", 2)), -1);
    EXPECT_EQ(sign(MoxpUtfNcmp2("\x01", "\xC0\x80", 2)), 1);
    EXPECT_EQ(sign(MoxpUtfNcmp2("a\xC3\xA9", "a\xC0\x80", 3)), 1);
    EXPECT_EQ(MoxpUtfNcmp2("abc", "abd", 2), 0);
    EXPECT_EQ(sign(MoxpUtfNcmp2("abc", "abd", 3)), -1);
    const Mox_UniChar u1[] = {'a', 0xE9, 'c'}, u2[] = {'A', 0xC9, 'd'};
    // Without folding, the first pair decides, since 'a' (97) is greater than 'A' (65). With
    // folding the first two pairs are equal, and the third decides the other way because 'c' comes
    // before 'd'.
    EXPECT_EQ(sign(Mox_UniCharNcmp(u1, u2, 3)), 1);
    EXPECT_EQ(Mox_UniCharNcasecmp(u1, u2, 2), 0);
    EXPECT_EQ(sign(Mox_UniCharNcasecmp(u1, u2, 3)), -1);
}

// ---- glob matching -------------------------------------------------------------------

struct GlobCase {
    const char *subject;
    const char *pattern;
    int exact;   // expected without case folding
    int folded;  // expected with case folding
};

// Some rows fix rules that are easy to get wrong. A reversed range such as [z-a] matches like
// [a-z], a hyphen before the bracket is not a literal member, and a bracket right after the
// opening one is not a member either. An unclosed set can still match the last character of the
// subject, and a lone backslash at the end of a pattern matches nothing, not even a backslash.
const GlobCase globCases[] = {
    {"", "", 1, 1},
    {"a", "", 0, 0},
    {"", "*", 1, 1},
    {"a", "a*", 1, 1},
    {"abc", "a*c", 1, 1},
    {"abc", "a**c", 1, 1},
    {"abcbd", "a*b?", 1, 1},
    {"abc", "*b", 0, 0},
    {"ABC", "abc", 0, 1},
    {"ABC", "a*C", 0, 1},
    {"xAy", "*a*", 0, 1},
    {"abc", "?b?", 1, 1},
    {"ab", "???", 0, 0},
    {"", "?", 0, 0},
    // sets and ranges
    {"b", "[abc]", 1, 1},
    {"d", "[abc]", 0, 0},
    {"m", "[a-z]", 1, 1},
    {"m", "[z-a]", 1, 1},
    {"M", "[a-z]", 0, 1},
    {"q", "[A-Z]", 0, 1},
    {"-", "[a-]", 0, 0},
    {"b", "[a-]", 0, 0},
    {"x", "[]", 0, 0},
    {"]", "[]]", 0, 0},
    {"x", "[", 0, 0},
    {"a", "[abc", 1, 1},
    {"c", "[abc", 1, 1},
    {"d", "[abc", 0, 0},
    {"ab", "[abc", 0, 0},
    {"a1", "[abc]1", 1, 1},
    {"a", "[a-c]", 1, 1},
    {"\xC3\xA9", "[\xC3\xA0-\xC3\xAF]", 1, 1},
    {"\xC3\x89", "[\xC3\xA0-\xC3\xAF]", 0, 1},
    {"ab", "[a-c]b*", 1, 1},
    // escapes
    {"*", "\\*", 1, 1},
    {"a", "\\*", 0, 0},
    {"?", "\\?", 1, 1},
    {"[", "\\[", 1, 1},
    {"\\", "\\\\", 1, 1},
    {"a", "\\a", 1, 1},
    {"A", "\\a", 0, 1},
    {"a\\", "a\\", 0, 0},
    {"a", "a\\", 0, 0},
    {"ab", "*\\", 0, 0},
    {"", "\\", 0, 0},
    // multi-byte characters count once
    {"\xE2\x82\xAC", "?", 1, 1},
    {"x\xE2\x82\xAC" "y", "x?y", 1, 1},
    {"\xC3\xA9t\xC3\xA9", "*T*", 0, 1},
    {"\xC3\x89", "\xC3\xA9", 0, 1},
};

// Decodes text into 16-bit characters without adding a terminator, so the vector's size is the
// character count that the counted matcher needs.
std::vector<Mox_UniChar> Units(const char *utf)
{
    std::vector<Mox_UniChar> units;
    for (const char *p = utf; *p != '\0';) {
        Mox_UniChar ch;
        p += Mox_UtfToUniChar(p, &ch);
        units.push_back(ch);
    }
    return units;
}

// Runs one table through the text matchers and both forms of the 16-bit matcher, counted and
// terminated. A change to the rules in one of them has to be made in the others for the rows to
// keep passing.
TEST(MoxUtf, GlobMatchersAgreeOnEveryRule)
{
    for (const GlobCase &c : globCases) {
        SCOPED_TRACE(testing::Message() << "subject \"" << c.subject << "\" pattern \"" << c.pattern << "\"");
        EXPECT_EQ(Mox_StringMatch(c.subject, c.pattern), c.exact);
        EXPECT_EQ(Mox_StringCaseMatch(c.subject, c.pattern, 0), c.exact);
        EXPECT_EQ(Mox_StringCaseMatch(c.subject, c.pattern, 1), c.folded);

        std::vector<Mox_UniChar> subject = Units(c.subject), pattern = Units(c.pattern);
        // The lengths are taken before the terminators are added, so the counted matcher doesn't
        // see them. For an empty row the length is 0 and the data pointer must not be read.
        int strLen = static_cast<int>(subject.size()), ptnLen = static_cast<int>(pattern.size());
        EXPECT_EQ(MoxUniCharMatch(subject.data(), strLen, pattern.data(), ptnLen, 0), c.exact);
        EXPECT_EQ(MoxUniCharMatch(subject.data(), strLen, pattern.data(), ptnLen, 1), c.folded);
        // The terminated form needs a zero at the end. Adding it may move the vector's storage, so
        // the data pointers are fetched again for the calls below.
        subject.push_back(0);
        pattern.push_back(0);
        EXPECT_EQ(Mox_UniCharCaseMatch(subject.data(), pattern.data(), 0), c.exact);
        EXPECT_EQ(Mox_UniCharCaseMatch(subject.data(), pattern.data(), 1), c.folded);
    }
}

// Syntax is recognised on raw bytes: an overlong form of "*" is a literal.
TEST(MoxUtf, OverlongStarIsLiteralInText)
{
    // C0 contributes no bits and AA contributes 2A, so the pair decodes to the code of "*". It
    // therefore matches a subject that is a star and nothing longer.
    EXPECT_EQ(Mox_StringMatch("abc", "\xC0\xAA"), 0);
    EXPECT_EQ(Mox_StringMatch("*", "\xC0\xAA"), 1);
}

// The subject is taken as raw bytes, so a zero byte is ordinary data and the two bytes of an
// e-acute need two question marks. The strings with a zero byte are built with an explicit length,
// as a plain literal would end there.
TEST(MoxUtf, ByteArrayMatchIsBytewiseAndNeverFolds)
{
    struct {
        std::string subject, pattern;
        int expected;
    } const cases[] = {
        {"abc", "a*c", 1},
        {"ABC", "abc", 0},
        {std::string("a\0b", 3), "a?b", 1},
        {std::string("a\0b", 3), std::string("*\0*", 3), 1},
        {"\xC3\xA9", "?", 0},       // two bytes, two characters
        {"\xC3\xA9", "??", 1},
        {"\xFF", "[\xF0-\xFF]", 1},
        {"\x80", "[abc", 0},
        {"a", "[abc", 1},
        {"x", "x\\", 0},
        {"*", "\\*", 1},
    };
    for (const auto &c : cases) {
        const unsigned char *s = reinterpret_cast<const unsigned char *>(c.subject.data());
        const unsigned char *p = reinterpret_cast<const unsigned char *>(c.pattern.data());
        int strLen = static_cast<int>(c.subject.size()), ptnLen = static_cast<int>(c.pattern.size());
        EXPECT_EQ(MoxByteArrayMatch(s, strLen, p, ptnLen, 0), c.expected) << c.pattern;
        // The case flag is accepted but must not change the result: "ABC" still fails against
        // "abc".
        EXPECT_EQ(MoxByteArrayMatch(s, strLen, p, ptnLen, MOX_MATCH_NOCASE), c.expected) << c.pattern;
    }
}

// Stars followed by a literal that recurs in the subject would make a
// backtracking matcher exponential; this pattern against a long subject
// finishes only if the matcher is bounded by design.
TEST(MoxUtf, ManyStarsAgainstALongSubjectNeverMatch)
{
    // Builds forty "*a" pairs and a final "*b". Against a subject made up of 'a' alone, each star
    // has thousands of possible places and all of them fail at the missing 'b'.
    std::string pattern;
    for (int i = 0; i < 40; i++) {
        pattern += "*a";
    }
    pattern += "*b";
    std::string subject(20000, 'a');
    EXPECT_EQ(Mox_StringMatch(subject.c_str(), pattern.c_str()), 0);
    EXPECT_EQ(Mox_StringCaseMatch(subject.c_str(), pattern.c_str(), 1), 0);
    std::vector<Mox_UniChar> units(subject.begin(), subject.end());
    std::vector<Mox_UniChar> patternUnits(pattern.begin(), pattern.end());
    EXPECT_EQ(MoxUniCharMatch(units.data(), static_cast<int>(units.size()), patternUnits.data(),
                      static_cast<int>(patternUnits.size()), 0), 0);
    EXPECT_EQ(MoxByteArrayMatch(reinterpret_cast<const unsigned char *>(subject.data()),
                      static_cast<int>(subject.size()), reinterpret_cast<const unsigned char *>(pattern.data()),
                      static_cast<int>(pattern.size()), 0), 0);
    // With one 'b' added the same pattern matches. This shows that the failures above come from
    // the missing letter and not from a matcher that gives up on long input.
    subject += 'b';
    EXPECT_EQ(Mox_StringMatch(subject.c_str(), pattern.c_str()), 1);
    // A question mark accepts any character, so here every position suits the part after a star,
    // which gives even more ways to try than a repeated letter.
    std::string questions = "*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?b";
    EXPECT_EQ(Mox_StringMatch(std::string(20000, 'a').c_str(), questions.c_str()), 0);
}

}  // namespace

namespace {

// The wrapper stands in for the explicit calls to initialise and free, so neither appears here.
// The 1000 bytes exceed the inline space, which leaves a heap buffer for the destructor to
// release.
TEST(MoxDString, ScopedDStringFreesItsBuffer)
{
    MoxScopedDString scoped;
    std::string text(1000, 's');
    Mox_DStringAppend(scoped.get(), text.c_str(), -1);
    EXPECT_NE(scoped.get()->text, scoped.get()->staticSpace);
    EXPECT_EQ(Mox_DStringLength(scoped.get()), 1000);
    EXPECT_EQ(std::string(Mox_DStringValue(scoped.get())), text);
}

}  // namespace

// ---- interfaces to the other value types, the parser and the interpreter ----

namespace {

// ---- regular expressions as glob patterns ------------------------------------------

struct ReGlobCase {
    const char *re;
    const char *glob;  // null when refused
    // Set to 1 when the glob can be compared as plain text: both ends are anchored and the result
    // has no glob syntax. The row for escaped "*?[]" is anchored at both ends but still gives 0,
    // because its glob contains backslashes.
    int exact;
    const char *message;
};

// A missing anchor adds a star on its side, "." becomes "?", ".*" becomes "*" and ".+" becomes
// "?*", with neighbouring stars merged. So "a.+" turns into "*a?*", the closing star joining the
// one from ".+". After the prefix "***=" the rest is literal, and characters special to globs get
// a backslash.
const ReGlobCase reGlobCases[] = {
    {"abc", "*abc*", 0, nullptr},
    {"^abc$", "abc", 1, nullptr},
    {"^abc", "abc*", 0, nullptr},
    {"abc$", "*abc", 0, nullptr},
    {"^$", "", 1, nullptr},
    {"", "**", 0, nullptr},
    {"^a.c$", "a?c", 0, nullptr},
    {"a.", "*a?*", 0, nullptr},
    {"^a.*c$", "a*c", 0, nullptr},
    {"a.*", "*a*", 0, nullptr},
    {".*a", "*a*", 0, nullptr},
    {".*.*", "*", 0, nullptr},
    {"^.*.*$", "*", 0, nullptr},
    {"^.+$", "?*", 0, nullptr},
    {"a.+", "*a?*", 0, nullptr},
    {"^x.*y", "x*y*", 0, nullptr},
    {"^a\\tb\\n$", "a\tb\n", 1, nullptr},
    {"^\\$\\(\\)\\+\\.\\^\\{\\|\\}$", "$()+.^{|}", 1, nullptr},
    {"^\\*\\?\\[\\]$", "\\*\\?\\[\\]", 0, nullptr},
    {"^\\\\\\B$", "\\\\\\\\", 0, nullptr},
    {"^\\a\\b\\f\\r\\v$", "\a\b\f\r\v", 1, nullptr},
    {"***=a*b?[c]\\d", "*a\\*b\\?\\[c\\]\\\\d*", 0, nullptr},
    {"***=", "**", 0, nullptr},
    {"a.*b.*c", nullptr, 0, "excessive recursive glob backtrack potential"},
    {"^a.+b.*$", nullptr, 0, "excessive recursive glob backtrack potential"},
    {"a$b", nullptr, 0, "$ not anchor"},
    {"a\\qb", nullptr, 0, "invalid escape sequence"},
    {"a\\", nullptr, 0, "invalid escape sequence"},
    {"a(b)", nullptr, 0, "unhandled RE special char"},
    {"a|b", nullptr, 0, "unhandled RE special char"},
    {"a+", nullptr, 0, "unhandled RE special char"},
    {"a?", nullptr, 0, "unhandled RE special char"},
    {"[ab]", nullptr, 0, "unhandled RE special char"},
    {"a^", nullptr, 0, "unhandled RE special char"},
    {"a{2}", nullptr, 0, "unhandled RE special char"},
    {"*a", nullptr, 0, "unhandled RE special char"},
};

TEST(MoxUtf, RegularExpressionsAsGlobs)
{
    Mox_Interp *interp = Mox_CreateInterp();
    for (const ReGlobCase &c : reGlobCases) {
        SCOPED_TRACE(c.re);
        // Each row runs without an interpreter and then with one, because the error message is
        // optional while the return code is not. The cast gives both list elements the same type.
        for (Mox_Interp *which : {static_cast<Mox_Interp *>(nullptr), interp}) {
            // The string is passed in without being initialised, so the conversion must set it up
            // itself on success and on failure.
            Mox_DString ds;
            int exact = -1;
            int code = MoxReToGlob(which, c.re, static_cast<int>(strlen(c.re)), &ds, &exact);
            if (c.glob == nullptr) {
                EXPECT_EQ(code, MOX_ERROR);
                // A refused expression leaves the string empty on its inline space. A caller may
                // then return without freeing it, as this branch does.
                EXPECT_EQ(ds.text, ds.staticSpace);
                EXPECT_EQ(ds.length, 0);
                if (which != nullptr) {
                    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), c.message);
                }
                continue;
            }
            EXPECT_EQ(code, MOX_OK);
            EXPECT_EQ(std::string(ds.text, ds.length), c.glob);
            EXPECT_EQ(exact, c.exact);
            Mox_DStringFree(&ds);
        }
    }
    Mox_DeleteInterp(interp);

    // Counted expressions may hold a NUL byte: escaping it is refused, and
    // a plain one is copied.
    Mox_DString ds;
    // The four bytes are 'a', a backslash, zero and 'b'. The last argument is null here, so a
    // caller that has no use for the exact flag may omit it.
    EXPECT_EQ(MoxReToGlob(nullptr, "a\\\0b", 4, &ds, nullptr), MOX_ERROR);
    ASSERT_EQ(MoxReToGlob(nullptr, "^a\0b$", 5, &ds, nullptr), MOX_OK);
    EXPECT_EQ(std::string(ds.text, ds.length), std::string("a\0b", 3));
    Mox_DStringFree(&ds);
}

TEST(MoxDString, ResultsMoveBothWays)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_DString ds;
    Mox_DStringInit(&ds);
    std::string longText(300, 'r');
    Mox_DStringAppend(&ds, longText.c_str(), -1);
    char *heap = ds.text;
    // Moves the heap buffer into the interpreter's result and empties the string. The equal
    // address checked below shows that the text isn't copied.
    Mox_DStringResult(interp, &ds);
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    EXPECT_EQ(resultObj->stringRep, heap);
    EXPECT_EQ(std::string(Mox_GetString(resultObj)), longText);

    Mox_DStringAppend(&ds, "old", -1);
    // The result replaces what the string held, so "old" disappears instead of being extended, and
    // the interpreter is left with an empty result.
    Mox_DStringGetResult(interp, &ds);
    EXPECT_EQ(std::string(ds.text, ds.length), longText);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "");
    Mox_DStringFree(&ds);
    Mox_DeleteInterp(interp);
}

// Elements are quoted so that the text reads back as a list: a space forces braces, and an empty
// element becomes {}. A leading "#" is braced just for the first element of a list, which is why
// "#first" has braces and "#x" has none.
TEST(MoxDString, ElementsAndSublists)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_DStringAppendElement(&ds, "#first");
    Mox_DStringAppendElement(&ds, "b c");
    Mox_DStringAppendElement(&ds, "#x");
    Mox_DStringAppendElement(&ds, "");
    EXPECT_STREQ(ds.text, "{#first} {b c} #x {}");
    Mox_DStringStartSublist(&ds);
    // A sublist starts a new list, so "#y" is again a first element and gets braces. No space goes
    // between it and the opening brace.
    Mox_DStringAppendElement(&ds, "#y");
    Mox_DStringAppendElement(&ds, "z");
    Mox_DStringEndSublist(&ds);
    Mox_DStringStartSublist(&ds);
    Mox_DStringEndSublist(&ds);
    EXPECT_STREQ(ds.text, "{#first} {b c} #x {} {{#y} z} {}");
    EXPECT_EQ(ds.length, static_cast<int>(strlen(ds.text)));
    Mox_DStringFree(&ds);

    Mox_DStringInit(&ds);
    // On an empty string the opening brace has no separator before it, unlike the sublists above,
    // which follow other elements.
    Mox_DStringStartSublist(&ds);
    EXPECT_STREQ(ds.text, "{");
    Mox_DStringFree(&ds);
}

// The element "e25 x" brings the text to 197 bytes and "e26 x" to 205, so the move to the heap
// falls in the middle of the loop and is caused by a quoted element.
TEST(MoxDString, ElementsGrowAcrossTheInlineBoundary)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    std::string expected;
    for (int i = 0; i < 60; i++) {
        std::string element = "e" + std::to_string(i) + " x";
        Mox_DStringAppendElement(&ds, element.c_str());
        // Each element contains a space and so is braced, and all but the first are preceded by a
        // separating space.
        expected += (i ? " {" : "{") + element + "}";
        ASSERT_EQ(std::string(ds.text, ds.length), expected);
        // The length must stay below the capacity, not merely reach it, because the terminator
        // takes one byte more.
        ASSERT_LT(ds.length, ds.capacity);
    }
    EXPECT_NE(ds.text, ds.staticSpace);
    Mox_DStringFree(&ds);
}

// ---- backslash sequences --------------------------------------------------------------

TEST(MoxUtf, BackslashSequences)
{
    // A backslash, a newline and 300 blanks form one sequence of 302 bytes that stands for a
    // single space. The "x" ends the run and is not consumed.
    std::string longNewline = "\\\n" + std::string(300, ' ') + "x";
    struct {
        std::string text;
        std::string written;
        int numRead;
    } const cases[] = {
        {"\\n", "\n", 2},
        {"\\u00e9z", "\xC3\xA9", 6},
        {"\\", "\\", 1},
        {"\\\xC3\xA9", "\xC3\xA9", 3},
        // A sequence longer than the first window is measured again whole.
        {longNewline, " ", 302},
    };
    for (const auto &c : cases) {
        char buf[MOX_UTF_MAX + 1];
        int numRead = -1;
        int numWritten = Mox_UtfBackslash(c.text.c_str(), &numRead, buf);
        EXPECT_EQ(std::string(buf, numWritten), c.written) << c.text;
        EXPECT_EQ(numRead, c.numRead) << c.text;
        // The count of bytes read is optional, and leaving it out must not change what is written.
        EXPECT_EQ(Mox_UtfBackslash(c.text.c_str(), nullptr, buf), numWritten);
    }
}

// ---- matching values -------------------------------------------------------------------

TEST(MoxUtf, StringMatchObjPicksTheRepresentation)
{
    // A plain value is matched as 16-bit characters (and becomes a "string").
    Mox_Obj *textObj = Mox_NewStringObj("A\xE2\x82\xAC" "C", -1);
    // The single "?" has to cover the three-byte euro sign, so a match of this pattern shows that
    // characters are compared and not bytes. The letters differ in case, which separates the two
    // calls below.
    Mox_Obj *patternObj = Mox_NewStringObj("a?c", -1);
    Mox_IncrRefCount(textObj);
    Mox_IncrRefCount(patternObj);
    EXPECT_EQ(MoxStringMatchObj(textObj, patternObj, 0), 0);
    EXPECT_EQ(MoxStringMatchObj(textObj, patternObj, MOX_MATCH_NOCASE), 1);
    EXPECT_EQ(textObj->type, &moxStringType);

    // A pure byte array is matched byte by byte and keeps no string form.
    const unsigned char bytes[] = {0x00, 0xFF, 'A'};
    Mox_Obj *bytesObj = Mox_NewByteArrayObj(bytes, 3);
    // Decoded, this pattern is character 0, character FF and "?". Taken as bytes, these fit 00 FF
    // 41.
    Mox_Obj *bytePatternObj = Mox_NewStringObj("\xC0\x80\xC3\xBF?", -1);
    Mox_IncrRefCount(bytesObj);
    Mox_IncrRefCount(bytePatternObj);
    EXPECT_EQ(MoxStringMatchObj(bytesObj, bytePatternObj, 0), 1);
    // This must be checked before the folding calls below, as those give the value a string form.
    EXPECT_TRUE(MoxIsPureByteArray(bytesObj));

    // Folding case on a byte array goes through its text.
    Mox_Obj *lowerObj = Mox_NewStringObj("\xC0\x80\xC3\xBF" "a", -1);
    Mox_IncrRefCount(lowerObj);
    EXPECT_EQ(MoxStringMatchObj(bytesObj, lowerObj, 0), 0);
    // The bytes 41 and 61 differ, so the match succeeds only once case is folded. That takes the
    // path through text and leaves a string form behind in the value.
    EXPECT_EQ(MoxStringMatchObj(bytesObj, lowerObj, MOX_MATCH_NOCASE), 1);
    EXPECT_NE(bytesObj->stringRep, nullptr);

    const Mox_UniChar units[] = {0x20AC, 'x'};
    Mox_Obj *unicodeObj = Mox_NewUnicodeObj(units, 2);
    Mox_Obj *starObj = Mox_NewStringObj("\xE2\x82\xAC*", -1);
    Mox_IncrRefCount(unicodeObj);
    Mox_IncrRefCount(starObj);
    EXPECT_EQ(MoxStringMatchObj(unicodeObj, starObj, 0), 1);
    // Swapping the arguments makes the star part of the subject, where it is an ordinary character
    // and doesn't equal the "x" of the pattern. This fixes the order as subject first, pattern
    // second.
    EXPECT_EQ(MoxStringMatchObj(starObj, unicodeObj, 0), 0);

    for (Mox_Obj *objPtr : {textObj, patternObj, bytesObj, bytePatternObj, lowerObj, unicodeObj, starObj}) {
        Mox_DecrRefCount(objPtr);
    }
}

}  // namespace
