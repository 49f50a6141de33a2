// List reads of the object stores' readers: each request becomes ranged reads of at most 1 MiB
// run on the worker pool, and requests close together in the object go as one.
#pragma once

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "vfs/file.h"
#include "zorvex/future.h"

namespace vfs::detail {

namespace objectreader {
constexpr int64_t OneMiB = 0x100000;
constexpr int64_t HalfMiB = 0x80000;
// Bytes between two requests that one ranged read fetches and drops rather than pay a second
// round trip.
constexpr int64_t MaxReadGap = 0x40000;
}  // namespace objectreader

// `self->read(offset, span)` is the reader's ranged read, returning the bytes delivered. The
// total delivered comes back; every piece ends before the call returns, and the first failure
// in list order is raised.
template <typename Reader>
int readList(std::shared_ptr<Reader> const& self, ReadRequests const& requests) {
    using namespace objectreader;
    checkVectorTotal(requests);
    if (requests.empty()) return 0;
    if (requests.size() == 1) return self->read(requests.front().first, requests.front().second);
    std::vector<zorv::future<int>> pieces;
    // Requests close together in the object (the blocks of one stored object, each into a
    // buffer of its own, with short gaps between them) go as one ranged read of up to 1 MiB,
    // scattered after: a request per small block would spend a round trip on each.
    auto const count = requests.size();
    auto endOf = [&](size_t k) { return requests[k].first + static_cast<int64_t>(requests[k].second.size()); };
    for (size_t i = 0; i < count;) {
        int64_t const runStart = requests[i].first;
        size_t last = i;
        while (last + 1 < count && requests[last + 1].first >= endOf(last) &&
               requests[last + 1].first - endOf(last) <= MaxReadGap && endOf(last + 1) - runStart <= OneMiB)
            ++last;
        if (last > i) {
            std::vector<ReadRequest> spans(requests.begin() + static_cast<std::ptrdiff_t>(i),
                                           requests.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            int64_t const runLength = endOf(last) - runStart;
            pieces.push_back(zorv::async([self, runStart, runLength, spans = std::move(spans)] {
                std::unique_ptr<char[]> run(new char[static_cast<size_t>(runLength)]);
                int64_t const got = self->read(runStart, ReadSpan(run.get(), static_cast<size_t>(runLength)));
                int total = 0;
                for (auto const& [at, span] : spans) {
                    int64_t const from = at - runStart;
                    int64_t const n = std::clamp<int64_t>(got - from, 0, static_cast<int64_t>(span.size()));
                    if (n > 0) std::memcpy(span.data(), run.get() + from, static_cast<size_t>(n));
                    total += static_cast<int>(n);
                }
                return total;
            }));
            i = last + 1;
            continue;
        }
        auto const& [offset, span] = requests[i];
        int64_t done = 0;
        int64_t const length = static_cast<int64_t>(span.size());
        while (done < length) {
            int64_t const left = length - done;
            int64_t const n = left <= OneMiB ? left : (left <= 2 * OneMiB ? HalfMiB : OneMiB);
            ReadSpan piece = span.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
            int64_t const at = offset + done;
            pieces.push_back(zorv::async([self, at, piece] { return self->read(at, piece); }));
            done += n;
        }
        ++i;
    }
    int total = 0;
    std::exception_ptr failure;
    for (auto& piece : pieces) {
        try {
            total += piece.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return total;
}

}  // namespace vfs::detail
