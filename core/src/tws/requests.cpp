/*
 * Builds the outgoing TWS request payloads field by field through wire::FieldWriter, laying each
 * one out by the negotiated server version `sv`. Each builder names its message for the writer,
 * may refuse the request when the server is too old or the order needs a layout this code does not
 * write, and appends fields in the exact order TWS reads them. Writing goes on after a refusal,
 * and the builder's outcome is whatever finish returns. Version-dependent fields go through gate:
 * a value set for a server that cannot take it is refused, and an unset one is simply left out.
 */
#include "requests.hpp"

#include "wire.hpp"

#include <cmath>

namespace halvoran::tws::requests {

namespace {

using wire::FieldWriter;

// The lowest server version that takes each feature, compared against the negotiated `sv`.
constexpr int kPositionsVersion = 67;
constexpr int kFractionalPositions = 101;
constexpr int kPeggedToBenchmark = 102;
constexpr int kModelsSupport = 103;
constexpr int kExtOperator = 105;
constexpr int kSoftDollarTier = 106;
constexpr int kMatchingSymbols = 108;
constexpr int kCashQty = 111;
constexpr int kPnl = 127;
constexpr int kDecisionMaker = 138;
constexpr int kMifidExecution = 139;
constexpr int kAutoPriceForHedge = 141;
constexpr int kOrderContainer = 145;
constexpr int kDPegOrders = 148;
constexpr int kPriceMgmtAlgo = 151;
constexpr int kDuration = 158;
constexpr int kPostToAts = 160;
constexpr int kAutoCancelParent = 162;
constexpr int kAdvancedOrderReject = 166;
constexpr int kManualOrderTime = 169;
constexpr int kPegBestPegMidOffsets = 170;
constexpr int kBondIssuerId = 176;

// TWS reads this literal as "unset" where the reference clients write it.
constexpr std::string_view kMaxDoubleLiteral = "1.7976931348623157E308";

// Refusal text for a feature the server is too old for, e.g. too_old(120, "P&L subscriptions",
// 127) gives "TWS server version 120 does not support P&L subscriptions (needs 127)".
std::string too_old(int sv, std::string_view what, int needed) {
    return "TWS server version " + std::to_string(sv) + " does not support " + std::string(what) +
           " (needs " + std::to_string(needed) + ")";
}

// Refuses only when both hold: the server is older than `needed` and the caller set the value. An
// unset value on an old server passes here, and the caller's own `sv >= needed` test then leaves
// the field out. For example, with sv 150 and a duration set, needed 158 refuses the order.
void gate(FieldWriter& w, int sv, int needed, bool is_set, std::string_view what) {
    if (sv < needed && is_set) w.refuse(too_old(sv, what, needed));
}

// The contract layout shared by contract details and PLACE_ORDER, starting with con_id and with
// strike written as a double. Each caller appends its own fields after it.
void contract_fields(FieldWriter& w, const ContractQuery& c) {
    w.i(c.con_id)
        .text("symbol", c.symbol)
        .text("security type", c.sec_type)
        .text("expiry", c.last_trade_date_or_contract_month)
        .d(c.strike)
        .text("right", c.right)
        .text("multiplier", c.multiplier)
        .text("exchange", c.exchange)
        .text("primary exchange", c.primary_exchange)
        .text("currency", c.currency)
        .text("local symbol", c.local_symbol)
        .text("trading class", c.trading_class);
}

// An unset adjusted amount goes out as kMaxDoubleLiteral, never as an empty field.
void adjusted_amount(FieldWriter& w, const std::optional<double>& v) {
    if (v) {
        w.d(*v);
    } else {
        w.literal(kMaxDoubleLiteral);
    }
}

}  // namespace

Result<std::string> start_api(int client_id) {
    FieldWriter w("START_API");
    // The empty literal adds one more, empty, field after the client id.
    w.i(out::kStartApi).i(2).i(client_id).literal("");
    return std::move(w).finish();
}

Result<std::string> managed_accounts() {
    FieldWriter w("REQ_MANAGED_ACCTS");
    w.i(out::kReqManagedAccts).i(1);
    return std::move(w).finish();
}

Result<std::string> account_summary(int sv, int req_id, std::string_view group, std::string_view tags) {
    FieldWriter w("REQ_ACCOUNT_SUMMARY");
    // Both account summaries and positions are gated on kPositionsVersion.
    if (sv < kPositionsVersion) w.refuse(too_old(sv, "account summaries", kPositionsVersion));
    w.i(out::kReqAccountSummary).i(1).i(req_id).text("group", group).text("tags", tags);
    return std::move(w).finish();
}

Result<std::string> positions(int sv) {
    FieldWriter w("REQ_POSITIONS");
    if (sv < kPositionsVersion) w.refuse(too_old(sv, "positions", kPositionsVersion));
    w.i(out::kReqPositions).i(1);
    return std::move(w).finish();
}

Result<std::string> all_open_orders() {
    FieldWriter w("REQ_ALL_OPEN_ORDERS");
    w.i(out::kReqAllOpenOrders).i(1);
    return std::move(w).finish();
}

Result<std::string> matching_symbols(int sv, int req_id, std::string_view pattern) {
    FieldWriter w("REQ_MATCHING_SYMBOLS");
    if (sv < kMatchingSymbols) w.refuse(too_old(sv, "matching symbols", kMatchingSymbols));
    // Unlike the other requests, the request id comes directly after the message id, with no fixed
    // field in between.
    w.i(out::kReqMatchingSymbols).i(req_id).text("pattern", pattern);
    return std::move(w).finish();
}

Result<std::string> contract_details(int sv, int req_id, const ContractQuery& c) {
    FieldWriter w("REQ_CONTRACT_DATA");
    w.i(out::kReqContractData).i(8).i(req_id);
    contract_fields(w, c);
    w.b(c.include_expired).text("security id type", c.sec_id_type).text("security id", c.sec_id);
    // A non-empty issuer id is refused below 176. An empty one is just not written, so older
    // servers still get a valid request.
    gate(w, sv, kBondIssuerId, !c.issuer_id.empty(), "an issuer id");
    if (sv >= kBondIssuerId) w.text("issuer id", c.issuer_id);
    return std::move(w).finish();
}

Result<std::string> pnl(int sv, int req_id, std::string_view account, std::string_view model_code) {
    FieldWriter w("REQ_PNL");
    if (sv < kPnl) w.refuse(too_old(sv, "P&L subscriptions", kPnl));
    w.i(out::kReqPnl).i(req_id).text("account", account).text("model code", model_code);
    return std::move(w).finish();
}

Result<std::string> cancel_order(int sv, int order_id, std::string_view manual_cancel_time) {
    FieldWriter w("CANCEL_ORDER");
    w.i(out::kCancelOrder).i(1).i(order_id);
    // A manual cancel time follows the same rule: it is refused only when set on a server below
    // 169, and written only from 169 on.
    gate(w, sv, kManualOrderTime, !manual_cancel_time.empty(), "a manual cancel time");
    if (sv >= kManualOrderTime) w.text("manual cancel time", manual_cancel_time);
    return std::move(w).finish();
}

Result<std::string> cancel(int cancel_msg, int req_id) {
    // The label names the message in the writer's failure texts; every cancel except P&L shares
    // the generic one.
    FieldWriter w(cancel_msg == out::kCancelPnl ? "CANCEL_PNL" : "CANCEL");
    w.i(cancel_msg);
    // There are three layouts. CANCEL_PNL carries only the request id. The positions cancel
    // carries the fixed field but no request id, since positions are keyless. Every other cancel
    // carries both.
    if (cancel_msg == out::kCancelPnl) {
        w.i(req_id);
    } else if (cancel_msg == out::kCancelPositions) {
        w.i(1);
    } else {
        w.i(1).i(req_id);
    }
    return std::move(w).finish();
}

Result<std::string> place_order(int sv, int order_id, const ContractQuery& c, const OrderRequest& o) {
    FieldWriter w("PLACE_ORDER");
    // Orders whose layout needs a conditional block this client does not write.
    if (c.sec_type == "BAG") w.refuse("combo orders are not supported");
    if (!o.delta_neutral_order_type.empty()) w.refuse("delta-neutral orders are not supported");
    // Only a positive increment counts as a scale order; a zero or negative one passes and is
    // written later like any other optional.
    if (o.scale_price_increment && *o.scale_price_increment > 0.0) w.refuse("scale orders are not supported");
    if (!o.hedge_type.empty()) w.refuse("hedge orders are not supported");
    if (!o.algo_strategy.empty()) w.refuse("algo orders are not supported");
    if (o.order_type == "PEG BENCH") w.refuse("pegged-to-benchmark orders are not supported");
    // The PEG BEST / PEG MID / IBKRATS check applies only from the version named for their
    // offsets; below 170 such orders pass and are written in the plain layout.
    if (sv >= kPegBestPegMidOffsets &&
        (o.order_type == "PEG BEST" || o.order_type == "PEG MID" || c.exchange == "IBKRATS")) {
        w.refuse("PEG BEST, PEG MID and IBKRATS orders are not supported");
    }
    // Order ids must stay below kFirstRequestId, so an error TWS sends for this id cannot reach a
    // request waiter.
    if (order_id >= kFirstRequestId) {
        w.refuse("order id " + std::to_string(order_id) + " lies in the range of request ids");
    }
    // Below 101, any non-integer quantity is refused. For example, 2.5 has floor 2, which differs,
    // so it is refused. Infinity equals its floor and passes here, but is refused below as out of
    // range.
    if (sv < kFractionalPositions && o.total_quantity != std::floor(o.total_quantity)) {
        w.refuse(too_old(sv, "fractional quantities", kFractionalPositions));
    }

    w.i(out::kPlaceOrder);
    // Below kOrderContainer an extra fixed field follows the message id; from 145 on, the order id
    // comes right after it.
    if (sv < kOrderContainer) w.i(45);
    w.i(order_id);
    contract_fields(w, c);
    w.text("security id type", c.sec_id_type).text("security id", c.sec_id);

    w.text("action", o.action);
    // From 101 the quantity goes out as a decimal. Below that it is cast to int64, but only while
    // it is finite and under 9.0e15 in size. That bound keeps the cast in range and within the
    // integers a double holds exactly (up to 2^53, about 9.007e15).
    if (sv >= kFractionalPositions) {
        w.dec(o.total_quantity);
    } else if (std::isfinite(o.total_quantity) && std::fabs(o.total_quantity) < 9.0e15) {
        w.i(static_cast<std::int64_t>(o.total_quantity));
    } else {
        w.refuse("the quantity is out of range");
    }
    // Absent limit and aux prices go through max_d, which writes the "unset" form rather than 0.
    w.text("order type", o.order_type).max_d(o.lmt_price).max_d(o.aux_price);
    w.text("time in force", o.tif)
        .text("OCA group", o.oca_group)
        .text("account", o.account)
        .text("open/close", o.open_close)
        .i(o.origin)
        .text("order reference", o.order_ref)
        .b(o.transmit)
        .i(o.parent_id)
        .b(o.block_order)
        .b(o.sweep_to_fill)
        .i(o.display_size)
        .i(o.trigger_method)
        .b(o.outside_rth)
        .b(o.hidden);
    w.text("shares allocation", o.shares_allocation)
        .d(o.discretionary_amt)
        .text("good after time", o.good_after_time)
        .text("good till date", o.good_till_date)
        .text("FA group", o.fa_group)
        .text("FA method", o.fa_method)
        .text("FA percentage", o.fa_percentage)
        .text("FA profile", o.fa_profile);
    // A model code is refused only when set below 103; from 103 its field is always written, even
    // when empty.
    gate(w, sv, kModelsSupport, !o.model_code.empty(), "a model code");
    if (sv >= kModelsSupport) w.text("model code", o.model_code);
    w.i(o.short_sale_slot)
        .text("designated location", o.designated_location)
        .i(o.exempt_code)
        .i(o.oca_type)
        .text("rule 80A", o.rule80a)
        .text("settling firm", o.settling_firm)
        .b(o.all_or_none)
        .max_i(o.min_qty)
        .max_d(o.percent_offset)
        .b(o.e_trade_only)
        .b(o.firm_quote_only)
        .max_d(o.nbbo_price_cap)
        .i(o.auction_strategy)
        .max_d(o.starting_price)
        .max_d(o.stock_ref_price)
        .max_d(o.delta)
        .max_d(o.stock_range_lower)
        .max_d(o.stock_range_upper)
        .b(o.override_percentage_constraints)
        .max_d(o.volatility)
        .max_i(o.volatility_type)
        .text("delta-neutral order type", o.delta_neutral_order_type)
        .max_d(o.delta_neutral_aux_price)
        .b(o.continuous_update)
        .max_i(o.reference_price_type)
        .max_d(o.trail_stop_price)
        .max_d(o.trailing_percent)
        .max_i(o.scale_init_level_size)
        .max_i(o.scale_subs_level_size)
        .max_d(o.scale_price_increment)
        .text("scale table", o.scale_table)
        .text("active start time", o.active_start_time)
        .text("active stop time", o.active_stop_time)
        .text("hedge type", o.hedge_type)
        .b(o.opt_out_smart_routing)
        .text("clearing account", o.clearing_account)
        .text("clearing intent", o.clearing_intent)
        .b(o.not_held)
        .b(false)  // no delta-neutral contract
        .text("algo strategy", o.algo_strategy)
        .text("algo id", o.algo_id)
        .b(o.what_if)
        .text("misc options", o.order_misc_options)
        .b(o.solicited)
        .b(o.randomize_size)
        .b(o.randomize_price);

    // Every adjusted field counts, including a non-zero trailing unit, so any of them set on a
    // server below 102 refuses the order.
    const bool adjusted_set = !o.adjusted_order_type.empty() || o.trigger_price || o.lmt_price_offset ||
                              o.adjusted_stop_price || o.adjusted_stop_limit_price || o.adjusted_trailing_amount ||
                              o.adjustable_trailing_unit != 0;
    gate(w, sv, kPeggedToBenchmark, adjusted_set, "adjusted orders");
    // From 102 the block always starts with a zero condition count, and each absent amount is
    // written as the max-double literal.
    if (sv >= kPeggedToBenchmark) {
        w.i(0);  // no conditions
        w.text("adjusted order type", o.adjusted_order_type);
        adjusted_amount(w, o.trigger_price);
        adjusted_amount(w, o.lmt_price_offset);
        adjusted_amount(w, o.adjusted_stop_price);
        adjusted_amount(w, o.adjusted_stop_limit_price);
        adjusted_amount(w, o.adjusted_trailing_amount);
        w.i(o.adjustable_trailing_unit);
    }
    // From here each later field is appended in ascending server-version order and only when the
    // server knows it, so the positions TWS reads stay aligned. For example, at sv 150 the last
    // field written is discretionaryUpToLimitPrice (148), and usePriceMgmtAlgo (151) onward are
    // skipped or, if set, refused.
    gate(w, sv, kExtOperator, !o.ext_operator.empty(), "an external operator");
    if (sv >= kExtOperator) w.text("external operator", o.ext_operator);
    gate(w, sv, kSoftDollarTier, !o.soft_dollar_tier_name.empty() || !o.soft_dollar_tier_value.empty(),
         "soft dollar tiers");
    if (sv >= kSoftDollarTier) {
        w.text("soft dollar tier name", o.soft_dollar_tier_name)
            .text("soft dollar tier value", o.soft_dollar_tier_value);
    }
    gate(w, sv, kCashQty, o.cash_qty.has_value(), "a cash quantity");
    // An absent cash quantity goes out as unset through max_d.
    if (sv >= kCashQty) w.max_d(o.cash_qty);
    gate(w, sv, kDecisionMaker, !o.mifid2_decision_maker.empty() || !o.mifid2_decision_algo.empty(),
         "MiFID II decision fields");
    if (sv >= kDecisionMaker) {
        w.text("MiFID II decision maker", o.mifid2_decision_maker)
            .text("MiFID II decision algo", o.mifid2_decision_algo);
    }
    gate(w, sv, kMifidExecution, !o.mifid2_execution_trader.empty() || !o.mifid2_execution_algo.empty(),
         "MiFID II execution fields");
    if (sv >= kMifidExecution) {
        w.text("MiFID II execution trader", o.mifid2_execution_trader)
            .text("MiFID II execution algo", o.mifid2_execution_algo);
    }
    gate(w, sv, kAutoPriceForHedge, o.dont_use_auto_price_for_hedge, "dontUseAutoPriceForHedge");
    if (sv >= kAutoPriceForHedge) w.b(o.dont_use_auto_price_for_hedge);
    gate(w, sv, kOrderContainer, o.is_oms_container, "OMS containers");
    if (sv >= kOrderContainer) w.b(o.is_oms_container);
    gate(w, sv, kDPegOrders, o.discretionary_up_to_limit_price, "discretionaryUpToLimitPrice");
    if (sv >= kDPegOrders) w.b(o.discretionary_up_to_limit_price);
    gate(w, sv, kPriceMgmtAlgo, o.use_price_mgmt_algo.has_value(), "usePriceMgmtAlgo");
    // The optional int fields here go through max_i, so an absent value is written as unset rather
    // than as 0.
    if (sv >= kPriceMgmtAlgo) w.max_i(o.use_price_mgmt_algo);
    gate(w, sv, kDuration, o.duration.has_value(), "a duration");
    if (sv >= kDuration) w.max_i(o.duration);
    gate(w, sv, kPostToAts, o.post_to_ats.has_value(), "postToAts");
    if (sv >= kPostToAts) w.max_i(o.post_to_ats);
    gate(w, sv, kAutoCancelParent, o.auto_cancel_parent, "autoCancelParent");
    if (sv >= kAutoCancelParent) w.b(o.auto_cancel_parent);
    gate(w, sv, kAdvancedOrderReject, !o.advanced_error_override.empty(), "an advanced error override");
    if (sv >= kAdvancedOrderReject) w.text("advanced error override", o.advanced_error_override);
    gate(w, sv, kManualOrderTime, !o.manual_order_time.empty(), "a manual order time");
    if (sv >= kManualOrderTime) w.text("manual order time", o.manual_order_time);
    // finish consumes the writer; it returns either the payload or the first refusal's failure.
    return std::move(w).finish();
}

}  // namespace halvoran::tws::requests
