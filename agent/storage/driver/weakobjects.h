// Object numbers that a consolidation took over from older deltas by copying their index
// entries: while such a delta's removal runs, its files under these numbers must stay.
// Kept in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/icl/interval_set.hpp>

#include "os/uuid.h"

namespace zorv::storage {

class WeakObjects {
public:
    // A delta: its image id and parent id.
    using Delta = std::pair<UUID, UUID>;

    // Drops the transfers of a consolidation that was never committed.
    void reset();
    void pendingTransfer(Delta const& delta, std::int64_t object);
    // Makes every pending transfer count; pending ones stay until the next reset.
    void commitTransfers();
    bool isTransferred(Delta const& delta, std::int64_t object) const;
    void erase(Delta const& delta);

private:
    using Set = boost::icl::interval_set<std::int64_t>;
    mutable std::mutex m_mutex;
    std::map<Delta, Set> m_pending;
    std::map<Delta, Set> m_transferred;
};

}  // namespace zorv::storage
