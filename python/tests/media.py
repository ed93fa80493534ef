"""Reading back what the library wrote, with PyAV, and the pictures and
tones the tests push."""
import av
import numpy as np


def pattern(i, height, width):
    """An RGB picture that differs in each channel and from frame to frame,
    smooth enough that a good encoding keeps it within a few levels."""
    y, x = np.mgrid[0:height, 0:width]
    r = (x * 255 // max(width - 1, 1) + 8 * i) % 256
    g = (y * 255 // max(height - 1, 1) + 3 * i) % 256
    b = ((x + y) * 2 + 40 * i) % 256
    # Wrapping ramps would put hard edges in; fold them into triangles.
    tri = lambda v: np.where(v < 128, v * 2, (255 - v) * 2)
    return np.stack([tri(r), tri(g), tri(b)], axis=-1).astype(np.uint8)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0**2 / mse)


def decode_video(path, fmt="rgb24"):
    """Every decoded picture of the first video stream, in fmt."""
    with av.open(path) as c:
        return [f.to_ndarray(format=fmt) for f in c.decode(video=0)]


def decode_audio(path, track=0):
    """(samples as float in -1..1 of shape (channels, n), rate) of the
    track-th audio stream."""
    with av.open(path) as c:
        stream = c.streams.audio[track]
        rate = stream.rate
        blocks = []
        for f in c.decode(audio=track):
            a = f.to_ndarray()
            if f.format.name.startswith("s16"):
                a = a / 32768.0
            if not f.format.is_planar:
                a = a.reshape(-1, f.layout.channels if hasattr(f.layout, "channels") else len(f.layout.channels)).T
            blocks.append(a.astype(np.float64))
    return np.concatenate(blocks, axis=1), rate


def tone(freq, seconds, rate, channels, dtype, level=0.5):
    t = np.arange(int(seconds * rate)) / rate
    s = level * np.sin(2 * np.pi * freq * t)
    s = np.repeat(s[:, None], channels, axis=1)
    return (s * 32767).astype(np.int16) if dtype == np.int16 else s.astype(np.float32)


def main_frequency(samples, rate):
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return np.argmax(spectrum) * rate / len(samples)
