// Adding to an existing image: 1,000 files of 100 bytes go into a directory
// that already holds 20,000 (photo_00000.jpeg ...), on a 2 GiB FAT32 volume
// (a sparse image in the work folder).  The library opens the image without
// formatting, adds the files and unmounts; the whole of that is timed, on a
// fresh copy of the image each run (best of 3).  mtools' mcopy adds a few
// files to the same directory of another copy, its time per file is printed
// and the 1,000 estimated from it (mcopy's cost per file grows with the
// directory, so the estimate is a floor).  fsck.fat -n checks the results.
// Then the same with an undo record kept (quorvex_keep_undo), and one file of
// --big-mib MiB added with and without it, on free clusters that hold zeros
// (the sparse image) and on free clusters that hold old bytes (written over
// once before the copy), each ended by fsys_exit; the journal's size is
// printed.
//
// Usage: bench_existing [--workdir DIR] [--existing N] [--added M]
//                       [--mtools-files K] [--runs R] [--big-mib B]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvex.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void QVX_CALL quiet(const char *, void *) {}

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

part_info descriptor(const std::string &image, uint32_t sectors, uint8_t doformat) {
    part_info p{};
    std::memcpy(p.szImgFile, image.c_str(), image.size() + 1);
    p.LAB_setcnt = sectors;
    p.doformat = doformat;
    return p;
}

bool add_files(const fsys_ops *ops, fsys_volume *v, const char *dir, const char *stem, int count,
               uint32_t bytes) {
    std::vector<uint8_t> data(bytes, 'x');
    char path[256];
    for (int i = 0; i < count; ++i) {
        std::snprintf(path, sizeof path, "/%s/%s_%05d.jpeg", dir, stem, i);
        fsys_file *f = ops->fsys_open(v, path);
        if (!f) return false;
        if (bytes && ops->fsys_write(data.data(), 1, bytes, f) != bytes) return false;
        ops->fsys_close(f);
    }
    return true;
}

