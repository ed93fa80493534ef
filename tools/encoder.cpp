/*
 * Drives one encoding run through the library's C interface and reports how it went. Start creates
 * the instance, has Configure turn options and source facts into library calls, and starts the
 * writers; the Push methods then feed pictures, PCM or ready packets. Finish ends the input, waits
 * for the writers, closes the instance and reads the file back, which PrintSummary needs. A failed
 * call sets failed_, which makes Finish abandon the queue and return false. Pause and replay
 * requests may arrive beside the pushes, so they go through atomics, a mutex and a saver thread
 * that must be joined before the instance is closed.
 */
#include "encoder.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "result_text.h"
#include "signals.h"
#include "text.h"

namespace varnek_encode {

// Read at the end of PrintSummary, where a count above 0 adds the note that the run was cut short.
std::atomic<int> g_interrupts{0};

namespace {

// Not recursive: Warn, Report and ShowProgress each take it, so none of them may be called with it
// held. The messages first erase the progress line, under the same lock, so that a message does
// not start in the middle of it.
std::mutex g_stderr_mutex;  // keeps the progress line and messages apart

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Switches from KiB to MiB at 1048576 bytes: 1536 gives "1.5 KiB" and 3145728 gives "3.00 MiB". A
// negative count is shown as 0.
std::string Bytes(int64_t n) {
    char text[32];
    if (n < 0) n = 0;
    if (n < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.2f MiB", n / (1024.0 * 1024.0));
    return text;
}

// A file that cannot be examined counts as 0 bytes, so a caller cannot tell it from an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The top-level box types of an ISO media file (ftyp, moov, moof, mdat, ...);
// empty for any other file.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
    std::vector<std::string> boxes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return boxes;
    // Hops from header to header without reading the contents: a 32-byte ftyp at 0 puts the next
    // header at 32. The walk ends when a seek fails or fewer than 8 bytes are left, which is also
    // how a normal end of file is noticed.
    for (int64_t pos = 0;;) {
        unsigned char head[16];
        if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(head, 1, 8, f) != 8) break;
        // A box header is a 4-byte big-endian size, which counts the header too, followed by a
        // 4-byte type.
        uint64_t size = (uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        const std::string type(reinterpret_cast<char*>(head + 4), 4);
        // Tested on the first box alone, so that the leading bytes of some other format are not
        // walked as if they were sizes.
        if (boxes.empty() && type != "ftyp") break;
        boxes.push_back(type);
        // A size of 1 means that the real size is in the 8 bytes after the type, as for an mdat of
        // more than 4 GiB. The read carries on from where the first one stopped.
        if (size == 1) {
            if (std::fread(head + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        }
        // A size below the header's own 8 bytes would move too little or not at all; with 0 the
        // loop would read the same header for good.
        if (size < 8) break;  // 0: the box runs to the end of the file
        pos += static_cast<int64_t>(size);
    }
    std::fclose(f);
    return boxes;
}

// What crash-safe recording made of the file at the end.
std::string CrashSafeEnd(const std::string& path, int interval_ms) {
    // Must run after the instance is closed, since closing still writes to the file. The boxes
    // decide the wording: none means that it is no ISO media file, ftyp, moov and mdat without a
    // moof mean a regular MP4, and a moof that is still there means that the fragments were left
    // as they are.
    const std::vector<std::string> boxes = TopLevelBoxes(path);
    char text[160];
    if (boxes.empty()) {
        std::snprintf(text, sizeof text, "crash-safe, pushed to disk every %d ms", interval_ms);
    } else if (std::find(boxes.begin(), boxes.end(), "moof") == boxes.end()) {
        std::snprintf(text, sizeof text, "crash-safe (%d ms fragments), finished into a regular MP4", interval_ms);
    } else {
        std::snprintf(text, sizeof text,
                      "crash-safe (%d ms fragments), NOT finished: left as fragmented MP4, which still plays",
                      interval_ms);
    }
    return text;
}

}  // namespace

// ", track 2" for a track beside track 0 in a message; empty for track 0.
static std::string TrackWords(int track) { return track == 0 ? std::string() : ", track " + std::to_string(track); }

// The count in the source where it is known, else the count of the PCM that is pushed. The two can
// differ, which is why Configure takes the smaller and PrintSummary compares the file with this
// one.
int SourceChannels(const AudioSource& t) { return t.source_channels > 0 ? t.source_channels : t.channels; }

// In kbit/s, 64 for each channel: mono gets 64, stereo 128 and six channels 384.
int DefaultKbps(int channels) { return channels == 1 ? 64 : 64 * channels; }

// Returns how many of the source's channels the output can carry, with the reason in *why when
// that is fewer, else an empty text. The container's limit is applied first and the encoder's
// after it, so a tighter encoder replaces the reason. Six channels into flv with a stereo encoder
// give 2, and the reason stays the container's, because the encoder takes nothing further away.
int ChannelsKept(int source, const std::string& encoder, const std::string& container, std::string* why) {
    why->clear();
    int kept = source;
    // The library refuses more than two channels in FLV.
    if (container == "flv" && kept > 2) {
        kept = 2;
        *why = "the flv container takes at most 2";
    }
    // An encoder that lists its layouts takes only those counts (MP2 and MP3
    // stereo, AC-3 up to 5.1); one that lists none takes up to 8.
    const AVCodec* c = ResolveEncoder(encoder, AVMEDIA_TYPE_AUDIO);
    // The list ends with an entry of zero channels, which is what both this test and the loop rely
    // on.
    if (c && c->ch_layouts && c->ch_layouts[0].nb_channels > 0) {
        // The largest listed count that does not exceed what is there: 8 channels and an encoder
        // listing 1, 2 and 6 give 6. If each listed layout is larger than the source, best stays 0
        // and the count is left alone rather than raised.
        int best = 0;
        for (const AVChannelLayout* l = c->ch_layouts; l->nb_channels > 0; ++l)
            if (l->nb_channels <= kept && l->nb_channels > best) best = l->nb_channels;
        if (best > 0 && best < kept) {
            kept = best;
            *why = std::string("the ") + c->name + " encoder takes at most " + std::to_string(best);
        }
    }
    return kept;
}

// Configure reads a 0 in a field as "not fixed by the preset": psp leaves the frame rate to the
// source and the GOP length to the library. An unknown name fixes nothing. Bit rates are in
// kbit/s.
TargetDefaults DefaultsOfTarget(const std::string& target) {
    // The sizes and rates the library's presets set, and the bit rates and
    // GOP lengths those formats are made for (the presets leave the host's).
    if (target == "pal-vcd") return {352, 288, 25.0, 1150, 15};
    if (target == "ntsc-vcd") return {352, 240, 30000.0 / 1001.0, 1150, 18};
    if (target == "pal-dvd") return {720, 576, 25.0, 6000, 15};
    if (target == "ntsc-dvd") return {720, 480, 29.97, 6000, 18};
    if (target == "psp") return {480, 272, 0, 768, 0};
    return {};
}

Encoder::Encoder(const Options& options, const Container& container) : o_(options), container_(container) {
    // The progress line redraws itself with terminal escapes, so it is kept for a terminal; a
    // redirected stderr gets the messages without it.
    progress_ = !o_.quiet && isatty(STDERR_FILENO);
    started_ = std::chrono::steady_clock::now();
}

// Also covers a run that never reached Finish. The order matters: first no signal can reach this
// object, then the saver thread is joined because it uses h_, and only then is the instance
// closed. After Finish h_ is null and nothing is closed twice.
Encoder::~Encoder() {
    SignalWatcher::SetTarget(nullptr);
    EndReplays();
    if (h_) apiEncoderClose(h_);
}

// Only counts the request and wakes the saver thread, so the caller does not wait for a file to be
// written. A request made before Start has launched that thread is not lost, because the thread
// looks at the count before it sleeps.
void Encoder::RequestReplay() {
    if (o_.replay_seconds <= 0) {
        Warn("no replay buffer to save: start with --replay SEC");
        return;
    }
    std::lock_guard<std::mutex> lock(saver_mutex_);
    ++replay_requests_;
    saver_wake_.notify_one();
}

// Body of the saver thread. Requests are counted, not flagged, so two in quick succession give two
// files.
void Encoder::SaveReplays() {
    std::unique_lock<std::mutex> lock(saver_mutex_);
    for (;;) {
        saver_wake_.wait(lock, [this] { return replay_requests_ > 0 || saver_quit_; });
        // Quits only once the count is down to 0, so requests made before EndReplays are still
        // served.
        if (replay_requests_ == 0) return;
        --replay_requests_;
        // Released while the library writes, so that RequestReplay can count further requests
        // without waiting for the disk.
        lock.unlock();
        const std::string path = ReplayPath();
        const int32_t r = apiEncoderSaveReplay(h_, path.c_str());
        if (r == VARNEK_OK) {
            // Pushed without a lock: this thread alone writes replays_ and replays_failed_, and
            // PrintSummary reads them after EndReplays has joined it.
            replays_.push_back(path);
            std::lock_guard<std::mutex> out(g_stderr_mutex);
            if (progress_) std::fputs("\r\033[K", stderr);
            std::printf("replay saved: %s\n", path.c_str());
            std::fflush(stdout);
        } else {
            ++replays_failed_;
            Report("apiEncoderSaveReplay", r, "to " + path);
        }
        lock.lock();
    }
}

// Waits until the requests counted so far have been carried out. Does nothing when no saver was
// started or when it has been joined already, so both Finish and the destructor may call it.
void Encoder::EndReplays() {
    if (!saver_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(saver_mutex_);
        saver_quit_ = true;
        saver_wake_.notify_one();
    }
    saver_.join();
}

// Names the file after the main output and puts it in the same directory with the same extension:
// out/cast.mkv gives out/cast-replay-STAMP.mkv, STAMP being the local date and time. An output
// without an extension gets .mp4, and so does a run without a main file.
std::string Encoder::ReplayPath() const {
    std::string dir, stem, ext = ".mp4";
    if (ReplayOnly(o_)) {
        // No main file: the current directory, named after the input.
        stem = "varnek";
        if (!o_.input.empty()) {
            const size_t slash = o_.input.find_last_of('/');
            stem = o_.input.substr(slash == std::string::npos ? 0 : slash + 1);
            const size_t dot = stem.find_last_of('.');
            // A dot in first place belongs to the name of a hidden file, not to an extension;
            // cutting there would leave an empty stem.
            if (dot != std::string::npos && dot > 0) stem.resize(dot);
        }
    } else {
        const size_t slash = o_.output.find_last_of('/');
        dir = slash == std::string::npos ? "" : o_.output.substr(0, slash + 1);
        stem = o_.output.substr(dir.size());
        // Looked for after the directory has been split off, so a dot in a directory name is not
        // taken for the start of an extension.
        const size_t dot = stem.find_last_of('.');
        if (dot != std::string::npos && dot > 0) {
            ext = stem.substr(dot);
            stem.resize(dot);
        }
    }
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = dir + stem + "-replay-" + stamp;
    // Two saves within a second get a count.
    std::string path = base + ext;
    struct stat st;
    // Counts up from 2 until a name is free, so a second save with the same stamp ends in -2
    // before the extension.
    for (int n = 2; stat(path.c_str(), &st) == 0; ++n) path = base + "-" + std::to_string(n) + ext;
    return path;
}

// Prints an error even with the quiet option, which silences Warn but not this. The saver thread
// calls it too, so the output is made under g_stderr_mutex.
void Encoder::Report(const char* call, int32_t result, const std::string& context) {
    // The library's text begins with the export it describes; one about
    // another call (or none) leaves the decoded value to say what it can.
    std::string why = DescribeResult(result);
    char text[1024] = "";
    const std::string prefix = std::string(call) + ": ";
    if (h_ && apiEncoderGetLastError(h_, text, sizeof text) == VARNEK_OK &&
        std::strncmp(text, prefix.c_str(), prefix.size()) == 0)
        why = text + prefix.size();
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "varnek-encode: %s failed%s%s: %s\n", call, context.empty() ? "" : " ", context.c_str(),
                 why.c_str());
}

// Without an instance everything but size is 0. That is why Finish keeps a copy in final_ before
// it closes: the summary could not ask any more.
VarnekStats Encoder::Stats() const {
    VarnekStats s{};
    s.size = sizeof s;
    if (h_) apiEncoderGetStats(h_, &s);
    return s;
}

// In async mode there is no such count to go by, and -1 says so.
int64_t Encoder::FramesPaced() const { return o_.async ? -1 : Stats().pictures_encoded; }

// Wraps the calls that must succeed: a refusal is reported under the export's name and failed_
// stays set for the rest of the run. The name in call must match the export, because Report
// compares the library's error text with it.
bool Encoder::Set(const char* call, int32_t result) {
    if (result == VARNEK_OK) return true;
    Report(call, result);
    failed_ = true;
    return false;
}

bool Encoder::realtime_clock() const { return o_.realtime; }

// Applies the settings in three layers, where a later call replaces an earlier one: the source's
// and container's defaults, the preset, then the user's options. Moving a user's option above
// apiEncoderSetOutputFormat would let the preset undo it. vcodec_, acodec_, enc_channels_ and
// enc_rate_ are kept in step by hand with what the library was told, since later steps and
// messages use them. Returns false at the first refused call.
bool Encoder::Configure(const SourceInfo& s) {
    const TargetDefaults td = o_.target ? DefaultsOfTarget(*o_.target) : TargetDefaults{};

    // Without -o a replay buffer is the only output.
    const char* output = ReplayOnly(o_) ? "" : o_.output.c_str();
    if (!Set("apiEncoderSetOutputPath", apiEncoderSetOutputPath(h_, output))) return false;
    if (o_.replay_seconds > 0 &&
        !Set("apiEncoderSetReplayBuffer", apiEncoderSetReplayBuffer(h_, o_.replay_seconds, ReplayMegabytes(o_))))
        return false;
    for (const std::string& url : o_.live)
        if (!Set("apiEncoderAddLiveOutput", apiEncoderAddLiveOutput(h_, url.c_str()))) return false;

    // A preset chooses its own codecs; otherwise the container's defaults
    // stand in for the library's fixed H.264 and AAC.
    const bool container_codecs = !o_.target;

    // What the host chooses itself goes first, so that a preset overrides it
    // and the options the user gave override the preset.
    if (s.video && s.video_stream) {
        // A source stream here means that packets are copied, so size, rate, bit rate and encoder
        // options are all skipped further down.
        if (!Set("apiEncoderSetVideoOrgStream", apiEncoderSetVideoOrgStream(h_, s.video_stream))) return false;
        if (!Set("apiEncoderSetVideoCodec", apiEncoderSetVideoCodec(h_, "copy"))) return false;
        vcodec_ = "copy";
    } else if (s.video) {
        if (!Set("apiEncoderSetImageSize", apiEncoderSetImageSize(h_, s.width, s.height))) return false;
        if (!Set("apiEncoderSetImageFormat", apiEncoderSetImageFormat(h_, s.image_code))) return false;
        vcodec_ = "libx264";
        // With no default from the container nothing is sent and the library's own codec stays;
        // vcodec_ already holds its name.
        if (container_codecs && !container_.video_encoder.empty()) {
            vcodec_ = container_.video_encoder;
            if (!Set("apiEncoderSetVideoCodec", apiEncoderSetVideoCodec(h_, vcodec_.c_str()))) return false;
        }
    }
    // A tag the library refuses (a two-letter language, say) is left out
    // with a word, not a failed conversion.
    auto info = [&](const char* what, int32_t r) {
        if (r != VARNEK_OK) Warn(std::string(what) + ": the source's title or language is not kept");
    };
    if (s.video && (!s.video_title.empty() || !s.video_language.empty()))
        info("apiEncoderSetVideoStreamInfo",
             apiEncoderSetVideoStreamInfo(h_, s.video_title.empty() ? nullptr : s.video_title.c_str(),
                                          s.video_language.empty() ? nullptr : s.video_language.c_str()));
    if (s.audio) {
        // Track 0 gets its title and language here, the others in ConfigureTracks. An empty text
        // is passed as null.
        const AudioSource& t0 = s.tracks[0];
        if (!t0.title.empty() || !t0.language.empty())
            info("apiEncoderSetAudioTrackInfo",
                 apiEncoderSetAudioTrackInfo(h_, 0, t0.title.empty() ? nullptr : t0.title.c_str(),
                                             t0.language.empty() ? nullptr : t0.language.c_str()));
    }
    if (s.audio_copy()) {
        if (!Set("apiEncoderSetAudioOrgStream", apiEncoderSetAudioOrgStream(h_, s.tracks[0].stream))) return false;
        if (!Set("apiEncoderSetAudioCodec", apiEncoderSetAudioCodec(h_, "copy"))) return false;
        acodec_ = "copy";
    } else if (s.audio) {
        const AudioSource& t0 = s.tracks[0];
        if (!Set("apiEncoderSetAudioSrcContext", apiEncoderSetAudioSrcContext(h_, t0.channels, t0.rate, 16)))
            return false;
        enc_rate_ = t0.rate;
        // The channels are cut to mono or stereo before the preset is applied. For psp these
        // values also stay in enc_channels_ and enc_rate_, as the block after the preset does not
        // change them.
        if (o_.target) {
            // A preset sets its own channels and rate over these.
            enc_channels_[0] = t0.channels == 1 ? 1 : 2;
            if (!Set("apiEncoderSetAudioEncodeContext",
                     apiEncoderSetAudioEncodeContext(h_, enc_channels_[0], enc_rate_)))
                return false;
            if (!Set("apiEncoderSetAudioBitrate", apiEncoderSetAudioBitrate(h_, DefaultKbps(enc_channels_[0]))))
                return false;
        }
        acodec_ = "aac";
        if (container_codecs && !container_.audio_encoder.empty()) {
            acodec_ = container_.audio_encoder;
            if (!Set("apiEncoderSetAudioCodec", apiEncoderSetAudioCodec(h_, acodec_.c_str()))) return false;
        }
    }

    if (o_.target) {
        if (!Set("apiEncoderSetOutputFormat", apiEncoderSetOutputFormat(h_, TargetCode(*o_.target)))) return false;
        const std::string& t = *o_.target;
        // Nothing is sent here: these lines record what the preset chose. A dvd target stands for
        // mpeg2video with ac3 at 48000 Hz, a vcd one for mpeg1video with mp2 at 44100 Hz, both in
        // stereo. psp keeps what was noted before.
        if (t != "psp") {
            const bool dvd = t.find("dvd") != std::string::npos;
            vcodec_ = dvd ? "mpeg2video" : "mpeg1video";
            acodec_ = dvd ? "ac3" : "mp2";
            enc_channels_[0] = 2;
            enc_rate_ = dvd ? 48000 : 44100;
        }
    }

    if (s.video && !s.video_stream) {
        // The size and rate are set once they are final: the preset set its
        // own, and the bit rate follows the output, not the source.
        out_w_ = o_.width ? *o_.width : td.width ? td.width : s.width;
        out_h_ = o_.height ? *o_.height : td.height ? td.height : s.height;
        if (!Set("apiEncoderSetOutputSize", apiEncoderSetOutputSize(h_, out_w_, out_h_))) return false;
        // The user's value wins, then the preset's, then the source's, as for width and height.
        // With psp the preset's rate is 0, so the source's is used.
        out_fps_ = o_.fps ? *o_.fps : td.fps > 0 ? td.fps : s.fps;
        if (!Set("apiEncoderSetFps", apiEncoderSetFps(h_, out_fps_))) return false;
        int kbps = o_.vbitrate_kbps ? *o_.vbitrate_kbps : td.vbitrate_kbps;
        // Width times height times rate over 10000 gives kbit/s: 1920x1080 at 30 gives 6220. At
        // 320x240 and 10 pictures a second the result would be 76, which the floor lifts to 200.
        if (!kbps) {
            // About a tenth of a bit per pixel, enough for screen content.
            kbps = static_cast<int>(static_cast<double>(out_w_) * out_h_ * out_fps_ / 10000.0);
            if (kbps < 200) kbps = 200;
        }
        if (!Set("apiEncoderSetVideoBitrate", apiEncoderSetVideoBitrate(h_, kbps))) return false;
        // A length of 0 stands for no choice, and the library's own is left in place.
        const int gop = o_.gop ? *o_.gop : td.gop;
        if (gop && !Set("apiEncoderGetGopSize", apiEncoderGetGopSize(h_, gop))) return false;

        // A preset's or a --size's other shape keeps the picture as the
        // source shows it, unless --aspect says how to show it.
        double aspect = o_.aspect ? *o_.aspect : 0.0;
        if (!o_.aspect) {
            const double shown = s.display_aspect > 0 ? s.display_aspect : static_cast<double>(s.width) / s.height;
            const double square = static_cast<double>(out_w_) / out_h_;
            // Set only when the shape differs by more than half a percent. A 1920x1080 source is
            // shown at 1.778; at 720x480, which is 1.5, the aspect is set to 1.778. Scaled to
            // 1280x720 the ratio is unchanged and no aspect is set, nor is it for the tiny
            // rounding differences of odd sizes.
            if (std::fabs(shown / square - 1.0) > 0.005) aspect = shown;
        }
        if (aspect > 0 && !Set("apiEncoderSetAspect", apiEncoderSetAspect(h_, aspect))) return false;

        // Must come before the profile, because WarnAboutProfile looks up the encoder through
        // vcodec_.
        if (o_.vcodec) {
            if (!Set("apiEncoderSetVideoCodec", apiEncoderSetVideoCodec(h_, o_.vcodec->c_str()))) return false;
            vcodec_ = *o_.vcodec;
        }
        if (o_.profile) {
            if (!Set("apiEncoderSetVideoProfile", apiEncoderSetVideoProfile(h_, o_.profile->c_str()))) return false;
            WarnAboutProfile();
        }
        if (o_.async && !Set("apiEncoderSetVideoPktPushMode", apiEncoderSetVideoPktPushMode(h_, 1))) return false;
        if (o_.hw && !Set("apiEncoderEnableHW", apiEncoderEnableHW(h_))) return false;
    }

    if (s.audio && !s.audio_copy()) {
        if (o_.acodec) {
            if (!Set("apiEncoderSetAudioCodec", apiEncoderSetAudioCodec(h_, o_.acodec->c_str()))) return false;
            acodec_ = *o_.acodec;
        }
        if (!o_.target) {
            // The codec is final: each track keeps what it can of the source's channels.
            if (o_.audio_rate) enc_rate_ = *o_.audio_rate;
            // Track 0 is included, since its context is set right below; ConfigureTracks uses the
            // other entries. The smaller of the two counts is taken, as no more channels can be
            // kept than are pushed. mixdown_why_ is filled here for the summary, and stays empty
            // when the user gave the channel count.
            for (size_t k = 0; k < s.tracks.size() && k < kMaxTracks; ++k)
                enc_channels_[k] = o_.audio_channels
                                       ? *o_.audio_channels
                                       : ChannelsKept(std::min(SourceChannels(s.tracks[k]), s.tracks[k].channels),
                                                      acodec_, container_.name, &mixdown_why_[k]);
            if (!Set("apiEncoderSetAudioEncodeContext",
                     apiEncoderSetAudioEncodeContext(h_, enc_channels_[0], enc_rate_)))
                return false;
            // Follows the channels kept, not the source's: six channels cut to 2 get 128 kbit/s,
            // not 384.
            const int kbps = o_.abitrate_kbps ? *o_.abitrate_kbps : DefaultKbps(enc_channels_[0]);
            if (!Set("apiEncoderSetAudioBitrate", apiEncoderSetAudioBitrate(h_, kbps))) return false;
        } else {
            if (o_.abitrate_kbps &&
                !Set("apiEncoderSetAudioBitrate", apiEncoderSetAudioBitrate(h_, *o_.abitrate_kbps)))
                return false;
            // The call takes channels and rate together, so when the user gives one the other must
            // come from what was recorded. With pal-dvd, asking for a rate of 44100 alone sends 2
            // channels at 44100.
            if (o_.audio_rate || o_.audio_channels) {
                if (o_.audio_rate) enc_rate_ = *o_.audio_rate;
                if (o_.audio_channels) enc_channels_[0] = *o_.audio_channels;
                if (!enc_rate_) enc_rate_ = 44100;
                if (!enc_channels_[0]) enc_channels_[0] = 2;
                if (!Set("apiEncoderSetAudioEncodeContext",
                         apiEncoderSetAudioEncodeContext(h_, enc_channels_[0], enc_rate_)))
                    return false;
            }
        }
        if (o_.mp3_quality && !Set("apiEncoderMp3VbrQuality", apiEncoderMp3VbrQuality(h_, *o_.mp3_quality)))
            return false;
        if (o_.ns && !Set("apiEncoderEnableNs", apiEncoderEnableNs(h_))) return false;
        if (o_.ns_level && !Set("apiEncoderSetNsLevel", apiEncoderSetNsLevel(h_, *o_.ns_level))) return false;
    }
    // Has to wait until here: the further tracks take their channel counts and rate from
    // enc_channels_ and enc_rate_, which are final only now.
    if (!ConfigureTracks(s)) return false;

    // An interval of 0 means that crash-safe recording is off. The value is kept for Finish, which
    // words the end of the file by it.
    crash_safe_ms_ = CrashSafeInterval(o_);
    if (crash_safe_ms_ > 0 && !Set("apiEncoderSetCrashSafe", apiEncoderSetCrashSafe(h_, crash_safe_ms_))) return false;
    if (o_.fast_start && !Set("apiEncoderSetFastStart", apiEncoderSetFastStart(h_, 1))) return false;

    // The source's tags are carried unless an option gives that item.
    std::optional<std::string> items[kMetadataItems];
    bool any_metadata = false;
    // Tests whether the option was given, not whether it has text, so an empty one still keeps the
    // source's tag out. Options, source tags, names and fields share one index; a new item has to
    // be put in the same place in each.
    for (int i = 0; i < kMetadataItems; ++i) {
        if (o_.metadata[i])
            items[i] = o_.metadata[i];
        else if (!s.tags[i].empty())
            items[i] = s.tags[i];
        any_metadata = any_metadata || items[i].has_value();
    }
    if (any_metadata) {
        static const char* const kNames[kMetadataItems] = {"title", "artist", "copyright",  "comment",
                                                           "album", "genre",  "description"};
        auto block = std::make_unique<HeaderMetadata>();
        // Items nobody gave stay zero, which reads as an empty text.
        std::memset(block.get(), 0, sizeof(HeaderMetadata));
        uint16_t* const fields[kMetadataItems] = {block->title, block->artist, block->copyright,  block->comment,
                                                  block->album, block->genre,  block->description};
        for (int i = 0; i < kMetadataItems; ++i) {
            if (!items[i]) continue;
            if (!Utf8ToUtf16(*items[i], fields[i], VARNEK_METADATA_UNITS)) {
                if (o_.metadata[i]) {  // checked by the option parser already; kept as a guard
                    Warn(std::string("--") + kNames[i] + ": the text is not UTF-8 or too long; left out");
                } else {
                    Warn(std::string("the source's ") + kNames[i] +
                         " tag is not UTF-8 or longer than 1023 UTF-16 units; left out");
                }
                // Makes the field an empty text again, whatever the failed conversion left in it.
                // The other tags are still set.
                fields[i][0] = 0;
            }
        }
        if (!Set("apiEncodeerSetHeaderMetadata", apiEncodeerSetHeaderMetadata(h_, *block))) return false;
    }
    return true;
}

// Sets up the tracks beside track 0, for which Configure has made its own calls. Tracks from
// kMaxTracks on are left out, as the arrays kept per track end there.
bool Encoder::ConfigureTracks(const SourceInfo& s) {
    for (size_t k = 1; k < s.tracks.size() && k < kMaxTracks; ++k) {
        const AudioSource& t = s.tracks[k];
        const int want = static_cast<int>(k);
        // For a copied track the number is passed in and holds as it is; for an encoded one the
        // library returns the number it gave.
        int32_t track = want;
        if (t.stream) {
            if (!Set("apiEncoderSetAudioTrackOrgStream", apiEncoderSetAudioTrackOrgStream(h_, want, t.stream)))
                return false;
        } else {
            if (!Set("apiEncoderAddAudioTrack", apiEncoderAddAudioTrack(h_, t.channels, t.rate, AV_SAMPLE_FMT_S16, &track)))
                return false;
            // The tracks are added in order, so each gets the next number.
            if (track != want) {
                Warn("apiEncoderAddAudioTrack gave track " + std::to_string(track) + " for track " +
                     std::to_string(want));
                failed_ = true;
                return false;
            }
            // A preset leaves the tracks beside track 0 at their defaults
            // (the source's channels, track 0's codec, rate and bit rate).
            const int channels = o_.target ? 2 : enc_channels_[k];
            // A bit rate from the user goes to each track in full and is not shared out. Without
            // one it follows the track's own channels, so a mono commentary gets 64 beside a
            // stereo track's 128.
            const int kbps = o_.target ? 0 : o_.abitrate_kbps ? *o_.abitrate_kbps : DefaultKbps(channels);
            if (!Set("apiEncoderSetAudioTrackEncodeContext",
                     apiEncoderSetAudioTrackEncodeContext(h_, track, channels, o_.target ? 0 : enc_rate_, kbps)))
                return false;
            if (o_.target) enc_channels_[k] = channels;
            if (o_.ns && !Set("apiEncoderSetAudioTrackNs",
                              apiEncoderSetAudioTrackNs(h_, track, o_.ns_level ? *o_.ns_level : 0)))
                return false;
        }
        if (!t.title.empty() || !t.language.empty()) {
            const int32_t r = apiEncoderSetAudioTrackInfo(h_, track, t.title.empty() ? nullptr : t.title.c_str(),
                                                          t.language.empty() ? nullptr : t.language.c_str());
            // A refused tag costs a warning, not the run, so Set is not used here.
            if (r != VARNEK_OK) Warn("apiEncoderSetAudioTrackInfo: the title or language of track " +
                                     std::to_string(track) + " is not kept");
        }
    }
    return true;
}

// Called after the library has accepted the text, to say that it has no effect. Only a baseline
// profile with libx264 passes without a word, because that is what the stream will be. The
// comparison ignores case, while the message repeats the text as the user wrote it.
void Encoder::WarnAboutProfile() {
    const AVCodec* c = ResolveEncoder(vcodec_, AVMEDIA_TYPE_VIDEO);
    std::string profile = *o_.profile;
    for (char& ch : profile) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c && std::strcmp(c->name, "libx264") == 0) {
        if (profile == "baseline" || profile == "constrained_baseline" || profile == "constrained baseline") return;
        Warn("--profile " + *o_.profile +
             " is not applied: the library's libx264 tuning keeps the stream at Constrained Baseline");
    } else {
        Warn("--profile " + *o_.profile + " is not applied: the library checks the text but does not pass it to " +
             (c ? c->name : vcodec_.c_str()));
    }
}

// Silent with the quiet option, so use it for things the run survives; a failure goes through
// Report.
void Encoder::Warn(const std::string& text) {
    if (o_.quiet) return;
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "varnek-encode: warning: %s\n", text.c_str());
}

