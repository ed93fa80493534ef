/*
 * Tests the two calls that hand a host's compressed packets to the writer's queues for a stream
 * copy, and the filter that takes in-band headers out of video packets. The fixture builds an
 * instance that looks like a started output but has no writer taking packets, so a test pushes,
 * takes the packet off the queue itself and compares stamps, bytes and ownership. Failure and
 * waiting cases are tables: a row gets a new instance, spoils or releases one thing, then reads
 * the result and the counters. The filter tests encode real MPEG-4 packets first.
 */
#include "video/packet_input.h"
#include "audio/audio_packet_input.h"
#include "support/lone_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace varnek {
namespace {

// Makes a packet that owns a ref-counted copy of the bytes, so a test can follow its buffer by
// av_buffer_get_ref_count. av_new_packet resets the other fields to their defaults, which means an
// unset pts and dts, so the stamps and flags must be set after it. It also adds padding behind the
// payload, which makes buf->size larger than size.
PacketPtr RefCounted(std::vector<uint8_t> bytes, int64_t pts = 0, int64_t dts = 0, int64_t duration = 0,
                     int flags = 0) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), static_cast<int>(bytes.size())), 0);
    std::memcpy(p->data, bytes.data(), bytes.size());
    p->pts = pts;
    p->dts = dts;
    p->duration = duration;
    p->flags = flags;
    return p;
}

// Copies the payload out, so the result stays good after the packet is freed. A size of 0 gives an
// empty vector.
std::vector<uint8_t> Bytes(const AVPacket* p) { return std::vector<uint8_t>(p->data, p->data + p->size); }

// An instance as the encode start leaves it for a stream copy: an output
// context whose header counts as written, its streams' time bases as a muxer
// fixed them, the queues, and source streams held by a second context.
class PacketInputTest : public ::testing::Test {
public:
    void SetUp() override { Build("matroska", true, true); }
    void TearDown() override { Release(); }

    // Starts from a blank instance whatever ran before, so a table row may call it again for
    // another container or another set of streams. With both kinds asked for, the output's video
    // stream has index 0 and its audio stream index 1; with video false the audio stream has index
    // 0. A kind not asked for gets neither a source nor an output stream, and its snapshot fields
    // stay as the new instance has them.
    void Build(const char* format, bool video, bool audio) {
        Release();
        inst_ = std::make_unique<test::LoneStages>();
        PacketQueueInit(&inst_->video.video_queue);
        PacketQueueInit(&inst_->audio.audio_queue);
        // Nothing is written through this context. It owns the source streams, which
        // avformat_free_context later frees with it.
        ASSERT_GE(avformat_alloc_output_context2(&src_ctx_, nullptr, "mp4", nullptr), 0);
        ASSERT_GE(inst_->output.Allocate(format, nullptr), 0);
        if (video) {
            src_video_ = avformat_new_stream(src_ctx_, nullptr);
            src_video_->time_base = AVRational{1, 90000};
            src_video_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            src_video_->codecpar->codec_id = AV_CODEC_ID_H264;
            out_video_ = avformat_new_stream(inst_->output.ctx(), nullptr);
            out_video_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            out_video_->codecpar->codec_id = AV_CODEC_ID_H264;
            // From 1/90000 to 1/1000, 90 source ticks make one output tick. The two bases must
            // differ, or a push that forgot to rescale would go unnoticed.
            out_video_->time_base = AVRational{1, 1000};
            inst_->snapshot.video_org_stream = src_video_;
            inst_->snapshot.has_video = 1;
        }
        if (audio) {
            src_audio_ = avformat_new_stream(src_ctx_, nullptr);
            src_audio_->time_base = AVRational{1, 44100};
            src_audio_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            src_audio_->codecpar->codec_id = AV_CODEC_ID_AAC;
            out_audio_ = avformat_new_stream(inst_->output.ctx(), nullptr);
            out_audio_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            out_audio_->codecpar->codec_id = AV_CODEC_ID_AAC;
            out_audio_->time_base = AVRational{1, 1000};
            inst_->snapshot.audio_org_stream = src_audio_;
            // The audio push needs both marks: with audio_copy at 0 it fails, and with has_audio
            // at 0 it returns kOk but queues nothing.
            inst_->snapshot.audio_copy = 1;
            inst_->snapshot.has_audio = 1;
        }
        // From here the pushes accept packets. FailureValues takes back the header mark and the
        // running flag one at a time, and each alone is enough to have a packet refused.
        inst_->video.run.started = true;
        inst_->output.MarkHeaderWritten(true);
        inst_->running = 1;
    }

    void Release() {
        // Makes the call harmless when there is nothing to release, which is the case for the
        // first Build of a test. TearDown and a repeated Build can then both call it without
        // asking.
        if (!inst_) return;
        // The queues and the output context live inside the instance, so what they hold is
        // released before inst_.reset() ends them.
        PacketQueueDestroy(&inst_->video.video_queue);
        PacketQueueDestroy(&inst_->audio.audio_queue);
        inst_->output.Release();
        avformat_free_context(src_ctx_);
        src_ctx_ = nullptr;
        inst_.reset();
    }

