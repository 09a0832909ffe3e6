/*
 * Wraps PCRE2 behind the Regex class: the constructor rewrites the pattern's shorthand classes and
 * compiles it, and the searches run the compiled code with buffers owned by the calling thread.
 * The public calls check the text for valid UTF-8, then go through search_valid, which turns the
 * engine's return code into a match, no match or RegexLimit. The replace and split loops call
 * search_valid repeatedly on the same text, passing a moving start offset so that look-behind
 * still sees what came before.
 */
#include "base/text/regex.hpp"

// Has to come before the include: it makes the unsuffixed pcre2 names stand for the 8-bit library,
// which reads UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace quorvel::text {

namespace {

// White_Space, as a class body.
constexpr std::string_view kSpaceBody =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// Word characters: Alphabetic, marks, decimal digits, connector punctuation, join controls.
// (The engine's own \w would take every number and miss marks.)
constexpr std::string_view kWordBody = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

// A search that passes this limit comes back with an error code other than PCRE2_ERROR_NOMATCH,
// which search_valid reports as RegexLimit.
constexpr uint32_t kStepLimit = 1000000;

// Each thread gets its own JIT stack, larger than the default, so a long text does not end a
// search early; the step limit still bounds the work.
struct JitStack {
    // Starts at 32 KiB and may grow to 4 MiB. One stack must not serve two matches at once, hence
    // one per thread.
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    ~JitStack() { pcre2_jit_stack_free(stack); }
};

// The engine calls this on the thread that is matching, so the one shared match context still
// leads each thread to its own stack.
pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local JitStack s;
    return s.stack;
}

// Filled in completely before the static is set and not changed afterwards, which lets threads
// share it. It is kept for the life of the process.
pcre2_match_context* match_context() {
    static pcre2_match_context* ctx = [] {
        auto* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, kStepLimit);
        pcre2_jit_stack_assign(c, thread_jit_stack, nullptr);
        return c;
    }();
    return ctx;
}

// Room for 32 offset pairs: the whole match and 31 groups. search_valid allocates separately for a
// pattern with more.
struct MatchData {
    pcre2_match_data* md = pcre2_match_data_create(32, nullptr);
    ~MatchData() { pcre2_match_data_free(md); }
};

// The next search on this thread overwrites this buffer. That is why search_valid copies the
// offsets into a RegexMatch: a callback given to replace_all_with may run searches of its own.
pcre2_match_data* thread_match_data() {
    thread_local MatchData data;
    return data.md;
}

}  // namespace

// Reads the pattern once from left to right, tracking whether it is inside a bracketed class,
// since a shorthand needs its own brackets outside a class and must go without them inside: "\s"
// becomes "[...]", but in "[\s,]" just the body is inserted.
std::string translate_pattern(std::string_view p) {
    std::string word_class = "[" + std::string(kWordBody) + "]";
    std::string out;
    out.reserve(p.size() * 2);
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        // The backslash and the next character are taken together, so an escaped "\[" or "\]" does
        // not open or close a class.
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            ++i;
            if (e == 's') {
                if (in_class)
                    out += kSpaceBody;
                else
                    out += "[" + std::string(kSpaceBody) + "]";
            } else if (e == 'w') {
                if (in_class)
                    out += kWordBody;
                else
                    out += word_class;
            } else if (e == 'b' && !in_class) {
                // A boundary has a word character on exactly one side. Inside a class "\b" means
                // backspace, so there it is left alone.
                out +=
                    "(?:(?<=" + word_class + ")(?!" + word_class + ")|(?<!" + word_class + ")(?=" + word_class + "))";
            } else if (e == 'B' && !in_class) {
                out +=
                    "(?:(?<=" + word_class + ")(?=" + word_class + ")|(?<!" + word_class + ")(?!" + word_class + "))";
            } else if (e == 'S') {
                // Inside a class a negated bracket list cannot be nested, so the negated property
                // is used instead.
                if (in_class)
                    out += "\\P{White_Space}";
                else
                    out += "[^" + std::string(kSpaceBody) + "]";
            } else if (e == 'W' && !in_class) {
                out += "[^" + std::string(kWordBody) + "]";
            } else {
                // Other escapes, such as "\d" and "\p", keep the engine's meaning.
                out.push_back(c);
                out.push_back(e);
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out.push_back(c);
            // A "]" directly after "[" or "[^" is a literal member. Copying it here keeps the
            // check below from ending the class too early.
            if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
            if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out.push_back(c);
    }
    return out;
}

