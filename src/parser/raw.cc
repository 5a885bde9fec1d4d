#include "parser/raw.h"

#include <algorithm>
#include <cstring>

namespace orvinta::parser {
namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

std::string_view RawRows::Keep(std::string_view s) {
  if (s.empty()) return std::string_view();
  if (s.size() > kChunk / 4) {
    // Large texts get a chunk of their own, so the shared chunk is not wasted.
    auto own = std::make_unique<char[]>(s.size());
    std::memcpy(own.get(), s.data(), s.size());
    std::string_view view(own.get(), s.size());
    // Keep the current shared chunk last, so later small texts still fill it.
    chunks_.insert(chunks_.empty() ? chunks_.end() : chunks_.end() - 1, std::move(own));
    return view;
  }
  if (chunks_.empty() || chunkUsed_ + s.size() > chunkSize_) {
    chunks_.push_back(std::make_unique<char[]>(kChunk));
    chunkUsed_ = 0;
    chunkSize_ = kChunk;
  }
  char* dst = chunks_.back().get() + chunkUsed_;
  std::memcpy(dst, s.data(), s.size());
  chunkUsed_ += s.size();
  return std::string_view(dst, s.size());
}

const base::Time* RawRows::KeepTime(base::Time t) {
  times_.push_back(std::move(t));
  return &times_.back();
}

}  // namespace orvinta::parser
