// Noise suppression of pushed PCM: each host block is down-mixed to mono at
// the suppressor's 32000 Hz, cleaned in 10 ms frames by the WebRTC noise
// suppressor and converted back to the host's layout, format and rate.
#pragma once

#include <cstdint>

#include "config/encoder_config.h"
#include "base/ffmpeg.h"
#include "varnek/varnek.h"

namespace varnek {

// The WebRTC library's suppressor instance (opaque).
struct NsHandle;

// One suppressor frame: 10 ms at 32000 Hz, mono 16-bit.
constexpr int kNsFrameSamples = 320;

void NsHandleFree(NsHandle* handle);

// Thread ownership
//   host audio thread  Process(), DeNoise() -> alone (one host audio thread at a time); no lock
//   audio trailer      Flush()              -> once the host's last push has returned; no lock
//   close              destructor           -> releases the suppressor, resamplers, buffers, FIFOs
class NoiseSuppressor {
public:
    NoiseSuppressor() = default;
    ~NoiseSuppressor();
    NoiseSuppressor(const NoiseSuppressor&) = delete;
    NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

    // Runs the host's block through the suppressor. The host's buffer and
    // descriptor are only read. On success `cleaned` holds the cleaned audio
    // to queue in place of the host's block: whole sample frames in the
    // host's format, never more bytes than the host's block, in a buffer of
    // the suppressor's own that stays valid until the next call. Partial
    // frames and output not yet handed on wait in its FIFOs for the next
    // call. Without suppression switched on, `cleaned` is the host's block.
    int32_t Process(const EncoderConfig& cfg, const AudioBufferDesc* host, AudioBufferDesc* cleaned);

    // Cleans one frame of kNsFrameSamples samples in place and appends it,
    // converted back to the host's format, to the output FIFO. 1, or a
    // failure value; the frame then adds nothing.
    int32_t DeNoise(const EncoderConfig& cfg, int16_t* frame);

    // The end of the host's audio: the rest of the input (a partial frame
    // completed with silence, what both resamplers hold back) is cleaned, and
    // `tail` receives exactly the sample frames taken by Process but not yet
    // handed on, in the host's format, in the suppressor's buffer (as
    // `cleaned`). Empty when suppression is off or nothing is owed.
    int32_t Flush(const EncoderConfig& cfg, AudioBufferDesc* tail);

    // For tests.
    FifoPtr& fifo_in() { return fifo_in_; }
    FifoPtr& fifo_out() { return fifo_out_; }
    const NsHandle* handle() const { return handle_; }
    const SwrContext* swr_in() const { return swr_in_.get(); }

private:
    // Host block (null: the resampler's delay) into fifo_in_, mono 16-bit at
    // the suppressor's rate.
    int32_t ToSuppressorRate(const uint8_t* block, int frames);
    // Every whole frame of fifo_in_ through the suppressor into fifo_out_.
    void CleanWholeFrames(const EncoderConfig& cfg);

    SwrPtr swr_in_;
    AvBufferPtr<uint8_t> in_buf_;
    int32_t in_buf_size_ = 0;
    SwrPtr swr_out_;
    AvBufferPtr<uint8_t> out_buf_;
    int32_t out_buf_size_ = 0;
    FifoPtr fifo_44k_;
    FifoPtr fifo_in_;
    FifoPtr fifo_out_;
    AvBufferPtr<uint8_t> chunk_buf_;  // regrouped input, then the cleaned block handed on
    int32_t chunk_buf_size_ = 0;
    NsHandle* handle_ = nullptr;  // released with NsHandleFree
    int32_t qmf_state_a_[6] = {};
    int32_t qmf_state_b_[6] = {};
    int32_t qmf_state_c_[6] = {};
    int32_t qmf_state_d_[6] = {};
    int64_t frames_in_ = 0;   // host sample frames Process took
    int64_t frames_out_ = 0;  // sample frames it handed on
};

}  // namespace varnek
