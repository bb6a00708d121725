// moxBinary.cpp: the "bytearray" value type.
//
// A byte array holds one byte per character; text converts to it by keeping
// the low 8 bits of each character. A byte array with no string form is
// "pure": its bytes are the value, and operations on pure arrays avoid
// generating text. Bytes between used and allocated are never readable, and
// every byte below used has been written (zeroed when no source was given).
// String values and appends are in moxStringObj.cpp.
#include "moxInt.h"

#include <algorithm>
#include <cstddef>

namespace {

struct ByteArrayInfo {
    int32_t used;
    int32_t allocated;
    unsigned char bytes[];
};

}  // namespace

static void FreeByteArrayInternalRep(Mox_Obj *objPtr);
static void DupByteArrayInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr);
static void UpdateStringOfByteArray(Mox_Obj *objPtr);
static int SetByteArrayFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

const Mox_ObjType moxByteArrayType = {
    "bytearray", FreeByteArrayInternalRep, DupByteArrayInternalRep, UpdateStringOfByteArray, SetByteArrayFromAny,
};

static inline ByteArrayInfo *GetByteArray(const Mox_Obj *objPtr)
{
    return static_cast<ByteArrayInfo *>(objPtr->internalRep.asPointer);
}

static inline void SetByteArray(Mox_Obj *objPtr, ByteArrayInfo *info)
{
    objPtr->internalRep.asPointer = info;
    objPtr->type = &moxByteArrayType;
}

static inline size_t ByteArraySize(int64_t allocated)
{
    return offsetof(ByteArrayInfo, bytes) + static_cast<size_t>(allocated);
}

static ByteArrayInfo *NewByteArray(int allocated)
{
    auto *info = static_cast<ByteArrayInfo *>(Mox_Alloc(ByteArraySize(allocated)));
    info->used = 0;
    info->allocated = allocated;
    return info;
}

static void FreeByteArrayInternalRep(Mox_Obj *objPtr)
{
    Mox_Free(GetByteArray(objPtr));
    objPtr->type = nullptr;
}

static void DupByteArrayInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    const ByteArrayInfo *srcInfo = GetByteArray(srcPtr);
    ByteArrayInfo *info = NewByteArray(srcInfo->used);
    memcpy(info->bytes, srcInfo->bytes, static_cast<size_t>(srcInfo->used));
    info->used = srcInfo->used;
    SetByteArray(dupPtr, info);
}

// Bytes 01-7F stand for themselves; 00 and 80-FF become the two-byte forms
// of U+0000..U+00FF.
static void UpdateStringOfByteArray(Mox_Obj *objPtr)
{
    const ByteArrayInfo *info = GetByteArray(objPtr);
    int64_t size = 0;
    for (int i = 0; i < info->used; i++) {
        unsigned char byte = info->bytes[i];
        size += (byte == 0 || byte >= 0x80) ? 2 : 1;
    }
    if (size > MOX_MAX_BYTES) {
        MoxPanicMaxSize();
    }
    if (size == 0) {
        objPtr->stringRep = moxEmptyStringRep;
        objPtr->length = 0;
        return;
    }
    char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(size) + 1));
    if (size == info->used) {
        memcpy(text, info->bytes, static_cast<size_t>(size));
    } else {
        char *dst = text;
        for (int i = 0; i < info->used; i++) {
            unsigned char byte = info->bytes[i];
            if (byte == 0 || byte >= 0x80) {
                *dst++ = static_cast<char>(0xC0 | (byte >> 6));
                *dst++ = static_cast<char>(0x80 | (byte & 0x3F));
            } else {
                *dst++ = static_cast<char>(byte);
            }
        }
    }
    text[size] = '\0';
    objPtr->stringRep = text;
    objPtr->length = static_cast<int>(size);
}

// Never fails: each character keeps its low 8 bits. The string form stays.
static int SetByteArrayFromAny(Mox_Interp *, Mox_Obj *objPtr)
{
    if (objPtr->type == &moxByteArrayType) {
        return MOX_OK;
    }
    int length;
    const char *src = Mox_GetStringFromObj(objPtr, &length);
    const char *end = src + length;
    ByteArrayInfo *info = NewByteArray(length);
    unsigned char *dst = info->bytes;
    while (src < end) {
        auto byte = static_cast<unsigned char>(*src);
        if (byte < 0xC0) {
            *dst++ = byte;
            src++;
        } else {
            Mox_UniChar ch;
            src += Mox_UtfToUniChar(src, &ch);
            *dst++ = static_cast<unsigned char>(ch);
        }
    }
    info->used = static_cast<int>(dst - info->bytes);
    MoxFreeIntRep(objPtr);
    SetByteArray(objPtr, info);
    return MOX_OK;
}

