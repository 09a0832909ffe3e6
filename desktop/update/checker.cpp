// How the update component runs unattended: the "update" event, the background checker with its
// delays and spacing, the download started after a check, and `--update-now`.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "desktop/shell/handle.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/update/install_kind.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view kTarget = "quorvel_desktop::updating";
constexpr auto kLoopPeriod = std::chrono::seconds(300);
constexpr auto kCheckSpacing = std::chrono::seconds(14400);

Mutex g_app_mu;
std::weak_ptr<AppHandle> g_app GUARDED_BY(g_app_mu);  // set once
// Needed beside the pointer, since an expired weak pointer looks just like one that was never set.
bool g_app_set GUARDED_BY(g_app_mu) = false;

}  // namespace

void set_update_app(const std::shared_ptr<AppHandle>& app) {
    MutexLock lk(g_app_mu);
    if (g_app_set) return;
    g_app = app;
    g_app_set = true;
}

void emit_update() {
    std::shared_ptr<AppHandle> app;
    {
        // The lock covers only the promotion to a shared pointer; the event is emitted outside it,
        // with the local share keeping the handle alive. With no handle set, or one already gone,
        // nothing is sent.
        MutexLock lk(g_app_mu);
        app = g_app.lock();
    }
    if (app) app->emit("update", json::Value());
}

// Reads whole seconds and falls back to 20 for text it cannot parse in full: "+5" gives 5 and "0"
// gives 0, while "5s", "-1" and "++5" give 20. A number too large for 64 bits also gives 20, but
// one that parses and only exceeds the duration's range is clamped.
std::chrono::seconds first_check_delay(const char* value) {
    constexpr std::chrono::seconds kDefault(20);
    if (!value || !is_valid_utf8(value)) return kDefault;
    std::string_view s = value;
    // from_chars accepts no leading plus sign, so one is removed first.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return kDefault;
    uint64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return kDefault;
    // A count that a duration cannot hold waits as long as it can: forever, for a process.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::seconds::max().count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(n, kMax)));
}

// Wakes every 300 s but attempts a check at most every 14400 s, so at least 48 wake-ups lie
// between two attempts. The short period lets a stop or a newly enabled setting take effect
// without waiting for the next check. Because keep_going is asked after each sleep, a stop during
// the first delay ends the loop before any check.
void run_update_checker(Updater& u, std::chrono::seconds first_delay, const CheckerEnv& env) {
    env.sleep(first_delay);
    std::optional<std::chrono::steady_clock::time_point> last;
    while (env.keep_going()) {
        if (env.auto_update()) {
            auto now = env.now();
            // The attempt is counted before the check runs: a failed check waits its 4 hours too.
            bool too_soon = last && (now < *last || now - *last < kCheckSpacing);
            if (!too_soon) {
                last = now;
                // A package already downloaded makes the check needless, yet this attempt still
                // starts a new 4-hour wait.
                if (!ready_path(u)) {
                    UpdateState s = check_update(u, env.language());
                    // An available version without a package kind for this installation is left at
                    // the check; no download is tried.
                    if (const auto* a = std::get_if<UpdateState::Available>(&s.v); a && a->kind) {
                        if (auto r = download_update(u); !r) log::warn(kTarget, "actualización: {}", r.error().message);
                    }
                }
            }
        }
        env.sleep(kLoopPeriod);
    }
}

// Only the presence of the variables counts, so an empty value works like any other; a set feed
// variable overrides the one that disables updates.
bool update_checker_enabled() { return !(std::getenv("QUORVEL_NO_UPDATE") && !std::getenv("QUORVEL_UPDATE_FEED")); }

