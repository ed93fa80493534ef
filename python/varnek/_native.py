"""The C interface of libvarnek.so through ctypes: loading, structures, codes.

ctypes releases the GIL around every foreign call, so a push that converts,
encodes or waits for the writers leaves the other Python threads running.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

# ---- Image and sample formats --------------------------------------------

IMAGE_NV21 = 1001
IMAGE_NV12 = 1002
IMAGE_YUV420P = 1003
IMAGE_RGBA = 1004
IMAGE_BGRA = 1005

# FFmpeg's AVSampleFormat values of interleaved S16 and float.
SAMPLE_FMT_S16 = 1
SAMPLE_FMT_FLT = 3

METADATA_UNITS = 1024
METADATA_KEYS = ("title", "artist", "copyright", "comment", "album", "genre", "description")
STATS_SIZE_V1 = 280
STATS_SIZE_V2 = 312
STATS_SIZE_V3 = 448
STATS_SIZE_V4 = 776
AUDIO_TRACKS_MAX = 8
MAX_LIVE_OUTPUTS = 4
LIVE_STATE_NAMES = {0: "none", 1: "connecting", 2: "live", 3: "reconnecting", 4: "failed", 5: "ended"}

# ---- Boundary structures (x86-64 and AArch64 Linux layouts) ---------------


class VideoFrameDesc(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_int32),
    ]


class AudioBufferDesc(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_int32)]


class HeaderMetadata(ctypes.Structure):
    _fields_ = [(key, ctypes.c_uint16 * METADATA_UNITS) for key in METADATA_KEYS]


class CVarnekLiveStats(ctypes.Structure):
    _fields_ = [
        ("state", ctypes.c_int32),
        ("reconnects", ctypes.c_int32),
        ("bytes_sent", ctypes.c_int64),
        ("bit_rate", ctypes.c_int64),
        ("gops_dropped", ctypes.c_int64),
    ]


class CVarnekTrackStats(ctypes.Structure):
    _fields_ = [
        ("pcm_frames_pushed", ctypes.c_int64),
        ("pcm_frames_dropped", ctypes.c_int64),
        ("pcm_frames_encoded", ctypes.c_int64),
        ("packets_written", ctypes.c_int64),
        ("bytes_written", ctypes.c_int64),
    ]


class CVarnekStats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("state", ctypes.c_int32),
        ("pictures_pushed", ctypes.c_int64),
        ("pictures_encoded", ctypes.c_int64),
        ("pictures_repeated", ctypes.c_int64),
        ("pictures_dropped_pacing", ctypes.c_int64),
        ("pictures_dropped_ring_full", ctypes.c_int64),
        ("pcm_frames_pushed", ctypes.c_int64),
        ("pcm_frames_encoded", ctypes.c_int64),
        ("video_packets_pushed", ctypes.c_int64),
        ("audio_packets_pushed", ctypes.c_int64),
        ("video_packets_written", ctypes.c_int64),
        ("video_bytes_written", ctypes.c_int64),
        ("video_clock_ms", ctypes.c_int64),
        ("audio_packets_written", ctypes.c_int64),
        ("audio_bytes_written", ctypes.c_int64),
        ("audio_clock_ms", ctypes.c_int64),
        ("output_bytes", ctypes.c_int64),
        ("elapsed_ms", ctypes.c_int64),
        ("speed", ctypes.c_double),
        ("fps", ctypes.c_double),
        ("video_queue_packets", ctypes.c_int32),
        ("video_queue_packets_peak", ctypes.c_int32),
        ("audio_queue_packets", ctypes.c_int32),
        ("audio_queue_packets_peak", ctypes.c_int32),
        ("ring_pictures", ctypes.c_int32),
        ("ring_pictures_peak", ctypes.c_int32),
        ("ring_capacity", ctypes.c_int32),
        ("pcm_fifo_ms", ctypes.c_int32),
        ("pcm_fifo_ms_peak", ctypes.c_int32),
        ("hw_fallback", ctypes.c_int32),
        ("video_encoder", ctypes.c_char * 32),
        ("audio_encoder", ctypes.c_char * 32),
        ("pauses", ctypes.c_int64),
        ("paused_ms", ctypes.c_int64),
        # Version 2: the replay buffer.
        ("replay_held_ms", ctypes.c_int64),
        ("replay_held_bytes", ctypes.c_int64),
        ("replay_saves", ctypes.c_int64),
        ("replay_saves_failed", ctypes.c_int64),
        # Version 3: the live outputs.
        ("live_outputs", ctypes.c_int32),
        ("live_reserved", ctypes.c_int32),
        ("live", CVarnekLiveStats * MAX_LIVE_OUTPUTS),
        # Version 4: the audio tracks.
        ("audio_tracks", ctypes.c_int32),
        ("tracks_reserved", ctypes.c_int32),
        ("tracks", CVarnekTrackStats * AUDIO_TRACKS_MAX),
    ]


# ---- Result codes ---------------------------------------------------------

OK = 1

CATEGORIES = {
    0xB002: "VARNEK_CAT_INVALID",
    0xB001: "VARNEK_CAT_FAILED",
    0x000D: "VARNEK_CAT_NO_MEMORY",
    0x000E: "VARNEK_CAT_AUDIO_INVALID",
    0x000F: "VARNEK_CAT_NO_ENCODER",
    0x0010: "VARNEK_CAT_NOT_RUNNING",
    0x001C: "VARNEK_CAT_NS_RESAMPLE",
    0x001F: "VARNEK_CAT_PCM_CONVERT",
}
_CAT = {name[len("VARNEK_CAT_"):]: code for code, name in CATEGORIES.items()}


def result(site: int, category: int) -> int:
    """The signed 32-bit failure value of a site and a category."""
    return -(((site & 0xFFFF) << 16) | (category & 0xFFFF))


def result_site(value: int) -> int:
    return ((-value) & 0xFFFFFFFF) >> 16


def result_category(value: int) -> int:
    return (-value) & 0xFFFF


# The named values of the header: (name, site, category, what it means),
# written by python/tools/update_error_names.py. A value named later than
# this table still gets its site and category in words.
_NAMED = [
    ('VARNEK_ERR_OUTPUT_SIZE_HANDLE', 404, 'INVALID', 'apiEncoderSetOutputSize: null handle'),
    ('VARNEK_ERR_OUTPUT_PATH_HANDLE', 423, 'INVALID', 'apiEncoderSetOutputPath: null handle'),
    ('VARNEK_ERR_METADATA_HANDLE', 432, 'INVALID', 'apiEncodeerSetHeaderMetadata: null handle'),
    ('VARNEK_ERR_OUTPUT_FORMAT_HANDLE', 540, 'INVALID', 'apiEncoderSetOutputFormat: null handle'),
    ('VARNEK_ERR_FPS_HANDLE', 596, 'INVALID', 'apiEncoderSetFps: null handle'),
    ('VARNEK_ERR_VIDEO_BITRATE_HANDLE', 604, 'INVALID', 'apiEncoderSetVideoBitrate: null handle'),
    ('VARNEK_ERR_VIDEO_PROFILE_HANDLE', 612, 'INVALID', 'apiEncoderSetVideoProfile: null handle'),
    ('VARNEK_ERR_VIDEO_CODEC_HANDLE', 622, 'INVALID', 'apiEncoderSetVideoCodec: null handle'),
    ('VARNEK_ERR_GOP_HANDLE', 664, 'INVALID', 'apiEncoderGetGopSize: null handle'),
    ('VARNEK_ERR_ASPECT_HANDLE', 672, 'INVALID', 'apiEncoderSetAspect: null handle'),
    ('VARNEK_ERR_AUDIO_SRC_HANDLE', 680, 'INVALID', 'apiEncoderSetAudioSrcContext: null handle'),
    ('VARNEK_ERR_AUDIO_SRC2_HANDLE', 691, 'INVALID', 'apiEncoderSetAudioSrcContext2: null handle'),
    ('VARNEK_ERR_AUDIO_BITRATE_HANDLE', 702, 'INVALID', 'apiEncoderSetAudioBitrate: null handle'),
    ('VARNEK_ERR_AUDIO_ENCODE_HANDLE', 710, 'INVALID', 'apiEncoderSetAudioEncodeContext: null handle'),
    ('VARNEK_ERR_AUDIO_CODEC_HANDLE', 720, 'INVALID', 'apiEncoderSetAudioCodec: null handle'),
    ('VARNEK_ERR_ENABLE_NS_HANDLE', 761, 'AUDIO_INVALID', 'apiEncoderEnableNs: null handle'),
    ('VARNEK_ERR_NS_LEVEL_HANDLE', 770, 'AUDIO_INVALID', 'apiEncoderSetNsLevel: null handle'),
    ('VARNEK_ERR_MP3_QUALITY_HANDLE', 781, 'AUDIO_INVALID', 'apiEncoderMp3VbrQuality: null handle'),
    ('VARNEK_ERR_PUSH_MODE_HANDLE', 2194, 'INVALID', 'apiEncoderSetVideoPktPushMode: null handle'),
    ('VARNEK_ERR_ENABLE_HW_HANDLE', 2202, 'INVALID', 'apiEncoderEnableHW: null handle'),
    ('VARNEK_ERR_AUDIO_ORG_STREAM_HANDLE', 3014, 'INVALID', 'apiEncoderSetAudioOrgStream: null handle'),
    ('VARNEK_ERR_VIDEO_ORG_STREAM_HANDLE', 3034, 'INVALID', 'apiEncoderSetVideoOrgStream: null handle'),
    ('VARNEK_ERR_RMVB_PARAM_HANDLE', 413, 'INVALID', 'apiEncoderSetRmvbEncodeParam: null handle'),
    ('VARNEK_ERR_ENCODE_HANDLE', 2217, 'INVALID', 'apiEncoderEncode: null handle'),
    ('VARNEK_ERR_STOP_HANDLE', 2338, 'INVALID', 'apiEncoderStop: null handle'),
    ('VARNEK_ERR_VIDEO_TRAILER_HANDLE', 2990, 'INVALID', 'apiEncodePushVideoTrailer: null handle'),
    ('VARNEK_ERR_AUDIO_TRAILER_HANDLE', 3002, 'INVALID', 'apiEncodePushAudioTrailer: null handle'),
    ('VARNEK_ERR_CLOSE_HANDLE', 2859, 'INVALID', 'apiEncoderClose: null handle'),
    ('VARNEK_ERR_PUSH_VIDEO_HANDLE', 2361, 'INVALID', 'apiEncoderPushVideo: null handle'),
    ('VARNEK_ERR_PUSH_AUDIO_HANDLE', 2626, 'AUDIO_INVALID', 'apiEncoderPushAudio: null handle'),
    ('VARNEK_ERR_PUSH_VIDEO_PACKET_HANDLE', 3048, 'AUDIO_INVALID', 'apiEncoderPushVideoPacket: null handle'),
    ('VARNEK_ERR_PUSH_AUDIO_PACKET_HANDLE', 3023, 'INVALID', 'apiEncoderPushAudioPacket: null handle'),
    ('VARNEK_ERR_IMAGE_FORMAT', 397, 'INVALID', 'image format code outside 1000..1005'),
    ('VARNEK_ERR_OUTPUT_PATH', 424, 'INVALID', 'output path null or longer than 1023 bytes'),
    ('VARNEK_ERR_VIDEO_PROFILE', 613, 'INVALID', 'video profile null or empty'),
    ('VARNEK_ERR_VIDEO_CODEC_NAME', 623, 'INVALID', 'video encoder name null, empty or too long'),
    ('VARNEK_ERR_AUDIO_CODEC_NAME', 721, 'INVALID', 'audio encoder name null, empty or too long'),
    ('VARNEK_ERR_MP3_QUALITY', 788, 'INVALID', 'MP3 quality outside 0..9'),
    ('VARNEK_ERR_NO_EXTENSION', 1000, 'INVALID', 'output path without an extension'),
    ('VARNEK_ERR_FRAME_RING', 1064, 'FAILED', 'frame ring not created'),
    ('VARNEK_ERR_AUDIO_ENCODE_BUFFER', 1200, 'NO_MEMORY', 'audio encode buffer not allocated'),
    ('VARNEK_ERR_ENCODER_PICTURE', 968, 'FAILED', 'encoder picture not allocated'),
    ('VARNEK_ERR_ENCODER_PICTURE_BUFFER', 973, 'FAILED', 'encoder picture buffer not allocated'),
    ('VARNEK_ERR_RESAMPLER_ALLOC', 244, 'AUDIO_INVALID', 'audio resampler not allocated'),
    ('VARNEK_ERR_RESAMPLER_FORMATS', 240, 'AUDIO_INVALID', 'audio resampler refused the formats'),
    ('VARNEK_ERR_RESAMPLE_BUFFER', 257, 'NO_MEMORY', 'resample buffer not allocated'),
    ('VARNEK_ERR_PCM_FIFO', 277, 'NO_MEMORY', 'PCM FIFO not allocated'),
    ('VARNEK_ERR_OUTPUT_CONTEXT', 1666, 'FAILED', 'output context not created (no muxer for the name or the path)'),
    ('VARNEK_ERR_NEEDS_FRAME_NUMBER', 1743, 'FAILED', 'the muxer needs a frame number in the file name'),
    ('VARNEK_ERR_OUTPUT_OPEN', 1753, 'FAILED', 'output file not opened for writing'),
    ('VARNEK_ERR_NO_VIDEO_ENCODER', 1459, 'FAILED', 'no video encoder, by name or from the container'),
    ('VARNEK_ERR_VIDEO_COPY_PARAMS', 1413, 'NO_MEMORY', 'video stream copy: source parameters not copied'),
    ('VARNEK_ERR_AUDIO_COPY_NO_SOURCE', 1273, 'FAILED', 'audio stream copy without a source stream'),
    ('VARNEK_ERR_AUDIO_COPY_EXTRADATA', 1289, 'FAILED', 'audio stream copy: source extra data too large'),
    ('VARNEK_ERR_AUDIO_COPY_PARAMS', 1299, 'FAILED', 'audio stream copy: source parameters not copied'),
    ('VARNEK_ERR_STREAM_NO_CONTEXT', 1544, 'FAILED', 'a stream has no encoder context'),
    ('VARNEK_ERR_STREAM_NO_ENCODER', 1557, 'NO_ENCODER', "no encoder of the stream's name"),
    ('VARNEK_ERR_ENCODER_OPEN_OPTIONS', 1574, 'FAILED', 'the encoder refused to open with its options'),
    ('VARNEK_ERR_ENCODER_OPEN', 1590, 'FAILED', 'the encoder refused to open'),
    ('VARNEK_ERR_WRITE_HEADER', 2261, 'INVALID', 'the muxer refused to write the header'),
    ('VARNEK_ERR_PICTURE_NULL', 2362, 'INVALID', 'no picture descriptor'),
    ('VARNEK_ERR_VIDEO_NOT_RUNNING', 2363, 'FAILED', 'encoding not running'),
    ('VARNEK_ERR_NO_ENCODER_PICTURE', 2405, 'INVALID', 'no encoder picture (no video input, or video stream copy)'),
    ('VARNEK_ERR_NO_VIDEO_STREAM', 2432, 'INVALID', 'no video stream in the container'),
    ('VARNEK_ERR_VIDEO_STREAM_NO_ENCODER', 2435, 'INVALID', 'the video stream has no encoder'),
    ('VARNEK_ERR_VIDEO_ENCODE', 2461, 'INVALID', 'the video encoder refused the picture'),
    ('VARNEK_ERR_PICTURE_SIZE_MISMATCH', 851, 'INVALID', 'picture size does not match its format'),
    ('VARNEK_ERR_SCALE_PICTURE_ALLOC', 879, 'FAILED', 'picture record not allocated'),
    ('VARNEK_ERR_SCALE_PIXELS_ALLOC', 886, 'FAILED', 'picture pixels not allocated'),
    ('VARNEK_ERR_SCALER_CREATE', 892, 'FAILED', 'scaler not created'),
    ('VARNEK_ERR_NO_SCALER', 905, 'FAILED', 'no scaler for a picture that needs one'),
    ('VARNEK_ERR_SCALE', 928, 'FAILED', 'the scaler failed'),
    ('VARNEK_ERR_SOURCE_PICTURE_ALLOC', 942, 'FAILED', 'source picture record not allocated'),
    ('VARNEK_ERR_SOURCE_PIXELS_ALLOC', 948, 'FAILED', 'source picture pixels not allocated'),
    ('VARNEK_ERR_SOURCE_SCALER_CREATE', 956, 'FAILED', 'source scaler not created'),
    ('VARNEK_ERR_PCM_NULL', 2628, 'AUDIO_INVALID', 'no PCM descriptor'),
    ('VARNEK_ERR_AUDIO_NOT_RUNNING', 2630, 'NOT_RUNNING', 'encoding not running'),
    ('VARNEK_ERR_NO_AUDIO_STREAM', 2641, 'AUDIO_INVALID', 'no audio stream in the output'),
    ('VARNEK_ERR_AUDIO_STREAM_NO_ENCODER', 2644, 'AUDIO_INVALID', 'the audio stream has no encoder'),
    ('VARNEK_ERR_PCM_RESAMPLE', 2770, 'PCM_CONVERT', 'the resampler refused the PCM'),
    ('VARNEK_ERR_PCM_FIFO2_CREATE', 2784, 'NO_MEMORY', 'second-plane FIFO not created'),
    ('VARNEK_ERR_PCM_FIFO_GROW', 2836, 'NO_MEMORY', 'PCM FIFO could not grow'),
    ('VARNEK_ERR_PCM_FIFO2_GROW', 2845, 'NO_MEMORY', 'second-plane FIFO could not grow'),
    ('VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING', 3024, 'FAILED', 'encoding not running'),
    ('VARNEK_ERR_NS_CREATE', 2519, 'NO_MEMORY', 'noise suppressor not created'),
    ('VARNEK_ERR_NS_RATE_REFUSED', 2526, 'AUDIO_INVALID', 'noise suppressor refused the rate'),
    ('VARNEK_ERR_NS_LEVEL_REFUSED', 2533, 'AUDIO_INVALID', 'noise suppressor refused the level'),
    ('VARNEK_ERR_NS_OUT_CHANNELS', 2561, 'AUDIO_INVALID', 'noise suppression: host channels outside 1..8 (output side)'),
    ('VARNEK_ERR_NS_IN_CHANNELS', 2679, 'AUDIO_INVALID', 'noise suppression: host channels outside 1..8'),
    ('VARNEK_ERR_NS_OUT_RESAMPLER_ALLOC', 2579, 'NS_RESAMPLE', 'noise suppression: output resampler not allocated'),
    ('VARNEK_ERR_NS_OUT_RESAMPLER_INIT', 2575, 'NS_RESAMPLE', 'noise suppression: output resampler refused the formats'),
    ('VARNEK_ERR_NS_OUT_CONVERT', 2598, 'NS_RESAMPLE', 'noise suppression: the conversion back gave no samples'),
    ('VARNEK_ERR_NS_OUT_BUFFER', 2587, 'NO_MEMORY', 'noise suppression: output buffer not allocated'),
    ('VARNEK_ERR_NS_OUT_FIFO', 2603, 'NO_MEMORY', 'noise suppression: output FIFO could not grow'),
    ('VARNEK_ERR_NS_IN_RESAMPLER_ALLOC', 2696, 'NS_RESAMPLE', 'noise suppression: input resampler not allocated'),
    ('VARNEK_ERR_NS_IN_RESAMPLER_INIT', 2692, 'NS_RESAMPLE', 'noise suppression: input resampler refused the formats'),
    ('VARNEK_ERR_NS_IN_BUFFER', 2704, 'NO_MEMORY', 'noise suppression: input buffer not allocated'),
    ('VARNEK_ERR_NS_IN_CONVERT', 2734, 'NS_RESAMPLE', 'noise suppression: the conversion to mono gave no samples'),
    ('VARNEK_ERR_NS_REGROUP_FIFO', 2712, 'NO_MEMORY', 'noise suppression: regrouping FIFO could not grow'),
    ('VARNEK_ERR_NS_IN_FIFO', 2739, 'NO_MEMORY', 'noise suppression: input FIFO could not grow'),
    ('VARNEK_ERR_FRAME_RING_SCRATCH', 1069, 'FAILED', 'never returned: frame-ring scratch buffer not allocated'),
    ('VARNEK_ERR_MUX_MUTEX', 1093, 'FAILED', 'never returned: mux mutex not initialised'),
    ('VARNEK_ERR_NOT_AVAILABLE', 3100, 'FAILED', 'never returned: every call is available in this build'),
    ('VARNEK_ERR_OUT_OF_MEMORY', 3350, 'NO_MEMORY', 'memory ran out inside the call'),
    ('VARNEK_ERR_INTERNAL', 3351, 'FAILED', 'an unexpected fault inside the call'),
    ('VARNEK_ERR_BAD_FPS', 3101, 'INVALID', 'video frame rate not finite or outside (0, 1000000]'),
    ('VARNEK_ERR_NEW_STREAM', 3102, 'FAILED', 'output stream not created'),
    ('VARNEK_ERR_THREAD_START', 3103, 'FAILED', 'a worker thread could not be started'),
    ('VARNEK_ERR_ALREADY_STARTED', 3104, 'INVALID', 'apiEncoderEncode called a second time'),
    ('VARNEK_ERR_CODEC_CONTEXT', 3105, 'FAILED', 'encoder context not allocated'),
    ('VARNEK_ERR_STREAM_PARAMS', 3106, 'FAILED', 'encoder parameters not copied into the stream'),
    ('VARNEK_ERR_START_INTERNAL', 3107, 'FAILED', 'memory ran out inside the encode start'),
    ('VARNEK_ERR_CONTAINER_CODEC', 3108, 'INVALID', 'the container cannot carry the codec of a stream, encoded or copied'),
    ('VARNEK_ERR_AUDIO_SOURCE_RATE', 3109, 'AUDIO_INVALID', 'host PCM rate outside 1000..768000 Hz'),
    ('VARNEK_ERR_AUDIO_SOURCE_CHANNELS', 3110, 'AUDIO_INVALID', 'host PCM with more than 8 channels'),
    ('VARNEK_ERR_NO_AUDIO_ENCODER', 3111, 'NO_ENCODER', "in the last error only: no audio encoder, by name or the container's (apiEncoderEncode answers 0)"),
    ('VARNEK_ERR_AUDIO_LAYOUT', 3118, 'AUDIO_INVALID', 'encoded channels above 8, or a layout the audio encoder cannot carry'),
    ('VARNEK_ERR_AUDIO_LAYOUT_CONTAINER', 3119, 'AUDIO_INVALID', "the container cannot carry the audio's channel layout"),
    ('VARNEK_ERR_PICTURE_NO_DATA', 3120, 'INVALID', 'picture without data'),
    ('VARNEK_ERR_PICTURE_SHORT', 3121, 'INVALID', 'size below what the picture needs'),
    ('VARNEK_ERR_PICTURE_OVERSIZE', 3122, 'INVALID', 'size beyond the source picture'),
    ('VARNEK_ERR_PICTURE_STRIDE', 3123, 'INVALID', 'BGRA stride below 4 x width'),
    ('VARNEK_ERR_RING_SLOT', 3124, 'INVALID', 'picture larger than a ring slot'),
    ('VARNEK_ERR_PICTURE_BUFFER', 3125, 'FAILED', 'encoder picture buffer not renewed'),
    ('VARNEK_ERR_AUDIO_SOURCE_FORMAT', 3140, 'AUDIO_INVALID', 'host PCM planar with several channels, or no channels'),
    ('VARNEK_ERR_AUDIO_BUFFER', 3141, 'AUDIO_INVALID', 'PCM size negative, or data null with a size'),
    ('VARNEK_ERR_AUDIO_IS_COPY', 3142, 'AUDIO_INVALID', 'PCM pushed while audio is a stream copy'),
    ('VARNEK_ERR_PCM_BLOCK_SIZE', 3143, 'AUDIO_INVALID', 'PCM block above VARNEK_PCM_BLOCK_MAX_BYTES'),
    ('VARNEK_ERR_PCM_BACKLOG', 3144, 'AUDIO_INVALID', 'VARNEK_PCM_BACKLOG_MAX_SECONDS of PCM already wait for the writer'),
    ('VARNEK_ERR_PACKET_NULL', 3160, 'INVALID', 'packet pointer null'),
    ('VARNEK_ERR_PACKET_NO_SOURCE', 3161, 'INVALID', 'no source video stream (or one without a valid time base)'),
    ('VARNEK_ERR_PACKET_NO_OUTPUT', 3162, 'INVALID', 'no output container with a written header and a video stream'),
    ('VARNEK_ERR_PACKET_NOT_RUNNING', 3163, 'FAILED', 'video packet pushed while encoding is not running'),
    ('VARNEK_ERR_PACKET_WRITER_ENDED', 3164, 'FAILED', 'the writer of that medium has ended without a stop: the packet would never be written'),
    ('VARNEK_ERR_PACKET_AUDIO_NOT_COPY', 3165, 'INVALID', 'audio packet pushed but the output has no audio stream copy'),
    ('VARNEK_ERR_PACKET_NO_MEMORY', 3166, 'NO_MEMORY', 'the packet could not be referenced or queued'),
    ('VARNEK_ERR_PACKET_DATA', 3167, 'INVALID', "packet size not positive, data null, or bytes outside the packet's buffer"),
    ('VARNEK_ERR_PACKET_STAMP', 3168, 'INVALID', 'packet time stamp or duration beyond 2^50 us (about 35 years) either way'),
    ('VARNEK_ERR_NS_SAMPLE_FMT', 3180, 'AUDIO_INVALID', 'host sample format planar or unknown'),
    ('VARNEK_ERR_NS_FORMAT_CHANGED', 3181, 'AUDIO_INVALID', 'host format changed while suppressing'),
    ('VARNEK_ERR_NS_RATE', 3182, 'AUDIO_INVALID', 'suppressor rate is not 32000 Hz'),
    ('VARNEK_ERR_NS_NO_MEMORY', 3183, 'NO_MEMORY', 'a suppression FIFO or block buffer failed'),
    ('VARNEK_ERR_RMVB_PARAM_ALLOC', 3210, 'NO_MEMORY', 'parameter block cannot be allocated'),
    ('VARNEK_ERR_RMVB_COMPONENT_ALLOC', 3211, 'FAILED', 'RealMedia component cannot be created'),
    ('VARNEK_ERR_RMVB_PICTURE', 3212, 'INVALID', 'picture null, empty, over 8192 a side or stride below width * 4'),
    ('VARNEK_ERR_RMVB_NOT_ENCODING', 3213, 'FAILED', 'picture before the start or after the video end or a stop'),
    ('VARNEK_ERR_RMVB_PICTURE_ALLOC', 3214, 'NO_MEMORY', 'picture copy cannot be allocated'),
    ('VARNEK_ERR_RMVB_WRITE', 3215, 'FAILED', 'RealMedia file cannot be opened or written'),
    ('VARNEK_ERR_RMVB_SETTING', 3216, 'INVALID', 'component setting refused (empty path, bad size, after the start)'),
    ('VARNEK_ERR_RMVB_PICTURE_BYTES', 3217, 'INVALID', 'RealMedia push: size, stride or data cannot hold the BGRA rows'),
    ('VARNEK_ERR_STATS_HANDLE', 3230, 'INVALID', 'apiEncoderGetStats: null handle'),
    ('VARNEK_ERR_STATS_NULL', 3231, 'INVALID', 'statistics pointer null'),
    ('VARNEK_ERR_STATS_SIZE', 3232, 'INVALID', 'stats->size below VARNEK_STATS_SIZE_V1'),
    ('VARNEK_ERR_LAST_ERROR_HANDLE', 3235, 'INVALID', 'apiEncoderGetLastError: null handle'),
    ('VARNEK_ERR_LAST_ERROR_BUFFER', 3236, 'INVALID', 'text null, or size below 1'),
    ('VARNEK_ERR_CRASH_SAFE_HANDLE', 3250, 'INVALID', 'apiEncoderSetCrashSafe: null handle'),
    ('VARNEK_ERR_CRASH_SAFE_INTERVAL', 3251, 'INVALID', 'interval neither 0 nor 100..10000 ms'),
    ('VARNEK_ERR_PAUSE_HANDLE', 3300, 'INVALID', 'apiEncoderPause: handle null'),
    ('VARNEK_ERR_RESUME_HANDLE', 3301, 'INVALID', 'apiEncoderResume: handle null'),
    ('VARNEK_ERR_PAUSE_NOT_STARTED', 3302, 'INVALID', "before a start that wrote its output's header"),
    ('VARNEK_ERR_PAUSE_NOT_RUNNING', 3303, 'FAILED', 'after apiEncoderStop, or after the encoding failed'),
    ('VARNEK_ERR_PAUSE_ENDED', 3304, 'INVALID', 'the end of every medium was marked: nothing left to pause'),
    ('VARNEK_ERR_OUTPUT_INCOMPLETE', 3320, 'FAILED', 'a write, the trailer, a flush, the close or the last sync of the output failed (a full disk): the file is cut or not on the disk'),
    ('VARNEK_ERR_CRASH_SAFE_NOT_FINISHED', 3321, 'FAILED', 'crash safety: the fragmented MP4 could not be made a regular file (no room for the copy); the fragmented file, complete, stays at the path'),
    ('VARNEK_ERR_SET_AFTER_START', 3345, 'INVALID', 'frame rate or push mode changed after apiEncoderEncode'),
    ('VARNEK_ERR_LOG_LEVEL', 3340, 'INVALID', 'log level outside -8..56'),
    ('VARNEK_ERR_FAST_START_HANDLE', 3520, 'INVALID', 'apiEncoderSetFastStart: null handle'),
    ('VARNEK_ERR_FAST_START_VALUE', 3521, 'INVALID', 'on neither 0 nor 1'),
    ('VARNEK_ERR_STREAM_INFO_HANDLE', 3510, 'INVALID', 'apiEncoderSetVideoStreamInfo / apiEncoderSetAudioTrackInfo: null handle'),
    ('VARNEK_ERR_AUDIO_TRACK', 3511, 'INVALID', 'no audio track of that number'),
    ('VARNEK_ERR_STREAM_TITLE', 3512, 'INVALID', 'title over 255 bytes or not UTF-8'),
    ('VARNEK_ERR_STREAM_LANGUAGE', 3513, 'INVALID', 'language not three letters a-z (ISO 639-2)'),
    ('VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE', 3560, 'INVALID', 'apiEncoderAddAudioTrack: null handle'),
    ('VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE', 3561, 'INVALID', 'apiEncoderSetAudioTrackEncodeContext: null handle'),
    ('VARNEK_ERR_AUDIO_TRACK_NS_HANDLE', 3562, 'INVALID', 'apiEncoderSetAudioTrackNs: null handle'),
    ('VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE', 3563, 'INVALID', 'apiEncoderPushAudioTrack: null handle'),
    ('VARNEK_ERR_AUDIO_TRACK_FORMAT', 3564, 'INVALID', "a track's PCM or encoded format outside what the library takes"),
    ('VARNEK_ERR_AUDIO_TRACKS_FULL', 3565, 'INVALID', 'seven tracks beside track 0 already'),
    ('VARNEK_ERR_AUDIO_TRACK_OUT_NULL', 3566, 'INVALID', 'apiEncoderAddAudioTrack: track pointer null'),
    ('VARNEK_ERR_AUDIO_TRACK_NS_LEVEL', 3567, 'INVALID', 'suppression level outside -1..3'),
    ('VARNEK_ERR_AUDIO_TRACKS_OUTPUT', 3568, 'INVALID', "start: tracks without track 0's audio, or into RealMedia"),
    ('VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE', 3580, 'INVALID', 'apiEncoderSetAudioTrackOrgStream: null handle'),
    ('VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE', 3581, 'INVALID', 'apiEncoderPushAudioTrackPacket: null handle'),
    ('VARNEK_ERR_AUDIO_TRACK_ENCODED', 3582, 'INVALID', 'a source stream for a track apiEncoderAddAudioTrack added (an encoded track)'),
    ('VARNEK_ERR_AUDIO_TRACKS_MIXED', 3583, 'INVALID', 'start: copied and encoded audio tracks in one file'),
    ('VARNEK_ERR_AUDIO_TRACK_COPIED', 3584, 'INVALID', 'an encoding setting for a track apiEncoderSetAudioTrackOrgStream made (a copied track)'),
    ('VARNEK_ERR_REPLAY_HANDLE', 3500, 'INVALID', 'apiEncoderSetReplayBuffer / apiEncoderSaveReplay: null handle'),
    ('VARNEK_ERR_REPLAY_SETTING', 3501, 'INVALID', 'seconds outside 0..3600 or megabytes outside 1..65536'),
    ('VARNEK_ERR_REPLAY_AFTER_START', 3502, 'INVALID', 'replay buffer set after the start'),
    ('VARNEK_ERR_REPLAY_OFF', 3503, 'INVALID', 'save without a replay buffer, or before the start'),
    ('VARNEK_ERR_REPLAY_EMPTY', 3504, 'FAILED', 'save with nothing buffered yet'),
    ('VARNEK_ERR_REPLAY_PATH', 3505, 'INVALID', 'save path null, empty, without a container, or not opened'),
    ('VARNEK_ERR_REPLAY_CODEC', 3506, 'INVALID', "the save's container cannot store a codec of the recording"),
    ('VARNEK_ERR_REPLAY_WRITE', 3507, 'FAILED', 'the save could not be written in full (a full disk)'),
    ('VARNEK_ERR_LIVE_HANDLE', 3530, 'INVALID', 'apiEncoderAddLiveOutput / apiEncoderSetLiveReconnect: null handle'),
    ('VARNEK_ERR_LIVE_URL', 3531, 'INVALID', 'live URL null, empty, over 1023 bytes, or not "scheme://..."'),
    ('VARNEK_ERR_LIVE_TOO_MANY', 3532, 'INVALID', 'a fifth live output'),
    ('VARNEK_ERR_LIVE_AFTER_START', 3533, 'INVALID', 'live output or reconnect time set after the start'),
    ('VARNEK_ERR_LIVE_RECONNECT', 3534, 'INVALID', 'reconnect seconds outside 0..3600'),
    ('VARNEK_ERR_LIVE_PROTOCOL', 3535, 'INVALID', "start: a live URL's scheme is none of rtmp, rtmps, srt, udp, or this FFmpeg cannot open it"),
    ('VARNEK_ERR_LIVE_CODEC', 3536, 'INVALID', 'start: the live container (FLV, MPEG-TS) cannot carry a codec of the recording'),
    ('VARNEK_ERR_LIVE_FAILED', 3537, 'FAILED', 'in the last error only: a live output gave up (the recording goes on)'),
    ('VARNEK_ERR_AUDIO_ENCODE', 3600, 'FAILED', 'in the last error only: the audio encoder refused the PCM or failed to give a packet'),
    ('VARNEK_ERR_AUDIO_READ_SIZE', 3601, 'FAILED', 'in the last error only: a PCM read larger than one packet may be'),
    ('VARNEK_ERR_AUDIO_WRITER_SETUP', 3602, 'FAILED', "in the last error only: the audio encoder or the writer's buffers unusable"),
    ('VARNEK_ERR_VIDEO_STREAM_PARAMS', 3603, 'FAILED', 'in the last error only: the video stream has no parameters'),
    ('VARNEK_ERR_WRITER_PACKET', 3604, 'NO_MEMORY', "in the last error only: a writer's packet record not allocated"),
    ('VARNEK_ERR_RING_SLOT_UNREADABLE', 3605, 'FAILED', "in the last error only: a picture slot's byte count lies outside the slot"),
    ('VARNEK_ERR_THREAD_FAULT', 3606, 'FAILED', 'in the last error only: an unexpected fault (an exception) ended a worker thread'),
]
ERROR_NAMES = {result(site, _CAT[cat]): name for name, site, cat, _ in _NAMED}
ERROR_MEANINGS = {result(site, _CAT[cat]): words for _, site, cat, words in _NAMED}


def result_name(value: int) -> str:
    """The header's name of a result value, or its site and category."""
    if value == OK:
        return "VARNEK_OK"
    if value == 0:
        return "0"
    named = ERROR_NAMES.get(value)
    if named:
        return named
    cat = result_category(value)
    return "VARNEK_RESULT(%d, %s)" % (result_site(value), CATEGORIES.get(cat, "0x%04X" % cat))


