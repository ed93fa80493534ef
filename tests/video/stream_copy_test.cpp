// Stream copy end to end: a host demuxes a source file made here and pushes
// its packets; the output is read back and decoded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "base/ffmpeg.h"
#include "support/media_reader.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using test::DecodeStream;
using test::MediaInfo;
using test::ReadAllPackets;
using test::ReadMediaInfo;

constexpr int kWidth = 320, kHeight = 240, kFps = 25, kFrames = 50;  // 2 s
// The same 2 s in samples is 2 * 44100 = 88200 per channel, the end MakeSource sets for the audio
// stream.
constexpr int kRate = 44100;

// A fresh directory under the system's temporary path, removed with everything in it when the
// object goes. Tests declare it first, so it is destroyed last, after the inputs opened on its
// files are closed.
class Dir {
public:
    Dir() {
        std::string t = (std::filesystem::temp_directory_path() / "varnek-copy-XXXXXX").string();
        // mkdtemp replaces the X's in place, so t holds the real name only after it succeeds. On
        // failure path_ stays empty, and the destructor then removes nothing.
        if (mkdtemp(&t[0])) path_ = t;
    }
    ~Dir() {
        // The overload taking an error code reports a failure through it instead of throwing, and
        // a throw out of a destructor would end the program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct InputDeleter {
    // avformat_close_input wants the address of the pointer because it nulls it; here that is the
    // parameter's own copy, so unique_ptr's state is untouched.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

// Opens a file for demuxing with its stream parameters probed; null when either step fails. A
// failed avformat_open_input has already freed its context, so only a context that opened is
// handed to the InputPtr, which then closes it if probing fails.
InputPtr OpenInput(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    InputPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return nullptr;
    return in;
}

// What MakeSource puts in a file. A null encoder name leaves that medium out, and a rotation of 0
// writes no matrix at all.
struct SourceMedia {
    const char* video = nullptr;  // encoder name, null for none
    const char* audio = nullptr;
    double rotation = 0;  // degrees, written as a display matrix
};

// One output stream of the source writer.
struct SourceStream {
    AVStream* st = nullptr;
    CodecContextPtr ctx;
    FramePtr frame;
    // Stamp of the next frame to encode: a picture number for video (base 1/25), a sample number
    // for audio (base 1/44100). `end` is exclusive in the same unit, and `drained` is set once the
    // encoder has been flushed.
    int64_t next = 0;  // in ctx->time_base
    int64_t end = 0;
    bool drained = false;
};

// Draws picture i as a pattern that moves with i, so a lost, repeated or swapped picture shows
// when decoded pictures are compared. Luma wraps at 8 bits: x = 10, y = 4, i = 2 gives (10 + 6) ^
// (4 + 2) = 22. Chroma is a ramp half as wide and high: plane 2 at x = 80 of picture 5 is 128 +
// 160 / 8 - 5 = 143.
void FillPicture(AVFrame* f, int i) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t((x + 3 * i) ^ (y + i));
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < kHeight / 2; ++y)
            for (int x = 0; x < kWidth / 2; ++x) f->data[p][y * f->linesize[p] + x] = uint8_t(128 + p * x / 8 - i);
}

// Writes a sine into each channel's own plane, 440 Hz in the first and 660 Hz in the second.
// `first` is the frame's position in the whole stream, so the phase runs on across frames without
// a click at each boundary.
void FillTone(AVFrame* f, int64_t first) {
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
    for (int c = 0; c < f->ch_layout.nb_channels; ++c)
        for (int s = 0; s < f->nb_samples; ++s) {
            // At an amplitude of 0.3 the integer conversions below stay well inside their range:
            // the 16-bit peak is about 9830.
            const double v = 0.3 * std::sin(2 * M_PI * (440.0 + 220 * c) * double(first + s) / kRate);
            switch (fmt) {
            case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(f->extended_data[c])[s] = float(v); break;
            case AV_SAMPLE_FMT_S16P: reinterpret_cast<int16_t*>(f->extended_data[c])[s] = int16_t(v * 32767); break;
            case AV_SAMPLE_FMT_S32P: reinterpret_cast<int32_t*>(f->extended_data[c])[s] = int32_t(v * 2147483647.0); break;
            default: break;
            }
        }
}

