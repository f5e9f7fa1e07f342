// Go's fmt verbs over template values; the digits of numbers and quoted
// text come from strconv.cpp.
#include "platform/template/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/template/strconv.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

bool isText(const Value &v) {
  return v.IsText();
}

// Number of UTF-8 code points, as fmt counts width.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx. Counting only the other bytes gives one per
  // code point, so a two-byte letter has width 1.
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
      ++n;
  return n;
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The parsed directive of one verb.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // In both fields -1 means not given. That differs from 0: a precision of 0 asks for no decimals,
  // or for no text at all.
  int width = -1;
  int prec = -1;
};

void pad(std::string &out, std::string_view body, const Spec &spec, bool zeroOK) {
  const std::size_t n = runeCount(body);
  if (spec.width < 0 || static_cast<std::size_t>(spec.width) <= n) {
    out.append(body);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width) - n;
  // Left alignment wins over zero padding, because zeros after a number would change its value.
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && zeroOK) {
    // Zeros go after a sign.
    std::size_t sign = 0;
    // With width 5, "-5" becomes "-0005". Padding before the sign would give "000-5".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '))
      sign = 1;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

void formatInt(std::string &out, std::int64_t v, char verb, const Spec &spec) {
  std::string body;
  const bool neg = v < 0;
  // The magnitude is computed in unsigned arithmetic because the smallest int64 has no positive
  // counterpart. There 0 - 2^63 wraps to 2^63, which is the right magnitude.
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
                              : static_cast<std::uint64_t>(v);
  // Binary is the longest case with 64 digits.
  char digits[80];
  std::to_chars_result r{};
  switch (verb) {
  case 'b':
    r = std::to_chars(digits, digits + sizeof digits, u, 2);
    break;
  case 'o':
  case 'O':
    r = std::to_chars(digits, digits + sizeof digits, u, 8);
    break;
  case 'x':
  case 'X':
    r = std::to_chars(digits, digits + sizeof digits, u, 16);
    break;
  default:
    r = std::to_chars(digits, digits + sizeof digits, u, 10);
    break;
  }
  std::string num(digits, r.ptr);
  if (verb == 'X')
    std::transform(num.begin(), num.end(), num.begin(), [](char ch) {
      return static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch);
    });
  // Sign, base prefix, zeros for the precision, digits: built front to back.
  std::string zeros;
  // For integers, precision is the least number of digits: %.5d of -42 gives -00042. A precision
  // of 0 with the value 0 prints no digits.
  if (spec.prec >= 0) {
    if (spec.prec == 0 && u == 0)
      num.clear();
    else if (num.size() < static_cast<std::size_t>(spec.prec))
      zeros.assign(static_cast<std::size_t>(spec.prec) - num.size(), '0');
  }
  std::string_view prefix;
  // The octal prefix is left out when the number already starts with 0, whether from its own
  // digits or from the precision zeros.
  if (spec.sharp) {
    if (verb == 'x')
      prefix = "0x";
    else if (verb == 'X')
      prefix = "0X";
    else if (verb == 'o' && zeros.empty() && (num.empty() || num[0] != '0'))
      prefix = "0";
    else if (verb == 'b')
      prefix = "0b";
  }
  // The O verb has its 0o prefix without needing the # flag.
  if (verb == 'O')
    prefix = "0o";
  if (neg)
    body += '-';
  else if (spec.plus)
    body += '+';
  else if (spec.space)
    body += ' ';
  body += prefix;
  body += zeros;
  body += num;
  // A given precision turns off zero padding: %08.3d of 5 gives five spaces and then 005.
  pad(out, body, spec, spec.prec < 0);
}

void formatFloat(std::string &out, double f, bool is32, char verb, const Spec &spec) {
  std::string num;
  char fmt = verb;
  int prec = spec.prec;
  if (verb == 'v') {
    fmt = 'g';
  } else if (verb == 'F') {
    fmt = 'f';
  }
  // The e and f verbs default to six decimals. For g and v prec stays -1, which AppendFloat takes
  // as the shortest round-trip form.
  if (prec < 0 && (fmt == 'e' || fmt == 'E' || fmt == 'f'))
    prec = 6;
  if (std::isnan(f)) {
    num = spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN";
    Spec s = spec;
    s.zero = false;
    pad(out, num, s, false);
    return;
  }
  if (std::isinf(f)) {
    // Positive infinity has its plus sign even without the + flag; only the space flag on its own
    // replaces it. Like NaN, it is padded with spaces, since zeros in front would make no sense.
    num = f < 0 ? "-Inf" : (spec.space && !spec.plus) ? " Inf" : "+Inf";
    Spec s = spec;
    s.zero = false;
    pad(out, num, s, false);
    return;
  }
  const char lower = static_cast<char>(fmt == 'E' ? 'e' : fmt == 'G' ? 'g' : fmt);
  // E and G differ from lower here and so miss this path, because their exponent letter is
  // replaced in num below.
  if (spec.width < 0 && !spec.plus && !spec.space && fmt == lower) {
    // Nothing to pad or sign: straight into the output.
    AppendFloat(out, f, is32, lower, prec);
    return;
  }
  AppendFloat(num, f, is32, lower, prec);
  if (fmt == 'E' || fmt == 'G')
    std::transform(num.begin(), num.end(), num.begin(),
                   [](char ch) { return static_cast<char>(ch == 'e' ? 'E' : ch); });
  // The test looks at the text, not at f < 0, so negative zero, which prints as -0, does not get a
  // second sign.
  if (num[0] != '-' && (spec.plus || spec.space)) {
    std::string signed_(1, spec.plus ? '+' : ' ');
    signed_ += num;
    num = std::move(signed_);
  }
  pad(out, num, spec, true);
}

