#!/bin/bash
# cmake --install of a build tree, into a prefix and under DESTDIR: lumipatch runs from bin/;
# a manual page for the tool and for every subcommand, each reading as its --help; the bash
# completion loads and completes subcommands, options and prefixes; the zsh one parses.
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
render() { groff -man -Tascii -P-cbou "$1" 2>&1 | sed 's/^ *//' | grep -v '^$'; }
# help ARGS...: the help text in the same form.
help() { "$tool" "$@" | sed -e 's/^usage: //' -e 's/^ *//' | grep -v '^$'; }
if command -v groff >/dev/null; then
    render "$man/lumipatch.1" >"$work/page"
    help --help >"$work/help"
    grep -qx 'lumipatch - apply a game patch in a Wine prefix and make patches' "$work/page" || fail "lumipatch.1 NAME"
    grep -vxFf "$work/page" "$work/help" >"$work/missing"
    [ ! -s "$work/missing" ] || fail "lumipatch.1 lacks: $(cat "$work/missing")"
    for c in $commands; do
        [ -f "$man/lumipatch-$c.1" ] || { fail "no lumipatch-$c.1"; continue; }
        render "$man/lumipatch-$c.1" >"$work/page"
        help "$c" --help >"$work/help"
        # The page's text from SYNOPSIS on is the help text, in order.
        sed -n '/^SYNOPSIS$/,$p' "$work/page" | grep -v -e '^SYNOPSIS$' -e '^DESCRIPTION$' |
            grep -v "^lumipatch [0-9.]*  *LUMIPATCH-" | grep -v "^lumipatch [0-9.]*$" >"$work/body"
        cmp -s "$work/help" "$work/body" || fail "lumipatch-$c.1 differs from its --help: $(diff "$work/help" "$work/body" | head -5)"
    done
else
    echo "note: no groff; pages checked for presence only"
    for c in $commands; do [ -f "$man/lumipatch-$c.1" ] || fail "no lumipatch-$c.1"; done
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
[ "$(cat "$work/out")" = "--dry-run" ] || fail "'apply --d' completes to: $(cat "$work/out")"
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
if command -v zsh >/dev/null; then
    zsh -n "$work/usr/share/zsh/vendor-completions/_lumipatch" || fail "the zsh completion does not parse"
fi
finish install
