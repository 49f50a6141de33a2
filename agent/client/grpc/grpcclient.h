#pragma once

// The base of every gRPC client: stub, channel and short name, a per-call context with a
// knob-tuned deadline and identity metadata, and a timed blocking unary call that returns an
// expected result instead of a status. Include only where gRPC is used.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"

namespace zorv::proto {

template <typename Method>
struct ServiceMethodTraits;

template <typename Stub, typename Request, typename Response>
struct ServiceMethodTraits<grpc::Status (Stub::*)(grpc::ClientContext*, Request const&, Response*)> {
    using RequestType = Request;
    using ResponseType = Response;
};

namespace detail {
// "zorv.proto.repository.Repository" gives "repository".
inline std::string shortServiceName(std::string const& fullName) {
    static std::regex const pattern(R"(zorv\.proto\.(\w+)\.(\w+))");
    std::smatch match;
    if (std::regex_search(fullName, match, pattern)) return match[1].str();
    if (fullName == "zave.proto.Vuro") return "zave";
    return "unknown";
}

template <typename Duration>
constexpr char const* unitWord() {
    if constexpr (std::is_same_v<Duration, std::chrono::hours>) return "hours";
    else if constexpr (std::is_same_v<Duration, std::chrono::minutes>) return "minutes";
    else {
        static_assert(std::is_same_v<Duration, std::chrono::seconds>,
                      "client timeouts are counted in seconds, minutes or hours");
        return "seconds";
    }
}

// No request filler: the request stays empty.
struct NoFill {};
} // namespace detail

// The answers that the calls of this thread expect while one lives: a caller that asks to learn
// something (is the point there yet?) and handles the answer has a failure with one of these
// codes logged as an info line without a backtrace, not as a failed call. Scopes nest; every
// live one counts. Calls made outside any scope log as ever.
class ExpectedAnswers {
public:
    explicit ExpectedAnswers(std::initializer_list<errc> codes) : m_codes(codes), m_outer(s_current) {
        s_current = this;
    }
    ~ExpectedAnswers() { s_current = m_outer; }
    ExpectedAnswers(ExpectedAnswers const&) = delete;
    ExpectedAnswers& operator=(ExpectedAnswers const&) = delete;

    static bool expected(std::error_code const& code) {
        for (auto const* scope = s_current; scope; scope = scope->m_outer)
            for (auto const c : scope->m_codes)
                if (code == make_error_code(c)) return true;
        return false;
    }

private:
    std::vector<errc> m_codes;
    ExpectedAnswers const* m_outer;
    static inline thread_local ExpectedAnswers const* s_current = nullptr;
};

template <typename Client>
class GRPCClient {
public:
    explicit GRPCClient(std::shared_ptr<grpc::ChannelInterface> channel_)
        : stub(Client::NewStub(channel_)),
          channel(std::move(channel_)),
          shortName(detail::shortServiceName(Client::service_full_name())) {}

protected:
    template <typename Duration>
    std::unique_ptr<grpc::ClientContext> makeContext(std::string const& name, Duration timeout) {
        auto* config = StartupConfig::instance();
        auto key = fmt::format("{}_{}_{}", shortName, name, detail::unitWord<Duration>());
        auto description = fmt::format("{} service timeout", Client::service_full_name());
        long value = config->valueFromConfigKnobKey<long>(config->clientTimeouts, key,
                                                          static_cast<long>(timeout.count()),
                                                          description);
        auto context = std::make_unique<grpc::ClientContext>();
        // A default of zero means no deadline, whatever the knob says.
        if (timeout.count() != 0)
            context->set_deadline(std::chrono::system_clock::now() + Duration(value));
        context->AddMetadata("x-zorv-snid", to_string(config->serviceNodeId));
        if (auto realIP = config->realIPAddress.get(); !realIP.empty())
            context->AddMetadata("x-real-ip", realIP);
        return context;
    }

    template <typename Method, typename Duration, typename Filler = detail::NoFill>
    ex::expected<typename ServiceMethodTraits<Method>::ResponseType> clientCall(
        Method method, char const* name, Duration timeout, Filler&& filler = {},
        source_location where = source_location::current()) {
        auto context = makeContext(name, timeout);
        return clientCallImpl(method, std::optional<std::string>(name), context,
                              std::forward<Filler>(filler), where);
    }

    template <typename Method, typename Filler = detail::NoFill>
    ex::expected<typename ServiceMethodTraits<Method>::ResponseType> clientCallImpl(
        Method method, std::optional<std::string> const& name,
        std::unique_ptr<grpc::ClientContext>& context, Filler&& filler = {},
        source_location where = source_location::current()) {
        using Request = typename ServiceMethodTraits<Method>::RequestType;
        using Response = typename ServiceMethodTraits<Method>::ResponseType;
        Request request;
        using F = std::decay_t<Filler>;
        if constexpr (std::is_invocable_v<F&, Request&>) filler(request);
        else if constexpr (std::is_convertible_v<F const&, Request const&>) request = filler;
        else static_assert(std::is_same_v<F, detail::NoFill>, "a request or a request filler");

        Response response;
        auto start = std::chrono::system_clock::now();
        InProcessCallPass pass(channel.get());
        if (pass.refused()) return InProcessCallPass::refusal();
        grpc::Status status = ((*stub).*method)(context.get(), request, &response);
        auto elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start);

        auto methodName = boost::core::demangle(typeid(Method).name());
        auto const& callName = name ? *name : methodName;
        log::impl(8, false, "Time taken for gRPC call", "service", shortName, "name", callName,
                  "seconds", fmt::format("{:.3f}", elapsed.count()));
        if (status.ok()) return response;

        zorv::Error error(status, *context, where);
        error.details().serviceName(shortName);
        error.details()["name"] = callName;
        error.details()["method"] = methodName;
        if (ExpectedAnswers::expected(error.code())) {
            log::impl(6, false, "gRPC call answered as its caller expects", "service", shortName, "name", callName,
                      "code", error.code().message(), "message", error.what());
            return error;
        }
        error.log("");
        return error;
    }

    std::unique_ptr<typename Client::Stub> stub;
    std::shared_ptr<grpc::ChannelInterface> channel;
    std::string shortName;
};

} // namespace zorv::proto