// Call once, before the first push. If it returns false after the instance was created, h_ stays
// open until Finish or the destructor closes it.
bool Encoder::Start(const SourceInfo& source) {
    // Kept because the pushes need each track's rate and channels, and the summary describes the
    // source.
    src_ = source;
    h_ = apiEncoderCreate();
    if (!h_) {
        std::fprintf(stderr, "varnek-encode: apiEncoderCreate failed: no instance (out of memory)\n");
        failed_ = true;
        return false;
    }
    if (!Configure(source)) return false;
    // Counted from here, so the time in the summary leaves out the checks and the configuration.
    started_ = std::chrono::steady_clock::now();
    // Set before the start and not after it, so that a signal can stop a start that takes long.
    SignalWatcher::SetTarget(this);
    // A signal before this point found no target; the run ends at the
    // first check of the interrupt count instead.
    if (!Set("apiEncoderEncode", apiEncoderEncode(h_))) {
        // A refused start is often a picture size the encoder does not take, so that is looked at
        // and the way out named. Copied video has no encoder to ask.
        const AVCodec* c = src_.video && !src_.video_stream ? ResolveEncoder(vcodec_, AVMEDIA_TYPE_VIDEO) : nullptr;
        const std::string sizes = SizesRefused(c, out_w_, out_h_);
        if (!sizes.empty()) {
            // The default is named as the cause only if neither the user nor a preset chose the
            // codec.
            const bool by_default = !o_.vcodec && !o_.target && vcodec_ == container_.video_encoder;
            std::fprintf(stderr, "varnek-encode: the %s encoder%s takes only the picture sizes %s, not %dx%d; choose one "
                                 "with --size WxH, or another encoder with --vcodec\n",
                         c->name, by_default ? (" (the " + container_.name + " container's default)").c_str() : "",
                         sizes.c_str(), out_w_, out_h_);
        }
        return false;
    }
    // Pause and resume may not run beside the start: one asked for meanwhile
    // is carried out now.
    encoding_ = true;
    if (pause_wanted_.load()) Pause();
    // Started last, because a save needs an instance that is encoding.
    if (o_.replay_seconds > 0) saver_ = std::thread([this] { SaveReplays(); });
    return true;
}

