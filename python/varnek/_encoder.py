"""The Encoder: a numpy-facing host of libvarnek.so."""
from __future__ import annotations

import ctypes
import dataclasses
import os
import re
import time
import weakref
from typing import Any, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _native as n

PathLike = Union[str, "os.PathLike[str]"]

STATE_NAMES = {0: "configuring", 1: "running", 2: "finishing", 3: "done", 4: "failed", 5: "stopped"}

_PIXEL_FORMATS = ("bgra", "rgba", "rgb24", "nv12", "yuv420p")
_AUDIO_DTYPES = {"int16": (np.dtype(np.int16), n.SAMPLE_FMT_S16), "float32": (np.dtype(np.float32), n.SAMPLE_FMT_FLT)}
# Pushes of sound are cut to this many bytes: the descriptor's size is 32-bit.
_AUDIO_CHUNK_BYTES = 1 << 22


class VarnekError(Exception):
    """A call of libvarnek.so failed.

    Attributes: ``value`` (the signed 32-bit result), ``name`` (the header's
    name of it, or its site and category), ``site``, ``category``, ``call``
    (the export that answered it), ``text`` (apiEncoderGetLastError's words,
    "" when the library gave none) and ``meaning`` (the header's words for
    the value, which the message shows when there is no text). A writer that failed on its own thread
    raises from close() with call "encoding" and the value its words name,
    or value 0 and name "VARNEK_STATE_FAILED" when they name none.
    """

    def __init__(self, call: str, value: int, text: str = "", name: Optional[str] = None):
        self.call = call
        self.value = value
        self.name = name or n.result_name(value)
        self.site = n.result_site(value) if value < 0 else 0
        self.category = n.result_category(value) if value < 0 else 0
        self.text = text
        self.meaning = n.ERROR_MEANINGS.get(value, "")
        message = "%s failed: %s" % (call, self.name)
        if value:
            message += " (0x%08X)" % (value & 0xFFFFFFFF)
        if text or self.meaning:
            message += ": " + (text or self.meaning)
        super().__init__(message)


@dataclasses.dataclass(frozen=True)
class VarnekStats:
    """A snapshot of apiEncoderGetStats (see VarnekStats in varnek.h)."""

    state: int
    pictures_pushed: int
    pictures_encoded: int
    pictures_repeated: int
    pictures_dropped_pacing: int
    pictures_dropped_ring_full: int
    pcm_frames_pushed: int
    pcm_frames_encoded: int
    video_packets_pushed: int
    audio_packets_pushed: int
    video_packets_written: int
    video_bytes_written: int
    video_clock_ms: int
    audio_packets_written: int
    audio_bytes_written: int
    audio_clock_ms: int
    output_bytes: int
    elapsed_ms: int
    speed: float
    fps: float
    video_queue_packets: int
    video_queue_packets_peak: int
    audio_queue_packets: int
    audio_queue_packets_peak: int
    ring_pictures: int
    ring_pictures_peak: int
    ring_capacity: int
    pcm_fifo_ms: int
    pcm_fifo_ms_peak: int
    hw_fallback: bool
    video_encoder: str
    audio_encoder: str
    pauses: int
    paused_ms: int
    # Version 2: the replay buffer.
    replay_held_ms: int
    replay_held_bytes: int
    replay_saves: int
    replay_saves_failed: int
    # Version 3: one per live output, in the order added: state, state_name,
    # bytes_sent, bit_rate, gops_dropped, reconnects.
    live: tuple = ()
    # Version 4: one per audio track of the file, track 0 first:
    # pcm_frames_pushed, pcm_frames_dropped, pcm_frames_encoded,
    # packets_written, bytes_written.
    tracks: tuple = ()

    @property
    def state_name(self) -> str:
        """"configuring", "running", "finishing", "done", "failed" or "stopped"."""
        return STATE_NAMES.get(self.state, str(self.state))

    @classmethod
    def _from_c(cls, c: n.CVarnekStats) -> "VarnekStats":
        values = {}
        for f in dataclasses.fields(cls):
            if f.name == "live":
                values["live"] = tuple(
                    {
                        "state": o.state,
                        "state_name": n.LIVE_STATE_NAMES.get(o.state, str(o.state)),
                        "bytes_sent": o.bytes_sent,
                        "bit_rate": o.bit_rate,
                        "gops_dropped": o.gops_dropped,
                        "reconnects": o.reconnects,
                    }
                    for o in c.live[: max(0, min(c.live_outputs, n.MAX_LIVE_OUTPUTS))]
                )
                continue
            if f.name == "tracks":
                values["tracks"] = tuple(
                    {name: getattr(t, name) for name, _ in n.CVarnekTrackStats._fields_}
                    for t in c.tracks[: max(0, min(c.audio_tracks, n.AUDIO_TRACKS_MAX))]
                )
                continue
            v = getattr(c, f.name)
            if isinstance(v, bytes):
                v = v.decode("utf-8", "replace")
            values[f.name] = bool(v) if f.name == "hw_fallback" else v
        return cls(**values)


