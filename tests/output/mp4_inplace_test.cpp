// The in-place finishing: a fragmented MP4/MOV becomes a regular file that
// reads packet for packet like a plain recording of the same input, and every
// instant of the finishing leaves a playable file.
#include "output/mp4_inplace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "output/crash_safe.h"
#include "output/mp4_finish.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"
#include "support/recording_check.h"
#include "support/audio_file.h"
#include "support/audio_signal.h"
#include "support/track_run.h"

namespace varnek::test {
namespace {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Source {
    const char* muxer;
    const char* name;
    int bframes;  // -1: no video
    int audio_tracks = 1;  // AAC streams, each its own rate, channels and signal
    int frames = 50;       // at 25 fps
    int video_scale = 0;   // the video stream's time scale (0: the encoder's)
    int silent = -1;       // the audio track of that number gets no packet (a track never pushed)
    // As the library records: every picture's packet carries its duration,
    // and each track ends on a short audio frame (a last packet of 300 samples).
    bool exact_ends = false;
};

// Both files of one input: `plain` as a recording without crash safety,
// `frag` with the crash-safe muxer settings, from the same packets.
void Record(const Source& s, const std::string& plain, const std::string& frag) {
    struct Out {
        OutputContextPtr oc;
        std::vector<AVStream*> st;
    } outs[2];
    const std::string paths[2] = {plain, frag};
    CrashSafeOutput safe(200);
    std::vector<CodecContextPtr> enc;
    std::vector<AVRational> tbs;
    if (s.bframes >= 0) {
        const AVCodec* c = avcodec_find_encoder_by_name("libx264");
        ASSERT_NE(c, nullptr);
        CodecContextPtr v(avcodec_alloc_context3(c));
        v->width = 96, v->height = 64, v->pix_fmt = AV_PIX_FMT_YUV420P;
        v->time_base = {1, 25}, v->framerate = {25, 1};
        v->gop_size = 10, v->max_b_frames = s.bframes;
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(v->priv_data, "preset", "ultrafast", 0);
        if (s.bframes > 0) av_opt_set(v->priv_data, "x264-params", "b-adapt=0:bframes=2", 0);
        ASSERT_GE(avcodec_open2(v.get(), c, nullptr), 0);
        enc.push_back(std::move(v));
    }
    // Odd tracks mono at 48 kHz: a finisher that takes one track's time
    // scale or sample entry for another's shows in their packets.
    const auto rate = [](int j) { return j % 2 ? 48000 : 44100; };
    const auto channels = [](int j) { return j % 2 ? 1 : 2; };
    const size_t audio = enc.size();
    for (int j = 0; j < s.audio_tracks; ++j) {
        const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_AAC);
        CodecContextPtr a(avcodec_alloc_context3(c));
        a->sample_rate = rate(j), a->sample_fmt = AV_SAMPLE_FMT_FLTP, a->bit_rate = 64000;
        av_channel_layout_default(&a->ch_layout, channels(j));
        a->time_base = {1, rate(j)};
        a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ASSERT_GE(avcodec_open2(a.get(), c, nullptr), 0);
        enc.push_back(std::move(a));
    }
    for (int k = 0; k < 2; ++k) {
        AVFormatContext* oc = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, s.muxer, paths[k].c_str()), 0);
        outs[k].oc.reset(oc);
        for (auto& e : enc) {
            AVStream* st = avformat_new_stream(oc, nullptr);
            ASSERT_GE(avcodec_parameters_from_context(st->codecpar, e.get()), 0);
            st->time_base = e->time_base;
            if (e->codec_type == AVMEDIA_TYPE_VIDEO && s.video_scale) st->time_base = {1, s.video_scale};
            outs[k].st.push_back(st);
        }
        ASSERT_GE(avio_open(&oc->pb, paths[k].c_str(), AVIO_FLAG_WRITE), 0);
        AVDictionary* opts = nullptr;
        if (k == 1) safe.PrepareHeader(oc, &opts);
        ASSERT_GE(avformat_write_header(oc, &opts), 0);
        av_dict_free(&opts);
    }
    auto drain = [&](size_t i, AVFrame* fr) {
        ASSERT_GE(avcodec_send_frame(enc[i].get(), fr), 0);
        PacketPtr pkt(av_packet_alloc());
        while (avcodec_receive_packet(enc[i].get(), pkt.get()) == 0) {
            for (int k = 0; k < 2; ++k) {
                PacketPtr copy(av_packet_clone(pkt.get()));
                copy->stream_index = int(i);
                if (s.exact_ends && copy->duration == 0 && enc[i]->codec_type == AVMEDIA_TYPE_VIDEO) copy->duration = 1;
                av_packet_rescale_ts(copy.get(), enc[i]->time_base, outs[k].st[i]->time_base);
                ASSERT_GE(av_interleaved_write_frame(outs[k].oc.get(), copy.get()), 0);
            }
            av_packet_unref(pkt.get());
        }
    };
    std::vector<int64_t> samples(size_t(s.audio_tracks), 0);
    for (int n = 0; n < s.frames; ++n) {
        if (s.bframes >= 0) {
            FramePtr f(av_frame_alloc());
            f->width = 96, f->height = 64, f->format = AV_PIX_FMT_YUV420P, f->pts = n;
            ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? 32 : 64); ++y)
                    for (int x = 0; x < (p ? 48 : 96); ++x)
                        f->data[p][y * f->linesize[p] + x] = uint8_t(x * 3 + y * 5 + n * 7 + p * 40);
            drain(0, f.get());
        }
        for (int j = 0; j < s.audio_tracks; ++j) {
            if (j == s.silent) continue;
            int64_t& done = samples[size_t(j)];
            const size_t i = audio + size_t(j);
            while (done < (n + 1) * rate(j) / 25) {
                FramePtr f(av_frame_alloc());
                f->nb_samples = enc[i]->frame_size, f->format = AV_SAMPLE_FMT_FLTP, f->sample_rate = rate(j);
                av_channel_layout_default(&f->ch_layout, channels(j));
                f->pts = done;
                ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
                for (int c = 0; c < channels(j); ++c)
                    for (int k = 0; k < f->nb_samples; ++k)
                        reinterpret_cast<float*>(f->data[c])[k] = float(((done + k) * (c + 3 + j)) % 200) / 400.f;
                done += f->nb_samples;
                drain(i, f.get());
            }
        }
    }
    for (int j = 0; j < s.audio_tracks && s.exact_ends; ++j) {
        if (j == s.silent) continue;
        const size_t i = audio + size_t(j);
        FramePtr f(av_frame_alloc());
        f->nb_samples = 300, f->format = AV_SAMPLE_FMT_FLTP, f->sample_rate = rate(j);
        av_channel_layout_default(&f->ch_layout, channels(j));
        f->pts = samples[size_t(j)];
        ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
        for (int c = 0; c < channels(j); ++c)
            for (int k = 0; k < f->nb_samples; ++k) reinterpret_cast<float*>(f->data[c])[k] = float(k % 50) / 200.f;
        drain(i, f.get());
    }
    for (size_t i = 0; i < enc.size(); ++i) drain(i, nullptr);
    for (auto& o : outs) {
        ASSERT_GE(av_write_trailer(o.oc.get()), 0);
        avio_closep(&o.oc->pb);
    }
}

