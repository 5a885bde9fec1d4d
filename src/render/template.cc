// The page template: one HTML5 document per page record, written in order
// with every text escaped for the place it takes. The brief page shares it:
// its header parts go after the sections line, its folded tiles where the
// tile grid stands and its tables at the top of a card.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "assets/assets.h"
#include "base/utf8.h"
#include "render/internal/page.h"
#include "render/page.h"

namespace orvinta::render {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Escapes s with the replacement texts of the given bytes; NUL and invalid
// UTF-8 bytes become U+FFFD. Runs of bytes that need nothing are copied at
// once.
template <bool Attr>
void appendEscaped(std::string& out, std::string_view s) {
  // Output is built from slices. s[run, i) holds bytes that need no escaping and are still waiting
  // to be copied. They are flushed only when a replacement is due, or at the end. For "a<b" the
  // loop flushes "a", writes "&lt;", sets run to 2, and the final append copies "b", giving
  // "a&lt;b".
  size_t run = 0;  // start of the bytes not copied yet
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view rep;
    // Non-ASCII bytes are decoded rather than looked up. A sequence that DecodeRune reports as
    // longer than one byte stays in the pending run whole. Any other byte at or above 0x80 counts
    // as invalid and is replaced.
    if (c >= 0x80) {
      const base::DecodedRune d = base::DecodeRune(s, i);
      if (d.size > 1) {
        i += static_cast<size_t>(d.size);
        continue;
      }
      rep = kReplacement;
    } else if (c == '&') {
      rep = "&amp;";
    } else if (c == '<') {
      rep = "&lt;";
    } else if (c == '>') {
      rep = "&gt;";
    } else if (c == '\0') {
      rep = kReplacement;
    } else if (Attr && c == '"') {
      rep = "&#34;";
    } else if (Attr && c == '\'') {
      rep = "&#39;";
    } else {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += rep;
    // The replaced byte is skipped, and the next run starts right after it.
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

// What the page may load: nothing from anywhere. Everything it shows is
// inside it; the chart libraries compile expressions at run time and set
// styles, and a chart may show an image given as data. Whatever a chart spec
// or a cell names, the browser then fetches nothing when the page opens or a
// reader points at a mark.
constexpr std::string_view kContentPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:\">\n";

// The writer of one document.
class page {
 public:
  // Holds references only: the shellData, and the labels reached through it, must outlive the
  // writer. Write moves the buffer out, so each page object writes one document.
  explicit page(const shellData& d) : d_(d), L_(d.L) {}

  base::Expected<std::string> Write() {
    // Reserves the sum of the embedded library, style and script texts, the chart estimate, the
    // table rows and a fixed markup margin. This way the large document seldom reallocates while
    // it grows.
    out_.reserve(d_.VegaJS.size() + d_.VegaLiteJS.size() + d_.VegaEmbedJS.size() +
                 chartsBytesGuess(d_.Charts) + assets::PageStyle().size() +
                 assets::PageScript().size() + tableRowBytes() + kMarkupReserve);
    out_ += "<!DOCTYPE html>\n<html lang=\"";
    attr(d_.Lang);
    out_ += "\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The policy is written in the head, ahead of the style and every script, so it governs all of
    // them.
    out_ += kContentPolicy;
    out_ += "<title>";
    text(d_.Title);
    out_ += "</title>\n<style>\n";
    out_ += assets::PageStyle();
    out_ += "</style>\n</head>\n<body>\n<noscript><p class=\"noscript\">";
    text(L_.NoJSNote);
    out_ += "</p></noscript>\n";
    // Fixed part order: header, run-origin box, provenance box, main content, footer, then the
    // scripts. The scripts come last, so the chart containers they target already exist above
    // them.
    header();
    runMeta();
    provenance();
    mainPart();
    footer();
    // Encoding the charts JSON is the only step that can fail. Its error is returned, and the
    // partly written document is dropped.
    ORVINTA_RETURN_IF_ERROR(scripts());
    out_ += "</body>\n</html>\n";
    // The buffer is moved out, which leaves out_ empty: Write must not be called twice.
    return std::move(out_);
  }

 private:
  // Room for the markup around the embedded texts.
  static constexpr size_t kMarkupReserve = 64 * 1024;
  // Tiles named in the summary of the brief page's folded tiles.
  static constexpr size_t kFoldSummaryTiles = 2;

  // The rows of the data-quality and values tables as quality() and values()
  // write them when no text needs escaping: a wide table's rows are most of
  // its page, and a page that grows into them would hold up to three times
  // their size on the way.
  size_t tableRowBytes() const {
    // These markup lengths must match the literal tags that quality() and values() write. If those
    // tags change, the estimate drifts. A quality row's fixed markup is 79 bytes. Column "id",
    // type "int", 3 nulls, "1.5%", range "1-9" thus counts 79+2+3+1+4+3 = 92.
    constexpr size_t kQualityMarkup =
        std::string_view(
            "<tr><td></td><td></td><td class=\"num\"></td><td class=\"num\">"
            "</td><td></td></tr>\n")
            .size();
    constexpr size_t kHeaderMarkup = std::string_view("<th scope=\"col\"></th>").size();
    constexpr size_t kRowMarkup = std::string_view("<tr></tr>\n").size();
    constexpr size_t kCellMarkup = std::string_view("<td></td>").size();
    size_t n = 0;
    for (const qualityDataset& q : d_.Quality) {
      for (const qualityColumn& col : q.Columns) {
        // Nulls is a number, so its written width is measured by formatting it the same way
        // count() does.
        n += kQualityMarkup + col.Name.size() + col.Type.size() + std::to_string(col.Nulls).size() +
             col.NullPct.size() + col.Range.size();
      }
    }
    for (const std::vector<sectionData>& row : d_.Rows) {
      for (const sectionData& s : row) {
        // Only charted sections that carry a values table add rows. Brief tables are not counted.
        if (!s.Values) continue;
        for (const std::string& h : s.Values->Headers) n += kHeaderMarkup + h.size();
        for (const std::vector<std::string>& cells : s.Values->Rows) {
          n += kRowMarkup;
          for (const std::string& cell : cells) n += kCellMarkup + cell.size();
        }
      }
    }
    return n;
  }

  void text(std::string_view s) { appendHTMLText(out_, s); }
  void attr(std::string_view s) { appendHTMLAttr(out_, s); }
  // Two overloads, so both the size_t counts of containers and the int64_t counts of provenance
  // print through std::to_string without conversion.
  void count(size_t n) { out_ += std::to_string(n); }
  void count(int64_t n) { out_ += std::to_string(n); }

  // <tag class="cls">text</tag>
  void element(std::string_view tag, std::string_view cls, std::string_view s) {
    // Only s is escaped. Tag and class are copied raw, and every caller here passes literal ones.
    out_ += '<';
    out_ += tag;
    if (!cls.empty()) {
      out_ += " class=\"";
      out_ += cls;
      out_ += '"';
    }
    out_ += '>';
    text(s);
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }

  // The opening tag of a scroll wrapper around a table.
  void scrollRegion(std::string_view label) {
    // tabindex makes the scrolling box reachable from the keyboard, and the label names the
    // region. Callers close the div themselves after the table.
    out_ += "<div class=\"q-scroll\" role=\"region\" tabindex=\"0\" aria-label=\"";
    attr(label);
    out_ += "\">\n";
  }

  void header() {
    out_ += "<header>\n";
    element("h1", "", d_.Title);
    element("div", "meta", d_.SectionsLabel);
    // A non-null Brief marks the brief page. It adds the answer block under the sections line and
    // folds the tiles instead of showing the open grid.
    if (d_.Brief != nullptr) briefHeader(*d_.Brief);
    if (!d_.Overview.empty()) element("p", "overview", d_.Overview);
    if (!d_.KPIs.empty()) {
      if (d_.Brief != nullptr) {
        kpiFold();
      } else {
        kpiGrid();
      }
    }
    // The toggle-all button starts in the unpressed state with the "show" wording. Both wordings
    // are carried in data attributes.
    if (d_.AnyLabels) {
      out_ +=
          "<button type=\"button\" id=\"labels-toggle-all\" class=\"labels-toggle "
          "labels-toggle-all\" aria-pressed=\"false\" data-show=\"";
      attr(L_.ShowAllValues);
      out_ += "\" data-hide=\"";
      attr(L_.HideAllValues);
      out_ += "\">";
      text(L_.ShowAllValues);
      out_ += "</button>\n";
    }
    out_ += "</header>\n";
  }

  // The answer, or why there is none, and the limitation.
  void briefHeader(const briefShell& b) {
    // A null Hero writes no answer block. A non-empty Insufficient text replaces the whole value
    // block, even when a value is present.
    if (b.Hero != nullptr) {
      const BriefHero& h = *b.Hero;
      if (!h.Insufficient.empty()) {
        out_ += "<div class=\"hero hero-insufficient\" role=\"note\">";
        text(h.Insufficient);
        out_ += "</div>\n";
      } else {
        out_ += "<div class=\"hero\">\n";
        if (!h.Label.empty()) element("div", "hero-label", h.Label);
        out_ += "<div class=\"hero-value\">";
        text(h.Value);
        if (!h.Unit.empty()) {
          out_ += "<span class=\"hero-unit\"> ";
          text(h.Unit);
          out_ += "</span>";
        }
        out_ += "</div>\n";
        if (!h.Compare.empty()) {
          out_ += "<div class=\"hero-compare\">";
          if (!h.CompareLabel.empty()) {
            out_ += "<b>";
            text(h.CompareLabel);
            out_ += ":</b> ";
          }
          text(h.Compare);
          out_ += "</div>\n";
        }
        if (!h.Base.empty()) element("div", "hero-base", h.Base);
        if (!h.Note.empty()) element("div", "hero-note", h.Note);
        out_ += "</div>\n";
      }
    }
    if (!b.Limitation.empty()) {
      out_ += "<div class=\"limitation\" role=\"note\">";
      text(b.Limitation);
      out_ += "</div>\n";
    }
  }

  // The brief page's tiles, closed, with the first two in the summary.
  void kpiFold() {
    out_ += "<details class=\"kpis-fold\">\n<summary>";
    text(L_.ReportSummary);
    // Names at most kFoldSummaryTiles tiles. With tiles A=1, B=2, C=3 the summary reads "<summary
    // label> — A: 1 · B: 2". All three tiles still appear in the grid inside the fold.
    for (size_t i = 0; i < d_.KPIs.size() && i < kFoldSummaryTiles; ++i) {
      out_ += i == 0 ? " — " : " · ";
      text(d_.KPIs[i].Label);
      out_ += ": ";
      text(d_.KPIs[i].Value);
    }
    out_ += "</summary>\n";
    kpiGrid();
    out_ += "</details>\n";
  }

  void kpiGrid() {
    out_ += "<div class=\"kpis\" role=\"group\" aria-label=\"";
    attr(L_.ReportSummary);
    out_ += "\">\n";
    for (const kpiData& k : d_.KPIs) {
      out_ += "<div class=\"kpi\">";
      element("div", "kpi-label", k.Label);
      element("div", "kpi-value", k.Value);
      element("div", "kpi-detail", k.Detail);
      out_ += "</div>\n";
    }
    out_ += "</div>\n";
  }

  void runMeta() {
    // A null Meta means no run-origin box. Track and Origin are always written; Model and Tool
    // only when not empty. Tool is shown without a label of its own.
    if (d_.Meta == nullptr) return;
    const RunMeta& m = *d_.Meta;
    out_ += "<section class=\"runmeta\" role=\"note\">\n";
    element("h2", "", L_.ReportOrigin);
    out_ += "<p>";
    text(L_.OriginTrack);
    out_ += ": ";
    text(m.Track);
    out_ += " · ";
    text(L_.OriginSource);
    out_ += ": ";
    text(m.Origin);
    if (!m.Model.empty()) {
      out_ += " · ";
      text(L_.OriginModel);
      out_ += ": ";
      text(m.Model);
    }
    if (!m.Tool.empty()) {
      out_ += " · ";
      text(m.Tool);
    }
    out_ += "</p>\n";
    if (!m.Notes.empty()) {
      out_ += "<ul>\n";
      for (const std::string& note : m.Notes) element("li", "", note);
      out_ += "</ul>\n";
    }
    out_ += "</section>\n";
  }

  void provenance() {
    // No box without provenance datasets. Each dataset becomes its own closed details element,
    // headed by its name and summary line.
    if (d_.Provenance.empty()) return;
    out_ += "<section class=\"provenance\" role=\"note\">\n";
    element("h2", "", L_.ProvenanceTitle);
    element("div", "meta", L_.ProvenanceNote);
    for (const ProvenanceDataset& ds : d_.Provenance) {
      out_ += "<details>\n<summary><b>";
      text(ds.Name);
      out_ += "</b> — ";
      text(ds.SummaryLine(L_));
      out_ += "</summary>\n";
      if (!ds.Quotes.empty()) {
        out_ += "<div class=\"meta\">";
        text(L_.ProvQuotes);
        out_ += " (";
        count(ds.Quotes.size());
        out_ += "):</div>\n<ul>\n";
        for (const std::string& q : ds.Quotes) element("li", "", q);
        out_ += "</ul>\n";
      } else {
        element("div", "meta", L_.ProvNoQuotes);
      }
      // The heading count is RowsAnchored, not the listed anchors. With 13 anchored rows and 10
      // listed anchors, it reads "(… : 13)" and the trailing line "+3" gives MoreAnchors.
      if (!ds.Anchors.empty()) {
        out_ += "<div class=\"meta\">";
        text(L_.ProvAnchors);
        out_ += " (";
        text(L_.ProvAnchored);
        out_ += ": ";
        count(ds.RowsAnchored);
        out_ += "):</div>\n<ul>\n";
        for (const ProvenanceAnchor& a : ds.Anchors) {
          out_ += "<li>";
          // Confirmed and unconfirmed bindings get a check mark or a cross, written as literal
          // UTF-8.
          out_ += a.Confirmed ? "✓" : "✗";
          out_ += ' ';
          text(a.KindLabel(L_));
          out_ += " — ";
          text(a.Source);
          out_ += "</li>\n";
        }
        out_ += "</ul>\n";
        if (ds.MoreAnchors > 0) {
          out_ += "<div class=\"meta\">+";
          count(ds.MoreAnchors);
          out_ += "</div>\n";
        }
      }
      out_ += "</details>\n";
    }
    out_ += "</section>\n";
  }

  void mainPart() {
    out_ += "<main>\n";
    if (!d_.TOC.empty()) {
      out_ += "<nav class=\"toc\">\n";
      element("h2", "visually-hidden", L_.Contents);
      out_ += "<ul>\n";
      for (const tocEntry& e : d_.TOC) {
        out_ += "<li><a href=\"#";
        // The href fragment is percent-encoded by appendFragmentAttr. The section id it points to
        // is written in section() with plain attribute escaping.
        appendFragmentAttr(out_, e.Anchor);
        out_ += "\">";
        text(e.Label);
        out_ += "</a></li>\n";
      }
      out_ += "</ul>\n</nav>\n";
    }
    // Each inner vector is one layout row of cards. The closing parts then follow in fixed order
    // under their fixed ids "conclusion", "quality" and "registry".
    for (const std::vector<sectionData>& row : d_.Rows) {
      out_ += "<div class=\"row\">\n";
      for (const sectionData& card : row) section(card);
      out_ += "</div>\n";
    }
    conclusion();
    quality();
    registry();
    out_ += "</main>\n";
  }

  void section(const sectionData& s) {
    out_ += "<section id=\"";
    attr(s.Anchor);
    out_ += "\">\n";
    element("h2", "", s.Heading);
    if (!s.Text.empty()) element("p", "", s.Text);
    // Card order: heading, text, then a brief table, the statements box and the chart, each only
    // when present.
    if (s.Table != nullptr) briefTable(s);
    if (!s.Statements.Items.empty()) {
      out_ += "<details class=\"statements-box\">\n<summary>";
      text(L_.StatementsSummary);
      out_ += " (";
      count(s.Statements.Items.size());
      out_ += ")</summary>\n";
      statements(s.Statements);
      out_ += "</details>\n";
    }
    if (s.HasChart) chart(s);
    out_ += "</section>\n";
  }

  void chart(const sectionData& s) {
    element("div", "meta", s.RowsLabel);
    if (!s.CutLabel.empty()) element("div", "meta", s.CutLabel);
    // The button's data-target and the chart container's id are both ChartID, so they point at the
    // same element.
    if (s.HasLabels) {
      out_ +=
          "<div class=\"vis-tools\"><button type=\"button\" class=\"labels-toggle\" data-target=\"";
      attr(s.ChartID);
      out_ += "\" aria-pressed=\"false\" data-show=\"";
      attr(L_.ShowValues);
      out_ += "\" data-hide=\"";
      attr(L_.HideValues);
      out_ += "\">";
      text(L_.ShowValues);
      out_ += "</button></div>\n";
    }
    out_ += "<div class=\"vis\" id=\"";
    attr(s.ChartID);
    out_ += "\"></div>\n";
    if (!s.ChartNote.empty()) element("div", "meta chart-note", s.ChartNote);
    // The values table follows the chart and its note, inside the chart block. Sections without a
    // chart therefore never show one.
    if (s.Values) values(*s.Values);
  }

  // A brief table block: its rows label, the table and its coverage line.
  void briefTable(const sectionData& s) {
    const BriefTable& t = *s.Table;
    element("div", "meta", s.RowsLabel);
    scrollRegion(s.Heading);
    out_ += "<table class=\"brief-table\">\n<thead><tr>";
    for (const std::string& h : t.Headers) {
      out_ += "<th scope=\"col\">";
      text(h);
      out_ += "</th>";
    }
    out_ += "</tr></thead>\n<tbody>\n";
    // Rows are read by index through RowCount, CellCount and CellAt, and each row gives its own
    // cell count. Text cells are escaped like any other text.
    const size_t rows = t.RowCount();
    for (size_t r = 0; r < rows; ++r) {
      out_ += "<tr>";
      const size_t cells = t.CellCount(r);
      for (size_t c = 0; c < cells; ++c) {
        out_ += "<td>";
        const parser::Cell v = t.CellAt(r, c);
        if (v.IsText()) {
          text(v.Text());
        } else {
          AppendBriefCell(out_, v);  // digits, signs, "—", "true", "false": nothing to escape
        }
        out_ += "</td>";
      }
      out_ += "</tr>\n";
    }
    out_ += "</tbody>\n</table>\n</div>\n";
    if (!t.Coverage.empty()) element("div", "meta", t.Coverage);
  }

  void values(const valuesTable& v) {
    out_ += "<details class=\"values\">\n<summary>";
    text(L_.ValuesSummary);
    out_ += " (";
    // The count is the rows the table holds. A note on rows left out comes only through ShownNote.
    count(v.Rows.size());
    out_ += ")</summary>\n";
    scrollRegion(L_.ValuesAria);
    out_ += "<table>\n<thead><tr>";
    for (const std::string& h : v.Headers) {
      out_ += "<th scope=\"col\">";
      text(h);
      out_ += "</th>";
    }
    out_ += "</tr></thead>\n<tbody>\n";
    for (const std::vector<std::string>& row : v.Rows) {
      out_ += "<tr>";
      for (const std::string& cell : row) {
        out_ += "<td>";
        text(cell);
        out_ += "</td>";
      }
      out_ += "</tr>\n";
    }
    out_ += "</tbody>\n</table>\n</div>\n";
    if (!v.ShownNote.empty()) element("div", "meta", v.ShownNote);
    out_ += "</details>\n";
  }

  // The "statements" part: one list item per statement with its badge,
  // notes and evidence card.
  void statements(const statementsBlock& b) {
    // Labels come from the block, not from L_. Section statements and conclusion statements can
    // therefore each carry their own wording.
    out_ += "<ul class=\"statements\">\n";
    for (const statementData& st : b.Items) {
      out_ += "<li><span class=\"badge b-";
      // Confidence is written twice: as the badge class suffix "b-<confidence>" and as
      // data-confidence.
      attr(st.Confidence);
      out_ += "\" data-confidence=\"";
      attr(st.Confidence);
      out_ += "\">";
      text(st.ConfidenceLabel);
      out_ += "</span><span class=\"st-text\">";
      text(st.Text);
      out_ += "</span>\n";
      // A note is written only for a non-empty alternatives or refutation text, and a card only
      // for a statement with evidence.
      if (!st.Alternatives.empty()) note(b.AlternativesLabel, st.Alternatives);
      if (!st.Refutes.empty()) note(b.RefutedByLabel, st.Refutes);
      if (st.Evidence) evidence(b, *st.Evidence);
      out_ += "</li>\n";
    }
    out_ += "</ul>\n";
  }

  void note(std::string_view label, std::string_view s) {
    out_ += "<div class=\"st-note\">";
    text(label);
    out_ += ' ';
    text(s);
    out_ += "</div>\n";
  }

  void evidence(const statementsBlock& b, const evidenceCard& e) {
    // The evidence id appears both as data-evidence and in the visible summary.
    out_ += "<details class=\"evidence\" data-evidence=\"";
    attr(e.ID);
    out_ += "\">\n<summary>";
    text(b.EvidenceSummary);
    out_ += " · ";
    text(e.ID);
    out_ += "</summary>\n<div class=\"ev\">\n";
    // Value, method and sample lines are always written, even when empty. Details, stability and
    // limit appear only when set, and details and stability carry no label.
    line(b.EvidenceValue, e.Value);
    if (!e.Details.empty()) element("div", "", e.Details);
    line(b.EvidenceMethod, e.Method);
    line(b.EvidenceSample, e.Sample);
    if (!e.Stability.empty()) element("div", "", e.Stability);
    if (!e.Limit.empty()) line(b.EvidenceLimit, e.Limit);
    out_ += "</div>\n</details>\n";
  }

  void line(std::string_view label, std::string_view s) {
    out_ += "<div>";
    text(label);
    out_ += ' ';
    text(s);
    out_ += "</div>\n";
  }

  void conclusion() {
    // No conclusion section without conclusion data. Its statements, when any, use the same list
    // writer as the sections.
    if (!d_.Conclusion) return;
    const conclusionData& c = *d_.Conclusion;
    out_ += "<section class=\"conclusion\" id=\"conclusion\">\n";
    element("h2", "", c.Heading);
    element("div", "c-kind", c.KindLabel);
    element("p", "", c.Text);
    if (!c.Statements.Items.empty()) statements(c.Statements);
    out_ += "</section>\n";
  }

  void quality() {
    if (d_.Quality.empty()) return;
    out_ += "<section class=\"quality\" id=\"quality\">\n";
    element("h2", "", L_.DataQuality);
    element("div", "meta", L_.QualityNote);
    for (const qualityDataset& q : d_.Quality) {
      // Per dataset: a line with name, row count and duplicates, then the column table in its
      // scroll region, then any diagnostics below the table.
      out_ += "<div class=\"q-meta\"><b>";
      text(q.Name);
      out_ += "</b> — ";
      text(q.RowsLabel);
      out_ += ", ";
      text(q.DuplicatesLabel);
      out_ += "</div>\n";
      scrollRegion(L_.DataQuality);
      out_ += "<table>\n<thead><tr><th scope=\"col\">";
      text(L_.ColColumn);
      out_ += "</th><th scope=\"col\">";
      text(L_.ColType);
      out_ += "</th><th scope=\"col\" class=\"num\">";
      text(L_.ColMissing);
      out_ += "</th><th scope=\"col\" class=\"num\">";
      text(L_.ColMissingPct);
      out_ += "</th><th scope=\"col\">";
      text(L_.ColRange);
      out_ += "</th></tr></thead>\n<tbody>\n";
      for (const qualityColumn& col : q.Columns) {
        out_ += "<tr><td>";
        text(col.Name);
        out_ += "</td><td>";
        text(col.Type);
        out_ += "</td><td class=\"num\">";
        // The missing count is written as raw digits, while the percentage and range are
        // preformatted texts and get escaped.
        count(col.Nulls);
        out_ += "</td><td class=\"num\">";
        text(col.NullPct);
        out_ += "</td><td>";
        text(col.Range);
        out_ += "</td></tr>\n";
      }
      out_ += "</tbody>\n</table>\n</div>\n";
      for (const std::string& diag : q.Diags) element("div", "q-meta diag", diag);
    }
    out_ += "</section>\n";
  }

  void registry() {
    if (d_.Registry.empty()) return;
    out_ += "<section class=\"registry\" id=\"registry\">\n";
    element("h2", "", L_.RegistryTitle);
    element("div", "meta", L_.RegistryNote);
    scrollRegion(L_.RegistryTitle);
    out_ += "<table>\n<thead><tr>";
    // The header wordings and the cells of each row below are listed in the same order: ID,
    // operation, question, result, sample. Changing one list means changing the other.
    for (std::string_view h : {L_.RegistryID, L_.RegistryOp, L_.RegistryQuestion, L_.RegistryResult,
                               L_.RegistrySample}) {
      out_ += "<th scope=\"col\">";
      text(h);
      out_ += "</th>";
    }
    out_ += "</tr></thead>\n<tbody>\n";
    for (const registryRow& r : d_.Registry) {
      out_ += "<tr>";
      for (std::string_view cell :
           {std::string_view(r.ID), std::string_view(r.Op), std::string_view(r.Question),
            std::string_view(r.Result), std::string_view(r.Sample)}) {
        out_ += "<td>";
        text(cell);
        out_ += "</td>";
      }
      out_ += "</tr>\n";
    }
    out_ += "</tbody>\n</table>\n</div>\n</section>\n";
  }

  void footer() {
    out_ += "<footer>";
    text(L_.GeneratedBy);
    out_ += " · ";
    text(L_.Offline);
    out_ += " · vega ";
    // The versions come from VersionOf in executePage. A library that is not listed leaves only
    // its name in the footer.
    text(d_.VegaVersion);
    out_ += " / vega-lite ";
    text(d_.VegaLiteVersion);
    out_ += " / vega-embed ";
    text(d_.VegaEmbedVersion);
    out_ += "</footer>\n";
  }

  // The libraries are trusted script and the charts JSON trusted data: they
  // hold no "</script" and no "<!--", and the charts JSON escapes "<". The
  // charts go in a data block, which the browser parses as JSON many times
  // faster than it parses a script literal of the same text; they are
  // written straight into the page, whose rows are most of a large one.
  base::Expected<void> scripts() {
    // The libraries are copied unescaped, in the order vega, vega-lite, vega-embed, since the
    // later ones use the earlier ones.
    for (std::string_view lib : {d_.VegaJS, d_.VegaLiteJS, d_.VegaEmbedJS}) {
      out_ += "<script>";
      out_ += lib;
      out_ += "</script>\n";
    }
    // The charts go into a non-executing JSON block. The page script reads that block back by its
    // id.
    out_ += "<script type=\"application/json\" id=\"";
    out_ += kChartsBlockID;
    out_ += "\">";
    ORVINTA_RETURN_IF_ERROR(encodeCharts(out_, d_.Charts));
    out_ += "</script>\n<script>\n";
    // The page script text must end in an expression that yields a function. The appended
    // parenthesised argument calls it with the parsed charts from the data block.
    out_ += assets::PageScript();
    out_ += "(JSON.parse(document.getElementById(\"";
    out_ += kChartsBlockID;
    out_ += "\").textContent));\n</script>\n";
    return {};
  }

  const shellData& d_;
  const labels& L_;
  std::string out_;
};

// The unreserved byte set of URI syntax: ASCII letters, digits and "-._~".
bool unreservedURLByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void appendHTMLText(std::string& out, std::string_view s) { appendEscaped<false>(out, s); }

void appendHTMLAttr(std::string& out, std::string_view s) { appendEscaped<true>(out, s); }

// Every other byte is percent-encoded one at a time with uppercase hex. A space becomes "%20", and
// a two-byte UTF-8 letter with bytes C3 A9 becomes "%C3%A9". The result holds only characters that
// attribute escaping would leave unchanged.
void appendFragmentAttr(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (unreservedURLByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Fills the shared library texts and footer versions into d before writing, which is why d is
// taken mutable. A version missing from the versions text comes back empty.
base::Expected<std::string> executePage(shellData& d) {
  d.VegaJS = assets::VegaLibrary();
  d.VegaLiteJS = assets::VegaLiteLibrary();
  d.VegaEmbedJS = assets::VegaEmbedLibrary();
  d.VegaVersion = VersionOf("vega");
  d.VegaLiteVersion = VersionOf("vega-lite");
  d.VegaEmbedVersion = VersionOf("vega-embed");
  return page(d).Write();
}

}  // namespace orvinta::render
