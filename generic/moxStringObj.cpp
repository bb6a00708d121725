// moxStringObj.cpp: the "string" value type, appends, lengths and ranges,
// and the printf-style formatter that writes into values.
//
// A "string" value caches its character count and, once indexing needs it,
// a 16-bit array; when both forms exist they agree. charCount is -1 only
// while the string form exists. utfAllocated is the reservation of a string
// form this file made, and 0 whenever the string form is dropped or was made
// elsewhere. Every size is computed in 64 bits and checked against
// MOX_MAX_BYTES or MOX_MAX_UNICHARS before anything is allocated. Byte arrays
// are in moxBinary.cpp; the UTF-8 decoder and encoder in moxUtf.cpp.
#include "moxInt.h"

#include <algorithm>
#include <cinttypes>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>

namespace {

struct StringInfo {
    int32_t charCount;
    int32_t utfAllocated;
    int32_t unicodeCapacity;
    int32_t hasUnicode;
    Mox_UniChar unicode[];  // unicodeCapacity units and a 0 unit
};

constexpr int kMinUtfGrowth = 1024;
constexpr int kMinUnicodeGrowth = 512;

}  // namespace

static void FreeStringInternalRep(Mox_Obj *objPtr);
static void DupStringInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr);
static void UpdateStringOfString(Mox_Obj *objPtr);
static int SetStringFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

const Mox_ObjType moxStringType = {
    "string", FreeStringInternalRep, DupStringInternalRep, UpdateStringOfString, SetStringFromAny,
};

void MoxPanicMaxSize()
{
    Mox_Panic("max size for a Mox value (%d bytes) exceeded", MOX_MAX_BYTES);
}

[[noreturn, gnu::cold]] static void PanicMaxChars()
{
    Mox_Panic("max length for a Mox unicode value (%d chars) exceeded", MOX_MAX_UNICHARS);
}

static inline StringInfo *GetStringInfo(const Mox_Obj *objPtr)
{
    return static_cast<StringInfo *>(objPtr->internalRep.asPointer);
}

static inline void SetStringInfo(Mox_Obj *objPtr, StringInfo *info)
{
    objPtr->internalRep.asPointer = info;
    objPtr->type = &moxStringType;
}

// The header rounds up to 20 bytes, so the terminator unit is always there.
static inline size_t StringInfoSize(int64_t capacity)
{
    return sizeof(StringInfo) + 4 + sizeof(Mox_UniChar) * static_cast<size_t>(capacity);
}

static StringInfo *NewStringInfo(int capacity)
{
    StringInfo *info = static_cast<StringInfo *>(Mox_Alloc(StringInfoSize(capacity)));
    info->charCount = -1;
    info->utfAllocated = 0;
    info->unicodeCapacity = capacity;
    info->hasUnicode = 0;
    info->unicode[0] = 0;
    return info;
}

// True when ptr lies in [start, start + numBytes]: an append source inside
// the buffer being grown must be re-based after the growth.
static inline bool PointsInto(const void *ptr, const void *start, size_t numBytes)
{
    auto p = reinterpret_cast<uintptr_t>(ptr);
    auto s = reinterpret_cast<uintptr_t>(start);
    return start != nullptr && p >= s && p <= s + numBytes;
}

// ---- characters --------------------------------------------------------------

static inline int AnnouncedBytes(unsigned char byte)
{
    return byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 1;
}

// Decodes one character without reading at or past end: text handed over
// with an explicit length need not be followed by a NUL. A sequence that end
// cuts short decodes as its lead byte alone, both here and when counting.
static inline int DecodeWithin(const char *src, const char *end, Mox_UniChar *chPtr)
{
    auto byte = static_cast<unsigned char>(*src);
    if (byte < 0xC0 || AnnouncedBytes(byte) > end - src) {
        *chPtr = byte;
        return 1;
    }
    return Mox_UtfToUniChar(src, chPtr);
}

// Characters in numBytes of text, by the same steps as DecodeWithin.
static int CountChars(const char *bytes, int numBytes)
{
    const char *src = bytes;
    const char *end = bytes + numBytes;
    // Eight ASCII bytes at a time: `string length` of a built string scans
    // all of it (bench/programs/strings.mox).
    while (end - src >= 8) {
        uint64_t word;
        memcpy(&word, src, sizeof(word));
        if (word & 0x8080808080808080ULL) {
            break;
        }
        src += 8;
    }
    while (src < end && static_cast<unsigned char>(*src) < 0xC0) {
        src++;
    }
    int numChars = static_cast<int>(src - bytes);
    while (src < end) {
        Mox_UniChar ch;
        src += DecodeWithin(src, end, &ch);
        numChars++;
    }
    return numChars;
}

// Length of the longest prefix of bytes[0, numBytes) that is at most
// maxBytes long and does not end inside a character.
static int PrefixWithin(const char *bytes, int numBytes, int maxBytes)
{
    if (maxBytes >= numBytes) {
        return numBytes;
    }
    const char *src = bytes;
    const char *end = bytes + numBytes;
    const char *stop = bytes + maxBytes;
    while (src < stop) {
        Mox_UniChar ch;
        int step = DecodeWithin(src, end, &ch);
        if (src + step > stop) {
            break;
        }
        src += step;
    }
    return static_cast<int>(src - bytes);
}

static inline int EncodedSize(Mox_UniChar ch)
{
    return (ch != 0 && ch < 0x80) ? 1 : ch < 0x800 ? 2 : 3;
}

static int64_t EncodedSize(const Mox_UniChar *unicode, int numChars)
{
    int64_t size = 0;
    for (int i = 0; i < numChars; i++) {
        size += EncodedSize(unicode[i]);
    }
    return size;
}

static char *EncodeChars(const Mox_UniChar *unicode, int numChars, char *dst)
{
    for (int i = 0; i < numChars; i++) {
        Mox_UniChar ch = unicode[i];
        if (ch != 0 && ch < 0x80) {
            *dst++ = static_cast<char>(ch);
        } else {
            dst += Mox_UniCharToUtf(ch, dst);
        }
    }
    return dst;
}

static int UnicodeLength(const Mox_UniChar *unicode)
{
    int numChars = 0;
    if (unicode != nullptr) {
        while (unicode[numChars] != 0) {
            numChars++;
        }
    }
    return numChars;
}

// ---- the internal form -----------------------------------------------------------

// Converts to "string" keeping the string form; false only when mayFail
// and the record cannot be allocated (the value is then unchanged).
static bool ConvertToString(Mox_Obj *objPtr, bool mayFail)
{
    if (objPtr->type == &moxStringType) {
        return true;
    }
    Mox_GetString(objPtr);
    StringInfo *info = static_cast<StringInfo *>(
            mayFail ? Mox_AttemptAlloc(StringInfoSize(0)) : Mox_Alloc(StringInfoSize(0)));
    if (info == nullptr) {
        return false;
    }
    MoxFreeIntRep(objPtr);
    info->charCount = -1;
    info->utfAllocated = objPtr->stringRep == moxEmptyStringRep ? 0 : objPtr->length;
    info->unicodeCapacity = 0;
    info->hasUnicode = 0;
    info->unicode[0] = 0;
    SetStringInfo(objPtr, info);
    return true;
}

static int SetStringFromAny(Mox_Interp *, Mox_Obj *objPtr)
{
    (void)ConvertToString(objPtr, false);
    return MOX_OK;
}

static inline StringInfo *ToStringInfo(Mox_Obj *objPtr)
{
    (void)SetStringFromAny(nullptr, objPtr);
    return GetStringInfo(objPtr);
}

static int StringCharCount(Mox_Obj *objPtr, StringInfo *info)
{
    if (info->charCount < 0) {
        assert(objPtr->stringRep != nullptr);
        info->charCount = CountChars(objPtr->stringRep, objPtr->length);
    }
    return info->charCount;
}

static void FreeStringInternalRep(Mox_Obj *objPtr)
{
    Mox_Free(GetStringInfo(objPtr));
    objPtr->type = nullptr;
}

