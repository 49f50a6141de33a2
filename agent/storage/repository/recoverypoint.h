// The in-memory records of recovery points and recovery chains, shared between the
// repository drivers and the engine's caches.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "common.pb.h"
#include "os/uuid.h"
#include "os/zallocator.h"

namespace zorv::proto::repository {
class RecoveryPoint;
}

// The stored part of a recovery point: what a point's metadata file holds.
struct RecoveryPointInfo {
    zorv::UUID id;
    zorv::UUID endpointId;
    google::protobuf::Timestamp createTime;
    zorv::proto::Attributes attributes;
    zorv::secure_string metaKey;
    std::string wrappedMetaKey;
};

class RecoveryPoint {
public:
    explicit RecoveryPoint(RecoveryPointInfo const& info);

    bool operator==(zorv::UUID const& id) const { return info.id == id; }
    bool operator<(RecoveryPoint const& other) const { return info.id < other.info.id; }

    bool isValid() const { return valid.load(); }
    void setIsValid(bool value) { valid.exchange(value); }

    void setKeys(zorv::secure_string const& metaKey, std::string const& wrappedMetaKey);

    // The wire form; keys, chain and validity stay out of it.
    zorv::proto::repository::RecoveryPoint toMessage() const;

    std::set<zorv::UUID> images;
    zorv::UUID chainId;
    RecoveryPointInfo info;
    std::atomic<bool> valid{false};
};

struct RecoveryChain {
    zorv::UUID id;
    std::vector<zorv::UUID> points;
};
