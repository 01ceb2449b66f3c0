// The command's tree-source seam: a source that is not a directory (here a
// tree held in memory, as an archive reader would give one) builds through
// the same checks, planner and population as the directory walk, and its
// refusals stop the build like the directory's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_command.h"
#include "library.h"
#include "support.h"
#include "tree_source.h"

namespace {

class memory_reader : public qcli::file_reader {
  public:
    explicit memory_reader(std::string data) : data_(std::move(data)) {}
    int64_t read(void *buf, size_t len, std::string &) override {
        const size_t n = std::min(len, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<int64_t>(n);
    }

  private:
    std::string data_;
    size_t pos_ = 0;
};

// Files by path ("dir/name"); directories are implied by the paths.
class memory_source : public qcli::tree_source {
  public:
    std::map<std::string, std::string> files;
    std::string refused;  // a path open() refuses, as a replaced file is refused

    std::string describe() const override { return "memory"; }

    qcli::scan_result scan() override {
        qcli::scan_result res;
        res.root.is_dir = true;
        res.root.host_path = "memory:";
        uint64_t id = 1;
        for (const auto &[path, data] : files) {
            qcli::src_entry *dir = &res.root;
            size_t start = 0;
            for (size_t slash; (slash = path.find('/', start)) != std::string::npos;
                 start = slash + 1) {
                const std::string name = path.substr(start, slash - start);
                auto it = std::find_if(dir->children.begin(), dir->children.end(),
                                       [&](const qcli::src_entry &c) { return c.name == name; });
                if (it == dir->children.end()) {
                    qcli::src_entry d;
                    d.name = name;
                    d.is_dir = true;
                    d.host_path = "memory:" + path.substr(0, slash);
                    dir->children.push_back(d);
                    it = std::prev(dir->children.end());
                }
                dir = &*it;
            }
            qcli::src_entry f;
            f.name = path.substr(start);
            f.host_path = "memory:" + path;
            f.size = data.size();
            f.ino = id++;
            dir->children.push_back(f);
        }
        return res;
    }

