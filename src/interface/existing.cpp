// Native exports for hosts that add to existing images: the size of the
// volume found at an offset, what a path on a mounted volume names, how many
// clusters are free, the undo record and the release without writing.  They sit beside the operation table, which stays as
// it is.
#include <cstring>

#include "common/volume.h"
#include "device/device.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "format/boot.h"
#include "interface/slots.h"
#include "platform/platform.h"

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_volume_sectors(const char *image, uint32_t offset,
                                                              uint32_t *sectors) {
    if (!image || !sectors) return FSYS_ERR_HANDLE;
    part_info part;
    std::memset(&part, 0, sizeof part);
    const void *nul = std::memchr(image, 0, sizeof part.szImgFile);
    if (!nul) return FSYS_ERR_NAME;
    std::memcpy(part.szImgFile, image, static_cast<size_t>(static_cast<const char *>(nul) - image));
    part.LAB_offset = offset;
    part.doformat = 0;  // opened as it is: never created or truncated

    part_dev dev;
    std::memset(&dev, 0, sizeof dev);
    fsys_volume v;
    std::memset(&v, 0, sizeof v);
    v.dev = &dev;
    if (part_open(&dev, &part) != FSYS_OK) return FSYS_ERR_IO;
    dev.offset = offset;
    v.total_sectors = 1;
    uint8_t sector[SECTOR_SIZE];
    int r = FSYS_OK;
    if (part_mutilsectread(&v, 0, 1, sector) != 1)
        r = FSYS_ERR_IO;
    else if (!boot_parse(sector, &v))
        r = FSYS_ERR_BADFS;
    else
        *sectors = v.total_sectors;
    part_close(&dev);
    return r;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_entry_kind(fsys_volume *volume, const char *path) {
    if (!volume || !volume->root || !volume->root->node) return -FSYS_ERR_HANDLE;
    if (!path) return -FSYS_ERR_NAME;
    int kind = 0;
    int r = dir_lookup(volume, path, &kind);
    return r == FSYS_OK ? kind : -r;
}

extern "C" QVX_EXPORT uint32_t QVX_CALL quorvex_free_clusters(fsys_volume *volume,
                                                              uint32_t *cluster_bytes) {
    if (!volume || !volume->fat || !volume->fat->table) return 0;
    if (cluster_bytes) *cluster_bytes = volume_cluster_bytes(volume);
    // The clusters an allocation may take: free entries below cluster_count.
    uint32_t free_count = 0;
    for (uint32_t c = 2; c < volume->cluster_count; ++c)
        if (fat_get(volume, c) == 0) ++free_count;
    return free_count;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_keep_undo(fsys_volume *volume, const char *journal) {
    if (!volume || !volume->dev || !journal) return FSYS_ERR_HANDLE;
    if (!volume->existing) {
        plat_log("a volume formatted by this library keeps no undo record!\n");
        return FSYS_ERR_HANDLE;
    }
    return part_keep_undo(volume->dev, journal);
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_discard(fsys_volume *volume) {
    if (!volume) return FSYS_ERR_HANDLE;
    return fsys_discard(volume);
}
