// Entry creation, with the parent directory reported to the caller (the file
// handle keeps it to reach its entry after the parent's buffer grows).
#pragma once

#include "dir/dir.h"

// volume and path are not null (the slots check them).  0 or an error code,
// with its line logged.
int dir_create_entry_in(fsys_volume *volume, dirent_pos *pos, const char *path, int is_dir,
                        dir_node **parent_out);
