/*
 * Turns the command line into an Options record and derives a few settings from it afterwards.
 * getopt_long hands over one option at a time, strict little parsers check the form and range of
 * numeric values, and rules that involve several options wait until the whole line has been read,
 * so the order of the arguments does not matter to them. The first mistake ends parsing with one
 * message and a partly filled record. The helpers that work out an interval or a buffer size read
 * that record, so they belong after a successful parse.
 */
#include "options.h"

#include <getopt.h>
#include <varnek/varnek.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "text.h"

namespace varnek_encode {

namespace {

// The name is matched exactly and with case, so "PSP" is refused. A new preset must also be added
// by hand to the help text and to the --target error message, which both spell the names out.
struct TargetName {
    const char* name;
    int code;
};
// The numeric output-format codes the library takes for these presets.
constexpr TargetName kTargets[] = {
    {"psp", 0x100}, {"pal-dvd", 0x900}, {"ntsc-dvd", 0x901}, {"pal-vcd", 0x904}, {"ntsc-vcd", 0x905},
};

// Values begin at 256, above the character codes, so that one switch can handle these and the
// short letters such as 'h' without a clash.
enum LongOnly {
    kOptCopy = 256,
    kOptRealtime,
    kOptDuration,
    kOptNoVideo,
    kOptNoAudio,
    kOptVcodec,
    kOptAcodec,
    kOptProfile,
    kOptSize,
    kOptFps,
    kOptVbitrate,
    kOptAbitrate,
    kOptGop,
    kOptAspect,
    kOptTarget,
    kOptAsync,
    kOptHw,
    kOptNs,
    kOptNsLevel,
    kOptMp3Quality,
    kOptAudioRate,
    kOptAudioChannels,
    kOptNoAutorotate,
    kOptEncoders,
    kOptCrashSafe,
    kOptReplay,
    kOptReplayMb,
    kOptLive,
    kOptFastStart,
    kOptAudioTrack,
    kOptMic,
    // Has to stay last: the seven metadata options take this value and the six after it, so an
    // enumerator added below would share a number with one of them. Counting from 256 this is 287,
    // which makes --genre 287 + 5 = 292.
    kOptMetadata,  // + MetadataItem
};

// Takes the whole text as one decimal number within [lo, hi] and writes *out only on success, so a
// caller's default survives a failure. "12k" and an empty text are refused, while leading blanks
// and a sign pass, as strtol allows them.
bool ParseInt(const char* text, int lo, int hi, int* out) {
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Kept as long until the range is checked. Narrowed first, 4294967297 could turn into 1 and
    // pass.
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    // The cast above loses nothing, because lo and hi are ints and v lies between them.
    return true;
}

// Same contract as ParseInt, for fractions: the whole text must be consumed, the bounds are
// inclusive, and *out is untouched on failure. Exponents are accepted, so "1e3" reads as 1000.
bool ParseDouble(const char* text, double lo, double hi, double* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // NaN needs the isfinite test, since it compares false with both bounds and would otherwise
    // pass the range check.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// "1280x720"; both sides even, as the 4:2:0 encoders need.
bool ParseSize(const char* text, int* w, int* h) {
    // Splits at the first lower-case x. With "1280x720x2" the right part is "720x2", which
    // ParseInt then refuses.
    const char* x = std::strchr(text, 'x');
    if (!x) return false;
    const std::string left(text, x - text);
    // Evenness is tested last, after both sides have been stored, so "1279x720" returns false with
    // *w and *h already changed. Callers should pass temporaries, as ParseOptions does.
    return ParseInt(left.c_str(), 16, 8192, w) && ParseInt(x + 1, 16, 8192, h) && *w % 2 == 0 && *h % 2 == 0;
}

// "16:9", "16/9" or "1.7778".
bool ParseAspect(const char* text, double* out) {
    // Either separator will do, and the first one found splits the text; a second one stays in the
    // right part and fails there as trailing text.
    const char* sep = std::strpbrk(text, ":/");
    if (!sep) return ParseDouble(text, 0.01, 100.0, out);
    const std::string left(text, sep - text);
    double num = 0, den = 0;
    // The lower bound of 0.01 on each side also keeps the division below from meeting a zero
    // denominator.
    if (!ParseDouble(left.c_str(), 0.01, 1e6, &num) || !ParseDouble(sep + 1, 0.01, 1e6, &den)) return false;
    *out = num / den;
    // The quotient needs a range check of its own: "1000:1" has two acceptable sides but gives
    // 1000 and is refused, while "16:9" gives about 1.778. As *out is written first, it changes
    // even when this returns false.
    return *out >= 0.01 && *out <= 100.0;
}

}  // namespace

// With --realtime alone this gives 1000. Adding --replay 30 or --live without -o gives 0, and so
// does an input file.
int CrashSafeInterval(const Options& o) {
    // Tests whether a value was given, not whether it is nonzero, so an explicit --crash-safe=0
    // switches off the --realtime default too.
    if (o.crash_safe_ms) return *o.crash_safe_ms;
    // Into the replay buffer alone there is no file to keep safe.
    return o.realtime && o.input.empty() && !ReplayOnly(o) ? 1000 : 0;
}

// A window of 30 seconds gives 120 MB. The longest window ParseOptions admits, 3600 seconds, gives
// 14400, so the cap matters only for records filled in some other way. Without --replay the result
// is 0.
int ReplayMegabytes(const Options& o) {
    if (o.replay_mb) return *o.replay_mb;
    return std::min(o.replay_seconds * 4, 65536);
}

// Serves twice over: ParseOptions calls it just to see whether a name exists, and the code itself
// can be looked up later from the stored name.
int TargetCode(const std::string& target) {
    for (const TargetName& t : kTargets)
        if (target == t.name) return t.code;
    // Free to mean "unknown", because the codes in the table are all positive.
    return -1;
}

// Returns a string literal, which lives as long as the program and must not be freed. The defaults
// and limits in it are typed by hand, so a changed bound in ParseOptions or a changed default in
// Options has to be repeated here.
const char* UsageText() {
    return "Usage: varnek-encode [options] [-o OUTPUT]\n"
           "       varnek-encode -i INPUT [--copy] [options] [-o OUTPUT]\n"
           "\n"
           "Without -i it records a built-in synthetic source: a moving pattern with a\n"
           "running clock and the frame number, and a 1 kHz tone that beeps each second,\n"
           "pushed from two threads with capture times as a screen recorder would.\n"
           "With -i it converts a media file, every audio stream of it a track of its own;\n"
           "with --copy it copies its packets instead.\n"
           "\n"
           "Input and output:\n"
           "  -o FILE             output file; the extension picks the container\n"
           "                      (default varnek-demo.mp4)\n"
           "  -i FILE             convert FILE instead of recording the synthetic source\n"
           "  -y, --overwrite     overwrite an existing output file without asking\n"
           "  -n, --no-overwrite  never overwrite an existing output file\n"
           "                      (without either, a terminal is asked and anything else refused)\n"
           "  --copy              with -i: stream copy of the video and audio packets\n"
           "  --duration SEC      synthetic source length (default 10); with -i: stop after SEC\n"
           "  --realtime          synthetic source paced to the wall clock (crash-safe by default);\n"
           "                      p on a terminal, or SIGTSTP (Ctrl-Z) and SIGCONT, pause and resume it\n"
           "  --crash-safe[=MS]   a crash or power loss costs at most MS of recording\n"
           "                      (default 1000; 100..10000, 0 off): MP4/MOV is written as\n"
           "                      fragments and finished into a regular file at the end\n"
           "  --faststart         MP4/MOV: the index before the media, for progressive download\n"
           "  --replay SEC        keep the last SEC seconds (1..3600) in memory; s on a terminal\n"
           "                      or SIGUSR1 saves them to NAME-replay-DATE-TIME.EXT beside the\n"
           "                      output and prints the path; without -o no main file is written\n"
           "                      and the replays go to the current directory, named after the\n"
           "                      input file (varnek for the synthetic source), as .mp4\n"
           "  --replay-mb MB      the replay buffer's bound (1..65536; default 4 per second)\n"
           "  --live URL          also stream to URL (rtmp://, rtmps://: FLV; srt://, udp://: MPEG-TS),\n"
           "                      up to four times; reconnects on a drop; without -o no main file\n"
           "  --no-video, --no-audio  leave out one medium\n"
           "Video:\n"
           "  --vcodec NAME       video encoder (libx264, mpeg4, xvid, libvpx, libx265, ...;\n"
           "                      default: the container's own choice)\n"
           "  --profile NAME      video profile text\n"
           "  --size WxH          output picture size (even numbers; default: the source's)\n"
           "  --fps RATE          output frame rate (default: the source's; synthetic 30)\n"
           "  --vbitrate KBPS     video bit rate in kbit/s\n"
           "  --gop N             key frame interval in frames\n"
           "  --aspect A          display aspect ratio: 16:9, 4/3 or 1.778\n"
           "  --async             encode pictures on the library's own thread (push mode 1)\n"
           "  --hw                use a hardware H.264/HEVC encoder when there is one\n"
           "  --no-autorotate     keep the pictures as stored when the source says to turn them\n"
           "Audio:\n"
           "  --acodec NAME       audio encoder (aac, mp3, mp2, ac3, vorbis, ...;\n"
           "                      default: the container's own choice)\n"
           "  --abitrate KBPS     audio bit rate in kbit/s\n"
           "  --audio-rate HZ     encoder sample rate\n"
           "  --audio-channels N  encoder channel count, 1 to 8 (FFmpeg's default layouts; default:\n"
           "                      the source's, up to what the encoder takes)\n"
           "  --audio-track N     with -i: only the input's Nth audio stream (1: the first);\n"
           "                      by default every one (up to 8) is a track of its own\n"
           "  --mic               synthetic source: a second track, a voice-like test signal\n"
           "  --mp3-quality Q     encode by quality 0 (best) .. 9 instead of bit rate\n"
           "  --ns                noise suppression of the pushed audio\n"
           "  --ns-level N        noise suppression level 0..3\n"
           "Output format:\n"
           "  --target T          preset: psp, pal-dvd, ntsc-dvd, pal-vcd, ntsc-vcd\n"
           "                      (options given with it override the preset)\n"
           "Metadata (UTF-8 text; by default the source's own tags are kept):\n"
           "  --title, --artist, --copyright, --comment, --album, --genre, --description TEXT\n"
           "Other:\n"
           "  -q, --quiet         no progress line, no summary, no FFmpeg warnings\n"
           "  -v, --verbose       also FFmpeg's informational log\n"
           "  --encoders          list the video and audio encoders of this FFmpeg\n"
           "  -h, --help          this text\n"
           "\n"
           "Exit status: 0 on success, 1 when the library or a file fails, 2 on a usage error,\n"
           "130 after an interrupt.\n"
           "Ctrl-C or SIGTERM stops the encoding within a second and still leaves a\n"
           "playable file; a second one quits at once.\n";
}

// Writes into *o as it goes, so after a false return the record may hold the options read before
// the mistake. A repeated option replaces its earlier value, except --live, which adds to a list.
// getopt keeps its position in global variables, so two threads must not parse at once.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    // The null flag pointer makes getopt_long return the last column, which the switch then tests.
    // Unambiguous abbreviations are accepted as well, so --dur works as --duration; a new name can
    // make an existing abbreviation ambiguous. The zero entry ends the table.
    static const struct option kLong[] = {
        {"help", no_argument, nullptr, 'h'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"overwrite", no_argument, nullptr, 'y'},
        {"no-overwrite", no_argument, nullptr, 'n'},
        {"no-autorotate", no_argument, nullptr, kOptNoAutorotate},
        {"encoders", no_argument, nullptr, kOptEncoders},
        {"copy", no_argument, nullptr, kOptCopy},
        {"realtime", no_argument, nullptr, kOptRealtime},
        {"crash-safe", optional_argument, nullptr, kOptCrashSafe},
        {"faststart", no_argument, nullptr, kOptFastStart},
        {"replay", required_argument, nullptr, kOptReplay},
        {"replay-mb", required_argument, nullptr, kOptReplayMb},
        {"live", required_argument, nullptr, kOptLive},
        {"duration", required_argument, nullptr, kOptDuration},
        {"no-video", no_argument, nullptr, kOptNoVideo},
        {"no-audio", no_argument, nullptr, kOptNoAudio},
        {"vcodec", required_argument, nullptr, kOptVcodec},
        {"acodec", required_argument, nullptr, kOptAcodec},
        {"profile", required_argument, nullptr, kOptProfile},
        {"size", required_argument, nullptr, kOptSize},
        {"fps", required_argument, nullptr, kOptFps},
        {"vbitrate", required_argument, nullptr, kOptVbitrate},
        {"abitrate", required_argument, nullptr, kOptAbitrate},
        {"gop", required_argument, nullptr, kOptGop},
        {"aspect", required_argument, nullptr, kOptAspect},
        {"target", required_argument, nullptr, kOptTarget},
        {"async", no_argument, nullptr, kOptAsync},
        {"hw", no_argument, nullptr, kOptHw},
        {"ns", no_argument, nullptr, kOptNs},
        {"ns-level", required_argument, nullptr, kOptNsLevel},
        {"mp3-quality", required_argument, nullptr, kOptMp3Quality},
        {"audio-rate", required_argument, nullptr, kOptAudioRate},
        {"audio-channels", required_argument, nullptr, kOptAudioChannels},
        {"audio-track", required_argument, nullptr, kOptAudioTrack},
        {"mic", no_argument, nullptr, kOptMic},
        {"title", required_argument, nullptr, kOptMetadata + kTitle},
        {"artist", required_argument, nullptr, kOptMetadata + kArtist},
        {"copyright", required_argument, nullptr, kOptMetadata + kCopyright},
        {"comment", required_argument, nullptr, kOptMetadata + kComment},
        {"album", required_argument, nullptr, kOptMetadata + kAlbum},
        {"genre", required_argument, nullptr, kOptMetadata + kGenre},
        {"description", required_argument, nullptr, kOptMetadata + kDescription},
        {nullptr, 0, nullptr, 0},
    };

