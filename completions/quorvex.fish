# fish completion for quorvex
#
# Installed as share/fish/vendor_completions.d/quorvex.fish.  Like the bash
# completion it reads the subcommands, the options, their descriptions and
# the values they take from `quorvex --help` and `quorvex SUBCOMMAND --help`
# each time, so it never needs to change when an option is added.

# The help text of the quorvex being completed, of subcommand $argv[1] if given.
function __quorvex_help
    set -l cmd (commandline -opc)[1]
    test -n "$cmd"; or set cmd quorvex
    env LC_ALL=C $cmd $argv --help 2>/dev/null </dev/null
end

# "NAME<tab>description" for each subcommand of the overview.
function __quorvex_subcommands
    __quorvex_help | awk '
        /^[^ ].*:$/ { in_list = ($0 == "Subcommands:"); next }
        in_list && /^  [a-z]/ { d = $0; sub(/^  [^ ]+ +/, "", d); print $1 "\t" d }'
end

# The subcommand on the command line so far (nothing before it).
function __quorvex_subcommand
    for word in (commandline -opc)[2..-1]
        if not string match -q -- '-*' $word
            echo $word
            return 0
        end
    end
    return 1
end

# One line per option of the current subcommand (or of the overview):
# "NAMES<tab>VALUE<tab>description", VALUE empty for a flag.
function __quorvex_option_table
    set -l sub (__quorvex_subcommand)
    if test -n "$sub"; and not contains -- $sub (__quorvex_subcommands | string replace -r '\t.*' '')
        return 0
    end
    __quorvex_help $sub | awk '
        /^  -/ {
            entry = substr($0, 3); desc = ""
            if (match(entry, /   +/)) { desc = substr(entry, RSTART + RLENGTH); entry = substr(entry, 1, RSTART - 1) }
            else { getline next_line; desc = next_line; sub(/^ +/, "", desc) }
            names = entry; value = ""
            if (index(entry, " ")) {
                names = substr(entry, 1, index(entry, " ") - 1)
                value = substr(entry, index(entry, " ") + 1)
            }
            if (value !~ /^[A-Z][A-Z0-9_]*([:= ]|$)/) value = ""
            gsub(",", " ", names)
            print names "\t" value "\t" desc
        }'
end

# "--name<tab>description" for each option name.
function __quorvex_options
    __quorvex_option_table | while read -l -d \t names value desc
        for name in (string split ' ' -- $names)
            printf '%s\t%s\n' $name $desc
        end
    end
end

# The option whose value is being completed: the word before the cursor, or
# the part before "=" of the word at the cursor (--option=value).
function __quorvex_pending_option
    set -l current (commandline -ct)
    if string match -qr -- '^--[^=]+=' $current
        string replace -r -- '=.*$' '' $current
    else
        set -l previous (commandline -opc)[-1]
        string match -q -- '-*' $previous; or return 1
        echo $previous
    end
end

# The value the pending option takes (fails when there is no such option or
# it takes no value).
function __quorvex_pending_value
    set -l option (__quorvex_pending_option); or return 1
    __quorvex_option_table | while read -l -d \t names value desc
        if contains -- $option (string split ' ' -- $names); and test -n "$value"
            echo $value
            return 0
        end
    end
    return 1
end

# The choices of the pending value, if it has any (after "--option=" with
# that prefix, as fish matches the whole word).
function __quorvex_choices
    set -l value (__quorvex_pending_value); or return 0
    string match -q -- '*{*}*' $value; or return 0
    set -l prefix ''
    set -l current (commandline -ct)
    if string match -qr -- '^--[^=]+=' $current
        set prefix (string replace -r -- '=.*$' '=' $current)
    end
    set -l inner (string replace -r '^[^{]*\{([^}]*)\}.*$' '$1' -- $value)
    for choice in (string split , -- $inner)
        echo $prefix(string replace -r -- '->.*$' '' $choice)
    end
end

function __quorvex_wants_choice
    set -l value (__quorvex_pending_value); or return 1
    string match -q -- '*{*}*' $value
end

# Options are offered for a word starting with "-" that is no option's value.
function __quorvex_wants_option
    string match -q -- '-*' (commandline -ct); or return 1
    string match -qr -- '^--[^=]+=' (commandline -ct); and return 1
    not __quorvex_pending_value >/dev/null
end

# File names: for a FILE-like value, and for the arguments of a subcommand
# (the image, the source), but not for another kind of value.
function __quorvex_wants_file
    set -l value (__quorvex_pending_value)
    if test $status -eq 0
        string match -qr -- '^(FILE|PATH|IMAGE|SOURCE|DIR|MANIFEST)([:= ]|$)' $value
        return
    end
    string match -qr -- '^--[^=]+=' (commandline -ct); and return 1
    __quorvex_subcommand >/dev/null
end

complete -c quorvex -f
complete -c quorvex -n 'not __quorvex_subcommand' -a '(__quorvex_subcommands)'
complete -c quorvex -n '__quorvex_wants_option' -a '(__quorvex_options)'
complete -c quorvex -n '__quorvex_wants_choice' -a '(__quorvex_choices)'
complete -c quorvex -n '__quorvex_wants_file' -F