static void DupStringInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    const StringInfo *srcInfo = GetStringInfo(srcPtr);
    if (srcInfo->charCount < 0) {
        dupPtr->type = nullptr;  // nothing worth copying: a pure string
        return;
    }
    StringInfo *info;
    if (srcInfo->hasUnicode) {
        int numChars = srcInfo->charCount;
        int64_t capacity = srcInfo->unicodeCapacity;
        if (capacity >= 2 * static_cast<int64_t>(numChars)) {
            capacity = 2 * static_cast<int64_t>(numChars);  // don't copy a large unused tail
        }
        info = static_cast<StringInfo *>(Mox_AttemptAlloc(StringInfoSize(capacity)));
        if (info == nullptr) {
            capacity = numChars;
            info = static_cast<StringInfo *>(Mox_Alloc(StringInfoSize(capacity)));
        }
        info->unicodeCapacity = static_cast<int32_t>(capacity);
        memcpy(info->unicode, srcInfo->unicode, sizeof(Mox_UniChar) * (static_cast<size_t>(numChars) + 1));
    } else {
        info = NewStringInfo(0);
    }
    info->charCount = srcInfo->charCount;
    info->hasUnicode = srcInfo->hasUnicode;
    info->utfAllocated = (dupPtr->stringRep != nullptr && dupPtr->stringRep != moxEmptyStringRep)
            ? dupPtr->length : 0;
    SetStringInfo(dupPtr, info);
}

static void UpdateStringOfString(Mox_Obj *objPtr)
{
    StringInfo *info = GetStringInfo(objPtr);
    assert(info->hasUnicode);
    if (info->charCount <= 0 || !info->hasUnicode) {
        objPtr->stringRep = moxEmptyStringRep;
        objPtr->length = 0;
        info->utfAllocated = 0;
        return;
    }
    int64_t size = EncodedSize(info->unicode, info->charCount);
    if (size > MOX_MAX_BYTES) {
        MoxPanicMaxSize();
    }
    char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(size) + 1));
    EncodeChars(info->unicode, info->charCount, text);
    text[size] = '\0';
    objPtr->stringRep = text;
    objPtr->length = static_cast<int>(size);
    info->utfAllocated = static_cast<int>(size);
}

// Reserves room for needed bytes (plus the NUL) for an append, over-
// allocating so that repeated appends are linear: double, else a smaller
// step, else exactly; only the exact request may panic. (A first string
// form is generated at its exact size elsewhere.)
static void GrowStringBuffer(Mox_Obj *objPtr, int needed)
{
    StringInfo *info = GetStringInfo(objPtr);
    char *old = objPtr->stringRep == moxEmptyStringRep ? nullptr : objPtr->stringRep;
    char *text = nullptr;
    int64_t attempt = 2 * static_cast<int64_t>(needed);
    if (attempt <= MOX_MAX_BYTES) {
        text = static_cast<char *>(Mox_AttemptRealloc(old, static_cast<size_t>(attempt) + 1));
    }
    if (text == nullptr) {
        int64_t growth = static_cast<int64_t>(needed) - objPtr->length + kMinUtfGrowth;
        attempt = needed + std::min<int64_t>(MOX_MAX_BYTES - static_cast<int64_t>(needed), growth);
        text = static_cast<char *>(Mox_AttemptRealloc(old, static_cast<size_t>(attempt) + 1));
    }
    if (text == nullptr) {
        attempt = needed;
        text = static_cast<char *>(Mox_Realloc(old, static_cast<size_t>(attempt) + 1));
    }
    if (old == nullptr) {
        text[0] = '\0';  // was the shared empty form (length 0)
    }
    objPtr->stringRep = text;
    info->utfAllocated = static_cast<int>(attempt);
}

// Reserves room for needed units, by the same three steps as the string form.
static StringInfo *GrowUnicodeBuffer(Mox_Obj *objPtr, int needed)
{
    StringInfo *info = GetStringInfo(objPtr);
    StringInfo *grown = nullptr;
    int64_t attempt = 0;
    if (info->unicodeCapacity > 0) {
        attempt = 2 * static_cast<int64_t>(needed);
        if (attempt <= MOX_MAX_UNICHARS) {
            grown = static_cast<StringInfo *>(Mox_AttemptRealloc(info, StringInfoSize(attempt)));
        }
        if (grown == nullptr) {
            int current = info->hasUnicode ? info->charCount : 0;
            int64_t growth = static_cast<int64_t>(needed) - current + kMinUnicodeGrowth;
            attempt = needed + std::min<int64_t>(MOX_MAX_UNICHARS - static_cast<int64_t>(needed), growth);
            grown = static_cast<StringInfo *>(Mox_AttemptRealloc(info, StringInfoSize(attempt)));
        }
    }
    if (grown == nullptr) {
        attempt = needed;
        grown = static_cast<StringInfo *>(Mox_Realloc(info, StringInfoSize(attempt)));
    }
    grown->unicodeCapacity = static_cast<int32_t>(attempt);
    SetStringInfo(objPtr, grown);
    return grown;
}

// Decodes numBytes of text onto the end of the 16-bit array (the array is
// started afresh when the value has none). numAppendChars may be -1.
static void ExtendUnicodeWithText(Mox_Obj *objPtr, const char *bytes, int numBytes, int numAppendChars)
{
    StringInfo *info = GetStringInfo(objPtr);
    int numOrigChars = info->hasUnicode ? info->charCount : 0;
    if (numAppendChars < 0) {
        numAppendChars = CountChars(bytes, numBytes);
    }
    int64_t needed = static_cast<int64_t>(numOrigChars) + numAppendChars;
    if (needed > MOX_MAX_UNICHARS) {
        PanicMaxChars();
    }
    if (needed > info->unicodeCapacity) {
        info = GrowUnicodeBuffer(objPtr, static_cast<int>(needed));
    }
    Mox_UniChar *dst = info->unicode + numOrigChars;
    const char *end = bytes + numBytes;
    while (bytes < end) {
        bytes += DecodeWithin(bytes, end, dst++);
    }
    *dst = 0;
    info->charCount = static_cast<int>(dst - info->unicode);
    info->hasUnicode = 1;
}

static StringInfo *FillUnicodeRep(Mox_Obj *objPtr)
{
    StringInfo *info = GetStringInfo(objPtr);
    int numChars = StringCharCount(objPtr, info);
    info->hasUnicode = 0;
    ExtendUnicodeWithText(objPtr, objPtr->stringRep, objPtr->length, numChars);
    return GetStringInfo(objPtr);
}

// The 16-bit array now holds the value: the string form is regenerated
// from it when next asked for.
static void DropStringForm(Mox_Obj *objPtr)
{
    Mox_InvalidateStringRep(objPtr);
    GetStringInfo(objPtr)->utfAllocated = 0;
}

// ---- creating values -------------------------------------------------------------

// -1 (any negative length) means "up to the NUL"; a null pointer is empty.
static int TextLength(const char *bytes, int length)
{
    if (length >= 0) {
        return length;
    }
    if (bytes == nullptr) {
        return 0;
    }
    size_t numBytes = strlen(bytes);
    if (numBytes > static_cast<size_t>(MOX_MAX_BYTES)) {
        MoxPanicMaxSize();
    }
    return static_cast<int>(numBytes);
}

// A copy of numBytes as a string form: the shared empty form for none.
static char *CopyText(const char *bytes, int numBytes)
{
    if (numBytes == 0) {
        return moxEmptyStringRep;
    }
    char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
    memcpy(text, bytes, static_cast<size_t>(numBytes));
    text[numBytes] = '\0';
    return text;
}

// New value, refCount 0, with a copy of the bytes as its only form.
extern "C" Mox_Obj *Mox_NewStringObj(const char *bytes, int length)
{
    length = TextLength(bytes, length);
    Mox_Obj *objPtr = MoxNewObjInline();
    if (length > 0) {
        objPtr->stringRep = CopyText(bytes, length);
        objPtr->length = length;
    }
    return objPtr;
}

extern "C" Mox_Obj *Mox_DbNewStringObj(const char *bytes, int length, const char *, int)
{
    return Mox_NewStringObj(bytes, length);
}

// A "string" internal form holding a copy of numChars units.
static StringInfo *NewUnicodeInfo(const Mox_UniChar *unicode, int numChars)
{
    StringInfo *info = NewStringInfo(numChars);
    if (numChars > 0) {
        memcpy(info->unicode, unicode, sizeof(Mox_UniChar) * static_cast<size_t>(numChars));
    }
    info->unicode[numChars] = 0;
    info->charCount = numChars;
    info->hasUnicode = 1;
    return info;
}

static int UnicodeCount(const Mox_UniChar *unicode, int numChars)
{
    if (numChars < 0) {
        numChars = UnicodeLength(unicode);
    }
    if (numChars > MOX_MAX_UNICHARS) {
        PanicMaxChars();
    }
    return numChars;
}

// New value, refCount 0, holding only the 16-bit array (no string form).
extern "C" Mox_Obj *Mox_NewUnicodeObj(const Mox_UniChar *unicode, int numChars)
{
    numChars = UnicodeCount(unicode, numChars);
    Mox_Obj *objPtr = MoxNewObjInline();
    objPtr->stringRep = nullptr;
    SetStringInfo(objPtr, NewUnicodeInfo(unicode, numChars));
    return objPtr;
}