// Each stream's packets in order (the interleaving of the streams is the
// layout's, not the content's). `durations`: the fragmented file gives the
// first audio packet none. The last packet of a stream is compared without
// its duration unless `last_durations`: the fragments already state another
// one than the encoder gave (1062 samples for AAC's last 1018), and no index
// can know better.
using PacketFacts = std::vector<std::tuple<int, int64_t, int64_t, int64_t, int, int>>;
PacketFacts Facts(const std::string& path, bool durations = true, bool last_durations = false) {
    PacketFacts out;
    for (const PacketPtr& p : ReadAllPackets(path))
        out.emplace_back(p->stream_index, p->pts, p->dts, durations ? p->duration : 0, p->size,
                         p->flags & AV_PKT_FLAG_KEY);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (size_t i = 0; i < out.size() && !last_durations; ++i)
        if (i + 1 == out.size() || std::get<0>(out[i + 1]) != std::get<0>(out[i])) std::get<3>(out[i]) = -1;
    return out;
}

// The demuxer's seek index of each stream: time, size and key flag straight
// from the sample tables (packets of a parsed stream take the key flag from
// the bitstream instead, so that a lost sync table shows only here).
using IndexFacts = std::vector<std::tuple<int, int64_t, int, int>>;
IndexFacts Index(const std::string& path) {
    IndexFacts out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return out;
    for (unsigned s = 0; s < raw->nb_streams; ++s) {
        for (int i = 0; i < avformat_index_get_entries_count(raw->streams[s]); ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(raw->streams[s], i);
            out.emplace_back(int(s), e->timestamp, e->size, e->flags & AVINDEX_KEYFRAME);
        }
    }
    avformat_close_input(&raw);
    return out;
}

