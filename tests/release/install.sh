#!/bin/bash
# cmake --install of a build tree, into a prefix and under DESTDIR: lumipatch runs from bin/;
# a manual page for the tool and for every subcommand, each reading as its --help; the bash
# completion loads and completes subcommands, options and prefixes; so does the zsh one.
# usage: install.sh BUILD-DIR SOURCE-DIR
set -u
build=$1
src=$2
. "$src/tests/tools/cli_lib.sh"

expect 0 cmake --install "$build" --prefix "$work/usr"
tool=$work/usr/bin/lumipatch
[ -x "$tool" ] || { fail "no bin/lumipatch: $(cat "$work/err")"; finish install; }
expect 0 "$tool" --version
grep -Eq '^lumipatch [0-9]+\.[0-9]+\.[0-9]+ \(commit [0-9a-z-]+\)$' "$work/out" || fail "--version: $(cat "$work/out")"

# DESTDIR puts the same tree under it.
DESTDIR=$work/staged cmake --install "$build" --prefix /opt/lumi >/dev/null 2>"$work/err" || fail "DESTDIR install: $(cat "$work/err")"
(cd "$work/usr" && find . -type f | sort) >"$work/tree-prefix"
(cd "$work/staged/opt/lumi" && find . -type f | sort) >"$work/tree-staged"
cmp -s "$work/tree-prefix" "$work/tree-staged" || fail "DESTDIR tree differs: $(diff "$work/tree-prefix" "$work/tree-staged")"
for f in share/bash-completion/completions/lumipatch share/zsh/vendor-completions/_lumipatch share/doc/lumipatch/README.md; do
    [ -f "$work/usr/$f" ] || fail "not installed: $f"
done

