#pragma once

#include "halvoran/error.hpp"
#include "halvoran/tui/backend.hpp"
#include "halvoran/tui/buffer.hpp"
#include "halvoran/tui/layout.hpp"

#include <array>
#include <cstddef>
#include <functional>

namespace halvoran::tui {

// What a draw callback paints into: a fresh, blank buffer of the whole screen.
class Frame {
public:
    Rect area() const { return buffer_->area(); }
    Buffer& buffer() { return *buffer_; }

    template <class W>
    void render(const W& widget, Rect area) {
        widget.render(area, *buffer_);
    }
    template <class W, class S>
    void render(const W& widget, Rect area, S& state) {
        widget.render(area, *buffer_, state);
    }

private:
    friend class Terminal;
    explicit Frame(Buffer& b) : buffer_(&b) {}
    Buffer* buffer_;
};

// A full-screen terminal with two buffers: each frame is drawn into a fresh
// one, compared with the previous, and only the changed cells are sent.
class Terminal {
public:
    // Reads the size and sets up both buffers; the backend must outlive it.
    static Result<Terminal> create(Backend& backend);

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&&) = delete;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Shows the cursor again when a draw hid it.
    ~Terminal();

    Rect area() const { return current().area(); }

    // Blanks the screen and forgets the previous frame, so the next draw
    // sends every cell.
    Result<void> clear();

    // Checks the size (a change resizes both buffers and clears), paints one
    // frame through `paint`, sends the changed cells, hides the cursor and
    // swaps the buffers. A frame equal to the last one writes nothing at all.
    Result<void> draw(const std::function<void(Frame&)>& paint);

    // Whether the console's size differs from that of the last frame.
    Result<bool> size_changed();
    // True until the first frame is drawn and again after clear(): the
    // screen shows no frame then.
    bool blank() const { return blank_; }

    Result<void> show_cursor();
    Result<void> hide_cursor();

    // The frame most recently sent.
    const Buffer& last_frame() const { return buffers_[1 - current_]; }

    // The cells that differ between two buffers of the same area, in row order.
    static std::vector<CellUpdate> diff(const Buffer& previous, const Buffer& next);

private:
    explicit Terminal(Backend& backend, Rect area);
    const Buffer& current() const { return buffers_[current_]; }
    Result<void> resize(Rect area);

    Backend* backend_;
    std::array<Buffer, 2> buffers_;
    std::size_t current_ = 0;
    bool cursor_hidden_ = false;
    // The hide sequence is sent again after a clear, in case whatever blanked
    // the screen showed the cursor.
    bool hide_sent_ = false;
    bool blank_ = true;
};

}  // namespace halvoran::tui
