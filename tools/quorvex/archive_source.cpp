// Reading archives and manifests with libarchive (POSIX hosts).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive_source.h"
#include "host_fs.h"
#include "size_text.h"
#include "text.h"

namespace qcli {

bool archive_sources_supported() { return true; }

namespace {

// Starts body in thread; false when the system gives no more threads (or no
// memory for one), which std::thread reports by throwing.  Threads started
// on the second pass's own thread must not throw: an exception leaving it
// ends the process.
template <typename Body>
bool start_thread(std::thread &thread, Body body) {
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

constexpr size_t input_block = 1 << 20;
constexpr size_t spool_block = 1 << 20;

std::string errno_text(int e) { return std::strerror(e); }

// Whether the whole text is well-formed UTF-8, as the library decodes it.
bool utf8_valid(const std::string &s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        const int len = utf8_decode(s, i, cp);
        if (len == 0) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

// Reads a file or pipe ahead of its reader, in a thread of its own, into a
// ring of buffers: copying the bytes out of the page cache (or the pipe)
// then overlaps with decompressing those read before, which took a third
// of a zstd archive's first pass when done in turn.  The thread waits for
// the file with poll, so that it can be told to stop while a pipe gives
// nothing.
class read_ahead {
public:
    explicit read_ahead(int fd) : fd_(fd) {
        for (auto &b : buffers_) b.reset(new char[input_block]);
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            wake_[0] = wake_[1] = -1;
            return;
        }
        // Without a thread (the system has no more to give) the caller reads
        // for itself: running() tells.
        if (!start_thread(reader_, [this] { read_out(); })) close_wake();
    }
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;
    ~read_ahead() {
        if (reader_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                stopping_ = true;
                changed_.notify_all();
            }
            const char stop = 0;
            while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
            }
            reader_.join();
        }
        close_wake();
    }

    bool running() const { return reader_.joinable(); }

    // The next piece of the file (valid until the next call): its length,
    // 0 at the end, or -1 with error set to the failed read's errno.
    ssize_t next(const void **out, int &error) {
        std::unique_lock<std::mutex> hold(lock_);
        if (handed_out_) {  // the previous piece's buffer is free again
            ++taken_;
            handed_out_ = false;
            changed_.notify_all();
        }
        changed_.wait(hold, [&] { return filled_ > taken_; });
        const size_t slot = taken_ % pieces;
        if (lengths_[slot] <= 0) {  // the end or a failure, told every time from now on
            error = errors_[slot];
            return lengths_[slot];
        }
        handed_out_ = true;
        *out = buffers_[slot].get();
        return lengths_[slot];
    }

private:
    static constexpr size_t pieces = 4;
    int fd_;
    int wake_[2] = {-1, -1};
    std::unique_ptr<char[]> buffers_[pieces];
    ssize_t lengths_[pieces] = {};
    int errors_[pieces] = {};
    uint64_t filled_ = 0;  // pieces read so far ...
    uint64_t taken_ = 0;   // ... and handed out and given back
    bool handed_out_ = false;
    bool stopping_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;

    void close_wake() {
        for (int &fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void read_out() {
        for (;;) {
            size_t slot = 0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stopping_ || filled_ - taken_ < pieces; });
                if (stopping_) return;
                slot = filled_ % pieces;
            }
            int error = 0;
            const ssize_t got = read_once(buffers_[slot].get(), error);
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
            lengths_[slot] = got;
            errors_[slot] = error;
            ++filled_;
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    // One read, once the file has bytes for it (or stopping was asked for:
    // then nothing read, and the caller sees stopping_).
    ssize_t read_once(char *buf, int &error) {
        for (;;) {
            struct pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return -1;
            }
            if (waits[1].revents != 0) return 0;
            const ssize_t got = ::read(fd_, buf, input_block);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) error = errno;
            return got;
        }
    }
};

// The archive's bytes as libarchive asks for them.
struct input {
    int fd = -1;
    bool seekable = false;
    uint64_t length = 0;  // seekable files only
    uint64_t consumed = 0;
    std::string head;  // bytes read ahead (to tell the format), given out first
    std::vector<char> buf = std::vector<char>(input_block);
    const std::function<void(uint64_t, uint64_t)> *progress = nullptr;
    // Reads ahead of libarchive from where it has come to, for an archive
    // that is read through (compressed, or from a pipe) rather than sought
    // in.
    std::unique_ptr<read_ahead> ahead;

    void start_reading_ahead() {
        if (head.empty()) ahead = std::make_unique<read_ahead>(fd);
    }
    // Back to reading in turn, with the file at the place libarchive has
    // come to (consumed bytes from its start: a seekable file read from its
    // start; a pipe's bytes read ahead would be lost).
    bool stop_reading_ahead() {
        if (!ahead) return true;
        ahead.reset();
        return seekable && ::lseek(fd, static_cast<off_t>(consumed), SEEK_SET) >= 0;
    }
};