extern "C" Mox_Obj *Mox_DbNewUnicodeObj(const Mox_UniChar *unicode, int numChars, const char *, int)
{
    return Mox_NewUnicodeObj(unicode, numChars);
}

// The copy is made before the old forms go, so bytes may point into them.
extern "C" void Mox_SetStringObj(Mox_Obj *objPtr, const char *bytes, int length)
{
    MoxCheckUnshared(objPtr, "Mox_SetStringObj");
    length = TextLength(bytes, length);
    char *text = CopyText(bytes, length);
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    objPtr->stringRep = text;
    objPtr->length = length;
}

extern "C" void Mox_SetUnicodeObj(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars)
{
    MoxCheckUnshared(objPtr, "Mox_SetUnicodeObj");
    numChars = UnicodeCount(unicode, numChars);
    StringInfo *info = NewUnicodeInfo(unicode, numChars);
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    SetStringInfo(objPtr, info);
}

// ---- measuring, indexing, ranges -----------------------------------------------

extern "C" int Mox_GetCharLength(Mox_Obj *objPtr)
{
    if (MoxIsPureByteArray(objPtr)) {
        int length;
        Mox_GetByteArrayFromObj(objPtr, &length);
        return length;
    }
    return StringCharCount(objPtr, ToStringInfo(objPtr));
}

// The caller guarantees 0 <= index < the character count.
extern "C" int Mox_GetUniChar(Mox_Obj *objPtr, int index)
{
    if (MoxIsPureByteArray(objPtr)) {
        return Mox_GetByteArrayFromObj(objPtr, nullptr)[index];
    }
    StringInfo *info = ToStringInfo(objPtr);
    if (!info->hasUnicode) {
        if (StringCharCount(objPtr, info) == objPtr->length) {
            return static_cast<unsigned char>(objPtr->stringRep[index]);
        }
        info = FillUnicodeRep(objPtr);
    }
    return info->unicode[index];
}

// The array belongs to the value; it lives until the value changes.
extern "C" Mox_UniChar *Mox_GetUnicodeFromObj(Mox_Obj *objPtr, int *numCharsPtr)
{
    StringInfo *info = ToStringInfo(objPtr);
    if (!info->hasUnicode) {
        info = FillUnicodeRep(objPtr);
    }
    if (numCharsPtr != nullptr) {
        *numCharsPtr = info->charCount;
    }
    return info->unicode;
}

extern "C" Mox_UniChar *Mox_GetUnicode(Mox_Obj *objPtr)
{
    return Mox_GetUnicodeFromObj(objPtr, nullptr);
}

// New value (refCount 0) holding characters first..last; the caller
// guarantees 0 <= first and last < the count; last < first gives "".
extern "C" Mox_Obj *Mox_GetRange(Mox_Obj *objPtr, int first, int last)
{
    int numChars = last >= first ? last - first + 1 : 0;
    if (MoxIsPureByteArray(objPtr)) {
        return Mox_NewByteArrayObj(Mox_GetByteArrayFromObj(objPtr, nullptr) + first, numChars);
    }
    StringInfo *info = ToStringInfo(objPtr);
    if (!info->hasUnicode) {
        if (StringCharCount(objPtr, info) == objPtr->length) {
            Mox_Obj *rangeObj = Mox_NewStringObj(objPtr->stringRep + first, numChars);
            ToStringInfo(rangeObj)->charCount = numChars;
            return rangeObj;
        }
        info = FillUnicodeRep(objPtr);
    }
    return Mox_NewUnicodeObj(info->unicode + first, numChars);
}

// ---- setting the length ------------------------------------------------------------

// Shared body of the two length setters: false when mayFail and the length
// is refused or memory runs out. Bytes or units a lengthening exposes are
// zeroed, so nothing left over from earlier use becomes readable.
static bool SetLength(Mox_Obj *objPtr, int length, bool mayFail)
{
    if (objPtr->stringRep != nullptr && objPtr->length == length) {
        return true;
    }
    if (!ConvertToString(objPtr, mayFail)) {
        return false;
    }
    StringInfo *info = GetStringInfo(objPtr);
    if (objPtr->stringRep != nullptr) {
        bool isEmptyForm = objPtr->stringRep == moxEmptyStringRep;
        if (isEmptyForm || length > info->utfAllocated) {
            char *old = isEmptyForm ? nullptr : objPtr->stringRep;
            size_t size = static_cast<size_t>(length) + 1;
            char *text = static_cast<char *>(mayFail ? Mox_AttemptRealloc(old, size) : Mox_Realloc(old, size));
            if (text == nullptr) {
                return false;
            }
            objPtr->stringRep = text;
            info->utfAllocated = length;
            if (isEmptyForm) {
                objPtr->length = 0;
            }
        }
        if (length > objPtr->length) {
            memset(objPtr->stringRep + objPtr->length, 0, static_cast<size_t>(length - objPtr->length));
        }
        objPtr->length = length;
        objPtr->stringRep[length] = '\0';
        info->charCount = -1;
        info->hasUnicode = 0;
        return true;
    }
    if (length > MOX_MAX_UNICHARS) {
        if (mayFail) {
            return false;
        }
        PanicMaxChars();
    }
    if (length > info->unicodeCapacity) {
        size_t size = StringInfoSize(length);
        auto *grown = static_cast<StringInfo *>(mayFail ? Mox_AttemptRealloc(info, size) : Mox_Realloc(info, size));
        if (grown == nullptr) {
            return false;
        }
        info = grown;
        info->unicodeCapacity = length;
        SetStringInfo(objPtr, info);
    }
    if (length > info->charCount) {
        memset(info->unicode + info->charCount, 0,
                sizeof(Mox_UniChar) * static_cast<size_t>(length - info->charCount));
    }
    info->charCount = length;
    info->unicode[length] = 0;
    info->hasUnicode = 1;
    return true;
}

extern "C" void Mox_SetObjLength(Mox_Obj *objPtr, int length)
{
    if (length < 0) {
        Mox_Panic("Mox_SetObjLength: negative length requested: %d (integer overflow?)", length);
    }
    MoxCheckUnshared(objPtr, "Mox_SetObjLength");
    (void)SetLength(objPtr, length, false);
}

// 1 on success; 0 for a negative length or when memory runs out.
extern "C" int Mox_AttemptSetObjLength(Mox_Obj *objPtr, int length)
{
    MoxCheckUnshared(objPtr, "Mox_AttemptSetObjLength");
    if (length < 0) {
        return 0;
    }
    return SetLength(objPtr, length, true) ? 1 : 0;
}

// ---- appending -----------------------------------------------------------------------

static void AppendTextToUnicodeRep(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    ExtendUnicodeWithText(objPtr, bytes, numBytes, -1);
    DropStringForm(objPtr);
}

// Appends bytes to the string form, which must exist; bytes may lie inside it.
static void AppendTextToUtfRep(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    if (numBytes == 0) {
        return;
    }
    StringInfo *info = GetStringInfo(objPtr);
    int64_t newLength = static_cast<int64_t>(objPtr->length) + numBytes;
    if (newLength > MOX_MAX_BYTES) {
        MoxPanicMaxSize();
    }
    info->charCount = -1;
    info->hasUnicode = 0;
    if (newLength > info->utfAllocated || objPtr->stringRep == moxEmptyStringRep) {
        ptrdiff_t offset = -1;
        if (PointsInto(bytes, objPtr->stringRep, static_cast<size_t>(objPtr->length))) {
            offset = bytes - objPtr->stringRep;
        }
        GrowStringBuffer(objPtr, static_cast<int>(newLength));
        if (offset >= 0) {
            bytes = objPtr->stringRep + offset;
        }
    }
    memmove(objPtr->stringRep + objPtr->length, bytes, static_cast<size_t>(numBytes));
    objPtr->length = static_cast<int>(newLength);
    objPtr->stringRep[newLength] = '\0';
}

// Converts to "string" and appends bytes to whichever form holds the value.
static void AppendTextToObj(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    StringInfo *info = ToStringInfo(objPtr);
    if (info->hasUnicode && info->charCount > 0) {
        AppendTextToUnicodeRep(objPtr, bytes, numBytes);
        return;
    }
    Mox_GetString(objPtr);  // a 16-bit array of no characters leaves no string form
    AppendTextToUtfRep(objPtr, bytes, numBytes);
}

