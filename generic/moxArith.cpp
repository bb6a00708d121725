// moxArith.cpp: arithmetic, comparison and the math functions.
//
// Integers stay in 64 bits until a result overflows, then LibTomMath takes
// over; every integer result is narrowed back to "int" when it fits (the
// number constructors do that). Operands are never changed except that a
// result may replace an unshared first operand, and only once nothing can
// fail any more. The expression parser and evaluator are in moxCompExpr.cpp.
#include "moxArith.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

// ---- numbers read from values ----------------------------------------------------

namespace {

// A classified operand. big is initialised (and owned) only for MOX_NUMBER_BIG.
struct Number {
    // The destructor reads this field to decide whether to clear big, so it may become
    // MOX_NUMBER_BIG only once big is initialised. A zero kind marks a number nothing has been
    // read into yet.
    int kind = 0;
    int64_t longValue = 0;
    double doubleValue = 0.0;
    mp_int big;

    Number() = default;
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
    ~Number()
    {
        if (kind == MOX_NUMBER_BIG) {
            mp_clear(&big);
        }
    }
};

// RAII for temporaries of the big-integer paths.
struct BigTemp {
    mp_int value;
    // A temporary owns an initialised value from construction on, so every exit from the enclosing
    // scope releases it. Copying is deleted because two owners would clear the same digits twice.
    BigTemp() { MoxMpCheck(mp_init(&value)); }
    BigTemp(const BigTemp &) = delete;
    BigTemp &operator=(const BigTemp &) = delete;
    ~BigTemp() { mp_clear(&value); }
    // With this overload, &temp yields the inner mp_int pointer and can be passed straight to
    // LibTomMath calls. The address of the wrapper itself is not available through a plain &.
    mp_int *operator&() { return &value; }
};

}  // namespace

// False when the value is no number (nothing is reported).
static bool GetNumber(Mox_Obj *valueObj, Number *num)
{
    // Plain integers skip the general reader. The caller must pass a fresh Number: a second read
    // into one that already holds a big integer would overwrite digits that nothing else frees.
    if (MoxIsInt(valueObj)) {
        num->kind = MOX_NUMBER_LONG;
        num->longValue = MoxIntOf(valueObj);
        return true;
    }
    void *ptr;
    int kind;
    // The null interpreter keeps a failed read silent, so callers can choose their own message or
    // fall back to string comparison.
    if (MoxGetNumberFromObj(nullptr, valueObj, &ptr, &kind) != MOX_OK) {
        return false;
    }
    switch (kind) {
    case MOX_NUMBER_LONG:
        num->longValue = *static_cast<int64_t *>(ptr);
        break;
    case MOX_NUMBER_DOUBLE:
    case MOX_NUMBER_NAN:
        num->doubleValue = *static_cast<double *>(ptr);
        break;
    case MOX_NUMBER_BIG:
        // The digits are copied rather than borrowed, so a result can later overwrite the operand
        // object while this Number is still in use, even when both operands are the same object.
        MoxMpCheck(mp_init_copy(&num->big, static_cast<mp_int *>(ptr)));
        break;
    default:
        Mox_Panic("unexpected number type");
    }
    // Set last, after big has been initialised, because this assignment is what hands big to the
    // destructor.
    num->kind = kind;
    return true;
}

// A new integer holding the number (which must be an integer).
static void InitBig(mp_int *big, const Number &num)
{
    // Both branches initialise big, so the caller owns it afterwards and must either clear it or
    // pass it on to a result. The source number stays untouched, which lets callers negate or
    // shift big in place.
    if (num.kind == MOX_NUMBER_BIG) {
        MoxMpCheck(mp_init_copy(big, &num.big));
    } else {
        MoxMpCheck(mp_init_i64(big, num.longValue));
    }
}

// Integers beyond 53 significant bits can lose low bits here, so the comparison code avoids
// relying on this conversion. NaN falls into the default branch and passes through unchanged.
static double ToDouble(const Number &num)
{
    switch (num.kind) {
    case MOX_NUMBER_LONG:
        return static_cast<double>(num.longValue);
    case MOX_NUMBER_BIG:
        return MoxBignumToDouble(&num.big);
    default:
        return num.doubleValue;
    }
}

static bool IsInteger(const Number &num) { return num.kind == MOX_NUMBER_LONG || num.kind == MOX_NUMBER_BIG; }

// Meaningful for integers only. A double leaves longValue at 0 and would be reported as not
// negative, so callers that accept doubles test doubleValue themselves.
static bool IsNegative(const Number &num)
{
    return num.kind == MOX_NUMBER_BIG ? mp_isneg(&num.big) : num.longValue < 0;
}

// ---- results --------------------------------------------------------------------------

static Mox_Obj *LongResult(Mox_Obj *value1, int64_t value)
{
    if (!Mox_IsShared(value1)) {
        Mox_SetWideIntObj(value1, value);
        return MOX_ARITH_IN_PLACE;
    }
    return Mox_NewWideIntObj(value);
}

// The same in-place convention as LongResult. No NaN test happens here: DoubleArith rejects NaN
// before it calls this.
static Mox_Obj *DoubleResult(Mox_Obj *value1, double value)
{
    if (!Mox_IsShared(value1)) {
        Mox_SetDoubleObj(value1, value);
        return MOX_ARITH_IN_PLACE;
    }
    return Mox_NewDoubleObj(value);
}

// Takes the digits of big over.
static Mox_Obj *BigResult(Mox_Obj *value1, mp_int *big)
{
    if (!Mox_IsShared(value1)) {
        Mox_SetBignumObj(value1, big);
        return MOX_ARITH_IN_PLACE;
    }
    return Mox_NewBignumObj(big);
}

// ---- messages ---------------------------------------------------------------------

static constexpr const char *operatorNames[] = {
    "||", "&&", "|", "^", "&", "==", "!=", "<", ">", "<=", ">=", "<<", ">>", "+", "-", "*", "/", "%", "+", "-",
    "~", "!", "BUILTIN FUNCTION", "FUNCTION", "", "", "", "", "", "", "", "", "", "eq", "ne",
};

const char *MoxOperatorName(int opcode)
{
    if (opcode == MOX_OP_EXPON) {
        return "**";
    }
    if (opcode == MOX_OP_LIST_IN) {
        return "in";
    }
    if (opcode == MOX_OP_LIST_NOT_IN) {
        return "ni";
    }
    // The opcode is an index into operatorNames relative to MOX_OP_LOR, so the table has to follow
    // the numbering of the opcodes without gaps. The range check keeps other opcodes out of the
    // array, and they get an empty name. MOX_OP_EXPON and the two list operators are answered
    // above, before the table is consulted.
    if (opcode >= MOX_OP_LOR && opcode <= MOX_OP_STRNEQ) {
        return operatorNames[opcode - MOX_OP_LOR];
    }
    return "";
}

void MoxIllegalExprOperandType(Mox_Interp *interp, const char *opName, Mox_Obj *value)
{
    const char *description;
    Number num;
    // The wording depends on how the value reads: numbers are named by kind, other values by their
    // text. The empty string is tested before the octal check so that it gets its own description.
    if (GetNumber(value, &num)) {
        description = num.kind == MOX_NUMBER_NAN ? "non-numeric floating-point value"
                : num.kind == MOX_NUMBER_DOUBLE  ? "floating-point value"
                                                 : "(big) integer";
    } else {
        int length;
        const char *text = Mox_GetStringFromObj(value, &length);
        description = length == 0 ? "empty string"
                : MoxCheckBadOctal(nullptr, text) ? "invalid octal number"
                                                  : "non-numeric string";
    }
    Mox_SetObjResult(interp, Mox_ObjPrintf("can't use %s as operand of \"%s\"", description, opName));
    Mox_SetErrorCode(interp, "ARITH", "DOMAIN", description, nullptr);
}

