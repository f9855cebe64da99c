// The vector operations that the passes are written in, once for every
// width: SIMD_WIDTH bytes (16, 32 or 64), as simd_targets.h compiles each
// vector source. The intrinsics' names differ only in their prefix
// (_mm_, _mm256_, _mm512_) but for AVX-512's comparisons, which give a
// mask register instead of a vector: lane_mask stands for either. No
// include guard: included once in each level's namespace.

#if SIMD_WIDTH == 16
#define LANES(op) _mm_##op
#define LANES_SI(op) _mm_##op##_si128
#elif SIMD_WIDTH == 32
#define LANES(op) _mm256_##op
#define LANES_SI(op) _mm256_##op##_si256
#elif SIMD_WIDTH == 64
#define LANES(op) _mm512_##op
#define LANES_SI(op) _mm512_##op##_si512
#else
#error "SIMD_WIDTH is 16, 32 or 64"
#endif

struct lanes {
#if SIMD_WIDTH == 16
  using vector = __m128i;
#elif SIMD_WIDTH == 32
  using vector = __m256i;
#else
  using vector = __m512i;
#endif
  // Which lanes a comparison held for: a vector of all ones and zeros, or
  // with AVX-512 a bit a lane.
#if SIMD_WIDTH == 64
  using byte_mask = __mmask64;
  using wide_mask = __mmask32;
#else
  using byte_mask = vector;
  using wide_mask = vector;
#endif
  static constexpr std::size_t width = SIMD_WIDTH;
  // The bits of a mask's byte lanes, and of its two-byte lanes (see bits).
  static constexpr std::uint64_t every_lane =
      width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  static constexpr unsigned wide_bits = width == 64 ? 1 : 2;
  static constexpr std::uint64_t every_wide_lane = width == 64 ? 0xffffffff : every_lane;

  static vector zero() {
    return LANES_SI(setzero)();
  }
  static vector all8(char c) {
    return LANES(set1_epi8)(c);
  }
  static vector all16(short c) {
    return LANES(set1_epi16)(c);
  }
  static vector load(const void* p) {
    return LANES_SI(loadu)(reinterpret_cast<const vector*>(p));
  }
  static vector both(vector x, vector y) {
    return LANES_SI(and)(x, y);
  }
  static vector add16(vector x, vector y) {
    return LANES(add_epi16)(x, y);
  }
  static vector add32(vector x, vector y) {
    return LANES(add_epi32)(x, y);
  }
  static vector add64(vector x, vector y) {
    return LANES(add_epi64)(x, y);
  }

  // Bytes.
  static vector difference8(vector x, vector y) {
    return LANES_SI(or)(LANES(subs_epu8)(x, y), LANES(subs_epu8)(y, x));
  }
  static vector max8(vector x, vector y) {
    return LANES(max_epu8)(x, y);
  }
  // The lanes where d <= limit: d - limit, saturated, is 0.
  static byte_mask at_most8(vector d, vector limit) {
#if SIMD_WIDTH == 64
    return _mm512_cmpeq_epi8_mask(_mm512_subs_epu8(d, limit), _mm512_setzero_si512());
#else
    return LANES(cmpeq_epi8)(LANES(subs_epu8)(d, limit), zero());
#endif
  }
  static byte_mask equal8(vector x, vector y) {
#if SIMD_WIDTH == 64
    return _mm512_cmpeq_epi8_mask(x, y);
#else
    return LANES(cmpeq_epi8)(x, y);
#endif
  }
  // Adds 1 to each byte lane of counts where set is.
  static vector count8(vector counts, byte_mask set) {
#if SIMD_WIDTH == 64
    return _mm512_mask_sub_epi8(counts, set, counts, _mm512_set1_epi8(-1));
#else
    return LANES(sub_epi8)(counts, set);
#endif
  }
  // A mask as bits: a bit a byte lane, or wide_bits a two-byte lane.
#if SIMD_WIDTH == 64
  static std::uint64_t bits(std::uint64_t set) {
    return set;
  }
#else
  static std::uint64_t bits(vector set) {
    return static_cast<unsigned>(LANES(movemask_epi8)(set));
  }
#endif
  // The sums of each eight bytes, in 64-bit lanes.
  static vector byte_sums(vector x) {
    return LANES(sad_epu8)(x, zero());
  }
  // The squares of the bytes, summed in 32-bit lanes.
  static vector square_sums8(vector d) {
    const vector low = LANES(unpacklo_epi8)(d, zero());
    const vector high = LANES(unpackhi_epi8)(d, zero());
    return add32(LANES(madd_epi16)(low, low), LANES(madd_epi16)(high, high));
  }

