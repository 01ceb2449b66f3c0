// Records every transfer the device makes, through the platform seam, and
// resets the seams around a test.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/seams.h"

namespace qt {

struct Xfer {
    int is_write;
    uint64_t pos;  // byte position in the image file
    uint32_t len;  // bytes asked for
    bool operator==(const Xfer &o) const {
        return is_write == o.is_write && pos == o.pos && len == o.len;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Xfer &x) {
    return os << (x.is_write ? "W " : "R ") << x.pos / 512 << "+" << x.len / 512;
}

struct Seams {
    std::vector<Xfer> xfers;
    Seams() {
        plat_seams_reset();
        g_plat_seams.observer = record;
        g_plat_seams.observer_ctx = &xfers;
    }
    ~Seams() { plat_seams_reset(); }
    Seams(const Seams &) = delete;
    Seams &operator=(const Seams &) = delete;

    std::vector<Xfer> reads() const {
        std::vector<Xfer> r;
        for (const Xfer &x : xfers)
            if (!x.is_write) r.push_back(x);
        return r;
    }
    size_t writes() const { return xfers.size() - reads().size(); }

  private:
    static void record(void *ctx, int is_write, uint64_t pos, uint32_t len) {
        static_cast<std::vector<Xfer> *>(ctx)->push_back({is_write, pos, len});
    }
};

}  // namespace qt
