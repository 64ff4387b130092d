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

/// Whether the lines typed at the client are to be edited: standard input
/// and standard output are terminals, TERM names a terminal other than
/// "dumb" that the terminal database knows, and the terminal echoes what is
/// typed (on one that does not, libedit edits nothing and reads plain lines).
bool lineEditingFits();

/// The file that the history is kept in: QZ_HISTFILE when it is set, where
/// an empty value means none; otherwise .qz_history in the home directory
/// ($HOME, or the user's entry in the password database). Empty for none.
std::string historyFileName();

/// Waits until standard input can be read, for the rest of a key: true then,
/// false when something else ends the wait (the caller acts on it later).
using KeyWait = std::function<bool()>;

/// The line editor of standard input and output, which must be terminals.
/// libedit keeps one editor per process, so there is at most one of these.
///
/// The terminal is the editor's only while a prompt waits for its line
/// (between begin() and the line's end, or abandon()); at every other time,
/// and once the editor is gone, it has exactly the modes that it had when
/// the editor was made, but for the echo that hush() turns off.
///
/// The editor reads standard input only in feed(), one key at a time, so
/// the caller's own wait (poll) decides when. A key that needs more bytes
/// (an escape sequence, a character of several bytes, a search typed after
/// Ctrl-R) is read to its end inside feed(), where the wait for each byte
/// ends as soon as `KeyWait` says: a search is then left as Ctrl-G leaves
/// it, with the line where it was, and so is a failing search at one Ctrl-G.
class LineEditor {
 public:
  /// What a line is for.
  enum class Line {
    Name,     ///< no history, no completion; never kept
    Command,  ///< Up and Ctrl-R recall the history, Tab completes the words
  };

  /// Sets up libedit: UTF-8 text as characters (in the locale the process
  /// started in, or C.UTF-8 where that one's character set is another) and
  /// Tab completing `words` at the start of a command line. The history is
  /// read from `historyFile` (none when empty) when the first command line
  /// begins, and each command line is added to it as it ends; the editor's
  /// end trims the file to its last 1000 lines (HistoryFile). A history file
  /// that cannot be read or written costs one diagnostic, and nothing is
  /// saved in it from then on.
  LineEditor(std::vector<std::string> words, std::string historyFile);
  ~LineEditor();  ///< gives the terminal back
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  /// Shows `prompt` and takes the terminal for a line of kind `line` typed
  /// after it. A command line goes into the history once it is ended, unless
  /// it is blank or just like the line before it.
  void begin(const char* prompt, Line line);

  /// Reads one key that standard input holds (call it when poll says that
  /// it can be read) and acts on it. Once Enter has ended the line: the line
  /// as LineReader::next gives it (Text with its newline, TooLong for more
  /// than `max` bytes); End for Ctrl-D on an empty line or when the terminal
  /// has gone; and the terminal given back. Nothing while the line goes on,
  /// and when `wait` ended the wait for a key.
  std::optional<LineReader::Line> feed(size_t max, const KeyWait& wait);

  /// Drops the line being typed, sent nowhere: the prompt and the line are
  /// wiped from the screen, so that what is printed next starts where the
  /// prompt began, and the terminal is given back. The editor edits no
  /// line after this.
  void abandon();

  /// Gives the terminal back for a while (a stop, say), keeping the line.
  void release();

  /// Takes the terminal again after release() and shows the prompt and the
  /// line anew, on the line where the cursor is.
  void retake();

  /// The terminal has changed its size.
  void resize();

  /// Whether a line is being edited: between begin() and the line's end.
  bool editing() const { return editing_; }

  /// Until the next prompt, or release(), what is typed is not echoed by
  /// the terminal: the next prompt shows it, once. For the waits between
  /// two prompts.
  void hush();

 private:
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
