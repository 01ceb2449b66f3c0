// quorvex_write_fd and quorvex_write_fd_at: the same append as fsys_write of
// the same bytes (result, log lines, image byte for byte), for plain, sparse
// and unaligned sources, with in-kernel copies and with copies refused; every image transfer failed
// in turn gives what fsys_write gives; a source that ends early or fails to
// read, and the refusals.  Images are judged by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/le.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "file/file.h"
#include "common/volume.h"
#include "interface/slots.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : d) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return d;
}

// A source file with the bytes; holes where `holes` marks 64 KiB pieces that
// are zeros (the file is made sparse there by skipping them).
std::string source_file(const qt::TempDir &dir, const std::string &name, const std::vector<uint8_t> &bytes,
                        bool sparse = false) {
    const std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const size_t piece = 65536;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        bool zero = true;
        for (size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
        if (sparse && zero) continue;
        EXPECT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ::close(fd);
    return path;
}

struct Outcome {
    uint32_t result = 0;
    uint32_t size = 0;
    std::vector<std::string> lines;
    std::string image;
    int64_t disk = 0;
};

// How the bytes are appended: fsys_write; quorvex_write_fd from the
// descriptor's offset (with copies, or with every copy refused);
// quorvex_write_fd_at from a position past bytes that do not belong to the
// file (with flags 0, or saying the source has no holes).
enum class Via { Memory, Fd, FdRefused, FdAt, FdAtNoHoles };

const char *via_name(Via via) {
    switch (via) {
    case Via::Memory: return "fsys_write";
    case Via::Fd: return "quorvex_write_fd";
    case Via::FdRefused: return "quorvex_write_fd, copies refused";
    case Via::FdAt: return "quorvex_write_fd_at";
    case Via::FdAtNoHoles: return "quorvex_write_fd_at, no holes";
    }
    return "";
}

bool at_position(Via via) { return via == Via::FdAt || via == Via::FdAtNoHoles; }

// What quorvex_write_fd_at's source holds before the file's bytes (64 KiB,
// so the holes of a sparse source stay where they are), and where the
// descriptor's own offset stands meanwhile.
constexpr size_t AT_PREFIX = 65536;
constexpr off_t AT_FD_OFFSET = 7;

struct Plan {
    std::vector<uint8_t> head;  // written first by fsys_write (leaves the position unaligned)
    std::vector<uint8_t> data;  // then appended through the path under test
    bool sparse = false;
    uint32_t setcnt = 65536;
    uint32_t clussz = 0;
    uint64_t xfer_fail_at = 0;  // counted from the append under test
    uint64_t xfer_short_at = 0;
    struct transfer {
        bool write;
        uint64_t pos;
        uint32_t len;
        // The same place: direction and position.
        bool operator==(const transfer &o) const { return write == o.write && pos == o.pos; }
    };
    std::vector<transfer> *seen = nullptr;  // the append's image transfers, when set
};

// Builds /a/file.bin with the plan on a fresh volume and unmounts.
Outcome build(const qt::TempDir &dir, const std::string &tag, const Plan &plan, Via via) {
    Outcome out;
    out.image = dir.file(tag + ".img");
    plat_seams_reset();
    plat_clock_fixed(1700000000);
    part_info p = qt::make_part(out.image, plan.setcnt, 0, plan.clussz, "FD");
    fsys_volume *v = nullptr;
    {
        qt::LogCapture quiet;
        v = fsys_init(&p);
    }
    EXPECT_NE(v, nullptr);
    if (!v) return out;
    EXPECT_EQ(fsys_mkdir(v, "/a"), 0);
    fsys_file *f = fsys_open(v, "/a/file.bin");
    EXPECT_NE(f, nullptr);
    if (!plan.head.empty())
        EXPECT_EQ(fsys_write(plan.head.data(), 1, static_cast<uint32_t>(plan.head.size()), f), plan.head.size());
    std::vector<uint8_t> held = at_position(via) ? pattern(AT_PREFIX, 99) : std::vector<uint8_t>{};
    held.insert(held.end(), plan.data.begin(), plan.data.end());
    const std::string src = source_file(dir, tag + ".src", held, plan.sparse);
    int fd = ::open(src.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (at_position(via)) ::lseek(fd, AT_FD_OFFSET, SEEK_SET);
    {
        qt::LogCapture log;
        plat_seams_reset();
        g_plat_seams.xfer_fail_at = plan.xfer_fail_at;
        g_plat_seams.xfer_short_at = plan.xfer_short_at;
        g_plat_seams.src_refuse_copy = via == Via::FdRefused;
        if (plan.seen) {
            plan.seen->clear();
            g_plat_seams.observer = [](void *ctx, int is_write, uint64_t pos, uint32_t len) {
                static_cast<std::vector<Plan::transfer> *>(ctx)->push_back(
                    {is_write != 0, pos, len});
            };
            g_plat_seams.observer_ctx = plan.seen;
        }
        if (via == Via::Memory)
            out.result = fsys_write(plan.data.data(), 1, static_cast<uint32_t>(plan.data.size()), f);
        else if (at_position(via))
            out.result = quorvex_write_fd_at(f, fd, AT_PREFIX, plan.data.size(),
                                             via == Via::FdAtNoHoles ? QUORVEX_FD_NO_HOLES : 0);
        else
            out.result = quorvex_write_fd(f, fd, plan.data.size());
        plat_seams_reset();
        out.lines = log.lines;
    }
    if (at_position(via))
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), AT_FD_OFFSET);
    else if (via != Via::Memory)
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(out.result));
    ::close(fd);
    out.size = f->size;
    fsys_close(f);
    EXPECT_EQ(fsys_exit(v), 0);
    plat_clock_local();
    // Settle the image on disk first: until write-back, the file system has
    // not yet counted the extent blocks of a file with many holes, and when
    // write-back happens depends on the machine's load.
    if (int image_fd = ::open(out.image.c_str(), O_RDONLY); image_fd >= 0) {
        ::fsync(image_fd);
        ::close(image_fd);
    }
    out.disk = qt::disk_usage(out.image);
    return out;
}

