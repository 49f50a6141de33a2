#pragma once

// How an agent's log says a job ended, for tests and tools that follow a job by its log.

#include <istream>
#include <string>

namespace zorv::test {

// "succeeded", "canceled" or "failed" from the first line naming the job that says so; "" when
// no line does (yet).
inline std::string loggedEnding(std::istream& log, std::string const& jobId) {
    for (std::string line; std::getline(log, line);) {
        if (line.find(jobId) == std::string::npos) continue;
        if (line.find("Job succeeded") != std::string::npos) return "succeeded";
        if (line.find("Job canceled") != std::string::npos) return "canceled";
        if (line.find("Job failed") != std::string::npos) return "failed";
    }
    return {};
}

}  // namespace zorv::test
