// The real binary as a process: command line, configuration failures and a
// missing terminal.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using halvoran::testing::run_process;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Path of the binary under test, supplied by the build through a macro. It is passed as argv[0],
// so the usage line the program prints contains exactly this path, which the help and
// argument-error checks match.
const std::string kBinary = HALVORAN_TUI_BINARY;

// Each test gets its own scratch folder holding an appdata and a home folder. The binary runs with
// APPDATA and HOME pointed at these and with the scratch folder as its working directory, so a
// default configuration lookup lands inside the folder.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test name so that concurrent test
        // processes, and the tests within one process, never share a folder. remove_all then
        // clears anything left from an earlier run that used the same name.
        dir_ = fs::temp_directory_path() / ("halvoran-proc-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "appdata");
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // args is taken by value so the binary can be put in front as argv[0] without touching the
    // caller's list.
    halvoran::testing::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), kBinary);
        return run_process(args, {"APPDATA=" + (dir_ / "appdata").string(), "HOME=" + (dir_ / "home").string()},
                           dir_.string());
    }
    // Collects every path under the scratch folder, recursively. Tests compare the result with
    // exactly appdata and home to show that a run created no file or folder anywhere inside it.
    std::vector<fs::path> files_under_dir() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) out.push_back(e.path());
        return out;
    }
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // it, so the file is complete before any process reads it.
    fs::path write_config(const std::string& text) {
        const auto p = dir_ / "config.toml";
        std::ofstream(p) << text;
        return p;
    }
    fs::path dir_;
};

// Both runs use empty APPDATA and HOME folders and no config file. Each must still exit 0, write
// only to standard output and create nothing, so these flags have to be answered without any
// configuration.
TEST_F(Program, VersionAndHelpNeedNoConfiguration) {
    for (const char* flag : {"-V", "--version"}) {
        const auto r = run({flag});
        EXPECT_EQ(r.exit_code, 0) << flag;
        EXPECT_EQ(r.out, "halvoran-tui 0.9.137 (f9f35c45)\n");
        EXPECT_THAT(r.err, IsEmpty());
    }
    for (const char* flag : {"-h", "--help"}) {
        const auto r = run({flag});
        EXPECT_EQ(r.exit_code, 0) << flag;
        EXPECT_THAT(r.err, IsEmpty());
        // Each fragment is checked as a substring, so the help layout and column widths can change
        // without breaking the test as long as every piece of text is still present.
        for (const char* text : {"Tessarine Trader TUI", "Usage:", "[OPTIONS]", "-c,--config", "CONFIG",
                                 "Path to config file", "--debug-log", "DEBUG_LOG",
                                 "Write debug logs to this file (overrides config tui.debug_log)", "-h,--help",
                                 "Print help", "-V,--version", "Print version"}) {
            EXPECT_THAT(r.out, HasSubstr(text)) << flag;
        }
        EXPECT_THAT(r.out, HasSubstr("Usage: " + kBinary + " [OPTIONS]"));
    }
    // After four runs the scratch folder still holds only the two folders SetUp made.
    EXPECT_THAT(files_under_dir(), ::testing::UnorderedElementsAre(dir_ / "appdata", dir_ / "home"));
}

// An unknown option, an option missing its value, a stray positional argument, and an unknown
// option placed after a valid --debug-log. The last case shows that a parse failure stops the run
// before the named debug log is created, which the file listing at the end confirms.
TEST_F(Program, ArgumentErrorsExitWithTwoAndCreateNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--config"},
        {"positional"},
        {"--debug-log", (dir_ / "never.log").string(), "--bogus"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // args[0] is streamed so a failure message shows which case broke.
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_THAT(r.out, IsEmpty()) << args[0];
        EXPECT_THAT(r.err, HasSubstr("Usage: " + kBinary + " [OPTIONS]")) << args[0];
    }
    EXPECT_THAT(files_under_dir(), ::testing::UnorderedElementsAre(dir_ / "appdata", dir_ / "home"));
}

