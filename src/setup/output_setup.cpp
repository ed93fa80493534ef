// Output container: muxer choice, output context, metadata, streams, file.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "output/container_carry.h"
#include "platform/codepage.h"
#include "setup/setup.h"

namespace varnek {

namespace {

// Room for the longest path the setter takes, converted: one 8-bit
// character never takes more than 4 UTF-8 bytes.
constexpr int32_t kPathBufferBytes = 4 * (sizeof(EncoderConfig::output_path) - 1) + 1;
constexpr size_t kMetadataBufferBytes = 10240;
constexpr int kMaxDelayUs = 700000;

void Checkpoint(int line) { DebugLogf(trace::kOutputFileStep, line); }

struct MuxerRule {
    const char* text;
    const char* muxer;
};
// Extensions FFmpeg cannot guess a muxer from (or guesses differently).
constexpr MuxerRule kMuxerRules[] = {
    {".dat", "mpeg"}, {".f4v", "flv"},  {".mtv", "amv"},  {".m4r", "mp4"},
    {".m4b", "mp4"},  {".divx", "avi"}, {".xvid", "avi"}, {".qlv", "mp4"},
};

// Needs the allocated context, whose dictionary it fills. av_dict_set copies key and text, so the
// local string may end with each round.
void WriteMetadata(EncoderInstance* inst) {
    const struct {
        const uint16_t* units;
        const char* key;
    } rows[] = {
        {inst->snapshot.metadata.title, "title"},
        {inst->snapshot.metadata.artist, "artist"},
        {inst->snapshot.metadata.copyright, "copyright"},
        {inst->snapshot.metadata.comment, "comment"},
        {inst->snapshot.metadata.album, "album"},
        {inst->snapshot.metadata.genre, "genre"},
        {inst->snapshot.metadata.description, "description"},
    };
    for (const auto& row : rows) {
        if (row.units[0] == 0) continue;
        std::string text = Utf16ToUtf8(row.units, VARNEK_METADATA_UNITS);
        if (text.size() >= kMetadataBufferBytes) text.resize(kMetadataBufferBytes - 1);
        av_dict_set(&inst->output.ctx()->metadata, row.key, text.c_str(), 0);
    }
}

// A stream whose codec the muxer cannot store would give a file that nothing
// decodes, or fail only when the header is written. An encoded stream must be
// one the muxer says it stores, unless it cannot tell; a copy keeps its
// source's tag, which the muxer's table may lack. Either must be one the
// library knows to read back.
int32_t CheckStreamCodecs(EncoderInstance* inst) {
    const AVFormatContext* oc = inst->output.ctx();
    for (const StreamEncoder& se : inst->output.Encoders()) {
        if (se.stream_index < 0 || se.stream_index >= static_cast<int>(oc->nb_streams)) continue;
        const AVCodecParameters* par = oc->streams[se.stream_index]->codecpar;
        const AVCodecID id = par->codec_id;
        const bool copy = se.codec_name.empty();
        const int format = copy || !se.ctx ? par->format : static_cast<int>(se.ctx->pix_fmt);
        if (ContainerTakes(oc, par->codec_type, id, format, copy)) continue;
        const std::string codec = copy ? std::string("copy of ") + avcodec_get_name(id) : se.codec_name;
        DebugLogf("InitOutputFile container:%s cannot store codec:%s", oc->oformat->name, codec.c_str());
        char what[160];
        snprintf(what, sizeof what, "%s muxer, %s: the stream would not read back as %s", oc->oformat->name,
                 codec.c_str(), avcodec_get_name(id));
        return inst->report.last_error.Fail("apiEncoderEncode", VARNEK_ERR_CONTAINER_CODEC, what);
    }
    return kOk;
}

}  // namespace

int32_t InitOutputFile(EncoderInstance* inst) {
    std::vector<char> path_buffer(kPathBufferBytes);
    char* path_utf8 = path_buffer.data();
    Checkpoint(1608);

    std::string lower(inst->snapshot.output_path);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t dot = lower.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        // A dot inside a folder name can leave a long tail: cut it to the field.
        snprintf(inst->extension, sizeof inst->extension, "%s", lower.c_str() + dot);
    }
    const std::string rule_text = (dot != std::string::npos && dot != 0) ? std::string(inst->extension) : lower;

