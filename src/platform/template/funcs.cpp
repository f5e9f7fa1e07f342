// Builtins over Values, with the errors Go gives for the same misuse.
#include "platform/template/funcs.hpp"

#include <string>

#include "platform/template/format.hpp"
#include "platform/template/sanitizers.hpp"
#include "platform/text/text.hpp"

namespace tmpl {

namespace {

// Go's basic kinds, the unit of comparison.
enum class BasicKind { kInvalid, kBool, kInt, kFloat, kString, kOther };

// Float32 and float64 count as one kind here, and so do plain and HTML strings, so Equal and Less
// compare within each pair by value. Int and float stay apart, so comparing 1 with 1.0 is an
// error. Lists, maps, records and instants all fall to kOther.
BasicKind basicKind(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    return BasicKind::kInvalid;
  case Value::Kind::kBool:
    return BasicKind::kBool;
  case Value::Kind::kInt:
    return BasicKind::kInt;
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64:
    return BasicKind::kFloat;
  case Value::Kind::kString:
  case Value::Kind::kHTML:
    return BasicKind::kString;
  default:
    return BasicKind::kOther;
  }
}

// Lives for the whole program, so index() can point its cursor here when a map key is missing
// without the pointer dangling.
const Value kNoValue;

const char *const kBadComparison = "incompatible types for comparison";
const char *const kBadComparisonType = "invalid type for comparison";

// == of two values of the same non-basic kind; false with `err` set when the
// kind cannot be compared (lists, maps, or records holding them).
bool deepEqual(const Value &a, const Value &b, std::string &err) {
  // Equal rejects operands of differing kinds before calling, so this branch serves record fields
  // reached by the recursion below. A float32 field can equal a float64 one, while an int beside a
  // float is simply false and sets no error.
  if (a.kind() != b.kind()) {
    if (a.IsNil() || b.IsNil())
      return false;
    const BasicKind ka = basicKind(a);
    const BasicKind kb = basicKind(b);
    if (ka == BasicKind::kFloat && kb == BasicKind::kFloat)
      return a.AsFloat() == b.AsFloat();
    if (ka == BasicKind::kString && kb == BasicKind::kString)
      return a.AsText() == b.AsText();
    return false;
  }
  switch (a.kind()) {
  case Value::Kind::kNil:
    return true;
  case Value::Kind::kBool:
    return a.AsBool() == b.AsBool();
  case Value::Kind::kInt:
    return a.AsInt() == b.AsInt();
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64:
    return a.AsFloat() == b.AsFloat();
  case Value::Kind::kString:
  case Value::Kind::kHTML:
    return a.AsText() == b.AsText();
  case Value::Kind::kInstant:
    return a.AsInstant() == b.AsInstant();
  case Value::Kind::kRecord: {
    const auto &fa = a.AsRecord();
    const auto &fb = b.AsRecord();
    if (fa.size() != fb.size())
      return false;
    // Fields are matched by position, and their names must agree too. The walk stops at the first
    // difference, so a list in a later field is never reached and leaves `err` empty.
    for (std::size_t i = 0; i < fa.size(); ++i) {
      if (fa[i].first != fb[i].first)
        return false;
      if (!deepEqual(fa[i].second, fb[i].second, err))
        return false;
    }
    return true;
  }
  // Even a list compared with itself ends here. The false result means nothing on its own: the
  // caller has to look at `err` before using it.
  case Value::Kind::kList:
  case Value::Kind::kMap:
    err = "non-comparable type " + FormatValue(a) + ": " + std::string(a.TypeName());
    return false;
  }
  return false;
}

std::string typeOf(const Value &v) {
  return std::string(v.TypeName());
}

// The int of an index argument.
base::Result<std::int64_t> indexArg(const Value &v, std::size_t cap) {
  if (v.kind() != Value::Kind::kInt)
    return base::Fail("cannot index slice/array with type " + typeOf(v));
  const std::int64_t x = v.AsInt();
  // A bound equal to `cap` is accepted, because a slice may end, or start, just past the last
  // element. With three elements, 3 is a valid bound here but fails as an element index in
  // index(). The negative test comes first, so the cast to unsigned can't turn -1 into a huge
  // index.
  if (x < 0 || static_cast<std::uint64_t>(x) > cap)
    return base::Fail("index out of range: " + std::to_string(x));
  return x;
}

// Each further argument goes one level deeper: `index x 1 2` takes element 1 of x, then element 2
// of that. With no further argument, x itself is returned. args[0] is read unchecked, so at least
// one argument is required.
base::Result<Value> index(std::span<const Value> args) {
  // Walks by pointer; only the result is copied.
  const Value *item = &args[0];
  // Holds the number made by indexing a string. It is declared outside the loop because `item` may
  // still point at it in the next round and at the final return.
  Value byte;
  if (item->IsNil())
    return base::Fail("index of untyped nil");
  for (std::size_t k = 1; k < args.size(); ++k) {
    const Value &ix = args[k];
    switch (item->kind()) {
    case Value::Kind::kList: {
      const auto &list = item->AsList();
      if (ix.kind() != Value::Kind::kInt)
        return base::Fail("cannot index slice/array with type " + typeOf(ix));
      const std::int64_t x = ix.AsInt();
      if (x < 0 || static_cast<std::uint64_t>(x) >= list.size())
        return base::Fail("index out of range: " + std::to_string(x));
      item = &list[static_cast<std::size_t>(x)];
      break;
    }
    case Value::Kind::kString:
    case Value::Kind::kHTML: {
      const std::string_view s = item->AsText();
      if (ix.kind() != Value::Kind::kInt)
        return base::Fail("cannot index slice/array with type " + typeOf(ix));
      const std::int64_t x = ix.AsInt();
      if (x < 0 || static_cast<std::uint64_t>(x) >= s.size())
        return base::Fail("index out of range: " + std::to_string(x));
      // Indexing text yields the byte as an int, so index 1 of "abc" gives 98. Going through
      // unsigned char keeps bytes from 0x80 up in 128 to 255 instead of negative. A further index
      // then fails, since an int can't be indexed.
      byte = Value(
          static_cast<std::int64_t>(static_cast<unsigned char>(s[static_cast<std::size_t>(x)])));
      item = &byte;
      break;
    }
    case Value::Kind::kMap: {
      // Keys are text only. A nil key gets its own message, apart from the one for a key of the
      // wrong type.
      if (!ix.IsText()) {
        if (ix.IsNil())
          return base::Fail("value is nil; should be of type string");
        return base::Fail("value has type " + typeOf(ix) + "; should be string");
      }
      const auto &map = item->AsMap();
      auto it = map.find(ix.AsText());
      // A missing key gives the zero value: no value.
      item = it == map.end() ? &kNoValue : &it->second;
      break;
    }
    // The check before the loop covers only the first operand; an earlier step can still land on a
    // nil element, which ends the walk here if more indexes follow.
    case Value::Kind::kNil:
      return base::Fail("index of untyped nil");
    default:
      return base::Fail("can't index item of type " + typeOf(*item));
    }
  }
  return *item;
}

// Takes the item and up to three bounds: start, end and a limit. Bounds on text count bytes, not
// characters, so a cut can fall inside a multi-byte UTF-8 sequence.
base::Result<Value> slice(std::span<const Value> args) {
  const Value &item = args[0];
  if (item.IsNil())
    return base::Fail("slice of untyped nil");
  if (args.size() > 4)
    return base::Fail("too many slice indexes: " + std::to_string(args.size() - 1));
  std::size_t cap = 0;
  const bool isText = item.IsText();
  if (isText) {
    cap = item.AsText().size();
    if (args.size() == 4)
      return base::Fail("cannot 3-index slice a string");
  } else if (item.kind() == Value::Kind::kList) {
    cap = item.AsList().size();
  } else {
    return base::Fail("can't slice item of type " + typeOf(item));
  }
  // Bounds that are left out keep these defaults. For a list of five, `slice x 1` leaves {1, 5, 5}
  // and returns elements 1 to 4; `slice x` alone returns all five.
  std::int64_t idx[3] = {0, static_cast<std::int64_t>(cap), static_cast<std::int64_t>(cap)};
  for (std::size_t k = 1; k < args.size(); ++k) {
    auto x = indexArg(args[k], cap);
    if (!x)
      return base::Fail(x.error());
    idx[k - 1] = *x;
  }
  // Each bound is already known to lie in 0 to cap, so only their order remains to be checked.
  // Without this, `to - from` below would wrap around for a start of 3 and an end of 2.
  if (idx[0] > idx[1])
    return base::Fail("invalid slice index: " + std::to_string(idx[0]) + " > " +
                      std::to_string(idx[1]));
  // The third bound takes part in this check only; the resulting list is built from the first two.
  if (args.size() == 4 && idx[1] > idx[2])
    return base::Fail("invalid slice index: " + std::to_string(idx[1]) + " > " +
                      std::to_string(idx[2]));
  const auto from = static_cast<std::size_t>(idx[0]);
  const auto to = static_cast<std::size_t>(idx[1]);
  if (isText) {
    const std::string_view s = item.AsText().substr(from, to - from);
    // A piece of an HTML value stays HTML, and a piece of a plain string stays plain.
    return item.kind() == Value::Kind::kHTML ? Value::HTML(std::string(s)) : Value(s);
  }
  const auto &list = item.AsList();
  return Value(Value::List(list.begin() + static_cast<std::ptrdiff_t>(from),
                           list.begin() + static_cast<std::ptrdiff_t>(to)));
}

// Text length is in bytes, matching the positions index() and slice() use: "é" in UTF-8 has length
// 2.
base::Result<Value> length(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::kString:
  case Value::Kind::kHTML:
    return Value(static_cast<std::int64_t>(v.AsText().size()));
  case Value::Kind::kList:
    return Value(static_cast<std::int64_t>(v.AsList().size()));
  case Value::Kind::kMap:
    return Value(static_cast<std::int64_t>(v.AsMap().size()));
  case Value::Kind::kNil:
    return base::Fail("len of nil pointer");
  default:
    return base::Fail("len of type " + typeOf(v));
  }
}

