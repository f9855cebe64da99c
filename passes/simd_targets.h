// Compiles the vector source named by SIMD_KERNELS once for each level of
// simd.h, in a namespace of the level's name (sse2, avx2, avx512), the
// last two under a target of their instructions (simd_target.h, once a
// level). Inside, SIMD_WIDTH is the vector's size in bytes (16, 32, 64)
// and SIMD_LEVEL the level (lanes.h, included by the source, gives its
// vector operations). Included, after every header the source needs, by
// each file whose passes have vector forms; no include guard, by design.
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

#define SIMD_PRAGMA(text) _Pragma(SIMD_TEXT(text))
#define SIMD_TEXT(text) #text

#define SIMD_NAMESPACE sse2
#define SIMD_WIDTH 16
#define SIMD_LEVEL simd_level::sse2
#include "simd_target.h"

#define SIMD_NAMESPACE avx2
#define SIMD_WIDTH 32
#define SIMD_LEVEL simd_level::avx2
#define SIMD_FEATURES "avx2"
#include "simd_target.h"

#define SIMD_NAMESPACE avx512
#define SIMD_WIDTH 64
#define SIMD_LEVEL simd_level::avx512
#define SIMD_FEATURES "avx512f,avx512dq,avx512bw,avx512vl"
// GCC would otherwise keep its own loops to 256-bit vectors.
#define SIMD_GCC_FEATURES SIMD_FEATURES ",prefer-vector-width=512"
#include "simd_target.h"

#undef SIMD_PRAGMA
#undef SIMD_TEXT
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
