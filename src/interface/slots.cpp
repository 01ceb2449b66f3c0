// The six live slots of the operation table.  Each checks its arguments,
// logs its own lines and hands the work to one subsystem function: entry
// creation (dir_create_entry_in), appending to a file (file_append), the mount
// and the unmount sequences.  With include/quorvex.h this file is the whole
// contract with the host.
#include <cstdint>
#include <cstring>

#include "common/volume.h"
#include "dir/dir.h"
#include "dir/dir_create.h"
#include "file/file.h"
#include "format/format.h"
#include "interface/slots.h"
#include "platform/platform.h"

namespace {

// The checks both creating slots make before walking the path.
bool creation_args_ok(const fsys_volume *v, const char *path, int *result) {
    if (!v) {
        plat_log("fs handle is invalide!\n");
        *result = FSYS_ERR_HANDLE;
        return false;
    }
    if (!path) {
        plat_log("path is NULL!\n");
        *result = FSYS_ERR_NAME;
        return false;
    }
    return true;
}

}  // namespace

extern "C" int32_t QVX_CALL fsys_mkdir(fsys_volume *v, const char *path) {
    int result = FSYS_OK;
    if (!creation_args_ok(v, path, &result)) return result;
    dirent_pos pos{};
    return dir_create_entry_in(v, &pos, path, 1, nullptr);
}

extern "C" fsys_file *QVX_CALL fsys_open(fsys_volume *v, const char *path) {
    int result = FSYS_OK;
    if (!creation_args_ok(v, path, &result)) return nullptr;
    dirent_pos pos{};
    dir_node *parent = nullptr;
    if (dir_create_entry_in(v, &pos, path, 0, &parent) != FSYS_OK) return nullptr;
    auto *f = static_cast<fsys_file *>(plat_calloc(1, sizeof(fsys_file)));
    if (!f) {
        plat_log("open file failed!,there is no more memry!!\n");
        return nullptr;
    }
    f->volume = pos.volume;
    f->short_entry = pos.short_entry;
    f->first_slot = pos.first_slot;
    f->slot_count = pos.slot_count;
    f->attr = pos.attr;
    f->parent_cluster = pos.parent_cluster;
    f->parent = parent;
    f->entry_offset = static_cast<uint32_t>(pos.short_entry - parent->data->buf);
    return f;
}

extern "C" int32_t QVX_CALL fsys_close(fsys_file *file) {
    // The file's size and first cluster already stand in its entry; closing
    // only releases the handle.
    plat_free(file);
    return 0;
}

extern "C" uint32_t QVX_CALL fsys_write(const void *data, uint32_t item_size, uint32_t item_count,
                                        fsys_file *f) {
    if (!f) {
        plat_log("write file failed! file handle is NULL!!\n");
        return 0;
    }
    const uint64_t bytes = static_cast<uint64_t>(item_size) * item_count;
    if (bytes > FILE_MAX_SIZE || f->size + bytes > FILE_MAX_SIZE) {
        plat_log(
            "write file failed! %u items of %u bytes would take the file past 4 GiB - 1 bytes!!\n",
            item_count, item_size);
        return 0;
    }
    // A call that moves nothing changes nothing: no first cluster for an
    // empty file, no rewrite of the last cluster.
    if (bytes == 0) return 0;
    if (!data) {
        plat_log("write file failed! data is NULL!!\n");
        return 0;
    }
    const uint32_t written =
        file_append(f, static_cast<const uint8_t *>(data), static_cast<uint32_t>(bytes));
    return written / item_size;
}

