#pragma once

// A disk as SQLite sees it, of a known speed or full on purpose: while a
// SlowDisk lives it is SQLite's default file layer (over the real one), so
// every connection opened meanwhile, the order logger's included, goes
// through it. Data still reaches the files; only power loss is not survived.

#include <chrono>

namespace halvoran::testing {

class SlowDisk {
public:
    // Every sync of a database or journal file takes `sync_delay`, in place of
    // the real one.
    explicit SlowDisk(std::chrono::microseconds sync_delay);
    ~SlowDisk();
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    // The next write to a write-ahead log answers "disk full" (once).
    void fail_next_wal_write();
    // While full, every write to a write-ahead log answers "disk full".
    void set_full(bool full);
    // Syncs so far.
    long syncs() const;
};

}  // namespace halvoran::testing
