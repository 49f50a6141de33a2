// Image start, parent query and restore start of the storage combination.

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>

#include "client/storage/blockwriter.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storagecombo.h"
#include "common/crypto/ciphersuite.h"
#include "common/image/validation.h"
#include "common/retry/retryableoperation.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/retry.h"

using namespace zorv;
namespace enc = zorv::proto::storageencryption;
namespace cmp = zorv::proto::storageencoding;

namespace {

Error incompatible(std::string const& message, source_location where) {
    return Error(proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_ENCRYPTION), message,
                 proto::Error::SEV_ERROR, where);
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

} // namespace

ex::expected<std::pair<std::unique_ptr<StreamWriter>, UUID>> StorageCombo::StartImage(
    proto::storage::CreateRequest const& request, std::string const& machineName,
    long& resumeOffset, std::optional<long> uploadSize, std::optional<seed::ImageWrapping> wrapping,
    StorageComparison comparison) {
    auto const here = source_location::current();
    proto::storage::CreateRequest create = request;
    std::function<void()> completion;

    if (auto cloud = m_cloudClient) {
        if (!create.has_image_id() || UUID(create.image_id()) == UUID::null)
            *create.mutable_image_id() = UUID::random();
        if (m_machineUrl.empty())
            m_machineUrl = cloud->createMachine(UUID(create.endpoint_id()), machineName);
        if (uploadSize && *uploadSize > 0) {
            auto finishUrl =
                cloud->startUpload(m_machineUrl, to_string(UUID(create.image_id())), *uploadSize);
            completion = [cloud, finishUrl, hash = m_imagePasswordHash] {
                cloud->finishUpload(finishUrl, hash);
            };
        }
    }

    bool const blocksPossible = !halvern() && comparison != StorageComparison::Differential;
    // A node of the agent on this machine encodes plain extents on every core of the same
    // machine, while the block writer would encode them here on a few threads and send them in
    // block-sized messages: its own nodes get the extent stream. Seed drives, cloud nodes and
    // pre-encoded data keep blocks (their encoding is fixed before the data arrives), and so do
    // nodes elsewhere, for which encoding here saves their cores and the network.
    bool const extentsHere = blocksPossible && !wrapping && !m_cloudClient && !m_seedDrive && servedHere();
    // Cleared when the job's blocks come already encoded for the destination.
    bool encodeHere = true;
    if (wrapping) {
        create.add_supported_ciphers(wrapping->cipherSuite);
        create.add_supported_compression(wrapping->compression);
        if (!wrapping->wrappedImageKey.empty()) {
            create.set_wrapped_image_key(wrapping->wrappedImageKey);
            encodeHere = false;
            if (!blocksPossible)
                return incompatible("Seed drive encryption requires the block interface", here);
        } else if (blocksPossible && !wrapping->imageKey.empty()) {
            create.set_unwrapped_image_key(wrapping->imageKey.data(), wrapping->imageKey.size());
        }
    } else if (blocksPossible && !extentsHere) {
        for (auto c : {cmp::COMPRESS_LZ4, cmp::COMPRESS_ZLIB, cmp::COMPRESS_ZSTD})
            create.add_supported_compression(c);
        for (auto s : {enc::XX_HASH_V1, enc::AES_256_GCM_V1, enc::AES_256_GMAC_V1})
            create.add_supported_ciphers(s);
    }
    if (!blocksPossible || extentsHere) {
        // The extent stream sends plain bytes and lets the node encode them: a suite offered
        // here (the caller's list) would only have the node hand out its image key.
        create.clear_supported_ciphers();
    }
    if (!create.has_image_id()) *create.mutable_image_id() = UUID::random();
    // Like every call of the combination, the image goes to the combination's node.
    if (!create.has_node_id() && nodeID() != UUID::null) *create.mutable_node_id() = nodeID();

    auto created = m_storageClient->Create(create);
    if (create.has_unwrapped_image_key()) wipe(*create.mutable_unwrapped_image_key());
    if (!created) throw created.error();
    auto& answer = *created;

    UUID const imageId(answer.image_id());
    long const blockSize = answer.block_size();
    auto suite = answer.cipher();
    auto compression = answer.compression();
    bool const nodeGaveKey = !answer.image_key().empty();
    secure_string imageKey(answer.image_key().begin(), answer.image_key().end());
    wipe(*answer.mutable_image_key());
    long const imageSize = request.size();
    bool blocks = blocksPossible && !extentsHere;
    if (extentsHere) {
        // Whatever the node answered, the extent stream carries plain bytes.
        compression = cmp::COMPRESS_NONE;
        suite = enc::NULL_CIPHER;
        imageKey.clear();
    }

    if (request.block_size() > 0 && request.block_size() != blockSize) {
        if (!encodeHere) {
            auto error = incompatible("Block sizes for seed drives must be identical.", here);
            error.details().expected(std::to_string(request.block_size()));
            error.details().actual(std::to_string(blockSize));
            return error;
        }
        // The node cuts its own blocks: send plain extents and let it encode them.
        compression = cmp::COMPRESS_NONE;
        suite = enc::NULL_CIPHER;
        blocks = false;
    } else if (!encodeHere) {
        if (wrapping->cipherSuite != suite || wrapping->compression != compression || nodeGaveKey)
            return incompatible("The destination storage will not accept the blocks as they are "
                                "currently compressed and encrypted.",
                                here);
        imageKey = wrapping->imageKey;
    }

    resumeOffset = answer.last_image_offset();

    UUID const requestedParent(request.parent_id());
    UUID const parent(answer.parent_id());
    if (requestedParent != parent) {
        log::impl(4, false, "Storage service using different parent than requested",
                  "requested_parent_image_id", to_string(requestedParent), "parent_image_id",
                  to_string(parent));
    }

    auto cipherSuite = encryption::CipherSuite::createCipherSuite(suite, blockSize);
    std::unique_ptr<StreamWriter> writer;
    std::string_view const key(imageKey.data(), imageKey.size());
    if (blocks) {
        log::impl(8, false, "Using BlockWriter", "image_id", to_string(imageId), "compression",
                  static_cast<int>(compression), "suite", cipherSuite->name());
        writer = m_storageClient->blockWriter(imageId, imageSize, resumeOffset, blockSize, nodeID(),
                                              compression, cipherSuite, key, std::move(completion));
    } else {
        log::impl(8, false, "Using ExtentWriter", "image_id", to_string(imageId), "suite",
                  cipherSuite->name());
        writer = m_storageClient->extentWriter(imageId, imageSize, resumeOffset, blockSize, nodeID(),
                                               cipherSuite, key, std::move(completion));
    }
    return std::make_pair(std::move(writer), parent);
}

