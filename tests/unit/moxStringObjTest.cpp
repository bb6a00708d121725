// String and byte-array values: indexing, ranges, appends, lengths, byte
// arrays, printf-style formatting, and the panics of in-place modifiers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "moxInt.h"

namespace {

// Holds a reference for the test's duration.
struct Ref {
    Mox_Obj *obj;
    // A new value has no reference, so this one is the first and its release in the destructor
    // frees the value unless others hold it. Wrapping a value that already has a reference makes
    // it shared.
    explicit Ref(Mox_Obj *objPtr) : obj(objPtr) { Mox_IncrRefCount(obj); }
    ~Ref() { Mox_DecrRefCount(obj); }
    // A copy would release a reference that it never took.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

// Uses the reported length and not the terminator, so zero bytes inside the value are compared
// too. Asking for text makes a value build it if it has none, so tests that need a value without
// text check that first.
std::string Text(Mox_Obj *objPtr)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Like Text, but for the value read as a byte array; zero bytes are kept here as well.
std::string Bytes(Mox_Obj *objPtr)
{
    int length;
    const unsigned char *bytes = Mox_GetByteArrayFromObj(objPtr, &length);
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
}

// Builds a 16-bit array with a closing 0, so that it can be passed with length -1. The vector is
// therefore one longer than the list given. Taking int lets letters and hexadecimal values stand
// side by side.
std::vector<Mox_UniChar> Units(std::initializer_list<int> chars)
{
    std::vector<Mox_UniChar> units;
    for (int ch : chars) units.push_back(static_cast<Mox_UniChar>(ch));
    units.push_back(0);
    return units;
}

// é is 2 bytes, 中 and € are 3 bytes; C0 80 is U+0000.
struct IndexCase {
    const char *text;
    // The expected characters, one entry for each index, whatever their width in the text.
    std::vector<int> chars;
};

// Characters have 16 bits, so the four-byte sequence in the last row is not decoded and counts as
// four characters. Some literals are split, as in "\xAD" "b", because the b would otherwise be
// read as another hexadecimal digit.
const IndexCase kIndexCases[] = {
    {"", {}},
    {"abc", {'a', 'b', 'c'}},
    {"\xE4\xB8\xAD", {0x4E2D}},
    {"a\xC3\xA9\xE4\xB8\xAD" "b", {'a', 0xE9, 0x4E2D, 'b'}},
    {"\xE2\x82\xAC\xC3\xA9x\xE4\xB8\xAD\xC3\xA9", {0x20AC, 0xE9, 'x', 0x4E2D, 0xE9}},
    {"\xC0\x80z", {0, 'z'}},
    {"\x80\xBF\x41", {0x80, 0xBF, 0x41}},  // bytes below C0 stand for themselves
    {"\xF0\x9F\x98\x80", {0xF0, 0x9F, 0x98, 0x80}},
};

}  // namespace

TEST(MoxStringObj, NewStringObjCopiesBytes)
{
    const char text[] = "hello\0world";
    // 11 is 5 + 1 + 5: the explicit length carries the copy past the zero byte in the middle,
    // where -1 would stop after "hello".
    Ref a(Mox_NewStringObj(text, 11));
    EXPECT_EQ(Text(a.obj), std::string(text, 11));
    Ref b(Mox_NewStringObj("hello", -1));
    EXPECT_EQ(Text(b.obj), "hello");
    // A value made from text has no internal form until something asks for one.
    EXPECT_EQ(b.obj->type, nullptr);
    Ref c(Mox_NewStringObj(nullptr, -1));
    // Compares pointers, not contents: empty values use the one common empty string.
    EXPECT_EQ(c.obj->stringRep, moxEmptyStringRep);
    Ref d(Mox_DbNewStringObj("xy", 1, __FILE__, __LINE__));
    EXPECT_EQ(Text(d.obj), "x");
}

TEST(MoxStringObj, IndexingAndCountOnMixedWidthText)
{
    for (const IndexCase &c : kIndexCases) {
        SCOPED_TRACE(c.text);
        // A length of -1 works for each row because the character U+0000 is written as C0 80 and
        // never as a zero byte.
        Ref obj(Mox_NewStringObj(c.text, -1));
        // An assertion, since the loops below index by the expected count.
        ASSERT_EQ(Mox_GetCharLength(obj.obj), static_cast<int>(c.chars.size()));
        for (size_t i = 0; i < c.chars.size(); i++) {
            EXPECT_EQ(Mox_GetUniChar(obj.obj, static_cast<int>(i)), c.chars[i]) << "index " << i;
        }
        int numChars;
        const Mox_UniChar *units = Mox_GetUnicodeFromObj(obj.obj, &numChars);
        ASSERT_EQ(numChars, static_cast<int>(c.chars.size()));
        for (size_t i = 0; i < c.chars.size(); i++) {
            EXPECT_EQ(units[i], c.chars[i]);
        }
        // The array has a 0 after its last character, beyond the reported count.
        EXPECT_EQ(units[numChars], 0);
        EXPECT_EQ(Text(obj.obj), c.text);  // both forms agree
    }
}

TEST(MoxStringObj, RangesMatchTheCharactersOfEveryForm)
{
    for (const IndexCase &c : kIndexCases) {
        int count = static_cast<int>(c.chars.size());
        for (int first = 0; first < count; first++) {
            // Starts one below first so that the empty range is covered: first 2 with last 1 must
            // give 2 - 2 = 0 characters.
            for (int last = first - 1; last < count; last++) {
                SCOPED_TRACE(std::string(c.text) + " " + std::to_string(first) + ".." + std::to_string(last));
                Ref textObj(Mox_NewStringObj(c.text, -1));
                Ref rangeObj(Mox_GetRange(textObj.obj, first, last));
                int numChars = Mox_GetCharLength(rangeObj.obj);
                ASSERT_EQ(numChars, last - first + 1);
                for (int i = 0; i < numChars; i++) {
                    EXPECT_EQ(Mox_GetUniChar(rangeObj.obj, i), c.chars[static_cast<size_t>(first + i)]);
                }
                // The same range taken from a value that holds only characters.
                std::vector<Mox_UniChar> units(c.chars.begin(), c.chars.end());
                // The count is passed explicitly because one row contains the character 0, at
                // which -1 would stop.
                Ref unicodeObj(Mox_NewUnicodeObj(units.data(), count));
                Ref unicodeRange(Mox_GetRange(unicodeObj.obj, first, last));
                ASSERT_EQ(Mox_GetCharLength(unicodeRange.obj), numChars);
                for (int i = 0; i < numChars; i++) {
                    EXPECT_EQ(Mox_GetUniChar(unicodeRange.obj, i), c.chars[static_cast<size_t>(first + i)]);
                }
            }
        }
    }
}

TEST(MoxStringObj, ThreeByteCharacterIsOneCharacter)
{
    Ref obj(Mox_NewStringObj("\xE4\xB8\xAD", 3));
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 1);
    Ref rangeObj(Mox_GetRange(obj.obj, 0, 0));
    // The length of 3 was in bytes but indexes are in characters, so the range 0..0 must bring
    // back all three bytes.
    EXPECT_EQ(Text(rangeObj.obj), "\xE4\xB8\xAD");
}

