/*
 * Varnek: media encoding library, public C interface.
 *
 * A host creates an instance, configures it with the setters, starts the
 * encoding, pushes pictures, PCM or demuxed packets, marks the end of each
 * stream, polls apiEncodeIsDone() and closes the instance.
 *
 * Result codes: 1 is success. A failure is -((site * 65536) + category) in
 * 32 bits; decode it with VARNEK_RESULT_SITE() and VARNEK_RESULT_CATEGORY().
 * A few calls answer 0 where documented below.
 */
#ifndef VARNEK_VARNEK_H
#define VARNEK_VARNEK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VARNEK_API __declspec(dllexport)
#else
#define VARNEK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* FFmpeg records of the host's own demuxing (same FFmpeg major versions). */
struct AVStream;
struct AVPacket;

/* Opaque instance handle. */
typedef void* VarnekHandle;

/* ---- Boundary structures ---------------------------------------------- */

/* Image format codes of VideoFrameDesc.format and apiEncoderSetImageFormat. */
enum {
    VARNEK_IMAGE_RGBA_OR_BGRA = 1000, /* per picture: RGBA; as input format: BGRA */
    VARNEK_IMAGE_NV21 = 1001,
    VARNEK_IMAGE_NV12 = 1002,
    VARNEK_IMAGE_YUV420P = 1003,
    VARNEK_IMAGE_RGBA = 1004,
    VARNEK_IMAGE_BGRA = 1005
};

/* One picture. Outside the BGRA fast paths the planes must be packed. */
typedef struct VideoFrameDesc {
    int32_t format; /* image format code */
    int32_t width;
    int32_t height;
    int32_t stride; /* bytes per row of the first plane (BGRA fast paths) */
    uint8_t* data;
    int32_t size;   /* bytes at data */
} VideoFrameDesc;

/* Interleaved PCM in the format given by apiEncoderSetAudioSrcContext(2). */
typedef struct AudioBufferDesc {
    uint8_t* data;
    int32_t size;
} AudioBufferDesc;

#define VARNEK_METADATA_UNITS 1024

/* Seven UTF-16LE texts, each ended by a zero unit; an empty text is absent. */
typedef struct HeaderMetadata {
    uint16_t title[VARNEK_METADATA_UNITS];
    uint16_t artist[VARNEK_METADATA_UNITS];
    uint16_t copyright[VARNEK_METADATA_UNITS];
    uint16_t comment[VARNEK_METADATA_UNITS];
    uint16_t album[VARNEK_METADATA_UNITS];
    uint16_t genre[VARNEK_METADATA_UNITS];
    uint16_t description[VARNEK_METADATA_UNITS];
} HeaderMetadata;

/* Parameters of the RealMedia output path. */
typedef struct RmvbEncodeParam {
    char audiences[64];       /* NUL-terminated within its 64 bytes */
    char picture_quality[64]; /* NUL-terminated within its 64 bytes */
    int32_t video_width;
    int32_t video_height;
    double video_fps;
} RmvbEncodeParam;

/* Encoding states of VarnekStats.state. */
enum {
    VARNEK_STATE_CONFIGURING = 0, /* created; apiEncoderEncode not called, or not through yet */
    VARNEK_STATE_RUNNING = 1,     /* started; input is taken */
    VARNEK_STATE_FINISHING = 2,   /* every started medium has its end mark; the writers empty their queues
                                     (with crash safety: until the file is finished) */
    VARNEK_STATE_DONE = 3,        /* every writer has ended after the end marks */
    VARNEK_STATE_FAILED = 4,      /* the start or a worker failed; apiEncoderGetLastError says why */
    VARNEK_STATE_STOPPED = 5      /* apiEncoderStop ended the encoding */
};

/*
 * Statistics of one encoding (apiEncoderGetStats). Versioned by its size: the
 * host sets `size` to sizeof(VarnekStats) of the header it was built with; a
 * library fills as many bytes as both know and writes that count back into
 * `size`, so that a later, longer struct stays compatible both ways. Fields
 * are added at the end only. Counters never decrease during an encoding.
 */
#define VARNEK_STATS_SIZE_V1 280u
#define VARNEK_STATS_SIZE_V2 312u /* the replay buffer's figures */
#define VARNEK_STATS_SIZE_V3 448u /* the live outputs' figures */
#define VARNEK_STATS_SIZE_V4 776u /* the audio tracks' figures */

/* Audio tracks of one file: track 0 (the audio apiEncoderSetAudioSrcContext
 * and its siblings configure) and tracks 1..7 added with
 * apiEncoderAddAudioTrack. */
#define VARNEK_AUDIO_TRACKS_MAX 8

/* States of a live output (VarnekLiveStats.state). */
enum {
    VARNEK_LIVE_NONE = 0,         /* no live output in this slot */
    VARNEK_LIVE_CONNECTING = 1,   /* started; the first connection is being made */
    VARNEK_LIVE_LIVE = 2,         /* connected, sending */
    VARNEK_LIVE_RECONNECTING = 3, /* the connection dropped; retrying with a growing back-off */
    VARNEK_LIVE_FAILED = 4,       /* gave up (the reconnect time passed, or not connected at the end);
                                     the recording goes on; the last error says why */
    VARNEK_LIVE_ENDED = 5         /* sent everything to the end and closed its stream */
};

/* One live output's figures. */
typedef struct VarnekLiveStats {
    int32_t state;        /* VARNEK_LIVE_* */
    int32_t reconnects;   /* connections made after the first */
    int64_t bytes_sent;   /* container bytes handed to the network, all connections */
    int64_t bit_rate;     /* bits per second sent, averaged over the time connected */
    int64_t gops_dropped; /* whole GOPs not sent: the queue overflowed or the connection was down */
} VarnekLiveStats;

/* One audio track's figures, in sample frames (one sample of every channel). */
typedef struct VarnekTrackStats {
    int64_t pcm_frames_pushed;  /* taken by its pushes, at the host's rate */
    int64_t pcm_frames_dropped; /* pushed but not kept, at the host's rate: while paused, or cut after a resume */
    int64_t pcm_frames_encoded; /* handed to its encoder, at the encoder's rate */
    int64_t packets_written;    /* its packets in the container */
    int64_t bytes_written;      /* their payload bytes */
} VarnekTrackStats;

typedef struct VarnekStats {
    uint32_t size; /* in: bytes the host provides (at least VARNEK_STATS_SIZE_V1); out: bytes filled */
    int32_t state; /* VARNEK_STATE_* */

    /* Pictures of apiEncoderPushVideo. */
    int64_t pictures_pushed;            /* taken while running, before the pacing */
    int64_t pictures_encoded;           /* handed to the video encoder, repeats included */
    int64_t pictures_repeated;          /* extra copies the pacing made to fill the frame rate */
    int64_t pictures_dropped_pacing;    /* left out by the pacing: ahead of the frame rate */
    int64_t pictures_dropped_ring_full; /* push mode 1: not stored because the ring was full */

    /* PCM of apiEncoderPushAudio, in sample frames (one sample of every channel). */
    int64_t pcm_frames_pushed;  /* at the host's rate */
    int64_t pcm_frames_encoded; /* at the encoder's rate */

    /* Packets taken by apiEncoderPushVideoPacket and apiEncoderPushAudioPacket. */
    int64_t video_packets_pushed;
    int64_t audio_packets_pushed;

    /* Written into the container, per medium. */
    int64_t video_packets_written;
    int64_t video_bytes_written; /* payload bytes */
    int64_t video_clock_ms;      /* highest presentation time written, ms */
    int64_t audio_packets_written;
    int64_t audio_bytes_written;
    int64_t audio_clock_ms;

    /* Output. */
    int64_t output_bytes; /* the file so far, its I/O buffer included (a Matroska cluster counts once written);
                             once its end is written, the finished file's size */
    int64_t elapsed_ms;   /* wall time since the start; stands still once the state is final */
    double speed;         /* media time written (the later clock) per wall time; 0 before any */
    double fps;           /* video packets written per wall second */

    /* Queue levels now, and the highest level since the start. */
    int32_t video_queue_packets;
    int32_t video_queue_packets_peak;
    int32_t audio_queue_packets;
    int32_t audio_queue_packets_peak;
    int32_t ring_pictures; /* push mode 1: pictures waiting for the encode thread */
    int32_t ring_pictures_peak;
    int32_t ring_capacity; /* slots of the ring; 0 without one */
    int32_t pcm_fifo_ms;   /* PCM waiting for the audio encoder, ms */
    int32_t pcm_fifo_ms_peak;

    /* The encoders actually opened: FFmpeg's names, "" for a medium that is copied or absent. */
    int32_t hw_fallback; /* 1 when a hardware encoder did not open and libx264 took its stream */
    char video_encoder[32];
    char audio_encoder[32];

    /* Pause and resume. */
    int64_t pauses;    /* times the encoding was paused */
    int64_t paused_ms; /* wall time spent paused, the pause in force included */

    /* Version 2: the replay buffer (apiEncoderSetReplayBuffer); all 0 while it is off. */
    int64_t replay_held_ms;      /* its first key frame to the newest packet it holds, ms */
    int64_t replay_held_bytes;   /* payload bytes of the packets it holds */
    int64_t replay_saves;        /* apiEncoderSaveReplay calls that completed a file */
    int64_t replay_saves_failed; /* saves begun that failed: nothing buffered, the path, the codecs,
                                    a write (a missing path or the buffer off is not counted) */

    /* Version 3: the live outputs (apiEncoderAddLiveOutput), in the order added; slots beyond
       live_outputs are 0. */
    int32_t live_outputs;
    int32_t live_reserved; /* 0 */
    VarnekLiveStats live[4];

    /* Version 4: each audio track of the file, track 0 first (the fields above count them
       all together); slots beyond audio_tracks are 0. */
    int32_t audio_tracks;
    int32_t tracks_reserved; /* 0 */
    VarnekTrackStats tracks[VARNEK_AUDIO_TRACKS_MAX];
} VarnekStats;

