#include "halvoran/app/draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/order_table.hpp"
#include "halvoran/number_format.hpp"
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

const Style kHighlight = Style{}.fg(Color::White).bg(Color::Blue).with_bold();

std::string fixed2(double v) { return format_fixed(v, 2); }

// Characters [from, from + count) of a UTF-8 text, counted in code points.
std::string code_points(std::string_view text, std::size_t from, std::size_t count) {
    std::size_t index = 0;
    std::size_t begin = text.size();
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        if (index == from) begin = i;
        if (index == from + count) {
            end = i;
            break;
        }
        ++index;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string order_time_text(const Order& order) {
    const std::optional<std::string>& t = order.transaction_time ? order.transaction_time : order.issue_time;
    if (!t) return "--";
    // Only the clock time of an ISO 8601 text.
    if (code_point_count(*t) >= 19) return code_points(*t, 11, 8);
    return *t;
}

std::string text_or(const std::optional<std::string>& value, const char* fallback) {
    return value ? *value : std::string(fallback);
}

void draw_title(tui::Frame& frame, tui::Rect area, const App& app) {
    std::string name;
    if (app.broker) {
        name = app.broker_name;
    } else {
        name = app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade";
    }
    Line line;
    line.push(Span(" " + name + " ", Style{}.fg(Color::Black).bg(Color::Cyan).with_bold()));

    std::string account;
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
            line.push(Span(hotkey_key_label(hotkeys[i].key) + ":" + hotkey_action_label(hotkeys[i]), color(Color::Cyan)));
        }
    }
    frame.render(tui::Paragraph(std::move(line)), area);
}

tui::Block table_block(bool focused, std::string title) {
    if (focused) title += "\u2014 Tab:switch ";
    return tui::Block().border_style(color(focused ? Color::Cyan : Color::Gray)).title(Line(std::move(title)));
}

void draw_positions(tui::Frame& frame, tui::Rect area, App& app) {
    const bool focused = app.focus == Focus::Positions;
    const auto& positions = app.state.positions;
    std::vector<tui::Row> rows;
    rows.reserve(positions.size());
    for (const Position& p : positions) {
        std::string symbol = p.symbol                                         ? *p.symbol
                             : (p.position_key && p.position_key->position_code) ? *p.position_key->position_code
                                                                                 : std::string("?");
        const bool active = p.symbol || (p.position_key && p.position_key->position_code)
                                ? (app.active_symbol && symbol == *app.active_symbol)
                                : false;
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
    static constexpr std::array<Constraint, 5> kWidths = {
        Constraint::percentage(28), Constraint::percentage(15), Constraint::percentage(20),
        Constraint::percentage(22), Constraint::percentage(15)};
    tui::Table table(std::move(rows), std::vector<Constraint>(kWidths.begin(), kWidths.end()));
    table.header(tui::Row({"Symbol", "Qty", "Cost", "Cost Basis", ""}, bold(Color::Yellow)))
        .block(table_block(focused, " Positions (" + std::to_string(positions.size()) + ") "))
        .highlight_style(kHighlight);
    frame.render(table, area, app.positions_table);
}

tui::Row order_row(const Order& o, bool focused, const std::unordered_map<std::string, double>& pnl) {
    const bool finished = is_finished(o);
    std::string pnl_text;
    Style pnl_style = kUnstyled;
    if (!pnl.empty()) {
        if (const auto& key = order_key(o)) {
            if (const auto it = pnl.find(*key); it != pnl.end()) {
                const bool gain = it->second >= 0.0;
                pnl_text = gain ? "+" + fixed2(it->second) : fixed2(it->second);
                if (finished) pnl_style = color(gain ? Color::Green : Color::Red);
            }
        }
    }
    const auto plain = [&](Color c) { return finished ? kUnstyled : color(c); };
    std::vector<tui::TableCell> cells;
    cells.reserve(10);
    cells.emplace_back(text_or(o.instrument, "?"), plain(Color::White));
    cells.emplace_back(text_or(o.side, "?"), finished ? kUnstyled : bold(o.side == "BUY" ? Color::Green : Color::Red));
    cells.emplace_back(text_or(o.type, "?"), plain(Color::White));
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
    const std::vector<const Order*> orders = sorted_order_refs(app.order_table);
    static constexpr std::array<Constraint, 10> kWidths = {
        Constraint::percentage(10), Constraint::percentage(7), Constraint::percentage(7), Constraint::percentage(7),
        Constraint::percentage(8),  Constraint::percentage(8), Constraint::percentage(9), Constraint::percentage(12),
        Constraint::percentage(12), Constraint::percentage(10)};
    const auto table_of = [&](std::vector<tui::Row> rows) {
        tui::Table table(std::move(rows), std::vector<Constraint>(kWidths.begin(), kWidths.end()));
        table
            .header(tui::Row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""},
                             bold(Color::Yellow)))
            .block(table_block(focused, " Orders (" + std::to_string(orders.size()) + ") "))
            .highlight_style(kHighlight);
        return table;
    };

    // The table may hold thousands of orders but shows a screenful: let the
    // table scroll over blank rows first, then fill in the rows it shows.
    tui::TableState scrolled = app.orders_table;
    {
        tui::Buffer scratch(area);
        table_of(std::vector<tui::Row>(orders.size())).render(area, scratch, scrolled);
    }
    const std::size_t first = std::min(scrolled.offset(), orders.size());
    const std::size_t last = std::min(orders.size(), first + area.height);

    const auto pnl = realized_pnl(orders);
    std::vector<tui::Row> rows(orders.size());
    for (std::size_t i = first; i < last; ++i) rows[i] = order_row(*orders[i], focused, pnl);
    frame.render(table_of(std::move(rows)), area, app.orders_table);
}

