// From an archive's members to the tree the build plans: the part of an
// archive source that does not depend on libarchive.
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "archive_source.h"
#include "exclude.h"
#include "text.h"

namespace qcli {

// Warnings alone do not count: a listing that only skipped or renamed something still goes on to
// become a tree.
bool archive_listing::has_errors() const {
    for (const auto &i : issues)
        if (i.severity == scan_issue::level::error) return true;
    return false;
}

// Works on bytes and never looks at the disk. For "/./a//b/." the prefix loop drops "/" and "./",
// and the component loop joins what is left to "a/b", with dropped_root true. On a refusal out may
// already hold the components before the bad one ("a/../b" leaves "a"), so the caller must look at
// the returned reason first.
std::string member_path(const std::string &raw, std::string &out, bool &dropped_root) {
    out.clear();
    dropped_root = false;
    size_t i = 0;
    // Leading "/" and "./", in any mix.
    for (;;) {
        if (i < raw.size() && raw[i] == '/') {
            dropped_root = true;
            ++i;
        } else if (raw.compare(i, 2, "./") == 0) {
            // i never passes raw.size(), and compare() accepts a position equal to the size, so an
            // empty or used-up name ends the loop without throwing.
            i += 2;
        } else if (raw.compare(i, std::string::npos, ".") == 0) {
            // Matches when the whole remainder is a single ".", so "." and "./." become the top
            // directory, while "../x" is left for the component check to refuse.
            i += 1;
        } else {
            break;
        }
    }
    // The tests for other systems' absolute paths look at what remains after the prefix, so
    // "/C:/x" and "./C:/x" are refused like "C:/x".
    const std::string rest = raw.substr(i);
    if (!rest.empty() && rest[0] == '\\') return "it is an absolute path";
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
        (rest.size() == 2 || rest[2] == '/' || rest[2] == '\\'))
        return "it is an absolute path (a drive letter)";
    size_t start = 0;
    // With "<=" an empty rest or a trailing "/" gives one last empty part, which is dropped; the
    // last component sets start to size + 1, which ends the loop.
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (part == "..") return "it has a \"..\" component, which leads out of the tree";
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return std::string();
}

namespace {

// A node of the tree being put together from the members.
struct node {
    bool is_dir = false;
    bool implied = false;   // a directory no member names, only paths through it
    int64_t mtime = 0;
    // An index into group_record and group_size rather than the record itself, so a change to the
    // group reaches every node that holds the index. Directories leave it at 0 and emit() does not
    // read it for them.
    size_t group = 0;       // files: which data group holds the bytes (and their count)
    // A node owns what lies below it: replacing the pointer in a slot frees that whole subtree.
    std::map<std::string, std::unique_ptr<node>> children;  // byte order of names
};

// Used in two stages: add() for each member in archive order, since later members replace earlier
// ones and hard links look back, then emit() once over the finished nodes. Problems are collected
// in res on the way instead of stopping at the first.
struct assembler {
    assembler(const scan_options &o, std::string shown, int64_t implied)
        : opt(o), source_shown(std::move(shown)), implied_mtime(implied) {}
    // A reference, so the options must outlive the assembler.
    const scan_options &opt;
    std::string source_shown;
    int64_t implied_mtime = 0;
    scan_result res;
    node root;
    // Data groups: the files that are hard links of one another share one,
    // so that data arriving with a later link (as cpio stores it) reaches
    // all of them.
    std::vector<int64_t> group_record;
    // Runs parallel to group_record, one entry per group. Groups are not removed when their nodes
    // are replaced, so the indexes stay valid.
    std::vector<uint64_t> group_size;
    bool told_root = false;

