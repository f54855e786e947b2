// Runs compare and batch end to end on a tiny tree built from the input:
// its first byte picks the options, the rest is cut at NUL bytes into the
// texts of old/a.hl7, old/sub/b.hl7, new/a.hl7 and new/sub/b.hl7 (a file
// without a text is left out). Checks that neither command ends the
// process, that swapping the sides keeps the status, and that a tree
// compared with itself shows no difference (for batch: when every file
// holds a message). Run with standard output thrown away.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/commands.h"
#include "fuzz_check.h"
#include "message/message.h"

namespace {

namespace fs = std::filesystem;

// Where the scratch tree goes: memory when the system offers it, since every
// input rewrites the tree, and a disk file system may write each file back
// when it is truncated and closed.
fs::path scratchBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// A scratch tree made once per process and removed at its end.
struct Scratch {
  fs::path Root;
  Scratch() {
    std::random_device rd;
    const fs::path base = scratchBase();
    for (int i = 0; i < 100 && Root.empty(); i++) {
      fs::path p = base / ("segsift-fuzz-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) Root = p;
    }
    FUZZ_CHECK(!Root.empty());
    for (const char* d : {"old/sub", "new/sub"}) {
      std::error_code ec;
      fs::create_directories(Root / d, ec);
      FUZZ_CHECK(!ec);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const char* const kFiles[] = {"old/a.hl7", "old/sub/b.hl7", "new/a.hl7",
                              "new/sub/b.hl7"};

// Writes the texts into the tree, removing the files that have none.
void writeTree(const fs::path& root, const std::vector<std::string_view>& t) {
  for (size_t i = 0; i < 4; i++) {
    fs::path p = root / kFiles[i];
    if (i >= t.size()) {
      std::error_code ec;
      fs::remove(p, ec);
      continue;
    }
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(t[i].data(), static_cast<std::streamsize>(t[i].size()));
    FUZZ_CHECK(static_cast<bool>(f));
  }
}

int compareRun(std::vector<std::string> opts, const fs::path& a,
               const fs::path& b) {
  opts.push_back(a.string());
  opts.push_back(b.string());
  int status = segsift::cmdCompare(opts);
  FUZZ_CHECK(status >= 0 && status <= 2);
  return status;
}

int batchRun(std::vector<std::string> opts, const fs::path& a,
             const fs::path& b) {
  opts.push_back(a.string());
  opts.push_back(b.string());
  int status = segsift::cmdBatch(opts);
  FUZZ_CHECK(status >= 0 && status <= 2);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> texts;
  for (size_t start = 0; texts.size() < 4;) {
    size_t nul = rest.find('\0', start);
    texts.push_back(rest.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const fs::path& root = scratch().Root;
  writeTree(root, texts);
  const fs::path oldDir = root / "old";
  const fs::path newDir = root / "new";

  std::vector<std::string> cmpOpts = {"-quiet"};
  if (pick & 1) cmpOpts.push_back("-strict");
  if (pick & 2) cmpOpts.insert(cmpOpts.end(), {"-key", "MSH-10"});
  if (pick & 4) cmpOpts.insert(cmpOpts.end(), {"-ignore", ""});
  // The check of a tree against itself alternates between the commands,
  // so that an input runs five commands, not six.
  const bool selfCompare = (pick & 64) != 0;
  int ab = compareRun(cmpOpts, oldDir, newDir);
  FUZZ_CHECK(compareRun(cmpOpts, newDir, oldDir) == ab);
  if (selfCompare) FUZZ_CHECK(compareRun(cmpOpts, oldDir, oldDir) != 1);

  std::vector<std::string> batchOpts;
  if (pick & 8) batchOpts.push_back("-strict");
  if (pick & 16) batchOpts.push_back("-nocase");
  if (pick & 32) batchOpts.push_back("-all");
  int bab = batchRun(batchOpts, oldDir, newDir);
  FUZZ_CHECK(batchRun(batchOpts, newDir, oldDir) == bab);
  if (selfCompare) return 0;
  bool allHold = true;
  for (size_t i = 0; i < 2; i++) {
    allHold = allHold &&
              (i >= texts.size() || !segsift::splitMessages(texts[i]).empty());
  }
  int self = batchRun(batchOpts, oldDir, oldDir);
  if (allHold) FUZZ_CHECK(self == 0);
  return 0;
}
