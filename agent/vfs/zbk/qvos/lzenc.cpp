// LZ encoder (codec id 4): LZ77 over an 8 KiB window with a 4 KiB reach, hash chains of
// three-byte prefixes, and groups of one flag byte and up to eight items (a literal byte or
// a 16-bit token of distance and length).
#include "vfs/zbk/qvos/qvos.h"
#include "vfs/zbk/qvos/spans.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Compresses a byte stream that arrives in pieces. The run loop copies input into a sliding
// window, turns the bytes at the current position into literals or back-references, and closes a
// group after eight of them or at the end. Hash heads and chains hold window positions, so sliding
// the window has to rebase them too. A group is built straight in the caller's output while a full
// one fits there, otherwise in a staging area that is drained before the next group opens. An
// input of length 0 starts the finish, which lasts until a reset.
constexpr u32 kWindow = 8192;
constexpr u32 kReach = 4096;
// At or below this position a refill can still bring the bytes ahead to 8192 - 8166 = 26, one more
// than the refill mark.
constexpr u32 kSlideAbove = 8166;
constexpr u32 kRefillAt = 25;
constexpr u32 kMaxMatch = 18;
constexpr u32 kGroupMax = 17;
// Match comparisons near the end of the input may look past the window's last byte.
constexpr u32 kSlack = 32;

struct LzEncoder {
    QvzCodec base;
    const u8* in;
    const u8* inEnd;
    u8* out;
    u8* outEnd;
    u8* outStart;
    const QvzLzEncoderConfig* config;
    u8 nonZero;
    u8 finishing;
    u32 primed;
    u32 pos;
    u32 avail;
    u32 matchPos;
    u32 hash;
    u32 room;
    u32 flags;
    u32 flagBit;
    bool inOutput;
    u8* groupStart;
    u8* cursor;
    u8* stagedRead;
    u8* stagedEnd;
    u8 staging[kGroupMax];
    u16 head[2048];
    u16 chain[kReach];
    u8 window[kWindow + kSlack];
};

LzEncoder* self(QvzCodec* c) { return reinterpret_cast<LzEncoder*>(c); }

// Rolls one byte into an 11-bit hash. Three shifts by 4 push a byte out, so the value depends on
// bytes p to p + 2 alone, provided that hash already holds the first two.
inline void insert(LzEncoder* e, u32 p) {
    e->hash = ((e->hash << 4) ^ e->window[p + 2]) & 0x7FF;
    e->chain[p & (kReach - 1)] = e->head[e->hash];
    e->head[e->hash] = static_cast<u16>(p);
}

void slide(LzEncoder* e) {
    std::memmove(e->window, e->window + kReach, kWindow - kReach);
    e->pos -= kReach;
    // Positions that leave the window become 0, which ends a chain because the search needs c >
    // lower. Chain slots keep their index, as p and p - 4096 share the same low 12 bits.
    for (u16& v : e->head) v = v >= kReach ? static_cast<u16>(v - kReach) : 0;
    for (u16& v : e->chain) v = v >= kReach ? static_cast<u16>(v - kReach) : 0;
}

// Encodes the item at the current position into the open group.
void item(LzEncoder* e) {
    const u32 p = e->pos;
    u8* w = e->window;
    // The old head has to be read first, because insert replaces it with p itself.
    const u32 first = e->head[((e->hash << 4) ^ w[p + 2]) & 0x7FF];
    insert(e, p);
    // At p = 5000 the lowest candidate is 905, a distance of 4095, the largest that 12 bits hold.
    // Its chain slot has not been reused yet either.
    const u32 lower = p > kReach ? p - kReach : 0;
    u32 best = 2;
    if (first > lower && e->config->maxCandidates > 0) {
        u32 c = first;
        for (u32 k = 0; k < e->config->maxCandidates && c > lower; ++k, c = e->chain[c & (kReach - 1)]) {
            // A distance below 3 would cut the match below the shortest token length.
            if (p < c + 3) continue;
            if (w[c + best] != w[p + best] || w[c + best - 1] != w[p + best - 1] || w[c] != w[p] ||
                w[c + 1] != w[p + 1])
                continue;
            u32 len = 2;
            while (len < kMaxMatch && w[c + len] == w[p + len]) ++len;
            if (len > best) {
                best = len;
                e->matchPos = c;
                if (len >= e->config->goodLength) break;
            }
        }
    }
    u32 len = best > e->avail ? e->avail : best;
    if (len > 2) {
        const u32 dist = p - e->matchPos;
        if (len > kMaxMatch) len = kMaxMatch;
        // Source and copy never overlap: a run matched at distance 3 is coded with length 3 even
        // if 18 bytes agree.
        if (len > dist) len = dist;
        const u32 token = (dist & 0xFFF) | ((len - 3) << 12);
        *e->cursor++ = static_cast<u8>(token);
        *e->cursor++ = static_cast<u8>(token >> 8);
        e->flags |= e->flagBit;
        e->avail -= len;
        if (len <= e->config->fullInsertLength) {
            for (u32 q = p + 1; q < p + len; ++q) insert(e, q);
        } else {
            // A longer match skips its inner positions, so the hash is rebuilt from the two bytes
            // that the next insert expects to find in it.
            const u32 q = p + len;
            e->hash = ((static_cast<u32>(w[q]) << 4) ^ w[q + 1]) & 0x7FF;
        }
        e->pos = p + len;
    } else {
        *e->cursor++ = w[p];
        e->pos = p + 1;
        e->avail -= 1;
    }
}

