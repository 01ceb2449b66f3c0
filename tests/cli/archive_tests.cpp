// Tests of the archive source: member paths made safe, the tree built from
// members (links, duplicates, implied directories), the bytes read back from
// the archive in place or from the spool, and builds from archives that the
// library fails part way.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive_source.h"
#include "build_command.h"
#include "library.h"
#include "platform/seams.h"
#include "support.h"

namespace {

using kind = qcli::archive_member::kind;

TEST(ArchivePaths, MadeRelativeOrRefused) {
    struct row {
        const char *raw;
        const char *path;    // the volume path, when accepted
        bool dropped_root;
        const char *refusal; // part of the reason, when refused
    };
    const row rows[] = {
        {"a.txt", "a.txt", false, nullptr},
        {"./a.txt", "a.txt", false, nullptr},
        {"././a/./b//c/", "a/b/c", false, nullptr},
        {"/etc/passwd", "etc/passwd", true, nullptr},
        {"//./x", "x", true, nullptr},
        {"./", "", false, nullptr},
        {".", "", false, nullptr},
        {"/", "", true, nullptr},
        {"..a/b..", "..a/b..", false, nullptr},
        {"...", "...", false, nullptr},
        {"../x", nullptr, false, "\"..\""},
        {"a/../../x", nullptr, false, "\"..\""},
        {"a/..", nullptr, false, "\"..\""},
        {"/../x", nullptr, false, "\"..\""},
        {"C:/Windows/x", nullptr, false, "drive letter"},
        {"./c:\\x", nullptr, false, "drive letter"},
        {"\\\\server\\share", nullptr, false, "absolute"},
    };
    for (const row &r : rows) {
        std::string out;
        bool dropped = false;
        const std::string why = qcli::member_path(r.raw, out, dropped);
        if (r.path) {
            EXPECT_EQ(why, "") << r.raw;
            EXPECT_EQ(out, r.path) << r.raw;
            EXPECT_EQ(dropped, r.dropped_root) << r.raw;
        } else {
            EXPECT_NE(why.find(r.refusal), std::string::npos) << r.raw << ": " << why;
        }
    }
}

qcli::archive_member member(kind k, const std::string &path, uint64_t size = 0,
                            int64_t record = -1, const std::string &link = "") {
    qcli::archive_member m;
    m.type = k;
    m.path = path;
    m.size = size;
    m.record = record;
    m.link = link;
    m.has_mtime = true;
    m.mtime = 1000;
    return m;
}

const qcli::src_entry *child(const qcli::src_entry &dir, const std::string &name) {
    for (const auto &c : dir.children)
        if (c.name == name) return &c;
    return nullptr;
}

std::string warnings(const qcli::scan_result &r) {
    std::string out;
    for (const auto &i : r.issues) out += i.message + "\n";
    return out;
}

TEST(ArchiveTree, LinksDuplicatesAndImpliedDirectories) {
    const std::vector<qcli::archive_member> members = {
        member(kind::directory, "./"),
        member(kind::file, "./d/f.bin", 10, 0),          // d is implied
        member(kind::hard_link, "g.bin", 0, -1, "./d/f.bin"),  // shares f.bin's bytes
        member(kind::file, "dup", 3, 1),
        member(kind::file, "dup", 4, 2),                 // the later one wins
        member(kind::file, "x", 1, 3),
        member(kind::file, "x/y", 2, 4),                 // x becomes a directory
        member(kind::directory, "gone"),
        member(kind::file, "gone/inner", 5, 5),
        member(kind::file, "gone", 6, 6),                // a file replaces the directory
        member(kind::symlink, "sym"),
        member(kind::special, "dev"),
    };
    const qcli::scan_result r = qcli::archive_tree(members, 777, qcli::scan_options{}, "t.tar");
    ASSERT_FALSE(r.has_errors()) << warnings(r);
    const std::string w = warnings(r);
    EXPECT_NE(w.find("dup appears more than once"), std::string::npos) << w;
    EXPECT_NE(w.find("gone appears more than once"), std::string::npos) << w;
    EXPECT_NE(w.find("x is a file in the archive and later a directory"), std::string::npos) << w;
    EXPECT_NE(w.find("skipping symbolic link sym"), std::string::npos) << w;
    EXPECT_NE(w.find("skipping dev"), std::string::npos) << w;

    const auto *d = child(r.root, "d");
    ASSERT_TRUE(d && d->is_dir);
    EXPECT_EQ(d->mtime, 777);  // implied: stamped as asked
    const auto *f = child(*d, "f.bin");
    const auto *g = child(r.root, "g.bin");
    ASSERT_TRUE(f && g);
    EXPECT_EQ(f->record, 0);
    EXPECT_EQ(g->record, 0);
    EXPECT_EQ(g->size, 10u);
    const auto *dup = child(r.root, "dup");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->record, 2);
    EXPECT_EQ(dup->size, 4u);
    const auto *x = child(r.root, "x");
    ASSERT_TRUE(x && x->is_dir);
    ASSERT_TRUE(child(*x, "y"));
    const auto *gone = child(r.root, "gone");
    ASSERT_TRUE(gone && !gone->is_dir);
    EXPECT_EQ(gone->record, 6);
    EXPECT_EQ(child(r.root, "sym"), nullptr);
    EXPECT_EQ(child(r.root, "dev"), nullptr);
    EXPECT_EQ(r.totals.files, 5u);  // f.bin g.bin dup x/y gone
    EXPECT_EQ(r.totals.dirs, 2u);
    EXPECT_EQ(r.totals.bytes, 10u + 10 + 4 + 2 + 6);
}

