// `quorvex build`, as a sequence of phases: check the request, scan the
// source, check the names, plan the layout, create the work image, populate
// it, finish it (partition table, rename into place) and sum up.  Each phase
// has its own small state; the source (tree_source.h) and the partition
// scheme (partition.h) are the two seams through which new kinds plug in.
// Reading the tree and populating the volume are the phases `quorvex add`
// shares (pipeline.h).
#include "build_command.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "console.h"
#include "geometry.h"
#include "gpt_table.h"
#include "host_fs.h"
#include "partition.h"
#include "report.h"
#include "signals.h"
#include "source_tree.h"
#include "text.h"
#include "tree_source.h"
#include "volume_id.h"
#include "work_dir.h"

// The command's version, for the --json summary; the build defines it (a
// build of these sources without it, such as a fuzz target's, says 0.0.0).
#ifndef QUORVEX_CLI_VERSION
#define QUORVEX_CLI_VERSION "0.0.0"
#endif

namespace qcli {

namespace {

constexpr uint64_t four_gib = 1ULL << 32;

uint32_t fnv1a(uint32_t h, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Four FNV-1a hashes of the same bytes, each from its own starting value,
// taken in one pass over the bytes.
struct hash_lanes {
    std::array<uint32_t, 4> h{};
    void add(const void *data, size_t len) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < len; ++i)
            for (uint32_t &lane : h) lane = (lane ^ p[i]) * 16777619u;
    }
};

// Folds the tree's names, sizes and modification times into the lanes, in
// the order the entries are created.
// Source times enter the hash only when they enter the volume
// (--preserve-times), so a fresh checkout of the same tree, whose files
// carry other times, gets the same signature.
void tree_hash(hash_lanes &lanes, const src_entry &dir, bool with_times) {
    for (const auto &c : dir.children) {
        lanes.add(c.name.data(), c.name.size() + 1);  // with the NUL, as a separator
        lanes.add(&c.size, sizeof c.size);
        if (with_times) lanes.add(&c.mtime, sizeof c.mtime);
        if (c.is_dir) {
            lanes.add("/", 1);
            tree_hash(lanes, c, with_times);
        }
    }
}

// ---- Phase 0: the request ---------------------------------------------------

table_kind table_of(const build_options &opt) {
    return opt.gpt ? table_kind::gpt : opt.mbr ? table_kind::mbr : table_kind::none;
}

// The partition type asked for, or the table's own default (checked by
// check_options).
partition_type chosen_partition_type(const build_options &opt) {
    partition_type t;
    t.given = opt.gpt ? partition_type::kind::esp : partition_type::kind::data;
    if (opt.partition_type) parse_partition_type(*opt.partition_type, t);
    return t;
}

// The scheme the options ask for; their values were checked by
// check_options.
std::unique_ptr<partition_scheme> make_partition_scheme(const build_options &opt) {
    switch (table_of(opt)) {
    case table_kind::mbr:
        return mbr_partition_table(chosen_partition_type(opt), opt.active);
    case table_kind::gpt: {
        gpt_choice c;
        c.type = chosen_partition_type(opt);
        c.name = opt.partition_name ? *opt.partition_name : default_gpt_name(c.type, opt.label);
        gpt_name_problem(c.name, c.name_units);
        if (opt.disk_guid) c.disk_guid = parse_guid(*opt.disk_guid);
        if (opt.partition_guid) c.partition_guid = parse_guid(*opt.partition_guid);
        c.derive_guids = opt.timestamp.has_value();
        return gpt_partition_table(c);
    }
    case table_kind::none:
        break;
    }
    return no_partition_table();
}

// What the partition-table options ask that cannot be had, or the empty
// text.
std::string partition_option_problem(const build_options &opt) {
    if (opt.gpt && opt.mbr)
        return "--gpt and --mbr cannot be used together: a disk has one partition table";
    if (opt.partition_type) {
        partition_type t;
        if (std::string why = parse_partition_type(*opt.partition_type, t); !why.empty())
            return why;
        if (std::string why = partition_type_problem(t, table_of(opt)); !why.empty()) return why;
    }
    for (const auto &[option, value] : {std::pair{"--partition-name", &opt.partition_name},
                                        std::pair{"--disk-guid", &opt.disk_guid},
                                        std::pair{"--partition-guid", &opt.partition_guid}})
        if (*value && !opt.gpt) return std::string(option) + " needs --gpt";
    if (opt.partition_name) {
        std::u16string units;
        if (std::string why = gpt_name_problem(*opt.partition_name, units); !why.empty())
            return why;
    }
    for (const auto &[option, value] : {std::pair{"--disk-guid", &opt.disk_guid},
                                        std::pair{"--partition-guid", &opt.partition_guid}})
        if (*value && !parse_guid(**value))
            return std::string(option) + " " + printable(**value) +
                   " is not a GUID (like 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF)";
    return std::string();
}

struct request {
    explicit request(const build_options &o) : opt(o) {}
    build_options opt;  // as given, --disk-size turned into the volume's size
    std::unique_ptr<partition_scheme> scheme;
    uint64_t offset = 0;
    bool image_existed = false;
    host::file_meta replaced_meta;  // mode and owner of the image replaced
    scan_options scan;
};

// Only a regular file is ever replaced by the image: a directory, device,
// fifo, socket or symbolic link at the image path is refused before
// anything is done.  An image inside the source is left out of the tree.
int check_image_path(request &req) {
    const build_options &opt = req.opt;
    if (opt.image.empty()) {
        complain("the image path is empty");
        return exit_bad_image;
    }
    host::node_info img;
    std::string err;
    if (!host::stat_path(opt.image, false, img, err)) return exit_ok;
    if (img.type != host::kind::file) {
        const char *what = img.type == host::kind::directory ? "a directory"
                           : img.type == host::kind::symlink
                               ? "a symbolic link"
                               : "a special file (device, fifo or socket)";
        complain("cannot create image " + printable(opt.image) + ": it is " + what +
                 "; only a regular file is replaced by an image");
        return exit_bad_image;
    }
    req.image_existed = true;
    req.replaced_meta = host::read_meta(opt.image);
    req.scan.skip_dev = img.dev;
    req.scan.skip_ino = img.ino;
    return exit_ok;
}

int check_request(request &req) {
    const build_options &opt = req.opt;
    if (const std::string why = check_options(opt); !why.empty()) {
        complain(why);
        return exit_usage;
    }
    req.scheme = make_partition_scheme(opt);
    req.offset = opt.offset ? *opt.offset : req.scheme->default_offset();
    // --disk-size: the whole disk has exactly that size; the volume takes
    // what the table leaves after the offset.
    if (opt.disk_size) {
        const uint64_t table_bytes = req.offset + req.scheme->trailing_bytes();
        if (*opt.disk_size <= table_bytes + 512) {
            complain("--disk-size " + std::to_string(*opt.disk_size) +
                     " leaves no room for a volume after the partition's offset " +
                     std::to_string(req.offset));
            return exit_usage;
        }
        req.opt.size = *opt.disk_size - table_bytes;
    }
    warn_about_time_stamp(opt);
    req.scan = scan_request(opt);
    return check_image_path(req);
}

// ---- Phase 3: the layout -----------------------------------------------------

struct volume_plan {
    geometry g;
    usage u;
    uint32_t cluster_size = 0;  // the library's clussz, 0 = its own choice
    uint32_t volume_id = 0;
    disk_layout disk;
};

// The advice when a tree does not fit a --size: the smallest size that
// holds it, in bytes and, where that size holds it too, in whole KiB.
std::string size_advice(const src_entry &root, const build_options &opt, const usage &u,
                        uint32_t max_sectors) {
    const bool label = !opt.label.empty();
    const size_choice need =
        choose_volume(root, opt.cluster_size, label, max_sectors, false, opt.fat_type);
    if (!need.found) return std::string();
    std::string text = "; it needs at least " +
                       std::to_string(static_cast<uint64_t>(need.g.total_sectors) * 512) +
                       " bytes";
    // Whole KiB, rounded up, and only when that size holds the tree as well
    // (a smallest size may be an odd sector count).
    const uint32_t even = need.g.total_sectors + (need.g.total_sectors & 1);
    const geometry eg = derive_geometry(even, need.cluster_size, need.g.fat32 ? 32 : 16);
    std::string ignored;
    if (even <= max_sectors &&
        volume_fits(root, eg, plan_usage(root, eg, label), 0, ignored))
        text += " (--size " + std::to_string(even / 2) + "K" +
                (need.g.fat32 && opt.fat_type != 32 ? " --fat 32" : "") +
                (need.cluster_size && !opt.cluster_size
                     ? " --cluster-size " + std::to_string(need.cluster_size)
                     : std::string()) +
                ")";
    if (u.root_full && need.g.fat32)
        text += ", as a FAT32 volume (or fewer entries in the root directory)";
    return text;
}

// The layout of a volume of the size asked for.  A small volume whose
// default clusters are too few for FAT16 gets the largest smaller cluster
// size that gives enough of them.
int plan_given_size(const request &req, const tree_source &source, const scan_result &scan,
                    uint32_t max_sectors, volume_plan &plan) {
    const build_options &opt = req.opt;
    if (*opt.size / 512 > max_sectors) {
        complain("--size " + std::to_string(*opt.size) + " is larger than " +
                 req.scheme->size_limit_text(req.offset));
        return exit_usage;
    }
    const auto sectors = static_cast<uint32_t>(*opt.size / 512);
    plan.g = derive_geometry(sectors, opt.cluster_size, opt.fat_type);
    std::string shape = geometry_problem(plan.g);
    // Too few clusters for the type: smaller ones (a small FAT32 volume
    // takes 512-byte clusters); too many (FAT16 asked for on a large
    // volume): larger ones.
    const bool too_many = plan.g.cluster_count > plan.g.layout.max_clusters;
    for (uint32_t c = too_many ? plan.g.cluster_bytes() * 2 : plan.g.cluster_bytes() / 2;
         !shape.empty() && opt.cluster_size == 0 && c >= 512 && c <= 32768;
         c = too_many ? c * 2 : c / 2) {
        const geometry other = derive_geometry(sectors, c, opt.fat_type);
        if (!geometry_problem(other).empty()) continue;
        plan.g = other;
        shape.clear();
        plan.cluster_size = c;
    }
    if (!shape.empty()) {
        complain("cannot make a volume of " + std::to_string(*opt.size) + " bytes: " + shape);
        return exit_usage;
    }
    plan.u = plan_usage(scan.root, plan.g, !opt.label.empty());
    std::string why;
    if (!volume_fits(scan.root, plan.g, plan.u, 0, why)) {
        complain("the tree in " + printable(source.describe()) + " does not fit in " +
                 human_bytes(*opt.size) + ": " + why +
                 size_advice(scan.root, opt, plan.u, max_sectors));
        return exit_no_room;
    }
    return exit_ok;
}

// In-kernel copies and shared extents need the image's clusters on the
// file system's 4 KiB blocks.
constexpr uint64_t host_block = 4096;

uint64_t first_data_byte(uint64_t offset, const geometry &g) {
    return offset + static_cast<uint64_t>(g.layout.first_data_sector) * 512;
}

// Where the layout leaves the volume's place open (a partition table's
// default start, no --offset), the volume moves up by at most 3.5 KiB so
// that its data clusters lie on 4 KiB boundaries of the image file: when
// its clusters are whole 4 KiB blocks and the volume still fits there.
uint64_t aligned_offset(const request &req, const geometry &g) {
    // (--disk-size fixes the whole disk: the volume fills what follows the
    // offset.)
    if (req.opt.offset || req.opt.disk_size || req.offset == 0 ||
        g.cluster_bytes() % host_block != 0)
        return req.offset;
    const uint64_t shift = (host_block - first_data_byte(req.offset, g) % host_block) % host_block;
    const uint64_t moved = req.offset + shift;
    if (shift == 0 || g.total_sectors > req.scheme->max_volume_sectors(moved) ||
        !req.scheme->offset_problem(moved).empty())
        return req.offset;
    return moved;
}

// A size the command chose grows to the one the partition table prefers
// (a partition that ends on a 1 MiB boundary) when the tree fits that
// volume as well.
void prefer_table_size(const request &req, const scan_result &scan, volume_plan &plan) {
    const uint32_t preferred =
        req.scheme->preferred_volume_sectors(req.offset, plan.g.total_sectors);
    if (preferred == plan.g.total_sectors) return;
    const geometry g =
        derive_geometry(preferred, plan.cluster_size, plan.g.fat32 ? 32 : 16);
    if (!geometry_problem(g).empty()) return;
    const usage u = plan_usage(scan.root, g, !req.opt.label.empty());
    std::string why;
    if (!volume_fits(scan.root, g, u, 0, why)) return;
    plan.g = g;
    plan.u = u;
}

int plan_layout(const request &req, const tree_source &source, const scan_result &scan,
                volume_plan &plan) {
    const build_options &opt = req.opt;
    const uint32_t max_sectors = req.scheme->max_volume_sectors(req.offset);
    plan.cluster_size = opt.cluster_size;
    if (opt.size) {
        if (const int status = plan_given_size(req, source, scan, max_sectors, plan);
            status != exit_ok)
            return status;
    } else {
        const size_choice c = choose_volume(scan.root, opt.cluster_size, !opt.label.empty(),
                                            max_sectors, true, opt.fat_type);
        if (!c.found) {
            complain("cannot choose a volume size for " + printable(source.describe()) + ": " +
                     c.why_not);
            return exit_no_room;
        }
        plan.g = c.g;
        plan.u = c.u;
        plan.cluster_size = c.cluster_size;
        prefer_table_size(req, scan, plan);
    }
    plan.disk.volume_offset = aligned_offset(req, plan.g);
    plan.disk.volume_sectors = plan.g.total_sectors;
    plan.disk.fat32 = plan.g.fat32;
    // Identifiers a table derives come from what the image holds, never
    // from the clock, so that the same tree and options give the same image.
    // Four lanes of the hash, each from its own starting value, give the 128
    // bits a GUID needs; the first is the MBR's disk signature.
    const int64_t when = opt.timestamp ? *opt.timestamp : 0;
    hash_lanes content;
    for (uint8_t lane = 0; lane < 4; ++lane)
        content.h[lane] = lane == 0 ? 2166136261u : fnv1a(2166136261u, &lane, 1);
    content.add(&plan.g.total_sectors, sizeof plan.g.total_sectors);
    content.add(&plan.disk.volume_offset, sizeof plan.disk.volume_offset);
    content.add(opt.label.data(), opt.label.size());
    content.add(&when, sizeof when);
    tree_hash(content, scan.root, opt.preserve_times);
    plan.disk.content_hash = content.h[0];
    for (size_t lane = 0; lane < 4; ++lane)
        for (int k = 0; k < 4; ++k)
            plan.disk.content_digest[lane * 4 + k] =
                static_cast<uint8_t>(content.h[lane] >> (8 * k));
    // The volume ID: as given; in a reproducible build (a fixed time, or the
    // sources' own times) from what the volume holds, so the same tree gives
    // the same ID and another tree another; otherwise from the clock, so that
    // two images never share one by accident.
    if (opt.volume_id)
        plan.volume_id = *opt.volume_id;
    else if (opt.timestamp || opt.preserve_times)
        plan.volume_id = volume_id_from_digest(
            (static_cast<uint64_t>(plan.disk.content_hash) << 32) | plan.g.cluster_count);
    else
        plan.volume_id = volume_id_from_clock();
    return exit_ok;
}

// ---- Phase 4: the work image ---------------------------------------------------

// The volume is built in a file of a fresh directory next to IMAGE
// (work_dir.h) and renamed onto IMAGE once it is complete, so a failed or
// interrupted build leaves IMAGE as it was.

// Where the work directory goes: next to IMAGE, under a name the library's
// path field can hold.
int choose_work_prefix(const build_options &opt, std::string &prefix) {
    prefix = work_prefix_for(opt.image);
    if (prefix.empty()) {
        complain("image path " + printable(opt.image) + " is too long: the image is built "
                 "next to it under a name of up to " + std::to_string(image_path_max) +
                 " bytes; give a shorter (relative) path");
        return exit_bad_image;
    }
    return exit_ok;
}

int make_work_image(const std::string &prefix, const build_options &opt, work_image &work) {
    std::string err;
    if (!make_work_dir(prefix, opt.image, [](const std::string &text) { warn(text); }, work, err)) {
        complain("cannot create image " + printable(opt.image) + ": " + err);
        return exit_bad_image;
    }
    return exit_ok;
}

// Removes the work image (or, with --keep-partial, moves it to IMAGE) and
// returns code after saying text.
int discard(const build_options &opt, const work_image &work, int code, const std::string &text) {
    complain(text);
    std::string err;
    if (opt.keep_partial && host::exists(work.path)) {
        if (host::rename_file(work.path, opt.image, err))
            complain("keeping the incomplete image " + printable(opt.image) + " (--keep-partial)");
        else
            complain("cannot keep the incomplete image as " + printable(opt.image) + ": " + err);
    }
    if (host::exists(work.path) && !host::remove_file(work.path, err))
        complain("cannot remove the incomplete image " + printable(work.path) + ": " + err);
    host::remove_file(work.lock, err);
    host::remove_dir(work.dir, err);
    return code;
}

part_info descriptor(const work_image &work, const request &req, const volume_plan &plan) {
    part_info part;
    std::memset(&part, 0, sizeof part);
    std::memcpy(part.szImgFile, work.lib_path.data(), work.lib_path.size());
    part.LAB_offset = static_cast<uint32_t>(plan.disk.volume_offset);
    part.LAB_setcnt = plan.g.total_sectors;
    part.clussz = plan.cluster_size;
    std::memcpy(part.valume, req.opt.label.data(), req.opt.label.size());
    part.fs_type = plan.g.fat32 ? 2 : 1;
    part.doformat = 1;
    return part;
}

// ---- Phase 5: populating the volume --------------------------------------------

// Formats the volume, fills it and writes its directories and FATs.
int populate(const request &req, const library &lib, tree_source &source, const scan_result &scan,
             const volume_plan &plan, const work_image &work) {
    const build_options &opt = req.opt;
    library_session session(lib, opt);
    const part_info part = descriptor(work, req, plan);
    quorvex_format_options format{};
    format.struct_size = sizeof format;
    format.hidden_sectors = req.scheme->hidden_sectors(plan.disk);
    // The planned type, always: a small FAT32 volume is not the formatter's
    // own choice for its size.
    format.fat_type = plan.g.fat32 ? QUORVEX_FAT32 : QUORVEX_FAT16;
    format.volume_id = plan.volume_id;

    progress_bar bar;
    bar.enabled = opt.progress && !opt.verbose;
    bar.total_bytes = scan.totals.bytes;
    bar.total_files = scan.totals.files;

    populator p(opt, lib, source, session.log, bar);
    p.vol = rules().init_ex(&part, &format);
    if (!p.vol)
        return discard(opt, work, exit_bad_image,
                       "the library could not create the volume in " + printable(opt.image) +
                           session.log.tail());
    p.add_children(scan.root, "/");
    bar.finish();
    const int32_t closed = lib.ops->fsys_exit(p.vol);
    if (!p.failure.empty()) return discard(opt, work, p.status, p.failure);
    if (closed != FSYS_OK)
        return discard(opt, work, exit_failed,
                       "writing the directories and the FAT into " + printable(opt.image) +
                           " failed (error " + std::to_string(closed) + ")" +
                           full_disk_hint(opt.image) + session.log.tail());
    return exit_ok;
}

// ---- Phase 6: the finished image -----------------------------------------------

// The disk's full length and its partition table.
int complete_disk(const request &req, const volume_plan &plan, const work_image &work) {
    const build_options &opt = req.opt;
    const uint64_t disk_end = req.scheme->disk_bytes(plan.disk);
    std::string err;
    if (host::file_length(work.path) < disk_end && !host::set_length(work.path, disk_end, err))
        return discard(opt, work, exit_bad_image, "cannot extend " + printable(opt.image) +
                                                      " to " + std::to_string(disk_end) +
                                                      " bytes: " + err);
    if (!req.scheme->write_table(work.path, plan.disk, err))
        return discard(opt, work, exit_bad_image, "cannot write the partition table into " +
                                                      printable(opt.image) + ": " + err);
    return exit_ok;
}

// The finished image in place.  An image there before is first moved aside
// into the work directory rather than renamed over: Linux file systems such
// as ext4 write a file renamed over another out in full (their guard for
// files replaced that way), which would cost a flush of the whole image.
// Should the new image fail to move into place, the earlier one goes back,
// so IMAGE is never lost.
int move_into_place(const request &req, const work_image &work) {
    const build_options &opt = req.opt;
    if (interrupted()) return discard(opt, work, interrupted_status(), interrupted_text());
    std::string err;
    // A replaced image keeps its mode, and its owner and group where the
    // user may set them.
    if (req.image_existed && !host::apply_meta(work.path, req.replaced_meta, err))
        return discard(opt, work, exit_bad_image,
                       "cannot give the new image the mode of " + printable(opt.image) + ": " + err);
    // --sync: on stable storage before it takes IMAGE's name.
    if (opt.sync && !host::sync_file(work.path, err))
        return discard(opt, work, exit_bad_image,
                       "cannot flush the image to the disk: " + err + full_disk_hint(opt.image));
    const std::string earlier = host::join(work.dir, "earlier");
    if (req.image_existed && !host::rename_file(opt.image, earlier, err))
        return discard(opt, work, exit_bad_image, "cannot replace " + printable(opt.image) + ": " + err);
    if (!host::rename_file(work.path, opt.image, err)) {
        std::string back_err;
        if (req.image_existed && !host::rename_file(earlier, opt.image, back_err))
            complain("cannot put the earlier image back as " + printable(opt.image) + ": " +
                     back_err + "; it is kept as " + printable(earlier));
        return discard(opt, work, exit_bad_image,
                       "cannot move the image into place as " + printable(opt.image) + ": " + err);
    }
    if (opt.sync) host::sync_dir_of(opt.image);
    if (req.image_existed) host::remove_file(earlier, err);
    host::remove_file(work.lock, err);
    host::remove_dir(work.dir, err);
    return exit_ok;
}

// The summary, from the tree's counts and the layout: lines, or with --json
// one object.
void summarize(const request &req, const scan_result &scan, const volume_plan &plan) {
    const build_options &opt = req.opt;
    const geometry &g = plan.g;
    const uint64_t used = plan.u.total();
    const uint64_t free_clusters = g.cluster_count > used ? g.cluster_count - used : 0;
    if (console().json) {
        build_report r;
        fill_report(r, opt.image, req.offset, g.total_sectors, g.cluster_bytes(),
                    scan.totals.dirs, scan.totals.files, scan.totals.bytes);
        r.size_chosen = !opt.size;
        r.fat32 = g.fat32;
        r.label = opt.label;
        r.clusters_total = g.cluster_count;
        r.clusters_used = used;
        r.partition_table = req.scheme->describe(plan.disk);
        host::write_out(report_json_text(r, QUORVEX_CLI_VERSION));
        return;
    }
    std::string label_text = opt.label.empty() ? "no label" : "label \"" + opt.label + "\"";
    say("Built " + printable(opt.image) + ": " + (g.fat32 ? "FAT32" : "FAT16") + " volume of " +
        human_bytes(static_cast<uint64_t>(g.total_sectors) * 512) + " (" +
        std::to_string(g.total_sectors) + " sectors) at offset " +
        std::to_string(plan.disk.volume_offset) +
        ", cluster size " + std::to_string(g.cluster_bytes()) + " bytes, " + label_text);
    say("  " + std::to_string(scan.totals.dirs) + " directories, " +
        std::to_string(scan.totals.files) + " files, " + std::to_string(scan.totals.bytes) +
        " bytes");
    say("  clusters: " + std::to_string(used) + " used, " + std::to_string(free_clusters) +
        " free, " + std::to_string(g.cluster_count) + " in all");
    if (const std::string lines = req.scheme->summary(plan.disk); !lines.empty())
        host::write_out(lines);
    if (opt.verbose) {
        const uint64_t first = first_data_byte(plan.disk.volume_offset, g);
        if (first % host_block == 0 && g.cluster_bytes() % host_block == 0)
            say("  data clusters: on 4 KiB boundaries of the image file (first at byte " +
                std::to_string(first) + "), as in-kernel copies and shared extents need");
        else
            say("  data clusters: not on 4 KiB boundaries of the image file (first at byte " +
                std::to_string(first) + ", clusters of " + std::to_string(g.cluster_bytes()) +
                " bytes): the file system cannot share extents with the sources");
    }
}

}  // namespace

