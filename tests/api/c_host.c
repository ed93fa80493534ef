/*
 * A host written in plain C: it must compile against the public header
 * alone (C99 and C11) and drive the library through the shared object.
 * Exits 0 when every check holds, 1 otherwise, naming each failed check.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <varnek/varnek.h>

/* Checks the C interface on one instance that is configured and closed but never started. The
   layout, macro and null-handle checks come first and need no instance. The rest share one handle,
   and there the order matters: the refused crash-safe interval must still be the last recorded
   failure when its text is read back. check_eq adds each miss to this counter and goes on, so a
   single run can report several, and main turns the count into the exit code. */
static int failures = 0;

/* Takes int64_t so that sizes, offsets, characters and 32-bit results go through one function,
   with a negative int32_t keeping its sign. */
static void check_eq(const char* what, int64_t got, int64_t want) {
    if (got != want) {
        /* The step through uint32_t drops the sign extension, so a result code shows its eight hex
           digits: -26062850 prints as 0xFE724FFE, without eight more F's in front. A value wider
           than 32 bits is whole only in the decimal part. */
        fprintf(stderr, "c_host: %s: got %lld (0x%llX), want %lld (0x%llX)\n", what, (long long)got,
                (unsigned long long)(uint32_t)got, (long long)want, (unsigned long long)(uint32_t)want);
        ++failures;
    }
}