void MoxExprFloatError(Mox_Interp *interp, double x)
{
    int savedErrno = errno;  // read before anything can change it
    const char *message;
    const char *kind;
    // NaN counts as a domain error whatever errno holds, so callers that produced NaN by plain
    // arithmetic need not set errno. For the other cases errno matters, and a caller has to clear
    // it before the computation or an old value would choose the message.
    if (savedErrno == EDOM || std::isnan(x)) {
        message = "domain error: argument not in valid range";
        kind = "DOMAIN";
    } else if (savedErrno == ERANGE || std::isinf(x)) {
        // A range error covers both directions, and the result tells them apart: zero means the
        // value vanished, anything else is reported as too large.
        if (x == 0.0) {
            message = "floating-point value too small to represent";
            kind = "UNDERFLOW";
        } else {
            message = "floating-point value too large to represent";
            kind = "OVERFLOW";
        }
    } else {
        Mox_Obj *msgObj = Mox_ObjPrintf("unknown floating-point error, errno = %d", savedErrno);
        Mox_SetObjResult(interp, msgObj);
        Mox_SetErrorCode(interp, "ARITH", "UNKNOWN", Mox_GetString(msgObj), nullptr);
        return;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "ARITH", kind, message, nullptr);
}

// Sets the message only and leaves the error code alone, unlike the two helpers below, which also
// store an ARITH code.
static void SetPlainError(Mox_Interp *interp, const char *message)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
}

static void SetDivideByZero(Mox_Interp *interp)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("divide by zero", -1));
    Mox_SetErrorCode(interp, "ARITH", "DIVZERO", "divide by zero", nullptr);
}

static void SetZeroToNegativePower(Mox_Interp *interp)
{
    const char *message = "exponentiation of zero by negative power";
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "ARITH", "DOMAIN", message, nullptr);
}

// ---- the binary operators -----------------------------------------------------------

// Floor division and remainder of big integers; q or r may be null.
static void BigFloorDivMod(const mp_int *a, const mp_int *b, mp_int *q, mp_int *r)
{
    BigTemp quotient, remainder;
    // mp_div truncates toward zero, while the operators round the quotient down and give the
    // remainder the sign of the divisor. For -7 and 2 it returns -3 and -1; the signs of remainder
    // and divisor differ, so the quotient becomes -4 and the remainder -1 + 2 = 1. A zero
    // remainder needs no correction. The divisor must not be zero, which BigArith checks first.
    MoxMpCheck(mp_div(a, b, &quotient, &remainder));
    if (!mp_iszero(&remainder) && (mp_isneg(&remainder) != mp_isneg(b))) {
        MoxMpCheck(mp_sub_d(&quotient, 1, &quotient));
        MoxMpCheck(mp_add(&remainder, b, &remainder));
    }
    if (q != nullptr) {
        // Swapping hands the digits over without a copy; the caller's previous value moves into
        // the temporary and is cleared with it. The output must therefore already be initialised.
        mp_exch(q, &quotient);
    }
    if (r != nullptr) {
        mp_exch(r, &remainder);
    }
}

// Handles operations with at least one floating operand, after both were converted. Division by
// zero is no special case here: 1.0/0 gives an infinity that is returned as a value, while 0.0/0
// gives NaN and ends as a domain error.
static Mox_Obj *DoubleArith(Mox_Interp *interp, int opcode, Mox_Obj *value1, double a, double b)
{
    double result;
    switch (opcode) {
    case MOX_OP_ADD:
        result = a + b;
        break;
    case MOX_OP_SUB:
        result = a - b;
        break;
    case MOX_OP_MULT:
        result = a * b;
        break;
    case MOX_OP_DIV:
        result = a / b;
        break;
    default:  // expon
        // Tested before pow is called so that the caller can report its own message for this case
        // instead of receiving an infinity.
        if (a == 0.0 && b < 0.0) {
            return MOX_ARITH_EXPONENT_OF_ZERO;
        }
        errno = 0;
        result = pow(a, b);
        break;
    }
    // Only NaN is refused; infinities pass as ordinary results. The operand is still intact at
    // this point because DoubleResult has not run.
    if (std::isnan(result)) {
        MoxExprFloatError(interp, result);
        return MOX_ARITH_GENERAL_ERROR;
    }
    return DoubleResult(value1, result);
}

static Mox_Obj *BigArith(int opcode, Mox_Obj *value1, const Number &n1, const Number &n2)
{
    // Both operands are widened into private copies, so any mix of 64-bit and big operands works.
    // These two are plain mp_int values without a destructor and are cleared by hand after the
    // switch.
    mp_int a, b;
    InitBig(&a, n1);
    InitBig(&b, n2);
    BigTemp result;
    bool divZero = false;
    switch (opcode) {
    case MOX_OP_ADD:
        MoxMpCheck(mp_add(&a, &b, &result));
        break;
    case MOX_OP_SUB:
        MoxMpCheck(mp_sub(&a, &b, &result));
        break;
    case MOX_OP_MULT:
        MoxMpCheck(mp_mul(&a, &b, &result));
        break;
    case MOX_OP_DIV:
    case MOX_OP_MOD:
        if (mp_iszero(&b)) {
            // A flag instead of an immediate return, because a and b still have to be cleared on
            // this path.
            divZero = true;
            break;
        }
        if (opcode == MOX_OP_DIV) {
            BigFloorDivMod(&a, &b, &result, nullptr);
        } else {
            BigFloorDivMod(&a, &b, nullptr, &result);
        }
        break;
    case MOX_OP_BITAND:
        MoxMpCheck(mp_and(&a, &b, &result));
        break;
    case MOX_OP_BITOR:
        MoxMpCheck(mp_or(&a, &b, &result));
        break;
    default:  // bitxor
        MoxMpCheck(mp_xor(&a, &b, &result));
        break;
    }
    mp_clear(&a);
    mp_clear(&b);
    if (divZero) {
        return MOX_ARITH_DIVIDE_BY_ZERO;
    }
    return BigResult(value1, &result);
}

static Mox_Obj *LongArith(int opcode, Mox_Obj *value1, const Number &n1, const Number &n2)
{
    int64_t a = n1.longValue, b = n2.longValue, result;
    switch (opcode) {
    case MOX_OP_ADD:
        // The builtin reports overflow without undefined behaviour, and its wrapped result is then
        // discarded. BigArith starts again from the untouched operands, so INT64_MAX + 1 comes out
        // as the exact 9223372036854775808.
        if (__builtin_add_overflow(a, b, &result)) {
            return BigArith(opcode, value1, n1, n2);
        }
        return LongResult(value1, result);
    case MOX_OP_SUB:
        if (__builtin_sub_overflow(a, b, &result)) {
            return BigArith(opcode, value1, n1, n2);
        }
        return LongResult(value1, result);
    case MOX_OP_MULT:
        if (__builtin_mul_overflow(a, b, &result)) {
            return BigArith(opcode, value1, n1, n2);
        }
        return LongResult(value1, result);
    case MOX_OP_DIV:
        if (b == 0) {
            return MOX_ARITH_DIVIDE_BY_ZERO;
        }
        // The one quotient that does not fit: -2^63 / -1 is 2^63, one above INT64_MAX. Dividing in
        // 64 bits would be undefined and traps on some processors.
        if (a == INT64_MIN && b == -1) {
            return BigArith(opcode, value1, n1, n2);
        }
        result = a / b;
        // C++ truncates, the operator rounds down. For -7 / 2 the truncated quotient is -3; the
        // signs differ and -3 * 2 = -6 is not -7, so the result drops to -4. For -6 / 2 the
        // product matches and -3 stays.
        if (((a < 0) != (b < 0)) && result * b != a) {
            result--;
        }
        return LongResult(value1, result);
    case MOX_OP_MOD:
        if (b == 0) {
            return MOX_ARITH_DIVIDE_BY_ZERO;
        }
        // These remainders are all zero. Answering early also keeps INT64_MIN % -1 away from the
        // hardware division, which has the same overflow as the quotient.
        if (b == 1 || b == -1 || a == 0) {
            return LongResult(value1, 0);
        }
        result = a % b;
        // Moves the remainder to the sign of the divisor: -7 % 2 starts as -1 and becomes 1, and 7
        // % -2 starts as 1 and becomes -1. This matches the quotient above, so quotient * b +
        // remainder gives a again.
        if (result != 0 && ((result < 0) != (b < 0))) {
            result += b;
        }
        return LongResult(value1, result);
    case MOX_OP_BITAND:
        return LongResult(value1, a & b);
    case MOX_OP_BITOR:
        return LongResult(value1, a | b);
    default:  // bitxor
        return LongResult(value1, a ^ b);
    }
}

