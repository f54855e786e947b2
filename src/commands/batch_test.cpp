#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace segsift {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the
// end of the test.
struct TempDir {
  fs::path Root;
  TempDir() {
    std::random_device rd;
    Root = fs::temp_directory_path() /
           ("segsift-batch-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(Root);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  std::string str() const { return Root.string(); }
};

void writeText(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Builds entries under root: a name ending in "/" is a directory, "name>dest"
// a symbolic link to dest, anything else a file holding "x".
void makeEntries(const fs::path& root,
                 const std::vector<std::string>& entries) {
  for (const std::string& s : entries) {
    if (s.ends_with('/')) {
      fs::create_directories(root / s);
      writeText(root / s / "inner.hl7", "x");
      continue;
    }
    size_t arrow = s.find('>');
    if (arrow != std::string::npos) {
      fs::create_symlink(s.substr(arrow + 1), root / s.substr(0, arrow));
      continue;
    }
    writeText(root / s, "x");
  }
}

// One line per key: "key=path|name", with the directory written as D.
std::string dumpDir(const DirResult& r, const std::string& dir) {
  if (r.Err) return "error: " + r.Err->Msg;
  std::string out;
  for (const auto& [key, f] : r.Files) {
    std::string path = f.FilePath;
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
    makeEntries(tmp.Root, c.entries);
    EXPECT_EQ(dumpDir(listDir(tmp.str() + c.suffix, c.nocase), tmp.str()),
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
    writeText(tmp.Root / "file.hl7", "x");
    DirResult r = listDir(tmp.str() + c.operand, false);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Files.empty());
    std::string msg = "error: " + r.Err->Msg;
    size_t at = msg.find(tmp.str());
    if (at != std::string::npos) msg.replace(at, tmp.str().size(), "D");
    EXPECT_EQ(msg, c.want);
  }
}

// One line per message: its segment names, then its field and component
// delimiters.
std::string dumpMessages(const FileResult& r) {
  if (r.Err) return "error: " + r.Err->Msg;
  std::string out;
  for (const loaded& l : r.Messages) {
    if (!l.msg.Label.empty() || !l.msg.Source.empty()) out += "labelled ";
    for (const Segment& s : l.msg.Segments) {
      out += segName(l.msg, s);
      out += ' ';
    }
    out += '|';
    out += static_cast<char>(l.d.field);
    out += static_cast<char>(l.d.comp);
    out += '\n';
  }
  return out;
}

TEST(LoadFile, MessagesInFileOrder) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"no MSH line", "just some text\nPID|1\n", ""},
      {"two messages, LF line ends",
       "MSH|^~\\&|A\nPID|1\nMSH|^~\\&|B\nPID|2\nOBX|1\n",
       "MSH PID ||^\nMSH PID OBX ||^\n"},
      {"CR line ends and own delimiters", "MSH#$~\\&#A\rPID#1\r",
       "MSH PID |#$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeText(tmp.Root / "f.hl7", c.data);
    EXPECT_EQ(dumpMessages(loadFile((tmp.Root / "f.hl7").string())), c.want);
  }
}

TEST(LoadFile, UnreadableFileFails) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // with the directory written as D
  };
  const Case cases[] = {
      {"missing", "missing.hl7",
       "open D/missing.hl7: No such file or directory"},
      {"dangling link", "dangling.hl7",
       "open D/dangling.hl7: No such file or directory"},
      {"a directory", "sub", "read D/sub: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp.Root / "sub");
    fs::create_symlink("nowhere", tmp.Root / "dangling.hl7");
    FileResult r = loadFile((tmp.Root / c.file).string());
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Messages.empty());
    std::string msg = r.Err->Msg;
    size_t at = msg.find(tmp.str());
    if (at != std::string::npos) msg.replace(at, tmp.str().size(), "D");
    EXPECT_EQ(msg, c.want);
  }
}

}  // namespace
}  // namespace segsift
