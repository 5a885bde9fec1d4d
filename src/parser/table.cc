#include "parser/table.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/big_alloc.h"
#include "base/hash.h"

namespace orvinta::parser {

std::string_view TypeName(Type t) noexcept {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kNumber:
      return "number";
    case Type::kBoolean:
      return "boolean";
    case Type::kDate:
      return "date";
  }
  return "string";
}

bool ParseType(std::string_view name, Type& out) noexcept {
  if (name == "string") {
    out = Type::kString;
  } else if (name == "number") {
    out = Type::kNumber;
  } else if (name == "boolean") {
    out = Type::kBoolean;
  } else if (name == "date") {
    out = Type::kDate;
  } else {
    return false;
  }
  return true;
}

bool operator==(const Cell& a, const Cell& b) noexcept {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case CellKind::kNull:
      return true;
    case CellKind::kNumber:
      return a.Number() == b.Number();
    case CellKind::kBool:
      return a.Bool() == b.Bool();
    case CellKind::kText:
      return a.Text() == b.Text();
  }
  return false;
}

namespace {

constexpr uint64_t kOwnBit = internal::kTextRefOwnBit;
constexpr uint64_t kLenBits = internal::kTextRefLenBits;
constexpr uint64_t kLenMask = internal::kTextRefLenMask;
constexpr uint64_t kLongLen = internal::kTextRefLongLen;
constexpr uint64_t kMaxPackedOffset = internal::kTextRefMaxOffset;
constexpr uint64_t kNullRef = internal::kTextRefNull;

}  // namespace

namespace {

// An empty text may have no heap at all: a column whose every copied text is
// empty never allocates its own buffer.
inline std::string_view heapText(const char* heap, uint64_t off, uint64_t len) {
  if (len == 0) return std::string_view();
  return std::string_view(heap + off, len);
}

}  // namespace

Cell ColumnData::atSlow(size_t row) const noexcept {
  auto textOf = [this](uint64_t ref) -> Cell {
    if (ref == kNullRef) return Cell::Null();
    uint64_t len = ref & kLenMask;
    uint64_t off = (ref & ~kOwnBit) >> kLenBits;
    bool own = (ref & kOwnBit) != 0;
    if (len == kLongLen) {
      uint64_t where = longs_[2 * off];
      len = longs_[2 * off + 1];
      own = (where & kOwnBit) != 0;
      off = where & ~kOwnBit;
    }
    return Cell::Text(heapText(own ? ownBase_ : sharedBase_, off, len));
  };
  // At answers the number and boolean layouts itself.
  switch (layout_) {
    case Layout::kNumber:
    case Layout::kBool:
      return At(row);
    case Layout::kText:
      return textOf(refs_[row]);
    case Layout::kGeneral:
      switch (static_cast<CellKind>(bools_[row])) {
        case CellKind::kNull:
          return Cell::Null();
        case CellKind::kNumber:
          return Cell::Number(std::bit_cast<double>(refs_[row]));
        case CellKind::kBool:
          return Cell::Bool(refs_[row] != 0);
        case CellKind::kText:
          return textOf(refs_[row]);
      }
  }
  return Cell::Null();
}

size_t ColumnData::StorageBytes() const noexcept {
  return nums_.capacity() * sizeof(double) + bools_.capacity() + refs_.capacity() * 8 +
         longs_.capacity() * 8 + (own_ ? own_->capacity() : 0);
}

ColumnBuilder::ColumnBuilder(Type type, TextHeap sharedHeap) {
  data_.shared_ = std::move(sharedHeap);
  if (data_.shared_ != nullptr) {
    sharedBegin_ = reinterpret_cast<uintptr_t>(data_.shared_->data());
    sharedEnd_ = sharedBegin_ + data_.shared_->size();
  }
  switch (type) {
    case Type::kNumber:
      data_.layout_ = ColumnData::Layout::kNumber;
      break;
    case Type::kBoolean:
      data_.layout_ = ColumnData::Layout::kBool;
      break;
    case Type::kString:
    case Type::kDate:
      data_.layout_ = ColumnData::Layout::kText;
      break;
  }
}

