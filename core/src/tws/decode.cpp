/*
 * Turns one incoming message payload into a Decoded record, reading fields for the negotiated
 * server version sv. decode reads the message id, skips that field and hands the same FieldReader
 * to one per-message reader. Each reader must take fields in exact wire order, because every read
 * moves the cursor; skipping or reordering one shifts all later fields. Fields are gated on sv or
 * on a per-message version. Readers set out.key once the id field parses, then either store the
 * message or copy the reader's problem. decode finally prefixes any problem with the message id.
 */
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
// Compared with == in contract_data: only this exact version carries the extra field skipped
// there.
constexpr int kFractionalSizeSupport = 163;
constexpr int kSizeRules = 164;
constexpr int kAdvancedOrderReject = 166;
constexpr int kBondIssuerId = 176;

// Splits on ';' and keeps empty pieces, so "a;;b" gives {"a","","b"} and "a;" gives {"a",""};
// empty input gives an empty vector, not one empty string.
std::vector<std::string> split_hours(std::string_view text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t semi = text.find(';', start);
        // When no ';' remains, semi is npos, which substr takes as "to the end".
        parts.emplace_back(text.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return parts;
}

// The message is stored only when the reader saw no failure; otherwise out.message stays empty and
// the problem is copied, though out.key may already be set.
void finish(Decoded& out, FieldReader& f, Message message) {
    if (f.ok()) {
        out.message = std::move(message);
    } else {
        out.problem = f.problem();
    }
}

// The account list is kept as the single raw field, unsplit.
void managed_accounts(Decoded& out, FieldReader& f) {
    f.skip();  // version
    ManagedAccounts m;
    m.accounts.assign(f.raw());
    finish(out, f, std::move(m));
}

// The id goes into out.next_valid_id rather than out.message, which is why decode also checks that
// member before calling a message undecodable.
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
    // The key is set only if the id parsed, so a bad id leaves the key untouched.
    if (f.ok()) out.key = e.id;
    e.code = f.i();
    e.text = f.escaped_text(sv >= kEncodeAscii7);
    // Even on new servers this field is optional, so it is read only when more fields remain.
    if (sv >= kAdvancedOrderReject && !f.at_end()) e.advanced_order_reject_json = f.escaped_text(true);
    finish(out, f, std::move(e));
}

void account_summary(Decoded& out, FieldReader& f) {
    f.skip();
    AccountSummaryRow r;
    r.req_id = f.i();
    if (f.ok()) out.key = r.req_id;
    r.account.assign(f.raw());
    r.tag.assign(f.raw());
    r.value.assign(f.raw());
    r.currency.assign(f.raw());
    finish(out, f, std::move(r));
}

// For end markers that carry a request id; the key is that id, so callers can match the marker to
// its request.
template <class End>
void request_end(Decoded& out, FieldReader& f) {
    f.skip();
    End e;
    e.req_id = f.i();
    if (f.ok()) out.key = e.req_id;
    finish(out, f, e);
}

// The leading field is the message's own version: trading_class needs 2 and avg_cost needs 3. No
// key is set for positions.
void position(Decoded& out, FieldReader& f) {
    const int version = f.i();
    PositionRow p;
    p.account.assign(f.raw());
    p.contract.con_id = f.i();
    p.contract.symbol.assign(f.raw());
    p.contract.sec_type.assign(f.raw());
    p.contract.last_trade_date_or_contract_month.assign(f.raw());
    p.contract.strike = f.d();
    p.contract.right.assign(f.raw());
    p.contract.multiplier.assign(f.raw());
    p.contract.exchange.assign(f.raw());
    p.contract.currency.assign(f.raw());
    p.contract.local_symbol.assign(f.raw());
    if (version >= 2) p.contract.trading_class.assign(f.raw());
    p.position = f.dec();
    if (version >= 3) p.avg_cost = f.d();
    finish(out, f, std::move(p));
}

// For end markers with no request id: after the version field there is nothing to read, so only a
// failed skip can produce a problem.
template <class End>
void keyless_end(Decoded& out, FieldReader& f) {
    f.skip();
    finish(out, f, End{});
}

