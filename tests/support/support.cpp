#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace qt {

// Image paths must fit the descriptor's 260-byte field together with the
// names the tests give their files, so a scratch root deeper than this (a
// build tree in a long path) is not used.
constexpr size_t tmp_root_max = 160;

// The folder for scratch directories and the prefix of their names: the
// build tree's tmp folder, or else one of the system's.
static std::string tmp_template() {
    const char *env = std::getenv("QUORVEX_TEST_TMP");
    if (env && *env && std::strlen(env) <= tmp_root_max) {
        ::mkdir(env, 0777);
        return std::string(env) + "/t.XXXXXX";
    }
    const char *sys = std::getenv("TMPDIR");
    std::string root = sys && *sys && std::strlen(sys) <= tmp_root_max ? sys : "/tmp";
    return root + "/quorvex-t.XXXXXX";
}

TempDir::TempDir() {
    std::string tmpl = tmp_template();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) std::abort();
    path = buf.data();
}

TempDir::~TempDir() {
    if (std::getenv("QUORVEX_KEEP_TMP")) return;
    run("rm -rf " + sh_quote(path));
}

static void QVX_CALL capture_sink(const char *line, void *ctx) {
    static_cast<LogCapture *>(ctx)->lines.emplace_back(line);
}

LogCapture::LogCapture() { quorvex_set_log_sink(capture_sink, this); }
LogCapture::~LogCapture() { quorvex_set_log_sink(nullptr, nullptr); }

std::string LogCapture::joined() const {
    std::string s;
    for (const auto &l : lines) s += l;
    return s;
}

bool LogCapture::contains(const std::string &line) const {
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}

part_info make_part(const std::string &image, uint32_t setcnt, uint32_t offset, uint32_t clussz,
                    const std::string &label, uint8_t doformat) {
    part_info p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.szImgFile, image.c_str(), sizeof p.szImgFile - 1);
    p.LAB_offset = offset;
    p.LAB_setcnt = setcnt;
    p.clussz = clussz;
    std::strncpy(p.valume, label.c_str(), sizeof p.valume - 1);
    p.doformat = doformat;
    return p;
}

std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// The readers run in one fixed setting, whatever the caller's: names in
// UTF-8, and mtools with its built-in defaults for everything that changes
// what it prints or accepts (its date format, 12-hour clock, lower-case short
// names, dotted names and its checks), since a user's ~/.mtoolsrc, $MTOOLSRC
// or MTOOLS_* variables could set them otherwise.  The variables win over
// the configuration files.  Commands that want another value set it on
// their own command line.
static void set_reader_environment() {
    static const char *const fixed[][2] = {
        {"LC_ALL", "C.UTF-8"},
        {"LANG", "C.UTF-8"},
        {"MTOOLS_SKIP_CHECK", "0"},
        {"MTOOLS_FAT_COMPATIBILITY", "0"},
        {"MTOOLS_LOWER_CASE", "0"},
        {"MTOOLS_NO_VFAT", "0"},
        {"MTOOLS_DOTTED_DIR", "0"},
        {"MTOOLS_NAME_NUMERIC_TAIL", "1"},
        {"MTOOLS_TWENTY_FOUR_HOUR_CLOCK", "1"},
        {"MTOOLS_DATE_STRING", "yyyy-mm-dd"},
    };
    for (const auto &kv : fixed) ::setenv(kv[0], kv[1], 1);
    ::unsetenv("MTOOLSRC");
}

CmdResult run(const std::string &cmdline) {
    static const bool environment_set = (set_reader_environment(), true);
    (void)environment_set;
    CmdResult r{-1, {}};
    FILE *p = ::popen((cmdline + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// fsck.fat -n on a file, its path in the output replaced by "IMAGE".
static CmdResult fsck_file(const std::string &path) {
    CmdResult r = run("fsck.fat -n " + sh_quote(path));
    for (size_t at = r.out.find(path); at != std::string::npos; at = r.out.find(path, at + 5))
        r.out.replace(at, path.size(), "IMAGE");
    return r;
}

CmdResult fsck(const std::string &image, uint64_t offset) {
    if (offset == 0) return fsck_file(image);
    // fsck.fat reads a volume from the start of a file; copy the volume out.
    std::string vol = image + ".vol";
    CmdResult c = run("dd if=" + sh_quote(image) + " of=" + sh_quote(vol) +
                      " bs=1M iflag=skip_bytes skip=" + std::to_string(offset) +
                      " conv=sparse status=none");
    if (c.status != 0) return c;
    CmdResult r = fsck_file(vol);
    std::remove(vol.c_str());
    return r;
}

::testing::AssertionResult fsck_clean(const std::string &image, uint64_t offset) {
    CmdResult r = fsck(image, offset);
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    if (r.status == 0 && lines == 2 && r.out.rfind("fsck.fat ", 0) == 0 &&
        r.out.find(" files, ") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "fsck.fat -n exit " << r.status << ":\n" << r.out;
}

std::string mtools_image(const std::string &image, uint64_t offset) {
    std::string target = image;
    if (offset != 0) target += "@@" + std::to_string(offset);
    return "-i " + sh_quote(target);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_at(const std::string &path, uint64_t pos, size_t len) {
    std::vector<uint8_t> out(len);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(pos));
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t disk_usage(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

std::vector<std::string> descriptor_lines(const part_info &p) {
    auto num = [](uint32_t v) { return std::to_string(static_cast<int32_t>(v)); };
    return {"clussz:" + num(p.clussz) + "\n",
            "doformat:" + std::to_string(p.doformat) + "\n",
            "fs_type:" + std::to_string(p.fs_type) + "\n",
            "LAB_offset:" + num(p.LAB_offset) + "\n",
            "LAB_setcnt:" + num(p.LAB_setcnt) + "\n",
            "valume:" + std::string(p.valume, strnlen(p.valume, sizeof p.valume)) + "\n"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qt
