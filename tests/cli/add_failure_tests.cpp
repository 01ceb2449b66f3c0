// `quorvex add` that fails part way: whatever stops it after the mount (a
// transfer of the library, a source file that shrinks or cannot be read, a
// stop signal, a volume whose room runs out), the image is afterwards byte
// for byte what it was, and no work directory is left beside it.  The
// image's free clusters hold stale bytes of deleted files, so data the
// addition wrote there and did not put back would show.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "add_command.h"
#include "library.h"
#include "platform/seams.h"
#include "support.h"

namespace {

qcli::library lib() {
    qcli::library l;
    EXPECT_EQ(qcli::load_library(l), "");
    return l;
}

void must(int rc) { ASSERT_EQ(rc, 0) << std::strerror(errno); }

class AddFailures : public ::testing::Test {
  protected:
    qt::TempDir tmp;
    std::string src = tmp.file("src");
    std::string img = tmp.file("disk.img");

    void SetUp() override {
        plat_seams_reset();
        ::mkdir(src.c_str(), 0777);
        ::mkdir((src + "/dir").c_str(), 0777);
        qt::write_file(src + "/dir/big.bin", std::vector<uint8_t>(3 << 20, 0x5A));
        qt::write_file(src + "/small.txt", {'h', 'i'});
        qt::write_file(src + "/A long name of the second tree.txt", {'2'});
        make_image(img, 32768);
    }
    void TearDown() override { plat_seams_reset(); }

    // A FAT16 volume of mkfs.fat with a first tree, whose free clusters
    // hold the bytes of a deleted file.
    void make_image(const std::string &path, uint32_t kib) {
        const std::string junk = tmp.file("junk.bin");
        qt::write_file(junk, std::vector<uint8_t>(8 << 20, 0xA7));
        qt::write_file(tmp.file("first.txt"), {'1'});
        const std::string i = qt::sh_quote(path);
        for (const std::string &cmd :
             {"mkfs.fat -C -F 16 -s 4 " + i + " " + std::to_string(kib),
              "mcopy -i " + i + " " + qt::sh_quote(junk) + " ::/junk.bin",
              "mcopy -i " + i + " " + qt::sh_quote(tmp.file("first.txt")) + " ::/first.txt",
              "mdel -i " + i + " ::/junk.bin"}) {
            const qt::CmdResult r = qt::run(cmd);
            ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
        }
        std::remove(junk.c_str());
        std::remove(tmp.file("first.txt").c_str());
    }

    // The free clusters of the image's volume, as the library counts them.
    uint32_t library_free_clusters(const qcli::library &l) const {
        const qt::LogCapture quiet;
        uint32_t sectors = 0;
        EXPECT_EQ(l.volume_sectors(img.c_str(), 0, &sectors), 0);
        const part_info part = qt::make_part(img, sectors, 0, 0, "", 0);
        fsys_volume *v = l.ops->fsys_init(&part);
        EXPECT_NE(v, nullptr);
        const uint32_t n = l.free_clusters(v, nullptr);
        l.discard(v);
        return n;
    }

    qcli::add_options options() const {
        qcli::add_options o;
        o.image = img;
        o.source = src;
        o.to = "/second";
        o.timestamp = 315532800;
        return o;
    }

    // What the image's folder holds besides the source.
    std::string leftovers() const {
        return qt::run("ls -A " + qt::sh_quote(tmp.path) + " | grep -v '^src$'").out;
    }

    // The transfers of a good addition, which is then undone: the numbers
    // (from 1) of its first data write of 1 MiB and the one after it, and
    // of its last two transfers (the final write of the FATs).
    std::vector<uint64_t> failure_points(const qcli::library &l) {
        struct counter {
            uint64_t n = 0, first_data = 0;
            static void observe(void *ctx, int is_write, uint64_t, uint32_t len) {
                auto *c = static_cast<counter *>(ctx);
                ++c->n;
                if (is_write && len >= (1u << 20) && !c->first_data) c->first_data = c->n;
            }
        } seen;
        const std::vector<uint8_t> before = qt::read_file(img);
        g_plat_seams.observer = counter::observe;
        g_plat_seams.observer_ctx = &seen;
        EXPECT_EQ(qcli::run_add(options(), l), qcli::exit_ok);
        plat_seams_reset();
        EXPECT_TRUE(qt::fsck_clean(img));
        qt::write_file(img, before);
        EXPECT_NE(seen.first_data, 0u);
        return {seen.first_data, seen.first_data + 1, seen.n - 1, seen.n};
    }

