// moxBinaryCmd.cpp: the binary ensemble (format, scan, encode, decode).
//
// Every operation works on the bytes of a "bytearray" value (moxBinary.cpp):
// text arguments give the low 8 bits of each character. binary format
// checks all its arguments before it builds anything, so a failure leaves
// no partial result; binary scan sets its variables as it goes.
#include "moxInt.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// ---- field specifiers --------------------------------------------------------------------

namespace {

// The two marker values are negative because a parsed count runs from 0 to INT_MAX, so neither can
// be taken for a real count, and an explicit 0 stays distinct from no count.
constexpr int COUNT_NONE = -1;           // no count given
constexpr int COUNT_ALL = -2;            // "*"

// One parsed item of a format string, filled by NextField and read by the Format and Scan helpers.
struct Field {
    char type;
    // Set only when the caller of NextField allows it, which binary scan does and binary format
    // does not.
    bool isUnsigned;
    int count;
};

// A growable byte buffer with a cursor that "X" and "@" move.
struct ByteBuffer {
    // Owned by this struct: Reserve reallocates it and the destructor frees it. A pointer returned
    // by one Reserve can go stale at the next.
    unsigned char *bytes = nullptr;
    // The number of bytes in the result. Moving the cursor back does not lower it, so a later
    // field overwrites earlier bytes while the tail stays part of the output.
    int64_t length = 0;
    int64_t capacity = 0;
    // May lie before length after "X" or "@". Reserve does not move it; each writer advances it
    // after filling its bytes.
    int64_t cursor = 0;

    ~ByteBuffer() { Mox_Free(bytes); }
    // Room for numBytes at the cursor; null when it would pass MOX_MAX_BYTES.
    unsigned char *Reserve(int64_t numBytes)
    {
        // The sum is done in 64 bits, so an INT_MAX count added to a large cursor cannot wrap
        // before the limit is tested.
        int64_t end = cursor + numBytes;
        if (numBytes < 0 || end > MOX_MAX_BYTES) {
            return nullptr;
        }
        // Grows to twice the space needed, with a floor of 64 bytes, to keep reallocations rare. A
        // first field of 10 bytes gets 64; a later end of 65 gets 130.
        if (end > capacity) {
            int64_t newCapacity = std::min<int64_t>(std::max<int64_t>(2 * end, 64), MOX_MAX_BYTES);
            bytes = static_cast<unsigned char *>(Mox_Realloc(bytes, static_cast<size_t>(newCapacity)));
            capacity = newCapacity;
        }
        // Zeroes only bytes beyond the old length. That fills the gap when "@" jumps forward: with
        // length 2 and cursor 5, bytes 2 to 4 become zero. Bytes already inside length keep their
        // contents, so writers that go back over them must set every byte themselves.
        if (end > length) {
            memset(bytes + length, 0, static_cast<size_t>(end - length));
            length = end;
        }
        return bytes + cursor;
    }
};

}  // namespace

static void BinaryError(Mox_Interp *interp, const char *code, Mox_Obj *messageObj)
{
    // The message becomes the interpreter's result and code the third word of the error code. The
    // typed null ends the variadic argument list.
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "BINARY", code, static_cast<char *>(nullptr));
}

// Reads the next field at p (white space skipped); false at the end of the
// format. An unknown type is reported by the caller through field.type.
static bool NextField(const char *&p, Field &field, bool allowUnsigned)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        p++;
    }
    if (*p == '\0') {
        return false;
    }
    // Takes a single byte, which is enough because the valid types are ASCII. For a longer
    // character this is just its lead byte, and the caller rejects it and lets BadField decode the
    // whole character from the field's start.
    field.type = *p++;
    field.isUnsigned = false;
    // When unsigned is not allowed the "u" is left in place, so binary format reads it as the type
    // of the next field and rejects it there.
    if (allowUnsigned && *p == 'u') {
        field.isUnsigned = true;
        p++;
    }
    field.count = COUNT_NONE;
    if (*p == '*') {
        field.count = COUNT_ALL;
        p++;
    } else if (*p >= '0' && *p <= '9') {
        int64_t count = 0;
        while (*p >= '0' && *p <= '9') {
            // Clamping at each digit keeps the product within 64 bits and the result within int,
            // however many digits are given: "a99999999999" gives INT_MAX.
            count = std::min<int64_t>(count * 10 + (*p++ - '0'), INT_MAX);
        }
        field.count = static_cast<int>(count);
    }
    return true;
}

static int BadField(Mox_Interp *interp, const char *fieldStart)
{
    // Decodes a full UTF-8 character, so the message shows what the user typed and not a lone lead
    // byte. fieldStart must already be past any white space.
    Mox_UniChar ch;
    Mox_UtfToUniChar(fieldStart, &ch);
    BinaryError(interp, "FORMAT", Mox_ObjPrintf("bad field specifier \"%c\"", ch));
    return MOX_ERROR;
}

// Width in bytes of a numeric type, 0 for the others.
static int NumericSize(char type)
{
    // This table, IsBigEndian and IsFloat together define each numeric type. A new type has to be
    // added to them as needed and to the accepted-type strings in BinaryFormatCmd and
    // BinaryScanCmd.
    switch (type) {
    case 'c': return 1;
    case 's': case 'S': case 't': return 2;
    case 'i': case 'I': case 'n': case 'f': case 'r': case 'R': return 4;
    case 'w': case 'W': case 'm': case 'd': case 'q': case 'Q': return 8;
    default: return 0;
    }
}

static bool IsBigEndian(char type)
{
    // The probe holds 1, so its first byte in memory is 0 only on a big-endian host.
    static const uint16_t probe = 1;
    bool hostIsBig = *reinterpret_cast<const unsigned char *>(&probe) == 0;
    // Three groups: fixed big-endian, host order, and little-endian for the rest. For "c" the
    // answer has no effect, as there is one byte.
    switch (type) {
    case 'S': case 'I': case 'W': case 'R': case 'Q': return true;
    case 't': case 'n': case 'm': case 'f': case 'd': return hostIsBig;
    default: return false;
    }
}

