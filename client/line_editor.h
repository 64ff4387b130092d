// Line editing at a terminal, through libedit's readline interface: the line
// at a prompt is edited in place, earlier command lines come back from a
// history kept in a file, and Tab completes the command words.
#pragma once

#include <termios.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/line_reader.h"

/// Whether lines are to be edited: standard input and output are terminals,
/// TERM names one that the terminal database knows, but "dumb", and it
/// echoes (on one that does not, libedit would read plain lines).
bool lineEditingFits();

/// QZ_HISTFILE when set (empty: none), else .qz_history in the home
/// directory; empty for none.
std::string historyFileName();

/// Waits for the rest of a key: true once standard input can be read, false
/// when something else ends the wait (the caller acts on it afterwards).
using KeyWait = std::function<bool()>;

/// The line editor of standard input and output, which must be terminals;
/// libedit has one per process. The terminal is the editor's only from
/// begin() to the line's end or abandon(); at any other time it has the
/// modes it had when the editor was made, but for hush()'s echo.
///
/// Standard input is read only in feed(), a key at a time, when the caller's
/// wait says so. The rest of a key (an escape sequence, a character of
/// several bytes, a Ctrl-R search) is read there, each byte after `KeyWait`;
/// when that wait ends first, a search is left as Ctrl-G leaves it.
class LineEditor {
 public:
  enum class Line {
    Name,     ///< no history, no completion; never kept
    Command,  ///< Up and Ctrl-R recall the history, Tab completes the words
  };

  /// Text is UTF-8 (the locale's, or C.UTF-8) and Tab completes `words` at
  /// the start of a command line. The history is read from `historyFile`
  /// (none when empty) at the first command line, each command line is added
  /// to it as it ends, and the editor's end trims it to its last 1000 lines.
  /// A history file that fails costs one diagnostic and is used no more.
  LineEditor(std::vector<std::string> words, std::string historyFile);
  ~LineEditor();  ///< gives the terminal back
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  /// Shows `prompt` and takes the terminal for a line of kind `line`. A
  /// command line is kept unless blank or the same as the one before.
  void begin(const char* prompt, Line line);

  /// Reads and acts on one key that standard input holds. Once the line has
  /// ended: the line as LineReader::next gives it, or End for Ctrl-D on an
  /// empty line or a terminal gone, with the terminal given back. Nothing
  /// while the line goes on.
  std::optional<LineReader::Line> feed(size_t max, const KeyWait& wait);

  /// Drops the line, sent nowhere: the prompt and the line are wiped, so
  /// that what comes next starts where the prompt did, and the terminal is
  /// given back.
  void abandon();

  /// Gives the terminal back for a while (a stop), keeping the line.
  void release();
  /// Takes it again after release(), and shows the prompt and the line anew.
  void retake();
  void resize();  ///< the terminal has a new size
  bool editing() const { return editing_; }
  /// Until the next prompt or release(), typing is not echoed: the next
  /// prompt shows it, once. For the waits between two prompts.
  void hush();

 private:
  LineReader::Line endLine(size_t max);
  void giveTerminalBack();
  void remember(const std::string& line);
  void loadHistory();
  void historyTrouble(const char* doing, const std::string& why);
  void wipeLine();
  void wipe(size_t before);

  termios modes_{};  // the terminal's modes when the editor was made
  std::vector<std::string> words_;
  std::string historyFile_;  // where the history is kept; empty once it is not
  bool historyRead_ = false;
  bool appended_ = false;  // lines of this editor's have been added to the file
  std::string prompt_;
  Line line_ = Line::Command;
  bool editing_ = false;  // between begin() and the line's end
};
