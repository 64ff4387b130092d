// Diagnostics: one line on standard error per event, opening with the
// program's name, as err(3) does. Standard output holds the system's own
// console texts; diagnostics never mix into it.
#pragma once

/// Sets the name that opens every diagnostic line. Call it once, first thing
/// in main; until then lines open with "qz".
void setDiagProgram(const char* name);

/// Prints "<program>: " and the formatted text on standard error, after the
/// pending standard output so that the two keep their order on one terminal.
[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);