extern "C" void Mox_AppendLimitedToObj(Mox_Obj *objPtr, const char *bytes, int length, int limit,
        const char *ellipsis)
{
    MoxCheckUnshared(objPtr, "Mox_AppendLimitedToObj");
    length = TextLength(bytes, length);
    if (length == 0) {
        return;
    }
    if (length <= limit) {
        AppendTextToObj(objPtr, bytes, length);
        return;
    }
    if (ellipsis == nullptr) {
        ellipsis = "...";
    }
    int ellipsisLength = TextLength(ellipsis, -1);
    // An ellipsis longer than the limit leaves no room for text at all.
    int room = limit > ellipsisLength ? limit - ellipsisLength : 0;
    int toCopy = PrefixWithin(bytes, length, room);
    if (toCopy > 0) {
        AppendTextToObj(objPtr, bytes, toCopy);
    }
    if (ellipsisLength > 0) {
        AppendTextToObj(objPtr, ellipsis, ellipsisLength);
    }
}

extern "C" void Mox_AppendToObj(Mox_Obj *objPtr, const char *bytes, int length)
{
    Mox_AppendLimitedToObj(objPtr, bytes, length, MOX_MAX_BYTES, nullptr);
}

// Appends units to the 16-bit array, which must exist; unicode may lie inside it.
static void AppendUnicodeToUnicodeRep(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars)
{
    StringInfo *info = GetStringInfo(objPtr);
    int64_t needed = static_cast<int64_t>(info->charCount) + numChars;
    if (needed > MOX_MAX_UNICHARS) {
        PanicMaxChars();
    }
    if (needed > info->unicodeCapacity) {
        ptrdiff_t offset = -1;
        if (PointsInto(unicode, info->unicode, sizeof(Mox_UniChar) * static_cast<size_t>(info->charCount))) {
            offset = unicode - info->unicode;
        }
        info = GrowUnicodeBuffer(objPtr, static_cast<int>(needed));
        if (offset >= 0) {
            unicode = info->unicode + offset;
        }
    }
    memmove(info->unicode + info->charCount, unicode, sizeof(Mox_UniChar) * static_cast<size_t>(numChars));
    info->unicode[needed] = 0;
    info->charCount = static_cast<int>(needed);
    DropStringForm(objPtr);
}

// Encodes units onto the end of the string form, which must exist.
static void AppendUnicodeToUtfRep(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars)
{
    StringInfo *info = GetStringInfo(objPtr);
    int oldCount = info->charCount;
    int64_t newLength = objPtr->length + EncodedSize(unicode, numChars);
    if (newLength > MOX_MAX_BYTES) {
        MoxPanicMaxSize();
    }
    if (newLength > info->utfAllocated || objPtr->stringRep == moxEmptyStringRep) {
        GrowStringBuffer(objPtr, static_cast<int>(newLength));
    }
    EncodeChars(unicode, numChars, objPtr->stringRep + objPtr->length);
    objPtr->length = static_cast<int>(newLength);
    objPtr->stringRep[newLength] = '\0';
    info->charCount = oldCount >= 0 ? oldCount + numChars : -1;
}

extern "C" void Mox_AppendUnicodeToObj(Mox_Obj *objPtr, const Mox_UniChar *unicode, int numChars)
{
    MoxCheckUnshared(objPtr, "Mox_AppendUnicodeToObj");
    numChars = UnicodeCount(unicode, numChars);
    if (numChars == 0) {
        return;
    }
    StringInfo *info = ToStringInfo(objPtr);
    if (info->hasUnicode) {
        AppendUnicodeToUnicodeRep(objPtr, unicode, numChars);
    } else {
        AppendUnicodeToUtfRep(objPtr, unicode, numChars);
    }
}

// Appends the other value's text (or bytes, between pure byte arrays).
// appendObjPtr may be objPtr itself: its text is then doubled.
extern "C" void Mox_AppendObjToObj(Mox_Obj *objPtr, Mox_Obj *appendObjPtr)
{
    MoxCheckUnshared(objPtr, "Mox_AppendObjToObj");
    // Text onto text, the usual `append`: neither needs converting.
    if (objPtr->type == &moxStringType && objPtr->stringRep != nullptr && appendObjPtr->stringRep != nullptr
            && !GetStringInfo(objPtr)->hasUnicode) {
        StringInfo *info = GetStringInfo(objPtr);
        int oldCount = info->charCount;
        int appendCount = appendObjPtr->type == &moxStringType ? GetStringInfo(appendObjPtr)->charCount : -1;
        int numBytes = appendObjPtr->length;
        if (numBytes > 0 && objPtr->length + static_cast<int64_t>(numBytes) <= info->utfAllocated
                && objPtr->stringRep != moxEmptyStringRep) {
            // Within the reservation; the two texts cannot overlap, even
            // when a value is appended to itself.
            memcpy(objPtr->stringRep + objPtr->length, appendObjPtr->stringRep, static_cast<size_t>(numBytes));
            objPtr->length += numBytes;
            objPtr->stringRep[objPtr->length] = '\0';
            info->charCount = -1;
        } else {
            AppendTextToUtfRep(objPtr, appendObjPtr->stringRep, numBytes);
        }
        if (oldCount >= 0 && appendCount >= 0) {
            GetStringInfo(objPtr)->charCount = oldCount + appendCount;
        }
        return;
    }
    if (appendObjPtr->stringRep == moxEmptyStringRep) {
        return;
    }
    if ((MoxIsPureByteArray(objPtr) || objPtr->stringRep == moxEmptyStringRep) && MoxIsPureByteArray(appendObjPtr)) {
        int appendLength;
        int length;
        const unsigned char *bytes = Mox_GetByteArrayFromObj(appendObjPtr, &appendLength);
        Mox_GetByteArrayFromObj(objPtr, &length);
        if (static_cast<int64_t>(length) + appendLength > MOX_MAX_BYTES) {
            MoxPanicMaxSize();
        }
        MoxAppendBytesToByteArray(objPtr, bytes, appendLength);
        return;
    }
    int appendCount = -1;
    if (appendObjPtr->type == &moxStringType) {
        appendCount = GetStringInfo(appendObjPtr)->charCount;
    }
    StringInfo *info = ToStringInfo(objPtr);
    if (info->hasUnicode) {
        if (appendObjPtr->type == &moxStringType) {
            int numChars;
            const Mox_UniChar *unicode = Mox_GetUnicodeFromObj(appendObjPtr, &numChars);
            if (numChars > 0) {
                AppendUnicodeToUnicodeRep(objPtr, unicode, numChars);
            }
        } else {
            int numBytes;
            const char *bytes = Mox_GetStringFromObj(appendObjPtr, &numBytes);
            if (numBytes > 0) {
                AppendTextToUnicodeRep(objPtr, bytes, numBytes);
            }
        }
        return;
    }
    int oldCount = info->charCount;
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(appendObjPtr, &numBytes);
    AppendTextToUtfRep(objPtr, bytes, numBytes);
    if (oldCount >= 0 && appendCount >= 0) {
        GetStringInfo(objPtr)->charCount = oldCount + appendCount;
    }
}

extern "C" void Mox_AppendStringsToObjVA(Mox_Obj *objPtr, va_list argList)
{
    MoxCheckUnshared(objPtr, "Mox_AppendStringsToObjVA");
    for (;;) {
        const char *bytes = va_arg(argList, const char *);
        if (bytes == nullptr) {
            break;
        }
        Mox_AppendLimitedToObj(objPtr, bytes, -1, MOX_MAX_BYTES, nullptr);
    }
}

extern "C" void Mox_AppendStringsToObj(Mox_Obj *objPtr, ...)
{
    va_list argList;
    va_start(argList, objPtr);
    Mox_AppendStringsToObjVA(objPtr, argList);
    va_end(argList);
}

// ---- reversing ---------------------------------------------------------------------

static void ReverseBytes(char *start, char *end)
{
    while (start < --end) {
        char byte = *start;
        *start++ = *end;
        *end = byte;
    }
}

// Reverses text in place, character by character: each multi-byte character
// is reversed first so that reversing the whole restores its byte order.
static int ReverseText(char *text, int numBytes, bool mayHaveMultiByte)
{
    char *end = text + numBytes;
    int numChars = numBytes;
    if (mayHaveMultiByte) {
        numChars = 0;
        for (char *src = text; src < end; numChars++) {
            Mox_UniChar ch;
            int step = DecodeWithin(src, end, &ch);
            if (step > 1) {
                ReverseBytes(src, src + step);
            }
            src += step;
        }
    }
    ReverseBytes(text, end);
    return numChars;
}

