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

/* The name becomes part of a typedef, so each check needs its own: C99 rejects a second typedef of
   one name in the same scope. The condition must be an integer constant expression, which sizeof
   and offsetof give. Nothing is stored or run. */
#define QVX_CHECK(name, cond) typedef char qvx_check_##name[(cond) ? 1 : -1]
/* The null pointer is never followed, because sizeof only takes the type of its operand here. */
#define FIELD_SIZE(type, field) sizeof(((type *)0)->field)

/* part_info: 288 bytes, fixed to the byte. */
QVX_CHECK(part_info_size, sizeof(part_info) == 288);
/* Each offset below equals the previous offset plus the previous size, so the fields follow each
   other without gaps: 260 + 4 = 264, up to 272 + 12 = 284. doformat ends at 286, which leaves two
   bytes of the 288 that no check names. */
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
/* The offsets count in pointers, not bytes, so the same checks hold for 32-bit and 64-bit builds:
   slot 12 lies at byte 48 with 4-byte pointers and at 96 with 8-byte ones. */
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


/* The versioned records of the volume-rule extras: struct_size first, and
 * fixed sizes a host and a library built apart agree on. */
QVX_CHECK(format_options_size, sizeof(quorvex_format_options) == 16);
QVX_CHECK(format_options_first, offsetof(quorvex_format_options, struct_size) == 0);
/* The four bytes of an ID from offset 12 end exactly at the record's 16 bytes. A field added later
   would change the size and stop the build here. */
QVX_CHECK(format_options_volume_id, offsetof(quorvex_format_options, volume_id) == 12);
QVX_CHECK(layout_size, sizeof(quorvex_layout_info) == 64);
QVX_CHECK(layout_clusters_at, offsetof(quorvex_layout_info, cluster_count) == 44);
QVX_CHECK(name_info_size, sizeof(quorvex_name_info) == 44);
/* From offset 32 the 44-byte record has 12 bytes left, enough for the 11 alias bytes that the
   run-time checks compare. */
QVX_CHECK(name_info_short_at, offsetof(quorvex_name_info, short_name) == 32);
QVX_CHECK(dir_usage_size, sizeof(quorvex_dir_usage) == 20);
QVX_CHECK(fat_types, QUORVEX_FAT_AUTO == 0 && QUORVEX_FAT16 == 16 && QUORVEX_FAT32 == 32);

/* ---- At run time, through the library ------------------------------------ */

static char captured[256];
/* Shared by all checks below. They count a failure and go on, so one run reports every mismatch,
   and main turns the count into the exit status. */
static int failures;

static void QVX_CALL capture(const char *line, void *ctx)
{
    /* Lines are appended rather than replaced, so a call that logs twice, or logs when it should
       be silent, shows up in the comparison made by expect. */
    size_t have = strlen(captured);
    (void)ctx;
    /* The strict comparison leaves room for the terminating null: at most 255 characters are kept.
       A line that would not fit is dropped whole. */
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
    /* Cleared after a failure as well, so that one wrong line does not spoil the comparison for
       the next call. */
    captured[0] = '\0';
}


/* ---- The volume-rule extras ---------------------------------------------- */

static void check_u32(const char *what, unsigned long got, unsigned long want)
{
    /* Callers cast signed statuses to unsigned long on both sides, so a negative result still
       compares equal to the same negative expectation; it is only printed as a large number. */
    if (got != want) {
        printf("FAIL %s: %lu, expected %lu\n", what, got, want);
        ++failures;
    }
}

