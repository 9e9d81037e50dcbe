/*
 * Translates between the app's order, position and account records and TWS's codes and text. It
 * also holds the parsing and small rules the IBKR connection needs: client ids per connect
 * attempt, account choice, summary numbers and order terms. Most functions map a TWS string to the
 * app's word and fall back to passing the text through or to a default. AccountSummaryTable
 * collects one account's summary rows, preferring BASE-currency values, and turns them into
 * AccountMetrics. Numbers pass is_decimal_form before from_chars, so only plain decimal text
 * reaches the parser.
 */
#include "mapping.hpp"

#include "halvoran/text.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace halvoran::ibkr {

namespace {

// Never reset: a reconnect after a disconnect or a refused attempt must not
// reuse a client id TWS may still hold.
std::atomic<std::uint32_t> CLIENT_ID_COUNTER{0};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// lower_word must already be lowercase; only ASCII A–Z in text is folded, so "InF" matches "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Digits with at most one point and at least one digit, then an optional
// exponent with its own digits.
bool is_decimal_form(std::string_view s) {
    // Takes no sign, since callers strip it first. "5." and ".5" pass, while ".", "1e", "1e+" and
    // "inf" fail.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits are counted across both sides of the point, so only a lone point with no digits fails
    // here.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    // Any trailing character fails the form, for example "1.5x".
    return i == s.size();
}


}  // namespace

// fetch_add returns the old value, so the first attempt is 0 and each later one is one higher.
std::uint32_t take_connect_attempt() noexcept { return CLIENT_ID_COUNTER.fetch_add(1); }

// The sum is taken in unsigned arithmetic, so a large base wraps instead of overflowing a signed
// int. With base 7, attempt 2 gives client id 9.
std::int32_t client_id_for_attempt(std::int32_t base, std::uint32_t attempt) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + attempt);
}

// Matches fragments of the error text case-sensitively and returns a suffix, starting with an em
// dash, to append to it. It returns empty when nothing matches.
std::string connect_hint(std::string_view error_text) {
    if (error_text.find("fill whole buffer") != std::string_view::npos ||
        error_text.find("connection reset") != std::string_view::npos) {
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
               "failed). Check that TWS is running and API connections are enabled.";
    }
    if (error_text.find("Connection refused") != std::string_view::npos ||
        error_text.find("No connection") != std::string_view::npos) {
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    }
    return {};
}

// Empty pieces are dropped: "A,,B," gives {"A","B"}, and "" gives an empty list.
std::vector<std::string> split_managed_accounts(std::string_view text) {
    std::vector<std::string> ids;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) ids.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

// Needs a non-empty list. It returns a reference into ids, so ids must outlive the result. A
// configured id absent from the list falls back to the first id.
const std::string& choose_account(const std::vector<std::string>& ids,
                                  const std::optional<std::string>& configured) {
    if (configured) {
        for (const std::string& id : ids) {
            if (id == *configured) return id;
        }
    }
    return ids.front();
}

// Paper status rests only on the "DU" prefix of the id, and the currency is fixed at USD.
Account account_from_ibkr(std::string_view account_id) {
    Account a;
    a.id = std::string(account_id);
    a.account_code = std::string(account_id);
    a.currency = "USD";
    a.paper_money = account_id.starts_with("DU");
    return a;
}

// An error only when live trading is not allowed and the current account exists and is not paper.
std::optional<CoreError> live_account_guard(const TradingState& state, bool allow_live) {
    if (allow_live || !state.current_account || state.current_account->is_paper()) return std::nullopt;
    return CoreError::live_account_guard(state.current_account->id, state.current_account->paper_money);
}

// Any status not listed passes through to_upper.
std::string order_status_from_ibkr(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    return to_upper(status);
}

std::string order_type_from_ibkr(std::string_view order_type) {
    if (order_type == "MKT") return "MARKET";
    if (order_type == "LMT") return "LIMIT";
    if (order_type == "STP") return "STOP";
    if (order_type == "STP LMT") return "STOP_LIMIT";
    return std::string(order_type);
}

