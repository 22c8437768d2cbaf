/*
 * Turns a report into text for a terminal or into JSON, reading the report without changing it.
 * The text is built section by section: each gathers rows of cells, and table() measures, paints
 * and pads them. shown() escapes control bytes before a text is measured, and colour is added only
 * after that. Neighbouring numbered names that fared alike are folded into one row by runOfLike(),
 * while the JSON lists each exchange separately.
 */
#include "diagnose/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "candidates/default_server.h"

namespace diagnose {

namespace {

// A text from outside as one printable line, its control bytes escaped.
std::string shown(const std::string& text) {
  std::string out;
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and pass the `< 0x20` test. A newline becomes \x0a and an escape byte \x1b, while UTF-8
  // sequences stay whole.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The width of a shown text in columns: UTF-8 continuation bytes take none.
std::size_t columns(const std::string& text) {
  // "é" is the bytes 0xc3 0xa9; the second has the top bits 10 and is skipped, so the text counts
  // as one column.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The result carries escape sequences, so it must not be passed to columns(), which would count
// them, or to shown(), which would break them up.
std::string paint(const TextStyle& style, const char* code, const std::string& text) {
  return style.colour ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : text;
}

// One cell: its text, and the colour it is painted in (none: nullptr).
struct Cell {
  std::string text;
  // An SGR code, such as "31" for red. The cell does not own it, so it must outlive the cell, as
  // the string literals used here do.
  const char* colour = nullptr;
};

// Rows of cells, each column as wide as its widest cell (at most 60); the
// colours go on after the padding, so that they take no column.
std::string table(const std::vector<std::vector<Cell>>& rows, const TextStyle& style) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; a column seen for the first time starts at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::min<std::size_t>(60, std::max(widths[i], columns(row[i].text)));
  }
  std::string out;
  for (const auto& row : rows) {
    // This space and the one before each cell indent the first column by two, in line with the
    // plain lines of the other sections.
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::size_t width = columns(row[i].text);
      line += ' ';
      line += row[i].colour ? paint(style, row[i].colour, row[i].text) : row[i].text;
      // A cell wider than its column is not cut; it pushes the rest of its own row to the right.
      // The comparison also keeps the unsigned subtraction from wrapping, as 60 - 75 would. The
      // last cell gets no padding, so lines do not end in filler.
      if (i + 1 < row.size() && widths[i] > width) line.append(widths[i] - width, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// A part's title, bold on a terminal, after a blank line.
void heading(std::string& out, const TextStyle& style, const char* title) {
  out.append("\n").append(paint(style, "1", title)).append("\n");
}

// Rounds to whole milliseconds: 12.6 gives "13 ms", and 0.3 gives "0 ms".
std::string milliseconds(double ms) { return fmt::format("{:.0f} ms", ms); }

// A server list is painted as a success too, although the summary counts only servers that gave
// printers as having answered.
bool isGood(const Exchange& e) {
  return e.outcome == Outcome::printers || e.outcome == Outcome::serverList;
}

// The end of the run of candidates from `begin` that the table shows as one
// row: consecutive numbered names of one domain, each with one exchange
// that came to the same.
std::size_t runOfLike(const std::vector<Candidate>& all, std::size_t begin) {
  const Candidate& first = all[begin];
  // The result is at least one past `begin`, which keeps the caller's loop moving.
  std::size_t end = begin + 1;
  // Number 0 marks a candidate that is not a numbered name. One with two exchanges, say direct and
  // proxied, stays on its own because a folded row has room for a single outcome.
  if (first.number == 0 || first.exchanges.size() != 1) return end;
  while (end < all.size()) {
    const Candidate& next = all[end];
    // Numbers are compared with the candidate just before, so a gap ends the run: 3, 4, 6 folds 3
    // and 4 and leaves 6 to start anew. The exchange count is tested before exchanges[0] is read.
    // Outcomes are compared by their description, the text the row will show.
    if (next.number != all[end - 1].number + 1 || next.numberedUnder != first.numberedUnder ||
        next.exchanges.size() != 1 || next.exchanges[0].client != first.exchanges[0].client ||
        describe(next.exchanges[0]) != describe(first.exchanges[0]))
      break;
    ++end;
  }
  return end;
}

}  // namespace

std::string renderText(const Report& report, const TextStyle& style) {
  const Summary& s = report.summary;
  std::string out =
      fmt::format("{} servers asked, {} answered with printers, {} printers, {:.1f} s\n",
                  s.serversAsked, s.serversAnswered, s.printers, s.seconds);

  heading(out, style, "Servers");
  std::vector<std::vector<Cell>> rows{
      {{"SERVER"}, {"FOUND BY"}, {"CLIENT"}, {"OUTCOME"}, {"TIME"}}};
  const auto& all = report.candidates;
  // The loop header has no step: a folded run jumps to its end, and a single candidate moves on by
  // one.
  for (std::size_t i = 0; i < all.size();) {
    const std::size_t end = runOfLike(all, i);
    const Candidate& c = all[i];
    if (end - i > 1) {
      // Numbered names that fared alike: one row, with the longest time.
      const Exchange& e = c.exchanges[0];
      // The folded row shows a bound for the whole run: times of 4, 9 and 7 ms give "up to 9 ms".
      double longest = 0;
      for (std::size_t j = i; j < end; ++j)
        longest = std::max(longest, all[j].exchanges[0].milliseconds);
      const std::string domain =
          c.numberedUnder.empty() ? "" : fmt::format(".{}", shown(c.numberedUnder));
      // Doubled braces in the format print a literal brace, so numbers 3 to 7 under "example.org"
      // come out as the default name followed by "-{3..7}.example.org".
      rows.push_back(
          {{fmt::format("{}-{{{}..{}}}{}", discovery::defaultServerName, c.number,
                        all[end - 1].number, domain)},
           {fmt::format("numbered names {} to {} {}", c.number, all[end - 1].number,
                        c.numberedUnder.empty() ? "rooted"
                                                : fmt::format("under {}", shown(c.numberedUnder)))},
           {e.client},
           {shown(describe(e)), isGood(e) ? "32" : "31"},
           {fmt::format("up to {}", milliseconds(longest))}});
      i = end;
      continue;
    }
    // One row per exchange: a host asked both ways appears twice, told apart by the CLIENT column.
    for (const auto& e : c.exchanges) {
      rows.push_back({{shown(c.host)},
                      {shown(c.foundBy)},
                      {e.client},
                      {shown(describe(e)), isGood(e) ? "32" : "31"},
                      {milliseconds(e.milliseconds)}});
    }
    ++i;
  }
  // `rows` already holds its header line, so emptiness is tested on the candidates instead.
  out += report.candidates.empty() ? "  none asked\n" : table(rows, style);

  if (!report.leftOut.empty()) {
    heading(out, style, "mDNS entries left out");
    std::vector<std::vector<Cell>> left{{{"INSTANCE"}, {"HEARD FROM"}, {"WHY"}}};
    for (const auto& l : report.leftOut)
      left.push_back({{shown(l.instance)}, {shown(l.heardFrom)}, {l.why}});
    out += table(left, style);
  }

  heading(out, style, "mDNS links");
  // diagnoseRun() adds links only when the browser exists, hence this reading of an empty list.
  if (report.links.empty()) out += "  the mDNS browse did not run\n";
  if (!report.links.empty()) {
    std::vector<std::vector<Cell>> links{{{"LINK"},
                                          {"FAMILY"},
                                          {"UP"},
                                          {"MULTICAST"},
                                          {"JOINED"},
                                          {"QUERIES"},
                                          {"HEARD"},
                                          {"BELIEVED"},
                                          {"DROPPED"}}};
    // Only "no" is coloured, so that the eye goes to what is missing.
    const auto yes = [](bool b) { return Cell{b ? "yes" : "no", b ? nullptr : "31"}; };
    for (const auto& l : report.links) {
      // The place for datagrams of no known link shows only when one came.
      if (l.name == "(unknown)" && l.datagramsHeard == 0) continue;
      std::string dropped =
          fmt::format("{} off the link, {} malformed, {} in queries, {} over a host's share",
                      l.droppedOffLink, l.droppedMalformed, l.droppedQueries, l.droppedOverShare);
      // A join error takes the place of the plain yes or no in the JOINED column, so the reason
      // stands where the failure is looked for.
      links.push_back({{shown(l.name)},
                       {l.family},
                       yes(l.up),
                       yes(l.multicast),
                       l.joinError.empty() ? yes(l.joined)
                                           : Cell{fmt::format("no: {}", shown(l.joinError)), "31"},
                       {std::to_string(l.queriesSent)},
                       {std::to_string(l.datagramsHeard)},
                       {std::to_string(l.responsesBelieved)},
                       {dropped}});
    }
    out += table(links, style);
  }

  heading(out, style, "Search domains");
  out += report.searchDomains.empty() ? "  none\n" : "";
  for (const auto& d : report.searchDomains) out.append("  ").append(shown(d)).append("\n");
  // The questions follow the domains under the same heading; without any question the table and
  // its header line are left out.
  if (!report.dnsQuestions.empty()) {
    std::vector<std::vector<Cell>> qs{{{"DNS-SD QUESTION"}, {"TYPE"}, {"ANSWER"}, {"TIME"}}};
    // Only failed questions are painted red; "no records" is a proper answer and keeps the normal
    // colour.
    for (const auto& q : report.dnsQuestions) {
      qs.push_back({{shown(q.name)},
                    {q.type},
                    {shown(q.answer), q.failed ? "31" : nullptr},
                    {milliseconds(q.milliseconds)}});
    }
    out += table(qs, style);
  }

  heading(out, style, "Proxy");
  out.append("  ").append(shown(report.proxy)).append("\n");

  heading(out, style, "Findings");
  if (report.findings.empty()) out += "  nothing stands out\n";
  for (const auto& f : report.findings) out.append("  - ").append(f).append("\n");
  return out;
}

// Gives the report's own values, the candidates' addresses included, which the text form does not
// show. Texts go in without shown(), because JSON escapes control characters itself.
std::string renderJson(const Report& report) {
  using nlohmann::json;
  // Starting from json::array() makes an empty list print as []; a default-constructed json would
  // print as null.
  json candidates = json::array();
  for (const auto& c : report.candidates) {
    json exchanges = json::array();
    for (const auto& e : c.exchanges) {
      exchanges.push_back({{"client", e.client},
                           {"outcome", outcomeName(e.outcome)},
                           {"status", e.status},
                           {"printers", e.printers},
                           {"detail", e.detail},
                           {"milliseconds", e.milliseconds}});
    }
    candidates.push_back({{"host", c.host},
                          {"foundBy", c.foundBy},
                          {"addresses", c.addresses},
                          {"exchanges", exchanges}});
  }
  json leftOut = json::array();
  for (const auto& l : report.leftOut)
    leftOut.push_back({{"instance", l.instance}, {"heardFrom", l.heardFrom}, {"why", l.why}});
  json links = json::array();
  for (const auto& l : report.links) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object;
    // "dropped" nests a second one in the same way.
    links.push_back({{"name", l.name},
                     {"family", l.family},
                     {"up", l.up},
                     {"multicast", l.multicast},
                     {"joined", l.joined},
                     {"joinError", l.joinError},
                     {"queriesSent", l.queriesSent},
                     {"datagramsHeard", l.datagramsHeard},
                     {"responsesBelieved", l.responsesBelieved},
                     {"dropped",
                      {{"offLink", l.droppedOffLink},
                       {"malformed", l.droppedMalformed},
                       {"queries", l.droppedQueries},
                       {"overShare", l.droppedOverShare}}}});
  }
  json questions = json::array();
  for (const auto& q : report.dnsQuestions) {
    questions.push_back({{"name", q.name},
                         {"type", q.type},
                         {"answer", q.answer},
                         {"failed", q.failed},
                         {"milliseconds", q.milliseconds}});
  }
  // The same pair rule makes this an object; one element of another shape would turn the whole
  // into an array. The json type sorts its keys, so the output is in alphabetical order, not in
  // the order written here.
  const json out = {
      {"summary",
       {{"serversAsked", report.summary.serversAsked},
        {"serversAnswered", report.summary.serversAnswered},
        {"printers", report.summary.printers},
        {"seconds", report.summary.seconds}}},
      {"candidates", candidates},
      {"mdnsLeftOut", leftOut},
      {"links", links},
      {"searchDomains", report.searchDomains},
      {"dnsQuestions", questions},
      {"proxy", report.proxy},
      {"findings", report.findings},
  };
  // Bytes that are no UTF-8 are replaced rather than failing the report.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace diagnose
