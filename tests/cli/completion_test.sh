#!/usr/bin/env bash
# The bash completion of quorvex, driven the way bash drives it: COMP_WORDS
# and COMP_CWORD set, the completion function called, COMPREPLY read back
# (what compgen would print for the same words); then the fish completion
# through fish's own engine.
#
# Usage: completion_test.sh BASH_COMPLETION QUORVEX SCRATCH_DIR [FISH_COMPLETION]
set -uo pipefail
completion=$(realpath "$1") quorvex=$(realpath "$2") scratch=$3 fish_completion=${4:+$(realpath "$4")}

failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$completion"
[[ $(complete -p quorvex 2>/dev/null) == "complete -F _quorvex quorvex" ]] ||
    fail "the file does not register _quorvex for quorvex"

# complete WORD... : the words of the command line, the last one being
# completed (give "" to complete an empty word); the result is in REPLY_TEXT,
# one candidate a line, sorted.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _quorvex "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    REPLY_TEXT=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort -u | sed '/^$/d')
}

# expect "DESCRIPTION" "EXPECTED (lines)" WORD...
expect() {
    local what=$1 want=$2
    shift 2
    complete_line "$@"
    want=$(printf '%s\n' "$want" | LC_ALL=C sort -u | sed '/^$/d')
    [[ $REPLY_TEXT == "$want" ]] ||
        fail "$what: '$*' completes to [${REPLY_TEXT//$'\n'/ }], expected [${want//$'\n'/ }]"
}

# The long and short options `quorvex build --help` lists, one a line.
help_options() {
    "$quorvex" "$@" --help | grep -E '^  -' | awk '{print $1}' | tr ',' '\n'
}

