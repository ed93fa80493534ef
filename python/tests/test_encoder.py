"""What the package writes, read back with PyAV, and how it refuses."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import av
import numpy as np
import pytest

import varnek
from varnek import _native
from media import decode_audio, decode_video, main_frequency, pattern, psnr, tone

W, H, FPS = 160, 120, 25
FRAMES = 10


def rgb_to_i420(rgb):
    """BT.601 limited range, 4:2:0 by averaging each 2x2 block: the planes
    of yuv420p packed one after another."""
    f = rgb.astype(np.float64)
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    y = 16 + 0.257 * r + 0.504 * g + 0.098 * b
    u = 128 - 0.148 * r - 0.291 * g + 0.439 * b
    v = 128 + 0.439 * r - 0.368 * g - 0.071 * b
    sub = lambda p: p.reshape(H // 2, 2, W // 2, 2).mean(axis=(1, 3))
    planes = [y, sub(u), sub(v)]
    return [np.clip(np.rint(p), 0, 255).astype(np.uint8) for p in planes]


def in_larger(picture):
    """picture as a view into a larger buffer: rows further apart than its width."""
    big = np.zeros((H + 9, W + 13, picture.shape[2]), np.uint8)
    big[5:5 + H, 7:7 + W] = picture
    view = big[5:5 + H, 7:7 + W]
    assert not view.flags.c_contiguous
    return view


def every_other_column(picture):
    big = np.zeros((H, 2 * W, picture.shape[2]), np.uint8)
    big[:, ::2] = picture
    return big[:, ::2]


def bgra(rgb):
    return np.concatenate([rgb[..., ::-1], np.full((H, W, 1), 255, np.uint8)], axis=-1)


def rgba(rgb):
    return np.concatenate([rgb, np.full((H, W, 1), 255, np.uint8)], axis=-1)


def reversed_bgr(rgb):
    """The RGB picture as a view of BGR bytes with a negative channel step."""
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    return bgr[..., ::-1]


PACKED_CASES = {
    "bgra": ("bgra", bgra),
    "bgra rows apart": ("bgra", lambda p: in_larger(bgra(p))),
    "bgra every other column": ("bgra", lambda p: every_other_column(bgra(p))),
    "rgba": ("rgba", rgba),
    "rgba rows apart": ("rgba", lambda p: in_larger(rgba(p))),
    "rgb24": ("rgb24", lambda p: p),
    "rgb24 rows apart": ("rgb24", in_larger),
    "rgb24 reversed channels view": ("rgb24", reversed_bgr),
}


def no_libyuv(monkeypatch):
    monkeypatch.setattr(_native, "_yuv", None)
    monkeypatch.setattr(_native, "_yuv_tried", True)


# BGRA goes to the library as it is; the others are converted, by libyuv or,
# without it, by numpy.
CONVERSIONS = [(c, "libyuv") for c in PACKED_CASES] + [
    (c, "numpy") for c in PACKED_CASES if PACKED_CASES[c][0] != "bgra"]


@pytest.mark.parametrize("case,converter", CONVERSIONS)
def test_packed_pictures_come_back_as_pushed(out, monkeypatch, case, converter):
    fmt, make = PACKED_CASES[case]
    if converter == "numpy":
        no_libyuv(monkeypatch)
    path = out("p.mp4")
    pushed = [pattern(i, H, W) for i in range(FRAMES)]
    with varnek.Encoder(path, W, H, FPS, pixel_format=fmt, video_bitrate=4000) as enc:
        for p in pushed:
            enc.push_video(make(p))
    got = decode_video(path)
    assert len(got) == FRAMES
    for i, (a, b) in enumerate(zip(pushed, got)):
        assert psnr(a, b) > 30, "frame %d: %.1f dB" % (i, psnr(a, b))
    assert enc.final_stats.state_name == "done"
    assert enc.final_stats.pictures_encoded == FRAMES


@pytest.mark.parametrize("fmt", ["yuv420p", "nv12"])
@pytest.mark.parametrize("shape", ["flat", "rows"])
def test_planar_pictures_come_back_as_pushed(out, fmt, shape):
    path = out("p.mp4")
    planes = [rgb_to_i420(pattern(i, H, W)) for i in range(FRAMES)]
    with varnek.Encoder(path, W, H, FPS, pixel_format=fmt, video_bitrate=4000) as enc:
        for y, u, v in planes:
            if fmt == "nv12":
                chroma = np.stack([u, v], axis=-1).reshape(-1)
            else:
                chroma = np.concatenate([u.reshape(-1), v.reshape(-1)])
            buf = np.concatenate([y.reshape(-1), chroma])
            enc.push_video(buf if shape == "flat" else buf.reshape(H * 3 // 2, W))
    got = decode_video(path, "yuv420p")
    assert len(got) == FRAMES
    for (y, u, v), frame in zip(planes, got):
        gy = frame[:H]
        gu = frame[H:H + H // 4].reshape(H // 2, W // 2)
        gv = frame[H + H // 4:].reshape(H // 2, W // 2)
        assert psnr(y, gy) > 32 and psnr(u, gu) > 32 and psnr(v, gv) > 32


@pytest.mark.parametrize("dtype,rate,channels,strided", [
    (np.int16, 48000, 2, False), (np.int16, 48000, 2, True), (np.float32, 44100, 1, False)])
def test_tone_comes_back_as_pushed(out, dtype, rate, channels, strided):
    path = out("t.mp4")
    sound = tone(1000, 2.0, rate, channels, dtype)
    if strided:
        # Every other column of a wider block: the samples are not adjacent.
        wide = np.zeros((len(sound), 2 * channels), dtype)
        wide[:, ::2] = sound
        sound = wide[:, ::2]
    per_frame = rate // FPS
    # At the default 32 kbit/s AAC distorts a loud 1 kHz tone audibly.
    with varnek.Encoder(path, W, H, FPS, audio_rate=rate, audio_channels=channels, audio_bitrate=128,
                        audio_dtype=np.dtype(dtype).name) as enc:
        for i in range(2 * FPS):
            enc.push_video(bgra(pattern(i, H, W)))
            block = sound[i * per_frame:(i + 1) * per_frame]
            enc.push_audio(block[:, 0] if channels == 1 else block)
    samples, got_rate = decode_audio(path)
    assert got_rate == rate
    assert samples.shape[0] == channels
    assert abs(samples.shape[1] / rate - 2.0) < 0.06
    middle = samples[0, rate // 2:rate * 3 // 2]
    assert abs(main_frequency(middle, rate) - 1000) < 5
    assert abs(np.sqrt(np.mean(middle**2)) - 0.5 / np.sqrt(2)) < 0.05
    assert enc.final_stats.pcm_frames_pushed == len(sound)
    # The one audio track's own figures say the same.
    (track,) = enc.final_stats.tracks
    assert track["pcm_frames_pushed"] == len(sound) and track["pcm_frames_dropped"] == 0
    assert track["packets_written"] == enc.final_stats.audio_packets_written


def test_audio_tracks_each_come_back_with_their_own_tone(out):
    path = out("tracks.mkv")
    rate = 48000
    # Track 1 at another rate and dtype, mono: the file takes track 0's rate.
    sounds = {0: tone(1000, 2.0, rate, 2, np.int16), 1: tone(440, 2.0, 32000, 1, np.float32),
              2: tone(2500, 2.0, rate, 2, np.int16)}
    tracks = [varnek.AudioTrack(channels=1, rate=32000, dtype="float32", title="Microphone", language="eng"),
              {"channels": 2, "rate": rate, "bitrate": 128}]
    with varnek.Encoder(path, W, H, FPS, audio_rate=rate, audio_channels=2, audio_bitrate=128,
                        audio_tracks=tracks) as enc:
        assert enc.track_numbers == (1, 2)
        for i in range(2 * FPS):
            enc.push_video(bgra(pattern(i, H, W)))
            for track, sound in sounds.items():
                per_frame = len(sound) // (2 * FPS)
                block = sound[i * per_frame:(i + 1) * per_frame]
                enc.push_audio(block[:, 0] if block.shape[1] == 1 else block, track=track)
    with av.open(path) as c:
        assert [s.channels for s in c.streams.audio] == [2, 1, 2]
        assert c.streams.audio[1].metadata.get("title") == "Microphone"
        assert c.streams.audio[1].language == "eng"
    for track, freq in ((0, 1000), (1, 440), (2, 2500)):
        samples, got_rate = decode_audio(path, track)
        assert got_rate == rate
        assert abs(samples.shape[1] / rate - 2.0) < 0.06, track
        middle = samples[0, rate // 2:rate * 3 // 2]
        assert abs(main_frequency(middle, rate) - freq) < 5, track
        assert abs(np.sqrt(np.mean(middle**2)) - 0.5 / np.sqrt(2)) < 0.05, track
    pushed = [t["pcm_frames_pushed"] for t in enc.final_stats.tracks]
    assert pushed == [len(s) for s in sounds.values()]


def written_before(enc, seconds=60):
    """Waits until the writer has written a picture: the stop abandons what it
    has not, and how far it got is a matter of the machine's load."""
    deadline = time.monotonic() + seconds
    while enc.stats.video_packets_written == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    return enc.stats.video_packets_written > 0


