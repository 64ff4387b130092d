// Diagnostics: one line each on standard error, opening with the program's name.
#pragma once

/// Sets the name that opens every line, first thing in main; until then "qz".
void setDiagProgram(const char* name);

/// Prints "<program>: " and the text on standard error, after flushing stdout.
[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);