bool same_bytes(const std::string &a, const std::string &b) {
    return qt::run("cmp " + qt::sh_quote(a) + " " + qt::sh_quote(b)).status == 0;
}

std::vector<uint8_t> mcopy(const std::string &image, const std::string &path, const qt::TempDir &dir) {
    const std::string dst = dir.file("copied.bin");
    std::remove(dst.c_str());
    qt::CmdResult r = qt::run("mcopy -n " + qt::mtools_image(image) + " " + qt::sh_quote(path) + " " +
                              qt::sh_quote(dst));
    EXPECT_EQ(r.status, 0) << r.out;
    return qt::read_file(dst);
}

// ---- the same append as fsys_write ---------------------------------------------------

TEST(WriteFd, SameImageAsFsysWriteOfTheSameBytes) {
    std::vector<uint8_t> sparse(3 * 65536 + 700, 0);  // data, hole, data, short tail
    {
        const std::vector<uint8_t> a = pattern(65536, 5), b = pattern(65536 + 700, 6);
        std::copy(a.begin(), a.end(), sparse.begin());
        std::copy(b.begin(), b.end(), sparse.begin() + 2 * 65536);
    }
    // Runs long enough for the kernel copy to move its bulk from a 64 KiB
    // boundary of the image, with a hole between them.
    std::vector<uint8_t> long_runs = pattern((5 << 20) / 2 + 3000, 13);
    std::fill(long_runs.begin() + (5 << 20) / 4, long_runs.begin() + (5 << 20) / 4 + 131072, 0);
    struct Row {
        const char *what;
        Plan plan;
    };
    const Row rows[] = {
        {"one byte", {{}, pattern(1, 1)}},
        {"a cluster less one", {{}, pattern(2047, 2)}},
        {"whole clusters", {{}, pattern(8 * 2048, 3)}},
        {"unaligned head and a tail", {pattern(300, 4), pattern(5 * 2048 + 11, 7)}},
        {"sparse source", {{}, sparse, true}},
        {"sparse source after a head", {pattern(100, 8), sparse, true}},
        {"all hole", {{}, std::vector<uint8_t>(20 * 65536, 0), true}},
        {"FAT32, 4 KiB clusters", {pattern(10, 9), pattern(300000, 10), false, 1048577, 4096}},
        {"more than 1 MiB after a head", {pattern(300, 14), pattern((2 << 20) + 777, 15)}},
        {"sparse, runs of more than 1 MiB", {pattern(5000, 16), long_runs, true}},
    };
    for (const Row &row : rows) {
        for (Via via : {Via::Fd, Via::FdRefused, Via::FdAt, Via::FdAtNoHoles}) {
            SCOPED_TRACE(std::string(row.what) + ", " + via_name(via));
            qt::TempDir dir;
            const Outcome mem = build(dir, "mem", row.plan, Via::Memory);
            const Outcome fd = build(dir, "fd", row.plan, via);
            EXPECT_EQ(fd.result, row.plan.data.size());
            EXPECT_EQ(fd.result, mem.result);
            EXPECT_EQ(fd.size, mem.size);
            EXPECT_EQ(fd.lines, mem.lines);
            EXPECT_TRUE(same_bytes(fd.image, mem.image));
            // Holes of the source stay holes: no more disk than fsys_write,
            // which skips the same zero clusters (unless the caller said
            // there are none: then zeros are copied).
            if (row.plan.sparse && via != Via::FdAtNoHoles) EXPECT_LE(fd.disk, mem.disk);
            EXPECT_TRUE(qt::fsck_clean(fd.image));
            std::vector<uint8_t> whole = row.plan.head;
            whole.insert(whole.end(), row.plan.data.begin(), row.plan.data.end());
            EXPECT_TRUE(mcopy(fd.image, "::/a/file.bin", dir) == whole);
        }
    }
}

