# fish completion for velmora-export: its options, long and short, the
# counts of --jobs and --max-depth, seconds for --lock-wait, folder names
# for an --exclude pattern (the plainest pattern is one), files and - for
# --exclude-from, folders for FOLDER, and files and - for OUTPUT. Installed
# as share/fish/vendor_completions.d/velmora-export.fish.

# How many operands stand before the word being completed (an option's
# value is none, nor is anything but what follows --).
function __velmora_export_operands
    set -l words (commandline -opc)
    set -e words[1]
    set -l count 0
    set -l value 0
    set -l ended 0
    for word in $words
        if test $value = 1
            set value 0
        else if test $ended = 1; or test "$word" = -; or not string match -q -- '-*' $word
            set count (math $count + 1)
        else if test "$word" = --
            set ended 1
        else if contains -- $word --jobs --max-depth --exclude --exclude-from --lock-wait
            set value 1
        else if string match -qr -- '^-[^-]*[jde]$' $word
            # A bundle ending in the letter of an option with a value: the
            # value is the next word.
            if not string match -qr -- '^-[^-jde]*[jde].' $word
                set value 1
            end
        end
    end
    echo $count $ended
end

# True when the word being completed is operand N (0: FOLDER, 1: OUTPUT):
# before --, a word that starts with - is an option.
function __velmora_export_operand_is
    set -l state (string split ' ' (__velmora_export_operands))
    if test $state[2] = 0; and string match -q -- '-*' (commandline -ct)
        return 1
    end
    test $state[1] = $argv[1]
end

complete -c velmora-export -f
complete -c velmora-export -s j -l jobs -x -a '(seq 1 (math "min(256, "(nproc 2>/dev/null; or echo 16)")"))' -d 'walk on N threads'
complete -c velmora-export -s d -l max-depth -x -a '0 1 2 3 4 5 6 7 8 9' -d 'write N levels of folders below FOLDER'
complete -c velmora-export -s s -l sort -d 'members in the code-unit order of their names'
complete -c velmora-export -s P -l no-follow -d 'leave out links to folders'
complete -c velmora-export -s x -l one-file-system -d 'do not descend into another device'
complete -c velmora-export -s q -l quiet -d 'no progress line, no lines about unlisted folders'
complete -c velmora-export -s e -l exclude -x -a '(__fish_complete_directories (commandline -ct))' -d 'leave out the folders PATTERN matches'
# Its FILE: files, and - for standard input.
complete -c velmora-export -l exclude-from -r -F -a '(printf "%s\t%s\n" - "standard input")' -d 'leave out the folders the patterns in FILE match'
complete -c velmora-export -l gitignore -d 'leave out the folders that git ignores'
complete -c velmora-export -l lock-wait -x -a '0 1 5 10 30 60' -d 'give up after SECONDS when OUTPUT stays locked'
complete -c velmora-export -l all-unlisted -d 'name every folder that could not be listed'
complete -c velmora-export -s h -l help -d 'show the help and exit'
complete -c velmora-export -s V -l version -d 'show the version and exit'
complete -c velmora-export -n '__velmora_export_operand_is 0' -x -a '(__fish_complete_directories (commandline -ct))'
complete -c velmora-export -n '__velmora_export_operand_is 1' -F
complete -c velmora-export -n '__velmora_export_operand_is 1; or begin; test (commandline -ct) = -; and test (string split " " (__velmora_export_operands))[1] = 1; end' -a - -d 'standard output'
