// `quorvex add`, as a sequence of phases: check the request, read the tree
// (as build reads it: pipeline.h), find the volume the image holds, mount it
// as it is (doformat 0) under an undo record, check the tree against what
// the volume holds and whether it can fit, populate the volume (as build
// does), write its directories and FATs, and sum up.  Every refusal comes
// before anything is written; every failure after that goes back through
// the undo record, so IMAGE is byte for byte what it was unless the addition
// completes.
#include "add_command.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/layout.h"
#include "common/le.h"
#include "console.h"
#include "host_fs.h"
#include "report.h"
#include "signals.h"
#include "source_tree.h"
#include "text.h"
#include "work_dir.h"

#ifndef QUORVEX_CLI_VERSION
#define QUORVEX_CLI_VERSION "0.0.0"
#endif

namespace qcli {

namespace {

// ---- Phase 0: the request ------------------------------------------------------

struct add_request {
    explicit add_request(const add_options &o) : opt(o) {}
    const add_options &opt;
    std::string target;  // --to as a clean volume path: "/" or "/a/b"
    scan_options scan;
};

std::string clean_target(const std::string &to) {
    std::string out;
    size_t i = 0;
    while (i < to.size()) {
        while (i < to.size() && (to[i] == '/' || to[i] == '\\')) ++i;
        size_t j = i;
        while (j < to.size() && to[j] != '/' && to[j] != '\\') ++j;
        if (j > i) out += "/" + to.substr(i, j - i);
        i = j;
    }
    return out.empty() ? "/" : out;
}

bool has_dot_component(const std::string &target) {
    const std::string t = target + "/";
    return t.find("/./") != std::string::npos || t.find("/../") != std::string::npos;
}

int check_add_request(add_request &req, const library &lib) {
    const add_options &opt = req.opt;
    if (!lib.volume_sectors || !lib.entry_kind || !lib.free_clusters || !lib.discard) {
        complain("this library cannot add to existing images");
        return exit_failed;
    }
    if (const std::string why = source_option_problem(opt); !why.empty()) {
        complain(why);
        return exit_usage;
    }
    req.target = clean_target(opt.to);
    if (has_dot_component(req.target)) {
        complain("--to " + printable(opt.to) + " holds a \".\" or \"..\" component");
        return exit_usage;
    }
    if ((opt.timestamp || opt.preserve_times || opt.utc) && !lib.clock_fixed) {
        complain("this library cannot stamp entries with a fixed time");
        return exit_failed;
    }
    host::node_info img;
    std::string err;
    if (!host::stat_path(opt.image, true, img, err)) {
        complain("cannot open image " + printable(opt.image) + ": " + err);
        return exit_bad_image;
    }
    if (img.type != host::kind::file && img.type != host::kind::other) {
        complain("cannot open image " + printable(opt.image) + ": it is not a file");
        return exit_bad_image;
    }
    if (opt.image.size() > image_path_max) {
        complain("image path " + printable(opt.image) + " is too long for the library (at most " +
                 std::to_string(image_path_max) + " bytes)");
        return exit_bad_image;
    }
    warn_about_time_stamp(opt);
    req.scan = scan_request(opt);
    // The image inside the tree is left out: it changes as the tree goes in.
    req.scan.skip_dev = img.dev;
    req.scan.skip_ino = img.ino;
    return exit_ok;
}

// ---- Phase 2: the volume -----------------------------------------------------------

struct found_volume {
    uint64_t offset = 0;
    uint32_t sectors = 0;
    std::string where;  // for the summary: "offset N", "MBR partition 1", ...
};

// The partitions of a GPT disk whose header is in header, in table order.
void gpt_partitions(const std::string &image, const uint8_t *header,
                    std::vector<std::pair<uint64_t, std::string>> &out) {
    const uint64_t entries_lba = ld64(header + gpt_header::ENTRIES_LBA);
    const uint32_t count = std::min<uint32_t>(ld32(header + gpt_header::ENTRY_COUNT), 128);
    const uint32_t size = ld32(header + gpt_header::ENTRY_SIZE);
    if (size < gpt_entry::SIZE || size > SECTOR_SIZE || SECTOR_SIZE % size != 0) return;
    std::vector<uint8_t> entries(static_cast<size_t>(count) * size);
    std::string err;
    if (!host::read_at(image, entries_lba * SECTOR_SIZE, entries.data(), entries.size(), err))
        return;
    static const uint8_t unused[16] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = entries.data() + static_cast<size_t>(i) * size;
        if (std::memcmp(e + gpt_entry::TYPE_GUID, unused, 16) == 0) continue;
        out.emplace_back(ld64(e + gpt_entry::FIRST_LBA) * SECTOR_SIZE,
                         "GPT partition " + std::to_string(i + 1));
    }
}

// The partitions of an MBR or GPT disk, in table order: (first byte, what).
std::vector<std::pair<uint64_t, std::string>> partitions(const std::string &image) {
    std::vector<std::pair<uint64_t, std::string>> out;
    uint8_t first[2 * SECTOR_SIZE];  // the MBR and, on a GPT disk, the GPT header
    std::string err;
    if (!host::read_at(image, 0, first, sizeof first, err)) return out;
    if (first[mbr::SIGNATURE] != BOOT_SIGNATURE_0 || first[mbr::SIGNATURE + 1] != BOOT_SIGNATURE_1)
        return out;
    auto entry = [&](uint32_t i) { return first + mbr::PARTITION_TABLE + i * mbr::ENTRY_SIZE; };
    bool protective = false;
    for (uint32_t i = 0; i < mbr::ENTRY_COUNT; ++i) protective |= entry(i)[mbr::TYPE] == 0xEE;
    if (protective) {
        if (std::memcmp(first + SECTOR_SIZE, "EFI PART", 8) == 0)
            gpt_partitions(image, first + SECTOR_SIZE, out);
        return out;
    }
    for (uint32_t i = 0; i < mbr::ENTRY_COUNT; ++i) {
        const uint8_t *e = entry(i);
        if (e[mbr::TYPE] == 0 || ld32(e + mbr::SECTOR_COUNT) == 0) continue;
        out.emplace_back(uint64_t(ld32(e + mbr::LBA_FIRST)) * SECTOR_SIZE,
                         "MBR partition " + std::to_string(i + 1));
    }
    return out;
}

// The volume by --offset, by --partition N, or the first FAT volume found:
// at the start of the image, else in the first partition that holds one.
bool find_volume(const add_options &opt, const library &lib, found_volume &v, std::string &why) {
    auto probe = [&](uint64_t offset, const std::string &where) {
        if (offset > 0xFFFFFFFFULL) {
            why = where + " starts at byte " + std::to_string(offset) +
                  ", beyond the first 4 GiB the library reaches";
            return false;
        }
        uint32_t sectors = 0;
        if (lib.volume_sectors(opt.image.c_str(), static_cast<uint32_t>(offset), &sectors) != 0)
            return false;
        v.offset = offset;
        v.sectors = sectors;
        v.where = where;
        return true;
    };
    if (opt.offset) {
        if (probe(*opt.offset, "offset " + std::to_string(*opt.offset))) return true;
        if (why.empty())
            why = "no FAT16 or FAT32 volume starts at offset " + std::to_string(*opt.offset);
        return false;
    }
    const auto parts = partitions(opt.image);
    if (opt.partition) {
        if (*opt.partition < 1 || *opt.partition > parts.size()) {
            why = "the image has " + std::to_string(parts.size()) + " partition" +
                  (parts.size() == 1 ? "" : "s") + ", not a partition " +
                  std::to_string(*opt.partition);
            return false;
        }
        const auto &[offset, where] = parts[*opt.partition - 1];
        if (probe(offset, where)) return true;
        if (why.empty()) why = where + " holds no FAT16 or FAT32 volume";
        return false;
    }
    if (probe(0, "offset 0")) return true;
    for (const auto &[offset, where] : parts)
        if (probe(offset, where)) return true;
    if (why.empty())
        why = parts.empty() ? "it holds no FAT16 or FAT32 volume (and no partition table)"
                            : "none of its " + std::to_string(parts.size()) +
                                  " partitions holds a FAT16 or FAT32 volume";
    return false;
}

int locate_volume(const add_options &opt, const library &lib, found_volume &where) {
    std::string why;
    if (find_volume(opt, lib, where, why)) return exit_ok;
    complain("cannot add to " + printable(opt.image) + ": " + why);
    return exit_bad_image;
}

// ---- Phase 3: what the volume holds, and what the tree needs ------------------------

struct add_plan {
    std::vector<std::string> clashes;               // volume paths that exist (or clash in kind)
    std::unordered_set<const src_entry *> entered;  // directories that exist
    std::unordered_set<const src_entry *> kept;     // entries left as they are
    tree_totals added;                              // what goes in
    // The clusters the addition takes at the least: its files' data and one
    // for each new directory (what directory slots take comes on top).
    uint64_t least_clusters = 0;
    uint32_t cluster_bytes = 0;
    uint32_t free_clusters = 0;  // at the mount
};

struct volume_walk {
    const library &lib;
    fsys_volume *vol;
    bool skip_existing;
    add_plan &plan;

