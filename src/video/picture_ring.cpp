#include "video/picture_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/ffmpeg.h"

namespace varnek {

namespace {

// Picture-sized buffers are mapped directly: the allocator would keep a
// freed one for its own reuse instead of returning it. They are faulted in
// when made, not page by page during the host's copy. Small pages on
// purpose: on virtual machines that hand freed memory back to the host, a
// fresh full-HD buffer in huge pages took 20 to 30 ms to fault in, against
// about 4 ms in small pages, and only memory freed within the last seconds
// was faster in huge pages; copies into either run alike.
constexpr size_t kMapFrom = 128 * 1024;

void* MapBuffer(size_t size, size_t touched) {
    const bool whole = touched == 0 || touched >= size;
    void* data =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (whole ? MAP_POPULATE : 0), -1, 0);
    if (data == MAP_FAILED) return nullptr;
    if (!whole && madvise(data, touched, MADV_POPULATE_WRITE) != 0) {
        // Kernels before 5.14: a write per page faults the same pages in.
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        for (size_t at = 0; at < touched; at += page) static_cast<volatile uint8_t*>(data)[at] = 0;
    }
    return data;
}

// Buffers released per pass of the lock, so that a long trim never holds the
// producer back.
constexpr int kTrimBatch = 16;

}  // namespace

