#include "audio/noise_suppression.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "audio/audio_pipeline.h"
#include "audio/pcm_fifo.h"
#include "base/result.h"

// libwebrtc-audio-processing 0.3 exports its plain suppressor and QMF
// functions but installs no header for them.
extern "C" {
varnek::NsHandle* WebRtcNs_Create(void);
void WebRtcNs_Free(varnek::NsHandle* handle);
int WebRtcNs_Init(varnek::NsHandle* handle, uint32_t fs);
int WebRtcNs_set_policy(varnek::NsHandle* handle, int mode);
void WebRtcNs_Analyze(varnek::NsHandle* handle, const float* low_band);
void WebRtcNs_Process(varnek::NsHandle* handle, const float* const* bands, size_t num_bands,
                      float* const* out_bands);
void WebRtcSpl_AnalysisQMF(const int16_t* in, size_t in_len, int16_t* low, int16_t* high, int32_t* state1,
                           int32_t* state2);
void WebRtcSpl_SynthesisQMF(const int16_t* low, const int16_t* high, size_t band_len, int16_t* out,
                            int32_t* state1, int32_t* state2);
}

namespace varnek {
namespace {

constexpr int kBandSamples = kNsFrameSamples / 2;
constexpr int kMonoBytes = 2;  // the suppressor side is always mono 16-bit
constexpr int32_t kInitialBufSize = 88200;
constexpr size_t kInitialFifoSize = 4096;
constexpr int kGroupFrames44k = 441;  // 10 ms at 44100 Hz

// The layout the library reads the host's PCM as, for any count it takes.
bool HostLayout(int channels, AVChannelLayout* layout) {
    if (channels < 1 || channels > kMaxSourceChannels) return false;
    *layout = LayoutForChannels(channels);
    return true;
}

// The descriptor carries one buffer, so the host's PCM must be interleaved.
bool UsableHostFormat(int fmt) {
    return av_get_bytes_per_sample(static_cast<AVSampleFormat>(fmt)) > 0 &&
           !av_sample_fmt_is_planar(static_cast<AVSampleFormat>(fmt));
}

int HostFrameBytes(const EncoderConfig& cfg) {
    return cfg.src_channels * av_get_bytes_per_sample(static_cast<AVSampleFormat>(cfg.src_sample_fmt));
}

// A resampler made for one host format must not be fed another: its reads and
// writes would no longer match the byte counts worked out from src_*.
bool MatchesHost(SwrContext* s, const char* side, const EncoderConfig& cfg) {
    char key[32];
    AVChannelLayout layout{};
    snprintf(key, sizeof key, "%s_chlayout", side);
    if (av_opt_get_chlayout(s, key, 0, &layout) < 0) return false;
    const int channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    snprintf(key, sizeof key, "%s_sample_fmt", side);
    if (av_opt_get_sample_fmt(s, key, 0, &fmt) < 0) return false;
    int64_t rate = 0;
    snprintf(key, sizeof key, "%s_sample_rate", side);
    if (av_opt_get_int(s, key, 0, &rate) < 0) return false;
    return channels == cfg.src_channels && fmt == cfg.src_sample_fmt && rate == cfg.src_sample_rate;
}

bool CreateFifo(FifoPtr& fifo) {
    if (!fifo) fifo.reset(av_fifo_alloc2(kInitialFifoSize, 1, 0));
    return fifo != nullptr;
}

// At least `need` bytes at `buf`, at least `initial` when first made; the
// contents are not kept.
bool Reserve(AvBufferPtr<uint8_t>& buf, int32_t& size, size_t need, int32_t initial) {
    if (buf && need <= static_cast<size_t>(size)) return true;
    const size_t want = std::max(need, static_cast<size_t>(initial));
    if (want > static_cast<size_t>(INT_MAX)) return false;
    auto* p = static_cast<uint8_t*>(av_mallocz(want));
    if (!p) return false;
    buf.reset(p);
    size = static_cast<int32_t>(want);
    return true;
}

// As the library's own float-to-int16 step, so that frames match its class
// interface sample for sample.
int16_t FloatToS16(float v) {
    if (v > 0) return v >= 32766.5f ? 32767 : static_cast<int16_t>(v + 0.5f);
    return v <= -32767.5f ? -32768 : static_cast<int16_t>(v - 0.5f);
}

// Mono back to the host's layout at unity gain in every channel the down-mix
// drew from (LFE is not), so that content common to all channels keeps its
// level; FFmpeg's default spreads mono at -3 dB.
int SetUpmixMatrix(SwrContext* s, const AVChannelLayout& layout) {
    double matrix[kMaxSourceChannels] = {};
    for (int i = 0; i < layout.nb_channels && i < kMaxSourceChannels; ++i)
        matrix[i] = av_channel_layout_channel_from_index(&layout, i) == AV_CHAN_LOW_FREQUENCY ? 0.0 : 1.0;
    return swr_set_matrix(s, matrix, 1);
}

}  // namespace

void NsHandleFree(NsHandle* handle) {
    if (handle) WebRtcNs_Free(handle);
}

int32_t NoiseSuppressor::DeNoise(const EncoderConfig& cfg, int16_t* frame) {
    if (cfg.ns_enabled < 1) return kOk;

    if (!handle_) {
        handle_ = WebRtcNs_Create();
        if (!handle_) {
            av_log(nullptr, AV_LOG_ERROR, "WebRtcNs_Create Failed!\n");
            return VARNEK_ERR_NS_CREATE;
        }
        if (WebRtcNs_Init(handle_, static_cast<uint32_t>(cfg.ns_sample_rate)) != 0) {
            av_log(nullptr, AV_LOG_ERROR, "WebRtcNs_Init Failed!\n");
            // Its state was never set up: running it would read garbage.
            NsHandleFree(handle_);
            handle_ = nullptr;
            return VARNEK_ERR_NS_RATE_REFUSED;
        }
        // The policy counts only when the instance is made; a refused one
        // leaves the initial policy in force and costs this frame.
        if (WebRtcNs_set_policy(handle_, cfg.ns_level) != 0) {
            av_log(nullptr, AV_LOG_ERROR, "WebRtcNs_set_policy Failed!\n");
            return VARNEK_ERR_NS_LEVEL_REFUSED;
        }
    }

    int16_t low[kBandSamples], high[kBandSamples];
    WebRtcSpl_AnalysisQMF(frame, kNsFrameSamples, low, high, qmf_state_a_, qmf_state_b_);
    float in_low[kBandSamples], in_high[kBandSamples];
    float out_low[kBandSamples] = {}, out_high[kBandSamples] = {};
    for (int i = 0; i < kBandSamples; ++i) {
        in_low[i] = low[i];
        in_high[i] = high[i];
    }
    const float* in_bands[2] = {in_low, in_high};
    float* out_bands[2] = {out_low, out_high};
    // The 0.3 suppressor estimates its noise in Analyze; Process alone blows up.
    WebRtcNs_Analyze(handle_, in_low);
    WebRtcNs_Process(handle_, in_bands, 2, out_bands);
    for (int i = 0; i < kBandSamples; ++i) {
        low[i] = FloatToS16(out_low[i]);
        high[i] = FloatToS16(out_high[i]);
    }
    WebRtcSpl_SynthesisQMF(low, high, kBandSamples, frame, qmf_state_c_, qmf_state_d_);

    if (!swr_out_) {
        AVChannelLayout layout{};
        if (!HostLayout(cfg.src_channels, &layout)) return VARNEK_ERR_NS_OUT_CHANNELS;
        if (!UsableHostFormat(cfg.src_sample_fmt)) return VARNEK_ERR_NS_SAMPLE_FMT;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* s = nullptr;
        if (swr_alloc_set_opts2(&s, &layout, static_cast<AVSampleFormat>(cfg.src_sample_fmt), cfg.src_sample_rate,
                                &mono, AV_SAMPLE_FMT_S16, cfg.ns_sample_rate, 0, nullptr) < 0)
            return VARNEK_ERR_NS_OUT_RESAMPLER_ALLOC;
        SwrPtr owner(s);
        if (SetUpmixMatrix(s, layout) < 0 || swr_init(s) < 0) return VARNEK_ERR_NS_OUT_RESAMPLER_INIT;
        swr_out_ = std::move(owner);
    }

    const int frame_bytes = HostFrameBytes(cfg);
    const int max_out = swr_get_out_samples(swr_out_.get(), kNsFrameSamples);
    if (max_out < 0) return VARNEK_ERR_NS_OUT_CONVERT;
    if (!Reserve(out_buf_, out_buf_size_, static_cast<size_t>(max_out) * frame_bytes, kInitialBufSize))
        return VARNEK_ERR_NS_OUT_BUFFER;

    const int capacity = out_buf_size_ / frame_bytes;
    uint8_t* out = out_buf_.get();
    const uint8_t* in = reinterpret_cast<const uint8_t*>(frame);
    const int got = swr_convert(swr_out_.get(), &out, capacity, &in, kNsFrameSamples);
    av_log(nullptr, AV_LOG_DEBUG, "DeNoise noise_frame_size:%d out_nb_samples:%d out_max_nb_samples:%d\n",
           kNsFrameSamples, got, capacity);
    if (got < 1) return VARNEK_ERR_NS_OUT_CONVERT;

    const size_t bytes = static_cast<size_t>(got) * frame_bytes;
    if (!FifoMakeRoom(fifo_out_.get(), bytes)) return VARNEK_ERR_NS_OUT_FIFO;
    av_fifo_write(fifo_out_.get(), out_buf_.get(), bytes);
    return kOk;
}

int32_t NoiseSuppressor::Process(const EncoderConfig& cfg, const AudioBufferDesc* host, AudioBufferDesc* cleaned) {
    cleaned->data = nullptr;
    cleaned->size = 0;
    if (!cfg.ns_enabled) {
        *cleaned = *host;
        return kOk;
    }

    av_log(nullptr, AV_LOG_DEBUG, "apiLivePushAudio DeNoise start size:%d \n", host->size);
    // Frames and bands have fixed sizes: only 32000 Hz fits them.
    if (cfg.ns_sample_rate * 10 / 1000 != kNsFrameSamples) return VARNEK_ERR_NS_RATE;

    if (!CreateFifo(fifo_in_) || !CreateFifo(fifo_out_) || !CreateFifo(fifo_44k_)) return VARNEK_ERR_NS_NO_MEMORY;

    if (!swr_in_) {
        AVChannelLayout layout{};
        if (!HostLayout(cfg.src_channels, &layout)) return VARNEK_ERR_NS_IN_CHANNELS;
        // Other interleaved formats are converted to 16-bit and back by the
        // two resamplers.
        if (!UsableHostFormat(cfg.src_sample_fmt)) return VARNEK_ERR_NS_SAMPLE_FMT;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* s = nullptr;
        if (swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_S16, cfg.ns_sample_rate, &layout,
                                static_cast<AVSampleFormat>(cfg.src_sample_fmt), cfg.src_sample_rate, 0, nullptr) < 0)
            return VARNEK_ERR_NS_IN_RESAMPLER_ALLOC;
        SwrPtr owner(s);
        if (swr_init(s) < 0) return VARNEK_ERR_NS_IN_RESAMPLER_INIT;
        swr_in_ = std::move(owner);
    } else if (!MatchesHost(swr_in_.get(), "in", cfg)) {
        return VARNEK_ERR_NS_FORMAT_CHANGED;
    }
    if (swr_out_ && !MatchesHost(swr_out_.get(), "out", cfg)) return VARNEK_ERR_NS_FORMAT_CHANGED;

