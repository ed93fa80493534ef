/*
 * Renders test pictures and test sound from nothing but a frame number, a clock value or a sample
 * number, so the same arguments give the same output. Draw paints back to front over the whole
 * pixel buffer: scrolling bars, a bouncing square, the frame number as blocks on a band, then the
 * text panel. Since the bars cover every pixel, nothing of the previous picture survives. The
 * shapes and text go through FillRect, which does the clipping. The two sound functions keep no
 * state, so a caller gets a continuous signal by passing the next sample number as first.
 */
#include "synthetic.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame_code.h"

namespace varnek_encode {

namespace {

// 5 x 7 glyphs, one byte per row, bit 4 leftmost.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const Glyph* FindGlyph(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

constexpr uint32_t kWhite = 0xFFFFFFFFu;  // bytes B, G, R, A as one little-endian word
constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kGrey = 0xFF808080u;

// Nothing is clamped: each channel must lie in 0 to 255, or its bits spill into the neighbouring
// one.
uint32_t Bgra(int r, int g, int b) {
    return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

}  // namespace

SyntheticPicture::SyntheticPicture(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4), row_(width) {}

void SyntheticPicture::FillRect(int x, int y, int w, int h, uint32_t bgra) {
    // The width shrinks before x is reset, since it needs the old x: x = -3, w = 10 becomes x = 0,
    // w = 7.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > width_) w = width_ - x;
    if (y + h > height_) h = height_ - y;
    // A rectangle wholly outside the picture ends up here with a zero or negative size.
    if (w <= 0 || h <= 0) return;
    for (int j = y; j < y + h; ++j) {
        auto* p = reinterpret_cast<uint32_t*>(pixels_.data() + (static_cast<size_t>(j) * width_ + x) * 4);
        for (int i = 0; i < w; ++i) p[i] = bgra;
    }
}

// Each cell is six units wide, five for the glyph and one blank. A character without a glyph still
// advances x and leaves a gap.
void SyntheticPicture::DrawText(const char* text, int x, int y, int scale, uint32_t bgra) {
    for (; *text; ++text, x += 6 * scale) {
        const Glyph* g = FindGlyph(*text);
        if (!g) continue;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (g->rows[r] & (0x10 >> c)) FillRect(x + c * scale, y + r * scale, scale, scale, bgra);
    }
}

void SyntheticPicture::Draw(int64_t frame, int64_t clock_ms) {
    // Colour bars that scroll by a few pixels per picture, so that motion
    // and dropped or repeated pictures are visible.
    const int shift = static_cast<int>((frame * 4) % width_);
    // At least 1, because the loop below divides by it.
    const int bar = width_ / 8 > 0 ? width_ / 8 : 1;
    for (int x = 0; x < width_; ++x) {
        const int k = ((x + shift) / bar) % 8;
        const int ramp = (x + shift) % bar * 160 / bar;
        row_[x] = Bgra(k & 1 ? 220 : ramp / 2, k & 2 ? 200 : ramp / 3, k & 4 ? 230 : 60 + ramp / 4);
    }
    // The bars don't vary vertically, so one computed row is copied to all.
    for (int y = 0; y < height_; ++y)
        std::memcpy(pixels_.data() + static_cast<size_t>(y) * width_ * 4, row_.data(), static_cast<size_t>(width_) * 4);

    // A square bouncing across the lower half.
    const int band = FrameCodeBandHeight(height_);
    const int side = height_ / 6 > 4 ? height_ / 6 : 4;
    const int span = width_ - side;
    // A triangle wave: at 1280 x 720 side is 120 and span 1160, so frame 200 gives pos 1200 and sx
    // 2320 - 1200 = 1120, on the way back. The fallback to 1 avoids a modulus of zero.
    const int64_t pos = (frame * 6) % (2 * static_cast<int64_t>(span > 0 ? span : 1));
    const int sx = static_cast<int>(pos < span ? pos : 2 * span - pos);
    FillRect(sx, height_ - side - height_ / 12, side, side, kWhite);

    // The frame number as blocks, on a grey band, where readers look for it.
    FillRect(0, 0, width_, band, kGrey);
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        const CodeRect r = FrameCodeBlock(width_, height_, bit);
        // Block 0 carries the highest bit; a frame number too large for kFrameCodeBits keeps its
        // low bits only.
        const bool one = (static_cast<uint64_t>(frame) >> (kFrameCodeBits - 1 - bit)) & 1u;
        FillRect(r.x, r.y, r.w, r.h, one ? kWhite : kBlack);
    }

    // The clock and the frame number as text, on a dark panel.
    char clock[32], number[32];
    const int64_t ms = clock_ms < 0 ? 0 : clock_ms;
    // 3723004 ms reads 01:02:03.004. Hours wrap at 100, which holds the text to 12 characters,
    // within the panel's 13 cells.
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000 % 100),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    std::snprintf(number, sizeof number, "#%06lld", static_cast<long long>(frame));
    int scale = height_ / 90;
    if (scale < 1) scale = 1;
    const int line = 9 * scale;
    const int tx = width_ / 16, ty = band + height_ / 16;
    FillRect(tx - scale * 2, ty - scale * 2, 13 * 6 * scale + scale * 4, 2 * line + scale * 3, kBlack);
    DrawText(clock, tx, ty, scale, kWhite);
    DrawText(number, tx, ty + line, scale, kWhite);
}

void FillTone(int16_t* out, int frames, int channels, int rate, int64_t first) {
    const double step = 2.0 * M_PI * kToneHz / rate;
    const int64_t beep = static_cast<int64_t>(rate) * kBeepMs / 1000;
    for (int i = 0; i < frames; ++i) {
        const int64_t n = first + i;
        // At 48000 Hz the first 4800 samples of each second are loud.
        const double level = n % rate < beep ? 0.5 : 0.05;
        // The phase is reduced per period so that hours of tone stay exact.
        const double v = level * std::sin(step * static_cast<double>(n % rate));
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = s;
    }
}

void FillVoice(int16_t* out, int frames, int channels, int rate, int64_t first) {
    for (int i = 0; i < frames; ++i) {
        // Whole numbers of periods in a second: the phase is reduced per second.
        const double t = static_cast<double>((first + i) % rate) / rate;
        double v = 0;
        // The weights 1/h sum to about 2.72, so with the factor 0.2 the peak stays below 0.55 of
        // full scale and fits 16 bits.
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * kVoiceHz * h * t) / h;
        // Squaring makes both half-waves positive swells, and the value is zero where t wraps, so
        // seconds join smoothly.
        const double swell = std::sin(M_PI * kSyllablesPerS * t);
        const auto s = static_cast<int16_t>(std::lround(0.2 * swell * swell * v * 32767.0));
        for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = s;
    }
}

}  // namespace varnek_encode
