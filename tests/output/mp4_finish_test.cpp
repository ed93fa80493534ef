// The finishing step on its own: a fragmented MP4 becomes a regular one, and
// every failure on the way leaves the fragmented file as it was.
#include "output/mp4_finish.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output/crash_safe.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"
#include "support/recording_check.h"

namespace varnek::test {
namespace {

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// The file a crash-safe recording leaves before its end: a regular recording
// of the library, stream-copied with the crash-safe muxer settings.
void Fragment(const std::string& regular, const std::string& out_path, const char* muxer) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, regular.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, InputCloser> in(raw);
    AVFormatContext* oc = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, muxer, out_path.c_str()), 0);
    OutputContextPtr out(oc);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* os = avformat_new_stream(oc, nullptr);
        ASSERT_GE(avcodec_parameters_copy(os->codecpar, in->streams[i]->codecpar), 0);
        os->codecpar->codec_tag = 0;
        os->time_base = in->streams[i]->time_base;
    }
    ASSERT_GE(avio_open(&oc->pb, out_path.c_str(), AVIO_FLAG_WRITE), 0);
    CrashSafeOutput safe(500);
    AVDictionary* opts = nullptr;
    safe.PrepareHeader(oc, &opts);
    ASSERT_GE(avformat_write_header(oc, &opts), 0);
    av_dict_free(&opts);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        av_packet_rescale_ts(pkt.get(), in->streams[pkt->stream_index]->time_base,
                             oc->streams[pkt->stream_index]->time_base);
        ASSERT_GE(av_interleaved_write_frame(oc, pkt.get()), 0);
    }
    ASSERT_GE(av_write_trailer(oc), 0);
}

// A fragmented recording in its own directory, and what it decodes to.
class FinishTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordTake(source_.path(), {"regular.mp4"});
        path_ = dir_.File("rec.mp4");
        Fragment(source_.File("regular.mp4"), path_, "mp4");
        const std::vector<std::string> boxes = TopLevelBoxes(path_);
        ASSERT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
        fragmented_ = ReadBytes(path_);
        ASSERT_GT(fragmented_.size(), 1000u);
    }

    // The fragmented file is still at the path, byte for byte, and alone.
    void ExpectUntouched() {
        EXPECT_EQ(ReadBytes(path_), fragmented_);
        EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"rec.mp4"});
    }

    TempDir source_;  // the regular recording the fragments were made from
    TempDir dir_;
    std::string path_;
    std::string fragmented_;
};

TEST_F(FinishTest, FragmentsBecomeARegularFileWithTheSameContent) {
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // Fragmented, the file decodes with the encoder's priming samples (its
    // first fragment has no edit list); finished, it decodes as the regular
    // recording does.
    const Recording before = ReadRecording(source_.File("regular.mp4"));
    const FinishResult r = FinishFragmentedMp4(path_, "mp4");
    ASSERT_TRUE(r.ok()) << FinishStepName(r.failed);
    const std::vector<std::string> boxes = TopLevelBoxes(path_);
    EXPECT_TRUE(IsRegularMp4(boxes));
    // The remux is what a front index takes.
    EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
    EXPECT_EQ(r.bytes, FileSize(path_));
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"rec.mp4"});
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const Recording after = ReadRecording(path_);
    ASSERT_TRUE(after.opened) << after.error;
    EXPECT_EQ(after.decode_errors, 0);
    ASSERT_EQ(after.frames.size(), size_t{kTakeFrames});
    ASSERT_EQ(after.frames.size(), before.frames.size());
    for (size_t i = 0; i < after.frames.size(); ++i) {
        EXPECT_EQ(after.frames[i].y, before.frames[i].y) << i;
        EXPECT_EQ(after.frame_times[i], before.frame_times[i]) << i;
    }
    EXPECT_TRUE(after.audio_planes == before.audio_planes);
}

// Failing file calls: a write fails once the bytes it would bring the file to
// pass a budget, as on a disk with that much room.
int64_t g_room = 0;
int g_errno = 0;
ssize_t FailingWrite(int fd, const void* data, size_t size) {
    if (static_cast<int64_t>(size) > g_room) {
        errno = g_errno;
        return -1;
    }
    g_room -= static_cast<int64_t>(size);
    return ::write(fd, data, size);
}
ssize_t ShortWrite(int fd, const void* data, size_t size) {
    if (static_cast<int64_t>(size) > g_room) return 0;  // what a full disk gives after a partial write
    g_room -= static_cast<int64_t>(size);
    return ::write(fd, data, size);
}
int FailingSync(int) {
    errno = EIO;
    return -1;
}
int FailingRename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

