# fish key bindings on vellcopy slots.
#
# Load it from ~/.config/fish/config.fish:
#   source /usr/local/share/vellcopy/vellcopy.fish
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor, byte for byte; nothing runs
#              until you press Enter
# Both work with the default key bindings and in vi mode's insert and
# command modes (fish_vi_key_bindings keeps bindings made here).
# The slot is $VELLCOPY_SLOT, or "default". fish variables cannot hold NUL
# bytes, so a slot with them is refused rather than inserted changed.
# fish 3.6 writes the command line's control characters to the terminal as
# they are, where ESC starts a command to the terminal and CR hides what
# stands before it; so a slot holding any control character but tab and
# line feed is refused too, naming the first one and where it is. So is a
# slot of more than 1048576 bytes (1 MiB), before more than that is read.
# With VELLCOPY_TERMINAL=1, Ctrl-X y also puts the slot on the clipboard of
# the terminal you type in (vellterm), over ssh too.
# On a host reached by ssh whose Host section at home gives it the reading
# channel, Ctrl-X p inserts the slot of the machine you sit at (vellfetch),
# with the same refusals; without one, the slot here. VELLCOPY_FETCH=0
# always takes the slot here, VELLCOPY_FETCH=1 always the one at home.

# The folder of the programs, with a slash at its end. An installed copy
# names its own install's bin/ here, so that it reaches those programs
# whatever PATH the shell has; empty, PATH finds them.
set -g __vellcopy_bin ''

# A line below the command line, which is drawn again beneath it.
function __vellcopy_say
    printf '\n%s\n' $argv >&2
    commandline -f repaint
end

function __vellcopy_slot
    if test -n "$VELLCOPY_SLOT"
        echo $VELLCOPY_SLOT
    else
        echo default
    end
end

# The command line as it stands: commandline prints it as lines, each with
# a line end, where the last line of the buffer has none.
function __vellcopy_buffer
    set -l lines (commandline -b)
    if set -q lines[2]
        printf '%s\n' $lines[1..-2]
    end
    printf %s $lines[-1]
end

# A program that is not there would have fish print a trace of its own,
# and leave no status of the program to look at; so it is looked for first.
function __vellcopy_missing
    if command -q -- $__vellcopy_bin$argv[1]
        return 1
    end
    __vellcopy_say "vellcopy: $argv[1] konnte nicht gestartet werden"
end

function __vellcopy_copy_line
    set -l slot (__vellcopy_slot)
    __vellcopy_missing vellcopy; and return
    set -l err (__vellcopy_buffer | $__vellcopy_bin"vellcopy" $slot 2>&1)
    if test "$pipestatus[-1]" != 0
        __vellcopy_say $err
    else if test "$VELLCOPY_TERMINAL" != 1
        __vellcopy_say "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert"
    else if __vellcopy_missing vellterm
    else if set err ($__vellcopy_bin"vellterm" $slot 2>&1)
        __vellcopy_say "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert und ans Terminal gesendet"
    else
        __vellcopy_say $err
    end
end

# The C0 controls but tab and line feed, DEL, the C1 controls, and the C1
# bytes that are not part of UTF-8, which fish holds as U+F680-U+F69F.
set -g __vellcopy_raw '\x00-\x08\x0b-\x1f\x7f-\x9f\x{F680}-\x{F69F}'

# What comes before the first control character, and that character.
function __vellcopy_first_raw
    string match -r -- '^([^'$__vellcopy_raw']*)(['$__vellcopy_raw'])' $argv[1]
end

function __vellcopy_name_raw
    set -l code (printf %d "'$argv[1]")
    if test $code -ge 63104 # U+F680
        printf '0x%02X' (math $code - 63104 + 128)
    else
        printf 'U+%04X' $code
    end
end

# What comes before the first character above U+10FFFF, and that one. fish
# takes such a form (0xF4 0x90 and up) as one character, not as bytes to
# hold apart, and writes it out as it came, C1 bytes and all. Overlong
# forms and surrogates it holds as single bytes, refused above.
function __vellcopy_first_beyond
    string match -r -- '^([\x00-\x{10FFFF}]*)([^\x00-\x{10FFFF}])' $argv[1]
end

# vellpaste streams a named pipe until its writer ends, and the command
# line would wait for it. The store is /run/user/UID/vellcopy.
set -g __vellcopy_store /run/user/(id -u)/vellcopy

# The most that Ctrl-X p inserts at once: a slot may come from another host
# (a push), and a command line of 64 MiB would hold the shell for long and
# be of no use.
set -g __vellcopy_most 1048576

# The output, a NUL, the exit status, a NUL and an error line (empty for
# vellpaste), split at NUL bytes: a slot without NUL gives exactly three
# parts, its text whole, trailing line ends included.
# The status goes through the pipe too, after the slot: a builtin's output
# would go straight to string and could overtake it. No more than one byte
# past the most is read, so a slot that grew since its size was looked at
# costs no more; vellpaste, cut off there, fails on the broken pipe, so the size is
# looked at first: the parts and the NUL bytes between them, in bytes.
# The SSH_AUTH_SOCK whose channel home was found not to read: this shell
# then takes the slot here at once, rather than asking home on every paste
# again. A new login over ssh comes with a socket of its own.
set -g __vellcopy_unread ''
# How each of vellfetch's lines for a host without reading channel begins.
set -g __vellcopy_unreadable 'fetch: Kein Lesekanal nach Hause'

