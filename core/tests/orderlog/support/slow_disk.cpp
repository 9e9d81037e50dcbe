/*
 * Wraps SQLite's default file layer so that every sync sleeps for a set time instead of reaching
 * the disk, and writes to write-ahead-log files can be made to answer SQLITE_FULL. The constructor
 * copies the real default layer into the process-wide Shared record, replaces only its open
 * function, and registers the copy as the default. vfs_open builds each file as a File header
 * followed by the real layer's own file object, and hands back kMethods. Every kMethods entry
 * passes straight to the real file, except write and sync. The destructor makes the real layer the
 * default again.
 */
#include "halvoran/testing/slow_disk.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace halvoran::testing {

namespace {

// One SlowDisk at a time: SQLite's file layer is process-wide anyway.
struct Shared {
    // The default layer found at construction; every forwarded open and the restore in the
    // destructor go through it.
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
    std::chrono::microseconds sync_delay{0};
    // One-shot flag: the first write-ahead-log write that sees it clears it and fails.
    std::atomic<bool> fail_wal_write{false};
    std::atomic<bool> full{false};
    // Counts every xSync call on any file opened through this layer, the write-ahead log's
    // included.
    std::atomic<long> syncs{0};
};
Shared g;

// Our file object, with the real one right behind it in the same allocation.
struct File {
    // Must stay first, so that the sqlite3_file pointer SQLite passes in can be cast back to File.
    sqlite3_file base;
    // Points just past this header, into the bytes that szOsFile reserves for the real layer's
    // file.
    sqlite3_file* real;
    // Set from SQLITE_OPEN_WAL at open; only such files can answer disk full.
    bool wal;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *real_of(f)->pMethods; }

int file_close(sqlite3_file* f) { return real_methods(f).xClose(real_of(f)); }
int file_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real_methods(f).xRead(real_of(f), buf, n, off);
}
int file_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    // Because of the short-circuit, a pending fail_next_wal_write is not used up while full is
    // set; it still fires on the first write-ahead-log write after set_full(false).
    if (reinterpret_cast<File*>(f)->wal && (g.full || g.fail_wal_write.exchange(false))) return SQLITE_FULL;
    return real_methods(f).xWrite(real_of(f), buf, n, off);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f).xTruncate(real_of(f), size); }
// In place of the real sync, whose time on a shared machine depends on what
// everything else has written meanwhile.
int file_sync(sqlite3_file*, int) {
    // The sync flags are ignored, so every sync costs the same delay.
    ++g.syncs;
    std::this_thread::sleep_for(g.sync_delay);
    return SQLITE_OK;
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_of(f), size); }
int file_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_of(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f).xFileControl(real_of(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_of(f)); }
int file_device(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_of(f)); }
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_methods(f).xShmMap(real_of(f), page, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_methods(f).xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) { real_methods(f).xShmBarrier(real_of(f)); }
int file_shm_unmap(sqlite3_file* f, int remove) { return real_methods(f).xShmUnmap(real_of(f), remove); }
int file_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return real_methods(f).xFetch(real_of(f), off, n, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_methods(f).xUnfetch(real_of(f), off, p); }

// Version 3 throughout: the real layer on Linux is version 3 as well.
const sqlite3_io_methods kMethods = {
    3,           file_close,      file_read,      file_write,       file_truncate,    file_sync,
    file_size,   file_lock,       file_unlock,    file_check_reserved, file_control, file_sector_size,
    file_device, file_shm_map,    file_shm_lock,  file_shm_barrier, file_shm_unmap,   file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // Left null until the real open succeeds, so that a failed open gives SQLite no methods of
    // ours to close; the real file is closed here instead.
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = g.real->xOpen(g.real, name, file->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
        return rc;
    }
    // kMethods declares version 3 and forwards the shared-memory and fetch calls, so a real file
    // with older methods is refused with SQLITE_CANTOPEN.
    if (file->real->pMethods != nullptr && file->real->pMethods->iVersion >= 3) file->base.pMethods = &kMethods;
    return file->base.pMethods != nullptr ? SQLITE_OK : SQLITE_CANTOPEN;
}

}  // namespace

SlowDisk::SlowDisk(std::chrono::microseconds sync_delay) {
    // A null name returns whatever layer is the default at this moment.
    g.real = sqlite3_vfs_find(nullptr);
    g.sync_delay = sync_delay;
    g.fail_wal_write = false;
    g.full = false;
    g.syncs = 0;
    // Everything but opening goes straight to the real layer, which reads
    // only its own settings from the copy.
    std::memcpy(&g.vfs, g.real, sizeof(sqlite3_vfs));
    // For example, with a 24-byte File on a 64-bit build and a real szOsFile of 120, SQLite
    // allocates 144 bytes per file, and the real object starts at byte 24.
    g.vfs.szOsFile = static_cast<int>(sizeof(File)) + g.real->szOsFile;
    g.vfs.zName = "halvoran-slow-disk";
    g.vfs.pNext = nullptr;
    g.vfs.xOpen = vfs_open;
    // The second argument makes the copy the default for every connection opened afterwards.
    sqlite3_vfs_register(&g.vfs, 1);
}

SlowDisk::~SlowDisk() {
    sqlite3_vfs_unregister(&g.vfs);
    sqlite3_vfs_register(g.real, 1);
}

void SlowDisk::fail_next_wal_write() { g.fail_wal_write = true; }

void SlowDisk::set_full(bool full) { g.full = full; }

long SlowDisk::syncs() const { return g.syncs; }

}  // namespace halvoran::testing