// Hands one picture to the library, with the time it was captured. A refusal is final for the run:
// failed_ is set and the caller should stop pushing.
bool Encoder::PushPicture(uint8_t* data, int size, int width, int height, int stride, int code, int64_t capture_ms) {
    VideoFrameDesc d;
    d.format = code;
    d.width = width;
    d.height = height;
    d.stride = stride;
    d.data = data;
    d.size = size;
    const int32_t r = apiEncoderPushVideo(h_, &d, capture_ms);
    if (r != VARNEK_OK) {
        char where[64];
        // Counts the pictures accepted so far, so a refusal of the very first one reads "at
        // picture 0".
        std::snprintf(where, sizeof where, "at picture %lld", static_cast<long long>(pictures_.load()));
        Report("apiEncoderPushVideo", r, where);
        failed_ = true;
        return false;
    }
    ++pictures_;
    return true;
}

// Takes 16-bit interleaved PCM in the channels and rate that Configure announced for the track.
// track must be an index into src_.tracks and is not checked. Track 0 has exports of its own,
// hence the two calls.
bool Encoder::PushPcm(int track, uint8_t* data, int size) {
    AudioBufferDesc d;
    d.data = data;
    d.size = size;
    const int32_t r = track == 0 ? apiEncoderPushAudio(h_, &d) : apiEncoderPushAudioTrack(h_, track, &d);
    if (r != VARNEK_OK) {
        char where[96];
        std::snprintf(where, sizeof where, "after %.2f s of audio%s", audio_seconds_[track].load(),
                      TrackWords(track).c_str());
        Report(track == 0 ? "apiEncoderPushAudio" : "apiEncoderPushAudioTrack", r, where);
        failed_ = true;
        return false;
    }
    const AudioSource& t = src_.tracks[static_cast<size_t>(track)];
    audio_bytes_[track] += size;
    // Two bytes for each sample: 48000 Hz stereo is 192000 bytes a second. Worked out from the
    // total each time, so rounding does not add up over many small buffers.
    audio_seconds_[track] = static_cast<double>(audio_bytes_[track].load()) / (2.0 * t.channels * t.rate);
    return true;
}

