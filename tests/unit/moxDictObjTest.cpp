// Dictionary values: insertion order, kept and regenerated text, key paths,
// nested change propagation and the iterator rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxInt.h"

namespace {

using Strings = std::vector<std::string>;

// The returned value has a reference count of zero. The caller must wrap it in Ref or pass it to
// something that takes a reference, such as the value argument of Mox_DictObjPut.
Mox_Obj *Text(const std::string &text)
{
    return Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// Asking for the string makes a value without text generate and keep it, so calling this is a real
// step in tests that look at stringRep. The copy goes by length, not by a terminating null.
std::string Str(Mox_Obj *objPtr)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Holds one reference for the length of a scope. Around a fresh value it is the only owner, so the
// value is freed when the scope ends. Copying is deleted because two copies would give back the
// same reference twice.
struct Ref {
    Mox_Obj *obj;
    explicit Ref(Mox_Obj *objPtr) : obj(objPtr) { Mox_IncrRefCount(obj); }
    ~Ref() { Mox_DecrRefCount(obj); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

// Keys and values in iteration order, flattened.
Strings Pairs(Mox_Obj *dictObj)
{
    Strings result;
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    // EXPECT is used because the ASSERT macros return without a value and therefore compile only
    // in void functions such as Put. The call also converts a value that is still plain text or a
    // list.
    EXPECT_EQ(Mox_DictObjFirst(nullptr, dictObj, &search, &keyObj, &valueObj, &done), MOX_OK);
    // No Mox_DictObjDone call follows, because the loop is left only once the search itself has
    // reported done.
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        result.push_back(Str(keyObj));
        result.push_back(Str(valueObj));
    }
    return result;
}

// The dictionary must not be shared, so callers hold exactly one reference to it. The key gets its
// own Ref because the dictionary does not take it when an equal key is already present; without
// the Ref that fresh key would leak.
void Put(Mox_Obj *dictObj, const std::string &key, const std::string &value)
{
    Ref keyObj(Text(key));
    ASSERT_EQ(Mox_DictObjPut(nullptr, dictObj, keyObj.obj, Text(value)), MOX_OK);
}

// An absent key also gives MOX_OK, so tests can use this for removals that find nothing.
void Remove(Mox_Obj *dictObj, const std::string &key)
{
    Ref keyObj(Text(key));
    ASSERT_EQ(Mox_DictObjRemove(nullptr, dictObj, keyObj.obj), MOX_OK);
}

// A missing key is not an error: the call returns MOX_OK and sets the value pointer to null. The
// marker text keeps that case apart from a key whose value is the empty string.
std::string Get(Mox_Obj *dictObj, const std::string &key)
{
    Ref keyObj(Text(key));
    Mox_Obj *valueObj;
    EXPECT_EQ(Mox_DictObjGet(nullptr, dictObj, keyObj.obj, &valueObj), MOX_OK);
    return valueObj != nullptr ? Str(valueObj) : std::string("<absent>");
}

int Size(Mox_Obj *dictObj)
{
    // A failed call leaves size untouched, so starting from -1 keeps a failure from looking like
    // an empty dictionary. Tests also call this just to force the conversion to a dictionary.
    int size = -1;
    EXPECT_EQ(Mox_DictObjSize(nullptr, dictObj, &size), MOX_OK);
    return size;
}

// Holds key values for a key path.
struct KeyPath {
    // Each element carries one reference owned by this struct. The path functions get the array
    // through data(), so the KeyPath must outlive the call.
    std::vector<Mox_Obj *> keys;
    explicit KeyPath(const Strings &texts)
    {
        for (const std::string &text : texts) {
            keys.push_back(Text(text));
            Mox_IncrRefCount(keys.back());
        }
    }
    ~KeyPath()
    {
        for (Mox_Obj *keyObj : keys) {
            Mox_DecrRefCount(keyObj);
        }
    }
    int count() const { return static_cast<int>(keys.size()); }
};

// The return options are themselves a dictionary, so the code is read with an ordinary lookup of
// -errorcode. It must be called before the interpreter's error state is replaced by a later
// command.
std::string ErrorCode(Mox_Interp *interp)
{
    Ref options(Mox_GetReturnOptions(interp, MOX_ERROR));
    Ref key(Text("-errorcode"));
    Mox_Obj *codeObj = nullptr;
    EXPECT_EQ(Mox_DictObjGet(nullptr, options.obj, key.obj, &codeObj), MOX_OK);
    return codeObj != nullptr ? Str(codeObj) : std::string("<none>");
}

std::string Numbered(const char *prefix, int number)
{
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

// Gives each test its own interpreter, for calls that report errors. Tests that need no message
// pass a null interpreter and use no fixture.
class MoxDictInterp : public ::testing::Test {
protected:
    void SetUp() override { interp = Mox_CreateInterp(); }
    void TearDown() override { Mox_DeleteInterp(interp); }
    std::string Message() { return Str(Mox_GetObjResult(interp)); }
    Mox_Interp *interp = nullptr;
};

}  // namespace

TEST(MoxDict, NewDictIsEmpty)
{
    Ref dictObj(Mox_NewDictObj());
    EXPECT_EQ(dictObj.obj->refCount, 1);
    // A new dictionary starts without text; the text is generated when Str first asks for it.
    EXPECT_EQ(dictObj.obj->stringRep, nullptr);
    EXPECT_EQ(Size(dictObj.obj), 0);
    EXPECT_EQ(Str(dictObj.obj), "");
    // This compares pointers, not characters: empty text is represented by the one shared
    // moxEmptyStringRep instead of an allocated buffer.
    EXPECT_EQ(dictObj.obj->stringRep, moxEmptyStringRep);
}

TEST(MoxDict, OrderFollowsFirstInsertion)
{
    Ref dictObj(Mox_NewDictObj());
    Put(dictObj.obj, "a", "1");
    Put(dictObj.obj, "b", "2");
    Put(dictObj.obj, "c", "3");
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "1", "b", "2", "c", "3"}));
    Put(dictObj.obj, "a", "9");
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "9", "b", "2", "c", "3"})) << "replacing keeps the place";
    Remove(dictObj.obj, "b");
    Remove(dictObj.obj, "nothing");
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "9", "c", "3"}));
    Put(dictObj.obj, "b", "4");
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "9", "c", "3", "b", "4"})) << "a re-put key goes to the end";
    // Takes out the first entry and then the last, leaving only the middle one. After c is gone
    // too, z goes into a dictionary that has been emptied rather than newly made, so the order
    // links must have been reset properly.
    Remove(dictObj.obj, "a");
    Remove(dictObj.obj, "b");
    EXPECT_EQ(Str(dictObj.obj), "c 3");
    Remove(dictObj.obj, "c");
    EXPECT_EQ(Str(dictObj.obj), "");
    Put(dictObj.obj, "z", "");
    // An empty value has to be written as {}, otherwise the text would hold a key with no value
    // and could not be read back.
    EXPECT_EQ(Str(dictObj.obj), "z {}");
}

