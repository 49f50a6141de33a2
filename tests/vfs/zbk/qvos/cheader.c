/* The library's header is C: this file compiles it as C and takes the address of every op
 * table, so that a C caller links against the same symbols. */
#include "vfs/zbk/qvos/qvos.h"

const void* qvosCHeaderSymbols[] = {
    &QvzLzEncoderOps, &QvzLzDecoderOps, &QvzLzwEncoderOps, &QvzLzwDecoderOps,
    QvCrc32Table, QvCrc32TableReversed, (const void*)&QvCompress, (const void*)&QvDecompress,
};
