#include "compare/compare.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace segsift {
namespace {

// Cuts text at every byte d into out; unless strict, trailing empty items
// are dropped, which can leave none.
void splitInto(std::string_view text, unsigned char d, bool strict,
               std::vector<std::string_view>& out) {
  out.clear();
  const char sep = static_cast<char>(d);
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
  if (!strict) out.resize(trimTrailing(out).size());
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Buffers reused from one comparison to the next on the same thread, so
// that comparing millions of pairs does not allocate for each of them.
struct Scratch {
  std::vector<std::string_view> fieldsA, fieldsB, repsA, repsB, compsA, compsB;
  std::string fieldWhere, repWhere, compWhere;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Reports through sink every difference of two segments of one name.
template <typename Sink>
void diffSegments(const IgnoreSet& ignore, bool strict, std::string_view where,
                  const Message& ma, const Segment& sa, const Delims& da,
                  const Message& mb, const Segment& sb, const Delims& db,
                  Sink&& sink) {
  Scratch& s = scratch();
  splitFields(ma, sa, da, s.fieldsA);
  splitFields(mb, sb, db, s.fieldsB);
  size_t a = s.fieldsA.size();
  size_t b = s.fieldsB.size();
  if (!strict) {
    a = trimTrailing(s.fieldsA).size();
    b = trimTrailing(s.fieldsB).size();
  }
  const std::string_view name = segName(ma, sa);
  const bool isMSH = name == "MSH";
  const size_t fields = std::max(a, b);
  for (size_t k = 1; k < fields; ++k) {
    const auto field = static_cast<int64_t>(k);
    if (ignore.matches(name, field, 0)) continue;
    const std::string_view oldV = k < a ? s.fieldsA[k] : std::string_view();
    const std::string_view newV = k < b ? s.fieldsB[k] : std::string_view();
    if (oldV == newV) continue;
    std::string& F = s.fieldWhere;
    F.assign(where);
    F += '-';
    appendNumber(F, field);
    // The field separator and the encoding characters are delimiters
    // themselves; splitting them would compare nothing meaningful.
    if (isMSH && (k == 1 || k == 2)) {
      sink(F, oldV, newV);
      continue;
    }
    splitInto(oldV, da.rep, strict, s.repsA);
    splitInto(newV, db.rep, strict, s.repsB);
    const size_t reps = std::max(s.repsA.size(), s.repsB.size());
    for (size_t r = 0; r < reps; ++r) {
      const std::string_view oldR = at(s.repsA, static_cast<int64_t>(r));
      const std::string_view newR = at(s.repsB, static_cast<int64_t>(r));
      if (oldR == newR) continue;
      std::string& R = s.repWhere;
      R.assign(F);
      if (reps > 1) {
        R += '(';
        appendNumber(R, static_cast<int64_t>(r + 1));
        R += ')';
      }
      splitInto(oldR, da.comp, strict, s.compsA);
      splitInto(newR, db.comp, strict, s.compsB);
      const size_t comps = std::max(s.compsA.size(), s.compsB.size());
      if (comps <= 1) {
        if (!ignore.matches(name, field, 1)) sink(R, oldR, newR);
        continue;
      }
      for (size_t c = 0; c < comps; ++c) {
        const auto comp = static_cast<int64_t>(c + 1);
        if (ignore.matches(name, field, comp)) continue;
        const std::string_view oldC = at(s.compsA, static_cast<int64_t>(c));
        const std::string_view newC = at(s.compsB, static_cast<int64_t>(c));
        if (oldC == newC) continue;
        std::string& C = s.compWhere;
        C.assign(R);
        C += '.';
        appendNumber(C, comp);
        sink(C, oldC, newC);
      }
    }
  }
}

// The segments of one message grouped by name, names in the order of their
// first appearance.
struct Grouping {
  struct Group {
    std::string_view Name;
    uint32_t First = 0;  // start of the group's run in Order
    uint32_t Count = 0;
    bool Suppressed = false;
  };
  std::vector<Group> Groups;
  std::vector<uint32_t> GroupOf;  // per segment
  std::vector<uint32_t> Order;    // segment indexes, group after group
  std::vector<uint32_t> Fill;
  // Only used once a message has many distinct names; a scan is faster for
  // the usual dozen. Its order never reaches any output.
  std::unordered_map<std::string_view, uint32_t> Index;

  static constexpr size_t kScanLimit = 24;

  int64_t find(std::string_view name) const {
    if (Groups.size() > kScanLimit) {
      auto it = Index.find(name);
      return it == Index.end() ? -1 : static_cast<int64_t>(it->second);
    }
    for (size_t g = 0; g < Groups.size(); ++g) {
      if (Groups[g].Name == name) return static_cast<int64_t>(g);
    }
    return -1;
  }

  void build(const Message& m, const IgnoreSet& ignore) {
    Groups.clear();
    Index.clear();
    const size_t n = m.Segments.size();
    GroupOf.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view name = segName(m, m.Segments[i]);
      int64_t g = find(name);
      if (g < 0) {
        g = static_cast<int64_t>(Groups.size());
        Groups.push_back(Group{name, 0, 0, ignore.matches(name, 0, 0)});
        if (Groups.size() == kScanLimit + 1) {
          for (size_t k = 0; k < Groups.size(); ++k) {
            Index.emplace(Groups[k].Name, static_cast<uint32_t>(k));
          }
        } else if (Groups.size() > kScanLimit + 1) {
          Index.emplace(name, static_cast<uint32_t>(g));
        }
      }
      ++Groups[static_cast<size_t>(g)].Count;
      GroupOf[i] = static_cast<uint32_t>(g);
    }
    uint32_t start = 0;
    Fill.resize(Groups.size());
    for (size_t g = 0; g < Groups.size(); ++g) {
      Groups[g].First = start;
      Fill[g] = start;
      start += Groups[g].Count;
    }
    Order.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Order[Fill[GroupOf[i]]++] = static_cast<uint32_t>(i);
    }
  }

  // Returns the i-th segment (from 0) of group g.
  const Segment& at(const Message& m, size_t g, size_t i) const {
    return m.Segments[Order[Groups[g].First + i]];
  }
};

// Joins the names of the segments that are not suppressed with blanks.
std::string structureText(const Message& m, const Grouping& gr) {
  std::string out;
  for (size_t i = 0; i < m.Segments.size(); ++i) {
    const Grouping::Group& g = gr.Groups[gr.GroupOf[i]];
    if (g.Suppressed) continue;
    out.append(g.Name);
    out += ' ';
  }
  // Every name was followed by a blank; the last one is not wanted.
  if (!out.empty()) out.pop_back();
  return out;
}

// Tells whether the two structure texts would be equal without making them.
bool sameStructure(const Message& a, const Grouping& ga, const Message& b,
                   const Grouping& gb) {
  size_t i = 0, j = 0;
  const size_t n = a.Segments.size(), m = b.Segments.size();
  for (;;) {
    while (i < n && ga.Groups[ga.GroupOf[i]].Suppressed)
      ++i;
    while (j < m && gb.Groups[gb.GroupOf[j]].Suppressed)
      ++j;
    if (i == n || j == m) return i == n && j == m;
    if (ga.Groups[ga.GroupOf[i]].Name != gb.Groups[gb.GroupOf[j]].Name) {
      return false;
    }
    ++i;
    ++j;
  }
}

struct GroupPair {
  Grouping A, B;
};

GroupPair& groupPair() {
  thread_local GroupPair p;
  return p;
}

}  // namespace