TEST(MoxDict, ManyKeysKeepOrderThroughTableGrowth)
{
    Ref dictObj(Mox_NewDictObj());
    Strings expected;
    for (int i = 0; i < 500; i++) {
        // 37 and 500 share no factor, so the 500 steps produce each number from 0 to 499 once, in
        // scattered order: k0, k37, k74, and at i = 14 the product 518 gives k18. Sorted or hash
        // order would therefore not match the expected list.
        std::string key = Numbered("k", (i * 37) % 500);
        Put(dictObj.obj, key, std::to_string(i));
        expected.push_back(key);
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(Pairs(dictObj.obj), expected);
    EXPECT_EQ(Get(dictObj.obj, "k37"), "1");
    // The remainder never exceeds 499, so k500 was never inserted.
    EXPECT_EQ(Get(dictObj.obj, "k500"), "<absent>");
}

TEST(MoxDict, ParsedTextIsKeptUntilModified)
{
    // The key a appears twice. It keeps the place of its first appearance and takes the value of
    // its last, which gives a 3, b 2. The double space and the newline are there to show whether
    // the original text survives.
    Ref dictObj(Text("a 1  b {2}\n a 3"));
    EXPECT_EQ(Size(dictObj.obj), 2);
    EXPECT_EQ(dictObj.obj->type, &moxDictType);
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "3", "b", "2"}));
    EXPECT_EQ(Str(dictObj.obj), "a 1  b {2}\n a 3");
    // The first change makes the kept text out of date. The text is then rebuilt from the entries,
    // with single spaces and without the repeated a.
    Put(dictObj.obj, "c", "x y");
    EXPECT_EQ(Str(dictObj.obj), "a 3 b 2 c {x y}");
}

TEST(MoxDict, RemovingAbsentKeyStillRegeneratesText)
{
    // The two spaces are the marker. Kept text would still have both, so the single space in the
    // result proves that the text was rebuilt even though no entry was removed.
    Ref dictObj(Text("a  1"));
    Remove(dictObj.obj, "zz");
    EXPECT_EQ(Str(dictObj.obj), "a 1");
}

TEST(MoxDict, ListWithRepeatedKeyKeepsListText)
{
    Mox_Obj *objv[] = {Text("a"), Text("1"), Text("b"), Text("2"), Text("a"), Text("3")};
    Ref listObj(Mox_NewListObj(6, objv));
    // The list has no text yet when it is converted. The dictionary form cannot reproduce the
    // repeated pair, so the list's text must be generated before the list form is given up;
    // otherwise the text would come out as a 3 b 2.
    EXPECT_EQ(listObj.obj->stringRep, nullptr);
    EXPECT_EQ(Size(listObj.obj), 2);
    EXPECT_EQ(Pairs(listObj.obj), (Strings{"a", "3", "b", "2"}));
    EXPECT_EQ(Str(listObj.obj), "a 1 b 2 a 3");
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    ASSERT_EQ(Mox_DictObjFirst(nullptr, listObj.obj, &search, &keyObj, &valueObj, &done), MOX_OK);
    EXPECT_EQ(keyObj, objv[0]) << "the list's element values themselves became keys";
    // The first a supplies the key object and the last pair supplies the value object, so element
    // 5 is expected here and not element 1.
    EXPECT_EQ(valueObj, objv[5]);
    // The search stops after its first entry, so it has to be ended explicitly to release what it
    // holds.
    Mox_DictObjDone(&search);
}

