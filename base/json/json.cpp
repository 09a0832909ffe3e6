/*
 * Reads JSON text into a tree of values and writes such trees, or single values, back as text.
 * Parsing runs a recursive reader over the input; it gathers the elements of open containers on
 * shared lists and moves them into a container of the right size once its closing bracket is read.
 * Members of parsed objects live in reference-counted chunks, which outlast the parse for as long
 * as a block in them does. The first error stops a read and keeps its place in the text. The value
 * helpers at the end check ready-made trees with the same error wording.
 */
#include "base/json/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace quorvel::json {

// ---------------------------------------------------------------------------------------------
// Number text

namespace {

// Lays out the shortest digits of a finite value: plain decimals for moderate exponents (with
// ".0" on whole numbers), "1e30"/"1.5e-7" beyond them.
size_t layout_shortest(char* out, bool negative, const char* digits, int length, int kk, bool f32) {
    // The value is 0.DIGITS times ten to the kk, so kk is where the decimal point falls, counted
    // from the first digit. A double stays in plain form for kk from -4 to 16: 1e15 prints as
    // 1000000000000000.0 and 1e16 as 1e16. A float does so for kk from -5 to 13.
    const int hi = f32 ? 13 : 16;
    const int lo = f32 ? -6 : -5;
    char* o = out;
    if (negative) *o++ = '-';
    // How many zeros the digits lack to reach the decimal point; negative when some digits lie
    // behind it. For 1200 the digits are 12 and kk is 4, so two zeros and then ".0" follow.
    const int k = kk - length;
    if (0 <= k && kk <= hi) {
        std::memcpy(o, digits, length);
        o += length;
        for (int i = length; i < kk; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else if (0 < kk && kk <= hi) {
        // The point falls inside the digits: 125 with kk 2 becomes 12.5.
        std::memcpy(o, digits, kk);
        o += kk;
        *o++ = '.';
        std::memcpy(o, digits + kk, length - kk);
        o += length - kk;
    } else if (lo < kk && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        // The value is below 0.1 or has its first digit right behind the point: 15 with kk -2
        // becomes 0.0015.
        for (int i = 0; i < -kk; ++i) *o++ = '0';
        std::memcpy(o, digits, length);
        o += length;
    } else {
        *o++ = digits[0];
        // A single digit gets no point, which gives 1e30 rather than 1.e30.
        if (length > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, length - 1);
            o += length - 1;
        }
        *o++ = 'e';
        // The exponent counts from behind the first digit, hence one less than kk. For 1.5e-7, kk
        // is -6 and -7 is written; to_chars adds no plus sign to a positive one.
        auto r = std::to_chars(o, o + 8, kk - 1);
        o = r.ptr;
    }
    return static_cast<size_t>(o - out);
}

// Writes a finite number into a buffer that the caller supplies; the callers here give 40 bytes
// and deal with NaN and infinity first. The digits are the fewest that read back as the same F, so
// 0.1f comes out as 0.1 and not as the longer digits of its value as a double.
template <class F>
size_t format_number(char* out, F v) {
    constexpr bool f32 = sizeof(F) == 4;
    // Both zeros compare equal to 0, so the sign bit decides; this keeps -0.0 apart from 0.0 in
    // the text.
    if (v == 0) {
        if (std::signbit(v)) {
            std::memcpy(out, "-0.0", 4);
            return 4;
        }
        std::memcpy(out, "0.0", 3);
        return 3;
    }
    char tmp[64];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    const char* p = tmp;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    char digits[32];
    int length = 0;
    // Collects the digits without the point: 1.25e+02 leaves 125 here and an exponent of 2, which
    // the layout gets as kk 3 and prints as 125.0.
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') digits[length++] = *p;
        ++p;
    }
    int exp = 0;
    if (p < r.ptr) {
        ++p;
        // from_chars takes a minus sign but not a plus sign, so the plus has to be stepped over.
        if (*p == '+') ++p;
        std::from_chars(p, r.ptr, exp);
    }
    while (length > 1 && digits[length - 1] == '0') --length;
    return layout_shortest(out, negative, digits, length, exp + 1, f32);
}

void append_double(std::string& out, double d) {
    // JSON has no spelling for NaN or the infinities, so they are written as null and do not read
    // back as numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[40];
    out.append(buf, format_number(buf, d));
}

void append_float(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buf[40];
    out.append(buf, format_number(buf, f));
}

// For error messages, not for JSON: NaN and the infinities get names here where append_double
// would write null.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s;
    append_double(s, d);
    return s;
}

// The length of the run at the start of `s` that a JSON string holds as it is: no control
// byte, quote or backslash. Eight bytes are looked at together; a block that may hold one of
// them (the test lets a few others through as well) is looked at byte by byte.
size_t plain_run(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    // The exclusive or turns a byte equal to b into zero, and the subtraction then borrows into
    // that byte's high bit. The result is nonzero when at least one of the eight bytes is b.
    const auto has_byte = [](uint64_t x, uint64_t b) {
        const uint64_t y = x ^ (kOnes * b);
        return (y - kOnes) & ~y & kHighs;
    };
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        // Masking with ~x drops bytes of 0x80 and above from the control-byte test, so UTF-8 text
        // beyond ASCII counts as plain and is copied through unchanged.
        if (((x - kOnes * 0x20) & ~x & kHighs) | has_byte(x, '"') | has_byte(x, '\\')) break;
    }
    // Finds the exact byte within a block that stopped the loop above, and handles the last bytes
    // of the text, fewer than eight.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    return i;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
int utf8_length(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    int n;
    // The range allowed for the second byte is narrowed for four lead bytes: after E0 and F0 to
    // refuse overlong forms, after ED to refuse surrogates, after F4 to refuse code points above
    // U+10FFFF. C0, C1 and F5 upwards are refused as lead bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c == 0xE0)
        n = 3, lo = 0xA0;
    else if (c == 0xED)
        n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
        n = 3;
    else if (c == 0xF0)
        n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        n = 4;
    else if (c == 0xF4)
        n = 4, hi = 0x8F;
    else
        return 0;
    // A sequence cut off by the end of the text also gives 0, so it is reported as invalid Unicode
    // and not as an unexpected end.
    if (end - p < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number of at most 19 digits and an exponent of at most three: its value when that is one
// correctly rounded operation away (digits below 2^53 times or over a power of ten that is
// exact, 1e22 at most), as most numbers in documents are; false to leave it to the full
// conversion. The text is well formed (lexed already).
bool exact_decimal(const char* q, const char* end, bool negative, double& out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Digits on both sides of the point go into one integer, and exp10 remembers the shift: 12.5
    // gives 125 and -1, then 125 / 10. With 12.5e3 the exponents add up to 2, and 125 * 100 is
    // 12500.
    uint64_t digits = 0;
    int count = 0, exp10 = 0;
    for (; q < end && is_digit(*q); ++q, ++count) digits = digits * 10 + static_cast<unsigned>(*q - '0');
    if (q < end && *q == '.')
        for (++q; q < end && is_digit(*q); ++q, ++count, --exp10)
            digits = digits * 10 + static_cast<unsigned>(*q - '0');
    // The sum may have wrapped around by now, which does no harm as it is dropped here. Nineteen
    // digits fit in 64 bits whatever they are. Leading zeros count too, so some short values go
    // the long way.
    if (count > 19) return false;
    if (q < end) {  // 'e' or 'E'
        ++q;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        if (end - q > 3) return false;
        int e = 0;
        for (; q < end; ++q) e = e * 10 + (*q - '0');
        exp10 += eneg ? -e : e;
    }
    // Up to 2^53 the conversion to double is exact, which leaves the one multiplication or
    // division below as the single rounding. A larger integer could be rounded twice and end up
    // one step off.
    if (digits > (uint64_t(1) << 53)) return false;
    double d = static_cast<double>(digits);
    if (exp10 < 0) {
        if (exp10 < -22) return false;
        d /= kPowers[-exp10];
    } else {
        if (exp10 > 22) return false;
        d *= kPowers[exp10];
    }
    // The sign is applied last, so -0.0 keeps its sign: the digits are 0 and the negation gives
    // negative zero.
    out = negative ? -d : d;
    return true;
}

// The end of the run of bytes a string holds as they are (printable ASCII other than '"' and
// '\\'): eight at a time while they last, then one by one.
const char* plain_run_end(const char* q, const char* end) {
    // Unlike plain_run, this also stops at bytes of 0x80 and above, because scan_string has to
    // validate UTF-8 sequences. It is called again behind such a sequence and then goes back to
    // eight bytes at a time.
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - q >= 8) {
        uint64_t x;
        std::memcpy(&x, q, 8);
        const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        // A byte's high bit ends up set where it is zero in `quote`/`backslash`, is below 0x20,
        // or is 0x80 and above.
        const uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | (x - ones * 0x20) | x;
        if (special & highs) break;
        q += 8;
    }
    while (q < end) {
        const unsigned char ch = static_cast<unsigned char>(*q);
        if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
        ++q;
    }
    return q;
}

}  // namespace