/* The formatter's layout for a few sizes, as fsys_init would write it. */
static void check_layouts(void)
{
    /* A clussz of 0 leaves the cluster size to the library. The first row can be worked out by
       hand: 1 reserved sector, two FATs of 64 and 256 root entries (16 sectors) put the data at
       sector 145, and (65536 - 145) / 4 rounds down to 16347 clusters. The 8000-sector row gives
       3975 clusters, below the 4085 that FAT16 needs, hence its status. */
    static const struct {
        uint32_t sectors, clussz, fat_type;
        long status;
        uint32_t type, spc, reserved, fat, root, clusters;
    } rows[] = {
        {65536, 0, 0, QUORVEX_LAYOUT_OK, 16, 4, 1, 64, 256, 16347},
        {65536, 4096, 0, QUORVEX_LAYOUT_OK, 16, 8, 1, 32, 256, 8181},
        {1048577, 0, 0, QUORVEX_LAYOUT_OK, 32, 8, 34, 1023, 0, 130812},
        {8000, 0, 0, QUORVEX_LAYOUT_CLUSTER_COUNT, 16, 2, 1, 16, 256, 3975},
        {65536, 1536, 0, QUORVEX_LAYOUT_BAD_CLUSTER_SIZE, 16, 3, 0, 0, 0, 0},
        {65536, 0, QUORVEX_FAT32, QUORVEX_LAYOUT_CLUSTER_COUNT, 32, 4, 0, 0, 0, 0},
        {2097152, 512, QUORVEX_FAT32, QUORVEX_LAYOUT_OK, 32, 1, 0, 0, 0, 0},
        {1048576, 0, 7, QUORVEX_LAYOUT_BAD_OPTIONS, 0, 0, 0, 0, 0, 0},
    };
    unsigned i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        quorvex_format_options o;
        quorvex_layout_info l;
        long status;
        memset(&o, 0, sizeof o);
        memset(&l, 0, sizeof l);
        o.struct_size = sizeof o;
        o.fat_type = rows[i].fat_type;
        l.struct_size = sizeof l;
        status = quorvex_layout(rows[i].sectors, rows[i].clussz, &o, &l);
        check_u32("layout status", (unsigned long)status, (unsigned long)rows[i].status);
        /* With bad options only the status is compared; the zeros in that row are fillers, not
           expected results. */
        if (rows[i].status == QUORVEX_LAYOUT_BAD_OPTIONS) continue;
        check_u32("layout FAT type", l.fat_type, rows[i].type);
        check_u32("layout sectors per cluster", l.sectors_per_cluster, rows[i].spc);
        /* The table gives clusters in sectors while clussz is in bytes: 8 sectors correspond to
           4096. */
        check_u32("layout cluster bytes", l.cluster_bytes, rows[i].spc * 512u);
        check_u32("layout sectors", l.total_sectors, rows[i].sectors);
        check_u32("layout FATs", l.fat_count, 2);
        /* A reserved count of 0 in a row marks that only the choice of type and cluster size is
           checked. The zeros after it are not expectations, so leaving out this test would make
           those rows fail. */
        if (rows[i].reserved == 0) continue;
        check_u32("layout reserved sectors", l.reserved_sectors, rows[i].reserved);
        check_u32("layout FAT sectors", l.fat_sectors, rows[i].fat);
        check_u32("layout root entries", l.root_entries, rows[i].root);
        check_u32("layout clusters", l.cluster_count, rows[i].clusters);
        /* Root entries take 32 bytes each, so 256 of them fill 16 sectors. The FAT32 row has none,
           and its data starts at 34 + 2 * 1023 = 2080. */
        check_u32("layout first data sector", l.first_data_sector,
                  l.reserved_sectors + 2 * l.fat_sectors + l.root_entries * 32 / 512);
        check_u32("layout allocatable clusters", l.allocatable_clusters, l.cluster_count - 2);
    }
    {
        /* The spans of equal choice end where the tables change theirs. */
        static const uint32_t spans[][4] = {
            /* sectors, clussz, FAT type, last size of the span */
            {100, 0, 0, 256},         {2881, 0, 0, 32680},      {100000, 0, 0, 127945},
            {127946, 0, 0, 262144},   {1048576, 0, 0, 1048576}, {1048577, 0, 0, 16777216},
            {70000000, 0, 0, 0xFFFFFFFFu}, {100000, 4096, 0, 127945},
            {200000, 4096, 0, 1048576}, {1048577, 4096, 0, 0xFFFFFFFFu},
            {600000, 0, QUORVEX_FAT32, 1048576}, {600000, 512, QUORVEX_FAT32, 0xFFFFFFFFu},
        };
        /* Some rows sit on both sides of a boundary: 100000 sectors belong to a span ending at
           127945, and 127946 starts the next one, which ends at 262144. 0xFFFFFFFF is the largest
           32-bit sector count, so such a span has no successor. */
        for (i = 0; i < sizeof spans / sizeof spans[0]; ++i) {
            quorvex_format_options o;
            quorvex_layout_info l;
            memset(&o, 0, sizeof o);
            o.struct_size = sizeof o;
            o.fat_type = spans[i][2];
            memset(&l, 0, sizeof l);
            l.struct_size = sizeof l;
            /* The status is not looked at, since only the end of the span matters in this loop. */
            quorvex_layout(spans[i][0], spans[i][1], &o, &l);
            check_u32("span of equal choice", l.same_choice_up_to, spans[i][3]);
        }
    }
    {
        /* A record of an older, shorter header: only its fields are filled. */
        quorvex_layout_info l;
        /* The fill makes stray writes visible: a field the library leaves alone still reads
           0xABABABAB afterwards. A zero fill could not tell an untouched field from one set to 0. */
        memset(&l, 0xAB, sizeof l);
        /* The size is the offset of the first field that must stay untouched, so the record claims
           to end just before sectors_per_cluster. It has to be set after the fill, which
           overwrites struct_size too. */
        l.struct_size = offsetof(quorvex_layout_info, sectors_per_cluster);
        check_u32("short layout record", (unsigned long)quorvex_layout(65536, 0, NULL, &l), 0);
        check_u32("short layout record type", l.fat_type, 16);
        check_u32("short layout record untouched", l.sectors_per_cluster, 0xABABABABul);
        check_u32("no layout record", (unsigned long)quorvex_layout(65536, 0, NULL, NULL),
                  QUORVEX_LAYOUT_BAD_ARGUMENT);
    }
}

