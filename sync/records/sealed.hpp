#pragma once
// How a document travels: the plain envelope (`Env`: the document key in clear and the
// document) is sealed under the group's key into a `Sealed`, whose `l` is the opaque id of the
// document key and whose `data` is the sealed envelope text.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "sync/records/doc.hpp"

namespace quorvel::sync {

struct Sealed {
    std::string l;     // opaque document id
    std::string data;  // sealed Env text
    bool operator==(const Sealed&) const = default;
};

constexpr auto json_record(json::tag<Sealed>) {
    namespace j = quorvel::json;
    return j::record<Sealed>("Sealed", j::required("l", &Sealed::l), j::required("data", &Sealed::data));
}

struct Env {
    std::string l;  // the document key
    Doc d;
    bool operator==(const Env&) const = default;
};

constexpr auto json_record(json::tag<Env>) {
    namespace j = quorvel::json;
    return j::record<Env>("Env", j::required("l", &Env::l), j::required("d", &Env::d));
}

// {"l":…,"data":…}, compact, in declared order.
std::string serialize_sealed(const Sealed& s);
// "[" items "]"; "[]" for none.
std::string serialize_sealed_list(const std::vector<Sealed>& list);
json::ReadResult<Sealed> read_sealed(std::string_view text);
json::ReadResult<std::vector<Sealed>> read_sealed_list(std::string_view text);
// The same list read one item at a time, each handed to `take` as soon as it is read.
std::expected<void, json::ReadError> read_sealed_each(std::string_view text, const std::function<void(Sealed&&)>& take);

// The text that is sealed: {"d":<document>,"l":<key>}, compact, every object's members in byte
// order of their names.
std::string write_env(std::string_view doc_key, const Doc& d);
// One Env and nothing but white space after it; nesting 128 levels deep fails, in ignored
// members too.
json::ReadResult<Env> read_env(std::string_view text);

}  // namespace quorvel::sync
