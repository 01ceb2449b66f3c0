// Fuzz target of the command's archive source: any bytes as an archive
// (every format and filter libarchive reads but mtree), through the first
// pass, the tree and the reads of every file's bytes in the build's order.
// It aborts when what comes out breaks a promise the build relies on:
// a name that could lead out of the tree or is no storable FAT name, a file
// beyond 4 GiB - 1 bytes, totals that disagree with the tree, or a read that
// gives other than the file's size.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_source.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_archive: %s\n", what);
        std::abort();
    }
}

struct walk {
    qcli::archive_store &store;
    std::vector<char> buf = std::vector<char>(1 << 16);
    qcli::tree_totals seen;

    void files(const qcli::src_entry &dir, std::vector<int64_t> &order, size_t depth) {
        for (const auto &c : dir.children) {
            require(qcli::name_problem(c.name).empty(), "a name the volume cannot hold");
            require(c.name.find('/') == std::string::npos, "a separator in a name");
            if (c.is_dir) {
                ++seen.dirs;
                files(c, order, depth + 1);
                continue;
            }
            ++seen.files;
            seen.bytes += c.size;
            require(c.size <= qcli::max_file_size, "a file over 4 GiB - 1 bytes");
            require((c.record >= 0) == (c.size > 0), "a file's bytes without a record");
            if (c.record >= 0) order.push_back(c.record);
        }
    }

    void read_all(const qcli::src_entry &dir) {
        for (const auto &c : dir.children) {
            if (c.is_dir) {
                read_all(c);
                continue;
            }
            if (c.record < 0) continue;
            uint64_t done = 0;
            std::string err;
            while (done < c.size) {
                const int64_t n = store.read(c.record, done, buf.data(), buf.size(), err);
                if (n < 0) return;  // a read error (a damaged stream) stops the build
                require(n > 0, "a record ends before its size");
                done += static_cast<uint64_t>(n);
            }
            require(done == c.size, "a record longer than its size");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libarchive reads from a file: the input goes into one, beside the
    // spool it may need.
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        char pattern[4096];
        std::snprintf(pattern, sizeof pattern, "%s/quorvex-fuzz-archive-XXXXXX",
                      tmp && *tmp ? tmp : "/tmp");
        require(mkdtemp(pattern) != nullptr, "no scratch directory");
        dir = pattern;
    }
    const std::string path = dir + "/input";
    FILE *f = std::fopen(path.c_str(), "wb");
    require(f != nullptr, "cannot write the input file");
    require(std::fwrite(data, 1, size, f) == size, "cannot write the input file");
    std::fclose(f);

    qcli::archive_request req;
    req.source = path;
    req.spool_dir = dir + "/";
    qcli::archive_listing listing = qcli::read_archive(req);
    ::unlink(path.c_str());
    if (listing.has_errors()) return 0;
    require(listing.store != nullptr, "no store");
    const qcli::scan_options opt;
    qcli::scan_result tree = qcli::archive_tree(listing.members, 0, opt, "input");
    if (tree.has_errors()) return 0;
    qcli::check_names(tree, opt);  // as the build does, for every source
    if (tree.has_errors()) return 0;

    walk w{*listing.store};
    std::vector<int64_t> order;
    w.files(tree.root, order, 0);
    require(w.seen.files == tree.totals.files && w.seen.dirs == tree.totals.dirs &&
                w.seen.bytes == tree.totals.bytes,
            "totals that disagree with the tree");
    if (!listing.store->plan(order).empty()) return 0;
    w.read_all(tree.root);
    return 0;
}