@dataclasses.dataclass(frozen=True)
class AudioTrack:
    """One more audio track of an :class:`Encoder` (see ``audio_tracks``):
    the PCM pushed to it, ``channels`` (1..8) of ``dtype`` ("int16" or
    "float32") at ``rate`` Hz, and its stream's ``title``, ``language``
    (ISO 639-2, three letters), ``bitrate`` (kbit/s; track 0's by default)
    and ``noise_suppression`` (0..3, any channel count)."""

    channels: int = 2
    rate: int = 48000
    dtype: str = "int16"
    title: Optional[str] = None
    language: Optional[str] = None
    bitrate: Optional[int] = None
    noise_suppression: Optional[int] = None


def _metadata_block(metadata: Mapping[str, str]) -> n.HeaderMetadata:
    block = n.HeaderMetadata()
    for key, text in metadata.items():
        if key not in n.METADATA_KEYS:
            raise ValueError("metadata: unknown item %r (known: %s)" % (key, ", ".join(n.METADATA_KEYS)))
        units = np.frombuffer(str(text).encode("utf-16-le"), dtype="<u2")
        if len(units) >= n.METADATA_UNITS:
            raise ValueError("metadata: %s is %d UTF-16 units, at most %d fit" % (key, len(units), n.METADATA_UNITS - 1))
        if 0 in units:
            raise ValueError("metadata: %s holds a NUL character" % key)
        ctypes.memmove(ctypes.addressof(getattr(block, key)), units.ctypes.data, units.nbytes)
    return block