static void check_names(void)
{
    /* An alias is 11 bytes without a dot: eight for the name and three for the extension, padded
       with blanks. Some literals are split after a hex escape because the escape takes in every
       hex digit that follows: without the split, the "e" after \x9F would become part of it. */
    static const struct {
        const char *name;
        long status;
        /* A name takes one slot per 13 characters, rounded up, plus one for the short entry:
           "Annual report.txt" has 17 characters, so 2 + 1 = 3. Even "README.TXT" is expected to
           take 2, so a plain 8.3 name gets a long entry as well. Refused names take 0. */
        uint32_t slots, own;
        const char *alias;
        uint32_t bad;
    } rows[] = {
        {"Annual report.txt", QUORVEX_NAME_OK, 3, 0, "", 0},
        {"README.TXT", QUORVEX_NAME_OK, 2, 2, "README  TXT", 0},
        {"readme.txt", QUORVEX_NAME_OK, 2, 2, "README  TXT", 0},
        {"a b.txt", QUORVEX_NAME_OK, 2, 1, "AB      TXT", 0},
        {"x.jpeg", QUORVEX_NAME_OK, 2, 0, "", 0},
        {"Gr\xC3\xBC\xC3\x9F" "e", QUORVEX_NAME_OK, 2, 2, "GR\xC3\xBC\xC3\x9F" "E    ", 0},
        {"a:b", QUORVEX_NAME_FORBIDDEN, 0, 0, "", ':'},
        {"a\x01" "b", QUORVEX_NAME_FORBIDDEN, 0, 0, "", 1},
        {"name ", QUORVEX_NAME_TRAILING_SPACE, 0, 0, "", 0},
        {"...", QUORVEX_NAME_NO_ALIAS, 0, 0, "", 0},
        {"", QUORVEX_NAME_EMPTY, 0, 0, "", 0},
        {"bad\xFF", QUORVEX_NAME_BAD_UTF8, 0, 0, "", 0},
        {"\xC0\x80", QUORVEX_NAME_BAD_UTF8, 0, 0, "", 0},
    };
    char longest[300];
    quorvex_name_info info;
    unsigned i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        /* The name itself serves as the label in a failure message. The status is checked twice,
           as the return value here and as the field of the record below. */
        check_u32(rows[i].name, (unsigned long)quorvex_name_check(rows[i].name, &info),
                  (unsigned long)rows[i].status);
        check_u32("name status field", (unsigned long)info.status, (unsigned long)rows[i].status);
        check_u32("name slots", info.slots, rows[i].slots);
        check_u32("name slots again", quorvex_entry_slots(rows[i].name), rows[i].slots);
        /* own: 1 fits the 8.3 form, 2 reads as that very 8.3 name too */
        check_u32("own alias", info.own_alias, rows[i].own != 0);
        /* "a b.txt" shows the difference: its alias AB.TXT fits without a number but has lost the
           blank, so it does not read as the name. "readme.txt" does, since case is not counted. */
        check_u32("reads as its alias", info.reads_as_alias, rows[i].own == 2);
        check_u32("refused character", info.bad_char, rows[i].bad);
        /* Only names with an alias of their own are compared. The others depend on what else the
           directory holds, which check_directory covers. */
        if (rows[i].own && memcmp(info.short_name, rows[i].alias, 11) != 0) {
            printf("FAIL alias of %s: %.11s\n", rows[i].name, info.short_name);
            ++failures;
        }
    }
    memset(longest, 'n', sizeof longest);
    longest[255] = '\0';
    /* 255 characters fill 19 slots of 13 and part of a twentieth; the short entry makes 21. */
    check_u32("255 bytes", quorvex_entry_slots(longest), 21);
    /* Puts back the letter that the terminator replaced, so that the string grows by exactly one
       byte and crosses the limit. */
    longest[255] = 'n';
    longest[256] = '\0';
    check_u32("256 bytes", (unsigned long)quorvex_name_check(longest, NULL),
              QUORVEX_NAME_TOO_MANY_BYTES);
}

