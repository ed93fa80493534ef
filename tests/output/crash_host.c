/*
 * A recorder for the crash tests: pushes 160x120 pictures at 25 fps and
 * 44.1 kHz stereo PCM in real time through the C interface, and reports each
 * tick on stdout ("pushed <ms>") so that the test knows how much was handed
 * over when it kills the process.
 *
 *   varnek_crash_host PATH INTERVAL_MS SECONDS GOP [fast]
 *
 * INTERVAL_MS 0 leaves crash safety off; GOP 0 leaves the GOP to the library;
 * "fast" pushes as fast as the library takes it, for a long file soon.
 * After SECONDS it marks both ends, waits for completion, closes and prints
 * "done"; a test that kills it does so long before.
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <varnek/varnek.h>

#define WIDTH 160
#define HEIGHT 120
#define FPS 25
#define RATE 44100
#define CHANNELS 2
#define SAMPLES_PER_TICK (RATE / FPS)

static int check(const char* call, int32_t result) {
    if (result == VARNEK_OK) return 1;
    fprintf(stderr, "crash_host: %s failed: 0x%08X\n", call, (unsigned)result);
    return 0;
}

static void add_ms(struct timespec* t, long ms) {
    t->tv_nsec += ms * 1000000L;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec += 1;
    }
}

/* A block moving over gradients: every picture differs from its neighbours. */
static void paint(uint8_t* bgra, int index) {
    int x, y;
    for (y = 0; y < HEIGHT; ++y)
        for (x = 0; x < WIDTH; ++x) {
            uint8_t* p = bgra + (y * WIDTH + x) * 4;
            const int in_block = abs(x - (index * 3) % WIDTH) < 12 && abs(y - (index * 2) % HEIGHT) < 12;
            p[0] = (uint8_t)(in_block ? 240 : x + index);
            p[1] = (uint8_t)(in_block ? 240 : y * 2);
            p[2] = (uint8_t)(in_block ? 20 : 128 + index);
            p[3] = 255;
        }
}

int main(int argc, char** argv) {
    static uint8_t bgra[WIDTH * HEIGHT * 4];
    static int16_t pcm[SAMPLES_PER_TICK * CHANNELS];
    VideoFrameDesc picture;
    AudioBufferDesc sound;
    struct timespec next;
    const char* path;
    int interval, seconds, gop, i, s, ok, ticks, fast;
    long sample = 0;
    VarnekHandle h;

    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s PATH INTERVAL_MS SECONDS GOP [fast]\n", argv[0]);
        return 2;
    }
    path = argv[1];
    interval = atoi(argv[2]);
    seconds = atoi(argv[3]);
    gop = atoi(argv[4]);
    fast = argc == 6 && strcmp(argv[5], "fast") == 0;
    ticks = seconds * FPS;

    h = apiEncoderCreate();
    if (!h) return 1;
    ok = check("SetOutputPath", apiEncoderSetOutputPath(h, path)) &&
         check("SetImageSize", apiEncoderSetImageSize(h, WIDTH, HEIGHT)) &&
         check("SetImageFormat", apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA)) &&
         check("SetOutputSize", apiEncoderSetOutputSize(h, WIDTH, HEIGHT)) &&
         check("SetFps", apiEncoderSetFps(h, FPS)) &&
         check("SetVideoBitrate", apiEncoderSetVideoBitrate(h, 400)) &&
         check("SetAudioSrcContext", apiEncoderSetAudioSrcContext(h, CHANNELS, RATE, 16)) &&
         check("SetAudioBitrate", apiEncoderSetAudioBitrate(h, 96)) &&
         (gop <= 0 || check("GetGopSize", apiEncoderGetGopSize(h, gop))) &&
         (interval <= 0 || check("SetCrashSafe", apiEncoderSetCrashSafe(h, interval))) &&
         check("Encode", apiEncoderEncode(h));

    picture.format = VARNEK_IMAGE_BGRA;
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.stride = WIDTH * 4;
    picture.data = bgra;
    picture.size = (int32_t)sizeof bgra;
    sound.data = (uint8_t*)pcm;
    sound.size = (int32_t)sizeof pcm;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (i = 0; ok && i < ticks; ++i) {
        paint(bgra, i);
        for (s = 0; s < SAMPLES_PER_TICK; ++s, ++sample) {
            const int16_t v = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)sample / RATE));
            pcm[s * CHANNELS] = pcm[s * CHANNELS + 1] = v;
        }
        ok = check("PushVideo", apiEncoderPushVideo(h, &picture, (int64_t)i * 1000 / FPS)) &&
             check("PushAudio", apiEncoderPushAudio(h, &sound));
        /* What a kill now may cost is measured against what was handed over. */
        printf("pushed %d\n", (i + 1) * 1000 / FPS);
        fflush(stdout);
        add_ms(&next, 1000 / FPS);
        if (!fast) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    if (ok) {
        ok = check("PushVideoTrailer", apiEncodePushVideoTrailer(h)) &&
             check("PushAudioTrailer", apiEncodePushAudioTrailer(h));
        for (i = 0; ok && i < 6000 && apiEncodeIsDone(h) != 1; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    apiEncoderClose(h);
    printf("done %d\n", ok);
    fflush(stdout);
    return ok ? 0 : 1;
}
