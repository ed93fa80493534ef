// Packet pushes after a real start on a small source made at init: fields,
// flags, side data and payloads of the demuxed packets changed by the input.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "support/tiny_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace varnek::fuzz;
using varnek::test::TinyInput;
using varnek::test::TinySource;

namespace {

// Owns the packets it lists. The destructor body frees them before the member input is destroyed,
// and the raw pointers mean a copied Source would free them twice.
struct Source {
    TinyInput input;
    std::vector<AVPacket*> packets;  // in file order
    ~Source() {
        for (AVPacket*& p : packets) av_packet_free(&p);
    }
};
// Filled once at init and then shared by the runs: index 0 is the MP4 source, index 1 the AVI one.
// A run must leave both unchanged, or the same input would stop giving the same result.
Source g_sources[2];

constexpr const char* kOutputs[] = {"out.mkv", "out.mp4", "out.mov", "out.mpg", "out.ts", "out.avi", "out.nut",
                                    "out.flv"};
// AV_NOPTS_VALUE is INT64_MIN, so INT64_MIN + 1 is the lowest stamp that still counts as a real
// one.
constexpr int64_t kStamps[] = {AV_NOPTS_VALUE, 0, -1, 1, INT64_MAX, INT64_MIN + 1, INT32_MAX, -90000};

void Load(Source* s, const std::string& path, const TinySource& source) {
    if (!varnek::test::WriteTinySource(path, source) || !s->input.Open(path)) Finding("no source file");
    // The first negative answer ends the loop, so a read error counts like the end of the file.
    // The packet allocated for that failed read is freed here, not listed.
    for (;;) {
        AVPacket* p = av_packet_alloc();
        if (av_read_frame(s->input.ctx(), p) < 0) {
            av_packet_free(&p);
            break;
        }
        s->packets.push_back(p);
    }
}

// Takes an extreme stamp from the table or moves v by at most 2000. The sum is done unsigned
// because v may already be an extreme from an earlier change and signed overflow is undefined:
// AV_NOPTS_VALUE moved by -1 becomes INT64_MAX.
int64_t Stamp(FuzzedDataProvider& in, int64_t v) {
    if (in.ConsumeBool()) return in.PickValueInArray(kStamps);
    // Host arithmetic wraps.
    return static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(in.ConsumeIntegralInRange<int64_t>(-2000, 2000)));
}

// FUZZ_TRACE=1 names every change and answer, to read a finding back.
bool Trace() {
    // Read once per process. Only the variable's presence counts, so FUZZ_TRACE=0 turns the trace
    // on too.
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}