def _int32(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    if not low <= int(value) <= high:
        raise ValueError("%s must be within %d..%d, not %d" % (name, low, high, value))
    return int(value)


def _close_handle(lib: ctypes.CDLL, handle: int) -> None:
    # The instance was dropped without close(): stop rather than leave its
    # threads running, and let the container be finished.
    lib.apiEncoderStop(handle)
    lib.apiEncodePushVideoTrailer(handle)
    lib.apiEncodePushAudioTrailer(handle)
    while lib.apiEncodeIsDone(handle) != 1:
        time.sleep(0.002)
    lib.apiEncoderClose(handle)


class Encoder:
    """One encoding into one file, started when constructed.

    ``Encoder(path, width, height, fps, ...)`` configures and starts the
    library; push pictures with :meth:`push_video` and sound with
    :meth:`push_audio`, then :meth:`close` (or leave the ``with`` block),
    which marks the end of both media, waits for the writers and closes the
    file. An exception inside the ``with`` block stops the encoding instead;
    the file written so far is still closed properly and plays.

    ``width``/``height`` are the pushed pictures' size, ``pixel_format`` their
    layout: "bgra", "rgba" (H, W, 4), "rgb24" (H, W, 3), or "nv12" and
    "yuv420p" (one packed planar buffer). ``output_size`` (w, h) scales;
    ``video_codec`` and ``audio_codec`` are FFmpeg encoder names (default:
    the container's), bit rates are in kbit/s, ``gop`` in frames.
    ``audio_rate`` and ``audio_channels`` describe the PCM pushed (setting
    either adds an audio stream; the file keeps the rate and at most two
    channels), ``audio_dtype`` its samples ("int16" or "float32").
    ``push_mode`` 1 encodes on the library's thread instead of the pushing
    one; ``crash_safe_ms`` (100..10000) bounds what a crash may cost;
    ``metadata`` maps title, artist, copyright, comment, album, genre and
    description to texts. ``aspect`` is the display aspect ratio, ``hw``
    asks for a hardware H.264/HEVC encoder, ``noise_suppression`` a level
    (0..3) for the sound. ``replay_seconds`` (1..3600) keeps the packets of
    the last seconds in memory, never more than ``replay_megabytes``
    (1..65536; by default 4 per second), for :meth:`save_replay`; with it ``path`` may be "" (the
    buffer alone, no main file). ``live_urls`` (up to four: rtmp://, rtmps://,
    srt://, udp://) also stream the encoding, reconnecting for
    ``live_reconnect`` seconds (0..3600, default 60) after a drop; with them
    too ``path`` may be "". ``stats.live`` tells how each fares.
    ``audio_tracks`` (up to seven :class:`AudioTrack`, or dicts of its
    fields) adds audio streams beside track 0, which they need; the library
    numbers them 1..7 (``track_numbers``) for ``push_audio(..., track=N)``.

    Every refusal of the library raises :class:`VarnekError`; arrays of the
    wrong type or shape raise TypeError or ValueError before the library
    sees them.
    """

    def __init__(
        self,
        path: PathLike,
        width: int,
        height: int,
        fps: float,
        *,
        pixel_format: str = "bgra",
        output_size: Optional[tuple] = None,
        video_codec: Optional[str] = None,
        video_bitrate: Optional[int] = None,
        gop: Optional[int] = None,
        audio_rate: Optional[int] = None,
        audio_channels: Optional[int] = None,
        audio_codec: Optional[str] = None,
        audio_bitrate: Optional[int] = None,
        audio_dtype: str = "int16",
        push_mode: int = 0,
        crash_safe_ms: int = 0,
        metadata: Optional[Mapping[str, str]] = None,
        aspect: Optional[float] = None,
        hw: bool = False,
        noise_suppression: Optional[int] = None,
        replay_seconds: int = 0,
        replay_megabytes: Optional[int] = None,
        live_urls: Sequence[str] = (),
        live_reconnect: Optional[int] = None,
        audio_tracks: Sequence[Union[AudioTrack, Mapping[str, Any]]] = (),
    ):
        if pixel_format not in _PIXEL_FORMATS:
            raise ValueError("pixel_format must be one of %s, not %r" % (", ".join(_PIXEL_FORMATS), pixel_format))
        if audio_dtype not in _AUDIO_DTYPES:
            raise ValueError("audio_dtype must be 'int16' or 'float32', not %r" % (audio_dtype,))
        self.width = _int32("width", width, 1, 16384)
        self.height = _int32("height", height, 1, 16384)
        self.fps = float(fps)
        self.pixel_format = pixel_format
        self._has_audio = audio_rate is not None or audio_channels is not None
        self.audio_rate = int(audio_rate) if audio_rate is not None else 44100
        self.audio_channels = int(audio_channels) if audio_channels is not None else 2
        self._audio_dtype, audio_fmt = _AUDIO_DTYPES[audio_dtype]
        self._pictures = 0
        self._handle: Optional[int] = None
        self._finalizer = None
        self.final_stats: Optional[VarnekStats] = None
        self._scratch: Optional[np.ndarray] = None
        # Descriptors reused for every push: no allocation per picture.
        self._picture = n.VideoFrameDesc()
        # One per track: tracks may be pushed from threads of their own.
        self._sounds = {0: n.AudioBufferDesc()}
        # Track number -> (channels, dtype) of the PCM it takes.
        self._tracks = {0: (self.audio_channels, self._audio_dtype)} if self._has_audio else {}
        tracks = [t if isinstance(t, AudioTrack) else AudioTrack(**t) for t in audio_tracks]
        for t in tracks:
            if t.dtype not in _AUDIO_DTYPES:
                raise ValueError("audio_tracks: dtype must be 'int16' or 'float32', not %r" % (t.dtype,))
        self.track_numbers: tuple = ()
        if pixel_format in ("nv12", "yuv420p"):
            chroma = ((self.width + 1) // 2) * ((self.height + 1) // 2)
            self._planar_bytes = self.width * self.height + 2 * chroma
        self._lib = lib = n.library()
        handle = lib.apiEncoderCreate()
        if not handle:
            raise MemoryError("apiEncoderCreate returned NULL")
        self._handle = handle
        try:
            code = {"bgra": n.IMAGE_BGRA, "rgba": n.IMAGE_BGRA, "rgb24": n.IMAGE_BGRA,
                    "nv12": n.IMAGE_NV12, "yuv420p": n.IMAGE_YUV420P}[pixel_format]
            out_w, out_h = output_size if output_size is not None else (self.width, self.height)
            self._call("apiEncoderSetOutputPath", os.fsencode(os.fspath(path)))
            self._call("apiEncoderSetImageSize", self.width, self.height)
            self._call("apiEncoderSetImageFormat", code)
            self._call("apiEncoderSetOutputSize", _int32("output width", out_w, 1, 16384),
                       _int32("output height", out_h, 1, 16384))
            self._call("apiEncoderSetFps", self.fps)
            if video_codec is not None:
                self._call("apiEncoderSetVideoCodec", video_codec.encode())
            if video_bitrate is not None:
                self._call("apiEncoderSetVideoBitrate", _int32("video_bitrate", video_bitrate, 1, 2**31 - 1))
            if gop is not None:
                self._call("apiEncoderGetGopSize", _int32("gop", gop, 1, 2**31 - 1))
            if aspect is not None:
                self._call("apiEncoderSetAspect", float(aspect))
            self._call("apiEncoderSetVideoPktPushMode", _int32("push_mode", push_mode, 0, 1))
            if crash_safe_ms:
                self._call("apiEncoderSetCrashSafe", _int32("crash_safe_ms", crash_safe_ms, 0, 2**31 - 1))
            if hw:
                self._call("apiEncoderEnableHW")
            if replay_seconds:
                seconds = _int32("replay_seconds", replay_seconds, 0, 3600)
                mb = min(seconds * 4, 65536) if replay_megabytes is None else replay_megabytes
                self._call("apiEncoderSetReplayBuffer", seconds, _int32("replay_megabytes", mb, 1, 65536))
            for url in live_urls:
                self._call("apiEncoderAddLiveOutput", str(url).encode())
            if live_reconnect is not None:
                self._call("apiEncoderSetLiveReconnect", _int32("live_reconnect", live_reconnect, 0, 3600))
            if metadata:
                self._call("apiEncodeerSetHeaderMetadata", _metadata_block(metadata))
            if self._has_audio:
                self._call("apiEncoderSetAudioSrcContext2", self.audio_channels, self.audio_rate, audio_fmt)
                self._call("apiEncoderSetAudioEncodeContext", min(self.audio_channels, 2), self.audio_rate)
                if audio_codec is not None:
                    self._call("apiEncoderSetAudioCodec", audio_codec.encode())
                if audio_bitrate is not None:
                    self._call("apiEncoderSetAudioBitrate", _int32("audio_bitrate", audio_bitrate, 1, 2**31 - 1))
                if noise_suppression is not None:
                    self._call("apiEncoderEnableNs")
                    self._call("apiEncoderSetNsLevel", _int32("noise_suppression", noise_suppression, 0, 3))
            for t in tracks:
                self._add_track(t)
            self._call("apiEncoderEncode")
        except BaseException:
            lib.apiEncoderClose(handle)
            self._handle = None
            raise
        self._video_ended = False
        self._audio_ended = not self._has_audio
        self._finalizer = weakref.finalize(self, _close_handle, lib, handle)

    # ---- plumbing --------------------------------------------------------

    def _last_error(self) -> str:
        if self._handle is None:
            return ""
        text = ctypes.create_string_buffer(1024)
        if self._lib.apiEncoderGetLastError(self._handle, text, len(text)) != n.OK:
            return ""
        return text.value.decode("utf-8", "replace")

    def _call(self, name: str, *args: Any) -> int:
        value = getattr(self._lib, name)(self._handle, *args)
        if value != n.OK:
            raise VarnekError(name, value, self._last_error())
        return value

    def _add_track(self, t: AudioTrack) -> None:
        dtype, fmt = _AUDIO_DTYPES[t.dtype]
        channels = _int32("audio track channels", t.channels, -(2**31), 2**31 - 1)
        number = ctypes.c_int32(0)
        self._call("apiEncoderAddAudioTrack", channels, _int32("audio track rate", t.rate, -(2**31), 2**31 - 1),
                   fmt, ctypes.byref(number))
        track = number.value
        # The file keeps at most two channels of a track, as of track 0.
        kbps = 0 if t.bitrate is None else _int32("audio track bitrate", t.bitrate, 1, 2**31 - 1)
        self._call("apiEncoderSetAudioTrackEncodeContext", track, min(channels, 2), 0, kbps)
        if t.title is not None or t.language is not None:
            self._call("apiEncoderSetAudioTrackInfo", track, None if t.title is None else t.title.encode(),
                       None if t.language is None else t.language.encode())
        if t.noise_suppression is not None:
            self._call("apiEncoderSetAudioTrackNs", track,
                       _int32("audio track noise_suppression", t.noise_suppression, 0, 3))
        self._tracks[track] = (channels, dtype)
        self._sounds[track] = n.AudioBufferDesc()
        self.track_numbers += (track,)

    def _open_handle(self, what: str) -> int:
        if self._handle is None:
            raise ValueError("%s: the encoder is closed" % what)
        return self._handle

    # ---- pictures --------------------------------------------------------

    def _bgra_view(self, frame: np.ndarray, channels: int) -> np.ndarray:
        """frame, when the library or libyuv can read its rows as they are, or a
        packed copy. Rows may be apart by any stride; pixels must be packed."""
        s = frame.strides
        if s[2] == 1 and s[1] == channels and s[0] >= channels * self.width:
            return frame
        return np.ascontiguousarray(frame)

    def _to_bgra(self, frame: np.ndarray) -> np.ndarray:
        if self._scratch is None:
            self._scratch = np.empty((self.height, self.width, 4), np.uint8)
            self._scratch[..., 3] = 255
        out = self._scratch
        yuv = n.yuv()
        if yuv is not None:
            convert = yuv.RAWToARGB if self.pixel_format == "rgb24" else yuv.ABGRToARGB
            convert(frame.ctypes.data, frame.strides[0], out.ctypes.data, out.strides[0], self.width, self.height)
        else:
            out[..., 0] = frame[..., 2]
            out[..., 1] = frame[..., 1]
            out[..., 2] = frame[..., 0]
            if self.pixel_format == "rgba":
                out[..., 3] = frame[..., 3]
        return out

    def push_video(self, frame: np.ndarray, time_ms: Optional[int] = None) -> None:
        """Pushes one picture, a uint8 array in the encoder's pixel_format.

        "bgra"/"rgba": shape (height, width, 4); "rgb24": (height, width, 3);
        rows may be strided (a crop or a view of a larger buffer). "nv12" and
        "yuv420p": any array of exactly the packed planes' bytes. ``time_ms``
        is the capture time in ms, the first picture's 0; without it the
        n-th picture pushed gets n frame periods, so every picture is one
        frame of the file.
        """
        handle = self._open_handle("push_video")
        if not isinstance(frame, np.ndarray):
            raise TypeError("push_video: a numpy array is needed, not %s" % type(frame).__name__)
        if frame.dtype != np.uint8:
            raise TypeError("push_video: pictures are uint8 arrays, not %s" % frame.dtype)
        pf = self.pixel_format
        if pf in ("nv12", "yuv420p"):
            if frame.size != self._planar_bytes:
                raise ValueError("push_video: a %dx%d %s picture is %d bytes, the array has %d"
                                 % (self.width, self.height, pf, self._planar_bytes, frame.size))
            frame = np.ascontiguousarray(frame)
            stride = self.width
            size = frame.size
        else:
            channels = 3 if pf == "rgb24" else 4
            want = (self.height, self.width, channels)
            if frame.shape != want:
                raise ValueError("push_video: a %s picture of this encoder has shape %s, not %s"
                                 % (pf, want, frame.shape))
            frame = self._bgra_view(frame, channels)
            if pf != "bgra":
                frame = self._to_bgra(frame)
            stride = frame.strides[0]
            size = stride * (self.height - 1) + 4 * self.width
        if time_ms is None:
            time_ms = round(self._pictures * 1000.0 / self.fps)
        p = self._picture
        p.format = n.IMAGE_NV12 if pf == "nv12" else n.IMAGE_YUV420P if pf == "yuv420p" else n.IMAGE_BGRA
        p.width, p.height, p.stride = self.width, self.height, stride
        p.data, p.size = frame.ctypes.data, size
        value = self._lib.apiEncoderPushVideo(handle, ctypes.byref(p), int(time_ms))
        if value != n.OK:
            raise VarnekError("apiEncoderPushVideo", value, self._last_error())
        self._pictures += 1

    # ---- sound -----------------------------------------------------------

    def push_audio(self, samples: np.ndarray, track: int = 0) -> None:
        """Pushes interleaved PCM: an array of shape (frames, channels) (or
        (frames,) for mono) of the track's dtype; track 0 is the encoder's
        own audio (audio_channels, audio_dtype), 1..7 those of
        ``audio_tracks``. Each track may be pushed from a thread of its own."""
        handle = self._open_handle("push_audio")
        if not self._has_audio:
            raise ValueError("push_audio: the encoder has no audio (give audio_rate or audio_channels)")
        if isinstance(track, bool) or not isinstance(track, (int, np.integer)) or int(track) not in self._tracks:
            raise ValueError("push_audio: no audio track %r (the encoder has %s)"
                             % (track, ", ".join(map(str, sorted(self._tracks)))))
        track = int(track)
        channels, dtype = self._tracks[track]
        what = "the encoder" if track == 0 else "track %d" % track
        if not isinstance(samples, np.ndarray):
            raise TypeError("push_audio: a numpy array is needed, not %s" % type(samples).__name__)
        if samples.dtype != dtype:
            raise TypeError("push_audio: %s takes %s samples (%s), not %s"
                            % (what, dtype, "audio_dtype" if track == 0 else "its dtype", samples.dtype))
        if samples.ndim == 1 and channels == 1:
            samples = samples.reshape(-1, 1)
        if samples.ndim != 2 or samples.shape[1] != channels:
            raise ValueError("push_audio: samples of %s have shape (frames, %d), not %s"
                             % (what, channels, samples.shape))
        samples = np.ascontiguousarray(samples)
        raw = samples.reshape(-1).view(np.uint8)
        frame_bytes = samples.itemsize * channels
        step = max(frame_bytes, _AUDIO_CHUNK_BYTES // frame_bytes * frame_bytes)
        d = self._sounds[track]
        for at in range(0, max(raw.size, 1), step):
            d.data = raw.ctypes.data + at
            d.size = min(step, raw.size - at)
            if track == 0:
                call, value = "apiEncoderPushAudio", self._lib.apiEncoderPushAudio(handle, ctypes.byref(d))
            else:
                call = "apiEncoderPushAudioTrack"
                value = self._lib.apiEncoderPushAudioTrack(handle, track, ctypes.byref(d))
            if value != n.OK:
                raise VarnekError(call, value, self._last_error())

    # ---- control ---------------------------------------------------------

    @property
    def stats(self) -> VarnekStats:
        """The library's statistics now (any thread, never waits)."""
        handle = self._open_handle("stats")
        c = n.CVarnekStats()
        c.size = ctypes.sizeof(c)
        value = self._lib.apiEncoderGetStats(handle, ctypes.byref(c))
        if value != n.OK:
            raise VarnekError("apiEncoderGetStats", value, self._last_error())
        return VarnekStats._from_c(c)

    def save_replay(self, path: PathLike) -> None:
        """Writes what the replay buffer holds now to path (container by its
        extension) and returns once the file is complete; the encoding and
        the pushes of other threads go on meanwhile. A failed save raises
        :class:`VarnekError` and leaves no file at path."""
        handle = self._open_handle("save_replay")
        value = self._lib.apiEncoderSaveReplay(handle, os.fsencode(os.fspath(path)))
        if value != n.OK:
            raise VarnekError("apiEncoderSaveReplay", value, self._last_error())

    @property
    def file_size(self) -> int:
        """Bytes written to the output so far."""
        return int(self._lib.apiEncoderGetFileSize(self._open_handle("file_size")))

    @property
    def closed(self) -> bool:
        return self._handle is None

    def pause(self) -> None:
        """Pauses into the same file: pushes are taken and dropped until resume()."""
        self._open_handle("pause")
        self._call("apiEncoderPause")

    def resume(self) -> None:
        """Resumes after pause(); the file goes on without a gap."""
        self._open_handle("resume")
        self._call("apiEncoderResume")

    def stop(self) -> None:
        """Abandons the encoding at once; close() still finishes the file."""
        self._open_handle("stop")
        self._call("apiEncoderStop")

    def end_video(self) -> None:
        """Marks the end of the pictures (close() does it when not done)."""
        if not self._video_ended:
            self._call("apiEncodePushVideoTrailer")
            self._video_ended = True

    def end_audio(self) -> None:
        """Marks the end of the sound (close() does it when not done)."""
        if not self._audio_ended:
            self._call("apiEncodePushAudioTrailer")
            self._audio_ended = True

    def close(self) -> Optional[VarnekStats]:
        """Marks both ends, waits for the writers, closes the file and returns
        the final statistics (also kept as ``final_stats``).

        Raises VarnekError when the encoding failed on the way (its state
        "failed"); the library is closed all the same."""
        if self._handle is None:
            return self.final_stats
        error: Optional[BaseException] = None
        for end in (self.end_video, self.end_audio):
            try:
                end()
            except VarnekError as e:
                error = error or e
        return self._wait_and_close(error)

    def _wait_and_close(self, error: Optional[BaseException]) -> Optional[VarnekStats]:
        lib, handle = self._lib, self._handle
        # Without both marks a writer would wait for more forever.
        if not self._video_ended:
            lib.apiEncodePushVideoTrailer(handle)
        if not self._audio_ended:
            lib.apiEncodePushAudioTrailer(handle)
        self._video_ended = self._audio_ended = True
        while lib.apiEncodeIsDone(handle) != 1:
            time.sleep(0.002)
        stats = self.stats
        # The live outputs send what they hold once the writers are done
        # (the library bounds it): the final figures tell how each ended.
        give_up = time.monotonic() + 15
        while any(o["state_name"] in ("connecting", "live", "reconnecting") for o in stats.live):
            if time.monotonic() > give_up:
                break
            time.sleep(0.005)
            stats = self.stats
        if error is None and stats.state == 4:
            # A writer or the encode thread failed: no call answered a value,
            # though the words may carry one.
            text = self._last_error()
            m = re.search(r"\(0x([0-9A-Fa-f]{8})\)", text)
            value = int(m.group(1), 16) - (1 << 32) if m else 0
            error = VarnekError("encoding", value, text, None if value else "VARNEK_STATE_FAILED")
        self._finalizer.detach()
        self._handle = None
        self.final_stats = stats
        value = lib.apiEncoderClose(handle)
        if error is not None:
            raise error
        if value != n.OK:
            raise VarnekError("apiEncoderClose", value)
        return stats

    def _abandon(self) -> None:
        self._lib.apiEncoderStop(self._handle)
        self._wait_and_close(None)

    def __enter__(self) -> "Encoder":
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        if self._handle is None:
            return False
        if exc_type is None:
            self.close()
        else:
            try:
                self._abandon()
            except Exception:
                pass  # the exception of the block is the one to see
        return False


LOG_LEVELS = {"quiet": -8, "panic": 0, "fatal": 8, "error": 16, "warning": 24, "info": 32, "verbose": 40,
              "debug": 48, "trace": 56}


def set_log_level(level: Union[int, str]) -> None:
    """How much the library and FFmpeg print on standard error, for the whole
    process: a name of LOG_LEVELS or FFmpeg's number (-8..56)."""
    value = LOG_LEVELS.get(level) if isinstance(level, str) else level
    if value is None:
        raise ValueError("set_log_level: one of %s, or a number, not %r" % (", ".join(LOG_LEVELS), level))
    lib = n.library()
    if not hasattr(lib, "apiEncoderSetLogLevel") or lib.apiEncoderSetLogLevel.argtypes is None:
        raise NotImplementedError("set_log_level: this libvarnek.so has no apiEncoderSetLogLevel")
    result = lib.apiEncoderSetLogLevel(_int32("level", value, -(2**31), 2**31 - 1))
    if result != n.OK:
        raise VarnekError("apiEncoderSetLogLevel", result)


def write_video(path: PathLike, frames: Iterable[np.ndarray], fps: float, **options: Any) -> VarnekStats:
    """Writes an iterable of pictures into path at fps and returns the final
    statistics. The first picture sets the size; its shape picks
    pixel_format "bgra" (H, W, 4) or "rgb24" (H, W, 3) unless given. The
    other options are those of :class:`Encoder`."""
    it = iter(frames)
    try:
        first = next(it)
    except StopIteration:
        raise ValueError("write_video: no pictures") from None
    if not isinstance(first, np.ndarray) or first.ndim != 3 or first.shape[2] not in (3, 4):
        raise ValueError("write_video: pictures are (height, width, 3 or 4) uint8 arrays, not %s"
                         % (getattr(first, "shape", type(first).__name__),))
    options.setdefault("pixel_format", "rgb24" if first.shape[2] == 3 else "bgra")
    enc = Encoder(path, first.shape[1], first.shape[0], fps, **options)
    with enc:
        enc.push_video(first)
        for frame in it:
            enc.push_video(frame)
    assert enc.final_stats is not None
    return enc.final_stats