static Mox_Obj *ShiftOp(Mox_Interp *interp, int opcode, Mox_Obj *value1, const Number &n1, const Number &n2)
{
    // Both operands must be integers by now. A negative count is an error even when the value to
    // shift is zero, because this test comes before the zero shortcut.
    if (IsNegative(n2)) {
        SetPlainError(interp, "negative shift argument");
        return MOX_ARITH_GENERAL_ERROR;
    }
    // Zero shifted by any count stays zero, so it is settled before the size of the count is
    // examined. A left shift of 0 by a huge count therefore succeeds, while 1 shifted by the same
    // count fails.
    bool isZero = n1.kind == MOX_NUMBER_LONG && n1.longValue == 0;
    if (isZero) {
        return LongResult(value1, 0);
    }
    bool hugeCount = n2.kind == MOX_NUMBER_BIG || n2.longValue > INT32_MAX;
    if (opcode == MOX_OP_LSHIFT) {
        if (hugeCount) {
            SetPlainError(interp, "integer value too large to represent");
            return MOX_ARITH_GENERAL_ERROR;
        }
        int count = static_cast<int>(n2.longValue);
        if (n1.kind == MOX_NUMBER_LONG && count < 63) {
            // The shift is done unsigned because bits may run into or past the sign bit. Shifting
            // back shows whether anything was lost: 1 << 62 returns to 1 and is kept, while 3 <<
            // 62 returns as -1 and goes on to the big-integer path.
            int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(n1.longValue) << count);
            if ((shifted >> count) == n1.longValue) {
                return LongResult(value1, shifted);
            }
        }
        mp_int big;
        InitBig(&big, n1);
        MoxMpCheck(mp_mul_2d(&big, count, &big));
        return BigResult(value1, &big);
    }
    bool isNegative = IsNegative(n1);
    // Shifting out every bit leaves only the sign: -1 for negative values, 0 for the others. The
    // test for 64 is also needed because C++ does not define a 64-bit shift by 64 or more. Big
    // values with an ordinary count continue below.
    if (hugeCount || (n1.kind == MOX_NUMBER_LONG && n2.longValue >= 64)) {
        return LongResult(value1, isNegative ? -1 : 0);
    }
    int count = static_cast<int>(n2.longValue);
    if (n1.kind == MOX_NUMBER_LONG) {
        return LongResult(value1, n1.longValue >> count);
    }
    BigTemp result;
    // Rounds downward like the 64-bit shift above, so negative values behave alike in both sizes,
    // for example -5 >> 1 is -3.
    MoxMpCheck(mp_signed_rsh(&n1.big, count, &result));
    return BigResult(value1, &result);
}

// The largest exponent handed to LibTomMath: one 28-bit digit.
static constexpr int64_t maxBigExponent = (int64_t{1} << 28) - 1;

static Mox_Obj *ExponTooLarge(Mox_Interp *interp)
{
    SetPlainError(interp, "exponent too large");
    return MOX_ARITH_GENERAL_ERROR;
}

static bool IsOdd(const Number &num)
{
    if (num.kind == MOX_NUMBER_BIG) {
        return mp_isodd(&num.big);
    }
    return (num.longValue & 1) != 0;
}

static Mox_Obj *IntegerExpon(Mox_Interp *interp, Mox_Obj *value1, const Number &base, const Number &expo)
{
    // When the exponent is big its longValue is just 0, so the flag must be checked before each
    // test that reads longValue. Otherwise a huge exponent would be taken for zero.
    bool expoIsBig = expo.kind == MOX_NUMBER_BIG;
    // Comes before all tests of the base, which makes 0 ** 0 equal to 1.
    if (!expoIsBig && expo.longValue == 0) {
        return LongResult(value1, 1);
    }
    if (!expoIsBig && expo.longValue == 1) {
        return MOX_ARITH_IN_PLACE;  // the base itself, unchanged
    }
    bool smallBase = base.kind == MOX_NUMBER_LONG;
    int64_t b = base.longValue;
    // An integer power with a negative exponent is a fraction, and the result is rounded toward
    // zero: 2 ** -1 gives 0. Only the bases 1 and -1 keep a nonzero result, and zero is an error
    // because it would mean a division by zero.
    if (IsNegative(expo)) {
        if (smallBase && b == 0) {
            return MOX_ARITH_EXPONENT_OF_ZERO;
        }
        if (smallBase && b == 1) {
            return LongResult(value1, 1);
        }
        if (smallBase && b == -1) {
            return LongResult(value1, IsOdd(expo) ? -1 : 1);
        }
        return LongResult(value1, 0);
    }
    // The bases 0, 1 and -1 are answered for exponents of any size, even big ones. This also keeps
    // them out of the multiplication loop below, where they would never overflow and the loop
    // would run for the whole exponent.
    if (smallBase && (b == 0 || b == 1)) {
        return LongResult(value1, b);
    }
    if (smallBase && b == -1) {
        return LongResult(value1, IsOdd(expo) ? -1 : 1);
    }
    if (expoIsBig) {
        return ExponTooLarge(interp);
    }
    int64_t e = expo.longValue;
    if (smallBase) {
        int64_t result = 1;
        bool overflow = false;
        // The absolute value of the base is at least 2 here, so the loop overflows or finishes
        // within 64 rounds however large e is. 2 ** 62 completes in 64 bits, while 2 ** 63
        // overflows in the last round and is computed again by LibTomMath.
        for (int64_t i = 0; i < e && !overflow; i++) {
            overflow = __builtin_mul_overflow(result, b, &result);
        }
        if (!overflow) {
            return LongResult(value1, result);
        }
    }
    // Checked after the 64-bit attempt, and needed for the cast to uint32_t below.
    if (e > maxBigExponent) {
        return ExponTooLarge(interp);
    }
    mp_int big;
    InitBig(&big, base);
    BigTemp result;
    MoxMpCheck(mp_expt_u32(&big, static_cast<uint32_t>(e), &result));
    mp_clear(&big);
    return BigResult(value1, &result);
}