#ifdef __cplusplus
static_assert(sizeof(VideoFrameDesc) == 32, "VideoFrameDesc layout");
static_assert(sizeof(AudioBufferDesc) == 16, "AudioBufferDesc layout");
static_assert(sizeof(HeaderMetadata) == 14336, "HeaderMetadata layout");
static_assert(sizeof(RmvbEncodeParam) == 144, "RmvbEncodeParam layout");
static_assert(sizeof(VarnekStats) == VARNEK_STATS_SIZE_V4, "VarnekStats layout");
static_assert(offsetof(VarnekStats, audio_tracks) == VARNEK_STATS_SIZE_V3, "VarnekStats v3 part");
static_assert(sizeof(VarnekTrackStats) == 40, "VarnekTrackStats layout");
static_assert(offsetof(VarnekStats, replay_held_ms) == VARNEK_STATS_SIZE_V1, "VarnekStats v1 part");
static_assert(offsetof(VarnekStats, live_outputs) == VARNEK_STATS_SIZE_V2, "VarnekStats v2 part");
static_assert(sizeof(VarnekLiveStats) == 32, "VarnekLiveStats layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VideoFrameDesc) == 32, "VideoFrameDesc layout");
_Static_assert(sizeof(AudioBufferDesc) == 16, "AudioBufferDesc layout");
_Static_assert(sizeof(HeaderMetadata) == 14336, "HeaderMetadata layout");
_Static_assert(sizeof(RmvbEncodeParam) == 144, "RmvbEncodeParam layout");
_Static_assert(sizeof(VarnekStats) == VARNEK_STATS_SIZE_V4, "VarnekStats layout");
_Static_assert(offsetof(VarnekStats, audio_tracks) == VARNEK_STATS_SIZE_V3, "VarnekStats v3 part");
_Static_assert(sizeof(VarnekTrackStats) == 40, "VarnekTrackStats layout");
_Static_assert(offsetof(VarnekStats, replay_held_ms) == VARNEK_STATS_SIZE_V1, "VarnekStats v1 part");
_Static_assert(offsetof(VarnekStats, live_outputs) == VARNEK_STATS_SIZE_V2, "VarnekStats v2 part");
_Static_assert(sizeof(VarnekLiveStats) == 32, "VarnekLiveStats layout");
#endif

/* ---- Result codes ------------------------------------------------------ */

#define VARNEK_OK 1

/* Failure categories. */
#define VARNEK_CAT_INVALID 0xB002       /* invalid argument or state */
#define VARNEK_CAT_FAILED 0xB001        /* an operation or object creation failed */
#define VARNEK_CAT_NO_MEMORY 0x000D     /* a buffer or FIFO cannot be allocated */
#define VARNEK_CAT_AUDIO_INVALID 0x000E /* invalid argument or setting, audio side */
#define VARNEK_CAT_NO_ENCODER 0x000F    /* encoder of a stream not found */
#define VARNEK_CAT_NOT_RUNNING 0x0010   /* audio pushed while not running */
#define VARNEK_CAT_NS_RESAMPLE 0x001C   /* noise-suppression resampler failed */
#define VARNEK_CAT_PCM_CONVERT 0x001F   /* host PCM conversion failed */

#define VARNEK_RESULT(site, category) \
    ((int32_t)(-(int32_t)(((uint32_t)(site) << 16) | (uint32_t)(category))))
#define VARNEK_RESULT_CATEGORY(v) ((uint32_t)(-(int64_t)(v)) & 0xFFFFu)
#define VARNEK_RESULT_SITE(v) ((uint32_t)(-(int64_t)(v)) >> 16)

/*
 * The documented failure values, by name. The site is fixed for each place
 * that fails; several places share a site where they fail for one reason.
 */
/* Null handles: each export names its own value. */
#define VARNEK_ERR_OUTPUT_SIZE_HANDLE VARNEK_RESULT(404, VARNEK_CAT_INVALID) /* apiEncoderSetOutputSize: null handle */
#define VARNEK_ERR_OUTPUT_PATH_HANDLE VARNEK_RESULT(423, VARNEK_CAT_INVALID) /* apiEncoderSetOutputPath: null handle */
#define VARNEK_ERR_METADATA_HANDLE VARNEK_RESULT(432, VARNEK_CAT_INVALID) /* apiEncodeerSetHeaderMetadata: null handle */
#define VARNEK_ERR_OUTPUT_FORMAT_HANDLE VARNEK_RESULT(540, VARNEK_CAT_INVALID) /* apiEncoderSetOutputFormat: null handle */
#define VARNEK_ERR_FPS_HANDLE VARNEK_RESULT(596, VARNEK_CAT_INVALID) /* apiEncoderSetFps: null handle */
#define VARNEK_ERR_VIDEO_BITRATE_HANDLE VARNEK_RESULT(604, VARNEK_CAT_INVALID) /* apiEncoderSetVideoBitrate: null handle */
#define VARNEK_ERR_VIDEO_PROFILE_HANDLE VARNEK_RESULT(612, VARNEK_CAT_INVALID) /* apiEncoderSetVideoProfile: null handle */
#define VARNEK_ERR_VIDEO_CODEC_HANDLE VARNEK_RESULT(622, VARNEK_CAT_INVALID) /* apiEncoderSetVideoCodec: null handle */
#define VARNEK_ERR_GOP_HANDLE VARNEK_RESULT(664, VARNEK_CAT_INVALID) /* apiEncoderGetGopSize: null handle */
#define VARNEK_ERR_ASPECT_HANDLE VARNEK_RESULT(672, VARNEK_CAT_INVALID) /* apiEncoderSetAspect: null handle */
#define VARNEK_ERR_AUDIO_SRC_HANDLE VARNEK_RESULT(680, VARNEK_CAT_INVALID) /* apiEncoderSetAudioSrcContext: null handle */
#define VARNEK_ERR_AUDIO_SRC2_HANDLE VARNEK_RESULT(691, VARNEK_CAT_INVALID) /* apiEncoderSetAudioSrcContext2: null handle */
#define VARNEK_ERR_AUDIO_BITRATE_HANDLE VARNEK_RESULT(702, VARNEK_CAT_INVALID) /* apiEncoderSetAudioBitrate: null handle */
#define VARNEK_ERR_AUDIO_ENCODE_HANDLE VARNEK_RESULT(710, VARNEK_CAT_INVALID) /* apiEncoderSetAudioEncodeContext: null handle */
#define VARNEK_ERR_AUDIO_CODEC_HANDLE VARNEK_RESULT(720, VARNEK_CAT_INVALID) /* apiEncoderSetAudioCodec: null handle */
#define VARNEK_ERR_ENABLE_NS_HANDLE VARNEK_RESULT(761, VARNEK_CAT_AUDIO_INVALID) /* apiEncoderEnableNs: null handle */
#define VARNEK_ERR_NS_LEVEL_HANDLE VARNEK_RESULT(770, VARNEK_CAT_AUDIO_INVALID) /* apiEncoderSetNsLevel: null handle */
#define VARNEK_ERR_MP3_QUALITY_HANDLE VARNEK_RESULT(781, VARNEK_CAT_AUDIO_INVALID) /* apiEncoderMp3VbrQuality: null handle */
#define VARNEK_ERR_PUSH_MODE_HANDLE VARNEK_RESULT(2194, VARNEK_CAT_INVALID) /* apiEncoderSetVideoPktPushMode: null handle */
#define VARNEK_ERR_ENABLE_HW_HANDLE VARNEK_RESULT(2202, VARNEK_CAT_INVALID) /* apiEncoderEnableHW: null handle */
#define VARNEK_ERR_AUDIO_ORG_STREAM_HANDLE VARNEK_RESULT(3014, VARNEK_CAT_INVALID) /* apiEncoderSetAudioOrgStream: null handle */
#define VARNEK_ERR_VIDEO_ORG_STREAM_HANDLE VARNEK_RESULT(3034, VARNEK_CAT_INVALID) /* apiEncoderSetVideoOrgStream: null handle */
#define VARNEK_ERR_RMVB_PARAM_HANDLE VARNEK_RESULT(413, VARNEK_CAT_INVALID) /* apiEncoderSetRmvbEncodeParam: null handle */
#define VARNEK_ERR_ENCODE_HANDLE VARNEK_RESULT(2217, VARNEK_CAT_INVALID) /* apiEncoderEncode: null handle */
#define VARNEK_ERR_STOP_HANDLE VARNEK_RESULT(2338, VARNEK_CAT_INVALID) /* apiEncoderStop: null handle */
#define VARNEK_ERR_VIDEO_TRAILER_HANDLE VARNEK_RESULT(2990, VARNEK_CAT_INVALID) /* apiEncodePushVideoTrailer: null handle */
#define VARNEK_ERR_AUDIO_TRAILER_HANDLE VARNEK_RESULT(3002, VARNEK_CAT_INVALID) /* apiEncodePushAudioTrailer: null handle */
#define VARNEK_ERR_CLOSE_HANDLE VARNEK_RESULT(2859, VARNEK_CAT_INVALID) /* apiEncoderClose: null handle */
#define VARNEK_ERR_PUSH_VIDEO_HANDLE VARNEK_RESULT(2361, VARNEK_CAT_INVALID) /* apiEncoderPushVideo: null handle */
#define VARNEK_ERR_PUSH_AUDIO_HANDLE VARNEK_RESULT(2626, VARNEK_CAT_AUDIO_INVALID) /* apiEncoderPushAudio: null handle */
#define VARNEK_ERR_PUSH_VIDEO_PACKET_HANDLE VARNEK_RESULT(3048, VARNEK_CAT_AUDIO_INVALID) /* apiEncoderPushVideoPacket: null handle */
#define VARNEK_ERR_PUSH_AUDIO_PACKET_HANDLE VARNEK_RESULT(3023, VARNEK_CAT_INVALID) /* apiEncoderPushAudioPacket: null handle */

/* Configuration setters. */
#define VARNEK_ERR_IMAGE_FORMAT VARNEK_RESULT(397, VARNEK_CAT_INVALID) /* image format code outside 1000..1005 */
#define VARNEK_ERR_OUTPUT_PATH VARNEK_RESULT(424, VARNEK_CAT_INVALID) /* output path null or longer than 1023 bytes */
#define VARNEK_ERR_VIDEO_PROFILE VARNEK_RESULT(613, VARNEK_CAT_INVALID) /* video profile null or empty */
#define VARNEK_ERR_VIDEO_CODEC_NAME VARNEK_RESULT(623, VARNEK_CAT_INVALID) /* video encoder name null, empty or too long */
#define VARNEK_ERR_AUDIO_CODEC_NAME VARNEK_RESULT(721, VARNEK_CAT_INVALID) /* audio encoder name null, empty or too long */
#define VARNEK_ERR_MP3_QUALITY VARNEK_RESULT(788, VARNEK_CAT_INVALID) /* MP3 quality outside 0..9 */

/* Encode start. */
#define VARNEK_ERR_NO_EXTENSION VARNEK_RESULT(1000, VARNEK_CAT_INVALID) /* output path without an extension */
#define VARNEK_ERR_FRAME_RING VARNEK_RESULT(1064, VARNEK_CAT_FAILED) /* frame ring not created */
#define VARNEK_ERR_AUDIO_ENCODE_BUFFER VARNEK_RESULT(1200, VARNEK_CAT_NO_MEMORY) /* audio encode buffer not allocated */
#define VARNEK_ERR_ENCODER_PICTURE VARNEK_RESULT(968, VARNEK_CAT_FAILED) /* encoder picture not allocated */
#define VARNEK_ERR_ENCODER_PICTURE_BUFFER VARNEK_RESULT(973, VARNEK_CAT_FAILED) /* encoder picture buffer not allocated */
#define VARNEK_ERR_RESAMPLER_ALLOC VARNEK_RESULT(244, VARNEK_CAT_AUDIO_INVALID) /* audio resampler not allocated */
#define VARNEK_ERR_RESAMPLER_FORMATS VARNEK_RESULT(240, VARNEK_CAT_AUDIO_INVALID) /* audio resampler refused the formats */
#define VARNEK_ERR_RESAMPLE_BUFFER VARNEK_RESULT(257, VARNEK_CAT_NO_MEMORY) /* resample buffer not allocated */
#define VARNEK_ERR_PCM_FIFO VARNEK_RESULT(277, VARNEK_CAT_NO_MEMORY) /* PCM FIFO not allocated */
#define VARNEK_ERR_OUTPUT_CONTEXT VARNEK_RESULT(1666, VARNEK_CAT_FAILED) /* output context not created (no muxer for the name or the path) */
#define VARNEK_ERR_NEEDS_FRAME_NUMBER VARNEK_RESULT(1743, VARNEK_CAT_FAILED) /* the muxer needs a frame number in the file name */
#define VARNEK_ERR_OUTPUT_OPEN VARNEK_RESULT(1753, VARNEK_CAT_FAILED) /* output file not opened for writing */
#define VARNEK_ERR_NO_VIDEO_ENCODER VARNEK_RESULT(1459, VARNEK_CAT_FAILED) /* no video encoder, by name or from the container */
#define VARNEK_ERR_VIDEO_COPY_PARAMS VARNEK_RESULT(1413, VARNEK_CAT_NO_MEMORY) /* video stream copy: source parameters not copied */
#define VARNEK_ERR_AUDIO_COPY_NO_SOURCE VARNEK_RESULT(1273, VARNEK_CAT_FAILED) /* audio stream copy without a source stream */
#define VARNEK_ERR_AUDIO_COPY_EXTRADATA VARNEK_RESULT(1289, VARNEK_CAT_FAILED) /* audio stream copy: source extra data too large */
#define VARNEK_ERR_AUDIO_COPY_PARAMS VARNEK_RESULT(1299, VARNEK_CAT_FAILED) /* audio stream copy: source parameters not copied */
#define VARNEK_ERR_STREAM_NO_CONTEXT VARNEK_RESULT(1544, VARNEK_CAT_FAILED) /* a stream has no encoder context */
#define VARNEK_ERR_STREAM_NO_ENCODER VARNEK_RESULT(1557, VARNEK_CAT_NO_ENCODER) /* no encoder of the stream's name */
#define VARNEK_ERR_ENCODER_OPEN_OPTIONS VARNEK_RESULT(1574, VARNEK_CAT_FAILED) /* the encoder refused to open with its options */
#define VARNEK_ERR_ENCODER_OPEN VARNEK_RESULT(1590, VARNEK_CAT_FAILED) /* the encoder refused to open */
#define VARNEK_ERR_WRITE_HEADER VARNEK_RESULT(2261, VARNEK_CAT_INVALID) /* the muxer refused to write the header */

/* Pictures. */
#define VARNEK_ERR_PICTURE_NULL VARNEK_RESULT(2362, VARNEK_CAT_INVALID) /* no picture descriptor */
#define VARNEK_ERR_VIDEO_NOT_RUNNING VARNEK_RESULT(2363, VARNEK_CAT_FAILED) /* encoding not running */
#define VARNEK_ERR_NO_ENCODER_PICTURE VARNEK_RESULT(2405, VARNEK_CAT_INVALID) /* no encoder picture (no video input, or video stream copy) */
#define VARNEK_ERR_NO_VIDEO_STREAM VARNEK_RESULT(2432, VARNEK_CAT_INVALID) /* no video stream in the container */
#define VARNEK_ERR_VIDEO_STREAM_NO_ENCODER VARNEK_RESULT(2435, VARNEK_CAT_INVALID) /* the video stream has no encoder */
#define VARNEK_ERR_VIDEO_ENCODE VARNEK_RESULT(2461, VARNEK_CAT_INVALID) /* the video encoder refused the picture */
#define VARNEK_ERR_PICTURE_SIZE_MISMATCH VARNEK_RESULT(851, VARNEK_CAT_INVALID) /* picture size does not match its format */
#define VARNEK_ERR_SCALE_PICTURE_ALLOC VARNEK_RESULT(879, VARNEK_CAT_FAILED) /* picture record not allocated */
#define VARNEK_ERR_SCALE_PIXELS_ALLOC VARNEK_RESULT(886, VARNEK_CAT_FAILED) /* picture pixels not allocated */
#define VARNEK_ERR_SCALER_CREATE VARNEK_RESULT(892, VARNEK_CAT_FAILED) /* scaler not created */
#define VARNEK_ERR_NO_SCALER VARNEK_RESULT(905, VARNEK_CAT_FAILED) /* no scaler for a picture that needs one */
#define VARNEK_ERR_SCALE VARNEK_RESULT(928, VARNEK_CAT_FAILED) /* the scaler failed */
#define VARNEK_ERR_SOURCE_PICTURE_ALLOC VARNEK_RESULT(942, VARNEK_CAT_FAILED) /* source picture record not allocated */
#define VARNEK_ERR_SOURCE_PIXELS_ALLOC VARNEK_RESULT(948, VARNEK_CAT_FAILED) /* source picture pixels not allocated */
#define VARNEK_ERR_SOURCE_SCALER_CREATE VARNEK_RESULT(956, VARNEK_CAT_FAILED) /* source scaler not created */

/* PCM and audio packets. */
#define VARNEK_ERR_PCM_NULL VARNEK_RESULT(2628, VARNEK_CAT_AUDIO_INVALID) /* no PCM descriptor */
#define VARNEK_ERR_AUDIO_NOT_RUNNING VARNEK_RESULT(2630, VARNEK_CAT_NOT_RUNNING) /* encoding not running */
#define VARNEK_ERR_NO_AUDIO_STREAM VARNEK_RESULT(2641, VARNEK_CAT_AUDIO_INVALID) /* no audio stream in the output */
#define VARNEK_ERR_AUDIO_STREAM_NO_ENCODER VARNEK_RESULT(2644, VARNEK_CAT_AUDIO_INVALID) /* the audio stream has no encoder */
#define VARNEK_ERR_PCM_RESAMPLE VARNEK_RESULT(2770, VARNEK_CAT_PCM_CONVERT) /* the resampler refused the PCM */
#define VARNEK_ERR_PCM_FIFO2_CREATE VARNEK_RESULT(2784, VARNEK_CAT_NO_MEMORY) /* second-plane FIFO not created */
#define VARNEK_ERR_PCM_FIFO_GROW VARNEK_RESULT(2836, VARNEK_CAT_NO_MEMORY) /* PCM FIFO could not grow */
#define VARNEK_ERR_PCM_FIFO2_GROW VARNEK_RESULT(2845, VARNEK_CAT_NO_MEMORY) /* second-plane FIFO could not grow */
#define VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING VARNEK_RESULT(3024, VARNEK_CAT_FAILED) /* encoding not running */

/* Noise suppression. */
#define VARNEK_ERR_NS_CREATE VARNEK_RESULT(2519, VARNEK_CAT_NO_MEMORY) /* noise suppressor not created */
#define VARNEK_ERR_NS_RATE_REFUSED VARNEK_RESULT(2526, VARNEK_CAT_AUDIO_INVALID) /* noise suppressor refused the rate */
#define VARNEK_ERR_NS_LEVEL_REFUSED VARNEK_RESULT(2533, VARNEK_CAT_AUDIO_INVALID) /* noise suppressor refused the level */
#define VARNEK_ERR_NS_OUT_CHANNELS VARNEK_RESULT(2561, VARNEK_CAT_AUDIO_INVALID) /* noise suppression: host channels outside 1..8 (output side) */
#define VARNEK_ERR_NS_IN_CHANNELS VARNEK_RESULT(2679, VARNEK_CAT_AUDIO_INVALID) /* noise suppression: host channels outside 1..8 */
#define VARNEK_ERR_NS_OUT_RESAMPLER_ALLOC VARNEK_RESULT(2579, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: output resampler not allocated */
#define VARNEK_ERR_NS_OUT_RESAMPLER_INIT VARNEK_RESULT(2575, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: output resampler refused the formats */
#define VARNEK_ERR_NS_OUT_CONVERT VARNEK_RESULT(2598, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: the conversion back gave no samples */
#define VARNEK_ERR_NS_OUT_BUFFER VARNEK_RESULT(2587, VARNEK_CAT_NO_MEMORY) /* noise suppression: output buffer not allocated */
#define VARNEK_ERR_NS_OUT_FIFO VARNEK_RESULT(2603, VARNEK_CAT_NO_MEMORY) /* noise suppression: output FIFO could not grow */
#define VARNEK_ERR_NS_IN_RESAMPLER_ALLOC VARNEK_RESULT(2696, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: input resampler not allocated */
#define VARNEK_ERR_NS_IN_RESAMPLER_INIT VARNEK_RESULT(2692, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: input resampler refused the formats */
#define VARNEK_ERR_NS_IN_BUFFER VARNEK_RESULT(2704, VARNEK_CAT_NO_MEMORY) /* noise suppression: input buffer not allocated */
#define VARNEK_ERR_NS_IN_CONVERT VARNEK_RESULT(2734, VARNEK_CAT_NS_RESAMPLE) /* noise suppression: the conversion to mono gave no samples */
#define VARNEK_ERR_NS_REGROUP_FIFO VARNEK_RESULT(2712, VARNEK_CAT_NO_MEMORY) /* noise suppression: regrouping FIFO could not grow */
#define VARNEK_ERR_NS_IN_FIFO VARNEK_RESULT(2739, VARNEK_CAT_NO_MEMORY) /* noise suppression: input FIFO could not grow */

/* Documented values this build never returns: std::mutex cannot fail to
 * initialise, and the picture ring needs no scratch buffer. */
#define VARNEK_ERR_FRAME_RING_SCRATCH VARNEK_RESULT(1069, VARNEK_CAT_FAILED) /* never returned: frame-ring scratch buffer not allocated */
#define VARNEK_ERR_MUX_MUTEX VARNEK_RESULT(1093, VARNEK_CAT_FAILED) /* never returned: mux mutex not initialised */

/*
 * Failure values this build adds to the documented ones. Their sites lie
 * above 3048, the highest site of the documented values.
 */
#define VARNEK_ERR_NOT_AVAILABLE VARNEK_RESULT(3100, VARNEK_CAT_FAILED) /* never returned: every call is available in this build */

/* Any export (sites 3350..3359): what no step of the call foresaw. */
#define VARNEK_ERR_OUT_OF_MEMORY VARNEK_RESULT(3350, VARNEK_CAT_NO_MEMORY) /* memory ran out inside the call */
#define VARNEK_ERR_INTERNAL VARNEK_RESULT(3351, VARNEK_CAT_FAILED)         /* an unexpected fault inside the call */

/* Encode start (sites 3101..3119). */
#define VARNEK_ERR_BAD_FPS VARNEK_RESULT(3101, VARNEK_CAT_INVALID)         /* video frame rate not finite or outside (0, 1000000] */
#define VARNEK_ERR_NEW_STREAM VARNEK_RESULT(3102, VARNEK_CAT_FAILED)       /* output stream not created */
#define VARNEK_ERR_THREAD_START VARNEK_RESULT(3103, VARNEK_CAT_FAILED)     /* a worker thread could not be started */
#define VARNEK_ERR_ALREADY_STARTED VARNEK_RESULT(3104, VARNEK_CAT_INVALID) /* apiEncoderEncode called a second time */
#define VARNEK_ERR_CODEC_CONTEXT VARNEK_RESULT(3105, VARNEK_CAT_FAILED)    /* encoder context not allocated */
#define VARNEK_ERR_STREAM_PARAMS VARNEK_RESULT(3106, VARNEK_CAT_FAILED)    /* encoder parameters not copied into the stream */
#define VARNEK_ERR_START_INTERNAL VARNEK_RESULT(3107, VARNEK_CAT_FAILED)   /* memory ran out inside the encode start */
#define VARNEK_ERR_CONTAINER_CODEC VARNEK_RESULT(3108, VARNEK_CAT_INVALID) /* the container cannot carry the codec of a stream, encoded or copied */
#define VARNEK_ERR_AUDIO_SOURCE_RATE VARNEK_RESULT(3109, VARNEK_CAT_AUDIO_INVALID) /* host PCM rate outside 1000..768000 Hz */
#define VARNEK_ERR_AUDIO_SOURCE_CHANNELS VARNEK_RESULT(3110, VARNEK_CAT_AUDIO_INVALID) /* host PCM with more than 8 channels */
#define VARNEK_ERR_NO_AUDIO_ENCODER VARNEK_RESULT(3111, VARNEK_CAT_NO_ENCODER) /* in the last error only: no audio encoder, by name or the container's (apiEncoderEncode answers 0) */
#define VARNEK_ERR_AUDIO_LAYOUT VARNEK_RESULT(3118, VARNEK_CAT_AUDIO_INVALID) /* encoded channels above 8, or a layout the audio encoder cannot carry */
#define VARNEK_ERR_AUDIO_LAYOUT_CONTAINER VARNEK_RESULT(3119, VARNEK_CAT_AUDIO_INVALID) /* the container cannot carry the audio's channel layout */

/* Video input (sites 3120..3139). */
#define VARNEK_ERR_PICTURE_NO_DATA VARNEK_RESULT(3120, VARNEK_CAT_INVALID)  /* picture without data */
#define VARNEK_ERR_PICTURE_SHORT VARNEK_RESULT(3121, VARNEK_CAT_INVALID)    /* size below what the picture needs */
#define VARNEK_ERR_PICTURE_OVERSIZE VARNEK_RESULT(3122, VARNEK_CAT_INVALID) /* size beyond the source picture */
#define VARNEK_ERR_PICTURE_STRIDE VARNEK_RESULT(3123, VARNEK_CAT_INVALID)   /* BGRA stride below 4 x width */
#define VARNEK_ERR_RING_SLOT VARNEK_RESULT(3124, VARNEK_CAT_INVALID)        /* picture larger than a ring slot */
#define VARNEK_ERR_PICTURE_BUFFER VARNEK_RESULT(3125, VARNEK_CAT_FAILED)    /* encoder picture buffer not renewed */

/* Audio input (sites 3140..3159). */
#define VARNEK_ERR_AUDIO_SOURCE_FORMAT VARNEK_RESULT(3140, VARNEK_CAT_AUDIO_INVALID) /* host PCM planar with several channels, or no channels */
#define VARNEK_ERR_AUDIO_BUFFER VARNEK_RESULT(3141, VARNEK_CAT_AUDIO_INVALID) /* PCM size negative, or data null with a size */
#define VARNEK_ERR_AUDIO_IS_COPY VARNEK_RESULT(3142, VARNEK_CAT_AUDIO_INVALID) /* PCM pushed while audio is a stream copy */
#define VARNEK_ERR_PCM_BLOCK_SIZE VARNEK_RESULT(3143, VARNEK_CAT_AUDIO_INVALID) /* PCM block above VARNEK_PCM_BLOCK_MAX_BYTES */
#define VARNEK_ERR_PCM_BACKLOG VARNEK_RESULT(3144, VARNEK_CAT_AUDIO_INVALID) /* VARNEK_PCM_BACKLOG_MAX_SECONDS of PCM already wait for the writer */

/* The largest AudioBufferDesc.size one apiEncoderPushAudio takes (16 MiB:
 * 95 s of 44100 Hz stereo 16-bit, 0.34 s of 768 kHz 8-channel double). A
 * push's memory grows with its block (the conversion, the FIFO, the noise
 * suppressor's stages), so a larger one is refused, not taken in part. */
#define VARNEK_PCM_BLOCK_MAX_BYTES (16 * 1024 * 1024)

/* The most PCM of one track that may wait for its writer (in seconds of the
 * encoder's input). A writer waits for the stream it is paced against; when
 * that is never pushed (the video, or another audio track), the pushes of
 * this one would otherwise pile up without end. A push that finds this much
 * waiting is refused whole with VARNEK_ERR_PCM_BACKLOG and taken again once
 * the other stream comes. */
#define VARNEK_PCM_BACKLOG_MAX_SECONDS 120

/* Packet input (sites 3160..3179). */
#define VARNEK_ERR_PACKET_NULL VARNEK_RESULT(3160, VARNEK_CAT_INVALID) /* packet pointer null */
#define VARNEK_ERR_PACKET_NO_SOURCE VARNEK_RESULT(3161, VARNEK_CAT_INVALID) /* no source video stream (or one without a valid time base) */
#define VARNEK_ERR_PACKET_NO_OUTPUT VARNEK_RESULT(3162, VARNEK_CAT_INVALID) /* no output container with a written header and a video stream */
#define VARNEK_ERR_PACKET_NOT_RUNNING VARNEK_RESULT(3163, VARNEK_CAT_FAILED) /* video packet pushed while encoding is not running */
#define VARNEK_ERR_PACKET_WRITER_ENDED VARNEK_RESULT(3164, VARNEK_CAT_FAILED) /* the writer of that medium has ended without a stop: the packet would never be written */
#define VARNEK_ERR_PACKET_AUDIO_NOT_COPY VARNEK_RESULT(3165, VARNEK_CAT_INVALID) /* audio packet pushed but the output has no audio stream copy */
#define VARNEK_ERR_PACKET_NO_MEMORY VARNEK_RESULT(3166, VARNEK_CAT_NO_MEMORY) /* the packet could not be referenced or queued */
#define VARNEK_ERR_PACKET_DATA VARNEK_RESULT(3167, VARNEK_CAT_INVALID) /* packet size not positive, data null, or bytes outside the packet's buffer */
#define VARNEK_ERR_PACKET_STAMP VARNEK_RESULT(3168, VARNEK_CAT_INVALID) /* packet time stamp or duration beyond 2^50 us (about 35 years) either way */

/* Noise suppression (sites 3180..3199). */
#define VARNEK_ERR_NS_SAMPLE_FMT VARNEK_RESULT(3180, VARNEK_CAT_AUDIO_INVALID) /* host sample format planar or unknown */
#define VARNEK_ERR_NS_FORMAT_CHANGED VARNEK_RESULT(3181, VARNEK_CAT_AUDIO_INVALID) /* host format changed while suppressing */
#define VARNEK_ERR_NS_RATE VARNEK_RESULT(3182, VARNEK_CAT_AUDIO_INVALID) /* suppressor rate is not 32000 Hz */
#define VARNEK_ERR_NS_NO_MEMORY VARNEK_RESULT(3183, VARNEK_CAT_NO_MEMORY) /* a suppression FIFO or block buffer failed */

/* Hardware encoders (sites 3200..3209). */

/* RealMedia output (sites 3210..3229). */
#define VARNEK_ERR_RMVB_PARAM_ALLOC VARNEK_RESULT(3210, VARNEK_CAT_NO_MEMORY) /* parameter block cannot be allocated */
#define VARNEK_ERR_RMVB_COMPONENT_ALLOC VARNEK_RESULT(3211, VARNEK_CAT_FAILED) /* RealMedia component cannot be created */
#define VARNEK_ERR_RMVB_PICTURE VARNEK_RESULT(3212, VARNEK_CAT_INVALID) /* picture null, empty, over 8192 a side or stride below width * 4 */
#define VARNEK_ERR_RMVB_NOT_ENCODING VARNEK_RESULT(3213, VARNEK_CAT_FAILED) /* picture before the start or after the video end or a stop */
#define VARNEK_ERR_RMVB_PICTURE_ALLOC VARNEK_RESULT(3214, VARNEK_CAT_NO_MEMORY) /* picture copy cannot be allocated */
#define VARNEK_ERR_RMVB_WRITE VARNEK_RESULT(3215, VARNEK_CAT_FAILED) /* RealMedia file cannot be opened or written */
#define VARNEK_ERR_RMVB_SETTING VARNEK_RESULT(3216, VARNEK_CAT_INVALID) /* component setting refused (empty path, bad size, after the start) */
#define VARNEK_ERR_RMVB_PICTURE_BYTES VARNEK_RESULT(3217, VARNEK_CAT_INVALID) /* RealMedia push: size, stride or data cannot hold the BGRA rows */

/* Statistics and the last error (sites 3230..3239). */
#define VARNEK_ERR_STATS_HANDLE VARNEK_RESULT(3230, VARNEK_CAT_INVALID) /* apiEncoderGetStats: null handle */
#define VARNEK_ERR_STATS_NULL VARNEK_RESULT(3231, VARNEK_CAT_INVALID) /* statistics pointer null */
#define VARNEK_ERR_STATS_SIZE VARNEK_RESULT(3232, VARNEK_CAT_INVALID) /* stats->size below VARNEK_STATS_SIZE_V1 */
#define VARNEK_ERR_LAST_ERROR_HANDLE VARNEK_RESULT(3235, VARNEK_CAT_INVALID) /* apiEncoderGetLastError: null handle */
#define VARNEK_ERR_LAST_ERROR_BUFFER VARNEK_RESULT(3236, VARNEK_CAT_INVALID) /* text null, or size below 1 */

/* Crash-safe recording (sites 3250..3259). */
#define VARNEK_ERR_CRASH_SAFE_HANDLE VARNEK_RESULT(3250, VARNEK_CAT_INVALID) /* apiEncoderSetCrashSafe: null handle */
#define VARNEK_ERR_CRASH_SAFE_INTERVAL VARNEK_RESULT(3251, VARNEK_CAT_INVALID) /* interval neither 0 nor 100..10000 ms */

/* Pause and resume (sites 3300..3309). */
#define VARNEK_ERR_PAUSE_HANDLE VARNEK_RESULT(3300, VARNEK_CAT_INVALID) /* apiEncoderPause: handle null */
#define VARNEK_ERR_RESUME_HANDLE VARNEK_RESULT(3301, VARNEK_CAT_INVALID) /* apiEncoderResume: handle null */
#define VARNEK_ERR_PAUSE_NOT_STARTED VARNEK_RESULT(3302, VARNEK_CAT_INVALID) /* before a start that wrote its output's header */
#define VARNEK_ERR_PAUSE_NOT_RUNNING VARNEK_RESULT(3303, VARNEK_CAT_FAILED) /* after apiEncoderStop, or after the encoding failed */
#define VARNEK_ERR_PAUSE_ENDED VARNEK_RESULT(3304, VARNEK_CAT_INVALID) /* the end of every medium was marked: nothing left to pause */

/* End of the output file (sites 3320..3329): apiEncoderClose; with crash safety also the
 * last error and VARNEK_STATE_FAILED once apiEncodeIsDone answers 1. */
#define VARNEK_ERR_OUTPUT_INCOMPLETE VARNEK_RESULT(3320, VARNEK_CAT_FAILED) /* a write, the trailer, a flush, the close or the last sync of the output failed (a full disk): the file is cut or not on the disk */
#define VARNEK_ERR_CRASH_SAFE_NOT_FINISHED VARNEK_RESULT(3321, VARNEK_CAT_FAILED) /* crash safety: the fragmented MP4 could not be made a regular file (no room for the copy); the fragmented file, complete, stays at the path */

/* Settings the pushes read (sites 3345..3349). */
#define VARNEK_ERR_SET_AFTER_START VARNEK_RESULT(3345, VARNEK_CAT_INVALID) /* frame rate or push mode changed after apiEncoderEncode */

/* Logging (sites 3340..3344). */
#define VARNEK_ERR_LOG_LEVEL VARNEK_RESULT(3340, VARNEK_CAT_INVALID) /* log level outside -8..56 */

/* Front index (sites 3520..3529). */
#define VARNEK_ERR_FAST_START_HANDLE VARNEK_RESULT(3520, VARNEK_CAT_INVALID) /* apiEncoderSetFastStart: null handle */
#define VARNEK_ERR_FAST_START_VALUE VARNEK_RESULT(3521, VARNEK_CAT_INVALID)  /* on neither 0 nor 1 */

/* Stream titles and languages (sites 3510..3519). */
#define VARNEK_ERR_STREAM_INFO_HANDLE VARNEK_RESULT(3510, VARNEK_CAT_INVALID) /* apiEncoderSetVideoStreamInfo / apiEncoderSetAudioTrackInfo: null handle */
#define VARNEK_ERR_AUDIO_TRACK VARNEK_RESULT(3511, VARNEK_CAT_INVALID)        /* no audio track of that number */
#define VARNEK_ERR_STREAM_TITLE VARNEK_RESULT(3512, VARNEK_CAT_INVALID)       /* title over 255 bytes or not UTF-8 */
#define VARNEK_ERR_STREAM_LANGUAGE VARNEK_RESULT(3513, VARNEK_CAT_INVALID)    /* language not three letters a-z (ISO 639-2) */

/* Audio tracks 1..7 (sites 3560..3579). A bad track number answers VARNEK_ERR_AUDIO_TRACK, a
 * setting after the start VARNEK_ERR_SET_AFTER_START; a push answers as apiEncoderPushAudio. */
#define VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE VARNEK_RESULT(3560, VARNEK_CAT_INVALID)    /* apiEncoderAddAudioTrack: null handle */
#define VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE VARNEK_RESULT(3561, VARNEK_CAT_INVALID) /* apiEncoderSetAudioTrackEncodeContext: null handle */
#define VARNEK_ERR_AUDIO_TRACK_NS_HANDLE VARNEK_RESULT(3562, VARNEK_CAT_INVALID)     /* apiEncoderSetAudioTrackNs: null handle */
#define VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE VARNEK_RESULT(3563, VARNEK_CAT_INVALID)   /* apiEncoderPushAudioTrack: null handle */
#define VARNEK_ERR_AUDIO_TRACK_FORMAT VARNEK_RESULT(3564, VARNEK_CAT_INVALID)        /* a track's PCM or encoded format outside what the library takes */
#define VARNEK_ERR_AUDIO_TRACKS_FULL VARNEK_RESULT(3565, VARNEK_CAT_INVALID)         /* seven tracks beside track 0 already */
#define VARNEK_ERR_AUDIO_TRACK_OUT_NULL VARNEK_RESULT(3566, VARNEK_CAT_INVALID)      /* apiEncoderAddAudioTrack: track pointer null */
#define VARNEK_ERR_AUDIO_TRACK_NS_LEVEL VARNEK_RESULT(3567, VARNEK_CAT_INVALID)      /* suppression level outside -1..3 */
#define VARNEK_ERR_AUDIO_TRACKS_OUTPUT VARNEK_RESULT(3568, VARNEK_CAT_INVALID)       /* start: tracks without track 0's audio, or into RealMedia */

/* Stream copy of audio tracks (sites 3580..3589). */
#define VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE VARNEK_RESULT(3580, VARNEK_CAT_INVALID)  /* apiEncoderSetAudioTrackOrgStream: null handle */
#define VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE VARNEK_RESULT(3581, VARNEK_CAT_INVALID) /* apiEncoderPushAudioTrackPacket: null handle */
#define VARNEK_ERR_AUDIO_TRACK_ENCODED VARNEK_RESULT(3582, VARNEK_CAT_INVALID)            /* a source stream for a track apiEncoderAddAudioTrack added (an encoded track) */
#define VARNEK_ERR_AUDIO_TRACKS_MIXED VARNEK_RESULT(3583, VARNEK_CAT_INVALID)             /* start: copied and encoded audio tracks in one file */
#define VARNEK_ERR_AUDIO_TRACK_COPIED VARNEK_RESULT(3584, VARNEK_CAT_INVALID)             /* an encoding setting for a track apiEncoderSetAudioTrackOrgStream made (a copied track) */

/* Replay buffer (sites 3500..3509). */
#define VARNEK_ERR_REPLAY_HANDLE VARNEK_RESULT(3500, VARNEK_CAT_INVALID)        /* apiEncoderSetReplayBuffer / apiEncoderSaveReplay: null handle */
#define VARNEK_ERR_REPLAY_SETTING VARNEK_RESULT(3501, VARNEK_CAT_INVALID)       /* seconds outside 0..3600 or megabytes outside 1..65536 */
#define VARNEK_ERR_REPLAY_AFTER_START VARNEK_RESULT(3502, VARNEK_CAT_INVALID)   /* replay buffer set after the start */
#define VARNEK_ERR_REPLAY_OFF VARNEK_RESULT(3503, VARNEK_CAT_INVALID)           /* save without a replay buffer, or before the start */
#define VARNEK_ERR_REPLAY_EMPTY VARNEK_RESULT(3504, VARNEK_CAT_FAILED)          /* save with nothing buffered yet */
#define VARNEK_ERR_REPLAY_PATH VARNEK_RESULT(3505, VARNEK_CAT_INVALID)          /* save path null, empty, without a container, or not opened */
#define VARNEK_ERR_REPLAY_CODEC VARNEK_RESULT(3506, VARNEK_CAT_INVALID)         /* the save's container cannot store a codec of the recording */
#define VARNEK_ERR_REPLAY_WRITE VARNEK_RESULT(3507, VARNEK_CAT_FAILED)          /* the save could not be written in full (a full disk) */

/* Live outputs (sites 3530..3539). */
#define VARNEK_ERR_LIVE_HANDLE VARNEK_RESULT(3530, VARNEK_CAT_INVALID)      /* apiEncoderAddLiveOutput / apiEncoderSetLiveReconnect: null handle */
#define VARNEK_ERR_LIVE_URL VARNEK_RESULT(3531, VARNEK_CAT_INVALID)         /* live URL null, empty, over 1023 bytes, or not "scheme://..." */
#define VARNEK_ERR_LIVE_TOO_MANY VARNEK_RESULT(3532, VARNEK_CAT_INVALID)    /* a fifth live output */
#define VARNEK_ERR_LIVE_AFTER_START VARNEK_RESULT(3533, VARNEK_CAT_INVALID) /* live output or reconnect time set after the start */
#define VARNEK_ERR_LIVE_RECONNECT VARNEK_RESULT(3534, VARNEK_CAT_INVALID)   /* reconnect seconds outside 0..3600 */
#define VARNEK_ERR_LIVE_PROTOCOL VARNEK_RESULT(3535, VARNEK_CAT_INVALID)    /* start: a live URL's scheme is none of rtmp, rtmps, srt, udp, or this FFmpeg cannot open it */
#define VARNEK_ERR_LIVE_CODEC VARNEK_RESULT(3536, VARNEK_CAT_INVALID)       /* start: the live container (FLV, MPEG-TS) cannot carry a codec of the recording */
#define VARNEK_ERR_LIVE_FAILED VARNEK_RESULT(3537, VARNEK_CAT_FAILED)       /* in the last error only: a live output gave up (the recording goes on) */

/* Worker threads (sites 3600..3609), in the last error only: no export
 * returns them. The failure ends the encoding; the pushes then answer
 * "encoding not running" and the last error names this cause. */
#define VARNEK_ERR_AUDIO_ENCODE VARNEK_RESULT(3600, VARNEK_CAT_FAILED) /* in the last error only: the audio encoder refused the PCM or failed to give a packet */
#define VARNEK_ERR_AUDIO_READ_SIZE VARNEK_RESULT(3601, VARNEK_CAT_FAILED) /* in the last error only: a PCM read larger than one packet may be */
#define VARNEK_ERR_AUDIO_WRITER_SETUP VARNEK_RESULT(3602, VARNEK_CAT_FAILED) /* in the last error only: the audio encoder or the writer's buffers unusable */
#define VARNEK_ERR_VIDEO_STREAM_PARAMS VARNEK_RESULT(3603, VARNEK_CAT_FAILED) /* in the last error only: the video stream has no parameters */
#define VARNEK_ERR_WRITER_PACKET VARNEK_RESULT(3604, VARNEK_CAT_NO_MEMORY) /* in the last error only: a writer's packet record not allocated */
#define VARNEK_ERR_RING_SLOT_UNREADABLE VARNEK_RESULT(3605, VARNEK_CAT_FAILED) /* in the last error only: a picture slot's byte count lies outside the slot */
#define VARNEK_ERR_THREAD_FAULT VARNEK_RESULT(3606, VARNEK_CAT_FAILED) /* in the last error only: an unexpected fault (an exception) ended a worker thread */

/* ---- Lifecycle --------------------------------------------------------- */

/*
 * A handle is live from apiEncoderCreate until apiEncoderClose begins.
 * apiEncoderClose may be called from any host thread, also while other
 * threads still call into the instance: it stops the encoding as
 * apiEncoderStop does (waking a push that waits), waits for the calls in
 * flight on the handle to return, then tears down. A call that begins after
 * the close began, a second close included, answers exactly what it answers
 * for a null handle and touches nothing of the closed instance. Using a
 * closed handle is still the host's fault: a later apiEncoderCreate may
 * give a new instance the same handle value, and a stale call then reaches
 * that instance.
 *
 * Calls of other threads while apiEncoderEncode runs answer as before the
 * start (pushes "not running", apiEncodeIsDone 0, the file size 0); a stop
 * or a trailer among them is kept and carried out once the start has built
 * the run. Of two
 * apiEncoderEncode calls on one handle one starts, the other answers
 * VARNEK_ERR_ALREADY_STARTED.
 */
VARNEK_API VarnekHandle apiEncoderCreate(void);
VARNEK_API int32_t apiEncoderEncode(VarnekHandle handle);
VARNEK_API int32_t apiEncoderStop(VarnekHandle handle);
VARNEK_API int32_t apiEncodePushVideoTrailer(VarnekHandle handle);
VARNEK_API int32_t apiEncodePushAudioTrailer(VarnekHandle handle);
VARNEK_API int32_t apiEncodeIsDone(VarnekHandle handle);
/*
 * While the writers run: the bytes on the disk so far (what the muxer still
 * buffers is not counted). Once apiEncodeIsDone answers 1: the finished
 * file's size; without crash safety the call writes the container's trailer
 * then, which the close would write otherwise. 0 for null, before the start
 * and for muxers that write files of their own.
 */
VARNEK_API int64_t apiEncoderGetFileSize(VarnekHandle handle);
/*
 * Joins the threads, writes the trailer (without crash safety: here) and frees
 * everything; the handle is gone whatever it answers. 1; null 0xF4D44FFE;
 * VARNEK_ERR_OUTPUT_INCOMPLETE when the output file could not be completed (a
 * write, the trailer or the close failed: a full disk); with crash safety
 * VARNEK_ERR_CRASH_SAFE_NOT_FINISHED when the fragmented MP4 stays.
 */
VARNEK_API int32_t apiEncoderClose(VarnekHandle handle);

/*
 * Pause and resume into the same file, from any host thread while the
 * encoding runs (not while apiEncoderEncode or apiEncoderClose runs).
 * While paused, pictures, PCM and packets are still accepted (answer 1) and
 * dropped: the writers write nothing and the file's time does not advance;
 * a queued audio packet's data passes to the library as when it is queued.
 * After the resume the output goes on without a gap: the next picture is the
 * next frame (its capture time, less the paused span, follows the last
 * picture's by one frame period), the next PCM follows the last sample
 * before the pause (cut, or led by silence, by the few milliseconds its
 * dropped span differs from the pictures'; a PCM push from another thread
 * than the pictures waits up to 1 s for the first picture that fixes this),
 * and copied packets of both media move back by one common span; a copied
 * video stream resumes at its next key packet.
 * Pausing a paused or resuming a running instance answers 1 and changes
 * nothing. Null handle: VARNEK_ERR_PAUSE_HANDLE / VARNEK_ERR_RESUME_HANDLE;
 * before the start VARNEK_ERR_PAUSE_NOT_STARTED; after a stop or a failure
 * VARNEK_ERR_PAUSE_NOT_RUNNING; after the end marks of every medium
 * VARNEK_ERR_PAUSE_ENDED (a pause still in force then ends the file there).
 */
VARNEK_API int32_t apiEncoderPause(VarnekHandle handle);
VARNEK_API int32_t apiEncoderResume(VarnekHandle handle);

/* ---- Configuration ----------------------------------------------------- */

VARNEK_API int32_t apiEncoderSetImageSize(VarnekHandle handle, int32_t width, int32_t height);
VARNEK_API int32_t apiEncoderSetImageFormat(VarnekHandle handle, int32_t code);
VARNEK_API int32_t apiEncoderSetOutputSize(VarnekHandle handle, int32_t width, int32_t height);
/* A file's path (at most 1023 bytes), whatever characters it holds; only an
 * explicit "scheme://" URL is opened by its protocol (then crash safety
 * neither syncs nor finishes the output). */
VARNEK_API int32_t apiEncoderSetOutputPath(VarnekHandle handle, const char* path);
VARNEK_API int32_t apiEncodeerSetHeaderMetadata(VarnekHandle handle, HeaderMetadata metadata);
/*
 * The frame rate of the output and of the pacing of apiEncoderPushVideo.
 * Before apiEncoderEncode any value is stored (the start refuses one that is
 * not finite or outside (0, 1000000] with VARNEK_ERR_BAD_FPS). From the start
 * on the rate stays what the file was started with, since its time base and
 * every picture's time stamp follow from it: the same value answers 1, a
 * value the start would refuse VARNEK_ERR_BAD_FPS, any other
 * VARNEK_ERR_SET_AFTER_START; the rate is unchanged. Any thread.
 */
VARNEK_API int32_t apiEncoderSetFps(VarnekHandle handle, double fps);
VARNEK_API int32_t apiEncoderSetVideoBitrate(VarnekHandle handle, int32_t kbps);
VARNEK_API int32_t apiEncoderSetVideoProfile(VarnekHandle handle, const char* profile);
VARNEK_API int32_t apiEncoderSetVideoCodec(VarnekHandle handle, const char* name);
VARNEK_API int32_t apiEncoderGetGopSize(VarnekHandle handle, int32_t gop); /* sets the GOP */
VARNEK_API int32_t apiEncoderSetAspect(VarnekHandle handle, double aspect);
VARNEK_API int32_t apiEncoderSetAudioSrcContext(VarnekHandle handle, int32_t channels, int32_t sample_rate,
                                                int32_t bits_per_sample);
VARNEK_API int32_t apiEncoderSetAudioSrcContext2(VarnekHandle handle, int32_t channels, int32_t sample_rate,
                                                 int32_t sample_fmt);
VARNEK_API int32_t apiEncoderSetAudioBitrate(VarnekHandle handle, int32_t kbps);
/* Encoded channels 1..8 in FFmpeg's default layouts (mono, stereo, 2.1, 4.0,
 * 5.0, 5.1, 6.1, 7.1; six are 5.1 with side channels, with back channels for
 * AAC, Vorbis and Opus). Two unless asked for. The start refuses a layout the
 * encoder cannot carry (VARNEK_ERR_AUDIO_LAYOUT) or the container cannot
 * (VARNEK_ERR_AUDIO_LAYOUT_CONTAINER) before the file is created. */
VARNEK_API int32_t apiEncoderSetAudioEncodeContext(VarnekHandle handle, int32_t channels, int32_t sample_rate);
VARNEK_API int32_t apiEncoderSetAudioCodec(VarnekHandle handle, const char* name);
VARNEK_API int32_t apiEncoderEnableNs(VarnekHandle handle);
VARNEK_API int32_t apiEncoderSetNsLevel(VarnekHandle handle, int32_t level);
VARNEK_API int32_t apiEncoderMp3VbrQuality(VarnekHandle handle, int32_t quality);
/* From apiEncoderEncode on, a mode other than the stored one: VARNEK_ERR_SET_AFTER_START. */
VARNEK_API int32_t apiEncoderSetVideoPktPushMode(VarnekHandle handle, int32_t mode);
VARNEK_API int32_t apiEncoderEnableHW(VarnekHandle handle);
VARNEK_API int32_t apiEncoderSetAudioOrgStream(VarnekHandle handle, struct AVStream* stream);
VARNEK_API int32_t apiEncoderSetVideoOrgStream(VarnekHandle handle, struct AVStream* stream);
VARNEK_API int32_t apiEncoderSetOutputFormat(VarnekHandle handle, int32_t code);
/* From apiEncoderEncode on, its video_fps is refused as apiEncoderSetFps refuses it. */
VARNEK_API int32_t apiEncoderSetRmvbEncodeParam(VarnekHandle handle, RmvbEncodeParam param);
/*
 * Crash-safe recording. interval_ms 0 (the default) is off; 100..10000 turns
 * it on, with that longest stretch of recording a crash, a kill or a power
 * loss may cost, besides what the encoders hold. MP4/MOV output (.mp4 .mov
 * .m4a .3gp) is then written as fragments and, at a normal end (both end
 * marks, or a stop, then the writers done), finished into a regular file
 * that replaces the fragments; apiEncodeIsDone answers 1 once it is in
 * place. Other containers are flushed and pushed to the disk once per
 * interval (Matroska: clusters no longer than the interval). An encoded
 * video stream without a GOP of the host's gets one that fits the interval.
 * Before the start; the last value wins. Other values:
 * VARNEK_ERR_CRASH_SAFE_INTERVAL; null handle: VARNEK_ERR_CRASH_SAFE_HANDLE.
 */
VARNEK_API int32_t apiEncoderSetCrashSafe(VarnekHandle handle, int32_t interval_ms);

/*
 * MP4/MOV with the index before the media, for progressive download (on 1;
 * 0, the default: the index where it costs least). Without crash safety the
 * muxer moves the index at the end (a second pass over the file); with crash
 * safety the fragments are remuxed into a regular file instead of indexed in
 * place, which needs room for a copy and a pass over the file. Saves of the
 * replay buffer into MP4/MOV get the index at the front too. Other
 * containers ignore it. Before the start: VARNEK_ERR_SET_AFTER_START after
 * it, VARNEK_ERR_FAST_START_VALUE for another value, null handle
 * VARNEK_ERR_FAST_START_HANDLE.
 */
VARNEK_API int32_t apiEncoderSetFastStart(VarnekHandle handle, int32_t on);

/*
 * A stream's title (UTF-8, at most 255 bytes) and language (ISO 639-2, three
 * letters a-z, e.g. "eng"); either may be null for none. Before the start;
 * written where the container has a place for them: Matroska and WebM both,
 * Ogg both, MP4 and MOV the language, MPEG-TS the audio's language. Other
 * values: VARNEK_ERR_STREAM_TITLE, VARNEK_ERR_STREAM_LANGUAGE (nothing
 * stored); after the start VARNEK_ERR_SET_AFTER_START; null handle
 * VARNEK_ERR_STREAM_INFO_HANDLE. apiEncoderSetAudioTrackInfo takes track 0
 * and every track apiEncoderAddAudioTrack added (others:
 * VARNEK_ERR_AUDIO_TRACK).
 */
VARNEK_API int32_t apiEncoderSetVideoStreamInfo(VarnekHandle handle, const char* title_utf8, const char* language);
VARNEK_API int32_t apiEncoderSetAudioTrackInfo(VarnekHandle handle, int32_t track, const char* title_utf8,
                                               const char* language);

/*
 * Audio tracks: besides track 0 (the audio configured and pushed as above),
 * up to seven more, each its own stream in the file with track 0's codec,
 * placed on the timeline by the same rule as track 0 (its first sample at
 * the start of the recording). Each may be pushed from its own thread;
 * apiEncodePushAudioTrailer ends every track (once every track's last push
 * has returned) and apiEncodeIsDone waits for all of them. Pause and resume,
 * back-pressure and crash safety take every track as they take track 0. A
 * start with tracks needs track 0's audio and an FFmpeg output
 * (VARNEK_ERR_AUDIO_TRACKS_OUTPUT otherwise).
 *
 * apiEncoderAddAudioTrack, before the start: a track fed with interleaved
 * PCM of 1..8 channels at 1000..768000 Hz (sample_fmt as in
 * apiEncoderSetAudioSrcContext2; planar only for one channel); writes its
 * number (1..7) to *track. Null handle VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE,
 * track null VARNEK_ERR_AUDIO_TRACK_OUT_NULL, format
 * VARNEK_ERR_AUDIO_TRACK_FORMAT, seven already VARNEK_ERR_AUDIO_TRACKS_FULL.
 *
 * apiEncoderSetAudioTrackEncodeContext: the track's encoded channels (1..8),
 * rate (1000..768000 Hz) and bit rate (1..10000 kbps); 0 for any of them
 * keeps its default: the source's channels, track 0's rate and bit rate.
 * Null handle VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE, values
 * VARNEK_ERR_AUDIO_TRACK_FORMAT, a track apiEncoderSetAudioTrackOrgStream
 * made (its packets are copied, never encoded) VARNEK_ERR_AUDIO_TRACK_COPIED.
 *
 * apiEncoderSetAudioTrackNs: the track's noise suppression, -1 off (the
 * default) or 0..3 as apiEncoderSetNsLevel, for a track of any channel
 * count the library takes (1 to 8; the suppressor cleans their mono mix and
 * gives it back to every channel but the LFE). Null handle
 * VARNEK_ERR_AUDIO_TRACK_NS_HANDLE, level VARNEK_ERR_AUDIO_TRACK_NS_LEVEL,
 * a copied track VARNEK_ERR_AUDIO_TRACK_COPIED (even level -1).
 *
 * apiEncoderPushAudioTrack: PCM of the track's format; track 0 is
 * apiEncoderPushAudio. Answers as apiEncoderPushAudio; null handle
 * VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE. Push every track as its sound comes,
 * silence included: the writing of the others waits for a track that gets
 * nothing (their PCM is held in memory meanwhile, up to
 * VARNEK_PCM_BACKLOG_MAX_SECONDS; no push is held back).
 */
VARNEK_API int32_t apiEncoderAddAudioTrack(VarnekHandle handle, int32_t channels, int32_t sample_rate,
                                           int32_t sample_fmt, int32_t* track);
VARNEK_API int32_t apiEncoderSetAudioTrackEncodeContext(VarnekHandle handle, int32_t track, int32_t channels,
                                                        int32_t sample_rate, int32_t kbps);
VARNEK_API int32_t apiEncoderSetAudioTrackNs(VarnekHandle handle, int32_t track, int32_t level);
VARNEK_API int32_t apiEncoderPushAudioTrack(VarnekHandle handle, int32_t track, const AudioBufferDesc* pcm);

/*
 * Stream copy of audio tracks: the twins of apiEncoderSetAudioOrgStream and
 * apiEncoderPushAudioPacket for track 0 (which they are) and tracks 1..7.
 * apiEncoderSetAudioTrackOrgStream, before the start: track becomes a copy
 * of the host's source stream (not owned; it must outlive the encoding, and
 * a null one fails the start with VARNEK_ERR_AUDIO_COPY_NO_SOURCE); a second
 * call replaces the source. Its title and language come from
 * apiEncoderSetAudioTrackInfo. The file's streams follow the track numbers.
 * apiEncoderPushAudioTrackPacket: a packet of that source, in its time base,
 * answered as apiEncoderPushAudioPacket answers (VARNEK_ERR_PACKET_AUDIO_NOT_COPY
 * for an encoded track). A track outside 0..7, and for the push one neither
 * added nor copied: VARNEK_ERR_AUDIO_TRACK; null handle
 * VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE / VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE.
 * The setter for tracks 1..7 after the start: VARNEK_ERR_SET_AFTER_START; on
 * a track apiEncoderAddAudioTrack added: VARNEK_ERR_AUDIO_TRACK_ENCODED; the
 * encoding settings of tracks 1..7 on a copied track:
 * VARNEK_ERR_AUDIO_TRACK_COPIED. A file's
 * tracks are all copies (track 0 with the audio codec "copy") or all encoded:
 * the start refuses a mix with VARNEK_ERR_AUDIO_TRACKS_MIXED before the file
 * is created.
 */
VARNEK_API int32_t apiEncoderSetAudioTrackOrgStream(VarnekHandle handle, int32_t track, struct AVStream* stream);
/* As for track 0: when queued, the packet's data passes to the library, so a
 * packet meant for two tracks is pushed as two references. */
VARNEK_API int32_t apiEncoderPushAudioTrackPacket(VarnekHandle handle, int32_t track, struct AVPacket* packet);

/*
 * Replay buffer: the encoder keeps the packets of the last seconds in memory
 * (references to what the file's writers write, never a second encoding),
 * whole GOPs from a key frame, and a save writes them to a file of their own
 * while the recording goes on.
 * apiEncoderSetReplayBuffer before the start: seconds 1..3600 kept, never
 * more than max_megabytes (1..65536) of packets (the newest whole GOPs stay;
 * the newest GOP always stays); seconds 0 turns it off (the default).
 * Otherwise VARNEK_ERR_REPLAY_SETTING; after the start
 * VARNEK_ERR_REPLAY_AFTER_START. A buffer holds from seconds up to seconds
 * plus one GOP.
 * apiEncoderSaveReplay from any host thread while the encoding runs or once
 * its writers are done: writes what the buffer holds at the call to path, the
 * container chosen by its extension, with the recording's codecs and
 * settings, each stream's title, language and default flag as the
 * recording's, starting at a key frame, the audio cut at the first picture. It
 * returns when the file is complete and closed; pushes go on meanwhile and
 * the recording is never harmed by a save. Failures (the last error says
 * which): VARNEK_ERR_REPLAY_OFF, VARNEK_ERR_REPLAY_EMPTY,
 * VARNEK_ERR_REPLAY_PATH, VARNEK_ERR_REPLAY_CODEC, VARNEK_ERR_REPLAY_WRITE
 * (a failed save leaves no file at path). The file is written unnamed (or
 * under a hidden name) in path's folder and linked in at path once it is
 * complete and on the disk: a kill or a failure during a save leaves path as
 * it was, or holding the whole replay. Null handle for either:
 * VARNEK_ERR_REPLAY_HANDLE. Not available with RealMedia output.
 */
VARNEK_API int32_t apiEncoderSetReplayBuffer(VarnekHandle handle, int32_t seconds, int32_t max_megabytes);
VARNEK_API int32_t apiEncoderSaveReplay(VarnekHandle handle, const char* path);

/*
 * Live outputs: the recording's encoded packets also go to streaming servers
 * (references to what the file's writers write, never a second encoding).
 * apiEncoderAddLiveOutput before the start, up to four: "rtmp://" and
 * "rtmps://" carry FLV, "srt://" and "udp://" MPEG-TS. The URL is taken as
 * given (at most 1023 bytes; only an explicit "scheme://" is a URL): null,
 * empty, longer or a path VARNEK_ERR_LIVE_URL; a fifth
 * VARNEK_ERR_LIVE_TOO_MANY; after the start VARNEK_ERR_LIVE_AFTER_START.
 * The start fails with VARNEK_ERR_LIVE_PROTOCOL for a scheme this FFmpeg
 * cannot open and VARNEK_ERR_LIVE_CODEC for a codec the live container cannot
 * carry. The output path may be left empty: stream only (no file).
 * Each live output has its own thread and a queue of 3 seconds of media:
 * a slow or broken network never holds the pushes or the file; when the
 * queue overflows, its oldest whole GOPs are dropped from that output alone
 * (counted). When the connection drops, the output reconnects after 0.5 s,
 * then waits twice as long after each failed attempt, up to 8 s, and resumes
 * at a key frame, the time stamps going on from where they were; it gives up
 * (VARNEK_LIVE_FAILED, the last error says why, the recording goes on) once
 * it has been without a connection for the seconds of
 * apiEncoderSetLiveReconnect (0..3600, default 60; 0: never retries;
 * otherwise VARNEK_ERR_LIVE_RECONNECT; before the start, else
 * VARNEK_ERR_LIVE_AFTER_START). At the end a connected output sends what it
 * holds (within 3 s) and ends its stream; one not connected is abandoned at
 * once. No network call holds apiEncoderClose longer than 5 s (a host
 * name's lookup excepted: the system's resolver bounds it). Null handle
 * for either: VARNEK_ERR_LIVE_HANDLE. Not available with RealMedia output.
 * The figures: VarnekStats.live (VARNEK_STATS_SIZE_V3).
 */
VARNEK_API int32_t apiEncoderAddLiveOutput(VarnekHandle handle, const char* url);
VARNEK_API int32_t apiEncoderSetLiveReconnect(VarnekHandle handle, int32_t seconds);

/* ---- Input ------------------------------------------------------------- */

/* microtime: capture time in milliseconds; the first picture carries 0. */
VARNEK_API int32_t apiEncoderPushVideo(VarnekHandle handle, const VideoFrameDesc* picture, int64_t microtime);
/*
 * Float and double PCM (packed or planar) is held to full scale before the
 * noise suppressor and every encoder see it: a sample above 1 or below -1
 * becomes 1 or -1, NaN and infinities become 0. The host's buffer is never
 * written. A push may end inside a sample frame: those bytes lead the same
 * track's next push; a partial frame still held at the trailer is dropped.
 */
VARNEK_API int32_t apiEncoderPushAudio(VarnekHandle handle, const AudioBufferDesc* pcm);
/* The host keeps its packet. Either packet push refuses stamps or a duration
 * beyond 2^50 us either way (in the source stream's time base) with
 * VARNEK_ERR_PACKET_STAMP. */
VARNEK_API int32_t apiEncoderPushVideoPacket(VarnekHandle handle, struct AVPacket* packet);
/* When queued, the packet's data passes to the library; otherwise it stays the host's. */
VARNEK_API int32_t apiEncoderPushAudioPacket(VarnekHandle handle, struct AVPacket* packet);

/* ---- Logging ----------------------------------------------------------- */

/* FFmpeg's log levels, for apiEncoderSetLogLevel (the same numbers as AV_LOG_*). */
enum {
    VARNEK_LOG_QUIET = -8,
    VARNEK_LOG_PANIC = 0,
    VARNEK_LOG_FATAL = 8,
    VARNEK_LOG_ERROR = 16,
    VARNEK_LOG_WARNING = 24,
    VARNEK_LOG_INFO = 32, /* FFmpeg's default */
    VARNEK_LOG_VERBOSE = 40,
    VARNEK_LOG_DEBUG = 48,
    VARNEK_LOG_TRACE = 56
};

/*
 * Sets how much the library and FFmpeg print on standard error: messages at
 * `level` or more severe are printed. It is FFmpeg's own setting
 * (av_log_set_level), so it is process-wide: it applies at once to every
 * instance and to the host's own use of FFmpeg, and takes no handle. Any
 * thread, any time. Levels between the named ones are taken as FFmpeg takes
 * them. 1; a level outside -8..56: VARNEK_ERR_LOG_LEVEL, the level unchanged.
 */
VARNEK_API int32_t apiEncoderSetLogLevel(int32_t level);

/* ---- Statistics and errors ---------------------------------------------- */

/*
 * Fills *stats (see VarnekStats; the host sets stats->size first). Any thread,
 * any time between create and close; it reads counters only and never waits
 * for a writer. 1; null handle VARNEK_ERR_STATS_HANDLE; null stats
 * VARNEK_ERR_STATS_NULL; size below VARNEK_STATS_SIZE_V1 VARNEK_ERR_STATS_SIZE
 * (nothing written).
 */
VARNEK_API int32_t apiEncoderGetStats(VarnekHandle handle, VarnekStats* stats);
/*
 * The last failure of this instance in words, UTF-8 and NUL-terminated, cut
 * (on a character boundary) to fit size bytes: the export or thread, the
 * failing step, the failure value, and FFmpeg's own text where an FFmpeg call
 * failed, e.g. "apiEncoderEncode: video encoder mpeg4, avcodec_open2: Invalid
 * argument (0xF9D94FFF)". Kept until the next failure; empty when there was
 * none. Any thread. 1; null handle VARNEK_ERR_LAST_ERROR_HANDLE; null text or
 * size below 1 VARNEK_ERR_LAST_ERROR_BUFFER.
 */
VARNEK_API int32_t apiEncoderGetLastError(VarnekHandle handle, char* text, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* VARNEK_VARNEK_H */
