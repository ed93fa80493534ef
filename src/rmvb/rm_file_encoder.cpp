// Audio: the library hands the component no PCM, so when audio is announced
// the file gets an AC-3 track (the rm muxer's own audio codec, 44100 Hz
// stereo) of digital silence, written alongside the video and as long as
// it, rounded up to whole AC-3 frames. The file ends once the video has
// ended and, with audio announced, the audio input has ended too.
//
// Audiences: entries separated by ',' or ';'; the first that starts with a
// number followed by "k" ("56k Dial-up", "256k DSL or Cable", "512k") sets
// the video bit rate to that many kbit/s (8..20000). Picture quality: a
// number 1..31 encodes every picture with that fixed quantiser; otherwise,
// ignoring case, "sharpest" keeps the quantiser at 8 or finer (the rate may
// overshoot), "slide" (slide show) at 4 or finer, "smoothest" at 4 or
// coarser (spends fewer bits per picture), "normal" leaves the encoder's
// range. Anything else is ignored; the texts are only compared, never
// passed on.
#include "rmvb/rm_file_encoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>

#include "base/result.h"
#include "output/send_receive.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace varnek {

namespace {

constexpr size_t kQueueDepth = 8;
constexpr size_t kQueueBytes = 64u << 20;  // ahead of the encoder, at most
constexpr uint32_t kMaxInputSide = 8192;
constexpr size_t kMaxText = 256;
constexpr int kAudioRate = 44100;
constexpr int64_t kAudioBitRate = 64000;

std::string Lower(const char* text) {
    std::string s(text, strnlen(text, kMaxText));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void ApplyAudiences(const char* text, RmVideoSettings* s) {
    if (!text) return;
    const std::string t = Lower(text);
    size_t i = 0;
    while (i < t.size()) {
        const size_t end = std::min(t.find_first_of(",;", i), t.size());
        size_t p = i;
        while (p < end && t[p] == ' ') ++p;
        int64_t kbps = 0;
        size_t digits = 0;
        while (p < end && std::isdigit(static_cast<unsigned char>(t[p])) && digits < 6) {
            kbps = kbps * 10 + (t[p] - '0');
            ++p;
            ++digits;
        }
        while (p < end && t[p] == ' ') ++p;
        if (digits > 0 && p < end && t[p] == 'k' && kbps >= 8 && kbps <= 20000) {
            s->bit_rate = kbps * 1000;
            return;
        }
        i = end + 1;
    }
}

void ApplyPictureQuality(const char* text, RmVideoSettings* s) {
    if (!text) return;
    const std::string t = Lower(text);
    if (!t.empty() && t.size() <= 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int q = std::stoi(t);
        if (q >= 1 && q <= 31) s->fixed_q = q;
        return;
    }
    if (t.find("sharpest") != std::string::npos) {
        s->qmin = 2;
        s->qmax = 8;
    } else if (t.find("slide") != std::string::npos) {
        s->qmin = 2;
        s->qmax = 4;
    } else if (t.find("smoothest") != std::string::npos) {
        s->qmin = 4;
        s->qmax = 31;
    } else if (t.find("normal") != std::string::npos) {
        s->qmin = 2;
        s->qmax = 31;
    }
}

int RmFitSide(int64_t side) {
    const int64_t fitted = side / 4 * 4;
    return static_cast<int>(std::clamp<int64_t>(fitted, 4, kRmMaxSide));
}

size_t RmPictureBytes(uint32_t width, uint32_t height) {
    return size_t{width} * 4 * height + AV_INPUT_BUFFER_PADDING_SIZE;
}

bool RmScalePicture(SwsContext** sws, const uint8_t* bgra, int width, int height, AVFrame* yuv) {
    *sws = sws_getCachedContext(*sws, width, height, AV_PIX_FMT_BGRA, yuv->width, yuv->height, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!*sws) return false;
    const uint8_t* src[1] = {bgra};
    const int src_stride[1] = {width * 4};
    return sws_scale(*sws, src, src_stride, 0, height, yuv->data, yuv->linesize) > 0;
}

RmFileEncoder::RmFileEncoder() = default;

RmFileEncoder::~RmFileEncoder() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

// Setters: host thread, before Encode; take mutex_.
int RmFileEncoder::SetOutputPath(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || !path || !*path) return VARNEK_ERR_RMVB_SETTING;
    path_.assign(path, strnlen(path, 4096));
    return kOk;
}

int RmFileEncoder::SetVideoSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || width <= 0 || height <= 0) return VARNEK_ERR_RMVB_SETTING;
    req_width_ = RmFitSide(width);
    req_height_ = RmFitSide(height);
    return kOk;
}