ex::expected<proto::storage::Image> StorageCombo::queryForParentImage(UUID const& parent) {
    CancelToken token;
    auto future = async_retry([this, parent] { return QueryImage(parent); }, ResultValidator{},
                              boost::asio::use_future, token,
                              RetryCount(3, std::chrono::milliseconds(1000)));
    // A failure of the retry machinery itself is thrown as the future holds it.
    auto queried = future.get();

    auto graded = [&](Error error, proto::Error::Severity severity) {
        error.details()["image_id"] = to_string(parent);
        error.details()["name"] = name();
        error.details()["address"] = address();
        error.setSeverity(severity);
        return error;
    };
    if (!queried) {
        auto const& code = queried.error().code();
        bool const missing = code == proto::make_error_code(proto::errc::IMAGE_NOT_FOUND) ||
                             code == proto::make_error_code(proto::errc::OBJECT_NOT_FOUND);
        return graded(queried.error(), missing ? proto::Error::SEV_INFO : proto::Error::SEV_ERROR);
    }
    auto const& image = queried->image();
    if (auto valid = image::validateImageProto(image); !valid)
        return graded(valid.error(), proto::Error::SEV_ERROR);
    if (!image.immutable()) {
        return graded(Error(proto::make_error_code(proto::errc::IMAGE_NOT_READABLE), "",
                            proto::Error::SEV_INFO),
                      proto::Error::SEV_INFO);
    }
    return image;
}

ex::expected<StorageCombo::RecoveryPoint> StorageCombo::StartRestore(UUID const& point) {
    try {
        auto queried = QueryRecoveryPoint(point);
        if (!queried) throw queried.error();
        RecoveryPoint found = queried->point();
        if (found.images_size() == 0) {
            if (auto cloud = halvern()) {
                log::impl(6, false,
                          "Requesting snapshot of zorv cloud recovery point with no images");
                if (m_machineUrl.empty())
                    m_machineUrl = cloud->createMachine(UUID(found.endpoint_id()),
                                                        zorv::machineName(found));
                cloud->requestSnapshot(m_machineUrl);
                auto again = QueryRecoveryPoint(UUID(found.id()));
                if (!again) throw again.error();
                found = again->point();
            }
        }
        if (found.images_size() == 0) {
            Error error(proto::make_error_code(proto::errc::NO_DISKS),
                        "Recovery point has no images to restore", proto::Error::SEV_ERROR);
            error.details().recoveryPointId(point);
            throw error;
        }
        return found;
    } catch (Error const&) {
        return lippincott();
    }
}
