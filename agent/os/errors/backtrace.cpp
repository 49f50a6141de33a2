#include "os/errors/backtrace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <unwind.h>

namespace zorv {

namespace {

constexpr unsigned kMaxFrames = 256;

struct Collector {
    void** buffer;
    unsigned count;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    if (c->count >= kMaxFrames) return _URC_END_OF_STACK;
    c->buffer[c->count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Its own frame is the first one collected; the constructor's is the second.
__attribute__((noinline)) unsigned collect(void** buffer) {
    Collector c{buffer, 0};
    _Unwind_Backtrace(collectFrame, &c);
    return c.count;
}

} // namespace

__attribute__((noinline)) BackTrace::BackTrace(unsigned skip) {
    void* buffer[kMaxFrames];
    unsigned const count = collect(buffer);
    unsigned const first = skip + 2;
    if (first < count) m_frames.assign(buffer + first, buffer + count);
}

void BackTrace::fromJson(nlohmann::json const& j) {
    m_frames.clear();
    auto append = [this](nlohmann::json const& element) {
        std::string const& text = element.get_ref<std::string const&>();
        errno = 0;
        char* end = nullptr;
        unsigned long long value = std::strtoull(text.c_str(), &end, 16);
        if (end == text.c_str() || errno == ERANGE) value = 0;
        m_frames.push_back(reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)));
    };
    if (j.is_null()) return;
    if (j.is_array() || j.is_object()) {
        for (auto const& element : j) append(element);
    } else {
        append(j);
    }
}

} // namespace zorv
