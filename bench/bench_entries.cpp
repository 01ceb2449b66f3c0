// Entry creation cost: how long fsys_open and fsys_mkdir take per entry as a
// directory fills up.
//
//   (a) 20,000 empty files photo_00000.jpeg ... photo_19999.jpeg in one
//       directory: once in a subdirectory, once in the root of the volume;
//   (b) 100 directories of 1,000 empty files each.
//
// Every case gets its own FAT32 volume (2 GiB, a sparse image file in the
// work folder).  The time per entry is printed per block of entries as well
// as in total, so a cost that grows with the directory shows as rising block
// figures.  For comparison, mtools' mcopy copies a bounded number of empty
// files into one directory of an empty volume made by the library, at two
// sizes; the growth between them is printed and the full count estimated
// from the larger run.  At the end fsck.fat -n checks every image the library built.
//
// Usage: bench_entries [--workdir DIR] [--files N] [--dirs D] [--per-dir M]
//                      [--block B] [--mtools-files K] [--no-mtools] [--keep]
//                      [--fixed-clock]
//
// --keep leaves the images in the work folder; with --fixed-clock every entry
// carries the same time stamp, so images of two builds can be compared byte
// for byte.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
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

// Library log lines are collected rather than printed; the timed loops must
// not log anything, so their count is reported.
struct log_state {
    unsigned long lines = 0;
    std::string last;
};
log_state g_log;

void QVX_CALL collect_log(const char *line, void *) {
    ++g_log.lines;
    g_log.last = line;
}

struct options {
    std::string workdir = "/tmp";
    int files = 20000;
    int dirs = 100;
    int per_dir = 1000;
    int block = 2000;
    int mtools_files = 2000;
    bool mtools = true;
    bool keep = false;
    bool fixed_clock = false;
};

[[noreturn]] void usage(const char *msg) {
    std::fprintf(stderr, "bench_entries: %s\n", msg);
    std::fprintf(stderr,
                 "usage: bench_entries [--workdir DIR] [--files N] [--dirs D] [--per-dir M]\n"
                 "                     [--block B] [--mtools-files K] [--no-mtools] [--keep]\n"
                 "                     [--fixed-clock]\n");
    std::exit(2);
}

int positive(const char *text) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end != 0 || v <= 0 || v > 1000000) usage("expected a positive count");
    return static_cast<int>(v);
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--workdir") o.workdir = value();
        else if (a == "--files") o.files = positive(value());
        else if (a == "--dirs") o.dirs = positive(value());
        else if (a == "--per-dir") o.per_dir = positive(value());
        else if (a == "--block") o.block = positive(value());
        else if (a == "--mtools-files") o.mtools_files = positive(value());
        else if (a == "--no-mtools") o.mtools = false;
        else if (a == "--keep") o.keep = true;
        else if (a == "--fixed-clock") o.fixed_clock = true;
        else usage(("unknown argument " + a).c_str());
    }
    return o;
}

// A 2 GiB volume: FAT32 with the size-based cluster size.
constexpr uint32_t VOLUME_SECTORS = 4194304;

fsys_volume *mount_new(fsys_ops *ops, const std::string &image) {
    part_info part;
    std::memset(&part, 0, sizeof part);
    std::snprintf(part.szImgFile, sizeof part.szImgFile, "%s", image.c_str());
    part.LAB_offset = 0;
    part.LAB_setcnt = VOLUME_SECTORS;
    part.clussz = 0;
    std::snprintf(part.valume, sizeof part.valume, "BENCH");
    part.doformat = 1;
    fsys_volume *v = ops->fsys_init(&part);
    if (!v) {
        std::fprintf(stderr, "fsys_init failed for %s (last log line: %s)\n", image.c_str(),
                     g_log.last.c_str());
        std::exit(1);
    }
    return v;
}

void unmount(fsys_ops *ops, fsys_volume *v) {
    int r = ops->fsys_exit(v);
    if (r != FSYS_OK) {
        std::fprintf(stderr, "fsys_exit returned %d (last log line: %s)\n", r, g_log.last.c_str());
        std::exit(1);
    }
}

void create_file(fsys_ops *ops, fsys_volume *v, const char *path) {
    fsys_file *f = ops->fsys_open(v, path);
    if (!f) {
        std::fprintf(stderr, "fsys_open(%s) failed (last log line: %s)\n", path, g_log.last.c_str());
        std::exit(1);
    }
    ops->fsys_close(f);
}

void print_per_entry(const char *label, double total_s, long entries) {
    double per = total_s / static_cast<double>(entries);
    if (per < 1e-6)
        std::printf("%-34s %8ld entries %10.4f s %10.0f ns/entry\n", label, entries, total_s, per * 1e9);
    else
        std::printf("%-34s %8ld entries %10.4f s %10.2f us/entry\n", label, entries, total_s, per * 1e6);
}

