/*
 * The shortest complete host: 100 pictures (4 s at 25 fps) and 4 s of
 * 440 Hz tone into an MP4 file.
 *
 *   cc -std=c99 minimal.c $(pkg-config --cflags --libs varnek) -lm
 *   ./a.out minimal.mp4
 */
#define _POSIX_C_SOURCE 200112L /* nanosleep */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <varnek/varnek.h>

/* Runs one encoding from create to close. The settings go in first, then a loop draws each
   picture, computes the sound that belongs to it and pushes both, and finally the end marks are
   set and the encoder is polled until done. The flag ok carries the first failure through to the
   exit code, and the handle is closed either way. */
#define WIDTH 320
#define HEIGHT 240
#define FPS 25
#define RATE 44100
#define CHANNELS 2

/* Answers 1 or 0 so that calls can be chained with &&. A result of 0 counts as a failure too.
   VARNEK_RESULT(404, 0xB002), for example, prints as 0xFE6B4FFE, site 404, category 0xB002. */
static int check(const char* call, int32_t result) {
    if (result == VARNEK_OK) return 1;
    fprintf(stderr, "%s failed: 0x%08X (site %u, category 0x%04X)\n", call, (unsigned)result,
            (unsigned)VARNEK_RESULT_SITE(result), (unsigned)VARNEK_RESULT_CATEGORY(result));
    return 0;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "minimal.mp4";
    static uint8_t bgra[WIDTH * HEIGHT * 4];
    /* 44100 / 25 = 1764 sample frames, 3528 values in stereo. The division must come out even, or
       sound would fall behind the pictures. */
    static int16_t pcm[RATE / FPS * CHANNELS]; /* one picture's worth of sound */
    struct timespec pause = {0, 10 * 1000 * 1000};
    VideoFrameDesc picture;
    AudioBufferDesc sound;
    long sample = 0;
    int i, x, y, ok;
    VarnekHandle h = apiEncoderCreate();
    if (!h) return 1;

    /* The chain stops at the first failure, so encoding starts only once every setting was
       accepted. */
    ok = check("apiEncoderSetOutputPath", apiEncoderSetOutputPath(h, path)) &&
         check("apiEncoderSetImageSize", apiEncoderSetImageSize(h, WIDTH, HEIGHT)) &&
         check("apiEncoderSetImageFormat", apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA)) &&
         check("apiEncoderSetOutputSize", apiEncoderSetOutputSize(h, WIDTH, HEIGHT)) &&
         check("apiEncoderSetFps", apiEncoderSetFps(h, FPS)) &&
         check("apiEncoderSetVideoBitrate", apiEncoderSetVideoBitrate(h, 500)) &&
         check("apiEncoderSetAudioSrcContext", apiEncoderSetAudioSrcContext(h, CHANNELS, RATE, 16)) &&
         check("apiEncoderSetAudioBitrate", apiEncoderSetAudioBitrate(h, 96)) &&
         check("apiEncoderEncode", apiEncoderEncode(h));

    picture.format = VARNEK_IMAGE_BGRA;
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.stride = WIDTH * 4;
    picture.data = bgra;
    picture.size = (int32_t)sizeof bgra;
    sound.data = (uint8_t*)pcm;
    sound.size = (int32_t)sizeof pcm;
    for (i = 0; ok && i < 100; ++i) {
        for (y = 0; y < HEIGHT; ++y)
            for (x = 0; x < WIDTH; ++x) {
                uint8_t* p = bgra + (y * WIDTH + x) * 4;
                p[0] = (uint8_t)(x + i * 4); /* blue scrolls */
                p[1] = (uint8_t)y;
                p[2] = (uint8_t)(i * 2);
                p[3] = 255;
            }
        for (x = 0; x < RATE / FPS; ++x, ++sample) {
            /* sample runs on across pictures, which keeps the sine free of jumps at buffer
               borders. */
            int16_t s = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)sample / RATE));
            pcm[x * CHANNELS] = pcm[x * CHANNELS + 1] = s;
        }
        /* Capture times in milliseconds; the first picture carries 0. */
        ok = check("apiEncoderPushVideo", apiEncoderPushVideo(h, &picture, (int64_t)i * 1000 / FPS)) &&
             check("apiEncoderPushAudio", apiEncoderPushAudio(h, &sound));
    }

    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    if (!ok) apiEncoderStop(h);
    while (apiEncodeIsDone(h) != 1) nanosleep(&pause, NULL);
    /* The size needs a live handle, so it is read before the close. */
    if (ok) printf("%s: %lld bytes\n", path, (long long)apiEncoderGetFileSize(h));
    apiEncoderClose(h);
    return ok ? 0 : 1;
}
