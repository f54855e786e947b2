#include "compare/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace segsift {
namespace {

// Steps applied in order to one table over a list of labels: put, putFirst
// or get of the label of entry i (for get, of the text itself), each with
// what it returns; then the count. A table for one label has eight slots,
// so labels collide and wrap around its end.
TEST(LabelTable, PutsAndFindsByLabel) {
  struct Step {
    char op;  // 'p' put, 'f' putFirst, 'g' get
    std::string label;
    uint32_t index;
    uint32_t want;
  };
  struct Case {
    std::string name;
    size_t room;
    std::vector<Step> steps;
    size_t count;
  };
  const Case cases[] = {
      {"empty", 0, {{'g', "a", 0, 0}, {'g', "", 0, 0}}, 0},
      {"put replaces",
       4,
       {{'p', "a", 0, 0},
        {'p', "b", 1, 0},
        {'p', "a", 2, 1},
        {'g', "a", 0, 3},
        {'g', "b", 0, 2},
        {'g', "c", 0, 0}},
       2},
      {"putFirst keeps the first",
       4,
       {{'f', "a", 0, 0},
        {'f', "a", 1, 1},
        {'g', "a", 0, 1},
        {'f', "", 2, 0},
        {'f', "", 3, 3},
        {'g', "", 0, 3}},
       2},
      {"a full small table wraps",
       1,
       {{'p', "k0", 0, 0},
        {'p', "k1", 1, 0},
        {'p', "k2", 2, 0},
        {'p', "k3", 3, 0},
        {'p', "k4", 4, 0},
        {'p', "k5", 5, 0},
        {'p', "k6", 6, 0},
        {'g', "k0", 0, 1},
        {'g', "k6", 0, 7},
        {'g', "k7", 0, 0},
        {'p', "k3", 7, 4},
        {'g', "k3", 0, 8}},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry i holds the label of the step that stored it.
    std::vector<std::string> labels(8);
    auto labelOf = [&](uint32_t i) -> std::string_view { return labels[i]; };
    LabelTable t;
    t.reset(c.room);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.op) + " " + s.label);
      uint32_t got = 0;
      if (s.op == 'g') {
        got = t.get(s.label, labelOf);
      } else {
        labels[s.index] = s.label;
        got = s.op == 'p' ? t.put(s.label, s.index, labelOf)
                          : t.putFirst(s.label, s.index, labelOf);
      }
      EXPECT_EQ(got, s.want);
    }
    EXPECT_EQ(t.size(), c.count);
    EXPECT_EQ(t.empty(), c.count == 0);
  }
}

}  // namespace
}  // namespace segsift