// strchr would also match a terminating zero, but NextField ends the format there and never
// returns it as a type.
static bool IsFloat(char type) { return strchr("frRdqQ", type) != nullptr; }

static void PutBits(unsigned char *dst, uint64_t bits, int size, bool isBigEndian)
{
    // Stores the low size bytes of bits and drops the higher ones, so an integer too large for its
    // field wraps: 300 in a one-byte field is stored as 44. For 0x0102 and size 2, big-endian
    // writes 01 02 and little-endian 02 01.
    for (int i = 0; i < size; i++) {
        int shift = 8 * (isBigEndian ? size - 1 - i : i);
        dst[i] = static_cast<unsigned char>(bits >> shift);
    }
}

static uint64_t GetBits(const unsigned char *src, int size, bool isBigEndian)
{
    // The reverse of PutBits. Bits above the field's width are left zero, so ScanElement has to
    // extend the sign itself.
    uint64_t bits = 0;
    for (int i = 0; i < size; i++) {
        int shift = 8 * (isBigEndian ? size - 1 - i : i);
        bits |= static_cast<uint64_t>(src[i]) << shift;
    }
    return bits;
}

// The bits of one numeric element, or MOX_ERROR with the getter's message.
static int ElementBits(Mox_Interp *interp, char type, Mox_Obj *valueObj, uint64_t *bitsPtr)
{
    // Floating-point types accept whatever the double getter accepts; a failure leaves that
    // getter's message in interp.
    if (IsFloat(type)) {
        double value;
        if (Mox_GetDoubleFromObj(interp, valueObj, &value) != MOX_OK) {
            return MOX_ERROR;
        }
        if (NumericSize(type) == 4) {
            // Out of float range saturates rather than becoming infinite.
            if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
                value = value > 0 ? FLT_MAX : -FLT_MAX;
            }
            float narrow = static_cast<float>(value);
            uint32_t bits;
            // Copying the bytes gives the bit pattern without converting the value to an integer
            // or breaking aliasing rules.
            memcpy(&bits, &narrow, sizeof bits);
            *bitsPtr = bits;
        } else {
            memcpy(bitsPtr, &value, sizeof value);
        }
        return MOX_OK;
    }
    int64_t wide;
    // The null interpreter keeps a failure here silent, because a value too wide for int64_t still
    // gets a second try as a bignum below. Only that second getter reports an error.
    if (Mox_GetWideIntFromObj(nullptr, valueObj, &wide) == MOX_OK) {
        *bitsPtr = static_cast<uint64_t>(wide);
        return MOX_OK;
    }
    mp_int big;
    if (Mox_GetBignumFromObj(interp, valueObj, &big) != MOX_OK) {
        return MOX_ERROR;
    }
    // Keeps the magnitude's low 64 bits; subtracting from 0 then gives the two's complement form
    // of a negative number. 2^63, one past the int64_t range, yields 0x8000000000000000.
    uint64_t magnitude = mp_get_mag_u64(&big);
    *bitsPtr = mp_isneg(&big) ? 0 - magnitude : magnitude;
    mp_clear(&big);
    return MOX_OK;
}

// ---- binary format -------------------------------------------------------------------------

static int FormatText(ByteBuffer &out, const Field &field, Mox_Obj *argObj)
{
    int numBytes;
    const unsigned char *bytes = Mox_GetByteArrayFromObj(argObj, &numBytes);
    // "*" takes the whole argument and no count means one byte. A count shorter than the data
    // truncates it; a longer one pads it.
    int64_t count = field.count == COUNT_ALL ? numBytes : field.count == COUNT_NONE ? 1 : field.count;
    unsigned char *dst = out.Reserve(count);
    if (dst == nullptr) {
        return MOX_ERROR;
    }
    int64_t numCopied = std::min<int64_t>(count, numBytes);
    memcpy(dst, bytes, static_cast<size_t>(numCopied));
    // The padding is written even when it is zero, since after "X" or "@" the cursor may stand on
    // bytes of an earlier field. "a5" with "ab" gives 61 62 00 00 00, and "A5" ends in three
    // spaces.
    memset(dst + numCopied, field.type == 'A' ? ' ' : 0, static_cast<size_t>(count - numCopied));
    out.cursor += count;
    return MOX_OK;
}

