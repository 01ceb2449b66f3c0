/*
 * Parses sizes and epoch seconds digit by digit, testing the range before each multiplication, so
 * text that is malformed or too large gives an empty result rather than a clamped or partial
 * value.
 */
#include "size_text.h"

#include <cctype>

namespace qcli {

std::optional<uint64_t> parse_size(const std::string &text) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++i;
    }
    if (i == 0) return std::nullopt;
    std::string suffix;
    // The suffix is everything after the digits: "1.5G" leaves ".5G", whose first character
    // matches no unit.
    for (; i < text.size(); ++i)
        suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    int shift = 0;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: return std::nullopt;
        }
        const std::string rest = suffix.substr(1);
        if (!(rest.empty() || rest == "B" || rest == "IB")) return std::nullopt;
    }
    // 16777215T passes; 16777216T would be 2^64 and is refused before the shift could lose its top
    // bit.
    if (shift && v > (UINT64_MAX >> shift)) return std::nullopt;
    return v << shift;
}

std::optional<int64_t> parse_epoch(const std::string &text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        const int64_t d = text[i] - '0';
        // Keeps v at most INT64_MAX, so the negation at the end cannot overflow; the text of
        // INT64_MIN is refused too.
        if (v > (INT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

}  // namespace qcli
