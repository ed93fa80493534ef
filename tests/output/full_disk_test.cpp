// A disk that fills during a recording, or only when its end is written, is
// told to the host (the run's state and last error, the close's answer)
// instead of a success over a cut file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "setup/start_helpers.h"
#include "support/media_reader.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// A tmpfs of a given size over a fresh directory, unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(int64_t bytes) {
        dir_ = base_.File("disk");
        mkdir(dir_.c_str(), 0755);
        const std::string opts = "size=" + std::to_string(bytes / 1024) + "k";
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_ && umount(dir_.c_str()) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    TempDir base_;
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

#define SKIP_UNLESS_MOUNTED(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << "no tmpfs (mount: " << (disk).error() << "); needs root"

constexpr int kWidth = 320, kHeight = 240, kFps = 25, kRate = 44100;

// What the host saw of one recording of noise (that barely compresses, so
// that the file outgrows the I/O buffer many times).
struct HostView {
    int32_t encode = 0;
    int32_t first_push_failure = 1;  // 1 while every push answered 1
    bool done = false;
    bool saw_done_state = false;  // VARNEK_STATE_DONE read while waiting for apiEncodeIsDone
    VarnekStats stats{};          // once done
    int64_t file_size_call = 0;   // apiEncoderGetFileSize once done
    std::string last_error;
    int32_t close = 0;
};

// `tracks` audio tracks of the same noise format (track 0 and 1.. added).
HostView Record(const std::string& path, int interval_ms, int frames, int tracks = 1) {
    HostView run;
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, kWidth, kHeight);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoBitrate(h, 2000);
    apiEncoderSetAudioSrcContext(h, 2, kRate, 16);
    apiEncoderSetAudioBitrate(h, 128);
    if (interval_ms) apiEncoderSetCrashSafe(h, interval_ms);
    std::vector<int32_t> number(size_t(tracks), 0);
    for (int k = 1; k < tracks; ++k) apiEncoderAddAudioTrack(h, 2, kRate, AV_SAMPLE_FMT_S16, &number[size_t(k)]);
    run.encode = apiEncoderEncode(h);
    std::vector<uint8_t> bgra(kWidth * kHeight * 4);
    std::vector<int16_t> pcm(kRate / kFps * 2);
    uint32_t seed = 7;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; run.encode == 1 && i < frames; ++i) {
        for (size_t k = 0; k < bgra.size(); k += 4) {
            const uint32_t v = next();
            bgra[k] = static_cast<uint8_t>(v >> 24);
            bgra[k + 1] = static_cast<uint8_t>(v >> 16);
            bgra[k + 2] = static_cast<uint8_t>(v >> 8);
            bgra[k + 3] = 255;
        }
        VideoFrameDesc pic{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, bgra.data(),
                           static_cast<int32_t>(bgra.size())};
        const int32_t v = apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kFps);
        if (run.first_push_failure == 1) run.first_push_failure = v;
        for (int k = 0; k < tracks; ++k) {
            for (int16_t& s : pcm) s = static_cast<int16_t>(static_cast<int32_t>(next() >> 16) / 4 - 8192);
            AudioBufferDesc buf{reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
            const int32_t a = apiEncoderPushAudioTrack(h, number[size_t(k)], &buf);
            if (run.first_push_failure == 1) run.first_push_failure = a;
        }
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 3000 && !run.done; ++i) {
        VarnekStats s{};
        s.size = sizeof s;
        apiEncoderGetStats(h, &s);
        run.saw_done_state |= s.state == VARNEK_STATE_DONE;
        run.done = apiEncodeIsDone(h) == 1;
        if (!run.done) usleep(5000);
    }
    run.stats.size = sizeof run.stats;
    apiEncoderGetStats(h, &run.stats);
    run.file_size_call = apiEncoderGetFileSize(h);
    char text[1024] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    run.last_error = text;
    run.close = apiEncoderClose(h);
    return run;
}

int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

constexpr int kFrames = 50;
constexpr int64_t kPage = 4096;

struct Container {
    const char* name;
    int interval_ms;
    int tracks = 1;
};
const Container kContainers[] = {{"a.mp4", 0},       {"a.mkv", 0},       {"a.flv", 0},     {"a.ts", 0},
                                 {"a.mp4", 500},     {"a.mkv", 500},     {"a.flv", 500},   {"a.ts", 500},
                                 {"t8.mp4", 500, 8}, {"t8.mkv", 500, 8}, {"t2.mp4", 0, 2}};

