/*
 * qvos: the codec library of zbk images. Block compressors and decompressors, the run-list
 * codec of chunk maps, the header-extension functions and CRC-32.
 *
 * A plain C interface. Codec paths report by result values only (0 success, -1 no room or
 * failure, -2 corrupt input; 1 or 0; null pointers; bit sets); they never throw and never log.
 * Large state is allocated by the create functions, so per-call work allocates nothing.
 */
#ifndef ZORV_VFS_ZBK_QVOS_QVOS_H
#define ZORV_VFS_ZBK_QVOS_QVOS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codec ids: the compression values of the image header. ----
 * The names and the codecs do not pair up: id 4 is the LZ codec and id 5 the fast LZ codec.
 * Stored images carry these ids, so the mapping stays as it is. */
enum {
    QV_UNCOMPRESSED = 0,
    QV_COMPRESS_LZ = 1,       /* no codec here: the decompressor does nothing */
    QV_COMPRESS_LZ_MAX = 2,   /* no codec here: the decompressor does nothing */
    QV_COMPRESS_QVLZW = 3,    /* LZW codec */
    QV_COMPRESS_QVLZ_FAST = 4, /* LZ codec */
    QV_COMPRESS_QVLZ = 5,     /* fast LZ codec */
    QV_COMPRESS_QVLZH = 6     /* fast LZ, then the entropy coder */
};

/* Result values of the codec functions. */
enum { QV_OK = 0, QV_FAILED = -1, QV_CORRUPT = -2 };

/* ---- Streaming codec objects (ids 3 and 4) ----
 * Every codec object begins with a pointer to its constant operation table. */
typedef struct QvzCodec QvzCodec;

typedef struct QvzCodecOps {
    void (*Destroy)(QvzCodec* codec);
    /* A length of 0 marks the end of the input. */
    void (*AddInput)(QvzCodec* codec, const void* input, uint32_t length);
    void (*AddOutput)(QvzCodec* codec, void* output, uint32_t capacity);
    /* Sets *status to 0 on entry and to 1 on corrupt input; true: call again. */
    bool (*Run)(QvzCodec* codec, uint32_t* status);
    /* Bytes written since AddOutput. */
    uint32_t (*GetOutputSize)(QvzCodec* codec);
    /* Back to the created state, keeping the tables' memory. May be null. */
    void (*Reset)(QvzCodec* codec);
    /* True when every input byte since Reset was zero. Null in the decoder tables. */
    bool (*AreWeAllZeroes)(QvzCodec* codec);
} QvzCodecOps;

struct QvzCodec {
    const QvzCodecOps* ops;
};

extern const QvzCodecOps QvzLzEncoderOps;
extern const QvzCodecOps QvzLzDecoderOps;
extern const QvzCodecOps QvzLzwEncoderOps;
extern const QvzCodecOps QvzLzwDecoderOps;

/* ---- Compressor and decompressor (QvCompress / QvDecompress) ---- */
typedef struct QvCompressor {
    uint32_t id;
    void* state;
} QvCompressor;

typedef struct QvDecompressor {
    uint32_t id;
    void* state;
} QvDecompressor;

/* Null when the id is not 3, 4, 5 or 6, or an allocation fails. */
QvCompressor* QvCompressorCreate(uint32_t id);
void QvCompressorDestroy(QvCompressor* compressor);
/* Null for id 0, ids above 6, or a failed allocation. */
QvDecompressor* QvDecompressorCreate(uint32_t id);
void QvDecompressorDestroy(QvDecompressor* decompressor);

/* *destinationLength: capacity on entry, compressed length on success. *allZero becomes 1
 * when the source is all zero (ids 5 and 6 then write nothing). 0 or -1. */
int32_t QvCompress(QvCompressor* compressor, const void* source, uint32_t sourceLength,
                   void* destination, uint32_t* destinationLength, uint8_t* allZero);
/* *destinationLength: capacity on entry, decompressed length on success. 0, -1 or -2. */
int32_t QvDecompress(QvDecompressor* decompressor, const void* source, uint32_t sourceLength,
                     void* destination, uint32_t* destinationLength);