    if (!inst->snapshot.format_name[0]) {
        for (const auto& rule : kMuxerRules) {
            if (rule_text.find(rule.text) != std::string::npos) {
                snprintf(inst->snapshot.format_name, sizeof inst->snapshot.format_name, "%s", rule.muxer);
                break;
            }
        }
    }

    Checkpoint(1655);
    int32_t size = kPathBufferBytes;
    if (AnsiToUtf8(inst->snapshot.output_path, path_utf8, &size) == 0) {
        inst->report.last_error.Record("apiEncoderEncode", VARNEK_ERR_OUTPUT_CONTEXT, 0,
                                       "output path is not text of the locale's character set");
        return VARNEK_ERR_OUTPUT_CONTEXT;
    }

    int av_error = 0;
    const int32_t made = inst->output.Allocate(inst->snapshot.format_name[0] ? inst->snapshot.format_name : nullptr,
                                               path_utf8, &av_error);
    inst->output.BindReport(&inst->report, &inst->running);
    Checkpoint(1662);
    if (made != kOk) {
        inst->report.last_error.Record("apiEncoderEncode", made, av_error,
                                       "output context for \"%s\", avformat_alloc_output_context2", path_utf8);
        return made;
    }

    WriteMetadata(inst);

    Checkpoint(1717);
    if (inst->snapshot.has_video == 1) {
        int32_t v = NewVideoStream(inst);
        if (v < 1) return v;
    }
    Checkpoint(1727);
    if (inst->snapshot.has_audio == 1) {
        int32_t a = NewAudioStream(inst);
        if (a < 1) return a;
    }
    for (int k = 1; k < kMaxAudioTracks; ++k) {
        if (!inst->Track(k)) continue;
        const int32_t t = NewAudioStream(inst, k);
        // A track needs the encoder track 0 found.
        if (t != kOk) return t == VARNEK_ERR_NO_AUDIO_ENCODER ? VARNEK_ERR_NO_AUDIO_STREAM : t;
    }
    const int32_t storable = CheckStreamCodecs(inst);
    if (storable != kOk) return storable;

    Checkpoint(1737);
    const AVOutputFormat* ofmt = inst->output.ctx()->oformat;
    const char* url = inst->output.ctx()->url ? inst->output.ctx()->url : "";
    if ((ofmt->flags & AVFMT_NEEDNUMBER) && av_filename_number_test(url) == 0) return VARNEK_ERR_NEEDS_FRAME_NUMBER;

    Checkpoint(1746);
    AVFormatContext* oc = inst->output.ctx();
    if (inst->snapshot.buffer_only == 1 && !(ofmt->flags & AVFMT_NOFILE)) {
        int av_error = 0;
        const int32_t r = inst->output.OpenDiscardingSink(&av_error);
        if (r != kOk) return inst->report.last_error.Fail("apiEncoderEncode", r, "replay sink", av_error);
    } else if (!(ofmt->flags & AVFMT_NOFILE)) {
        // Only a file this start creates is removed when the start fails; one
        // that was there before stays as it was until the header is written.
        int av_error = 0;
        const int32_t r = inst->output.OpenFile(url, &oc->interrupt_callback, &av_error);
        if (r != kOk) {
            inst->report.last_error.Record("apiEncoderEncode", r, av_error, "output file \"%s\", avio_open2",
                                           path_utf8);
            return r;
        }
    }
    Checkpoint(1756);
    inst->output.ctx()->max_delay = kMaxDelayUs;
    return kOk;
}

}  // namespace varnek