/* The aliases of one directory and the names its entry creation refuses. */
static void check_directory(void)
{
    /* The order matters, because each name is judged against those before it. "README.TXT" clashes
       with entry 0 by case alone, and "ab.txt" needs the very alias that "a b.txt" took at entry
       4. "1.7.1.1.txt" and "1.7.11.txt" both shorten to 1711, but there the second gets a numbered
       alias instead of a refusal. */
    static const char *const names[] = {
        "readme.txt", "Annual report.txt", "README.TXT", "annual report 2.txt",
        "a b.txt", "ab.txt", "Annual Report.TXT", "1.7.1.1.txt", "1.7.11.txt",
    };
    /* Entries match the names by index. The field earlier holds the index of the name clashed
       with, and as 0 is a real index it is compared for refused names only. */
    static const struct {
        long status;
        const char *alias;
        uint32_t earlier;
    } want[] = {
        {QUORVEX_NAME_OK, "README  TXT", 0},
        {QUORVEX_NAME_OK, "ANNUAL~0TXT", 0},
        {QUORVEX_NAME_LONG_TAKEN, "", 0},
        {QUORVEX_NAME_OK, "ANNUAL~1TXT", 0},
        {QUORVEX_NAME_OK, "AB      TXT", 0},
        {QUORVEX_NAME_SHORT_TAKEN, "", 4},
        {QUORVEX_NAME_LONG_TAKEN, "", 1},
        {QUORVEX_NAME_OK, "1711    TXT", 0},
        {QUORVEX_NAME_OK, "1711~0  TXT", 0},
    };
    quorvex_name_info r[9];
    quorvex_dir_usage u;
    static const uint32_t sets[] = {3, 3, 3, 21, 2};
    unsigned i;
    memset(r, 0, sizeof r);
    /* Every record in the array carries its own size, so setting just the first would not do. */
    for (i = 0; i < 9; ++i) r[i].struct_size = sizeof r[i];
    /* The return value is the number of refused names: entries 2, 5 and 6 here. */
    check_u32("names refused", (unsigned long)quorvex_dir_names(names, 9, r), 3);
    for (i = 0; i < 9; ++i) {
        check_u32(names[i], (unsigned long)r[i].status, (unsigned long)want[i].status);
        if (want[i].status == QUORVEX_NAME_OK && memcmp(r[i].short_name, want[i].alias, 11) != 0) {
            printf("FAIL alias of %s: %.11s\n", names[i], r[i].short_name);
            ++failures;
        }
        if (want[i].status != QUORVEX_NAME_OK)
            check_u32("earlier name", r[i].earlier, want[i].earlier);
    }

    /* A subdirectory of 512-byte clusters (16 slots): "." and ".." and 32
     * slots of sets, the 21-slot set making it grow by two clusters. */
    {
        quorvex_layout_info l;
        memset(&l, 0, sizeof l);
        l.struct_size = sizeof l;
        quorvex_layout(32768, 512, NULL, &l);
        memset(&u, 0, sizeof u);
        u.struct_size = sizeof u;
        check_u32("directory usage", (unsigned long)quorvex_dir_usage_of(&l, QUORVEX_DIR_SUBDIRECTORY,
                                                                          sets, 5, &u),
                  QUORVEX_DIR_OK);
        /* The sets add up to 3 + 3 + 3 + 21 + 2 = 32 slots, and the two dot entries make 34. At 16
           slots to a cluster that takes three clusters. */
        check_u32("directory slots", u.slots_used, 34);
        check_u32("directory clusters", u.clusters, 3);
        check_u32("directory slot limit", u.slot_limit, 65536);
        check_u32("labelled root", (unsigned long)quorvex_dir_usage_of(&l, QUORVEX_DIR_ROOT_LABELLED,
                                                                        sets, 5, &u),
                  QUORVEX_DIR_OK);
        /* The label takes one slot and a root has no dot entries, so 1 + 32 = 33. The root of this
           FAT16 layout lies outside the clusters, hence 0 clusters and a limit equal to its 256
           entries. */
        check_u32("labelled root slots", u.slots_used, 33);
        check_u32("fixed root clusters", u.clusters, 0);
        check_u32("fixed root slot limit", u.slot_limit, 256);
    }
}

