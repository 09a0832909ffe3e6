#!/usr/bin/env python3
"""Independent second implementation of the folding rules and keys, used to cross-check the
expected columns of text_keys.tsv. It shares no code with the C++ library: Python's own case
mapping (full mapping with Final_Sigma) and unicodedata for NFKD and categories, the `regex`
module for the patterns and Alphabetic.

  crosscheck.py check   compare every line of text_keys.tsv with this implementation
  crosscheck.py fill    print lines for inputs (one per line on stdin, escaped) with candidate
                        expectations, to be reviewed before they go into the corpus
"""
import hashlib
import os
import sys
import unicodedata

import regex

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
W = r"\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\u200c\u200d"
B = rf"(?:(?<=[{W}])(?![{W}])|(?<![{W}])(?=[{W}]))"


def pat(p):
    p = p.replace(r"\s", f"[{WS}]").replace(r"\b", B).replace("$", r"\Z")
    return regex.compile(p, regex.V0)


FEAT_TAIL = pat(r"(?i)\s+(?:feat\.?|ft\.?|featuring|con|with|duo con|dueto con)\s+.*$")
TRAILING_ARTICLE = pat(r"(?i),\s*(the|los|las|les|la|el|die)\s*$")
BRACKET_PART = pat(r"\s*[(\[{]([^()\[\]{}]*)[)\]}]")
REMASTER = pat(r"(?i)\s+[-–—]\s+(?:\d{4}\s+)?(?:remaster(?:ed)?|remasterizado|single version|radio edit|album version|mono|stereo|live|edit|single|ep)\b.*$")
FEAT_LEAD = pat(r"(?i)^\s*(?:feat\.?|ft\.?|featuring|with|con|duo con|dueto con)\b")
# The character class [\s,:\-–] is written out by hand: \s inside a class.
DISC = regex.compile(rf"(?i)[{WS},:\-–]*{B}(disc|disk|cd|disco)[{WS}]*(\d+|[ivx]+){B}[{WS}]*\Z", regex.V0)
YEAR_ONLY = regex.compile(r"^\d{4}\Z")

SPECIAL = {"ß": "ss", "æ": "ae", "ð": "d", "ø": "o", "þ": "th", "đ": "d", "ħ": "h", "ı": "i", "ł": "l", "œ": "oe"}
ARTICLES = set("a i o la el le il lo an os as the los las les die der das gli".split())
CONNECTORS = set("y e i n et en og and und och".split())
ROMAN = dict(ii="2", iii="3", iv="4", vi="6", vii="7", viii="8", ix="9", xi="11", xii="12", xiii="13",
             xiv="14", xv="15", xvi="16", xvii="17", xviii="18", xix="19", xx="20")
EDITION = ["remaster", "remastered", "remasterizado", "remasterizada", "remasterised", "remastering", "deluxe",
           "edition", "edicion", "expanded", "anniversary", "aniversario", "bonus", "version", "explicit", "clean",
           "mono", "stereo", "digital", "special", "collector", "collectors", "limited", "reissue", "edit", "radio",
           "single", "album", "original", "mix", "mixed", "international", "intl", "us", "uk", "eu", "japan",
           "japanese", "import", "cd", "disc", "disco", "vinyl", "lp", "ep", "hd", "hq", "hi res", "hi-res",
           "24 bit", "24bit", "super", "legacy", "tracks", "track", "re recorded", "rerecorded", "re-recorded",
           "regrabado", "recorded", "from", "soundtrack", "vorlen s"]
ORDINALS = {"th", "st", "nd", "rd"}
assert len(EDITION) == 63 and len(ARTICLES) == 19 and len(CONNECTORS) == 10 and len(ROMAN) == 17

ALPHA = regex.compile(r"\p{Alphabetic}")


def is_alnum(c):
    return bool(ALPHA.match(c)) or unicodedata.category(c) in ("Nd", "Nl", "No")


