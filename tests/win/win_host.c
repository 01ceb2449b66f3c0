/*
 * A Windows host of quorvex.dll, built separately from the library the way a
 * real host is: it shares only quorvex.h and reaches the library through
 * LoadLibraryW and GetProcAddress.
 *
 *   quorvex_win_host.exe <scratch directory>
 *
 * It walks the host-visible contract step by step and reports every result on
 * standard output in lines that start with "host: ".  The library's own log
 * lines go to the same standard output, so the complete transcript shows what
 * each call logged.  The checking driver (check_win.py) holds the expected
 * transcript; this program only makes the calls and reports what came back.
 *
 * Exit status: 0 when the program could run every step, 2 when it could not
 * (library missing, bad arguments).
 */
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "quorvex.h"

/* GetProcAddress gives a FARPROC; going through void (*)(void) converts it to
 * the real type without a cast-function-type warning. */
#define PROC_AS(type, lib, name) ((type)(void (*)(void))GetProcAddress((lib), (name)))

static void say(const char *fmt, ...)
{
    va_list ap;
    fputs("host: ", stdout);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

/*
 * Calls fn with three 32-bit stack arguments and reports how far the stack
 * pointer moved across the call.  With the C calling convention the callee
 * leaves its arguments on the stack for the caller to remove, so the answer is
 * -12; a callee that removed them itself (stdcall) would give 0.  The stack is
 * 16-byte aligned at the call, as compiled code prefers.
 */
static uint32_t call_with_three(void *fn, const uint32_t args[3], int32_t *moved)
{
    uint32_t ret;
    int32_t delta;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $4, %%esp\n\t"
        "movl %%esp, %%edi\n\t"
        "pushl 8(%[args])\n\t"
        "pushl 4(%[args])\n\t"
        "pushl (%[args])\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%edi, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(ret), "=d"(delta)
        : [fn] "r"(fn), [args] "r"(args)
        : "ecx", "esi", "edi", "memory", "cc");
    *moved = delta;
    return ret;
}

/* The inert slots by table index, with the width of their result in bits. */
static const struct {
    unsigned slot;
    unsigned result_bits;
} inert_slots[] = {
    {0, 32}, {1, 32}, {2, 32}, {4, 32}, {5, 32}, {6, 32}, {9, 32}, {11, 32}, {12, 8},
};

static const char *const extra_exports[] = {
    "quorvex_set_log_sink",
    "quorvex_clock_fixed",
    "quorvex_clock_local",
    "quorvex_version",
    "quorvex_write_fd",
    "quorvex_write_fd_at",
    "quorvex_volume_sectors",
    "quorvex_entry_kind",
    "quorvex_free_clusters",
    "quorvex_keep_undo",
    "quorvex_discard",
};

/* "Zürich 日本.img" in UTF-8. */
static const char image_name[] = "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC.img";

static void fill_descriptor(part_info *pi, const char *path)
{
    memset(pi, 0, sizeof *pi);
    if (path) {
        size_t n = strlen(path);
        if (n >= sizeof pi->szImgFile) n = sizeof pi->szImgFile - 1;
        memcpy(pi->szImgFile, path, n);
    }
    pi->LAB_offset = 0;
    pi->LAB_setcnt = 65536;
    pi->clussz = 4096;
    memcpy(pi->valume, "DISK", 5);
    pi->fs_type = 0;
    pi->doformat = 1;
}

/* FNV-1a of the bytes of the file at the UTF-8 path; 0 when it cannot be
 * read. */
static uint32_t file_digest(const char *path)
{
    wchar_t wide[MAX_PATH * 2];
    unsigned char buf[65536];
    uint32_t h = 2166136261u;
    size_t n, i;
    FILE *f;
    if (!MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH * 2)) return 0;
    f = _wfopen(wide, L"rb");
    if (!f) return 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        for (i = 0; i < n; ++i) h = (h ^ buf[i]) * 16777619u;
    fclose(f);
    return h;
}

static int file_exists(const char *path)
{
    wchar_t wide[MAX_PATH * 2];
    if (!MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH * 2)) return 0;
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

