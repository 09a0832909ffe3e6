/*
 * Filters log events by target and prints the accepted ones to stderr through spdlog. Filter text
 * is parsed into a list of directives, and an event is accepted or refused by the most specific
 * directive that covers its target. The directives, the sink and the loggers made so far live in
 * one shared state behind one mutex. Writing does not consult the filter, so callers ask whether a
 * target is enabled first. Both work before initialisation, with a default level of info and a
 * sink made on first write.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text/ascii.hpp"

namespace quorvel::log {

namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

struct State {
    std::mutex mu;
    std::vector<Directive> directives{{"", Level::info}};
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
    static State s;
    return s;
}

// Drops spaces anywhere and ignores case, so " WARN" gives warn; empty or unknown text gives
// nullopt.
std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    for (char c : s)
        if (c != ' ') l.push_back(text::ascii_lower(c));
    if (l == "trace") return Level::trace;
    if (l == "debug") return Level::debug;
    if (l == "info") return Level::info;
    if (l == "warn" || l == "warning") return Level::warn;
    if (l == "error") return Level::error;
    if (l == "off") return Level::off;
    return std::nullopt;
}

std::string trim(std::string_view s) { return std::string(text::trim_chars(s, " \t")); }

// A directive names a target or a parent of it ("quorvel_core" covers "quorvel_core::scan").
bool covers(const std::string& dir, std::string_view target) {
    if (dir.empty()) return true;
    if (target.size() < dir.size() || target.compare(0, dir.size(), dir) != 0) return false;
    // The "::" check keeps "quorvel_core" from covering "quorvel_core2".
    return target.size() == dir.size() || target.substr(dir.size(), 2) == "::";
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        default: return spdlog::level::off;
    }
}

std::shared_ptr<spdlog::sinks::sink> make_sink(std::string_view style) {
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style == "always") mode = spdlog::color_mode::always;
    if (style == "never") mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
    return sink;
}

}  // namespace

void set_filter(std::string_view filter) {
    std::vector<Directive> dirs;
    size_t start = 0;
    // `<=` lets a trailing comma yield one last empty item, which is skipped; substr at exactly
    // size() is valid.
    while (start <= filter.size()) {
        size_t comma = filter.find(',', start);
        std::string item =
            trim(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) {
                if (auto l = parse_level(item))
                    dirs.push_back(Directive{"", *l});
                else
                    dirs.push_back(Directive{item, Level::trace});  // a bare target enables it fully
            } else if (auto l = parse_level(std::string_view(item).substr(eq + 1))) {
                // "=debug" has an empty target and so sets the default level.
                dirs.push_back(Directive{trim(std::string_view(item).substr(0, eq)), *l});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    bool has_default = false;
    for (auto& d : dirs) has_default |= d.target.empty();
    // Without a default, uncovered targets log errors only: "gtk=debug" becomes error for
    // everything else, and an empty filter leaves just this directive.
    if (!has_default) dirs.insert(dirs.begin(), Directive{"", Level::error});
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.directives = std::move(dirs);
}

void init() {
    const char* filter = std::getenv("QUORVEL_LOG");
    const char* style = std::getenv("QUORVEL_LOG_STYLE");
    // Must run before the lock below, since set_filter takes the same non-recursive mutex. A
    // variable set to empty text is used as it is, not replaced by the default filter.
    set_filter(filter ? std::string_view(filter) : kDefaultFilter);
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.sink = make_sink(style ? std::string_view(style) : std::string_view());
    // Cached loggers hold the previous sink; dropping them makes later writes build new ones on
    // the new sink.
    s.loggers.clear();
}

bool enabled(std::string_view target, Level level) {
    // Off would otherwise pass the final comparison, being the highest level.
    if (level == Level::off) return false;
    auto& s = state();
    std::lock_guard lk(s.mu);
    const Directive* best = nullptr;
    // The longest covering target wins, and `>=` gives a tie to the later directive: in
    // "info,debug" debug applies.
    for (auto& d : s.directives)
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best && level >= best->level;
}

void write(std::string_view target, Level level, std::string_view message) {
    std::shared_ptr<spdlog::logger> logger;
    {
        auto& s = state();
        std::lock_guard lk(s.mu);
        if (!s.sink) s.sink = make_sink("");
        std::string key(target);
        auto it = s.loggers.find(key);
        if (it == s.loggers.end()) {
            auto l = std::make_shared<spdlog::logger>(key, s.sink);
            // spdlog loggers start at info, which would drop trace and debug events already
            // accepted by the filter.
            l->set_level(spdlog::level::trace);
            it = s.loggers.emplace(key, std::move(l)).first;
        }
        // This copy keeps the logger alive outside the lock, even if init() clears the map
        // meanwhile.
        logger = it->second;
    }
    // Passing the message as an argument keeps braces in it from being read as format fields.
    logger->log(to_spd(level), "{}", message);
}

}  // namespace quorvel::log