la_ssize_t on_read(struct archive *a, void *ctx, const void **out) {
    auto *in = static_cast<input *>(ctx);
    if (!in->head.empty()) {
        std::memcpy(in->buf.data(), in->head.data(), in->head.size());
        *out = in->buf.data();
        const auto got = static_cast<la_ssize_t>(in->head.size());
        in->head.clear();
        in->consumed += static_cast<uint64_t>(got);
        return got;
    }
    ssize_t got = 0;
    if (in->ahead && in->ahead->running()) {
        int error = 0;
        got = in->ahead->next(out, error);
        if (got < 0) {
            archive_set_error(a, error, "%s", std::strerror(error));
            return -1;
        }
    } else {
        do {
            got = ::read(in->fd, in->buf.data(), in->buf.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        *out = in->buf.data();
    }
    in->consumed += static_cast<uint64_t>(got);
    if (in->progress && *in->progress) (*in->progress)(in->consumed, in->length);
    return got;
}

la_int64_t on_skip(struct archive *, void *ctx, la_int64_t request) {
    auto *in = static_cast<input *>(ctx);
    if (!in->seekable || request <= 0 || in->ahead) return 0;  // read through instead
    if (::lseek(in->fd, request, SEEK_CUR) < 0) return 0;
    in->consumed += static_cast<uint64_t>(request);
    return request;
}

la_int64_t on_seek(struct archive *, void *ctx, la_int64_t offset, int whence) {
    auto *in = static_cast<input *>(ctx);
    if (!in->stop_reading_ahead()) return ARCHIVE_FATAL;
    const off_t at = ::lseek(in->fd, offset, whence);
    if (at < 0) return ARCHIVE_FATAL;
    in->consumed = static_cast<uint64_t>(at);
    return at;
}

// Appends data to the spool file through buffers.  Full buffers are written
// by a thread of the writer's own, so that writing the spool overlaps with
// decompressing what follows; a write that fails is told by the next append
// or flush.
class spool_writer {
public:
    int fd = -1;
    uint64_t length = 0;  // bytes appended, those still to be written included
    std::string dir;

    spool_writer() = default;
    spool_writer(const spool_writer &) = delete;
    spool_writer &operator=(const spool_writer &) = delete;
    ~spool_writer() { close(); }

    // Ends the thread (once what it was given is written) and closes the file.
    void close() {
        end_thread();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void end_thread() {
        if (!writer.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(lock);
            closing = true;
            changed.notify_all();
        }
        writer.join();
    }

    // The file, for the caller to keep: the thread ends (once what it was
    // given is written), the file stays open.
    int release() {
        end_thread();
        const int kept = fd;
        fd = -1;
        return kept;
    }

    bool open(std::string &err) {
        if (fd >= 0) return true;
        std::string name = (dir.empty() ? std::string() : dir) + ".quorvex-spool-XXXXXX";
        std::vector<char> path(name.begin(), name.end());
        path.push_back('\0');
        fd = ::mkstemp(path.data());
        if (fd < 0) {
            err = "cannot create a spool file next to the image (" + printable(name) +
                  "): " + errno_text(errno);
            return false;
        }
        ::unlink(path.data());  // gone with the process, however it ends
        buf.reserve(spool_block);
        if (!start_thread(writer, [this] { write_out(); })) {
            err = "cannot start the thread that writes the spool file (no more threads)";
            ::close(fd);
            fd = -1;
            return false;
        }
        return true;
    }

    // Every byte appended is in the file when this returns true.
    bool flush(std::string &err) {
        if (!hand_over(err)) return false;
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return pending.empty() && !writing; });
        return ok(err);
    }

    bool append(const void *data, size_t len, std::string &err) {
        const char *p = static_cast<const char *>(data);
        while (len > 0) {
            const size_t room = spool_block - buf.size();
            const size_t n = len < room ? len : room;
            buf.insert(buf.end(), p, p + n);
            p += n;
            len -= n;
            length += n;
            if (buf.size() == spool_block && !hand_over(err)) return false;
        }
        return true;
    }

    bool zeros(uint64_t count, std::string &err) {
        static const char zero[4096] = {};
        while (count > 0) {
            const size_t n = count < sizeof zero ? static_cast<size_t>(count) : sizeof zero;
            if (!append(zero, n, err)) return false;
            count -= n;
        }
        return true;
    }

private:
    static constexpr size_t most_pending = 8;  // buffers handed over, not yet written
    std::vector<char> buf;
    std::thread writer;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<char>> pending;
    std::vector<std::vector<char>> spare;
    bool writing = false;
    bool closing = false;
    std::string failed;  // the failed write's message

    bool ok(std::string &err) const {
        if (failed.empty()) return true;
        err = failed;
        return false;
    }

    // Gives the buffer to the thread (once it has room for it).
    bool hand_over(std::string &err) {
        if (buf.empty()) {
            std::lock_guard<std::mutex> hold(lock);
            return ok(err);
        }
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return pending.size() < most_pending || !failed.empty(); });
        if (!ok(err)) return false;
        pending.push_back(std::move(buf));
        changed.notify_all();
        if (spare.empty()) {
            buf = std::vector<char>();
            buf.reserve(spool_block);
        } else {
            buf = std::move(spare.back());
            spare.pop_back();
        }
        return true;
    }

    void write_out() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return closing || !pending.empty(); });
            if (pending.empty()) return;  // closing
            std::vector<char> block = std::move(pending.front());
            pending.pop_front();
            writing = true;
            hold.unlock();
            std::string err;
            const bool written = failed.empty() && write_all(block.data(), block.size(), err);
            hold.lock();
            writing = false;
            if (!written && failed.empty()) failed = err;
            block.clear();
            spare.push_back(std::move(block));
            changed.notify_all();
        }
    }

    bool write_all(const char *p, size_t len, std::string &err) const {
        size_t done = 0;
        while (done < len) {
            const ssize_t put = ::write(fd, p + done, len - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                err = "cannot write the spool file: " + errno_text(put < 0 ? errno : ENOSPC);
                return false;
            }
            done += static_cast<size_t>(put);
        }
        return true;
    }
};

// Members kept in memory instead of the spool file, one after the other in
// one reservation of address space, made when the first is kept and filled
// from its start.  The reservation asks for large pages (transparent huge
// pages, where the system gives them on request): the kernel then faults in
// and clears 2 MiB at a time instead of 4 KiB, which made filling 700 MiB
// about three times faster here.  Where it gives none, or the reservation
// fails, the hold still works with small pages, or keeps nothing.  Bytes
// never written read as zeros (fresh anonymous memory), so holes of sparse
// members cost nothing.
//
// Faulting the memory in is the larger part of filling it, so a thread of
// the hold's own does that ahead of the bytes written (MADV_POPULATE_WRITE,
// which leaves what is there as it is), and the decompression goes on
// meanwhile.
class memory_hold {
public:
    memory_hold() = default;
    memory_hold(const memory_hold &) = delete;
    memory_hold &operator=(const memory_hold &) = delete;
    ~memory_hold() {
        if (faulter_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                closing_ = true;
                changed_.notify_all();
            }
            faulter_.join();
        }
        if (mapped_) ::munmap(mapped_, mapped_length_);
    }

    // Told before the first take.
    void set_budget(uint64_t budget) { budget_ = budget; }
    uint64_t used() const { return used_; }
    uint64_t left() const { return budget_ - used_; }

    // Room for n bytes after those taken so far, or nullptr when they pass
    // the budget (or no memory can be had).
    char *take(uint64_t n) {
        if (n > left() || !reserve()) return nullptr;
        char *room = base_ + used_;
        used_ += n;
        return room;
    }

    // Gives back what was taken from offset on (the room a member of
    // unknown size did not fill, or all of it when it turned out larger),
    // the bytes written up to written_end cleared so that they read as zeros
    // again.
    void give_back(uint64_t offset, uint64_t written_end) {
        if (offset >= used_) return;
        if (written_end > offset)
            std::memset(base_ + offset, 0, static_cast<size_t>(written_end - offset));
        used_ = offset;
    }

    const char *at(uint64_t offset) const { return base_ + offset; }

    // Bytes are written up to end: the thread faults in what follows.
    void wrote_to(uint64_t end) {
        if (!faulter_.joinable()) return;
        written_.store(end, std::memory_order_relaxed);
        if (end + fault_ahead(end) / 2 <= faulted_.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> hold(lock_);
        changed_.notify_all();
    }

private:
    static constexpr uint64_t large_page = 2 << 20;
    static constexpr uint64_t most_ahead = 64 << 20;
    uint64_t budget_ = 0;
    uint64_t used_ = 0;
    char *base_ = nullptr;
    void *mapped_ = nullptr;
    size_t mapped_length_ = 0;
    bool tried_ = false;
    std::thread faulter_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool closing_ = false;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> faulted_{0};

    // How far ahead of the bytes written the memory is faulted in: as far
    // as has been written so far, up to 64 MiB, so that a small archive
    // does not pay for much more than it keeps.
    static uint64_t fault_ahead(uint64_t written) {
        return std::clamp<uint64_t>(written, large_page, most_ahead);
    }

    void fault_in() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            uint64_t target = 0;
            changed_.wait(hold, [&] {
                const uint64_t written = written_.load(std::memory_order_relaxed);
                target = std::min(budget_, written + fault_ahead(written));
                target -= target % large_page;
                return closing_ || faulted_.load(std::memory_order_relaxed) < target;
            });
            if (closing_) return;
            const uint64_t from = faulted_.load(std::memory_order_relaxed);
            const uint64_t to = std::min(target, from + 8 * large_page);
            hold.unlock();
#ifdef MADV_POPULATE_WRITE
            const bool populated = ::madvise(base_ + from, static_cast<size_t>(to - from),
                                             MADV_POPULATE_WRITE) == 0;
#else
            const bool populated = false;
#endif
            hold.lock();
            if (!populated) return;  // an older kernel, or no memory: faults come as written
            faulted_.store(to, std::memory_order_relaxed);
        }
    }

    // The address space for the whole budget, on a large-page boundary;
    // memory is only used as it is written.
    bool reserve() {
        if (base_ || tried_) return base_ != nullptr;
        tried_ = true;
        if (budget_ == 0 || budget_ > SIZE_MAX - large_page) return false;
        mapped_length_ = static_cast<size_t>(budget_ + large_page);
        void *p = ::mmap(nullptr, mapped_length_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            budget_ = 0;
            return false;
        }
        mapped_ = p;
        const auto start = reinterpret_cast<uintptr_t>(p);
        base_ = static_cast<char *>(p) + ((large_page - start % large_page) % large_page);
#ifdef MADV_HUGEPAGE
        ::madvise(base_, static_cast<size_t>(budget_), MADV_HUGEPAGE);  // a wish, not a need
#endif
#ifdef MADV_POPULATE_WRITE
        // Without the thread pages fault in as they are written.
        start_thread(faulter_, [this] { fault_in(); });
#endif
        return true;
    }
};

