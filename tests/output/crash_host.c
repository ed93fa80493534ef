/*
 * A recorder for the crash tests: pushes 160x120 pictures at 25 fps and
 * 44.1 kHz stereo PCM in real time through the C interface, and reports each
 * tick on stdout ("pushed <ms>") so that the test knows how much was handed
 * over when it kills the process.
 *
 *   varnek_crash_host PATH INTERVAL_MS SECONDS GOP [fast] [tracks=N]
 *
 * INTERVAL_MS 0 leaves crash safety off; GOP 0 leaves the GOP to the library;
 * "fast" pushes as fast as the library takes it, for a long file soon;
 * "tracks=N" records N audio tracks (1..8), track k a tone of 440 + 150 k Hz.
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
#define MOST_TRACKS 8
#define SAMPLE_FMT_S16 1 /* FFmpeg's AV_SAMPLE_FMT_S16 */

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
    int interval, seconds, gop, i, s, k, ok, ticks, fast = 0, tracks = 1;
    int32_t number[MOST_TRACKS] = {0};
    long sample = 0;
    VarnekHandle h;

    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: %s PATH INTERVAL_MS SECONDS GOP [fast] [tracks=N]\n", argv[0]);
        return 2;
    }
    for (i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "fast") == 0) fast = 1;
        else if (strncmp(argv[i], "tracks=", 7) == 0) tracks = atoi(argv[i] + 7);
    }
    if (tracks < 1 || tracks > MOST_TRACKS) return 2;
    path = argv[1];
    interval = atoi(argv[2]);
    seconds = atoi(argv[3]);
    gop = atoi(argv[4]);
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
         (interval <= 0 || check("SetCrashSafe", apiEncoderSetCrashSafe(h, interval)));
    for (k = 1; ok && k < tracks; ++k)
        ok = check("AddAudioTrack", apiEncoderAddAudioTrack(h, CHANNELS, RATE, SAMPLE_FMT_S16, &number[k]));
    ok = ok && check("Encode", apiEncoderEncode(h));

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
        ok = check("PushVideo", apiEncoderPushVideo(h, &picture, (int64_t)i * 1000 / FPS));
        for (k = 0; ok && k < tracks; ++k) {
            for (s = 0; s < SAMPLES_PER_TICK; ++s) {
                const double t = (double)(sample + s) / RATE;
                const int16_t v = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * (440.0 + 150.0 * k) * t));
                pcm[s * CHANNELS] = pcm[s * CHANNELS + 1] = v;
            }
            ok = k == 0 ? check("PushAudio", apiEncoderPushAudio(h, &sound))
                        : check("PushAudioTrack", apiEncoderPushAudioTrack(h, number[k], &sound));
        }
        sample += SAMPLES_PER_TICK;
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