/* True when data is non-null, length non-zero and every byte is 0. */
bool QvzIsDataZeroes(const void* data, size_t length);

/* ---- LZ codec (id 4) ---- */
typedef struct QvzLzEncoderConfig {
    uint32_t fullInsertLength; /* the longest match whose inner positions enter the hash */
    uint32_t goodLength;       /* a match this long ends the search */
    uint32_t maxCandidates;    /* candidates examined at most */
} QvzLzEncoderConfig;
extern const QvzLzEncoderConfig QvzLzEncoderConfigs[1];

QvzCodec* QvzLzEncoderCreate(void);
void QvzLzEncoderDestroy(QvzCodec* codec);
void QvzLzEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length);
void QvzLzEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity);
bool QvzLzEncoderRun(QvzCodec* codec, uint32_t* status);
uint32_t QvzLzEncoderGetOutputSize(QvzCodec* codec);
void QvzLzEncoderReset(QvzCodec* codec);
bool QvzLzEncoderAreWeAllZeroes(QvzCodec* codec);

QvzCodec* QvzLzDecoderCreate(void);
void QvzLzDecoderDestroy(QvzCodec* codec);
void QvzLzDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length);
void QvzLzDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity);
bool QvzLzDecoderRun(QvzCodec* codec, uint32_t* status);
uint32_t QvzLzDecoderGetOutputSize(QvzCodec* codec);
void QvzLzDecoderReset(QvzCodec* codec);

/* ---- LZW codec (id 3) ---- */
QvzCodec* QvzLzwEncoderCreate(void);
void QvzLzwEncoderDestroy(QvzCodec* codec);
void QvzLzwEncoderAddInput(QvzCodec* codec, const void* input, uint32_t length);
void QvzLzwEncoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity);
bool QvzLzwEncoderRun(QvzCodec* codec, uint32_t* status);
uint32_t QvzLzwEncoderGetOutputSize(QvzCodec* codec);
void QvzLzwEncoderReset(QvzCodec* codec);
bool QvzLzwEncoderAreWeAllZeroes(QvzCodec* codec);

QvzCodec* QvzLzwDecoderCreate(void);
void QvzLzwDecoderDestroy(QvzCodec* codec);
void QvzLzwDecoderAddInput(QvzCodec* codec, const void* input, uint32_t length);
void QvzLzwDecoderAddOutput(QvzCodec* codec, void* output, uint32_t capacity);
bool QvzLzwDecoderRun(QvzCodec* codec, uint32_t* status);
uint32_t QvzLzwDecoderGetOutputSize(QvzCodec* codec);
void QvzLzwDecoderReset(QvzCodec* codec);

/* ---- Fast LZ codec (id 5, first stage of id 6) ---- */
/* Bytes of the dictionary area the encoder takes (32768 entries). */
#define QVZ_FASTLZ_DICTIONARY_SIZE 262144u

/* *destinationLength: capacity on entry, total compressed length on success. 0 or -1. */
int32_t QvzFastLzEncode(const void* source, uint64_t sourceLength, void* destination,
                        uint64_t* destinationLength, void* dictionary);
/* *destinationLength: capacity on entry, decoded length on return; *consumed: source bytes of
 * completely decoded blocks. 0 or -2. */
int32_t QvzFastLzDecode(const void* source, uint64_t sourceLength, void* destination,
                        uint64_t* destinationLength, uint64_t* consumed);

/* ---- Entropy (Huffman) and range coders (id 6) ----
 * Each takes a state area of the size its size function reports, 8-byte aligned; nothing in
 * it survives from one call to the next. */
/* 0 or -1 (no room). */
int32_t QvzFastEnthropyEncode(void* destination, uint64_t* destinationLength, const void* source,
                              uint64_t sourceLength, void* state);
/* 0, -1 (the output filled before the end symbol) or -2 (corrupt input). */
int32_t QvzFastEnthropyDecode(void* destination, uint64_t* destinationLength, const void* source,
                              uint64_t sourceLength, void* state);
/* 0 or -1 (no room, or more input than the 3-byte length field holds). */
int32_t QvzRangeEncode(void* destination, uint64_t* destinationLength, const void* source,
                       uint64_t sourceLength, void* state);
