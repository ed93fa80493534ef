// Records the built-in source the way a screen recorder does: one thread
// captures pictures, another captures sound, each pushes what it captured
// with its capture time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "encoder.h"
#include "pause_keys.h"
#include "run.h"
#include "synthetic.h"

namespace varnek_encode {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr int kMicChannels = 1;  // a microphone's one channel
// At 48000 Hz a block is 480 frames, so each full block starts and ends on a whole millisecond.
constexpr int kChunkMs = 10;
// Without --realtime neither thread runs further ahead of the other than a
// capture device's buffer would.
constexpr int64_t kMaxLeadMs = 200;

struct Shared {
    Clock::time_point start;
    std::atomic<int64_t> video_ms{0};
    std::atomic<int64_t> audio_ms{0};
    std::atomic<int64_t> pictures{0};      // pushed: the next picture's number
    std::atomic<int64_t> pcm_frames{0};    // sample frames pushed
    std::atomic<bool> video_done{false};
    std::atomic<bool> audio_done{false};
    // The --mic track, pushed from a thread of its own.
    std::atomic<int64_t> mic_ms{0};
    std::atomic<int64_t> mic_frames{0};
    std::atomic<bool> mic_done{true};
};

// One sound capture: its track, channels and signal, and where it has got to.
struct Capture {
    int track;
    int channels;
    void (*fill)(int16_t*, int, int, int, int64_t);
    std::atomic<int64_t>* ms;
    std::atomic<int64_t>* frames;
    std::atomic<bool>* done;
};

// lead_ms is at least one step of the other thread: at 1 fps a picture
// lies a second beyond the last, and both threads would wait for each other.
void WaitForOther(const Encoder& enc, const std::atomic<int64_t>& other_ms, const std::atomic<bool>& other_done,
                  int64_t own_ms, int64_t lead_ms) {
    // With own_ms 400 and lead_ms 210 the caller sleeps until the other side has reached 190. The
    // done flag ends the wait because a finished thread no longer advances its time.
    while (!other_done.load() && own_ms > other_ms.load() + lead_ms && !enc.ShouldQuit())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Picture capture thread.
void CaptureVideo(Encoder& enc, Shared& sh, int width, int height, double fps, double duration, bool realtime) {
    SyntheticPicture picture(width, height);
    const int64_t total = std::llround(duration * fps);
    for (int64_t i = 0; i < total && !enc.ShouldQuit(); ++i) {
        int64_t ms;
        if (realtime) {
            std::this_thread::sleep_until(
                sh.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / fps)));
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sh.start).count();
        } else {
            ms = std::llround(i * 1000.0 / fps);
            WaitForOther(enc, sh.audio_ms, sh.audio_done, ms, kMaxLeadMs + kChunkMs);
        }
        picture.Draw(i, ms);
        if (!enc.PushPicture(picture.data(), picture.size(), width, height, picture.stride(), VARNEK_IMAGE_BGRA, ms))
            break;
        sh.video_ms = ms;
        sh.pictures = i + 1;
    }
    sh.video_done = true;
}

// Sound capture thread: 10 ms blocks of interleaved S16.
void CaptureAudio(Encoder& enc, Shared& sh, Capture c, double duration, bool realtime, double fps) {
    const int64_t lead_ms = kMaxLeadMs + std::llround(1000.0 / fps);
    const int chunk = kAudioRate * kChunkMs / 1000;
    const int64_t total = std::llround(duration * kAudioRate);
    std::vector<int16_t> pcm(static_cast<size_t>(chunk) * c.channels);
    for (int64_t n = 0; n < total && !enc.ShouldQuit(); n += chunk) {
        const int frames = static_cast<int>(total - n < chunk ? total - n : chunk);
        const int64_t end_ms = (n + frames) * 1000 / kAudioRate;
        if (realtime)
            std::this_thread::sleep_until(
                sh.start + std::chrono::milliseconds(end_ms));  // a block is whole once its last sample is in
        else
            WaitForOther(enc, sh.video_ms, sh.video_done, n * 1000 / kAudioRate, lead_ms);
        c.fill(pcm.data(), frames, c.channels, kAudioRate, n);
        if (!enc.PushPcm(c.track, reinterpret_cast<uint8_t*>(pcm.data()), frames * c.channels * 2)) break;
        *c.ms = end_ms;
        *c.frames = n + frames;
    }
    *c.done = true;
}

