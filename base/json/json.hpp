#pragma once
// Strict JSON codec: one reader and one writer for every record, setting, command argument and
// sync record whose wire form is fixed to the letter.
//
// Describe a record once, next to the struct, in the struct's own namespace:
//
//     struct NowPlaying {
//         std::string device;
//         std::vector<std::string> queue;
//         uint64_t index = 0;
//         std::optional<std::string> title;
//         std::string handoff_from;               // default: the member's initial value
//     };
//     constexpr auto json_record(quorvel::json::tag<NowPlaying>) {
//         namespace j = quorvel::json;
//         return j::record<NowPlaying>("NowPlaying",
//             j::required("device", &NowPlaying::device),
//             j::required("queue", &NowPlaying::queue),
//             j::required("index", &NowPlaying::index),
//             j::optional("title", &NowPlaying::title),          // missing or null = absent
//             j::defaulted("handoff_from", &NowPlaying::handoff_from).omit_if_empty());
//     }
//
// and then:
//
//     json::ReadResult<NowPlaying> r = json::read<NowPlaying>(text);   // object or array form
//     if (!r) log(r.error().message);    // "missing field `device` at line 1 column 2"
//     std::string s = json::write(np);                      // compact, declared order
//     std::string p = json::write(np, json::Style::Pretty); // two-space indent
//     json::Value v = json::to_value(np);                   // keys in byte order when printed
//     auto back = json::from_value<NowPlaying>(v);          // errors without position
//
// Field kinds: `required` (present, not null), `defaulted` (missing takes the default, null is
// an error), `optional` (std::optional member; missing or null means absent; required in the
// array form), `optional_defaulted` (as optional, and may also be left off the end of the array
// form). Defaults are the members of the base object: `T{}` unless a base is passed to
// read/from_value (e.g. settings with a run-time host name).
//
// Value types: bool, std::string, int16/32/64, uint8/16/32/64, float (read as the nearest
// 32-bit value, written shortest; a number beyond the 32-bit range leaves the member at its
// default), double, std::vector<T>, std::array<T, N> (exactly N),
// std::optional<T>, std::map<std::string, T>, json::Value (any JSON), described records and
// described enums (`json_enum(tag<E>)` returning `json::enumeration<E>("E", "off", "on")`,
// values 0..n-1 written as their names; read from the name or from {"name": null}). Another
// value type: specialise `quorvel::json::detail::Codec<T>` like the built-in ones (read, from,
// write, to, empty).
//
// `json::parse` reads any text into a `Value` (later duplicate key wins, depth limit 127);
// `json::print` writes a `Value` with object keys in byte order. `json::Writer` writes tokens
// by hand (e.g. a tag key before a record's fields with `json::write_fields`).
//
// Integer fields reject fractions, exponents and -0 ("invalid type: floating point `1.0`,
// expected u32") and out-of-range values ("invalid value: integer `-1`, expected u64"); float
// fields take any number. Unknown keys are skipped (their values must still be well formed, and
// with `read_depth_limited` they count against the depth limit); a known key given twice fails
// at its second occurrence.
//
// Failures: a `ReadError` holds the reason ("invalid type: null, expected a string"), the full
// message (reason + " at line L column C" when read from text), the path of the failing value
// ("items[2].size", empty at the top) and whether the text was malformed (Syntax/Eof) or well
// formed but not the expected data (Data).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvel::json {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorCategory : uint8_t { Syntax, Eof, Data };

struct ReadError {
    std::string message;  // reason, plus " at line L column C" for failures found in text
    std::string reason;   // the text without position
    std::string path;     // "items[2].size"; empty when the failure is in the top-level value
    uint32_t line = 0;    // 0 when read from a Value
    uint32_t column = 0;
    ErrorCategory category = ErrorCategory::Data;