// Anything else, including an empty string, becomes "DAY".
std::string time_in_force_from_ibkr(std::string_view tif) {
    if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
    return "DAY";
}

// Anything but exactly "BUY" reads as "SELL".
std::string side_from_ibkr(std::string_view action) { return action == "BUY" ? "BUY" : "SELL"; }

std::string security_type_name(std::string_view code) {
    struct Name {
        std::string_view code;
        std::string_view name;
    };
    static constexpr Name kNames[] = {
        {"STK", "Stock"},      {"OPT", "Option"},     {"FUT", "Future"},       {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},    {"WAR", "Warrant"},
        {"BOND", "Bond"},      {"CMDTY", "Commodity"}, {"NEWS", "News"},       {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},  {"CFD", "CFD"},
    };
    for (const Name& n : kNames) {
        if (n.code == code) return std::string(n.name);
    }
    // An unknown code is wrapped as text, so "ABC" gives Other("ABC").
    return "Other(\"" + std::string(code) + "\")";
}

// status may be null. The status text then comes from the open order itself, and the fill fields
// stay unset. The chain id is the order's own id.
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status) {
    Order o;
    const std::string id = std::to_string(open_order.order_id);
    o.account = open_order.account;
    o.order_id = id;
    o.type = order_type_from_ibkr(open_order.order_type);
    o.instrument = open_order.contract.symbol;
    o.status = order_status_from_ibkr(status ? status->status : open_order.status);
    o.side = side_from_ibkr(open_order.action);
    o.tif = time_in_force_from_ibkr(open_order.tif);
    o.order_chain_id = id;
    o.quantity = open_order.total_quantity;
    // TWS fills the limit price of an order without one (a market or stop
    // order) with 0.0; shown as a price it would read as a limit of zero.
    if (open_order.lmt_price && *open_order.lmt_price != 0.0) o.limit_price = open_order.lmt_price;
    if (status) {
        // An average fill price of zero means nothing filled yet, so it is left unset.
        if (status->avg_fill_price && *status->avg_fill_price > 0.0) o.average_price = status->avg_fill_price;
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
    }
    o.time_in_force = o.tif;
    return o;
}

// Drops rows of other accounts, rows with no size and rows of size zero.
bool keeps_position(const tws::PositionRow& row, std::string_view account_id) {
    return row.account == account_id && row.position && *row.position != 0.0;
}

Position position_from_ibkr(const tws::PositionRow& row) {
    Position p;
    const std::string con_id = std::to_string(row.contract.con_id);
    p.uid = row.account + "-" + con_id;
    p.account_id = row.account;
    p.position_key = PositionKey{con_id, row.contract.symbol};
    p.quantity = row.position;
    // Cost uses the absolute size, so a short of -10 at an average cost of 25 gives 250.
    if (row.position && row.avg_cost) p.cost = std::fabs(*row.position) * *row.avg_cost;
    p.cost_basis = row.avg_cost;
    p.symbol = row.contract.symbol;
    return p;
}

const std::array<std::string_view, 30> ACCOUNT_SUMMARY_TAGS = {
    "AccountType",
    "NetLiquidation",
    "TotalCashValue",
    "SettledCash",
    "AccruedCash",
    "BuyingPower",
    "EquityWithLoanValue",
    "PreviousEquityWithLoanValue",
    "GrossPositionValue",
    "RegTEquity",
    "RegTMargin",
    "SMA",
    "InitMarginReq",
    "MaintMarginReq",
    "AvailableFunds",
    "ExcessLiquidity",
    "Cushion",
    "FullInitMarginReq",
    "FullMaintMarginReq",
    "FullAvailableFunds",
    "FullExcessLiquidity",
    "LookAheadNextChange",
    "LookAheadInitMarginReq",
    "LookAheadMaintMarginReq",
    "LookAheadAvailableFunds",
    "LookAheadExcessLiquidity",
    "HighestSeverity",
    "DayTradesRemaining",
    "Leverage",
    "$LEDGER:ALL",
};

