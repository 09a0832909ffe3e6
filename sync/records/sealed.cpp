#include "sync/records/sealed.hpp"

namespace quorvel::sync {

std::string serialize_sealed(const Sealed& s) { return json::write(s); }
std::string serialize_sealed_list(const std::vector<Sealed>& list) { return json::write(list); }
json::ReadResult<Sealed> read_sealed(std::string_view text) { return json::read<Sealed>(text); }
json::ReadResult<std::vector<Sealed>> read_sealed_list(std::string_view text) {
    return json::read<std::vector<Sealed>>(text);
}
std::expected<void, json::ReadError> read_sealed_each(std::string_view text,
                                                      const std::function<void(Sealed&&)>& take) {
    return json::read_each<Sealed>(text, take);
}

std::string write_env(std::string_view doc_key, const Doc& d) {
    json::Value env = json::Value::object();
    env["d"] = write_doc(d);
    env["l"] = json::Value(doc_key);
    return json::print(env);
}

// An envelope comes from another device: its nesting is bounded wherever it lies, in members of
// no interest too.
json::ReadResult<Env> read_env(std::string_view text) { return json::read_depth_limited<Env>(text); }

}  // namespace quorvel::sync
