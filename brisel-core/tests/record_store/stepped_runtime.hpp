#pragma once
// The record-store tests' stepped runtime is the tools' one.
#include "brisel-tools/tests/stepped_runtime.hpp"

namespace brisel::rs_test {

using brisel::testing::SteppedRuntime;

}  // namespace brisel::rs_test
