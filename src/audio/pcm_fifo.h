// The PCM waiting between the host's pushes and the audio writer: bytes in
// the encoder's format, interleaved, or the two planes of planar stereo kept
// level with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/ffmpeg.h"
#include "base/run_signal.h"

namespace varnek {

// Thread ownership
//   host thread    Reset()                   -> at the start, before the writer runs
//   host audio     Write()                   -> takes mutex_; notifies `changes` (its writer) after it
//   audio writer   Lock() + *Locked() reads  -> holds mutex_ across a level test and the read it decides
//   any thread     Level()                   -> takes mutex_
//   close          destructor                -> once no thread uses it
class PcmFifo {
public:
    // (Re)creates the first plane with room for `bytes`; the second plane is
    // made on the first planar write. False when out of memory.
    bool Reset(size_t bytes);
    // Whether Reset made the first plane (the encoding path has PCM to take).
    bool Ready() const { return first_ != nullptr; }
    // Notified after each Write: the writer waits for PCM. Reads are the
    // writer's own; it notifies once it has let go of the lock.
    void SetChanges(Notifier* changes) { changes_ = changes; }

    // Host audio thread. `bytes` into each plane used (both get their room
    // before either is written, so a failure never leaves one plane ahead);
    // *level is the first plane's level afterwards. 1 or a failure value.
    int32_t Write(const uint8_t* first, const uint8_t* second, size_t bytes, bool two_planes, int64_t* level);

    // Any thread; takes the lock. Bytes waiting in the first plane (0 before Reset).
    int64_t Level() const;

    // Audio writer: the lock for a level test and the read it decides on.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Lock held. Bytes in the first plane; with two_planes the smaller of both.
    int64_t LevelLocked(bool two_planes) const;
    // Lock held. `bytes` of the first plane to dst; with two_planes `bytes`
    // of the second plane right after them, silence where it has fewer.
    void ReadLocked(uint8_t* dst, int32_t bytes, bool two_planes);

    // For tests: the planes themselves (no lock).
    AVFifo* first() const { return first_.get(); }
    AVFifo* second() const { return second_.get(); }

private:
    mutable std::mutex mutex_;  // both planes
    FifoPtr first_;             // interleaved, or first plane
    FifoPtr second_;            // second plane of planar stereo
    Notifier* changes_ = nullptr;
};

// The sample format the FIFO holds for an encoder format: planar PCM of more
// than two channels travels interleaved (the FIFO keeps at most two planes
// level) and is split into planes frame by frame by the writer.
inline AVSampleFormat FifoSampleFormat(AVSampleFormat encoder_fmt, int channels) {
    return channels > 2 ? av_get_packed_sample_fmt(encoder_fmt) : encoder_fmt;
}

// Room for `bytes` more in `fifo`, grown as needed (never shrunk). Growing
// happens before writing, so a failed growth writes nothing.
bool FifoMakeRoom(AVFifo* fifo, size_t bytes);

}  // namespace varnek
