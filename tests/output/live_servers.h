// Real servers on the loopback for the live-output tests, started, paused
// and killed by the tests: nginx with its RTMP module, recording what it
// receives, and FFmpeg's own SRT listener writing what it receives to a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnek::live_test {

namespace fs = std::filesystem;

inline std::string FindProgram(const char* name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// A port the system gives out now (TCP or UDP), free for the server to take.
inline int FreePort(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool TcpAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline bool UdpTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return taken;
}

// Polls with a generous limit: the servers start in milliseconds when idle.
inline bool WaitFor(const std::function<bool()>& ready, int limit_ms = 20000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test process that dies (a sanitizer's halt, a timeout's kill)
        // takes its server with it instead of leaving it running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The modules directory nginx was built with, from its -V output.
inline std::string NginxModulesDir(const std::string& nginx) {
    const std::string cmd = nginx + " -V 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    const size_t at = out.find("--modules-path=");
    if (at == std::string::npos) return "";
    const size_t end = out.find_first_of(" \n", at);
    return out.substr(at + 15, end - at - 15);
}

// nginx in the foreground, one process, everything in its own directory.
class RtmpServer {
public:
    static std::string Binary() { return FindProgram("nginx"); }
    static std::string Module() {
        const std::string nginx = Binary();
        if (nginx.empty()) return "";
        const std::string so = NginxModulesDir(nginx) + "/ngx_rtmp_module.so";
        return access(so.c_str(), R_OK) == 0 ? so : "";
    }

    // A directory of its own each time, also when a test runs again.
    explicit RtmpServer(const std::string& name) : dir_(::testing::TempDir() + name + "-rtmp-" + NextRun()) {
        fs::create_directories(dir_ + "/rec");
        port_ = FreePort(SOCK_STREAM);
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "load_module " << Module() << ";\n"
             << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "rtmp { server { listen 127.0.0.1:" << port_ << ";\n"
             << "  application live { live on; record all; record_unique on; record_path " << dir_ << "/rec; } } }\n";
    }
    ~RtmpServer() { Kill(); }

    bool Start() {
        pid_ = Spawn({Binary(), "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"}, dir_ + "/out.log");
        return WaitFor([&] { return Exited() || TcpAccepts(port_); }) && pid_ > 0;
    }
    // Gone at once, connections reset, the recording as far as it got.
    void Kill() { Signal(SIGKILL, true); }
    // Closes its connections and recordings first.
    void Stop() { Signal(SIGQUIT, true); }
    void Pause() { Signal(SIGSTOP, false); }
    void Resume() { Signal(SIGCONT, false); }

    std::string Url(const std::string& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
    }
    // The recordings of one stream, oldest first.
    std::vector<std::string> Recordings(const std::string& stream) const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir_ + "/rec"))
            if (e.path().filename().string().rfind(stream + "-", 0) == 0) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }

private:
    static std::string NextRun() {
        static int runs = 0;
        return std::to_string(++runs);
    }
    bool Exited() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return pid_ <= 0;
    }
    void Signal(int sig, bool wait) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        if (!wait) return;
        if (sig != SIGKILL && !WaitFor([&] { return Exited(); }, 10000)) kill(pid_, SIGKILL);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// FFmpeg's own SRT listener, copying what it receives into an MPEG-TS file.
class SrtServer {
public:
    static bool Available() {
        const std::string ffmpeg = FindProgram("ffmpeg");
        if (ffmpeg.empty()) return false;
        FILE* p = popen((ffmpeg + " -hide_banner -protocols 2>/dev/null").c_str(), "r");
        std::string out;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out.find("  srt\n") != std::string::npos;
    }
    explicit SrtServer(const std::string& name)
        : file_(::testing::TempDir() + name + "-srt-" + std::to_string(getpid()) + "-" + std::to_string(++runs_) + ".ts") {
        port_ = FreePort(SOCK_DGRAM);
    }
    ~SrtServer() { Stop(); }
    bool Start() {
        const std::string in = "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener";
        pid_ = Spawn({FindProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-c",
                      "copy", "-f", "mpegts", file_},
                     file_ + ".log");
        return WaitFor([&] { return UdpTaken(port_); });
    }
    // Waits for the listener to end with its caller's end, then for sure.
    void Stop() {
        if (pid_ <= 0) return;
        if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
            kill(pid_, SIGINT);
            if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = -1;
    }
    std::string Url() const { return "srt://127.0.0.1:" + std::to_string(port_); }
    const std::string& File() const { return file_; }

private:
    static inline int runs_ = 0;
    std::string file_;
    int port_ = 0;
    pid_t pid_ = -1;
};

#define REQUIRE_RTMP_SERVER()                                                                      \
    do {                                                                                           \
        if (RtmpServer::Binary().empty() || RtmpServer::Module().empty())                          \
            GTEST_SKIP() << "nginx with its RTMP module is not installed (scripts/setup.sh installs them)"; \
    } while (0)

}  // namespace varnek::live_test
