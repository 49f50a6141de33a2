// The forms in which an Error leaves its process: the zorv.proto.Error message and JSON.

#include <cstdint>
#include <map>
#include <ostream>
#include <string_view>

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/errors/categories.h"
#include "os/errors/cim_category.h"
#include "os/errors/error.h"
#include "os/errors/msvm_category.h"
#include "os/errors/vddk_category.h"
#include "os/log/log.h"
#include "os/timestamp.h"

namespace zorv {

namespace {

// Categories are singletons, so comparing addresses is enough to identify one.
bool isUnknown(std::error_code const& code) noexcept {
    return &code.category() == &unknownErrorCategory();
}

void writeSystemKeys(proto::Error& m, std::error_code const& code) {
    auto& details = *m.mutable_details();
    details["system_code"] = std::to_string(code.value());
    details["system_category"] = code.category().name();
    details["system_message"] = code.message();
}

// What std::stoi accepts (leading blanks, a sign, digits up to the first non-digit), without
// throwing: a peer's malformed record must not escape the conversion.
bool parseSystemCode(std::string const& text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // At most one sign is consumed, so "+-5" reaches the digit loop with no digit to read and is
    // refused.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Checked at each digit, so a long run of digits cannot overflow the 64-bit sum. One above
        // INT32_MAX is let through for the sake of "-2147483648"; the same number without its sign
        // fails the range test below.
        if (value > std::int64_t(INT32_MAX) + 1) return false;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    // Written only on success; after a false return the caller's variable is unchanged.
    out = static_cast<int>(value);
    return true;
}

// With the prefix "error", code 5 of the system category gives error_category "system", error_code
// "5" and error "system:5", besides the message. An hresult is shown as unsigned hexadecimal in
// the combined key, so -2147467259 reads hresult:0x80004005, while its _code key keeps the signed
// decimal that readCode() expects. An unknown category writes no keys.
void writeCode(nlohmann::json& j, std::string const& prefix, std::error_code const& code) {
    if (isUnknown(code)) return;
    std::string const name = code.category().name();
    j[prefix + "_category"] = name;
    j[prefix + "_code"] = std::to_string(code.value());
    j[prefix] = name == "hresult"
                    ? fmt::format("hresult:0x{:08X}", static_cast<std::uint32_t>(code.value()))
                    : name + ':' + std::to_string(code.value());
    j[prefix + "_message"] = code.message();
}

// A missing key or a member that is not a string raises a nlohmann exception instead, which
// from_json() turns into an Error.
std::int32_t readCode(nlohmann::json const& j, char const* key) {
    // A text that is no 32-bit number raises the bad-cast error to the caller.
    return boost::lexical_cast<std::int32_t>(j.at(key).get_ref<std::string const&>());
}

// Error texts may hold bytes that are not UTF-8. The replace handler substitutes them, where the
// default one would make dump() throw.
std::string compact(nlohmann::json const& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Maps the names written by writeCode() and writeSystemKeys() back to their category objects.
// "zorv" is accepted as a second name for "proto". A name outside the table gives the unknown
// category instead of a failure.
std::error_category const& category_from_string(std::string const& name) {
    static std::map<std::string_view, std::error_category const*> const table = {
        {"system", &std::system_category()},
        {"generic", &std::generic_category()},
        {"zorv", &proto::errorCategory()},
        {"proto", &proto::errorCategory()},
        {"getaddrinfo", &getaddrinfo::errorCategory()},
        {"hresult", &hresult::errorCategory()},
        {"http", &http::errorCategory()},
        {"curl", &curl::errorCategory()},
        {"openssl", &openssl::errorCategory()},
        {"iscsi", &iscsi::errorCategory()},
        {"win32", &win32::errorCategory()},
        {"cim", &win32::mi::cim::cim_category()},
        {"msvm", &win32::mi::msvm::msvm_category()},
        {"vddk", &vddk::errorCategory()},
    };
    auto it = table.find(name);
    return it == table.end() ? unknownErrorCategory() : *it->second;
}

Error::operator proto::Error() const {
    proto::Error m;
    m.mutable_id()->set_value(to_string(m_id));
    *m.mutable_time() = grpcNow();
    m.set_message(what());
    m.set_severity(m_severity);
    // The message's code field can hold only the schema's own codes. A code of another category is
    // sent as HTTP_ERROR or UNKNOWN, with its real value and category in the system keys.
    if (&m_code.category() == &proto::errorCategory()) {
        m.set_code(static_cast<proto::errc>(m_code.value()));
    } else {
        m.set_code(&m_code.category() == &http::errorCategory() ? proto::errc::HTTP_ERROR
                                                                 : proto::errc::UNKNOWN);
        writeSystemKeys(m, m_code);
    }
    // Both codes use the same three keys, so a known system code replaces what m_code has just
    // written there.
    if (!isUnknown(m_systemCode)) writeSystemKeys(m, m_systemCode);
    m_details.toMessage(*m.mutable_details());
    return m;
}

// Works on locals until every check has passed and only then assigns the members. On false the
// Error is therefore unchanged, and the callers rely on this when they fall back to a code of
// their own.
bool Error::translate(proto::Error const& m, source_location where) {
    // A record without an id gets a fresh random one; an id that does not parse refuses the whole
    // record.
    UUID id = UUID::random();
    if (!m.id().value().empty()) {
        try {
            id = UUID(m.id().value());
        } catch (...) {
            return false;
        }
    }
    std::error_code code(m.code(), proto::errorCategory());
    // Starts from the present value, so a record without system keys leaves it alone.
    std::error_code systemCode = m_systemCode;
    auto const& details = m.details();
    auto sc = details.find("system_code");
    auto cat = details.find("system_category");
    if (sc != details.end() && !sc->second.empty() && cat != details.end() &&
        !cat->second.empty()) {
        int value = 0;
        if (!parseSystemCode(sc->second, value)) return false;
        std::error_code const received(value, category_from_string(cat->second));
        // UNKNOWN means that the system keys hold the main code. An Error with system code 2
        // travels as UNKNOWN plus "2" and "system", and comes back with that pair in m_code.
        // Beside any other code, such as HTTP_ERROR, the pair goes to m_systemCode.
        if (m.code() == proto::errc::UNKNOWN)
            code = received;
        else
            systemCode = received;
    }
    // std::runtime_error has no way to change its text, so the base part is assigned from a new
    // object.
    static_cast<std::runtime_error&>(*this) = std::runtime_error(m.message());
    m_details = Details(details);
    m_id = id;
    m_code = code;
    m_systemCode = systemCode;
    m_severity = m.severity();
    // Must follow the assignment of m_details, because the location is kept among the details and
    // would be overwritten.
    setLocation(where);
    return true;
}

void Error::untranslatable(std::string const& raw) {
    log::impl(3, true, "Failed to translate error from protobuf", "details", raw);
}

// The delegated constructor already stores the message, so the text survives when translate()
// refuses the record.
Error::Error(proto::Error const& m, source_location where)
    : Error(Captured{}, BackTrace(1), std::error_code(0, std::system_category()), m.message(),
            proto::Error::SEV_ERROR) {
    if (!translate(m, where)) {
        untranslatable(m.ShortDebugString());
        // A record we cannot fully read still reports a failure: keep its own code, or
        // GRPC_UNKNOWN when it has none, so that the Error is never taken for success.
        m_code = proto::make_error_code(m.code() != proto::errc::UNKNOWN
                                            ? static_cast<proto::errc>(m.code())
                                            : proto::errc::GRPC_UNKNOWN);
    }
}

nlohmann::json Error::to_json() const {
    nlohmann::json j;
    // An empty text is left out, and from_json() reads a missing "what" as empty.
    if (*what() != '\0') j["what"] = what();
    writeCode(j, "error", m_code);
    writeCode(j, "system_error", m_systemCode);
    m_details.to_json(j);
    // Created before the loop, so that the key holds an empty array, not null, when there are no
    // frames.
    j["backtrace"] = nlohmann::json::array();
    for (void* frame : m_backTrace.frames())
        j["backtrace"].push_back(fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(frame)));
    return j;
}

// Needs error_category and error_code; the combined "error" text and the messages are not read
// back. A JSON exception at any point discards the partly built Error and gives BAD_PARAMETER with
// the input kept in its details.
Error Error::from_json(nlohmann::json const& j) {
    try {
        std::string message;
        if (j.is_object() && j.contains("what")) message = j.at("what").get<std::string>();
        std::error_category const& category =
            category_from_string(j.at("error_category").get_ref<std::string const&>());
        std::int32_t const value = readCode(j, "error_code");
        Error e(std::error_code(value, category), message, proto::Error::SEV_ERROR,
                source_location::current());
        // The combined key announces the system code; once it is present, the separate category
        // and code keys are required too.
        if (j.contains("system_error")) {
            std::error_category const& systemCategory =
                category_from_string(j.at("system_error_category").get_ref<std::string const&>());
            e.m_systemCode = std::error_code(readCode(j, "system_error_code"), systemCategory);
        }
        for (auto const& [key, member] : j.items()) {
            std::string_view const k(key);
            if (k == "backtrace") {
                // Members under other keys become details. These tests go by prefix, so a detail
                // can be read back only if its name does not begin with "error" or "system_error"
                // and is not "what" or "backtrace".
                e.m_backTrace.fromJson(member);
            } else if (k == "what" || k.starts_with("error") || k.starts_with("system_error")) {
                continue;
            } else {
                // Details must be strings: a number here raises a type error, and the whole input
                // is then reported as invalid.
                e.m_details[std::string(k)] = member.get<std::string>();
            }
        }
        return e;
    } catch (nlohmann::json::exception const&) {
        Error e(proto::make_error_code(proto::errc::BAD_PARAMETER), "Invalid JSON error",
                proto::Error::SEV_ERROR, source_location::current());
        e.m_details.json(compact(j));
        return e;
    }
}

std::ostream& operator<<(std::ostream& os, Error const& e) { return os << compact(e.to_json()); }

} // namespace zorv
