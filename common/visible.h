// Text from other processes made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

/// Returns `text` with everything that could drive a terminal, or hide or
/// reorder what a reader sees, shown as an escape:
/// - "\xNN" for each byte of a C0 control other than tab (newline included),
///   of DEL, of a C1 control (U+0080 to U+009F) and of a byte that is not
///   part of well-formed UTF-8;
/// - "\uNNNN" for a character that shows as nothing or as mere space: a
///   format character (general category Cf: the bidirectional embeddings,
///   overrides and isolates, U+200B to U+200F, U+FEFF and the like), any
///   other default ignorable code point (the variation selectors, U+034F,
///   the Hangul fillers), every space but U+0020 (Zs: U+00A0, U+2003,
///   U+3000...), the separators U+2028 and U+2029, and a code point that is
///   not assigned; "\UNNNNNNNN" for one above U+FFFF (U+E0001, U+E0100);
///   the hex digits are lowercase.
/// Printable ASCII, tab and all other well-formed UTF-8 stay as they are.
std::string visible(std::string_view text);
