#pragma once

// For code built twice, for any x86-64 processor and for AVX2 (a target attribute chosen by
// the processor at run time): what each build's function calls is inlined into it, so that it
// is compiled for that build's instructions too.
#define PARVEL_INLINE inline __attribute__((always_inline))
