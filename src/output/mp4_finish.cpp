#include "output/mp4_finish.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/ffmpeg.h"
#include "log/debug_log.h"
#include "output/mp4_inplace.h"
#include "platform/staged_file.h"

namespace varnek {

namespace {

constexpr int kIoBufferBytes = 1 << 16;

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Keys the MP4 demuxer reports from the fragmented file's own brand; the
// muxer writes the regular file's brand itself.
bool IsDemuxerKey(const char* key) {
    return strcmp(key, "major_brand") == 0 || strcmp(key, "minor_version") == 0 ||
           strcmp(key, "compatible_brands") == 0;
}

// The finished file's I/O: a staged file (platform/staged_file.h) in the
// output's directory, written through the caller's calls, so that a kill
// during the finishing leaves nothing behind where the file system has
// unnamed files, and a failure leaves the fragmented file at the path.
int StagedWrite(void* opaque, uint8_t* data, int size) {
    const int err = static_cast<StagedFile*>(opaque)->Write(data, static_cast<size_t>(size));
    return err == 0 ? size : AVERROR(err);
}

int64_t StagedSeek(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<StagedFile*>(opaque)->fd();
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

struct AvioDeleter {
    void operator()(AVIOContext* pb) const {
        // libavformat may have replaced the buffer it was given, so the current one is freed
        // through pb, and before the context that points to it.
        if (pb) av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

struct OutputFreer {
    void operator()(AVFormatContext* oc) const { avformat_free_context(oc); }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFreer>;

// A call of the finishing that failed: the value, the call and its code
// beside, for the step's caller to name the step.
int32_t Refused(const char* name, int code, const char** call, int* av_error) {
    *call = name;
    *av_error = code;
    return VARNEK_ERR_CRASH_SAFE_NOT_FINISHED;
}

FinishResult Failed(FinishStep step, const char* call, int av_error, const std::string& path) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(av_error, text, sizeof text);
    DebugLogf("crash safe: finishing %s failed at %s, %s: %s; the fragmented file stays", path.c_str(),
              FinishStepName(step), call, text);
    FinishResult r;
    r.value = VARNEK_ERR_CRASH_SAFE_NOT_FINISHED;
    r.failed = step;
    r.call = call;
    r.av_error = av_error;
    return r;
}

// A tag the output muxer knows for the codec stays; another one would be refused.
uint32_t TagFor(const AVOutputFormat* ofmt, const AVCodecParameters* par) {
    if (!par->codec_tag || !ofmt->codec_tag) return par->codec_tag;
    unsigned int known = 0;
    // Kept if the muxer's table maps the tag to this same codec, or has no tag for the codec at
    // all. Otherwise 0 is returned and the muxer picks its own.
    if (av_codec_get_id(ofmt->codec_tag, par->codec_tag) == par->codec_id ||
        !av_codec_get_tag2(ofmt->codec_tag, par->codec_id, &known))
        return par->codec_tag;
    return 0;
}

int32_t AddStreams(const AVFormatContext* in, AVFormatContext* out, const char** call, int* av_error) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* is = in->streams[i];
        AVStream* os = avformat_new_stream(out, nullptr);
        if (!os) return Refused("avformat_new_stream", AVERROR(ENOMEM), call, av_error);
        int r = avcodec_parameters_copy(os->codecpar, is->codecpar);
        if (r < 0) return Refused("avcodec_parameters_copy", r, call, av_error);
        os->codecpar->codec_tag = TagFor(out->oformat, is->codecpar);
        os->time_base = is->time_base;
        os->sample_aspect_ratio = is->codecpar->sample_aspect_ratio;
        os->disposition = is->disposition;
        os->avg_frame_rate = is->avg_frame_rate;
        r = av_dict_copy(&os->metadata, is->metadata, 0);
        if (r < 0) return Refused("av_dict_copy", r, call, av_error);
        for (int s = 0; s < is->nb_side_data; ++s) {
            const AVPacketSideData& sd = is->side_data[s];
            uint8_t* copy = av_stream_new_side_data(os, sd.type, sd.size);
            if (!copy) return Refused("av_stream_new_side_data", AVERROR(ENOMEM), call, av_error);
            memcpy(copy, sd.data, sd.size);
        }
    }
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (IsDemuxerKey(e->key)) continue;
        const int r = av_dict_set(&out->metadata, e->key, e->value, 0);
        if (r < 0) return Refused("av_dict_set", r, call, av_error);
    }
    return kOk;
}

// Packets read ahead of the header, written first.
using AheadPackets = std::deque<PacketPtr>;
constexpr size_t kMostPacketsAhead = 4096;

bool FrameSizeUnknown(const AVStream* st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->frame_size <= 0 &&
           st->codecpar->sample_rate > 0;
}

// A fragmented file's index says nothing of an audio stream's frame size, and
// the muxer wants it in the regular file's header; the stream's first packet
// carries it as its duration, or, where the demuxer leaves that out, the step
// to the second one. Reading stops once every such stream has it (or at a
// bound, leaving the size unknown as before).
int32_t LearnFrameSizes(AVFormatContext* in, AheadPackets* ahead, const char** call, int* av_error) {
    std::vector<int64_t> first_dts(in->nb_streams, AV_NOPTS_VALUE);
    size_t unknown = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) unknown += FrameSizeUnknown(in->streams[i]);
    while (unknown > 0 && ahead->size() < kMostPacketsAhead) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt) return Refused("av_packet_alloc", AVERROR(ENOMEM), call, av_error);
        const int r = av_read_frame(in, pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) return Refused("av_read_frame", r, call, av_error);
        AVStream* st = in->streams[pkt->stream_index];
        if (FrameSizeUnknown(st)) {
            int64_t step = pkt->duration;
            if (step <= 0 && first_dts[st->index] != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
                step = pkt->dts - first_dts[st->index];
            if (first_dts[st->index] == AV_NOPTS_VALUE) first_dts[st->index] = pkt->dts;
            if (step > 0) {
                st->codecpar->frame_size = static_cast<int>(
                    av_rescale_q(step, st->time_base, AVRational{1, st->codecpar->sample_rate}));
                --unknown;
            }
        }
        ahead->push_back(std::move(pkt));
    }
    return kOk;
}