// The most bytes of members kept in memory unless QUORVEX_SPOOL_MEMORY says
// otherwise: a quarter of the memory this process may use (the machine's,
// or its control group's limit where that is lower), and no more than
// 4 GiB, so that a large archive leaves the rest to the page cache the
// image is written through.
constexpr uint64_t most_memory_held = 4ULL << 30;

uint64_t default_memory_budget() {
    return std::min(host::physical_memory() / 4, most_memory_held);
}

// The budget of the memory hold, or why QUORVEX_SPOOL_MEMORY cannot be one.
std::string memory_budget(const archive_request &req, uint64_t &budget) {
    if (req.memory_budget) {
        budget = *req.memory_budget;
        return std::string();
    }
    const char *text = std::getenv("QUORVEX_SPOOL_MEMORY");
    if (!text || !*text) {
        budget = default_memory_budget();
        return std::string();
    }
    const std::optional<uint64_t> stated = parse_size(text);
    if (!stated)
        return "QUORVEX_SPOOL_MEMORY=" + printable(text) +
               " is not a size (a number of bytes, with K, M, G or T for a power of 1024)";
    budget = *stated;
    return std::string();
}

// Sets LC_CTYPE to a UTF-8 locale while libarchive converts names, so that
// names it reads as bytes are taken as UTF-8 (and refused when they are
// not), and names in a declared character set are converted to UTF-8.
struct utf8_locale {
    std::string old;
    utf8_locale() {
        if (const char *cur = std::setlocale(LC_CTYPE, nullptr)) old = cur;
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
    }
    ~utf8_locale() { std::setlocale(LC_CTYPE, old.empty() ? "C" : old.c_str()); }
};