Mox_Obj *MoxStringObjReverse(Mox_Obj *objPtr)
{
    if (MoxIsPureByteArray(objPtr)) {
        int length;
        unsigned char *bytes = Mox_GetByteArrayFromObj(objPtr, &length);
        if (Mox_IsShared(objPtr)) {
            objPtr = Mox_NewByteArrayObj(bytes, length);
            bytes = Mox_GetByteArrayFromObj(objPtr, nullptr);
        }
        ReverseBytes(reinterpret_cast<char *>(bytes), reinterpret_cast<char *>(bytes) + length);
        return objPtr;
    }
    StringInfo *info = ToStringInfo(objPtr);
    if (info->hasUnicode) {
        if (Mox_IsShared(objPtr)) {
            objPtr = Mox_NewUnicodeObj(info->unicode, info->charCount);
            info = GetStringInfo(objPtr);
        }
        for (int i = 0, j = info->charCount - 1; i < j; i++, j--) {
            Mox_UniChar ch = info->unicode[i];
            info->unicode[i] = info->unicode[j];
            info->unicode[j] = ch;
        }
        if (objPtr->stringRep == nullptr || objPtr->length == 0) {
            return objPtr;
        }
    } else if (Mox_IsShared(objPtr)) {
        objPtr = Mox_NewStringObj(objPtr->stringRep, objPtr->length);
        info = ToStringInfo(objPtr);
    }
    bool mayHaveMultiByte = info->charCount < 0 || info->charCount < objPtr->length;
    int numChars = ReverseText(objPtr->stringRep, objPtr->length, mayHaveMultiByte);
    if (!info->hasUnicode) {
        info->charCount = numChars;
    }
    return objPtr;
}

// ---- formatting ------------------------------------------------------------------------
//
// One engine serves both front ends: C variable arguments (Mox_ObjPrintf and
// friends) and values (Mox_AppendFormatToObj, behind the format command). The
// engine parses each field and asks its argument source for the operand by
// kind; numeric fields are printed by the C library so that the text is the
// C library's. Widths and precisions of %s and %c count characters.

namespace {

enum class FormatError {
    None,
    BadField,        // unknown conversion character
    Unterminated,    // the format ends inside a field
    NotEnoughArgs,
    MixedPositions,  // "%n$" and "%" fields in one format
    BadPosition,     // "%n$" outside the arguments
    TooLarge,        // the result would pass MOX_MAX_BYTES
    BadValue,        // the source has left its own message
};

// Big is "L": long double for C callers' floats, and for integers what "ll" is.
enum class ArgSize : uint8_t { Default, Char, Short, Long, LongLong, SizeT, IntMax, PtrDiff, Big };

struct FormatSpec {
    bool leftAlign = false;
    bool showSign = false;
    bool spaceSign = false;
    bool zeroPad = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;  // none
    ArgSize size = ArgSize::Default;
    char conversion = 0;
};

// Formatted text gathers here and reaches the value in one append, so a
// failed format leaves the value as it was.
struct FormatBuffer {
    char *text;
    int64_t length = 0;
    int64_t capacity;
    char inlineSpace[200];

    FormatBuffer() : text(inlineSpace), capacity(sizeof inlineSpace) {}
    ~FormatBuffer()
    {
        if (text != inlineSpace) {
            Mox_Free(text);
        }
    }
    FormatBuffer(const FormatBuffer &) = delete;
    FormatBuffer &operator=(const FormatBuffer &) = delete;

    // Room for numBytes more bytes and a NUL; null when the total would pass
    // MOX_MAX_BYTES.
    char *Reserve(int64_t numBytes)
    {
        int64_t needed = length + numBytes;
        if (numBytes < 0 || needed > MOX_MAX_BYTES) {
            return nullptr;
        }
        if (needed >= capacity) {
            int64_t newCapacity = std::min<int64_t>(2 * needed, static_cast<int64_t>(MOX_MAX_BYTES) + 1);
            char *old = text == inlineSpace ? nullptr : text;
            char *grown = static_cast<char *>(Mox_Realloc(old, static_cast<size_t>(newCapacity)));
            if (old == nullptr) {
                memcpy(grown, inlineSpace, static_cast<size_t>(length));
            }
            text = grown;
            capacity = newCapacity;
        }
        return text + length;
    }
    bool Append(const char *bytes, int64_t numBytes)
    {
        char *dst = Reserve(numBytes);
        if (dst == nullptr) {
            return false;
        }
        memcpy(dst, bytes, static_cast<size_t>(numBytes));
        length += numBytes;
        return true;
    }
};

}  // namespace

// Reads a decimal field number; false when it passes INT_MAX.
static bool ParseNumber(const char *&p, int *valuePtr)
{
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    *valuePtr = static_cast<int>(value);
    return true;
}

static void ParseFlags(const char *&p, FormatSpec &spec)
{
    for (;; p++) {
        switch (*p) {
        case '-': spec.leftAlign = true; break;
        case '+': spec.showSign = true; break;
        case ' ': spec.spaceSign = true; break;
        case '0': spec.zeroPad = true; break;
        case '#': spec.alternate = true; break;
        default: return;
        }
    }
}

static void ParseSize(const char *&p, FormatSpec &spec)
{
    switch (*p) {
    case 'h':
        spec.size = p[1] == 'h' ? ArgSize::Char : ArgSize::Short;
        p += spec.size == ArgSize::Char ? 2 : 1;
        break;
    case 'l':
        spec.size = p[1] == 'l' ? ArgSize::LongLong : ArgSize::Long;
        p += spec.size == ArgSize::LongLong ? 2 : 1;
        break;
    case 'z': spec.size = ArgSize::SizeT; p++; break;
    case 'j':
    case 'q': spec.size = ArgSize::IntMax; p++; break;
    case 't': spec.size = ArgSize::PtrDiff; p++; break;
    case 'L': spec.size = ArgSize::Big; p++; break;
    default: break;
    }
}

// Parses one field after its "%". positional tracks whether the format uses
// "%n$" fields (1), plain ones (0) or has not shown yet (-1).
template <class Source>
static FormatError ParseSpec(const char *&p, FormatSpec &spec, Source &source, int &positional)
{
    const char *q = p;
    int position = 0;
    bool isPositional = false;
    if (*q >= '0' && *q <= '9' && ParseNumber(q, &position) && *q == '$') {
        isPositional = true;
        p = q + 1;
    }
    if (positional >= 0 && positional != static_cast<int>(isPositional)) {
        return FormatError::MixedPositions;
    }
    positional = isPositional;
    if (isPositional && !source.Select(position)) {
        return FormatError::BadPosition;
    }
    ParseFlags(p, spec);
    if (*p == '*') {
        p++;
        FormatError error = source.Star(&spec.width);
        if (error != FormatError::None) {
            return error;
        }
        if (spec.width < 0) {
            if (spec.width == INT_MIN) {
                return FormatError::TooLarge;
            }
            spec.leftAlign = true;
            spec.width = -spec.width;
        }
    } else if (!ParseNumber(p, &spec.width)) {
        return FormatError::TooLarge;
    }
    if (*p == '.') {
        p++;
        if (*p == '*') {
            p++;
            FormatError error = source.Star(&spec.precision);
            if (error != FormatError::None) {
                return error;
            }
            if (spec.precision < 0) {
                spec.precision = -1;  // as if none was given
            }
        } else if (!ParseNumber(p, &spec.precision)) {
            return FormatError::TooLarge;
        }
    }
    ParseSize(p, spec);
    if (*p == '\0') {
        return FormatError::Unterminated;
    }
    spec.conversion = *p++;
    if (strchr("dioubxXcsfeEgGaAp", spec.conversion) == nullptr) {
        return FormatError::BadField;
    }
    return FormatError::None;
}