# Whether Ctrl-X p asks home first (VELLCOPY_FETCH: 1 always, 0 never,
# otherwise where a reading channel may exist). A shell without
# SSH_CONNECTION or SSH_AUTH_SOCK runs on the machine you sit at, or has no
# channel home at all; a host without vellfetch installed has none either.
function __vellcopy_fetches
    switch "$VELLCOPY_FETCH"
        case 0
            return 1
        case 1
            return 0
    end
    test -n "$SSH_CONNECTION"; and test -n "$SSH_AUTH_SOCK"; and test "$SSH_AUTH_SOCK" != "$__vellcopy_unread"
    and command -q -- $__vellcopy_bin"vellfetch"
end

# The slot at home in one run, as the parts below: nothing tells its size
# before it is read, and asking twice would cost the way home twice. sh
# keeps its error line apart from what it wrote, no more than one byte past
# the most, and gives both and its status: the parts end in the status and
# the line, which holds no NUL. vellfetch was looked for first.
set -g __vellcopy_fetch_run 'exec 3>&1
err=$( { { "$1" "$2" 2>&4 3>&- 4>&-; printf "\n%s" "$?" >&4; } | head -c "$3" >&3 3>&- 4>&-; } 4>&1)
status=${err##*"
"}
err=${err%"
"*}
err=${err%"
"}
printf "\0%s\0%s\0" "$status" "$err"'

function __vellcopy_insert
    set -l slot (__vellcopy_slot)
    set -l parts
    set -l from vellpaste
    if __vellcopy_fetches
        __vellcopy_missing vellfetch; and return
        set parts (command sh -c $__vellcopy_fetch_run sh $__vellcopy_bin"vellfetch" $slot (math $__vellcopy_most + 1) | string split0)
        # No reading channel: as if it had not been asked. Any other
        # failure is shown; the slot here would be another text than the
        # one asked for.
        if test "$VELLCOPY_FETCH" != 1; and test "$parts[-2]" = 1; and string match -q -- "$__vellcopy_unreadable*" $parts[-1]
            set -g __vellcopy_unread $SSH_AUTH_SOCK
        else
            set from vellfetch
        end
    end
    if test $from = vellpaste
        # These looks are at the file of the slot here.
        set -l file $__vellcopy_store/$slot
        if not string match -q -- '*/*' $slot; and not test -L $file; and test -e $file; and not test -f $file
            __vellcopy_say "vellcopy: Die Ablage '$slot' ist keine reguläre Datei; nichts eingefügt."
            return
        end
        __vellcopy_missing vellpaste; and return
        # Told first by the file's size, before anything reads it: fish takes
        # long to split even the MiB past which it reads no further.
        if not string match -q -- '*/*' $slot; and test -f $file; and test -n "$(command find $file -prune -size +$__vellcopy_most"c" 2>/dev/null)"
            __vellcopy_say "vellcopy: Die Ablage '$slot' ist größer als $__vellcopy_most Bytes; nichts eingefügt."
            return
        end
        # Its error line is asked for again only on a failure.
        set parts (begin; $__vellcopy_bin"vellpaste" $slot 2>/dev/null | command head -c (math $__vellcopy_most + 1); command printf '\0%s\0\0' $pipestatus[1]; end | string split0)
    end
    if test (printf '%s\0' $parts[1..-3] | command wc -c) -gt (math $__vellcopy_most + 1)
        __vellcopy_say "vellcopy: Die Ablage '$slot' ist größer als $__vellcopy_most Bytes; nichts eingefügt."
        return
    else if test "$parts[-2]" != 0
        if test $from = vellfetch
            __vellcopy_say $parts[-1]
        else
            # Asked again only to show why; a failure costs nothing to repeat.
            __vellcopy_say ($__vellcopy_bin"vellpaste" $slot 2>&1 >/dev/null)
        end
        return
    else if test (count $parts) -gt 3
        __vellcopy_say "vellcopy: Die Ablage '$slot' enthält NUL-Bytes, die eine Befehlszeile nicht aufnehmen kann; nichts eingefügt."
        return
    end
    set -l raw (__vellcopy_first_raw $parts[1])
    set -l beyond (__vellcopy_first_beyond $parts[1])
    if set -q beyond[1]; and begin; not set -q raw[1]; or test (string length -- $beyond[2]) -lt (string length -- $raw[2]); end
        set -l at (printf %s $beyond[2] | wc -c)
        set -l form (printf %s $beyond[3] | od -An -N2 -tx1 | string trim | string upper | string split ' ')
        __vellcopy_say "vellcopy: Die Ablage '$slot' enthält an Byte $at kein gültiges UTF-8 (0x$form[1] 0x$form[2]); nichts eingefügt."
    else if set -q raw[1]
        set -l at (printf %s $raw[2] | wc -c)
        __vellcopy_say "vellcopy: Die Ablage '$slot' enthält an Byte $at das Steuerzeichen "(__vellcopy_name_raw $raw[3])"; nichts eingefügt."
    else
        commandline -i -- $parts[1]
    end
end

for __vellcopy_mode in default insert
    bind -M $__vellcopy_mode \cxy __vellcopy_copy_line
    bind -M $__vellcopy_mode \cxp __vellcopy_insert
end
set -e __vellcopy_mode