// The boxes of every stbl in file order (the sample tables a plain
// recording has, the AAC roll group among them); the chunk tables and the
// time-to-sample table and the sample description by their type only.
std::vector<std::string> TableBoxes(const std::string& path) {
    std::vector<std::string> out;
    const std::string d = ReadBytes(path);
    // The last moov is the index a reader takes.
    const size_t moov = d.rfind("moov");
    for (size_t at = d.find("stbl", moov); at != std::string::npos; at = d.find("stbl", at + 4)) {
        const auto be = [&](size_t i) {
            return uint32_t(uint8_t(d[i])) << 24 | uint32_t(uint8_t(d[i + 1])) << 16 | uint32_t(uint8_t(d[i + 2])) << 8 |
                   uint8_t(d[i + 3]);
        };
        const size_t end = at - 4 + be(at - 4);
        for (size_t b = at + 4; b + 8 <= end && be(b) >= 8; b += be(b)) {
            // Whole where the layout and the fragments' last durations change
            // nothing. The sample description is the fragmented index's, as
            // it was (its bit rates are not the plain recording's).
            const std::string type = d.substr(b + 4, 4);
            const bool whole = type == "stss" || type == "ctts" || type == "stsz" ||
                               type == "sgpd" || type == "sbgp";
            out.push_back(whole ? d.substr(b, be(b)) : type);
        }
        out.push_back("|");
    }
    return out;
}

// The version of each mvhd, tkhd, mdhd and elst of the index a reader takes.
std::string HeaderVersions(const std::string& path) {
    const std::string d = ReadBytes(path);
    std::string out;
    for (size_t at = d.rfind("moov"); at + 5 < d.size(); ++at) {
        const std::string type = d.substr(at, 4);
        if (type == "mvhd" || type == "tkhd" || type == "mdhd" || type == "elst")
            out += type + ":" + std::to_string(int(d[at + 4])) + " ";
    }
    return out;
}

// The first packet that differs, for a message that shows it.
::testing::AssertionResult SamePackets(const PacketFacts& got, const PacketFacts& want) {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] == want[i]) continue;
        const auto& [s, pts, dts, dur, size, key] = got[i];
        const auto& [ws, wpts, wdts, wdur, wsize, wkey] = want[i];
        return ::testing::AssertionFailure() << "packet " << i << ": stream/pts/dts/duration/size/key " << s << "/"
                                             << pts << "/" << dts << "/" << dur << "/" << size << "/" << key
                                             << " instead of " << ws << "/" << wpts << "/" << wdts << "/" << wdur
                                             << "/" << wsize << "/" << wkey;
    }
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " packets instead of " << want.size();
    return ::testing::AssertionSuccess();
}

bool Accepted(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class InPlaceTest : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        const std::string name = GetParam().name, ext = name.substr(0, name.find('_'));
        plain_ = source_.File("plain." + ext);
        path_ = dir_.File("rec." + ext);
        Record(GetParam(), plain_, path_);
        ASSERT_FALSE(IsRegularMp4(TopLevelBoxes(path_)));
        expected_ = Facts(plain_);
        ASSERT_GT(expected_.size(), 50u);
    }
    TempDir source_, dir_;
    std::string plain_, path_;
    PacketFacts expected_;
};

