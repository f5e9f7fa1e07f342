// Value payloads, Go's %v text of every kind, and the JSON form used where a
// value lands in JavaScript.
#include "platform/template/value.hpp"

#include <cmath>
#include <cstdio>

#include "platform/template/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/format.hpp"

namespace tmpl {

namespace {

// Shared empties, so that accessors can always hand out a reference.
const std::string kEmptyText;
const Value::List kEmptyList;
const Value::Map kEmptyMap;
const Value::Record kEmptyRecord;
const ktime::Instant kZeroInstant;

} // namespace

// The kind and the payload type are set together. payload_ is a shared_ptr<const void>, so kind_
// is the sole record of what it points to, and the accessors cast by it.
Value::Value(std::string text)
    : kind_(Kind::kString), payload_(std::make_shared<const std::string>(std::move(text))) {}

Value::Value(List list)
    : kind_(Kind::kList), payload_(std::make_shared<const List>(std::move(list))) {}

Value::Value(Map map) : kind_(Kind::kMap), payload_(std::make_shared<const Map>(std::move(map))) {}

Value::Value(ktime::Instant instant)
    : kind_(Kind::kInstant), payload_(std::make_shared<const ktime::Instant>(instant)) {}

// Built as a kString and then retagged. Both text kinds hold a std::string payload, so AsText
// reads either one without a second cast.
Value Value::HTML(std::string html) {
  Value v(std::move(html));
  v.kind_ = Kind::kHTML;
  return v;
}

// Starts from a nil Value and sets both members by hand; the payload must be exactly a Record,
// since AsRecord casts it back to that type.
Value Value::MakeRecord(Record fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.payload_ = std::make_shared<const Record>(std::move(fields));
  return v;
}

// The view points into the shared payload, so it stays good while some copy of this Value still
// holds that payload. For a kind that is not text the result is an empty view.
std::string_view Value::AsText() const {
  if (!IsText())
    return kEmptyText;
  return *static_cast<const std::string *>(payload_.get());
}

const Value::List &Value::AsList() const {
  // The kind test must come before the cast: payload_ is null for scalars and holds another type
  // for the remaining kinds. A mismatch yields the file-wide empty list, so the returned reference
  // is bound to a real object either way.
  return kind_ == Kind::kList ? *static_cast<const List *>(payload_.get()) : kEmptyList;
}

const Value::Map &Value::AsMap() const {
  return kind_ == Kind::kMap ? *static_cast<const Map *>(payload_.get()) : kEmptyMap;
}

const Value::Record &Value::AsRecord() const {
  return kind_ == Kind::kRecord ? *static_cast<const Record *>(payload_.get()) : kEmptyRecord;
}

const ktime::Instant &Value::AsInstant() const {
  return kind_ == Kind::kInstant ? *static_cast<const ktime::Instant *>(payload_.get())
                                 : kZeroInstant;
}

bool Value::Truth() const {
  switch (kind_) {
  case Kind::kNil:
    return false;
  case Kind::kBool:
    return scalar_.b;
  case Kind::kInt:
    return scalar_.i != 0;
  case Kind::kFloat32:
    // A NaN compares unequal to 0 and so counts as true, while -0.0 equals 0 and counts as false.
    return scalar_.f32 != 0;
  case Kind::kFloat64:
    return scalar_.f64 != 0;
  case Kind::kString:
  case Kind::kHTML:
    return !AsText().empty();
  case Kind::kList:
    return !AsList().empty();
  case Kind::kMap:
    return !AsMap().empty();
  case Kind::kRecord:
  case Kind::kInstant:
    return true; // structs are always true in Go
  }
  return false;
}

// Searches in declared order, so the first of two fields with the same name wins. For a value that
// is not a record AsRecord gives the empty record, the loop does not run and the result is
// nullptr. The pointer refers into the shared payload and lasts no longer than that payload.
const Value *Value::FindField(std::string_view name) const {
  for (const auto &field : AsRecord())
    if (field.first == name)
      return &field.second;
  return nullptr;
}

// The views refer to string literals, so they outlive the Value they were asked of.
std::string_view Value::TypeName() const {
  switch (kind_) {
  case Kind::kNil:
    return "<nil>";
  case Kind::kBool:
    return "bool";
  case Kind::kInt:
    return "int";
  case Kind::kFloat32:
    return "float32";
  case Kind::kFloat64:
    return "float64";
  case Kind::kString:
    return "string";
  case Kind::kHTML:
    return "template.HTML";
  case Kind::kList:
    return "[]interface {}";
  case Kind::kMap:
    return "map[string]interface {}";
  case Kind::kRecord:
    return "struct";
  case Kind::kInstant:
    return "time.Time";
  }
  return "?";
}

// Recurses into containers and appends to the same string throughout. A list of 1 and 2 gives "[1
// 2]", a map gives "map[a:1 b:2]", and a record gives its values without their names, such as
// "{Home false}".
void AppendValue(std::string &out, const Value &v) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    out += "<nil>";
    return;
  case Value::Kind::kBool:
    out += v.AsBool() ? "true" : "false";
    return;
  case Value::Kind::kInt: {
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters and a terminating NUL,
    // so 24 bytes hold every case and n is the full length.
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.AsInt()));
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  case Value::Kind::kFloat32:
    // AsFloat has already widened the number to double, so the flag has to tell AppendFloat that
    // it began as a 32-bit float.
    AppendFloat(out, v.AsFloat(), true, 'g', -1);
    return;
  case Value::Kind::kFloat64:
    AppendFloat(out, v.AsFloat(), false, 'g', -1);
    return;
  case Value::Kind::kString:
  case Value::Kind::kHTML:
    out += v.AsText();
    return;
  case Value::Kind::kList: {
    out += '[';
    bool first = true;
    for (const Value &e : v.AsList()) {
      if (!first)
        out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
    return;
  }
  case Value::Kind::kMap: {
    out += "map[";
    bool first = true;
    // std::map iterates in key order, which makes the output the same for equal maps. Keys are
    // written as they are, without quotes.
    for (const auto &[k, e] : v.AsMap()) {
      if (!first)
        out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendValue(out, e);
    }
    out += ']';
    return;
  }
  case Value::Kind::kRecord: {
    out += '{';
    bool first = true;
    for (const auto &field : v.AsRecord()) {
      if (!first)
        out += ' ';
      first = false;
      AppendValue(out, field.second);
    }
    out += '}';
    return;
  }
  case Value::Kind::kInstant:
    out += ktime::FormatGoString(v.AsInstant());
    return;
  }
}

