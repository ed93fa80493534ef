// Who the stream table wakes: each wait of a stream sleeps on a signal of
// its own, and a change wakes only the waits that test it. A wake left out
// is a writer or a push asleep for good; one too many is the cost of a
// further track.
#include "output/stream_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace varnek {
namespace {

constexpr StreamId kVideo = StreamId::kVideo;
const StreamId kTrack0 = AudioTrackId(0);
const StreamId kTrack1 = AudioTrackId(1);

// The video and two audio tracks, filled in as their stages fill them.
struct Table {
    StreamTable t;
    RunMark stop{t.Everyone()};
    RunMark running{t.Everyone(), 1};
    int32_t present[3] = {1, 1, 1};
    std::vector<std::unique_ptr<RunMark>> eos;

    explicit Table(bool video = true) {
        present[0] = video ? 1 : 0;
        t.SetRun(&stop, &running);
        const StreamId ids[] = {kVideo, kTrack0, kTrack1};
        for (int i = 0; i < 3; ++i) {
            OutputStream& s = t.At(ids[i]);
            s.type = i == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
            s.medium = i == 0 ? Medium::kVideo : Medium::kAudio;
            s.wanted = &present[i];
            eos.push_back(std::make_unique<RunMark>(t.Everyone()));
            s.eos = eos.back().get();
        }
    }
    RunMark& EndOf(StreamId id) { return *eos[static_cast<size_t>(id == kVideo ? 0 : id == kTrack0 ? 1 : 2)]; }
};

constexpr int64_t kS = 1000000;

// A held writer and the steps of the other clocks (or an end) while it
// waits. Each step says whether it must wake the writer; the writer must be
// released by the last step and by no step before.
TEST(StreamTableWakes, AHeldWriterWakesWhenAClockItLeadsComesWithinTheLead) {
    struct Step {
        StreamId id;
        int64_t us;  // -1: the stream's end mark
        bool wakes;
    };
    struct Case {
        const char* what;
        bool video;
        int64_t video_us, track0_us, track1_us;
        StreamId held;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a second track held by the first, only the first's clock moves",
         false, 0, 0, 3 * kS, kTrack1,
         {{kTrack0, kS + kS / 2, false}, {kTrack0, 2 * kS, true}}},
        {"the video held by two tracks, released once the last comes within",
         true, 5 * kS, 0, 0, kVideo,
         {{kTrack1, 4 * kS + kS / 2, true}, {kTrack1, 4 * kS + kS / 2 + 1, false}, {kTrack0, 3 * kS, false},
          {kTrack0, 4 * kS, true}}},
        {"a clock that comes within, steps back out and comes in again",
         true, 5 * kS, 0, 0, kVideo,
         {{kTrack0, 4 * kS + kS / 5, true}, {kTrack0, 4 * kS - kS / 10, false}, {kTrack1, 4 * kS + kS / 2, true},
          {kTrack0, 4 * kS + kS / 10, true}}},
        {"a track held by the video and a track that ends",
         true, 0, 5 * kS, 0, kTrack0,
         {{kVideo, 4 * kS + kS / 2, true}, {kTrack1, 2 * kS, false}, {kTrack1, -1, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(c.video);
        table.t.SetClock(kVideo, c.video_us);
        table.t.SetClock(kTrack0, c.track0_us);
        table.t.SetClock(kTrack1, c.track1_us);
        size_t next = 0;
        // In place of the sleep: the step, then whether the sleep would have
        // ended, which the signal's count tells.
        const bool go_on = table.t.Pace(c.held, [&](uint64_t seen) {
            if (next == c.steps.size()) {
                ADD_FAILURE() << "still held after the last step";
                table.stop = 1;
                return;
            }
            const Step& s = c.steps[next];
            if (s.us < 0)
                table.EndOf(s.id) = 1;
            else
                table.t.SetClock(s.id, s.us);
            EXPECT_EQ(table.t.At(c.held).pace.Seen() != seen, s.wakes) << "step " << next;
            ++next;
        });
        EXPECT_TRUE(go_on);
        EXPECT_EQ(next, c.steps.size()) << "released before the last step";
    }
}

// What a put, a take or a clock wakes besides the waits it concerns: a
// second track's traffic must not wake the first track's writer or pushes.
TEST(StreamTableWakes, EachChangeWakesOnlyTheWaitsThatTestIt) {
    enum class Wait { kInput, kRoom };
    struct Watched {
        StreamId id;
        Wait wait;
        bool wakes;
    };
    struct Case {
        const char* what;
        void (*change)(Table&);
        std::vector<Watched> watched;
        void (*setup)(Table&) = nullptr;  // before the counts are taken
    };
    const Case cases[] = {
        {"PCM or a packet for track 1",
         [](Table& t) { t.t.Put(kTrack1); },
         {{kTrack1, Wait::kInput, true}, {kTrack0, Wait::kInput, false}, {kVideo, Wait::kInput, false},
          {kTrack0, Wait::kRoom, false}}},
        {"track 1's writer takes PCM: its pushes and the video's, whose back-pressure reads it",
         [](Table& t) { t.t.Took(kTrack1); },
         {{kTrack1, Wait::kRoom, true}, {kVideo, Wait::kRoom, true}, {kTrack0, Wait::kRoom, false},
          {kTrack0, Wait::kInput, false}}},
        {"the video writer takes a packet: every track's pushes read the queue",
         [](Table& t) { t.t.Took(kVideo); },
         {{kVideo, Wait::kRoom, true}, {kTrack0, Wait::kRoom, true}, {kTrack1, Wait::kRoom, true},
          {kTrack0, Wait::kInput, false}}},
        {"the video queue grows: only a writer that tests it",
         [](Table& t) {
             t.t.At(kTrack1).input_tests_others = true;
             t.t.Put(kVideo);
         },
         {{kVideo, Wait::kInput, true}, {kTrack1, Wait::kInput, true}, {kTrack0, Wait::kInput, false}}},
        {"track 1's clock comes to lead the video: its pushes no longer wait for the writer",
         [](Table& t) { t.t.SetClock(kTrack1, 2 * kS); },
         {{kTrack1, Wait::kRoom, true}, {kTrack0, Wait::kRoom, false}, {kVideo, Wait::kRoom, false},
          {kTrack0, Wait::kInput, false}}},
        {"track 1's clock within the lead: nobody",
         [](Table& t) { t.t.SetClock(kTrack1, kS); },
         {{kTrack1, Wait::kRoom, false}, {kTrack0, Wait::kRoom, false}, {kVideo, Wait::kRoom, false}}},
        {"track 0's clock falls back: the streams it falls behind now lead it",
         [](Table& t) { t.t.SetClock(kTrack0, kS); },
         {{kVideo, Wait::kRoom, true}, {kTrack1, Wait::kRoom, true}, {kTrack0, Wait::kRoom, false}},
         [](Table& t) {
             t.t.SetClock(kVideo, 3 * kS);
             t.t.SetClock(kTrack1, 3 * kS);
             t.t.SetClock(kTrack0, 3 * kS);
         }},
        {"a stop", [](Table& t) { t.stop = 1; },
         {{kVideo, Wait::kInput, true}, {kTrack0, Wait::kRoom, true}, {kTrack1, Wait::kInput, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table;
        const auto signal = [&](const Watched& w) -> RunSignal& {
            return w.wait == Wait::kInput ? table.t.Input(w.id) : table.t.Room(w.id);
        };
        if (c.setup) c.setup(table);
        std::vector<uint64_t> before;
        for (const Watched& w : c.watched) before.push_back(signal(w).Seen());
        c.change(table);
        for (size_t i = 0; i < c.watched.size(); ++i)
            EXPECT_EQ(signal(c.watched[i]).Seen() != before[i], c.watched[i].wakes) << "watch " << i;
    }
}

}  // namespace
}  // namespace varnek
