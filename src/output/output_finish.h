// The end of the output file: the trailer, and with crash safety on the
// finishing of the file, done once by whoever comes first (the last writer
// to end, or close).
//
// Thread ownership
//   starting thread  StartCrashSafe()     -> before the header and the writers
//   writer threads   WriterWrote()        -> caller holds mux_mutex when both writers run
//   writer threads   WriterEnded()        -> the last one finishes the file, alone
//   closing thread   FinishOutputFile()   -> writers joined
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

// Host thread, in the encode start: the crash-safe muxer options into *opts.
void StartCrashSafe(EncoderInstance* inst, AVDictionary** opts);
// Host thread, right after the header: the file's descriptor for the syncs.
void CrashSafeHeaderWritten(EncoderInstance* inst);
// Writer threads, after each packet written; a negative AVERROR when the
// periodic flush failed.
int WriterWrote(EncoderInstance* inst);
// Host thread: before the writers start, how many will run (positive);
// after a start failure, minus the ones that did not start (negative).
void CountWriters(EncoderInstance* inst, int32_t writers);
// Crash-safe mode: whether the file is still to be finished by a writer.
bool OutputFinishPending(const EncoderInstance* inst);
// Writer threads, as the last thing they do before their done flag.
void WriterEnded(EncoderInstance* inst);
// The trailer, then with crash safety on the last sync and the finished MP4.
// Once; later calls do nothing.
void FinishOutputFile(EncoderInstance* inst);

}  // namespace varnek
