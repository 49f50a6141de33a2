/*
 * Builds reference-counted trees of report values and turns them into JSON text. A handle wraps a
 * Node pointer, and each constructor here that allocates a node hands back one reference. Putting
 * a value into an object or list gives that reference to the container, while the getters lend a
 * member without raising its count. Releasing the last reference to a node releases its children
 * in turn. The counts are atomic, but members and items carry no lock, so changing a shared tree
 * needs ordering by its callers.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/random.h>

#include "internal.h"

using zorv::crashreport::Kind;
using zorv::crashreport::Node;
using zorv::crashreport::node;

namespace {

// A null pointer is the null value, so null needs no allocation and carries no count.
sentry_value_t wrap(Node* n) {
    sentry_value_t v;
    v.bits = 0;
    v.ptr = n;
    return v;
}

}  // namespace

namespace zorv::crashreport {

// Recurses through the tree without touching any count, so the caller must hold a reference to the
// root throughout. A null handle, at the root or as a member, becomes JSON null.
nlohmann::ordered_json toJson(sentry_value_t value) {
    Node* n = node(value);
    if (!n) return nullptr;
    switch (n->kind) {
    case Kind::String:
        return n->text;
    case Kind::Int:
        return n->number;
    case Kind::Object: {
        auto obj = nlohmann::ordered_json::object();
        for (auto const& [key, member] : n->members) obj[key] = toJson(member);
        return obj;
    }
    case Kind::List: {
        auto list = nlohmann::ordered_json::array();
        for (auto const& item : n->items) list.push_back(toJson(item));
        return list;
    }
    }
    return nullptr;
}

sentry_uuid_t randomUuid() {
    sentry_uuid_t uuid{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues after those already
    // filled. A failed call adds nothing and is tried again.
    while (got < sizeof uuid.bytes) {
        ssize_t n = getrandom(uuid.bytes + got, sizeof uuid.bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4, so 0xab turns
    // into 0x4b. Byte 8 gets the top bits 10, so 0xff turns into 0xbf.
    uuid.bytes[6] = static_cast<char>((uuid.bytes[6] & 0x0f) | 0x40);
    uuid.bytes[8] = static_cast<char>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

std::string uuidText(sentry_uuid_t const& uuid) {
    char out[37];
    sentry_uuid_as_string(&uuid, out);
    return out;
}

// Dashes are dropped wherever they stand, and exactly 32 hex digits of either case must remain. On
// a bad digit out may already hold the bytes before it, so use it only after true.
bool parseUuid(std::string const& text, sentry_uuid_t& out) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned byte = 0;
        for (int j = 0; j < 2; ++j) {
            char c = hex[static_cast<std::size_t>(2 * i + j)];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            byte = byte * 16 + d;
        }
        out.bytes[i] = static_cast<char>(byte);
    }
    return true;
}

std::string utcTimestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[96];
    // tm counts years from 1900 and months from 0, hence the additions. Nanoseconds are cut to
    // milliseconds, not rounded: 987654321 gives .987.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

}  // namespace zorv::crashreport

sentry_value_t sentry_value_new_null() { return wrap(nullptr); }

sentry_value_t sentry_value_new_object() { return wrap(new Node(Kind::Object)); }

sentry_value_t sentry_value_new_list() { return wrap(new Node(Kind::List)); }

sentry_value_t sentry_value_new_string(const char* text) {
    Node* n = new Node(Kind::String);
    n->text = text ? text : "";
    return wrap(n);
}

sentry_value_t sentry_value_new_int32(std::int32_t value) {
    Node* n = new Node(Kind::Int);
    n->number = value;
    return wrap(n);
}

sentry_value_t sentry_value_new_event() {
    sentry_value_t event = sentry_value_new_object();
    sentry_value_set_by_key(
        event, "event_id",
        sentry_value_new_string(zorv::crashreport::uuidText(zorv::crashreport::randomUuid()).c_str()));
    sentry_value_set_by_key(event, "timestamp",
                            sentry_value_new_string(zorv::crashreport::utcTimestamp().c_str()));
    return event;
}

sentry_value_t sentry_value_new_stacktrace(void** ips, std::size_t len) {
    // The service lists frames outermost first.
    sentry_value_t frames = sentry_value_new_list();
    // Testing before the decrement lets the unsigned index run down to 0 without wrapping: a len
    // of 3 visits 2, 1, 0. A len of 0 leaves an empty frames list.
    for (std::size_t i = len; i-- > 0;) {
        char addr[24];
        std::snprintf(addr, sizeof addr, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ips[i])));
        sentry_value_t frame = sentry_value_new_object();
        sentry_value_set_by_key(frame, "instruction_addr", sentry_value_new_string(addr));
        sentry_value_append(frames, frame);
    }
    sentry_value_t trace = sentry_value_new_object();
    sentry_value_set_by_key(trace, "frames", frames);
    return trace;
}

sentry_value_t sentry_value_new_exception(const char* type, const char* value) {
    sentry_value_t exc = sentry_value_new_object();
    sentry_value_set_by_key(exc, "type", sentry_value_new_string(type));
    sentry_value_set_by_key(exc, "value", sentry_value_new_string(value));
    return exc;
}

void sentry_value_incref(sentry_value_t value) {
    if (Node* n = node(value)) n->refs.fetch_add(1, std::memory_order_relaxed);
}

void sentry_value_decref(sentry_value_t value) {
    Node* n = node(value);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Acquire-release ordering makes other threads' earlier writes to the node visible before it
    // is deleted.
    if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (auto& [key, member] : n->members) sentry_value_decref(member);
    for (auto& item : n->items) sentry_value_decref(item);
    delete n;
}

std::size_t sentry_value_refcount(sentry_value_t value) {
    Node* n = node(value);
    return n ? n->refs.load(std::memory_order_relaxed) : 0;
}

bool sentry_value_is_null(sentry_value_t value) { return node(value) == nullptr; }

// Consumes the caller's reference to value even on failure, so the caller must not release it
// after a return of 1. An existing key keeps its position and has its old value released, which
// also keeps keys unique for toJson.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value) {
    Node* n = node(object);
    if (!n || n->kind != Kind::Object || !key) {
        sentry_value_decref(value);
        return 1;
    }
    for (auto& [k, member] : n->members) {
        if (k == key) {
            sentry_value_decref(member);
            member = value;
            return 0;
        }
    }
    n->members.emplace_back(key, value);
    return 0;
}

// Takes over the reference to value in the same way, releasing it when list is null or of another
// kind.
int sentry_value_append(sentry_value_t list, sentry_value_t value) {
    Node* n = node(list);
    if (!n || n->kind != Kind::List) {
        sentry_value_decref(value);
        return 1;
    }
    n->items.push_back(value);
    return 0;
}

// The result is borrowed: it stays valid only while the object holds it, and a caller keeping it
// longer needs sentry_value_incref. A missing key and a stored null look the same.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key) {
    Node* n = node(object);
    if (n && n->kind == Kind::Object && key)
        for (auto const& [k, member] : n->members)
            if (k == key) return member;
    return wrap(nullptr);
}

sentry_value_t sentry_value_get_by_index(sentry_value_t list, std::size_t index) {
    Node* n = node(list);
    if (n && n->kind == Kind::List && index < n->items.size()) return n->items[index];
    return wrap(nullptr);
}

// Strings count bytes, not characters; integers and null give 0.
std::size_t sentry_value_get_length(sentry_value_t value) {
    Node* n = node(value);
    if (!n) return 0;
    if (n->kind == Kind::List) return n->items.size();
    if (n->kind == Kind::Object) return n->members.size();
    if (n->kind == Kind::String) return n->text.size();
    return 0;
}

// The pointer belongs to the node and dies with it. Other kinds give an empty string, never a null
// pointer.
const char* sentry_value_as_string(sentry_value_t value) {
    Node* n = node(value);
    return n && n->kind == Kind::String ? n->text.c_str() : "";
}

char* sentry_value_to_json(sentry_value_t value) {
    // Texts are bytes; invalid UTF-8 is replaced rather than failing the whole report.
    std::string text = zorv::crashreport::toJson(value).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace);
    // The extra byte takes the terminator, which the copy includes. The buffer comes from malloc,
    // so it goes back through sentry_free; a null result means the allocation failed.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void sentry_free(void* ptr) { std::free(ptr); }

void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception) {
    Node* n = node(event);
    if (!n || n->kind != Kind::Object) {
        sentry_value_decref(exception);
        return;
    }
    sentry_value_t holder = sentry_value_get_by_key(event, "exception");
    if (sentry_value_is_null(holder)) {
        holder = sentry_value_new_object();
        sentry_value_set_by_key(holder, "values", sentry_value_new_list());
        // The event now owns the holder's only reference, and holder stays usable below as a
        // borrowed handle. Later exceptions find this same holder and join its list.
        sentry_value_set_by_key(event, "exception", holder);
    }
    sentry_value_append(sentry_value_get_by_key(holder, "values"), exception);
}

sentry_uuid_t sentry_uuid_nil() { return sentry_uuid_t{}; }

bool sentry_uuid_is_nil(const sentry_uuid_t* uuid) {
    for (char b : uuid->bytes)
        if (b) return false;
    return true;
}

void sentry_uuid_as_string(const sentry_uuid_t* uuid, char out[37]) {
    static const char hex[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits, 4
        // dashes and the terminator fill the 37 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        // Where char is signed, a byte such as 0xa7 would be negative and shift to a negative
        // index; unsigned, it gives a and 7.
        auto b = static_cast<unsigned char>(uuid->bytes[i]);
        out[o++] = hex[b >> 4];
        out[o++] = hex[b & 0xf];
    }
    out[o] = '\0';
}
