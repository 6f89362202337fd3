#!/bin/sh
# lumipatch mkpatch and pack end to end: the smallest form per file, --store's earlier bytes,
# the same bytes on any number of threads, and the difference of trees (--from, --whole):
# what is carried, what is left out, what is removed.
# usage: cli_mkpatch.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

stamp() { find "$@" -exec touch -h -d '2020-01-02 03:04:05 UTC' {} +; }

# The entries of an archive or patch program as "ENCODE PATH" lines.
entries() { "$tool" list "$1" | awk '{ print $1, $6 }'; }

# A fixed tree and a fixed base program: --store writes the bytes mkpatch wrote before it
# compressed (SHA-256 of the program that version made from these same inputs).
mkdir -p "$work/tree/sub" "$work/b"
printf 'hello\n' >"$work/tree/a.txt"
seq 1 5000 >"$work/tree/sub/n.txt"
head -c 3000 /dev/zero >"$work/tree/sub/z.bin"
: >"$work/tree/empty"
printf 'base\n' >"$work/b/x.txt"
stamp "$work/tree" "$work/b"
expect 0 "$tool" pack "$work/b" -o "$work/b.qar"
expect 0 "$tool" mkpe "$work/b.qar" -o "$work/base.exe"
[ "$(sha256sum <"$work/base.exe" | cut -d' ' -f1)" = 62678cdfaff6b670238c5a3edaf8b4b0d3cee20977d84dec0108bb1e1cfaa641 ] ||
    fail "the base program's bytes changed (mkpe), the next check cannot hold"
expect 0 "$tool" mkpatch "$work/tree" -o "$work/store.exe" --base "$work/base.exe" --store
[ "$(sha256sum <"$work/store.exe" | cut -d' ' -f1)" = 918104a9e334c9e290b62883ea36b5bc7d6ea5c22861bdd7ec25943d079ee629 ] ||
    fail "--store does not write the earlier form's bytes"

# By default each file in its smallest form: text compressed, a file that nothing shrinks
# (a few bytes, random data, large or small) stored as it is; the program reads back whole.
head -c 1048576 /dev/urandom >"$work/tree/random.bin"
head -c 1000 /dev/urandom >"$work/tree/sub/small-random.bin"
seq 1 200000 >"$work/tree/sub/large.txt"
expect 0 "$tool" mkpatch "$work/tree" -o "$work/p.exe" --base "$work/base.exe" --verbose
entries "$work/p.exe" >"$work/list"
for want in '00000000 a.txt' '00000000 empty' '00000000 random.bin' '00000000 sub\small-random.bin' \
    '80000020 sub\n.txt' '80000020 sub\large.txt'; do
    grep -qxF "$want" "$work/list" || fail "default form: no '$want' in $(cat "$work/list")"
done
grep -qF 'sub\z.bin' "$work/list" && ! grep -q '^00000000 sub\\z.bin' "$work/list" || fail "zeros not compressed"
grep -qx 'random.bin: raw 1.0 MiB' "$work/out" || fail "--verbose: $(cat "$work/out")"
expect 0 "$tool" mkpatch "$work/tree" -o "$work/store2.exe" --base "$work/base.exe" --store
[ "$(wc -c <"$work/p.exe")" -lt "$(wc -c <"$work/store2.exe")" ] || fail "the compressed program is not smaller"
expect 0 "$tool" verify "$work/p.exe"
expect 0 "$tool" extract --quiet "$work/p.exe" "$work/x"
diff -r "$work/tree" "$work/x" >/dev/null || fail "extracted payload differs from the tree"
[ -e "$work/p.exe.part" ] || [ -e "$work/p.exe.spill.part" ] || [ -e "$work/p.exe.archive.part" ] &&
    fail "mkpatch left a file beside its output"

# The same bytes on any number of threads, for mkpatch and for pack.
for t in 1 3 8; do
    expect 0 "$tool" mkpatch "$work/tree" -o "$work/t$t.exe" --base "$work/base.exe" --threads "$t"
    cmp -s "$work/t1.exe" "$work/t$t.exe" || fail "mkpatch --threads $t differs from --threads 1"
    expect 0 "$tool" pack "$work/tree" -o "$work/t$t.qar" --encode qrisa-n --threads "$t"
    cmp -s "$work/t1.qar" "$work/t$t.qar" || fail "pack --threads $t differs from --threads 1"
done
cmp -s "$work/t1.exe" "$work/p.exe" || fail "mkpatch with the default threads differs from --threads 1"
# pack: random data whose sample does not shrink is stored as it is without a try.
entries "$work/t1.qar" >"$work/l"
grep -qx '00000000 random.bin' "$work/l" || fail "pack --encode qrisa-n: random.bin not stored raw: $(cat "$work/l")"