    if (!in_buf_ && !Reserve(in_buf_, in_buf_size_, 0, kInitialBufSize)) return VARNEK_ERR_NS_IN_BUFFER;

    // Whole sample frames only: the bytes of a partial frame at the end of a
    // block are ignored, as in the rest of the ingest.
    const int frame_bytes = HostFrameBytes(cfg);
    const int host_frames = (host->data && host->size > 0) ? host->size / frame_bytes : 0;
    if (host_frames == 0) return VARNEK_ERR_NS_IN_CONVERT;

    const uint8_t* block = host->data;
    int block_frames = host_frames;
    if (cfg.src_sample_rate == 44100) {
        // Regroup into whole 10 ms groups of sample frames; the rest waits.
        const size_t whole = static_cast<size_t>(host_frames) * frame_bytes;
        if (!FifoMakeRoom(fifo_44k_.get(), whole)) return VARNEK_ERR_NS_REGROUP_FIFO;
        av_fifo_write(fifo_44k_.get(), host->data, whole);
        const size_t group = static_cast<size_t>(kGroupFrames44k) * frame_bytes;
        const size_t take = av_fifo_can_read(fifo_44k_.get()) / group * group;
        if (!Reserve(chunk_buf_, chunk_buf_size_, take, kInitialBufSize)) return VARNEK_ERR_NS_NO_MEMORY;
        if (take) av_fifo_read(fifo_44k_.get(), chunk_buf_.get(), take);
        block = chunk_buf_.get();
        block_frames = static_cast<int>(take / frame_bytes);
    }

