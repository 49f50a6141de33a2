#pragma once

// Images written through a storage combination the way a backup writes them, and their bytes
// as a storage server gives them back.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gsl/span>
#include <gtest/gtest.h>

#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/streamwriter.h"
#include "os/errors/error.h"
#include "os/uuid.h"

namespace zorv::test {

// An image of `data` written as a backup writes one, in pieces of 1 MiB: all of it for a full
// image, for an incremental only the ranges listed; under `id` when given.
inline UUID writeBackupImage(StorageCombo& combo, UUID const& endpoint, std::string const& data, UUID const& parent,
                             std::vector<std::pair<long, long>> const& ranges = {}, std::int32_t blockSize = 4096,
                             UUID const& id = UUID::null) {
    proto::storage::CreateRequest create;
    *create.mutable_endpoint_id() = endpoint;
    if (id != UUID::null) *create.mutable_image_id() = id;
    create.set_size(static_cast<std::int64_t>(data.size()));
    create.set_block_size(blockSize);
    if (parent != UUID::null) *create.mutable_parent_id() = parent;
    long resume = 0;
    auto started = combo.StartImage(create, "host-a", resume, std::nullopt, std::nullopt, StorageComparison::None);
    if (!started) throw started.error();
    auto& writer = started->first;
    StreamWriter::BadBlocks none;
    auto put = [&](long from, long to) {
        for (long offset = from; offset < to; offset += 1 << 20) {
            long const n = std::min<long>(1 << 20, to - offset);
            writer->Write(offset, gsl::span<char const>(data.data() + offset, static_cast<std::size_t>(n)),
                          StorageComparison::None, none);
        }
    };
    if (ranges.empty()) put(0, static_cast<long>(data.size()));
    for (auto const& [from, to] : ranges) put(from, to);
    writer->Finish();
    return UUID(writer->imageId());
}

// The bytes the reader gives over [0, size); ranges without data read as zeros. Throws what a
// failed read gives.
inline std::string readExtents(ExtentReader& reader, std::int64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
        return {};
    });
    if (!read) throw read.error();
    return out;
}

// The first `size` bytes of the image; a failed read fails the test.
inline std::string imageBytes(StorageCombo& combo, UUID const& image, std::int64_t size) {
    try {
        return readExtents(*combo.reader(image, 0, size, 0), size);
    } catch (Error const& e) {
        ADD_FAILURE() << e.what();
        return std::string(static_cast<std::size_t>(size), '\0');
    }
}

} // namespace zorv::test
