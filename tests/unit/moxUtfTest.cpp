// Internal UTF-8 text, 16-bit characters, case and classes, glob matching
// and dynamic strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxInt.h"

namespace {

struct DecodeCase {
    const char *name;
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

TEST(MoxUtf, DecoderFollowsEveryRule)
{
    for (const DecodeCase &c : decodeCases) {
        SCOPED_TRACE(c.name);
        const char *src = c.bytes.c_str();
        const char *end = src + c.bytes.size();
        std::vector<int> chars, lengths;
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
        EXPECT_EQ(Mox_NumUtfChars(src, -1), static_cast<int>(c.chars.size()));

        // Stepping back visits the same boundaries as stepping forward.
        std::vector<int> back;
        for (const char *p = end; p > src; p = Mox_UtfPrev(p, src)) {
            back.insert(back.begin(), static_cast<int>(p - Mox_UtfPrev(p, src)));
        }
        EXPECT_EQ(back, c.lengths);
    }
}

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
        char buf[MOX_UTF_MAX];
        int length = Mox_UniCharToUtf(c.ch, buf);
        EXPECT_EQ(std::string(buf, length), c.bytes) << c.ch;
    }
}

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
    EXPECT_EQ(Mox_UtfFindFirst(text, 0), text + strlen(text));
    EXPECT_EQ(Mox_UtfFindLast(text, 0), text + strlen(text));
}

TEST(MoxUtf, CharBoundaryNeverSplitsACharacter)
{
    // a | e-acute (2) | euro (3) | stray 80 | b
    const char *text = "a\xC3\xA9\xE2\x82\xAC\x80" "b";
    int numBytes = static_cast<int>(strlen(text));
    const int expected[] = {0, 1, 1, 3, 3, 3, 6, 7, 8};
    for (int limit = 0; limit <= numBytes; limit++) {
        EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, limit), expected[limit]) << limit;
    }
    EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, 100), numBytes);
    EXPECT_EQ(MoxUtfCharBoundary(text, numBytes, -5), 0);
}

// ---- 16-bit conversions ------------------------------------------------------

TEST(MoxUtf, RoundTripThroughSixteenBits)
{
    const char *text = "a\xC0\x80\xC3\xA9\xE2\x82\xAC\x80";
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_UniChar *units = Mox_UtfToUniCharDString(text, -1, &ds);
    const Mox_UniChar expected[] = {'a', 0, 0xE9, 0x20AC, 0x80};
    ASSERT_EQ(ds.length, static_cast<int>(sizeof expected));
    EXPECT_EQ(memcmp(units, expected, sizeof expected), 0);
    EXPECT_EQ(units[5], 0);

    Mox_DString back;
    Mox_DStringInit(&back);
    Mox_DStringAppend(&back, "x", 1);
    char *utf = Mox_UniCharToUtfDString(units, 5, &back);
    EXPECT_EQ(utf, back.text + 1);
    EXPECT_STREQ(back.text, "xa\xC0\x80\xC3\xA9\xE2\x82\xAC\xC2\x80");
    EXPECT_EQ(back.length, static_cast<int>(strlen(back.text)));
    Mox_DStringFree(&back);
    Mox_DStringFree(&ds);
}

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
    for (int i = 0; i < 199; i++) {
        char byte = static_cast<char>('a' + i % 26);
        Mox_DStringAppend(&ds, &byte, 1);
        expected += byte;
    }
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 199);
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
    EXPECT_EQ(ds.capacity, 1000);
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    Mox_DStringFree(&ds);
    EXPECT_EQ(ds.text, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);
    EXPECT_EQ(ds.capacity, 200);
}

TEST(MoxDString, AppendsItsOwnTextWhileGrowing)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    std::string expected(150, 'q');
    Mox_DStringAppend(&ds, expected.c_str(), -1);
    Mox_DStringAppend(&ds, ds.text, ds.length);  // the source moves with the growth
    expected += expected;
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    Mox_DStringAppend(&ds, ds.text + 10, 5);
    expected += expected.substr(10, 5);
    EXPECT_EQ(std::string(ds.text, ds.length), expected);
    Mox_DStringFree(&ds);
}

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
        EXPECT_EQ(memcmp(ds.text, "0123456789", std::min(c.expectedLength, 10)), 0);
        Mox_DStringFree(&ds);
    }
}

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
    char *heap = ds.text;
    Mox_Obj *longObj = MoxDStringToObj(&ds);
    EXPECT_EQ(longObj->stringRep, heap);
    EXPECT_EQ(longObj->length, 500);
    EXPECT_EQ(ds.text, ds.staticSpace);

    for (Mox_Obj *objPtr : {emptyObj, shortObj, longObj}) {
        Mox_IncrRefCount(objPtr);
        Mox_DecrRefCount(objPtr);
    }
}

TEST(MoxDStringDeathTest, TextBeyondTheLengthLimitPanics)
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    EXPECT_DEATH(Mox_DStringSetLength(&ds, MOX_MAX_TEXT_LENGTH), "max size for a Mox value exceeded");
    static const Mox_UniChar units[1] = {'a'};
    // The size check comes before any use of the characters, so a huge
    // count never reaches the buffer.
    EXPECT_DEATH(Mox_UniCharToUtfDString(units, 0x7fffffff / 2, &ds), "max size for a Mox value exceeded");
    EXPECT_DEATH(Mox_UtfToUniCharDString("a", 0x7fffffff / 2 + 1, &ds), "max size for a Mox value exceeded");
}

}  // namespace
