#pragma once
// Logging by target name ("quorvel_core::scan"): one line per event with level and target.
// The filter comes from QUORVEL_LOG (for example "info,quorvel_core::scan=debug"), the colour
// choice from QUORVEL_LOG_STYLE ("always", "never", anything else automatic).
#include <fmt/core.h>

#include <string>
#include <string_view>

namespace quorvel::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// The filter used when QUORVEL_LOG is absent.
inline constexpr std::string_view kDefaultFilter =
    "info,ffmpeg=warn,gdbus=warn,log=warn,avahi=warn,gtk=error,webkit=error";

// Reads the two variables; safe to call more than once (the last call wins).
void init();
// Replaces the filter (same syntax as QUORVEL_LOG); unknown levels are ignored.
void set_filter(std::string_view filter);
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... a) {
    if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    emit(t, Level::trace, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    emit(t, Level::debug, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    emit(t, Level::info, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    emit(t, Level::warn, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    emit(t, Level::error, f, std::forward<A>(a)...);
}

}  // namespace quorvel::log