mkdir -p "$scratch"
cd "$scratch" || exit 1
rm -rf ./*
mkdir rootfs
: >"an image.img"
: >list.txt

# ---- The real command ---------------------------------------------------------
subcommands=$("$quorvex" --help | awk '/^Subcommands:$/ {on = 1; next} /^$/ {on = 0} on {print $1}')
[[ $subcommands == *build* ]] || fail "the overview lists no build subcommand: $subcommands"

expect "quorvex b<TAB>" "$(grep '^b' <<<"$subcommands")" "$quorvex" b
complete_line "$quorvex" b
grep -qx build <<<"$REPLY_TEXT" || fail "quorvex b<TAB> does not offer build"
expect "every subcommand" "$subcommands" "$quorvex" ""
expect "overview options" "$(help_options | grep -- '^--')" "$quorvex" --
expect "--ver" "--version" "$quorvex" --ver

build_options=$(help_options build)
for want in --size --cluster-size --label --offset --mbr --timestamp --preserve-times \
    --follow-links --keep-partial --verbose -v --help; do
    grep -qx -- "$want" <<<"$build_options" || fail "build --help does not list $want"
done
expect "quorvex build -<TAB>: every option of build" "$build_options" "$quorvex" build -
expect "quorvex build --<TAB>" "$(grep -- '^--' <<<"$build_options")" "$quorvex" build --
expect "prefix" "--cluster-size" "$quorvex" build --cl
expect "options after other options" "--preserve-times" "$quorvex" build --mbr --size 8M --pre

files=$'an image.img\nlist.txt\nrootfs'
expect "the image" "$files" "$quorvex" build ""
expect "file name prefix" "rootfs" "$quorvex" build --size 64M out.img ro
expect "after a flag" "$files" "$quorvex" build --mbr ""
expect "after -v" "$files" "$quorvex" build -v ""
expect "a value in upper case with no choices" "" "$quorvex" build --label ""
expect "the value of --size" "" "$quorvex" build --size ""
expect "--size=VALUE" "" "$quorvex" build --size = ""
expect "nothing for an unknown subcommand's options" "" "$quorvex" nosuch --

# ---- Help texts of other shapes (choices, file values, notes) ---------------------
# A stand-in command printing help in the layout of the command's option
# library, with the value forms it uses for choices and mappings.
fake=$scratch-fake/quorvex
mkdir -p "$scratch-fake"
cat >"$fake" <<'FAKE'
#!/bin/sh
if [ "$1" = "--help" ]; then
cat <<'HELP'
quorvex builds FAT16 and FAT32 disk images from directory trees.
Usage: quorvex [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  --version                   Display program version information and exit

Subcommands:
  build                       Copy the tree
  add                         Add files
  bake                        Something else

Run 'quorvex build --help'.
HELP
elif [ "$1" = "build" ]; then
cat <<'HELP'
Copy the tree
Usage: quorvex build [OPTIONS] IMAGE SOURCE

Positionals:
  IMAGE TEXT REQUIRED         Image file
  SOURCE TEXT REQUIRED        Source

Options:
  -h,--help                   Print this help message and exit
  --on-clash TEXT:{refuse,alias,rename}=refuse
                              What to do
  --partition-type TEXT:value in {esp->1,data->2} OR {1,2}
                              Type
  --exclude-from FILE         Patterns
  --include-from FILE ...     Repeatable patterns
  --offset SIZE Excludes: --partition
                              Offset
  --manifest FILE:FILE        Manifest
  --gpt Excludes: --mbr       GPT
  --mbr Excludes: --gpt       MBR
  --long-option-without-a-value-and-a-very-long-name
                              wraps
Examples:
  quorvex build --nothing-here   not an option line
HELP
fi
FAKE
chmod +x "$fake"

expect "subcommands from the overview" $'bake\nbuild' "$fake" b
expect "every subcommand listed" $'add\nbake\nbuild' "$fake" ""
expect "all options" $'-h\n--help\n--on-clash\n--partition-type\n--exclude-from\n--include-from\n--offset\n--manifest\n--gpt\n--mbr\n--long-option-without-a-value-and-a-very-long-name' "$fake" build -
expect "choices" $'refuse\nalias\nrename' "$fake" build --on-clash ""
expect "choices by prefix" "rename" "$fake" build --on-clash ren
expect "choices after =" $'refuse\nalias\nrename' "$fake" build --on-clash = ""
expect "choices after = with a prefix" "alias" "$fake" build --on-clash = al
expect "mapped choices" $'esp\ndata' "$fake" build --partition-type ""
expect "a FILE value" "$files" "$fake" build --exclude-from ""
expect "a FILE:FILE value" "list.txt" "$fake" build --manifest li
expect "a repeatable FILE value" "$files" "$fake" build --include-from ""
expect "a value with an Excludes note is still a value" "" "$fake" build --offset ""
expect "a flag with an Excludes note takes no value" "$files" "$fake" build --gpt ""
expect "a wrapped flag takes no value" "$files" "$fake" build --long-option-without-a-value-and-a-very-long-name ""

# ---- fish ----------------------------------------------------------------------
# The same through fish's own completion engine (complete -C), when fish is
# installed: the quorvex being completed is the first quorvex on the PATH.
if [[ -n $fish_completion ]] && command -v fish >/dev/null; then
    # fish_expect DESCRIPTION EXPECTED COMMAND_DIR LINE
    fish_expect() {
        local what=$1 want=$2 dir=$3 line=$4 got
        got=$(PATH=$dir:$PATH fish --no-config -c "source '$fish_completion'; complete -C '$line'" 2>&1 |
            cut -f1 | LC_ALL=C sort -u | sed '/^$/d')
        want=$(printf '%s\n' "$want" | LC_ALL=C sort -u | sed '/^$/d')
        [[ $got == "$want" ]] ||
            fail "fish, $what: '$line' completes to [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
    }
    real_dir=$scratch-real
    mkdir -p "$real_dir"
    ln -sf "$quorvex" "$real_dir/quorvex"
    fake_dir=$(dirname "$fake")
    fish_files=$'an image.img\nlist.txt\nrootfs/'
    fish_expect "quorvex b<TAB>" "$(grep '^b' <<<"$subcommands")" "$real_dir" "quorvex b"
    fish_expect "the options of build" "$(grep -- '^--' <<<"$build_options")" "$real_dir" "quorvex build --"
    fish_expect "prefix" "--cluster-size" "$real_dir" "quorvex build --cl"
    fish_expect "files after a flag" "$fish_files" "$real_dir" "quorvex build --mbr "
    fish_expect "no files for a TEXT value" "" "$real_dir" "quorvex build --label "
    fish_expect "subcommands" $'add\nbake\nbuild' "$fake_dir" "quorvex "
    fish_expect "choices" $'refuse\nalias\nrename' "$fake_dir" "quorvex build --on-clash "
    fish_expect "choices after =" $'--on-clash=refuse\n--on-clash=rename' "$fake_dir" "quorvex build --on-clash=re"
    fish_expect "mapped choices" $'esp\ndata' "$fake_dir" "quorvex build --partition-type "
    fish_expect "a FILE value" "$fish_files" "$fake_dir" "quorvex build --exclude-from "
    fish_expect "a repeatable FILE value" "$fish_files" "$fake_dir" "quorvex build --include-from "
    fish_expect "a value with an Excludes note" "" "$fake_dir" "quorvex build --offset "
    fish_expect "a flag with a note" "$fish_files" "$fake_dir" "quorvex build --gpt "
else
    echo "fish is not installed: its completion is not checked"
fi

if ((failures)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "completion checks passed"
