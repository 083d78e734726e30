# The work behind vellcopy.tmux.conf's keys, run by tmux (run-shell) from
# the folder of that file; not meant to be run by hand. tmux is reached
# through $TMUX, which tmux sets for what it runs.
#
#   sh vellcopy.tmux.sh paste slot NAME PANE CLIENT      slot NAME into PANE,
#                                                        the one at home where
#                                                        a reading channel exists
#   sh vellcopy.tmux.sh paste buffer BUFFER PANE CLIENT  tmux buffer BUFFER
#   sh vellcopy.tmux.sh store NAME BUFFER CLIENT         BUFFER into slot NAME
#
# Refusals and failures go to CLIENT's status line and stay until a key is
# pressed: a refusal that vanished after tmux's display-time would look
# like a paste that merely failed to arrive. That key only ends the
# message and never reaches the pane: Enter pressed to dismiss it would
# run a half-typed command. What a copy stored is said for the ordinary
# display-time.

# The folder of the programs, with a slash at its end. An installed copy
# names its own install's bin/ here, so that it reaches those programs
# whatever PATH the tmux server started with; empty, PATH finds them.
bin=

# The message is a tmux format, where a lone # would start one; a line end
# or another control character (from a buffer's name) is shown as a space.
said() {
  printf '%s' "$1" | LC_ALL=C tr '\000-\037\177' '[ *]' | sed 's/#/##/g'
}

# A message that stays until a key is pressed is a question that takes its
# key: `display-message -d 0` would end on the key and then pass that same
# key on to the pane. Whatever the key, the answer runs nothing. It is
# waited for in turn with the questions, so that none replaces it unseen;
# the held copy of a paste is given up first, as nothing is pasted then.
tell() {
  tmux delete-buffer -b "$held" 2>/dev/null
  take_turn || return 0
  tmux confirm-before ${client:+-t "$client"} -p "$(said "$1")" '' 2>/dev/null &
  await $!
}

# Status 126 and 127 are the shell's: the program was not there to run.
failed() {
  case $1 in
    126 | 127) tell "vellcopy: $2 konnte nicht gestartet werden" ;;
    *) tell "$3" ;;
  esac
}

# The bytes are checked and pasted from a buffer of this run's own, so what
# is checked is what is pasted, whatever happens to the slot or the source
# buffer meanwhile. Whatever ends this run takes that buffer with it, and
# the tmux that asks a question still open.
held=vellcopy-paste-$$
asking=
locked=
turn=
finish() {
  [ -z "$asking" ] || kill "$asking" 2>/dev/null
  tmux delete-buffer -b "$held" 2>/dev/null
  [ -z "$locked" ] || tmux wait-for -U "$turn" 2>/dev/null
}
trap finish EXIT
trap 'exit 0' HUP INT TERM

# One question at a time on a client: the pastes of several tagged buffers
# arrive at once, and a question would replace the one before it, whose
# answer then never comes. So each waits for the one before it, and is asked in turn. Each question
# ends within its bound, so the wait does too; but a run that was killed
# never unlocks its turn, and a turn held past any question's bound is
# such a one's: the watch unlocks it, for the next in line.
take_turn() {
  [ -z "$locked" ] || return 0
  turn="vellcopy-question-$client"
  read_patience
  (sleep $((patience + 5)) && exec tmux wait-for -U "$turn") 2>/dev/null &
  stale=$!
  tmux wait-for -L "$turn"
  got=$?
  kill "$stale" 2>/dev/null
  [ "$got" -eq 0 ] || return 1
  locked=1
}

# A question is waited for until it is answered, and given up after 60 s
# (or the seconds in @vellcopy-patience), or as soon as the client is gone.
# The tmux that asks never ends when the question goes without an answer:
# the client detached, or another prompt took its place. Gives status 1
# when the patience ran out with the question still asked; the caller then
# ends the tmux in $asking.
patience=
read_patience() {
  [ -z "$patience" ] || return 0
  patience=$(tmux show -gqv @vellcopy-patience)
  case $patience in
    '' | *[!0-9]*) patience=60 ;;
  esac
}
await() {
  asking=$1
  read_patience
  asked=$(date +%s)
  while kill -0 "$asking" 2>/dev/null; do
    [ "$(date +%s)" -lt $((asked + patience)) ] || return 1
    if [ -n "$client" ] && ! tmux list-clients -F '#{client_name}' 2>/dev/null | grep -qxF -- "$client"; then
      break
    fi
    sleep 0.25
  done
  kill "$asking" 2>/dev/null
  wait "$asking" 2>/dev/null
  asking=
  return 0
}