def strip_ws(s):
    return s.strip("".join(chr(c) for c in [9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def fold_text(s):
    s = s.lower()
    s = "".join(SPECIAL.get(c, c) for c in s)
    s = unicodedata.normalize("NFKD", s)
    s = "".join(c for c in s if unicodedata.category(c) not in ("Mn", "Mc", "Me"))
    runs, cur = [], []
    for c in s:
        if is_alnum(c):
            cur.append(c)
        elif cur:
            runs.append("".join(cur))
            cur = []
    if cur:
        runs.append("".join(cur))
    return " ".join(runs)


def fold_plain(s):
    return fold_text("".join(c for c in s if c not in "'\u2019`\u00b4\u02bc"))


def one_letter(w):
    return len(w) == 1 and bool(ALPHA.match(w))


def join_letter_runs(words):
    out, i = [], 0
    while i < len(words):
        if not one_letter(words[i]):
            out.append(words[i])
            i += 1
            continue
        j = i
        while j < len(words) and one_letter(words[j]):
            j += 1
        out.append("".join(words[i:j]) if j - i >= 2 else words[i])
        i = j
    return out


def join_words(words):
    return " ".join(ROMAN.get(w, w) for w in join_letter_runs(words))


def droppable(t):
    if FEAT_LEAD.search(t):
        return True
    f = fold_text(t)
    if not f or YEAR_ONLY.search(f):
        return True
    words = f.split(" ")
    if all(w in EDITION or (w.isascii() and w.isdigit()) or w in ROMAN or w in ORDINALS for w in words):
        return True
    return len(words) <= 5 and any(len(e.encode()) > 5 and e in f for e in EDITION)


def clean_title(t):
    s = t
    for _ in range(3):
        s = BRACKET_PART.sub(lambda m: "" if droppable(m.group(1)) else m.group(0), s)
    s = REMASTER.sub("", s, count=1)
    s = DISC.sub("", s, count=1)
    r = strip_ws(s)
    return r if r else strip_ws(t)


def match_key(a):
    if not strip_ws(a):
        return ""
    s = FEAT_TAIL.sub("", a, count=1)
    if not strip_ws(s):
        s = a
    s = TRAILING_ARTICLE.sub("", s, count=1)
    s = s.replace("&", " and ").replace("+", " and ")
    words = join_letter_runs(fold_plain(s).split())
    if len(words) >= 2 and words[0] in ARTICLES:
        words = words[1:]
    n = len(words)
    words = [w for i, w in enumerate(words) if not (0 < i < n - 1 and w in CONNECTORS)]
    return join_words(words)


def track_title_key(t):
    if not strip_ws(t):
        return ""
    s = FEAT_TAIL.sub("", clean_title(t), count=1)
    if not strip_ws(s):
        s = t
    return join_words(fold_plain(s).split())


def album_title_key(t):
    if not strip_ws(t):
        return ""
    return join_words(fold_plain(clean_title(t)).split())


def key(prefix, a, b):
    return prefix + hashlib.sha256(a.encode() + b"\x1f" + b.encode()).hexdigest()[:24]


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            e = s[i + 1]
            if e == "u" and s[i + 2:i + 3] == "{":
                j = s.index("}", i)
                out.append(chr(int(s[i + 3:j], 16)))
                i = j + 1
                continue
            out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}[e])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def escape(s):
    out = []
    for k, c in enumerate(s):
        cat = unicodedata.category(c)
        if c == "\\":
            out.append("\\\\")
        elif c == "\t":
            out.append("\\t")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif cat in ("Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn") or (cat == "Zs" and (c != " " or k == 0 or k == len(s) - 1)) \
                or (k == 0 and (cat.startswith("M") or c == "#")):
            out.append("\\u{%X}" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def expected(text):
    return [fold_text(text), match_key(text), track_title_key(text), album_title_key(text),
            key("t1", match_key(text), track_title_key(text)), key("a1", match_key(text), album_title_key(text))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:] == ["check"]:
        bad = 0
        for n, line in enumerate(open(os.path.join(here, "text_keys.tsv"), encoding="utf-8"), 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = [unescape(f) for f in line.split("\t")]
            got = expected(fields[0])
            if got != fields[1:]:
                bad += 1
                print(f"line {n}: {escape(fields[0])!r}\n  file {fields[1:]}\n  here {got}")
        print("disagreements:", bad)
    elif sys.argv[1:] == ["fill"]:
        for line in sys.stdin:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                print(line)
                continue
            text = unescape(line)
            print("\t".join(escape(x) for x in [text] + expected(text)))


if __name__ == "__main__":
    main()