    // Plays the writer's part by taking the oldest queued packet. The caller owns the result, so a
    // payload shared with the host keeps its second reference until that result is reset. If the
    // queue gives none, the test is marked as failed and an empty packet comes back.
    PacketPtr Take(PacketQueue* q) {
        PacketPtr p(av_packet_alloc());
        EXPECT_TRUE(PacketQueueGet(q, p.get()));
        return p;
    }

    // Public because the table functions reach it through a PacketInputTest pointer. TEST_F bodies
    // are classes derived from the fixture, and C++ refuses them a protected member of a base
    // object reached in that way.
    std::unique_ptr<test::LoneStages> inst_;
    AVFormatContext* src_ctx_ = nullptr;
    // The streams belong to their format contexts and are freed with them. Use these pointers only
    // for the kinds the latest Build was asked for, and read them again after a Build.
    AVStream* src_video_ = nullptr;
    AVStream* src_audio_ = nullptr;
    AVStream* out_video_ = nullptr;
    AVStream* out_audio_ = nullptr;
};

// One packet's stamps in the time base from, and what the queue must hold for them in the time
// base to.
struct TimesCase {
    AVRational from, to;
    int64_t pts, dts, duration;
    int64_t want_pts, want_dts, want_duration;
};

// Used for video and audio alike. In the third row 3 ticks of 1/25 become 3 * 12800 / 25 = 1536.
// In the fourth, -1024 * 1000 / 44100 is -23.2 and rounds to -23, so negative stamps go to the
// nearest tick too. In the last, 40 ms become 40 * 44.1 = 1764 while the unset pts is passed on as
// it is and not scaled as a number.
const TimesCase kTimes[] = {
    {{1, 90000}, {1, 1000}, 1234567, 1234590, 3003, 13717, 13718, 33},  // .41 down, .67 up
    {{1, 90000}, {1, 1000}, 45, AV_NOPTS_VALUE, 0, 1, AV_NOPTS_VALUE, 0},  // half up; unset stays unset
    {{1, 25}, {1, 12800}, 3, 2, 1, 1536, 1024, 512},
    {{1, 44100}, {1, 1000}, -1024, -1024, 1024, -23, -23, 23},
    {{1, 1000}, {1, 44100}, AV_NOPTS_VALUE, 40, 0, AV_NOPTS_VALUE, 1764, 0},
};

TEST_F(PacketInputTest, VideoTimesRescaledToNearestIndexFlagsAndCount) {
    for (const TimesCase& c : kTimes) {
        // Changing the time bases between rows is enough, since a push reads them anew for the
        // packet it is given. The queue is emptied in each round, so it stays far from the length
        // at which a video push waits.
        src_video_->time_base = c.from;
        out_video_->time_base = c.to;
        PacketPtr host = RefCounted({0, 0, 0, 1, 0x65, 1, 2}, c.pts, c.dts, c.duration, AV_PKT_FLAG_KEY);
        // An index that neither output stream has, so the queued packet can only carry the right
        // one if the push sets it.
        host->stream_index = 7;
        // The rows share one instance and the count grows from row to row, so the step is measured
        // and not the total.
        const int64_t before = inst_->video.frames_pushed;
        ASSERT_EQ(PushVideoPacket(&inst_->video, host.get()), kOk);
        EXPECT_EQ(inst_->video.frames_pushed, before + 1);
        PacketPtr out = Take(&inst_->video.video_queue);
        EXPECT_EQ(out->pts, c.want_pts) << c.pts;
        EXPECT_EQ(out->dts, c.want_dts) << c.dts;
        EXPECT_EQ(out->duration, c.want_duration) << c.duration;
        EXPECT_EQ(out->stream_index, out_video_->index);
        EXPECT_EQ(out->flags, AV_PKT_FLAG_KEY);
        // The host's record is its own.
        EXPECT_EQ(host->pts, c.pts);
        EXPECT_EQ(host->stream_index, 7);
    }
}

TEST_F(PacketInputTest, AudioTimesRescaledFromSourceToOutputStream) {
    for (const TimesCase& c : kTimes) {
        src_audio_->time_base = c.from;
        out_audio_->time_base = c.to;
        // The discard flag goes along to show that the flags are passed on whole and not reduced
        // to the key flag.
        PacketPtr host = RefCounted({9, 8, 7}, c.pts, c.dts, c.duration, AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD);
        host->stream_index = 5;
        ASSERT_EQ(PushAudioPacket(&inst_->audio, host.get()), kOk);
        PacketPtr out = Take(&inst_->audio.audio_queue);
        EXPECT_EQ(out->pts, c.want_pts) << c.pts;
        EXPECT_EQ(out->dts, c.want_dts) << c.dts;
        EXPECT_EQ(out->duration, c.want_duration) << c.duration;
        EXPECT_EQ(out->stream_index, out_audio_->index);
        EXPECT_EQ(out->flags, AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD);
        EXPECT_EQ(Bytes(out.get()), (std::vector<uint8_t>{9, 8, 7}));
    }
    // frames_pushed belongs to the video push; five audio packets must leave it at 0.
    EXPECT_EQ(inst_->video.frames_pushed, 0);
}

