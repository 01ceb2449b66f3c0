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
    uint8_t doformat;      /* 285: nonzero: write a new empty volume;      */
                           /*      0: add to the volume already there      */
    uint8_t reserved[2];   /* 286: fill to 288 bytes, never read           */
} part_info;

/* doformat: nonzero creates (or truncates) szImgFile and formats a new
 * volume.  0 opens the existing szImgFile as it is (never creating or
 * truncating it; a missing file fails like one that cannot be created) and
 * mounts the FAT16 or FAT32 volume at LAB_offset, whatever wrote it, to add
 * directories and files to it.  LAB_setcnt must equal the boot sector's total
 * sectors.  Refused at fsys_init, with one log line each and nothing written:
 * FAT12, sectors other than 512 bytes, a FAT count other than 1 or 2,
 * differing FAT copies, FAT32 with mirroring off or a version other than 0,
 * a root cluster outside the volume, a volume that ends beyond the file, a
 * damaged root chain.  Existing entries are never changed; new names that
 * exist (long or short, ASCII case aside) are refused; new aliases avoid every
 * short name there; subdirectories are read when a path first walks into
 * them, and one that is damaged (a chain shared with another, a loop, a
 * cluster outside the volume, a directory that contains itself, data behind
 * its end mark) refuses that operation with a line.  Until fsys_exit, only
 * free clusters of the image receive data; fsys_exit then writes new
 * directory clusters first, then the changed old directory sectors, then the
 * FATs and the FSInfo sector, each sector holding its old content plus the
 * additions, so a failure or crash at any point loses no file that was there.
 *
 * valume: at most 11 bytes are used.  Empty or blanks only: no label.  A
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

/* Returns the static operation table, filled when the library is loaded;
 * every call returns the same address (and puts back any slot a host
 * overwrote).
 *
 * Threads: volumes share nothing but this table and the library's constant
 * character tables, so a host may build several volumes at once, each in its
 * own thread, calling any operation on its own volume and its own files.  One
 * volume (and its files) must not be used by two threads at once.  The
 * native extras below (log sink, clock mode) are process-wide settings: set
 * them before the threads start; the log sink may then be called from every
 * thread that works on a volume, at the same time. */
QVX_EXPORT fsys_ops *QVX_CALL GetInterface(void);

/* ---- Native extras ------------------------------------------------------
 * Optional settings a host may use beside the table; the table itself never
 * depends on them.  On Windows they are exported by name and reached with
 * GetProcAddress. */

/* Receives every log line of the library, exactly as it would be printed.
 * A null sink restores the default: printf to standard output.  One setting
 * for the whole process (see the note on threads above). */
typedef void(QVX_CALL *quorvex_log_fn)(const char *line, void *ctx);
QVX_EXPORT void QVX_CALL quorvex_set_log_sink(quorvex_log_fn sink, void *ctx);

/* Time stamps of new entries.  quorvex_clock_fixed stamps every entry created
 * from now on with the given Unix time, read as UTC (reproducible images);
 * quorvex_clock_local returns to the local wall-clock time, the default.
 * One setting for the whole process, like the log sink. */
QVX_EXPORT void QVX_CALL quorvex_clock_fixed(int64_t unix_seconds);
QVX_EXPORT void QVX_CALL quorvex_clock_local(void);

/* Appends length bytes of the open file descriptor fd, from its current
 * offset, to the file: the same append as fsys_write(bytes, 1, length, file)
 * of those bytes, with the same result (the bytes appended; 0 when the call
 * is refused), the same chain, the same log lines and the same state after a
 * failure.  The bytes do not pass through the host: each run of consecutive
 * clusters is filled by copy_file_range, so file systems that share extents
 * (XFS, btrfs with reflink) share them, where the image's clusters lie on
 * the file system's block boundaries, and others copy in the kernel; where
 * the kernel refuses, the library reads and writes.  On a volume just
 * formatted, holes of the source (SEEK_DATA/SEEK_HOLE) stay holes of the
 * image, and the last bytes go in the same copy_file_range as the whole
 * clusters before them (the clusters the call appends read as zeros there,
 * so their slack needs no write) instead of through a buffer; the image's
 * bytes are the same.  fd must be a file that can seek; afterwards its
 * offset stands after the bytes appended.  A source that ends early or fails
 * to read ends the call as a failed transfer does ("write file failed! the
 * source ended after N bytes of this call!!\n" or "... reading the source
 * failed at byte N of this call!!\n"): the bytes before the failed run
 * count.  POSIX systems only.  quorvex.dll exports it too, as a stub that
 * writes nothing, logs "write file failed! this system has no file
 * descriptors, use fsys_write!!\n" and returns 0: Windows hosts append with
 * fsys_write. */