static void check_label_and_text(void)
{
    uint8_t bad = 0;
    uint32_t cp = 0;
    check_u32("label DATA", (unsigned long)quorvex_label_check("DATA", &bad), 0);
    check_u32("label with comma", (unsigned long)quorvex_label_check("A,B", &bad), 1);
    /* Reads the byte stored by the call just above, so it has to come before the next label check,
       which passes the same variable. */
    check_u32("refused label byte", bad, ',');
    check_u32("label with leading blank", (unsigned long)quorvex_label_check(" X", &bad), 2);
    check_u32("UTF-8 length", (unsigned long)quorvex_utf8_decode("\xC3\xA9", 2, &cp), 2);
    /* The lead byte 0xC3 gives the bits 00011 and 0xA9 gives 101001; joined they are 0xE9. */
    check_u32("UTF-8 code point", cp, 0xE9);
    check_u32("UTF-8 cut off", (unsigned long)quorvex_utf8_decode("\xC3", 1, &cp),
              (unsigned long)-1);
}

static uint32_t le32_at(const unsigned char *b, unsigned at)
{
    /* Building the value from bytes works on hosts of either byte order and at unaligned offsets
       such as 39 and 67. The casts come before the shifts because a byte of 0x80 or more shifted
       by 24 would overflow a signed int. */
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) |
           ((uint32_t)b[at + 3] << 24);
}

/* quorvex_init_ex: hidden sectors and the volume ID in the boot sector (and
 * the FAT32 backup), the FAT type asked for, and refused options. */
