/*
 * Runs one recording from a job description through the C interface and collects the answers for a
 * test to judge. The encoder is configured first, then tracks are added and named, and encoding
 * starts; synthetic tones and pictures are then pushed, one picture period at a time. Pushing
 * happens either on one thread or on one thread per track plus one for pictures, all sharing the
 * handle and one atomic first failure. End marks, the wait for completion and the statistics
 * follow in that order, before the close. If encoding does not start, the result keeps its
 * defaults for everything after that answer.
 */
#include "support/track_run.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/picture_pattern.h"

namespace varnek::test {

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;

// First failure of any thread wins.
void Note(std::atomic<int32_t>* first, int32_t r) {
    int32_t ok = VARNEK_OK;
    // The exchange succeeds only while the stored value is still VARNEK_OK, so later failures
    // leave it alone; the value it writes back into ok on a miss is dropped.
    if (r != VARNEK_OK) first->compare_exchange_strong(ok, r);
}

}  // namespace

// Even tracks keep the struct's stereo 44100 Hz S16 and odd ones become mono 48000 Hz float, so
// track 1 is a 550 Hz float tone and track 2 a 700 Hz S16 one.
TrackSource DefaultTrack(int track) {
    TrackSource s;
    s.hz = 400 + 150 * track;
    if (track % 2 == 1) {
        s.channels = 1;
        s.rate = 48000;
        s.fmt = AV_SAMPLE_FMT_FLT;
    }
    return s;
}

TrackJobResult RunTrackJob(const TrackJob& job) {
    TrackJobResult r;
    VarnekHandle h = apiEncoderCreate();
    if (!h) return r;
    const bool video = !job.video_codec.empty();
    apiEncoderSetOutputPath(h, job.path.c_str());
    if (video) {
        apiEncoderSetImageSize(h, kWidth, kHeight);
        apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
        apiEncoderSetOutputSize(h, kWidth, kHeight);
        apiEncoderSetFps(h, job.fps);
        apiEncoderSetVideoCodec(h, job.video_codec.c_str());
        if (job.gop > 0) apiEncoderGetGopSize(h, job.gop);
    }
    if (job.crash_safe_ms > 0) apiEncoderSetCrashSafe(h, job.crash_safe_ms);
    if (job.fast_start) apiEncoderSetFastStart(h, 1);
    // At least one track is required: at() throws on an empty list.
    const TrackSource& t0 = job.tracks.at(0);
    apiEncoderSetAudioSrcContext2(h, t0.channels, t0.rate, t0.fmt);
    apiEncoderSetAudioCodec(h, job.audio_codec.c_str());
    // Track 0 comes from the source context above and keeps number 0; the others get theirs from
    // the add call.
    std::vector<int32_t> number(job.tracks.size(), 0);
    for (size_t k = 0; k < job.tracks.size(); ++k) {
        const TrackSource& t = job.tracks[k];
        if (k > 0) r.added.push_back(apiEncoderAddAudioTrack(h, t.channels, t.rate, t.fmt, &number[k]));
        if (!t.title.empty() || !t.language.empty())
            apiEncoderSetAudioTrackInfo(h, number[k], t.title.empty() ? nullptr : t.title.c_str(),
                                        t.language.empty() ? nullptr : t.language.c_str());
    }
    r.encode = apiEncoderEncode(h);
    r.frames_pushed.assign(job.tracks.size(), 0);
    if (r.encode == VARNEK_OK) {
        const int pictures = static_cast<int>(job.seconds * job.fps);
        std::vector<std::vector<uint8_t>> pcm;
        for (const TrackSource& t : job.tracks)
            pcm.push_back(MakeTone(t.fmt, t.channels, t.rate, job.seconds, t.hz, 0.5));
        // One picture period of PCM per push.
        auto push_pcm = [&](size_t k, int i) {
            const TrackSource& t = job.tracks[k];
            const size_t frame = static_cast<size_t>(t.channels) * av_get_bytes_per_sample(t.fmt);
            // Multiplying before dividing makes each slice start where the previous one ended:
            // 44100 Hz at 24 fps gives 0 to 1837, then 1837 to 3675, with no sample lost to
            // rounding.
            const size_t from = static_cast<size_t>(int64_t{i} * t.rate / job.fps) * frame;
            const size_t to = std::min(pcm[k].size(), static_cast<size_t>(int64_t{i + 1} * t.rate / job.fps) * frame);
            AudioBufferDesc d{pcm[k].data() + from, static_cast<int32_t>(to - from)};
            // Counted whatever the push answers. Each thread touches only its own track's element,
            // so no lock is needed.
            r.frames_pushed[k] += static_cast<int64_t>((to - from) / frame);
            return apiEncoderPushAudioTrack(h, number[k], &d);
        };
        auto push_picture = [&](int i) {
            const std::vector<uint8_t> pic_data = BgraPattern(kWidth, kHeight, i);
            VideoFrameDesc pic{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, const_cast<uint8_t*>(pic_data.data()),
                               static_cast<int32_t>(pic_data.size())};
            return apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / job.fps);
        };
        std::atomic<int32_t> first{VARNEK_OK};
        if (job.threads) {
            std::vector<std::thread> threads;
            for (size_t k = 0; k < job.tracks.size(); ++k)
                threads.emplace_back([&, k] {
                    for (int i = 0; i < pictures; ++i) Note(&first, push_pcm(k, i));
                });
            if (video)
                threads.emplace_back([&] {
                    for (int i = 0; i < pictures; ++i) Note(&first, push_picture(i));
                });
            // Joined before the end marks, so that no push can come after them.
            for (auto& t : threads) t.join();
        } else {
            for (int i = 0; i < pictures; ++i) {
                if (i == job.pause_at) Note(&first, apiEncoderPause(h));
                if (i == job.resume_at) Note(&first, apiEncoderResume(h));
                if (video) Note(&first, push_picture(i));
                for (size_t k = 0; k < job.tracks.size(); ++k)
                    if (static_cast<int>(k) != job.silent_track) Note(&first, push_pcm(k, i));
            }
        }
        if (video) apiEncodePushVideoTrailer(h);
        Note(&first, apiEncodePushAudioTrailer(h));
        r.push = first.load();
        r.done = WaitDone(h);
        r.stats.size = sizeof r.stats;
        apiEncoderGetStats(h, &r.stats);
    }
    apiEncoderClose(h);
    return r;
}

}  // namespace varnek::test