    // "<path>: <message>", or the message alone at the top level.
    std::string with_path() const { return path.empty() ? message : path + ": " + message; }
    const std::string& what() const { return message; }
    operator quorvel::Error() const { return quorvel::Error{message, 0}; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---------------------------------------------------------------------------------------------
// JSON value

class Value;
namespace detail {
class TextReader;

// The member blocks of objects. While json::parse reads a text (TreeArena, json.cpp), the
// final block of each object is carved in turn out of large chunks, sized from the length of
// the text, instead of being an allocation of its own: far fewer calls, and far fewer pages
// first touched (a chunk of 2 MiB and more is asked for in huge pages). A block remembers its
// chunk, which is given back once its last block is; any other block (an object built, copied
// or grown by hand) is an ordinary allocation. Every block has one pointer in front of it for
// this, and blocks of either kind mix freely in one tree. (Arrays are std::vector<Value> as
// callers name them, and keep the standard allocator.)
struct TreeChunk;
void* tree_allocate(size_t bytes);
void tree_deallocate(void* block) noexcept;

template <class T>
struct TreeAllocator {
    using value_type = T;
    TreeAllocator() = default;
    template <class U>
    TreeAllocator(const TreeAllocator<U>&) {}
    T* allocate(size_t n) {
        static_assert(alignof(T) <= alignof(void*), "a block is aligned to a pointer");
        if (n > std::numeric_limits<size_t>::max() / sizeof(T) - 1) throw std::bad_array_new_length();
        return static_cast<T*>(tree_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { tree_deallocate(p); }
    template <class U>
    bool operator==(const TreeAllocator<U>&) const {
        return true;
    }
};

class TreeArena;  // json.cpp: the chunks of one parse
}  // namespace detail

// The members of an object, kept in one block in byte order of their keys (a parsed object's
// block is carved from its parse's chunks, above). It reads like a std::map<std::string, Value>:
// find/at/count/contains/operator[]/emplace/insert_or_assign/erase, iteration in key order with
// `.first`/`.second`. Unlike a map, adding or erasing a member moves the others, so a reference,
// pointer or iterator into an object is good only until the object next changes; keys must not
// be changed through an iterator. Adding keys in ascending order (as from a std::map) appends;
// a key that sorts before the last one is an insertion into the block.
class Object {
public:
    using value_type = std::pair<std::string, Value>;

private:
    using Members = std::vector<value_type, detail::TreeAllocator<value_type>>;

public:
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() = default;
    // As a map's: of equal keys, the first given is kept.
    Object(std::initializer_list<value_type> init);

    // Defined below Value: the members' type is not complete until then, and the bodies of
    // member functions written in the class would be compiled against it here.
    size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    size_t count(std::string_view key) const;
    bool contains(std::string_view key) const;
    // The member's value; std::out_of_range when there is none.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // The member's value, inserted as null when missing.
    Value& operator[](std::string_view key);
    // Adds the member unless the key is present (then nothing changes); true when added.
    template <class K, class... A>
    std::pair<iterator, bool> emplace(K&& key, A&&... args);
    // Adds the member or replaces the value of the present one; true when added.
    template <class V>
    std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& v);
    size_t erase(std::string_view key);
    iterator erase(const_iterator it);
    void clear();

    bool operator==(const Object& o) const;

private:
    friend class detail::TextReader;
    // Where `key` is or would go.
    iterator position(std::string_view key);
    Members m_;
};

class Value {
public:
    // Int holds negative integers only; non-negative integers are Uint (as read from text).
    enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = json::Object;  // byte order

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : Value(static_cast<long long>(i)) {}
    Value(long i) : Value(static_cast<long long>(i)) {}
    Value(long long i) {
        if (i < 0)
            v_ = static_cast<int64_t>(i);
        else
            v_ = static_cast<uint64_t>(i);
    }
    Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
    Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
    Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
    Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
    bool is_number() const { return is_integer() || kind() == Kind::Float; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors: the caller checks the kind first.
    bool as_bool() const { return std::get<bool>(v_); }
    int64_t as_negative() const { return std::get<int64_t>(v_); }
    uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    double as_double() const;  // any number as a double
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Object member, or nullptr when not an object or no such key.
    const Value* find(std::string_view key) const;
    // Object member, inserted as null when missing; a null value becomes an empty object first.
    Value& operator[](std::string_view key);
    // Appends to an array; a null value becomes an empty array first.
    void push_back(Value v);

    bool operator==(const Value& o) const { return v_ == o.v_; }

private:
    friend class detail::TextReader;
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return m_.size(); }
inline bool Object::empty() const { return m_.empty(); }
inline Object::iterator Object::begin() { return m_.begin(); }
inline Object::iterator Object::end() { return m_.end(); }
inline Object::const_iterator Object::begin() const { return m_.begin(); }
inline Object::const_iterator Object::end() const { return m_.end(); }
inline Object::iterator Object::erase(const_iterator it) { return m_.erase(it); }
inline void Object::clear() { m_.clear(); }

inline Object::iterator Object::find(std::string_view key) {
    auto it = position(key);
    return it != m_.end() && it->first == key ? it : m_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

inline size_t Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline bool Object::contains(std::string_view key) const { return find(key) != m_.end(); }

inline Value& Object::operator[](std::string_view key) { return emplace(key).first->second; }

template <class K, class... A>
std::pair<Object::iterator, bool> Object::emplace(K&& key, A&&... args) {
    const std::string_view k(key);
    if (m_.empty() || std::string_view(m_.back().first) < k) {
        m_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<A>(args)...));
        return {m_.end() - 1, true};
    }
    auto it = position(k);
    if (it != m_.end() && it->first == k) return {it, false};
    it = m_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                    std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& v) {
    auto it = position(key);
    if (it != m_.end() && it->first == key) {
        it->second = std::forward<V>(v);
        return {it, false};
    }
    // The value is made before the members move, so it may come from this object.
    it =
        m_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::forward<V>(v)));
    return {it, true};
}

// Reads one JSON value; only white space may follow it.
ReadResult<Value> parse(std::string_view text);

// A text as the writer writes a string: quoted, with \" \\ \b \f \n \r \t and \u00XX for the
// other controls, every other byte as it is.
std::string quoted(std::string_view s);
// The same, with U+2028 and U+2029 also escaped: a string literal that script source may hold
// (before ES2019 those two ended a line inside one). Nothing else is needed for source that
// goes straight to the script engine; source inside an HTML page would also need "</" broken.
std::string script_quoted(std::string_view s);

// The same JSON text with every character past ASCII written as a \u escape (two for one past
// U+FFFF; U+FFFD for ill-formed UTF-8): a text of one byte a character, which a script engine
// keeps, copies and parses in its narrow form, at half the bytes of the wide one. Outside its
// strings JSON holds ASCII only, so the text is rewritten without being read as JSON. A text
// that is ASCII already comes back as it was.
std::string ascii_only(std::string json_text);

// Where the text of a JSON array may be cut between its elements into runs of at least `size`
// bytes (the last one may be shorter): the end of each run, at the comma after its last element,
// and at the closing bracket for the last run. The first run begins after the opening bracket,
// each other one after the end of the run before it, and each reads alone as "[" + run + "]".
// Nothing when the text is no array (white space may stand around it).
std::vector<size_t> array_runs(std::string_view text, size_t size);

// The debug form of a text: quoted, with \" \\ \n \r \t \0 and \u{..} for other controls
// (as the "invalid type: string ..." messages write it).
std::string debug_quoted(std::string_view s);

enum class Style : uint8_t { Compact, Pretty };

// Writes a value; object keys come out in byte order.
std::string print(const Value& v, Style style = Style::Compact);

// Shortest text that reads back to the same value, with ".0" on whole numbers ("0.8", "1.0",
// "1e21"); "null" for NaN and infinities.
std::string format_double(double d);
std::string format_float(float f);
// The double whose shortest text equals the float's shortest text; non-finite stays as it is.
double float_as_shortest_double(float f);

// ---------------------------------------------------------------------------------------------
// Token writer

class Writer {
public:
    explicit Writer(Style style = Style::Compact) : style_(style) {}
    void null();
    void boolean(bool b);
    void integer(int64_t i);
    void unsigned_integer(uint64_t u);
    void number(double d);  // non-finite → null
    void number(float f);   // shortest 32-bit form
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    // The same text as key(k) for a key that needs no escape (a record's own keys, which are
    // checked when the record is compiled), written without looking for one.
    void plain_key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void value(const Value& v);

