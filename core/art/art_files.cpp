#include "core/art/art_files.hpp"

#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "base/mutex.hpp"
#include "meta/art/image.hpp"
#include "meta/art/resample.hpp"
#include "meta/sources/art.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

std::pair<fs::path, fs::path> art_file_names(const fs::path& art_dir, int64_t album_id) {
    const std::string id = std::to_string(album_id);
    return {art_dir / (id + ".jpg"), art_dir / (id + "-s.jpg")};
}

namespace {

// Both files of a picture at the given paths, each through a sibling temporary file.
Status write_art_files(const fs::path& art_dir, const fs::path& full_path, const fs::path& small_path,
                       std::span<const uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(art_dir, ec);
    if (ec) return fail(art_dir.string() + ": " + ec.message(), ec.value());

    auto image = meta::decode_image(bytes);
    if (!image) return fail(image.error());

    meta::Image full;
    if (image->width > kFullArtSide || image->height > kFullArtSide) {
        auto [w, h] = meta::fit_size(image->width, image->height, kFullArtSide, kFullArtSide);
        full = meta::resize_image(*image, w, h, meta::ResizeFilter::Lanczos3);
    }
    auto full_jpeg = meta::encode_jpeg(full.rgb.empty() ? *image : full, kArtJpegQuality);
    if (!full_jpeg) return fail(full_jpeg.error());
    if (auto st = atomic_write(full_path, *full_jpeg); !st) return st;
    full = {};

    meta::Image small;
    if (image->width != kSmallArtSide || image->height != kSmallArtSide) {
        auto [w, h] = meta::fit_size(image->width, image->height, kSmallArtSide, kSmallArtSide);
        small = meta::resize_image(*image, w, h, meta::ResizeFilter::Triangle);
    }
    auto small_jpeg = meta::encode_jpeg(small.rgb.empty() ? *image : small, kArtJpegQuality);
    if (!small_jpeg) return fail(small_jpeg.error());
    return atomic_write(small_path, *small_jpeg);
}

// The stagings this process holds, by album: the slots their names use. A sweep leaves them be.
Mutex g_staged_mu;
std::map<int64_t, std::set<int>> g_staged GUARDED_BY(g_staged_mu);

// The lock of every placing of an album's files together with the library write that names it.
Mutex g_commit_mu;

// The slots an earlier run's passes of one album would have used (its stagings take the lowest
// free slot, and an album has at most a few at once).
constexpr int kSweptSlots = 8;

StagedArt staged_names(const fs::path& art_dir, int64_t album_id, int slot) {
    const std::string stem = std::to_string(album_id) + ".pass" + std::to_string(slot);
    return {art_dir / (stem + ".jpg"), art_dir / (stem + "-s.jpg")};
}

int take_slot(int64_t album_id) {
    MutexLock lk(g_staged_mu);
    std::set<int>& held = g_staged[album_id];
    int slot = 0;
    while (held.contains(slot)) ++slot;
    held.insert(slot);
    return slot;
}

// Takes `slot` of the album when no staging holds it: the sweep that removes its files holds it
// meanwhile, so that no staging writes there under it.
bool claim_slot(int64_t album_id, int slot) {
    MutexLock lk(g_staged_mu);
    return g_staged[album_id].insert(slot).second;
}

void release_slot(int64_t album_id, int slot) {
    MutexLock lk(g_staged_mu);
    auto it = g_staged.find(album_id);
    if (it == g_staged.end()) return;
    it->second.erase(slot);
    if (it->second.empty()) g_staged.erase(it);
}

// "<digits>" at the start of `name` (at most 18 of them), and where they end.
std::optional<int64_t> leading_number(std::string_view name, size_t& end) {
    end = 0;
    int64_t n = 0;
    while (end < name.size() && end < 18 && name[end] >= '0' && name[end] <= '9') n = n * 10 + (name[end++] - '0');
    if (end == 0) return std::nullopt;
    return n;
}

// The album and slot of a staged name ("<id>.pass<n>.jpg", "<id>.pass<n>-s.jpg", either with
// ".tmp"); slot -1 for the temporary files of the album's own names ("<id>.jpg.tmp",
// "<id>-s.jpg.tmp"); nothing for any other name.
std::optional<std::pair<int64_t, int>> staged_name(std::string_view name) {
    const bool tmp = name.ends_with(".tmp");
    if (tmp) name.remove_suffix(4);
    size_t at = 0;
    const std::optional<int64_t> album = leading_number(name, at);
    if (!album) return std::nullopt;
    std::string_view rest = name.substr(at);
    if (rest.starts_with(".pass")) {
        rest.remove_prefix(5);
        size_t n = 0;
        const std::optional<int64_t> slot = leading_number(rest, n);
        if (!slot || *slot > std::numeric_limits<int>::max()) return std::nullopt;
        rest.remove_prefix(n);
        if (rest == ".jpg" || rest == "-s.jpg") return std::pair{*album, int(*slot)};
        return std::nullopt;
    }
    // The album's own names are its files; only their temporary files are left-overs.
    if (tmp && (rest == ".jpg" || rest == "-s.jpg")) return std::pair{*album, -1};
    return std::nullopt;
}

// Gives the slot of a staging back (its files are placed or removed).
void release_slot(const StagedArt& staged) {
    if (const auto named = staged_name(staged.full.filename().string()); named && named->second >= 0)
        release_slot(named->first, named->second);
}

}  // namespace

