#pragma once

// Waits (a minute at most) for a job to reach an end state; a job that never ends fails the
// test instead of hanging it.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "provider/jobs/job.h"

namespace zorv::test {

inline void waitEnded(Job& job) {
    for (int i = 0; i < 12000; ++i) {
        auto s = job.state();
        if (s == Job::SUCCEEDED || s == Job::FAILED || s == Job::CANCELED) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "job did not end";
}

}  // namespace zorv::test