// Sends a frame (null: drain) and writes what the encoder gives.
void Encode(AVFormatContext* oc, SourceStream* s, AVFrame* frame) {
    // A fatal assertion leaves only this function, so the caller has to ask HasFatalFailure before
    // it goes on.
    ASSERT_GE(avcodec_send_frame(s->ctx.get(), frame), 0);
    PacketPtr pkt(av_packet_alloc());
    // One frame may yield no packet or several, so this reads until the encoder wants more input
    // or, when draining, has reached its end. The one packet can be reused, since
    // av_interleaved_write_frame takes its reference and leaves it blank.
    while (avcodec_receive_packet(s->ctx.get(), pkt.get()) == 0) {
        pkt->stream_index = s->st->index;
        // Without durations the MP4 edit list can hide the last picture.
        if (pkt->duration <= 0 && s->ctx->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
        // The duration is set before this because it counts in the encoder's base: 1 at 1/25
        // becomes 512 at 1/12800. The stream's base is the one the muxer settled on in
        // avformat_write_header, which therefore has to come before any call of Encode.
        av_packet_rescale_ts(pkt.get(), s->ctx->time_base, s->st->time_base);
        ASSERT_GE(av_interleaved_write_frame(oc, pkt.get()), 0);
    }
}

// Writes a 2 s source file with libavformat and libavcodec.
void MakeSource(const std::string& path, const SourceMedia& media) {
    // The encoders' statistics are of no interest here.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    // Puts the log level back on every way out, failed assertions included. It is declared before
    // the muxer and the encoders, so it is destroyed after them and their closing messages are
    // held down too.
    std::unique_ptr<const int, void (*)(const int*)> restore(&level, [](const int* l) { av_log_set_level(*l); });
    AVFormatContext* oc = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), 0);
    // Closes the file before freeing the context, since avformat_free_context does not close pb.
    // avio_closep accepts a null pb, which is what an early return before avio_open leaves.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(oc, [](AVFormatContext* c) {
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    std::vector<std::unique_ptr<SourceStream>> streams;
    for (const char* name : {media.video, media.audio}) {
        if (!name) continue;
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        ASSERT_NE(codec, nullptr) << name;
        auto s = std::make_unique<SourceStream>();
        s->st = avformat_new_stream(oc, nullptr);
        s->ctx.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = s->ctx.get();
        s->frame.reset(av_frame_alloc());
        if (codec->type == AVMEDIA_TYPE_VIDEO) {
            c->width = kWidth;
            c->height = kHeight;
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->time_base = AVRational{1, kFps};
            c->framerate = AVRational{kFps, 1};
            c->gop_size = 12;
            c->bit_rate = 400000;
            // Without B-pictures the packets leave the encoder in display order, which suits AVI,
            // a container that stores no presentation stamps.
            if (codec->id == AV_CODEC_ID_MPEG4) c->max_b_frames = 0;
            s->end = kFrames;
        } else {
            c->sample_rate = kRate;
            c->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
            // The encoder's first listed format is taken, so this need not know which one each
            // encoder accepts; FillTone then writes by the format found in the frame.
            c->sample_fmt = codec->sample_fmts[0];
            c->time_base = AVRational{1, kRate};
            c->bit_rate = 128000;
            s->end = 2 * kRate;
        }
        // Has to be set before avcodec_open2, which then puts the codec headers in extradata
        // instead of in the packets; the copy into codecpar after opening carries them to the
        // muxer.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        if (codec->id == AV_CODEC_ID_H264) av_dict_set(&opts, "preset", "veryfast", 0);
        ASSERT_GE(avcodec_open2(c, codec, &opts), 0) << name;
        // avcodec_open2 takes out the options it used and leaves the rest in the dictionary, which
        // is still the caller's to free.
        av_dict_free(&opts);
        ASSERT_GE(avcodec_parameters_from_context(s->st->codecpar, c), 0);
        s->st->time_base = c->time_base;
        AVFrame* f = s->frame.get();
        if (codec->type == AVMEDIA_TYPE_VIDEO) {
            f->format = c->pix_fmt;
            f->width = kWidth;
            f->height = kHeight;
            if (media.rotation != 0) {
                // The matrix belongs to the stream and has to be there before
                // avformat_write_header, because MP4 keeps it in the track's header.
                auto* m = reinterpret_cast<int32_t*>(
                    av_stream_new_side_data(s->st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
                ASSERT_NE(m, nullptr);
                av_display_rotation_set(m, media.rotation);
            }
        } else {
            f->format = c->sample_fmt;
            f->sample_rate = kRate;
            // The encoder's frame size is known only once it is open, which is why the frame is
            // set up after avcodec_open2.
            f->nb_samples = c->frame_size;
            av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        }
        // Allocates by the format and dimensions set above, so it has to follow them. This one
        // frame is refilled for the whole stream.
        ASSERT_GE(av_frame_get_buffer(f, 0), 0);
        streams.push_back(std::move(s));
    }
    ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
    // The earlier stream goes next, so the file interleaves as a muxer would.
    for (;;) {
        SourceStream* next = nullptr;
        // av_compare_ts compares stamps across different time bases: with picture 1 (0.04 s) and
        // sample 1024 (0.023 s) waiting, audio goes first; at sample 2048 (0.046 s) the picture
        // does. On a tie the strict comparison keeps the stream added first, the video.
        for (auto& s : streams)
            if (!s->drained && (!next || av_compare_ts(s->next, s->ctx->time_base, next->next, next->ctx->time_base) < 0))
                next = s.get();
        if (!next) break;
        AVCodecContext* c = next->ctx.get();
        AVFrame* f = next->frame.get();
        // A stream that has reached its end is flushed once, when its turn comes, and is then
        // passed over; the loop ends when no stream is left. Audio frames go in whole, so with
        // 1024 samples each the last starts at 88064 and runs past 88200.
        if (next->next >= next->end) {
            Encode(oc, next, nullptr);
            next->drained = true;
            continue;
        }
        // The encoder may still hold a reference to the last picture or samples; this gives the
        // frame its own buffer in that case, so that refilling it does not alter data not yet
        // encoded.
        ASSERT_GE(av_frame_make_writable(f), 0);
        f->pts = next->next;
        if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
            FillPicture(f, static_cast<int>(next->next));
            next->next += 1;
        } else {
            FillTone(f, next->next);
            next->next += f->nb_samples;
        }
        Encode(oc, next, f);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Flushes the packets still held for interleaving and completes the file; an MP4 has no index
    // before this. It has to run while pb is open, so before `owner` goes.
    ASSERT_GE(av_write_trailer(oc), 0);
}

// Which media RunCopy hands over. The default, also what {} gives in the case table, is both.
struct CopyRun {
    bool video = true;   // copy the source's video stream
    bool audio = true;   // copy the source's audio stream
};

// The host side: demux the source and push every packet of the copied
// streams, then end the streams and close.
void RunCopy(const std::string& src, const std::string& out, const CopyRun& run) {
    // Stays open until this function returns, after apiEncoderClose, so the AVStream pointers
    // given to the encoder remain valid for the whole encoding.
    InputPtr in = OpenInput(src);
    ASSERT_NE(in, nullptr);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    if (run.video) {
        ASSERT_GE(v, 0);
        ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in->streams[v]), 1);
    }
    if (run.audio) {
        ASSERT_GE(a, 0);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
        ASSERT_EQ(apiEncoderSetAudioOrgStream(h, in->streams[a]), 1);
    }
    // Everything is configured before this call and packets are pushed only after it: a push
    // before the start is refused, as PacketPushLifecycleTest checks.
    ASSERT_EQ(apiEncoderEncode(h), 1);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (run.video && pkt->stream_index == v) {
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        } else if (run.audio && pkt->stream_index == a) {
            EXPECT_EQ(apiEncoderPushAudioPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());  // blank after an audio push; the host's own after a video push
    }
    // Only a medium that was configured gets an end mark, and it comes after that medium's last
    // packet, since packets pushed past the end are refused.
    if (run.video) apiEncodePushVideoTrailer(h);
    if (run.audio) apiEncodePushAudioTrailer(h);
    // A guard against a hang, not a speed check.
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait sleeps up to 6000 * 10 ms, about a minute, and then fails here. The handle is
    // closed either way, as this is not a fatal check.
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

