// A hand-written scanner in the shape of Go's text/template lexer: a text
// state that looks for "{{", and an action state that emits one token at a
// time until "}}". Spaces inside actions are tokens, because they separate
// the arguments of a command.
#include "platform/template/lexer.hpp"

#include <cstdio>
#include <string>

namespace tmpl {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// The same four characters separate arguments inside actions and are stripped by trim markers.
bool isSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}
bool isAlpha(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}
bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}
// Go takes any Unicode letter in an identifier; bytes of multi-byte UTF-8
// sequences are accepted here for the same effect.
bool isAlphaNumeric(char ch) {
  return isAlpha(ch) || isDigit(ch) || static_cast<unsigned char>(ch) >= 0x80;
}

// "- " right after "{{".
bool hasLeftTrimMarker(std::string_view s) {
  // The space is part of the marker, so "{{-3}}" is not trimmed and its "-3" is scanned as a
  // number.
  return s.size() >= 2 && s[0] == '-' && isSpace(s[1]);
}
// " -" right before "}}".
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(s[0]) && s[1] == '-';
}

struct Keyword {
  std::string_view word;
  Token::Type type;
};
// Compared with a complete word in identifier(), so "iffy" is not taken for "if". Both truth
// values share kBool and are told apart by the token's text.
constexpr Keyword kKeywords[] = {
    {"block", Token::Type::kBlock},
    {"break", Token::Type::kBreak},
    {"continue", Token::Type::kContinue},
    {"define", Token::Type::kDefine},
    {"else", Token::Type::kElse},
    {"end", Token::Type::kEnd},
    {"if", Token::Type::kIf},
    {"nil", Token::Type::kNil},
    {"range", Token::Type::kRange},
    {"template", Token::Type::kTemplate},
    {"with", Token::Type::kWith},
    {"true", Token::Type::kBool},
    {"false", Token::Type::kBool},
};

// Holds only a view of the input, which must stay alive while Run works. `pos_` is the next unread
// byte, and each scanning method leaves it just past what it consumed.
class Lexer {
public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // The text and action states take turns until one sets done_. The list therefore ends in exactly
  // one kEOF or kError token, with nothing after an error. The tokens are moved out, so a Lexer is
  // good for one run.
  std::vector<Token> Run() {
    while (!done_) {
      if (inAction_)
        insideAction();
      else
        text();
    }
    return std::move(tokens_);
  }

private:
  // The token covers the half-open range from start to end and takes the line on which it starts,
  // even if it spans several.
  void emit(Token::Type type, std::size_t start, std::size_t end) {
    Token t;
    t.type = type;
    t.value = input_.substr(start, end - start);
    t.offset = static_cast<int>(start);
    t.line = lineAt(start);
    tokens_.push_back(std::move(t));
  }

  // Reports at the current pos_, so callers that want another place move pos_ first, as comment()
  // does. Callers must return right after, or further tokens would follow the error.
  void error(std::string message) {
    Token t;
    t.type = Token::Type::kError;
    t.message = std::move(message);
    t.offset = static_cast<int>(pos_);
    t.line = lineAt(pos_);
    tokens_.push_back(std::move(t));
    done_ = true;
  }

  // Lines are counted incrementally: tokens come in increasing offsets.
  int lineAt(std::size_t offset) {
    // The scan never goes back: an offset behind lineScan_ would get the line of a later position.
    // Newlines before the offset count, so a token right after a newline is already on the next
    // line.
    for (; lineScan_ < offset && lineScan_ < input_.size(); ++lineScan_)
      if (input_[lineScan_] == '\n')
        ++line_;
    return line_;
  }

