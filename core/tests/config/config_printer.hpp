#pragma once

// How gtest shows a Config when an expectation fails: every field but the
// user name and password, of which only their presence is shown.

#include "halvoran/config.hpp"

#include <ostream>

namespace halvoran {

namespace print_detail {
template <class T>
void opt(std::ostream& os, const char* name, const std::optional<T>& v) {
    os << name << '=';
    if (v) {
        os << *v;
    } else {
        os << "(absent)";
    }
    os << ' ';
}
}  // namespace print_detail

inline void PrintTo(const HotkeyBinding& h, std::ostream* os) {
    *os << "{key=" << h.key << " action=" << h.action << ' ';
    print_detail::opt(*os, "quantity", h.quantity);
    print_detail::opt(*os, "price_offset", h.price_offset);
    *os << '}';
}

inline void PrintTo(const Config& c, std::ostream* os) {
    *os << "broker_type=" << broker_type_text(c.broker.broker_type) << " base_url=" << c.broker.base_url << ' ';
    print_detail::opt(*os, "gateway_address", c.broker.gateway_address);
    print_detail::opt(*os, "client_id", c.broker.client_id);
    *os << "username=" << (c.broker.username ? "(set)" : "(absent)")
        << " password=" << (c.broker.password ? "(set)" : "(absent)") << ' ';
    print_detail::opt(*os, "account.id", c.account.id);
    *os << "allow_live=" << c.account.allow_live << " refresh_ms=" << c.tui.refresh_ms << ' ';
    print_detail::opt(*os, "debug_log", c.tui.debug_log);
    print_detail::opt(*os, "theme", c.theme);
    *os << "hotkeys=[";
    for (const auto& h : c.hotkeys) PrintTo(h, os);
    *os << ']';
}

}  // namespace halvoran
