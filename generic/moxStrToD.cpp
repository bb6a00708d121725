// moxStrToD.cpp: the number scanner and the conversions between decimal
// text and doubles.
//
// Every conversion is exact: decimal text becomes the correctly rounded
// double (ties to even) and a double becomes either the shortest digits that
// read back to it or the correctly rounded digits for a fixed count. Fast
// paths are taken only where double arithmetic is provably exact; everything
// else goes through LibTomMath integers. The value types built on top of
// these (int, double, bignum, boolean) are in moxNumObj.cpp.
#include "moxInt.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

// ---- LibTomMath plumbing ------------------------------------------------------

// LibTomMath fails only on exhausted memory, which the library treats as
// fatal everywhere else too.
void MoxMpCheck(mp_err err)
{
    if (err != MP_OKAY) [[unlikely]] {
        Mox_Panic("unable to alloc bignum digits");
    }
}

// Holds a set of mp_ints that are cleared together on every exit.
template <int N>
struct MpScratch {
    mp_int v[N];
    MpScratch()
    {
        for (int i = 0; i < N; i++) {
            MoxMpCheck(mp_init(&v[i]));
        }
    }
    ~MpScratch()
    {
        for (int i = 0; i < N; i++) {
            mp_clear(&v[i]);
        }
    }
    MpScratch(const MpScratch &) = delete;
    MpScratch &operator=(const MpScratch &) = delete;
};

static void MulPow10(mp_int *a, int64_t power)
{
    // 10^18 < 2^60 is the largest power that fits one 60-bit digit.
    static_assert(MP_DIGIT_BIT >= 28);
    constexpr int step = MP_DIGIT_BIT >= 60 ? 18 : 8;
    constexpr mp_digit bigStep = MP_DIGIT_BIT >= 60 ? 1000000000000000000ULL : 100000000;
    if (power > 64) {
        MpScratch<2> t;
        mp_set_u64(&t.v[0], 10);
        MoxMpCheck(mp_expt_u32(&t.v[0], static_cast<uint32_t>(power), &t.v[1]));
        MoxMpCheck(mp_mul(a, &t.v[1], a));
        return;
    }
    while (power >= step) {
        MoxMpCheck(mp_mul_d(a, bigStep, a));
        power -= step;
    }
    mp_digit rest = 1;
    while (power-- > 0) {
        rest *= 10;
    }
    if (rest != 1) {
        MoxMpCheck(mp_mul_d(a, rest, a));
    }
}

// ---- decimal text to double -----------------------------------------------------

static constexpr double exactPowersOfTen[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// x * 2^b rounded to the nearest double, ties to even; sticky says that
// nonzero bits below x were dropped. x must be positive.
static double RoundToDouble(const mp_int *x, int64_t b, bool sticky)
{
    int64_t numBits = mp_count_bits(x);
    int64_t drop = numBits - 53;
    if (-1074 - b > drop) {
        drop = -1074 - b;  // subnormal: the last kept bit is worth 2^-1074
    }
    if (drop <= 0) {
        assert(!sticky);
        if (b + numBits > 1100) {
            return HUGE_VAL;
        }
        return std::ldexp(static_cast<double>(mp_get_mag_u64(x)), static_cast<int>(b));
    }
    if (drop > numBits + 1) {
        return 0.0;  // below half the smallest subnormal
    }
    MpScratch<2> t;
    mp_int *q = &t.v[0], *r = &t.v[1];
    MoxMpCheck(mp_div_2d(x, static_cast<int>(drop), q, r));
    uint64_t mantissa = mp_get_mag_u64(q);
    bool isHalfOrMore = mp_count_bits(r) == drop;
    if (isHalfOrMore) {
        MoxMpCheck(mp_mod_2d(r, static_cast<int>(drop - 1), r));
        bool isAboveHalf = sticky || !mp_iszero(r);
        if (isAboveHalf || (mantissa & 1) != 0) {
            mantissa++;  // may reach 2^53: still exact as a double
        }
    }
    if (b + drop + 53 > 1100) {
        return HUGE_VAL;
    }
    return std::ldexp(static_cast<double>(mantissa), static_cast<int>(b + drop));
}

double MoxBignumToDouble(const mp_int *big)
{
    if (mp_iszero(big)) {
        return 0.0;
    }
    mp_int magnitude = *big;
    magnitude.sign = MP_ZPOS;  // a view: shares the digits, changes nothing
    double value = RoundToDouble(&magnitude, 0, false);
    return mp_isneg(big) ? -value : value;
}

// The double next to big in the given direction (+1 up, -1 down) when it is
// not exact; exact integers come back unchanged.
static double DirectedBignumToDouble(const mp_int *big, int direction)
{
    if (mp_iszero(big)) {
        return 0.0;
    }
    mp_int magnitude = *big;
    magnitude.sign = MP_ZPOS;
    int drop = mp_count_bits(&magnitude) - 53;
    bool isNegative = mp_isneg(big);
    // Rounding the magnitude away from zero moves a positive value up.
    bool isAway = (direction > 0) != isNegative;
    if (drop <= 0) {
        double value = static_cast<double>(mp_get_mag_u64(&magnitude));
        return isNegative ? -value : value;
    }
    MpScratch<2> t;
    MoxMpCheck(mp_div_2d(&magnitude, drop, &t.v[0], &t.v[1]));
    uint64_t mantissa = mp_get_mag_u64(&t.v[0]);
    if (isAway && !mp_iszero(&t.v[1])) {
        mantissa++;
    }
    double value = drop + 53 > 1100 ? HUGE_VAL : std::ldexp(static_cast<double>(mantissa), drop);
    if (std::isinf(value) && !isAway) {
        value = DBL_MAX;  // toward zero never leaves the finite range
    }
    return isNegative ? -value : value;
}

double MoxCeil(const mp_int *big) { return DirectedBignumToDouble(big, 1); }
double MoxFloor(const mp_int *big) { return DirectedBignumToDouble(big, -1); }

// RoundToDouble for an integer that fits a 128-bit word.
static double RoundWideToDouble(unsigned __int128 x, int b, bool sticky)
{
    int numBits = 128 - (static_cast<uint64_t>(x >> 64) != 0 ? __builtin_clzll(static_cast<uint64_t>(x >> 64))
            : 64 + __builtin_clzll(static_cast<uint64_t>(x) | 1));
    int drop = numBits - 53;
    if (-1074 - b > drop) {
        drop = -1074 - b;
    }
    if (drop <= 0) {
        assert(!sticky);
        return std::ldexp(static_cast<double>(static_cast<uint64_t>(x)), b);
    }
    if (drop >= 128) {
        return 0.0;
    }
    auto mantissa = static_cast<uint64_t>(x >> drop);
    unsigned __int128 rest = x & ((static_cast<unsigned __int128>(1) << drop) - 1);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
    if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) {
        mantissa++;
    }
    return std::ldexp(static_cast<double>(mantissa), b + drop);
}