// The text of the arguments as the escaping builtins take it.
std::string evalArgs(std::span<const Value> args) {
  // A single plain string is taken as it is. Anything else, including a lone HTML value, goes
  // through the Sprint formatting.
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString)
    return std::string(args[0].AsText());
  std::string s;
  AppendSprint(s, args);
  return s;
}

// One row of the builtin table: the name used in templates and the inclusive range of argument
// counts that CheckArity enforces.
struct NamedBuiltin {
  std::string_view name;
  Builtin builtin;
  int min;
  int max; ///< -1: any number
};

// CheckArity finds a row by position, so a new builtin must go in at the same place here as in the
// enumeration. `eq` passes with one argument, and Equal then reports the missing operand itself.
constexpr NamedBuiltin kBuiltins[] = {
    {"and", Builtin::kAnd, 1, -1},
    {"or", Builtin::kOr, 1, -1},
    {"not", Builtin::kNot, 1, 1},
    {"len", Builtin::kLen, 1, 1},
    {"index", Builtin::kIndex, 1, -1},
    {"slice", Builtin::kSlice, 1, -1},
    {"eq", Builtin::kEq, 1, -1},
    {"ne", Builtin::kNe, 2, 2},
    {"lt", Builtin::kLt, 2, 2},
    {"le", Builtin::kLe, 2, 2},
    {"gt", Builtin::kGt, 2, 2},
    {"ge", Builtin::kGe, 2, 2},
    {"print", Builtin::kPrint, 0, -1},
    {"printf", Builtin::kPrintf, 1, -1},
    {"println", Builtin::kPrintln, 0, -1},
    {"html", Builtin::kHTML, 0, -1},
    {"js", Builtin::kJS, 0, -1},
    {"urlquery", Builtin::kURLQuery, 0, -1},
    {"embed", Builtin::kEmbed, 0, 0},
    {"_eval_args_", Builtin::kEvalArgs, 0, -1},
};