TEST_F(PacketInputTest, VideoHostKeepsItsPacket) {
    // Borrowed bytes are copied: the host may reuse its buffer at once.
    uint8_t borrowed[6] = {0, 0, 1, 0xB6, 5, 6};
    PacketPtr host(av_packet_alloc());
    host->data = borrowed;
    host->size = sizeof borrowed;
    ASSERT_EQ(PushVideoPacket(&inst_->video, host.get()), kOk);
    EXPECT_EQ(host->data, borrowed);
    EXPECT_EQ(host->size, 6);
    // The array is overwritten while the packet is still queued. Had the push kept the pointer,
    // the packet taken next would hold six bytes of 0xEE.
    std::memset(borrowed, 0xEE, sizeof borrowed);
    PacketPtr out = Take(&inst_->video.video_queue);
    EXPECT_EQ(Bytes(out.get()), (std::vector<uint8_t>{0, 0, 1, 0xB6, 5, 6}));
    host->data = nullptr;
    host->size = 0;

    // A ref-counted payload is shared, and the host still holds its reference.
    PacketPtr counted = RefCounted({1, 2, 3});
    ASSERT_EQ(PushVideoPacket(&inst_->video, counted.get()), kOk);
    ASSERT_NE(counted->buf, nullptr);
    // One reference is the host's and one the queued packet's. The payload is not copied, so the
    // host must leave these bytes unchanged as long as the queued packet lives.
    EXPECT_EQ(av_buffer_get_ref_count(counted->buf), 2);
    out = Take(&inst_->video.video_queue);
    EXPECT_EQ(out->data, counted->data);
    // Dropping the taken packet brings the count from 2 back to 1, so the push left no further
    // reference behind.
    out.reset();
    EXPECT_EQ(av_buffer_get_ref_count(counted->buf), 1);
}

TEST_F(PacketInputTest, AudioQueuedPayloadPassesToLibrary) {
    // A reference is taken over: the host's record is left blank, so freeing
    // it as usual releases nothing twice.
    PacketPtr counted = RefCounted({1, 2, 3}, 100);
    // Kept before the push, because the push blanks the host's record and the address could not be
    // read from it afterwards.
    const uint8_t* data = counted->data;
    ASSERT_EQ(PushAudioPacket(&inst_->audio, counted.get()), kOk);
    EXPECT_EQ(counted->buf, nullptr);
    EXPECT_EQ(counted->data, nullptr);
    PacketPtr out = Take(&inst_->audio.audio_queue);
    EXPECT_EQ(out->data, data);
    // A count of 1 tells a move from a share: the video push would give 2 here, as the host would
    // still hold its reference.
    EXPECT_EQ(av_buffer_get_ref_count(out->buf), 1);

    // Borrowed bytes are copied; the host's record still points at them.
    uint8_t borrowed[3] = {4, 5, 6};
    PacketPtr host(av_packet_alloc());
    host->data = borrowed;
    host->size = 3;
    ASSERT_EQ(PushAudioPacket(&inst_->audio, host.get()), kOk);
    EXPECT_EQ(host->data, borrowed);
    std::memset(borrowed, 0, sizeof borrowed);
    out = Take(&inst_->audio.audio_queue);
    EXPECT_EQ(Bytes(out.get()), (std::vector<uint8_t>{4, 5, 6}));
    host->data = nullptr;
    host->size = 0;
}

// Here kOk does not mean that the packet was queued. When the instance is stopped or has no audio,
// the audio push returns success and leaves the packet untouched, so a host that wants to know who
// owns it has to look at its buf and not at the result.
TEST_F(PacketInputTest, AudioNotQueuedLeavesPacketWithHost) {
    struct Case {
        int32_t stop, has_audio;
    } cases[] = {{1, 1}, {0, 0}, {1, 0}};
    for (const Case& c : cases) {
        inst_->stop = c.stop;
        inst_->snapshot.has_audio = c.has_audio;
        PacketPtr host = RefCounted({1, 2}, 42);
        // The buffer itself is remembered, since a push that took it over and put another in its
        // place would pass a mere check against null.
        AVBufferRef* buf = host->buf;
        EXPECT_EQ(PushAudioPacket(&inst_->audio, host.get()), kOk);
        EXPECT_EQ(inst_->audio.audio_queue.nb_packets, 0);
        EXPECT_EQ(host->buf, buf);
        EXPECT_EQ(host->pts, 42);
        EXPECT_EQ(av_buffer_get_ref_count(buf), 1);
    }
}

