// The attribute table: which attributes hold URLs, scripts, styles or
// srcsets, which are unsafe to let a value name, and the name heuristics
// for the rest, as Go's html/template has them.
#include "platform/template/attributes.hpp"

namespace tmpl {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct NamedAttr {
  std::string_view name;
  AttrContent type;
};

// Attributes whose values are not plain text, and those that are unsafe to
// let a value name.
constexpr NamedAttr kAttrTypes[] = {
    {"accept-charset", AttrContent::kUnsafe},
    {"action", AttrContent::kURL},
    {"archive", AttrContent::kURL},
    {"async", AttrContent::kUnsafe},
    {"background", AttrContent::kURL},
    {"challenge", AttrContent::kUnsafe},
    {"charset", AttrContent::kUnsafe},
    {"cite", AttrContent::kURL},
    {"classid", AttrContent::kURL},
    {"codebase", AttrContent::kURL},
    {"content", AttrContent::kUnsafe},
    {"crossorigin", AttrContent::kUnsafe},
    {"data", AttrContent::kURL},
    {"defer", AttrContent::kUnsafe},
    {"enctype", AttrContent::kUnsafe},
    {"form", AttrContent::kUnsafe},
    {"formaction", AttrContent::kURL},
    {"formenctype", AttrContent::kUnsafe},
    {"formmethod", AttrContent::kUnsafe},
    {"formnovalidate", AttrContent::kUnsafe},
    {"href", AttrContent::kURL},
    {"http-equiv", AttrContent::kUnsafe},
    {"icon", AttrContent::kURL},
    {"keytype", AttrContent::kUnsafe},
    {"language", AttrContent::kUnsafe},
    {"longdesc", AttrContent::kURL},
    {"manifest", AttrContent::kURL},
    {"method", AttrContent::kUnsafe},
    {"novalidate", AttrContent::kUnsafe},
    {"pattern", AttrContent::kUnsafe},
    {"poster", AttrContent::kURL},
    {"profile", AttrContent::kURL},
    {"rel", AttrContent::kUnsafe},
    {"sandbox", AttrContent::kUnsafe},
    {"src", AttrContent::kURL},
    {"srcdoc", AttrContent::kHTML},
    {"srcset", AttrContent::kSrcset},
    {"style", AttrContent::kCSS},
    {"type", AttrContent::kUnsafe},
    {"usemap", AttrContent::kURL},
    {"value", AttrContent::kUnsafe},
    {"xmlns", AttrContent::kURL},
};

// Plain attributes known by name; listed so that the src/uri/url heuristic
// below does not touch them.
constexpr std::string_view kPlainAttrs[] = {
    "accept",
    "alt",
    "autocomplete",
    "autofocus",
    "autoplay",
    "border",
    "checked",
    "class",
    "cols",
    "colspan",
    "contenteditable",
    "contextmenu",
    "controls",
    "coords",
    "datetime",
    "default",
    "dir",
    "dirname",
    "disabled",
    "draggable",
    "dropzone",
    "for",
    "formtarget",
    "headers",
    "height",
    "hidden",
    "high",
    "hreflang",
    "id",
    "ismap",
    "kind",
    "label",
    "lang",
    "list",
    "loop",
    "low",
    "max",
    "maxlength",
    "media",
    "mediagroup",
    "min",
    "multiple",
    "name",
    "open",
    "optimum",
    "placeholder",
    "preload",
    "pubdate",
    "radiogroup",
    "readonly",
    "required",
    "reversed",
    "rows",
    "rowspan",
    "spellcheck",
    "scope",
    "scoped",
    "seamless",
    "selected",
    "shape",
    "size",
    "sizes",
    "span",
    "srclang",
    "start",
    "step",
    "tabindex",
    "target",
    "title",
    "width",
    "wrap",
};

} // namespace

AttrContent AttrType(std::string_view nameIn) {
  std::string_view name = nameIn;
  if (name.starts_with("data-")) {
    // Custom data attributes get the heuristics below on their own name.
    name.remove_prefix(5);
  } else if (const std::size_t colon = name.find(':'); colon != npos) {
    if (name.substr(0, colon) == "xmlns")
      return AttrContent::kURL;
    // svg:href and xlink:href are href.
    name = name.substr(colon + 1);
  }
  for (const NamedAttr &a : kAttrTypes)
    if (a.name == name)
      return a.type;
  for (std::string_view p : kPlainAttrs)
    if (p == name)
      return AttrContent::kPlain;
  // Event handlers, named or partial.
  if (name.starts_with("on"))
    return AttrContent::kJS;
  // Custom attributes that hold addresses tend to say so in their name.
  if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos)
    return AttrContent::kURL;
  return AttrContent::kPlain;
}

} // namespace tmpl
