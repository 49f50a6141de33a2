/*
 * Runs the four hashers through one table of known digests by way of the Hasher interface. A
 * hasher collects data over update calls, and digest both returns the result and starts afresh, so
 * one object can serve for many messages.
 */
#include <memory>

#include "crypto_test_util.h"
#include "os/crypto/hasher.h"

namespace {

using zorv::test::tohex;

gsl::span<gsl::byte const> bytes(std::string const& s) { return gsl::as_bytes(gsl::make_span(s)); }

// make is a plain function pointer, which the captureless lambdas in the table convert to; each
// call yields a new hasher owned by the caller.
struct Known {
    char const* name;
    std::unique_ptr<Hasher> (*make)();
    char const* empty;
    char const* abc;
};

Known const kKnown[] = {
    {"XXH64", [] { return std::unique_ptr<Hasher>(new XXHash); }, "99e9d85137db46ef", "990977adf52cbc44"},
    {"SHA-1", [] { return std::unique_ptr<Hasher>(new SHA1Hash); }, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-256", [] { return std::unique_ptr<Hasher>(new SHA256Hash); },
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"MD5", [] { return std::unique_ptr<Hasher>(new MD5Hash); }, "d41d8cd98f00b204e9800998ecf8427e",
     "900150983cd24fb0d6963f7d28e17f72"},
};

TEST(Hashers, KnownDigestsAndReuse) {
    for (auto const& k : kKnown) {
        auto h = k.make();
        EXPECT_EQ(tohex(h->digest()), k.empty) << k.name;
        // digest resets: a second call without data is the empty digest again.
        EXPECT_EQ(tohex(h->digest()), k.empty) << k.name;
        h->update(bytes("abc"));
        EXPECT_EQ(tohex(h->digest()), k.abc) << k.name;
        // Data that was added but never digested must be gone after reset, or the next digest
        // would cover "junkabc".
        h->update(bytes("junk"));
        h->reset();
        h->update(bytes("abc"));
        EXPECT_EQ(tohex(h->digest()), k.abc) << k.name;
    }
}

TEST(Hashers, PiecesGiveTheSameDigest) {
    std::string text = zorv::test::makeBlock(zorv::test::Shape::Random, 10007);
    for (auto const& k : kKnown) {
        auto whole = k.make();
        whole->update(bytes(text));
        auto expected = whole->digest();
        auto pieces = k.make();
        std::size_t at = 0, step = 1;
        while (at < text.size()) {
            std::size_t n = std::min(step, text.size() - at);
            pieces->update(bytes(text).subspan(at, n));
            at += n;
            // Steps run 1, 4, 13, 40 and so on, so pieces start at uneven offsets and cross the
            // hash's internal block borders; the ninth is cut to the 5091 bytes left.
            step = step * 3 + 1;
        }
        // An empty update must leave the state alone.
        pieces->update({});
        EXPECT_EQ(pieces->digest(), expected) << k.name;
    }
}

}  // namespace
