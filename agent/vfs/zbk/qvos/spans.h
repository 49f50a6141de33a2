// The input and output spans of the streaming codecs. Each codec object begins with its
// operation table, then `in`, `inEnd`, `out`, `outEnd` and `outStart`; these set and read them
// alike for every codec.
#pragma once

#include <cstdint>

namespace qvos {

template <class Codec>
inline void setInput(Codec* c, const void* input, std::uint32_t length) {
    c->in = static_cast<const std::uint8_t*>(input);
    c->inEnd = c->in + length;
}

template <class Codec>
inline void setOutput(Codec* c, void* output, std::uint32_t capacity) {
    c->outStart = c->out = static_cast<std::uint8_t*>(output);
    c->outEnd = c->out + capacity;
}

// The bytes written to the output given last.
template <class Codec>
inline std::uint32_t outputSize(const Codec* c) {
    return static_cast<std::uint32_t>(c->out - c->outStart);
}

template <class Codec>
inline void clearSpans(Codec* c) {
    c->in = c->inEnd = nullptr;
    c->out = c->outEnd = c->outStart = nullptr;
}

}  // namespace qvos
