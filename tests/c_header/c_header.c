/*
 * quorvex.h from C99: the descriptor's layout and the table's slot order are
 * checked while compiling (a failed check makes an array of negative size),
 * and the table is then used from C through the library itself: inert slots
 * called with extra arguments, their lines taken through the log sink.
 *
 * Built with -std=c99 -pedantic-errors -Wall -Wextra -Werror.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorvex.h"

#define QVX_CHECK(name, cond) typedef char qvx_check_##name[(cond) ? 1 : -1]
#define FIELD_SIZE(type, field) sizeof(((type *)0)->field)

/* part_info: 288 bytes, fixed to the byte. */
QVX_CHECK(part_info_size, sizeof(part_info) == 288);
QVX_CHECK(szImgFile_at, offsetof(part_info, szImgFile) == 0);
QVX_CHECK(szImgFile_size, FIELD_SIZE(part_info, szImgFile) == 260);
QVX_CHECK(LAB_offset_at, offsetof(part_info, LAB_offset) == 260);
QVX_CHECK(LAB_offset_size, FIELD_SIZE(part_info, LAB_offset) == 4);
QVX_CHECK(LAB_setcnt_at, offsetof(part_info, LAB_setcnt) == 264);
QVX_CHECK(LAB_setcnt_size, FIELD_SIZE(part_info, LAB_setcnt) == 4);
QVX_CHECK(clussz_at, offsetof(part_info, clussz) == 268);
QVX_CHECK(clussz_size, FIELD_SIZE(part_info, clussz) == 4);
QVX_CHECK(valume_at, offsetof(part_info, valume) == 272);
QVX_CHECK(valume_size, FIELD_SIZE(part_info, valume) == 12);
QVX_CHECK(fs_type_at, offsetof(part_info, fs_type) == 284);
QVX_CHECK(fs_type_size, FIELD_SIZE(part_info, fs_type) == 1);
QVX_CHECK(doformat_at, offsetof(part_info, doformat) == 285);
QVX_CHECK(doformat_size, FIELD_SIZE(part_info, doformat) == 1);

/* fsys_ops: fifteen function pointers and nothing else, in slot order. */
#define SLOT_AT(field, n) QVX_CHECK(slot_##field, offsetof(fsys_ops, field) == (n) * sizeof(void (*)(void)))
QVX_CHECK(ops_size, sizeof(fsys_ops) == 15 * sizeof(void (*)(void)));
SLOT_AT(fsys_opendir, 0);
SLOT_AT(fsys_closedir, 1);
SLOT_AT(fsys_readdir, 2);
SLOT_AT(fsys_mkdir, 3);
SLOT_AT(fsys_rmdir, 4);
SLOT_AT(fsys_remove, 5);
SLOT_AT(fsys_rename, 6);
SLOT_AT(fsys_open, 7);
SLOT_AT(fsys_close, 8);
SLOT_AT(fsys_read, 9);
SLOT_AT(fsys_write, 10);
SLOT_AT(fsys_seek, 11);
SLOT_AT(fsys_isend, 12);
SLOT_AT(fsys_init, 13);
SLOT_AT(fsys_exit, 14);

/* Slot 12 answers with one byte. */
QVX_CHECK(isend_result_size, sizeof(((fsys_ops *)0)->fsys_isend(NULL)) == 1);

/* The error codes a host compares results with. */
QVX_CHECK(codes, FSYS_OK == 0 && FSYS_ERR_INIT == 1 && FSYS_ERR_NAME == 2 && FSYS_ERR_IO == 3 &&
                     FSYS_ERR_BADFS == 4 && FSYS_ERR_NOMEM == 5 && FSYS_ERR_HANDLE == 6 &&
                     FSYS_ERR_NOSPACE == 7 && FSYS_ERR_CHAIN == 8);

/* ---- At run time, through the library ------------------------------------ */

static char captured[256];
static int failures;

static void QVX_CALL capture(const char *line, void *ctx)
{
    size_t have = strlen(captured);
    (void)ctx;
    if (have + strlen(line) < sizeof captured) strcat(captured, line);
}

/* Called with the result of one call: the call logged exactly `line` (an
 * empty text: nothing) and returned 0. */
static void expect(const char *what, const char *line, long result)
{
    if (strcmp(captured, line) != 0 || result != 0) {
        printf("FAIL %s: logged \"%s\", returned %ld; expected \"%s\" and 0\n", what, captured,
               result, line);
        ++failures;
    }
    captured[0] = '\0';
}

int main(void)
{
    fsys_ops *ops = GetInterface();
    fsys_ops *again = GetInterface();
    void (*slots[15])(void);
    unsigned i;
    static const char *const no_text = "";

    if (!ops || ops != again) {
        printf("FAIL GetInterface returned %p, then %p\n", (void *)ops, (void *)again);
        return 1;
    }
    memcpy(slots, ops, sizeof slots);
    for (i = 0; i < 15; ++i)
        if (!slots[i]) {
            printf("FAIL slot %u is empty\n", i);
            ++failures;
        }

    quorvex_set_log_sink(capture, NULL);
    captured[0] = '\0';
    /* Each inert slot with its own set of arguments, all ignored. */
    expect("slot 0", "fsys_opendir\n", ops->fsys_opendir(NULL));
    expect("slot 1", "fsys_closedir\n", ops->fsys_closedir(ops, 1, 2, 3));
    expect("slot 2", "fsys_readdir\n", ops->fsys_readdir((void *)"x", "y", 2.5));
    expect("slot 4", "fsys-rmdir\n", ops->fsys_rmdir(NULL, (int64_t)-1));
    expect("slot 5", "fsys_remove\n", ops->fsys_remove(NULL, "a", "b", "c", "d"));
    expect("slot 6", "fsys_renam\n", ops->fsys_rename(NULL, "old", "new"));
    expect("slot 9", "fsys-read\n", ops->fsys_read(captured, 1u, 512u, NULL));
    expect("slot 11", "fsys_seek\n", ops->fsys_seek(NULL, 0L, 2));
    expect("slot 12", "fsys-isend\n", (long)ops->fsys_isend(NULL, 9));
    expect("close of a null handle", no_text, ops->fsys_close(NULL));
    /* Windows hosts append with fsys_write: the DLL's descriptor export is a
     * stub that refuses. */
#ifdef _WIN32
    expect("write_fd", "write file failed! this system has no file descriptors, use fsys_write!!\n",
           (long)quorvex_write_fd(NULL, 0, 1));
#else
    expect("write_fd of a null handle", "write file failed! file handle is NULL!!\n",
           (long)quorvex_write_fd(NULL, 0, 1));
#endif
    quorvex_set_log_sink(NULL, NULL);

    if (strcmp(quorvex_version(), QVX_EXPECTED_VERSION) != 0) {
        printf("FAIL version \"%s\", expected \"%s\"\n", quorvex_version(), QVX_EXPECTED_VERSION);
        ++failures;
    }

    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
