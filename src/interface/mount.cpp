// The volume lifecycle: the mount sequence that fsys_init runs on a fresh
// context, and the unmount sequence of fsys_exit.
#include <cstring>

#include "common/le.h"
#include "common/types.h"
#include "device/device.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "format/boot.h"
#include "format/format.h"
#include "interface/slots.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// Releases whatever a failed mount acquired, writing nothing more.
void release_components(fsys_volume *v) {
    fat_existing_free(v);
    if (v->fat && v->fat->table) {
        plat_free(v->fat->table);
        v->fat->table = nullptr;
    }
    if (v->dev) part_close(v->dev);
    plat_free(v->fat);
    plat_free(v->dev);
    plat_free(v->charset);
    plat_free(v->root);
    plat_free_pages(v->tail_buffer);
    v->tail_buffer = nullptr;
    v->fat = nullptr;
    v->dev = nullptr;
    v->charset = nullptr;
    v->root = nullptr;
}

// Reads sector 0 and derives the geometry.  A volume found in an existing
// image must also pass the checks for what can be extended safely; each
// refusal is one line, and nothing has been written.
int read_boot_sector(fsys_volume *v, const part_info *part, uint8_t *sector) {
    if (part_mutilsectread(v, 0, 1, sector) != 1) {
        uint64_t image_bytes = part_image_size(v->dev);
        if (v->existing && image_bytes < static_cast<uint64_t>(part->LAB_offset) + SECTOR_SIZE)
            plat_log("the image file holds no volume at byte %u: it is only %llu bytes long!\n",
                     part->LAB_offset, static_cast<unsigned long long>(image_bytes));
        return FSYS_ERR_IO;
    }
    if (v->existing && ld16(sector + bs::SIGNATURE) == 0xAA55 &&
        ld16(sector + bs::BYTES_PER_SEC) != SECTOR_SIZE) {
        plat_log("a volume of %u-byte sectors cannot be extended, only one of 512-byte sectors!\n",
                 static_cast<unsigned>(ld16(sector + bs::BYTES_PER_SEC)));
        return FSYS_ERR_BADFS;
    }
    if (!boot_parse(sector, v)) {
        plat_log("part is invalid type filesystem!\n");
        return FSYS_ERR_BADFS;
    }
    if (!v->existing) return FSYS_OK;
    return boot_check_existing(sector, v, part->LAB_setcnt, part->LAB_offset,
                               part_image_size(v->dev));
}

int mount_steps(fsys_volume *v, const part_info *part, const format_settings &settings) {
    v->dev = static_cast<part_dev *>(plat_calloc(1, sizeof(part_dev)));
    if (!v->dev) return FSYS_ERR_NOMEM;

    int r = part_open(v->dev, part);
    if (r != FSYS_OK) {
        plat_log("part init failed!\n");
        return r;
    }
    v->dev->offset = part->LAB_offset;
    v->total_sectors = part->LAB_setcnt;

    const bool formatted = part->doformat != 0;
    if (formatted && format_volume_with(v, part, settings) < 0) return FSYS_ERR_INIT;
    // A volume just formatted into an empty image holds nothing in its FATs
    // beyond their first sector: the table is built rather than read back.
    const bool fresh = formatted && v->dev->created_empty;
    v->existing = formatted ? 0u : 1u;

    auto *sector = static_cast<uint8_t *>(plat_malloc(SECTOR_SIZE));
    if (!sector) return FSYS_ERR_NOMEM;
    r = read_boot_sector(v, part, sector);
    const uint8_t media = sector[bs::MEDIA];
    plat_free(sector);
    if (r != FSYS_OK) return r;

    v->fat = static_cast<fat_cache *>(plat_calloc(1, sizeof(fat_cache)));
    v->charset = static_cast<charset_ops *>(plat_calloc(1, sizeof(charset_ops)));
    v->root = static_cast<dir_root *>(plat_calloc(1, sizeof(dir_root)));
    if (!v->fat || !v->charset || !v->root) return FSYS_ERR_NOMEM;

    if (fresh) {
        uint8_t fat_head[SECTOR_SIZE];
        format_fat_first_sector(fat_head, media, v->fat_type == FAT_TYPE_32);
        r = fat_build_fresh(v, fat_head);
    } else {
        r = fat_load(v);
    }
    if (r == FSYS_ERR_BADFS && v->existing)
        plat_log("the FAT of %u sectors is too short for the volume's %u clusters!\n", v->fat_sectors,
                 v->cluster_count);
    r |= charset_init(v->charset);
    if (r != FSYS_OK) return r;
    if (v->existing) {
        r = fat_existing_load(v);
        if (r != FSYS_OK) return r;
    }
    return dir_root_load(v);
}

}  // namespace

int fsys_mount(fsys_volume *v, const part_info *part) {
    return fsys_mount_with(v, part, format_settings{});
}

int fsys_mount_with(fsys_volume *v, const part_info *part, const format_settings &settings) {
    int r = mount_steps(v, part, settings);
    if (r != FSYS_OK) release_components(v);
    return r;
}

namespace {

// The unmount's writes on a volume found in an existing image, ordered so
// that stopping after any one of them loses no old file: directory clusters
// no old entry reaches yet, then the changed old directory sectors, then the
// FATs and the FSInfo sector.  Each sector written holds its old content plus
// the additions.  When a new cluster could not be written, nothing old is
// written at all and the image keeps its old directories and FAT.
int release_existing(fsys_volume *v) {
    bool new_failed = false;
    int r = dir_existing_release(v, &new_failed);
    if (!new_failed) {
        r |= fat_flush(v);
        return r;
    }
    plat_log("the new directories could not be written: the volume is left as it was!\n");
    if (v->fat && v->fat->table) {
        plat_free(v->fat->table);
        v->fat->table = nullptr;
        v->fat->get_entry = nullptr;
        v->fat->set_entry = nullptr;
    }
    return r;
}

}  // namespace

int fsys_unmount(fsys_volume *v) {
    int r = FSYS_OK;
    if (v->existing) {
        r = release_existing(v);
    } else {
        r = dir_root_release(v);
        r |= fat_flush(v);
    }
    fat_existing_free(v);
    if (v->charset) std::memset(v->charset, 0, sizeof(charset_ops));
    // A failed exit on a volume with an undo record puts the image back.
    r |= r == FSYS_OK ? part_close(v->dev) : part_close_restoring(v->dev);
    plat_free(v->fat);
    plat_free(v->dev);
    plat_free(v->charset);
    plat_free(v->root);
    plat_free_pages(v->tail_buffer);
    std::memset(v, 0, sizeof *v);
    plat_free(v);
    return r;
}

int fsys_discard(fsys_volume *v) {
    dir_tree_discard(v);
    // With an undo record, the sectors written since it began are put back.
    const int r = part_keeps_undo(v->dev) ? part_close_restoring(v->dev) : FSYS_OK;
    release_components(v);  // the FAT table unwritten, the image closed
    std::memset(v, 0, sizeof *v);
    plat_free(v);
    return r;
}