std::string format_double(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

// Works on the float itself: 0.1f gives 0.1, where widening it first and calling format_double
// would give 0.10000000149011612.
std::string format_float(float f) {
    std::string s;
    append_float(s, f);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Container blocks

namespace detail {

// The header at the start of a chunk, with the blocks behind it. The chunk has no single owner:
// the arena and each live block hold it once, and whoever lets go last frees it. Parsed values can
// therefore outlive the parser and be destroyed in any order.
struct TreeChunk {
    std::atomic<size_t> holds;  // blocks alive, plus one while its arena still carves from it
    size_t bytes;               // from this header on
    void* allocation;           // where the chunk's allocation starts, at or before the header
    bool huge;                  // aligned to a huge page and asked for in huge pages
};

namespace {

// In front of each block stands a pointer to its chunk, or null for a block from the ordinary
// heap. It is how tree_deallocate tells the two apart.
constexpr size_t kBlockHeader = sizeof(TreeChunk*);
constexpr size_t kHugePage = size_t(2) << 20;
constexpr uintptr_t kPage = 4096;
// The blocks of the containers of a document of records take about three and a half times
// its text; a chunk is only address space until a block is carved from it.
constexpr size_t kChunkPerTextByte = 4;
constexpr size_t kSmallestChunk = 256;
// The allocator serves a size it has once given back from its heap, hot, up to 32 MiB (it maps
// larger ones anew each time, page faults and all): chunks stay below that.
constexpr size_t kLargestChunk = size_t(16) << 20;
constexpr size_t kHeapChunk = size_t(64) << 10;  // below the allocator's first mapping size

TreeChunk* new_chunk(size_t bytes) {
    const bool huge = bytes >= kHugePage;
    void* allocation;
    char* start;
    if (huge) {
        // Aligned by hand in an allocation a huge page longer (the slack is never touched):
        // the allocator then sees an ordinary size, and serves it again from its heap once it
        // has been given back, where an aligned allocation would be mapped anew every time.
        bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        // Rounding the start up to a 2 MiB boundary skips at most one byte less than 2 MiB, so the
        // extra huge page leaves room for all of the rounded size behind it.
        allocation = ::operator new(bytes + kHugePage);
        start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(allocation) + kHugePage - 1) & ~(kHugePage - 1));
        // A page fault costs about as much as filling the page; a huge page takes 512 of them
        // at once. Only advice: without it the chunk works the same.
        ::madvise(start, bytes, MADV_HUGEPAGE);
    } else {
        allocation = ::operator new(bytes);
        start = static_cast<char*>(allocation);
    }
    // The count starts at one for the arena itself, so the chunk cannot be freed between two
    // blocks while the arena still carves from it, even if all earlier blocks are gone.
    return ::new (start) TreeChunk{{1}, bytes, allocation, huge};
}

void release(TreeChunk* c) noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last hold. The
    // acquire and release ordering makes what other threads did with their blocks happen before
    // the chunk is freed.
    if (c->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read before the destructor runs, as the field lies in the chunk that is about to go. For a
    // huge chunk it differs from the header's address.
    void* allocation = c->allocation;
    c->~TreeChunk();
    ::operator delete(allocation);
}

}  // namespace

// The chunks of one parse: blocks are carved from the newest one in turn; a block that does
// not fit opens the next chunk, a huge one as large as all before it together, a small one as
// large as the last.
class TreeArena {
public:
    explicit TreeArena(size_t text_size) : text_size_(text_size) {}
    // Gives up only the arena's own hold. Blocks still in use keep their chunks, which is why
    // parse can return a value after its arena is gone. Without any block there is no chunk to
    // release.
    ~TreeArena() {
        if (!chunk_) return;
        give_back_tail();
        release(chunk_);
    }
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;

    // `bytes`: the header included, a multiple of the header's size.
    void* allocate(size_t bytes) {
        // Both pointers start as null, so the first call finds no room and opens the first chunk;
        // the constructor allocates nothing.
        if (static_cast<size_t>(end_ - next_) < bytes) open(bytes);
        char* block = next_;
        next_ += bytes;
        // Relaxed order is enough for adding a hold: the arena's own hold keeps the count above
        // zero meanwhile.
        chunk_->holds.fetch_add(1, std::memory_order_relaxed);
        *reinterpret_cast<TreeChunk**>(block) = chunk_;
        return block + kBlockHeader;
    }

private:
    void open(size_t bytes) {
        // The chunk header rounded up to a multiple of the block header, so that the first block,
        // and with it the later ones, starts aligned to that size.
        constexpr size_t head = (sizeof(TreeChunk) + kBlockHeader - 1) / kBlockHeader * kBlockHeader;
        // The first chunk is sized by the text, a huge chunk's successor by the sum of all so far,
        // a small one's by its own size. A text of 1 MiB gives chunks of 4, 4, 8 and 16 MiB, and
        // 16 MiB from then on, if no single block needs more.
        size_t want = !chunk_        ? std::max(text_size_ * kChunkPerTextByte, kSmallestChunk)
                      : chunk_->huge ? carved_
                                     : chunk_->bytes;
        // Below huge pages, chunks come from the heap, where pages freed a moment ago (a text's
        // own buffer as it grew) are hot and can be had again: a mapping of its own would be
        // all fresh pages.
        if (want < kHugePage) want = std::min(want, kHeapChunk);
        // The cap comes first and the block's need second, so a block larger than the cap still
        // gets a chunk that holds it.
        want = std::max(std::min(want, kLargestChunk), head + bytes);
        // Allocated before the old chunk is given up: if this throws, the arena still points at a
        // chunk it holds.
        TreeChunk* c = new_chunk(want);
        if (chunk_) {
            // Works on next_ and end_ of the old chunk, so it must run before they are set to the
            // new one, and before release, which may free that chunk.
            give_back_tail();
            release(chunk_);
        }
        chunk_ = c;
        carved_ += c->bytes;
        next_ = reinterpret_cast<char*>(c) + head;
        end_ = reinterpret_cast<char*>(c) + c->bytes;
    }

    // No block is carved after the current one: the pages past it go back, including those of
    // a huge page the last block only began (a small chunk's pages past it are never touched).
    void give_back_tail() {
        if (!chunk_->huge) return;
        // Rounded up to a whole page, since the page in which the last block ends must stay. If
        // carving stopped 5000 bytes into the chunk, pages are given back from byte 8192 on.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(next_) + kPage - 1) & ~(kPage - 1);
        const uintptr_t to = reinterpret_cast<uintptr_t>(end_);
        if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }

    TreeChunk* chunk_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    // The length of the text being parsed, used to size the first chunk.
    size_t text_size_;
    size_t carved_ = 0;  // bytes of all chunks so far
};

namespace {
// The arena that blocks come from on this thread just now: set only while a parser makes the
// final block of a container.
thread_local TreeArena* t_carving = nullptr;

// Directs tree_allocate to an arena for one scope and clears the setting even when the allocation
// throws. It sets null on leaving rather than the previous arena, so these scopes must not be
// nested. A null arena leaves allocation on the heap.
struct Carving {
    explicit Carving(TreeArena* a) { t_carving = a; }
    ~Carving() { t_carving = nullptr; }
};
}  // namespace

void* tree_allocate(size_t bytes) {
    // Rounds up to whole headers and adds one for the chunk pointer: with 8-byte pointers, a
    // request for 20 bytes takes 24 + 8 = 32.
    bytes = (bytes + kBlockHeader - 1) / kBlockHeader * kBlockHeader + kBlockHeader;
    if (TreeArena* a = t_carving) return a->allocate(bytes);
    void* mem = ::operator new(bytes);
    *static_cast<TreeChunk**>(mem) = nullptr;
    return static_cast<char*>(mem) + kBlockHeader;
}

// Finds the chunk through the block's own header and not through t_carving, so a block can be
// freed on another thread and long after the parse. The argument must come from tree_allocate, or
// the bytes in front of it mean nothing.
void tree_deallocate(void* block) noexcept {
    char* mem = static_cast<char*>(block) - kBlockHeader;
    if (TreeChunk* c = *reinterpret_cast<TreeChunk**>(mem))
        release(c);
    else
        ::operator delete(mem);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<value_type> init) {
    // Members are emplaced one at a time rather than copied as a list, because m_ has to be in key
    // order whatever order the initializer has.
    m_.reserve(init.size());
    for (const auto& m : init) emplace(m.first, m.second);
}

// Binary search, which relies on m_ being sorted by key. The result is the first member whose key
// is not less than the one sought: it may be the end or a different key, so a lookup still has to
// compare.
Object::iterator Object::position(std::string_view key) {
    return std::lower_bound(m_.begin(), m_.end(), key,
                            [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

Value& Object::at(std::string_view key) {
    auto it = find(key);
    if (it == m_.end()) throw std::out_of_range("json::Object::at: no member `" + std::string(key) + "`");
    return it->second;
}

// Shares the lookup and the exception of the other overload; the cast changes nothing in the
// object, and the result is const again.
const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

// Returns how many members were removed, 0 or 1. The members behind it move up, so the key order
// holds, but iterators and references to them no longer fit.
size_t Object::erase(std::string_view key) {
    auto it = find(key);
    if (it == m_.end()) return 0;
    m_.erase(it);
    return 1;
}

// Comparing member by member is enough because both sides are sorted by key: the order in which
// members were written in the text makes no difference.
bool Object::operator==(const Object& o) const { return m_ == o.m_; }

// ---------------------------------------------------------------------------------------------
// Value

double Value::as_double() const {
    // Anything that is not a number gives 0, so a caller that must tell the two apart checks
    // is_number first, as value_double does. Integers beyond 2^53 may be rounded.
    switch (kind()) {
        case Kind::Int: return static_cast<double>(as_negative());
        case Kind::Uint: return static_cast<double>(as_unsigned());
        case Kind::Float: return as_float();
        default: return 0;
    }
}

// Null means either that this is not an object or that the member is missing. A member whose value
// is JSON null gives a pointer to that null value.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    // A null value turns into an empty object first, so a tree can be built by assigning to
    // members of a fresh Value.
    if (is_null()) v_ = Object{};
    return as_object()[key];
}

void Value::push_back(Value v) {
    if (is_null()) v_ = Array{};
    as_array().push_back(std::move(v));
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::grow(size_t n) {
    // Room a piece at a time, an eighth of the text (at least 256 bytes): the resize fills it with
    // zeros, and what is never written stays small, also in room reserved beforehand.
    const size_t need = len_ + n;
    // out_ is kept longer than the text, and len_ marks where the text ends. With 800 bytes
    // written and 10 needed, the size becomes 800 + 256 = 1056; with 8000 written, 8000 + 1000 =
    // 9000.
    size_t size = std::max(need, len_ + std::max<size_t>(256, len_ / 8));
    // While the need fits the capacity, the size is held to it, so that the spare room alone does
    // not cause a reallocation.
    if (need <= out_.capacity()) size = std::min(size, out_.capacity());
    out_.resize(size);
}

// A JSON string with only the escapes the wire form allows.
void Writer::put_escaped(std::string_view s) {
    size_t plain = plain_run(s);
    // Most strings need no escape, so they go out with both quotes in one piece of room.
    if (plain == s.size()) {
        char* p = room(s.size() + 2);
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        len_ += s.size() + 2;
        return;
    }
    put('"');
    // Alternates between a run copied as it is and one escaped byte, measuring the next run each
    // time round. An empty run is fine, so two escapes in a row need no special case.
    for (;; plain = plain_run(s)) {
        put(s.data(), plain);
        if (plain == s.size()) break;
        const auto c = static_cast<unsigned char>(s[plain]);
        switch (c) {
            case '"': put("\\\"", 2); break;
            case '\\': put("\\\\", 2); break;
            case '\b': put("\\b", 2); break;
            case '\t': put("\\t", 2); break;
            case '\n': put("\\n", 2); break;
            case '\f': put("\\f", 2); break;
            case '\r': put("\\r", 2); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex_lower_digit(c >> 4), hex_lower_digit(c)};
                put(u, 6);
            }
        }
        s.remove_prefix(plain + 1);
    }
    put('"');
}

void Writer::newline_indent() {
    // The number of open containers gives the depth, two spaces for each. The closing methods
    // remove their container first, so that its bracket lines up with the line that opened it.
    const size_t indent = has_items_.size() * 2;
    char* p = room(indent + 1);
    p[0] = '\n';
    std::memset(p + 1, ' ', indent);
    len_ += indent + 1;
}

// Each value and opening bracket passes through here first. Behind a key the separator is already
// written, so just the flag is cleared. Otherwise the value is an element of the innermost
// container and takes a comma if it is not the first; at top level nothing is written.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) put(',');
        has_items_.back() = 1;
        if (style_ == Style::Pretty) newline_indent();
    }
}

