/*
 * Checks the file helpers against a real file system, after some purely lexical path tests: whole
 * and ranged reads, exclusive creation, pending files, shared directory flushes, tree walks and
 * buffered output. Failures are compared by their full message through errText, so changing an
 * operation word or a path in a message breaks tests here. A pending file goes through
 * writePending, publishPending and closePublished in that order, or ends early in discardPending.
 * The pending mode, the flush hook, the file size limit and the signal handler outlive a single
 * test, so guards or explicit restores put them back. The flush tests steer and observe
 * countingHook through atomics, because flushes may run on other threads than the one that checks.
 */
#include "os/os.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

// Gives success a text of its own, so a table can hold the expected outcome as one string and a
// single comparison covers both success and the exact failure.
std::string errText(const MaybeError& e) { return e ? e->Msg : "<nil>"; }

TEST(CleanPath, FoldsLexically) {
  struct Case {
    std::string In, Want;
  };
  // A ".." removes the element before it, and stays when nothing is left to remove: in
  // "a/b/../../.." the first two take away b and a, and the third remains as "..". At the root
  // there is nothing above, so "/.." folds to "/". An empty path becomes ".".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"./dir/", "dir"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a/", "/a"},
      {"a/b/../../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(cleanPath(c.In), c.Want);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  struct Case {
    std::string A, B, Want;
  };
  // A leading slash on the second part does not make the result absolute: "dir/" and "/sub/" give
  // "dir/sub". Two empty parts give an empty string, not the "." that cleanPath returns for empty
  // input.
  const Case cases[] = {
      {"dir", "a.hl7", "dir/a.hl7"},
      {"./dir/", "a.hl7", "dir/a.hl7"},
      {"dir/", "/sub/", "dir/sub"},
      {"", "a", "a"},
      {"a", "", "a"},
      {"", "", ""},
      {"/", "x", "/x"},
      {"a/b", "../c", "a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.A + " + " + c.B);
    EXPECT_EQ(joinPath(c.A, c.B), c.Want);
  }
}

TEST(BaseName, TakesLastElement) {
  struct Case {
    std::string In, Want;
  };
  // Trailing slashes are dropped before the last element is taken, so "d/sub/" gives "sub". A path
  // of slashes alone gives "/", and an empty one gives ".".
  const Case cases[] = {
      {"", "."},         {"a", "a"}, {"d/a.hl7", "a.hl7"}, {"d/.old", ".old"},
      {"d/sub/", "sub"}, {"/", "/"}, {"///", "/"},         {"/x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(baseName(c.In), c.Want);
  }
}

TEST(RelPath, RelatesLexically) {
  struct Case {
    std::string Base, Target, Want, Err;
  };
  // The shared leading elements fall away, then one ".." is needed for each element left in the
  // base: from "a/b" to "a/c/d" only a is shared, so one step up out of b and then "c/d". It fails
  // when one path is absolute and the other is not, and when the base is "..", since the way back
  // down would need the name of the working directory.
  const Case cases[] = {
      {"dir", "dir/a.hl7", "a.hl7", ""},
      {"./dir/", "dir/sub/b.hl7", "sub/b.hl7", ""},
      {"dir", "dir", ".", ""},
      {".", "a/b", "a/b", ""},
      {"a/b", "a/c/d", "../c/d", ""},
      {"a/b/c", "a", "../..", ""},
      {"/x/y", "/x/z", "../z", ""},
      {"/x", "y", "", "Rel: can't make y relative to /x"},
      {"..", "a", "", "Rel: can't make a relative to .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Base + " -> " + c.Target);
    RelResult r = relPath(c.Base, c.Target);
    EXPECT_EQ(r.Rel, c.Want);
    // The error text is compared with an empty string on success here, so the rows that succeed
    // leave Err empty instead of using "<nil>".
    EXPECT_EQ(r.Err ? r.Err->Msg : "", c.Err);
  }
}

// Each test works in a fresh directory of its own.
struct Files : ::testing::Test, testutil::TempDir {};

TEST_F(Files, ReadFileReadsWholeOrFails) {
  writeFile("empty", "");
  std::string big(100000, 'x');
  // A distinct last byte shows a read that loses or alters the end of the file, which a run of
  // equal bytes would show only by its length.
  big[99999] = '\r';
  writeFile("big", big);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  struct Case {
    std::string Rel, Data, Err;
  };
  // The operation word in the message tells where the failure came from. A dangling link fails on
  // open, because open follows it to a missing target, while a directory can be opened for reading
  // and fails only on the read.
  const Case cases[] = {
      {"empty", "", "<nil>"},
      {"big", big, "<nil>"},
      {"missing", "",
       "open " + path("missing") + ": No such file or directory"},
      {"dangling", "",
       "open " + path("dangling") + ": No such file or directory"},
      {"dir", "", "read " + path("dir") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    ReadResult r = readFile(path(c.Rel));
    EXPECT_EQ(r.Data, c.Data);
    EXPECT_EQ(errText(r.Err), c.Err);
  }
}

// A probe must foretell the outcome of readFile for what it can see
// without reading.
TEST_F(Files, ProbeFileForetellsReadFile) {
  writeFile("empty", "");
  writeFile("five", "12345");
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  struct Case {
    std::string Rel;
    uint64_t Size;
  };
  const Case cases[] = {
      {"empty", 0}, {"five", 5}, {"missing", 0}, {"dangling", 0}, {"dir", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    ProbeResult p = probeFile(path(c.Rel));
    // The expected error is taken from readFile itself, so the two must agree on the full message,
    // down to the "read" failure for a directory that the probe has to report without a read of
    // its contents.
    EXPECT_EQ(errText(p.Err), errText(readFile(path(c.Rel)).Err));
    if (!p.Err) {
      EXPECT_EQ(p.Size, c.Size);
    }
  }
}

TEST_F(Files, ReadAtReadsRangesAndNoticesShrinking) {
  writeFile("f", "0123456789");
  FdResult f = openForRead(path("f"));
  ASSERT_FALSE(f.Err);
  struct Case {
    uint64_t Off;
    size_t Len;
    std::string Data, Err;
  };
  // A range that runs past the end is an error, not a short result: at offset 8 of 10 bytes only 2
  // of the 5 wanted are there. A length of zero succeeds with no data.
  const Case cases[] = {
      {0, 10, "0123456789", "<nil>"},
      {3, 4, "3456", "<nil>"},
      {9, 0, "", "<nil>"},
      {8, 5, "", "read " + path("f") + ": file changed while being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Off) + "+" + std::to_string(c.Len));
    // Starts with old content so that a successful read is seen to replace it, also when the range
    // is empty.
    std::string data = "old";
    MaybeError err = readAt(f.Fd, path("f"), c.Off, c.Len, data);
    EXPECT_EQ(errText(err), c.Err);
    if (!err) {
      EXPECT_EQ(data, c.Data);
    }
  }
  // Cut by another process while open: a clean error, never a crash.
  ASSERT_EQ(truncate(path("f").c_str(), 2), 0);
  std::string data;
  EXPECT_EQ(errText(readAt(f.Fd, path("f"), 0, 10, data)),
            "read " + path("f") + ": file changed while being read");
  closeFd(f.Fd);
  EXPECT_EQ(errText(openForRead(path("none")).Err),
            "open " + path("none") + ": No such file or directory");
}

TEST_F(Files, FileBufferReadsWholeFilesAndReusesRoom) {
  writeFile("small", "abc");
  writeFile("empty", "");
  std::string big(300000, 'y');
  big[12345] = '\n';
  writeFile("big", big);
  FileBuffer buf;
  struct Case {
    std::string Rel, Data, Err;
  };
  // The order matters, as one buffer serves all rows: a short file after a long one must not show
  // leftover bytes, and the long one must fit again after the failure.
  const Case cases[] = {
      {"big", big, "<nil>"},
      {"small", "abc", "<nil>"},
      {"empty", "", "<nil>"},
      {"missing", "",
       "open " + path("missing") + ": No such file or directory"},
      {"big", big, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    EXPECT_EQ(errText(readFileBuffer(path(c.Rel), buf)), c.Err);
    // Checked on failure too: after the missing file the view must be empty, not the data of the
    // read before it.
    EXPECT_EQ(buf.view(), c.Data);
  }
  // Moved, the room goes with it.
  FileBuffer other = std::move(buf);
  EXPECT_EQ(other.view(), big);
  // The moved-from buffer is what is checked here.
  EXPECT_EQ(buf.Data, nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST_F(Files, ReadFileRangeStopsAtItsRoomOrTheEnd) {
  writeFile("f", "0123456789");
  struct Case {
    uint64_t Off;
    size_t Cap;
    std::string Data;
  };
  // Running into the end is not an error here, unlike with readAt: offset 6 with room for 9 yields
  // the 4 bytes that are left, and an offset at or beyond the end yields none. Room for 11 with a
  // 10 byte file shows that spare room is left out of the size.
  const Case cases[] = {{0, 11, "0123456789"}, {0, 10, "0123456789"},
                        {0, 4, "0123"},        {6, 4, "6789"},
                        {6, 9, "6789"},        {10, 3, ""},
                        {20, 3, ""},           {3, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Off) + "+" + std::to_string(c.Cap));
    std::string room(c.Cap, '-');
    ReadToResult r = readFileRange(path("f"), c.Off, room.data(), room.size());
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(room.substr(0, r.Size), c.Data);
  }
  std::string room(4, '-');
  // Nothing called "dir" has been made in this test, so the call fails on open as for a missing
  // file.
  EXPECT_EQ(errText(readFileRange(path("dir"), 0, room.data(), 4).Err),
            "open " + path("dir") + ": No such file or directory");
}

TEST_F(Files, ReadFileIntoReusesBuffer) {
  writeFile("small", "abc");
  writeFile("empty", "");
  // Starts far larger than the files read, so the comparison fails if the string is not cut to the
  // size of the file. The second read of "small" then shows it growing again from empty.
  std::string buf(50000, 'q');
  struct Case {
    std::string Rel, Data, Err;
  };
  const Case cases[] = {
      {"small", "abc", "<nil>"},
      {"empty", "", "<nil>"},
      {"small", "abc", "<nil>"},
      {"missing", "",
       "open " + path("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    MaybeError err = readFileInto(path(c.Rel), buf);
    EXPECT_EQ(errText(err), c.Err);
    if (!err) {
      EXPECT_EQ(buf, c.Data);
    }
  }
}

TEST_F(Files, StatPathFollowsLinks) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  writeFile("f", "x");
  writeFile("g", std::string(5000, 'y'));
  ASSERT_EQ(symlink("dir", path("linkdir").c_str()), 0);
  ASSERT_EQ(symlink("g", path("linkg").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  struct Case {
    std::string Rel;
    bool IsDir;
    uint64_t Size;  // checked for files only
    std::string Err;
  };
  // Links report what they point to, as "linkg" does with the 5000 bytes of "g". A link without a
  // target fails like a missing file and leaves IsDir false and Size zero.
  const Case cases[] = {
      {"dir", true, 0, "<nil>"},
      {"f", false, 1, "<nil>"},
      {"g", false, 5000, "<nil>"},
      {"linkdir", true, 0, "<nil>"},
      {"linkg", false, 5000, "<nil>"},
      {"dangling", false, 0,
       "stat " + path("dangling") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    StatResult r = statPath(path(c.Rel));
    EXPECT_EQ(r.IsDir, c.IsDir);
    if (!c.IsDir) {
      EXPECT_EQ(r.Size, c.Size);
    }
    EXPECT_EQ(errText(r.Err), c.Err);
  }
}

TEST_F(Files, WriteNewFileNeverReplaces) {
  ASSERT_EQ(errText(writeNewFile(path("a"), "first", 0644)), "<nil>");
  MaybeError again = writeNewFile(path("a"), "second", 0644);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Msg, "open " + path("a") + ": File exists");
  // The kind lets a caller tell a taken name from other failures without parsing the message; the
  // missing parent directory below must come back as Other.
  EXPECT_EQ(again->Kind, ErrorKind::Exists);
  // The refused second write must not have touched the content.
  EXPECT_EQ(readFile(path("a")).Data, "first");
  MaybeError noDir = writeNewFile(path("no/a"), "x", 0644);
  ASSERT_TRUE(noDir);
  EXPECT_EQ(noDir->Msg, "open " + path("no/a") + ": No such file or directory");
  EXPECT_EQ(noDir->Kind, ErrorKind::Other);
}

TEST_F(Files, WriteNewFileRemovesPartialFileOnWriteError) {
  // A file size limit makes the write fail part way, after bytes have landed.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error instead, and that is the path under test.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. Keeping the hard limit is what allows the old value to be set
  // again without privileges.
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100 bytes against a limit of 10: the file exists and can take its first 10 bytes before the
  // error, so there is something to remove.
  MaybeError err = writeNewFile(path("partial"), std::string(100, 'x'), 0644);
  // Restored before the checks, since the limit holds for the whole process and would also hit
  // files written by anything that runs later.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(errText(err), "write " + path("partial") + ": File too large");
  EXPECT_EQ(errText(statPath(path("partial")).Err),
            "stat " + path("partial") + ": No such file or directory");
}

// Sets how pending files are made for one test, and the default again after.
struct ModeGuard {
  // The destructor sets Unnamed whatever mode was in force before, so an inner guard would not
  // bring back the mode of an outer one.
  explicit ModeGuard(PendingMode m) { setPendingMode(m); }
  ~ModeGuard() { setPendingMode(PendingMode::Unnamed); }
};

// The names in dir, sorted, hidden ones included.
std::vector<std::string> namesIn(const std::string& dir) {
  ListResult l = listDirectory(dir);
  // The message is streamed only when the expectation fails, so the error is not dereferenced when
  // there is none.
  EXPECT_FALSE(l.Err) << l.Err->Msg;
  std::vector<std::string> names;
  for (const DirEntry& e : l.Entries)
    names.push_back(e.Name);
  return names;
}

bool hiddenTemp(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  return name.rfind(".segsift-", 0) == 0 && name.size() > 4 &&
         name.substr(name.size() - 4) == ".tmp";
}

struct ModeCase {
  std::string Name;
  PendingMode Mode;
  bool HiddenWhilePending;  // a hidden temporary name shows while pending
};
// InPlace is left out because its file shows under the target name at once, which contradicts what
// the looped tests expect; it has a test of its own. The names double as directory names, so the
// modes do not see each other's files within one test.
const ModeCase kModes[] = {
    {"unnamed", PendingMode::Unnamed, false},
    {"hidden name", PendingMode::TempName, true},
};

TEST_F(Files, PendingFileAppearsOnlyWhenPublished) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    std::string dir = path(m.Name);
    makeDir(m.Name);
    std::string target = dir + "/000001.hl7";
    PendingFile f;
    ASSERT_EQ(errText(writePending(f, dir, target, "MSH|1\r", 0644)), "<nil>");
    // Listed between writing and publishing, the one moment when the two modes differ: an unnamed
    // file has no entry in the directory, the other has one under its temporary name.
    std::vector<std::string> pending = namesIn(dir);
    if (m.HiddenWhilePending) {
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_TRUE(hiddenTemp(pending[0])) << pending[0];
    } else {
      EXPECT_EQ(pending, std::vector<std::string>{});
    }
    ASSERT_EQ(errText(publishPending(f, target)), "<nil>");
    ASSERT_EQ(errText(closePublished(f, target, true)), "<nil>");
    EXPECT_EQ(f.Fd, -1);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"000001.hl7"});
    EXPECT_EQ(readFile(target).Data, "MSH|1\r");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The check
    // then holds under different masks: 022 leaves 0644 as it is, 077 turns it into 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  }
}

TEST_F(Files, PendingFileNeverReplacesAName) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    std::string dir = path(m.Name);
    writeFile(m.Name + "/000001.hl7", "old");
    PendingFile f;
    ASSERT_EQ(errText(writePending(f, dir, dir + "/000001.hl7", "new", 0644)),
              "<nil>");
    // A refused publish must leave both sides intact: the existing file keeps its content, and the
    // pending one keeps its data and stays usable, so a caller can go on to the next number
    // without writing again.
    MaybeError taken = publishPending(f, dir + "/000001.hl7");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Msg, "link " + dir + "/000001.hl7: File exists");
    EXPECT_EQ(taken->Kind, ErrorKind::Exists);
    EXPECT_EQ(readFile(dir + "/000001.hl7").Data, "old");
    // Still pending: it takes the next name.
    ASSERT_EQ(errText(publishPending(f, dir + "/000002.hl7")), "<nil>");
    ASSERT_EQ(errText(closePublished(f, dir + "/000002.hl7", false)), "<nil>");
    EXPECT_EQ(readFile(dir + "/000002.hl7").Data, "new");
    EXPECT_EQ(namesIn(dir),
              (std::vector<std::string>{"000001.hl7", "000002.hl7"}));
  }
}

TEST_F(Files, PendingFileDiscardedLeavesNothing) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    std::string dir = path(m.Name);
    makeDir(m.Name);
    PendingFile f;
    ASSERT_EQ(errText(writePending(f, dir, dir + "/x", "data", 0644)), "<nil>");
    discardPending(f);
    // The descriptor is reset to -1 as well, the same end state that closePublished leaves.
    EXPECT_EQ(f.Fd, -1);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
  }
}

TEST_F(Files, PendingFileErrorsNameTheTarget) {
  writeFile("plain", "x");
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    struct Case {
      std::string Dir, Want;
    };
    // The message names the target in both modes, not the directory or a temporary name, and the
    // descriptor stays at -1 because nothing was opened.
    const Case cases[] = {
        {path("no"),
         "open " + path("no") + "/1.hl7: No such file or directory"},
        {path("plain"), "open " + path("plain") + "/1.hl7: Not a directory"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Dir);
      PendingFile f;
      MaybeError err = writePending(f, c.Dir, c.Dir + "/1.hl7", "x", 0644);
      EXPECT_EQ(errText(err), c.Want);
      EXPECT_EQ(f.Fd, -1);
    }
  }
}

TEST_F(Files, PendingFileWriteErrorLeavesNothing) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    std::string dir = path(m.Name);
    makeDir(m.Name);
    // A file size limit makes the write fail part way, after bytes landed.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    PendingFile f;
    MaybeError err =
        writePending(f, dir, dir + "/big.hl7", std::string(100, 'x'), 0644);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(errText(err), "write " + dir + "/big.hl7: File too large");
    // Neither a temporary name nor the target may remain, although part of the data was already
    // written when the limit struck.
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
  }
}