PictureRing::Store::Store(Store&& other) noexcept
    : ring_(std::exchange(other.ring_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}

PictureRing::Store& PictureRing::Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        if (data_) ring_->Unreserve(data_);
        ring_ = std::exchange(other.ring_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

PictureRing::Store::~Store() {
    if (data_) ring_->Unreserve(data_);
}

bool PictureRing::Store::Write(int64_t offset, const void* source, int64_t n) {
    if (!data_ || offset < 0 || n < 0 || offset > ring_->slot_size_ - n) return false;
    std::memcpy(data_ + offset, source, static_cast<size_t>(n));
    ring_->copied_bytes_.fetch_add(n, std::memory_order_relaxed);
    return true;
}

uint8_t* PictureRing::Store::Area(int64_t offset, int64_t n, int64_t read_bytes) {
    if (!data_ || offset < 0 || n < 0 || offset > ring_->slot_size_ - n) return nullptr;
    ring_->copied_bytes_.fetch_add(std::max<int64_t>(read_bytes, 0), std::memory_order_relaxed);
    return data_ + offset;
}

bool PictureRing::Store::Publish(int32_t repeats, int32_t* count) {
    if (!data_) return false;
    const bool stored = ring_->Append(data_, std::max(repeats, 1), count);
    ring_ = nullptr;
    data_ = nullptr;
    return stored;
}

PictureRing::Picture::Picture(Picture&& other) noexcept
    : ring_(std::exchange(other.ring_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      repeats_(std::exchange(other.repeats_, 0)) {}

PictureRing::Picture& PictureRing::Picture::operator=(Picture&& other) noexcept {
    if (this != &other) {
        Release();
        ring_ = std::exchange(other.ring_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        repeats_ = std::exchange(other.repeats_, 0);
    }
    return *this;
}

void PictureRing::Picture::Release() {
    if (!data_) return;
    PictureRing* ring = std::exchange(ring_, nullptr);
    ring->GiveBack(std::exchange(data_, nullptr));
    repeats_ = 0;
    ring->TrimIdleBuffers();
}

std::unique_ptr<PictureRing> PictureRing::Create(int32_t slot_size, int32_t slot_count, Options options) {
    // Both factors are checked: two negatives would give a positive product.
    if (slot_size <= 0 || slot_count <= 0) return nullptr;
    if (int64_t{slot_size} * slot_count > std::numeric_limits<int32_t>::max()) return nullptr;
    options.kept_buffers = std::clamp(options.kept_buffers, 0, slot_count);
    options.ready_spares = std::clamp(options.ready_spares, 0, slot_count);
    options.idle_ms = std::max<int64_t>(options.idle_ms, 0);
    std::unique_ptr<PictureRing> ring(new (std::nothrow) PictureRing(slot_size, slot_count, std::move(options)));
    if (!ring) return nullptr;
    try {
        const int64_t now = ring->NowMs();
        for (int32_t i = 0; i < ring->options_.kept_buffers; ++i) {
            uint8_t* data = ring->Allocate();
            if (!data) return nullptr;
            ring->spare_.push_back(Spare{data, now});
        }
    } catch (...) {
        return nullptr;
    }
    if (ring->options_.ready_spares > 0) {
        ring->make_wanted_ = static_cast<int32_t>(ring->spare_.size()) < ring->options_.ready_spares;
        // Without the thread the ring still works: the producer maps.
        try {
            ring->maker_ = std::thread([r = ring.get()] { r->MakeSpares(); });
        } catch (...) {}
    }
    return ring;
}

PictureRing::PictureRing(int32_t slot_size, int32_t slot_count, Options options)
    : slot_size_(slot_size), slot_count_(slot_count), options_(std::move(options)) {}

PictureRing::~PictureRing() {
    if (maker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        need_.notify_all();
        maker_.join();
    }
    for (const Stored& s : stored_) Free(s.data);
    for (const Spare& s : spare_) Free(s.data);
}

int64_t PictureRing::NowMs() const {
    if (options_.now_ms) return options_.now_ms();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint8_t* PictureRing::Allocate() {
    const size_t size = static_cast<size_t>(slot_size_);
    const size_t touched = static_cast<size_t>(std::clamp<int64_t>(options_.touched_bytes, 0, slot_size_));
    void* data = size >= kMapFrom ? MapBuffer(size, touched) : av_malloc(size);
    if (data) buffers_.fetch_add(1);
    return static_cast<uint8_t*>(data);
}

void PictureRing::Free(uint8_t* data) {
    const size_t size = static_cast<size_t>(slot_size_);
    if (size >= kMapFrom)
        munmap(data, size);
    else
        av_free(data);
    buffers_.fetch_sub(1);
}

PictureRing::Store PictureRing::Reserve() {
    Store store;
    uint8_t* data = nullptr;
    bool wake_maker = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Pictures being filled count: two producers can never overfill.
        if (stopped_ || static_cast<int64_t>(stored_.size()) + reserved_ >= slot_count_) return store;
        ++reserved_;
        // With a maker, it alone maps: one buffer at a time, never more than
        // the ring can use. It or the consumer hands one over; the producer
        // maps only when the maker is missing or could not.
        if (spare_.empty() && AskForSparesLocked()) need_.notify_one();
        made_.wait(lock, [this] { return !spare_.empty() || stopped_ || (!making_ && !make_wanted_); });
        if (!spare_.empty()) {
            data = spare_.back().data;
            spare_.pop_back();
        }
        wake_maker = AskForSparesLocked();
    }
    // Woken after the unlock, the maker does not block on the producer's lock.
    if (wake_maker) need_.notify_one();
    // A new buffer is mapped without the lock: the consumer goes on meanwhile.
    if (!data) {
        data = Allocate();
        if (data) producer_made_.fetch_add(1);
    }
    if (!data) {
        std::lock_guard<std::mutex> lock(mutex_);
        --reserved_;
        return store;
    }
    store.ring_ = this;
    store.data_ = data;
    return store;
}

bool PictureRing::SpareWantedLocked() const {
    // At most the ring's pictures and the one being converted need buffers;
    // after the end mark the producer has said it stores no more.
    return !stopped_ && !ended_ && static_cast<int32_t>(spare_.size()) < options_.ready_spares &&
           buffers_.load() <= slot_count_;
}

bool PictureRing::AskForSparesLocked() {
    if (!maker_.joinable() || make_wanted_ || !SpareWantedLocked()) return false;
    make_wanted_ = true;
    return true;
}

bool PictureRing::EndTrimWantedLocked() const {
    return ended_ && !spare_.empty() && buffers_.load() > options_.kept_buffers;
}

void PictureRing::MakeSpares() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        need_.wait(lock, [this] { return quit_ || make_wanted_ || EndTrimWantedLocked(); });
        if (quit_) return;
        if (EndTrimWantedLocked()) {
            // The host has ended: the maker, idle now, unmaps what the
            // drain frees, so that neither the encoder's thread nor the
            // close spends its time on it.
            trimming_ = true;
            while (EndTrimWantedLocked()) {
                uint8_t* batch[kTrimBatch];
                const int n = PopSparesLocked(batch, 0, 0, NowMs());
                lock.unlock();
                for (int i = 0; i < n; ++i) Free(batch[i]);
                lock.lock();
                if (quit_) break;
            }
            trimming_ = false;
            continue;
        }
        if (!SpareWantedLocked()) {
            make_wanted_ = false;
            made_.notify_all();
            continue;
        }
        making_ = true;
        lock.unlock();
        uint8_t* data = Allocate();
        const int64_t now = NowMs();
        lock.lock();
        making_ = false;
        if (data) {
            try {
                spare_.push_back(Spare{data, now});
            } catch (...) {
                lock.unlock();
                Free(data);
                lock.lock();
                data = nullptr;
            }
        }
        // Out of memory: wait for the next request instead of retrying at once.
        if (!data) make_wanted_ = false;
        made_.notify_all();
        ready_.notify_one();  // a waiting consumer times the new spare's release
    }
}

bool PictureRing::CanTrimLocked() const {
    return static_cast<int32_t>(spare_.size()) > options_.ready_spares && buffers_.load() > options_.kept_buffers;
}

bool PictureRing::Append(uint8_t* data, int32_t repeats, int32_t* count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --reserved_;
        try {
            stored_.push_back(Stored{data, repeats});
        } catch (...) {
            data = nullptr;
        }
        if (data) count_.store(static_cast<int32_t>(stored_.size()));
        if (data && count) *count = static_cast<int32_t>(stored_.size());
    }
    if (!data) return false;
    ready_.notify_one();
    return true;
}

void PictureRing::Unreserve(uint8_t* data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --reserved_;
    }
    GiveBack(data);
}

void PictureRing::GiveBack(uint8_t* data) {
    const int64_t now = NowMs();
    bool wake_maker = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            spare_.push_back(Spare{data, now});
            data = nullptr;
        } catch (...) {}
        wake_maker = ended_ && maker_.joinable() && !trimming_;
    }
    if (data) Free(data);
    made_.notify_one();  // a producer waiting on the maker takes this one
    if (wake_maker) need_.notify_one();
}

