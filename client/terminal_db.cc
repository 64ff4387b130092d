// Apart: the terminal database's header defines macros (columns, lines).
#include "client/terminal_db.h"

#include <term.h>

bool terminalKnown(const char* term) {
  // ncurses keeps the entry itself. Unlike libedit's look-up, this one
  // prints nothing.
  char entry[4096];
  return ::tgetent(entry, term) == 1;
}
