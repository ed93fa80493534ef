// A guard against a hang, not a speed check: a call that never returns ends
// the test process with a failure instead of holding the suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace varnek::test {

template <typename F>
void MustReturn(const char* what, F&& call) {
    std::packaged_task<void()> task(std::forward<F>(call));
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within a minute\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    t.join();
}

}  // namespace varnek::test