namespace {

// A large column buffer is filled front to back right after it is reserved,
// so asking for huge pages there saves hundreds of faults per megabyte.
template <class T>
void reserveLarge(internal::CellStore<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  base::AdviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// The parts of a column being joined are mid-sized blocks the allocator
// would keep for reuse, resident beside the joined column.
template <class T>
void releasePages(const internal::CellStore<T>& v) noexcept {
  base::ReleasePages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

namespace internal {

std::shared_ptr<SlotBlock> SlotBlock::Make(size_t bytes) {
  // The block's last huge page, resident whole once touched, takes small
  // pages unless the cells fill most of it: then a few hundred faults of
  // small pages, slow to take from several threads at once, would cost
  // more than the rest of it. What the cells leave of a huge one is handed
  // back when the column is joined.
  void* p = base::MapHuge(bytes, /*noReserve=*/true);
  if (p == nullptr) return nullptr;
  // kHugePage lays out the advice only; nothing the system must match.
  const size_t whole = bytes / base::kHugePage * base::kHugePage;
  if (bytes - whole < base::kHugePage / 4 * 3) {
    base::AdviseSmallPages(static_cast<char*>(p) + whole, base::HugeRoundUp(bytes) - whole);
  }
  return std::shared_ptr<SlotBlock>(new SlotBlock(static_cast<char*>(p), bytes));
}

SlotBlock::~SlotBlock() { base::UnmapHuge(data_, base::HugeRoundUp(bytes_)); }

}  // namespace internal

void ColumnBuilder::ReserveIn(std::shared_ptr<internal::SlotBlock> block, size_t at, size_t rows) {
  using L = ColumnData::Layout;
  if (block == nullptr || data_.size_ != 0 || data_.layout_ == L::kGeneral) {
    Reserve(rows);
    return;
  }
  switch (data_.layout_) {
    case L::kNumber:
      data_.nums_.place(std::move(block), at, rows);
      break;
    case L::kBool:
      data_.bools_.place(std::move(block), at, rows);
      break;
    case L::kText:
      data_.refs_.place(std::move(block), at, rows);
      break;
    case L::kGeneral:
      break;
  }
}

void ColumnBuilder::Reserve(size_t rows) {
  switch (data_.layout_) {
    case ColumnData::Layout::kNumber:
      reserveLarge(data_.nums_, rows);
      break;
    case ColumnData::Layout::kBool:
      reserveLarge(data_.bools_, rows);
      break;
    case ColumnData::Layout::kText:
      reserveLarge(data_.refs_, rows);
      break;
    case ColumnData::Layout::kGeneral:
      reserveLarge(data_.bools_, rows);
      reserveLarge(data_.refs_, rows);
      break;
  }
}

uint64_t ColumnBuilder::textRef(std::string_view s) {
  uint64_t off = 0;
  uint64_t sel = 0;
  const std::string_view* shared = data_.shared_.get();
  if (shared != nullptr && !s.empty() && s.data() >= shared->data() &&
      s.data() + s.size() <= shared->data() + shared->size()) {
    off = static_cast<uint64_t>(s.data() - shared->data());
    sharedUsed_ = true;
  } else {
    off = ownBuf_.size();
    ownBuf_.append(s);
    sel = kOwnBit;
  }
  uint64_t len = s.size();
  if (len < kLongLen && off <= kMaxPackedOffset) return sel | off << kLenBits | len;
  uint64_t idx = data_.longs_.size() / 2;
  data_.longs_.push_back(sel | off);
  data_.longs_.push_back(len);
  return (idx << kLenBits) | kLongLen;
}

void ColumnBuilder::toGeneral() {
  using L = ColumnData::Layout;
  internal::CellStore<uint8_t> kinds;
  internal::CellStore<uint64_t> payload;
  kinds.reserve(data_.size_ + 1);
  payload.reserve(data_.size_ + 1);
  for (size_t i = 0; i < data_.size_; ++i) {
    switch (data_.layout_) {
      case L::kNumber: {
        double v = data_.nums_[i];
        bool isNull = ColumnData::IsNullNumber(v);
        kinds.push_back(static_cast<uint8_t>(isNull ? CellKind::kNull : CellKind::kNumber));
        payload.push_back(isNull ? 0 : std::bit_cast<uint64_t>(v));
        break;
      }
      case L::kBool: {
        uint8_t b = data_.bools_[i];
        kinds.push_back(static_cast<uint8_t>(b == 2 ? CellKind::kNull : CellKind::kBool));
        payload.push_back(b == 1 ? 1 : 0);
        break;
      }
      case L::kText: {
        uint64_t r = data_.refs_[i];
        kinds.push_back(static_cast<uint8_t>(r == kNullRef ? CellKind::kNull : CellKind::kText));
        payload.push_back(r);
        break;
      }
      case L::kGeneral:
        return;
    }
  }
  data_.nums_.reset();
  data_.bools_ = std::move(kinds);
  data_.refs_ = std::move(payload);
  data_.layout_ = L::kGeneral;
}

void ColumnBuilder::AppendNull() {
  using L = ColumnData::Layout;
  switch (data_.layout_) {
    case L::kNumber:
      data_.nums_.push_back(std::bit_cast<double>(ColumnData::kNullNumberBits));
      break;
    case L::kBool:
      data_.bools_.push_back(2);
      break;
    case L::kText:
      data_.refs_.push_back(kNullRef);
      break;
    case L::kGeneral:
      data_.bools_.push_back(static_cast<uint8_t>(CellKind::kNull));
      data_.refs_.push_back(0);
      break;
  }
  ++data_.size_;
}

void ColumnBuilder::appendNumberSlow(double v) {
  using L = ColumnData::Layout;
  if (std::bit_cast<uint64_t>(v) == ColumnData::kNullNumberBits)
    v = std::numeric_limits<double>::quiet_NaN();
  if (data_.layout_ != L::kNumber && data_.layout_ != L::kGeneral) toGeneral();
  if (data_.layout_ == L::kNumber) {
    data_.nums_.push_back(v);
  } else {
    data_.bools_.push_back(static_cast<uint8_t>(CellKind::kNumber));
    data_.refs_.push_back(std::bit_cast<uint64_t>(v));
  }
  ++data_.size_;
}

void ColumnBuilder::appendBoolSlow(bool v) {
  using L = ColumnData::Layout;
  if (data_.layout_ != L::kBool && data_.layout_ != L::kGeneral) toGeneral();
  if (data_.layout_ == L::kBool) {
    data_.bools_.push_back(v ? 1 : 0);
  } else {
    data_.bools_.push_back(static_cast<uint8_t>(CellKind::kBool));
    data_.refs_.push_back(v ? 1 : 0);
  }
  ++data_.size_;
}

namespace {
constexpr size_t kInternFirstSlots = 256;  // a power of two
}  // namespace

void ColumnBuilder::InternTexts(size_t maxTexts, size_t maxBytes) {
  if (interning_) return;
  interning_ = true;
  internMaxTexts_ = maxTexts;
  internMaxBytes_ = maxBytes;
  parkedBegin_ = sharedBegin_;
  parkedEnd_ = sharedEnd_;
  sharedBegin_ = sharedEnd_ = 0;
  // The slots come with the first text: a wide table has many columns that
  // never see one.
}

void ColumnBuilder::stopInterning() {
  interning_ = false;
  sharedBegin_ = parkedBegin_;
  sharedEnd_ = parkedEnd_;
  std::vector<InternSlot>().swap(internSlots_);
}

// The own ref of s, copied the first time it is seen; false (interning then
// over, or s not interned) leaves the text to textRef. A text of at most 8
// bytes is found by its key alone, one of at most kWordBytes by its hash and
// its words: no call to memcmp.
bool ColumnBuilder::internText(std::string_view s, uint64_t& ref) {
  const size_t n = s.size();
  if (n == 0 || n >= kLongLen) return false;
  if (internSlots_.empty()) internSlots_.assign(kInternFirstSlots, InternSlot{});
  InternSlot* slots = internSlots_.data();
  size_t mask = internSlots_.size() - 1;
  uint64_t word = 0;  // the slot's key or hash
  size_t i = 0;
  if (n <= internal::kInternKeyBytes) {
    word = internal::InternKey(s);
    i = internal::InternKeyHash(word, n) & mask;
    for (; slots[i].ref != 0; i = (i + 1) & mask) {
      if (slots[i].word == word && (slots[i].ref & kLenMask) == n) {
        ref = slots[i].ref;
        return true;
      }
    }
  } else {
    const bool shortText = n <= base::kWordBytes;
    const base::TextWords words = shortText ? base::WordsOf(s) : base::TextWords{};
    word = shortText ? internal::InternHash(words, n) : base::HashBytes(s);
    i = word & mask;
    for (; slots[i].ref != 0; i = (i + 1) & mask) {
      const uint64_t r = slots[i].ref;
      if (slots[i].word != word || (r & kLenMask) != n) continue;
      const char* text = ownBuf_.data() + ((r & ~kOwnBit) >> kLenBits);
      if (shortText ? base::WordsOf(std::string_view(text, n)) == words
                    : std::memcmp(text, s.data(), n) == 0) {
        ref = r;
        return true;
      }
    }
  }
  if (interned_ >= internMaxTexts_ || ownBuf_.size() + n > internMaxBytes_) {
    stopInterning();
    return false;
  }
  ref = kOwnBit | static_cast<uint64_t>(ownBuf_.size()) << kLenBits | n;
  ownBuf_.append(s);
  slots[i] = InternSlot{ref, word};
  // Up to three slots in four are taken, so that the table of a column of
  // many distinct texts stays small enough for the caches.
  if (++interned_ * 4 > internSlots_.size() * 3) {
    std::vector<InternSlot> next(internSlots_.size() * 2);
    mask = next.size() - 1;
    for (const InternSlot& slot : internSlots_) {
      if (slot.ref == 0) continue;
      const size_t len = slot.ref & kLenMask;
      size_t j =
          (len <= internal::kInternKeyBytes ? internal::InternKeyHash(slot.word, len) : slot.word) &
          mask;
      while (next[j].ref != 0) j = (j + 1) & mask;
      next[j] = slot;
    }
    internSlots_ = std::move(next);
  }
  return true;
}

void ColumnBuilder::appendInternedText(std::string_view s) {
  uint64_t ref = 0;
  bool found = false;
  // A text of at most kWordBytes seen before is found here, without the
  // call: the same probes as internText's.
  const size_t n = s.size();
  if (n - 1 < base::kWordBytes && !internSlots_.empty()) {
    const InternSlot* const slots = internSlots_.data();
    const size_t mask = internSlots_.size() - 1;
    if (n <= internal::kInternKeyBytes) {
      const uint64_t key = internal::InternKey(s);
      for (size_t i = internal::InternKeyHash(key, n) & mask; slots[i].ref != 0;
           i = (i + 1) & mask) {
        if (slots[i].word == key && (slots[i].ref & kLenMask) == n) {
          ref = slots[i].ref;
          found = true;
          break;
        }
      }
    } else {
      const base::TextWords words = base::WordsOf(s);
      const uint64_t hash = internal::InternHash(words, n);
      for (size_t i = hash & mask; slots[i].ref != 0; i = (i + 1) & mask) {
        const uint64_t r = slots[i].ref;
        if (slots[i].word != hash || (r & kLenMask) != n) continue;
        const char* text = ownBuf_.data() + ((r & ~kOwnBit) >> kLenBits);
        if (base::WordsOf(std::string_view(text, n)) == words) {
          ref = r;
          found = true;
          break;
        }
      }
    }
  }
  if (!found && !internText(s, ref)) ref = textRef(s);
  data_.refs_.push_back(ref);
  ++data_.size_;
}

void ColumnBuilder::appendTextSlow(std::string_view s) {
  using L = ColumnData::Layout;
  if (data_.layout_ != L::kText && data_.layout_ != L::kGeneral) toGeneral();
  uint64_t ref = 0;
  if (!interning_ || !internText(s, ref)) ref = textRef(s);
  if (data_.layout_ == L::kText) {
    data_.refs_.push_back(ref);
  } else {
    data_.bools_.push_back(static_cast<uint8_t>(CellKind::kText));
    data_.refs_.push_back(ref);
  }
  ++data_.size_;
}

void ColumnBuilder::Append(const Cell& c) {
  switch (c.Kind()) {
    case CellKind::kNull:
      AppendNull();
      break;
    case CellKind::kNumber:
      AppendNumber(c.Number());
      break;
    case CellKind::kBool:
      AppendBool(c.Bool());
      break;
    case CellKind::kText:
      AppendText(c.Text());
      break;
  }
}

ColumnPtr ColumnBuilder::Finish() {
  if (!sharedUsed_) data_.shared_ = nullptr;
  std::vector<InternSlot>().swap(internSlots_);
  if (!ownBuf_.empty()) {
    ownBuf_.shrink_to_fit();
    data_.own_ = std::make_shared<const std::string>(std::move(ownBuf_));
  }
  ownBuf_.clear();
  data_.sharedBase_ = data_.shared_ ? data_.shared_->data() : nullptr;
  data_.ownBase_ = data_.own_ ? data_.own_->data() : nullptr;
  return std::make_shared<ColumnData>(std::move(data_));
}

namespace {

// Where parts' stores can be joined inside the block that the first of them
// lies in: the address of the joined cells, or null. The join writes over
// the parts in the block, so none of them may be held anywhere else. Each
// part lying in the block must lie past the cells before it once joined, and
// below the next part there; a part elsewhere is copied into the room left
// below the next part in the block (or the block's end).
template <class T, class Store>
T* joinTarget(std::span<ColumnPtr> parts, Store store) {
  const std::shared_ptr<internal::SlotBlock>& block = store(*parts[0]).block();
  if (block == nullptr) return nullptr;
  for (const ColumnPtr& p : parts) {
    if (store(*p).block() == block && p.use_count() != 1) return nullptr;
  }
  auto* const dst = const_cast<T*>(store(*parts[0]).data());
  const T* limit = reinterpret_cast<const T*>(block->Data() + block->Bytes());
  std::vector<const T*> below(parts.size());
  for (size_t j = parts.size(); j-- > 0;) {
    below[j] = limit;
    const auto& s = store(*parts[j]);
    if (s.block() == block) limit = s.data();
  }
  size_t written = 0;
  for (size_t j = 0; j < parts.size(); ++j) {
    const auto& s = store(*parts[j]);
    const T* at = dst + written;
    if (s.block() == block && s.data() < at) return nullptr;
    if (s.block() == block ? s.data() + s.size() > below[j] : at + s.size() > below[j]) {
      return nullptr;
    }
    written += s.size();
  }
  return dst;
}

// The block's cells at dst as a store of rows values; the pages past them,
// which the parts filled before the move or the last huge page took whole,
// are handed back.
template <class T, class Store>
internal::CellStore<T> joinedStore(std::span<ColumnPtr> parts, Store store, T* dst, size_t rows) {
  std::shared_ptr<internal::SlotBlock> block = store(*parts[0]).block();
  const char* end = block->Data() + base::HugeRoundUp(block->Bytes());
  const auto* past = reinterpret_cast<const char*>(dst + rows);
  if (end > past) base::ReleasePages(past, static_cast<size_t>(end - past));
  internal::CellStore<T> out;
  const auto at = static_cast<size_t>(dst - reinterpret_cast<T*>(block->Data()));
  out.place(std::move(block), at, rows);
  out.setSize(rows);
  return out;
}

}  // namespace

ColumnPtr ColumnBuilder::Concat(std::span<ColumnPtr> parts) {
  using L = ColumnData::Layout;
  if (parts.size() == 1) return std::move(parts[0]);
  // A part is let go once it is copied, its pages at once when nobody else
  // holds it.
  auto drop = [](ColumnPtr& p) noexcept {
    if (p.use_count() == 1) {
      releasePages(p->nums_);
      releasePages(p->bools_);
      releasePages(p->refs_);
    }
    p.reset();
  };
  ColumnData out;
  size_t rows = 0;
  size_t ownBytes = 0;
  bool fast = !parts.empty();
  for (const ColumnPtr& p : parts) {
    rows += p->size_;
    if (p->own_) ownBytes += p->own_->size();
    if (p->layout_ != parts[0]->layout_ || p->layout_ == L::kGeneral) fast = false;
    if (p->shared_) {
      if (out.shared_ && out.shared_ != p->shared_) fast = false;
      out.shared_ = p->shared_;
    }
  }
  if (!fast) {
    ColumnBuilder b(Type::kString, out.shared_);
    if (!parts.empty()) b.data_.layout_ = parts[0]->layout_;
    b.Reserve(rows);
    for (ColumnPtr& p : parts) {
      for (size_t r = 0; r < p->size_; ++r) b.Append(p->At(r));
      drop(p);
    }
    return b.Finish();
  }
  out.layout_ = parts[0]->layout_;
  out.size_ = rows;
  // Parts that lie in order in one block are moved down over the gaps
  // between them, and the joined column keeps the block: no fresh memory and
  // no pages to hand back. Any other parts are copied into fresh memory.
  auto joinPlain = [&](auto& dst, auto store) {
    using T = std::remove_reference_t<decltype(*dst.data())>;
    if (T* at = joinTarget<T>(parts, store)) {
      size_t written = 0;
      for (const ColumnPtr& p : parts) {
        const auto& src = store(*p);
        if (src.data() != at + written && !src.empty()) {
          std::memmove(at + written, src.data(), src.size() * sizeof(T));
        }
        written += src.size();
      }
      dst = joinedStore(parts, store, at, rows);
      for (ColumnPtr& p : parts) p.reset();
      return;
    }
    reserveLarge(dst, rows);
    for (ColumnPtr& p : parts) {
      dst.append(store(*p).data(), store(*p).size());
      drop(p);
    }
  };
  switch (out.layout_) {
    case L::kNumber:
      joinPlain(
          out.nums_, [](const ColumnData& d) -> const auto& { return d.nums_; });
      break;
    case L::kBool:
      joinPlain(
          out.bools_, [](const ColumnData& d) -> const auto& { return d.bools_; });
      break;
    case L::kText: {
      // Own texts move into one heap: each part's own offsets shift by the
      // bytes of the parts before it, and its long refs by their entries.
      auto refsOf = [](const ColumnData& d) -> const auto& { return d.refs_; };
      uint64_t* const inPlace = joinTarget<uint64_t>(parts, refsOf);
      uint64_t* refs = inPlace;
      if (refs == nullptr) {
        reserveLarge(out.refs_, rows);
        refs = out.refs_.data();
      }
      std::string own;
      own.reserve(ownBytes);
      size_t written = 0;
      for (ColumnPtr& p : parts) {
        const uint64_t ownBase = own.size();
        const uint64_t longBase = out.longs_.size() / 2;
        if (p->own_) own.append(*p->own_);
        for (size_t i = 0; i < p->longs_.size(); i += 2) {
          uint64_t where = p->longs_[i];
          if ((where & kOwnBit) != 0) where += ownBase;
          out.longs_.push_back(where);
          out.longs_.push_back(p->longs_[i + 1]);
        }
        // In place the refs move down or stay: each is read before its new
        // slot is written.
        const uint64_t* src = p->refs_.data();
        const size_t n = p->refs_.size();
        for (size_t i = 0; i < n; ++i) {
          uint64_t ref = src[i];
          if (ref != kNullRef) {
            const uint64_t len = ref & kLenMask;
            if (len == kLongLen) {
              ref += longBase << kLenBits;
            } else if ((ref & kOwnBit) != 0) {
              const uint64_t off = ((ref & ~kOwnBit) >> kLenBits) + ownBase;
              if (off <= kMaxPackedOffset) {
                ref = kOwnBit | off << kLenBits | len;
              } else {
                const uint64_t idx = out.longs_.size() / 2;
                out.longs_.push_back(kOwnBit | off);
                out.longs_.push_back(len);
                ref = (idx << kLenBits) | kLongLen;
              }
            }
          }
          refs[written + i] = ref;
        }
        written += n;
        if (inPlace == nullptr) {
          drop(p);
        }
      }
      if (inPlace != nullptr) {
        out.refs_ = joinedStore(parts, refsOf, inPlace, rows);
        for (ColumnPtr& p : parts) p.reset();
      } else {
        out.refs_.setSize(rows);
      }
      if (!own.empty()) out.own_ = std::make_shared<const std::string>(std::move(own));
      break;
    }
    case L::kGeneral:
      break;
  }
  out.sharedBase_ = out.shared_ ? out.shared_->data() : nullptr;
  out.ownBase_ = out.own_ ? out.own_->data() : nullptr;
  return std::make_shared<ColumnData>(std::move(out));
}

ColumnPtr ColumnBuilder::Intern(ColumnPtr column, size_t maxTexts, size_t maxBytes) {
  if (column == nullptr || column.use_count() != 1 ||
      column->layout_ != ColumnData::Layout::kText || column->shared_ == nullptr) {
    return column;
  }
  // Nobody else can see the column, which was made as a mutable object: its
  // refs are rewritten where they lie rather than beside a second copy.
  auto& data = const_cast<ColumnData&>(*column);
  // The lookup's own heap starts as the column's, so that the column's own
  // refs stay valid in it.
  ColumnBuilder b(Type::kString);
  const size_t ownBefore = data.own_ ? data.own_->size() : 0;
  if (data.own_) b.ownBuf_ = *data.own_;
  b.InternTexts(maxTexts, ownBefore + maxBytes);
  bool shared = false;
  for (uint64_t& ref : data.refs_) {
    if (ref == kNullRef || (ref & kOwnBit) != 0) continue;
    const uint64_t len = ref & kLenMask;
    uint64_t own = 0;
    if (len == kLongLen || !b.interning_ ||
        !b.internText(std::string_view(data.sharedBase_ + (ref >> kLenBits), len), own)) {
      shared = true;
      if (!b.interning_) break;
      continue;
    }
    ref = own;
  }
  for (size_t i = 0; i < data.longs_.size(); i += 2) {
    if ((data.longs_[i] & kOwnBit) == 0) shared = true;
  }
  if (b.ownBuf_.size() > ownBefore) {
    b.ownBuf_.shrink_to_fit();
    data.own_ = std::make_shared<const std::string>(std::move(b.ownBuf_));
    data.ownBase_ = data.own_->data();
  }
  if (!shared) {
    data.shared_ = nullptr;
    data.sharedBase_ = nullptr;
  }
  return column;
}

namespace {

// Why a column of size cells cannot stand in a table of rows rows, or
// nothing.
std::optional<base::Error> unevenColumn(size_t col, const ColumnPtr& data, size_t rows) {
  if (data == nullptr) {
    return base::Error("parser: column " + std::to_string(col + 1) + " has no cells");
  }
  if (data->Size() == rows) return std::nullopt;
  return base::Error("parser: column " + std::to_string(col + 1) + " has " +
                     std::to_string(data->Size()) + " cells for " + std::to_string(rows) + " rows");
}

}  // namespace

base::Expected<Table> Table::Make(std::vector<Column> columns, std::vector<ColumnPtr> data,
                                  std::vector<ColumnDiag> inference, size_t rowsWithoutColumns) {
  if (data.size() != columns.size()) {
    return base::Unexpected("parser: " + std::to_string(data.size()) + " data columns for " +
                            std::to_string(columns.size()) + " columns");
  }
  const size_t rows = data.empty() || data[0] == nullptr ? rowsWithoutColumns : data[0]->Size();
  for (size_t i = 0; i < data.size(); ++i) {
    if (auto bad = unevenColumn(i, data[i], rows)) return base::Unexpected(std::move(*bad));
  }
  return Table(std::move(columns), std::move(data), std::move(inference), rows);
}

Table::Table(std::vector<Column> columns, std::vector<ColumnPtr> data,
             std::vector<ColumnDiag> inference, size_t rows) {
  rows_ = rows;
  if (!columns.empty()) {
    columns_ = std::make_shared<const std::vector<Column>>(std::move(columns));
  }
  setData(std::move(data));
  if (!inference.empty()) {
    inference_ = std::make_shared<const std::vector<ColumnDiag>>(std::move(inference));
  }
}

void Table::setData(std::vector<ColumnPtr> data) {
  if (data.empty()) {
    data_ = nullptr;
    cells_ = nullptr;
    return;
  }
  auto shared = std::make_shared<const std::vector<ColumnPtr>>(std::move(data));
  cells_ = shared->data();
  data_ = std::move(shared);
}

int Table::ColumnIndex(std::string_view name) const noexcept {
  const std::vector<Column>& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

base::Expected<Table> Table::WithColumn(Column column, ColumnPtr data) const {
  const size_t rows = ColumnCount() == 0 && data != nullptr ? data->Size() : rows_;
  if (auto bad = unevenColumn(ColumnCount(), data, rows)) return base::Unexpected(std::move(*bad));
  Table t = *this;
  std::vector<Column> columns = Columns();
  columns.push_back(std::move(column));
  t.columns_ = std::make_shared<const std::vector<Column>>(std::move(columns));
  std::vector<ColumnPtr> cells = data_ ? *data_ : std::vector<ColumnPtr>();
  cells.push_back(std::move(data));
  if (cells.size() == 1) t.rows_ = cells[0]->Size();
  t.setData(std::move(cells));
  return t;
}

base::Expected<Table> Table::WithReplacedColumn(size_t col, Column column, ColumnPtr data) const {
  if (col >= ColumnCount()) {
    return base::Unexpected("parser: no column " + std::to_string(col + 1) + " to replace in " +
                            std::to_string(ColumnCount()) + " columns");
  }
  if (auto bad = unevenColumn(col, data, rows_)) return base::Unexpected(std::move(*bad));
  Table t = *this;
  std::vector<Column> columns = Columns();
  columns[col] = std::move(column);
  t.columns_ = std::make_shared<const std::vector<Column>>(std::move(columns));
  std::vector<ColumnPtr> cells = *data_;
  cells[col] = std::move(data);
  t.setData(std::move(cells));
  return t;
}

Table Table::WithoutInference() const {
  Table t = *this;
  t.inference_ = nullptr;
  return t;
}

bool operator==(const Table& a, const Table& b) noexcept {
  if (a.Columns() != b.Columns() || a.rows_ != b.rows_ || a.Inference() != b.Inference()) {
    return false;
  }
  for (size_t c = 0; c < a.ColumnCount(); ++c) {
    for (size_t r = 0; r < a.rows_; ++r) {
      if (!(a.At(r, c) == b.At(r, c))) return false;
    }
  }
  return true;
}

TableBuilder::TableBuilder(std::vector<Column> columns, TextHeap sharedHeap)
    : columns_(std::move(columns)) {
  builders_.reserve(columns_.size());
  for (const Column& c : columns_) builders_.emplace_back(c.Type, sharedHeap);
}

void TableBuilder::Reserve(size_t rows) {
  for (auto& b : builders_) b.Reserve(rows);
}

void TableBuilder::AppendRow(std::span<const Cell> cells) {
  ++rows_;
  for (size_t i = 0; i < builders_.size(); ++i) {
    if (i < cells.size()) {
      builders_[i].Append(cells[i]);
    } else {
      builders_[i].AppendNull();
    }
  }
}

Table TableBuilder::Finish(std::vector<ColumnDiag> inference) {
  size_t rows = builders_.empty() ? rows_ : 0;
  for (const auto& b : builders_) rows = std::max(rows, b.Size());
  std::vector<ColumnPtr> data;
  data.reserve(builders_.size());
  for (auto& b : builders_) {
    while (b.Size() < rows) b.AppendNull();
    data.push_back(b.Finish());
  }
  return Table(std::move(columns_), std::move(data), std::move(inference), rows);
}

}  // namespace orvinta::parser
