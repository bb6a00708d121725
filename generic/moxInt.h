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

// @strings

// @numbers

// Value types of numbers (moxNumObj.cpp) and the scanner and conversions
// between text and numbers (moxStrToD.cpp).
extern const Mox_ObjType moxIntType;
extern const Mox_ObjType moxDoubleType;
extern const Mox_ObjType moxBignumType;
extern const Mox_ObjType oldBooleanType;
extern const Mox_ObjType moxBooleanType;

inline bool MoxIsInt(const Mox_Obj *objPtr) { return objPtr->type == &moxIntType; }
inline int64_t MoxIntOf(const Mox_Obj *objPtr)
{
    assert(MoxIsInt(objPtr));
    return objPtr->internalRep.asLong;
}
inline bool MoxIsDouble(const Mox_Obj *objPtr) { return objPtr->type == &moxDoubleType; }
inline bool MoxIsBignum(const Mox_Obj *objPtr) { return objPtr->type == &moxBignumType; }

// Flags of MoxParseNumber.
constexpr int MOX_PARSE_DECIMAL_ONLY = 1;
constexpr int MOX_PARSE_OCTAL_ONLY = 2;
constexpr int MOX_PARSE_HEXADECIMAL_ONLY = 4;
constexpr int MOX_PARSE_INTEGER_ONLY = 8;
constexpr int MOX_PARSE_SCAN_PREFIXES = 16;
constexpr int MOX_PARSE_NO_WHITESPACE = 32;
constexpr int MOX_PARSE_BINARY_ONLY = 64;

// Number kinds of MoxGetNumberFromObj.
constexpr int MOX_NUMBER_LONG = 1;
constexpr int MOX_NUMBER_BIG = 3;
constexpr int MOX_NUMBER_DOUBLE = 4;
constexpr int MOX_NUMBER_NAN = 5;

// Modes of MoxDoubleDigits.
constexpr int MOX_DD_E_FORMAT = 2;
constexpr int MOX_DD_F_FORMAT = 3;
constexpr int MOX_DD_SHORTEST = 4;

// What MoxScanNumber found. bigValue is initialised (and the caller's to
// clear or take over) only when kind is MOX_NUMBER_BIG.
struct MoxScannedNumber {
    int kind;  // 0 when the text is no number
    int64_t longValue;
    double doubleValue;
    mp_int bigValue;
    bool isNegative;
    bool isBadOctal;  // the scan stopped after an 8 or 9 of a would-be octal
    const char *end;  // after the number and trailing white space
};

// Panics on a LibTomMath failure (exhausted memory).
void MoxMpCheck(mp_err err);

// Scans bytes (numBytes < 0: up to the NUL) under the MOX_PARSE_ flags.
// MOX_OK when a number was found at the start; the caller decides whether
// text after result->end is an error.
[[nodiscard]] int MoxScanNumber(const char *bytes, int numBytes, int flags, MoxScannedNumber *result);

// The correctly rounded double of decimal text already checked by the
// scanner: digits, an optional point and fraction, an optional exponent.
double MoxDecimalToDouble(const char *start, const char *end);

// Parses the text (bytes when not null, else objPtr's string form) as a
// number. On success objPtr, when given, gets the "int", "bignum" or "double"
// form (its string form stays). With endPtrPtr, trailing text is allowed and
// its start stored; without, it is an error. On failure the message "expected
// <expected> but got ..." is left in interp, when given.
[[nodiscard]] int MoxParseNumber(Mox_Interp *interp, Mox_Obj *objPtr, const char *expected,
        const char *bytes, int numBytes, const char **endPtrPtr, int flags);

// Digits of |value| with value = 0.d1d2... x 10^*decimalPoint; new memory
// from Mox_Alloc. See moxStrToD.cpp for the modes.
char *MoxDoubleDigits(double value, int numDigits, int flags, int *decimalPoint, int *signPtr, char **endPtr);
int MoxFormatInt(char *buffer, int64_t value);  // buffer of 21 bytes
void MoxFormatNaN(double value, char *buffer);  // buffer of MOX_DOUBLE_SPACE bytes

// The calling thread's mox_precision (0..17).
int MoxGetPrecision();
void MoxSetPrecision(int precision);

// The length of at most maxBytes of text, cut back to a character boundary.
int MoxCutAtCharBoundary(const char *text, int numBytes, int maxBytes);

// 1 when text looks like an octal number with an 8 or 9 in it; then the
// hint is appended to interp's result, when interp is given.
int MoxCheckBadOctal(Mox_Interp *interp, const char *text);

// The value as a number: *clientDataPtr points at an int64_t, a double or
// a per-thread mp_int (valid until the next call on the thread; never freed
// by the caller), as *kindPtr tells.
[[nodiscard]] int MoxGetNumberFromObj(Mox_Interp *interp, Mox_Obj *objPtr, void **clientDataPtr, int *kindPtr);
[[nodiscard]] int MoxSetBooleanFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// Gives objPtr (unshared, internal form already released) the integer,
// narrowed to "int" when it fits; takes the digits over and empties big.
void MoxSetBignumIntRep(Mox_Obj *objPtr, mp_int *big);
// A view of a "bignum" value's digits, not to be changed or cleared.
void MoxGetBignumView(const Mox_Obj *objPtr, mp_int *big);

double MoxBignumToDouble(const mp_int *big);
double MoxCeil(const mp_int *big);
double MoxFloor(const mp_int *big);

// @lists

// @dicts

// @regexp

// @parser

// @interp

// @main

#endif  // MOX_INT_H
