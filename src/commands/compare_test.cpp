#include "commands/commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

using testutil::TempDir;

// A small deterministic random source for generated trees.
struct rng {
  uint64_t state;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

std::string makeMessage(rng& r, uint64_t id) {
  std::string m = "MSH|^~\\&|A|B|C|D|2024010" + std::to_string(r.below(9)) +
                  "||ADT^A0" + std::to_string(r.below(4)) + "|" +
                  std::to_string(id) + "|P|2.5\r";
  m += "PID|1||" + std::to_string(r.below(1000)) + "^^^H~" +
       std::to_string(r.below(50)) + "^^^X||DOE^J" +
       std::string(1, static_cast<char>('A' + r.below(3))) + "\r";
  for (uint64_t i = 1, n = r.below(4); i <= n; ++i) {
    m += "OBX|" + std::to_string(i) + "|NM|GLU||" +
         std::to_string(r.below(20)) + "\r";
  }
  return m;
}

// Changes a message now and then, so that some pairs differ.
std::string mutate(rng& r, std::string m) {
  switch (r.below(8)) {
    case 0:
      m += "NTE|1|added\r";
      break;
    case 1: {
      size_t at = m.find("DOE");
      if (at != std::string::npos) m[at] = 'R';
      break;
    }
    case 2:
      m.replace(m.find("|P|"), 3, "|T|");
      break;
    default:
      break;
  }
  return m;
}

// Writes an OLD and a NEW tree under root: nested directories, files on one
// side only, empty files, files without messages, files of different
// lengths, CR LF and LF line ends, and a hidden file.
void writeTrees(const TempDir& dir, uint64_t seed, int files) {
  rng r{seed};
  uint64_t id = 1;
  for (int f = 0; f < files; ++f) {
    const std::string name = "d" + std::to_string(f % 3) + "/s" +
                             std::to_string(f % 2) + "/f" + std::to_string(f) +
                             ".hl7";
    const uint64_t kind = r.below(10);
    std::string oldText, newText;
    if (kind == 0) {
      // empty on both sides
    } else if (kind == 1) {
      oldText = "no messages\n";
      newText = makeMessage(r, id++);
    } else {
      const uint64_t n = 1 + r.below(12);
      for (uint64_t i = 0; i < n; ++i) {
        std::string m = makeMessage(r, id++);
        oldText += m;
        newText += mutate(r, m);
      }
      const uint64_t ends = r.below(6);
      if (ends == 0) newText += makeMessage(r, id++);
      if (ends == 1) oldText += makeMessage(r, id++);
      if (kind == 2) {
        for (char& c : newText) {
          if (c == '\r') c = '\n';
        }
      }
    }
    const uint64_t sides = r.below(12);
    if (sides != 0) dir.writeFile("old/" + name, oldText);
    if (sides != 1) dir.writeFile("new/" + name, newText);
  }
  dir.writeFile("old/.hidden.hl7", makeMessage(r, 0));
  dir.makeDir("new/empty/dir");
}

struct runOutcome {
  int status = 0;
  std::string out, err, csv, json, html;
};

// Reads a file the run wrote and removes it, or says that there is none.
std::string takeFile(const std::string& path) {
  ReadResult f = readFile(path);
  ::unlink(path.c_str());
  return f.Err ? "<no file>" : f.Data;
}

// Runs on the workers asked however small the trees are, so that the threads
// meet.
runOutcome run(const TempDir& dir, CompareRequest req, bool stream,
               size_t workers, size_t pieceBytes = 4 << 20) {
  req.Pair.StreamTrees = stream;
  req.Pair.Workers = workers;
  req.Pair.WorkPerWorker = 1;
  req.Pair.PieceBytes = pieceBytes;
  runOutcome o;
  req.CSVPath = dir.path("diffs.csv");
  req.Reports.Json = dir.path("report.json");
  req.Reports.Html = dir.path("report.html");
  o.status =
      runCompare(req, CompareOutput{[&](std::string_view t) { o.out += t; },
                                    [&](std::string_view t) { o.err += t; }});
  o.csv = takeFile(req.CSVPath);
  o.json = takeFile(req.Reports.Json);
  o.html = takeFile(req.Reports.Html);
  return o;
}

std::string dump(const runOutcome& o) {
  return "status " + std::to_string(o.status) + "\n--- out\n" + o.out +
         "--- err\n" + o.err + "--- csv\n" + o.csv + "--- json\n" + o.json +
         "--- html\n" + o.html;
}

CompareRequest request(const TempDir& dir, std::string_view oldRel,
                       std::string_view newRel) {
  CompareRequest req;
  req.Pair.OldPath = dir.path(oldRel);
  req.Pair.NewPath = dir.path(newRel);
  return req;
}

// Trees are compared file pair by file pair; that must give every byte the
// global pairing of all messages gives, whatever the number of threads.
TEST(CompareTrees, StreamedAgreesWithGlobalPairing) {
  struct Case {
    uint64_t seed;
    int files;
    bool quiet, strict;
  };
  const Case cases[] = {
      {1, 40, false, false}, {2, 60, false, true}, {3, 25, true, false},
      {4, 90, false, false}, {5, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    TempDir dir;
    writeTrees(dir, c.seed, c.files);
    CompareRequest req = request(dir, "old", "new");
    req.Quiet = c.quiet;
    req.Strict = c.strict;
    const std::string global = dump(run(dir, req, false, 1));
    ASSERT_NE(global.find("status 1\n"), std::string::npos) << global;
    ASSERT_NE(global.find("{\"type\":\"pair\""), std::string::npos);
    ASSERT_NE(global.find("{\"type\":\"only-new\""), std::string::npos);
    ASSERT_NE(global.find("<details class=\"pair\""), std::string::npos);
    ASSERT_NE(global.find("<details class=\"one\""), std::string::npos);
    if (!c.quiet) {
      ASSERT_NE(global.find("ONLY IN NEW"), std::string::npos) << global;
    }
    for (size_t workers : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      EXPECT_EQ(dump(run(dir, req, true, workers)), global);
      EXPECT_EQ(dump(run(dir, req, false, workers)), global);
      // Files read and cut in pieces of a few bytes on many threads.
      EXPECT_EQ(dump(run(dir, req, true, workers, 97)), global);
    }
  }
}

TEST(CompareTrees, RunsAreTheSameEveryTime) {
  TempDir dir;
  writeTrees(dir, 7, 120);
  const CompareRequest req = request(dir, "old", "new");
  const std::string first = dump(run(dir, req, true, 64));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dump(run(dir, req, true, 64)), first);
  }
}