# ---- Loading --------------------------------------------------------------

LIBRARY_VARIABLE = "VARNEK_LIBRARY"

_PROTOTYPES = {
    "apiEncoderCreate": (ctypes.c_void_p, []),
    "apiEncoderEncode": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderStop": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncodePushVideoTrailer": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncodePushAudioTrailer": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncodeIsDone": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderGetFileSize": (ctypes.c_int64, [ctypes.c_void_p]),
    "apiEncoderClose": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderPause": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderResume": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderSetImageSize": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "apiEncoderSetImageFormat": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetOutputSize": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "apiEncoderSetOutputPath": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncodeerSetHeaderMetadata": (ctypes.c_int32, [ctypes.c_void_p, HeaderMetadata]),
    "apiEncoderSetFps": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_double]),
    "apiEncoderSetVideoBitrate": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetVideoProfile": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncoderSetVideoCodec": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncoderGetGopSize": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetAspect": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_double]),
    "apiEncoderSetAudioSrcContext2": (ctypes.c_int32, [ctypes.c_void_p] + [ctypes.c_int32] * 3),
    "apiEncoderSetAudioBitrate": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetAudioEncodeContext": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "apiEncoderSetAudioCodec": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncoderEnableNs": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderSetNsLevel": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetVideoPktPushMode": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderEnableHW": (ctypes.c_int32, [ctypes.c_void_p]),
    "apiEncoderSetCrashSafe": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderSetReplayBuffer": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "apiEncoderSaveReplay": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncoderAddLiveOutput": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "apiEncoderSetLiveReconnect": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "apiEncoderPushVideo": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(VideoFrameDesc), ctypes.c_int64]),
    "apiEncoderPushAudio": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(AudioBufferDesc)]),
    "apiEncoderAddAudioTrack": (ctypes.c_int32, [ctypes.c_void_p] + [ctypes.c_int32] * 3
                                + [ctypes.POINTER(ctypes.c_int32)]),
    "apiEncoderSetAudioTrackEncodeContext": (ctypes.c_int32, [ctypes.c_void_p] + [ctypes.c_int32] * 4),
    "apiEncoderSetAudioTrackNs": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "apiEncoderSetAudioTrackInfo": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                                                     ctypes.c_char_p]),
    "apiEncoderPushAudioTrack": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32,
                                                  ctypes.POINTER(AudioBufferDesc)]),
    "apiEncoderGetStats": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(CVarnekStats)]),
    "apiEncoderGetLastError": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32]),
    "apiEncoderSetLogLevel": (ctypes.c_int32, [ctypes.c_int32]),
}
# Exports an older installed library may lack; the rest must all be there.
_OPTIONAL = {"apiEncoderSetLogLevel"}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def candidates() -> List[str]:
    """Where the library is looked for, in order: $VARNEK_LIBRARY alone when
    set; else the build tree beside a package run from its source folder,
    then the dynamic loader's search (an installed libvarnek.so.0)."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    found = []
    root = Path(__file__).resolve().parent.parent.parent
    tree = root / "build" / "libvarnek.so"
    if (root / "include" / "varnek" / "varnek.h").exists() and tree.exists():
        found.append(str(tree))
    found.append("libvarnek.so.0")
    found.append(ctypes.util.find_library("varnek") or "libvarnek.so")
    return found


def library() -> ctypes.CDLL:
    """The loaded library with its prototypes, loaded on first use."""
    global _library, _library_path
    with _lock:
        if _library is not None:
            return _library
        tried = []
        for path in candidates():
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                tried.append("%s (%s)" % (path, e))
                continue
            for name, (restype, argtypes) in _PROTOTYPES.items():
                if name in _OPTIONAL and not hasattr(lib, name):
                    continue
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _library, _library_path = lib, path
            return lib
        raise OSError(
            "libvarnek.so not found; set %s to its path. Tried: %s" % (LIBRARY_VARIABLE, "; ".join(tried))
        )


def library_path() -> Optional[str]:
    """The path or name the library was loaded from, None before it was."""
    return _library_path


# libyuv ships with libvarnek.so (it is one of its dependencies); its SIMD
# rows turn RGB and RGBA into the BGRA that the library's fast path takes.
_yuv: Optional[ctypes.CDLL] = None
_yuv_tried = False


def yuv() -> Optional[ctypes.CDLL]:
    global _yuv, _yuv_tried
    with _lock:
        if not _yuv_tried:
            _yuv_tried = True
            try:
                lib = ctypes.CDLL("libyuv.so.0")
                for name in ("RAWToARGB", "ABGRToARGB"):
                    fn = getattr(lib, name)
                    fn.restype = ctypes.c_int
                    fn.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_int]
                _yuv = lib
            except (OSError, AttributeError):
                _yuv = None
        return _yuv
