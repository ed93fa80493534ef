#include "output/stream_table.h"

namespace varnek {

namespace {

// a > b, so the unsigned difference is exact whatever the values.
bool MoreThanLead(int64_t a, int64_t b) {
    return a > b && static_cast<uint64_t>(a) - static_cast<uint64_t>(b) > static_cast<uint64_t>(kStreamLeadUs);
}

}  // namespace

bool StreamTable::AheadOfAny(StreamId self) const {
    const int64_t mine = Clock(self);
    for (int i = 0; i < kStreamCount; ++i) {
        const OutputStream& other = streams_[i];
        if (i != static_cast<int>(self) && other.Present() && mine > other.clock_us.load()) return true;
    }
    return false;
}

bool StreamTable::Leads(StreamId self) const {
    const int64_t mine = Clock(self);
    for (int i = 0; i < kStreamCount; ++i) {
        const OutputStream& other = streams_[i];
        if (i == static_cast<int>(self) || !other.Present() || other.Ended()) continue;
        if (MoreThanLead(mine, other.clock_us.load())) return true;
    }
    return false;
}

int64_t StreamTable::LeastUnencoded(Medium medium) const {
    int64_t least = -1;
    for (const OutputStream& s : streams_) {
        if (s.medium != medium || !s.Present()) continue;
        const int64_t level = s.Unencoded();
        if (level >= 0 && (least < 0 || level < least)) least = level;
    }
    return least;
}

bool StreamTable::MustPace(StreamId self) const {
    if (!AheadOfAny(self)) return false;
    if ((stop_ && *stop_ != 0) || (running_ && *running_ == 0)) return false;
    return Leads(self);
}

bool StreamTable::Pace(StreamId self, const PaceWait& wait) {
    for (;;) {
        // Taken before the tests: a change after them ends the wait.
        const uint64_t seen = changes_.Seen();
        if (!AheadOfAny(self)) return true;
        if (stop_ && *stop_ != 0) return false;
        if (running_ && *running_ == 0) return true;
        if (!Leads(self)) return true;
        if (wait)
            wait(seen);
        else
            changes_.WaitPast(seen);
    }
}

}  // namespace varnek
