// Shared pieces of the zbk tests: images from the test writer as in-memory or local files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../helpers.h"
#include "vfs/zbk/image.h"
#include "writer.h"

namespace vfs::zbk::test {

inline File memory(std::string bytes, std::string name = "image.zbk") {
    return File(std::make_shared<vfs::test::MemoryFile>(std::move(bytes), 0, std::move(name)));
}

inline secure_string secret(std::string const& s) { return secure_string(s.data(), s.size()); }

inline std::unique_ptr<Image> open(ImageWriter& w, std::string const& password = "") {
    return std::make_unique<Image>(memory(w.build()), secret(password));
}

inline std::string readAll(vfs::detail::FileBase& f, long offset, long length) {
    std::string out(static_cast<size_t>(length), '\x5A');
    int n = f.read(offset, std::span<char>(out.data(), out.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// The message of what the call throws, or "" when it returns.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

}  // namespace vfs::zbk::test
