// Millisecond sleep used by every polling wait.
#pragma once

#include <chrono>
#include <thread>

namespace varnek {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace varnek