    void count_new(const src_entry &e) {
        if (e.is_dir) {
            ++plan.added.dirs;
            ++plan.least_clusters;
            for (const src_entry &c : e.children) count_new(c);
            return;
        }
        ++plan.added.files;
        plan.added.bytes += e.size;
        plan.least_clusters += (e.size + plan.cluster_bytes - 1) / plan.cluster_bytes;
    }

    // The children of dir against the volume directory path (which exists).
    void check_dir(const src_entry &dir, const std::string &path) {
        for (const src_entry &child : dir.children) {
            const std::string cp = vol_child(path, child.name);
            const int32_t kind = lib.entry_kind(vol, cp.c_str());
            if (kind < 0) {
                plan.clashes.push_back(cp + " (a damaged directory on the way)");
            } else if (kind == 0) {
                count_new(child);
            } else if (child.is_dir && kind == 2) {
                plan.entered.insert(&child);
                check_dir(child, cp);
            } else if (skip_existing) {
                plan.kept.insert(&child);
            } else {
                plan.clashes.push_back(cp);
            }
        }
    }
};

// The tree as it goes into the volume's root: inside the components of
// --to, which are made where missing (stamped as the tree's top).
src_entry place_under_target(src_entry top, const std::string &target) {
    std::vector<std::string> names;
    for (size_t from = 1; from < target.size();) {
        size_t end = target.find('/', from);
        if (end == std::string::npos) end = target.size();
        names.push_back(target.substr(from, end - from));
        from = end + 1;
    }
    src_entry placed = std::move(top);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        placed.name = *name;
        src_entry dir;
        dir.host_path = placed.host_path;
        dir.is_dir = true;
        dir.mtime = placed.mtime;
        dir.children.push_back(std::move(placed));
        placed = std::move(dir);
    }
    return placed;
}

