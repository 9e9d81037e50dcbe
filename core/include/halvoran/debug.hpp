#pragma once

namespace halvoran {

// Modules that print diagnostics only while HALVORAN_DEBUG is set.
enum class DebugModule { State, Stream, Rest };

// True when HALVORAN_DEBUG is set to valid UTF-8 text (empty included).
// Each module reads the environment once, on its first call, and keeps the answer.
bool debug_enabled(DebugModule module);

}  // namespace halvoran