// A new array holding a copy of the bytes, or length zero bytes when bytes
// is null. The copy is made first, so bytes may point into objPtr itself.
extern "C" void Mox_SetByteArrayObj(Mox_Obj *objPtr, const unsigned char *bytes, int length)
{
    MoxCheckUnshared(objPtr, "Mox_SetByteArrayObj");
    if (length < 0) {
        length = 0;
    }
    ByteArrayInfo *info = NewByteArray(length);
    if (bytes != nullptr) {
        memcpy(info->bytes, bytes, static_cast<size_t>(length));
    } else {
        memset(info->bytes, 0, static_cast<size_t>(length));
    }
    info->used = length;
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    SetByteArray(objPtr, info);
}

// New pure byte array, refCount 0.
extern "C" Mox_Obj *Mox_NewByteArrayObj(const unsigned char *bytes, int length)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    Mox_SetByteArrayObj(objPtr, bytes, length);
    return objPtr;
}

extern "C" Mox_Obj *Mox_DbNewByteArrayObj(const unsigned char *bytes, int length, const char *, int)
{
    return Mox_NewByteArrayObj(bytes, length);
}

// The bytes belong to the value and live until it changes.
extern "C" unsigned char *Mox_GetByteArrayFromObj(Mox_Obj *objPtr, int *lengthPtr)
{
    (void)SetByteArrayFromAny(nullptr, objPtr);
    ByteArrayInfo *info = GetByteArray(objPtr);
    if (lengthPtr != nullptr) {
        *lengthPtr = info->used;
    }
    return info->bytes;
}

// Grows exactly to length when needed; bytes it exposes are zero. A negative
// length counts as 0.
extern "C" unsigned char *Mox_SetByteArrayLength(Mox_Obj *objPtr, int length)
{
    MoxCheckUnshared(objPtr, "Mox_SetByteArrayLength");
    if (length < 0) {
        length = 0;
    }
    (void)SetByteArrayFromAny(nullptr, objPtr);
    ByteArrayInfo *info = GetByteArray(objPtr);
    if (length > info->allocated) {
        info = static_cast<ByteArrayInfo *>(Mox_Realloc(info, ByteArraySize(length)));
        info->allocated = length;
        SetByteArray(objPtr, info);
    }
    if (length > info->used) {
        memset(info->bytes + info->used, 0, static_cast<size_t>(length - info->used));
    }
    info->used = length;
    Mox_InvalidateStringRep(objPtr);
    return info->bytes;
}

// bytes may lie inside the value's own array (appending it to itself).
void MoxAppendBytesToByteArray(Mox_Obj *objPtr, const unsigned char *bytes, int length)
{
    MoxCheckUnshared(objPtr, "MoxAppendBytesToByteArray");
    if (length < 0) {
        Mox_Panic("%s must be called with definite number of bytes to append", "MoxAppendBytesToByteArray");
    }
    (void)SetByteArrayFromAny(nullptr, objPtr);
    ByteArrayInfo *info = GetByteArray(objPtr);
    int64_t needed = static_cast<int64_t>(info->used) + length;
    if (needed > MOX_MAX_BYTES) {
        Mox_Panic("attempt to allocate a bigger buffer than we can handle");
    }
    if (needed > info->allocated) {
        auto start = reinterpret_cast<uintptr_t>(info->bytes);
        auto src = reinterpret_cast<uintptr_t>(bytes);
        ptrdiff_t offset = (src >= start && src <= start + static_cast<uintptr_t>(info->used))
                ? static_cast<ptrdiff_t>(src - start) : -1;
        int64_t attempt = needed + 1;
        if (info->allocated > 0) {
            attempt = info->allocated;
            while (attempt < needed) {
                attempt *= 2;
            }
        }
        attempt = std::min<int64_t>(attempt, MOX_MAX_BYTES);
        auto *grown = static_cast<ByteArrayInfo *>(Mox_AttemptRealloc(info, ByteArraySize(attempt)));
        if (grown == nullptr) {
            attempt = needed;
            grown = static_cast<ByteArrayInfo *>(Mox_Realloc(info, ByteArraySize(attempt)));
        }
        info = grown;
        info->allocated = static_cast<int32_t>(attempt);
        SetByteArray(objPtr, info);
        if (offset >= 0) {
            bytes = info->bytes + offset;
        }
    }
    if (length > 0) {
        memmove(info->bytes + info->used, bytes, static_cast<size_t>(length));
    }
    info->used = static_cast<int>(needed);
    Mox_InvalidateStringRep(objPtr);
}
