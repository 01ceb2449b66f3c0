// `quorvex add`: a directory tree into the FAT volume an existing image
// already holds.  The library opens the image as it is (doformat 0); every
// check that can refuse the addition (the tree, names that exist, the room)
// runs before anything is written, so a refusal leaves IMAGE byte for byte as
// it was.
#include "add_command.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/layout.h"
#include "console.h"
#include "common/le.h"
#include "geometry.h"
#include "host_fs.h"
#include "source_tree.h"
#include "text.h"

namespace qcli {

namespace {

constexpr size_t add_chunk = 1 << 20;

// ---- Finding the volume ------------------------------------------------------------

struct found_volume {
    uint64_t offset = 0;
    uint32_t sectors = 0;
    std::string where;  // for the summary: "offset N", "MBR partition 1", ...
};

bool read_sector(const std::string &image, uint64_t lba, uint8_t *out) {
    host::reader in;
    host::node_info info;
    std::string err;
    if (!in.open(image, info, err)) return false;
    // The reader reads from the start: skip to the sector.
    std::vector<uint8_t> skip(SECTOR_SIZE);
    for (uint64_t i = 0; i < lba; ++i)
        if (in.read(skip.data(), SECTOR_SIZE, err) != SECTOR_SIZE) return false;
    return in.read(out, SECTOR_SIZE, err) == SECTOR_SIZE;
}

// The partitions of an MBR or GPT disk, in table order: (first byte, what).
std::vector<std::pair<uint64_t, std::string>> partitions(const std::string &image) {
    std::vector<std::pair<uint64_t, std::string>> out;
    uint8_t mbr_sector[SECTOR_SIZE];
    if (!read_sector(image, 0, mbr_sector)) return out;
    if (mbr_sector[mbr::SIGNATURE] != BOOT_SIGNATURE_0 || mbr_sector[mbr::SIGNATURE + 1] != BOOT_SIGNATURE_1)
        return out;
    bool protective = false;
    for (uint32_t i = 0; i < mbr::ENTRY_COUNT; ++i) {
        const uint8_t *e = mbr_sector + mbr::PARTITION_TABLE + i * mbr::ENTRY_SIZE;
        if (e[mbr::TYPE] == 0xEE) protective = true;
    }
    if (!protective) {
        for (uint32_t i = 0; i < mbr::ENTRY_COUNT; ++i) {
            const uint8_t *e = mbr_sector + mbr::PARTITION_TABLE + i * mbr::ENTRY_SIZE;
            if (e[mbr::TYPE] == 0 || ld32(e + mbr::SECTOR_COUNT) == 0) continue;
            out.emplace_back(uint64_t(ld32(e + mbr::LBA_FIRST)) * SECTOR_SIZE,
                             "MBR partition " + std::to_string(i + 1));
        }
        return out;
    }
    uint8_t header[SECTOR_SIZE];
    if (!read_sector(image, 1, header) || std::memcmp(header, "EFI PART", 8) != 0) return out;
    const uint64_t entries_lba = ld32(header + gpt_header::ENTRIES_LBA) |
                                 (uint64_t(ld32(header + gpt_header::ENTRIES_LBA + 4)) << 32);
    const uint32_t count = std::min<uint32_t>(ld32(header + gpt_header::ENTRY_COUNT), 128);
    const uint32_t size = ld32(header + gpt_header::ENTRY_SIZE);
    if (size < gpt_entry::SIZE || size > SECTOR_SIZE || SECTOR_SIZE % size != 0) return out;
    uint8_t sector[SECTOR_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t byte = uint64_t(i) * size;
        if (byte % SECTOR_SIZE == 0 && !read_sector(image, entries_lba + byte / SECTOR_SIZE, sector))
            break;
        const uint8_t *e = sector + byte % SECTOR_SIZE;
        static const uint8_t unused[16] = {};
        if (std::memcmp(e + gpt_entry::TYPE_GUID, unused, 16) == 0) continue;
        const uint64_t first = ld32(e + gpt_entry::FIRST_LBA) |
                               (uint64_t(ld32(e + gpt_entry::FIRST_LBA + 4)) << 32);
        out.emplace_back(first * SECTOR_SIZE, "GPT partition " + std::to_string(i + 1));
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
        if (why.empty()) why = "no FAT16 or FAT32 volume starts at offset " + std::to_string(*opt.offset);
        return false;
    }
    const auto parts = partitions(opt.image);
    if (opt.partition) {
        if (*opt.partition < 1 || *opt.partition > parts.size()) {
            why = "the image has " + std::to_string(parts.size()) + " partition" +
                  (parts.size() == 1 ? "" : "s") + ", not a partition " + std::to_string(*opt.partition);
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

std::string vol_child(const std::string &parent, const std::string &name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// ---- What exists, what it needs ----------------------------------------------------

struct plan {
    std::vector<std::string> clashes;  // volume paths that exist (or clash in kind)
    std::vector<std::string> to_make;  // components of --to that do not exist yet
    uint64_t clusters = 0;             // at most this many clusters are taken
    uint64_t skipped = 0;
};

void plan_dir(const library &lib, fsys_volume *vol, const src_entry &dir, const std::string &path,
              bool exists, uint32_t cluster_bytes, plan &p, bool skip_existing) {
    uint64_t slots = 0;
    for (const src_entry &child : dir.children) {
        const std::string cp = vol_child(path, child.name);
        const int32_t kind = exists ? lib.entry_kind(vol, cp.c_str()) : 0;
        if (kind < 0) {
            p.clashes.push_back(cp + " (a damaged directory on the way)");
            continue;
        }
        if (child.is_dir && kind == 2) {
            plan_dir(lib, vol, child, cp, true, cluster_bytes, p, skip_existing);
            continue;
        }
        if (kind != 0) {
            if (skip_existing) {
                ++p.skipped;
            } else {
                p.clashes.push_back(cp);
            }
            continue;
        }
        slots += 21;  // the most an entry set takes
        if (child.is_dir) {
            p.clusters += 1;
            plan_dir(lib, vol, child, cp, false, cluster_bytes, p, skip_existing);
        } else {
            p.clusters += (child.size + cluster_bytes - 1) / cluster_bytes;
        }
    }
    // The directory may grow by this much.
    p.clusters += (slots * SLOT_SIZE + cluster_bytes - 1) / cluster_bytes;
}

// ---- Writing ------------------------------------------------------------------------

struct adder {
    adder(const add_options &o, const library &l, log_keeper &k, progress_bar &b)
        : opt(o), lib(l), log(k), bar(b) {}
    const add_options &opt;
    const library &lib;
    log_keeper &log;
    progress_bar &bar;
    fsys_volume *vol = nullptr;
    std::unique_ptr<char[]> buf{new char[add_chunk]};
    std::string failure;
    int status = exit_ok;
    uint64_t dirs = 0, files = 0, bytes = 0;

    void fail(int code, const std::string &text) {
        if (failure.empty()) {
            failure = text;
            status = code;
        }
    }

    void stamp(const src_entry &e) {
        if (!opt.preserve_times || !lib.clock_fixed) return;
        int64_t t = e.mtime;
        if (opt.timestamp && *opt.timestamp < t) t = *opt.timestamp;
        lib.clock_fixed(t);
    }

    bool copy_file(const src_entry &e, const std::string &path) {
        stamp(e);
        fsys_file *f = lib.ops->fsys_open(vol, path.c_str());
        if (!f) {
            fail(exit_failed, "cannot create file " + printable(path) + " on the volume" + log.tail());
            return false;
        }
        bool ok = true;
        host::reader in;
        host::node_info opened;
        std::string err;
        if (e.size > 0 && !in.open(e.host_path, opened, err)) {
            fail(exit_bad_source, "cannot read " + printable(e.host_path) + ": " + err);
            ok = false;
        } else if (e.size > 0 && (opened.dev != e.dev || opened.ino != e.ino || opened.size != e.size)) {
            fail(exit_bad_source, printable(e.host_path) + " was replaced or changed size after the "
                                  "tree was read");
            ok = false;
        }
        uint64_t done = 0;
        while (ok && done < e.size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(add_chunk, e.size - done));
            const int64_t got = in.read(buf.get(), want, err);
            if (got <= 0) {
                fail(exit_bad_source, printable(e.host_path) + (got < 0 ? ": " + err : " shrank while it was read"));
                ok = false;
                break;
            }
            const auto n = static_cast<uint32_t>(got);
            if (lib.ops->fsys_write(buf.get(), 1, n, f) != n) {
                fail(exit_failed, "writing " + printable(path) + " failed" + log.tail());
                ok = false;
                break;
            }
            done += n;
            bar.bytes += n;
            bar.update();
        }
        lib.ops->fsys_close(f);
        if (ok) {
            ++files;
            bytes += e.size;
            ++bar.files;
            bar.update();
        }
        return ok;
    }

    bool add_children(const src_entry &dir, const std::string &path, bool exists) {
        for (const src_entry &child : dir.children) {
            const std::string cp = vol_child(path, child.name);
            const int32_t kind = exists ? lib.entry_kind(vol, cp.c_str()) : 0;
            if (child.is_dir && kind == 2) {
                if (!add_children(child, cp, true)) return false;
                continue;
            }
            if (kind != 0) continue;  // exists: skipped (--skip-existing)
            if (child.is_dir) {
                stamp(child);
                const int32_t r = lib.ops->fsys_mkdir(vol, cp.c_str());
                if (r != FSYS_OK) {
                    fail(exit_failed, "cannot create directory " + printable(cp) + " on the volume (error " +
                                          std::to_string(r) + ")" + log.tail());
                    return false;
                }
                ++dirs;
                if (!add_children(child, cp, false)) return false;
            } else if (!copy_file(child, cp)) {
                return false;
            }
        }
        return true;
    }
};

// --to as a clean volume path: "/" or "/a/b".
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

}  // namespace

int run_add(const add_options &opt, const library &lib) {
    if (!lib.volume_sectors || !lib.entry_kind || !lib.free_clusters || !lib.discard) {
        complain("this library cannot add to existing images");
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
    const std::string target = clean_target(opt.to);
    if (target.find("/./") != std::string::npos || target.find("/../") != std::string::npos ||
        (target + "/").find("/./") != std::string::npos || (target + "/").find("/../") != std::string::npos) {
        complain("--to " + printable(opt.to) + " holds a \".\" or \"..\" component");
        return exit_usage;
    }

    // 1. The tree, checked whole.
    scan_options sopt;
    sopt.follow_links = opt.follow_links;
    sopt.skip_dev = img.dev;
    sopt.skip_ino = img.ino;
    scan_result scan = scan_tree(opt.source, sopt);
    if (const int scan_status = report_issues(scan); scan_status != exit_ok) return scan_status;

    // 2. The volume.
    found_volume where;
    std::string why;
    if (!find_volume(opt, lib, where, why)) {
        complain("cannot add to " + printable(opt.image) + ": " + why);
        return exit_bad_image;
    }
    log_keeper log;
    log.verbose = opt.verbose;
    if (lib.set_log_sink) lib.set_log_sink(&log_keeper::sink, &log);
    struct sink_reset {
        const library &l;
        ~sink_reset() {
            if (l.set_log_sink) l.set_log_sink(nullptr, nullptr);
            if (l.clock_local) l.clock_local();
        }
    } reset{lib};
    if (opt.timestamp && lib.clock_fixed)
        lib.clock_fixed(*opt.timestamp);
    else if (lib.clock_local)
        lib.clock_local();

    part_info part;
    std::memset(&part, 0, sizeof part);
    if (opt.image.size() >= sizeof part.szImgFile) {
        complain("image path " + printable(opt.image) + " is too long for the library (at most 259 bytes)");
        return exit_bad_image;
    }
    std::memcpy(part.szImgFile, opt.image.data(), opt.image.size());
    part.LAB_offset = static_cast<uint32_t>(where.offset);
    part.LAB_setcnt = where.sectors;
    part.doformat = 0;
    progress_bar bar;
    bar.enabled = opt.progress && !opt.verbose;
    bar.total_bytes = scan.totals.bytes;
    bar.total_files = scan.totals.files;
    adder a(opt, lib, log, bar);
    a.vol = lib.ops->fsys_init(&part);
    if (!a.vol) {
        complain("the library refused the volume at " + where.where + " of " + printable(opt.image) + log.tail());
        return exit_bad_image;
    }

    // 3. What exists, and the room: refusals here write nothing.
    uint32_t cluster_bytes = 0;
    const uint32_t free_clusters = lib.free_clusters(a.vol, &cluster_bytes);
    plan p;
    std::string walked;
    bool target_exists = true;
    size_t from = 1;
    while (from < target.size()) {
        size_t end = target.find('/', from);
        if (end == std::string::npos) end = target.size();
        walked += "/" + target.substr(from, end - from);
        const int32_t kind = target_exists ? lib.entry_kind(a.vol, walked.c_str()) : 0;
        if (kind == 1 || kind < 0) {
            lib.discard(a.vol);
            complain("cannot add under " + printable(target) + ": " + printable(walked) +
                     (kind == 1 ? " is a file" : " is a damaged directory") + log.tail());
            return exit_bad_entry;
        }
        if (kind == 0) {
            target_exists = false;
            p.to_make.push_back(walked);
            p.clusters += 2;
        }
        from = end + 1;
    }
    plan_dir(lib, a.vol, scan.root, target, target_exists, cluster_bytes, p, opt.skip_existing);
    if (!p.clashes.empty()) {
        lib.discard(a.vol);
        for (const std::string &c : p.clashes) complain(printable(opt.image) + " already holds " + printable(c));
        complain(std::to_string(p.clashes.size()) + " name" + (p.clashes.size() == 1 ? "" : "s") +
                 " of the tree exist in the volume; nothing was written (--skip-existing leaves them as they are)");
        return exit_bad_entry;
    }
    if (p.clusters > free_clusters) {
        lib.discard(a.vol);
        complain("the tree in " + printable(opt.source) + " may need up to " + std::to_string(p.clusters) +
                 " clusters of " + std::to_string(cluster_bytes) + " bytes, but the volume has " +
                 std::to_string(free_clusters) + " free; nothing was written");
        return exit_no_room;
    }

    // 4. The additions.  Until fsys_exit only free clusters receive data.
    for (const std::string &d : p.to_make) {
        const int32_t r = lib.ops->fsys_mkdir(a.vol, d.c_str());
        if (r != FSYS_OK) {
            a.fail(exit_failed, "cannot create directory " + printable(d) + " on the volume (error " +
                                    std::to_string(r) + ")" + log.tail());
            break;
        }
        ++a.dirs;
    }
    if (a.failure.empty()) a.add_children(scan.root, target, target_exists);
    bar.finish();
    if (!a.failure.empty()) {
        // Released without writing: the volume's directories and FATs stay as
        // they were; only clusters that were free received data.
        lib.discard(a.vol);
        complain(a.failure);
        complain("nothing was added: the volume's entries and FATs are as they were");
        return a.status;
    }
    const int32_t closed = lib.ops->fsys_exit(a.vol);
    if (closed != FSYS_OK) {
        complain("writing the directories and the FAT into " + printable(opt.image) + " failed (error " +
                 std::to_string(closed) + ")" + log.tail() +
                 "; the files that were there are intact, the new ones may be incomplete (fsck.fat reports them)");
        return exit_failed;
    }
    say("Added to " + printable(opt.image) + " (" + where.where + ", " + std::to_string(where.sectors) +
        " sectors) under " + printable(target) + ": " + std::to_string(a.dirs) + " directories, " +
        std::to_string(a.files) + " files, " + std::to_string(a.bytes) + " bytes" +
        (p.skipped ? ", " + std::to_string(p.skipped) + " existing entries left as they are" : ""));
    return exit_ok;
}

}  // namespace qcli