static int DigitOf(char ch, int radix)
{
    // Setting bit 0x20 folds A-F onto a-f. Other characters get 99, which is above both radixes in
    // use and so comes out as -1, as does "7" with radix 2.
    int value = ch >= '0' && ch <= '9' ? ch - '0' : (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f' ? (ch | 0x20) - 'a' + 10 : 99;
    return value < radix ? value : -1;
}

// "b" "B" "h" "H": digits packed into bytes; a short string pads with zero bits.
static int FormatDigits(Mox_Interp *interp, ByteBuffer &out, const Field &field, Mox_Obj *argObj)
{
    int numChars;
    const char *text = Mox_GetStringFromObj(argObj, &numChars);
    bool isBits = field.type == 'b' || field.type == 'B';
    int perByte = isBits ? 8 : 2;
    int bitsPerDigit = isBits ? 1 : 4;
    int64_t count = field.count == COUNT_ALL ? numChars : field.count == COUNT_NONE ? 1 : field.count;
    // Rounds up to whole bytes: 10 binary digits take (10 + 7) / 8 = 2 bytes, and 3 hexadecimal
    // digits take 2.
    int64_t numFieldBytes = (count + perByte - 1) / perByte;
    // All digits that will be used are checked before space is reserved. Characters beyond the
    // count are neither used nor checked.
    for (int i = 0; i < numChars && i < count; i++) {
        if (DigitOf(text[i], isBits ? 2 : 16) < 0) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("expected %s string but got \"%s\" instead",
                    isBits ? "binary" : "hexadecimal", text));
            Mox_SetErrorCode(interp, "MOX", "BINARY", "FORMAT", static_cast<char *>(nullptr));
            return MOX_ERROR;
        }
    }
    unsigned char *dst = out.Reserve(numFieldBytes);
    if (dst == nullptr) {
        return MOX_ERROR;
    }
    // The loop below only ORs digits in, so the bytes must start at zero. Reserve does not clear
    // bytes it has handed out before.
    memset(dst, 0, static_cast<size_t>(numFieldBytes));
    bool isHighFirst = field.type == 'B' || field.type == 'H';
    for (int64_t i = 0; i < count && i < numChars; i++) {
        int digit = DigitOf(text[i], isBits ? 2 : 16);
        int slot = static_cast<int>(i % perByte);
        // The capital types fill each byte from the high end, the small ones from the low end.
        // "1e" gives 1E with "H" and E1 with "h"; "101" gives A0 with "B" and 05 with "b".
        int shift = isHighFirst ? (perByte - 1 - slot) * bitsPerDigit : slot * bitsPerDigit;
        dst[i / perByte] = static_cast<unsigned char>(dst[i / perByte] | (digit << shift));
    }
    out.cursor += numFieldBytes;
    return MOX_OK;
}

static int FormatNumbers(Mox_Interp *interp, ByteBuffer &out, const Field &field, Mox_Obj *argObj)
{
    int size = NumericSize(field.type);
    int numElements = 1;
    Mox_Obj **elements = &argObj;
    // Without a count the argument itself is the number. With any count, even 1, it is read as a
    // list, and a list longer than the count has its extra elements ignored.
    if (field.count != COUNT_NONE) {
        if (Mox_ListObjGetElements(interp, argObj, &numElements, &elements) != MOX_OK) {
            return MOX_ERROR;
        }
        if (field.count != COUNT_ALL) {
            if (field.count > numElements) {
                BinaryError(interp, "FORMAT",
                        Mox_NewStringObj("number of elements in list does not match count", -1));
                return MOX_ERROR;
            }
            numElements = field.count;
        }
    }
    // The whole field is reserved up front, so the buffer does not move while the elements are
    // written, and the cursor advances only when all of them have converted.
    unsigned char *dst = out.Reserve(static_cast<int64_t>(size) * numElements);
    if (dst == nullptr) {
        return MOX_ERROR;
    }
    int64_t offset = dst - out.bytes;
    for (int i = 0; i < numElements; i++) {
        uint64_t bits;
        if (ElementBits(interp, field.type, elements[i], &bits) != MOX_OK) {
            return MOX_ERROR;
        }
        PutBits(out.bytes + offset + static_cast<int64_t>(i) * size, bits, size, IsBigEndian(field.type));
    }
    out.cursor += static_cast<int64_t>(size) * numElements;
    return MOX_OK;
}

static int MoveCursor(Mox_Interp *interp, ByteBuffer &out, const Field &field)
{
    switch (field.type) {
    case 'x':
        if (field.count == COUNT_ALL) {
            BinaryError(interp, "FORMAT", Mox_NewStringObj("cannot use \"*\" in format string with \"x\"", -1));
            return MOX_ERROR;
        }
        if (out.Reserve(field.count == COUNT_NONE ? 1 : field.count) == nullptr) {
            return MOX_ERROR;
        }
        out.cursor += field.count == COUNT_NONE ? 1 : field.count;
        return MOX_OK;
    case 'X': {
        // "X" stops at the start of the buffer: with the cursor at 3, "X10" moves it to 0. The
        // bytes passed over stay in the result.
        int64_t back = field.count == COUNT_ALL ? out.cursor : field.count == COUNT_NONE ? 1 : field.count;
        out.cursor -= std::min(back, out.cursor);
        return MOX_OK;
    }
    default:
        if (field.count == COUNT_NONE) {
            BinaryError(interp, "FORMAT", Mox_NewStringObj("missing count for \"@\" field specifier", -1));
            return MOX_ERROR;
        }
        if (field.count == COUNT_ALL) {
            out.cursor = out.length;
            return MOX_OK;
        }
        // "@" with a number is an absolute position. Reserving no bytes there still extends length
        // up to the cursor, so a jump past the end adds zeros even if no field follows.
        out.cursor = field.count;
        return out.Reserve(0) == nullptr ? MOX_ERROR : MOX_OK;
    }
}

static int BinaryFormatCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "formatString ?arg ...?");
        return MOX_ERROR;
    }
    // Local, so every error return below drops whatever earlier fields have written, and the
    // interpreter gets a result only at the end.
    ByteBuffer out;
    int argIndex = 2;
    const char *p = Mox_GetString(objv[1]);
    Field field;
    // fieldStart remembers where the field began before NextField moves p on; the inner loop drops
    // the white space NextField skipped, so that BadField points at the type character.
    for (const char *fieldStart = p; NextField(p, field, false); fieldStart = p) {
        while (*fieldStart == ' ' || (*fieldStart >= '\t' && *fieldStart <= '\r')) {
            fieldStart++;
        }
        int code;
        // The cursor types come first because they take no argument. An unknown type is reported
        // before a missing argument, and argIndex advances only for fields that take one.
        if (strchr("xX@", field.type) != nullptr) {
            code = MoveCursor(interp, out, field);
        } else if (strchr("aAbBhHcsStiInwWmfrRdqQ", field.type) == nullptr) {
            return BadField(interp, fieldStart);
        } else if (argIndex >= objc) {
            BinaryError(interp, "FORMAT", Mox_NewStringObj("not enough arguments for all format specifiers", -1));
            return MOX_ERROR;
        } else if (field.type == 'a' || field.type == 'A') {
            code = FormatText(out, field, objv[argIndex++]);
        } else if (strchr("bBhH", field.type) != nullptr) {
            code = FormatDigits(interp, out, field, objv[argIndex++]);
        } else {
            code = FormatNumbers(interp, out, field, objv[argIndex++]);
        }
        if (code != MOX_OK) {
            // The helpers return an error without a message when Reserve yields null, so an empty
            // result is what selects the size message here. Any other failure has already set its
            // own text.
            if (Mox_GetCharLength(Mox_GetObjResult(interp)) == 0) {
                Mox_SetObjResult(interp, Mox_ObjPrintf("max size for a Mox value (%d bytes) exceeded", MOX_MAX_BYTES));
                Mox_SetErrorCode(interp, "MOX", "MEMORY", static_cast<char *>(nullptr));
            }
            return MOX_ERROR;
        }
    }
    // Uses length and not the cursor, so a format that ends in "X" still returns all the bytes.
    // The value gets its own copy, as the buffer is freed on return.
    Mox_SetObjResult(interp, Mox_NewByteArrayObj(out.bytes, static_cast<int>(out.length)));
    return MOX_OK;
}

