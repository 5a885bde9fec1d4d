#include "schema_reference.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

namespace orvinta::plan::testing {
namespace vj {

using orvinta::jsonx::Value;

class Adapter;
class ArrayIterator;
class MemberIterator;
using Member = std::pair<std::string, Adapter>;

using Elements = std::shared_ptr<const std::vector<Value>>;
using Members = std::shared_ptr<const std::vector<std::pair<std::string, Value>>>;

class Array {
 public:
  using const_iterator = ArrayIterator;
  using iterator = ArrayIterator;
  Array() : elems_(std::make_shared<std::vector<Value>>()) {}
  explicit Array(const Value& v) {
    auto e = std::make_shared<std::vector<Value>>();
    for (const Value& x : v.Elements()) e->push_back(x);
    elems_ = std::move(e);
  }
  ArrayIterator begin() const;
  ArrayIterator end() const;
  size_t size() const { return elems_->size(); }

 private:
  Elements elems_;
};

class Object {
 public:
  using const_iterator = MemberIterator;
  using iterator = MemberIterator;
  Object() : members_(std::make_shared<std::vector<std::pair<std::string, Value>>>()) {}
  explicit Object(const Value& v) {
    auto m = std::make_shared<std::vector<std::pair<std::string, Value>>>();
    for (const auto& x : v.Members()) m->emplace_back(std::string(x.key), x.value);
    members_ = std::move(m);
  }
  MemberIterator begin() const;
  MemberIterator end() const;
  MemberIterator find(const std::string& name) const;
  size_t size() const { return members_->size(); }

 private:
  Members members_;
};

class FrozenValue : public valijson::adapters::FrozenValue {
 public:
  explicit FrozenValue(Value v) : v_(std::move(v)) {}
  valijson::adapters::FrozenValue* clone() const override { return new FrozenValue(v_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  Value v_;
};

// Whole numbers within the 64-bit range are integers, whatever their
// literal looks like ("1.0" too), as draft-07 counts them.
inline bool integral(const Value& v, int64_t* out) {
  if (!v.IsNumber()) return false;
  std::optional<double> d = orvinta::jsonx::AsFloat(v);
  if (!d || std::floor(*d) != *d || std::fabs(*d) >= 9.2e18) return false;
  if (out) *out = static_cast<int64_t>(*d);
  return true;
}

class ValueAdapter {
 public:
  ValueAdapter() = default;
  explicit ValueAdapter(Value v) : v_(std::move(v)) {}
  valijson::adapters::FrozenValue* freeze() const { return new FrozenValue(v_); }
  opt::optional<Array> getArrayOptional() const {
    if (v_.IsArray()) return opt::make_optional(Array(v_));
    return {};
  }
  bool getArraySize(size_t& r) const {
    if (!v_.IsArray()) return false;
    r = v_.Size();
    return true;
  }
  bool getBool(bool& r) const {
    if (!v_.IsBool()) return false;
    r = v_.Bool();
    return true;
  }
  bool getDouble(double& r) const {
    if (!isDouble()) return false;
    r = *orvinta::jsonx::AsFloat(v_);
    return true;
  }
  bool getInteger(int64_t& r) const { return integral(v_, &r); }
  opt::optional<Object> getObjectOptional() const {
    if (v_.IsObject()) return opt::make_optional(Object(v_));
    return {};
  }
  bool getObjectSize(size_t& r) const {
    if (!v_.IsObject()) return false;
    r = v_.Size();
    return true;
  }
  bool getString(std::string& r) const {
    if (!v_.IsString()) return false;
    r = std::string(v_.String());
    return true;
  }
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return v_.IsArray(); }
  bool isBool() const { return v_.IsBool(); }
  bool isDouble() const {
    return v_.IsNumber() && !integral(v_, nullptr) && orvinta::jsonx::AsFloat(v_).has_value();
  }
  bool isInteger() const { return integral(v_, nullptr); }
  bool isNull() const { return v_.IsNull(); }
  bool isNumber() const { return isInteger() || isDouble(); }
  bool isObject() const { return v_.IsObject(); }
  bool isString() const { return v_.IsString(); }

 private:
  Value v_;
};

class Adapter
    : public valijson::adapters::BasicAdapter<Adapter, Array, Member, Object, ValueAdapter> {
 public:
  Adapter() : BasicAdapter() {}
  explicit Adapter(const Value& v) : BasicAdapter(ValueAdapter(v)) {}
};

class ArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Adapter;
  using difference_type = Adapter;
  using pointer = Adapter*;
  using reference = Adapter&;
  ArrayIterator(Elements e, size_t i) : e_(std::move(e)), i_(i) {}
  Adapter operator*() const { return Adapter((*e_)[i_]); }
  valijson::adapters::DerefProxy<Adapter> operator->() const {
    return valijson::adapters::DerefProxy<Adapter>(**this);
  }
  bool operator==(const ArrayIterator& o) const { return i_ == o.i_; }
  bool operator!=(const ArrayIterator& o) const { return i_ != o.i_; }
  const ArrayIterator& operator++() {
    ++i_;
    return *this;
  }
  ArrayIterator operator++(int) {
    ArrayIterator old = *this;
    ++i_;
    return old;
  }
  const ArrayIterator& operator--() {
    --i_;
    return *this;
  }
  void advance(std::ptrdiff_t n) { i_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(i_) + n); }

