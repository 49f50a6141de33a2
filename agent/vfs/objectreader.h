// List reads of the object stores' readers: each request becomes ranged reads of a bounded
// size run on the worker pool, and requests close together in the object go as one.
#pragma once

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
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

// How a reader's list reads become ranged reads.
struct ReadShape {
    // The longest ranged read a request is cut into: a rest of up to this goes whole, a rest of
    // up to twice this in halves of it, anything longer in pieces of it.
    int64_t piece = objectreader::OneMiB;
    // The longest ranged read that serves requests lying side by side (gaps of at most
    // MaxReadGap between them).
    int64_t run = objectreader::OneMiB;
};

// Stores whose every request costs a round trip and a fixed share of the service's time:
// reads of 8 MiB, the size the stores' own transfer clients fetch in parallel, and requests
// side by side in the object gathered into them.
inline constexpr ReadShape WideReads{8 * objectreader::OneMiB, 8 * objectreader::OneMiB};

// Where a run's bytes go: each buffer with the offset of its first byte from the run's start.
using ScatterList = std::vector<std::pair<size_t, ReadSpan>>;

// `self->read(offset, span)` is the reader's ranged read, returning the bytes delivered. A
// reader with `self->readScattered(offset, length, list)` (returning the bytes of the range
// received) has the runs of requests side by side written straight into their buffers;
// others get them through one buffer of the run. The total delivered comes back; every piece
// ends before the call returns, and the first failure in list order is raised.
template <typename Reader>
int readList(std::shared_ptr<Reader> const& self, ReadRequests const& requests, ReadShape shape = {}) {
    using namespace objectreader;
    checkVectorTotal(requests);
    if (requests.empty()) return 0;
    if (requests.size() == 1) return self->read(requests.front().first, requests.front().second);
    std::vector<zorv::future<int>> pieces;
    // Requests close together in the object (the blocks of one stored object, each into a
    // buffer of its own, with short gaps between them; or the consecutive pieces of one large
    // read) go as one ranged read, scattered after: a request per block would spend a round
    // trip on each.
    auto const count = requests.size();
    auto endOf = [&](size_t k) { return requests[k].first + static_cast<int64_t>(requests[k].second.size()); };
    for (size_t i = 0; i < count;) {
        int64_t const runStart = requests[i].first;
        size_t last = i;
        while (last + 1 < count && requests[last + 1].first >= endOf(last) &&
               requests[last + 1].first - endOf(last) <= MaxReadGap && endOf(last + 1) - runStart <= shape.run)
            ++last;
        if (last > i) {
            ScatterList spans;
            spans.reserve(last + 1 - i);
            for (size_t k = i; k <= last; ++k)
                spans.emplace_back(static_cast<size_t>(requests[k].first - runStart), requests[k].second);
            int64_t const runLength = endOf(last) - runStart;
            pieces.push_back(zorv::async([self, runStart, runLength, spans = std::move(spans)] {
                auto counted = [&spans](int64_t got) {
                    int total = 0;
                    for (auto const& [from, span] : spans)
                        total += static_cast<int>(std::clamp<int64_t>(got - static_cast<int64_t>(from), 0,
                                                                      static_cast<int64_t>(span.size())));
                    return total;
                };
                if constexpr (requires { self->readScattered(runStart, runLength, spans); }) {
                    return counted(self->readScattered(runStart, runLength, spans));
                } else {
                    std::unique_ptr<char[]> run(new char[static_cast<size_t>(runLength)]);
                    int64_t const got = self->read(runStart, ReadSpan(run.get(), static_cast<size_t>(runLength)));
                    for (auto const& [from, span] : spans) {
                        int64_t const n = std::clamp<int64_t>(got - static_cast<int64_t>(from), 0,
                                                              static_cast<int64_t>(span.size()));
                        if (n > 0) std::memcpy(span.data(), run.get() + from, static_cast<size_t>(n));
                    }
                    return counted(got);
                }
            }));
            i = last + 1;
            continue;
        }
        auto const& [offset, span] = requests[i];
        int64_t done = 0;
        int64_t const length = static_cast<int64_t>(span.size());
        while (done < length) {
            int64_t const left = length - done;
            int64_t const n = left <= shape.piece ? left : (left <= 2 * shape.piece ? shape.piece / 2 : shape.piece);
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