// The packets of a file's best stream of one type, in file order, with the stream's index and time
// base. The file is opened here just to find these two; ReadAllPackets reads it again. The result
// is empty when the file does not open or has no such stream, and *tb then keeps the caller's
// value.
std::vector<PacketPtr> PacketsOf(const std::string& path, AVMediaType type, AVRational* tb, int* index) {
    InputPtr in = OpenInput(path);
    std::vector<PacketPtr> out;
    if (!in) return out;
    *index = av_find_best_stream(in.get(), type, -1, -1, nullptr, 0);
    if (*index < 0) return out;
    *tb = in->streams[*index]->time_base;
    for (PacketPtr& p : ReadAllPackets(path))
        if (p->stream_index == *index) out.push_back(std::move(p));
    return out;
}

// A packet's time in seconds: its presentation stamp, else its decoding stamp, else NaN. For
// example 512 at a base of 1/12800 is 0.04.
double Seconds(const AVPacket* p, AVRational tb) {
    const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    return t == AV_NOPTS_VALUE ? NAN : t * av_q2d(tb);
}

std::vector<uint8_t> Bytes(const AVPacket* p) { return std::vector<uint8_t>(p->data, p->data + p->size); }

// How a copied packet's bytes relate to the source's.
enum class Payload { kIdentical, kHeadersStripped };