    std::unique_ptr<qcli::file_reader> open(const qcli::src_entry &file,
                                            std::string &why) override {
        const std::string path = file.host_path.substr(std::strlen("memory:"));
        if (path == refused) {
            why = file.host_path + " is no longer what the scan saw";
            return nullptr;
        }
        return std::make_unique<memory_reader>(files.at(path));
    }
};

qcli::build_options options(const std::string &image) {
    qcli::build_options o;
    o.image = image;
    o.source = "memory";  // named for the request's checks; the maker gives the tree
    o.timestamp = 1700000000;
    return o;
}

TEST(CliSeams, TreeFromAnotherSourceBuildsAndReadsBack) {
    qt::TempDir tmp;
    qcli::library lib;
    ASSERT_EQ(qcli::load_library(lib), "");
    memory_source src;
    src.files = {{"README.TXT", "read me\n"},
                 {"docs/Annual report 2024.txt", std::string(70000, 'r')},
                 {"docs/Grüße/an alle.txt", "hallo\n"},
                 {"empty", ""},
                 {"deep/a/b/c/leaf.bin", std::string(5000, '\x5A')}};
    const std::string img = tmp.file("memory.img");
    qcli::build_options o = options(img);
    o.mbr = true;
    ASSERT_EQ(qcli::run_build(
                  o, lib,
                  [&](const qcli::scan_options &) { return std::make_unique<memory_source>(src); }),
              qcli::exit_ok);
    EXPECT_TRUE(qt::fsck_clean(img, 1 << 20));
    for (const auto &[path, data] : src.files) {
        SCOPED_TRACE(path);
        const std::string out = tmp.file("copied");
        const qt::CmdResult r = qt::run("mcopy -n " + qt::mtools_image(img, 1 << 20) + " " +
                                        qt::sh_quote("::/" + path) + " " + qt::sh_quote(out));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<uint8_t> got = qt::read_file(out);
        EXPECT_EQ(std::string(got.begin(), got.end()), data);
        std::remove(out.c_str());
    }
}

TEST(CliSeams, RefusalsOfAnotherSourceStopTheBuild) {
    qt::TempDir tmp;
    qcli::library lib;
    ASSERT_EQ(qcli::load_library(lib), "");
    const std::string img = tmp.file("refused.img");
    // A name the volume cannot hold, found by the checks every source goes
    // through; then a file the source itself refuses while it is copied.
    memory_source bad_name;
    bad_name.files = {{"ok.txt", "1"}, {"a:b", "2"}};
    EXPECT_EQ(qcli::run_build(options(img), lib,
                              [&](const qcli::scan_options &) {
                                  return std::make_unique<memory_source>(bad_name);
                              }),
              qcli::exit_bad_entry);
    memory_source refusing;
    refusing.files = {{"ok.txt", "1"}, {"gone.txt", "2"}};
    refusing.refused = "gone.txt";
    EXPECT_EQ(qcli::run_build(options(img), lib,
                              [&](const qcli::scan_options &) {
                                  return std::make_unique<memory_source>(refusing);
                              }),
              qcli::exit_bad_source);
    EXPECT_EQ(qt::run("ls -A " + qt::sh_quote(tmp.path)).out, "");
}

// The directory walk leaves up to keep_open files open (files below
// hold_below only while fewer than half of keep_open are), keeps the bytes
// of other files below hold_below, read while the scan has them open, up to
// hold_budget bytes in all; the other files are opened again for the copy.
// Either way a reader gives the file's bytes, and a file whose length
// changed or whose path leads elsewhere after the scan is refused.
TEST(CliSeams, DirectoryWalkKeepsFilesWithinItsBudgets) {
    qt::TempDir tmp;
    const std::string top = tmp.file("walk");
    ::mkdir(top.c_str(), 0777);
    ::mkdir((top + "/d").c_str(), 0777);
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"a.txt", std::vector<uint8_t>(100, 'a')},
        {"b.txt", std::vector<uint8_t>(100, 'b')},
        {"big.bin", std::vector<uint8_t>(5000, 'B')},
        {"big2.bin", std::vector<uint8_t>(6000, 'C')},
        {"c.txt", std::vector<uint8_t>(100, 'c')},
        {"d/f.txt", std::vector<uint8_t>(100, 'f')},
        {"e.txt", {}}};
    for (const auto &[path, bytes] : files) qt::write_file(top + "/" + path, bytes);
    struct row {
        uint64_t hold_below, hold_budget, keep_open;
        std::vector<std::string> held;  // in byte order of their paths
        std::vector<std::string> kept_open;
    };
    const row rows[] = {
        {0, 0, 0, {}, {}},
        // a and b fit the budget; big.bin is too large; c would pass it.
        // Room for one open file: the first large one in the walk's order.
        {4096, 250, 1, {"a.txt", "b.txt"}, {"big.bin"}},
        // Room for five: a and b take two (the small files' half), the large
        // ones the rest; c and f are kept as bytes.
        {4096, 1 << 20, 5, {"c.txt", "d/f.txt"}, {"a.txt", "b.txt", "big.bin", "big2.bin"}},
        {4096, 1 << 20, 16, {}, {"a.txt", "b.txt", "big.bin", "big2.bin", "c.txt", "d/f.txt"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("budget " + std::to_string(r.hold_budget) + ", " +
                     std::to_string(r.keep_open) + " open");
        qcli::scan_options opt;
        opt.hold_below = r.hold_below;
        opt.hold_budget = r.hold_budget;
        opt.keep_open = r.keep_open;
        struct scanned {
            std::unique_ptr<qcli::tree_source> walk;
            qcli::scan_result res;
            std::map<std::string, const qcli::src_entry *> by_path;
        };
        const auto scan = [&](scanned &s) {
            s.walk = qcli::directory_source(top, opt);
            s.res = s.walk->scan();
            ASSERT_TRUE(s.res.issues.empty());
            for (const qcli::src_entry &e : s.res.root.children) {
                if (!e.is_dir) s.by_path[e.name] = &e;
                for (const qcli::src_entry &c : e.children) s.by_path[e.name + "/" + c.name] = &c;
            }
        };
        scanned first;
        scan(first);
        std::vector<std::string> held, kept_open;
        for (const auto &[path, bytes] : files) {
            SCOPED_TRACE(path);
            ASSERT_EQ(first.by_path.count(path), 1u);
            std::string why;
            const std::unique_ptr<qcli::file_reader> in =
                first.walk->open(*first.by_path[path], why);
            ASSERT_TRUE(in) << why;
            // Kept bytes are read from memory, a file kept open from its
            // descriptor.
            if (first.by_path[path]->record >= 0)
                (in->descriptor() >= 0 ? kept_open : held).push_back(path);
            std::vector<uint8_t> got(bytes.size() + 1);
            std::string err;
            EXPECT_EQ(in->read(got.data(), got.size(), err), static_cast<int64_t>(bytes.size()));
            got.pop_back();
            EXPECT_EQ(got, bytes);
        }
        EXPECT_EQ(held, r.held);
        EXPECT_EQ(kept_open, r.kept_open);
        // Shorter now, whether its bytes were kept, it was kept open or not.
        // A walk of its own for each: the first open after a scan sees every
        // change made before it (a later one, those a millisecond old).
        for (const std::string path : {"a.txt", "c.txt", "big.bin", "big2.bin"}) {
            SCOPED_TRACE(path);
            scanned again;
            scan(again);
            ASSERT_EQ(::truncate((top + "/" + path).c_str(), 50), 0);
            std::string why;
            EXPECT_FALSE(again.walk->open(*again.by_path[path], why));
            EXPECT_NE(why.find("changed while the image was built: it holds 50 bytes"),
                      std::string::npos)
                << why;
            qt::write_file(top + "/" + path, files.at(path));
        }
        // The same, one file after another in one walk: each open after the
        // first sees a change made once the watch's read interval has passed
        // since the open before it (the sleep orders the change after that
        // interval; it measures nothing).
        {
            scanned walk;
            scan(walk);
            for (const std::string path : {"a.txt", "big.bin", "c.txt"}) {
                SCOPED_TRACE("in one walk: " + path);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_EQ(::truncate((top + "/" + path).c_str(), 50), 0);
                std::string why;
                EXPECT_FALSE(walk.walk->open(*walk.by_path[path], why));
                EXPECT_NE(why.find("changed while the image was built: it holds 50 bytes"),
                          std::string::npos)
                    << why;
                qt::write_file(top + "/" + path, files.at(path));
            }
        }
        // Another file put in its place, of its length.
        scanned replaced;
        scan(replaced);
        qt::write_file(top + "/other", files.at("big.bin"));
        ASSERT_EQ(::rename((top + "/other").c_str(), (top + "/big.bin").c_str()), 0);
        std::string why;
        EXPECT_FALSE(replaced.walk->open(*replaced.by_path["big.bin"], why));
        EXPECT_NE(why.find("was replaced by another object after the tree was read"),
                  std::string::npos)
            << why;
    }
}

}  // namespace
