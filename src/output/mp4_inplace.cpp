/*
 * Turns a fragmented MP4 into a regular one inside the same file, without moving a byte of media.
 * The indexer walks the top-level boxes, reads the moov, then gathers each fragment's samples into
 * per-track tables, and from these and the old moov it builds a complete one. The new index is
 * appended and synced, and after that a single mdat header written over the old moov's start hides
 * the fragments. The parsing steps must run in that order, since each uses what the one before it
 * stored. A second entry point runs the same reading steps more leniently and hands out just the
 * sample durations.
 */
#include "output/mp4_inplace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "base/ffmpeg.h"

namespace varnek {

namespace {

// Bounds what a size field in the file can make the reader allocate: 256 MiB for a single box.
constexpr uint64_t kMostIndexBytes = 256u << 20;  // one moov or moof read whole
constexpr uint32_t kMostRunSamples = 1u << 20;
constexpr size_t kMostTrackSamples = size_t{1} << 26;  // weeks of pictures, days of audio frames

// The array length of 5 counts the terminator, so a literal that is not exactly four characters
// does not compile. Tag("moov") gives 0x6d6f6f76, the value Be32 reads from a box header.
constexpr uint32_t Tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// What a parsing step leaves behind when it returns false; Result() turns it into the caller's
// InPlaceResult.
struct Fail {
    InPlaceStep step;
    int error;
    std::string why;
};

// MP4 stores its numbers big-endian. Neither reader checks a length, so the caller must have made
// sure of the 4 or 8 bytes first.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v >> 32)), Put32(p + 4, uint32_t(v)); }

std::string TypeText(uint32_t t) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = char(t >> (24 - 8 * i));
        s[i] = (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Used as "return *f = Layout(...), false": the comma operator stores the reason first and then
// yields the false that stops the caller.
Fail Layout(const std::string& why) { return Fail{InPlaceStep::kParse, AVERROR_INVALIDDATA, why}; }

// A box inside a buffer: type, where its payload starts and ends.
struct Box {
    // Positions count from the start of the buffer, not of the file; for the moov the two differ
    // by moov_.start.
    uint32_t type = 0;
    size_t start = 0;    // of the header
    size_t payload = 0;  // first byte after the header
    size_t end = 0;
};

// The boxes of [begin, end) of `d`, in order; false on a box that overruns.
bool Children(const std::vector<uint8_t>& d, size_t begin, size_t end, std::vector<Box>* out) {
    // On failure the list keeps the boxes read so far, so it is good for use after a true result.
    out->clear();
    size_t at = begin;
    while (at < end) {
        if (end - at < 8) return false;
        uint64_t size = Be32(&d[at]);
        size_t header = 8;
        // A size of 1 means that the real size follows in 64 bits after the type; a size of 0
        // means that the box runs to the end of its parent.
        if (size == 1) {
            if (end - at < 16) return false;
            size = Be64(&d[at + 8]);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // A size below the header's would stall the loop or step into the header itself. Comparing
        // with what is left, instead of adding to the position, keeps a huge 64-bit size from
        // wrapping.
        if (size < header || size > end - at) return false;
        out->push_back(Box{Be32(&d[at + 4]), at, at + header, at + size_t(size)});
        at += size_t(size);
    }
    return true;
}

// The first match wins when a type occurs twice. The pointer leads into the vector, so it dies
// when that vector is refilled.
const Box* Find(const std::vector<Box>& boxes, uint32_t type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// A box under construction: its size is filled in by Close.
class Writer {
public:
    // Returns an index, not a pointer, because the buffer moves as it grows. The zero size stands
    // until Close.
    size_t Open(uint32_t type) {
        const size_t at = out.size();
        U32(0);
        U32(type);
        return at;
    }
    // The size covers everything written since Open, so a box must be closed before its next
    // sibling begins. Opened at 100 with 24 bytes of payload, it closes at 132 and gets the size
    // 32.
    void Close(size_t at) { Put32(&out[at], uint32_t(out.size() - at)); }
    void U32(uint32_t v) {
        uint8_t b[4];
        Put32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    void U64(uint64_t v) {
        U32(uint32_t(v >> 32));
        U32(uint32_t(v));
    }
    void Bytes(const std::vector<uint8_t>& d, size_t from, size_t to) {
        // The source must be another buffer than this writer's own, since the insertion may
        // reallocate it.
        out.insert(out.end(), d.begin() + long(from), d.begin() + long(to));
    }
    std::vector<uint8_t> out;
};

// The last fallback for a sample's fields: a trun's own value comes first, then the tfhd's, then
// this one from the moov.
struct Trex {
    uint32_t sdi = 1, duration = 0, size = 0, flags = 0;
};

// One trun's samples, which lie one after another from this absolute file position.
struct Chunk {
    uint64_t offset;
    uint32_t samples;
};

struct Track {
    uint32_t id = 0;
    Trex trex;
    bool has_trex = false;
    // Sizes, durations and composition offsets run in parallel, one entry per sample in decode
    // order; Trun appends to all three together.
    std::vector<uint32_t> sizes, durations;
    std::vector<int32_t> ctos;
    std::vector<uint32_t> sync;  // 1-based
    std::vector<Chunk> chunks;
    uint64_t dts = 0;  // decode time of the next sample
    // The bounds start inverted so that the first sample sets both. A track without samples keeps
    // these extremes, which is why WriteTrak tests for an empty table before it uses them.
    int64_t first_pts = INT64_MAX, end_pts = INT64_MIN;
    bool any_cto = false, negative_cto = false;
};

// One top-level box of the file.
struct FileBox {
    // Absolute file positions, in 64 bits because a recording may pass 4 GiB.
    uint32_t type;
    uint64_t start, payload, end;
};

class File {
public:
    // The descriptor is borrowed: whoever opened it closes it, after this object's last use.
    // Writes go through the function passed in, reads straight to pread.
    File(int fd, ssize_t (*write)(int, const void*, size_t, off_t)) : fd_(fd), write_(write) {}
    // All n bytes or false: a file that ends early counts as a failure. After false the buffer
    // still has n bytes, not all of them read.
    bool Read(uint64_t at, size_t n, std::vector<uint8_t>* out) const {
        out->resize(n);
        size_t done = 0;
        while (done < n) {
            const ssize_t r = pread(fd_, out->data() + done, n - done, off_t(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
    int Write(uint64_t at, const uint8_t* p, size_t n) const {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = write_(fd_, p + done, n - done, off_t(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return AVERROR(errno);
            // A write that takes nothing and reports no error would repeat forever, so it is
            // treated as a full disk.
            if (r == 0) return AVERROR(ENOSPC);
            done += size_t(r);
        }
        return 0;
    }
    // fdatasync also flushes the metadata needed to read the data back, such as the new length
    // after an append.
    int Sync() const { return fdatasync(fd_) == 0 ? 0 : AVERROR(errno); }

private:
    int fd_;
    ssize_t (*write_)(int, const void*, size_t, off_t);
};

class Indexer {
public:
    // `durations_only`: the file is read for its samples' durations, not
    // finished: what only an index built in place cannot take (a box of
    // another kind beside the known ones, a second sample description, a
    // gap between fragments, the moov header across a sector) is passed
    // over, as libavformat passes over it; a cut or inconsistent box is not.
    Indexer(const File& file, uint64_t size, bool durations_only = false)
        : file_(file), size_(size), durations_only_(durations_only) {}

    // Visits just the box headers, so its cost depends on the number of boxes and not on the
    // amount of media. It fills boxes_, mdats_ and moov_ for the later steps.
    bool Scan(Fail* f) {
        uint64_t at = 0;
        std::vector<uint8_t> h;
        while (at < size_) {
            // Sixteen bytes cover both header forms in one read. With fewer left in the file, 8
            // are read, and a box that then claims a 64-bit size is refused below.
            if (size_ - at < 8 || !file_.Read(at, size_ - at < 16 ? 8 : 16, &h)) return *f = Layout("a cut box header"), false;
            uint64_t bsize = Be32(&h[0]);
            uint64_t header = 8;
            if (bsize == 1) {
                if (h.size() < 16) return *f = Layout("a cut box header"), false;
                bsize = Be64(&h[8]);
                header = 16;
            } else if (bsize == 0) {
                bsize = size_ - at;
            }
            if (bsize < header || bsize > size_ - at) return *f = Layout("a box past the end of the file"), false;
            boxes_.push_back(FileBox{Be32(&h[4]), at, at + header, at + bsize});
            at += bsize;
        }
        size_t moovs = 0;
        for (const FileBox& b : boxes_) {
            if (b.type == Tag("moov")) {
                ++moovs;
                moov_ = b;
            } else if (b.type == Tag("mdat")) {
                // Kept apart as well, so that InMdat can check the samples' positions.
                mdats_.push_back(b);
            } else if (b.type != Tag("ftyp") && b.type != Tag("moof") && b.type != Tag("mfra") &&
                       b.type != Tag("free") && b.type != Tag("skip") && !durations_only_) {
                // What follows the moov disappears into the one large mdat, so a box of an unknown
                // kind there would be lost to readers without notice. The indexer refuses the file
                // instead.
                return *f = Layout("a top-level '" + TypeText(b.type) + "' box"), false;
            }
        }
        // A file left between the append and the wrap has two moovs and is refused here in both
        // modes; a file already finished has one, and fails later for want of an mvex.
        if (moovs != 1) return *f = Layout("not one moov but " + std::to_string(moovs)), false;
        // The check assumes the longer 16-byte header whatever the file's size. A moov at offset
        // 28 passes, as 28 + 16 is within 512; one at offset 500 would reach 516 and is refused
        // before anything is written.
        if (!durations_only_ && !WrapFits()) return *f = Layout("the moov header across a disk sector"), false;
        return true;
    }

    // Keeps the moov's bytes in moov_data_, from which BuildMoov later copies whatever needs no
    // change, and opens one Track per trak in the same order.
    bool ReadMoov(Fail* f) {
        if (moov_.end - moov_.start > kMostIndexBytes || !file_.Read(moov_.start, size_t(moov_.end - moov_.start), &moov_data_))
            return *f = Layout("the moov cannot be read"), false;
        std::vector<Box> top;
        if (!Children(moov_data_, moov_.payload - moov_.start, moov_data_.size(), &top)) return *f = Layout("moov"), false;
        const Box* mvex = Find(top, Tag("mvex"));
        // The mvex announces fragments; without it the moov is already a complete index and there
        // is nothing to gather.
        if (!mvex) return *f = Layout("no mvex: not fragmented"), false;
        std::vector<Box> ex;
        if (!Children(moov_data_, mvex->payload, mvex->end, &ex)) return *f = Layout("mvex"), false;
        // Collected before the tracks are read, because the mvex may stand behind the traks in the
        // moov.
        std::map<uint32_t, Trex> trexes;
        for (const Box& b : ex) {
            if (b.type == Tag("trex")) {
                // Version and flags, the track id and four defaults: six words of 4 bytes.
                if (b.end - b.payload < 24) return *f = Layout("trex"), false;
                const uint8_t* p = &moov_data_[b.payload];
                trexes[Be32(p + 4)] = Trex{Be32(p + 8), Be32(p + 12), Be32(p + 16), Be32(p + 20)};
            } else if (b.type != Tag("mehd") && !durations_only_) {
                return *f = Layout("an mvex box '" + TypeText(b.type) + "'"), false;
            }
        }
        for (const Box& b : top) {
            if (b.type != Tag("trak")) continue;
            std::vector<Box> tk;
            if (!Children(moov_data_, b.payload, b.end, &tk)) return *f = Layout("trak"), false;
            const Box* tkhd = Find(tk, Tag("tkhd"));
            if (!tkhd || tkhd->end - tkhd->payload < 24) return *f = Layout("tkhd"), false;
            const uint8_t* p = &moov_data_[tkhd->payload];
            Track t;
            // The id follows the creation and modification times, which take 4 bytes each in
            // version 0 and 8 in version 1: 4 + 8 = 12 or 4 + 16 = 20. The 24 bytes checked above
            // cover both.
            t.id = Be32(p + (p[0] == 1 ? 20 : 12));
            auto it = trexes.find(t.id);
            if (it == trexes.end()) return *f = Layout("a track without trex"), false;
            t.trex = it->second;
            // The stsc written later names description 1 for every chunk, so a default of another
            // one could not be expressed.
            if (t.trex.sdi != 1 && !durations_only_) return *f = Layout("a second sample description"), false;
            tracks_.push_back(t);
        }
        if (tracks_.empty()) return *f = Layout("no track"), false;
        return true;
    }

    // Takes the moofs in file order, which must also be decode order, as the tables grow by
    // appending and the tfdt check compares each fragment with the end of the one before.
    bool ReadFragments(Fail* f) {
        std::vector<uint8_t> d;
        std::vector<Box> kids, traf;
        for (const FileBox& m : boxes_) {
            if (m.type != Tag("moof")) continue;
            if (m.end - m.start > kMostIndexBytes || !file_.Read(m.start, size_t(m.end - m.start), &d))
                return *f = Layout("a moof cannot be read"), false;
            if (!Children(d, m.payload - m.start, d.size(), &kids)) return *f = Layout("moof"), false;
            // Traf moves this to the end of the data it described, so that the next traf of the
            // same moof can carry on from there.
            uint64_t implicit = m.start;  // base of a traf without one of its own
            bool first_traf = true;
            for (const Box& k : kids) {
                if (k.type == Tag("mfhd") || (k.type != Tag("traf") && durations_only_)) continue;
                if (k.type != Tag("traf")) return *f = Layout("a moof box '" + TypeText(k.type) + "'"), false;
                if (!Children(d, k.payload, k.end, &traf)) return *f = Layout("traf"), false;
                if (!Traf(d, traf, m.start, first_traf, &implicit, f)) return false;
                first_traf = false;
            }
        }
        return true;
    }

    std::vector<uint8_t> BuildMoov(const InPlaceOptions& o, Fail* f);

    // The header that makes one mdat of everything from the first moov to
    // `end` (the old index, the fragments, their media, mfra).
    std::vector<uint8_t> WrapHeader(uint64_t end) const {
        // Up to 4 GiB less one byte the size fits the 8-byte header. Beyond that the size word is
        // 1 and the real size takes 8 more bytes, written over the start of the old moov's
        // payload. With the moov at 32 in a file of 5,000,000 bytes the span is 4,999,968.
        const uint64_t span = end - moov_.start;
        std::vector<uint8_t> h(span > UINT32_MAX ? 16 : 8);
        Put32(&h[0], span > UINT32_MAX ? 1 : uint32_t(span));
        Put32(&h[4], Tag("mdat"));
        if (h.size() == 16) Put64(&h[8], span);
        return h;
    }
    // The disk writes a sector whole or not at all: the header must not straddle two.
    bool WrapFits() const { return moov_.end - moov_.start >= 16 && moov_.start % 512 + 16 <= 512; }
    const std::vector<FileBox>& boxes() const { return boxes_; }
    const FileBox& moov() const { return moov_; }
    const std::vector<Track>& tracks() const { return tracks_; }

private:
    // The range has to lie within a single mdat's payload; an empty range, as from samples of size
    // 0, passes anywhere.
    bool InMdat(uint64_t from, uint64_t to) const {
        for (const FileBox& b : mdats_)
            if (from >= b.payload && to <= b.end) return true;
        return from == to;
    }

    // Appends one track's part of a fragment. The tfhd is looked up first, wherever it stands,
    // because its values apply to every trun; the other boxes are then taken in their order.
    bool Traf(const std::vector<uint8_t>& d, const std::vector<Box>& traf, uint64_t moof_start, bool first,
              uint64_t* implicit, Fail* f) {
        const Box* tfhd = Find(traf, Tag("tfhd"));
        if (!tfhd || tfhd->end - tfhd->payload < 8) return *f = Layout("tfhd"), false;
        const uint8_t* p = &d[tfhd->payload];
        const uint32_t flags = Be32(p) & 0xffffff;
        const uint8_t* end = &d[0] + tfhd->end;
        Track* t = nullptr;
        for (Track& c : tracks_)
            if (c.id == Be32(p + 4)) t = &c;
        if (!t) return *f = Layout("a traf of no track"), false;
        p += 8;
        auto need = [&](int n) { return end - p >= n; };
        // Where data offsets count from: the moof's start if the flag asks for it or this is the
        // first traf, else the end of the previous traf's data. An explicit base in the field
        // below overrides both.
        uint64_t base = (flags & 0x020000) || first ? moof_start : *implicit;
        // A copy, so that the tfhd's overrides end with this traf and the next fragment starts
        // from the trex again.
        Trex def = t->trex;
        // The optional fields carry no labels of their own: they follow in the order of their flag
        // bits. Each one present must be stepped over, used or not, or all later ones would be
        // read from the wrong place.
        if (flags & 0x01) {
            if (!need(8)) return *f = Layout("tfhd"), false;
            base = Be64(p), p += 8;
        }
        if (flags & 0x02) {
            if (!need(4) || (Be32(p) != 1 && !durations_only_)) return *f = Layout("a second sample description"), false;
            p += 4;
        }
        if (flags & 0x08) {
            if (!need(4)) return *f = Layout("tfhd"), false;
            def.duration = Be32(p), p += 4;
        }
        if (flags & 0x10) {
            if (!need(4)) return *f = Layout("tfhd"), false;
            def.size = Be32(p), p += 4;
        }
        if (flags & 0x20) {
            if (!need(4)) return *f = Layout("tfhd"), false;
            def.flags = Be32(p), p += 4;
        }
        // Runs on from trun to trun, so that one without a data offset begins where the last one
        // stopped.
        uint64_t data = base;
        for (const Box& b : traf) {
            if (b.type == Tag("tfhd")) continue;
            const uint8_t* q = &d[b.payload];
            const size_t n = b.end - b.payload;
            if (b.type == Tag("tfdt")) {
                // The decode time takes 4 bytes in version 0 and 8 in version 1, after the 4 of
                // version and flags.
                if (n < 8 || (q[0] == 1 && n < 12)) return *f = Layout("tfdt"), false;
                // The track's time starts at 0, so when finishing, the first fragment has to start
                // at 0 as well.
                const uint64_t at = q[0] == 1 ? Be64(q + 4) : Be32(q + 4);
                // A gap or an overlap has no place in a regular time-to-sample table.
                if (at != t->dts && !durations_only_)
                    return *f = Layout("a fragment not where the previous one ends"), false;
                // In the finishing mode this changes nothing, as both are equal by now; when
                // reading durations it jumps over the gap.
                t->dts = at;
                continue;
            }
            if (b.type != Tag("trun") && durations_only_) continue;
            if (b.type != Tag("trun")) return *f = Layout("a traf box '" + TypeText(b.type) + "'"), false;
            if (!Trun(q, n, base, &data, def, t, f)) return false;
        }
        *implicit = data;
        return true;
    }

    // Expands one run into a table entry per sample, and records the run itself as one chunk.
    // *data enters as the place where the previous run ended and leaves as the end of this one.
    bool Trun(const uint8_t* q, size_t n, uint64_t base, uint64_t* data, const Trex& def, Track* t, Fail* f) {
        if (n < 8) return *f = Layout("trun"), false;
        const uint32_t flags = Be32(q) & 0xffffff;
        const bool signed_cto = q[0] != 0;
        const uint32_t count = Be32(q + 4);
        size_t at = 8;
        // The offset is signed and relative to the base; the 64-bit addition wraps, so a negative
        // one moves backwards. Base 1000 and offset 532 put the first sample at 1532.
        if (flags & 0x01) {
            if (n < at + 4) return *f = Layout("trun"), false;
            *data = base + uint64_t(int64_t(int32_t(Be32(q + at))));
            at += 4;
        }
        uint32_t first_flags = 0;
        // Replaces the flags of the run's first sample alone, so a run can open with a key frame
        // while a single default marks the rest as dependent.
        const bool has_first = flags & 0x04;
        if (has_first) {
            if (n < at + 4) return *f = Layout("trun"), false;
            first_flags = Be32(q + at), at += 4;
        }
        // Bytes per sample: 4 for each field the flags announce. With flags 0xb01 these are
        // duration, size and composition offset, 12 bytes, so 100 samples need 1200.
        const size_t per = 4 * (!!(flags & 0x100) + !!(flags & 0x200) + !!(flags & 0x400) + !!(flags & 0x800));
        // Dividing what is left avoids the overflow that count times per could have. It also
        // covers every read in the loop below, which has no checks of its own.
        if (per && (n - at) / per < count) return *f = Layout("a trun shorter than its count"), false;
        // Without per-sample fields the count alone would size the tables.
        if (count > kMostRunSamples || t->sizes.size() + count > kMostTrackSamples)
            return *f = Layout("more samples than a recording has"), false;
        // A run of no samples adds no chunk, since an stsc entry with 0 samples would describe
        // nothing.
        if (count == 0) return true;
        const uint64_t start = *data;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t dur = def.duration, size = def.size, sflags = def.flags;
            int32_t cto = 0;
            if (flags & 0x100) dur = Be32(q + at), at += 4;
            if (flags & 0x200) size = Be32(q + at), at += 4;
            if (flags & 0x400) sflags = Be32(q + at), at += 4;
            if (flags & 0x800) {
                const uint32_t v = Be32(q + at);
                at += 4;
                // Version 0 offsets are unsigned but are kept as int32_t here; a larger one would
                // turn negative.
                if (!signed_cto && v > INT32_MAX) return *f = Layout("a composition offset past 31 bits"), false;
                cto = int32_t(v);
            }
            if (i == 0 && has_first) sflags = first_flags;
            t->sizes.push_back(size);
            t->durations.push_back(dur);
            t->ctos.push_back(cto);
            // Bit 0x10000 marks a sample that is not a sync sample. The size is already pushed at
            // this point, so the table's length is the sample's 1-based number.
            if (!(sflags & 0x10000)) t->sync.push_back(uint32_t(t->sizes.size()));
            t->any_cto |= cto != 0;
            t->negative_cto |= cto < 0;
            // Presentation order may differ from decode order, so the first and last shown times
            // are kept as a minimum and a maximum. A sample at decode time 3000 with offset 1500
            // and duration 1000 is shown from 4500 to 5500.
            const int64_t pts = int64_t(t->dts) + cto;
            t->first_pts = std::min(t->first_pts, pts);
            t->end_pts = std::max(t->end_pts, pts + int64_t(dur));
            t->dts += dur;
            *data += size;
        }
        // The first test catches a position that wrapped past 64 bits, the second a run that
        // leaves the media data. The samples are in the tables by now, but a false result ends the
        // whole indexing.
        if (*data < start || !InMdat(start, *data)) return *f = Layout("samples outside the media data"), false;
        t->chunks.push_back(Chunk{start, count});
        return true;
    }

    bool WriteTrak(const Box& trak, uint32_t movie_scale, const InPlaceOptions& o, Writer* w, uint64_t* movie_duration,
                   Fail* f);

    const File& file_;
    uint64_t size_;
    const bool durations_only_;
    std::vector<FileBox> boxes_, mdats_;
    FileBox moov_{};
    std::vector<uint8_t> moov_data_;
    std::vector<Track> tracks_;
};

// The header being patched; of the three, the track header is the one with its duration 4 bytes
// further on.
enum class Timed { kMovie, kTrack, kMedia };

// An mvhd, tkhd or mdhd with its duration; version 1 (64-bit times) when it
// is already or when version 0 cannot hold the duration past `limit`.
bool PutTimed(Writer* w, const std::vector<uint8_t>& d, const Box& b, Timed kind, uint64_t duration,
              uint64_t limit) {
    // Version 0: creation and modification time, then the time scale (or the
    // track id and a reserved word), then the duration.
    const size_t dur0 = kind == Timed::kTrack ? 20 : 16, dur1 = dur0 + 8;
    // The first byte of the payload is the version.
    const bool v1 = d[b.payload] == 1;
    if (b.end - b.payload < (v1 ? dur1 + 8 : dur0 + 4)) return false;
    // The box keeps its form here: it is copied whole and the duration overwritten in the copy.
    // The position is worked out before the copy, while the writer's size is still the box's
    // start, and uses the real header length, which may be 8 or 16.
    if (v1 || duration <= std::min<uint64_t>(limit, UINT32_MAX)) {
        const size_t at = w->out.size() + (b.payload - b.start) + (v1 ? dur1 : dur0);
        w->Bytes(d, b.start, b.end);
        v1 ? Put64(&w->out[at], duration) : Put32(&w->out[at], uint32_t(duration));
        return true;
    }
    // Rebuilt as version 1: the two times and the duration grow from 4 to 8 bytes, so the payload
    // gains 12, while the words between them and the rest are copied. At a time scale of 90000 a
    // duration passes 32 bits after about 13 hours and 15 minutes.
    const size_t box = w->Open(b.type);
    w->U32(1u << 24 | (Be32(&d[b.payload]) & 0xffffff));
    w->U64(Be32(&d[b.payload + 4]));
    w->U64(Be32(&d[b.payload + 8]));
    w->Bytes(d, b.payload + 12, b.payload + dur0);
    w->U64(duration);
    w->Bytes(d, b.payload + dur0 + 4, b.end);
    w->Close(box);
    return true;
}

// The edts with its last edit lasting `presented` (the fragmented index
// leaves it open, 0); version 1 when it is already or when an edit's length
// or media time does not fit 32 bits past `limit`.
bool PutEdits(Writer* w, const std::vector<uint8_t>& d, const Box& edts, const Box& elst, uint64_t presented,
              uint64_t limit) {
    // Reads the entries without checking lengths: WriteTrak has already made sure that the count
    // is at least 1 and that all entries fit in the box.
    const uint8_t* p = &d[elst.payload];
    const bool v1 = p[0] == 1;
    const size_t size = v1 ? 20 : 12;
    const uint32_t count = Be32(p + 4);
    struct Edit {
        uint64_t length;
        int64_t media_time;
        uint32_t rate;
    };
    std::vector<Edit> edits;
    // One entry that needs 64 bits widens the whole list, so all edits are read before the first
    // is written.
    bool wide = v1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + 8 + size_t(i) * size;
        Edit x = v1 ? Edit{Be64(e), int64_t(Be64(e + 8)), Be32(e + 16)}
                    : Edit{Be32(e), int64_t(int32_t(Be32(e + 4))), Be32(e + 8)};
        if (i + 1 == count) x.length = presented;
        // The media time is signed in version 0, hence the bound of 31 bits. A media time of -1,
        // an empty edit, is left out of the test because it fits either form.
        const uint64_t most = std::min<uint64_t>(limit, INT32_MAX);
        wide |= x.length > most || (x.media_time > 0 && uint64_t(x.media_time) > most);
        edits.push_back(x);
    }
    std::vector<Box> kids;
    if (!Children(d, edts.payload, edts.end, &kids)) return false;
    const size_t edts_at = w->Open(Tag("edts"));
    for (const Box& k : kids) {
        // Whatever else the edts holds is copied as it is; just the elst is written anew.
        if (k.start != elst.start) {
            w->Bytes(d, k.start, k.end);
            continue;
        }
        const size_t at = w->Open(Tag("elst"));
        w->U32(uint32_t(wide) << 24 | (Be32(p) & 0xffffff));
        w->U32(count);
        for (const Edit& x : edits) {
            if (wide) {
                w->U64(x.length);
                w->U64(uint64_t(x.media_time));
            } else {
                w->U32(uint32_t(x.length));
                w->U32(uint32_t(int32_t(x.media_time)));
            }
            w->U32(x.rate);
        }
        w->Close(at);
    }
    w->Close(edts_at);
    return true;
}

// An MPEG-4 descriptor's length: up to four bytes of seven bits.
bool DescriptorLength(const uint8_t*& p, const uint8_t* end, uint32_t* length) {
    *length = 0;
    // Each byte adds its low seven bits, and the high bit says that another follows: 0x81 0x05
    // gives 1 * 128 + 5 = 133. p ends up behind the length, which is what IsAac needs; it does not
    // use the value.
    for (int i = 0; i < 4; ++i) {
        if (p >= end) return false;
        const uint8_t b = *p++;
        *length = *length << 7 | (b & 0x7f);
        if (!(b & 0x80)) return true;
    }
    return true;
}

// Whether the sample description is AAC ('mp4a' whose esds names object type
// 0x40), which a regular recording marks with a roll group of -1: each frame
// needs the one before it to decode whole.
bool IsAac(const std::vector<uint8_t>& d, const Box& stsd) {
    // Looks at the first entry alone: the payload has version and flags, the entry count, then
    // that entry's size at 8 and its type at 12.
    if (stsd.end - stsd.payload < 16 || Be32(&d[stsd.payload + 12]) != Tag("mp4a")) return false;
    const size_t entry = stsd.payload + 8;
    const size_t entry_end = std::min<size_t>(stsd.end, entry + Be32(&d[entry]));
    // The audio sample entry's fixed part precedes its boxes: 28 bytes after
    // the header, 16 or 36 more in QuickTime's versions 1 and 2.
    if (entry + 8 + 28 > entry_end) return false;
    // The version follows the 8-byte header, 6 reserved bytes and the 2-byte data reference index,
    // so it is at 16.
    const uint32_t version = uint32_t(d[entry + 16]) << 8 | d[entry + 17];
    const size_t fixed = 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
    std::vector<Box> kids, wave;
    if (entry + 8 + fixed > entry_end || !Children(d, entry + 8 + fixed, entry_end, &kids)) return false;
    const Box* esds = Find(kids, Tag("esds"));
    // QuickTime keeps it in a 'wave' box.
    const Box* w = Find(kids, Tag("wave"));
    if (!esds && w && Children(d, w->payload, w->end, &wave)) esds = Find(wave, Tag("esds"));
    if (!esds || esds->end - esds->payload < 8) return false;
    // Steps over the esds box's own version and flags to the first descriptor.
    const uint8_t* p = &d[esds->payload + 4];
    const uint8_t* end = &d[0] + esds->end;
    uint32_t length = 0;
    // Tag 0x03 is the elementary stream descriptor, which starts with a 2-byte id and a flags
    // byte.
    if (*p++ != 0x03 || !DescriptorLength(p, end, &length) || end - p < 3) return false;
    const uint8_t flags = p[2];
    p += 3;
    // Optional parts, by flag: a 2-byte id of another stream, a URL with its length byte in front,
    // a 2-byte clock stream id. They have to be skipped to reach the next descriptor.
    if (flags & 0x80) p += 2;
    if ((flags & 0x40) && p < end) p += 1 + *p;
    if (flags & 0x20) p += 2;
    // Tag 0x04 is the decoder configuration, and its first byte is the object type compared below.
    if (p >= end || *p++ != 0x04 || !DescriptorLength(p, end, &length) || p >= end) return false;
    return *p == 0x40;
}

// Serves stts and ctts, which share one layout of count and value pairs. Durations 1024, 1024,
// 1024, 512 become (3, 1024) and (1, 512). The number of pairs is known at the end, so its place
// is filled in then; an empty table gives 0 pairs.
void RunLengths(Writer* w, uint32_t type, uint32_t version, const std::vector<uint32_t>& v) {
    const size_t box = w->Open(type);
    w->U32(version << 24);
    const size_t count_at = w->out.size();
    w->U32(0);
    uint32_t runs = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        w->U32(uint32_t(j - i));
        w->U32(v[i]);
        ++runs;
        i = j;
    }
    Put32(&w->out[count_at], runs);
    w->Close(box);
}

// Copies the old trak box by box in its order, and replaces the durations in tkhd, edts and mdhd
// and the whole stbl. It also raises *movie_duration to this track's length, so the mvhd can be
// written once all tracks are through.
bool Indexer::WriteTrak(const Box& trak, uint32_t movie_scale, const InPlaceOptions& o, Writer* w,
                        uint64_t* movie_duration, Fail* f) {
    const std::vector<uint8_t>& d = moov_data_;
    std::vector<Box> tk, md, mi, st;
    // The result needs no check: ReadMoov parsed the same bytes, demanded a tkhd and added a Track
    // for every trak, so the lookups below find theirs.
    Children(d, trak.payload, trak.end, &tk);
    const Box* tkhd = Find(tk, Tag("tkhd"));
    const uint32_t id = Be32(&d[tkhd->payload] + (d[tkhd->payload] == 1 ? 20 : 12));
    const Track* t = nullptr;
    for (const Track& c : tracks_)
        if (c.id == id) t = &c;
    // A regular recording has no trak for a track that never got a sample
    // (a track added and never pushed); the streams after it keep their numbers.
    const bool any_samples =
        std::any_of(tracks_.begin(), tracks_.end(), [](const Track& c) { return !c.sizes.empty(); });
    // Returning true with nothing written leaves an empty buffer, which BuildMoov inserts without
    // effect. If no track at all has samples, every trak is kept.
    if (t->sizes.empty() && any_samples) return true;
    const Box* mdia = Find(tk, Tag("mdia"));
    if (!mdia || !Children(d, mdia->payload, mdia->end, &md)) return *f = Layout("mdia"), false;
    const Box* mdhd = Find(md, Tag("mdhd"));
    if (!mdhd || mdhd->end - mdhd->payload < 24) return *f = Layout("mdhd"), false;
    const uint32_t scale = Be32(&d[mdhd->payload] + (d[mdhd->payload] == 1 ? 20 : 12));
    // The scale is the divisor when the presented span is converted below.
    if (scale == 0) return *f = Layout("mdhd time scale 0"), false;

    // Fragments are accepted only where the previous one ends, starting from 0, so the next decode
    // time equals the sum of all durations.
    uint64_t media_duration = t->dts;
    // The presented span, as the muxer gives it to a regular file: from the
    // edit's media time (the first picture, after the encoder's delay or
    // priming) to the end of the last sample shown.
    int64_t media_time = t->sizes.empty() ? 0 : t->first_pts;
    const Box* edts = Find(tk, Tag("edts"));
    std::vector<Box> ed;
    const Box* elst = nullptr;
    if (edts && Children(d, edts->payload, edts->end, &ed)) elst = Find(ed, Tag("elst"));
    size_t last_entry = 0;
    bool elst_v1 = false;
    if (elst) {
        const size_t n = elst->end - elst->payload;
        const uint8_t* p = &d[elst->payload];
        if (n < 8) return *f = Layout("elst"), false;
        elst_v1 = p[0] == 1;
        const size_t entry = elst_v1 ? 20 : 12;
        const uint32_t count = Be32(p + 4);
        // The last entry is addressed through count - 1, so a count of 0 must not get past this.
        if (count == 0 || (n - 8) / entry < count) return *f = Layout("elst"), false;
        last_entry = elst->payload + 8 + (count - 1) * entry;
        media_time = elst_v1 ? int64_t(Be64(&d[last_entry + 8])) : int64_t(int32_t(Be32(&d[last_entry + 4])));
        // A negative media time stands for an empty edit, which shows no media, so no presented
        // span could be measured from it.
        if (media_time < 0) return *f = Layout("an elst ending in an empty edit"), false;
    }
    // In the media's time scale, and 0 at the least should the edit begin behind the last sample.
    // With media time 2048 and end 98304 the span is 96256.
    const int64_t span = t->sizes.empty() ? 0 : std::max<int64_t>(0, t->end_pts - media_time);
    // Rounded up so that the end of the last sample is not cut off: 96256 at scale 48000 is
    // 2005.33 units of a movie scale of 1000, and becomes 2006.
    const uint64_t presented = uint64_t(av_rescale_rnd(span, movie_scale, scale, AV_ROUND_UP));
    *movie_duration = std::max(*movie_duration, presented);

    const size_t trak_at = w->Open(Tag("trak"));
    for (const Box& b : tk) {
        if (b.type == Tag("tkhd")) {
            if (!PutTimed(w, d, b, Timed::kTrack, presented, o.duration32_limit)) return *f = Layout("tkhd"), false;
        } else if (b.type == Tag("edts") && elst) {
            if (!PutEdits(w, d, b, *elst, presented, o.duration32_limit)) return *f = Layout("edts"), false;
        } else if (b.type == Tag("mdia")) {
            const size_t mdia_at = w->Open(Tag("mdia"));
            for (const Box& m : md) {
                if (m.type == Tag("mdhd")) {
                    if (!PutTimed(w, d, m, Timed::kMedia, media_duration, o.duration32_limit))
                        return *f = Layout("mdhd"), false;
                } else if (m.type == Tag("minf")) {
                    if (!Children(d, m.payload, m.end, &mi)) return *f = Layout("minf"), false;
                    const size_t minf_at = w->Open(Tag("minf"));
                    for (const Box& s : mi) {
                        if (s.type != Tag("stbl")) {
                            w->Bytes(d, s.start, s.end);
                            continue;
                        }
                        if (!Children(d, s.payload, s.end, &st)) return *f = Layout("stbl"), false;
                        const Box* stsd = Find(st, Tag("stsd"));
                        if (!stsd) return *f = Layout("no stsd"), false;
                        // The stbl is replaced whole, so each old table has to be empty or its
                        // entries would be lost. The count is the second word of the payload,
                        // except in stsz, where the common sample size comes before it.
                        for (const Box& x : st) {
                            if (x.type == Tag("stsd")) continue;
                            const bool table = x.type == Tag("stts") || x.type == Tag("stsc") ||
                                               x.type == Tag("stco") || x.type == Tag("co64") ||
                                               x.type == Tag("ctts") || x.type == Tag("stss");
                            if (x.type == Tag("stsz")) {
                                if (x.end - x.payload < 12 || Be32(&d[x.payload + 8]) != 0)
                                    return *f = Layout("samples in the first moov"), false;
                            } else if (!table || x.end - x.payload < 8 || Be32(&d[x.payload + 4]) != 0) {
                                return *f = Layout("an stbl box '" + TypeText(x.type) + "' with content"), false;
                            }
                        }
                        const size_t stbl_at = w->Open(Tag("stbl"));
                        w->Bytes(d, stsd->start, stsd->end);
                        RunLengths(w, Tag("stts"), 0, t->durations);
                        // Without an stss every sample counts as a sync sample, so the box is
                        // written just when some are not.
                        if (t->sync.size() != t->sizes.size()) {
                            const size_t b2 = w->Open(Tag("stss"));
                            w->U32(0);
                            w->U32(uint32_t(t->sync.size()));
                            for (uint32_t v : t->sync) w->U32(v);
                            w->Close(b2);
                        }
                        if (t->any_cto) {
                            // The cast keeps the bits, so -512 is stored as 0xfffffe00; version 1
                            // of the ctts tells readers to take the values as signed.
                            std::vector<uint32_t> c(t->ctos.begin(), t->ctos.end());
                            RunLengths(w, Tag("ctts"), t->negative_cto ? 1 : 0, c);
                        }
                        // One chunk per run of samples; equal neighbours share an entry.
                        size_t b2 = w->Open(Tag("stsc"));
                        w->U32(0);
                        const size_t count_at = w->out.size();
                        w->U32(0);
                        uint32_t entries = 0;
                        // An entry holds from its first chunk until the next entry. Chunks of 30,
                        // 30, 30 and 12 samples give two entries, (1, 30) and (4, 12), each with
                        // sample description 1.
                        for (size_t i = 0; i < t->chunks.size(); ++i) {
                            if (i > 0 && t->chunks[i].samples == t->chunks[i - 1].samples) continue;
                            w->U32(uint32_t(i + 1));
                            w->U32(t->chunks[i].samples);
                            w->U32(1);
                            ++entries;
                        }
                        Put32(&w->out[count_at], entries);
                        w->Close(b2);
                        b2 = w->Open(Tag("stsz"));
                        w->U32(0);
                        const bool same = !t->sizes.empty() &&
                                          std::all_of(t->sizes.begin(), t->sizes.end(),
                                                      [&](uint32_t v) { return v == t->sizes[0]; });
                        // With equal sizes one number replaces the list: 500 samples of 4 bytes
                        // are written as 4 and 500.
                        w->U32(same ? t->sizes[0] : 0);
                        w->U32(uint32_t(t->sizes.size()));
                        if (!same)
                            for (uint32_t v : t->sizes) w->U32(v);
                        w->Close(b2);
                        std::vector<uint64_t> offsets;
                        for (const Chunk& c : t->chunks) offsets.push_back(c.offset);
                        // The fragments' absolute positions go in as they are. They stay right
                        // because the index is added behind the media and the wrap overwrites
                        // bytes without shifting any; an index placed in front would need every
                        // offset changed.
                        const std::vector<uint8_t> co = ChunkOffsetBox(offsets, o.offset32_limit);
                        w->out.insert(w->out.end(), co.begin(), co.end());
                        // The sgpd defines the one roll entry, and the sbgp assigns it to all
                        // samples with a single run: the sample count, then group 1.
                        if (IsAac(d, *stsd) && !t->sizes.empty()) {
                            b2 = w->Open(Tag("sgpd"));
                            w->U32(1u << 24);
                            w->U32(Tag("roll"));
                            w->U32(2);  // entry length
                            w->U32(1);
                            w->out.push_back(0xff);  // roll distance -1
                            w->out.push_back(0xff);
                            w->Close(b2);
                            b2 = w->Open(Tag("sbgp"));
                            w->U32(0);
                            w->U32(Tag("roll"));
                            w->U32(1);
                            w->U32(uint32_t(t->sizes.size()));
                            w->U32(1);
                            w->Close(b2);
                        }
                        w->Close(stbl_at);
                    }
                    w->Close(minf_at);
                } else {
                    w->Bytes(d, m.start, m.end);
                }
            }
            w->Close(mdia_at);
        } else {
            w->Bytes(d, b.start, b.end);
        }
    }
    w->Close(trak_at);
    return true;
}

// Works from memory alone and writes nothing to the file. An empty vector means failure, with the
// reason in *f.
std::vector<uint8_t> Indexer::BuildMoov(const InPlaceOptions& o, Fail* f) {
    const std::vector<uint8_t>& d = moov_data_;
    std::vector<Box> top;
    Children(d, moov_.payload - moov_.start, d.size(), &top);
    const Box* mvhd = Find(top, Tag("mvhd"));
    if (!mvhd || mvhd->end - mvhd->payload < 24) return *f = Layout("mvhd"), std::vector<uint8_t>();
    const uint32_t movie_scale = Be32(&d[mvhd->payload] + (d[mvhd->payload] == 1 ? 20 : 12));
    // The tracks first: the movie's duration, and with it the mvhd's size,
    // follows from theirs.
    std::vector<Writer> traks;
    uint64_t movie_duration = 0;
    for (const Box& b : top) {
        if (b.type != Tag("trak")) continue;
        traks.emplace_back();
        if (!WriteTrak(b, movie_scale, o, &traks.back(), &movie_duration, f)) return {};
    }
    Writer w;
    const size_t moov_at = w.Open(Tag("moov"));
    size_t next_trak = 0;
    for (const Box& b : top) {
        // Leaving the mvex out is what makes the index a regular one: readers no longer look for
        // fragments.
        if (b.type == Tag("mvex")) continue;
        if (b.type == Tag("trak")) {
            // The buffers were filled in the same walk over the same boxes, so a plain counter
            // pairs them. A track that was left out has an empty buffer and keeps the count in
            // step.
            const std::vector<uint8_t>& t = traks[next_trak++].out;
            w.out.insert(w.out.end(), t.begin(), t.end());
        } else if (b.type == Tag("mvhd")) {
            // The muxer widens the movie's duration only past 32 unsigned
            // bits; a bound lowered below the tracks' lowers it too.
            const uint64_t limit = o.duration32_limit >= INT32_MAX - 1 ? UINT32_MAX - 1 : o.duration32_limit;
            if (!PutTimed(&w, d, b, Timed::kMovie, movie_duration, limit)) return *f = Layout("mvhd"), std::vector<uint8_t>();
        } else {
            w.Bytes(d, b.start, b.end);
        }
    }
    w.Close(moov_at);
    return w.out;
}

InPlaceResult Result(const Fail& f) {
    InPlaceResult r;
    r.failed = f.step;
    r.error = f.error;
    r.why = f.why;
    return r;
}

}  // namespace

const char* InPlaceStepName(InPlaceStep step) {
    switch (step) {
        case InPlaceStep::kNone: return "none";
        case InPlaceStep::kParse: return "read the fragments";
        case InPlaceStep::kAppendIndex: return "append the index";
        case InPlaceStep::kWrapFragments: return "wrap the fragments";
    }
    return "unknown";
}

// The box type fixes the width of all entries, so a single offset past the limit makes the whole
// table 64-bit. With a limit of 4294967295, offsets 48 and 5000000000 give a co64 of 32 bytes. A
// limit above 32 bits would let the narrow form cut offsets short.
std::vector<uint8_t> ChunkOffsetBox(const std::vector<uint64_t>& offsets, uint64_t limit) {
    const bool wide = std::any_of(offsets.begin(), offsets.end(), [&](uint64_t o) { return o > limit; });
    Writer w;
    const size_t at = w.Open(wide ? Tag("co64") : Tag("stco"));
    w.U32(0);
    w.U32(uint32_t(offsets.size()));
    for (uint64_t o : offsets) wide ? w.U64(o) : w.U32(uint32_t(o));
    w.Close(at);
    return w.out;
}

namespace {

// All reading and building comes before the first write, so a file that cannot be handled is left
// untouched, and the caller can still finish it another way.
InPlaceResult FinishInPlace(const std::string& path, const InPlaceOptions& options) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Result(Fail{InPlaceStep::kParse, AVERROR(errno), "the file cannot be opened"});
    // Closes the descriptor on every return, and also when running out of memory unwinds the
    // function.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat sb;
    if (fstat(fd, &sb) != 0) return Result(Fail{InPlaceStep::kParse, AVERROR(errno), "fstat"});
    const uint64_t size = uint64_t(sb.st_size);
    File file(fd, options.pwrite);
    Indexer ix(file, size);
    Fail f{};
    // The chain stops at the first step that fails, and f then holds that step's reason.
    if (!ix.Scan(&f) || !ix.ReadMoov(&f) || !ix.ReadFragments(&f)) return Result(f);
    const std::vector<uint8_t> moov = ix.BuildMoov(options, &f);
    if (moov.empty()) return Result(f);

    InPlaceResult done;
    done.index_bytes = int64_t(moov.size());
    // The wrap overwrites bytes that exist already, so the append alone changes the length.
    done.bytes = int64_t(size + moov.size());
    // Step 1: a failed append is cut off again, so that the file stays as the
    // muxer left it.
    int r = file.Write(size, moov.data(), moov.size());
    // The index must be on the disk before the wrap hides the old one. Without this sync a power
    // loss could keep the new mdat header and lose the appended moov, leaving the file without an
    // index.
    if (r == 0) r = file.Sync();
    if (r < 0) {
        // Cuts the file back to its old length, which removes a partly written index as well.
        if (ftruncate(fd, off_t(size)) == 0) (void)file.Sync();
        return Result(Fail{InPlaceStep::kAppendIndex, r, "the index cannot be written"});
    }
    // Ends between the two steps on request: the file then holds the old moov with its fragments
    // and the new moov at its end.
    if (options.stop_after == InPlaceStep::kAppendIndex) return done;
    // Step 2: one header, one sector.
    const std::vector<uint8_t> header = ix.WrapHeader(size);
    // This turns ftyp, moov, moof, mdat and so on, followed by the new moov, into ftyp, one mdat
    // and the new moov.
    r = file.Write(ix.moov().start, header.data(), header.size());
    if (r == 0) r = file.Sync();
    // The appended index is not cut off here: the header may have reached the file despite the
    // error, and then that index is the one readers depend on.
    if (r < 0) return Result(Fail{InPlaceStep::kWrapFragments, r, "the fragments cannot be wrapped"});
    return done;
}

}  // namespace

// Keyed by track id, with one duration per sample in decode order; a track without samples gets an
// empty list. After false the map is empty, so a caller never works with part of the durations.
bool ReadFragmentDurations(const std::string& path, std::map<uint32_t, std::vector<uint32_t>>* out) {
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat sb;
    if (fstat(fd, &sb) != 0) return false;
    try {
        // The write function is there because the constructor wants one; the three steps below
        // only read, and the descriptor is open for reading alone.
        File file(fd, ::pwrite);
        Indexer ix(file, uint64_t(sb.st_size), true);
        Fail f{};
        if (!ix.Scan(&f) || !ix.ReadMoov(&f) || !ix.ReadFragments(&f)) return false;
        for (const Track& t : ix.tracks()) (*out)[t.id] = t.durations;
    } catch (const std::bad_alloc&) {
        // Memory may run out while the lists are being copied, so those already in the map are
        // removed.
        out->clear();
        return false;
    }
    return true;
}

// Keeps std::bad_alloc from reaching the caller: it comes back as an ordinary failed result with
// ENOMEM.
InPlaceResult FinishMp4InPlace(const std::string& path, const InPlaceOptions& options) {
    try {
        return FinishInPlace(path, options);
    } catch (const std::bad_alloc&) {
        // The tables of a long recording: no memory for them is no reason to fail the remux.
        return Result(Fail{InPlaceStep::kParse, AVERROR(ENOMEM), "no memory for the sample tables"});
    }
}

}  // namespace varnek