    void warning(std::string text) {
        res.issues.push_back({scan_issue::level::warning, scan_issue::category::source,
                              std::move(text)});
    }
    void error(std::string text) {
        res.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                              std::move(text)});
    }

    // Expects a path from member_path(), without empty components. An empty path gives no parts at
    // all, which is why add() deals with the top directory before it uses parts.back().
    static std::vector<std::string> split(const std::string &path) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start < path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    }

    // Gives nullptr both for a missing component and for a path that runs through a file. It
    // creates nothing, unlike parent_of().
    node *find(const std::string &path) {
        node *at = &root;
        for (const auto &part : split(path)) {
            if (!at->is_dir) return nullptr;
            auto it = at->children.find(part);
            if (it == at->children.end()) return nullptr;
            at = it->second.get();
        }
        return at;
    }

    // The directory that holds path, made (and made a directory) as needed.
    node *parent_of(const std::vector<std::string> &parts) {
        // The loop stops before the last part: for "a/b/c" it makes "a" and "a/b" and returns the
        // node of "a/b".
        node *at = &root;
        std::string so_far;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            so_far += (so_far.empty() ? "" : "/") + parts[k];
            auto &slot = at->children[parts[k]];
            if (!slot) {
                slot = std::make_unique<node>();
                slot->is_dir = true;
                slot->implied = true;
                slot->mtime = implied_mtime;
            } else if (!slot->is_dir) {
                warning(printable(so_far) + " is a file in the archive and later a directory "
                        "on the path of another member; the later one is kept");
                // Frees the file's node, but its data group stays, so other hard links to the same
                // bytes keep them.
                slot = std::make_unique<node>();
                slot->is_dir = true;
                slot->implied = true;
                slot->mtime = implied_mtime;
            }
            at = slot.get();
        }
        return at;
    }

    // Shared by member names and link targets. A false return means an error is already recorded;
    // the caller just drops the member, and the members after it are still checked, so one run
    // reports every bad name.
    bool checked_path(const std::string &raw, bool ok, const char *what, std::string &path) {
        if (!ok) {
            error("cannot read the archive: the " + std::string(what) + " " + printable(raw) +
                  " is not valid UTF-8");
            return false;
        }
        bool dropped_root = false;
        const std::string why = member_path(raw, path, dropped_root);
        if (!why.empty()) {
            error("refusing the archive member " + printable(raw) + ": " + why);
            return false;
        }
        if (dropped_root && !told_root) {
            told_root = true;
            warning("removing the leading \"/\" from member names (first: " + printable(raw) +
                    ")");
        }
        return true;
    }

    void add(const archive_member &m) {
        using kind = archive_member::kind;
        std::string path;
        // The name is checked before the type, so a symbolic link with a ".." in its name is an
        // error and not merely skipped with a warning.
        if (!checked_path(m.path, m.path_ok, "member name", path)) return;
        if (m.type == kind::symlink) {
            warning("skipping symbolic link " + printable(path) +
                    " in the archive (FAT volumes hold no links)");
            return;
        }
        if (m.type == kind::special) {
            warning("skipping " + printable(path) +
                    " in the archive: not a regular file or directory");
            return;
        }
        if (path.empty()) {  // the top directory itself ("./")
            if (m.type == kind::directory) {
                if (m.has_mtime) root.mtime = m.mtime;
            } else {
                error("refusing the archive member " + printable(m.path) +
                      ": a file cannot take the place of the top directory");
            }
            return;
        }
        size_t group = 0;
        if (m.type == kind::hard_link) {
            std::string target;
            if (!checked_path(m.link, m.link_ok, "link target", target)) return;
            // Looks among the nodes made so far, so the target must come earlier in the archive. A
            // skipped symbolic link has no node and is refused as a target too.
            node *t = target.empty() ? nullptr : find(target);
            if (!t || t->is_dir) {
                error("cannot read the archive: " + printable(path) + " is a hard link to " +
                      printable(m.link) + ", which is no file of the archive before it");
                return;
            }
            group = t->group;
            // Say "a" came first with no data (group 0: record -1, size 0) and "b" links to it
            // with 5 bytes in record 3. Group 0 becomes record 3, size 5, and emit() gives both
            // files those bytes.
            if (m.size > 0) {  // the data arrives with this link (cpio)
                group_record[group] = m.record;
                group_size[group] = m.size;
            }
        } else if (m.type == kind::file) {
            group = group_record.size();
            group_record.push_back(m.record);
            group_size.push_back(m.size);
        }
        const std::vector<std::string> parts = split(path);
        // This must follow the link lookup, because it may replace a file by a directory: for
        // "a/b" as a hard link to the file "a", the group is taken first, then "a" becomes a
        // directory and "b" still has the bytes.
        node *dir = parent_of(parts);
        auto &slot = dir->children[parts.back()];
        if (slot) {
            // A directory named after its contents ("a/b", then "a") or named twice keeps its node
            // and children, takes the new time and gives no warning.
            if (slot->is_dir && m.type == kind::directory) {
                slot->implied = false;
                slot->mtime = m.has_mtime ? m.mtime : implied_mtime;
                return;
            }
            warning(printable(path) + " appears more than once in the archive; the later "
                    "member is kept");
        }
        auto n = std::make_unique<node>();
        n->is_dir = m.type == kind::directory;
        n->mtime = m.has_mtime ? m.mtime : implied_mtime;
        n->group = group;
        if (n->is_dir && slot && slot->is_dir) n->children = std::move(slot->children);
        // Frees whatever was there, so a file that replaces a directory also drops everything
        // below it.
        slot = std::move(n);
    }

    bool excluded(const std::string &path, bool is_dir) const {
        for (const exclude_pattern &p : opt.excludes)
            if (exclude_matches(p, path, is_dir)) return true;
        return false;
    }

    // The tree the build checks and plans, from the nodes: names are judged
    // afterwards, as for every source (check_names).
    void emit(const node &dir, src_entry &out, const std::string &path) {
        for (const auto &[name, child] : dir.children) {
            const std::string here = path.empty() ? name : path + "/" + name;
            // An excluded directory is not entered, so nothing below it reaches the tree or the
            // totals. As exclusion waits until here, a hard link to an excluded file still finds
            // its data group.
            if (excluded(here, child->is_dir)) continue;
            src_entry e;
            e.name = name;
            e.host_path = printable(here) + " (in " + source_shown + ")";
            e.mtime = child->mtime;
            e.is_dir = child->is_dir;
            if (child->is_dir) {
                emit(*child, e, here);
                ++res.totals.dirs;
            } else {
                e.size = group_size[child->group];
                // Empty files get -1 even if the store has a record for them, so they are left out
                // of the reading plan and read as empty without asking the store.
                e.record = e.size > 0 ? group_record[child->group] : -1;
                // The file is left out of the tree and the totals, but the walk goes on so that
                // every oversized file is reported.
                if (e.size > max_file_size) {
                    res.issues.push_back(
                        {scan_issue::level::error, scan_issue::category::size,
                         "cannot store " + e.host_path + ": it is " + std::to_string(e.size) +
                             " bytes, and a FAT file holds at most 4294967295 bytes (4 GiB "
                             "minus one byte)"});
                    continue;
                }
                ++res.totals.files;
                res.totals.bytes += e.size;
            }
            out.children.push_back(std::move(e));
        }
    }
};

}  // namespace

