#include "os/timestamp.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <google/protobuf/timestamp.pb.h>

namespace zorv {

google::protobuf::Timestamp toTimestamp(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    google::protobuf::Timestamp ts;
    ts.set_seconds(ns / 1000000000);
    ts.set_nanos(static_cast<std::int32_t>(ns % 1000000000));
    return ts;
}

google::protobuf::Timestamp toTimestamp(boost::posix_time::ptime const& p) {
    static boost::posix_time::ptime const epoch(boost::gregorian::date(1970, 1, 1));
    boost::posix_time::time_duration since = p - epoch;
    google::protobuf::Timestamp ts;
    ts.set_seconds(since.total_seconds());
    auto micros = since.total_microseconds() - since.total_seconds() * 1000000;
    ts.set_nanos(static_cast<std::int32_t>(micros * 1000));
    return ts;
}

std::chrono::system_clock::time_point fromTimestamp(google::protobuf::Timestamp const& ts) {
    std::int64_t nanos = ts.nanos() / 1000000 * 1000000;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::nanoseconds(ts.seconds() * 1000000000 + nanos)));
}

int compareGRPCTimestamps(google::protobuf::Timestamp const& a,
                          google::protobuf::Timestamp const& b) {
    if (a.seconds() != b.seconds()) {
        return a.seconds() < b.seconds() ? 0 : 2;
    }
    if (a.nanos() != b.nanos()) {
        return a.nanos() < b.nanos() ? 0 : 2;
    }
    return 1;
}

google::protobuf::Timestamp grpcNow() {
    return toTimestamp(boost::posix_time::microsec_clock::universal_time());
}

} // namespace zorv