/* Runs fsys_init on a descriptor that must be refused, and reports it. */
static void init_refused(fsys_ops *ops, const char *name, const part_info *pi)
{
    fsys_volume *vol;
    say("init %s", name);
    vol = ops->fsys_init(pi);
    say("init %s returned %s", name, vol ? "a volume" : "null");
    if (vol) say("exit %s returned %d", name, (int)ops->fsys_exit(vol));
}

int wmain(int argc, wchar_t **argv)
{
    HMODULE lib;
    fsys_ops *(QVX_CALL *get_interface)(void);
    const char *(QVX_CALL *version)(void);
    fsys_ops *first, *second;
    void *const *slots;
    char dir[MAX_PATH * 3];
    char path[600];
    part_info pi;
    fsys_volume *vol;
    unsigned i, filled;

    /* Binary mode: the transcript holds the library's bytes exactly, with no
     * CR inserted before each LF.  The library shares this C runtime. */
    _setmode(_fileno(stdout), _O_BINARY);

    if (argc != 2 ||
        !WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, dir, (int)sizeof dir, NULL, NULL)) {
        say("usage: quorvex_win_host.exe <scratch directory>");
        return 2;
    }

    lib = LoadLibraryW(L"quorvex.dll");
    if (!lib) {
        say("LoadLibraryW failed, error %lu", (unsigned long)GetLastError());
        return 2;
    }
    say("quorvex.dll loaded");

    get_interface = PROC_AS(fsys_ops * (QVX_CALL *)(void), lib, "GetInterface");
    if (!get_interface) {
        say("GetInterface not exported");
        return 2;
    }
    for (i = 0; i < sizeof extra_exports / sizeof extra_exports[0]; ++i)
        say("export %s %s", extra_exports[i],
            GetProcAddress(lib, extra_exports[i]) ? "found" : "missing");
    version = PROC_AS(const char *(QVX_CALL *)(void), lib, "quorvex_version");
    if (version) say("version %s", version());

    /* The table: the same address on every call, all fifteen slots set. */
    first = get_interface();
    second = get_interface();
    say("GetInterface %s", first && first == second ? "same address twice" : "unstable");
    if (!first) return 2;
    slots = (void *const *)first;
    for (filled = 0, i = 0; i < sizeof(fsys_ops) / sizeof(void *); ++i)
        if (slots[i]) ++filled;
    say("slots filled %u", filled);

    /* Every inert slot, with three arguments it must ignore. */
    for (i = 0; i < sizeof inert_slots / sizeof inert_slots[0]; ++i) {
        static const uint32_t junk[3] = {0xDEADBEEFu, 7u, 0xFFFFFFFFu};
        int32_t moved = 0;
        uint32_t r;
        say("slot %u", inert_slots[i].slot);
        r = call_with_three(slots[inert_slots[i].slot], junk, &moved);
        if (inert_slots[i].result_bits == 8) r &= 0xFFu;
        say("slot %u returned %lu, stack moved %ld", inert_slots[i].slot, (unsigned long)r,
            (long)moved);
    }

    say("close null");
    say("close null returned %d", (int)first->fsys_close(NULL));
    say("exit null");
    say("exit null returned %d", (int)first->fsys_exit(NULL));

    /* Descriptors the library must refuse without creating any file. */
    snprintf(path, sizeof path, "%s\\no such folder\\x.img", dir);
    fill_descriptor(&pi, path);
    init_refused(first, "missing folder", &pi);

    snprintf(path, sizeof path, "%s\\bad \xFF\xFE name.img", dir);
    fill_descriptor(&pi, path);
    init_refused(first, "invalid utf-8", &pi);

    /* A path that fills all 260 bytes with no NUL: no shortened name may be
     * created from it. */
    fill_descriptor(&pi, NULL);
    snprintf(pi.szImgFile, sizeof pi.szImgFile, "%s\\", dir);
    for (i = (unsigned)strlen(pi.szImgFile); i < sizeof pi.szImgFile; ++i) pi.szImgFile[i] = 'n';
    init_refused(first, "no terminator", &pi);

    /* The real volume: a new FAT16 image under a non-ASCII name. */
    snprintf(path, sizeof path, "%s\\%s", dir, image_name);
    if (strlen(path) >= sizeof pi.szImgFile) {
        say("scratch directory path too long");
        return 2;
    }
    fill_descriptor(&pi, path);
    say("init image");
    vol = first->fsys_init(&pi);
    say("init image returned %s", vol ? "a volume" : "null");
    if (vol) {
        say("exit image");
        say("exit image returned %d", (int)first->fsys_exit(vol));
    }

    /* Without formatting the image must exist: a missing one is refused and
     * not made (OPEN_EXISTING). */
    snprintf(path, sizeof path, "%s\\absent.img", dir);
    fill_descriptor(&pi, path);
    pi.doformat = 0;
    init_refused(first, "missing image", &pi);

    /* The size its boot sector records, through the export. */
    {
        int32_t(QVX_CALL * volume_sectors)(const char *, uint32_t, uint32_t *) =
            PROC_AS(int32_t(QVX_CALL *)(const char *, uint32_t, uint32_t *), lib,
                    "quorvex_volume_sectors");
        uint32_t sectors = 0;
        snprintf(path, sizeof path, "%s\\%s", dir, image_name);
        if (volume_sectors) {
            int32_t r = volume_sectors(path, 0, &sectors);
            say("volume sectors returned %d, %lu sectors", (int)r, (unsigned long)sectors);
        }
    }

    /* With an undo record, additions that are then discarded leave the image
     * byte for byte as it was, and the journal is removed.  A journal is never
     * made over a file that exists. */
    {
        int32_t(QVX_CALL * keep_undo)(fsys_volume *, const char *) =
            PROC_AS(int32_t(QVX_CALL *)(fsys_volume *, const char *), lib, "quorvex_keep_undo");
        int32_t(QVX_CALL * discard)(fsys_volume *) =
            PROC_AS(int32_t(QVX_CALL *)(fsys_volume *), lib, "quorvex_discard");
        char journal[700];
        uint32_t before;
        snprintf(path, sizeof path, "%s\\%s", dir, image_name);
        snprintf(journal, sizeof journal, "%s\\undo Z\xC3\xBCrich.jnl", dir);
        before = file_digest(path);
        fill_descriptor(&pi, path);
        pi.doformat = 0;
        say("undo reopen image");
        vol = first->fsys_init(&pi);
        say("undo reopen image returned %s", vol ? "a volume" : "null");
        if (vol && keep_undo && discard) {
            fsys_file *f;
            say("keep undo in the image returned %d", (int)keep_undo(vol, path));
            say("keep undo returned %d", (int)keep_undo(vol, journal));
            say("undo mkdir returned %d", (int)first->fsys_mkdir(vol, "/gone"));
            f = first->fsys_open(vol, "/gone/data.bin");
            if (f) {
                static char data[5000];
                memset(data, 'x', sizeof data);
                say("undo write returned %u", (unsigned)first->fsys_write(data, 1, sizeof data, f));
                first->fsys_close(f);
            }
            say("image %s, journal %s", file_digest(path) == before ? "as it was" : "changed",
                file_exists(journal) ? "present" : "missing");
            say("discard returned %d", (int)discard(vol));
            say("image %s, journal %s", file_digest(path) == before ? "as it was" : "changed",
                file_exists(journal) ? "present" : "missing");
        }
    }

    /* The image again, opened as it is, and a directory and a file added. */
    snprintf(path, sizeof path, "%s\\%s", dir, image_name);
    fill_descriptor(&pi, path);
    pi.doformat = 0;
    say("reopen image");
    vol = first->fsys_init(&pi);
    say("reopen image returned %s", vol ? "a volume" : "null");
    if (vol) {
        fsys_file *f;
        say("mkdir returned %d", (int)first->fsys_mkdir(vol, "/added"));
        f = first->fsys_open(vol, "/added/hello.txt");
        say("open returned %s", f ? "a file" : "null");
        if (f) {
            say("write returned %u", (unsigned)first->fsys_write("hello\n", 1, 6, f));
            first->fsys_close(f);
        }
        say("exit reopened image returned %d", (int)first->fsys_exit(vol));
    }

    say("done");
    FreeLibrary(lib);
    return 0;
}
