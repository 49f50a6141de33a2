/*
 * Manages the header protobuf of a storage root: finding and saving its file, creating it with
 * fresh keys, opening it with credentials, and changing who can open it. Random master keys
 * protect the storage, and each key slot holds one master key wrapped under one credential, next
 * to a digest that confirms a correct unwrap. Opening goes from openStorage, which vets version
 * and suite, through unwrapMasterKey into a CipherUtils holding the data key, the metadata key or
 * both. The credential functions edit only the header in memory, so a caller must pass it to
 * saveHeader afterwards for the change to last.
 */
#include "storage/driver/header.h"

#include <set>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/crypto/ciphersuite.h"
#include "os/crypto/crypto.h"
#include "os/log/log.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/storagepaths.h"
#include "storage/util.h"
#include "vfs/vfs.h"

namespace zorv::storage {

namespace pb = proto::storagebackend;
using encryption::AtRestCredentials;
using encryption::CipherUtils;

namespace {

// Inclusive upper bound: saveVersionedHeader may use counters 0 to 31, which gives 32 possible
// file names.
constexpr std::int32_t kMaxCounter = 31;
constexpr std::size_t kDigestSize = 32;
// Length of the key derived from a password, which wraps the master key. Wrapping and unwrapping
// must use the same length, or existing password slots stop opening.
constexpr std::size_t kDerivedKeySize = 32;

// The default argument is evaluated at the call site, so the error records the caller's position
// and not this helper's.
Error codeError(proto::errc code, std::string const& message = {},
                source_location where = source_location::current()) {
    return Error(make_error_code(code), message, proto::Error::SEV_ERROR, where);
}

// Turns a failed result into an exception. Functions here that return ex::expected also use it on
// crypto calls, so their callers can meet a thrown Error as well as a returned one.
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

// Matches on the last extension only, so the fixed ".qyre.storage" and numbered names both
// qualify, while directories and other non-regular entries do not.
bool isHeaderName(vfs::Child const& child) {
    if (child.status.type != vfs::FileType::regular) return false;
    std::filesystem::path name(child.name);
    return name.extension() == ".storage";
}

// Picks the header whose name sorts last. Numbered names are zero-padded to equal width, so text
// order equals counter order. An empty optional means the listing worked but held no header; a
// failed listing is an error, so callers can tell the two apart.
ex::expected<std::optional<std::filesystem::path>> getLatestStorageHeaderPath(vfs::FileSystem const& fileSystem,
                                                                              std::filesystem::path const& root) {
    Error error;
    auto children = fileSystem.children(root, error);
    if (error) return util::error(error, "Load storage header.");
    std::set<std::string> names;
    for (auto const& child : children) {
        if (isHeaderName(child)) names.insert(child.name);
    }
    if (names.empty()) {
        log::impl(7, false, "No storage header discovered.", "path", root.string());
        return std::optional<std::filesystem::path>();
    }
    // More than one header is tolerated: an earlier save may have written a new counter and then
    // failed to remove the old file.
    if (names.size() > 1) log::impl(4, false, "Multiple storage headers discovered.", "path", root.string());
    return std::optional<std::filesystem::path>(root / *names.rbegin());
}

// Tests for material that can wrap a key, hence publicKey and not privateKey. Opening needs the
// private half, which is why openHeader makes its own check.
bool hasSecret(AtRestCredentials const& credentials) {
    return credentials.password || credentials.publicKey || credentials.rawKey;
}

// Compares the common prefix without an early exit at the first differing byte, then the lengths.
// An empty stored digest therefore never equals a computed one: n is 0 and the prefix passes, but
// the sizes 0 and 32 differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    bool equal = n == 0 || CRYPTO_memcmp(a.data(), b.data(), n) == 0;
    return equal && a.size() == b.size();
}

// Presents one master key as a credential. This is how the data key wraps and later unwraps the
// separate metadata key.
AtRestCredentials rawKeyCredentials(secure_string const& key) {
    AtRestCredentials credentials;
    credentials.rawKey = key;
    credentials.scope = AtRestCredentials::Scope::Master;
    return credentials;
}

// Passing this test says nothing about encryption, since NULL_CIPHER is accepted too; callers ask
// the suite's supportsEncryption for that.
bool knownSuite(int suite) {
    return suite == proto::storageencryption::NULL_CIPHER || suite == proto::storageencryption::XX_HASH_V1 ||
           suite == proto::storageencryption::AES_256_GCM_V1 || suite == proto::storageencryption::AES_256_GMAC_V1;
}

// An empty string passes as well, so a caller that goes on to parse the number must test for
// emptiness itself, as saveVersionedHeader does.
bool digitsOnly(std::string const& value) {
    return value.find_first_not_of("0123456789") == std::string::npos;
}

std::string suiteName(std::shared_ptr<encryption::CipherSuite> const& suite) { return suite ? suite->name() : ""; }

}  // namespace

