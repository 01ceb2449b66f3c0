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
    return std::string();
}

#else

std::string load_library(library &lib) {
    lib.ops = GetInterface();
    if (!lib.ops) return "GetInterface returned no operation table";
    lib.set_log_sink = quorvex_set_log_sink;
    lib.clock_fixed = quorvex_clock_fixed;
    lib.clock_local = quorvex_clock_local;
    lib.version = quorvex_version;
    return std::string();
}

#endif

}  // namespace qcli
