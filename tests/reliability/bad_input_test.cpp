// Bad host input: null arguments, descriptors with extreme or unterminated
// fields, and names the volume cannot hold.  Each gets its defined result and
// its line, nothing else: no crash, no leak, no stray file or entry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <cstring>
#include <functional>

#include "checker.h"
#include "platform/seams.h"
#include "scenario.h"
#include "support.h"

namespace {

// Names come back in the order readdir yields them, unsorted, without "." and "..". A directory
// that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// fsck.fat must find nothing, the checker likewise, and mdir must list
// exactly the given names in the root (long names, in order).
void expect_clean_root(const std::string &image, const std::vector<std::string> &names) {
    std::string out;
    EXPECT_FALSE(rel::fsck_reports(image, 0, &out)) << out;
    fatcheck::Volume v = fatcheck::check_image(image);
    // A failed ASSERT leaves this helper alone, not the test that called it, so a caller must make
    // its own checks before it indexes into entries.
    ASSERT_TRUE(v.ok()) << v.problem;
    std::vector<std::string> got;
    // The checker lists root entries in slot order and adds the entries of subdirectories after
    // them. Comparing the whole list therefore also fails on a wrong order and on anything left
    // inside a directory.
    for (const fatcheck::Entry &e : v.entries) got.push_back(e.path);
    std::vector<std::string> want;
    for (const std::string &n : names) want.push_back("/" + n);
    EXPECT_EQ(got, want);
    qt::CmdResult m = qt::run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -a -b " + qt::mtools_image(image) + " ::/");
    EXPECT_EQ(m.status, 0) << m.out;
    std::string listing;
    for (const std::string &n : names) listing += "::/" + n + "\n";
    std::string shown;  // mdir -b marks directories with a trailing slash
    // Drops a slash only where a newline follows it: "::/after/" at the end of a line becomes
    // "::/after", while the slash after "::" stays.
    for (size_t i = 0; i < m.out.size(); ++i)
        if (!(m.out[i] == '/' && i + 1 < m.out.size() && m.out[i + 1] == '\n')) shown += m.out[i];
    EXPECT_EQ(shown, listing);
}

// Gives each test a freshly formatted volume in its own temporary directory. dir must stay
// declared before image, because the initializer of image calls dir.file.
class Mounted : public testing::Test {
protected:
    qt::TempDir dir;
    std::string image = dir.file("v.img");
    fsys_ops *ops = GetInterface();
    fsys_volume *vol = nullptr;