// cpio stores the bytes of a file with several names once, with the last
// of them; every name gets them.
TEST(ArchiveTree, DataArrivingWithALaterLink) {
    const std::vector<qcli::archive_member> members = {
        member(kind::file, "a", 0, -1),
        member(kind::hard_link, "b", 0, -1, "a"),
        member(kind::hard_link, "c", 9, 7, "a"),
    };
    const qcli::scan_result r = qcli::archive_tree(members, 0, qcli::scan_options{}, "t.tar");
    ASSERT_FALSE(r.has_errors()) << warnings(r);
    for (const char *name : {"a", "b", "c"}) {
        const auto *e = child(r.root, name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->size, 9u) << name;
        EXPECT_EQ(e->record, 7) << name;
    }
}

TEST(ArchiveTree, Refusals) {
    struct row {
        qcli::archive_member m;
        const char *message;
    };
    qcli::archive_member bad_name = member(kind::file, "caf\xE9", 1, 0);
    bad_name.path_ok = false;
    const row rows[] = {
        {member(kind::file, "../up", 1, 0), "refusing the archive member ../up"},
        {member(kind::hard_link, "l", 0, -1, "../../etc/passwd"),
         "refusing the archive member ../../etc/passwd"},
        {member(kind::hard_link, "l", 0, -1, "nothing"), "no file of the archive before it"},
        {bad_name, "caf\\xe9 is not valid UTF-8"},
        {member(kind::file, "./", 1, 0), "cannot take the place of the top directory"},
    };
    for (const row &r : rows) {
        const qcli::scan_result res = qcli::archive_tree({r.m}, 0, qcli::scan_options{}, "t.tar");
        ASSERT_TRUE(res.has_errors()) << r.message;
        EXPECT_NE(warnings(res).find(r.message), std::string::npos) << warnings(res);
        EXPECT_TRUE(res.root.children.empty());
    }
}

// Files of the archive, written with libarchive's writer.
struct packed_file {
    std::string path;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> bytes_of(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed * 7 + (i >> 9));
    return v;
}

