/*
 * Checks the choice of interface language in its two halves. One reads a locale from the
 * environment variables; the other maps the setting, or that locale when the setting is "system",
 * to a supported language. English is the fallback when nothing matches.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/locale/language.hpp"

using namespace quorvel::desktop;

TEST(UiLanguage, MappingTable) {
    struct Case {
        const char* setting;
        const char* system;
        const char* want;
    } cases[] = {
        {"system", "fr-CA", "fr"},
        {"system", "de-AT", "de"},
        {"system", "es-419", "es"},
        {"system", "es-MX", "es-MX"},
        {"pt_BR", "", "pt-BR"},
        {"pt-PT", "", "pt-PT"},
        {"pt", "", "pt-BR"},
        {"pt-pt", "", "pt-BR"},
        {"zh-HK", "", "zh-TW"},
        {"zh-Hant", "", "zh-TW"},
        {"zh-Hant-TW", "", "zh-TW"},
        {"zh-SG", "", "zh-CN"},
        {"zh-Hans-CN", "", "zh-CN"},
        {"no", "", "nb"},
        {"nn-NO", "", "nb"},
        {"nb-NO", "", "nb"},
        {"EN", "", "en"},
        {"xx", "", "en"},
        {"uk-UA", "", "en"},
        {"", "", "en"},
        {"ja", "", "ja"},
        {"System", "fr-FR", "en"},
    };
    for (auto& c : cases) {
        std::optional<std::string> sys;
        // An empty system column means that no system language is known, passed as an absent
        // value.
        if (*c.system) sys = c.system;
        EXPECT_EQ(resolve_ui_language(c.setting, sys), c.want) << c.setting << " / " << c.system;
    }
    EXPECT_EQ(resolve_ui_language("system", std::nullopt), "en");
}

TEST(UiLanguage, SystemVariables) {
    // An empty LANGUAGE counts as unset. Each later step sets a variable that outranks the earlier
    // ones: LANG, LC_ALL, then LANGUAGE.
    setenv("LANGUAGE", "", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "pt_BR.UTF-8", 1);
    EXPECT_EQ(system_ui_language().value_or("-"), "pt_BR");
    setenv("LC_ALL", "de_AT.ISO-8859-1@euro", 1);
    EXPECT_EQ(system_ui_language().value_or("-"), "de_AT");
    // The list is read from the left and "C" names no language, so sv_SE is taken.
    setenv("LANGUAGE", "C:sv_SE:en", 1);
    EXPECT_EQ(system_ui_language().value_or("-"), "sv_SE");
    unsetenv("LANGUAGE");
    // LC_ALL still outranks LANG, so the result is empty although LANG holds pt_BR.
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_FALSE(system_ui_language());
    unsetenv("LC_ALL");
    unsetenv("LANG");
}
