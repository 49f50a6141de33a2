#include "os/uuid.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "errors.pb.h"
#include "os/errors/error.h"

using zorv::UUID;

namespace {

zorv::proto::UUID message(std::string const& value) {
    zorv::proto::UUID m;
    m.set_value(value);
    return m;
}

TEST(UUID, AcceptedShapes) {
    std::string const canonical = "01234567-89ab-cdef-0123-456789abcdef";
    for (std::string text : {"01234567-89ab-cdef-0123-456789abcdef", "0123456789ABCDEF0123456789abcdef",
                             "{0123456789ABCDEF0123456789abcdef}",
                             "{01234567-89AB-cdef-0123-456789abcdef}"}) {
        EXPECT_TRUE(UUID::isValid(text)) << text;
        EXPECT_EQ(zorv::to_string(UUID(text)), canonical) << text;
    }
}

TEST(UUID, RejectedShapesThrowWithTheText) {
    for (std::string text : {"", "01234567-89ab-cdef0123-456789abcdef",
                             "0123456789abcdef-0123-456789abcdef0",
                             "01234567-89ab-cdef-0123-456789abcdef\n",
                             " 01234567-89ab-cdef-0123-456789abcdef",
                             "{01234567-89ab-cdef-0123-456789abcdef",
                             "01234567-89ab-cdef-0123-456789abcdef}",
                             "01234567-89ab-cdef-0123-456789abcdeg",
                             "01234567-89ab-cdef-0123-456789abcde",
                             "01234567-89ab-cdef-0123-456789abcdef0"}) {
        EXPECT_FALSE(UUID::isValid(text)) << text;
        try {
            UUID id(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::INVALID_UUID_CONVERSION));
            EXPECT_STREQ(e.what(), "");
            EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_ERROR);
            EXPECT_EQ(e.details().at("source"), text);
        }
    }
    EXPECT_FALSE(UUID::isValid(std::string(31, '0')));
}

