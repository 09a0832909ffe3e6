#pragma once
// The update component as start-up sees it: the shared update state and the command-line path.
// Checking the signed feed and installing come with the update component itself.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::desktop {

// Used when QUORVEL_UPDATE_FEED does not name an acceptable address.
inline constexpr const char* kDefaultUpdateFeed = "https://updates.brenhold.systems/quorvel/feed.json";

class Updater {
public:
    static std::shared_ptr<Updater> create(const std::filesystem::path& data_dir);
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& current() const { return current_; }
    const std::optional<std::string>& kind() const { return kind_; }
    const std::string& feed_url() const { return feed_url_; }

private:
    std::filesystem::path data_dir_;
    std::string current_;
    std::optional<std::string> kind_;
    std::string feed_url_;
};

// The feed address: QUORVEL_UPDATE_FEED when it is https, or http to this machine.
std::string update_feed_url();

// `--update-now`: prints the version, install kind and channel, then the outcome; the exit code.
int update_now_cli(const std::filesystem::path& data_dir);

}  // namespace quorvel::desktop