Result<fs::path> save_album_art(const fs::path& art_dir, int64_t album_id, std::span<const uint8_t> bytes) {
    const auto [full_path, small_path] = art_file_names(art_dir, album_id);
    if (auto st = write_art_files(art_dir, full_path, small_path, bytes); !st) return std::unexpected(st.error());
    return full_path;
}

Result<StagedArt> stage_album_art(const fs::path& art_dir, int64_t album_id, std::span<const uint8_t> bytes) {
    const StagedArt staged = staged_names(art_dir, album_id, take_slot(album_id));
    if (auto st = write_art_files(art_dir, staged.full, staged.small, bytes); !st) {
        discard_album_art(staged);
        return std::unexpected(st.error());
    }
    return staged;
}

Result<bool> commit_album_art(const fs::path& art_dir, int64_t album_id, const StagedArt& staged,
                              const std::function<Result<bool>()>& write) {
    MutexLock lk(g_commit_mu);
    Result<bool> taken = write();
    if (!taken || !*taken) {
        discard_album_art(staged);
        return taken;
    }
    const auto [full_path, small_path] = art_file_names(art_dir, album_id);
    std::error_code ec;
    fs::rename(staged.full, full_path, ec);
    if (!ec) fs::rename(staged.small, small_path, ec);
    if (ec) {
        discard_album_art(staged);
        return fail(full_path.string() + ": " + ec.message(), ec.value());
    }
    release_slot(staged);
    return true;
}

void discard_album_art(const StagedArt& staged) {
    std::error_code ec;
    fs::remove(staged.full, ec);  // ignored: a file that is gone is what is wanted
    fs::remove(staged.small, ec);
    for (const fs::path& p : {staged.full, staged.small}) {
        fs::path tmp = p;
        fs::remove(tmp += ".tmp", ec);
    }
    release_slot(staged);
}

size_t remove_stray_staged_art(const fs::path& art_dir) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(art_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto staged = staged_name(it->path().filename().string());
        if (!staged) continue;
        const auto [album, slot] = *staged;
        if (slot >= 0 && !claim_slot(album, slot)) continue;  // a staging of this process
        std::error_code rec;
        if (it->is_regular_file(rec) && fs::remove(it->path(), rec)) ++removed;
        if (slot >= 0) release_slot(album, slot);
    }
    return removed;
}

size_t remove_stray_staged_art(const fs::path& art_dir, int64_t album_id) {
    size_t removed = 0;
    for (int slot = 0; slot < kSweptSlots; ++slot) {
        if (!claim_slot(album_id, slot)) continue;
        const StagedArt names = staged_names(art_dir, album_id, slot);
        for (fs::path p : {names.full, names.small}) {
            std::error_code ec;
            if (fs::remove(p, ec)) ++removed;
            if (fs::remove(p += ".tmp", ec)) ++removed;
        }
        release_slot(album_id, slot);
    }
    return removed;
}

std::optional<std::string> full_size_url(const meta::ArtCandidate& candidate) {
    const auto* remote = std::get_if<meta::ArtUrl>(&candidate.location);
    if (!remote) return std::nullopt;
    const std::string& s = candidate.source;
    const uint32_t size = s == "itunes" ? 1400 : s == "wikimedia" ? 1000 : s == "coverartarchive" ? 1200 : 0;
    if (size == 0) return remote->url;
    return meta::upgrade_art_url(s, remote->url, size);
}

}  // namespace quorvel::core