  // Two-byte lanes. Samples stored most significant byte first, as values:
  // their bytes swapped by two shifts where the machine puts the less
  // significant first.
  static vector load_wide(const void* p) {
    const vector stored = load(p);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return stored;
    return LANES_SI(or)(LANES(slli_epi16)(stored, 8), LANES(srli_epi16)(stored, 8));
  }
  // width / 2 keep bytes, each filling a two-byte lane.
  static vector load_wide_keep(const unsigned char* p) {
#if SIMD_WIDTH == 16
    const __m128i k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_unpacklo_epi8(k, k);
#elif SIMD_WIDTH == 32
    const __m256i k = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_or_si256(k, _mm256_slli_epi16(k, 8));
#else
    const __m512i k = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_or_si512(k, _mm512_slli_epi16(k, 8));
#endif
  }
  static vector difference16(vector x, vector y) {
    return LANES_SI(or)(LANES(subs_epu16)(x, y), LANES(subs_epu16)(y, x));
  }
  static vector high_bytes16(vector x) {
    return LANES(srli_epi16)(x, 8);
  }
  static vector max16(vector m, vector d) {
#if SIMD_WIDTH == 16
    // SSE2 has no unsigned maximum of two-byte lanes: (m - d, saturated) + d.
    return _mm_add_epi16(_mm_subs_epu16(m, d), d);
#else
    return LANES(max_epu16)(m, d);
#endif
  }
  static wide_mask at_most16(vector d, vector limit) {
#if SIMD_WIDTH == 64
    return _mm512_cmpeq_epi16_mask(_mm512_subs_epu16(d, limit), _mm512_setzero_si512());
#else
    return LANES(cmpeq_epi16)(LANES(subs_epu16)(d, limit), zero());
#endif
  }
  // Adds 1 to each two-byte lane of counts where within is not set.
  static vector count16_outside(vector counts, wide_mask within) {
#if SIMD_WIDTH == 64
    return _mm512_mask_add_epi16(counts, static_cast<__mmask32>(~within), counts,
                                 _mm512_set1_epi16(1));
#else
    return LANES(add_epi16)(counts, LANES_SI(andnot)(within, all16(1)));
#endif
  }
  // The squares of d - 32768 in each two-byte lane, a pair of them summed
  // (at most 2^31: an unsigned 32-bit lane), the pairs widened and added
  // into 64-bit lanes.
  static vector centred_square_sums16(vector d) {
    const vector centred = LANES_SI(xor)(d, all16(static_cast<short>(-32768)));
    const vector pairs = LANES(madd_epi16)(centred, centred);
    return add64(LANES(unpacklo_epi32)(pairs, zero()), LANES(unpackhi_epi32)(pairs, zero()));
  }
  // The two-byte lanes' counts summed in pairs, in 32-bit lanes.
  static vector pair_sums16(vector counts) {
    return LANES(madd_epi16)(counts, all16(1));
  }

  // The lanes' sums and largest lane by halving in registers: a pass over
  // a short row (256 samples is 16 steps of 16) ends in them, and taking
  // the lanes a byte at a time from memory had cost more than the steps.
  static std::uint64_t total64(vector x) {
    const __m128i h = halves_add64(x);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(h)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(h, 8)));
  }
  static std::uint64_t total32(vector x) {
    return total64(add64(LANES(unpacklo_epi32)(x, zero()), LANES(unpackhi_epi32)(x, zero())));
  }
  static unsigned largest8(vector x) {
    __m128i m = halves_max8(x);
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xff;
  }
  static unsigned largest16(vector x) {
    __m128i m = halves_max16(x);
    m = max16_128(m, _mm_srli_si128(m, 8));
    m = max16_128(m, _mm_srli_si128(m, 4));
    m = max16_128(m, _mm_srli_si128(m, 2));
    return static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xffff;
  }

 private:
  static __m128i max16_128(__m128i m, __m128i d) {
#if SIMD_WIDTH == 16
    return _mm_add_epi16(_mm_subs_epu16(m, d), d);
#else
    return _mm_max_epu16(m, d);
#endif
  }
  // The vector's halves combined lane by lane down to 16 bytes.
#if SIMD_WIDTH == 16
  static __m128i halves_add64(__m128i x) {
    return x;
  }
  static __m128i halves_max8(__m128i x) {
    return x;
  }
  static __m128i halves_max16(__m128i x) {
    return x;
  }
#else
#if SIMD_WIDTH == 64
  static __m256i low256(__m512i x) {
    return _mm512_castsi512_si256(x);
  }
  static __m256i high256(__m512i x) {
    return _mm512_extracti64x4_epi64(x, 1);
  }
  static __m256i to256_add64(__m512i x) {
    return _mm256_add_epi64(low256(x), high256(x));
  }
  static __m256i to256_max8(__m512i x) {
    return _mm256_max_epu8(low256(x), high256(x));
  }
  static __m256i to256_max16(__m512i x) {
    return _mm256_max_epu16(low256(x), high256(x));
  }
#else
  static __m256i to256_add64(__m256i x) {
    return x;
  }
  static __m256i to256_max8(__m256i x) {
    return x;
  }
  static __m256i to256_max16(__m256i x) {
    return x;
  }
#endif
  static __m128i low128(__m256i x) {
    return _mm256_castsi256_si128(x);
  }
  static __m128i high128(__m256i x) {
    return _mm256_extracti128_si256(x, 1);
  }
  static __m128i halves_add64(vector x) {
    const __m256i y = to256_add64(x);
    return _mm_add_epi64(low128(y), high128(y));
  }
  static __m128i halves_max8(vector x) {
    const __m256i y = to256_max8(x);
    return _mm_max_epu8(low128(y), high128(y));
  }
  static __m128i halves_max16(vector x) {
    const __m256i y = to256_max16(x);
    return _mm_max_epu16(low128(y), high128(y));
  }
#endif
};

#undef LANES
#undef LANES_SI