TEST(MoxStringObj, UnicodeObjGeneratesItsText)
{
    auto units = Units({'a', 0, 0xE9, 0x4E2D});
    Ref obj(Mox_NewUnicodeObj(units.data(), -1));
    // Text is made only when it is asked for; until then the value holds just the 16-bit array.
    EXPECT_EQ(obj.obj->stringRep, nullptr);
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 1);  // -1 counts up to the first 0 unit
    Ref whole(Mox_NewUnicodeObj(units.data(), 4));
    // With the explicit length the 0 unit is kept, and in the text it appears as C0 80, so the
    // text has no zero byte.
    EXPECT_EQ(Text(whole.obj), std::string("a\xC0\x80\xC3\xA9\xE4\xB8\xAD"));
    Ref db(Mox_DbNewUnicodeObj(units.data(), 4, __FILE__, __LINE__));
    EXPECT_EQ(Mox_GetCharLength(db.obj), 4);
    EXPECT_EQ(Mox_GetUnicode(db.obj)[3], 0x4E2D);
    Ref empty(Mox_NewUnicodeObj(units.data(), 0));
    EXPECT_EQ(Text(empty.obj), "");
    EXPECT_EQ(empty.obj->stringRep, moxEmptyStringRep);
}

struct AppendCase {
    const char *initial;
    bool initialAsUnicode;  // the value starts with only a 16-bit array
    // Appended one after another; an empty piece must change nothing.
    std::vector<const char *> pieces;
    const char *expected;
};

TEST(MoxStringObj, AppendsKeepBothFormsInAgreement)
{
    const AppendCase cases[] = {
        {"", false, {"abc", "def"}, "abcdef"},
        {"a", false, {"\xC3\xA9", "\xE4\xB8\xAD"}, "a\xC3\xA9\xE4\xB8\xAD"},
        {"\xC3\xA9", true, {"x", "\xE4\xB8\xAD", ""}, "\xC3\xA9x\xE4\xB8\xAD"},
        {"", true, {"abc"}, "abc"},
    };
    for (const AppendCase &c : cases) {
        SCOPED_TRACE(c.expected);
        Mox_Obj *obj = Mox_NewStringObj(c.initial, -1);
        if (c.initialAsUnicode) {
            int numChars;
            Mox_UniChar *units = Mox_GetUnicodeFromObj(obj, &numChars);
            // The units lie in the array owned by obj, which the next call replaces, so they are
            // copied out first.
            std::vector<Mox_UniChar> copy(units, units + numChars);
            Mox_SetUnicodeObj(obj, copy.data(), numChars);
            // Confirms the starting point: without this the appends below might go to the text
            // form and the row would test nothing new.
            ASSERT_EQ(obj->stringRep, nullptr);
        }
        Ref ref(obj);
        for (const char *piece : c.pieces) {
            Mox_AppendToObj(obj, piece, -1);
        }
        // The left side comes from the value's own bookkeeping after the appends, the right side
        // from a fresh count over the expected text.
        EXPECT_EQ(Mox_GetCharLength(obj), Mox_NumUtfChars(c.expected, -1));
        EXPECT_EQ(Text(obj), c.expected);
        // Rebuilds the text from the 16-bit array alone, so an array that had fallen behind the
        // text would show up here. No row contains a 0 character, so -1 covers the whole array.
        Mox_UniChar *units = Mox_GetUnicodeFromObj(obj, nullptr);
        Ref back(Mox_NewUnicodeObj(units, -1));
        EXPECT_EQ(Text(back.obj), c.expected);
    }
}

TEST(MoxStringObj, AppendingManyPiecesGrowsCorrectly)
{
    Ref obj(Mox_NewObj());
    std::string expected;
    int numChars = 0;
    for (int i = 0; i < 5000; i++) {
        // The pieces cycle through one three-byte character, two one-byte ones and one two-byte
        // one. The count below thus grows by 2 for "ab" and by 1 otherwise, whatever the number of
        // bytes.
        const char *piece = (i % 3 == 0) ? "\xE4\xB8\xAD" : (i % 3 == 1) ? "ab" : "\xC3\xA9";
        Mox_AppendToObj(obj.obj, piece, -1);
        expected += piece;
        numChars += (i % 3 == 1) ? 2 : 1;
        // True at 0, 997, 1994 and so on up to 4985. Later appends therefore meet a value that
        // already has its array.
        if (i % 997 == 0) {
            EXPECT_EQ(Mox_GetUniChar(obj.obj, 0), 0x4E2D);  // builds the 16-bit array mid-way
        }
    }
    EXPECT_EQ(Text(obj.obj), expected);
    EXPECT_EQ(Mox_GetCharLength(obj.obj), numChars);
}

TEST(MoxStringObj, AppendingAValueToItselfDoublesIt)
{
    Ref plain(Mox_NewStringObj("ab\xC3\xA9", -1));
    // The source is the buffer being grown. If growing moves it, the bytes must be read from the
    // new place and not through a pointer taken earlier.
    Mox_AppendObjToObj(plain.obj, plain.obj);
    EXPECT_EQ(Text(plain.obj), "ab\xC3\xA9" "ab\xC3\xA9");
    // Again, now within the room the first append reserved, with the
    // character count known beforehand.
    EXPECT_EQ(Mox_GetCharLength(plain.obj), 6);
    // The text has 3 characters in 4 bytes, so it goes from 3 to 6 to 12 characters and the last é
    // sits at index 11.
    Mox_AppendObjToObj(plain.obj, plain.obj);
    EXPECT_EQ(Text(plain.obj), "ab\xC3\xA9" "ab\xC3\xA9" "ab\xC3\xA9" "ab\xC3\xA9");
    EXPECT_EQ(Mox_GetCharLength(plain.obj), 12);
    EXPECT_EQ(Mox_GetUniChar(plain.obj, 11), 0xE9);

    auto units = Units({'x', 0x4E2D});
    Ref unicode(Mox_NewUnicodeObj(units.data(), 2));
    Mox_AppendObjToObj(unicode.obj, unicode.obj);
    EXPECT_EQ(Mox_GetCharLength(unicode.obj), 4);
    EXPECT_EQ(Text(unicode.obj), "x\xE4\xB8\xAD" "x\xE4\xB8\xAD");

    const unsigned char raw[] = {0, 1, 0xFF};
    Ref bytes(Mox_NewByteArrayObj(raw, 3));
    Mox_AppendObjToObj(bytes.obj, bytes.obj);
    // Bytes appended to bytes stay bytes; no text is made on the way.
    EXPECT_TRUE(MoxIsPureByteArray(bytes.obj));
    EXPECT_EQ(Bytes(bytes.obj), std::string("\0\1\xFF\0\1\xFF", 6));
}

TEST(MoxStringObj, AppendObjKeepsKnownCounts)
{
    Ref a(Mox_NewStringObj("\xC3\xA9\xC3\xA9", -1));
    Ref b(Mox_NewStringObj("\xE4\xB8\xAD", -1));
    // Counting both values first lets the append add 2 + 1 instead of counting again; the checks
    // below show that the sum and the index agree with the text.
    EXPECT_EQ(Mox_GetCharLength(a.obj), 2);
    EXPECT_EQ(Mox_GetCharLength(b.obj), 1);
    Mox_AppendObjToObj(a.obj, b.obj);
    EXPECT_EQ(Mox_GetCharLength(a.obj), 3);
    EXPECT_EQ(Mox_GetUniChar(a.obj, 2), 0x4E2D);
    // Text appended to a pure byte array goes through the text form.
    Ref bytes(Mox_NewByteArrayObj(reinterpret_cast<const unsigned char *>("\xFF"), 1));
    Mox_AppendObjToObj(bytes.obj, b.obj);
    // As a character the byte FF is U+00FF, which takes the two bytes C3 BF in text.
    EXPECT_EQ(Text(bytes.obj), "\xC3\xBF\xE4\xB8\xAD");
}

