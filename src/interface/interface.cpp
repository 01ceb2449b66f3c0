// The export, the operation table and its inert slots, and the native extras.
// The six live slots are in slots.cpp.
#include "interface/slots.h"
#include "platform/platform.h"

namespace {

extern "C" int32_t QVX_CALL inert_opendir(void *, ...) {
    plat_log("fsys_opendir\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_closedir(void *, ...) {
    plat_log("fsys_closedir\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_readdir(void *, ...) {
    plat_log("fsys_readdir\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_rmdir(void *, ...) {
    plat_log("fsys-rmdir\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_remove(void *, ...) {
    plat_log("fsys_remove\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_rename(void *, ...) {
    plat_log("fsys_renam\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_read(void *, ...) {
    plat_log("fsys-read\n");
    return 0;
}
extern "C" int32_t QVX_CALL inert_seek(void *, ...) {
    plat_log("fsys_seek\n");
    return 0;
}
extern "C" uint8_t QVX_CALL inert_isend(void *, ...) {
    plat_log("fsys-isend\n");
    return 0;
}

}  // namespace

namespace {

// The table is filled when the library is loaded.  Every host thread may call
// GetInterface at once: a call only puts back a slot that differs (one a host
// overwrote), so on a table as loaded it reads and never writes.
constinit fsys_ops g_ops = {
    inert_opendir, inert_closedir, inert_readdir, fsys_mkdir, inert_rmdir,
    inert_remove,  inert_rename,   fsys_open,     fsys_close, inert_read,
    fsys_write,    inert_seek,     inert_isend,   fsys_init,  fsys_exit,
};

template <typename Slot>
void restore(Slot &slot, Slot value) {
    if (slot != value) slot = value;
}

}  // namespace

extern "C" QVX_EXPORT fsys_ops *QVX_CALL GetInterface(void) {
    restore(g_ops.fsys_opendir, &inert_opendir);
    restore(g_ops.fsys_closedir, &inert_closedir);
    restore(g_ops.fsys_readdir, &inert_readdir);
    restore(g_ops.fsys_mkdir, &fsys_mkdir);
    restore(g_ops.fsys_rmdir, &inert_rmdir);
    restore(g_ops.fsys_remove, &inert_remove);
    restore(g_ops.fsys_rename, &inert_rename);
    restore(g_ops.fsys_open, &fsys_open);
    restore(g_ops.fsys_close, &fsys_close);
    restore(g_ops.fsys_read, &inert_read);
    restore(g_ops.fsys_write, &fsys_write);
    restore(g_ops.fsys_seek, &inert_seek);
    restore(g_ops.fsys_isend, &inert_isend);
    restore(g_ops.fsys_init, &fsys_init);
    restore(g_ops.fsys_exit, &fsys_exit);
    return &g_ops;
}

extern "C" QVX_EXPORT void QVX_CALL quorvex_set_log_sink(quorvex_log_fn sink, void *ctx) {
    plat_set_log_sink(reinterpret_cast<plat_log_sink>(sink), ctx);
}

extern "C" QVX_EXPORT void QVX_CALL quorvex_clock_fixed(int64_t unix_seconds) {
    plat_clock_fixed(unix_seconds);
}

extern "C" QVX_EXPORT void QVX_CALL quorvex_clock_local(void) { plat_clock_local(); }

extern "C" QVX_EXPORT const char *QVX_CALL quorvex_version(void) { return QUORVEX_VERSION_TEXT; }