// Case (a): n files into one directory, timed per block.  dir is "" for the
// root or "/name" for a subdirectory created first.
// marks lists entry counts at which the time since the first creation is
// recorded into marked.
double fill_one_directory(fsys_ops *ops, const options &o, const std::string &image, const char *dir,
                          std::vector<double> &blocks, const std::vector<int> &marks = {},
                          std::vector<double> *marked = nullptr) {
    std::printf("  %s:\n", dir[0] != 0 ? dir : "the root directory");
    fsys_volume *v = mount_new(ops, image);
    unsigned long logged = g_log.lines;
    auto t0 = clock_type::now();
    if (dir[0] != 0 && ops->fsys_mkdir(v, dir) != FSYS_OK) {
        std::fprintf(stderr, "fsys_mkdir(%s) failed (last log line: %s)\n", dir, g_log.last.c_str());
        std::exit(1);
    }
    char path[256];
    auto tb = clock_type::now();
    for (int i = 0; i < o.files; ++i) {
        std::snprintf(path, sizeof path, "%s/photo_%05d.jpeg", dir, i);
        create_file(ops, v, path);
        if (marked)
            for (int m : marks)
                if (m == i + 1) marked->push_back(seconds_since(t0));
        if ((i + 1) % o.block == 0 || i + 1 == o.files) {
            blocks.push_back(seconds_since(tb));
            tb = clock_type::now();
        }
    }
    double total = seconds_since(t0);
    if (g_log.lines != logged)
        std::printf("    note: the library logged %lu lines while creating (last: %s)", g_log.lines - logged,
                    g_log.last.c_str());
    auto te = clock_type::now();
    unmount(ops, v);
    std::printf("    fsys_exit, writing the directories and the FAT: %.4f s\n", seconds_since(te));
    return total;
}

void print_blocks(const options &o, const std::vector<double> &blocks) {
    std::printf("    per entry in each block of %d entries (a rising figure means the cost grows with the directory):\n",
                o.block);
    int first = 0;
    for (double b : blocks) {
        int count = first + o.block <= o.files ? o.block : o.files - first;
        std::printf("      entries %5d-%5d  %9.3f us/entry\n", first, first + count - 1,
                    b / count * 1e6);
        first += count;
    }
}

// ---- mtools -----------------------------------------------------------------------

int run_shell(const std::string &cmd) {
    int r = std::system(cmd.c_str());
    return r == -1 ? -1 : WEXITSTATUS(r);
}

// Seconds mcopy takes to copy n empty files named like case (a) into a new
// directory of an empty FAT32 volume built by the library.
double mtools_copy(fsys_ops *ops, const std::string &work, int n, const std::string &image) {
    std::string src = work + "/mtools-src-" + std::to_string(n);
    run_shell("rm -rf '" + src + "'");
    if (::mkdir(src.c_str(), 0755) != 0) {
        std::perror(src.c_str());
        std::exit(1);
    }
    char name[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "/photo_%05d.jpeg", i);
        FILE *f = std::fopen((src + name).c_str(), "wb");
        if (!f) {
            std::perror((src + name).c_str());
            std::exit(1);
        }
        std::fclose(f);
    }
    unmount(ops, mount_new(ops, image));
    if (run_shell("MTOOLS_SKIP_CHECK=1 mmd -i '" + image + "' ::/photos") != 0) {
        std::fprintf(stderr, "mmd failed on %s\n", image.c_str());
        std::exit(1);
    }
    // One mcopy for all files: its process start is paid once.
    std::string cmd = "cd '" + src + "' && MTOOLS_SKIP_CHECK=1 mcopy -i '" + image + "' photo_*.jpeg ::/photos";
    auto t0 = clock_type::now();
    int r = run_shell(cmd);
    double s = seconds_since(t0);
    if (r != 0) {
        std::fprintf(stderr, "mcopy failed (%d)\n", r);
        std::exit(1);
    }
    run_shell("rm -rf '" + src + "'");
    return s;
}