TEST(MoxStringObj, AppendUnicodeToEitherForm)
{
    auto units = Units({0xE9, 'z'});
    Ref text(Mox_NewStringObj("a", -1));
    // The length -1 stops at the 0 that Units puts at the end, so two characters are added.
    Mox_AppendUnicodeToObj(text.obj, units.data(), -1);
    EXPECT_EQ(Text(text.obj), "a\xC3\xA9z");
    EXPECT_EQ(Mox_GetCharLength(text.obj), 3);
    Ref unicode(Mox_NewUnicodeObj(units.data(), 2));
    Mox_AppendUnicodeToObj(unicode.obj, units.data(), 2);
    EXPECT_EQ(Text(unicode.obj), "\xC3\xA9z\xC3\xA9z");
}

TEST(MoxStringObj, AppendStringsAppendsEachUntilNull)
{
    Ref obj(Mox_NewStringObj("<", -1));
    // The cast gives the end marker the size of a pointer in the variable argument list. The empty
    // string is an ordinary piece and does not end the list.
    Mox_AppendStringsToObj(obj.obj, "a", "", "\xC3\xA9", ">", static_cast<char *>(nullptr));
    EXPECT_EQ(Text(obj.obj), "<a\xC3\xA9>");
}

struct LimitedCase {
    const char *text;
    // In bytes, and it includes the ellipsis.
    int limit;
    // Null selects the default "...".
    const char *ellipsis;
    const char *expected;
};

TEST(MoxStringObj, LimitedAppendCutsAtCharacterBoundaries)
{
    // Text that fits is not cut, so ten letters pass a limit of 10. Otherwise the ellipsis is
    // taken off first: 10 - 3 leaves seven letters. With three three-byte characters and a limit
    // of 7, four bytes remain, which hold one whole character. An ellipsis longer than the limit
    // is still written in full.
    const LimitedCase cases[] = {
        {"abcdefghijklmnopqrst", 10, nullptr, "abcdefg..."},
        {"abcdefghij", 10, nullptr, "abcdefghij"},
        {"abcdefghijk", 10, "", "abcdefghij"},
        {"abcdefghijk", 10, "~", "abcdefghi~"},
        // Byte 7 lies inside the 3-byte character at 6: it is left out whole.
        {"abcdef\xE4\xB8\xAD" "ghijk", 10, nullptr, "abcdef..."},
        {"abcdefg\xC3\xA9hijk", 10, nullptr, "abcdefg..."},
        {"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", 7, nullptr, "\xE4\xB8\xAD..."},
        // An ellipsis as long as or longer than the limit: no text, no underflow.
        {"abcdefghijk", 3, nullptr, "..."},
        {"abcdefghijk", 2, "....", "...."},
        {"abcdefghijk", 0, nullptr, "..."},
    };
    for (const LimitedCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        Ref obj(Mox_NewObj());
        Mox_AppendLimitedToObj(obj.obj, c.text, -1, c.limit, c.ellipsis);
        EXPECT_EQ(Text(obj.obj), c.expected);
    }
}

TEST(MoxStringObj, ExplicitLengthIsNotReadPast)
{
    // The length ends inside a character: nothing past it may be decoded.
    const char text[] = "x\xE4\xB8\xAD";
    Ref obj(Mox_NewUnicodeObj(Units({'a'}).data(), 1));
    // Three bytes are x, E4 and B8, and the last byte of the character is left out. The two stray
    // bytes then stand for themselves, giving 1 + 3 = 4 characters. The value starts with
    // characters only, so the append has to decode the bytes.
    Mox_AppendToObj(obj.obj, text, 3);
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 4);
    EXPECT_EQ(Mox_GetUniChar(obj.obj, 2), 0xE4);
    EXPECT_EQ(Mox_GetUniChar(obj.obj, 3), 0xB8);
}

TEST(MoxStringObj, SetObjLengthOnText)
{
    Ref obj(Mox_NewStringObj("abcdef", -1));
    Mox_SetObjLength(obj.obj, 3);
    EXPECT_EQ(Text(obj.obj), "abc");
    Mox_SetObjLength(obj.obj, 6);  // regrown within the reservation: no stale "def"
    // The replace exchanges all three letters, so the expected text is "abc" followed by three
    // zero bytes.
    EXPECT_EQ(Text(obj.obj), std::string(3, 'a').replace(0, 3, "abc") + std::string(3, '\0'));
    Mox_SetObjLength(obj.obj, 300);
    EXPECT_EQ(Text(obj.obj), std::string("abc") + std::string(297, '\0'));
    // Index 300 is one past the last byte: a terminator must follow the text after it has grown as
    // well.
    EXPECT_EQ(obj.obj->stringRep[300], '\0');
    Ref empty(Mox_NewObj());
    Mox_SetObjLength(empty.obj, 4);
    EXPECT_EQ(Text(empty.obj), std::string(4, '\0'));
}

TEST(MoxStringObj, SetObjLengthOnCharactersCountsCharacters)
{
    auto units = Units({0x4E2D, 0xE9, 'a', 'b'});
    Ref obj(Mox_NewUnicodeObj(units.data(), 4));
    // For a value that has only characters the length counts characters, not bytes: 2 keeps five
    // bytes of text.
    Mox_SetObjLength(obj.obj, 2);
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 2);
    EXPECT_EQ(Text(obj.obj), "\xE4\xB8\xAD\xC3\xA9");
    Ref grown(Mox_NewUnicodeObj(units.data(), 1));
    Mox_SetObjLength(grown.obj, 3);
    EXPECT_EQ(Mox_GetCharLength(grown.obj), 3);
    // The two added characters must be 0 and not whatever the memory held before.
    EXPECT_EQ(Mox_GetUniChar(grown.obj, 1), 0);
    EXPECT_EQ(Mox_GetUniChar(grown.obj, 2), 0);
}

TEST(MoxStringObj, AttemptSetObjLengthReportsRefusal)
{
    Ref obj(Mox_NewStringObj("abc", -1));
    // A negative length is refused by returning 0 and leaves the value alone, whereas
    // Mox_SetObjLength panics on one.
    EXPECT_EQ(Mox_AttemptSetObjLength(obj.obj, -1), 0);
    EXPECT_EQ(Text(obj.obj), "abc");
    EXPECT_EQ(Mox_AttemptSetObjLength(obj.obj, 1), 1);
    EXPECT_EQ(Text(obj.obj), "a");
}

TEST(MoxStringObj, SetStringObjMayReuseItsOwnText)
{
    Ref obj(Mox_NewStringObj("hello world", -1));
    // The source points into the text that is being replaced, at "world" after the six bytes of
    // "hello ". The new text has to be copied before the old one is freed.
    Mox_SetStringObj(obj.obj, obj.obj->stringRep + 6, -1);
    EXPECT_EQ(Text(obj.obj), "world");
    EXPECT_EQ(obj.obj->type, nullptr);
}

