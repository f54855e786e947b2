/*
 * Writes the HTML reports of a compare run and of a batch run, each a single page with its style
 * and script inline. The two writers at the end create the file and append pieces to Page::Out in
 * page order; spill moves them to the file as they pile up, and finishPage writes the rest.
 * Labels, paths and message texts are escaped with appendHtml or, in attributes, appendAttrText,
 * while markup is appended as it is. Filtering ties the script to the markup through data-key,
 * data-tag and data-count, so these names must stay the same on both sides.
 */
#include "report/report.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"
#include "os/os.h"
#include "report/html_internal.h"

namespace segsift {
namespace {

// The one script of every page: the filter, expand and collapse, and every
// section opened for printing. The page reads the same without it.
constexpr std::string_view kScript = R"JS(
"use strict";
(function () {
  var d = document;
  var f = d.getElementById("filter");
  var tag = d.getElementById("tag");
  var shown = d.getElementById("shown");
  function apply() {
    var q = f ? f.value.trim().toLowerCase() : "";
    var t = tag ? tag.value : "";
    var all = d.querySelectorAll("[data-key]");
    var n = 0;
    for (var i = 0; i < all.length; i++) {
      var e = all[i];
      var ok = (!q || e.getAttribute("data-key").toLowerCase().indexOf(q) >= 0) &&
        (!t || e.getAttribute("data-tag") === t);
      e.hidden = !ok;
      if (ok && e.hasAttribute("data-count")) n++;
    }
    if (shown) shown.textContent = n + " of " + d.querySelectorAll("[data-count]").length + " shown";
  }
  function each(fn) {
    var s = d.querySelectorAll("details");
    for (var i = 0; i < s.length; i++) fn(s[i], i);
  }
  var c = d.getElementById("controls");
  if (c) c.hidden = false;
  if (f) f.addEventListener("input", apply);
  if (tag) tag.addEventListener("change", apply);
  var ex = d.getElementById("expand");
  var co = d.getElementById("collapse");
  if (ex) ex.addEventListener("click", function () { each(function (e) { e.open = true; }); });
  if (co) co.addEventListener("click", function () { each(function (e) { e.open = false; }); });
  var was = [];
  window.addEventListener("beforeprint", function () {
    was = [];
    each(function (e) { was.push(e.open); e.open = true; });
  });
  window.addEventListener("afterprint", function () {
    each(function (e, i) { if (i < was.length) e.open = was[i]; });
  });
  apply();
})();
)JS";

// The base64 SHA-256 of kScript, which the policy lets run and nothing else.
constexpr std::string_view kScriptHash =
    "sha256-mh76ANDJ60viAVMPSX6xHXlowbt6MGqusVhzv6w925c=";

// Colours are variables on :root, and the dark scheme only redefines them. [hidden] needs
// !important because a display rule such as the flex of #controls would otherwise beat the hidden
// attribute. The .gap rule draws an empty-set sign, since an empty del or ins would show nothing.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light dark; --bg: #ffffff; --fg: #1b1b1b; --muted: #676767;
  --line: #d4d4d4; --head: #f2f2f2; --del: #ffd9d6; --ins: #cdf2d3; --bar: #3d6fae;
  --chg: #fff6d6; --link: #1f5fa8; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #171717; --fg: #e4e4e4; --muted: #a3a3a3; --line: #3b3b3b;
    --head: #232323; --del: #5e2323; --ins: #1f4b28; --bar: #78a6e2;
    --chg: #3a3320; --link: #8db8f0; }
}
[hidden] { display: none !important; }
body { background: var(--bg); color: var(--fg); margin: 1.5rem;
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
h1 { font-size: 1.5rem; margin: 0 0 .5rem; }
h2 { font-size: 1.15rem; margin: 1.6rem 0 .6rem; border-bottom: 1px solid var(--line); }
a { color: var(--link); }
code, .sbs td, pre, .diffs td, .more { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; }
dl.run { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: 0; }
dl.run dt { color: var(--muted); }
dl.run dd { margin: 0; word-break: break-all; }
table { border-collapse: collapse; margin: .4rem 0; }
th, td { border: 1px solid var(--line); padding: .2rem .45rem; text-align: left; vertical-align: top; }
thead th { background: var(--head); }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
.bar { display: inline-block; height: .75rem; background: var(--bar); min-width: 1px; }
td.barcell { width: 22rem; }
details { border: 1px solid var(--line); border-radius: 4px; margin: .45rem 0; padding: .3rem .6rem; }
details > summary { cursor: pointer; }
details[open] > summary { margin-bottom: .4rem; }
.lbl { font-weight: 600; }
.sbs td { white-space: pre-wrap; word-break: break-all; max-width: 48vw; }
.sbs tr.chg th { background: var(--chg); }
.mark { font-weight: 700; }
.d { color: var(--muted); }
del { background: var(--del); text-decoration: line-through; text-decoration-thickness: 1px; }
ins { background: var(--ins); text-decoration: underline; }
.gap::after { content: "\2205"; }
.x { border: 1px dotted var(--muted); border-radius: 2px; }
td.none { color: var(--muted); font-style: italic; }
pre { white-space: pre-wrap; word-break: break-all; margin: .3rem 0; }
.note { color: var(--muted); }
.tag { font-weight: 600; }
#controls { margin: .4rem 0 .8rem; display: flex; gap: .6rem; align-items: center; flex-wrap: wrap; }
#controls input { min-width: 18rem; }
@media print {
  body { margin: 0; font-size: 11px; }
  #controls { display: none !important; }
  details { break-inside: avoid-page; }
  .sbs td { max-width: none; }
}
)CSS";