void enable_archive_formats(struct archive *a) {
    // Every format libarchive reads but mtree, whose lines name host files
    // to read: an archive from elsewhere must not reach outside itself.
    // Manifests come through --manifest only.  Nor "empty": no input at all
    // (a pipeline whose first command failed) is refused, not an empty
    // volume.  In the order libarchive's own "all" takes: with ISO 9660's
    // reader ahead of tar's, a tar cut inside a header after the first
    // member read as a clean end (ARCHIVE_EOF) instead of "Truncated tar
    // archive", and the build went on without the members lost.
    archive_read_support_format_ar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_warc(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_zip(a);
}


// Where a record's bytes are: in the archive file itself, in the spool file,
// in the memory hold, or in the archive's stream, read again on demand (the
// second pass).
enum class place { archive, spool, memory, stream };
struct record_place {
    place where = place::archive;
    uint64_t offset = 0;  // archive, spool, memory: where the bytes start
    uint64_t size = 0;
    size_t header = 0;    // stream: the number of the member's header
};

// Keeps a member's data for the build as the first pass reads it, block by
// block: in the memory hold when the member fits in what is left of it (one
// of unknown size is given all that is left, and moved to the spool file
// when it turns out larger), else in the spool file.
class member_keeper {
public:
    // size: the member's size, when its header states one.
    member_keeper(memory_hold &memory, spool_writer &spool, std::optional<uint64_t> size)
        : memory_(memory), spool_(spool) {
        const uint64_t room = size ? *size : memory_.left();
        start_ = memory_.used();
        room_ = room > 0 ? memory_.take(room) : nullptr;
        if (room_) {
            room_size_ = room;
            size_unknown_ = !size;
        }
    }

    // Opens the spool file where the member goes there.
    bool start(std::string &err) {
        if (room_) return true;
        if (!spool_.open(err)) return false;
        start_ = spool_.length;
        return true;
    }

    // n bytes of the member's data from offset on (at or after the end of
    // those put so far; the bytes between are zeros).
    bool put(uint64_t offset, const void *data, size_t n, std::string &err) {
        if (room_ && offset + n > room_size_ && !move_to_spool(err)) return false;
        if (room_) {
            std::memcpy(room_ + offset, data, n);
            memory_.wrote_to(start_ + offset + n);
        } else if (!spool_.zeros(offset - end_, err) || !spool_.append(data, n, err)) {
            return false;
        }
        end_ = offset + n;
        return true;
    }

    // The end of the member's data, at length (zeros up to it).
    bool finish(uint64_t length, std::string &err) {
        if (room_) {
            if (size_unknown_) memory_.give_back(start_ + length, start_ + length);
            return true;
        }
        return spool_.zeros(length - end_, err);
    }

    place where() const { return room_ ? place::memory : place::spool; }
    uint64_t offset() const { return start_; }

private:
    memory_hold &memory_;
    spool_writer &spool_;
    char *room_ = nullptr;  // in the memory hold
    uint64_t room_size_ = 0;
    bool size_unknown_ = false;
    uint64_t start_ = 0;  // where the member starts in the hold or the spool file
    uint64_t end_ = 0;    // the end of the data put so far

    bool move_to_spool(std::string &err) {
        const char *written = room_;
        room_ = nullptr;
        if (!spool_.open(err)) return false;
        const uint64_t spool_start = spool_.length;
        if (!spool_.append(written, static_cast<size_t>(end_), err)) return false;
        memory_.give_back(start_, start_ + end_);
        start_ = spool_start;
        return true;
    }
};

// What the first pass saw of each header, to tell the second pass meets the
// same archive.
struct header_seen {
    mode_t type = 0;
    int64_t size = 0;
    int64_t record = -1;
};

class file_store final : public archive_store {
public:
    int archive_fd = -1;  // the archive, when records lie in it
    bool close_archive = false;
    spool_writer spool;
    memory_hold in_memory;
    std::vector<record_place> records;
    std::vector<header_seen> headers;
    std::string source_shown;
    // The second pass, set up by read_archive: a reader of the same
    // archive, from its start, that supports what the first one did.
    std::function<struct archive *(input &)> reopen;

    ~file_store() override {
        stop_pass();
        if (close_archive && archive_fd >= 0) ::close(archive_fd);
        spool.close();
    }

    // Which members the second pass hands over as the build reads them and
    // which it spools as it passes them: a member the build reads only after
    // one the archive holds later is spooled, and so is one read twice (in
    // the memory hold while it has room, in the archive's order, else in the
    // spool file).
    std::string plan(const std::vector<int64_t> &order) override {
        std::vector<uint32_t> uses(records.size(), 0);
        for (int64_t r : order)
            if (is_streamed(r)) ++uses[static_cast<size_t>(r)];
        header_use.assign(headers.size(), use::skip);
        std::vector<bool> seen(records.size(), false);
        size_t reached = 0;  // the furthest header the pass has come to
        bool started = false;
        for (int64_t r : order) {
            if (!is_streamed(r) || seen[static_cast<size_t>(r)]) continue;
            const auto q = static_cast<size_t>(r);
            seen[q] = true;
            const size_t h = records[q].header;
            const bool passed = started && h < reached;
            header_use[h] = passed || uses[q] > 1 ? use::keep : use::stream;
            if (!started || h > reached) reached = h;
            started = true;
        }
        last_used_header = started ? reached : 0;
        any_used = started;
        planned = true;
        return room_for_spool(kept_in_file());
    }

    int64_t read(int64_t record, uint64_t offset, void *buf, size_t len,
                 std::string &err) override {
        if (record < 0 || static_cast<size_t>(record) >= records.size()) {
            err = "no such record";
            return -1;
        }
        const auto index = static_cast<size_t>(record);
        if (offset >= records[index].size) return 0;
        if (records[index].where == place::stream) {
            if (!planned || header_use[records[index].header] == use::skip) {
                err = "the build read a member of the archive it had not planned to read";
                return -1;
            }
            if (is_kept(header_use[records[index].header])) {
                if (!wait_kept(index, err)) return -1;
            } else if (streaming != record && !advance_to(record, offset, err)) {
                return -1;
            }
        }
        const record_place &r = records[index];
        if (len > r.size - offset) len = static_cast<size_t>(r.size - offset);
        if (r.where == place::stream) return read_stream(r, offset, buf, len, err);
        if (r.where == place::memory) {
            std::memcpy(buf, in_memory.at(r.offset + offset), len);
            return static_cast<int64_t>(len);
        }
        const int fd = r.where == place::spool ? spool.fd : archive_fd;
        size_t done = 0;
        while (done < len) {
            const ssize_t got = ::pread(fd, static_cast<char *>(buf) + done, len - done,
                                        static_cast<off_t>(r.offset + offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                err = errno_text(errno);
                return -1;
            }
            if (got == 0) {
                err = r.where == place::spool
                          ? "the spool file ended early"
                          : "the archive ended early (was it changed during the build?)";
                return -1;
            }
            done += static_cast<size_t>(got);
        }
        return static_cast<int64_t>(done);
    }

    // A member in the memory hold, or handed over by the second pass,
    // straight from where it lies.  The end of a streamed member's data is
    // passed over when the pass moves on.
    int64_t read_held(int64_t record, uint64_t offset, const void **at, size_t len,
                      std::string &err) override {
        if (record < 0 || static_cast<size_t>(record) >= records.size())
            return file_reader::no_buffer;
        const auto index = static_cast<size_t>(record);
        if (is_streamed(record) && planned && is_kept(header_use[records[index].header]) &&
            !wait_kept(index, err))
            return -1;
        const record_place &r = records[index];
        if (r.where == place::memory) {
            if (offset >= r.size) return 0;
            *at = in_memory.at(r.offset + offset);
            return static_cast<int64_t>(std::min<uint64_t>(len, r.size - offset));
        }
        if (!is_streamed(record) || !planned) return file_reader::no_buffer;
        if (header_use[r.header] != use::stream) return file_reader::no_buffer;
        if (offset >= r.size) return 0;
        if (streaming != record && !advance_to(record, offset, err)) return -1;
        if (offset != stream_pos) {
            err = "the build read a member of the archive out of order";
            return -1;
        }
        bool ok = true;
        if (piece_pos == piece.length && !next_piece(ok, err)) {
            if (ok)
                err = "the archive changed during the build: a member holds less data than before";
            return -1;
        }
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({len, piece.length - piece_pos, r.size - offset}));
        *at = piece.bytes.get() + piece_pos;
        piece_pos += n;
        stream_pos += n;
        return static_cast<int64_t>(n);
    }

    void stop_pass() {
        if (!pass) return;
        {
            std::lock_guard<std::mutex> hold(pass->lock);
            pass->stop = true;
            pass->changed.notify_all();
        }
        pass->worker.join();
        pass.reset();
    }

private:
    // What the second pass does with each member's data: passes over it,
    // hands it over, keeps it in the spool file or in the memory hold.
    enum class use : unsigned char { skip, stream, keep, hold };
    static bool is_kept(use u) { return u == use::keep || u == use::hold; }

    // What the second pass hands over, in the archive's order: the start
    // of a streamed member, pieces of its data, the end of its data; or the
    // end of the pass, or a failure.
    struct pass_item {
        enum class kind { start, data, data_end, finished, failed } what = kind::finished;
        int64_t record = -1;            // start: whose data follows
        std::string text;               // failed: the message
        std::unique_ptr<char[]> bytes;  // data: a buffer of the pool (spool_block bytes) ...
        size_t length = 0;              // ... and how much of it holds data
    };

    // The second pass runs in a thread of its own, decompressing ahead of
    // the build (which meanwhile writes the image): the members the build
    // reads in the archive's order go through a bounded queue, the others
    // into the spool.
    struct second_pass {
        std::thread worker;
        std::mutex lock;
        std::condition_variable changed;
        std::deque<pass_item> queue;
        size_t queued_bytes = 0;
        // Data buffers handed back, for the next pieces: fresh ones would
        // cost the kernel a page fault for every 4 KiB.
        std::vector<std::unique_ptr<char[]>> pool;
        std::vector<int64_t> kept_at;  // per record: where the pass kept it, or -1 ...
        std::vector<place> kept_in;    // ... in the spool file or the memory hold
        bool over = false;             // the thread is done (the queue holds why)
        bool stop = false;
        input in;
    };
    static constexpr size_t queue_limit = 16 << 20;

    std::vector<use> header_use;  // per header, from the plan
    size_t last_used_header = 0;
    bool any_used = false;
    bool planned = false;
    std::unique_ptr<second_pass> pass;
    int64_t streaming = -1;  // the record whose data the second pass stands in
    uint64_t stream_pos = 0;
    pass_item piece;         // the data piece being handed out
    size_t piece_pos = 0;
    bool pass_over = false;  // the end of the pass or a failure was handed over ...
    pass_item::kind last_what = pass_item::kind::finished;  // ... which, and its message
    std::string last_text;

    bool is_streamed(int64_t r) const {
        return r >= 0 && static_cast<size_t>(r) < records.size() &&
               records[static_cast<size_t>(r)].where == place::stream;
    }

    // Which of the members the second pass keeps go to the memory hold: in
    // the archive's order, each that fits in what is left of it.  Returns
    // the bytes of the others, which go to the spool file.
    uint64_t kept_in_file() {
        uint64_t memory_left = in_memory.left();
        uint64_t file_bytes = 0;
        for (size_t h = 0; h < headers.size(); ++h) {
            if (header_use[h] != use::keep) continue;
            const uint64_t size = records[static_cast<size_t>(headers[h].record)].size;
            if (size <= memory_left) {
                header_use[h] = use::hold;
                memory_left -= size;
            } else {
                file_bytes += size;
            }
        }
        return file_bytes;
    }

    // The spool the second pass will write must fit beside the image: told
    // before the build starts rather than when the disk is full.
    std::string room_for_spool(uint64_t needed) const {
        if (needed == 0) return std::string();
        struct statvfs fs;
        const std::string dir = spool.dir.empty() ? std::string(".") : spool.dir;
        if (::statvfs(dir.c_str(), &fs) != 0) return std::string();  // the writes will tell
        const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes >= needed) return std::string();
        return "not enough free space for the spool beside the image (in " + printable(dir) +
               "): the members of " + source_shown + " that the build reads in another order "
               "than the archive holds them need " + std::to_string(needed) + " bytes there, and " +
               std::to_string(free_bytes) + " are free";
    }

    pass_item ending() const {
        pass_item item;
        item.what = last_what;
        item.text = last_text;
        return item;
    }

    static size_t buffer_bytes(const pass_item &item) { return item.bytes ? spool_block : 0; }

    void put(pass_item item) {
        std::unique_lock<std::mutex> hold(pass->lock);
        pass->changed.wait(hold, [&] {
            return pass->stop || pass->queued_bytes < queue_limit || pass->queue.empty();
        });
        if (pass->stop) return;
        // Counted by their buffers, not their data: the pieces of small
        // members would otherwise hold many buffers each.
        pass->queued_bytes += buffer_bytes(item);
        pass->queue.push_back(std::move(item));
        pass->changed.notify_all();
    }

    pass_item take() {
        if (pass_over) return ending();  // nothing follows the end or a failure
        std::unique_lock<std::mutex> hold(pass->lock);
        pass->changed.wait(hold, [&] { return !pass->queue.empty(); });
        pass_item item = std::move(pass->queue.front());
        pass->queue.pop_front();
        pass->queued_bytes -= buffer_bytes(item);
        pass->changed.notify_all();
        if (item.what == pass_item::kind::finished || item.what == pass_item::kind::failed) {
            pass_over = true;
            last_what = item.what;
            last_text = item.text;
        }
        return item;
    }

    bool stopped() {
        std::lock_guard<std::mutex> hold(pass->lock);
        return pass->stop;
    }

    std::unique_ptr<char[]> pooled_buffer() {
        {
            std::lock_guard<std::mutex> hold(pass->lock);
            if (!pass->pool.empty()) {
                std::unique_ptr<char[]> b = std::move(pass->pool.back());
                pass->pool.pop_back();
                return b;
            }
        }
        return std::unique_ptr<char[]>(new char[spool_block]);
    }

    // The thread's end: the queue tells the build why, and a build waiting
    // for a spooled member wakes.
    void finish(pass_item last) {
        put(std::move(last));
        std::lock_guard<std::mutex> hold(pass->lock);
        pass->over = true;
        pass->changed.notify_all();
    }

    static pass_item failure_item(std::string text) {
        pass_item f;
        f.what = pass_item::kind::failed;
        f.text = std::move(text);
        return f;
    }

    // Hands the member's data over piece by piece.
    bool stream_member(struct archive *a, int64_t record, std::string &err) {
        pass_item start;
        start.what = pass_item::kind::start;
        start.record = record;
        put(std::move(start));
        while (!stopped()) {
            pass_item data;
            data.what = pass_item::kind::data;
            data.bytes = pooled_buffer();
            const la_ssize_t n = archive_read_data(a, data.bytes.get(), spool_block);
            if (n < 0) {
                const char *msg = archive_error_string(a);
                err = msg ? msg : "unknown error";
                return false;
            }
            if (n == 0) break;
            data.length = static_cast<size_t>(n);
            put(std::move(data));
        }
        pass_item end;
        end.what = pass_item::kind::data_end;
        put(std::move(end));
        return true;
    }

    // Copies the member's data into the spool and tells where it lies.
    bool keep_member(struct archive *a, size_t q, std::string &err) {
        if (!spool.open(err)) return false;
        const uint64_t start = spool.length;
        uint64_t got = 0;
        std::unique_ptr<char[]> buf = pooled_buffer();
        while (!stopped()) {
            const la_ssize_t n = archive_read_data(a, buf.get(), spool_block);
            if (n < 0) {
                const char *msg = archive_error_string(a);
                err = msg ? msg : "unknown error";
                return false;
            }
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
            if (got > records[q].size) {
                err = "the archive changed during the build: a member holds more data than before";
                return false;
            }
            if (!spool.append(buf.get(), static_cast<size_t>(n), err)) return false;
        }
        if (got != records[q].size && !stopped()) {
            err = "the archive changed during the build: a member holds less data than before";
            return false;
        }
        if (!spool.flush(err)) return false;
        std::lock_guard<std::mutex> hold(pass->lock);
        pass->pool.push_back(std::move(buf));
        pass->kept_at[q] = static_cast<int64_t>(start);
        pass->kept_in[q] = place::spool;
        pass->changed.notify_all();
        return true;
    }

    // Reads the member's data into the memory hold and tells where it lies
    // (into the spool file when the hold has no memory after all).
    bool hold_member(struct archive *a, size_t q, std::string &err) {
        const uint64_t size = records[q].size;
        const uint64_t start = in_memory.used();
        char *room = in_memory.take(size);
        if (!room) return keep_member(a, q, err);
        uint64_t got = 0;
        while (got < size && !stopped()) {
            const la_ssize_t n = archive_read_data(
                a, room + got, static_cast<size_t>(std::min<uint64_t>(size - got, spool_block)));
            if (n < 0) {
                const char *msg = archive_error_string(a);
                err = msg ? msg : "unknown error";
                return false;
            }
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
            in_memory.wrote_to(start + got);
        }
        if (stopped()) return true;
        char more = 0;
        if (got < size || archive_read_data(a, &more, 1) != 0) {
            err = std::string("the archive changed during the build: a member holds ") +
                  (got < size ? "less" : "more") + " data than before";
            return false;
        }
        std::lock_guard<std::mutex> hold(pass->lock);
        pass->kept_at[q] = static_cast<int64_t>(start);
        pass->kept_in[q] = place::memory;
        pass->changed.notify_all();
        return true;
    }

    // The thread: every header as far as the last member the build reads,
    // checked against the first pass, and each member's data streamed,
    // spooled or passed over, as planned.  libarchive and the spool's
    // writing are this thread's alone.
    void produce() {
        struct archive *a = reopen(pass->in);
        if (!a) {
            finish(failure_item("cannot open it again"));
            return;
        }
        std::string err;
        for (size_t h = 0; !stopped() && any_used && h <= last_used_header; ++h) {
            struct archive_entry *e = nullptr;
            const int r = archive_read_next_header(a, &e);
            if (r == ARCHIVE_EOF) {
                err = "the archive ends early when read again (was it changed during the build?)";
                break;
            }
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                const char *msg = archive_error_string(a);
                err = msg ? msg : "unknown error";
                break;
            }
            const header_seen &seen = headers[h];
            if (archive_entry_filetype(e) != seen.type || archive_entry_size(e) != seen.size) {
                const char *name = archive_entry_pathname(e);
                err = "the archive changed during the build: its member " +
                      printable(name ? name : "") + " is not the one read before";
                break;
            }
            const auto q = static_cast<size_t>(seen.record);
            const bool ok = header_use[h] == use::stream ? stream_member(a, seen.record, err)
                            : header_use[h] == use::keep ? keep_member(a, q, err)
                            : header_use[h] == use::hold ? hold_member(a, q, err)
                                                         : true;
            if (!ok) break;
        }
        archive_read_free(a);
        finish(err.empty() ? pass_item{} : failure_item(err));
    }

    bool start_pass(std::string &err) {
        if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
            err = "cannot read the archive again: " + errno_text(errno);
            return false;
        }
        pass = std::make_unique<second_pass>();
        pass->kept_at.assign(records.size(), -1);
        pass->kept_in.assign(records.size(), place::spool);
        if (!start_thread(pass->worker, [this] { produce(); })) {
            err = "cannot start the thread that reads the archive again (no more threads)";
            pass.reset();
            return false;
        }
        return true;
    }

    bool failure(const pass_item &item, std::string &err) {
        err = "reading the archive again: " + printable(item.text);
        return false;
    }

    // Waits until the second pass has spooled the record (it has passed it
    // already, or passes only members nobody reads on the way).
    bool wait_kept(size_t q, std::string &err) {
        if (!pass && !start_pass(err)) return false;
        int64_t at = -1;
        place in = place::spool;
        {
            std::unique_lock<std::mutex> hold(pass->lock);
            pass->changed.wait(hold, [&] {
                return pass->kept_at[q] >= 0 || pass->over || !pass->queue.empty();
            });
            at = pass->kept_at[q];
            in = pass->kept_in[q];
        }
        if (at < 0) {
            // Something else came first: a failure, or data the build should
            // have read before.
            const pass_item item = take();
            if (item.what == pass_item::kind::failed) return failure(item, err);
            err = "the build read the archive in another order than it planned";
            return false;
        }
        records[q].where = in;
        records[q].offset = static_cast<uint64_t>(at);
        return true;
    }

    // The next data piece of the current member; false at its end.
    bool next_piece(bool &ok, std::string &err) {
        recycle(piece);
        pass_item item = take();
        if (item.what == pass_item::kind::data) {
            piece = std::move(item);
            piece_pos = 0;
            return true;
        }
        if (item.what == pass_item::kind::data_end) return false;
        ok = item.what == pass_item::kind::failed ? failure(item, err) : false;
        if (item.what != pass_item::kind::failed)
            err = "the archive ends early when read again (was it changed during the build?)";
        return false;
    }

    void recycle(pass_item &item) {
        if (!item.bytes || !pass) return;
        std::lock_guard<std::mutex> hold(pass->lock);
        if (pass->pool.size() < queue_limit / spool_block + 4)
            pass->pool.push_back(std::move(item.bytes));
        item.bytes.reset();
        item.length = 0;
    }

    // Moves the second pass on to the data of record, the next member it
    // hands over.
    bool advance_to(int64_t record, uint64_t offset, std::string &err) {
        if (offset != 0) {
            err = "the build read a member of the archive out of order";
            return false;
        }
        if (!pass && !start_pass(err)) return false;
        if (streaming >= 0 && !drop_member(err)) return false;
        streaming = -1;
        const pass_item item = take();
        if (item.what == pass_item::kind::failed) return failure(item, err);
        if (item.what == pass_item::kind::finished) {
            err = "the archive ends early when read again (was it changed during the build?)";
            return false;
        }
        if (item.what != pass_item::kind::start || item.record != record) {
            err = "the build read the archive in another order than it planned";
            return false;
        }
        streaming = record;
        stream_pos = 0;
        recycle(piece);
        piece = pass_item{};
        piece_pos = 0;
        return true;
    }

    // Passes over the rest of the current member's data.
    bool drop_member(std::string &err) {
        bool ok = true;
        while (next_piece(ok, err)) {
        }
        recycle(piece);
        piece = pass_item{};
        piece_pos = 0;
        return ok;
    }

    int64_t read_stream(const record_place &r, uint64_t offset, void *buf, size_t len,
                        std::string &err) {
        if (offset != stream_pos) {
            err = "the build read a member of the archive out of order";
            return -1;
        }
        size_t done = 0;
        bool ok = true;
        while (done < len) {
            if (piece_pos == piece.length && !next_piece(ok, err)) break;
            const size_t n = std::min(len - done, piece.length - piece_pos);
            std::memcpy(static_cast<char *>(buf) + done, piece.bytes.get() + piece_pos, n);
            piece_pos += n;
            done += n;
        }
        if (!ok) return -1;
        stream_pos += done;
        if (done < len) {
            err = "the archive changed during the build: a member holds less data than before";
            return -1;
        }
        if (stream_pos == r.size) {
            // The end of its data follows.
            if (!drop_member(err)) return -1;
            streaming = -1;
        }
        return static_cast<int64_t>(done);
    }
};

