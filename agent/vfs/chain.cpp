/*
 * Builds one address space out of several files and answers reads from it. The constructor numbers
 * the files in list order and adds their extents to a map in which the higher number wins an
 * overlap. A read splits its range by that map and hands each part to the member that holds it.
 * The newest member supplies the name and the alignment, so both throw on an empty chain.
 */
#include "vfs/chain.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace vfs {

OrderedFile::OrderedFile(std::shared_ptr<detail::FileBase> impl, int64_t order)
    : file_(std::move(impl)), order_(order) {}

bool OrderedFile::operator<(OrderedFile const& other) const {
    // A file without an implementation sorts below one that has it, whatever their orders.
    if (!file_.impl() && other.file_.impl()) return true;
    return order_ < other.order_;
}

bool OrderedFile::operator==(OrderedFile const& other) const { return file_.impl() == other.file_.impl(); }

Chain::Chain(std::vector<File>&& files) {
    int64_t order = 0;
    for (auto& file : files) files_.emplace_back(file.impl(), order++);
    for (auto const& member : files_) {
        size_ = std::max(size_, member.file().size());
        for (auto const& range : member.file().extents()) extentMap_ += std::make_pair(range, member);
    }
    int64_t covered = 0;
    for (auto const& [range, member] : extentMap_) covered += boost::icl::length(range);
    size_ = std::max(size_, covered);
}

Chain::~Chain() = default;

OrderedFile const& Chain::newest() const {
    if (files_.empty()) throw std::runtime_error("Invalid chain");
    return files_.back();
}

bool Chain::isValid() const { return !files_.empty(); }

int Chain::read(int64_t offset, ReadSpan span) {
    // INT_MAX is a bound because the count is returned as an int. An empty chain has size_ 0, so
    // its reads return 0 instead of throwing.
    int64_t length = std::min<int64_t>({static_cast<int64_t>(span.size()), size_ - offset, INT_MAX});
    if (length <= 0 || offset < 0) return 0;
    // Zeroing comes first: the loop writes just the parts some member holds, and a gap would
    // otherwise keep the caller's old bytes.
    std::memset(span.data(), 0, static_cast<size_t>(length));
    for (auto const& [member, ranges] : gather(Interval(offset, offset + length), extentMap_)) {
        for (auto const& range : ranges) {
            // Every member is addressed in the chain's own space.
            member.file().read(range.lower(), span.subspan(static_cast<size_t>(range.lower() - offset),
                                                           static_cast<size_t>(boost::icl::length(range))));
        }
    }
    return static_cast<int>(length);
}

int Chain::alignment() const { return newest().file().alignment(); }

Extents Chain::extents() const {
    if (files_.empty()) throw std::runtime_error("Invalid chain");
    Extents result;
    for (auto const& [range, member] : extentMap_) result.add(range);
    return result;
}

std::string Chain::name() const { return newest().file().name(); }
int64_t Chain::size() const { return std::max<int64_t>(size_, 0); }
FileType Chain::type() const { return FileType::block; }

}  // namespace vfs
