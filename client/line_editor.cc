#include "client/line_editor.h"

// libedit's readline interface, declared in C.
#include <editline/readline.h>
#include <errno.h>
#include <langinfo.h>
#include <poll.h>
#include <pwd.h>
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

#include "client/history_file.h"
#include "client/terminal_db.h"
#include "common/diag.h"
#include "common/fd.h"

namespace {

constexpr int kHistoryLines = 1000;

// Set by the line handler inside rl_callback_read_char: the line, malloc'd
// and ours to free, or null for the end of input.
struct EndedLine {
  bool ended = false;
  char* text = nullptr;
};
EndedLine endedLine;

void onLine(char* text) {
  endedLine = {true, text};
  rl_callback_handler_remove();  // begin() shows the next prompt
}

// For libedit's callbacks, which are plain functions.
const std::vector<std::string>* completionWords = nullptr;
bool completing = false;

// The next command word that begins with `text` (from the first when
// `state` is 0), malloc'd for libedit to free.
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

// Completes only the first word, from the command words (libedit's default
// is file names). `start` counts characters: spaces are as many bytes.
char** complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;
  if (!completing) return nullptr;
  const std::string_view line(rl_line_buffer != nullptr ? rl_line_buffer : "");
  const std::string_view before = line.substr(0, static_cast<size_t>(start));
  if (!isBlank(before)) return nullptr;
  return rl_completion_matches(text, nextWord);
}

// Leaves a Ctrl-R search with the line as it was. In a failing search it
// only goes back to the last pattern found, and a second one leaves.
constexpr int kCtrlG = 0x07;

// The most Ctrl-G that a key being left is given; then -1, which libedit
// would take for the end of the line.
constexpr int kLeavingKeys = 4;

// The character that the first `*held` of `bytes` make, if any. Bytes that
// are no character are dropped, as libedit drops them.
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

// What readKey knows of the rl_callback_read_char call that it serves.
struct KeyRead {
  const KeyWait* wait = nullptr;
  int keys = 0;          // the characters given to libedit in this call
  int lastKey = 0;       // the last of them
  bool leaving = false;  // the key is being left: each read gives Ctrl-G
  int leavingKeys = 0;
  bool probing = false;  // libedit is asked only for a key it holds back
};
KeyRead keyRead;

// POLLHUP too: the read then tells.
bool inputReady() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

int leaveTheKey() {
  keyRead.leaving = true;
  keyRead.leavingKeys = kLeavingKeys - 1;
  return kCtrlG;
}

// libedit's reader of keys: the next character, or -1 for none. The first
// byte is not waited for (the caller's poll said it was there). Where the
// rest of a key does not come, or is Ctrl-G, Ctrl-G for as long as libedit
// reads on: a search is left, failing or not.
int readKey(FILE*) {
  if (keyRead.probing) return -1;
  if (keyRead.leaving) return keyRead.leavingKeys-- > 0 ? kCtrlG : -1;
  const bool rest = keyRead.keys > 0;  // libedit waits for the rest of a key
  char bytes[MB_LEN_MAX];
  size_t held = 0;
  for (;;) {
    const bool first = !rest && held == 0;
    if (first ? !inputReady() : !(*keyRead.wait)()) return rest ? leaveTheKey() : -1;
    const ssize_t got = ::read(STDIN_FILENO, bytes + held, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return rest ? leaveTheKey() : -1;  // the end of input, or an error
    ++held;
    if (const std::optional<int> c = characterOf(bytes, &held)) {
      ++keyRead.keys;
      keyRead.lastKey = *c;
      if (rest && *c == kCtrlG) (void)leaveTheKey();  // the Ctrl-G typed comes first
      return *c;
    }
  }
}

// Whether libedit may hold back the last of several keys: one that ends a
// search (Enter, Ctrl-A ...) acts only at the next key read. Escape, Ctrl-V
// and Ctrl-X would begin a longer key, and wait for the next one typed.
bool mayHoldAKey() {
  constexpr int kEscape = 0x1b;
  constexpr int kCtrlV = 0x16;
  constexpr int kCtrlX = 0x18;
  const int last = keyRead.lastKey;
  return keyRead.keys > 1 && !keyRead.leaving && last != kEscape && last != kCtrlV &&
         last != kCtrlX;
}

// The locale's character type where it is UTF-8, else C.UTF-8; where that
// is missing, text is edited byte by byte.
void useUtf8() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return;
  }
  (void)std::setlocale(LC_CTYPE, "C.UTF-8");
}

// A terminal that has hung up: the key that poll announced was its end.
bool inputGone() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The columns that libedit shows `text` in: a control character as ^X.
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
  if (!terminalKnown(term)) return false;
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
  // Before libedit looks at the terminal: these are what is given back.
  (void)::tcgetattr(STDIN_FILENO, &modes_);  // lineEditingFits() has read them already
  useUtf8();
  completionWords = &words_;
  // libedit's handlers would send each signal to the whole process group.
  rl_catch_signals = 0;
  rl_readline_name = "qz";
  rl_attempted_completion_function = complete;
  rl_getc_function = readKey;
  (void)rl_initialize();  // fails only for want of memory, and then edits nothing
  stifle_history(kHistoryLines);
  giveTerminalBack();
}

