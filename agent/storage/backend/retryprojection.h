#pragma once

// The body of retryProjection; included by backend.h.

#include <optional>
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

// The same with a projection the caller keeps across calls: fn builds it into `projection`
// only when that is empty. A failure on a projection kept from an earlier call visits nothing,
// so it is not retried; after a retryable failure the projection's images are evicted and it
// is dropped, to be built again.
template <typename Fn>
auto retryProjection(Backend& backend, std::optional<ImageProjection>& projection, Fn&& fn)
    -> decltype(fn(backend, Backend::Visitor{})) {
    std::vector<UUID> previous;
    for (;;) {
        std::vector<UUID> visited;
        Backend::Visitor visitor = [&visited](UUID const& id) { visited.push_back(id); };
        try {
            return fn(backend, visitor);
        } catch (Error const& error) {
            if (visited == previous) throw;
            bool const worthRetrying = error.code() == make_error_code(proto::errc::GCS_FILE_LOST) ||
                                       error.code() == make_error_code(proto::errc::IMAGE_NOT_FOUND);
            if (!worthRetrying) throw;
            if (projection) {
                backend.invalidate(*projection);
                projection.reset();
            } else {
                for (auto const& id : visited) backend.imageCache()->invalidate(id);
            }
            previous = std::move(visited);
        }
    }
}

template <typename Fn>
auto retryProjection(std::shared_ptr<Backend> const& backend, std::optional<ImageProjection>& projection, Fn&& fn) {
    return retryProjection(*backend, projection, std::forward<Fn>(fn));
}

}  // namespace zorv::storage