Mox_Obj *MoxExecuteExtendedBinaryMathOp(Mox_Interp *interp, int opcode, Mox_Obj *value1, Mox_Obj *value2)
{
    // Callers must have checked the operands: a value that is no number ends in a panic here, not
    // in an error message. MoxExprBinaryOp does this with CheckOperand. Besides objects, the
    // return value can be one of the MOX_ARITH markers, which the caller has to sort out.
    Number n1, n2;
    if (!GetNumber(value1, &n1) || !GetNumber(value2, &n2)) {
        Mox_Panic("unexpected number type");
    }
    switch (opcode) {
    case MOX_OP_LSHIFT:
    case MOX_OP_RSHIFT:
        return ShiftOp(interp, opcode, value1, n1, n2);
    case MOX_OP_EXPON:
        // One floating operand is enough to turn the whole operation into floating point.
        if (!IsInteger(n1) || !IsInteger(n2)) {
            return DoubleArith(interp, opcode, value1, ToDouble(n1), ToDouble(n2));
        }
        return IntegerExpon(interp, value1, n1, n2);
    case MOX_OP_ADD:
    case MOX_OP_SUB:
    case MOX_OP_MULT:
    case MOX_OP_DIV:
        if (!IsInteger(n1) || !IsInteger(n2)) {
            return DoubleArith(interp, opcode, value1, ToDouble(n1), ToDouble(n2));
        }
        break;
    case MOX_OP_MOD:
    case MOX_OP_BITAND:
    case MOX_OP_BITOR:
    case MOX_OP_BITXOR:
        break;
    default:
        Mox_Panic("unexpected opcode");
    }
    // A mixed pair also goes to BigArith, which widens the 64-bit operand itself.
    if (n1.kind == MOX_NUMBER_LONG && n2.kind == MOX_NUMBER_LONG) {
        return LongArith(opcode, value1, n1, n2);
    }
    return BigArith(opcode, value1, n1, n2);
}

Mox_Obj *MoxExecuteExtendedUnaryMathOp(int opcode, Mox_Obj *value)
{
    // Like the binary version it panics on values that are no number, but it has no error results:
    // the caller gets a new object or MOX_ARITH_IN_PLACE.
    Number num;
    if (!GetNumber(value, &num)) {
        Mox_Panic("unexpected number type");
    }
    if (opcode == MOX_OP_UMINUS) {
        if (num.kind == MOX_NUMBER_DOUBLE || num.kind == MOX_NUMBER_NAN) {
            return DoubleResult(value, -num.doubleValue);
        }
        // -INT64_MIN does not fit into 64 bits and takes the big-integer path below, which yields
        // 9223372036854775808.
        if (num.kind == MOX_NUMBER_LONG && num.longValue != INT64_MIN) {
            return LongResult(value, -num.longValue);
        }
        mp_int big;
        InitBig(&big, num);
        MoxMpCheck(mp_neg(&big, &big));
        return BigResult(value, &big);
    }
    if (opcode != MOX_OP_BITNOT) {
        Mox_Panic("unexpected opcode");
    }
    if (num.kind == MOX_NUMBER_LONG) {
        return LongResult(value, ~num.longValue);
    }
    mp_int big;
    InitBig(&big, num);
    MoxMpCheck(mp_complement(&big, &big));
    return BigResult(value, &big);
}

// ---- comparison ------------------------------------------------------------------------

static int CompareDoubles(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

static constexpr double twoTo63 = 9223372036854775808.0;

// The integer against an integral double, never converting a double outside
// the 64-bit range to an integer.
static int CompareLongDouble(int64_t i, double d)
{
    double di = static_cast<double>(i);
    // Tells whether i survives the trip through double. INT64_MAX rounds up to 2^63, and
    // converting that back would be undefined, so this value is excluded before the cast.
    bool exact = di != twoTo63 && static_cast<int64_t>(di) == i;
    // A fractional d has a magnitude below 2^53, where rounding i cannot move it across d, so
    // comparing as doubles is correct in both cases.
    if (exact || d != floor(d)) {
        return CompareDoubles(di, d);
    }
    if (d < -twoTo63) {
        return 1;
    }
    if (d >= twoTo63) {
        return -1;
    }
    // Reached with an inexact i and an integral d inside the 64-bit range, so the cast is exact.
    // For i = 2^53 + 1 and d = 2^53 a comparison as doubles would call them equal; here
    // 9007199254740993 is compared with 9007199254740992 and the result is 1.
    int64_t converted = static_cast<int64_t>(d);
    return i < converted ? -1 : (i > converted ? 1 : 0);
}

static int CompareBigDouble(const mp_int *big, double d)
{
    // Infinities are settled first because they have no big-integer form to convert to.
    if (std::isinf(d)) {
        return d < 0 ? 1 : -1;
    }
    // Relies on big integers lying outside the 64-bit range, since smaller ones are narrowed. Any
    // d inside that range is then nearer to zero, and the sign of big alone decides. Beyond it
    // doubles are integral, so the conversion below is exact.
    if (d > -twoTo63 && d < twoTo63) {
        return mp_isneg(big) ? -1 : 1;
    }
    BigTemp converted;
    MoxMpCheck(mp_set_double(&converted, d));
    mp_ord ord = mp_cmp(big, &converted);
    return ord == MP_LT ? -1 : (ord == MP_GT ? 1 : 0);
}

static int CompareNumbers(const Number &n1, const Number &n2)
{
    // Each pair of kinds is compared without losing digits. For a 64-bit value against a big one
    // the sign of the big one is enough, again because big values do not fit into 64 bits. Swapped
    // pairs reuse the same helper with the result negated. NaN has no order and would reach the
    // panic, so callers filter it out.
    switch (n1.kind) {
    case MOX_NUMBER_LONG:
        switch (n2.kind) {
        case MOX_NUMBER_LONG:
            return n1.longValue < n2.longValue ? -1 : (n1.longValue > n2.longValue ? 1 : 0);
        case MOX_NUMBER_DOUBLE:
            return CompareLongDouble(n1.longValue, n2.doubleValue);
        case MOX_NUMBER_BIG:
            return mp_isneg(&n2.big) ? 1 : -1;
        default:
            break;
        }
        break;
    case MOX_NUMBER_DOUBLE:
        switch (n2.kind) {
        case MOX_NUMBER_LONG:
            return -CompareLongDouble(n2.longValue, n1.doubleValue);
        case MOX_NUMBER_DOUBLE:
            return CompareDoubles(n1.doubleValue, n2.doubleValue);
        case MOX_NUMBER_BIG:
            return -CompareBigDouble(&n2.big, n1.doubleValue);
        default:
            break;
        }
        break;
    case MOX_NUMBER_BIG:
        switch (n2.kind) {
        case MOX_NUMBER_LONG:
            return mp_isneg(&n1.big) ? -1 : 1;
        case MOX_NUMBER_DOUBLE:
            return CompareBigDouble(&n1.big, n2.doubleValue);
        case MOX_NUMBER_BIG: {
            mp_ord ord = mp_cmp(&n1.big, &n2.big);
            return ord == MP_LT ? -1 : (ord == MP_GT ? 1 : 0);
        }
        default:
            break;
        }
        break;
    default:
        break;
    }
    Mox_Panic("unexpected number type");
}

int MoxCompareTwoNumbers(Mox_Obj *value1, Mox_Obj *value2)
{
    // Callers must make sure that both values are numbers and not NaN; anything else panics.
    Number n1, n2;
    if (!GetNumber(value1, &n1) || !GetNumber(value2, &n2)) {
        Mox_Panic("unexpected number type");
    }
    return CompareNumbers(n1, n2);
}

// Ordering by code points (the internal U+0000 is C0 80), then by length.
int MoxStringCompareObjs(Mox_Obj *value1, Mox_Obj *value2)
{
    if (value1 == value2) {
        return 0;
    }
    int length1, length2;
    const char *s1 = Mox_GetStringFromObj(value1, &length1);
    const char *s2 = Mox_GetStringFromObj(value2, &length2);
    int common = length1 < length2 ? length1 : length2;
    int i = 0;
    while (i < common && s1[i] == s2[i]) {
        i++;
    }
    if (i == common) {
        // One string is a prefix of the other, or they are equal. The difference of lengths may be
        // any integer, so callers should look at the sign only.
        return length1 - length2;
    }
    // The first differing byte may lie inside a multi-byte character. Stepping back over
    // continuation bytes (10xxxxxx) finds its start, so both strings are decoded from a character
    // boundary.
    while (i > 0 && (static_cast<unsigned char>(s1[i]) & 0xC0) == 0x80) {
        i--;
    }
    Mox_UniChar c1, c2;
    Mox_UtfToUniChar(s1 + i, &c1);
    Mox_UtfToUniChar(s2 + i, &c2);
    // Comparing decoded characters instead of bytes matters for U+0000: stored as C0 80 it would
    // sort after "A" (41) by bytes, but by code point it sorts before it.
    if (c1 != c2) {
        return c1 < c2 ? -1 : 1;
    }
    // The decoded characters are equal although the bytes differ, so the lead bytes break the tie
    // and different strings do not come out as equal.
    return static_cast<unsigned char>(s1[i]) < static_cast<unsigned char>(s2[i]) ? -1 : 1;
}

static bool StringsEqual(Mox_Obj *value1, Mox_Obj *value2)
{
    if (value1 == value2) {
        return true;
    }
    int length1, length2;
    const char *s1 = Mox_GetStringFromObj(value1, &length1);
    const char *s2 = Mox_GetStringFromObj(value2, &length2);
    // Comparing lengths first avoids the byte comparison for most unequal pairs and keeps memcmp
    // within both strings.
    return length1 == length2 && memcmp(s1, s2, length1) == 0;
}

// Translates a negative, zero or positive order into the answer for one operator. The default
// branch stands for ">=", so callers may pass only the six ordering opcodes.
static bool ComparisonHolds(int opcode, int order)
{
    switch (opcode) {
    case MOX_OP_EQ:
        return order == 0;
    case MOX_OP_NEQ:
        return order != 0;
    case MOX_OP_LT:
        return order < 0;
    case MOX_OP_GT:
        return order > 0;
    case MOX_OP_LE:
        return order <= 0;
    default:
        return order >= 0;
    }
}

static int Compare(int opcode, Mox_Obj *value1, Mox_Obj *value2)
{
    // The first operand that is no number, or NaN, decides how to compare.
    Number n1, n2;
    if (!GetNumber(value1, &n1)) {
        return ComparisonHolds(opcode, MoxStringCompareObjs(value1, value2));
    }
    if (n1.kind == MOX_NUMBER_NAN) {
        // NaN is unordered, which no value of order can express, so ComparisonHolds is bypassed:
        // "!=" is true and the other five operators are false.
        return opcode == MOX_OP_NEQ;
    }
    if (!GetNumber(value2, &n2)) {
        return ComparisonHolds(opcode, MoxStringCompareObjs(value1, value2));
    }
    if (n2.kind == MOX_NUMBER_NAN) {
        return opcode == MOX_OP_NEQ;
    }
    return ComparisonHolds(opcode, CompareNumbers(n1, n2));
}

// ---- operand checks and the general entry points ---------------------------------------

int MoxExprGetBoolean(Mox_Interp *interp, Mox_Obj *value, const char *opName, int *boolPtr)
{
    if (MoxIsInt(value)) {
        *boolPtr = MoxIntOf(value) != 0;
        return MOX_OK;
    }
    // The null interpreter suppresses the reader's message, so that the error names the operator
    // instead.
    if (Mox_GetBooleanFromObj(nullptr, value, boolPtr) != MOX_OK) {
        MoxIllegalExprOperandType(interp, opName, value);
        return MOX_ERROR;
    }
    return MOX_OK;
}

static bool IsIntegerOnly(int opcode)
{
    return opcode == MOX_OP_MOD || opcode == MOX_OP_LSHIFT || opcode == MOX_OP_RSHIFT || opcode == MOX_OP_BITAND
            || opcode == MOX_OP_BITOR || opcode == MOX_OP_BITXOR || opcode == MOX_OP_BITNOT;
}

// True when the operand may take part in the operator; else reports.
static bool CheckOperand(Mox_Interp *interp, int opcode, Mox_Obj *value)
{
    // Reads the operand once just for the check; the execution functions read it again. NaN is
    // refused for every operator that comes through here, and the integer-only operators refuse
    // doubles as well.
    Number num;
    bool isValid = GetNumber(value, &num) && num.kind != MOX_NUMBER_NAN
            && (!IsIntegerOnly(opcode) || IsInteger(num));
    if (!isValid) {
        MoxIllegalExprOperandType(interp, MoxOperatorName(opcode), value);
    }
    return isValid;
}

static int ListIn(Mox_Interp *interp, Mox_Obj *value, Mox_Obj *listObj, int *foundPtr)
{
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, listObj, &count, &elements) != MOX_OK) {
        return MOX_ERROR;
    }
    *foundPtr = 0;
    for (int i = 0; i < count; i++) {
        // Elements are matched as strings, not as numbers, so 1 is not found in a list that holds
        // 1.0. The first match ends the scan, and an empty list leaves the answer at 0.
        if (StringsEqual(value, elements[i])) {
            *foundPtr = 1;
            break;
        }
    }
    return MOX_OK;
}

