// Header files, key slots, new headers, opening, and credential changes on a header in memory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "../helpers.h"
#include "common/crypto/ciphersuite.h"
#include "storage/driver/header.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/storagepaths.h"

namespace zorv::storage {
namespace {

namespace pb = proto::storagebackend;
using encryption::AtRestCredentials;

// This suite enciphers, so a header made with it needs credentials and master keys; the hash-only
// and null suites used further down show the opposite behaviour.
constexpr auto kGcm = proto::storageencryption::AES_256_GCM_V1;

int code(Error const& error) { return error.code().value(); }

// Sets only the password and scope, leaving the raw key and RSA fields at their defaults. A test
// that needs mixed credentials adds the second kind itself.
AtRestCredentials password(std::string const& text, AtRestCredentials::Scope scope = AtRestCredentials::Scope::Master) {
    AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    credentials.scope = scope;
    return credentials;
}

// Repeats one character to 32 bytes, the size of an AES-256 key. Equal fills give equal keys, so
// rawKey('k') can lock a slot and a second call can open it.
AtRestCredentials rawKey(char fill) {
    AtRestCredentials credentials;
    credentials.rawKey = secure_string(32, fill);
    return credentials;
}

// Three views of one key pair. The public half is enough to wrap a key into a slot, and the
// private half is needed to unwrap it, so tests can lock with publicOnly and open with
// privateOnly.
struct RsaPair {
    AtRestCredentials both;
    AtRestCredentials publicOnly;
    AtRestCredentials privateOnly;
};

// Each call generates a new pair, so a second call within a test yields a key that does not fit
// slots made with the first.
RsaPair makeRsa() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    auto pem = [&](bool priv) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (priv) {
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_bio_PUBKEY(bio, key);
        }
        char* data = nullptr;
        // BIO_get_mem_data returns a pointer into the buffer owned by the BIO, not a copy, so the
        // text has to be built before BIO_free.
        long n = BIO_get_mem_data(bio, &data);
        secure_string text(data, data + n);
        BIO_free(bio);
        return text;
    };
    RsaPair pair;
    pair.both.publicKey = pem(false);
    pair.both.privateKey = pem(true);
    pair.publicOnly.publicKey = pair.both.publicKey;
    pair.privateOnly.privateKey = pair.both.privateKey;
    EVP_PKEY_free(key);
    return pair;
}

// Uses EXPECT rather than ASSERT because the fatal macros can only be used in functions returning
// void. After a failure the header is still returned, and the test goes on with it. The cipher
// utilities are dropped, so callers have to open the header again to reach its keys.
Header newV3(AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite = kGcm) {
    Header header;
    initPresets(header.header, Presets::None);
    auto utils = initNewHeader(header, credentials, suite);
    EXPECT_TRUE(utils) << utils.error().what();
    return header;
}

// ---- header files ----

class HeaderFiles : public ::testing::Test {
protected:
    // Writes straight to the name for the given counter, bypassing the choice of name that
    // saveVersionedHeader makes. This lets a test set up gaps such as 3 and 7.
    void writeCounter(int counter, std::string const& id) {
        Header header;
        header.header.set_version(pb::StorageHeader::VER_3);
        header.header.mutable_id()->set_value(id);
        ASSERT_TRUE(saveProtoToFile(header.header, fs, dir.path() / versionedHeaderName(counter), -1, nullptr, {}));
    }
    // The result has two layers: the outer one reports a failed load, the inner one whether a
    // header was found. Both are dereferenced here, so call this only where a readable header is
    // expected.
    std::string loadedId() {
        auto loaded = loadVersionedHeader(fs, dir.path());
        EXPECT_TRUE(loaded && *loaded);
        return (*loaded)->header.id().value();
    }
    // Directory iteration order is unspecified; the set sorts the names, so whole listings can be
    // compared.
    std::set<std::string> names() {
        std::set<std::string> result;
        for (auto const& entry : std::filesystem::directory_iterator(dir.path())) result.insert(entry.path().filename());
        return result;
    }
    test::TempDir dir;
    vfs::FileSystem fs = vfs::local::filesystem();
};

TEST_F(HeaderFiles, EmptyRootHasNoHeaderAndFirstSaveIsCounterZero) {
    auto loaded = loadVersionedHeader(fs, dir.path());
    ASSERT_TRUE(loaded);
    // An empty root is a successful load with nothing in it, not an error. Callers must check both
    // layers before using the header.
    EXPECT_FALSE(*loaded);
    auto fixed = loadFixedHeader(fs, StoragePaths(dir.path()).header());
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(*fixed);
    Header header;
    header.header.mutable_id()->set_value("a");
    auto saved = saveVersionedHeader(header, fs, dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "0000000000000000.qyre.storage");
    EXPECT_EQ(loadedId(), "a");
}

