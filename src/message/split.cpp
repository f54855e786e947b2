#include <cstring>

#include "message/message.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace segsift {
namespace {

// Every one of these bytes ends a line: MLLP start and end block, CR, LF.
// Empty lines are skipped, so treating each as a line end is the same as
// first turning them, and CR LF pairs, into single CRs.
constexpr bool isLineEnd(unsigned char b) {
  return b == 0x0B || b == 0x1C || b == '\r' || b == '\n';
}

// Returns the position of the next line-end byte at or after p, or end.
const char* findLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i vt = _mm_set1_epi8(0x0B);
  const __m128i fs = _mm_set1_epi8(0x1C);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, vt), _mm_cmpeq_epi8(x, fs)),
        _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p != end && !isLineEnd(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

bool startsWith(std::string_view line, const char (&word)[4]) {
  return line.size() >= 3 && line[0] == word[0] && line[1] == word[1] &&
         line[2] == word[2];
}

bool isEnvelope(std::string_view line) {
  return startsWith(line, "FHS") || startsWith(line, "FTS") ||
         startsWith(line, "BHS") || startsWith(line, "BTS");
}

// The message being collected. While its lines stand in the input one after
// another separated by single CRs it is only a range of the input, copied
// in one go when it closes; otherwise it is built up in buf.
struct openMessage {
  bool open = false;
  bool built = false;
  size_t begin = 0;
  size_t end = 0;
  std::string buf;
};

void addLine(openMessage& m, std::string_view text, size_t begin, size_t end) {
  if (!m.open) {
    m.open = true;
    m.built = false;
    m.begin = begin;
    m.end = end;
    return;
  }
  if (!m.built && begin == m.end + 1 && text[m.end] == '\r') {
    m.end = end;
    return;
  }
  if (!m.built) {
    m.buf.assign(text.substr(m.begin, m.end - m.begin));
    m.built = true;
  }
  m.buf.push_back('\r');
  m.buf.append(text.substr(begin, end - begin));
}

void closeMessage(openMessage& m, std::string_view text,
                  std::vector<std::string>& out) {
  if (!m.open) {
    return;
  }
  if (m.built) {
    out.push_back(std::move(m.buf));
    m.buf = std::string();
  } else {
    out.emplace_back(text.substr(m.begin, m.end - m.begin));
  }
  m.open = false;
}

}  // namespace

std::vector<std::string> splitMessages(std::string_view text) {
  std::vector<std::string> out;
  openMessage m;
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* p = base;
  while (p != end) {
    const char* lineEnd = findLineEnd(p, end);
    const char* start = p;
    while (start != lineEnd && (*start == ' ' || *start == '\t')) {
      ++start;
    }
    p = lineEnd == end ? end : lineEnd + 1;
    if (start == lineEnd) {
      continue;
    }
    const std::string_view line(start, static_cast<size_t>(lineEnd - start));
    if (isEnvelope(line)) {
      closeMessage(m, text, out);
      continue;
    }
    if (startsWith(line, "MSH")) {
      closeMessage(m, text, out);
    } else if (!m.open) {
      continue;
    }
    addLine(m, text, static_cast<size_t>(start - base),
            static_cast<size_t>(lineEnd - base));
  }
  closeMessage(m, text, out);
  return out;
}

}  // namespace segsift