int MoxExprBinaryOp(Mox_Interp *interp, int opcode, Mox_Obj *value1, Mox_Obj *value2, Mox_Obj **resultPtr)
{
    int64_t fast;
    // Pairs the fast helper accepts are finished here without classifying the operands. When it
    // declines, fast is not used and the general path decides.
    if (MoxIntBinaryFast(opcode, value1, value2, &fast)) {
        Mox_Obj *result = LongResult(value1, fast);
        *resultPtr = result == MOX_ARITH_IN_PLACE ? value1 : result;
        return MOX_OK;
    }
    int truth;
    switch (opcode) {
    case MOX_OP_EQ:
    case MOX_OP_NEQ:
    case MOX_OP_LT:
    case MOX_OP_GT:
    case MOX_OP_LE:
    case MOX_OP_GE:
        *resultPtr = Mox_NewBooleanObj(Compare(opcode, value1, value2));
        return MOX_OK;
    case MOX_OP_STREQ:
    case MOX_OP_STRNEQ:
        // A single equality test serves both operators: the outer comparison keeps the answer for
        // "eq" and inverts it for "ne". The list operators below use the same device.
        truth = StringsEqual(value1, value2) == (opcode == MOX_OP_STREQ);
        *resultPtr = Mox_NewBooleanObj(truth);
        return MOX_OK;
    case MOX_OP_LIST_IN:
    case MOX_OP_LIST_NOT_IN:
        if (ListIn(interp, value1, value2, &truth) != MOX_OK) {
            return MOX_ERROR;
        }
        *resultPtr = Mox_NewBooleanObj(truth == (opcode == MOX_OP_LIST_IN));
        return MOX_OK;
    case MOX_OP_LAND:
    case MOX_OP_LOR: {
        int b1, b2;
        const char *opName = MoxOperatorName(opcode);
        // Both operands have already been evaluated when they arrive here, and both must be valid
        // booleans. An invalid second operand is an error even if the first one settles the
        // answer.
        if (MoxExprGetBoolean(interp, value1, opName, &b1) != MOX_OK
                || MoxExprGetBoolean(interp, value2, opName, &b2) != MOX_OK) {
            return MOX_ERROR;
        }
        *resultPtr = Mox_NewBooleanObj(opcode == MOX_OP_LAND ? (b1 && b2) : (b1 || b2));
        return MOX_OK;
    }
    default:
        break;
    }
    if (!CheckOperand(interp, opcode, value1) || !CheckOperand(interp, opcode, value2)) {
        return MOX_ERROR;
    }
    Mox_Obj *result = MoxExecuteExtendedBinaryMathOp(interp, opcode, value1, value2);
    // The markers must be recognised before the result is treated as an object. Division by zero
    // and zero to a negative power get their messages here, because the arithmetic below has no
    // interpreter at hand or leaves reporting to the caller; for a general error the message is
    // already set.
    if (result == MOX_ARITH_DIVIDE_BY_ZERO) {
        SetDivideByZero(interp);
        return MOX_ERROR;
    }
    if (result == MOX_ARITH_EXPONENT_OF_ZERO) {
        SetZeroToNegativePower(interp);
        return MOX_ERROR;
    }
    if (result == MOX_ARITH_GENERAL_ERROR) {
        return MOX_ERROR;
    }
    *resultPtr = result == MOX_ARITH_IN_PLACE ? value1 : result;
    return MOX_OK;
}