void closeGroup(LzEncoder* e) {
    *e->groupStart = static_cast<u8>(e->flags);
    e->room -= static_cast<u32>(e->cursor - e->groupStart);
    e->flags = 0;
    e->flagBit = 0x80;
    if (e->inOutput) {
        e->out = e->cursor;
        e->groupStart = e->out;
        e->cursor = e->out + 1;
    } else {
        e->stagedRead = e->staging;
        e->stagedEnd = e->cursor;
    }
}

}  // namespace

extern "C" {

const QvzLzEncoderConfig QvzLzEncoderConfigs[1] = {{4, 8, 4}};

const QvzCodecOps QvzLzEncoderOps = {QvzLzEncoderDestroy,       QvzLzEncoderAddInput, QvzLzEncoderAddOutput,
                                     QvzLzEncoderRun,           QvzLzEncoderGetOutputSize, QvzLzEncoderReset,
                                     QvzLzEncoderAreWeAllZeroes};

QvzCodec* QvzLzEncoderCreate(void) {
    auto e = static_cast<LzEncoder*>(std::calloc(1, sizeof(LzEncoder)));
    if (!e) return nullptr;
    e->base.ops = &QvzLzEncoderOps;
    e->config = &QvzLzEncoderConfigs[0];
    QvzLzEncoderReset(&e->base);
    return &e->base;
}

void QvzLzEncoderDestroy(QvzCodec* codec) { std::free(codec); }

void QvzLzEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length) {
    qvos::setInput(self(codec), input, length);
}

// When a group is open in the previous output, that buffer must still be readable during this
// call.
void QvzLzEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity) {
    LzEncoder* e = self(codec);
    if (e->inOutput) {
        // A group still open in the previous output moves to the staging area, so that it
        // reaches the new output once it is closed.
        const auto n = static_cast<std::size_t>(e->cursor - e->groupStart);
        std::memmove(e->staging, e->groupStart, n);
        e->groupStart = e->staging;
        e->cursor = e->staging + n;
        e->inOutput = false;
        e->room = kGroupMax;
    }
    qvos::setOutput(e, output, capacity);
}

uint32_t QvzLzEncoderGetOutputSize(QvzCodec* codec) { return qvos::outputSize(self(codec)); }

bool QvzLzEncoderAreWeAllZeroes(QvzCodec* codec) { return self(codec)->nonZero == 0; }

void QvzLzEncoderReset(QvzCodec* codec) {
    LzEncoder* e = self(codec);
    qvos::clearSpans(e);
    e->nonZero = 0;
    e->finishing = 0;
    e->primed = 0;
    e->pos = e->avail = e->matchPos = e->hash = 0;
    // Clearing the heads is enough: insert writes a chain slot before any head can lead to it.
    std::memset(e->head, 0, sizeof e->head);
    e->room = 0;
    e->flags = 0;
    e->flagBit = 0x80;
    e->inOutput = false;
    e->groupStart = e->staging;
    e->cursor = e->staging + 1;
    e->stagedRead = e->stagedEnd = e->staging;
}

bool QvzLzEncoderRun(QvzCodec* codec, uint32_t* status) {
    LzEncoder* e = self(codec);
    *status = 0;
    if (!e->in) return false;
    if (e->in == e->inEnd) e->finishing = 1;
    for (;;) {
        if (e->room <= 16) {
            // Staged bytes go out before the end test below, so the last group is not lost when
            // the output is short.
            while (e->stagedRead < e->stagedEnd) {
                if (e->out == e->outEnd) return true;
                *e->out++ = *e->stagedRead++;
            }
            if (e->outEnd - e->out > 16) {
                e->inOutput = true;
                e->groupStart = e->out;
                e->room = static_cast<u32>(e->outEnd - e->out);
            } else {
                e->inOutput = false;
                e->groupStart = e->staging;
                e->room = kGroupMax;
            }
            e->cursor = e->groupStart + 1;
        }
        if (e->avail <= kRefillAt && !e->finishing) {
            if (e->pos > kSlideAbove) slide(e);
            u32 space = kWindow - e->pos - e->avail;
            u32 left = static_cast<u32>(e->inEnd - e->in);
            u32 n = space < left ? space : left;
            u8* to = e->window + e->pos + e->avail;
            u8 acc = 0;
            for (u32 i = 0; i < n; ++i) acc |= (to[i] = e->in[i]);
            e->nonZero |= acc;
            e->in += n;
            e->avail += n;
            // The hash needs the first two bytes before the first insert; with inputs of one byte
            // this spans several calls.
            while (e->primed < 2) {
                e->hash = ((e->hash << 4) ^ e->window[e->primed]) & 0x7FF;
                ++e->primed;
                if (e->avail == e->primed) return false;
            }
            if (e->in == e->inEnd) return false;
        }
        if (e->finishing && e->avail == 0) {
            if (e->out != e->outStart) {
                e->in = nullptr;
                return true;
            }
            return false;
        }
        item(e);
        e->flagBit >>= 1;
        // Outside the finish at least 26 bytes are ahead and an item takes 18 at most, so a group
        // closes short only at the end.
        if (e->flagBit == 0 || e->avail == 0) closeGroup(e);
    }
}

}  // extern "C"
