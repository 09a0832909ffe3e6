// The program's entry point: start-up up to the shared state, then the window layer with the
// application context, the handlers of the running application and its event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "core/library/checkpoint.hpp"
#include "desktop/app/app_run.hpp"
#include "desktop/app/assets.hpp"
#include "desktop/app/context.hpp"
#include "desktop/app/icons.hpp"
#include "desktop/art/art_protocol.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/handlers/handlers.hpp"
#include "desktop/session/session.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/notice.hpp"
#include "desktop/startup/opened_files.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/startup/startup.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"

namespace quorvel::desktop {

namespace {

constexpr const char* kLog = "quorvel_desktop";

shell::SchemeReply to_scheme_reply(ArtReply r) {
    shell::SchemeReply out;
    out.status = r.status;
    out.content_type = std::move(r.content_type);
    out.body = std::move(r.body);
    out.headers = std::move(r.headers);
    return out;
}

// How long the end of the process waits for each long-lived thread (stop_app_threads). A thread
// in the middle of a network exchange may take longer; it is left behind, and ends with the
// process.
constexpr std::chrono::milliseconds kThreadStopCap{2000};

// Ends the process without running static destructors: short-lived task threads (a scan, art
// workers, a sync pass) may still hold the state, and everything that must be written has been
// written by the exit hook.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int run(const std::vector<std::string>& args) {
    int code = 0;
    std::optional<StartFailure> failure;
    std::shared_ptr<AppState> st = start_up(args, code, &failure);
    if (!st) {
        // Someone starting the program from the desktop sees no standard error: the reason is
        // shown before the program ends (the line on standard error stays for the terminal).
        if (failure) {
            std::vector<std::string> icons;
            for (std::string_view png : product_icon_pngs()) icons.emplace_back(png);
            shell::show_error_dialog(failure->title, failure->message, icons);
        }
        return code;
    }

    auto context = make_context(embedded_asset_descriptor());
    if (!context) {
        std::fprintf(stderr, "error al construir el contexto de la aplicación: %s\n", context.error().message.c_str());
        mark_not_playing(*st);
        end_process(101);
    }
    // Built once and read-only from here on; the asset lookup and the handlers share it.
    auto ctx = std::make_shared<const AppContext>(std::move(*context));

    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();

    shell::AppConfig cfg;
    cfg.id = ctx->identifier;
    cfg.name = ctx->product_name;
    cfg.version = ctx->version;
    cfg.assets = [ctx](std::string_view path) -> std::optional<shell::Asset> {
        auto a = serve_asset(ctx->assets, path);
        if (!a) return std::nullopt;
        return shell::Asset{std::move(a->content_type), std::move(a->body)};
    };
    // The table holds one HTML page; the mini window shows the same page.
    cfg.csp = ctx->csp_header_for("/index.html");
    cfg.permissions = ctx->permissions;
    cfg.windows = ctx->windows;
    // The bundle's icon pictures (the context names them; the program carries them).
    for (std::string_view png : product_icon_pngs()) cfg.icons.emplace_back(png);
    cfg.single_instance = true;
    // The page's local storage (wall sort, switches) is kept with the rest of the user's data.
    cfg.data_dir = st->data_dir.string();
    // Only WebKitWebDriver starts the program with this flag.
    for (const auto& a : args)
        if (a == "--automation") cfg.automation = true;

    shell::App app(cfg);
    ManagedState managed;

    // Single-instance guard: a second launch hands its files to this instance.
    app.set_second_launch_handler([&managed](std::vector<std::string> a, std::string dir) {
        forward_opened_paths(managed, a, std::filesystem::path(dir));
    });
    // The folder dialog and the URL opener are platform commands of the window layer, behind
    // the permission table.
    app.register_scheme("art", [st](shell::SchemeRequest req, shell::SchemeResponder responder) {
        spawn_art_request(st, ArtRequest{req.path, req.query},
                          [responder](ArtReply r) { responder.respond(to_scheme_reply(std::move(r))); });
    });
    auto handle = std::make_shared<shell::ShellAppHandle>(app, "main");
    app.set_setup([&]() -> Status {
        auto s = setup_app(managed, st, handle, args, cwd);
        if (!s) return fail("error al arrancar Quorvel: " + s.error().message);
        return {};
    });
    app.set_window_event_handler([&managed](std::string_view label, shell::WindowEvent e) {
        return on_window_event(
            managed, label,
            e == shell::WindowEvent::close_requested ? WindowEventKind::close_requested : WindowEventKind::other);
    });
    app.set_invoke_handler([st](shell::CommandCall& c) {
        if (c.name == "app_ready" && c.window == "main") log::info(kLog, "la página principal está lista");
        return invoke_handler(st, CommandCall{c.window, c.name, c.args}, [responder = c.responder](CommandResult r) {
            if (r)
                responder.resolve(std::move(*r));
            else
                responder.reject(std::move(r.error()));
        });
    });
    app.set_exit_handler([st] { on_exit(*st); });
    // A logout (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP) ends the program as the
    // tray's Quit does: the settings are saved, then the exit hook saves queue and position.
    app.set_end_signal_handler([st, &app](int signal) {
        log::info(kLog, "señal {} ({}): cierre normal", signal, sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
        save_settings(*st);
        app.exit(0);
    });

    int rc = app.run(args);
    if (rc == 101) std::fprintf(stderr, "error al arrancar Quorvel\n");
    // The long-lived threads stop in order before the process ends, so none is cut off in the
    // middle of a library write.
    bool ended = stop_app_threads(*st, kThreadStopCap);
    // Last, once nothing is left to commit: a checkpoint under way is finished, not cut off.
    ended = core::stop_checkpoint_thread(kThreadStopCap) && ended;
    if (!ended) log::warn(kLog, "un hilo no terminó a tiempo; el programa sale igualmente");
    end_process(rc);
}

}  // namespace quorvel::desktop
