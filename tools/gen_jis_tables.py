#!/usr/bin/env python3
"""Generates description/jistables.cpp, the JIS decode and encode tables of the kit's
text encodings, from published mappings.

Sources (both built into CPython, standard library only):
  * the 'cp932' codec: JIS X 0208 as Windows code page 932 maps it (with the NEC special
    characters of row 0x2D), the single bytes 0x80-0xFF and the first user-defined row;
  * the 'euc_jp' codec: its three-byte sequences 0x8F hi lo give JIS X 0212, following the
    Unicode Consortium's published JIS0212.TXT mapping.

Where published mappings disagree the JIS X 0212 table wins: JIS X 0212 0x2237 is TILDE
U+007E there, while vendor tables give FULLWIDTH TILDE U+FF5E. CPython's euc_jp codec
already yields U+007E for 0x8FA2B7; PINNED_0212 keeps that value even if a future codec
changes, and the script says so on stderr.

Deviations from the plain published tables, applied here:
  * row 0 holds the single bytes 0x80-0xFF as code page 932 maps them (checked against the
    codec: 0x80 -> U+0080, 0xA0 -> U+F8F0, 0xA1-0xDF half-width katakana, 0xFD-0xFF ->
    U+F8F1-U+F8F3);
  * rows 0x21-0x74 are JIS X 0208 as code page 932 maps it, except the nine cells of row
    0x2D that repeat row 0x22 symbols (0x70-0x72, 0x75-0x77, 0x7A-0x7C), which stay empty;
  * cells empty in JIS X 0208 take the JIS X 0212 character of the same code, in rows
    0x22, 0x26, 0x27, 0x29, 0x2A, 0x2B and in cells 0x54-0x7E of row 0x4F;
  * row 0x7F is U+E000-U+E05D (the first user-defined row of code page 932);
  * the encode table is the inverse of the decode table (U+2116, present twice, maps to
    0x2D62), plus every other JIS X 0212 character at its own code, plus seven
    alternative forms.

Usage: gen_jis_tables.py [--output FILE]   (default: description/jistables.cpp beside tools/)
"""

import argparse
import os
import sys

DOUBLE_ROW = range(0x21, 0x75)
CELLS = range(0x21, 0x7F)
NEC_DUPLICATES = (0x70, 0x71, 0x72, 0x75, 0x76, 0x77, 0x7A, 0x7B, 0x7C)
JIS0212_ROWS = (0x22, 0x26, 0x27, 0x29, 0x2A, 0x2B)
JIS0212_ROW_4F_CELLS = range(0x54, 0x7F)
PINNED_0212 = {0x2237: 0x007E}
DUPLICATE_CHOICE = {0x2116: 0x2D62}
ALTERNATIVE_FORMS = {
    0x00A2: 0x2171,
    0x00A3: 0x2172,
    0x00A5: 0x005C,
    0x00AC: 0x224C,
    0x2016: 0x2142,
    0x203E: 0x007E,
    0x301C: 0x2141,
}


def sjis_bytes(row, cell):
    lead = ((row - 0x21) >> 1) + 0x81
    if row >= 0x5F:
        lead += 0x40
    if row & 1:
        trail = cell + 0x1F
        if trail >= 0x7F:
            trail += 1
    else:
        trail = cell + 0x7E
    return bytes((lead, trail))


def decode_one(data, codec):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return 0
    if len(text) != 1 or ord(text) > 0xFFFF:
        raise SystemExit("unexpected %s mapping for %s: %r" % (codec, data.hex(), text))
    return ord(text)


def jis0212(row, cell):
    code = row << 8 | cell
    value = decode_one(bytes((0x8F, row | 0x80, cell | 0x80)), "euc_jp")
    pinned = PINNED_0212.get(code)
    if pinned is not None and value != pinned:
        sys.stderr.write("JIS X 0212 0x%04X: codec gives U+%04X, published U+%04X used\n"
                         % (code, value, pinned))
        value = pinned
    return value


