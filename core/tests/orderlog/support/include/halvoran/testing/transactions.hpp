#pragma once

// What each transaction wrote, seen from inside SQLite: while a
// TransactionWatch lives, every connection opened in the process (the order
// logger's included) reports its commits, rollbacks and inserted rows to it.

#include <vector>

namespace halvoran::testing {

class TransactionWatch {
public:
    TransactionWatch();
    ~TransactionWatch();
    TransactionWatch(const TransactionWatch&) = delete;
    TransactionWatch& operator=(const TransactionWatch&) = delete;

    // The rows inserted into `orders` by each transaction that committed, in
    // commit order; a transaction that inserted none is left out.
    std::vector<long> committed_rows() const;
    // Transactions rolled back, by SQLite or by a ROLLBACK.
    long rollbacks() const;
};

}  // namespace halvoran::testing
