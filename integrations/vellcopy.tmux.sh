# The work behind vellcopy.tmux.conf's keys, run by tmux (run-shell) from
# the folder of that file; not meant to be run by hand. tmux is reached
# through $TMUX, which tmux sets for what it runs.
#
#   sh vellcopy.tmux.sh paste slot NAME PANE CLIENT      slot NAME into PANE
#   sh vellcopy.tmux.sh paste buffer BUFFER PANE CLIENT  tmux buffer BUFFER
#   sh vellcopy.tmux.sh store NAME BUFFER CLIENT         BUFFER into slot NAME
#
# Messages go to CLIENT's status line and stay until a key is pressed: a
# refusal that vanished after tmux's display-time would look like a paste
# that merely failed to arrive.

tell() {
  # The message is a tmux format: a lone # would start one.
  tmux display-message -d 0 ${client:+-c "$client"} "$(printf '%s' "$1" | tr '\n' ' ' | sed 's/#/##/g')"
}

if [ "$1" = store ]; then
  name=$2 buffer=$3 client=$4
  err=$({ tmux save-buffer -b "$buffer" - | vellcopy "$name"; } 2>&1)
  [ -z "$err" ] || tell "$err"
  exit 0
fi

kind=$2 name=$3 pane=$4 client=$5
# The bytes are checked and pasted from a buffer of this run's own, so what
# is checked is what is pasted, whatever happens to the slot or the source
# buffer meanwhile.
held=vellcopy-paste-$$
if [ "$kind" = slot ]; then
  what="Ablage '$name'"
  err=$({ vellpaste "$name" | tmux load-buffer -b "$held" -; } 2>&1)
elif [ -z "$name" ]; then
  tell "vellcopy: Es gibt keinen tmux-Puffer; nichts eingefügt."
  exit 0
else
  what="Puffer $name"
  err=$({ tmux save-buffer -b "$name" - | tmux load-buffer -b "$held" -; } 2>&1)
fi
if [ -n "$err" ]; then
  tmux delete-buffer -b "$held" 2>/dev/null
  tell "$err"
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
    tmux delete-buffer -b "$held" 2>/dev/null
    tell "vellcopy: $what nicht eingefügt: ${verdict#refuse }."
    exit 0 ;;
  "ok 0 "*)
    tell "vellcopy: $what ist leer; nichts eingefügt."
    exit 0 ;;
  "ok "*) ;;
  *)
    tmux delete-buffer -b "$held" 2>/dev/null
    tell "vellcopy: $what konnte nicht geprüft werden; nichts eingefügt."
    exit 0 ;;
esac
set -- $verdict  # split into its numbers
ends=$3 lines=$4 lonelf=$5

# A program that asked for bracketed paste takes the lines as one paste,
# any other one runs each line as it arrives. tmux 3.3a does not tell which
# kind the pane runs, so any line end asks first.
if [ "$ends" -eq 0 ]; then
  tmux paste-buffer -p -d -b "$held" -t "$pane" 2>/dev/null || tmux delete-buffer -b "$held" 2>/dev/null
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
question=$(printf '%s' "$question" | sed 's/#/##/g')
# Waits for the answer; tmux pastes on y and ends with status 0, and on
# anything else the buffer must go.
tmux confirm-before ${client:+-t "$client"} -p "$question" "paste-buffer -p -d $separator -b $held -t $pane" 2>/dev/null ||
  tmux delete-buffer -b "$held" 2>/dev/null
exit 0
