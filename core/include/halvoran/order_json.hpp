#pragma once

#include <string>

#include "halvoran/records.hpp"

namespace halvoran {

// The whole order as one line of compact JSON for the order log: the first 24
// fields in declared order, every key present (absent as null), legs written
// by field. instruments, createdTime, modifiedTime and lastFillTime are input
// only and never written. Invalid UTF-8 in a text becomes U+FFFD. Never fails.
std::string order_json_text(const Order& order);

}  // namespace halvoran
