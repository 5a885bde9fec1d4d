// The Markdown pipe-table reader.

#include "parser/md_reader.h"

#include <memory>
#include <optional>

#include "parser/internal/build.h"
#include "parser/internal/detect.h"
#include "parser/internal/patterns.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

bool isASCIIPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

}  // namespace

const base::Error& ErrNoMarkdownTable() {
  static const base::Error e = base::Error::Sentinel("parser: no markdown table found");
  return e;
}

std::vector<std::string_view> splitPipes(std::string_view text, RawRows& store) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  std::string cell;  // the current cell once it holds an escape
  bool escaped = false;
  auto close = [&](size_t end) {
    if (escaped) {
      cells.push_back(store.Keep(cell));
    } else {
      cells.push_back(text.substr(start, end - start));
    }
    cell.clear();
    escaped = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && isASCIIPunct(text[i + 1])) {
      if (!escaped) {
        cell.assign(text.substr(start, i - start));
        escaped = true;
      }
      cell.push_back(text[++i]);
      continue;
    }
    if (c == '|') {
      close(i);
      start = i + 1;
      continue;
    }
    if (escaped) cell.push_back(c);
  }
  close(text.size());
  return cells;
}

std::optional<std::vector<std::string_view>> tableRow(std::string_view line, RawRows& store) {
  std::string_view t = trimSpace(line);
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') return std::nullopt;
  std::vector<std::string_view> cells = splitPipes(t.substr(1, t.size() - 2), store);
  for (std::string_view& c : cells) c = trimSpace(c);
  return cells;
}

bool isSeparatorRow(std::span<const std::string_view> cells) {
  if (cells.empty()) return false;
  for (std::string_view c : cells) {
    if (!patterns().mdSeparator.Match(c)) return false;
  }
  return true;
}

base::Expected<Table> parseMD(std::string input) {
  return parseMD(base::ShareString(std::move(input)));
}

base::Expected<Table> parseMD(TextHeap heap) {
  std::string_view text = *heap;
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  text = trimSpace(text);
  if (text.empty()) return base::Unexpected(base::WithPrefix("parser: md: ", ErrEmptyInput()));

  enum class State { kNoHeader, kHeader, kBody } state = State::kNoHeader;
  std::vector<std::string> names;
  // The header's names are judged as soon as it is read; a failure is
  // reported after the rows' cell counts, and until then no row is kept.
  std::optional<base::Error> badNames;
  RawRows rows;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    auto cells = tableRow(line, rows);
    if (!cells) {
      if (state == State::kNoHeader) continue;
      break;
    }
    if (state == State::kNoHeader) {
      if (isSeparatorRow(*cells)) continue;
      names.assign(cells->begin(), cells->end());
      if (auto ok = ValidateColumnNames(names); !ok) badNames = ok.error();
      state = State::kHeader;
      continue;
    }
    if (state == State::kHeader) {
      state = State::kBody;
      if (isSeparatorRow(*cells)) continue;
    }
    if (cells->size() != names.size()) {
      return base::Unexpected("parser: md: row has " + std::to_string(cells->size()) +
                              " cells, want " + std::to_string(names.size()));
    }
    if (!badNames) cellsToValues(*cells, rows);
  }
  if (state == State::kNoHeader) {
    return base::Unexpected(base::WithPrefix("parser: md: ", ErrNoMarkdownTable()));
  }
  if (badNames) return base::Unexpected(base::WithPrefix("parser: md: ", *badNames));
  auto table = buildTable(std::move(names), rows, heap);
  if (!table) return base::Unexpected(base::WithPrefix("parser: md: ", table.error()));
  return table;
}

}  // namespace orvinta::parser