// A reader of the archive set up with every format and filter (or, for a
// manifest, mtree alone), reading through in; not opened yet.
struct archive *configured_reader(input &in, bool manifest) {
    struct archive *a = archive_read_new();
    if (!a) return nullptr;
    archive_read_support_filter_all(a);
    if (manifest) {
        archive_read_support_format_mtree(a);
        // Sizes and data come from the files the lines name.
        archive_read_set_format_option(a, "mtree", "checkfs", "1");
    } else {
        enable_archive_formats(a);
    }
    archive_read_set_callback_data(a, &in);
    archive_read_set_read_callback(a, on_read);
    archive_read_set_skip_callback(a, on_skip);
    if (in.seekable) archive_read_set_seek_callback(a, on_seek);
    return a;
}

// Whether the archive is read twice rather than spooled: a file compressed
// with a filter that decompresses faster than the spool is written (zstd,
// lz4).  Then only the members the build needs out of the archive's order
// are spooled in the second pass.  Slower decompressors (gzip, bzip2, xz)
// and formats with their own compression (zip, 7z) are spooled in one pass.
bool read_twice(struct archive *a) {
    const int filters = archive_filter_count(a);
    if (filters < 2) return false;
    for (int i = 0; i + 1 < filters; ++i) {
        const int code = archive_filter_code(a, i);
        if (code != ARCHIVE_FILTER_ZSTD && code != ARCHIVE_FILTER_LZ4) return false;
    }
    return true;
}

