// Input format detection by file name and by content.

#include "parser/internal/detect.h"
#include "base/utf8.h"
#include "parser/internal/build.h"
#include "parser/internal/patterns.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

// Calls f(line) for each line of text split at "\n" (a "\r" before it is
// left on the line), until f returns false.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// Up to max non-blank lines, trimmed.
std::vector<std::string_view> nonBlankLines(std::string_view text, size_t max) {
  std::vector<std::string_view> out;
  if (max == 0) return out;
  forEachLine(text, [&](std::string_view line) {
    std::string_view t = trimSpace(line);
    if (!t.empty()) out.push_back(t);
    return out.size() < max;
  });
  return out;
}

std::string_view firstCodeLine(std::string_view text) {
  std::string_view found;
  forEachLine(text, [&](std::string_view line) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t[0] == '#') return true;
    found = t;
    return false;
  });
  return found;
}

std::string_view firstYAMLLine(std::string_view text) {
  std::string_view found;
  forEachLine(text, [&](std::string_view line) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t[0] == '#' || t == "---" || t == "...") return true;
    found = t;
    return false;
  });
  return found;
}

int yamlKeyLines(std::string_view text) {
  int n = 0;
  for (std::string_view line : nonBlankLines(text, kSampleLines)) {
    if (patterns().yamlKeyLine.Match(line)) ++n;
  }
  return n;
}

}  // namespace

size_t countOutside(std::string_view line, char delim, bool& quoted) {
  size_t n = 0;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == delim && !quoted) {
      ++n;
    }
  }
  return n;
}

bool looksLikeLog(std::string_view text) {
  std::vector<std::string_view> lines = nonBlankLines(text, 3);
  if (lines.size() < 2) return false;
  for (std::string_view l : lines) {
    if (!patterns().logLine.Match(l)) return false;
  }
  return true;
}

bool looksLikeCSV(std::string_view text) {
  std::string_view sample = text.substr(0, kSampleBytes);
  // "\r\n" becoming "\n" changes nothing once every line is trimmed.
  std::vector<std::string_view> lines = nonBlankLines(sample, kSampleLines);
  if (lines.size() < 2) return false;
  for (char c : kDelimiters) {
    bool quoted = false;
    size_t first = 0;
    size_t total = 0;
    bool consistent = true;
    for (size_t i = 0; i < lines.size() && consistent; ++i) {
      size_t n = countOutside(lines[i], c, quoted);
      if (i == 0) first = n;
      consistent = n > 0 && n == first;
      total += n;
    }
    if (!consistent) continue;
    size_t others = 0;
    for (std::string_view line : lines) {
      for (char o : kDelimiters) {
        if (o == c) continue;
        bool q = false;
        others += countOutside(line, o, q);
      }
    }
    if (10 * others < total) return true;
  }
  return false;
}

bool isPrintableText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    if (d.rune == base::kReplacementChar && d.size == 1) return false;
    if (!base::IsPrint(d.rune)) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

base::Expected<Format> detectByContent(std::string_view content) {
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  std::string_view text = base::TrimSpace(content);
  if (text.empty()) return base::Unexpected(base::WithPrefix("parser: detect: ", ErrEmptyInput()));
  const Patterns& p = patterns();
  if (p.tomlArrayHeader.Match(firstCodeLine(text))) return Format::kTOML;
  if (text[0] == '[' || text[0] == '{') return Format::kJSON;
  if (text[0] == '|') return Format::kMD;  // the first line, trimmed, starts with "|"
  if (p.yamlKeyLine.Match(firstYAMLLine(text)) && yamlKeyLines(text) > 1 && !looksLikeLog(text)) {
    return Format::kYAML;
  }
  if (isPrintableText(text)) return looksLikeCSV(text) ? Format::kCSV : Format::kText;
  return base::Unexpected("parser: detect: cannot determine input format");
}

base::Expected<Format> Detect(std::string_view fileName, std::string_view content) {
  size_t dot = fileName.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos &&
      fileName.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = base::ToLowerText(fileName.substr(dot));
  }
  if (ext == ".md" || ext == ".markdown") return Format::kMD;
  if (ext == ".txt") return Format::kText;
  if (ext == ".yml" || ext == ".yaml") return Format::kYAML;
  if (ext == ".csv" || ext == ".tsv") return Format::kCSV;
  if (ext == ".json") return Format::kJSON;
  if (ext == ".toml") return Format::kTOML;
  return detectByContent(content);
}

}  // namespace orvinta::parser