// Every failure value of the two calls, each from an otherwise ready instance.
TEST_F(PacketInputTest, FailureValues) {
    // The table functions capture nothing, as they are stored as plain function pointers, and get
    // the fixture as their argument. A row changes just what is needed to reach one check, so its
    // expected value also fixes which check comes first when two could apply.
    struct Case {
        const char* what;
        bool audio;  // which call
        void (*spoil)(PacketInputTest*);
        bool null_packet;
        int32_t want;
    };
    const Case cases[] = {
        {"video: packet null", false, [](PacketInputTest*) {}, true, VARNEK_ERR_PACKET_NULL},
        {"video: no source stream", false, [](PacketInputTest* t) { t->inst_->snapshot.video_org_stream = nullptr; },
         false, VARNEK_ERR_PACKET_NO_SOURCE},
        {"video: source time base unset", false,
         [](PacketInputTest* t) {
             t->src_video_->time_base = {0, 0};
         },
         false, VARNEK_ERR_PACKET_NO_SOURCE},
        {"video: no output container", false, [](PacketInputTest* t) { t->inst_->output.Release(); }, false,
         VARNEK_ERR_PACKET_NO_OUTPUT},
        {"video: header not written", false, [](PacketInputTest* t) { t->inst_->output.MarkHeaderWritten(false); },
         false, VARNEK_ERR_PACKET_NO_OUTPUT},
        {"video: output without video stream", false,
         [](PacketInputTest* t) {
             // This output has audio only, which also leaves the video source unset. Without a
             // borrowed source stream the push would already stop at VARNEK_ERR_PACKET_NO_SOURCE;
             // the audio stream has a valid time base and lets it go on to the missing output
             // stream.
             t->Build("matroska", false, true);
             t->inst_->snapshot.video_org_stream = t->src_audio_;
         },
         false, VARNEK_ERR_PACKET_NO_OUTPUT},
        {"video: not running", false, [](PacketInputTest* t) { t->inst_->running = 0; }, false,
         VARNEK_ERR_PACKET_NOT_RUNNING},
        {"video: writer ended", false, [](PacketInputTest* t) { t->inst_->video.run.done = 1; }, false,
         VARNEK_ERR_PACKET_WRITER_ENDED},
        {"audio: not running, even when stopped", true,
         [](PacketInputTest* t) {
             // Stop alone makes the audio push return kOk without queuing, so this row shows that
             // the running flag is looked at before it.
             t->inst_->running = 0;
             t->inst_->stop = 1;
         },
         false, static_cast<int32_t>(0xF42F4FFFu)},
        {"audio: packet null", true, [](PacketInputTest*) {}, true, VARNEK_ERR_PACKET_NULL},
        {"audio: encoded from PCM", true, [](PacketInputTest* t) { t->inst_->snapshot.audio_copy = 0; }, false,
         VARNEK_ERR_PACKET_AUDIO_NOT_COPY},
        {"audio: output without audio stream", true,
         [](PacketInputTest* t) {
             // The rebuild without audio leaves both marks unset. They are set by hand so that the
             // absent output stream is the one thing wrong, and it gives the same value as audio
             // that is encoded from PCM.
             t->Build("matroska", true, false);
             t->inst_->snapshot.audio_copy = 1;
             t->inst_->snapshot.has_audio = 1;
         },
         false, VARNEK_ERR_PACKET_AUDIO_NOT_COPY},
        {"audio: writer ended", true, [](PacketInputTest* t) { t->inst_->audio.run.done = 1; }, false,
         VARNEK_ERR_PACKET_WRITER_ENDED},
    };
    for (const Case& c : cases) {
        Build("matroska", true, true);
        c.spoil(this);
        PacketPtr host = RefCounted({1, 2, 3}, 10);
        AVPacket* arg = c.null_packet ? nullptr : host.get();
        // The stage's address is taken after the spoiling, because two of the rows build a new
        // instance and an address from before would point into the old one.
        const int32_t got =
            c.audio ? PushAudioPacket(&inst_->audio, arg) : PushVideoPacket(&inst_->video, arg);
        EXPECT_EQ(got, c.want) << c.what;
        // A refused packet must leave no trace: both queues stay empty and the frame count stays
        // at 0.
        EXPECT_EQ(inst_->video.video_queue.nb_packets + inst_->audio.audio_queue.nb_packets, 0) << c.what;
        EXPECT_EQ(inst_->video.frames_pushed, 0) << c.what;
        EXPECT_EQ(host->size, 3) << c.what << ": the packet stays the host's";
    }
}