// "%" flags "*.*" length conversion, for the C library.
static void BuildLibraryFormat(const FormatSpec &spec, const char *lengthModifier, char *cFormat)
{
    *cFormat++ = '%';
    if (spec.leftAlign) *cFormat++ = '-';
    if (spec.showSign) *cFormat++ = '+';
    if (spec.spaceSign) *cFormat++ = ' ';
    if (spec.zeroPad) *cFormat++ = '0';
    if (spec.alternate) *cFormat++ = '#';
    *cFormat++ = '*';
    *cFormat++ = '.';
    *cFormat++ = '*';
    while (*lengthModifier != '\0') {
        *cFormat++ = *lengthModifier++;
    }
    *cFormat++ = spec.conversion;
    *cFormat = '\0';
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // built by BuildLibraryFormat from a parsed field
template <class T>
static bool EmitWithLibrary(FormatBuffer &out, const FormatSpec &spec, const char *lengthModifier, T value)
{
    if (std::max(spec.width, spec.precision) > MOX_MAX_BYTES - out.length) {
        return false;  // refused before the library spends time padding
    }
    char cFormat[16];
    BuildLibraryFormat(spec, lengthModifier, cFormat);
    char small[64];
    int numBytes = snprintf(small, sizeof small, cFormat, spec.width, spec.precision, value);
    if (numBytes < 0) {
        return false;
    }
    if (numBytes < static_cast<int>(sizeof small)) {
        return out.Append(small, numBytes);
    }
    char *dst = out.Reserve(numBytes);
    if (dst == nullptr) {
        return false;
    }
    snprintf(dst, static_cast<size_t>(numBytes) + 1, cFormat, spec.width, spec.precision, value);
    out.length += numBytes;
    return true;
}

static bool EmitPointer(FormatBuffer &out, const FormatSpec &spec, const void *pointer)
{
    const char *cFormat = spec.leftAlign ? "%-*p" : "%*p";
    int numBytes = snprintf(nullptr, 0, cFormat, spec.width, pointer);
    char *dst = numBytes >= 0 ? out.Reserve(numBytes) : nullptr;
    if (dst == nullptr) {
        return false;
    }
    snprintf(dst, static_cast<size_t>(numBytes) + 1, cFormat, spec.width, pointer);
    out.length += numBytes;
    return true;
}
#pragma GCC diagnostic pop

// Text padded to the width in characters; a precision keeps at most that
// many characters.
static bool EmitText(FormatBuffer &out, const FormatSpec &spec, const char *bytes, int numBytes)
{
    if (spec.width == 0 && spec.precision < 0) {
        return out.Append(bytes, numBytes);
    }
    const char *end = bytes + numBytes;
    int numChars = 0;
    const char *src = bytes;
    while (src < end && (spec.precision < 0 || numChars < spec.precision)) {
        Mox_UniChar ch;
        src += DecodeWithin(src, end, &ch);
        numChars++;
    }
    int64_t padding = spec.width > numChars ? spec.width - numChars : 0;
    int64_t numKept = src - bytes;
    char *dst = out.Reserve(padding + numKept);  // the whole field at once: an oversized one fails here
    if (dst == nullptr) {
        return false;
    }
    char fill = spec.zeroPad && !spec.leftAlign ? '0' : ' ';
    char *text = spec.leftAlign ? dst : dst + padding;
    memset(spec.leftAlign ? dst + numKept : dst, fill, static_cast<size_t>(padding));
    memcpy(text, bytes, static_cast<size_t>(numKept));
    out.length += padding + numKept;
    return true;
}

static bool EmitChar(FormatBuffer &out, const FormatSpec &spec, int ch)
{
    char buffer[MOX_UTF_MAX];
    int numBytes = Mox_UniCharToUtf(ch, buffer);
    FormatSpec whole = spec;
    whole.precision = -1;
    return EmitText(out, whole, buffer, numBytes);
}

static inline bool IsPlainField(const FormatSpec &spec)
{
    return !spec.leftAlign && !spec.showSign && !spec.spaceSign && !spec.zeroPad && !spec.alternate
            && spec.width == 0 && spec.precision < 0;
}

// "%d" and "%u" without flags, width or precision, the commonest fields of
// messages, are written without the library.
static bool EmitPlainDecimal(FormatBuffer &out, uint64_t magnitude, bool isNegative)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (isNegative) {
        *--p = '-';
    }
    return out.Append(p, end - p);
}

static int RadixOf(char conversion)
{
    switch (conversion) {
    case 'o': return 8;
    case 'x':
    case 'X': return 16;
    case 'b': return 2;
    default: return 10;
    }
}

// An integer field from its magnitude's digits, with the C library's rules
// for flags, width and precision; used where the library has no conversion
// ("%b") or no argument type (integers of any size).
static bool EmitDigits(FormatBuffer &out, const FormatSpec &spec, bool isNegative, const char *digits, int64_t numDigits)
{
    char conversion = spec.conversion;
    bool isZero = numDigits == 1 && digits[0] == '0';
    if (isZero && spec.precision == 0) {
        numDigits = 0;
    }
    char prefix[3];
    int prefixLength = 0;
    bool isSigned = conversion == 'd' || conversion == 'i';
    if (isNegative) {
        prefix[prefixLength++] = '-';
    } else if (isSigned && spec.showSign) {
        prefix[prefixLength++] = '+';
    } else if (isSigned && spec.spaceSign) {
        prefix[prefixLength++] = ' ';
    }
    int64_t zeros = spec.precision > numDigits ? spec.precision - numDigits : 0;
    if (spec.alternate && !isZero && (conversion == 'x' || conversion == 'X' || conversion == 'b')) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = conversion;
    } else if (spec.alternate && conversion == 'o' && zeros == 0 && (numDigits == 0 || digits[0] != '0')) {
        zeros = 1;
    }
    int64_t fieldLength = prefixLength + zeros + numDigits;
    int64_t padding = spec.width > fieldLength ? spec.width - fieldLength : 0;
    if (spec.zeroPad && !spec.leftAlign && spec.precision < 0) {
        zeros += padding;
        padding = 0;
    }
    char *dst = out.Reserve(padding + prefixLength + zeros + numDigits);
    if (dst == nullptr) {
        return false;
    }
    if (!spec.leftAlign) {
        memset(dst, ' ', static_cast<size_t>(padding));
        dst += padding;
    }
    memcpy(dst, prefix, static_cast<size_t>(prefixLength));
    dst += prefixLength;
    memset(dst, '0', static_cast<size_t>(zeros));
    dst += zeros;
    memcpy(dst, digits, static_cast<size_t>(numDigits));
    dst += numDigits;
    if (spec.leftAlign) {
        memset(dst, ' ', static_cast<size_t>(padding));
    }
    out.length += padding + prefixLength + zeros + numDigits;
    return true;
}

static bool EmitMagnitude(FormatBuffer &out, const FormatSpec &spec, bool isNegative, uint64_t magnitude)
{
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char *digitSet = spec.conversion == 'X' ? upper : lower;
    unsigned radix = static_cast<unsigned>(RadixOf(spec.conversion));
    char digits[64];
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = digitSet[magnitude % radix];
        magnitude /= radix;
    } while (magnitude != 0);
    return EmitDigits(out, spec, isNegative, p, end - p);
}

// Consumes big (clears it).
static bool EmitBignum(FormatBuffer &out, const FormatSpec &spec, mp_int *big)
{
    bool isNegative = mp_isneg(big);
    int radix = RadixOf(spec.conversion);
    int size = 0;
    bool fits = false;
    if (mp_abs(big, big) == MP_OKAY && mp_radix_size(big, radix, &size) == MP_OKAY && size <= MOX_MAX_BYTES) {
        char *digits = static_cast<char *>(Mox_Alloc(static_cast<size_t>(size)));
        size_t written = 0;
        if (mp_to_radix(big, digits, static_cast<size_t>(size), &written, radix) == MP_OKAY) {
            if (spec.conversion != 'X') {
                for (size_t i = 0; i < written; i++) {
                    digits[i] = static_cast<char>(tolower(static_cast<unsigned char>(digits[i])));
                }
            }
            fits = EmitDigits(out, spec, isNegative, digits, static_cast<int64_t>(written) - 1);
        }
        Mox_Free(digits);
    }
    mp_clear(big);
    return fits;
}

template <class Source>
static FormatError EmitInteger(FormatBuffer &out, const FormatSpec &spec, Source &source)
{
    mp_int big;
    bool isBig = false;
    bool fits = true;
    if (spec.conversion == 'd' || spec.conversion == 'i') {
        int64_t value = 0;
        FormatError error = source.Signed(spec, &value, &big, &isBig);
        if (error != FormatError::None) {
            return error;
        }
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        if (isBig) {
            fits = EmitBignum(out, spec, &big);
        } else if (IsPlainField(spec)) {
            fits = EmitPlainDecimal(out, magnitude, value < 0);
        } else {
            fits = EmitWithLibrary(out, spec, "ll", static_cast<long long>(value));
        }
    } else {
        uint64_t value = 0;
        FormatError error = source.Unsigned(spec, &value, &big, &isBig);
        if (error != FormatError::None) {
            return error;
        }
        if (isBig) {
            fits = EmitBignum(out, spec, &big);
        } else if (spec.conversion == 'b') {
            fits = EmitMagnitude(out, spec, false, value);
        } else if (spec.conversion == 'u' && IsPlainField(spec)) {
            fits = EmitPlainDecimal(out, value, false);
        } else {
            fits = EmitWithLibrary(out, spec, "ll", static_cast<unsigned long long>(value));
        }
    }
    return fits ? FormatError::None : FormatError::TooLarge;
}