// After an interrupt the two capture threads have stopped up to a step of
// their own apart: the shorter medium is carried on to the other's end, so
// that both end together (pictures at their frame times, the tone's next
// samples).
bool EndTogether(Encoder& enc, const Shared& sh, int width, int height, double fps, bool mic) {
    const double frame_ms = 1000.0 / fps;
    // The frames the pictures fill: what the pacing made of them where it
    // says (it repeats a picture captured late), else the frame of the last
    // capture time.
    const auto frames = [&](int64_t pictures, int64_t last_ms) {
        const int64_t paced = enc.FramesPaced();
        return paced >= 0 ? paced
                          : pictures > 0 ? std::max<int64_t>(pictures, std::llround(last_ms / frame_ms) + 1) : 0;
    };
    int64_t pictures = sh.pictures.load();
    int64_t last_ms = sh.video_ms.load();
    int64_t samples = sh.pcm_frames.load();
    if (pictures > 0 && samples * 1000.0 / kAudioRate > frames(pictures, last_ms) * frame_ms + 1e-6) {
        SyntheticPicture picture(width, height);
        // The threads stopped a step apart: a few pictures at most, bounded
        // in case the pacing takes none of them.
        int tries = static_cast<int>(fps) + 2;
        for (int64_t k = frames(pictures, last_ms); samples * 1000.0 / kAudioRate > k * frame_ms + 1e-6 && tries-- > 0;
             k = frames(pictures, last_ms)) {
            last_ms = std::llround(k * frame_ms);
            picture.Draw(pictures, last_ms);
            if (!enc.PushPicture(picture.data(), picture.size(), width, height, picture.stride(), VARNEK_IMAGE_BGRA,
                                 last_ms))
                return false;
            ++pictures;
        }
    }
    const int64_t video_frames = frames(pictures, last_ms);
    const int64_t due = std::llround(video_frames * frame_ms * kAudioRate / 1000.0);
    const auto pad = [&](int track, int channels, void (*fill)(int16_t*, int, int, int, int64_t), int64_t done) {
        std::vector<int16_t> pcm(static_cast<size_t>(kAudioRate * kChunkMs / 1000) * channels);
        while (done < due) {
            const int n = static_cast<int>(std::min<int64_t>(due - done, kAudioRate * kChunkMs / 1000));
            fill(pcm.data(), n, channels, kAudioRate, done);
            if (!enc.PushPcm(track, reinterpret_cast<uint8_t*>(pcm.data()), n * channels * 2)) return false;
            done += n;
        }
        return true;
    };
    if (!pad(0, kAudioChannels, FillTone, samples)) return false;
    return !mic || pad(1, kMicChannels, FillVoice, sh.mic_frames.load());
}

}  // namespace

int RunSynthetic(const Options& o, const Container& container) {
    const TargetDefaults td = o.target ? DefaultsOfTarget(*o.target) : TargetDefaults{};
    const int width = o.width ? *o.width : (td.width ? td.width : 1280);
    const int height = o.height ? *o.height : (td.height ? td.height : 720);
    const double fps = o.fps ? *o.fps : (td.fps > 0 ? td.fps : 30.0);

    SourceInfo s;
    s.video = !o.no_video;
    s.audio = !o.no_audio;
    if (!o.target && !container.holds_video && s.video) {
        s.video = false;
        s.left_out = std::string("No video: the ") + container.name + " container holds none.";
    }
    if (!o.target && !container.holds_audio && s.audio) {
        s.audio = false;
        s.left_out = std::string("No audio: the ") + container.name + " container holds none.";
    }
    if (!s.video && !s.audio) {
        std::fprintf(stderr, "varnek-encode: nothing to write: the %s container holds no %s\n", container.name.c_str(),
                     o.no_audio ? "video" : "audio");
        return kExitFailed;
    }
    s.width = width;
    s.height = height;
    s.image_code = VARNEK_IMAGE_BGRA;
    s.fps = fps;
    bool mic = o.mic && s.audio;
    if (mic && !o.target && !HoldsSeveralAudioStreams(container.format, AV_CODEC_ID_NONE, kAudioRate, kAudioChannels)) {
        mic = false;
        s.left_out += std::string(s.left_out.empty() ? "" : " ") + "No microphone track: the " + container.name +
                      " container holds one audio stream.";
    }
    if (s.audio) {
        AudioSource tone;
        tone.channels = kAudioChannels;
        tone.rate = kAudioRate;
        s.tracks.push_back(tone);
    }
    if (mic) {
        AudioSource voice;
        voice.channels = kMicChannels;
        voice.rate = kAudioRate;
        voice.title = "Microphone";
        s.tracks.push_back(voice);
    }
    char text[256];
    std::snprintf(text, sizeof text, "synthetic %dx%d BGRA pattern at %.5g fps", width, height, fps);
    std::string what = s.video ? text : "synthetic";
    if (s.audio) what += s.video ? " and 1 kHz tone (48000 Hz stereo S16)" : " 1 kHz tone (48000 Hz stereo S16)";
    if (mic) what += ", and a voice-like microphone track (48000 Hz mono S16)";
    std::snprintf(text, sizeof text, ", %.2f s with %s", o.duration,
                  o.realtime ? "wall-clock capture times" : "synthetic capture times");
    what += text;
    s.description = what;

    Encoder enc(o, container);
    if (!enc.Start(s)) return kExitFailed;
    // A live recording can be paused from the keyboard; s saves a replay.
    PauseKeys keys(o.realtime, o.replay_seconds > 0);

    Shared sh;
    sh.video_done = !s.video;
    sh.audio_done = !s.audio;
    sh.mic_done = !mic;
    sh.start = Clock::now();
    std::thread video, audio, voice;
    if (s.video)
        video = std::thread(CaptureVideo, std::ref(enc), std::ref(sh), width, height, fps, o.duration, o.realtime);
    if (s.audio)
        audio = std::thread(CaptureAudio, std::ref(enc), std::ref(sh),
                            Capture{0, kAudioChannels, FillTone, &sh.audio_ms, &sh.pcm_frames, &sh.audio_done},
                            o.duration, o.realtime, fps);
    if (mic)
        voice = std::thread(CaptureAudio, std::ref(enc), std::ref(sh),
                            Capture{1, kMicChannels, FillVoice, &sh.mic_ms, &sh.mic_frames, &sh.mic_done}, o.duration,
                            o.realtime, fps);
    while (!sh.video_done.load() || !sh.audio_done.load() || !sh.mic_done.load()) {
        enc.ShowProgress();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (video.joinable()) video.join();
    if (audio.joinable()) audio.join();
    if (voice.joinable()) voice.join();
    if (g_interrupts.load() > 0 && s.video && s.audio && !enc.failed()) EndTogether(enc, sh, width, height, fps, mic);

    const bool ok = enc.Finish();
    enc.PrintSummary();
    if (!ok) return kExitFailed;
    return g_interrupts.load() > 0 ? kExitInterrupted : kExitOk;
}

}  // namespace varnek_encode
