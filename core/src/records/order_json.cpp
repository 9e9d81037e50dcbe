/*
 * Serialises an Order, with its legs, as one compact JSON object. FieldWriter appends to a string
 * owned by the caller. Its constructor writes the opening brace, and each typed method writes a
 * separating comma when needed, the quoted key, and the value or null for an absent optional. end
 * closes the object. Keys come out in the fixed order of the calls. Numbers go through
 * format_json_number, and text goes through append_json_string.
 */
#include "halvoran/order_json.hpp"

#include "halvoran/number_format.hpp"
#include "json_write.hpp"

namespace halvoran {

namespace {

class FieldWriter {
public:
    // The writer keeps a reference to out, so the string must outlive it. The brace is opened
    // here, so end must be called once, after the last field.
    explicit FieldWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void end() { out_.push_back('}'); }

    void text(const char* key, const std::optional<std::string>& v) {
        name(key);
        if (v) {
            detail::append_json_string(out_, *v);
        } else {
            out_ += "null";
        }
    }
    void integer(const char* key, const std::optional<std::int64_t>& v) {
        name(key);
        // Integers use to_string, so an empty optional is the only case that yields null.
        out_ += v ? std::to_string(*v) : "null";
    }
    void number(const char* key, const std::optional<double>& v) {
        name(key);
        // A non-finite value also becomes null, through format_json_number.
        out_ += v ? format_json_number(*v) : "null";
    }
    void flag(const char* key, const std::optional<bool>& v) {
        name(key);
        out_ += v ? (*v ? "true" : "false") : "null";
    }
    void legs(const char* key, const std::optional<std::vector<OrderLeg>>& v);

private:
    // Keys are written without escaping, so they must be plain literals like the ones used here.
    // first_ suppresses the comma only before the first key of this object.
    void name(const char* key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_ += key;
        out_ += "\":";
    }

    std::string& out_;
    bool first_ = true;
};

// The nested writer appends to the same string but keeps its own first_ flag, so the commas of the
// enclosing object are not affected.
void write_leg(std::string& out, const OrderLeg& leg) {
    FieldWriter w(out);
    w.text("instrument", leg.instrument);
    w.text("positionEffect", leg.position_effect);
    w.number("price", leg.price);
    w.number("legRatio", leg.leg_ratio);
    w.number("quantity", leg.quantity);
    w.number("filledQuantity", leg.filled_quantity);
    w.number("remainingQuantity", leg.remaining_quantity);
    w.number("averagePrice", leg.average_price);
    w.end();
}

// An absent list writes null, and an empty vector writes []. Otherwise each leg becomes a nested
// object, with commas between the legs.
void FieldWriter::legs(const char* key, const std::optional<std::vector<OrderLeg>>& v) {
    name(key);
    if (!v) {
        out_ += "null";
        return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < v->size(); ++i) {
        if (i > 0) out_.push_back(',');
        write_leg(out_, (*v)[i]);
    }
    out_.push_back(']');
}

}  // namespace

std::string order_json_text(const Order& o) {
    std::string out;
    // This is only a capacity hint; longer output still grows the string.
    out.reserve(512);
    FieldWriter w(out);
    w.text("account", o.account);
    w.text("orderId", o.order_id);
    w.text("orderCode", o.order_code);
    w.integer("version", o.version);
    w.text("clientOrderId", o.client_order_id);
    w.text("actionCode", o.action_code);
    w.integer("legCount", o.leg_count);
    w.text("type", o.type);
    w.text("instrument", o.instrument);
    w.text("status", o.status);
    w.flag("finalStatus", o.final_status);
    w.text("side", o.side);
    w.text("tif", o.tif);
    w.legs("legs", o.legs);
    w.text("issueTime", o.issue_time);
    w.text("transactionTime", o.transaction_time);
    w.text("orderChainId", o.order_chain_id);
    w.number("quantity", o.quantity);
    w.number("limitPrice", o.limit_price);
    w.number("averagePrice", o.average_price);
    w.number("filledQuantity", o.filled_quantity);
    w.number("remainingQuantity", o.remaining_quantity);
    w.text("rejectReason", o.reject_reason);
    w.text("timeInForce", o.time_in_force);
    w.end();
    return out;
}

}  // namespace halvoran