TEST_F(Files, PendingFileInPlaceWritesUnderItsName) {
  ModeGuard g(PendingMode::InPlace);
  PendingFile f;
  ASSERT_EQ(errText(writePending(f, Root, path("a.hl7"), "abc", 0644)),
            "<nil>");
  EXPECT_EQ(readFile(path("a.hl7")).Data, "abc");  // visible at once
  PendingFile again;
  // In this mode the name is claimed by writePending, so a taken name is reported there and not by
  // publishPending. The later publish under the same name must still succeed, which lets callers
  // keep one sequence of calls for the different modes.
  MaybeError taken = writePending(again, Root, path("a.hl7"), "x", 0644);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Kind, ErrorKind::Exists);
  ASSERT_EQ(errText(publishPending(f, path("a.hl7"))), "<nil>");
  ASSERT_EQ(errText(closePublished(f, path("a.hl7"), false)), "<nil>");
  EXPECT_EQ(readFile(path("a.hl7")).Data, "abc");
}

// Flushes seen by the hook, and the errno it answers with.
std::atomic<int> gFlushes{0};
std::atomic<int> gDirFlushes{0};
std::atomic<int> gFailWith{0};
std::atomic<bool> gHoldFirstDirFlush{false};
std::atomic<bool> gDirFlushHeld{false};

