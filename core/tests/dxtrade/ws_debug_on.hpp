#pragma once

// For the test files that run with the debug switch on. The switch is read
// once per process, so including this sets it before any test runs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ws_lines_capture.hpp"

namespace halvoran::dxtrade::testing_support {

inline const bool kDebugSwitchOn = [] {
    ::setenv("HALVORAN_DEBUG", "1", 1);
    return true;
}();

class WsDebugLinesTest : public WsLinesTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDebugSwitchOn);
        WsLinesTest::SetUp();
    }
};

}  // namespace halvoran::dxtrade::testing_support