bool Encoder::PushVideoPacket(AVPacket* packet, double seconds) {
    const int32_t r = apiEncoderPushVideoPacket(h_, packet);
    if (r != VARNEK_OK) {
        char where[64];
        std::snprintf(where, sizeof where, "at packet %lld", static_cast<long long>(pictures_.load()));
        Report("apiEncoderPushVideoPacket", r, where);
        failed_ = true;
        return false;
    }
    ++pictures_;
    return true;
}

// The size of a compressed packet says nothing of its length, so the position comes from the
// caller and replaces the last one instead of being added to it.
bool Encoder::PushAudioPacket(int track, AVPacket* packet, double seconds) {
    const int32_t r =
        track == 0 ? apiEncoderPushAudioPacket(h_, packet) : apiEncoderPushAudioTrackPacket(h_, track, packet);
    if (r != VARNEK_OK) {
        char where[96];
        std::snprintf(where, sizeof where, "at packet %lld%s", static_cast<long long>(audio_packets_[track].load()),
                      TrackWords(track).c_str());
        Report(track == 0 ? "apiEncoderPushAudioPacket" : "apiEncoderPushAudioTrackPacket", r, where);
        failed_ = true;
        return false;
    }
    ++audio_packets_[track];
    audio_seconds_[track] = seconds;
    return true;
}