void formatText(std::string &out, std::string_view s, char verb, const Spec &spec) {
  std::string body;
  std::string_view text = s;
  if (spec.prec >= 0 && verb != 'x' && verb != 'X') {
    // Precision counts runes.
    std::size_t i = 0;
    int n = 0;
    while (i < text.size() && n < spec.prec) {
      std::size_t w = 1;
      text::utf8::Decode(text, i, w);
      i += w;
      ++n;
    }
    text = text.substr(0, i);
  }
  switch (verb) {
  case 'q':
    if (spec.sharp && text.find('`') == std::string_view::npos &&
        std::none_of(text.begin(), text.end(),
                     [](char ch) { return (ch < ' ' && ch != '\t') || ch == 0x7F; })) {
      body = "`";
      body.append(text);
      body += '`';
    } else {
      AppendQuoted(body, text);
    }
    break;
  case 'x':
  case 'X': {
    const char *hex = verb == 'x' ? kLowerHex : kUpperHex;
    std::size_t limit = text.size();
    if (spec.prec >= 0)
      limit = std::min(limit, static_cast<std::size_t>(spec.prec));
    for (std::size_t i = 0; i < limit; ++i) {
      if (spec.space && i > 0)
        body += ' ';
      if (spec.sharp && (spec.space || i == 0))
        body += verb == 'x' ? "0x" : "0X";
      const auto b = static_cast<unsigned char>(text[i]);
      body += hex[b >> 4];
      body += hex[b & 15];
    }
    break;
  }
  default:
    body.assign(text);
    break;
  }
  pad(out, body, spec, false);
}

// Puts the mistake into the output instead of failing, as Go does: the verb, then the type name
// and the value, or just <nil> for nil.
void badVerb(std::string &out, char verb, const Value &v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.IsNil()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    AppendValue(out, v);
  }
  out += ')';
}

// Declared ahead because it and formatComposite call each other for nested values.
void formatOne(std::string &out, const Value &v, char verb, const Spec &spec);

// Lists, maps and records apply the verb to their elements, as fmt does.
void formatComposite(std::string &out, const Value &v, char verb, const Spec &spec) {
  switch (v.kind()) {
  case Value::Kind::kList: {
    out += '[';
    bool first = true;
    for (const Value &e : v.AsList()) {
      if (!first)
        out += ' ';
      first = false;
      // Width and flags go to each element and not to the whole list, so %3d of 1 and 2 gives "[
      // 1   2]".
      formatOne(out, e, verb, spec);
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
      // Keys are text, so a verb meant for the values, such as d, would be a bad verb for them.
      // They fall back to s, and %d of a map from a to 1 gives map[a:1].
      formatText(out, k,
                 verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' ? verb
                                                                                         : 's',
                 spec);
      out += ':';
      formatOne(out, e, verb, spec);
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
      if (spec.plus && verb == 'v') {
        out += field.first;
        out += ':';
      }
      formatOne(out, field.second, verb, spec);
    }
    out += '}';
    return;
  }
  default:
    return;
  }
}