static void check_init_ex(void)
{
    static const char image[] = "c_header_init_ex.img";
    static const struct {
        uint32_t sectors, clussz, fat_type, hidden, id;
        /* The volume ID lies at byte 39 of a FAT16 boot sector and at byte 67 of a FAT32 one. The
           value 67 also tells the checks below that the row is FAT32. */
        unsigned id_at;
        const char *type;
    } rows[] = {
        {65536, 0, QUORVEX_FAT_AUTO, 2048, 0x12345678u, 39, "FAT16   "},
        {1048577, 0, QUORVEX_FAT32, 63, 0xCAFEF00Du, 67, "FAT32   "},
        {2097152, 512, QUORVEX_FAT32, 0, 0, 67, "FAT32   "},
    };
    fsys_ops *ops = GetInterface();
    unsigned i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        part_info part;
        quorvex_format_options o;
        fsys_volume *v;
        /* Seven sectors reach just past sector 6, where the FAT32 backup boot sector is expected. */
        unsigned char boot[512 * 7];
        FILE *f;
        memset(&part, 0, sizeof part);
        strcpy(part.szImgFile, image);
        part.LAB_setcnt = rows[i].sectors;
        part.clussz = rows[i].clussz;
        part.doformat = 1;
        memset(&o, 0, sizeof o);
        o.struct_size = sizeof o;
        o.fat_type = rows[i].fat_type;
        o.hidden_sectors = rows[i].hidden;
        o.volume_id = rows[i].id;
        quorvex_set_log_sink(capture, NULL);
        v = quorvex_init_ex(&part, &o);
        /* The lines logged while formatting are not under test, so they are thrown away before
           they can reach a later comparison. */
        captured[0] = '\0';
        if (!v) {
            printf("FAIL quorvex_init_ex refused row %u\n", i);
            ++failures;
            quorvex_set_log_sink(NULL, NULL);
            continue;
        }
        /* The volume is closed before the image is opened for reading, so the checks see what a
           finished session leaves in the file. */
        check_u32("fsys_exit after quorvex_init_ex", (unsigned long)ops->fsys_exit(v), 0);
        quorvex_set_log_sink(NULL, NULL);
        f = fopen(image, "rb");
        if (!f || fread(boot, 1, sizeof boot, f) != sizeof boot) {
            printf("FAIL cannot read back %s\n", image);
            ++failures;
        } else {
            check_u32("hidden sectors", le32_at(boot, 28), rows[i].hidden);
            check_u32("volume ID", le32_at(boot, rows[i].id_at), rows[i].id);
            /* The type text follows the four ID bytes and an 11-byte label, hence 15 further on:
               byte 54 for FAT16 and byte 82 for FAT32. It is padded with blanks to eight bytes and
               has no terminator. */
            if (memcmp(boot + rows[i].id_at + 15, rows[i].type, 8) != 0) {
                printf("FAIL row %u: FAT type text %.8s\n", i, (const char *)boot + rows[i].id_at + 15);
                ++failures;
            }
            if (rows[i].id_at == 67) {
                check_u32("backup hidden sectors", le32_at(boot + 6 * 512, 28), rows[i].hidden);
                check_u32("backup volume ID", le32_at(boot + 6 * 512, 67), rows[i].id);
            }
        }
        if (f) fclose(f);
        /* Removed after every row, so that the next row and the refusal checks below start without
           an image. Those checks take a file of this name as proof that one was created. */
        remove(image);
    }
    {
        /* Refused: an unknown FAT type, unknown nonzero fields; a FAT type
         * the size does not allow.  Nothing is created. */
        struct {
            /* Stands for the record of a newer header: the known 16 bytes followed by one field
               the library does not know. Its struct_size covers both, 20 bytes in all. */
            quorvex_format_options o;
            uint32_t newer;
        } longer;
        part_info part;
        memset(&part, 0, sizeof part);
        strcpy(part.szImgFile, image);
        part.LAB_setcnt = 65536;
        part.doformat = 1;
        memset(&longer, 0, sizeof longer);
        longer.o.struct_size = sizeof longer;
        longer.newer = 1;
        quorvex_set_log_sink(capture, NULL);
        if (quorvex_init_ex(&part, &longer.o) != NULL) {
            printf("FAIL options with an unknown field were taken\n");
            ++failures;
        }
        /* With the extra field back at zero, the FAT type is the one thing left in the options to
           refuse. */
        longer.newer = 0;
        longer.o.fat_type = 12;
        if (quorvex_init_ex(&part, &longer.o) != NULL) {
            printf("FAIL FAT type 12 was taken\n");
            ++failures;
        }
        /* Looked for before the FAT32 attempt, so this covers the first two refusals only. */
        if (fopen(image, "rb") != NULL) {
            printf("FAIL refused options created the image\n");
            ++failures;
        }
        /* The same request as the FAT32 row of 65536 sectors in check_layouts: the type is a known
           one, but the volume has too few clusters for it. */
        longer.o.fat_type = QUORVEX_FAT32;
        if (quorvex_init_ex(&part, &longer.o) != NULL) {
            printf("FAIL a FAT32 volume of 65536 sectors was made\n");
            ++failures;
        }
        quorvex_set_log_sink(NULL, NULL);
        captured[0] = '\0';
        remove(image);
    }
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
        /* Gives up at once, because everything after this goes through the table. */
        return 1;
    }
    /* Copied as bytes because the slots have different function types. This relies on the
       compile-time checks that the table is exactly 15 pointers. */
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
    /* The expected text is the line as logged, which is not always the field's name: a hyphen
       here, and "fsys_renam" for fsys_rename below. */
    expect("slot 4", "fsys-rmdir\n", ops->fsys_rmdir(NULL, (int64_t)-1));
    expect("slot 5", "fsys_remove\n", ops->fsys_remove(NULL, "a", "b", "c", "d"));
    expect("slot 6", "fsys_renam\n", ops->fsys_rename(NULL, "old", "new"));
    /* The buffer handed over is the capture buffer itself, so a slot that wrote its data there
       would disturb the text being compared. */
    expect("slot 9", "fsys-read\n", ops->fsys_read(captured, 1u, 512u, NULL));
    expect("slot 11", "fsys_seek\n", ops->fsys_seek(NULL, 0L, 2));
    expect("slot 12", "fsys-isend\n", (long)ops->fsys_isend(NULL, 9));
    /* A null handle must be accepted silently: no line and a result of 0. */
    expect("close of a null handle", no_text, ops->fsys_close(NULL));
    /* Windows hosts append with fsys_write: the DLL's descriptor export is a
     * stub that refuses. */
