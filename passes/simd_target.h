// One level of simd_targets.h: SIMD_KERNELS in namespace SIMD_NAMESPACE,
// under a target of SIMD_FEATURES where it is defined (with GCC,
// SIMD_GCC_FEATURES where that is). Undefines the level's macros after.
// No include guard, by design.

#ifdef SIMD_FEATURES
#ifndef SIMD_GCC_FEATURES
#define SIMD_GCC_FEATURES SIMD_FEATURES
#endif
#ifdef __clang__
SIMD_PRAGMA(clang attribute push(__attribute__((target(SIMD_FEATURES))), apply_to = function))
#else
#pragma GCC push_options
SIMD_PRAGMA(GCC target(SIMD_GCC_FEATURES))
#endif
#endif

namespace SIMD_NAMESPACE {
#include SIMD_KERNELS
}  // namespace SIMD_NAMESPACE

#ifdef SIMD_FEATURES
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#undef SIMD_NAMESPACE
#undef SIMD_WIDTH
#undef SIMD_LEVEL
#undef SIMD_FEATURES
#undef SIMD_GCC_FEATURES
