/* The floor of a build's data copies, for bench.sh case X: the files of a
 * list copied into one file at the places a fresh volume gives them (each at
 * the next cluster boundary from the data area's first byte), with nothing
 * else of a build around them: no directories, no FAT, no names.
 *
 *   copy_floor kernel|plain LIST OUT DATA_START CLUSTER_BYTES OUT_BYTES
 *
 * kernel: each file's whole length by copy_file_range (shared extents where
 * the file system can), its last partial cluster in the same copy, as
 * quorvex_write_fd_at moves a file on a volume just formatted: OUT is set to
 * its length first, so the slack after each file reads as zeros.  plain: each file read in 256 KiB pieces into
 * a page-aligned buffer and written with pwrite, as the command's plain
 * copies do.  OUT is made anew and set to OUT_BYTES first, as the build
 * extends its image; LIST holds one path a line.  Exits non-zero on the
 * first failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PIECE = 256 << 10, PAGE = 4096 };

static int fail(const char *what, const char *path) {
    fprintf(stderr, "copy_floor: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

/* Reads len bytes at from and writes them at to, the last piece padded with
 * zeros to pad bytes in all (a cluster boundary). */
static int copy_plain(int in, int out, char *buf, off_t from, off_t to, off_t len, off_t pad) {
    off_t done = 0;
    while (done < pad) {
        const size_t want = (size_t)(pad - done < PIECE ? pad - done : PIECE);
        const off_t left = len > done ? len - done : 0;
        const size_t data = left < (off_t)want ? (size_t)left : want;
        if (data != 0 && pread(in, buf, data, from + done) != (ssize_t)data) return -1;
        memset(buf + data, 0, want - data);
        if (pwrite(out, buf, want, to + done) != (ssize_t)want) return -1;
        done += (off_t)want;
    }
    return 0;
}

static int copy_kernel(int in, int out, off_t to, off_t len) {
    loff_t src = 0, dst = to;
    while (src < len) {
        const ssize_t moved = copy_file_range(in, &src, out, &dst, (size_t)(len - src), 0);
        if (moved <= 0) return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 7 || (strcmp(argv[1], "kernel") != 0 && strcmp(argv[1], "plain") != 0)) {
        fprintf(stderr, "usage: copy_floor kernel|plain LIST OUT DATA_START CLUSTER_BYTES OUT_BYTES\n");
        return 2;
    }
    const int kernel = strcmp(argv[1], "kernel") == 0;
    const off_t cluster = strtoll(argv[5], NULL, 10);
    off_t at = strtoll(argv[4], NULL, 10);
    FILE *list = fopen(argv[2], "r");
    if (!list) return fail("cannot open", argv[2]);
    unlink(argv[3]);
    const int out = open(argv[3], O_RDWR | O_CREAT | O_EXCL, 0644);
    if (out < 0 || ftruncate(out, strtoll(argv[6], NULL, 10)) != 0) return fail("cannot make", argv[3]);
    char *buf = aligned_alloc(PAGE, PIECE);
    if (!buf || cluster <= 0 || PIECE % cluster != 0) return fail("bad cluster size or memory", argv[5]);
    char path[4096];
    while (fgets(path, sizeof path, list)) {
        path[strcspn(path, "\n")] = 0;
        const int in = open(path, O_RDONLY);
        struct stat st;
        if (in < 0 || fstat(in, &st) != 0) return fail("cannot open", path);
        const off_t pad = (st.st_size + cluster - 1) / cluster * cluster;
        const int r = kernel ? copy_kernel(in, out, at, st.st_size)
                             : copy_plain(in, out, buf, 0, at, st.st_size, pad);
        if (r != 0) return fail("cannot copy", path);
        close(in);
        at += pad;
    }
    if (close(out) != 0) return fail("cannot close", argv[3]);
    return 0;
}
