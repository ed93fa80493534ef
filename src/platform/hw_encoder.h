// Hardware H.264 / HEVC encoders: the registrations, the support queries and
// the one encoder look-up by name that knows the hardware names.
//
// FFmpeg 5.1 cannot take encoders from outside, so the hardware names are
// resolved here onto the encoders FFmpeg itself carries:
//   "nvenc264"   -> h264_nvenc
//   "cuda264"    -> h264_nvenc
//   "h264_qsv"   -> h264_qsv
//   "hevc_nvenc" -> hevc_nvenc
// A support query answers 1 only when the encoder is in the installed FFmpeg
// and opens on this machine; it is probed once per process and cached.
#pragma once

#include "base/ffmpeg.h"

namespace varnek {

// Any host thread (instance creation). FFmpeg 5.1 has nothing to register:
// these only count their calls, answer 1 when FFmpeg carries the encoders
// the registration stands for, and may be called any number of times.
int register_cuda_codec();
int register_nvenc_codec();
int register_intel_codec();

// Any host thread; the first call of each probes under that probe's lock.
// 1 when "nvenc264", "cuda264", "h264_qsv", "hevc_nvenc" can be used.
int nvenc_encode_support();
int cuda_encode_support();
int Intel_encode_support();
int nvenc_encode_hevc_support();

// Any thread. avcodec_find_encoder_by_name that also knows the hardware
// names (exact, case-sensitive, as FFmpeg's own look-up); null for a null
// name or one no encoder has.
const AVCodec* FindEncoderByName(const char* name);

// What the hardware selection makes of a video encoder name.
struct HwSubstitution {
    const char* name = nullptr;  // the replacing hardware name; null: unchanged
    bool no_bframes = false;     // Quick Sync: "bf" must be "0"
};

// Host thread (encode start). The hardware encoder that replaces "libx264"
// or "libx265" (exact names), asking only the support queries that the ones
// before them leave undecided. CUDA serves at most 1920x1080 in multiples of
// 16; outside that "libx264" stays and Quick Sync is not asked.
HwSubstitution ChooseHwEncoder(const char* video_codec, int out_width, int out_height);

// Any thread. The encoder name a stream records for `found`, the result of
// FindEncoderByName(requested): the hardware name itself when `found` came
// from it, so that the codec opening finds it again and can fall back;
// otherwise FFmpeg's own name. Null when `found` is null.
const char* StreamEncoderName(const char* requested, const AVCodec* found);

// Host thread (codec opening). avcodec_open2 for the stream whose encoder
// was found by `name`; a refusal leaves the context reusable for another
// encoder, as avcodec_open2's own failures do.
int OpenEncoder(const char* name, AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);

// Any thread. Whether a refused open of this encoder name may fall back to
// libx264: the hardware H.264 names, ignoring case.
bool IsHwH264EncoderName(const char* name);

// ---- Test seam ------------------------------------------------------------

enum HwKind { kHwNvenc = 0, kHwCuda, kHwIntel, kHwNvencHevc, kHwKindCount };

enum class HwOpen {
    kReal,     // the FFmpeg encoder the name maps onto
    kOpens,    // served by libx264 (libx265 for "hevc_nvenc"), so it opens anywhere
    kRefuses,  // the mapped encoder, whose OpenEncoder refuses as a missing device does
};

struct HwEncoderSeam {
    // Answers of the four support queries, indexed by HwKind.
    int support[kHwKindCount] = {0, 0, 0, 0};
    // How "nvenc264", "cuda264", "h264_qsv", "hevc_nvenc" open, by HwKind.
    HwOpen open[kHwKindCount] = {HwOpen::kReal, HwOpen::kReal, HwOpen::kReal, HwOpen::kReal};
};

struct HwEncoderCalls {
    int support[kHwKindCount] = {};  // support queries, by HwKind
    int registrations[3] = {};       // cuda, nvenc, intel
    int probes = 0;                  // real probe opens
};

// Test only, any thread. Replaces the support answers and the encoders
// behind the hardware names until called with null; either way the call
// counts start again from 0.
void SetHwEncoderSeamForTesting(const HwEncoderSeam* seam);
// Test only, any thread: calls made since the last SetHwEncoderSeamForTesting.
HwEncoderCalls HwEncoderCallsForTesting();
// Test only, any thread: the real probes run again at their next query.
void ForgetHwProbesForTesting();

// Test only: installs a seam for the life of a scope.
class ScopedHwEncoderSeam {
public:
    explicit ScopedHwEncoderSeam(const HwEncoderSeam& seam) { SetHwEncoderSeamForTesting(&seam); }
    ~ScopedHwEncoderSeam() { SetHwEncoderSeamForTesting(nullptr); }
    ScopedHwEncoderSeam(const ScopedHwEncoderSeam&) = delete;
    ScopedHwEncoderSeam& operator=(const ScopedHwEncoderSeam&) = delete;
};

}  // namespace varnek
