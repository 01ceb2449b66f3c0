/*
 * Makes names fit for messages and converts between UTF-8 and Windows wide text. ASCII bytes are
 * decoded here, while longer sequences go to the library's decoder through rules(), and printable
 * walks a name with the result. What counts as valid beyond ASCII therefore depends on whether the
 * library is loaded.
 */
#include "text.h"

#include "library.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qcli {

// The caller must keep i below s.size().
int utf8_decode(const std::string &s, size_t i, uint32_t &cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const auto decode = rules().utf8_decode;  // absent before quorvex.dll is loaded
    // Without the library every non-ASCII byte counts as malformed, so printable shows it as \xNN.
    const int len = decode ? decode(s.data() + i, static_cast<uint32_t>(s.size() - i), &cp) : -1;
    return len < 0 ? 0 : len;
}

std::string ascii_lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string printable(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const int len = utf8_decode(s, i, cp);
        if (len > 1 || (len == 1 && cp >= 0x20 && cp != 0x7F)) {
            out.append(s, i, static_cast<size_t>(len));
            i += static_cast<size_t>(len);
            continue;
        }
        // Only one byte is escaped before decoding resumes, so a bad byte does not swallow valid
        // text after it; a newline becomes \x0a.
        const auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
        ++i;
    }
    return out;
}

#ifdef _WIN32
std::wstring utf8_to_wide(const std::string &s) {
    if (s.empty()) return std::wstring();
    // The first call only measures. The length is passed explicitly, so n counts no terminator;
    // zero length is an error to this call, hence the early return.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string wide_to_utf8(const std::wstring &w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}
#endif

}  // namespace qcli
