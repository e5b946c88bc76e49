#!/usr/bin/env python3
"""Filters clang-tidy's exported naming fixes before they are applied.

  rename_fixes.py DIR MAP RENAMES

Rewrites every DIR/*.yaml in place:
  - file paths are made canonical (a header reached through the build tree's
    "veltra/" link is the same file as its source), so that a fix reached
    from several sources is applied once;
  - a replacement whose original text is not the identifier it renames is
    dropped: clang-tidy 16 writes the new name over the `&` or `=` of an
    implicit lambda capture, which would change `[&]` into a capture by copy.
Writes to MAP one "old new" line per renamed public data member (the
designated initializers clang-tidy 16 leaves alone are renamed from it), and
to RENAMES one "old new" line per renamed name of any kind (the comments and
documents are brought in step from it: rename_docs.py).
"""
import glob
import os
import re
import sys

import yaml

IDENT = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")
MEMBER = re.compile(r"invalid case style for public member '([A-Za-z_][A-Za-z0-9_]*)'")
ANY = re.compile(r"invalid case style for [a-z ]+ '([A-Za-z_][A-Za-z0-9_]*)'")


def main():
    fixes_dir, map_path, renames_path = sys.argv[1], sys.argv[2], sys.argv[3]
    contents = {}
    members = {}
    renames = {}
    dropped = 0

    def original(path, offset, length):
        if path not in contents:
            with open(path, "rb") as f:
                contents[path] = f.read()
        return contents[path][offset:offset + length]

    for name in sorted(glob.glob(os.path.join(fixes_dir, "*.yaml"))):
        with open(name) as f:
            doc = yaml.safe_load(f)
        if not doc or not doc.get("Diagnostics"):
            os.remove(name)
            continue
        for diag in doc["Diagnostics"]:
            msg = diag.get("DiagnosticMessage", {})
            if msg.get("FilePath"):
                msg["FilePath"] = os.path.realpath(msg["FilePath"])
            kept = []
            for r in msg.get("Replacements") or []:
                path = os.path.realpath(r["FilePath"])
                r["FilePath"] = path
                text = original(path, r["Offset"], r["Length"])
                if not IDENT.fullmatch(text):
                    dropped += 1
                    continue
                kept.append(r)
                m = MEMBER.match(msg.get("Message", ""))
                if m and text.decode() == m.group(1):
                    members[m.group(1)] = r["ReplacementText"]
                m = ANY.match(msg.get("Message", ""))
                if m and text.decode() == m.group(1):
                    renames.setdefault(m.group(1), set()).add(r["ReplacementText"])
            msg["Replacements"] = kept
        with open(name, "w") as f:
            yaml.safe_dump(doc, f, sort_keys=False)
    with open(map_path, "w") as f:
        for old, new in sorted(members.items()):
            f.write(f"{old} {new}\n")
    with open(renames_path, "w") as f:
        for old, new in sorted(renames.items()):
            f.write(f"{old} {' '.join(sorted(new))}\n")
    if dropped:
        print(f"rename.sh: {dropped} replacements of implicit lambda captures dropped")


main()