TEST_P(InPlaceTest, ReadsLikeAPlainRecording) {
    const int64_t fragmented = FileSize(path_);
    const InPlaceResult r = FinishMp4InPlace(path_);
    ASSERT_TRUE(r.ok()) << InPlaceStepName(r.failed) << ": " << r.why;
    EXPECT_EQ(FileSize(path_), fragmented + r.index_bytes);
    EXPECT_EQ(r.bytes, FileSize(path_));
    const std::vector<std::string> boxes = TopLevelBoxes(path_);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(boxes.back(), "moov");
    EXPECT_TRUE(SamePackets(Facts(path_), expected_));
    EXPECT_TRUE(Index(path_) == Index(plain_));
    EXPECT_EQ(HeaderVersions(path_), HeaderVersions(plain_));
    const std::vector<std::string> tables = TableBoxes(path_), plain_tables = TableBoxes(plain_);
    EXPECT_EQ(tables.size(), plain_tables.size());
    for (size_t i = 0; i < std::min(tables.size(), plain_tables.size()); ++i)
        EXPECT_TRUE(tables[i] == plain_tables[i]) << "table box " << i << " of " << tables.size() << ": "
                                                  << plain_tables[i].substr(4, 4);
    MediaInfo a, b;
    ASSERT_TRUE(ReadMediaInfo(plain_, &a));
    ASSERT_TRUE(ReadMediaInfo(path_, &b));
    EXPECT_EQ(b.duration_us, a.duration_us);
    // Each track keeps its own sample description.
    ASSERT_EQ(b.streams.size(), a.streams.size());
    for (size_t i = 0; i < a.streams.size(); ++i) {
        EXPECT_EQ(b.streams[i].codec, a.streams[i].codec) << "stream " << i;
        EXPECT_EQ(b.streams[i].sample_rate, a.streams[i].sample_rate) << "stream " << i;
        EXPECT_EQ(b.streams[i].channels, a.streams[i].channels) << "stream " << i;
        EXPECT_EQ(b.streams[i].time_base.den, a.streams[i].time_base.den) << "stream " << i;
    }
    // Readers of their own.
    const std::string sinks = " audio-sink='fakesink sync=false' video-sink='fakesink sync=false'";
    EXPECT_TRUE(Accepted("timeout 60 gst-launch-1.0 -q playbin uri='file://" + path_ + "'" + sinks));
    const size_t tracks = (GetParam().bframes >= 0 ? 1 : 0) + size_t(GetParam().audio_tracks);
    EXPECT_TRUE(Accepted("test $(mkvmerge --identify '" + path_ + "' | grep -c '^Track ID') = " + std::to_string(tracks)));
    EXPECT_TRUE(Accepted("mediainfo '" + path_ + "' | grep -q '^Duration  *: " + std::to_string(GetParam().frames / 25) +
                         " s'"));
}

// A kill after each step: the file at the path reads as the recording, alone.
TEST_P(InPlaceTest, EveryStepLeavesAPlayableFile) {
    const PacketFacts untimed = Facts(plain_, false);
    EXPECT_TRUE(SamePackets(Facts(path_, false), untimed));
    InPlaceOptions o;
    o.stop_after = InPlaceStep::kAppendIndex;
    ASSERT_TRUE(FinishMp4InPlace(path_, o).ok());
    EXPECT_TRUE(SamePackets(Facts(path_, false), untimed));
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{std::filesystem::path(path_).filename().string()});
    // Started again from there: the duplicate index is no layout it knows,
    // and nothing is written.
    const std::string halfway = ReadBytes(path_);
    EXPECT_EQ(FinishMp4InPlace(path_).failed, InPlaceStep::kParse);
    EXPECT_EQ(ReadBytes(path_), halfway);
}