if [ "$1" = store ]; then
  name=$2 buffer=$3 client=$4
  err=$({ tmux save-buffer -b "$buffer" - | "${bin}vellcopy" "$name"; } 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    failed "$status" vellcopy "$err"
    exit 0
  fi
  # Counted as the other recipes count: whole lines when the copy ends in a
  # line end, characters (UTF-8 sequences) otherwise.
  last=$(tmux save-buffer -b "$buffer" - 2>/dev/null | tail -c 1 | od -An -tu1)
  set -- $(tmux save-buffer -b "$buffer" - 2>/dev/null | LC_ALL=C tr -d '\200-\277' | wc -lc)
  if [ "$last" -eq 10 ] 2>/dev/null; then
    [ "$1" -eq 1 ] && what="1 Zeile" || what="$1 Zeilen"
  else
    what="$2 Zeichen"
  fi
  tmux display-message ${client:+-c "$client"} "$(said "vellcopy: $what in der Ablage '$name' gespeichert")"
  exit 0
fi

kind=$2 name=$3 pane=$4 client=$5
take_turn || exit 0

# The most that is pasted at once. A slot may come from another host (a
# push), and a buffer from whatever a pane printed; a tmux that held 64 MiB
# would grow by several times that while it checks and types it, and keep
# the question channel for many seconds. So no more than one byte past it
# is ever read, and tmux holds at most that.
most=1048576
# Whether a slot is asked for at home first (VELLCOPY_FETCH, in the
# environment tmux gives what it runs: 1 always, 0 never, otherwise where a
# reading channel may exist). Without SSH_CONNECTION or SSH_AUTH_SOCK tmux
# runs on the machine you sit at, or has no channel home at all; a host
# without vellfetch installed has none either. An SSH_AUTH_SOCK whose
# channel home was found not to read is kept in the server option
# @vellcopy-unread, so that its pastes take the slot here at once, rather
# than asking home each time again.
fetches() {
  case ${VELLCOPY_FETCH-} in
    0) return 1 ;;
    1) return 0 ;;
  esac
  [ -n "${SSH_CONNECTION-}" ] && [ -n "${SSH_AUTH_SOCK-}" ] && command -v "${bin}vellfetch" >/dev/null &&
    [ "$(tmux show -gqv @vellcopy-unread 2>/dev/null)" != "$SSH_AUTH_SOCK" ]
}

if [ "$kind" = slot ]; then
  what="Ablage '$name'"
  from=vellpaste
  if fetches; then
    if ! command -v "${bin}vellfetch" >/dev/null; then
      failed 127 vellfetch
      exit 0
    fi
    err=$({ "${bin}vellfetch" "$name" | head -c $((most + 1)) | tmux load-buffer -b "$held" -; } 2>&1)
    status=$?
    # No reading channel: as if it had not been asked. Any other failure is
    # shown; the slot here would be another text than the one asked for.
    case $err in
      'fetch: Kein Lesekanal nach Hause'*)
        if [ "${VELLCOPY_FETCH-}" = 1 ]; then
          from=vellfetch
        else
          tmux set -g @vellcopy-unread "$SSH_AUTH_SOCK" 2>/dev/null
        fi ;;
      *) from=vellfetch ;;
    esac
  fi
  if [ "$from" = vellpaste ]; then
    # The pipeline's status is tmux's, so a vellpaste that is not there is
    # looked for first.
    if ! command -v "${bin}vellpaste" >/dev/null; then
      failed 127 vellpaste
      exit 0
    fi
    err=$({ "${bin}vellpaste" "$name" | head -c $((most + 1)) | tmux load-buffer -b "$held" -; } 2>&1)
    status=$?
  fi
elif [ -z "$name" ]; then
  tell "vellcopy: Es gibt keinen tmux-Puffer; nichts eingefügt."
  exit 0
else
  what="Puffer $name"
  err=$({ tmux save-buffer -b "$name" - | head -c $((most + 1)) | tmux load-buffer -b "$held" -; } 2>&1)
  status=$?
fi
# What was cut off ends its writer with a broken pipe, and the writer says
# so; the size is looked at first.
size=$(tmux save-buffer -b "$held" - 2>/dev/null | wc -c)
if [ "${size:-0}" -gt "$most" ]; then
  tell "vellcopy: $what nicht eingefügt: größer als $most Bytes."
  exit 0
fi
if [ -n "$err" ] || [ "$status" -ne 0 ]; then
  failed "$status" "${from:-vellpaste}" "$err"
  exit 0
fi