TEST_F(HeaderFiles, NewestCounterIsReadAndRewrittenInPlace) {
    writeCounter(3, "three");
    writeCounter(7, "seven");
    // The highest counter wins over the older header, which is still on disk.
    EXPECT_EQ(loadedId(), "seven");
    Header header;
    header.header.mutable_id()->set_value("new");
    // The save reuses counter 7 instead of creating 8, and it leaves header 3 alone. The listing
    // below would reveal an extra or a removed file.
    auto saved = saveVersionedHeader(header, fs, dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), versionedHeaderName(7));
    EXPECT_EQ(names(), (std::set<std::string>{versionedHeaderName(3), versionedHeaderName(7)}));
    EXPECT_EQ(loadedId(), "new");
}

TEST_F(HeaderFiles, LeftoversAndDirectoriesAreNoHeaders) {
    writeCounter(2, "two");
    // Both decoys carry counters above 2, so a search that looked only for the highest number
    // would pick the temporary file or the directory instead of the real header.
    test::writeAll(dir / (versionedHeaderName(9) + ".tmp"), "junk");
    std::filesystem::create_directory(dir / (versionedHeaderName(8)));
    EXPECT_EQ(loadedId(), "two");
}

TEST_F(HeaderFiles, FixedNameOnLocalRootIsSupersededByCounterZero) {
    Header header;
    header.header.mutable_id()->set_value("fixed");
    ASSERT_TRUE(saveProtoToFile(header.header, fs, dir / ".qyre.storage", -1, nullptr, {}));
    // With no numbered header present, the versioned load falls back to the fixed name.
    EXPECT_EQ(loadedId(), "fixed");
    header.header.mutable_id()->set_value("numbered");
    // The fixed name has no counter, so the first numbered save begins at 0. From then on the load
    // must prefer the numbered header.
    auto saved = saveVersionedHeader(header, fs, dir.path());
    ASSERT_TRUE(saved) << saved.error().what();
    EXPECT_EQ(saved->filename(), versionedHeaderName(0));
    EXPECT_EQ(loadedId(), "numbered");
}

TEST_F(HeaderFiles, UnusableNewestNameRefusesTheSave) {
    for (std::string name : std::vector<std::string>{"zzz.storage", versionedHeaderName(40)}) {
        // Each name gets its own directory, so the two rows cannot affect which name is newest.
        test::TempDir other;
        test::writeAll(other / name, "");
        Header header;
        auto saved = saveVersionedHeader(header, fs, other.path());
        ASSERT_FALSE(saved) << name;
        EXPECT_STREQ(saved.error().what(), "Save storage header.");
        // The error detail carries the root directory, not the path of the offending file.
        EXPECT_EQ(saved.error().details().at("path"), other.path().string());
    }
}

TEST_F(HeaderFiles, FailedRewriteMovesToNextCounterAndDropsTheOld) {
    test::Faulty faulty;
    writeCounter(5, "five");
    Header header;
    header.header.mutable_id()->set_value("six");
    // Injects a write failure. Header 5 cannot be rewritten in place, so the save goes to 5 + 1 =
    // 6, and the listing shows that 5 is then removed.
    faulty.impl->failWrites = 1;
    auto saved = saveVersionedHeader(header, faulty.fs, dir.path());
    ASSERT_TRUE(saved) << saved.error().what();
    EXPECT_EQ(saved->filename(), versionedHeaderName(6));
    EXPECT_EQ(names(), (std::set<std::string>{versionedHeaderName(6)}));
}

TEST_F(HeaderFiles, CloudSaveWritesTheFixedFile) {
    test::Faulty cloud;
    // The flags make the file system present itself as cloud storage, while the files still land
    // in the temporary directory, where names() can list them.
    cloud.impl->cloud = true;
    cloud.impl->local = false;
    Header header;
    header.header.mutable_id()->set_value("cloud");
    StoragePaths paths(dir.path());
    ASSERT_TRUE(saveHeader(header, cloud.fs, paths));
    EXPECT_EQ(names(), (std::set<std::string>{".qyre.storage"}));
    auto fixed = loadFixedHeader(cloud.fs, paths.header());
    ASSERT_TRUE(fixed && *fixed);
    // Every byte has the varint continuation bit set, so the first protobuf tag never ends and
    // parsing fails. A damaged header must give DATA_CORRUPTION; reporting it as absent would make
    // the repository look new.
    test::writeAll(paths.header(), "\xff\xff\xff");
    auto broken = loadFixedHeader(cloud.fs, paths.header());
    ASSERT_FALSE(broken);
    EXPECT_EQ(code(broken.error()), proto::errc::DATA_CORRUPTION);
}

