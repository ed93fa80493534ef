// The exported C interface: what the shared object exports, and what every
// export answers for a null handle.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "varnek/varnek.h"

namespace {

const std::set<std::string> kExports = {
    "apiEncoderCreate",
    "apiEncoderEncode",
    "apiEncoderStop",
    "apiEncodePushVideoTrailer",
    "apiEncodePushAudioTrailer",
    "apiEncodeIsDone",
    "apiEncoderGetFileSize",
    "apiEncoderClose",
    "apiEncoderSetImageSize",
    "apiEncoderSetImageFormat",
    "apiEncoderSetOutputSize",
    "apiEncoderSetOutputPath",
    "apiEncodeerSetHeaderMetadata",
    "apiEncoderSetFps",
    "apiEncoderSetVideoBitrate",
    "apiEncoderSetVideoProfile",
    "apiEncoderSetVideoCodec",
    "apiEncoderGetGopSize",
    "apiEncoderSetAspect",
    "apiEncoderSetAudioSrcContext",
    "apiEncoderSetAudioSrcContext2",
    "apiEncoderSetAudioBitrate",
    "apiEncoderSetAudioEncodeContext",
    "apiEncoderSetAudioCodec",
    "apiEncoderEnableNs",
    "apiEncoderSetNsLevel",
    "apiEncoderMp3VbrQuality",
    "apiEncoderSetVideoPktPushMode",
    "apiEncoderEnableHW",
    "apiEncoderSetAudioOrgStream",
    "apiEncoderSetVideoOrgStream",
    "apiEncoderSetOutputFormat",
    "apiEncoderSetRmvbEncodeParam",
    "apiEncoderPushVideo",
    "apiEncoderPushAudio",
    "apiEncoderPushVideoPacket",
    "apiEncoderPushAudioPacket",
    "apiEncoderSetCrashSafe",
    "apiEncoderGetStats",
    "apiEncoderGetLastError",
    "apiEncoderPause",
    "apiEncoderResume",
    "apiEncoderSetLogLevel",
    "apiEncoderSetReplayBuffer",
    "apiEncoderSaveReplay",
    "apiEncoderSetVideoStreamInfo",
    "apiEncoderSetAudioTrackInfo",
    "apiEncoderSetFastStart",
    "apiEncoderAddLiveOutput",
    "apiEncoderSetLiveReconnect",
    "apiEncoderAddAudioTrack",
    "apiEncoderSetAudioTrackEncodeContext",
    "apiEncoderSetAudioTrackNs",
    "apiEncoderPushAudioTrack",
    "apiEncoderSetAudioTrackOrgStream",
    "apiEncoderPushAudioTrackPacket",
};

// Symbols the linker itself may define in a shared object.
const std::set<std::string> kToolchainSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// Returns what the command writes to its standard output; standard error is not captured. The
// status is the raw wait status from pclose, so an exit code of 1 arrives as 256 on Linux, and
// only a comparison with 0 is meaningful without decoding it.
std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    // Null means that no pipe or process could be made. A command the shell cannot find still
    // yields a pipe and shows up later as a nonzero status.
    if (!pipe) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    *status = pclose(pipe);
    return out;
}

TEST(Exports, SharedLibraryExportsExactlyThePublicFunctions) {
    ASSERT_EQ(kExports.size(), 56u);
    int status = 0;
    const std::string out = RunCommand("nm -D --defined-only '" VARNEK_SHARED_LIBRARY "'", &status);
    ASSERT_EQ(status, 0) << "nm failed:\n" << out;

    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>[@version]"
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        name = name.substr(0, name.find('@'));
        if (kToolchainSymbols.count(name)) continue;
        exported.insert(name);
    }
    for (const auto& name : kExports) EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    for (const auto& name : exported) EXPECT_TRUE(kExports.count(name)) << "exported but not public: " << name;
}

TEST(Exports, PublicHeaderDeclaresExactlyTheExports) {
    std::ifstream in(VARNEK_SOURCE_DIR "/include/varnek/varnek.h");
    ASSERT_TRUE(in) << "cannot read the public header";
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();

    std::set<std::string> declared;
    // The lazy middle part spans the return type, including stars and line breaks, but no
    // parenthesis or semicolon, so a match cannot run on into a later declaration. "VARNEK_API
    // int32_t apiEncoderClose(" captures "apiEncoderClose".
    const std::regex decl(R"(VARNEK_API\s+[\w\s\*]*?\b(apiEncode\w*)\s*\()");
    // The iterator refers to both the text and the regex, so both must be named objects that
    // outlive the loop.
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    EXPECT_EQ(declared, kExports);
}