def test_exception_in_the_block_stops_and_leaves_a_playable_file(out):
    path = out("x.mp4")
    pushed = [pattern(i, H, W) for i in range(30)]
    with pytest.raises(RuntimeError, match="render failed"):
        with varnek.Encoder(path, W, H, FPS, video_bitrate=4000) as enc:
            for p in pushed:
                enc.push_video(bgra(p))
            assert written_before(enc)
            raise RuntimeError("render failed")
    assert enc.closed and enc.final_stats.state_name == "stopped"
    got = decode_video(path)
    assert 0 < len(got) <= len(pushed)
    for a, b in zip(pushed, got):
        assert psnr(a, b) > 30


def test_pause_drops_the_pictures_until_resume(out):
    path = out("pause.mp4")
    with varnek.Encoder(path, W, H, FPS) as enc:
        for i in range(30):
            if i == 10:
                enc.pause()
            if i == 20:
                enc.resume()
            enc.push_video(bgra(pattern(i, H, W)))
        running = enc.stats
    # Pictures offered while paused are accepted and dropped, not counted.
    assert running.pauses == 1 and running.pictures_pushed == 20
    assert len(decode_video(path)) == 20


def test_replay_saves_the_newest_pictures_and_the_stats_count_them(out):
    pushed = [pattern(i, H, W) for i in range(4 * FPS)]
    # No main file: the buffer alone.
    with varnek.Encoder("", W, H, FPS, gop=FPS, video_bitrate=4000, replay_seconds=1) as enc:
        for p in pushed:
            enc.push_video(bgra(p))
        enc.save_replay(out("r.mkv"))
        with pytest.raises(varnek.VarnekError) as caught:
            enc.save_replay(out("no/such/folder/r.mkv"))
        running = enc.stats
    assert caught.value.name == "VARNEK_ERR_REPLAY_PATH" and "r.mkv" in caught.value.text
    assert (running.replay_saves, running.replay_saves_failed) == (1, 1)
    assert running.replay_held_bytes > 0
    # One second and at most one GOP more, of what the writers had by then.
    assert 1000 <= running.replay_held_ms < 2000
    got = decode_video(out("r.mkv"))
    assert FPS <= len(got) <= 2 * FPS
    first = max(range(len(pushed)), key=lambda i: psnr(pushed[i], got[0]))
    assert first % FPS == 0, "a replay starts at a key frame"
    for j, picture in enumerate(got):
        assert psnr(pushed[first + j], picture) > 30, "replay picture %d" % j
    final = enc.final_stats
    assert (final.replay_saves, final.replay_saves_failed) == (1, 1) and final.output_bytes == 0