// ---- binary scan -----------------------------------------------------------------------------

// New value (refCount 0) of one element read at src.
static Mox_Obj *ScanElement(const Field &field, const unsigned char *src)
{
    int size = NumericSize(field.type);
    uint64_t bits = GetBits(src, size, IsBigEndian(field.type));
    // Tested before isUnsigned, so a "u" after a floating-point type changes nothing.
    if (IsFloat(field.type)) {
        if (size == 4) {
            uint32_t narrowBits = static_cast<uint32_t>(bits);
            float narrow;
            memcpy(&narrow, &narrowBits, sizeof narrow);
            // Widening to double is exact, so a number rounded when stored as 4 bytes shows its
            // rounding: 0.1 reads back as about 0.10000000149.
            return Mox_NewDoubleObj(narrow);
        }
        double value;
        memcpy(&value, &bits, sizeof value);
        return Mox_NewDoubleObj(value);
    }
    if (field.isUnsigned) {
        // Only an 8-byte field with its top bit set exceeds int64_t; narrower unsigned fields fit,
        // as GetBits leaves their upper bits zero.
        if (size == 8 && bits > static_cast<uint64_t>(INT64_MAX)) {
            mp_int big;
            if (mp_init_u64(&big, bits) != MP_OKAY) {
                Mox_Panic("binary scan: out of memory");
            }
            return Mox_NewBignumObj(&big);
        }
        return Mox_NewWideIntObj(static_cast<int64_t>(bits));
    }
    // Moves the field's top bit to bit 63 and shifts back arithmetically to copy the sign down.
    // For a single byte FF the shift is 56 and the result -1; for 8 bytes the shift is 0.
    int shift = 64 - 8 * size;
    return Mox_NewWideIntObj(static_cast<int64_t>(bits << shift) >> shift);
}

// New value (refCount 0) for the field at *posPtr, or null when the data is
// too short (nothing is consumed then).
static Mox_Obj *ScanField(const Field &field, const unsigned char *bytes, int64_t length, int64_t *posPtr)
{
    int64_t pos = *posPtr;
    // The caller keeps pos between 0 and length, so left is never negative and each case can
    // compare its need with left before it reads a byte.
    int64_t left = length - pos;
    switch (field.type) {
    case 'a':
    case 'A': {
        int64_t count = field.count == COUNT_ALL ? left : field.count == COUNT_NONE ? 1 : field.count;
        if (count > left) {
            return nullptr;
        }
        int64_t numKept = count;
        // Trailing spaces and zero bytes are dropped from the value only. The position still moves
        // by the full count: "A4" on 61 62 20 00 yields "ab" and consumes 4 bytes.
        if (field.type == 'A') {
            while (numKept > 0 && (bytes[pos + numKept - 1] == ' ' || bytes[pos + numKept - 1] == 0)) {
                numKept--;
            }
        }
        *posPtr = pos + count;
        return Mox_NewByteArrayObj(bytes + pos, static_cast<int>(numKept));
    }
    case 'b': case 'B': case 'h': case 'H': {
        bool isBits = field.type == 'b' || field.type == 'B';
        int perByte = isBits ? 8 : 2;
        int64_t count = field.count == COUNT_ALL ? left * perByte : field.count == COUNT_NONE ? 1 : field.count;
        // A partly used last byte counts as whole: "b12" needs 2 bytes, consumes both, and leaves
        // the last 4 bits unread.
        if ((count + perByte - 1) / perByte > left) {
            return nullptr;
        }
        char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(count) + 1));
        bool isHighFirst = field.type == 'B' || field.type == 'H';
        int bitsPerDigit = isBits ? 1 : 4;
        for (int64_t i = 0; i < count; i++) {
            int slot = static_cast<int>(i % perByte);
            // Same digit order as FormatDigits, so the two must change together: byte 1E reads as
            // "1e" with "H" and "e1" with "h".
            int shift = isHighFirst ? (perByte - 1 - slot) * bitsPerDigit : slot * bitsPerDigit;
            int digit = (bytes[pos + i / perByte] >> shift) & (isBits ? 1 : 15);
            text[i] = "0123456789abcdef"[digit];
        }
        *posPtr = pos + (count + perByte - 1) / perByte;
        Mox_Obj *resultObj = Mox_NewStringObj(text, static_cast<int>(count));
        Mox_Free(text);
        return resultObj;
    }
    default: {
        // The type has passed the check in BinaryScanCmd, so size is not 0; the division for "*"
        // below depends on that.
        int size = NumericSize(field.type);
        // No count gives a plain number, while any count gives a list, so "c" and "c1" return
        // different shapes.
        if (field.count == COUNT_NONE) {
            if (left < size) {
                return nullptr;
            }
            *posPtr = pos + size;
            return ScanElement(field, bytes + pos);
        }
        // "*" takes as many whole elements as fit: 7 bytes left with a 2-byte type give 3 elements
        // and leave 1 byte unread.
        int64_t count = field.count == COUNT_ALL ? left / size : field.count;
        if (count * size > left) {
            return nullptr;
        }
        Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
        for (int64_t i = 0; i < count; i++) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, ScanElement(field, bytes + pos + i * size)));
        }
        *posPtr = pos + count * size;
        return listObj;
    }
    }
}