TEST(UUID, NilAndProtobufForms) {
    EXPECT_EQ(UUID(), UUID::null);
    EXPECT_EQ(UUID(zorv::proto::UUID()), UUID::null);
    EXPECT_EQ(zorv::to_string(zorv::proto::UUID()), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(zorv::to_string(message("{0123456789ABCDEF0123456789ABCDEF}")),
              "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_THROW(zorv::to_string(message("nope")), zorv::Error);

    UUID id = UUID::random();
    zorv::proto::UUID m = id;
    EXPECT_EQ(m.value(), zorv::to_string(id));
    EXPECT_EQ(UUID(m), id);

    EXPECT_TRUE(message("0123456789ABCDEF0123456789ABCDEF") ==
                message("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_FALSE(message("01234567-89ab-cdef-0123-456789abcdef") == message(""));
    EXPECT_THROW((void)(message("01234567-89ab-cdef-0123-456789abcdef") == message("x")), zorv::Error);
}

TEST(UUID, RandomIsVersion4AndUniqueAcrossThreads) {
    std::set<UUID> seen;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::vector<UUID> mine;
            for (int i = 0; i < 2000; ++i) mine.push_back(UUID::random());
            std::lock_guard lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 16000u);
    for (UUID const& id : seen) {
        std::string text = zorv::to_string(id);
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
}

TEST(UUID, NamedMatchesRfc4122Vectors) {
    UUID const dns("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    UUID const url("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    // The same values as Python's uuid.uuid5.
    EXPECT_EQ(zorv::to_string(UUID::named(dns, "www.example.com")),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    EXPECT_EQ(zorv::to_string(UUID::named(dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_EQ(zorv::to_string(UUID::named(url, "http://www.example.com/")),
              "fcde3c85-2270-590f-9e7c-ee003d65e0e2");
    EXPECT_EQ(UUID::named(dns, ""), UUID::named(dns, ""));
    EXPECT_EQ(zorv::to_string(UUID::named(dns, ""))[14], '5');
    EXPECT_NE(UUID::named(dns, "a"), UUID::named(dns, "A"));
}

TEST(UUID, OrderAndHashFollowTheBytes) {
    std::vector<std::string> texts = {"00000000-0000-0000-0000-000000000001",
                                      "0000000f-0000-0000-0000-000000000000",
                                      "80000000-0000-0000-0000-000000000000",
                                      "ff000000-0000-0000-0000-000000000000"};
    for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_LT(UUID(texts[i - 1]), UUID(texts[i]));
    std::unordered_set<UUID> set;
    for (auto const& t : texts) set.insert(UUID(t));
    EXPECT_EQ(set.count(UUID(texts[2])), 1u);
    // Boost's hash-range combination over the bytes.
    std::uint64_t seed = 0;
    UUID const third(texts[2]);
    for (std::uint8_t b : third.bytes()) seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    EXPECT_EQ(std::hash<UUID>()(third), seed);
}

TEST(UUID, StreamOutputHonoursFormatting) {
    UUID id("01234567-89ab-cdef-0123-456789abcdef");
    std::ostringstream os;
    os << std::setw(40) << std::left << std::setfill('*') << id << "|";
    os << std::setw(40) << std::right << id << "|";
    os << std::uppercase << id << "|" << std::nouppercase << std::setw(10) << 7;
    EXPECT_EQ(os.str(),
              "01234567-89ab-cdef-0123-456789abcdef****|"
              "****01234567-89ab-cdef-0123-456789abcdef|"
              "01234567-89AB-CDEF-0123-456789ABCDEF|*********7");
}

TEST(UUID, StreamInput) {
    UUID id;
    std::istringstream ok("  01234567-89AB-cdef-0123-456789abcdef tail");
    ok >> id;
    EXPECT_TRUE(ok);
    EXPECT_EQ(zorv::to_string(id), "01234567-89ab-cdef-0123-456789abcdef");
    std::string rest;
    ok >> rest;
    EXPECT_EQ(rest, "tail");

    UUID const before = UUID::random();
    for (std::string bad : {"0123456789abcdef0123456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}",
                            "01234567-89ab-cdef-0123-456789abcd"}) {
        UUID kept = before;
        std::istringstream in(bad);
        in >> kept;
        EXPECT_TRUE(in.fail()) << bad;
        EXPECT_EQ(kept, before) << bad;
    }
}

TEST(UUID, JsonForm) {
    UUID id = UUID::random();
    nlohmann::json j = id;
    EXPECT_EQ(j, zorv::to_string(id));
    EXPECT_EQ(j.get<UUID>(), id);
    EXPECT_EQ(nlohmann::json("not a uuid").get<UUID>(), UUID::null);
    try {
        (void)nlohmann::json(5).get<UUID>();
        ADD_FAILURE();
    } catch (nlohmann::json::type_error const& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
    }
    EXPECT_THROW((void)nlohmann::json(nullptr).get<UUID>(), nlohmann::json::type_error);
}

TEST(Win32UUID, GuidLayout) {
    unsigned char raw[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    UUID id = UUID::fromSystem(raw);
    zorv::win32::UUID guid(id);
    zorv::win32::UUID::Bytes expected = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(guid.bytes(), expected);
    EXPECT_EQ(UUID(guid), id);
    EXPECT_TRUE(guid == id);
    EXPECT_EQ(zorv::win32::to_string(guid), zorv::to_string(id));
    zorv::proto::UUID m = guid;
    EXPECT_EQ(m.value(), zorv::to_string(id));
    EXPECT_EQ(zorv::win32::UUID(m), guid);
    EXPECT_EQ(zorv::win32::UUID(zorv::to_string(id)), guid);
    std::ostringstream os;
    os << guid;
    EXPECT_EQ(os.str(), zorv::to_string(id));
    EXPECT_THROW(zorv::win32::UUID(std::string("bad")), zorv::Error);
}

} // namespace
