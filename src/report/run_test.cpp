/*
 * Checks the run helpers against fixed tables, and the option and run record functions by a round
 * trip from defining options through parsing to reading the paths. Values taken from the clock are
 * checked for their shape alone.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace segsift {
namespace {

TEST(ReportRun, FormatSeconds) {
  struct Case {
    int64_t nanos;
    std::string want;
  };
  // Covers the clamp of negative times and the rounding edge: 400'000 falls to 0 while 500'000
  // rises to 1 ms. 999'600'000 rounds to 1000 ms, which must carry into a whole second.
  const Case cases[] = {
      {0, "0"},
      {-5, "0"},
      {400'000, "0"},
      {500'000, "0.001"},
      {1'000'000, "0.001"},
      {250'000'000, "0.25"},
      {1'500'000'000, "1.5"},
      {3'000'000'000, "3"},
      {12'345'678'901, "12.346"},
      {999'600'000, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(formatSeconds(c.nanos), c.want);
  }
}

TEST(ReportRun, CommandLineReadsBackInAShell) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // A # needs quotes at the start of a word but not inside one, so '#x' and a#1 differ.
  const Case cases[] = {
      {{"-json", "out.json", "old/a.hl7", "new"},
       "segsift compare -json out.json old/a.hl7 new"},
      {{"-ignore", "", "a b"}, "segsift compare -ignore '' 'a b'"},
      {{"-ignore=PID-5,OBX", "it's"},
       "segsift compare -ignore=PID-5,OBX 'it'\\''s'"},
      {{"#x", "a#1", "$HOME", "a;b"}, "segsift compare '#x' a#1 '$HOME' 'a;b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    RunInfo run;
    run.Command = "compare";
    run.Words = c.words;
    EXPECT_EQ(commandLine(run), c.want);
  }
}

TEST(ReportRun, OptionsAndRunRecord) {
  OptionSet set{"batch", {}, {}};
  // Leaving html out shows that an option not defined yields an empty path.
  addReportOptions(set, true, true, false);
  ASSERT_EQ(set.Options.size(), 2u);
  EXPECT_EQ(set.Options[0].Name, "json");
  EXPECT_EQ(set.Options[1].Name, "junit");
  // Uses both ways to give a value: joined with = and as the next word.
  const std::vector<std::string> words = {"-junit=r.xml", "-json", "r.json",
                                          "a", "b"};
  ASSERT_FALSE(parseWords(set, words));
  ReportPaths p = reportPaths(set);
  EXPECT_EQ(p.Json, "r.json");
  EXPECT_EQ(p.JUnit, "r.xml");
  EXPECT_EQ(p.Html, "");
  RunInfo run = makeRunInfo("batch", words, set);
  EXPECT_EQ(run.Words, words);
  EXPECT_EQ(run.Options.Operands, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::regex_match(
      run.Started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << run.Started;
}

TEST(ReportRun, VersionMatchesTheVersionText) {
  EXPECT_EQ(versionText().substr(0, versionText().find('\n')),
            "segsift " + std::string(kVersionNumber));
}

}  // namespace
}  // namespace segsift