template <class Source>
static FormatError EmitField(FormatBuffer &out, const FormatSpec &spec, Source &source)
{
    FormatError error = FormatError::None;
    bool fits = true;
    switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'b':
    case 'x':
    case 'X':
        return EmitInteger(out, spec, source);
    case 'c': {
        int ch = 0;
        error = source.Char(&ch);
        if (error == FormatError::None) {
            fits = EmitChar(out, spec, ch);
        }
        break;
    }
    case 's': {
        const char *bytes = nullptr;
        int numBytes = 0;
        error = source.Text(spec, &bytes, &numBytes);
        if (error == FormatError::None) {
            fits = EmitText(out, spec, bytes, numBytes);
        }
        break;
    }
    case 'p': {
        const void *pointer = nullptr;
        error = source.Pointer(&pointer);
        if (error == FormatError::None) {
            fits = EmitPointer(out, spec, pointer);
        }
        break;
    }
    default: {
        double value = 0.0;
        error = source.Double(spec, &value);
        if (error == FormatError::None) {
            fits = EmitWithLibrary(out, spec, "", value);
        }
        break;
    }
    }
    if (error != FormatError::None) {
        return error;
    }
    return fits ? FormatError::None : FormatError::TooLarge;
}

// On an unknown conversion, *badFieldPtr is left at its character.
template <class Source>
static FormatError FormatInto(FormatBuffer &out, const char *format, Source &source,
        const char **badFieldPtr = nullptr)
{
    int positional = -1;
    const char *p = format;
    while (*p != '\0') {
        const char *run = p;
        while (*p != '\0' && *p != '%') {
            p++;
        }
        if (!out.Append(run, p - run)) {
            return FormatError::TooLarge;
        }
        if (*p == '\0') {
            break;
        }
        p++;
        if (*p == '%') {
            p++;
            if (!out.Append("%", 1)) {
                return FormatError::TooLarge;
            }
            continue;
        }
        FormatSpec spec;
        FormatError error = ParseSpec(p, spec, source, positional);
        if (error == FormatError::None) {
            error = EmitField(out, spec, source);
        }
        if (error != FormatError::None) {
            if (error == FormatError::BadField && badFieldPtr != nullptr) {
                *badFieldPtr = p - 1;
            }
            return error;
        }
    }
    return FormatError::None;
}

static void AppendFormatted(Mox_Obj *objPtr, const FormatBuffer &out)
{
    if (out.length > 0) {
        AppendTextToObj(objPtr, out.text, static_cast<int>(out.length));
    }
}

// ---- C variable arguments ----------------------------------------------------------------

namespace {

// Reads operands from a copy of the caller's argument list. With collected
// set (a list value), each operand is also added to it, for the failure
// message.
struct VaArgSource {
    va_list args;
    Mox_Obj *collected;

    VaArgSource(va_list argList, Mox_Obj *collectedObj) : collected(collectedObj) { va_copy(args, argList); }
    ~VaArgSource() { va_end(args); }
    VaArgSource(const VaArgSource &) = delete;
    VaArgSource &operator=(const VaArgSource &) = delete;

    void Collect(const char *text, int numBytes = -1)
    {
        if (collected != nullptr) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, collected, Mox_NewStringObj(text, numBytes)));
        }
    }
    void CollectNumber(long long value, bool isSigned)
    {
        if (collected != nullptr) {
            char buffer[32];
            snprintf(buffer, sizeof buffer, isSigned ? "%lld" : "%llu", value);
            Collect(buffer);
        }
    }

    bool Select(int) { return false; }  // C callers have no use for "%n$"
    FormatError Star(int *valuePtr)
    {
        *valuePtr = va_arg(args, int);
        CollectNumber(*valuePtr, true);
        return FormatError::None;
    }
    FormatError Signed(const FormatSpec &spec, int64_t *valuePtr, mp_int *, bool *isBigPtr)
    {
        *isBigPtr = false;
        switch (spec.size) {
        case ArgSize::Default: *valuePtr = va_arg(args, int); break;
        case ArgSize::Char: *valuePtr = static_cast<signed char>(va_arg(args, int)); break;
        case ArgSize::Short: *valuePtr = static_cast<short>(va_arg(args, int)); break;
        case ArgSize::Long: *valuePtr = va_arg(args, long); break;
        case ArgSize::LongLong:
        case ArgSize::Big: *valuePtr = va_arg(args, long long); break;
        case ArgSize::SizeT: *valuePtr = va_arg(args, ptrdiff_t); break;
        case ArgSize::IntMax: *valuePtr = va_arg(args, intmax_t); break;
        case ArgSize::PtrDiff: *valuePtr = va_arg(args, ptrdiff_t); break;
        }
        CollectNumber(*valuePtr, true);
        return FormatError::None;
    }
    FormatError Unsigned(const FormatSpec &spec, uint64_t *valuePtr, mp_int *, bool *isBigPtr)
    {
        *isBigPtr = false;
        switch (spec.size) {
        case ArgSize::Default: *valuePtr = va_arg(args, unsigned int); break;
        case ArgSize::Char: *valuePtr = static_cast<unsigned char>(va_arg(args, unsigned int)); break;
        case ArgSize::Short: *valuePtr = static_cast<unsigned short>(va_arg(args, unsigned int)); break;
        case ArgSize::Long: *valuePtr = va_arg(args, unsigned long); break;
        case ArgSize::LongLong:
        case ArgSize::Big: *valuePtr = va_arg(args, unsigned long long); break;
        case ArgSize::SizeT: *valuePtr = va_arg(args, size_t); break;
        case ArgSize::IntMax: *valuePtr = va_arg(args, uintmax_t); break;
        case ArgSize::PtrDiff: *valuePtr = static_cast<uint64_t>(va_arg(args, ptrdiff_t)); break;
        }
        CollectNumber(static_cast<long long>(*valuePtr), false);
        return FormatError::None;
    }
    FormatError Char(int *chPtr)
    {
        *chPtr = va_arg(args, int);
        CollectNumber(*chPtr, true);
        return FormatError::None;
    }
    // A precision counts bytes, as in C: the text is read no further than it,
    // and a character the precision would split is left out whole.
    FormatError Text(const FormatSpec &spec, const char **bytesPtr, int *numBytesPtr)
    {
        const char *bytes = va_arg(args, const char *);
        if (bytes == nullptr) {
            bytes = "(null)";
        }
        size_t numBytes = spec.precision >= 0 ? strnlen(bytes, static_cast<size_t>(spec.precision)) : strlen(bytes);
        if (numBytes > static_cast<size_t>(MOX_MAX_BYTES)) {
            return FormatError::TooLarge;
        }
        int length = static_cast<int>(numBytes);
        if (spec.precision >= 0 && length == spec.precision) {
            length = CompletePrefix(bytes, length);
        }
        *bytesPtr = bytes;
        *numBytesPtr = length;
        Collect(bytes, length);
        return FormatError::None;
    }
    FormatError Pointer(const void **pointerPtr)
    {
        *pointerPtr = va_arg(args, void *);
        if (collected != nullptr) {
            char buffer[32];
            snprintf(buffer, sizeof buffer, "%p", *pointerPtr);
            Collect(buffer);
        }
        return FormatError::None;
    }
    FormatError Double(const FormatSpec &spec, double *valuePtr)
    {
        *valuePtr = spec.size == ArgSize::Big ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
        if (collected != nullptr) {
            char buffer[32];
            snprintf(buffer, sizeof buffer, "%.17g", *valuePtr);
            Collect(buffer);
        }
        return FormatError::None;
    }

    // numBytes without a trailing sequence whose lead byte announces
    // continuation bytes that lie beyond numBytes.
    static int CompletePrefix(const char *bytes, int numBytes)
    {
        const char *src = bytes;
        const char *end = bytes + numBytes;
        while (src < end) {
            int announced = AnnouncedBytes(static_cast<unsigned char>(*src));
            if (announced > end - src) {
                const char *next = src + 1;
                while (next < end && (static_cast<unsigned char>(*next) & 0xC0) == 0x80) {
                    next++;
                }
                if (next == end) {
                    return static_cast<int>(src - bytes);  // cut inside this character
                }
            }
            Mox_UniChar ch;
            src += DecodeWithin(src, end, &ch);
        }
        return numBytes;
    }
};

}  // namespace

static void AppendFormatFailure(Mox_Obj *objPtr, const char *format, va_list argList)
{
    Mox_Obj *collectedObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(collectedObj);
    {
        FormatBuffer scratch;
        VaArgSource source(argList, collectedObj);
        (void)FormatInto(scratch, format, source);
    }
    Mox_AppendStringsToObj(objPtr, "Unable to format \"", format, "\" with supplied arguments: ",
            Mox_GetString(collectedObj), static_cast<char *>(nullptr));
    Mox_DecrRefCount(collectedObj);
}

