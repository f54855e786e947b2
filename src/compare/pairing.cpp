#include "compare/compare.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "os/os.h"

namespace segsift {
namespace {

// Messages compared by one task: enough to outweigh its scheduling, few
// enough that a large file pair still keeps every worker busy.
constexpr size_t kChunkMessages = 256;

// OLD labels paired by one task; each is a unit of its own, finished in
// order, so more of them go to one.
constexpr size_t kChunkLabels = 2048;

// A differing pair kept until it is reported.
struct differing {
  size_t index = 0;  // within its unit
  Parsed old;
  Parsed neu;
  std::vector<Diff> diffs;
};

void reportPair(const std::vector<ReportSink>& sinks, std::string_view label,
                differing& d, PairCounts& counts) {
  counts.Diffs += d.diffs.size();
  const PairReport r{label, d.old, d.neu, d.diffs};
  for (const ReportSink& s : sinks) {
    if (s.Pair) s.Pair(r);
  }
}

void reportOnly(const std::vector<ReportSink>& sinks, bool oldSide,
                std::string_view label, std::string_view source,
                PairCounts& counts) {
  ++(oldSide ? counts.OnlyOld : counts.OnlyNew);
  for (const ReportSink& s : sinks) {
    const auto& fn = oldSide ? s.OnlyOld : s.OnlyNew;
    if (fn) fn(label, source);
  }
}

// Fills the labels and sources of a differing pair.
void nameDiffering(differing& d, const std::string& label, std::string source,
                   std::string newSource) {
  for (Diff& x : d.diffs)
    x.Label = label;
  d.old.Msg.Label = label;
  d.neu.Msg.Label = label;
  d.old.Msg.Source = std::move(source);
  d.neu.Msg.Source = std::move(newSource);
}

// ---- trees, file pair by file pair

struct sideBytes {
  const std::string* path = nullptr;  // none: no such file on this side
  uint64_t size = 0;                  // as listed
  std::string_view text;              // in the ring, or in own
  FileBuffer own;   // for a file without room in the ring, or one that changed
  size_t slot = 0;  // its room in the ring: offset, length (0: none)
  size_t slotLen = 0;
  size_t pieces = 0;
  std::vector<MaybeError> pieceErrs;
  std::vector<size_t> pieceSizes;
  bool whole = false;  // read and split as one piece, by one task
  std::vector<std::vector<MessageSpan>> pieceSpans;
  std::vector<size_t> firstOf;  // index of each piece's first message
  size_t count = 0;             // messages
  MaybeError err;

  const MessageSpan& span(size_t i) const {
    const size_t k = static_cast<size_t>(
        std::upper_bound(firstOf.begin(), firstOf.end(), i) - firstOf.begin() -
        1);
    return pieceSpans[k][i - firstOf[k]];
  }
};

// Room for the files of the admitted pairs. Pairs are admitted and finished
// in the same order, so their room is taken at the head of one ring and
// given back at its tail; its pages are asked of the system once, not for
// every file.
struct fileRing {
  std::mutex mu;
  FileBuffer room;
  std::deque<std::pair<size_t, size_t>> live;  // offset, length; oldest first
  size_t head = 0;

  // Takes n bytes at the head; false when they do not fit.
  bool take(size_t n, size_t& at) {
    std::lock_guard<std::mutex> lock(mu);
    const size_t cap = room.Cap;
    if (live.empty()) {
      if (n > cap) return false;
      at = 0;
    } else if (const size_t tail = live.front().first; head > tail) {
      if (cap - head >= n) {
        at = head;
      } else if (tail >= n) {
        at = 0;  // the end of the ring stays unused this round
      } else {
        return false;
      }
    } else if (tail - head >= n) {
      at = head;
    } else {
      return false;
    }
    live.emplace_back(at, n);
    head = at + n;
    return true;
  }

