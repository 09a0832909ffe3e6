/*
 * Picks the interface language in two independent steps. system_ui_language reads the locale
 * environment variables and returns a cleaned name such as "es_AR", and resolve_ui_language maps
 * that or an explicit setting onto an entry of kUiLanguages. The second step reads no environment,
 * and its result is in the list whatever the input.
 */
#include "desktop/locale/language.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvel::desktop {

namespace {
// "de_DE.UTF-8" gives "de_DE"; a value that starts with the dot leaves nothing and counts as none.
std::optional<std::string> clean_locale(std::string_view v) {
    size_t cut = v.find_first_of(".@");
    std::string s(v.substr(0, cut));
    if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
    return s;
}
}  // namespace

std::optional<std::string> system_ui_language() {
    if (const char* l = std::getenv("LANGUAGE"); l && *l) {
        std::string_view all(l);
        // LANGUAGE is a colon-separated priority list; take the first usable entry.
        size_t start = 0;
        // Unusable entries are passed over: "C:es" yields "es".
        while (start <= all.size()) {
            size_t colon = all.find(':', start);
            auto part = clean_locale(all.substr(start, colon == std::string_view::npos ? all.npos : colon - start));
            if (part) return part;
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The first variable that isn't empty decides, even when it means none: LC_ALL=C hides
        // LANG=es_ES.
        if (const char* v = std::getenv(var); v && *v) return clean_locale(v);
    }
    return std::nullopt;
}

std::string resolve_ui_language(std::string_view setting, const std::optional<std::string>& system) {
    std::string lang = setting == "system" ? system.value_or("en") : std::string(setting);
    std::replace(lang.begin(), lang.end(), '_', '-');
    auto supported = [](std::string_view code) {
        return std::find(std::begin(kUiLanguages), std::end(kUiLanguages), code) != std::end(kUiLanguages);
    };
    // Exact codes win before any reduction, so "es_MX" stays "es-MX" while "es_AR" falls to "es".
    if (supported(lang)) return lang;
    std::string base = lang.substr(0, lang.find('-'));
    auto ends_with = [&](std::string_view suffix) {
        return lang.size() >= suffix.size() && lang.compare(lang.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (base == "pt") return ends_with("PT") ? "pt-PT" : "pt-BR";
    if (base == "zh") {
        // Script or region selects the traditional variant: "zh-Hant-HK" gives "zh-TW", "zh-SG"
        // gives "zh-CN".
        bool tw = lang.find("TW") != std::string::npos || lang.find("HK") != std::string::npos ||
                  lang.find("Hant") != std::string::npos;
        return tw ? "zh-TW" : "zh-CN";
    }
    if (base == "no" || base == "nn") return "nb";
    if (base.size() == 2 && supported(base)) return base;
    return "en";
}

}  // namespace quorvel::desktop
