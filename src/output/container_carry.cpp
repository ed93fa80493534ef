// Which codecs a container writes so that they read back, beyond what the
// muxer itself says: the muxers that cannot tell (no tag table, no query)
// take any codec, and a few with a tag table write one that reads back as
// another codec or not at all.

#include "output/container_carry.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace varnek {

namespace {

constexpr AVCodecID kEnd = AV_CODEC_ID_NONE;

bool Listed(const AVCodecID* list, AVCodecID id) {
    for (; *list != kEnd; ++list)
        if (*list == id) return true;
    return false;
}

bool Named(const char* muxer, const char* const* names) {
    for (; *names; ++names)
        if (strcmp(muxer, *names) == 0) return true;
    return false;
}

// MPEG program streams give every video stream one stream id, and readers
// find only these codecs behind it; the muxer checks the audio itself.
constexpr const char* kProgramStream[] = {"mpeg", "vcd", "vob", "svcd", "dvd", nullptr};
constexpr AVCodecID kProgramStreamVideo[] = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
                                             AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, kEnd};

// The elementary stream muxers write the bare packets: a reader finds the
// codec only from the bytes, which these codecs frame recognisably.
constexpr const char* kRawAudio[] = {"ac3", "eac3", "dts", "mp2", "gsm", "adx", nullptr};
constexpr AVCodecID kFramedAudio[] = {AV_CODEC_ID_AC3,  AV_CODEC_ID_EAC3,      AV_CODEC_ID_MP2,     AV_CODEC_ID_MP3,
                                      AV_CODEC_ID_FLAC, AV_CODEC_ID_ADPCM_ADX, AV_CODEC_ID_WAVPACK, kEnd};
// SBC readers take MPEG layer 2 and FLAC for their own.
constexpr AVCodecID kFramedAudioInSbc[] = {AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_MP3, AV_CODEC_ID_ADPCM_ADX,
                                           AV_CODEC_ID_WAVPACK, kEnd};
constexpr const char* kRawMpegVideo[] = {"h264", "hevc", nullptr};
constexpr AVCodecID kFramedMpegVideo[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG1VIDEO,
                                          AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, kEnd};
// These extensions leave the reader free to find a picture format too.
constexpr const char* kRawVideo[] = {"mpeg1video", "mpeg2video", "mjpeg", "vc1", nullptr};
constexpr AVCodecID kFramedVideo[] = {
    AV_CODEC_ID_H264,     AV_CODEC_ID_HEVC,    AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
    AV_CODEC_ID_AV1,      AV_CODEC_ID_DIRAC,   AV_CODEC_ID_H261,       AV_CODEC_ID_H263,       AV_CODEC_ID_MJPEG,
    AV_CODEC_ID_JPEG2000, AV_CODEC_ID_JPEGLS,  AV_CODEC_ID_JPEGXL,     AV_CODEC_ID_PNG,        AV_CODEC_ID_GIF,
    AV_CODEC_ID_BMP,      AV_CODEC_ID_DPX,     AV_CODEC_ID_EXR,        AV_CODEC_ID_TIFF,       AV_CODEC_ID_WEBP,
    AV_CODEC_ID_PBM,      AV_CODEC_ID_PGM,     AV_CODEC_ID_PPM,        AV_CODEC_ID_PFM,        AV_CODEC_ID_PHM,
    AV_CODEC_ID_PCX,      AV_CODEC_ID_QOI,     AV_CODEC_ID_SGI,        AV_CODEC_ID_SUNRAST,    AV_CODEC_ID_XBM,
    AV_CODEC_ID_XWD,      AV_CODEC_ID_VC1,     kEnd};
constexpr AVCodecID kAv1[] = {AV_CODEC_ID_AV1, kEnd};
// MP3 and FLAC files keep a video stream's first picture as the cover, in
// the picture formats of ID3; of any other codec they keep nothing.
constexpr const char* kCoverOnly[] = {"mp3", "flac", nullptr};
constexpr AVCodecID kCoverPictures[] = {AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG,  AV_CODEC_ID_BMP,
                                        AV_CODEC_ID_GIF,   AV_CODEC_ID_TIFF, AV_CODEC_ID_WEBP, kEnd};

// Ogg maps these codecs only, and refuses any other when the header is
// written, after the file exists.
constexpr const char* kOgg[] = {"ogg", "ogv", "oga", "spx", "opus", nullptr};
constexpr AVCodecID kOggCodecs[] = {AV_CODEC_ID_VORBIS, AV_CODEC_ID_THEORA, AV_CODEC_ID_SPEEX,
                                    AV_CODEC_ID_FLAC,   AV_CODEC_ID_OPUS,   AV_CODEC_ID_VP8, kEnd};

