#pragma once

// ctest's smoke run of a benchmark sets HALVORAN_BENCH_SMOKE: it only checks
// that the benchmark still builds and runs, so one with its own main does a
// token amount of its work then.

#include <cstdlib>

namespace halvoran::bench {

inline bool smoke_run() { return std::getenv("HALVORAN_BENCH_SMOKE") != nullptr; }

}  // namespace halvoran::bench
