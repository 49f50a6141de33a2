#pragma once

// A small least-recently-used map from ids to shared records (recovery points, chains). It
// takes no lock: its owner guards it.

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "os/uuid.h"

namespace zorv::detail {

template <typename T>
class RepositoryCache {
public:
    explicit RepositoryCache(std::uint64_t capacity) : capacity(capacity) {}

    // A hit counts as use.
    std::optional<T> get(UUID const& id) {
        auto it = entries.find(id);
        if (it == entries.end()) return std::nullopt;
        order.splice(order.begin(), order, it->second.second);
        return it->second.first;
    }

    // A present id keeps its value and its place; a full cache first evicts the least
    // recently used entry.
    bool insert(UUID const& id, T const& value) {
        if (entries.count(id)) return false;
        if (entries.size() >= capacity && !order.empty()) {
            entries.erase(order.back());
            order.pop_back();
        }
        order.push_front(id);
        try {
            entries.emplace(id, std::make_pair(value, order.begin()));
        } catch (...) {
            order.pop_front();
            throw;
        }
        return true;
    }

    // Removing an absent id does nothing.
    void erase(UUID const& id) {
        auto it = entries.find(id);
        if (it == entries.end()) return;
        order.erase(it->second.second);
        entries.erase(it);
    }

    void clear() {
        entries.clear();
        order.clear();
    }

    std::size_t size() const { return entries.size(); }

private:
    std::unordered_map<UUID, std::pair<T, std::list<UUID>::iterator>> entries;
    std::list<UUID> order;
    std::uint64_t capacity;
};

} // namespace zorv::detail
