// Text from other processes made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

/// Returns `text` with every byte that could drive a terminal shown as a
/// "\xNN" escape: C0 controls (tab and newline included), DEL, the C1
/// controls U+0080 to U+009F, and bytes that are not valid UTF-8. Printable
/// ASCII and well-formed UTF-8 stay as they are.
std::string visible(std::string_view text);
