#pragma once

// A temporary directory for tests, made fresh and removed with everything in
// it at the end. Included by tests only (they are built with exceptions).

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "os/os.h"

namespace segsift::testutil {

// A fresh directory under $TMPDIR (when it names an absolute path) or /tmp.
// Root is its real path, so texts built from it match the paths the code
// under test prints. A set-up step that fails throws, which ends the test
// with the system's error text; a tree that cannot be removed fails it.
struct TempDir {
  std::string Root;

  TempDir() {
    const char* env = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
    std::string tmpl = base + "/segsift-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", tmpl);
    char* real = realpath(tmpl.c_str(), nullptr);
    if (real == nullptr) fail("realpath", tmpl);
    Root = real;
    std::free(real);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (Root.empty()) return;
    // Depth first and without following links: a link to a directory
    // elsewhere goes, what it points to stays. Without FTW_CHDIR the walk
    // keeps the working directory, so trees of other threads are safe.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    int rc = nftw(Root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (rc != 0) {
      ADD_FAILURE() << sysError("remove", Root, rc > 0 ? rc : errno).Msg;
    }
  }

  // Returns the path of rel below the directory.
  std::string path(std::string_view rel) const {
    return Root + "/" + std::string(rel);
  }

  // Writes bytes to rel (replacing it), making missing parent directories.
  void writeFile(std::string_view rel, std::string_view bytes) const {
    std::string p = path(rel);
    makeParents(p);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", p);
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        close(fd);
        fail("write", p, err);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (close(fd) != 0) fail("close", p);
  }

  // Makes directory rel and its missing parents; an existing one is kept.
  void makeDir(std::string_view rel) const { makeDirAndParents(path(rel)); }

  // Makes rel a symbolic link holding target, making missing parents.
  void makeLink(std::string_view target, std::string_view rel) const {
    std::string p = path(rel);
    makeParents(p);
    if (symlink(std::string(target).c_str(), p.c_str()) != 0) {
      fail("symlink", p);
    }
  }

 private:
  [[noreturn]] static void fail(std::string_view op, const std::string& p,
                                int err) {
    throw std::runtime_error(sysError(op, p, err).Msg);
  }
  [[noreturn]] static void fail(std::string_view op, const std::string& p) {
    fail(op, p, errno);
  }

  static void makeDirAndParents(const std::string& p) {
    for (size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
      std::string prefix = p.substr(0, at);
      if (mkdir(prefix.c_str(), 0755) != 0) {
        if (errno != EEXIST) fail("mkdir", prefix);
        struct stat st {};
        if (stat(prefix.c_str(), &st) != 0) fail("stat", prefix);
        if (!S_ISDIR(st.st_mode)) fail("mkdir", prefix, ENOTDIR);
      }
      if (at == std::string::npos) return;
    }
  }

  static void makeParents(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0)
      makeDirAndParents(p.substr(0, slash));
  }

  static int removeEntry(const char* p, const struct stat*, int, FTW*) {
    return ::remove(p) == 0 ? 0 : errno;
  }
};

// A fixture that works in a fresh TempDir as its current directory, so that
// operands read like the ones users type. The old directory is back before
// the tree goes with the fixture.
struct InTempDir : ::testing::Test, TempDir {
  std::string OldCwd;

  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    OldCwd = buf;
    ASSERT_EQ(chdir(Root.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(OldCwd.c_str()), 0); }
};

}  // namespace segsift::testutil