void Encoder::ShowProgress(bool final_line) {
    if (!progress_ || !h_) return;
    static std::chrono::steady_clock::time_point last;
    const auto now = std::chrono::steady_clock::now();
    // At most four lines a second, however often the loops call this; the final line is printed
    // regardless, so that it shows the last numbers.
    if (!final_line && now - last < std::chrono::milliseconds(250)) return;
    last = now;
    // Everything from the library, which counts where it decides.
    const VarnekStats s = Stats();
    // The further of the two clocks, so a run with only pictures or only sound still advances.
    const double done = static_cast<double>(std::max(s.video_clock_ms, s.audio_clock_ms)) / 1000.0;
    // Drops by the library's pacing, by a full ring and by the host's own rate change are one
    // number here; PrintSummary lists them apart.
    const long long dropped = s.pictures_dropped_pacing + s.pictures_dropped_ring_full + host_dropped_.load();
    const long long repeated = s.pictures_repeated + host_repeated_.load();
    char queues[96];
    int n = std::snprintf(queues, sizeof queues, "  queues video %d audio %d", s.video_queue_packets,
                          s.audio_queue_packets);
    if (s.ring_capacity > 0) n += std::snprintf(queues + n, sizeof queues - n, " ring %d", s.ring_pictures);
    if (src_.audio && !src_.audio_copy()) std::snprintf(queues + n, sizeof queues - n, " pcm %d ms", s.pcm_fifo_ms);
    const std::string live = LiveStates(s, false);
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    const char* pause = paused_.load() ? "  PAUSED (p or SIGCONT resumes)" : "";
    std::fprintf(stderr, "\r\033[Kframes %lld  fps %.1f  %.2f s  speed %.2fx  size %s  dropped %lld  repeated %lld%s%s%s%s",
                 static_cast<long long>(s.video_packets_written), s.fps, done, s.speed, Bytes(s.output_bytes).c_str(),
                 dropped, repeated, queues, live.c_str(), pause, final_line ? "\n" : "");
    std::fflush(stderr);
}

