#pragma once

// Catches a file that a child process would inherit: the file under test is a FIFO, so the
// code that opens it for reading stays inside its open file (blocked on the FIFO) until the
// test has started a child and listed that child's descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/command.h"

namespace zorv::test {

// What each descriptor of a freshly started child points at, one line each.
inline std::string childDescriptors() {
    auto listed = zorv::runCommand(std::string("/bin/sh"), "-c",
                                   "for f in /proc/$$/fd/*; do readlink \"$f\"; done");
    if (!listed) throw std::runtime_error(std::string("listing a child's descriptors: ") + listed.error().what());
    return listed.value().first;
}

// Makes path a FIFO, runs reader on another thread, and once reader has the FIFO open, lists
// a child's descriptors; then feeds content to reader and waits for it. Returns the listing.
inline std::string descriptorsWhileOpen(std::filesystem::path const& path, std::string const& content,
                                        std::function<void()> const& reader) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::thread thread(reader);
    // Opening the writing end waits for the reader's open.
    int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::string listing;
    try {
        listing = childDescriptors();
    } catch (...) {
        listing = "(listing failed)";
    }
    if (writer >= 0) {
        (void)!::write(writer, content.data(), content.size());
        ::close(writer);
    }
    thread.join();
    if (writer < 0) throw std::runtime_error("opening the FIFO for writing failed");
    return listing;
}

}  // namespace zorv::test