// Rates outside 1..1000 keep the default of 25.
void RmFileEncoder::SetVideoFps(float fps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ && std::isfinite(fps) && fps >= 1.0f && fps <= 1000.0f) fps_ = fps;
}

void RmFileEncoder::SetAudiences(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) ApplyAudiences(text, &settings_);
}

void RmFileEncoder::SetPictureQuality(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) ApplyPictureQuality(text, &settings_);
}

// Host thread; takes mutex_ and starts the encode thread.
int RmFileEncoder::Encode(int audio, RmvbCallback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return VARNEK_ERR_RMVB_SETTING;
        started_ = true;
        audio_ = audio != 0;
        callback_ = callback;
        if (path_.empty()) {
            failed_ = done_ = true;
            return VARNEK_ERR_RMVB_SETTING;
        }
    }
    try {
        thread_ = std::thread(&RmFileEncoder::Run, this);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = done_ = true;
        return VARNEK_ERR_RMVB_WRITE;
    }
    return kOk;
}

// Host threads; copies without the lock, then waits under mutex_ for room.
int RmFileEncoder::PushVideoRGBData(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return VARNEK_ERR_RMVB_WRITE;
        if (!started_ || video_flushed_ || stopped_) return VARNEK_ERR_RMVB_NOT_ENCODING;
    }
    if (!data || width == 0 || height == 0 || width > kMaxInputSide || height > kMaxInputSide ||
        stride < width * 4)
        return VARNEK_ERR_RMVB_PICTURE;

    Picture pic;
    pic.width = static_cast<int>(width);
    pic.height = static_cast<int>(height);
    const size_t row = size_t{width} * 4;
    try {
        pic.bgra.resize(RmPictureBytes(width, height));
    } catch (const std::bad_alloc&) {
        return VARNEK_ERR_RMVB_PICTURE_ALLOC;
    }
    for (uint32_t y = 0; y < height; ++y) memcpy(pic.bgra.data() + y * row, data + size_t{y} * stride, row);

    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
        return stopped_ || failed_ || video_flushed_ || queue_.empty() ||
               (queue_.size() < kQueueDepth && queued_bytes_ + pic.bgra.size() <= kQueueBytes);
    });
    if (failed_) return VARNEK_ERR_RMVB_WRITE;
    if (stopped_ || video_flushed_) return VARNEK_ERR_RMVB_NOT_ENCODING;
    queued_bytes_ += pic.bgra.size();
    queue_.push_back(std::move(pic));
    cv_.notify_all();
    return kOk;
}

// Host threads; takes mutex_.
void RmFileEncoder::FlushVideo() {
    std::lock_guard<std::mutex> lock(mutex_);
    video_flushed_ = true;
    cv_.notify_all();
}

// Host threads; takes mutex_.
void RmFileEncoder::FlushAudio() {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_flushed_ = true;
    cv_.notify_all();
}

// Host threads; takes mutex_.
int RmFileEncoder::DetectEncodeDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ ? 1 : 0;
}

// Host threads and the destructor; takes mutex_.
void RmFileEncoder::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
}

// Encode thread. Path, size, rate and settings are fixed once started_ is set.
void RmFileEncoder::Run() {
    bool ok = true;
    for (;;) {
        Picture pic;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] {
                return stopped_ || !queue_.empty() || (video_flushed_ && (!audio_ || audio_flushed_));
            });
            if (stopped_ || queue_.empty()) break;
            pic = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= pic.bgra.size();
        }
        cv_.notify_all();
        if ((!oc_ && Open(pic.width, pic.height) != kOk) || EncodePicture(pic) != kOk) {
            ok = false;
            break;
        }
    }
    {
        // Pictures still queued after a stop or a failure are not written.
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        queued_bytes_ = 0;
        if (!ok) failed_ = true;
    }
    cv_.notify_all();
    const int32_t result = Finish();
    // Reported before done_, so that a host seeing the end has had the report.
    Report(ok && result == kOk ? 1 : VARNEK_ERR_RMVB_WRITE);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result != kOk) failed_ = true;
        done_ = true;
    }
    cv_.notify_all();
}

