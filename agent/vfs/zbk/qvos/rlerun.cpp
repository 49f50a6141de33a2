// Run lists of chunk maps: a 12-byte raw record after a run of length 0 (and first), otherwise
// a header byte (sign, start bytes V, length bytes C) with the low bytes of the differences.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>

namespace {

constexpr std::uint8_t kEndOfList = 0xFF;

}  // namespace

extern "C" {

void QvRunListCompressorInit(QvRunListState* state, void* begin, void* end) {
    state->cursor = static_cast<std::uint8_t*>(begin);
    state->end = static_cast<std::uint8_t*>(end);
    state->previous.start = 0;
    state->previous.length = 0;
}

int QvRunListCompress(QvRunListState* state, const QvRunListEntry* entry) {
    std::uint64_t d = static_cast<std::uint64_t>(entry->start) - static_cast<std::uint64_t>(state->previous.start);
    std::uint32_t l = entry->length - state->previous.length;
    std::uint8_t* p = state->cursor;
    if (state->previous.length == 0) {
        // A raw record whose first byte is the terminator would read back as the end of the list.
        if ((d & 0xFF) == kEndOfList) return 0;
        if (state->end - p < 12) return 0;
        for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(d >> (8 * i));
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(l >> (8 * i));
    } else {
        if (p >= state->end) return 0;
        bool negative = static_cast<std::int64_t>(d) < 0;
        std::uint8_t sign = negative ? 0xFF : 0x00;
        unsigned v = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (static_cast<std::uint8_t>(d >> (8 * i)) != sign) v = i + 1;
        unsigned c = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (static_cast<std::uint8_t>(l >> (8 * i)) != 0) c = i + 1;
        // A bare header (V = C = 0) reads back as the end of the list; one start byte of the
        // sign fill says the same difference in a form every reader decodes.
        if (v == 0 && c == 0) v = 1;
        if (state->end - p < static_cast<std::ptrdiff_t>(1 + v + c)) return 0;
        *p++ = static_cast<std::uint8_t>((negative ? 0x80 : 0) | (v << 3) | c);
        for (unsigned i = 0; i < v; ++i) *p++ = static_cast<std::uint8_t>(d >> (8 * i));
        for (unsigned i = 0; i < c; ++i) *p++ = static_cast<std::uint8_t>(l >> (8 * i));
    }
    state->cursor = p;
    state->previous = *entry;
    return 1;
}

void QvRunListCompressTerminate(QvRunListState* state) {
    if (state->cursor < state->end) *state->cursor++ = kEndOfList;
}

void QvRunListDecompressorInit(QvRunListState* state, const void* begin, const void* end) {
    state->cursor = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(begin));
    state->end = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(end));
    state->previous.start = 0;
    state->previous.length = 0;
}

int QvRunListDecompress(QvRunListState* state, QvRunListEntry* entry) {
    std::uint8_t* p = state->cursor;
    if (p >= state->end || *p == kEndOfList) return 0;
    std::uint64_t d = 0;
    std::uint32_t l = 0;
    if (state->previous.length == 0) {
        for (int i = 0; i < 8; ++i) {
            if (p >= state->end) {
                state->cursor = p;
                return 0;
            }
            d |= static_cast<std::uint64_t>(*p++) << (8 * i);
        }
        for (int i = 0; i < 4; ++i) {
            if (p >= state->end) {
                state->cursor = p;
                return 0;
            }
            l |= static_cast<std::uint32_t>(*p++) << (8 * i);
        }
    } else {
        std::uint8_t h = *p;
        unsigned v = (h >> 3) & 0x0F, c = h & 0x07;
        if (c > 4 || v > 8 || v + c == 0) return 0;
        ++p;
        d = (h & 0x80) ? ~std::uint64_t{0} : 0;
        for (unsigned i = 0; i < v; ++i) {
            if (p >= state->end) {
                state->cursor = p;
                return 0;
            }
            d = (d & ~(std::uint64_t{0xFF} << (8 * i))) | (static_cast<std::uint64_t>(*p++) << (8 * i));
        }
        for (unsigned i = 0; i < c; ++i) {
            if (p >= state->end) {
                state->cursor = p;
                return 0;
            }
            l |= static_cast<std::uint32_t>(*p++) << (8 * i);
        }
    }
    state->cursor = p;
    state->previous.start = static_cast<std::int64_t>(static_cast<std::uint64_t>(state->previous.start) + d);
    state->previous.length += l;
    *entry = state->previous;
    return 1;
}

}  // extern "C"
