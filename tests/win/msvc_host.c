/* A host built for Microsoft's ABI (clang --target=i686-pc-windows-msvc) and
 * linked by lld-link against the archive's quorvex.lib: it calls the library
 * through the import library's thunks, builds msvc-host.img in the current
 * folder with one directory and one file, and prints the library's version.
 *
 * Debian ships no Microsoft C runtime, so this host has none: its entry point
 * is host_start, it writes through KERNEL32 and brings its own memset. */
#include <quorvex.h>

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long size,
                                               unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* The compiler may turn the clearing of a structure into a call of memset. */
void *memset(void *to, int value, size_t count) {
    unsigned char *bytes = to;
    while (count--) *bytes++ = (unsigned char)value;
    return to;
}

static void copy_text(char *to, const char *from) {
    while ((*to++ = *from++) != '\0') {
    }
}

static void say(const char *text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void quiet(const char *line, void *ctx) {
    (void)line;
    (void)ctx;
}

void host_start(void) {
    static const char text[] = "written by an MSVC-ABI host\n";
    part_info part;
    fsys_ops *ops;
    fsys_volume *vol;
    fsys_file *file;

    quorvex_set_log_sink(quiet, 0);
    memset(&part, 0, sizeof part);
    copy_text(part.szImgFile, "msvc-host.img");
    part.LAB_setcnt = 65536;
    copy_text(part.valume, "MSVC");
    part.doformat = 1;

    ops = GetInterface();
    vol = ops->fsys_init(&part);
    if (!vol) ExitProcess(1);
    if (ops->fsys_mkdir(vol, "/docs") != FSYS_OK) ExitProcess(2);
    file = ops->fsys_open(vol, "/docs/hello.txt");
    if (!file) ExitProcess(3);
    if (ops->fsys_write(text, 1, sizeof text - 1, file) != sizeof text - 1) ExitProcess(4);
    ops->fsys_close(file);
    if (ops->fsys_exit(vol) != FSYS_OK) ExitProcess(5);
    say("library ");
    say(quorvex_version());
    say("\n");
    ExitProcess(0);
}