    if (block_frames > 0) {
        const int32_t rc = ToSuppressorRate(block, block_frames);
        if (rc != kOk) return rc;
    }
    CleanWholeFrames(cfg);

    const size_t pending = av_fifo_can_read(fifo_out_.get());
    av_log(nullptr, AV_LOG_DEBUG, "apiLivePushAudio DeNoise end size:%d \n", static_cast<int>(pending));
    const size_t n = std::min(pending, static_cast<size_t>(host->size)) / frame_bytes * frame_bytes;
    if (!Reserve(chunk_buf_, chunk_buf_size_, n, kInitialBufSize)) return VARNEK_ERR_NS_NO_MEMORY;
    if (n) av_fifo_read(fifo_out_.get(), chunk_buf_.get(), n);
    cleaned->data = chunk_buf_.get();
    cleaned->size = static_cast<int32_t>(n);
    frames_in_ += host_frames;
    frames_out_ += static_cast<int64_t>(n / frame_bytes);
    return kOk;
}

int32_t NoiseSuppressor::ToSuppressorRate(const uint8_t* block, int frames) {
    const int max_out = swr_get_out_samples(swr_in_.get(), frames);
    if (max_out < 0) return VARNEK_ERR_NS_IN_CONVERT;
    if (!Reserve(in_buf_, in_buf_size_, static_cast<size_t>(max_out) * kMonoBytes, kInitialBufSize))
        return VARNEK_ERR_NS_IN_BUFFER;
    uint8_t* out = in_buf_.get();
    const uint8_t* src = block;
    const int got = swr_convert(swr_in_.get(), &out, in_buf_size_ / kMonoBytes, block ? &src : nullptr, frames);
    av_log(nullptr, AV_LOG_DEBUG, "DeNoise out_nb_samples:%d in_nb_samples:%d\n", got, frames);
    // 0 is no failure: a short block can sit whole in the resampler's delay.
    if (got < 0) return VARNEK_ERR_NS_IN_CONVERT;
    const size_t bytes = static_cast<size_t>(got) * kMonoBytes;
    if (!FifoMakeRoom(fifo_in_.get(), bytes)) return VARNEK_ERR_NS_IN_FIFO;
    av_fifo_write(fifo_in_.get(), in_buf_.get(), bytes);
    return kOk;
}

