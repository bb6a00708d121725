// Value records: creation, reference counts, duplication, string generation,
// the non-recursive free, continuation-line records, the registry.
#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

namespace {

// A test type whose internal form owns one other value (a "box"), so chains
// of boxes model arbitrarily deep data.
void FreeBox(Mox_Obj *objPtr)
{
    // The internal form holds a bare pointer to the boxed value. It may be null, because
    // NewBox(nullptr) builds an empty box, so both type procs test it before touching a count.
    Mox_Obj *innerObj = static_cast<Mox_Obj *>(objPtr->internalRep.asPointer);
    if (innerObj != nullptr) {
        // Gives back the one reference NewBox or DupBox took. When it was the last, this asks for
        // another free from inside a free, which is the nesting the deep chain test puts under
        // load.
        Mox_DecrRefCount(innerObj);
    }
}
// The duplicate shares the boxed value rather than copying it. The extra reference pays for the
// FreeBox call the second box will make; without it, freeing both boxes would release the inner
// value twice.
void DupBox(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    Mox_Obj *innerObj = static_cast<Mox_Obj *>(srcPtr->internalRep.asPointer);
    if (innerObj != nullptr) {
        Mox_IncrRefCount(innerObj);
    }
    dupPtr->internalRep.asPointer = innerObj;
    // The proc sets the type on the duplicate itself, and the duplication test expects to find
    // boxType there.
    dupPtr->type = srcPtr->type;
}
// The string slot is null, so a box without a string cannot produce one. The death test relies on
// that to reach the "should not be invoked" panic.
const Mox_ObjType boxType = {"testbox", FreeBox, DupBox, nullptr, nullptr};

// Returns without building a string, so stringRep stays null. The panic for a type that fails to
// create its string needs a proc that runs and does nothing.
void UpdateBad(Mox_Obj *) {}
const Mox_ObjType badStringType = {"testbad", nullptr, nullptr, UpdateBad, nullptr};

// Returns a box with a count of zero and no string, holding one reference to innerObj. A caller
// that passes in a fresh value therefore needs no release of its own for it.
Mox_Obj *NewBox(Mox_Obj *innerObj)
{
    Mox_Obj *objPtr = Mox_NewObj();
    // Mox_NewObj starts with the empty string in place. Unless it is dropped, the box would count
    // as having a string form, and the tests that expect a null stringRep would fail.
    Mox_InvalidateStringRep(objPtr);
    objPtr->type = &boxType;
    objPtr->internalRep.asPointer = innerObj;
    if (innerObj != nullptr) {
        Mox_IncrRefCount(innerObj);
    }
    return objPtr;
}

// The length comes from strlen, so the text must end in a null byte and cannot contain one. The
// value comes back with a count of zero.
Mox_Obj *NewText(const char *text)
{
    Mox_Obj *objPtr = Mox_NewObj();
    MoxInitStringRep(objPtr, text, static_cast<int>(strlen(text)));
    return objPtr;
}

}  // namespace

TEST(MoxObj, NewObjIsEmptyPureString)
{
    Mox_Obj *objPtr = Mox_NewObj();
    EXPECT_EQ(objPtr->refCount, 0);
    // This compares addresses, not characters: an empty value must point at the common empty
    // string and not at a buffer of its own.
    EXPECT_EQ(objPtr->stringRep, moxEmptyStringRep);
    EXPECT_EQ(objPtr->length, 0);
    EXPECT_EQ(objPtr->type, nullptr);
    Mox_IncrRefCount(objPtr);
    // Shared means more than one holder. A count of 1 is still unshared, and the second increment
    // to 2 turns the answer to true.
    EXPECT_FALSE(Mox_IsShared(objPtr));
    Mox_IncrRefCount(objPtr);
    EXPECT_TRUE(Mox_IsShared(objPtr));
    Mox_DecrRefCount(objPtr);
    Mox_DecrRefCount(objPtr);
}

TEST(MoxObj, RecordLayout)
{
    // The offsets below put internalRep at 32, so a total of 48 leaves it 16 bytes. A wrong size
    // stops the build, while a wrong offset fails at run time. The numbers assume 8-byte pointers.
    static_assert(sizeof(Mox_Obj) == 48);
    EXPECT_EQ(offsetof(Mox_Obj, refCount), 0u);
    EXPECT_EQ(offsetof(Mox_Obj, stringRep), 8u);
    EXPECT_EQ(offsetof(Mox_Obj, length), 16u);
    EXPECT_EQ(offsetof(Mox_Obj, type), 24u);
    EXPECT_EQ(offsetof(Mox_Obj, internalRep), 32u);
}