bool have_program(const char *name) {
    return run_shell(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    options o = parse(argc, argv);
    quorvex_set_log_sink(collect_log, nullptr);
    if (o.fixed_clock) quorvex_clock_fixed(1700000000);
    fsys_ops *ops = GetInterface();

    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/quorvex-bench-entries-XXXXXX", o.workdir.c_str());
    if (!::mkdtemp(tmpl)) {
        std::perror(tmpl);
        return 1;
    }
    const std::string work = tmpl;
    std::vector<std::string> images;

    std::printf("bench_entries: quorvex %s, %ld online CPUs, work folder %s\n", quorvex_version(),
                ::sysconf(_SC_NPROCESSORS_ONLN), work.c_str());
    std::printf("volume: %u sectors (2 GiB) FAT32, one fresh sparse image per case\n\n", VOLUME_SECTORS);

    // ---- (a) one directory ---------------------------------------------------------
    std::printf("(a) %d files photo_00000.jpeg ... in one directory\n", o.files);
    std::vector<double> sub_blocks, root_blocks;
    images.push_back(work + "/entries-subdir.img");
    const int mt2 = o.mtools_files, mt1 = o.mtools_files / 2 > 0 ? o.mtools_files / 2 : 1;
    std::vector<double> sub_marked;
    double sub = fill_one_directory(ops, o, images.back(), "/photos", sub_blocks, {mt1, mt2}, &sub_marked);
    print_blocks(o, sub_blocks);
    images.push_back(work + "/entries-root.img");
    double root = fill_one_directory(ops, o, images.back(), "", root_blocks);
    print_blocks(o, root_blocks);

    // ---- (b) many directories ---------------------------------------------------------
    std::printf("\n(b) %d directories of %d files\n", o.dirs, o.per_dir);
    images.push_back(work + "/entries-dirs.img");
    double many;
    double mkdir_total = 0;
    std::vector<double> per_dir_s;
    {
        fsys_volume *v = mount_new(ops, images.back());
        char path[256];
        auto t0 = clock_type::now();
        for (int d = 0; d < o.dirs; ++d) {
            auto td = clock_type::now();
            std::snprintf(path, sizeof path, "/dir_%03d", d);
            if (ops->fsys_mkdir(v, path) != FSYS_OK) {
                std::fprintf(stderr, "fsys_mkdir(%s) failed (last log line: %s)\n", path, g_log.last.c_str());
                return 1;
            }
            mkdir_total += seconds_since(td);
            for (int i = 0; i < o.per_dir; ++i) {
                std::snprintf(path, sizeof path, "/dir_%03d/photo_%05d.jpeg", d, i);
                create_file(ops, v, path);
            }
            per_dir_s.push_back(seconds_since(td));
        }
        many = seconds_since(t0);
        auto te = clock_type::now();
        unmount(ops, v);
        std::printf("  (fsys_exit, writing the directories and the FAT: %.4f s)\n", seconds_since(te));
    }
    std::printf("  per directory (mkdir + %d files): first %.4f s, middle %.4f s, last %.4f s\n", o.per_dir,
                per_dir_s.front(), per_dir_s[per_dir_s.size() / 2], per_dir_s.back());

    std::printf("\nsummary (creation only, fsys_init and fsys_exit excluded)\n");
    print_per_entry("(a) files in /photos", sub, o.files);
    print_per_entry("(a) files in the root", root, o.files);
    char label[80];
    std::snprintf(label, sizeof label, "(b) %d dirs x %d files", o.dirs, o.per_dir);
    print_per_entry(label, many, static_cast<long>(o.dirs) * (o.per_dir + 1));
    std::printf("    of which the %d fsys_mkdir calls: %.4f s\n", o.dirs, mkdir_total);

    // ---- mtools -------------------------------------------------------------------------
    if (o.mtools && have_program("mcopy") && have_program("mmd")) {
        const int n1 = mt1, n2 = mt2;
        std::printf("\nmtools comparison: one mcopy of n empty files into one new directory\n");
        std::string img = work + "/mtools.img";
        double t1 = mtools_copy(ops, work, n1, img);
        double t2 = mtools_copy(ops, work, n2, img);
        std::printf("  measured: mcopy of %5d files %8.3f s  (%8.1f us/entry)\n", n1, t1, t1 / n1 * 1e6);
        std::printf("  measured: mcopy of %5d files %8.3f s  (%8.1f us/entry)\n", n2, t2, t2 / n2 * 1e6);
        // How the time grows between the two runs (2 = quadratic, a cost per
        // entry that grows linearly with the directory), and the full count
        // estimated from the larger run as if it grew no faster than that.
        double growth = std::log(t2 / t1) / std::log(static_cast<double>(n2) / n1);
        double scale = static_cast<double>(o.files) / n2;
        std::printf("  growth between the two runs: t ~ n^%.1f\n", growth);
        std::printf("  estimate for %d files from the %d-file run, assuming t ~ n^2 from there on: %.0f s (%.1f min)\n",
                    o.files, n2, t2 * scale * scale, t2 * scale * scale / 60);
        // The same counts through the library, from the subdirectory run of (a).
        for (size_t k = 0; k < sub_marked.size(); ++k) {
            int n = k == 0 ? n1 : n2;
            std::printf("  quorvex, first %5d files of (a) in /photos: %.4f s (%.2f us/entry)\n", n, sub_marked[k],
                        sub_marked[k] / n * 1e6);
        }
        unlink(img.c_str());
    } else if (o.mtools) {
        std::printf("\nmtools comparison skipped: mcopy or mmd not found\n");
    }

    // ---- validity -------------------------------------------------------------------------
    int bad = 0;
    if (have_program("fsck.fat")) {
        std::printf("\nfsck.fat -n on the images built:\n");
        for (const std::string &img : images) {
            std::string out = work + "/fsck.txt";
            int r = run_shell("fsck.fat -n '" + img + "' >'" + out + "' 2>&1");
            std::printf("  %-40s %s\n", img.substr(work.size() + 1).c_str(),
                        r == 0 ? "clean" : "PROBLEMS REPORTED");
            if (r != 0) {
                ++bad;
                run_shell("sed 's/^/    /' '" + out + "' | head -20");
            }
            unlink(out.c_str());
        }
    } else {
        std::printf("\nfsck.fat not found: images not checked\n");
    }

    if (!o.keep) {
        for (const std::string &img : images) unlink(img.c_str());
        rmdir(work.c_str());
    } else {
        std::printf("images kept in %s\n", work.c_str());
    }
    return bad ? 1 : 0;
}
