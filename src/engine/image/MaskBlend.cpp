/*
 * Blends a row of straight-alpha RGBA pixels over a solid fill, weighted by a float mask. blendRow
 * hands the row to blendVector, which works in blocks of sixteen and returns how many pixels it
 * finished; blendPixel does the remainder, or the whole row where there is no 128-bit SIMD. Both
 * paths use the same formula and zero a pixel whose alpha rounds to 0, so a change to one belongs
 * in the other too.
 */
#include "MaskBlend.h"

#include <cmath>
#include <opencv2/core/hal/intrin.hpp>

// With p = m * source alpha and q = (1 - m) * fill alpha, the premultiplied blend has alpha
// p + q and straight colour (p * source + q * fill) / (p + q) = source + (fill - source) * t,
// t = q / (p + q). A transparent fill makes q = 0: the source colour stays exactly as it was.

namespace {

float clampUnit(float m) {
    return m > 0 ? (m < 1 ? m : 1) : 0;
} // NaN becomes 0

// With source alpha and fill alpha 255 and m = 0.25, p = 63.75 and q = 191.25, so t = 0.75 and a
// channel of 100 over a fill of 200 becomes 175.
void blendPixel(const std::uint8_t* s, float m, std::uint8_t* o, const BlendFill& fill) {
    m = clampUnit(m);
    const float p = m * s[3];
    const float q = (1 - m) * fill.a;
    const float alpha = p + q;
    const long rounded = std::lrint(alpha);
    // Leaving here also keeps a zero alpha out of the division below.
    if (rounded == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        return;
    }
    const float t = q / alpha;
    o[0] = std::uint8_t(std::lrint(s[0] + (fill.r - s[0]) * t));
    o[1] = std::uint8_t(std::lrint(s[1] + (fill.g - s[1]) * t));
    o[2] = std::uint8_t(std::lrint(s[2] + (fill.b - s[2]) * t));
    o[3] = std::uint8_t(rounded);
}

#if CV_SIMD128

using namespace cv;

void toFloats(const v_uint8x16& v, v_float32x4* f) {
    v_uint16x8 lo, hi;
    v_expand(v, lo, hi);
    v_uint32x4 a, b, c, d;
    v_expand(lo, a, b);
    v_expand(hi, c, d);
    // The conversion takes signed lanes; bytes widened to 32 bits never reach the sign bit.
    f[0] = v_cvt_f32(v_reinterpret_as_s32(a));
    f[1] = v_cvt_f32(v_reinterpret_as_s32(b));
    f[2] = v_cvt_f32(v_reinterpret_as_s32(c));
    f[3] = v_cvt_f32(v_reinterpret_as_s32(d));
}

v_uint8x16 toBytes(const v_float32x4* f) {
    // Both packs saturate, and lo before hi keeps the pixels in order.
    const v_int16x8 lo = v_pack(v_round(f[0]), v_round(f[1]));
    const v_int16x8 hi = v_pack(v_round(f[2]), v_round(f[3]));
    return v_pack_u(lo, hi);
}

// Sixteen pixels at a time. A clear fill only scales alpha, which skips the division.
template <bool Clear>
int blendVector(const uchar* s, const float* mask, uchar* o, int width, const BlendFill& fill) {
    const v_float32x4 zero = v_setzero_f32(), one = v_setall_f32(1.0f);
    const v_float32x4 fr = v_setall_f32(fill.r), fg = v_setall_f32(fill.g),
                      fb = v_setall_f32(fill.b), fa = v_setall_f32(fill.a);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        v_uint8x16 r, g, b, a;
        v_load_deinterleave(s + 4 * x, r, g, b, a);
        v_float32x4 af[4], outA[4];
        toFloats(a, af);
        if constexpr (Clear) {
            for (int i = 0; i < 4; ++i)
                outA[i] = v_min(v_max(v_load(mask + x + 4 * i), zero), one) * af[i];
        } else {
            v_float32x4 rf[4], gf[4], bf[4];
            toFloats(r, rf);
            toFloats(g, gf);
            toFloats(b, bf);
            for (int i = 0; i < 4; ++i) {
                const v_float32x4 m = v_min(v_max(v_load(mask + x + 4 * i), zero), one);
                const v_float32x4 q = (one - m) * fa;
                outA[i] = m * af[i] + q;
                // Where alpha is 0 the quotient is meaningless, so the select puts 0 in its place.
                const v_float32x4 t = v_select(outA[i] > zero, q / outA[i], zero);
                rf[i] = rf[i] + (fr - rf[i]) * t;
                gf[i] = gf[i] + (fg - gf[i]) * t;
                bf[i] = bf[i] + (fb - bf[i]) * t;
            }
            r = toBytes(rf);
            g = toBytes(gf);
            b = toBytes(bf);
        }
        a = toBytes(outA);
        // Bytes of all ones where the rounded alpha is not 0; ANDing with them clears the colour
        // elsewhere.
        const v_uint8x16 keep = ~(a == v_setzero_u8());
        v_store_interleave(o + 4 * x, r & keep, g & keep, b & keep, a);
    }
    return x;
}

#endif

} // namespace

void blendRow(const std::uint8_t* source, const float* mask, std::uint8_t* out, int width,
              const BlendFill& fill) {
    int x = 0;
#if CV_SIMD128
    // The fill is tested once per row, not per pixel. For a width of 35 this returns 32 and the
    // loop below blends the last 3.
    x = fill.a > 0 ? blendVector<false>(source, mask, out, width, fill)
                   : blendVector<true>(source, mask, out, width, fill);
#endif
    for (; x < width; ++x)
        blendPixel(source + 4 * x, mask[x], out + 4 * x, fill);
}
