// The RealMedia encoder component: it encodes the pictures it is handed and
// writes the RealMedia file itself; the library only drives it.
#pragma once

#include <cstdint>

namespace varnek {

// Optional progress report of the component, called on its encode thread:
// (state, position in milliseconds, frames written). State 0 reports one
// more written frame, 1 the finished file, a negative value the failure that
// ended the encoding.
using RmvbCallback = int (*)(int state, int64_t position_ms, uint32_t frames);

class RmvbEncoder {
public:
    virtual ~RmvbEncoder() = default;

    // Configuration, before Encode; later calls are refused.
    virtual int SetOutputPath(const char* path) = 0;
    virtual int SetVideoSize(int width, int height) = 0;
    virtual void SetVideoFps(float fps) = 0;
    virtual void SetAudiences(const char* text) = 0;
    virtual void SetPictureQuality(const char* text) = 0;

    // Starts the encoding; audio != 0 announces an audio input that ends
    // with FlushAudio.
    virtual int Encode(int audio, RmvbCallback callback) = 0;

    // Host threads, while encoding; each may be called from any thread.
    // One BGRA picture, rows `stride` bytes apart; copied before the return.
    virtual int PushVideoRGBData(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* data) = 0;
    virtual void FlushVideo() = 0;
    virtual void FlushAudio() = 0;
    // Non-zero once the file is finished, or the encoding has ended on a
    // failure or a stop.
    virtual int DetectEncodeDone() = 0;
    virtual void Stop() = 0;
};

// Test seam: the factory that NewRmvbEncoder uses. Returns the previous one;
// null restores the real component.
using RmvbEncoderFactory = RmvbEncoder* (*)();
RmvbEncoderFactory SetRmvbEncoderFactory(RmvbEncoderFactory factory);

// A new idle component, or null when it cannot be allocated.
RmvbEncoder* NewRmvbEncoder();

}  // namespace varnek
