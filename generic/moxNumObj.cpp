// moxNumObj.cpp: the "int", "double", "bignum" and boolean value types and
// their getters.
//
// An integer that fits 64 bits is always an "int"; "bignum" holds only the
// integers beyond, so two integer values are equal exactly when their
// types and internal forms say so. Text is parsed by MoxParseNumber and
// doubles are printed by Mox_PrintDouble (both in moxStrToD.cpp).
#include "moxInt.h"

#include <cfloat>
#include <cmath>

static void UpdateStringOfInt(Mox_Obj *objPtr);
static void UpdateStringOfDouble(Mox_Obj *objPtr);
static void UpdateStringOfBignum(Mox_Obj *objPtr);
static void FreeBignum(Mox_Obj *objPtr);
static void DupBignum(Mox_Obj *srcPtr, Mox_Obj *dupPtr);
static int SetIntFromAny(Mox_Interp *interp, Mox_Obj *objPtr);
static int SetDoubleFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// After the name come the functions to free, duplicate, write as text and convert. "int" and
// "double" keep everything inside the value, so they need no free or duplicate function, while
// "bignum" owns its digits and needs both. The boolean types cannot make text from their form, so
// a value given moxBooleanType must keep the text it was read from, as SetBooleanWord does.
constinit const Mox_ObjType moxIntType = {"int", nullptr, nullptr, UpdateStringOfInt, SetIntFromAny};
constinit const Mox_ObjType moxDoubleType = {"double", nullptr, nullptr, UpdateStringOfDouble, SetDoubleFromAny};
constinit const Mox_ObjType moxBignumType = {"bignum", FreeBignum, DupBignum, UpdateStringOfBignum, nullptr};
constinit const Mox_ObjType oldBooleanType = {"boolean", nullptr, nullptr, nullptr, MoxSetBooleanFromAny};
constinit const Mox_ObjType moxBooleanType = {"booleanString", nullptr, nullptr, nullptr, MoxSetBooleanFromAny};

// ---- string forms ----------------------------------------------------------------

// Sized first and written in place: no integer text is empty, and the text
// is at most 20 bytes.
static void UpdateStringOfInt(Mox_Obj *objPtr)
{
    int64_t value = objPtr->internalRep.asLong;
    int length = MoxIntTextLength(value);
    // The extra byte holds the terminator: -42 has length 3 and gets 4 bytes. MoxIntTextLength and
    // MoxFormatInt must agree on the length, since nothing here checks the buffer while it is
    // filled.
    objPtr->stringRep = static_cast<char *>(Mox_Alloc(static_cast<size_t>(length) + 1));
    objPtr->length = MoxFormatInt(objPtr->stringRep, value);
}

static void UpdateStringOfDouble(Mox_Obj *objPtr)
{
    char buffer[MOX_DOUBLE_SPACE];
    Mox_PrintDouble(nullptr, objPtr->internalRep.asDouble, buffer);
    MoxInitStringRep(objPtr, buffer, static_cast<int>(strlen(buffer)));
}

// Success need not leave the "int" form. Text of an integer beyond 64 bits is still an integer and
// ends as a "bignum", so code that needs an "int" has to test the type afterwards.
static int SetIntFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    return MoxParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr, MOX_PARSE_INTEGER_ONLY);
}

// Without MOX_PARSE_INTEGER_ONLY the parser also takes integer text, and "5" may then hold an
// integer form. Mox_GetDoubleFromObj makes the same call and therefore handles all three numeric
// forms after it.
static int SetDoubleFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    return MoxParseNumber(interp, objPtr, "floating-point number", nullptr, -1, nullptr, 0);
}

// ---- bignum packing ------------------------------------------------------------------

// Small integers keep their digit array in the value and their sign and
// counts in the number word; larger ones get a separate mp_int record,
// marked by an all-ones number word.
static constexpr uint64_t separateRecord = ~0ULL;
// The digit counts get 15 bits each in the number word, so a packed count is at most 32767. With
// the sign in bit 30, a packed word is at most 2^31 - 1 and cannot be mistaken for the all-ones
// marker.
static constexpr int packLimit = 32768;

