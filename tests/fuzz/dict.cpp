// dict.cpp: fuzz target for the dictionary text form.
//
// Invariants: text accepted as a dictionary is an even list whose last value
// per key is what lookup finds; iteration visits each distinct key once, in
// order of first appearance; the regenerated text reads back to the same
// entries; removing every key one by one empties it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "moxInt.h"

static bool SameText(Mox_Obj *a, Mox_Obj *b)
{
    int lengthA, lengthB;
    const char *bytesA = Mox_GetStringFromObj(a, &lengthA);
    const char *bytesB = Mox_GetStringFromObj(b, &lengthB);
    return lengthA == lengthB && memcmp(bytesA, bytesB, static_cast<size_t>(lengthA)) == 0;
}

// The entries of dictObj in iteration order equal those of otherObj.
static void CheckSameEntries(Mox_Obj *dictObj, Mox_Obj *otherObj, int size)
{
    Mox_DictSearch search, otherSearch;
    Mox_Obj *key, *value, *otherKey, *otherValue;
    int done, otherDone, count = 0;
    if (Mox_DictObjFirst(nullptr, dictObj, &search, &key, &value, &done) != MOX_OK
            || Mox_DictObjFirst(nullptr, otherObj, &otherSearch, &otherKey, &otherValue, &otherDone) != MOX_OK) {
        abort();
    }
    while (!done && !otherDone) {
        if (!SameText(key, otherKey) || !SameText(value, otherValue)) abort();
        count++;
        Mox_DictObjNext(&search, &key, &value, &done);
        Mox_DictObjNext(&otherSearch, &otherKey, &otherValue, &otherDone);
    }
    if (!done || !otherDone || count != size) abort();
    Mox_DictObjDone(&search);
    Mox_DictObjDone(&otherSearch);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract; lookups below are quadratic
    }
    const char *text = reinterpret_cast<const char *>(data);
    Mox_Obj *dictObj = Mox_NewStringObj(text, static_cast<int>(size));
    Mox_IncrRefCount(dictObj);
    int dictSize;
    if (Mox_DictObjSize(nullptr, dictObj, &dictSize) != MOX_OK) {
        Mox_DecrRefCount(dictObj);
        return 0;
    }
    // The same text as a list: pairs, the last value of a key winning.
    Mox_Obj *listObj = Mox_NewStringObj(text, static_cast<int>(size));
    Mox_IncrRefCount(listObj);
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(nullptr, listObj, &count, &elements) != MOX_OK || count % 2 != 0 || dictSize > count / 2) {
        abort();
    }
    int distinct = 0;
    for (int i = 0; i < count; i += 2) {
        bool firstTime = true;
        bool lastTime = true;
        for (int j = 0; j < count; j += 2) {
            if (j != i && SameText(elements[i], elements[j])) {
                firstTime = firstTime && j > i;
                lastTime = lastTime && j < i;
            }
        }
        distinct += firstTime;
        Mox_Obj *found;
        if (Mox_DictObjGet(nullptr, dictObj, elements[i], &found) != MOX_OK || found == nullptr) abort();
        if (lastTime && !SameText(found, elements[i + 1])) abort();
    }
    if (distinct != dictSize) abort();

    // Regenerated text reads back to the same entries in the same order.
    Mox_Obj *copyObj = Mox_DuplicateObj(dictObj);
    Mox_IncrRefCount(copyObj);
    Mox_InvalidateStringRep(copyObj);
    int length;
    const char *canonical = Mox_GetStringFromObj(copyObj, &length);
    Mox_Obj *againObj = Mox_NewStringObj(canonical, length);
    Mox_IncrRefCount(againObj);
    int againSize;
    if (Mox_DictObjSize(nullptr, againObj, &againSize) != MOX_OK || againSize != dictSize) abort();
    CheckSameEntries(dictObj, againObj, dictSize);

    // Removing every key in list order empties the copy; a missing key is no error.
    int left = dictSize;
    for (int i = 0; i < count; i += 2) {
        Mox_Obj *found;
        if (Mox_DictObjGet(nullptr, copyObj, elements[i], &found) != MOX_OK) abort();
        if (Mox_DictObjRemove(nullptr, copyObj, elements[i]) != MOX_OK) abort();
        left -= found != nullptr;
        int now;
        if (Mox_DictObjSize(nullptr, copyObj, &now) != MOX_OK || now != left) abort();
    }
    if (left != 0 || Mox_GetCharLength(copyObj) != 0) abort();

    Mox_DecrRefCount(againObj);
    Mox_DecrRefCount(copyObj);
    Mox_DecrRefCount(listObj);
    Mox_DecrRefCount(dictObj);
    return 0;
}
