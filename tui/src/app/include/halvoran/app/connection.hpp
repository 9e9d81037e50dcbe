#pragma once

#include "halvoran/app/app.hpp"
#include "halvoran/order_log.hpp"

namespace halvoran::app {

// Pass step 1 of the event loop: takes one ConnectResult without waiting,
// when a connect is under way, and installs it.
void take_connect_result(App& app);

// Ends the connection and returns the application to its state without one:
// shutdown, Stop to the order log, connection fields, trading state, order
// table, selections, Order Entry form, active symbol, mode and status.
// Returns the handle of the order logger that was told to stop; dropping it
// lets the thread finish on its own, quit waits for it.
OrderLoggerThread disconnect(App& app);

}  // namespace halvoran::app
