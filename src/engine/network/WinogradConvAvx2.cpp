// The AVX2 path of WinogradConv: 8 channels per vector. Compiled with -mavx2 -mfma and only
// called where oneDNN reports AVX2 or better.
#include "WinogradTask.h"

#include <immintrin.h>

namespace winograd {
namespace {

// Gives Task eight floats per vector, so a full column block (kWide) is 16 outputs.
struct Avx2 {
    using T = __m256;
    static constexpr int kLanes = 8;
    // Needs p 32-byte aligned, or the load may fault. Task reads activations and packed weights
    // this way, the bias and products through loadu.
    static T load(const float* p) { return _mm256_load_ps(p); }
    static T loadu(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_store_ps(p, v); }
    static void storeu(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T zero() { return _mm256_setzero_ps(); }
    static T set1(float f) { return _mm256_set1_ps(f); }
    static T broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static T add(T a, T b) { return _mm256_add_ps(a, b); }
    static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    // Where either operand is NaN the instruction returns b, so the Relu's max(value, zero) turns
    // NaN into 0.
    static T max(T a, T b) { return _mm256_max_ps(a, b); }
    static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static T fnmadd(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }
};

} // namespace

// fp32 only: bf16 activations come with AVX-512.
void avx2::runTask(const Plan& plan, const float* weights, const float* bias, const Io& io,
                   float* scratch, int firstTile, int tiles, int firstOutput, int outputs) {
    // Six rows by two vectors take 12 accumulators; with two weight vectors and one broadcast that
    // is 15 of the 16 ymm registers.
    Task<Avx2>::run<kRows>(plan, weights, bias, typed<float>(io), scratch, firstTile, tiles,
                           firstOutput, outputs);
}

int avx2::phaseItems(const Plan& plan, int phase) {
    return Task<Avx2>::phaseItems(plan, phase);
}

void avx2::runPhase(int phase, const Plan& plan, const float* weights, const float* bias,
                    const Io& io, float* shared, float* own, int first, int last) {
    // Phases 0 and 1 leave their results in `shared` for the next one; `own` is written in phase 1
    // only.
    Task<Avx2>::runPhase<kRows>(phase, plan, weights, bias, typed<float>(io), shared, own, first,
                                last);
}

} // namespace winograd