// A payload that data and size do not describe is refused before any byte is
// read: borrowed bytes behind a null pointer, a negative size, a ref-counted
// packet whose bytes run outside its buffer.
TEST_F(PacketInputTest, UnusablePayloadRefused) {
    struct Case {
        const char* what;
        void (*spoil)(AVPacket*);
    };
    // Static, so that the functions in the table can name it without a capture.
    static uint8_t borrowed[4] = {1, 2, 3, 4};
    const Case cases[] = {
        {"borrowed, data null",
         [](AVPacket* p) {
             // Without buf the push has to treat the packet as borrowed. The buffer is freed here
             // and data would still point into it, so data is replaced at once. The size stays 3,
             // which makes three bytes behind a null pointer.
             av_buffer_unref(&p->buf);
             p->data = nullptr;
         }},
        {"borrowed, size negative",
         [](AVPacket* p) {
             av_buffer_unref(&p->buf);
             p->data = borrowed;
             p->size = -1;
         }},
        {"ref-counted, size past the buffer", [](AVPacket* p) { p->size = static_cast<int>(p->buf->size) + 1; }},
        {"ref-counted, data past the buffer", [](AVPacket* p) { p->data = p->buf->data + p->buf->size; }},
        {"ref-counted, data before the buffer", [](AVPacket* p) { p->data = p->buf->data - 1; }},
    };
    for (bool audio : {false, true}) {
        for (const Case& c : cases) {
            Build("matroska", true, true);
            PacketPtr host = RefCounted({1, 2, 3}, 10);
            c.spoil(host.get());
            // A plain copy of the fields that takes no reference. It serves to compare pointers
            // later and must not be unreferenced itself.
            const AVPacket before = *host;
            const int32_t got = audio ? PushAudioPacket(&inst_->audio, host.get())
                                      : PushVideoPacket(&inst_->video, host.get());
            EXPECT_EQ(got, VARNEK_ERR_PACKET_DATA) << c.what << (audio ? " (audio)" : " (video)");
            EXPECT_EQ(inst_->video.video_queue.nb_packets + inst_->audio.audio_queue.nb_packets, 0) << c.what;
            EXPECT_EQ(host->data, before.data) << c.what;
            EXPECT_EQ(host->buf, before.buf) << c.what << ": the packet stays the host's";
            // Put the record back in a state its deleter can release.
            host->data = nullptr;
            host->size = 0;
        }
    }
    // Ties the result value to its site number, which hosts can read out of the code, so a
    // renumbering shows up here.
    EXPECT_EQ(VARNEK_RESULT_SITE(VARNEK_ERR_PACKET_DATA), 3167u);
}

// A stamp the muxers cannot add or rescale without overflow (the fuzzer's
// pts of 9223372036854771808 spoiled a Matroska trailer) is refused at the
// push; a stamp of twelve days is taken.
TEST_F(PacketInputTest, StampsBeyondThirtyFiveYearsRefused) {
    // The stamps are in source ticks, except in the kOk row. AV_NOPTS_VALUE is INT64_MIN, so
    // INT64_MIN + 1 is the lowest real stamp and must not be taken for an unset one. The first row
    // leaves dts unset, which makes pts the only thing that can be refused.
    struct Case {
        const char* what;
        int64_t pts, dts, duration;
        int32_t want;
    } cases[] = {
        {"pts near the top", 9223372036854771808LL, AV_NOPTS_VALUE, 0, VARNEK_ERR_PACKET_STAMP},
        {"dts near the bottom", 0, INT64_MIN + 1, 0, VARNEK_ERR_PACKET_STAMP},
        {"duration near the top", 0, 0, INT64_MAX / 2, VARNEK_ERR_PACKET_STAMP},
        {"negative duration", 0, 0, -1, VARNEK_ERR_PACKET_STAMP},
        {"twelve days", int64_t{1} << 40, int64_t{1} << 40, 40, kOk},
    };
    for (bool audio : {false, true}) {
        for (const Case& c : cases) {
            Build("matroska", true, true);
            PacketPtr host = RefCounted({1, 2, 3}, 0);
            host->pts = c.pts;
            host->dts = c.dts;
            if (c.want == kOk) {
                // Twelve days in the source stream's own time base.
                const AVStream* src = audio ? src_audio_ : src_video_;
                // 1 << 40 microseconds are about 1099512 seconds, or 12.7 days. For the video
                // source at 1/90000 this gives 98956046500 ticks, for the audio source at 1/44100
                // about 48.5 thousand million.
                host->pts = host->dts = av_rescale_q(c.pts, AVRational{1, 1000000}, src->time_base);
            }
            host->duration = c.duration;
            const int32_t got = audio ? PushAudioPacket(&inst_->audio, host.get())
                                      : PushVideoPacket(&inst_->video, host.get());
            EXPECT_EQ(got, c.want) << c.what << (audio ? " (audio)" : " (video)");
        }
    }
}

TEST_F(PacketInputTest, VideoAfterStopStillQueuedAndCounted) {
    inst_->stop = 1;
    // A finished writer by itself makes the push fail with VARNEK_ERR_PACKET_WRITER_ENDED. With
    // stop set as well, the packet is queued and counted and the result is kOk, so stop has to be
    // looked at first.
    inst_->video.run.done = 1;
    PacketPtr host = RefCounted({1});
    EXPECT_EQ(PushVideoPacket(&inst_->video, host.get()), kOk);
    EXPECT_EQ(inst_->video.video_queue.nb_packets, 1);
    EXPECT_EQ(inst_->video.frames_pushed, 1);
}