// Version 32 adds multiplier and trading_class. execution passes 32 so both are always read there.
void read_contract_head(FieldReader& f, Contract& c, int version) {
    c.con_id = f.i();
    c.symbol.assign(f.raw());
    c.sec_type.assign(f.raw());
    c.last_trade_date_or_contract_month.assign(f.raw());
    c.strike = f.d();
    c.right.assign(f.raw());
    if (version >= 32) c.multiplier.assign(f.raw());
    c.exchange.assign(f.raw());
    c.currency.assign(f.raw());
    c.local_symbol.assign(f.raw());
    if (version >= 32) c.trading_class.assign(f.raw());
}

// The part of OPEN_ORDER after the status; see OpenOrder for why a failure
// here keeps the order.
void open_order_tail(FieldReader& f, OpenOrder& o, int sv, int version) {
    // Six what-if fields that newer servers add ahead of the margins.
    if (sv >= kWhatIfExtFields) f.skip(6);
    o.init_margin_after.assign(f.raw());
    o.maint_margin_after.assign(f.raw());
    o.equity_with_loan_after.assign(f.raw());
    o.commission = f.d();
    o.min_commission = f.d();
    o.max_commission = f.d();
    o.commission_currency.assign(f.raw());
    o.warning_text.assign(f.raw());
    if (version >= 34) f.skip(2);
    // Older servers stop after the warning text, leaving cash_qty untouched.
    if (sv < kPeggedToBenchmark) return;
    if (o.order_type == "PEG BENCH") f.skip(5);
    const int conditions = f.i();
    // A negative count runs no iterations; an unknown condition type fails the reader and stops
    // the loop, since each type has a different field count.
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
    // These two trailing fields are present only when at least one condition was sent.
    if (conditions > 0) f.skip(2);
    f.skip(8);  // adjusted order type and its amounts
    if (sv >= 106) f.skip(3);
    if (sv >= kCashQty) {
        auto cash = f.d();
        // cash_qty keeps its prior value unless the read succeeded.
        if (f.ok()) o.cash_qty = cash;
    }
}

// Built in place: the order is moved often enough on its way out.
void open_order(Decoded& out, FieldReader& f, int sv) {
    // Before kOrderContainer a version field leads the message; afterwards sv stands in for it.
    // Since sv is then at least 145, every version >= N gate below up to 34 passes.
    const int version = sv < kOrderContainer ? f.i() : sv;
    // Built directly inside out.message, so a failed head must reset it.
    OpenOrder& o = std::get<OpenOrder>(out.message.emplace(std::in_place_type<OpenOrder>));
    o.order_id = f.i();
    if (f.ok()) out.key = o.order_id;
    read_contract_head(f, o.contract, version);
    o.action.assign(f.raw());
    o.total_quantity = f.dec();
    o.order_type.assign(f.raw());
    o.lmt_price = f.d();
    o.aux_price = f.d();
    o.tif.assign(f.raw());
    o.oca_group.assign(f.raw());
    o.account.assign(f.raw());
    o.open_close.assign(f.raw());
    o.origin = f.i();
    o.order_ref.assign(f.raw());
    o.client_id = f.i();
    o.perm_id = f.i64();
    o.outside_rth = f.b();
    o.hidden = f.b();
    f.skip();  // discretionary amount
    o.good_after_time.assign(f.raw());
    f.skip(5);  // shares allocation, FA group, method, percentage, profile
    if (sv >= kModelsSupport) o.model_code.assign(f.raw());
    o.good_till_date.assign(f.raw());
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
    // Extra delta-neutral fields exist only when a delta-neutral order type was given.
    if (version >= 27 && !delta_neutral_type.empty()) f.skip(4);
    if (version >= 31 && !delta_neutral_type.empty()) f.skip(4);
    f.skip(2);  // continuous update, reference price type
    f.skip();   // trail stop price
    if (version >= 30) f.skip();  // trailing percent
    f.skip(3);  // basis points, basis points type, combo legs description
    if (version >= 29) {
        const int legs = f.i();
        // Counts come from the peer: multiplied only once inside the range.
        if (legs < 0 || legs > 1000) {
            f.fail("implausible combo leg count " + std::to_string(legs));
        } else {
            // With legs capped at 1000, legs * 8 is at most 8000 and cannot overflow.
            f.skip(legs * 8);
        }
        const int leg_prices = f.i();
        if (leg_prices < 0 || leg_prices > 1000) {
            f.fail("implausible leg price count");
        } else {
            f.skip(leg_prices);
        }
    }
    if (version >= 26) {
        const int params = f.i();
        if (params < 0 || params > 1000) {
            f.fail("implausible routing parameter count");
        } else {
            f.skip(params * 2);
        }
    }
    if (version >= 20) {
        f.skip(2);  // scale init and subsequent level sizes
    } else {
        // Pre-20 layout: one extra field ahead of the two sizes.
        f.skip(3);  // an unused count, then both level sizes
    }
    const auto scale_increment = f.d();
    // The seven scale fields follow only when the increment is present and positive; zero or
    // missing skips none.
    if (version >= 28 && scale_increment && *scale_increment > 0.0) f.skip(7);
    if (version >= 24) {
        const std::string_view hedge_type = f.raw();
        if (!hedge_type.empty()) f.skip();
    }
    if (version >= 25) f.skip();  // opt out smart routing
    f.skip(2);                    // clearing account and intent
    if (version >= 22) f.skip();  // not held
    // Short-circuit means the flag is read only for version >= 20; true adds three fields.
    if (version >= 20 && f.b()) f.skip(3);
    if (version >= 21) {
        const std::string_view algo = f.raw();
        if (!algo.empty()) {
            const int n = f.i();
            if (n < 0 || n > 1000) {
                f.fail("implausible algo parameter count");
            } else {
                f.skip(n * 2);
            }
        }
    }
    if (version >= 33) f.skip();  // solicited
    o.what_if = f.b();
    o.status.assign(f.raw());
    // A failure anywhere in the head drops the whole order; the tail is not read.
    if (!f.ok()) {
        out.message.reset();
        out.problem = f.problem();
        return;
    }
    // The tail is read through a separate reader whose state is never checked afterwards, so a
    // failure there leaves the order, its key and a blank problem in place with only the fields
    // read so far.
    FieldReader tail = f;
    open_order_tail(tail, o, sv, version);
}