struct NullHandleCase {
    const char* name;
    // Widened to 64 bits so that exports with different return types fit one table.
    std::function<int64_t()> call;
    uint32_t expected;  // as a 32-bit pattern
};

TEST(Exports, NullHandleValueOfEveryExport) {
    HeaderMetadata metadata{};
    RmvbEncodeParam rmvb{};
    VideoFrameDesc picture{};
    AudioBufferDesc pcm{};
    VarnekStats stats{};
    stats.size = sizeof stats;
    char text[16];
    const NullHandleCase cases[] = {
        {"apiEncoderSetImageSize", [] { return apiEncoderSetImageSize(nullptr, 640, 480); }, 0},
        {"apiEncoderSetImageFormat", [] { return apiEncoderSetImageFormat(nullptr, 1000); }, 0},
        {"apiEncoderSetOutputSize", [] { return apiEncoderSetOutputSize(nullptr, 640, 480); }, 0xFE6B4FFE},
        {"apiEncoderSetOutputPath", [] { return apiEncoderSetOutputPath(nullptr, "a.mp4"); }, 0xFE584FFE},
        {"apiEncodeerSetHeaderMetadata", [&] { return apiEncodeerSetHeaderMetadata(nullptr, metadata); }, 0xFE4F4FFE},
        {"apiEncoderSetFps", [] { return apiEncoderSetFps(nullptr, 25.0); }, 0xFDAB4FFE},
        {"apiEncoderSetVideoBitrate", [] { return apiEncoderSetVideoBitrate(nullptr, 800); }, 0xFDA34FFE},
        {"apiEncoderSetVideoProfile", [] { return apiEncoderSetVideoProfile(nullptr, "main"); }, 0xFD9B4FFE},
        {"apiEncoderSetVideoCodec", [] { return apiEncoderSetVideoCodec(nullptr, "libx264"); }, 0xFD914FFE},
        {"apiEncoderGetGopSize", [] { return apiEncoderGetGopSize(nullptr, 25); }, 0xFD674FFE},
        {"apiEncoderSetAspect", [] { return apiEncoderSetAspect(nullptr, 16.0 / 9.0); }, 0xFD5F4FFE},
        {"apiEncoderSetAudioSrcContext", [] { return apiEncoderSetAudioSrcContext(nullptr, 2, 44100, 16); },
         0xFD574FFE},
        {"apiEncoderSetAudioSrcContext2", [] { return apiEncoderSetAudioSrcContext2(nullptr, 2, 44100, 1); },
         0xFD4C4FFE},
        {"apiEncoderSetAudioBitrate", [] { return apiEncoderSetAudioBitrate(nullptr, 128); }, 0xFD414FFE},
        {"apiEncoderSetAudioEncodeContext", [] { return apiEncoderSetAudioEncodeContext(nullptr, 2, 44100); },
         0xFD394FFE},
        {"apiEncoderSetAudioCodec", [] { return apiEncoderSetAudioCodec(nullptr, "aac"); }, 0xFD2F4FFE},
        {"apiEncoderEnableNs", [] { return apiEncoderEnableNs(nullptr); }, 0xFD06FFF2},
        {"apiEncoderSetNsLevel", [] { return apiEncoderSetNsLevel(nullptr, 2); }, 0xFCFDFFF2},
        {"apiEncoderMp3VbrQuality", [] { return apiEncoderMp3VbrQuality(nullptr, 4); }, 0xFCF2FFF2},
        {"apiEncoderSetVideoPktPushMode", [] { return apiEncoderSetVideoPktPushMode(nullptr, 1); }, 0xF76D4FFE},
        {"apiEncoderEnableHW", [] { return apiEncoderEnableHW(nullptr); }, 0xF7654FFE},
        {"apiEncoderSetAudioOrgStream", [] { return apiEncoderSetAudioOrgStream(nullptr, nullptr); }, 0xF4394FFE},
        {"apiEncoderSetVideoOrgStream", [] { return apiEncoderSetVideoOrgStream(nullptr, nullptr); }, 0xF4254FFE},
        {"apiEncoderSetOutputFormat", [] { return apiEncoderSetOutputFormat(nullptr, 1); }, 0xFDE34FFE},
        {"apiEncoderSetRmvbEncodeParam", [&] { return apiEncoderSetRmvbEncodeParam(nullptr, rmvb); }, 0xFE624FFE},
        {"apiEncoderSetCrashSafe", [] { return apiEncoderSetCrashSafe(nullptr, 1000); }, 0xF34D4FFE},
        {"apiEncoderEncode", [] { return apiEncoderEncode(nullptr); }, 0xF7564FFE},
        {"apiEncoderStop", [] { return apiEncoderStop(nullptr); }, 0xF6DD4FFE},
        {"apiEncodePushVideoTrailer", [] { return apiEncodePushVideoTrailer(nullptr); }, 0xF4514FFE},
        {"apiEncodePushAudioTrailer", [] { return apiEncodePushAudioTrailer(nullptr); }, 0xF4454FFE},
        {"apiEncodeIsDone", [] { return apiEncodeIsDone(nullptr); }, 0},
        {"apiEncoderGetFileSize", [] { return apiEncoderGetFileSize(nullptr); }, 0},
        {"apiEncoderClose", [] { return apiEncoderClose(nullptr); }, 0xF4D44FFE},
        {"apiEncoderPause", [] { return apiEncoderPause(nullptr); }, 0xF31B4FFE},
        {"apiEncoderResume", [] { return apiEncoderResume(nullptr); }, 0xF31A4FFE},
        {"apiEncoderSetReplayBuffer", [] { return apiEncoderSetReplayBuffer(nullptr, 10, 64); }, 0xF2534FFE},
        {"apiEncoderSaveReplay", [] { return apiEncoderSaveReplay(nullptr, "r.mp4"); }, 0xF2534FFE},
        {"apiEncoderSetVideoStreamInfo", [] { return apiEncoderSetVideoStreamInfo(nullptr, "t", "eng"); }, 0xF2494FFE},
        {"apiEncoderSetAudioTrackInfo", [] { return apiEncoderSetAudioTrackInfo(nullptr, 0, "t", "eng"); }, 0xF2494FFE},
        {"apiEncoderSetFastStart", [] { return apiEncoderSetFastStart(nullptr, 1); }, 0xF23F4FFE},
        {"apiEncoderAddLiveOutput", [] { return apiEncoderAddLiveOutput(nullptr, "rtmp://h/a/k"); }, 0xF2354FFE},
        {"apiEncoderSetLiveReconnect", [] { return apiEncoderSetLiveReconnect(nullptr, 60); }, 0xF2354FFE},
        {"apiEncoderAddAudioTrack", [] { int32_t t; return apiEncoderAddAudioTrack(nullptr, 2, 44100, 1, &t); },
         0xF2174FFE},
        {"apiEncoderSetAudioTrackEncodeContext",
         [] { return apiEncoderSetAudioTrackEncodeContext(nullptr, 1, 2, 44100, 96); }, 0xF2164FFE},
        {"apiEncoderSetAudioTrackNs", [] { return apiEncoderSetAudioTrackNs(nullptr, 1, 2); }, 0xF2154FFE},
        {"apiEncoderPushAudioTrack", [&] { return apiEncoderPushAudioTrack(nullptr, 1, &pcm); }, 0xF2144FFE},
        {"apiEncoderSetAudioTrackOrgStream", [] { return apiEncoderSetAudioTrackOrgStream(nullptr, 1, nullptr); },
         0xF2034FFE},
        {"apiEncoderPushAudioTrackPacket", [] { return apiEncoderPushAudioTrackPacket(nullptr, 1, nullptr); },
         0xF2024FFE},
        {"apiEncoderPushVideo", [&] { return apiEncoderPushVideo(nullptr, &picture, 0); }, 0xF6C64FFE},
        {"apiEncoderPushAudio", [&] { return apiEncoderPushAudio(nullptr, &pcm); }, 0xF5BDFFF2},
        {"apiEncoderPushVideoPacket", [] { return apiEncoderPushVideoPacket(nullptr, nullptr); }, 0xF417FFF2},
        {"apiEncoderPushAudioPacket", [] { return apiEncoderPushAudioPacket(nullptr, nullptr); }, 0xF4304FFE},
        {"apiEncoderGetStats", [&] { return apiEncoderGetStats(nullptr, &stats); }, 0xF3614FFE},
        {"apiEncoderGetLastError", [&] { return apiEncoderGetLastError(nullptr, text, sizeof text); }, 0xF35C4FFE},
    };

    // Every export but the constructor and the process-wide log level takes a handle.
    std::set<std::string> covered;
    for (const auto& c : cases) covered.insert(c.name);
    std::set<std::string> expected_names = kExports;
    expected_names.erase("apiEncoderCreate");
    expected_names.erase("apiEncoderSetLogLevel");
    EXPECT_EQ(covered, expected_names);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t got = c.call();
        const int64_t want = c.expected == 0 ? 0 : static_cast<int32_t>(c.expected);
        EXPECT_EQ(got, want) << std::hex << "got 0x" << static_cast<uint32_t>(got) << ", want 0x" << c.expected;
    }
}

}  // namespace
