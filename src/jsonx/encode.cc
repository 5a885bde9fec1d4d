/*
 * Writes a C++ object to a Writer by walking its TypeInfo without recursion. put writes a scalar
 * at once, or opens an object or array and pushes a frame; the loop then emits one member, element
 * or map entry per turn until each frame ends. isEmpty decides which members kOmitEmpty leaves out
 * and which kNullWhenEmpty writes as null. A map's entries are fetched once when it opens and kept
 * in a vector slot per nesting depth.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonx/fields.h"
#include "jsonx/internal/typeinfo.h"
#include "jsonx/writer.h"

namespace orvinta::jsonx::internal {
namespace {

// The emptiness that kOmitEmpty and kNullWhenEmpty test. A custom type is empty only through its
// own customEmpty, and a record never is.
bool isEmpty(const TypeInfo& t, const void* o) {
  switch (t.cls) {
    case TypeClass::kString:
      return static_cast<const std::string*>(o)->empty();
    case TypeClass::kBool:
      return !*static_cast<const bool*>(o);
    case TypeClass::kSigned:
      return t.loadSigned(o) == 0;
    case TypeClass::kUnsigned:
      return t.loadUnsigned(o) == 0;
    case TypeClass::kFloat:
      return *static_cast<const double*>(o) == 0;
    case TypeClass::kList:
    case TypeClass::kMap:
      return t.size(o) == 0;
    case TypeClass::kOptional:
      return t.get(o) == nullptr;
    case TypeClass::kValue:
      return static_cast<const Value*>(o)->IsNull();
    case TypeClass::kRaw:
      return static_cast<const RawJSON*>(o)->text.empty();
    case TypeClass::kCustom:
      return t.customEmpty != nullptr && t.customEmpty(o);
    case TypeClass::kRecord:
      return false;
  }
  return false;
}

using Entries = std::vector<std::pair<std::string_view, const void*>>;

}  // namespace

void Encode(Writer& w, const TypeInfo& type, const void* value) {
  struct Frame {
    const TypeInfo* type;
    const void* obj;
    size_t pos;
  };
  std::vector<Frame> frames;
  std::vector<Entries> entries;  // the sorted entries of each open map, by depth

  // Writes a scalar completely, or opens a container for the loop below.
  auto put = [&](const TypeInfo* t, const void* o) {
    // Each optional layer that holds a value is unwrapped; the first absent layer writes null.
    while (t->cls == TypeClass::kOptional) {
      o = t->get(o);
      if (o == nullptr) {
        w.Null();
        return;
      }
      t = &t->elem();
    }
    switch (t->cls) {
      case TypeClass::kString:
        w.String(*static_cast<const std::string*>(o));
        return;
      case TypeClass::kBool:
        w.Bool(*static_cast<const bool*>(o));
        return;
      case TypeClass::kSigned:
        w.Int(t->loadSigned(o));
        return;
      case TypeClass::kUnsigned:
        w.Uint(t->loadUnsigned(o));
        return;
      case TypeClass::kFloat:
        w.Double(*static_cast<const double*>(o));
        return;
      case TypeClass::kValue:
        w.Tree(*static_cast<const Value*>(o));
        return;
      case TypeClass::kRaw: {
        const std::string& text = static_cast<const RawJSON*>(o)->text;
        // An empty RawJSON is written as null, since an empty text is no JSON value.
        if (text.empty()) {
          w.Null();
        } else {
          w.Raw(text);
        }
        return;
      }
      case TypeClass::kCustom:
        t->encode(w, o);
        return;
      case TypeClass::kRecord:
      case TypeClass::kMap:
        w.BeginObject();
        break;
      case TypeClass::kList:
        w.BeginArray();
        break;
      case TypeClass::kOptional:
        return;
    }
    // The map's entries go into the slot indexed by its depth, the frame count before the push,
    // and are read from there until the map closes.
    if (t->cls == TypeClass::kMap) {
      if (entries.size() <= frames.size()) entries.resize(frames.size() + 1);
      t->entries(o, entries[frames.size()]);
    }
    frames.push_back(Frame{t, o, 0});
  };

  put(&type, value);
  // Stops as soon as the writer reports an error, leaving the open containers unclosed.
  while (!frames.empty() && w.Ok()) {
    // put may grow frames and entries: nothing taken from them is used after it.
    Frame& f = frames.back();
    const TypeInfo* t = f.type;
    if (t->cls == TypeClass::kRecord) {
      // Skips the empty kOmitEmpty members; when no member remains, the object is closed.
      while (f.pos < t->fields.size()) {
        const FieldInfo& field = t->fields[f.pos];
        if (!(field.options & kOmitEmpty) || !isEmpty(field.type(), field.Address(f.obj))) break;
        ++f.pos;
      }
      if (f.pos == t->fields.size()) {
        w.EndObject();
        frames.pop_back();
        continue;
      }
      const FieldInfo& field = t->fields[f.pos++];
      w.Key(field.key);
      // kNullWhenEmpty writes null for an empty member unless its type reports it given, as a List
      // read from [] does. Such a list goes through put and is written as [].
      if ((field.options & kNullWhenEmpty) && isEmpty(field.type(), field.Address(f.obj)) &&
          !(field.type().given != nullptr && field.type().given(field.Address(f.obj)))) {
        w.Null();
        continue;
      }
      put(&field.type(), field.Address(f.obj));
    } else if (t->cls == TypeClass::kList) {
      if (f.pos == t->size(f.obj)) {
        w.EndArray();
        frames.pop_back();
        continue;
      }
      const void* e = t->at(f.obj, f.pos++);
      put(&t->elem(), e);
    } else {
      // The pair is copied out of es before put runs, since put may resize entries when this map
      // holds another map.
      const Entries& es = entries[frames.size() - 1];
      if (f.pos == es.size()) {
        w.EndObject();
        frames.pop_back();
        continue;
      }
      auto [key, v] = es[f.pos++];
      w.Key(key);
      put(&t->elem(), v);
    }
  }
}

}  // namespace orvinta::jsonx::internal
