// The console back end speaks the xterm dialect directly instead of going
// through ncurses, for four reasons:
// - ncurses decodes modified keys only where terminfo lists them; under
//   TERM=screen a Shift+Up reaches the program as ESC plus letters, and a
//   stray ESC here opens the Configuration dialog.
// - On 8-colour terminal types it offers no dark gray or bright white; the
//   bright SGR colours work on every current terminal and on tmux.
// - It ends the process by itself when it cannot start, bypassing the
//   program's own "TUI error: {}" report and its exit code.
// - It cannot be tested without a pseudo-terminal, while our decoder is a
//   pure function and the drawing goes through a headless back end.

#include "halvoran/tui/console.hpp"

#include "halvoran/tui/input.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "halvoran/thread_guard.hpp"

namespace halvoran::tui {

namespace {

constexpr std::string_view kRestoreAll = "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";
// When the alternate screen was never entered, leaving it would move the
// cursor to a position saved by someone else.
constexpr std::string_view kRestoreNoScreen = "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h";
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?2004h\x1b[?7l";

CoreError errno_error(int err) { return CoreError::from_io(std::error_code(err, std::system_category())); }

// What the signal handlers need. Plain data in static storage: it is never
// destroyed, and handlers only read it.
struct SignalState {
    volatile std::sig_atomic_t open;
    volatile std::sig_atomic_t raw;
    volatile std::sig_atomic_t screen;
    volatile std::sig_atomic_t touched;  // anything written that needs undoing
    int in_fd;
    int out_fd;
    int wake_fd;
    // Standard error as it was before the display took it, or -1.
    volatile std::sig_atomic_t saved_stderr;
    bool have_saved;
    termios saved;
};
SignalState g_state;
std::atomic<bool> g_console_open{false};

// Every signal whose default action ends the process, the faults among them:
// none may leave the shell in raw mode on the alternate screen. A file-size
// or CPU limit, a stray timer or user signal ends the program as surely as a
// crash. SIGKILL and SIGSTOP cannot be caught; SIGPIPE is the program's to
// ignore. The realtime signals follow at run time (SIGRTMIN is not a
// constant).
constexpr int kFixedFatalSignals[] = {
    SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL, SIGSYS,
    SIGTRAP, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPOLL,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
// Indexed by signal number.
struct sigaction g_old_fatal[NSIG];
bool g_fatal_installed[NSIG];
struct sigaction g_old_winch;
std::terminate_handler g_old_terminate = nullptr;
// A stack overflow leaves no stack for the handler; it runs on this one.
constexpr std::size_t kAltStackSize = 64 * 1024;
char* g_alt_stack = nullptr;
bool g_alt_stack_ours = false;

void write_all_raw(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Async-signal-safe: dup2, write and tcsetattr only. Standard error comes
// back first, so whatever is printed after the restore reaches the user.
void restore_terminal_state() noexcept {
    if (g_state.saved_stderr >= 0) ::dup2(g_state.saved_stderr, STDERR_FILENO);
    if (g_state.touched) {
        write_all_raw(g_state.out_fd, g_state.screen ? kRestoreAll : kRestoreNoScreen);
        g_state.touched = 0;
        g_state.screen = 0;
    }
    if (g_state.raw && g_state.have_saved) {
        ::tcsetattr(g_state.in_fd, TCSANOW, &g_state.saved);
        g_state.raw = 0;
    }
}

void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    if (g_state.open) restore_terminal_state();
    // Let the signal do what it would have done without us: sent again, it
    // is delivered as soon as this handler returns, before a faulting
    // instruction could run again, so the exit status and the core dump stay
    // what they would have been.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

void on_winch(int) {
    const int saved_errno = errno;
    if (g_state.open) {
        const char byte = 1;
        // A full pipe already holds a wake-up; losing this one is fine.
        (void)!::write(g_state.wake_fd, &byte, 1);
    }
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    if (g_state.open) restore_terminal_state();
    if (g_old_terminate) g_old_terminate();
    std::abort();
}

// For the thread that opened the console, which runs the display; a thread
// that already has one (a sanitiser sets its own) keeps it.
void install_alt_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    // Never freed: a signal may arrive at any time while the process runs.
    if (g_alt_stack == nullptr) g_alt_stack = new char[kAltStackSize];
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = kAltStackSize;
    g_alt_stack_ours = ::sigaltstack(&ss, nullptr) == 0;
}

void uninstall_alt_stack() {
    if (!g_alt_stack_ours) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    g_alt_stack_ours = false;
}

}  // namespace

std::vector<int> fatal_signals() {
    std::vector<int> out(std::begin(kFixedFatalSignals), std::end(kFixedFatalSignals));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
}

namespace {

void install_handlers() {
    install_alt_stack();
    const std::vector<int> fatal = fatal_signals();
    struct sigaction on_fatal {};
    on_fatal.sa_handler = on_fatal_signal;
    on_fatal.sa_flags = SA_ONSTACK;
    sigemptyset(&on_fatal.sa_mask);
    for (int s : fatal) sigaddset(&on_fatal.sa_mask, s);
    for (int s : fatal) {
        struct sigaction old {};
        ::sigaction(s, nullptr, &old);
        g_fatal_installed[s] = false;
        // An ignored signal stays ignored (nohup keeps SIGHUP away on purpose).
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &on_fatal, &g_old_fatal[s]);
        g_fatal_installed[s] = true;
    }
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // Other threads (network, database) should not see EINTR because of us.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &g_old_winch);
    g_old_terminate = std::set_terminate(on_terminate);
}

void uninstall_handlers() {
    for (int s = 1; s < NSIG; ++s)
        if (g_fatal_installed[s]) {
            ::sigaction(s, &g_old_fatal[s], nullptr);
            g_fatal_installed[s] = false;
        }
    ::sigaction(SIGWINCH, &g_old_winch, nullptr);
    std::set_terminate(g_old_terminate);
    g_old_terminate = nullptr;
    uninstall_alt_stack();
}

const char* fg_code(Color c) {
    switch (c) {
        case Color::Reset: return "39";
        case Color::Black: return "30";
        case Color::Red: return "31";
        case Color::Green: return "32";
        case Color::Yellow: return "33";
        case Color::Blue: return "34";
        case Color::Cyan: return "36";
        case Color::Gray: return "37";
        case Color::DarkGray: return "90";
        case Color::White: return "97";
    }
    return "39";
}

const char* bg_code(Color c) {
    switch (c) {
        case Color::Reset: return "49";
        case Color::Black: return "40";
        case Color::Red: return "41";
        case Color::Green: return "42";
        case Color::Yellow: return "43";
        case Color::Blue: return "44";
        case Color::Cyan: return "46";
        case Color::Gray: return "47";
        case Color::DarkGray: return "100";
        case Color::White: return "107";
    }
    return "49";
}

void append_sgr(std::string& out, const Style& s) {
    out += "\x1b[0";
    if (s.bold) out += ";1";
    if (s.foreground && *s.foreground != Color::Reset) {
        out += ';';
        out += fg_code(*s.foreground);
    }
    if (s.background && *s.background != Color::Reset) {
        out += ';';
        out += bg_code(*s.background);
    }
    out += 'm';
}

}  // namespace

std::string_view restore_sequence() { return kRestoreAll; }

std::string encode_updates(std::span<const CellUpdate> updates) {
    std::string out;
    if (updates.empty()) return out;
    out.reserve(updates.size() * 4 + 16);
    std::optional<Style> current;
    std::uint32_t cx = UINT32_MAX;
    std::uint32_t cy = UINT32_MAX;
    for (const CellUpdate& u : updates) {
        if (u.cell == nullptr || u.cell->is_continuation()) continue;
        if (u.x != cx || u.y != cy) {
            out += "\x1b[";
            out += std::to_string(u.y + 1);
            out += ';';
            out += std::to_string(u.x + 1);
            out += 'H';
        }
        if (current != u.cell->style) {
            append_sgr(out, u.cell->style);
            current = u.cell->style;
        }
        // Cells only hold sanitised text, so this cannot carry a control.
        out += u.cell->symbol().empty() ? std::string_view(" ") : std::string_view(u.cell->symbol());
        cy = u.y;
        // Terminals disagree on some widths: after a wide character, place
        // the cursor again instead of trusting where it went.
        cx = u.cell->width() == 2 ? UINT32_MAX : std::uint32_t{u.x} + 1;
    }
    out += "\x1b[0m";
    return out;
}

namespace {

// Reads the captured standard error until told to stop, then takes what is
// left in the pipe, so no line written before the stop is lost.
void pump_lines(int read_fd, int stop_fd, const std::function<void(std::string_view)>& on_line) {
    // A line that long is cut, so a writer without line feeds cannot grow it.
    constexpr std::size_t kMaxLine = 4096;
    std::string line;
    bool stopping = false;
    char buf[4096];
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            stopping = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
        }
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Nothing more now: wait for more unless stopping; at end of
            // input (every writer gone) there is nothing more to wait for.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping) continue;
            break;
        }
        for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
            if (c == '\n') {
                on_line(line);
                line.clear();
                continue;
            }
            line += c;
            if (line.size() >= kMaxLine) {
                on_line(line);
                line.clear();
            }
        }
    }
    if (!line.empty()) on_line(line);
}

}  // namespace

