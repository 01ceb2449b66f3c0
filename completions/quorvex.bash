# bash completion for quorvex                              -*- shell-script -*-
#
# Installed as /usr/share/bash-completion/completions/quorvex.  The
# subcommands, their options and the values an option takes are read from
# `quorvex --help` and `quorvex SUBCOMMAND --help` each time, so this file
# never needs to change when an option is added.

# Prints the help text of the quorvex being completed ($1), of subcommand $2
# when given.
_quorvex_help()
{
    LC_ALL=C "$1" ${2:+"$2"} --help 2>/dev/null </dev/null
}

# Prints the subcommands listed in the overview.
_quorvex_subcommands()
{
    _quorvex_help "$1" | awk '
        /^[^ ].*:$/ { in_list = ($0 == "Subcommands:"); next }
        in_list && /^  [a-z]/ { print $1 }'
}

# Prints one line per option of subcommand $2 (none: the overview's):
# the option's names, a tab, and the value it takes ("" for a flag).
_quorvex_options()
{
    _quorvex_help "$1" "${2-}" | awk '
        /^  -/ {
            # "  NAMES [VALUE]   description", the description after a run of
            # blanks or on the next line.
            entry = substr($0, 3)
            sub(/   .*/, "", entry)
            names = entry; value = ""
            if (index(entry, " ")) {
                names = substr(entry, 1, index(entry, " ") - 1)
                value = substr(entry, index(entry, " ") + 1)
            }
            # A value is named in upper case (SIZE, FILE, TEXT:{a,b}=a);
            # "Excludes: ..." and "Needs: ..." are notes, not values.
            if (value !~ /^[A-Z][A-Z0-9_]*([:= ]|$)/) value = ""
            gsub(",", " ", names)
            print names "\t" value
        }'
}

# Prints the choices of a value form such as TEXT:{refuse,alias}=refuse or
# TEXT:value in {esp->1,data->2} OR {1,2}; nothing when it has none.
_quorvex_choices()
{
    local form=$1
    [[ $form == *"{"*"}"* ]] || return 0
    form=${form#*\{}
    form=${form%%\}*}
    local choice
    local IFS=,
    for choice in $form; do
        printf '%s\n' "${choice%%->*}"
    done
}

_quorvex()
{
    local cmd=${COMP_WORDS[0]}
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # --option=value: bash splits it into "--option" "=" "value".
    local option=$prev after_equals=0
    if [[ $cur == = ]]; then
        cur="" after_equals=1
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]} after_equals=1
    fi

    # The subcommand: the first word that is not an option (the overview's
    # options take no values).
    local sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            sub=${COMP_WORDS[i]}
            break
        fi
    done

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_quorvex_options "$cmd" | cut -f1)" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_quorvex_subcommands "$cmd")" -- "$cur")
        fi
        return 0
    fi

    local options=""
    if _quorvex_subcommands "$cmd" | grep -qxF -- "$sub"; then
        options=$(_quorvex_options "$cmd" "$sub")
    fi

    # The value of an option: its choices, a file name, or nothing to offer.
    if [[ $option == -* ]] && { ((after_equals)) || [[ $cur != -* ]]; }; then
        local names value="" found=0 n
        while IFS=$'\t' read -r names value; do
            for n in $names; do
                if [[ $n == "$option" ]]; then
                    found=1
                    break 2
                fi
            done
        done <<<"$options"
        if ((found)) && [[ -n $value ]]; then
            local choices
            choices=$(_quorvex_choices "$value")
            if [[ -n $choices ]]; then
                mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
            else
                case ${value%%[:= ]*} in
                FILE | PATH | IMAGE | SOURCE | DIR | MANIFEST)
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                    ;;
                esac
            fi
            return 0
        fi
    fi

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(cut -f1 <<<"$options")" -- "$cur")
        return 0
    fi

    # Positional arguments (the image, the source): file and directory names.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}
complete -F _quorvex quorvex
