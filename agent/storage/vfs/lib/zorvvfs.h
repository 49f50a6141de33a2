/*
 * libzorvvfs: opens a target file (zbk chains, repository images, QCOW2 and plain files,
 * layered chains, assembled volumes) and reads it as one flat, read-only device.
 *
 * Call vfs_init once first (every other function also sets the library up on first use).
 * Reads are queued and completed on the library's worker threads through the callback, exactly
 * once per accepted request; the iov array and its buffers must stay valid until then. Close a
 * handle only once every callback of it has arrived. Failures return -1 (vfs_init: null); the
 * cause is written to the log, never to the caller.
 */
#ifndef ZORV_VFS_LIB_ZORVVFS_H
#define ZORV_VFS_LIB_ZORVVFS_H

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vfs_callback)(void* opaque, int result);

/* The library state, or null when it could not be set up (a later call tries again). */
void* vfs_init(void);
/* A handle (1, 2, 3, ... in the order of successful opens) or -1. */
int vfs_open(const char* path);
int64_t vfs_getlength(int fd);
int64_t vfs_alignment(int fd);
/* The length of the run at offset; sets *is_data to 1 when the run holds data and leaves it
 * alone for a hole. The run may be longer than length. */
int64_t vfs_block_status(int fd, int64_t offset, int64_t length, char* is_data);
/* Queues a read of the iov entries as adjacent ranges from offset; the callback receives the
 * bytes read or -1. 0 when queued, -1 when not (the callback then never runs). */
int vfs_readv(int fd, uint64_t offset, uint64_t size, const struct iovec* iov, int niov,
              vfs_callback callback, void* opaque);
void vfs_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
