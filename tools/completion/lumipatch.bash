# bash completion of lumipatch: the subcommands and each one's options (both read from the
# tool's own --help, so they never fall behind it), files, and for --prefix the Wine prefixes
# that hold the game (lumipatch prefixes) besides directories.

# The tool named on the command line, else the one on PATH.
_lumipatch_tool()
{
    local tool=${COMP_WORDS[0]}
    [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
    type -P -- "$tool" >/dev/null 2>&1 || tool=lumipatch
    printf '%s\n' "$tool"
}

_lumipatch()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} tool line
    tool=$(_lumipatch_tool)
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        local commands
        commands=$("$tool" --help 2>/dev/null | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
        mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
        return 0
    fi
    case $prev in
        --prefix)
            while IFS= read -r line; do
                [[ $line == "$cur"* ]] && COMPREPLY+=("$line")
            done < <("$tool" prefixes 2>/dev/null | sed -n 's/^\(\/.*\) ([^)]*)$/\1/p')
            while IFS= read -r line; do
                COMPREPLY+=("$line")
            done < <(compgen -d -- "$cur")
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --from)
            # mkpatch --from names an earlier tree; elsewhere it takes an encoding.
            if [[ ${COMP_WORDS[1]} == mkpatch ]]; then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                compopt -o filenames 2>/dev/null
            fi
            return 0
            ;;
        --threads | --encode | --to | --read | --write | --encoding)
            return 0
            ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$("$tool" "${COMP_WORDS[1]}" --help 2>/dev/null |
            grep -oE -- '(^|[[ (])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[[ (]//' | sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
        return 0
    fi
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
    return 0
}
complete -F _lumipatch lumipatch