scan_result archive_tree(const std::vector<archive_member> &members, int64_t implied_mtime,
                         const scan_options &opt, const std::string &source_shown) {
    assembler a(opt, source_shown, implied_mtime);
    // Must be set before the first add(): find() gives up at a node that is no directory, so every
    // hard link would be refused.
    a.root.is_dir = true;
    a.root.mtime = implied_mtime;
    for (const auto &m : members) a.add(m);
    // With an error the result carries the issues and no tree. The std::move is needed because
    // returning a member of a local object would otherwise copy it.
    if (a.res.has_errors()) return std::move(a.res);
    a.res.root.is_dir = true;
    a.res.root.host_path = source_shown;
    a.res.root.mtime = a.root.mtime;
    a.emit(a.root, a.res.root, "");
    return std::move(a.res);
}

namespace {

// The bytes of one file, from the store.
class record_reader final : public file_reader {
public:
    // Keeps a reference to the store, which must outlive the reader.
    record_reader(archive_store &store, int64_t record) : store_(store), record_(record) {}
    int64_t read(void *buf, size_t len, std::string &err) override {
        if (record_ < 0) return 0;
        const int64_t n = store_.read(record_, pos_, buf, len, err);
        // Only bytes handed over move the position; the end or an error leaves it in place.
        // read_held() advances the same position, so both calls continue one sequence.
        if (n > 0) pos_ += static_cast<uint64_t>(n);
        return n;
    }
    int64_t read_held(const void **at, size_t len, std::string &err) override {
        if (record_ < 0) return no_buffer;
        const int64_t n = store_.read_held(record_, pos_, at, len, err);
        if (n > 0) pos_ += static_cast<uint64_t>(n);
        return n;
    }

private:
    archive_store &store_;
    int64_t record_;
    uint64_t pos_ = 0;
};

// scan() fills listing_, and prepare() and open() depend on it: the store lives there, so this
// object must outlive the readers it opens.
class archive_tree_source final : public tree_source {
public:
    archive_tree_source(archive_request req, scan_options opt, std::optional<int64_t> stamp)
        : req_(std::move(req)), opt_(std::move(opt)), stamp_(stamp) {}

