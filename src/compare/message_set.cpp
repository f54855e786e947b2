#include <algorithm>
#include <functional>

#include "compare/compare.h"
#include "os/os.h"

namespace segsift {
namespace {

// The message texts of one file, cut but not yet parsed, so that the set's
// list can be sized before any message is parsed into it.
struct fileTexts {
  std::vector<std::string> texts;
  std::string rel;
  MaybeError err;
};

void readFileTexts(const std::string& operand, const std::string& file,
                   bool relLabels, fileTexts& out) {
  // One read buffer per worker: fresh buffers for every file would keep the
  // threads queueing in the kernel for new pages.
  thread_local std::string data;
  if (MaybeError err = readFileInto(file, data)) {
    out.err = std::move(err);
    return;
  }
  if (relLabels) {
    RelResult r = relPath(operand, file);
    if (!r.Err) out.rel = std::move(r.Rel);
  }
  out.texts = splitMessages(data);
}

// Returns head, '#' and n as a text whose storage is exactly its size: a
// string grown in place keeps spare room, and a set holds millions.
std::string numbered(std::string_view head, size_t n) {
  thread_local std::string scratch;
  scratch.assign(head);
  scratch += '#';
  scratch += std::to_string(n);
  return std::string(scratch);
}

void parseFile(const std::string& file, fileTexts& ft,
               const std::optional<Path>& key, bool relLabels, loaded* dst) {
  for (size_t i = 0; i < ft.texts.size(); ++i) {
    const size_t n = i + 1;
    Parsed p = parseMessage(std::move(ft.texts[i]));
    Message& m = dst[i].msg;
    m.Raw = std::move(p.Msg.Raw);
    // Text that was joined from pieces may carry spare capacity.
    if (m.Raw.capacity() > m.Raw.size() + m.Raw.size() / 8 + 16) {
      m.Raw.shrink_to_fit();
    }
    m.Segments = std::move(p.Msg.Segments);
    m.Source = numbered(file, n);
    if (key) {
      m.Label = std::string(getValue(m, p.D, *key));
    } else if (relLabels) {
      m.Label = numbered(ft.rel, n);
    } else {
      m.Label = numbered("", n);
    }
    dst[i].d = p.D;
  }
  ft = fileTexts();
}

size_t hashLabel(std::string_view label) {
  return std::hash<std::string_view>{}(label);
}

// Slots for n labels: a power of two, at most half full.
size_t slotCount(size_t n) {
  size_t s = 8;
  while (s < 2 * n)
    s <<= 1;
  return s;
}

// Gives the second and later messages with one key value the label "V#n",
// n counted over the whole list.
void numberRepeatedKeys(std::vector<loaded>& list) {
  struct slot {
    uint32_t first = 0;  // index + 1 of the first message with the value
    uint32_t count = 0;
  };
  // The first message with a value keeps it as its label, so the table
  // refers to the value there.
  std::vector<slot> table(slotCount(list.size()));
  const size_t mask = table.size() - 1;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string& label = list[i].msg.Label;
    size_t j = hashLabel(label) & mask;
    while (table[j].first != 0 && list[table[j].first - 1].msg.Label != label)
      j = (j + 1) & mask;
    slot& s = table[j];
    if (s.first == 0) {
      s.first = static_cast<uint32_t>(i + 1);
      s.count = 1;
      continue;
    }
    ++s.count;
    label = numbered(label, s.count);
  }
}

void indexLabels(MessageSet& set) {
  LabelIndex& idx = set.ByLabel;
  idx.Slots.assign(slotCount(set.Messages.size()), 0);
  const size_t mask = idx.Slots.size() - 1;
  for (size_t i = 0; i < set.Messages.size(); ++i) {
    const std::string& label = set.Messages[i].msg.Label;
    size_t j = hashLabel(label) & mask;
    while (idx.Slots[j] != 0 &&
           set.Messages[idx.Slots[j] - 1].msg.Label != label)
      j = (j + 1) & mask;
    // A label produced again replaces the message stored under it.
    if (idx.Slots[j] == 0) ++idx.Count;
    idx.Slots[j] = static_cast<uint32_t>(i + 1);
  }
}

}  // namespace

FilesResult collectFiles(const std::string& path) {
  FilesResult r;
  StatResult st = statPath(path);
  if (st.Err) {
    r.Err = std::move(st.Err);
    return r;
  }
  if (!st.IsDir) {
    r.Files.push_back(path);
    return r;
  }
  r.IsDir = true;
  r.Err = walkTree(
      path, [&](const std::string& p, std::string_view name, bool isDir) {
        if (isDir) return;
        if (!name.empty() && name[0] == '.') return;
        r.Files.push_back(p);
      });
  std::sort(r.Files.begin(), r.Files.end());
  return r;
}

const loaded* MessageSet::find(std::string_view label) const {
  if (ByLabel.Slots.empty()) return nullptr;
  const size_t mask = ByLabel.Slots.size() - 1;
  for (size_t j = hashLabel(label) & mask;; j = (j + 1) & mask) {
    const uint32_t s = ByLabel.Slots[j];
    if (s == 0) return nullptr;
    if (Messages[s - 1].msg.Label == label) return &Messages[s - 1];
  }
}

LoadResult load(const std::string& path, const std::optional<Path>& key) {
  LoadResult out;
  FilesResult files = collectFiles(path);
  if (files.Err) {
    out.Err = std::move(files.Err);
    return out;
  }
  // Files are read and cut on several cores, then parsed on several cores
  // straight into their places in the list; what depends on the order of
  // files (the first error, key counts, the label map) is settled in file
  // order, so the result is the same as a load one file after another.
  const bool relLabels = files.IsDir && !key;
  std::vector<fileTexts> perFile(files.Files.size());
  const size_t workers = std::min<size_t>(processorCount(), 16);
  if (workers > 1) growHeapInLargeSteps();
  // Large sets only: a few files are not worth the room.
  const size_t reserveBytes =
      files.Files.size() >= 8 * workers ? 48 * 1024 * 1024 : 0;
  parallelFor(perFile.size(), workers, [&](size_t i) {
    if (reserveBytes > 0) reserveThreadHeap(reserveBytes);
    readFileTexts(path, files.Files[i], relLabels, perFile[i]);
  });
  std::vector<size_t> first(perFile.size() + 1, 0);
  for (size_t i = 0; i < perFile.size(); ++i) {
    if (perFile[i].err) {
      out.Err = std::move(perFile[i].err);
      return out;
    }
    first[i + 1] = first[i] + perFile[i].texts.size();
  }
  const size_t total = first.back();
  // The label map holds 32-bit indices; such a set would need hundreds of
  // gigabytes of memory anyway.
  if (total >= UINT32_MAX) {
    out.Err = Error{"too many messages under " + path};
    return out;
  }
  MessageSet& set = out.Set;
  set.Messages.resize(total);
  parallelFor(perFile.size(), workers, [&](size_t i) {
    parseFile(files.Files[i], perFile[i], key, relLabels,
              set.Messages.data() + first[i]);
  });
  perFile = std::vector<fileTexts>();
  if (key) numberRepeatedKeys(set.Messages);
  indexLabels(set);
  set.IsDir = files.IsDir;
  return out;
}

}  // namespace segsift
