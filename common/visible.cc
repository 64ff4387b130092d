#include "common/visible.h"

#include <utf8proc.h>

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool plain(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out += kHex[(value >> shift) & 0xF];
}

// Characters that show as nothing or as mere space, or that move the text
// around them. Unassigned code points are escaped too: no terminal can be
// trusted to show them, and they hold the default ignorables still to come.
bool invisible(utf8proc_int32_t c) {
  const utf8proc_property_t* property = utf8proc_get_property(c);
  switch (property->category) {
    case UTF8PROC_CATEGORY_CF:  // format characters
    case UTF8PROC_CATEGORY_ZS:  // spaces; U+0020 never comes here
    case UTF8PROC_CATEGORY_ZL:  // U+2028
    case UTF8PROC_CATEGORY_ZP:  // U+2029
    case UTF8PROC_CATEGORY_CN:  // unassigned, and the noncharacters
      return true;
    default:
      return property->ignorable;
  }
}

// Appends the character that begins at byte `i` of `text`, which is not
// plain, as it is or escaped, and returns how many bytes it took.
size_t appendCharacter(std::string* out, std::string_view text, size_t i) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + i;
  const auto rest = static_cast<utf8proc_ssize_t>(text.size() - i);
  utf8proc_int32_t c = -1;
  const utf8proc_ssize_t len = bytes[0] >= 0x80 ? utf8proc_iterate(bytes, rest, &c) : 1;
  if (len <= 0 || c < 0xA0) {
    // A control, or a byte that begins no well-formed sequence: escaped alone.
    *out += "\\x";
    appendHex(out, bytes[0], 2);
    return 1;
  }
  if (invisible(c)) {
    *out += c > 0xFFFF ? "\\U" : "\\u";
    appendHex(out, static_cast<uint32_t>(c), c > 0xFFFF ? 8 : 4);
  } else {
    out->append(text, i, static_cast<size_t>(len));
  }
  return static_cast<size_t>(len);
}

}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain ASCII, the usual text, are copied whole.
    size_t end = i;
    while (end < text.size() && plain(static_cast<uint8_t>(text[end]))) ++end;
    out.append(text, i, end - i);
    i = end;
    if (i < text.size()) i += appendCharacter(&out, text, i);
  }
  return out;
}
