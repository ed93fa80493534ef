#pragma once

// Which codecs a container writes so that they read back: the start, the
// replay's save and the live outputs decide by the same rules.

extern "C" {
#include <libavformat/avformat.h>
}

namespace varnek {

// Whether what the muxer writes of a stream of this codec reads back as that
// codec, where the muxer's own answer (avformat_query_codec) is no guide.
// format: the stream's pixel format (raw video), else any value.
bool ContainerCarries(const AVFormatContext* oc, AVMediaType type, AVCodecID id, int format);
// Whether a stream of this codec may go into the container: one the muxer
// says it stores, unless it cannot tell, and one that reads back. tagged: the
// stream keeps its source's tag (a copy), which the muxer's table may lack.
bool ContainerTakes(const AVFormatContext* oc, AVMediaType type, AVCodecID id, int format, bool tagged);
// Whether MPEG-TS has a stream type for the codec: the muxer takes any other
// codec too, as private data that no receiver decodes.
bool MpegTsCarries(AVCodecID id);

}  // namespace varnek
