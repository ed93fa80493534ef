// Every failure of the encode start that a host can provoke, and what the
// instance looks like afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "instance/encoder_instance.h"
#include "base/result.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// One way to make a start fail. Both parameterized tests below run configure on a fresh handle and
// directory, so it must not keep state between calls.
struct FailureCase {
    const char* name;
    std::function<void(VarnekHandle, const TempDir&)> configure;
    int32_t expected;
    bool after_open = false;  // fails once the file is open
};

// A path of exactly `bytes` bytes (terminator not counted) inside the directory.
std::string PathOfLength(const TempDir& dir, size_t bytes, const char* ext) {
    // With "/tmp/ab" as the directory, 400 bytes and ".mkv", the name gets 400 - 8 - 4 = 388
    // letters before the extension. The directory, slash and extension must fit into `bytes`: the
    // subtraction is unsigned and would wrap to a huge count.
    std::string p = dir.path() + "/";
    p += std::string(bytes - p.size() - strlen(ext), 'p');
    return p + ext;
}

// A start that works returns 1, so the 0 in the no_audio_encoder row is a failure as well.
const FailureCase kFailures[] = {
    {"no_extension", [](VarnekHandle h, const TempDir& d) { Video(h, d.File("noext")); }, int32_t(0xFC174FFEu)},
    {"bad_fps",
     [](VarnekHandle h, const TempDir& d) {
         // Video() alone prepares a run that starts, as the tests further down show. The override
         // has to follow it, so that just this one setting is wrong.
         Video(h, d.File("v.mkv"));
         apiEncoderSetFps(h, 0.0);
     },
     VARNEK_ERR_BAD_FPS},
    {"no_video_encoder",
     [](VarnekHandle h, const TempDir& d) {
         Video(h, d.File("v.wav"));
         apiEncoderSetVideoCodec(h, "nosuchencoder");
     },
     int32_t(0xFA4C4FFFu)},
    {"no_audio_encoder", [](VarnekHandle h, const TempDir& d) { Audio(h, d.File("a.h264"), "nosuchencoder"); }, 0},
    {"audio_copy_without_source", [](VarnekHandle h, const TempDir& d) { Audio(h, d.File("a.mkv"), "copy"); },
     int32_t(0xFB064FFFu)},
    {"unopenable_path", [](VarnekHandle h, const TempDir&) { Video(h, "/nonexistent-varnek-dir/v.mkv"); },
     int32_t(0xF9264FFFu)},
    // A name longer than the file system's 255 bytes, in a path the setter takes.
    {"long_name_guessed_muxer",
     [](VarnekHandle h, const TempDir& d) { Video(h, PathOfLength(d, 400, ".mkv")); }, int32_t(0xF9264FFFu)},
    {"long_name_named_muxer",
     [](VarnekHandle h, const TempDir& d) { Video(h, PathOfLength(d, 400, ".dat")); }, int32_t(0xF9264FFFu)},
    {"unknown_muxer",
     [](VarnekHandle h, const TempDir& d) { Video(h, d.File("v.nosuchcontainer")); }, int32_t(0xF97D4FFFu)},
    {"encoder_refuses_its_options",
     [](VarnekHandle h, const TempDir& d) { Audio(h, d.File("a.flv"), "nellymoser"); },  // mono only
     int32_t(0xF9D94FFFu), true},
    {"encoder_refuses_without_options",
     [](VarnekHandle h, const TempDir& d) {
         Audio(h, d.File("a.flv"), "nellymoser");
         // The video codec matters although the run has only audio, because the video options are
         // written anyway. Compared with the row before, this leaves the encoder nothing to be
         // opened with, and its refusal gets another value.
         apiEncoderSetVideoCodec(h, "mpeg4");  // no threads option
         apiEncoderMp3VbrQuality(h, 2);        // no bit rate option
     },
     int32_t(0xF9C94FFFu), true},
    {"header_refused",
     [](VarnekHandle h, const TempDir& d) {
         Video(h, d.File("v.mp4"));
         apiEncoderSetVideoCodec(h, "xvid");  // mp4 refuses the xvid tag
     },
     int32_t(0xF72A4FFEu), true},
    {"picture_size_the_encoder_refuses",
     [](VarnekHandle h, const TempDir& d) {
         // H.263 knows only a few fixed picture sizes, such as 176x144 and 352x288, and 640x360 is
         // not among them.
         Video(h, d.File("t.3gp"));
         apiEncoderSetVideoCodec(h, "h263");
         apiEncoderSetOutputSize(h, 640, 360);
     },
     int32_t(0xF9D94FFFu), true},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, ReturnsItsValueAndCloseReleasesWhatWasMade) {
    const FailureCase& c = GetParam();
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    c.configure(h, dir);
    EXPECT_EQ(apiEncoderEncode(h), c.expected);
    EncoderInstance* inst = FromHandle(h);
    EXPECT_EQ(inst->running, 0);  // nothing left for a push to feed
    EXPECT_FALSE(inst->video->WriterStarted() || inst->audio->WriterStarted() ||
                 inst->video->EncodeThreadStarted());
    // A failed start counts as done, so a host that polls for the end does not wait forever.
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    // Close comes before the look at the directory, since a start that failed after the open can
    // hold its output open until then.
    EXPECT_EQ(apiEncoderClose(h), 1);
    // The failed start leaves no file behind to block the next run.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file that cannot be opened gives an empty string, so a file that was removed fails the
// comparison just like a changed one.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that was there before the start is never removed, and a failed
// start leaves its bytes as they were, also one that failed after the open
// (the muxer wrote into a new file beside it, which goes again).
TEST_P(StartFailure, LeavesAFileThatWasThere) {
    const FailureCase& c = GetParam();
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    c.configure(h, dir);
    // Each row builds its own path, so the path is read back from the config. The file must exist
    // before the start but after configure has run.
    const std::string path = FromHandle(h)->config.output_path;
    FILE* f = fopen(path.c_str(), "wb");
    // The rows with a missing directory or an overlong name end here. The handle still has to be
    // closed before the skip, which leaves the function.
    if (!f) {
        EXPECT_EQ(apiEncoderClose(h), 1);
        GTEST_SKIP() << "no file can be made at the path";
    }
    fputs("the host's own bytes", f);
    fclose(f);
    EXPECT_EQ(apiEncoderEncode(h), c.expected);
    EXPECT_EQ(apiEncoderClose(h), 1);
    const char* when = c.after_open ? "failed after the open" : "failed before the open";
    EXPECT_EQ(Contents(path), "the host's own bytes") << when;
    // The iterator leaves out "." and "..", so the one entry is the host's own file.
    const auto names = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(names, 1) << when << ": a new file was left beside it";
}

INSTANTIATE_TEST_SUITE_P(Values, StartFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartFailures, NullHandle) { EXPECT_EQ(apiEncoderEncode(nullptr), static_cast<int32_t>(0xF7564FFEu)); }

// The limit of 255 bytes is for a single name. Of these 259 the directory and the slash take their
// share, so the file system accepts what remains.
TEST(StartFailures, PathOfTheLongestUtf8FormIsAccepted) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    const std::string path = PathOfLength(dir, 259, ".mkv");
    Video(h, path);
    EXPECT_EQ(apiEncoderEncode(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    EXPECT_GT(FileSize(path), 0);
}

// Encoders and file are opened before the header is written, so all of them are still there after
// the refusal and close has to release them. libavformat allows a trailer only after a successful
// header, so HeaderWritten() must stay false.
TEST(StartFailures, HeaderRefusedLeavesTheEncodersOpen) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, dir.File("v.mp4"));
    apiEncoderSetVideoCodec(h, "xvid");
    ASSERT_EQ(apiEncoderEncode(h), static_cast<int32_t>(0xF72A4FFEu));
    EncoderInstance* inst = FromHandle(h);
    EXPECT_FALSE(inst->output.HeaderWritten());
    ASSERT_EQ(inst->output.Encoders().size(), 1u);
    EXPECT_TRUE(avcodec_is_open(inst->output.Encoders()[0].ctx.get()));
    EXPECT_NE(inst->output.ctx()->pb, nullptr);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(StartFailures, SecondStartIsRefused) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, dir.File("v.mkv"));
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_ALREADY_STARTED);
    // The refused call must not add a second encoder to the running output.
    EXPECT_EQ(FromHandle(h)->output.Encoders().size(), 1u);
    EXPECT_EQ(apiEncoderClose(h), 1);

    // A failed start uses up the handle too: a correct path set afterwards does not help, and the
    // host needs a new handle.
    h = apiEncoderCreate();  // also after a failed one
    Video(h, dir.File("noext"));
    ASSERT_EQ(apiEncoderEncode(h), static_cast<int32_t>(0xFC174FFEu));
    Video(h, dir.File("v.mkv"));
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_ALREADY_STARTED);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(StartFailures, AudioCopySourceWithOversizedExtraData) {
    TempDir dir;
    AVFormatContext* host = avformat_alloc_context();
    AVStream* src = avformat_new_stream(host, nullptr);
    src->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    src->codecpar->codec_id = AV_CODEC_ID_AAC;
    // The size is 2147483616, so 32 bytes of padding behind the data would already pass INT32_MAX.
    src->codecpar->extradata_size = INT32_MAX - 31;  // claimed only: never read
    VarnekHandle h = apiEncoderCreate();
    Audio(h, dir.File("c.mkv"), "copy");
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h, src), 1);
    EXPECT_EQ(apiEncoderEncode(h), static_cast<int32_t>(0xFAF64FFFu));
    // The host owns the stream, so the instance is closed first, while the pointer it was given is
    // still valid.
    EXPECT_EQ(apiEncoderClose(h), 1);
    src->codecpar->extradata_size = 0;
    avformat_free_context(host);
}

TEST(StartFailures, OwnValuesDecodeIntoTheirRange) {
    // The list is kept by hand; a new value for the start is checked only once it is added here.
    for (int32_t v : {VARNEK_ERR_BAD_FPS, VARNEK_ERR_NEW_STREAM, VARNEK_ERR_THREAD_START, VARNEK_ERR_ALREADY_STARTED,
                      VARNEK_ERR_CODEC_CONTEXT, VARNEK_ERR_STREAM_PARAMS, VARNEK_ERR_START_INTERNAL}) {
        EXPECT_GE(ResultSite(v), 3101u);
        EXPECT_LE(ResultSite(v), 3119u);
    }
    EXPECT_EQ(ResultCategory(VARNEK_ERR_BAD_FPS), 0xB002u);
}

}  // namespace
}  // namespace varnek::test
