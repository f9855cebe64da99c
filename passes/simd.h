// Which vector instructions the passes and the SSIM run: the one choice
// that both make, once, when they are first used. The package is built for
// the baseline x86-64; each vector source is compiled again for every
// level (simd_targets.h) and the widest level this processor runs is
// taken, unless a test or fuzzer chose another.
#pragma once

// GRAY_NO_SIMD builds the plain twins alone, as off x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(GRAY_NO_SIMD)
#define GRAY_SIMD 1
#else
#define GRAY_SIMD 0
#endif

// glibc has asked the processor already, at the program's start; the
// compiler's own check asks again, about 60 microseconds of CPUID
// instructions at every start on a virtual machine, where each traps.
#if GRAY_SIMD && __has_include(<sys/platform/x86.h>)
#if defined(__clang__) && !defined(_Bool)
// The header's C says _Bool, which clang's C++ does not take: the same type.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define GRAY_CPU_HAS(glibc_name, gcc_name) CPU_FEATURE_ACTIVE(glibc_name)
#else
#define GRAY_CPU_HAS(glibc_name, gcc_name) __builtin_cpu_supports(gcc_name)
#endif

// SSE2, which every x86-64 has; AVX2; AVX-512 (F, DQ, BW and VL).
enum class simd_level { sse2, avx2, avx512 };
constexpr simd_level simd_levels[] = {simd_level::sse2, simd_level::avx2, simd_level::avx512};
constexpr int simd_level_count = 3;

constexpr const char* simd_name(simd_level level) {
  return level == simd_level::sse2 ? "sse2" : level == simd_level::avx2 ? "avx2" : "avx512";
}

// Whether this processor runs the level (none does off x86-64: the passes
// and the SSIM are then their plain twins).
inline bool simd_runs(simd_level level) {
#if GRAY_SIMD
  switch (level) {
    case simd_level::sse2:
      return true;
    case simd_level::avx2:
      return GRAY_CPU_HAS(AVX2, "avx2");
    case simd_level::avx512:
      return GRAY_CPU_HAS(AVX512F, "avx512f") && GRAY_CPU_HAS(AVX512DQ, "avx512dq") &&
             GRAY_CPU_HAS(AVX512BW, "avx512bw") && GRAY_CPU_HAS(AVX512VL, "avx512vl");
  }
#endif
  (void)level;
  return false;
}

// The level in use: the widest this processor runs, chosen at the first
// call, unless use_simd chose. One variable for the whole program (an
// inline function's static), read by every pass.
inline simd_level& simd_in_use() {
  static simd_level level = simd_runs(simd_level::avx512) ? simd_level::avx512
                            : simd_runs(simd_level::avx2) ? simd_level::avx2
                                                          : simd_level::sse2;
  return level;
}

// Makes the passes and the SSIM use the level from now on, for the tests
// and fuzzers that hold every level to the plain twins; false, and nothing
// changed, where the processor does not run it. Not while passes run on
// other threads.
inline bool use_simd(simd_level level) {
  if (!simd_runs(level)) return false;
  simd_in_use() = level;
  return true;
}