/* 0, -1 (the stored length exceeds the capacity) or -2 (corrupt input). */
int32_t QvzRangeDecode(void* destination, uint64_t* destinationLength, const void* source,
                       uint64_t sourceLength, void* state);
uint32_t QvzFastEnthropyEncoderSize(void); /* 14464 */
uint32_t QvzFastEnthropyDecoderSize(void); /* 2456 */
uint32_t QvzRangeEncoderSize(void);        /* 3112 */
uint32_t QvzRangeDecoderSize(void);        /* 1288 */

/* ---- Run-list codec of chunk maps ---- */
typedef struct QvRunListEntry {
    int64_t start;
    uint32_t length;
} QvRunListEntry;

typedef struct QvRunListState {
    uint8_t* cursor;
    uint8_t* end;
    QvRunListEntry previous;
} QvRunListState;

void QvRunListCompressorInit(QvRunListState* state, void* begin, void* end);
/* 1 when the record was written, 0 when it does not fit (nothing written) or would read
 * back as the end of the list. */
int QvRunListCompress(QvRunListState* state, const QvRunListEntry* entry);
void QvRunListCompressTerminate(QvRunListState* state);
void QvRunListDecompressorInit(QvRunListState* state, const void* begin, const void* end);
/* 1 when an entry was produced; 0 at the end of the list or on bad data. */
int QvRunListDecompress(QvRunListState* state, QvRunListEntry* entry);

/* ---- CRC-32 (MSB first: CRC-32/BZIP2; reflected: zlib's crc32) ----
 * The caller starts the running value at 0xFFFFFFFF and complements the result. */
extern const uint32_t QvCrc32Table[256];
extern const uint32_t QvCrc32TableReversed[256];
uint32_t QvCalculateCrc(const void* begin, const void* end, uint32_t* crc);
uint32_t QvCalculateCrcSlowly(const void* begin, const void* end, uint32_t* crc);
uint32_t QvCalculateCrcRev(const void* begin, const void* end, uint32_t* crc);
uint32_t QvCalculateCrcSlowlyRev(const void* begin, const void* end, uint32_t* crc);

/* ---- Header extension area (key data, comment, extension record) ---- */
#define QV_HEADER_FIXED_SIZE 114u
#define QV_HEADER_EXTENSION_SIZE 157u
#define QV_HEADER_FLAG_EXTENSION 2u

/* Bit set of QvHdrExtCheckCrc. */
enum { QV_HDREXT_HEADER_CRC_MISMATCH = 1, QV_HDREXT_ADDITIONAL_CRC_MISMATCH = 2 };

/* The getters take a const header and hand back pointers into it, as strchr does. */
void* QvHdrExtGetEncryptionKey(const void* header, size_t* length);
uint16_t* QvHdrExtGetComment(const void* header, size_t* units);
void* QvHdrExtGet(const void* header);
int QvHdrExtCheckCrc(const void* header, const void* record, bool checkAdditional);
void* QvHdrExtAllocate(void* header);
void QvHdrExtSeal(void* header, void* record, bool sealAdditional);
void QvHdrExtRelocate(void* header, uint16_t keyDataLength);
void QvHdrExtFillHeaderWithInitialZeroes(void* header);
void QvHdrExtSetCommentW(void* header, const uint16_t* text, size_t units);
/* 1; 0 without touching the header when the text does not convert. */
int QvHdrExtSetComment(void* header, const char* text);

/* ---- Operating-system functions ---- */
/* 4096-byte aligned, zero-filled; null on failure. */
void* OSAllocLarge(size_t size);
void OSFreeLarge(void* block);
/* Units before the terminating 0; a null text raises std::logic_error. */
size_t u16cslen(const uint16_t* text);
/* New terminated UTF-8 text (free it with free); invalid UTF-16 raises std::range_error. */
char* OSW2A(const uint16_t* text);
/* New terminated UTF-16 text (free it with free); invalid UTF-8 raises std::range_error. */
uint16_t* OSA2W(const char* text);
/* True with length random bytes in destination; false, nothing written, on an error. */
bool OSCryptGenRandom(uint32_t length, void* destination);
void OSDbgPrint(const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif
