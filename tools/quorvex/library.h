// How the command reaches the library: the operation table and the native
// extras, gathered in one record so that the build code does not care whether
// they came from a linked libquorvex.so or from quorvex.dll loaded at run time.
#pragma once

#include <string>

#include "quorvex.h"

namespace qcli {

// The library's volume rules: the command asks these for every rule of the
// volume (layout, names, aliases, directory slots, labels, UTF-8) instead of
// keeping a copy of its own.
struct volume_rules {
    fsys_volume *(QVX_CALL *init_ex)(const part_info *, const quorvex_format_options *) = nullptr;
    int32_t(QVX_CALL *layout)(uint32_t, uint32_t, const quorvex_format_options *,
                              quorvex_layout_info *) = nullptr;
    int32_t(QVX_CALL *name_check)(const char *, quorvex_name_info *) = nullptr;
    int32_t(QVX_CALL *dir_names)(const char *const *, uint32_t, quorvex_name_info *) = nullptr;
    int32_t(QVX_CALL *dir_usage_of)(const quorvex_layout_info *, uint32_t, const uint32_t *,
                                    uint32_t, quorvex_dir_usage *) = nullptr;
    int32_t(QVX_CALL *label_check)(const char *, uint8_t *) = nullptr;
    int32_t(QVX_CALL *utf8_decode)(const char *, uint32_t, uint32_t *) = nullptr;

    bool complete() const {
        return init_ex && layout && name_check && dir_names && dir_usage_of && label_check &&
               utf8_decode;
    }
};

struct library {
    fsys_ops *ops = nullptr;
    void(QVX_CALL *set_log_sink)(quorvex_log_fn, void *) = nullptr;
    void(QVX_CALL *clock_fixed)(int64_t) = nullptr;
    void(QVX_CALL *clock_local)(void) = nullptr;
    const char *(QVX_CALL *version)(void) = nullptr;
    // Appends from a file descriptor by position, in the kernel
    // (quorvex_write_fd_at); null where the host has none (Windows: the
    // command keeps fsys_write).
    uint32_t(QVX_CALL *write_fd_at)(fsys_file *, int, uint64_t, uint64_t, uint32_t) = nullptr;
    // Adding to existing images (quorvex add).
    int32_t(QVX_CALL *volume_sectors)(const char *, uint32_t, uint32_t *) = nullptr;
    int32_t(QVX_CALL *entry_kind)(fsys_volume *, const char *) = nullptr;
    uint32_t(QVX_CALL *free_clusters)(fsys_volume *, uint32_t *) = nullptr;
    int32_t(QVX_CALL *discard)(fsys_volume *) = nullptr;
    // The undo record of an addition (quorvex_keep_undo); null in a library
    // older than it.
    int32_t(QVX_CALL *keep_undo)(fsys_volume *, const char *) = nullptr;
};

// Fills lib, and the rules.  Returns an empty text on success, otherwise
// what went wrong (for instance that quorvex.dll was not found next to the
// program, or is too old for this command).
std::string load_library(library &lib);

// The rules of the library the command runs with.  With a linked library
// they are there from the start; with quorvex.dll once load_library found
// them.
const volume_rules &rules();

}  // namespace qcli
