/*
 * Draws the modal dialogs over the main screen: order entry, account switching and broker
 * configuration. draw_dialog picks one by the app's mode. Each dialog clears and frames a centered
 * rectangle with dialog_frame, builds its rows as styled lines and renders them as one paragraph
 * inside the border. Form fields are numbered, and the form's field member picks the one drawn
 * focused, with the cursor mark after its text; field_text does this for the configuration form.
 * The account list also writes its scroll offset back to the app, so the highlighted account stays
 * in view from frame to frame.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "dialog_text.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/number_format.hpp"
#include "halvoran/tui/layout.hpp"
#include "halvoran/tui/widgets.hpp"

namespace halvoran::app {

namespace {

using tui::Color;
using tui::Line;
using tui::Span;
using tui::Style;
namespace text = dialog_text;

// Appended after the text of the focused field so the user sees where typing goes.
constexpr const char* kCursorMark = "\u258c";

const Style kUnstyled{};
// Black on white and bold, for whichever text field holds the focus in either form.
const Style kFocusedField = Style{}.fg(Color::Black).bg(Color::White).with_bold();

Style color(Color c) { return tui::fg(c); }
Style bold(Color c) { return tui::fg(c).with_bold(); }
// A selected option: black text on the given background, so the chosen side, type or setting
// stands out from its plainly coloured alternative.
Style chosen(Color background) { return Style{}.fg(Color::Black).bg(background).with_bold(); }

// Blanks the dialog's rectangle, draws its cyan box and title, and returns
// the area inside the border.
tui::Rect dialog_frame(tui::Frame& frame, tui::Rect rect, const char* title) {
    // Clearing first wipes the main-screen text underneath, which would otherwise show through
    // wherever the dialog's lines are shorter than the box.
    frame.render(tui::Clear{}, rect);
    const tui::Block block = tui::Block().border_style(color(Color::Cyan)).title(Line(title));
    frame.render(block, rect);
    return block.inner(rect);
}

void draw_lines(tui::Frame& frame, tui::Rect inner, std::vector<Line> lines) {
    frame.render(tui::Paragraph(std::move(lines)), inner);
}

// ---- Order Entry ----------------------------------------------------------

Line quote_line(const App& app) {
    // With no symbol typed there is nothing to quote, so the line becomes a hint, and a symbol
    // with no entry in the quote map shows "no quote yet". Otherwise bid, ask and last each appear
    // only when present, at two decimals: a bid of 101.5 shows as "Bid 101.50".
    const OrderEntryForm& form = app.order_entry;
    if (form.symbol.empty()) return Line("  type a symbol, then Tab to Qty", color(Color::Gray));
    Line line;
    line.push(Span("  ", kUnstyled)).push(Span(form.symbol, bold(Color::Cyan))).push(Span("  ", kUnstyled));
    const auto found = app.state.quotes.find(form.symbol);
    if (found == app.state.quotes.end()) {
        line.push(Span("  no quote yet", color(Color::Gray)));
        return line;
    }
    const Quote& q = found->second;
    if (q.bid) {
        line.push(Span("Bid ", color(Color::Gray))).push(Span(format_fixed(*q.bid, 2), bold(Color::Green)));
        line.push(Span("  ", kUnstyled));
    }
    if (q.ask) {
        line.push(Span("Ask ", color(Color::Gray))).push(Span(format_fixed(*q.ask, 2), bold(Color::Red)));
        line.push(Span("  ", kUnstyled));
    }
    if (q.last) line.push(Span("Last ", color(Color::Gray))).push(Span(format_fixed(*q.last, 2), color(Color::White)));
    return line;
}

Span order_text_field(const OrderEntryForm& form, const std::string& value, std::size_t width, std::uint8_t field) {
    // Padding counts code points, so an unfocused field keeps its column width: a quantity "25" in
    // the 8-wide field becomes "25" plus six spaces.
    std::string padded = text::pad_right(value, width);
    // The focused field drops the padding and any trailing white space, so the cursor mark sits
    // right after the last typed character; fields to its right move left while it has focus.
    if (form.field == field) return Span(std::string(text::trim_end(padded)) + kCursorMark, kFocusedField);
    return Span(std::move(padded), color(Color::White));
}

Line order_fields_line(const OrderEntryForm& form) {
    Line line;
    // The last arguments are focus indices: 0 symbol, 1 quantity, 2 price. The choice groups on
    // the next line continue with 3 to 5.
    line.push(Span("  Symbol ", color(Color::Gray))).push(order_text_field(form, form.symbol, 12, 0));
    line.push(Span("   Qty ", color(Color::Gray))).push(order_text_field(form, form.quantity, 8, 1));
    line.push(Span("   Price ", color(Color::Gray))).push(order_text_field(form, form.price, 10, 2));
    return line;
}

Line order_choices_line(const OrderEntryForm& form) {
    // An option matching the form's value shows as chosen whatever the focus; otherwise it is
    // white while its group has focus and gray when not, which shows the user which group is
    // focused.
    const auto option = [](const char* label, bool is_chosen, Color background, bool group_focused) {
        return Span(label, is_chosen ? chosen(background) : color(group_focused ? Color::White : Color::Gray));
    };
    const Span separator("|", color(Color::Gray));
    const bool side_focus = form.field == 3;
    const bool type_focus = form.field == 4;
    const bool tif_focus = form.field == 5;
    Line line;
    line.push(Span("  Side ", color(Color::Gray)));
    // Side, type and TIF are each two-way: value 0 picks the left option (BUY, LIMIT, DAY) and 1
    // the right one.
    line.push(option(" BUY ", form.side == 0, Color::Green, side_focus)).push(separator);
    line.push(option(" SELL ", form.side == 1, Color::Red, side_focus));
    line.push(Span("    Type ", color(Color::Gray)));
    line.push(option(" LIMIT ", form.order_type == 0, Color::Yellow, type_focus)).push(separator);
    line.push(option(" MARKET ", form.order_type == 1, Color::Yellow, type_focus));
    line.push(Span("    TIF ", color(Color::Gray)));
    line.push(option(" DAY ", form.tif == 0, Color::Blue, tif_focus)).push(separator);
    line.push(option(" GTC ", form.tif == 1, Color::Blue, tif_focus));
    line.push(Span("    ", color(Color::Gray)));
    // SEND is always drawn highlighted; no field index in this form selects it.
    line.push(Span(" SEND ", chosen(Color::Cyan)));
    return line;
}

void draw_order_entry(tui::Frame& frame, tui::Rect area, const App& app) {
    const OrderEntryForm& form = app.order_entry;
    // Four columns narrower than the area, capped at 86. Below 4 columns the width is 0 rather
    // than letting the unsigned subtraction wrap. A 60-column area gives 56, a 120-column area
    // gives 86.
    const std::uint16_t width = area.width < 4 ? 0 : std::min<std::uint16_t>(86, area.width - 4);
    // Height 8 is the six lines built below plus the top and bottom border.
    const tui::Rect inner = dialog_frame(frame, tui::centered_rect(width, 8, area), " Order Entry ");
    std::vector<Line> lines;
    lines.push_back(quote_line(app));
    lines.emplace_back();
    lines.push_back(order_fields_line(form));
    lines.push_back(order_choices_line(form));
    // A form message takes the help line's place, so the box keeps its height.
    if (!form.message.empty()) {
        lines.emplace_back("  " + form.message, bold(Color::White));
    } else {
        lines.emplace_back("  Tab:next field   \u2190\u2192 Space:toggle   Enter:send   Esc:back", color(Color::Gray));
    }
    lines.emplace_back();
    draw_lines(frame, inner, std::move(lines));
}

// ---- Switch Account -------------------------------------------------------

void draw_switch_account(tui::Frame& frame, tui::Rect area, App& app) {
    // The box is at most 50 wide and n + 4 tall: the border, one row per account, a blank line and
    // the help line. With 3 accounts the box is 7 rows, leaving 5 inside for 3 accounts, 1 blank
    // and the help.
    const auto& accounts = app.state.accounts;
    const std::size_t n = accounts.size();
    const std::uint16_t width = std::min<std::uint16_t>(area.width, 50);
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(area.height, n + 4));
    const tui::Rect inner = dialog_frame(frame, tui::centered_rect(width, height, area), " Switch Account ");
    // An area too small to leave room inside the border gets only the frame.
    if (inner.empty()) return;

    const std::string* current = app.state.current_account ? &app.state.current_account->id : nullptr;
    // One inner row is kept for the help line, and with fewer than 2 inner rows no accounts are
    // listed. With 10 accounts and an inner height of 4, 3 are listed at a time.
    const std::size_t shown = inner.height < 2 ? 0 : std::min<std::size_t>(n, inner.height - 1u);
    // A list longer than the box scrolls, so the highlighted account is
    // always one of the lines shown.
    tui::TableState list;
    list.select(app.account_cursor);
    list.set_offset(app.account_offset);
    // Writing the offset back lets the next frame scroll from where this one left off instead of
    // starting at the top.
    app.account_offset = tui::scroll_offset(list, n, shown);
    std::vector<Line> lines;
    lines.reserve(inner.height);
    for (std::size_t i = app.account_offset; i < app.account_offset + shown; ++i) {
        const Account& a = accounts[i];
        const bool is_current = current != nullptr && a.id == *current;
        // A row reads marker, id, account code, then PAPER or LIVE. The filled dot marks the
        // current account, and an account without a code repeats its id.
        std::string row = std::string(is_current ? "\u25cf " : "  ") + a.id + " \u00b7 " +
                          a.account_code.value_or(a.id) + " \u00b7 " + (a.is_paper() ? "PAPER" : "LIVE");
        // The cursor highlight wins over the current account's bold when both fall on the same
        // row.
        const Style style = i == app.account_cursor ? chosen(Color::Cyan)
                            : is_current            ? bold(Color::White)
                                                    : color(Color::White);
        lines.emplace_back(std::move(row), style);
    }
    while (lines.size() + 1 < inner.height) lines.emplace_back();
    // The blank lines added above keep this help on the last inner row, however many accounts are
    // listed.
    lines.emplace_back(" \u2191\u2193:select  Enter:switch  Esc:cancel", color(Color::Gray));
    draw_lines(frame, inner, std::move(lines));
}

// ---- Configuration --------------------------------------------------------

Span label(const char* text) { return Span(text, color(Color::Gray)); }

// Passes the form's focused index to field_text, so unfocused configuration fields are padded to
// 42 code points.
Span config_field(const ConfigForm& form, std::string_view value, std::uint8_t field) {
    FieldText t = field_text(form.field, value, field);
    return Span(std::move(t.text), t.style);
}

// second_chosen picks which option is highlighted. An unselected option is white only while
// focused is true and dark gray otherwise.
Line choice_line(const char* title, const char* first, const char* second, bool second_chosen, bool focused) {
    const auto option = [&](const char* text, bool is_chosen) {
        return Span(text, is_chosen ? chosen(Color::Cyan) : color(focused ? Color::White : Color::DarkGray));
    };
    Line line;
    line.push(label(title)).push(option(first, !second_chosen));
    line.push(Span(" | ", color(Color::DarkGray))).push(option(second, second_chosen));
    return line;
}

void draw_config_dialog(tui::Frame& frame, tui::Rect area, const App& app) {
    const ConfigForm& form = app.config_form;
    // Broker value 1 draws the IBKR rows; any other value draws the dxTrade ones.
    const bool ibkr = form.broker == 1;
    const tui::Rect inner =
        dialog_frame(frame, tui::centered_rect(std::min<std::uint16_t>(area.width, 66), 16, area), " Configuration ");

    // Twelve fixed slots, each row placed by index, so Account, Allow live and Debug log stay put
    // when the broker-specific rows change. Slots not assigned stay blank, such as slot 5 under
    // IBKR.
    std::vector<Line> lines(12);
    // Focus indices in this form: 0 broker, 1 URL, 2 username, 3 password, 4 gateway, 5 client ID,
    // 6 account, 7 allow live, 8 debug log.
    lines[1] = choice_line("  Broker    ", " dxTrade ", " IBKR ", ibkr, form.field == 0);
    lines[1].push(Span("   \u2190\u2192/Space:toggle", color(Color::Gray)));
    if (ibkr) {
        lines[3] = Line({label("  Gateway   "), config_field(form, form.gateway, 4)});
        lines[4] = Line({label("  Client ID "), config_field(form, form.client_id, 5)});
    } else {
        // One star per byte of the password.
        const std::string masked(form.password.size(), '*');
        lines[3] = Line({label("  URL       "), config_field(form, form.url, 1)});
        lines[4] = Line({label("  Username  "), config_field(form, form.username, 2)});
        lines[5] = Line({label("  Password  "), config_field(form, masked, 3)});
    }
    lines[7] = Line({label("  Account   "), config_field(form, form.account, 6),
                     Span("  optional", color(Color::DarkGray))});
    lines[8] = choice_line("  Allow live", " No  ", " Yes ", form.allow_live, form.field == 7);
    lines[9] = Line({label("  Debug log "), config_field(form, form.debug_log, 8),
                     Span("  empty = off", color(Color::DarkGray))});
    // A message replaces the key help in the last slot.
    if (!form.message.empty()) {
        lines[11] = Line("  " + form.message, bold(Color::White));
    } else {
        lines[11] = Line("  Tab:next field   Enter:save   Esc:cancel", color(Color::Gray));
    }
    draw_lines(frame, inner, std::move(lines));
}

}  // namespace

// The focused field shows its raw value plus the cursor mark. Other fields are padded to 42 code
// points so the values line up as one column. Unlike order entry, the focused text keeps any
// trailing spaces.
FieldText field_text(std::uint8_t focused, std::string_view value, std::uint8_t field) {
    if (focused == field) return {std::string(value) + kCursorMark, kFocusedField};
    return {text::pad_right(value, 42), color(Color::White)};
}

// Main mode has no dialog and returns without drawing; each other mode draws its box on top of
// what the frame already holds.
void draw_dialog(tui::Frame& frame, tui::Rect area, App& app) {
    switch (app.mode) {
        case Mode::Main:
            return;
        case Mode::OrderEntry:
            draw_order_entry(frame, area, app);
            return;
        case Mode::SwitchAccount:
            draw_switch_account(frame, area, app);
            return;
        case Mode::Configuration:
            draw_config_dialog(frame, area, app);
            return;
    }
}

}  // namespace halvoran::app