// Fills big with a header that shares the value's digits; nothing is copied. The view is good only
// while objPtr keeps this form, and a caller must not clear or resize it unless it also takes the
// digits away from the value, as FreeBignum and a taking GetBignum do.
void MoxGetBignumView(const Mox_Obj *objPtr, mp_int *big)
{
    assert(MoxIsBignum(objPtr));
    uint64_t number = objPtr->internalRep.asPointerAndLong.number;
    if (number == separateRecord) {
        *big = *static_cast<const mp_int *>(objPtr->internalRep.asPointerAndLong.pointer);
        return;
    }
    big->dp = static_cast<mp_digit *>(objPtr->internalRep.asPointerAndLong.pointer);
    // Nothing is stored above bit 30, so the shift leaves just the sign.
    big->sign = (number >> 30) != 0 ? MP_NEG : MP_ZPOS;
    big->alloc = static_cast<int>((number >> 15) & 0x7FFF);
    big->used = static_cast<int>(number & 0x7FFF);
}

// Stores big (which does not fit 64 bits) as the "bignum" form; the value
// takes its digits over.
static void PackBignum(Mox_Obj *objPtr, mp_int *big)
{
    // A number can have few digits in use but a large allocation left from earlier arithmetic.
    // Shrinking it may bring alloc under the limit and spare the separate record; the next test
    // looks at alloc again, because the shrink changes it.
    if (big->used < packLimit && big->alloc >= packLimit) {
        MoxMpCheck(mp_shrink(big));
    }
    if (big->used < packLimit && big->alloc < packLimit) {
        objPtr->internalRep.asPointerAndLong.pointer = big->dp;
        // Sign in bit 30, alloc in bits 15 to 29, used in bits 0 to 14. A negative number with
        // alloc 32 and used 3 gives 1073741824 + 1048576 + 3 = 1074790403. MoxGetBignumView undoes
        // exactly this layout, so the two must change together.
        objPtr->internalRep.asPointerAndLong.number = (static_cast<uint64_t>(big->sign == MP_NEG) << 30) |
                (static_cast<uint64_t>(big->alloc) << 15) | static_cast<uint64_t>(big->used);
    } else {
        // The record holds just the header; its dp still points to the same digits. FreeBignum
        // therefore has two blocks to release for this layout and one for the packed layout.
        auto *record = static_cast<mp_int *>(Mox_Alloc(sizeof(mp_int)));
        *record = *big;
        objPtr->internalRep.asPointerAndLong.pointer = record;
        objPtr->internalRep.asPointerAndLong.number = separateRecord;
    }
    objPtr->type = &moxBignumType;
    // The digits now belong to the value. Emptying the caller's header keeps them from having two
    // owners, and a later mp_clear on it releases nothing.
    big->dp = nullptr;
    big->used = 0;
    big->alloc = 0;
    big->sign = MP_ZPOS;
}

// Does the integer fit "int": magnitude at most 2^63 - 1, or exactly -2^63?
static bool FitsLong(const mp_int *big, int64_t *valuePtr)
{
    int numBits = mp_count_bits(big);
    // At most 63 bits means a magnitude up to 2^63 - 1, which fits with either sign. Zero has no
    // bits and passes here too.
    if (numBits <= 63) {
        *valuePtr = mp_get_i64(big);
        return true;
    }
    // The one 64-bit magnitude that fits is 2^63 with a minus sign. The sign test matters, as
    // +2^63 has the same magnitude and must stay a bignum.
    if (numBits == 64 && mp_isneg(big) && mp_get_mag_u64(big) == (1ULL << 63)) {
        *valuePtr = INT64_MIN;
        return true;
    }
    return false;
}

// Keeps the rule that "bignum" holds just what "int" cannot: anything that fits is stored as "int"
// and its digits are freed. Either way big is used up and left empty. The old internal form and
// text of objPtr are not touched, so a caller reusing a value must release both first, as
// Mox_SetBignumObj does.
void MoxSetBignumIntRep(Mox_Obj *objPtr, mp_int *big)
{
    int64_t value;
    if (FitsLong(big, &value)) {
        mp_clear(big);
        big->dp = nullptr;
        big->used = big->alloc = 0;
        big->sign = MP_ZPOS;
        objPtr->internalRep.asLong = value;
        objPtr->type = &moxIntType;
        return;
    }
    PackBignum(objPtr, big);
}

static void FreeBignum(Mox_Obj *objPtr)
{
    mp_int big;
    MoxGetBignumView(objPtr, &big);
    mp_clear(&big);
    // The number word is still intact after the digits are cleared, and it tells whether a record
    // was allocated as well. The record must go last, since the digit pointer was read from it.
    if (objPtr->internalRep.asPointerAndLong.number == separateRecord) {
        Mox_Free(objPtr->internalRep.asPointerAndLong.pointer);
    }
    objPtr->type = nullptr;
}

