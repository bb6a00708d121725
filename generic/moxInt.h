// moxInt.h: records and declarations shared inside libmox8.6.
//
// Nothing here is part of the public interface; plug-ins see only mox.h.
// A subsystem's private records go in its own header. Sections are kept in
// the order of mox.h so each subsystem edits only its own.
#ifndef MOX_INT_H
#define MOX_INT_H

#include "mox.h"

#include <cassert>
#include <cstdint>
#include <cstring>

// Functions that are not exported but still reachable from the unit tests,
// which link the static build of the library.
#define MOX_INTERNAL

// ---- memory (moxThreadAlloc.cpp) ---------------------------------------------

// The allocator proper: null on exhaustion; Mox_Alloc panics instead.
void *MoxpAlloc(size_t size);
void MoxpFree(void *ptr);
void *MoxpRealloc(void *ptr, size_t size);

// Value records come from the calling thread's pool (never null: panics).
Mox_Obj *MoxAllocObjRecord();
void MoxFreeObjRecord(Mox_Obj *objPtr);
void MoxFinalizeThreadAlloc();

// ---- panics --------------------------------------------------------------------

[[noreturn, gnu::cold]] void MoxPanicShared(const char *functionName);

// Every in-place modifier starts with this check.
inline void MoxCheckUnshared(const Mox_Obj *objPtr, const char *functionName)
{
    if (objPtr->refCount > 1) [[unlikely]] {
        MoxPanicShared(functionName);
    }
}

// ---- values (moxObj.cpp) -------------------------------------------------------

extern const Mox_ObjType moxCmdNameType;

void MoxInitObjSubsystem();
void MoxFinalizeObjects();
inline bool MoxObjBeingDeleted(const Mox_Obj *objPtr) { return objPtr->length == -1; }
void MoxSetDuplicateObj(Mox_Obj *dupPtr, Mox_Obj *objPtr);

// Releases the internal form through its type and leaves a pure string.
inline void MoxFreeIntRep(Mox_Obj *objPtr)
{
    if (objPtr->type != nullptr && objPtr->type->freeInternalRepProc != nullptr) {
        objPtr->type->freeInternalRepProc(objPtr);
    }
    objPtr->type = nullptr;
}

// A fresh record: refCount 0, empty string form, no type.
inline Mox_Obj *MoxNewObjInline()
{
    Mox_Obj *objPtr = MoxAllocObjRecord();
    objPtr->refCount = 0;
    objPtr->stringRep = moxEmptyStringRep;
    objPtr->length = 0;
    objPtr->type = nullptr;
    return objPtr;
}

// Gives an object a copy of bytes as its string form (the old one must be gone).
void MoxInitStringRep(Mox_Obj *objPtr, const char *bytes, int numBytes);

// Continuation-line records: count, offsets, then -1.
int *MoxContinuationsEnter(Mox_Obj *objPtr, int count, const int *offsets);
void MoxContinuationsEnterDerived(Mox_Obj *objPtr, int start, const int *offsets);
void MoxContinuationsCopy(Mox_Obj *objPtr, Mox_Obj *srcPtr);
int *MoxContinuationsGet(Mox_Obj *objPtr);

// ---- sections added by each subsystem follow; keep them in this order ----

// @text

// Largest length a value's text or a dynamic string may reach.
constexpr int MOX_MAX_TEXT_LENGTH = 0x7fffffff;
[[noreturn, gnu::cold]] void MoxPanicTextTooLong();

// The largest n <= limit (and <= numBytes) at which a character of text
// starts or the text ends: the place to cut a text for a message.
int MoxUtfCharBoundary(const char *text, int numBytes, int limit);

int MoxpUtfNcmp2(const char *cs, const char *ct, unsigned long numBytes);
int MoxUtfCasecmp(const char *cs, const char *ct);
int MoxUniCharMatch(const Mox_UniChar *string, int strLen, const Mox_UniChar *pattern, int ptnLen, int nocase);
int MoxByteArrayMatch(const unsigned char *string, int strLen, const unsigned char *pattern, int ptnLen, int flags);
// May convert both values (to "string" or byte arrays).
int MoxStringMatchObj(Mox_Obj *strObj, Mox_Obj *ptnObj, int flags);
// Null interp: no message. On error the dynamic string is freed.
MOX_NODISCARD int MoxReToGlob(Mox_Interp *interp, const char *reStr, int reStrLen, Mox_DString *dsPtr,
        int *exactPtr);

char *MoxDStringAppendObj(Mox_DString *dsPtr, Mox_Obj *objPtr);
char *MoxDStringAppendDString(Mox_DString *dsPtr, Mox_DString *toAppendPtr);
// New value, refCount 0; the dynamic string is left empty and re-initialised.
Mox_Obj *MoxDStringToObj(Mox_DString *dsPtr);

// @strings

// @numbers

// @lists

// @dicts

// @regexp

// @parser

// @interp

// @main

#endif  // MOX_INT_H
