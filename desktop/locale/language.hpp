#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The 22 interface languages; "en" is the fallback.
inline constexpr std::string_view kUiLanguages[] = {
    "da", "de", "en", "es", "fr", "hi", "id",    "it",    "ja",    "ko",    "nb",
    "pl", "ro", "ru", "sv", "tr", "vi", "es-MX", "pt-BR", "pt-PT", "zh-CN", "zh-TW",
};

// The operating system's first preferred interface language of the user: LANGUAGE (its first
// entry), then LC_ALL, LC_MESSAGES, LANG, with the encoding (".UTF-8") and modifier ("@euro")
// removed; "C" and "POSIX" mean none.
std::optional<std::string> system_ui_language();

// Maps a language setting ("system" or a code) to one supported code. `system` is what the
// operating system reports, used only when the setting is exactly "system".
std::string resolve_ui_language(std::string_view setting, const std::optional<std::string>& system);

}  // namespace quorvel::desktop
