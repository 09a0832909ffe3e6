#include "desktop/shell/app_handle.hpp"

namespace quorvel::desktop::shell {

void ShellAppHandle::emit(std::string_view event, const json::Value& payload) {
    app_.emit(event, json::print(payload));
}

void ShellAppHandle::show_main_window() {
    app_.show_window(main_);
    app_.unminimize_window(main_);
    app_.focus_window(main_);
}

void ShellAppHandle::exit(int code) { app_.exit(code); }

}  // namespace quorvel::desktop::shell