// The components of --to: each must be a directory or missing.
int check_target(const add_request &req, const library &lib, fsys_volume *vol) {
    for (size_t end = req.target.find('/', 1);; end = req.target.find('/', end + 1)) {
        const std::string walked = req.target.substr(0, end);
        if (walked == "/") return exit_ok;
        const int32_t kind = lib.entry_kind(vol, walked.c_str());
        if (kind == 1 || kind < 0) {
            complain("cannot add under " + printable(req.target) + ": " + printable(walked) +
                     (kind == 1 ? " is a file" : " is a damaged directory"));
            return exit_bad_entry;
        }
        if (kind == 0 || end == std::string::npos) return exit_ok;
    }
}

int plan_addition(const add_request &req, const library &lib, fsys_volume *vol,
                  const src_entry &placed, add_plan &plan) {
    plan.free_clusters = lib.free_clusters(vol, &plan.cluster_bytes);
    if (plan.cluster_bytes == 0) {
        complain("the library gives no cluster size for the volume in " + printable(req.opt.image));
        return exit_bad_image;
    }
    if (const int status = check_target(req, lib, vol); status != exit_ok) return status;
    volume_walk walk{lib, vol, req.opt.skip_existing, plan};
    walk.check_dir(placed, "/");
    return exit_ok;
}