// Counter 5 gives "0000000000000005.qyre.storage". The 16-digit padding makes 9 sort before 10,
// which getLatestStorageHeaderPath depends on, and saveVersionedHeader reads the same 16
// characters back.
std::string versionedHeaderName(std::int32_t counter) { return fmt::format("{:016d}.qyre.storage", counter); }

ex::expected<std::optional<Header>> loadFixedHeader(vfs::FileSystem const& fileSystem,
                                                    std::filesystem::path const& path) {
    Header header;
    // The load is tried first and existence is checked only after it fails. A missing file then
    // becomes an empty optional, while a file that exists but cannot be read or parsed reports the
    // load error instead of passing for a new storage.
    auto loaded = loadProtoFromFile(header.header, fileSystem, path);
    if (loaded) {
        header.generation = *loaded;
        return std::optional<Header>(std::move(header));
    }
    Error error;
    bool exists = fileSystem.exists(path, error);
    if (error) return error;
    if (exists) return loaded.error();
    return std::optional<Header>();
}

ex::expected<std::optional<Header>> loadVersionedHeader(vfs::FileSystem const& fileSystem,
                                                        std::filesystem::path const& root) {
    auto latest = getLatestStorageHeaderPath(fileSystem, root);
    if (!latest) return latest.error();
    if (!*latest) return std::optional<Header>();
    Header header;
    auto loaded = loadProtoFromFile(header.header, fileSystem, **latest);
    if (!loaded) return loaded.error();
    header.generation = *loaded;
    return std::optional<Header>(std::move(header));
}

// Writes the header under the newest counter already in use, and moves to the next counter each
// time a write fails. If the newest is 5 and writing 5 fails but 6 succeeds, file 5 is removed and
// the path of 6 is returned. Since readers take the highest name, the new header wins even if that
// removal fails.
ex::expected<std::filesystem::path> saveVersionedHeader(Header const& header, vfs::FileSystem const& fileSystem,
                                                        std::filesystem::path const& root) {
    auto latest = getLatestStorageHeaderPath(fileSystem, root);
    if (!latest) return latest.error();
    auto saveError = [&](std::error_code const& code) {
        Error error = util::error(code, "Save storage header.");
        error.details().path(root);
        return error;
    };
    std::int64_t first = 0;
    if (*latest) {
        std::string name = (*latest)->filename().string();
        // At most 16 digits are kept, so the std::stoll below cannot overflow a 64-bit value.
        std::string stem = std::filesystem::path(name).stem().string().substr(0, 16);
        bool numeric = !stem.empty() && digitsOnly(stem);
        if (numeric) {
            first = std::stoll(stem);
        } else if (name > versionedHeaderName(0)) {
            // A foreign "*.storage" name that sorts above every numbered name would stay the
            // newest header whatever counter is written, so the save could never take effect.
            return saveError({});
        }
        // A name below the numbered ones (the fixed ".qyre.storage") is superseded by counter 0.
    }
    // Checked before the narrowing cast and the loop. A newest counter of 32, for example, leaves
    // no permitted name that would sort at or above it.
    if (first > kMaxCounter) return saveError({});
    std::set<std::filesystem::path> cleanup;
    std::error_code lastCode;
    for (auto counter = static_cast<std::int32_t>(first); counter <= kMaxCounter; ++counter) {
        auto target = root / versionedHeaderName(counter);
        auto saved = saveProtoToFile(header.header, fileSystem, target, -1, nullptr, {});
        if (saved) {
            // Old files go only after a newer one is safely written, so a save that fails at every
            // counter removes nothing. A failed removal is only logged, because the save has
            // already taken effect.
            for (auto const& old : cleanup) {
                Error error;
                fileSystem.remove(old, error);
                if (error) {
                    log::impl(4, false, "Failed to remove old storage header.", "path", old.string(), "error",
                              error.what());
                }
            }
            return target;
        }
        cleanup.insert(target);
        lastCode = saved.error().code();
    }
    return saveError(lastCode);
}

