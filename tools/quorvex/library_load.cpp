// The one place where the platforms differ in reaching the library.  On
// Linux the command links libquorvex.so and takes the functions' addresses;
// on Windows it loads quorvex.dll from its own folder (or the search path)
// and looks the exports up by name.
#include "library.h"

#ifdef _WIN32
#include <windows.h>

#include "text.h"
#endif

namespace qcli {

#ifdef _WIN32

namespace {

volume_rules g_rules;

template <typename Fn>
bool lookup(HMODULE module, const char *name, Fn &out) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) return false;
    out = reinterpret_cast<Fn>(reinterpret_cast<void *>(p));
    return true;
}

std::wstring own_folder() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    const size_t slash = buf.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : buf.substr(0, slash + 1);
}

}  // namespace

const volume_rules &rules() { return g_rules; }

std::string load_library(library &lib) {
    HMODULE module = LoadLibraryW((own_folder() + L"quorvex.dll").c_str());
    if (!module) module = LoadLibraryW(L"quorvex.dll");
    if (!module) return "cannot load quorvex.dll (it must lie next to quorvex.exe)";
    fsys_ops *(QVX_CALL * get_interface)(void) = nullptr;
    if (!lookup(module, "GetInterface", get_interface))
        return "quorvex.dll does not export GetInterface";
    lib.ops = get_interface();
    if (!lib.ops) return "GetInterface returned no operation table";
    // The extras are optional: a library without them still builds volumes,
    // only with the library's own defaults for logging and time stamps.
    lookup(module, "quorvex_set_log_sink", lib.set_log_sink);
    lookup(module, "quorvex_clock_fixed", lib.clock_fixed);
    lookup(module, "quorvex_clock_local", lib.clock_local);
    lookup(module, "quorvex_version", lib.version);
    lookup(module, "quorvex_volume_sectors", lib.volume_sectors);
    lookup(module, "quorvex_entry_kind", lib.entry_kind);
    lookup(module, "quorvex_free_clusters", lib.free_clusters);
    lookup(module, "quorvex_discard", lib.discard);
    lookup(module, "quorvex_keep_undo", lib.keep_undo);
    // The volume rules are not: the command plans every volume with them.
    volume_rules r;
    lookup(module, "quorvex_init_ex", r.init_ex);
    lookup(module, "quorvex_layout", r.layout);
    lookup(module, "quorvex_name_check", r.name_check);
    lookup(module, "quorvex_dir_names", r.dir_names);
    lookup(module, "quorvex_dir_usage_of", r.dir_usage_of);
    lookup(module, "quorvex_label_check", r.label_check);
    lookup(module, "quorvex_utf8_decode", r.utf8_decode);
    if (!r.complete())
        return "quorvex.dll is older than this command: it does not export the volume rules "
               "(quorvex_layout and the others)";
    g_rules = r;
    return std::string();
}

#else

// Taken weakly: a libquorvex.so older than the undo record still runs the
// command, which then says what a failed addition leaves.
extern "C" int32_t QVX_CALL quorvex_keep_undo(fsys_volume *volume, const char *journal)
    __attribute__((weak));

namespace {

volume_rules linked_rules() {
    volume_rules r;
    r.init_ex = quorvex_init_ex;
    r.layout = quorvex_layout;
    r.name_check = quorvex_name_check;
    r.dir_names = quorvex_dir_names;
    r.dir_usage_of = quorvex_dir_usage_of;
    r.label_check = quorvex_label_check;
    r.utf8_decode = quorvex_utf8_decode;
    return r;
}

}  // namespace

const volume_rules &rules() {
    static const volume_rules r = linked_rules();
    return r;
}

std::string load_library(library &lib) {
    lib.ops = GetInterface();
    if (!lib.ops) return "GetInterface returned no operation table";
    lib.set_log_sink = quorvex_set_log_sink;
    lib.clock_fixed = quorvex_clock_fixed;
    lib.clock_local = quorvex_clock_local;
    lib.version = quorvex_version;
    lib.write_fd_at = quorvex_write_fd_at;
    lib.volume_sectors = quorvex_volume_sectors;
    lib.entry_kind = quorvex_entry_kind;
    lib.free_clusters = quorvex_free_clusters;
    lib.discard = quorvex_discard;
    lib.keep_undo = quorvex_keep_undo;
    return std::string();
}

#endif

}  // namespace qcli