TEST(MoxStringObj, DuplicateIsIndependent)
{
    Ref obj(Mox_NewStringObj("a\xC3\xA9", -1));
    // Builds the 16-bit array before the copy is made, so the duplicate starts from a value with
    // both forms and must not share either of them.
    EXPECT_EQ(Mox_GetUniChar(obj.obj, 1), 0xE9);
    Ref dup(Mox_DuplicateObj(obj.obj));
    Mox_AppendToObj(dup.obj, "\xE4\xB8\xAD", -1);
    EXPECT_EQ(Text(obj.obj), "a\xC3\xA9");
    EXPECT_EQ(Text(dup.obj), "a\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 2);
    EXPECT_EQ(Mox_GetCharLength(dup.obj), 3);
}

TEST(MoxStringObj, ReverseKeepsCharactersWhole)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"abc", "cba"},
        {"a\xC3\xA9\xE4\xB8\xAD", "\xE4\xB8\xAD\xC3\xA9" "a"},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        Ref unshared(Mox_NewStringObj(text, -1));
        // Held once, the value is reversed in place and comes back as the same pointer.
        EXPECT_EQ(MoxStringObjReverse(unshared.obj), unshared.obj);
        EXPECT_EQ(Text(unshared.obj), expected);

        Ref shared(Mox_NewStringObj(text, -1));
        // The second reference makes the value shared, so the reversal must leave it unchanged;
        // the check of its text below relies on this.
        Mox_IncrRefCount(shared.obj);
        // Gives the shared value its 16-bit array, so the reversal starts from a different form
        // than in the unshared case.
        Mox_GetUnicodeFromObj(shared.obj, nullptr);
        Ref reversed(MoxStringObjReverse(shared.obj));
        EXPECT_EQ(Text(shared.obj), text);
        EXPECT_EQ(Text(reversed.obj), expected);
        Mox_DecrRefCount(shared.obj);
    }
}

// Each growth may fall back from its over-allocation; a refused request of
// the attempt form leaves the value as it was.
TEST(MoxStringObj, GrowthSurvivesRefusedAllocations)
{
    // Chooses which of the coming allocations is refused, so each round disturbs a different point
    // of the appends below.
    for (int failAt = 0; failAt < 4; failAt++) {
        SCOPED_TRACE("failing allocation " + std::to_string(failAt));
        Ref text(Mox_NewStringObj("abc", -1));
        Mox_GetCharLength(text.obj);
        auto units = Units({0x4E2D, 'x'});
        Ref unicode(Mox_NewUnicodeObj(units.data(), 2));
        const unsigned char raw[] = {1, 2, 3};
        Ref bytes(Mox_NewByteArrayObj(raw, 3));
        MoxAppendBytesToByteArray(bytes.obj, raw, 3);  // gives the array a reservation to double

        // Set only after the values exist, so that the refusal falls on their growth and not on
        // their creation.
        MoxSetAllocFailure(failAt);
        Mox_AppendToObj(text.obj, "defghij", -1);
        Mox_AppendUnicodeToObj(unicode.obj, units.data(), 2);
        Mox_AppendUnicodeToObj(unicode.obj, units.data(), 2);
        MoxAppendBytesToByteArray(bytes.obj, raw, 3);
        // Turned off before the checks, since producing the text allocates too.
        MoxSetAllocFailure(-1);

        EXPECT_EQ(Text(text.obj), "abcdefghij");
        EXPECT_EQ(Text(unicode.obj), "\xE4\xB8\xADx\xE4\xB8\xADx\xE4\xB8\xADx");
        EXPECT_EQ(Bytes(bytes.obj), std::string("\1\2\3\1\2\3\1\2\3"));
    }
    Ref obj(Mox_NewStringObj("abc", -1));
    MoxSetAllocFailure(0);
    // The attempt form has to report the refusal with 0, and the value must still read "abc" and
    // be usable for the next attempt.
    EXPECT_EQ(Mox_AttemptSetObjLength(obj.obj, 100), 0);
    MoxSetAllocFailure(-1);
    EXPECT_EQ(Text(obj.obj), "abc");
    EXPECT_EQ(Mox_AttemptSetObjLength(obj.obj, 5), 1);
    EXPECT_EQ(Text(obj.obj), std::string("abc\0\0", 5));
}

namespace {

// Translates the model's characters into text one at a time. A 0 comes out as C0 80, so the result
// has no zero byte and can be passed on as c_str() with length -1.
std::string Encode(const std::u16string &chars)
{
    std::string text;
    for (char16_t ch : chars) {
        char buffer[MOX_UTF_MAX];
        // The conversion returns the number of bytes it wrote, and no more than those are taken
        // from the buffer.
        text.append(buffer, static_cast<size_t>(Mox_UniCharToUtf(ch, buffer)));
    }
    return text;
}

}  // namespace

// Random mixes of every operation that moves a value between its forms,
// checked after each step against a plain character array.
TEST(MoxStringObj, RandomOperationsAgreeWithAModel)
{
    // Picks the edges of the encoding: 7FF is the last character with two bytes, 800 the first
    // with three, and FFFF the highest that 16 bits hold.
    const char16_t alphabet[] = {u'a', u'Z', 0, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xFFFF};
    // A fixed seed repeats the same sequence in each run, so the round and step named in a failure
    // can be reached again.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        // Drops the low 8 bits, which repeat after short periods in a generator of this kind. The
        // bound must not be 0.
        return (seed >> 8) % bound;
    };
    auto randomChars = [&](uint32_t maxLength) {
        std::u16string chars;
        // Gives 0 to maxLength characters. The 8 is the size of the alphabet and has to change
        // with it.
        for (uint32_t n = next(maxLength + 1); n > 0; n--) chars += alphabet[next(8)];
        return chars;
    };
    for (int round = 0; round < 40; round++) {
        std::u16string model = randomChars(5);
        Mox_Obj *obj = Mox_NewStringObj(Encode(model).c_str(), -1);
        Mox_IncrRefCount(obj);
        for (int step = 0; step < 60; step++) {
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
            std::u16string piece = randomChars(6);
            // Values 0 to 7 choose an operation and 8 falls to the default, which compares the
            // text.
            switch (next(9)) {
            case 0: {
                std::string text = Encode(piece);
                Mox_AppendToObj(obj, text.data(), static_cast<int>(text.size()));
                model += piece;
                break;
            }
            case 1: {
                std::vector<Mox_UniChar> units(piece.begin(), piece.end());
                Mox_AppendUnicodeToObj(obj, units.data(), static_cast<int>(units.size()));
                model += piece;
                break;
            }
            case 2: {
                std::vector<Mox_UniChar> units(piece.begin(), piece.end());
                Ref other(next(2) ? Mox_NewUnicodeObj(units.data(), static_cast<int>(units.size()))
                                  : Mox_NewStringObj(Encode(piece).c_str(), -1));
                // Half of the time the appended value already knows its count, so both ways of
                // adding it up are used.
                if (next(2)) Mox_GetCharLength(other.obj);
                Mox_AppendObjToObj(obj, other.obj);
                model += piece;
                break;
            }
            case 3:
                // Without this limit, repeated doubling would let the value grow exponentially.
                // With it, a doubling ends at 3998 characters at most.
                if (model.size() < 2000) {
                    Mox_AppendObjToObj(obj, obj);
                    model += model;
                }
                break;
            case 4:
                // An empty model has no valid index, and next(0) would divide by zero.
                if (!model.empty()) {
                    int index = static_cast<int>(next(static_cast<uint32_t>(model.size())));
                    ASSERT_EQ(Mox_GetUniChar(obj, index), model[static_cast<size_t>(index)]);
                }
                break;
            case 5:
                if (!model.empty()) {
                    int first = static_cast<int>(next(static_cast<uint32_t>(model.size())));
                    // Runs from first - 1, the empty range, to the last index. With size 5 and
                    // first 2, next(4) gives 0 to 3 and so last is 1 to 4.
                    int last = first - 1 + static_cast<int>(next(static_cast<uint32_t>(model.size()) - first + 1));
                    Ref rangeObj(Mox_GetRange(obj, first, last));
                    ASSERT_EQ(Text(rangeObj.obj), Encode(model.substr(static_cast<size_t>(first),
                            static_cast<size_t>(last - first + 1))));
                }
                break;
            case 6: {
                Mox_Obj *dup = Mox_DuplicateObj(obj);
                // The duplicate gets its reference before it takes the place of the old value,
                // whose only reference has just been released by the end of the case.
                Mox_IncrRefCount(dup);
                Mox_DecrRefCount(obj);
                obj = dup;
                break;
            }
            case 7:
                // The value has exactly one reference in this test, so the reversal must work in
                // place.
                EXPECT_EQ(MoxStringObjReverse(obj), obj);
                model = std::u16string(model.rbegin(), model.rend());
                break;
            default:
                ASSERT_EQ(Text(obj), Encode(model));
                break;
            }
            // Asked after each step, so a count that an operation kept but got wrong shows up at
            // that step.
            ASSERT_EQ(Mox_GetCharLength(obj), static_cast<int>(model.size()));
        }
        EXPECT_EQ(Text(obj), Encode(model));
        int numChars;
        const Mox_UniChar *units = Mox_GetUnicodeFromObj(obj, &numChars);
        EXPECT_EQ(std::u16string(units, units + numChars), model);
        Mox_DecrRefCount(obj);
    }
}