int main(void) {
    VarnekHandle h;
    HeaderMetadata* meta;
    RmvbEncodeParam rmvb;
    /* Static, which keeps this 14336-byte block off main's stack; passing it by value still makes
       a copy for the call. */
    static HeaderMetadata meta_block;
    VarnekStats stats;
    /* A newer host's statistics: the v1 struct and more after it. */
    union {
        VarnekStats v1;
        unsigned char bytes[sizeof(VarnekStats) + 64];
    } longer;
    /* Must hold the whole crash-safe message compared below: 84 characters and the terminator. */
    char text[96];
    int32_t track = 0;

    /* The boundary structures have the same layout in C as in the library. */
    check_eq("sizeof(VideoFrameDesc)", (int64_t)sizeof(VideoFrameDesc), 32);
    check_eq("sizeof(AudioBufferDesc)", (int64_t)sizeof(AudioBufferDesc), 16);
    check_eq("sizeof(HeaderMetadata)", (int64_t)sizeof(HeaderMetadata), 14336);
    check_eq("sizeof(RmvbEncodeParam)", (int64_t)sizeof(RmvbEncodeParam), 144);
    /* Offsets catch what a size cannot: two swapped fields of equal width leave sizeof unchanged. */
    check_eq("offsetof(VideoFrameDesc, data)", (int64_t)offsetof(VideoFrameDesc, data), 16);
    check_eq("offsetof(HeaderMetadata, description)", (int64_t)offsetof(HeaderMetadata, description), 12288);
    check_eq("offsetof(RmvbEncodeParam, video_fps)", (int64_t)offsetof(RmvbEncodeParam, video_fps), 136);
    /* A field that grows the struct fails here until the constant follows. The offsets below pin
       where a compiled host reads each field, so a new field must not shift them. */
    check_eq("sizeof(VarnekStats)", (int64_t)sizeof(VarnekStats), VARNEK_STATS_SIZE_V4);
    check_eq("offsetof(VarnekStats, live_outputs)", (int64_t)offsetof(VarnekStats, live_outputs), 312);
    check_eq("offsetof(VarnekStats, live)", (int64_t)offsetof(VarnekStats, live), 320);
    check_eq("sizeof(VarnekLiveStats)", (int64_t)sizeof(VarnekLiveStats), 32);
    check_eq("offsetof(VarnekStats, pictures_pushed)", (int64_t)offsetof(VarnekStats, pictures_pushed), 8);
    check_eq("offsetof(VarnekStats, speed)", (int64_t)offsetof(VarnekStats, speed), 144);
    check_eq("offsetof(VarnekStats, video_queue_packets)", (int64_t)offsetof(VarnekStats, video_queue_packets), 160);
    check_eq("offsetof(VarnekStats, video_encoder)", (int64_t)offsetof(VarnekStats, video_encoder), 200);
    check_eq("offsetof(VarnekStats, pauses)", (int64_t)offsetof(VarnekStats, pauses), 264);
    check_eq("offsetof(VarnekStats, replay_held_ms)", (int64_t)offsetof(VarnekStats, replay_held_ms), 280);
    check_eq("offsetof(VarnekStats, replay_saves_failed)", (int64_t)offsetof(VarnekStats, replay_saves_failed), 304);

    /* The decode macros work on the values a C host receives. */
    check_eq("site of 0xFE724FFE", VARNEK_RESULT_SITE((int32_t)0xFE724FFEu), 397);
    check_eq("category of 0xFE724FFE", VARNEK_RESULT_CATEGORY((int32_t)0xFE724FFEu), VARNEK_CAT_INVALID);
    /* Building the value from its parts has to give the number just taken apart. Its 32-bit
       negation is 0x018DB002, whose upper half, 0x018D, is 397. The cast on the right is needed:
       unsigned, 0xFE724FFE would widen to 4268904446 and not match the negative result. */
    check_eq("VARNEK_RESULT(397, invalid)", VARNEK_RESULT(397, VARNEK_CAT_INVALID), (int32_t)0xFE724FFEu);

    /* Null handles are refused with their documented values. */
    check_eq("SetImageSize(NULL)", apiEncoderSetImageSize(NULL, 640, 480), 0);
    /* A bare number instead of a name from the header: if a constant changed there and in the
       library together, a check by name would still pass. */
    check_eq("SetOutputPath(NULL)", apiEncoderSetOutputPath(NULL, "x.mp4"), (int32_t)0xFE584FFEu);
    check_eq("EnableNs(NULL)", apiEncoderEnableNs(NULL), (int32_t)0xFD06FFF2u);
    check_eq("Close(NULL)", apiEncoderClose(NULL), (int32_t)0xF4D44FFEu);
    stats.size = sizeof stats;
    check_eq("GetStats(NULL)", apiEncoderGetStats(NULL, &stats), VARNEK_ERR_STATS_HANDLE);
    check_eq("GetLastError(NULL)", apiEncoderGetLastError(NULL, text, (int32_t)sizeof text),
             VARNEK_ERR_LAST_ERROR_HANDLE);
    check_eq("SetCrashSafe(NULL)", apiEncoderSetCrashSafe(NULL, 1000), VARNEK_ERR_CRASH_SAFE_HANDLE);
    check_eq("Pause(NULL)", apiEncoderPause(NULL), (int32_t)0xF31B4FFEu);
    check_eq("Resume(NULL)", apiEncoderResume(NULL), VARNEK_ERR_RESUME_HANDLE);
    check_eq("SetReplayBuffer(NULL)", apiEncoderSetReplayBuffer(NULL, 10, 64), VARNEK_ERR_REPLAY_HANDLE);
    check_eq("SaveReplay(NULL)", apiEncoderSaveReplay(NULL, "r.mp4"), VARNEK_ERR_REPLAY_HANDLE);
    check_eq("SetFastStart(NULL)", apiEncoderSetFastStart(NULL, 1), VARNEK_ERR_FAST_START_HANDLE);
    check_eq("AddLiveOutput(NULL)", apiEncoderAddLiveOutput(NULL, "rtmp://h/a/k"), VARNEK_ERR_LIVE_HANDLE);
    check_eq("SetLiveReconnect(NULL)", apiEncoderSetLiveReconnect(NULL, 60), VARNEK_ERR_LIVE_HANDLE);
    check_eq("SetVideoStreamInfo(NULL)", apiEncoderSetVideoStreamInfo(NULL, "t", "eng"), VARNEK_ERR_STREAM_INFO_HANDLE);
    check_eq("SetAudioTrackInfo(NULL)", apiEncoderSetAudioTrackInfo(NULL, 0, "t", "eng"), VARNEK_ERR_STREAM_INFO_HANDLE);
    check_eq("AddAudioTrack(NULL)", apiEncoderAddAudioTrack(NULL, 2, 44100, 1, &track), VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE);
    check_eq("SetAudioTrackEncodeContext(NULL)", apiEncoderSetAudioTrackEncodeContext(NULL, 1, 2, 44100, 96),
             VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE);
    check_eq("SetAudioTrackNs(NULL)", apiEncoderSetAudioTrackNs(NULL, 1, 2), VARNEK_ERR_AUDIO_TRACK_NS_HANDLE);
    /* Both pointers are null and the handle's value is expected, so the handle has to be tested
       before the buffer. */
    check_eq("PushAudioTrack(NULL)", apiEncoderPushAudioTrack(NULL, 1, NULL), VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE);
    check_eq("SetAudioTrackOrgStream(NULL)", apiEncoderSetAudioTrackOrgStream(NULL, 1, NULL),
             VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE);
    check_eq("PushAudioTrackPacket(NULL)", apiEncoderPushAudioTrackPacket(NULL, 1, NULL),
             VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE);
    /* Process-wide, no handle: a level outside FFmpeg's is refused, a real one taken. */
    check_eq("SetLogLevel(99)", apiEncoderSetLogLevel(99), VARNEK_ERR_LOG_LEVEL);
    /* Process-wide, so this level also applies to the instance created below. */
    check_eq("SetLogLevel(error)", apiEncoderSetLogLevel(VARNEK_LOG_ERROR), VARNEK_OK);

    h = apiEncoderCreate();
    if (h == NULL) {
        fprintf(stderr, "c_host: apiEncoderCreate returned NULL\n");
        return 1;
    }

    /* No failure yet: an empty text. */
    memset(text, 'x', sizeof text);
    /* The x's make sure that the terminator comes from the call. The null-handle refusals above
       must not turn up as this instance's failure. */
    check_eq("GetLastError", apiEncoderGetLastError(h, text, (int32_t)sizeof text), VARNEK_OK);
    check_eq("GetLastError empty", text[0], 0);

    check_eq("SetImageSize", apiEncoderSetImageSize(h, 640, 480), VARNEK_OK);
    check_eq("SetImageFormat(1003)", apiEncoderSetImageFormat(h, VARNEK_IMAGE_YUV420P), VARNEK_OK);
    check_eq("SetImageFormat(999)", apiEncoderSetImageFormat(h, 999), (int32_t)0xFE724FFEu);
    check_eq("SetFps", apiEncoderSetFps(h, 25.0), VARNEK_OK);
    check_eq("SetVideoBitrate", apiEncoderSetVideoBitrate(h, 800), VARNEK_OK);
    check_eq("SetVideoCodec", apiEncoderSetVideoCodec(h, "libx264"), VARNEK_OK);
    check_eq("SetOutputPath", apiEncoderSetOutputPath(h, "/tmp/varnek-c-host.mp4"), VARNEK_OK);
    check_eq("SetAudioSrcContext", apiEncoderSetAudioSrcContext(h, 2, 44100, 16), VARNEK_OK);
    check_eq("SetCrashSafe", apiEncoderSetCrashSafe(h, 1000), VARNEK_OK);
    /* 99 is just under 100, the smallest nonzero interval the message names. The text is read back
       near the end, so a call that records another failure must not be put in between. */
    check_eq("SetCrashSafe(99)", apiEncoderSetCrashSafe(h, 99), VARNEK_ERR_CRASH_SAFE_INTERVAL);

    /* The large blocks pass by value from C as well. */
    meta = &meta_block;
    memset(meta, 0, sizeof *meta);
    meta->title[0] = 'T';
    check_eq("SetHeaderMetadata", apiEncodeerSetHeaderMetadata(h, *meta), VARNEK_OK);
    /* The call's answer is discarded, so this part shows only that C can pass the struct by value
       and get back from the call. */
    memset(&rmvb, 0, sizeof rmvb);
    strcpy(rmvb.audiences, "x");
    strcpy(rmvb.picture_quality, "y");
    rmvb.video_width = 320;
    rmvb.video_height = 240;
    rmvb.video_fps = 25.0;
    (void)apiEncoderSetRmvbEncodeParam(h, rmvb);

    /* Nothing was started: no file, and nothing to wait for. */
    check_eq("GetFileSize", apiEncoderGetFileSize(h), 0);
    check_eq("IsDone", apiEncodeIsDone(h), 1);

    /* Statistics of an instance still being configured. */
    memset(&stats, 0xAB, sizeof stats);
    /* Set after the fill, which would otherwise leave 0xABABABAB as the size. Because of the fill,
       the zeros checked below must have been written by the call. */
    stats.size = sizeof stats;
    check_eq("GetStats", apiEncoderGetStats(h, &stats), VARNEK_OK);
    check_eq("stats.size", stats.size, VARNEK_STATS_SIZE_V4);
    check_eq("stats.live_outputs", stats.live_outputs, 0);
    check_eq("stats.audio_tracks", stats.audio_tracks, 0);
    /* No track was added, yet the slot at index 7 must be cleared too, not just slots in use. */
    check_eq("stats.tracks[7].bytes_written", stats.tracks[7].bytes_written, 0);
    check_eq("stats.state", stats.state, VARNEK_STATE_CONFIGURING);
    check_eq("stats.pictures_pushed", stats.pictures_pushed, 0);
    /* Compared before the call because check_eq takes integers: a speed of 0.4 passed straight in
       would be cut to 0 and pass. */
    check_eq("stats.speed == 0", stats.speed == 0.0, 1);
    check_eq("stats.video_encoder empty", stats.video_encoder[0], 0);
    check_eq("stats.paused_ms", stats.paused_ms, 0);
    /* An older size is refused and nothing is written. */
    stats.size = VARNEK_STATS_SIZE_V1 - 8;
    /* Planted over the state that the last call filled in, so a write by the refused call would
       show. */
    stats.state = -7;
    check_eq("GetStats(short size)", apiEncoderGetStats(h, &stats), VARNEK_ERR_STATS_SIZE);
    check_eq("stats.state after refusal", stats.state, -7);
    check_eq("GetStats(NULL stats)", apiEncoderGetStats(h, NULL), VARNEK_ERR_STATS_NULL);
    /* A longer struct gets what this library knows; the rest stays the host's. */
    memset(&longer, 0x5A, sizeof longer);
    longer.v1.size = (uint32_t)sizeof longer;
    check_eq("GetStats(longer)", apiEncoderGetStats(h, &longer.v1), VARNEK_OK);
    check_eq("longer.size", longer.v1.size, VARNEK_STATS_SIZE_V4);
    /* Only the first byte past the struct is looked at; the other 63 of the tail are not. */
    check_eq("longer byte after v4", longer.bytes[VARNEK_STATS_SIZE_V4], 0x5A);

    /* The refused crash-safe interval is the last failure, cut to the room given. */
    check_eq("GetLastError", apiEncoderGetLastError(h, text, (int32_t)sizeof text), VARNEK_OK);
    /* Two GetStats calls were refused since that interval, and their refusals must not have
       replaced the setter's text. */
    check_eq("GetLastError text",
             strcmp(text, "apiEncoderSetCrashSafe: crash-safe interval neither 0 nor 100..10000 ms (0xF34C4FFE)"), 0);
    /* The room counts the terminator: 8 bytes give 7 characters, apiEnco. */
    check_eq("GetLastError(8)", apiEncoderGetLastError(h, text, 8), VARNEK_OK);
    check_eq("GetLastError cut", strcmp(text, "apiEnco"), 0);
    /* Zero room cannot hold even the terminator, so it is refused rather than answered with an
       empty text. */
    check_eq("GetLastError(size 0)", apiEncoderGetLastError(h, text, 0), VARNEK_ERR_LAST_ERROR_BUFFER);
    check_eq("GetLastError(NULL text)", apiEncoderGetLastError(h, NULL, 8), VARNEK_ERR_LAST_ERROR_BUFFER);
    /* Nor anything to pause. */
    check_eq("Pause before the start", apiEncoderPause(h), VARNEK_ERR_PAUSE_NOT_STARTED);
    check_eq("Resume before the start", apiEncoderResume(h), VARNEK_ERR_PAUSE_NOT_STARTED);
    check_eq("Close", apiEncoderClose(h), VARNEK_OK);

    if (failures) fprintf(stderr, "c_host: %d check(s) failed\n", failures);
    /* Returning the count itself could look like success: a POSIX exit status keeps 8 bits, so 256
       misses would come out as 0. */
    return failures ? 1 : 0;
}
