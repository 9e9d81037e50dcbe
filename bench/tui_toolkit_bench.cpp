// Cost of one idle pass of the screen: a full frame drawn into a fresh
// buffer and compared with the previous one, and the bytes of a full redraw.

#include "halvoran/tui/console.hpp"
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace halvoran::tui;

namespace {

// Builds `rows` identical rows, giving every third one (i % 3 == 0) a gray row style. The ten
// column percentages add up to 90.
Table orders_table(std::size_t rows) {
    std::vector<Row> body;
    body.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        body.emplace_back(std::vector<TableCell>{
                              TableCell("AAPL", fg(Color::White)), TableCell("BUY", fg(Color::Green).with_bold()),
                              TableCell("LIMIT"), TableCell("100.0"), TableCell("187.25"), TableCell("187.20"),
                              TableCell("+12.50", fg(Color::Green)), TableCell("FILLED", fg(Color::Cyan)),
                              TableCell("14:05:09"), TableCell("x:cancel", fg(Color::Gray))},
                          i % 3 == 0 ? fg(Color::Gray) : Style{});
    }
    return Table(std::move(body),
                 {Constraint::percentage(10), Constraint::percentage(7), Constraint::percentage(7),
                  Constraint::percentage(7), Constraint::percentage(8), Constraint::percentage(8),
                  Constraint::percentage(9), Constraint::percentage(12), Constraint::percentage(12),
                  Constraint::percentage(10)})
        .header(Row({TableCell("Symbol"), TableCell("Side"), TableCell("Type"), TableCell("Qty"), TableCell("Limit"),
                     TableCell("Fill"), TableCell("P&L"), TableCell("Status"), TableCell("Time"), TableCell("")},
                    fg(Color::Yellow).with_bold()))
        .block(Block().border_style(fg(Color::Cyan)).title(" Orders (500) — Tab:switch "))
        .highlight_style(fg(Color::White).bg(Color::Blue).with_bold());
}

// The table is rebuilt inside the loop, so building 500 rows counts in each frame. The content
// never changes, so every draw after the first compares identical frames.
void BM_IdleFrame(benchmark::State& state) {
    const auto w = static_cast<std::uint16_t>(state.range(0));
    const auto h = static_cast<std::uint16_t>(state.range(1));
    HeadlessBackend backend(w, h);
    auto terminal = Terminal::create(backend).value();
    TableState selection;
    // Row 250 of 500, in the middle of the table.
    selection.select(250);
    for (auto _ : state) {
        const Table table = orders_table(500);
        auto r = terminal.draw([&](Frame& f) { f.render(table, f.area(), selection); });
        benchmark::DoNotOptimize(r);
    }
}
// The argument pairs are {width, height}.
BENCHMARK(BM_IdleFrame)->Args({120, 40})->Args({240, 70});

void BM_EncodeFullScreen(benchmark::State& state) {
    Buffer frame(Rect{0, 0, 240, 70});
    TableState selection;
    orders_table(500).render(frame.area(), frame, selection);
    // Diffing against an empty buffer of the same area yields an update for every cell that
    // differs from empty. Encoding that list is the cost of a full redraw.
    const std::vector<CellUpdate> all = Terminal::diff(Buffer(frame.area()), frame);
    for (auto _ : state) {
        std::string bytes = encode_updates(all);
        benchmark::DoNotOptimize(bytes);
    }
    // One item is one encoded cell update, so the rate reads as updates per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_EncodeFullScreen);

}  // namespace

// Supplies main, which runs every registered benchmark with the library's default reporter.
BENCHMARK_MAIN();
