#pragma once

// The pure rules of the Interactive Brokers connection: what TWS texts and
// numbers become in the broker-neutral records, and the choices the connect
// makes from its configuration. Nothing here talks to TWS.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvoran/error.hpp"
#include "halvoran/records.hpp"
#include "halvoran/trading_state.hpp"
#include "halvoran/tws/messages.hpp"

namespace halvoran::ibkr {

inline constexpr std::string_view DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
inline constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;

// Counts the connect attempts of the process (CLIENT_ID_COUNTER) and returns
// the count before this attempt: 0 for the first one.
std::uint32_t take_connect_attempt() noexcept;

// base + attempt as a signed 32-bit sum that wraps around, so every attempt
// of a process gets a new id and TWS never sees one still in use.
std::int32_t client_id_for_attempt(std::int32_t base, std::uint32_t attempt) noexcept;

// The hint appended to a failed connect, chosen by exact, case-sensitive
// words of the client's error text; empty when none applies.
std::string connect_hint(std::string_view error_text);

// The non-empty pieces between commas, untrimmed, in order.
std::vector<std::string> split_managed_accounts(std::string_view text);

// The configured id when TWS lists it byte for byte, else the first listed
// one. `ids` must not be empty.
const std::string& choose_account(const std::vector<std::string>& ids,
                                  const std::optional<std::string>& configured);

// Interactive Brokers paper accounts are the ones whose id begins with "DU".
Account account_from_ibkr(std::string_view account_id);

// The live-account guard error when live trading is not allowed and the
// state's current account is not a paper account.
std::optional<CoreError> live_account_guard(const TradingState& state, bool allow_live);

std::string order_status_from_ibkr(std::string_view status);
std::string order_type_from_ibkr(std::string_view order_type);
std::string time_in_force_from_ibkr(std::string_view tif);
// "BUY" for BUY; every other action (SELL, SSHORT, SLONG) sells.
std::string side_from_ibkr(std::string_view action);
// The name a symbol search or contract details give a TWS security type.
std::string security_type_name(std::string_view code);

// An open order, with the latest status of its id when one is known.
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status);

// Whether a position row belongs to the account's shown positions: its
// account byte for byte, and a size that is known and not zero.
bool keeps_position(const tws::PositionRow& row, std::string_view account_id);
Position position_from_ibkr(const tws::PositionRow& row);

// The tags of every account-summary request, in the order sent.
extern const std::array<std::string_view, 30> ACCOUNT_SUMMARY_TAGS;
// ACCOUNT_SUMMARY_TAGS joined with "," and no blanks.
std::string account_summary_tag_text();

// An optional sign, then digits with an optional point and exponent, and
// nothing around it.
std::optional<double> read_decimal_number(std::string_view text);

// A summary value as a number: an optional sign, digits with an optional
// point and exponent, or inf, infinity and nan in any case, and nothing
// around it. TWS's largest double stands for "not known" and reads as no
// number.
std::optional<double> read_summary_value(std::string_view text);

// The usable rows of one account's summary, collected into the metrics.
class AccountSummaryTable {
public:
    explicit AccountSummaryTable(std::string account_id) : account_id_(std::move(account_id)) {}

    // A row of another account, or whose value is no number, is passed over.
    // TWS repeats some tags once per currency; the "BASE" row is the account's
    // own figure, so it wins over the others, else the last row does.
    void add_row(std::string_view account, std::string_view tag, std::string_view value,
                 std::string_view currency);

    // Absent when no row was usable.
    std::optional<AccountMetrics> metrics() const;

private:
    struct Entry {
        double value = 0.0;
        bool base = false;
    };
    std::optional<double> find(std::string_view tag) const;

    std::string account_id_;
    std::map<std::string, Entry, std::less<>> rows_;
};

// An order id text as TWS takes it: an optional sign and digits, nothing
// else, within the signed 32-bit range.
std::optional<std::int32_t> read_order_id(std::string_view text);

// The order terms that place_order sends for the terminal's texts.
struct OrderTerms {
    std::string action;      // BUY or SELL
    std::string order_type;  // MKT or LMT
    std::optional<double> limit_price;
    std::string tif;  // DAY, GTC or IOC
};

// Fails with the texts the terminal shows for an order type this connection
// does not send, or a limit order without its price.
Result<OrderTerms> order_terms_for(std::string_view side, std::string_view order_type,
                                   std::optional<double> limit_price, std::string_view time_in_force);

}  // namespace halvoran::ibkr
