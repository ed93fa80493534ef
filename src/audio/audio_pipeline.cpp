#include "audio/audio_pipeline.h"

#include "audio/audio_ingest.h"
#include "audio/audio_packet_input.h"
#include "audio/audio_writer.h"
#include "base/result.h"
#include "base/worker_thread.h"
#include "platform/hw_encoder.h"

namespace varnek {

AudioState::~AudioState() {
    Join();
    Release();
}

AVStream* AudioState::Stream() const {
    const AVFormatContext* oc = output.ctx();
    if (!oc) return nullptr;
    if (stream_index_ >= 0)
        return stream_index_ < static_cast<int>(oc->nb_streams) ? oc->streams[stream_index_] : nullptr;
    return track_ == 0 ? output.Stream(AVMEDIA_TYPE_AUDIO) : nullptr;
}

AVChannelLayout LayoutForChannels(int channels, AVCodecID codec) {
    // Six stay the 5.1 with side channels they always were, except for codecs
    // whose bitstream names only the 5.1 with back channels: AAC would need a
    // program config element decoders do not map to a layout, the Vorbis and
    // Opus encoders refuse side channels.
    if (channels == 6 && codec != AV_CODEC_ID_AAC && codec != AV_CODEC_ID_VORBIS && codec != AV_CODEC_ID_OPUS)
        return AV_CHANNEL_LAYOUT_5POINT1;
    // Any other count has FFmpeg's own layout, so that interleaved PCM is
    // read with its real frame size and mixed down as that layout.
    AVChannelLayout layout{};
    if (channels >= 1 && channels <= 8) {
        av_channel_layout_default(&layout, channels);
        return layout;
    }
    return AV_CHANNEL_LAYOUT_STEREO;
}

int32_t AudioState::OpenResampler() {
    swr.reset();
    resampled_in = 0;
    resampled_out = 0;
    pcm_carry_bytes = 0;
    const AVSampleFormat fifo_fmt = FifoSampleFormat(static_cast<AVSampleFormat>(cfg.sample_fmt), cfg.channels);
    if (cfg.src_channels != cfg.channels || cfg.src_sample_rate != cfg.sample_rate ||
        cfg.src_sample_fmt != cfg.sample_fmt) {
        const AVCodec* encoder = FindEncoderByName(cfg.audio_codec);
        AVChannelLayout out_layout = LayoutForChannels(cfg.channels, encoder ? encoder->id : AV_CODEC_ID_NONE);
        AVChannelLayout in_layout = LayoutForChannels(cfg.src_channels);
        SwrContext* s = nullptr;
        int r = swr_alloc_set_opts2(&s, &out_layout, fifo_fmt, cfg.sample_rate,
                                    &in_layout, static_cast<AVSampleFormat>(cfg.src_sample_fmt), cfg.src_sample_rate,
                                    0, nullptr);
        if (r < 0 || !s) return VARNEK_ERR_RESAMPLER_ALLOC;
        swr.reset(s);
        if (swr_init(s) < 0) {
            swr.reset();
            return VARNEK_ERR_RESAMPLER_FORMATS;
        }
    }

    resample_max_samples = kResampleMaxSamples;
    resample_data.Reset();
    int linesize = 0;
    if (av_samples_alloc_array_and_samples(&resample_data.data, &linesize, cfg.channels, kResampleMaxSamples,
                                           fifo_fmt, 0) < 0) {
        resample_data.data = nullptr;
        return VARNEK_ERR_RESAMPLE_BUFFER;
    }
    resample_linesize = linesize;

    if (!pcm.Reset(kFifoBytes)) return VARNEK_ERR_PCM_FIFO;
    return kOk;
}

int32_t AudioState::OpenWriterBuffer() {
    audio_in_buf_size = kWriterBufferBytes;
    audio_in_buf.reset(static_cast<uint8_t*>(av_malloc(kWriterBufferBytes)));
    if (!audio_in_buf) return VARNEK_ERR_AUDIO_ENCODE_BUFFER;
    return kOk;
}

int32_t AudioState::StartWriter() { return StartWorker(&audio_thread, ThreadWriteAudio, this, report.last_error); }

void AudioState::Join() {
    // The writer is joined before the queue it reads is destroyed.
    if (audio_queue.ready) PacketQueueFlush(&audio_queue);
    if (audio_thread.joinable()) audio_thread.join();
    if (audio_queue.ready) PacketQueueDestroy(&audio_queue);
}

void AudioState::Release() {
    audio_in_buf.reset();
    resample_data.Reset();
    swr.reset();
    ns.reset();
}

int32_t AudioPipeline::Push(const AudioBufferDesc* pcm) { return PushAudio(&s_, pcm); }

int32_t AudioPipeline::PushPacket(AVPacket* packet) { return PushAudioPacket(&s_, packet); }

int32_t AudioPipeline::End() { return EndAudioInput(&s_); }

bool AudioPipeline::TakesPcm() const { return AudioTakesPcm(&s_); }

int32_t AudioPipeline::QueueSilence() { return QueueAudioSilence(&s_); }

}  // namespace varnek
