#!/usr/bin/env python3
"""Writing 1080p pictures from numpy to H.264 MP4: the Python package
against PyAV, OpenCV's VideoWriter and a C host of the library, in one run.

    python3 bench/python_bench.py [COUNT [ROUNDS]]      # default 300 pictures, 5 rounds

Each writer gets the same pictures (a few distinct ones, cycled) and the
libx264 settings the library uses; frames per second from opening to the
closed file, best of the rounds, and the package's ratio to each other
writer within each round (median and range: the figure to quote on a
shared machine). The x264 option
line each file carries is compared: a writer whose line differs from the
library's is named with the difference. VARNEK_PUSH_HOST names the C host
(default build/bench/varnek_push_host), VARNEK_LIBRARY the library.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
import varnek  # noqa: E402

W, H, FPS, KBPS = 1920, 1080, 30, 4000
DISTINCT = 8
CPUS = len(os.sched_getaffinity(0))
GOP = str(FPS)

# The library's libx264 tuning in the terms FFmpeg 5.1's wrapper takes.
X264 = {
    "coder": "cavlc", "flags": "-loop", "cmp": "chroma", "partitions": "none", "motion-est": "dia",
    "subq": "0", "me_range": "16", "sc_threshold": "0", "i_qfactor": "0.71", "b_strategy": "0",
    "qcomp": "0.6", "qmin": "0", "qmax": "69", "qdiff": "4", "bf": "0", "refs": "1", "trellis": "0",
    "weightp": "none", "direct-pred": "spatial", "aq-mode": "none", "b-pyramid": "none",
    "mixed-refs": "0", "weightb": "0", "8x8dct": "0", "fast-pskip": "1", "mbtree": "0",
    "threads": str(CPUS), "g": GOP, "keyint_min": GOP, "x264-params": "no-deblock=1",
}


def make_pictures():
    """RGB pictures with moving gradients and some grain, as rendered or
    captured material has; the encoder's speed depends on the content."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:H, 0:W].astype(np.int32)
    out = []
    for i in range(DISTINCT):
        grain = rng.integers(0, 24, (H, W), dtype=np.int32)
        r = (x // 4 + 12 * i + grain) % 256
        g = (y // 3 + 5 * i + grain) % 256
        b = ((x + y) // 8 + 30 * i) % 256
        pic = np.stack([r, g, b], axis=-1).astype(np.uint8)
        s = 200 + 40 * i
        pic[300:300 + 200, s:s + 300] = (230, 40, 40)
        out.append(pic)
    return out


def x264_line(path):
    """The option text x264 writes into the stream."""
    data = Path(path).read_bytes()[:1 << 20]
    m = re.search(rb"options: ([^\x00]*)", data)
    return m.group(1).decode() if m else ""


def run_varnek(pictures, fmt, count, path, push_mode):
    t0 = time.perf_counter()
    with varnek.Encoder(path, W, H, FPS, pixel_format=fmt, video_codec="libx264", video_bitrate=KBPS,
                        push_mode=push_mode) as enc:
        for i in range(count):
            enc.push_video(pictures[i % len(pictures)])
    return count / (time.perf_counter() - t0)


def run_pyav(pictures, fmt, count, path):
    import av
    t0 = time.perf_counter()
    with av.open(path, "w") as out:
        stream = out.add_stream("libx264", rate=FPS, options=dict(X264))
        stream.width, stream.height, stream.pix_fmt = W, H, "yuv420p"
        stream.bit_rate = KBPS * 1000
        # PyAV asks for slice threads by default; the library's x264 uses frame threads.
        stream.thread_type = "FRAME"
        stream.thread_count = CPUS
        for i in range(count):
            frame = av.VideoFrame.from_ndarray(pictures[i % len(pictures)], format=fmt)
            frame.pts = i
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return count / (time.perf_counter() - t0)


def run_opencv(pictures, fmt, count, path):
    import cv2
    # The writer takes BGR only and can be given none of the settings: its
    # FFmpeg back end hands OPENCV_FFMPEG_WRITER_OPTIONS to the muxer, not
    # the encoder, and has no bit rate. libx264 runs at its defaults.
    code = cv2.COLOR_BGRA2BGR if fmt == "bgra" else cv2.COLOR_RGB2BGR
    t0 = time.perf_counter()
    writer = cv2.VideoWriter(path, cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"avc1"), FPS, (W, H))
    if not writer.isOpened():
        raise RuntimeError("OpenCV's VideoWriter did not open")
    for i in range(count):
        writer.write(cv2.cvtColor(pictures[i % len(pictures)], code))
    writer.release()
    return count / (time.perf_counter() - t0)


def run_c(host, raw, fmt, count, path, push_mode):
    r = subprocess.run([host, raw, fmt, str(W), str(H), str(count), str(push_mode), path],
                       check=True, capture_output=True, text=True)
    return float(r.stdout.strip())


PAIRS = [("varnek", "PyAV"), ("varnek mode1", "PyAV"), ("varnek", "C host"), ("varnek mode1", "C mode1"),
         ("varnek", "OpenCV")]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    host = os.environ.get("VARNEK_PUSH_HOST", str(ROOT / "build" / "bench" / "varnek_push_host"))
    rgb = make_pictures()
    bgra = [np.concatenate([p[..., ::-1], np.full((H, W, 1), 255, np.uint8)], axis=-1) for p in rgb]
    sets = {"bgra": bgra, "rgb24": rgb}
    with tempfile.TemporaryDirectory() as tmp:
        raws = {}
        for fmt, pics in sets.items():
            raws[fmt] = os.path.join(tmp, fmt + ".raw")
            with open(raws[fmt], "wb") as f:
                for p in pics:
                    f.write(p.tobytes())
        writers = {
            "varnek": lambda fmt, p: run_varnek(sets[fmt], fmt, count, p, 0),
            "varnek mode1": lambda fmt, p: run_varnek(sets[fmt], fmt, count, p, 1),
            "C host": lambda fmt, p: run_c(host, raws[fmt], fmt, count, p, 0),
            "C mode1": lambda fmt, p: run_c(host, raws[fmt], fmt, count, p, 1),
            "PyAV": lambda fmt, p: run_pyav(sets[fmt], fmt, count, p),
            "OpenCV": lambda fmt, p: run_opencv(sets[fmt], fmt, count, p),
        }
        best = {(fmt, name): 0.0 for fmt in sets for name in writers}
        ratios = {(fmt, pair): [] for fmt in sets for pair in PAIRS}
        lines = {}
        for r in range(rounds):
            for fmt in sets:
                fps = {}
                # A turning order, so that no writer always follows the same one
                # on a shared machine; OpenCV, ten times slower, once only.
                names = [w for w in writers if w != "OpenCV" or r == 0]
                names = names[r % len(names):] + names[:r % len(names)]
                for name in names:
                    path = os.path.join(tmp, "%s-%s.mp4" % (fmt, name.replace(" ", "_")))
                    fps[name] = writers[name](fmt, path)
                    best[fmt, name] = max(best[fmt, name], fps[name])
                    lines[fmt, name] = x264_line(path)
                    os.remove(path)
                for pair in PAIRS:
                    if pair[1] in fps:
                        ratios[fmt, pair].append(fps[pair[0]] / fps[pair[1]])
    print("%d pictures of %dx%d from numpy -> libx264 %d kbit/s -> mp4, %d cores usable, %d rounds"
          % (count, W, H, KBPS, CPUS, rounds))
    print("frames per second, best of the rounds:")
    print("%-6s" % "input" + "".join("%14s" % name for name in writers))
    for fmt in sets:
        print("%-6s" % fmt + "".join("%14.1f" % best[fmt, name] for name in writers))
    print("ratios within each round, median [lowest, highest]:")
    for fmt in sets:
        for pair in PAIRS:
            v = sorted(ratios[fmt, pair])
            print("  %-6s %-26s %5.2f [%.2f, %.2f]" % (fmt, "%s / %s" % pair, v[len(v) // 2], v[0], v[-1]))
    reference = lines["bgra", "varnek"]
    for (fmt, name), line in sorted(lines.items()):
        if line != reference:
            a, b = set(reference.split()), set(line.split())
            print("x264 options of %s %s differ: %s (the library: %s)"
                  % (name, fmt, " ".join(sorted(b - a)) or "-", " ".join(sorted(a - b)) or "-"))
    if os.environ.get("VARNEK_BENCH_VERBOSE"):
        print("x264 options:", reference)


if __name__ == "__main__":
    main()