// One run: open a fresh copy of the image, keep an undo record in journal
// when it is not empty, add, exit.  Seconds, or -1 when something failed.
template <typename Add>
double timed_add(const fsys_ops *ops, const std::string &base, const std::string &img, uint32_t sectors,
                 const std::string &journal, Add add, long long *journal_bytes) {
    sh("cp --sparse=always '" + base + "' '" + img + "'");
    unlink(journal.c_str());
    auto t0 = clock_type::now();
    part_info q = descriptor(img, sectors, 0);
    fsys_volume *w = ops->fsys_init(&q);
    bool ok = w && (journal.empty() || quorvex_keep_undo(w, journal.c_str()) == 0);
    if (ok) ok = add(w);
    if (ok && journal_bytes) {
        struct stat st;
        *journal_bytes = stat(journal.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    int rc = w ? ops->fsys_exit(w) : -1;
    double t = seconds_since(t0);
    return ok && rc == 0 ? t : -1;
}

bool add_big_file(const fsys_ops *ops, fsys_volume *v, uint32_t mib) {
    std::vector<uint8_t> chunk(1u << 20, 0x5A);
    fsys_file *f = ops->fsys_open(v, "/big.bin");
    if (!f) return false;
    for (uint32_t i = 0; i < mib; ++i)
        if (ops->fsys_write(chunk.data(), 1, static_cast<uint32_t>(chunk.size()), f) != chunk.size()) return false;
    ops->fsys_close(f);
    return true;
}

// The undo record's cost: the small files again, and one big file on zero
// and on old free clusters, best of runs each.
int undo_figures(const fsys_ops *ops, const std::string &base, const std::string &img, uint32_t sectors,
                 const std::string &work, int added, int runs, uint32_t big_mib) {
    const std::string journal = work + "/quorvex-bench-existing.undo";
    auto small = [&](fsys_volume *w) { return add_files(ops, w, "photos", "added", added, 100); };
    auto big = [&](fsys_volume *w) { return add_big_file(ops, w, big_mib); };
    // Old bytes in the free clusters: the big file written once and its entry dropped
    // by a copy of the base taken before (the clusters keep the bytes, the FAT does not know them).
    const std::string stale = work + "/quorvex-bench-existing-stale.img";
    sh("cp --sparse=always '" + base + "' '" + stale + "'");
    {
        part_info q = descriptor(stale, sectors, 0);
        fsys_volume *w = ops->fsys_init(&q);
        if (!w || !add_big_file(ops, w, big_mib) || quorvex_discard(w) != 0) return 1;
    }
    struct Case {
        const char *what;
        const std::string *from;
        bool big, undo;
    };
    const Case cases[] = {
        {"small files, undo record", &base, false, true},
        {"big file, zero free clusters, no undo record", &base, true, false},
        {"big file, zero free clusters, undo record", &base, true, true},
        {"big file, old free clusters, no undo record", &stale, true, false},
        {"big file, old free clusters, undo record", &stale, true, true},
    };
    for (const Case &c : cases) {
        double best = 1e9;
        long long journal_bytes = -1;
        for (int r = 0; r < runs; ++r) {
            double t = c.big ? timed_add(ops, *c.from, img, sectors, c.undo ? journal : "", big, &journal_bytes)
                             : timed_add(ops, *c.from, img, sectors, c.undo ? journal : "", small, &journal_bytes);
            if (t < 0) {
                std::fprintf(stderr, "bench_existing: %s failed\n", c.what);
                return 1;
            }
            if (t < best) best = t;
        }
        std::printf("quorvex %s (%s): best of %d %.3f s", c.what,
                    c.big ? (std::to_string(big_mib) + " MiB").c_str() : (std::to_string(added) + " files").c_str(),
                    runs, best);
        if (c.undo) std::printf(", journal %lld bytes", journal_bytes);
        std::printf("\n");
    }
    unlink(stale.c_str());
    unlink(journal.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string work = "/tmp";
    int existing = 20000, added = 1000, mtools_files = 200, runs = 3, big_mib = 256;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_existing: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--workdir") work = next();
        else if (a == "--existing") existing = std::atoi(next());
        else if (a == "--added") added = std::atoi(next());
        else if (a == "--mtools-files") mtools_files = std::atoi(next());
        else if (a == "--runs") runs = std::atoi(next());
        else if (a == "--big-mib") big_mib = std::atoi(next());
        else {
            std::fprintf(stderr, "usage: bench_existing [--workdir DIR] [--existing N] [--added M] "
                                 "[--mtools-files K] [--runs R] [--big-mib B]\n");
            return 2;
        }
    }
    quorvex_set_log_sink(quiet, nullptr);
    quorvex_clock_fixed(1700000000);
    const fsys_ops *ops = GetInterface();
    const uint32_t sectors = 4194304;  // 2 GiB
    const std::string base = work + "/quorvex-bench-existing-base.img";
    const std::string img = work + "/quorvex-bench-existing.img";

    // The image to add to, made once (not timed).
    part_info p = descriptor(base, sectors, 1);
    fsys_volume *v = ops->fsys_init(&p);
    if (!v || ops->fsys_mkdir(v, "/photos") != 0 || !add_files(ops, v, "photos", "photo", existing, 0) ||
        ops->fsys_exit(v) != 0) {
        std::fprintf(stderr, "bench_existing: could not build the base image\n");
        return 1;
    }
    std::printf("base image: %d empty files in /photos, FAT32, 2 GiB\n", existing);

    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        sh("cp --sparse=always '" + base + "' '" + img + "'");
        auto t0 = clock_type::now();
        part_info q = descriptor(img, sectors, 0);
        fsys_volume *w = ops->fsys_init(&q);
        bool ok = w && add_files(ops, w, "photos", "added", added, 100);
        int rc = w ? ops->fsys_exit(w) : -1;
        double t = seconds_since(t0);
        if (!ok || rc != 0) {
            std::fprintf(stderr, "bench_existing: adding failed (run %d)\n", r + 1);
            return 1;
        }
        std::printf("quorvex: open, add %d files of 100 bytes, exit: %.3f s\n", added, t);
        if (t < best) best = t;
    }
    int fsck = sh("fsck.fat -n '" + img + "' >/dev/null");
    std::printf("quorvex best of %d: %.3f s (%.1f us per file); fsck.fat -n %s\n", runs, best,
                best * 1e6 / added, fsck == 0 ? "clean" : "FAILED");

    if (undo_figures(ops, base, img, sectors, work, added, runs, static_cast<uint32_t>(big_mib)) != 0) return 1;

    if (mtools_files > 0) {
        sh("cp --sparse=always '" + base + "' '" + img + "'");
        const std::string src = work + "/quorvex-bench-existing-src";
        sh("rm -rf '" + src + "' && mkdir -p '" + src + "'");
        std::string list;
        for (int i = 0; i < mtools_files; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/added_%05d.jpeg", i);
            FILE *f = std::fopen((src + name).c_str(), "wb");
            if (f) {
                std::fwrite(std::string(100, 'x').data(), 1, 100, f);
                std::fclose(f);
            }
            list += " '" + src + name + "'";
        }
        auto t0 = clock_type::now();
        int rc = sh("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "'" + list + " ::/photos/");
        double t = seconds_since(t0);
        std::printf("mcopy: %d files into the same directory: %.3f s (%.1f ms per file; %d files: ~%.0f s)%s\n",
                    mtools_files, t, t * 1e3 / mtools_files, added, t / mtools_files * added,
                    rc == 0 ? "" : " FAILED");
        sh("rm -rf '" + src + "'");
    }
    unlink(base.c_str());
    unlink(img.c_str());
    return 0;
}
