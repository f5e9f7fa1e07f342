// Value payloads, Go's %v text of every kind, and the JSON form used where a
// value lands in JavaScript.
#include "platform/template/value.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/template/format.hpp"
#include "platform/text/text.hpp"

namespace tmpl {

namespace {

// Shared empties, so that accessors can always hand out a reference.
const std::string kEmptyText;
const Value::List kEmptyList;
const Value::Map kEmptyMap;
const Value::Record kEmptyRecord;
const ktime::Instant kZeroInstant;

void appendPadded(std::string &out, std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

// The zone's abbreviation as Go's time.Time String() shows it: "UTC", the
// local zone's name from the C library, or the numeric offset for a fixed zone.
void appendZoneName(std::string &out, const ktime::Instant &t, int offset) {
  switch (t.zone().kind()) {
  case ktime::Zone::Kind::kUTC:
    out += "UTC";
    return;
  case ktime::Zone::Kind::kLocal: {
    const std::time_t secs = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
      out += tm.tm_zone;
      return;
    }
    break;
  }
  case ktime::Zone::Kind::kFixed:
    break;
  }
  int minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0)
    minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  appendPadded(out, minutes % 60, 2);
}

// time.Time's String(): "2006-01-02 15:04:05.999999999 -0700 MST".
void appendInstant(std::string &out, const ktime::Instant &t) {
  const ktime::Civil c = t.ToCivil();
  if (c.year < 0) {
    out += '-';
    appendPadded(out, -c.year, 4);
  } else {
    appendPadded(out, c.year, 4);
  }
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += ' ';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  if (c.nanosecond != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", static_cast<int>(c.nanosecond));
    std::string_view f(frac);
    while (!f.empty() && f.back() == '0')
      f.remove_suffix(1);
    out += '.';
    out += f;
  }
  out += ' ';
  int minutes = c.offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0)
    minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  appendPadded(out, minutes % 60, 2);
  out += ' ';
  appendZoneName(out, t, c.offset);
}

} // namespace

Value::Value(std::string text)
    : kind_(Kind::kString), payload_(std::make_shared<const std::string>(std::move(text))) {}

Value::Value(List list)
    : kind_(Kind::kList), payload_(std::make_shared<const List>(std::move(list))) {}

Value::Value(Map map) : kind_(Kind::kMap), payload_(std::make_shared<const Map>(std::move(map))) {}

Value::Value(ktime::Instant instant)
    : kind_(Kind::kInstant), payload_(std::make_shared<const ktime::Instant>(instant)) {}

Value Value::HTML(std::string html) {
  Value v(std::move(html));
  v.kind_ = Kind::kHTML;
  return v;
}

Value Value::MakeRecord(Record fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.payload_ = std::make_shared<const Record>(std::move(fields));
  return v;
}

std::string_view Value::AsText() const {
  if (!IsText())
    return kEmptyText;
  return *static_cast<const std::string *>(payload_.get());
}

const Value::List &Value::AsList() const {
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

const Value *Value::FindField(std::string_view name) const {
  for (const auto &field : AsRecord())
    if (field.first == name)
      return &field.second;
  return nullptr;
}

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

void AppendValue(std::string &out, const Value &v) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    out += "<nil>";
    return;
  case Value::Kind::kBool:
    out += v.AsBool() ? "true" : "false";
    return;
  case Value::Kind::kInt: {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.AsInt()));
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  case Value::Kind::kFloat32:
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
    appendInstant(out, v.AsInstant());
    return;
  }
}

std::string FormatValue(const Value &v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

bool AppendJSON(std::string &out, const Value &v, std::string &error) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    out += "null";
    return true;
  case Value::Kind::kBool:
    out += v.AsBool() ? "true" : "false";
    return true;
  case Value::Kind::kInt:
    AppendValue(out, v);
    return true;
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64: {
    const double f = v.AsFloat();
    if (std::isnan(f) || std::isinf(f)) {
      error = "json: unsupported value: ";
      AppendFloat(error, f, v.kind() == Value::Kind::kFloat32, 'g', -1);
      return false;
    }
    AppendJSONFloat(out, f, v.kind() == Value::Kind::kFloat32);
    return true;
  }
  case Value::Kind::kString:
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