// Gives no value both for an index past the last group and for a group that took no part in the
// match. The subject must be the text that was searched, and the view points into it.
std::optional<std::string_view> RegexMatch::group(std::string_view subject, size_t i) const {
    if (i >= groups.size() || !groups[i]) return std::nullopt;
    return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Regex::Regex(std::string pattern, RegexKind kind) : pattern_(std::move(pattern)) {
    std::string translated = translate_pattern(pattern_);
    auto* cctx = pcre2_compile_context_create(nullptr);
    // With LF as the newline, "." stops at a line feed but matches a carriage return.
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(cctx, PCRE2_BSR_UNICODE);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes "$" match at the very end of the text and not before a final line
    // feed.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, cctx);
    pcre2_compile_context_free(cctx);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        std::fprintf(stderr, kind == RegexKind::automaton ? "regex %s: %s\n" : "fancy regex %s: %s\n", pattern_.c_str(),
                     reinterpret_cast<const char*>(msg));
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    // One more than the captures, for group 0, the whole match.
    groups_ = captures + 1;
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::expected<std::optional<RegexMatch>, RegexLimit> Regex::search(std::string_view text, size_t start) const {
    // The engine needs well-formed UTF-8; ill-formed text never matches.
    if (!is_valid_utf8(text)) return std::optional<RegexMatch>{};
    return search_valid(text, start);
}

// The caller must have checked the text and must pass a start on a character boundary:
// PCRE2_NO_UTF_CHECK makes the engine skip both checks, and its behaviour is undefined otherwise.
std::expected<std::optional<RegexMatch>, RegexLimit> Regex::search_valid(std::string_view text, size_t start) const {
    if (start > text.size()) return std::optional<RegexMatch>{};
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = groups_ <= 32 ? thread_match_data() : nullptr;
    pcre2_match_data* own = nullptr;
    if (!md) md = own = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, PCRE2_NO_UTF_CHECK, md,
                         match_context());
    std::expected<std::optional<RegexMatch>, RegexLimit> result = std::optional<RegexMatch>{};
    if (rc >= 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        RegexMatch m;
        m.groups.resize(groups_);
        uint32_t pairs = pcre2_get_ovector_count(md);
        for (size_t g = 0; g < groups_ && g < pairs; ++g) {
            // Unset groups keep their empty optional, so they differ from groups that matched an
            // empty text.
            if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = std::pair<size_t, size_t>(ov[2 * g], ov[2 * g + 1]);
        }
        result = std::optional<RegexMatch>(std::move(m));
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        // Every error besides "no match" ends up here, an exhausted JIT stack as well as the step
        // limit.
        result = std::unexpected(RegexLimit{});
    }
    if (own) pcre2_match_data_free(own);
    return result;
}

std::optional<RegexMatch> Regex::find(std::string_view text) const {
    auto r = search(text);
    if (!r) return std::nullopt;
    return *r;
}

bool Regex::is_match(std::string_view text) const { return find(text).has_value(); }

// The replacement is inserted as it stands; "$1" or a backslash in it has no special meaning.
std::string Regex::replace_first(std::string_view text, std::string_view with) const {
    auto m = find(text);
    if (!m) return std::string(text);
    std::string out(text.substr(0, m->begin()));
    out += with;
    out += text.substr(m->end());
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view with) const {
    return replace_all_with(text, [&](std::string_view, const RegexMatch&) { return std::string(with); });
}

std::string Regex::replace_all_with(std::string_view text,
                                    const std::function<std::string(std::string_view, const RegexMatch&)>& f) const {
    // Checked once here, so that the loop can use search_valid without scanning the whole text
    // again for each match.
    if (!is_valid_utf8(text)) return std::string(text);
    std::string out;
    size_t copied = 0;  // bytes of text already written or replaced
    size_t pos = 0;     // where the next search starts
    while (pos <= text.size()) {
        auto r = search_valid(text, pos);
        if (!r || !*r) break;
        const RegexMatch& m = **r;
        out.append(text.substr(copied, m.begin() - copied));
        out += f(text, m);
        copied = m.end();
        // Searching again from the same place would find the same empty match forever. With
        // camel_boundary_re and a space, "loveSong" matches at 4: "love", the space and "S" are
        // written, and the scan goes on from 5, giving "love Song".
        if (m.empty()) {
            if (m.end() >= text.size()) break;
            size_t len = code_point_length(text, m.end());
            out.append(text.substr(m.end(), len));
            copied = m.end() + len;
            pos = copied;
        } else {
            pos = m.end();
        }
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

// Pieces are views into the text, which must outlive them. Empty pieces are kept, so a separator
// at the start gives an empty first piece, and a text without a match comes back as one piece.
std::vector<std::string_view> Regex::split(std::string_view text) const {
    if (!is_valid_utf8(text)) return {text};
    std::vector<std::string_view> parts;
    size_t last = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto r = search_valid(text, pos);
        if (!r || !*r) break;
        const RegexMatch& m = **r;
        parts.push_back(text.substr(last, m.begin() - last));
        last = m.end();
        if (m.empty()) {
            if (m.end() >= text.size()) break;
            // Just the search position moves past the character; last stays, so the character
            // opens the next piece. Splitting "loveSong" at camel_boundary_re gives "love" and
            // "Song".
            pos = m.end() + code_point_length(text, m.end());
        } else {
            pos = m.end();
        }
    }
    parts.push_back(text.substr(last));
    return parts;
}

}  // namespace quorvel::text