    void SetUp() override {
        plat_seams_reset();
        // With 8300 sectors a cluster can hold at most 2 sectors: 4 would give fewer than 2075
        // clusters, below the 4085 that the checker demands of a FAT16 volume.
        part_info p = qt::make_part(image, 8300);
        // This capture ends with SetUp, so the lines of a normal mount do not mix with those a
        // test captures for itself.
        qt::LogCapture quiet;
        vol = ops->fsys_init(&p);
        ASSERT_NE(vol, nullptr);
    }
    void TearDown() override {
        if (vol) EXPECT_EQ(ops->fsys_exit(vol), 0);
    }
    // Tests call this before they inspect the image, so that they see what the volume leaves
    // behind once it is closed. Clearing vol keeps TearDown from passing the same handle to
    // fsys_exit again.
    int32_t unmount() {
        int32_t r = ops->fsys_exit(vol);
        vol = nullptr;
        return r;
    }
};

using Lines = std::vector<std::string>;

TEST_F(Mounted, NullArgumentsGetTheirResultAndLine) {
    fsys_file *kept = ops->fsys_open(vol, "/kept.txt");
    ASSERT_NE(kept, nullptr);
    const char data[] = "12345";
    struct Row {
        const char *call;
        std::function<int64_t()> run;
        // Wide enough for both kinds of result, the signed error codes and the unsigned item count
        // of fsys_write. Calls that return a pointer are reduced to 0 for null and 1 for a handle.
        int64_t result;
        Lines lines;
    };
    // Some rows pin the order of the checks. With both arguments null, fsys_mkdir logs the handle
    // line, so the handle is tested before the path. 5 * 4294967295 bytes is far past 4 GiB, and
    // that row expects the size line although the data is null too, so the size is tested before
    // the data. A count of 0 is no error and logs nothing.
    const Row rows[] = {
        {"fsys_init(NULL)", [&] { return int64_t(ops->fsys_init(nullptr) != nullptr); }, 0,
         {"init part, part  is NULL!\n"}},
        {"fsys_exit(NULL)", [&] { return int64_t(ops->fsys_exit(nullptr)); }, FSYS_ERR_HANDLE, {}},
        {"fsys_mkdir(NULL, path)", [&] { return int64_t(ops->fsys_mkdir(nullptr, "/a")); }, FSYS_ERR_HANDLE,
         {"fs handle is invalide!\n"}},
        {"fsys_mkdir(NULL, NULL)", [&] { return int64_t(ops->fsys_mkdir(nullptr, nullptr)); }, FSYS_ERR_HANDLE,
         {"fs handle is invalide!\n"}},
        {"fsys_open(NULL, path)", [&] { return int64_t(ops->fsys_open(nullptr, "/a") != nullptr); }, 0,
         {"fs handle is invalide!\n"}},
        {"fsys_mkdir(volume, NULL)", [&] { return int64_t(ops->fsys_mkdir(vol, nullptr)); }, FSYS_ERR_NAME,
         {"path is NULL!\n"}},
        {"fsys_open(volume, NULL)", [&] { return int64_t(ops->fsys_open(vol, nullptr) != nullptr); }, 0,
         {"path is NULL!\n"}},
        {"fsys_write(data, 1, 5, NULL)", [&] { return int64_t(ops->fsys_write(data, 1, 5, nullptr)); }, 0,
         {"write file failed! file handle is NULL!!\n"}},
        {"fsys_write(NULL, 1, 5, file)", [&] { return int64_t(ops->fsys_write(nullptr, 1, 5, kept)); }, 0,
         {"write file failed! data is NULL!!\n"}},
        {"fsys_write(NULL, 5, 0xFFFFFFFF, file)",
         [&] { return int64_t(ops->fsys_write(nullptr, 5, 0xFFFFFFFFu, kept)); }, 0,
         {"write file failed! 4294967295 items of 5 bytes would take the file past 4 GiB - 1 bytes!!\n"}},
        {"fsys_write(NULL, 1, 0, file)", [&] { return int64_t(ops->fsys_write(nullptr, 1, 0, kept)); }, 0, {}},
        {"fsys_close(NULL)", [&] { return int64_t(ops->fsys_close(nullptr)); }, 0, {}},
    };
    // The lambdas hold references to vol and kept, so all rows must run before the file is closed
    // and the volume unmounted.
    for (const Row &r : rows) {
        qt::LogCapture log;
        EXPECT_EQ(r.run(), r.result) << r.call;
        // Compares the whole list, so an additional line fails the row just as a missing one does.
        EXPECT_EQ(log.lines, r.lines) << r.call;
    }
    EXPECT_EQ(ops->fsys_close(kept), 0);
    ASSERT_EQ(unmount(), 0);
    // The file the null data was offered to stays empty and owns no cluster.
    expect_clean_root(image, {"kept.txt"});
    fatcheck::Volume v = fatcheck::check_image(image);
    // Protects the [0] accesses below, since a failure inside expect_clean_root does not end this
    // test.
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].size, 0u);
    EXPECT_EQ(v.entries[0].first_cluster, 0u);
}

TEST_F(Mounted, NamesTheVolumeCannotHoldAreRefused) {
    struct Row {
        std::string path;
        int32_t code;
        Lines lines;  // empty: exactly one line, any text
    };
    std::vector<Row> rows;
    // Every character long names forbid; the two separators cannot occur in
    // a name at all.
    std::string forbidden = "\"*:<>?|";
    // Adds the control characters 0x01 to 0x1F. 0 is left out because it would end the C string
    // that carries the path.
    for (int c = 1; c < 0x20; ++c) forbidden += static_cast<char>(c);
    for (char c : forbidden) {
        std::string name = std::string("a") + c + "b";
        // For '*' the path is "/a*b" and the expected line names "a*b", without the separator.
        rows.push_back({"/" + name, FSYS_ERR_NAME, {"build log filename:" + name + " failed!\n"}});
    }
    // Names of dots (and spaces) only have no short name; a trailing space
    // is refused before one is made.
    for (const char *name : {".", "..", "...", ". ."})
        rows.push_back({std::string("/") + name, FSYS_ERR_NAME,
                        {"create short name failed!\n", "build log filename:" + std::string(name) + " failed!\n"}});
    for (const char *name : {" ", "name ", ". "})
        rows.push_back({std::string("/") + name, FSYS_ERR_NAME, {"build log filename:" + std::string(name) + " failed!\n"}});
    // A lone separator names the entry "/", which long names forbid.
    rows.push_back({"/", FSYS_ERR_NAME, {"build log filename:/ failed!\n"}});
    // Malformed UTF-8 cannot be turned into long-name entries; the slot
    // search reports it as finding no room.
    for (const char *bad : {"\xC3", "\x80x", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFE",
                            "\xF8\x88\x80\x80\x80", "ok\xE6\x97"})
        rows.push_back({std::string("/") + bad, FSYS_ERR_NOSPACE, {"there is no free space!\n"}});
    // Paths that name no entry, or do not fit.
    rows.push_back({"", FSYS_ERR_NAME, {}});
    rows.push_back({"noseparator", FSYS_ERR_NAME, {}});
    // One character more than the 255 units a long name may have.
    rows.push_back({"/" + std::string(256, 'n'), FSYS_ERR_NAME, {}});
    // With its separator this path is 1024 bytes long.
    rows.push_back({"/" + std::string(1023, 'p'), FSYS_ERR_NAME, {}});

    for (const Row &r : rows) {
        // Each path goes through fsys_open first and fsys_mkdir second, and both must log the same
        // lines.
        for (int as_dir = 0; as_dir < 2; ++as_dir) {
            qt::LogCapture log;
            // fsys_open returns no code, only a handle or null. Null is taken as the expected
            // code, and a handle becomes 0, the value fsys_mkdir gives on success, so an open that
            // wrongly succeeds shows up as a mismatch.
            int32_t code = as_dir ? ops->fsys_mkdir(vol, r.path.c_str())
                                  : (ops->fsys_open(vol, r.path.c_str()) ? 0 : r.code);
            EXPECT_EQ(code, r.code) << (as_dir ? "fsys_mkdir " : "fsys_open ") << testing::PrintToString(r.path);
            if (r.lines.empty()) {
                EXPECT_EQ(log.lines.size(), 1u) << testing::PrintToString(r.path) << "\n" << log.joined();
            } else {
                EXPECT_EQ(log.lines, r.lines) << testing::PrintToString(r.path);
            }
        }
    }
    // After all the refusals the volume must still accept a good name, and the root must then hold
    // this one entry and no remains of the refused ones.
    ASSERT_EQ(ops->fsys_mkdir(vol, "/after"), 0);
    ASSERT_EQ(unmount(), 0);
    expect_clean_root(image, {"after"});
}

