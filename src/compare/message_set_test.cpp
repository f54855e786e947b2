/*
 * Loads files and trees from a temporary directory and checks the labels, sources and order of the
 * resulting messages. Most tests flatten a set to text with dump, which shows the list, while find
 * is used to see what the label map holds, as the two differ when a label occurs twice. The rest
 * cover inputs without messages, files that cannot be read, and many files indexed in parallel.
 * Paths are relative, so the tests rely on the fixture working inside its directory.
 */
#include "compare/compare.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/os.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

using MessageSetTest = testutil::InTempDir;

// A message whose MSH-10 is id, with a PID-3 value.
std::string hl7(const std::string& id, const std::string& pid = "1") {
  // MSH-1 is the separator itself, so the encoding characters are MSH-2 and id lands in MSH-10.
  // The closing CR lets calls be joined into one file of several messages.
  return "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|" + id + "|P|2.5\rPID|1||" + pid +
         "\r";
}

// label <- source, one per message in list order.
std::string dump(const MessageSet& set) {
  std::string out;
  for (const IndexedMessage& m : set.Messages) {
    out += "'" + m.Label + "' <- " + sourceOf(set, m) + "\n";
  }
  return out;
}

std::string errText(const MaybeError& e) { return e ? e->Msg : "<nil>"; }

