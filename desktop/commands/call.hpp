#pragma once
// What a command body receives from the dispatcher, and the argument readers that produce the
// dispatcher's exact error texts. Internal to the command layer.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/state/app_state.hpp"

namespace quorvel::desktop::commands {

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

struct Call {
    AppState& st;
    std::string_view window;
    std::string_view name;
    const json::Value& args;  // an object, or null when the page sent no object
    // The call's number in the order the dispatcher was given the calls (AppState::next_asked):
    // a body that runs on a worker still acts in the order the page asked.
    uint64_t asked = 0;

    // A required argument: missing key → missing-key text; a value that does not decode
    // (null included) → invalid-args text.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key, T base = T{}) const {
        const json::Value* v = args.find(key);
        if (!v) return std::unexpected(missing_key_text(name, key));
        auto r = json::from_value<T>(*v, std::move(base));
        if (!r) return std::unexpected(invalid_args_text(key, name, r.error().message));
        return std::move(*r);
    }
    // An optional argument: a missing key or null is absent.
    template <class T>
    std::expected<std::optional<T>, std::string> opt(std::string_view key) const {
        const json::Value* v = args.find(key);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = json::from_value<T>(*v);
        if (!r) return std::unexpected(invalid_args_text(key, name, r.error().message));
        return std::optional<T>(std::move(*r));
    }
};

inline CommandResult answer_null() { return std::string("null"); }
inline CommandResult answer_error(std::string text) { return std::unexpected(std::move(text)); }
template <class T>
CommandResult answer(const T& v) {
    return json::write(v);
}
inline CommandResult answer_value(const json::Value& v) { return json::print(v); }

}  // namespace quorvel::desktop::commands

// Reads one argument into a new local `var`, or returns the dispatcher's error text.
#define QV_ARG(var, T, key)                                                 \
    auto var##_arg = c.arg<T>(key);                                         \
    if (!var##_arg) return ::std::unexpected(std::move(var##_arg.error())); \
    T var = std::move(*var##_arg)
#define QV_OPT(var, T, key)                                                 \
    auto var##_arg = c.opt<T>(key);                                         \
    if (!var##_arg) return ::std::unexpected(std::move(var##_arg.error())); \
    std::optional<T> var = std::move(*var##_arg)