# Tree differences. OLD -> NEW: a file unchanged (left out), one unchanged but renamed in
# letter case only (left out), one changed, one added in a new directory, an empty new
# directory, a file that became a directory, a directory and a file removed.
old=$work/old
new=$work/new
mkdir -p "$old/keep" "$old/gone" "$new/keep" "$new/added" "$new/emptydir" "$new/f2d"
seq 1 10000 >"$old/keep/same.txt"
cp "$old/keep/same.txt" "$new/keep/same.txt"
seq 1 3000 >"$old/keep/case.txt"
seq 1 3000 >"$new/keep/Case.TXT"
seq 1 9000 >"$old/keep/chg.txt"
seq 2 9001 >"$new/keep/chg.txt"
printf 'x\n' >"$old/gone/f"
printf 'y\n' >"$old/rm.txt"
printf 'was a file\n' >"$old/f2d"
printf 'n\n' >"$new/added/n.txt"
printf 'inside\n' >"$new/f2d/inner.txt"
expect 0 "$tool" mkpatch --from "$old" "$new" -o "$work/d.exe" --base "$work/base.exe" --verbose
cp "$work/out" "$work/verbose"
entries "$work/d.exe" | awk '{ print $2 }' >"$work/got"
cat >"$work/want" <<'EOF'
added\
added\n.txt
emptydir\
f2d\
f2d\inner.txt
keep\
keep\chg.txt
EOF
cmp -s "$work/got" "$work/want" || fail "--from carries: $(diff "$work/want" "$work/got")"
# The changed file as a delta alone (smaller than the whole file), which the manifest ties
# to the old file; verify cannot decode it without that file and says so.
entries "$work/d.exe" | grep -qxF '80000030 keep\chg.txt' || fail "--from: chg.txt not a delta: $(entries "$work/d.exe")"
grep -q '^keep\\chg.txt: delta [0-9.]* [KMG]*i*B from .*; whole not carried: ' "$work/verbose" ||
    fail "--from --verbose delta: $(cat "$work/verbose")"
for line in 'keep\same.txt: unchanged' 'keep\Case.TXT: unchanged' 'rm.txt: removed' 'gone\f: removed' \
    'f2d: removed'; do
    grep -qxF "$line" "$work/verbose" || fail "--from --verbose: no '$line' in $(cat "$work/verbose")"
done
[ "$(grep -c ': removed$' "$work/verbose")" = 3 ] || fail "--from: other removals: $(cat "$work/verbose")"
expect 0 "$tool" verify "$work/d.exe"
grep -q 'keep\\chg.txt: a delta against the installed file' "$work/err" || fail "verify of a delta: $(cat "$work/err")"

# Several earlier versions: a file unchanged in all is left out; one that one of them has
# differently is carried; removals are those of each.
old2=$work/old2
mkdir -p "$old2/keep"
cp "$old/keep/same.txt" "$old/keep/chg.txt" "$old2/keep/"
seq 5 3000 >"$old2/keep/case.txt"
printf 'only in old2\n' >"$old2/old2only.txt"
expect 0 "$tool" mkpatch --from "$old" --from "$old2" "$new" -o "$work/d2.exe" --base "$work/base.exe" --verbose
grep -qxF 'old2only.txt: removed' "$work/out" || fail "several --from: removal: $(cat "$work/out")"
grep -qxF 'rm.txt: removed' "$work/out" || fail "several --from: removal of the first: $(cat "$work/out")"
grep -qxF 'keep\same.txt: unchanged' "$work/out" || fail "several --from: unchanged: $(cat "$work/out")"
# chg.txt: old and old2 hold the same old file, so one delta serves both.
grep -q '^keep\\chg.txt: delta [^;]*; whole not carried' "$work/out" || fail "several --from, one old file: $(cat "$work/out")"
# case.txt: old has the new content already, old2 another: a delta for each.
grep -q '^keep\\Case.TXT: delta [^;]* from .*/old; delta [^;]* from .*/old2; whole not carried' "$work/out" ||
    fail "several --from, two old files: $(cat "$work/out")"
# A file that one earlier version lacks comes whole as well.
printf 'new in new\n' >"$new/keep/extra.txt"
printf 'old extra\n' >"$old2/keep/extra.txt"
expect 0 "$tool" mkpatch --from "$old" --from "$old2" "$new" -o "$work/d3.exe" --base "$work/base.exe" --verbose
grep -q '^keep\\extra.txt: raw' "$work/out" || fail "several --from, missing in one: $(cat "$work/out")"
rm "$new/keep/extra.txt" "$old2/keep/extra.txt"
expect 0 "$tool" verify "$work/d2.exe"