// digits x 10^exponent through 128-bit integers, when the digits fit a
// word and the power of ten is small enough for the product or for a
// quotient with 65 exact bits; false when they do not.
static bool WideDigitsToDouble(const char *digits, int numDigits, int64_t exponent, double *valuePtr)
{
    if (numDigits > 19 || exponent < -18 || exponent > 19) {
        return false;
    }
    uint64_t mantissa = 0;
    for (int i = 0; i < numDigits; i++) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(digits[i] - '0');
    }
    unsigned __int128 power = 1;
    for (int64_t i = 0; i < (exponent < 0 ? -exponent : exponent); i++) {
        power *= 10;
    }
    if (exponent >= 0) {
        *valuePtr = RoundWideToDouble(static_cast<unsigned __int128>(mantissa) * power, 0, false);
        return true;
    }
    // A numerator of 127 bits over a power below 2^60 leaves a quotient of
    // at least 67 bits, so its rounding bits are exact.
    int shift = 127 - (64 - __builtin_clzll(mantissa));
    unsigned __int128 numerator = static_cast<unsigned __int128>(mantissa) << shift;
    unsigned __int128 quotient = numerator / power;
    *valuePtr = RoundWideToDouble(quotient, -shift, numerator % power != 0);
    return true;
}

// Compares m x 10^exponent (power holds 10^|exponent|) with the midpoint
// between the finite double y >= 0 and the next one up, exactly.
static int CompareWithUpperMidpoint(const mp_int *m, int64_t exponent, const mp_int *power, double y, mp_int *lhs,
        mp_int *rhs)
{
    uint64_t bits;
    memcpy(&bits, &y, sizeof(bits));
    auto biased = static_cast<int>(bits >> 52);
    uint64_t mantissa = biased == 0 ? bits & ((1ULL << 52) - 1) : (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    int binaryExponent = (biased == 0 ? -1074 : biased - 1075) - 1;  // of 2 x mantissa + 1
    MoxMpCheck(mp_copy(m, lhs));
    mp_set_u64(rhs, 2 * mantissa + 1);
    MoxMpCheck(mp_mul(exponent >= 0 ? lhs : rhs, power, exponent >= 0 ? lhs : rhs));
    MoxMpCheck(mp_mul_2d(binaryExponent >= 0 ? rhs : lhs, binaryExponent >= 0 ? binaryExponent : -binaryExponent,
            binaryExponent >= 0 ? rhs : lhs));
    return mp_cmp(lhs, rhs);
}

// m x 10^exponent (m holds the numDigits digits, the value lies within the
// double range checked by the caller) from an extended-precision estimate,
// moved one double at a time to the correctly rounded one by exact
// comparisons with the midpoints around it: multiplications only, no long
// division. The estimate carries at most 2^-59 relative error (19 exact
// leading digits, a dozen roundings in 64-bit precision), so it is right or
// one double off, and each step moves toward the answer.
static double CorrectApproximation(const mp_int *m, const char *digits, int numDigits, int64_t exponent)
{
    int leading = numDigits < 19 ? numDigits : 19;
    uint64_t lead = 0;
    for (int i = 0; i < leading; i++) {
        lead = lead * 10 + static_cast<uint64_t>(digits[i] - '0');
    }
    // A few roundings in 64-bit precision leave the estimate within an ulp
    // or two of the answer.
    int64_t scale = exponent + numDigits - leading;
    long double power = 1.0L, base = 10.0L;
    for (int64_t n = scale < 0 ? -scale : scale; n != 0; n >>= 1) {
        if (n & 1) power *= base;
        base *= base;
    }
    long double estimate = scale >= 0 ? static_cast<long double>(lead) * power : static_cast<long double>(lead) / power;
    double z = estimate > static_cast<long double>(DBL_MAX) ? DBL_MAX : static_cast<double>(estimate);
    MpScratch<3> t;
    mp_set_u64(&t.v[0], 1);
    MulPow10(&t.v[0], exponent >= 0 ? exponent : -exponent);
    for (int step = 0;; step++) {
        if (step > 64) [[unlikely]] {
            Mox_Panic("decimal conversion estimate out of range");  // the error bound above is broken
        }
        uint64_t bits;
        memcpy(&bits, &z, sizeof(bits));
        bool isOdd = (bits & 1) != 0;
        int above = CompareWithUpperMidpoint(m, exponent, &t.v[0], z, &t.v[1], &t.v[2]);
        if (above > 0 || (above == 0 && isOdd)) {
            if (z == DBL_MAX) {
                return HUGE_VAL;
            }
            bits++;
            memcpy(&z, &bits, sizeof(z));
            continue;
        }
        if (z > 0) {
            double below;
            uint64_t belowBits = bits - 1;
            memcpy(&below, &belowBits, sizeof(below));
            int belowOrd = CompareWithUpperMidpoint(m, exponent, &t.v[0], below, &t.v[1], &t.v[2]);
            if (belowOrd < 0 || (belowOrd == 0 && isOdd)) {
                z = below;
                continue;
            }
        }
        return z;
    }
}

// Digits beyond this many can only matter through being nonzero: no halfway
// point between doubles needs more than 767 significant digits.
static constexpr int maxSignificantDigits = 780;

// The positive value digits × 10^exponent, where digits holds numDigits
// decimal digits without leading or trailing zeros.
static double DigitsToDouble(const char *digits, int numDigits, int64_t exponent)
{
    if (numDigits == 0) {
        return 0.0;
    }
    if (numDigits + exponent >= 310) {
        return HUGE_VAL;
    }
    if (numDigits + exponent <= -324) {
        return 0.0;
    }
    if (numDigits <= 15 && exponent >= -22 && exponent <= 22) {
        // Both operands are exact, so the one operation rounds correctly.
        double mantissa = 0.0;
        for (int i = 0; i < numDigits; i++) {
            mantissa = mantissa * 10.0 + (digits[i] - '0');
        }
        return exponent >= 0 ? mantissa * exactPowersOfTen[exponent] : mantissa / exactPowersOfTen[-exponent];
    }
    double wide;
    if (WideDigitsToDouble(digits, numDigits, exponent, &wide)) {
        return wide;
    }
    bool truncated = false;
    if (numDigits > maxSignificantDigits) {
        exponent += numDigits - maxSignificantDigits - 1;
        numDigits = maxSignificantDigits;
        truncated = true;  // the dropped tail is nonzero (no trailing zeros)
    }
    MpScratch<2> t;
    mp_int *m = &t.v[0], *s = &t.v[1];
    int i = 0;
    while (i < numDigits) {
        int chunk = numDigits - i < 18 ? numDigits - i : 18;
        uint64_t part = 0;
        for (int j = 0; j < chunk; j++) {
            part = part * 10 + static_cast<uint64_t>(digits[i + j] - '0');
        }
        MulPow10(m, chunk);
        mp_set_u64(s, part);
        MoxMpCheck(mp_add(m, s, m));
        i += chunk;
    }
    if (truncated) {
        MoxMpCheck(mp_mul_d(m, 10, m));
        MoxMpCheck(mp_add_d(m, 1, m));
    }
    // m holds one digit more than digits when the tail was cut.
    return CorrectApproximation(m, digits, numDigits + (truncated ? 1 : 0), exponent);
}

static inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }

static inline int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

// Converts the decimal text [start, end) (digits, an optional point and
// fraction, an optional exponent; no sign) to the correctly rounded positive
// double. The caller has checked the syntax.
double MoxDecimalToDouble(const char *start, const char *end)
{
    char smallDigits[64];
    char *digits = smallDigits;
    size_t capacity = sizeof(smallDigits);
    if (static_cast<size_t>(end - start) > capacity) {
        capacity = static_cast<size_t>(end - start);
        digits = static_cast<char *>(Mox_Alloc(capacity));
    }
    int numDigits = 0;
    int64_t exponent = 0;
    bool inFraction = false;
    const char *p = start;
    for (; p < end && (IsDigit(*p) || *p == '.'); p++) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        if (*p == '0' && numDigits == 0) {
            exponent -= inFraction;  // a leading zero only moves the point
            continue;
        }
        digits[numDigits++] = *p;
        exponent -= inFraction;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        bool isNegative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            isNegative = *p++ == '-';
        }
        int64_t written = 0;
        for (; p < end && IsDigit(*p); p++) {
            if (written < INT64_MAX / 16) {
                written = written * 10 + (*p - '0');
            }
        }
        exponent = SaturatingAdd(exponent, isNegative ? -written : written);
    }
    while (numDigits > 0 && digits[numDigits - 1] == '0') {
        numDigits--;
        exponent = SaturatingAdd(exponent, 1);
    }
    double value = DigitsToDouble(digits, numDigits, exponent);
    if (digits != smallDigits) {
        Mox_Free(digits);
    }
    return value;
}

// ---- the number scanner ------------------------------------------------------------

namespace {

enum class ScanState {
    Start, Sign, Zero, Octal, OctalPrefix, BadOctal, HexPrefix, Hex, BinaryPrefix, Binary,
    Decimal, LeadingPoint, Fraction, ExponentStart, ExponentSign, Exponent,
    InfinityWord, NanWord, NanPayload, NanClose,
};

enum class ScanResult { None, Integer, Double, Infinity, Nan };

struct Scanner {
    const char *p;
    const char *limit;
    int flags;
    ScanState state = ScanState::Start;
    ScanResult acceptKind = ScanResult::None;
    const char *acceptPoint = nullptr;
    bool isNegative = false;
    bool isExplicitOctal = false;
    int base = 10;
    const char *digitsStart = nullptr;  // first digit of an integer or decimal
    const char *prefixEnd = nullptr;    // just after "0x", "0b" or "0o"
    const char *acceptEnd = nullptr;    // end of the text of the accepted number
    int wordIndex = 0;
    int payloadDigits = 0;
    uint64_t payload = 0;

    int Peek() const { return p < limit ? static_cast<unsigned char>(*p) : -1; }
    void Accept(ScanResult kind)
    {
        acceptKind = kind;
        acceptPoint = p;
    }
};

}  // namespace

static inline bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static inline int HexValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static inline int Lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Moves to the state for a digit of the given base taken right after the
// sign or the leading zero; returns false when c is no such digit.
static bool TakeBaseDigit(Scanner &s, int c, int base)
{
    int digit = HexValue(c);
    if (digit < 0 || digit >= base) {
        return false;
    }
    s.base = base;
    if (s.digitsStart == nullptr) {
        s.digitsStart = s.p;
    }
    s.p++;
    s.state = base == 16 ? ScanState::Hex : base == 2 ? ScanState::Binary : ScanState::Octal;
    s.Accept(ScanResult::Integer);
    return true;
}

// Octal and Octal-prefix; returns false when the scan ends.
static bool StepOctal(Scanner &s, int c)
{
    if (c >= '0' && c <= '7') {
        if (s.digitsStart == nullptr) {
            s.digitsStart = s.p;
        }
        s.p++;
        s.state = ScanState::Octal;
        s.Accept(ScanResult::Integer);
        return true;
    }
    if (s.isExplicitOctal || (s.flags & MOX_PARSE_INTEGER_ONLY)) {
        return false;
    }
    if (c == '8' || c == '9') {
        s.p++;
        s.state = ScanState::BadOctal;
        return true;
    }
    if (c == '.') {
        s.p++;
        s.state = ScanState::Fraction;
        s.Accept(ScanResult::Double);
        return true;
    }
    if (Lower(c) == 'e') {
        s.p++;
        s.state = ScanState::ExponentStart;
        return true;
    }
    return false;
}

static bool StepSign(Scanner &s, int c)
{
    if (c == '0') {
        s.digitsStart = s.p;
        s.p++;
        s.state = (s.flags & MOX_PARSE_DECIMAL_ONLY) ? ScanState::Decimal : ScanState::Zero;
        s.Accept(ScanResult::Integer);
        return true;
    }
    if (s.flags & MOX_PARSE_HEXADECIMAL_ONLY) return TakeBaseDigit(s, c, 16);
    if (s.flags & MOX_PARSE_BINARY_ONLY) return TakeBaseDigit(s, c, 2);
    if (s.flags & MOX_PARSE_OCTAL_ONLY) return TakeBaseDigit(s, c, 8);
    if (c >= '1' && c <= '9') {
        s.digitsStart = s.p;
        s.p++;
        s.state = ScanState::Decimal;
        s.Accept(ScanResult::Integer);
        return true;
    }
    if (s.flags & MOX_PARSE_INTEGER_ONLY) {
        return false;
    }
    if (c == '.') {
        s.digitsStart = s.p;
        s.p++;
        s.state = ScanState::LeadingPoint;
        return true;
    }
    if (Lower(c) == 'i' || Lower(c) == 'n') {
        s.p++;
        s.wordIndex = 1;
        s.state = Lower(c) == 'i' ? ScanState::InfinityWord : ScanState::NanWord;
        return true;
    }
    return false;
}