// The chunk offsets in 64 bits, as past 4 GiB (a file of that size is too slow
// for the suite): the bound lowered to 0 makes every offset wide.
TEST_P(InPlaceTest, WideChunkOffsetsReadTheSame) {
    InPlaceOptions o;
    o.offset32_limit = 0;
    ASSERT_TRUE(FinishMp4InPlace(path_, o).ok());
    const std::string bytes = ReadBytes(path_);
    EXPECT_NE(bytes.find("co64"), std::string::npos);
    EXPECT_EQ(bytes.find("stco", bytes.rfind("moov")), std::string::npos);
    EXPECT_TRUE(SamePackets(Facts(path_), expected_));
}

// Durations in 64 bits, as past 32 (a recording of that length is too slow
// for the suite): the bound lowered to 0 makes every header and edit wide.
TEST_P(InPlaceTest, WideDurationsReadTheSame) {
    InPlaceOptions o;
    o.duration32_limit = 0;
    ASSERT_TRUE(FinishMp4InPlace(path_, o).ok());
    const std::string versions = HeaderVersions(path_);
    EXPECT_NE(versions.find("mvhd:1"), std::string::npos) << versions;
    EXPECT_EQ(versions.find(":0"), std::string::npos) << versions;
    EXPECT_TRUE(SamePackets(Facts(path_), expected_));
    EXPECT_TRUE(Index(path_) == Index(plain_));
    MediaInfo a, b;
    ASSERT_TRUE(ReadMediaInfo(plain_, &a));
    ASSERT_TRUE(ReadMediaInfo(path_, &b));
    EXPECT_EQ(b.duration_us, a.duration_us);
}

// Failing writes: the call numbered g_fail_at fails with g_fail_errno.
int g_writes = 0, g_fail_at = 0, g_fail_errno = 0;
ssize_t CountedWrite(int fd, const void* data, size_t size, off_t at) {
    if (++g_writes == g_fail_at) {
        errno = g_fail_errno;
        return -1;
    }
    return ::pwrite(fd, data, size, at);
}