TEST(MoxObj, DuplicateCopiesBothForms)
{
    Mox_Obj *emptyObj = Mox_NewObj();
    Mox_Obj *dupObj = Mox_DuplicateObj(emptyObj);
    EXPECT_EQ(dupObj->stringRep, moxEmptyStringRep);
    EXPECT_EQ(dupObj->refCount, 0);
    Mox_DecrRefCount(dupObj);
    Mox_DecrRefCount(emptyObj);

    Mox_Obj *textObj = NewText("hello world");
    dupObj = Mox_DuplicateObj(textObj);
    // Different addresses show that non-empty text gets its own copy, unlike the empty string
    // above, where both values share one address.
    EXPECT_NE(dupObj->stringRep, textObj->stringRep);
    EXPECT_STREQ(Mox_GetString(dupObj), "hello world");
    EXPECT_EQ(dupObj->length, 11);
    Mox_DecrRefCount(dupObj);

    // The box now holds the sole reference to textObj, which is why the test has no separate
    // release for it. The count goes from 0 to 1 here, to 2 with the duplicate, then back to 0 as
    // both boxes are released.
    Mox_Obj *boxObj = NewBox(textObj);
    EXPECT_EQ(textObj->refCount, 1);
    Mox_Obj *dupBox = Mox_DuplicateObj(boxObj);
    EXPECT_EQ(dupBox->type, &boxType);
    EXPECT_EQ(dupBox->stringRep, nullptr);
    EXPECT_EQ(textObj->refCount, 2);
    Mox_DecrRefCount(dupBox);
    Mox_DecrRefCount(boxObj);
}

TEST(MoxObj, SetDuplicateReplacesTarget)
{
    Mox_Obj *targetObj = NewText("old");
    Mox_Obj *boxObj = NewBox(nullptr);
    // The target has a count of zero, so it may be overwritten; a shared one panics, as the death
    // test shows. Both forms must be replaced: the old text goes even though the source has no
    // string to put in its place.
    MoxSetDuplicateObj(targetObj, boxObj);
    EXPECT_EQ(targetObj->type, &boxType);
    EXPECT_EQ(targetObj->stringRep, nullptr);
    Mox_DecrRefCount(targetObj);
    Mox_DecrRefCount(boxObj);
}

TEST(MoxObj, DeepChainFreesWithoutRecursion)
{
    Mox_Obj *chainObj = NewText("leaf");
    for (int i = 0; i < 1000000; i++) {
        chainObj = NewBox(chainObj);
        chainObj->refCount--;  // the box's reference is the only one
    }
    Mox_IncrRefCount(chainObj);
    Mox_DecrRefCount(chainObj);  // a recursive free would overflow the stack here
}

TEST(MoxObj, ContinuationRecords)
{
    // The backslashes stand at 2, 6 and 10. The record stores the count first, then the offsets,
    // then -1 as an end mark, giving 3, 2, 6, 10, -1.
    Mox_Obj *scriptObj = NewText("a \\\nb \\\nc \\\nd");
    int offsets[] = {2, 6, 10};
    int *record = MoxContinuationsEnter(scriptObj, 3, offsets);
    EXPECT_EQ(record[0], 3);
    EXPECT_EQ(record[3], 10);
    EXPECT_EQ(record[4], -1);
    EXPECT_EQ(MoxContinuationsGet(scriptObj), record);

    // The word "b \\\nc" starts at offset 4 and ends before 9: only offset 6 is its own.
    Mox_Obj *wordObj = NewText("b \\\nc");
    // Passing record + 2 skips the count and offset 2, which lies before the word. Offset 6
    // becomes 6 - 4 = 2 within the word, and 10 is past its end, so the derived record is 1, 2,
    // -1.
    MoxContinuationsEnterDerived(wordObj, 4, record + 2);
    int *derived = MoxContinuationsGet(wordObj);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(derived[0], 1);
    EXPECT_EQ(derived[1], 2);
    EXPECT_EQ(derived[2], -1);
    Mox_Obj *copyObj = NewText("x");
    MoxContinuationsCopy(copyObj, wordObj);
    EXPECT_EQ(MoxContinuationsGet(copyObj)[0], derived[0]);

    Mox_DecrRefCount(scriptObj);
    Mox_DecrRefCount(wordObj);
    Mox_DecrRefCount(copyObj);
}

