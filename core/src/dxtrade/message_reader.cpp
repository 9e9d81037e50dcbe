#include "dxtrade/message_reader.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "dxtrade/dispatch.hpp"
#include "dxtrade/wire_records.hpp"
#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_events.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

using nlohmann::json;
using json_events::ContainerReader;
using json_events::Scalar;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void got_message_line(std::string_view type, const json& account_id) {
    write_ws_line("[ws] Got message type=" + escape_controls(type) +
                  " accountId=" + escape_controls(dump_json(account_id, JsonFloats::Read)));
}

// The envelope of one part, read from its events. It notices only whether
// the part is an envelope; the words of a failure are read_ws_envelope's.
// The body goes to an EventBody when its type is known by the time it
// comes; otherwise it is held as a value, or, with the type still unknown,
// passed over so that a second pass can read it (`body_missed`).
class EnvelopeReader final : public ContainerReader {
public:
    explicit EnvelopeReader(std::optional<std::string> known_type = std::nullopt)
        : known_type_(std::move(known_type)) {}

    bool failed() const { return failed_ || where_ != Where::Done; }
    bool body_missed() const { return body_missed_; }
    std::string& type() { return type_; }
    json& account_id() { return account_id_; }
    json& body() { return body_; }
    EventBody* event_body() { return event_body_ ? &*event_body_ : nullptr; }

    void key(std::string& key) override {
        member_ = kKeys.size();
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (key == kKeys[i]) member_ = i;
        }
        if (member_ < kKeys.size()) {
            if (seen_[member_]) failed_ = true;
            seen_[member_] = true;
        }
    }

    void scalar(Scalar& v) override {
        if (where_ != Where::Inside) {
            failed_ = true;
            return;
        }
        switch (next_member()) {
            case 0:
                if (v.kind != Scalar::Kind::String) {
                    failed_ = true;
                } else {
                    type_ = std::move(*v.text);
                    has_type_ = true;
                }
                break;
            case 1: account_id_ = v.take_value(); break;
            case 2:
                if (EventBody* b = start_event_body()) {
                    b->reader().scalar(v);
                } else {
                    body_ = v.take_value();
                }
                break;
            default: break;
        }
    }

    ContainerReader& open(bool object) override {
        if (where_ == Where::Outside) {
            where_ = Where::Inside;
            object_ = object;
            return *this;
        }
        if (where_ == Where::Done) {
            failed_ = true;
            return c_.skipper;
        }
        open_member_ = next_member();
        switch (*open_member_) {
            case 0: failed_ = true; return c_.skipper;
            case 1: return c_.builder.start(object);
            case 2:
                if (EventBody* b = start_event_body()) return b->reader().open(object);
                if (!has_type_ && !known_type_) {
                    body_missed_ = true;
                    return c_.skipper;
                }
                return c_.builder.start(object);
            default: return c_.skipper;
        }
    }

    void child_closed() override {
        if (!open_member_) {
            // The envelope itself has ended.
            if (object_ ? !seen_[0] : elements_ == 0) failed_ = true;
            where_ = Where::Done;
            return;
        }
        const std::size_t member = *open_member_;
        open_member_.reset();
        if (member == 1) {
            account_id_ = c_.builder.take();
        } else if (member == 2) {
            if (event_body_) {
                event_body_->reader().child_closed();
            } else if (!body_missed_) {
                body_ = c_.builder.take();
            }
        }
    }

private:
    static constexpr std::array<std::string_view, 3> kKeys{"type", "accountId", "body"};
    enum class Where { Outside, Inside, Done };

    // The field the coming value belongs to: by key, or by position.
    std::size_t next_member() {
        if (object_) return member_;
        const std::size_t i = elements_++;
        if (i >= kKeys.size()) failed_ = true;
        return i;
    }

    EventBody* start_event_body() {
        const std::string& type = known_type_ ? *known_type_ : type_;
        if ((known_type_ || has_type_) && body_read_from_events(type)) event_body_.emplace(type);
        return event_body();
    }

    std::optional<std::string> known_type_;
    json_events::Context c_;
    Where where_ = Where::Outside;
    bool object_ = true;
    bool failed_ = false;
    bool has_type_ = false;
    bool body_missed_ = false;
    std::array<bool, 3> seen_{};
    std::size_t member_ = kKeys.size();
    std::size_t elements_ = 0;
    std::optional<std::size_t> open_member_;
    std::string type_;
    json account_id_;
    json body_;
    std::optional<EventBody> event_body_;
};

// The envelope reader of held values: for a part that the event pass does
// not take, and for the words of its failure.
Result<WsMessage> read_as_value(std::string_view part) {
    auto envelope = read_ws_envelope(part);
    if (!envelope) return std::move(envelope).take_error();
    if (ws_debug()) got_message_line(envelope.value().type, envelope.value().account_id);
    return dispatch_ws_message(std::move(envelope).value());
}

}  // namespace

Result<WsMessage> read_ws_message(std::string_view part, bool padded) {
    const auto read_text = padded ? json_events::read_padded_json_text : json_events::read_json_text;
    std::optional<EnvelopeReader> reader;
    reader.emplace();
    bool read = read_text(part, *reader) && !reader->failed();
    if (read && reader->body_missed()) {
        // The body came before the type: once more, now that the type is known.
        std::string type = std::move(reader->type());
        reader.emplace(std::move(type));
        read = read_text(part, *reader) && !reader->failed();
    }
    if (!read) return read_as_value(part);

    if (ws_debug()) got_message_line(reader->type(), reader->account_id());
    if (EventBody* body = reader->event_body()) {
        // The body as a value only for what shows or keeps it: read once more.
        const std::string_view text = part.starts_with(kByteOrderMark) ? part.substr(kByteOrderMark.size()) : part;
        return body->message(std::move(reader->type()), json_value_text(reader->account_id()), [text] {
            auto envelope = read_ws_envelope(text);
            return envelope ? std::move(envelope.value().body) : json();
        });
    }
    return dispatch_ws_message(
        WsEnvelope{std::move(reader->type()), std::move(reader->account_id()), std::move(reader->body())});
}

}  // namespace halvoran::dxtrade
