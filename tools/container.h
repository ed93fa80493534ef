// What the output path asks for, decided before the library is started:
// the container, the encoders it takes by default, and whether the file
// may be written at all.
#pragma once

#include <string>

#include "options.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

struct AVOutputFormat;
struct AVCodec;

namespace varnek_encode {

struct Container {
    const AVOutputFormat* format = nullptr;
    std::string name;  // the muxer's short name
    std::string video_encoder;  // the container's default; empty: none available
    std::string audio_encoder;
    bool holds_video = true, holds_audio = true;  // false: the muxer has no codec of that medium
};

// The muxer the library will pick for path (FFmpeg's guess from the
// extension, with the few extensions the library maps itself) and its
// default encoders, each checked with avformat_query_codec. False with
// "unknown container for .xyz" or "... has no extension" in *error.
bool ChooseContainer(const std::string& path, Container* out, std::string* error);

// The encoder a user's --vcodec/--acodec name stands for: an encoder name,
// a codec name with an encoder, or the library's own xvid/divx aliases.
// Null when there is none of that medium.
const AVCodec* ResolveEncoder(const std::string& name, AVMediaType type);

// Whether format can hold what encoder writes; false only when the muxer
// says it cannot (a muxer that cannot tell is trusted).
bool ContainerTakes(const AVOutputFormat* format, const AVCodec* encoder);

// The picture sizes an encoder takes when it takes only a few (H.263's
// five, H.261's two), as a text for a user; empty when it takes others too
// or when (width, height) is one of them.
std::string SizesRefused(const AVCodec* encoder, int width, int height);

// Whether the muxer takes more than one audio stream of that codec (MP3,
// WAV, FLAC, FLV and the other single-stream muxers take one), tried with a
// header written to memory: two streams must get as far as one does (a lone
// stream without an encoder's extra data may fail too; the library's start
// then says what the muxer refuses).
bool HoldsSeveralAudioStreams(const AVOutputFormat* format, AVCodecID codec, int rate, int channels);

// The --encoders list: every video and audio encoder with its long name.
void PrintEncoders();

// Checks the output path against the input before anything is opened for
// writing: the same file (by device and inode, through links), an existing
// file (asked on a terminal, refused or allowed by the overwrite option), a
// directory that does not exist or cannot be written. False after printing
// why; *declined tells a user's "no" from an error.
bool CheckOutputPath(const std::string& input, const std::string& output, Options::Overwrite overwrite,
                     bool* declined);

}  // namespace varnek_encode
