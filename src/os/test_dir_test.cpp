/*
 * Exercises TempDir on the real file system: what its write, directory and link calls leave
 * behind, where its root is placed, what its destructor removes and what its errors say. Results
 * are mostly judged through what(), which uses lstat, so a link counts as a link and a dangling
 * one still counts as present. Tests of removal copy the root's path out of an inner scope,
 * because the object is gone by the time they look.
 */
#include "os/test_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "os/os.h"

namespace segsift {
namespace {

using testutil::TempDir;

// "missing", "dir", "link" or "file:<bytes>" for what stands at path,
// judged without following a link.
std::string what(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISDIR(st.st_mode)) return "dir";
  return "file:" + readFile(path).Data;
}

TEST(TempDir, BuildsEntries) {
  TempDir d;
  // The explicit length of 7 keeps the zero byte and the 0xff after it; built from the bare
  // literal, the string would end at the zero.
  d.writeFile("a.hl7", std::string("MSH|\r\0\xff", 7));
  d.writeFile("deep/er/b.hl7", "b");
  d.writeFile("a.hl7", "replaced");
  d.makeDir("x/y");
  // Repeated on purpose: a directory that already exists is not an error.
  d.makeDir("x/y");
  // The call has to make the parent "sub" itself, and the target need not exist.
  d.makeLink("nowhere", "sub/dangling");
  struct Case {
    std::string Rel, Want;
  };
  const Case cases[] = {
      {"a.hl7", "file:replaced"},  {"deep", "dir"},
      {"deep/er/b.hl7", "file:b"}, {"x/y", "dir"},
      {"sub/dangling", "link"},    {"none", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    EXPECT_EQ(what(d.path(c.Rel)), c.Want);
  }
  d.writeFile("bytes", std::string("\0\r\n\x0b\x1c", 5));
  EXPECT_EQ(readFile(d.path("bytes")).Data, std::string("\0\r\n\x0b\x1c", 5));
}

TEST(TempDir, RootIsFreshAndReal) {
  TempDir a, b;
  EXPECT_NE(a.Root, b.Root);
  // Given a null buffer, realpath allocates the result, hence the free below. Equality means that
  // Root holds no link and no trailing slash.
  char* real = realpath(a.Root.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(std::string(real), a.Root);
  std::free(real);
  EXPECT_EQ(listDirectory(a.Root).Entries.size(), 0u);
  EXPECT_EQ(a.path("f"), a.Root + "/f");
}

TEST(TempDir, FollowsTMPDIR) {
  TempDir outer;
  outer.makeLink(outer.Root, "via");
  // The environment is read and changed on this thread alone; no other runs
  // meanwhile.
  const char* old = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old only tells
  // whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  struct Case {
    std::string Env, WantParent;
  };
  const Case cases[] = {
      {outer.Root + "/", outer.Root},
      {outer.path("via"), outer.Root},  // the real path, not the link
      {"relative/dir", "/tmp"},
      {"", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Env);
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ASSERT_EQ(setenv("TMPDIR", c.Env.c_str(), 1), 0);
    std::string root;
    {
      TempDir inner;
      root = inner.Root;
    }
    // Cuts the last component, so "/tmp/abc" would give "/tmp".
    EXPECT_EQ(root.substr(0, root.rfind('/')), c.WantParent);
    EXPECT_EQ(what(root), "missing");
  }
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  }
}

TEST(TempDir, RemovesTreeButNotWhatLinksPointTo) {
  TempDir outside;
  outside.writeFile("keep/k.hl7", "k");
  std::string root;
  {
    TempDir d;
    root = d.Root;
    d.writeFile("a/b/c.hl7", "c");
    d.writeFile(".hidden/x", "x");
    d.makeDir("empty/deeper");
    // A removal that followed this link would delete k.hl7 in the other directory, which the last
    // two checks would show.
    d.makeLink(outside.path("keep"), "a/todir");
    d.makeLink(outside.path("keep/k.hl7"), "tofile");
    d.makeLink("nowhere", "dangling");
  }
  EXPECT_EQ(what(root), "missing");
  EXPECT_EQ(what(outside.path("keep")), "dir");
  EXPECT_EQ(what(outside.path("keep/k.hl7")), "file:k");
}

TEST(TempDir, FailedStepThrowsTheSystemError) {
  TempDir d;
  d.writeFile("file", "x");
  struct Case {
    std::string Name, Want;
    void (*Step)(const TempDir&);
  };
  // The cases share one directory, and each must fail without changing it. "file/sub" already
  // fails at making its parent, while an empty name gives the root plus a slash, so there the open
  // itself fails.
  const Case cases[] = {
      {"write below a file", "mkdir " + d.path("file") + ": Not a directory",
       [](const TempDir& t) { t.writeFile("file/sub", "y"); }},
      {"directory over a file", "mkdir " + d.path("file") + ": Not a directory",
       [](const TempDir& t) { t.makeDir("file"); }},
      {"write to a directory", "open " + d.Root + "/: Is a directory",
       [](const TempDir& t) { t.writeFile("", "y"); }},
      {"link over a file", "symlink " + d.path("file") + ": File exists",
       [](const TempDir& t) { t.makeLink("x", "file"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Stays in place when nothing is thrown, so a step that wrongly succeeds fails the comparison
    // with a readable value.
    std::string got = "<no error>";
    try {
      c.Step(d);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.Want);
  }
  EXPECT_EQ(what(d.path("file")), "file:x");
}

}  // namespace
}  // namespace segsift
