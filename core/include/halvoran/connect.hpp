#pragma once

// The broker connects. Each runs on the terminal's connection worker thread
// and blocks it for the whole login and snapshot (seconds); it reports every
// failure as a CoreError and throws nothing.

#include <stop_token>

#include "halvoran/broker.hpp"
#include "halvoran/config.hpp"

namespace halvoran {

// Reads the user name and password from the credential store itself. Once
// `stop` is asked for, the connect gives up at once and closes what it opened.
ConnectResult dxtrade_connect(Config config, std::stop_token stop = {});

// Once `stop` is asked for, the connect gives up at once, whatever it waits
// for, and closes its TWS connection.
ConnectResult ibkr_connect(Config config, std::stop_token stop = {});

}  // namespace halvoran