// Encode thread: says in FFmpeg's log what ended the file, as the library
// reads no more than the component's answers.
int32_t RmFileEncoder::Failure(const char* step, int av_error) const {
    char words[AV_ERROR_MAX_STRING_SIZE] = "failed";
    if (av_error < 0) av_strerror(av_error, words, sizeof words);
    av_log(nullptr, AV_LOG_ERROR, "RealMedia component: %s: %s\n", step, words);
    return VARNEK_ERR_RMVB_WRITE;
}

int32_t RmFileEncoder::Open(int src_width, int src_height) {
    const int width = req_width_ > 0 ? req_width_ : RmFitSide(src_width);
    const int height = req_height_ > 0 ? req_height_ : RmFitSide(src_height);

    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, "rm", path_.c_str());
    if (r < 0 || !raw) return Failure("avformat_alloc_output_context2", r);
    oc_.reset(raw);

    const AVCodec* vcodec = avcodec_find_encoder(AV_CODEC_ID_RV20);
    if (!vcodec) return Failure("no rv20 encoder", AVERROR_ENCODER_NOT_FOUND);
    video_.ctx.reset(avcodec_alloc_context3(vcodec));
    video_.st = avformat_new_stream(oc_.get(), nullptr);
    if (!video_.ctx || !video_.st) return Failure("video stream", AVERROR(ENOMEM));
    AVCodecContext* v = video_.ctx.get();
    const AVRational rate = av_d2q(fps_, 65535);
    v->width = width;
    v->height = height;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->framerate = rate;
    v->time_base = av_inv_q(rate);
    v->gop_size = std::max(1, static_cast<int>(std::lround(fps_ * 2)));  // a key frame every two seconds
    v->max_b_frames = 0;
    v->bit_rate = settings_.bit_rate;
    v->qmin = settings_.qmin;
    v->qmax = settings_.qmax;
    if (settings_.fixed_q > 0) {
        v->flags |= AV_CODEC_FLAG_QSCALE;
        v->global_quality = settings_.fixed_q * FF_QP2LAMBDA;
    }
    if ((r = avcodec_open2(v, vcodec, nullptr)) < 0) return Failure("video encoder rv20, avcodec_open2", r);
    if ((r = avcodec_parameters_from_context(video_.st->codecpar, v)) < 0) return Failure("video stream parameters", r);
    // The rm muxer takes the frame rate from the stream's time base.
    video_.st->time_base = v->time_base;
    video_.st->avg_frame_rate = rate;

    if (audio_) {
        const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_AC3);
        if (!acodec) return Failure("no ac3 encoder", AVERROR_ENCODER_NOT_FOUND);
        audio_out_.ctx.reset(avcodec_alloc_context3(acodec));
        audio_out_.st = avformat_new_stream(oc_.get(), nullptr);
        if (!audio_out_.ctx || !audio_out_.st) return Failure("audio stream", AVERROR(ENOMEM));
        AVCodecContext* a = audio_out_.ctx.get();
        a->sample_rate = kAudioRate;
        a->sample_fmt = AV_SAMPLE_FMT_FLTP;
        a->bit_rate = kAudioBitRate;
        a->time_base = AVRational{1, kAudioRate};
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if ((r = av_channel_layout_copy(&a->ch_layout, &stereo)) < 0) return Failure("audio layout", r);
        if ((r = avcodec_open2(a, acodec, nullptr)) < 0) return Failure("audio encoder ac3, avcodec_open2", r);
        if ((r = avcodec_parameters_from_context(audio_out_.st->codecpar, a)) < 0)
            return Failure("audio stream parameters", r);
        audio_out_.st->time_base = a->time_base;

        silence_.reset(av_frame_alloc());
        if (!silence_) return Failure("silence frame", AVERROR(ENOMEM));
        silence_->nb_samples = a->frame_size;
        silence_->format = a->sample_fmt;
        silence_->sample_rate = a->sample_rate;
        if ((r = av_channel_layout_copy(&silence_->ch_layout, &a->ch_layout)) < 0) return Failure("silence layout", r);
        if ((r = av_frame_get_buffer(silence_.get(), 0)) < 0) return Failure("silence frame", r);
        av_samples_set_silence(silence_->extended_data, 0, silence_->nb_samples, a->ch_layout.nb_channels,
                               a->sample_fmt);
    }

    yuv_.reset(av_frame_alloc());
    pkt_.reset(av_packet_alloc());
    if (!yuv_ || !pkt_) return Failure("picture or packet", AVERROR(ENOMEM));
    yuv_->width = width;
    yuv_->height = height;
    yuv_->format = AV_PIX_FMT_YUV420P;
    if ((r = av_frame_get_buffer(yuv_.get(), 0)) < 0) return Failure("picture", r);

    if ((r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0) return Failure("avio_open", r);
    if ((r = avformat_write_header(oc_.get(), nullptr)) < 0) return Failure("avformat_write_header", r);
    header_written_ = true;
    return kOk;
}