 private:
  Elements e_;
  size_t i_;
};

class MemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Member;
  using difference_type = Member;
  using pointer = Member*;
  using reference = Member&;
  MemberIterator(Members m, size_t i) : m_(std::move(m)), i_(i) {}
  Member operator*() const { return Member((*m_)[i_].first, Adapter((*m_)[i_].second)); }
  valijson::adapters::DerefProxy<Member> operator->() const {
    return valijson::adapters::DerefProxy<Member>(**this);
  }
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }
  bool operator!=(const MemberIterator& o) const { return i_ != o.i_; }
  const MemberIterator& operator++() {
    ++i_;
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++i_;
    return old;
  }
  const MemberIterator& operator--() {
    --i_;
    return *this;
  }

 private:
  Members m_;
  size_t i_;
};

inline ArrayIterator Array::begin() const { return ArrayIterator(elems_, 0); }
inline ArrayIterator Array::end() const { return ArrayIterator(elems_, elems_->size()); }
inline MemberIterator Object::begin() const { return MemberIterator(members_, 0); }
inline MemberIterator Object::end() const { return MemberIterator(members_, members_->size()); }
inline MemberIterator Object::find(const std::string& name) const {
  // The last member of a repeated key, as jsonx::Value::Find keeps it.
  for (size_t i = members_->size(); i > 0; --i) {
    if ((*members_)[i - 1].first == name) return MemberIterator(members_, i - 1);
  }
  return end();
}

inline bool FrozenValue::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return Adapter(v_).equalTo(other, strict);
}

}  // namespace vj
}  // namespace orvinta::plan::testing

namespace valijson::adapters {
template <>
struct AdapterTraits<orvinta::plan::testing::vj::Adapter> {
  using DocumentType = orvinta::jsonx::Value;
  static std::string adapterName() { return "JsonxAdapter"; }
};
}  // namespace valijson::adapters

namespace orvinta::plan::testing {

namespace {

// A copy of v without string-valued "format" members; only schema objects
// carry those (a property named "format" has a schema object as its value).
jsonx::Value withoutFormats(const jsonx::Value& v) {
  jsonx::ValueBuilder b;
  struct Walk {
    jsonx::ValueBuilder& b;
    void operator()(const jsonx::Value& x) {
      if (x.IsObject()) {
        b.BeginObject();
        for (const jsonx::Member& m : x.Members()) {
          if (m.key == "format" && m.value.IsString()) continue;
          b.Key(m.key);
          (*this)(m.value);
        }
        b.EndObject();
      } else if (x.IsArray()) {
        b.BeginArray();
        for (const jsonx::Value& e : x.Elements()) (*this)(e);
        b.EndArray();
      } else {
        b.Append(x);
      }
    }
  };
  Walk{b}(v);
  return std::move(b).Finish();
}

}  // namespace

struct ReferenceSchema::Impl {
  valijson::Schema schema;
};

ReferenceSchema::ReferenceSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReferenceSchema::~ReferenceSchema() = default;
ReferenceSchema::ReferenceSchema(ReferenceSchema&&) noexcept = default;

std::optional<ReferenceSchema> ReferenceSchema::Compile(const jsonx::Value& document,
                                                        std::string* error) {
  auto impl = std::make_unique<Impl>();
  try {
    jsonx::Value doc = withoutFormats(document);
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    vj::Adapter a(doc);
    parser.populateSchema(a, impl->schema);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  return ReferenceSchema(std::move(impl));
}

std::optional<bool> ReferenceSchema::Valid(const jsonx::Value& v) const {
  try {
    valijson::Validator validator;
    vj::Adapter a(v);
    return validator.validate(impl_->schema, a, nullptr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvinta::plan::testing