# The manual pages: one per subcommand; each rendered page holds its --help text line by line
# (the usage lines under SYNOPSIS, "usage: " dropped).
man=$work/usr/share/man/man1
commands=$("$tool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in --help"
# render PAGE: the page as text, with neither indentation nor blank lines.
render() { gzip -dc "$1" | groff -man -Tascii -P-cbou 2>&1 | sed 's/^ *//' | grep -v '^$'; }
# help ARGS...: the help text in the same form.
help() { "$tool" "$@" | sed -e 's/^usage: //' -e 's/^ *//' | grep -v '^$'; }
if command -v groff >/dev/null; then
    render "$man/lumipatch.1.gz" >"$work/page"
    help --help >"$work/help"
    grep -qx 'lumipatch - apply a game patch in a Wine prefix and make patches' "$work/page" || fail "lumipatch.1 NAME"
    grep -vxFf "$work/page" "$work/help" >"$work/missing"
    [ ! -s "$work/missing" ] || fail "lumipatch.1 lacks: $(cat "$work/missing")"
    for c in $commands; do
        [ -f "$man/lumipatch-$c.1.gz" ] || { fail "no lumipatch-$c.1.gz"; continue; }
        render "$man/lumipatch-$c.1.gz" >"$work/page"
        help "$c" --help >"$work/help"
        # The page's text from SYNOPSIS on is the help text, in order.
        sed -n '/^SYNOPSIS$/,$p' "$work/page" | grep -v -e '^SYNOPSIS$' -e '^DESCRIPTION$' |
            grep -v "^lumipatch [0-9.]*  *LUMIPATCH-" | grep -v "^lumipatch [0-9.]*$" >"$work/body"
        cmp -s "$work/help" "$work/body" || fail "lumipatch-$c.1 differs from its --help: $(diff "$work/help" "$work/body" | head -5)"
    done
else
    echo "note: no groff; pages checked for presence only"
    for c in $commands; do [ -f "$man/lumipatch-$c.1.gz" ] || fail "no lumipatch-$c.1.gz"; done
fi
[ "$(ls "$man" | wc -l)" -eq "$(($(echo "$commands" | wc -l) + 1))" ] || fail "pages besides the commands': $(ls "$man")"

# The bash completion: loads, completes subcommands, an option, and a found prefix.
comp=$work/usr/share/bash-completion/completions/lumipatch
# complete WORD...: the completions of the last word, one a line.
complete_words() {
    PATH=$work/usr/bin:$PATH HOME=$work/home XDG_DATA_HOME= XDG_CONFIG_HOME= bash -c '
        source "$1" || exit 1
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _lumipatch
        printf "%s\n" "${COMPREPLY[@]}"' sh "$comp" "$@"
}
bash -c 'source "$1" && complete -p lumipatch' sh "$comp" >"$work/out" 2>&1 || fail "completion does not load: $(cat "$work/out")"
grep -qx 'complete -F _lumipatch lumipatch' "$work/out" || fail "complete -p: $(cat "$work/out")"
complete_words lumipatch '' >"$work/out"
for c in $commands --version; do grep -qx -- "$c" "$work/out" || fail "subcommand $c not completed: $(cat "$work/out")"; done
complete_words lumipatch a >"$work/out"
[ "$(cat "$work/out")" = "apply" ] || fail "'a' completes to: $(cat "$work/out")"
complete_words lumipatch apply --d >"$work/out"
[ "$(tr '\n' ' ' <"$work/out")" = "--dir --dry-run " ] || fail "'apply --d' completes to: $(cat "$work/out")"
# mkpatch: --from takes an earlier tree (a directory), and its options come from its help.
mkdir -p "$work/trees/old1"
: >"$work/trees/ofile"
complete_words lumipatch mkpatch --from "$work/trees/o" >"$work/out"
[ "$(cat "$work/out")" = "$work/trees/old1" ] || fail "'mkpatch --from' completes to: $(cat "$work/out")"
complete_words lumipatch mkpatch --wh >"$work/out"
[ "$(cat "$work/out")" = "--whole" ] || fail "'mkpatch --wh' completes to: $(cat "$work/out")"
complete_words lumipatch list - >"$work/out"
grep -qx -- '--long' "$work/out" || fail "'list -' lacks --long: $(cat "$work/out")"
# A prefix that holds the game, found where Wine keeps prefixes.
pfx=$work/home/.local/share/wineprefixes/lumi
mkdir -p "$pfx/dosdevices" "$pfx/drive_c/Game"
ln -s ../drive_c "$pfx/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$pfx/system.reg"
"$tool" reg set --create "$pfx" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' InstallLocation 'C:\Game' ||
    fail "prefix not made"
complete_words lumipatch apply --prefix '' >"$work/out"
grep -qx -- "$pfx" "$work/out" || fail "--prefix does not offer the found prefix: $(cat "$work/out")"
# The zsh completion, with the completion system's builtins stood in for by functions that
# print what they are given: subcommands with summaries, options, and prefixes for --prefix.
if command -v zsh >/dev/null; then
    zcomp=$work/usr/share/zsh/vendor-completions/_lumipatch
    zsh -n "$zcomp" || fail "the zsh completion does not parse"
    cat >"$work/zsh-driver" <<'ZSH'
_describe() { local n=${@[-1]}; print -l -- ${(P)n} }
compadd() { if [[ $1 == -a ]]; then print -l -- ${(P)2}; else print -l -- "$@"; fi }
_files() { print -- _files "$@" }
_alternative() { print -l -- "$@" }
_message() { print -- _message "$@" }
source "$1" >/dev/null
shift
words=("$@")
CURRENT=${#words}
PREFIX=${words[-1]}
_lumipatch
ZSH
    zcomplete() { PATH=$work/usr/bin:$PATH zsh -f "$work/zsh-driver" "$zcomp" "$@"; }
    zcomplete lumipatch '' >"$work/out"
    for c in $commands; do grep -q "^$c:" "$work/out" || fail "zsh: subcommand $c not offered: $(cat "$work/out")"; done
    grep -qx 'apply:apply the patch in a PE image to the game installed in a Wine prefix' "$work/out" ||
        fail "zsh: no summary for apply"
    zcomplete lumipatch verify - >"$work/out"
    grep -qx -- '--json' "$work/out" && grep -qx -- '--password-file' "$work/out" || fail "zsh: verify options: $(cat "$work/out")"
    zcomplete lumipatch mkpatch --from '' >"$work/out"
    grep -qx '_files -/' "$work/out" || fail "zsh: mkpatch --from: $(cat "$work/out")"
    zcomplete lumipatch apply --prefix '' >"$work/out"
    grep -q '^prefixes:' "$work/out" && grep -q '_files -/' "$work/out" || fail "zsh: --prefix: $(cat "$work/out")"
fi
finish install
