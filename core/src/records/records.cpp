#include "halvoran/records.hpp"

#include "halvoran/json_parse.hpp"
#include "halvoran/json_text_reader.hpp"

namespace halvoran {

JsonText::JsonText(const nlohmann::json& value) : text_(dump_json(value, JsonFloats::Read)) {
    // Kept for the record's life, often by the ten thousand: no growth room.
    text_.shrink_to_fit();
}

nlohmann::json JsonText::value() const {
    auto v = parse_peer_json(text_);
    return v ? std::move(v).value() : nlohmann::json();
}

std::optional<std::string> JsonText::first_key() const {
    // The text is compact with its keys in byte order: the first key is the least.
    if (text_.size() < 3 || text_[0] != '{' || text_[1] == '}') return std::nullopt;
    JsonTextReader reader(text_);
    if (!reader.begin_object()) return std::nullopt;
    auto more = reader.next_member();
    if (!more || !more.value()) return std::nullopt;
    auto key = reader.read_key();
    if (!key) return std::nullopt;
    return std::move(key).value();
}

const char* to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Unknown";  // not a declared state
}

}  // namespace halvoran
