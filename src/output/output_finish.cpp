/*
 * Ends an encoder instance's output file, with or without crash safety. StartCrashSafe() creates
 * the helper object, and the later hooks test that pointer: without it they do nothing, and the
 * trailer waits for a direct FinishOutputFile() call. With it, an atomic count of running writers
 * picks the one that finishes.
 */
#include "output/output_finish.h"

#include "log/debug_log.h"

namespace varnek {

void StartCrashSafe(EncoderInstance* inst, AVDictionary** opts) {
    if (inst->crash_safe_ms <= 0 || !inst->fmt_ctx) return;
    inst->crash_safe = std::make_unique<CrashSafeOutput>(inst->crash_safe_ms);
    inst->crash_safe->PrepareHeader(inst->fmt_ctx, opts);
}

void CrashSafeHeaderWritten(EncoderInstance* inst) {
    if (inst->crash_safe && inst->fmt_ctx->pb && inst->fmt_ctx->url) inst->crash_safe->Opened(inst->fmt_ctx->url);
}

int WriterWrote(EncoderInstance* inst) {
    return inst->crash_safe ? inst->crash_safe->AfterWrite(inst->fmt_ctx) : 0;
}

void CountWriters(EncoderInstance* inst, int32_t writers) {
    if (!inst->crash_safe) return;
    if (writers > 0) inst->writers_counted = true;
    // With 2 counted and one not started, adding -1 leaves 1, so the writer still running finds
    // itself last.
    inst->writers_running.fetch_add(writers);
}

bool OutputFinishPending(const EncoderInstance* inst) {
    return inst->crash_safe && inst->writers_counted && inst->output_finished == 0;
}

void WriterEnded(EncoderInstance* inst) {
    if (!inst->crash_safe) return;
    // The other writer may still write: only the last one may end the file.
    if (inst->writers_running.fetch_sub(1) == 1) FinishOutputFile(inst);
}

void FinishOutputFile(EncoderInstance* inst) {
    if (inst->output_finishing.exchange(1) != 0) return;
    AVFormatContext* oc = inst->fmt_ctx;
    // The muxer accepts a trailer only after a header it wrote.
    if (oc && oc->pb && inst->header_written == 1) {
        av_write_trailer(oc);
        if (inst->crash_safe) {
            // Trailer bytes may still sit in the I/O buffer; a sync or remux sees only what has
            // reached the file.
            avio_flush(oc->pb);
            const FinishResult r = inst->crash_safe->Finish(oc->url ? oc->url : "");
            DebugLogf("crash safe: %s", !inst->crash_safe->fragmented() ? "flushed"
                                        : r.ok()                        ? "finished into a regular file"
                                                                        : "left fragmented");
        }
    }
    // Set even when no trailer was due, or OutputFinishPending() would stay true.
    inst->output_finished = 1;
}

}  // namespace varnek
