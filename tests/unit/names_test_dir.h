// A directory held only in memory for the names tests: a zero-filled contents
// buffer with its index, wrapped in the node the name operations take.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "names/names.h"

namespace qt {

struct MemDir {
    std::vector<uint8_t> buf;
    dir_data data{};
    dir_node node{};
    charset_ops cs{};

    explicit MemDir(uint32_t slots = 128) : buf(slots * SLOT_SIZE, 0) {
        data.first_cluster = 2;
        data.buf = buf.data();
        data.size = data.capacity = static_cast<uint32_t>(buf.size());
        node.data = &data;
        charset_init(&cs);
        reindex();
    }
    ~MemDir() { dir_index_free(&data); }
    MemDir(const MemDir &) = delete;
    MemDir &operator=(const MemDir &) = delete;

    uint8_t *slot(uint32_t i) { return buf.data() + SLOT_SIZE * i; }

    // Rebuilds the index after the buffer was written by hand.
    void reindex() { ASSERT_EQ(dir_index_build(&data), FSYS_OK); }

    // Writes the entry set of name at the first free slot, the way entry
    // creation does, and returns its slot count (0 when refused).
    int add(const std::string &name, int is_dir = 0) {
        uint32_t at = data.index.free_start;
        int n = build_entry_set(&cs, &node, buf.data() + at, name.c_str(), is_dir);
        if (n > 0) dir_index_add_set(&data, at, static_cast<uint32_t>(n));
        return n;
    }
};

}  // namespace qt
