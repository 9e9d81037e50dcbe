#pragma once

// The two dialog forms that App holds.

#include <cstdint>
#include <string>

#include "halvoran/config.hpp"
#include "halvoran/credentials.hpp"

namespace halvoran::app {

// The Order Entry dialog. Field indexes: 0 symbol, 1 quantity, 2 price,
// 3 side, 4 order type, 5 time in force.
struct OrderEntryForm {
    std::string symbol;
    std::string quantity;
    std::string price;
    std::string message;
    std::uint8_t side = 0;        // 0 BUY, 1 SELL
    std::uint8_t order_type = 0;  // 0 LIMIT, 1 MARKET
    std::uint8_t tif = 0;         // 0 DAY, 1 GTC
    std::uint8_t field = 0;

    bool operator==(const OrderEntryForm&) const = default;
};

// The Configuration dialog. Field indexes: 0 broker, 1 URL, 2 user name,
// 3 password, 4 gateway, 5 client id, 6 account, 7 allow live, 8 debug log.
struct ConfigForm {
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;
    std::string account;
    std::string debug_log;
    std::string message;
    std::uint8_t broker = 0;  // 0 dxTrade, 1 Interactive Brokers
    bool allow_live = false;
    std::uint8_t field = 0;
    // Whether the user name and password came from the credential store. When
    // they did not, empty fields must not overwrite what the store holds.
    bool credentials_loaded = false;

    bool operator==(const ConfigForm&) const = default;
};

// The form for `config`, the user name and password read from `store`; a
// failed read leaves both empty.
ConfigForm config_form_from_config(const Config& config, CredentialStore& store);

}  // namespace halvoran::app
