#pragma once

// Pieces of the HTML pages shared by their sources and tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compare/compare.h"

namespace segsift {

// Appends s as HTML text: markup characters as references, control
// characters, C1 controls and bytes that do not begin a well-formed UTF-8
// sequence as a marked \x.. escape.
void appendHtml(std::string& out, std::string_view s);

// Appends s for a quoted attribute or the title: like appendHtml, but the
// escapes are plain text.
void appendAttrText(std::string& out, std::string_view s);

// Appends the page's list item of a differing pair not shown in full.
void appendMoreItem(std::string& out, std::string_view label, size_t diffs);

// A location of a difference taken apart: 'OBX[2]-5(3).1' is segment OBX,
// occurrence 2, field 5, repetition 3, component 1. Numbers not written
// are 0; a location that is not of this form has Known false.
struct Place {
  bool Known = false;
  bool Structure = false;
  std::string Seg;
  int64_t Occ = 0;
  int64_t Field = 0;
  int64_t Rep = 0;
  int64_t Comp = 0;
};

// Takes a location text of a difference apart; never fails.
Place parsePlace(std::string_view where);

// Appends the two messages of a pair side by side, one table row per
// segment (segments of one name and occurrence in one row), the parts that
// the differences name marked with <del> on the old side and <ins> on the
// new side.
void appendSideBySide(std::string& out, const std::string& oldText,
                      const std::string& newText, const Diff* diffs,
                      size_t count);

}  // namespace segsift
