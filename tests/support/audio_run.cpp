/*
 * Runs an audio-only encoding from configuration to close through the public interface, fed with
 * generated tones. RunAudioJob takes its handle from ConfigureAudio, pushes the PCM in blocks,
 * sends the trailer and polls with WaitDone. Nothing is asserted here: the outcome goes back in
 * AudioJobResult for the test to judge.
 */
#include "support/audio_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "instance/encoder_instance.h"
#include "support/audio_signal.h"

namespace varnek::test {

std::string OutputPath(const std::string& name) {
    // The test process's own directory: tests running side by side never
    // share a file.
    const std::filesystem::path p = std::filesystem::path(::testing::TempDir()) / name;
    std::error_code ec;
    // With the error_code overload a file that does not exist, or cannot be removed, raises no
    // exception.
    std::filesystem::remove(p, ec);
    return p.string();
}

VarnekHandle ConfigureAudio(const AudioJob& job) {
    VarnekHandle h = apiEncoderCreate();
    if (!h) return nullptr;
    apiEncoderSetOutputPath(h, job.path.c_str());
    apiEncoderSetAudioSrcContext2(h, job.src_channels, job.src_rate, job.src_fmt);
    apiEncoderSetAudioEncodeContext(h, job.enc_channels, job.enc_rate);
    apiEncoderSetAudioCodec(h, job.codec.c_str());
    // Zero leaves the bitrate setter uncalled, whereas an mp3_vbr of 0 is passed on and only a
    // negative one is skipped.
    if (job.bitrate_kbps > 0) apiEncoderSetAudioBitrate(h, job.bitrate_kbps);
    if (job.mp3_vbr >= 0) apiEncoderMp3VbrQuality(h, job.mp3_vbr);
    if (job.ns) apiEncoderEnableNs(h);
    return h;
}

bool WaitDone(VarnekHandle h) {
    for (int i = 0; i < 6000; ++i) {
        if (apiEncodeIsDone(h) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// After a refused start nothing is pushed, but `inspect` still runs and the handle is still
// closed.
AudioJobResult RunAudioJob(const AudioJob& job, const std::function<void(EncoderInstance*)>& inspect) {
    AudioJobResult r;
    VarnekHandle h = ConfigureAudio(job);
    if (!h) return r;
    r.encode = apiEncoderEncode(h);
    if (r.encode == VARNEK_OK) {
        std::vector<uint8_t> pcm = MakeTone(job.src_fmt, job.src_channels, job.src_rate, job.seconds, job.freq_hz,
                                            job.amplitude);
        const size_t frame = static_cast<size_t>(job.src_channels) * av_get_bytes_per_sample(job.src_fmt);
        // The buffer already holds freq_hz in every channel; each listed tone overwrites its own
        // channel, and channels beyond the list keep freq_hz.
        if (!job.channel_hz.empty()) {
            const size_t bps = av_get_bytes_per_sample(job.src_fmt);
            for (size_t c = 0; c < job.channel_hz.size() && c < static_cast<size_t>(job.src_channels); ++c) {
                const std::vector<uint8_t> one =
                    MakeTone(job.src_fmt, 1, job.src_rate, job.seconds, job.channel_hz[c], job.amplitude);
                // In S16 stereo, sample 3 of channel 1 moves from byte 6 of the mono tone to byte
                // 14 of the interleaved buffer.
                for (size_t i = 0; i * bps < one.size() && i * frame + c * bps < pcm.size(); ++i)
                    std::copy_n(&one[i * bps], bps, &pcm[i * frame + c * bps]);
            }
        }
        // block_bytes must not be 0, or the offset would never advance. The last block is shorter:
        // 352800 bytes in blocks of 4096 end with one of 544.
        for (size_t off = 0; off < pcm.size(); off += job.block_bytes) {
            AudioBufferDesc d{pcm.data() + off, static_cast<int32_t>(std::min(job.block_bytes, pcm.size() - off))};
            const int32_t rc = apiEncoderPushAudio(h, &d);
            if (rc != VARNEK_OK) {
                r.push = rc;
                break;
            }
            r.frames_pushed += d.size / static_cast<int64_t>(frame);
        }
        // The trailer is sent after a refused push as well, and the wait follows either way.
        apiEncodePushAudioTrailer(h);
        r.done = WaitDone(h);
    }
    if (inspect) inspect(FromHandle(h));
    apiEncoderClose(h);
    return r;
}

}  // namespace varnek::test
