/*
 * Exercises text protection with a key kept in a file named "key" inside a given directory.
 * encrypt creates that key when it is absent and uses it from then on, while decrypt only reads
 * it. Failures come back as results holding an error, so the tests look at the result before
 * taking its value. Permissions, refusal of bad keys and concurrent creation are checked on the
 * real file system.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "os/crypto/crypto.h"
#include "os/crypto/keyfile.h"

namespace zorv::crypt {
namespace {

using KeyFile = test::TempDirTest;

// A file that cannot be opened reads as an empty string, so callers compare with content they
// know.
std::string fileContent(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(KeyFile, FirstEncryptCreatesOwnerOnlyKeyThenReusesIt) {
    auto first = encrypt("secret", dir);
    ASSERT_TRUE(first);
    auto const keyPath = dir / "key";
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto key = fileContent(keyPath);
    EXPECT_EQ(key.size(), 32u);

    auto second = encrypt("secret", dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(fileContent(keyPath), key);
    // Equal texts under one key must differ when sealed, as each call draws its own IV; both still
    // open.
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(decrypt(first.value(), dir).value(), "secret");
    EXPECT_EQ(decrypt(second.value(), dir).value(), "secret");
}

// On a fresh machine the first protected text makes the key's directory, for its owner alone;
// a directory that is there keeps its mode, and decrypting makes nothing.
TEST_F(KeyFile, FirstEncryptMakesMissingKeyDirectoriesOwnerOnly) {
    auto modeOf = [](std::filesystem::path const& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // Set to a mode wider than 0700, so that the later check would notice if encrypt tightened a
    // directory it did not make.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto const root = dir / "root", common = root / "common";

    auto refused = decrypt("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", common);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().what(), "Key file not found");
    EXPECT_FALSE(std::filesystem::exists(root));

    auto sealed = encrypt("secret", common);
    ASSERT_TRUE(sealed) << sealed.error().what();
    // Both missing levels have to be private, the parent as well as the directory that holds the
    // key.
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(common), 0700u);
    EXPECT_EQ(modeOf(common / "key"), 0600u);
    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(decrypt(sealed.value(), common).value(), "secret");

    auto const other = dir / "other";
    // writeKey makes the directory on its own too, without encrypt running first, and stores the
    // key bytes as they are.
    ASSERT_TRUE(writeKey(secure_string(32, 'k'), other));
    EXPECT_EQ(modeOf(other), 0700u);
    EXPECT_EQ(fileContent(other / "key"), std::string(32, 'k'));

    // A directory that cannot be made is the error, with its path.
    std::ofstream(dir / "file") << "x";
    // "file" is a regular file, so no directory can be made beneath it.
    auto blocked = encrypt("secret", dir / "file" / "common");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().details().at("path"), (dir / "file" / "common").string());
}

// The sealed form is base64 over a 16-byte IV and the padded CBC text. Padding adds at least one
// byte: 15 characters fill one block, 16 + 16 = 32 bytes or 44 characters, while 16 need a second,
// 16 + 32 = 48 bytes or 64 characters.
TEST_F(KeyFile, ProtectedTextSizes) {
    struct Case {
        std::size_t textSize, chars;
    } const cases[] = {{0, 44}, {15, 44}, {16, 64}};
    for (auto const& c : cases) {
        std::string text(c.textSize, 't');
        auto sealed = encrypt(text, dir);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed.value().size(), c.chars) << c.textSize;
        EXPECT_EQ(decrypt(sealed.value(), dir).value(), text);
    }
}

TEST_F(KeyFile, DecryptNeverCreatesAKey) {
    auto r = decrypt("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", dir);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), "Key file not found");
    EXPECT_EQ(test::codeOf(r.error()), proto::errc::STORAGE_ENCRYPTION_ERROR);
    EXPECT_FALSE(std::filesystem::exists(dir / "key"));
}

TEST_F(KeyFile, MalformedProtectedTextIsAnErrorNotAnException) {
    // Puts a valid key in place, so that the errors below stem from the text and not from a
    // missing key.
    ASSERT_TRUE(encrypt("x", dir));
    // "AAAA" decodes to 3 bytes, less than an IV. The last text decodes to the IV alone, and with
    // no block to unpad it is the final decryption step that fails.
    struct Case {
        char const* what;
        std::string text;
        char const* message;
    } const cases[] = {
        {"not base64", "***not base64***", "Protected text is not valid base64"},
        {"under 16 bytes", "AAAA", "Protected text is too short"},
        {"exactly 16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", "EVP_DecryptFinal_ex failed"},
    };
    for (auto const& c : cases) {
        auto r = decrypt(c.text, dir);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(test::codeOf(r.error()), proto::errc::STORAGE_ENCRYPTION_ERROR) << c.what;
        EXPECT_STREQ(r.error().what(), c.message) << c.what;
    }
}

TEST_F(KeyFile, KeyFileOfWrongLengthIsRefusedAndKept) {
    // Zero, one short and one over: a key file must hold exactly 32 bytes, and an empty one does
    // not count as absent.
    for (std::size_t size : {0u, 31u, 33u}) {
        {
            // The inner scope closes the stream, so the bytes are on disk before encrypt reads the
            // file.
            std::ofstream out(dir / "key", std::ios::binary | std::ios::trunc);
            out << std::string(size, 'k');
        }
        auto r = encrypt("secret", dir);
        ASSERT_FALSE(r) << size;
        EXPECT_EQ(test::codeOf(r.error()), proto::errc::STORAGE_ENCRYPTION_ERROR);
        EXPECT_STREQ(r.error().what(), "Invalid key file");
        EXPECT_EQ(fileContent(dir / "key"), std::string(size, 'k'));
    }
}

TEST_F(KeyFile, ReplacedKeyNoLongerOpensOldTexts) {
    auto sealed = encrypt("0123456789abcdef0123", dir).value();
    ASSERT_TRUE(writeKey(secure_string(32, '\x42'), dir));
    auto r = decrypt(sealed, dir);
    // CBC without a tag: a wrong key almost always breaks the padding, else gives other text.
    if (r) {
        EXPECT_NE(r.value(), "0123456789abcdef0123");
    }
}

// Threads that find no key may each try to create one, but all must return the one that ends up on
// disk; otherwise a text sealed by a losing thread could not be opened later.
TEST_F(KeyFile, RacingCreatorsAgreeOnOneKey) {
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(dir / "key");
        // Sized up front because each thread writes to its own element by reference; growing the
        // vector would move them.
        std::vector<secure_string> keys(8);
        std::vector<std::thread> threads;
        for (auto& k : keys) threads.emplace_back([&k, this] { k = getKey(dir, true).value(); });
        // Joining comes before any comparison, so the keys are read only once all writers are
        // done.
        for (auto& t : threads) t.join();
        for (auto const& k : keys) ASSERT_EQ(k, keys.front());
        auto onDisk = fileContent(dir / "key");
        ASSERT_EQ(std::string(keys.front().begin(), keys.front().end()), onDisk);
    }
}

}  // namespace
}  // namespace zorv::crypt
