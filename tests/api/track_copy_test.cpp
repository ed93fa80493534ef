// Stream copy of audio tracks beside track 0: what the twins of the copy
// exports refuse, the start's refusal of copied and encoded tracks in one
// file, and a run whose copied tracks hold every packet pushed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/tiny_source.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// The lambda runs once, on the first call, so the tests that ask for the source share one file.
// EXPECT_TRUE is used because an ASSERT cannot return from a function with a result; after a
// failed write the path is still handed out, and the callers' ASSERT_TRUE on Open is what stops
// them.
const std::string& Source() {
    static const std::string path = [] {
        const std::string p = OutputPath("track_copy_source.mkv");
        TinySource s;
        s.video = nullptr;
        s.frames = 10;
        EXPECT_TRUE(WriteTinySource(p, s));
        return p;
    }();
    return path;
}

// The buffer starts as an empty string, so a call that writes nothing reads back as "", which the
// refusal test counts as a missing message.
std::string LastError(VarnekHandle h) {
    char text[512] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    return text;
}

// Each call on a fresh handle whose audio is a copy of the source, before
// the start unless the case starts it.
TEST(TrackCopyExports, RefuseWhatTheyCannotTake) {
    TinyInput in;
    ASSERT_TRUE(in.Open(Source()));
    AVStream* src = in.audio();
    // The packet stays blank: the cases that push it expect a refusal over the track or the state,
    // not over its contents.
    AVPacket* packet = av_packet_alloc();
    ASSERT_TRUE(packet);
    // Each call does its own set-up and returns only the result of its last step. Set-up results
    // are dropped, so a set-up that fails shows up as an unexpected code.
    struct Case {
        const char* what;
        std::function<int32_t(VarnekHandle)> call;
        int32_t expected;
    };
    const Case cases[] = {
        {"set: track -1", [&](VarnekHandle h) { return apiEncoderSetAudioTrackOrgStream(h, -1, src); },
         VARNEK_ERR_AUDIO_TRACK},
        {"set: track 8", [&](VarnekHandle h) { return apiEncoderSetAudioTrackOrgStream(h, 8, src); },
         VARNEK_ERR_AUDIO_TRACK},
        {"set: an encoded track",
         [&](VarnekHandle h) {
             // The index comes from the add call, so the case does not depend on which number a
             // new track gets.
             int32_t t = 0;
             apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16, &t);
             return apiEncoderSetAudioTrackOrgStream(h, t, src);
         },
         VARNEK_ERR_AUDIO_TRACK_ENCODED},
        {"encode context: a copied track",
         [&](VarnekHandle h) {
             apiEncoderSetAudioTrackOrgStream(h, 1, src);
             return apiEncoderSetAudioTrackEncodeContext(h, 1, 2, 44100, 96);
         },
         VARNEK_ERR_AUDIO_TRACK_COPIED},
        {"ns: a copied track, even turned off",
         [&](VarnekHandle h) {
             apiEncoderSetAudioTrackOrgStream(h, 1, src);
             return apiEncoderSetAudioTrackNs(h, 1, -1);
         },
         VARNEK_ERR_AUDIO_TRACK_COPIED},
        {"set: after the start",
         [&](VarnekHandle h) {
             // Track 1 could be set before the start, as the two cases above do, which leaves the
             // start as the only reason to refuse.
             apiEncoderEncode(h);
             return apiEncoderSetAudioTrackOrgStream(h, 1, src);
         },
         VARNEK_ERR_SET_AFTER_START},
        {"push: track 8", [&](VarnekHandle h) { return apiEncoderPushAudioTrackPacket(h, 8, packet); },
         VARNEK_ERR_AUDIO_TRACK},
        {"push: a track never set",
         [&](VarnekHandle h) {
             // Started first, so that the refusal is about the track and not about an encoder that
             // is not running, which has its own code in the next case.
             apiEncoderEncode(h);
             return apiEncoderPushAudioTrackPacket(h, 1, packet);
         },
         VARNEK_ERR_AUDIO_TRACK},
        {"push: before the start",
         [&](VarnekHandle h) {
             apiEncoderSetAudioTrackOrgStream(h, 1, src);
             return apiEncoderPushAudioTrackPacket(h, 1, packet);
         },
         VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING},
        {"push: null packet",
         [&](VarnekHandle h) {
             apiEncoderSetAudioTrackOrgStream(h, 1, src);
             apiEncoderEncode(h);
             return apiEncoderPushAudioTrackPacket(h, 1, nullptr);
         },
         VARNEK_ERR_PACKET_NULL},
        {"start: a null source",
         [&](VarnekHandle h) {
             // The null is given to track 1 while track 0 has a real source, and the error is
             // expected from the start, not from the set call.
             apiEncoderSetAudioTrackOrgStream(h, 1, nullptr);
             return apiEncoderEncode(h);
         },
         VARNEK_ERR_AUDIO_COPY_NO_SOURCE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases leave different state behind, some of them a started encoder, so none may
        // inherit a handle from the one before.
        VarnekHandle h = apiEncoderCreate();
        const std::string path = OutputPath("track_copy_refusal.mka");
        std::filesystem::remove(path);
        apiEncoderSetOutputPath(h, path.c_str());
        apiEncoderSetAudioCodec(h, "copy");
        ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, 0, src), VARNEK_OK);
        EXPECT_EQ(c.call(h), c.expected);
        // Read before any further call on the handle, so the words belong to the refusal just
        // checked.
        EXPECT_NE(LastError(h), "") << "no words";
        // Only some cases started the encoder, so neither result is checked here. The end mark
        // goes before the wait so that a started run can finish before the close.
        apiEncodePushAudioTrailer(h);
        WaitDone(h);
        apiEncoderClose(h);
    }
    av_packet_free(&packet);
}