    const std::string& text() const {
        out_.resize(len_);
        return out_;
    }
    std::string take() {
        out_.resize(len_);
        len_ = 0;
        return std::move(out_);
    }
    void reserve(size_t n) { out_.reserve(n); }

private:
    // Room for `n` more bytes after the text, which the caller writes and then counts in len_:
    // a token is written with a few stores instead of a string append per piece of it.
    char* room(size_t n) {
        if (out_.size() - len_ < n) grow(n);
        return out_.data() + len_;
    }
    void grow(size_t n);
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(const char* p, size_t n) {
        std::memcpy(room(n), p, n);
        len_ += n;
    }
    void put_escaped(std::string_view s);
    void before_value();
    void newline_indent();
    // The text is the first len_ bytes; the rest, up to its size, is room already made.
    mutable std::string out_;
    size_t len_ = 0;
    Style style_;
    bool after_key_ = false;
    std::vector<uint8_t> has_items_;  // one entry per open object/array
};

// ---------------------------------------------------------------------------------------------
// Record and enum descriptions

template <class T>
struct tag {};

enum class FieldKind : uint8_t { Required, Defaulted, Optional, OptionalDefaulted };

template <class C, class M>
struct Field {
    using Class = C;
    using Member = M;
    std::string_view key;
    M C::*member;
    FieldKind kind;
    bool omit_empty = false;  // writer leaves the key out when the value is empty/absent/0/false
    constexpr Field omit_if_empty() const {
        Field f = *this;
        f.omit_empty = true;
        return f;
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m) {
    return {key, m, FieldKind::Required};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m) {
    return {key, m, FieldKind::Defaulted};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*m) {
    static_assert(is_optional<M>::value, "an optional field needs a std::optional member");
    return {key, m, FieldKind::Optional};
}
template <class C, class M>
constexpr Field<C, M> optional_defaulted(std::string_view key, M C::*m) {
    static_assert(is_optional<M>::value, "an optional field needs a std::optional member");
    return {key, m, FieldKind::OptionalDefaulted};
}

template <class C, class... F>
struct RecordDesc {
    std::string_view name;
    std::tuple<F...> fields;
    static constexpr size_t size = sizeof...(F);
};

template <class C, class... F>
constexpr RecordDesc<C, F...> record(std::string_view name, F... fields) {
    static_assert(sizeof...(F) <= 64, "at most 64 fields");
    return {name, std::tuple<F...>(fields...)};
}

template <class E, size_t N>
struct EnumDesc {
    std::string_view name;
    std::array<std::string_view, N> names;
};

template <class E, class... S>
constexpr EnumDesc<E, sizeof...(S)> enumeration(std::string_view name, S... names) {
    return {name, {std::string_view(names)...}};
}

template <class T>
concept Described = requires {
    json_record(tag<T>{});
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
    json_enum(tag<T>{});
};

// ---------------------------------------------------------------------------------------------
// Low-level readers used by the templates below (implemented in json.cpp).

namespace detail {

// Text reader with the rules and error texts of the strict codec. Every function that returns
// bool has set the reader's error when it returns false.
class TextReader {
public:
    // `skips_count_depth`: the value of an ignored key counts against the depth limit like a
    // value that is read (see `read_depth_limited`); otherwise it is skipped at any depth.
    explicit TextReader(std::string_view text, bool skips_count_depth = false)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          skips_count_depth_(skips_count_depth) {}
    ~TextReader();  // hands the lists back to the thread for its next reader
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Values
    bool read_string(std::string& out, std::string_view expected);
    bool read_bool(bool& out, std::string_view expected);
    bool read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected);
    bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
    bool read_double(double& out, std::string_view expected);
    bool read_value(Value& out);  // any JSON, depth-limited
    bool skip_value();            // well-formed JSON, depth-limited only when asked
    bool read_unit();             // null, for the map form of an enum
    // Consumes `null` and returns true when the next value is null (optional values).
    bool take_null(bool& was_null);

