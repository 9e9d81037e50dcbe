#include "decode.hpp"

#include "wire.hpp"

namespace halvoran::tws::decode {

namespace {

using wire::FieldReader;

// Server versions at which layouts change.
constexpr int kPeggedToBenchmark = 102;
constexpr int kModelsSupport = 103;
constexpr int kMdSizeMultiplier = 110;
constexpr int kCashQty = 111;
constexpr int kAggGroup = 121;
constexpr int kUnderlyingInfo = 122;
constexpr int kMarketRules = 126;
constexpr int kUnrealizedPnl = 129;
constexpr int kMarketCapPrice = 131;
constexpr int kRealExpirationDate = 134;
constexpr int kRealizedPnl = 135;
constexpr int kLastLiquidity = 136;
constexpr int kWhatIfExtFields = 142;
constexpr int kOrderContainer = 145;
constexpr int kStockType = 152;
constexpr int kEncodeAscii7 = 153;
constexpr int kFractionalSizeSupport = 163;
constexpr int kSizeRules = 164;
constexpr int kAdvancedOrderReject = 166;
constexpr int kBondIssuerId = 176;

std::vector<std::string> split_hours(std::string_view text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t semi = text.find(';', start);
        parts.emplace_back(text.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return parts;
}

void finish(Decoded& out, FieldReader& f, Message message) {
    if (f.ok()) {
        out.message = std::move(message);
    } else {
        out.problem = f.problem();
    }
}

void managed_accounts(Decoded& out, FieldReader& f) {
    f.skip();  // version
    ManagedAccounts m;
    m.accounts = f.text();
    finish(out, f, std::move(m));
}

void next_valid_id(Decoded& out, FieldReader& f) {
    f.skip();
    NextValidId n{f.i()};
    if (f.ok()) {
        out.next_valid_id = n;
    } else {
        out.problem = f.problem();
    }
}

void err_msg(Decoded& out, FieldReader& f, int sv) {
    f.skip();
    ErrorMessage e;
    e.id = f.i();
    if (f.ok()) out.key = e.id;
    e.code = f.i();
    e.text = f.escaped_text(sv >= kEncodeAscii7);
    if (sv >= kAdvancedOrderReject && !f.at_end()) e.advanced_order_reject_json = f.escaped_text(true);
    finish(out, f, std::move(e));
}

void account_summary(Decoded& out, FieldReader& f) {
    f.skip();
    AccountSummaryRow r;
    r.req_id = f.i();
    if (f.ok()) out.key = r.req_id;
    r.account = f.text();
    r.tag = f.text();
    r.value = f.text();
    r.currency = f.text();
    finish(out, f, std::move(r));
}

template <class End>
void request_end(Decoded& out, FieldReader& f) {
    f.skip();
    End e;
    e.req_id = f.i();
    if (f.ok()) out.key = e.req_id;
    finish(out, f, e);
}

void position(Decoded& out, FieldReader& f) {
    const int version = f.i();
    PositionRow p;
    p.account = f.text();
    p.contract.con_id = f.i();
    p.contract.symbol = f.text();
    p.contract.sec_type = f.text();
    p.contract.last_trade_date_or_contract_month = f.text();
    p.contract.strike = f.d();
    p.contract.right = f.text();
    p.contract.multiplier = f.text();
    p.contract.exchange = f.text();
    p.contract.currency = f.text();
    p.contract.local_symbol = f.text();
    if (version >= 2) p.contract.trading_class = f.text();
    p.position = f.dec();
    if (version >= 3) p.avg_cost = f.d();
    finish(out, f, std::move(p));
}

template <class End>
void keyless_end(Decoded& out, FieldReader& f) {
    f.skip();
    finish(out, f, End{});
}

void read_contract_head(FieldReader& f, Contract& c, int version) {
    c.con_id = f.i();
    c.symbol = f.text();
    c.sec_type = f.text();
    c.last_trade_date_or_contract_month = f.text();
    c.strike = f.d();
    c.right = f.text();
    if (version >= 32) c.multiplier = f.text();
    c.exchange = f.text();
    c.currency = f.text();
    c.local_symbol = f.text();
    if (version >= 32) c.trading_class = f.text();
}

// The part of OPEN_ORDER after the status; see OpenOrder for why a failure
// here keeps the order.
void open_order_tail(FieldReader& f, OpenOrder& o, int sv, int version) {
    if (sv >= kWhatIfExtFields) f.skip(6);
    o.init_margin_after = f.text();
    o.maint_margin_after = f.text();
    o.equity_with_loan_after = f.text();
    o.commission = f.d();
    o.min_commission = f.d();
    o.max_commission = f.d();
    o.commission_currency = f.text();
    o.warning_text = f.text();
    if (version >= 34) f.skip(2);
    if (sv < kPeggedToBenchmark) return;
    if (o.order_type == "PEG BENCH") f.skip(5);
    const int conditions = f.i();
    for (int k = 0; k < conditions && f.ok(); ++k) {
        const int type = f.i();
        f.skip();  // conjunction
        switch (type) {
            case 1: f.skip(5); break;
            case 3:
            case 4: f.skip(2); break;
            case 5: f.skip(3); break;
            case 6:
            case 7: f.skip(4); break;
            default: f.fail("unknown order condition type " + std::to_string(type)); break;
        }
    }
    if (conditions > 0) f.skip(2);
    f.skip(8);  // adjusted order type and its amounts
    if (sv >= 106) f.skip(3);
    if (sv >= kCashQty) {
        auto cash = f.d();
        if (f.ok()) o.cash_qty = cash;
    }
}

void open_order(Decoded& out, FieldReader& f, int sv) {
    const int version = sv < kOrderContainer ? f.i() : sv;
    OpenOrder o;
    o.order_id = f.i();
    if (f.ok()) out.key = o.order_id;
    read_contract_head(f, o.contract, version);
    o.action = f.text();
    o.total_quantity = f.dec();
    o.order_type = f.text();
    o.lmt_price = f.d();
    o.aux_price = f.d();
    o.tif = f.text();
    o.oca_group = f.text();
    o.account = f.text();
    o.open_close = f.text();
    o.origin = f.i();
    o.order_ref = f.text();
    o.client_id = f.i();
    o.perm_id = f.i64();
    o.outside_rth = f.b();
    o.hidden = f.b();
    f.skip();  // discretionary amount
    o.good_after_time = f.text();
    f.skip(5);  // shares allocation, FA group, method, percentage, profile
    if (sv >= kModelsSupport) o.model_code = f.text();
    o.good_till_date = f.text();
    f.skip(4);  // rule 80A, percent offset, settling firm, short-sale slot
    f.skip();   // designated location
    if (version >= 23) f.skip();  // exempt code
    f.skip(6);  // auction strategy and the five box/volatility prices
    o.display_size = f.max_i();
    f.skip(4);  // block order, sweep to fill, all or none, min qty
    f.skip(4);  // OCA type, e-trade only, firm quote only, NBBO price cap
    o.parent_id = f.i();
    f.skip(3);  // trigger method, volatility, volatility type
    const std::string_view delta_neutral_type = f.raw();
    f.skip();  // delta-neutral aux price
    if (version >= 27 && !delta_neutral_type.empty()) f.skip(4);
    if (version >= 31 && !delta_neutral_type.empty()) f.skip(4);
    f.skip(2);  // continuous update, reference price type
    f.skip();   // trail stop price
    if (version >= 30) f.skip();  // trailing percent
    f.skip(3);  // basis points, basis points type, combo legs description
    if (version >= 29) {
        const int legs = f.i();
        if (legs < 0 || legs > 1000) f.fail("implausible combo leg count " + std::to_string(legs));
        f.skip(legs * 8);
        const int leg_prices = f.i();
        if (leg_prices < 0 || leg_prices > 1000) f.fail("implausible leg price count");
        f.skip(leg_prices);
    }
    if (version >= 26) {
        const int params = f.i();
        if (params < 0 || params > 1000) f.fail("implausible routing parameter count");
        f.skip(params * 2);
    }
    if (version >= 20) {
        f.skip(2);  // scale init and subsequent level sizes
    } else {
        f.skip(3);  // an unused count, then both level sizes
    }
    const auto scale_increment = f.d();
    if (version >= 28 && scale_increment && *scale_increment > 0.0) f.skip(7);
    if (version >= 24) {
        const std::string_view hedge_type = f.raw();
        if (!hedge_type.empty()) f.skip();
    }
    if (version >= 25) f.skip();  // opt out smart routing
    f.skip(2);                    // clearing account and intent
    if (version >= 22) f.skip();  // not held
    if (version >= 20 && f.b()) f.skip(3);
    if (version >= 21) {
        const std::string_view algo = f.raw();
        if (!algo.empty()) {
            const int n = f.i();
            if (n < 0 || n > 1000) f.fail("implausible algo parameter count");
            f.skip(n * 2);
        }
    }
    if (version >= 33) f.skip();  // solicited
    o.what_if = f.b();
    o.status = f.text();
    if (!f.ok()) {
        out.problem = f.problem();
        return;
    }
    FieldReader tail = f;
    open_order_tail(tail, o, sv, version);
    out.message = std::move(o);
}

void order_status(Decoded& out, FieldReader& f, int sv) {
    if (sv < kMarketCapPrice) f.skip();
    OrderStatus s;
    s.order_id = f.i();
    if (f.ok()) out.key = s.order_id;
    s.status = f.text();
    s.filled = f.dec();
    s.remaining = f.dec();
    s.avg_fill_price = f.d();
    s.perm_id = f.i64();
    s.parent_id = f.i();
    s.last_fill_price = f.d();
    s.client_id = f.i();
    s.why_held = f.text();
    if (sv >= kMarketCapPrice) s.mkt_cap_price = f.d();
    finish(out, f, std::move(s));
}

void execution(Decoded& out, FieldReader& f, int sv) {
    if (sv < kLastLiquidity) f.skip();
    Execution e;
    e.req_id = f.i();
    e.order_id = f.i();
    if (f.ok()) out.key = e.order_id;
    read_contract_head(f, e.contract, 32);
    e.exec_id = f.text();
    e.time = f.text();
    e.account = f.text();
    e.exchange = f.text();
    e.side = f.text();
    e.shares = f.dec();
    e.price = f.d();
    e.perm_id = f.i64();
    e.client_id = f.i();
    e.liquidation = f.i();
    e.cum_qty = f.dec();
    e.avg_price = f.d();
    e.order_ref = f.text();
    e.ev_rule = f.text();
    e.ev_multiplier = f.d();
    if (sv >= kModelsSupport) e.model_code = f.text();
    if (sv >= kLastLiquidity) e.last_liquidity = f.i();
    finish(out, f, std::move(e));
}

void commission_report(Decoded& out, FieldReader& f) {
    f.skip();
    CommissionReport c;
    c.exec_id = f.text();
    c.commission = f.d();
    c.currency = f.text();
    c.realized_pnl = f.d();
    c.yield = f.d();
    c.yield_redemption_date = f.max_i();
    finish(out, f, std::move(c));
}

void pnl(Decoded& out, FieldReader& f, int sv) {
    Pnl p;
    p.req_id = f.i();
    if (f.ok()) out.key = p.req_id;
    p.daily_pnl = f.d();
    if (sv >= kUnrealizedPnl) p.unrealized_pnl = f.d();
    if (sv >= kRealizedPnl) p.realized_pnl = f.d();
    finish(out, f, p);
}

void symbol_samples(Decoded& out, FieldReader& f, int sv) {
    SymbolSamples s;
    s.req_id = f.i();
    if (f.ok()) out.key = s.req_id;
    const int n = f.i();
    // TWS returns at most 16; a count far above means a hostile frame.
    if (n < 0 || n > 1000) f.fail("implausible symbol sample count " + std::to_string(n));
    for (int k = 0; k < n && f.ok(); ++k) {
        SymbolSample row;
        row.con_id = f.i();
        row.symbol = f.text();
        row.sec_type = f.text();
        row.primary_exchange = f.text();
        row.currency = f.text();
        const int derivatives = f.i();
        if (derivatives < 0 || derivatives > 1000) f.fail("implausible derivative count");
        for (int j = 0; j < derivatives && f.ok(); ++j) row.derivative_sec_types.push_back(f.text());
        if (sv >= kBondIssuerId) {
            row.description = f.text();
            row.issuer_id = f.text();
        }
        s.samples.push_back(std::move(row));
    }
    finish(out, f, std::move(s));
}

void contract_data(Decoded& out, FieldReader& f, int sv) {
    if (sv < kSizeRules) f.skip();
    ContractDetails c;
    c.req_id = f.i();
    if (f.ok()) out.key = c.req_id;
    c.contract.symbol = f.text();
    c.contract.sec_type = f.text();
    c.contract.last_trade_date_or_contract_month = f.text();
    c.contract.strike = f.d();
    c.contract.right = f.text();
    c.contract.exchange = f.text();
    c.contract.currency = f.text();
    c.contract.local_symbol = f.text();
    c.market_name = f.text();
    c.contract.trading_class = f.text();
    c.contract.con_id = f.i();
    c.min_tick = f.d();
    if (sv >= kMdSizeMultiplier && sv < kSizeRules) f.skip();
    c.contract.multiplier = f.text();
    c.order_types = f.text();
    c.valid_exchanges = f.text();
    c.price_magnifier = f.i();
    c.under_con_id = f.i();
    c.long_name = f.escaped_text(sv >= kEncodeAscii7);
    c.contract.primary_exchange = f.text();
    c.contract_month = f.text();
    c.industry = f.text();
    c.category = f.text();
    c.subcategory = f.text();
    c.time_zone_id = f.text();
    c.trading_hours = split_hours(f.raw());
    c.liquid_hours = f.text();
    c.ev_rule = f.text();
    c.ev_multiplier = f.d();
    const int ids = f.i();
    if (ids < 0 || ids > 1000) f.fail("implausible security id count " + std::to_string(ids));
    for (int k = 0; k < ids && f.ok(); ++k) {
        std::string tag = f.text();
        c.sec_id_list.emplace_back(std::move(tag), f.text());
    }
    if (sv >= kAggGroup) f.skip();
    if (sv >= kUnderlyingInfo) {
        c.under_symbol = f.text();
        c.under_sec_type = f.text();
    }
    if (sv >= kMarketRules) c.market_rule_ids = f.text();
    if (sv >= kRealExpirationDate) c.real_expiration_date = f.text();
    if (sv >= kStockType) c.stock_type = f.text();
    if (sv == kFractionalSizeSupport) f.skip();
    if (sv >= kSizeRules) {
        c.min_size = f.dec();
        c.size_increment = f.dec();
        c.suggested_size_increment = f.dec();
    }
    finish(out, f, std::move(c));
}

}  // namespace

Decoded decode(std::string_view payload, int sv) {
    Decoded out;
    FieldReader f(payload);
    const auto id = wire::message_id(payload);
    if (!id) return out;
    f.skip();
    out.msg_id = *id;
    out.known = true;
    switch (*id) {
        case in::kManagedAccts: managed_accounts(out, f); break;
        case in::kNextValidId: next_valid_id(out, f); break;
        case in::kErrMsg: err_msg(out, f, sv); break;
        case in::kAccountSummary: account_summary(out, f); break;
        case in::kAccountSummaryEnd: request_end<AccountSummaryEnd>(out, f); break;
        case in::kPositionData: position(out, f); break;
        case in::kPositionEnd: keyless_end<PositionEnd>(out, f); break;
        case in::kOpenOrder: open_order(out, f, sv); break;
        case in::kOrderStatus: order_status(out, f, sv); break;
        case in::kOpenOrderEnd: keyless_end<OpenOrderEnd>(out, f); break;
        case in::kExecutionData: execution(out, f, sv); break;
        case in::kCommissionReport: commission_report(out, f); break;
        case in::kPnl: pnl(out, f, sv); break;
        case in::kSymbolSamples: symbol_samples(out, f, sv); break;
        case in::kContractData: contract_data(out, f, sv); break;
        case in::kContractDataEnd: request_end<ContractDetailsEnd>(out, f); break;
        default: out.known = false; break;
    }
    if (out.known && !out.message && !out.next_valid_id && out.problem.empty()) out.problem = "undecodable";
    if (!out.problem.empty()) {
        out.problem = "message " + std::to_string(*id) + " failed to decode: " + out.problem;
    }
    return out;
}

}  // namespace halvoran::tws::decode
