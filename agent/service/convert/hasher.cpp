#include "service/convert/hasher.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "os/hex.h"

namespace convert {

std::string upperHex(std::string const& bytes) { return zorv::util::hex(bytes, true); }

Hasher::Hasher(int64_t size) : buffer_(static_cast<size_t>(size), '\0') {}

vfs::File Hasher::open(vfs::File&& file, std::string identity) {
    if (identity.empty()) identity = file.impl()->name();
    if (!states_.count(identity)) {
        State s;
        s.size = file.impl()->size();
        s.md5 = std::make_unique<MD5Hash>();
        s.name = file.impl()->name();
        s.file = file;
        states_.emplace(identity, std::move(s));
    }
    return vfs::File(std::make_shared<HashedFile>(shared_from_this(), std::move(file), std::move(identity)));
}

Hasher::State& Hasher::state(std::string const& identity) {
    auto it = states_.find(identity);
    if (it == states_.end()) throw std::runtime_error("can't load state for untracked file");
    return it->second;
}

void Hasher::feed(State& s, char const* data, int64_t length) {
    s.md5->update(gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(data), static_cast<size_t>(length)));
    s.hashedTo += length;
    if (s.hashedTo >= s.size) s.digest = s.md5->digest();
}

std::pair<int64_t, std::span<char const>> Hasher::load(std::string const& identity, vfs::File const& file,
                                                       int64_t offset, int64_t length) {
    State& s = state(identity);
    int64_t bufferSize = static_cast<int64_t>(buffer_.size());
    if (cached_ && cachedIdentity_ == identity && cachedOffset_ < offset + length && offset < cachedOffset_ + bufferSize)
        return {cachedOffset_, std::span<char const>(buffer_.data(), buffer_.size())};
    // The buffer no longer holds the old block; it is named only once this read has succeeded.
    cached_ = false;
    int64_t done = 0;
    int64_t want = std::min(bufferSize, std::max<int64_t>(0, s.size - offset));
    while (done < want) {
        int n = file.read(offset + done, std::span<char>(buffer_.data() + done, static_cast<size_t>(want - done)));
        if (n <= 0) break;
        done += n;
    }
    cachedIdentity_ = identity;
    cachedOffset_ = offset;
    cached_ = true;
    if (s.digest.empty()) {
        int64_t from = std::max(offset, s.hashedTo);
        int64_t to = std::min(offset + done, s.size);
        if (from < to && from == s.hashedTo) feed(s, buffer_.data() + (from - offset), to - from);
    }
    return {offset, std::span<char const>(buffer_.data(), buffer_.size())};
}

std::string Hasher::digest(vfs::File const& file) {
    if (auto const* hashed = dynamic_cast<HashedFile const*>(file.impl().get()))
        return digest(hashed->identity(), file);
    return digest(file.impl()->name(), file);
}

std::string Hasher::digest(std::string const& identity, vfs::File const& file) {
    State& s = state(identity);
    if (s.digest.empty()) {
        cached_ = false;
        if (s.size == 0) s.digest = s.md5->digest();
        while (s.digest.empty()) {
            int64_t want = std::min(static_cast<int64_t>(buffer_.size()), s.size - s.hashedTo);
            int n = file.read(s.hashedTo, std::span<char>(buffer_.data(), static_cast<size_t>(want)));
            if (n <= 0) throw std::runtime_error("short read while hashing " + file.impl()->name());
            feed(s, buffer_.data(), n);
        }
    }
    return s.digest;
}

std::map<std::string, std::string> Hasher::digests() {
    std::map<std::string, int> named;
    for (auto const& [identity, s] : states_) ++named[s.name];
    std::map<std::string, std::string> out;
    for (auto& [identity, s] : states_) {
        if (s.digest.empty()) {
            if (!s.file.isValid()) throw std::runtime_error("can't load state for untracked file");
            digest(identity, s.file);
        }
        out[named[s.name] > 1 ? identity : s.name] = s.digest;
    }
    return out;
}

HashedFile::HashedFile(std::shared_ptr<Hasher> hasher, vfs::File file, std::string identity)
    : hasher_(std::move(hasher)), file_(std::move(file)), identity_(std::move(identity)) {}

HashedFile::~HashedFile() = default;

int HashedFile::read(int64_t offset, vfs::ReadSpan span) {
    int64_t size = file_.impl()->size();
    if (offset >= size) return 0;
    int64_t length = std::min<int64_t>(static_cast<int64_t>(span.size()), size - offset);
    if (length <= 0) return 0;
    int64_t done = 0;
    while (done < length) {
        auto [at, block] = hasher_->load(identity_, file_, offset + done, length - done);
        int64_t from = offset + done - at;
        int64_t n = std::min<int64_t>(length - done, std::min<int64_t>(static_cast<int64_t>(block.size()), size - at) - from);
        if (n <= 0) break;
        std::memcpy(span.data() + done, block.data() + from, static_cast<size_t>(n));
        done += n;
    }
    return static_cast<int>(done);
}

vfs::ExtentReader HashedFile::reader(std::optional<vfs::Interval> interval) { return file_.reader(interval); }

std::string HashedFile::name() const { return file_.impl()->name(); }

int64_t HashedFile::size() const { return file_.impl()->size(); }

vfs::FileType HashedFile::type() const { return file_.impl()->type(); }

std::string HashedFile::digest() const { return hasher_->digest(identity_, file_); }

}  // namespace convert
