/*
 * Checks the CSV writer against real files, comparing the whole text written or the error message
 * returned. Cases within a test reuse one path, so each write has to replace what the one before
 * it left.
 */
#include "commands/commands.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/os.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

struct WriteCSVTest : ::testing::Test, testutil::TempDir {};

TEST_F(WriteCSVTest, QuotesEachFieldAndDoublesQuotes) {
  struct Case {
    std::string In, Want;
  };
  // Each quote inside a value is doubled and one more pair goes around it, so a value of two
  // quotes becomes six. Commas, line breaks, backslashes and the byte 0xFF pass through unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"DOE", "\"DOE\""},
      {"a,b", "\"a,b\""},
      {"DOE \"JR\"", "\"DOE \"\"JR\"\"\""},
      {"\"\"", "\"\"\"\"\"\""},
      {"x\ny\r\\\xff", "\"x\ny\r\\\xff\""},
  };
  const std::string path = Root + "/out.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    // The text in every field, so that each is seen escaped alike.
    MaybeError err = writeCSV(path, {Diff{c.In, c.In, c.In, c.In}});
    ASSERT_FALSE(err) << err->Msg;
    EXPECT_EQ(readFile(path).Data, "message,location,old,new\n" + c.Want + "," +
                                       c.Want + "," + c.Want + "," + c.Want +
                                       "\n");
  }
}

TEST_F(WriteCSVTest, WritesHeaderAndOneLinePerDiff) {
  const std::string path = Root + "/out.csv";
  // The old content is far longer than the 25-byte header that the first case writes, so a file
  // that was not truncated would show leftover z bytes.
  ASSERT_FALSE(writeNewFile(path, std::string(10000, 'z'), 0644));
  std::vector<Diff> many;
  std::string manyWant = "message,location,old,new\n";
  // These 500 lines add 12390 bytes to the header, which checks that a long output arrives
  // complete and in order.
  for (int i = 0; i < 500; ++i) {
    many.push_back(Diff{"#" + std::to_string(i), "PID-5.1", "A", "B"});
    manyWant += "\"#" + std::to_string(i) + "\",\"PID-5.1\",\"A\",\"B\"\n";
  }
  struct Case {
    std::string Name;
    std::vector<Diff> Diffs;
    std::string Want;
  };
  const Case cases[] = {
      {"none", {}, "message,location,old,new\n"},
      {"values",
       {{"#2", "PID-5.1", "DOE", "DOE \"JR\""},
        {"#3", "OBX[3]", "<missing>", "OBX|3|NM|K,L||4.0"},
        {"", "PID-8", "", "F"}},
       "message,location,old,new\n"
       "\"#2\",\"PID-5.1\",\"DOE\",\"DOE \"\"JR\"\"\"\n"
       "\"#3\",\"OBX[3]\",\"<missing>\",\"OBX|3|NM|K,L||4.0\"\n"
       "\"\",\"PID-8\",\"\",\"F\"\n"},
      {"many", many, manyWant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MaybeError err = writeCSV(path, c.Diffs);
    EXPECT_EQ(err ? err->Msg : "<nil>", "<nil>");
    EXPECT_EQ(readFile(path).Data, c.Want);
  }
}

TEST_F(WriteCSVTest, ReportsCreateAndWriteErrors) {
  const std::vector<Diff> one = {{"#1", "PID-3", "a", "b"}};
  struct Case {
    std::string Path, Err;
  };
  // The first two paths already fail at the open. /dev/full opens but refuses the data, so its
  // error shows that a failed write reaches the caller.
  const Case cases[] = {
      {Root + "/no/out.csv",
       "open " + Root + "/no/out.csv: No such file or directory"},
      {Root, "open " + Root + ": Is a directory"},
      {"/dev/full", "write /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    MaybeError err = writeCSV(c.Path, one);
    EXPECT_EQ(err ? err->Msg : "<nil>", c.Err);
  }
}

}  // namespace
}  // namespace segsift
