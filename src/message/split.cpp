#include "message/message.h"

#include <algorithm>
#include <type_traits>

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
  size_t spanEnd = 0;  // end of the last line
  bool keepText = true;
  std::string buf;
};

void addLine(openMessage& m, std::string_view text, size_t begin, size_t end) {
  m.spanEnd = end;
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
  if (!m.keepText) {
    m.built = true;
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

// Keeps only where the message stands: from its first line to the end of its
// last one.
void closeMessage(openMessage& m, std::string_view,
                  std::vector<MessageSpan>& out) {
  if (!m.open) {
    return;
  }
  out.push_back(MessageSpan{m.begin, m.spanEnd - m.begin, m.built});
  m.buf.clear();
  m.open = false;
}

// Calls closeMessage for each message of text, in order.
template <typename Out>
void splitInto(std::string_view text, Out& out) {
  openMessage m;
  m.keepText = std::is_same_v<Out, std::vector<std::string>>;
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
}

}  // namespace

std::vector<std::string> splitMessages(std::string_view text) {
  std::vector<std::string> out;
  splitInto(text, out);
  return out;
}

std::vector<MessageSpan> splitMessageSpans(std::string_view text) {
  std::vector<MessageSpan> out;
  splitInto(text, out);
  return out;
}

namespace {

bool isLineEnd(char c) {
  return byteScanner<true>::matches(static_cast<unsigned char>(c));
}

// Returns the first line start at or after pos whose line (after its blanks)
// begins with MSH or an envelope keyword, or the end of the text. Such a
// line ends the message before it whatever came earlier, so the text can be
// cut there and each piece split alone.
size_t firstCut(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  while (pos < text.size()) {
    if (isLineEnd(text[pos - 1])) {
      size_t q = pos;
      while (q < text.size() && (text[q] == ' ' || text[q] == '\t'))
        ++q;
      const std::string_view head = text.substr(q, 3);
      if (head.size() == 3 && (startsWith(head, "MSH") || isEnvelope(head)))
        return pos;
    }
    while (pos < text.size() && !isLineEnd(text[pos]))
      ++pos;
    ++pos;
  }
  return text.size();
}

}  // namespace

std::vector<MessageSpan> splitMessageSpansIn(std::string_view text, size_t from,
                                             size_t to) {
  const size_t begin = firstCut(text, from);
  const size_t end = std::max(begin, firstCut(text, to));
  std::vector<MessageSpan> out =
      splitMessageSpans(text.substr(begin, end - begin));
  for (MessageSpan& s : out)
    s.Off += begin;
  return out;
}

std::string spanText(std::string_view text, const MessageSpan& span) {
  std::string_view bytes = text.substr(span.Off, span.Len);
  if (!span.Joined) return std::string(bytes);
  // The span holds this one message only, so cutting it again gives it back.
  std::vector<std::string> one = splitMessages(bytes);
  return one.empty() ? std::string() : std::move(one.front());
}

}  // namespace segsift