// The short form is for the progress line, the long one for the summary, where each output also
// gets its traffic and losses. Empty without live outputs.
std::string Encoder::LiveStates(const VarnekStats& s, bool summary) const {
    static const char* const kStates[] = {"-", "connecting", "live", "reconnecting", "failed", "ended"};
    std::string text;
    // Bounded by the options too, since the loop reads o_.live at the same index as the
    // statistics.
    const int n = std::min<int>(s.live_outputs, static_cast<int>(o_.live.size()));
    for (int i = 0; i < n; ++i) {
        const VarnekLiveStats& l = s.live[i];
        // The names are in the order of the library's state values, and a value outside the table
        // shows as "?" instead of reading past it.
        const char* state = l.state >= 0 && l.state <= 5 ? kStates[l.state] : "?";
        char part[256];
        if (!summary) {
            std::snprintf(part, sizeof part, "%s%d %s", i ? " " : "  live ", i + 1, state);
        } else {
            // Scheme and host only: the path may carry a stream key.
            const std::string& url = o_.live[i];
            const size_t host = url.find("://");
            // Starts 3 characters on, behind the "://", as its own slashes would otherwise end the
            // text before the host.
            const size_t end = host == std::string::npos ? url.size() : url.find_first_of("/?#", host + 3);
            std::snprintf(part, sizeof part, "; live %d %s: %s, %s sent, %d reconnect%s, %lld GOP%s dropped", i + 1,
                          url.substr(0, end).c_str(), state, Bytes(l.bytes_sent).c_str(), l.reconnects,
                          l.reconnects == 1 ? "" : "s", static_cast<long long>(l.gops_dropped),
                          l.gops_dropped == 1 ? "" : "s");
        }
        text += part;
    }
    return text;
}

