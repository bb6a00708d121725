// list.cpp: fuzz target for the list text form.
//
// Invariant: text that parses as a list, regenerated from its elements and
// parsed again, gives the same elements; the same holds for dictionaries.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "moxInt.h"

// Parses textObj as a list and compares it with the given elements by count, order and bytes. Text
// that fails to parse counts as a difference. Lengths are compared first, so memcmp never reads
// past the shorter string.
static bool SameElements(int count, Mox_Obj *const *elements, Mox_Obj *textObj)
{
    int countAgain;
    Mox_Obj **again;
    if (Mox_ListObjGetElements(nullptr, textObj, &countAgain, &again) != MOX_OK || countAgain != count) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        int length, lengthAgain;
        const char *bytes = Mox_GetStringFromObj(elements[i], &length);
        const char *bytesAgain = Mox_GetStringFromObj(again[i], &lengthAgain);
        if (length != lengthAgain || memcmp(bytes, bytesAgain, static_cast<size_t>(length)) != 0) {
            return false;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536 || memchr(data, 0, size) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    Mox_Obj *textObj = Mox_NewStringObj(reinterpret_cast<const char *>(data), static_cast<int>(size));
    Mox_IncrRefCount(textObj);
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(nullptr, textObj, &count, &elements) == MOX_OK) {
        // The new list is given only the elements, not the input text, so the string read from it
        // below has to be built from them.
        Mox_Obj *listObj = Mox_NewListObj(count, elements);
        Mox_IncrRefCount(listObj);
        int length;
        const char *text = Mox_GetStringFromObj(listObj, &length);
        // A fresh string value makes SameElements parse the generated text instead of reading the
        // elements listObj already holds.
        Mox_Obj *reparsedObj = Mox_NewStringObj(text, length);
        Mox_IncrRefCount(reparsedObj);
        if (!SameElements(count, elements, reparsedObj)) {
            abort();
        }
        Mox_DecrRefCount(reparsedObj);
        Mox_DecrRefCount(listObj);
    }
    // A second value from the same bytes, so the dictionary check does not start from textObj,
    // already read as a list.
    Mox_Obj *dictTextObj = Mox_NewStringObj(reinterpret_cast<const char *>(data), static_cast<int>(size));
    Mox_IncrRefCount(dictTextObj);
    int dictSize;
    if (Mox_DictObjSize(nullptr, dictTextObj, &dictSize) == MOX_OK) {
        Mox_Obj *copyObj = Mox_DuplicateObj(dictTextObj);
        Mox_IncrRefCount(copyObj);
        // With a repeated key, as in "a 1 a 2", the input has four list elements but dictSize is
        // 1. The old text would break the pairCount check below, which expects 2.
        Mox_InvalidateStringRep(copyObj);  // regenerate from the entries
        int pairCount;
        Mox_Obj **pairs;
        int canonicalLength;
        // The text is taken and copied while copyObj is still a dictionary, before the list call
        // below reads it as a list.
        const char *canonicalText = Mox_GetStringFromObj(copyObj, &canonicalLength);
        Mox_Obj *canonicalObj = Mox_NewStringObj(canonicalText, canonicalLength);
        Mox_IncrRefCount(canonicalObj);
        if (Mox_ListObjGetElements(nullptr, copyObj, &pairCount, &pairs) != MOX_OK || pairCount != 2 * dictSize
                || !SameElements(pairCount, pairs, canonicalObj)) {
            abort();
        }
        Mox_DecrRefCount(canonicalObj);
        Mox_DecrRefCount(copyObj);
    }
    Mox_DecrRefCount(dictTextObj);
    Mox_DecrRefCount(textObj);
    return 0;
}
