#include "os/timestamp.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <google/protobuf/timestamp.pb.h>

using namespace std::chrono;

namespace {
google::protobuf::Timestamp stamp(std::int64_t seconds, std::int32_t nanos) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(seconds);
    ts.set_nanos(nanos);
    return ts;
}
} // namespace

TEST(Timestamp, FromSystemClock) {
    auto ts = zorv::toTimestamp(system_clock::time_point(milliseconds(1500)));
    EXPECT_EQ(ts.seconds(), 1);
    EXPECT_EQ(ts.nanos(), 500000000);
}

TEST(Timestamp, FromPtimeKeepsMicroseconds) {
    namespace pt = boost::posix_time;
    pt::ptime p(boost::gregorian::date(2021, 3, 4), pt::hours(5) + pt::microseconds(123456));
    auto ts = zorv::toTimestamp(p);
    EXPECT_EQ(ts.seconds(), 1614834000);
    EXPECT_EQ(ts.nanos(), 123456000);
}

TEST(Timestamp, ToSystemClockKeepsMilliseconds) {
    auto t = zorv::fromTimestamp(stamp(10, 123456789));
    EXPECT_EQ(duration_cast<nanoseconds>(t.time_since_epoch()).count(), 10123000000);
}

TEST(Timestamp, Compare) {
    EXPECT_EQ(zorv::compareGRPCTimestamps(stamp(5, 1), stamp(5, 2)), 0);
    EXPECT_EQ(zorv::compareGRPCTimestamps(stamp(5, 2), stamp(5, 2)), 1);
    EXPECT_EQ(zorv::compareGRPCTimestamps(stamp(6, 0), stamp(5, 999999999)), 2);
    EXPECT_EQ(zorv::compareGRPCTimestamps(stamp(4, 999999999), stamp(5, 0)), 0);
}

TEST(Timestamp, NowIsTheWallClock) {
    auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto now = zorv::grpcNow();
    auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now.seconds(), before);
    EXPECT_LE(now.seconds(), after);
    EXPECT_EQ(now.nanos() % 1000, 0);
}