// Each stream's sample durations as the fragments state them, and how many
// of its packets were written. libavformat reads a fragmented track's last
// sample with a duration of its own making (a full AAC frame for a short
// last one), so the regular file's track would come out longer than a plain
// recording's; the fragments' own durations replace what it reads.
struct FragmentDurations {
    std::vector<std::vector<uint32_t>> per_stream;  // empty: as read
    std::vector<size_t> written;

    void Load(const std::string& path, const AVFormatContext* in) {
        std::map<uint32_t, std::vector<uint32_t>> by_track;
        if (!ReadFragmentDurations(path, &by_track)) return;
        per_stream.resize(in->nb_streams);
        written.assign(in->nb_streams, 0);
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const auto it = by_track.find(static_cast<uint32_t>(in->streams[i]->id));
            if (it != by_track.end()) per_stream[i] = std::move(it->second);
        }
    }
    // The stream's time base is its track's time scale, the unit of the fragments.
    void Apply(AVPacket* pkt) {
        const auto s = static_cast<size_t>(pkt->stream_index);
        if (s >= per_stream.size()) return;
        const size_t n = written[s]++;
        if (n < per_stream[s].size()) pkt->duration = per_stream[s][n];
    }
};

// The packet into the regular file: av_interleaved_write_frame's own code.
int WritePacket(const AVFormatContext* in, AVFormatContext* out, AVPacket* pkt, FragmentDurations* durations) {
    const AVStream* is = in->streams[pkt->stream_index];
    const AVStream* os = out->streams[pkt->stream_index];
    durations->Apply(pkt);
    av_packet_rescale_ts(pkt, is->time_base, os->time_base);
    pkt->pos = -1;
    const int r = av_interleaved_write_frame(out, pkt);
    av_packet_unref(pkt);
    return r;
}

// Every packet as read: no time stamp is shifted or rebuilt.
int32_t CopyPackets(AVFormatContext* in, AVFormatContext* out, AheadPackets* ahead, FragmentDurations* durations,
                    const char** call, int* av_error) {
    constexpr const char* kWrite = "av_interleaved_write_frame";
    for (; !ahead->empty(); ahead->pop_front()) {
        const int r = WritePacket(in, out, ahead->front().get(), durations);
        if (r < 0) return Refused(kWrite, r, call, av_error);
    }
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return Refused("av_packet_alloc", AVERROR(ENOMEM), call, av_error);
    for (;;) {
        int r = av_read_frame(in, pkt.get());
        if (r == AVERROR_EOF) return kOk;
        if (r < 0) return Refused("av_read_frame", r, call, av_error);
        r = WritePacket(in, out, pkt.get(), durations);
        if (r < 0) return Refused(kWrite, r, call, av_error);
    }
}

}  // namespace

