#include "platform/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnek {

namespace {

const char* SettingsPath() {
    // A set-user-id host must not be steered to another file.
    const char* p = secure_getenv(kSettingsFileEnv);
    return (p && *p) ? p : kDefaultSettingsFile;
}

void Trim(const char*& b, const char*& e) {
    while (b < e && isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
}

bool EqualsNoCase(const char* b, const char* e, const char* s) {
    const size_t n = strlen(s);
    return static_cast<size_t>(e - b) == n && strncasecmp(b, s, n) == 0;
}

// Hands out the file line by line through a fixed buffer. A line that does
// not fit, or that the byte limit cuts off, comes back flagged as too long
// so that a shortened "wind=12" can never read as "wind=1".
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    bool Next(char* line, size_t cap, bool* too_long) {
        size_t n = 0;
        bool any = false;
        *too_long = false;
        for (;;) {
            if (pos_ == len_ && !Fill()) {
                if (cut_) *too_long = true;
                break;
            }
            any = true;
            const char c = chunk_[pos_++];
            if (c == '\n') break;
            if (n + 1 < cap)
                line[n++] = c;
            else
                *too_long = true;
        }
        line[n] = '\0';
        return any;
    }

private:
    bool Fill() {
        if (total_ >= static_cast<size_t>(kSettingsMaxBytes)) {
            cut_ = true;
            return false;
        }
        size_t want = sizeof chunk_;
        if (want > kSettingsMaxBytes - total_) want = kSettingsMaxBytes - total_;
        ssize_t r;
        do {
            r = read(fd_, chunk_, want);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(r);
        total_ += len_;
        return true;
    }

    int fd_;
    char chunk_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
    size_t total_ = 0;
    bool cut_ = false;
};

}  // namespace

bool ParseSettingU32(const char* s, uint32_t* value) {
    if (!s) return false;
    const bool negative = *s == '-';
    if (negative) ++s;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s) return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (d >= base) return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return false;
    }
    if (negative) {
        if (v > 0x80000000ull) return false;
        *value = static_cast<uint32_t>(0u - static_cast<uint32_t>(v));
    } else {
        *value = static_cast<uint32_t>(v);
    }
    return true;
}

bool ReadSettingU32(const char* key, const char* name, uint32_t* value) {
    const char* path = SettingsPath();
    struct stat st;
    // Every trace asks while the switch is off, and the file is mostly
    // missing: a failed stat costs a host's push about a third less than a
    // failed open, and only a regular file is worth opening.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Non-blocking so that a FIFO put at the path after the stat cannot hang
    // a trace.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }

    LineReader reader(fd);
    char line[kSettingsMaxLine + 1];
    bool too_long = false;
    bool in_key = false;
    bool found = false;
    uint32_t result = 0;
    while (reader.Next(line, sizeof line, &too_long)) {
        if (too_long) continue;
        const char* b = line;
        const char* e = line + strlen(line);
        Trim(b, e);
        if (b == e || *b == ';' || *b == '#') continue;
        if (*b == '[') {
            if (e[-1] != ']') {
                in_key = false;
                continue;
            }
            const char* kb = b + 1;
            const char* ke = e - 1;
            Trim(kb, ke);
            in_key = EqualsNoCase(kb, ke, key);
            continue;
        }
        if (!in_key) continue;
        const char* eq = static_cast<const char*>(memchr(b, '=', e - b));
        if (!eq) continue;
        const char* nb = b;
        const char* ne = eq;
        Trim(nb, ne);
        if (!EqualsNoCase(nb, ne, name)) continue;
        const char* vb = eq + 1;
        const char* ve = e;
        Trim(vb, ve);
        char text[kSettingsMaxLine + 1];
        memcpy(text, vb, ve - vb);
        text[ve - vb] = '\0';
        found = ParseSettingU32(text, &result);
    }
    close(fd);
    if (found) *value = result;
    return found;
}

}  // namespace varnek