static bool StepZero(Scanner &s, int c)
{
    int lower = Lower(c);
    if (lower == 'x') {
        s.p++;
        s.state = ScanState::HexPrefix;
        s.prefixEnd = s.p;
        return true;
    }
    if (s.flags & MOX_PARSE_HEXADECIMAL_ONLY) return TakeBaseDigit(s, c, 16);
    if (s.flags & MOX_PARSE_SCAN_PREFIXES) {
        s.base = 8;
        return StepOctal(s, c);
    }
    if (lower == 'b') {
        s.p++;
        s.state = ScanState::BinaryPrefix;
        s.prefixEnd = s.p;
        return true;
    }
    if (s.flags & MOX_PARSE_BINARY_ONLY) return TakeBaseDigit(s, c, 2);
    if (lower == 'o') {
        s.p++;
        s.state = ScanState::OctalPrefix;
        s.isExplicitOctal = true;
        s.base = 8;
        s.prefixEnd = s.p;
        return true;
    }
    s.base = 8;
    return StepOctal(s, c);
}

// Decimal, Bad-octal, Leading-point, Fraction and the exponent states.
static bool StepDecimalFamily(Scanner &s, int c)
{
    bool isIntegerOnly = (s.flags & MOX_PARSE_INTEGER_ONLY) != 0;
    switch (s.state) {
    case ScanState::Decimal:
    case ScanState::BadOctal:
        if (IsDigit(c)) {
            s.p++;
            if (s.state == ScanState::Decimal) s.Accept(ScanResult::Integer);
            return true;
        }
        if (isIntegerOnly) return false;
        if (c == '.') {
            s.p++;
            s.state = ScanState::Fraction;
            s.Accept(ScanResult::Double);
            return true;
        }
        if (Lower(c) == 'e') {
            s.p++;
            s.state = ScanState::ExponentStart;
            return true;
        }
        return false;
    case ScanState::LeadingPoint:
    case ScanState::Fraction:
        if (IsDigit(c)) {
            s.p++;
            s.state = ScanState::Fraction;
            s.Accept(ScanResult::Double);
            return true;
        }
        if (s.state == ScanState::Fraction && Lower(c) == 'e') {
            s.p++;
            s.state = ScanState::ExponentStart;
            return true;
        }
        return false;
    case ScanState::ExponentStart:
        if (c == '+' || c == '-') {
            s.p++;
            s.state = ScanState::ExponentSign;
            return true;
        }
        [[fallthrough]];
    case ScanState::ExponentSign:
    case ScanState::Exponent:
        if (IsDigit(c)) {
            s.p++;
            s.state = ScanState::Exponent;
            s.Accept(ScanResult::Double);
            return true;
        }
        return false;
    default:
        return false;
    }
}

static bool StepWords(Scanner &s, int c)
{
    static constexpr char infinity[] = "infinity";
    static constexpr char nan[] = "nan";
    int lower = Lower(c);
    switch (s.state) {
    case ScanState::InfinityWord:
        if (s.wordIndex >= 8 || lower != infinity[s.wordIndex]) return false;
        s.p++;
        s.wordIndex++;
        if (s.wordIndex == 3 || s.wordIndex == 8) s.Accept(ScanResult::Infinity);
        return true;
    case ScanState::NanWord:
        if (s.wordIndex == 3) {
            if (c != '(') return false;
            s.p++;
            s.state = ScanState::NanPayload;
            return true;
        }
        if (lower != nan[s.wordIndex]) return false;
        s.p++;
        s.wordIndex++;
        if (s.wordIndex == 3) s.Accept(ScanResult::Nan);
        return true;
    case ScanState::NanPayload:
        if (IsSpace(c)) {
            s.p++;
            return true;
        }
        if (c == ')') {
            s.p++;
            s.state = ScanState::NanClose;
            s.Accept(ScanResult::Nan);
            return true;
        }
        if (HexValue(c) < 0 || s.payloadDigits >= 13) return false;
        s.payload = (s.payload << 4) | static_cast<uint64_t>(HexValue(c));
        s.payloadDigits++;
        s.p++;
        return true;
    default:
        return false;
    }
}

static bool Step(Scanner &s, int c)
{
    switch (s.state) {
    case ScanState::Start:
        if (IsSpace(c)) {
            if (s.flags & MOX_PARSE_NO_WHITESPACE) return false;
            s.p++;
            return true;
        }
        s.state = ScanState::Sign;
        if (c == '+' || c == '-') {
            s.isNegative = c == '-';
            s.p++;
            return true;
        }
        return StepSign(s, c);
    case ScanState::Sign:
        return StepSign(s, c);
    case ScanState::Zero:
        return StepZero(s, c);
    case ScanState::Octal:
    case ScanState::OctalPrefix:
        return StepOctal(s, c);
    case ScanState::HexPrefix:
    case ScanState::Hex:
        return TakeBaseDigit(s, c, 16);
    case ScanState::BinaryPrefix:
    case ScanState::Binary:
        return TakeBaseDigit(s, c, 2);
    case ScanState::InfinityWord:
    case ScanState::NanWord:
    case ScanState::NanPayload:
    case ScanState::NanClose:
        return StepWords(s, c);
    default:
        return StepDecimalFamily(s, c);
    }
}

// Accumulates the integer digits [start, end) of the given base, in a word
// while they fit and in result->bigValue beyond that.
static void AccumulateInteger(const char *start, const char *end, int base, MoxScannedNumber *result)
{
    uint64_t word = 0;
    const char *p = start;
    for (; p < end; p++) {
        auto digit = static_cast<uint64_t>(HexValue(static_cast<unsigned char>(*p)));
        uint64_t next;
        if (__builtin_mul_overflow(word, static_cast<uint64_t>(base), &next) ||
                __builtin_add_overflow(next, digit, &next)) {
            break;
        }
        word = next;
    }
    mp_int *big = &result->bigValue;
    if (p == end) {
        // -2^63 is the one negative magnitude beyond INT64_MAX that fits.
        if (word <= static_cast<uint64_t>(INT64_MAX) || (result->isNegative && word == (1ULL << 63))) {
            result->kind = MOX_NUMBER_LONG;
            result->longValue = result->isNegative ? static_cast<int64_t>(0 - word) : static_cast<int64_t>(word);
            return;
        }
    }
    MoxMpCheck(mp_init_u64(big, word));
    // The rest goes in chunks as large as one LibTomMath digit can scale by.
    mp_digit chunkLimit = static_cast<mp_digit>(1) << (MP_DIGIT_BIT - 1);
    while (p < end) {
        mp_digit scale = 1, chunk = 0;
        for (; p < end && scale <= chunkLimit / static_cast<mp_digit>(base); p++) {
            scale *= static_cast<mp_digit>(base);
            chunk = chunk * static_cast<mp_digit>(base) + static_cast<mp_digit>(HexValue(static_cast<unsigned char>(*p)));
        }
        MoxMpCheck(mp_mul_d(big, scale, big));
        MoxMpCheck(mp_add_d(big, chunk, big));
    }
    if (result->isNegative) {
        MoxMpCheck(mp_neg(big, big));
    }
    result->kind = MOX_NUMBER_BIG;
}