void Writer::null() {
    before_value();
    put("null", 4);
}

void Writer::boolean(bool b) {
    before_value();
    if (b)
        put("true", 4);
    else
        put("false", 5);
}

void Writer::integer(int64_t i) {
    before_value();
    // The digits go straight into the output, and the length follows from where to_chars stopped.
    // The longest, -9223372036854775808, has 20 characters.
    char* p = room(24);
    len_ = static_cast<size_t>(std::to_chars(p, p + 24, i).ptr - out_.data());
}

void Writer::unsigned_integer(uint64_t u) {
    before_value();
    char* p = room(24);
    len_ = static_cast<size_t>(std::to_chars(p, p + 24, u).ptr - out_.data());
}

void Writer::number(double d) {
    before_value();
    if (!std::isfinite(d)) return put("null", 4);
    len_ += format_number(room(40), d);
}

// Kept apart from the double overload so that a float gets its own shortest digits and limits for
// plain decimals, not those of the widened value.
void Writer::number(float f) {
    before_value();
    if (!std::isfinite(f)) return put("null", 4);
    len_ += format_number(room(40), f);
}

void Writer::string(std::string_view s) {
    before_value();
    put_escaped(s);
}

void Writer::begin_object() {
    before_value();
    put('{');
    has_items_.push_back(0);
}

// For keys the caller knows to need no escape: in compact style the key is copied unchecked, so a
// quote or control byte in it would break the text. Other styles go to key(), which comes back
// here for compact style alone, so the two do not call each other for ever.
void Writer::plain_key(std::string_view k) {
    if (style_ != Style::Compact) return key(k);
    bool comma = false;
    if (!has_items_.empty()) {
        comma = has_items_.back();
        has_items_.back() = 1;
    }
    // The separator, the quoted key and the colon in one piece of room.
    char* p = room(k.size() + 4);
    size_t n = 0;
    if (comma) p[n++] = ',';
    p[n++] = '"';
    std::memcpy(p + n, k.data(), k.size());
    n += k.size();
    p[n++] = '"';
    p[n++] = ':';
    len_ += n;
    after_key_ = true;
}

void Writer::key(std::string_view k) {
    if (style_ == Style::Compact && plain_run(k) == k.size()) return plain_key(k);
    // The comma belongs to the key, not to the value that follows. after_key_ tells before_value
    // so; without it the value would get a comma of its own.
    if (!has_items_.empty()) {
        if (has_items_.back()) put(',');
        has_items_.back() = 1;
    }
    if (style_ == Style::Pretty) newline_indent();
    put_escaped(k);
    put(':');
    if (style_ == Style::Pretty) put(' ');
    after_key_ = true;
}

