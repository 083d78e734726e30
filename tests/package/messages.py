#!/usr/bin/env python3
"""Every message a user can meet is documented: the German texts in the C++
sources of every program and in the recipes of integrations/ are each
looked up in docs/troubleshooting.md.

A message is read as the code builds it: string literals joined by `+`
(C++), `..` (Lua), `.` (Vim) or by standing side by side (the shells),
with whatever is not a literal in between (a name, a number, a format's
%s, a shell's $slot) standing for any short text. The documentation may
write such a part as it likes (`NAME`, `N`, `…`); the literal parts must
be there, in that order. A literal counts as German when it has a German
word in it, so English condition texts and file names are left out.

Usage: messages.py [SOURCE_DIR]   (default: the checkout this file is in)
"""
import pathlib
import re
import sys

top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
documentation = top / "docs" / "troubleshooting.md"
# Folders of the source tree that hold no program.
NOT_PROGRAMS = {"tests", "bench", "fuzz", "tools", "docs", "man", "packaging", "cmake", "completions",
                "integrations", "desktop/protocols"}
HOLE = "\0"  # a part of a message that the code fills in

GERMAN_WORDS = set("""
nicht kein keine keinen keiner ist sind wird wurde wurden werden konnte konnten kann darf
der die das den dem des ein eine einen einem und oder für auf aus mit von zu zum zur im ins bei nach
über gefunden gespeichert eingefügt gesendet ablage datei verzeichnis zeile zeilen zeichen
steuerzeichen zwischenablage puffer befehlszeile aufruf fehlgeschlagen beendet abgebrochen erreichbar vorhanden
""".split())


def is_german(text):
    if re.search("[äöüÄÖÜß]", text):
        return True
    return any(word.lower() in GERMAN_WORDS for word in re.findall(r"[A-Za-zäöüß]+", text))


# ---- C++ ---------------------------------------------------------------

