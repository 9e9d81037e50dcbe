/*
 * Draws the main trading screen. From top to bottom: a title bar with broker, account and
 * connection state; a box of account metrics; a quote strip for the active symbol with the
 * configured hotkeys; the positions and orders tables; and a footer of key help. draw splits the
 * area into these bands, fills them in order, and draws the mode's dialog last so it lies on top.
 * Both tables take their selection and scroll state from the app, so those draws need a mutable
 * App. The orders table builds only the rows in view from the order table's newest-first list.
 */
#include "halvoran/app/draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/order_table.hpp"
#include "halvoran/number_format.hpp"
#include "halvoran/text.hpp"
#include "halvoran/tui/layout.hpp"
#include "halvoran/tui/widgets.hpp"

namespace halvoran::app {

using tui::Color;
using tui::Constraint;
using tui::Line;
using tui::Span;
using tui::Style;

namespace {

constexpr Style kUnstyled{};

Style color(Color c) { return tui::fg(c); }
Style bold(Color c) { return tui::fg(c).with_bold(); }

// White on blue and bold, for the selected row in both tables.
const Style kHighlight = Style{}.fg(Color::White).bg(Color::Blue).with_bold();

std::string fixed2(double v) { return format_fixed(v, 2); }

// transaction_time takes precedence over issue_time. With neither, the cell shows "--"; a text
// shorter than 19 code points is shown whole.
std::string order_time_text(const Order& order) {
    const std::optional<std::string>& t = order.transaction_time ? order.transaction_time : order.issue_time;
    if (!t) return "--";
    if (halvoran::code_point_count(*t) < 19) return *t;
    // Only the clock time of an ISO 8601 text: characters 12 to 19.
    std::size_t begin = 0;
    // Stepping by code points keeps both cuts on character boundaries, even when a multibyte
    // character comes earlier in the text.
    for (int n = 0; n < 11; ++n) halvoran::next_code_point(*t, begin);
    std::size_t end = begin;
    for (int n = 0; n < 8; ++n) halvoran::next_code_point(*t, end);
    return t->substr(begin, end - begin);
}

std::string text_or(const std::optional<std::string>& value, const char* fallback) {
    return value ? *value : std::string(fallback);
}

void draw_title(tui::Frame& frame, tui::Rect area, const App& app) {
    std::string name;
    // A live broker supplies its own name. Before a connection, the configured broker type gives
    // IBKR or dxTrade.
    if (app.broker) {
        name = app.broker_name;
    } else {
        name = app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade";
    }
    Line line;
    line.push(Span(" " + name + " ", Style{}.fg(Color::Black).bg(Color::Cyan).with_bold()));

    std::string account;
    // The account shows its code, or its id when it has none, then PAPER or LIVE. The switch hint
    // appears only with two or more accounts. A connected broker with no current account leaves
    // this part empty.
    if (const auto& current = app.state.current_account) {
        account = "  " + current->account_code.value_or(current->id) + "  " + (current->is_paper() ? "PAPER" : "LIVE");
        if (app.state.accounts.size() >= 2) {
            account += "  (" + std::to_string(app.state.accounts.size()) + " accounts \u2014 a:switch)";
        }
    } else if (!app.broker) {
        account = "  press c to connect";
    }
    line.push(Span(std::move(account), color(Color::White)));
    line.push(Span("  ", kUnstyled));

    // Connecting is checked first, so an attempt in progress reads CONNECTING even though no
    // broker is set yet.
    if (app.connecting) {
        line.push(Span(" CONNECTING\u2026 ", Style{}.fg(Color::Black).bg(Color::Yellow).with_bold()));
    } else if (!app.broker) {
        line.push(Span(" DISCONNECTED ", Style{}.fg(Color::White).bg(Color::Red).with_bold()));
    } else {
        line.push(Span(" CONNECTED ", Style{}.fg(Color::Black).bg(Color::Green).with_bold()));
    }
    frame.render(tui::Paragraph(std::move(line)), area);
}

void draw_metrics(tui::Frame& frame, tui::Rect area, const App& app) {
    const AccountMetrics none;
    // Metrics not yet received are drawn from a default-constructed AccountMetrics, so the box
    // keeps its layout before the first update.
    const AccountMetrics& m = app.state.metrics ? *app.state.metrics : none;
    const auto equity = signed_cell(m.equity);
    const auto bp = signed_cell(m.stock_buying_power);
    const auto open_pl = signed_cell(m.open_pl);
    const auto day = signed_cell(m.day_closed_pl);
    const auto margin = signed_cell(m.initial_margin);
    const Style label = color(Color::Gray);

    Line first;
    first.push(Span("  Equity ", label)).push(Span(equity.text, bold(Color::White)));
    first.push(Span("     BP ", label)).push(Span(bp.text, bold(Color::White)));
    // Only the two P&L figures take their colour from the sign; equity, buying power and margin
    // stay white.
    first.push(Span("     Open P&L ", label)).push(Span(open_pl.text, bold(open_pl.color)));
    Line second;
    second.push(Span("  Day RPL ", label)).push(Span(day.text, bold(day.color)));
    second.push(Span("     Margin ", label)).push(Span(margin.text, bold(Color::White)));

    std::vector<Line> lines;
    lines.push_back(std::move(first));
    lines.push_back(std::move(second));
    frame.render(tui::Paragraph(std::move(lines)).block(tui::Block().border_style(color(Color::Gray))), area);
}

void draw_quote_strip(tui::Frame& frame, tui::Rect area, const App& app) {
    // With no active symbol, the strip only explains how one is chosen.
    if (!app.active_symbol) {
        frame.render(tui::Paragraph(Line(
                         "  navigate to a position or order \u2014 that symbol becomes active for hotkeys",
                         color(Color::DarkGray))),
                     area);
        return;
    }
    const std::string& symbol = *app.active_symbol;
    Line line;
    line.push(Span("  ", kUnstyled)).push(Span(symbol, bold(Color::White))).push(Span("  ", kUnstyled));

    const auto quote = app.state.quotes.find(symbol);
    if (quote != app.state.quotes.end()) {
        const Quote& q = quote->second;
        // Adds the label, the price at two decimals and a gap. The whole field is skipped when
        // that price is missing.
        const auto field = [&](const char* label, const std::optional<double>& value, Style style) {
            if (!value) return;
            line.push(Span(label, color(Color::DarkGray))).push(Span(fixed2(*value), style)).push(Span("  ", kUnstyled));
        };
        field("Bid ", q.bid, bold(Color::Green));
        field("Ask ", q.ask, bold(Color::Red));
        field("Last ", q.last, color(Color::White));
    } else {
        line.push(Span("no quote", color(Color::DarkGray))).push(Span("  ", kUnstyled));
    }

    const auto& hotkeys = app.config.hotkeys;
    if (!hotkeys.empty()) {
        line.push(Span("\u2502  ", color(Color::DarkGray)));
        for (std::size_t i = 0; i < hotkeys.size(); ++i) {
            if (i > 0) line.push(Span("  ", color(Color::DarkGray)));
            // A key "Shift+F1" bound to limit_buy with quantity 2.7 shows as "S-F1:buy×2".
            line.push(Span(hotkey_key_label(hotkeys[i].key) + ":" + hotkey_action_label(hotkeys[i]), color(Color::Cyan)));
        }
    }
    frame.render(tui::Paragraph(std::move(line)), area);
}

tui::Block table_block(bool focused, std::string title) {
    // Only the focused table gets the cyan border and the Tab hint in its title.
    if (focused) title += "\u2014 Tab:switch ";
    return tui::Block().border_style(color(focused ? Color::Cyan : Color::Gray)).title(Line(std::move(title)));
}

void draw_positions(tui::Frame& frame, tui::Rect area, App& app) {
    const bool focused = app.focus == Focus::Positions;
    const auto& positions = app.state.positions;
    std::vector<tui::Row> rows;
    rows.reserve(positions.size());
    for (const Position& p : positions) {
        // A position is named by its symbol, else by its position code, else "?".
        std::string symbol = p.symbol                                         ? *p.symbol
                             : (p.position_key && p.position_key->position_code) ? *p.position_key->position_code
                                                                                 : std::string("?");
        // Only a named position can be active, so a "?" row never matches the active symbol.
        const bool active = p.symbol || (p.position_key && p.position_key->position_code)
                                ? (app.active_symbol && symbol == *app.active_symbol)
                                : false;
        // A missing quantity counts as flat: 0.0 shows green and gets no close hint.
        const double qty = p.quantity.value_or(0.0);
        std::vector<tui::TableCell> cells;
        cells.reserve(5);
        cells.emplace_back(std::move(symbol), bold(active ? Color::Cyan : Color::White));
        cells.emplace_back(format_fixed(qty, 1), bold(qty >= 0 ? Color::Green : Color::Red));
        cells.emplace_back(price_text(p.cost), color(Color::White));
        cells.emplace_back(price_text(p.cost_basis), color(Color::White));
        cells.emplace_back(focused && qty != 0.0 ? "x:close" : "", color(Color::Gray));
        rows.emplace_back(std::move(cells));
    }
    // The five shares add up to the full table width.
    static constexpr std::array<Constraint, 5> kWidths = {
        Constraint::percentage(28), Constraint::percentage(15), Constraint::percentage(20),
        Constraint::percentage(22), Constraint::percentage(15)};
    tui::Table table(std::move(rows), std::vector<Constraint>(kWidths.begin(), kWidths.end()));
    table.header(tui::Row({"Symbol", "Qty", "Cost", "Cost Basis", ""}, bold(Color::Yellow)))
        .block(table_block(focused, " Positions (" + std::to_string(positions.size()) + ") "))
        .highlight_style(kHighlight);
    frame.render(table, area, app.positions_table);
}

tui::Row order_row(const Order& o, bool focused, std::optional<double> pnl) {
    // A finished order takes its gray from the row style. Its cells are left unstyled so that
    // colour shows through; only the P&L keeps its sign colour.
    const bool finished = is_finished(o);
    std::string pnl_text;
    Style pnl_style = kUnstyled;
    if (pnl) {
        const bool gain = *pnl >= 0.0;
        // Gains get an explicit plus: 12.5 shows as "+12.50" and -3 as "-3.00". On an unfinished
        // order the text stays uncoloured.
        pnl_text = gain ? "+" + fixed2(*pnl) : fixed2(*pnl);
        if (finished) pnl_style = color(gain ? Color::Green : Color::Red);
    }
    const auto plain = [&](Color c) { return finished ? kUnstyled : color(c); };
    std::vector<tui::TableCell> cells;
    cells.reserve(10);
    cells.emplace_back(text_or(o.instrument, "?"), plain(Color::White));
    // Any side other than BUY, including a missing one, is coloured red.
    cells.emplace_back(text_or(o.side, "?"), finished ? kUnstyled : bold(o.side == "BUY" ? Color::Green : Color::Red));
    cells.emplace_back(text_or(o.type, "?"), plain(Color::White));
    // The quantity is shown without its sign, at one decimal.
    cells.emplace_back(format_fixed(std::fabs(o.quantity.value_or(0.0)), 1), plain(Color::White));
    cells.emplace_back(price_text(o.limit_price), plain(Color::White));
    cells.emplace_back(price_text(o.average_price), plain(Color::White));
    cells.emplace_back(std::move(pnl_text), pnl_style);
    cells.emplace_back(text_or(o.status, "?"), plain(Color::Cyan));
    cells.emplace_back(order_time_text(o), plain(Color::White));
    cells.emplace_back(focused && !finished ? "x:cancel" : "", plain(Color::Gray));
    return tui::Row(std::move(cells), finished ? color(Color::Gray) : kUnstyled);
}

void draw_orders(tui::Frame& frame, tui::Rect area, App& app) {
    const bool focused = app.focus == Focus::Orders;
    // Row indices in the orders table state refer to this newest-first list.
    const std::vector<const Order*>& orders = app.order_table.newest_first();
    static constexpr std::array<Constraint, 10> kWidths = {
        Constraint::percentage(10), Constraint::percentage(7), Constraint::percentage(7), Constraint::percentage(7),
        Constraint::percentage(8),  Constraint::percentage(8), Constraint::percentage(9), Constraint::percentage(12),
        Constraint::percentage(12), Constraint::percentage(10)};
    // Builds the table with its widths, header and block. It is called once with no rows to
    // measure the view, then once with the rows in view.
    const auto table_of = [&](std::vector<tui::Row> rows) {
        tui::Table table(std::move(rows), std::vector<Constraint>(kWidths.begin(), kWidths.end()));
        table
            .header(tui::Row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""},
                             bold(Color::Yellow)))
            .block(table_block(focused, " Orders (" + std::to_string(orders.size()) + ") "))
            .highlight_style(kHighlight);
        return table;
    };

