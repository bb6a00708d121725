#!/usr/bin/env python3
"""Writes tests/unit/data/doubleCases.txt: reference conversions for the
number tests, from Python's own correctly rounded float conversions.

Lines "p BITS REPR": the double with the 16 hex digit bit pattern BITS and
its shortest round-trip text REPR (Python's repr).
Lines "s TEXT BITS": decimal TEXT and the correctly rounded double it reads
as (Python's float()).

Run it only to regenerate the data; the tests read the committed file."""
import random
import struct
import sys
from decimal import Decimal, getcontext
from pathlib import Path

SEED = 20261220
PRINT_CASES = 20000
SCAN_CASES = 3000


def bits_of(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def double_of(bits):
    return struct.unpack('<d', struct.pack('<Q', bits))[0]


def print_samples(rng):
    fixed = [5e-324, 1e-323, 2.2250738585072014e-308, 2.2250738585072009e-308,
             1.7976931348623157e308, 1e23, 9007199254740993.0, 0.1, 0.2, 0.3,
             0.1 + 0.2, 1e16, 1e17, 1e-5, 123456789012345680.0, 2.0 ** -1022,
             2.0 ** 1023, 2.0 ** 52, 2.0 ** 53, 2.0 ** 63, 1 / 3, 2 / 3, 5e-310]
    for x in fixed:
        yield x
        yield -x
    for _ in range(PRINT_CASES // 2):
        bits = rng.getrandbits(64)
        x = double_of(bits)
        if x != x or x in (float('inf'), float('-inf')):
            continue
        yield x
    for _ in range(PRINT_CASES // 4):
        # Powers of two have the lopsided rounding interval.
        yield rng.choice([1, -1]) * 2.0 ** rng.randint(-1074, 1023)
    for _ in range(PRINT_CASES // 4):
        x = float(f"{rng.randint(1, 10 ** rng.randint(1, 17))}e{rng.randint(-330, 310)}")
        if x != float('inf'):
            yield x


def halfway_text(rng):
    """Decimal text at or next to the midpoint between two doubles."""
    while True:
        x = double_of(rng.getrandbits(63))
        if x == x and x != float('inf') and x > 0:
            break
    getcontext().prec = 1200
    mid = (Decimal(x) + Decimal(double_of(bits_of(x) + 1))) / 2
    text = format(mid, 'e')
    tweak = rng.randint(0, 2)
    if tweak == 1:
        mantissa, exponent = text.split('e')
        text = mantissa + '0000001e' + exponent
    elif tweak == 2:
        mantissa, exponent = text.split('e')
        digits = mantissa.replace('.', '').rstrip('0')
        digits = str(int(digits) - 1)
        text = digits[0] + '.' + digits[1:] + '9' * rng.randint(1, 30) + 'e' + str(int(exponent))
    return text


def scan_samples(rng):
    fixed = ['1e308', '1e309', '1.7976931348623157e308', '1.7976931348623158e308',
             '1.7976931348623159e308', '2.4703282292062327e-324', '2.4703282292062328e-324',
             '4.9406564584124654e-324', '1e-400', '2.2250738585072011e-308',
             '2.2250738585072012e-308', '9007199254740993', '9007199254740992.5',
             '0.1', '123456789012345678901234567890e-10', '.5', '5.', '000.000e5']
    for text in fixed:
        yield text
    for _ in range(SCAN_CASES // 2):
        yield halfway_text(rng)
    for _ in range(SCAN_CASES // 2):
        # Up to 19 digits and small exponents: the 128-bit word range.
        yield f"{rng.randint(1, 10 ** rng.randint(1, 19) - 1)}e{rng.randint(-25, 25)}"
    for _ in range(SCAN_CASES // 2):
        digits = str(rng.randint(1, 10 ** rng.randint(1, 40)))
        point = rng.randint(0, len(digits))
        text = digits[:point] + '.' + digits[point:]
        if text == '.':
            text = '0.0'
        yield text + f"e{rng.randint(-350, 320)}"


def main():
    rng = random.Random(SEED)
    out = Path(__file__).resolve().parent.parent / 'tests' / 'unit' / 'data' / 'doubleCases.txt'
    lines = []
    for x in print_samples(rng):
        lines.append(f"p {bits_of(x):016x} {x!r}")
    for text in scan_samples(rng):
        lines.append(f"s {text} {bits_of(float(text)):016x}")
    out.write_text('\n'.join(lines) + '\n')
    print(f"wrote {len(lines)} cases to {out}", file=sys.stderr)


if __name__ == '__main__':
    main()
