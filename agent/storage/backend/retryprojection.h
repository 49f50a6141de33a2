#pragma once

// The body of retryProjection; included by backend.h.

#include <vector>

#include "errors.pb.h"
#include "os/errors/error.h"

namespace zorv::storage {

template <typename Fn>
auto retryProjection(Backend& backend, Fn&& fn) -> decltype(fn(backend, Backend::Visitor{})) {
    std::vector<UUID> previous;
    for (;;) {
        std::vector<UUID> visited;
        Backend::Visitor visitor = [&visited](UUID const& id) { visited.push_back(id); };
        try {
            return fn(backend, visitor);
        } catch (Error const& error) {
            bool const worthRetrying = error.code() == make_error_code(proto::errc::GCS_FILE_LOST) ||
                                       error.code() == make_error_code(proto::errc::IMAGE_NOT_FOUND);
            if (!worthRetrying || visited == previous) throw;
            for (auto const& id : visited) backend.imageCache()->invalidate(id);
            previous = std::move(visited);
        }
    }
}

}  // namespace zorv::storage
