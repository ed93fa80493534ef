// Crash-safe recording end to end: a recorder process killed in the middle
// leaves a playable file, and a normal end leaves a regular MP4.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setup/start_helpers.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/media_reader.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Runs the recorder program as a child process, kills it or lets it end, then opens the files left
// on disk and judges what survived. The Recorder helper reads the child's progress lines through a
// pipe, and the last time reported there is what the surviving length is measured against. The
// tests without a kill go through RecordTake in this process instead. A recorder has to be killed
// or waited for before its file is read, as it would still be growing.
constexpr int kIntervalMs = 500;

// The recorder as a child process; its stdout reports what it has pushed.
class Recorder {
public:
    Recorder(const std::string& path, int interval_ms, int seconds, int gop, bool fast = false, int tracks = 1) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Built before the fork, so the child only hands over pointers to strings that already
        // exist.
        const std::string interval = std::to_string(interval_ms), secs = std::to_string(seconds),
                          g = std::to_string(gop), t = "tracks=" + std::to_string(tracks);
        pid_ = fork();
        if (pid_ == 0) {
            // Two processors, as on the CI machine: the encoder's threads, and
            // with them the pictures it holds, do not grow with the machine.
            cpu_set_t all, two;
            CPU_ZERO(&two);
            if (sched_getaffinity(0, sizeof all, &all) == 0) {
                // Takes the first two processors this process may use, so an allowed set of 0, 3
                // and 5 gives 0 and 3. The choice survives the exec.
                for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
                    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
                sched_setaffinity(0, sizeof two, &two);
            }
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Without "fast" the first null pointer already ends the argument list, which is why
            // the tracks argument has to stand before it.
            execl(VARNEK_CRASH_HOST, VARNEK_CRASH_HOST, path.c_str(), interval.c_str(), secs.c_str(), g.c_str(),
                  t.c_str(), fast ? "fast" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            // Reached only when the exec failed. It leaves without running the exit handlers
            // copied from the test process, and Wait() would report 127.
            _exit(127);
        }
        // The child must hold the only write end. With a copy open here, its death would never
        // show as the end of the pipe and Wait() would loop forever.
        close(fds[1]);
        out_ = fds[0];
    }
    // After Kill() or Wait() pid_ is -1, so a child already reaped is not signalled again. A test
    // that leaves early still ends its recorder here.
    ~Recorder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Reads what the child reported within timeout_ms; false at its end.
    bool Read(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        // Silence counts as still running, so a caller that waits for progress needs its own
        // deadline.
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may end in the middle of a line, so the unfinished rest stays in text_. If
        // "pushed 1" and "20" arrive separately, the value becomes 120 and never 1.
        while ((nl = text_.find('\n')) != std::string::npos) {
            const std::string line = text_.substr(0, nl);
            text_.erase(0, nl + 1);
            if (line.rfind("pushed ", 0) == 0) pushed_ms_ = std::stoi(line.substr(7));
            if (line.rfind("done ", 0) == 0) done_ = line == "done 1";
        }
        return true;
    }
    // SIGKILL cannot be caught, so the recorder gets no chance to tidy up. Reports still in the
    // pipe are read after its death, so pushed_ms() covers what it reported up to the kill.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        while (Read(0) && pushed_ms_ >= 0) {
            pollfd p{out_, POLLIN, 0};
            // Read() also returns true when nothing is there, so this check ends the loop on an
            // empty pipe.
            if (poll(&p, 1, 0) <= 0) break;
        }
    }
    // Keeps emptying the pipe until the child closes it, so the child cannot block on a full one,
    // and only then reaps it. Gives -1 if a signal ended the child.
    int Wait() {
        while (Read(1000)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int pushed_ms() const { return pushed_ms_; }
    pid_t pid() const { return pid_; }
    bool done() const { return done_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
    // Stays -1 until the first progress line arrives.
    int pushed_ms_ = -1;
    bool done_ = false;
};

TEST(CrashSafeRecording, KilledRecorderLeavesAPlayableFile) {
    struct Case {
        const char* name;
        int interval_ms;
        int tracks = 1;
    };
    const Case cases[] = {{"kill.mp4", kIntervalMs},     {"kill.mov", kIntervalMs},     {"kill.mkv", kIntervalMs},
                          {"kill.ts", kIntervalMs},      {"plain.mp4", 0},              {"kill2.mp4", kIntervalMs, 2},
                          {"kill8.mp4", kIntervalMs, 8}, {"kill2.mkv", kIntervalMs, 2}, {"kill8.mkv", kIntervalMs, 8}};
    // All recorders run side by side, each in real time for about 3 s.
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(OutputPath(c.name));
        // Sixty seconds are asked for so that the kill at about three falls well inside the
        // recording. The pointers matter: a Recorder copied as the vector grows would have its
        // child killed by the old copy's destructor.
        recorders.push_back(std::make_unique<Recorder>(paths.back(), c.interval_ms, 60, 0, false, c.tracks));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& r : recorders) {
        while (r->pushed_ms() < 3000 && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(r->Read(100));
        r->Kill();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Recording rec = ReadRecording(paths[i]);
        if (c.interval_ms == 0) {
            // Without crash safety the MP4 has no index yet: nothing opens it.
            EXPECT_FALSE(rec.opened);
            // Media did reach the disk; only the means to read it is absent.
            EXPECT_GT(FileSize(paths[i]), 0);
            continue;
        }
        ASSERT_TRUE(rec.opened) << rec.error;
        const double pushed = recorders[i]->pushed_ms() / 1000.0;
        // One interval may be lost, plus a second for what was still on its way through the
        // encoder. With 3.04 s pushed and a 500 ms interval, at least 1.54 s must remain.
        const double floor = pushed - c.interval_ms / 1000.0 - 1.0;
        EXPECT_GE(pushed, 3.0);
        EXPECT_GE(rec.VideoSeconds(), floor) << "pushed " << pushed << " s, frames " << rec.frames.size();
        EXPECT_GE(rec.AudioSeconds(), floor) << "pushed " << pushed << " s";
        EXPECT_EQ(rec.decode_errors, 0);
        EXPECT_LE(rec.cut_packets, 2);
        // Every track, each with its own tone.
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(paths[i], &info));
        int k = 0;
        for (const StreamInfo& st : info.streams) {
            if (st.type != AVMEDIA_TYPE_AUDIO) continue;
            SCOPED_TRACE("track " + std::to_string(k));
            const DecodedAudio a = DecodeAudio(paths[i], st.index);
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_GE(a.seconds(), floor);
            // Tones lie 150 Hz apart, track 7 at 1490 Hz, so a tolerance of 10 Hz also exposes
            // swapped tracks.
            EXPECT_NEAR(MeasureTone(a.planes[0], a.sample_rate).freq_hz, 440.0 + 150 * k, 10.0);
            ++k;
        }
        EXPECT_EQ(k, c.tracks);
    }
}

TEST(CrashSafeRecording, NormalEndGivesTheSameContentAsARegularRecording) {
    // GOP 12 is the one crash safety gives a 500 ms interval at 25 fps.
    const struct {
        // Both takes of a pair use the same GOP, so their pictures can be compared exactly: 25 fps
        // times 0.5 s is 12.5, cut to 12.
        Take safe, plain;
    } cases[] = {
        {{"a.mp4", true, kIntervalMs}, {"b.mp4", true, 0, 12}},
        {{"a.mov", true, kIntervalMs}, {"b.mov", true, 0, 12}},
        {{"a.3gp", true, kIntervalMs}, {"b.3gp", true, 0, 12}},
        {{"a.m4a", false, kIntervalMs}, {"b.m4a", false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.safe.name);
        TempDir dir;
        // The safe take goes first, because its directory listing below must not contain the plain
        // one.
        const TakeResult safe = RecordTake(dir.path(), c.safe);
        const TakeResult plain = RecordTake(dir.path(), c.plain);
        ASSERT_TRUE(safe.done);
        ASSERT_TRUE(plain.done);
        // In place when the completion answers, and nothing left beside it.
        EXPECT_TRUE(IsRegularMp4(safe.boxes));
        // Equal sizes show that the file did not grow or shrink after completion was reported.
        EXPECT_EQ(safe.size_at_done, FileSize(dir.File(c.safe.name)));
        EXPECT_EQ(safe.output_bytes_at_done, FileSize(dir.File(c.safe.name)));
        EXPECT_EQ(safe.dir, (std::vector<std::string>{c.safe.name}));

        const Recording a = ReadRecording(dir.File(c.safe.name));
        const Recording b = ReadRecording(dir.File(c.plain.name));
        ASSERT_TRUE(a.opened) << a.error;
        ASSERT_TRUE(b.opened) << b.error;
        EXPECT_EQ(a.decode_errors, 0);
        EXPECT_EQ(a.frames.size(), c.safe.video ? size_t{kTakeFrames} : 0u);
        ASSERT_EQ(a.frames.size(), b.frames.size());
        for (size_t i = 0; i < a.frames.size(); ++i) {
            EXPECT_EQ(a.frames[i].y, b.frames[i].y) << "frame " << i;
            EXPECT_EQ(a.frames[i].u, b.frames[i].u) << "frame " << i;
            EXPECT_EQ(a.frames[i].v, b.frames[i].v) << "frame " << i;
            EXPECT_DOUBLE_EQ(a.frame_times[i], b.frame_times[i]) << "frame " << i;
        }
        // A lower bound, since audio codecs work in whole frames and may pad the end.
        EXPECT_GE(a.samples, int64_t{kTakeFrames} * (kTakeRate / kTakeFps));
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_TRUE(a.audio_planes == b.audio_planes);
    }
}

// Killed as the finishing begins (the trailer's mfra is written, the index
// not yet added or just being), the recorder leaves only its recording,
// whole: the finishing has no second file, and each of its states plays.
TEST(CrashSafeRecording, KilledWhileFinishingLeavesOnlyTheRecording) {
    TempDir dir;
    const std::string path = dir.File("fin.mp4");
    bool caught = false;
    // Catching the moment is a race against the recorder, so a miss gets another try.
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        Recorder r(path, kIntervalMs, 60, 0, true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            // The trailer's last box ends the file until the index follows it.
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
            if (size < 16) continue;
            char tail[16] = {};
            in.seekg(size - 16);
            in.read(tail, 16);
            // The mfro box is 16 bytes long and its type follows the four size bytes, hence offset
            // 4.
            if (std::string(tail + 4, 4) == "mfro") {
                caught = true;
                r.Kill();
            } else if (IsRegularMp4(TopLevelBoxes(path))) {
                break;  // finished before it was seen
            }
        }
        if (!caught) {
            r.Wait();
            // A finished file left here would look like a regular MP4 to the next attempt and end
            // it at once.
            std::filesystem::remove(path);
        }
    }
    ASSERT_TRUE(caught) << "the end of the recording was never seen";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"fin.mp4"});
    const Recording rec = ReadRecording(path);
    ASSERT_TRUE(rec.opened) << rec.error;
    // The media was complete before the kill, so no interval is allowed for: nearly all of the 60
    // s must be there.
    EXPECT_GE(rec.VideoSeconds(), 59.0);
}

TEST(CrashSafeRecording, StopThenCloseFinishesTheFile) {
    TempDir dir;
    const TakeResult r = RecordTake(dir.path(), {"s.mp4", true, kIntervalMs, 0, true});
    EXPECT_EQ(r.dir, (std::vector<std::string>{"s.mp4"}));
    // Looks at the file on disk after RecordTake has returned, so the close has had its effect.
    EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(dir.File("s.mp4"))));
    const Recording rec = ReadRecording(dir.File("s.mp4"));
    ASSERT_TRUE(rec.opened) << rec.error;
    EXPECT_EQ(rec.decode_errors, 0);
}

}  // namespace
}  // namespace varnek::test
