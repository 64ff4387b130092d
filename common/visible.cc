#include "common/visible.h"

#include <utf8proc.h>

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII and tab, which pass as they are.
bool plain(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out += kHex[(value >> shift) & 0xF];
}

// Characters that a terminal shows as nothing or as mere space, so that
// names that differ only in them look alike, or that change the order or the
// lines in which the text around them is shown. utf8proc flags the default
// ignorable code points that are assigned; those not assigned yet are among
// the unassigned, which no terminal can be trusted to show.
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

}  // namespace

std::string visible(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const size_t size = text.size();
  std::string out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    // Runs of plain ASCII, the usual text, are copied whole.
    size_t end = i;
    while (end < size && plain(bytes[end])) ++end;
    out.append(text, i, end - i);
    if ((i = end) == size) break;

    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t len =
        bytes[i] >= 0x80 ? utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(size - i), &c)
                         : 1;
    if (len <= 0 || c < 0xA0) {
      // A control, or a byte that begins no well-formed sequence: this byte
      // alone is escaped, and the next one is looked at afresh.
      out += "\\x";
      appendHex(&out, bytes[i], 2);
      ++i;
      continue;
    }
    if (invisible(c)) {
      out += c > 0xFFFF ? "\\U" : "\\u";
      appendHex(&out, static_cast<uint32_t>(c), c > 0xFFFF ? 8 : 4);
    } else {
      out.append(text, i, static_cast<size_t>(len));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}