namespace {

// The checks both descriptor exports make before anything is appended: the
// system has descriptors, the handle, and a length that keeps the file within
// 4 GiB - 1 bytes (with the line fsys_write(bytes, 1, length, file) gives).
// False when the call is refused, or moves nothing.
bool fd_call_ok(const fsys_file *f, uint64_t length) {
    if (!plat_fd_supported()) {
        plat_log("write file failed! this system has no file descriptors, use fsys_write!!\n");
        return false;
    }
    if (!f) {
        plat_log("write file failed! file handle is NULL!!\n");
        return false;
    }
    if (length > FILE_MAX_SIZE) {
        plat_log("write file failed! %llu bytes would take the file past 4 GiB - 1 bytes!!\n",
                 static_cast<unsigned long long>(length));
        return false;
    }
    if (f->size + length > FILE_MAX_SIZE) {
        plat_log(
            "write file failed! %u items of %u bytes would take the file past 4 GiB - 1 bytes!!\n",
            static_cast<uint32_t>(length), 1u);
        return false;
    }
    return length != 0;
}

}  // namespace

// Beside the table: fsys_write's append with the bytes of a host's file
// descriptor (include/quorvex.h), from its offset on, or from a given one.
extern "C" QVX_EXPORT uint32_t QVX_CALL quorvex_write_fd(fsys_file *f, int fd, uint64_t length) {
    if (!fd_call_ok(f, length)) return 0;
    const int64_t start = plat_fd_offset(fd);
    if (start < 0) {
        plat_log("write file failed! descriptor %d is not an open file that can seek!!\n", fd);
        return 0;
    }
    const uint32_t appended = file_append_from_fd(f, fd, static_cast<uint64_t>(start),
                                                  static_cast<uint32_t>(length), false);
    // The descriptor is left after the bytes that were appended.
    plat_fd_set_offset(fd, static_cast<uint64_t>(start) + appended);
    return appended;
}

extern "C" QVX_EXPORT uint32_t QVX_CALL quorvex_write_fd_at(fsys_file *f, int fd, uint64_t offset,
                                                            uint64_t length, uint32_t flags) {
    if (!fd_call_ok(f, length)) return 0;
    if ((flags & ~QUORVEX_FD_NO_HOLES) != 0) {
        plat_log("write file failed! unknown flags 0x%x!!\n", static_cast<unsigned>(flags));
        return 0;
    }
    if (fd < 0) {
        plat_log("write file failed! descriptor %d is not an open file that can seek!!\n", fd);
        return 0;
    }
    // Positions of a file are signed 64-bit numbers.
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) {
        plat_log("write file failed! offset %llu is beyond what a file can hold!!\n",
                 static_cast<unsigned long long>(offset));
        return 0;
    }
    return file_append_from_fd(f, fd, offset, static_cast<uint32_t>(length),
                               (flags & QUORVEX_FD_NO_HOLES) != 0);
}

extern "C" fsys_volume *QVX_CALL fsys_init(const part_info *part) {
    return fsys_init_with(part, format_settings{});
}

fsys_volume *fsys_init_with(const part_info *part, const format_settings &settings) {
    if (!part) {
        plat_log("init part, part  is NULL!\n");
        return nullptr;
    }
    auto *v = static_cast<fsys_volume *>(plat_malloc(sizeof(fsys_volume)));
    if (!v) {
        plat_log("init fs malloc failed!\n");
        return nullptr;
    }
    std::memset(v, 0, sizeof *v);
    plat_log("clussz:%d\n", static_cast<int32_t>(part->clussz));
    plat_log("doformat:%d\n", static_cast<int>(part->doformat));
    plat_log("fs_type:%d\n", static_cast<int>(part->fs_type));
    plat_log("LAB_offset:%d\n", static_cast<int32_t>(part->LAB_offset));
    plat_log("LAB_setcnt:%d\n", static_cast<int32_t>(part->LAB_setcnt));
    // The label field may lack its NUL; never read past it.
    plat_log("valume:%.12s\n", part->valume);
    if (fsys_mount_with(v, part, settings) != FSYS_OK) {
        plat_free(v);
        return nullptr;
    }
    return v;
}

extern "C" int32_t QVX_CALL fsys_exit(fsys_volume *v) {
    if (!v) return FSYS_ERR_HANDLE;
    return fsys_unmount(v);
}
