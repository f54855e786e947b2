/*
 * Writes differences to a CSV file as a fixed header and then one line of four quoted fields for
 * each, in the order given.
 */
#include "commands/commands.h"

#include "os/os.h"

namespace segsift {
namespace {

// Appends text as a quoted CSV field with its double quotes doubled.
void appendEsc(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace

MaybeError writeCSV(const std::string& path, const std::vector<Diff>& diffs) {
  BufferedFile f;
  if (MaybeError err = createFile(f, path)) return err;
  bufferedWrite(f, "message,location,old,new\n");
  std::string line;
  for (const Diff& d : diffs) {
    line.clear();
    appendEsc(line, d.Label);
    line += ',';
    appendEsc(line, d.Where);
    line += ',';
    appendEsc(line, d.Old);
    line += ',';
    appendEsc(line, d.New);
    line += '\n';
    bufferedWrite(f, line);
  }
  // The error is kept rather than returned at once, so that the file is closed whether or not the
  // flush succeeds.
  MaybeError err = bufferedFlush(f);
  closeFile(f);
  return err;
}

}  // namespace segsift