void Writer::end_object() {
    // Remembered before the entry is removed: an empty object stays on one line as {}, and one
    // with members gets its closing brace on a new line at the outer depth.
    bool had = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) has_items_.pop_back();
    if (had && style_ == Style::Pretty) newline_indent();
    put('}');
}

void Writer::begin_array() {
    before_value();
    put('[');
    has_items_.push_back(0);
}

void Writer::end_array() {
    bool had = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) has_items_.pop_back();
    if (had && style_ == Style::Pretty) newline_indent();
    put(']');
}

// Recurses once per nesting level, so the depth of the tree is limited by the call stack. Objects
// come out in their stored order, sorted by key, whatever order they were read in.
void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null(); break;
        case Value::Kind::Bool: boolean(v.as_bool()); break;
        case Value::Kind::Int: integer(v.as_negative()); break;
        case Value::Kind::Uint: unsigned_integer(v.as_unsigned()); break;
        case Value::Kind::Float: number(v.as_float()); break;
        case Value::Kind::String: string(v.as_string()); break;
        case Value::Kind::Array:
            begin_array();
            for (const auto& x : v.as_array()) value(x);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, x] : v.as_object()) {
                key(k);
                value(x);
            }
            end_object();
            break;
    }
}

std::string print(const Value& v, Style style) {
    Writer w(style);
    w.value(v);
    return w.take();
}

// ---------------------------------------------------------------------------------------------
// Text reader

std::string quoted(std::string_view s) {
    Writer w;
    w.string(s);
    return w.take();
}

// For JSON placed inside script source, where older JavaScript engines take U+2028 and U+2029 for
// line ends even within a string. The escapes mean the same to a JSON reader.
std::string script_quoted(std::string_view s) {
    std::string out = quoted(s);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; those bytes come in no other sequence.
    for (size_t at = 0; (at = out.find("\xE2\x80", at)) != std::string::npos;) {
        const unsigned char third = at + 2 < out.size() ? static_cast<unsigned char>(out[at + 2]) : 0;
        if (third != 0xA8 && third != 0xA9) {
            // Another character with the same first two bytes, such as a curly quote, is stepped
            // over. Its third byte cannot start a new match, so going on from there misses
            // nothing.
            at += 2;
            continue;
        }
        out.replace(at, 3, third == 0xA8 ? "\\u2028" : "\\u2029");
        // Steps over the six characters of the escape that replaced the three bytes.
        at += 6;
    }
    return out;
}

namespace {
// The first byte at or after `i` that is not ASCII; the text's size when none is.
size_t next_wide(std::string_view s, size_t i) {
    // Eight bytes at a time: most of what the library shows is ASCII.
    uint64_t x;
    while (i + 8 <= s.size() && (std::memcpy(&x, s.data() + i, 8), (x & 0x8080808080808080ULL) == 0)) i += 8;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}
}  // namespace

std::string ascii_only(std::string json_text) {
    const std::string_view in = json_text;
    size_t i = next_wide(in, 0);
    // Text that is ASCII already goes back as it came, without building a second string.
    if (i == in.size()) return json_text;
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    out.append(in.substr(0, i));
    auto escape = [&](char32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex_lower_digit((unit >> shift) & 0xF));
    };
    while (i < in.size()) {
        const size_t plain = i;
        i = next_wide(in, i);
        out.append(in.substr(plain, i - plain));
        if (i == in.size()) break;
        const char32_t c = next_code_point(in, i);
        if (c < 0x10000) {
            escape(c);
        } else {
            escape(0xD800 + ((c - 0x10000) >> 10));
            escape(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Cuts a JSON array into runs of whole elements without parsing them, and returns where each run
// ends: a comma between elements or the closing bracket. For [1,22,333] and size 2 the result is 5
// and 9. A run is at least size bytes long, except perhaps the last. An empty result means that
// the text is not one complete array; brackets are counted without regard to their kind, and
// elements are not checked.
std::vector<size_t> array_runs(std::string_view text, size_t size) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size() || text[i] != '[') return {};
    std::vector<size_t> ends;
    // A run starts right behind the opening bracket or the comma that ended the run before, and
    // depth 1 is the array itself.
    size_t run = ++i, depth = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // To the string's closing quote: one not escaped by an odd run of backslashes.
            for (++i;; ++i) {
                i = text.find_first_of("\"\\", i);
                if (i == std::string_view::npos) return {};
                if (text[i] == '"') break;
                // Together with the loop's own step this passes the backslash and the byte behind
                // it, so an escaped quote does not end the string.
                ++i;  // the escaped character
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) {
                ends.push_back(i);
                // Behind the closing bracket just blanks may follow; anything else makes the whole
                // result empty.
                while (++i < text.size())
                    if (!blank(text[i])) return {};
                return ends;
            }
        } else if (c == ',' && depth == 1 && i - run >= size) {
            ends.push_back(i);
            run = i + 1;
        }
        ++i;
    }
    return {};
}

// Quotes a string for error messages, not for JSON: NUL becomes \0 and other control bytes take
// braces. Bytes of 0x80 and above are copied as they are.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 16) out.push_back(hex_lower_digit(c >> 4));
                    out.push_back(hex_lower_digit(c));
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

namespace detail {

// The order carries meaning twice: code_text uses the value as an index into its list of texts,
// and fail_code takes everything up to EofValue for an unexpected end. A new code needs its text
// at the same position, and an end-of-text code has to go before Colon.
enum class TextReader::Code : uint8_t {
    EofList,
    EofObject,
    EofString,
    EofValue,
    Colon,
    ListCommaOrEnd,
    ObjectCommaOrEnd,
    Ident,
    Value,
    InvalidEscape,
    InvalidNumber,
    OutOfRange,
    InvalidUnicode,
    ControlChar,
    KeyString,
    LoneSurrogate,
    TrailingComma,
    TrailingChars,
    EndHexEscape,
    Recursion,
};

namespace {
const char* code_text(int code) {
    static const char* const texts[] = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "trailing characters",
        "unexpected end of hex escape",
        "recursion limit exceeded",
    };
    return texts[code];
}

// Paths grow from the inside out, as an error passes through the enclosing readers. Starting with
// c, the segments [2], b and a give [2].c, then b[2].c, then a.b[2].c: no dot goes in front of a
// bracket.
void add_segment(std::string& path, std::string_view seg) {
    if (path.empty()) {
        path = seg;
    } else if (path.front() == '[') {
        path.insert(0, seg);
    } else {
        path.insert(0, ".");
        path.insert(0, seg);
    }
}
}  // namespace

// Skips blanks and shows the next byte without consuming it, so p_ stays on it. At the end of the
// text it returns false, leaves c alone and records no error, as the meaning of the end depends on
// the caller.
bool TextReader::peek_ws(char& c) {
    while (p_ < end_) {
        char ch = *p_;
        if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
            ++p_;
            continue;
        }
        c = ch;
        return true;
    }
    return false;
}

bool TextReader::peek_value(char& c) {
    if (peek_ws(c)) return true;
    fail_code(Code::EofValue, true);
    return false;
}

void TextReader::fail_at(const char* pos, std::string reason, ErrorCategory cat) {
    // The first error stays: callers further out may report again while they unwind, and the
    // innermost reason is the useful one.
    if (failed_) return;
    failed_ = true;
    const char* line_start = begin_;
    uint32_t line = 1;
    // Lines are counted only when an error occurs, by going over the text once more up to its
    // place, so that normal reading need not track them. The column counts bytes, not characters.
    for (const char* q = begin_; q < pos; ++q)
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    error_.line = line;
    error_.column = static_cast<uint32_t>(pos - line_start);
    error_.category = cat;
    // Uses the reason before the line below moves it away.
    error_.message = reason + " at line " + std::to_string(line) + " column " + std::to_string(error_.column);
    error_.reason = std::move(reason);
}

void TextReader::fail(std::string reason, ErrorCategory cat) { fail_at(p_, std::move(reason), cat); }

