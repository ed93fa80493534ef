#include "support/log_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "log/debug_log.h"
#include "platform/debug_output.h"
#include "platform/settings.h"

namespace varnek::testing {

namespace {

void Remember(const char* name, std::string* value, bool* had) {
    const char* v = getenv(name);
    *had = v != nullptr;
    if (v) *value = v;
}

void Restore(const char* name, const std::string& value, bool had) {
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

// The suite traces a great deal; keep it out of the system log unless the
// person running it asks for a destination.
const bool g_quiet_debug_output = setenv(kDebugOutputEnv, "none", 0) == 0;

}  // namespace

LogTestEnv::LogTestEnv() {
    Remember("TMPDIR", &old_tmpdir_, &had_tmpdir_);
    Remember(kSettingsFileEnv, &old_settings_, &had_settings_);
    char tmpl[] = "/tmp/varnek-log-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    settings_path_ = dir_ + "/settings.ini";
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv(kSettingsFileEnv, settings_path_.c_str(), 1);
    ResetDebugLogForTesting();
}

LogTestEnv::~LogTestEnv() {
    ResetDebugLogForTesting();
    Restore("TMPDIR", old_tmpdir_, had_tmpdir_);
    Restore(kSettingsFileEnv, old_settings_, had_settings_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void LogTestEnv::SetSwitch(const std::string& value) const {
    WriteSettings("[SOFTWARE\\BRENVIK\\Debug]\nwind=" + value + "\n");
}

void LogTestEnv::WriteSettings(const std::string& content) const {
    WriteAllBytes(settings_path_, content);
}

std::string ReadAllBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAllBytes(const std::string& path, const std::string& content) {
    // Through a new file and a rename, as an editor would, so that a reader
    // never sees half a file.
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::rename(tmp, path);
}

bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace varnek::testing