// Each failure leaves a file that reads as the recording; a refused layout
// and a failed append leave it byte for byte as the muxer did.
TEST_P(InPlaceTest, FailuresLeaveAPlayableFile) {
    const std::string fragmented = ReadBytes(path_);
    std::string unknown_box = fragmented;
    unknown_box.replace(unknown_box.find("tfdt"), 4, "sdtp");
    // A trun of 2^32 - 1 samples and no per-sample field: sizes from the defaults.
    std::string huge_run = fragmented;
    huge_run.replace(huge_run.find("trun") + 4, 8, std::string("\0\0\0\x01\xff\xff\xff\xff", 8));
    const struct Case {
        const char* what;
        std::string file;
        int fail_at, error;
        InPlaceStep step;
        bool untouched;
    } cases[] = {
        {"a traf box it does not know", unknown_box, 0, 0, InPlaceStep::kParse, true},
        {"a regular file", ReadBytes(plain_), 0, 0, InPlaceStep::kParse, true},
        {"a trun counting 2^32 samples", huge_run, 0, 0, InPlaceStep::kParse, true},
        {"disk full at the index", fragmented, 1, ENOSPC, InPlaceStep::kAppendIndex, true},
        {"I/O error at the header", fragmented, 2, EIO, InPlaceStep::kWrapFragments, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        g_writes = 0, g_fail_at = c.fail_at, g_fail_errno = c.error;
        InPlaceOptions o;
        o.pwrite = CountedWrite;
        const InPlaceResult r = FinishMp4InPlace(path_, o);
        EXPECT_EQ(r.failed, c.step) << InPlaceStepName(r.failed) << ": " << r.why;
        if (c.error) {
            EXPECT_EQ(r.error, AVERROR(c.error));
        }
        if (c.untouched) {
            EXPECT_EQ(ReadBytes(path_), c.file);
        }
        if (c.file == fragmented) {
            EXPECT_TRUE(SamePackets(Facts(path_, false), Facts(plain_, false)));
        }
        EXPECT_EQ(Names(dir_.path()).size(), 1u);
    }
}

// Finished in place, the first mdat begins with the fragmented index's own
// first box: its moov header became the mdat's. A remux starts it with media.
bool FinishedInPlace(const std::string& path) {
    const std::string d = ReadBytes(path);
    const auto be = [&](size_t i) {
        return uint32_t(uint8_t(d[i])) << 24 | uint32_t(uint8_t(d[i + 1])) << 16 | uint32_t(uint8_t(d[i + 2])) << 8 |
               uint8_t(d[i + 3]);
    };
    for (size_t at = 0; at + 16 <= d.size() && be(at) >= 8;) {
        if (d.compare(at + 4, 4, "mdat") == 0) return d.compare(at + 12, 4, "mvhd") == 0;
        at += be(at);
    }
    return false;
}

// Each stream's duration as its header states it, in its own time base, and
// the file's.
std::vector<int64_t> StreamDurations(const std::string& path) {
    std::vector<int64_t> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return out;
    for (unsigned s = 0; s < raw->nb_streams; ++s) out.push_back(raw->streams[s]->duration);
    out.push_back(raw->duration);
    avformat_close_input(&raw);
    return out;
}

// The remux with the index in front: every packet, the last of each stream
// included, lasts as in the plain recording, and so does every stream.
TEST(FastStartRemux, DurationsAsInAPlainRecording) {
    for (const Source& s : {Source{"mp4", "mp4", 0, 1, 50, 0, -1, true}, Source{"mov", "mov", 2, 2, 50, 0, -1, true},
                            Source{"ipod", "m4a", -1, 1, 50, 0, -1, true},
                            Source{"mp4", "mp4_8tracks", 0, 8, 50, 0, -1, true}}) {
        SCOPED_TRACE(s.name);
        TempDir source, dir;
        const std::string ext = std::string(s.name).substr(0, std::string(s.name).find('_'));
        const std::string plain = source.File("plain." + ext), path = dir.File("rec." + ext);
        Record(s, plain, path);
        const FinishResult r = FinishFragmentedMp4(path, s.muxer);
        ASSERT_TRUE(r.ok()) << FinishStepName(r.failed);
        EXPECT_TRUE(SamePackets(Facts(path, true, true), Facts(plain, true, true)));
        EXPECT_EQ(StreamDurations(path), StreamDurations(plain));
    }
}

// The top-level boxes of an ISO media file's bytes: type, start, end.
std::vector<std::tuple<std::string, size_t, size_t>> Boxes(const std::string& d, size_t from, size_t to) {
    std::vector<std::tuple<std::string, size_t, size_t>> out;
    const auto be = [&](size_t i, int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8 | uint8_t(d[i + k]);
        return v;
    };
    for (size_t at = from; at + 8 <= to;) {
        uint64_t size = be(at, 4);
        if (size == 1 && at + 16 <= to) size = be(at + 8, 8);
        if (size < 8 || at + size > to) break;
        out.emplace_back(d.substr(at + 4, 4), at, at + size);
        at += size;
    }
    return out;
}

// Layouts the in-place finishing refuses although their samples are those a
// reader takes: the remux still takes each sample's duration from the
// fragments, so the last packet of each stream lasts as in the plain
// recording, not as libavformat guesses for a fragmented track.
TEST(FastStartRemux, FragmentDurationsWhereTheFinisherRefusesTheLayout) {
    const struct Case {
        const char* what;
        bool gap;  // a fragment a tick after the previous one's end, else a box of another maker at the end
    } cases[] = {{"a top-level box it does not know", false}, {"a gap between fragments", true}};
    for (const Case& c : cases)
        for (const Source& s : {Source{"mp4", "mp4", 0, 1, 50, 0, -1, true}, Source{"mov", "mov", 2, 2, 50, 0, -1, true}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + s.name);
            TempDir source, dir;
            const std::string plain = source.File(std::string("plain.") + s.name),
                              path = dir.File(std::string("rec.") + s.name);
            Record(s, plain, path);
            std::string d = ReadBytes(path);
            if (!c.gap) {
                d += std::string("\0\0\0\x18uuid", 8) + std::string(16, '\x5a');
            } else {
                size_t moof = 0, moof_end = 0;
                for (const auto& [type, from, to] : Boxes(d, 0, d.size()))
                    if (type == "moof") moof = from, moof_end = to;
                ASSERT_GT(moof, 0u);
                bool bumped = false;
                for (const auto& [type, from, to] : Boxes(d, moof + 8, moof_end)) {
                    if (type != "traf" || bumped) continue;
                    for (const auto& [t, f, e] : Boxes(d, from + 8, to)) {
                        if (t != "tfdt") continue;
                        // The last byte of the decode time, version 0 or 1.
                        ++d[e - 1];
                        bumped = true;
                    }
                }
                ASSERT_TRUE(bumped);
            }
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << d;
            }
            ASSERT_FALSE(FinishMp4InPlace(path).ok());
            ASSERT_EQ(ReadBytes(path), d);
            const FinishResult r = FinishFragmentedMp4(path, s.muxer);
            ASSERT_TRUE(r.ok()) << FinishStepName(r.failed);
            const PacketFacts got = Facts(path, true, true), want = Facts(plain, true, true);
            ASSERT_EQ(got.size(), want.size());
            if (!c.gap) {
                EXPECT_TRUE(SamePackets(got, want));
                EXPECT_EQ(StreamDurations(path), StreamDurations(plain));
            }
            // Within the gap's tick: libavformat's guess is up to a frame off.
            for (size_t i = 0; i < got.size(); ++i) {
                if (i + 1 < got.size() && std::get<0>(got[i + 1]) == std::get<0>(got[i])) continue;
                EXPECT_NEAR(std::get<3>(got[i]), std::get<3>(want[i]), c.gap ? 1 : 0)
                    << "the last packet of stream " << std::get<0>(got[i]);
            }
        }
}

