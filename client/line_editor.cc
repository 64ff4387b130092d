#include "client/line_editor.h"

// libedit's readline interface, declared in C.
#include <editline/readline.h>
#include <errno.h>
#include <langinfo.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string_view>
#include <utility>

#include "common/diag.h"
#include "common/file_kind.h"
#include "common/signals.h"

namespace {

constexpr int kHistoryLines = 1000;

// libedit calls the line handler from inside rl_callback_read_char, with the
// line (malloc'd, ours to free) or null for the end of input.
struct EndedLine {
  bool ended = false;
  char* text = nullptr;
};
EndedLine endedLine;

void onLine(char* text) {
  endedLine = {true, text};
  // libedit shows nothing more for this prompt; begin() shows the next one.
  rl_callback_handler_remove();
}

// The words that Tab completes; libedit's callbacks are plain functions.
const std::vector<std::string>* completionWords = nullptr;

// libedit's generator of completions: the next word that begins with `text`,
// from the first one when `state` is 0, malloc'd for libedit to free.
char* nextWord(const char* text, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  const std::string_view prefix(text);
  while (next < completionWords->size()) {
    const std::string& word = (*completionWords)[next++];
    if (word.starts_with(prefix)) return ::strdup(word.c_str());
  }
  return nullptr;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// Completes the first word of a line, after spaces only, from the command
// words, and nothing else (libedit's default would be file names). `start`
// counts characters, but a run of spaces is as long in bytes.
char** complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;
  const std::string_view line(rl_line_buffer != nullptr ? rl_line_buffer : "");
  const std::string_view before = line.substr(0, static_cast<size_t>(start));
  if (!isBlank(before)) return nullptr;
  return rl_completion_matches(text, nextWord);
}

// The key that a signal makes of a key that it cuts short: Ctrl-G, which
// leaves a search (Ctrl-R) as the line was before it, with the line on the
// screen where it was, and is bound to nothing else. libedit itself would
// take the cut for the end of input: it would show "^D" in the search and
// move the cursor below it, so that the line could not be wiped.
constexpr int kCutShort = 0x07;

// The character that the first `*held` of `bytes` make, if they make one.
// Bytes that are no character are dropped, as libedit drops them; the byte
// that cuts a sequence short may begin the next one.
std::optional<int> characterOf(char* bytes, size_t* held) {
  for (;;) {
    std::mbstate_t state{};
    wchar_t c = 0;
    const size_t length = std::mbrtowc(&c, bytes, *held, &state);
    if (length <= *held) return static_cast<int>(c);  // a character, or NUL
    if (length == static_cast<size_t>(-2) && *held < MB_LEN_MAX) return std::nullopt;
    if (*held == 1) {
      *held = 0;
      return std::nullopt;
    }
    bytes[0] = bytes[*held - 1];
    *held = 1;
  }
}

// Whether a signal has cut a key short since feed() began.
bool cutShort = false;

// Waits until standard input has something to read, or has hung up: true
// then, false with errno EINTR when a signal came first. A signal whose
// handler ran while libedit was busy between two reads has poked the signal
// pipe, so it cuts the wait short as one that comes during the wait does: a
// read that blocked would not see it until the next key.
bool awaitKey() {
  pollfd waits[] = {{STDIN_FILENO, POLLIN, 0}, {signalPipeFd(), POLLIN, 0}};
  const int ready = ::poll(waits, 2, -1);
  if (ready > 0 && waits[0].revents != 0) return true;
  if (ready < 0 && errno != EINTR) return true;  // the read tells what is wrong
  errno = EINTR;
  return false;
}

// libedit's reader of keys: the next character of standard input,
// kCutShort when a signal comes before it, and -1 at the end of input, on
// an error, and when libedit reads on after kCutShort (after Escape, say,
// which makes it a key of two).
int readKey(FILE*) {
  if (cutShort) return -1;
  char bytes[MB_LEN_MAX];
  size_t held = 0;
  for (;;) {
    const ssize_t got = awaitKey() ? ::read(STDIN_FILENO, bytes + held, 1) : -1;
    if (got < 0 && errno == EINTR) {
      cutShort = true;
      return kCutShort;
    }
    if (got <= 0) return -1;
    ++held;
    if (const std::optional<int> c = characterOf(bytes, &held)) return *c;
  }
}

// Text is edited as UTF-8 characters: in the locale the process started in
// when its character set is UTF-8, otherwise in C.UTF-8. Only the character
// type category changes; where C.UTF-8 is missing, text is edited byte by
// byte.
void useUtf8() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return;
  }
  (void)std::setlocale(LC_CTYPE, "C.UTF-8");  // null where it is missing: see above
}

