#include "core/art/art_files.hpp"

#include <atomic>
#include <system_error>

#include "base/fs.hpp"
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

std::atomic<uint64_t> g_staging{0};

}  // namespace

Result<fs::path> save_album_art(const fs::path& art_dir, int64_t album_id, std::span<const uint8_t> bytes) {
    const auto [full_path, small_path] = art_file_names(art_dir, album_id);
    if (auto st = write_art_files(art_dir, full_path, small_path, bytes); !st) return std::unexpected(st.error());
    return full_path;
}

Result<StagedArt> stage_album_art(const fs::path& art_dir, int64_t album_id, std::span<const uint8_t> bytes) {
    const std::string stem = std::to_string(album_id) + ".pass" + std::to_string(++g_staging);
    StagedArt staged{art_dir / (stem + ".jpg"), art_dir / (stem + "-s.jpg")};
    if (auto st = write_art_files(art_dir, staged.full, staged.small, bytes); !st) {
        discard_album_art(staged);
        return std::unexpected(st.error());
    }
    return staged;
}

Result<fs::path> place_album_art(const fs::path& art_dir, int64_t album_id, const StagedArt& staged) {
    const auto [full_path, small_path] = art_file_names(art_dir, album_id);
    std::error_code ec;
    fs::rename(staged.full, full_path, ec);
    if (!ec) fs::rename(staged.small, small_path, ec);
    if (ec) {
        discard_album_art(staged);
        return fail(full_path.string() + ": " + ec.message(), ec.value());
    }
    return full_path;
}

void discard_album_art(const StagedArt& staged) {
    std::error_code ec;
    fs::remove(staged.full, ec);  // ignored: a file that is gone is what is wanted
    fs::remove(staged.small, ec);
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