// Cloud storage keeps one header at a fixed path and passes the generation recorded at load time,
// so header must come from a load or from initNewHeader. Other file systems use the numbered
// files, where the generation plays no part.
ex::expected<void> saveHeader(Header const& header, vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    if (fileSystem.isCloud()) return saveProtoToFile(header.header, fileSystem, paths.header(), header.generation, nullptr, {});
    auto saved = saveVersionedHeader(header, fileSystem, paths.root());
    if (!saved) return saved.error();
    return {};
}

namespace detail {

// Stores a salted PBKDF2 digest of the master key, by which unwrapMasterKey recognises the right
// key. Salt and iteration count are saved with it, so a later change to the suite's defaults does
// not invalidate existing records.
void setMasterKeyDigest(pb::WrappedMasterKey& record, secure_string const& masterKey,
                        std::shared_ptr<encryption::CipherSuite> const& suite) {
    auto salt = must(crypt::generateRandomBytes(suite->masterDigestSaltSize()));
    auto* params = record.mutable_master_key_digest_params();
    params->set_salt(std::string(salt.data(), salt.size()));
    params->set_iterations(static_cast<std::uint32_t>(suite->masterDigestIterations()));
    auto digest = must(crypt::pbkdf2WithHMAC_SHA1(masterKey, params->salt(), params->iterations(), kDigestSize));
    record.set_master_key_digest(std::string(digest.data(), digest.size()));
}

// Fills the slot with the master key wrapped under one credential, chosen in the order password,
// public key, raw key. Credentials holding both a password and a raw key thus yield a password
// slot. The slot's label is left alone, which lets changeCreds rewrap in place without losing it.
void wrapMasterKey(pb::KeySlot& slot, secure_string const& masterKey, AtRestCredentials const& credentials,
                   std::shared_ptr<encryption::CipherSuite> const& suite) {
    std::string_view key(masterKey.data(), masterKey.size());
    if (credentials.password) {
        // An empty password, or a password together with a public key, is refused because the slot
        // can record only one method.
        if (credentials.password->empty() || credentials.publicKey) {
            Error error = codeError(proto::errc::STORAGE_ENCRYPTION_ERROR, "Invalid wrapping credentials");
            error.log("Invalid wrapping credentials");
            throw error;
        }
        slot.set_method(pb::PBKDF2_AES_KEYWRAP);
        slot.mutable_params()->Clear();
        auto salt = must(crypt::generateRandomBytes(suite->keySize()));
        auto* params = slot.mutable_params()->mutable_pbkdf2();
        params->set_salt(std::string(salt.data(), salt.size()));
        params->set_iterations(static_cast<std::uint32_t>(suite->passwordIterations()));
        auto kek = must(crypt::pbkdf2WithHMAC_SHA1(*credentials.password, params->salt(), params->iterations(),
                                                   kDerivedKeySize));
        slot.set_wrapped_key(must(crypt::keyWrap(kek, key)));
    } else if (credentials.publicKey) {
        slot.set_method(pb::RSA_OAEP);
        slot.set_wrapped_key(must(crypt::encryptRsaOaep(
            key, std::string_view(credentials.publicKey->data(), credentials.publicKey->size()))));
    } else {
        slot.set_method(pb::AES_KEYWRAP);
        secure_string raw = credentials.rawKey ? *credentials.rawKey : secure_string();
        slot.set_wrapped_key(must(crypt::keyWrap(raw, key)));
    }
}

void newKeySlot(pb::Encryption& record, secure_string const& masterKey, AtRestCredentials const& credentials,
                std::shared_ptr<encryption::CipherSuite> const& suite, std::string const& label) {
    auto* slot = record.mutable_master_key()->add_key_slot();
    slot->set_well_known_credential(label);
    wrapMasterKey(*slot, masterKey, credentials, suite);
}

// Tries each slot in order and returns the first whose key unwraps and matches the record's
// digest, along with its index. That index is valid only until the slot list changes. Failures are
// returned, except that a failed key derivation throws.
ex::expected<Unwrapped> unwrapMasterKey(pb::WrappedMasterKey const& record, AtRestCredentials const& credentials) {
    // Reported when no slot fitted the credentials. Each skipped slot overwrites it with what that
    // slot would have needed, so the last skipped one decides; a record without slots keeps this
    // initial value.
    proto::errc notFound = proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED;
    std::optional<Error> unwrapError;
    for (int i = 0; i < record.key_slot_size(); ++i) {
        auto const& slot = record.key_slot(i);
        ex::expected<secure_string> key = secure_string();
        if (slot.method() == pb::PBKDF2_AES_KEYWRAP && slot.params().has_pbkdf2()) {
            if (!credentials.password) {
                log::impl(7, false, "Skipping PBKDF2_AES_KEYWRAP key slot");
                notFound = proto::errc::STORAGE_PASSWORD_REQUIRED;
                continue;
            }
            auto const& params = slot.params().pbkdf2();
            // Salt and iterations come from the slot, not from the current suite, so the key
            // derived here is the one used at wrapping time.
            auto kek = must(crypt::pbkdf2WithHMAC_SHA1(*credentials.password, params.salt(), params.iterations(),
                                                       kDerivedKeySize));
            key = crypt::keyUnwrap(kek, slot.wrapped_key());
            if (!key) unwrapError = Error(key.error(), proto::errc::INCORRECT_STORAGE_PASSWORD);
        } else if (slot.method() == pb::RSA_OAEP) {
            if (!credentials.privateKey) {
                log::impl(7, false, "Skipping RSA_OAEP key slot");
                notFound = proto::errc::STORAGE_KEY_REQUIRED;
                continue;
            }
            key = crypt::decryptRsaOaep(slot.wrapped_key(), std::string_view(credentials.privateKey->data(),
                                                                             credentials.privateKey->size()));
            if (!key) unwrapError = Error(key.error(), proto::errc::INCORRECT_STORAGE_KEY);
        } else if (slot.method() == pb::AES_KEYWRAP) {
            if (!credentials.rawKey) {
                log::impl(7, false, "Skipping AES_KEYWRAP key slot");
                notFound = proto::errc::STORAGE_KEY_REQUIRED;
                continue;
            }
            key = crypt::keyUnwrap(*credentials.rawKey, slot.wrapped_key());
            if (!key) unwrapError = Error(key.error(), proto::errc::INCORRECT_STORAGE_KEY);
        } else {
            log::impl(7, false, "Skipping key slot with unknown type");
            continue;
        }
        // A failed unwrap does not end the search: with two password slots, the second user's
        // password fails on the first slot and succeeds on the next.
        if (!key) {
            log::impl(7, false, "Skipping key slot that failed to unwrap.", "error", key.error().what());
            continue;
        }
        // The digest covers the master key itself, so one digest serves all slots of the record
        // however they were wrapped.
        auto const& params = record.master_key_digest_params();
        auto digest = must(crypt::pbkdf2WithHMAC_SHA1(*key, params.salt(), params.iterations(), kDigestSize));
        if (!constantTimeEqual(std::string_view(digest.data(), digest.size()), record.master_key_digest())) {
            log::impl(7, false, "Skipping key slot with incorrect digest");
            continue;
        }
        log::impl(7, false, "Found key slot");
        return Unwrapped{i, std::move(*key)};
    }
    // A wrong credential outranks a missing one. With a password slot followed by an RSA slot and
    // a wrong password, notFound ends as STORAGE_KEY_REQUIRED, yet the caller gets
    // INCORRECT_STORAGE_PASSWORD.
    if (unwrapError) {
        // The cause may name the primitive that failed; the wrapper's message stays empty so
        // that the code alone tells the user what was wrong.
        Error error(make_error_code(static_cast<proto::errc>(unwrapError->code().value())), "",
                    proto::Error::SEV_ERROR);
        return error;
    }
    return codeError(notFound);
}

// Gatekeeper run before any key work. Only VER_3 headers have their properties validated; VER_2
// goes straight to the suite check, and any other version is refused with its number in the
// details.
ex::expected<std::shared_ptr<encryption::CipherSuite>> openStorage(pb::StorageHeader const& header) {
    if (header.version() == pb::StorageHeader::VER_3) {
        auto valid = validateProperties(header);
        if (!valid) return valid.error();
    } else if (header.version() != pb::StorageHeader::VER_2) {
        Error error = codeError(proto::errc::INCOMPATIBLE_STORAGE_VERSION);
        error.details().add("version", static_cast<std::int64_t>(header.version()));
        return error;
    }
    auto suite = header.encryption().suite();
    // The suite factory gives the NULL suite for an unspecified id; a header must name its
    // suite, or a missing field would silently mean no protection.
    if (!knownSuite(suite)) {
        Error cause = codeError(proto::errc::BAD_PARAMETER, "Unsupported cipher suite");
        cause.details().add("suite", static_cast<std::int64_t>(suite));
        return Error(cause, proto::errc::INCOMPATIBLE_STORAGE_ENCRYPTION, source_location::current(), "");
    }
    // The factory reports failure by throwing; this converts it to a returned error with the same
    // code as an unknown suite.
    try {
        return encryption::CipherSuite::createCipherSuite(suite, 65536);
    } catch (Error const& cause) {
        return Error(cause, proto::errc::INCOMPATIBLE_STORAGE_ENCRYPTION, source_location::current(), "");
    }
}

}  // namespace detail