std::string check_options(const build_options &opt) {
    if (std::string why = source_option_problem(opt); !why.empty()) return why;
    if (opt.size) {
        if (*opt.size == 0 || *opt.size % 512 != 0)
            return "--size must be a positive multiple of 512 bytes";
    }
    if (opt.cluster_size != 0) {
        // Cluster sizes the library takes as they are (it ignores larger
        // values and refuses what the boot-sector test rejects).
        quorvex_layout_info l{};
        l.struct_size = sizeof l;
        const int32_t status = rules().layout(1048576, opt.cluster_size, nullptr, &l);
        if (status == QUORVEX_LAYOUT_BAD_CLUSTER_SIZE || l.cluster_bytes != opt.cluster_size)
            return "--cluster-size must be a power of two from 512 to 32768 bytes";
    }
    // The command takes printable ASCII labels only (FAT's label field has no
    // agreed character set beyond it); within that, the library's own rules.
    if (opt.label.size() > 11) return "--label holds at most 11 bytes";
    for (unsigned char c : opt.label)
        if (c < 0x20 || c >= 0x7F) return "--label may hold printable ASCII characters only";
    uint8_t bad = 0;
    switch (rules().label_check(opt.label.c_str(), &bad)) {
    case 0:
        break;
    case 2:
        return "--label must not begin with a space";
    default:
        return std::string("--label must not contain '") + static_cast<char>(bad) + "'";
    }
    if (std::string why = partition_option_problem(opt); !why.empty()) return why;
    if (opt.offset) {
        if (*opt.offset >= four_gib)
            return "--offset must be below 4 GiB (the library takes a 32-bit byte offset)";
        if (const std::string why = make_partition_scheme(opt)->offset_problem(*opt.offset);
            !why.empty())
            return why;
    }
    if (opt.disk_size) {
        if (!opt.mbr && !opt.gpt)
            return "--disk-size is the size of a disk with a partition table (--mbr or --gpt)";
        if (opt.size) return "give either --disk-size (the whole disk) or --size (the volume)";
        if (*opt.disk_size == 0 || *opt.disk_size % 512 != 0)
            return "--disk-size must be a positive multiple of 512 bytes";
    }
    if (opt.active && !opt.mbr) return "--active marks a partition active: it needs --mbr";
    if (opt.fat_type != 0 && opt.fat_type != 16 && opt.fat_type != 32)
        return "--fat must be 16 or 32";
    return std::string();
}

