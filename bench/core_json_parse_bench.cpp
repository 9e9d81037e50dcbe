// Every peer answer and stream frame goes through parse_peer_json, so a long
// order history or instrument list must cost about what nlohmann's own parse
// of the same text costs. Prints both, best of several alternating runs, and
// the ratio (goal: at most 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
#include "halvoran/json_parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string array_of_objects(std::size_t count, const std::string& object) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += object;
    }
    text += ']';
    return text;
}

template <class F>
double milliseconds(F&& parse) {
    const auto start = Clock::now();
    parse();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool compare(const std::string& name, const std::string& text) {
    const int kRuns = halvoran::bench::smoke_run() ? 1 : 7;
    double ours = 1e300;
    double floor = 1e300;
    bool same = true;
    for (int run = 0; run < kRuns; ++run) {
        nlohmann::json plain;
        floor = std::min(floor, milliseconds([&] { plain = nlohmann::json::parse(text); }));
        halvoran::Result<nlohmann::json> peer = nlohmann::json();
        ours = std::min(ours, milliseconds([&] { peer = halvoran::parse_peer_json(text); }));
        same = same && peer.ok() && peer.value() == plain;
    }
    std::printf("%-34s parse_peer_json %9.2f ms   nlohmann plain parse %9.2f ms   ratio %.2f (goal <= 2)%s\n",
                name.c_str(), ours, floor, ours / floor, same ? "" : "   RESULTS DIFFER");
    return same;
}

}  // namespace

int main() {
    const std::size_t objects = halvoran::bench::smoke_run() ? 2'000 : 200'000;
    const std::string count = std::to_string(objects);
    bool same = compare(count + " empty objects", array_of_objects(objects, "{}"));
    same = compare(count + " order-like objects",
                   array_of_objects(objects, R"({"orderId":"12345","version":3,"legs":[{"price":101.25,)"
                                             R"("side":"BUY"}],"status":"WORKING","final":false})")) &&
           same;
    return same ? 0 : 1;
}