extern "C" void Mox_AppendPrintfToObjVA(Mox_Obj *objPtr, const char *format, va_list argList)
{
    MoxCheckUnshared(objPtr, "Mox_AppendFormatToObj");
    FormatBuffer out;
    FormatError error;
    {
        VaArgSource source(argList, nullptr);
        error = FormatInto(out, format, source);
    }
    if (error == FormatError::None) {
        AppendFormatted(objPtr, out);
    } else {
        AppendFormatFailure(objPtr, format, argList);
    }
}

extern "C" void Mox_AppendPrintfToObj(Mox_Obj *objPtr, const char *format, ...)
{
    va_list argList;
    va_start(argList, format);
    Mox_AppendPrintfToObjVA(objPtr, format, argList);
    va_end(argList);
}

// New value, refCount 0.
extern "C" Mox_Obj *Mox_ObjPrintfVA(const char *format, va_list argList)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    Mox_AppendPrintfToObjVA(objPtr, format, argList);
    return objPtr;
}

extern "C" Mox_Obj *Mox_ObjPrintf(const char *format, ...)
{
    va_list argList;
    va_start(argList, format);
    Mox_Obj *objPtr = Mox_ObjPrintfVA(format, argList);
    va_end(argList);
    return objPtr;
}

// ---- values as arguments ---------------------------------------------------------------

namespace {

// Reads operands from values, for the format command: "%d" takes the low
// 32 bits of an integer, "%ld" all 64 and "%lld" the whole integer; "%n$"
// selects an argument.
struct ObjArgSource {
    Mox_Interp *interp;
    int objc;
    Mox_Obj *const *objv;
    int next = 0;

    bool Select(int position)
    {
        if (position < 1 || position > objc) {
            return false;
        }
        next = position - 1;
        return true;
    }
    FormatError NextObj(Mox_Obj **objPtrPtr)
    {
        if (next >= objc) {
            return FormatError::NotEnoughArgs;
        }
        *objPtrPtr = objv[next++];
        return FormatError::None;
    }
    FormatError Int(int *valuePtr)
    {
        Mox_Obj *argObj;
        FormatError error = NextObj(&argObj);
        if (error == FormatError::None && Mox_GetIntFromObj(interp, argObj, valuePtr) != MOX_OK) {
            error = FormatError::BadValue;
        }
        return error;
    }
    // The low 64 bits of an integer operand, two's complement, however large
    // it is; with big given, the whole integer instead (the caller clears it).
    FormatError Integer(int64_t *bitsPtr, mp_int *big)
    {
        Mox_Obj *argObj;
        FormatError error = NextObj(&argObj);
        if (error != FormatError::None) {
            return error;
        }
        if (big == nullptr && Mox_GetWideIntFromObj(nullptr, argObj, bitsPtr) == MOX_OK) {
            return FormatError::None;
        }
        mp_int value;
        if (Mox_GetBignumFromObj(interp, argObj, &value) != MOX_OK) {
            return FormatError::BadValue;
        }
        if (big != nullptr) {
            *big = value;
            return FormatError::None;
        }
        uint64_t magnitude = mp_get_mag_u64(&value);
        *bitsPtr = static_cast<int64_t>(mp_isneg(&value) ? 0 - magnitude : magnitude);
        mp_clear(&value);
        return FormatError::None;
    }
    FormatError Star(int *valuePtr) { return Int(valuePtr); }
    // "%ll" fields take integers of any size.
    FormatError Signed(const FormatSpec &spec, int64_t *valuePtr, mp_int *big, bool *isBigPtr)
    {
        *isBigPtr = spec.size == ArgSize::LongLong || spec.size == ArgSize::Big;
        if (*isBigPtr) {
            return Integer(nullptr, big);
        }
        FormatError error = Integer(valuePtr, nullptr);
        switch (spec.size) {
        case ArgSize::Default: *valuePtr = static_cast<int32_t>(*valuePtr); break;
        case ArgSize::Short: *valuePtr = static_cast<int16_t>(*valuePtr); break;
        case ArgSize::Char: *valuePtr = static_cast<int8_t>(*valuePtr); break;
        default: break;
        }
        return error;
    }
    FormatError Unsigned(const FormatSpec &spec, uint64_t *valuePtr, mp_int *big, bool *isBigPtr)
    {
        *isBigPtr = spec.size == ArgSize::LongLong || spec.size == ArgSize::Big;
        if (*isBigPtr) {
            return Integer(nullptr, big);
        }
        int64_t wide = 0;
        FormatError error = Integer(&wide, nullptr);
        switch (spec.size) {
        case ArgSize::Default: *valuePtr = static_cast<uint32_t>(wide); break;
        case ArgSize::Short: *valuePtr = static_cast<uint16_t>(wide); break;
        case ArgSize::Char: *valuePtr = static_cast<uint8_t>(wide); break;
        default: *valuePtr = static_cast<uint64_t>(wide); break;
        }
        return error;
    }
    FormatError Char(int *chPtr) { return Int(chPtr); }
    FormatError Text(const FormatSpec &, const char **bytesPtr, int *numBytesPtr)
    {
        Mox_Obj *argObj;
        FormatError error = NextObj(&argObj);
        if (error == FormatError::None) {
            *bytesPtr = Mox_GetStringFromObj(argObj, numBytesPtr);
        }
        return error;
    }
    FormatError Pointer(const void **) { return FormatError::BadField; }  // addresses are not values
    FormatError Double(const FormatSpec &, double *valuePtr)
    {
        Mox_Obj *argObj;
        FormatError error = NextObj(&argObj);
        if (error == FormatError::None && Mox_GetDoubleFromObj(interp, argObj, valuePtr) != MOX_OK) {
            error = FormatError::BadValue;
        }
        return error;
    }
};

}  // namespace

// Leaves the message and error code of a format failure in interp; a
// failed operand conversion has already left its own.
static void ReportFormatError(Mox_Interp *interp, FormatError error, const char *badField)
{
    if (interp == nullptr || error == FormatError::BadValue) {
        return;
    }
    Mox_Obj *messageObj = nullptr;
    const char *code = nullptr;
    switch (error) {
    case FormatError::BadField: {
        Mox_UniChar ch = 0;
        if (badField != nullptr) {
            Mox_UtfToUniChar(badField, &ch);
        }
        messageObj = Mox_ObjPrintf("bad field specifier \"%c\"", ch);
        code = "BADTYPE";
        break;
    }
    case FormatError::Unterminated:
        messageObj = Mox_NewStringObj("format string ended in middle of field specifier", -1);
        code = "INCOMPLETE";
        break;
    case FormatError::NotEnoughArgs:
        messageObj = Mox_NewStringObj("not enough arguments for all format specifiers", -1);
        code = "FIELDVARMISMATCH";
        break;
    case FormatError::MixedPositions:
        messageObj = Mox_NewStringObj("cannot mix \"%\" and \"%n$\" conversion specifiers", -1);
        code = "MIXEDSPECTYPES";
        break;
    case FormatError::BadPosition:
        messageObj = Mox_NewStringObj("\"%n$\" argument index out of range", -1);
        code = "INDEXRANGE";
        break;
    default:
        messageObj = Mox_ObjPrintf("max size for a Mox value (%d bytes) exceeded", MOX_MAX_BYTES);
        code = "TOOLARGE";
        break;
    }
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "FORMAT", code, static_cast<char *>(nullptr));
}

// MOX_OK with the text appended, or MOX_ERROR with the value unchanged and
// the message in interp (when given).
extern "C" int Mox_AppendFormatToObj(Mox_Interp *interp, Mox_Obj *objPtr, const char *format, int objc,
        Mox_Obj *const objv[])
{
    MoxCheckUnshared(objPtr, "Mox_AppendFormatToObj");
    FormatBuffer out;
    ObjArgSource source{interp, objc, objv};
    const char *badField = nullptr;
    FormatError error = FormatInto(out, format, source, &badField);
    if (error != FormatError::None) {
        ReportFormatError(interp, error, badField);
        return MOX_ERROR;
    }
    AppendFormatted(objPtr, out);
    return MOX_OK;
}

// New value (refCount 0), or null with the message in interp.
extern "C" Mox_Obj *Mox_Format(Mox_Interp *interp, const char *format, int objc, Mox_Obj *const objv[])
{
    Mox_Obj *objPtr = MoxNewObjInline();
    if (Mox_AppendFormatToObj(interp, objPtr, format, objc, objv) != MOX_OK) {
        Mox_DecrRefCount(objPtr);
        return nullptr;
    }
    return objPtr;
}
