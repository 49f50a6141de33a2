// MD5 checksums of the image files a conversion reads, taken as a side effect of reading:
// reads that continue where hashing stopped extend the digest, the rest is read at the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "os/crypto/hasher.h"
#include "vfs/file.h"

namespace convert {

class Hasher : public std::enable_shared_from_this<Hasher> {
public:
    explicit Hasher(int64_t size);

    // Tracks the file once per identity (a local file's full path; the file's name when none
    // is given) and hands back a read-only file that reads through here. Files of one name in
    // different directories are different files.
    vfs::File open(vfs::File&& file, std::string identity = {});
    // A buffered block of the tracked file overlapping [offset, offset + length): its offset
    // and bytes.
    std::pair<int64_t, std::span<char const>> load(std::string const& identity, vfs::File const& file,
                                                   int64_t offset, int64_t length);
    // The 16-byte MD5 of the whole file (a file handed out by open, or one tracked under its name).
    std::string digest(vfs::File const& file);
    std::string digest(std::string const& identity, vfs::File const& file);
    // The digest of every tracked file by its name, reading what is left of each; files whose
    // names collide are listed by their identities instead.
    std::map<std::string, std::string> digests();

private:
    struct State {
        int64_t hashedTo = 0;
        int64_t size = 0;
        std::unique_ptr<MD5Hash> md5;
        std::string digest;
        // The name the result lists the file under.
        std::string name;
        // The file as first opened, for reading what was not read in order.
        vfs::File file;
    };
    State& state(std::string const& identity);
    void feed(State& state, char const* data, int64_t length);

    std::vector<char> buffer_;
    std::string cachedIdentity_;
    int64_t cachedOffset_ = 0;
    bool cached_ = false;
    std::map<std::string, State> states_;
};

class HashedFile : public vfs::detail::FileBase {
public:
    HashedFile(std::shared_ptr<Hasher> hasher, vfs::File file, std::string identity);
    ~HashedFile() override;

    int read(int64_t offset, vfs::ReadSpan span) override;
    vfs::ExtentReader reader(std::optional<vfs::Interval> interval) override;
    std::string name() const override;
    int64_t size() const override;
    vfs::FileType type() const override;

    std::string digest() const;
    std::string const& identity() const { return identity_; }

private:
    std::shared_ptr<Hasher> hasher_;
    vfs::File file_;
    std::string identity_;
};

// Upper-case hexadecimal text of raw bytes.
std::string upperHex(std::string const& bytes);

}  // namespace convert