struct MediaCheck {
    AVMediaType type;
    Payload payload;
};

// Compares one medium of source and output packet by packet; returns the
// offset the muxer shifted the whole file by (seconds), so that both media
// can be held to the same one.
double CheckMedium(const std::string& src, const std::string& out, const MediaCheck& m) {
    AVRational stb{0, 1}, otb{0, 1};
    int si = -1, oi = -1;
    std::vector<PacketPtr> sp = PacketsOf(src, m.type, &stb, &si);
    std::vector<PacketPtr> op = PacketsOf(out, m.type, &otb, &oi);
    const char* what = av_get_media_type_string(m.type);
    EXPECT_FALSE(sp.empty()) << what;
    EXPECT_EQ(op.size(), sp.size()) << what << ": packet count";
    // Packets are paired by index, so unequal counts cannot be compared further. NaN tells the
    // caller that no offset was measured.
    if (sp.empty() || op.size() != sp.size()) return NAN;
    const double offset = Seconds(op[0].get(), otb) - Seconds(sp[0].get(), stb);
    // The offset itself is measured on a rounded stamp: one output tick plus
    // half a source tick.
    const double tolerance = av_q2d(otb) + 0.5 * av_q2d(stb) + 1e-9;
    int mismatched_times = 0, mismatched_bytes = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        const double want = Seconds(sp[i].get(), stb) + offset;
        // Written as a negated <= so that a missing stamp, which is NaN, counts as a mismatch.
        // With output ticks of 1/1000 s and source ticks of 1/12800 s the tolerance is 0.001 +
        // 0.00004, about 1.04 ms.
        if (!(std::fabs(Seconds(op[i].get(), otb) - want) <= tolerance)) {
            // Only the first three mismatches are printed, but all are counted for the check after
            // the loop.
            if (mismatched_times++ < 3)
                ADD_FAILURE() << what << " packet " << i << ": " << Seconds(op[i].get(), otb) << " s, source "
                              << Seconds(sp[i].get(), stb) << " s";
        }
        const std::vector<uint8_t> a = Bytes(sp[i].get()), b = Bytes(op[i].get());
        bool same = a == b;
        // The output must be a strictly shorter tail of the source packet: 460 bytes against 500
        // are compared with the source's last 460. The size test comes first because it keeps
        // a.end() - b.size() inside the vector.
        if (m.payload == Payload::kHeadersStripped && (sp[i]->flags & AV_PKT_FLAG_KEY))
            same = b.size() < a.size() && std::equal(b.begin(), b.end(), a.end() - b.size());
        if (!same && mismatched_bytes++ < 3) ADD_FAILURE() << what << " packet " << i << ": payload differs";
    }
    EXPECT_EQ(mismatched_times, 0) << what;
    EXPECT_EQ(mismatched_bytes, 0) << what;
    return offset;
}