// Stands in for the real flush and returns an errno, 0 meaning success. A path that does not end
// in ".hl7" counts as a directory, so tests using this hook must give their files that ending. The
// length is tested first because the subtraction would wrap for shorter paths.
int countingHook(const std::string& path) {
  gFlushes.fetch_add(1);
  if (path.size() < 4 || path.substr(path.size() - 4) != ".hl7") {
    // fetch_add returns the count from before, so only the first directory flush sees 0 and is
    // held. It announces itself through gDirFlushHeld and then waits until the test clears
    // gHoldFirstDirFlush; a test that never clears it would hang here.
    if (gDirFlushes.fetch_add(1) == 0 && gHoldFirstDirFlush.load()) {
      gDirFlushHeld = true;
      while (gHoldFirstDirFlush.load())
        sleepNanos(1'000'000);
    }
    sleepNanos(2'000'000);  // a flush takes a while, as on a disk
  }
  return gFailWith.load();
}

struct HookGuard {
  // The counters and switches are globals and keep values from the test before, so they are reset
  // before the hook goes in. Tests must set their own switches after making the guard, or the
  // reset undoes them.
  HookGuard() {
    gFlushes = 0;
    gDirFlushes = 0;
    gFailWith = 0;
    gHoldFirstDirFlush = false;
    gDirFlushHeld = false;
    setFlushHook(countingHook);
  }
  ~HookGuard() { setFlushHook(nullptr); }
};

