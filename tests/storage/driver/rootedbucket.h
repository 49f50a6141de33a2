// A bucket for tests of cloud nodes: a generation store whose "/" is a directory of the test,
// and a fresh RSA public key such as the cloud hands out for seed drives.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/driver/clouddouble.h"

namespace zorv::storage::test {

// Places the test directory m_root in front of each path it is given and passes the result to
// GenerationStore, so code working with absolute paths touches only files below that directory.
// Each override roots its path exactly once and then calls the base by its qualified name, which
// keeps virtual dispatch from coming back here with a path already rooted. The free function
// supplies a new public key as PEM text for tests that need one.
class RootedBucket : public GenerationStore {
public:
    explicit RootedBucket(std::filesystem::path root) : m_root(std::move(root)) {}
    // relative_path() drops the leading slash first, because joining an absolute path with
    // operator/ would discard m_root. With the root /tmp/t, /a/b becomes /tmp/t/a/b.
    vfs::Path at(vfs::Path const& p) const { return m_root / p.relative_path(); }
    // The files do lie on the local disk, but callers that ask are told otherwise, as they would
    // be by a bucket.
    bool isLocal() const override { return false; }

    vfs::Space space(vfs::Path const& p) override { return GenerationStore::space(at(p)); }
    std::vector<vfs::Child> children(vfs::Path const& p) override { return GenerationStore::children(at(p)); }
    bool createDirectory(vfs::Path const& p) override { return GenerationStore::createDirectory(at(p)); }
    bool createDirectories(vfs::Path const& p) override { return GenerationStore::createDirectories(at(p)); }
    vfs::Time lastWriteTime(vfs::Path const& p) override { return GenerationStore::lastWriteTime(at(p)); }
    vfs::File open(vfs::Path const& p, vfs::Flags flags, int64_t generation) override {
        return GenerationStore::open(at(p), flags, generation);
    }
    bool remove(vfs::Path const& p) override { return GenerationStore::remove(at(p)); }
    bool removeIf(vfs::Path const& p, int64_t generation) override { return GenerationStore::removeIf(at(p), generation); }
    // The base form removes through remove(), which would root the path a second time.
    bool removeDirectory(vfs::Path const& p) override { return vfs::local::FileSystem::remove(at(p)); }
    void rename(vfs::Path const& from, vfs::Path const& to) override { GenerationStore::rename(at(from), at(to)); }
    void resize(vfs::Path const& p, int64_t size) override { GenerationStore::resize(at(p), size); }
    uint64_t removeAll(vfs::Path const& p) override { return GenerationStore::removeAll(at(p)); }
    uint64_t size(vfs::Path const& p) override { return GenerationStore::size(at(p)); }
    vfs::Status status(vfs::Path const& p) override { return GenerationStore::status(at(p)); }
    void sync(vfs::Path const& p) override { GenerationStore::sync(at(p)); }
    vfs::FileType type(vfs::Path const& p) override { return GenerationStore::type(at(p)); }

private:
    std::filesystem::path m_root;
};

inline std::string rsaPublicKeyPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // BIO_get_mem_data only lends a pointer into the buffer owned by the BIO, so the string has to
    // copy the bytes before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace zorv::storage::test