#ifdef _WIN32
    expect("write_fd", "write file failed! this system has no file descriptors, use fsys_write!!\n",
           (long)quorvex_write_fd(NULL, 0, 1));
    expect("write_fd_at",
           "write file failed! this system has no file descriptors, use fsys_write!!\n",
           (long)quorvex_write_fd_at(NULL, 0, 0, 1, QUORVEX_FD_NO_HOLES));
#else
    expect("write_fd of a null handle", "write file failed! file handle is NULL!!\n",
           (long)quorvex_write_fd(NULL, 0, 1));
    expect("write_fd_at of a null handle", "write file failed! file handle is NULL!!\n",
           (long)quorvex_write_fd_at(NULL, 0, 0, 1, QUORVEX_FD_NO_HOLES));
#endif
    /* The checks that follow do not look at logged lines. check_init_ex installs the sink again
       for itself. */
    quorvex_set_log_sink(NULL, NULL);

    if (strcmp(quorvex_version(), QVX_EXPECTED_VERSION) != 0) {
        printf("FAIL version \"%s\", expected \"%s\"\n", quorvex_version(), QVX_EXPECTED_VERSION);
        ++failures;
    }

    check_layouts();
    check_names();
    check_directory();
    check_label_and_text();
    check_init_ex();

    printf("%s\n", failures ? "FAILED" : "ok");
    /* Returns 1 rather than the count, since many systems keep only the low eight bits of an exit
       status and 256 failures would then look like success. */
    return failures ? 1 : 0;
}
