/*
 * Takes one volume through the function table in the order init, mkdir, open, write, close, exit,
 * then lets fsck judge the unmounted image; ASSERT guards results that later calls use.
 */
#include <gtest/gtest.h>

#include "support.h"

TEST(Smoke, FormatsAndUnmounts) {
    qt::TempDir dir;
    part_info p = qt::make_part(dir.file("a.img"), 65536, 0, 0, "DISK");
    fsys_ops *ops = GetInterface();
    fsys_volume *v = ops->fsys_init(&p);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(ops->fsys_mkdir(v, "/docs"), 0);
    fsys_file *f = ops->fsys_open(v, "/docs/Annual report.txt");
    ASSERT_NE(f, nullptr);
    const char text[] = "hello world";
    EXPECT_EQ(ops->fsys_write(text, 1, 11, f), 11u);
    ops->fsys_close(f);
    EXPECT_EQ(ops->fsys_exit(v), 0);
    auto r = qt::fsck(dir.file("a.img"));
    EXPECT_EQ(r.status, 0) << r.out;
}