// With room, the same recording is complete: the size the small disks are
// cut from, and the statistics' last word on the file's size.
TEST(FullDisk, WithRoomTheRecordingIsCompleteAndItsSizeTold) {
    SmallDisk disk(64 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    for (const Container& c : kContainers) {
        SCOPED_TRACE(std::string(c.name) + (c.interval_ms ? " crash-safe" : "") + ", tracks " + std::to_string(c.tracks));
        const std::string path = disk.File(c.name);
        const HostView run = Record(path, c.interval_ms, kFrames, c.tracks);
        ASSERT_EQ(run.encode, 1);
        EXPECT_EQ(run.first_push_failure, 1);
        EXPECT_TRUE(run.done);
        EXPECT_EQ(run.stats.state, VARNEK_STATE_DONE);
        EXPECT_EQ(run.last_error, "");
        EXPECT_EQ(run.close, 1);
        const Recording rec = ReadRecording(path);
        ASSERT_TRUE(rec.opened) << rec.error;
        EXPECT_EQ(rec.frames.size(), size_t{kFrames});
        EXPECT_EQ(rec.decode_errors, 0);
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(path, &info));
        EXPECT_EQ(std::count_if(info.streams.begin(), info.streams.end(),
                                [](const StreamInfo& s) { return s.type == AVMEDIA_TYPE_AUDIO; }),
                  c.tracks);
        if (c.interval_ms) {
            // The file is final once done: its statistics describe it.
            EXPECT_EQ(run.stats.output_bytes, SizeOf(path));
            EXPECT_EQ(run.file_size_call, SizeOf(path));
        }
        std::filesystem::remove(path);
    }
}

// Where a finished crash-safe MP4's own index begins: the end of the
// fragments it was finished from (the index is appended to them).
int64_t FragmentsEnd(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    int64_t at = 0, last_moov = -1;
    unsigned char h[16];
    while (std::fseek(f, long(at), SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8) {
        uint64_t size = uint64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
        if (size == 1 && std::fread(h + 8, 1, 8, f) == 8) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
        }
        if (size < 8) break;
        if (std::memcmp(h + 4, "moov", 4) == 0) last_moov = at;
        at += int64_t(size);
    }
    std::fclose(f);
    return last_moov;
}

// The disk fills while the media are written (a third of the file fits), or
// only at the very end (all but the last page or so): either way the host
// learns it. Without crash safety the end is written by the close, whose
// answer says so; with it, the run has failed by the time it is done.
TEST(FullDisk, AFullDiskIsToldWhereverItFills) {
    // The sizes the complete files have, from a disk with room.
    std::vector<int64_t> complete;
    {
        SmallDisk roomy(64 << 20);
        SKIP_UNLESS_MOUNTED(roomy);
        for (const Container& c : kContainers) {
            Record(roomy.File(c.name), c.interval_ms, kFrames, c.tracks);
            // A crash-safe MP4's fragments are what must fit; the index is added to them.
            const int64_t fragments = c.interval_ms ? FragmentsEnd(roomy.File(c.name)) : -1;
            complete.push_back(fragments > 0 ? fragments : SizeOf(roomy.File(c.name)));
            std::filesystem::remove(roomy.File(c.name));
        }
    }
    for (size_t i = 0; i < std::size(kContainers); ++i) {
        const Container& c = kContainers[i];
        ASSERT_GT(complete[i], 16 * kPage);
        const struct {
            const char* when;
            int64_t bytes;
        } fills[] = {{"during the media", complete[i] / 3 / kPage * kPage},
                     {"at the end", (complete[i] - 1) / kPage * kPage}};
        for (const auto& fill : fills) {
            SCOPED_TRACE(std::string(c.name) + (c.interval_ms ? " crash-safe, " : ", ") + std::to_string(c.tracks) +
                         " tracks, full " + fill.when);
            SmallDisk disk(fill.bytes);
            SKIP_UNLESS_MOUNTED(disk);
            const HostView run = Record(disk.File(c.name), c.interval_ms, kFrames, c.tracks);
            ASSERT_EQ(run.encode, 1);
            EXPECT_TRUE(run.done);
            EXPECT_EQ(run.close, VARNEK_ERR_OUTPUT_INCOMPLETE);
            if (c.interval_ms) {
                EXPECT_EQ(run.stats.state, VARNEK_STATE_FAILED);
                EXPECT_NE(run.last_error.find("No space left on device"), std::string::npos) << run.last_error;
                EXPECT_FALSE(run.saw_done_state);
            }
            if (run.stats.state == VARNEK_STATE_FAILED) {
                EXPECT_NE(run.last_error, "");
            }
            EXPECT_LT(SizeOf(disk.File(c.name)), complete[i]);
        }
    }
}

