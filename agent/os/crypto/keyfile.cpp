#include "os/crypto/keyfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "os/base64.h"
#include "os/crypto/crypto.h"
#include "os/crypto/error_util.h"
#include "os/file.h"

namespace zorv::crypt {

namespace {

using detail::fail;

constexpr char kKeyFileName[] = "key";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Error encryptionError(char const* message, source_location where = ZORV_HERE) {
    return fail(proto::errc::STORAGE_ENCRYPTION_ERROR, message, {}, where);
}

ex::expected<secure_string> readKey(std::filesystem::path const& path) {
    auto key = file::readTmpl<secure_string>(path);
    if (!key) return key.error();
    // Regenerating would lose every credential protected under the old key.
    if (key.value().size() != static_cast<std::size_t>(kKeySize))
        return fail(proto::errc::STORAGE_ENCRYPTION_ERROR, "Invalid key file",
                    Details().path(path.string()).size(static_cast<std::int64_t>(key.value().size())));
    return key;
}

bool existedAlready(Error const& error) { return error.systemCode() == std::errc::file_exists; }

// Makes the missing directories of the path, outermost first, each for its owner alone: the
// key's directory is where the first protected text of a fresh machine puts it. Directories
// that exist are left as they are.
ex::expected<void> makeKeyDirectory(std::filesystem::path const& directory) {
    std::vector<std::filesystem::path> missing;
    for (auto dir = directory; !dir.empty(); dir = dir.parent_path()) {
        std::error_code ec;
        if (std::filesystem::exists(dir, ec) || ec) break;
        missing.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            // The umask may only have taken bits away; make it exactly the owner's.
            if (::chmod(it->c_str(), 0700) == 0) continue;
        } else if (errno == EEXIST) {
            continue;
        }
        Error error(std::system_error(errno, std::generic_category(), "Failed to create key directory"),
                    proto::Error::SEV_ERROR);
        error.details().path(it->string());
        return error;
    }
    return {};
}

}  // namespace

ex::expected<secure_string> getKey(std::filesystem::path const& directory, bool allowCreate) {
    auto const path = directory / kKeyFileName;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
        !ec)
        return readKey(path);
    if (!allowCreate) return encryptionError("Key file not found");

    auto key = generateKey();
    if (!key) return key.error();
    if (auto made = makeKeyDirectory(directory); !made) return made.error();
    auto written = file::write(path, key.value(), file::WriteMode::NoReplace);
    if (written) return key;
    // Another process created the key first: use its key, which it may already have used.
    if (existedAlready(written.error())) return readKey(path);
    return written.error();
}

ex::expected<void> writeKey(secure_string const& key, std::filesystem::path const& directory) {
    if (auto made = makeKeyDirectory(directory); !made) return made.error();
    return file::write(directory / kKeyFileName, key);
}

ex::expected<std::string> encrypt(std::string const& text, std::filesystem::path const& directory) {
    auto key = getKey(directory, true);
    if (!key) return key.error();
    auto iv = generateIV();
    if (!iv) return iv.error();
    if (text.size() > static_cast<std::size_t>(INT_MAX - 16)) return encryptionError("EVP_EncryptUpdate failed");

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.value().data()),
                           reinterpret_cast<unsigned char const*>(iv.value().data())) != 1)
        return encryptionError("EVP_EncryptInit_ex failed");

    std::string out(iv.value().begin(), iv.value().end());
    out.resize(static_cast<std::size_t>(kIVSize) + text.size() + 16);
    auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kIVSize;
    int updated = 0;
    if (EVP_EncryptUpdate(ctx.get(), cipher, &updated, reinterpret_cast<unsigned char const*>(text.data()),
                          static_cast<int>(text.size())) != 1)
        return encryptionError("EVP_EncryptUpdate failed");
    int finished = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + updated, &finished) != 1)
        return encryptionError("EVP_EncryptFinal_ex failed");
    out.resize(static_cast<std::size_t>(kIVSize + updated + finished));
    return base64::encode(out);
}

ex::expected<std::string> decrypt(std::string const& text, std::filesystem::path const& directory) {
    auto key = getKey(directory, false);
    if (!key) return key.error();

    std::string raw;
    try {
        raw = base64::decode(text);
    } catch (std::exception const&) {
        return encryptionError("Protected text is not valid base64");
    }
    if (raw.size() < static_cast<std::size_t>(kIVSize) || raw.size() > static_cast<std::size_t>(INT_MAX))
        return encryptionError("Protected text is too short");

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.value().data()),
                           reinterpret_cast<unsigned char const*>(raw.data())) != 1)
        return encryptionError("EVP_DecryptInit_ex failed");

    auto const* cipher = reinterpret_cast<unsigned char const*>(raw.data()) + kIVSize;
    int const cipherSize = static_cast<int>(raw.size()) - kIVSize;
    // One block of slack: OpenSSL may write a whole block in the update call.
    std::string out(static_cast<std::size_t>(cipherSize) + 16, '\0');
    int updated = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &updated, cipher,
                          cipherSize) != 1)
        return encryptionError("EVP_DecryptUpdate failed");
    int finished = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + updated, &finished) != 1)
        return encryptionError("EVP_DecryptFinal_ex failed");
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

}  // namespace zorv::crypt
