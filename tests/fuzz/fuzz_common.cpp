#include "fuzz/fuzz_common.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace varnek::fuzz {

namespace {

std::string g_dir;

void RemoveDir() {
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

void Init() {
    av_log_set_level(AV_LOG_QUIET);
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the six X in place, hence a writable string that already holds the whole
    // path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnek-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) Finding("no temporary directory");
    g_dir = tmpl;
    // Finding ends in abort, which skips atexit handlers, so a finding leaves the directory on
    // disk.
    atexit(RemoveDir);
}

const std::string& Dir() { return g_dir; }

std::string FreshOutput(const std::string& name) {
    std::error_code ec;
    // Only names starting with "out" go; sources stored here as "src" files survive between runs.
    for (const auto& e : std::filesystem::directory_iterator(g_dir, ec))
        if (e.path().filename().string().rfind("out", 0) == 0) std::filesystem::remove_all(e.path(), ec);
    return g_dir + "/" + name;
}

void Finding(const char* what, int64_t detail) {
    fprintf(stderr, "FINDING: %s (%lld)\n", what, static_cast<long long>(detail));
    fflush(stderr);
    abort();
}

void EndAndClose(VarnekHandle h, bool host_stamps) {
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    // Generous: a run of a few pictures ends in milliseconds.
    for (int i = 0; i < 3000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (apiEncodeIsDone(h) != 1) Finding("the writers never finished");
    VarnekStats st{};
    st.size = sizeof st;
    apiEncoderGetStats(h, &st);
    const int32_t closed = apiEncoderClose(h);
    // A run that failed on a write (a packet the muxer refused) leaves a
    // file cut at that point, and close says so. With the host's own stamps
    // the muxer may refuse them only at the trailer, which close writes; with
    // the library's, an incomplete file is a fault.
    const bool cut = closed == VARNEK_ERR_OUTPUT_INCOMPLETE && (st.state == VARNEK_STATE_FAILED || host_stamps);
    if (closed != VARNEK_OK && !cut) Finding("close answered", closed);
}

// Takes at most 512 bytes of input: with size 1000 and a full seed, byte 512 is seed[0] again.
// Once the input is used up, the buffer stays 0x80.
std::vector<uint8_t> Bytes(FuzzedDataProvider& in, size_t size) {
    std::vector<uint8_t> seed = in.ConsumeBytes<uint8_t>(std::min<size_t>(size, 512));
    std::vector<uint8_t> out(size, 0x80);
    for (size_t i = 0; !seed.empty() && i < size; ++i) out[i] = seed[i % seed.size()];
    return out;
}

int64_t CountVideoPackets(const std::string& path) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return -1;
    int64_t n = -1;
    if (avformat_find_stream_info(in, nullptr) >= 0) {
        const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        // A readable file without a video stream gives -1, not 0.
        n = v >= 0 ? 0 : -1;
        while (v >= 0 && pkt && av_read_frame(in, pkt) >= 0) {
            if (pkt->stream_index == v) ++n;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&in);
    return n;
}

}  // namespace varnek::fuzz