// Room for the fragments and the rest of their last page only: where the
// index does not fit that rest, the complete fragmented file stays, and the
// host is told it was not finished. Room for the index too is all the
// finishing needs (in place, no copy), with one track or eight.
TEST(FullDisk, ACrashSafeFinishWithoutRoomLeavesTheFragmentsAndSaysSo) {
    for (const int tracks : {1, 8}) {
        int64_t fragments = 0, finished = 0;
        {
            SmallDisk roomy(64 << 20);
            SKIP_UNLESS_MOUNTED(roomy);
            Record(roomy.File("a.mp4"), 500, kFrames, tracks);
            fragments = FragmentsEnd(roomy.File("a.mp4"));
            finished = SizeOf(roomy.File("a.mp4"));
        }
        ASSERT_GT(fragments, 0);
        for (const int64_t room : {fragments, finished}) {
            SCOPED_TRACE(std::to_string(tracks) + " tracks, room for " + (room == finished ? "the index" : "the fragments"));
            SmallDisk disk((room + kPage - 1) / kPage * kPage);
            SKIP_UNLESS_MOUNTED(disk);
            const bool index_fits = (room + kPage - 1) / kPage * kPage >= finished;
            const HostView run = Record(disk.File("a.mp4"), 500, kFrames, tracks);
            ASSERT_EQ(run.encode, 1);
            EXPECT_EQ(run.first_push_failure, 1);
            EXPECT_TRUE(run.done);
            EXPECT_EQ(disk.Names(), std::vector<std::string>{"a.mp4"});
            EXPECT_EQ(run.stats.output_bytes, SizeOf(disk.File("a.mp4")));
            if (index_fits) {
                EXPECT_EQ(run.close, 1);
                EXPECT_EQ(run.stats.state, VARNEK_STATE_DONE);
                EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(disk.File("a.mp4"))));
                EXPECT_EQ(SizeOf(disk.File("a.mp4")), finished);
            } else {
                EXPECT_EQ(run.stats.state, VARNEK_STATE_FAILED);
                EXPECT_FALSE(run.saw_done_state);
                // The step and the call that ran out of room, with the disk's words.
                EXPECT_NE(run.last_error.find("fragmented"), std::string::npos) << run.last_error;
                EXPECT_NE(run.last_error.find(", step "), std::string::npos) << run.last_error;
                EXPECT_NE(run.last_error.find("No space left on device"), std::string::npos) << run.last_error;
                EXPECT_EQ(run.close, VARNEK_ERR_CRASH_SAFE_NOT_FINISHED);
                EXPECT_FALSE(IsRegularMp4(TopLevelBoxes(disk.File("a.mp4"))));
                EXPECT_EQ(SizeOf(disk.File("a.mp4")), fragments);
            }
            const Recording rec = ReadRecording(disk.File("a.mp4"));
            ASSERT_TRUE(rec.opened) << rec.error;
            EXPECT_EQ(rec.frames.size(), size_t{kFrames});
            EXPECT_EQ(rec.decode_errors, 0);
            MediaInfo info;
            ASSERT_TRUE(ReadMediaInfo(disk.File("a.mp4"), &info));
            EXPECT_EQ(info.streams.size(), size_t(tracks) + 1);
        }
    }
}

// Nothing reaches /dev/full. A short recording fits the I/O buffer, so that
// the first write the device refuses is the one at the end.
TEST(FullDisk, DevFullIsNeverASuccess) {
    TempDir dir;
    for (const char* name : {"full.mp4", "full.mkv", "full.flv", "full.ts"}) {
        for (const int interval_ms : {0, 500}) {
            SCOPED_TRACE(std::string(name) + (interval_ms ? " crash-safe" : ""));
            const std::string link = dir.File(name);
            std::filesystem::remove(link);
            std::filesystem::create_symlink("/dev/full", link);
            const HostView run = Record(link, interval_ms, 3);
            if (run.encode != 1) {
                // Refused at the header: said at once.
                EXPECT_EQ(run.encode, static_cast<int32_t>(0xF72A4FFE));
                continue;
            }
            EXPECT_TRUE(run.done);
            EXPECT_EQ(run.close, VARNEK_ERR_OUTPUT_INCOMPLETE);
        }
    }
}

}  // namespace
}  // namespace varnek::test