// ---- byte arrays ---------------------------------------------------------------

TEST(MoxByteArray, TextKeepsTheLowByteOfEachCharacter)
{
    Ref obj(Mox_NewStringObj("\xC5\x81" "b\xC3\xBF\xE4\xB8\xAD", -1));  // U+0141 b U+00FF U+4E2D
    // U+0141 keeps 41, which is "A", and U+4E2D keeps 2D; the upper byte is lost.
    EXPECT_EQ(Bytes(obj.obj), "\x41" "b\xFF\x2D");
    Ref copy(Mox_NewByteArrayObj(Mox_GetByteArrayFromObj(obj.obj, nullptr), 1));
    EXPECT_EQ(Text(copy.obj), "A");
}

TEST(MoxByteArray, BytesBecomeTwoByteCharactersWhenNeeded)
{
    // Bytes from 80 up need two bytes as text, and 0 becomes C0 80. The std::string lengths are
    // explicit where the data begins with a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x00\xFF", 2), "\xC0\x80\xC3\xBF"},
        {"plain", "plain"},
        {std::string("a\x80", 2), "a\xC2\x80"},
        {"", ""},
    };
    for (const auto &[bytes, text] : cases) {
        Ref obj(Mox_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()),
                static_cast<int>(bytes.size())));
        // Checked before Text is called, because a value that has gained text is no longer a pure
        // byte array.
        EXPECT_TRUE(MoxIsPureByteArray(obj.obj));
        EXPECT_EQ(Mox_GetCharLength(obj.obj), static_cast<int>(bytes.size()));
        EXPECT_EQ(Text(obj.obj), text);
    }
}

TEST(MoxByteArray, PureArraysIndexAndRangeByByte)
{
    // C3 A9 would be one character as text; in a byte array they stay two, each with its own
    // index.
    const unsigned char raw[] = {0x00, 0xC3, 0xA9, 0xFF};
    Ref obj(Mox_NewByteArrayObj(raw, 4));
    EXPECT_EQ(Mox_GetUniChar(obj.obj, 1), 0xC3);
    EXPECT_EQ(Mox_GetUniChar(obj.obj, 3), 0xFF);
    Ref rangeObj(Mox_GetRange(obj.obj, 1, 2));
    EXPECT_TRUE(MoxIsPureByteArray(rangeObj.obj));
    EXPECT_EQ(Bytes(rangeObj.obj), "\xC3\xA9");
    EXPECT_TRUE(MoxIsPureByteArray(obj.obj));  // nothing generated text
}

TEST(MoxByteArray, NewAndLengthenedArraysAreZeroFilled)
{
    // A null source with a positive length asks for zeroed bytes.
    Ref fresh(Mox_NewByteArrayObj(nullptr, 64));
    EXPECT_EQ(Bytes(fresh.obj), std::string(64, '\0'));

    const unsigned char raw[] = {'a', 'b', 'c', 'd'};
    Ref obj(Mox_NewByteArrayObj(raw, 4));
    Mox_SetByteArrayLength(obj.obj, 1);
    Mox_SetByteArrayLength(obj.obj, 4);  // within the reservation: old bytes must not reappear
    EXPECT_EQ(Bytes(obj.obj), std::string("a\0\0\0", 4));
    unsigned char *bytes = Mox_SetByteArrayLength(obj.obj, 1000);
    // The call returns where the bytes now are, which matters because growing to 1000 may have
    // moved them.
    EXPECT_EQ(bytes, Mox_GetByteArrayFromObj(obj.obj, nullptr));
    EXPECT_EQ(Bytes(obj.obj), std::string("a") + std::string(999, '\0'));
    // A negative length is treated as 0.
    EXPECT_EQ(Mox_SetByteArrayLength(obj.obj, -5), Mox_GetByteArrayFromObj(obj.obj, nullptr));
    EXPECT_EQ(Bytes(obj.obj), "");
}

TEST(MoxByteArray, SetByteArrayLengthDropsText)
{
    Ref obj(Mox_NewStringObj("abc", -1));
    Mox_SetByteArrayLength(obj.obj, 2);
    EXPECT_TRUE(MoxIsPureByteArray(obj.obj));
    // The old text "abc" is gone, and this text is made afresh from the two bytes that remain.
    EXPECT_EQ(Text(obj.obj), "ab");
}

TEST(MoxByteArray, AppendBytesGrowsAndAcceptsItsOwnBytes)
{
    Ref obj(Mox_NewByteArrayObj(nullptr, 0));
    std::string expected;
    for (int i = 0; i < 300; i++) {
        // The cast wraps, so from the 257th append on the bytes start again at 0.
        unsigned char byte = static_cast<unsigned char>(i);
        MoxAppendBytesToByteArray(obj.obj, &byte, 1);
        expected += static_cast<char>(byte);
    }
    // Fetched after the loop, since earlier growth may have moved the bytes.
    unsigned char *own = Mox_GetByteArrayFromObj(obj.obj, nullptr);
    // 300 - 10 = 290 bytes from the value's own buffer. If the append has to move the buffer, it
    // must still read the right bytes.
    MoxAppendBytesToByteArray(obj.obj, own + 10, 290);
    expected += expected.substr(10);
    EXPECT_EQ(Bytes(obj.obj), expected);
    // A null pointer is accepted when there is nothing to append.
    MoxAppendBytesToByteArray(obj.obj, nullptr, 0);
    EXPECT_EQ(Bytes(obj.obj), expected);
}

