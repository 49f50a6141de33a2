// The data directory of a benchmark: a fresh NAME-data-XXXXXX beside the program (on the disk
// the build is on, not a tmpfs), removed when the run is over.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace zorv::bench {

// Runs `body` on the directory; its exit status, or 1 when the directory cannot be made or
// `body` throws ("NAME benchmark failed: ..." on stderr).
template <class Body>
int runInDataDir(char const* argv0, std::string const& name, Body&& body) {
    namespace fs = std::filesystem;
    fs::path const base = fs::absolute(fs::path(argv0)).parent_path();
    std::string pattern = (base / (name + "-data-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path const root = pattern;
    int status = 1;
    try {
        status = body(root);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s benchmark failed: %s\n", name.c_str(), e.what());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}

}  // namespace zorv::bench
