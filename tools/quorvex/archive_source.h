// Archives and manifests as the source of a build: tar (ustar, pax, GNU),
// cpio, zip, 7z, ISO 9660 and the other formats libarchive reads, plain or
// compressed (gzip, bzip2, xz, zstd, lz4, ...), recognised by their content;
// and mtree manifests, whose lines name an entry of the volume and the host
// file that holds its data.
//
// Reading happens in two steps.  read_archive() goes through the archive
// once, in its own order, and lists every member with its size (the plan of
// the volume needs all of them before the first entry is created).  Then the
// build reads each file's bytes from the store in the order the volume needs
// them.  Where the bytes are kept in between depends on the archive:
// - a seekable uncompressed tar or cpio file: they lie unchanged in the
//   file; only their position is noted and the first pass skips them;
// - a file compressed with zstd or lz4: the first pass skips those of the
//   members that come in name order (each after every path before it) and
//   spools the others; a second pass, in a thread of its own, decompresses
//   the archive again while the build writes the image: it hands over the
//   skipped members the build reads in the archive's order and spools, as
//   it passes them, those the build needs later than the archive holds them
//   (the plan tells which before the build starts, and the room for them is
//   checked then);
// - anything else (standard input and pipes, gzip, bzip2, xz, zip, 7z,
//   manifests): the first pass spools them.
// What is spooled is kept in memory (large pages where the system gives
// them) up to a budget, archive_request::memory_budget, and beyond it in a
// spool file, which lies next to the image and is unlinked as soon as it
// is created.  An archive read through (compressed, or from a pipe) is read
// ahead of libarchive by a thread of its own.
//
// archive_tree() turns the members into the tree the build checks, plans
// and populates: paths made relative and checked, directories implied by a
// path added, hard links resolved, later duplicates replacing earlier ones;
// archive_source() is the tree source (tree_source.h) that does both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source_tree.h"
#include "tree_source.h"

namespace qcli {

// Whether this build of the command reads archives (it does where it was
// built with libarchive).
bool archive_sources_supported();

// A member of the archive as the archive states it.
struct archive_member {
    enum class kind { directory, file, hard_link, symlink, special };
    kind type = kind::file;
    std::string path;      // as the archive names it, in UTF-8 where path_ok
    bool path_ok = true;   // false: the name is not valid UTF-8 (path holds its bytes)
    std::string link;      // hard links: the member they name
    bool link_ok = true;
    uint64_t size = 0;     // bytes of data (files; hard links that carry data)
    bool has_mtime = false;
    int64_t mtime = 0;     // Unix seconds
    int64_t record = -1;   // the store's record of its data, or -1 for none
};

// The bytes of the members, read back after the scan.
class archive_store {
public:
    virtual ~archive_store() = default;
    // The records the build will read, in the order it reads them (each
    // from its start to its end; a record may appear more than once), told
    // before the first read.  A store that reads the archive a second time
    // hands over the members read in the archive's order as it comes to
    // them and spools the others as it passes them.  Returns why the build
    // cannot read them so (no room for that spool), or "".
    virtual std::string plan(const std::vector<int64_t> &order) {
        (void)order;
        return std::string();
    }
    // Fills buf with up to len bytes of the record from offset on; returns
    // the count (0 at its end) or -1 with err set.
    virtual int64_t read(int64_t record, uint64_t offset, void *buf, size_t len,
                         std::string &err) = 0;
    // As file_reader::read_held, for the record from offset on.
    virtual int64_t read_held(int64_t record, uint64_t offset, const void **at, size_t len,
                              std::string &err) {
        (void)record;
        (void)offset;
        (void)at;
        (void)len;
        (void)err;
        return file_reader::no_buffer;
    }
};

struct archive_request {
    std::string source;      // a file, or "-" for standard input
    bool manifest = false;   // an mtree manifest rather than an archive
    // SOURCE was taken for an archive because it is no directory (rather
    // than by --source-format): messages say both.
    bool guessed = false;
    std::string spool_dir;   // where the spool file is made ("" = the current directory)
    // The most bytes of members kept in memory rather than in the spool
    // file; unset: QUORVEX_SPOOL_MEMORY, or else a quarter of the memory, up
    // to 4 GiB.
    std::optional<uint64_t> memory_budget;
    // Called now and then with the archive bytes read so far and the
    // archive's size (0 when unknown, as for standard input); once more with
    // UINT64_MAX at the end of the first pass.
    std::function<void(uint64_t, uint64_t)> progress;
};

struct archive_listing {
    std::vector<archive_member> members;  // in the archive's order
    std::vector<scan_issue> issues;       // an error stops the build
    std::unique_ptr<archive_store> store;
    int64_t archive_mtime = 0;            // of the archive file (standard input: now)
    uint64_t archive_bytes = 0;           // read from the archive
    uint64_t spooled_bytes = 0;           // kept by the first pass, in memory or the spool file
    uint64_t held_bytes = 0;              // of those, kept in memory
    bool has_errors() const;
};

// Reads the members of the archive (or manifest) at request.source.
archive_listing read_archive(const archive_request &request);

// The member's path as a relative volume path ("a/b/c"; "" for the top
// directory): leading "/" and "./" dropped (dropped_root tells whether a
// "/" was among them), empty and "." components left out.  Returns the
// reason when the path cannot be stored safely: a ".." component, or an
// absolute path of another system (a drive letter, a leading backslash).
std::string member_path(const std::string &raw, std::string &out, bool &dropped_root);

// The tree the build plans from the members: every path checked, implied
// directories (stamped implied_mtime) created, hard links given the bytes of
// the file they name, a later member of a path replacing an earlier one (with
// a warning), symbolic links and special files left out with a warning each,
// entries opt.excludes names left out.  Names are not judged here: the build
// checks them as for every source.  Each file's src_entry has record set to
// the store record holding its bytes (-1: empty), and host_path names it in
// messages ("path (in source_shown)").
scan_result archive_tree(const std::vector<archive_member> &members, int64_t implied_mtime,
                         const scan_options &opt, const std::string &source_shown);

// The archive (or manifest) as the source of a build.  Directories that no
// member names are stamped implied_mtime, or the archive's own time.
std::unique_ptr<tree_source> archive_source(const archive_request &request,
                                            const scan_options &opt,
                                            std::optional<int64_t> implied_mtime);

}  // namespace qcli