// Copies the digits, so that each value can free its own. The source is already known not to fit
// 64 bits, hence the direct call to PackBignum without another range test.
static void DupBignum(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    mp_int view, copy;
    MoxGetBignumView(srcPtr, &view);
    if (mp_init_copy(&copy, &view) != MP_OKAY) {
        Mox_Panic("initialization failure in DupBignum");
    }
    PackBignum(dupPtr, &copy);
}

static void UpdateStringOfBignum(Mox_Obj *objPtr)
{
    mp_int big;
    MoxGetBignumView(objPtr, &big);
    int size;
    // The size covers the sign and the terminator, so the allocation below adds no byte of its
    // own, unlike UpdateStringOfInt.
    if (mp_radix_size(&big, 10, &size) != MP_OKAY) {
        Mox_Panic("radix size failure in UpdateStringOfBignum");
    }
    if (size < 2 || size > INT32_MAX) {
        Mox_Panic("UpdateStringOfBignum: string length limit exceeded");
    }
    auto *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(size)));
    size_t written;
    if (mp_to_radix(&big, text, static_cast<size_t>(size), &written, 10) != MP_OKAY) {
        Mox_Panic("conversion failure in UpdateStringOfBignum");
    }
    objPtr->stringRep = text;
    // The stored length leaves out the terminator, which size includes.
    objPtr->length = static_cast<int>(strlen(text));
}

// ---- creating and setting ---------------------------------------------------------------

static inline Mox_Obj *NewInt(int64_t value)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    // A null stringRep means the value has no text yet; the type's update function makes it when
    // it is first asked for.
    objPtr->stringRep = nullptr;
    objPtr->internalRep.asLong = value;
    objPtr->type = &moxIntType;
    return objPtr;
}

// The order matters. The sharing check comes before any change, because other holders would see
// the value alter. The old form is released while its type and data are still there to find it by,
// and the old text is dropped so that it cannot outlive the number it described.
static inline void SetInt(Mox_Obj *objPtr, int64_t value, const char *functionName)
{
    MoxCheckUnshared(objPtr, functionName);
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    objPtr->internalRep.asLong = value;
    objPtr->type = &moxIntType;
}

extern "C" Mox_Obj *Mox_NewIntObj(int intValue) { return NewInt(intValue); }
extern "C" Mox_Obj *Mox_NewLongObj(long longValue) { return NewInt(longValue); }
extern "C" Mox_Obj *Mox_NewWideIntObj(int64_t wideValue) { return NewInt(wideValue); }
// Booleans made from C are plain "int" values 0 or 1: an argument of 7 is stored as 1.
// "booleanString" arises only from text such as "yes".
extern "C" Mox_Obj *Mox_NewBooleanObj(int boolValue) { return NewInt(boolValue != 0); }
// The two unnamed arguments are ignored, so the Db forms behave just like the plain ones.
extern "C" Mox_Obj *Mox_DbNewLongObj(long longValue, const char *, int) { return NewInt(longValue); }
extern "C" Mox_Obj *Mox_DbNewWideIntObj(int64_t wideValue, const char *, int) { return NewInt(wideValue); }
extern "C" Mox_Obj *Mox_DbNewBooleanObj(int boolValue, const char *, int) { return NewInt(boolValue != 0); }

extern "C" void Mox_SetIntObj(Mox_Obj *objPtr, int intValue) { SetInt(objPtr, intValue, "Mox_SetIntObj"); }
extern "C" void Mox_SetLongObj(Mox_Obj *objPtr, long longValue) { SetInt(objPtr, longValue, "Mox_SetLongObj"); }
extern "C" void Mox_SetWideIntObj(Mox_Obj *objPtr, int64_t wideValue)
{
    SetInt(objPtr, wideValue, "Mox_SetWideIntObj");
}
extern "C" void Mox_SetBooleanObj(Mox_Obj *objPtr, int boolValue)
{
    SetInt(objPtr, boolValue != 0, "Mox_SetBooleanObj");
}

