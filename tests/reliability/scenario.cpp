/*
 * Plays a fixed series of file-system calls on an image and judges what came of them, with or
 * without an injected fault. Host wraps each call in begin and end, which record counters and log
 * lines in a Step, while the Model collects what the image should hold. pattern_byte links writing
 * and checking: both sides compute contents from a file's id and offset. compare_image sets the
 * model against the checker's walk, compare_with_peers against fsck.fat and mcopy. judge_run finds
 * the step that met the fault by its counter range, applies the rules for each step, then compares
 * the image if the volume was unmounted properly.
 */
#include "scenario.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include "platform/seams.h"
#include "support.h"

namespace rel {

namespace {

// Folds ASCII letters only; bytes of multi-byte characters pass unchanged, so "/Docs" and "/docs"
// match while "Ü" and "ü" do not.
std::string fold(const std::string &s) {
    std::string f = s;
    for (char &c : f)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return f;
}

std::vector<std::string> split(const std::string &path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Runs the calls of the scenario and keeps the record and the model.
class Host {
public:
    explicit Host(Run &run) : run_(run), ops_(GetInterface()) {}

    void init(const part_info &p) {
        Step &s = begin(Op::Init, "fsys_init");
        // On failure vol_ stays null and the scenario goes on, which is how the calls on a missing
        // volume get exercised and marked no_target.
        vol_ = ops_->fsys_init(&p);
        s.ok = vol_ != nullptr;
        s.result = s.ok;
        run_.mounted = s.ok;
        end(s);
    }

    void mkdir(const std::string &path) {
        const std::string where = run_.model.resolve(path);
        Step &s = begin(Op::Mkdir, "fsys_mkdir " + path);
        s.no_target = vol_ == nullptr;
        int32_t r = ops_->fsys_mkdir(vol_, path.c_str());
        s.result = r;
        s.ok = r == 0;
        // A directory enters the model only after success; a later path through a failed one is
        // then resolved to where the model expects its entry.
        if (s.ok) run_.model.dirs.push_back(where);
        end(s);
    }

    // Returns the model index of the file, or SIZE_MAX when no entry was
    // created (later calls then pass a null handle).
    size_t open(const std::string &path) {
        const std::string where = run_.model.resolve(path);
        Step &s = begin(Op::Open, "fsys_open " + path);
        s.no_target = vol_ == nullptr;
        fsys_file *f = ops_->fsys_open(vol_, path.c_str());
        s.ok = f != nullptr;
        s.result = s.ok;
        end(s);
        ModelFile mf;
        mf.path = where;
        // The id is used up even when the open fails, so the pattern of later files depends on the
        // order of opens and not on failures.
        mf.id = next_id_++;
        mf.handle = f;
        // A handle that could not be allocated leaves the empty file's
        // entries in place.
        bool entry_stays = s.ok || std::find(s.lines.begin(), s.lines.end(),
                                             "open file failed!,there is no more memry!!\n") != s.lines.end();
        if (entry_stays) {
            run_.model.files.push_back(mf);
            return run_.model.files.size() - 1;
        }
        return SIZE_MAX;
    }

    void write(size_t file, uint32_t bytes, uint32_t item_size = 1) {
        ModelFile *mf = file == SIZE_MAX ? nullptr : &run_.model.files[file];
        // After a short write of multi-byte items the true end of the file is unknown, so no
        // further write could be predicted. No step is recorded.
        if (mf && mf->frozen) return;
        const uint32_t start = mf ? mf->confirmed : 0;
        const uint32_t id = mf ? mf->id : 0;
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = pattern_byte(id, uint64_t(start) + i);
        const uint32_t count = bytes / item_size;
        Step &s = begin(Op::Write, "fsys_write " + std::to_string(count) + " x " + std::to_string(item_size) +
                                       " bytes to " + (mf ? mf->path : std::string("a missing file")));
        s.requested = count;
        s.no_target = !mf || !mf->handle;
        uint32_t r = ops_->fsys_write(data.data(), item_size, count, mf ? mf->handle : nullptr);
        s.result = r;
        s.ok = mf && mf->handle && r == count;
        end(s);
        if (!mf || !mf->handle) return;
        mf->confirmed += r * item_size;
        // If 1 of 3 items of 300 bytes is reported, confirmed grows by 300 and up to 299 more
        // bytes may be on disk. With single bytes the count is exact, and later writes continue
        // from it.
        if (r != count && item_size > 1) {
            mf->extra = item_size - 1;
            mf->frozen = true;
        }
    }

    void close(size_t file) {
        fsys_file *f = file == SIZE_MAX ? nullptr : run_.model.files[file].handle;
        Step &s = begin(Op::Close, "fsys_close");
        s.no_target = f == nullptr;
        s.result = ops_->fsys_close(f);
        s.ok = s.result == 0;
        end(s);
        // Cleared even after a failed close, so the handle is not passed on again by a later write
        // or by the closing loop of run_scenario.
        if (file != SIZE_MAX) run_.model.files[file].handle = nullptr;
    }

    void exit() {
        Step &s = begin(Op::Exit, "fsys_exit");
        s.no_target = vol_ == nullptr;
        int32_t r = ops_->fsys_exit(vol_);
        s.result = r;
        s.ok = r == 0;
        run_.exit_code = r;
        vol_ = nullptr;
        end(s);
    }

private:
    Run &run_;
    fsys_ops *ops_;
    fsys_volume *vol_ = nullptr;
    qt::LogCapture log_;
    // Index in log_ of the first line that belongs to the current step.
    size_t line_mark_ = 0;
    uint32_t next_id_ = 1;

    // Opens a step and notes the counters and the log position before the call. The reference
    // points into run_.steps and is good only until the next begin adds an element, so each call
    // finishes its step with end first.
    Step &begin(Op op, const std::string &what) {
        run_.steps.emplace_back();
        Step &s = run_.steps.back();
        s.op = op;
        s.what = what;
        s.alloc_before = g_plat_seams.alloc_count;
        s.xfer_before = g_plat_seams.xfer_count;
        line_mark_ = log_.lines.size();
        return s;
    }

    // With begin this forms the range that step_of_alloc and step_of_xfer search: counts going
    // from 4 to 6 mean the call made allocations 5 and 6.
    void end(Step &s) {
        s.alloc_after = g_plat_seams.alloc_count;
        s.xfer_after = g_plat_seams.xfer_count;
        s.lines.assign(log_.lines.begin() + static_cast<long>(line_mark_), log_.lines.end());
    }
};

}  // namespace

// Returns the directory in the spelling it was created with, or null. The pointer leads into dirs
// and may not survive adding a directory.
const std::string *Model::find_dir(const std::string &path) const {
    const std::string f = fold(path);
    for (const std::string &d : dirs)
        if (fold(d) == f) return &d;
    return nullptr;
}

// Predicts where the entry of a path lands. Known parents are matched regardless of ASCII case and
// take their stored spelling; from the first unknown one on, parents are skipped and the entry
// falls into the last directory found. With only "/docs" present, "/DOCS/x" gives "/docs/x",
// "/docs/reports/deep/leaf.txt" gives "/docs/leaf.txt" and "/nope/docs/x" gives "/x".
std::string Model::resolve(const std::string &path) const {
    std::vector<std::string> parts = split(path);
    if (parts.empty()) return "/";
    std::string parent;
    bool descend = true;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string *d = descend ? find_dir(parent + "/" + parts[i]) : nullptr;
        if (d) parent = *d;
        else descend = false;
    }
    return parent + "/" + parts.back();
}

// The byte at offset o of file id. o * 131 alone repeats every 256 bytes, so the (o >> 10) * 7
// term sets one KiB apart from the next, and id sets files apart. File 1 starts with 17 + 1 = 18
// and has 17 + 7 + 1 = 25 at offset 1024.
uint8_t pattern_byte(uint32_t id, uint64_t o) {
    return static_cast<uint8_t>(o * 131 + id * 17 + (o >> 10) * 7 + 1);
}

// The order of calls matters to others: the k of a fault counts allocations or transfers along it,
// and the corruption table relies on its paths and sizes. No failure stops the scenario; later
// calls are still made and recorded.
Run run_scenario(const std::string &image, const Geometry &g) {
    Run run;
    run.model.label = "RELIABLE";
    Host h(run);
    part_info p = qt::make_part(image, g.setcnt, g.offset, g.clussz, run.model.label);
    h.init(p);

    // A small tree, two levels deep, with a non-ASCII directory.
    h.mkdir("/docs");
    h.mkdir("/docs/reports");
    // The literals are split before c and d because a hex escape would swallow those letters as
    // further digits.
    h.mkdir("/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9");  // Ünïcødé

    // One file written in calls that start inside a cluster, cover whole
    // clusters and end inside one.
    size_t annual = h.open("/docs/reports/Annual report 2024.txt");
    h.write(annual, 100);
    h.write(annual, 1000);
    h.write(annual, 3000);
    h.write(annual, 1);

    // Short names: one that fits 8.3 as it is, one only after upper-casing,
    // one without an extension.
    size_t readme = h.open("/README.TXT");
    h.write(readme, 2048);
    size_t lower = h.open("/docs/a.txt");
    h.write(lower, 1);
    size_t notes = h.open("/NOTES");
    h.close(notes);  // stays empty

    // Non-ASCII names, a surrogate pair among them; items of 300 bytes.
    size_t jp = h.open("/docs/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat");
    h.write(jp, 500);
    h.write(jp, 900, 300);
    size_t emoji = h.open("/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/emoji \xF0\x9F\x98\x80.bin");
    h.write(emoji, 1500);

    // A directory that grows past its first cluster: entry sets of three
    // slots and of the largest size, 21 slots.
    std::vector<size_t> grown;
    for (int i = 0; i < 6; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/docs/reports/Quarterly figures %02d.csv", i);
        grown.push_back(h.open(name));
    }
    for (int i = 0; i < 6; ++i) {
        // 251 letters and ".txt" make 255 characters, the longest long name: 20 slots of 13
        // characters plus the short entry.
        std::string name(251, static_cast<char>('a' + i));
        grown.push_back(h.open("/docs/reports/" + name + ".txt"));
    }
    h.write(grown[0], 10);
    h.write(grown[7], 1024);
    // Handles opened before the growth keep reaching their entries.
    h.write(annual, 2000);

    // Two files written in turns, so the first one's chain jumps.
    size_t left = h.open("/docs/reports/left.bin");
    size_t right = h.open("/docs/reports/right.bin");
    h.write(left, 10);
    h.write(right, 10);
    h.write(left, 3000);
    h.write(right, 1);

    h.mkdir("/docs/reports/deep");
    size_t deep = h.open("/docs/reports/deep/leaf.txt");
    h.write(deep, 5);

    for (size_t i = 0; i < run.model.files.size(); ++i)
        if (run.model.files[i].handle) h.close(i);
    h.exit();
    return run;
}

// k counts from 1. A step spanning 4 to 6 owns k = 5 and 6; -1 means that no step made a k-th
// allocation.
int step_of_alloc(const Run &r, uint64_t k) {
    for (size_t i = 0; i < r.steps.size(); ++i)
        if (r.steps[i].alloc_before < k && k <= r.steps[i].alloc_after) return static_cast<int>(i);
    return -1;
}

int step_of_xfer(const Run &r, uint64_t k) {
    for (size_t i = 0; i < r.steps.size(); ++i)
        if (r.steps[i].xfer_before < k && k <= r.steps[i].xfer_after) return static_cast<int>(i);
    return -1;
}

// Returns "" on a match, otherwise the first difference. The structure is checked first because
// the entries are usable only on an accepted volume.
std::string compare_image(const std::string &image, uint64_t offset, const Model &m) {
    fatcheck::Volume v = fatcheck::check_image(image, offset);
    if (!v.ok()) return "checker: " + v.problem;
    if (v.label != m.label) return "label is \"" + v.label + "\", not \"" + m.label + "\"";
    std::map<std::string, const fatcheck::Entry *> in_image;
    for (const fatcheck::Entry &e : v.entries) in_image[e.path] = &e;
    size_t expected = m.dirs.size() + m.files.size();
    for (const std::string &d : m.dirs) {
        auto it = in_image.find(d);
        if (it == in_image.end()) return "directory " + d + " is missing";
        if (!it->second->is_dir) return d + " is not a directory";
    }
    for (const ModelFile &f : m.files) {
        auto it = in_image.find(f.path);
        if (it == in_image.end()) return "file " + f.path + " is missing";
        const fatcheck::Entry &e = *it->second;
        if (e.is_dir) return f.path + " is a directory";
        // For confirmed 800 and extra 299 any size from 800 to 1099 passes; without extra the size
        // must be exact.
        if (e.size < f.confirmed || e.size > f.confirmed + f.extra)
            return f.path + " holds " + std::to_string(e.size) + " bytes, the writes reported " +
                   std::to_string(f.confirmed) + (f.extra ? " (+ part of an item)" : "");
        std::vector<uint8_t> data = fatcheck::read_file(image, v, e);
        if (data.size() != e.size) return f.path + ": contents cannot be read";
        // Bytes past confirmed are checked too: the pattern was generated for the whole request,
        // so a partly written item must match it as well.
        for (uint32_t i = 0; i < e.size; ++i)
            if (data[i] != pattern_byte(f.id, i))
                return f.path + ": byte " + std::to_string(i) + " differs from what was written";
    }
    if (in_image.size() != expected) {
        for (const auto &kv : in_image) {
            bool known = false;
            for (const std::string &d : m.dirs) known = known || d == kv.first;
            for (const ModelFile &f : m.files) known = known || f.path == kv.first;
            if (!known) return "the image holds " + kv.first + ", which nothing created";
        }
        return "the image holds entries twice";
    }
    return "";
}

namespace {

// Fills out with paths below root in the form the model uses, "/dir/name", and true for a
// directory. What cannot be opened or read is left out and then shows up as missing in
// compare_with_peers.
void list_tree(const std::string &root, const std::string &rel, std::map<std::string, bool> &out) {
    DIR *d = ::opendir((root + rel).c_str());
    if (!d) return;
    while (dirent *de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel + "/" + n;
        struct stat st;
        if (::lstat((root + r).c_str(), &st) != 0) continue;
        bool dir = S_ISDIR(st.st_mode);
        out[r] = dir;
        if (dir) list_tree(root, r, out);
    }
    ::closedir(d);
}

// mtools writes a character beyond U+FFFF, two UTF-16 units on disk, as
// "__" in the names it gives the host.
std::string as_mtools_names(const std::string &path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        // The lead byte of a four-byte UTF-8 sequence has the form 11110xxx. Skipping 3 here and 1
        // in the loop header consumes the sequence.
        if ((static_cast<uint8_t>(path[i]) & 0xF8) == 0xF0) {
            out += "__";
            i += 3;
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace

// The exit status alone does not settle it: with status 0, a line other than the version banner
// and the closing summary still counts as a report.
bool fsck_reports(const std::string &image, uint64_t offset, std::string *out) {
    qt::CmdResult r = qt::fsck(image, offset);
    if (out) *out = r.out;
    if (r.status != 0) return true;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0) continue;
        if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) continue;
        return true;
    }
    return false;
}

std::string compare_with_peers(const std::string &image, uint64_t offset, const Model &m,
                               const std::string &scratch) {
    std::string fsck_out;
    if (fsck_reports(image, offset, &fsck_out)) return "fsck.fat: " + fsck_out;
    const std::string out = scratch + "/mcopy.out";
    // Leftovers of an earlier call would count as entries of this image.
    qt::run("rm -rf " + qt::sh_quote(out));
    ::mkdir(out.c_str(), 0777);
    // The UTF-8 locale makes mcopy write names the model can be compared with, and the quotes keep
    // the shell from expanding ::*. -s descends into directories and -n avoids a prompt.
    qt::CmdResult c = qt::run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -m " + qt::mtools_image(image, offset) +
                              " '::*' " + qt::sh_quote(out));
    std::map<std::string, bool> tree;
    list_tree(out, "", tree);
    size_t expected = m.dirs.size() + m.files.size();
    // An empty volume gives the pattern nothing to match, so a failing status counts only when
    // entries are expected.
    if (expected != 0 && c.status != 0) return "mcopy: " + c.out;
    for (const std::string &dp : m.dirs) {
        const std::string d = as_mtools_names(dp);
        // count comes first because tree[d] would insert a missing key and falsify tree.size()
        // below.
        if (!tree.count(d) || !tree[d]) return "mcopy: directory " + d + " is missing";
    }
    for (const ModelFile &mf : m.files) {
        const std::string path = as_mtools_names(mf.path);
        if (!tree.count(path) || tree[path]) return "mcopy: file " + path + " is missing";
        std::vector<uint8_t> data = qt::read_file(out + path);
        if (data.size() < mf.confirmed || data.size() > uint64_t(mf.confirmed) + mf.extra)
            return "mcopy: " + mf.path + " holds " + std::to_string(data.size()) + " bytes";
        for (size_t i = 0; i < data.size(); ++i)
            if (data[i] != pattern_byte(mf.id, i)) return "mcopy: " + mf.path + ": byte " + std::to_string(i) + " differs";
    }
    if (tree.size() != expected) return "mcopy: the image holds " + std::to_string(tree.size()) +
                                        " entries, " + std::to_string(expected) + " were created";
    qt::run("rm -rf " + qt::sh_quote(out));
    return "";
}

