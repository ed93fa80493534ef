#include "output/stream_table.h"

namespace varnek {

namespace {

// a > b, so the unsigned difference is exact whatever the values.
bool MoreThanLead(int64_t a, int64_t b) {
    return a > b && static_cast<uint64_t>(a) - static_cast<uint64_t>(b) > static_cast<uint64_t>(kStreamLeadUs);
}

}  // namespace

StreamTable::StreamTable() {
    everyone_.table = this;
    for (int i = 0; i < kStreamCount; ++i) {
        puts_[i].table = this;
        puts_[i].of = Wake::Of::kPut;
        puts_[i].id = i;
        takes_[i].table = this;
        takes_[i].of = Wake::Of::kTake;
        takes_[i].id = i;
    }
}

void StreamTable::Wake::Notify() {
    switch (of) {
        case Of::kAll: table->NotifyAll(); break;
        case Of::kPut: table->Put(static_cast<StreamId>(id)); break;
        case Of::kTake: table->Took(static_cast<StreamId>(id)); break;
    }
}

void StreamTable::NotifyAll() {
    for (OutputStream& s : streams_) {
        s.input.Notify();
        s.pace.Notify();
        s.room.Notify();
    }
}

void StreamTable::SetQueue(StreamId id, PacketQueue* queue) {
    OutputStream& s = At(id);
    s.queue = queue;
    queue->on_put = &puts_[static_cast<int>(id)];
    queue->on_take = &takes_[static_cast<int>(id)];
}

void StreamTable::Put(StreamId id) {
    At(id).input.Notify();
    Grew(id);
}

void StreamTable::Grew(StreamId id) {
    const Medium medium = At(id).medium;
    for (OutputStream& s : streams_)
        if (s.type != AVMEDIA_TYPE_UNKNOWN && s.medium != medium && s.input_tests_others.load()) s.input.Notify();
}

void StreamTable::Took(StreamId id) {
    At(id).room.Notify();
    WakeOtherPushes(id);
}

void StreamTable::WakeOtherPushes(StreamId id) {
    const Medium medium = At(id).medium;
    for (OutputStream& s : streams_)
        if (s.type != AVMEDIA_TYPE_UNKNOWN && s.medium != medium) s.room.Notify();
}

// Each wake is told after the store, and each waiter marks itself (the
// hold) or takes its signal's count before it reads the clocks: either the
// waiter reads this clock, or this reads its mark and wakes it.
void StreamTable::SetClock(StreamId id, int64_t us) {
    const int self = static_cast<int>(id);
    const int64_t before = streams_[self].clock_us.exchange(us);
    const bool self_ended = streams_[self].Ended();
    bool leads = false;
    for (int i = 0; i < kStreamCount; ++i) {
        if (i == self) continue;
        OutputStream& other = streams_[i];
        const int64_t theirs = other.clock_us.load();
        // A held writer's clock stands while it waits, so only the step that
        // brings this clock within its lead can lift its wait on this one.
        if (other.held.load() && MoreThanLead(theirs, before) && !MoreThanLead(theirs, us)) other.pace.Notify();
        if (!other.Present()) continue;
        // Whichever of the two now leads, its pushes no longer wait for a
        // writer that the pacing holds. Told whenever it holds, not only as
        // it begins: the pushes test two clocks that both move.
        if (!other.Ended() && MoreThanLead(us, theirs)) leads = true;
        if (!self_ended && MoreThanLead(theirs, us)) other.room.Notify();
    }
    if (leads) streams_[self].room.Notify();
}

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
    OutputStream& me = At(self);
    // Before the first test: a clock set after it sees the hold.
    me.held.store(true);
    bool go_on = true;
    for (;;) {
        // Taken before the tests: a change after them ends the wait.
        const uint64_t seen = me.pace.Seen();
        if (!AheadOfAny(self)) break;
        if (stop_ && *stop_ != 0) {
            go_on = false;
            break;
        }
        if (running_ && *running_ == 0) break;
        if (!Leads(self)) break;
        if (wait)
            wait(seen);
        else
            me.pace.WaitPast(seen);
    }
    me.held.store(false);
    return go_on;
}

}  // namespace varnek
