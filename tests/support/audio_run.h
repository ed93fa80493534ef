// Audio-only encodings through the public interface, for the audio tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek::test {

struct AudioJob {
    std::string path;
    std::string codec = "aac";
    int src_channels = 2;
    int src_rate = 44100;
    AVSampleFormat src_fmt = AV_SAMPLE_FMT_S16;
    int enc_channels = 2;
    int enc_rate = 44100;
    int bitrate_kbps = 0;  // 0: the default
    int mp3_vbr = -1;      // -1: off
    bool ns = false;       // noise suppression, at its default level
    size_t block_bytes = 4096;
    double seconds = 2.0;
    double freq_hz = 1000;
    std::vector<double> channel_hz;  // when set, one tone per source channel instead of freq_hz
    double amplitude = 0.5;
};

struct AudioJobResult {
    int32_t encode = 0;         // apiEncoderEncode
    int32_t push = VARNEK_OK;   // first push result other than 1, else 1
    bool done = false;          // apiEncodeIsDone reached 1
    int64_t frames_pushed = 0;  // sample frames handed over
};

// A fresh path in the test process's own directory; any old file there is removed.
std::string OutputPath(const std::string& name);

// Configures an instance for `job` (audio only); the caller starts it.
VarnekHandle ConfigureAudio(const AudioJob& job);

// Polls apiEncodeIsDone (10 ms steps, gives up after a minute).
bool WaitDone(VarnekHandle h);

// Create, configure, encode, push the tone in blocks, mark the end, wait for
// the writer, close. `inspect` sees the instance just before the close.
AudioJobResult RunAudioJob(const AudioJob& job, const std::function<void(EncoderInstance*)>& inspect = {});

}  // namespace varnek::test