TEST_F(Files, FlushFailuresNameWhatWasFlushed) {
  HookGuard h;
  gFailWith = EIO;
  PendingFile f;
  ASSERT_EQ(errText(writePending(f, Root, path("1.hl7"), "x", 0644)), "<nil>");
  ASSERT_EQ(errText(publishPending(f, path("1.hl7"))), "<nil>");
  EXPECT_EQ(errText(closePublished(f, path("1.hl7"), true)),
            "fsync " + path("1.hl7") + ": Input/output error");
  EXPECT_EQ(f.Fd, -1);
  // A file whose flush failed must not stay behind under its published name.
  EXPECT_EQ(namesIn(Root), std::vector<std::string>{});  // the name went
  DirFlusher fl;
  EXPECT_EQ(errText(flushDirShared(fl, Root)),
            "fsync " + Root + ": Input/output error");
  EXPECT_EQ(errText(flushDirShared(fl, path("gone"))),
            "open " + path("gone") + ": No such file or directory");
  gFailWith = 0;
  EXPECT_EQ(errText(flushDirShared(fl, Root + "/")), "<nil>");
  // The failed and the final flush of the root make 2. The missing directory fails on open, before
  // the hook is reached, and the file flush is not counted as one of a directory.
  EXPECT_EQ(gDirFlushes.load(), 2);
}