// May run scripts (variable traces).
static int BinaryScanCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "value formatString ?varName ...?");
        return MOX_ERROR;
    }
    Mox_Obj *dataObj = Mox_DuplicateObj(objv[1]);  // a trace may change the value under us
    Mox_IncrRefCount(dataObj);
    int length;
    // These bytes belong to the private duplicate, so they remain valid until its reference is
    // dropped after the loop.
    const unsigned char *bytes = Mox_GetByteArrayFromObj(dataObj, &length);
    const char *p = Mox_GetString(objv[2]);
    int64_t pos = 0;
    int varIndex = 3;
    int numAssigned = 0;
    int code = MOX_OK;
    Field field;
    // From here every exit is a break and not a return, so that the duplicate is released on all
    // paths.
    for (const char *fieldStart = p; NextField(p, field, true); fieldStart = p) {
        while (*fieldStart == ' ' || (*fieldStart >= '\t' && *fieldStart <= '\r')) {
            fieldStart++;
        }
        if (field.type == 'x') {
            // Skipping past the end stops at length and is no error, unlike a value field that
            // lacks data. This and the two cases below keep pos within 0 and length.
            int64_t skip = field.count == COUNT_ALL ? length - pos : field.count == COUNT_NONE ? 1 : field.count;
            pos = std::min<int64_t>(pos + skip, length);
            continue;
        }
        if (field.type == 'X') {
            int64_t back = field.count == COUNT_ALL ? pos : field.count == COUNT_NONE ? 1 : field.count;
            pos -= std::min(back, pos);
            continue;
        }
        if (field.type == '@') {
            if (field.count == COUNT_NONE) {
                BinaryError(interp, "FORMAT", Mox_NewStringObj("missing count for \"@\" field specifier", -1));
                code = MOX_ERROR;
                break;
            }
            pos = field.count == COUNT_ALL ? length : std::min<int64_t>(field.count, length);
            continue;
        }
        if (strchr("aAbBhHcsStiInwWmfrRdqQ", field.type) == nullptr) {
            code = BadField(interp, fieldStart);
            break;
        }
        // Checked before the data is read, so a missing variable name is an error even when too
        // little data is left.
        if (varIndex >= objc) {
            BinaryError(interp, "FORMAT", Mox_NewStringObj("not enough arguments for all format specifiers", -1));
            code = MOX_ERROR;
            break;
        }
        Mox_Obj *valueObj = ScanField(field, bytes, length, &pos);
        // Running out of data is not an error: code stays MOX_OK, and the count returned tells the
        // script how many variables were set. Variables set by earlier fields keep their values.
        if (valueObj == nullptr) {
            break;
        }
        if (Mox_ObjSetVar2(interp, objv[varIndex++], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            code = MOX_ERROR;
            break;
        }
        numAssigned++;
    }
    Mox_DecrRefCount(dataObj);
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, Mox_NewIntObj(numAssigned));
    }
    return code;
}

// ---- encode and decode -----------------------------------------------------------------------

namespace {

// The caller fills in the encoding's defaults first, and ParseEncodeOptions overwrites just the
// options that were given.
struct EncodeOptions {
    int maxLength;                       // 0: no wrapping
    // Borrowed, either from a literal or from the option's argument value, so it is not freed
    // here.
    const char *wrapText;
    int wrapLength;
};

}  // namespace

// Reads "?-maxlen len? ?-wrapchar char?" before the data word. wrapDefault
// and maxDefault are the encoding's own.
static int ParseEncodeOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char *usage,
        int minLength, int maxLength, EncodeOptions &options)
{
    static const char *const optionNames[] = {"-maxlen", "-wrapchar", nullptr};
    // The command word, option pairs and the data word always add up to an even number; an odd one
    // means an option lacks its value.
    if (objc < 2 || objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 1, objv, usage);
        return MOX_ERROR;
    }
    for (int i = 1; i < objc - 1; i += 2) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], optionNames, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        // The index follows the order of optionNames: 1 is "-wrapchar" and 0 is "-maxlen". If an
        // option is repeated, the last one wins.
        if (index == 1) {
            options.wrapText = Mox_GetStringFromObj(objv[i + 1], &options.wrapLength);
            continue;
        }
        int length;
        if (Mox_GetIntFromObj(interp, objv[i + 1], &length) != MOX_OK) {
            return MOX_ERROR;
        }
        // 0 is accepted whatever the minimum is; each encoder decides what it means.
        if (length < 0 || (length != 0 && (length < minLength || length > maxLength))) {
            BinaryError(interp, "ENCODE", Mox_NewStringObj("line length out of range", -1));
            // Set after BinaryError to leave the more specific code, with LINE_LENGTH as its last
            // word.
            Mox_SetErrorCode(interp, "MOX", "BINARY", "ENCODE", "LINE_LENGTH", static_cast<char *>(nullptr));
            return MOX_ERROR;
        }
        options.maxLength = length;
    }
    return MOX_OK;
}

// Appends one output character, wrapping after every maxLength characters.
static void EmitWrapped(Mox_DString &out, const EncodeOptions &options, int &column, char ch)
{
    // The separator goes in only when another character follows a full line, so output never ends
    // with one. With maxLength 4, eight characters come out as 4, separator, 4. An empty wrap text
    // turns wrapping off.
    if (options.maxLength > 0 && column == options.maxLength && options.wrapLength > 0) {
        Mox_DStringAppend(&out, options.wrapText, options.wrapLength);
        column = 0;
    }
    Mox_DStringAppend(&out, &ch, 1);
    column++;
}

