#include "desktop/update/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/startup/version.hpp"

namespace quorvel::desktop {

namespace {
// https anywhere, plain http only to this machine.
bool allowed_feed_url(std::string_view s) {
    if (s.starts_with("https://")) return s.size() > 8;
    if (!s.starts_with("http://")) return false;
    std::string_view rest = s.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.starts_with("[::1]")) host = host.substr(5);
    else {
        size_t colon = host.find(':');
        std::string_view name = host.substr(0, colon);
        if (name != "127.0.0.1" && name != "localhost") return false;
        host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    return host.empty() || (host[0] == ':' && host.size() > 1 &&
                            host.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
}
}  // namespace

std::string update_feed_url() {
    if (const char* v = std::getenv("QUORVEL_UPDATE_FEED"); v && is_valid_utf8(v) && allowed_feed_url(v))
        return std::string(v);
    return kDefaultUpdateFeed;
}

std::shared_ptr<Updater> Updater::create(const std::filesystem::path& data_dir) {
    auto u = std::make_shared<Updater>();
    u->data_dir_ = data_dir;
    u->current_ = std::string(kVersion);
    u->feed_url_ = update_feed_url();
    return u;
}

int update_now_cli(const std::filesystem::path& data_dir) {
    auto u = Updater::create(data_dir);
    std::printf("Quorvel %s · tipo de instalación: %s\n", u->current().c_str(),
                u->kind() ? u->kind()->c_str() : "\u2014");
    std::printf("canal: %s\n", u->feed_url().c_str());
    // This build cannot check the signed feed yet: report it as a failed check.
    std::printf("fallo: Failed { error: \"la comprobación de actualizaciones no está disponible en esta versión\" }\n");
    return 3;
}

}  // namespace quorvel::desktop