// Skips a base prefix such as "0x" so that only the digits are accumulated;
// when no digit followed the prefix the accepted number is the lone zero.
static const char *IntegerDigitsStart(const Scanner &s)
{
    if (s.prefixEnd != nullptr && s.acceptEnd > s.prefixEnd) {
        return s.prefixEnd;
    }
    assert(s.digitsStart != nullptr);
    return s.digitsStart;
}

static void ComputeValue(const Scanner &s, MoxScannedNumber *result)
{
    switch (s.acceptKind) {
    case ScanResult::Integer:
        AccumulateInteger(IntegerDigitsStart(s), s.acceptEnd, s.base, result);
        return;
    case ScanResult::Double: {
        double value = MoxDecimalToDouble(s.digitsStart, s.acceptEnd);
        result->kind = MOX_NUMBER_DOUBLE;
        result->doubleValue = s.isNegative ? -value : value;
        return;
    }
    case ScanResult::Infinity:
        result->kind = MOX_NUMBER_DOUBLE;
        result->doubleValue = s.isNegative ? -HUGE_VAL : HUGE_VAL;
        return;
    case ScanResult::Nan: {
        uint64_t bits = 0x7FF8000000000000ULL | (s.payload & ((1ULL << 51) - 1));
        if (s.isNegative) {
            bits |= 1ULL << 63;
        }
        double value;
        memcpy(&value, &bits, sizeof(value));
        result->kind = MOX_NUMBER_NAN;
        result->doubleValue = value;
        return;
    }
    case ScanResult::None:
        break;
    }
    assert(false);
}

int MoxScanNumber(const char *bytes, int numBytes, int flags, MoxScannedNumber *result)
{
    Scanner s;
    s.p = bytes;
    s.limit = bytes + (numBytes < 0 ? strlen(bytes) : static_cast<size_t>(numBytes));
    s.flags = flags;
    while (Step(s, s.Peek())) {
    }
    result->kind = 0;
    result->isNegative = s.isNegative;
    result->isBadOctal = s.state == ScanState::BadOctal;
    result->end = s.p;
    if (s.acceptKind == ScanResult::None) {
        return MOX_ERROR;
    }
    s.acceptEnd = s.acceptPoint;
    const char *p = s.acceptPoint;
    if (!(flags & MOX_PARSE_NO_WHITESPACE)) {
        while (p < s.limit && IsSpace(static_cast<unsigned char>(*p))) {
            p++;
        }
    }
    result->end = p;
    ComputeValue(s, result);
    return MOX_OK;
}

// ---- double to decimal digits ---------------------------------------------------------

// The digit generator runs on exact integers of one of two kinds: a native
// 128-bit word when every quantity provably fits, LibTomMath otherwise. The
// algorithm is written once over both.

namespace {

struct WideNum {
    unsigned __int128 v = 0;
};

struct MpNum {
    mp_int v;
    MpNum() { MoxMpCheck(mp_init(&v)); }
    ~MpNum() { mp_clear(&v); }
    MpNum(const MpNum &) = delete;
    MpNum &operator=(const MpNum &) = delete;
};

inline void SetWord(WideNum &a, uint64_t x, int shift) { a.v = static_cast<unsigned __int128>(x) << shift; }
inline void MulSmall(WideNum &a, uint32_t factor) { a.v *= factor; }
inline void MulPow10(WideNum &a, int power)
{
    while (power-- > 0) a.v *= 10;
}
inline void Add(WideNum &out, const WideNum &a, const WideNum &b) { out.v = a.v + b.v; }
inline void Sub(WideNum &a, const WideNum &b) { a.v -= b.v; }
inline int Cmp(const WideNum &a, const WideNum &b) { return a.v < b.v ? -1 : a.v > b.v ? 1 : 0; }
inline void Twice(WideNum &out, const WideNum &a) { out.v = a.v << 1; }

inline void SetWord(MpNum &a, uint64_t x, int shift)
{
    mp_set_u64(&a.v, x);
    MoxMpCheck(mp_mul_2d(&a.v, shift, &a.v));
}
inline void MulSmall(MpNum &a, uint32_t factor) { MoxMpCheck(mp_mul_d(&a.v, factor, &a.v)); }
inline void MulPow10(MpNum &a, int power) { MulPow10(&a.v, power); }
inline void Add(MpNum &out, const MpNum &a, const MpNum &b) { MoxMpCheck(mp_add(&a.v, &b.v, &out.v)); }
inline void Sub(MpNum &a, const MpNum &b) { MoxMpCheck(mp_sub(&a.v, &b.v, &a.v)); }
inline int Cmp(const MpNum &a, const MpNum &b) { return mp_cmp(&a.v, &b.v); }
inline void Twice(MpNum &out, const MpNum &a) { MoxMpCheck(mp_mul_2d(&a.v, 1, &out.v)); }

// floor(r / s) for r < 10s, leaving r mod s in r.
inline int TakeDigit(WideNum &r, const WideNum &s, WideNum &)
{
    int digit = 0;
    while (r.v >= s.v) {
        r.v -= s.v;
        digit++;
    }
    return digit;
}

// The leading words of r and s give the quotient to within one; a
// multiply and a subtraction then replace up to nine subtractions.
inline int TakeDigit(MpNum &r, const MpNum &s, MpNum &tmp)
{
    int n = s.v.used;
    if (r.v.used < n) {
        return 0;
    }
    constexpr double wordScale = static_cast<double>(static_cast<uint64_t>(1) << MP_DIGIT_BIT);
    auto word = [](const mp_int &a, int i) { return i >= 0 && i < a.used ? static_cast<double>(a.dp[i]) : 0.0; };
    double rTop = word(r.v, n) * wordScale + word(r.v, n - 1) + word(r.v, n - 2) / wordScale;
    double sTop = word(s.v, n - 1) + word(s.v, n - 2) / wordScale;
    int digit = static_cast<int>(rTop / sTop);
    digit = digit < 0 ? 0 : digit > 9 ? 9 : digit;
    MoxMpCheck(mp_mul_d(&s.v, static_cast<mp_digit>(digit), &tmp.v));
    while (mp_cmp(&tmp.v, &r.v) == MP_GT) {
        MoxMpCheck(mp_sub(&tmp.v, &s.v, &tmp.v));
        digit--;
    }
    MoxMpCheck(mp_sub(&r.v, &tmp.v, &r.v));
    while (mp_cmp(&r.v, &s.v) != MP_LT) {
        MoxMpCheck(mp_sub(&r.v, &s.v, &r.v));
        digit++;
    }
    return digit;
}

// The binary form of a positive finite double.
struct Decomposed {
    uint64_t mantissa;
    int exponent;
    bool isLowerCloser;  // at a power of two the next double down is half as far
};

// The exact value as r/s x 10^k, with the rounding interval's half-widths
// mMinus/s below and mPlus/s above it. zero stays 0 as the margin of the
// fixed-count modes.
template <typename Num>
struct DigitState {
    Num r, s, mPlus, mMinus, tmp, zero;
    int k = 0;
    bool isEven = false;
    bool isSymmetric = false;  // mMinus equals mPlus and is not kept apart
    const Num &Low() const { return isSymmetric ? mPlus : mMinus; }
};

}  // namespace