// With more than ten packets queued the call waits for the writer; what ends
// the wait decides whether the packet is queued.
TEST_F(PacketInputTest, VideoBackPressure) {
    // The queue starts at 11 and the waiting packet would be the twelfth. If the writer takes one,
    // the end is 11 - 1 + 1 = 11; stop and the audio case let the packet in without a removal,
    // which gives 12; a refusal leaves 11.
    struct Case {
        const char* what;
        void (*release)(PacketInputTest*);
        int32_t want;
        int32_t want_queued;
    };
    const Case cases[] = {
        {"writer takes one", [](PacketInputTest* t) { t->Take(&t->inst_->video.video_queue); }, kOk, 11},
        {"stop", [](PacketInputTest* t) { t->inst_->stop = 1; }, kOk, 12},
        {"writer failed", [](PacketInputTest* t) { t->inst_->running = 0; }, VARNEK_ERR_PACKET_NOT_RUNNING, 11},
        {"writer ended", [](PacketInputTest* t) { t->inst_->video.run.done = 1; }, VARNEK_ERR_PACKET_WRITER_ENDED, 11},
        // Held by the pacing, the writer waits for audio only the host can bring.
        {"writer comes to lead the audio",
         [](PacketInputTest* t) { t->inst_->output.Streams().SetClock(StreamId::kVideo, 3000000); }, kOk, 12},
    };
    for (const Case& c : cases) {
        Build("matroska", true, true);
        // None of these pushes waits. The last finds 10 packets queued, which is not yet more than
        // ten, and the next one would find 11.
        for (int i = 0; i < 11; ++i) {
            PacketPtr p = RefCounted({uint8_t(i)}, i);
            ASSERT_EQ(PushVideoPacket(&inst_->video, p.get()), kOk);
        }
        ASSERT_EQ(inst_->video.video_queue.nb_packets, 11);
        // Written by the pushing thread and read by this one, hence atomic. The result is stored
        // before returned, so whoever sees returned as true also sees the result.
        std::atomic<bool> returned{false};
        std::atomic<int32_t> result{0};
        std::thread pusher([&] {
            PacketPtr p = RefCounted({99}, 11);
            result = PushVideoPacket(&inst_->video, p.get());
            returned = true;
        });
        // Gives the thread time to reach its wait. A thread that starts late cannot make the next
        // check fail, as it has not returned either.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(returned) << c.what << ": the call must wait";
        EXPECT_EQ(inst_->video.video_queue.nb_packets, 11) << c.what;
        c.release(this);
        // The result and the plain counters are read only after the join, when the other thread
        // can no longer change them.
        pusher.join();
        EXPECT_EQ(result, c.want) << c.what;
        EXPECT_EQ(inst_->video.video_queue.nb_packets, c.want_queued) << c.what;
        EXPECT_EQ(inst_->video.frames_pushed, c.want == kOk ? 12 : 11) << c.what;
    }
}

// While the writer holds back for audio, only the host can bring that audio:
// the call must not hold the host then.
TEST_F(PacketInputTest, VideoNoWaitWhileWriterWaitsForAudio) {
    // A video clock of 3 s against audio at 0 lifts the wait, while a lead of 1 s does not. Once
    // audio has ended there is none to wait for, so the same lead of 3 s holds the host again, and
    // so does audio that is ahead of video.
    struct Case {
        int64_t video_us, audio_us;
        int32_t audio_eos;
        bool waits;
    } cases[] = {{3000000, 0, 0, false}, {1000000, 0, 0, true}, {3000000, 0, 1, true}, {0, 3000000, 0, true}};
    for (const Case& c : cases) {
        Build("matroska", true, true);
        for (int i = 0; i < 11; ++i) {
            PacketPtr p = RefCounted({uint8_t(i)}, i);
            ASSERT_EQ(PushVideoPacket(&inst_->video, p.get()), kOk);
        }
        inst_->output.Streams().SetClock(StreamId::kVideo, c.video_us);
        inst_->output.Streams().SetClock(StreamId::kAudio, c.audio_us);
        inst_->audio.run.eos = c.audio_eos;
        std::atomic<bool> returned{false};
        std::thread pusher([&] {
            PacketPtr p = RefCounted({99}, 11);
            EXPECT_EQ(PushVideoPacket(&inst_->video, p.get()), kOk);
            returned = true;
        });
        // In the rows that must not wait, the join below is the check: a push that waited would
        // keep the test from ending. The others are shown to wait and then let go by stop, which
        // queues the packet, so both kinds end with 12.
        if (c.waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_FALSE(returned) << c.video_us << " " << c.audio_us << " eos " << c.audio_eos;
            inst_->stop = 1;
        }
        pusher.join();
        EXPECT_EQ(inst_->video.video_queue.nb_packets, 12);
    }
}