// A file's tracks are all copies or all encoded; the start says which track
// breaks that, before the file exists.
TEST(TrackCopyExports, CopiedAndEncodedTracksInOneFileFailTheStart) {
    TinyInput in;
    ASSERT_TRUE(in.Open(Source()));
    for (const bool copied_track0 : {true, false}) {
        SCOPED_TRACE(copied_track0 ? "an encoded track beside a copied track 0" : "a copied track beside an encoded one");
        VarnekHandle h = apiEncoderCreate();
        const std::string path = OutputPath("track_copy_mixed.mka");
        // A file left by an earlier run or by the other pass of this loop would make the check
        // that no file exists fail.
        std::filesystem::remove(path);
        apiEncoderSetOutputPath(h, path.c_str());
        int32_t track = 0;
        if (copied_track0) {
            apiEncoderSetAudioCodec(h, "copy");
            apiEncoderSetAudioOrgStream(h, in.audio());
            ASSERT_EQ(apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
        } else {
            apiEncoderSetAudioSrcContext2(h, 2, 44100, AV_SAMPLE_FMT_S16);
            track = 1;
            // Setting the odd track succeeds in both branches; the mix is refused only at the
            // start, once all tracks are known.
            ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, track, in.audio()), VARNEK_OK);
        }
        EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_AUDIO_TRACKS_MIXED);
        const std::string words = LastError(h);
        EXPECT_NE(words.find(copied_track0 ? "audio track 1 encoded beside a copied track 0"
                                           : "audio track 1 copied beside an encoded track 0"),
                  std::string::npos)
            << words;
        EXPECT_FALSE(std::filesystem::exists(path));
        apiEncoderClose(h);
    }
}

// Track 0 and two tracks copied from one source, each pushed from its own
// thread: each stream of the file holds every packet pushed to its track,
// in order, and the title and language set for it.
TEST(TrackCopyExports, EachCopiedTrackHoldsItsPackets) {
    TinyInput in;
    ASSERT_TRUE(in.Open(Source()));
    const std::string path = OutputPath("track_copy_three.mka");
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetAudioCodec(h, "copy");
    ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, 0, in.audio()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, 1, in.audio()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, 2, in.audio()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioTrackInfo(h, 2, "Second copy", "fra"), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    // Track 1 gets every packet, track 2 every other one, track 0 the first
    // half, each from its own thread: each stream must hold its own.
    std::vector<PacketPtr> all;
    {
        // One packet serves the whole read. The clone holds its own reference to the data, so the
        // unref, which also drops packets of other streams, leaves the stored ones intact.
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(in.ctx(), pkt) >= 0) {
            if (pkt->stream_index == in.audio_index()) all.emplace_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    const int total = static_cast<int>(all.size());
    // With 5 packets, track 0 gets 2 (0 and 1), track 1 gets 5 and track 2 gets 3 (0, 2 and 4), so
    // packets landing on the wrong track cannot go unnoticed.
    ASSERT_GT(total, 4);
    // Each thread touches only the element of its own track, so no lock is needed; the results are
    // read after the joins.
    std::vector<std::vector<uint8_t>> sent[3];
    int refused[3] = {0, 0, 0};
    auto push = [&](int track) {
        AVPacket* twin = av_packet_alloc();
        for (int n = 0; n < total; ++n) {
            if ((track == 0 && n >= total / 2) || (track == 2 && n % 2 == 1)) continue;
            const AVPacket* p = all[static_cast<size_t>(n)].get();
            // The threads share the stored packets read-only. Each takes a new reference into its
            // own twin, so whatever the push does to the packet's fields stays out of the other
            // threads' way.
            if (av_packet_ref(twin, p) < 0) {
                ++refused[track];
                continue;
            }
            // The bytes are copied before the push, which receives a packet it may change.
            sent[track].emplace_back(twin->data, twin->data + twin->size);
            if (apiEncoderPushAudioTrackPacket(h, track, twin) != VARNEK_OK) ++refused[track];
            av_packet_unref(twin);
        }
        av_packet_free(&twin);
    };
    std::thread one(push, 1), two(push, 2);
    push(0);
    // Both threads must end before the end mark is pushed, or a late packet could follow it.
    one.join();
    two.join();
    for (int track = 0; track < 3; ++track) EXPECT_EQ(refused[track], 0) << "track " << track;
    ASSERT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    ASSERT_TRUE(WaitDone(h));
    ASSERT_EQ(apiEncoderClose(h), VARNEK_OK);

    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    ASSERT_EQ(info.streams.size(), 3u);
    std::vector<std::vector<uint8_t>> got[3];
    // Grouping by stream keeps the file's order within a track, while the interleaving between
    // tracks, which depends on thread timing, does not matter.
    for (const PacketPtr& p : ReadAllPackets(path))
        if (p->stream_index >= 0 && p->stream_index < 3) got[p->stream_index].emplace_back(p->data, p->data + p->size);
    for (int track = 0; track < 3; ++track) {
        EXPECT_EQ(info.streams[static_cast<size_t>(track)].codec, "aac") << "track " << track;
        // Compared inside EXPECT_TRUE so that a failure prints the packet counts instead of
        // dumping the payloads.
        EXPECT_TRUE(got[track] == sent[track])
            << "track " << track << ": " << sent[track].size() << " pushed, " << got[track].size() << " in the file";
    }
    EXPECT_EQ(info.streams[2].metadata["title"], "Second copy");
    EXPECT_EQ(info.streams[2].metadata["language"], "fra");
}

}  // namespace
}  // namespace varnek::test
