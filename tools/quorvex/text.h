// Text helpers of the quorvex command: names shown in messages, and the
// wide-text conversions the Windows build needs.  What a name may be on the
// volume is the library's to say (library.h).
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

// Decodes one UTF-8 character at s[i] as the library does; returns its
// length (1..4) and stores the code point, or returns 0 for a malformed
// sequence (cut off, overlong, surrogate, above U+10FFFF, stray continuation
// byte).
int utf8_decode(const std::string &s, size_t i, uint32_t &cp);

// The text with the 26 ASCII capital letters turned into small (capital)
// ones; every other byte unchanged.
std::string ascii_lower(const std::string &s);
std::string ascii_upper(const std::string &s);

// Shows a name for a message: bytes that are not printable ASCII and not
// part of valid UTF-8 (as the library decodes it) appear as \xNN, control
// characters as \xNN too.
std::string printable(const std::string &s);

#ifdef _WIN32
std::wstring utf8_to_wide(const std::string &s);
std::string wide_to_utf8(const std::wstring &w);
#endif

}  // namespace qcli
