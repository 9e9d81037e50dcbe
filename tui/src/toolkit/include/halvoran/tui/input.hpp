#pragma once

#include "halvoran/tui/event.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::tui {

// Turns the bytes an xterm-style terminal sends into events. It does no I/O
// and keeps only the bytes of a sequence that is still incomplete, so it is
// driven by tests exactly as by the console.
class InputDecoder {
public:
    // Decodes what it can; an incomplete tail (a lone ESC, half a sequence,
    // an unfinished paste) waits for the next call.
    std::vector<Event> feed(std::string_view bytes);

    // Called when no byte followed for a short while: a lone ESC becomes the
    // Esc key, ESC plus one character Alt+that character, and an incomplete
    // escape sequence is dropped. An unfinished paste keeps waiting for its end.
    std::vector<Event> timeout();

    // Bytes held for a sequence that may still be completing, outside a paste.
    bool pending() const { return !in_paste_ && !held_.empty(); }
    bool in_paste() const { return in_paste_; }

private:
    void decode(bool final, std::vector<Event>& out);

    std::string held_;
    bool in_paste_ = false;
    std::string paste_;
};

// The events of `bytes` as if nothing followed them (feed, then timeout).
std::vector<Event> decode_input(std::string_view bytes);

}  // namespace halvoran::tui