TEST_F(MessageSetTest, LabelsAndSources) {
  writeFile("in.hl7", hl7("1") + hl7("2") + hl7("3"));
  writeFile("dir/a.hl7", hl7("1") + "\n" + hl7("2"));
  writeFile("dir/sub/b.hl7", hl7("3"));
  // This holds a whole message yet appears in no expected list: a hidden file in a tree is left
  // out, whereas the hidden directory below is entered.
  writeFile("dir/.old.hl7", hl7("9"));
  writeFile("dir/.backup/x.hl7", hl7("4"));
  writeFile("dir/notes.txt", "no messages here\n");
  struct Case {
    std::string Operand, Want;
    bool IsDir;
  };
  // Without a key, a single file gives labels of just "#" and the position, while a tree puts the
  // relative path before it. Two trees can thus be matched whatever their roots are called.
  const Case cases[] = {
      {"./in.hl7",
       "'#1' <- ./in.hl7#1\n'#2' <- ./in.hl7#2\n'#3' <- ./in.hl7#3\n", false},
      {"dir",
       "'.backup/x.hl7#1' <- dir/.backup/x.hl7#1\n"
       "'a.hl7#1' <- dir/a.hl7#1\n"
       "'a.hl7#2' <- dir/a.hl7#2\n"
       "'sub/b.hl7#1' <- dir/sub/b.hl7#1\n",
       true},
      {"./dir/",
       "'.backup/x.hl7#1' <- dir/.backup/x.hl7#1\n"
       "'a.hl7#1' <- dir/a.hl7#1\n"
       "'a.hl7#2' <- dir/a.hl7#2\n"
       "'sub/b.hl7#1' <- dir/sub/b.hl7#1\n",
       true},
      {Root + "/dir/sub", "'b.hl7#1' <- " + Root + "/dir/sub/b.hl7#1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operand);
    LoadResult r = load(c.Operand, std::nullopt);
    EXPECT_EQ(errText(r.Err), "<nil>");
    EXPECT_EQ(dump(r.Set), c.Want);
    EXPECT_EQ(r.Set.IsDir, c.IsDir);
  }
}

TEST_F(MessageSetTest, KeyLabelsCountAcrossFiles) {
  // Repeats are counted over the whole list, not per file: the second A becomes "A#2" and the one
  // in the next file "A#3". An empty key value counts like the others, so its second message is
  // "#2".
  writeFile("k/1.hl7", hl7("A") + hl7("B") + hl7("A"));
  writeFile("k/2.hl7", hl7("") + hl7("") + hl7("A"));
  // The second A is renamed "A#2", which the third message has as its own value. The list keeps
  // both, but the label map stores the later one, so find returns message 3.
  writeFile("dup.hl7", hl7("A") + hl7("A") + hl7("A#2"));
  // PID-3.1 takes the first component of the first repetition, here 123.
  writeFile("pid.hl7", hl7("x", "123^^^HOSP~9") + hl7("y", ""));
  struct Case {
    std::string Operand, Key, Want, Stored;
  };
  const Case cases[] = {
      {"k", "MSH-10",
       "'A' <- k/1.hl7#1\n'B' <- k/1.hl7#2\n'A#2' <- k/1.hl7#3\n"
       "'' <- k/2.hl7#1\n'#2' <- k/2.hl7#2\n'A#3' <- k/2.hl7#3\n",
       "'' -> k/2.hl7#1\n'#2' -> k/2.hl7#2\n'A' -> k/1.hl7#1\n"
       "'A#2' -> k/1.hl7#3\n'A#3' -> k/2.hl7#3\n'B' -> k/1.hl7#2\n"},
      {"dup.hl7", "MSH-10",
       "'A' <- dup.hl7#1\n'A#2' <- dup.hl7#2\n'A#2' <- dup.hl7#3\n",
       "'A' -> dup.hl7#1\n'A#2' -> dup.hl7#3\n"},
      {"pid.hl7", "PID-3.1", "'123' <- pid.hl7#1\n'' <- pid.hl7#2\n",
       "'' -> pid.hl7#2\n'123' -> pid.hl7#1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operand + " " + c.Key);
    PathResult key = parsePath(c.Key);
    ASSERT_FALSE(key.Err);
    LoadResult r = load(c.Operand, key.P);
    EXPECT_EQ(errText(r.Err), "<nil>");
    EXPECT_EQ(dump(r.Set), c.Want);
    // What the label map holds, in label order: every label of the list,
    // once.
    std::vector<std::string> labels;
    for (const IndexedMessage& m : r.Set.Messages) {
      labels.push_back(m.Label);
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    // The map has one entry per distinct label, so it is compared with the labels after duplicates
    // are removed.
    EXPECT_EQ(r.Set.ByLabel.size(), labels.size());
    std::string stored;
    for (const std::string& label : labels) {
      const IndexedMessage* m = r.Set.find(label);
      ASSERT_NE(m, nullptr);
      stored += "'" + label + "' -> " + sourceOf(r.Set, *m) + "\n";
    }
    EXPECT_EQ(stored, c.Stored);
  }
}

TEST_F(MessageSetTest, FindMissesUnknownLabels) {
  writeFile("in.hl7", hl7("1"));
  LoadResult r = load("in.hl7", std::nullopt);
  ASSERT_FALSE(r.Err);
  ASSERT_NE(r.Set.find("#1"), nullptr);
  EXPECT_EQ(r.Set.find("#1")->Pos, 1u);
  EXPECT_EQ(r.Set.find("#2"), nullptr);
  // Labels made without a key contain at least "#" and a number, so the empty label finds nothing.
  EXPECT_EQ(r.Set.find(""), nullptr);
}

TEST_F(MessageSetTest, EmptyAndMessagelessInputs) {
  ASSERT_FALSE(makeDirs("empty", 0755));
  writeFile("text/plain.txt", "hello\nworld\n");
  // The length is given because the text starts with a NUL byte, at which a plain C string would
  // end and leave the file empty.
  writeFile("text/bytes.bin", std::string("\x00\xff\x0bMSX|\x1c", 8));
  struct Case {
    std::string Path;
    bool IsDir;
  };
  const Case cases[] = {
      {"empty", true}, {"text", true}, {"text/plain.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    LoadResult r = load(c.Path, std::nullopt);
    EXPECT_EQ(errText(r.Err), "<nil>");
    EXPECT_TRUE(r.Set.Messages.empty());
    EXPECT_TRUE(r.Set.ByLabel.empty());
    EXPECT_EQ(r.Set.IsDir, c.IsDir);
  }
}

TEST_F(MessageSetTest, UnreadableFileFailsWholeSet) {
  writeFile("t/a.hl7", hl7("1"));
  writeFile("t/m/b.hl7", hl7("2"));
  writeFile("t/z.hl7", hl7("3"));
  // Root may read anything; a link to a directory is a file that no one can
  // read.
  ASSERT_EQ(symlink("..", "t/m/c.hl7"), 0);
  // In the tree, m/c.hl7 is listed before n.hl7, so its error is the one returned, whichever
  // thread fails first. Named as the operand, this link already fails in stat.
  ASSERT_EQ(symlink("nowhere", "t/n.hl7"), 0);
  struct Case {
    std::string Path, Err;
  };
  const Case cases[] = {
      {"t", "read t/m/c.hl7: Is a directory"},
      {"t/n.hl7", "stat t/n.hl7: No such file or directory"},
      {"t/a.hl7", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    LoadResult r = load(c.Path, std::nullopt);
    EXPECT_EQ(errText(r.Err), c.Err);
    if (r.Err) {
      // A failed load leaves an empty set, so messages from the files that could be read must not
      // show, and IsDir is false even for a tree.
      EXPECT_TRUE(r.Set.Messages.empty());
      EXPECT_TRUE(r.Set.ByLabel.empty());
      EXPECT_FALSE(r.Set.IsDir);
    }
  }
}

TEST_F(MessageSetTest, ManyFilesLoadInFileOrder) {
  // Enough files for the parallel read to interleave; the result must be
  // the one a load in file order gives.
  std::string want;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Spreading the files over seven directories makes the listed order differ from the order of
    // creation. The three-digit number is read back from the name below.
    snprintf(name, sizeof name, "many/d%d/f%03d.hl7", i % 7, i);
    writeFile(name, hl7(std::to_string(i % 5)) + hl7("x"));
  }
  // The expected text follows the collected list, so the test checks the order of indexing and not
  // that of the listing.
  FilesResult files = collectFiles("many");
  ASSERT_FALSE(files.Err);
  std::vector<int> seen(5, 0);
  int xs = 0;
  for (const std::string& f : files.Files) {
    // The last seven characters are the number and ".hl7", so "f012.hl7" gives 12 and key 2.
    int i = std::atoi(f.substr(f.size() - 7, 3).c_str());
    // Each of the five keys occurs in 60 files, so its labels run from the bare value to "#60",
    // while x runs up to "x#300".
    int n = ++seen[static_cast<size_t>(i % 5)];
    std::string k = std::to_string(i % 5);
    want +=
        "'" + (n == 1 ? k : k + "#" + std::to_string(n)) + "' <- " + f + "#1\n";
    ++xs;
    want += "'" + (xs == 1 ? std::string("x") : "x#" + std::to_string(xs)) +
            "' <- " + f + "#2\n";
  }
  PathResult key = parsePath("MSH-10");
  ASSERT_FALSE(key.Err);
  LoadResult r = load("many", key.P);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(dump(r.Set), want);
}

}  // namespace
}  // namespace segsift