static int EncodeHexCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "data");
        return MOX_ERROR;
    }
    int length;
    const unsigned char *bytes = Mox_GetByteArrayFromObj(objv[1], &length);
    // Two digits for each byte, high half first, so 4F becomes "4f"; the extra byte keeps the
    // allocation above zero for empty data.
    char *text = static_cast<char *>(Mox_Alloc(2 * static_cast<size_t>(length) + 1));
    for (int i = 0; i < length; i++) {
        text[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
        text[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(text, 2 * length));
    Mox_Free(text);
    return MOX_OK;
}

static constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int EncodeBase64Cmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // Base64 does not wrap unless "-maxlen" is given.
    EncodeOptions options{0, "\n", 1};
    if (ParseEncodeOptions(interp, objc, objv, "?-maxlen len? ?-wrapchar char? data", 1, INT_MAX, options)
            != MOX_OK) {
        return MOX_ERROR;
    }
    int length;
    const unsigned char *bytes = Mox_GetByteArrayFromObj(objv[objc - 1], &length);
    Mox_DString out;
    Mox_DStringInit(&out);
    int column = 0;
    for (int i = 0; i < length; i += 3) {
        // Three bytes are packed into the low 24 bits, the first one highest; missing bytes at the
        // end of the data stay zero.
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        int numBytes = std::min(3, length - i);
        if (numBytes > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (numBytes > 2) group |= bytes[i + 2];
        for (int k = 0; k < 4; k++) {
            // n input bytes need n + 1 digits, and the rest of the four are padding. The single
            // byte 4D gives group 4D0000, digits 19 and 16, hence "TQ==".
            char ch = k <= numBytes ? base64Digits[(group >> (18 - 6 * k)) & 63] : '=';
            EmitWrapped(out, options, column, ch);
        }
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(Mox_DStringValue(&out), Mox_DStringLength(&out)));
    Mox_DStringFree(&out);
    return MOX_OK;
}

// Value 0 is written as a backquote and not a space, so no line has blanks that could be trimmed.
// Index 63 is the largest, which also limits a line to 63 data bytes.
static constexpr char uuDigits[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

static int EncodeUuCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // 61 characters is one length digit plus 60 data digits, which carry 45 bytes.
    EncodeOptions options{61, "\n", 1};
    if (ParseEncodeOptions(interp, objc, objv, "?-maxlen len? ?-wrapchar char? data", 5, 85, options) != MOX_OK) {
        return MOX_ERROR;
    }
    // The length digit makes lines unavoidable in this format, so a "-maxlen" of 0 selects the
    // default.
    if (options.maxLength == 0) {
        options.maxLength = 61;
    }
    int length;
    const unsigned char *bytes = Mox_GetByteArrayFromObj(objv[objc - 1], &length);
    // One character is set aside for the length digit, and only whole groups of four are used: 60
    // gives 59 / 4 * 3 = 42 bytes. The limits 5 and 85 passed above give 3 and 63, which keeps the
    // length digit inside uuDigits.
    int perLine = (options.maxLength - 1) / 4 * 3;
    Mox_DString out;
    Mox_DStringInit(&out);
    for (int start = 0; start < length; start += perLine) {
        int numBytes = std::min(perLine, length - start);
        Mox_DStringAppend(&out, &uuDigits[numBytes], 1);
        for (int i = 0; i < numBytes; i += 3) {
            uint32_t group = 0;
            for (int k = 0; k < 3; k++) {
                // Bytes past the end of the line count as zero and all four digits are still
                // written; the length digit tells the decoder how many bytes are real. The single
                // byte 4D is encoded as "!30``".
                group = group << 8 | (i + k < numBytes ? bytes[start + i + k] : 0);
            }
            for (int k = 0; k < 4; k++) {
                Mox_DStringAppend(&out, &uuDigits[(group >> (18 - 6 * k)) & 63], 1);
            }
        }
        // Each line ends with the wrap text, the last one included, unlike base64 where it only
        // separates.
        Mox_DStringAppend(&out, options.wrapText, options.wrapLength);
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(Mox_DStringValue(&out), Mox_DStringLength(&out)));
    Mox_DStringFree(&out);
    return MOX_OK;
}

// "?-strict? data": *strictPtr and the data word's index.
static int ParseDecodeArgs(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool *strictPtr)
{
    static const char *const optionNames[] = {"-strict", nullptr};
    if (objc < 2 || objc > 3) {
        Mox_WrongNumArgs(interp, 1, objv, "?options? data");
        return MOX_ERROR;
    }
    *strictPtr = false;
    // With three words the middle one must be "-strict", the sole option, so a match is enough to
    // set the flag. The data is objv[objc - 1] in both forms.
    if (objc == 3) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[1], optionNames, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        *strictPtr = true;
    }
    return MOX_OK;
}

static int BadDecodeChar(Mox_Interp *interp, const char *kind, const char *text, int numChars, int position)
{
    Mox_UniChar ch = 0;
    const char *p = text;
    // position counts characters, starting at 0 and including white space that was skipped, while
    // text is UTF-8, so the character has to be reached by stepping and not by indexing.
    for (int i = 0; i < position && i < numChars; i++) {
        p = Mox_UtfNext(p);
    }
    Mox_UtfToUniChar(p, &ch);
    Mox_SetObjResult(interp, Mox_ObjPrintf("invalid %s digit \"%c\" at position %d", kind, ch, position));
    Mox_SetErrorCode(interp, "MOX", "BINARY", "DECODE", "INVALID", static_cast<char *>(nullptr));
    return MOX_ERROR;
}