// The sizes a manifest's lines state (size=), line by line as the reader
// gives them (-1 where a line states none); empty when the manifest cannot
// be read twice (standard input from a pipe).  Read without the files the
// lines name, so that each size is the one written; a default no file can
// have, set ahead of the manifest's own lines, tells the lines that state
// no size.
constexpr int64_t no_size_stated = int64_t{1} << 60;

std::vector<int64_t> stated_sizes(const input &in) {
    std::vector<int64_t> sizes;
    if (!in.seekable) return sizes;
    std::string text(static_cast<size_t>(in.length), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::pread(in.fd, text.data() + done, text.size() - done,
                                    static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return sizes;
        done += static_cast<size_t>(got);
    }
    const std::string preset = "/set size=" + std::to_string(no_size_stated) + "\n";
    const size_t after_signature = text.compare(0, 6, "#mtree") == 0 ? text.find('\n') : 0;
    if (after_signature == std::string::npos) return sizes;
    text.insert(after_signature == 0 ? 0 : after_signature + 1, preset);
    struct archive *a = archive_read_new();
    if (!a) return sizes;
    archive_read_support_format_mtree(a);
    if (archive_read_open_memory(a, text.data(), text.size()) == ARCHIVE_OK) {
        struct archive_entry *e = nullptr;
        for (int r; (r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
            // A line under "/unset size" states none, not even the preset,
            // and libarchive gives it size 0 as it gives a stated size=0:
            // 0 is left unchecked rather than refuse a manifest that is right.
            const int64_t size = archive_entry_size(e);
            sizes.push_back(size == no_size_stated || size == 0 ? -1 : size);
        }
    }
    archive_read_free(a);
    return sizes;
}

// 7z archives keep their directory at their end and are read by seeking,
// which a pipe cannot do: one arriving through a pipe is first copied into a
// file beside the image (unlinked at once), and read from there.  The first
// bytes of any other archive are kept in in.head for the reader.  Returns
// an error message, or "".
std::string seekable_copy_of_7z(input &in, const std::string &dir) {
    static const char signature[] = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C'};
    char first[sizeof signature];
    size_t got = 0;
    while (got < sizeof first) {
        const ssize_t n = ::read(in.fd, first + got, sizeof first - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    in.head.assign(first, got);
    if (got < sizeof signature || std::memcmp(first, signature, sizeof signature) != 0)
        return std::string();
    spool_writer copy;
    copy.dir = dir;
    std::string err;
    if (!copy.open(err) || !copy.append(first, got, err)) return err;
    for (;;) {
        const ssize_t n = ::read(in.fd, in.buf.data(), in.buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text(errno);
        if (n == 0) break;
        if (!copy.append(in.buf.data(), static_cast<size_t>(n), err)) return err;
    }
    if (!copy.flush(err) || ::lseek(copy.fd, 0, SEEK_SET) != 0) {
        if (err.empty()) err = errno_text(errno);
        return err;
    }
    in.head.clear();
    in.fd = copy.release();
    in.seekable = true;
    in.length = copy.length;
    return std::string();
}

struct reader_state {
    archive_listing &out;
    std::string source_shown;

    void fail(scan_issue::category c, std::string text) {
        out.issues.push_back({scan_issue::level::error, c, std::move(text)});
    }
};

// A member's path as its components, leading "/" and "." dropped, to
// compare in the order of a depth-first walk by name.
std::vector<std::string> path_parts(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string where(const std::string &last) {
    return last.empty() ? " (at its first member)" : " (after the member " + printable(last) + ")";
}

}  // namespace

archive_listing read_archive(const archive_request &req) {
    archive_listing out;
    auto store = std::make_unique<file_store>();
    reader_state st{out, req.source == "-" ? "standard input" : printable(req.source)};
    store->spool.dir = req.spool_dir;
    store->source_shown = st.source_shown;
    const std::string what = req.manifest ? "manifest " : "archive ";
    uint64_t budget = 0;
    if (const std::string why = memory_budget(req, budget); !why.empty()) {
        st.fail(scan_issue::category::source, why);
        return out;
    }
    store->in_memory.set_budget(budget);

    input in;
    in.progress = &req.progress;
    if (req.source == "-") {
        in.fd = STDIN_FILENO;
        out.archive_mtime = static_cast<int64_t>(std::time(nullptr));
    } else {
        in.fd = ::open(req.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) {
            st.fail(scan_issue::category::source,
                    "cannot open the " + what + st.source_shown + ": " + errno_text(errno));
            return out;
        }
        store->close_archive = true;
    }
    store->archive_fd = in.fd;
    struct stat sb;
    if (::fstat(in.fd, &sb) == 0) {
        if (req.source != "-") out.archive_mtime = static_cast<int64_t>(sb.st_mtime);
        if (S_ISDIR(sb.st_mode)) {
            st.fail(scan_issue::category::source,
                    "the " + what + st.source_shown + " is a directory");
            return out;
        }
        // Standard input redirected from a file can be read in place too,
        // when it starts at the file's start.
        if (S_ISREG(sb.st_mode) && ::lseek(in.fd, 0, SEEK_CUR) == 0) {
            in.seekable = true;
            in.length = static_cast<uint64_t>(sb.st_size);
        }
    }

    utf8_locale locale;
    // A file-size limit met while spooling fails the write (a message, no
    // spool left) instead of ending the command on the spot.
    struct ignore_file_size_signal {
        void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
        ~ignore_file_size_signal() { std::signal(SIGXFSZ, old); }
    } fsize_guard;
    if (!in.seekable && !req.manifest) {
        const int before = in.fd;
        if (const std::string why = seekable_copy_of_7z(in, req.spool_dir); !why.empty()) {
            st.fail(scan_issue::category::source,
                    "cannot read the " + what + st.source_shown + ": " + why);
            return out;
        }
        if (in.fd != before) {  // now a file of the store's own
            store->archive_fd = in.fd;
            store->close_archive = true;
        }
    }
    const std::vector<int64_t> manifest_sizes =
        req.manifest ? stated_sizes(in) : std::vector<int64_t>();
    struct archive *a = configured_reader(in, req.manifest);
    if (!a) {
        st.fail(scan_issue::category::source, "cannot read the " + what + st.source_shown +
                                                  ": out of memory");
        return out;
    }
    std::string last;  // the member read last, for messages
    auto libarchive_failed = [&](const std::string &context) {
        const char *msg = archive_error_string(a);
        st.fail(scan_issue::category::source,
                "cannot read the " + what + st.source_shown + ": " +
                    (msg ? printable(msg) : std::string("unknown error")) + context);
    };
    if (archive_read_open1(a) != ARCHIVE_OK) {
        if (req.guessed) {
            const char *msg = archive_error_string(a);
            st.fail(scan_issue::category::source,
                    "source " + st.source_shown + " is not a directory, nor an archive that "
                    "quorvex reads: " + (msg ? printable(msg) : std::string("unknown error")));
        } else {
            libarchive_failed("");
        }
        archive_read_free(a);
        return out;
    }
    if (!req.manifest && (archive_filter_count(a) > 1 || !in.seekable)) in.start_reading_ahead();
    const bool twice = in.seekable && !req.manifest && read_twice(a);
    if (twice) {
        const int fd = in.fd;
        const uint64_t length = in.length;
        store->reopen = [fd, length](input &again) -> struct archive * {
            again.fd = fd;
            again.seekable = true;
            again.length = length;
            again.consumed = 0;
            struct archive *b = configured_reader(again, false);
            if (b && archive_read_open1(b) != ARCHIVE_OK) {
                archive_read_free(b);
                return nullptr;
            }
            if (b) again.start_reading_ahead();
            return b;
        };
    }

    std::string err;
    std::vector<std::string> furthest_parts;  // the furthest path with data so far, read twice
    for (;;) {
        struct archive_entry *e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {  // ARCHIVE_RETRY included
            libarchive_failed(where(last));
            break;
        }
        store->headers.push_back({archive_entry_filetype(e), archive_entry_size(e), -1});
        archive_member m;
        if (const char *u = archive_entry_pathname_utf8(e)) {
            m.path = u;
            m.path_ok = utf8_valid(m.path);
        } else {
            const char *raw = archive_entry_pathname(e);
            m.path = raw ? raw : "";
            m.path_ok = false;
        }
        if (r == ARCHIVE_WARN) {
            const char *msg = archive_error_string(a);
            const std::string text = (msg ? printable(msg) : std::string("a warning")) +
                                     " (member " + printable(m.path) + ")";
            if (req.manifest) {
                // A manifest line whose file cannot be read would give a
                // volume without that file's data.
                st.fail(scan_issue::category::source,
                        "cannot read the " + what + st.source_shown + ": " + text);
                break;
            }
            out.issues.push_back({scan_issue::level::warning, scan_issue::category::source,
                                  "the archive " + st.source_shown + ": " + text});
        }
        last = m.path;
        if (archive_entry_mtime_is_set(e)) {
            m.has_mtime = true;
            m.mtime = static_cast<int64_t>(archive_entry_mtime(e));
        }
        const char *hard = archive_entry_hardlink_utf8(e);
        if (!hard && archive_entry_hardlink(e)) {
            m.link = archive_entry_hardlink(e);
            m.link_ok = false;
        }
        if (hard) {
            m.link = hard;
            m.link_ok = utf8_valid(m.link);
        }
        const mode_t type = archive_entry_filetype(e);
        if (hard || archive_entry_hardlink(e)) {
            m.type = archive_member::kind::hard_link;
        } else if (type == AE_IFDIR) {
            m.type = archive_member::kind::directory;
        } else if (type == AE_IFREG) {
            m.type = archive_member::kind::file;
        } else if (type == AE_IFLNK) {
            m.type = archive_member::kind::symlink;
        } else {
            m.type = archive_member::kind::special;
        }
        const bool carries_data =
            m.type == archive_member::kind::file || m.type == archive_member::kind::hard_link;
        if (!carries_data) {
            out.members.push_back(std::move(m));
            continue;
        }
        const bool size_known = archive_entry_size_is_set(e) != 0;
        const int64_t stated = archive_entry_size(e);
        if (const size_t line = store->headers.size() - 1;
            line < manifest_sizes.size() && manifest_sizes[line] >= 0 &&
            manifest_sizes[line] != stated) {
            // size= states what the file must hold, as a checksum would.
            st.fail(scan_issue::category::source,
                    "cannot read the " + what + st.source_shown + ": its line for " +
                        printable(m.path) + " says size=" + std::to_string(manifest_sizes[line]) +
                        ", and the file it names holds " + std::to_string(stated) + " bytes");
            break;
        }
        if (size_known && stated > 0 && static_cast<uint64_t>(stated) > max_file_size) {
            // Refused by its header, before any of its data is read: a FAT
            // file holds at most 4 GiB - 1 bytes.
            st.fail(scan_issue::category::size,
                    "cannot store " + printable(m.path) + " of the " + what + st.source_shown +
                        ": it is " + std::to_string(stated) +
                        " bytes, and a FAT file holds at most 4294967295 bytes (4 GiB minus "
                        "one byte)");
            break;
        }
        m.size = size_known && stated > 0 ? static_cast<uint64_t>(stated) : 0;
        if (size_known && stated == 0) {
            // Nothing to read (a cpio hard link stores its data with
            // another name of the file).
            out.members.push_back(std::move(m));
            continue;
        }
        const int base_format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
        const bool in_place = !req.manifest && in.seekable && size_known &&
                              archive_filter_count(a) == 1 &&
                              (base_format == ARCHIVE_FORMAT_TAR ||
                               base_format == ARCHIVE_FORMAT_CPIO) &&
                              archive_entry_sparse_count(e) == 0;
        if (in_place) {
            // The bytes follow the header unchanged: note where they lie,
            // and let libarchive skip them.
            const int64_t at = archive_filter_bytes(a, 0);
            if (at < 0 || static_cast<uint64_t>(at) + m.size > in.length) {
                st.fail(scan_issue::category::source,
                        "cannot read the " + what + st.source_shown + ": it ends inside the "
                        "data of " + printable(m.path) + " (truncated archive)");
                break;
            }
            m.record = static_cast<int64_t>(store->records.size());
            store->records.push_back({place::archive, static_cast<uint64_t>(at), m.size, 0});
            store->headers.back().record = m.record;
            out.members.push_back(std::move(m));
            continue;
        }
        // Read twice, a member stays in the archive when its path comes after
        // every path with data before it (each directory's names in byte
        // order, depth first: the build's order, near enough), and the
        // second pass hands it over or spools it as the build's own order
        // asks (file_store::plan).  A member that comes too early for that
        // is spooled now: in an archive out of name order throughout (plain
        // `tar cf`, in readdir order), spooling nearly every member here
        // costs less than spooling them in the second pass, which would
        // decompress the archive once more with the build waiting.
        std::vector<std::string> parts = twice && size_known ? path_parts(m.path)
                                                             : std::vector<std::string>();
        if (twice && size_known && !(parts < furthest_parts)) {
            furthest_parts = std::move(parts);
            m.record = static_cast<int64_t>(store->records.size());
            store->records.push_back({place::stream, 0, m.size, store->headers.size() - 1});
            store->headers.back().record = m.record;
            out.members.push_back(std::move(m));
            continue;
        }
        // Kept in memory or the spool, checked against its header as it comes.
        member_keeper keeper(store->in_memory, store->spool,
                             size_known ? std::optional<uint64_t>(m.size) : std::nullopt);
        if (!keeper.start(err)) {
            st.fail(scan_issue::category::source, err);
            break;
        }
        const uint64_t limit = size_known ? m.size : max_file_size;
        uint64_t got = 0;
        bool ok = true;
        for (;;) {
            const void *block = nullptr;
            size_t n = 0;
            la_int64_t off = 0;
            const int dr = archive_read_data_block(a, &block, &n, &off);
            if (dr == ARCHIVE_EOF) break;
            if (dr != ARCHIVE_OK && dr != ARCHIVE_WARN) {
                const char *msg = archive_error_string(a);
                st.fail(scan_issue::category::source,
                        "cannot read the " + what + st.source_shown + ": " +
                            (msg ? printable(msg) : std::string("unknown error")) +
                            " (in the member " + printable(m.path) + ")");
                ok = false;
                break;
            }
            if (off < 0 || static_cast<uint64_t>(off) < got) {
                st.fail(scan_issue::category::source,
                        "cannot read the " + what + st.source_shown + ": the data of " +
                            printable(m.path) + " is out of order");
                ok = false;
                break;
            }
            const uint64_t end = static_cast<uint64_t>(off) + n;
            if (end > limit) {
                if (size_known)
                    st.fail(scan_issue::category::source,
                            "cannot read the " + what + st.source_shown + ": " +
                                printable(m.path) + " holds more data than its header says (" +
                                std::to_string(m.size) + " bytes)");
                else
                    st.fail(scan_issue::category::size,
                            "cannot store " + printable(m.path) + " of the " + what +
                                st.source_shown + ": it holds more than 4294967295 bytes, "
                                "the most a FAT file holds (4 GiB minus one byte)");
                ok = false;
                break;
            }
            if (n > 0 && !keeper.put(static_cast<uint64_t>(off), block, n, err)) {
                st.fail(scan_issue::category::source, err);
                ok = false;
                break;
            }
            got = end;
        }
        if (!ok) break;
        // Only a sparse file may end in a hole: other data that stops short
        // of its header's size is a damaged archive, not gigabytes of zeros.
        if (size_known && got < m.size && archive_entry_sparse_count(e) == 0) {
            st.fail(scan_issue::category::source,
                    "cannot read the " + what + st.source_shown + ": the data of " +
                        printable(m.path) + " ends after " + std::to_string(got) + " of the " +
                        std::to_string(m.size) + " bytes its header says (a damaged archive)");
            break;
        }
        if (!size_known) m.size = got;
        if (!keeper.finish(m.size, err)) {
            st.fail(scan_issue::category::source, err);
            break;
        }
        if (m.size == 0) {  // a hard link without data of its own (ISO 9660)
            out.members.push_back(std::move(m));
            continue;
        }
        m.record = static_cast<int64_t>(store->records.size());
        store->records.push_back({keeper.where(), keeper.offset(), m.size, 0});
        store->headers.back().record = m.record;
        out.members.push_back(std::move(m));
    }
    out.archive_bytes = in.consumed;
    archive_read_free(a);
    if (!out.has_errors() && store->spool.fd >= 0 && !store->spool.flush(err))
        st.fail(scan_issue::category::source, err);
    out.held_bytes = store->in_memory.used();
    out.spooled_bytes = store->spool.length + out.held_bytes;
    out.store = std::move(store);
    return out;
}

}  // namespace qcli
