/*
 * Runs the program from the command line to the exit code. It parses the arguments, finds and
 * loads the config, moves any credentials in it to the credential store, and opens the debug log.
 * It then builds the App, opens the console and runs the event loop. Each failure writes one
 * message to env.err and yields 1, and an int from parse_cli is returned unchanged. run_program
 * wraps the whole run, so an exception also becomes a "TUI error" line and exit code 1.
 */
#include "halvoran/app/program.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "halvoran/app/app.hpp"
#include "halvoran/app/cli.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/text.hpp"
#include "halvoran/thread_guard.hpp"

namespace halvoran::app {

namespace {

// Zeroes the characters through a volatile pointer so the writes are kept, then empties the
// optional; a nullopt is left as it is.
void wipe(std::optional<std::string>& secret) {
    if (!secret) return;
    volatile char* p = secret->data();
    for (std::size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    secret.reset();
}

void report_to_debug_log(std::string_view where, std::string_view what) {
    debug_log_line("thread " + std::string(where) + " ended by an exception: " + std::string(what) + "\n");
}

int run_program_unguarded(int argc, const char* const* argv, ProgramEnvironment& env) {
    auto parsed = parse_cli(argc, argv, env.out, env.err);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    Cli cli = std::move(std::get<Cli>(parsed));

    std::filesystem::path config_path;
    if (cli.config) {
        config_path = *cli.config;
    } else {
        auto found = default_config_path();
        if (!found) {
            env.err << "Config error: " << escape_controls(found.error().message()) << "\n" << std::flush;
            return 1;
        }
        config_path = std::move(found).value();
    }
    auto loaded = load_config(config_path);
    if (!loaded) {
        // The path is the user's and may hold anything; the terminal must
        // not act on it.
        env.err << "Config error: " << escape_controls(loaded.error().message()) << "\n" << std::flush;
        return 1;
    }
    Config config = std::move(loaded).value();

    // Runs before the debug log opens, so its message is kept and logged once the log exists.
    const std::optional<std::string> migration = migrate_credentials(config, config_path, env.credentials);

    // The command-line log path wins over the one in the config.
    if (cli.debug_log) {
        open_debug_log(*cli.debug_log);
    } else if (config.tui.debug_log) {
        open_debug_log(*config.tui.debug_log);
    }
    set_escaped_exception_sink(&report_to_debug_log);
    if (migration) debug_log_line(*migration + "\n");

    // Held in an optional so the App can be destroyed explicitly on the success path.
    std::optional<App> app(make_app(std::move(config), env.credentials));
    // The status line shows the same warning that went to the debug log.
    if (migration) app->status = *migration;

    auto console = env.open_console();
    if (!console) {
        env.err << "TUI error: " << console.error().message() << "\n" << std::flush;
        return 1;
    }
    auto result = run(*app, *console.value());
    if (!result) {
        // Back on the normal screen first, so the text can be read.
        console.value()->restore();
        env.err << "TUI error: " << result.error().message() << "\n" << std::flush;
        return 1;
    }
    // Destroys the App while the console is still alive; on the early returns above, the console,
    // declared later, is destroyed first.
    app.reset();
    return 0;
}

}  // namespace

// Always takes the username and password out of config, so the returned config never holds them.
// Both are saved to the store only when both are present and non-empty; the config file is then
// rewritten without them. A message is returned only when the store save worked but the file save
// failed. In every other case, including a failed store save or a username "a" with an empty
// password, it returns nullopt and both copies are wiped.
std::optional<std::string> migrate_credentials(Config& config, const std::filesystem::path& path,
                                               CredentialStore& store) {
    std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
    std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
    std::optional<std::string> left_in_file;
    if (username && password && !username->empty() && !password->empty()) {
        if (save_credentials(*username, *password, store).ok()) {
            // Each later start stores the file's old password again, over a
            // newer one, so the user must learn why it is still there.
            if (auto saved = save_config(config, path); !saved) {
                left_in_file =
                    "Credentials stored in the keyring but still in " + path.string() + ": " + saved.error().message();
            }
        }
    }
    wipe(username);
    wipe(password);
    return left_in_file;
}

// Every exception, standard or not, ends as one line on env.err and exit code 1.
int run_program(int argc, const char* const* argv, ProgramEnvironment& env) {
    try {
        return run_program_unguarded(argc, argv, env);
    } catch (const std::exception& e) {
        env.err << "TUI error: " << e.what() << "\n" << std::flush;
    } catch (...) {
        env.err << "TUI error: unknown failure\n" << std::flush;
    }
    return 1;
}

}  // namespace halvoran::app
