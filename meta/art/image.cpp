#include "meta/art/image.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace quorvel::meta {

namespace {

// libvips once per process. Its operation cache is off: it would keep decoded pictures of
// untrusted bytes alive, and a buffer loader's cache entry is keyed by the buffer's address,
// which a later, different picture may reuse. Its warnings (libjpeg's "premature end" and the
// like) are not printed: the decode reports them as errors instead.
bool vips_ready() {
    static const bool ok = [] {
        if (VIPS_INIT("quorvel") != 0) return false;
        vips_cache_set_max(0);
        // One worker per picture: with several, a truncated JPEG's error in one worker's tile was
        // now and then lost and the picture came out whole with grey rows. Covers are small, and
        // the engine works on two albums at once anyway.
        vips_concurrency_set(1);
        vips_block_untrusted_set(TRUE);
        g_log_set_handler(
            "VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        return true;
    }();
    return ok;
}

// The library keeps its error text per thread; take it and clear it.
std::string vips_error_text(std::string_view what) {
    std::string text(vips_error_buffer());
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::string(what);
    return std::string(what) + ": " + text;
}

struct ImageRef {
    VipsImage* p = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* img) : p(img) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ImageRef(ImageRef&& o) noexcept : p(o.p) { o.p = nullptr; }
    ImageRef& operator=(ImageRef&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~ImageRef() {
        if (p) g_object_unref(p);
    }
};

const char* format_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::Webp: return "WebP";
    }
    return "?";
}