# A paste is typed input, so the pane takes every byte as a key: ESC, the
# other C0 controls, DEL and the C1 controls (U+0080 to U+009F, and raw
# bytes 0x80 to 0x9F, which a terminal in 8-bit mode reads as C1) could end
# a bracketed paste early, or act as commands to the program or the
# terminal, and they are invisible in the pane. Invalid UTF-8 is refused
# too: where a sequence ends is then up to whoever reads it. Tab, LF and CR
# pass. The first refused byte and its offset (from 0) are named. Otherwise
# the answer is: size, line ends, lines, and whether any LF lacks a CR
# before it.
verdict=$(tmux save-buffer -b "$held" - 2>/dev/null | od -An -v -tu1 | LC_ALL=C awk '
function hex(b) { return sprintf("0x%02X", b) }
function refuse(text) { print "refuse " text; refused = 1; exit }
BEGIN { at = 0 }
{
  for (i = 1; i <= NF; i++) {
    b = $i + 0
    if (need > 0) {
      if (b < lo || b > hi) refuse("kein gültiges UTF-8 ab Byte " hex(lead) " an Offset " start)
      lo = 128; hi = 191; cp = cp * 64 + b - 128
      if (--need == 0 && cp >= 128 && cp <= 159)
        refuse("Steuerzeichen " sprintf("U+%04X", cp) " (" hex(lead) " " hex(b) ") an Offset " start)
    } else if (b == 10) {
      if (!cr) { ends++; lonelf = 1 }
    } else if (b == 13) {
      ends++
    } else if ((b < 32 && b != 9) || b == 127) {
      refuse("Steuerzeichen " hex(b) " an Offset " at)
    } else if (b >= 128) {
      start = at; lead = b; lo = 128; hi = 191
      if (b >= 194 && b <= 223) { need = 1; cp = b - 192 }
      else if (b >= 224 && b <= 239) { need = 2; cp = b - 224; if (b == 224) lo = 160; if (b == 237) hi = 159 }
      else if (b >= 240 && b <= 244) { need = 3; cp = b - 240; if (b == 240) lo = 144; if (b == 244) hi = 143 }
      else if (b <= 159) refuse("C1-Steuerzeichen " hex(b) " (kein UTF-8) an Offset " at)
      else refuse("kein gültiges UTF-8 ab Byte " hex(b) " an Offset " at)
    }
    cr = b == 13; last = b; at++
  }
}
END {
  if (refused) exit
  if (need > 0) refuse("kein gültiges UTF-8 ab Byte " hex(lead) " an Offset " start)
  print "ok " at + 0 " " ends + 0 " " ends + (at > 0 && last != 10 && last != 13) " " lonelf + 0
}')

case $verdict in
  "refuse "*)
    tell "vellcopy: $what nicht eingefügt: ${verdict#refuse }."
    exit 0 ;;
  "ok 0 "*)
    tell "vellcopy: $what ist leer; nichts eingefügt."
    exit 0 ;;
  "ok "*) ;;
  *)
    tell "vellcopy: $what konnte nicht geprüft werden; nichts eingefügt."
    exit 0 ;;
esac
set -- $verdict  # split into its numbers
ends=$3 lines=$4 lonelf=$5

# A program that asked for bracketed paste takes the lines as one paste,
# any other one runs each line as it arrives. tmux 3.3a does not tell which
# kind the pane runs, so any line end asks first.
if [ "$ends" -eq 0 ]; then
  tmux paste-buffer -p -d -b "$held" -t "$pane" 2>/dev/null
  exit 0
fi
# tmux types each LF as CR, so a CR LF would arrive as two line ends, and
# an empty line ends a block in a REPL. Text whose LFs all follow a CR has
# its LFs dropped instead, so that each line end arrives as one CR.
separator=
[ "$lonelf" = 0 ] && separator="-s ''"
if [ "$lines" -eq 1 ]; then
  question="vellcopy: 1 Zeile mit Zeilenende aus $what einfügen? Sie kann sofort ausgeführt werden. (y/n)"
else
  question="vellcopy: $lines Zeilen aus $what einfügen? Jede kann sofort ausgeführt werden. (y/n)"
fi
# tmux pastes on y, and the tmux that asked then ends. Once the question is
# given up, the line that says so takes its place, as a question does, and
# takes the key that ends it; a y that comes too late pastes nothing, as
# the held buffer is gone.
tmux confirm-before ${client:+-t "$client"} -p "$(said "$question")" \
  "paste-buffer -p -d $separator -b $held -t $pane" 2>/dev/null &
if ! await $!; then
  kill "$asking" 2>/dev/null
  wait "$asking" 2>/dev/null
  asking=
  tell "vellcopy: Keine Antwort binnen $patience s; nichts aus $what eingefügt."
fi
exit 0
