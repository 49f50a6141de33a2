// Outcomes of the storage service's calls, in the service's own status codes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace gcs {

// Numbered as the service's own status codes, and the values matter beyond this enum: a traced
// call prints the number, so a missing object shows up as "status 5".
enum class StatusCode : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kAborted = 10,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kDataLoss = 15,
    kUnauthenticated = 16,
};

// A default-constructed Status is success, which is why functions returning Status end with
// `return {}`.
class Status {
public:
    Status() = default;
    Status(StatusCode code, std::string message, long httpStatus = 0)
        : code_(code), message_(std::move(message)), httpStatus_(httpStatus) {}
    bool ok() const { return code_ == StatusCode::kOk; }
    StatusCode code() const { return code_; }
    std::string const& message() const { return message_; }
    // The HTTP status of the answer, 0 when none came.
    long httpStatus() const { return httpStatus_; }

private:
    StatusCode code_ = StatusCode::kOk;
    std::string message_;
    long httpStatus_ = 0;
};

// The code the service's HTTP status stands for.
StatusCode codeForHttpStatus(long status);

class StatusException : public std::runtime_error {
public:
    // The base class is initialised before status_, so the message is copied out before the move
    // empties the parameter.
    explicit StatusException(Status status) : std::runtime_error(status.message()), status_(std::move(status)) {}
    Status const& status() const { return status_; }

private:
    Status status_;
};

[[noreturn]] inline void ThrowStatus(Status status) { throw StatusException(std::move(status)); }

// Holds either a value or a non-OK status. Both constructors are implicit, so a function can
// return a T or a Status directly.
template <typename T>
class StatusOr {
public:
    StatusOr(T value) : value_(std::move(value)) {}
    StatusOr(Status status) : status_(std::move(status)) {
        // An OK status without a value would break that rule, so it is replaced by kUnknown.
        if (status_.ok()) status_ = Status(StatusCode::kUnknown, "StatusOr without a value");
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    Status const& status() const { return status_; }
    // Access without a value throws StatusException carrying a copy of the status; operator* and
    // operator-> go through here and throw likewise.
    T& value() {
        if (!value_) ThrowStatus(status_);
        return *value_;
    }
    T const& value() const {
        if (!value_) ThrowStatus(status_);
        return *value_;
    }
    T& operator*() { return value(); }
    T const& operator*() const { return value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

private:
    Status status_;
    std::optional<T> value_;
};

}  // namespace gcs
