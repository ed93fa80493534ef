// Millisecond sleep, for tests that pace a host; the library's waits wait
// on the run's signal (base/run_signal.h).
#pragma once

#include <chrono>
#include <thread>

namespace varnek {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace varnek
