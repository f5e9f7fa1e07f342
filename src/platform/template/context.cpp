// Text forms of contexts, for messages and for the names of templates
// escaped for a start context other than HTML text.
#include "platform/template/context.hpp"

namespace tmpl {

namespace {

// The value of s is the index into the table, with no bounds check, so the names must keep the
// order and number of the State values. State::kRCDATA, for example, is 6 and gives "stateRCDATA".
// A state added in the middle needs its name at the same place here. The other name tables below
// depend on their enums in the same way.
std::string_view stateName(State s) {
  static constexpr std::string_view kNames[] = {
      "stateText",           "stateTag",         "stateAttrName",
      "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
      "stateRCDATA",         "stateAttr",        "stateURL",
      "stateSrcset",         "stateJS",          "stateJSDqStr",
      "stateJSSqStr",        "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
      "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
      "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
      "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateError",          "stateDead"};
  return kNames[static_cast<int>(s)];
}

std::string_view delimName(Delim d) {
  static constexpr std::string_view kNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                "delimSpaceOrTagEnd"};
  return kNames[static_cast<int>(d)];
}

std::string_view urlPartName(URLPart u) {
  static constexpr std::string_view kNames[] = {"urlPartNone", "urlPartPreQuery",
                                                "urlPartQueryOrFrag", "urlPartUnknown"};
  return kNames[static_cast<int>(u)];
}

std::string_view jsCtxName(JSCtx j) {
  static constexpr std::string_view kNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return kNames[static_cast<int>(j)];
}

std::string_view attrName(Attr a) {
  static constexpr std::string_view kNames[] = {"attrNone",  "attrScript", "attrScriptType",
                                                "attrStyle", "attrURL",    "attrSrcset"};
  return kNames[static_cast<int>(a)];
}

std::string_view elementName(Element e) {
  static constexpr std::string_view kNames[] = {"elementNone", "elementScript", "elementStyle",
                                                "elementTextarea", "elementTitle"};
  return kNames[static_cast<int>(e)];
}

} // namespace

// Writes the six fields in a fixed order, defaults included, which Mangle leaves out. The error
// fields do not appear, so contexts that Same calls equal give equal texts.
std::string ToString(const Context &c) {
  std::string out = "{";
  out += stateName(c.state);
  out += ' ';
  out += delimName(c.delim);
  out += ' ';
  out += urlPartName(c.urlPart);
  out += ' ';
  out += jsCtxName(c.jsCtx);
  out += ' ';
  out += attrName(c.attr);
  out += ' ';
  out += elementName(c.element);
  out += '}';
  return out;
}

// The escaper keys its maps by this name, so two different start contexts must not share one.
// Fields at their default are left out without ambiguity, since the prefix of each part (delim,
// urlPart, attr and so on) tells which field it belongs to.
std::string Mangle(const Context &c, std::string_view name) {
  // The plain name is what Engine::entry looks up for pages and layouts, which start in HTML text.
  if (c.Same(Context{}))
    return std::string(name);
  std::string s(name);
  s += "$htmltemplate_";
  s += stateName(c.state);
  if (c.delim != Delim::kNone) {
    s += '_';
    s += delimName(c.delim);
  }
  if (c.urlPart != URLPart::kNone) {
    s += '_';
    s += urlPartName(c.urlPart);
  }
  // JSCtx has no kNone; kRegexp is the default that goes unmentioned.
  if (c.jsCtx != JSCtx::kRegexp) {
    s += '_';
    s += jsCtxName(c.jsCtx);
  }
  if (c.attr != Attr::kNone) {
    s += '_';
    s += attrName(c.attr);
  }
  if (c.element != Element::kNone) {
    s += '_';
    s += elementName(c.element);
  }
  return s;
}

} // namespace tmpl
