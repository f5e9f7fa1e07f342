// The lexer: splits a template's text into text runs and the tokens of its
// "{{ }}" actions, handling trim markers ("{{- " and " -}}") and comments
// ("{{/* */}}") on the way, so the parser never sees either.
//
//   auto tokens = tmpl::Lex("Hi {{- .Name -}} !");
//   // text "Hi", {{, field ".Name", }}, text "!", EOF
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

struct Token {
  enum class Type : std::uint8_t {
    kError, ///< value holds the message
    kEOF,
    kText,
    kLeftDelim,
    kRightDelim,
    kSpace,
    kBool,
    kChar,         ///< a printable character, such as ','
    kCharConstant, ///< 'a'
    kNumber,
    kString,    ///< "quoted", escapes undecoded
    kRawString, ///< `raw`
    kField,     ///< .Name
    kVariable,  ///< $name or $
    kIdentifier,
    kDot,
    kAssign,  ///< =
    kDeclare, ///< :=
    kPipe,    ///< |
    kLeftParen,
    kRightParen,
    // Keywords.
    kBlock,
    kBreak,
    kContinue,
    kDefine,
    kElse,
    kEnd,
    kIf,
    kNil,
    kRange,
    kTemplate,
    kWith,
  };
  Type type = Type::kEOF;
  std::string_view value; ///< the token's text, a view into the source
  std::string message;    ///< kError: what is wrong
  int offset = 0;
  int line = 1;
};

/// Every token of `text`, ending with kEOF or, at the first mistake, kError.
[[nodiscard]] std::vector<Token> Lex(std::string_view text);

} // namespace tmpl