// The expected error is one exact line that names the given path twice, once as the missing file
// and once as the copy target, and repeats the "config error" prefix in two casings.
TEST_F(Program, MissingConfigurationNamesThePathTwice) {
    const std::string given = (dir_ / "nope.toml").string();
    auto r = run({"--config", given});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Config error: config error: Config file not found: " + given +
                         ". Copy config.example.toml to " + given + "\n");
    EXPECT_THAT(r.out, IsEmpty());

    // The default path under APPDATA.
    const std::string def = (dir_ / "appdata" / "halvoran" / "config.toml").string();
    // With no -c option the path is looked up under APPDATA, for example
    // <scratch>/appdata/halvoran/config.toml. The final check shows that a missing default file is
    // reported but not created.
    r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Config error: config error: Config file not found: " + def + ". Copy config.example.toml to " +
                         def + "\n");
    EXPECT_FALSE(fs::exists(def));
}

// The folder exists but cannot be read as a file. Only the prefix is compared, because the text
// after ": " is the reason the system gives.
TEST_F(Program, AFolderAsConfigurationFailsToRead) {
    const std::string folder = (dir_ / "appdata").string();
    const auto r = run({"-c", folder});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Config error: config error: Failed to read " + folder + ": "));
}

// A valid configuration takes start-up past the config stage, so an exit code of 1 with the "TUI
// error: " prefix has to come from the terminal step.
TEST_F(Program, NoTerminalEndsWithATuiError) {
    const auto config = write_config("[broker]\nbase_url = \"https://example.test\"\n");
    const auto log = dir_ / "debug.log";
    const auto r = run({"-c", config.string(), "--debug-log", log.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("TUI error: "));
    // Exactly one newline means stderr holds one line and nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(fs::exists(log));  // the debug log opens before the terminal is asked for
}

// A reader that went away ends no write with SIGPIPE: the write fails and the
// program ends with its own exit code. The child starts with SIGPIPE at its
// default action, whatever the test runner set.
TEST(ProgramSignals, AClosedPipeDoesNotEndTheProgram) {
    // closed_fd is the single standard stream wired to a pipe that has no reader; exit_code is the
    // status the program must report anyway.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int closed_fd;
        int exit_code;
    };
    const Case cases[] = {
        {"version line to a closed standard output", {"-V"}, STDOUT_FILENO, 0},
        {"config error to a closed standard error", {"--config", "/nonexistent/halvoran.toml"}, STDERR_FILENO, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // The read end is closed straight away, so any write to fds[1] meets a pipe with no
        // reader.
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only the stream under test goes to the pipe; the other two go to /dev/null, so a
            // failure can come from that one stream alone.
            const int devnull = ::open("/dev/null", O_RDWR);
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(fd == c.closed_fd ? fds[1] : devnull, fd);
            ::signal(SIGPIPE, SIG_DFL);
            // execv takes a null-terminated array of char*. The const_cast only meets that
            // signature, and the strings are not modified.
            std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
            for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has already closed its copy of the write end, so the child holds the only one
        // and the pipe still has no reader.
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // If the child ended by a signal, such as a SIGPIPE it did not avoid, the test fails here
        // and names the signal.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // The child must report its own status even though its only output could not be written: 0
        // for -V, and 1 for the configuration error.
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
}

// The runner itself: a program that stays silent past the limit is killed
// with its children, so a hung binary fails its test instead of hanging it.
TEST(RunProcess, KillsAProgramThatStaysQuiet) {
    // The shell starts sleep 600 in the background and waits for it, giving a two-process tree
    // that writes nothing for far longer than the 200 ms limit. An exit_code of -1 is how the
    // runner reports a timeout rather than a normal exit.
    const auto r = run_process({"/bin/sh", "-c", "sleep 600 & wait"}, {}, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
}

}  // namespace