// Crash-safe recordings with several tracks through the C interface: each
// track's packets as in a plain recording of the same input, its own tone,
// the MP4 finished in place (or remuxed with its index in front).
TEST(CrashSafeTracks, EveryTrackAsInAPlainRecording) {
    const struct Case {
        const char* name;
        int tracks;
        bool fast_start;
    } cases[] = {{"t2.mp4", 2, false}, {"t8.mp4", 8, false}, {"t2.mkv", 2, false},
                 {"t8.mkv", 8, false}, {"t8f.mp4", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TrackJob job;
        job.video_codec = "libx264";
        job.gop = 12;  // what crash safety gives 500 ms at 25 fps, so that both encode alike
        job.fast_start = c.fast_start;
        for (int k = 0; k < c.tracks; ++k) job.tracks.push_back(DefaultTrack(k));
        TrackJob safe = job;
        safe.path = dir.File(c.name);
        safe.crash_safe_ms = 500;
        job.path = dir.File(std::string("plain_") + c.name);
        for (const TrackJob* j : {&safe, &job}) {
            const TrackJobResult r = RunTrackJob(*j);
            for (const int32_t a : r.added) ASSERT_EQ(a, VARNEK_OK);
            ASSERT_EQ(r.encode, VARNEK_OK);
            ASSERT_EQ(r.push, VARNEK_OK);
            ASSERT_TRUE(r.done);
            EXPECT_EQ(r.stats.state, VARNEK_STATE_DONE);
        }
        const bool mp4 = std::string(c.name).find(".mp4") != std::string::npos;
        if (mp4) {
            const std::vector<std::string> boxes = TopLevelBoxes(safe.path);
            EXPECT_TRUE(IsRegularMp4(boxes));
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            EXPECT_EQ(moov < mdat, c.fast_start);
            EXPECT_EQ(FinishedInPlace(safe.path), !c.fast_start);
        }
        // A finished MP4 ends each track where the plain recording does.
        EXPECT_TRUE(SamePackets(Facts(safe.path, true, mp4), Facts(job.path, true, mp4)));
        if (mp4) {
            EXPECT_EQ(StreamDurations(safe.path), StreamDurations(job.path));
        }
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(safe.path, &info));
        int k = 0;
        for (const StreamInfo& st : info.streams) {
            if (st.type != AVMEDIA_TYPE_AUDIO) continue;
            SCOPED_TRACE("track " + std::to_string(k));
            ASSERT_LT(k, c.tracks);
            const DecodedAudio a = DecodeAudio(safe.path, st.index);
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_GE(a.seconds(), job.seconds - 0.05);
            EXPECT_NEAR(MeasureTone(a.planes[0], a.sample_rate).freq_hz, job.tracks[k].hz, job.tracks[k].hz * 0.02);
            ++k;
        }
        EXPECT_EQ(k, c.tracks);
        if (mp4 && c.tracks == 8) {
            const std::string sinks = " audio-sink='fakesink sync=false' video-sink='fakesink sync=false'";
            EXPECT_TRUE(Accepted("timeout 60 gst-launch-1.0 -q playbin uri='file://" + safe.path + "'" + sinks));
            EXPECT_TRUE(Accepted("test $(mkvmerge --identify '" + safe.path + "' | grep -c '^Track ID') = 9"));
            EXPECT_TRUE(Accepted("test $(mediainfo '" + safe.path + "' | grep -c '^Audio #') = 8"));
        }
    }
}

