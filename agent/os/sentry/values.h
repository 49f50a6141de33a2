// Owning wrappers over the crash-report client's reference-counted values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <crashreport.h>

namespace zorv::sentry {

// Holds one reference on a value handle and releases it on destruction.
class Value {
public:
    // Adopts the handle's reference.
    explicit Value(sentry_value_u raw) noexcept : m_value(raw) {}
    Value(Value const& other) noexcept : m_value(other.incref()) {}
    Value& operator=(Value const& other) noexcept;
    ~Value();

    // One more reference, for handing the value to the client, which takes one over.
    sentry_value_t incref() const noexcept;
    sentry_value_t raw() const noexcept { return m_value; }
    std::string json() const;

private:
    sentry_value_t m_value;
};

class Object : public Value {
public:
    Object();
    explicit Object(sentry_value_u raw) noexcept : Value(raw) {}
    explicit Object(std::map<std::string, std::string> const& members);

    void set(std::string const& key, Value const& value);
    void set(std::string const& key, std::string const& text);
};

class List : public Value {
public:
    List();
    void append(Value const& value);
};

class StackTrace : public Object {
public:
    // `ips` innermost first; the first `skip` addresses are left out.
    StackTrace(std::vector<void*> const& ips, std::uint32_t skip);
};

class Exception : public Object {
public:
    Exception(std::error_code const& code, StackTrace const& trace);
    Exception(std::string const& message, StackTrace const& trace);
};

}  // namespace zorv::sentry
