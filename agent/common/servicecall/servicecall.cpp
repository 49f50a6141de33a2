#include "common/servicecall/servicecall.h"

#include <sys/prctl.h>

#include <regex>

#include <boost/core/demangle.hpp>

#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"

namespace zorv::detail {

void deriveServiceCallNames(ServiceCallNames& names, std::type_info const& handler) {
    std::lock_guard lock(names.mut);
    if (!names.serviceName.empty()) return;
    static std::regex const a("^(\\w+)::(\\w+)");
    static std::regex const b("^JobService<(\\w+), (\\w+::)+\\w+>::(\\w+)");
    std::string const text = boost::core::demangle(handler.name());
    std::smatch m;
    if (std::regex_search(text, m, a)) {
        names.tn = m[1].str().substr(0, 9) + m[2].str().substr(0, 6);
        names.serviceName = m[0].str();
    } else if (std::regex_search(text, m, b)) {
        names.tn = m[1].str().substr(0, 9) + m[3].str().substr(0, 6);
        names.serviceName = m[0].str();
    } else {
        names.serviceName = text;
    }
}

void announceServiceCall(grpc::ServerContext const* context, ServiceCallNames const& names) {
    static grpc::string_ref const na("N/A");
    auto const& metadata = context->client_metadata();
    auto const snid = lookup(metadata, "x-zorv-snid").value_or(na);
    auto const realIp = lookup(metadata, "x-real-ip").value_or(na);
    if (log::willLog(7)) {
        log::impl(7, false, "Incoming RPC", "service", names.serviceName, "service_node_id",
                  std::string(snid.data(), snid.size()), "real_ip",
                  std::string(realIp.data(), realIp.size()));
    }
    if (!names.tn.empty()) ::prctl(PR_SET_NAME, names.tn.c_str(), 0, 0, 0);
}

namespace {

// "vfs::Service::Read": a namespaced service's name stops at its class,
// so the method comes from the location where the name lacks it.
std::string callName(std::string const& serviceName, source_location const& location) {
    std::string const method = location.function ? location.function : "";
    if (method.empty()) return serviceName;
    if (serviceName.empty()) return method;
    std::string const tail = "::" + method;
    bool const named = serviceName.size() >= tail.size() &&
                       serviceName.compare(serviceName.size() - tail.size(), tail.size(), tail) == 0;
    return named ? serviceName : serviceName + tail;
}

} // namespace

grpc::Status serviceCallFailed(std::string const& serviceName, Details const& details, source_location const& location) {
    auto const call = callName(serviceName, location);
    std::string const message = call.empty() ? std::string("gRPC call failed") : "gRPC call " + call + " failed";
    // A caller refused has had its one line (summed up over repeats): a line with a backtrace
    // for each refusal would let any caller fill the journal.
    bool refusal = false;
    try {
        throw;
    } catch (Error const& e) {
        refusal = e.code() == proto::make_error_code(proto::errors::UNAUTHORIZED_REQUEST);
    } catch (...) {
    }
    Error error = refusal ? lippincott(NoLog{}, message, Details()) : lippincott(message, Details());
    error.setLocation(location);
    error.details() += details;
    return static_cast<grpc::Status>(error);
}

} // namespace zorv::detail