    // Containers. begin_* return the opening character ('{' or '['), or 0 after an error.
    int begin_struct(std::string_view expected);  // object or array
    int begin_seq(std::string_view expected);     // array only
    int begin_map(std::string_view expected);     // object only
    int begin_enum();  // '"' (variant name follows: read_string) or '{' (map form), 0 on error
    // 1: an element follows, 0: the array ended (']' not consumed), -1: error. `first` starts
    // true for each container.
    int next_element(bool& first);
    bool end_seq();
    // 1: a key was read into `key` (valid until the next read), 0: '}' follows, -1: error.
    int next_key(std::string_view& key, bool& first);
    bool colon();
    bool end_map();
    bool end_enum_map();
    void leave() { ++remaining_depth_; }
    bool finish();  // only white space may follow

    // A place in the text to come back to: a record whose members can only be read once a
    // later member is known (a tag that may stand anywhere) skips them first, then rewinds to
    // each one. The depth travels with the place, so nesting stays counted from the top.
    struct Mark {
        const char* p;
        int depth;
    };
    Mark mark() const { return {p_, remaining_depth_}; }
    void rewind(Mark m) {
        p_ = m.p;
        remaining_depth_ = m.depth;
    }

    // Errors at the current position (after what was consumed).
    void fail(std::string reason, ErrorCategory cat = ErrorCategory::Data);
    void prepend_key(std::string_view key);
    void prepend_index(size_t i);
    ReadError take_error() { return std::move(error_); }
    bool failed() const { return failed_; }

private:
    enum class Code : uint8_t;
    bool peek_ws(char& c);
    bool peek_value(char& c);  // peek_ws, or an end-of-input error where a value must follow
    int begin_open(std::string_view expected, bool object, bool array);
    // Before an array element or object key: 0 when `close` follows, -1 after an error, else 1
    // with the next character in `c` (a comma between items consumed).
    int before_item(char close, Code eof, Code comma_or_end, bool& first, char& c);
    void fail_code(Code code, bool at_peek);
    void fail_at(const char* pos, std::string reason, ErrorCategory cat);
    bool invalid_type(std::string_view expected);  // always false
    bool enter();
    bool parse_ident(const char* rest);
    struct Number {
        enum Kind : uint8_t { Unsigned, Negative, Float } kind;
        uint64_t u;
        int64_t i;
        double d;
    };
    bool lex_number(Number& n, bool convert = true);
    bool read_number(Number& n, std::string_view expected);          // a number must follow
    bool integer_error(const Number& n, std::string_view expected);  // always false
    bool scan_string(std::string_view* view, bool decode);
    bool read_array(Value& out);   // after '['
    bool read_object(Value& out);  // after '{'

    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = 128;
    bool skips_count_depth_ = false;
    bool failed_ = false;
    std::string scratch_;
    // The values of the arrays and objects being read, innermost last: a container is built in
    // one allocation of its final size once its end is reached.
    std::vector<Value> items_;
    std::vector<Object::value_type> members_;
    std::vector<uint32_t> order_;  // sorting one object's members
    TreeArena* arena_ = nullptr;   // where finished containers take their blocks, if anywhere
    bool borrowed_ = false;        // the lists are the thread's, taken at the first container
    void borrow_lists();
    friend ReadResult<Value> json::parse(std::string_view text);
    ReadError error_;
};

// Value reader helpers: set `err` and return false on failure.
std::string describe(const Value& v);  // "<found>" text of a value ("integer `5`", "map")
bool value_fail(ReadError& err, std::string reason);
bool value_invalid_type(ReadError& err, const Value& v, std::string_view expected);
void value_prepend_key(ReadError& err, std::string_view key);
void value_prepend_index(ReadError& err, size_t i);
bool value_signed(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view expected, ReadError& err);
bool value_unsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view expected, ReadError& err);
bool value_double(const Value& v, double& out, std::string_view expected, ReadError& err);
std::string unknown_variant(std::string_view found, const std::string_view* names, size_t n);
std::string invalid_length(size_t n, std::string_view expected);

template <class T>
struct Codec;

template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1)
        return s ? "i8" : "u8";
    else if constexpr (sizeof(T) == 2)
        return s ? "i16" : "u16";
    else if constexpr (sizeof(T) == 4)
        return s ? "i32" : "u32";
    else
        return s ? "i64" : "u64";
}