void NoiseSuppressor::CleanWholeFrames(const EncoderConfig& cfg) {
    int16_t frame[kNsFrameSamples];
    while (av_fifo_can_read(fifo_in_.get()) >= sizeof frame) {
        av_fifo_read(fifo_in_.get(), frame, sizeof frame);
        DeNoise(cfg, frame);  // a failed frame is left out
    }
}

int32_t NoiseSuppressor::Flush(const EncoderConfig& cfg, AudioBufferDesc* tail) {
    tail->data = nullptr;
    tail->size = 0;
    const int64_t owed = frames_in_ - frames_out_;
    if (!cfg.ns_enabled || owed <= 0 || !swr_in_ || !fifo_in_ || !fifo_out_) return kOk;
    const int frame_bytes = HostFrameBytes(cfg);

    // The rest of a 10 ms group at 44100 Hz goes in as it is, then the
    // resampler gives up its delay.
    const size_t rest = fifo_44k_ ? av_fifo_can_read(fifo_44k_.get()) : 0;
    if (rest > 0) {
        if (!Reserve(chunk_buf_, chunk_buf_size_, rest, kInitialBufSize)) return VARNEK_ERR_NS_NO_MEMORY;
        av_fifo_read(fifo_44k_.get(), chunk_buf_.get(), rest);
        const int32_t rc = ToSuppressorRate(chunk_buf_.get(), static_cast<int>(rest / frame_bytes));
        if (rc != kOk) return rc;
    }
    const int32_t drained = ToSuppressorRate(nullptr, 0);
    if (drained != kOk) return drained;

    // The partial frame, completed with silence.
    const size_t frame_size = kNsFrameSamples * kMonoBytes;
    const size_t partial = av_fifo_can_read(fifo_in_.get()) % frame_size;
    if (partial > 0) {
        static const uint8_t kSilence[kNsFrameSamples * kMonoBytes] = {};
        if (!FifoMakeRoom(fifo_in_.get(), frame_size - partial)) return VARNEK_ERR_NS_IN_FIFO;
        av_fifo_write(fifo_in_.get(), kSilence, frame_size - partial);
    }
    CleanWholeFrames(cfg);

    if (swr_out_) {
        const int max_out = swr_get_out_samples(swr_out_.get(), 0);
        if (max_out < 0) return VARNEK_ERR_NS_OUT_CONVERT;
        if (!Reserve(out_buf_, out_buf_size_, static_cast<size_t>(max_out) * frame_bytes, kInitialBufSize))
            return VARNEK_ERR_NS_OUT_BUFFER;
        uint8_t* out = out_buf_.get();
        const int got = swr_convert(swr_out_.get(), &out, out_buf_size_ / frame_bytes, nullptr, 0);
        if (got < 0) return VARNEK_ERR_NS_OUT_CONVERT;
        const size_t bytes = static_cast<size_t>(got) * frame_bytes;
        if (!FifoMakeRoom(fifo_out_.get(), bytes)) return VARNEK_ERR_NS_OUT_FIFO;
        av_fifo_write(fifo_out_.get(), out_buf_.get(), bytes);
    }

    // Exactly what was pushed: the padding's surplus goes, a frame the
    // suppressor left out is made up with silence.
    if (owed > INT_MAX / frame_bytes) return VARNEK_ERR_NS_NO_MEMORY;
    const size_t bytes = static_cast<size_t>(owed) * frame_bytes;
    if (!Reserve(chunk_buf_, chunk_buf_size_, bytes, kInitialBufSize)) return VARNEK_ERR_NS_NO_MEMORY;
    uint8_t* buf = chunk_buf_.get();
    const size_t have = std::min(av_fifo_can_read(fifo_out_.get()), bytes);
    if (have > 0) av_fifo_read(fifo_out_.get(), buf, have);
    if (have < bytes) {
        uint8_t* gap = buf + have;
        av_samples_set_silence(&gap, 0, static_cast<int>((bytes - have) / frame_bytes), cfg.src_channels,
                               static_cast<AVSampleFormat>(cfg.src_sample_fmt));
    }
    av_fifo_reset2(fifo_out_.get());
    frames_out_ = frames_in_;
    tail->data = buf;
    tail->size = static_cast<int32_t>(bytes);
    return kOk;
}

NoiseSuppressor::~NoiseSuppressor() { NsHandleFree(handle_); }

}  // namespace varnek