// The tree as the population creates it, for the source to prepare for: a
// copy of placed without the entries left as they are.
void drop_kept(const src_entry &placed, src_entry &copy,
               const std::unordered_set<const src_entry *> &kept) {
    std::vector<src_entry> children;
    for (size_t i = 0; i < placed.children.size(); ++i) {
        if (kept.count(&placed.children[i])) continue;
        drop_kept(placed.children[i], copy.children[i], kept);
        children.push_back(std::move(copy.children[i]));
    }
    copy.children = std::move(children);
}

int prepare_for_addition(tree_source &source, const src_entry &placed, const add_plan &plan) {
    if (plan.kept.empty()) return prepare_source(source, placed, "add");
    src_entry created = placed;
    drop_kept(placed, created, plan.kept);
    return prepare_source(source, created, "add");
}

// The text of a tree that does not fit, as build words it.
std::string no_room_text(const add_request &req, const add_plan &plan, bool part_way) {
    const std::string head =
        "the tree in " + printable(req.opt.manifest.empty() ? req.opt.source : req.opt.manifest) +
        " does not fit in the volume of " + printable(req.opt.image) + ": ";
    if (part_way)
        return head + "its " + std::to_string(plan.free_clusters) + " free clusters of " +
               std::to_string(plan.cluster_bytes) + " bytes ran out part way";
    return head + "the tree needs at least " + std::to_string(plan.least_clusters) +
           " clusters of " + std::to_string(plan.cluster_bytes) + " bytes, the volume has " +
           std::to_string(plan.free_clusters) + " free";
}

// Refusals: names that exist, and a tree that cannot fit whatever the
// directories take.  Nothing is written yet.
int check_plan(const add_request &req, const add_plan &plan) {
    if (!plan.clashes.empty()) {
        for (const std::string &c : plan.clashes)
            complain(printable(req.opt.image) + " already holds " + printable(c));
        complain(std::to_string(plan.clashes.size()) + " name" +
                 (plan.clashes.size() == 1 ? "" : "s") +
                 " of the tree exist in the volume; nothing was written (--skip-existing leaves "
                 "them as they are)");
        return exit_bad_entry;
    }
    if (plan.least_clusters > plan.free_clusters) {
        complain(no_room_text(req, plan, false) + "; nothing was written");
        return exit_no_room;
    }
    return exit_ok;
}

// ---- Phases 4 to 6: the volume mounted under an undo record, populated, closed ---------

// The mounted volume and its undo record.  Until fsys_exit succeeds every
// failure releases the volume through give_up, which puts back what the
// library overwrote.
struct addition {
    const add_request &req;
    const library &lib;
    work_image work;
    std::string journal;  // the undo record, when the library keeps one
    fsys_volume *vol = nullptr;

    std::string image() const { return printable(req.opt.image); }

    // Says text, releases the volume and tells what IMAGE holds now.
    int give_up(int code, const std::string &text) {
        complain(text);
        return release(code, true);
    }