// Stripping needs all three: a codec it applies to, an output that keeps headers globally, and
// extradata to hold them. In the last row the extradata is empty, so the in-band headers may be
// the only ones and must stay.
TEST(VideoCopyModeTest, OnlyGlobalHeaderOutputsWithHeadersLoseInBandOnes) {
    struct Case {
        AVCodecID codec;
        bool global_header;
        int extradata;
        VideoCopyMode want;
    } cases[] = {
        {AV_CODEC_ID_H264, true, 40, VideoCopyMode::kBytesUnchanged},
        {AV_CODEC_ID_MPEG1VIDEO, true, 40, VideoCopyMode::kBytesUnchanged},
        {AV_CODEC_ID_MPEG2VIDEO, true, 40, VideoCopyMode::kBytesUnchanged},
        {AV_CODEC_ID_MPEG4, true, 40, VideoCopyMode::kStripInBandHeaders},
        {AV_CODEC_ID_HEVC, true, 40, VideoCopyMode::kStripInBandHeaders},
        {AV_CODEC_ID_MPEG4, false, 40, VideoCopyMode::kBytesUnchanged},
        {AV_CODEC_ID_MPEG4, true, 0, VideoCopyMode::kBytesUnchanged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseVideoCopyMode(c.codec, c.global_header, c.extradata), c.want)
            << avcodec_get_name(c.codec) << " global " << c.global_header << " extradata " << c.extradata;
}

// MPEG-4 Visual packets with their headers in the key frames, as AVI carries them.
struct Mpeg4Source {
    AVCodecParameters* par = nullptr;
    std::vector<PacketPtr> packets;
    // The packets free themselves, but par is a raw pointer. avcodec_parameters_free accepts a
    // null one, so a source whose encoding stopped early is released as well.
    ~Mpeg4Source() { avcodec_parameters_free(&par); }
};

// Leaves the encoder's global-header flag unset, which is what makes it write the headers into the
// key frames. The result is one packet per picture, in picture order.
void EncodeMpeg4(Mpeg4Source* src, int frames) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(codec, nullptr);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    // With a key frame at least every third picture, seven pictures give several key frames, so
    // the stripping is seen more than once and in between plain pictures. Without B-frames the
    // packets come out in the order the pictures went in.
    ctx->gop_size = 3;
    ctx->max_b_frames = 0;
    ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    FramePtr f(av_frame_alloc());
    f->format = ctx->pix_fmt;
    f->width = 64;
    f->height = 48;
    ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    // One round more than there are pictures: the last one sends null, which tells the encoder to
    // give out what it still holds.
    for (int i = 0; i <= frames; ++i) {
        if (i < frames) {
            // The encoder may still refer to the previous picture's planes, so they are made
            // writable before new pixels go in.
            ASSERT_EQ(av_frame_make_writable(f.get()), 0);
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x * 3 + y + i * 7);
            for (int p = 1; p < 3; ++p)
                for (int y = 0; y < 24; ++y) memset(f->data[p] + y * f->linesize[p], 128, 32);
            f->pts = i;
        }
        ASSERT_GE(avcodec_send_frame(ctx.get(), i < frames ? f.get() : nullptr), 0);
        // Takes packets until the encoder asks for more input or reports its end. Both come as
        // negative values and need no distinction here.
        for (;;) {
            PacketPtr p(av_packet_alloc());
            if (avcodec_receive_packet(ctx.get(), p.get()) < 0) break;
            src->packets.push_back(std::move(p));
        }
    }
    // Without the global-header flag these parameters carry no extradata, so a test that needs
    // some adds it itself.
    src->par = avcodec_parameters_alloc();
    ASSERT_GE(avcodec_parameters_from_context(src->par, ctx.get()), 0);
}

// A picture or its group header first: no sequence or object-layer header.
bool StartsWithPicture(const AVPacket* p) {
    // The size is checked first, so a packet under four bytes is never read past its end. For
    // example 00 00 01 B6 is accepted, while 00 00 01 B0, which opens a sequence header, is not.
    return p->size >= 4 && p->data[0] == 0 && p->data[1] == 0 && p->data[2] == 1 &&
           (p->data[3] == 0xB3 || p->data[3] == 0xB6);
}

