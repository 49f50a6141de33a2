#pragma once

// An image written the way a backup writes one: 64 KiB of one byte for an endpoint, through a
// storage combo onto the storage test server, and finished. Its id is the one the server saw
// created.

#include <optional>
#include <string>

#include <gsl/span>

#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"

namespace zorv::test {

inline ex::expected<UUID> writeComboImage(StorageCombo& combo, TestStorageServer const& server, UUID const& endpoint,
                                          char fill = 'x') {
    proto::storage::CreateRequest create;
    *create.mutable_endpoint_id() = endpoint;
    create.set_size(65536);
    long resume = 0;
    auto started = combo.StartImage(create, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
    if (!started) return ex::make_unexpected(started.error());
    std::string const data(65536, fill);
    started->first->Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, {});
    started->first->Finish();
    return UUID(server.requests("Storage.Create").back().as<proto::storage::CreateRequest>().image_id());
}

}  // namespace zorv::test
