#include "audio/pcm_fifo.h"

#include <algorithm>
#include <cstring>

#include "base/result.h"

namespace varnek {

namespace {

// The second-plane FIFO starts as large as the first; both only grow.
constexpr int kSecondPlaneFifoBytes = 5760000;

}  // namespace

bool FifoMakeRoom(AVFifo* fifo, size_t bytes) {
    const size_t room = av_fifo_can_write(fifo);
    return room >= bytes || av_fifo_grow2(fifo, bytes - room) >= 0;
}

bool PcmFifo::Reset(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_.reset(av_fifo_alloc2(bytes, 1, 0));
    return first_ != nullptr;
}

// Host audio thread; takes mutex_.
int32_t PcmFifo::Write(const uint8_t* first, const uint8_t* second, size_t bytes, bool two_planes, int64_t* level) {
    int32_t rc = kOk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Created under the lock: the writer reads the pointer under it too.
        if (two_planes && !second_) {
            second_.reset(av_fifo_alloc2(kSecondPlaneFifoBytes, 1, 0));
            if (!second_) rc = VARNEK_ERR_PCM_FIFO2_CREATE;
        }
        if (rc == kOk && !FifoMakeRoom(first_.get(), bytes)) rc = VARNEK_ERR_PCM_FIFO_GROW;
        if (rc == kOk && two_planes && bytes > 0 && !FifoMakeRoom(second_.get(), bytes)) rc = VARNEK_ERR_PCM_FIFO2_GROW;
        if (rc == kOk && bytes > 0) {
            av_fifo_write(first_.get(), first, bytes);
            if (two_planes) av_fifo_write(second_.get(), second, bytes);
        }
        *level = static_cast<int64_t>(av_fifo_can_read(first_.get()));
    }
    if (changes_) changes_->Notify();
    return rc;
}

// Any thread; takes mutex_.
int64_t PcmFifo::Level() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ ? static_cast<int64_t>(av_fifo_can_read(first_.get())) : 0;
}

int64_t PcmFifo::LevelLocked(bool two_planes) const {
    int64_t level = static_cast<int64_t>(av_fifo_can_read(first_.get()));
    if (two_planes && second_) level = std::min<int64_t>(level, static_cast<int64_t>(av_fifo_can_read(second_.get())));
    return level;
}

void PcmFifo::ReadLocked(uint8_t* dst, int32_t bytes, bool two_planes) {
    av_fifo_read(first_.get(), dst, bytes);
    if (!two_planes) return;
    uint8_t* second = dst + bytes;
    const int32_t have = second_ ? static_cast<int32_t>(std::min<size_t>(av_fifo_can_read(second_.get()), bytes)) : 0;
    if (have > 0) av_fifo_read(second_.get(), second, have);
    // The ingest keeps both planes level; silence stands in should they not be.
    if (have < bytes) memset(second + have, 0, bytes - have);
}

}  // namespace varnek
