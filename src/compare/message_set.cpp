#include <algorithm>
#include <unordered_map>

#include "compare/compare.h"
#include "os/os.h"

namespace segsift {
namespace {

// The messages of one file, parsed, with their sources and provisional
// labels (the key value alone when a key is given).
struct fileSet {
  std::vector<loaded> msgs;
  MaybeError err;
};

void appendNumber(std::string& out, size_t n) { out += std::to_string(n); }

fileSet loadFile(const std::string& operand, const std::string& file,
                 bool isDir, const std::optional<Path>& key) {
  fileSet fs;
  // One read buffer per worker: fresh buffers for every file would keep the
  // threads queueing in the kernel for new pages.
  thread_local std::string data;
  if (MaybeError err = readFileInto(file, data)) {
    fs.err = std::move(err);
    return fs;
  }
  std::string rel;
  if (isDir && !key) {
    RelResult r = relPath(operand, file);
    if (!r.Err) rel = std::move(r.Rel);
  }
  std::vector<std::string> texts = splitMessages(data);
  fs.msgs.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t n = i + 1;
    Parsed p = parseMessage(std::move(texts[i]));
    Message& m = p.Msg;
    // Text cut from a larger buffer may carry spare capacity; a set holds
    // millions of these, so keep each at its size.
    if (m.Raw.capacity() > m.Raw.size() + m.Raw.size() / 8 + 16) {
      m.Raw.shrink_to_fit();
    }
    m.Source.reserve(file.size() + 12);
    m.Source = file;
    m.Source += '#';
    appendNumber(m.Source, n);
    if (key) {
      m.Label = getValue(m, p.D, *key);
    } else if (isDir) {
      m.Label = rel;
      m.Label += '#';
      appendNumber(m.Label, n);
    } else {
      m.Label.assign(1, '#');
      appendNumber(m.Label, n);
    }
    fs.msgs.push_back(loaded{std::move(m), p.D});
  }
  return fs;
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
  auto it = ByLabel.find(label);
  if (it == ByLabel.end()) return nullptr;
  return &Messages[it->second];
}

LoadResult load(const std::string& path, const std::optional<Path>& key) {
  LoadResult out;
  FilesResult files = collectFiles(path);
  if (files.Err) {
    out.Err = std::move(files.Err);
    return out;
  }
  // Files are read and parsed on several cores; everything that depends on
  // the order of files (the first error, key counts, the label list) is
  // settled afterwards in file order, so the result is the same as a load
  // one file after another.
  std::vector<fileSet> perFile(files.Files.size());
  const size_t workers = std::min<size_t>(processorCount(), 16);
  if (workers > 1) growHeapInLargeSteps();
  // Large sets only: a few files are not worth the room.
  const size_t reserveBytes =
      files.Files.size() >= 8 * workers ? 48 * 1024 * 1024 : 0;
  parallelFor(perFile.size(), workers, [&](size_t i) {
    if (reserveBytes > 0) reserveThreadHeap(reserveBytes);
    perFile[i] = loadFile(path, files.Files[i], files.IsDir, key);
  });
  size_t total = 0;
  for (fileSet& fs : perFile) {
    if (fs.err) {
      out.Err = std::move(fs.err);
      return out;
    }
    total += fs.msgs.size();
  }
  MessageSet& set = out.Set;
  set.Messages.reserve(total);
  for (fileSet& fs : perFile) {
    for (loaded& l : fs.msgs)
      set.Messages.push_back(std::move(l));
    fs.msgs = std::vector<loaded>();
  }
  perFile = std::vector<fileSet>();
  if (key) {
    // Keys point at the labels of first occurrences, which stay unchanged
    // and no longer move now that the list is complete.
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(total);
    for (loaded& l : set.Messages) {
      size_t& count = seen[l.msg.Label];
      ++count;
      if (count == 1) continue;
      l.msg.Label += '#';
      appendNumber(l.msg.Label, count);
    }
  }
  // Views into the labels stay valid: the list is not resized again, and a
  // moved set keeps its buffer.
  set.ByLabel.reserve(total);
  for (size_t i = 0; i < set.Messages.size(); ++i) {
    set.ByLabel.insert_or_assign(std::string_view(set.Messages[i].msg.Label),
                                 i);
  }
  set.IsDir = files.IsDir;
  return out;
}

}  // namespace segsift
