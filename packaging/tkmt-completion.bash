# bash completion for tkmt

_tkmt() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $prev == --targets ]]; then
        # A targets file, as for dedar -t.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.json' -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W '--targets --debug --forced --export-tkdm -h --help --version' -- "$cur")
}

complete -F _tkmt tkmt
