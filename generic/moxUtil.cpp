// moxUtil.cpp: dynamic strings.
//
// A Mox_DString's text is always NUL-terminated and its capacity counts the
// terminator's byte, so at most capacity - 1 bytes of text fit. Text stays in
// the 200-byte staticSpace until it outgrows it, then lives in one heap block
// from Mox_Alloc. Sizes are computed in 64 bits: a text that would pass
// MOX_MAX_TEXT_LENGTH panics instead of wrapping. List quoting is in
// moxListObj.cpp; characters and matching are in moxUtf.cpp.
#include "moxInt.h"

void MoxPanicTextTooLong()
{
    Mox_Panic("max size for a Mox value exceeded");
}

// Moves the text into a buffer of newCapacity bytes (> length).
static void Reallocate(Mox_DString *dsPtr, int64_t newCapacity)
{
    if (newCapacity > MOX_MAX_TEXT_LENGTH) {
        newCapacity = MOX_MAX_TEXT_LENGTH;
    }
    assert(newCapacity > dsPtr->length);
    if (dsPtr->text == dsPtr->staticSpace) {
        char *newText = static_cast<char *>(Mox_Alloc(static_cast<size_t>(newCapacity)));
        memcpy(newText, dsPtr->text, static_cast<size_t>(dsPtr->length) + 1);
        dsPtr->text = newText;
    } else {
        dsPtr->text = static_cast<char *>(Mox_Realloc(dsPtr->text, static_cast<size_t>(newCapacity)));
    }
    dsPtr->capacity = static_cast<int>(newCapacity);
}

// Ensures room for `needed` bytes of text plus the NUL, doubling the need.
static void MakeRoom(Mox_DString *dsPtr, int64_t needed)
{
    if (needed >= MOX_MAX_TEXT_LENGTH) {
        MoxPanicTextTooLong();
    }
    if (needed >= dsPtr->capacity) {
        Reallocate(dsPtr, 2 * needed);
    }
}

extern "C" void Mox_DStringInit(Mox_DString *dsPtr)
{
    dsPtr->text = dsPtr->staticSpace;
    dsPtr->length = 0;
    dsPtr->capacity = MOX_DSTRING_STATIC_SIZE;
    dsPtr->staticSpace[0] = '\0';
}

// Appends length bytes (negative: up to the NUL). The bytes may lie inside
// the dynamic string itself. Returns the text.
extern "C" char *Mox_DStringAppend(Mox_DString *dsPtr, const char *bytes, int length)
{
    size_t numBytes = length < 0 ? strlen(bytes) : static_cast<size_t>(length);
    if (numBytes > static_cast<size_t>(MOX_MAX_TEXT_LENGTH)) {
        MoxPanicTextTooLong();
    }
    int64_t needed = static_cast<int64_t>(dsPtr->length) + static_cast<int64_t>(numBytes);
    if (needed >= dsPtr->capacity) {
        const char *oldText = dsPtr->text;
        bool isInside = bytes >= oldText && bytes <= oldText + dsPtr->length;
        ptrdiff_t offset = bytes - oldText;
        MakeRoom(dsPtr, needed);
        if (isInside) {
            bytes = dsPtr->text + offset;
        }
    }
    if (numBytes > 0) {
        memmove(dsPtr->text + dsPtr->length, bytes, numBytes);
    }
    dsPtr->length = static_cast<int>(needed);
    dsPtr->text[dsPtr->length] = '\0';
    return dsPtr->text;
}

extern "C" void Mox_DStringSetLength(Mox_DString *dsPtr, int length)
{
    if (length < 0) {
        length = 0;
    }
    if (length >= dsPtr->capacity) {
        if (length == MOX_MAX_TEXT_LENGTH) {
            MoxPanicTextTooLong();
        }
        int64_t newCapacity = 2 * static_cast<int64_t>(dsPtr->capacity);
        if (newCapacity <= length) {
            newCapacity = static_cast<int64_t>(length) + 1;
        }
        Reallocate(dsPtr, newCapacity);
    }
    dsPtr->length = length;
    dsPtr->text[length] = '\0';
}

extern "C" void Mox_DStringFree(Mox_DString *dsPtr)
{
    if (dsPtr->text != dsPtr->staticSpace) {
        Mox_Free(dsPtr->text);
    }
    Mox_DStringInit(dsPtr);
}

char *MoxDStringAppendObj(Mox_DString *dsPtr, Mox_Obj *objPtr)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(objPtr, &length);
    return Mox_DStringAppend(dsPtr, bytes, length);
}

char *MoxDStringAppendDString(Mox_DString *dsPtr, Mox_DString *toAppendPtr)
{
    return Mox_DStringAppend(dsPtr, toAppendPtr->text, toAppendPtr->length);
}

// A heap buffer becomes the value's string form without a copy; inline text
// is copied.
Mox_Obj *MoxDStringToObj(Mox_DString *dsPtr)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    if (dsPtr->text != dsPtr->staticSpace) {
        objPtr->stringRep = dsPtr->text;
        objPtr->length = dsPtr->length;
    } else if (dsPtr->length > 0) {
        size_t numBytes = static_cast<size_t>(dsPtr->length);
        objPtr->stringRep = static_cast<char *>(Mox_Alloc(numBytes + 1));
        memcpy(objPtr->stringRep, dsPtr->text, numBytes + 1);
        objPtr->length = dsPtr->length;
    }
    Mox_DStringInit(dsPtr);
    return objPtr;
}

// Appends element as one well-formed list element, after a space when the
// text so far needs one. Returns the text.
extern "C" char *Mox_DStringAppendElement(Mox_DString *dsPtr, const char *element)
{
    bool needSpace = MoxNeedSpace(dsPtr->text, dsPtr->text + dsPtr->length);
    // Only the first element of a list or sublist protects a leading "#".
    int hashFlag = needSpace ? MOX_DONT_QUOTE_HASH : 0;
    int flags = hashFlag;
    int64_t elementSize = MoxScanElement(element, -1, &flags);
    int64_t needed = static_cast<int64_t>(dsPtr->length) + elementSize + 1;
    MakeRoom(dsPtr, needed);
    char *dst = dsPtr->text + dsPtr->length;
    if (needSpace) {
        *dst++ = ' ';
    }
    dst += MoxConvertElement(element, -1, dst, flags | hashFlag);
    *dst = '\0';
    dsPtr->length = static_cast<int>(dst - dsPtr->text);
    return dsPtr->text;
}

extern "C" void Mox_DStringStartSublist(Mox_DString *dsPtr)
{
    if (MoxNeedSpace(dsPtr->text, dsPtr->text + dsPtr->length)) {
        Mox_DStringAppend(dsPtr, " {", 2);
    } else {
        Mox_DStringAppend(dsPtr, "{", 1);
    }
}

extern "C" void Mox_DStringEndSublist(Mox_DString *dsPtr)
{
    Mox_DStringAppend(dsPtr, "}", 1);
}

extern "C" void Mox_DStringResult(Mox_Interp *interp, Mox_DString *dsPtr)
{
    Mox_ResetResult(interp);
    Mox_SetObjResult(interp, MoxDStringToObj(dsPtr));
}

extern "C" void Mox_DStringGetResult(Mox_Interp *interp, Mox_DString *dsPtr)
{
    int length;
    const char *bytes = Mox_GetStringFromObj(Mox_GetObjResult(interp), &length);
    Mox_DStringFree(dsPtr);
    Mox_DStringAppend(dsPtr, bytes, length);
    Mox_ResetResult(interp);
}
