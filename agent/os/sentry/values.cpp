/*
 * Keeps the reference counts right for handles into the client's value tree. A wrapper owns one
 * reference, and set() and append() give the container a further one, so wrapper and container can
 * go in either order. Traces and exceptions are objects built on the same rule.
 */
#include "os/sentry/values.h"

namespace zorv::sentry {

Value& Value::operator=(Value const& other) noexcept {
    // Take the new reference first, so assigning a value to itself keeps it alive.
    sentry_value_t next = other.incref();
    sentry_value_decref(m_value);
    m_value = next;
    return *this;
}

Value::~Value() { sentry_value_decref(m_value); }

sentry_value_t Value::incref() const noexcept {
    sentry_value_incref(m_value);
    return m_value;
}

std::string Value::json() const {
    // The client allocates this text, so it is copied and then released with sentry_free, not
    // free(); null becomes "".
    char* text = sentry_value_to_json(m_value);
    std::string result = text ? text : "";
    sentry_free(text);
    return result;
}

Object::Object() : Value(sentry_value_new_object()) {}

// Delegating to Object() first means the destructor still releases the handle if a later set()
// throws.
Object::Object(std::map<std::string, std::string> const& members) : Object() {
    for (auto const& [key, text] : members) set(key, text);
}

void Object::set(std::string const& key, Value const& value) {
    sentry_value_set_by_key(raw(), key.c_str(), value.incref());
}

void Object::set(std::string const& key, std::string const& text) {
    // The new string's only reference goes straight to the object, so no incref() here; text ends
    // at its first NUL.
    sentry_value_set_by_key(raw(), key.c_str(), sentry_value_new_string(text.c_str()));
}

List::List() : Value(sentry_value_new_list()) {}

void List::append(Value const& value) { sentry_value_append(raw(), value.incref()); }

namespace {

sentry_value_t newStackTrace(void* const* ips, std::size_t count, std::uint32_t skip) {
    // A skip beyond the end would read outside the addresses; it leaves an empty trace instead.
    std::size_t from = skip < count ? skip : count;
    // Of 5 addresses, skip 2 passes the last 3; skip 9 is cut to 5 and passes a length of 0.
    return sentry_value_new_stacktrace(const_cast<void**>(ips) + from, count - from);
}

}  // namespace

StackTrace::StackTrace(std::vector<void*> const& ips, std::uint32_t skip)
    : Object(newStackTrace(ips.data(), ips.size(), skip)) {}

// The category's name becomes the exception's type and the code's message its value; the trace is
// shared, not copied.
Exception::Exception(std::error_code const& code, StackTrace const& trace)
    : Object(sentry_value_new_exception(code.category().name(),
                                        code.category().message(code.value()).c_str())) {
    set("stacktrace", trace);
}

Exception::Exception(std::string const& message, StackTrace const& trace)
    : Object(sentry_value_new_exception("log", message.c_str())) {
    set("stacktrace", trace);
}

}  // namespace zorv::sentry