TEST(MoxDict, StringFormProtectsOnlyLeadingHash)
{
    Ref dictObj(Mox_NewDictObj());
    // Only the first word of the text can be mistaken for the start of a comment, so #a is braced
    // while #x and #b stay bare. The value { has no matching brace and cannot be wrapped in
    // braces, so it gets a backslash.
    Put(dictObj.obj, "#a", "#x");
    Put(dictObj.obj, "#b", "{");
    EXPECT_EQ(Str(dictObj.obj), "{#a} #x #b \\{");
    Ref reparsed(Text(Str(dictObj.obj)));
    EXPECT_EQ(Pairs(reparsed.obj), (Strings{"#a", "#x", "#b", "{"}));
}

TEST(MoxDict, LargeDictStringRoundTrips)
{
    Ref dictObj(Mox_NewDictObj());
    Strings expected;
    // Mixes the quoting cases: every third key contains a space (k 0, k 3), the others begin with
    // # (#1, #2), even entries have empty values and odd ones contain a backslash. The test
    // compares the parsed pairs, since the exact quoting is not the point here.
    for (int i = 0; i < 40; i++) {
        std::string key = Numbered(i % 3 == 0 ? "k " : "#", i);
        std::string value = i % 2 == 0 ? std::string() : Numbered("v\\", i);
        Put(dictObj.obj, key, value);
        expected.push_back(key);
        expected.push_back(value);
    }
    Ref reparsed(Text(Str(dictObj.obj)));
    EXPECT_EQ(Pairs(reparsed.obj), expected);
}

TEST_F(MoxDictInterp, BadTextsFailWithDictionaryCode)
{
    const struct {
        std::string text, message;
    } rows[] = {
        {"a", "missing value to go with key"},
        {"a 1 b  ", "missing value to go with key"},
        {"a {b", "unmatched open brace in list"},
        {"a 1 {b", "unmatched open brace in list"},
        {"a \"1", "unmatched open quote in list"},
        {"{a}x 1", "list element in braces followed by \"x\" instead of space"},
    };
    for (const auto &row : rows) {
        Ref dictObj(Text(row.text));
        // The odd start value shows that a failing call does not write to size.
        int size = -7;
        EXPECT_EQ(Mox_DictObjSize(interp, dictObj.obj, &size), MOX_ERROR) << row.text;
        EXPECT_EQ(size, -7);
        EXPECT_EQ(Message(), row.message) << row.text;
        EXPECT_EQ(ErrorCode(interp), "MOX VALUE DICTIONARY");
        // The type stays null, so the value is still plain text after the failed conversion and
        // can be used as something else.
        EXPECT_EQ(dictObj.obj->type, nullptr);
    }
    // The same failure, starting from a list with three elements instead of from text.
    Mox_Obj *objv[] = {Text("a"), Text("1"), Text("b")};
    Ref listObj(Mox_NewListObj(3, objv));
    int size;
    EXPECT_EQ(Mox_DictObjSize(interp, listObj.obj, &size), MOX_ERROR);
    EXPECT_EQ(Message(), "missing value to go with key");
    EXPECT_EQ(listObj.obj->type, &moxListType) << "a failed conversion keeps the old internal form";
    Ref keyObj(Text("a"));
    // The conversion fails before anything is stored, so the list keeps its contents. The one
    // object serves as both key and value, and its Ref frees it although the call did not take it.
    EXPECT_EQ(Mox_DictObjPut(interp, listObj.obj, keyObj.obj, keyObj.obj), MOX_ERROR);
    EXPECT_EQ(Str(listObj.obj), "a 1 b");
}

TEST(MoxDict, DuplicateIsIndependent)
{
    Ref dictObj(Text("a 1 b 2"));
    // Forces the conversion first, so that the duplicate is made from the dictionary form and not
    // merely from text.
    EXPECT_EQ(Size(dictObj.obj), 2);
    Ref copyObj(Mox_DuplicateObj(dictObj.obj));
    EXPECT_EQ(copyObj.obj->type, &moxDictType);
    Put(copyObj.obj, "a", "X");
    Put(copyObj.obj, "c", "3");
    EXPECT_EQ(Str(copyObj.obj), "a X b 2 c 3");
    EXPECT_EQ(Str(dictObj.obj), "a 1 b 2");
    // The original still has its kept text, which would read correctly even if both values used
    // the same entries. Reading the pairs checks the internal form as well.
    EXPECT_EQ(Pairs(dictObj.obj), (Strings{"a", "1", "b", "2"}));
}

TEST(MoxDict, ValuesAndKeysHoldReferences)
{
    Mox_Obj *keyObj = Text("k");
    Mox_Obj *valueObj = Text("v");
    // The test's own references keep both objects alive after the dictionary is gone, so their
    // counts can still be read.
    Mox_IncrRefCount(keyObj);
    Mox_IncrRefCount(valueObj);
    Mox_Obj *dictObj = Mox_NewDictObj();
    Mox_IncrRefCount(dictObj);
    ASSERT_EQ(Mox_DictObjPut(nullptr, dictObj, keyObj, valueObj), MOX_OK);
    // Putting the same pair again must not add references. Each count stays at 2: one for the test
    // and one for the dictionary.
    ASSERT_EQ(Mox_DictObjPut(nullptr, dictObj, keyObj, valueObj), MOX_OK);
    EXPECT_EQ(keyObj->refCount, 2);
    EXPECT_EQ(valueObj->refCount, 2);
    Mox_DecrRefCount(dictObj);
    EXPECT_EQ(keyObj->refCount, 1);
    EXPECT_EQ(valueObj->refCount, 1);
    Mox_DecrRefCount(keyObj);
    Mox_DecrRefCount(valueObj);
}