static inline bool IsDecodeSpace(Mox_UniChar ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

static int DecodeHexCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isStrict;
    if (ParseDecodeArgs(interp, objc, objv, &isStrict) != MOX_OK) {
        return MOX_ERROR;
    }
    int numChars;
    Mox_UniChar *text = Mox_GetUnicodeFromObj(objv[objc - 1], &numChars);
    const char *utf = Mox_GetString(objv[objc - 1]);
    // Each two digits make one byte, and the extra one holds a lone last digit: 5 digits need 5 /
    // 2 + 1 = 3.
    unsigned char *bytes = static_cast<unsigned char *>(Mox_Alloc(static_cast<size_t>(numChars) / 2 + 1));
    int numBytes = 0;
    int numDigits = 0;
    for (int i = 0; i < numChars; i++) {
        Mox_UniChar ch = text[i];
        if (!isStrict && IsDecodeSpace(ch)) {
            continue;
        }
        // The range test comes before the cast to char; otherwise U+0130 would be cut to 30 and
        // pass as the digit "0". White space in strict mode reaches this point and is rejected.
        int digit = ch < 128 ? DigitOf(static_cast<char>(ch), 16) : -1;
        if (digit < 0) {
            Mox_Free(bytes);
            return BadDecodeChar(interp, "hexadecimal", utf, numChars, i);
        }
        // Counts digits and not positions, so white space may split a pair. The first digit
        // assigns the byte, which also clears the unset memory, and the second ORs in its low
        // half.
        if (numDigits++ % 2 == 0) {
            bytes[numBytes] = static_cast<unsigned char>(digit << 4);
        } else {
            bytes[numBytes++] |= static_cast<unsigned char>(digit);
        }
    }
    // An odd count leaves the last digit in the high half of a byte not yet counted in numBytes.
    // Without "-strict", "4f7" decodes to 4F 07.
    if (numDigits % 2 != 0) {
        if (isStrict) {
            Mox_Free(bytes);
            Mox_SetObjResult(interp, Mox_NewStringObj("incomplete hexadecimal digit pair", -1));
            Mox_SetErrorCode(interp, "MOX", "BINARY", "DECODE", "SHORT", static_cast<char *>(nullptr));
            return MOX_ERROR;
        }
        bytes[numBytes] = static_cast<unsigned char>(bytes[numBytes] >> 4);  // a lone digit is a whole byte
        numBytes++;
    }
    Mox_SetObjResult(interp, Mox_NewByteArrayObj(bytes, numBytes));
    Mox_Free(bytes);
    return MOX_OK;
}

static int DecodeBase64Cmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isStrict;
    if (ParseDecodeArgs(interp, objc, objv, &isStrict) != MOX_OK) {
        return MOX_ERROR;
    }
    int numChars;
    Mox_UniChar *text = Mox_GetUnicodeFromObj(objv[objc - 1], &numChars);
    const char *utf = Mox_GetString(objv[objc - 1]);
    unsigned char *bytes = static_cast<unsigned char *>(Mox_Alloc(static_cast<size_t>(numChars) / 4 * 3 + 3));
    int numBytes = 0;
    uint32_t group = 0;
    int numInGroup = 0;
    int numPads = 0;
    for (int i = 0; i < numChars; i++) {
        Mox_UniChar ch = text[i];
        if (!isStrict && IsDecodeSpace(ch)) {
            continue;
        }
        // 0 is excluded because strchr would find the string's terminator, and values from 128 up
        // because the cast could turn them into a valid digit.
        const char *found = ch != 0 && ch < 128 ? strchr(base64Digits, static_cast<char>(ch)) : nullptr;
        // Padding can stand only in the third or fourth place of a group, since a byte needs at
        // least two digits.
        bool isPad = ch == '=' && numInGroup >= 2;
        // Once padding has been seen a digit is refused, so "TQ=A" fails at its last character.
        if ((found == nullptr && !isPad) || (numPads > 0 && !isPad)) {
            Mox_Free(bytes);
            return BadDecodeChar(interp, "base64", utf, numChars, i);
        }
        if (isPad) {
            numPads++;
        }
        // Padding adds six zero bits, which keeps the real digits in their places in the 24-bit
        // group.
        group = group << 6 | (found != nullptr ? static_cast<uint32_t>(found - base64Digits) : 0);
        if (++numInGroup == 4) {
            // Each padding character removes one byte: "TQ==" has 2 and yields the single byte 4D.
            int keep = 3 - numPads;
            for (int k = 0; k < keep; k++) {
                bytes[numBytes++] = static_cast<unsigned char>(group >> (16 - 8 * k));
            }
            group = 0;
            numInGroup = 0;
            if (numPads > 0) {
                numPads = 4;  // nothing but padding may follow
            }
        }
    }
    // One digit carries only 6 bits, too few for a byte, so it fails in either mode. Strict mode
    // also refuses a group of 2 or 3.
    if (numInGroup == 1 || (numInGroup > 0 && isStrict)) {
        Mox_Free(bytes);
        Mox_SetObjResult(interp, Mox_NewStringObj("incomplete base64 group", -1));
        Mox_SetErrorCode(interp, "MOX", "BINARY", "DECODE", "SHORT", static_cast<char *>(nullptr));
        return MOX_ERROR;
    }
    if (numInGroup > 0) {
        // Moves the digits to where a full group would have them. For an unpadded "TQ" the shift
        // is 12, the group becomes 4D0000, and one byte is written.
        group <<= 6 * (4 - numInGroup);
        for (int k = 0; k < numInGroup - 1; k++) {
            bytes[numBytes++] = static_cast<unsigned char>(group >> (16 - 8 * k));
        }
    }
    Mox_SetObjResult(interp, Mox_NewByteArrayObj(bytes, numBytes));
    Mox_Free(bytes);
    return MOX_OK;
}