// The wish is recorded even when nothing is encoding yet, and Start carries it out. paused_
// follows only when the library agrees, so the progress line shows what is really so.
void Encoder::Pause() {
    pause_wanted_ = true;
    if (h_ && encoding_.load() && apiEncoderPause(h_) == VARNEK_OK) paused_ = true;
}

// Before the encoding runs this just takes the wish back, and Start then has nothing to pause.
void Encoder::Resume() {
    pause_wanted_ = false;
    if (h_ && encoding_.load() && apiEncoderResume(h_) == VARNEK_OK) paused_ = false;
}

// Goes by the wish, not by paused_, so two presses during the start cancel each other.
void Encoder::TogglePause() { pause_wanted_.load() ? Resume() : Pause(); }

// Does no timing of its own: the caller decides when the wait is over, and seconds is only for the
// message. Nothing is said when a stop was made already.
void Encoder::AbandonDrain(int seconds) {
    if (!h_ || stopped_.load()) return;
    Warn("the encoding did not wind down within " + std::to_string(seconds) +
         " s of the interrupt; what the writers still hold is left out");
    StopNow();
}

void Encoder::StopNow() {
    // The exchange lets one caller through, so the library's stop is called once even if an
    // interrupt and a failure in Finish come together.
    if (!h_ || stopped_.exchange(true)) return;
    Set("apiEncoderStop", apiEncoderStop(h_));
}