TEST_F(Files, DirectoryFlushesAreShared) {
  HookGuard h;
  DirFlusher fl;
  // 32 threads with 5 calls make 160 calls. While one flush sleeps in the hook the other callers
  // gather, and they can then be served together.
  const int callers = 32;
  std::vector<std::thread> ts;
  ts.reserve(callers);
  std::atomic<int> ok{0};
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (!flushDirShared(fl, Root)) ok.fetch_add(1);
      }
    });
  }
  for (std::thread& t : ts)
    t.join();
  EXPECT_EQ(ok.load(), callers * 5);
  // Callers that come while a flush runs share the next one.
  EXPECT_LT(gDirFlushes.load(), callers * 5 / 2);
  // A call needs a flush that begins after it was made, and a thread makes its 5 calls one after
  // another, so fewer than 5 flushes would mean that some call returned without being covered.
  EXPECT_GE(gDirFlushes.load(), 5);
  EXPECT_TRUE(fl.Queue.empty());
}

TEST_F(Files, DirectoryFlushCoversOnlyCallsMadeBeforeItBegan) {
  HookGuard h;
  gHoldFirstDirFlush = true;
  DirFlusher fl;
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread first([&] {
    EXPECT_EQ(errText(flushDirShared(fl, Root)), "<nil>");
    firstDone = true;
  });
  // Waiting for the hook's signal, not for a fixed time, makes sure that the flush has begun
  // before the second call is made.
  while (!gDirFlushHeld.load())
    sleepNanos(1'000'000);
  // This call comes while the first flush runs: that flush cannot cover it.
  std::thread second([&] {
    EXPECT_EQ(errText(flushDirShared(fl, Root)), "<nil>");
    secondDone = true;
  });
  // Waits up to about a second for the second call to be queued, reading the queue under its mutex
  // as other threads change it. Releasing the first flush earlier could let the second call arrive
  // after it, and the test would no longer check the overlap.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(fl.Mu);
      if (fl.Queue.size() == 1) break;
    }
    sleepNanos(1'000'000);
  }
  // Must come before the joins, as the first thread is stuck in the hook until this is cleared.
  gHoldFirstDirFlush = false;
  first.join();
  second.join();
  EXPECT_TRUE(firstDone.load() && secondDone.load());
  // One flush would mean that the second caller was told of success by a flush that began before
  // its call.
  EXPECT_EQ(gDirFlushes.load(), 2);
}

