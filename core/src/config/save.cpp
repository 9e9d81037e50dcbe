#include "halvoran/config.hpp"

#include "halvoran/text.hpp"
#include "toml_text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvoran {

namespace {

namespace fs = std::filesystem;

// A text the next load would refuse; refused here instead, so a save can
// never leave a file that fails to load.
struct SerializeError {
    std::string text;
};

class Writer {
public:
    void string_value(std::string_view key, const std::string& value, std::string_view full_key) {
        if (!is_valid_utf8(value)) throw SerializeError{"`" + std::string(full_key) + "` is not valid UTF-8 text"};
        line(key, toml_text::basic_string(value));
    }
    void line(std::string_view key, std::string_view value) {
        out_.append(key).append(" = ").append(value).append("\n");
    }
    void section(std::string_view header) {
        if (!out_.empty()) out_ += "\n";
        out_.append(header).append("\n");
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

std::string render(const Config& config) {
    Writer w;
    // Plain top-level values must come before the first section.
    if (config.hotkeys.empty()) w.line("hotkeys", "[]");
    if (config.theme) w.string_value("theme", *config.theme, "theme");

    const BrokerConfig& broker = config.broker;
    w.section("[broker]");
    w.line("broker_type", toml_text::basic_string(broker_type_text(broker.broker_type)));
    w.string_value("base_url", broker.base_url, "broker.base_url");
    if (broker.gateway_address) w.string_value("gateway_address", *broker.gateway_address, "broker.gateway_address");
    if (broker.client_id) w.line("client_id", std::to_string(*broker.client_id));
    // The user name and password live in the credential store, never here.

    w.section("[account]");
    if (config.account.id) w.string_value("id", *config.account.id, "account.id");
    w.line("allow_live", config.account.allow_live ? "true" : "false");

    w.section("[tui]");
    if (config.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw SerializeError{"`tui.refresh_ms` " + std::to_string(config.tui.refresh_ms) +
                             " is out of range: TOML integers are signed 64-bit"};
    }
    w.line("refresh_ms", std::to_string(config.tui.refresh_ms));
    if (config.tui.debug_log) w.string_value("debug_log", *config.tui.debug_log, "tui.debug_log");

    for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
        const HotkeyBinding& h = config.hotkeys[i];
        const std::string at = "hotkeys[" + std::to_string(i) + "].";
        w.section("[[hotkeys]]");
        w.string_value("key", h.key, at + "key");
        w.string_value("action", h.action, at + "action");
        if (h.quantity) w.line("quantity", toml_text::float_text(*h.quantity));
        if (h.price_offset) w.line("price_offset", toml_text::float_text(*h.price_offset));
    }
    return w.take();
}

std::string errno_text(int err) { return std::system_category().message(err); }

// The file a save replaces: a symbolic link is followed, so the link stays
// and the file it points to gets the new content.
fs::path resolve_links(const fs::path& target, int& err) {
    fs::path real = target;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto st = fs::symlink_status(real, ec);
        if (ec || !fs::is_symlink(st)) return real;
        const fs::path next = fs::read_symlink(real, ec);
        if (ec) {
            err = ec.value();
            return {};
        }
        real = next.is_absolute() ? next : real.parent_path() / next;
    }
    err = ELOOP;
    return {};
}

bool write_all(int fd, const std::string& text, int& err) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The name a save writes first, before renaming it over the target.
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

// A save killed between writing its temporary file and the rename leaves that
// file behind; later saves remove those of their own target's pattern. One
// from the last minute may belong to another instance's save still running.
void remove_leftover_temps(const fs::path& folder, const fs::path& target) {
    const std::string prefix = temp_prefix(target);
    const auto old_enough = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const bool random_part = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                             [](char c) {
                                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                                        (c >= 'A' && c <= 'Z');
                                             });
        std::error_code entry_ec;
        if (!random_part || !it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || written > old_enough) continue;
        fs::remove(it->path(), entry_ec);
    }
}

// Temporary file in the target's folder, flushed, then renamed over the
// target: a crash or a full disk never leaves a half-written configuration.
// Returns 0 or the errno of the failed step.
int replace_file(const fs::path& target, const std::string& text) {
    int err = 0;
    const fs::path real = resolve_links(target, err);
    if (err != 0) return err;

    fs::path folder = real.parent_path();
    if (folder.empty()) folder = ".";

    struct stat old {};
    const bool existed = ::stat(real.c_str(), &old) == 0;
    // A new file holds settings of a trading login: owner only.
    const mode_t mode = existed ? (old.st_mode & 07777) : 0600;

    remove_leftover_temps(folder, real);
    std::string temp = (folder / (temp_prefix(real) + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;

    const auto step = [&err](bool done) {
        if (!done && err == 0) err = errno;
        return done;
    };
    bool ok = write_all(fd, text, err) && step(::fchmod(fd, mode) == 0) && step(::fsync(fd) == 0);
    ok = step(::close(fd) == 0) && ok;
    ok = ok && step(::rename(temp.c_str(), real.c_str()) == 0);
    if (!ok) {
        ::unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; the new content is already complete.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace

Result<void> save_config(const Config& config, const std::filesystem::path& path) {
    try {
        fs::path target = path;
        if (target.empty()) {
            auto fallback = default_config_path();
            if (!fallback) return std::move(fallback).take_error();
            target = std::move(fallback).value();
        }
        const std::string shown = target.string();

        const fs::path parent = target.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) {
                return CoreError::config("Failed to create config directory " + parent.string() + ": " +
                                         ec.message());
            }
        }

        std::string text;
        try {
            text = render(config);
        } catch (const SerializeError& e) {
            return CoreError::config("Failed to serialize config: " + e.text);
        }

        if (const int err = replace_file(target, text); err != 0) {
            return CoreError::config("Failed to write " + shown + ": " + errno_text(err));
        }
        return {};
    } catch (const std::exception& e) {
        return CoreError::config("Failed to write " + path.string() + ": " + to_valid_utf8(e.what()));
    }
}

}  // namespace halvoran