CPP_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<directive>^[ \t]*\#[^\n]*)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<char>'(?:[^'\\\n]|\\.)+')
  | (?P<number>\.?[0-9](?:[0-9a-zA-Z_.']|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|\+\+|\+=|--|-=|<<=|>>=|<=>|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%&|^!~=<>?:;,.(){}\[\]])
""", re.VERBOSE | re.DOTALL | re.MULTILINE)

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a", "r": "\r", "?": "?"}


def cpp_unescape(body):
    def one(match):
        text = match.group(1)
        if text[0] == "x":
            return chr(int(text[1:], 16))
        if text[0] in "01234567" and len(text) > 1:
            return chr(int(text, 8))
        return ESCAPES.get(text, text)
    return re.sub(r"\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)", one, body)


def cpp_tokens(source):
    tokens = []
    position = 0
    while position < len(source):
        match = CPP_TOKEN.match(source, position)
        if not match:
            position += 1  # a stray byte: not part of any message
            continue
        kind = match.lastgroup
        line = source.count("\n", 0, position) + 1
        position = match.end()
        if kind in ("space", "comment", "directive"):
            continue
        if kind == "raw":
            tokens.append(("string", match.group("rawbody"), line))
        elif kind == "string":
            tokens.append(("string", cpp_unescape(match.group("body")), line))
        else:
            tokens.append((kind if kind != "delim" else "punct", match.group(0), line))
    return tokens


OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in OPENERS.items()}


def skip_group_forward(tokens, i):
    """From an opening bracket at i to the token after its match."""
    depth = 0
    while i < len(tokens):
        text = tokens[i][1] if tokens[i][0] == "punct" else None
        if text in OPENERS:
            depth += 1
        elif text in CLOSERS:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_group_backward(tokens, i):
    """From a closing bracket at i to its matching opener."""
    depth = 0
    while i >= 0:
        text = tokens[i][1] if tokens[i][0] == "punct" else None
        if text in CLOSERS:
            depth += 1
        elif text in OPENERS:
            depth -= 1
            if depth == 0:
                return i
        i -= 1
    return 0


def is_punct(tokens, i, *texts):
    return 0 <= i < len(tokens) and tokens[i][0] == "punct" and tokens[i][1] in texts


def literal_run_forward(tokens, i):
    """Adjacent literals from i on, as one text; and the index after them."""
    text = ""
    while i < len(tokens) and tokens[i][0] == "string":
        text += tokens[i][1]
        i += 1
    return text, i


def string_wrapper(tokens, start, end):
    """std::string("text") and the like: a group that holds one literal."""
    inner = tokens[start + 1:end - 1]
    if inner and all(t[0] == "string" for t in inner):
        return "".join(t[1] for t in inner)
    return None


def operand_forward(tokens, i):
    """The operand that starts at i: (its text or HOLE, the index after it)."""
    if i < len(tokens) and tokens[i][0] == "string":
        return literal_run_forward(tokens, i)
    while is_punct(tokens, i, "*", "&", "!", "-"):
        i += 1
    if i >= len(tokens):
        return None, i
    kind, text, _ = tokens[i]
    if kind == "punct" and text == "(":
        return HOLE, skip_group_forward(tokens, i)
    if kind == "number":
        return HOLE, i + 1
    if kind != "ident":
        return None, i
    wrapped = None
    i += 1
    while i < len(tokens):
        if is_punct(tokens, i, "::", ".", "->") and i + 1 < len(tokens) and tokens[i + 1][0] == "ident":
            i += 2
        elif is_punct(tokens, i, "(", "[", "{"):
            end = skip_group_forward(tokens, i)
            wrapped = string_wrapper(tokens, i, end) if wrapped is None and tokens[i][1] != "[" else None
            i = end
        elif is_punct(tokens, i, "<") and tokens[i - 1][1].endswith("_cast"):
            while i < len(tokens) and not is_punct(tokens, i, ">"):
                i += 1
            i += 1
        else:
            break
    return (wrapped if wrapped is not None else HOLE), i


def operand_backward(tokens, i):
    """The operand that ends at i: (its text or HOLE, the index before it)."""
    if i < 0:
        return None, i
    kind, text, _ = tokens[i]
    if kind == "string":
        parts = []
        while i >= 0 and tokens[i][0] == "string":
            parts.insert(0, tokens[i][1])
            i -= 1
        return "".join(parts), i
    if kind == "number":
        return HOLE, i - 1
    if kind == "punct" and text in CLOSERS:
        start = skip_group_backward(tokens, i)
        wrapped = string_wrapper(tokens, start, i + 1)
        i = start - 1
        if i >= 0 and tokens[i][0] != "ident":
            return HOLE, i
    elif kind != "ident":
        return None, i
    else:
        wrapped = None
    while i >= 0:
        if tokens[i][0] == "ident":
            i -= 1
        elif is_punct(tokens, i, "::", ".", "->"):
            i -= 1
        elif is_punct(tokens, i, ")", "]"):
            i = skip_group_backward(tokens, i) - 1
        else:
            break
    return (wrapped if wrapped is not None else HOLE), i


def cpp_messages(path):
    tokens = cpp_tokens(path.read_text(encoding="utf-8"))
    used = set()
    for i, token in enumerate(tokens):
        if token[0] != "string" or i in used:
            continue
        parts = []
        # Leftwards over `x +`, then the literal run, then rightwards over `+ x`.
        j = i - 1
        while is_punct(tokens, j, "+"):
            text, before = operand_backward(tokens, j - 1)
            if text is None:
                break
            parts.insert(0, text)
            for k in range(before + 1, j):
                if tokens[k][0] == "string":
                    used.add(k)
            j = before
        text, k = literal_run_forward(tokens, i)
        used.update(range(i, k))
        parts.append(text)
        while is_punct(tokens, k, "+"):
            text, after = operand_forward(tokens, k + 1)
            if text is None:
                break
            for m in range(k + 1, after):
                if tokens[m][0] == "string" and text != HOLE:
                    used.add(m)
            parts.append(text)
            k = after
        yield token[2], "".join(parts)


# ---- the recipes ---------------------------------------------------------

# Per language: how a string looks, how a comment starts, what joins two
# literals, and what inside a literal the language fills in.
SHELL_FILL = r"\$\{[^}]*\}|\$\([^)]*\)|\$[A-Za-z_][A-Za-z_0-9]*(?:\[[^\]]*\])?|\$[0-9#?@*]"
PRINTF_FILL = r"%[-+ #0-9.]*[sdiuxXcfS]"
TMUX_FILL = r"#\{[^}]*\}"
LANGUAGES = {
    "shell": dict(strings=r'"(?:[^"\\]|\\.)*"|\'[^\']*\'', comment=r"(?:^|(?<=\s))#[^\n]*",
                  joins=r"", fill=f"{SHELL_FILL}|{PRINTF_FILL}|{TMUX_FILL}"),
    "lua": dict(strings=r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', comment=r"--[^\n]*",
                joins=r"\.\.", fill=PRINTF_FILL),
    "vim": dict(strings=r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\n]|\'\')*\'', comment=r'^[ \t]*"[^\n]*',
                joins=r"\.\.?", fill=PRINTF_FILL),
    # A program that a recipe hands to awk: juxtaposition joins.
    "awk": dict(strings=r'"(?:[^"\\\n]|\\.)*"', comment=r"(?:^|(?<=\s))#[^\n]*",
                joins=None, fill=PRINTF_FILL),
    "elisp": dict(strings=r'"(?:[^"\\]|\\.)*"', comment=r";[^\n]*|\?\\?.", joins=None,
                  fill=PRINTF_FILL),
}
RECIPE_LANGUAGE = {".bash": "shell", ".zsh": "shell", ".fish": "shell", ".sh": "shell", ".conf": "shell",
                   ".lua": "lua", ".vim": "vim", ".el": "elisp"}


def recipe_literal(raw, language):
    quote, body = raw[0], raw[1:-1]
    rules = LANGUAGES[language]
    if quote == "'" and language == "shell":
        # Single quotes still hold printf's formats and tmux's, and
        # printf's escapes.
        body = re.sub(f"{TMUX_FILL}|{PRINTF_FILL}", HOLE, body)
        return re.sub(r"\\([nt])", lambda m: {"n": "\n", "t": "\t"}[m.group(1)], body)
    if quote == "'" and language == "vim":
        return re.sub(PRINTF_FILL, HOLE, body.replace("''", "'"))
    body = re.sub(rules["fill"], HOLE, body)
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def recipe_messages(path, language):
    return scan_literals(path.read_text(encoding="utf-8"), language)


def scan_literals(source, language):
    rules = LANGUAGES[language]
    scanner = re.compile(f"(?P<comment>{rules['comment']})|(?P<string>{rules['strings']})", re.MULTILINE)
    literals = []  # (start, end, text)
    for match in scanner.finditer(source):
        if match.lastgroup != "string":
            continue
        raw = match.group(0)
        if language == "shell" and raw[0] == "'" and "\n" in raw:
            # A program of its own (awk's): its messages are its strings.
            offset = source.count("\n", 0, match.start())
            for line, text in scan_literals(raw[1:-1], "awk"):
                yield line + offset, text
            continue
        literals.append((match.start(), match.end(), recipe_literal(raw, language)))
    chains = []
    for start, end, text in literals:
        if chains:
            gap = source[chains[-1][1]:start]
            joined = None
            if rules["joins"] == "" and gap == "":
                joined = ""                      # "a"'b': one shell word
            elif rules["joins"] == "" and re.fullmatch(r"\([^\n]*\)|\$[^\s\"']+", gap):
                joined = HOLE                    # "a"(command)"b", "a"$x"b"
            elif rules["joins"] is None and language == "awk" and not re.search(r"[\n;{}]", gap):
                joined = "" if gap.strip() == "" else HOLE
            elif rules["joins"]:
                join = rules["joins"]
                if re.fullmatch(rf"\s*{join}\s*", gap):
                    joined = ""
                elif re.fullmatch(rf"\s*{join}\s*[^\n\"']*?\s*{join}\s*", gap):
                    joined = HOLE
            if joined is not None:
                line, _, previous = chains[-1]
                chains[-1] = (line, end, previous + joined + text)
                continue
        chains.append((source.count("\n", 0, start) + 1, end, text))
    for line, _, text in chains:
        yield line, text


# ---- matching ------------------------------------------------------------

def normalise(text):
    return re.sub(r"\s+", " ", text).strip()


def pattern(message):
    pieces = [normalise(piece) for piece in message.split(HOLE)]
    # What the code fills in is short: a name, a number, a path, a reason.
    return re.compile(r".{0,120}?".join(re.escape(piece) for piece in pieces if piece))


def main():
    messages = []  # (file, line, text)
    for path in sorted(top.rglob("*.[ch]pp")):
        relative = path.relative_to(top)
        if relative.parts[0].startswith("build") or relative.parts[0] in NOT_PROGRAMS \
                or "/".join(relative.parts[:2]) in NOT_PROGRAMS:
            continue
        messages += [(relative, line, text) for line, text in cpp_messages(path)]
    for path in sorted((top / "integrations").iterdir()):
        language = RECIPE_LANGUAGE.get(path.suffix)
        if language:
            messages += [(path.relative_to(top), line, text) for line, text in recipe_messages(path, language)]
    # Each line of a message is shown as a line of its own.
    messages = [(f, line, part) for f, line, text in messages for part in text.split("\n") if part.strip()]
    messages = [m for m in messages if is_german(m[2].replace(HOLE, " "))]

    if "--list" in sys.argv[2:]:
        for path, line, text in messages:
            print(f"{path}:{line}: {text.replace(HOLE, '…')}")
    documented = normalise(documentation.read_text(encoding="utf-8").replace("\\|", "|"))
    missing = [m for m in messages if not pattern(m[2]).search(documented)]
    for path, line, text in missing:
        shown = text.replace(HOLE, "…")
        print(f"not in docs/troubleshooting.md: {path}:{line}: {shown}")
    seen = len({m[2] for m in messages})
    print(f"messages: {len(messages) - len(missing)} passed, {len(missing)} failed"
          f" ({seen} different texts from {len({m[0] for m in messages})} files)")
    return 1 if missing or not messages else 0


if __name__ == "__main__":
    sys.exit(main())