void TextReader::fail_code(Code code, bool at_peek) {
    // Positions lie just behind the offending byte, so columns count from 1. With at_peek the byte
    // has been looked at but not consumed and one is added; otherwise p_ is past it already. For
    // [1,] the trailing comma error is at column 4, the bracket.
    const char* pos = at_peek ? (p_ < end_ ? p_ + 1 : end_) : p_;
    ErrorCategory cat = code <= Code::EofValue ? ErrorCategory::Eof : ErrorCategory::Syntax;
    fail_at(pos, code_text(static_cast<int>(code)), cat);
}

void TextReader::prepend_key(std::string_view key) { add_segment(error_.path, key); }

void TextReader::prepend_index(size_t i) { add_segment(error_.path, "[" + std::to_string(i) + "]"); }

bool TextReader::enter() {
    // The limit is reached when the counter gets to zero, so a counter of N lets N - 1 containers
    // be open at once. A successful enter needs a matching leave; after a failure the count no
    // longer matters, as reading stops.
    if (--remaining_depth_ == 0) {
        fail_code(Code::Recursion, true);
        return false;
    }
    return true;
}

// The caller has matched and consumed the first letter. What stands behind the word is not looked
// at: in nullx, the x is left for whoever reads on to refuse.
bool TextReader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (p_ == end_) {
            fail_code(Code::EofValue, false);
            return false;
        }
        if (*p_++ != *rest) {
            fail_code(Code::Ident, false);
            return false;
        }
    }
    return true;
}

// Checks a number against JSON's grammar and, when asked to, converts it. Integers keep their full
// precision as Unsigned up to 2^64 - 1 or Negative down to -2^63; everything else becomes a Float.
// p_ ends behind the number, and what follows it is the caller's concern.
bool TextReader::lex_number(Number& n, bool convert) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
        negative = true;
        ++p_;
    }
    if (p_ == end_) {
        fail_code(Code::EofValue, false);
        return false;
    }
    const char* int_start = p_;
    char c = *p_++;
    if (c == '0') {
        // JSON allows no leading zeros: 01 is refused here instead of being read as 0 with a 1
        // left over.
        if (p_ < end_ && is_digit(*p_)) {
            fail_code(Code::InvalidNumber, true);
            return false;
        }
    } else if (c >= '1' && c <= '9') {
        while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
        fail_code(Code::InvalidNumber, false);
        return false;
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        const char* d = p_;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        if (p_ == d) {
            // A point needs a digit behind it. If the text ends there the error is an unexpected
            // end, which tells a cut-off text from a wrong one.
            fail_code(p_ < end_ ? Code::InvalidNumber : Code::EofValue, true);
            return false;
        }
        is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) {
            fail_code(Code::EofValue, false);
            return false;
        }
        if (!is_digit(*p_++)) {
            fail_code(Code::InvalidNumber, false);
            return false;
        }
        while (p_ < end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    // Skipped numbers stop here with n unset; they may therefore be too large for a double without
    // causing an error.
    if (!convert) return true;
    if (!is_float) {
        uint64_t u = 0;
        auto r = std::from_chars(int_start, int_end, u);
        if (r.ec == std::errc()) {
            if (!negative) {
                n.kind = Number::Unsigned;
                n.u = u;
                return true;
            }
            // u is the magnitude without its sign, and 2^63 is the largest that fits. Subtracting
            // from zero in unsigned arithmetic gives the bits of the negative number, for
            // -9223372036854775808 too, whose magnitude int64_t cannot hold.
            if (u != 0 && u <= (uint64_t(1) << 63)) {
                n.kind = Number::Negative;
                n.i = static_cast<int64_t>(0 - u);
                return true;
            }
            // -0 and integers below the signed range are floating-point values.
            n.kind = Number::Float;
            n.d = -static_cast<double>(u);
            return true;
        }
    }
    n.kind = Number::Float;
    // The quick way gets the text without its sign and applies the sign itself; the full
    // conversion below starts at the sign. An integer above 2^64 - 1 comes here as well and loses
    // digits as a double.
    if (exact_decimal(int_start, p_, negative, n.d)) return true;
    auto r = std::from_chars(start, p_, n.d);
    // from_chars reports too large and too small with the same code and leaves the value alone, so
    // the text has to tell which one it was.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero.
        long long digits_before = 0, leading_frac_zeros = 0;
        bool nonzero_int = !(int_end - int_start == 1 && *int_start == '0');
        if (nonzero_int)
            digits_before = int_end - int_start;
        else {
            const char* q = int_end;
            if (q < p_ && *q == '.') {
                ++q;
                while (q < p_ && *q == '0') ++q, ++leading_frac_zeros;
            }
        }
        long long e = 0;
        const char* q = int_end;
        while (q < p_ && *q != 'e' && *q != 'E') ++q;
        if (q < p_) {
            ++q;
            bool eneg = false;
            if (*q == '+' || *q == '-') eneg = *q++ == '-';
            for (; q < p_; ++q) {
                // Stops growing once the exponent has nine digits, which is far beyond any double,
                // so a very long exponent cannot overflow e.
                if (e < 100000000) e = e * 10 + (*q - '0');
            }
            if (eneg) e = -e;
        }
        // Roughly the power of ten of the first nonzero digit; the sign is enough, since values
        // near 1 are not out of range. 1e400 gives 1 + 400, an error; 0.001e-400 gives -400 - 2
        // and reads as zero.
        long long magnitude = nonzero_int ? digits_before + e : e - leading_frac_zeros;
        if (magnitude > 0) {
            fail_code(Code::OutOfRange, false);
            return false;
        }
        n.d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(n.d)) {
        fail_code(Code::OutOfRange, false);
        return false;
    }
    return true;
}

// Reads string contents after the opening quote. With `decode`, the text is checked for
// surrogates and handed out in `view` (pointing into the input or the scratch buffer).
bool TextReader::scan_string(std::string_view* view, bool decode) {
    const char* start = p_;
    // Where the bytes begin that are not yet in the scratch buffer. A string without escapes is
    // never copied, and its view points into the input. At the first escape the bytes so far go
    // into scratch_, and later pieces follow. Such a view holds until the next decoded string
    // reuses the buffer.
    const char* run = p_;
    bool copied = false;
    if (decode) scratch_.clear();
    const char* q = p_;
    for (;;) {
        q = plain_run_end(q, end_);
        if (q == end_) {
            p_ = end_;
            fail_code(Code::EofString, false);
            return false;
        }
        unsigned char ch = static_cast<unsigned char>(*q);
        if (ch >= 0x80) {
            int n =
                utf8_length(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) {
                // Moves one byte into the bad sequence, so that the error's column names its first
                // byte.
                p_ = q + 1;
                fail_code(Code::InvalidUnicode, false);
                return false;
            }
            q += n;
            continue;
        }
        if (ch == '"') {
            if (decode) {
                if (copied) {
                    scratch_.append(run, q);
                    *view = scratch_;
                } else {
                    *view = std::string_view(start, static_cast<size_t>(q - start));
                }
            }
            p_ = q + 1;
            return true;
        }
        if (ch < 0x20) {
            // A decoded string counts the control byte in the column it reports, a skipped one
            // stops before it, so the two columns differ by one.
            p_ = decode ? q + 1 : q;
            fail_code(Code::ControlChar, false);
            return false;
        }
        // Escape.
        if (decode) {
            scratch_.append(run, q);
            copied = true;
        }
        p_ = q + 1;
        if (p_ == end_) {
            fail_code(Code::EofString, false);
            return false;
        }
        char e = *p_++;
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: fail_code(Code::InvalidEscape, false); return false;
        }
        if (simple) {
            if (decode) scratch_.push_back(simple);
        } else {
            auto hex4 = [&](uint32_t& out) {
                if (end_ - p_ < 4) {
                    p_ = end_;
                    fail_code(Code::EofString, false);
                    return false;
                }
                int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
                // Consumes the four bytes before judging them, so an invalid digit is reported
                // behind the whole group and not at the digit itself.
                p_ += 4;
                if (a < 0 || b < 0 || c < 0 || d < 0) {
                    fail_code(Code::InvalidEscape, false);
                    return false;
                }
                out = static_cast<uint32_t>(a << 12 | b << 8 | c << 4 | d);
                return true;
            };
            uint32_t n;
            if (!hex4(n)) return false;
            if (decode) {
                // The second half of a pair cannot come first.
                if (n >= 0xDC00 && n <= 0xDFFF) {
                    fail_code(Code::LoneSurrogate, false);
                    return false;
                }
                if (n >= 0xD800 && n <= 0xDBFF) {
                    if (p_ == end_) {
                        fail_code(Code::EofString, false);
                        return false;
                    }
                    if (*p_ != '\\') {
                        ++p_;
                        fail_code(Code::EndHexEscape, false);
                        return false;
                    }
                    ++p_;
                    if (p_ == end_) {
                        fail_code(Code::EofString, false);
                        return false;
                    }
                    if (*p_ != 'u') {
                        ++p_;
                        fail_code(Code::EndHexEscape, false);
                        return false;
                    }
                    ++p_;
                    uint32_t n2;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) {
                        fail_code(Code::LoneSurrogate, false);
                        return false;
                    }
                    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
                }
                append_utf8(scratch_, n);
            }
        }
        // Both go behind the escape. If run stayed where it was, the escape's own characters would
        // be copied with the next piece.
        q = p_;
        run = p_;
    }
}