// Descriptors with extreme values.  Each row says whether a volume results
// and which line must be among those logged.
TEST(BadDescriptor, ExtremeAndUnterminatedFieldsGetTheirResult) {
    struct Row {
        const char *what;
        std::function<void(part_info &)> set;
        bool mounts;
        std::string line;  // a line that must be logged (prefix match)
        std::string label; // the label the volume then carries
    };
    const Row rows[] = {
        {"LAB_setcnt 0", [](part_info &p) { p.LAB_setcnt = 0; }, false, "a FAT16 volume of 0 sectors", ""},
        {"LAB_setcnt 1", [](part_info &p) { p.LAB_setcnt = 1; }, false, "a FAT16 volume of 1 sectors", ""},
        {"LAB_setcnt 0 without formatting",
         [](part_info &p) {
             // With doformat cleared, fsys_init works on an image that exists already. The loop
             // below therefore writes a 4096-byte file of zeros for this row before the call.
             p.LAB_setcnt = 0;
             p.doformat = 0;
         },
         false, "part_mutilsectread :0 serious wrong!\n", ""},
        {"clussz 1", [](part_info &p) { p.clussz = 1; }, false,
         "a cluster size of 1 bytes is smaller than one sector!\n", ""},
        {"clussz 511", [](part_info &p) { p.clussz = 511; }, false,
         "a cluster size of 511 bytes is smaller than one sector!\n", ""},
        {"clussz 1536", [](part_info &p) { p.clussz = 1536; }, false, "part is invalid type filesystem!\n", ""},
        {"clussz 65536", [](part_info &p) { p.clussz = 65536; }, false, "part is invalid type filesystem!\n", ""},
        {"clussz 131072 (ignored)", [](part_info &p) { p.clussz = 131072; }, true, "fs type is FAT16\nstart format...",
         "DISK"},
        {"label of 12 bytes without NUL", [](part_info &p) { std::memcpy(p.valume, "ABCDEFGHIJKL", 12); }, true,
         "valume:ABCDEFGHIJKL\n", "ABCDEFGHIJK"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        qt::TempDir dir;
        // Each row starts from the same good descriptor of 20000 sectors labelled "DISK", and set
        // then overwrites the fields under test. A mounting row that leaves the label alone must
        // find "DISK" on the volume.
        part_info p = qt::make_part(dir.file("d.img"), 20000, 0, 0, "DISK");
        r.set(p);
        // Without formatting the image must already be there.
        if (p.doformat == 0) qt::write_file(dir.file("d.img"), std::vector<uint8_t>(4096, 0));
        qt::LogCapture log;
        plat_seams_reset();
        fsys_volume *v = GetInterface()->fsys_init(&p);
        EXPECT_EQ(v != nullptr, r.mounts) << log.joined();
        // A search from position 0 with rfind can match only at the start, which makes this a
        // prefix test: "a FAT16 volume of 0 sectors" also accepts a line that goes on after these
        // words.
        bool found = r.line.empty();
        for (const std::string &l : log.lines) found = found || l.rfind(r.line, 0) == 0;
        EXPECT_TRUE(found) << "missing line " << testing::PrintToString(r.line) << " in\n" << log.joined();
        // A refused descriptor leaves no volume to inspect, so the checks of the image below apply
        // to mounting rows only.
        if (!v) continue;
        ASSERT_EQ(GetInterface()->fsys_exit(v), 0);
        fatcheck::Volume cv = fatcheck::check_image(dir.file("d.img"));
        EXPECT_TRUE(cv.ok()) << cv.problem;
        // The unterminated row shows two limits: the log prints all 12 bytes of the field, while
        // the volume label keeps the first 11, the size of a name field in a directory entry.
        EXPECT_EQ(cv.label, r.label);
        std::string out;
        EXPECT_FALSE(rel::fsck_reports(dir.file("d.img"), 0, &out)) << out;
        qt::CmdResult m = qt::run("MTOOLS_SKIP_CHECK=1 mlabel -s " + qt::mtools_image(dir.file("d.img")) + " ::");
        std::string shown = m.out;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
        EXPECT_EQ(shown, " Volume label is " + r.label);
    }
}

// Image paths that cannot name the file the host asked for create nothing.
TEST(BadDescriptor, UnusableImagePathsCreateNoFile) {
    qt::TempDir dir;
    // The length of base sets the padding of the first row, which fills the field to exactly 260
    // bytes. The temporary directory's path must therefore be shorter than that.
    const std::string base = dir.path + "/";
    struct Row {
        const char *what;
        std::string path;  // copied into the 260-byte field without its NUL
    };
    const Row rows[] = {
        {"path field of 260 bytes without NUL", base + std::string(260 - base.size(), 'x')},
        {"truncated UTF-8 sequence", base + "bad\xC3.img"},
        {"overlong slash", base + "a\xC0\xAF" "b.img"},
        {"surrogate code point", base + "s\xED\xA0\x80.img"},
        {"empty path", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        part_info p = qt::make_part("", 20000);
        // Copies at most the size of the field and adds no terminator, so the 260-byte path ends
        // without a NUL. Behind a shorter path the field keeps what make_part put there.
        std::memcpy(p.szImgFile, r.path.data(), std::min(r.path.size(), sizeof p.szImgFile));
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        // Needed before the index size() - 2 below, which would wrap around with fewer than two
        // lines. Only the last two lines are fixed, earlier ones may say anything.
        ASSERT_GE(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[log.lines.size() - 2], "CreateFileW open file failed!\n");
        EXPECT_EQ(log.lines.back(), "part init failed!\n");
        // All rows share one directory, so a file left behind by one row also fails the rows after
        // it.
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
    }
}

// The largest LAB_setcnt: FAT32 with 64 sectors per cluster and a FAT of
// 256 MiB, formatted into a sparse image of 2 TiB.
TEST(BadDescriptor, LargestSectorCountFormatsFat32) {
    qt::TempDir dir;
    const std::string image = dir.file("huge.img");
    part_info p = qt::make_part(image, 0xFFFFFFFFu, 0, 0, "HUGE");
    fsys_ops *ops = GetInterface();
    plat_seams_reset();
    qt::LogCapture log;
    fsys_volume *v = ops->fsys_init(&p);
    ASSERT_NE(v, nullptr) << log.joined();
    // The log shows the count as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(log.contains("LAB_setcnt:-1\n"));
    fsys_file *f = ops->fsys_open(v, "/far.bin");
    ASSERT_NE(f, nullptr);
    // A cluster here has 64 * 512 = 32768 bytes, so 40000 bytes need two clusters, and reading
    // them back has to follow a link in the FAT.
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(ops->fsys_write(data.data(), 1, static_cast<uint32_t>(data.size()), f), data.size());
    ops->fsys_close(f);
    ASSERT_EQ(ops->fsys_exit(v), 0);

    fatcheck::Volume cv = fatcheck::check_image(image);
    ASSERT_TRUE(cv.ok()) << cv.problem;
    EXPECT_EQ(cv.fat_bits, 32);
    EXPECT_EQ(cv.sectors_per_cluster, 64u);
    ASSERT_EQ(cv.entries.size(), 1u);
    EXPECT_EQ(fatcheck::read_file(image, cv, cv.entries[0]), data);
    std::string out;
    EXPECT_FALSE(rel::fsck_reports(image, 0, &out)) << out;
    // Reads the file a second time with mtools, so that the result does not rest on the checker's
    // own chain walk alone.
    qt::CmdResult m = qt::run("MTOOLS_SKIP_CHECK=1 mcopy -n " + qt::mtools_image(image) + " ::/far.bin " +
                              qt::sh_quote(dir.file("far.bin")));
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_EQ(qt::read_file(dir.file("far.bin")), data);
}

}  // namespace
