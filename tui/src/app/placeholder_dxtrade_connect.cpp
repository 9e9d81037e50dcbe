// Stands in for the dxTrade connection until its module is in the build.

#include "halvoran/connect.hpp"

namespace halvoran {

ConnectResult dxtrade_connect(Config) { return CoreError::config("dxTrade connection is not available yet"); }

}  // namespace halvoran