// The output decodes from start to end as the source does: the same number
// of frames and, for video, the same pictures.
void CheckDecodes(const std::string& src, const std::string& out, AVMediaType type) {
    InputPtr si = OpenInput(src), oi = OpenInput(out);
    ASSERT_TRUE(si && oi);
    const int s = av_find_best_stream(si.get(), type, -1, -1, nullptr, 0);
    const int o = av_find_best_stream(oi.get(), type, -1, -1, nullptr, 0);
    ASSERT_GE(o, 0);
    std::vector<FramePtr> sf = DecodeStream(src, s), of = DecodeStream(out, o);
    const char* what = av_get_media_type_string(type);
    ASSERT_FALSE(sf.empty()) << what;
    if (type != AVMEDIA_TYPE_VIDEO) {
        // MP4 marks the encoder's priming frame to be skipped; a container
        // without that mark plays it.
        EXPECT_GE(of.size(), sf.size()) << what << ": decoded frames";
        EXPECT_LE(of.size(), sf.size() + 1) << what << ": decoded frames";
        return;
    }
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(of.size(), sf.size()) << what << ": decoded frames";
    for (size_t i = 0; i < sf.size(); ++i) {
        ASSERT_EQ(of[i]->width, kWidth);
        ASSERT_EQ(of[i]->height, kHeight);
        EXPECT_EQ(of[i]->decode_error_flags, 0) << "frame " << i;
        bool same = true;
        // Compares luma row by row, since each frame has its own line size and the padding past
        // kWidth is not picture. The output's dimensions are asserted above, before its rows are
        // read.
        for (int y = 0; y < kHeight && same; ++y)
            same = memcmp(sf[i]->data[0] + y * sf[i]->linesize[0], of[i]->data[0] + y * of[i]->linesize[0], kWidth) == 0;
        EXPECT_TRUE(same) << "picture " << i;
    }
}

// The rotation in a file's display matrix, in degrees: 0 when the video stream has no full matrix
// of nine 32-bit values, NaN when the file or its video stream cannot be read. A NaN fails the
// EXPECT_NEAR it is used in.
double RotationOf(const std::string& path) {
    InputPtr in = OpenInput(path);
    if (!in) return NAN;
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return NAN;
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(in->streams[v], AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!m || size < 9 * sizeof(int32_t)) return 0;
    return av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
}