// The policy stands ahead of the style because a policy in a meta element covers only what follows
// it. Styles need 'unsafe-inline' for the style block and also for the width attribute that
// appendTally puts on each bar.
void appendPageHead(std::string& out, std::string_view title) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
      "'none'; style-src 'unsafe-inline'; script-src '";
  // A browser hashes the exact bytes between the script tags. Any edit of kScript, even to its
  // leading newline, needs a new kScriptHash, or the script is refused and the controls stay
  // hidden.
  out += kScriptHash;
  out +=
      "'; img-src 'none'; font-src 'none'; connect-src 'none'; form-action "
      "'none'; base-uri 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
  appendAttrText(out, title);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
}

// The script comes last in the body, so the elements it looks up by id already exist when it runs.
// Nothing may be put between the tags besides kScript, as it would change the hash.
void appendPageTail(std::string& out) {
  out += "<script>";
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
}

void appendRunHeader(std::string& out, const RunInfo& run) {
  out += "<header>\n<h1>segsift ";
  // Run values are escaped like message text, since a command line can hold characters such as <
  // and &.
  appendHtml(out, run.Command);
  out += "</h1>\n<dl class=\"run\">\n<dt>Version</dt><dd>";
  appendHtml(out, kVersionNumber);
  out += "</dd>\n<dt>Command</dt><dd><code>";
  appendHtml(out, commandLine(run));
  out += "</code></dd>\n<dt>Started</dt><dd><time>";
  appendHtml(out, run.Started);
  out += "</time></dd>\n</dl>\n</header>\n";
}

// The block starts out hidden and the script reveals it, because without the script its controls
// would do nothing. With tags false there is no select, and the script then filters by text alone.
void appendControls(std::string& out, bool tags) {
  out +=
      "<div id=\"controls\" hidden>\n<label for=\"filter\">Filter</label> "
      "<input id=\"filter\" type=\"search\" placeholder=\"";
  out += tags ? "name or location" : "label or location";
  out += "\" autocomplete=\"off\">\n";
  if (tags) {
    // An option without a value attribute uses its text as its value, so these texts must equal
    // the tags that appendBatchRow writes to data-tag. The empty value of "all" turns the tag
    // filter off.
    out +=
        "<label for=\"tag\">Tag</label> <select id=\"tag\">"
        "<option value=\"\">all</option><option>DIFF</option>"
        "<option>ONLY-A</option><option>ONLY-B</option><option>ERROR</option>"
        "<option>MATCH</option></select>\n";
  }
  out +=
      "<button type=\"button\" id=\"expand\">Expand all</button> "
      "<button type=\"button\" id=\"collapse\">Collapse all</button> "
      "<span id=\"shown\" class=\"note\"></span>\n</div>\n";
}