// Row i must hold the enumerator with value i + 1, since 0 is left to kNone. Evaluated at compile
// time, so a misplaced row stops the build instead of giving a builtin another one's limits.
constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i)
    if (static_cast<std::size_t>(kBuiltins[i].builtin) != i + 1)
      return false;
  return true;
}
static_assert(inEnumOrder(), "kBuiltins must follow the order of Builtin");

} // namespace

std::optional<Builtin> FindBuiltin(std::string_view name) {
  // The row stays in the table for its position and its arity, so the name has to be turned away
  // here before the search finds it.
  if (name == "_eval_args_")
    return std::nullopt; // internal only
  for (const auto &b : kBuiltins)
    if (b.name == name)
      return b.builtin;
  return std::nullopt;
}

std::string CheckArity(Builtin b, std::string_view name, std::size_t n) {
  // kBuiltins lists the builtins in the order of the enumeration, after kNone.
  const auto i = static_cast<std::size_t>(b);
  // kNone has no row, and without this test `i - 1` would wrap around. An empty result means there
  // is no complaint.
  if (i == 0 || i > std::size(kBuiltins))
    return {};
  const NamedBuiltin &e = kBuiltins[i - 1];
  if (n >= static_cast<std::size_t>(e.min) && (e.max < 0 || n <= static_cast<std::size_t>(e.max)))
    return {};
  // For `index` with no arguments this gives "want at least 1 got 0"; builtins with a fixed count
  // name just the number.
  std::string want = e.max < 0 ? "at least " + std::to_string(e.min) : std::to_string(e.min);
  return "wrong number of args for " + std::string(name) + ": want " + want + " got " +
         std::to_string(n);
}

