// A read-only file layered over an ordered list of files that share one address space: a
// base and the deltas written on top of it. Where members overlap the newest (latest in the
// list) wins; bytes no member holds read as zeros.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/icl/interval_map.hpp>

#include "vfs/file.h"

namespace vfs {

class OrderedFile {
public:
    OrderedFile() = default;
    OrderedFile(std::shared_ptr<detail::FileBase> impl, int64_t order);

    File const& file() const { return file_; }
    int64_t order() const { return order_; }

    // Oldest first.
    bool operator<(OrderedFile const& other) const;
    // The same member; orders are not compared.
    bool operator==(OrderedFile const& other) const;

private:
    File file_;
    int64_t order_ = -1;
};

// Ranges map to the member that holds them; overlaps keep the greater (newer) member,
// neighbours of one member join, and ranges of the default value are not stored.
using ExtentMap = boost::icl::interval_map<int64_t, OrderedFile, boost::icl::partial_absorber, std::less,
                                           boost::icl::inplace_max, boost::icl::inter_section, Interval>;

// Splits a range by the value that holds each part of it.
template <typename Map>
std::map<typename Map::codomain_type, Extents> gather(Interval const& interval, Map const& map) {
    std::map<typename Map::codomain_type, Extents> result;
    auto range = map.equal_range(interval);
    for (auto it = range.first; it != range.second; ++it) {
        auto part = it->first & interval;
        if (!boost::icl::is_empty(part)) result[it->second].add(part);
    }
    return result;
}

class Chain : public detail::FileBase {
public:
    explicit Chain(std::vector<File>&& files);
    ~Chain() override;

    std::vector<OrderedFile> const& files() const { return files_; }
    ExtentMap const& extentMap() const { return extentMap_; }
    // The member with the highest order; "Invalid chain" on an empty chain.
    OrderedFile const& newest() const;

    bool isValid() const override;
    int read(int64_t offset, ReadSpan span) override;
    int alignment() const override;
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    std::vector<OrderedFile> files_;
    int64_t size_ = -1;
    ExtentMap extentMap_;
};

}  // namespace vfs
