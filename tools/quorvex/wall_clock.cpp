// The local time zone through the C runtime of each platform.
#include "wall_clock.h"

#include <ctime>

namespace qcli {

int64_t local_utc_offset(int64_t t) {
#ifdef _WIN32
    __time64_t tt = static_cast<__time64_t>(t);
    std::tm local{};
    if (_localtime64_s(&local, &tt) != 0) return 0;
    const __time64_t as_utc = _mkgmtime64(&local);
    return as_utc == -1 ? 0 : static_cast<int64_t>(as_utc) - t;
#else
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm local{};
    if (!localtime_r(&tt, &local)) return 0;
    return static_cast<int64_t>(local.tm_gmtoff);
#endif
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace qcli
