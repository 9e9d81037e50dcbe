/*
 * Describes, for each broker record read from JSON events, the JSON key of every field in
 * declaration order and the kind that field is read as. A layout's keys array and its visit
 * function share one index: keys[i] names the member that visit(r, i, f) hands to f, wrapped in
 * its kind. A reader that finds a key's position, or takes an array element's position, can
 * therefore reach the matching member. Layouts nest through OptionalList and OptionalRecord, which
 * name the inner layout, so an order's legs and a position's key use the same machinery.
 */
#pragma once

// The broker records that are read from JSON events (halvoran/json_events.hpp):
// their JSON keys in declaration order and the field kind of each field.

#include <array>
#include <cstddef>
#include <string_view>

#include "halvoran/json_events.hpp"
#include "halvoran/records.hpp"

namespace halvoran::json_events {

// The eight keys match order_leg_field_index, whose answer for an unknown key, 8, equals
// keys.size().
struct OrderLegLayout {
    using Record = OrderLeg;
    static constexpr const char* name = "struct OrderLeg";
    static constexpr std::array<std::string_view, 8> keys{
        "instrument", "positionEffect", "price", "legRatio",
        "quantity", "filledQuantity", "remainingQuantity", "averagePrice"};
    // Index i must stay below keys.size(): the default branch takes every larger index too, so 9
    // would land on average_price. Every branch returns f's result through decltype(auto), so f
    // must return one type for all the kinds it is given.
    template <class F>
    static decltype(auto) visit(OrderLeg& r, std::size_t i, F&& f) {
        switch (i) {
            case 0: return f(Text{r.instrument});
            case 1: return f(Text{r.position_effect});
            case 2: return f(LenientNumber{r.price});
            case 3: return f(LenientNumber{r.leg_ratio});
            case 4: return f(LenientNumber{r.quantity});
            case 5: return f(LenientNumber{r.filled_quantity});
            case 6: return f(LenientNumber{r.remaining_quantity});
            default: return f(LenientNumber{r.average_price});
        }
    }
};

struct OrderLayout {
    using Record = Order;
    static constexpr const char* name = "struct Order";
    // Positions 0..23 are the fields order_json_text writes; 24..27 (instruments and the three
    // times) are only read. order_field_index answers 28 for any other key, one past the end.
    static constexpr std::array<std::string_view, 28> keys{
        "account", "orderId", "orderCode", "version", "clientOrderId", "actionCode", "legCount",
        "type", "instrument", "status", "finalStatus", "side", "tif", "legs", "issueTime",
        "transactionTime", "orderChainId", "quantity", "limitPrice", "averagePrice",
        "filledQuantity", "remainingQuantity", "rejectReason", "timeInForce", "instruments",
        "createdTime", "modifiedTime", "lastFillTime"};
    template <class F>
    static decltype(auto) visit(Order& r, std::size_t i, F&& f) {
        switch (i) {
            case 0: return f(Text{r.account});
            case 1: return f(LenientText{r.order_id});
            case 2: return f(Text{r.order_code});
            case 3: return f(Integer{r.version});
            case 4: return f(Text{r.client_order_id});
            case 5: return f(Text{r.action_code});
            case 6: return f(Integer{r.leg_count});
            case 7: return f(Text{r.type});
            case 8: return f(Text{r.instrument});
            case 9: return f(Text{r.status});
            case 10: return f(Flag{r.final_status});
            case 11: return f(Text{r.side});
            case 12: return f(Text{r.tif});
            // Example: "legs" stands at position 13 in keys, so visit(r, 13, f) gives f the legs
            // list, whose elements are read with OrderLegLayout.
            case 13: return f(OptionalList<OrderLegLayout>{r.legs});
            case 14: return f(Text{r.issue_time});
            case 15: return f(Text{r.transaction_time});
            case 16: return f(LenientText{r.order_chain_id});
            case 17: return f(LenientNumber{r.quantity});
            case 18: return f(LenientNumber{r.limit_price});
            case 19: return f(LenientNumber{r.average_price});
            case 20: return f(LenientNumber{r.filled_quantity});
            case 21: return f(LenientNumber{r.remaining_quantity});
            case 22: return f(Text{r.reject_reason});
            case 23: return f(Text{r.time_in_force});
            // instruments is kept as a JsonText, so whatever JSON it holds is carried along
            // without being looked into.
            case 24: return f(AnyValue{r.instruments});
            case 25: return f(Integer{r.created_time});
            case 26: return f(Integer{r.modified_time});
            default: return f(Integer{r.last_fill_time});
        }
    }
};

struct PositionKeyLayout {
    using Record = PositionKey;
    static constexpr const char* name = "struct PositionKey";
    static constexpr std::array<std::string_view, 2> keys{"instrumentId", "positionCode"};
    template <class F>
    static decltype(auto) visit(PositionKey& r, std::size_t i, F&& f) {
        // Any index but 0 reaches position_code, so callers must keep i below 2.
        if (i == 0) return f(LenientText{r.instrument_id});
        return f(Text{r.position_code});
    }
};

struct PositionLayout {
    using Record = Position;
    static constexpr const char* name = "struct Position";
    static constexpr std::array<std::string_view, 14> keys{
        "uid", "accountId", "positionKey", "quantity", "cost", "costBasis", "openCost",
        "marginRate", "time", "modifiedTime", "userLogin", "takeProfit", "stopLoss", "symbol"};
    template <class F>
    static decltype(auto) visit(Position& r, std::size_t i, F&& f) {
        switch (i) {
            case 0: return f(Text{r.uid});
            case 1: return f(Text{r.account_id});
            // The position key is a nested record, read field by field through PositionKeyLayout.
            case 2: return f(OptionalRecord<PositionKeyLayout>{r.position_key});
            case 3: return f(Number{r.quantity});
            case 4: return f(Number{r.cost});
            case 5: return f(Number{r.cost_basis});
            case 6: return f(Number{r.open_cost});
            case 7: return f(Number{r.margin_rate});
            case 8: return f(Integer{r.time});
            case 9: return f(Integer{r.modified_time});
            case 10: return f(Text{r.user_login});
            case 11: return f(AnyValue{r.take_profit});
            case 12: return f(AnyValue{r.stop_loss});
            default: return f(Text{r.symbol});
        }
    }
};

struct AccountMetricsLayout {
    using Record = AccountMetrics;
    static constexpr const char* name = "struct AccountMetrics";
    // Twelve keys, all of kind Number, matching the unknown-key answer 12 of
    // account_metrics_field_index.
    static constexpr std::array<std::string_view, 12> keys{
        "availableFunds", "openPl", "equity", "initialMargin", "maintenanceMargin",
        "netLiquidation", "cashWithoutLoan", "stockBuyingPower", "settledFunds",
        "dayClosedPl", "dayNetPl", "dayOpenPl"};
    template <class F>
    static decltype(auto) visit(AccountMetrics& r, std::size_t i, F&& f) {
        switch (i) {
            case 0: return f(Number{r.available_funds});
            case 1: return f(Number{r.open_pl});
            case 2: return f(Number{r.equity});
            case 3: return f(Number{r.initial_margin});
            case 4: return f(Number{r.maintenance_margin});
            case 5: return f(Number{r.net_liquidation});
            case 6: return f(Number{r.cash_without_loan});
            case 7: return f(Number{r.stock_buying_power});
            case 8: return f(Number{r.settled_funds});
            case 9: return f(Number{r.day_closed_pl});
            case 10: return f(Number{r.day_net_pl});
            default: return f(Number{r.day_open_pl});
        }
    }
};

}  // namespace halvoran::json_events