// A NaN is stored like any other double. It is refused on reading, by Mox_GetDoubleFromObj, while
// MoxGetNumberFromObj reports it as a kind of its own.
extern "C" Mox_Obj *Mox_NewDoubleObj(double doubleValue)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    objPtr->stringRep = nullptr;
    objPtr->internalRep.asDouble = doubleValue;
    objPtr->type = &moxDoubleType;
    return objPtr;
}
extern "C" Mox_Obj *Mox_DbNewDoubleObj(double doubleValue, const char *, int) { return Mox_NewDoubleObj(doubleValue); }

extern "C" void Mox_SetDoubleObj(Mox_Obj *objPtr, double doubleValue)
{
    MoxCheckUnshared(objPtr, "Mox_SetDoubleObj");
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    objPtr->internalRep.asDouble = doubleValue;
    objPtr->type = &moxDoubleType;
}

// Takes over the digits of bignumValue and leaves it empty, so the caller has nothing left to
// clear. The result may be an "int": a bignum holding 5 gives the "int" 5.
extern "C" Mox_Obj *Mox_NewBignumObj(mp_int *bignumValue)
{
    Mox_Obj *objPtr = MoxNewObjInline();
    objPtr->stringRep = nullptr;
    MoxSetBignumIntRep(objPtr, bignumValue);
    return objPtr;
}
extern "C" Mox_Obj *Mox_DbNewBignumObj(mp_int *bignumValue, const char *, int)
{
    return Mox_NewBignumObj(bignumValue);
}

extern "C" void Mox_SetBignumObj(Mox_Obj *objPtr, mp_int *bignumValue)
{
    MoxCheckUnshared(objPtr, "Mox_SetBignumObj");
    // This frees the old digits before the new ones are stored, so bignumValue must own its digits
    // and not be a view of objPtr itself.
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    MoxSetBignumIntRep(objPtr, bignumValue);
}

// ---- integer getters ---------------------------------------------------------------------

static void ReportTooLarge(Mox_Interp *interp, const char *message)
{
    // A null interp means the caller wants just the return code. The message serves both as the
    // result and as the last word of the error code.
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("%s", message));
        Mox_SetErrorCode(interp, "ARITH", "IOVERFLOW", message, nullptr);
    }
}

static void ReportDoubleNotInteger(Mox_Interp *interp, Mox_Obj *objPtr)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("expected integer but got \"%s\"", Mox_GetString(objPtr)));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "INTEGER", nullptr);
    }
}

// The value as a 64-bit integer; a bignum of up to 64 bits gives its low
// bits with the sign applied (2^63 .. 2^64-1 wrap). Parses text once and
// keeps the form; on failure the message is in interp, when given.
extern "C" int Mox_GetWideIntFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int64_t *widePtr)
{
    // Each pass either returns or parses the text into a numeric form that the next pass
    // recognises, so a value without one is parsed once and then read.
    for (;;) {
        if (MoxIsInt(objPtr)) [[likely]] {
            *widePtr = objPtr->internalRep.asLong;
            return MOX_OK;
        }
        // Any double is refused, even one with a whole value such as 3.0; nothing is rounded or
        // truncated here.
        if (MoxIsDouble(objPtr)) {
            ReportDoubleNotInteger(interp, objPtr);
            return MOX_ERROR;
        }
        if (MoxIsBignum(objPtr)) {
            mp_int big;
            MoxGetBignumView(objPtr, &big);
            if (mp_count_bits(&big) > 64) {
                ReportTooLarge(interp, "integer value too large to represent");
                return MOX_ERROR;
            }
            // The negation is done unsigned, where wrapping is well defined. So 2^64 - 1 reads as
            // -1, and -(2^63 + 1) reads as 2^63 - 1. A caller that must not get a wrapped number
            // has to check MoxIsInt as well, as MoxIncrObj does.
            uint64_t magnitude = mp_get_mag_u64(&big);
            *widePtr = static_cast<int64_t>(mp_isneg(&big) ? 0 - magnitude : magnitude);
            return MOX_OK;
        }
        if (MoxParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr, MOX_PARSE_INTEGER_ONLY) != MOX_OK) {
            return MOX_ERROR;
        }
    }
}

extern "C" int Mox_GetLongFromObj(Mox_Interp *interp, Mox_Obj *objPtr, long *longPtr)
{
    int64_t value;
    if (Mox_GetWideIntFromObj(interp, objPtr, &value) != MOX_OK) {
        return MOX_ERROR;
    }
    *longPtr = static_cast<long>(value);
    return MOX_OK;
}

