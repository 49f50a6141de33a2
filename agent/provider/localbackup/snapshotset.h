#pragma once

// The volumes of one local backup, frozen together by the snapshot driver under one random
// set id and released together. One process-wide lock keeps the add-and-freeze sequences of
// concurrent backups apart.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/localbackup/vsnap_linux.h"

namespace zorv {

class SnapshotSet : public VSnap {
public:
    enum class Method : std::uint32_t {
        None = 0,
        VSnapApi = 1,
        VssZorvProvider = 2,
        VssDefaultProvider = 3,
    };

    struct VolumeParams {
        std::string volume;
        std::string cow;
    };

    struct SnapParams {};

    SnapshotSet() = default;
    ~SnapshotSet();
    SnapshotSet(SnapshotSet const&) = delete;
    SnapshotSet& operator=(SnapshotSet const&) = delete;

    void addVolume(VolumeParams const& params);
    ex::expected<void> snap(Method method, SnapParams const& params);
    ex::expected<void> unsnap();
    ex::expected<std::string> getSnapshotName(std::string const& volume) const;
    ex::expected<UUID> getSnapshotSetId() const;

    // The driver interface for the change-tracking requests.
    VSnap& driver() { return *this; }
    std::vector<VolumeParams> const& volumes() const { return m_volumes; }

    Method method = Method::None;

private:
    std::vector<VolumeParams> m_volumes;
    UUID m_setId;
    static std::mutex m_snapLock;
};

std::string to_string(SnapshotSet::Method method);

}  // namespace zorv
