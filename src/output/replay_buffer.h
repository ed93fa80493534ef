// The replay buffer: references to the encoded packets of the last seconds,
// kept in whole GOPs, and the save of what it holds into a file of its own
// while the recording goes on.
//
// A GOP here is a video key packet and everything written after it up to the
// next one, audio included; without a video stream every packet is one. The
// front is always the start of a GOP, so a save starts at a key frame.
//
// Thread ownership
//   host thread    SetFrontIndex()      -> before the start, before any writer runs
//   writer threads Add()                -> mutex_, briefly: a reference, no copy of the payload
//   host thread    Streams()            -> mutex_; once the output's header fixes the time bases
//   any host thread Save()              -> mutex_ only to take references to what it holds,
//                                          then muxes its own file without any lock
//   any thread     Held()               -> mutex_
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/ffmpeg.h"

namespace varnek {

// Tests: where a save stops, and how. kFail fails the step as a full disk
// would; kKill returns at once as a kill would, leaving what is on the disk
// (a temporary name included) as it is.
// kLinked is for kills only: the whole file is at the path by then.
enum class SaveStep { kNone, kHeader, kHalfPackets, kTrailer, kSynced, kLinked };
struct SaveFaults {
    SaveStep step = SaveStep::kNone;
    bool kill = false;
    bool named_temp = false;  // the way of a file system without unnamed files
};

struct ReplayHeld {
    int64_t microseconds = 0;  // first GOP's start to the newest packet
    int64_t bytes = 0;
    int64_t saves = 0;
    int64_t failed_saves = 0;
};

class ReplayBuffer {
public:
    ReplayBuffer(int32_t seconds, int64_t max_bytes) : window_us_(int64_t{seconds} * 1000000), max_bytes_(max_bytes) {}
    ReplayBuffer(const ReplayBuffer&) = delete;
    ReplayBuffer& operator=(const ReplayBuffer&) = delete;
    ~ReplayBuffer();

    // MP4/MOV saves with the index before the media, as the recording's.
    void SetFrontIndex(bool on) { front_index_ = on; }

    // The output's streams once its header is written: their parameters,
    // time bases (which the packets' stamps are in), titles, languages and
    // default flags.
    void Streams(const AVFormatContext* output);

    // A packet about to go to the muxer, stamps in its stream's time base.
    // A reference that cannot be made is left out; the recording never fails
    // for the buffer.
    void Add(const AVPacket* packet);

    // Writes what the buffer holds now to path, the container chosen by its
    // extension. VARNEK_OK or a failure value, with words in *why.
    // The file is written unnamed (or under a hidden temporary name) in the
    // path's folder, flushed to the disk and only then linked in at path,
    // replacing what was there: a kill or a failure at any point leaves path
    // as it was, or holding the whole replay.
    int32_t Save(const std::string& path, std::string* why, const SaveFaults& faults = SaveFaults());

    ReplayHeld Held() const;

private:
    struct Entry {
        PacketPtr packet;
        int64_t us = 0;  // presentation time, microseconds
        bool video = false;
    };
    struct Gop {
        std::vector<Entry> entries;
        int64_t start_us = 0;
        int64_t bytes = 0;
    };
    struct StreamInfo {
        AVCodecParameters* par = nullptr;  // owned; freed by the destructor
        AVRational time_base{1, 1000000};
        bool video = false;
        // The recording's words and flags for the stream; a save without
        // them would leave a player unable to tell the tracks apart, or to
        // pick one (Matroska writes the default flag as given).
        std::string title;
        std::string language;
        int disposition = 0;
    };

    void TrimFront();  // under mutex_

    const int64_t window_us_;
    const int64_t max_bytes_;
    bool front_index_ = false;  // set before the start; read by the saves

    mutable std::mutex mutex_;  // everything below
    std::vector<StreamInfo> streams_;
    std::deque<Gop> gops_;
    std::deque<Entry> early_audio_;  // sound written before the first key frame
    int64_t pending_bytes_ = 0;      // of early_audio_
    int64_t bytes_ = 0;
    int64_t newest_us_ = 0;
    int64_t newest_video_us_ = 0;
    bool has_video_ = false;
    int64_t saves_ = 0;
    int64_t failed_saves_ = 0;

};

}  // namespace varnek