// Every image transfer of the append failed (and shortened) in turn: the
// result, the size, the lines and the image are those of fsys_write when its
// transfer at the same place fails.  On the fresh volume the tail goes in the
// whole clusters' copy, one transfer fewer than fsys_write makes; where
// copies are refused, the transfers are fsys_write's.
void each_failed_transfer_gives_what_fsys_write_gives(const Plan &plan,
                                                      std::initializer_list<Via> vias) {
    for (Via via : vias) {
        SCOPED_TRACE(via_name(via));
        std::vector<Plan::transfer> by_fd, by_memory;
        {
            qt::TempDir dir;
            Plan p = plan;
            p.seen = &by_fd;
            build(dir, "fd", p, via);
            p.seen = &by_memory;
            build(dir, "mem", p, Via::Memory);
        }
        EXPECT_EQ(by_fd.size() + (via == Via::FdRefused ? 0 : 1), by_memory.size());
        for (uint64_t k = 1; k <= by_fd.size(); ++k) {
            const auto same_place = std::find(by_memory.begin(), by_memory.end(), by_fd[k - 1]);
            ASSERT_NE(same_place, by_memory.end());
            const uint64_t m = static_cast<uint64_t>(same_place - by_memory.begin()) + 1;
            for (int shorten = 0; shorten < 2; ++shorten) {
                SCOPED_TRACE(std::string(shorten ? "short " : "failed ") + std::to_string(k));
                Plan p = plan, q = plan;
                (shorten ? p.xfer_short_at : p.xfer_fail_at) = k;
                (shorten ? q.xfer_short_at : q.xfer_fail_at) = m;
                qt::TempDir dir;
                const Outcome mem = build(dir, "mem", q, Via::Memory);
                const Outcome fd = build(dir, "fd", p, via);
                EXPECT_EQ(fd.result, mem.result);
                EXPECT_EQ(fd.size, mem.size);
                EXPECT_EQ(fd.lines, mem.lines);
                EXPECT_TRUE(qt::fsck_clean(fd.image));
                // A shortened transfer leaves half its bytes, in clusters the
                // failure gives back.  The copy that carries the tail is
                // longer than fsys_write's run, so it leaves more of them
                // there: then the file's bytes are compared, else the images.
                if (shorten && by_fd[k - 1].len != by_memory[m - 1].len)
                    EXPECT_TRUE(mcopy(fd.image, "::/a/file.bin", dir) ==
                                mcopy(mem.image, "::/a/file.bin", dir));
                else
                    EXPECT_TRUE(same_bytes(fd.image, mem.image));
            }
        }
    }
}

