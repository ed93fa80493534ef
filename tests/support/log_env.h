// A private temporary directory that TMPDIR and the settings file path point
// at for the life of a test, with the debug log state reset around it.
#pragma once

#include <string>

namespace varnek::testing {

class LogTestEnv {
public:
    LogTestEnv();
    ~LogTestEnv();
    LogTestEnv(const LogTestEnv&) = delete;
    LogTestEnv& operator=(const LogTestEnv&) = delete;

    const std::string& dir() const { return dir_; }
    std::string log_path() const { return dir_ + "/VarnekImp.log"; }
    const std::string& settings_path() const { return settings_path_; }

    // Writes the settings file with the debug switch at `value` (any text).
    void SetSwitch(const std::string& value) const;
    void WriteSettings(const std::string& content) const;

private:
    std::string dir_;
    std::string settings_path_;
    std::string old_tmpdir_;
    std::string old_settings_;
    bool had_tmpdir_ = false;
    bool had_settings_ = false;
};

// Whole contents of a file; empty when it cannot be read.
std::string ReadAllBytes(const std::string& path);
void WriteAllBytes(const std::string& path, const std::string& content);
bool PathExists(const std::string& path);

}  // namespace varnek::testing