// Reads the unwanted value so that the message can name it, and returns false in all cases. If
// that value is malformed, its own error is reported instead. Brackets are named but not consumed.
// With 7 in the text and "a boolean" expected, the reason says invalid type, integer 7, expected a
// boolean.
bool TextReader::invalid_type(std::string_view expected) {
    char c = 0;
    if (!peek_ws(c)) c = 0;
    std::string found;
    switch (c) {
        case 'n':
            ++p_;
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++p_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++p_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number n;
            if (!lex_number(n)) return false;
            if (n.kind == Number::Unsigned)
                found = "integer `" + std::to_string(n.u) + "`";
            else if (n.kind == Number::Negative)
                found = "integer `" + std::to_string(n.i) + "`";
            else
                found = "floating point `" + float_text(n.d) + "`";
            break;
        }
        case '"': {
            ++p_;
            std::string_view s;
            if (!scan_string(&s, true)) return false;
            found = "string " + debug_quoted(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: fail_code(Code::Value, true); return false;
    }
    fail("invalid type: " + found + ", expected " + std::string(expected));
    return false;
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
    char c;
    if (!peek_value(c)) return false;
    if (c != '"') return invalid_type(expected);
    ++p_;
    std::string_view v;
    if (!scan_string(&v, true)) return false;
    // Copied, as the view may point into the scratch buffer.
    out.assign(v);
    return true;
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
    char c;
    if (!peek_value(c)) return false;
    if (c == 't') {
        ++p_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++p_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return invalid_type(expected);
}

bool TextReader::read_number(Number& n, std::string_view expected) {
    char c;
    if (!peek_value(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    return lex_number(n);
}

// A floating-point number is the wrong type, whereas an integer gets here for being out of range
// and is reported as a wrong value.
bool TextReader::integer_error(const Number& n, std::string_view expected) {
    if (n.kind == Number::Float)
        fail("invalid type: floating point `" + float_text(n.d) + "`, expected " + std::string(expected));
    else
        fail("invalid value: integer `" + (n.kind == Number::Unsigned ? std::to_string(n.u) : std::to_string(n.i)) +
             "`, expected " + std::string(expected));
    return false;
}

// Nonnegative numbers are checked against max alone and negative ones against min alone, so the
// range has to include zero. With -128 to 127, 200 fails on max and -5 passes. 1.0 and -0 are
// refused because lex_number makes them floats.
bool TextReader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
    Number n;
    if (!read_number(n, expected)) return false;
    if (n.kind == Number::Unsigned && n.u <= static_cast<uint64_t>(max)) {
        out = static_cast<int64_t>(n.u);
        return true;
    }
    if (n.kind == Number::Negative && n.i >= min) {
        out = n.i;
        return true;
    }
    return integer_error(n, expected);
}

bool TextReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
    Number n;
    if (!read_number(n, expected)) return false;
    if (n.kind == Number::Unsigned && n.u <= max) {
        out = n.u;
        return true;
    }
    return integer_error(n, expected);
}

bool TextReader::read_double(double& out, std::string_view expected) {
    Number n;
    if (!read_number(n, expected)) return false;
    out = n.kind == Number::Unsigned   ? static_cast<double>(n.u)
          : n.kind == Number::Negative ? static_cast<double>(n.i)
                                       : n.d;
    return true;
}

// Returns false just for a broken null. Any other value, or the end of the text, gives true with
// was_null false and nothing but blanks consumed, so the caller goes on to read the value itself.
bool TextReader::take_null(bool& was_null) {
    char c;
    was_null = false;
    if (peek_ws(c) && c == 'n') {
        ++p_;
        if (!parse_ident("ull")) return false;
        was_null = true;
    }
    return true;
}

bool TextReader::read_unit() {
    char c;
    if (!peek_value(c)) return false;
    if (c != 'n') return invalid_type("unit");
    ++p_;
    return parse_ident("ull");
}

int TextReader::begin_open(std::string_view expected, bool object, bool array) {
    char c;
    if (!peek_value(c)) return 0;
    if (!((object && c == '{') || (array && c == '['))) {
        invalid_type(expected);
        return 0;
    }
    // enter reports an error at the byte p_ stands on, so the bracket is consumed after it. The
    // returned bracket tells the caller of begin_struct whether members or elements follow; 0
    // means failure.
    if (!enter()) return 0;
    ++p_;
    return c;
}

int TextReader::begin_struct(std::string_view expected) { return begin_open(expected, true, true); }
int TextReader::begin_seq(std::string_view expected) { return begin_open(expected, false, true); }
int TextReader::begin_map(std::string_view expected) { return begin_open(expected, true, false); }

int TextReader::begin_enum() {
    char c;
    if (!peek_value(c)) return 0;
    // The quote stays unconsumed, so the caller can read the name as an ordinary string; a brace
    // is consumed and counts as a level, which end_enum_map gives back.
    if (c == '"') return c;
    if (c == '{') {
        if (!enter()) return 0;
        ++p_;
        return c;
    }
    fail_code(Code::Value, true);
    return 0;
}

bool TextReader::end_enum_map() {
    char c;
    // Exactly one entry is allowed: a comma in place of the closing brace is an error like any
    // other byte.
    leave();
    if (!peek_ws(c)) {
        fail_code(Code::EofObject, false);
        return false;
    }
    if (c != '}') {
        fail_code(Code::Value, false);
        return false;
    }
    ++p_;
    return true;
}

// Returns 1 with c as the item's first byte, 0 at the closing bracket, which stays unconsumed, and
// -1 after an error. When a comma was passed, c may be the closing bracket: that is a trailing
// comma, which the two callers check for.
int TextReader::before_item(char close, Code eof, Code comma_or_end, bool& first, char& c) {
    if (!peek_ws(c)) {
        fail_code(eof, true);
        return -1;
    }
    if (c == close) return 0;
    if (c == ',' && !first) {
        ++p_;
        if (!peek_value(c)) return -1;
    } else if (first) {
        first = false;
    } else {
        fail_code(comma_or_end, true);
        return -1;
    }
    return 1;
}

int TextReader::next_element(bool& first) {
    char c;
    int k = before_item(']', Code::EofList, Code::ListCommaOrEnd, first, c);
    if (k <= 0) return k;
    if (c == ']') {
        fail_code(Code::TrailingComma, true);
        return -1;
    }
    return 1;
}

// Also serves a caller that stops before the array does: a comma means either further elements or
// a trailing comma, and looking one byte past it decides which error is given.
bool TextReader::end_seq() {
    char c;
    if (!peek_ws(c)) {
        fail_code(Code::EofList, true);
        return false;
    }
    if (c == ']') {
        ++p_;
        return true;
    }
    if (c == ',') {
        ++p_;
        if (peek_ws(c) && c == ']')
            fail_code(Code::TrailingComma, true);
        else
            fail_code(Code::TrailingChars, true);
        return false;
    }
    fail_code(Code::TrailingChars, true);
    return false;
}

// The key may be a view of the scratch buffer, so it has to be copied or compared before another
// string is decoded. colon() comes next, before the value is read.
int TextReader::next_key(std::string_view& key, bool& first) {
    char c;
    int k = before_item('}', Code::EofObject, Code::ObjectCommaOrEnd, first, c);
    if (k <= 0) return k;
    if (c == '"') {
        ++p_;
        return scan_string(&key, true) ? 1 : -1;
    }
    fail_code(c == '}' ? Code::TrailingComma : Code::KeyString, true);
    return -1;
}

bool TextReader::colon() {
    char c;
    if (!peek_ws(c)) {
        fail_code(Code::EofObject, true);
        return false;
    }
    if (c != ':') {
        fail_code(Code::Colon, true);
        return false;
    }
    ++p_;
    return true;
}

bool TextReader::end_map() {
    char c;
    if (!peek_ws(c)) {
        fail_code(Code::EofObject, true);
        return false;
    }
    if (c == '}') {
        ++p_;
        return true;
    }
    fail_code(c == ',' ? Code::TrailingComma : Code::TrailingChars, true);
    return false;
}

bool TextReader::finish() {
    char c;
    if (peek_ws(c)) {
        fail_code(Code::TrailingChars, true);
        return false;
    }
    return true;
}

namespace {
// The lists of the last reader on this thread, kept (while they are small) so that reading
// many small texts does not grow them from nothing each time. A reader takes them whole and
// gives them back empty, so readers alive at once on a thread never share them.
struct Lists {
    std::vector<Value> items;
    std::vector<Object::value_type> members;
    std::vector<uint32_t> order;
};
thread_local Lists t_lists;
constexpr size_t kKeptListBytes = 64 << 10;
// Whether a reader on this thread has finished before. The kept lists are a thread-local object
// with a destructor: its first use registers that destructor with the C library, which costs a
// first parse in a process more than a whole small document. The first reader on a thread
// therefore keeps nothing (a thread that reads one text never pays for the keeping), and the
// lists are kept from the second on.
thread_local bool t_read_before = false;
}  // namespace

// Called at the first array or object, so reading a single scalar never touches the thread's
// lists. Moving them out leaves empty ones behind for a second reader that runs at the same time.
void TextReader::borrow_lists() {
    borrowed_ = true;
    if (t_read_before) {
        items_ = std::move(t_lists.items);
        members_ = std::move(t_lists.members);
        order_ = std::move(t_lists.order);
    }
    // The first reader on a thread: room for an object of a few dozen members at once, rather
    // than a trail of ever larger lists left behind on a fresh heap.
    if (members_.capacity() == 0) members_.reserve(std::min<size_t>(32, static_cast<size_t>(end_ - begin_) / 8 + 1));
    // A guess from the text's size, one element for eight bytes and at most 16: a text of 40 bytes
    // reserves 6.
    if (items_.capacity() == 0) items_.reserve(std::min<size_t>(16, static_cast<size_t>(end_ - begin_) / 8 + 1));
}

TextReader::~TextReader() {
    if (!borrowed_) return;
    if (!t_read_before) {
        t_read_before = true;
        return;
    }
    // Destroys what a failed read may have left, and the moved-from remains, while the capacity is
    // kept for the next reader. Lists that have grown past 64 KiB are freed with this reader.
    items_.clear();
    members_.clear();
    if (items_.capacity() * sizeof(Value) <= kKeptListBytes) t_lists.items = std::move(items_);
    if (members_.capacity() * sizeof(Object::value_type) <= kKeptListBytes) t_lists.members = std::move(members_);
    if (order_.capacity() * sizeof(uint32_t) <= kKeptListBytes) t_lists.order = std::move(order_);
}

// read_value has consumed the bracket and entered the level. items_ works as a stack shared by all
// open arrays: base marks where this one's elements start, and inner arrays add theirs above and
// remove them before they return. The finished elements move into a vector of exactly their
// number.
bool TextReader::read_array(Value& out) {
    if (!borrowed_) borrow_lists();
    const size_t base = items_.size();
    bool first = true;
    for (;;) {
        int e = next_element(first);
        if (e < 0) break;
        if (e == 0) {
            leave();
            if (!end_seq()) break;
            auto from = items_.begin() + static_cast<ptrdiff_t>(base);
            Value::Array a(std::make_move_iterator(from), std::make_move_iterator(items_.end()));
            items_.erase(from, items_.end());
            out.v_.emplace<Value::Array>(std::move(a));
            return true;
        }
        // A scalar is read in place; a container first on its own, as it adds to the lists.
        if (*p_ == '[' || *p_ == '{') {
            // A reference into items_ would dangle once an inner array's elements make the list
            // grow.
            Value v;
            if (!read_value(v)) break;
            items_.push_back(std::move(v));
        } else {
            items_.emplace_back();
            if (!read_value(items_.back())) break;
        }
    }
    // An error drops this array's elements, a half-read last one included, so the outer array
    // finds the list at its own length.
    items_.erase(items_.begin() + static_cast<ptrdiff_t>(base), items_.end());
    return false;
}

bool TextReader::read_object(Value& out) {
    if (!borrowed_) borrow_lists();
    const size_t base = members_.size();
    bool first = true;
    for (;;) {
        std::string_view k;
        int e = next_key(k, first);
        if (e < 0) break;
        if (e == 0) {
            leave();
            if (!end_map()) break;
            const auto from = members_.begin() + static_cast<ptrdiff_t>(base);
            const size_t n = members_.size() - base;
            Object o;
            // Members written in key order (as this program prints them) move over as they
            // are; others are put in order, and of equal keys the last one read is kept.
            bool ordered = true;
            // Strictly less, so two equal neighbours count as unordered and go the way that
            // removes duplicates.
            for (size_t i = 1; i < n && ordered; ++i) ordered = from[i - 1].first < from[i].first;
            if (ordered) {
                {
                    // Covers the reserve alone: it is the one allocation meant for the arena, and
                    // the assign below fits into it without another.
                    Carving carving(arena_);
                    o.m_.reserve(n);
                }
                o.m_.assign(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
            } else {
                // Filled as it grows: a resize would zero it first, through memset, whose first
                // call in a process is a symbol look-up.
                order_.clear();
                order_.reserve(n);
                // Sorts positions instead of members, which are larger and would be moved several
                // times.
                for (size_t i = 0; i < n; ++i) order_.push_back(static_cast<uint32_t>(i));
                const auto before = [&](uint32_t a, uint32_t b) {
                    const int c = from[a].first.compare(from[b].first);
                    // Equal keys are ordered by where they were read, so the last one read ends up
                    // last among them.
                    return c != 0 ? c < 0 : a < b;
                };
                // Records have a few dozen members: sorted by insertion, a few lines of code
                // that a first parse in a process has to bring in, not a whole std::sort.
                if (n <= 32) {
                    for (size_t i = 1; i < n; ++i) {
                        const uint32_t x = order_[i];
                        size_t j = i;
                        for (; j > 0 && before(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
                        order_[j] = x;
                    }
                } else {
                    std::sort(order_.begin(), order_.end(), before);
                }
                size_t kept = 0;
                // Counts the last member of each group of equal keys, so that the block is
                // reserved at its final size. For b:1, a:2, b:3 the order is 1, 0, 2; the first b
                // is passed over, leaving a:2 and b:3.
                for (size_t i = 0; i < n; ++i)
                    if (i + 1 == n || from[order_[i]].first != from[order_[i + 1]].first) ++kept;
                {
                    Carving carving(arena_);
                    o.m_.reserve(kept);
                }
                // The test looks at a member and the one after it, never at an earlier one, so a
                // member that has been moved from is not compared again.
                for (size_t i = 0; i < n; ++i)
                    if (i + 1 == n || from[order_[i]].first != from[order_[i + 1]].first)
                        o.m_.push_back(std::move(from[order_[i]]));
            }
            members_.erase(from, members_.end());
            out.v_.emplace<Object>(std::move(o));
            return true;
        }
        // The key may point into the scratch buffer that the value's strings reuse: copied now.
        members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple());
        if (!colon()) break;
        char c;
        if (peek_ws(c) && (c == '[' || c == '{')) {
            Value v;
            if (!read_value(v)) break;
            members_.back().second = std::move(v);  // the inner lists are back to this length
        } else if (!read_value(members_.back().second)) {
            break;
        }
    }
    members_.erase(members_.begin() + static_cast<ptrdiff_t>(base), members_.end());
    return false;
}

// Reads one value of whatever kind into out, recursing through read_array and read_object for
// containers. enter bounds that recursion and so the use of the call stack. After false, the
// content of out is not to be relied on.
bool TextReader::read_value(Value& out) {
    char c;
    if (!peek_value(c)) return false;
    switch (c) {
        case 'n':
            ++p_;
            if (!parse_ident("ull")) return false;
            out.v_.emplace<std::monostate>();
            return true;
        case 't':
            ++p_;
            if (!parse_ident("rue")) return false;
            out.v_.emplace<bool>(true);
            return true;
        case 'f':
            ++p_;
            if (!parse_ident("alse")) return false;
            out.v_.emplace<bool>(false);
            return true;
        case '"': {
            ++p_;
            std::string_view s;
            if (!scan_string(&s, true)) return false;
            out.v_.emplace<std::string>(s);
            return true;
        }
        case '[':
            if (!enter()) return false;
            ++p_;
            return read_array(out);
        case '{':
            if (!enter()) return false;
            ++p_;
            return read_object(out);
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!lex_number(n)) return false;
                if (n.kind == Number::Unsigned)
                    out.v_.emplace<uint64_t>(n.u);
                else if (n.kind == Number::Negative)
                    out.v_.emplace<int64_t>(n.i);
                else
                    out.v_.emplace<double>(n.d);
                return true;
            }
            fail_code(Code::Value, true);
            return false;
    }
}

// Steps over one value without building it. Open brackets are kept in a string rather than on the
// call stack, so deep nesting costs a byte for each level. Strings and numbers are checked for
// their form.
bool TextReader::skip_value() {
    std::string stack;  // open brackets
    for (;;) {
        char c;
        if (!peek_value(c)) return false;
        bool opened = false;
        switch (c) {
            case 'n':
                ++p_;
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                ++p_;
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                ++p_;
                if (!parse_ident("alse")) return false;
                break;
            case '"': {
                ++p_;
                if (!scan_string(nullptr, false)) return false;
                break;
            }
            case '[':
            case '{':
                if (skips_count_depth_ && !enter()) return false;
                ++p_;
                stack.push_back(c);
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    // Numbers are checked for their form only, as they are not used.
                    Number n;
                    if (!lex_number(n, false)) return false;
                    break;
                }
                fail_code(Code::Value, true);
                return false;
        }
        // After a value (or an opening bracket): close what ends here, then read up to the
        // next value.
        bool accept_comma = !opened;
        // A scalar at the top level is complete here. Past this line the stack is not empty, which
        // the use of back() below needs.
        if (stack.empty()) return true;
        // Closes as many containers as end here, since a closed container is itself a value in the
        // one around it. The loop ends at a comma, or at the first item of a container just
        // opened, where a comma is not yet allowed.
        for (;;) {
            char frame = stack.back();
            if (!peek_ws(c)) {
                fail_code(frame == '[' ? Code::EofList : Code::EofObject, true);
                return false;
            }
            if (c == ',' && accept_comma) {
                ++p_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++p_;
                stack.pop_back();
                if (skips_count_depth_) leave();
                if (stack.empty()) return true;
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                fail_code(frame == '[' ? Code::ListCommaOrEnd : Code::ObjectCommaOrEnd, true);
                return false;
            }
            break;
        }
        // In an object a key and its colon come before the next value, also after a comma, so a
        // closing brace right behind a comma fails as a missing key.
        if (stack.back() == '{') {
            if (!peek_ws(c)) {
                fail_code(Code::EofObject, true);
                return false;
            }
            if (c != '"') {
                fail_code(Code::KeyString, true);
                return false;
            }
            ++p_;
            if (!scan_string(nullptr, false)) return false;
            if (!peek_ws(c)) {
                fail_code(Code::EofObject, true);
                return false;
            }
            if (c != ':') {
                fail_code(Code::Colon, true);
                return false;
            }
            ++p_;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Value reader helpers

std::string describe(const Value& v) {
    // Names values in the same words as TextReader::invalid_type, so a wrong type reads alike
    // whether it was found in text or in a finished tree.
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Int: return "integer `" + std::to_string(v.as_negative()) + "`";
        case Value::Kind::Uint: return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case Value::Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
        case Value::Kind::String: return "string " + debug_quoted(v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "null";
}

bool value_fail(ReadError& err, std::string reason) {
    // A tree has no place in a text, so line and column are 0 and the message is the bare reason.
    // It is copied first and moved afterwards. The path is left alone for the prepend functions,
    // and the constant false lets callers return this directly.
    err.message = reason;
    err.reason = std::move(reason);
    err.category = ErrorCategory::Data;
    err.line = err.column = 0;
    return false;
}

bool value_invalid_type(ReadError& err, const Value& v, std::string_view expected) {
    return value_fail(err, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

void value_prepend_key(ReadError& err, std::string_view key) { add_segment(err.path, key); }

void value_prepend_index(ReadError& err, size_t i) { add_segment(err.path, "[" + std::to_string(i) + "]"); }

// As in read_signed, Uint is checked against max and Int against min, so the range must include
// zero; out is written just on success.
bool value_signed(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view expected, ReadError& err) {
    switch (v.kind()) {
        case Value::Kind::Uint:
            if (v.as_unsigned() > static_cast<uint64_t>(max))
                return value_fail(err, "invalid value: integer `" + std::to_string(v.as_unsigned()) + "`, expected " +
                                           std::string(expected));
            out = static_cast<int64_t>(v.as_unsigned());
            return true;
        case Value::Kind::Int:
            if (v.as_negative() < min)
                return value_fail(err, "invalid value: integer `" + std::to_string(v.as_negative()) + "`, expected " +
                                           std::string(expected));
            out = v.as_negative();
            return true;
        default: return value_invalid_type(err, v, expected);
    }
}

bool value_unsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view expected, ReadError& err) {
    switch (v.kind()) {
        case Value::Kind::Uint:
            if (v.as_unsigned() > max)
                return value_fail(err, "invalid value: integer `" + std::to_string(v.as_unsigned()) + "`, expected " +
                                           std::string(expected));
            out = v.as_unsigned();
            return true;
        case Value::Kind::Int:
            // Int holds negative numbers, so there is nothing to compare: all of them are below an
            // unsigned range.
            return value_fail(err, "invalid value: integer `" + std::to_string(v.as_negative()) + "`, expected " +
                                       std::string(expected));
        default: return value_invalid_type(err, v, expected);
    }
}

bool value_double(const Value& v, double& out, std::string_view expected, ReadError& err) {
    if (!v.is_number()) return value_invalid_type(err, v, expected);
    out = v.as_double();
    return true;
}

// The wording follows the number of names: one stands alone, two are joined by "or", and more are
// listed behind "one of" with commas.
std::string unknown_variant(std::string_view found, const std::string_view* names, size_t n) {
    std::string s = "unknown variant `" + std::string(found) + "`, ";
    if (n == 0) return s + "there are no variants";
    s += "expected ";
    if (n == 1) return s + "`" + std::string(names[0]) + "`";
    if (n == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s += "one of ";
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += "`" + std::string(names[i]) + "`";
    }
    return s;
}

std::string invalid_length(size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace detail

ReadResult<Value> parse(std::string_view text) {
    // Declared before the reader, so it is destroyed after it. The value returned stays valid
    // without the arena, as its blocks hold their chunks themselves.
    detail::TreeArena arena(text.size());
    detail::TextReader r(text);
    r.arena_ = &arena;
    Value v;
    // finish refuses anything but blanks behind the value, so 1 2 is an error and not 1. An error
    // at either step gives the reader's first recorded failure.
    if (!r.read_value(v) || !r.finish()) return std::unexpected(r.take_error());
    return v;
}

}  // namespace quorvel::json

namespace quorvel::json {

// Goes through the float's shortest text, so that 0.1f becomes the double 0.1 and not
// 0.10000000149011612, which a plain conversion gives. NaN and the infinities are converted
// directly, as their text would be null.
double float_as_shortest_double(float f) {
    if (!std::isfinite(f)) return static_cast<double>(f);
    std::string text = format_float(f);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace quorvel::json
