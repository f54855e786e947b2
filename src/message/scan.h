#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace segsift {

// Finds, in order, the positions of CR bytes (or, with AnyLineEnd, of every
// line-end byte: 0x0B, 0x1C, CR, LF) in a text. It classifies 64 bytes at a
// time into a bit mask, so a short line costs a bit scan, not a new search.
template <bool AnyLineEnd>
struct byteScanner {
  const char* text;
  size_t size;
  size_t block = 0;
  uint64_t mask = 0;
  bool started = false;

  byteScanner(const char* t, size_t n) : text(t), size(n) {}

  // Bit b is set for each line-end byte b: LF, 0x0B, CR, 0x1C.
  static constexpr uint32_t kLineEnds =
      (1u << 0x0A) | (1u << 0x0B) | (1u << 0x0D) | (1u << 0x1C);

  static constexpr bool matches(unsigned char b) {
    if constexpr (AnyLineEnd) {
      return b < 32 && ((kLineEnds >> b) & 1u) != 0;
    }
    return b == '\r';
  }

  uint64_t maskAt(size_t at) const {
    const char* p = text + at;
    const size_t n = size - at;
    uint64_t m = 0;
#if defined(__SSE2__)
    if (n >= 64) {
      // With AnyLineEnd the mask marks every byte below 0x1D, a superset
      // that next() filters; such bytes are rare in message text.
      const __m128i cr = _mm_set1_epi8('\r');
      const __m128i top = _mm_set1_epi8(0x1C);
      for (size_t k = 0; k < 4; ++k) {
        const __m128i x =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hit = AnyLineEnd ? _mm_cmpeq_epi8(_mm_min_epu8(x, top), x)
                                       : _mm_cmpeq_epi8(x, cr);
        m |=
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
            << (16 * k);
      }
      return m;
    }
#endif
    const size_t len = n < 64 ? n : 64;
    for (size_t i = 0; i < len; ++i) {
      if (matches(static_cast<unsigned char>(p[i]))) {
        m |= uint64_t{1} << i;
      }
    }
    return m;
  }

  // Returns the offset of the next match, or size when there is none.
  size_t next() {
    for (;;) {
      while (mask == 0) {
        if (started) {
          block += 64;
        }
        started = true;
        if (block >= size) {
          return size;
        }
        mask = maskAt(block);
      }
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      if (!AnyLineEnd || matches(static_cast<unsigned char>(text[at]))) {
        return at;
      }
    }
  }
};

}  // namespace segsift