// Names go out unescaped, so they must be literals or ready markup; both callers pass literals.
// Header and body walk the same list, which keeps each number under its name.
void appendCounterTable(
    std::string& out,
    const std::vector<std::pair<std::string_view, int64_t>>& cells) {
  out += "<table class=\"counts\"><thead><tr>";
  for (const auto& [name, v] : cells) {
    out += "<th scope=\"col\">";
    out += name;
    out += "</th>";
  }
  out += "</tr></thead><tbody><tr>";
  for (const auto& [name, v] : cells) {
    out += "<td class=\"num\">" + std::to_string(v) + "</td>";
  }
  out += "</tr></tbody></table>\n";
}

void appendTally(std::string& out, const std::vector<TallyRow>& tally) {
  out += "<section id=\"tally\">\n<h2>Differences by field</h2>\n";
  if (tally.empty()) {
    out += "<p class=\"note\">No differences.</p>\n</section>\n";
    return;
  }
  // Starting at 1 keeps the division below from dividing by zero, even if each count were 0.
  int64_t most = 1;
  for (const TallyRow& t : tally)
    most = std::max(most, t.Count);
  out +=
      "<table class=\"tally\"><thead><tr><th scope=\"col\">Location</th>"
      "<th scope=\"col\" class=\"num\">Count</th><th scope=\"col\">Share of "
      "the largest</th></tr></thead><tbody>\n";
  for (const TallyRow& t : tally) {
    out += "<tr><th scope=\"row\"><code>";
    appendHtml(out, t.Where);
    out += "</code></th><td class=\"num\">" + std::to_string(t.Count);
    // Tenths of a percent in whole numbers: 1 of 3 gives 333, printed as 33.3%, and the largest
    // row gives 100.0%. Integers also keep a locale's decimal comma out of the CSS. A count of 1
    // against 2000 rounds down to 0.0%, where the style's min-width still leaves a thin bar.
    const int64_t tenths = t.Count * 1000 / most;
    out += "</td><td class=\"barcell\"><span class=\"bar\" style=\"width:" +
           std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
           "%\"></span></td></tr>\n";
  }
  out += "</tbody></table>\n</section>\n";
}

// The distinct normalized locations of some differences, in order, the
// first six and "..." after them.
std::string shortLocations(const Diff* diffs, size_t count) {
  std::vector<std::string> seen;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string loc = normalizeWhere(diffs[i].Where);
    // A linear search will do, as seen never grows beyond six entries.
    if (std::find(seen.begin(), seen.end(), loc) != seen.end()) continue;
    // Tested after the check for repeats, so the dots appear only when there is a seventh distinct
    // location. Six locations that keep recurring get none.
    if (seen.size() == 6) {
      out += ", ...";
      break;
    }
    if (!seen.empty()) out += ", ";
    out += loc;
    seen.push_back(std::move(loc));
  }
  return out;
}

// What the filter box searches in a section: its label and every location
// of its differences, as written and normalized.
void appendFilterKey(std::string& out, std::string_view label,
                     const Diff* diffs, size_t count) {
  // The text begins with a space because callers are in the middle of an open tag, which they
  // close themselves.
  out += " data-key=\"";
  appendAttrText(out, label);
  // One set serves both forms and all differences, so a location that is already normalized, or
  // that recurs, enters the key once.
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < count; ++i) {
    for (const std::string& loc :
         {diffs[i].Where, normalizeWhere(diffs[i].Where)}) {
      if (!seen.insert(loc).second) continue;
      out += ' ';
      appendAttrText(out, loc);
    }
  }
  out += '"';
}