struct CopyCase {
    const char* name;
    const char* source;  // file name; its extension picks the container
    SourceMedia media;
    const char* output;
    CopyRun run;
    // Applies to video alone; copied audio is held to identical bytes in every case.
    Payload video_payload;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in CopyCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class StreamCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Makes the source, copies it, then compares the two files at three levels: streams and codecs,
// packets, and decoded frames.
TEST_P(StreamCopyTest, OutputMatchesSource) {
    const CopyCase& c = GetParam();
    Dir dir;
    const std::string src = dir.File(c.source), out = dir.File(c.output);
    MakeSource(src, c.media);
    // An assertion that fails in a helper returns from the helper only; without this the test
    // would go on with a broken source.
    if (HasFatalFailure()) return;
    RunCopy(src, out, c.run);
    if (HasFatalFailure()) return;

    MediaInfo si, oi;
    ASSERT_TRUE(ReadMediaInfo(src, &si));
    ASSERT_TRUE(ReadMediaInfo(out, &oi));
    ASSERT_EQ(oi.streams.size(), size_t(c.run.video) + size_t(c.run.audio));
    // NaN marks a medium that was not copied, and the loop over the offsets skips it.
    double offsets[2] = {NAN, NAN};
    if (c.run.video) {
        ASSERT_NE(oi.First(AVMEDIA_TYPE_VIDEO), nullptr);
        EXPECT_EQ(oi.First(AVMEDIA_TYPE_VIDEO)->codec, si.First(AVMEDIA_TYPE_VIDEO)->codec);
        offsets[0] = CheckMedium(src, out, {AVMEDIA_TYPE_VIDEO, c.video_payload});
        CheckDecodes(src, out, AVMEDIA_TYPE_VIDEO);
    }
    if (c.run.audio) {
        ASSERT_NE(oi.First(AVMEDIA_TYPE_AUDIO), nullptr);
        EXPECT_EQ(oi.First(AVMEDIA_TYPE_AUDIO)->codec, si.First(AVMEDIA_TYPE_AUDIO)->codec);
        offsets[1] = CheckMedium(src, out, {AVMEDIA_TYPE_AUDIO, Payload::kIdentical});
        CheckDecodes(src, out, AVMEDIA_TYPE_AUDIO);
    }
    // A muxer may shift the whole file, never one medium against the other.
    for (double o : offsets) {
        if (!std::isnan(o)) {
            EXPECT_LE(std::fabs(o), 0.05);
        }
    }
    if (c.run.video && c.run.audio) {
        // Each offset may pass its own limit while the media have drifted apart: 0 and 0.021 are
        // both under 0.05 but fail here.
        EXPECT_NEAR(offsets[0], offsets[1], 0.002);
    }
    if (c.media.rotation != 0) {
        const double want = RotationOf(src);
        // av_display_rotation_set counts clockwise and av_display_rotation_get counterclockwise,
        // so the 90 written reads back as -90. Hence only the size is compared here, while the
        // output must match the source's reading, sign included.
        ASSERT_NEAR(std::fabs(want), std::fabs(c.media.rotation), 0.01) << "the source carries its rotation";
        EXPECT_NEAR(RotationOf(out), want, 0.01);
    }
}

const SourceMedia kMp4 = {"libx264", "aac"};
const SourceMedia kAvi = {"mpeg4", "libmp3lame"};
const SourceMedia kRotated = {"libx264", "aac", 90};

// The last argument names each instance after its case, so the names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, StreamCopyTest,
    ::testing::Values(CopyCase{"H264AacMp4ToMkv", "src.mp4", kMp4, "out.mkv", {}, Payload::kIdentical},
                      CopyCase{"H264AacMp4ToMp4", "src.mp4", kMp4, "out.mp4", {}, Payload::kIdentical},
                      CopyCase{"Mpeg4Mp3AviToMkv", "src.avi", kAvi, "out.mkv", {}, Payload::kHeadersStripped},
                      CopyCase{"VideoOnly", "src.mp4", kMp4, "out.mkv", {true, false}, Payload::kIdentical},
                      CopyCase{"AudioOnly", "src.mp4", kMp4, "out.mkv", {false, true}, Payload::kIdentical},
                      CopyCase{"RotatedMp4ToMp4", "src.mp4", kRotated, "out.mp4", {true, false},
                               Payload::kIdentical}),
    [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

// The next packet of one stream from the demuxer's current position, or null at the end of the
// file. Packets of other streams on the way are read and dropped, so a second search needs a seek
// back first.
PacketPtr FirstPacketOf(AVFormatContext* in, int index) {
    PacketPtr p(av_packet_alloc());
    while (av_read_frame(in, p.get()) >= 0) {
        if (p->stream_index == index) return p;
        av_packet_unref(p.get());
    }
    return nullptr;
}

// What the pushes answer before, during and after an encoding.
TEST(PacketPushLifecycleTest, AnswersAcrossTheEncoding) {
    Dir dir;
    const std::string src = dir.File("src.mp4"), out = dir.File("out.mkv");
    MakeSource(src, kMp4);
    if (HasFatalFailure()) return;
    InputPtr in = OpenInput(src);
    ASSERT_NE(in, nullptr);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    PacketPtr vp = FirstPacketOf(in.get(), v);
    // The search for the video packet may already have passed the first audio packet, so reading
    // starts again from the beginning.
    ASSERT_EQ(av_seek_frame(in.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    PacketPtr ap = FirstPacketOf(in.get(), a);
    ASSERT_TRUE(vp && ap);
    // An accepted audio push empties the packet it is given, so each push gets a clone and `ap`
    // stays whole for the next. The pair holds the call's answer and the size left in the clone.
    auto push_audio = [&](VarnekHandle h) {
        PacketPtr p(av_packet_clone(ap.get()));
        const int32_t r = apiEncoderPushAudioPacket(h, p.get());
        return std::make_pair(r, p->size);  // size 0 once the library took it
    };

    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderPushVideoPacket(h, vp.get()), VARNEK_ERR_PACKET_NO_SOURCE);
    EXPECT_EQ(push_audio(h).first, static_cast<int32_t>(0xF42F4FFFu));
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in->streams[v]), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h, in->streams[a]), 1);
    EXPECT_EQ(apiEncoderPushVideoPacket(h, vp.get()), VARNEK_ERR_PACKET_NO_OUTPUT);
    // The encoding has not started here either, yet the answer is about the null packet: that is
    // reported ahead of the missing output.
    EXPECT_EQ(apiEncoderPushVideoPacket(h, nullptr), VARNEK_ERR_PACKET_NULL);