// The low 32 bits of a value whose magnitude fits 32 unsigned bits.
extern "C" int Mox_GetIntFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int *intPtr)
{
    int64_t value;
    if (Mox_GetWideIntFromObj(interp, objPtr, &value) != MOX_OK) {
        return MOX_ERROR;
    }
    // Negating as unsigned also handles -2^63, which has no positive counterpart in 64 bits.
    // Accepted values run from -4294967295 to 4294967295 and are cut to 32 bits: 4294967295 gives
    // -1 and -4294967295 gives 1.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (magnitude > 4294967295ULL) {
        ReportTooLarge(interp, "integer value too large to represent as non-long integer");
        return MOX_ERROR;
    }
    *intPtr = static_cast<int>(static_cast<uint32_t>(value));
    return MOX_OK;
}

// Initialises *bignumValue with the value's integer, which the caller then
// owns. Taking from an unshared bignum moves its digits out and leaves the
// value untyped.
static int GetBignum(Mox_Interp *interp, Mox_Obj *objPtr, bool isTake, mp_int *bignumValue)
{
    for (;;) {
        if (MoxIsBignum(objPtr)) {
            mp_int view;
            MoxGetBignumView(objPtr, &view);
            // A shared value still has other users of its digits, so a take from one falls through
            // to the copy below.
            if (isTake && !Mox_IsShared(objPtr)) {
                *bignumValue = view;
                // Only the record is freed; the digits it described have just passed to
                // bignumValue. The type is then cleared by hand, because MoxFreeIntRep would
                // release those digits.
                if (objPtr->internalRep.asPointerAndLong.number == separateRecord) {
                    Mox_Free(objPtr->internalRep.asPointerAndLong.pointer);
                }
                objPtr->type = nullptr;
                // With its form gone, a value that had no text would have nothing left to be read
                // from, so it becomes the empty string. A value that did have text keeps it and
                // can be parsed again.
                if (objPtr->stringRep == nullptr) {
                    objPtr->stringRep = moxEmptyStringRep;
                    objPtr->length = 0;
                }
                return MOX_OK;
            }
            MoxMpCheck(mp_init_copy(bignumValue, &view));
            return MOX_OK;
        }
        if (MoxIsInt(objPtr)) {
            // An "int" has no digits to move, so taking and getting do the same here and leave the
            // value as it was.
            MoxMpCheck(mp_init_i64(bignumValue, objPtr->internalRep.asLong));
            return MOX_OK;
        }
        if (MoxIsDouble(objPtr)) {
            ReportDoubleNotInteger(interp, objPtr);
            return MOX_ERROR;
        }
        if (MoxParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr, MOX_PARSE_INTEGER_ONLY) != MOX_OK) {
            return MOX_ERROR;
        }
    }
}

extern "C" int Mox_GetBignumFromObj(Mox_Interp *interp, Mox_Obj *objPtr, mp_int *bignumValue)
{
    return GetBignum(interp, objPtr, false, bignumValue);
}

// Suits a caller about to overwrite the value, since an unshared bignum may read as an empty
// string afterwards. Like the copying getter, it leaves the caller to clear bignumValue or hand it
// on.
extern "C" int Mox_TakeBignumFromObj(Mox_Interp *interp, Mox_Obj *objPtr, mp_int *bignumValue)
{
    return GetBignum(interp, objPtr, true, bignumValue);
}

// Initialises *bignumValue (only on success) with the double truncated
// toward zero.
extern "C" int Mox_InitBignumFromDouble(Mox_Interp *interp, double doubleValue, mp_int *bignumValue)
{
    // NaN has no integer value either; it gets the same refusal.
    if (!std::isfinite(doubleValue)) {
        ReportTooLarge(interp, "integer value too large to represent");
        return MOX_ERROR;
    }
    // Initialised before the test for small values, because mp_init gives zero and that is already
    // the answer for them: 0.9 and -0.9 both return 0.
    MoxMpCheck(mp_init(bignumValue));
    double magnitude = std::fabs(doubleValue);
    if (magnitude < 1.0) {
        return MOX_OK;
    }
    int exponent;
    // The fraction lies in [0.5, 1) and a double has 53 significant bits, so scaling by 2^53 gives
    // an exact integer. For 2.5 the fraction is 0.625 and the exponent 2; for 2^60 they are 0.5
    // and 61.
    double fraction = std::frexp(magnitude, &exponent);
    auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    mp_set_u64(bignumValue, mantissa);
    // The shift puts back the part of the exponent not used by the scaling. 2^60 has mantissa 2^52
    // and moves left by 8. 2.5 moves right by 51, which drops the half and leaves 2.
    if (exponent >= 53) {
        MoxMpCheck(mp_mul_2d(bignumValue, exponent - 53, bignumValue));
    } else {
        MoxMpCheck(mp_div_2d(bignumValue, 53 - exponent, bignumValue, nullptr));
    }
    // The sign is applied after the shift, so the bits dropped come off the magnitude and the
    // result moves toward zero: -2.5 gives -2, not -3.
    if (doubleValue < 0) {
        MoxMpCheck(mp_neg(bignumValue, bignumValue));
    }
    return MOX_OK;
}

