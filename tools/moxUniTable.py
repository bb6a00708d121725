#!/usr/bin/env python3
"""Writes the character property tables of moxUtf.cpp from UnicodeData.txt.

Usage: moxUniTable.py UnicodeData.txt output.h

Built and checked against the Unicode Character Database 15.0.0 (Debian's
unicode-data package, /usr/share/unicode); the version actually read is taken
from the ReadMe.txt beside the input and recorded in the output.

Three levels over the 65536 16-bit code units:
  moxUniPageMap[ch >> 5]          start of a 32-entry block in moxUniGroupMap
  moxUniGroupMap[start + (ch & 31)] index of a property word
  moxUniGroups[index]             the property word
A property word holds the category number in bits 0-4, the case mode in bits
5-7 and a signed case delta in bits 8-31. Mode 2: lower = ch + delta; mode 4:
upper = ch - delta; mode 1: a member of a title-case pair (title = ch - 1
with mode 4, else ch + 1); mode 4 alone: title = ch - delta.
"""

import os
import re
import sys

CATEGORIES = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pc", "Pd", "Ps", "Pe", "Pi",
              "Pf", "Po", "Sm", "Sc", "Sk", "So"]
CATEGORY_NUMBER = {name: number for number, name in enumerate(CATEGORIES)}
BLOCK_SHIFT = 5
BLOCK_SIZE = 1 << BLOCK_SHIFT


def read_version(data_path):
    readme = os.path.join(os.path.dirname(data_path), "ReadMe.txt")
    try:
        with open(readme, encoding="utf-8") as f:
            match = re.search(r"Version (\d+\.\d+\.\d+)", f.read())
            if match:
                return match.group(1)
    except OSError:
        pass
    return "unknown"


def read_data(data_path):
    """Returns per code unit (category, upper, lower, title) for U+0000-U+FFFF."""
    table = [(0, ch, ch, ch) for ch in range(0x10000)]
    range_start = None
    with open(data_path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            ch = int(fields[0], 16)
            if ch > 0xFFFF:
                continue
            category = CATEGORY_NUMBER[fields[2]]
            upper = int(fields[12], 16) if fields[12] else ch
            lower = int(fields[13], 16) if fields[13] else ch
            # An empty title mapping means the title case is the upper case.
            title = int(fields[14], 16) if fields[14] else upper
            # Mappings out of the 16-bit range cannot be held: keep the character.
            upper, lower, title = (m if m <= 0xFFFF else ch for m in (upper, lower, title))
            if fields[1].endswith(", First>"):
                range_start = ch
                continue
            if fields[1].endswith(", Last>"):
                for member in range(range_start, ch + 1):
                    table[member] = (category, member, member, member)
                range_start = None
                continue
            table[ch] = (category, upper, lower, title)
    return table


def apply_word(ch, mode, delta):
    """The mappings moxUtf.cpp derives from a property word (upper, lower, title)."""
    upper = (ch - delta) & 0xFFFF if mode & 4 else ch
    lower = (ch + delta) & 0xFFFF if mode & 2 else ch
    if mode & 1:
        title = ch - 1 if mode & 4 else ch + 1
    elif mode == 4:
        title = (ch - delta) & 0xFFFF
    else:
        title = ch
    return upper, lower, title & 0xFFFF


def choose_word(ch, category, upper, lower, title):
    """The word that reproduces the most mappings, upper and lower first."""
    deltas = {0}
    if lower != ch:
        deltas.add(lower - ch)
    if upper != ch:
        deltas.add(ch - upper)
    best = None
    for delta in sorted(deltas, key=abs):
        for mode in range(8):
            got = apply_word(ch, mode, delta)
            score = ((got[0] == upper) + (got[1] == lower)) * 2 + (got[2] == title)
            if best is None or score > best[0]:
                best = (score, mode, delta, got)
    score, mode, delta, got = best
    word = ((delta & 0xFFFFFF) << 8) | (mode << 5) | category
    return word, got != (upper, lower, title)


def build(table):
    words = []
    word_index = {}
    per_char = []
    mismatches = []
    for ch, (category, upper, lower, title) in enumerate(table):
        word, is_inexact = choose_word(ch, category, upper, lower, title)
        if is_inexact:
            mismatches.append(ch)
        if word not in word_index:
            word_index[word] = len(words)
            words.append(word)
        per_char.append(word_index[word])
    if len(words) > 256:
        sys.exit("moxUniTable.py: %d property words do not fit a byte index" % len(words))

    page_map = []
    group_map = []
    block_start = {}
    for page in range(0x10000 >> BLOCK_SHIFT):
        block = tuple(per_char[page * BLOCK_SIZE:(page + 1) * BLOCK_SIZE])
        if block not in block_start:
            block_start[block] = len(group_map)
            group_map.extend(block)
        page_map.append(block_start[block])
    if len(group_map) > 0xFFFF:
        sys.exit("moxUniTable.py: block table too large for 16-bit offsets")
    return page_map, group_map, words, mismatches


def signed32(word):
    return word - (1 << 32) if word & 0x80000000 else word


def write_rows(out, values, per_row, fmt):
    for start in range(0, len(values), per_row):
        out.write("    " + ", ".join(fmt % v for v in values[start:start + per_row]) + ",\n")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: moxUniTable.py UnicodeData.txt output.h")
    data_path, out_path = sys.argv[1], sys.argv[2]
    version = read_version(data_path)
    page_map, group_map, words, mismatches = build(read_data(data_path))
    with open(out_path + ".tmp", "w", encoding="ascii") as out:
        out.write("// Generated by tools/moxUniTable.py from UnicodeData.txt of the Unicode\n")
        out.write("// Character Database %s. Do not edit.\n" % version)
        out.write("// Characters whose simple case mappings the word layout cannot hold\n")
        out.write("// exactly (upper and lower are kept, title case may differ): %d.\n"
                  % len(mismatches))
        out.write("#define MOX_UNICODE_VERSION \"%s\"\n\n" % version)
        out.write("static constexpr int MOX_UNI_BLOCK_SHIFT = %d;\n" % BLOCK_SHIFT)
        out.write("static constexpr int MOX_UNI_BLOCK_MASK = %d;\n\n" % (BLOCK_SIZE - 1))
        out.write("static constexpr unsigned short moxUniPageMap[%d] = {\n" % len(page_map))
        write_rows(out, page_map, 12, "%d")
        out.write("};\n\n")
        out.write("static constexpr unsigned char moxUniGroupMap[%d] = {\n" % len(group_map))
        write_rows(out, group_map, 20, "%d")
        out.write("};\n\n")
        out.write("static constexpr int moxUniGroups[%d] = {\n" % len(words))
        write_rows(out, [signed32(w) for w in words], 8, "%d")
        out.write("};\n")
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
