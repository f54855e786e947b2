#include "message/message.h"
#include "message/scan.h"

namespace segsift {
namespace {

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
  // Every one of 0x0B, 0x1C, CR and LF ends a line. Empty lines are
  // skipped, so this is the same as first turning them, and CR LF pairs,
  // into single CRs.
  byteScanner<true> ends(text.data(), text.size());
  const size_t size = text.size();
  size_t pos = 0;
  while (pos < size) {
    const size_t lineEnd = ends.next();
    size_t start = pos;
    while (start != lineEnd && (text[start] == ' ' || text[start] == '\t')) {
      ++start;
    }
    pos = lineEnd + 1;
    if (start == lineEnd) {
      continue;
    }
    const std::string_view line = text.substr(start, lineEnd - start);
    if (isEnvelope(line)) {
      closeMessage(m, text, out);
      continue;
    }
    if (startsWith(line, "MSH")) {
      closeMessage(m, text, out);
    } else if (!m.open) {
      continue;
    }
    addLine(m, text, start, lineEnd);
  }
  closeMessage(m, text, out);
  return out;
}

}  // namespace segsift