// The value as a number without its string form (the value itself when it
// already is one, or when unshared).
static Mox_Obj *PureNumber(Mox_Obj *value, const Number &num)
{
    if (value->stringRep == nullptr) {
        return value;
    }
    // An unshared object can simply drop its string, provided a typed value remains from which it
    // can be rebuilt. A shared one must keep its text for the other holders, so a new object is
    // built from the classified number below.
    if (!Mox_IsShared(value) && value->type != nullptr) {
        Mox_InvalidateStringRep(value);
        return value;
    }
    switch (num.kind) {
    case MOX_NUMBER_LONG:
        return Mox_NewWideIntObj(num.longValue);
    case MOX_NUMBER_BIG: {
        mp_int big;
        MoxMpCheck(mp_init_copy(&big, &num.big));
        return Mox_NewBignumObj(&big);
    }
    default:
        return Mox_NewDoubleObj(num.doubleValue);
    }
}

int MoxExprUnaryOp(Mox_Interp *interp, int opcode, Mox_Obj *value, Mox_Obj **resultPtr)
{
    if (opcode == MOX_OP_NOT) {
        int truth;
        if (MoxExprGetBoolean(interp, value, "!", &truth) != MOX_OK) {
            return MOX_ERROR;
        }
        *resultPtr = Mox_NewBooleanObj(!truth);
        return MOX_OK;
    }
    Number num;
    bool isNumber = GetNumber(value, &num);
    // This opcode accepts anything: a value that is no number passes through as it is, and a
    // number loses its original spelling, so that 0x10 is afterwards written as 16. It is handled
    // before CheckOperand, which would reject strings.
    if (opcode == MOX_OP_TRY_CVT_TO_NUMERIC) {
        if (!isNumber) {
            *resultPtr = value;
            return MOX_OK;
        }
        if (num.kind == MOX_NUMBER_NAN) {
            // Clears a leftover errno before the error function reads it.
            errno = 0;
            MoxExprFloatError(interp, num.doubleValue);
            return MOX_ERROR;
        }
        *resultPtr = PureNumber(value, num);
        return MOX_OK;
    }
    if (!CheckOperand(interp, opcode, value)) {
        return MOX_ERROR;
    }
    if (opcode == MOX_OP_UPLUS) {
        *resultPtr = PureNumber(value, num);
        return MOX_OK;
    }
    Mox_Obj *result = MoxExecuteExtendedUnaryMathOp(opcode, value);
    *resultPtr = result == MOX_ARITH_IN_PLACE ? value : result;
    return MOX_OK;
}

// ---- math functions ------------------------------------------------------------------

// "too few/many arguments", naming the function without its namespace.
static int MathFuncArgCount(Mox_Interp *interp, int objc, Mox_Obj *const objv[], int expected)
{
    // objv[0] is the function name itself and does not count as an argument.
    if (objc - 1 == expected) {
        return MOX_OK;
    }
    const char *name = Mox_GetString(objv[0]);
    // Keeps moving the start behind each "::" found, so "::mox::mathfunc::sin" ends as "sin". A
    // name without a qualifier is used whole.
    for (const char *p = name; (p = strstr(p, "::")) != nullptr; p += 2) {
        name = p + 2;
    }
    Mox_Obj *msgObj = Mox_ObjPrintf("too %s arguments for math function \"%s\"",
            objc - 1 < expected ? "few" : "many", name);
    Mox_SetObjResult(interp, msgObj);
    Mox_SetErrorCode(interp, "MOX", "WRONGARGS", nullptr);
    return MOX_ERROR;
}

// Reads a number argument, with the number reader's message on failure.
static int GetNumberArg(Mox_Interp *interp, Mox_Obj *valueObj, Number *num)
{
    if (GetNumber(valueObj, num)) {
        return MOX_OK;
    }
    void *ignored;
    int kind;
    (void)MoxGetNumberFromObj(interp, valueObj, &ignored, &kind);
    return MOX_ERROR;
}

// A library function result: NaN and unexpected errno values are errors.
static int CheckedDoubleResult(Mox_Interp *interp, double result)
{
    // Saved at once because later calls may change errno. Callers must set it to 0 before the
    // library function, since these functions set it on failure but do not clear it on success.
    int savedErrno = errno;
    // Overflow to infinity and underflow to zero are accepted as results, so exp(1000) can return
    // an infinity instead of failing.
    bool isRangeOk = savedErrno == ERANGE && (result == 0.0 || std::isinf(result));
    if (std::isnan(result) || (savedErrno != 0 && !isRangeOk)) {
        // MoxExprFloatError reads errno itself, so the saved value is put back first.
        errno = savedErrno;
        MoxExprFloatError(interp, result);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewDoubleObj(result));
    return MOX_OK;
}

using UnaryDoubleFn = double (*)(double);
using BinaryDoubleFn = double (*)(double, double);

static int UnaryLibraryFunc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK) {
        return MOX_ERROR;
    }
    double x;
    if (Mox_GetDoubleFromObj(interp, objv[1], &x) != MOX_OK) {
        return MOX_ERROR;
    }
    errno = 0;
    // One wrapper serves all functions of this shape. clientData points to an entry of unaryFns,
    // not to the function, because a function pointer does not portably fit into a void pointer.
    double result = (*static_cast<UnaryDoubleFn *>(clientData))(x);
    return CheckedDoubleResult(interp, result);
}

static int BinaryLibraryFunc(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (MathFuncArgCount(interp, objc, objv, 2) != MOX_OK) {
        return MOX_ERROR;
    }
    double x, y;
    if (Mox_GetDoubleFromObj(interp, objv[1], &x) != MOX_OK || Mox_GetDoubleFromObj(interp, objv[2], &y) != MOX_OK) {
        return MOX_ERROR;
    }
    errno = 0;
    double result = (*static_cast<BinaryDoubleFn *>(clientData))(x, y);
    return CheckedDoubleResult(interp, result);
}

static int SqrtFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Number num;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || GetNumberArg(interp, objv[1], &num) != MOX_OK) {
        return MOX_ERROR;
    }
    // A big integer can exceed the range of double while its root does not: 10^400 converts to
    // infinity, but its root 10^200 is representable. Such values take the root as integers and
    // convert afterwards.
    if (num.kind == MOX_NUMBER_BIG && !mp_isneg(&num.big) && std::isinf(MoxBignumToDouble(&num.big))) {
        BigTemp root;
        MoxMpCheck(mp_sqrt(&num.big, &root));
        Mox_SetObjResult(interp, Mox_NewDoubleObj(MoxBignumToDouble(&root)));
        return MOX_OK;
    }
    double x;
    if (Mox_GetDoubleFromObj(interp, objv[1], &x) != MOX_OK) {
        return MOX_ERROR;
    }
    // A negative argument is a domain error like that of every other function.
    errno = x < 0.0 ? EDOM : 0;
    double result = x < 0.0 ? std::nan("") : sqrt(x);
    return CheckedDoubleResult(interp, result);
}