    // The name is returned as given; callers pass it through printable() for messages.
    std::string describe() const override {
        if (req_.manifest) return "the manifest " + req_.source;
        return req_.source == "-" ? std::string("standard input") : req_.source;
    }

    scan_result scan() override {
        listing_ = read_archive(req_);
        // A listing with errors is not turned into a tree; its issues alone are returned.
        if (listing_.has_errors()) {
            scan_result res;
            res.issues = std::move(listing_.issues);
            return res;
        }
        scan_result res = archive_tree(listing_.members, stamp_ ? *stamp_ : listing_.archive_mtime,
                                       opt_, req_.source == "-" ? std::string("standard input")
                                                                : printable(req_.source));
        // Issues from reading the archive go before those from building the tree, in the order the
        // steps ran.
        res.issues.insert(res.issues.begin(), listing_.issues.begin(), listing_.issues.end());
        return res;
    }

    // The records in the order the build reads them (hard links read one
    // twice), so that a second pass knows what to hand over and what to
    // spool.
    std::string prepare(const src_entry &root) override {
        // Collected from the tree and not from the member list, because excluded and replaced
        // members are not read.
        std::vector<int64_t> records;
        collect(root, records);
        return listing_.store ? listing_.store->plan(records) : std::string();
    }

    std::unique_ptr<file_reader> open(const src_entry &file, std::string &why) override {
        if (!listing_.store) {
            why = "the archive was not read";
            return nullptr;
        }
        return std::make_unique<record_reader>(*listing_.store, file.record);
    }

private:
    // Walks depth first in the order of the children, entering a directory where it stands among
    // its siblings. Files with record -1 are passed over, as their readers do not ask the store.
    static void collect(const src_entry &dir, std::vector<int64_t> &records) {
        for (const auto &c : dir.children) {
            if (c.is_dir)
                collect(c, records);
            else if (c.record >= 0)
                records.push_back(c.record);
        }
    }

    archive_request req_;
    scan_options opt_;
    std::optional<int64_t> stamp_;
    archive_listing listing_;
};

}  // namespace

std::unique_ptr<tree_source> archive_source(const archive_request &request,
                                            const scan_options &opt,
                                            std::optional<int64_t> implied_mtime) {
    // The source takes its own copies of the request and options, so the caller's need not outlive
    // it.
    return std::make_unique<archive_tree_source>(request, opt, implied_mtime);
}

}  // namespace qcli