void appendDiffTable(std::string& out, const Diff* diffs, size_t count) {
  out +=
      "<table class=\"diffs\"><thead><tr><th scope=\"col\">Location</th>"
      "<th scope=\"col\">Old</th><th scope=\"col\">New</th></tr></thead>"
      "<tbody>\n";
  for (size_t i = 0; i < count; ++i) {
    const Diff& d = diffs[i];
    out += "<tr><th scope=\"row\"><code>";
    appendHtml(out, d.Where);
    out += "</code></th><td>";
    // Old and New are plain strings here, so an empty value and a missing one look the same; the
    // title therefore names both.
    if (d.Old.empty()) {
      out += "<del class=\"gap\" title=\"empty or missing\"></del>";
    } else {
      out += "<del>";
      appendHtml(out, d.Old);
      out += "</del>";
    }
    out += "</td><td>";
    if (d.New.empty()) {
      out += "<ins class=\"gap\" title=\"empty or missing\"></ins>";
    } else {
      out += "<ins>";
      appendHtml(out, d.New);
      out += "</ins>";
    }
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

// diffs points at the first difference of this pair, with p.Count of them in a row. index counts
// from 1 and gives the element its id, so the first pair is pair-1.
void appendPair(std::string& out, const ComparePair& p, const Diff* diffs,
                size_t index) {
  out += "<details class=\"pair\" id=\"pair-" + std::to_string(index) + "\"";
  appendFilterKey(out, p.Label, diffs, p.Count);
  out += " data-count>\n<summary><span class=\"lbl\">";
  appendHtml(out, p.Label);
  out += "</span> &mdash; " + std::to_string(p.Count) + " difference(s): ";
  appendHtml(out, shortLocations(diffs, p.Count));
  out += "</summary>\n<p class=\"src\">old: <code>";
  appendHtml(out, p.OldSource);
  out += "</code> &nbsp; new: <code>";
  appendHtml(out, p.NewSource);
  out += "</code></p>\n";
  for (size_t i = 0; i < p.Count; ++i) {
    // STRUCTURE stands in Where in place of a location. One note is enough however many such
    // entries there are, hence the break.
    if (diffs[i].Where != "STRUCTURE") continue;
    out +=
        "<p class=\"note\">The list of segments differs (STRUCTURE "
        "below).</p>\n";
    break;
  }
  appendSideBySide(out, p.OldText, p.NewText, diffs, p.Count);
  appendDiffTable(out, diffs, p.Count);
  out += "</details>\n";
}

// A page being written: pieces are made in Out and go to the file once Out
// has grown, so that the page is never held whole.
struct Page {
  // Pieces reach F only by way of Out or after Out has been emptied into it; any other order would
  // mix up the page.
  BufferedFile F;
  std::string Out;
};

// Called between finished pieces, so Out may exceed the 64 KiB limit by the size of one piece. The
// string is cleared and not replaced, which keeps the references to Out that callers hold valid.
void spill(Page& p) {
  if (p.Out.size() < (size_t{1} << 16)) return;
  bufferedWrite(p.F, p.Out);
  p.Out.clear();
}

// Writes whatever is left, however little, and flushes before the close so that no buffered bytes
// are lost. The result of the flush is what both report writers return.
MaybeError finishPage(Page& p) {
  bufferedWrite(p.F, p.Out);
  MaybeError err = bufferedFlush(p.F);
  closeFile(p.F);
  return err;
}

// The message texts of the file last read, for one-sided messages whose
// text was not kept: they come file by file, so each file is read once.
struct TextCache {
  std::string Path;
  std::vector<std::string> Texts;
  // Tells a fresh cache from one filled for an empty path. It is also set when the read fails, so
  // a file that cannot be read is not tried again for its next message.
  bool Read = false;
};

// Returns the text of the message that a source 'PATH#N' names, or the
// empty text when the file cannot be read or has no message N.
std::string textAt(TextCache& cache, std::string_view source) {
  // The last '#' separates the number, so a path may contain one itself: "in#1.hl7#3" means
  // message 3 of "in#1.hl7".
  const size_t hash = source.rfind('#');
  if (hash == std::string_view::npos) return {};
  const std::string path(source.substr(0, hash));
  size_t n = 0;
  for (char ch : source.substr(hash + 1)) {
    if (ch < '0' || ch > '9') return {};
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  // Holds a single file, so sources that switch back and forth between two paths would read a file
  // again at each switch.
  if (!cache.Read || cache.Path != path) {
    cache.Path = path;
    cache.Read = true;
    ReadResult file = readFile(path);
    cache.Texts =
        file.Err ? std::vector<std::string>() : splitMessages(file.Data);
  }
  // N counts from 1 in the order splitMessages returns. 0 covers both "#0" and a source with
  // nothing after the '#'; a file that failed to read has no texts, so each N is out of range.
  if (n < 1 || n > cache.Texts.size()) return {};
  return cache.Texts[n - 1];
}

// Appends a message's text with one segment a line.
void appendSegmentLines(std::string& out, std::string_view raw) {
  size_t start = 0;
  // The bound includes raw.size(), so a text ending in '\r' gets an empty last line: "A\r" becomes
  // "A\n". An empty text appends nothing. The newline goes in front of each segment but the first,
  // so none is left over at the end.
  while (start <= raw.size()) {
    size_t end = raw.find('\r', start);
    if (end == std::string_view::npos) end = raw.size();
    if (start > 0) out += '\n';
    appendHtml(out, raw.substr(start, end - start));
    start = end + 1;
  }
}

void appendOneSided(Page& page, std::string_view title, std::string_view id,
                    const std::vector<OneSided>& list) {
  // An empty list leaves out the whole section, heading included, unlike the pairs section, which
  // then says "None."
  if (list.empty()) return;
  std::string& out = page.Out;
  out += "<section id=\"";
  out += id;
  out += "\">\n<h2>";
  out += title;
  out += " (" + std::to_string(list.size()) + ")</h2>\n";
  bool listOpen = false;
  TextCache cache;
  for (const OneSided& s : list) {
    // Runs before each entry, so Out holds little more than the limit and one message, however
    // long the list is.
    spill(page);
    if (s.HasText) {
      out += "<details class=\"one\" data-key=\"";
      appendAttrText(out, s.Label);
      out += "\" data-count>\n<summary><span class=\"lbl\">";
      appendHtml(out, s.Label);
      out += "</span> &mdash; <code>";
      appendHtml(out, s.Source);
      out += "</code></summary>\n<pre>";
      // HasText with an empty Text marks a message to be fetched again from its source. The
      // conditional yields a temporary string that lives until the call returns, so the view
      // passed on stays valid.
      appendSegmentLines(out,
                         s.Text.empty() ? textAt(cache, s.Source) : s.Text);
      out += "</pre>\n</details>\n";
      continue;
    }
    // The list opens at the first entry without text and is closed after the loop. Entries with
    // text must come first, as a details element after this point would land inside the ul.
    if (!listOpen) {
      out += "<ul class=\"more\">\n";
      listOpen = true;
    }
    out += "<li data-key=\"";
    appendAttrText(out, s.Label);
    out += "\" data-count>";
    appendHtml(out, s.Label);
    out += " &mdash; ";
    appendHtml(out, s.Source);
    out += "</li>\n";
  }
  if (listOpen) out += "</ul>\n";
  out += "</section>\n";
}

void appendPairs(Page& page, const CompareReport& r) {
  std::string& out = page.Out;
  // Counts the pairs listed only by label as well, so the heading gives the full number.
  const size_t total = r.Pairs.size() + r.MoreCount;
  out += "<section id=\"pairs\">\n<h2>Differing pairs (" +
         std::to_string(total) + ")</h2>\n";
  appendControls(out, false);
  if (total == 0) out += "<p class=\"note\">None.</p>\n";
  for (size_t i = 0; i < r.Pairs.size(); ++i) {
    const ComparePair& p = r.Pairs[i];
    // The differences of all pairs lie in one array; First is where those of this pair begin.
    appendPair(out, p, r.Diffs.data() + p.First, i + 1);
    spill(page);
  }
  if (r.MoreCount > 0) {
    out +=
        "<h2>More differing pairs (" + std::to_string(r.MoreCount) + ")</h2>\n";
    out += "<p class=\"note\">Only the first " + std::to_string(kHtmlMaxPairs) +
           " differing pairs are shown in full; these are listed by label. "
           "The <code>-json</code> or <code>-csv</code> report holds all "
           "their differences.</p>\n<ul class=\"more\">\n";
    spill(page);
    // MorePairs goes straight to the file, so Out has to be written and emptied first to keep the
    // page in order. The spill above does not ensure that, as it leaves anything under 64 KiB in
    // place.
    bufferedWrite(page.F, out);
    out.clear();
    // Already markup for the list items, so it is written without escaping and without a copy in
    // Out.
    bufferedWrite(page.F, r.MorePairs);
    out += "</ul>\n";
  }
  out += "</section>\n";
}

// The key holds the file's name and its locations, so the filter box finds a row by either.
void appendBatchRow(std::string& out, const BatchFile& b, size_t index,
                    bool linked) {
  out += "<tr data-tag=\"";
  appendAttrText(out, b.Tag);
  out += "\" data-key=\"";
  appendAttrText(out, b.Name);
  for (const std::string& loc : b.Locations) {
    out += ' ';
    appendAttrText(out, loc);
  }
  out += "\" data-count><td class=\"tag\">";
  appendHtml(out, b.Tag);
  out += "</td><th scope=\"row\">";
  // The target file-N is the id that appendBatchDetails writes for the same index. linked must be
  // true only for files that get such a section, or the link leads nowhere.
  if (linked) out += "<a href=\"#file-" + std::to_string(index) + "\">";
  appendHtml(out, b.Name);
  if (linked) out += "</a>";
  out += "</th>";
  for (const auto* v : {&b.NameA, &b.NameB}) {
    out += "<td>";
    if (*v) appendHtml(out, **v);
    out += "</td>";
  }
  // A count of 0 is printed as 0; the cell stays empty only when there is no count at all.
  for (const auto* v : {&b.MessagesA, &b.MessagesB}) {
    out += "<td class=\"num\">";
    if (*v) out += std::to_string(**v);
    out += "</td>";
  }
  out += "<td class=\"num\">";
  // Other tags leave the cell blank, so that a file present on one side only does not seem to have
  // 0 differences.
  if (b.Tag == "DIFF" || b.Tag == "MATCH") out += std::to_string(b.Diffs);
  out += "</td><td>";
  if (b.Tag == "ERROR") {
    // Detail is taken to start with the name, already shown in this row, and two more characters:
    // with the name "a.hl7", "a.hl7: no access" leaves "no access". The cut goes by length alone,
    // and min keeps substr from throwing when Detail is shorter than that.
    appendHtml(out,
               b.Detail.substr(std::min(b.Detail.size(), b.Name.size() + 2)));
  } else {
    for (size_t i = 0; i < b.Locations.size(); ++i) {
      if (i > 0) out += ", ";
      out += "<code>";
      appendHtml(out, b.Locations[i]);
      out += "</code>";
    }
  }
  out += "</td></tr>\n";
}

void appendBatchDetails(std::string& out, const BatchFile& b, size_t index) {
  // Tag and key let the filter hide this section as it does the table row. There is no data-count,
  // because the row already counts the file and "shown" would count it twice.
  out += "<details class=\"file\" id=\"file-" + std::to_string(index) +
         "\" data-tag=\"DIFF\"";
  appendFilterKey(out, b.Name, b.Listed.data(), b.Listed.size());
  out += ">\n<summary><span class=\"lbl\">";
  appendHtml(out, b.Name);
  out += "</span> &mdash; ";
  // Only the name is cut here, without the two characters after it that the error cell of
  // appendBatchRow drops as well.
  appendHtml(out, b.Detail.substr(std::min(b.Detail.size(), b.Name.size())));
  out += "</summary>\n";
  size_t i = 0;
  while (i < b.Listed.size()) {
    size_t j = i;
    // Gathers a run of neighbours with the same label: labels 1, 1, 3 give one table of two rows
    // and one of a single row. The first comparison is of an entry with itself, so j moves past i
    // and the outer loop always advances. A label that came back later would get a second heading.
    while (j < b.Listed.size() && b.Listed[j].Label == b.Listed[i].Label)
      ++j;
    out += "<p>message ";
    appendHtml(out, b.Listed[i].Label);
    out += ": <code>";
    // Path and label are joined with nothing in between; when the path is missing the label stands
    // alone.
    appendHtml(out, b.PathA.value_or("") + b.Listed[i].Label);
    out += "</code> &nbsp; <code>";
    appendHtml(out, b.PathB.value_or("") + b.Listed[i].Label);
    out += "</code></p>\n";
    // Listed is contiguous, so the address of the run's first entry and its length describe the
    // run without a copy.
    appendDiffTable(out, &b.Listed[i], j - i);
    i = j;
  }
  // Listed may hold fewer differences than were counted: with 120 counted and 100 listed, the note
  // says 20 more. The comparison keeps the subtraction from going below 1.
  if (b.Diffs > b.Listed.size()) {
    out += "<p class=\"note\">... " +
           std::to_string(b.Diffs - b.Listed.size()) +
           " more difference(s)</p>\n";
  }
  out += "</details>\n";
}

}  // namespace

// Has the same attributes as the plain items of appendOneSided, so the script filters and counts
// it alike. The label is escaped here, and the result can go into a page as it stands.
void appendMoreItem(std::string& out, std::string_view label, size_t diffs) {
  out += "<li data-key=\"";
  appendAttrText(out, label);
  out += "\" data-count>";
  appendHtml(out, label);
  out += " &mdash; " + std::to_string(diffs) + " difference(s)</li>\n";
}

MaybeError writeCompareHTML(const std::string& path, const CompareReport& r) {
  Page page;
  // If the file cannot be created, its error is returned before anything is built.
  if (MaybeError err = createFile(page.F, path)) return err;
  // Refers to the same string that the Page functions fill and spill, so both ways of appending
  // keep one order.
  std::string& out = page.Out;
  std::string title = "segsift compare";
  for (const std::string& op : r.Run.Options.Operands)
    title += " " + op;
  appendPageHead(out, title);
  appendRunHeader(out, r.Run);
  out += "<section id=\"summary\">\n<h2>Summary</h2>\n";
  // "Different" is derived, as Matched includes the identical pairs: 10 matched with 7 identical
  // leaves 3.
  appendCounterTable(out,
                     {{"Matched", r.Matched},
                      {"Identical", r.Identical},
                      {"Different", r.Matched - r.Identical},
                      {"Only in old", static_cast<int64_t>(r.OnlyOld.size())},
                      {"Only in new", static_cast<int64_t>(r.OnlyNew.size())}});
  out += "</section>\n";
  appendTally(out, r.Tally);
  appendPairs(page, r);
  appendOneSided(page, "Only in old", "only-old", r.OnlyOld);
  appendOneSided(page, "Only in new", "only-new", r.OnlyNew);
  appendPageTail(out);
  return finishPage(page);
}

// Goes through the files twice, first for the table and then for the sections with the
// differences. Both passes use i + 1 as the index, which is what makes the links meet their
// targets.
MaybeError writeBatchHTML(const std::string& path, const BatchReport& r) {
  Page page;
  if (MaybeError err = createFile(page.F, path)) return err;
  std::string& out = page.Out;
  std::string title = "segsift batch";
  for (const std::string& op : r.Run.Options.Operands)
    title += " " + op;
  appendPageHead(out, title);
  appendRunHeader(out, r.Run);
  out += "<section id=\"totals\">\n<h2>Totals</h2>\n";
  appendCounterTable(out, {{"Files", static_cast<int64_t>(r.Files.size())},
                           {"Match", r.Match},
                           {"Diff", r.Diff},
                           {"Only in A", r.OnlyA},
                           {"Only in B", r.OnlyB},
                           {"Errors", r.Errors}});
  if (!r.DrillIn.empty()) {
    out += "<p>Drill in: <code>";
    appendHtml(out, r.DrillIn);
    out += "</code></p>\n";
  }
  out += "</section>\n<section id=\"files\">\n<h2>Files</h2>\n";
  appendControls(out, true);
  out +=
      "<table class=\"files\"><thead><tr><th scope=\"col\">Tag</th>"
      "<th scope=\"col\">File</th><th scope=\"col\">Name in A</th>"
      "<th scope=\"col\">Name in B</th><th scope=\"col\">Messages A</th>"
      "<th scope=\"col\">Messages B</th><th scope=\"col\">Differences</th>"
      "<th scope=\"col\">Locations or errors</th></tr></thead><tbody>\n";
  for (size_t i = 0; i < r.Files.size(); ++i) {
    const BatchFile& b = r.Files[i];
    // The link condition is the exact opposite of the one that skips a file in the second loop; a
    // change to either must be made to both.
    appendBatchRow(out, b, i + 1, b.Tag == "DIFF" && b.Diffs > 0);
    spill(page);
  }
  out += "</tbody></table>\n</section>\n";
  out += "<section id=\"differences\">\n<h2>Differences by file</h2>\n";
  bool any = false;
  for (size_t i = 0; i < r.Files.size(); ++i) {
    const BatchFile& b = r.Files[i];
    if (b.Tag != "DIFF" || b.Diffs == 0) continue;
    appendBatchDetails(out, b, i + 1);
    spill(page);
    // Remembers that at least one section was written, so that the heading is otherwise followed
    // by "None." and not by nothing.
    any = true;
  }
  if (!any) out += "<p class=\"note\">None.</p>\n";
  out += "</section>\n";
  appendPageTail(out);
  return finishPage(page);
}

}  // namespace segsift