TEST(HeaderStripperTest, Mpeg4KeyFramesLoseHeadersAndStillDecode) {
    Mpeg4Source src;
    EncodeMpeg4(&src, 7);
    ASSERT_EQ(src.packets.size(), 7u);
    ASSERT_FALSE(StartsWithPicture(src.packets[0].get())) << "the fixture needs in-band headers";

    BsfPtr bsf = MakeHeaderStripper(src.par, AVRational{1, 25});
    ASSERT_NE(bsf, nullptr);
    std::vector<uint8_t> headers;
    std::vector<PacketPtr> stripped;
    int keys = 0;
    for (const PacketPtr& in : src.packets) {
        // The clone shares the payload with the original, and the filter works on the clone's
        // record. The original stays whole for the comparison below.
        PacketPtr p(av_packet_clone(in.get()));
        // The shifted stamp exists only on the clone, so finding it afterwards shows that the
        // filter keeps the stamp of the packet it was given.
        p->pts = in->pts + 100;
        ASSERT_TRUE(StripInBandHeaders(bsf.get(), p.get()));
        EXPECT_TRUE(StartsWithPicture(p.get()));
        EXPECT_EQ(p->pts, in->pts + 100);
        EXPECT_EQ(p->flags, in->flags);
        EXPECT_EQ(av_packet_get_side_data(p.get(), AV_PKT_DATA_NEW_EXTRADATA, nullptr), nullptr);
        const std::vector<uint8_t> a = Bytes(in.get()), b = Bytes(p.get());
        ASSERT_LE(b.size(), a.size());
        // Compares with the end of the original: if 100 bytes became 70, they must be its last 70.
        // The size check above has to stop the test first, or a.end() - b.size() would lie before
        // the start of the data.
        EXPECT_TRUE(std::equal(b.begin(), b.end(), a.end() - b.size())) << "only a prefix is removed";
        if (in->flags & AV_PKT_FLAG_KEY) {
            ++keys;
            EXPECT_LT(b.size(), a.size());
            // What the first key frame lost is its first a.size() - b.size() bytes. These are the
            // headers the decoder below is given.
            if (headers.empty()) headers.assign(a.begin(), a.end() - b.size());
        } else {
            EXPECT_EQ(b, a);
        }
        stripped.push_back(std::move(p));
    }
    EXPECT_GE(keys, 2);

    // With the headers given once, as a global-header container gives them,
    // every stripped packet decodes.
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    // The codec context frees its extradata with FFmpeg's own allocator, so it has to come from
    // there. Decoders may read past the end of it, hence the zeroed padding, which extradata_size
    // leaves out.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, headers.data(), headers.size());
    ctx->extradata_size = static_cast<int>(headers.size());
    ASSERT_EQ(avcodec_open2(ctx.get(), dec, nullptr), 0);
    FramePtr f(av_frame_alloc());
    int decoded = 0;
    // The extra round sends null to flush the decoder. Frames are taken after each send, so the
    // decoder has room for the next packet.
    for (size_t i = 0; i <= stripped.size(); ++i) {
        ASSERT_GE(avcodec_send_packet(ctx.get(), i < stripped.size() ? stripped[i].get() : nullptr), 0);
        while (avcodec_receive_frame(ctx.get(), f.get()) == 0) {
            EXPECT_EQ(f->decode_error_flags, 0);
            ++decoded;
        }
    }
    EXPECT_EQ(decoded, 7);
}

// A null filter is the answer for a codec whose headers cannot be taken out, so callers have to
// check for it before they use the result.
TEST(HeaderStripperTest, UnknownCodecGetsNoFilter) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_VP8;
    EXPECT_EQ(MakeHeaderStripper(par, AVRational{1, 25}), nullptr);
    avcodec_parameters_free(&par);
}

// Through the push: which outputs get the stripped bytes.
TEST_F(PacketInputTest, VideoPushStripsHeadersWhereOutputKeepsThemGlobally) {
    Mpeg4Source src;
    EncodeMpeg4(&src, 1);
    ASSERT_EQ(src.packets.size(), 1u);
    // The same packet is pushed in all four rows, which works because the video push leaves the
    // host's record as it was.
    const AVPacket* key = src.packets[0].get();
    struct Case {
        const char* format;
        bool extradata;
        bool want_stripped;
    } cases[] = {{"matroska", true, true}, {"mp4", true, true}, {"avi", true, false}, {"matroska", false, false}};
    for (const Case& c : cases) {
        Build(c.format, true, false);
        // Build sets up H.264 streams, so the MPEG-4 parameters have to replace them after it and
        // before the push.
        ASSERT_GE(avcodec_parameters_copy(src_video_->codecpar, src.par), 0);
        ASSERT_GE(avcodec_parameters_copy(out_video_->codecpar, src.par), 0);
        if (c.extradata) {
            // The copied parameters bring no extradata, so nothing is overwritten here. Its size
            // is what ChooseVideoCopyMode is handed, and any size above 0 will do.
            out_video_->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(16 + AV_INPUT_BUFFER_PADDING_SIZE));
            out_video_->codecpar->extradata_size = 16;
        }
        ASSERT_EQ(PushVideoPacket(&inst_->video, key), kOk) << c.format;
        PacketPtr out = Take(&inst_->video.video_queue);
        EXPECT_EQ(StartsWithPicture(out.get()), c.want_stripped) << c.format << " extradata " << c.extradata;
        // Not starting with a picture is not enough for these rows, as a partly cut header would
        // pass too, so the whole payload is compared.
        if (!c.want_stripped) {
            EXPECT_EQ(Bytes(out.get()), Bytes(key)) << c.format;
        }
    }
}

TEST_F(PacketInputTest, VideoH264BytesUnchangedWhateverTheHeaderFlags) {
    for (const char* format : {"matroska", "mp4", "avi"}) {
        Build(format, true, false);
        // With this extradata an MPEG-4 stream would lose its headers in matroska and mp4. The
        // codec is therefore the one thing that keeps the bytes here.
        out_video_->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(16 + AV_INPUT_BUFFER_PADDING_SIZE));
        out_video_->codecpar->extradata_size = 16;
        // In-band SPS, PPS and an IDR slice.
        const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x67, 0x42, 0, 0x0A, 0, 0, 0, 1, 0x68, 0xCE,
                                            0, 0, 0, 1, 0x65, 0x88, 0x84};
        PacketPtr host = RefCounted(bytes, 0, 0, 0, AV_PKT_FLAG_KEY);
        ASSERT_EQ(PushVideoPacket(&inst_->video, host.get()), kOk);
        EXPECT_EQ(Bytes(Take(&inst_->video.video_queue).get()), bytes) << format;
    }
}

}  // namespace
}  // namespace varnek
