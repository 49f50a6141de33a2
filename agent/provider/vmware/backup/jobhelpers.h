#pragma once

// What the files of the VMware backup job share: the image block size, errors by code, the
// outcome of a vSphere task and extents in copy order.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "vddk/client.h"
#include "vmware.pb.h"

namespace zorv::vmwarebackup {

constexpr std::int64_t kBlockSize = 65536;

inline Error codeError(proto::errc code, std::string const& message, proto::Error::Severity severity) {
    return Error(proto::make_error_code(code), message, severity);
}

// The client hands a task that ended in TASK_ERROR back as a value: only a success counts.
inline bool succeeded(ex::expected<proto::vmware::QueryTaskResponse> const& waited) {
    return waited.has_value() && waited->state() == proto::vmware::QueryTaskResponse::TASK_SUCCESS;
}

// Sorts by offset and merges overlapping or touching areas, so that the copy (which never goes
// back behind what it sent) reads every area it was given.
inline std::vector<vddk::Extent> normalised(std::vector<vddk::Extent> extents) {
    std::sort(extents.begin(), extents.end(),
              [](vddk::Extent const& a, vddk::Extent const& b) { return a.offset < b.offset; });
    std::vector<vddk::Extent> out;
    for (auto const& e : extents) {
        if (e.length <= 0) continue;
        if (!out.empty() && e.offset <= out.back().offset + out.back().length) {
            out.back().length = std::max(out.back().length, e.offset + e.length - out.back().offset);
            continue;
        }
        out.push_back(e);
    }
    return out;
}

} // namespace zorv::vmwarebackup