QVX_EXPORT uint32_t QVX_CALL quorvex_write_fd(fsys_file *file, int fd, uint64_t length);

/* The same append with the bytes of fd from byte offset on, read by
 * position: the descriptor's own offset is not used, and it stands where it
 * stood when the call returns.  With flags 0 on a volume just formatted the
 * library may ask where the source's data lies (lseek SEEK_DATA/SEEK_HOLE,
 * which have no positioned form): that moves the offset while the call runs,
 * and it is put back before the call returns, so another user of the same
 * open file (a thread, a dup, a child) must not read or write by offset
 * meanwhile.  Should the put-back fail, the call logs "write file: the
 * descriptor's offset could not be put back to N!!\n" and still returns the
 * bytes appended.  With QUORVEX_FD_NO_HOLES nothing is called on fd but the
 * copy, so a host that copies a whole file makes no other call on it.  Results, chain, log lines and the state after a failure are those
 * of quorvex_write_fd (and of fsys_write of those bytes).  flags: 0, or
 * QUORVEX_FD_NO_HOLES when the host knows the source has no holes (its
 * blocks cover its length, as fstat's st_blocks tells): the library then
 * never asks where its data lies, and copies zeros where a hole would have
 * stayed one (the same bytes).  Other bits are refused ("write file failed!
 * unknown flags 0x..!!\n"), as are a negative fd ("... descriptor N is not
 * an open file that can seek!!\n") and an offset + length past 2^63 - 1
 * ("... offset N is beyond what a file can hold!!\n"); a descriptor that
 * cannot be read by position fails as a source that fails to read.  POSIX
 * systems only; quorvex.dll exports the same stub as for quorvex_write_fd. */
#define QUORVEX_FD_NO_HOLES 1u
QVX_EXPORT uint32_t QVX_CALL quorvex_write_fd_at(fsys_file *file, int fd, uint64_t offset,
                                                 uint64_t length, uint32_t flags);

/* The library's version text, e.g. "0.1.0". */
QVX_EXPORT const char *QVX_CALL quorvex_version(void);


/* ---- Volume rules and format options -------------------------------------
 * The rules the library applies when it formats and fills a volume, asked
 * without writing anything, so a host can plan a volume (its size, its
 * layout, the names it can hold) before it builds one; and an fsys_init
 * with format options.
 *
 * Records passed to these functions begin with struct_size, which the host
 * sets to sizeof the record as its header declares it.  Later versions of
 * the library only add fields at the end: a library reads and fills no more
 * than struct_size bytes, and treats fields a host's shorter record lacks as
 * zero.  A host's longer record is accepted when every field the library
 * does not know is zero. */

/* FAT type preference. */
enum {
    QUORVEX_FAT_AUTO = 0, /* by size: FAT16 up to 1048576 sectors, FAT32 above */
    QUORVEX_FAT16 = 16,
    QUORVEX_FAT32 = 32
};

typedef struct quorvex_format_options {
    uint32_t struct_size;    /* sizeof(quorvex_format_options) */
    uint32_t fat_type;       /* QUORVEX_FAT_AUTO, QUORVEX_FAT16 or QUORVEX_FAT32 */
    uint32_t hidden_sectors; /* sectors before the volume on its disk: the
                                partition's first sector, 0 without a table */
    uint32_t volume_id;      /* the boot sector's volume serial number */
} quorvex_format_options;

/* fsys_init with format options: the same descriptor lines, the same
 * checks and the same volume, with the options applied.  Null options, or
 * options all zero, give exactly what fsys_init gives (which means: FAT type
 * by size, hidden sectors 0, volume ID 0).  Options the library cannot
 * honour (an unknown FAT type, a record too short to hold struct_size,
 * unknown fields that are not zero) are refused with one log line and a
 * null result, and nothing is created.  A FAT type the size does not allow
 * (too few or too many clusters for it) is refused as fsys_init refuses such
 * a volume. */