    // The table may hold thousands of orders but shows a screenful: only the
    // rows in view are built.
    const std::size_t visible = table_of({}).visible_rows(area, frame.area());
    // The first row in view follows from the table state's selection and offset. With 5000 orders,
    // 20 visible and a first row of 100, only rows 100 to 119 are built.
    const std::size_t first = tui::scroll_offset(app.orders_table, orders.size(), visible);
    const std::size_t last = std::min(orders.size(), first + visible);
    std::vector<tui::Row> rows;
    rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        rows.push_back(order_row(*orders[i], focused, app.order_table.realized_pnl_of(*orders[i])));
    }
    auto table = table_of(std::move(rows));
    // The rows vector holds only the visible slice, while the table state indexes the whole list,
    // so the slice's start and the full count are passed along.
    table.window(first, orders.size());
    frame.render(table, area, app.orders_table);
}

std::string_view trim_start(std::string_view s) {
    // Only spaces and tabs are skipped; an all-blank text gives an empty view.
    const auto i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

void draw_footer(tui::Frame& frame, tui::Rect area, const App& app) {
    // A connected broker gets the full key list, a pending connection only quit, and otherwise
    // connect, config and quit.
    const char* help = app.broker ? " \u2191\u2193/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  "
                                    "r:refresh  Esc:config  q:quit"
                       : app.connecting ? " connecting\u2026  q:quit"
                                        : " c:connect  Esc:config  q:quit";
    Line line;
    // A status message goes first as a badge, and the help follows with its leading space dropped.
    if (!app.status.empty()) {
        line.push(Span(" " + app.status + " ", Style{}.fg(Color::White).bg(Color::DarkGray)));
        line.push(Span("  " + std::string(trim_start(help)), color(Color::Gray)));
    } else {
        line.push(Span(help, color(Color::Gray)));
    }
    frame.render(tui::Paragraph(std::move(line)), area);
    // Rendered right-aligned into the same one-line area after the help text.
    Line version(std::string("v") + kFooterVersion + " ", color(Color::DarkGray));
    version.align(tui::Alignment::Right);
    frame.render(tui::Paragraph(std::move(version)), area);
}

}  // namespace