Comparer::Comparer(IgnoreSet ignoreSet, bool strictCounts)
    : ignore(std::move(ignoreSet)), strict(strictCounts) {}

std::vector<std::string_view> Comparer::splitTrim(std::string_view text,
                                                  unsigned char d) const {
  std::vector<std::string_view> out;
  splitInto(text, d, strict, out);
  return out;
}

bool Comparer::ignoreWholeField(std::string_view name, int64_t k) const {
  return ignore.matches(name, k, 0);
}

void Comparer::compareSegments(std::string_view where, const Message& ma,
                               const Segment& sa, const Delims& da,
                               const Message& mb, const Segment& sb,
                               const Delims& db, const DiffSink& sink) const {
  diffSegments(ignore, strict, where, ma, sa, da, mb, sb, db, sink);
}

std::vector<Diff> Comparer::compareMessages(std::string_view label,
                                            const Message& a, const Delims& da,
                                            const Message& b,
                                            const Delims& db) const {
  std::vector<Diff> out;
  // Equal texts parse to equal segments and delimiters.
  if (a.Raw == b.Raw && da == db) return out;
  auto add = [&](std::string_view where, std::string_view oldV,
                 std::string_view newV) {
    out.push_back(Diff{std::string(label), std::string(where),
                       std::string(oldV), std::string(newV)});
  };
  GroupPair& gp = groupPair();
  Grouping& ga = gp.A;
  Grouping& gb = gp.B;
  ga.build(a, ignore);
  gb.build(b, ignore);
  if (!sameStructure(a, ga, b, gb)) {
    // Names holding blanks can join to equal texts from unequal lists.
    std::string oldS = structureText(a, ga);
    std::string newS = structureText(b, gb);
    if (oldS != newS) add("STRUCTURE", oldS, newS);
  }
  // Segments of equal bytes cannot differ when the delimiters that cut them
  // are the same on both sides.
  const bool sameCuts =
      da.field == db.field && da.rep == db.rep && da.comp == db.comp;
  std::string where;
  auto compareGroup = [&](std::string_view name, int64_t gA, int64_t gB) {
    const size_t m = gA < 0 ? 0 : ga.Groups[static_cast<size_t>(gA)].Count;
    const size_t n = gB < 0 ? 0 : gb.Groups[static_cast<size_t>(gB)].Count;
    const size_t count = std::max(m, n);
    for (size_t i = 0; i < count; ++i) {
      where.assign(name);
      if (count > 1) {
        where += '[';
        appendNumber(where, static_cast<int64_t>(i + 1));
        where += ']';
      }
      if (i < m && i < n) {
        const Segment& sa = ga.at(a, static_cast<size_t>(gA), i);
        const Segment& sb = gb.at(b, static_cast<size_t>(gB), i);
        if (sameCuts && segText(a, sa) == segText(b, sb)) continue;
        diffSegments(ignore, strict, where, a, sa, da, b, sb, db, add);
      } else if (i < m) {
        add(where, joinSeg(a, ga.at(a, static_cast<size_t>(gA), i), da),
            "<missing>");
      } else {
        add(where, "<missing>",
            joinSeg(b, gb.at(b, static_cast<size_t>(gB), i), db));
      }
    }
  };
  for (size_t g = 0; g < ga.Groups.size(); ++g) {
    if (ga.Groups[g].Suppressed) continue;
    const std::string_view name = ga.Groups[g].Name;
    compareGroup(name, static_cast<int64_t>(g), gb.find(name));
  }
  for (size_t g = 0; g < gb.Groups.size(); ++g) {
    if (gb.Groups[g].Suppressed) continue;
    const std::string_view name = gb.Groups[g].Name;
    if (ga.find(name) >= 0) continue;
    compareGroup(name, -1, static_cast<int64_t>(g));
  }
  return out;
}

}  // namespace segsift
