// The AVX-512 path of WinogradConv: 16 channels per vector. Compiled with -mavx512f and only
// called where oneDNN reports AVX-512.
#include "WinogradTask.h"

#include <immintrin.h>

namespace winograd {
namespace {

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
};

} // namespace

void avx512::runTask(const Plan& plan, const float* weights, const float* bias, const float* src,
                     const float* residual, float* dst, float* scratch, int firstTile, int tiles,
                     int firstOutput, int outputs) {
    Task<Avx512>::run<kRows>(plan, weights, bias, src, residual, dst, scratch, firstTile, tiles,
                             firstOutput, outputs);
}

} // namespace winograd
