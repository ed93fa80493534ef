#include "base/failure_words.h"

#include "base/result.h"
#include "varnek/varnek.h"

namespace varnek {

namespace {

struct Words {
    int32_t value;
    const char* words;
};

// Values sharing a site name the same failure in all their callers.
constexpr Words kWords[] = {
    // Configuration
    {Fail(397, kInvalid), "image format code outside 1000..1005"},
    {Fail(424, kInvalid), "output path null or longer than 1023 bytes"},
    {Fail(613, kInvalid), "video profile null or empty"},
    {Fail(623, kInvalid), "video encoder name null, empty or too long"},
    {Fail(721, kInvalid), "audio encoder name null, empty or too long"},
    {Fail(788, kInvalid), "MP3 quality outside 0..9"},
    // Encode start
    {0, "no audio encoder found"},
    {Fail(1000, kInvalid), "output path without an extension"},
    {Fail(1064, kFailed), "frame ring not created"},
    {Fail(1069, kFailed), "frame-ring scratch buffer not allocated"},
    {Fail(1093, kFailed), "mux mutex not initialised"},
    {Fail(1200, kNoMemory), "audio encode buffer not allocated"},
    {Fail(968, kFailed), "encoder picture not allocated"},
    {Fail(973, kFailed), "encoder picture buffer not allocated"},
    {Fail(244, kAudioInvalid), "audio resampler not allocated"},
    {Fail(240, kAudioInvalid), "audio resampler refused the formats"},
    {Fail(257, kNoMemory), "resample buffer not allocated"},
    {Fail(277, kNoMemory), "PCM FIFO not allocated"},
    {Fail(1666, kFailed), "output context not created (no muxer for the name or the path)"},
    {Fail(1743, kFailed), "the muxer needs a frame number in the file name"},
    {Fail(1753, kFailed), "output file not opened for writing"},
    {Fail(1459, kFailed), "no video encoder, by name or from the container"},
    {Fail(1413, kNoMemory), "video stream copy: source parameters not copied"},
    {Fail(1273, kFailed), "audio stream copy without a source stream"},
    {Fail(1289, kFailed), "audio stream copy: source extra data too large"},
    {Fail(1299, kFailed), "audio stream copy: source parameters not copied"},
    {Fail(1544, kFailed), "a stream has no encoder context"},
    {Fail(1557, kNoEncoder), "no encoder of the stream's name"},
    {Fail(1574, kFailed), "the encoder refused to open with its options"},
    {Fail(1590, kFailed), "the encoder refused to open"},
    {Fail(2261, kInvalid), "the muxer refused to write the header"},
    {VARNEK_ERR_BAD_FPS, "video frame rate not finite or outside (0, 1000000]"},
    {VARNEK_ERR_NEW_STREAM, "output stream not created"},
    {VARNEK_ERR_THREAD_START, "a worker thread could not be started"},
    {VARNEK_ERR_ALREADY_STARTED, "apiEncoderEncode called a second time"},
    {VARNEK_ERR_CODEC_CONTEXT, "encoder context not allocated"},
    {VARNEK_ERR_STREAM_PARAMS, "encoder parameters not copied into the stream"},
    {VARNEK_ERR_START_INTERNAL, "memory ran out inside the encode start"},
    {VARNEK_ERR_CONTAINER_CODEC, "the container cannot store the codec of an encoded stream"},
    {VARNEK_ERR_AUDIO_SOURCE_RATE, "host PCM rate outside 1000..768000 Hz"},
    {VARNEK_ERR_AUDIO_SOURCE_CHANNELS, "host PCM with more than 8 channels"},
    // Pictures
    {Fail(2362, kInvalid), "no picture descriptor"},
    {Fail(2363, kFailed), "encoding not running"},
    {Fail(2405, kInvalid), "no encoder picture (no video input, or video stream copy)"},
    {Fail(2432, kInvalid), "no video stream in the container"},
    {Fail(2435, kInvalid), "the video stream has no encoder"},
    {Fail(2461, kInvalid), "the video encoder refused the picture"},
    {Fail(851, kInvalid), "picture size does not match its format"},
    {Fail(879, kFailed), "picture record not allocated"},
    {Fail(886, kFailed), "picture pixels not allocated"},
    {Fail(892, kFailed), "scaler not created"},
    {Fail(905, kFailed), "no scaler for a picture that needs one"},
    {Fail(928, kFailed), "the scaler failed"},
    {Fail(942, kFailed), "source picture record not allocated"},
    {Fail(948, kFailed), "source picture pixels not allocated"},
    {Fail(956, kFailed), "source scaler not created"},
    {VARNEK_ERR_PICTURE_NO_DATA, "picture without data"},
    {VARNEK_ERR_PICTURE_SHORT, "picture size below what the picture needs"},
    {VARNEK_ERR_PICTURE_OVERSIZE, "picture size beyond the source picture"},
    {VARNEK_ERR_PICTURE_STRIDE, "BGRA stride below 4 x width"},
    {VARNEK_ERR_RING_SLOT, "picture larger than a ring slot"},
    {VARNEK_ERR_PICTURE_BUFFER, "encoder picture buffer not renewed"},
    // PCM
    {Fail(2628, kAudioInvalid), "no PCM descriptor"},
    {Fail(2630, kNotRunning), "encoding not running"},
    {Fail(2641, kAudioInvalid), "no audio stream in the output"},
    {Fail(2644, kAudioInvalid), "the audio stream has no encoder"},
    {Fail(2770, kPcmConvert), "the resampler refused the PCM"},
    {Fail(2784, kNoMemory), "second-plane FIFO not created"},
    {Fail(2836, kNoMemory), "PCM FIFO could not grow"},
    {Fail(2845, kNoMemory), "second-plane FIFO could not grow"},
    {VARNEK_ERR_AUDIO_SOURCE_FORMAT, "host PCM planar with several channels, or no channels"},
    {VARNEK_ERR_AUDIO_BUFFER, "PCM size negative, or data null with a size"},
    {VARNEK_ERR_AUDIO_IS_COPY, "PCM pushed while audio is a stream copy"},
    // Noise suppression
    {Fail(2519, kNoMemory), "noise suppressor not created"},
    {Fail(2526, kAudioInvalid), "noise suppressor refused the rate"},
    {Fail(2533, kAudioInvalid), "noise suppressor refused the level"},
    {Fail(2561, kAudioInvalid), "noise suppression: host channels neither 2 nor 6"},
    {Fail(2679, kAudioInvalid), "noise suppression: host channels neither 2 nor 6"},
    {Fail(2579, kNsResample), "noise suppression: output resampler not allocated"},
    {Fail(2575, kNsResample), "noise suppression: output resampler refused the formats"},
    {Fail(2598, kNsResample), "noise suppression: the conversion back gave no samples"},
    {Fail(2587, kNoMemory), "noise suppression: output buffer not allocated"},
    {Fail(2603, kNoMemory), "noise suppression: output FIFO could not grow"},
    {Fail(2696, kNsResample), "noise suppression: input resampler not allocated"},
    {Fail(2692, kNsResample), "noise suppression: input resampler refused the formats"},
    {Fail(2704, kNoMemory), "noise suppression: input buffer not allocated"},
    {Fail(2734, kNsResample), "noise suppression: the conversion to mono gave no samples"},
    {Fail(2712, kNoMemory), "noise suppression: regrouping FIFO could not grow"},
    {Fail(2739, kNoMemory), "noise suppression: input FIFO could not grow"},
    {VARNEK_ERR_NS_SAMPLE_FMT, "noise suppression: host sample format planar or unknown"},
    {VARNEK_ERR_NS_FORMAT_CHANGED, "noise suppression: host format changed while suppressing"},
    {VARNEK_ERR_NS_RATE, "noise suppression: suppressor rate is not 32000 Hz"},
    {VARNEK_ERR_NS_NO_MEMORY, "noise suppression: a FIFO or block buffer failed"},
    // Packets
    {Fail(3024, kFailed), "encoding not running"},
    {VARNEK_ERR_PACKET_NULL, "packet pointer null"},
    {VARNEK_ERR_PACKET_NO_SOURCE, "no source video stream (or one without a valid time base)"},
    {VARNEK_ERR_PACKET_NO_OUTPUT, "no output container with a written header and a video stream"},
    {VARNEK_ERR_PACKET_NOT_RUNNING, "encoding not running"},
    {VARNEK_ERR_PACKET_WRITER_ENDED, "the writer of that medium has ended"},
    {VARNEK_ERR_PACKET_AUDIO_NOT_COPY, "the output has no audio stream copy"},
    {VARNEK_ERR_PACKET_NO_MEMORY, "the packet could not be referenced or queued"},
    {VARNEK_ERR_PACKET_DATA, "packet size negative, data null with a size, or bytes outside its buffer"},
    // RealMedia
    {VARNEK_ERR_RMVB_PARAM_ALLOC, "RealMedia parameter block not allocated"},
    {VARNEK_ERR_RMVB_COMPONENT_ALLOC, "RealMedia component not created"},
    {VARNEK_ERR_RMVB_PICTURE, "RealMedia picture null, empty, over 8192 a side or stride below width * 4"},
    {VARNEK_ERR_RMVB_NOT_ENCODING, "RealMedia picture before the start or after the video end or a stop"},
    {VARNEK_ERR_RMVB_PICTURE_ALLOC, "RealMedia picture copy not allocated"},
    {VARNEK_ERR_RMVB_WRITE, "RealMedia file not opened or written"},
    {VARNEK_ERR_RMVB_SETTING, "RealMedia setting refused"},
    {VARNEK_ERR_RMVB_PICTURE_BYTES, "RealMedia picture: size, stride or data cannot hold the BGRA rows"},
    // Pause and resume
    {VARNEK_ERR_PAUSE_NOT_STARTED, "pause or resume before the encoding started"},
    {VARNEK_ERR_PAUSE_NOT_RUNNING, "pause or resume after a stop or a failure"},
    {VARNEK_ERR_PAUSE_ENDED, "pause or resume after the end of every medium was marked"},
    {VARNEK_ERR_NOT_AVAILABLE, "call not available in this build"},
    // Crash-safe recording
    {VARNEK_ERR_CRASH_SAFE_HANDLE, "apiEncoderSetCrashSafe: null handle"},
    {VARNEK_ERR_CRASH_SAFE_INTERVAL, "crash-safe interval neither 0 nor 100..10000 ms"},
};

}  // namespace

const char* FailureWords(int32_t value) {
    for (const Words& w : kWords)
        if (w.value == value) return w.words;
    return nullptr;
}

bool MeansNotRunning(int32_t value) {
    return value == Fail(2363, kFailed) || value == Fail(2630, kNotRunning) || value == Fail(3024, kFailed) ||
           value == VARNEK_ERR_PACKET_NOT_RUNNING || value == VARNEK_ERR_PACKET_WRITER_ENDED ||
           value == VARNEK_ERR_PAUSE_NOT_RUNNING;
}

}  // namespace varnek
