// FAT time and date stamps of new entries.
#include "names/names.h"
#include "platform/platform.h"

namespace {

// The 7-bit year field counts from 1980, so the stamps cover 1980 to 2107;
// a clock outside that range is pinned to the nearest end.
enum class range { before, inside, after };

range year_range(const std::tm &t) {
    long year = static_cast<long>(t.tm_year) + 1900;
    if (year < 1980) return range::before;
    if (year > 2107) return range::after;
    return range::inside;
}

std::tm clock_or_epoch() {
    std::tm t{};
    if (!plat_clock_now(&t)) {
        t = std::tm{};
        t.tm_year = 80;  // an unreadable clock stamps 1980-01-01 00:00:00
        t.tm_mday = 1;
    }
    return t;
}

}  // namespace

uint16_t fat_time_encode(const std::tm &t) {
    switch (year_range(t)) {
    case range::before: return 0;
    case range::after: return static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    case range::inside: break;
    }
    return static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | ((t.tm_sec > 59 ? 59 : t.tm_sec) / 2));
}

uint16_t fat_date_encode(const std::tm &t) {
    switch (year_range(t)) {
    case range::before: return static_cast<uint16_t>((0 << 9) | (1 << 5) | 1);
    case range::after: return static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    case range::inside: break;
    }
    int year = t.tm_year + 1900 - 1980;
    return static_cast<uint16_t>((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

void fat_stamp_now(uint16_t *time, uint16_t *date) {
    const std::tm t = clock_or_epoch();
    *time = fat_time_encode(t);
    *date = fat_date_encode(t);
}

uint16_t fat_time_now() { return fat_time_encode(clock_or_epoch()); }

uint16_t fat_date_now() { return fat_date_encode(clock_or_epoch()); }