void order_status(Decoded& out, FieldReader& f, int sv) {
    // Only servers below kMarketCapPrice send a leading version field here.
    if (sv < kMarketCapPrice) f.skip();
    OrderStatus& s = std::get<OrderStatus>(out.message.emplace(std::in_place_type<OrderStatus>));
    s.order_id = f.i();
    if (f.ok()) out.key = s.order_id;
    s.status.assign(f.raw());
    s.filled = f.dec();
    s.remaining = f.dec();
    s.avg_fill_price = f.d();
    s.perm_id = f.i64();
    s.parent_id = f.i();
    s.last_fill_price = f.d();
    s.client_id = f.i();
    s.why_held.assign(f.raw());
    if (sv >= kMarketCapPrice) s.mkt_cap_price = f.d();
    // Like open_order, the in-place message must be cleared so a half-read status is never
    // returned.
    if (!f.ok()) {
        out.message.reset();
        out.problem = f.problem();
    }
}

void execution(Decoded& out, FieldReader& f, int sv) {
    if (sv < kLastLiquidity) f.skip();
    Execution e;
    e.req_id = f.i();
    e.order_id = f.i();
    // The key is the order id, not the request id, so executions match their order.
    if (f.ok()) out.key = e.order_id;
    read_contract_head(f, e.contract, 32);
    e.exec_id.assign(f.raw());
    e.time.assign(f.raw());
    e.account.assign(f.raw());
    e.exchange.assign(f.raw());
    e.side.assign(f.raw());
    e.shares = f.dec();
    e.price = f.d();
    e.perm_id = f.i64();
    e.client_id = f.i();
    e.liquidation = f.i();
    e.cum_qty = f.dec();
    e.avg_price = f.d();
    e.order_ref.assign(f.raw());
    e.ev_rule.assign(f.raw());
    e.ev_multiplier = f.d();
    if (sv >= kModelsSupport) e.model_code.assign(f.raw());
    if (sv >= kLastLiquidity) e.last_liquidity = f.i();
    finish(out, f, std::move(e));
}

void commission_report(Decoded& out, FieldReader& f) {
    f.skip();
    CommissionReport c;
    c.exec_id.assign(f.raw());
    c.commission = f.d();
    c.currency.assign(f.raw());
    c.realized_pnl = f.d();
    c.yield = f.d();
    // Unlike the other readers, this one does not set out.key.
    c.yield_redemption_date = f.max_i();
    finish(out, f, std::move(c));
}

