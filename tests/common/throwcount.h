// The exceptions the test program has thrown so far, on every thread, for tests that a path
// runs without any (each throw costs, and a caught one often still fills a log). Programs
// that include it link tests/common/throwcount.cpp, which counts every throw on its way to the
// C++ runtime, the runtime's own throws included.
#pragma once

#include <cstdint>

namespace zorv::test {

std::uint64_t exceptionsThrown();

}  // namespace zorv::test
