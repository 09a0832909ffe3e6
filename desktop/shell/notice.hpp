#pragma once
// A message for the user when there is no window to say it in: start-up failed before the
// application could run. No GTK types here.
#include <string>
#include <vector>

namespace quorvel::desktop::shell {

// Shows a modal error dialog with `title` (also the window's title), `text` below it and a Close
// button, with the product icon (PNG pictures, may be empty), and waits until the user closes
// it. Main thread, before any application loop runs. False without a display.
bool show_error_dialog(const std::string& title, const std::string& text, const std::vector<std::string>& icons);

}  // namespace quorvel::desktop::shell
