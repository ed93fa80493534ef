// What a finished output file holds, read back with libavformat, so that
// the summary tells what was written rather than what was pushed: after a
// stop the library discards what it still had queued, and it writes fewer
// channels than a 5.1 source has.
#pragma once

#include <cstdint>
#include <string>

namespace varnek_encode {

struct FileFacts {
    std::string container;  // muxer's short name as the demuxer sees it
    bool video = false;
    std::string video_codec;
    int width = 0, height = 0;
    double fps = 0;
    int64_t video_frames = 0;  // packets: one picture each
    double video_seconds = 0;
    bool audio = false;
    std::string audio_codec;
    int rate = 0, channels = 0;
    int64_t audio_packets = 0;
    double audio_seconds = 0;
};

// False when path cannot be opened as media.
bool ReadFileFacts(const std::string& path, FileFacts* facts);

}  // namespace varnek_encode