QVX_EXPORT fsys_volume *QVX_CALL quorvex_init_ex(const part_info *part,
                                                 const quorvex_format_options *options);

/* The layout the formatter gives a volume, and whether it would write it. */
enum {
    QUORVEX_LAYOUT_OK = 0,
    QUORVEX_LAYOUT_BAD_CLUSTER_SIZE = 1, /* not a power of two from 512 to 32768 bytes */
    QUORVEX_LAYOUT_TOO_SMALL = 2,        /* the system areas leave no data cluster */
    QUORVEX_LAYOUT_CLUSTER_COUNT = 3,    /* cluster_count outside min..max_clusters */
    QUORVEX_LAYOUT_BAD_OPTIONS = 4,      /* options the library cannot honour */
    QUORVEX_LAYOUT_BAD_ARGUMENT = 5      /* no out record, or one too short */
};

typedef struct quorvex_layout_info {
    uint32_t struct_size;          /* sizeof(quorvex_layout_info), set by the host */
    uint32_t fat_type;             /* 16 or 32 */
    uint32_t total_sectors;        /* the volume's sectors, as asked */
    uint32_t sectors_per_cluster;
    uint32_t cluster_bytes;
    uint32_t reserved_sectors;
    uint32_t fat_count;            /* 2 */
    uint32_t fat_sectors;          /* sectors of one FAT */
    uint32_t root_entries;         /* slots of the fixed FAT16 root, 0 on FAT32 */
    uint32_t root_dir_sectors;     /* 0 on FAT32 */
    uint32_t first_data_sector;    /* of cluster 2, counted from the volume's start */
    uint32_t cluster_count;        /* data clusters */
    uint32_t allocatable_clusters; /* clusters entry creation and file writes can
                                      take on the empty volume, the FAT32 root's
                                      cluster included */
    uint32_t min_clusters;         /* the cluster counts the formatter accepts */
    uint32_t max_clusters;         /*   for this FAT type */
    uint32_t same_choice_up_to;    /* every size from total_sectors up to this one
                                      gets the same FAT type, sectors per cluster
                                      and root entries (the formatter's tables
                                      change their choice only above it) */
} quorvex_layout_info;

/* Runs the formatter's own choice of parameters for a volume of `sectors`
 * sectors, `cluster_bytes` as part_info's clussz (0: by size) and options as
 * quorvex_init_ex takes them (null: automatic), without writing anything.
 * Fills out (as far as out->struct_size reaches) and returns
 * QUORVEX_LAYOUT_OK when fsys_init / quorvex_init_ex would format and mount
 * such a volume, or the reason it would not (the fields are filled as far as
 * the parameters go).  The label does not change the layout. */
QVX_EXPORT int32_t QVX_CALL quorvex_layout(uint32_t sectors, uint32_t cluster_bytes,
                                           const quorvex_format_options *options,
                                           quorvex_layout_info *out);

/* The longest path entry creation takes, in bytes without the NUL, and the
 * largest file fsys_write makes. */
#define QUORVEX_PATH_MAX_BYTES 1023u
#define QUORVEX_FILE_MAX_BYTES 0xFFFFFFFFu

/* Whether a name can be the name of a new entry, checked exactly as entry
 * creation checks it, and what it takes. */
enum {
    QUORVEX_NAME_OK = 0,
    QUORVEX_NAME_EMPTY = 1,
    QUORVEX_NAME_TOO_MANY_BYTES = 2, /* more than 255 bytes of UTF-8 */
    QUORVEX_NAME_BAD_UTF8 = 3,
    QUORVEX_NAME_TOO_MANY_UNITS = 4, /* more than 255 UTF-16 units */
    QUORVEX_NAME_FORBIDDEN = 5,      /* a control character or one of " * / : < > ? \ | */
    QUORVEX_NAME_TRAILING_SPACE = 6,
    QUORVEX_NAME_NO_ALIAS = 7,       /* only dots and spaces: no 8.3 alias can be made */
    QUORVEX_NAME_LONG_TAKEN = 8,     /* quorvex_dir_names: an earlier entry has this long
                                        name (ASCII letters folded) */
    QUORVEX_NAME_SHORT_TAKEN = 9,    /* quorvex_dir_names: the name reads as its own 8.3
                                        name and an earlier entry has that alias */
    QUORVEX_NAME_ALIASES_USED_UP = 10 /* quorvex_dir_names: every alias candidate taken */
};

