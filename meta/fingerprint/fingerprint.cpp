#include "meta/fingerprint/fingerprint.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include <chromaprint.h>

#include <memory>

namespace quorvel::meta {

namespace {

constexpr int kChromaprintRate = 11025;  // the rate the fingerprinter works at

struct FormatFree {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct ChromaprintFree {
    void operator()(ChromaprintContext* c) const { chromaprint_free(c); }
};

}  // namespace

std::optional<std::pair<std::vector<uint32_t>, uint32_t>> chromaprint_decode(const std::string& path) {
    AVFormatContext* raw = nullptr;
    AVDictionary* opts = nullptr;
    // A larger read-ahead than FFmpeg's default: the file is read in 64 KiB blocks.
    av_dict_set(&opts, "blocksize", "65536", 0);
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (opened < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatFree> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;

    // The first audio track whose codec is known (attached pictures are video streams).
    AVStream* stream = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* s = fmt->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
            stream = s;
            break;
        }
    }
    if (!stream) return std::nullopt;
    const AVCodecParameters* par = stream->codecpar;
    const int rate = par->sample_rate;
    if (rate <= 0) return std::nullopt;
    const int channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 2;
    std::optional<int64_t> total_frames;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        total_frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0) return std::nullopt;
    if (dec->ch_layout.nb_channels == 0) av_channel_layout_default(&dec->ch_layout, channels);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;

    // Every decoded frame goes through one converter to mono 16-bit at the fingerprinter's working
    // rate, with the converter settings fpcalc uses, and the limit counts the converted samples as
    // fpcalc does. Feeding the file's own 16-bit samples and letting Chromaprint down-mix them is
    // not the same: its down-mix truncates where the converter rounds, which now and then flips a
    // bit of a value, and then the lookup service (which holds fpcalc's fingerprints) no longer
    // finds the file.
    std::unique_ptr<ChromaprintContext, ChromaprintFree> cp(chromaprint_new(CHROMAPRINT_ALGORITHM_TEST2));
    if (!cp || !chromaprint_start(cp.get(), kChromaprintRate, 1)) return std::nullopt;

    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!pkt || !frame) return std::nullopt;
    std::unique_ptr<SwrContext, SwrFree> swr;
    std::vector<int16_t> samples;

    const int64_t limit = int64_t(kChromaprintRate) * kFingerprintSeconds;
    int64_t fed = 0, decoded = 0;
    bool stop = false;

    auto feed = [&](int got) {
        const int64_t take = std::min<int64_t>(got, limit - fed);
        if (take > 0) chromaprint_feed(cp.get(), samples.data(), int(take));
        fed += std::max<int64_t>(take, 0);
    };

    auto take_frames = [&]() -> bool {  // false: stop reading
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            decoded += frame->nb_samples;
            if (fed < limit) {
                if (!swr) {
                    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
                    AVChannelLayout in_default{};
                    av_channel_layout_default(&in_default, channels);
                    AVChannelLayout* in_layout = frame->ch_layout.nb_channels > 0 ? &frame->ch_layout : &in_default;
                    SwrContext* s = nullptr;
                    if (swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_S16, kChromaprintRate, in_layout,
                                            AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0) {
                        swr_free(&s);
                        av_frame_unref(frame.get());
                        return false;
                    }
                    av_opt_set_int(s, "resampler", SWR_ENGINE_SWR, 0);
                    av_opt_set_int(s, "filter_size", 16, 0);
                    av_opt_set_int(s, "phase_shift", 8, 0);
                    av_opt_set_int(s, "linear_interp", 1, 0);
                    av_opt_set_double(s, "cutoff", 0.8, 0);
                    if (swr_init(s) < 0) {
                        swr_free(&s);
                        av_frame_unref(frame.get());
                        return false;
                    }
                    swr.reset(s);
                }
                const int cap = std::max(int(swr_get_out_samples(swr.get(), frame->nb_samples)), 1);
                samples.resize(size_t(cap));
                uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
                const int got = swr_convert(swr.get(), out, cap, const_cast<const uint8_t**>(frame->extended_data),
                                            frame->nb_samples);
                feed(got);
            }
            av_frame_unref(frame.get());
            if (fed >= limit && total_frames) return false;
        }
        return true;
    };

    while (!stop) {
        if (av_read_frame(fmt.get(), pkt.get()) < 0) break;
        if (pkt->stream_index == stream->index) {
            // A packet that does not decode is skipped.
            if (avcodec_send_packet(dec.get(), pkt.get()) == 0) stop = !take_frames();
        }
        av_packet_unref(pkt.get());
    }
    if (!stop && avcodec_send_packet(dec.get(), nullptr) == 0) take_frames();
    // What the converter still holds at the end of a short file is left out: fpcalc (1.5.1 with
    // this FFmpeg) stops at the decoder's end of file before it drains its converter.

    if (!chromaprint_finish(cp.get())) return std::nullopt;
    uint32_t* values = nullptr;
    int size = 0;
    if (!chromaprint_get_raw_fingerprint(cp.get(), &values, &size) || !values) return std::nullopt;
    std::vector<uint32_t> raw_fp(values, values + std::max(size, 0));
    chromaprint_dealloc(values);
    const uint32_t secs = uint32_t((total_frames ? *total_frames : decoded) / rate);
    return std::pair{std::move(raw_fp), secs};
}

std::optional<std::pair<std::string, uint32_t>> fingerprint_file(const std::string& path) {
    auto raw = chromaprint_decode(path);
    if (!raw || raw->first.empty()) return std::nullopt;
    char* encoded = nullptr;
    int encoded_size = 0;
    if (!chromaprint_encode_fingerprint(raw->first.data(), int(raw->first.size()), CHROMAPRINT_ALGORITHM_TEST2,
                                        &encoded, &encoded_size, 1) ||
        !encoded)
        return std::nullopt;
    std::string text(encoded, size_t(encoded_size));
    chromaprint_dealloc(encoded);
    return std::pair{std::move(text), raw->second};
}

std::optional<std::pair<std::string, double>> fingerprint_callback(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    auto fp = fingerprint_file(*path);
    if (!fp) return std::nullopt;
    return std::pair{std::move(fp->first), double(fp->second)};
}

}  // namespace quorvel::meta
