#pragma once
// The interface's locale tables (ui/i18n/<code>.json) compiled into the program, for the few
// texts the native side shows itself (the tray menu).
#include <optional>
#include <string_view>

namespace quorvel::desktop {

// The JSON text of the locale with exactly this code ("pt-BR"); nothing for an unknown code.
std::optional<std::string_view> locale_text(std::string_view code);

}  // namespace quorvel::desktop
