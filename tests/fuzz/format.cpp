// format.cpp: fuzz target for the format engine.
//
// Input: the format, then its arguments, separated by NUL bytes. Invariants:
// Mox_Format and Mox_AppendFormatToObj agree: both succeed with the same text
// (appended after what the value held) or both fail with a message, leaving
// the value as it was; formatting is
// deterministic. Widths and precisions are kept to sane sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "moxInt.h"

static Mox_Interp *interp;

// Long runs of digits ask for outputs of gigabytes, which is no fault.
static bool HasLongNumber(const char *text, size_t size)
{
    size_t run = 0;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool digitLike = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x'
                || c == 'X' || c == 'o' || c == 'O' || c == '_';
        run = digitLike ? run + 1 : 0;
        if (run > 4) {
            return true;
        }
    }
    return false;
}

static bool SameBytes(Mox_Obj *objPtr, const char *bytes, int length)
{
    int objLength;
    const char *objBytes = Mox_GetStringFromObj(objPtr, &objLength);
    return objLength == length && memcmp(objBytes, bytes, static_cast<size_t>(length)) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    if (interp == nullptr) {
        interp = Mox_CreateInterp();
    }
    // Split at NUL bytes: a C format string and its arguments.
    char *copy = static_cast<char *>(malloc(size + 1));
    memcpy(copy, data, size);
    copy[size] = '\0';
    const char *format = copy;
    size_t formatLength = strlen(format);
    if (HasLongNumber(format, formatLength)) {
        free(copy);
        return 0;
    }
    Mox_Obj *args[64];
    int argCount = 0;
    for (size_t at = formatLength + 1; at <= size && argCount < 64;) {
        size_t length = strlen(copy + at);
        if (HasLongNumber(copy + at, length)) {
            for (int i = 0; i < argCount; i++) Mox_DecrRefCount(args[i]);
            free(copy);
            return 0;
        }
        args[argCount] = Mox_NewStringObj(copy + at, static_cast<int>(length));
        Mox_IncrRefCount(args[argCount]);
        argCount++;
        at += length + 1;
    }

    Mox_ResetResult(interp);
    Mox_Obj *formatted = Mox_Format(interp, format, argCount, args);
    if (formatted != nullptr) {
        Mox_IncrRefCount(formatted);
    } else {
        if (Mox_GetCharLength(Mox_GetObjResult(interp)) == 0) {
            abort();  // every failure explains itself
        }
    }

    static const char prefix[] = "prefix\xc3\xa9";
    Mox_Obj *target = Mox_NewStringObj(prefix, -1);
    Mox_IncrRefCount(target);
    int code = Mox_AppendFormatToObj(interp, target, format, argCount, args);
    if ((code == MOX_OK) != (formatted != nullptr)) abort();
    int prefixLength = static_cast<int>(sizeof prefix - 1);
    if (code == MOX_OK) {
        int length;
        const char *bytes = Mox_GetStringFromObj(formatted, &length);
        int targetLength;
        const char *targetBytes = Mox_GetStringFromObj(target, &targetLength);
        if (targetLength != prefixLength + length || memcmp(targetBytes, prefix, static_cast<size_t>(prefixLength)) != 0
                || memcmp(targetBytes + prefixLength, bytes, static_cast<size_t>(length)) != 0) {
            abort();
        }
        Mox_Obj *again = Mox_Format(nullptr, format, argCount, args);
        if (again == nullptr || !SameBytes(again, bytes, length)) abort();
        Mox_DecrRefCount(again);
        Mox_DecrRefCount(formatted);
    } else if (!SameBytes(target, prefix, prefixLength)) {
        abort();
    }
    Mox_DecrRefCount(target);
    for (int i = 0; i < argCount; i++) Mox_DecrRefCount(args[i]);
    free(copy);
    return 0;
}