// No version field leads this message; the unrealized and realized parts exist only on newer
// servers.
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
        row.symbol.assign(f.raw());
        row.sec_type.assign(f.raw());
        row.primary_exchange.assign(f.raw());
        row.currency.assign(f.raw());
        const int derivatives = f.i();
        // On failure the inner loop runs no iterations; the current row is still pushed, but
        // finish then drops the whole message.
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
    // Servers from kSizeRules on omit the leading version field.
    if (sv < kSizeRules) f.skip();
    ContractDetails c;
    c.req_id = f.i();
    if (f.ok()) out.key = c.req_id;
    c.contract.symbol.assign(f.raw());
    c.contract.sec_type.assign(f.raw());
    c.contract.last_trade_date_or_contract_month.assign(f.raw());
    c.contract.strike = f.d();
    c.contract.right.assign(f.raw());
    c.contract.exchange.assign(f.raw());
    c.contract.currency.assign(f.raw());
    c.contract.local_symbol.assign(f.raw());
    c.market_name.assign(f.raw());
    c.contract.trading_class.assign(f.raw());
    c.contract.con_id = f.i();
    c.min_tick = f.d();
    // A field present only in [kMdSizeMultiplier, kSizeRules), e.g. sv 120 skips it and sv 164
    // does not.
    if (sv >= kMdSizeMultiplier && sv < kSizeRules) f.skip();
    c.contract.multiplier.assign(f.raw());
    c.order_types.assign(f.raw());
    c.valid_exchanges.assign(f.raw());
    c.price_magnifier = f.i();
    c.under_con_id = f.i();
    c.long_name = f.escaped_text(sv >= kEncodeAscii7);
    c.contract.primary_exchange.assign(f.raw());
    c.contract_month.assign(f.raw());
    c.industry.assign(f.raw());
    c.category.assign(f.raw());
    c.subcategory.assign(f.raw());
    c.time_zone_id.assign(f.raw());
    // Trading hours are split per ';' while liquid hours stay raw.
    c.trading_hours = split_hours(f.raw());
    c.liquid_hours.assign(f.raw());
    c.ev_rule.assign(f.raw());
    c.ev_multiplier = f.d();
    const int ids = f.i();
    if (ids < 0 || ids > 1000) f.fail("implausible security id count " + std::to_string(ids));
    for (int k = 0; k < ids && f.ok(); ++k) {
        // The tag is read in its own statement because argument evaluation order is unspecified;
        // inside emplace_back the value could be read first and swap the pair.
        std::string tag = f.text();
        c.sec_id_list.emplace_back(std::move(tag), f.text());
    }
    // A field added at kAggGroup that is skipped, not stored.
    if (sv >= kAggGroup) f.skip();
    if (sv >= kUnderlyingInfo) {
        c.under_symbol.assign(f.raw());
        c.under_sec_type.assign(f.raw());
    }
    if (sv >= kMarketRules) c.market_rule_ids.assign(f.raw());
    if (sv >= kRealExpirationDate) c.real_expiration_date.assign(f.raw());
    if (sv >= kStockType) c.stock_type.assign(f.raw());
    if (sv == kFractionalSizeSupport) f.skip();
    if (sv >= kSizeRules) {
        // From kSizeRules on these three sizes close the message.
        c.min_size = f.dec();
        c.size_increment = f.dec();
        c.suggested_size_increment = f.dec();
    }
    finish(out, f, std::move(c));
}

}  // namespace

// A payload with no readable message id returns a default Decoded, with known left false and no
// problem.
Decoded decode(std::string_view payload, int sv) {
    Decoded out;
    FieldReader f(payload);
    const auto id = wire::message_id(payload);
    if (!id) return out;
    // The message id is the first field; skipping it leaves each reader at its own first field.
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
        // Unknown ids are not errors: known is false and no problem is recorded.
        default: out.known = false; break;
    }
    // A known message that produced neither a message, a next valid id nor a problem is still
    // reported as a failure.
    if (out.known && !out.message && !out.next_valid_id && out.problem.empty()) out.problem = "undecodable";
    if (!out.problem.empty()) {
        // For example, a failed next valid id on message 9 becomes "message 9 failed to decode: "
        // followed by the reader's problem.
        out.problem = "message " + std::to_string(*id) + " failed to decode: " + out.problem;
    }
    return out;
}

}  // namespace halvoran::tws::decode