TEST_F(FinishTest, EveryFailureLeavesTheFragmentedFile) {
    // The copy writes about the file's size once, the faststart pass (index
    // to the front) the same again.
    const int64_t size = static_cast<int64_t>(fragmented_.size());
    const struct Case {
        const char* what;
        FinishIo io;
        int64_t room;
        int error;  // what the failing write sets; also the code expected
        FinishStep step;
        int code;  // the errno the result carries beside its value, 0: any
    } cases[] = {
        {"header: disk full", {FailingWrite, ::fdatasync, ::rename}, 0, ENOSPC, FinishStep::kOpenOutput, ENOSPC},
        {"copy: disk full", {FailingWrite, ::fdatasync, ::rename}, size / 2, ENOSPC, FinishStep::kCopy, ENOSPC},
        {"copy: nothing written", {ShortWrite, ::fdatasync, ::rename}, size / 2, 0, FinishStep::kCopy, 0},
        {"faststart pass: disk full", {FailingWrite, ::fdatasync, ::rename}, size * 3 / 2, ENOSPC, FinishStep::kCopy,
         ENOSPC},
        {"faststart pass: I/O error", {FailingWrite, ::fdatasync, ::rename}, size * 3 / 2, EIO, FinishStep::kCopy, EIO},
        {"sync", {::write, FailingSync, ::rename}, 0, 0, FinishStep::kSync, EIO},
        {"rename", {::write, ::fdatasync, FailingRename}, 0, 0, FinishStep::kRename, EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_room = c.room;
        g_errno = c.error;
        const FinishResult r = FinishFragmentedMp4(path_, "mp4", c.io);
        EXPECT_EQ(r.failed, c.step) << FinishStepName(r.failed);
        EXPECT_EQ(r.value, VARNEK_ERR_CRASH_SAFE_NOT_FINISHED);
        EXPECT_STRNE(r.call, "");
        if (c.code) {
            EXPECT_EQ(r.av_error, AVERROR(c.code));
        } else {
            EXPECT_LT(r.av_error, 0);
        }
        ExpectUntouched();
    }
    const Recording rec = ReadRecording(path_);
    ASSERT_TRUE(rec.opened) << rec.error;
    EXPECT_EQ(rec.frames.size(), size_t{kTakeFrames});
    EXPECT_EQ(rec.decode_errors, 0);
}

TEST_F(FinishTest, NoInputNoTemporaryFile) {
    const std::string missing = dir_.File("missing.mp4");
    const FinishResult r = FinishFragmentedMp4(missing, "mp4");
    EXPECT_EQ(r.failed, FinishStep::kOpenInput);
    EXPECT_EQ(r.value, VARNEK_ERR_CRASH_SAFE_NOT_FINISHED);
    EXPECT_EQ(r.av_error, AVERROR(ENOENT));
    ExpectUntouched();
}

// A real full disk: a tmpfs just large enough for the fragmented file.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& dir, size_t bytes) : dir_(dir) {
        const std::string opts = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(FinishTest, FullTmpfsLeavesTheFragmentedFile) {
    const std::string mnt = dir_.File("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // Room for the fragmented file and a part of its copy (tmpfs counts pages).
    SmallTmpfs fs(mnt, fragmented_.size() + fragmented_.size() / 2 + 4096);
    if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root; the injected failures cover the same paths";
    const std::string path = mnt + "/rec.mp4";
    {
        std::ofstream out(path, std::ios::binary);
        out << fragmented_;
        ASSERT_TRUE(out.flush());
    }
    const FinishResult r = FinishFragmentedMp4(path, "mp4");
    EXPECT_EQ(r.failed, FinishStep::kCopy) << FinishStepName(r.failed);
    EXPECT_EQ(r.value, VARNEK_ERR_CRASH_SAFE_NOT_FINISHED);
    EXPECT_EQ(r.av_error, AVERROR(ENOSPC));
    EXPECT_EQ(ReadBytes(path), fragmented_);
    EXPECT_EQ(Names(mnt), std::vector<std::string>{"rec.mp4"});
}

}  // namespace
}  // namespace varnek::test