def build():
    decode = {}  # row -> list of 256 units

    row0 = [0] * 256
    for b in range(0x80, 0x100):
        row0[b] = decode_one(bytes((b,)), "cp932")
    expected = {0x80: 0x80, 0xA0: 0xF8F0, 0xFD: 0xF8F1, 0xFE: 0xF8F2, 0xFF: 0xF8F3}
    expected.update({b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)})
    if {b: v for b, v in enumerate(row0) if v} != expected:
        raise SystemExit("cp932 codec: single bytes differ from code page 932")
    decode[0] = row0

    for row in DOUBLE_ROW:
        cells = [0] * 256
        for cell in CELLS:
            cells[cell] = decode_one(sjis_bytes(row, cell), "cp932")
        decode[row] = cells
    row22 = set(decode[0x22])
    for cell in NEC_DUPLICATES:
        if decode[0x2D][cell] not in row22:
            raise SystemExit("row 0x2D cell 0x%02X is no duplicate of row 0x22" % cell)
        decode[0x2D][cell] = 0

    filled = 0
    for row in JIS0212_ROWS + (0x4F,):
        cells = CELLS if row != 0x4F else JIS0212_ROW_4F_CELLS
        for cell in cells:
            if decode[row][cell] == 0:
                value = jis0212(row, cell)
                if value:
                    decode[row][cell] = value
                    filled += 1

    row7f = [0] * 256
    for cell in CELLS:
        row7f[cell] = 0xE000 + cell - 0x21
        if decode_one(sjis_bytes(0x7F, cell), "cp932") != row7f[cell]:
            raise SystemExit("cp932 codec: user-defined row differs")
    decode[0x7F] = row7f

    # Encode table: inverse of the decode table; units below 0x80 are never looked up.
    encode = {}
    for row, cells in decode.items():
        for cell, unit in enumerate(cells):
            if unit < 0x80:
                continue
            code = row << 8 | cell
            if unit in encode and encode[unit] != code:
                choice = DUPLICATE_CHOICE.get(unit)
                if choice is None:
                    raise SystemExit("U+%04X decoded from 0x%04X and 0x%04X" % (unit, encode[unit], code))
                code = choice
            encode[unit] = code
    own_codes = 0
    for row in range(0x21, 0x7F):
        for cell in CELLS:
            unit = jis0212(row, cell)
            if unit >= 0x80 and unit not in encode:
                encode[unit] = row << 8 | cell
                own_codes += 1
    for unit, code in ALTERNATIVE_FORMS.items():
        if unit in encode and encode[unit] != code:
            raise SystemExit("alternative form U+%04X already maps to 0x%04X" % (unit, encode[unit]))
        encode[unit] = code
    return decode, encode, filled, own_codes


def emit_row(out, name, ctype, cells):
    out.append("const %s %s[256] = {\n" % (ctype, name))
    for i in range(0, 256, 16):
        out.append("    " + ", ".join(("0x%X" % v) if v else "0" for v in cells[i:i + 16]) + ",\n")
    out.append("};\n")


def render(decode, encode):
    enc_rows = {}
    for unit, code in encode.items():
        enc_rows.setdefault(unit >> 8, [0] * 256)[unit & 0xFF] = code
    out = ["// JIS decode and encode tables of the kit's text encodings; generated by\n",
           "// tools/gen_jis_tables.py, do not edit.\n",
           "#include \"description/jistables.h\"\n\n",
           "namespace jis {\n\nnamespace {\n\n",
           "const char16_t kDecodeNone[256] = {};\n",
           "const std::uint16_t kEncodeNone[256] = {};\n\n"]
    for row in sorted(decode):
        emit_row(out, "kDecode%02X" % row, "char16_t", decode[row])
    out.append("\n")
    for row in sorted(enc_rows):
        emit_row(out, "kEncode%02X" % row, "std::uint16_t", enc_rows[row])
    out.append("\n}  // namespace\n\n")
    for name, rows, prefix in (("g_decodeRows", decode, "kDecode"), ("g_encodeRows", enc_rows, "kEncode")):
        ctype = "char16_t" if prefix == "kDecode" else "std::uint16_t"
        out.append("const %s* const %s[256] = {\n" % (ctype, name))
        refs = [("%s%02X" % (prefix, r)) if r in rows else prefix + "None" for r in range(256)]
        for i in range(0, 256, 8):
            out.append("    " + ", ".join(refs[i:i + 8]) + ",\n")
        out.append("};\n\n")
    out.append("}  // namespace jis\n")
    return "".join(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(here, "..", "description", "jistables.cpp"))
    parser.add_argument("--quiet", action="store_true", help="no summary on stderr")
    args = parser.parse_args()
    decode, encode, filled, own_codes = build()
    text = render(decode, encode)
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    if not args.quiet:
        entries = sum(1 for cells in decode.values() for v in cells if v)
        sys.stderr.write("decode: %d entries (%d JIS X 0212 fill-ins), encode: %d entries "
                         "(%d JIS X 0212 at their own codes)\n" % (entries, filled, len(encode), own_codes))


if __name__ == "__main__":
    main()