// The integer value of a finite double truncated toward zero.
static int TruncatedDouble(Mox_Interp *interp, double x)
{
    // Both limits are exclusive, so the cast is defined for everything that passes. Exactly -2^63
    // takes the longer route through a big integer.
    if (x > -twoTo63 && x < twoTo63) {
        Mox_SetObjResult(interp, Mox_NewWideIntObj(static_cast<int64_t>(x)));
        return MOX_OK;
    }
    mp_int big;
    if (Mox_InitBignumFromDouble(interp, x, &big) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBignumObj(&big));
    return MOX_OK;
}

// Reads the argument; integers are left as the result unchanged, doubles
// come back in *xPtr (NaN fails with the double reader's message).
static int IntegerOrDouble(Mox_Interp *interp, Mox_Obj *valueObj, bool *isIntegerPtr, double *xPtr)
{
    Number num;
    if (GetNumberArg(interp, valueObj, &num) != MOX_OK) {
        return MOX_ERROR;
    }
    *isIntegerPtr = IsInteger(num);
    if (*isIntegerPtr) {
        // The argument object itself becomes the result, so no digits are converted. The double in
        // xPtr stays unset in this case, and callers must look at the integer flag first.
        Mox_SetObjResult(interp, valueObj);
        return MOX_OK;
    }
    return Mox_GetDoubleFromObj(interp, valueObj, xPtr);
}

static int EntierFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isInteger;
    double x;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK
            || IntegerOrDouble(interp, objv[1], &isInteger, &x) != MOX_OK) {
        return MOX_ERROR;
    }
    return isInteger ? MOX_OK : TruncatedDouble(interp, x);
}

static int IntFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // EntierFunc checks the arguments and leaves the exact integer as the interpreter result; this
    // function then only cuts it down to 64 bits. It is registered as both "int" and "wide".
    if (EntierFunc(nullptr, interp, objc, objv) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    if (MoxIsBignum(resultObj) || !MoxIsInt(resultObj)) {
        Number num;
        if (!GetNumber(resultObj, &num)) {
            Mox_Panic("unexpected number type");
        }
        // Keeps the low 64 bits of a larger integer, so the value wraps instead of failing: 2^64 +
        // 5 gives 5.
        int64_t low = num.kind == MOX_NUMBER_BIG ? mp_get_i64(&num.big) : num.longValue;
        Mox_SetObjResult(interp, Mox_NewWideIntObj(low));
    }
    return MOX_OK;
}

static int RoundFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isInteger;
    double x;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK
            || IntegerOrDouble(interp, objv[1], &isInteger, &x) != MOX_OK) {
        return MOX_ERROR;
    }
    if (isInteger) {
        return MOX_OK;
    }
    // Whole part and fraction are separated first and halves go away from zero: 2.5 gives 3 and
    // -2.5 gives -3. Adding 0.5 before truncating would be wrong just below a half, where the sum
    // can round up to 1.
    double whole = x < 0.0 ? ceil(x) : floor(x);
    double fraction = x - whole;
    if (fraction >= 0.5) {
        whole += 1.0;
    } else if (fraction <= -0.5) {
        whole -= 1.0;
    }
    return TruncatedDouble(interp, whole);
}

static int AbsFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Number num;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || GetNumberArg(interp, objv[1], &num) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *valueObj = objv[1];
    switch (num.kind) {
    case MOX_NUMBER_LONG:
        if (num.longValue > 0) {
            Mox_SetObjResult(interp, valueObj);
        } else if (num.longValue == 0) {
            const char *text = Mox_GetString(valueObj);
            const char *minus = strchr(text, '-');
            // Zero may have been written with a minus sign, as in "-0". Returning that object
            // would show the sign again, so a fresh 0 replaces it; without a sign the argument is
            // returned as it is.
            bool hasMinus = minus != nullptr && strchr(minus, '0') != nullptr;
            Mox_SetObjResult(interp, hasMinus ? Mox_NewWideIntObj(0) : valueObj);
        } else if (num.longValue == INT64_MIN) {
            mp_int big;
            MoxMpCheck(mp_init_u64(&big, uint64_t{1} << 63));
            Mox_SetObjResult(interp, Mox_NewBignumObj(&big));
        } else {
            Mox_SetObjResult(interp, Mox_NewWideIntObj(-num.longValue));
        }
        return MOX_OK;
    case MOX_NUMBER_BIG:
        if (mp_isneg(&num.big)) {
            mp_int big;
            MoxMpCheck(mp_init_copy(&big, &num.big));
            MoxMpCheck(mp_neg(&big, &big));
            Mox_SetObjResult(interp, Mox_NewBignumObj(&big));
        } else {
            Mox_SetObjResult(interp, valueObj);
        }
        return MOX_OK;
    case MOX_NUMBER_DOUBLE:
        // signbit separates 0.0 from -0.0, which compare as equal. Negative zero takes the other
        // branch and is negated to 0.0.
        if (num.doubleValue > 0.0 || (num.doubleValue == 0.0 && !std::signbit(num.doubleValue))) {
            Mox_SetObjResult(interp, valueObj);
        } else {
            Mox_SetObjResult(interp, Mox_NewDoubleObj(-num.doubleValue));
        }
        return MOX_OK;
    default: {
        double ignored;
        return Mox_GetDoubleFromObj(interp, valueObj, &ignored);  // fails for NaN, with its message
    }
    }
}

static int BoolFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    int value;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || Mox_GetBooleanFromObj(interp, objv[1], &value) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(value));
    return MOX_OK;
}

static int DoubleFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    double x;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || Mox_GetDoubleFromObj(interp, objv[1], &x) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewDoubleObj(x));
    return MOX_OK;
}

static int CeilFloor(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool isCeil)
{
    Number num;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || GetNumberArg(interp, objv[1], &num) != MOX_OK) {
        return MOX_ERROR;
    }
    double result;
    // A big integer may have no exact double, and then the direction of rounding matters, so it
    // goes to MoxCeil or MoxFloor instead of being read as a double first.
    if (num.kind == MOX_NUMBER_BIG) {
        result = isCeil ? MoxCeil(&num.big) : MoxFloor(&num.big);
    } else {
        double x;
        if (Mox_GetDoubleFromObj(interp, objv[1], &x) != MOX_OK) {
            return MOX_ERROR;
        }
        result = isCeil ? ceil(x) : floor(x);
    }
    Mox_SetObjResult(interp, Mox_NewDoubleObj(result));
    return MOX_OK;
}

static int CeilFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return CeilFloor(interp, objc, objv, true);
}

static int FloorFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return CeilFloor(interp, objc, objv, false);
}

static constexpr double maxExactDouble = 9007199254740991.0;  // 2^53 - 1

static int IsqrtFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Number num;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || GetNumberArg(interp, objv[1], &num) != MOX_OK) {
        return MOX_ERROR;
    }
    if (num.kind == MOX_NUMBER_NAN) {
        double ignored;
        return Mox_GetDoubleFromObj(interp, objv[1], &ignored);
    }
    // Doubles are tested on their own because IsNegative looks at the integer fields only.
    bool isNegative = num.kind == MOX_NUMBER_DOUBLE ? num.doubleValue < 0.0 : IsNegative(num);
    if (isNegative) {
        Mox_SetObjResult(interp, Mox_NewStringObj("square root of negative argument", -1));
        Mox_SetErrorCode(interp, "ARITH", "DOMAIN", "domain error: argument not in valid range", nullptr);
        return MOX_ERROR;
    }
    double x = ToDouble(num);
    // Up to 2^53 - 1 every integer has an exact double, so the hardware root truncated to an
    // integer is the right answer. Larger values could be rounded before or after the root and are
    // computed with exact integer arithmetic below.
    if (x <= maxExactDouble) {
        Mox_SetObjResult(interp, Mox_NewWideIntObj(static_cast<int64_t>(sqrt(x))));
        return MOX_OK;
    }
    mp_int big;
    if (num.kind == MOX_NUMBER_DOUBLE) {
        if (Mox_InitBignumFromDouble(interp, x, &big) != MOX_OK) {
            return MOX_ERROR;
        }
    } else {
        InitBig(&big, num);
    }
    BigTemp root;
    MoxMpCheck(mp_sqrt(&big, &root));
    mp_clear(&big);
    Mox_SetObjResult(interp, Mox_NewBignumObj(&root));
    return MOX_OK;
}

