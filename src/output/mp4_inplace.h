// The finishing of a crash-safe MP4/MOV in place: the media stay where the
// fragments put them; a regular index is appended and one box header turns
// the fragments into media data.
//
// The layout it relies on (what the muxer writes with empty_moov and
// default_base_moof; anything else is refused and the caller remuxes):
//   ftyp, moov (mvhd, trak..., mvex with trex/mehd, udta/meta/iods), then
//   moof+mdat pairs, maybe mfra; free/skip anywhere. Each trak's stbl holds a
//   sample description and empty tables; each moof holds mfhd and traf boxes
//   of tfhd, tfdt and trun only; every sample's bytes lie inside an mdat, and
//   each fragment starts where the previous one's samples end (tfdt).
//
// The steps, each ended by an fdatasync, and what a reader sees after a kill
// or a power loss in each state:
//   1 kAppendIndex    a new moov (no mvex) after the last box: still the
//                     fragmented file (libavformat takes the first moov and
//                     skips a second one)
//   2 kWrapFragments  the first moov's header (8 bytes, or 16 past 4 GiB, in
//                     one disk sector) becomes that of one mdat that spans
//                     the old index, every moof, mdat and mfra: the regular
//                     file, whose chunk offsets point into it
// Freeing the boxes one by one was tried and refused: with the first moov
// freed and moofs left, libavformat fails the header (a moof with no trex);
// with the moofs freed first it reads the empty first moov. One header write
// moves the file from one state to the other.
// A failure in step 1 cuts the file back to its fragmented size.
//
// Thread ownership
//   closing thread  FinishMp4InPlace(), ReadFragmentDurations()  -> alone; the muxer has closed the file
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace varnek {

enum class InPlaceStep {
    kNone,
    kParse,           // the box layout is not the one described above (no write yet)
    kAppendIndex,
    kWrapFragments,
};
const char* InPlaceStepName(InPlaceStep step);

struct InPlaceOptions {
    // Tests: return after this step as a kill would (kNone: run to the end).
    InPlaceStep stop_after = InPlaceStep::kNone;
    // Tests: the file-size bound past which chunk offsets take 64 bits.
    uint64_t offset32_limit = UINT32_MAX;
    // Tests: the duration past which tkhd, mdhd and elst (and, when lowered,
    // mvhd) take version 1, 64-bit times. The default is the muxer's:
    // readers take a 32-bit duration as signed, so a track's widens past
    // INT32_MAX, the movie's past UINT32_MAX.
    uint64_t duration32_limit = INT32_MAX - 1;
    // Tests: a failing write (a full disk, an I/O error).
    ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t at) = ::pwrite;
};

struct InPlaceResult {
    InPlaceStep failed = InPlaceStep::kNone;
    int error = 0;            // AVERROR code
    std::string why;          // for the trace
    int64_t bytes = 0;        // size of the finished file
    int64_t index_bytes = 0;  // size of the appended moov
    bool ok() const { return failed == InPlaceStep::kNone; }
};

InPlaceResult FinishMp4InPlace(const std::string& path, const InPlaceOptions& options = InPlaceOptions());

// Each track's sample durations as the fragments state them, by track ID,
// in decode order; for a remux, since libavformat reads the last sample of a
// fragmented track with another duration. Read as the layout above, except
// what only an index built in place cannot take and a reader passes over
// (boxes of other kinds beside the known ones, a second sample description,
// a gap between fragments, the moov's place on the disk). False (and
// nothing in *out) for a box that is cut or does not fit its parent.
bool ReadFragmentDurations(const std::string& path, std::map<uint32_t, std::vector<uint32_t>>* out);

// Chunk offsets as written: 'stco' while every offset fits `limit`, else 'co64'.
std::vector<uint8_t> ChunkOffsetBox(const std::vector<uint64_t>& offsets, uint64_t limit = UINT32_MAX);

}  // namespace varnek
