/*
 * quorvex — builds FAT16 and FAT32 volumes inside image files.
 *
 * A host reaches the library through one exported function, GetInterface(),
 * which returns a table of fifteen operations.  The host fills a part_info
 * descriptor, calls fsys_init to create and format the image, creates
 * directories and files, writes file data, and calls fsys_exit, which writes
 * every directory and both FAT copies and closes the image.
 *
 * This header is usable from C99 and C++.  Every operation uses the C calling
 * convention (cdecl on 32-bit Windows), so the inert slots accept and ignore
 * whatever arguments the host passes.
 */
#ifndef QUORVEX_H
#define QUORVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QVX_CALL __cdecl
#else
#define QVX_CALL
#endif

#if defined(_WIN32)
#if defined(QUORVEX_BUILDING)
#define QVX_EXPORT __declspec(dllexport)
#else
#define QVX_EXPORT
#endif
#else
#if defined(QUORVEX_BUILDING)
#define QVX_EXPORT __attribute__((visibility("default")))
#else
#define QVX_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by the operations that report a status.  Teardown
 * combines the codes of its steps with bitwise OR. */
enum {
    FSYS_OK = 0,
    FSYS_ERR_INIT = 1,    /* no descriptor, or formatting failed */
    FSYS_ERR_NAME = 2,    /* no path, or the name cannot become entries */
    FSYS_ERR_IO = 3,      /* short sector transfer, or image not created */
    FSYS_ERR_BADFS = 4,   /* sector 0 is not an acceptable boot sector */
    FSYS_ERR_NOMEM = 5,   /* an allocation failed */
    FSYS_ERR_HANDLE = 6,  /* null handle or missing component record */
    FSYS_ERR_NOSPACE = 7, /* no free cluster or slots, cluster beyond volume */
    FSYS_ERR_CHAIN = 8    /* end of a cluster chain not found */
};

/* The partition descriptor: 288 bytes, little-endian, fixed to the byte
 * because a separately built host shares it.  The library reads it only
 * while fsys_init runs. */
typedef struct part_info {
    char szImgFile[260];   /*   0: UTF-8 image path, NUL-terminated         */
    uint32_t LAB_offset;   /* 260: byte offset of volume sector 0          */
    uint32_t LAB_setcnt;   /* 264: volume size in 512-byte sectors         */
    uint32_t clussz;       /* 268: cluster size in bytes, 0 = by size      */
    char valume[12];       /* 272: volume label, NUL-terminated            */
    uint8_t fs_type;       /* 284: logged only                             */
    uint8_t doformat;      /* 285: nonzero: write a new empty volume       */
    uint8_t reserved[2];   /* 286: fill to 288 bytes, never read           */
} part_info;

/* valume: at most 11 bytes are used.  Empty or blanks only: no label.  A
 * label that starts with a blank and holds more, or holds a byte that FAT
 * labels forbid, makes fsys_init fail.
 *
 * fsys_exit returns 0 only when every directory, both FATs and the close of
 * the image file succeeded; a write error the system reports only at close
 * (a network file system, a quota) gives FSYS_ERR_IO with a log line. */

/* Opaque handles. */
typedef struct fsys_volume fsys_volume;
typedef struct fsys_file fsys_file;

/* The operation table, in slot order.  The nine inert slots log their own
 * name and return 0; they are declared with a first argument and "..." so a
 * host may pass any arguments, as the C calling convention allows. */
typedef struct fsys_ops {
    int32_t(QVX_CALL *fsys_opendir)(void *, ...);                     /*  0 */
    int32_t(QVX_CALL *fsys_closedir)(void *, ...);                    /*  1 */
    int32_t(QVX_CALL *fsys_readdir)(void *, ...);                     /*  2 */
    int32_t(QVX_CALL *fsys_mkdir)(fsys_volume *, const char *);       /*  3 */
    int32_t(QVX_CALL *fsys_rmdir)(void *, ...);                       /*  4 */
    int32_t(QVX_CALL *fsys_remove)(void *, ...);                      /*  5 */
    int32_t(QVX_CALL *fsys_rename)(void *, ...);                      /*  6 */
    fsys_file *(QVX_CALL *fsys_open)(fsys_volume *, const char *);    /*  7 */
    int32_t(QVX_CALL *fsys_close)(fsys_file *);                       /*  8 */
    int32_t(QVX_CALL *fsys_read)(void *, ...);                        /*  9 */
    uint32_t(QVX_CALL *fsys_write)(const void *, uint32_t, uint32_t,
                                   fsys_file *);                      /* 10 */
    int32_t(QVX_CALL *fsys_seek)(void *, ...);                        /* 11 */
    uint8_t(QVX_CALL *fsys_isend)(void *, ...);                       /* 12 */
    fsys_volume *(QVX_CALL *fsys_init)(const part_info *);            /* 13 */
    int32_t(QVX_CALL *fsys_exit)(fsys_volume *);                      /* 14 */
} fsys_ops;

/* Fills the static operation table and returns it; every call returns the
 * same address. */
QVX_EXPORT fsys_ops *QVX_CALL GetInterface(void);

/* ---- Native extras ------------------------------------------------------
 * Optional settings a host may use beside the table; the table itself never
 * depends on them.  On Windows they are exported by name and reached with
 * GetProcAddress. */

/* Receives every log line of the library, exactly as it would be printed.
 * A null sink restores the default: printf to standard output. */
typedef void(QVX_CALL *quorvex_log_fn)(const char *line, void *ctx);
QVX_EXPORT void QVX_CALL quorvex_set_log_sink(quorvex_log_fn sink, void *ctx);

/* Time stamps of new entries.  quorvex_clock_fixed stamps every entry created
 * from now on with the given Unix time, read as UTC (reproducible images);
 * quorvex_clock_local returns to the local wall-clock time, the default. */
QVX_EXPORT void QVX_CALL quorvex_clock_fixed(int64_t unix_seconds);
QVX_EXPORT void QVX_CALL quorvex_clock_local(void);

/* Appends length bytes of the open file descriptor fd, from its current
 * offset, to the file: the same append as fsys_write(bytes, 1, length, file)
 * of those bytes, with the same result (the bytes appended; 0 when the call
 * is refused), the same chain, the same log lines and the same state after
 * a failure.  The bytes do not pass through the host: each run of
 * consecutive clusters is filled by copy_file_range, so file systems that
 * share extents (XFS, btrfs with reflink) share them, where the image's
 * clusters lie on the file system's block boundaries, and others copy in
 * the kernel; where the kernel refuses, the library reads and writes.  On a
 * volume just formatted, holes of the source (SEEK_DATA/SEEK_HOLE) stay
 * holes of the image.  fd must be a file that can seek; afterwards its
 * offset stands after the bytes appended.  A source that ends early or
 * fails to read ends the call as a failed transfer does ("write file
 * failed! the source ended after N bytes of this call!!\n" or "... reading
 * the source failed at byte N of this call!!\n"): the bytes before the
 * failed run count.
 * POSIX systems only.  quorvex.dll exports it too, as a stub that writes
 * nothing, logs "write file failed! this system has no file descriptors,
 * use fsys_write!!\n" and returns 0: Windows hosts append with fsys_write. */
QVX_EXPORT uint32_t QVX_CALL quorvex_write_fd(fsys_file *file, int fd, uint64_t length);

/* The library's version text, e.g. "0.1.0". */
QVX_EXPORT const char *QVX_CALL quorvex_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