    ASSERT_EQ(apiEncoderEncode(h), 1);
    EXPECT_EQ(apiEncoderPushVideoPacket(h, vp.get()), 1);
    // Answer 1 with size 0: accepted, and the packet's data taken over.
    EXPECT_EQ(push_audio(h), std::make_pair(1, 0));
    EXPECT_EQ(apiEncoderPushAudioPacket(h, nullptr), VARNEK_ERR_PACKET_NULL);
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(apiEncodeIsDone(h), 1);

    // Past the end marks nothing would write a packet: said so, not queued
    // (nor waited for, once the queue is full).
    for (int i = 0; i < 12; ++i) EXPECT_EQ(apiEncoderPushVideoPacket(h, vp.get()), VARNEK_ERR_PACKET_WRITER_ENDED);
    EXPECT_EQ(push_audio(h).first, VARNEK_ERR_PACKET_WRITER_ENDED);

    // After a stop the video call still queues; the audio call leaves the packet with the host.
    ASSERT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(apiEncoderPushVideoPacket(h, vp.get()), 1);
    // The answer is 1 as for an accepted packet, but the size is unchanged; only the packet itself
    // tells the host that it was not taken.
    EXPECT_EQ(push_audio(h), std::make_pair(1, ap->size));
    EXPECT_EQ(apiEncoderClose(h), 1);