// Looks only in the record belonging to the scope, so the same label may exist once for data and
// once for metadata. An empty label never matches, because any number of slots may be unlabelled,
// including those made by initNewHeader.
bool matchingLabel(pb::StorageHeader const& header, AtRestCredentials::Scope scope, std::string const& label) {
    if (label.empty()) return false;
    auto const& record = scope == AtRestCredentials::Scope::Meta ? header.meta_encryption() : header.encryption();
    for (auto const& slot : record.master_key().key_slot()) {
        if (slot.well_known_credential() == label) return true;
    }
    return false;
}

void initPresets(pb::StorageHeader& header, Presets presets) {
    struct Row {
        char const* block;
        char const* chunk;
        char const* compression;
        char const* object;
        char const* refs;
    };
    // The numeric value of the preset is the row index, so the row order must follow the enum.
    // Value 2, for instance, selects chunk "2199023255552", compression "zstd", object "4194304"
    // and refs "file".
    static constexpr Row rows[] = {
        {"65536", "0", "off", "65536", "file"},
        {"65536", "2199023255552", "on", "65536", "file"},
        {"65536", "2199023255552", "zstd", "4194304", "file"},
        {"65536", "object", "zstd", "4194304", "proto"},
    };
    auto index = static_cast<std::int32_t>(presets);
    // Keeps the table lookup in range; the upper limit must grow along with the rows.
    if (index < 0 || index > 3) throw codeError(proto::errc::BAD_PARAMETER, "Unknown storage preset");
    auto const& row = rows[index];
    header.set_version(pb::StorageHeader::VER_3);
    auto& properties = *header.mutable_properties();
    properties["block"] = row.block;
    properties["chunk"] = row.chunk;
    properties["compression"] = row.compression;
    properties["object"] = row.object;
    properties["refs"] = row.refs;
}