// ---- rand and srand ----

static constexpr int64_t randModulus = 2147483647;

static int64_t UsableSeed(int64_t seed)
{
    // Reduces any seed to 31 bits and then avoids 0 and the modulus. From either of them the
    // generator would produce 0 forever; the exclusive-or turns both into ordinary nonzero states.
    seed &= 0x7FFFFFFF;
    if (seed == 0 || seed == randModulus) {
        seed ^= 123459876;
    }
    return seed;
}

static double NextRandom(Mox_Interp *interp)
{
    int64_t s = interp->randSeed;
    // Computes 16807 * s modulo 2147483647 without the full product, using 2147483647 = 127773 *
    // 16807 + 2836. For s = 127773 the terms are 0 and 2836, giving -2836, and adding the modulus
    // gives 2147480811, which is 127773 * 16807. The difference can be negative, hence the
    // correction that follows.
    s = 16807 * (s % 127773) - 2836 * (s / 127773);
    if (s < 0) {
        s += randModulus;
    }
    // The new state is stored before it is scaled, and each interpreter carries its own sequence.
    // The state stays between 1 and the modulus minus 1, so the returned number lies strictly
    // between 0 and 1.
    interp->randSeed = s;
    return static_cast<double>(s) / static_cast<double>(randModulus);
}

static int RandFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (MathFuncArgCount(interp, objc, objv, 0) != MOX_OK) {
        return MOX_ERROR;
    }
    // The seed is made on first use only. SrandFunc sets the same flag, so an explicit seed is not
    // replaced by a later call of rand.
    if (!(interp->flags & RAND_SEED_INITIALIZED)) {
        uint64_t thread = reinterpret_cast<uintptr_t>(Mox_GetCurrentThread());
        int64_t ticks = static_cast<int64_t>(clock());
        // Mixes processor time with bits of the thread identity, so that interpreters in different
        // threads are likely to start with different sequences.
        interp->randSeed = UsableSeed(ticks + static_cast<int64_t>((thread & 0x7FFFF) << 12));
        interp->flags |= RAND_SEED_INITIALIZED;
    }
    Mox_SetObjResult(interp, Mox_NewDoubleObj(NextRandom(interp)));
    return MOX_OK;
}

static int SrandFunc(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Number num;
    if (MathFuncArgCount(interp, objc, objv, 1) != MOX_OK || GetNumberArg(interp, objv[1], &num) != MOX_OK) {
        return MOX_ERROR;
    }
    if (!IsInteger(num)) {
        int64_t ignored;
        (void)Mox_GetWideIntFromObj(interp, objv[1], &ignored);  // for its message
        return MOX_ERROR;
    }
    // Seeds of any size are accepted, but only the low 31 bits survive UsableSeed, so seeds that
    // agree in those bits start the same sequence.
    int64_t seed = num.kind == MOX_NUMBER_BIG ? mp_get_i64(&num.big) : num.longValue;
    interp->randSeed = UsableSeed(seed);
    interp->flags |= RAND_SEED_INITIALIZED;
    // srand also returns the first number of the new sequence, so the next call of rand yields the
    // second one.
    Mox_SetObjResult(interp, Mox_NewDoubleObj(NextRandom(interp)));
    return MOX_OK;
}

// ---- registration ----

static double Log(double x) { return log(x); }
static double Log10(double x) { return log10(x); }

// The command table refers to these entries by index, so reordering them would bind names to the
// wrong functions. The arrays are static because the registered commands keep pointers into them
// after registration has returned.
static UnaryDoubleFn unaryFns[] = {acos, asin, atan, cos, cosh, exp, Log, Log10, sin, sinh, tan, tanh};
static BinaryDoubleFn binaryFns[] = {atan2, fmod, hypot, pow};

// One row of the registration table: the name without its namespace, the command procedure, and
// the pointer that procedure receives as its first argument. Only the two library wrappers use
// that pointer.
struct MathFunction {
    const char *name;
    Mox_ObjCmdProc *proc;
    void *clientData;
};

void MoxCreateMathFunctions(Mox_Interp *interp)
{
    const MathFunction functions[] = {
        {"abs", AbsFunc, nullptr}, {"acos", UnaryLibraryFunc, &unaryFns[0]},
        {"asin", UnaryLibraryFunc, &unaryFns[1]}, {"atan", UnaryLibraryFunc, &unaryFns[2]},
        {"atan2", BinaryLibraryFunc, &binaryFns[0]}, {"bool", BoolFunc, nullptr}, {"ceil", CeilFunc, nullptr},
        {"cos", UnaryLibraryFunc, &unaryFns[3]}, {"cosh", UnaryLibraryFunc, &unaryFns[4]},
        {"double", DoubleFunc, nullptr}, {"entier", EntierFunc, nullptr}, {"exp", UnaryLibraryFunc, &unaryFns[5]},
        {"floor", FloorFunc, nullptr}, {"fmod", BinaryLibraryFunc, &binaryFns[1]},
        {"hypot", BinaryLibraryFunc, &binaryFns[2]}, {"int", IntFunc, nullptr}, {"isqrt", IsqrtFunc, nullptr},
        {"log", UnaryLibraryFunc, &unaryFns[6]}, {"log10", UnaryLibraryFunc, &unaryFns[7]},
        {"pow", BinaryLibraryFunc, &binaryFns[3]}, {"rand", RandFunc, nullptr}, {"round", RoundFunc, nullptr},
        {"sin", UnaryLibraryFunc, &unaryFns[8]}, {"sinh", UnaryLibraryFunc, &unaryFns[9]},
        {"sqrt", SqrtFunc, nullptr}, {"srand", SrandFunc, nullptr}, {"tan", UnaryLibraryFunc, &unaryFns[10]},
        {"tanh", UnaryLibraryFunc, &unaryFns[11]}, {"wide", IntFunc, nullptr},
    };
    // The namespace must exist before the commands are created in it and exported from it.
    Namespace *nsPtr = MoxEnsureNamespace(interp, "::mox::mathfunc");
    if (nsPtr == nullptr) {
        Mox_Panic("Can't create math function namespace");
    }
    char name[64];
    for (const MathFunction &fn : functions) {
        // Commands are created under the qualified name, while the export below takes the bare
        // one. The buffer has to hold the 17-character prefix plus the longest function name.
        snprintf(name, sizeof name, "::mox::mathfunc::%s", fn.name);
        (void)Mox_CreateObjCommand(interp, name, fn.proc, fn.clientData, nullptr);
        MoxCannotFail(Mox_Export(interp, MoxPublicNamespace(nsPtr), fn.name, 0));
    }
}

// ---- the engine's slow paths --------------------------------------------------------

int MoxExecuteArith(Mox_Interp *interp, int opcode, Mox_Obj *leftObj, Mox_Obj *rightObj, Mox_Obj **resultPtr)
{
    // Shares the implementation with the expression entry point, so both give the same results and
    // messages.
    return MoxExprBinaryOp(interp, opcode, leftObj, rightObj, resultPtr);
}

int MoxExecuteUnary(Mox_Interp *interp, int opcode, Mox_Obj *valueObj, Mox_Obj **resultPtr)
{
    return MoxExprUnaryOp(interp, opcode, valueObj, resultPtr);
}
