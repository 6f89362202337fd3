#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>) from the project's
# own writers (lumipatch pack, mkpe, xml, log, reg) and the test fixtures; run it again
# after a format change. The encrypted entries use the password "fuzz", as the targets do.
# usage: tests/fuzz/make_corpus.sh [LUMIPATCH]   (default: build/linux/bin/lumipatch)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
lp="${1:-$root/build/linux/bin/lumipatch}"
[ -x "$lp" ] || { echo "make_corpus.sh: build lumipatch first (cmake --build --preset linux --target lumipatch)" >&2; exit 1; }
fix="$root/tests/fixtures"
out="$here/corpus"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# corpus/fuzz_klz holds seeds the codec tests' encoder made once; it is kept as it is, as is
# corpus/fuzz_delta (deltas the delta encoder made against the target's base).
find "$out" -mindepth 1 -maxdepth 1 ! -name fuzz_klz ! -name fuzz_delta -exec rm -rf {} + 2>/dev/null || true
mkdir -p "$out"/{fuzz_archive,fuzz_pe,fuzz_xml,fuzz_installlog,fuzz_winereg,fuzz_text,fuzz_codec,fuzz_qrisan_hosts,fuzz_journal,fuzz_manifest,fuzz_versionblock}

# Archives: a small tree with a subdirectory and a Japanese name, in every encode kind.
mkdir -p "$tmp/tree/data"
printf 'patch note: the first file of the tree\r\n%.0s' 1 2 3 > "$tmp/tree/readme.txt"
printf '<a b="c"/>0123456789abcdef%.0s' 1 2 3 4 5 6 > "$tmp/tree/data/table.dat"
printf 'x' > "$tmp/tree/data/ノート.bin"
printf 'fuzz' > "$tmp/password"
for kind in raw bshf qrisa-n qrisa-n-bshf crypt32; do
  "$lp" pack "$tmp/tree" -o "$out/fuzz_archive/$kind.qar" --encode "$kind" --password-file "$tmp/password" >/dev/null
done

# PE images: the raw and a compressed archive in both image kinds, and the fixture DLLs.
"$lp" mkpe "$out/fuzz_archive/raw.qar" -o "$out/fuzz_pe/raw64.dll" >/dev/null
"$lp" mkpe "$out/fuzz_archive/qrisa-n.qar" -o "$out/fuzz_pe/qrisa-n32.dll" --pe32 >/dev/null
cp "$fix/archive/pe_rcdata32.dll" "$fix/archive/pe_rcdata64.dll" "$out/fuzz_pe/"

