// Whether work handed between threads goes on at once: a look at every
// thread's state, from a thread of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace varnek::test {

// Watches the process's threads from a thread of its own, without sleeping,
// and counts the looks at which every thread it watches was asleep. Work
// handed from thread to thread by events always leaves one of them running
// or waiting for a core; a wait in sleep steps leaves them all asleep for
// most of the time. A busy machine only makes threads wait longer for a
// core, which counts as awake, so the count does not depend on the load.
// Looks are counted while `counting` says so. A thread that polls without
// sleeping would always look awake, and one preempted in a call of the
// library would hide the library's threads waiting for its lock: the
// watched waits are polled in sleeps.
class AsleepWatch {
public:
    explicit AsleepWatch(std::function<bool()> counting = {})
        : counting_(std::move(counting)), thread_([this] { Run(); }) {}
    ~AsleepWatch() {
        quit_ = true;
        thread_.join();
    }
    long looks() const { return looks_; }
    long all_asleep() const { return all_asleep_; }

private:
    // 'S' is an interruptible sleep; a thread in a disk write ('D') works.
    // A thread gone between the listing and the read counts as asleep.
    static bool Asleep(const std::string& task) {
        char buf[512];
        const int fd = open(("/proc/self/task/" + task + "/stat").c_str(), O_RDONLY);
        if (fd < 0) return true;
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        const std::string stat(buf, n > 0 ? size_t(n) : 0);
        const size_t name_end = stat.rfind(')');
        return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'S';
    }
    void Run() {
        const std::string self = std::to_string(long(syscall(SYS_gettid)));
        while (!quit_) {
            if (counting_ && !counting_()) {
                std::this_thread::yield();
                continue;
            }
            DIR* tasks = opendir("/proc/self/task");
            if (!tasks) return;
            bool all = true;
            while (dirent* e = readdir(tasks)) {
                if (e->d_name[0] == '.' || self == e->d_name) continue;
                if (!Asleep(e->d_name)) {
                    all = false;
                    break;
                }
            }
            closedir(tasks);
            ++looks_;
            all_asleep_ += all;
        }
    }

    std::function<bool()> counting_;
    std::atomic<bool> quit_{false};
    std::atomic<long> looks_{0}, all_asleep_{0};
    std::thread thread_;
};

}  // namespace varnek::test
