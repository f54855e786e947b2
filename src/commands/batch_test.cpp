/*
 * Checks listDir against real temporary directories, for both its listings and its failures. Each
 * listing case names its entries in a small notation that makeEntries turns into files,
 * directories and links, and dumpDir flattens the result into one string to compare with the
 * expected text. The temporary root is replaced by D, since its real path cannot be written into a
 * table. The failure cases compare the error message through dirAsD instead.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/test_dir.h"

namespace segsift {
namespace {

using testutil::TempDir;

// Builds entries in dir: a name ending in "/" is a directory, "name>dest"
// a symbolic link to dest, anything else a file holding "x".
void makeEntries(const TempDir& dir, const std::vector<std::string>& entries) {
  for (const std::string& s : entries) {
    if (s.ends_with('/')) {
      dir.makeDir(s);
      // The file inside would show up in the listing if listDir ever descended into
      // subdirectories.
      dir.writeFile(s + "inner.hl7", "x");
      continue;
    }
    size_t arrow = s.find('>');
    if (arrow != std::string::npos) {
      // The target goes first, then the place of the link: "todir>sub" makes todir point to sub.
      // The target need not exist, as in "dangling>nowhere".
      dir.makeLink(s.substr(arrow + 1), s.substr(0, arrow));
      continue;
    }
    dir.writeFile(s, "x");
  }
}

// Writes the first mention of dir in text as D.
std::string dirAsD(std::string text, const std::string& dir) {
  size_t at = text.find(dir);
  if (at != std::string::npos) text.replace(at, dir.size(), "D");
  return text;
}

// One line per key: "key=path|name", with the directory written as D.
std::string dumpDir(const DirResult& r, const std::string& dir) {
  // Without this, a failed listing would look like an empty one and pass the case that expects "".
  if (r.Err) return "error: " + r.Err->Msg;
  std::string out;
  for (const auto& [key, f] : r.Files) {
    std::string path = f.FilePath;
    // Only a leading dir is replaced, so a path outside it stays whole and fails the comparison.
    if (path.starts_with(dir)) path = "D" + path.substr(dir.size());
    out.append(key).append("=").append(path).append("|").append(f.Name);
    out += '\n';
  }
  return out;
}

TEST(ListDir, KeysPathsAndNames) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool nocase;
    const char* suffix;  // appended to the directory operand
    const char* want;
  };
  // Expected lines follow the map's byte order, so "A.HL7" comes before "b.hl7". The cases holding
  // both X.hl7 and x.hl7 need a file system that tells case apart.
  const Case cases[] = {
      {"empty", {}, false, "", ""},
      {"hidden files and subdirectories are left out",
       {"b.hl7", "A.HL7", ".hidden.hl7", "sub/", ".git/"},
       false,
       "",
       "A.HL7=D/A.HL7|A.HL7\nb.hl7=D/b.hl7|b.hl7\n"},
      {"names kept in their case without nocase",
       {"X.hl7", "x.hl7"},
       false,
       "",
       "X.hl7=D/X.hl7|X.hl7\nx.hl7=D/x.hl7|x.hl7\n"},
      {"nocase lower-cases keys and keeps the real name",
       {"A.HL7", "b.Hl7"},
       true,
       "",
       "a.hl7=D/A.HL7|A.HL7\nb.hl7=D/b.Hl7|b.Hl7\n"},
      {"nocase clash: the name that sorts last wins",
       {"X.hl7", "x.hl7", "B.HL7"},
       true,
       "",
       "b.hl7=D/B.HL7|B.HL7\nx.hl7=D/x.hl7|x.hl7\n"},
      {"nocase maps letters beyond ASCII",
       {"\xc3\x84RZTE.hl7", "\xce\xa3.hl7"},
       true,
       "",
       "\xc3\xa4rzte.hl7=D/\xc3\x84RZTE.hl7|\xc3\x84RZTE.hl7\n"
       "\xcf\x83.hl7=D/\xce\xa3.hl7|\xce\xa3.hl7\n"},
      {"a link is a file whatever it points to",
       {"sub/", "todir>sub", "dangling>nowhere"},
       false,
       "",
       "dangling=D/dangling|dangling\ntodir=D/todir|todir\n"},
      {"the joined path is cleaned",
       {"f.hl7"},
       false,
       "/./",
       "f.hl7=D/f.hl7|f.hl7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    makeEntries(tmp, c.entries);
    // With the suffix "/./", a path joined without cleaning would give D/./f.hl7 instead of
    // D/f.hl7.
    EXPECT_EQ(dumpDir(listDir(tmp.Root + c.suffix, c.nocase), tmp.Root),
              c.want);
  }
}

TEST(ListDir, UnreadableDirectoryFails) {
  struct Case {
    const char* name;
    const char* operand;  // below the temporary directory
    const char* want;     // with the directory written as D
  };
  const Case cases[] = {
      {"missing", "/missing",
       "error: open D/missing: No such file or directory"},
      {"a file", "/file.hl7", "error: open D/file.hl7: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.writeFile("file.hl7", "x");
    DirResult r = listDir(tmp.Root + c.operand, false);
    // ASSERT leaves the test here on failure, so the message below is never read from an empty
    // Err.
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Files.empty());
    EXPECT_EQ(dirAsD("error: " + r.Err->Msg, tmp.Root), c.want);
  }
}

}  // namespace
}  // namespace segsift