# --whole keeps the whole changed file; it reads back as the new one.
expect 0 "$tool" mkpatch --from "$old" "$new" -o "$work/w.exe" --base "$work/base.exe" --whole --verbose
grep -q '^keep\\chg.txt: delta [^;]*; klz ' "$work/out" || fail "--whole --verbose: $(cat "$work/out")"
entries "$work/w.exe" | grep -q '^80000020 keep\\chg.txt$' || fail "--whole: no whole chg.txt"
expect 0 "$tool" verify "$work/w.exe"
expect 0 "$tool" extract --quiet "$work/w.exe" "$work/wx"
cmp -s "$work/wx/keep/chg.txt" "$new/keep/chg.txt" || fail "--whole: the whole file does not read back"

# The same difference on any number of threads.
expect 0 "$tool" mkpatch --from "$old" "$new" -o "$work/d8.exe" --base "$work/base.exe" --threads 8
expect 0 "$tool" mkpatch --from "$old" "$new" -o "$work/d1.exe" --base "$work/base.exe" --threads 1
cmp -s "$work/d1.exe" "$work/d8.exe" || fail "--from on 1 and 8 threads differs"

# Bad command lines and unusable trees.
expect 64 "$tool" mkpatch "$new" -o "$work/e.exe" --base "$work/base.exe" --whole
expect 64 "$tool" mkpatch "$new" -o "$work/e.exe" --base "$work/base.exe" --threads 0
expect 64 "$tool" mkpatch "$new" -o "$work/e.exe" --base "$work/base.exe" --from
expect 1 "$tool" mkpatch --from "$work/nothere" "$new" -o "$work/e.exe" --base "$work/base.exe"
grep -q 'nothere: not a directory' "$work/err" || fail "missing --from: $(cat "$work/err")"
[ -e "$work/e.exe" ] && fail "a failed mkpatch wrote its output"

# Base programs it cannot use are refused before anything is written: not a PE image, one
# cut short inside its resource section or its headers, a directory.
printf 'not an image' >"$work/notpe.exe"
size=$(wc -c <"$work/base.exe")
head -c $((size - 100)) "$work/base.exe" >"$work/cut.exe"
head -c 300 "$work/base.exe" >"$work/head.exe"
for b in notpe.exe cut.exe head.exe b; do
    expect 1 "$tool" mkpatch "$new" -o "$work/e.exe" --base "$work/$b"
    grep -q "^lumipatch: $work/$b: " "$work/err" || fail "base $b: $(cat "$work/err")"
    [ -e "$work/e.exe" ] || [ -e "$work/e.exe.spill.part" ] && fail "base $b: left an output"
done
# Over an earlier patch program of its own, the earlier archive and manifest give way.
expect 0 "$tool" mkpatch "$work/tree" -o "$work/again.exe" --base "$work/p.exe"
cmp -s "$work/again.exe" "$work/p.exe" || fail "mkpatch over its own output is not the same program"

# Interrupted (SIGINT, SIGTERM) while it encodes: it stops, says so, exits 128 + the signal's
# number and leaves nothing beside its output. The tree takes seconds to encode; the signal
# comes once the spill file is there. Under qemu-user a signal to a program running several
# threads can leave it spinning for good (as in cli_signals.sh), so the emulated 32-bit build
# skips these checks.
case "$tool" in *-emulated)
    echo "note: signals are not checked under the emulator"
    finish cli_mkpatch
    exit 0 ;;
esac
mkdir -p "$work/slow"
for i in 1 2 3 4; do seq 1 1500000 | sed "s/^/$i-/" >"$work/slow/f$i.txt"; done
for sig in INT TERM; do
    rm -f "$work/s.exe"*
    "$tool" mkpatch "$work/slow" -o "$work/s.exe" --base "$work/base.exe" --threads 2 --quiet 2>"$work/err" &
    pid=$!
    n=0
    while [ ! -e "$work/s.exe.spill.part" ] && [ $n -lt 200 ] && kill -0 $pid 2>/dev/null; do
        sleep 0.05
        n=$((n + 1))
    done
    kill -$sig $pid 2>/dev/null
    wait $pid
    got=$?
    if [ $got -ne 0 ]; then  # not done before the signal came
        want=130
        [ $sig = TERM ] && want=143
        [ $got -eq $want ] || fail "mkpatch SIG$sig: exit $got ($(cat "$work/err"))"
        grep -q 'interrupted; nothing was written' "$work/err" || fail "mkpatch SIG$sig: $(cat "$work/err")"
        for f in "$work/s.exe" "$work/s.exe.part" "$work/s.exe.spill.part" "$work/s.exe.archive.part"; do
            [ -e "$f" ] && fail "mkpatch SIG$sig left $f"
        done
    fi
done

finish cli_mkpatch
