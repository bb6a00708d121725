// number.cpp: fuzz target for the number scanner and double printing.
//
// Invariants: a finite double printed in shortest form, or with 17 digits,
// reads back to the same bits; any text the scanner accepts as a number
// prints to a text that reads back as the same number.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "moxInt.h"

static void CheckDoubleRoundTrip(double value)
{
    if (!std::isfinite(value)) {
        return;
    }
    char buffer[MOX_DOUBLE_SPACE];
    for (int precision : {0, 17}) {
        MoxSetPrecision(precision);
        Mox_PrintDouble(nullptr, value, buffer);
        Mox_Obj *objPtr = Mox_NewObj();
        if (MoxParseNumber(nullptr, objPtr, "number", buffer, -1, nullptr, 0) != MOX_OK || !MoxIsDouble(objPtr) ||
                memcmp(&objPtr->internalRep.asDouble, &value, sizeof(value)) != 0) {
            abort();
        }
        MoxFreeObj(objPtr);
    }
    MoxSetPrecision(0);
}

static void CheckScannedText(const char *text, int numBytes, int flags)
{
    Mox_Obj *objPtr = Mox_NewObj();
    if (MoxParseNumber(nullptr, objPtr, "number", text, numBytes, nullptr, flags) != MOX_OK) {
        MoxFreeObj(objPtr);
        return;
    }
    if (MoxIsDouble(objPtr)) {
        CheckDoubleRoundTrip(objPtr->internalRep.asDouble);
    } else {
        // Integers print as plain decimal, which must read back identically.
        Mox_InvalidateStringRep(objPtr);
        Mox_Obj *copyPtr = Mox_NewObj();
        if (MoxParseNumber(nullptr, copyPtr, "number", Mox_GetString(objPtr), -1, nullptr, 0) != MOX_OK ||
                copyPtr->type != objPtr->type) {
            abort();
        }
        if (MoxIsInt(objPtr) && copyPtr->internalRep.asLong != objPtr->internalRep.asLong) {
            abort();
        }
        if (MoxIsBignum(objPtr)) {
            mp_int a, b;
            MoxGetBignumView(objPtr, &a);
            MoxGetBignumView(copyPtr, &b);
            if (mp_cmp(&a, &b) != MP_EQ) {
                abort();
            }
        }
        MoxFreeObj(copyPtr);
    }
    MoxFreeObj(objPtr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536 || memchr(data, 0, size) != nullptr) return 0;  // raw NUL is outside the contract
    if (size >= 8) {
        double value;
        memcpy(&value, data, sizeof(value));
        CheckDoubleRoundTrip(value);
    }
    char *text = static_cast<char *>(malloc(size ? size : 1));  // no spare byte: overreads trap
    memcpy(text, data, size);
    for (int flags : {0, MOX_PARSE_INTEGER_ONLY, MOX_PARSE_NO_WHITESPACE | MOX_PARSE_DECIMAL_ONLY,
             MOX_PARSE_SCAN_PREFIXES | MOX_PARSE_INTEGER_ONLY, MOX_PARSE_HEXADECIMAL_ONLY, MOX_PARSE_BINARY_ONLY,
             MOX_PARSE_OCTAL_ONLY}) {
        CheckScannedText(text, static_cast<int>(size), flags);
    }
    free(text);
    return 0;
}
