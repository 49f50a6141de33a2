// Turning the exception in flight into an Error at the boundaries where exceptions must stop.

#include <filesystem>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/common.h>

#include "os/errors/error.h"
#include "os/interruptible.h"

namespace zorv {

// Call it only while an exception is being handled, since a bare throw with none in flight ends in
// std::terminate. The handlers run from derived to base: filesystem_error before system_error, and
// both before std::exception, which would otherwise take them and lose their codes.
std::pair<Error, std::string> actualLippincott(std::string const& message,
                                               Details const& details) {
    // With the message "Sync failed" the log reads "Sync failed - std::exception caught"; with an
    // empty one, only the suffix.
    auto logMessage = [&](char const* suffix) {
        return message.empty() ? std::string(suffix) : message + " - " + suffix;
    };
    auto withDetails = [&](Error e, char const* suffix) {
        e.details() += details;
        return std::pair<Error, std::string>(std::move(e), logMessage(suffix));
    };
    auto const sev = proto::Error::SEV_ERROR;
    try {
        throw;
    } catch (Error const& e) {
        // Sliced on purpose: the result is a plain Error with the general retry rule.
        return {Error(e), message};
    } catch (std::filesystem::filesystem_error const& e) {
        return withDetails(Error(e, sev, ZORV_HERE), "std::filesystem_error caught");
    } catch (boost::system::system_error const& e) {
        // Rebuilt as a std::system_error so that the code and its category are kept; as a mere
        // std::exception it would end up as UNKNOWN.
        std::system_error const converted(std::error_code(e.code()), e.what());
        return withDetails(Error(converted, sev, ZORV_HERE), "boost::system::system_error caught");
    } catch (std::system_error const& e) {
        return withDetails(Error(e, sev, ZORV_HERE), "std::system_error caught");
    } catch (google::protobuf::FatalException const& e) {
        // Protobuf reports where its own check failed, which tells more than the position of this
        // handler.
        source_location const where{e.filename(), "", static_cast<std::uint32_t>(e.line())};
        return withDetails(Error(proto::make_error_code(proto::errc::UNKNOWN), e.what(), sev, where),
                           "google::protobuf::FatalException caught");
    } catch (std::exception const& e) {
        return withDetails(Error(proto::make_error_code(proto::errc::UNKNOWN), e.what(), sev, ZORV_HERE),
                           "std::exception caught");
    } catch (Interruptible::Exception const&) {
        // Cancellation is not a failure: it travels on to whoever installed the Interruptible.
        throw;
    } catch (...) {
        return withDetails(Error(proto::make_error_code(proto::errc::UNKNOWN), "", sev, ZORV_HERE),
                           "unknown exception caught");
    }
}

Error lippincott(NoLog, std::string const& message, Details const& details) {
    return actualLippincott(message, details).first;
}

Error lippincott(NoPost, std::string const& message, Details const& details) {
    auto [error, logMessage] = actualLippincott(message, details);
    error.log(NoPost{}, logMessage);
    return error;
}

// The inner call has already logged the error, so posting comes second. Only SEV_ERROR is posted:
// a failure lowered to a warning, such as a retryable gRPC status, is logged and goes no further.
Error lippincott(std::string const& message, Details const& details) {
    Error error = lippincott(NoPost{}, message, details);
    // There may be no poster installed, hence the test before the call.
    auto poster = errorPoster();
    if (poster && error.severity() == proto::Error::SEV_ERROR) poster(error);
    return error;
}

} // namespace zorv
