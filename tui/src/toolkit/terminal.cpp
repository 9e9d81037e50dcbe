/*
 * Keeps two screen buffers and sends to the backend only the cells that differ between the last
 * frame sent and the frame just painted. create sizes both buffers from the backend. Each draw
 * first resizes them if the backend's size changed, which also clears the screen. It then resets
 * the current buffer, lets the caller paint it through a Frame, diffs it against the other buffer,
 * writes and flushes the changes, and swaps which buffer is current. The cursor is hidden by draw
 * whenever it is not known to be hidden, and the destructor shows it again. Backend failures come
 * back as Results and end the step they occur in.
 */
#include "halvoran/tui/terminal.hpp"

namespace halvoran::tui {

// Both buffers start with the same area, so the first diff compares cell by cell against a blank
// frame. The backend is held by pointer and not owned, so it must outlive the Terminal.
Terminal::Terminal(Backend& backend, Rect area) : backend_(&backend) {
    buffers_[0].resize(area);
    buffers_[1].resize(area);
}

Terminal::Terminal(Terminal&& other) noexcept
    : backend_(other.backend_),
      buffers_(std::move(other.buffers_)),
      current_(other.current_),
      cursor_hidden_(other.cursor_hidden_),
      hide_sent_(other.hide_sent_),
      blank_(other.blank_) {
    // Dropping the source's backend and hidden flag keeps its destructor from showing the cursor
    // on the backend this object now uses.
    other.backend_ = nullptr;
    other.cursor_hidden_ = false;
}

Terminal::~Terminal() {
    if (backend_ && cursor_hidden_) {
        // Best effort: nothing can be reported from a destructor.
        (void)backend_->show_cursor();
        (void)backend_->flush();
    }
}

// A failing size query returns its error; otherwise the buffers cover the screen from the origin,
// e.g. an 80x24 backend gives Rect{0, 0, 80, 24}.
Result<Terminal> Terminal::create(Backend& backend) {
    auto size = backend.size();
    if (!size) return std::move(size).take_error();
    return Terminal(backend, Rect{0, 0, size.value().width, size.value().height});
}

Result<void> Terminal::clear() {
    // On a failed backend clear, the buffers and flags are left as they were.
    if (auto r = backend_->clear(); !r) return r;
    // The screen is blank now, and the last frame sent says so too; a blank
    // frame then sends nothing, and any other frame sends what it draws.
    buffers_[1 - current_].reset();
    // With this unset, the next draw sends hide_cursor again even though cursor_hidden_ may still
    // be true.
    hide_sent_ = false;
    blank_ = true;
    return backend_->flush();
}

Result<bool> Terminal::size_changed() {
    auto size = backend_->size();
    if (!size) return std::move(size).take_error();
    // Both buffers share one area because resize always sets them together, so comparing with the
    // current one is enough.
    return Rect{0, 0, size.value().width, size.value().height} != current().area();
}

Result<void> Terminal::resize(Rect area) {
    buffers_[0].resize(area);
    buffers_[1].resize(area);
    // Clearing after the resize empties the previous frame, so the next draw sends every cell that
    // is not blank.
    return clear();
}

Result<void> Terminal::show_cursor() {
    if (auto r = backend_->show_cursor(); !r) return r;
    cursor_hidden_ = false;
    return backend_->flush();
}

Result<void> Terminal::hide_cursor() {
    if (auto r = backend_->hide_cursor(); !r) return r;
    // The flags are set before the flush, so a failed flush still counts the cursor as hidden and
    // draw will not resend the hide.
    cursor_hidden_ = true;
    hide_sent_ = true;
    return backend_->flush();
}

// Walks next's area row by row, so updates come out in reading order. When the two areas differ,
// every non-continuation cell is listed. Each update points into next, so the list is only valid
// while next is unchanged.
std::vector<CellUpdate> Terminal::diff(const Buffer& previous, const Buffer& next) {
    std::vector<CellUpdate> out;
    const Rect a = next.area();
    const bool same = previous.area() == a;
    for (std::uint32_t y = a.y; y < a.bottom(); ++y) {
        for (std::uint32_t x = a.x; x < a.right(); ++x) {
            const auto cx = static_cast<std::uint16_t>(x);
            const auto cy = static_cast<std::uint16_t>(y);
            const Cell& n = next.at(cx, cy);
            // The right half of a wide character is painted with its left half.
            if (n.is_continuation()) continue;
            // Unchanged cells are skipped only when both buffers have the same area.
            if (same && n == previous.at(cx, cy)) continue;
            out.push_back({cx, cy, &n});
        }
    }
    return out;
}

Result<void> Terminal::draw(const std::function<void(Frame&)>& paint) {
    auto size = backend_->size();
    if (!size) return std::move(size).take_error();
    const Rect area{0, 0, size.value().width, size.value().height};
    // A size change clears the screen and both buffers before painting, so this frame is diffed
    // against a blank one.
    if (area != current().area()) {
        if (auto r = resize(area); !r) return r;
    }

    Buffer& next = buffers_[current_];
    // current_ is the buffer being painted and 1 - current_ holds the last frame sent; the reset
    // means cells the painter skips count as blank.
    next.reset();
    Frame frame(next);
    paint(frame);

    const std::vector<CellUpdate> updates = diff(buffers_[1 - current_], next);
    // An empty list reaches the backend too, and writes nothing there.
    if (auto r = backend_->draw(updates); !r) return r;
    // A flush is needed only if cells were written or the hide was sent, so an unchanged frame
    // with the cursor already hidden costs nothing.
    bool wrote = !updates.empty();
    if (!cursor_hidden_ || !hide_sent_) {
        if (auto r = backend_->hide_cursor(); !r) return r;
        cursor_hidden_ = true;
        hide_sent_ = true;
        wrote = true;
    }
    if (wrote) {
        if (auto r = backend_->flush(); !r) return r;
    }
    blank_ = false;
    // The swap happens only after every backend step succeeded; after an error the next draw
    // repaints the same buffer and diffs it against the last frame that was swapped in.
    current_ = 1 - current_;
    return {};
}

}  // namespace halvoran::tui