static Decomposed Decompose(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t fraction = bits & ((1ULL << 52) - 1);
    return {biased == 0 ? fraction : fraction | (1ULL << 52), biased == 0 ? -1074 : biased - 1075,
            fraction == 0 && biased > 1};
}

template <typename Num>
static void SetupDigitState(DigitState<Num> &d, const Decomposed &x)
{
    int extra = x.isLowerCloser ? 1 : 0;
    d.isEven = (x.mantissa & 1) == 0;
    d.isSymmetric = !x.isLowerCloser;
    SetWord(d.zero, 0, 0);
    if (x.exponent >= 0) {
        SetWord(d.r, x.mantissa, x.exponent + 1 + extra);
        SetWord(d.s, 2, extra);
        SetWord(d.mPlus, 1, x.exponent + extra);
        SetWord(d.mMinus, 1, x.exponent);
    } else {
        SetWord(d.r, x.mantissa, 1 + extra);
        SetWord(d.s, 1, 1 + extra - x.exponent);
        SetWord(d.mPlus, 1, extra);
        SetWord(d.mMinus, 1, 0);
    }
}

// Is r + margin past s: at or above when inclusive, above otherwise?
template <typename Num>
static bool IsHighPast(DigitState<Num> &d, const Num &margin, bool isInclusive)
{
    Add(d.tmp, d.r, margin);
    int ord = Cmp(d.tmp, d.s);
    return isInclusive ? ord >= 0 : ord > 0;
}

template <typename Num>
static void MulAll(DigitState<Num> &d, uint32_t factor, bool withMargins)
{
    MulSmall(d.r, factor);
    if (withMargins) {
        MulSmall(d.mPlus, factor);
        if (!d.isSymmetric) {
            MulSmall(d.mMinus, factor);
        }
    }
}

// Chooses k so that the first digit generated is the leading one: the
// high end of the interval (the value itself for fixed counts) lies in
// [1/10, 1) after scaling.
template <typename Num>
static void ScaleDigitState(DigitState<Num> &d, int estimate, bool withMargins)
{
    if (estimate >= 0) {
        MulPow10(d.s, estimate);
    } else {
        MulPow10(d.r, -estimate);
        if (withMargins) {
            MulPow10(d.mPlus, -estimate);
            if (!d.isSymmetric) {
                MulPow10(d.mMinus, -estimate);
            }
        }
    }
    d.k = estimate;
    const Num &margin = withMargins ? d.mPlus : d.zero;
    // A fixed count must never start with the digit ten: r == s bumps k.
    bool isInclusive = withMargins ? d.isEven : true;
    while (IsHighPast(d, margin, isInclusive)) {
        MulSmall(d.s, 10);
        d.k++;
    }
    for (;;) {
        Add(d.tmp, d.r, margin);
        MulSmall(d.tmp, 10);
        int ord = Cmp(d.tmp, d.s);
        if (isInclusive ? ord >= 0 : ord > 0) {
            break;
        }
        MulAll(d, 10, withMargins);
        d.k--;
    }
}

// The next digit: r becomes 10r mod s.
template <typename Num>
static int NextDigit(DigitState<Num> &d, bool withMargins)
{
    MulAll(d, 10, withMargins);
    return TakeDigit(d.r, d.s, d.tmp);
}

// Compares 2r with s: the remainder against half a unit of the last digit.
template <typename Num>
static int CompareHalf(DigitState<Num> &d)
{
    Twice(d.tmp, d.r);
    return Cmp(d.tmp, d.s);
}

template <typename Num>
static int ShortestDigits(DigitState<Num> &d, char *out)
{
    int count = 0;
    for (;;) {
        int digit = NextDigit(d, true);
        int lowOrd = Cmp(d.r, d.Low());
        bool isLowDone = d.isEven ? lowOrd <= 0 : lowOrd < 0;
        bool isHighDone = IsHighPast(d, d.mPlus, d.isEven);
        if (!isLowDone && !isHighDone) {
            out[count++] = static_cast<char>('0' + digit);
            continue;
        }
        if (isLowDone && isHighDone) {
            int half = CompareHalf(d);
            if (half > 0 || (half == 0 && (digit & 1) != 0)) {
                digit++;
            }
        } else if (isHighDone) {
            digit++;
        }
        assert(digit <= 9);
        out[count++] = static_cast<char>('0' + digit);
        return count;
    }
}

// numDigits correctly rounded digits (ties to even); a carry out of the
// first digit moves k up.
template <typename Num>
static int FixedDigits(DigitState<Num> &d, int numDigits, char *out)
{
    for (int i = 0; i < numDigits; i++) {
        out[i] = static_cast<char>('0' + NextDigit(d, false));
    }
    int half = CompareHalf(d);
    bool isRoundUp = half > 0 || (half == 0 && ((out[numDigits - 1] - '0') & 1) != 0);
    if (isRoundUp) {
        int i = numDigits - 1;
        while (i >= 0 && out[i] == '9') {
            out[i--] = '0';
        }
        if (i < 0) {
            out[0] = '1';
            d.k++;
        } else {
            out[i]++;
        }
    }
    return numDigits;
}

// Runs one mode on one kind of integer; returns the digit count, or -1
// for the single digit "0" or "1" of an F-format request that asks for
// less than the leading digit (*isUpPtr tells which).
template <typename Num>
static int GenerateDigits(const Decomposed &x, int estimate, int mode, int numDigits, char *buffer, int bufferSize,
        int *kPtr, bool *isUpPtr)
{
    DigitState<Num> d;
    SetupDigitState(d, x);
    bool isShortest = mode != MOX_DD_E_FORMAT && mode != MOX_DD_F_FORMAT;
    ScaleDigitState(d, estimate, isShortest);
    int count;
    if (isShortest) {
        count = ShortestDigits(d, buffer);
    } else {
        int wanted = mode == MOX_DD_E_FORMAT ? numDigits : d.k + numDigits;
        if (wanted > bufferSize) wanted = bufferSize;
        if (mode == MOX_DD_E_FORMAT && wanted < 1) wanted = 1;
        if (wanted <= 0) {
            // The value rounds to 0 or to one unit of the last place asked
            // for; a tie goes to 0, the even one.
            *isUpPtr = wanted == 0 && CompareHalf(d) > 0;
            *kPtr = d.k;
            return -1;
        }
        count = FixedDigits(d, wanted, buffer);
    }
    *kPtr = d.k;
    return count;
}