typedef struct quorvex_name_info {
    uint32_t struct_size;  /* sizeof(quorvex_name_info), set by the host */
    int32_t status;        /* QUORVEX_NAME_OK or the reason */
    uint32_t units;        /* UTF-16 units of the long name */
    uint32_t slots;        /* directory slots of its entry set (long-name
                              entries and the short entry), 0 if refused */
    uint32_t bad_char;     /* QUORVEX_NAME_FORBIDDEN: the character refused */
    uint32_t own_alias;    /* 1: the name fits the 8.3 form as it stands
                              (dots inside, spaces or letter case aside):
                              unless an earlier name took that form, it is
                              its alias, with no ~N tail */
    uint32_t reads_as_alias; /* 1: the name reads exactly as that 8.3 name
                              (README.TXT, readme.txt; not "a b.txt"): it is
                              that very name, which no other entry may take */
    uint32_t earlier;      /* quorvex_dir_names, LONG_TAKEN / SHORT_TAKEN: the
                              index of the earlier name */
    char short_name[11];   /* the 8.3 name as stored (8 + 3 bytes, space padded,
                              letters in capitals): with own_alias that name;
                              from quorvex_dir_names the alias given */
    char fill_;            /* 0 */
} quorvex_name_info;

/* Checks one name (a path component, NUL-terminated UTF-8) as entry creation
 * will.  Returns info->status; info is filled as far as struct_size
 * reaches (a null info just returns the status). */
QVX_EXPORT int32_t QVX_CALL quorvex_name_check(const char *name, quorvex_name_info *info);

/* Directory slots the entry set of a name takes, or 0 when entry creation
 * refuses the name. */
QVX_EXPORT uint32_t QVX_CALL quorvex_entry_slots(const char *name);

/* The entries of one new directory, created in this order: for each name,
 * the status entry creation will give it (an earlier name may take its long
 * name or its 8.3 alias) and the 8.3 alias it gets.  Runs the library's own
 * entry creation on a scratch directory in memory; writes nothing, logs
 * nothing.  Every results[i].struct_size must be set.  Returns the number of names refused, or -1 when an argument
 * is missing or memory runs out. */
QVX_EXPORT int32_t QVX_CALL quorvex_dir_names(const char *const *names, uint32_t count,
                                              quorvex_name_info *results);

/* How one directory fills up. */
enum {
    QUORVEX_DIR_SUBDIRECTORY = 0, /* holds "." and ".." */
    QUORVEX_DIR_ROOT = 1,
    QUORVEX_DIR_ROOT_LABELLED = 2 /* the root of a volume with a label entry */
};
enum {
    QUORVEX_DIR_OK = 0,
    QUORVEX_DIR_ROOT_FULL = 1,     /* the fixed FAT16 root has fewer slots than needed */
    QUORVEX_DIR_TOO_MANY_SLOTS = 2 /* more than slot_limit: no volume holds it */
};
typedef struct quorvex_dir_usage {
    uint32_t struct_size;  /* sizeof(quorvex_dir_usage), set by the host */
    int32_t status;        /* QUORVEX_DIR_OK or the reason */
    uint32_t slots_used;   /* ".", ".." or the label entry included */
    uint32_t slot_limit;   /* the most slots a directory of this kind can hold */
    uint32_t clusters;     /* of its chain; 0 for the fixed FAT16 root */
} quorvex_dir_usage;

/* Slots and clusters of a directory of `kind` into which entry creation puts
 * entry sets of set_slots[0..count-1] slots, in that order, on a volume of
 * this layout (as quorvex_layout gives it).  A null layout counts slots only
 * (clusters 0, a root taken as growable).  Returns out->status, or -1 when an
 * argument is missing. */
QVX_EXPORT int32_t QVX_CALL quorvex_dir_usage_of(const quorvex_layout_info *layout,
                                                 uint32_t kind, const uint32_t *set_slots,
                                                 uint32_t count, quorvex_dir_usage *out);

