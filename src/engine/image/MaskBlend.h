#pragma once

#include <cstdint>

// A solid colour behind the subject: straight alpha, each component 0..255. All zero is a
// transparent background.
struct BlendFill {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
};

// One row of m * source + (1 - m) * fill on premultiplied values, returned to straight
// alpha. source and out are RGBA8888 with straight alpha; each m is clamped to [0, 1]. A
// pixel whose alpha rounds to 0 comes out all zero, so transparent areas compress well.
void blendRow(const std::uint8_t* source, const float* mask, std::uint8_t* out, int width,
              const BlendFill& fill);
