/*
 * Chooses the data folder and runs the start-up: logging, folder creation, the version option,
 * then a trial opening of the library whose failure gives exit status 101.
 */
#include "desktop/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "core/library/db.hpp"
#include "desktop/version.hpp"

namespace quorvel::desktop {

std::filesystem::path data_dir() {
    // The override is used as it stands, without the two subfolders. When it is set but empty, run
    // creates no folder and library.db is resolved against the working directory.
    if (const char* v = std::getenv("QUORVEL_DATA_DIR")) return std::filesystem::path(v);
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::filesystem::path(h) / ".local" / "share";
    }
    return base / "Brenhold Systems" / "Quorvel";
}

int run(const std::vector<std::string>& args) {
    log::init();
    std::filesystem::path dir = data_dir();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // later steps report failures

    // Checked before the library is opened, so the version prints even when the database cannot be
    // read.
    for (const auto& a : args) {
        if (a == "--version") {
            std::printf("%.*s %.*s\n", int(kProductName.size()), kProductName.data(), int(kVersion.size()),
                        kVersion.data());
            return 0;
        }
    }

    auto db = core::open_library(dir / "library.db");
    if (!db) {
        std::fprintf(stderr, "library.db: %s\n", db.error().message.c_str());
        return 101;
    }
    log::info("quorvel_desktop", "biblioteca abierta en {}", dir.string());
    return 0;
}

}  // namespace quorvel::desktop
