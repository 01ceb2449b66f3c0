// Names as Windows and case-insensitive readers compare them: every
// character through Unicode simple case folding (one code point to one).
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

// The simple case folding of one code point (itself when it has none).
uint32_t fold_code_point(uint32_t cp);

// The folded form of a UTF-8 name, one element per character; two names
// that readers take for the same name have equal keys.  A byte that is not
// part of well-formed UTF-8 stays a distinct element of its own.
std::u32string fold_key(const std::string &name);

// fold_key(name) appended to key.
void append_fold_key(const std::string &name, std::u32string &key);

}  // namespace qcli