  // Scans text up to the next "{{" and the delimiter itself.
  void text() {
    const std::size_t delim = input_.find(kLeftDelim, pos_);
    if (delim == std::string_view::npos) {
      // No empty text token is emitted, so empty input gives kEOF alone.
      if (pos_ < input_.size())
        emit(Token::Type::kText, pos_, input_.size());
      emit(Token::Type::kEOF, input_.size(), input_.size());
      done_ = true;
      return;
    }
    std::size_t textEnd = delim;
    const std::size_t after = delim + kLeftDelim.size();
    const bool trim = hasLeftTrimMarker(input_.substr(after));
    // The lower bound is pos_, so trimming stops at the end of the previous action. Text made only
    // of spaces vanishes and yields no token.
    if (trim)
      while (textEnd > pos_ && isSpace(input_[textEnd - 1]))
        --textEnd;
    if (textEnd > pos_)
      emit(Token::Type::kText, pos_, textEnd);
    pos_ = after;
    // Steps over the marker and its space. In "a {{- x}}" the delimiter is at 2, the text shrinks
    // to "a", and scanning resumes at 6, on the x, with no space token in between.
    if (trim)
      pos_ += 2;
    // A comment must come right after the delimiter (and its trim marker).
    if (input_.substr(pos_).starts_with(kLeftComment)) {
      comment(delim);
      return;
    }
    emit(Token::Type::kLeftDelim, delim, after);
    // From here Run calls insideAction. The paren count starts afresh, since parentheses must
    // balance within one action.
    inAction_ = true;
    parenDepth_ = 0;
  }

  // Comments leave no token, and inAction_ stays false, so scanning carries on as text after the
  // closing delimiter.
  void comment(std::size_t delimStart) {
    const std::size_t close = input_.find(kRightComment, pos_ + kLeftComment.size());
    if (close == std::string_view::npos) {
      // Moves the error back to the opening "{{", where the comment began, instead of somewhere
      // inside it.
      pos_ = delimStart;
      error("unclosed comment");
      return;
    }
    pos_ = close + kRightComment.size();
    bool trim = false;
    // The trim marker counts only when "}}" follows directly; otherwise pos_ stays put and the
    // test below reports the error.
    if (hasRightTrimMarker(input_.substr(pos_)) &&
        input_.substr(pos_ + 2).starts_with(kRightDelim)) {
      trim = true;
      pos_ += 2;
    }
    if (!input_.substr(pos_).starts_with(kRightDelim)) {
      error("comment ends before closing delimiter");
      return;
    }
    pos_ += kRightDelim.size();
    if (trim)
      skipLeadingSpace();
  }

  void skipLeadingSpace() {
    while (pos_ < input_.size() && isSpace(input_[pos_]))
      ++pos_;
  }

