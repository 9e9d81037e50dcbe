// Stands in for the Interactive Brokers connection until its module is in
// the build.

#include "halvoran/connect.hpp"

namespace halvoran {

ConnectResult ibkr_connect(Config) { return CoreError::config("IBKR connection is not available yet"); }

}  // namespace halvoran