std::string describe(const Step &s) {
    std::string d = s.what + " -> " + std::to_string(s.result);
    for (const std::string &l : s.lines) {
        std::string shown = l;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        d += "\n    | " + shown;
    }
    return d;
}

}  // namespace rel

namespace rel {

namespace {

bool has_line(const Step &s, const std::string &line) {
    return std::find(s.lines.begin(), s.lines.end(), line) != s.lines.end();
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The result and lines of a call on a missing volume or handle.
std::string judge_missing(const Step &s) {
    // A message means the call broke the rule, "" that it kept it. The whole list of lines is
    // compared, so an extra line fails as well.
    switch (s.op) {
    case Op::Mkdir:
        if (s.result != FSYS_ERR_HANDLE) return "expected 6 on a missing volume";
        if (s.lines != std::vector<std::string>{"fs handle is invalide!\n"}) return "expected one line \"fs handle is invalide!\"";
        return "";
    case Op::Open:
        if (s.result != 0) return "expected no handle on a missing volume";
        if (s.lines != std::vector<std::string>{"fs handle is invalide!\n"}) return "expected one line \"fs handle is invalide!\"";
        return "";
    case Op::Write:
        if (s.result != 0) return "expected 0 items for a missing handle";
        if (s.lines != std::vector<std::string>{"write file failed! file handle is NULL!!\n"})
            return "expected one line \"write file failed! file handle is NULL!!\"";
        return "";
    case Op::Close:
        if (s.result != 0 || !s.lines.empty()) return "expected 0 and no line for a missing handle";
        return "";
    case Op::Exit:
        if (s.result != FSYS_ERR_HANDLE || !s.lines.empty()) return "expected 6 and no line for a missing volume";
        return "";
    case Op::Init:
        break;
    }
    return "";
}

bool is_write_failure_line(const std::string &l) {
    return starts(l, "read file failed!, part read failed!!sectNO:") ||
           starts(l, "write file failed!, part write failed!!sectNO:") ||
           starts(l, "write file failed! part write failed!sectNO:") ||
           starts(l, "write file failed!write sectNO:");
}

// The call that met the fault.
std::string judge_failing(const Step &s, Fault kind, uint64_t k) {
    const bool alloc = kind == Fault::Alloc || kind == Fault::AllocRest;
    switch (s.op) {
    case Op::Init:
        // A failed clearing write of the formatter does not end the format:
        // the volume may mount, and must then be complete.
        if (s.ok && alloc) return "fsys_init returned a volume although an allocation failed";
        // The volume context is the first allocation of all.
        if (alloc && k == s.alloc_before + 1 && !has_line(s, "init fs malloc failed!\n"))
            return "expected \"init fs malloc failed!\"";
        return "";
    case Op::Mkdir:
        // Creating a directory is expected to move no sectors, so a transfer fault landing here is
        // an error in itself.
        if (!alloc) return "fsys_mkdir moved sectors";
        if (s.result == FSYS_ERR_NOMEM && s.lines == std::vector<std::string>{"there is no more memory!\n"}) return "";
        if (s.result == FSYS_ERR_NOSPACE && s.lines == std::vector<std::string>{"there is no free space!\n"}) return "";
        return "expected 5 with \"there is no more memory!\" or, when the directory had to grow, 7 with "
               "\"there is no free space!\"";
    case Op::Open:
        if (!alloc) return "fsys_open moved sectors";
        if (s.result != 0) return "fsys_open returned a handle although an allocation failed";
        if (s.lines == std::vector<std::string>{"there is no free space!\n"} ||
            s.lines == std::vector<std::string>{"open file failed!,there is no more memry!!\n"})
            return "";
        return "expected \"there is no free space!\" (growth) or \"open file failed!,there is no more memry!!\"";
    case Op::Write:
        if (alloc) {
            if (s.result >= s.requested) return "fsys_write reported every item although an allocation failed";
            if (s.lines == std::vector<std::string>{"write file failed!, there is no more memory!!\n"} ||
                s.lines == std::vector<std::string>{"there is no more memory!\n"})
                return "";
            return "expected one memory line";
        }
        // The tail's read may fail unnoticed: a tail cluster holds no file
        // data yet.
        if (s.ok) return s.lines.empty() ? "" : "a complete write logged a line";
        if (s.result >= s.requested) return "fsys_write reported every item although a transfer failed";
        if (s.lines.size() != 1 || !is_write_failure_line(s.lines[0])) return "expected one transfer failure line";
        return "";
    case Op::Close:
        // A close should neither allocate nor transfer, so no outcome is acceptable here.
        return "fsys_close met the fault";
    case Op::Exit:
        if (alloc) return "fsys_exit allocated";
        if (s.result == 0) return "fsys_exit returned 0 although one of its transfers failed";
        return "";
    }
    return "";
}

}  // namespace

std::string transcript(const Run &r) {
    std::string t;
    for (const Step &s : r.steps) t += "  " + describe(s) + "\n";
    return t;
}

// Judges one run whose k-th allocation or transfer was made to fail; r must come from that run
// because k is looked up in its steps. Returns "" or the first broken rule. image_checked tells
// the caller whether the image was compared, since "" can also mean that there was nothing to
// compare.
std::string judge_run(const Run &r, Fault kind, uint64_t k, const std::string &image, uint64_t offset,
                      bool *image_checked) {
    *image_checked = false;
    const bool alloc = kind == Fault::Alloc || kind == Fault::AllocRest;
    const int f = alloc ? step_of_alloc(r, k) : step_of_xfer(r, k);
    if (f < 0) return "the fault was never reached";
    std::string p = judge_failing(r.steps[f], kind, k);
    if (!p.empty()) return "step " + std::to_string(f) + " (" + r.steps[f].what + "): " + p;
    for (size_t i = 0; i < r.steps.size(); ++i) {
        if (static_cast<int>(i) == f) continue;
        const Step &s = r.steps[i];
        // After a failed fsys_init, say, the rest of the calls have a null volume or handle and
        // must answer in the fixed way for that.
        if (s.no_target) {
            p = judge_missing(s);
        } else if (!s.ok && kind == Fault::AllocRest && static_cast<int>(i) > f && s.alloc_after > s.alloc_before) {
            p = judge_failing(s, kind, k);  // every allocation after the k-th fails too
        } else if (!s.ok) {
            // Also reached under AllocRest by a step that failed without allocating anything.
            p = "failed without a fault";
        } else if (s.op != Op::Init && !s.lines.empty()) {
            p = "logged a line although it succeeded";
        }
        if (!p.empty()) return "step " + std::to_string(i) + " (" + s.what + "): " + p;
    }
    if (!r.mounted) return "";
    if (r.exit_code != 0) {
        if (r.steps[f].op == Op::Exit) return "";  // the unmount's own writes failed
        return "fsys_exit returned " + std::to_string(r.exit_code);
    }
    *image_checked = true;
    // The model took up only what the calls reported, so the image must match it even after the
    // fault.
    p = compare_image(image, offset, r.model);
    return p.empty() ? "" : "image: " + p;
}

}  // namespace rel
