#include "compare/compare.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "os/os.h"

namespace segsift {
namespace {

// The messages of one file, labelled by position or key value but not yet
// numbered across files.
struct fileIndex {
  std::vector<IndexedMessage> msgs;
  uint64_t size = 0;
  MaybeError err;
};

// One operand to be indexed.
struct sideJob {
  const std::string* operand;
  const std::vector<std::string>* files;
  bool isDir = false;
  std::vector<fileIndex> perFile;
};

// Keeps the calls of a watch one at a time.
std::mutex watchMu;

// Tells a watch the files to read and their size, as listed; a size that
// cannot be read counts 0, and reading the file tells why.
void watchTotal(const PairWatch* watch,
                const std::vector<const std::vector<std::string>*>& lists) {
  if (!watch || !watch->Total) return;
  size_t files = 0;
  uint64_t bytes = 0;
  for (const std::vector<std::string>* list : lists) {
    files += list->size();
    for (const std::string& f : *list)
      bytes += statPath(f).Size;
  }
  watch->Total(files, bytes);
}

// The read buffer of each indexing thread: a fresh one for every file would
// ask the system for its pages every time.
thread_local MessageFile indexBuffer;

void indexFile(const std::string& operand, const std::string& file,
               uint32_t fileNo, const std::optional<Path>& key, bool relLabels,
               fileIndex& out) {
  if (MaybeError err = readMessages(file, indexBuffer)) {
    out.err = std::move(err);
    return;
  }
  const std::string_view data = indexBuffer.Bytes.view();
  out.size = data.size();
  std::string rel;
  if (relLabels) {
    RelResult r = relPath(operand, file);
    if (!r.Err) rel = std::move(r.Rel);
  }
  const std::vector<MessageSpan>& spans = indexBuffer.Spans;
  out.msgs.resize(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    IndexedMessage& m = out.msgs[i];
    m.File = fileNo;
    m.Pos = static_cast<uint32_t>(i + 1);
    m.Span = spans[i];
    if (key && !spans[i].Joined) {
      m.Label = valueInText(data.substr(spans[i].Off, spans[i].Len), *key);
    } else if (key) {
      m.Label = valueInText(spanText(data, spans[i]), *key);
    } else {
      m.Label = numbered(relLabels ? std::string_view(rel) : "", i + 1);
    }
  }
}

// Gives the second and later messages with one key value the label "V#n",
// n counted over the whole list. Returns false when no label changed: the
// table of first messages then is the label map.
bool numberRepeatedKeys(std::vector<IndexedMessage>& list, LabelTable& first) {
  // The first message with a value keeps it as its label, so the table
  // refers to the value there.
  first.reset(list.size());
  std::vector<uint32_t> seen;  // by first message, once a value repeats
  auto labelOf = [&](uint32_t i) -> std::string_view { return list[i].Label; };
  for (size_t i = 0; i < list.size(); ++i) {
    std::string& label = list[i].Label;
    const uint32_t f = first.putFirst(label, static_cast<uint32_t>(i), labelOf);
    if (f == 0) continue;
    if (seen.empty()) seen.assign(list.size(), 1);
    label = numbered(label, ++seen[f - 1]);
  }
  return !seen.empty();
}

void indexLabels(MessageSet& set) {
  set.ByLabel.reset(set.Messages.size());
  // A label produced again replaces the message stored under it.
  for (size_t i = 0; i < set.Messages.size(); ++i) {
    (void)set.ByLabel.put(
        set.Messages[i].Label, static_cast<uint32_t>(i),
        [&](uint32_t k) -> std::string_view { return set.Messages[k].Label; });
  }
}

// Builds the set of one indexed operand; fails with its first file error.
MaybeError assembleSet(sideJob& job, const std::optional<Path>& key,
                       MessageSet& set) {
  size_t total = 0;
  for (fileIndex& f : job.perFile) {
    if (f.err) return std::move(f.err);
    total += f.msgs.size();
  }
  // The label map holds 32-bit indices; such a set would need hundreds of
  // gigabytes of memory anyway.
  if (total >= UINT32_MAX)
    return Error{"too many messages under " + *job.operand};
  set.Messages.reserve(total);
  set.FileSizes.reserve(job.perFile.size());
  for (fileIndex& f : job.perFile) {
    set.FileSizes.push_back(f.size);
    for (IndexedMessage& m : f.msgs)
      set.Messages.push_back(std::move(m));
    f = fileIndex();
  }
  set.Files = *job.files;
  set.IsDir = job.isDir;
  // Without repeated values the labels are the values, each once, and the
  // table that numbered them is the label map.
  if (!key || numberRepeatedKeys(set.Messages, set.ByLabel)) indexLabels(set);
  set.Unique = set.ByLabel.size() == set.Messages.size();
  return std::nullopt;
}

// Up to this many files to index are weighed by their size, a stat each,
// which costs far less than a thread; more are worth every worker.
constexpr size_t kWeighedFiles = 64;

// The threads worth starting to index the files of the jobs, up to most.
size_t indexWorkers(const std::vector<sideJob>& jobs, size_t files,
                    uint64_t perWorker, size_t most) {
  if (files > kWeighedFiles) return most;
  uint64_t work = 0;
  for (const sideJob& j : jobs) {
    for (const std::string& f : *j.files) {
      // A file that cannot be stat-ed fails when it is read.
      const StatResult st = statPath(f);
      work += kFileWork + (st.Err ? 0 : st.Size);
    }
  }
  return workersFor(work, perWorker, most);
}

// Indexes the files of every job at once, on up to workers threads; a watch
// is told of each file read.
void indexJobs(std::vector<sideJob>& jobs, const std::optional<Path>& key,
               uint64_t perWorker, size_t workers,
               const PairWatch* watch = nullptr) {
  struct task {
    sideJob* job;
    uint32_t file;
  };
  std::vector<task> tasks;
  for (sideJob& j : jobs) {
    j.perFile.resize(j.files->size());
    for (size_t i = 0; i < j.files->size(); ++i)
      tasks.push_back(task{&j, static_cast<uint32_t>(i)});
  }
  workers = indexWorkers(jobs, tasks.size(), perWorker, workers);
  parallelFor(tasks.size(), workers, [&](size_t i) {
    sideJob& j = *tasks[i].job;
    const uint32_t f = tasks[i].file;
    indexFile(*j.operand, (*j.files)[f], f, key, j.isDir && !key, j.perFile[f]);
    if (watch && watch->FileRead) {
      std::lock_guard<std::mutex> lock(watchMu);
      watch->FileRead(j.perFile[f].size);
    }
  });
  // The other threads' buffers went with them.
  indexBuffer = MessageFile();
}

// Checks that every file of a tree can be read, as loading it would; returns
// the first failure in list order and sets the sizes.
MaybeError probeTree(const std::vector<std::string>& files,
                     std::vector<uint64_t>& sizes, const PairSettings& s) {
  sizes.assign(files.size(), 0);
  std::vector<MaybeError> errs(files.size());
  const size_t workers =
      workersFor(files.size() * kFileWork, s.WorkPerWorker, s.Workers);
  parallelFor(files.size(), workers, [&](size_t i) {
    ProbeResult p = probeFile(files[i]);
    sizes[i] = p.Size;
    errs[i] = std::move(p.Err);
  });
  for (MaybeError& e : errs) {
    if (e) return std::move(e);
  }
  return std::nullopt;
}

// Sets the relative paths of a tree's files; false unless they are all known
// and in strictly ascending order, as file pairs are walked by them.
bool relPaths(const std::string& operand, const std::vector<std::string>& files,
              std::vector<std::string>& rels) {
  rels.clear();
  rels.reserve(files.size());
  for (const std::string& f : files) {
    RelResult r = relPath(operand, f);
    if (r.Err) return false;
    if (!rels.empty() && !(rels.back() < r.Rel)) return false;
    rels.push_back(std::move(r.Rel));
  }
  return true;
}

}  // namespace

std::string numbered(std::string_view head, size_t n) {
  std::string s;
  s.reserve(head.size() + 12);
  s.assign(head);
  s += '#';
  s += std::to_string(n);
  return s;
}

const IndexedMessage* MessageSet::find(std::string_view label) const {
  const uint32_t s = ByLabel.get(
      label, [&](uint32_t i) -> std::string_view { return Messages[i].Label; });
  return s == 0 ? nullptr : &Messages[s - 1];
}

std::string sourceOf(const MessageSet& set, const IndexedMessage& m) {
  return numbered(set.Files[m.File], m.Pos);
}

LoadResult load(const std::string& path, const std::optional<Path>& key) {
  LoadResult out;
  FilesResult files = collectFiles(path);
  if (files.Err) {
    out.Err = std::move(files.Err);
    return out;
  }
  std::vector<sideJob> jobs{sideJob{&path, &files.Files, files.IsDir, {}}};
  indexJobs(jobs, key, PairSettings().WorkPerWorker,
            std::min<size_t>(processorCount(), 16));
  if (MaybeError err = assembleSet(jobs[0], key, out.Set)) {
    out.Set = MessageSet();
    out.Err = std::move(err);
  }
  return out;
}

SidesResult openSides(const PairSettings& s) {
  SidesResult out;
  Sides& sides = out.S;
  FilesResult oldFiles = collectFiles(s.OldPath);
  if (oldFiles.Err) {
    out.Err = std::move(oldFiles.Err);
    return out;
  }
  FilesResult newFiles = collectFiles(s.NewPath);
  sides.OldIsDir = oldFiles.IsDir;
  sides.NewIsDir = newFiles.IsDir;
  if (s.StreamTrees && !s.Key && oldFiles.IsDir && !newFiles.Err &&
      newFiles.IsDir && relPaths(s.OldPath, oldFiles.Files, sides.OldRels) &&
      relPaths(s.NewPath, newFiles.Files, sides.NewRels)) {
    // Nothing is read yet; files that could not be read would fail the run
    // before its first line, as loading them would.
    sides.Streamed = true;
    if (MaybeError err = probeTree(oldFiles.Files, sides.OldSizes, s))
      out.Err = std::move(err);
    else if (MaybeError err2 = probeTree(newFiles.Files, sides.NewSizes, s))
      out.Err = std::move(err2);
    sides.OldFiles = std::move(oldFiles.Files);
    sides.NewFiles = std::move(newFiles.Files);
    if (s.Watch && s.Watch->Total && !out.Err) {
      uint64_t bytes = 0;
      for (const std::vector<uint64_t>* sizes :
           {&sides.OldSizes, &sides.NewSizes})
        for (uint64_t n : *sizes)
          bytes += n;
      s.Watch->Total(sides.OldFiles.size() + sides.NewFiles.size(), bytes);
    }
    return out;
  }
  sides.OldRels.clear();
  sides.NewRels.clear();
  std::vector<sideJob> jobs{
      sideJob{&s.OldPath, &oldFiles.Files, oldFiles.IsDir, {}}};
  if (!newFiles.Err) {
    jobs.push_back(sideJob{&s.NewPath, &newFiles.Files, newFiles.IsDir, {}});
  }
  std::vector<const std::vector<std::string>*> lists;
  lists.reserve(jobs.size());
  for (const sideJob& j : jobs)
    lists.push_back(j.files);
  watchTotal(s.Watch, lists);
  indexJobs(jobs, s.Key, s.WorkPerWorker, s.Workers, s.Watch);
  MessageSet* sets[] = {&sides.Old, &sides.New};
  std::vector<MaybeError> errs(jobs.size());
  // Assembling a set takes time with the bytes it was indexed from.
  uint64_t work = 0;
  for (const sideJob& j : jobs) {
    for (const fileIndex& f : j.perFile)
      work += kFileWork + f.size;
  }
  const size_t assemblers = workersFor(work, s.WorkPerWorker, s.Workers);
  parallelFor(jobs.size(), assemblers, [&](size_t i) {
    errs[i] = assembleSet(jobs[i], s.Key, *sets[i]);
  });
  if (errs[0]) {
    out.Err = std::move(errs[0]);
  } else if (newFiles.Err) {
    out.Err = std::move(newFiles.Err);
  } else if (errs[1]) {
    out.Err = std::move(errs[1]);
  }
  return out;
}

}  // namespace segsift
