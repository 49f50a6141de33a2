/* A C caller of libzorvvfs, as an outside block-device server would be. Each mode exercises one
 * part of the interface and prints what it saw, one fact a line; the test driver compares. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zorvvfs.h"

/* Completions: the count per request, so that a second callback of one request shows. */
#define MAX_OPS 4096
/* Guards the counters below, which callbacks update while the main thread waits. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Indexed by the request number that travels through the opaque pointer. done() does not check it,
   so a mode must keep its numbers below MAX_OPS. */
static int calls[MAX_OPS];
static int results[MAX_OPS];
static int completed;

/* The request number is stored in the pointer value itself, so there is nothing to allocate or
   free per request. */
static void done(void* opaque, int result) {
    int i = (int)(intptr_t)opaque;
    pthread_mutex_lock(&lock);
    calls[i]++;
    results[i] = result;
    completed++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Counts callbacks, not distinct requests: two for one request would satisfy a wait for two, which
   is why callers look at calls[] afterwards. It has no time limit and blocks until the count is
   reached. */
static void waitFor(int n) {
    pthread_mutex_lock(&lock);
    while (completed < n) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
}

/* Call it only when no request is in flight, as a late callback would be counted into the next
   run. */
static void reset(void) {
    pthread_mutex_lock(&lock);
    memset(calls, 0, sizeof calls);
    memset(results, 0, sizeof results);
    completed = 0;
    pthread_mutex_unlock(&lock);
}

/* Returns a malloc'd buffer that the caller frees, or NULL when the file cannot be opened or comes
   up short. */
static char* slurp(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* The extra byte keeps the allocation above zero for an empty file, so that NULL is left to
       mean failure. */
    char* bytes = malloc((size_t)*size + 1);
    if (*size > 0 && fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
        fclose(f);
        free(bytes);
        return NULL;
    }
    fclose(f);
    return bytes;
}

/* Reads the whole handle in 64 KiB requests of three iov entries each, many in flight, and
 * compares with the expected bytes. */
static int readAll(int fd, const char* expected, long size) {
    const long chunk = 65536;
    /* Rounds up, so a last partial piece gets its own request: 263144 bytes make 5 requests, the
       fifth of 1000 bytes. */
    long requests = (size + chunk - 1) / chunk;
    if (requests > MAX_OPS) {
        printf("too large\n");
        return 1;
    }
    char* got = calloc((size_t)size + 1, 1);
    struct iovec* iov = calloc((size_t)requests * 3, sizeof *iov);
    reset();
    for (long r = 0; r < requests; ++r) {
        long start = r * chunk;
        long len = size - start < chunk ? size - start : chunk;
        /* Uneven cuts, so entries start and end at odd places: 65536 is split into 21845, 10923
           and 32768, and 1000 into 333, 167 and 500. */
        long a = len / 3, b = len / 2 - len / 3;
        iov[r * 3].iov_base = got + start;
        iov[r * 3].iov_len = (size_t)a;
        iov[r * 3 + 1].iov_base = got + start + a;
        iov[r * 3 + 1].iov_len = (size_t)b;
        iov[r * 3 + 2].iov_base = got + start + a + b;
        iov[r * 3 + 2].iov_len = (size_t)(len - a - b);
        /* The request refers to iov and got until its callback comes, so both are freed only after
           the wait. */
        if (vfs_readv(fd, (uint64_t)start, (uint64_t)len, &iov[r * 3], 3, done,
                      (void*)(intptr_t)r) != 0) {
            printf("submit failed at %ld\n", start);
            return 1;
        }
    }
    waitFor((int)requests);
    for (long r = 0; r < requests; ++r) {
        long start = r * chunk;
        long len = size - start < chunk ? size - start : chunk;
        /* Needs the full length and exactly one callback; a short read counts as a failure. */
        if (calls[r] != 1 || results[r] != len) {
            printf("request %ld: %d callbacks, result %d\n", r, calls[r], results[r]);
            return 1;
        }
    }
    long at = -1;
    for (long i = 0; i < size; ++i)
        if (got[i] != expected[i]) {
            at = i;
            break;
        }
    free(got);
    free(iov);
    if (at >= 0) {
        printf("mismatch at %ld\n", at);
        return 1;
    }
    printf("ok %ld\n", size);
    return 0;
}

/* Takes the target, the file with the expected bytes, and then any files to remove once the target
   is open. The expected bytes are loaded first, so their own file may be among those. */
static int modeRead(int argc, char** argv) {
    if (argc < 4) return 2;
    long size = 0;
    char* expected = slurp(argv[3], &size);
    if (!expected) return 2;
    if (!vfs_init()) {
        printf("init failed\n");
        return 1;
    }
    int fd = vfs_open(argv[2]);
    if (fd < 1) {
        printf("open %d\n", fd);
        return 1;
    }
    int64_t length = vfs_getlength(fd);
    /* Checked before reading, because the offsets and buffers of the reads are all derived from
       the expected size. */
    if (length != size) {
        printf("length %lld, expected %ld\n", (long long)length, size);
        return 1;
    }
    /* Files removed after open are still read through the open handle. */
    for (int i = 4; i < argc; ++i) unlink(argv[i]);
    int rc = readAll(fd, expected, size);
    vfs_close(fd);
    free(expected);
    return rc;
}

/* The printed numbers depend on this exact order of calls, so a call added in between shifts the
   ones after it. */
static int modeHandles(int argc, char** argv) {
    if (argc < 4) return 2;
    printf("open %d\n", vfs_open(argv[2]));
    printf("open same %d\n", vfs_open(argv[2]));
    printf("open null %d\n", vfs_open(NULL));
    printf("open missing %d\n", vfs_open(argv[3]));
    printf("length 2 %lld\n", (long long)vfs_getlength(2));
    vfs_close(1);
    printf("length 1 %lld\n", (long long)vfs_getlength(1));
    printf("alignment 1 %lld\n", (long long)vfs_alignment(1));
    char flag = 0;
    printf("status 1 %lld\n", (long long)vfs_block_status(1, 0, 512, &flag));
    printf("length 7 %lld\n", (long long)vfs_getlength(7));
    /* Closes handle 1 for the second time, then a handle that was never given out; the process has
       to survive both. */
    vfs_close(1);
    vfs_close(7);
    /* Shows whether the number of the closed handle is given out again. */
    printf("open again %d\n", vfs_open(argv[2]));
    return 0;
}

/* The table of offsets and lengths of the block-status cases. */
static int modeStatus(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = vfs_open(argv[2]);
    if (fd < 1) {
        printf("open %d\n", fd);
        return 1;
    }
    /* Arguments come in pairs, and a last one without a partner is ignored. */
    for (int i = 3; i + 1 < argc; i += 2) {
        int64_t offset = atoll(argv[i]);
        int64_t length = atoll(argv[i + 1]);
        /* Cleared for each pair, so that a flag left by the previous one cannot pass for an
           answer. */
        char flag = 0;
        int64_t n = vfs_block_status(fd, offset, length, &flag);
        printf("%lld %lld: %lld %d\n", (long long)offset, (long long)length, (long long)n, flag);
    }
    return 0;
}

/* One read, its submit result and its completion. */
static void readCase(const char* name, int fd, uint64_t offset, const struct iovec* iov, int niov,
                     int index) {
    /* The total size is passed as 0 in every case, so the length that is read has to come from the
       iov entries. */
    int submitted = vfs_readv(fd, offset, 0, iov, niov, done, (void*)(intptr_t)index);
    if (submitted != 0) {
        printf("%s: submit %d\n", name, submitted);
        return;
    }
    /* Cases must be numbered from 0 without gaps and run one at a time after a reset: with one
       callback each, case 4 is finished when five have arrived. */
    waitFor(index + 1);
    printf("%s: %d callbacks, result %d\n", name, calls[index], results[index]);
}

static int modeReadv(int argc, char** argv) {
    if (argc < 4) return 2;
    long size = 0;
    char* expected = slurp(argv[3], &size);
    int fd = vfs_open(argv[2]);
    /* The comparisons below look at bytes 1024 to 2047 of the file, so it must be at least that
       long. */
    if (fd < 1 || !expected || size < 4096) return 2;
    reset();
    char a[512], b[512];
    struct iovec two[2] = {{a, sizeof a}, {b, sizeof b}};
    readCase("two entries", fd, 1024, two, 2, 0);
    printf("first buffer %s\n", memcmp(a, expected + 1024, 512) == 0 ? "matches" : "differs");
    printf("second buffer %s\n", memcmp(b, expected + 1536, 512) == 0 ? "matches" : "differs");
    readCase("unknown handle", 99, 0, two, 2, 1);
    readCase("no entries", fd, 0, two, 0, 2);
    readCase("negative count", fd, 0, two, -1, 3);
    /* 2147483648 bytes, one more than an int can report. The buffer behind it has only 512, so the
       request has to be refused before any data is copied. */
    struct iovec huge[1] = {{a, (size_t)1 << 31}};
    readCase("entry of 2 GiB", fd, 0, huge, 1, 4);
    struct iovec nobuffer[2] = {{a, 16}, {NULL, 16}};
    readCase("null buffer", fd, 0, nobuffer, 2, 5);
    /* Each entry is below 2 GiB by itself, but together they make 2147483649 bytes, two more than
       the largest int. */
    struct iovec over[2] = {{a, ((size_t)1 << 30) + 1}, {b, (size_t)1 << 30}};
    readCase("total over int", fd, 0, over, 2, 6);
    /* A null buffer is acceptable here because its length is 0, unlike in the case above with 16
       bytes. */
    struct iovec empty[1] = {{NULL, 0}};
    readCase("empty entry", fd, 0, empty, 1, 7);
    readCase("past the end", fd, (uint64_t)size, two, 2, 8);
    /* With no callback there is nobody to tell later, so the answer must come from the submit
       itself. It bypasses readCase, whose wait would not end. */
    printf("no callback: submit %d\n", vfs_readv(fd, 0, 1024, two, 2, NULL, NULL));
    /* The first case left bytes 1024 to 1535 in this buffer, and several refused cases pointed at
       it, so a match means that none of them put other data there. */
    printf("untouched %s\n", memcmp(a, expected + 1024, 512) == 0 ? "yes" : "no");
    return 0;
}

/* 32 reads in flight when the handle is closed: each completes exactly once. */
static int modeInflight(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = vfs_open(argv[2]);
    if (fd < 1) return 2;
    /* The file is 16 such pieces long. */
    enum { N = 32, LEN = 65536 };
    /* Static, as 2 MiB is a lot for a stack. */
    static char buffers[N][LEN];
    static struct iovec iov[N];
    reset();
    for (int i = 0; i < N; ++i) {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = LEN;
        /* Each piece is read twice, for instance by requests 0 and 16, both at offset 0, so all 32
           stay inside the file. */
        if (vfs_readv(fd, (uint64_t)(i % 16) * LEN, LEN, &iov[i], 1, done, (void*)(intptr_t)i) != 0) {
            printf("submit %d failed\n", i);
            return 1;
        }
    }
    vfs_close(fd);
    waitFor(N);
    usleep(100000); /* a second callback of any request would arrive by now */
    int once = 0, good = 0;
    /* Held while counting, since a stray callback could still change the arrays. */
    pthread_mutex_lock(&lock);
    for (int i = 0; i < N; ++i) {
        once += calls[i] == 1;
        /* How far each read got before the close is a matter of timing, so a full read and a
           failure are both valid; a partial length is not. */
        good += results[i] == LEN || results[i] == -1;
    }
    printf("callbacks %d, once %d, valid results %d\n", completed, once, good);
    pthread_mutex_unlock(&lock);
    printf("length after close %lld\n", (long long)vfs_getlength(fd));
    return 0;
}

/* Flushes each line, so it is out even if the process ends right after. */
static void printDone(void* opaque, int result) {
    printf("done %d %d\n", (int)(intptr_t)opaque, result);
    fflush(stdout);
}

/* Leaves with the handle open and reads still queued. */
static int modeExit(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = vfs_open(argv[2]);
    if (fd < 1) return 2;
    enum { N = 8, LEN = 4096 };
    /* Static, because the reads are still queued when this function returns and its stack frame is
       gone. */
    static char buffers[N][LEN];
    static struct iovec iov[N];
    for (int i = 0; i < N; ++i) {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = LEN;
        vfs_readv(fd, (uint64_t)i * LEN, LEN, &iov[i], 1, printDone, (void*)(intptr_t)i);
    }
    printf("leaving\n");
    fflush(stdout);
    return 0;
}

/* Prints its own line before leaving, so the output shows the completion of request 3 even though
   exit() does not return. */
static void exitDone(void* opaque, int result) {
    printDone(opaque, result);
    if ((int)(intptr_t)opaque == 3) exit(0);
}

/* Ends the process from inside a callback while other reads are queued. */
static int modeExitInCallback(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = vfs_open(argv[2]);
    if (fd < 1) return 2;
    enum { N = 64, LEN = 4096 };
    static char buffers[N][LEN];
    static struct iovec iov[N];
    for (int i = 0; i < N; ++i) {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = LEN;
        vfs_readv(fd, (uint64_t)i * LEN, LEN, &iov[i], 1, exitDone, (void*)(intptr_t)i);
    }
    /* The main thread never leaves by itself, so the process can only end through the exit in the
       callback of request 3. */
    for (;;) pause();
}

static int modeInit(void) {
    void* state = vfs_init();
    printf("init %s\n", state ? "ok" : "null");
    if (!state) {
        /* Replaces the value the first attempt failed on, to show that a failed set-up can be
           tried again in the same process. */
        setenv("LOG_LEVEL", "2", 1);
        printf("retry %s\n", vfs_init() ? "ok" : "null");
    }
    return 0;
}

/* One call of each function, for the log lines they write. */
static int modeLogs(int argc, char** argv) {
    if (argc < 4) return 2;
    vfs_init();
    vfs_open(NULL);
    vfs_open(argv[3]);
    int fd = vfs_open(argv[2]);
    vfs_getlength(fd);
    vfs_alignment(fd);
    char flag = 0;
    vfs_block_status(fd, 0, 65536, &flag);
    char buffer[1024];
    struct iovec iov[1] = {{buffer, sizeof buffer}};
    reset();
    vfs_readv(fd, 512, 1024, iov, 1, done, (void*)(intptr_t)0);
    vfs_readv(42, 0, 1024, iov, 1, done, (void*)(intptr_t)1);
    /* Both requests report back, also the one on the unknown handle. Waiting here keeps the close
       from overtaking the read, and the stack buffer alive until it is filled. */
    waitFor(2);
    vfs_close(fd);
    vfs_close(42);
    vfs_getlength(42);
    return 0;
}

/* Exits with 2 for a missing argument or an unknown mode, and with 1 when a mode found something
   wrong, so a badly built command line can be told from a failed check. */
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (strcmp(mode, "read") == 0) return modeRead(argc, argv);
    if (strcmp(mode, "handles") == 0) return modeHandles(argc, argv);
    if (strcmp(mode, "status") == 0) return modeStatus(argc, argv);
    if (strcmp(mode, "readv") == 0) return modeReadv(argc, argv);
    if (strcmp(mode, "inflight") == 0) return modeInflight(argc, argv);
    if (strcmp(mode, "exit") == 0) return modeExit(argc, argv);
    if (strcmp(mode, "exit-in-callback") == 0) return modeExitInCallback(argc, argv);
    if (strcmp(mode, "init") == 0) return modeInit();
    if (strcmp(mode, "logs") == 0) return modeLogs(argc, argv);
    return 2;
}
