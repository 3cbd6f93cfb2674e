// The configurator's full-screen terminal on ncursesw: raw keys with a short Escape delay
// (Esc is the cancel key and must not lag), bracketed paste, redraws on a window change,
// UTF-8 box glyphs, the standard 16 colours.
#include <clocale>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "configure_input.hpp"
#include "configure_run.hpp"
#include "configure_screen.hpp"

// Last: its function-like macros (timeout, move, erase) would rewrite the headers above.
#include <ncursesw/curses.h>

namespace corvat::proxy::configure {

namespace {

// How long a lone Escape waits for the rest of an escape sequence: long enough for a local
// or SSH terminal to deliver an arrow key's bytes together, short enough to feel instant.
constexpr int terminal_escape_delay_ms = 25;

std::terminate_handler terminal_previous_hook = nullptr;
bool terminal_hook_installed = false;
bool terminal_active = false;

// Restores the terminal before a fatal error is reported, so the report is readable and
// the operator's shell is usable afterwards.
[[noreturn]] void restore_hook() {
  if (terminal_active) {
    endwin();
    terminal_active = false;
  }
  if (terminal_previous_hook) terminal_previous_hook();
  std::abort();
}

// Box glyphs and typed names are UTF-8; a C locale would make curses print them as bytes.
// Only the character type is taken from the environment: number formats stay "C", so the
// file written afterwards reads the same everywhere.
void terminal_use_utf8() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// A window change is announced by SIGWINCH. Curses' own handler restarts the blocked read,
// so the new size would only be seen after the next key: the handler here wakes the wait
// for input through a pipe instead.
int terminal_winch_pipe[2] = {-1, -1};
struct sigaction terminal_previous_winch {};

void terminal_on_winch(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(terminal_winch_pipe[1], &byte, 1);
  errno = saved;
}

bool terminal_watch_winch() {
  if (terminal_winch_pipe[0] < 0 && ::pipe2(terminal_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = terminal_on_winch;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGWINCH, &action, &terminal_previous_winch) == 0;
}

void terminal_unwatch_winch() { sigaction(SIGWINCH, &terminal_previous_winch, nullptr); }

void terminal_drain_winch() {
  char bytes[64];
  while (::read(terminal_winch_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Brings curses to the terminal's present size; true when it changed.
bool terminal_follow_size() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
  if (size.ws_row == LINES && size.ws_col == COLS) return false;
  resizeterm(size.ws_row, size.ws_col);
  return true;
}

void terminal_write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

wchar_t terminal_decode(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto n = text.size();
  if (n == 0) return L' ';
  if (p[0] < 0x80 || n == 1) return static_cast<wchar_t>(p[0] < 0x80 ? p[0] : 0xFFFD);
  const int extra = p[0] >= 0xF0 ? 3 : p[0] >= 0xE0 ? 2 : 1;
  char32_t c = p[0] & (0x3F >> extra);
  for (int i = 1; i <= extra && static_cast<std::size_t>(i) < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return static_cast<wchar_t>(c);
}

class CursesTerminal final : public Terminal {
 public:
  ~CursesTerminal() override { leave(); }

  std::expected<void, std::string> enter() override {
    terminal_use_utf8();
    if (!terminal_hook_installed) {
      terminal_previous_hook = std::set_terminate(restore_hook);
      terminal_hook_installed = true;
    }
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
      const char* term = std::getenv("TERM");
      return std::unexpected(fmt::format("cannot drive the terminal type {}", term ? term : "(TERM unset)"));
    }
    set_term(screen_);
    terminal_active = true;
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(terminal_escape_delay_ms);
    curs_set(0);
    watching_winch_ = terminal_watch_winch();
    terminal_write(paste_mode_on);
    pairs_.clear();
    colours_ = has_colors() && start_color() == OK;
    if (colours_) use_default_colors();
    return {};
  }

  std::expected<void, std::string> draw(const FormState& form) override {
    terminal_follow_size();
    int height = 0;
    int width = 0;
    getmaxyx(stdscr, height, width);
    const auto grid = layout(frame(form), static_cast<std::size_t>(std::max(width, 0)),
                             static_cast<std::size_t>(std::max(height, 0)));
    erase();
    for (std::size_t r = 0; r < grid.height; ++r) {
      for (std::size_t c = 0; c < grid.width; ++c) put(r, c, grid.cells[r][c]);
    }
    if (refresh() == ERR) return std::unexpected(std::string("the screen could not be updated"));
    return {};
  }

  std::expected<std::optional<Key>, std::string> read_key() override {
    // Curses may hold bytes it has read already; only when it has none is the wait its own.
    wint_t ch = 0;
    timeout(0);
    int rc = get_wch(&ch);
    timeout(-1);
    if (rc == ERR) {
      if (auto woken = wait_for_input(); !woken) return std::unexpected(woken.error());
      else if (!*woken) return std::nullopt;  // the window changed: draw again
      errno = 0;
      rc = get_wch(&ch);
      if (rc == ERR) {
        if (errno == EINTR) return std::nullopt;
        return std::unexpected(errno ? std::string(std::strerror(errno)) : std::string("no input"));
      }
    }
    if (rc == KEY_CODE_YES) return function_key(ch);
    if (ch == 27) return key_after_escape([](std::chrono::milliseconds wait) { return next_char(wait); });
    return character(ch);
  }

  void leave() override {
    if (!screen_) return;
    terminal_write(paste_mode_off);
    if (watching_winch_) terminal_unwatch_winch();
    watching_winch_ = false;
    if (endwin() == ERR) std::fputs("Failed to restore terminal: endwin failed\n", stderr);
    terminal_active = false;
    delscreen(screen_);
    screen_ = nullptr;
  }

 private:
  // Waits for a key or a window change: true for input, false for a change of size.
  std::expected<bool, std::string> wait_for_input() {
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {terminal_winch_pipe[0], POLLIN, 0}};
      const nfds_t count = watching_winch_ ? 2 : 1;
      const int ready = ::poll(fds, count, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;  // the pipe says whether it was the window
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (count == 2 && (fds[1].revents & POLLIN)) {
        terminal_drain_winch();
        terminal_follow_size();
        return false;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    }
  }

  // The next character within `wait`: what follows an Escape byte.
  static std::optional<char32_t> next_char(std::chrono::milliseconds wait) {
    wint_t ch = 0;
    timeout(static_cast<int>(wait.count()));
    const int rc = get_wch(&ch);
    timeout(-1);
    if (rc == ERR) return std::nullopt;
    if (rc == KEY_CODE_YES) return known_key;
    return static_cast<char32_t>(ch);
  }

  static std::optional<Key> function_key(wint_t code) {
    switch (code) {
      case KEY_UP: return Key{KeyCode::Up};
      case KEY_DOWN: return Key{KeyCode::Down};
      case KEY_LEFT: return Key{KeyCode::Left};
      case KEY_RIGHT: return Key{KeyCode::Right};
      case KEY_ENTER: return Key{KeyCode::Enter};
      case KEY_BACKSPACE: return Key{KeyCode::Backspace};
      case KEY_RESIZE: return std::nullopt;
      default: return Key{KeyCode::Other};
    }
  }

  static std::optional<Key> character(wint_t ch) {
    switch (ch) {
      case '\r':
      case '\n': return Key{KeyCode::Enter};
      case 8:
      case 127: return Key{KeyCode::Backspace};
      case '\t': return Key{KeyCode::Other};
      default: break;
    }
    // Raw mode hands Ctrl+letter over as its control code.
    if (ch >= 1 && ch <= 26) return Key{KeyCode::Char, static_cast<char32_t>(U'a' + ch - 1), true};
    if (ch < 32) return Key{KeyCode::Other};
    return Key{KeyCode::Char, static_cast<char32_t>(ch), false};
  }

  static short colour_number(Colour colour, bool& bold) {
    const bool sixteen = COLORS >= 16;
    switch (colour) {
      case Colour::Black: return COLOR_BLACK;
      case Colour::Red: return COLOR_RED;
      case Colour::Green: return COLOR_GREEN;
      case Colour::Yellow: return COLOR_YELLOW;
      case Colour::Cyan: return COLOR_CYAN;
      case Colour::Gray: return COLOR_WHITE;
      case Colour::DarkGray:
        if (sixteen) return COLOR_BLACK + 8;
        bold = true;
        return COLOR_BLACK;
      case Colour::LightYellow:
        if (sixteen) return COLOR_YELLOW + 8;
        bold = true;
        return COLOR_YELLOW;
    }
    return COLOR_WHITE;
  }

  void put(std::size_t r, std::size_t c, const Cell& cell) {
    attr_t attrs = cell.style.bold ? A_BOLD : A_NORMAL;
    short pair = 0;
    if (colours_ && (cell.style.fg || cell.style.bg)) {
      bool bright = false;
      const short fg = cell.style.fg ? colour_number(*cell.style.fg, bright) : -1;
      const short bg = cell.style.bg ? colour_number(*cell.style.bg, bright) : -1;
      if (bright) attrs |= A_BOLD;
      pair = pair_for(fg, bg);
    }
    const wchar_t text[2] = {terminal_decode(cell.text), L'\0'};
    cchar_t out;
    setcchar(&out, text, attrs, pair, nullptr);
    // The bottom-right cell cannot be written without scrolling and reports an error; it
    // is drawn all the same.
    mvadd_wch(static_cast<int>(r), static_cast<int>(c), &out);
  }

  short pair_for(short fg, short bg) {
    const auto key = std::pair(fg, bg);
    if (auto found = pairs_.find(key); found != pairs_.end()) return found->second;
    const auto number = static_cast<short>(pairs_.size() + 1);
    if (number >= COLOR_PAIRS) return 0;
    init_pair(number, fg, bg);
    pairs_.emplace(key, number);
    return number;
  }

  SCREEN* screen_ = nullptr;
  bool colours_ = false;
  bool watching_winch_ = false;
  std::map<std::pair<short, short>, short> pairs_;
};

}  // namespace

std::unique_ptr<Terminal> curses_terminal() { return std::make_unique<CursesTerminal>(); }

}  // namespace corvat::proxy::configure
