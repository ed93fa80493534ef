// Where the exports hand what the host sends once an encoding is set up: the
// FFmpeg pipelines (PipelineSink) or the RealMedia component (rmvb/), one
// chosen by the encode start for the whole encoding.
#pragma once

#include <cstdint>

#include "varnek/varnek.h"

namespace varnek {

// Thread ownership
//   host video thread  PushPicture()                     -> one at a time
//   host audio thread  PushPcm()                         -> one at a time
//   any host thread    EndVideo(), EndAudio(), Stop(),   -> each implementation locks inside
//                      IsDone(), FileSize(), Opened(),
//                      CompleteStats()
//   closing thread     Close()                           -> alone: no other call runs or follows
// Each returns what its export returns; the export keeps its handle check,
// its statistics and the recording of an undescribed failure.
class OutputSink {
public:
    virtual ~OutputSink() = default;

    virtual int32_t PushPicture(const VideoFrameDesc* picture, int64_t microtime) = 0;
    virtual int32_t PushPcm(const AudioBufferDesc* pcm) = 0;
    // The host's end marks; the export has counted them already.
    virtual int32_t EndVideo() = 0;
    virtual int32_t EndAudio() = 0;
    // After the export has set the instance's stop mark.
    virtual int32_t Stop() = 0;
    virtual int32_t IsDone() = 0;
    virtual int64_t FileSize() = 0;
    // Whether the output has begun, so that a pause has something to hold.
    virtual bool Opened() const = 0;
    // Adds to the statistics what only this output knows.
    virtual void CompleteStats(VarnekStats* stats) = 0;
    // First step of the close, before the pipelines are torn down: ends and
    // lets go what this output holds besides them.
    virtual void Close() = 0;
};

}  // namespace varnek