PictureRing::Taken PictureRing::Take(Picture* picture) {
    picture->Release();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_) return Taken::kStopped;
        if (!stored_.empty()) {
            const Stored s = stored_.front();
            stored_.pop_front();
            count_.store(static_cast<int32_t>(stored_.size()));
            picture->ring_ = this;
            picture->data_ = s.data;
            picture->repeats_ = s.repeats;
            return Taken::kPicture;
        }
        if (ended_) return Taken::kEnd;
        // Idle: wake when the oldest spare buffer falls due, release it.
        if (!CanTrimLocked()) {
            ready_.wait(lock);
            continue;
        }
        const int64_t due = spare_.front().freed_ms + options_.idle_ms - NowMs();
        if (due > 0 && ready_.wait_for(lock, std::chrono::milliseconds(due)) == std::cv_status::no_timeout) continue;
        lock.unlock();
        TrimIdleBuffers();
        lock.lock();
    }
}

int PictureRing::PopSparesLocked(uint8_t** batch, int32_t floor, int64_t idle_ms, int64_t now) {
    int n = 0;
    // The front spare has been unused longest: LIFO reuse leaves the buffers
    // the ring needs lately at the back.
    while (n < kTrimBatch && static_cast<int32_t>(spare_.size()) > floor &&
           buffers_.load() - n > options_.kept_buffers && now - spare_.front().freed_ms >= idle_ms) {
        batch[n++] = spare_.front().data;
        spare_.pop_front();
    }
    return n;
}

int32_t PictureRing::TrimIdleBuffers() {
    int32_t released = 0;
    for (;;) {
        uint8_t* batch[kTrimBatch];
        int n = 0;
        const int64_t now = NowMs();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After the end mark no spare is wanted again: each goes back as
            // it is freed, while the encoder drains, not all at the close
            // (by the maker when there is one).
            const bool end = ended_ && !maker_.joinable();
            n = end ? PopSparesLocked(batch, 0, 0, now)
                    : PopSparesLocked(batch, options_.ready_spares, options_.idle_ms, now);
        }
        for (int i = 0; i < n; ++i) Free(batch[i]);
        released += n;
        if (n < kTrimBatch) return released;
    }
}

void PictureRing::MarkEnd() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
    need_.notify_all();  // the maker's ready spares are not wanted any more
}

void PictureRing::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
    made_.notify_all();
}

}  // namespace varnek