std::string FormatValue(const Value &v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// Writes depth first and stops at the first value that fails, without taking back what was
// written. For a list of 1 and NaN, `out` has gained "[1," when false comes back, so a caller must
// discard the output on failure.
bool AppendJSON(std::string &out, const Value &v, std::string &error) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    out += "null";
    return true;
  case Value::Kind::kBool:
    out += v.AsBool() ? "true" : "false";
    return true;
  case Value::Kind::kInt:
    // The %v text of an integer is plain decimal digits with an optional minus, which is also a
    // valid JSON number.
    AppendValue(out, v);
    return true;
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64: {
    const double f = v.AsFloat();
    // Tested before anything is appended for this value, since JSON has no spelling for these
    // numbers. The assignment to `error` replaces any earlier text, and the number is then added
    // to it.
    if (std::isnan(f) || std::isinf(f)) {
      error = "json: unsupported value: ";
      AppendFloat(error, f, v.kind() == Value::Kind::kFloat32, 'g', -1);
      return false;
    }
    AppendJSONFloat(out, f, v.kind() == Value::Kind::kFloat32);
    return true;
  }
  case Value::Kind::kString:
  // Raw HTML gets no special treatment here: it becomes a quoted, escaped string like other text.
  case Value::Kind::kHTML:
    text::AppendJSONString(out, v.AsText());
    return true;
  case Value::Kind::kList: {
    out += '[';
    bool first = true;
    for (const Value &e : v.AsList()) {
      if (!first)
        out += ',';
      first = false;
      if (!AppendJSON(out, e, error))
        return false;
    }
    out += ']';
    return true;
  }
  case Value::Kind::kMap: {
    out += '{';
    bool first = true;
    for (const auto &[k, e] : v.AsMap()) {
      if (!first)
        out += ',';
      first = false;
      text::AppendJSONString(out, k);
      out += ':';
      if (!AppendJSON(out, e, error))
        return false;
    }
    out += '}';
    return true;
  }
  case Value::Kind::kRecord: {
    out += '{';
    bool first = true;
    // A record becomes an object whose keys are the field names in declared order, unlike its %v
    // text, which leaves the names out.
    for (const auto &field : v.AsRecord()) {
      if (!first)
        out += ',';
      first = false;
      text::AppendJSONString(out, field.first);
      out += ':';
      if (!AppendJSON(out, field.second, error))
        return false;
    }
    out += '}';
    return true;
  }
  case Value::Kind::kInstant: {
    // time.Time marshals as its RFC 3339 text with nanoseconds.
    auto text = v.AsInstant().FormatRFC3339Nano();
    // Formatting fails for a year outside 0 to 9999 or a zone offset of 24 hours or more either
    // way; the reason is passed on in `error`.
    if (!text) {
      error = "json: error calling MarshalJSON for type time.Time: " + text.error().message();
      return false;
    }
    text::AppendJSONString(out, *text);
    return true;
  }
  }
  return true;
}

} // namespace tmpl