// Checks the properties that are present and does not demand missing ones. An unknown key is
// refused as an incompatible version, since ignoring it could mean misreading the storage. A new
// property must therefore be added here before a header carrying it can be opened.
ex::expected<void> validateProperties(pb::StorageHeader const& header) {
    static const std::set<std::string> compressions = {"on", "off", "lz4", "zlib", "zstd"};
    for (auto const& [key, value] : header.properties()) {
        bool ok = true;
        if (key == "block" || key == "object") {
            ok = digitsOnly(value);
        } else if (key == "chunk") {
            ok = value == "object" || digitsOnly(value);
        } else if (key == "compression") {
            ok = compressions.count(value) != 0;
        } else if (key == "refs") {
            ok = value == "file" || value == "proto";
        } else if (key == "async-delete") {
            ok = value == "on" || value == "off";
        } else if (key == "redirect") {
            ok = true;
        } else {
            Error error = codeError(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Unsupported property");
            error.details().key(key);
            error.log("Unsupported property");
            return error;
        }
        if (!ok) {
            Error error = codeError(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Unsupported value for property");
            error.details().key(key).value(value);
            error.log("Unsupported value for property");
            return error;
        }
    }
    return {};
}

// Expects the version to be set already, for example by initPresets, and fills in id, suite and
// keys. The returned CipherUtils holds both master keys, so the storage can be used without
// opening the header again.
ex::expected<std::shared_ptr<CipherUtils>> initNewHeader(Header& record, AtRestCredentials const& credentials,
                                                         proto::storageencryption::CipherSuite suite) {
    record.generation = 0;
    auto& header = record.header;
    if (header.version() != pb::StorageHeader::VER_2 && header.version() != pb::StorageHeader::VER_3) {
        Error error = codeError(proto::errc::INCOMPATIBLE_STORAGE_VERSION);
        error.details().add("version", static_cast<std::int64_t>(header.version()));
        return error;
    }
    if (!knownSuite(suite)) {
        // Refused here rather than left to the factory, which maps an unspecified suite to NULL.
        Error error = codeError(proto::errc::BAD_PARAMETER, "Unsupported cipher suite");
        error.details().add("suite", static_cast<std::int64_t>(suite));
        return error;
    }
    auto id = UUID::random();
    *header.mutable_id() = id;
    header.mutable_encryption()->set_suite(suite);
    auto utils = std::make_shared<CipherUtils>(suite);
    auto suiteObject = utils->cipherSuite();
    if (suiteObject->supportsEncryption()) {
        // The first credential must have Master scope: one limited to metadata would leave the
        // data key with no slot and so out of reach.
        if (!hasSecret(credentials) || credentials.scope != AtRestCredentials::Scope::Master) {
            return codeError(proto::errc::STORAGE_LOCK_CREDS_REQUIRED);
        }
        auto dataKey = must(crypt::generateRandomBytes(suiteObject->keySize()));
        detail::setMasterKeyDigest(*header.mutable_encryption()->mutable_master_key(), dataKey, suiteObject);
        detail::newKeySlot(*header.mutable_encryption(), dataKey, credentials, suiteObject, "");
        utils->setMasterDataKey(dataKey);
        // VER_2 has a single master key for both purposes, while VER_3 gets a second random key
        // with its own digest and slots.
        if (header.version() == pb::StorageHeader::VER_2) {
            utils->setMasterMetaKey(dataKey);
        } else {
            auto metaKey = must(crypt::generateRandomBytes(suiteObject->keySize()));
            header.mutable_meta_encryption()->set_suite(suite);
            detail::setMasterKeyDigest(*header.mutable_meta_encryption()->mutable_master_key(), metaKey, suiteObject);
            // The metadata key is wrapped under the data key, so whoever unlocks the data key
            // reaches the metadata too, but not the other way round.
            detail::newKeySlot(*header.mutable_meta_encryption(), metaKey, rawKeyCredentials(dataKey), suiteObject,
                               "");
            utils->setMasterMetaKey(metaKey);
        }
    } else if (hasSecret(credentials)) {
        return codeError(proto::errc::ENCRYPTION_NOT_SUPPORTED);
    }
    log::impl(6, false, "New at rest encryption credentials set", "id", to_string(id), "suite",
              suiteObject->name());
    return utils;
}

// Tries the credentials on the data key first and then on the metadata key alone. In the second
// case the result has no master data key, and callers that need one must check for it, as addCreds
// does.
ex::expected<std::shared_ptr<CipherUtils>> openHeader(pb::StorageHeader const& header,
                                                      AtRestCredentials const& credentials) {
    auto suite = detail::openStorage(header);
    if (!suite) return suite.error();
    auto utils = std::make_shared<CipherUtils>((*suite)->toProto());
    if (!(*suite)->supportsEncryption()) {
        // Credentials offered to an unencrypted storage are an error and are not ignored, so a
        // caller cannot believe they had an effect. A public key alone is let through, since it
        // cannot open anything.
        if (credentials.password || credentials.privateKey || credentials.rawKey) {
            return codeError(proto::errc::EXISTING_STORAGE_NOT_ENCRYPTED);
        }
        return utils;
    }
    // Both tests are needed: changeCreds and deleteCreds call mutable_meta_encryption, which
    // leaves an empty record on a header that had none. Treating that as a real one would make the
    // metadata unwrap below fail.
    bool hasMeta = header.has_meta_encryption() && header.meta_encryption().has_master_key();
    auto data = detail::unwrapMasterKey(header.encryption().master_key(), credentials);
    if (!data) {
        if (hasMeta) {
            auto meta = detail::unwrapMasterKey(header.meta_encryption().master_key(), credentials);
            if (meta) {
                utils->setMasterMetaKey(meta->key);
                return utils;
            }
        }
        // When both attempts fail, the data key's error is the one reported.
        return data.error();
    }
    utils->setMasterDataKey(data->key);
    if (hasMeta) {
        auto meta = detail::unwrapMasterKey(header.meta_encryption().master_key(), rawKeyCredentials(data->key));
        if (!meta) return meta.error();
        utils->setMasterMetaKey(meta->key);
    } else {
        utils->setMasterMetaKey(data->key);
    }
    return utils;
}

// Succeeds for credentials that open just the metadata key as well, because openHeader accepts
// them.
ex::expected<void> testCreds(pb::StorageHeader const& header, AtRestCredentials const& credentials) {
    auto opened = openHeader(header, credentials);
    if (!opened) return opened.error();
    return {};
}

ex::expected<void> changeCreds(pb::StorageHeader& header, AtRestCredentials const& oldCredentials,
                               AtRestCredentials const& newCredentials) {
    auto suite = detail::openStorage(header);
    if (!suite) return suite.error();
    if (!hasSecret(newCredentials)) return codeError(proto::errc::STORAGE_LOCK_CREDS_REQUIRED);
    // Duplicates are found by trying to open the header with the new credentials, as slots do not
    // store anything to compare them with directly.
    if (openHeader(header, newCredentials)) {
        return codeError(proto::errc::DUPLICATE_CREDS, "Cannot add duplicate credentials");
    }
    // The data record comes first, and only the first slot that opens is changed. Its master key
    // stays the same, so the digest and the other slots remain valid.
    for (auto* record : {header.mutable_encryption(), header.mutable_meta_encryption()}) {
        auto opened = detail::unwrapMasterKey(record->master_key(), oldCredentials);
        if (!opened) continue;
        auto* slot = record->mutable_master_key()->mutable_key_slot(opened->slot);
        detail::wrapMasterKey(*slot, opened->key, newCredentials, *suite);
        log::impl(6, false, "At rest encryption credentials changed", "id", header.id().value(), "suite",
                  suiteName(*suite));
        return {};
    }
    return codeError(proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
}

// Needs credentials that already open the header, because the master key has to be unwrapped
// before it can be wrapped again for the newcomer. The new credential's scope decides which record
// gains the slot.
ex::expected<void> addCreds(pb::StorageHeader& header, AtRestCredentials const& authorising,
                            AtRestCredentials const& newCredentials, std::string const& label) {
    auto suite = detail::openStorage(header);
    if (!suite) return suite.error();
    if (!(*suite)->supportsEncryption()) return codeError(proto::errc::ENCRYPTION_NOT_SUPPORTED);
    if (!hasSecret(newCredentials)) return codeError(proto::errc::STORAGE_LOCK_CREDS_REQUIRED);
    auto utils = openHeader(header, authorising);
    if (!utils) return utils.error();
    if (openHeader(header, newCredentials) || matchingLabel(header, newCredentials.scope, label)) {
        return codeError(proto::errc::DUPLICATE_CREDS, "Cannot add duplicate credentials");
    }
    if (newCredentials.scope == AtRestCredentials::Scope::Meta) {
        auto metaKey = (*utils)->masterMetaKey();
        if (metaKey.empty()) return codeError(proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
        detail::newKeySlot(*header.mutable_meta_encryption(), metaKey, newCredentials, *suite, label);
    } else {
        // Credentials that opened only the metadata key cannot grant the data key.
        auto dataKey = (*utils)->masterDataKey();
        if (dataKey.empty()) return codeError(proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
        detail::newKeySlot(*header.mutable_encryption(), dataKey, newCredentials, *suite, label);
    }
    log::impl(6, false, "At rest encryption credentials added", "id", header.id().value(), "suite",
              suiteName(*suite));
    return {};
}

// Removes the single slot the credentials open, looking in the data record before the metadata
// record.
ex::expected<void> deleteCreds(pb::StorageHeader& header, AtRestCredentials const& credentials) {
    auto suite = detail::openStorage(header);
    if (!suite) return suite.error();
    for (auto* record : {header.mutable_encryption(), header.mutable_meta_encryption()}) {
        auto opened = detail::unwrapMasterKey(record->master_key(), credentials);
        if (!opened) continue;
        auto* slots = record->mutable_master_key()->mutable_key_slot();
        // Each record must keep a slot, or its master key would be lost for good. With two slots
        // one can be deleted; the next attempt on that record returns STORAGE_LAST_CREDS.
        if (slots->size() < 2) return codeError(proto::errc::STORAGE_LAST_CREDS);
        slots->erase(slots->begin() + opened->slot);
        log::impl(6, false, "At rest encryption credentials deleted", "id", header.id().value(), "suite",
                  suiteName(*suite));
        return {};
    }
    return codeError(proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
}

}  // namespace zorv::storage