Status start_update_checker(OwnedThread& owner, std::shared_ptr<Updater> u, std::function<bool()> auto_update,
                            std::function<std::string()> language) {
    // Disabled updates or a null updater count as success, with no thread started.
    if (!update_checker_enabled() || !u) return {};
    auto delay = first_check_delay(std::getenv("MUSIC_UPDATE_DELAY_S"));
    auto r = owner.start(
        "quorvel-update", 0,
        [u, delay, auto_update = std::move(auto_update), language = std::move(language)](const StopSignal& stop) {
            CheckerEnv env;
            // Waiting on the stop signal lets a stop cut the sleep short. Capturing it by
            // reference is valid because env is used only inside this thread body.
            env.sleep = [&stop](std::chrono::seconds s) { (void)stop.wait_for(s); };
            env.keep_going = [&stop] { return !stop.requested(); };
            env.now = [] { return std::chrono::steady_clock::now(); };
            env.auto_update = auto_update;
            env.language = language;
            run_update_checker(*u, delay, env);
        });
    if (!r) log::warn(kTarget, "actualización: no se puede iniciar el comprobador: {}", r.error().message);
    return r;
}

void background_auto_download(WorkerPool& owner, std::shared_ptr<Updater> u) {
    owner.submit([u = std::move(u)] {
        // Asked when the job runs, not when it is submitted, so a download finished in between is
        // noticed.
        if (ready_path(*u)) return;  // an earlier request's download got it
        if (auto d = download_update(*u); !d) log::warn(kTarget, "actualización: {}", d.error().message);
    });
}

// Returns 0 when up to date or downloaded, 2 when a newer version has no package for this
// installation, and 3 when the check or the download fails. It installs nothing, only printing how
// to do so.
int update_now(Updater& u, std::function<void(std::string_view line)> print) {
    UpdateState s = check_update(u, "en");
    if (std::holds_alternative<UpdateState::UpToDate>(s.v)) {
        print(fmt::format("al día ({})", u.current));
        return 0;
    }
    if (const auto* a = std::get_if<UpdateState::Available>(&s.v)) {
        if (!a->kind) {
            print(fmt::format("versión {} disponible SIN paquete para este equipo: abrir la página {}", a->version,
                              a->page.value_or("")));
            return 2;
        }
        print(fmt::format("versión {} disponible: paquete «{}»", a->version, *a->kind));
        auto r = download_update(u);
        if (!r) {
            print(fmt::format("fallo al bajar: {}", r.error().message));
            return 3;
        }
        const std::string path = to_valid_utf8(r->string());
        print(fmt::format("bajado y verificado: {}", path));
        if (*a->kind == "nsis") {
            print(fmt::format("en Windows, ábrelo: \"{}\" /P /UPDATE /R", path));
        } else {
            std::optional<std::string> appimage;
            // The AppImage runtime sets this variable to the path of the running image; elsewhere
            // it is normally absent.
            if (const char* v = std::getenv("APPIMAGE"); v && is_valid_utf8(v)) appimage = v;
            print(fmt::format("para instalarlo: {}", manual_install_text(path, u.kind, appimage)));
        }
        return 0;
    }
    print("fallo: " + state_debug(s));
    return 3;
}

int update_now_cli(const std::filesystem::path& data_dir) {
    auto print = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Flushed per line so that progress shows at once even when the output is a pipe.
        std::fflush(stdout);
    };
    const auto& kind = detect_install_kind();
    print(fmt::format("Quorvel {} · tipo de instalación: {}", kVersion, kind ? *kind : std::string("\u2014")));

    // The settings are not read yet at this point of start-up; only the maker's services matter.
    // The file is read as start-up reads it: a named pipe in its place is not waited on.
    MakerServices maker;
    // Settings that are absent, unreadable or not parseable leave the default maker services in
    // place, so the command still goes on.
    if (auto text = read_settings_text(data_dir); text && *text) {
        if (auto s = settings_deserialize(**text)) maker = maker_services(*s);
    }
    Updater u;
    u.data_dir = data_dir;
    u.feed_url = choose_feed_url(maker.update_feed);
    u.current = std::string(kVersion);
    u.kind = kind;
    u.on_change = [] {};
    for (const auto& [id, key] : maker.update_keys) u.keys.emplace(id, key);
    u.product_page = maker.product_page;
    print(fmt::format("canal: {}", u.feed_url));
    return update_now(u, print);
}

}  // namespace quorvel::desktop
