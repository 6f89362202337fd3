#!/usr/bin/env python3
"""Rewrites a C++ source so that its narrow string and character literals hold their text
as Shift_JIS (code page 932) octal escapes: the same bytes a compiler with a CP932
execution character set produces, for compilers that only know UTF-8.

Usage: narrow_text.py <in.cpp> <out.cpp>
   or: narrow_text.py --map <source root> <output root> <source>...
   or: narrow_text.py --check <header>...
Comments and u8/u/U/L literals are copied unchanged; raw narrow literals with non-ASCII
text cannot be escaped and stop the build."""
import os
import sys

WIDE = ('u8', 'u', 'U', 'L')
WIDE_RAW = ('u8R', 'uR', 'UR', 'LR')


def escape(body):
    out = []
    for ch in body:
        if ord(ch) < 128:
            out.append(ch)
        else:
            out.extend('\\%03o' % b for b in ch.encode('cp932'))
    return ''.join(out)


def convert(text, name):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(text[i:j])
            i = j
            continue
        if text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(text[i:j])
            i = j
            continue
        if c in '"\'':
            # The literal's prefix (letters right before the quote) decides its encoding.
            prefix = ''
            p = i - 1
            while p >= 0 and (text[p].isalnum() or text[p] == '_'):
                prefix = text[p] + prefix
                p -= 1
            if prefix.endswith('R') and c == '"':
                j = text.find('(', i)
                delim = text[i + 1:j]
                end = text.find(')' + delim + '"', j)
                if end < 0:
                    sys.exit('%s: unterminated raw literal' % name)
                end += len(delim) + 2
                lit = text[i:end]
                if prefix not in WIDE_RAW and any(ord(x) > 127 for x in lit):
                    sys.exit('%s: raw narrow literal with non-ASCII text' % name)
                out.append(lit)
                i = end
                continue
            if c == "'" and prefix and prefix[0].isdigit():
                out.append(c)  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == '\\':
                    j += 1
                elif text[j] == '\n':
                    break
                j += 1
            lit = text[i + 1:j]
            narrow = prefix not in WIDE
            out.append(c + (escape(lit) if narrow else lit) + (c if j < n else ''))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def rewrite(src, dst):
    with open(src, encoding='utf-8') as f:
        text = f.read()
    if text.isascii():
        return False
    result = convert(text, src)
    try:
        with open(dst, encoding='utf-8') as f:
            if f.read() == result:
                return True
    except OSError:
        pass
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, 'w', encoding='utf-8') as f:
        f.write(result)
    return True


def main():
    if len(sys.argv) == 3:
        rewrite(sys.argv[1], sys.argv[2])
        return
    # --map <source root> <output root> <source>...: rewrites the sources with non-ASCII
    # text and prints, one a line, the file to compile for each source.
    if len(sys.argv) >= 3 and sys.argv[1] == '--check':
        # --check <header>...: headers are not copied, so none may hold non-ASCII narrow text.
        bad = []
        for src in sys.argv[2:]:
            with open(src, encoding='utf-8') as f:
                text = f.read()
            if not text.isascii() and convert(text, src) != text:
                bad.append(src)
        if bad:
            sys.exit('narrow literals with non-ASCII text in headers (move them to a source '
                     'file): ' + ' '.join(bad))
        return
    if len(sys.argv) < 4 or sys.argv[1] != '--map':
        sys.exit(__doc__)
    root, out = sys.argv[2], sys.argv[3]
    for src in sys.argv[4:]:
        dst = os.path.join(out, os.path.relpath(src, root))
        print(dst if rewrite(src, dst) else src)


if __name__ == '__main__':
    main()