TEST(MoxByteArray, SetByteArrayObjReplacesAnyValue)
{
    Ref obj(Mox_NewStringObj("\xE4\xB8\xAD", -1));
    // Gives the value a known character count first, which must not survive the change to bytes.
    Mox_GetCharLength(obj.obj);
    const unsigned char raw[] = {1, 2};
    // A negative length stores an empty array, and the three-byte text is gone.
    Mox_SetByteArrayObj(obj.obj, raw, -3);
    EXPECT_EQ(Bytes(obj.obj), "");
    Mox_SetByteArrayObj(obj.obj, raw, 2);
    EXPECT_EQ(Bytes(obj.obj), "\1\2");
    EXPECT_EQ(obj.obj->stringRep, nullptr);
    Ref db(Mox_DbNewByteArrayObj(raw, 1, __FILE__, __LINE__));
    EXPECT_EQ(Bytes(db.obj), "\1");
}

// ---- printf-style formatting ---------------------------------------------------------

namespace {

// Formats the same arguments with snprintf, with Mox_ObjPrintf and by appending to "<", and
// expects equal text. This suits only cases where both agree; characters beyond one byte in %c and
// cut characters have tests of their own.
template <class... Args>
void ExpectSameAsLibrary(const char *format, Args... args)
{
    char expected[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // Returns the full length even if the buffer was too short, and that length is used to read
    // the buffer below. Expected output must therefore stay under 512 bytes.
    int numBytes = snprintf(expected, sizeof expected, format, args...);
    Ref obj(Mox_ObjPrintf(format, args...));
    Ref appended(Mox_NewStringObj("<", -1));
    Mox_AppendPrintfToObj(appended.obj, format, args...);
#pragma GCC diagnostic pop
    ASSERT_GE(numBytes, 0);
    EXPECT_EQ(Text(obj.obj), std::string(expected, static_cast<size_t>(numBytes))) << format;
    EXPECT_EQ(Text(appended.obj), "<" + std::string(expected, static_cast<size_t>(numBytes))) << format;
}

}  // namespace

TEST(MoxPrintf, ConversionsMatchTheCLibrary)
{
    int x = 0;
    ExpectSameAsLibrary("plain text");
    ExpectSameAsLibrary("100%% sure");
    ExpectSameAsLibrary("%s and %s", "one", "\xC3\xA9t\xC3\xA9");
    ExpectSameAsLibrary("[%d|%d|%d]", 0, -17, INT_MIN);
    ExpectSameAsLibrary("[%u|%u]", 42u, UINT_MAX);
    ExpectSameAsLibrary("[%ld|%ld]", LONG_MIN, LONG_MAX);
    ExpectSameAsLibrary("[%lu]", ULONG_MAX);
    ExpectSameAsLibrary("[%c%c]", 'a', '%');
    ExpectSameAsLibrary("[%x|%x|%X|%#x]", 255u, 0u, 0xABCDu, 16u);
    // Comparing with the library leaves the spelling of pointers, the null one included, to the
    // platform.
    ExpectSameAsLibrary("[%p]", static_cast<void *>(&x));
    ExpectSameAsLibrary("[%p]", static_cast<void *>(nullptr));
    ExpectSameAsLibrary("[%.*s]", 3, "abcdef");
    ExpectSameAsLibrary("[%.*s]", 10, "abc");
    ExpectSameAsLibrary("[%.*s]", 0, "abc");
    // A negative precision counts as none, so the whole string is printed.
    ExpectSameAsLibrary("[%.*s]", -1, "abc");
    ExpectSameAsLibrary("[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 7, 7);
    // A negative width given by an argument means left-justified, as with the "-" flag.
    ExpectSameAsLibrary("[%*d|%-*d|%*d]", 6, 1, 4, 2, -4, 3);
    ExpectSameAsLibrary("[%.3d|%8.3x|%o|%#o]", 5, 255u, 8u, 8u);
    // Short types are cut as in C: 70000 becomes 4464 and 300 becomes 300 - 256 = 44.
    ExpectSameAsLibrary("[%lld|%llu|%zu|%hd|%hhu]", LLONG_MIN, ULLONG_MAX, static_cast<size_t>(12345),
            70000, 300);
    ExpectSameAsLibrary("[%5s|%-5s|%.2s]", "ab", "ab", "abc");
    ExpectSameAsLibrary("[%g|%f|%.3e|%G|%10.2f]", 0.1, 1.5, 12345.678, 1e-10, -3.14159);
    // "L" takes a long double, and after an integer conversion a long long.
    ExpectSameAsLibrary("[%Lf|%.3Le|%d|%Lg]", 1.5L, -2.25L, 7, 0.1L);
    ExpectSameAsLibrary("[%Ld|%Lu|%d]", LLONG_MIN, ULLONG_MAX, 9);
}

TEST(MoxPrintf, StringPrecisionNeverSplitsACharacter)
{
    // Bytes 0..3 are "a" and most of a 3-byte character; the precision is in
    // bytes and must not read past them, so the unterminated buffer is safe.
    const char buffer[4] = {'a', '\xE4', '\xB8', '\xAD'};
    Ref whole(Mox_ObjPrintf("%.*s", 4, buffer));
    EXPECT_EQ(Text(whole.obj), "a\xE4\xB8\xAD");
    // Three bytes end inside the character, so its first two bytes are dropped and only "a" is
    // left.
    Ref cut(Mox_ObjPrintf("%.*s", 3, buffer));
    EXPECT_EQ(Text(cut.obj), "a");
    // Here E4 is followed by x and so does not begin a character that was cut. It stands for
    // itself and is kept.
    Ref lone(Mox_ObjPrintf("%.*s", 2, "\xE4x"));
    EXPECT_EQ(Text(lone.obj), "\xE4x");
}

TEST(MoxPrintf, CharacterConversionEncodesTheCharacter)
{
    // %c takes a whole character where the C library would write one byte. The width counts
    // characters: é has two bytes but still gets two spaces in a field of 3.
    Ref obj(Mox_ObjPrintf("%c|%3c", 0x4E2D, 0xE9));
    EXPECT_EQ(Text(obj.obj), "\xE4\xB8\xAD|  \xC3\xA9");
}

TEST(MoxPrintf, UnusableFormatsReportTheArguments)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"
    Ref bad(Mox_ObjPrintf("%d %q", 5, 6));
    // Lists only the arguments taken before the bad conversion, so the 6 is missing.
    EXPECT_EQ(Text(bad.obj), "Unable to format \"%d %q\" with supplied arguments: 5");
    // One byte more than a value can hold: refused before anything is allocated.
    Ref huge(Mox_ObjPrintf("%s%2147483647s", "x", "y"));
    EXPECT_EQ(Text(huge.obj), "Unable to format \"%s%2147483647s\" with supplied arguments: x y");
    Ref wide(Mox_ObjPrintf("%99999999999d", 1));
    // The width does not fit, and it is refused before the first argument is taken, so the list is
    // empty.
    EXPECT_EQ(Text(wide.obj), "Unable to format \"%99999999999d\" with supplied arguments: ");
    Ref quoted(Mox_ObjPrintf("%s %s %d %q", "two words", "", -3));
    // The arguments are shown as list elements: braces keep the two words together and make the
    // empty string visible.
    EXPECT_EQ(Text(quoted.obj), "Unable to format \"%s %s %d %q\" with supplied arguments: {two words} {} -3");
    Ref cut(Mox_ObjPrintf("abc%"));
    EXPECT_EQ(Text(cut.obj), "Unable to format \"abc%\" with supplied arguments: ");
#pragma GCC diagnostic pop
    Ref kept(Mox_NewStringObj("kept ", -1));
    Mox_AppendPrintfToObj(kept.obj, "%s", "x");
    EXPECT_EQ(Text(kept.obj), "kept x");
}

TEST(MoxPrintf, AppendsOntoCharacterValues)
{
    auto units = Units({0x4E2D});
    Ref obj(Mox_NewUnicodeObj(units.data(), 1));
    Mox_AppendPrintfToObj(obj.obj, "=%d", 12);
    // The value began with a 16-bit array only; the count must include the three characters added
    // as text, 1 + 3.
    EXPECT_EQ(Mox_GetCharLength(obj.obj), 4);
    EXPECT_EQ(Text(obj.obj), "\xE4\xB8\xAD=12");
}

// ---- formatting values ----------------------------------------------------------------

namespace {

struct FormatCase {
    const char *format;
    // Each string becomes a value of its own, in argument order.
    std::vector<const char *> args;
    const char *expected;  // null: the format must fail
};

}  // namespace

TEST(MoxFormat, ValuesAsArguments)
{
    // Plain %d keeps 32 bits, so 4294967297, which is 2^32 + 1, gives 1, and %u turns -1 into
    // 4294967295. Width and precision count characters here, so %.2s keeps two whole three-byte
    // characters, while Mox_ObjPrintf measures the precision in bytes. A "*" takes its number from
    // the arguments, so "5", "1" prints 1 in a field of 5.
    const FormatCase cases[] = {
        {"%d|%5d|%-4d|%x|%o", {"42", "-7", "3", "255", "8"}, "42|   -7|3   |ff|10"},
        {"%d", {"4294967297"}, "1"},  // plain %d keeps the low 32 bits
        {"%ld|%lld", {"4294967297", "-9223372036854775808"}, "4294967297|-9223372036854775808"},
        {"%u", {"-1"}, "4294967295"},
        {"%s|%5s|%-3s|%.2s", {"\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD", "a", "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"},
                "\xC3\xA9t\xC3\xA9|    \xE4\xB8\xAD|a  |\xE4\xB8\xAD\xE4\xB8\xAD"},
        {"%c%c", {"20013", "65"}, "\xE4\xB8\xAD" "A"},
        {"%.3f|%g|%e", {"3.14159", "0.5", "1000"}, "3.142|0.5|1.000000e+03"},
        {"%2$s %1$s", {"world", "hello"}, "hello world"},
        {"%*d|%-*d|%.*s", {"5", "1", "3", "2", "2", "abc"}, "    1|2  |ab"},
        {"100%%", {}, "100%"},
        {"%d", {}, nullptr},
        {"%d", {"abc"}, nullptr},
        {"%y", {"1"}, nullptr},
        {"%1$s %s", {"a", "b"}, nullptr},
        {"%3$s", {"a"}, nullptr},
        {"%p", {"1"}, nullptr},
        {"abc%", {}, nullptr},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<Mox_Obj *> objv;
        for (const char *arg : c.args) {
            objv.push_back(Mox_NewStringObj(arg, -1));
            Mox_IncrRefCount(objv.back());
        }
        // The starting "<" shows that the formatted text is added and does not replace what was
        // there.
        Ref target(Mox_NewStringObj("<", -1));
        // Both calls get a null interpreter, so a failure is visible only in the return values: an
        // error code here and a null pointer below.
        int code = Mox_AppendFormatToObj(nullptr, target.obj, c.format, static_cast<int>(objv.size()), objv.data());
        Mox_Obj *made = Mox_Format(nullptr, c.format, static_cast<int>(objv.size()), objv.data());
        if (c.expected == nullptr) {
            EXPECT_EQ(code, MOX_ERROR);
            EXPECT_EQ(Text(target.obj), "<");  // a failed format appends nothing
            EXPECT_EQ(made, nullptr);
        } else {
            EXPECT_EQ(code, MOX_OK);
            EXPECT_EQ(Text(target.obj), std::string("<") + c.expected);
            ASSERT_NE(made, nullptr);
            // Takes a reference so that the new value is freed at the end of the branch; the null
            // check has to come first.
            Ref madeRef(made);
            EXPECT_EQ(Text(made), c.expected);
        }
        for (Mox_Obj *obj : objv) {
            Mox_DecrRefCount(obj);
        }
    }
}

TEST(MoxFormat, FailuresLeaveMessageAndErrorCode)
{
    struct ErrorCase {
        const char *format;
        std::vector<const char *> args;
        const char *message;
        const char *errorCode;  // null: not the formatter's to set
    };
    // A bad conversion character is reported whole, so é appears with both of its bytes. Rows that
    // fail before taking an argument may still supply some.
    const ErrorCase cases[] = {
        {"%d", {}, "not enough arguments for all format specifiers", "MOX FORMAT FIELDVARMISMATCH"},
        {"%y", {"1"}, "bad field specifier \"y\"", "MOX FORMAT BADTYPE"},
        {"%\xC3\xA9", {"1"}, "bad field specifier \"\xC3\xA9\"", "MOX FORMAT BADTYPE"},
        {"abc%-5", {}, "format string ended in middle of field specifier", "MOX FORMAT INCOMPLETE"},
        {"%1$s %s", {"a", "b"}, "cannot mix \"%\" and \"%n$\" conversion specifiers", "MOX FORMAT MIXEDSPECTYPES"},
        {"%3$s", {"a"}, "\"%n$\" argument index out of range", "MOX FORMAT INDEXRANGE"},
        {"%s%2147483647s", {"a", "b"}, "max size for a Mox value (2147483647 bytes) exceeded", "MOX FORMAT TOOLARGE"},
        // An operand that does not convert keeps the converter's own message.
        {"%d", {"abc"}, "expected integer but got \"abc\"", nullptr},
    };
    // One interpreter serves all rows, so each failure has to replace the message and code of the
    // one before it.
    Mox_Interp *interp = Mox_CreateInterp();
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<Mox_Obj *> objv;
        for (const char *arg : c.args) {
            objv.push_back(Mox_NewStringObj(arg, -1));
            Mox_IncrRefCount(objv.back());
        }
        EXPECT_EQ(Mox_Format(interp, c.format, static_cast<int>(objv.size()), objv.data()), nullptr);
        for (Mox_Obj *obj : objv) {
            Mox_DecrRefCount(obj);
        }
        EXPECT_EQ(Text(Mox_GetObjResult(interp)), c.message);
        if (c.errorCode == nullptr) {
            continue;
        }
        // The error code is read from the return options, the same dictionary that catch gives to
        // scripts.
        Ref options(Mox_GetReturnOptions(interp, MOX_ERROR));
        Ref key(Mox_NewStringObj("-errorcode", -1));
        Mox_Obj *errorCodeObj = nullptr;
        ASSERT_EQ(Mox_DictObjGet(nullptr, options.obj, key.obj, &errorCodeObj), MOX_OK);
        ASSERT_NE(errorCodeObj, nullptr);
        EXPECT_EQ(Text(errorCodeObj), c.errorCode);
    }
    Mox_DeleteInterp(interp);
}