const FinishIo& SystemFinishIo() { return SystemStagedFileIo(); }

const char* FinishStepName(FinishStep step) {
    switch (step) {
        case FinishStep::kNone: return "none";
        case FinishStep::kOpenInput: return "open input";
        case FinishStep::kCreateTemp: return "create temporary file";
        case FinishStep::kOpenOutput: return "open output";
        case FinishStep::kCopy: return "copy";
        case FinishStep::kSync: return "sync";
        case FinishStep::kRename: return "rename";
        case FinishStep::kLastSync: return "last sync";
    }
    return "unknown";
}

FinishResult FinishFragmentedMp4(const std::string& path, const char* muxer, const FinishIo& io) {
    AVFormatContext* raw_in = nullptr;
    // "file:": a colon in the name is no protocol.
    int r = avformat_open_input(&raw_in, ("file:" + path).c_str(), nullptr, nullptr);
    if (r < 0) return Failed(FinishStep::kOpenInput, "avformat_open_input", r, path);
    InputPtr in(raw_in);
    if (in->nb_streams == 0) return Failed(FinishStep::kOpenInput, "no stream", AVERROR_INVALIDDATA, path);

    StagedFile temp(io);
    r = temp.Create(path, "finish");
    if (r != 0) return Failed(FinishStep::kCreateTemp, "open", AVERROR(r), path);

    // The faststart pass reopens the file by its name to read what was
    // written; "file:" keeps a colon in the name from looking like a protocol.
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) return Failed(FinishStep::kOpenOutput, "av_malloc", AVERROR(ENOMEM), path);
    AvioPtr pb(avio_alloc_context(buffer, kIoBufferBytes, 1, &temp, nullptr, StagedWrite, StagedSeek));
    if (!pb) {
        av_free(buffer);
        return Failed(FinishStep::kOpenOutput, "avio_alloc_context", AVERROR(ENOMEM), path);
    }
    // Declared after pb: the context goes first and never outlives its I/O.
    AVFormatContext* raw_out = nullptr;
    r = avformat_alloc_output_context2(&raw_out, nullptr, muxer, ("file:" + temp.name()).c_str());
    if (r < 0 || !raw_out)
        return Failed(FinishStep::kOpenOutput, "avformat_alloc_output_context2", r < 0 ? r : AVERROR(ENOMEM), path);
    OutputPtr out(raw_out);
    out->pb = pb.get();
    out->flags |= AVFMT_FLAG_CUSTOM_IO;

    const char* call = "";
    int av_error = 0;
    AheadPackets ahead;
    if (LearnFrameSizes(in.get(), &ahead, &call, &av_error) != kOk)
        return Failed(FinishStep::kCopy, call, av_error, path);
    if (AddStreams(in.get(), out.get(), &call, &av_error) != kOk)
        return Failed(FinishStep::kOpenOutput, call, av_error, path);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "+faststart", 0);
    r = avformat_write_header(out.get(), &opts);
    av_dict_free(&opts);
    if (r < 0) return Failed(FinishStep::kOpenOutput, "avformat_write_header", r, path);

    FragmentDurations durations;
    durations.Load(path, in.get());
    if (CopyPackets(in.get(), out.get(), &ahead, &durations, &call, &av_error) != kOk)
        return Failed(FinishStep::kCopy, call, av_error, path);
    // The faststart pass runs in the trailer.
    r = av_write_trailer(out.get());
    avio_flush(pb.get());
    if (r < 0) return Failed(FinishStep::kCopy, "av_write_trailer", r, path);
    if (pb->error < 0) return Failed(FinishStep::kCopy, "avio_flush", pb->error, path);
    const int64_t bytes = avio_size(pb.get());

    r = temp.Sync();
    if (r != 0) return Failed(FinishStep::kSync, "fdatasync", AVERROR(r), path);
    StagedFile::PlaceStep placing = StagedFile::PlaceStep::kRename;
    r = temp.Place(&placing);
    if (r != 0)
        return Failed(FinishStep::kRename, placing == StagedFile::PlaceStep::kLink ? "linkat" : "rename", AVERROR(r),
                      path);
    // The rename itself survives a power loss once the directory is on disk.
    (void)temp.SyncFolder();
    FinishResult done;
    done.bytes = bytes;
    return done;
}

}  // namespace varnek