int run_build(const build_options &opt, const library &lib) { return run_build(opt, lib, nullptr); }

int run_build(const build_options &given, const library &lib, const source_maker &make_source) {
    console().json = given.json;
    request req(given);
    if (const int status = check_request(req); status != exit_ok) return status;
    const build_options &opt = req.opt;

    const std::unique_ptr<tree_source> source = make_source ? make_source(req.scan) : open_source(opt, req.scan);
    scan_result scan;
    if (const int status = read_tree(*source, req.scan, !opt.label.empty(), scan);
        status != exit_ok)
        return status;
    if (const int status = prepare_source(*source, scan.root, "build"); status != exit_ok)
        return status;

    volume_plan plan;
    if (const int status = plan_layout(req, *source, scan, plan); status != exit_ok) return status;

    std::string work_prefix;
    if (const int status = choose_work_prefix(opt, work_prefix); status != exit_ok) return status;
    if (req.image_existed) {
        bool ignored;
        std::string err;
        if (!host::probe_writable(opt.image, ignored, err)) {
            complain("cannot create image " + printable(opt.image) + ": " + err);
            return exit_bad_image;
        }
    }
    const stop_signals_guard signals;
    work_image work;
    if (const int status = make_work_image(work_prefix, opt, work); status != exit_ok)
        return status;
    if (!opt.size)
        say("Volume size: " + human_bytes(static_cast<uint64_t>(plan.g.total_sectors) * 512) +
            " (" + std::to_string(plan.g.total_sectors) + " sectors of 512 bytes), chosen to fit "
            "the tree");
    if (!lib.ops || !lib.ops->fsys_init || !lib.ops->fsys_mkdir || !lib.ops->fsys_open ||
        !lib.ops->fsys_write || !lib.ops->fsys_close || !lib.ops->fsys_exit)
        return discard(opt, work, exit_failed, "the library's operation table is incomplete");
    if ((opt.timestamp || opt.preserve_times || opt.utc) && !lib.clock_fixed)
        return discard(opt, work, exit_failed, "this library cannot stamp entries with a fixed time");

    if (const int status = populate(req, lib, *source, scan, plan, work); status != exit_ok)
        return status;
    if (const int status = complete_disk(req, plan, work); status != exit_ok) return status;
    if (const int status = move_into_place(req, work); status != exit_ok) return status;
    summarize(req, scan, plan);
    return exit_ok;
}

}  // namespace qcli