def test_a_live_output_alone_and_its_figures(out):
    import socket
    # A socket nobody reads stands in for the server.
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    url = "udp://127.0.0.1:%d" % sink.getsockname()[1]
    with varnek.Encoder("", W, H, FPS, live_urls=[url], live_reconnect=0) as enc:
        for _ in range(2000):
            if enc.stats.live[0]["state_name"] == "live":
                break
            time.sleep(0.005)
        for i in range(FRAMES):
            enc.push_video(bgra(pattern(i, H, W)))
    sink.close()
    (live,) = enc.final_stats.live
    assert live["state_name"] == "ended"
    assert live["bytes_sent"] > 0 and live["gops_dropped"] == 0 and live["reconnects"] == 0
    assert enc.final_stats.output_bytes == 0


def test_write_video_takes_any_iterable(out):
    path = out("w.mp4")
    frames = (pattern(i, H, W) for i in range(FRAMES))
    stats = varnek.write_video(path, frames, FPS, video_bitrate=4000)
    assert stats.pictures_encoded == FRAMES and stats.video_encoder == "libx264"
    got = decode_video(path)
    assert len(got) == FRAMES and psnr(got[3], pattern(3, H, W)) > 30
    with pytest.raises(ValueError, match="no pictures"):
        varnek.write_video(out("none.mp4"), [], FPS)


# ---- refusals before the library --------------------------------------------