// The host's changes to its own copy of a packet.
void Spoil(FuzzedDataProvider& in, AVPacket* p) {
    // 8 and 9 reach the default case and leave the packet as it is.
    const int change = in.ConsumeIntegralInRange(0, 9);
    if (Trace()) fprintf(stderr, " change %d", change);
    switch (change) {
        case 0: p->pts = Stamp(in, p->pts); break;
        case 1: p->dts = Stamp(in, p->dts); break;
        case 2: p->duration = Stamp(in, p->duration); break;
        case 3: p->flags = in.ConsumeIntegral<int32_t>(); break;
        // The push call is chosen from the source packet's index, so the index set here can
        // disagree with the call that carries it.
        case 4: p->stream_index = in.ConsumeIntegralInRange(-1, 3); break;
        // The size may only shrink; a larger one would claim bytes the buffer does not hold.
        case 5: p->size = in.ConsumeIntegralInRange(0, p->size); break;
        case 6: {
            // Borrowed bytes: no buffer reference.
            av_buffer_unref(&p->buf);
            p->data = in.ConsumeBool() ? nullptr : p->data;
            // A null pointer with size 1 claims a byte that is not there; with size 0 it is a
            // plain empty packet.
            if (!p->data) p->size = in.ConsumeIntegralInRange(0, 1);
            break;
        }
        case 7: {
            const auto type = static_cast<AVPacketSideDataType>(in.ConsumeIntegralInRange(0, AV_PKT_DATA_NB - 1));
            const size_t bytes = in.ConsumeIntegralInRange<size_t>(0, 64);
            if (uint8_t* sd = av_packet_new_side_data(p, type, bytes)) {
                std::vector<uint8_t> b = Bytes(in, bytes);
                // An empty vector's data() may be null, which memcpy must not be given even for
                // zero bytes.
                if (bytes) memcpy(sd, b.data(), bytes);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

// Init comes first because it makes the directory that Dir() names. Reading both sources into
// memory here spares each run the demuxing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Init();
    Load(&g_sources[0], Dir() + "/src.mp4", TinySource{});
    TinySource avi{"mpeg4", "mp2"};
    // B-frames make decode order differ from display order, so pts and dts part ways in this
    // source.
    avi.max_b_frames = 2;
    Load(&g_sources[1], Dir() + "/src.avi", avi);
    return 0;
}

// The order of the Consume calls is the format of a saved input: adding or moving one changes what
// existing inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Source& s = g_sources[in.ConsumeBool() ? 1 : 0];
    // At least one medium is on. Without video, audio is forced and no further bool is drawn.
    const bool video = in.ConsumeBool(), audio = !video || in.ConsumeBool();
    const char* output = in.PickValueInArray(kOutputs);
    if (Trace()) fprintf(stderr, "%s video %d audio %d\n", output, video, audio);
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, FreshOutput(output).c_str());
    if (video) apiEncoderSetVideoOrgStream(h, s.input.video());
    if (audio) {
        apiEncoderSetAudioCodec(h, "copy");
        apiEncoderSetAudioOrgStream(h, s.input.audio());
    }
    // A refused start is a legal outcome for these combinations, so the run just closes the
    // handle.
    if (apiEncoderEncode(h) != VARNEK_OK) {
        apiEncoderClose(h);
        return 0;
    }
    AVPacket* p = av_packet_alloc();
    bool paused = false;
    for (const AVPacket* source : s.packets) {
        // An exhausted provider returns the lower bound, so host would be 0 and the remaining
        // packets would be dropped anyway.
        if (in.remaining_bytes() == 0) break;
        const bool is_video = source->stream_index == s.input.video_index();
        if (is_video ? !video : !audio) continue;
        const int host = in.ConsumeIntegralInRange(0, 15);
        if (host == 0) continue;  // the host drops it
        if (host == 1) {
            // The host pauses or resumes; the packets then move by the span.
            paused = !paused;
            const int32_t r = paused ? apiEncoderPause(h) : apiEncoderResume(h);
            if (r >= 0 && r != VARNEK_OK) Finding("pause answered", r);
        }
        // The copy shares its payload with the packet in g_sources. Changes may therefore touch
        // the record but must not write through its data pointer.
        av_packet_ref(p, source);
        const int changes = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < changes; ++i) Spoil(in, p);
        const int32_t r = is_video ? apiEncoderPushVideoPacket(h, p) : apiEncoderPushAudioPacket(h, p);
        if (Trace())
            fprintf(stderr, " -> %s size %d pts %lld dts %lld flags %x: %d\n", is_video ? "video" : "audio", p->size,
                    static_cast<long long>(p->pts), static_cast<long long>(p->dts), p->flags, r);
        // A negative answer is a permitted refusal; a non-negative one other than VARNEK_OK is
        // neither success nor error.
        if (r >= 0 && r != VARNEK_OK) Finding("packet push answered", r);
        // Borrowed bytes point into the source's packet, which stays.
        av_packet_unref(p);
    }
    av_packet_free(&p);
    // The stamps may have been spoiled, so a trailer the muxer refuses is accepted here. The run
    // may also end while paused.
    EndAndClose(h, true);
    return 0;
}