// Does every quantity of the generator stay below 2^128? s and r are at
// most 2^(bits) after scaling, margins below r, and the loop multiplies by
// ten at most twice beyond that; the estimate of k may be off by one.
static bool FitsWide(const Decomposed &x, int estimate)
{
    int rBits = 56 + (x.exponent > 0 ? x.exponent : 0);
    int sBits = x.exponent < 0 ? 3 - x.exponent : 3;
    int scaleBits = (std::abs(estimate) + 1) * 3322 / 1000 + 1;
    (estimate >= 0 ? sBits : rBits) += scaleBits;
    return rBits <= 118 && sBits <= 118;
}

static char *CopyDigits(const char *digits, int numDigits, char **endPtr)
{
    auto *copy = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numDigits) + 1));
    memcpy(copy, digits, static_cast<size_t>(numDigits));
    copy[numDigits] = '\0';
    if (endPtr != nullptr) {
        *endPtr = copy + numDigits;
    }
    return copy;
}

// A double below 2^53 in magnitude that is a whole number reads back from
// its own digits, and no shorter text lies within half a unit of it.
static int IntegerDigits(double value, char *out, int *decimalPoint)
{
    auto whole = static_cast<uint64_t>(value);
    char reversed[20];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    *decimalPoint = n;
    int start = 0;
    while (start < n - 1 && reversed[start] == '0') {
        start++;
    }
    int count = 0;
    for (int i = n - 1; i >= start; i--) {
        out[count++] = reversed[i];
    }
    return count;
}

// Decimal digits of |value| as value = 0.d1d2... × 10^*decimalPoint: the
// shortest digits that read back (MOX_DD_SHORTEST), numDigits significant
// digits (MOX_DD_E_FORMAT) or numDigits digits after the point
// (MOX_DD_F_FORMAT), trailing zeros removed. Zero gives "0" with the point
// at 1; infinities "Infinity" and NaN "NaN" with the point at 9999. The
// result is new memory from Mox_Alloc, which the caller frees.
char *MoxDoubleDigits(double value, int numDigits, int flags, int *decimalPoint, int *signPtr, char **endPtr)
{
    *signPtr = std::signbit(value) ? 1 : 0;
    if (std::isnan(value) || std::isinf(value)) {
        *decimalPoint = 9999;
        return std::isnan(value) ? CopyDigits("NaN", 3, endPtr) : CopyDigits("Infinity", 8, endPtr);
    }
    value = std::fabs(value);
    if (value == 0.0) {
        *decimalPoint = 1;
        return CopyDigits("0", 1, endPtr);
    }
    int mode = flags & 7;
    char buffer[800];
    int count;
    if (mode == MOX_DD_SHORTEST && value < 9007199254740992.0 && value == std::floor(value)) {
        count = IntegerDigits(value, buffer, decimalPoint);
        return CopyDigits(buffer, count, endPtr);
    }
    Decomposed x = Decompose(value);
    int estimate = static_cast<int>(std::ceil(std::log10(value) - 1e-10));
    int k;
    bool isUp = false;
    count = FitsWide(x, estimate)
            ? GenerateDigits<WideNum>(x, estimate, mode, numDigits, buffer, sizeof(buffer), &k, &isUp)
            : GenerateDigits<MpNum>(x, estimate, mode, numDigits, buffer, sizeof(buffer), &k, &isUp);
    if (count < 0) {
        *decimalPoint = isUp ? k + 1 : 1;
        return CopyDigits(isUp ? "1" : "0", 1, endPtr);
    }
    *decimalPoint = k;
    while (count > 1 && buffer[count - 1] == '0') {
        count--;
    }
    return CopyDigits(buffer, count, endPtr);
}

// ---- text forms ---------------------------------------------------------------------------

static thread_local int threadPrecision;

int MoxGetPrecision() { return threadPrecision; }
void MoxSetPrecision(int precision)
{
    assert(precision >= 0 && precision <= 17);
    threadPrecision = precision;
}

const char *MoxWritePrecision(Mox_Obj *valueObj)
{
    int64_t precision;
    if (valueObj == nullptr || Mox_GetWideIntFromObj(nullptr, valueObj, &precision) != MOX_OK ||
            precision < 0 || precision > 17) {
        return "improper value for precision";
    }
    threadPrecision = static_cast<int>(precision);
    return nullptr;
}

char *MoxPrecTraceProc(void *, Mox_Interp *interp, const char *name1, const char *name2, int flags)
{
    constexpr int traceFlags = MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS;
    if (flags & MOX_TRACE_UNSETS) {
        // The variable cannot be removed for good, except with its interpreter.
        if ((flags & MOX_TRACE_DESTROYED) && !(flags & MOX_INTERP_DESTROYED) && !Mox_InterpDeleted(interp)) {
            (void)Mox_TraceVar2(interp, name1, name2, traceFlags, MoxPrecTraceProc, nullptr);
        }
        return nullptr;
    }
    if (flags & MOX_TRACE_READS) {
        Mox_SetVar2Ex(interp, name1, name2, Mox_NewIntObj(MoxGetPrecision()), MOX_GLOBAL_ONLY);
        return nullptr;
    }
    if (interp->flags & SAFE_INTERP) {
        return const_cast<char *>("can't modify precision from a safe interpreter");
    }
    return const_cast<char *>(MoxWritePrecision(Mox_GetVar2Ex(interp, name1, name2, MOX_GLOBAL_ONLY)));
}

static constexpr char kDigitPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

static inline uint64_t Magnitude(int64_t value)
{
    // Unsigned negation, so that INT64_MIN has a magnitude too.
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

int MoxIntTextLength(int64_t value)
{
    static constexpr uint64_t powersOfTen[20] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL,
            1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
            1000000000000ULL, 10000000000000ULL, 100000000000000ULL, 1000000000000000ULL,
            10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};
    // 1233/4096 is just above log10(2): from the bit length, the digit
    // count or one more, which the power of ten settles.
    uint64_t magnitude = Magnitude(value) | 1;
    int bits = 64 - __builtin_clzll(magnitude);
    int digits = (bits * 1233) >> 12;
    digits += magnitude >= powersOfTen[digits] ? 1 : 0;
    return digits + (value < 0 ? 1 : 0);
}

