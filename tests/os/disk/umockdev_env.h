#pragma once

#include <cstdlib>
#include <cstring>

namespace zorv::test {

// The testbed only redirects /sys and /dev when umockdev's preload library is loaded, which
// umockdev-wrapper does.
inline bool underUmockdevWrapper() {
    char const* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

}  // namespace zorv::test
