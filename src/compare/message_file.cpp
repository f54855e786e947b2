#include "compare/compare.h"

namespace segsift {

MaybeError readMessages(const std::string& path, MessageFile& f) {
  f.Spans.clear();
  if (MaybeError err = readFileBuffer(path, f.Bytes)) return err;
  f.Spans = splitMessageSpans(f.Bytes.view());
  return std::nullopt;
}

std::vector<Diff> compareSpans(const Comparer& cmp, std::string_view oldText,
                               const MessageSpan& a, std::string_view newText,
                               const MessageSpan& b, Parsed& oldMsg,
                               Parsed& newMsg) {
  // Equal texts give no difference whatever the settings; most pairs of a
  // migration are equal, and this spares copying and parsing them.
  if (!a.Joined && !b.Joined &&
      oldText.substr(a.Off, a.Len) == newText.substr(b.Off, b.Len)) {
    return {};
  }
  std::string oldCopy = spanText(oldText, a);
  std::string newCopy = spanText(newText, b);
  if (oldCopy == newCopy) return {};
  oldMsg = parseMessage(std::move(oldCopy));
  newMsg = parseMessage(std::move(newCopy));
  return cmp.compareMessages("", oldMsg.Msg, oldMsg.D, newMsg.Msg, newMsg.D);
}

}  // namespace segsift
