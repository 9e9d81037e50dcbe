#include "halvoran/testing/transactions.hpp"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>

namespace halvoran::testing {

namespace {

// Per connection: rows inserted by the open transaction, and the rows of one
// whose commit hook ran but whose commit may still fail on the disk (SQLite
// then calls the rollback hook next).
struct Connection {
    long inserted = 0;
    long committing = -1;
};

// One watch at a time: SQLite's automatic extensions are process-wide anyway.
struct Shared {
    std::mutex mutex;
    std::map<sqlite3*, Connection> connections;
    std::vector<long> committed;
    long rollbacks = 0;
};
Shared g;

void settle(Connection& c) {
    if (c.committing > 0) g.committed.push_back(c.committing);
    c.committing = -1;
}

void on_update(void* db, int op, const char*, const char* table, sqlite3_int64) {
    std::lock_guard lock(g.mutex);
    Connection& c = g.connections[static_cast<sqlite3*>(db)];
    settle(c);
    if (op == SQLITE_INSERT && std::strcmp(table, "orders") == 0) ++c.inserted;
}

// A new transaction: the commit before it went through.
int on_statement(unsigned, void* db, void*, void* sql) {
    if (std::strncmp(static_cast<const char*>(sql), "BEGIN", 5) != 0) return 0;
    std::lock_guard lock(g.mutex);
    settle(g.connections[static_cast<sqlite3*>(db)]);
    return 0;
}

int on_commit(void* db) {
    std::lock_guard lock(g.mutex);
    Connection& c = g.connections[static_cast<sqlite3*>(db)];
    settle(c);
    c.committing = c.inserted;
    c.inserted = 0;
    return 0;
}

void on_rollback(void* db) {
    std::lock_guard lock(g.mutex);
    Connection& c = g.connections[static_cast<sqlite3*>(db)];
    // The commit that just ran its hook failed after all.
    c.committing = -1;
    c.inserted = 0;
    ++g.rollbacks;
}

int watch_connection(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_update_hook(db, on_update, db);
    sqlite3_commit_hook(db, on_commit, db);
    sqlite3_rollback_hook(db, on_rollback, db);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, db);
    return SQLITE_OK;
}

using Entry = void (*)();

Entry entry() { return reinterpret_cast<Entry>(&watch_connection); }

}  // namespace

TransactionWatch::TransactionWatch() {
    {
        std::lock_guard lock(g.mutex);
        g.connections.clear();
        g.committed.clear();
        g.rollbacks = 0;
    }
    sqlite3_auto_extension(entry());
}

TransactionWatch::~TransactionWatch() { sqlite3_cancel_auto_extension(entry()); }

std::vector<long> TransactionWatch::committed_rows() const {
    std::lock_guard lock(g.mutex);
    for (auto& [db, c] : g.connections) settle(c);
    return g.committed;
}

long TransactionWatch::rollbacks() const {
    std::lock_guard lock(g.mutex);
    return g.rollbacks;
}

}  // namespace halvoran::testing
