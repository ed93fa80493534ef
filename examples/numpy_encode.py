#!/usr/bin/env python3
"""Five seconds of a moving numpy picture and a 440 Hz tone into an MP4,
with the library's statistics on the way.

    python3 examples/numpy_encode.py [out.mp4]

Run from the source tree it finds the package and the library of build/;
otherwise install the package (see README.md) or set VARNEK_LIBRARY.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import varnek  # noqa: E402

WIDTH, HEIGHT, FPS, RATE = 640, 360, 30, 48000


def picture(i: int) -> np.ndarray:
    """An RGB picture: a gradient that scrolls and a square that moves."""
    x = np.arange(WIDTH, dtype=np.uint16)
    rgb = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    rgb[..., 0] = ((x + 4 * i) % 256)[None, :]
    rgb[..., 1] = (np.arange(HEIGHT) * 255 // HEIGHT)[:, None]
    rgb[..., 2] = 96
    left = (8 * i) % (WIDTH - 64)
    rgb[HEIGHT // 2 - 32:HEIGHT // 2 + 32, left:left + 64] = 255
    return rgb


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else "numpy-example.mp4"
    per_frame = RATE // FPS
    t = np.arange(5 * RATE) / RATE
    tone = (0.3 * np.sin(2 * np.pi * 440 * t) * 32767).astype(np.int16)
    stereo = np.repeat(tone[:, None], 2, axis=1)
    try:
        with varnek.Encoder(path, WIDTH, HEIGHT, FPS, pixel_format="rgb24", video_bitrate=2000,
                            audio_rate=RATE, audio_channels=2, audio_bitrate=128,
                            metadata={"title": "numpy example"}) as enc:
            for i in range(5 * FPS):
                enc.push_video(picture(i))
                enc.push_audio(stereo[i * per_frame:(i + 1) * per_frame])
                if i % FPS == 0:
                    s = enc.stats
                    print("%4d pictures, %5.1f fps, %d bytes" % (s.pictures_encoded, s.fps, s.output_bytes))
    except varnek.VarnekError as e:
        print("varnek: %s" % e, file=sys.stderr)
        return 1
    s = enc.final_stats
    print("%s: %d frames, %d ms of sound, %d bytes" % (path, s.video_packets_written, s.audio_clock_ms,
                                                        s.output_bytes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
