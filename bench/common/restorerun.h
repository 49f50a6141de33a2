// What the benchmarks that time a local restore share: the page cache dropped before a timed
// step, a step timed in seconds, and the restore job kept to the one device a request names.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/diskimage.h"
#include "provider/restore/localrestorejob.h"

namespace zorv::bench {

inline void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

template <typename F>
double timed(F&& f) {
    auto const start = disk::Clock::now();
    f();
    return disk::seconds(disk::Clock::now() - start);
}

// Answers lsblk with nothing while it lives, so that the job only writes the device the
// request names.
class NoListing {
public:
    NoListing() : m_saved(zorv::LocalRestoreJob::commandRunner()) {
        zorv::LocalRestoreJob::commandRunner() = [](std::vector<std::string> const& argv)
            -> zorv::ex::expected<zorv::detail::CommandOutput> {
            if (!argv.empty() && argv[0] == "/usr/bin/lsblk") return zorv::detail::CommandOutput{};
            return zorv::LocalRestoreJob::runProgram(argv);
        };
    }
    ~NoListing() { zorv::LocalRestoreJob::commandRunner() = m_saved; }
    NoListing(NoListing const&) = delete;
    NoListing& operator=(NoListing const&) = delete;

private:
    zorv::LocalRestoreJob::CommandRunner m_saved;
};

}  // namespace zorv::bench
