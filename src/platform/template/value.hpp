// The one dynamic value kind that templates work on: nil, bool, integer,
// 32- and 64-bit floats, text, raw HTML, lists, maps ordered by key, records
// with named fields in declared order, and instants with their zone.
//
// A Value is cheap to copy: scalars are held inline and every other payload is
// shared and immutable, so a value built once can be read by many renders on
// many threads at the same time.
//
//   tmpl::Value page(tmpl::Value::Map{
//       {"Title", tmpl::Value("Energy")},
//       {"Days", tmpl::Value(tmpl::Value::List{tmpl::Value(1.5f), tmpl::Value(2.25f)})},
//       {"Link", tmpl::Value::MakeRecord({{"Label", tmpl::Value("Home")}})},
//   });
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/instant.hpp"

namespace tmpl {

class Value {
public:
  enum class Kind : std::uint8_t {
    kNil,
    kBool,
    kInt,
    kFloat32,
    kFloat64,
    kString,
    kHTML, ///< text inserted unescaped where HTML is expected
    kList,
    kMap,
    kRecord,
    kInstant,
  };

  using List = std::vector<Value>;
  /// Keys in order, as Go prints and ranges over maps.
  using Map = std::map<std::string, Value, std::less<>>;
  /// Named fields in declared order.
  using Record = std::vector<std::pair<std::string, Value>>;

  /// No value (Go's nil); prints as nothing in HTML.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char *text) : Value(std::string(text)) {}
  Value(bool b) : kind_(Kind::kBool) { scalar_.b = b; }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : kind_(Kind::kInt) {
    scalar_.i = static_cast<std::int64_t>(i);
  }
  Value(float f) : kind_(Kind::kFloat32) { scalar_.f32 = f; }
  Value(double d) : kind_(Kind::kFloat64) { scalar_.f64 = d; }
  Value(List list);
  Value(Map map);
  Value(ktime::Instant instant);

  /// Raw HTML: inserted as it is in HTML text, escaped for its place elsewhere.
  static Value HTML(std::string html);
  /// A record, e.g. MakeRecord({{"Label", Value("Home")}, {"NewTab", Value(false)}}).
  static Value MakeRecord(Record fields);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool IsNil() const { return kind_ == Kind::kNil; }
  [[nodiscard]] bool IsText() const { return kind_ == Kind::kString || kind_ == Kind::kHTML; }
  [[nodiscard]] bool IsFloat() const { return kind_ == Kind::kFloat32 || kind_ == Kind::kFloat64; }

  // Accessors: each is valid only for its own kind (checked by the callers).
  [[nodiscard]] bool AsBool() const { return scalar_.b; }
  [[nodiscard]] std::int64_t AsInt() const { return scalar_.i; }
  /// Either float width, widened exactly to 64 bits.
  [[nodiscard]] double AsFloat() const {
    return kind_ == Kind::kFloat32 ? static_cast<double>(scalar_.f32) : scalar_.f64;
  }
  [[nodiscard]] float AsFloat32() const { return scalar_.f32; }
  /// The text of a string or raw-HTML value.
  [[nodiscard]] std::string_view AsText() const;
  [[nodiscard]] const List &AsList() const;
  [[nodiscard]] const Map &AsMap() const;
  [[nodiscard]] const Record &AsRecord() const;
  [[nodiscard]] const ktime::Instant &AsInstant() const;

  /// Go's truth: false, 0, nil and empty text, list or map are false.
  [[nodiscard]] bool Truth() const;

  /// The field `name` of a record, or nullptr when the record has none.
  [[nodiscard]] const Value *FindField(std::string_view name) const;

  /// Go's name for this value's type, as printf shows it in "%!d(string=x)".
  [[nodiscard]] std::string_view TypeName() const;

private:
  Kind kind_ = Kind::kNil;
  union {
    bool b;
    std::int64_t i;
    float f32;
    double f64;
  } scalar_{.i = 0};
  std::shared_ptr<const void> payload_;
};

/// Appends `v` as Go's fmt prints it with %v (fmt.Sprint of one operand).
void AppendValue(std::string &out, const Value &v);

/// `v` as Go's fmt.Sprint of one operand.
[[nodiscard]] std::string FormatValue(const Value &v);

/// Appends `v` as encoding/json with HTML escaping writes it; false (and
/// nothing sure of the output) for values JSON cannot hold (NaN, infinities),
/// with the error text in `error`.
[[nodiscard]] bool AppendJSON(std::string &out, const Value &v, std::string &error);

} // namespace tmpl
