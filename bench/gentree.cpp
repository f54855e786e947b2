// Generates an OLD and a NEW message tree for the compare benchmark.
//
//   segsift_gentree OUTDIR MEGABYTES [SEED]
//
// OUTDIR/old holds about MEGABYTES of messages in files of 100 KB to 20 MB
// (sizes spread evenly on a log scale) in 64 subdirectories; OUTDIR/new is a
// copy in which 5% of the messages differ (3% in one to three fields, 1% by
// an added segment, 1% by a removed one), about one in five carries a new
// MSH-7 time stamp (ignored by default), and about 1% of the messages are
// one-sided: each file of NEW lacks or adds about 1% of its messages at its
// end, so that labels by position stay paired.

#include <cerrno>
#include <cmath>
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
  if (roll < 30) {
    const int64_t n = randomIn(r, 1, 3);
    for (int64_t i = 0; i < n; ++i)
      changeField(r, segs);
  } else if (roll < 40 && segs.size() > 2) {
    segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(segs.size() - 1),
                "NTE|1|L|added in the new feed");
  } else if (roll < 50 && segs.size() > 3) {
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
  constexpr int kDirs = 64;
  for (int d = 0; d < kDirs; ++d) {
    char sub[16];
    std::snprintf(sub, sizeof sub, "/d%02d", d);
    if (!makeDir(out + "/old" + sub) || !makeDir(out + "/new" + sub)) return 1;
  }
  size_t written = 0;
  int64_t index = 1;
  for (int file = 0; written < total; ++file) {
    // 100 KB to 20 MB, even on a log scale.
    const double u = static_cast<double>(randomIn(r, 0, 1000000)) / 1e6;
    const auto fileBytes = static_cast<size_t>(100e3 * std::pow(200.0, u));
    std::string oldText, newText;
    std::vector<size_t> newEnds;  // end of each message in newText
    while (oldText.size() < fileBytes) {
      std::string m = segsift::generateMessage(r, index++);
      oldText += m;
      oldText += '\r';
      newText += mutate(r, m);
      newText += '\r';
      newEnds.push_back(newText.size());
    }
    // About 1% of the messages one-sided, at the end of the file.
    const size_t n = newEnds.size();
    size_t k = n / 100 + (randomIn(r, 0, 99) < static_cast<int64_t>(n % 100));
    if (k > 0 && k < n && randomIn(r, 0, 1) == 0) {
      newText.resize(newEnds[n - k - 1]);
    } else {
      for (; k > 0; --k) {
        newText += segsift::generateMessage(r, index++);
        newText += '\r';
      }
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