// Raw pictures in QuickTime: the layouts it has a tag for; any other (the
// planar YUV an encoded raw stream gets) reads back as another layout.
constexpr AVPixelFormat kMovRawLayouts[] = {
    AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUYV422,  AV_PIX_FMT_RGB24,    AV_PIX_FMT_BGR24, AV_PIX_FMT_ARGB,
    AV_PIX_FMT_BGRA,    AV_PIX_FMT_RGBA,     AV_PIX_FMT_ABGR,     AV_PIX_FMT_RGB555BE, AV_PIX_FMT_RGB565BE,
    AV_PIX_FMT_RGB48BE, AV_PIX_FMT_PAL8};

// Codecs a muxer with a tag table takes but writes unreadably.
struct Misread {
    const char* muxer;
    AVCodecID id;
};
constexpr Misread kMisread[] = {
    {"flv", AV_CODEC_ID_PCM_S16BE},  // FLV's PCM is read as little-endian
    {"nut", AV_CODEC_ID_WMAV1},      // NUT keeps no block alignment, which
    {"nut", AV_CODEC_ID_WMAV2},      // the WMA decoders need
    {"w64", AV_CODEC_ID_VORBIS},     // the Vorbis headers are lost
    {"swf", AV_CODEC_ID_PNG},        // written under the JPEG tag
    {"caf", AV_CODEC_ID_FLAC},       // its readers take no FLAC
};

}  // namespace

bool MpegTsCarries(AVCodecID id) {
    static const AVCodecID kCarried[] = {
        AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,
        AV_CODEC_ID_CAVS,       AV_CODEC_ID_DIRAC,      AV_CODEC_ID_VC1,   AV_CODEC_ID_MP2,  AV_CODEC_ID_MP3,
        AV_CODEC_ID_AAC,        AV_CODEC_ID_AAC_LATM,   AV_CODEC_ID_AC3,   AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS,
        AV_CODEC_ID_TRUEHD,     AV_CODEC_ID_OPUS,       AV_CODEC_ID_S302M};
    return std::find(std::begin(kCarried), std::end(kCarried), id) != std::end(kCarried);
}

bool ContainerCarries(const AVFormatContext* oc, AVMediaType type, AVCodecID id, int format) {
    const AVOutputFormat* ofmt = oc->oformat;
    const char* muxer = ofmt->name;
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const bool audio = type == AVMEDIA_TYPE_AUDIO;
    if (strcmp(muxer, "mpegts") == 0) {
        // The Blu-ray stream types, which a .m2ts gets, have none for Dirac.
        if (id == AV_CODEC_ID_DIRAC && oc->url && av_match_ext(oc->url, "m2ts")) return false;
        return MpegTsCarries(id);
    }
    if (video && Named(muxer, kProgramStream)) return Listed(kProgramStreamVideo, id);
    if (Named(muxer, kOgg)) return Listed(kOggCodecs, id);
    if (audio && id == ofmt->audio_codec) return true;
    if (video && id == ofmt->video_codec) return true;
    if (audio && Named(muxer, kRawAudio)) return Listed(kFramedAudio, id);
    if (audio && strcmp(muxer, "sbc") == 0) return Listed(kFramedAudioInSbc, id);
    if (video && Named(muxer, kRawMpegVideo)) return Listed(kFramedMpegVideo, id);
    if (video && Named(muxer, kRawVideo)) return Listed(kFramedVideo, id);
    if (video && strcmp(muxer, "obu") == 0) return Listed(kAv1, id);
    if (video && Named(muxer, kCoverOnly)) return Listed(kCoverPictures, id);
    if (video && id == AV_CODEC_ID_RAWVIDEO && strcmp(muxer, "mov") == 0) {
        for (AVPixelFormat f : kMovRawLayouts)
            if (f == format) return true;
        return false;
    }
    for (const Misread& m : kMisread)
        if (m.id == id && strcmp(m.muxer, muxer) == 0) return false;
    return true;
}

bool ContainerTakes(const AVFormatContext* oc, AVMediaType type, AVCodecID id, int format, bool tagged) {
    const bool stored = tagged || avformat_query_codec(oc->oformat, id, oc->strict_std_compliance) != 0;
    return stored && ContainerCarries(oc, type, id, format);
}

}  // namespace varnek