    // Read after the close. The two packets are the ones pushed between start and end marks; the
    // video packet accepted after the stop must not be among them.
    std::vector<PacketPtr> written = ReadAllPackets(out);
    EXPECT_EQ(written.size(), 2u) << "one packet of each medium, nothing pushed after the ends";
}

// Pictures encoded from the host's own frames beside the audio of a file.
TEST(StreamCopyBesideEncodeTest, EncodedVideoWithCopiedAudio) {
    Dir dir;
    const std::string src = dir.File("src.mp4"), out = dir.File("out.mkv");
    MakeSource(src, kMp4);
    if (HasFatalFailure()) return;
    InputPtr in = OpenInput(src);
    ASSERT_NE(in, nullptr);
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(a, 0);

    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, kWidth, kHeight), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    ASSERT_EQ(apiEncoderSetOutputSize(h, kWidth, kHeight), 1);
    ASSERT_EQ(apiEncoderSetFps(h, kFps), 1);
    ASSERT_EQ(apiEncoderSetVideoBitrate(h, 1500), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h, in->streams[a]), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);

    // Kept until the end of the test, as the decoded pictures are compared with them.
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kFrames; ++i) pictures.push_back(test::BgraPattern(kWidth, kHeight, i));
    int next_picture = 0;
    // Pushes the pictures due up to a time, going on from where the last call stopped: for 0.1 s
    // these are pictures 0, 1 and 2 (0, 0.04 and 0.08 s), and picture 3 waits. A time below zero,
    // or NaN, pushes nothing.
    auto push_pictures_until = [&](double seconds) {
        for (; next_picture < kFrames && next_picture * 1.0 / kFps <= seconds; ++next_picture) {
            std::vector<uint8_t>& b = pictures[next_picture];
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, b.data(), int32_t(b.size())};
            // The stamp is in milliseconds, 40 apart at 25 pictures a second, and exact because 25
            // divides 1000.
            EXPECT_EQ(apiEncoderPushVideo(h, &d, next_picture * 1000 / kFps), 1);
        }
    };
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == a) {
            // Pictures go in ahead of the audio packet that reaches their time, so the two media
            // advance together.
            push_pictures_until(Seconds(pkt.get(), in->streams[a]->time_base));
            EXPECT_EQ(apiEncoderPushAudioPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());
    }
    // A time past any picture: pushes those still left after the last audio packet, up to kFrames,
    // before the video is ended.
    push_pictures_until(1e9);
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);

    MediaInfo oi;
    ASSERT_TRUE(ReadMediaInfo(out, &oi));
    ASSERT_EQ(oi.streams.size(), 2u);
    ASSERT_NE(oi.First(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(oi.First(AVMEDIA_TYPE_VIDEO)->codec, "h264");
    const double offset = CheckMedium(src, out, {AVMEDIA_TYPE_AUDIO, Payload::kIdentical});
    // A NaN from CheckMedium fails this comparison too, so an offset that was not measured does
    // not pass.
    EXPECT_LE(std::fabs(offset), 0.05);
    CheckDecodes(src, out, AVMEDIA_TYPE_AUDIO);

    std::vector<FramePtr> frames = DecodeStream(out, oi.First(AVMEDIA_TYPE_VIDEO)->index);
    // Fatal, because the pictures at the start, middle and end (0, 25 and 49) are picked by index
    // below.
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (int i : {0, kFrames / 2, kFrames - 1}) {
        // The encoding is lossy, so the decoded picture is not compared byte for byte: the source
        // is converted to 4:2:0 at the same size and the lowest score of the comparison has to be
        // above 30.
        const test::Yuv420 want = test::ToYuv420(pictures[i].data(), AV_PIX_FMT_BGRA, kWidth, kHeight, 0, kWidth, kHeight);
        EXPECT_GT(test::ComparePictures(test::FrameToYuv420(frames[i].get()), want).Min(), 30) << "picture " << i;
    }
}

}  // namespace
}  // namespace varnek
