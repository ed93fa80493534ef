// The trace texts that hosts' log readers match, byte for byte.
//
// They are a contract, not prose: the odd spellings ("lind"), the names of
// functions this code does not have ("apiLivePushVideo", "SwscalePicture_Varnek",
// "avcodec_encode_video2"), the trailing spaces, "\n" and "\r\n", and the
// numbers passed with them (step numbers and "line:" numbers that are no lines
// of any file here) are what tools written against earlier builds look for.
// Change none of them; a new trace of this library's own is written where it
// is traced, in words, and does not belong here.
#pragma once

#include <cinttypes>

namespace varnek::trace {

// Step numbers: "<stage> Debug lind:%d" formatted with the step's number.
constexpr const char kEncodeStep[] = "apiEncoderEncode Debug lind:%d";
constexpr const char kEncodeContextStep[] = "InitEncodeContext Debug lind:%d";
constexpr const char kOutputFileStep[] = "InitOutputFile Debug lind:%d";
constexpr const char kOpenCodecStep[] = "OpenCodec debug lind:%d";
constexpr int kOpenCodecDone = 1594;

// Entry and exit of the exports and the audio writer.
constexpr const char kEncodeIn[] = "apiEncoderEncode in";
constexpr const char kEncodeOut[] = "apiEncoderEncode out";
constexpr const char kCloseIn[] = "apiEncoderClose IN";
constexpr const char kCloseOut[] = "apiEncoderClose OUT";
constexpr const char kPushVideoIn[] = "apiLivePushVideo in microtime:%" PRId64;
constexpr const char kPushVideoOut[] = "apiLivePushVideo out nb_packets:%d size:%d \n";
constexpr const char kPushVideoSleep[] = "apiLivePushVideo Sleep";
constexpr const char kPushAudioIn[] = "apiEncoderPushAudio in size:%d \n";
constexpr const char kPushAudioOut[] = "apiEncoderPushAudio out size:%d \n";
constexpr const char kAudioWriterIn[] = "ThreadWriteAudio IN";
constexpr const char kAudioWriterOut[] = "ThreadWriteAudio out";

// A writer or the encode thread ending on a failure, with its "line" number.
constexpr const char kUploadFailed[] = "success_upload failed! line:%d";
constexpr const char kAudioWriterUploadFailed[] = "ThreadWriteAudio success_upload failed! line:%d";
constexpr const char kAudioWriterFailed[] = "ThreadWriteAudio failed! line:%d";
constexpr int kAudioWriterNoStream = 2003;
constexpr int kAudioWriterNoEncoder = 2013;
constexpr int kAudioWriteFailed = 2141;

// The encoder start and the conversion.
constexpr const char kVideoCodec[] = "InitEncodeContext vcodec:%s";
constexpr const char kHwOpenFailed[] = "avcodec_open2 hw failed!";
constexpr const char kConvertResult[] = "SwscalePicture_Varnek ret:%d \n";
constexpr const char kSourcePictureNull[] = "SwscalePicture_Varnek video_frame_Src null\n";
constexpr const char kSourcePixelsNull[] = "SwscalePicture_Varnek video_frame_Src avpicture_alloc null\n";
constexpr const char kScalerFailed[] = "SwscalePicture_Varnek sws_getContext failed\n";
constexpr const char kNoScaler[] = "SwscalePicture_Varnek video_resample_ctx null\n";
constexpr const char kScaleFailed[] = "SwscalePicture_Varnek sws_scale failed!";
constexpr const char kEncodeFailed[] = "avcodec_encode_video2 %d\n";

// Through FFmpeg's log, at the debug level.
constexpr const char kQueueSize[] = "queue_size: %d \r\n";
constexpr const char kUploadVideoIn[] = "Upload Video IN video_pts_last: %lld, audio_pts_last: %lld \r\n";

}  // namespace varnek::trace
