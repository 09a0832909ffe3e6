#!/usr/bin/env python3
"""Independent second implementation of the folding rules and keys, used to cross-check the
expected columns of text_keys.tsv. It shares no code with the C++ library: Python's own case
mapping (full mapping with Final_Sigma) and unicodedata for NFKD and categories, the `regex`
module for the patterns and Alphabetic.

  crosscheck.py check   compare every line of text_keys.tsv with this implementation
  crosscheck.py check-clean, fill-clean   the same for clean_cases.tsv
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


WS_CHARS = "".join(chr(c) for c in [9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def strip_ws(s):
    return s.strip(WS_CHARS)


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


# ---- Cleaning of raw titles and artist names, file-name reading ----

NOISE_PHRASE_LIST = [
    "official music video", "official video clip", "official lyric video", "official lyrics video",
    "official video", "official audio", "official hd video", "official clip",
    "music video", "lyric video", "lyrics video", "video oficial", "vídeo oficial", "videoclip oficial",
    "video clip oficial", "video clip", "videoclip", "video-clip", "clip oficial", "audio oficial",
    "official", "oficial", "no oficial", "with lyrics", "con letra", "letra", "lyrics", "lyric",
    "subtitulos en español", "subtítulos español", "subtitulos español", "subtitulado", "sub español",
    "hd", "hq", "4k", "1080p", "720p", "high quality audio", "high quality", "audio", "video", "vídeo",
    "mv", "m v", "m/v", "full hd",
    "remastered", "remasterizado", "explicit version", "explicit", "alt version", "tiktok song",
    "download link", "music video lyrics download link",
    "visualizer", "visualiser", "topic", "vhs", "320 kbps", "128 kbps", "256 kbps",
    "mp3cut net", "mp3cut.net",
    "my best", "special", "full album", "album completo", "en vivo", "live performance"]
assert len(NOISE_PHRASE_LIST) == 70
NOISE_WORDS = set("""official oficial music video videoclip clip audio hd hq lyrics lyric letra con with mv m v
remastered remasterizado version full high quality kbps explicit new remix stereo versions no the de subtitulos
espanol sub 4k 1080p 720p vevo visualizer en vivo y and out now""".split())
assert len(NOISE_WORDS) == 46
NOISE_SET = {fold_text(p) for p in NOISE_PHRASE_LIST}


def noise_alternation():
    out = []
    for p in sorted(NOISE_PHRASE_LIST, key=len, reverse=True):
        e = "".join("\\" + c if c in "\\.+*?()|[]{}^$#&-~" else c for c in p)
        out.append(e.replace(" ", r"\s+"))
    return "|".join(out)


NOISE = noise_alternation()
VIDEO_ID = pat(r"\s*\[[A-Za-z0-9_-]{11}\]")
KARAOKE = pat(r"(?i)^karaoke\s*[-–:]\s*")
AUDIO_EXT = pat(r"(?i)\.(mp3|m4a|flac|ogg|opus|wav|aac|wma)$")
BRACKET_WIDE = pat(r"\s*[(\[{【]([^()\[\]{}【】]*)[)\]}】]")
TRAILING_DASH = pat(r"\s+[-–|]\s*$")
NOISE_TAIL = pat(r"(?i)(?:\s+|^)(?:" + NOISE + r")\s*$")
DASHED_NOISE_TAIL = pat(r"(?i)\s+[-–|]\s+(?:" + NOISE + r")\s*$")
TRACK_NO_PREFIX = pat(r"^\s*\d{1,2}\s*[-.)]\s+")
MULTI_SPACE = pat(r"\s{3,}")
CAMEL = pat(r"(?<=\p{Ll}{2})(?=\p{Lu})")
CAPS_RUN = pat(r"(\p{Lu})(?=(\p{Lu})\p{Ll}{2})")
GLUED = pat(r"(?i)(?<=\p{L}{2})(videoclip|videooficial|officialvideo|lyrics)(?=\s|$|[^\p{L}])")
YEAR_TEXT = regex.compile(r"^(?:19|20)\d{2}\Z")
TOPIC = pat(r"(?i)\s*-\s*topic$")
ASCII_CAMEL = pat(r"(?<=[a-z])(?=[A-Z])")
CHANNEL = pat(r"(?i)\s*(?:vevo|official|oficial|tv|channel|canal|music|records|\s-\s*topic)$")
LABEL = pat(r"(?i)\b(?:vevo|records|recordings|music|musica|entertainment|channel|official|tv|label|productions|warner|sony|universal|emi|pwl)\b")
DASH_OR_GAP = pat(r"\s+[-–—]\s*|\s*[-–—]\s+|\s{2,}")
DASH_SPLIT = pat(r"\s[-–—]|[-–—]\s")
VERSION_WORD = pat(r"(?i)^[\p{L} ]{0,20}\bver(?:\.|sion)?\.?$")
FILE_TRACK_NO = pat(r"^\d{1,3}\s*[-._)]")
CLASSICAL = regex.compile((r"(?i)\b(?:symphon\w*|sinfon\w*|concert\w*|konzert\w*|concierto|sonat\w*|suite|ballade|nocturne|"
                           r"pr[eé]lud\w*|etude|[ée]tude|waltz|vals|walzer|requiem|r[eé]quiem|overture|ouverture|"
                           r"obertura|op[eé]ra|caprice|capricho|impromptu|quartet\w*|cuarteto|toccata|bolero|firebird|mass|"
                           r"misa|messe|cantata|oratori\w*|aria|dance|danza|tanz|piano|violin|cello|orchest\w*|philharmoni\w*|"
                           r"bwv|kv)\b|\b(?:op|no|nº)\.?\s*\d").replace(r"\w", f"[{W}]").replace(r"\s", f"[{WS}]")
                          .replace(r"\b", B), regex.V0)
VIDEO_SUFFIX = pat(r"(?i)\s+(?:official\s+music\s+video|official\s+video|official\s+audio|official\s+lyric\s+video|lyric\s+video|lyrics?|tiktok\s+song|con\s+letra|letra|videoclip|video\s+oficial|audio\s+oficial)\b")


def is_noise_text(t):
    f = fold_text(t)
    if not f or f in NOISE_SET or YEAR_TEXT.search(f):
        return True
    return all(w in NOISE_WORDS or (w.isascii() and w.isdigit()) for w in f.split(" "))


def sub_all(p, f, s):
    # Non-overlapping matches left to right; after an empty match one character is copied.
    out, pos, copied = [], 0, 0
    while pos <= len(s):
        m = p.search(s, pos)
        if not m:
            break
        out.append(s[copied:m.start()])
        out.append(f(m))
        copied = m.end()
        if m.start() == m.end():
            if m.end() >= len(s):
                break
            out.append(s[m.end()])
            copied = pos = m.end() + 1
        else:
            pos = m.end()
    out.append(s[copied:])
    return "".join(out)


def unglue_words(s):
    s = sub_all(CAMEL, lambda m: " ", s)
    s = sub_all(CAPS_RUN, lambda m: m.group(1) if m.group(1) == m.group(2) else m.group(1) + " ", s)
    return sub_all(GLUED, lambda m: " " + m.group(0), s)


def strip_set(s, chars):
    while s and s[0] in chars:
        s = s[1:]
    while s and s[-1] in chars:
        s = s[:-1]
    return s


def clean_raw_title(t):
    if t is None or not strip_ws(t):
        return None
    s = VIDEO_ID.sub("", t)
    s = unglue_words(s).replace("_", " ")
    s = KARAOKE.sub("", s, count=1)
    s = AUDIO_EXT.sub("", s, count=1)
    s = VIDEO_ID.sub("", s)
    for _ in range(3):
        s = BRACKET_WIDE.sub(lambda m: "" if is_noise_text(m.group(1)) else m.group(0), s)
    for _ in range(4):
        before = s
        s = TRAILING_DASH.sub("", s, count=1)
        s = NOISE_TAIL.sub("", s, count=1)
        s = DASHED_NOISE_TAIL.sub("", s, count=1)
        if s == before:
            break
    s = TRACK_NO_PREFIX.sub("", s, count=1)
    s = MULTI_SPACE.sub("  ", s)
    s = strip_ws(strip_set(strip_ws(s), "-–|\"'\u201c\u201d"))
    return s or None


def strip_video_suffix(t):
    if not t:
        return None
    m = VIDEO_SUFFIX.search(t)
    if not m or m.end() >= len(t.rstrip(WS_CHARS)):
        return None
    cut = strip_ws(strip_set(strip_ws(t[:m.start()]), "-–|"))
    return None if not cut or cut == t else cut


def looks_like_junk_artist(a):
    if a is None or not strip_ws(a):
        return False
    t = strip_ws(a)
    if t.lower().endswith("vevo") or LABEL.search(t):
        return True
    if " " in t:
        return False
    return len(t) > 8 and any(regex.match(r"\p{Lowercase}", c) for c in t) and any(c in "0123456789" for c in t)


def clean_artist(a):
    if a is None or not strip_ws(a):
        return None
    s = TOPIC.sub("", strip_ws(a), count=1)
    if s.endswith("VEVO") or s.endswith("vevo"):
        s = strip_ws(sub_all(ASCII_CAMEL, lambda m: " ", s[:-4]))
        return s or None
    s = KARAOKE.sub("", s, count=1)
    if CHANNEL.search(s) and len(s.split(" ")) <= 3:
        return None
    if looks_like_junk_artist(s) or not strip_ws(s):
        return None
    return s


def split_dash(t):
    m = DASH_OR_GAP.search(t)
    if not m:
        return None
    left, right = strip_ws(t[:m.start()]), strip_ws(t[m.end():])
    return (left, right) if left and right else None


def reject_work_artist(a):
    if a is None or len(a) > 60 or CLASSICAL.search(a):
        return None
    return a


def guess_split(left, right):
    a = reject_work_artist(clean_artist(left))
    ti = clean_raw_title(right)
    if a is not None and ti is not None and not is_noise_text(ti) and not VERSION_WORD.search(ti):
        return (ti, a)
    return None


def parse_filename(name, tag):
    t = clean_raw_title(tag) if tag is not None else None
    if t is not None:
        sp = split_dash(t)
        if sp is None or not DASH_SPLIT.search(t):
            return (t, None)
        return guess_split(*sp) or (t, None)
    dot = name.rfind(".")
    stem = name[:dot] if dot > 0 else name
    stem = strip_ws(stem) or name
    c = clean_raw_title(stem)
    if c is None:
        return None
    if " " not in c and "-" in c:
        s = c.replace("-", " ")
        s2 = strip_ws(clean_raw_title(s) or s)
        return ((s2[:1].upper() + s2[1:]) if s2 else s2, None)
    if FILE_TRACK_NO.search(stem):
        return (c, None)
    sp = split_dash(c)
    if sp is None:
        return (c, None)
    return guess_split(*sp) or (c, None)


ABSENT = object()


def opt(x):
    return ABSENT if x is None else x


def clean_expected(text):
    pf = parse_filename(text, None)
    pt = parse_filename("x.mp3", text)
    return [opt(clean_raw_title(text)), opt(clean_artist(text)), "1" if looks_like_junk_artist(text) else "0",
            "1" if is_noise_text(text) else "0", opt(strip_video_suffix(text)),
            opt(None if pf is None else pf[0]), opt(None if pf is None else pf[1]),
            opt(None if pt is None else pt[0]), opt(None if pt is None else pt[1])]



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


def field(x):
    return "\\-" if x is ABSENT else escape(x)  # \- stands for an absent value


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:] == ["check-clean"]:
        bad = 0
        for n, line in enumerate(open(os.path.join(here, "clean_cases.tsv"), encoding="utf-8"), 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            got = [field(x) for x in clean_expected(unescape(fields[0]))]
            if got != fields[1:]:
                bad += 1
                print(f"line {n}: {fields[0]!r}\n  file {fields[1:]}\n  here {got}")
        print("disagreements:", bad)
    elif sys.argv[1:] == ["fill-clean"]:
        for line in sys.stdin:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                print(line)
                continue
            text = unescape(line)
            print("\t".join([escape(text)] + [field(x) for x in clean_expected(text)]))
    elif sys.argv[1:] == ["check"]:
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