  // The right delimiter, with or without its trim marker, at pos_.
  bool atRightDelim(bool &trim) const {
    const std::string_view rest = input_.substr(pos_);
    // Tested at a space too, so insideAction must ask this before it treats the space as a
    // separator. In "x -}}" the " -" belongs to the delimiter and makes no space or number token.
    if (hasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with(kRightDelim);
  }

  void insideAction() {
    bool trim = false;
    // The end of the action is looked for before anything else. Braces inside quoted strings don't
    // get here, because the quote methods consume a whole literal at once.
    if (atRightDelim(trim)) {
      if (parenDepth_ != 0) {
        error("unclosed left paren");
        return;
      }
      // The token covers just "}}", without the marker in front of it, so its text is the same
      // with or without trimming.
      const std::size_t start = trim ? pos_ + 2 : pos_;
      emit(Token::Type::kRightDelim, start, start + kRightDelim.size());
      pos_ = start + kRightDelim.size();
      if (trim)
        skipLeadingSpace();
      inAction_ = false;
      return;
    }
    // Comes after the delimiter check and before the read of input_[pos_], which needs at least
    // one byte left.
    if (pos_ >= input_.size()) {
      error("unclosed action");
      return;
    }
    const char ch = input_[pos_];
    const std::size_t start = pos_;
    if (isSpace(ch)) {
      space();
    } else if (ch == '=') {
      ++pos_;
      emit(Token::Type::kAssign, start, pos_);
    } else if (ch == ':') {
      if (pos_ + 1 >= input_.size() || input_[pos_ + 1] != '=') {
        error("expected :=");
        return;
      }
      pos_ += 2;
      emit(Token::Type::kDeclare, start, pos_);
    } else if (ch == '|') {
      ++pos_;
      emit(Token::Type::kPipe, start, pos_);
    } else if (ch == '"') {
      quote();
    } else if (ch == '`') {
      rawQuote();
    } else if (ch == '$') {
      fieldOrVariable(Token::Type::kVariable);
    } else if (ch == '\'') {
      charConstant();
    } else if (ch == '.') {
      // A number like ".5", or a field.
      if (pos_ + 1 < input_.size() && isDigit(input_[pos_ + 1])) {
        number();
      } else {
        fieldOrVariable(Token::Type::kField);
      }
    } else if (ch == '+' || ch == '-' || isDigit(ch)) {
      // A sign always starts a number here, even when no digit follows; the scan then yields a
      // token holding just the sign.
      number();
    } else if (isAlphaNumeric(ch)) {
      // Digits were taken by the branch above, so this one sees letters, underscores and bytes
      // from 0x80 up.
      identifier();
    } else if (ch == '(') {
      ++pos_;
      ++parenDepth_;
      emit(Token::Type::kLeftParen, start, pos_);
    } else if (ch == ')') {
      ++pos_;
      --parenDepth_;
      if (parenDepth_ < 0) {
        error("unexpected right paren");
        return;
      }
      emit(Token::Type::kRightParen, start, pos_);
    } else if (static_cast<unsigned char>(ch) < 0x7F && static_cast<unsigned char>(ch) >= 0x20) {
      ++pos_;
      emit(Token::Type::kChar, start, pos_);
    } else {
      // What is left is control bytes and 0x7F, as spaces and high bytes were handled earlier. The
      // byte 0x01 is shown as U+0001.
      char buf[64];
      std::snprintf(buf, sizeof buf, "unrecognized character in action: U+%04X",
                    static_cast<unsigned>(static_cast<unsigned char>(ch)));
      error(buf);
    }
  }

  // A run of spaces becomes one token. The caller has already seen a space at pos_, so at least
  // one is consumed and `pos_ - 1` below is valid.
  void space() {
    const std::size_t start = pos_;
    int n = 0;
    while (pos_ < input_.size() && isSpace(input_[pos_])) {
      ++pos_;
      ++n;
    }
    // A trim-marked right delimiter begins with a space: leave it.
    if (hasRightTrimMarker(input_.substr(pos_ - 1)) &&
        input_.substr(pos_ + 1).starts_with(kRightDelim)) {
      // In "x  -}}" the first space becomes the token and the second is given back, so that
      // atRightDelim finds " -}}" on the next round.
      --pos_;
      if (n == 1)
        return;
    }
    emit(Token::Type::kSpace, start, pos_);
  }

  // After a word, the next character must end it.
  bool atTerminator() const {
    if (pos_ >= input_.size())
      return true;
    const char ch = input_[pos_];
    if (isSpace(ch))
      return true;
    // These may touch a word without a space: ".A.B" gives two field tokens, and "$x:=1" ends the
    // variable at the colon. A single "}" is not among them, so "x}" is a bad character.
    switch (ch) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
    case '=':
      return true;
    default:
      break;
    }
    return input_.substr(pos_).starts_with(kRightDelim);
  }