// Failures before the report: the error that a load of OLD, then of NEW,
// meets first, and nothing on standard output, in both forms.
TEST(CompareTrees, ErrorsAgreeWithGlobalPairing) {
  struct Case {
    std::string name;
    std::vector<std::string> links;  // "rel>target"
    std::string oldRel, newRel;
    std::string wantErr;
  };
  const Case cases[] = {
      {"unreadable in NEW",
       {"new/d1/zz.hl7>.."},
       "old",
       "new",
       "read D/new/d1/zz.hl7: Is a directory\n"},
      {"unreadable on both sides, OLD wins",
       {"new/a.hl7>..", "old/d2/b.hl7>nowhere"},
       "old",
       "new",
       "open D/old/d2/b.hl7: No such file or directory\n"},
      {"NEW missing",
       {},
       "old",
       "none",
       "stat D/none: No such file or directory\n"},
      {"unreadable OLD against missing NEW",
       {"old/a.hl7>.."},
       "old",
       "none",
       "read D/old/a.hl7: Is a directory\n"},
      {"two trees without messages",
       {},
       "old/d0/s0/empty",
       "new/empty",
       "no HL7 messages found in D/old/d0/s0/empty or D/new/empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTrees(dir, 11, 30);
    dir.makeDir("old/d0/s0/empty");
    for (const std::string& l : c.links) {
      const size_t arrow = l.find('>');
      dir.makeLink(l.substr(arrow + 1), l.substr(0, arrow));
    }
    const CompareRequest req = request(dir, c.oldRel, c.newRel);
    std::string want = c.wantErr;
    for (size_t at = want.find("D/"); at != std::string::npos;
         at = want.find("D/", at + dir.Root.size()))
      want.replace(at, 1, dir.Root);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "global");
      runOutcome o = run(dir, req, stream, 8);
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, want);
      EXPECT_EQ(o.csv, "<no file>");
      EXPECT_EQ(o.json, "<no file>");
      EXPECT_EQ(o.html, "<no file>");
    }
  }
}

// A few small files take less time than a thread takes to start: every
// line of such a run is written by the caller's thread, in every form.
TEST(CompareTrees, SmallTreesStayOnTheCallersThread) {
  TempDir dir;
  writeTrees(dir, 3, 25);
  const std::thread::id caller = std::this_thread::get_id();
  for (bool stream : {false, true}) {
    for (bool key : {false, true}) {
      SCOPED_TRACE(std::string(stream ? "streamed" : "global") +
                   (key ? ", -key" : ""));
      CompareRequest req = request(dir, "old", "new");
      req.Pair.StreamTrees = stream;
      req.Pair.Workers = 64;
      if (key) req.Pair.Key = parsePath("MSH-10").P;
      size_t lines = 0, elsewhere = 0;
      const int status = runCompare(
          req, CompareOutput{[&](std::string_view) {
                               ++lines;
                               if (std::this_thread::get_id() != caller)
                                 ++elsewhere;
                             },
                             [](std::string_view) {}});
      EXPECT_EQ(status, 1);
      EXPECT_GT(lines, 10u);
      EXPECT_EQ(elsewhere, 0u);
    }
  }
}

}  // namespace
}  // namespace segsift
