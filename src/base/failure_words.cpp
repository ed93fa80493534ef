/*
 * Turns the numeric failure values that the library's calls return into short English texts, and
 * sorts out those that mean the encoding is not running. Both functions take a bare value and need
 * no encoder instance: one looks it up in a constant table of value and text rows, the other
 * compares it with a fixed set of constants. The two are independent, so a new failure value has
 * to be considered for each of them separately. Nothing here is written after compile time, so
 * there is no order of calls to keep and no lock to take.
 */
#include "base/failure_words.h"

#include "base/result.h"
#include "varnek/varnek.h"

namespace varnek {

namespace {

// One row of the lookup table. It stays a plain aggregate of a number and a pointer so that each
// row can be written as a braced pair and the whole table can be constexpr. The table therefore
// needs no construction at run time, and a lookup works even from the constructor or destructor of
// another static object. A member that allocates, such as std::string, would lose that.
struct Words {
    // The key of the lookup, of the same signed 32-bit type that calls such as PcmFifo::Write and
    // NoiseSuppressor::Process return, so it is compared without a conversion. Because rows are
    // brace-initialised in a constexpr table, a constant that does not fit 32 bits is a compile
    // error, not a silently truncated key. Two rows with an equal value do compile, unlike two
    // equal case labels in a switch; the later row would then not be reached.
    int32_t value;
    // Points at a string literal, so a row owns nothing and the text lives as long as the program.
    // Limits quoted in a text are typed by hand: HostLayout tests against kMaxSourceChannels while
    // the matching rows say 1..8, and no compiler check ties the two, so a changed limit means
    // changing its words too. One text may also serve several causes. For example, Process returns
    // VARNEK_ERR_NS_IN_CONVERT for a 3-byte block of stereo 16-bit PCM, since 3 / 4 gives 0 whole
    // frames, before a conversion is tried. A row written without its text would hold null and
    // look like a missing row.
    const char* words;
};

// Values sharing a site name the same failure in all their callers.
constexpr Words kWords[] = {
    // Null handles: never recorded, as there is no instance to hold them,
    // but every value the library answers has its words.
    {VARNEK_ERR_OUTPUT_SIZE_HANDLE, "apiEncoderSetOutputSize: null handle"},
    {VARNEK_ERR_OUTPUT_PATH_HANDLE, "apiEncoderSetOutputPath: null handle"},
    {VARNEK_ERR_METADATA_HANDLE, "apiEncodeerSetHeaderMetadata: null handle"},
    {VARNEK_ERR_OUTPUT_FORMAT_HANDLE, "apiEncoderSetOutputFormat: null handle"},
    {VARNEK_ERR_FPS_HANDLE, "apiEncoderSetFps: null handle"},
    {VARNEK_ERR_VIDEO_BITRATE_HANDLE, "apiEncoderSetVideoBitrate: null handle"},
    {VARNEK_ERR_VIDEO_PROFILE_HANDLE, "apiEncoderSetVideoProfile: null handle"},
    {VARNEK_ERR_VIDEO_CODEC_HANDLE, "apiEncoderSetVideoCodec: null handle"},
    {VARNEK_ERR_GOP_HANDLE, "apiEncoderGetGopSize: null handle"},
    {VARNEK_ERR_ASPECT_HANDLE, "apiEncoderSetAspect: null handle"},
    {VARNEK_ERR_AUDIO_SRC_HANDLE, "apiEncoderSetAudioSrcContext: null handle"},
    {VARNEK_ERR_AUDIO_SRC2_HANDLE, "apiEncoderSetAudioSrcContext2: null handle"},
    {VARNEK_ERR_AUDIO_BITRATE_HANDLE, "apiEncoderSetAudioBitrate: null handle"},
    {VARNEK_ERR_AUDIO_ENCODE_HANDLE, "apiEncoderSetAudioEncodeContext: null handle"},
    {VARNEK_ERR_AUDIO_CODEC_HANDLE, "apiEncoderSetAudioCodec: null handle"},
    {VARNEK_ERR_ENABLE_NS_HANDLE, "apiEncoderEnableNs: null handle"},
    {VARNEK_ERR_NS_LEVEL_HANDLE, "apiEncoderSetNsLevel: null handle"},
    {VARNEK_ERR_MP3_QUALITY_HANDLE, "apiEncoderMp3VbrQuality: null handle"},
    {VARNEK_ERR_PUSH_MODE_HANDLE, "apiEncoderSetVideoPktPushMode: null handle"},
    {VARNEK_ERR_ENABLE_HW_HANDLE, "apiEncoderEnableHW: null handle"},
    {VARNEK_ERR_AUDIO_ORG_STREAM_HANDLE, "apiEncoderSetAudioOrgStream: null handle"},
    {VARNEK_ERR_VIDEO_ORG_STREAM_HANDLE, "apiEncoderSetVideoOrgStream: null handle"},
    {VARNEK_ERR_RMVB_PARAM_HANDLE, "apiEncoderSetRmvbEncodeParam: null handle"},
    {VARNEK_ERR_ENCODE_HANDLE, "apiEncoderEncode: null handle"},
    {VARNEK_ERR_STOP_HANDLE, "apiEncoderStop: null handle"},
    {VARNEK_ERR_VIDEO_TRAILER_HANDLE, "apiEncodePushVideoTrailer: null handle"},
    {VARNEK_ERR_AUDIO_TRAILER_HANDLE, "apiEncodePushAudioTrailer: null handle"},
    {VARNEK_ERR_CLOSE_HANDLE, "apiEncoderClose: null handle"},
    {VARNEK_ERR_PUSH_VIDEO_HANDLE, "apiEncoderPushVideo: null handle"},
    {VARNEK_ERR_PUSH_AUDIO_HANDLE, "apiEncoderPushAudio: null handle"},
    {VARNEK_ERR_PUSH_VIDEO_PACKET_HANDLE, "apiEncoderPushVideoPacket: null handle"},
    {VARNEK_ERR_PUSH_AUDIO_PACKET_HANDLE, "apiEncoderPushAudioPacket: null handle"},
    {VARNEK_ERR_STATS_HANDLE, "apiEncoderGetStats: null handle"},
    {VARNEK_ERR_STATS_NULL, "statistics pointer null"},
    {VARNEK_ERR_STATS_SIZE, "statistics size below the first version's"},
    {VARNEK_ERR_LAST_ERROR_HANDLE, "apiEncoderGetLastError: null handle"},
    {VARNEK_ERR_LAST_ERROR_BUFFER, "last-error text null, or its size below 1"},
    {VARNEK_ERR_PAUSE_HANDLE, "apiEncoderPause: null handle"},
    {VARNEK_ERR_RESUME_HANDLE, "apiEncoderResume: null handle"},
    // Any export
    {VARNEK_ERR_OUT_OF_MEMORY, "memory ran out inside the call"},
    {VARNEK_ERR_INTERNAL, "an unexpected fault inside the call"},
    // Configuration
    {VARNEK_ERR_IMAGE_FORMAT, "image format code outside 1000..1005"},
    {VARNEK_ERR_OUTPUT_PATH, "output path null or longer than 1023 bytes"},
    {VARNEK_ERR_VIDEO_PROFILE, "video profile null or empty"},
    {VARNEK_ERR_VIDEO_CODEC_NAME, "video encoder name null, empty or too long"},
    {VARNEK_ERR_AUDIO_CODEC_NAME, "audio encoder name null, empty or too long"},
    {VARNEK_ERR_MP3_QUALITY, "MP3 quality outside 0..9"},
    // Encode start
    {VARNEK_ERR_NO_EXTENSION, "output path without an extension"},
    {VARNEK_ERR_FRAME_RING, "frame ring not created"},
    {VARNEK_ERR_AUDIO_ENCODE_BUFFER, "audio encode buffer not allocated"},
    {VARNEK_ERR_ENCODER_PICTURE, "encoder picture not allocated"},
    {VARNEK_ERR_ENCODER_PICTURE_BUFFER, "encoder picture buffer not allocated"},
    {VARNEK_ERR_RESAMPLER_ALLOC, "audio resampler not allocated"},
    {VARNEK_ERR_RESAMPLER_FORMATS, "audio resampler refused the formats"},
    {VARNEK_ERR_RESAMPLE_BUFFER, "resample buffer not allocated"},
    {VARNEK_ERR_PCM_FIFO, "PCM FIFO not allocated"},
    {VARNEK_ERR_OUTPUT_CONTEXT, "output context not created (no muxer for the name or the path)"},
    {VARNEK_ERR_NEEDS_FRAME_NUMBER, "the muxer needs a frame number in the file name"},
    {VARNEK_ERR_OUTPUT_OPEN, "output file not opened for writing"},
    {VARNEK_ERR_NO_VIDEO_ENCODER, "no video encoder, by name or from the container"},
    {VARNEK_ERR_VIDEO_COPY_PARAMS, "video stream copy: source parameters not copied"},
    {VARNEK_ERR_AUDIO_COPY_NO_SOURCE, "audio stream copy without a source stream"},
    {VARNEK_ERR_AUDIO_COPY_EXTRADATA, "audio stream copy: source extra data too large"},
    {VARNEK_ERR_AUDIO_COPY_PARAMS, "audio stream copy: source parameters not copied"},
    {VARNEK_ERR_STREAM_NO_CONTEXT, "a stream has no encoder context"},
    {VARNEK_ERR_STREAM_NO_ENCODER, "no encoder of the stream's name"},
    {VARNEK_ERR_ENCODER_OPEN_OPTIONS, "the encoder refused to open with its options"},
    {VARNEK_ERR_ENCODER_OPEN, "the encoder refused to open"},
    {VARNEK_ERR_WRITE_HEADER, "the muxer refused to write the header"},
    {VARNEK_ERR_BAD_FPS, "video frame rate not finite or outside (0, 1000000]"},
    {VARNEK_ERR_NEW_STREAM, "output stream not created"},
    {VARNEK_ERR_THREAD_START, "a worker thread could not be started"},
    {VARNEK_ERR_ALREADY_STARTED, "apiEncoderEncode called a second time"},
    {VARNEK_ERR_CODEC_CONTEXT, "encoder context not allocated"},
    {VARNEK_ERR_STREAM_PARAMS, "encoder parameters not copied into the stream"},
    {VARNEK_ERR_START_INTERNAL, "memory ran out inside the encode start"},
    {VARNEK_ERR_CONTAINER_CODEC, "the container cannot carry the codec of a stream, encoded or copied"},
    {VARNEK_ERR_AUDIO_SOURCE_RATE, "host PCM rate outside 1000..768000 Hz"},
    {VARNEK_ERR_AUDIO_SOURCE_CHANNELS, "host PCM with more than 8 channels"},
    {VARNEK_ERR_NO_AUDIO_ENCODER, "no audio encoder, neither by its name nor the container's default"},
    {VARNEK_ERR_AUDIO_LAYOUT, "encoded channels above 8, or a layout the audio encoder cannot carry"},
    {VARNEK_ERR_AUDIO_LAYOUT_CONTAINER, "the container cannot carry the audio's channel layout"},
    // End of the output file
    {VARNEK_ERR_OUTPUT_INCOMPLETE, "the output file could not be completed (a write, the trailer, a flush or the last sync failed)"},
    {VARNEK_ERR_CRASH_SAFE_NOT_FINISHED, "crash safety: the fragmented MP4 could not be finished into a regular file; it stays"},
    // Pictures
    {VARNEK_ERR_PICTURE_NULL, "no picture descriptor"},
    {VARNEK_ERR_VIDEO_NOT_RUNNING, "encoding not running"},
    {VARNEK_ERR_NO_ENCODER_PICTURE, "no encoder picture (no video input, or video stream copy)"},
    {VARNEK_ERR_NO_VIDEO_STREAM, "no video stream in the container"},
    {VARNEK_ERR_VIDEO_STREAM_NO_ENCODER, "the video stream has no encoder"},
    {VARNEK_ERR_VIDEO_ENCODE, "the video encoder refused the picture"},
    {VARNEK_ERR_PICTURE_SIZE_MISMATCH, "picture size does not match its format"},
    {VARNEK_ERR_SCALE_PICTURE_ALLOC, "picture record not allocated"},
    {VARNEK_ERR_SCALE_PIXELS_ALLOC, "picture pixels not allocated"},
    {VARNEK_ERR_SCALER_CREATE, "scaler not created"},
    {VARNEK_ERR_NO_SCALER, "no scaler for a picture that needs one"},
    {VARNEK_ERR_SCALE, "the scaler failed"},
    {VARNEK_ERR_SOURCE_PICTURE_ALLOC, "source picture record not allocated"},
    {VARNEK_ERR_SOURCE_PIXELS_ALLOC, "source picture pixels not allocated"},
    {VARNEK_ERR_SOURCE_SCALER_CREATE, "source scaler not created"},
    {VARNEK_ERR_PICTURE_NO_DATA, "picture without data"},
    {VARNEK_ERR_PICTURE_SHORT, "picture size below what the picture needs"},
    {VARNEK_ERR_PICTURE_OVERSIZE, "picture size beyond the source picture"},
    {VARNEK_ERR_PICTURE_STRIDE, "BGRA stride below 4 x width"},
    {VARNEK_ERR_RING_SLOT, "picture larger than a ring slot"},
    {VARNEK_ERR_PICTURE_BUFFER, "encoder picture buffer not renewed"},
    // PCM
    {VARNEK_ERR_PCM_NULL, "no PCM descriptor"},
    {VARNEK_ERR_AUDIO_NOT_RUNNING, "encoding not running"},
    {VARNEK_ERR_NO_AUDIO_STREAM, "no audio stream in the output"},
    {VARNEK_ERR_AUDIO_STREAM_NO_ENCODER, "the audio stream has no encoder"},
    {VARNEK_ERR_PCM_RESAMPLE, "the resampler refused the PCM"},
    {VARNEK_ERR_PCM_FIFO2_CREATE, "second-plane FIFO not created"},
    {VARNEK_ERR_PCM_FIFO_GROW, "PCM FIFO could not grow"},
    {VARNEK_ERR_PCM_FIFO2_GROW, "second-plane FIFO could not grow"},
    {VARNEK_ERR_AUDIO_SOURCE_FORMAT, "host PCM planar with several channels, or no channels"},
    {VARNEK_ERR_AUDIO_BUFFER, "PCM size negative, or data null with a size"},
    {VARNEK_ERR_AUDIO_IS_COPY, "PCM pushed while audio is a stream copy"},
    {VARNEK_ERR_PCM_BLOCK_SIZE, "PCM block above VARNEK_PCM_BLOCK_MAX_BYTES (16 MiB)"},
    {VARNEK_ERR_PCM_BACKLOG, "too much PCM waits for its writer: the stream it keeps pace with (the video or another track) is not pushed"},
    // Noise suppression
    {VARNEK_ERR_NS_CREATE, "noise suppressor not created"},
    {VARNEK_ERR_NS_RATE_REFUSED, "noise suppressor refused the rate"},
    {VARNEK_ERR_NS_LEVEL_REFUSED, "noise suppressor refused the level"},
    {VARNEK_ERR_NS_OUT_CHANNELS, "noise suppression: host channels outside 1..8"},
    {VARNEK_ERR_NS_IN_CHANNELS, "noise suppression: host channels outside 1..8"},
    {VARNEK_ERR_NS_OUT_RESAMPLER_ALLOC, "noise suppression: output resampler not allocated"},
    {VARNEK_ERR_NS_OUT_RESAMPLER_INIT, "noise suppression: output resampler refused the formats"},
    {VARNEK_ERR_NS_OUT_CONVERT, "noise suppression: the conversion back gave no samples"},
    {VARNEK_ERR_NS_OUT_BUFFER, "noise suppression: output buffer not allocated"},
    {VARNEK_ERR_NS_OUT_FIFO, "noise suppression: output FIFO could not grow"},
    {VARNEK_ERR_NS_IN_RESAMPLER_ALLOC, "noise suppression: input resampler not allocated"},
    {VARNEK_ERR_NS_IN_RESAMPLER_INIT, "noise suppression: input resampler refused the formats"},
    {VARNEK_ERR_NS_IN_BUFFER, "noise suppression: input buffer not allocated"},
    {VARNEK_ERR_NS_IN_CONVERT, "noise suppression: the conversion to mono gave no samples"},
    {VARNEK_ERR_NS_REGROUP_FIFO, "noise suppression: regrouping FIFO could not grow"},
    {VARNEK_ERR_NS_IN_FIFO, "noise suppression: input FIFO could not grow"},
    {VARNEK_ERR_NS_SAMPLE_FMT, "noise suppression: host sample format planar or unknown"},
    {VARNEK_ERR_NS_FORMAT_CHANGED, "noise suppression: host format changed while suppressing"},
    {VARNEK_ERR_NS_RATE, "noise suppression: suppressor rate is not 32000 Hz"},
    {VARNEK_ERR_NS_NO_MEMORY, "noise suppression: a FIFO or block buffer failed"},
    // Packets
    {VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING, "encoding not running"},
    {VARNEK_ERR_PACKET_NULL, "packet pointer null"},
    {VARNEK_ERR_PACKET_NO_SOURCE, "no source video stream (or one without a valid time base)"},
    {VARNEK_ERR_PACKET_NO_OUTPUT, "no output container with a written header and a video stream"},
    {VARNEK_ERR_PACKET_NOT_RUNNING, "encoding not running"},
    {VARNEK_ERR_PACKET_WRITER_ENDED, "the writer of that medium has ended"},
    {VARNEK_ERR_PACKET_AUDIO_NOT_COPY, "the output has no audio stream copy"},
    {VARNEK_ERR_PACKET_NO_MEMORY, "the packet could not be referenced or queued"},
    {VARNEK_ERR_PACKET_STAMP, "packet time stamp or duration beyond about 35 years"},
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
    // Front index
    {VARNEK_ERR_FAST_START_HANDLE, "apiEncoderSetFastStart: null handle"},
    {VARNEK_ERR_FAST_START_VALUE, "fast start neither 0 nor 1"},
    // Stream titles and languages
    {VARNEK_ERR_STREAM_INFO_HANDLE, "stream title and language: null handle"},
    {VARNEK_ERR_AUDIO_TRACK, "no audio track of that number"},
    {VARNEK_ERR_STREAM_TITLE, "stream title over 255 bytes or not UTF-8"},
    {VARNEK_ERR_STREAM_LANGUAGE, "stream language not three letters a-z (ISO 639-2)"},
    // Live outputs
    {VARNEK_ERR_LIVE_HANDLE, "live output: null handle"},
    {VARNEK_ERR_LIVE_URL, "live URL null, empty, over 1023 bytes, or not scheme://"},
    {VARNEK_ERR_LIVE_TOO_MANY, "more than four live outputs"},
    {VARNEK_ERR_LIVE_AFTER_START, "live output set after the start"},
    {VARNEK_ERR_LIVE_RECONNECT, "live reconnect seconds outside 0..3600"},
    {VARNEK_ERR_LIVE_PROTOCOL, "live URL's protocol not rtmp, rtmps, srt or udp, or not in this FFmpeg"},
    {VARNEK_ERR_LIVE_CODEC, "live container cannot carry a codec of the recording"},
    {VARNEK_ERR_LIVE_FAILED, "live output gave up; the recording goes on"},
    // Worker threads
    {VARNEK_ERR_AUDIO_ENCODE, "the audio encoder refused the PCM or failed to give a packet"},
    {VARNEK_ERR_AUDIO_READ_SIZE, "a PCM read larger than one packet may be"},
    {VARNEK_ERR_AUDIO_WRITER_SETUP, "the audio encoder or the audio writer's buffers unusable"},
    {VARNEK_ERR_VIDEO_STREAM_PARAMS, "the video stream has no parameters"},
    {VARNEK_ERR_WRITER_PACKET, "a writer's packet record not allocated"},
    {VARNEK_ERR_RING_SLOT_UNREADABLE, "a picture slot's byte count lies outside the slot"},
    {VARNEK_ERR_THREAD_FAULT, "an unexpected fault ended a worker thread"},
    // Audio tracks
    {VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE, "apiEncoderAddAudioTrack: null handle"},
    {VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE, "apiEncoderSetAudioTrackEncodeContext: null handle"},
    {VARNEK_ERR_AUDIO_TRACK_NS_HANDLE, "apiEncoderSetAudioTrackNs: null handle"},
    {VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE, "apiEncoderPushAudioTrack: null handle"},
    {VARNEK_ERR_AUDIO_TRACK_FORMAT, "audio track: channels, rate, sample format or bit rate outside the bounds"},
    {VARNEK_ERR_AUDIO_TRACKS_FULL, "seven audio tracks beside track 0 already"},
    {VARNEK_ERR_AUDIO_TRACK_OUT_NULL, "apiEncoderAddAudioTrack: track pointer null"},
    {VARNEK_ERR_AUDIO_TRACK_NS_LEVEL, "audio track noise suppression level outside -1..3"},
    {VARNEK_ERR_AUDIO_TRACKS_OUTPUT, "audio tracks need track 0's audio and an FFmpeg output"},
    // Stream copy of audio tracks
    {VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE, "apiEncoderSetAudioTrackOrgStream: null handle"},
    {VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE, "apiEncoderPushAudioTrackPacket: null handle"},
    {VARNEK_ERR_AUDIO_TRACK_ENCODED, "the audio track is encoded (added by apiEncoderAddAudioTrack), not a stream copy"},
    {VARNEK_ERR_AUDIO_TRACKS_MIXED, "audio tracks both copied and encoded: a file's tracks are all one or the other"},
    {VARNEK_ERR_AUDIO_TRACK_COPIED, "the audio track is a stream copy (set by apiEncoderSetAudioTrackOrgStream): it is never encoded"},
    // Replay buffer
    {VARNEK_ERR_REPLAY_HANDLE, "replay buffer: null handle"},
    {VARNEK_ERR_REPLAY_SETTING, "replay seconds outside 0..3600 or megabytes outside 1..65536"},
    {VARNEK_ERR_REPLAY_AFTER_START, "replay buffer set after the start"},
    {VARNEK_ERR_REPLAY_OFF, "replay saved without a replay buffer, or before the start"},
    {VARNEK_ERR_REPLAY_EMPTY, "replay saved with nothing buffered yet"},
    {VARNEK_ERR_REPLAY_PATH, "replay path null, empty, without a container, or not opened"},
    {VARNEK_ERR_REPLAY_CODEC, "the replay's container cannot store a codec of the recording"},
    {VARNEK_ERR_REPLAY_WRITE, "the replay could not be written in full"},
    // Crash-safe recording
    {VARNEK_ERR_CRASH_SAFE_HANDLE, "apiEncoderSetCrashSafe: null handle"},
    {VARNEK_ERR_CRASH_SAFE_INTERVAL, "crash-safe interval neither 0 nor 100..10000 ms"},
    // Settings the pushes read
    {VARNEK_ERR_SET_AFTER_START, "frame rate or push mode changed after the start"},
    // Logging
    {VARNEK_ERR_LOG_LEVEL, "apiEncoderSetLogLevel: level outside -8..56"},
};

}  // namespace

// Gives the text for one failure value, or null when the table has no row for it. The result
// points into constant storage: the caller must not free it and may keep it for as long as it
// likes. Since the function reads constant data and changes nothing, several threads may call it
// at once. As an example, a failed growth of the second plane in PcmFifo::Write yields
// VARNEK_ERR_PCM_FIFO2_GROW, and that value gives "second-plane FIFO could not grow".
const char* FailureWords(int32_t value) {
    // A linear scan that ends at the first equal value. The rows are grouped by subject and not
    // sorted by number, so a binary search would miss entries, while here a new row can go into
    // whichever group suits it. The loop takes each row by reference, and what it returns is the
    // literal's address, not a pointer to the row.
    for (const Words& w : kWords)
        if (w.value == value) return w.words;
    // Reached by a value without a row, which includes kOk, as success has no words. A new failure
    // constant that was not given a row compiles without complaint and also ends here. Null, not
    // an empty string, lets the caller tell an unknown value from a known one, but it has to be
    // tested before the result goes to a "%s" format or a std::string, neither of which accepts a
    // null pointer.
    return nullptr;
}

// Answers whether a failure value says that the encoding, or the writer a packet was meant for, is
// no longer there to take the call, as opposed to a fault in the data or the settings. It goes by
// the values and not by their texts: four of the constants share the words "encoding not running",
// while the ended packet writer and the refused pause or resume have words of their own. A new
// constant with the same meaning must be added to this test as well as to the table, as neither is
// derived from the other.
bool MeansNotRunning(int32_t value) {
    // Near neighbours are left out and give false: pause or resume before the start
    // (VARNEK_ERR_PAUSE_NOT_STARTED), pause or resume once the end of every medium was marked
    // (VARNEK_ERR_PAUSE_ENDED), and a RealMedia picture outside its encoding
    // (VARNEK_ERR_RMVB_NOT_ENCODING). So VARNEK_ERR_PAUSE_NOT_RUNNING fails the first five
    // comparisons and matches the last, giving true, whereas VARNEK_ERR_PAUSE_NOT_STARTED fails
    // all six. A value unknown to the table is no error here; it simply gives false.
    return value == VARNEK_ERR_VIDEO_NOT_RUNNING || value == VARNEK_ERR_AUDIO_NOT_RUNNING || value == VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING ||
           value == VARNEK_ERR_PACKET_NOT_RUNNING || value == VARNEK_ERR_PACKET_WRITER_ENDED ||
           value == VARNEK_ERR_PAUSE_NOT_RUNNING;
}

}  // namespace varnek
