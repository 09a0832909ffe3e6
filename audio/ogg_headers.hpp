#pragma once
// An Ogg stream as the player hands it to FFmpeg: the comment packet of each Vorbis, Opus, FLAC
// and Speex stream replaced by an empty one, in every link of a chained file. FFmpeg keeps a
// whole comment packet in memory and then builds a dictionary of its entries in quadratic time
// without reading anything (100,000 comments kept an opener computing for minutes, and a later
// link's kept the audio thread inside one read for as long, out of reach of the deadlines, which
// are looked at on reads). Playing needs none of the comments: the library reads the tags itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace quorvel::audio {

// Up to `n` bytes of the file at `offset`; fewer only at its end, -1 on a read error.
using ReadAt = std::function<ssize_t(void* buf, std::size_t n, std::int64_t offset)>;

// The stream FFmpeg reads in place of the Ogg file from `start` on. Wherever a run of
// beginning-of-stream pages starts the streams of a link (the file's first, and each later link
// of a chained file, one stream or several side by side), the page where a stream's comment
// packet starts is laid out anew with an empty comment packet in its place (and the packets that
// shared its first and last pages, as they were, with the flags of those pages), the other pages
// of the packet are left out, and every other page stays as it is.
//
// It is made as it is read, in the order of the file: a read past what is made so far first walks
// the page heads up to there. A read far ahead (FFmpeg looks at the end of a file as it opens it,
// and bisects to seek) finds where a new link starts by bisecting on the pages' serial numbers,
// which a link never shares with an earlier one, so that only the headers of each link are
// walked. What is made stays: a byte of the stream is the same whatever was read before it. What
// is held grows with the pages laid anew and the stretches left out between kept pages, never
// with the pages walked.
class OggView {
public:
    OggView(ReadAt read, std::int64_t start);
    ~OggView();
    OggView(const OggView&) = delete;
    OggView& operator=(const OggView&) = delete;

    // Walks the headers of the first link, before FFmpeg reads anything. Fails where a comment
    // packet has not ended by the time `expired` says so (a packet of gigabytes in tiny pages).
    Status open(const std::function<bool()>& expired);
    // Up to `n` bytes of the stream at `at` into `buf`; fewer only at its end. Fails on a read
    // error of the file (with its errno) and where the walk up to there does not end by the time
    // `expired` says so.
    Result<std::size_t> read(void* buf, std::size_t n, std::int64_t at, const std::function<bool()>& expired);
    // The length of the stream over a file of `file_size` bytes: the whole stream is made first
    // (each later link's headers walked), so that FFmpeg, which looks at the end of a file as it
    // opens it and seeks within the length, finds the end where it is. Fails as `read` does.
    Result<std::int64_t> size(std::int64_t file_size, const std::function<bool()>& expired);
    // The length of a chained file (two links or more), in ms: the sum of its links', each told by
    // its last page. FFmpeg gives the last link's alone. None before the whole stream is made
    // (size), for a single link, and where a link is not one Vorbis, Opus, FLAC or Speex stream.
    std::optional<std::int64_t> chained_duration_ms() const;
    // The stretches of the stream held: those made and those waiting for a comment packet to end.
    std::size_t held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::audio
