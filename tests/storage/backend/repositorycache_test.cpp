/*
 * Checks which entry a full cache gives up: a successful lookup renews an entry's place, while an
 * insert under an id already present is refused and changes neither value nor order.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "storage/backend/repositorycache.h"

using zorv::UUID;
using Cache = zorv::detail::RepositoryCache<std::shared_ptr<int>>;

TEST(RepositoryCache, PresentIdKeepsValueAndPlace) {
    Cache cache(2);
    auto a = UUID::random(), b = UUID::random(), c = UUID::random();
    ASSERT_TRUE(cache.insert(a, std::make_shared<int>(1)));
    ASSERT_TRUE(cache.insert(b, std::make_shared<int>(2)));
    // Re-inserting a must not make it the most recently used one.
    EXPECT_FALSE(cache.insert(a, std::make_shared<int>(9)));
    ASSERT_TRUE(cache.insert(c, std::make_shared<int>(3)));
    // With room for two, c displaces a, still the oldest; had the refused insert renewed a, b
    // would be gone instead.
    EXPECT_FALSE(cache.get(a));
    ASSERT_TRUE(cache.get(b));
    EXPECT_EQ(**cache.get(b), 2);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(RepositoryCache, EvictsLeastRecentlyUsedCountingGets) {
    Cache cache(64);
    std::vector<UUID> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back(UUID::random());
        ASSERT_TRUE(cache.insert(ids.back(), std::make_shared<int>(i)));
    }
    // The oldest entry was used; the second oldest is now the one to go.
    ASSERT_TRUE(cache.get(ids[0]));
    ASSERT_TRUE(cache.insert(UUID::random(), std::make_shared<int>(64)));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.get(ids[0]));
    EXPECT_FALSE(cache.get(ids[1]));
    EXPECT_TRUE(cache.get(ids[2]));

    cache.erase(ids[2]);
    // Erasing an absent id must do nothing: the size drops once, from 64 to 63, and the failed
    // lookups add no entry.
    cache.erase(ids[2]);
    EXPECT_FALSE(cache.get(ids[2]));
    EXPECT_EQ(cache.size(), 63u);
}
