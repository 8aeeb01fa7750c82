# bash completion for velmora-export: its options, long and short, the
# counts of --jobs and --max-depth, seconds for --lock-wait, folder names
# for an --exclude pattern (the plainest pattern is one), files and - for
# --exclude-from, folders for FOLDER, and files and - for OUTPUT. Installed
# as share/bash-completion/completions/velmora-export,
# where bash-completion loads it when the command is first completed; it
# needs nothing of bash-completion's own.

# The counts offered for an option's value, in counts.
_velmora_export_counts() {
    case $1 in
    --jobs | -j)
        local most
        most=$(nproc 2>/dev/null) || most=16
        ((most > 256)) && most=256
        counts=$(seq 1 "$most")
        ;;
    --lock-wait) counts='0 1 5 10 30 60' ;;
    *) counts='0 1 2 3 4 5 6 7 8 9' ;;
    esac
}

_velmora_export() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local long='--jobs --max-depth --sort --no-follow --one-file-system --quiet
                --exclude --exclude-from --gitignore --lock-wait --all-unlisted --help --version'
    local short='-j -d -s -P -x -q -e -h -V'

    # What the words before this one are: whether the last of them awaits a
    # value (--jobs, --exclude, or a bundle that ends with j, d or e),
    # whether -- ended the options, and how many operands stand before.
    local i word value='' operands=0 ended=''
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $ended && $word == = && ${COMP_WORDS[i - 1]} == --* ]]; then
            # Bash splits --option=value at the = (COMP_WORDBREAKS): the
            # value is the word after it, and the = no operand.
            continue
        elif [[ -n $value ]]; then
            value=''
        elif [[ -n $ended || $word == - || $word != -* ]]; then
            operands=$((operands + 1))
        elif [[ $word == -- ]]; then
            ended=yes
        elif [[ $word == --jobs || $word == --max-depth || $word == --exclude ||
                $word == --exclude-from || $word == --lock-wait ]]; then
            value=$word
        elif [[ $word != --* ]]; then
            # A bundle: the first of j, d and e takes the rest of it as its
            # value, or, when nothing follows the letter, the next word.
            local letters=${word#-} rest
            rest=${letters#*[jde]}
            if [[ $rest != "$letters" && -z $rest ]]; then
                value=-${letters: -1}
            fi
        fi
    done

    # Right after such an =, the word is the = itself, and the value to
    # complete is empty.
    if [[ $cur == = && ${COMP_WORDS[COMP_CWORD - 1]} == --* ]]; then
        cur=''
    fi

    local counts
    COMPREPLY=()
    # A pattern: the folders here, each name one reply. A file of patterns:
    # files, and - for standard input.
    if [[ $value == --exclude || $value == -e ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    if [[ $value == --exclude-from ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        [[ - == "$cur"* ]] && COMPREPLY+=(-)
        return
    fi
    if [[ -z $ended && ( $cur == --exclude=* || $cur == --exclude-from=* ) ]]; then
        local option=${cur%%=*}
        compopt -o filenames 2>/dev/null
        if [[ $option == --exclude ]]; then
            mapfile -t COMPREPLY < <(compgen -P "$option=" -d -- "${cur#*=}")
        else
            mapfile -t COMPREPLY < <(compgen -P "$option=" -f -- "${cur#*=}")
            [[ - == "${cur#*=}"* ]] && COMPREPLY+=("$option=-")
        fi
        return
    fi
    if [[ -n $value ]]; then
        _velmora_export_counts "$value"
        mapfile -t COMPREPLY < <(compgen -W "$counts" -- "$cur")
        return
    fi
    if [[ -z $ended && ( $cur == --jobs=* || $cur == --max-depth=* || $cur == --lock-wait=* ) ]]; then
        _velmora_export_counts "${cur%%=*}"
        mapfile -t COMPREPLY < <(compgen -P "${cur%%=*}=" -W "$counts" -- "${cur#*=}")
        return
    fi
    if [[ -z $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$long $short --" -- "$cur")
        # - is an OUTPUT too: standard output.
        [[ $cur == - ]] && ((operands == 1)) && COMPREPLY+=(-)
        return
    fi
    # FOLDER, then OUTPUT, each name one reply, spaces and all.
    compopt -o filenames 2>/dev/null
    if ((operands == 0)); then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    elif ((operands == 1)); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        [[ - == "$cur"* ]] && COMPREPLY+=(-)
    fi
}
complete -F _velmora_export velmora-export