TEST(MoxObj, DeferredFreeDropsContinuationRecord)
{
    Mox_Obj *innerObj = NewBox(nullptr);
    int offsets[] = {1};
    MoxContinuationsEnter(innerObj, 1, offsets);
    Mox_Obj *outerObj = NewBox(innerObj);
    innerObj->refCount--;
    // The address is kept for use as a lookup key once the value is gone. A record that outlived
    // its value could be picked up by a later value allocated at the same address.
    const void *innerAddress = innerObj;
    Mox_IncrRefCount(outerObj);
    Mox_DecrRefCount(outerObj);  // frees innerObj on the deferred path
    EXPECT_EQ(MoxContinuationsGet(static_cast<Mox_Obj *>(const_cast<void *>(innerAddress))), nullptr);
}

TEST(MoxObj, Registry)
{
    // Both types are static because the registry hands back the very pointers it was given, so
    // they must outlive the registration. They share a name on purpose: the later registration has
    // to win.
    static const Mox_ObjType firstType = {"testtype", nullptr, nullptr, nullptr, nullptr};
    static const Mox_ObjType secondType = {"testtype", nullptr, nullptr, nullptr, nullptr};
    MoxInitObjSubsystem();
    EXPECT_EQ(Mox_GetObjType("testtype"), nullptr);
    Mox_RegisterObjType(&firstType);
    EXPECT_EQ(Mox_GetObjType("testtype"), &firstType);
    Mox_RegisterObjType(&secondType);
    EXPECT_EQ(Mox_GetObjType("testtype"), &secondType);
}

TEST(MoxObjDeathTest, SharedAndBrokenValuesPanic)
{
    // Two references make the value shared. Each EXPECT_DEATH statement runs in a child process,
    // so the values here survive the panics and still have to be released at the end.
    Mox_Obj *sharedObj = NewText("x");
    Mox_IncrRefCount(sharedObj);
    Mox_IncrRefCount(sharedObj);
    EXPECT_DEATH(MoxSetDuplicateObj(sharedObj, sharedObj), "MoxSetDuplicateObj called with shared object");

    Mox_Obj *boxObj = NewBox(nullptr);
    EXPECT_DEATH(Mox_GetString(boxObj), "UpdateStringProc should not be invoked for type testbox");
    Mox_Obj *badObj = Mox_NewObj();
    Mox_InvalidateStringRep(badObj);
    badObj->type = &badStringType;
    EXPECT_DEATH(Mox_GetString(badObj), "UpdateStringProc for type 'testbad' failed to create a valid string rep");
    Mox_DecrRefCount(boxObj);
    // The parent process still holds the broken value with no string. Restoring a null type and
    // the empty string makes it an ordinary empty value again before it is released.
    badObj->type = nullptr;
    badObj->stringRep = moxEmptyStringRep;
    Mox_DecrRefCount(badObj);
    Mox_DecrRefCount(sharedObj);
    Mox_DecrRefCount(sharedObj);
}

TEST(MoxObj, RepresentationCommand)
{
    Mox_Interp *interp = Mox_CreateInterp();
    ASSERT_EQ(Mox_EvalEx(interp, "set x 12345; ::mox::unsupported::representation $x", -1, 0), MOX_OK);
    std::string text = Mox_GetString(Mox_GetObjResult(interp));
    // Comparing rfind(prefix, 0) with 0 tests that the text starts with the prefix. The count
    // after it is left out because it depends on how many holders the interpreter has.
    EXPECT_EQ(text.rfind("value is a pure string with a refcount of ", 0), 0u) << text;
    EXPECT_NE(text.find(", string representation \"12345\""), std::string::npos) << text;

    // Arithmetic gives the value an integer internal form, so the same variable now reports a type
    // and an internal representation.
    ASSERT_EQ(Mox_EvalEx(interp, "incr x; ::mox::unsupported::representation $x", -1, 0), MOX_OK);
    text = Mox_GetString(Mox_GetObjResult(interp));
    EXPECT_EQ(text.rfind("value is a int with a refcount of ", 0), 0u) << text;
    EXPECT_NE(text.find(", internal representation "), std::string::npos) << text;

    ASSERT_EQ(Mox_EvalEx(interp, "::mox::unsupported::representation abcdefghijklmnopqrstuvwxyz", -1, 0), MOX_OK);
    text = Mox_GetString(Mox_GetObjResult(interp));
    // The 26 letters are cut to the first 13, a to m, followed by three dots. The five digits
    // above were short enough to appear whole.
    EXPECT_NE(text.find(", string representation \"abcdefghijklm...\""), std::string::npos) << text;

    ASSERT_EQ(Mox_EvalEx(interp, "::mox::unsupported::representation", -1, 0), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)),
            "wrong # args: should be \"::mox::unsupported::representation value\"");
    Mox_DeleteInterp(interp);
}

