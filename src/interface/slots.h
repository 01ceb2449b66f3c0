// The six live slots of the operation table (src/interface/slots.cpp) and the
// mount and unmount sequences they run (src/interface/mount.cpp).  The whole
// contract with the host is here and in include/quorvex.h.
#pragma once

#include <cstdint>

#include "common/volume.h"
#include "quorvex.h"

// Slots of the operation table (cdecl on 32-bit Windows).
extern "C" {
int32_t QVX_CALL fsys_mkdir(fsys_volume *volume, const char *path);
fsys_file *QVX_CALL fsys_open(fsys_volume *volume, const char *path);
int32_t QVX_CALL fsys_close(fsys_file *file);
uint32_t QVX_CALL fsys_write(const void *data, uint32_t size, uint32_t count, fsys_file *file);
fsys_volume *QVX_CALL fsys_init(const part_info *part);
int32_t QVX_CALL fsys_exit(fsys_volume *volume);
}

int fsys_mount(fsys_volume *volume, const part_info *part);

// fsys_mount and fsys_init with format settings beyond part_info (all zero:
// what fsys_mount and fsys_init do); quorvex_init_ex runs fsys_init_with.
struct format_settings;
int fsys_mount_with(fsys_volume *volume, const part_info *part, const format_settings &settings);
fsys_volume *fsys_init_with(const part_info *part, const format_settings &settings);
int fsys_unmount(fsys_volume *volume);
// Releases a mounted volume without writing anything (quorvex_discard); with
// an undo record, first puts back every sector written since it began.
int fsys_discard(fsys_volume *volume);
