// The server's console: its own texts on standard output, diagnostics on
// standard error.
#pragma once

/// Prints one diagnostic line, "server: " and the formatted text, on
/// standard error, after the pending standard output so the two keep order.
[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);