// Zero counts as a gain and shows green; no value shows "--" in dark gray.
SignedCell signed_cell(std::optional<double> value) {
    if (!value) return {"--", Color::DarkGray};
    return {fixed2(*value), *value >= 0.0 ? Color::Green : Color::Red};
}

std::string price_text(std::optional<double> value) { return value ? fixed2(*value) : std::string("--"); }

std::int64_t whole_number(double value) {
    // NaN becomes 0 and values outside the int64 range saturate. Within range the cast truncates
    // toward zero, so 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(value)) return 0;
    constexpr double kMax = 9223372036854775807.0;  // 2^63, just past the largest int64
    if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

namespace {
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}
}  // namespace

std::string hotkey_key_label(std::string_view key) {
    // Each modifier prefix is shortened in turn: "Ctrl+Alt+X" becomes "C-M-X".
    std::string label = replace_all(std::string(key), "Shift+", "S-");
    label = replace_all(std::move(label), "Alt+", "M-");
    return replace_all(std::move(label), "Ctrl+", "C-");
}

std::string hotkey_action_label(const HotkeyBinding& binding) {
    // A binding without a quantity counts as 1, and a fractional quantity is cut to a whole
    // number.
    const auto quantity = [&] { return std::to_string(whole_number(binding.quantity.value_or(1.0))); };
    if (binding.action == "limit_buy") return "buy\u00d7" + quantity();
    if (binding.action == "limit_sell") return "sell\u00d7" + quantity();
    if (binding.action == "close_half") return "\u00bdclose";
    if (binding.action == "close_position") return "close";
    // Actions not matched above are shown by their raw name.
    return binding.action;
}

void draw(tui::Frame& frame, tui::Rect area, App& app) {
    // Bands from the top: a one-line title, four rows for the metrics box, a one-line quote strip,
    // at least six rows for the tables and a one-line footer.
    static constexpr std::array<Constraint, 5> kRows = {Constraint::length(1), Constraint::length(4),
                                                        Constraint::length(1), Constraint::min(6),
                                                        Constraint::length(1)};
    const auto rows = tui::split_vertical(area, kRows);
    static constexpr std::array<Constraint, 2> kTables = {Constraint::percentage(40), Constraint::percentage(60)};
    // The tables band is split again: 40 percent for positions above 60 percent for orders.
    const auto tables = tui::split_vertical(rows[3], kTables);

    draw_title(frame, rows[0], app);
    draw_metrics(frame, rows[1], app);
    draw_quote_strip(frame, rows[2], app);
    draw_positions(frame, tables[0], app);
    draw_orders(frame, tables[1], app);
    draw_footer(frame, rows[4], app);
    // Drawn last over the full area, so the dialog covers the screen beneath it.
    if (app.mode != Mode::Main) draw_dialog(frame, area, app);
}

}  // namespace halvoran::app