// Whether the terminal has gone (hung up): the key that poll announced was
// then the end of input.
bool inputGone() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Reads `file` into the history. False after saying why it cannot.
bool loadHistory(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;  // nothing saved yet
    diag("cannot read %s: %s; the history is not saved", file.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO would hold the client before its first prompt, until some
    // other process opened it; a device or a directory holds no history.
    diag("cannot read %s: it is %s, not a regular file; the history is not saved", file.c_str(),
         fileKind(st.st_mode, Language::English));
    return false;
  }
  if (st.st_size == 0) return true;  // libedit refuses an empty file
  const int error = read_history(file.c_str());
  if (error == 0) return true;
  // libedit says EINVAL for a file that does not begin as its history files do.
  diag("cannot read %s: %s; the history is not saved", file.c_str(),
       error == EINVAL ? "not a history file" : std::strerror(error));
  return false;
}

// The columns that `text` takes on the screen as libedit shows it: a
// control character as ^X, a wide character in two.
size_t columnsOf(std::string_view text) {
  std::mbstate_t state{};
  size_t columns = 0;
  while (!text.empty()) {
    wchar_t c = 0;
    size_t length = std::mbrtowc(&c, text.data(), text.size(), &state);
    if (length == 0 || length > text.size()) {  // a NUL, or a byte that is no character
      length = 1;
      state = {};
    }
    const int width = ::wcwidth(c);
    columns += width >= 0 ? static_cast<size_t>(width) : 2;
    text.remove_prefix(length);
  }
  return columns;
}

// The newest line of the history, or nothing.
std::optional<std::string_view> newestLine() {
  if (history_length <= 0) return std::nullopt;
  const HIST_ENTRY* entry = history_get(history_base + history_length - 1);
  if (entry == nullptr || entry->line == nullptr) return std::nullopt;
  return entry->line;
}

}  // namespace

bool lineEditingFits() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
  termios modes{};
  return ::tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
}

std::string historyFileName() {
  if (const char* named = std::getenv("QZ_HISTFILE")) return named;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr || *home == '\0') {
    diag("no home directory: the history is not saved");
    return {};
  }
  std::string file(home);
  if (!file.ends_with('/')) file += '/';
  return file + ".qz_history";
}

LineEditor::LineEditor(std::vector<std::string> words, std::string historyFile)
    : words_(std::move(words)), historyFile_(std::move(historyFile)) {
  // Before libedit looks at the terminal, so that what is given back is
  // what the user had.
  (void)::tcgetattr(STDIN_FILENO, &modes_);  // lineEditingFits() has read them already
  useUtf8();
  completionWords = &words_;
  // Signals are the client's own: libedit's handlers would restore its idea
  // of the terminal and send the signal to the whole process group.
  rl_catch_signals = 0;
  rl_readline_name = "qz";
  rl_attempted_completion_function = complete;
  rl_getc_function = readKey;
  (void)rl_initialize();  // it can only fail for want of memory, and then edits nothing
  stifle_history(kHistoryLines);
  if (!historyFile_.empty() && !loadHistory(historyFile_)) historyFile_.clear();
  giveTerminalBack();
}