TEST(MoxDict, IteratorRules)
{
    Ref dictObj(Text("a 1 b 2 c 3"));
    Mox_DictSearch search;
    // Starting at -1 shows that the call really writes done. For the same reason it is set to 0
    // before the search of the empty dictionary, where 1 is expected.
    int done = -1;
    Mox_Obj *keyObj = nullptr;
    // The caller may pass null for a key or value it does not want; the search of the empty
    // dictionary below passes null for both.
    ASSERT_EQ(Mox_DictObjFirst(nullptr, dictObj.obj, &search, &keyObj, nullptr, &done), MOX_OK);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(Str(keyObj), "a");
    Mox_DictObjDone(&search);
    Mox_DictObjDone(&search);  // harmless twice
    Mox_DictObjNext(&search, &keyObj, nullptr, &done);
    EXPECT_EQ(done, 1) << "a finished search stays finished";

    Ref emptyObj(Text(""));
    done = 0;
    ASSERT_EQ(Mox_DictObjFirst(nullptr, emptyObj.obj, &search, nullptr, nullptr, &done), MOX_OK);
    EXPECT_EQ(done, 1);
    // Ending a search that found no entry at all is allowed too.
    Mox_DictObjDone(&search);
}

TEST(MoxDict, SearchHoldsRecordAcrossTypeChange)
{
    // A plain pointer is used instead of Ref because the test drops its reference halfway through.
    Mox_Obj *dictObj = Mox_NewDictObj();
    Mox_IncrRefCount(dictObj);
    Put(dictObj, "a", "1");
    Put(dictObj, "b", "2");
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    ASSERT_EQ(Mox_DictObjFirst(nullptr, dictObj, &search, &keyObj, &valueObj, &done), MOX_OK);
    int count;
    // The conversion makes the value give up its dictionary form while the search still stands on
    // the first entry. The search must hold its own reference to the entries. Two pairs give the
    // list length of 4.
    ASSERT_EQ(Mox_ListObjLength(nullptr, dictObj, &count), MOX_OK);  // the value becomes a list
    EXPECT_EQ(count, 4);
    // This releases the value itself, so b and its value can now be reached only through what the
    // search holds.
    Mox_DecrRefCount(dictObj);
    Mox_DictObjNext(&search, &keyObj, &valueObj, &done);
    ASSERT_EQ(done, 0);
    EXPECT_EQ(Str(keyObj), "b");
    EXPECT_EQ(Str(valueObj), "2");
    Mox_DictObjNext(&search, &keyObj, &valueObj, &done);
    EXPECT_EQ(done, 1);
}

// Runs in the child process of EXPECT_DEATH, so neither the added key nor the search left open is
// seen by the parent test.
static void ModifyDuringSearch(Mox_Obj *dictObj)
{
    Mox_DictSearch search;
    Mox_Obj *keyObj;
    Mox_Obj *valueObj;
    int done;
    if (Mox_DictObjFirst(nullptr, dictObj, &search, &keyObj, &valueObj, &done) == MOX_OK) {
        // The new key makes the running search out of date. The panic is expected from the next
        // step of the search, not from this put, which is valid because the dictionary has one
        // holder.
        Put(dictObj, "b", "2");
        Mox_DictObjNext(&search, &keyObj, &valueObj, &done);
    }
}

TEST(MoxDictDeathTest, MisusePanics)
{
    Mox_Obj *dictObj = Text("a 1");
    Mox_IncrRefCount(dictObj);
    // The second reference makes the value shared, which the four calls below must refuse.
    Mox_IncrRefCount(dictObj);
    Mox_Obj *keyObj = Text("a");
    Mox_IncrRefCount(keyObj);
    EXPECT_DEATH({ int code = Mox_DictObjPut(nullptr, dictObj, keyObj, keyObj); (void)code; },
            "Mox_DictObjPut called with shared object");
    EXPECT_DEATH({ int code = Mox_DictObjRemove(nullptr, dictObj, keyObj); (void)code; },
            "Mox_DictObjRemove called with shared object");
    EXPECT_DEATH({ int code = Mox_DictObjPutKeyList(nullptr, dictObj, 1, &keyObj, keyObj); (void)code; },
            "Mox_DictObjPutKeyList called with shared object");
    EXPECT_DEATH({ int code = Mox_DictObjRemoveKeyList(nullptr, dictObj, 1, &keyObj); (void)code; },
            "Mox_DictObjRemoveKeyList called with shared object");
    // Back to one reference. The calls now pass the check for sharing and reach the one for an
    // empty key list.
    Mox_DecrRefCount(dictObj);
    EXPECT_DEATH({ int code = Mox_DictObjPutKeyList(nullptr, dictObj, 0, &keyObj, keyObj); (void)code; },
            "Mox_DictObjPutKeyList called with empty key list");
    EXPECT_DEATH({ int code = Mox_DictObjRemoveKeyList(nullptr, dictObj, 0, &keyObj); (void)code; },
            "Mox_DictObjRemoveKeyList called with empty key list");
    EXPECT_DEATH(ModifyDuringSearch(dictObj), "concurrent dictionary modification and search");
    Mox_DecrRefCount(dictObj);
    Mox_DecrRefCount(keyObj);
}