void formatOne(std::string &out, const Value &v, char verb, const Spec &spec) {
  switch (v.kind()) {
  case Value::Kind::kNil:
    if (verb == 'v') {
      pad(out, "<nil>", spec, false);
    } else {
      badVerb(out, verb, v);
    }
    return;
  case Value::Kind::kBool:
    if (verb == 'v' || verb == 't')
      pad(out, v.AsBool() ? "true" : "false", spec, false);
    else
      badVerb(out, verb, v);
    return;
  case Value::Kind::kInt:
    switch (verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      formatInt(out, v.AsInt(), verb == 'v' ? 'd' : verb, spec);
      return;
    case 'c': {
      std::string body;
      const std::int64_t i = v.AsInt();
      text::utf8::Append(body, (i < 0 || i > 0x10FFFF || (i >= 0xD800 && i <= 0xDFFF))
                                   ? char32_t{0xFFFD}
                                   : static_cast<char32_t>(i));
      pad(out, body, spec, false);
      return;
    }
    case 'q': {
      std::string body = "'";
      const std::int64_t i = v.AsInt();
      const char32_t r = (i < 0 || i > 0x10FFFF || (i >= 0xD800 && i <= 0xDFFF))
                             ? char32_t{0xFFFD}
                             : static_cast<char32_t>(i);
      std::string raw;
      text::utf8::Append(raw, r);
      AppendQuotedRune(body, r, raw.size(), raw, '\'');
      body += '\'';
      pad(out, body, spec, false);
      return;
    }
    case 'U': {
      char buf[24];
      const std::int64_t i = v.AsInt();
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(i));
      pad(out, buf, spec, false);
      return;
    }
    default:
      badVerb(out, verb, v);
      return;
    }
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64:
    switch (verb) {
    case 'v':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      formatFloat(out, v.AsFloat(), v.kind() == Value::Kind::kFloat32, verb, spec);
      return;
    default:
      badVerb(out, verb, v);
      return;
    }
  case Value::Kind::kString:
  case Value::Kind::kHTML:
    switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      formatText(out, v.AsText(), verb, spec);
      return;
    default:
      badVerb(out, verb, v);
      return;
    }
  case Value::Kind::kInstant:
    // time.Time prints through its String method for the text verbs.
    if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      formatText(out, FormatValue(v), verb, spec);
    } else {
      badVerb(out, verb, v);
    }
    return;
  case Value::Kind::kList:
  case Value::Kind::kMap:
  case Value::Kind::kRecord:
    formatComposite(out, v, verb, spec);
    return;
  }
}

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

} // namespace

void AppendSprint(std::string &out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A space goes only between two neighbours that are both not text, as in Go's Sprint: 1, 2,
    // "a", 3 gives "1 2a3".
    if (i > 0 && !isText(args[i]) && !isText(args[i - 1]))
      out += ' ';
    AppendValue(out, args[i]);
  }
}

void AppendSprintln(std::string &out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
}

void AppendSprintf(std::string &out, std::string_view format, std::span<const Value> args) {
  std::size_t argNum = 0;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < end; ++i) {
      const char ch = format[i];
      if (ch == '+')
        spec.plus = true;
      else if (ch == '-')
        spec.minus = true, spec.zero = false;
      else if (ch == '#')
        spec.sharp = true;
      else if (ch == ' ')
        spec.space = true;
      else if (ch == '0')
        spec.zero = !spec.minus;
      else
        break;
    }
    // Width: digits or '*'.
    bool bad = false;
    if (i < end && format[i] == '*') {
      ++i;
      if (argNum < args.size() && args[argNum].kind() == Value::Kind::kInt) {
        std::int64_t w = args[argNum++].AsInt();
        if (w < 0) {
          spec.minus = true, spec.zero = false;
          w = -w;
        }
        if (w > 1000000) {
          out += "%!(BADWIDTH)";
          bad = true;
        } else {
          spec.width = static_cast<int>(w);
        }
      } else {
        if (argNum < args.size())
          ++argNum;
        out += "%!(BADWIDTH)";
        bad = true;
      }
    } else {
      int w = 0;
      bool any = false;
      while (i < end && isDigit(format[i])) {
        w = std::min(w * 10 + (format[i] - '0'), 1000000);
        ++i;
        any = true;
      }
      if (any)
        spec.width = w;
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        if (argNum < args.size() && args[argNum].kind() == Value::Kind::kInt &&
            args[argNum].AsInt() >= 0 && args[argNum].AsInt() <= 1000000) {
          spec.prec = static_cast<int>(args[argNum++].AsInt());
        } else {
          if (argNum < args.size())
            ++argNum;
          out += "%!(BADPREC)";
          bad = true;
        }
      } else {
        int p = 0;
        while (i < end && isDigit(format[i])) {
          p = std::min(p * 10 + (format[i] - '0'), 1000000);
          ++i;
        }
        spec.prec = p;
      }
    }
    (void)bad;
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 code point.
    std::size_t w = 1;
    text::utf8::Decode(format, i, w);
    const std::string_view verbText = format.substr(i, w);
    i += w;
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out.append(verbText);
      out += "(MISSING)";
      continue;
    }
    const Value &arg = args[argNum++];
    if (w != 1) {
      out += "%!";
      out.append(verbText);
      out += '(';
      out += arg.TypeName();
      out += '=';
      AppendValue(out, arg);
      out += ')';
      continue;
    }
    formatOne(out, arg, verbText[0], spec);
  }
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum)
        out += ", ";
      if (args[k].IsNil()) {
        out += "<nil>";
        continue;
      }
      out += args[k].TypeName();
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
}

} // namespace tmpl