template <>
struct Codec<bool> {
    static bool read(TextReader& r, bool& out) { return r.read_bool(out, "a boolean"); }
    static bool from(const Value& v, bool& out, ReadError& err) {
        if (!v.is_bool()) return value_invalid_type(err, v, "a boolean");
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Value to(bool b) { return Value(b); }
    static bool empty(bool b) { return !b; }
};

template <>
struct Codec<std::string> {
    static bool read(TextReader& r, std::string& out) { return r.read_string(out, "a string"); }
    static bool from(const Value& v, std::string& out, ReadError& err) {
        if (!v.is_string()) return value_invalid_type(err, v, "a string");
        out = v.as_string();
        return true;
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Value to(const std::string& s) { return Value(s); }
    static bool empty(const std::string& s) { return s.empty(); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) struct Codec<T> {
    static constexpr bool is_signed = std::is_signed_v<T>;
    static bool read(TextReader& r, T& out) {
        if constexpr (is_signed) {
            int64_t v;
            if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()))
                return false;
            out = static_cast<T>(v);
        } else {
            uint64_t v;
            if (!r.read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>())) return false;
            out = static_cast<T>(v);
        }
        return true;
    }
    static bool from(const Value& v, T& out, ReadError& err) {
        if constexpr (is_signed) {
            int64_t x;
            if (!value_signed(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>(), err))
                return false;
            out = static_cast<T>(x);
        } else {
            uint64_t x;
            if (!value_unsigned(v, x, std::numeric_limits<T>::max(), int_name<T>(), err)) return false;
            out = static_cast<T>(x);
        }
        return true;
    }
    static void write(Writer& w, T v) {
        if constexpr (is_signed)
            w.integer(v);
        else
            w.unsigned_integer(v);
    }
    static Value to(T v) {
        if constexpr (is_signed)
            return Value(static_cast<long long>(v));
        else
            return Value(static_cast<unsigned long long>(v));
    }
    static bool empty(T v) { return v == 0; }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
    static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
    // A number beyond the 32-bit range (1e39) has no 32-bit value: the target keeps what it
    // holds, the default of its member, as if the key were absent. Storing the infinity would
    // make the record unwritable (JSON has no such number) and refuse it at the next read.
    static bool read(TextReader& r, T& out) {
        double d;
        if (!r.read_double(d, name)) return false;
        assign(d, out);
        return true;
    }
    static bool from(const Value& v, T& out, ReadError& err) {
        double d;
        if (!value_double(v, d, name, err)) return false;
        assign(d, out);
        return true;
    }
    static void assign(double d, T& out) {
        const T v = static_cast<T>(d);  // the reader has refused non-finite doubles already
        if (!std::isinf(v)) out = v;
    }
    static void write(Writer& w, T v) { w.number(v); }
    // A 32-bit value becomes the double its shortest text names (0.8f → 0.8, not
    // 0.800000011920929), so a Value prints a float the way the writer does.
    static Value to(T v) {
        if constexpr (sizeof(T) == 4)
            return Value(float_as_shortest_double(v));
        else
            return Value(static_cast<double>(v));
    }
    static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<Value> {
    static bool read(TextReader& r, Value& out) { return r.read_value(out); }
    static bool from(const Value& v, Value& out, ReadError&) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to(const Value& v) { return v; }
    static bool empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(TextReader& r, std::optional<T>& out) {
        bool was_null;
        if (!r.take_null(was_null)) return false;
        if (was_null) {
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
    static bool from(const Value& v, std::optional<T>& out, ReadError& err) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T x{};
        if (!Codec<T>::from(v, x, err)) return false;
        out = std::move(x);
        return true;
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static Value to(const std::optional<T>& v) { return v ? Codec<T>::to(*v) : Value(); }
    static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(TextReader& r, std::vector<T>& out) {
        if (!r.begin_seq("a sequence")) return false;
        out.clear();
        bool first = true;
        for (size_t i = 0;; ++i) {
            int e = r.next_element(first);
            if (e < 0) return false;
            if (e == 0) break;
            T v{};
            if (!Codec<T>::read(r, v)) {
                r.prepend_index(i);
                return false;
            }
            out.push_back(std::move(v));
        }
        r.leave();
        return r.end_seq();
    }
    static bool from(const Value& v, std::vector<T>& out, ReadError& err) {
        if (!v.is_array()) return value_invalid_type(err, v, "a sequence");
        const auto& a = v.as_array();
        out.clear();
        out.reserve(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            T x{};
            if (!Codec<T>::from(a[i], x, err)) {
                value_prepend_index(err, i);
                return false;
            }
            out.push_back(std::move(x));
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& x : v) Codec<T>::write(w, x);
        w.end_array();
    }
    static Value to(const std::vector<T>& v) {
        Value::Array a;
        a.reserve(v.size());
        for (const auto& x : v) a.push_back(Codec<T>::to(x));
        return Value(std::move(a));
    }
    static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static bool read(TextReader& r, std::array<T, N>& out) {
        if (!r.begin_seq("an array of length " + std::to_string(N))) return false;
        bool first = true;
        for (size_t i = 0; i < N; ++i) {
            int e = r.next_element(first);
            if (e < 0) return false;
            if (e == 0) {
                r.leave();
                if (!r.end_seq()) return false;
                r.fail(invalid_length(i, expected()));
                return false;
            }
            if (!Codec<T>::read(r, out[i])) {
                r.prepend_index(i);
                return false;
            }
        }
        r.leave();
        return r.end_seq();
    }
    static bool from(const Value& v, std::array<T, N>& out, ReadError& err) {
        if (!v.is_array()) return value_invalid_type(err, v, expected());
        const auto& a = v.as_array();
        if (a.size() < N) return value_fail(err, invalid_length(a.size(), expected()));
        for (size_t i = 0; i < N; ++i)
            if (!Codec<T>::from(a[i], out[i], err)) {
                value_prepend_index(err, i);
                return false;
            }
        if (a.size() > N) return value_fail(err, invalid_length(a.size(), "fewer elements in array"));
        return true;
    }
    static void write(Writer& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& x : v) Codec<T>::write(w, x);
        w.end_array();
    }
    static Value to(const std::array<T, N>& v) {
        Value::Array a;
        for (const auto& x : v) a.push_back(Codec<T>::to(x));
        return Value(std::move(a));
    }
    static bool empty(const std::array<T, N>&) { return N == 0; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static bool read(TextReader& r, std::map<std::string, T>& out) {
        if (!r.begin_map("a map")) return false;
        out.clear();
        bool first = true;
        for (;;) {
            std::string_view key;
            int k = r.next_key(key, first);
            if (k < 0) return false;
            if (k == 0) break;
            std::string owned(key);
            T v{};
            if (!r.colon()) return false;
            if (!Codec<T>::read(r, v)) {
                r.prepend_key(owned);
                return false;
            }
            out.insert_or_assign(std::move(owned), std::move(v));
        }
        r.leave();
        return r.end_map();
    }
    static bool from(const Value& v, std::map<std::string, T>& out, ReadError& err) {
        if (!v.is_object()) return value_invalid_type(err, v, "a map");
        out.clear();
        for (const auto& [k, x] : v.as_object()) {
            T t{};
            if (!Codec<T>::from(x, t, err)) {
                value_prepend_key(err, k);
                return false;
            }
            out.emplace(k, std::move(t));
        }
        return true;
    }
    static void write(Writer& w, const std::map<std::string, T>& m) {
        w.begin_object();
        for (const auto& [k, x] : m) {
            w.key(k);
            Codec<T>::write(w, x);
        }
        w.end_object();
    }
    static Value to(const std::map<std::string, T>& m) {
        Value::Object o;
        for (const auto& [k, x] : m) o.emplace(k, Codec<T>::to(x));
        return Value(std::move(o));
    }
    static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

template <DescribedEnum E>
struct Codec<E> {
    static constexpr auto desc = json_enum(tag<E>{});
    static int find(std::string_view s) {
        for (size_t i = 0; i < desc.names.size(); ++i)
            if (desc.names[i] == s) return static_cast<int>(i);
        return -1;
    }
    static bool read(TextReader& r, E& out) {
        int c = r.begin_enum();
        if (c == 0) return false;
        std::string s;
        if (!r.read_string(s, "variant identifier")) return false;
        int i = find(s);
        if (i < 0) {
            r.fail(unknown_variant(s, desc.names.data(), desc.names.size()));
            return false;
        }
        if (c == '{') {
            if (!r.colon() || !r.read_unit() || !r.end_enum_map()) return false;
        }
        out = static_cast<E>(i);
        return true;
    }
    static bool from(const Value& v, E& out, ReadError& err) {
        const std::string* s = nullptr;
        if (v.is_string()) {
            s = &v.as_string();
        } else if (v.is_object()) {
            const auto& o = v.as_object();
            if (o.size() != 1) return value_fail(err, "invalid value: map, expected map with a single key");
            s = &o.begin()->first;
            if (!o.begin()->second.is_null()) return value_invalid_type(err, o.begin()->second, "unit variant");
        } else {
            return value_invalid_type(err, v, "string or map");
        }
        int i = find(*s);
        if (i < 0) return value_fail(err, unknown_variant(*s, desc.names.data(), desc.names.size()));
        out = static_cast<E>(i);
        return true;
    }
    static std::string_view name_of(E e) {
        auto i = static_cast<size_t>(e);
        return i < desc.names.size() ? desc.names[i] : std::string_view();
    }
    static void write(Writer& w, E e) { w.string(name_of(e)); }
    static Value to(E e) { return Value(name_of(e)); }
    static bool empty(E) { return false; }
};

// Records

template <class T>
inline constexpr auto record_desc = json_record(tag<T>{});

template <class T, size_t... I>
int find_field(std::string_view key, std::index_sequence<I...>) {
    constexpr auto& d = record_desc<T>;
    int found = -1;
    (void)(((std::get<I>(d.fields).key == key ? (found = static_cast<int>(I), true) : false) || ...));
    return found;
}

template <class T, size_t I>
bool read_field(TextReader& r, T& out) {
    constexpr auto& f = std::get<I>(record_desc<T>.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Codec<M>::read(r, out.*(f.member));
}

template <class T, size_t... I>
bool read_field_at(TextReader& r, T& out, int idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)(((static_cast<int>(I) == idx ? (ok = read_field<T, I>(r, out), true) : false) || ...));
    return ok;
}

template <class D, size_t... I>
constexpr std::string_view key_of(const D& d, int idx, std::index_sequence<I...>) {
    std::string_view k;
    (void)(((static_cast<int>(I) == idx ? (k = std::get<I>(d.fields).key, true) : false) || ...));
    return k;
}

template <class T>
std::string struct_expected() {
    return "struct " + std::string(record_desc<T>.name);
}

template <class T, size_t... I>
bool read_record(TextReader& r, T& out, std::index_sequence<I...> seq) {
    constexpr auto& d = record_desc<T>;
    [[maybe_unused]] constexpr size_t N = sizeof...(I);
    int c = r.begin_struct(struct_expected<T>());
    if (c == 0) return false;
    if (c == '{') {
        uint64_t seen = 0;
        bool first = true;
        for (;;) {
            std::string_view key;
            int k = r.next_key(key, first);
            if (k < 0) return false;
            if (k == 0) break;
            int idx = find_field<T>(key, seq);
            if (idx < 0) {
                std::string owned(key);
                if (!r.colon()) return false;
                if (!r.skip_value()) {
                    r.prepend_key(owned);
                    return false;
                }
                continue;
            }
            uint64_t bit = uint64_t(1) << idx;
            if (seen & bit) {
                r.fail("duplicate field `" + std::string(key) + "`");
                return false;
            }
            seen |= bit;
            if (!r.colon()) return false;
            if (!read_field_at<T>(r, out, idx, seq)) {
                r.prepend_key(key_of(d, idx, seq));
                return false;
            }
        }
        r.leave();
        if (!r.end_map()) return false;
        bool ok = true;
        (
            [&] {
                if (!ok || (seen >> I) & 1) return;
                constexpr auto& f = std::get<I>(d.fields);
                if constexpr (f.kind == FieldKind::Required) {
                    r.fail("missing field `" + std::string(f.key) + "`");
                    ok = false;
                } else if constexpr (f.kind == FieldKind::Optional || f.kind == FieldKind::OptionalDefaulted) {
                    (out.*(f.member)).reset();
                }
            }(),
            ...);
        return ok;
    }
    // Array form: values in declared order.
    bool ok = true;
    bool first = true;
    (
        [&] {
            if (!ok) return;
            constexpr auto& f = std::get<I>(d.fields);
            int e = r.next_element(first);
            if (e < 0) {
                ok = false;
                return;
            }
            if (e == 0) {
                if constexpr (f.kind == FieldKind::Defaulted) {
                    // keeps the base value
                } else if constexpr (f.kind == FieldKind::OptionalDefaulted) {
                    (out.*(f.member)).reset();
                } else {
                    r.leave();
                    if (r.end_seq())
                        r.fail(invalid_length(I, struct_expected<T>() + " with " + std::to_string(N) + " elements"));
                    ok = false;
                }
                return;
            }
            if (!read_field<T, I>(r, out)) {
                r.prepend_index(I);
                ok = false;
            }
        }(),
        ...);
    if (!ok) return false;
    r.leave();
    return r.end_seq();
}

template <class T, size_t... I>
bool field_from_at(const Value& v, T& out, int idx, ReadError& err, std::index_sequence<I...>) {
    constexpr auto& d = record_desc<T>;
    bool ok = false;
    (
        [&] {
            if (static_cast<int>(I) != idx) return;
            constexpr auto& f = std::get<I>(d.fields);
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            ok = Codec<M>::from(v, out.*(f.member), err);
        }(),
        ...);
    return ok;
}

template <class T, size_t... I>
bool record_from(const Value& v, T& out, ReadError& err, std::index_sequence<I...>) {
    constexpr auto& d = record_desc<T>;
    [[maybe_unused]] constexpr size_t N = sizeof...(I);
    if (v.is_object()) {
        // Entries in key order, as they come out of the object; then the missing check.
        uint64_t seen = 0;
        for (const auto& [key, val] : v.as_object()) {
            int idx = find_field<T>(key, std::index_sequence<I...>{});
            if (idx < 0) continue;
            seen |= uint64_t(1) << idx;
            if (!field_from_at<T>(val, out, idx, err, std::index_sequence<I...>{})) {
                value_prepend_key(err, key);
                return false;
            }
        }
        bool ok = true;
        (
            [&] {
                if (!ok || (seen >> I) & 1) return;
                constexpr auto& f = std::get<I>(d.fields);
                if constexpr (f.kind == FieldKind::Required) {
                    value_fail(err, "missing field `" + std::string(f.key) + "`");
                    ok = false;
                } else if constexpr (f.kind == FieldKind::Optional || f.kind == FieldKind::OptionalDefaulted) {
                    (out.*(f.member)).reset();
                }
            }(),
            ...);
        return ok;
    }
    if (v.is_array()) {
        const auto& a = v.as_array();
        bool ok = true;
        (
            [&] {
                if (!ok) return;
                constexpr auto& f = std::get<I>(d.fields);
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (I >= a.size()) {
                    if constexpr (f.kind == FieldKind::Defaulted) {
                    } else if constexpr (f.kind == FieldKind::OptionalDefaulted) {
                        (out.*(f.member)).reset();
                    } else {
                        value_fail(
                            err, invalid_length(I, struct_expected<T>() + " with " + std::to_string(N) + " elements"));
                        ok = false;
                    }
                    return;
                }
                if (!Codec<M>::from(a[I], out.*(f.member), err)) {
                    value_prepend_index(err, I);
                    ok = false;
                }
            }(),
            ...);
        if (!ok) return false;
        if (a.size() > N) return value_fail(err, invalid_length(a.size(), "fewer elements in array"));
        return true;
    }
    return value_invalid_type(err, v, struct_expected<T>());
}

// Whether a text goes into a JSON string as it is (no control byte, quote or backslash).
constexpr bool plain_text(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

template <class T, size_t... I>
void write_record_fields(Writer& w, const T& v, std::index_sequence<I...>) {
    constexpr auto& d = record_desc<T>;
    (
        [&] {
            constexpr auto& f = std::get<I>(d.fields);
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            if (f.omit_empty && Codec<M>::empty(v.*(f.member))) return;
            if constexpr (plain_text(f.key))
                w.plain_key(f.key);
            else
                w.key(f.key);
            Codec<M>::write(w, v.*(f.member));
        }(),
        ...);
}

template <class T, size_t... I>
Value record_to(const T& v, std::index_sequence<I...>) {
    constexpr auto& d = record_desc<T>;
    Value::Object o;
    (
        [&] {
            constexpr auto& f = std::get<I>(d.fields);
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            if (f.omit_empty && Codec<M>::empty(v.*(f.member))) return;
            o.insert_or_assign(std::string(f.key), Codec<M>::to(v.*(f.member)));
        }(),
        ...);
    return Value(std::move(o));
}

template <Described T>
struct Codec<T> {
    using Seq = std::make_index_sequence<std::remove_cvref_t<decltype(record_desc<T>)>::size>;
    static bool read(TextReader& r, T& out) { return read_record(r, out, Seq{}); }
    static bool from(const Value& v, T& out, ReadError& err) { return record_from(v, out, err, Seq{}); }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        write_record_fields(w, v, Seq{});
        w.end_object();
    }
    static Value to(const T& v) { return record_to(v, Seq{}); }
    static bool empty(const T&) { return false; }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one value of type T from text; only white space may follow. Defaulted fields that are
// missing keep their value in `base`.
template <class T>
ReadResult<T> read(std::string_view text, T base) {
    detail::TextReader r(text);
    if (!detail::Codec<T>::read(r, base) || !r.finish()) return std::unexpected(r.take_error());
    return base;
}
template <class T>
ReadResult<T> read(std::string_view text) {
    return read<T>(text, T{});
}

// Reads a JSON array of T one element at a time, handing each to `take` as soon as it is read,
// so that no list of them is held: a long list is taken apart as it is read. The errors are
// those of read<std::vector<T>>; elements handed over before an error stay handed over.
template <class T, class Take>
std::expected<void, ReadError> read_each(std::string_view text, Take&& take) {
    detail::TextReader r(text);
    if (!r.begin_seq("a sequence")) return std::unexpected(r.take_error());
    bool first = true;
    for (size_t i = 0;; ++i) {
        const int e = r.next_element(first);
        if (e < 0) return std::unexpected(r.take_error());
        if (e == 0) break;
        T v{};
        if (!detail::Codec<T>::read(r, v)) {
            r.prepend_index(i);
            return std::unexpected(r.take_error());
        }
        take(std::move(v));
    }
    r.leave();
    if (!r.end_seq() || !r.finish()) return std::unexpected(r.take_error());
    return {};
}

// The same, with the depth limit over the whole text: the value of an ignored key nested 128
// levels deep fails as a value that is read would. For records that come from outside whole,
// whose nesting the limit is meant to bound wherever it lies (a sealed envelope).
template <class T>
ReadResult<T> read_depth_limited(std::string_view text) {
    detail::TextReader r(text, true);
    T out{};
    if (!detail::Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
    return out;
}

// Reads a T out of a JSON value (no positions in the error texts).
template <class T>
ReadResult<T> from_value(const Value& v, T base) {
    ReadError err;
    if (!detail::Codec<T>::from(v, base, err)) return std::unexpected(std::move(err));
    return base;
}
template <class T>
ReadResult<T> from_value(const Value& v) {
    return from_value<T>(v, T{});
}

// Writes a T: records in declared order; compact or pretty.
template <class T>
void write(Writer& w, const T& v) {
    detail::Codec<T>::write(w, v);
}
template <class T>
std::string write(const T& v, Style style = Style::Compact) {
    Writer w(style);
    detail::Codec<T>::write(w, v);
    return w.take();
}

// Writes a record's keys and values into an object the caller has opened (for a tag key
// first, like {"op":"rating",...}).
template <Described T>
void write_fields(Writer& w, const T& v) {
    detail::write_record_fields(w, v, typename detail::Codec<T>::Seq{});
}

// A T as a JSON value; a record becomes an object whose keys print in byte order.
template <class T>
Value to_value(const T& v) {
    return detail::Codec<T>::to(v);
}

namespace detail {

// The positions of a record's fields with their keys in byte order.
template <class T>
constexpr auto fields_in_key_order() {
    constexpr auto& d = record_desc<T>;
    constexpr size_t n = std::remove_cvref_t<decltype(d)>::size;
    std::array<std::string_view, n> keys{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((keys[I] = std::get<I>(d.fields).key), ...); }
    (std::make_index_sequence<n>{});
    std::array<size_t, n> order{};
    for (size_t i = 0; i < n; ++i) order[i] = i;
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    return order;
}

// Types whose written text is the printed text of their value: the rest are written through
// their value (records and lists of them print their keys in byte order, floats as the double
// their value holds).
template <class M>
constexpr bool writes_as_printed = std::is_same_v<M, bool> || std::is_same_v<M, std::string> ||
                                   (std::is_integral_v<M> && sizeof(M) <= 8) || std::is_same_v<M, double>;
template <class M>
constexpr bool writes_as_printed<std::optional<M>> = writes_as_printed<M>;

}  // namespace detail

// Writes a record as print(to_value(v)) would (keys in byte order), without building the value:
// for the answers whose records have always printed that way.
template <Described T>
void write_in_key_order(Writer& w, const T& v) {
    static constexpr auto order = detail::fields_in_key_order<T>();
    constexpr auto& d = detail::record_desc<T>;
    w.begin_object();
    [&]<size_t... P>(std::index_sequence<P...>) {
        (
            [&] {
                constexpr auto& f = std::get<order[P]>(d.fields);
                // A key met twice keeps its last value in a value: not written this way.
                static_assert(P == 0 || std::get<order[P == 0 ? 0 : P - 1]>(d.fields).key != f.key);
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                if (f.omit_empty && detail::Codec<M>::empty(v.*(f.member))) return;
                if constexpr (detail::plain_text(f.key))
                    w.plain_key(f.key);
                else
                    w.key(f.key);
                if constexpr (detail::writes_as_printed<M>)
                    detail::Codec<M>::write(w, v.*(f.member));
                else
                    w.value(detail::Codec<M>::to(v.*(f.member)));
            }(),
            ...);
    }
    (std::make_index_sequence<order.size()>{});
    w.end_object();
}

}  // namespace quorvel::json