// A track that never got a sample (a microphone that never delivered): a
// regular recording has no trak for it, so neither has the finished file,
// and the tracks after it keep their stream numbers. The fragments, read
// before the finishing, have its stream.
TEST(InPlaceSilentTrack, ReadsLikeAPlainRecording) {
    TempDir source, dir;
    const std::string plain = source.File("plain.mp4"), path = dir.File("rec.mp4");
    Record(Source{"mp4", "mp4", 0, 3, 50, 0, 1}, plain, path);
    ASSERT_TRUE(FinishMp4InPlace(path).ok());
    EXPECT_TRUE(SamePackets(Facts(path), Facts(plain)));
    EXPECT_TRUE(Index(path) == Index(plain));
    EXPECT_TRUE(TableBoxes(path) == TableBoxes(plain));
    EXPECT_EQ(HeaderVersions(path), HeaderVersions(plain));
    MediaInfo a, b;
    ASSERT_TRUE(ReadMediaInfo(plain, &a));
    ASSERT_TRUE(ReadMediaInfo(path, &b));
    EXPECT_EQ(b.streams.size(), 3u);
    EXPECT_EQ(b.streams.size(), a.streams.size());
    EXPECT_EQ(b.duration_us, a.duration_us);
}

TEST(ChunkOffsetBox, WideOnlyPastTheBound) {
    const auto stco = ChunkOffsetBox({8, UINT32_MAX});
    ASSERT_EQ(stco.size(), 16u + 8u);
    EXPECT_EQ(std::string(stco.begin() + 4, stco.begin() + 8), "stco");
    EXPECT_EQ(std::vector<uint8_t>(stco.end() - 4, stco.end()), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
    const auto co64 = ChunkOffsetBox({8, uint64_t{UINT32_MAX} + 1});
    ASSERT_EQ(co64.size(), 16u + 16u);
    EXPECT_EQ(std::string(co64.begin() + 4, co64.begin() + 8), "co64");
    EXPECT_EQ(std::vector<uint8_t>(co64.end() - 8, co64.end()), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(co64.begin() + 16, co64.begin() + 24), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 8}));
}

INSTANTIATE_TEST_SUITE_P(Containers, InPlaceTest,
                         ::testing::Values(Source{"mp4", "mp4", 0}, Source{"mp4", "mp4", 2}, Source{"mov", "mov", 2}, Source{"3gp", "3gp", 0},
                                           Source{"ipod", "m4a", -1},
                                           Source{"mp4", "mp4_2tracks", 2, 2}, Source{"mp4", "mp4_8tracks", 0, 8},
                                           Source{"mov", "mov_8tracks", 2, 8}, Source{"ipod", "m4a_2tracks", -1, 2},
                                           // 4 s of pictures at a time scale of 2^31 - 1: a media
                                           // duration past 32 bits.
                                           Source{"mp4", "mp4_long_scale", 0, 1, 101, INT32_MAX}),
                         [](const auto& info) {
                             return std::string(info.param.name) + (info.param.bframes > 0 ? "_bframes" : "");
                         });

}  // namespace
}  // namespace varnek::test