/* Why the formatter refuses a volume label: 0 when it takes it, 1 when it
 * holds a byte FAT labels forbid (stored in *bad), 2 when it starts with a
 * blank.  Only its first 11 bytes count, as in part_info's valume. */
QVX_EXPORT int32_t QVX_CALL quorvex_label_check(const char *label, uint8_t *bad);

/* Decodes the UTF-8 character at s (n bytes available) as the library does
 * for names: returns its length (1 to 4) and stores the code point, or
 * returns -1 for a malformed, overlong or surrogate sequence. */
QVX_EXPORT int32_t QVX_CALL quorvex_utf8_decode(const char *s, uint32_t n, uint32_t *code_point);

/* ---- Adding to existing images ---------------------------------------------
 * For hosts that open an image with doformat 0 (see part_info). */

/* The total sectors recorded in the FAT16 or FAT32 boot sector at byte
 * `offset` of the existing file `image` (UTF-8), which is opened as it is and
 * never created or changed: what LAB_setcnt must be.  Returns 0 and stores the
 * count, 3 (FSYS_ERR_IO) when the file cannot be opened or read there, 4
 * (FSYS_ERR_BADFS) when no boot sector the mount accepts lies there. */
QVX_EXPORT int32_t QVX_CALL quorvex_volume_sectors(const char *image, uint32_t offset,
                                                   uint32_t *sectors);

/* What `path` names on a mounted volume: 0 nothing, 1 a file, 2 a directory
 * (the root included), matched as entry creation matches names (long name,
 * ASCII letters folded, or 8.3 name).  Directories of an existing image are
 * read as the walk needs them; a damaged one on the way gives the negative
 * error code (logged).  Nothing is written. */
QVX_EXPORT int32_t QVX_CALL quorvex_entry_kind(fsys_volume *volume, const char *path);

/* The clusters a mounted volume can still hand out, and (when cluster_bytes
 * is not null) the bytes of one cluster.  0 for a null volume. */
QVX_EXPORT uint32_t QVX_CALL quorvex_free_clusters(fsys_volume *volume, uint32_t *cluster_bytes);

/* Keeps an undo record for a volume opened with doformat 0.  From this call
 * on, before the library first overwrites any sector of the image (file data,
 * directory, FAT, FSInfo), it saves what the sector held into the file
 * `journal` (a UTF-8 path of at most 511 bytes, created anew: the call fails
 * when anything of that name exists; on POSIX with mode 0600, as it may hold
 * bytes of deleted files; runs of sectors that held only zeros are recorded
 * without their bytes).  A write whose old sectors cannot be saved
 * is not made: the operation that needed it fails as it does when the image
 * cannot be written, with a line.  quorvex_discard then writes every saved
 * sector back before it releases the volume, and so does an fsys_exit that
 * fails (its close of the image included): the image is byte for byte what
 * it was at this call.  An fsys_exit that succeeds, and a discard whose
 * putting back succeeds, remove the journal; when putting back fails the
 * journal is kept and the logged line names it.  Sectors written before this
 * call are not covered.  The journal holds a 24-byte header ("QVXUNDO1", the
 * sector size, the volume's byte offset, the image's length) and records of
 * (first sector, count, flags) with the sectors' bytes unless flag 1 (zeros)
 * is set; it is not kept durable against a crash of the system.
 * Returns 0; 3 (FSYS_ERR_IO) with a line when the journal cannot be created
 * or written; 5 when memory runs out; 6 for a null volume or journal, a
 * volume that was formatted (doformat 1, with a line), or one that keeps a
 * record already (with a line). */
QVX_EXPORT int32_t QVX_CALL quorvex_keep_undo(fsys_volume *volume, const char *journal);

/* Releases a mounted volume like fsys_exit but writes nothing: no directory,
 * FAT or FSInfo sector.  On a volume opened with doformat 0 the image's
 * entries and FATs then stay exactly as they were; only clusters that were
 * free may hold data written since the mount, unless an undo record is kept
 * (quorvex_keep_undo): then every sector written since it began is put back
 * first.  Returns 0; 3 (FSYS_ERR_IO) when the image could not be put back
 * (the journal is kept, the logged line names it; the volume is released all
 * the same); 6 for a null volume. */
QVX_EXPORT int32_t QVX_CALL quorvex_discard(fsys_volume *volume);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