TEST(WriteFd, EachFailedTransferGivesWhatFsysWriteGives) {
    Plan short_file{pattern(1000, 11), pattern(9 * 2048 + 100, 12)};
    short_file.clussz = 2048;
    each_failed_transfer_gives_what_fsys_write_gives(
        short_file, {Via::Fd, Via::FdRefused, Via::FdAt, Via::FdAtNoHoles});
    // A file whose kernel copy moves its bulk from a 64 KiB boundary of the
    // image, in a second call (read + write, when copies are refused, goes
    // in pieces of its buffer: other transfers than fsys_write's).
    SCOPED_TRACE("more than 1 MiB");
    Plan long_file{pattern(1000, 17), pattern((3 << 20) / 2 + 100, 18)};
    long_file.clussz = 2048;
    each_failed_transfer_gives_what_fsys_write_gives(long_file,
                                                     {Via::Fd, Via::FdAt, Via::FdAtNoHoles});
}

// ---- the source's own failures and the refusals ---------------------------------------

// One volume with a 1000-byte file /f.bin already written, so appends start
// unaligned (head, whole clusters, tail).
struct FdVolume {
    qt::TempDir dir;
    std::string image = dir.file("v.img");
    fsys_volume *v = nullptr;
    fsys_file *f = nullptr;
    std::vector<uint8_t> first = pattern(1000, 21);
    FdVolume() {
        plat_seams_reset();
        part_info p = qt::make_part(image, 65536, 0, 2048, "FD");
        qt::LogCapture quiet;
        v = fsys_init(&p);
        if (v) f = fsys_open(v, "/f.bin");
        if (f) fsys_write(first.data(), 1, 1000, f);
    }
    ~FdVolume() {
        plat_seams_reset();
        if (f) fsys_close(f);
        if (v) fsys_exit(v);
    }
    void unmount() {
        plat_seams_reset();
        fsys_close(f);
        f = nullptr;
        EXPECT_EQ(fsys_exit(v), 0);
        v = nullptr;
    }
};

TEST(WriteFdFailure, SourceEndsOrFailsToRead) {
    struct Row {
        const char *what;
        size_t source_bytes;  // the file really holds this much
        uint64_t asked;       // the call asks for this much
        uint64_t src_fail_from;
        bool refuse_copy;
        uint32_t result;  // bytes appended
        std::string line;
    };
    // 1048 bytes complete the head cluster; runs then start at byte 1048 of
    // the call, the tail at 1048 + 4 * 2048.
    const Row rows[] = {
        {"source shorter than the call: ends in the run", 3000, 10000, 0, false, 1048,
         "write file failed! the source ended after 1048 bytes of this call!!\n"},
        {"source shorter than the call, copies refused", 3000, 10000, 0, true, 1048,
         "write file failed! the source ended after 1048 bytes of this call!!\n"},
        {"source ends in the tail", 9500, 10000, 0, false, 9240,
         "write file failed! the source ended after 9240 bytes of this call!!\n"},
        {"source ends in the head", 500, 10000, 0, false, 0,
         "write file failed! the source ended after 0 bytes of this call!!\n"},
        {"reading fails at once", 10000, 10000, 1, false, 0,
         "write file failed! reading the source failed at byte 0 of this call!!\n"},
        {"reading fails in the run", 10000, 10000, 2, false, 1048,
         "write file failed! reading the source failed at byte 1048 of this call!!\n"},
        {"reading fails in the run, copies refused", 10000, 10000, 2, true, 1048,
         "write file failed! reading the source failed at byte 1048 of this call!!\n"},
    };
    for (const Row &row : rows) {
        for (const bool at : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (at ? ", quorvex_write_fd_at" : ""));
            FdVolume vol;
            ASSERT_NE(vol.f, nullptr);
            const std::vector<uint8_t> bytes = pattern(row.source_bytes, 22);
            std::vector<uint8_t> held = at ? pattern(AT_PREFIX, 99) : std::vector<uint8_t>{};
            held.insert(held.end(), bytes.begin(), bytes.end());
            const std::string src = source_file(vol.dir, "s.bin", held);
            int fd = ::open(src.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            if (at) ::lseek(fd, AT_FD_OFFSET, SEEK_SET);
            qt::LogCapture log;
            g_plat_seams.src_fail_from = row.src_fail_from;
            g_plat_seams.src_refuse_copy = row.refuse_copy;
            EXPECT_EQ(at ? quorvex_write_fd_at(vol.f, fd, AT_PREFIX, row.asked, 0)
                         : quorvex_write_fd(vol.f, fd, row.asked),
                      row.result);
            plat_seams_reset();
            EXPECT_EQ(log.lines, std::vector<std::string>{row.line});
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), at ? AT_FD_OFFSET : static_cast<off_t>(row.result));
            ::close(fd);
            EXPECT_EQ(vol.f->size, 1000 + row.result);
            EXPECT_EQ(vol.f->position, 1000 + row.result);
            vol.unmount();
            EXPECT_TRUE(qt::fsck_clean(vol.image));
            std::vector<uint8_t> expect = vol.first;
            expect.insert(expect.end(), bytes.begin(), bytes.begin() + row.result);
            EXPECT_TRUE(mcopy(vol.image, "::/f.bin", vol.dir) == expect);
        }
    }
}

