// Command line of varnek-encode.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnek_encode {

// The seven metadata items, in the order of the library's metadata block.
enum MetadataItem { kTitle, kArtist, kCopyright, kComment, kAlbum, kGenre, kDescription, kMetadataItems };

struct Options {
    std::string input;  // empty: the synthetic source
    std::string output = "varnek-demo.mp4";
    bool output_given = false;  // -o; without it --replay or --live writes no main file
    bool copy = false;       // stream copy of the input's packets
    bool realtime = false;   // synthetic source paced to the wall clock
    double duration = 10.0;  // synthetic source; with -i only when duration_given
    bool duration_given = false;
    bool no_video = false;
    bool no_audio = false;
    bool fast_start = false;
    bool quiet = false;    // also hides FFmpeg's warnings and errors
    bool verbose = false;  // FFmpeg's informational messages too
    bool help = false;
    bool list_encoders = false;
    enum Overwrite { kAsk, kAlways, kNever } overwrite = kAsk;  // an existing output file
    bool autorotate = true;  // turn pictures as the source's display matrix says

    std::optional<std::string> vcodec, acodec, profile, target;
    std::optional<int> width, height;  // --size
    std::optional<double> fps;
    std::optional<int> vbitrate_kbps, abitrate_kbps, gop;
    std::optional<double> aspect;
    bool async = false;  // push mode 1
    bool hw = false;
    bool ns = false;
    std::optional<int> ns_level;
    std::optional<int> mp3_quality;
    std::optional<int> audio_rate, audio_channels;
    std::optional<int> audio_track;  // --audio-track N: only the input's Nth audio stream (1: the first)
    bool mic = false;                // synthetic source: a voice-like second track beside the tone
    std::optional<std::string> metadata[kMetadataItems];  // UTF-8
    std::optional<int> crash_safe_ms;  // --crash-safe[=MS]; 0 turns it off
    int replay_seconds = 0;            // --replay SEC; 0: no replay buffer
    std::optional<int> replay_mb;      // --replay-mb MB
    std::vector<std::string> live;     // --live URL, up to four
};

// The replay buffer's bound in megabytes: the one given, else 4 MB per
// second of the window (ample for 1080p at 30 Mbit/s), at most 65536.
int ReplayMegabytes(const Options& options);

// Whether the run writes no main file: --replay or --live without -o.
inline bool ReplayOnly(const Options& options) {
    return (options.replay_seconds > 0 || !options.live.empty()) && !options.output_given;
}

// The crash-safe interval the run uses: the one given, else 1000 ms for a
// --realtime recording and off (0) otherwise.
int CrashSafeInterval(const Options& options);

// The library's output-format code of a --target name, or -1.
int TargetCode(const std::string& target);

// Fills *options from the command line. On a usage error returns false and
// sets *error to a one-line message.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The --help text.
const char* UsageText();

}  // namespace varnek_encode