// ---- doubles and number kinds -----------------------------------------------------------

// The value as a double: integers convert to the nearest double; a NaN
// double is refused.
extern "C" int Mox_GetDoubleFromObj(Mox_Interp *interp, Mox_Obj *objPtr, double *doublePtr)
{
    for (;;) {
        if (MoxIsDouble(objPtr)) {
            if (std::isnan(objPtr->internalRep.asDouble)) {
                if (interp != nullptr) {
                    Mox_SetObjResult(interp, Mox_ObjPrintf("floating point value is Not a Number"));
                    Mox_SetErrorCode(interp, "MOX", "VALUE", "DOUBLE", "NAN", nullptr);
                }
                return MOX_ERROR;
            }
            *doublePtr = objPtr->internalRep.asDouble;
            return MOX_OK;
        }
        if (MoxIsInt(objPtr)) {
            *doublePtr = static_cast<double>(objPtr->internalRep.asLong);
            return MOX_OK;
        }
        if (MoxIsBignum(objPtr)) {
            mp_int big;
            MoxGetBignumView(objPtr, &big);
            *doublePtr = MoxBignumToDouble(&big);
            return MOX_OK;
        }
        // Integer text is accepted too and keeps an integer form: "7" becomes an "int", which the
        // next pass converts to 7.0.
        if (MoxParseNumber(interp, objPtr, "floating-point number", nullptr, -1, nullptr, 0) != MOX_OK) {
            return MOX_ERROR;
        }
    }
}

// Describes the digits of the last bignum handed out on this thread; it
// owns nothing, so it needs no clean-up.
static thread_local mp_int scratchBignum;

// Hands out a pointer to the number, not a copy, so it holds only while objPtr keeps its form. For
// a bignum it points to scratchBignum, which the next bignum read on this thread overwrites; a
// caller with two operands must copy the first mp_int header before fetching the second. The
// digits stay with the value and must not be cleared through it.
int MoxGetNumberFromObj(Mox_Interp *interp, Mox_Obj *objPtr, void **clientDataPtr, int *kindPtr)
{
    for (;;) {
        if (MoxIsInt(objPtr)) {
            *kindPtr = MOX_NUMBER_LONG;
            *clientDataPtr = &objPtr->internalRep.asLong;
            return MOX_OK;
        }
        if (MoxIsDouble(objPtr)) {
            *kindPtr = std::isnan(objPtr->internalRep.asDouble) ? MOX_NUMBER_NAN : MOX_NUMBER_DOUBLE;
            *clientDataPtr = &objPtr->internalRep.asDouble;
            return MOX_OK;
        }
        if (MoxIsBignum(objPtr)) {
            MoxGetBignumView(objPtr, &scratchBignum);
            *kindPtr = MOX_NUMBER_BIG;
            *clientDataPtr = &scratchBignum;
            return MOX_OK;
        }
        if (MoxParseNumber(interp, objPtr, "number", nullptr, -1, nullptr, 0) != MOX_OK) {
            return MOX_ERROR;
        }
    }
}

// ---- booleans ------------------------------------------------------------------------------

enum class BooleanWord { None, Int, Word };