  // Gives back the oldest room taken.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    live.pop_front();
  }
};

struct filePair {
  int64_t oldFile = -1;
  int64_t newFile = -1;
  sideBytes old, neu;  // the bytes of both files
  size_t common = 0;   // messages paired by position
  std::vector<std::vector<differing>> chunks;
};

// Pairs the files of two trees by relative path, in its order.
std::vector<filePair> pairFiles(const Sides& s) {
  std::vector<filePair> out;
  size_t i = 0, j = 0;
  while (i < s.OldRels.size() || j < s.NewRels.size()) {
    filePair p;
    const bool takeOld =
        j == s.NewRels.size() ||
        (i < s.OldRels.size() && !(s.NewRels[j] < s.OldRels[i]));
    const bool takeNew =
        i == s.OldRels.size() ||
        (j < s.NewRels.size() && !(s.OldRels[i] < s.NewRels[j]));
    if (takeOld) {
      p.oldFile = static_cast<int64_t>(i);
      p.old.path = &s.OldFiles[i];
      p.old.size = s.OldSizes[i++];
    }
    if (takeNew) {
      p.newFile = static_cast<int64_t>(j);
      p.neu.path = &s.NewFiles[j];
      p.neu.size = s.NewSizes[j++];
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Reads piece k of a file into its room in the ring; the last piece also
// tells whether the file has grown.
void readPiece(sideBytes& side, const fileRing& ring, size_t piece, size_t k) {
  const size_t from = k * piece;
  const size_t len = std::min(piece, side.slotLen - from);  // last: size + 1
  ReadToResult r =
      readFileRange(*side.path, from, ring.room.Data + side.slot + from, len);
  side.pieceErrs[k] = std::move(r.Err);
  side.pieceSizes[k] = r.Size;
}

// Settles a file read in pieces: the first error, or whether it must be
// read again whole because it changed since it was listed.
void settlePieces(sideBytes& side, const fileRing& ring, size_t piece) {
  for (size_t k = 0; k < side.pieces; ++k) {
    if (side.pieceErrs[k]) {
      side.err = std::move(side.pieceErrs[k]);
      return;
    }
    const size_t from = k * piece;
    const size_t want = std::min(piece, side.slotLen - from);
    const bool last = k + 1 == side.pieces;
    if (side.pieceSizes[k] != (last ? want - 1 : want)) side.whole = true;
  }
  if (!side.whole) {
    side.text = std::string_view(ring.room.Data + side.slot, side.size);
  }
}

// Cuts piece k of a file into messages; a file to be read again whole is
// read and cut by one task.
void splitPiece(sideBytes& side, size_t piece, size_t k) {
  if (side.whole) {
    if (MaybeError err = readFileBuffer(*side.path, side.own)) {
      side.err = std::move(err);
      return;
    }
    side.text = side.own.view();
    side.pieceSpans[0] = splitMessageSpans(side.text);
    return;
  }
  side.pieceSpans[k] =
      splitMessageSpansIn(side.text, k * piece, (k + 1) * piece);
}

// Compares message i of both files of a pair.
void compareAt(const Comparer& cmp, const filePair& p, size_t i,
               std::vector<differing>& out) {
  Parsed a, b;
  std::vector<Diff> diffs = compareSpans(cmp, p.old.text, p.old.span(i),
                                         p.neu.text, p.neu.span(i), a, b);
  if (diffs.empty()) return;
  out.push_back(differing{i, std::move(a), std::move(b), std::move(diffs)});
}

// Two trees paired file pair by file pair: each pair of files is a unit of
// three stages (read pieces, cut pieces, compare chunks of messages).
struct treePairing {
  const Sides& s;
  const Comparer& cmp;
  const std::vector<ReportSink>& sinks;
  const PairWatch* watch;
  std::vector<filePair> pairs;
  fileRing ring;
  size_t piece = 1;
  PairingResult out;

  uint64_t cost(size_t u) const {
    return pairs[u].old.size + pairs[u].neu.size;
  }

  // Takes room in the ring for both files (asked in pair order) and counts
  // their pieces.
  size_t readTasks(filePair& p) {
    size_t n = 0;
    for (sideBytes* side : {&p.old, &p.neu}) {
      if (side->path == nullptr) continue;
      // One byte beyond the size tells a file that has grown.
      const size_t len = side->size + 1;
      if (ring.room.Data != nullptr && ring.take(len, side->slot)) {
        side->slotLen = len;
        side->pieces = (len + piece - 1) / piece;
      } else {
        side->whole = true;
      }
      side->pieceErrs.resize(side->pieces);
      side->pieceSizes.resize(side->pieces);
      n += side->pieces;
    }
    return n;
  }

  size_t cutTasks(filePair& p) {
    size_t n = 0;
    for (sideBytes* side : {&p.old, &p.neu}) {
      if (side->path == nullptr) continue;
      settlePieces(*side, ring, piece);
      if (side->err) return 0;
      if (side->whole) side->pieces = 1;
      side->pieceSpans.resize(side->pieces);
      n += side->pieces;
    }
    return n;
  }

  size_t compareTasks(filePair& p) {
    for (sideBytes* side : {&p.old, &p.neu}) {
      if (side->err) return 0;
      size_t first = 0;
      for (const std::vector<MessageSpan>& spans : side->pieceSpans) {
        side->firstOf.push_back(first);
        first += spans.size();
      }
      side->count = first;
    }
    if (p.old.path == nullptr || p.neu.path == nullptr) return 0;
    p.common = std::min(p.old.count, p.neu.count);
    p.chunks.resize((p.common + kChunkMessages - 1) / kChunkMessages);
    return p.chunks.size();
  }

  size_t tasks(size_t u, size_t stage) {
    if (stage == 0) return readTasks(pairs[u]);
    if (stage == 1) return cutTasks(pairs[u]);
    return compareTasks(pairs[u]);
  }

  void run(size_t u, size_t stage, size_t task) {
    filePair& p = pairs[u];
    if (stage == 2) {
      const size_t end = std::min(p.common, (task + 1) * kChunkMessages);
      for (size_t i = task * kChunkMessages; i < end; ++i)
        compareAt(cmp, p, i, p.chunks[task]);
      return;
    }
    // Tasks of the old file first, then those of the new one.
    const size_t oldTasks = p.old.path == nullptr ? 0 : p.old.pieces;
    sideBytes& side = task < oldTasks ? p.old : p.neu;
    const size_t k = task < oldTasks ? task : task - oldTasks;
    if (stage == 0) {
      readPiece(side, ring, piece, k);
    } else {
      splitPiece(side, piece, k);
    }
  }

  // Reports the messages of one side beyond those paired.
  void reportRest(const sideBytes& side, bool oldSide, const std::string& rel,
                  size_t common) {
    for (size_t i = common; i < side.count; ++i) {
      reportOnly(sinks, oldSide, numbered(rel, i + 1),
                 numbered(*side.path, i + 1), out.Counts);
    }
  }

  void tellWatch(const filePair& p, const PairCounts& counts) const {
    if (!watch) return;
    for (const sideBytes* side : {&p.old, &p.neu}) {
      if (side->path != nullptr && watch->FileRead) watch->FileRead(side->size);
    }
    if (watch->Compared) watch->Compared(counts.Matched);
  }

  bool finish(size_t u) {
    filePair& p = pairs[u];
    if (p.old.slotLen > 0) ring.release();
    if (p.neu.slotLen > 0) ring.release();
    // The error of the old file wins, as when OLD is loaded first.
    if (!p.old.err) settlePieces(p.old, ring, piece);
    if (!p.neu.err) settlePieces(p.neu, ring, piece);
    if (p.old.err || p.neu.err) {
      out.Err = p.old.err ? std::move(p.old.err) : std::move(p.neu.err);
      return false;
    }
    const std::string& rel = p.oldFile >= 0
                                 ? s.OldRels[static_cast<size_t>(p.oldFile)]
                                 : s.NewRels[static_cast<size_t>(p.newFile)];
    PairCounts& counts = out.Counts;
    size_t differ = 0;
    for (std::vector<differing>& chunk : p.chunks) {
      for (differing& d : chunk) {
        const std::string label = numbered(rel, d.index + 1);
        nameDiffering(d, label, numbered(*p.old.path, d.index + 1),
                      numbered(*p.neu.path, d.index + 1));
        reportPair(sinks, label, d, counts);
        ++differ;
      }
    }
    counts.Matched += static_cast<int64_t>(p.common);
    counts.Identical += static_cast<int64_t>(p.common - differ);
    reportRest(p.old, true, rel, p.common);
    reportRest(p.neu, false, rel, p.common);
    counts.OldMessages += p.old.count;
    counts.NewMessages += p.neu.count;
    tellWatch(p, counts);
    // Moved out, not assigned over, so that all it holds goes now: a string
    // assigned an empty one would keep its storage.
    const filePair released = std::move(p);
    return true;
  }
};

PairingResult pairTrees(const Sides& s, const PairSettings& settings,
                        const Comparer& cmp,
                        const std::vector<ReportSink>& sinks) {
  treePairing t{s, cmp, sinks, settings.Watch, pairFiles(s), {}, 1, {}};
  t.piece = std::max<size_t>(settings.PieceBytes, 1);
  uint64_t largest = 0, work = 0;
  for (size_t u = 0; u < t.pairs.size(); ++u) {
    largest = std::max(largest, t.cost(u));
    work += t.cost(u) + 2 * kFileWork;
  }
  const size_t workers =
      workersFor(work, settings.WorkPerWorker, settings.Workers);
  OrderedWork w;
  w.Units = t.pairs.size();
  w.MaxAdmitted = 4 * workers;
  // Room for the largest pair of files and as much again for those that load
  // while it is compared; small trees get a little more to keep cores busy.
  w.Budget = 2 * largest + size_t{16} * 1024 * 1024;
  // The ring holds what the budget admits; the room left unused at its end
  // when a file does not fit there is less than the largest pair. Should
  // the system have no room for it, every file gets a buffer of its own.
  if (MaybeError err = reserveBuffer(t.ring.room, w.Budget + largest + 8192)) {
    t.ring.room = FileBuffer();
  }
  w.Stages = 3;
  w.Cost = [&](size_t u) { return t.cost(u); };
  w.Tasks = [&](size_t u, size_t stage) { return t.tasks(u, stage); };
  w.Run = [&](size_t u, size_t stage, size_t task, size_t) {
    t.run(u, stage, task);
  };
  w.Finish = [&](size_t u) { return t.finish(u); };
  runOrdered(w, workers);
  return std::move(t.out);
}

// ---- indexed sets, label by label

// Reads messages of one set again, keeping the last file open and the bytes
// after the last message read: messages of a set are mostly asked for in
// file order, so one read serves many.
struct fileReader {
  const MessageSet* set = nullptr;
  uint32_t file = 0;
  int fd = -1;
  uint64_t at = 0;  // file offset of window
  std::string window;
};

constexpr size_t kReadAhead = size_t{256} * 1024;

void closeReader(fileReader& r) {
  if (r.fd >= 0) closeFd(r.fd);
  r = fileReader();
}

MaybeError readText(fileReader& r, const MessageSet& set,
                    const IndexedMessage& m, std::string& text) {
  const std::string& path = set.Files[m.File];
  if (r.fd < 0 || r.set != &set || r.file != m.File) {
    closeReader(r);
    FdResult f = openForRead(path);
    if (f.Err) return f.Err;
    r = fileReader{&set, m.File, f.Fd, 0, std::string()};
  }
  const uint64_t off = m.Span.Off;
  const size_t len = m.Span.Len;
  if (off < r.at || off + len > r.at + r.window.size()) {
    // Up to kReadAhead beyond the message, as far as the file goes; the
    // message itself must be there whole.
    const uint64_t size = set.FileSizes[m.File];
    const size_t want = std::max<uint64_t>(
        len, std::min<uint64_t>(kReadAhead, size > off ? size - off : 0));
    r.window.clear();
    if (MaybeError err = readAt(r.fd, path, off, want, r.window)) {
      r.window.clear();
      return err;
    }
    r.at = off;
  }
  const std::string_view bytes =
      std::string_view(r.window).substr(off - r.at, len);
  if (!m.Span.Joined) {
    text.assign(bytes);
    return std::nullopt;
  }
  text = spanText(bytes, MessageSpan{0, bytes.size(), true});
  return std::nullopt;
}

struct labelChunk {
  std::vector<const IndexedMessage*> stored;   // in OLD, per OLD label
  std::vector<const IndexedMessage*> partner;  // in NEW, per OLD label
  std::vector<differing> diffs;
  MaybeError err;
};

// Two indexed sets paired label by label: each run of OLD labels is a unit
// whose pairs are read again and compared by one task.
struct labelPairing {
  const Sides& s;
  const Comparer& cmp;
  const std::vector<ReportSink>& sinks;
  const PairWatch* watch;
  std::vector<labelChunk> chunks;
  std::vector<std::array<fileReader, 2>> readers;  // per worker: OLD, NEW
  PairingResult out;

  void run(size_t u, size_t me) {
    const std::vector<IndexedMessage>& oldList = s.Old.Messages;
    labelChunk& c = chunks[u];
    const size_t first = u * kChunkLabels;
    const size_t end = std::min(oldList.size(), first + kChunkLabels);
    c.partner.resize(end - first);
    c.stored.resize(end - first);
    for (size_t j = first; j < end; ++j) {
      const std::string& label = oldList[j].Label;
      // A label produced twice meets the message stored last under it.
      const IndexedMessage* o = s.Old.Unique ? &oldList[j] : s.Old.find(label);
      const IndexedMessage* n = s.New.find(label);
      c.partner[j - first] = n;
      c.stored[j - first] = o;
      if (n == nullptr) continue;
      std::string a, b;
      c.err = readText(readers[me][0], s.Old, *o, a);
      if (!c.err) c.err = readText(readers[me][1], s.New, *n, b);
      if (c.err) return;
      Parsed pa, pb;
      std::vector<Diff> diffs =
          compareSpans(cmp, a, MessageSpan{0, a.size(), false}, b,
                       MessageSpan{0, b.size(), false}, pa, pb);
      if (diffs.empty()) continue;
      c.diffs.push_back(
          differing{j - first, std::move(pa), std::move(pb), std::move(diffs)});
    }
  }

  bool finish(size_t u) {
    labelChunk& c = chunks[u];
    if (c.err) {
      out.Err = std::move(c.err);
      return false;
    }
    PairCounts& counts = out.Counts;
    const size_t first = u * kChunkLabels;
    size_t k = 0;
    for (size_t j = 0; j < c.partner.size(); ++j) {
      const IndexedMessage& m = s.Old.Messages[first + j];
      const IndexedMessage* n = c.partner[j];
      if (n == nullptr) {
        reportOnly(sinks, true, m.Label, sourceOf(s.Old, m), counts);
        continue;
      }
      ++counts.Matched;
      if (k == c.diffs.size() || c.diffs[k].index != j) {
        ++counts.Identical;
        continue;
      }
      differing& d = c.diffs[k++];
      nameDiffering(d, m.Label, sourceOf(s.Old, *c.stored[j]),
                    sourceOf(s.New, *n));
      reportPair(sinks, m.Label, d, counts);
    }
    if (watch && watch->Compared) watch->Compared(counts.Matched);
    const labelChunk released = std::move(c);
    return true;
  }

  // Reports the NEW labels that OLD lacks, in NEW's order.
  void reportOnlyNew() {
    for (const IndexedMessage& m : s.New.Messages) {
      if (s.Old.find(m.Label) == nullptr) {
        reportOnly(sinks, false, m.Label, sourceOf(s.New, m), out.Counts);
      }
    }
  }
};

PairingResult pairIndexed(const Sides& s, const PairSettings& settings,
                          const Comparer& cmp,
                          const std::vector<ReportSink>& sinks) {
  const size_t units =
      (s.Old.Messages.size() + kChunkLabels - 1) / kChunkLabels;
  // A unit is one task, so more threads than units would have nothing to do.
  const size_t workers = workersFor(units, 1, settings.Workers);
  labelPairing l{s,
                 cmp,
                 sinks,
                 settings.Watch,
                 std::vector<labelChunk>(units),
                 std::vector<std::array<fileReader, 2>>(workers),
                 {}};
  OrderedWork w;
  w.Units = units;
  w.MaxAdmitted = 4 * workers;
  w.Budget = 4 * workers;
  w.Cost = [](size_t) { return uint64_t{1}; };
  w.Tasks = [](size_t, size_t) { return size_t{1}; };
  w.Run = [&](size_t u, size_t, size_t, size_t me) { l.run(u, me); };
  w.Finish = [&](size_t u) { return l.finish(u); };
  runOrdered(w, workers);
  for (std::array<fileReader, 2>& r : l.readers) {
    closeReader(r[0]);
    closeReader(r[1]);
  }
  l.out.Counts.OldMessages = s.Old.Messages.size();
  l.out.Counts.NewMessages = s.New.Messages.size();
  if (!l.out.Err) l.reportOnlyNew();
  return std::move(l.out);
}

}  // namespace

PairingResult pairSides(const Sides& sides, const PairSettings& settings,
                        const Comparer& cmp,
                        const std::vector<ReportSink>& sinks) {
  if (sides.Streamed) return pairTrees(sides, settings, cmp, sinks);
  return pairIndexed(sides, settings, cmp, sinks);
}

}  // namespace segsift