TEST(MoxDict, NestedPutCreatesIntermediateDictionaries)
{
    Ref dictObj(Mox_NewDictObj());
    KeyPath path({"a", "b", "c"});
    // Neither a nor b exists, so each is created as a dictionary on the way to c. The second path
    // then finds a already there and adds x beside b.
    ASSERT_EQ(Mox_DictObjPutKeyList(nullptr, dictObj.obj, 3, path.keys.data(), Text("v")), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "a {b {c v}}");
    KeyPath other({"a", "x"});
    ASSERT_EQ(Mox_DictObjPutKeyList(nullptr, dictObj.obj, 2, other.keys.data(), Text("w")), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "a {b {c v} x w}");
    KeyPath top({"z"});
    // A path of one key behaves like an ordinary put at the top level.
    ASSERT_EQ(Mox_DictObjPutKeyList(nullptr, dictObj.obj, 1, top.keys.data(), Text("1")), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "a {b {c v} x w} z 1");
}

TEST(MoxDict, NestedChangeRegeneratesEveryLevelAndSparesOtherHolders)
{
    // The extra spaces mark which levels keep their original text and which are rebuilt.
    Ref dictObj(Text("a  {b   {c 1}}  d 2"));
    Ref outer(Text("a"));
    Mox_Obj *innerObj;
    ASSERT_EQ(Mox_DictObjGet(nullptr, dictObj.obj, outer.obj, &innerObj), MOX_OK);
    Ref heldElsewhere(innerObj);  // the nested dictionary now has a second holder
    KeyPath path({"a", "b", "c"});
    // The dictionary under a has two holders, so the change must go into a copy of it. Changing it
    // in place would also alter the value seen through heldElsewhere.
    ASSERT_EQ(Mox_DictObjPutKeyList(nullptr, dictObj.obj, 3, path.keys.data(), Text("9")), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "a {b {c 9}} d 2");
    EXPECT_EQ(Str(heldElsewhere.obj), "b   {c 1}");
    // The kept text alone would not reveal a change to the entries, so the pairs are read as well.
    EXPECT_EQ(Pairs(heldElsewhere.obj), (Strings{"b", "c 1"}));
    Mox_Obj *copyObj;
    ASSERT_EQ(Mox_DictObjGet(nullptr, dictObj.obj, outer.obj, &copyObj), MOX_OK);
    EXPECT_NE(copyObj, heldElsewhere.obj);
}

TEST(MoxDict, UnsharedNestedDictIsChangedInPlace)
{
    Ref dictObj(Text("a {b 1} c 2"));
    Ref outer(Text("a"));
    Mox_Obj *before;
    // No reference is taken on the nested value. A second holder would make it shared and force
    // the copy that this test shows is not made.
    ASSERT_EQ(Mox_DictObjGet(nullptr, dictObj.obj, outer.obj, &before), MOX_OK);
    KeyPath path({"a", "b"});
    ASSERT_EQ(Mox_DictObjPutKeyList(nullptr, dictObj.obj, 2, path.keys.data(), Text("5")), MOX_OK);
    Mox_Obj *after;
    ASSERT_EQ(Mox_DictObjGet(nullptr, dictObj.obj, outer.obj, &after), MOX_OK);
    EXPECT_EQ(before, after);
    EXPECT_EQ(Str(dictObj.obj), "a {b 5} c 2");
}

TEST_F(MoxDictInterp, NestedRemoveNeedsIntermediateKeys)
{
    Ref dictObj(Text("x {y 1 z 2} w 3"));
    // The two cases differ: a missing last key means there is nothing to remove and succeeds,
    // while a missing key before the last leaves no dictionary to descend into and is an error.
    KeyPath missingLast({"x", "q"});
    ASSERT_EQ(Mox_DictObjRemoveKeyList(interp, dictObj.obj, 2, missingLast.keys.data()), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "x {y 1 z 2} w 3");
    KeyPath present({"x", "y"});
    ASSERT_EQ(Mox_DictObjRemoveKeyList(interp, dictObj.obj, 2, present.keys.data()), MOX_OK);
    EXPECT_EQ(Str(dictObj.obj), "x {z 2} w 3");
    KeyPath missingMiddle({"m", "y"});
    EXPECT_EQ(Mox_DictObjRemoveKeyList(interp, dictObj.obj, 2, missingMiddle.keys.data()), MOX_ERROR);
    EXPECT_EQ(Message(), "key \"m\" not known in dictionary");
    EXPECT_EQ(ErrorCode(interp), "MOX LOOKUP DICT m");
    EXPECT_EQ(Str(dictObj.obj), "x {z 2} w 3");
}

