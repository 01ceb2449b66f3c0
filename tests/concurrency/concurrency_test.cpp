// Volumes built in parallel: eight threads, each with its own volume reached
// through the operation table, building nested directories, long names and
// files of several clusters at once.  Volumes share nothing but the table and
// the character tables, so this must be free of data races (the suite runs it
// under ThreadSanitizer too), and every image must read back exactly.  The
// process-wide settings (log sink, clock mode) are set once, before the
// threads start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "support.h"

namespace {

constexpr int THREADS = 8;
constexpr int64_t FIXED_CLOCK = 1700000000;

std::atomic<uint64_t> g_log_lines{0};

void QVX_CALL count_line(const char *, void *) {
    g_log_lines.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 3;
    for (auto &b : d) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

struct Planned {
    std::string path;  // from the volume's root, without the leading "/"
    std::vector<uint8_t> data;
};

// What thread t builds: the same shape on every thread, other names and bytes.
std::vector<Planned> plan_for(int t, uint32_t cluster_bytes) {
    std::vector<Planned> files;
    const std::string dirs[] = {"thread " + std::to_string(t),
                                "thread " + std::to_string(t) + "/Verzeichnis äöü",
                                "thread " + std::to_string(t) + "/Verzeichnis äöü/deeper still"};
    for (int i = 0; i < 12; ++i) {
        const std::string &dir = dirs[i % 3];
        std::string name = dir + "/a long file name, number " + std::to_string(i) + " of thread " +
                           std::to_string(t) + ".bin";
        const size_t size =
            static_cast<size_t>(i % 4) * cluster_bytes + 37u * static_cast<size_t>(i + t);
        files.push_back({name, pattern(size, static_cast<uint32_t>(t * 100 + i))});
    }
    return files;
}

struct Job {
    int index;
    std::string image;
    uint32_t setcnt;
    uint32_t cluster_bytes;
    std::vector<Planned> files;
    std::string failure;  // empty when the thread's build succeeded
};

void build(Job *job) {
    fsys_ops *ops = GetInterface();
    part_info p = qt::make_part(job->image, job->setcnt, job->index % 2 ? 1u << 20 : 0,
                                job->cluster_bytes, "THREAD" + std::to_string(job->index));
    fsys_volume *v = ops->fsys_init(&p);
    if (!v) {
        job->failure = "fsys_init refused the descriptor";
        return;
    }
    const std::string top = "/thread " + std::to_string(job->index);
    for (const std::string &d :
         {top, top + "/Verzeichnis äöü", top + "/Verzeichnis äöü/deeper still"}) {
        if (ops->fsys_mkdir(v, d.c_str()) != 0) job->failure = "mkdir " + d;
    }
    // All files open at once, filled round robin in calls of 1000 bytes, so
    // every thread's chains interleave.
    std::vector<fsys_file *> handles;
    for (const Planned &f : job->files) {
        fsys_file *h = ops->fsys_open(v, ("/" + f.path).c_str());
        if (!h) job->failure = "open " + f.path;
        handles.push_back(h);
    }
    for (size_t done = 0, busy = 1; busy != 0; done += 1000) {
        busy = 0;
        for (size_t i = 0; i < handles.size(); ++i) {
            const std::vector<uint8_t> &data = job->files[i].data;
            if (!handles[i] || done >= data.size()) continue;
            ++busy;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, data.size() - done));
            if (ops->fsys_write(data.data() + done, 1, n, handles[i]) != n) job->failure = "write";
        }
    }
    for (fsys_file *h : handles) ops->fsys_close(h);
    if (ops->fsys_exit(v) != 0) job->failure = "fsys_exit";
}

TEST(Concurrency, EightThreadsBuildTheirOwnVolumes) {
    qt::TempDir dir;
    quorvex_set_log_sink(count_line, nullptr);
    quorvex_clock_fixed(FIXED_CLOCK);

    std::vector<Job> jobs;
    for (int t = 0; t < THREADS; ++t) {
        const bool fat32 = t % 4 == 3;
        const uint32_t setcnt = fat32 ? 1048577 : 65536 + 4096u * static_cast<uint32_t>(t);
        const uint32_t cluster_bytes = fat32 ? 4096 : (t % 2 ? 1024u : 2048u);
        jobs.push_back({t,
                        dir.file("thread" + std::to_string(t) + ".img"),
                        setcnt,
                        cluster_bytes,
                        plan_for(t, cluster_bytes),
                        {}});
    }
    std::vector<std::thread> threads;
    for (Job &job : jobs) threads.emplace_back(build, &job);
    for (std::thread &th : threads) th.join();
    quorvex_clock_local();
    quorvex_set_log_sink(nullptr, nullptr);
    EXPECT_GT(g_log_lines.load(), 0u);

    for (const Job &job : jobs) {
        SCOPED_TRACE("thread " + std::to_string(job.index));
        ASSERT_EQ(job.failure, "");
        const uint64_t offset = job.index % 2 ? 1u << 20 : 0;
        EXPECT_TRUE(qt::fsck_clean(job.image, offset));
        const std::string out = dir.file("out" + std::to_string(job.index));
        qt::CmdResult r =
            qt::run("mkdir -p " + qt::sh_quote(out) + " && mcopy -s -n " +
                    qt::mtools_image(job.image, offset) + " ::/ " + qt::sh_quote(out));
        ASSERT_EQ(r.status, 0) << r.out;
        for (const Planned &f : job.files)
            EXPECT_EQ(qt::read_file(out + "/" + f.path), f.data) << f.path;
    }
}

}  // namespace
