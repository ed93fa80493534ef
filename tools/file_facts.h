// What a finished output file holds, read back with libavformat, so that
// the summary tells what was written rather than what was pushed: after a
// stop the library discards what it still had queued, and a track may have
// fewer channels than its source where the encoder or container takes fewer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnek_encode {

// One audio stream of the file, in the file's order.
struct AudioFacts {
    std::string codec;
    int rate = 0, channels = 0;
    int64_t packets = 0;
    double seconds = 0;
    std::string title, language;  // as the file keeps them; empty: none
};

struct FileFacts {
    std::string container;  // muxer's short name as the demuxer sees it
    bool video = false;
    std::string video_codec;
    int width = 0, height = 0;
    double fps = 0;
    int64_t video_frames = 0;  // packets: one picture each
    double video_seconds = 0;
    std::vector<AudioFacts> audio;  // empty: none
};

// False when path cannot be opened as media.
bool ReadFileFacts(const std::string& path, FileFacts* facts);

}  // namespace varnek_encode