    // Runs the addition with the seams set by arm, and checks what it
    // leaves: the exit status, the message, the image as it was.
    void expect_nothing_changed(const qcli::library &l, const std::function<void()> &arm,
                                int status, const std::string &message) {
        const std::vector<uint8_t> before = qt::read_file(img);
        plat_seams_reset();
        arm();
        ::testing::internal::CaptureStderr();
        const int got = qcli::run_add(options(), l);
        const std::string err = ::testing::internal::GetCapturedStderr();
        plat_seams_reset();
        if (status >= 0) {
            EXPECT_EQ(got, status) << err;
        } else {
            EXPECT_NE(got, qcli::exit_ok) << err;
        }
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_NE(err.find("is byte for byte as it was"), std::string::npos) << err;
        EXPECT_TRUE(qt::read_file(img) == before) << "the image changed\n" << err;
        EXPECT_EQ(leftovers(), "disk.img\n");
    }
};

TEST_F(AddFailures, TransferFailureAnywhereLeavesImageAsItWas) {
    const qcli::library l = lib();
    ASSERT_NE(l.keep_undo, nullptr) << "the library keeps no undo record";
    for (uint64_t n : failure_points(l)) {
        SCOPED_TRACE("failing transfer " + std::to_string(n));
        expect_nothing_changed(
            l, [n] { g_plat_seams.xfer_fail_at = n; }, -1, "quorvex: ");
        expect_nothing_changed(
            l, [n] { g_plat_seams.xfer_short_at = n; }, -1, "quorvex: ");
    }
}

// A change of the tree or a stop signal at the first 1 MiB data write
// (big.bin is being copied), or a source that cannot be read.
struct copy_failure {
    const char *what;
    void (*apply)(const std::string &src);
    int status;
    const char *message;
};

struct at_first_data_write {
    const copy_failure *failure;
    std::string src;
    bool done = false;
    static void observe(void *ctx, int is_write, uint64_t, uint32_t len) {
        auto *t = static_cast<at_first_data_write *>(ctx);
        if (t->done || !is_write || len < (1u << 20)) return;
        t->done = true;
        t->failure->apply(t->src);
    }
};

const copy_failure COPY_FAILURES[] = {
    {"file shrunk while it is read",
     [](const std::string &src) {
         must(::truncate((src + "/dir/big.bin").c_str(), (3 << 20) / 2));
     },
     qcli::exit_bad_source, "big.bin shrank while it was read (1572864 of 3145728 bytes)"},
    {"file grown while it is read",
     [](const std::string &src) {
         must(::truncate((src + "/dir/big.bin").c_str(), (3 << 20) + 1));
     },
     qcli::exit_bad_source, "big.bin grew while it was read"},
    {"SIGTERM", [](const std::string &) { std::raise(SIGTERM); }, 128 + SIGTERM,
     "interrupted by signal 15"},
    {"SIGINT", [](const std::string &) { std::raise(SIGINT); }, 128 + SIGINT,
     "interrupted by signal 2"},
};

TEST_F(AddFailures, CopyStoppedPartWayLeavesImageAsItWas) {
    const qcli::library l = lib();
    ASSERT_NE(l.keep_undo, nullptr) << "the library keeps no undo record";
    for (const copy_failure &f : COPY_FAILURES) {
        SCOPED_TRACE(f.what);
        qt::write_file(src + "/dir/big.bin", std::vector<uint8_t>(3 << 20, 0x5A));
        at_first_data_write trigger{&f, src};
        expect_nothing_changed(
            l,
            [&] {
                g_plat_seams.observer = at_first_data_write::observe;
                g_plat_seams.observer_ctx = &trigger;
            },
            f.status, f.message);
        EXPECT_TRUE(trigger.done);
    }
    // Reading the source fails (big.bin, the one file copied from its
    // descriptor in the kernel).
    expect_nothing_changed(
        l, [] { g_plat_seams.src_fail_from = 1; }, qcli::exit_failed,
        "writing /second/dir/big.bin failed");
}

// The free clusters hold the files' data, but not the directory clusters
// their entries need as well: the addition is tried and runs out part way.
TEST_F(AddFailures, RoomRunningOutPartWayLeavesImageAsItWas) {
    const qcli::library l = lib();
    ASSERT_NE(l.keep_undo, nullptr) << "the library keeps no undo record";
    // 40 files of one 2 KiB cluster with long names (3 slots each: about
    // 4 KiB of entries, two clusters) in a new directory under the new
    // /second, on a volume left with 42 free clusters: the least the tree
    // needs is 40 + 2, what it takes 40 + 1 + 2.
    qt::run("rm -rf " + qt::sh_quote(src) + "/*");
    ::mkdir((src + "/many").c_str(), 0777);
    for (int i = 0; i < 40; ++i)
        qt::write_file(src + "/many/A file with a long name " + std::to_string(i) + ".txt",
                       std::vector<uint8_t>(2048, static_cast<uint8_t>(i)));
    const uint32_t free_clusters = library_free_clusters(l);
    const std::string filler = tmp.file("filler.bin");
    qt::write_file(filler, std::vector<uint8_t>((free_clusters - 42) * 2048ULL, 0x33));
    ASSERT_EQ(
        qt::run("mcopy -i " + qt::sh_quote(img) + " " + qt::sh_quote(filler) + " ::/f.bin").status,
        0);
    std::remove(filler.c_str());
    ASSERT_EQ(library_free_clusters(l), 42u);
    expect_nothing_changed(
        l, [] {}, qcli::exit_no_room, "ran out part way");
}

}  // namespace