// ---- key slots ----

class KeySlots : public ::testing::Test {
protected:
    // Wraps the same master key once per credential, in the given order, so a slot's index equals
    // its position in the list. The digest of the master key is stored in the record as well, for
    // unwrapping to check against.
    pb::WrappedMasterKey record(std::vector<AtRestCredentials> const& slots) {
        pb::Encryption encryption;
        detail::setMasterKeyDigest(*encryption.mutable_master_key(), master, suite);
        for (auto const& credentials : slots) detail::newKeySlot(encryption, master, credentials, suite, "");
        return encryption.master_key();
    }
    std::shared_ptr<encryption::CipherSuite> suite = encryption::CipherSuite::createCipherSuite(kGcm, 65536);
    // A fixed, known key lets the tests compare the unwrapped bytes directly.
    secure_string master = secure_string(32, 'm');
};

TEST_F(KeySlots, EachCredentialKindUnlocksItsSlot) {
    auto rsa = makeRsa();
    auto wrapped = record({password("pw"), rsa.publicOnly, rawKey('k')});
    EXPECT_EQ(wrapped.key_slot(0).method(), pb::PBKDF2_AES_KEYWRAP);
    EXPECT_EQ(wrapped.key_slot(1).method(), pb::RSA_OAEP);
    EXPECT_EQ(wrapped.key_slot(2).method(), pb::AES_KEYWRAP);
    // AES key wrap adds an 8-byte integrity block, so the 32-byte master key becomes 40 bytes.
    EXPECT_EQ(wrapped.key_slot(0).wrapped_key().size(), 40u);
    // The RSA slot was locked with the public half alone and is opened here with the private half
    // alone, so neither step may demand the full pair.
    struct Case {
        AtRestCredentials credentials;
        int slot;
    } cases[] = {{password("pw"), 0}, {rsa.privateOnly, 1}, {rawKey('k'), 2}};
    for (auto const& c : cases) {
        auto opened = detail::unwrapMasterKey(wrapped, c.credentials);
        ASSERT_TRUE(opened) << opened.error().what();
        EXPECT_EQ(opened->slot, c.slot);
        EXPECT_EQ(opened->key, master);
    }
}

