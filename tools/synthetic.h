// The built-in test source: pictures with a moving pattern, a running clock
// and the frame number, a 1 kHz tone that beeps each second, and for --mic a
// voice-like signal.
#pragma once

#include <cstdint>
#include <vector>

namespace varnek_encode {

class SyntheticPicture {
public:
    SyntheticPicture(int width, int height);
    // Draws picture number frame, captured at clock_ms, as BGRA.
    void Draw(int64_t frame, int64_t clock_ms);
    const uint8_t* data() const { return pixels_.data(); }
    uint8_t* data() { return pixels_.data(); }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }
    int size() const { return static_cast<int>(pixels_.size()); }

private:
    void FillRect(int x, int y, int w, int h, uint32_t bgra);
    void DrawText(const char* text, int x, int y, int scale, uint32_t bgra);

    int width_, height_;
    std::vector<uint8_t> pixels_;
    std::vector<uint32_t> row_;  // one row of the scrolling bars
};

constexpr int kToneHz = 1000;
constexpr int kBeepMs = 100;  // the loud part at the start of every second

constexpr int kVoiceHz = 140;      // the --mic signal's fundamental
constexpr int kSyllablesPerS = 4;  // and its loudness swells

// Interleaved S16 PCM of a voice-like test signal for a microphone track: a
// 140 Hz tone rich in harmonics, swelling and fading four times a second as
// syllables do, for frames sample frames from sample number first on.
void FillVoice(int16_t* out, int frames, int channels, int rate, int64_t first);

// Interleaved S16 PCM of the tone for frames sample frames from sample
// number first on.
void FillTone(int16_t* out, int frames, int channels, int rate, int64_t first);

}  // namespace varnek_encode