    // Releases the volume, putting back what the library overwrote; told
    // when something may have been.
    int release(int code, bool tell) {
        if (vol) {
            const int32_t restored = lib.discard(vol);
            vol = nullptr;
            if (!journal.empty() && (restored != FSYS_OK || host::exists(journal)))
                return keep_journal(code);
            if (tell)
                complain(journal.empty()
                             ? "nothing was added: the volume's entries and FATs are as they were"
                             : image() + " is byte for byte as it was: nothing was added");
        }
        remove_work_dir();
        return code;
    }

    // The undo record could not be played back: it stays for whoever
    // repairs the image.
    int keep_journal(int code) {
        complain("cannot put " + image() + " back as it was; the sectors it held are kept in " +
                 printable(journal) + " (the files that were there are intact)");
        return code;
    }

    void remove_work_dir() {
        std::string err;
        host::remove_file(work.lock, err);
        host::remove_dir(work.dir, err);
    }
};

int make_undo_dir(const add_request &req, work_image &work) {
    const std::string prefix = work_prefix_for(req.opt.image);
    std::string err;
    if (prefix.empty())
        err =
            "its path is too long for a work directory next to it (give a shorter, relative "
            "path)";
    else if (make_work_dir(
                 prefix, req.opt.image, [](const std::string &t) { warn(t); }, work, err))
        return exit_ok;
    complain("cannot add to " + printable(req.opt.image) + ": " + err);
    return exit_bad_image;
}

part_info descriptor(const add_request &req, const found_volume &where) {
    part_info part;
    std::memset(&part, 0, sizeof part);
    std::memcpy(part.szImgFile, req.opt.image.data(), req.opt.image.size());
    part.LAB_offset = static_cast<uint32_t>(where.offset);
    part.LAB_setcnt = where.sectors;
    part.doformat = 0;
    return part;
}

// The volume as the image holds it, with the undo record kept from here on
// (or, with a library that keeps none, a warning of what a failure leaves).
int mount(addition &a, const found_volume &where, const log_keeper &log) {
    const part_info part = descriptor(a.req, where);
    a.vol = a.lib.ops->fsys_init(&part);
    if (!a.vol)
        return a.give_up(exit_bad_image, "the library refused the volume at " + where.where +
                                             " of " + a.image() + log.tail());
    if (!a.lib.keep_undo) {
        warn(
            "this library keeps no undo record: should the addition fail part way, clusters "
            "that were free may keep some of its data (the entries and FATs stay as they were)");
        return exit_ok;
    }
    const std::string journal = host::join(a.work.dir, work_journal_name);
    const std::string lib_journal = host::short_path(journal, image_path_max);
    const int32_t r = a.lib.keep_undo(a.vol, lib_journal.c_str());
    if (r != FSYS_OK)
        return a.give_up(exit_bad_image, "cannot keep an undo record of " + a.image() + " in " +
                                             printable(journal) + " (error " + std::to_string(r) +
                                             ")" + log.tail());
    a.journal = journal;
    return exit_ok;
}

int populate(addition &a, tree_source &source, const src_entry &placed, const add_plan &plan,
             library_session &session) {
    const add_options &opt = a.req.opt;
    progress_bar bar;
    bar.enabled = opt.progress && !opt.verbose;
    bar.total_bytes = plan.added.bytes;
    bar.total_files = plan.added.files;
    populator p(opt, a.lib, source, session.log, bar);
    p.vol = a.vol;
    p.entered = plan.entered;
    p.kept = plan.kept;
    p.room_may_run_out = true;
    p.no_room_text = no_room_text(a.req, plan, true);
    p.add_children(placed, "/");
    bar.finish();
    if (!p.failure.empty()) return a.give_up(p.status, p.failure);
    if (interrupted()) return a.give_up(interrupted_status(), interrupted_text());
    return exit_ok;
}

