#include "halvoran/tui/console.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace halvoran::tui {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the console runs on the slave side, the test plays the
// terminal emulator on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    termios original{};

    Pty() {
        winsize ws{};
        ws.ws_col = 40;
        ws.ws_row = 10;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        ::tcgetattr(slave, &original);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    void type(std::string_view bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything the program wrote, read until nothing more comes for a while.
    std::string output(std::chrono::milliseconds quiet = 200ms) const {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::unique_ptr<PosixConsole> open_on(const Pty& pty) {
    auto c = PosixConsole::open(pty.slave, pty.slave);
    if (!c.ok()) throw std::runtime_error(c.error().message());
    return std::move(c).value();
}

Event next(PosixConsole& c, std::chrono::milliseconds timeout = 2000ms) {
    auto e = c.next_event(timeout);
    if (!e.ok()) throw std::runtime_error(e.error().message());
    if (!e.value()) throw std::runtime_error("no event");
    return *e.value();
}

TEST(PosixConsoleTest, RawModeTurnsOffWhatWouldEatKeys) {
    Pty pty;
    auto console = open_on(pty);
    ASSERT_TRUE(console->enable_raw_mode().ok());
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_lflag & ICANON);
    EXPECT_FALSE(t.c_lflag & ISIG);    // Ctrl+C is a key
    EXPECT_FALSE(t.c_iflag & IXON);    // Ctrl+S and Ctrl+Q too
    EXPECT_FALSE(t.c_iflag & ICRNL);   // Enter stays CR, apart from Ctrl+J
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    // Both keys arrive as themselves, not as a signal or a translated byte.
    pty.type("\x03\r\n");
    EXPECT_EQ(next(*console), Event(char_press(U'c', KeyModifiers{KeyModifiers::Ctrl})));
    EXPECT_EQ(next(*console), Event(key_press(KeyCode::named(Key::Enter))));
    EXPECT_EQ(next(*console), Event(char_press(U'j', KeyModifiers{KeyModifiers::Ctrl})));

    ASSERT_TRUE(console->disable_raw_mode().ok());
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_lflag, pty.original.c_lflag);
    EXPECT_EQ(t.c_iflag, pty.original.c_iflag);
    EXPECT_EQ(t.c_oflag, pty.original.c_oflag);
}

TEST(PosixConsoleTest, ScreenModesAndFrames) {
    Pty pty;
    auto console = open_on(pty);
    ASSERT_TRUE(console->enter_alternate_screen().ok());
    EXPECT_EQ(pty.output(), "\x1b[?1049h\x1b[?2004h\x1b[?7l");

    EXPECT_EQ(console->size().value(), (Size{40, 10}));
    {
        auto terminal = Terminal::create(*console).value();
        ASSERT_TRUE(terminal.draw([](Frame& f) {
            f.buffer().set_string(2, 1, "Hi", Style{}.fg(Color::DarkGray).bg(Color::White).with_bold());
            f.buffer().set_string(5, 1, "x", Style{}.fg(Color::Gray));
        }).ok());
        EXPECT_EQ(pty.output(), "\x1b[2;3H\x1b[0;1;90;107mHi\x1b[2;6H\x1b[0;37mx\x1b[0m\x1b[?25l");
    }
    // Dropping the terminal showed the cursor again.
    EXPECT_EQ(pty.output(), "\x1b[?25h");
    ASSERT_TRUE(console->leave_alternate_screen().ok());
    EXPECT_EQ(pty.output(), restore_sequence());
}

TEST(PosixConsoleTest, WaitsWithATimeOutAndDecodesWhatArrives) {
    Pty pty;
    auto console = open_on(pty);
    ASSERT_TRUE(console->enable_raw_mode().ok());

    EXPECT_EQ(console->next_event(0ms).value(), std::nullopt);
    EXPECT_EQ(console->next_event(20ms).value(), std::nullopt);

    pty.type("a\x1b[1;2A\x1b[200~q!\x1b[201~");
    EXPECT_EQ(next(*console), Event(char_press(U'a')));
    EXPECT_EQ(next(*console), Event(key_press(KeyCode::named(Key::Up), KeyModifiers{KeyModifiers::Shift})));
    EXPECT_EQ(next(*console), Event(PasteEvent{"q!"}));

    // A lone ESC becomes Esc once nothing follows it; also when the caller
    // polls without waiting.
    pty.type("\x1b");
    std::optional<Event> esc;
    for (int i = 0; i < 400 && !esc; ++i) {
        esc = console->next_event(0ms).value();
        if (!esc) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(esc, std::optional<Event>(key_press(KeyCode::named(Key::Esc))));
    pty.type("\x1b");
    EXPECT_EQ(next(*console), Event(key_press(KeyCode::named(Key::Esc))));
}

TEST(PosixConsoleTest, AnUnfinishedPasteEndsAfterAQuietSpell) {
    Pty pty;
    auto console = open_on(pty);
    ASSERT_TRUE(console->enable_raw_mode().ok());
    pty.type("\x1b[200~buy q!");
    EXPECT_EQ(console->next_event(2 * PosixConsole::paste_wait).value(), std::nullopt);
    pty.type("q");
    EXPECT_EQ(next(*console), Event(char_press(U'q')));
}

// Each way of leaving the display puts descriptor 2 back and hands over every
// line written to it while the display was up.
TEST(PosixConsoleTest, StandardErrorGoesToTheSinkWhileTheDisplayIsUp) {
    enum class Leave { RawModeOff, ScreenLeft, Restore, Destroyed };
    const std::pair<const char*, Leave> cases[] = {
        {"raw mode off", Leave::RawModeOff},
        {"alternate screen left", Leave::ScreenLeft},
        {"restore", Leave::Restore},
        {"console destroyed", Leave::Destroyed},
    };
    struct stat before {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
    for (const auto& [name, leave] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> lines;  // outlives the console, whose thread fills it
        Pty pty;
        auto console = open_on(pty);
        ASSERT_TRUE(console->enable_raw_mode().ok());
        ASSERT_TRUE(console->enter_alternate_screen().ok());
        (void)pty.output(20ms);
        ASSERT_TRUE(console->capture_stderr([&lines](std::string_view l) { lines.emplace_back(l); }).ok());
        struct stat during {};
        ASSERT_EQ(::fstat(STDERR_FILENO, &during), 0);
        EXPECT_TRUE(S_ISFIFO(during.st_mode));
        const std::string written = "[order] payload: one\ntwo\n\nno line feed";
        ASSERT_EQ(::write(STDERR_FILENO, written.data(), written.size()), ssize_t(written.size()));

        switch (leave) {
            case Leave::RawModeOff: ASSERT_TRUE(console->disable_raw_mode().ok()); break;
            case Leave::ScreenLeft: ASSERT_TRUE(console->leave_alternate_screen().ok()); break;
            case Leave::Restore: console->restore(); break;
            case Leave::Destroyed: console.reset(); break;
        }
        struct stat after {};
        ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
        EXPECT_EQ(after.st_dev, before.st_dev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(lines, (std::vector<std::string>{"[order] payload: one", "two", "", "no line feed"}));
        EXPECT_EQ(pty.output(20ms).find("payload"), std::string::npos);
    }
}

TEST(PosixConsoleTest, ResizeArrivesAsAnEvent) {
    Pty pty;
    auto console = open_on(pty);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
    EXPECT_EQ(next(*console), Event(ResizeEvent{100, 30}));
    EXPECT_EQ(console->size().value(), (Size{100, 30}));
}

TEST(PosixConsoleTest, ClosedInputIsAnError) {
    Pty pty;
    auto console = open_on(pty);
    ::close(pty.master);
    pty.master = -1;
    EXPECT_FALSE(console->next_event(1000ms).ok());
}

TEST(PosixConsoleTest, OneConsoleAtATimeAndNoTerminalIsReported) {
    Pty pty;
    auto console = open_on(pty);
    EXPECT_FALSE(PosixConsole::open(pty.slave, pty.slave).ok());
    console.reset();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto piped = PosixConsole::open(fds[0], fds[1]);
    ASSERT_TRUE(piped.ok());
    const auto raw = piped.value()->enable_raw_mode();
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message().rfind("IO error: ", 0), 0u);
    EXPECT_FALSE(piped.value()->size().ok());
    piped.value().reset();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(PosixConsole::open(fds[0], fds[1]).ok());
}

// Every way out of the program puts the terminal back. Each runs in a child
// process on its own pseudo-terminal.
enum class WayOut { NormalEnd, ErrorReport, Exception, Signal, IgnoredSignal, FileSizeLimit, NullWrite, StackOverflow, Abort };

void may_throw() { throw std::runtime_error("escaped"); }
void cannot_throw() noexcept { may_throw(); }

// Deep enough for any stack; the array keeps it from becoming a loop.
int recurse(int n) {
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    return n > (1 << 30) ? frame[0] : recurse(n + 1) + frame[0];
}

struct WayOutCase {
    const char* name;
    WayOut way;
    int signal;  // how the child ends; 0: with an exit code
};

[[noreturn]] void child(const Pty& pty, const WayOutCase& c) {
    // No core files from the crashes on purpose.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(pty.slave, STDERR_FILENO);
    // As under nohup: ignored before the console opens.
    if (c.way == WayOut::IgnoredSignal) ::signal(c.signal, SIG_IGN);
    auto console = std::move(PosixConsole::open(pty.slave, pty.slave)).value();
    if (!console->enable_raw_mode().ok() || !console->enter_alternate_screen().ok()) ::_exit(90);
    // Standard error is away while the display is up, as in the program.
    if (!console->capture_stderr([](std::string_view) {}).ok()) ::_exit(92);
    auto terminal = std::move(Terminal::create(*console)).value();
    if (!terminal.draw([](Frame& f) { f.render(Block().title(" box "), f.area()); }).ok()) ::_exit(91);
    switch (c.way) {
        case WayOut::NormalEnd:
            (void)console->disable_raw_mode();
            (void)console->leave_alternate_screen();
            break;
        case WayOut::ErrorReport: {
            console->restore();
            const char msg[] = "TUI error: boom\n";
            (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
            break;
        }
        case WayOut::Exception: cannot_throw(); break;
        case WayOut::Signal: ::kill(::getpid(), c.signal); break;
        case WayOut::IgnoredSignal:
            ::kill(::getpid(), c.signal);
            (void)console->disable_raw_mode();
            (void)console->leave_alternate_screen();
            break;
        case WayOut::FileSizeLimit: {
            // A real limit met by a write, as the debug log or the order log
            // would meet it: the kernel sends SIGXFSZ to the writing thread.
            std::string path = (std::filesystem::temp_directory_path() / "halvoran-fsize-XXXXXX").string();
            const int fd = ::mkstemp(path.data());
            if (fd < 0) ::_exit(93);
            ::unlink(path.c_str());
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 16;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const char bytes[64] = {};
            while (::write(fd, bytes, sizeof bytes) > 0) {
            }
            ::_exit(94);
        }
        case WayOut::NullWrite: *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1; break;
        case WayOut::StackOverflow: (void)recurse(0); break;
        case WayOut::Abort: std::abort();
    }
    {
        auto dropped = std::move(terminal);
    }
    console.reset();
    ::_exit(c.way == WayOut::ErrorReport ? 1 : 0);
}

void check_way_out(const WayOutCase& c) {
    Pty pty;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(pty, c);
    int status = 0;
    std::string out;
    while (::waitpid(pid, &status, WNOHANG) == 0) out += pty.output(20ms);
    out += pty.output(50ms);

    if (c.signal != 0 && c.way != WayOut::IgnoredSignal) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    }
    const std::size_t entered = out.find("\x1b[?1049h");
    const std::size_t restored = out.rfind(std::string(restore_sequence()));
    ASSERT_NE(entered, std::string::npos);
    ASSERT_NE(restored, std::string::npos) << "output: " << out.size() << " bytes";
    EXPECT_LT(entered, restored);
    // What is printed after the restore (by the program or by the runtime
    // as it ends the process) reaches the terminal, after the restore.
    if (c.way == WayOut::ErrorReport) {
        const std::size_t message = out.find("TUI error: boom");
        ASSERT_NE(message, std::string::npos);
        EXPECT_LT(restored, message);
    }
    if (c.way == WayOut::Exception) {
        const std::size_t message = out.find("terminate called after throwing");
        ASSERT_NE(message, std::string::npos) << out.substr(restored);
        EXPECT_LT(restored, message);
    }

    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_EQ(t.c_iflag, pty.original.c_iflag);
}

TEST(RestoreGuard, EveryWayOutRestoresTheTerminal) {
    const WayOutCase cases[] = {
        {"normal end", WayOut::NormalEnd, 0},
        {"error report", WayOut::ErrorReport, 0},
        {"exception", WayOut::Exception, SIGABRT},
        {"SIGTERM", WayOut::Signal, SIGTERM},
        {"SIGHUP", WayOut::Signal, SIGHUP},
        {"SIGINT", WayOut::Signal, SIGINT},
        {"SIGQUIT", WayOut::Signal, SIGQUIT},
        {"SIGABRT", WayOut::Signal, SIGABRT},
        {"SIGSEGV", WayOut::Signal, SIGSEGV},
        {"SIGBUS", WayOut::Signal, SIGBUS},
        {"SIGFPE", WayOut::Signal, SIGFPE},
        {"SIGILL", WayOut::Signal, SIGILL},
        {"SIGHUP ignored before, as under nohup", WayOut::IgnoredSignal, SIGHUP},
        {"a file-size limit met by a write", WayOut::FileSizeLimit, SIGXFSZ},
        {"a write through a bad pointer", WayOut::NullWrite, SIGSEGV},
        {"a stack overflow", WayOut::StackOverflow, SIGSEGV},
        {"abort, as a failed assertion", WayOut::Abort, SIGABRT},
    };
    for (const WayOutCase& c : cases) {
        SCOPED_TRACE(c.name);
        check_way_out(c);
    }
}

// Whether `sig` at its default action ends a process, asked of the system in
// a child rather than copied from the console's list.
bool ends_by_default(int sig) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Every signal that would end the program (the realtime ones included) first
// puts the terminal back, then ends it as it would have: SIGXFSZ from a
// file-size limit during an order burst, SIGXCPU, a stray timer or user
// signal. SIGKILL and SIGSTOP cannot be caught; SIGPIPE is ignored by the
// program itself.
TEST(RestoreGuard, EverySignalThatWouldEndTheProgramRestoresTheTerminal) {
    std::vector<int> ending;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGPIPE) continue;
        struct sigaction current {};
        // The C library keeps a few realtime signals for its threads.
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (!ends_by_default(sig)) continue;
        ending.push_back(sig);
        const std::string name = signal_name(sig);
        SCOPED_TRACE(name);
        check_way_out({name.c_str(), WayOut::Signal, sig});
    }
    std::vector<int> handled = fatal_signals();
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, ending);
    // The probe itself found the signals of the reports.
    for (int sig : {SIGXFSZ, SIGXCPU, SIGSYS, SIGTRAP, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPOLL, SIGRTMIN,
                    SIGRTMAX}) {
        EXPECT_NE(std::find(ending.begin(), ending.end(), sig), ending.end()) << signal_name(sig);
    }
}

}  // namespace
}  // namespace halvoran::tui