// ---- panics ----------------------------------------------------------------------------

namespace {

// Two references make a value shared. They are not released, because the callers use the value in
// a statement that ends its process.
Mox_Obj *SharedValue(Mox_Obj *objPtr)
{
    Mox_IncrRefCount(objPtr);
    Mox_IncrRefCount(objPtr);
    return objPtr;
}

// Turns a variable argument list into the va_list that the function under test takes. The
// arguments must end with a null pointer.
void AppendStringsVA(Mox_Obj *objPtr, ...)
{
    va_list argList;
    va_start(argList, objPtr);
    Mox_AppendStringsToObjVA(objPtr, argList);
    va_end(argList);
}

}  // namespace

TEST(MoxStringObjDeathTest, ModifyingASharedValuePanics)
{
    // Static, so that the lambdas below can use the arrays without capturing them; a lambda with
    // captures would not convert to the plain function pointer in the table.
    static const unsigned char raw[] = {1};
    static const Mox_UniChar units[] = {'a', 0};
    struct PanicCase {
        const char *message;
        void (*modify)(Mox_Obj *);
    };
    // The message names the function that makes the check, which is not always the one called:
    // Mox_AppendToObj reports as Mox_AppendLimitedToObj and Mox_AppendPrintfToObj as
    // Mox_AppendFormatToObj.
    const PanicCase cases[] = {
        {"Mox_SetObjLength called with shared object", [](Mox_Obj *o) { Mox_SetObjLength(o, 1); }},
        {"Mox_AttemptSetObjLength called with shared object", [](Mox_Obj *o) { (void)Mox_AttemptSetObjLength(o, 1); }},
        {"Mox_SetStringObj called with shared object", [](Mox_Obj *o) { Mox_SetStringObj(o, "x", 1); }},
        {"Mox_SetUnicodeObj called with shared object", [](Mox_Obj *o) { Mox_SetUnicodeObj(o, units, 1); }},
        {"Mox_AppendLimitedToObj called with shared object", [](Mox_Obj *o) { Mox_AppendToObj(o, "x", 1); }},
        {"Mox_AppendUnicodeToObj called with shared object", [](Mox_Obj *o) { Mox_AppendUnicodeToObj(o, units, 1); }},
        {"Mox_AppendObjToObj called with shared object", [](Mox_Obj *o) { Mox_AppendObjToObj(o, o); }},
        {"Mox_AppendStringsToObjVA called with shared object",
                [](Mox_Obj *o) { AppendStringsVA(o, "x", static_cast<char *>(nullptr)); }},
        {"Mox_AppendFormatToObj called with shared object", [](Mox_Obj *o) { Mox_AppendPrintfToObj(o, "%d", 1); }},
        {"Mox_SetByteArrayObj called with shared object", [](Mox_Obj *o) { Mox_SetByteArrayObj(o, raw, 1); }},
        {"Mox_SetByteArrayLength called with shared object", [](Mox_Obj *o) { Mox_SetByteArrayLength(o, 1); }},
        {"MoxAppendBytesToByteArray called with shared object",
                [](Mox_Obj *o) { MoxAppendBytesToByteArray(o, raw, 1); }},
    };
    for (const PanicCase &c : cases) {
        // The value is made inside the statement, so it exists only in the child process.
        EXPECT_DEATH(c.modify(SharedValue(Mox_NewStringObj("abc", -1))), c.message);
    }
}

