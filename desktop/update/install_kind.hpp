#pragma once
// How this copy of the program was installed decides whether it can update itself and which
// package of the feed it wants. Kind names: "msix", "nsis", "rpm", "deb", "appimage", "flatpak";
// the first four can update themselves. MUSIC_UPDATE_KIND replaces the detection with any text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/update/feed.hpp"

namespace quorvel::desktop {

struct Probe {
    bool msix = false;
    bool windows = false;
    bool nsis_uninstaller = false;
    bool appimage = false;
    bool flatpak = false;
    std::optional<std::string> marker;
    bool dpkg_owns = false;
    bool rpm_owns = false;
};

// The record in its debug form: Probe { msix: false, ..., marker: Some("deb"), ... }.
std::string probe_debug(const Probe& p);
// A kind in debug form: Some("deb") or None.
std::string kind_debug(const std::optional<std::string>& kind);

std::optional<std::string> kind_from_probe(const Probe& p);

// What the detection looks at; the real one reads the process environment and the file system.
struct ProbeEnv {
    std::function<std::optional<std::string>(const char* name)> getenv;  // nothing: unset or not UTF-8
    std::function<bool(const std::filesystem::path&)> exists;
    std::function<std::optional<std::filesystem::path>()> program;  // this program's file
    std::function<std::optional<std::string>(const std::filesystem::path&)> read_text;
    // Whether the package manager's database lists the file (asked only for files below /usr or
    // /opt).
    std::function<bool(const std::filesystem::path&)> dpkg_owns;
    std::function<bool(const std::filesystem::path&)> rpm_owns;

    static ProbeEnv real();
};

// On Linux: `appimage` from APPIMAGE, `flatpak` from "/.flatpak-info", `marker` from the file
// "<prefix>/share/quorvel/install-kind" beside the program's folder ("/usr/share/quorvel/..." for
// "/usr/bin/quorvel"), `dpkg_owns` and `rpm_owns` from the package databases.
Probe probe_system(const ProbeEnv& env);

// MUSIC_UPDATE_KIND when set (empty: no kind; nothing probed or logged), otherwise the probe's
// kind, logged with the probe.
std::optional<std::string> detect_kind_with(const ProbeEnv& env);

// The kind of this process, detected once on first use (concurrent first users wait).
const std::optional<std::string>& detect_install_kind();

// The kind when the program can update itself with this feed: one of "rpm", "deb", "appimage",
// "nsis", with both a signed download and an address for it.
std::optional<std::string> self_update_key(const std::optional<std::string>& kind, const Feed& feed);

// ASCII letters, digits, ".", "-" and "_" stay; every other character becomes one "_".
std::string safe_file_component(std::string_view text);

// The text quoted for a POSIX shell: inside single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// The command a user pastes into a terminal to install the package by hand, for the install kind
// and the APPIMAGE path (when set). Every path is quoted for the shell.
std::string manual_install_text(std::string_view package, const std::optional<std::string>& kind,
                                const std::optional<std::string>& appimage);

}  // namespace quorvel::desktop