// The boolean words: "0", "1", and prefixes of yes, true, no, false, and
// (two letters at least) on, off, in either case.
static BooleanWord ParseBoolean(const char *text, int numBytes, int *valuePtr)
{
    // Five is the length of the longest word, "false". The limit also keeps the loop below inside
    // lower.
    if (numBytes < 1 || numBytes > 5) {
        return BooleanWord::None;
    }
    // The digits are reported apart from the words so that SetBooleanWord can give them the
    // ordinary "int" form.
    if (numBytes == 1 && (text[0] == '0' || text[0] == '1')) {
        *valuePtr = text[0] - '0';
        return BooleanWord::Int;
    }
    char lower[6];
    for (int i = 0; i < numBytes; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
        // Drops text with a letter found in none of the words. strchr also matches the terminator
        // of its string, so a zero byte inside the text needs the second test to be refused.
        if (strchr("aeflnorstuy", c) == nullptr || c == '\0') {
            return BooleanWord::None;
        }
        lower[i] = c;
    }
    static constexpr struct {
        const char *word;
        int minLength;
        int value;
    } words[] = {{"yes", 1, 1}, {"true", 1, 1}, {"no", 1, 0}, {"false", 1, 0}, {"on", 2, 1}, {"off", 2, 0}};
    for (const auto &entry : words) {
        // The length test comes first, so memcmp does not read past the word, and lower needs no
        // terminator. "t" matches "true" and "of" matches "off", but "o" is refused since it could
        // begin "on" or "off", and "yess" is longer than any match.
        if (numBytes >= entry.minLength && static_cast<size_t>(numBytes) <= strlen(entry.word) &&
                memcmp(lower, entry.word, static_cast<size_t>(numBytes)) == 0) {
            *valuePtr = entry.value;
            return BooleanWord::Word;
        }
    }
    return BooleanWord::None;
}

// Gives objPtr the form of a boolean word; false when its text is none.
static bool SetBooleanWord(Mox_Obj *objPtr)
{
    int numBytes;
    const char *text = Mox_GetStringFromObj(objPtr, &numBytes);
    int value;
    BooleanWord kind = ParseBoolean(text, numBytes, &value);
    if (kind == BooleanWord::None) {
        return false;
    }
    // The old form is released only once the text is known to be a boolean word, so a failed try
    // leaves the value as it was. The text stays in place, because "booleanString" could not
    // rebuild it.
    MoxFreeIntRep(objPtr);
    objPtr->internalRep.asLong = value;
    objPtr->type = kind == BooleanWord::Int ? &moxIntType : &moxBooleanType;
    return true;
}

// Gives the value "int" 0 or 1 or "booleanString" when it is a boolean
// word; numbers other than 0 and 1 are not.
int MoxSetBooleanFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    // Without text, a number is judged by its form, which avoids making text just to reject it. An
    // "int" 0 or 1 passes; a double 1.0 does not. A number that does have text goes by that text
    // instead.
    if (objPtr->stringRep == nullptr) {
        if (MoxIsInt(objPtr) && (objPtr->internalRep.asLong == 0 || objPtr->internalRep.asLong == 1)) {
            return MOX_OK;
        }
        if (MoxIsInt(objPtr) || MoxIsBignum(objPtr) || MoxIsDouble(objPtr)) {
            goto notBoolean;
        }
    }
    if (SetBooleanWord(objPtr)) {
        return MOX_OK;
    }
notBoolean:
    if (interp != nullptr) {
        int numBytes;
        const char *text = Mox_GetStringFromObj(objPtr, &numBytes);
        // Limits how much of the text is quoted, so a very long value does not fill the message.
        int cut = MoxCutAtCharBoundary(text, numBytes, 50);
        Mox_SetObjResult(interp, Mox_ObjPrintf("expected boolean value but got \"%.*s\"", cut, text));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "BOOLEAN", nullptr);
    }
    return MOX_ERROR;
}

// The value as a truth value: boolean words, and any number (true when
// non-zero).
extern "C" int Mox_GetBooleanFromObj(Mox_Interp *interp, Mox_Obj *objPtr, int *boolPtr)
{
    for (;;) {
        if (MoxIsInt(objPtr) || objPtr->type == &moxBooleanType) {
            *boolPtr = objPtr->internalRep.asLong != 0;
            return MOX_OK;
        }
        if (MoxIsDouble(objPtr)) {
            double value;
            // Read through the double getter so that a NaN is an error and not simply true.
            if (Mox_GetDoubleFromObj(interp, objPtr, &value) != MOX_OK) {
                return MOX_ERROR;
            }
            *boolPtr = value != 0.0;
            return MOX_OK;
        }
        // A bignum cannot be zero, as zero fits "int".
        if (MoxIsBignum(objPtr)) {
            *boolPtr = 1;
            return MOX_OK;
        }
        // Words are tried first and fail silently, so any message comes from the number parser.
        // "yes" becomes "booleanString", while "2" is no word, parses as a number and is true on
        // the next pass.
        if (!SetBooleanWord(objPtr) &&
                MoxParseNumber(interp, objPtr, "boolean value", nullptr, -1, nullptr, 0) != MOX_OK) {
            return MOX_ERROR;
        }
    }
}

