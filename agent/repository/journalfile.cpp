#include "repository/journalfile.h"

#include <utility>

#include <openssl/crypto.h>

#include "common/config/config.h"
#include "os/crypto/keyfile.h"

namespace zorv::journal {

namespace fs = std::filesystem;

namespace {

fs::path keyDirectory() { return mutableRoot() / "common"; }

// Every account secret that can be in a journal.
template <typename Visit>
ex::expected<void> forEachSecret(proto::storage::StorageNode& node, Visit&& visit) {
    if (!node.has_zorv_cloud()) return {};
    auto* account = node.mutable_zorv_cloud();
    for (auto* field : {account->mutable_password(), account->mutable_api_token(),
                        account->mutable_image_password_hash()}) {
        if (field->empty()) continue;
        auto changed = visit(*field);
        OPENSSL_cleanse(field->data(), field->size());
        if (!changed) return changed.error();
        *field = std::move(*changed);
    }
    return {};
}

} // namespace

// A journal can name a cloud account with its credentials: the agent's user only.
std::error_code makeDirectory(fs::path const& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return ec;
}

ex::expected<void> protectSecrets(proto::storage::StorageNode& node) {
    if (!node.has_zorv_cloud()) return {};
    // The key file, and its directory, are made on first use.
    return forEachSecret(node, [](std::string const& text) { return crypt::encrypt(text, keyDirectory()); });
}

ex::expected<void> restoreSecrets(proto::storage::StorageNode& node) {
    return forEachSecret(node, [](std::string const& text) { return crypt::decrypt(text, keyDirectory()); });
}

} // namespace zorv::journal