TEST(WriteFdFailure, RefusedCallsChangeNothing) {
    FdVolume vol;
    ASSERT_NE(vol.f, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string src = source_file(vol.dir, "s.bin", pattern(100, 1));
    int fd = ::open(src.c_str(), O_RDONLY);
    struct Row {
        const char *what;
        fsys_file *file;
        int fd;
        uint64_t length;
        std::string line;  // empty: no line
    } rows[] = {
        {"null handle", nullptr, fd, 10, "write file failed! file handle is NULL!!\n"},
        {"closed descriptor", vol.f, -1, 10, "write file failed! descriptor -1 is not an open file that can seek!!\n"},
        {"a pipe", vol.f, pipe_fds[0], 10,
         "write file failed! descriptor " + std::to_string(pipe_fds[0]) + " is not an open file that can seek!!\n"},
        {"nothing to move", vol.f, fd, 0, ""},
        {"past 4 GiB - 1", vol.f, fd, 0xFFFFFFFFull - 999,
         "write file failed! 4294966296 items of 1 bytes would take the file past 4 GiB - 1 bytes!!\n"},
        {"more than 32 bits", vol.f, fd, 1ull << 32,
         "write file failed! 4294967296 bytes would take the file past 4 GiB - 1 bytes!!\n"},
    };
    // quorvex_write_fd_at's own: the flags, the descriptor and the offset
    // (a closed descriptor or a pipe fails as a source that fails to read).
    struct AtRow {
        const char *what;
        int fd;
        uint64_t offset;
        uint32_t flags;
        std::string line;
    } at_rows[] = {
        {"unknown flag", fd, 0, 2, "write file failed! unknown flags 0x2!!\n"},
        {"negative descriptor", -1, 0, 0,
         "write file failed! descriptor -1 is not an open file that can seek!!\n"},
        {"offset past 2^63 - 1", fd, (1ull << 63) - 5, 0,
         "write file failed! offset 9223372036854775803 is beyond what a file can hold!!\n"},
    };
    const uint32_t clusters = vol.v->fat->free_count;
    auto refused = [&](uint32_t result, const std::string &line) {
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(g_plat_seams.xfer_count, 0u);
        EXPECT_EQ(vol.f->size, 1000u);
        EXPECT_EQ(vol.v->fat->free_count, clusters);
        return line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
    };
    for (const Row &row : rows) {
        for (const bool at : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (at ? ", quorvex_write_fd_at" : ""));
            // A descriptor that cannot seek is quorvex_write_fd's refusal only.
            if (at && row.fd != fd && row.file) continue;
            qt::LogCapture log;
            plat_seams_reset();
            const uint32_t r = at ? quorvex_write_fd_at(row.file, row.fd, 0, row.length, 0)
                                  : quorvex_write_fd(row.file, row.fd, row.length);
            EXPECT_EQ(log.lines, refused(r, row.line));
        }
    }
    for (const AtRow &row : at_rows) {
        SCOPED_TRACE(row.what);
        qt::LogCapture log;
        plat_seams_reset();
        const uint32_t r = quorvex_write_fd_at(vol.f, row.fd, row.offset, 10, row.flags);
        EXPECT_EQ(log.lines, refused(r, row.line));
    }
    ::close(fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    vol.unmount();
    EXPECT_TRUE(qt::fsck_clean(vol.image));
}

}  // namespace