// ---- getters from C strings ------------------------------------------------------------------

namespace {

// A value in automatic storage around a caller's text; whatever internal
// form a getter gives it is released on the way out.
struct StackObj {
    Mox_Obj obj;
    explicit StackObj(const char *text)
    {
        // One reference makes the value count as unshared.
        obj.refCount = 1;
        // The text is borrowed from the caller and must outlive this object. The destructor
        // releases just the internal form and leaves stringRep alone.
        obj.stringRep = const_cast<char *>(text);
        obj.length = static_cast<int32_t>(strlen(text));
        obj.type = nullptr;
    }
    ~StackObj()
    {
        MoxFreeIntRep(&obj);
        // A count above one means something kept a reference to this object, which would point
        // into a dead stack frame once the getter returns.
        if (obj.refCount > 1) {
            Mox_Panic("invalid sharing of Mox_Obj on C stack");
        }
    }
    StackObj(const StackObj &) = delete;
    StackObj &operator=(const StackObj &) = delete;
};

}  // namespace

extern "C" int Mox_GetInt(Mox_Interp *interp, const char *text, int *intPtr)
{
    StackObj temp(text);
    return Mox_GetIntFromObj(interp, &temp.obj, intPtr);
}

extern "C" int Mox_GetDouble(Mox_Interp *interp, const char *text, double *doublePtr)
{
    StackObj temp(text);
    return Mox_GetDoubleFromObj(interp, &temp.obj, doublePtr);
}

extern "C" int Mox_GetBoolean(Mox_Interp *interp, const char *text, int *boolPtr)
{
    StackObj temp(text);
    // Stricter than Mox_GetBooleanFromObj: only boolean words pass, so "2" is an error here. Both
    // forms that can result hold 0 or 1 in asLong, which is why it can be read directly.
    if (MoxSetBooleanFromAny(interp, &temp.obj) != MOX_OK) {
        return MOX_ERROR;
    }
    *boolPtr = temp.obj.internalRep.asLong != 0;
    return MOX_OK;
}

// ---- adding in place -----------------------------------------------------------

// Only "int" forms take the 64-bit path, so a value past 2^63 never goes
// through a wrapped 64-bit reading.
int MoxIncrObj(Mox_Interp *interp, Mox_Obj *valueObj, Mox_Obj *incrObj)
{
    MoxCheckUnshared(valueObj, "MoxIncrObj");
    int64_t value, increment, sum;
    // The null interp keeps this first try quiet; if it fails, the reads below repeat the work and
    // report the error. MoxIsInt is tested after each read because the read itself may have parsed
    // the text into its form. Adding 1 to 2^63 - 1 overflows and goes on to the bignum path.
    if (Mox_GetWideIntFromObj(nullptr, valueObj, &value) == MOX_OK && MoxIsInt(valueObj)
            && Mox_GetWideIntFromObj(nullptr, incrObj, &increment) == MOX_OK && MoxIsInt(incrObj)
            && !__builtin_add_overflow(value, increment, &sum)) {
        Mox_SetWideIntObj(valueObj, sum);
        return MOX_OK;
    }
    mp_int big, bigIncrement;
    // Copied rather than taken, so valueObj is still whole if the increment turns out to be no
    // integer.
    if (Mox_GetBignumFromObj(interp, valueObj, &big) != MOX_OK) {
        return MOX_ERROR;
    }
    if (Mox_GetBignumFromObj(interp, incrObj, &bigIncrement) != MOX_OK) {
        mp_clear(&big);
        Mox_AddErrorInfo(interp, "\n    (reading increment)");
        return MOX_ERROR;
    }
    if (mp_add(&big, &bigIncrement, &big) != MP_OKAY) {
        Mox_Panic("out of memory adding bignums");
    }
    mp_clear(&bigIncrement);
    // Passes the digits of big to the value, so just bigIncrement needs clearing. The sum is
    // stored as "int" again when it fits: 2^63 plus -1 gives the "int" 2^63 - 1.
    Mox_SetBignumObj(valueObj, &big);
    return MOX_OK;
}