    // Returns false so that a case can set the message and leave the function in a single
    // statement.
    auto bad = [&](const char* option, const char* what) {
        *error = std::string("option ") + option + ": " + what;
        return false;
    };

    // getopt's position is global; setting it to 1 starts the scan at the first argument after the
    // program name, even if something scanned before.
    optind = 1;
    opterr = 0;  // the messages are ours
    int c;
    // Scratch values for the parsers, which want a plain int or double to write to, whereas most
    // of the fields are optionals. They are copied over only after a successful parse, so an unset
    // field stays unset.
    int ival = 0;
    double dval = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', which gives it a
    // message of its own. The letters i and o are followed by a colon because they take a value.
    while ((c = getopt_long(argc, argv, ":hqvyni:o:", kLong, nullptr)) != -1) {
        // Null for options without a value, so only the cases that require one may dereference it;
        // --crash-safe has to test it first.
        const char* arg = optarg;
        switch (c) {
            // Parsing continues after -h, so a mistake elsewhere on the line is reported in place
            // of the help.
            case 'h': o->help = true; break;
            case 'q': o->quiet = true; break;
            case 'v': o->verbose = true; break;
            // Shares one field with -n, so the later of the two on the command line wins.
            case 'y': o->overwrite = Options::kAlways; break;
            case 'n': o->overwrite = Options::kNever; break;
            case kOptNoAutorotate: o->autorotate = false; break;
            case kOptEncoders: o->list_encoders = true; break;
            case 'i':
                // An empty name has to be refused, because an empty input field stands for the
                // synthetic source and the run would silently record that instead.
                if (!*arg) return bad("-i", "needs a file name");
                o->input = arg;
                break;
            case 'o':
                if (!*arg) return bad("-o", "needs a file name");
                o->output = arg;
                // Recorded apart from the name, since output has a default: ReplayOnly must tell a
                // name the user typed from the built-in one, even when they are equal.
                o->output_given = true;
                break;
            case kOptCopy: o->copy = true; break;
            case kOptRealtime: o->realtime = true; break;
            case kOptCrashSafe:
                // An optional value is recognised only when attached with "=". In "--crash-safe
                // 500" this case sees no value, and 500 is later refused as an unexpected
                // argument, which is why the message below spells out the form.
                if (!arg) {
                    o->crash_safe_ms = 1000;
                    break;
                }
                // The valid values are 0 and 100 to 10000, with a gap between: 50 passes ParseInt
                // and is caught by the second test.
                if (!ParseInt(arg, 0, 10000, &ival) || (ival != 0 && ival < 100))
                    return bad("--crash-safe", "wants 0 (off) or milliseconds from 100 to 10000, as --crash-safe=MS");
                o->crash_safe_ms = ival;
                break;
            case kOptReplay:
                // Written straight into the field, as ParseInt leaves it alone on failure. The
                // lower bound of 1 keeps 0 free to mean that no replay buffer is wanted.
                if (!ParseInt(arg, 1, 3600, &o->replay_seconds)) return bad("--replay", "wants seconds from 1 to 3600");
                break;
            case kOptReplayMb:
                if (!ParseInt(arg, 1, 65536, &ival)) return bad("--replay-mb", "wants megabytes from 1 to 65536");
                o->replay_mb = ival;
                break;
            case kOptLive:
                // Tested before adding, so the fourth URL is taken and the fifth refused.
                if (o->live.size() == 4) return bad("--live", "is taken at most four times");
                // Only the separator is looked for here; the scheme in front of it is not
                // examined.
                if (!std::strstr(arg, "://")) return bad("--live", "wants a URL such as rtmp://HOST/APP/KEY");
                o->live.push_back(arg);
                break;
            case kOptDuration:
                if (!ParseDouble(arg, 0.001, 86400.0, &o->duration))
                    return bad("--duration", "wants seconds between 0.001 and 86400");
                // Needed beside the number because the default of 10 seconds is meant for the
                // synthetic source; with an input file the duration counts only when it was given.
                o->duration_given = true;
                break;
            case kOptNoVideo: o->no_video = true; break;
            case kOptNoAudio: o->no_audio = true; break;
            case kOptFastStart: o->fast_start = true; break;
            case kOptVcodec:
                // Only the length is checked here. Whether the encoder exists and suits the
                // container is settled in main, once the container has been chosen.
                if (!*arg || std::strlen(arg) > 31) return bad("--vcodec", "wants a name of 1 to 31 characters");
                o->vcodec = arg;
                break;
            case kOptAcodec:
                if (!*arg || std::strlen(arg) > 31) return bad("--acodec", "wants a name of 1 to 31 characters");
                o->acodec = arg;
                break;
            case kOptProfile:
                if (!*arg) return bad("--profile", "wants a profile name");
                o->profile = arg;
                break;
            case kOptSize: {
                // Locals, because ParseSize may write to them before it fails. Width and height
                // are then set together, which lets the --copy check below look at the width
                // alone.
                int w = 0, h = 0;
                if (!ParseSize(arg, &w, &h))
                    return bad("--size", "wants WIDTHxHEIGHT, even numbers from 16 to 8192 (e.g. 1280x720)");
                o->width = w;
                o->height = h;
                break;
            }
            case kOptFps:
                if (!ParseDouble(arg, 1.0, 240.0, &dval)) return bad("--fps", "wants a frame rate from 1 to 240");
                o->fps = dval;
                break;
            case kOptVbitrate:
                // The upper bound of 2000000 kbit/s equals 2000000000 bit/s, which still fits a
                // signed 32-bit integer.
                if (!ParseInt(arg, 1, 2000000, &ival)) return bad("--vbitrate", "wants kbit/s from 1 to 2000000");
                o->vbitrate_kbps = ival;
                break;
            case kOptAbitrate:
                if (!ParseInt(arg, 1, 2000000, &ival)) return bad("--abitrate", "wants kbit/s from 1 to 2000000");
                o->abitrate_kbps = ival;
                break;
            case kOptGop:
                if (!ParseInt(arg, 1, 100000, &ival)) return bad("--gop", "wants a frame count from 1 to 100000");
                o->gop = ival;
                break;
            case kOptAspect:
                // Only the quotient is kept, so 4/3 and 4:3 both arrive as about 1.3333.
                if (!ParseAspect(arg, &dval)) return bad("--aspect", "wants a ratio such as 16:9, 4/3 or 1.778");
                o->aspect = dval;
                break;
            case kOptTarget:
                if (TargetCode(arg) < 0)
                    return bad("--target", "wants one of psp, pal-dvd, ntsc-dvd, pal-vcd, ntsc-vcd");
                o->target = arg;
                break;
            case kOptAsync: o->async = true; break;
            case kOptHw: o->hw = true; break;
            case kOptNs: o->ns = true; break;
            case kOptNsLevel:
                // Stores the level alone and leaves the ns switch as it was.
                if (!ParseInt(arg, 0, 3, &ival)) return bad("--ns-level", "wants a level from 0 to 3");
                o->ns_level = ival;
                break;
            case kOptMp3Quality:
                // Quality 0 is a real choice, the best one, so the field is an optional and later
                // tests ask whether it is present, not whether it is nonzero.
                if (!ParseInt(arg, 0, 9, &ival)) return bad("--mp3-quality", "wants a quality from 0 to 9");
                o->mp3_quality = ival;
                break;
            case kOptAudioRate:
                if (!ParseInt(arg, 8000, 192000, &ival))
                    return bad("--audio-rate", "wants a sample rate from 8000 to 192000");
                o->audio_rate = ival;
                break;
            case kOptAudioChannels:
                if (!ParseInt(arg, 1, 8, &ival)) return bad("--audio-channels", "wants 1 to 8");
                o->audio_channels = ival;
                break;
            case kOptAudioTrack:
                // Counted from 1, so 0 is refused. Whether the input has that many audio streams
                // cannot be known before it is opened.
                if (!ParseInt(arg, 1, 1000, &ival))
                    return bad("--audio-track", "wants the number of an audio stream, 1 for the first");
                o->audio_track = ival;
                break;
            case kOptMic: o->mic = true; break;
            // getopt has already moved past the option, so the word before optind is the one that
            // lacks its value.
            case ':': *error = std::string("option ") + argv[optind - 1] + " needs a value"; return false;
            case '?':
                *error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                : std::string("unknown option ") + argv[optind - 1];
                return false;
            default:
                // The metadata options share this branch, since their codes form one run: the
                // distance from kOptMetadata is the MetadataItem index, as with --genre, 292 - 287
                // = 5.
                if (c >= kOptMetadata && c < kOptMetadata + kMetadataItems) {
                    // Checked here so that a bad text stops the run before anything is written.
                    std::vector<uint16_t> units(VARNEK_METADATA_UNITS);
                    // The converted units are thrown away; only success or failure counts, and the
                    // original UTF-8 is what gets stored.
                    if (!Utf8ToUtf16(arg, units.data(), units.size())) {
                        // Indexed by MetadataItem, so the order must follow that enum.
                        static const char* const kNames[kMetadataItems] = {
                            "--title", "--artist", "--copyright", "--comment", "--album", "--genre", "--description"};
                        *error = std::string("option ") + kNames[c - kOptMetadata] +
                                 ": the text is not UTF-8 or is longer than 1023 UTF-16 units";
                        return false;
                    }
                    o->metadata[c - kOptMetadata] = arg;
                    break;
                }
                *error = "cannot parse the command line";
                return false;
        }
    }
    // Words that are neither options nor values are left from optind on. Only the first is named
    // in the message.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "' (the output file is given with -o)";
        return false;
    }
    // The first of the checks across options. They run after the loop so that "--replay-mb 64
    // --replay 30" is accepted in either order.
    if (o->replay_mb && o->replay_seconds == 0) {
        *error = "option --replay-mb needs --replay SEC";
        return false;
    }
    if (o->copy && o->input.empty()) {
        *error = "option --copy needs an input file (-i)";
        return false;
    }
    // The synthetic source has no numbered streams to pick from.
    if (o->audio_track && o->input.empty()) {
        *error = "option --audio-track needs an input file (-i)";
        return false;
    }
    if (o->mic && !o->input.empty()) {
        *error = "option --mic is for the synthetic source, not for an input file";
        return false;
    }
    // The two checks above leave at most one of these set, since --audio-track needs an input file
    // and --mic forbids one. The message can therefore pick its name by looking at mic alone.
    if (o->no_audio && (o->audio_track || o->mic)) {
        *error = std::string("option ") + (o->mic ? "--mic" : "--audio-track") + " contradicts --no-audio";
        return false;
    }
    if (o->no_video && o->no_audio) {
        *error = "options --no-video and --no-audio leave nothing to encode";
        return false;
    }
    // Finds the first encoder setting in the order listed, not in the order typed: "--copy --gop
    // 50 --vcodec mpeg4" complains about --vcodec. The optionals are tested for presence, so
    // --mp3-quality 0 is caught too. An option that affects encoding alone should be added to this
    // chain. Duration, metadata and --crash-safe are left out and remain usable with --copy.
    if (o->copy) {
        // Nothing is encoded in a stream copy, so encoder settings would be lost silently.
        const char* encoder_option = o->vcodec              ? "--vcodec"
                                     : o->acodec            ? "--acodec"
                                     : o->profile           ? "--profile"
                                     : o->width             ? "--size"
                                     : o->fps               ? "--fps"
                                     : o->vbitrate_kbps     ? "--vbitrate"
                                     : o->abitrate_kbps     ? "--abitrate"
                                     : o->gop               ? "--gop"
                                     : o->aspect            ? "--aspect"
                                     : o->target            ? "--target"
                                     : o->async             ? "--async"
                                     : o->hw                ? "--hw"
                                     : o->ns || o->ns_level ? "--ns"
                                     : o->mp3_quality       ? "--mp3-quality"
                                     : o->audio_rate        ? "--audio-rate"
                                     : o->audio_channels    ? "--audio-channels"
                                                            : nullptr;
        if (encoder_option) {
            *error = std::string("option ") + encoder_option + " has no effect with --copy, which encodes nothing";
            return false;
        }
    }
    return true;
}

}  // namespace varnek_encode
