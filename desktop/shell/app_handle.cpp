/*
 * Adapts the program's AppHandle interface to one App. Window and event calls are forwarded by
 * label to the App, which carries them to its main thread, while the tray and media calls
 * translate between the interface's types and the shell's own. The App is held by reference, so it
 * has to outlive this handle. The tray lives here as long as the handle does; the media channel
 * belongs to whoever asked for it.
 */
#include "desktop/shell/app_handle.hpp"

#include "desktop/shell/media.hpp"
#include "desktop/shell/media_channel.hpp"
#include "desktop/shell/tray.hpp"

namespace quorvel::desktop::shell {

namespace {

// Maps key by key instead of casting, so the two enums need not list their values in the same
// order. Without a default branch the compiler can warn when a key is added to the shell's enum
// only.
desktop::MediaKey to_desktop(shell::MediaKey k) {
    switch (k) {
        case shell::MediaKey::play: return desktop::MediaKey::play;
        case shell::MediaKey::pause: return desktop::MediaKey::pause;
        case shell::MediaKey::toggle: return desktop::MediaKey::toggle;
        case shell::MediaKey::next: return desktop::MediaKey::next;
        case shell::MediaKey::previous: return desktop::MediaKey::previous;
        case shell::MediaKey::stop: return desktop::MediaKey::stop;
        case shell::MediaKey::set_position: return desktop::MediaKey::set_position;
        case shell::MediaKey::seek_by: return desktop::MediaKey::seek_by;
        case shell::MediaKey::raise: return desktop::MediaKey::raise;
        case shell::MediaKey::quit: return desktop::MediaKey::quit;
    }
    // Reached only by a value outside the enumerators.
    return desktop::MediaKey::pause;
}

// The application state's media channel over the media thread's sending end; the thread ends
// when this goes.
struct ShellMediaChannel final : desktop::MediaChannel {
    explicit ShellMediaChannel(MediaSender s) : sender(std::move(s)) {}
    bool send(desktop::MediaUpdate u) override {
        // `u` is this call's own copy, so its strings can be moved out. get_if gives null for the
        // other kind of update instead of throwing.
        if (auto* m = std::get_if<desktop::MediaUpdate::Metadata>(&u.value))
            return sender.send(MediaMetadata{std::move(m->title), std::move(m->artist), std::move(m->album),
                                             std::move(m->cover_url), m->duration_ms});
        // Throws for anything but Playback, so a further kind of update needs its own branch
        // above.
        const auto& p = std::get<desktop::MediaUpdate::Playback>(u.value);
        return sender.send(MediaPlayback{p.playing, p.position_ms, p.stopped, double(p.volume)});
    }
    MediaSender sender;
};

}  // namespace

ShellAppHandle::ShellAppHandle(App& app, std::string main_label) : app_(app), main_(std::move(main_label)) {}
// Defined here because the header only forward-declares Tray, and unique_ptr needs the complete
// type to delete it.
ShellAppHandle::~ShellAppHandle() = default;

void ShellAppHandle::emit(std::string_view event, const json::Value& payload) {
    app_.emit(event, json::print(payload));
}

void ShellAppHandle::emit_json(std::string_view event, std::string_view json_text) {
    app_.emit(event, std::string(json_text));
}

void ShellAppHandle::show_main_window() {
    app_.show_window(main_);
    app_.unminimize_window(main_);
    // Focus comes last, once the window has been asked to be visible and unminimised.
    app_.focus_window(main_);
}

void ShellAppHandle::exit(int code) { app_.exit(code); }

bool ShellAppHandle::has_window(std::string_view label) { return app_.has_window(label); }

Status ShellAppHandle::close_window(std::string_view label) {
    // App::close_window reports nothing back, so a missing label has to be found here to give the
    // caller an error.
    if (!app_.has_window(label)) return fail("no window " + std::string(label));
    app_.close_window(label);
    return {};
}

Status ShellAppHandle::create_window(std::string_view label, std::string_view page, std::string_view title,
                                     double width, double height) {
    WindowDefinition def;
    def.label = std::string(label);
    def.url = std::string(page);
    def.title = std::string(title);
    def.width = width;
    def.height = height;
    // The definition's default is hidden until the page asks to be shown.
    def.visible = true;
    app_.create_window(std::move(def));
    // Success means the request was handed over; off the main thread the window itself is made
    // later.
    return {};
}

void ShellAppHandle::hide_window(std::string_view label) { app_.hide_window(label); }

Status ShellAppHandle::build_tray(const std::vector<TrayItem>& menu, std::function<void(std::string_view id)> on_menu,
                                  std::function<void(const TrayIconEvent&)> on_icon) {
    TrayOptions o;
    o.id = "main";
    o.tooltip = app_.config().name.empty() ? "Quorvel" : app_.config().name;
    // The product icon where the window layer wrote it; the generic one when there is none.
    if (!app_.icon_name().empty()) {
        o.icon = app_.icon_name();
        o.icon_theme_path = app_.icon_theme_path();
    }
    // Separators pass through as items with an empty id.
    for (const auto& item : menu) o.items.emplace_back(item.id, item.label);
    o.on_menu = std::move(on_menu);
    o.on_icon = std::move(on_icon);
    auto t = Tray::create(std::move(o));
    if (!t) return std::unexpected(t.error());
    // Assigned only after creation succeeded, so a failure leaves `tray_` as it was.
    tray_ = std::move(*t);
    return {};
}

std::shared_ptr<MediaChannel> ShellAppHandle::start_media_controls(
    std::function<void(desktop::MediaKey, int64_t)> on_key) {
    MediaOptions o;
    o.display_name = app_.config().name.empty() ? "Quorvel" : app_.config().name;
    o.identifier = "quorvel";
    // The desktop entry is installed under the application's identifier (see desktop/shell/README.md).
    o.desktop_entry = app_.config().id;
    // An empty `on_key` is left unset, since wrapping it would make a callable that throws when a
    // key arrives.
    if (on_key) o.on_key = [on_key](shell::MediaKey k, std::int64_t n) { on_key(to_desktop(k), n); };
    auto sender = shell::start_media_controls(std::move(o));
    if (!sender) return nullptr;
    return std::make_shared<ShellMediaChannel>(std::move(*sender));
}

}  // namespace quorvel::desktop::shell
