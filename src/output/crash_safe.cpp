#include "output/crash_safe.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/result.h"
#include "log/debug_log.h"
#include "output/mp4_inplace.h"

namespace varnek {

namespace {

// psp (the PSP preset) and 3g2 are the same muxer under other names.
constexpr const char* kFragmentedMp4Muxers[] = {"mp4", "mov", "ipod", "3gp", "3g2", "psp"};

// Key frames start fragments; the duration bound cuts audio-only files and
// video whose key frames come too seldom. The index is written once the first
// fragment is known, so that the start offsets (edit lists, encoder delay)
// come out as a regular file has them.
constexpr const char* kFragmentFlags = "+frag_keyframe+empty_moov+delay_moov+default_base_moof";

bool HasPrivateOption(const AVOutputFormat* ofmt, const char* name) {
    return ofmt->priv_class &&
           av_opt_find(const_cast<AVClass**>(&ofmt->priv_class), name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

void AppendFlags(AVDictionary** opts, const char* key, const char* flags) {
    const AVDictionaryEntry* e = av_dict_get(*opts, key, nullptr, 0);
    av_dict_set(opts, key, flags, e ? AV_DICT_APPEND : 0);
}

}  // namespace

bool IsFragmentedMp4Muxer(const AVOutputFormat* ofmt) {
    if (!ofmt || !ofmt->name) return false;
    for (const char* name : kFragmentedMp4Muxers)
        if (strcmp(ofmt->name, name) == 0) return true;
    return false;
}

int32_t CrashSafeGop(int32_t default_gop, double fps, int32_t interval_ms) {
    if (!(std::isfinite(fps) && fps > 0)) return default_gop;
    const double fitting = std::floor(fps * interval_ms / 1000.0 + 1e-9);
    const int32_t gop = static_cast<int32_t>(std::max(1.0, std::min(fitting, 1e9)));
    return default_gop >= 1 ? std::min(default_gop, gop) : gop;
}

void CrashSafeOutput::PrepareHeader(AVFormatContext* oc, AVDictionary** opts) {
    const AVOutputFormat* ofmt = oc->oformat;
    muxer_ = ofmt->name ? ofmt->name : "";
    char value[32];
    if (IsFragmentedMp4Muxer(ofmt)) {
        fragmented_ = true;
        AppendFlags(opts, "movflags", kFragmentFlags);
        snprintf(value, sizeof value, "%lld", static_cast<long long>(interval_us_));
        av_dict_set(opts, "frag_duration", value, 0);
    } else if (HasPrivateOption(ofmt, "cluster_time_limit")) {
        snprintf(value, sizeof value, "%lld", static_cast<long long>(interval_us_ / 1000));
        av_dict_set(opts, "cluster_time_limit", value, 0);
    }
    // Each packet's bytes go to the system as soon as the muxer gives them
    // out, so that a kill never cuts the file inside a packet the muxer had
    // finished (the I/O buffer would otherwise spill wherever it fills).
    // Fragments and clusters come out whole; muxers that hold data of their
    // own between packets are flushed once per interval.
    oc->flush_packets = 1;
    flush_muxer_ = !fragmented_ && (ofmt->flags & AVFMT_ALLOW_FLUSH) != 0;
}

void CrashSafeOutput::Opened(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) DebugLogf("crash safe: no descriptor for the syncs of %s", path.c_str());
    sync_ = std::make_unique<PeriodicSync>(fd);
}

int32_t CrashSafeOutput::AfterWrite(AVFormatContext* oc, int64_t now_us, int* av_error) {
    *av_error = 0;
    if (next_flush_us_ < 0) next_flush_us_ = now_us + interval_us_;
    if (now_us < next_flush_us_) return kOk;
    next_flush_us_ = now_us + interval_us_;
    int r = 0;
    if (flush_muxer_) r = av_write_frame(oc, nullptr);
    if (oc->pb) {
        avio_flush(oc->pb);
        if (r >= 0 && oc->pb->error < 0) r = oc->pb->error;
    }
    if (sync_) sync_->Request();
    if (r >= 0) return kOk;
    *av_error = r;
    return VARNEK_ERR_OUTPUT_INCOMPLETE;
}

int32_t CrashSafeOutput::AfterWrite(AVFormatContext* oc, int* av_error) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return AfterWrite(oc, std::chrono::duration_cast<std::chrono::microseconds>(now).count(), av_error);
}

FinishResult CrashSafeOutput::Finish(const std::string& path, bool remux, const FinishIo& io) {
    if (sync_) {
        const int err = sync_->Stop();
        if (err != 0) {
            // Written data the disk refused may be gone there: no copy is built on it.
            DebugLogf("crash safe: sync of %s failed: %s", path.c_str(), strerror(err));
            FinishResult r;
            r.value = VARNEK_ERR_OUTPUT_INCOMPLETE;
            r.failed = FinishStep::kLastSync;
            r.call = "fdatasync";
            r.av_error = AVERROR(err);
            return r;
        }
    }
    if (!fragmented_ || !remux) return FinishResult{};
    if (front_index_) {
        const FinishResult r = FinishFragmentedMp4(path, muxer_.c_str(), io);
        finished_ = r.ok();
        return r;
    }
    // In place: the media stay, an index is added. Whatever it refuses or
    // fails at leaves a playable file that the remux then rewrites.
    const InPlaceResult in_place = FinishMp4InPlace(path);
    if (in_place.ok()) {
        finished_ = true;
        FinishResult done;
        done.bytes = in_place.bytes;
        return done;
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(in_place.error, text, sizeof text);
    DebugLogf("crash safe: %s not finished in place at %s (%s: %s); remuxed instead", path.c_str(),
              InPlaceStepName(in_place.failed), in_place.why.c_str(), text);
    const FinishResult r = FinishFragmentedMp4(path, muxer_.c_str(), io);
    finished_ = r.ok();
    return r;
}

}  // namespace varnek
