#!/usr/bin/env python3
"""Brings comments and documents in step with a rename.

  rename_docs.py RENAMES MEMBERS

RENAMES holds "old new..." lines, MEMBERS "old new" lines of renamed public
data members (rename_fixes.py). For each name renamed
to one new name, in the comments of the tracked .h/.cc files and in the
tracked .md files (text in double quotes, such as JSON keys and error texts,
is never touched):
  - a name no code uses any more and that cannot be an English word
    (`pool_size`, `renewalThreads`) is renamed wherever it stands;
  - one that can (`threads`, `text`) only inside `backticks`, and only when
    no code uses it any more;
  - a member written as one (`Options::threads`, `.threads = 4`,
    `e.text()`) wherever it stands, when no code uses a member of that name
    any more; a designated initializer of a public data member (`.threads =
    4`) always.
"""
import re
import subprocess
import sys

WORD = r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])"


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "--", *patterns], check=True,
                         capture_output=True, text=True).stdout
    return out.split()


def split_code(line):
    """(code, comment) of one C++ line: strings are blanked in the code."""
    code, i, quote = [], 0, None
    while i < len(line):
        ch = line[i]
        if quote:
            if ch == "\\":
                code.append("  ")
                i += 2
                continue
            code.append(" " if ch != quote else ch)
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
            code.append(ch)
        elif line.startswith("//", i):
            return "".join(code), line[i:]
        else:
            code.append(ch)
        i += 1
    return "".join(code), ""


def outside_quotes(text, fn):
    """Applies fn to the parts of text that are not in double quotes."""
    parts = re.split(r'("[^"\n]*")', text)
    return "".join(p if p.startswith('"') and p.endswith('"') and len(p) > 1 else fn(p)
                   for p in parts)


def main():
    renames = {}
    with open(sys.argv[1]) as f:
        for line in f:
            old, *new = line.split()
            if len(new) == 1 and new[0] != old:
                renames[old] = new[0]
    members = {}
    with open(sys.argv[2]) as f:
        for line in f:
            old, new = line.split()
            members[old] = new
    if not renames and not members:
        return
    sources = tracked("*.h", "*.cc")
    code_words = set()
    member_words = set()  # names used after ".", "->" or "::"
    comments = {}
    for path in sources:
        with open(path) as f:
            lines = f.read().split("\n")
        comments[path] = lines
        for line in lines:
            code, _ = split_code(line)
            code_words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", code))
            member_words.update(re.findall(r"(?:\.|->|::)\s*([A-Za-z_][A-Za-z0-9_]*)", code))

    rules = []  # (regex, replacement, only in code spans)
    for old, new in renames.items():
        word = re.escape(old)
        gone = old not in code_words
        distinctive = "_" in old.strip("_") or re.search(r"[a-z][A-Z]", old)
        if gone and distinctive:
            rules.append((re.compile(WORD % word), new, False))
        elif gone:
            rules.append((re.compile(WORD % word), new, True))
        if old in member_words:
            continue  # some member of that name is still in use
        rules.append((re.compile(r"(::|\.|->)%s(?=\s*(\(|=[^=]))" % word), r"\g<1>" + new, False))
        rules.append((re.compile(r"(?<![A-Za-z0-9_])([A-Z][A-Za-z0-9_]*::)%s(?![A-Za-z0-9_])" % word),
                      r"\g<1>" + new, False))

    for old, new in members.items():
        rules.append((re.compile(r"(^\s*|[{,(]\s*)\.%s(?=\s*[={])" % re.escape(old)),
                      r"\g<1>." + new, False))

    def rewrite(text, in_code_span):
        for rx, new, code_only in rules:
            if code_only and not in_code_span:
                continue
            text = rx.sub(new, text)
        return text

    def rewrite_prose(text):
        # Backtick spans get every rule, the prose around them the general ones.
        parts = re.split(r"(`[^`\n]*`)", text)  # odd parts are the spans
        return "".join(outside_quotes(p, lambda s, span=i % 2 == 1: rewrite(s, span))
                       for i, p in enumerate(parts))

    changed = 0
    for path, lines in comments.items():
        out = []
        for line in lines:
            code, comment = split_code(line)
            if comment:
                head = line[:len(line) - len(comment)]
                line = head + rewrite_prose(comment)
            out.append(line)
        if out != lines:
            changed += 1
            with open(path, "w") as f:
                f.write("\n".join(out))
    for path in tracked("*.md"):
        with open(path) as f:
            text = f.read()
        blocks = re.split(r"(^```.*?^```)", text, flags=re.S | re.M)
        # A fenced block is prose without spans: it may be shell as well as C++.
        new_text = "".join(outside_quotes(b, lambda s: rewrite(s, False)) if i % 2 == 1
                           else rewrite_prose(b) for i, b in enumerate(blocks))
        if new_text != text:
            changed += 1
            with open(path, "w") as f:
                f.write(new_text)
    print(f"rename.sh: comments and documents of {changed} files brought in step")


main()