  void badCharacter() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bad character U+%04X",
                  static_cast<unsigned>(static_cast<unsigned char>(input_[pos_])));
    error(buf);
  }

  void identifier() {
    const std::size_t start = pos_;
    while (pos_ < input_.size() && isAlphaNumeric(input_[pos_]))
      ++pos_;
    if (!atTerminator()) {
      badCharacter();
      return;
    }
    // Only a word that ended properly is looked up; the scan takes the longest run of word
    // characters first.
    const std::string_view word = input_.substr(start, pos_ - start);
    for (const Keyword &k : kKeywords) {
      if (k.word == word) {
        emit(k.type, start, pos_);
        return;
      }
    }
    emit(Token::Type::kIdentifier, start, pos_);
  }

  // ".Name", "$name", or "." and "$" alone.
  void fieldOrVariable(Token::Type type) {
    const std::size_t start = pos_;
    ++pos_;
    // A lone "." turns into kDot, but a lone "$" remains a variable. "$.Name" thus gives the
    // variable "$" followed by the field ".Name".
    if (atTerminator()) {
      emit(type == Token::Type::kVariable ? Token::Type::kVariable : Token::Type::kDot, start,
           pos_);
      return;
    }
    while (pos_ < input_.size() && isAlphaNumeric(input_[pos_]))
      ++pos_;
    if (!atTerminator()) {
      badCharacter();
      return;
    }
    emit(type, start, pos_);
  }

  void quote() {
    const std::size_t start = pos_;
    ++pos_;
    while (true) {
      if (pos_ >= input_.size() || input_[pos_] == '\n') {
        error("unterminated quoted string");
        return;
      }
      const char ch = input_[pos_++];
      if (ch == '\\') {
        if (pos_ >= input_.size() || input_[pos_] == '\n') {
          error("unterminated quoted string");
          return;
        }
        // Skips whatever follows the backslash, so an escaped quote does not end the string.
        // Escapes are not decoded: the token keeps them and both quotes.
        ++pos_;
      } else if (ch == '"') {
        break;
      }
    }
    emit(Token::Type::kString, start, pos_);
  }

  void rawQuote() {
    const std::size_t start = pos_;
    // Backslashes mean nothing here and newlines are allowed, so the next backquote ends the
    // string wherever it stands.
    const std::size_t close = input_.find('`', pos_ + 1);
    if (close == std::string_view::npos) {
      error("unterminated raw quoted string");
      return;
    }
    pos_ = close + 1;
    emit(Token::Type::kRawString, start, pos_);
  }

  // Follows the same rules as quote(), with a single quote as the end. How many characters lie
  // between the quotes is not checked.
  void charConstant() {
    const std::size_t start = pos_;
    ++pos_;
    while (true) {
      if (pos_ >= input_.size() || input_[pos_] == '\n') {
        error("unterminated character constant");
        return;
      }
      const char ch = input_[pos_++];
      if (ch == '\\') {
        if (pos_ >= input_.size() || input_[pos_] == '\n') {
          error("unterminated character constant");
          return;
        }
        ++pos_;
      } else if (ch == '\'') {
        break;
      }
    }
    emit(Token::Type::kCharConstant, start, pos_);
  }

  // Go's scanNumber: sign, base prefix, digits with '_', fraction, exponent.
  // The parser checks what the text means; here only its extent matters.
  void number() {
    const std::size_t start = pos_;
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-'))
      ++pos_;
    // Underscores are taken anywhere among the digits. A prefix replaces this set, so "0b12" stops
    // at the 2 and becomes a syntax error below.
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (pos_ + 1 < input_.size() && input_[pos_] == '0') {
      const char p = input_[pos_ + 1];
      if (p == 'x' || p == 'X') {
        pos_ += 2, digits = "0123456789abcdefABCDEF_", hex = true;
      } else if (p == 'o' || p == 'O') {
        pos_ += 2, digits = "01234567_";
      } else if (p == 'b' || p == 'B') {
        pos_ += 2, digits = "01_";
      }
    }
    // Advances over the longest run of bytes from `set`; an empty run is fine for the callers,
    // which lets "5." and ".5" through.
    auto accept = [&](std::string_view set) {
      bool any = false;
      while (pos_ < input_.size() && set.find(input_[pos_]) != std::string_view::npos) {
        ++pos_;
        any = true;
      }
      return any;
    };
    accept(digits);
    if (pos_ < input_.size() && input_[pos_] == '.') {
      ++pos_;
      accept(digits);
    }
    // In hex, "e" is a digit, so the exponent letter is "p" there. "0x1e+2" therefore splits into
    // "0x1e" and "+2", while "1e+2" is one number.
    if (pos_ < input_.size() && ((!hex && (input_[pos_] == 'e' || input_[pos_] == 'E')) ||
                                 (hex && (input_[pos_] == 'p' || input_[pos_] == 'P')))) {
      ++pos_;
      if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-'))
        ++pos_;
      accept("0123456789_");
    }
    if (pos_ < input_.size() && input_[pos_] == 'i')
      ++pos_;
    // A number must not run into a word. For "3xyz" the message quotes "3x", up to and including
    // the first character that doesn't fit.
    if (pos_ < input_.size() && isAlphaNumeric(input_[pos_])) {
      ++pos_;
      error("bad number syntax: \"" + std::string(input_.substr(start, pos_ - start)) + "\"");
      return;
    }
    emit(Token::Type::kNumber, start, pos_);
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  bool inAction_ = false;
  bool done_ = false;
  int parenDepth_ = 0;
  // Together these cache lineAt's progress: line_ is one plus the newlines found before lineScan_,
  // so the input is counted once and not again for each token.
  std::size_t lineScan_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> Lex(std::string_view text) {
  return Lexer(text).Run();
}

} // namespace tmpl