static int DecodeUuCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isStrict;
    if (ParseDecodeArgs(interp, objc, objv, &isStrict) != MOX_OK) {
        return MOX_ERROR;
    }
    int numChars;
    Mox_UniChar *text = Mox_GetUnicodeFromObj(objv[objc - 1], &numChars);
    const char *utf = Mox_GetString(objv[objc - 1]);
    unsigned char *bytes = static_cast<unsigned char *>(Mox_Alloc(static_cast<size_t>(numChars) + 3));
    int numBytes = 0;
    int i = 0;
    while (i < numChars) {
        // Blank lines and leading white space are skipped with or without "-strict", so a line
        // must start with a visible length character.
        if (IsDecodeSpace(text[i])) {
            i++;
            continue;
        }
        if (text[i] < ' ' || text[i] > '`') {
            Mox_Free(bytes);
            return BadDecodeChar(interp, "uuencode", utf, numChars, i);
        }
        // The length character gives the number of data bytes: "M" is 77 - 32 = 45. The mask makes
        // a backquote 0, so a line that holds just one yields nothing.
        int lineBytes = (text[i++] - ' ') & 63;
        for (int produced = 0; produced < lineBytes;) {
            uint32_t group = 0;
            for (int k = 0; k < 4; k++) {
                Mox_UniChar ch = i < numChars ? text[i] : '`';
                if (i < numChars && (ch < ' ' || ch > '`')) {
                    Mox_Free(bytes);
                    return BadDecodeChar(interp, "uuencode", utf, numChars, i);
                }
                if (i < numChars && ch != '\n' && ch != '\r') {
                    i++;
                } else {
                    ch = '`';
                }
                // Inside a line a space is a digit and is not skipped: it and the backquote both
                // mean 0.
                group = group << 6 | ((ch - ' ') & 63);
            }
            // Stops in the middle of a group when the line's byte count is reached, so "!30``"
            // gives just 4D.
            for (int k = 0; k < 3 && produced < lineBytes; k++, produced++) {
                bytes[numBytes++] = static_cast<unsigned char>(group >> (16 - 8 * k));
            }
        }
        // Without "-strict" anything left on the line is ignored; with it, only white space and
        // backquotes may stand there.
        while (i < numChars && text[i] != '\n') {   // line end, and any padding before it
            if (isStrict && !IsDecodeSpace(text[i]) && text[i] != '`') {
                Mox_Free(bytes);
                return BadDecodeChar(interp, "uuencode", utf, numChars, i);
            }
            i++;
        }
    }
    Mox_SetObjResult(interp, Mox_NewByteArrayObj(bytes, numBytes));
    Mox_Free(bytes);
    return MOX_OK;
}

// ---- the ensembles ---------------------------------------------------------------------------

static void MakeSubEnsemble(Mox_Interp *interp, const char *name, const char *const names[],
        Mox_ObjCmdProc *const procs[])
{
    char nsName[100];
    // The namespace and the ensemble command share this one name, for example
    // "::mox::binary::encode", and the implementations are created inside it.
    snprintf(nsName, sizeof nsName, "::mox::binary::%s", name);
    Namespace *nsPtr = MoxEnsureNamespace(interp, nsName);
    if (nsPtr == nullptr) {
        Mox_Panic("unable to find or create %s namespace!", nsName);
    }
    Mox_Command token = Mox_CreateEnsemble(interp, nsName, MoxPublicNamespace(nsPtr), MOX_ENSEMBLE_PREFIX);
    Mox_Obj *mapObj = Mox_NewDictObj();
    // Holds a reference of our own while the map is filled and handed to the ensemble; the release
    // at the end drops only this one.
    Mox_IncrRefCount(mapObj);
    // names ends with a null and sets the length; procs has no end mark and must hold an entry for
    // each name.
    for (int i = 0; names[i] != nullptr; i++) {
        char implName[150];
        snprintf(implName, sizeof implName, "%s::%s", nsName, names[i]);
        (void)Mox_CreateObjCommand(interp, implName, procs[i], nullptr, nullptr);
        Mox_Obj *targetObj = Mox_NewStringObj(implName, -1);
        // Maps each subcommand to a one-word command prefix, so "hex" leads to
        // "::mox::binary::encode::hex".
        MoxCannotFail(Mox_DictObjPut(nullptr, mapObj, Mox_NewStringObj(names[i], -1), Mox_NewListObj(1, &targetObj)));
    }
    MoxCannotFail(Mox_SetEnsembleMappingDict(interp, token, mapObj));
    Mox_DecrRefCount(mapObj);
}

void MoxInitBinaryCmd(Mox_Interp *interp)
{
    static constexpr MoxEnsembleRow binaryMap[] = {
        {"decode", BinaryFormatCmd, nullptr, nullptr, nullptr, 0},   // replaced by its ensemble below
        {"encode", BinaryFormatCmd, nullptr, nullptr, nullptr, 0},
        {"format", BinaryFormatCmd, nullptr, nullptr, nullptr, 0},
        {"scan", BinaryScanCmd, nullptr, nullptr, nullptr, 0},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    (void)MoxMakeEnsemble(interp, "binary", binaryMap);
    // The three arrays run in parallel: an encoding has to be at the same index in the names, the
    // encoders and the decoders.
    static const char *const codecNames[] = {"base64", "hex", "uuencode", nullptr};
    static Mox_ObjCmdProc *const encoders[] = {EncodeBase64Cmd, EncodeHexCmd, EncodeUuCmd};
    static Mox_ObjCmdProc *const decoders[] = {DecodeBase64Cmd, DecodeHexCmd, DecodeUuCmd};
    // Run after MoxMakeEnsemble has set up "binary", since these calls supply the real "encode"
    // and "decode" in place of the table's filler rows.
    MakeSubEnsemble(interp, "encode", codecNames, encoders);
    MakeSubEnsemble(interp, "decode", codecNames, decoders);
}
