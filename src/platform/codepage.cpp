/*
 * Turns 8-bit text and UTF-16 units into UTF-8 along two separate paths. AnsiToUtf8 asks the
 * locale for its character set, lets EightBitToUtf8 build the whole result in a string, and only
 * then measures it against the caller's buffer. Utf16ToUtf8 decodes by hand and encodes each code
 * point through AppendUtf8.
 */
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace varnek {

namespace {

// Sets whose 8-bit text is taken as UTF-8 already: UTF-8 itself and the C
// locale's ASCII, where bytes above 0x7F carry no meaning of their own.
bool PassesUnchanged(const char* charset) {
    return !charset || !*charset || strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "UTF8") == 0 ||
           strcasecmp(charset, "ANSI_X3.4-1968") == 0 || strcasecmp(charset, "ASCII") == 0 ||
           strcasecmp(charset, "US-ASCII") == 0;
}

// Picks the sequence length from the size of cp, then emits six bits per continuation byte: 0x20AC
// gives E2 82 AC. Surrogates are not tested here; Utf16ToUtf8 replaces them beforehand.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool EightBitToUtf8(const char* text, const char* charset, std::string* out) {
    // Cleared first, so each false return leaves *out empty.
    out->clear();
    if (!text) return false;
    if (PassesUnchanged(charset)) {
        out->assign(text);
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    size_t in_left = strlen(text);
    char* in = const_cast<char*>(text);
    // One 8-bit character never takes more than 4 UTF-8 bytes.
    std::string buf(in_left * 4 + 4, '\0');
    char* dst = &buf[0];
    size_t out_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return false;
    // out_left is what iconv did not use; cutting it removes the zero padding.
    buf.resize(buf.size() - out_left);
    *out = std::move(buf);
    return true;
}

int32_t AnsiToUtf8(const char* text, char* out, int32_t* size) {
    std::string utf8;
    if (!EightBitToUtf8(text, nl_langinfo(CODESET), &utf8)) {
        *size = 0;
        return 0;
    }
    const size_t needed = utf8.size() + 1;
    // The sign is tested before the cast, which would turn -1 into a huge size that passes.
    if (*size < 0 || static_cast<size_t>(*size) < needed) {
        *size = static_cast<int32_t>(needed);
        return 0;
    }
    memcpy(out, utf8.c_str(), needed);
    return static_cast<int32_t>(needed);
}

std::string Utf16ToUtf8(const uint16_t* units, size_t max_units) {
    std::string out;
    for (size_t i = 0; i < max_units && units[i] != 0; ++i) {
        uint32_t u = units[i];
        // The bound is checked before units[i + 1] is read. D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < max_units && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // Skips the low half, already consumed with its partner.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(&out, 0xFFFD);
        } else {
            AppendUtf8(&out, u);
        }
    }
    return out;
}

}  // namespace varnek
