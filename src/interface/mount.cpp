// The volume lifecycle: the mount sequence that fsys_init runs on a fresh
// context, and the unmount sequence of fsys_exit.
#include <cstring>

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
    if (v->fat && v->fat->table) {
        plat_free(v->fat->table);
        v->fat->table = nullptr;
    }
    if (v->dev) part_close(v->dev);
    plat_free(v->fat);
    plat_free(v->dev);
    plat_free(v->charset);
    plat_free(v->root);
    v->fat = nullptr;
    v->dev = nullptr;
    v->charset = nullptr;
    v->root = nullptr;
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

    auto *sector = static_cast<uint8_t *>(plat_malloc(SECTOR_SIZE));
    if (!sector) return FSYS_ERR_NOMEM;
    if (part_mutilsectread(v, 0, 1, sector) != 1) {
        plat_free(sector);
        return FSYS_ERR_IO;
    }
    if (!boot_parse(sector, v)) {
        plat_log("part is invalid type filesystem!\n");
        plat_free(sector);
        return FSYS_ERR_BADFS;
    }
    const uint8_t media = sector[bs::MEDIA];
    plat_free(sector);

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
    r |= charset_init(v->charset);
    if (r != FSYS_OK) return r;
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

int fsys_unmount(fsys_volume *v) {
    int r = dir_root_release(v);
    r |= fat_flush(v);
    if (v->charset) std::memset(v->charset, 0, sizeof(charset_ops));
    r |= part_close(v->dev);
    plat_free(v->fat);
    plat_free(v->dev);
    plat_free(v->charset);
    plat_free(v->root);
    std::memset(v, 0, sizeof *v);
    plat_free(v);
    return r;
}
