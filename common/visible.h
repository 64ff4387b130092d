// Text from other processes made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

/// `text` with whatever could drive a terminal, or hide or reorder what a reader
/// sees, escaped in lowercase hex: "\xNN" for each byte of a control but tab
/// (C0, DEL, C1) and of malformed UTF-8; "\uNNNN", or "\UNNNNNNNN" above U+FFFF,
/// for a character that shows as nothing or as mere space (Cf, other default
/// ignorables, every space but U+0020, U+2028, U+2029) or is unassigned.
std::string visible(std::string_view text);
