// Generates an OLD and a NEW message tree for the compare benchmark.
//
//   segsift_gentree OUTDIR MEGABYTES [SEED]
//
// OUTDIR/old holds about MEGABYTES of messages in files of about 256 KB
// spread over 64 subdirectories; OUTDIR/new is a copy in which a few percent
// of the messages have a few changed fields, some have a segment added or
// removed, about one in five carries a new MSH-7 time stamp (ignored by
// default), and some files lose their last message or gain one at the end,
// so that labels by position stay paired and some labels are one-sided.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hl7gen.h"

namespace {

using segsift::randomIn;
using segsift::Rng;

std::vector<std::string> splitAt(std::string_view s, char d) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(d, pos);
    if (hit == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

std::string joinWith(const std::vector<std::string>& items, char d) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += d;
    out += items[i];
  }
  return out;
}

// Changes one character of a random field of a random non-header segment.
void changeField(Rng& r, std::vector<std::string>& segs) {
  if (segs.size() < 2) return;
  auto s = static_cast<size_t>(
      randomIn(r, 1, static_cast<int64_t>(segs.size()) - 1));
  std::vector<std::string> fields = splitAt(segs[s], '|');
  if (fields.size() < 2) return;
  auto f = static_cast<size_t>(
      randomIn(r, 1, static_cast<int64_t>(fields.size()) - 1));
  std::string& v = fields[f];
  if (v.empty()) {
    v = "X";
  } else {
    auto i =
        static_cast<size_t>(randomIn(r, 0, static_cast<int64_t>(v.size()) - 1));
    if (v[i] == '^' || v[i] == '~' || v[i] == '&' || v[i] == '\\') {
      v += 'Z';
    } else {
      v[i] = v[i] == 'Q' ? 'R' : 'Q';
    }
  }
  segs[s] = joinWith(fields, '|');
}

std::string mutate(Rng& r, const std::string& msg) {
  std::vector<std::string> segs = splitAt(msg, '\r');
  const int64_t roll = randomIn(r, 0, 999);
  if (roll < 200) {
    // A new time stamp in MSH-7, as a resend would carry.
    std::vector<std::string> f = splitAt(segs[0], '|');
    if (f.size() > 6)
      f[6] = "2099" + f[6].substr(std::min<size_t>(4, f[6].size()));
    segs[0] = joinWith(f, '|');
  }
  if (roll < 40) {
    const int64_t n = randomIn(r, 1, 3);
    for (int64_t i = 0; i < n; ++i)
      changeField(r, segs);
  } else if (roll < 50 && segs.size() > 2) {
    segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(segs.size() - 1),
                "NTE|1|L|added in the new feed");
  } else if (roll < 60 && segs.size() > 3) {
    segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(segs.size() - 1));
  }
  return joinWith(segs, '\r');
}

bool writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "write %s failed\n", path.c_str());
  return ok;
}

bool makeDir(const std::string& path) {
  std::string cmd = "mkdir -p '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s OUTDIR MEGABYTES [SEED]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const size_t total = std::strtoull(argv[2], nullptr, 10) * 1000 * 1000;
  Rng r{argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 42};
  constexpr size_t kFileBytes = 256 * 1024;
  constexpr int kDirs = 64;
  for (int d = 0; d < kDirs; ++d) {
    char sub[16];
    std::snprintf(sub, sizeof sub, "/d%02d", d);
    if (!makeDir(out + "/old" + sub) || !makeDir(out + "/new" + sub)) return 1;
  }
  size_t written = 0;
  int64_t index = 1;
  for (int file = 0; written < total; ++file) {
    std::string oldText, newText;
    std::string lastNew;
    while (oldText.size() < kFileBytes) {
      std::string m = segsift::generateMessage(r, index++);
      lastNew = mutate(r, m);
      oldText += m;
      oldText += '\r';
      newText += lastNew;
      newText += '\r';
    }
    const int64_t ends = randomIn(r, 0, 99);
    if (ends < 5) {
      // The last message is missing from the new file.
      newText.resize(newText.size() - lastNew.size() - 1);
    } else if (ends < 10) {
      newText += segsift::generateMessage(r, index++);
      newText += '\r';
    }
    char name[48];
    std::snprintf(name, sizeof name, "/d%02d/f%06d.hl7", file % kDirs, file);
    if (!writeFile(out + "/old" + name, oldText)) return 1;
    if (!writeFile(out + "/new" + name, newText)) return 1;
    written += oldText.size();
  }
  std::printf("%zu bytes per side in %s/old and %s/new\n", written, out.c_str(),
              out.c_str());
  return 0;
}
