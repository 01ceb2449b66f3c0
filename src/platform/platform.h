// The platform layer: the only code that differs between Windows and Linux.
// Everything the library needs from the system goes through here: the image
// file, the heap, the clock and the log sink.  The rest of the library is
// plain standard C++ and never includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Image file ---------------------------------------------------------
// An open image file.  Opaque outside the platform sources.
struct plat_file;

// Creates the file at the NUL-terminated UTF-16 path, or truncates it when it
// exists, opened for reading and writing with read and write sharing.
// Returns null when the file cannot be created.
plat_file *plat_file_create(const uint16_t *wide_path);

// Opens the existing file at the NUL-terminated UTF-16 path for reading and
// writing with read and write sharing; never creates or truncates it.
// Returns null when it does not exist or cannot be opened.
plat_file *plat_file_open_existing(const uint16_t *wide_path);

// Creates the file at the NUL-terminated UTF-16 path only when nothing of that
// name exists yet (never truncating, replacing or following anything there),
// opened for reading and writing; on POSIX readable by its owner only.  Returns null when something exists there
// or the file cannot be created.  In the test variant its transfers are
// counted apart from the image's (plat_seams: side_count).
plat_file *plat_file_create_new(const uint16_t *wide_path);

// Removes the file at the NUL-terminated UTF-16 path (closed by then).
// Returns 0 on success.
int plat_file_remove(const uint16_t *wide_path);

// The file's length in bytes, or UINT64_MAX when it cannot be read.
uint64_t plat_file_size(plat_file *f);

// One positioned transfer of len bytes at the absolute 64-bit byte position.
// Returns the number of bytes moved (len on success; less at the end of the
// file or on failure).
uint32_t plat_file_read_at(plat_file *f, uint64_t pos, void *buf, uint32_t len);
uint32_t plat_file_write_at(plat_file *f, uint64_t pos, const void *buf, uint32_t len);

// True when the file is a regular file of length 0 (as plat_file_create
// leaves it), so every byte of it reads as zero until written.  False when
// that cannot be told (a device, a failed query).
bool plat_file_is_empty(plat_file *f);

// Extends the file to at least size bytes, sparsely where the file system
// allows; a longer file is left as it is.  Returns 0 on success.
int plat_file_extend(plat_file *f, uint64_t size);

// Closes the file and releases f.  Returns 0, or -1 when the system reports a
// failure at close (a deferred write error: a network file system, a quota);
// the handle is gone either way.
int plat_file_close(plat_file *f);

// ---- A host's file descriptor as a source of bytes ------------------------
// POSIX only; on Windows plat_fd_supported is false and the rest fail.

bool plat_fd_supported();
// The current offset of fd, or -1 when it is not open or cannot seek.
int64_t plat_fd_offset(int fd);
bool plat_fd_set_offset(int fd, uint64_t pos);
// The length of the file behind fd, or -1.
int64_t plat_fd_size(int fd);
// Reads len bytes at pos into buf.  Returns 0 with *got the bytes read (fewer
// only at the end of the file) or -1 when reading failed.
int plat_fd_read(int fd, uint64_t pos, void *buf, uint32_t len, uint32_t *got);
// Where data lies from pos on: *data is the first byte of data at or after
// pos (the file's length when there is none), *hole the first byte of the
// hole after it.  -1 when the system cannot tell (everything is then data).
int plat_fd_data(int fd, uint64_t pos, uint64_t *data, uint64_t *hole);
// Whether the file behind fd takes at least its length in disk blocks, so
// that asking where its data lies can be left out: true means every byte is
// taken as data (a file with blocks kept past its end may still have a hole,
// whose zeros are then copied like any other bytes); false where unsure.
bool plat_fd_dense(int fd);

// Moves len bytes of fd at src_pos into the image file at pos in the kernel
// (copy_file_range: the file system may share the extents instead).  A write
// transfer for the seams.  *moved is the bytes that reached the image.
constexpr int PLAT_COPY_OK = 0;       // *moved == len, or less where the source ended
constexpr int PLAT_COPY_REFUSED = 1;  // the kernel cannot copy between these files
constexpr int PLAT_COPY_FAILED = 2;   // an error on either side
constexpr int PLAT_COPY_IMAGE_FAILED = 3;  // the image side failed
int plat_file_copy_from_fd(plat_file *f, uint64_t pos, int fd, uint64_t src_pos, uint32_t len,
                           uint32_t *moved);

// ---- Heap ---------------------------------------------------------------
// Every allocation of the library goes through these, so tests can make the
// N-th one fail.
void *plat_malloc(size_t size);
void *plat_calloc(size_t count, size_t size);
void plat_free(void *p);
// A block that starts on a 4 KiB page boundary, for the buffers the image's
// bytes pass through on their way to and from the system: the system copies
// between its file cache and memory at about half speed when the address lies
// a few bytes past a page boundary (seen on AMD EPYC, where a large malloc
// block starts 16 bytes past one).  Freed only with plat_free_pages.
void *plat_malloc_pages(size_t size);
void plat_free_pages(void *p);

// ---- Log sink -----------------------------------------------------------
// Formats one log line printf-style and hands it to the sink; the default
// sink prints it to standard output.
void plat_log(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// While a quiet scope is open on a thread, plat_log drops that thread's
// lines (the library's dry runs, which must log nothing).
void plat_log_quiet_begin();
void plat_log_quiet_end();

typedef void (*plat_log_sink)(const char *line, void *ctx);
void plat_set_log_sink(plat_log_sink sink, void *ctx);

// ---- Clock --------------------------------------------------------------
// The broken-down time to stamp into a new entry: local wall-clock time by
// default, or a fixed instant read as UTC once plat_clock_fixed was called.
// Returns false when the time cannot be read or converted.
bool plat_clock_now(std::tm *out);
void plat_clock_fixed(int64_t unix_seconds);
void plat_clock_local();

// Used by the two platform sources only.
bool plat_local_tm(int64_t t, std::tm *out);
bool plat_utc_tm(int64_t t, std::tm *out);