// Operands are tried from left to right and the first match ends the search. So `eq 1 1 "a"` is
// true without looking at "a", while `eq 1 "a" 1` fails on the type mismatch first.
base::Result<bool> Equal(const Value &a, std::span<const Value> others) {
  if (others.empty())
    return base::Fail("missing argument for comparison");
  const BasicKind k1 = basicKind(a);
  for (const Value &b : others) {
    const BasicKind k2 = basicKind(b);
    bool truth = false;
    if (k1 != k2) {
      // A missing value equals nothing, but compares without error.
      if (k1 != BasicKind::kInvalid && k2 != BasicKind::kInvalid)
        return base::Fail(kBadComparison);
    } else {
      switch (k1) {
      case BasicKind::kBool:
        truth = a.AsBool() == b.AsBool();
        break;
      case BasicKind::kInt:
        truth = a.AsInt() == b.AsInt();
        break;
      case BasicKind::kFloat:
        truth = a.AsFloat() == b.AsFloat();
        break;
      case BasicKind::kString:
        truth = a.AsText() == b.AsText();
        break;
      // Both sides are missing values, and those are equal to each other.
      case BasicKind::kInvalid:
        truth = true;
        break;
      case BasicKind::kOther: {
        // kOther groups several kinds, so an instant and a record get this far together; they must
        // be refused before deepEqual, which would only answer false.
        if (a.kind() != b.kind())
          return base::Fail(kBadComparison);
        std::string err;
        truth = deepEqual(a, b, err);
        if (!err.empty())
          return base::Fail(err);
        break;
      }
      }
    }
    if (truth)
      return true;
  }
  return false;
}

base::Result<bool> Less(const Value &a, const Value &b) {
  const BasicKind k1 = basicKind(a);
  const BasicKind k2 = basicKind(b);
  // Tested before the mismatch below, so an int against a list reports the invalid type and not
  // incompatible types.
  if (k1 == BasicKind::kInvalid || k1 == BasicKind::kOther || k2 == BasicKind::kInvalid ||
      k2 == BasicKind::kOther)
    return base::Fail(kBadComparisonType);
  if (k1 != k2)
    return base::Fail(kBadComparison);
  switch (k1) {
  case BasicKind::kInt:
    return a.AsInt() < b.AsInt();
  case BasicKind::kFloat:
    return a.AsFloat() < b.AsFloat();
  case BasicKind::kString:
    return a.AsText() < b.AsText();
  // Two bools reach this point: they have a basic kind and can be equal, but have no order.
  default:
    return base::Fail(kBadComparisonType);
  }
}

base::Result<Value> CallBuiltin(Builtin b, std::span<const Value> args) {
  switch (b) {
  case Builtin::kNot:
    return Value(!args[0].Truth());
  case Builtin::kLen:
    return length(args[0]);
  case Builtin::kIndex:
    return index(args);
  case Builtin::kSlice:
    return slice(args);
  case Builtin::kEq: {
    auto r = Equal(args[0], args.subspan(1));
    if (!r)
      return base::Fail(r.error());
    return Value(*r);
  }
  case Builtin::kNe: {
    auto r = Equal(args[0], args.subspan(1));
    if (!r)
      return base::Fail(r.error());
    return Value(!*r);
  }
  case Builtin::kLt:
  case Builtin::kGe: {
    auto r = Less(args[0], args[1]);
    if (!r)
      return base::Fail(r.error());
    return Value(b == Builtin::kLt ? *r : !*r);
  }
  case Builtin::kLe:
  case Builtin::kGt: {
    // <= is < or ==; > is not <=.
    auto lt = Less(args[0], args[1]);
    if (!lt)
      return base::Fail(lt.error());
    bool le = *lt;
    if (!le) {
      auto eq = Equal(args[0], args.subspan(1, 1));
      if (!eq)
        return base::Fail(eq.error());
      le = *eq;
    }
    return Value(b == Builtin::kLe ? le : !le);
  }
  case Builtin::kPrint: {
    std::string s;
    AppendSprint(s, args);
    return Value(std::move(s));
  }
  case Builtin::kPrintln: {
    std::string s;
    AppendSprintln(s, args);
    return Value(std::move(s));
  }
  case Builtin::kPrintf: {
    if (!args[0].IsText())
      return base::Fail("wrong type for value; expected string; got " + typeOf(args[0]));
    std::string s;
    AppendSprintf(s, args[0].AsText(), args.subspan(1));
    return Value(std::move(s));
  }
  case Builtin::kHTML: {
    std::string s;
    text::AppendHTMLEscape(s, evalArgs(args));
    return Value(std::move(s));
  }
  case Builtin::kJS: {
    std::string s;
    AppendJSEscape(s, evalArgs(args));
    return Value(std::move(s));
  }
  case Builtin::kURLQuery: {
    std::string s;
    AppendQueryEscape(s, evalArgs(args));
    return Value(std::move(s));
  }
  case Builtin::kEvalArgs:
    return Value(evalArgs(args));
  case Builtin::kNone:
  case Builtin::kAnd:
  case Builtin::kOr:
  case Builtin::kEmbed:
    break;
  }
  return base::Fail("internal error: builtin called directly");
}

} // namespace tmpl