TEST_F(MoxDictInterp, PathThroughNonDictionaryFails)
{
    // The braces open twice and close once, so the whole text already fails to parse as a
    // dictionary, before the first key is looked up.
    Ref dictObj(Text("a {b {c}"));
    KeyPath path({"a", "b", "c"});
    // The failing calls do not keep the value, so the Ref is what frees it in the end.
    Ref valueObj(Text("v"));
    EXPECT_EQ(Mox_DictObjPutKeyList(interp, dictObj.obj, 3, path.keys.data(), valueObj.obj), MOX_ERROR);
    EXPECT_EQ(Message(), "unmatched open brace in list");
    EXPECT_EQ(ErrorCode(interp), "MOX VALUE DICTIONARY");
    EXPECT_EQ(Str(dictObj.obj), "a {b {c}");
    // Here the top level is valid and a is found. Its value is the single word b, a key without a
    // value, so the failure comes one level down.
    Ref oddObj(Text("a {b}"));
    EXPECT_EQ(Mox_DictObjPutKeyList(interp, oddObj.obj, 3, path.keys.data(), valueObj.obj), MOX_ERROR);
    EXPECT_EQ(Message(), "missing value to go with key");
}

TEST_F(MoxDictInterp, TraceDictPathFlags)
{
    Ref dictObj(Text("a {b {c 1}} n notadict"));
    KeyPath path({"a", "b"});
    Mox_Obj *reached = MoxTraceDictPath(interp, dictObj.obj, 2, path.keys.data(), PATH_READ);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(Str(reached), "c 1");
    // With no keys the path ends where it starts, so the same object comes back and the key array
    // may be null.
    EXPECT_EQ(MoxTraceDictPath(interp, dictObj.obj, 0, nullptr, PATH_READ), dictObj.obj);

    KeyPath missing({"a", "zz"});
    // PATH_EXISTS has three outcomes: the value, PATH_MISSING for an absent key, and null with a
    // message when a value on the way is not a dictionary. With PATH_READ an absent key gives null
    // and a message.
    EXPECT_EQ(MoxTraceDictPath(interp, dictObj.obj, 2, missing.keys.data(), PATH_EXISTS), PATH_MISSING);
    EXPECT_EQ(MoxTraceDictPath(interp, dictObj.obj, 2, missing.keys.data(), PATH_READ), nullptr);
    EXPECT_EQ(Message(), "key \"zz\" not known in dictionary");
    EXPECT_EQ(ErrorCode(interp), "MOX LOOKUP DICT zz");

    KeyPath throughValue({"n", "x"});
    EXPECT_EQ(MoxTraceDictPath(interp, dictObj.obj, 2, throughValue.keys.data(), PATH_EXISTS), nullptr);
    EXPECT_EQ(Message(), "missing value to go with key");

    KeyPath created({"p", "q"});
    // PATH_CREATE adds both p and q as empty dictionaries and returns the innermost one, ready to
    // be filled.
    Mox_Obj *made = MoxTraceDictPath(interp, dictObj.obj, 2, created.keys.data(), PATH_CREATE);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Size(made), 0);
    // Starts from the innermost dictionary and drops the kept text of the levels around it. A
    // caller that changes the result of a PATH_CREATE trace needs this step, or the outer text
    // could still be the old one.
    MoxInvalidateDictChain(made);
    EXPECT_EQ(Str(dictObj.obj), "a {b {c 1}} n notadict p {q {}}");
}

// ---- the subcommands ---------------------------------------------------------------------