LineEditor::~LineEditor() {
  if (std::exchange(editing_, false)) rl_callback_handler_remove();
  giveTerminalBack();
  completionWords = nullptr;
}

void LineEditor::begin(const char* prompt, bool remember) {
  prompt_ = prompt;
  remember_ = remember;
  editing_ = true;
  rl_callback_handler_install(prompt, onLine);
}

std::optional<LineReader::Line> LineEditor::feed(size_t max) {
  endedLine = {};
  cutShort = false;
  rl_callback_read_char();
  if (!endedLine.ended) {
    if (!inputGone()) return std::nullopt;
    rl_callback_handler_remove();
  }
  editing_ = false;
  // On Ctrl-D, libedit shows the key as "^D" after the prompt before it
  // ends the line: the prompt is shown again without it.
  if (endedLine.ended && endedLine.text == nullptr) {
    wipe(columnsOf(prompt_) + columnsOf("^D"));
    std::fputs(prompt_.c_str(), stdout);
  }
  giveTerminalBack();
  const std::unique_ptr<char, decltype(&std::free)> owned(std::exchange(endedLine.text, nullptr),
                                                          std::free);
  if (owned == nullptr) return LineReader::Line{LineReader::Line::Kind::End, {}};
  std::string line(owned.get());
  if (remember_) remember(line);
  if (line.size() > max) return LineReader::Line{LineReader::Line::Kind::TooLong, {}};
  line += '\n';
  return LineReader::Line{LineReader::Line::Kind::Text, std::move(line)};
}

void LineEditor::abandon() {
  if (!std::exchange(editing_, false)) return;
  wipeLine();
  rl_callback_handler_remove();
  giveTerminalBack();
}

void LineEditor::release() {
  if (!editing_) return;
  rl_deprep_terminal();
  giveTerminalBack();
}

void LineEditor::retake() {
  if (!editing_) return;
  rl_prep_terminal(0);
  rl_forced_update_display();
}

void LineEditor::resize() { rl_resize_terminal(); }

void LineEditor::giveTerminalBack() {
  // A terminal that has gone takes no modes, and needs none.
  while (::tcsetattr(STDIN_FILENO, TCSADRAIN, &modes_) != 0 && errno == EINTR) {
  }
}

// Blank lines, and a line just like the one before, are not kept. The file
// is written after every line, so that a client that is killed loses none.
void LineEditor::remember(const std::string& line) {
  if (isBlank(line) || newestLine() == line) return;
  (void)add_history(line.c_str());  // fails only for want of memory: the line is not kept
  if (historyFile_.empty()) return;
  if (const int error = write_history(historyFile_.c_str()); error != 0) {
    diag("cannot write %s: %s; the history is not saved", historyFile_.c_str(),
         std::strerror(error));
    historyFile_.clear();
  }
}

// Wipes the prompt and the line off the screen. libedit itself cannot be
// made to redraw without a key.
void LineEditor::wipeLine() {
  const std::string_view line(rl_line_buffer != nullptr ? rl_line_buffer : "");
  const size_t point = std::min(static_cast<size_t>(std::max(rl_point, 0)), line.size());
  wipe(columnsOf(prompt_) + columnsOf(line.substr(0, point)));
}

// Wipes the `before` columns of text shown before the cursor, and all after
// it, with the controls that every terminal but "dumb" has (ANSI): up as
// many rows as those columns fill (libedit moves the cursor to the next row
// as soon as one is full), to the start of that row, and clear to the end
// of the screen.
void LineEditor::wipe(size_t before) {
  int rows = 0;
  int columns = 0;
  rl_get_screen_size(&rows, &columns);
  const size_t up = columns > 0 ? before / static_cast<size_t>(columns) : 0;
  std::fputc('\r', stdout);
  if (up > 0) std::fprintf(stdout, "\033[%zuA", up);
  std::fputs("\033[J", stdout);
}
