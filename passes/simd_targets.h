// Compiles the vector source named by SIMD_KERNELS once for each level of
// simd.h, in a namespace of the level's name (sse2, avx2, avx512), the
// last two under a target of their instructions. Inside, SIMD_WIDTH is the
// vector's size in bytes (16, 32, 64) and SIMD_LEVEL the level (lanes.h,
// included by the source, gives its vector operations). Included, after every header
// the source needs, by each file whose passes have vector forms; no
// include guard, by design.
//
// The source must define no lambdas: neither target pragma reaches them.
#if !GRAY_SIMD
#error "simd_targets.h is for x86-64 builds with vector forms"
#endif
#ifndef SIMD_KERNELS
#error "SIMD_KERNELS names the source to compile for each level"
#endif

// GCC 12 warns of the AVX-512 intrinsics' own undefined vectors (`__Y =
// __Y`, its bug 105593) once they are inlined under a target pragma.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define SIMD_WIDTH 16
#define SIMD_LEVEL simd_level::sse2
namespace sse2 {
#include SIMD_KERNELS
}  // namespace sse2
#undef SIMD_WIDTH
#undef SIMD_LEVEL

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define SIMD_WIDTH 32
#define SIMD_LEVEL simd_level::avx2
namespace avx2 {
#include SIMD_KERNELS
}  // namespace avx2
#undef SIMD_WIDTH
#undef SIMD_LEVEL
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// GCC would otherwise keep its own loops to 256-bit vectors.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")
#endif
#define SIMD_WIDTH 64
#define SIMD_LEVEL simd_level::avx512
namespace avx512 {
#include SIMD_KERNELS
}  // namespace avx512
#undef SIMD_WIDTH
#undef SIMD_LEVEL
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