TEST(MoxStringObjDeathTest, MisusedLengthsPanic)
{
    // The expected text is a regular expression, hence the escaped brackets and question mark.
    EXPECT_DEATH(Mox_SetObjLength(Mox_NewObj(), -2),
            "Mox_SetObjLength: negative length requested: -2 \\(integer overflow\\?\\)");
    static const unsigned char raw[] = {1};
    // Unlike the string appends, this one has no "up to the terminator" meaning for -1, since
    // bytes may contain zeros.
    EXPECT_DEATH(MoxAppendBytesToByteArray(Mox_NewByteArrayObj(raw, 1), raw, -1),
            "MoxAppendBytesToByteArray must be called with definite number of bytes to append");
}

// The length fields are made to claim a near-limit size; the check must
// come before any byte is touched.
TEST(MoxStringObjDeathTest, GrowingPastTheSizeLimitPanics)
{
    // INT_MAX - 1 plus 3 does not fit in an int. The characters are counted before the length is
    // changed, because counting afterwards would walk over bytes that do not exist.
    EXPECT_DEATH(
            {
                Mox_Obj *obj = Mox_NewStringObj("abc", -1);
                Mox_GetCharLength(obj);
                obj->length = INT_MAX - 1;
                Mox_AppendToObj(obj, "xyz", 3);
            },
            "max size for a Mox value \\(2147483647 bytes\\) exceeded");
    // The same false length, reached by appending characters, whose size in bytes has to be worked
    // out before it can be checked.
    EXPECT_DEATH(
            {
                Mox_Obj *obj = Mox_NewStringObj("abc", -1);
                Mox_GetCharLength(obj);
                obj->length = INT_MAX - 1;
                Mox_AppendUnicodeToObj(obj, Units({'a', 'b'}).data(), 2);
            },
            "max size for a Mox value \\(2147483647 bytes\\) exceeded");
    // The first 32-bit field of the internal form is the character count. It is raised to the
    // maximum, so a single further character is too many.
    EXPECT_DEATH(
            {
                auto units = Units({'a'});
                Mox_Obj *obj = Mox_NewUnicodeObj(units.data(), 1);
                Mox_Obj *other = Mox_NewUnicodeObj(units.data(), 1);
                static_cast<int32_t *>(obj->internalRep.asPointer)[0] = MOX_MAX_UNICHARS;  // charCount
                Mox_AppendObjToObj(obj, other);
            },
            "max length for a Mox unicode value \\(2147483637 chars\\) exceeded");
    static const unsigned char raw[] = {1, 2, 3, 4, 5};
    // For byte arrays the first field is the number of bytes in use, and INT_MAX - 1 plus 5 is
    // over the limit.
    EXPECT_DEATH(
            {
                Mox_Obj *obj = Mox_NewByteArrayObj(raw, 5);
                static_cast<int32_t *>(obj->internalRep.asPointer)[0] = INT_MAX - 1;  // used
                MoxAppendBytesToByteArray(obj, raw, 5);
            },
            "attempt to allocate a bigger buffer than we can handle");
    // The same arrays appended as values are stopped by another check, hence the different
    // message.
    EXPECT_DEATH(
            {
                Mox_Obj *obj = Mox_NewByteArrayObj(raw, 5);
                static_cast<int32_t *>(obj->internalRep.asPointer)[0] = INT_MAX - 1;
                Mox_AppendObjToObj(obj, Mox_NewByteArrayObj(raw, 5));
            },
            "max size for a Mox value \\(2147483647 bytes\\) exceeded");
    // INT_MAX fits the parameter but exceeds the limit for characters, 2147483637. The temporary
    // vector lives until the whole call is done.
    EXPECT_DEATH(Mox_SetObjLength(Mox_NewUnicodeObj(Units({'a'}).data(), 1), INT_MAX),
            "max length for a Mox unicode value \\(2147483637 chars\\) exceeded");
}
