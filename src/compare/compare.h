#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "message/message.h"

namespace segsift {

// The ignore list, in the order the user gave it.
struct IgnoreSet {
  std::vector<Path> Paths;

  // Tells whether an entry covers segment name s, field f and component c.
  bool matches(std::string_view s, int64_t f, int64_t c) const;
};

// One difference between two messages.
struct Diff {
  std::string Label;
  std::string Where;
  std::string Old;
  std::string New;
};

// Receives one difference: location, old value, new value.
using DiffSink = std::function<void(
    std::string_view where, std::string_view oldV, std::string_view newV)>;

// The comparison settings and the operations that use them.
class Comparer {
 public:
  Comparer(IgnoreSet ignore, bool strict);

  // Compares two messages, each split with its own delimiters, into the
  // ordered list of differences; never fails.
  std::vector<Diff> compareMessages(std::string_view label, const Message& a,
                                    const Delims& da, const Message& b,
                                    const Delims& db) const;

  // Reports the differences of two segments of the same name through sink.
  void compareSegments(std::string_view where, const Message& ma,
                       const Segment& sa, const Delims& da, const Message& mb,
                       const Segment& sb, const Delims& db,
                       const DiffSink& sink) const;

  // Splits text at byte d, dropping trailing empty items unless strict.
  std::vector<std::string_view> splitTrim(std::string_view text,
                                          unsigned char d) const;

  // Tells whether field k of segments named name is ignored whole.
  bool ignoreWholeField(std::string_view name, int64_t k) const;

 private:
  IgnoreSet ignore;
  bool strict;
};

// Returns a location without its bracketed parts: 'OBX[2]-5(3).1' gives
// 'OBX-5.1'.
std::string normalizeWhere(std::string_view where);

// One message of a set with the delimiters it was parsed with.
struct loaded {
  Message msg;
  Delims d;
};

struct [[nodiscard]] FilesResult {
  std::vector<std::string> Files;
  bool IsDir = false;
  MaybeError Err;
};

// Lists the files under a path: the path itself for a file, else the files of
// its tree (names beginning with "." left out) sorted by path in byte order.
FilesResult collectFiles(const std::string& path);

// The label map of a set: each label to the index in the set's list of the
// last message stored under it. An open-addressing table of indices (the
// label texts stay in the messages) holds millions of labels in a few bytes
// each.
struct LabelIndex {
  std::vector<uint32_t> Slots;  // 0 for a free slot, else index + 1
  size_t Count = 0;             // distinct labels

  bool empty() const { return Count == 0; }
  size_t size() const { return Count; }
};

// The messages of one operand, labelled for pairing.
struct MessageSet {
  std::vector<loaded> Messages;  // load order; the label list is their labels
  LabelIndex ByLabel;
  bool IsDir = false;

  // Returns the message stored under label, or nullptr.
  const loaded* find(std::string_view label) const;
};

struct [[nodiscard]] LoadResult {
  MessageSet Set;
  MaybeError Err;
};

// Loads and labels every message under path, by key value when key is given;
// one unreadable file fails the whole set.
LoadResult load(const std::string& path, const std::optional<Path>& key);

}  // namespace segsift
