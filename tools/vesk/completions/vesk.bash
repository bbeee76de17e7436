# bash completion for vesk. Commands and options come from vesk's own help
# texts, so the completion follows the installed tool.

_vesk_help_section() {
    # $1: section title ("Subcommands:" or "Options:"), rest: command words
    local title=$1
    shift
    vesk "$@" --help 2>/dev/null | awk -v t="$title" '
        $0 == t { on = 1; next }
        on && /^[^ ]/ { on = 0 }
        on && NF { print $1 }'
}

_vesk() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a path=()
    local word i subs
    # The command words typed so far: each one a subcommand of the one before.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == -* ]] && continue
        subs=$(_vesk_help_section "Subcommands:" "${path[@]}")
        if grep -qx -- "$word" <<<"$subs"; then
            path+=("$word")
        fi
    done
    if [[ ${#path[@]} -eq 0 && $COMP_CWORD -ge 1 && ${COMP_WORDS[1]} == help ]]; then
        path=()
    fi
    if [[ $cur == -* ]]; then
        local opts
        opts=$(_vesk_help_section "Options:" "${path[@]}" | tr ',' '\n')
        COMPREPLY=($(compgen -W "$opts --json -q --quiet -v --verbose --version" -- "$cur"))
        return
    fi
    subs=$(_vesk_help_section "Subcommands:" "${path[@]}")
    if [[ -n $subs ]]; then
        [[ ${#path[@]} -eq 0 ]] && subs="$subs help"
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
}

complete -F _vesk vesk
