#!/usr/bin/env python3
"""Keeps SQL in core/: fails when a product source outside core/ holds an SQL statement in a
string literal. The library's tables are reached through core/library's functions, never
written to or read from elsewhere.

A literal counts as a statement when it starts (after blanks) with one of SQLite's statement
keywords in capitals followed by more words ("SELECT id FROM ...", "PRAGMA cache_size"), or is
a transaction's keyword alone ("BEGIN", "COMMIT"): a
button's "Select", an HTTP method "DELETE" alone or a command line "/P /UPDATE" are not SQL.
Comments are skipped. Tests, test support (testing/), fuzzing drivers and benchmarks may keep SQL
to set up and inspect their fixtures. Run by ctest as sql_in_core; the argument is the source
tree (default: this file's parent's parent).
"""
import os
import re
import sys

KEYWORDS = ("SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "PRAGMA", "BEGIN", "COMMIT", "ROLLBACK",
            "SAVEPOINT", "RELEASE", "CREATE", "DROP", "ALTER", "WITH", "VACUUM", "ATTACH", "DETACH",
            "ANALYZE", "REINDEX", "EXPLAIN")
STATEMENT = re.compile(r"^\s*(?:(?:%s)\s+[\w(*'?]|(?:BEGIN|COMMIT|ROLLBACK|END|VACUUM|ANALYZE)\s*;?\s*$)" % "|".join(KEYWORDS))
# Whole folders that may hold SQL: the library itself, and what is not the product.
ALLOWED_DIRS = ("core", "bench", "build", ".git")
SKIPPED_PARTS = ("tests", "testing", "fuzz", "node_modules")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hxx", ".cxx")


def literals(text):
    """(line, contents) of each string literal, comments and character literals left out."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i > 0 and (text[i - 1].isalnum() and text[i - 1] not in "uUL8" or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            close = ")" + delim + '"'
            j = text.find(close, open_paren + 1)
            j = n if j < 0 else j
            yield line, text[open_paren + 1:j]
            line += text.count("\n", i, j)
            i = j + len(close)
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            yield line, text[i + 1:j]
            i = j + 1
        elif c == "'":
            # A character literal, or a digit separator (1'000): either way nothing to look at.
            if i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for top in sorted(os.listdir(root)):
        if top in ALLOWED_DIRS or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_PARTS)
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, lit in literals(text):
                    if STATEMENT.match(lit):
                        found.append(f"{rel}:{line}: SQL outside core/: \"{lit[:70]}\"")
    for f in found:
        print(f)
    if found:
        print("scripts/sql_outside_core.py: ask core/library for what the statements above do")
        return 1
    print("scripts/sql_outside_core.py: no SQL outside core/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