void write_archive(const std::string &path, int format, int filter,
                   const std::vector<packed_file> &files) {
    struct archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format(a, format), ARCHIVE_OK);
    if (filter != ARCHIVE_FILTER_NONE) ASSERT_EQ(archive_write_add_filter(a, filter), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto &f : files) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, f.path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
        archive_entry_set_mtime(e, 1600000000, 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        ASSERT_EQ(archive_write_data(a, f.data.data(), f.data.size()),
                  static_cast<la_ssize_t>(f.data.size()));
        archive_entry_free(e);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// The bytes come back from the store exactly, read in another order than
// the archive's and one of them twice: from a plain tar or cpio archive in
// place, from a zstd or lz4 one by a second pass (the first spools only the
// members that come after a path later in name order), otherwise from what
// the first pass spooled; whether what is spooled lies in memory, in the
// spool file, or some here and some there (a budget smaller than big.bin).
TEST(ArchiveRead, BytesInPlaceOrSpooled) {
    qt::TempDir tmp;
    const std::vector<packed_file> files = {
        {"big.bin", bytes_of(3 << 20, 1)}, {"d/empty", {}}, {"d/small", bytes_of(700, 2)},
        {"odd.bin", bytes_of(65537, 3)}};
    struct row {
        const char *name;
        int format, filter;
        bool spooled;  // by the first pass (else read in place, or read again)
        bool reversed = false;  // the files packed last to first
    };
    const row rows[] = {
        {"plain.tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE, false},
        {"gnu.tar", ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_NONE, false},
        {"newc.cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_NONE, false},
        {"gz.tar", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, true},
        {"xz.cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_XZ, true},
        {"zst.tar", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, false},
        {"lz4.tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_LZ4, false},
        // Out of name order: every member after the first is spooled.
        {"reversed.tar.zst", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, true, true},
        {"x.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, true},
        {"x.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, true},
    };
    struct budget {
        const char *name;
        uint64_t bytes;
        uint64_t in_file;  // of the bytes spooled, those in the spool file
    };
    const budget budgets[] = {{"in memory", 64 << 20, 0},
                              {"in the spool file", 0, UINT64_MAX},
                              {"both", 1 << 20, 3 << 20}};
    for (const budget &b : budgets) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", spooled " + b.name);
            const std::string path = tmp.file(r.name);
            write_archive(path, r.format, r.filter,
                          r.reversed ? std::vector<packed_file>(files.rbegin(), files.rend())
                                     : files);
            qcli::archive_request req;
            req.source = path;
            req.spool_dir = tmp.path + "/";
            req.memory_budget = b.bytes;
            uint64_t last_progress = 0;
            req.progress = [&](uint64_t done, uint64_t) { last_progress = done; };
            qcli::archive_listing l = qcli::read_archive(req);
            ASSERT_FALSE(l.has_errors()) << (l.issues.empty() ? "" : l.issues[0].message);
            ASSERT_EQ(l.members.size(), files.size());
            EXPECT_GT(last_progress, 0u);
            uint64_t data_bytes = 0;
            for (const auto &f : files) data_bytes += f.data.size();
            if (r.reversed) data_bytes -= files.back().data.size();  // the first packed
            EXPECT_EQ(l.spooled_bytes, r.spooled ? data_bytes : 0);
            EXPECT_EQ(l.held_bytes, l.spooled_bytes - std::min(b.in_file, l.spooled_bytes));
            // The spool file is unlinked at once: nothing is left beside the image.
            EXPECT_EQ(qt::run("ls -A " + qt::sh_quote(tmp.path)).out.find("spool"),
                      std::string::npos);
            // Read back last to first (7z stores empty files after the others),
            // the first file twice, as the plan says.
            std::vector<int64_t> order;
            std::vector<size_t> file_order;
            for (size_t i = files.size(); i-- > 0;) file_order.push_back(i);
            file_order.push_back(0);
            for (size_t i : file_order)
                for (const auto &m : l.members)
                    if (m.path == files[i].path && m.record >= 0) order.push_back(m.record);
            l.store->plan(order);
            for (size_t i : file_order) {
                const qcli::archive_member *found = nullptr;
                for (const auto &m : l.members)
                    if (m.path == files[i].path) found = &m;
                ASSERT_TRUE(found) << files[i].path;
                const auto &m = *found;
                EXPECT_EQ(m.size, files[i].data.size());
                std::vector<uint8_t> back(files[i].data.size() + 10);
                std::string err;
                uint64_t got = 0;
                while (m.record >= 0) {
                    const int64_t n =
                        l.store->read(m.record, got, back.data() + got,
                                      std::min<size_t>(4096 * 3 + 1, back.size() - got), err);
                    ASSERT_GE(n, 0) << err;
                    if (n == 0) break;
                    got += static_cast<uint64_t>(n);
                }
                back.resize(got);
                EXPECT_EQ(back, files[i].data) << m.path;
            }
        }
    }
}

// An archive read twice that changes in between stops the read with a
// message instead of giving other bytes.
TEST(ArchiveRead, ArchiveChangedBeforeTheSecondPass) {
    qt::TempDir tmp;
    const std::string path = tmp.file("t.tar.zst");
    write_archive(path, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD,
                  {{"a", bytes_of(5000, 1)}, {"b", bytes_of(9000, 2)}});
    qcli::archive_request req;
    req.source = path;
    req.spool_dir = tmp.path + "/";
    qcli::archive_listing l = qcli::read_archive(req);
    ASSERT_FALSE(l.has_errors());
    ASSERT_EQ(l.members.size(), 2u);
    // Rewritten in place (the store keeps the file open).
    const std::string other = tmp.file("other.tar.zst");
    write_archive(other, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD,
                  {{"a", bytes_of(6000, 1)}, {"b", bytes_of(9000, 2)}});
    ASSERT_EQ(qt::run("cat " + qt::sh_quote(other) + " > " + qt::sh_quote(path)).status, 0);
    l.store->plan({l.members[1].record});
    std::vector<uint8_t> buf(9000);
    std::string err;
    EXPECT_EQ(l.store->read(l.members[1].record, 0, buf.data(), buf.size(), err), -1);
    EXPECT_NE(err.find("changed"), std::string::npos) << err;
}

// A build from an archive that the library fails at any of its transfers
// leaves no image behind, and nothing else.
// (A gzip archive is spooled; a zstd one is read a second time, by a thread
// that must stop when the build does.)
TEST(ArchiveBuild, LibraryFailureRemovesImage) {
    for (const int filter : {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_ZSTD}) {
        SCOPED_TRACE(filter == ARCHIVE_FILTER_GZIP ? "gzip" : "zstd");
        qt::TempDir tmp;
        const std::string archive_path = tmp.file("tree.tar.gz");
        write_archive(archive_path, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, filter,
                      {{"dir/big.bin", bytes_of(3 << 20, 4)}, {"small.txt", {'h', 'i'}},
                       {"more/c.bin", bytes_of(40 << 20, 5)}});
        qcli::library l;
        ASSERT_EQ(qcli::load_library(l), "");
        qcli::build_options o;
        o.image = tmp.file("out.img");
        o.source = archive_path;
        o.size = 64ULL << 20;
        o.timestamp = 315532800;
        plat_seams_reset();
        ASSERT_EQ(qcli::run_build(o, l), qcli::exit_ok);
        EXPECT_EQ(qt::fsck(o.image).status, 0);
        std::remove(o.image.c_str());
        for (uint64_t n : {uint64_t{1}, uint64_t{5}, uint64_t{12}, uint64_t{20}}) {
            SCOPED_TRACE("failing transfer " + std::to_string(n));
            plat_seams_reset();
            g_plat_seams.xfer_fail_at = n;
            EXPECT_NE(qcli::run_build(o, l), qcli::exit_ok);
            EXPECT_EQ(qt::run("ls -A " + qt::sh_quote(tmp.path)).out, "tree.tar.gz\n");
        }
        plat_seams_reset();
    }
}

}  // namespace