REFUSED = [
    ("bgra", "video", np.zeros((H, W, 4), np.float32), TypeError, "uint8 arrays, not float32"),
    ("bgra", "video", [[0] * 4] * 4, TypeError, "numpy array is needed, not list"),
    ("bgra", "video", np.zeros((H, W, 3), np.uint8), ValueError, r"shape \(120, 160, 4\), not \(120, 160, 3\)"),
    ("bgra", "video", np.zeros((H, W + 2, 4), np.uint8), ValueError, "not \\(120, 162, 4\\)"),
    ("rgb24", "video", np.zeros((H, W, 4), np.uint8), ValueError, "rgb24 picture"),
    ("rgb24", "video", np.zeros((H, W), np.uint8), ValueError, "shape"),
    ("nv12", "video", np.zeros(W * H, np.uint8), ValueError, "28800 bytes, the array has 19200"),
    ("bgra", "audio", np.zeros((100, 2), np.float32), TypeError, "takes int16 samples .audio_dtype., not float32"),
    ("bgra", "audio", np.zeros((100, 1), np.int16), ValueError, r"shape \(frames, 2\), not \(100, 1\)"),
    ("bgra", "audio", np.zeros(100, np.int16), ValueError, "shape"),
    # Track 1 takes mono float32.
    ("bgra", "audio:1", np.zeros((100, 2), np.float32), ValueError, r"track 1 have shape \(frames, 1\)"),
    ("bgra", "audio:1", np.zeros(100, np.int16), TypeError, "track 1 takes float32 samples"),
    ("bgra", "audio:2", np.zeros((100, 2), np.int16), ValueError, "no audio track 2 .the encoder has 0, 1."),
    ("bgra", "audio:-1", np.zeros((100, 2), np.int16), ValueError, "no audio track -1"),
]


@pytest.mark.parametrize("fmt,medium,array,error,message", REFUSED)
def test_wrong_arrays_are_refused_before_the_library(out, fmt, medium, array, error, message):
    with varnek.Encoder(out("r.mp4"), W, H, FPS, pixel_format=fmt, audio_rate=48000, audio_channels=2,
                        audio_tracks=[{"channels": 1, "dtype": "float32"}]) as enc:
        with pytest.raises(error, match=message):
            if medium == "video":
                enc.push_video(array)
            else:
                enc.push_audio(array, track=int(medium.partition(":")[2] or 0))
        # The library never saw it: no failure recorded, nothing taken.
        assert enc._last_error() == ""
        assert enc.stats.pictures_pushed == 0
        assert [t["pcm_frames_pushed"] for t in enc.stats.tracks] == [0, 0]


def test_audio_and_closed_encoder_refusals(out):
    enc = varnek.Encoder(out("v.mp4"), W, H, FPS)
    with pytest.raises(ValueError, match="no audio"):
        enc.push_audio(np.zeros((10, 2), np.int16))
    enc.close()
    with pytest.raises(ValueError, match="closed"):
        enc.push_video(bgra(pattern(0, H, W)))
    with pytest.raises(ValueError, match="pixel_format must be one of"):
        varnek.Encoder(out("v.mp4"), W, H, FPS, pixel_format="yuyv")


# ---- the library's failures --------------------------------------------------

FAILURES = [
    ({"fps": 0}, "apiEncoderEncode", "VARNEK_ERR_BAD_FPS", 0xF3E24FFE, "video frame rate not finite"),
    ({"name": "noext"}, "apiEncoderEncode", "VARNEK_ERR_NO_EXTENSION", 0xFC174FFE,
     "output path without an extension"),
    ({"name": "missing/x.mp4"}, "apiEncoderEncode", "VARNEK_ERR_OUTPUT_OPEN", 0xF9264FFF,
     "avio_open2: No such file or directory"),
    ({"audio_rate": 100}, "apiEncoderEncode", "VARNEK_ERR_AUDIO_SOURCE_RATE", 0xF3DAFFF2,
     "host PCM rate outside 1000..768000 Hz"),
    ({"crash_safe_ms": 99}, "apiEncoderSetCrashSafe", "VARNEK_ERR_CRASH_SAFE_INTERVAL", 0xF34C4FFE,
     "crash-safe interval neither 0 nor 100..10000 ms"),
    ({"live_urls": ["out.flv"]}, "apiEncoderAddLiveOutput", "VARNEK_ERR_LIVE_URL", 0xF2344FFE,
     "live URL null, empty"),
    ({"live_urls": ["http://127.0.0.1:9/x"]}, "apiEncoderEncode", "VARNEK_ERR_LIVE_PROTOCOL", 0xF2304FFE,
     "none of rtmp, rtmps, srt, udp"),
]


@pytest.mark.parametrize("options,call,name,value,text", FAILURES)
def test_library_failures_raise_with_value_name_and_text(out, options, call, name, value, text):
    options = dict(options)
    path = out(options.pop("name", "f.mp4"))
    with pytest.raises(varnek.VarnekError) as caught:
        varnek.Encoder(path, W, H, options.pop("fps", FPS), **options)
    e = caught.value
    assert (e.call, e.name, e.value & 0xFFFFFFFF) == (call, name, value)
    assert text in e.text
    assert str(e).startswith("%s failed: %s (0x%08X)" % (call, name, value))
    assert not os.path.exists(path)