namespace {

using SubcommandProc = int(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

struct Outcome {
    int code;
    std::string result;
};

// Calls the subcommand procedures directly instead of through a script, so the usage messages
// begin with the subcommand name taken from the first word.
class MoxDictCmd : public MoxDictInterp {
protected:
    // Runs a subcommand procedure on words; words[0] names the subcommand.
    Outcome Run(SubcommandProc *proc, const Strings &words)
    {
        std::vector<Mox_Obj *> objv;
        for (const std::string &word : words) {
            objv.push_back(Text(word));
            // Each argument is held for the whole call, because the procedure may convert it or
            // keep it as the result.
            Mox_IncrRefCount(objv.back());
        }
        int code = proc(nullptr, interp, static_cast<int>(objv.size()), objv.data());
        // The result is copied before the interpreter is reset. The reset keeps a message from one
        // run out of the next.
        Outcome outcome{code, Str(Mox_GetObjResult(interp))};
        for (Mox_Obj *objPtr : objv) {
            Mox_DecrRefCount(objPtr);
        }
        Mox_ResetResult(interp);
        return outcome;
    }
    std::string Var(const std::string &name)
    {
        Ref nameObj(Text(name));
        Mox_Obj *valueObj = Mox_ObjGetVar2(interp, nameObj.obj, nullptr, 0);
        return valueObj != nullptr ? Str(valueObj) : std::string("<unset>");
    }
    void SetVar(const std::string &name, Mox_Obj *valueObj)
    {
        Ref nameObj(Text(name));
        ASSERT_NE(Mox_ObjSetVar2(interp, nameObj.obj, nullptr, valueObj, MOX_LEAVE_ERR_MSG), nullptr);
    }
};

}  // namespace

TEST_F(MoxDictCmd, ValueSubcommands)
{
    // Some rows mark deliberate differences. With only a dictionary argument, replace and remove
    // return even malformed text unchanged, and merge checks it but keeps its spacing, while get
    // rebuilds it with single spaces. exists answers 0 instead of failing when a value on the path
    // is not a dictionary.
    const struct {
        SubcommandProc *proc;
        Strings words;
        int code;
        std::string result;
    } rows[] = {
        {MoxDictCreateCmd, {"create"}, MOX_OK, ""},
        {MoxDictCreateCmd, {"create", "a", "1", "b", "2", "a", "3"}, MOX_OK, "a 3 b 2"},
        {MoxDictCreateCmd, {"create", "a"}, MOX_ERROR, "wrong # args: should be \"create ?key value ...?\""},
        {MoxDictGetCmd, {"get", "a 1  b 2"}, MOX_OK, "a 1 b 2"},
        {MoxDictGetCmd, {"get", "a {x 1} b 2", "a", "x"}, MOX_OK, "1"},
        {MoxDictGetCmd, {"get", "a 1", "q"}, MOX_ERROR, "key \"q\" not known in dictionary"},
        {MoxDictGetCmd, {"get"}, MOX_ERROR, "wrong # args: should be \"get dictionary ?key ...?\""},
        {MoxDictReplaceCmd, {"replace", "not {a dict"}, MOX_OK, "not {a dict"},
        {MoxDictReplaceCmd, {"replace", "a 1 b 2", "a", "9", "c", "3"}, MOX_OK, "a 9 b 2 c 3"},
        {MoxDictReplaceCmd, {"replace", "a 1", "b"}, MOX_ERROR,
                "wrong # args: should be \"replace dictionary ?key value ...?\""},
        {MoxDictRemoveCmd, {"remove", "not {a dict"}, MOX_OK, "not {a dict"},
        {MoxDictRemoveCmd, {"remove", "a 1 b 2 c 3", "b", "zz"}, MOX_OK, "a 1 c 3"},
        {MoxDictMergeCmd, {"merge"}, MOX_OK, ""},
        {MoxDictMergeCmd, {"merge", "a 1  b 2"}, MOX_OK, "a 1  b 2"},
        {MoxDictMergeCmd, {"merge", "not {a dict"}, MOX_ERROR, "unmatched open brace in list"},
        {MoxDictMergeCmd, {"merge", "a 1 b 2", "b 3 c 4", "a 5"}, MOX_OK, "a 5 b 3 c 4"},
        {MoxDictMergeCmd, {"merge", "a 1", "x"}, MOX_ERROR, "missing value to go with key"},
        {MoxDictKeysCmd, {"keys", "ab 1 b 2 abc 3"}, MOX_OK, "ab b abc"},
        {MoxDictKeysCmd, {"keys", "ab 1 b 2 abc 3", "ab*"}, MOX_OK, "ab abc"},
        {MoxDictKeysCmd, {"keys", "ab 1 b 2", "b"}, MOX_OK, "b"},
        {MoxDictKeysCmd, {"keys", "ab 1 b 2", "c"}, MOX_OK, ""},
        {MoxDictValuesCmd, {"values", "a x1 b y c x2"}, MOX_OK, "x1 y x2"},
        {MoxDictValuesCmd, {"values", "a x1 b y c x2", "x*"}, MOX_OK, "x1 x2"},
        {MoxDictValuesCmd, {"values", "a x1 b y", "y"}, MOX_OK, "y"},
        {MoxDictSizeCmd, {"size", "a 1 b 2 a 3"}, MOX_OK, "2"},
        {MoxDictSizeCmd, {"size"}, MOX_ERROR, "wrong # args: should be \"size dictionary\""},
        {MoxDictExistsCmd, {"exists", "a {b 1}", "a", "b"}, MOX_OK, "1"},
        {MoxDictExistsCmd, {"exists", "a {b 1}", "a", "c"}, MOX_OK, "0"},
        {MoxDictExistsCmd, {"exists", "a {b 1}", "q", "b"}, MOX_OK, "0"},
        {MoxDictExistsCmd, {"exists", "a {b 1}", "a", "b", "c"}, MOX_OK, "0"},
        {MoxDictExistsCmd, {"exists", "a x", "a", "b"}, MOX_OK, "0"},
        {MoxDictExistsCmd, {"exists", "{", "a"}, MOX_OK, "0"},
    };
    for (const auto &row : rows) {
        Outcome outcome = Run(row.proc, row.words);
        // Joins the words in brackets so that a failing row can be recognized in the output.
        std::string words;
        for (const std::string &word : row.words) {
            words += "[" + word + "]";
        }
        EXPECT_EQ(outcome.code, row.code) << words;
        EXPECT_EQ(outcome.result, row.result) << words;
    }
}

TEST_F(MoxDictCmd, InfoReportsTableStatistics)
{
    Outcome outcome = Run(MoxDictInfoCmd, {"info", "a 1 b 2"});
    ASSERT_EQ(outcome.code, MOX_OK);
    // Searching backwards from position 0 can match only at the start, so this checks the first
    // line and leaves the rest of the statistics open.
    EXPECT_EQ(outcome.result.rfind("2 entries in table, 4 buckets\n", 0), 0u) << outcome.result;
}

TEST_F(MoxDictCmd, ReplaceLeavesSharedArgumentAlone)
{
    // One reference here and one from the loop below make the argument shared during the call, so
    // the command must work on a copy.
    Ref argObj(Text("a 1"));
    Mox_Obj *objv[] = {Text("replace"), argObj.obj, Text("a"), Text("2")};
    for (Mox_Obj *objPtr : objv) {
        Mox_IncrRefCount(objPtr);
    }
    ASSERT_EQ(MoxDictReplaceCmd(nullptr, interp, 4, objv), MOX_OK);
    EXPECT_EQ(Str(Mox_GetObjResult(interp)), "a 2");
    EXPECT_EQ(Str(argObj.obj), "a 1");
    Mox_ResetResult(interp);
    for (Mox_Obj *objPtr : objv) {
        Mox_DecrRefCount(objPtr);
    }
}

TEST_F(MoxDictCmd, VariableSubcommands)
{
    // The variable d does not exist yet; the command creates it along with the nested dictionary.
    EXPECT_EQ(Run(MoxDictSetCmd, {"set", "d", "a", "b", "1"}).result, "a {b 1}");
    EXPECT_EQ(Var("d"), "a {b 1}");
    EXPECT_EQ(Run(MoxDictSetCmd, {"set", "d", "c", "2"}).result, "a {b 1} c 2");
    EXPECT_EQ(Run(MoxDictUnsetCmd, {"unset", "d", "a", "zz"}).result, "a {b 1} c 2");
    Outcome missing = Run(MoxDictUnsetCmd, {"unset", "d", "x", "y"});
    EXPECT_EQ(missing.code, MOX_ERROR);
    EXPECT_EQ(missing.result, "key \"x\" not known in dictionary");
    // Removing the last inner key leaves a with an empty dictionary; a itself is not removed.
    EXPECT_EQ(Run(MoxDictUnsetCmd, {"unset", "d", "a", "b"}).result, "a {} c 2");
    // The old value 2 is read as a list of one element, and each further word becomes one more
    // element.
    EXPECT_EQ(Run(MoxDictLappendCmd, {"lappend", "d", "c", "x y", "z"}).result, "a {} c {2 {x y} z}");
    EXPECT_EQ(Run(MoxDictLappendCmd, {"lappend", "d", "n", "1"}).result, "a {} c {2 {x y} z} n 1");
    // append joins text where lappend adds elements: 1 followed by 2 and 3 gives 123. With no
    // strings to add, as in the next call, an absent key is still created with an empty value.
    EXPECT_EQ(Run(MoxDictAppendCmd, {"append", "d", "n", "2", "3"}).result, "a {} c {2 {x y} z} n 123");
    EXPECT_EQ(Run(MoxDictAppendCmd, {"append", "d", "new"}).result, "a {} c {2 {x y} z} n 123 new {}");
    EXPECT_EQ(Run(MoxDictSetCmd, {"set", "d"}).result, "wrong # args: should be \"set varName key ?key ...? value\"");
    EXPECT_EQ(Var("d"), "a {} c {2 {x y} z} n 123 new {}");
}

TEST_F(MoxDictCmd, ChangesThroughVariableSpareOtherHolders)
{
    Ref heldObj(Text("a {b 1} l {x}"));
    // The variable and heldObj now refer to the same value, so a change through the variable must
    // not reach the held one. The rebuilt text also loses the braces around x, which the held text
    // keeps.
    SetVar("d", heldObj.obj);
    EXPECT_EQ(Run(MoxDictSetCmd, {"set", "d", "a", "b", "2"}).result, "a {b 2} l x");
    EXPECT_EQ(Run(MoxDictLappendCmd, {"lappend", "d", "l", "y"}).result, "a {b 2} l {x y}");
    EXPECT_EQ(Str(heldObj.obj), "a {b 1} l {x}");
    Outcome notList = Run(MoxDictLappendCmd, {"lappend", "d", "a", "{"});
    EXPECT_EQ(notList.code, MOX_OK) << "a dictionary is a list";
    SetVar("e", Text("k {x"));
    Outcome bad = Run(MoxDictLappendCmd, {"lappend", "e", "k", "y"});
    EXPECT_EQ(bad.code, MOX_ERROR);
    EXPECT_EQ(bad.result, "unmatched open brace in list");
    // The brace is never closed, so the variable's value cannot be read as a dictionary and must
    // stay as it was.
    EXPECT_EQ(Var("e"), "k {x");
}

TEST_F(MoxDictCmd, WithInitSetsOneVariablePerKey)
{
    Ref dictObj(Text("a 1 b {x y} a 3"));
    Mox_Obj *keysObj = MoxDictWithInit(interp, dictObj.obj, 0, nullptr);
    ASSERT_NE(keysObj, nullptr);
    // The key list comes back without a holder, so the caller has to take a reference, as the Ref
    // below does.
    EXPECT_EQ(keysObj->refCount, 0);
    Ref keys(keysObj);
    EXPECT_EQ(Str(keys.obj), "a b");
    EXPECT_EQ(Var("a"), "3");
    EXPECT_EQ(Var("b"), "x y");

    Ref nestedObj(Text("outer {p 1 q 2}"));
    KeyPath path({"outer"});
    // The path selects the nested dictionary, so its keys p and q become the variables and outer
    // does not.
    Mox_Obj *innerKeys = MoxDictWithInit(interp, nestedObj.obj, 1, path.keys.data());
    ASSERT_NE(innerKeys, nullptr);
    Ref inner(innerKeys);
    EXPECT_EQ(Str(inner.obj), "p q");
    EXPECT_EQ(Var("q"), "2");

    KeyPath missing({"nope"});
    EXPECT_EQ(MoxDictWithInit(interp, nestedObj.obj, 1, missing.keys.data()), nullptr);
    EXPECT_EQ(Message(), "key \"nope\" not known in dictionary");
}