// The directories, FATs and FSInfo written: the addition is complete.  When
// that fails the library plays the undo record back.
int finish(addition &a, const log_keeper &log) {
    const int32_t closed = a.lib.ops->fsys_exit(a.vol);
    a.vol = nullptr;
    if (closed == FSYS_OK) {
        a.remove_work_dir();
        return exit_ok;
    }
    const std::string text = "writing the directories and the FAT into " + a.image() +
                             " failed (error " + std::to_string(closed) + ")" +
                             full_disk_hint(a.req.opt.image) + log.tail();
    if (a.journal.empty()) {
        complain(text +
                 "; the files that were there are intact, the new ones may be incomplete "
                 "(fsck.fat reports them)");
        a.remove_work_dir();
        return exit_failed;
    }
    complain(text);
    if (host::exists(a.journal)) return a.keep_journal(exit_failed);
    complain(a.image() + " is byte for byte as it was: nothing was added");
    a.remove_work_dir();
    return exit_failed;
}

// ---- Phase 7: the summary -----------------------------------------------------------

void summarize(const add_request &req, const found_volume &where, const add_plan &plan,
               uint32_t free_after) {
    const add_options &opt = req.opt;
    if (console().json) {
        add_report r;
        fill_report(r, opt.image, where.offset, where.sectors, plan.cluster_bytes, plan.added.dirs,
                    plan.added.files, plan.added.bytes);
        r.found_in = where.where;
        r.clusters_free_before = plan.free_clusters;
        r.clusters_free = free_after;
        r.added_under = req.target;
        r.existing_left = plan.kept.size();
        host::write_out(add_report_json_text(r, QUORVEX_CLI_VERSION));
        return;
    }
    say("Added to " + printable(opt.image) + " (" + where.where + ", " +
        std::to_string(where.sectors) + " sectors) under " + printable(req.target) + ": " +
        std::to_string(plan.added.dirs) + " directories, " + std::to_string(plan.added.files) +
        " files, " + std::to_string(plan.added.bytes) + " bytes" +
        (plan.kept.empty()
             ? ""
             : ", " + std::to_string(plan.kept.size()) + " existing entries left as they are"));
    const uint32_t taken = plan.free_clusters > free_after ? plan.free_clusters - free_after : 0;
    say("  clusters: " + std::to_string(taken) + " taken, " + std::to_string(free_after) +
        " free, of " + std::to_string(plan.cluster_bytes) + " bytes");
}

}  // namespace

int run_add(const add_options &opt, const library &lib) { return run_add(opt, lib, nullptr); }

int run_add(const add_options &opt, const library &lib, const source_maker &make_source) {
    console().json = opt.json;
    add_request req(opt);
    if (const int status = check_add_request(req, lib); status != exit_ok) return status;

    const std::unique_ptr<tree_source> source =
        make_source ? make_source(req.scan) : open_source(opt, req.scan);
    scan_result scan;
    if (const int status = read_tree(*source, req.scan, false, scan); status != exit_ok)
        return status;

    found_volume where;
    if (const int status = locate_volume(opt, lib, where); status != exit_ok) return status;

    const stop_signals_guard signals;
    addition a{req, lib, {}, {}, nullptr};
    if (const int status = make_undo_dir(req, a.work); status != exit_ok) return status;
    library_session session(lib, opt);
    if (const int status = mount(a, where, session.log); status != exit_ok) return status;

    // Refusals here write nothing.
    const src_entry placed = place_under_target(std::move(scan.root), req.target);
    add_plan plan;
    int status = plan_addition(req, lib, a.vol, placed, plan);
    if (status == exit_ok) status = check_plan(req, plan);
    if (status == exit_ok) status = prepare_for_addition(*source, placed, plan);
    if (status != exit_ok) return a.release(status, false);

    if (const int s = populate(a, *source, placed, plan, session); s != exit_ok) return s;
    const uint32_t free_after = lib.free_clusters(a.vol, nullptr);
    if (const int s = finish(a, session.log); s != exit_ok) return s;
    summarize(req, where, plan, free_after);
    return exit_ok;
}

}  // namespace qcli