// Written from the last digit back, two digits per division: integers are
// turned into text on every "x$i" (bench/programs/strings.mox).
int MoxFormatInt(char *buffer, int64_t value)
{
    uint64_t magnitude = Magnitude(value);
    int length = MoxIntTextLength(value);
    char *p = buffer + length;
    *p = '\0';
    while (magnitude >= 100) {
        p -= 2;
        memcpy(p, kDigitPairs + 2 * (magnitude % 100), 2);
        magnitude /= 100;
    }
    if (magnitude >= 10) {
        p -= 2;
        memcpy(p, kDigitPairs + 2 * magnitude, 2);
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    if (value < 0) {
        *--p = '-';
    }
    return length;
}

void MoxFormatNaN(double value, char *buffer)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    char *p = buffer;
    if (bits >> 63) {
        *p++ = '-';
    }
    memcpy(p, "NaN", 4);
    p += 3;
    uint64_t payload = bits & ((1ULL << 51) - 1);
    if (payload != 0) {
        snprintf(p, 20, "(%lx)", static_cast<unsigned long>(payload));
    }
}

// Writes the text form of a double under the thread's mox_precision into
// buffer (MOX_DOUBLE_SPACE bytes). The text of a finite value always holds
// a "." or an "e", so it never reads back as an integer.
extern "C" void Mox_PrintDouble(Mox_Interp *, double value, char *buffer)
{
    if (std::isnan(value)) {
        MoxFormatNaN(value, buffer);
        return;
    }
    if (std::isinf(value)) {
        strcpy(buffer, value < 0 ? "-Inf" : "Inf");
        return;
    }
    int precision = MoxGetPrecision();
    int decimalPoint, isNegative;
    char *end;
    char *digits = precision == 0
            ? MoxDoubleDigits(value, 0, MOX_DD_SHORTEST, &decimalPoint, &isNegative, &end)
            : MoxDoubleDigits(value, precision, MOX_DD_E_FORMAT, &decimalPoint, &isNegative, &end);
    auto numDigits = static_cast<int>(end - digits);
    int exponent = decimalPoint - 1;
    char *p = buffer;
    if (isNegative) {
        *p++ = '-';
    }
    if (exponent < -4 || exponent > 16) {
        *p++ = digits[0];
        if (numDigits > 1) {
            *p++ = '.';
            memcpy(p, digits + 1, static_cast<size_t>(numDigits - 1));
            p += numDigits - 1;
        }
        snprintf(p, 8, precision == 0 ? "e%+d" : "e%+03d", exponent);
    } else {
        int used = 0;
        if (exponent < 0) {
            *p++ = '0';
        }
        for (int i = 0; i <= exponent; i++) {
            *p++ = used < numDigits ? digits[used++] : '0';
        }
        *p++ = '.';
        if (used < numDigits) {
            for (int i = 0; i < -exponent - 1; i++) {
                *p++ = '0';
            }
            memcpy(p, digits + used, static_cast<size_t>(numDigits - used));
            p += numDigits - used;
        } else {
            *p++ = '0';
        }
        *p = '\0';
    }
    Mox_Free(digits);
}

// ---- parsing into values ----------------------------------------------------------------

// The length of at most maxBytes of text that ends on a character boundary,
// so that a quoted piece of text never ends inside a UTF-8 sequence.
int MoxCutAtCharBoundary(const char *text, int numBytes, int maxBytes)
{
    if (numBytes <= maxBytes) {
        return numBytes;
    }
    int cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    return cut;
}

static void ReportNotANumber(Mox_Interp *interp, const char *expected, const char *bytes, int numBytes,
        bool isBadOctal)
{
    int cut = MoxCutAtCharBoundary(bytes, numBytes, 50);
    Mox_SetObjResult(interp, Mox_ObjPrintf("expected %s but got \"%.*s\"%s", expected, cut, bytes,
            isBadOctal ? " (looks like invalid octal number)" : ""));
    Mox_SetErrorCode(interp, "MOX", "VALUE", "NUMBER", nullptr);
}

static void StoreNumber(Mox_Obj *objPtr, MoxScannedNumber *number)
{
    MoxFreeIntRep(objPtr);
    switch (number->kind) {
    case MOX_NUMBER_LONG:
        objPtr->internalRep.asLong = number->longValue;
        objPtr->type = &moxIntType;
        return;
    case MOX_NUMBER_BIG:
        MoxSetBignumIntRep(objPtr, &number->bigValue);
        return;
    default:
        objPtr->internalRep.asDouble = number->doubleValue;
        objPtr->type = &moxDoubleType;
        return;
    }
}

int MoxParseNumber(Mox_Interp *interp, Mox_Obj *objPtr, const char *expected, const char *bytes, int numBytes,
        const char **endPtrPtr, int flags)
{
    if (bytes == nullptr) {
        assert(objPtr != nullptr);
        bytes = Mox_GetStringFromObj(objPtr, &numBytes);
    } else if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(bytes));
    }
    MoxScannedNumber number;
    bool isNumber = MoxScanNumber(bytes, numBytes, flags, &number) == MOX_OK;
    if (isNumber && endPtrPtr == nullptr && number.end != bytes + numBytes) {
        if (number.kind == MOX_NUMBER_BIG) {
            mp_clear(&number.bigValue);
        }
        isNumber = false;
    }
    if (!isNumber) {
        if (interp != nullptr) {
            ReportNotANumber(interp, expected, bytes, numBytes, number.isBadOctal);
        }
        return MOX_ERROR;
    }
    if (endPtrPtr != nullptr) {
        *endPtrPtr = number.end;
    }
    if (objPtr != nullptr) {
        StoreNumber(objPtr, &number);
    } else if (number.kind == MOX_NUMBER_BIG) {
        mp_clear(&number.bigValue);
    }
    return MOX_OK;
}

int MoxCheckBadOctal(Mox_Interp *interp, const char *text)
{
    const char *p = text;
    while (IsSpace(static_cast<unsigned char>(*p))) p++;
    if (*p == '+' || *p == '-') p++;
    if (*p != '0') {
        return 0;
    }
    p++;
    if (*p == 'o' || *p == 'O') p++;
    while (IsDigit(*p)) p++;
    while (IsSpace(static_cast<unsigned char>(*p))) p++;
    if (*p != '\0') {
        return 0;
    }
    if (interp != nullptr) {
        Mox_Obj *resultObj = Mox_GetObjResult(interp);
        if (Mox_IsShared(resultObj)) {
            resultObj = Mox_DuplicateObj(resultObj);
            Mox_SetObjResult(interp, resultObj);
        }
        Mox_AppendToObj(resultObj, " (looks like invalid octal number)", -1);
    }
    return 1;
}