std::string_view trim_start(std::string_view s) {
    const auto i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

void draw_footer(tui::Frame& frame, tui::Rect area, const App& app) {
    const char* help = app.broker ? " \u2191\u2193/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  "
                                    "r:refresh  Esc:config  q:quit"
                       : app.connecting ? " connecting\u2026  q:quit"
                                        : " c:connect  Esc:config  q:quit";
    Line line;
    if (!app.status.empty()) {
        line.push(Span(" " + app.status + " ", Style{}.fg(Color::White).bg(Color::DarkGray)));
        line.push(Span("  " + std::string(trim_start(help)), color(Color::Gray)));
    } else {
        line.push(Span(help, color(Color::Gray)));
    }
    frame.render(tui::Paragraph(std::move(line)), area);
    Line version(std::string("v") + kFooterVersion + " ", color(Color::DarkGray));
    version.align(tui::Alignment::Right);
    frame.render(tui::Paragraph(std::move(version)), area);
}

}  // namespace

bool is_finished(const Order& order) {
    if (!order.status) return false;
    const std::string& s = *order.status;
    return s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" ||
           s == "EXPIRED";
}

SignedCell signed_cell(std::optional<double> value) {
    if (!value) return {"--", Color::DarkGray};
    return {fixed2(*value), *value >= 0.0 ? Color::Green : Color::Red};
}

std::string price_text(std::optional<double> value) { return value ? fixed2(*value) : std::string("--"); }

std::int64_t whole_number(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kMax = 9223372036854775807.0;  // 2^63, just past the largest int64
    if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

namespace {
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}
}  // namespace

std::string hotkey_key_label(std::string_view key) {
    std::string label = replace_all(std::string(key), "Shift+", "S-");
    label = replace_all(std::move(label), "Alt+", "M-");
    return replace_all(std::move(label), "Ctrl+", "C-");
}

std::string hotkey_action_label(const HotkeyBinding& binding) {
    const auto quantity = [&] { return std::to_string(whole_number(binding.quantity.value_or(1.0))); };
    if (binding.action == "limit_buy") return "buy\u00d7" + quantity();
    if (binding.action == "limit_sell") return "sell\u00d7" + quantity();
    if (binding.action == "close_half") return "\u00bdclose";
    if (binding.action == "close_position") return "close";
    return binding.action;
}

std::unordered_map<std::string, double> realized_pnl(const std::vector<Order>& newest_first) {
    std::vector<const Order*> refs;
    refs.reserve(newest_first.size());
    for (const Order& o : newest_first) refs.push_back(&o);
    return realized_pnl(refs);
}

std::unordered_map<std::string, double> realized_pnl(const std::vector<const Order*>& newest_first) {
    std::unordered_map<std::string, double> result;
    std::vector<const Order*> oldest = newest_first;
    std::stable_sort(oldest.begin(), oldest.end(),
                     [](const Order* a, const Order* b) { return order_time_oldest_first(*a, *b); });

    const auto effect = [](const Order& o) -> const std::optional<std::string>* {
        if (!o.legs || o.legs->empty()) return nullptr;
        return &o.legs->front().position_effect;
    };
    const auto has_effect = [&](const Order& o, const char* want) {
        const auto* e = effect(o);
        return e != nullptr && *e && **e == want;
    };

    struct OpenFill {
        double price;
        double remaining;
    };
    std::unordered_map<std::string, std::deque<OpenFill>> open;
    for (const Order* o : oldest) {
        if (!has_effect(*o, "OPENING") || !is_finished(*o)) continue;
        if (!o->average_price || !o->filled_quantity) continue;
        const double filled = *o->filled_quantity;
        if (filled == 0.0 || std::isnan(filled)) continue;
        if (!o->instrument || o->instrument->empty()) continue;
        open[*o->instrument].push_back({*o->average_price, std::fabs(filled)});
    }

    for (const Order* o : oldest) {
        if (!has_effect(*o, "CLOSING") || !is_finished(*o) || !o->average_price) continue;
        double to_match = o->filled_quantity ? std::fabs(*o->filled_quantity) : 0.0;
        if (to_match == 0.0) continue;
        const auto& key = order_key(*o);
        if (!key || key->empty() || open.empty()) continue;
        const auto list = open.find(o->instrument.value_or(""));
        if (list == open.end()) continue;
        auto& fills = list->second;
        const bool buy = o->side == "BUY";
        const double price = *o->average_price;
        double sum = 0.0;
        while (to_match > 0.0 && !fills.empty()) {
            OpenFill& fill = fills.front();
            const double take = std::min(to_match, fill.remaining);
            sum += buy ? (fill.price - price) * take : (price - fill.price) * take;
            fill.remaining -= take;
            to_match -= take;
            if (fill.remaining < 0.0001) fills.pop_front();
        }
        result[*key] = sum;
    }
    return result;
}

void draw(tui::Frame& frame, tui::Rect area, App& app) {
    static constexpr std::array<Constraint, 5> kRows = {Constraint::length(1), Constraint::length(4),
                                                        Constraint::length(1), Constraint::min(6),
                                                        Constraint::length(1)};
    const auto rows = tui::split_vertical(area, kRows);
    static constexpr std::array<Constraint, 2> kTables = {Constraint::percentage(40), Constraint::percentage(60)};
    const auto tables = tui::split_vertical(rows[3], kTables);

    draw_title(frame, rows[0], app);
    draw_metrics(frame, rows[1], app);
    draw_quote_strip(frame, rows[2], app);
    draw_positions(frame, tables[0], app);
    draw_orders(frame, tables[1], app);
    draw_footer(frame, rows[4], app);
    if (app.mode != Mode::Main) draw_dialog(frame, area, app);
}

}  // namespace halvoran::app