// Joins the tags with commas and puts none after the last.
std::string account_summary_tag_text() {
    std::string out;
    for (const std::string_view tag : ACCOUNT_SUMMARY_TAGS) {
        if (!out.empty()) out.push_back(',');
        out.append(tag);
    }
    return out;
}

// The sign is taken off first because is_decimal_form accepts none: "-1.5e2" gives -150, while
// "-", "--1" and the out-of-range "1e400" give nothing.
std::optional<double> read_decimal_number(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (!is_decimal_form(body)) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

// Accepts signed "inf", "infinity" and "nan" in any case, which read_decimal_number refuses. A
// value whose magnitude equals the largest double is refused.
std::optional<double> read_summary_value(std::string_view text) {
    std::string_view word = text;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    const std::optional<double> value = read_decimal_number(text);
    if (value && std::fabs(*value) == std::numeric_limits<double>::max()) return std::nullopt;
    return value;
}

void AccountSummaryTable::add_row(std::string_view account, std::string_view tag, std::string_view value,
                                  std::string_view currency) {
    // Rows for another account and rows whose value does not parse are ignored.
    if (account != account_id_) return;
    const std::optional<double> number = read_summary_value(value);
    if (!number) return;
    const bool base = currency == "BASE";
    auto it = rows_.find(tag);
    if (it == rows_.end()) {
        rows_.emplace(std::string(tag), Entry{*number, base});
    } else if (base || !it->second.base) {
        it->second = Entry{*number, base};
    }
}

std::optional<double> AccountSummaryTable::find(std::string_view tag) const {
    const auto it = rows_.find(tag);
    if (it == rows_.end()) return std::nullopt;
    return it->second.value;
}

// No rows give no metrics at all. Otherwise each field is empty when its tag never arrived.
std::optional<AccountMetrics> AccountSummaryTable::metrics() const {
    if (rows_.empty()) return std::nullopt;
    AccountMetrics m;
    m.available_funds = find("AvailableFunds");
    m.open_pl = find("UnrealizedPnL");
    m.equity = find("EquityWithLoanValue");
    m.initial_margin = find("InitMarginReq");
    m.maintenance_margin = find("MaintMarginReq");
    m.net_liquidation = find("NetLiquidation");
    m.cash_without_loan = find("TotalCashValue");
    m.stock_buying_power = find("BuyingPower");
    m.day_closed_pl = find("RealizedPnL");
    return m;
}

// "+12" gives 12 and "-3" gives -3. "", "+", "12a" and a value beyond the int32 range give
// nothing.
std::optional<std::int32_t> read_order_id(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
    }
    // from_chars takes a "-" but no "+"; the sign is already checked.
    const std::string_view parsed = text.front() == '+' ? digits : text;
    std::int32_t id = 0;
    const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), id);
    if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return id;
}

// Only MARKET and LIMIT are accepted. LIMIT needs a price, and MARKET drops any price given. Any
// side but "BUY" sells, and a time in force other than GTC or IOC becomes DAY, so GTD is sent as
// DAY.
Result<OrderTerms> order_terms_for(std::string_view side, std::string_view order_type,
                                   std::optional<double> limit_price, std::string_view time_in_force) {
    OrderTerms terms;
    terms.action = side == "BUY" ? "BUY" : "SELL";
    if (order_type == "MARKET") {
        terms.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return CoreError::config("Limit price required for LIMIT orders");
        terms.order_type = "LMT";
        terms.limit_price = limit_price;
    } else {
        return CoreError::config("Unsupported order type: " + std::string(order_type));
    }
    terms.tif = time_in_force == "GTC" || time_in_force == "IOC" ? std::string(time_in_force) : "DAY";
    return terms;
}

}  // namespace halvoran::ibkr