struct PosixConsole::Impl {
    int in_fd = 0;
    int out_fd = 1;
    int wake_rd = -1;
    int wake_wr = -1;
    std::string out;
    InputDecoder decoder;
    std::deque<Event> queue;
    std::optional<std::chrono::steady_clock::time_point> pending_since;
    // When the last byte of an unfinished paste came.
    std::optional<std::chrono::steady_clock::time_point> paste_since;
    bool restored = false;
    // Standard error while the display is up.
    int capture_rd = -1;
    int capture_stop_wr = -1;
    int capture_stop_rd = -1;
    std::thread capture_thread;

    // Descriptor 2 back as it was, then the reader drained and ended.
    void release_stderr() noexcept {
        const int saved = g_state.saved_stderr;
        if (saved >= 0) {
            std::fflush(stderr);
            ::dup2(saved, STDERR_FILENO);
            g_state.saved_stderr = -1;
            ::close(saved);
        }
        if (capture_stop_wr >= 0) {
            const char byte = 1;
            (void)!::write(capture_stop_wr, &byte, 1);
        }
        try {
            if (capture_thread.joinable()) capture_thread.join();
        } catch (...) {
            // A thread that cannot be joined has ended or never ran.
        }
        for (int* fd : {&capture_rd, &capture_stop_wr, &capture_stop_rd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    Result<void> write_now(std::string_view bytes) {
        out.append(bytes);
        return flush();
    }

    Result<void> flush() {
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::write(out_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd p{out_fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                const int err = errno;
                out.clear();
                return errno_error(err);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        out.clear();
        return {};
    }
};

PosixConsole::PosixConsole(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PosixConsole>> PosixConsole::open(int input_fd, int output_fd) {
    if (::fcntl(input_fd, F_GETFL) < 0 || ::fcntl(output_fd, F_GETFL) < 0) return errno_error(errno);
    bool expected = false;
    if (!g_console_open.compare_exchange_strong(expected, true))
        return CoreError::from_io_message("a console is already open in this process");

    auto impl = std::make_unique<Impl>();
    impl->in_fd = input_fd;
    impl->out_fd = output_fd;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int err = errno;
        g_console_open = false;
        return errno_error(err);
    }
    impl->wake_rd = fds[0];
    impl->wake_wr = fds[1];

    g_state.in_fd = input_fd;
    g_state.out_fd = output_fd;
    g_state.wake_fd = impl->wake_wr;
    g_state.raw = 0;
    g_state.screen = 0;
    g_state.touched = 0;
    g_state.saved_stderr = -1;
    g_state.have_saved = ::tcgetattr(input_fd, &g_state.saved) == 0;
    install_handlers();
    g_state.open = 1;
    return std::unique_ptr<PosixConsole>(new PosixConsole(std::move(impl)));
}

Result<void> PosixConsole::capture_stderr(std::function<void(std::string_view)> on_line) {
    Impl& d = *impl_;
    if (g_state.saved_stderr >= 0) return {};
    int data[2];
    int stop[2];
    if (::pipe2(data, O_CLOEXEC) != 0) return errno_error(errno);
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(data[0]);
        ::close(data[1]);
        return errno_error(err);
    }
    // The reader polls, then reads without blocking, so a stop is never
    // stuck behind a read.
    ::fcntl(data[0], F_SETFL, ::fcntl(data[0], F_GETFL) | O_NONBLOCK);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        const int err = errno;
        for (int fd : {data[0], data[1], stop[0], stop[1]}) ::close(fd);
        return errno_error(err);
    }
    std::fflush(stderr);
    // Known to the crash handlers before descriptor 2 moves.
    g_state.saved_stderr = saved;
    if (::dup2(data[1], STDERR_FILENO) < 0) {
        const int err = errno;
        g_state.saved_stderr = -1;
        for (int fd : {data[0], data[1], stop[0], stop[1], saved}) ::close(fd);
        return errno_error(err);
    }
    ::close(data[1]);
    d.capture_rd = data[0];
    d.capture_stop_rd = stop[0];
    d.capture_stop_wr = stop[1];
    try {
        d.capture_thread = std::thread([rd = data[0], stop_rd = stop[0], sink = std::move(on_line)] {
            run_guarded("standard error capture", [&] { pump_lines(rd, stop_rd, sink); });
        });
    } catch (const std::exception& e) {
        d.release_stderr();
        return CoreError::from_io_message(e.what());
    }
    return {};
}

PosixConsole::~PosixConsole() {
    restore();
    g_state.open = 0;
    uninstall_handlers();
    ::close(impl_->wake_rd);
    ::close(impl_->wake_wr);
    g_console_open = false;
}

void PosixConsole::restore() noexcept {
    impl_->release_stderr();
    // Output still queued would land after the restore and on the normal
    // screen; it belonged to the full-screen view, so it is dropped.
    impl_->out.clear();
    restore_terminal_state();
}

Result<void> PosixConsole::enable_raw_mode() {
    if (!g_state.have_saved) {
        termios probe{};
        if (::tcgetattr(impl_->in_fd, &probe) != 0) return errno_error(errno);
        g_state.saved = probe;
        g_state.have_saved = true;
    }
    termios raw = g_state.saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_state.raw = 1;
    if (::tcsetattr(impl_->in_fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        g_state.raw = 0;
        return errno_error(err);
    }
    return {};
}

Result<void> PosixConsole::disable_raw_mode() {
    impl_->release_stderr();
    if (!g_state.raw) return {};
    if (::tcsetattr(impl_->in_fd, TCSANOW, &g_state.saved) != 0) return errno_error(errno);
    g_state.raw = 0;
    return {};
}

Result<void> PosixConsole::enter_alternate_screen() {
    g_state.screen = 1;
    g_state.touched = 1;
    return impl_->write_now(kEnterScreen);
}

Result<void> PosixConsole::leave_alternate_screen() {
    impl_->release_stderr();
    if (auto r = impl_->write_now(g_state.screen ? kRestoreAll : kRestoreNoScreen); !r) return r;
    g_state.screen = 0;
    g_state.touched = 0;
    return {};
}

Result<Size> PosixConsole::size() {
    winsize ws{};
    if (::ioctl(impl_->out_fd, TIOCGWINSZ, &ws) != 0 && ::ioctl(impl_->in_fd, TIOCGWINSZ, &ws) != 0)
        return errno_error(errno);
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> PosixConsole::draw(std::span<const CellUpdate> updates) {
    g_state.touched = 1;
    impl_->out += encode_updates(updates);
    return {};
}

Result<void> PosixConsole::hide_cursor() {
    g_state.touched = 1;
    impl_->out += "\x1b[?25l";
    return {};
}

Result<void> PosixConsole::show_cursor() {
    impl_->out += "\x1b[?25h";
    return {};
}

Result<void> PosixConsole::clear() {
    g_state.touched = 1;
    impl_->out += "\x1b[0m\x1b[2J\x1b[H";
    return {};
}

Result<void> PosixConsole::flush() { return impl_->flush(); }

Result<std::optional<Event>> PosixConsole::next_event(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    Impl& d = *impl_;
    const auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    bool polled = false;
    for (;;) {
        if (!d.queue.empty()) {
            Event e = std::move(d.queue.front());
            d.queue.pop_front();
            return std::optional<Event>(std::move(e));
        }
        const auto now = clock::now();
        if (d.pending_since && now >= *d.pending_since + escape_wait) {
            for (Event& e : d.decoder.timeout()) d.queue.push_back(std::move(e));
            d.pending_since.reset();
            continue;
        }
        if (d.paste_since && now >= *d.paste_since + paste_wait) {
            d.decoder.drop_paste();
            d.paste_since.reset();
            continue;
        }
        if (polled && now >= deadline) return std::optional<Event>();

        auto until = deadline;
        if (d.pending_since) until = std::min(until, *d.pending_since + escape_wait);
        if (d.paste_since) until = std::min(until, *d.paste_since + paste_wait);
        long long wait_ms = 0;
        if (until > now) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            wait_ms = std::min<long long>(left, INT_MAX);
        }
        pollfd fds[2] = {{d.in_fd, POLLIN, 0}, {d.wake_rd, POLLIN, 0}};
        polled = true;
        const int rc = ::poll(fds, 2, static_cast<int>(wait_ms));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (fds[1].revents & POLLIN) {
            char sink[64];
            while (::read(d.wake_rd, sink, sizeof sink) > 0) {
            }
            auto s = size();
            if (!s) return std::move(s).take_error();
            d.queue.push_back(ResizeEvent{s.value().width, s.value().height});
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::read(d.in_fd, buf, sizeof buf);
            if (n == 0) return CoreError::from_io_message("terminal input closed");
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return errno_error(errno);
            }
            for (Event& e : d.decoder.feed(std::string_view(buf, static_cast<std::size_t>(n))))
                d.queue.push_back(std::move(e));
            if (!d.decoder.pending()) {
                d.pending_since.reset();
            } else if (!d.pending_since) {
                d.pending_since = clock::now();
            }
            if (d.decoder.in_paste()) {
                d.paste_since = clock::now();
            } else {
                d.paste_since.reset();
            }
        }
    }
}

}  // namespace halvoran::tui
