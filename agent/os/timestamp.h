#pragma once

// Conversions between protobuf time stamps and the clocks.

#include <chrono>

namespace google::protobuf {
class Timestamp;
}

namespace boost::posix_time {
class ptime;
}

namespace zorv {

// seconds = t / 1e9, nanos = t % 1e9, truncating toward zero.
google::protobuf::Timestamp toTimestamp(std::chrono::system_clock::time_point t);
google::protobuf::Timestamp toTimestamp(boost::posix_time::ptime const& p);
// Keeps whole milliseconds of nanos.
std::chrono::system_clock::time_point fromTimestamp(google::protobuf::Timestamp const& ts);
// 0 when a is earlier than b, 1 when equal, 2 when later.
int compareGRPCTimestamps(google::protobuf::Timestamp const& a,
                          google::protobuf::Timestamp const& b);
// The current UTC time to the microsecond.
google::protobuf::Timestamp grpcNow();

} // namespace zorv
