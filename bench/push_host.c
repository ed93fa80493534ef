/*
 * The C reference of bench/python_bench.py: a plain C host that pushes
 * pictures held in memory through the shared library, as fast as it takes
 * them, and prints the frames per second from create to close.
 *
 *   varnek_push_host FRAMES.raw bgra|rgb24 WIDTH HEIGHT COUNT PUSH_MODE OUT.mp4
 *
 * FRAMES.raw holds whole pictures one after another, cycled over COUNT
 * pushes. RGB rows are turned into BGRA with libyuv first, as the Python
 * package does: the library takes BGRA on its fast path.
 */
#define _POSIX_C_SOURCE 200112L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <varnek/varnek.h>

/* libyuv's C entry point (its header is C++-only in places). */
int RAWToARGB(const uint8_t* src_raw, int src_stride_raw, uint8_t* dst_argb, int dst_stride_argb, int width,
              int height);

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int check(VarnekHandle h, const char* call, int32_t r) {
    char why[512] = "";
    if (r == VARNEK_OK) return 1;
    apiEncoderGetLastError(h, why, (int32_t)sizeof why);
    fprintf(stderr, "push_host: %s: 0x%08X %s\n", call, (unsigned)r, why);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s FRAMES.raw bgra|rgb24 WIDTH HEIGHT COUNT PUSH_MODE OUT.mp4\n", argv[0]);
        return 2;
    }
    const int rgb = strcmp(argv[2], "rgb24") == 0;
    const int w = atoi(argv[3]), h = atoi(argv[4]), count = atoi(argv[5]), mode = atoi(argv[6]);
    const size_t frame_bytes = (size_t)w * h * (rgb ? 3 : 4);
    FILE* f = fopen(argv[1], "rb");
    if (!f || w <= 0 || h <= 0 || count <= 0) return 2;
    fseek(f, 0, SEEK_END);
    const long total = ftell(f);
    fseek(f, 0, SEEK_SET);
    const int frames = (int)(total / (long)frame_bytes);
    uint8_t* pictures = malloc((size_t)total);
    uint8_t* bgra = malloc((size_t)w * h * 4);
    if (frames < 1 || !pictures || !bgra || fread(pictures, 1, (size_t)total, f) != (size_t)total) return 2;
    fclose(f);

    const double t0 = now();
    VarnekHandle e = apiEncoderCreate();
    int ok = e && check(e, "SetOutputPath", apiEncoderSetOutputPath(e, argv[7])) &&
             check(e, "SetImageSize", apiEncoderSetImageSize(e, w, h)) &&
             check(e, "SetImageFormat", apiEncoderSetImageFormat(e, VARNEK_IMAGE_BGRA)) &&
             check(e, "SetOutputSize", apiEncoderSetOutputSize(e, w, h)) &&
             check(e, "SetFps", apiEncoderSetFps(e, 30.0)) &&
             check(e, "SetVideoCodec", apiEncoderSetVideoCodec(e, "libx264")) &&
             check(e, "SetVideoBitrate", apiEncoderSetVideoBitrate(e, 4000)) &&
             check(e, "SetVideoPktPushMode", apiEncoderSetVideoPktPushMode(e, mode)) &&
             check(e, "Encode", apiEncoderEncode(e));
    VideoFrameDesc d = {VARNEK_IMAGE_BGRA, w, h, w * 4, NULL, w * h * 4};
    for (int i = 0; ok && i < count; ++i) {
        uint8_t* src = pictures + (size_t)(i % frames) * frame_bytes;
        if (rgb) {
            RAWToARGB(src, w * 3, bgra, w * 4, w, h);
            d.data = bgra;
        } else {
            d.data = src;
        }
        ok = check(e, "PushVideo", apiEncoderPushVideo(e, &d, (int64_t)((i * 1000.0) / 30.0 + 0.5)));
    }
    if (e) {
        apiEncodePushVideoTrailer(e);
        const struct timespec pause = {0, 2000000};
        while (apiEncodeIsDone(e) != 1) nanosleep(&pause, NULL);
        apiEncoderClose(e);
    }
    const double seconds = now() - t0;
    if (ok) printf("%.2f\n", count / seconds);
    free(pictures);
    free(bgra);
    return ok ? 0 : 1;
}
