// The zorv::Error a call throws, for tests that look at its code and details; a call that
// throws none fails the test.
#pragma once

#include <gtest/gtest.h>

#include "os/errors/error.h"

namespace zorv::test {

template <typename F>
zorv::Error thrown(F&& f) {
    try {
        f();
    } catch (zorv::Error const& e) {
        return e;
    }
    ADD_FAILURE() << "no zorv::Error thrown";
    return zorv::Error();
}

}  // namespace zorv::test