def test_failures_while_running_raise(out):
    with varnek.Encoder(out("f.mp4"), W, H, FPS) as enc:
        enc.push_video(bgra(pattern(0, H, W)))
        enc.end_video()
        with pytest.raises(varnek.VarnekError) as caught:
            enc.pause()
    assert caught.value.name == "VARNEK_ERR_PAUSE_ENDED"
    assert "after the end of every medium was marked" in caught.value.text


def test_the_library_is_the_one_named_by_the_variable(tmp_path):
    package = str(Path(varnek.__file__).resolve().parent.parent)
    env = dict(os.environ, VARNEK_LIBRARY=str(tmp_path / "libnothing.so"), PYTHONPATH=package)
    code = "import varnek\ntry:\n    varnek.Encoder('x.mp4', 16, 16, 25)\nexcept OSError as e:\n    print(e)\n"
    r = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                       check=True)
    assert "set VARNEK_LIBRARY" in r.stdout and "libnothing.so" in r.stdout
    if "VARNEK_LIBRARY" in os.environ:
        enc = varnek.Encoder(str(tmp_path / "y.mp4"), 16, 16, 25)
        enc.close()
        assert varnek.library_path() == os.environ["VARNEK_LIBRARY"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("pictures,name,words", [
    # Within the output buffer: nothing is written before the close.
    (12, "VARNEK_ERR_OUTPUT_INCOMPLETE", "the file is cut or not on the disk"),
    # A writer fails on the way; a later push or the close says so.
    (2000, None, "av_interleaved_write_frame: No space left on device"),
])
def test_a_full_disk_reaches_the_host(tmp_path, pictures, name, words):
    path = tmp_path / "full.ts"
    path.symlink_to("/dev/full")
    noise = np.random.default_rng(1).integers(0, 256, (H, W, 4), dtype=np.uint8)
    with pytest.raises(varnek.VarnekError) as caught:
        with varnek.Encoder(str(path), W, H, FPS, video_bitrate=20000) as enc:
            for i in range(pictures):
                enc.push_video(np.roll(noise, i, axis=1))
    assert words in str(caught.value)
    if name:
        assert caught.value.name == name and caught.value.call == "apiEncoderClose"
    else:
        assert enc.final_stats.state_name == "failed"


EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "numpy_encode.py"


@pytest.mark.skipif(not EXAMPLE.exists(), reason="not run from the source tree")
def test_the_example_writes_its_clip(tmp_path):
    path = str(tmp_path / "example.mp4")
    subprocess.run([sys.executable, str(EXAMPLE), path], check=True, capture_output=True)
    assert len(decode_video(path)) == 150
    samples, rate = decode_audio(path)
    assert abs(samples.shape[1] / rate - 5.0) < 0.06
    assert abs(main_frequency(samples[0, rate:2 * rate], rate) - 440) < 3


def test_log_level_names_and_refusal():
    varnek.set_log_level("error")
    with pytest.raises(varnek.VarnekError) as caught:
        varnek.set_log_level(57)
    assert caught.value.name == "VARNEK_ERR_LOG_LEVEL"
    with pytest.raises(ValueError, match="one of quiet, panic"):
        varnek.set_log_level("loud")
    varnek.set_log_level("warning")


PACKAGE_SOURCE = Path(varnek.__file__).resolve().parent.parent


@pytest.mark.skipif(not (PACKAGE_SOURCE / "pyproject.toml").exists(), reason="not run from the source tree")
def test_the_package_installs_offline_into_a_venv(tmp_path):
    # The README's way: Debian's venv and pip, no network, Debian's setuptools.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_SOURCE, source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True)
    python = str(env_dir / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-cache-dir", "--no-index", "--no-build-isolation", str(source)],
                   check=True, capture_output=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["VARNEK_LIBRARY"] = os.environ.get("VARNEK_LIBRARY") or str(varnek._native.candidates()[0])
    code = ("import numpy, varnek\n"
            "print(varnek.__file__)\n"
            "print(varnek.write_video('v.mp4', [numpy.zeros((32, 32, 3), numpy.uint8)] * 5, 25).pictures_encoded)\n")
    r = subprocess.run([python, "-c", code], cwd=str(tmp_path), env=env, check=True, capture_output=True, text=True)
    where, encoded = r.stdout.split()
    assert where.startswith(str(env_dir)) and encoded == "5"
    assert len(decode_video(str(tmp_path / "v.mp4"))) == 5
