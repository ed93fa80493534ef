/*
 * A saver for the replay kill test: encodes 12 s of 320x240 noise and a tone
 * as fast as the library takes them into a 10 s replay buffer alone, then
 * saves it to PATH again and again, reporting "saving <k>" before each save
 * and "saved <k> <result>" after it, so that the test can kill it inside one.
 *
 *   varnek_replay_kill_host PATH
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <varnek/varnek.h>

#define WIDTH 320
#define HEIGHT 240
#define FPS 25
#define SECONDS 12
#define RATE 44100
#define CHANNELS 2
#define SAMPLES_PER_TICK (RATE / FPS)

static int check(const char* call, int32_t result) {
    if (result == VARNEK_OK) return 1;
    fprintf(stderr, "replay_kill_host: %s failed: 0x%08X\n", call, (unsigned)result);
    return 0;
}

int main(int argc, char** argv) {
    static uint8_t bgra[WIDTH * HEIGHT * 4];
    static int16_t pcm[SAMPLES_PER_TICK * CHANNELS];
    VideoFrameDesc picture;
    AudioBufferDesc sound;
    VarnekHandle h;
    unsigned seed = 1;
    long sample = 0;
    int i, s, k, ok;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    h = apiEncoderCreate();
    if (!h) return 1;
    /* Noise at a high rate: a save of some megabytes takes a while to write. */
    ok = check("SetOutputPath", apiEncoderSetOutputPath(h, "")) &&
         check("SetImageSize", apiEncoderSetImageSize(h, WIDTH, HEIGHT)) &&
         check("SetImageFormat", apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA)) &&
         check("SetOutputSize", apiEncoderSetOutputSize(h, WIDTH, HEIGHT)) &&
         check("SetFps", apiEncoderSetFps(h, FPS)) &&
         check("SetVideoBitrate", apiEncoderSetVideoBitrate(h, 8000)) &&
         check("GetGopSize", apiEncoderGetGopSize(h, FPS)) &&
         check("SetAudioSrcContext", apiEncoderSetAudioSrcContext(h, CHANNELS, RATE, 16)) &&
         check("SetReplayBuffer", apiEncoderSetReplayBuffer(h, 10, 256)) &&
         check("Encode", apiEncoderEncode(h));

    picture.format = VARNEK_IMAGE_BGRA;
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.stride = WIDTH * 4;
    picture.data = bgra;
    picture.size = (int32_t)sizeof bgra;
    sound.data = (uint8_t*)pcm;
    sound.size = (int32_t)sizeof pcm;
    for (i = 0; ok && i < SECONDS * FPS; ++i) {
        for (s = 0; s < (int)sizeof bgra; ++s) {
            seed = seed * 1103515245u + 12345u;
            bgra[s] = (uint8_t)(seed >> 16);
        }
        for (s = 0; s < SAMPLES_PER_TICK; ++s, ++sample) {
            const int16_t v = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)sample / RATE));
            pcm[s * CHANNELS] = pcm[s * CHANNELS + 1] = v;
        }
        ok = check("PushVideo", apiEncoderPushVideo(h, &picture, (int64_t)i * 1000 / FPS)) &&
             check("PushAudio", apiEncoderPushAudio(h, &sound));
    }
    ok = ok && check("PushVideoTrailer", apiEncodePushVideoTrailer(h)) &&
         check("PushAudioTrailer", apiEncodePushAudioTrailer(h));
    for (i = 0; ok && i < 6000 && apiEncodeIsDone(h) != 1; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    /* The test kills it long before the last. */
    for (k = 0; ok && k < 1000; ++k) {
        int32_t r;
        printf("saving %d\n", k);
        fflush(stdout);
        r = apiEncoderSaveReplay(h, argv[1]);
        printf("saved %d %d\n", k, r == VARNEK_OK);
        fflush(stdout);
    }
    apiEncoderClose(h);
    return ok ? 0 : 1;
}
