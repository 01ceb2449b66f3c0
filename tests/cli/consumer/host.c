/* A host of the installed library: builds a volume with one directory and
 * one file through the operation table.  Usage: host IMAGE */
#include <stdio.h>
#include <string.h>

#include <quorvex.h>

static void quiet(const char *line, void *ctx) {
    (void)line;
    (void)ctx;
}

int main(int argc, char **argv) {
    static const char text[] = "written by the installed library\n";
    part_info part;
    fsys_ops *ops;
    fsys_volume *vol;
    fsys_file *file;
    if (argc != 2) return 2;
    quorvex_set_log_sink(quiet, NULL);
    memset(&part, 0, sizeof part);
    strncpy(part.szImgFile, argv[1], sizeof part.szImgFile - 1);
    part.LAB_setcnt = 65536;
    strcpy(part.valume, "HOST");
    part.doformat = 1;
    ops = GetInterface();
    vol = ops->fsys_init(&part);
    if (!vol) return 1;
    if (ops->fsys_mkdir(vol, "/docs") != FSYS_OK) return 1;
    file = ops->fsys_open(vol, "/docs/hello.txt");
    if (!file) return 1;
    if (ops->fsys_write(text, 1, sizeof text - 1, file) != sizeof text - 1) return 1;
    ops->fsys_close(file);
    if (ops->fsys_exit(vol) != FSYS_OK) return 1;
    printf("library %s\n", quorvex_version());
    return 0;
}