LineEditor::~LineEditor() {
  if (std::exchange(editing_, false)) rl_callback_handler_remove();
  giveTerminalBack();
  completionWords = nullptr;
  if (!appended_ || historyFile_.empty()) return;
  // Other clients may have added lines since: the file keeps the newest.
  HistoryFile file(historyFile_, HistoryFile::Use::Rewrite);
  if (!file.trouble().empty() || (file.exists() && !file.trim(kHistoryLines))) {
    diag("cannot trim %s: %s", historyFile_.c_str(), file.trouble().c_str());
  }
}

void LineEditor::begin(const char* prompt, Line line) {
  if (line == Line::Command && !historyRead_) loadHistory();
  prompt_ = prompt;
  line_ = line;
  completing = line == Line::Command;
  editing_ = true;
  rl_callback_handler_install(prompt, onLine);
}

std::optional<LineReader::Line> LineEditor::feed(size_t max, const KeyWait& wait) {
  endedLine = {};
  keyRead = {.wait = &wait};
  rl_callback_read_char();
  if (!endedLine.ended && mayHoldAKey()) {
    keyRead.probing = true;  // libedit acts on the key it holds back, and reads none
    rl_callback_read_char();
  }
  keyRead = {};
  if (!endedLine.ended) {
    if (!inputGone()) return std::nullopt;
    rl_callback_handler_remove();
  }
  editing_ = false;
  return endLine(max);
}

LineReader::Line LineEditor::endLine(size_t max) {
  // On Ctrl-D, libedit shows "^D" after the prompt: the prompt is shown again without it.
  if (endedLine.ended && endedLine.text == nullptr) {
    wipe(columnsOf(prompt_) + columnsOf("^D"));
    std::fputs(prompt_.c_str(), stdout);
  }
  const std::unique_ptr<char, decltype(&std::free)> owned(std::exchange(endedLine.text, nullptr),
                                                          std::free);
  if (owned == nullptr) {
    giveTerminalBack();
    return {LineReader::Line::Kind::End, {}};
  }
  hush();
  std::string line(owned.get());
  remember(line);
  if (line.size() > max) return {LineReader::Line::Kind::TooLong, {}};
  line += '\n';
  return {LineReader::Line::Kind::Text, std::move(line)};
}

void LineEditor::abandon() {
  if (!std::exchange(editing_, false)) return;
  wipeLine();
  rl_callback_handler_remove();
  giveTerminalBack();
}

void LineEditor::release() {
  if (editing_) rl_deprep_terminal();
  giveTerminalBack();
}

void LineEditor::retake() {
  if (!editing_) return;
  rl_prep_terminal(0);
  rl_forced_update_display();
}

void LineEditor::resize() { rl_resize_terminal(); }

void LineEditor::hush() {
  if (editing_) return;
  termios quiet = modes_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  (void)retryOnEintr([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet); });
}

void LineEditor::giveTerminalBack() {
  // A terminal that has gone takes no modes, and needs none.
  (void)retryOnEintr([&] { return ::tcsetattr(STDIN_FILENO, TCSADRAIN, &modes_); });
}

// Each line goes into the file as it ends, so that a client killed loses
// none, and the lines of other clients that share the file stay.
void LineEditor::remember(const std::string& line) {
  if (line_ != Line::Command || isBlank(line) || newestLine() == line) return;
  (void)add_history(line.c_str());  // fails only for want of memory: the line is not kept
  if (historyFile_.empty()) return;
  HistoryFile file(historyFile_, HistoryFile::Use::Append);
  if (!file.trouble().empty() || !file.append(line)) {
    historyTrouble("write", file.trouble());
    return;
  }
  appended_ = true;
}

// Under a shared lock, so that no client's trimming is seen half done.
void LineEditor::loadHistory() {
  historyRead_ = true;
  if (historyFile_.empty()) return;
  const HistoryFile file(historyFile_, HistoryFile::Use::Read);
  if (!file.trouble().empty()) {
    historyTrouble("read", file.trouble());
    return;
  }
  if (!file.exists() || file.size() == 0)
    return;  // nothing saved yet; libedit refuses an empty file
  const int error = read_history(historyFile_.c_str());
  if (error == 0) return;
  historyTrouble("read", error == EINVAL ? "not a history file" : std::strerror(error));
}

void LineEditor::historyTrouble(const char* doing, const std::string& why) {
  diag("cannot %s %s: %s; the history is not saved", doing, historyFile_.c_str(), why.c_str());
  historyFile_.clear();
}

// libedit itself cannot be made to redraw without a key.
void LineEditor::wipeLine() {
  const std::string_view line(rl_line_buffer != nullptr ? rl_line_buffer : "");
  const size_t point = std::min(static_cast<size_t>(std::max(rl_point, 0)), line.size());
  wipe(columnsOf(prompt_) + columnsOf(line.substr(0, point)));
}

// Wipes the `before` columns shown before the cursor, and all after it, with
// ANSI controls, which every terminal but "dumb" has: up the rows that those
// columns fill (libedit goes to the next row once one is full), to its start,
// and clear to the end of the screen.
void LineEditor::wipe(size_t before) {
  int rows = 0;
  int columns = 0;
  rl_get_screen_size(&rows, &columns);
  const size_t up = columns > 0 ? before / static_cast<size_t>(columns) : 0;
  std::fputc('\r', stdout);
  if (up > 0) std::fprintf(stdout, "\033[%zuA", up);
  std::fputs("\033[J", stdout);
}
