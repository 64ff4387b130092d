// Apart from the rest: the terminal database's header defines, as macros,
// names that other code uses (columns, lines).
#include "client/terminal_db.h"

#include <term.h>

bool terminalKnown(const char* term) {
  // Where a termcap library would put the entry; ncurses keeps its own. The
  // look-up prints nothing, where libedit's own would say on standard error
  // that it uses a dumb terminal.
  char entry[4096];
  return ::tgetent(entry, term) == 1;
}