# Decoder chains: the stored bytes of the first file record of each encoded archive, after
# the byte that selects the chain (bit 7: with the password).
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
chains = {'bshf': [0x80], 'qrisa-n': [1, 2], 'qrisa-n-bshf': [0x83], 'crypt32': [0x84]}
for kind, selectors in chains.items():
    data = open(f'{out}/fuzz_archive/{kind}.qar', 'rb').read()
    at = data.index(b'filedata')
    n = struct.unpack_from('<Q', data, at + 8)[0]
    body = data[at + 16:at + 16 + n]
    for s in selectors:
        open(f'{out}/fuzz_codec/{kind}-{s:02x}.bin', 'wb').write(bytes([s]) + body)
    # Both QRISA-N hosts over the code, whole and cut, in several pairs of read sizes.
    if kind == 'qrisa-n':
        for s, keep in ((0x05, len(body)), (0x28, len(body)), (0x3a, len(body) // 2), (0x0d, 7)):
            open(f'{out}/fuzz_qrisan_hosts/{kind}-{s:02x}-{keep}.bin', 'wb').write(bytes([s]) + body[:keep])
# The cut code on which the hosts once disagreed (84 and 125 bytes).
open(f'{out}/fuzz_qrisan_hosts/cut-84-125.bin', 'wb').write(bytes([0x2d, 1, 0, 0, 0x81, 0x51]))
PY

# Texts: the description fixtures, and one text in each encoding made by the kit's encoder.
cp "$fix/description/"*.xml "$fix/description/escaped.txt" "$out/fuzz_text/"
for enc in shift_jis iso-2022-jp euc-jp utf-16; do
  "$lp" text --from utf-8 --to "$enc" "$fix/description/layout.xml" > "$out/fuzz_text/layout.$enc"
done

# Descriptions: the fixtures and the writer's output of them, after the byte that selects
# format (byte % 3: xml, escaped, document) and default encoding ((byte / 3) % 5).
sel() { printf "\\$(printf %03o "$1")"; }
for f in layout.xml setup.xml; do
  { sel 5; cat "$fix/description/$f"; } > "$out/fuzz_xml/$f.doc-utf8"
  { sel 3; cat "$fix/description/$f"; } > "$out/fuzz_xml/$f.xml-utf8"
  { sel 3; "$lp" xml "$fix/description/$f"; } > "$out/fuzz_xml/$f.written"
done
{ sel 2; cat "$fix/description/sjis.xml"; } > "$out/fuzz_xml/sjis.xml.doc-sjis"
{ sel 1; cat "$fix/description/escaped.txt"; } > "$out/fuzz_xml/escaped.txt.escaped-sjis"
{ sel 14; "$lp" xml --write-encoding utf-16 "$fix/description/setup.xml"; } > "$out/fuzz_xml/setup.utf16"

# Install logs: the fixture, and the log after the patch's records were added to it.
cp "$fix/description/setup.xml" "$out/fuzz_installlog/setup.xml"
cp "$fix/description/setup.xml" "$tmp/uninst.log"
"$lp" log add "$tmp/uninst.log" 'C:\Game' patch.dat 'sub\new.txt' >/dev/null || true
cp "$tmp/uninst.log" "$out/fuzz_installlog/after-log-add.xml"

# Registry: a system.reg written by the registry layer (a key with values, a second key).
mkdir -p "$tmp/prefix"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n' > "$tmp/prefix/system.reg"
"$lp" reg set --create "$tmp/prefix" 'Software\Game' InstallLocation 'C:\Game\' >/dev/null
"$lp" reg set "$tmp/prefix" 'Software\Game' '' 'default "text"' >/dev/null
"$lp" reg set --create "$tmp/prefix" 'Software\Other' Name 'ルミエル' >/dev/null
cp "$tmp/prefix/system.reg" "$out/fuzz_winereg/system.reg"
{ cat "$tmp/prefix/system.reg"
  printf '"Bin"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\n  1a,1b\n'
  printf '"Count"=dword:0000002a\n"Expand"=str(2):"%%SystemRoot%%\\\\x"\n'; } > "$out/fuzz_winereg/value-forms.reg"

# Patch journals as a run leaves them: a replaced file, a staged new file and one made in
# place, at each stage, and a journal of the first version.
python3 - "$out/fuzz_journal" <<'PY'
import sys
out = sys.argv[1]
g = 'C:\\Game\\'
records = [('a.dat', '~$0', '~$1'), ('n.dat', '~$2', ''), ('m.dat', 'm.dat', '')]
lines = ''.join('R %s%s\t%s%s\t%s\n' % (g, t, g, s, g + b if b else '') for t, s, b in records)
for name, marks in [('writing', ''), ('listed', 'end\n'), ('committed', 'end\nrenaming\ncommitted\n')]:
    open('%s/%s.jnl' % (out, name), 'w').write('LUMIPATCH JOURNAL 2\n' + lines + marks)
open(out + '/version1.jnl', 'w').write('LUMIPATCH JOURNAL 1\nR %sa.dat\t%s~$0\t\nend\nrenaming\n' % (g, g))
# With the version entry the patch writes: an old value to put back, and none.
for name, old, marks in [('version-renaming', '=1.00', 'end\nrenaming\n'), ('version-none-committed', '-', 'end\nrenaming\ncommitted\n')]:
    open('%s/%s.jnl' % (out, name), 'w').write('LUMIPATCH JOURNAL 2\n' + lines + 'V 1.01\t' + old + '\n' + marks)
PY

# Manifests as mkmanifest writes them (of the raw and an encoded archive, with versions),
# without their trailing digest: the target adds it, so that mutations reach every field.
"$lp" mkmanifest "$out/fuzz_archive/raw.qar" -o "$tmp/raw.man" >/dev/null
"$lp" mkmanifest "$out/fuzz_archive/qrisa-n.qar" -o "$tmp/versions.man" --to-version 1.02 \
  --from-version 1.00 --from-version 1.01 >/dev/null
for m in raw versions; do
  head -c $(( $(wc -c <"$tmp/$m.man") - 32 )) "$tmp/$m.man" > "$out/fuzz_manifest/$m.body"
done

# A version block laid out as the resource compiler writes Patch.exe's.
python3 - "$out/fuzz_versionblock/patch.ver" <<'PY'
import struct, sys
def pad(b): return b + b'\0' * (-len(b) % 4)
def node(kind, key, value, vlen, children=b''):
    body = pad(struct.pack('<HHH', 0, vlen, kind) + (key + '\0').encode('utf-16-le')) + value
    if children:
        body = pad(body) + children
    return struct.pack('<H', len(body)) + body[2:]
def text(s): return (s + '\0').encode('utf-16-le')
strings = pad(node(1, 'FileDescription', text('Patch 1.01'), 11)) + node(1, 'InternalName', text('Patch'), 6)
info = node(1, 'StringFileInfo', b'', 0, node(1, '041103a4', b'', 0, strings))
var = node(1, 'VarFileInfo', b'', 0, node(0, 'Translation', struct.pack('<HH', 0x411, 932), 4))
open(sys.argv[1], 'wb').write(node(0, 'VS_VERSION_INFO', b'\x11' * 52, 52, pad(info) + var))
PY

echo "corpora written: $(find "$out" -type f | wc -l) files, $(du -sk "$out" | cut -f1) KiB"
