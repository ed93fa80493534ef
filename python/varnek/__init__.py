"""varnek: numpy pictures and sound into media files through libvarnek.so.

    import numpy as np, varnek
    with varnek.Encoder("out.mp4", 640, 360, 30, pixel_format="rgb24") as enc:
        for i in range(90):
            enc.push_video(np.full((360, 640, 3), i * 2, np.uint8))

The library is loaded on first use: $VARNEK_LIBRARY when set, else the
build/ folder of the source tree this package sits in, else the installed
libvarnek.so.0.
"""
from ._encoder import LOG_LEVELS, AudioTrack, Encoder, VarnekError, VarnekStats, set_log_level, write_video
from ._native import library_path, result_name

__all__ = ["Encoder", "AudioTrack", "VarnekError", "VarnekStats", "write_video", "set_log_level", "LOG_LEVELS", "library_path",
           "result_name"]
__version__ = "0.1.0"
