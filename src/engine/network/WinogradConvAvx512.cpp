// The AVX-512 path of WinogradConv: 16 channels per vector. Compiled with -mavx512f and only
// called where oneDNN reports AVX-512.
#include "WinogradTask.h"

#include <immintrin.h>

namespace winograd {
namespace {

// Gives Task 16 floats per vector, so kWide is 32. The overloads on unsigned short let the same
// Task code read and write bf16, picked by the buffers' element type.
struct Avx512 {
    using T = __m512;
    static constexpr int kLanes = 16;
    static T load(const float* p) { return _mm512_load_ps(p); }
    static T loadu(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, T v) { _mm512_store_ps(p, v); }
    static void storeu(float* p, T v) { _mm512_storeu_ps(p, v); }
    static T zero() { return _mm512_setzero_ps(); }
    static T set1(float f) { return _mm512_set1_ps(f); }
    static T broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static T add(T a, T b) { return _mm512_add_ps(a, b); }
    static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
    static T max(T a, T b) { return _mm512_max_ps(a, b); }
    static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    static T fnmadd(T a, T b, T c) { return _mm512_fnmadd_ps(a, b, c); }
    // bf16 is the upper half of an fp32: widened exactly, narrowed rounding to nearest even.
    static T load(const unsigned short* p) {
        // Zero-extended and moved to the upper half, 0x3f80 becomes 0x3f800000, which is 1.0f.
        const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
    static void store(unsigned short* p, T v) {
        const __m512i x = _mm512_castps_si512(v);
        // The lowest bit that is kept, which decides ties.
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(1));
        // Carries into the upper half when the lower half is above 0x8000, or equal to it with the
        // kept bit odd: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82.
        const __m512i rounded =
            _mm512_add_epi32(x, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff)));
        // The logical shift leaves at most 0xffff in each lane, so narrowing to 16 bits loses
        // nothing. p must be 32-byte aligned.
        _mm256_store_si256(reinterpret_cast<__m256i*>(p),
                           _mm512_cvtepi32_epi16(_mm512_srli_epi32(rounded, 16)));
    }
};

} // namespace

void avx512::runTask(const Plan& plan, const float* weights, const float* bias, const Io& io,
                     float* scratch, int firstTile, int tiles, int firstOutput, int outputs) {
    // Only the activations change type; weights, bias and scratch stay float. Twelve rows by two
    // vectors take 24 accumulators, 27 of the 32 zmm registers with the weights and broadcast.
    if (plan.bf16)
        Task<Avx512>::run<kRows>(plan, weights, bias, typed<unsigned short>(io), scratch, firstTile,
                                 tiles, firstOutput, outputs);
    else
        Task<Avx512>::run<kRows>(plan, weights, bias, typed<float>(io), scratch, firstTile, tiles,
                                 firstOutput, outputs);
}

int avx512::phaseItems(const Plan& plan, int phase) {
    // The count depends on tiles and blocks, not on the element type: 3 output blocks make 2
    // column blocks, so phase 1 has 24 items.
    return Task<Avx512>::phaseItems(plan, phase);
}

void avx512::runPhase(int phase, const Plan& plan, const float* weights, const float* bias,
                      const Io& io, float* shared, float* own, int first, int last) {
    if (plan.bf16)
        Task<Avx512>::runPhase<kRows>(phase, plan, weights, bias, typed<unsigned short>(io), shared,
                                      own, first, last);
    else
        Task<Avx512>::runPhase<kRows>(phase, plan, weights, bias, typed<float>(io), shared, own,
                                      first, last);
}

} // namespace winograd