TEST(MoxObj, ConvertAndListTypes)
{
    Mox_Interp *interp = Mox_CreateInterp();
    // A type with no procs at all offers no way to convert to it, so the conversion must fail with
    // a message and an error code, not crash.
    static const Mox_ObjType noSetFromAny = {"procbodylike", nullptr, nullptr, nullptr, nullptr};
    Mox_Obj *valueObj = NewText("x");
    EXPECT_EQ(Mox_ConvertToType(interp, valueObj, &noSetFromAny), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "can't convert value to type procbodylike");
    Mox_Obj *optionsObj = Mox_GetReturnOptions(interp, MOX_ERROR);
    Mox_IncrRefCount(optionsObj);
    Mox_Obj *keyObj = NewText("-errorcode");
    Mox_Obj *codeObj = nullptr;
    ASSERT_EQ(Mox_DictObjGet(nullptr, optionsObj, keyObj, &codeObj), MOX_OK);
    ASSERT_NE(codeObj, nullptr);
    // codeObj was fetched from the dictionary without taking a reference, so it has to be read
    // before optionsObj is released.
    EXPECT_STREQ(Mox_GetString(codeObj), "MOX API_ABUSE");
    Mox_DecrRefCount(keyObj);
    Mox_DecrRefCount(optionsObj);

    Mox_Obj *listObj = Mox_NewObj();
    Mox_IncrRefCount(listObj);
    ASSERT_EQ(Mox_AppendAllObjTypes(interp, listObj), MOX_OK);
    std::string names = Mox_GetString(listObj);
    for (const char *name : {"int", "double", "list", "dict", "string", "bytearray", "cmdName", "boolean"}) {
        // The spaces around the list and the name make this a whole-word search: "int" cannot
        // match inside a longer name, and the first and last entries are still found.
        EXPECT_NE((" " + names + " ").find(std::string(" ") + name + " "), std::string::npos) << name;
    }
    // This text is not a well-formed list, so nothing can be appended. The call must report an
    // error and leave the value's text as it was.
    Mox_Obj *badObj = NewText("{unbalanced");
    Mox_IncrRefCount(badObj);
    EXPECT_EQ(Mox_AppendAllObjTypes(interp, badObj), MOX_ERROR);
    EXPECT_STREQ(Mox_GetString(badObj), "{unbalanced");
    Mox_DecrRefCount(badObj);
    Mox_DecrRefCount(listObj);
    Mox_DecrRefCount(valueObj);
    Mox_DeleteInterp(interp);
}

TEST(MoxObj, CommandNameCacheFollowsRenames)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *nameObj = NewText("set");
    Mox_IncrRefCount(nameObj);
    Mox_Command first = Mox_GetCommandFromObj(interp, nameObj);
    ASSERT_NE(first, nullptr);
    // The lookup stores its answer inside the value. The later checks reuse the same nameObj, so
    // each one tests whether that stored answer is noticed to be out of date.
    EXPECT_EQ(nameObj->type, &moxCmdNameType);
    EXPECT_EQ(Mox_GetCommandFromObj(interp, nameObj), first);
    ASSERT_EQ(Mox_EvalEx(interp, "rename set setAgain", -1, 0), MOX_OK);
    EXPECT_EQ(Mox_GetCommandFromObj(interp, nameObj), nullptr);  // cached as unresolved now
    ASSERT_EQ(Mox_EvalEx(interp, "setAgain x 1; rename setAgain set", -1, 0), MOX_OK);
    // Getting the same pointer back shows that a rename moves the existing command and does not
    // build a new one, and that the stored failure is dropped once the name exists again.
    EXPECT_EQ(Mox_GetCommandFromObj(interp, nameObj), first);
    Mox_DecrRefCount(nameObj);
    Mox_DeleteInterp(interp);
}