TEST_F(Files, MakeDirsCreatesParents) {
  writeFile("file", "x");
  struct Case {
    std::string Rel, Err;
  };
  // Making an existing directory again succeeds. When a plain file is in the way, the message
  // names that file and not the full path asked for, as "file/sub" shows.
  const Case cases[] = {
      {"a/b/c", "<nil>"},
      {"a/b/c", "<nil>"},
      {"a/b/../d/", "<nil>"},
      {"file", "mkdir " + path("file") + ": Not a directory"},
      {"file/sub", "mkdir " + path("file") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    EXPECT_EQ(errText(makeDirs(path(c.Rel), 0755)), c.Err);
  }
  EXPECT_TRUE(statPath(path("a/b/c")).IsDir);
  EXPECT_TRUE(statPath(path("a/d")).IsDir);
}

TEST_F(Files, ListDirectorySortsByBytes) {
  for (const char* name : {"b", "a.hl7", "B", ".hidden", "\xc3\xa9", "a"}) {
    writeFile(name, "");
  }
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", path("linksub").c_str()), 0);
  ListResult r = listDirectory(Root);
  ASSERT_FALSE(r.Err);
  std::string dump;
  for (const DirEntry& e : r.Entries)
    dump += e.Name + (e.IsDir ? "/ " : " ");
  // Bytes decide the order, not letters of a language: "." is 0x2e, "B" 0x42, "a" 0x61, and the
  // two-byte name starts with 0xc3 and comes last. The link to a directory is listed without the
  // slash, so entries are not followed.
  EXPECT_EQ(dump, ".hidden B a a.hl7 b linksub sub/ \xc3\xa9 ");
  ListResult missing = listDirectory(path("none"));
  EXPECT_TRUE(missing.Entries.empty());
  EXPECT_EQ(errText(missing.Err),
            "open " + path("none") + ": No such file or directory");
}

TEST_F(Files, WalkTreeVisitsInByteOrderWithoutFollowingLinks) {
  writeFile("d/a.hl7", "");
  writeFile("d/a/x.hl7", "");
  writeFile("d/.backup/y", "");
  writeFile("d/.old", "");
  ASSERT_EQ(symlink("a", path("d/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("d/zdangling").c_str()), 0);
  std::string dump;
  MaybeError err = walkTree(path("d/"), [&](const std::string& p,
                                            std::string_view name, bool isDir) {
    std::string rel = p.substr(Root.size());
    dump += rel + " [" + std::string(name) + "]" + (isDir ? " dir\n" : "\n");
  });
  EXPECT_EQ(errText(err), "<nil>");
  // Names are ordered within their directory, so "a" and what it holds come before "a.hl7". The
  // root is reported as it was passed, with its trailing slash, but its name is "d" and the paths
  // below it have single slashes. Links are reported as non-directories and not entered, dangling
  // or not.
  EXPECT_EQ(dump,
            "/d/ [d] dir\n"
            "/d/.backup [.backup] dir\n"
            "/d/.backup/y [y]\n"
            "/d/.old [.old]\n"
            "/d/a [a] dir\n"
            "/d/a/x.hl7 [x.hl7]\n"
            "/d/a.hl7 [a.hl7]\n"
            "/d/link [link]\n"
            "/d/zdangling [zdangling]\n");
}

TEST_F(Files, WalkTreeOfFileOrLinkedRoot) {
  writeFile("d/x", "");
  ASSERT_EQ(symlink("d", path("ld").c_str()), 0);
  struct Case {
    std::string Rel, Dump, Err;
  };
  // A link given as the root is followed and walked as a directory, unlike links met on the way.
  const Case cases[] = {
      {"d/x", "d/x x\n", "<nil>"},
      {"ld", "ld ld dir\nld/x x\n", "<nil>"},
      {"none", "", "lstat " + path("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    std::string dump;
    MaybeError err =
        walkTree(path(c.Rel),
                 [&](const std::string& p, std::string_view name, bool isDir) {
                   dump += p.substr(Root.size() + 1) + " " + std::string(name) +
                           (isDir ? " dir\n" : "\n");
                 });
    EXPECT_EQ(dump, c.Dump);
    EXPECT_EQ(errText(err), c.Err);
  }
}

TEST_F(Files, WalkTreeStopsAtUnreadableDirectory) {
  writeFile("d/a/x", "");
  writeFile("d/c/y", "");
  // Permissions do not stop root, so the unreadable directory is one that
  // goes away between the listing of its parent and its own.
  ASSERT_EQ(mkdir(path("d/b").c_str(), 0755), 0);
  std::string dump;
  MaybeError err =
      walkTree(path("d"), [&](const std::string& p, std::string_view, bool) {
        dump += p.substr(Root.size() + 1) + "\n";
        // By now "d" has been listed, so "d/b" is still visited after its removal and fails only
        // when its own listing is tried. The walk ends there, which is why "d/c" is missing from
        // the dump.
        if (p == path("d/a")) {
          ASSERT_EQ(rmdir(path("d/b").c_str()), 0);
        }
      });
  EXPECT_EQ(dump, "d\nd/a\nd/a/x\nd/b\n");
  EXPECT_EQ(errText(err),
            "open " + path("d/b") + ": No such file or directory");
}

// Operands relative to the working directory, as users type them.
using CollectFiles = testutil::InTempDir;

TEST_F(CollectFiles, SortsWholePaths) {
  writeFile("d/a.hl7", "");
  writeFile("d/a/x.hl7", "");
  writeFile("d/b", "");
  writeFile("d/.hidden", "");
  writeFile("d/.dir/y", "");
  ASSERT_EQ(symlink("a", "d/link"), 0);
  ASSERT_EQ(symlink("nowhere", "d/zz"), 0);
  struct Case {
    std::string Path, Want, Err;
    bool IsDir;
  };
  // Whole paths are sorted here, so "d/a.hl7" comes before "d/a/x.hl7" because "." is 0x2e and "/"
  // is 0x2f, the reverse of the order in walkTree. A directory operand is cleaned, while a file
  // operand is returned as typed. The dangling "d/zz" is listed when found inside a directory but
  // is an error when named directly.
  const Case cases[] = {
      {"d", "d/.dir/y d/a.hl7 d/a/x.hl7 d/b d/link d/zz ", "<nil>", true},
      {"./d//a/", "d/a/x.hl7 ", "<nil>", true},
      {"./d/a.hl7", "./d/a.hl7 ", "<nil>", false},
      {"d/none", "", "stat d/none: No such file or directory", false},
      {"d/zz", "", "stat d/zz: No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    FilesResult r = collectFiles(c.Path);
    std::string got;
    for (const std::string& f : r.Files)
      got += f + " ";
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(errText(r.Err), c.Err);
    EXPECT_EQ(r.IsDir, c.IsDir);
  }
}

TEST_F(Files, BufferedFileWritesEverythingAndReplaces) {
  // The old content is longer than what follows: the lines take 8890 bytes, the large block 9000
  // and the tail 4, in total 17894 against 20000. If the file were not cut on creation, old bytes
  // would remain at the end.
  writeFile("out.csv", std::string(20000, 'z'));
  BufferedFile f;
  ASSERT_EQ(errText(createFile(f, path("out.csv"))), "<nil>");
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    bufferedWrite(f, line);
    want += line;
  }
  std::string big(9000, 'b');
  // A large block between small writes checks that the order holds when pieces of very different
  // sizes pass through the buffer.
  bufferedWrite(f, big);
  want += big;
  bufferedWrite(f, "tail");
  want += "tail";
  EXPECT_EQ(errText(bufferedFlush(f)), "<nil>");
  closeFile(f);
  EXPECT_EQ(f.Fd, -1);
  EXPECT_EQ(readFile(path("out.csv")).Data, want);
}

TEST_F(Files, BufferedFileKeepsFirstError) {
  BufferedFile missing;
  EXPECT_EQ(errText(createFile(missing, path("no/out.csv"))),
            "open " + path("no/out.csv") + ": No such file or directory");
  struct stat st {};
  if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  BufferedFile f;
  ASSERT_EQ(errText(createFile(f, "/dev/full")), "<nil>");
  // The writes give no result to check here; a failure is kept in the file object and comes out of
  // bufferedFlush. The device can be opened but refuses data, so the error arises in writing and
  // not in createFile.
  bufferedWrite(f, std::string(5000, 'x'));
  bufferedWrite(f, "more");
  EXPECT_EQ(errText(bufferedFlush(f)),
            "write /dev/full: No space left on device");
  closeFile(f);
}

}  // namespace
}  // namespace segsift