// The loader of exactly the sniffed format, lazily: only the header is read here. A truncated
// or corrupt stream fails the later pixel read instead of coming out grey. The pixels are read
// once, from the top (sequential access): no copy of the whole decoded picture is made on the
// way, which in random access the loader would hold before handing any row over.
std::expected<ImageRef, std::string> open_lazy(std::span<const uint8_t> bytes, ImageFormat f) {
    if (!vips_ready()) return std::unexpected(vips_error_text("image library"));
    void* buf = const_cast<uint8_t*>(bytes.data());
    const size_t len = bytes.size();
    VipsImage* out = nullptr;
    int rc = -1;
    switch (f) {
        case ImageFormat::Jpeg:
            rc = vips_jpegload_buffer(buf, len, &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                      VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::Png:
            rc = vips_pngload_buffer(buf, len, &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                     VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::Gif:
            rc = vips_gifload_buffer(buf, len, &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                     VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::Webp:
            rc = vips_webpload_buffer(buf, len, &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                      VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
    }
    if (rc != 0 || !out) {
        if (out) g_object_unref(out);
        return std::unexpected(vips_error_text(std::string("unreadable ") + format_name(f) + " header"));
    }
    return ImageRef(out);
}

ImageHeader header_of(VipsImage* img, ImageFormat f) {
    ImageHeader h{f};
    h.width = uint32_t(vips_image_get_width(img));
    h.height = uint32_t(vips_image_get_height(img));
    const uint64_t bands = uint64_t(vips_image_get_bands(img));
    const uint64_t sample = uint64_t(vips_format_sizeof(vips_image_get_format(img)));
    // No overflow: both sides are below 2^31 (the loaders refuse larger), bands and sample small.
    h.decoded_bytes = uint64_t(h.width) * h.height * bands * sample;
    return h;
}

// Strips of this many rows are decoded at a time.
constexpr int kStripRows = 16;

std::expected<void, std::string> read_rows_lazy(ImageRef img, const ImageHeader& header, const RowSink& row) {
    if (header.decoded_bytes > kMaxDecodedBytes || header.width == 0 || header.height == 0)
        return std::unexpected("picture too large to decode: " + std::to_string(header.width) + "x" +
                               std::to_string(header.height));
    // Every colour space and sample depth to 8-bit sRGB; the alpha band (the last one) is cut
    // off, so a transparent pixel shows the colour stored under it.
    ImageRef rgb;
    {
        VipsImage* out = nullptr;
        if (vips_colourspace(img.p, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return std::unexpected(vips_error_text("colour conversion"));
        rgb = ImageRef(out);
    }
    if (vips_image_get_bands(rgb.p) != 3) {
        VipsImage* out = nullptr;
        if (vips_image_get_bands(rgb.p) < 3 || vips_extract_band(rgb.p, &out, 0, "n", 3, nullptr) != 0)
            return std::unexpected(vips_error_text("colour conversion"));
        rgb = ImageRef(out);
    }
    if (vips_image_get_format(rgb.p) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast_uchar(rgb.p, &out, nullptr) != 0) return std::unexpected(vips_error_text("colour conversion"));
        rgb = ImageRef(out);
    }
    const int w = vips_image_get_width(rgb.p), h = vips_image_get_height(rgb.p);
    if (uint32_t(w) != header.width || uint32_t(h) != header.height || VIPS_IMAGE_SIZEOF_PEL(rgb.p) != 3)
        return std::unexpected(std::string("corrupt picture: unexpected pixel data size"));
    // Strip by strip from the top, on this thread: the loader reads the data once, in order, and
    // a truncated or corrupt stream fails the strip it is met in, so that the whole decode fails.
    struct RegionRef {
        VipsRegion* p;
        ~RegionRef() {
            if (p) g_object_unref(p);
        }
    } region{vips_region_new(rgb.p)};
    if (!region.p) return std::unexpected(vips_error_text("corrupt or truncated picture"));
    for (int top = 0; top < h; top += kStripRows) {
        VipsRect strip{0, top, w, std::min(kStripRows, h - top)};
        if (vips_region_prepare(region.p, &strip) != 0)
            return std::unexpected(vips_error_text("corrupt or truncated picture"));
        for (int y = top; y < top + strip.height; ++y)
            row(reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region.p, 0, y)));
    }
    return {};
}

std::expected<Image, std::string> decode_lazy(ImageRef img, const ImageHeader& header) {
    Image image;
    size_t at = 0;
    auto copy_row = [&](const uint8_t* rgb) {
        if (image.rgb.empty()) image.rgb.resize(size_t(header.width) * header.height * 3);
        std::copy_n(rgb, size_t(header.width) * 3, image.rgb.data() + at);
        at += size_t(header.width) * 3;
    };
    if (auto r = read_rows_lazy(std::move(img), header, copy_row); !r) return std::unexpected(r.error());
    image.width = header.width;
    image.height = header.height;
    return image;
}

}  // namespace

std::optional<ImageFormat> sniff_format(std::span<const uint8_t> b) {
    auto starts = [&](std::string_view sig, size_t at = 0) {
        return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ImageFormat::Png;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::Webp;
    return std::nullopt;
}

std::expected<ImageHeader, std::string> read_image_header(std::span<const uint8_t> bytes) {
    auto f = sniff_format(bytes);
    if (!f) return std::unexpected(std::string("not a JPEG, PNG, GIF or WebP picture"));
    auto img = open_lazy(bytes, *f);
    if (!img) return std::unexpected(img.error());
    return header_of(img->p, *f);
}

namespace {

// The bytes whose header was read, opened again; the header is the one read again here, on
// which the decode decides.
std::expected<std::pair<ImageRef, ImageHeader>, std::string> reopen(std::span<const uint8_t> bytes,
                                                                    const ImageHeader& header) {
    if (header.decoded_bytes > kMaxDecodedBytes)
        return std::unexpected("picture too large to decode: " + std::to_string(header.width) + "x" +
                               std::to_string(header.height));
    auto f = sniff_format(bytes);
    if (!f || *f != header.format) return std::unexpected(std::string("not the picture whose header was read"));
    auto img = open_lazy(bytes, *f);
    if (!img) return std::unexpected(img.error());
    const ImageHeader h = header_of(img->p, *f);
    return std::pair{std::move(*img), h};
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes, const ImageHeader& header) {
    auto opened = reopen(bytes, header);
    if (!opened) return std::unexpected(opened.error());
    return decode_lazy(std::move(opened->first), opened->second);
}

std::expected<void, std::string> decode_image_rows(std::span<const uint8_t> bytes, const ImageHeader& header,
                                                   const RowSink& row) {
    auto opened = reopen(bytes, header);
    if (!opened) return std::unexpected(opened.error());
    // The rows go to a reader that took the size from `header`.
    if (opened->second.width != header.width || opened->second.height != header.height)
        return std::unexpected(std::string("not the picture whose header was read"));
    return read_rows_lazy(std::move(opened->first), opened->second, row);
}

std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes) {
    auto f = sniff_format(bytes);
    if (!f) return std::unexpected(std::string("not a JPEG, PNG, GIF or WebP picture"));
    auto img = open_lazy(bytes, *f);
    if (!img) return std::unexpected(img.error());
    ImageHeader h = header_of(img->p, *f);
    return decode_lazy(std::move(*img), h);
}

std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality) {
    if (!vips_ready()) return std::unexpected(vips_error_text("image library"));
    if (image.width == 0 || image.height == 0 || image.rgb.size() != size_t(image.width) * image.height * 3)
        return std::unexpected(std::string("no picture to encode"));
    ImageRef in(vips_image_new_from_memory(image.rgb.data(), image.rgb.size(), int(image.width), int(image.height), 3,
                                           VIPS_FORMAT_UCHAR));
    if (!in.p) return std::unexpected(vips_error_text("JPEG encoding"));
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(in.p, &buf, &len, "Q", quality, "strip", TRUE, "interlace", FALSE, nullptr) != 0)
        return std::unexpected(vips_error_text("JPEG encoding"));
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace quorvel::meta
