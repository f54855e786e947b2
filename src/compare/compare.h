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
#include "os/os.h"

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

// One file's bytes and where its messages stand in them.
struct MessageFile {
  FileBuffer Bytes;
  std::vector<MessageSpan> Spans;
};

// Reads a file and finds its messages, reusing the room of f; a file without
// messages gives none. Fails when the file cannot be read.
MaybeError readMessages(const std::string& path, MessageFile& f);

// Compares the messages at spans a and b of two file texts into their
// differences; equal texts are not parsed. When they differ, the parsed
// messages are left in oldMsg and newMsg.
std::vector<Diff> compareSpans(const Comparer& cmp, std::string_view oldText,
                               const MessageSpan& a, std::string_view newText,
                               const MessageSpan& b, Parsed& oldMsg,
                               Parsed& newMsg);

// The label map of a set: an open-addressing table of indices into a list
// whose entries hold their own labels, so that millions of labels take four
// bytes a slot; at most half full. labelOf(i) gives the label of entry i.
struct LabelTable {
  std::vector<uint32_t> Slots;  // 0 for a free slot, else index + 1
  size_t Count = 0;             // labels stored

  bool empty() const { return Count == 0; }
  size_t size() const { return Count; }

  // Empties the table, with room for n labels; no more may be stored.
  void reset(size_t n);

  // Stores index under label, replacing what was stored; returns the index
  // stored before plus one, or 0.
  template <typename LabelOf>
  uint32_t put(std::string_view label, uint32_t index, const LabelOf& labelOf) {
    uint32_t& s = slot(label, labelOf);
    const uint32_t before = s;
    if (before == 0) ++Count;
    s = index + 1;
    return before;
  }

  // Stores index under label unless one is stored; returns the index stored
  // before plus one, or 0 when index was stored.
  template <typename LabelOf>
  uint32_t putFirst(std::string_view label, uint32_t index,
                    const LabelOf& labelOf) {
    uint32_t& s = slot(label, labelOf);
    if (s != 0) return s;
    ++Count;
    s = index + 1;
    return 0;
  }

  // Returns the index stored under label plus one, or 0.
  template <typename LabelOf>
  uint32_t get(std::string_view label, const LabelOf& labelOf) const {
    if (Slots.empty()) return 0;
    const size_t mask = Slots.size() - 1;
    for (size_t j = hash(label) & mask;; j = (j + 1) & mask) {
      if (Slots[j] == 0 || labelOf(Slots[j] - 1) == label) return Slots[j];
    }
  }

 private:
  static size_t hash(std::string_view label);

  template <typename LabelOf>
  uint32_t& slot(std::string_view label, const LabelOf& labelOf) {
    const size_t mask = Slots.size() - 1;
    size_t j = hash(label) & mask;
    while (Slots[j] != 0 && labelOf(Slots[j] - 1) != label)
      j = (j + 1) & mask;
    return Slots[j];
  }
};

// One message of a set: its label and where its text stands, so that a set
// holds no message text; the text is read again when the message is
// compared.
struct IndexedMessage {
  std::string Label;
  uint32_t File = 0;  // index into the set's Files
  uint32_t Pos = 0;   // position in its file, from 1
  MessageSpan Span;
};

// The messages of one operand, labelled for pairing.
struct MessageSet {
  std::vector<std::string> Files;
  std::vector<uint64_t> FileSizes;       // as read when indexed
  std::vector<IndexedMessage> Messages;  // load order: the label list
  LabelTable ByLabel;
  bool IsDir = false;
  bool Unique = false;  // no label stands twice in the list

  // Returns the message stored under label, or nullptr.
  const IndexedMessage* find(std::string_view label) const;
};

// Returns head, '#' and n: the form of sources and of labels by position.
std::string numbered(std::string_view head, size_t n);

// Returns the source of m: its file and position, as "file#n".
std::string sourceOf(const MessageSet& set, const IndexedMessage& m);

struct [[nodiscard]] LoadResult {
  MessageSet Set;
  MaybeError Err;
};

// Loads and labels every message under path, by key value when key is given;
// one unreadable file fails the whole set.
LoadResult load(const std::string& path, const std::optional<Path>& key);

// ---- pairing two operands

// One differing pair as the reports see it, valid during the call only. The
// messages have their Label and Source set.
struct PairReport {
  std::string_view Label;
  const Parsed& Old;
  const Parsed& New;
  const std::vector<Diff>& Diffs;
};

// One consumer of a compare run's outcome. Each callback that is set is
// called in report order: Pair for every differing pair, OnlyOld and OnlyNew
// for every label found on one side only, with its message's source.
struct ReportSink {
  std::function<void(const PairReport&)> Pair;
  std::function<void(std::string_view label, std::string_view source)> OnlyOld;
  std::function<void(std::string_view label, std::string_view source)> OnlyNew;
};

// Told how a compare run goes, for a line of progress; each callback that is
// set may be called from any worker, never from two at once.
struct PairWatch {
  // Once the operands are listed: the files to read and their total size.
  std::function<void(size_t files, uint64_t bytes)> Total;
  // A file has been read, with its size.
  std::function<void(uint64_t bytes)> FileRead;
  // A run of pairs has been reported: pairs compared so far.
  std::function<void(int64_t pairs)> Compared;
};

// How to compare two operands.
struct PairSettings {
  std::string OldPath, NewPath;
  std::optional<Path> Key;
  size_t Workers = 1;
  // Two trees without a key pair every message within one pair of files, so
  // they are compared file pair by file pair, never held whole.
  bool StreamTrees = true;
  // Bytes of a file that one task reads and cuts into messages.
  size_t PieceBytes = size_t{4} * 1024 * 1024;
  // The work worth one more thread, as bytes to read, kFileWork counted for
  // each file: a thread costs more to start than a few small files take, so
  // they are compared on the caller's thread alone.
  uint64_t WorkPerWorker = uint64_t{1024} * 1024;
  const PairWatch* Watch = nullptr;  // told of the progress, when set
};

// Opening, probing or reading one file, as work counted in bytes.
constexpr uint64_t kFileWork = uint64_t{16} * 1024;

// The two operands, listed and checked (and for the global pairing,
// indexed), before anything is reported.
struct Sides {
  bool Streamed = false;
  bool OldIsDir = false, NewIsDir = false;
  std::vector<std::string> OldFiles, NewFiles;  // streamed: the trees' files
  std::vector<std::string> OldRels, NewRels;    // and their relative paths
  std::vector<uint64_t> OldSizes, NewSizes;
  MessageSet Old, New;  // global pairing: the indexed sets
};

struct [[nodiscard]] SidesResult {
  Sides S;
  MaybeError Err;
};

// Lists both operands and, unless their trees are streamed, indexes them,
// both at once; the error is the one a load of OLD, then of NEW, would meet
// first.
SidesResult openSides(const PairSettings& settings);

// Counts of a pairing.
struct PairCounts {
  int64_t Matched = 0;
  int64_t Identical = 0;
  int64_t OnlyOld = 0;
  int64_t OnlyNew = 0;
  size_t Diffs = 0;
  size_t OldMessages = 0;
  size_t NewMessages = 0;
};

struct [[nodiscard]] PairingResult {
  PairCounts Counts;
  MaybeError Err;
};

// Pairs the messages of the two sides by label, compares each pair on the
// settings' workers and gives the outcome to every sink in report order.
// Fails only when a file changed or vanished after it was listed; what was
// reported until then stands.
PairingResult pairSides(const Sides& sides, const PairSettings& settings,
                        const Comparer& cmp,
                        const std::vector<ReportSink>& sinks);

}  // namespace segsift
