// List values: the text form both ways, quoting, list operations, nested
// index and set, concatenation and index values.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "moxInt.h"

namespace {

using Strings = std::vector<std::string>;

// The count is passed along with the bytes, so the text need not end at a zero byte. The object
// comes back with no reference held: wrap it in a Ref, or hand it to a call that takes its own
// reference.
Mox_Obj *Text(const std::string &text)
{
    return Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// Asking for the string makes a value without one generate it, so this call can change the
// object's stringRep. The bytes are copied, so the result outlives the object.
std::string Str(Mox_Obj *objPtr)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Holds one reference for the duration of a test.
struct Ref {
    Mox_Obj *obj;
    // A new object starts at a count of zero, so this raises it to one and the destructor's
    // decrement then frees it. Wrapping an object that others hold only adds one holder for the
    // scope.
    explicit Ref(Mox_Obj *objPtr) : obj(objPtr) { Mox_IncrRefCount(obj); }
    ~Ref() { Mox_DecrRefCount(obj); }
    // A copied Ref would decrement twice for one increment, so copying is ruled out.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

// Reading the elements converts the value to its list form as a side effect. Several tests call
// this just to bring about that conversion before the step they check.
Strings Elements(Mox_Obj *listObj)
{
    int count;
    Mox_Obj **elements;
    EXPECT_EQ(Mox_ListObjGetElements(nullptr, listObj, &count, &elements), MOX_OK);
    Strings result;
    for (int i = 0; i < count; i++) {
        result.push_back(Str(elements[i]));
    }
    return result;
}

// Each element object is new and ends up held by the list alone, so freeing the list frees them.
// The list has no string at first, which makes Str run the quoting code instead of returning
// stored text.
Mox_Obj *MakeList(const Strings &elements)
{
    std::vector<Mox_Obj *> objv;
    for (const std::string &element : elements) {
        objv.push_back(Text(element));
    }
    return Mox_NewListObj(static_cast<int>(objv.size()), objv.data());
}

std::string ErrorCode(Mox_Interp *interp)
{
    Ref options(Mox_GetReturnOptions(interp, MOX_ERROR));
    Ref key(Text("-errorcode"));
    Mox_Obj *codeObj = nullptr;
    EXPECT_EQ(Mox_DictObjGet(nullptr, options.obj, key.obj, &codeObj), MOX_OK);
    return codeObj != nullptr ? Str(codeObj) : std::string("<none>");
}

std::string Message(Mox_Interp *interp) { return Str(Mox_GetObjResult(interp)); }

// Gives every test its own interpreter, so a message or error code left by one test cannot satisfy
// the next. Tests that need no error report use plain TEST and pass a null interpreter.
class MoxListInterp : public ::testing::Test {
protected:
    void SetUp() override { interp = Mox_CreateInterp(); }
    void TearDown() override { Mox_DeleteInterp(interp); }
    Mox_Interp *interp = nullptr;
};

}  // namespace

// ---- parsing the text form ----------------------------------------------------------

TEST(MoxList, ParsesTextIntoElements)
{
    // Braces keep their content as written, so {a\nb} yields a backslash and an n, while the same
    // text bare or in quotes is substituted. Backslash, newline and the blanks after them become
    // one space inside the element: the row "a\<newline>   b c" has two elements, not three. The
    // bytes C0 80 stand for U+0000 and pass through unchanged.
    const struct {
        std::string text;
        Strings elements;
    } rows[] = {
        {"a b c", {"a", "b", "c"}},
        {"a {b c} d", {"a", "b c", "d"}},
        {"  a\t\n\v\f\rb  ", {"a", "b"}},
        {"", {}},
        {" \t\n ", {}},
        {"{}", {""}},
        {"{} \"\"", {"", ""}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\\ b", {"a b"}},
        {"a\\nb\\t", {"a\nb\t"}},
        {"{a\\nb}", {"a\\nb"}},
        {"{a {b} c}", {"a {b} c"}},
        {"{a \\} b}", {"a \\} b"}},
        {"\"a{b\"", {"a{b"}},
        {"\\{", {"{"}},
        {"a\\\n   b c", {"a b", "c"}},
        {"#a b", {"#a", "b"}},
        {"\\x41\\u0042", {"AB"}},
        {"a\\", {"a\\"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"x\xC0\x80y {\xC0\x80}", {"x\xC0\x80y", "\xC0\x80"}},
        {"a]b $c ;", {"a]b", "$c", ";"}},
    };
    for (const auto &row : rows) {
        // The order matters: Elements converts the value first, then Str shows that the original
        // text survived. "{}" must still read "{}", and runs of blanks must not shrink to one
        // space.
        Ref listObj(Text(row.text));
        EXPECT_EQ(Elements(listObj.obj), row.elements) << "text: " << row.text;
        EXPECT_EQ(Str(listObj.obj), row.text) << "parsing keeps the text";
    }
}

TEST_F(MoxListInterp, ParseErrorsCarryMessageAndCode)
{
    // The junk text in a message ends at the next blank, so "bcd e" reports "bcd". It is also cut
    // after 20 characters: the last row has 24 after the brace and the message stops at "j".
    const struct {
        std::string text, message, errorCode;
    } rows[] = {
        {"a {b c", "unmatched open brace in list", "MOX VALUE LIST BRACE"},
        {"{a {b}", "unmatched open brace in list", "MOX VALUE LIST BRACE"},
        {"a \"b c", "unmatched open quote in list", "MOX VALUE LIST QUOTE"},
        {"{a}b", "list element in braces followed by \"b\" instead of space", "MOX VALUE LIST JUNK"},
        {"\"a\"bcd e", "list element in quotes followed by \"bcd\" instead of space", "MOX VALUE LIST JUNK"},
        {"{a}0123456789abcdefghijklmn",
                "list element in braces followed by \"0123456789abcdefghij\" instead of space",
                "MOX VALUE LIST JUNK"},
    };
    for (const auto &row : rows) {
        Ref listObj(Text(row.text));
        // An unlikely start value, so the check after the call proves that a failed length request
        // does not write to its output.
        int count = -7;
        EXPECT_EQ(Mox_ListObjLength(interp, listObj.obj, &count), MOX_ERROR) << row.text;
        EXPECT_EQ(count, -7);
        EXPECT_EQ(Message(interp), row.message);
        EXPECT_EQ(ErrorCode(interp), row.errorCode);
        EXPECT_EQ(listObj.obj->type, nullptr) << "a failed parse leaves the value as it was";
    }
}

TEST(MoxList, FindElementReportsPositionsAndLiteralFlag)
{
    const char text[] = "  {a b}  c\\ d";
    const char *element, *next;
    int size, literal;
    // In the text the brace is at offset 2, so the element starts at 3 and has 3 bytes. The next
    // position is 9 because the two blanks after the closing brace are skipped as well. A literal
    // flag of 1 means the bytes can be used as they stand.
    ASSERT_EQ(MoxFindElement(nullptr, text, sizeof text - 1, &element, &next, &size, &literal), MOX_OK);
    EXPECT_EQ(element - text, 3);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(next - text, 9);
    EXPECT_EQ(literal, 1);
    // Continues from the position the first call returned, with the length reduced to the 4 bytes
    // that remain. This is the loop step a caller uses to walk a whole list.
    ASSERT_EQ(MoxFindElement(nullptr, next, static_cast<int>(text + sizeof text - 1 - next), &element, &next, &size,
                      &literal), MOX_OK);
    EXPECT_EQ(std::string(element, static_cast<size_t>(size)), "c\\ d");
    EXPECT_EQ(literal, 0);
    char collapsed[16];
    // A literal flag of 0 means the element still holds backslash sequences. Collapsing turns the
    // 4 bytes into 3, returns that length and ends the output with a zero byte, which the string
    // comparison relies on.
    EXPECT_EQ(MoxCopyAndCollapse(size, element, collapsed), 3);
    EXPECT_STREQ(collapsed, "c d");
}

TEST(MoxList, FindElementStaysInsideCountedText)
{
    // The sequence is cut by the count: \u00 is U+0000, the 41 after it is not read.
    const char text[] = "a\\u00412";
    const char *element, *next;
    int size, literal;
    ASSERT_EQ(MoxFindElement(nullptr, text, 5, &element, &next, &size, &literal), MOX_OK);
    EXPECT_EQ(size, 5);
    char collapsed[16];
    MoxCopyAndCollapse(size, element, collapsed);
    EXPECT_STREQ(collapsed, "a\xC0\x80");
}

TEST(MoxList, MaxListLengthIsAnUpperBound)
{
    // The bound counts runs separated by blanks and does not look at braces, which is cheap enough
    // to size an array before parsing. "{a b}" is one element but gives 2; leading and trailing
    // blanks add nothing.
    const struct {
        const char *text;
        int bound;
    } rows[] = {{"", 0}, {" ", 0}, {"a", 1}, {"a b", 2}, {" a b ", 2}, {"a  \t b\n", 2}, {"{a b}", 2}};
    for (const auto &row : rows) {
        const char *end;
        // A length of -1 means the text runs to its terminating zero, and end comes back pointing
        // at that zero.
        EXPECT_EQ(MoxMaxListLength(row.text, -1, &end), row.bound) << row.text;
        EXPECT_EQ(end, row.text + strlen(row.text));
    }
}

// ---- quoting ---------------------------------------------------------------------------

TEST(MoxList, ElementsAreQuotedByTheRules)
{
    // The first column is the text when the element opens the list, the later column when it
    // follows "x". Only the rows starting with # differ, since a leading # needs quoting just at
    // the start of the list. Braces are used where the content stays balanced; an unmatched brace
    // or a trailing backslash, which would escape the closing brace, forces backslashes instead.
    // In "\{" the brace is already escaped, so it does not count as unmatched and braces work.
    const struct {
        std::string element, first, later;
    } rows[] = {
        {"", "{}", "{}"},
        {"abc", "abc", "abc"},
        {"a b", "{a b}", "{a b}"},
        {"{", "\\{", "\\{"},
        {"}", "\\}", "\\}"},
        {"#a", "{#a}", "#a"},
        {"#", "{#}", "#"},
        {"#{", "\\#\\{", "#\\{"},
        {"a\\", "a\\\\", "a\\\\"},
        {"a]", "a\\]", "a\\]"},
        {"a\"b", "a\\\"b", "a\\\"b"},
        {"]{}", "\\]{}", "\\]{}"},
        {"a{b}", "a{b}", "a{b}"},
        {"{a}", "{{a}}", "{{a}}"},
        {"a}", "a\\}", "a\\}"},
        {"a\nb", "{a\nb}", "{a\nb}"},
        {"a\\\nb", "a\\\\\\nb", "a\\\\\\nb"},
        {"$x", "{$x}", "{$x}"},
        {"a]{", "a\\]\\{", "a\\]\\{"},
        {"\\{", "{\\{}", "{\\{}"},
        {"a\\n", "{a\\n}", "{a\\n}"},
        {"\"", "{\"}", "{\"}"},
        {"a\tb]", "{a\tb]}", "{a\tb]}"},
    };
    for (const auto &row : rows) {
        Ref single(MakeList({row.element}));
        EXPECT_EQ(Str(single.obj), row.first) << "first element: " << row.element;
        Ref pair(MakeList({"x", row.element}));
        EXPECT_EQ(Str(pair.obj), "x " + row.later) << "later element: " << row.element;
        // A new object is needed here: pair already holds its elements in list form, so reading
        // them back would not parse the generated text.
        Ref reparsed(Text(Str(pair.obj)));
        EXPECT_EQ(Elements(reparsed.obj), (Strings{"x", row.element}));
    }
}

namespace {

// Joins up to six pieces picked mostly from characters that mean something in list syntax, so
// unbalanced braces, trailing backslashes and leading # turn up often. Zero pieces gives the empty
// element. Both ends of the distribution are inclusive, hence the minus one on the piece count.
std::string RandomElement(std::mt19937 &random)
{
    static const char *const pieces[] = {"{", "}", "\\", "\"", "#", " ", "\t", "\n", "a", "[", "]", "$", ";",
            "\xC0\x80", "\\n", "\r", "\v", "\f", "}{", "x"};
    std::uniform_int_distribution<int> lengthOf(0, 6), pieceOf(0, sizeof pieces / sizeof pieces[0] - 1);
    std::string element;
    for (int n = lengthOf(random); n > 0; n--) {
        element += pieces[pieceOf(random)];
    }
    return element;
}

}  // namespace

TEST(MoxList, RandomHostileElementListsRoundTrip)
{
    // The fixed seed repeats the same sequence on each run with the same standard library, so a
    // failing list can be reproduced.
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> countOf(0, 7);
    for (int round = 0; round < 4000; round++) {
        Strings elements;
        for (int n = countOf(random); n > 0; n--) {
            elements.push_back(RandomElement(random));
        }
        Ref listObj(MakeList(elements));
        std::string text = Str(listObj.obj);
        // Parses from text alone. Reading listObj again would return the elements it was built
        // from and prove nothing about the quoting.
        Ref reparsed(Text(text));
        ASSERT_EQ(Elements(reparsed.obj), elements) << "text: " << text;

        std::vector<const char *> argv;
        for (const std::string &element : elements) {
            // The pointers borrow from elements, which must not change until the merge is done. No
            // piece contains a zero byte, the zero character being C0 80, so c_str passes each
            // element whole.
            argv.push_back(element.c_str());
        }
        char *merged = Mox_Merge(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(text, merged) << "Mox_Merge writes the same text as the list";
        int argc;
        const char **split;
        ASSERT_EQ(Mox_SplitList(nullptr, merged, &argc, &split), MOX_OK);
        // Copies the strings out before the array is released below. The entry at index argc must
        // be null, so callers can walk the array without the count.
        Strings splitElements(split, split + argc);
        EXPECT_EQ(split[argc], nullptr);
        EXPECT_EQ(splitElements, elements);
        Mox_Free(split);
        Mox_Free(merged);
    }
}

TEST(MoxList, ScannedSizeFitsEveryWriteMode)
{
    std::mt19937 random(7);
    for (int round = 0; round < 4000; round++) {
        std::string element = RandomElement(random);
        int flags;
        // The size is an upper limit for the written text, and the flags carry the scan's findings
        // to the convert call. The two calls belong together and must see the same element.
        int size = Mox_ScanElement(element.c_str(), &flags);
        // A caller may add these flags after the scan, so the size reported without them has to
        // cover each combination, including backslashes where braces would have been shorter.
        for (int extra : {0, MOX_DONT_USE_BRACES, MOX_DONT_QUOTE_HASH, MOX_DONT_USE_BRACES | MOX_DONT_QUOTE_HASH}) {
            // One byte more than the scanned size leaves room for the terminator. The 0x7f filler
            // is cut off below by resizing to the written length, so it reaches the parser only if
            // that length is too large.
            std::string out(static_cast<size_t>(size) + 1, '\x7f');
            int written = Mox_ConvertElement(element.c_str(), out.data(), flags | extra);
            ASSERT_LE(written, size) << "element: " << element << " flags " << (flags | extra);
            out.resize(static_cast<size_t>(written));
            // Text written with MOX_DONT_QUOTE_HASH is meant for a place after the first element,
            // so it is checked behind an "x".
            std::string listText = (extra & MOX_DONT_QUOTE_HASH) ? "x " + out : out;
            Ref reparsed(Text(listText));
            Strings expected = (extra & MOX_DONT_QUOTE_HASH) ? Strings{"x", element} : Strings{element};
            ASSERT_EQ(Elements(reparsed.obj), expected) << "written: " << listText;
        }
    }
}

TEST(MoxList, NeedSpaceFollowsSeparatorRules)
{
    const struct {
        const char *text;
        int needed;
    } rows[] = {{"", 0}, {"a", 1}, {"a ", 0}, {"{", 0}, {"{{", 0}, {"a {", 0}, {"a{", 1}, {"a\\ ", 1}, {"a\t", 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(MoxNeedSpace(row.text, row.text + strlen(row.text)), row.needed) << row.text;
    }
}

// ---- building and modifying ----------------------------------------------------------------

TEST(MoxList, NewListOfNothingIsTheEmptyString)
{
    Ref listObj(Mox_NewListObj(0, nullptr));
    // Compares addresses, not text: an empty list must use the shared empty string and carry no
    // type of its own.
    EXPECT_EQ(listObj.obj->stringRep, moxEmptyStringRep);
    EXPECT_EQ(listObj.obj->type, nullptr);
    int count = -1;
    ASSERT_EQ(Mox_ListObjLength(nullptr, listObj.obj, &count), MOX_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(listObj.obj->type, nullptr) << "the empty string is a list without conversion";
    // A non-null dummy that is never followed. It shows that the index call itself writes null for
    // a position outside the list, and that this is reported as MOX_OK rather than an error.
    Mox_Obj *elemObj = reinterpret_cast<Mox_Obj *>(1);
    ASSERT_EQ(Mox_ListObjIndex(nullptr, listObj.obj, 0, &elemObj), MOX_OK);
    EXPECT_EQ(elemObj, nullptr);
}

TEST(MoxList, ElementsHoldReferences)
{
    Mox_Obj *elemObj = Text("e");
    Mox_IncrRefCount(elemObj);
    Mox_Obj *listObj = Mox_NewListObj(1, &elemObj);
    // One reference belongs to the test and one to the list.
    EXPECT_EQ(elemObj->refCount, 2);
    Mox_IncrRefCount(listObj);
    Mox_Obj *dupObj = Mox_DuplicateObj(listObj);
    EXPECT_EQ(elemObj->refCount, 2) << "a duplicate shares the record";
    Mox_IncrRefCount(dupObj);
    // The duplicate may not change a record that listObj also uses, so the append first copies it.
    // The copied slot adds one reference to the element and the appended slot another: 2 becomes
    // 4.
    ASSERT_EQ(Mox_ListObjAppendElement(nullptr, dupObj, elemObj), MOX_OK);
    EXPECT_EQ(elemObj->refCount, 4) << "modifying the duplicate copied the record";
    EXPECT_EQ(Elements(listObj), Strings{"e"});
    EXPECT_EQ(Elements(dupObj), (Strings{"e", "e"}));
    Mox_DecrRefCount(dupObj);
    Mox_DecrRefCount(listObj);
    // Releasing the duplicate gave back two references and releasing the list one, so 4 falls to
    // 1, the test's own.
    EXPECT_EQ(elemObj->refCount, 1);
    Mox_DecrRefCount(elemObj);
}

TEST(MoxList, AppendDropsStringAndRegeneratesCanonicalText)
{
    // The uneven spacing and needless braces make the old text differ from the generated one, so a
    // stale string would be noticed.
    Ref listObj(Text(" a   {b}  "));
    ASSERT_EQ(Mox_ListObjAppendElement(nullptr, listObj.obj, Text("c d")), MOX_OK);
    EXPECT_EQ(listObj.obj->stringRep, nullptr);
    EXPECT_EQ(Str(listObj.obj), "a b {c d}");

    Ref emptyObj(Mox_NewObj());
    ASSERT_EQ(Mox_ListObjAppendElement(nullptr, emptyObj.obj, Text("x")), MOX_OK);
    EXPECT_EQ(Str(emptyObj.obj), "x");
}

TEST_F(MoxListInterp, AppendToNonListFails)
{
    Ref listObj(Text("a {b"));
    // Held by a Ref because the append is going to fail: the list then takes no reference, and the
    // test still has to free the element.
    Ref elemObj(Text("c"));
    EXPECT_EQ(Mox_ListObjAppendElement(interp, listObj.obj, elemObj.obj), MOX_ERROR);
    EXPECT_EQ(Message(interp), "unmatched open brace in list");
    EXPECT_EQ(Str(listObj.obj), "a {b");
}

TEST(MoxList, TenMillionAppendsGrowAmortisedAndFreeFlat)
{
    constexpr int count = 10000000;
    Mox_Obj *listObj = Mox_NewObj();
    Mox_IncrRefCount(listObj);
    int reallocations = 0;
    const void *lastRecord = nullptr;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewIntObj(i)), MOX_OK);
        // The record's address stands in for counting allocations. Growth that extends the block
        // in place is not counted, so the figure is the number of moves.
        const void *record = listObj->internalRep.asTwoPointers.first;
        if (record != lastRecord) {
            reallocations++;
            lastRecord = record;
        }
    }
    auto *info = static_cast<ListInfo *>(listObj->internalRep.asTwoPointers.first);
    EXPECT_EQ(info->count, count);
    EXPECT_GE(info->capacity, count);
    // Twice the count is 20000000, well within int. Doubling from one element passes ten million
    // after 24 steps, which leaves slack under the limit of 40 below.
    EXPECT_LE(info->capacity, 2 * count) << "growth is by doubling";
    EXPECT_LE(reallocations, 40) << "record changes stay logarithmic in the length";
    Mox_Obj *elemObj;
    ASSERT_EQ(Mox_ListObjIndex(nullptr, listObj, count - 1, &elemObj), MOX_OK);
    EXPECT_EQ(Str(elemObj), std::to_string(count - 1));
    // Drops the only reference, so this one call releases the list and its ten million integers.
    Mox_DecrRefCount(listObj);
}

TEST(MoxList, GrowthFallsBackWhenAllocationFails)
{
    // The two passes cover both ways to grow: with one holder the record can be enlarged itself,
    // while with two a new record must be filled and the old one left to the other value.
    for (bool shared : {false, true}) {
        Ref listObj(Text("a b c d"));
        // Converts the text to list form now, so there is a record to share and the parse does not
        // use up the allocation failure set below.
        ASSERT_EQ(Elements(listObj.obj).size(), 4u);
        Mox_Obj *otherObj = shared ? MoxListObjCopy(nullptr, listObj.obj) : nullptr;
        if (otherObj != nullptr) {
            Mox_IncrRefCount(otherObj);
        }
        // Created before the failure is switched on, as building this object allocates too.
        Ref elemObj(Text("e"));
        MoxSetAllocFailure(0);  // the doubled record cannot be had
        // The result is stored rather than asserted at once. A failing ASSERT would return from
        // the test with the allocation failure still switched on and disturb later tests.
        int code = Mox_ListObjAppendElement(nullptr, listObj.obj, elemObj.obj);
        MoxSetAllocFailure(-1);
        ASSERT_EQ(code, MOX_OK);
        auto *info = static_cast<ListInfo *>(listObj.obj->internalRep.asTwoPointers.first);
        // The total is 134: 5 elements after the append, 1 for the element being added and 128
        // spare.
        EXPECT_EQ(info->capacity, 5 + 1 + 128) << "second choice: room for 128 more";
        EXPECT_EQ(Str(listObj.obj), "a b c d e");
        if (otherObj != nullptr) {
            EXPECT_EQ(Str(otherObj), "a b c d");
            Mox_DecrRefCount(otherObj);
        }
    }
}

TEST(MoxList, DeeplyNestedListFreesWithoutRecursion)
{
    Mox_Obj *innerObj = Mox_NewObj();
    for (int depth = 0; depth < 100000; depth++) {
        // Each new list takes the only reference to the level below, so the whole chain hangs on
        // the outermost object.
        innerObj = Mox_NewListObj(1, &innerObj);
    }
    Mox_IncrRefCount(innerObj);
    // Releasing the outermost list brings down 100001 objects one inside the other. One nested
    // call per level could exhaust the stack, so reaching the end of the test is the result that
    // counts.
    Mox_DecrRefCount(innerObj);
    SUCCEED();
}

TEST(MoxList, ReplaceClampsItsRange)
{
    // A negative start counts as 0 and one past the end as the length; a negative count removes
    // nothing. With start -4 and count 1 the list loses "a", because the count applies after the
    // start is clamped. The INT_MAX rows check that start plus count is not added in int before
    // clamping, which would overflow.
    const struct {
        std::string list;
        int first, count;
        Strings inserted;
        std::string result;
    } rows[] = {
        {"a b c", 1, 1, {"x", "y"}, "a x y c"},
        {"a b c", 5, 0, {"x"}, "a b c x"},
        {"a b c", 1, -3, {"x"}, "a x b c"},
        {"a b c", -4, 1, {}, "b c"},
        {"a b c", 1, INT_MAX, {"x"}, "a x"},
        {"a b c", INT_MAX, INT_MAX, {"x"}, "a b c x"},
        {"a b c", 0, 3, {}, ""},
        {"", 0, 0, {"x", "y"}, "x y"},
    };
    for (const auto &row : rows) {
        Ref listObj(Text(row.list));
        std::vector<Mox_Obj *> objv;
        for (const std::string &text : row.inserted) {
            // The new objects carry no reference until the list takes one for each, so a
            // successful replace leaves them owned by the list.
            objv.push_back(Text(text));
        }
        ASSERT_EQ(Mox_ListObjReplace(nullptr, listObj.obj, row.first, row.count, static_cast<int>(objv.size()),
                          objv.data()), MOX_OK);
        EXPECT_EQ(Str(listObj.obj), row.result) << row.list << " " << row.first << " " << row.count;
    }
    Ref emptyObj(Mox_NewObj());
    ASSERT_EQ(Mox_ListObjReplace(nullptr, emptyObj.obj, 0, 0, 0, nullptr), MOX_OK);
    EXPECT_EQ(emptyObj.obj->type, nullptr) << "nothing inserted into the empty string: nothing changes";
}

TEST(MoxList, ReplaceOnSharedRecordLeavesOtherHolderAlone)
{
    Ref listObj(Text("a b c d"));
    // Forces the list form, so that the copy below shares a record instead of starting from text.
    ASSERT_EQ(Elements(listObj.obj).size(), 4u);
    Ref copyObj(MoxListObjCopy(nullptr, listObj.obj));
    EXPECT_EQ(copyObj.obj->stringRep, nullptr);
    Mox_Obj *objv[] = {Text("x")};
    ASSERT_EQ(Mox_ListObjReplace(nullptr, copyObj.obj, 1, 2, 1, objv), MOX_OK);
    // Elements 1 and 2, "b" and "c", give way to the single "x". The other holder must still see
    // all four.
    EXPECT_EQ(Str(copyObj.obj), "a x d");
    EXPECT_EQ(Elements(listObj.obj), (Strings{"a", "b", "c", "d"}));
}

TEST(MoxList, AppendListAndSetListObj)
{
    Ref listObj(Text("a"));
    Ref moreObj(Text("b {c d}"));
    ASSERT_EQ(Mox_ListObjAppendList(nullptr, listObj.obj, moreObj.obj), MOX_OK);
    EXPECT_EQ(Elements(listObj.obj), (Strings{"a", "b", "c d"}));

    int count;
    Mox_Obj **elements;
    ASSERT_EQ(Mox_ListObjGetElements(nullptr, listObj.obj, &count, &elements), MOX_OK);
    // These pointers carry no references of their own; the list being overwritten is what keeps
    // the three objects alive. Setting the list must therefore take the new references before it
    // drops the old ones.
    Mox_Obj *reversed[] = {elements[2], elements[1], elements[0]};
    Mox_SetListObj(listObj.obj, 3, reversed);  // elements of its own list
    EXPECT_EQ(Str(listObj.obj), "{c d} b a");
    Mox_SetListObj(listObj.obj, 0, nullptr);
    EXPECT_EQ(listObj.obj->stringRep, moxEmptyStringRep);
    EXPECT_EQ(listObj.obj->type, nullptr);
}

TEST(MoxList, AppendingListToItselfDoublesIt)
{
    Ref listObj(Text("a b c"));
    for (int round = 0; round < 6; round++) {
        // Source and target are one record, so growing it can move the array being read. The count
        // and elements of the source have to stay valid across that growth.
        ASSERT_EQ(Mox_ListObjAppendList(nullptr, listObj.obj, listObj.obj), MOX_OK);
    }
    Strings elements = Elements(listObj.obj);
    // Three elements doubled six times make 192. Position 190 leaves remainder 1 when divided by
    // 3, which is "b" in the repeated pattern.
    ASSERT_EQ(elements.size(), 3u << 6);
    EXPECT_EQ(elements[190], "b");

    // Replacing the front with the list's own elements, room to spare.
    Ref shortObj(Text("a b c d"));
    // Adding a fifth element makes the record grow, and growth leaves spare slots behind. The
    // replace below can then work within the same record.
    ASSERT_EQ(Mox_ListObjAppendElement(nullptr, shortObj.obj, Text("e")), MOX_OK);
    int count;
    Mox_Obj **own;
    ASSERT_EQ(Mox_ListObjGetElements(nullptr, shortObj.obj, &count, &own), MOX_OK);
    // Puts "c d e" in place of "a", so the tail "b c d e" moves up by two slots. In a record
    // changed in place, that move overwrites slots 3 and 4, which own + 2 still covers, so the
    // source pointers must be saved first.
    ASSERT_EQ(Mox_ListObjReplace(nullptr, shortObj.obj, 0, 1, 3, own + 2), MOX_OK);
    EXPECT_EQ(Str(shortObj.obj), "c d e b c d e");
}

TEST(MoxList, DictWithoutStringBecomesListDirectly)
{
    Ref dictObj(Mox_NewDictObj());
    ASSERT_EQ(Mox_DictObjPut(nullptr, dictObj.obj, Text("b"), Text("2")), MOX_OK);
    ASSERT_EQ(Mox_DictObjPut(nullptr, dictObj.obj, Text("a"), Text("x y")), MOX_OK);
    // Keys come in the order they were put in, "b" before "a", each followed by its value. "x y"
    // stays one element because no text is written and parsed on the way; the string is built from
    // the list only when asked for below.
    EXPECT_EQ(Elements(dictObj.obj), (Strings{"b", "2", "a", "x y"}));
    EXPECT_EQ(dictObj.obj->type, &moxListType);
    EXPECT_EQ(Str(dictObj.obj), "b 2 a {x y}");
}

TEST_F(MoxListInterp, SetElementChecksRange)
{
    Ref listObj(Text("a b"));
    Ref valueObj(Text("x"));
    // Index 2 is one past the last element. This call refuses it, unlike MoxLsetList, which treats
    // that position as an append.
    EXPECT_EQ(MoxListObjSetElement(interp, listObj.obj, 2, valueObj.obj), MOX_ERROR);
    EXPECT_EQ(Message(interp), "list index out of range");
    EXPECT_EQ(ErrorCode(interp), "MOX OPERATION LSET BADINDEX");
    Ref emptyObj(Mox_NewObj());
    EXPECT_EQ(MoxListObjSetElement(interp, emptyObj.obj, 0, valueObj.obj), MOX_ERROR);
    ASSERT_EQ(MoxListObjSetElement(interp, listObj.obj, 1, valueObj.obj), MOX_OK);
    // Drops any stored text, so the string read next has to be built from the changed elements.
    Mox_InvalidateStringRep(listObj.obj);
    EXPECT_EQ(Str(listObj.obj), "a x");
}

TEST(MoxListDeathTest, ModifyingSharedListPanics)
{
    Mox_Obj *listObj = Text("a b");
    // Two references make the value shared, and each call below must refuse to modify it.
    Mox_IncrRefCount(listObj);
    Mox_IncrRefCount(listObj);
    // The statement runs in a child process, so the panic does not end the test run and listObj in
    // this process keeps its two references for the releases at the end.
    EXPECT_DEATH({ int code = Mox_ListObjAppendElement(nullptr, listObj, Text("c")); (void)code; },
            "Mox_ListObjAppendElement called with shared object");
    EXPECT_DEATH({ int code = Mox_ListObjReplace(nullptr, listObj, 0, 1, 0, nullptr); (void)code; },
            "Mox_ListObjReplace called with shared object");
    EXPECT_DEATH({ int code = Mox_ListObjAppendList(nullptr, listObj, listObj); (void)code; },
            "Mox_ListObjAppendList called with shared object");
    EXPECT_DEATH(Mox_SetListObj(listObj, 0, nullptr), "Mox_SetListObj called with shared object");
    EXPECT_DEATH({ int code = MoxListObjSetElement(nullptr, listObj, 0, listObj); (void)code; },
            "MoxListObjSetElement called with shared object");
    Mox_DecrRefCount(listObj);
    Mox_DecrRefCount(listObj);
}

// ---- nested index and set ---------------------------------------------------------------------

TEST_F(MoxListInterp, LindexWalksNestedLists)
{
    // An index outside the list gives an empty result, not an error, and no index at all gives the
    // list itself. The large indices guard against wrapping: 4294967297 cut to 32 bits would be 1
    // and return "b", and end-4294967296 would become end and return "c".
    const struct {
        std::string list;
        Strings indices;
        std::string result;
    } rows[] = {
        {"a {b c}", {"1", "0"}, "b"},
        {"a {b c}", {"end", "end"}, "c"},
        {"a {b c}", {"5", "0"}, ""},
        {"a {b c}", {"-1"}, ""},
        {"a {b c}", {}, "a {b c}"},
        {"a b c", {"4294967297"}, ""},
        {"a b c", {"end-4294967296"}, ""},
        {"a b c", {"2147483647+2147483647"}, ""},
    };
    for (const auto &row : rows) {
        Ref listObj(Text(row.list));
        std::vector<Mox_Obj *> indices;
        for (const std::string &text : row.indices) {
            indices.push_back(Text(text));
            // The test keeps its own reference to each index for the length of the call, since the
            // array itself holds none.
            Mox_IncrRefCount(indices.back());
        }
        Mox_Obj *resultObj = MoxLindexFlat(interp, listObj.obj, static_cast<int>(indices.size()), indices.data());
        ASSERT_NE(resultObj, nullptr) << Message(interp);
        EXPECT_EQ(Str(resultObj), row.result) << row.list;
        // The result arrives with a reference that belongs to the caller, so it is released here
        // without having been incremented. The same holds for MoxLindexList and the lset calls.
        Mox_DecrRefCount(resultObj);
        for (Mox_Obj *indexObj : indices) {
            Mox_DecrRefCount(indexObj);
        }
    }
}

TEST_F(MoxListInterp, LindexListTakesOneIndexOrAListOfThem)
{
    Ref listObj(Text("a {b c} d"));
    // "end-1 0" picks element 1 of three, "b c", and then its element 0, "b". The braced row shows
    // that the argument is parsed as a list, not split at blanks.
    const struct {
        std::string arg, result;
    } rows[] = {{"1", "b c"}, {"end", "d"}, {"1 1", "c"}, {"{1} {end}", "c"}, {"end-1 0", "b"}};
    for (const auto &row : rows) {
        Ref argObj(Text(row.arg));
        Mox_Obj *resultObj = MoxLindexList(interp, listObj.obj, argObj.obj);
        ASSERT_NE(resultObj, nullptr) << row.arg << ": " << Message(interp);
        EXPECT_EQ(Str(resultObj), row.result) << row.arg;
        Mox_DecrRefCount(resultObj);
    }
    Ref badObj(Text("5 x"));
    EXPECT_EQ(MoxLindexList(interp, listObj.obj, badObj.obj), nullptr) << "indices after an out-of-range one still parse";
    EXPECT_EQ(Message(interp), "bad index \"x\": must be integer?[+-]integer? or end?[+-]integer?");
    // This text is neither an index nor a well-formed list. The message must speak of a bad index,
    // not of the unmatched brace.
    Ref junkObj(Text("{x"));
    EXPECT_EQ(MoxLindexList(interp, listObj.obj, junkObj.obj), nullptr);
    EXPECT_EQ(Message(interp), "bad index \"{x\": must be integer?[+-]integer? or end?[+-]integer?");
    // The list itself as its own index list.
    Ref selfObj(Text("1 0"));
    // One object serves as both list and index list. Index 1 of "1 0" is "0", and index 0 of that
    // is "0" again. Converting the object for one role must not pull the elements away from the
    // other.
    Mox_Obj *resultObj = MoxLindexList(interp, selfObj.obj, selfObj.obj);
    ASSERT_NE(resultObj, nullptr);
    EXPECT_EQ(Str(resultObj), "0");
    Mox_DecrRefCount(resultObj);
}

TEST_F(MoxListInterp, LsetReplacesAppendsAndRefuses)
{
    // An index equal to the length appends. In "2 0" the outer step adds an empty element to "a b"
    // and the inner step fills position 0 of it. In "2 0 end+1" the innermost list is empty, so
    // end is -1 and end+1 is 0, again an append. With an empty index list the value itself is the
    // result.
    const struct {
        std::string list, indices, value, result;
    } rows[] = {
        {"a {b c}", "1 0", "X", "a {X c}"},
        {"a b", "2", "X", "a b X"},
        {"a b", "end", "X", "a X"},
        {"a b", "2 0", "X", "a b X"},
        {"a b", "2 0 end+1", "X", "a b X"},
        {"a {b {c d}}", "1 1 1", "X", "a {b {c X}}"},
        {"", "0", "X", "X"},
        {"a", "", "X", "X"},
    };
    for (const auto &row : rows) {
        Ref listObj(Text(row.list));
        Ref indicesObj(Text(row.indices));
        Ref valueObj(Text(row.value));
        Mox_Obj *resultObj = MoxLsetList(interp, listObj.obj, indicesObj.obj, valueObj.obj);
        ASSERT_NE(resultObj, nullptr) << row.list << " / " << row.indices << ": " << Message(interp);
        EXPECT_EQ(Str(resultObj), row.result) << row.list << " / " << row.indices;
        Mox_DecrRefCount(resultObj);
    }
}

TEST_F(MoxListInterp, FailedLsetLeavesListUnchanged)
{
    // Several rows fail only after the first index was accepted. In "3 1" the 3 is a valid append
    // to "a b c", but the new element is empty and has no position 1. In the last row the outer
    // list parses and its element 1 does not. The row for index 0 has a list that cannot be parsed
    // at all.
    const struct {
        std::string list, indices, message, errorCode;
    } rows[] = {
        {"a b", "3", "list index out of range", "MOX OPERATION LSET BADINDEX"},
        {"a b", "-1", "list index out of range", "MOX OPERATION LSET BADINDEX"},
        {"a {b c}", "1 x", "bad index \"x\": must be integer?[+-]integer? or end?[+-]integer?", "MOX VALUE INDEX"},
        {"a b c", "3 x", "bad index \"x\": must be integer?[+-]integer? or end?[+-]integer?", "MOX VALUE INDEX"},
        {"a b c", "3 1", "list index out of range", "MOX OPERATION LSET BADINDEX"},
        {"a {b {c}", "0", "unmatched open brace in list", "MOX VALUE LIST BRACE"},
        {"a {b \"c} d", "1 1", "unmatched open quote in list", "MOX VALUE LIST QUOTE"},
    };
    for (const auto &row : rows) {
        Ref listObj(Text(row.list));
        int count;
        Mox_Obj **elements;
        // Gives the value its list form before the call, so that there is an internal form a
        // half-done change could damage. The result is remembered because one row is not a list.
        bool isList = Mox_ListObjGetElements(nullptr, listObj.obj, &count, &elements) == MOX_OK;
        Ref indicesObj(Text(row.indices));
        Ref valueObj(Text("X"));
        EXPECT_EQ(MoxLsetList(interp, listObj.obj, indicesObj.obj, valueObj.obj), nullptr) << row.indices;
        EXPECT_EQ(Message(interp), row.message) << row.list << " / " << row.indices;
        EXPECT_EQ(ErrorCode(interp), row.errorCode);
        EXPECT_EQ(Str(listObj.obj), row.list);
        if (isList) {
            // Comparing the text alone is not enough, as it could be kept while the elements had
            // changed. Parsing a new object from the same text gives the elements that must still
            // be there.
            Ref freshObj(Text(row.list));
            EXPECT_EQ(Elements(listObj.obj), Elements(freshObj.obj)) << "internal form still matches the text";
        }
    }
}

TEST_F(MoxListInterp, LsetOnSharedListWorksOnCopy)
{
    Ref listObj(Text("a {b c}"));
    Mox_IncrRefCount(listObj.obj);  // a second holder
    Ref innerObj(Text("1"));
    Ref index0(Text("0"));
    Mox_Obj *indices[] = {innerObj.obj, index0.obj};
    Ref valueObj(Text("X"));
    // The path goes to element 1, "b c", and puts X in its position 0. As the list has a second
    // holder, the result must be a new object, and the inner list must not be changed through the
    // shared element either.
    Mox_Obj *resultObj = MoxLsetFlat(interp, listObj.obj, 2, indices, valueObj.obj);
    ASSERT_NE(resultObj, nullptr);
    EXPECT_NE(resultObj, listObj.obj);
    EXPECT_EQ(Str(resultObj), "a {X c}");
    EXPECT_EQ(Str(listObj.obj), "a {b c}");
    // Checks the internal form as well as the text, since the inner list could have been altered
    // without the outer string showing it.
    EXPECT_EQ(Elements(listObj.obj), (Strings{"a", "b c"}));
    // Releases the reference that came with the result; the next line gives up the second
    // holder's.
    Mox_DecrRefCount(resultObj);
    Mox_DecrRefCount(listObj.obj);
}

// ---- concatenation ----------------------------------------------------------------------------

TEST(MoxList, ConcatTrimsTextsAndKeepsEscapedBlank)
{
    Ref first(Text("  a b  "));
    Ref second(Text("c\\ "));
    Ref empty(Text("   "));
    Mox_Obj *objv[] = {first.obj, empty.obj, second.obj};
    // Each text loses its outer blanks and the rest is joined by single spaces. The all-blank
    // argument adds nothing, not even a separator. The blank at the end of the third one is
    // escaped, so trimming must stop before it.
    Ref resultObj(Mox_ConcatObj(3, objv));
    EXPECT_EQ(Str(resultObj.obj), "a b c\\ ");

    // In the third argument the first tab is escaped and stays while the second is trimmed. The
    // empty text and the lone newline leave no trace in "x y\<tab>".
    const char *argv[] = {" x ", "", "y\\\t\t", "\n"};
    char *text = Mox_Concat(4, argv);
    EXPECT_STREQ(text, "x y\\\t");
    Mox_Free(text);
}

TEST(MoxList, ConcatOfPureListsIsAList)
{
    Ref first(MakeList({"a b", "c"}));
    Ref empty(Mox_NewObj());
    Ref second(MakeList({"#d"}));
    // Both lists come from MakeList and have no string yet, which lets them be joined element by
    // element. The empty values between them are skipped and must not force the text path.
    Mox_Obj *objv[] = {empty.obj, first.obj, empty.obj, second.obj};
    Ref resultObj(Mox_ConcatObj(4, objv));
    EXPECT_EQ(resultObj.obj->type, &moxListType);
    EXPECT_EQ(Elements(resultObj.obj), (Strings{"a b", "c", "#d"}));
    // The joined list may start out from the first one's elements, so this checks that the
    // argument did not gain "#d".
    EXPECT_EQ(Elements(first.obj), (Strings{"a b", "c"}));

    // A list whose text was not generated is joined as text.
    Ref parsed(Text("x  {y}"));
    // The value now has a list form but also keeps its text, and the text decides. The join below
    // therefore keeps the double space and the braces, and "#d" appears quoted as the first
    // element of its own list.
    ASSERT_EQ(Elements(parsed.obj).size(), 2u);
    Mox_Obj *mixed[] = {parsed.obj, second.obj};
    Ref textObj(Mox_ConcatObj(2, mixed));
    EXPECT_EQ(Str(textObj.obj), "x  {y} {#d}");

    Mox_Obj *empties[] = {empty.obj, empty.obj};
    Ref nothing(Mox_ConcatObj(2, empties));
    EXPECT_EQ(Str(nothing.obj), "");
}

TEST(MoxList, TrimCountsWholeCharacters)
{
    const char text[] = "\xC3\xA9 ab \xC3\xA9";
    const char trim[] = "\xC3\xA9 ";
    // The results are byte counts. The accented letter takes two bytes and the blank one, so 3
    // bytes go at each end and the letter is matched as a whole character, not byte by byte.
    EXPECT_EQ(MoxTrimLeft(text, sizeof text - 1, trim, sizeof trim - 1), 3);
    EXPECT_EQ(MoxTrimRight(text, sizeof text - 1, trim, sizeof trim - 1), 3);
}

// ---- index values ---------------------------------------------------------------------------------

TEST_F(MoxListInterp, IndexForms)
{
    // The end column is the index of the last element, and "e" and "en" are accepted as short
    // forms of "end". The offset keeps its own sign, so "end--2" is 4 + 2 = 6. Sums are formed in
    // a wider range and clamped last: 4294967296-4294967295 must give 1, which clamping each part
    // first would turn into 0. 4294967295 would wrap to -1 in 32 bits.
    const struct {
        std::string text;
        int end;
        int index;
    } rows[] = {
        {"0", 4, 0},
        {"3", 4, 3},
        {"-1", 4, -1},
        {"end", 4, 4},
        {"e", 4, 4},
        {"en", 4, 4},
        {"end-1", 4, 3},
        {"end+1", 4, 5},
        {"end--2", 4, 6},
        {"end-0x10", 20, 4},
        {"1+1", 0, 2},
        {"5-7", 0, -2},
        {"-1+-2", 0, -3},
        {" 3", 0, 3},
        {"0x10", 0, 16},
        {"2147483647", 0, INT_MAX},
        // Beyond 32 bits: clamped to the far side, never wrapped.
        {"2147483648", 0, INT_MAX},
        {"4294967295", 2, INT_MAX},
        {"4294967297", 2, INT_MAX},
        {"-4294967295", 2, INT_MIN},
        {"18446744073709551615", 2, INT_MAX},
        {"99999999999999999999999", 2, INT_MAX},
        {"-99999999999999999999999", 2, INT_MIN},
        {"2147483647+1", 0, INT_MAX},
        {"-2147483648-1", 0, INT_MIN},
        {"4294967296-4294967295", 0, 1},
        {"end+2147483647", 5, INT_MAX},
        {"end-2147483648", 10, -2147483638},
        {"end-2147483648", -10, INT_MIN},
        {"end+4294967297", 0, INT_MAX},
        {"end-4294967297", 0, INT_MIN},
        {"end-99999999999999999999", 0, INT_MIN},
        {"end", INT_MAX, INT_MAX},
        {"end+1", INT_MAX, INT_MAX},
    };
    for (const auto &row : rows) {
        Ref indexObj(Text(row.text));
        int index = 12345;
        ASSERT_EQ(MoxGetIntForIndex(interp, indexObj.obj, row.end, &index), MOX_OK) << row.text << ": "
                                                                                    << Message(interp);
        EXPECT_EQ(index, row.index) << row.text;
        index = 12345;
        // The same object is asked again, now that the first call may have stored a converted form
        // in it. That form must not tie the answer to one call or lose the clamping.
        ASSERT_EQ(MoxGetIntForIndex(nullptr, indexObj.obj, row.end, &index), MOX_OK) << "again, cached: " << row.text;
        EXPECT_EQ(index, row.index) << row.text;
    }
}

TEST_F(MoxListInterp, BadIndexes)
{
    // Begins with the quote that closes the offending text, so each row only supplies the text
    // itself.
    const std::string generic = "\": must be integer?[+-]integer? or end?[+-]integer?";
    const struct {
        std::string text, message;
    } rows[] = {
        {"x", "bad index \"x" + generic},
        {"", "bad index \"" + generic},
        {"end-", "bad index \"end-" + generic},
        {"end-x", "bad index \"end-x" + generic},
        {"end- 1", "bad index \"end- 1" + generic},
        {"ends", "bad index \"ends" + generic},
        {"end1", "bad index \"end1" + generic},
        {"1+", "bad index \"1+" + generic},
        {"1+ 2", "bad index \"1+ 2" + generic},
        {"1 +2", "bad index \"1 +2" + generic},
        {"1.5", "bad index \"1.5" + generic},
        {"08", "bad index \"08" + generic + " (looks like invalid octal number)"},
        {"end-08", "bad index \"end-08" + generic + " (looks like invalid octal number)"},
    };
    for (const auto &row : rows) {
        Ref indexObj(Text(row.text));
        int index = 12345;
        EXPECT_EQ(MoxGetIntForIndex(interp, indexObj.obj, 4, &index), MOX_ERROR) << row.text;
        // A rejected index leaves the output at its start value.
        EXPECT_EQ(index, 12345);
        EXPECT_EQ(Message(interp), row.message);
        EXPECT_EQ(ErrorCode(interp), "MOX VALUE INDEX");
    }
}

TEST_F(MoxListInterp, EndOffsetTypeConvertsAndPrints)
{
    Ref badObj(Text("endx"));
    // Direct conversion accepts only the end forms, so its message leaves out the plain integer
    // form that MoxGetIntForIndex also offers.
    EXPECT_EQ(Mox_ConvertToType(interp, badObj.obj, &moxEndOffsetType), MOX_ERROR);
    EXPECT_EQ(Message(interp), "bad index \"endx\": must be end?[+-]integer?");
    EXPECT_EQ(ErrorCode(interp), "MOX VALUE INDEX");

    const struct {
        // The stored offset is signed and printed after "end-", which is why "end+5" comes back as
        // "end--5". The spelling differs but the meaning holds: with end at 10 both give 15. An
        // offset of 0 prints as plain "end", even for the short form "e".
        std::string text, regenerated;
        int64_t offset;
    } rows[] = {{"end", "end", 0}, {"e", "end", 0}, {"end-3", "end-3", -3}, {"end+5", "end--5", 5}};
    for (const auto &row : rows) {
        Ref indexObj(Text(row.text));
        ASSERT_EQ(Mox_ConvertToType(interp, indexObj.obj, &moxEndOffsetType), MOX_OK);
        EXPECT_EQ(indexObj.obj->internalRep.asLong, row.offset);
        Mox_InvalidateStringRep(indexObj.obj);
        EXPECT_EQ(Str(indexObj.obj), row.regenerated);
        Ref readBack(Text(row.regenerated));
        int index;
        ASSERT_EQ(MoxGetIntForIndex(interp, readBack.obj, 10, &index), MOX_OK);
        EXPECT_EQ(index, 10 + row.offset);
    }
}

TEST_F(MoxListInterp, SplitAndMergeEdges)
{
    // Merging nothing still returns an allocated string, which the caller must free like any
    // other.
    char *merged = Mox_Merge(0, nullptr);
    EXPECT_STREQ(merged, "");
    Mox_Free(merged);

    int argc = -1;
    const char **argv = nullptr;
    EXPECT_EQ(Mox_SplitList(interp, "a {b", &argc, &argv), MOX_ERROR);
    // A failed split leaves the outputs alone, so there is no array to free on this path.
    EXPECT_EQ(argc, -1);
    EXPECT_EQ(Message(interp), "unmatched open brace in list");
    EXPECT_EQ(ErrorCode(interp), "MOX VALUE LIST BRACE");

    ASSERT_EQ(Mox_SplitList(interp, "  ", &argc, &argv), MOX_OK);
    // A blank list still yields an array holding just the closing null, and that array has to be
    // freed.
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    Mox_Free(argv);
}

TEST(MoxList, CountedElementsStopAtTheirLength)
{
    const char text[] = "a b\xC0\x80}tail";
    int flags;
    // Five bytes take in "a b" and the two-byte zero character, and stop before the brace. The
    // blank calls for quoting and nothing is unbalanced, so braces are used.
    int size = Mox_ScanCountedElement(text, 5, &flags);
    char out[32];
    int written = Mox_ConvertCountedElement(text, 5, out, flags);
    ASSERT_LE(written, size);
    EXPECT_STREQ(out, "{a b\xC0\x80}");
    // The sixth byte is the closing brace, which has no partner, so the element can no longer be
    // wrapped in braces and both the blank and the brace get a backslash. The flags must come from
    // this new scan, as the earlier ones describe the shorter element.
    size = Mox_ScanCountedElement(text, 6, &flags);  // now with an unmatched brace
    written = Mox_ConvertCountedElement(text, 6, out, flags);
    ASSERT_LE(written, size);
    EXPECT_STREQ(out, "a\\ b\xC0\x80\\}");
}