// Checks which error wins when no slot opens. A missing or wrong credential of a kind the slots
// use gets a specific code; records with no usable slot get the general
// STORAGE_UNLOCK_CREDS_REQUIRED.
TEST_F(KeySlots, UnlockErrorPrecedence) {
    auto rsa = makeRsa();
    auto pwOnly = record({password("pw")});
    auto pwThenRsa = record({password("pw"), rsa.publicOnly});
    auto twoPasswords = record({password("other"), password("pw")});
    pb::WrappedMasterKey unknown = pwOnly;
    // With an unrecognised method the slot no longer counts as a password slot, so the right
    // password yields the general error and not INCORRECT_STORAGE_PASSWORD.
    unknown.mutable_key_slot(0)->set_method(static_cast<pb::KeyWrapMethod>(7));
    pb::WrappedMasterKey badDigest = pwOnly;
    // The slot is untouched and the password is right, so only the digest comparison can reject
    // the unwrapped key.
    badDigest.set_master_key_digest(std::string(32, 'x'));

    // The record is held by reference. The temporary in the "no slots" row stays alive as long as
    // the array, because brace initialisation of an aggregate extends the lifetime of a temporary
    // bound to a reference member.
    struct Case {
        char const* name;
        pb::WrappedMasterKey const& record;
        AtRestCredentials credentials;
        int expected;
    } cases[] = {
        {"no credentials", pwOnly, AtRestCredentials{}, proto::errc::STORAGE_PASSWORD_REQUIRED},
        {"wrong password", pwOnly, password("nope"), proto::errc::INCORRECT_STORAGE_PASSWORD},
        {"raw key on password and rsa", pwThenRsa, rawKey('k'), proto::errc::STORAGE_KEY_REQUIRED},
        {"wrong rsa key", pwThenRsa, makeRsa().privateOnly, proto::errc::INCORRECT_STORAGE_KEY},
        {"no slots", pb::WrappedMasterKey{}, password("pw"), proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED},
        {"unknown method", unknown, password("pw"), proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED},
        {"wrong digest", badDigest, password("pw"), proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED},
    };
    for (auto const& c : cases) {
        auto opened = detail::unwrapMasterKey(c.record, c.credentials);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(code(opened.error()), c.expected) << c.name;
        // The message is left empty, so the code is what tells the cases apart.
        EXPECT_STREQ(opened.error().what(), "") << c.name;
    }
    // The password fails on slot 0, which belongs to "other", and the search must go on to slot 1
    // instead of stopping at the first mismatch.
    auto second = detail::unwrapMasterKey(twoPasswords, password("pw"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->slot, 1);
}

TEST_F(KeySlots, PasswordWithPublicKeyIsRefused) {
    auto credentials = password("pw");
    credentials.publicKey = makeRsa().publicOnly.publicKey;
    pb::KeySlot slot;
    // Wrapping reports bad credentials by throwing, whereas unwrapping returns an error value.
    // FAIL covers the path where nothing is thrown, which would otherwise pass unnoticed.
    try {
        detail::wrapMasterKey(slot, master, credentials, suite);
        FAIL() << "no error raised";
    } catch (Error const& error) {
        EXPECT_EQ(code(error), proto::errc::STORAGE_ENCRYPTION_ERROR);
        EXPECT_STREQ(error.what(), "Invalid wrapping credentials");
    }
}

// ---- presets, properties, creation and opening ----

TEST(HeaderProperties, ValidationTable) {
    // Keys are case-sensitive, so "Block" is an unknown key and is refused even with a plausible
    // number. A known key with a bad value gets the other message, while "redirect" accepts
    // arbitrary text.
    struct Case {
        std::string key;
        std::string value;
        char const* error;  // nullptr: valid
    } cases[] = {
        {"block", "", nullptr},
        {"block", "64k", "Unsupported value for property"},
        {"Block", "65536", "Unsupported property"},
        {"compression", "lz4", nullptr},
        {"compression", "brotli", "Unsupported value for property"},
        {"chunk", "object", nullptr},
        {"chunk", "-1", "Unsupported value for property"},
        {"refs", "proto", nullptr},
        {"refs", "files", "Unsupported value for property"},
        {"async-delete", "yes", "Unsupported value for property"},
        {"redirect", "anything", nullptr},
    };
    for (auto const& c : cases) {
        // A new header for each row keeps a refused property from spoiling the rows after it.
        pb::StorageHeader header;
        (*header.mutable_properties())[c.key] = c.value;
        auto valid = validateProperties(header);
        if (!c.error) {
            EXPECT_TRUE(valid) << c.key << "=" << c.value;
            // A valid result holds no error, so the checks below must be skipped.
            continue;
        }
        ASSERT_FALSE(valid) << c.key << "=" << c.value;
        EXPECT_EQ(code(valid.error()), proto::errc::INCOMPATIBLE_STORAGE_VERSION);
        EXPECT_STREQ(valid.error().what(), c.error);
        EXPECT_EQ(valid.error().details().at("key"), c.key);
        // The value detail is checked only where the value was at fault; for an unknown key, the
        // key alone is checked.
        if (std::string(c.error) == "Unsupported value for property") {
            EXPECT_EQ(valid.error().details().at("value"), c.value);
        }
    }
}

TEST(HeaderProperties, PresetsSetTheirRowAndKeepOtherKeys) {
    pb::StorageHeader header;
    (*header.mutable_properties())["redirect"] = "gs://x";
    // The presets are merged into the existing map. The redirect set beforehand must survive,
    // since it is not part of the preset row.
    initPresets(header, Presets::Cloud);
    EXPECT_EQ(header.version(), pb::StorageHeader::VER_3);
    EXPECT_EQ(header.properties().at("chunk"), "object");
    EXPECT_EQ(header.properties().at("refs"), "proto");
    EXPECT_EQ(header.properties().at("object"), "4194304");
    EXPECT_EQ(header.properties().at("redirect"), "gs://x");
    // A number with no preset row throws instead of leaving the header half filled.
    EXPECT_THROW(initPresets(header, static_cast<Presets>(4)), Error);
}

TEST(HeaderOpening, V3HasTwoMasterKeysAndMetaCredentialsOpenOnlyMetadata) {
    Header header;
    initPresets(header.header, Presets::None);
    auto utils = initNewHeader(header, password("pw"), kGcm);
    ASSERT_TRUE(utils);
    // The password locks the data master key through PBKDF2, while the first metadata slot uses
    // the raw-key method. Even so, opening with the password must recover both keys, as checked
    // below.
    EXPECT_EQ(header.header.encryption().master_key().key_slot(0).method(), pb::PBKDF2_AES_KEYWRAP);
    EXPECT_EQ(header.header.meta_encryption().master_key().key_slot(0).method(), pb::AES_KEYWRAP);
    EXPECT_NE((*utils)->masterDataKey(), (*utils)->masterMetaKey());
    EXPECT_EQ((*utils)->masterDataKey().size(), 32u);

    auto opened = openHeader(header.header, password("pw"));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->masterDataKey(), (*utils)->masterDataKey());
    EXPECT_EQ((*opened)->masterMetaKey(), (*utils)->masterMetaKey());

    // A credential with Meta scope goes into the metadata record only. Opening with it leaves the
    // data master key empty, but the metadata key must equal the one made at creation.
    ASSERT_TRUE(addCreds(header.header, password("pw"), password("meta", AtRestCredentials::Scope::Meta), "m"));
    auto metaOnly = openHeader(header.header, password("meta"));
    ASSERT_TRUE(metaOnly);
    EXPECT_TRUE((*metaOnly)->masterDataKey().empty());
    EXPECT_EQ((*metaOnly)->masterMetaKey(), (*utils)->masterMetaKey());
    // Metadata-only credentials must not grant the data master key to a new credential.
    auto grant = addCreds(header.header, password("meta"), password("new"), "");
    ASSERT_FALSE(grant);
    EXPECT_EQ(code(grant.error()), proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
}

TEST(HeaderOpening, V2SharesOneMasterKey) {
    Header header;
    // The version is set by hand because initPresets would set VER_3, which has a separate
    // metadata key.
    header.header.set_version(pb::StorageHeader::VER_2);
    auto utils = initNewHeader(header, password("pw"), kGcm);
    ASSERT_TRUE(utils);
    EXPECT_FALSE(header.header.has_meta_encryption());
    EXPECT_EQ((*utils)->masterDataKey(), (*utils)->masterMetaKey());
}

TEST(HeaderOpening, CreationAndOpeningRefusals) {
    auto gmac = proto::storageencryption::AES_256_GMAC_V1;
    // Each row is a callable that builds its own header when run, so creation and opening failures
    // share one table.
    struct Case {
        char const* name;
        std::function<ex::expected<std::shared_ptr<encryption::CipherUtils>>()> run;
        int expected;
    } cases[] = {
        {"gmac with password", [&] { Header h; initPresets(h.header, Presets::None); return initNewHeader(h, password("pw"), gmac); },
         proto::errc::ENCRYPTION_NOT_SUPPORTED},
        {"meta scope", [&] { Header h; initPresets(h.header, Presets::None);
                             // A Meta credential cannot lock the data master key, so creating an
                             // encrypted header with it alone is refused.
                             return initNewHeader(h, password("pw", AtRestCredentials::Scope::Meta), kGcm); },
         proto::errc::STORAGE_LOCK_CREDS_REQUIRED},
        {"unspecified suite", [&] { Header h; initPresets(h.header, Presets::None);
                                    return initNewHeader(h, {}, proto::storageencryption::UNSPECIFIED); },
         proto::errc::BAD_PARAMETER},
        {"version 1", [&] { Header h; h.header.set_version(pb::StorageHeader::VER_1); return initNewHeader(h, {}, kGcm); },
         proto::errc::INCOMPATIBLE_STORAGE_VERSION},
        {"null opened with password", [&] { return openHeader(newV3({}, proto::storageencryption::NULL_CIPHER).header, password("pw")); },
         proto::errc::EXISTING_STORAGE_NOT_ENCRYPTED},
        {"suite field missing", [&] { pb::StorageHeader h; h.set_version(pb::StorageHeader::VER_3); return openHeader(h, {}); },
         proto::errc::INCOMPATIBLE_STORAGE_ENCRYPTION},
    };
    for (auto const& c : cases) {
        auto result = c.run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(code(result.error()), c.expected) << c.name;
    }
    // The counterpart of the "null opened with password" row: the same kind of header opens
    // without credentials, so it was the password that caused the refusal.
    EXPECT_TRUE(openHeader(newV3({}, proto::storageencryption::NULL_CIPHER).header, {}));
}

// ---- credentials on a header ----

TEST(HeaderCredentials, ChangeAddDelete) {
    auto rsa = makeRsa();
    auto header = newV3(password("pw")).header;
    // Replacing a credential with itself counts as a duplicate, even though the old slot would be
    // going away.
    EXPECT_EQ(code(changeCreds(header, password("pw"), password("pw")).error()), proto::errc::DUPLICATE_CREDS);
    EXPECT_EQ(code(changeCreds(header, password("bad"), password("x")).error()),
              proto::errc::STORAGE_UNLOCK_CREDS_REQUIRED);
    // Removing the only slot would leave the master key with no way to be unwrapped, so it is
    // refused.
    EXPECT_EQ(code(deleteCreds(header, password("pw")).error()), proto::errc::STORAGE_LAST_CREDS);

    ASSERT_TRUE(addCreds(header, password("pw"), password("second"), "label"));
    // The password is new, so the repeated label alone causes the refusal.
    EXPECT_EQ(code(addCreds(header, password("pw"), password("third"), "label").error()), proto::errc::DUPLICATE_CREDS);
    // The same label is accepted here because Meta credentials live in a separate record; labels
    // need to be unique only within one.
    ASSERT_TRUE(addCreds(header, password("pw"), password("meta", AtRestCredentials::Scope::Meta), "label"));

    ASSERT_TRUE(changeCreds(header, password("second"), rsa.both));
    // Slot 1 is where "second" was added. The change keeps its position and label and replaces
    // only the wrapping. This reference points into the header, so it is read before deleteCreds
    // alters the slots.
    auto const& slot = header.encryption().master_key().key_slot(1);
    EXPECT_EQ(slot.method(), pb::RSA_OAEP);
    EXPECT_EQ(slot.well_known_credential(), "label");
    EXPECT_TRUE(testCreds(header, rsa.privateOnly));
    EXPECT_FALSE(testCreds(header, password("second")));

    // The password can go now, because the RSA slot still wraps the same master key.
    ASSERT_TRUE(deleteCreds(header, password("pw")));
    EXPECT_FALSE(testCreds(header, password("pw")));
    EXPECT_TRUE(testCreds(header, rsa.privateOnly));
    auto nullHeader = newV3({}, proto::storageencryption::NULL_CIPHER).header;
    EXPECT_EQ(code(addCreds(nullHeader, {}, password("x"), "").error()), proto::errc::ENCRYPTION_NOT_SUPPORTED);
}

// ---- master-key utilities ----

TEST(CipherUtilsTest, KeysOnlyWhereTheSuiteEnciphers) {
    // A hash-only suite has nothing to encipher, so the generated keys are empty and unwrapping
    // succeeds on arbitrary bytes.
    encryption::CipherUtils plain(proto::storageencryption::XX_HASH_V1);
    auto key = plain.generateDataKey();
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->key.empty() && key->wrapped.empty());
    EXPECT_TRUE(plain.dataKeyUnwrap("anything"));

    encryption::CipherUtils gcm(kGcm);
    EXPECT_EQ(gcm.suite(), kGcm);
    // Without a master key there is nothing to wrap a new data key with, so generation fails
    // before producing one.
    EXPECT_EQ(code(gcm.generateDataKey().error()), proto::errc::INSUFFICIENT_STORAGE_CREDS);
    EXPECT_STREQ(gcm.dataKeyUnwrap(std::string(40, 'x')).error().what(), "Failed to unwrap a data key.");
    gcm.setMasterDataKey(secure_string(32, 'd'));
    auto generated = gcm.generateDataKey();
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->key.size(), 32u);
    EXPECT_EQ(generated->wrapped.size(), 40u);
    EXPECT_EQ(*gcm.dataKeyUnwrap(generated->wrapped), generated->key);
    // The data and metadata master keys are kept apart. A key wrapped under the first must fail
    // the integrity check when unwrapped under the second.
    gcm.setMasterMetaKey(secure_string(32, 'e'));
    EXPECT_FALSE(gcm.metaKeyUnwrap(generated->wrapped));
    // A master key that is not 32 bytes is refused, never read past.
    gcm.setMasterDataKey(secure_string(5, 'd'));
    EXPECT_EQ(code(gcm.dataKeyWrap(secure_string(32, 'k')).error()), proto::errc::INSUFFICIENT_STORAGE_CREDS);
    EXPECT_EQ(code(gcm.dataKeyUnwrap(generated->wrapped).error()), proto::errc::INSUFFICIENT_STORAGE_CREDS);
}

}  // namespace
}  // namespace zorv::storage
