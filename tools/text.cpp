/*
 * Decodes UTF-8 one code point at a time and stores each as one or two UTF-16 units. It stops with
 * false at the first malformed sequence or when out is full; units already written then stay there
 * without a closing zero, so out is a complete string only after true.
 */
#include "text.h"

namespace varnek_encode {

bool Utf8ToUtf16(const std::string& text, uint16_t* out, size_t units) {
    // Zero must be ruled out first, as units - 1 below would wrap to a huge value.
    if (units == 0) return false;
    size_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t len = text.size();
    for (size_t i = 0; i < len;) {
        uint32_t cp;
        int extra;
        const unsigned char b = s[i];
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(extra) >= len) return false;  // cut short
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 gives 3, then 0xE9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not text.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += 1 + extra;
        if (cp >= 0x10000) {
            if (n + 2 > units - 1) return false;
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out[n++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            out[n++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            if (n + 1 > units - 1) return false;
            out[n++] = static_cast<uint16_t>(cp);
        }
    }
    out[n] = 0;
    return true;
}

}  // namespace varnek_encode