// Call once after the last push, also after a failed one. True only if each step here succeeded
// and no earlier call had failed. Without an instance, as after a first Finish, it returns false
// at once.
bool Encoder::Finish() {
    if (!h_) return false;
    bool ok = true;
    // On a failure what is still queued is abandoned; close still writes
    // the trailer, so the file stays playable. An interrupt ends the pushes
    // only, and what the writers hold still goes out: a stop would write
    // the little sound queued but lose the pictures in the ring and the
    // encoder's delay (half a second of them). The signal watcher stops
    // a drain that takes too long.
    if (failed_) StopNow();
    // Set stands before "&& ok" so that the call is made even after an earlier failure; the other
    // way round the audio's end would be skipped when the video's is refused.
    if (src_.video) ok = Set("apiEncodePushVideoTrailer", apiEncodePushVideoTrailer(h_)) && ok;
    if (src_.audio) ok = Set("apiEncodePushAudioTrailer", apiEncodePushAudioTrailer(h_)) && ok;
    std::chrono::steady_clock::time_point stop_seen{};
    while (apiEncodeIsDone(h_) != 1) {
        if (stopped_.load()) {
            // Stopped writers end at their next check; do not wait forever
            // for one that does not.
            const auto now = std::chrono::steady_clock::now();
            // The zero time point means that no stop has been seen. The 10 s run from the first
            // pass that finds stopped_ set, so a long drain before the stop does not count against
            // them.
            if (stop_seen == std::chrono::steady_clock::time_point{}) stop_seen = now;
            if (now - stop_seen > std::chrono::seconds(10)) {
                std::lock_guard<std::mutex> lock(g_stderr_mutex);
                std::fprintf(stderr, "\nvarnek-encode: the writers did not end within 10 s of the stop; closing\n");
                break;
            }
        }
        ShowProgress();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The live outputs send what they hold once the writers are done; the
    // library bounds that, this wait only lets the summary tell how it ended.
    const auto live_end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const VarnekStats s = Stats();
        bool pending = false;
        for (int i = 0; i < std::min(s.live_outputs, 4); ++i)
            pending = pending || (s.live[i].state != VARNEK_LIVE_ENDED && s.live[i].state != VARNEK_LIVE_FAILED);
        // Ended and failed are the two states that need no more waiting. A run without live
        // outputs leaves on the first pass, and one that hangs is left after 15 s.
        if (!pending || std::chrono::steady_clock::now() > live_end) break;
        ShowProgress();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ShowProgress(true);
    SignalWatcher::SetTarget(nullptr);  // from here a signal finds no handle to stop; close stops anyway
    EndReplays();                       // a save asked for until now is still made
    // Taken after the replays and before the close, as the last moment when the library can still
    // be asked.
    final_ = Stats();
    const int32_t r = apiEncoderClose(h_);
    // Cleared before Report, which then does not ask a closed instance for its error text, and
    // before the destructor, which must not close it again.
    h_ = nullptr;
    if (r != VARNEK_OK) {
        Report("apiEncoderClose", r);
        failed_ = true;
        ok = false;
    }
    elapsed_ = Seconds(std::chrono::steady_clock::now() - started_);
    if (ReplayOnly(o_)) return ok && !failed_;
    // Only after the close, which writes the trailer: read earlier, the size would be short and
    // the facts might not be readable.
    final_size_ = FileSize(o_.output);
    facts_read_ = ReadFileFacts(o_.output, &facts_);
    if (crash_safe_ms_ > 0) crash_safe_end_ = CrashSafeEnd(o_.output, crash_safe_ms_);
    return ok && !failed_;
}

// Needs Finish to have run, since the facts, sizes and final statistics are gathered there. Goes
// to stdout as one line, while progress and warnings go to stderr.
void Encoder::PrintSummary() const {
    if (o_.quiet) return;
    std::string text = !ReplayOnly(o_)            ? o_.output + ": "
                       : o_.replay_seconds > 0    ? std::string("replay buffer only, no main file: ")
                                                  : std::string("live only, no main file: ");
    // Reused for one piece after another, each appended before the next is made. Titles, paths and
    // reasons can be of any length, so they are added to text directly and not cut to this size.
    char part[320];
    const bool copy_video = src_.video_stream != nullptr, copy_audio = src_.audio_copy();
    double media = 0;
    if (facts_read_) {
        // What the file holds: after a stop the queued packets are gone.
        const FileFacts& f = facts_;
        if (f.video) {
            if (copy_video)
                std::snprintf(part, sizeof part, "%lld video packets copied (%.2f s)",
                              static_cast<long long>(f.video_frames), f.video_seconds);
            else
                std::snprintf(part, sizeof part, "%lld frames of %dx%d %s video at %.5g fps (%.2f s) from %lld pictures",
                              static_cast<long long>(f.video_frames), f.width, f.height, f.video_codec.c_str(), f.fps,
                              f.video_seconds, static_cast<long long>(pictures_.load()));
            text += part;
            media = f.video_seconds;
        }
        if (f.audio.size() > 1) {
            std::snprintf(part, sizeof part, "%s%zu audio tracks: ", f.video ? ", " : "", f.audio.size());
            text += part;
        } else if (!f.audio.empty() && f.video) {
            text += ", ";
        }
        // The file's tracks are matched with the source's by position; a track beyond the source's
        // list is described without a word on mixing down.
        for (size_t k = 0; k < f.audio.size(); ++k) {
            const AudioFacts& a = f.audio[k];
            if (f.audio.size() > 1) {
                std::snprintf(part, sizeof part, "%s%zu) ", k ? "; " : "", k + 1);
                text += part;
            }
            if (copy_audio)
                std::snprintf(part, sizeof part, "%lld audio packets copied (%.2f s)", static_cast<long long>(a.packets),
                              a.seconds);
            else
                std::snprintf(part, sizeof part, "%.2f s of %s audio (%d Hz, %d channel%s)", a.seconds, a.codec.c_str(),
                              a.rate, a.channels, a.channels == 1 ? "" : "s");
            text += part;
            if (!a.title.empty()) text += " '" + a.title + "'";
            if (!a.language.empty()) text += " " + a.language;
            if (k < src_.tracks.size()) {
                const AudioSource& t = src_.tracks[k];
                const int source = SourceChannels(t);
                if (!copy_audio && source > a.channels) {
                    // The reason comes from ChannelsKept if it made the cut; otherwise the user's
                    // option is named, and failing that the preset.
                    const std::string& why = k < kMaxTracks ? mixdown_why_[k] : std::string();
                    std::snprintf(part, sizeof part, " mixed down from the source's %d (%s)", source,
                                  !why.empty()            ? why.c_str()
                                  : o_.audio_channels     ? "as --audio-channels asks"
                                                          : "as the preset sets");
                    text += part;
                }
            }
            // The length of the video stands for the whole file; without one it is the longest
            // audio track. The speed is worked out from it: 60 s of media written in 20 s shows as
            // 3.00x.
            if (!f.video) media = std::max(media, a.seconds);
        }
        if (!f.video && f.audio.empty()) text += "no streams";
    } else if (ReplayOnly(o_)) {
        std::snprintf(part, sizeof part, "%lld %s pushed", static_cast<long long>(pictures_.load()),
                      src_.video_stream ? "video packets" : "pictures");
        text += part;
    } else {
        text += "the file cannot be read back";
    }
    if (ReplayOnly(o_))
        std::snprintf(part, sizeof part, " in %.2f s", elapsed_);
    else
        std::snprintf(part, sizeof part, "; %s written in %.2f s (%.2fx real time)", Bytes(final_size_).c_str(),
                      elapsed_, elapsed_ > 0 ? media / elapsed_ : 0.0);
    text += part;
    // Copied packets do not pass through the pacing, so these counts are given for encoded video
    // only.
    if (src_.video && !copy_video) {
        std::snprintf(part, sizeof part, "; the pacing dropped %lld pictures and repeated %lld",
                      static_cast<long long>(final_.pictures_dropped_pacing),
                      static_cast<long long>(final_.pictures_repeated));
        text += part;
        if (final_.pictures_dropped_ring_full > 0) {
            std::snprintf(part, sizeof part, ", %lld more found the ring full",
                          static_cast<long long>(final_.pictures_dropped_ring_full));
            text += part;
        }
        if (host_dropped_ > 0 || host_repeated_ > 0) {
            std::snprintf(part, sizeof part, "; the rate change dropped %lld and repeated %lld",
                          static_cast<long long>(host_dropped_.load()), static_cast<long long>(host_repeated_.load()));
            text += part;
        }
        if (final_.hw_fallback) {
            std::snprintf(part, sizeof part, "; %s took over from the hardware encoder, which did not open",
                          final_.video_encoder);
            text += part;
        }
    }
    if (final_.pauses > 0) {
        char pauses[96];
        std::snprintf(pauses, sizeof pauses, "; paused %lld time%s, %.2f s in all",
                      static_cast<long long>(final_.pauses), final_.pauses == 1 ? "" : "s",
                      static_cast<double>(final_.paused_ms) / 1000.0);
        text += pauses;
    }
    if (!crash_safe_end_.empty()) text += "; " + crash_safe_end_;
    if (o_.replay_seconds > 0) {
        std::snprintf(part, sizeof part, "; %zu replay%s saved", replays_.size(), replays_.size() == 1 ? "" : "s");
        text += part;
        for (size_t i = 0; i < replays_.size(); ++i) text += (i ? ", " : ": ") + replays_[i];
        if (replays_failed_ > 0) text += ", " + std::to_string(replays_failed_) + " failed";
    }
    text += LiveStates(final_, true);
    text += ". Source: " + src_.description + ".";
    if (!src_.left_out.empty()) text += " " + src_.left_out;
    if (g_interrupts.load() > 0) text += " Stopped early by an interrupt; the file ends where the encoding stopped.";
    std::printf("%s\n", text.c_str());
}

}  // namespace varnek_encode
