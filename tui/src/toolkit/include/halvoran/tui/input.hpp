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
    // an unfinished paste) waits for the next call. Each call is one read
    // from the terminal: the bytes that follow a paste's end marker in the
    // same read, up to the last end marker there or else to the end of the
    // read, are taken for pasted text and dropped with the paste.
    std::vector<Event> feed(std::string_view bytes);

    // Called when no byte followed for a short while: a lone ESC becomes the
    // Esc key, ESC plus one character Alt+that character, and an incomplete
    // escape sequence is dropped. An unfinished paste keeps waiting for its end.
    std::vector<Event> timeout();

    // Called when a paste has had no byte for a long while: its end marker is
    // not coming, so the paste is dropped and the bytes after it are keys again.
    void drop_paste();

    // Bytes held for a sequence that may still be completing, outside a paste.
    bool pending() const { return !in_paste_ && (!held_.empty() || skipping_); }
    bool in_paste() const { return in_paste_; }

private:
    void decode(bool final, std::vector<Event>& out);
    // The bytes at the start of `rest` that still belong to an over-long
    // escape sequence.
    std::size_t skip_overlong(std::string_view rest);
    // Leaves the paste; the bytes of `after` that still belong to it.
    std::size_t end_paste(std::string_view after);

    std::string held_;
    bool in_paste_ = false;
    // Past the size cap: the paste's text is not kept and it yields no event.
    bool paste_overflow_ = false;
    std::string paste_;
    // Inside an escape sequence longer than any we know, dropped whole
    // however the reads split it.
    bool skipping_ = false;
    bool skip_intermediates_ = false;
};

// The events of `bytes` as if nothing followed them (feed, then timeout).
std::vector<Event> decode_input(std::string_view bytes);

}  // namespace halvoran::tui