int32_t RmFileEncoder::EncodePicture(const Picture& pic) {
    AVCodecContext* v = video_.ctx.get();
    // The encoder may still hold the previous picture.
    const int r = av_frame_make_writable(yuv_.get());
    if (r < 0) return Failure("av_frame_make_writable", r);
    SwsContext* sws = sws_.release();
    const bool scaled = RmScalePicture(&sws, pic.bgra.data(), pic.width, pic.height, yuv_.get());
    sws_.reset(sws);
    if (!scaled) return Failure("scaling the picture", AVERROR(EINVAL));
    yuv_->pts = frames_;
    if (settings_.fixed_q > 0) yuv_->quality = v->global_quality;
    int32_t sent = SendAndWrite(video_, yuv_.get());
    if (sent != kOk) return sent;
    ++frames_;
    if (audio_ && (sent = WriteSilenceUntil(frames_)) != kOk) return sent;
    Report(0);
    return kOk;
}

int32_t RmFileEncoder::WriteSilenceUntil(int64_t video_frames) {
    const int64_t target = av_rescale_q(video_frames, video_.ctx->time_base, AVRational{1, kAudioRate});
    while (audio_samples_ < target) {
        silence_->pts = audio_samples_;
        const int32_t sent = SendAndWrite(audio_out_, silence_.get());
        if (sent != kOk) return sent;
        audio_samples_ += silence_->nb_samples;
    }
    return kOk;
}

// One frame, or null to drain, and every packet that comes out of it.
int32_t RmFileEncoder::SendAndWrite(OutStream& os, const AVFrame* frame) {
    AVCodecContext* ctx = os.ctx.get();
    int av_error = 0;
    const int32_t r =
        SendAndReceive(ctx, frame, pkt_.get(), VARNEK_ERR_RMVB_WRITE, &av_error, [&](AVPacket* pkt, int* error) {
            if (pkt->duration == 0 && ctx->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
            av_packet_rescale_ts(pkt, ctx->time_base, os.st->time_base);
            pkt->stream_index = os.st->index;
            *error = av_interleaved_write_frame(oc_.get(), pkt);
            return *error < 0 ? VARNEK_ERR_RMVB_WRITE : kOk;
        });
    if (r == kOk) return kOk;
    return Failure(ctx->codec_type == AVMEDIA_TYPE_VIDEO ? "video encoding or its write" : "audio encoding or its write",
                   av_error);
}

// Encode thread: drains the encoders and closes the file, also after a
// failure, so that whatever was written stays readable.
int32_t RmFileEncoder::Finish() {
    int32_t result = kOk;
    bool failed_before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_before = failed_;
    }
    // With a size given the file exists even when no picture came.
    if (!oc_ && !failed_before && req_width_ > 0) result = Open(req_width_, req_height_);
    if (oc_ && header_written_) {
        if (result == kOk && !failed_before) {
            result = SendAndWrite(video_, nullptr);
            if (result == kOk && audio_) result = WriteSilenceUntil(frames_);
            if (result == kOk && audio_) result = SendAndWrite(audio_out_, nullptr);
        }
        const int r = av_write_trailer(oc_.get());
        if (r < 0) result = Failure("av_write_trailer", r);
    }
    oc_.reset();
    return result == kOk && !failed_before ? kOk : VARNEK_ERR_RMVB_WRITE;
}

void RmFileEncoder::Report(int state) {
    if (callback_) callback_(state, av_rescale_q(frames_, video_.ctx ? video_.ctx->time_base : AVRational{1, 25},
                                                 AVRational{1, 1000}),
                             static_cast<uint32_t>(frames_));
}

}  // namespace varnek
