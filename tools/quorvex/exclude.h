// --exclude patterns: globs on an entry's path relative to SOURCE_DIR.
#pragma once

#include <string>
#include <vector>

namespace qcli {

// One pattern, as given.  "*" matches any run of characters within one path
// component, "?" one character, "[abc]", "[a-z]" and "[!abc]" one character
// of (or not of) a set, "**" any number of whole components (as in "a/**/b",
// "**/tmp", "build/**"), and "\" makes the next character literal.  A
// pattern without "/" is matched against the entry's name at any depth
// ("*.o", ".git"); one with "/" against the whole path from SOURCE_DIR (a
// leading "/" is dropped).  A trailing "/" makes it match directories only.
// An excluded directory is left out with everything in it.
struct exclude_pattern {
    std::string text;
    std::vector<std::string> parts;  // split at "/"
    bool anywhere = false;           // no "/": the name at any depth
    bool dirs_only = false;
};

exclude_pattern make_exclude_pattern(const std::string &text);

// Whether path ("a/b/c", no leading "/") matches.
bool exclude_matches(const exclude_pattern &p, const std::string &path, bool is_dir);

// Reads patterns from a file, one a line; empty lines and lines starting with
// "#" are skipped.  False (with err) when the file cannot be read.
bool read_exclude_file(const std::string &path, std::vector<std::string> &out, std::string &err);

}  // namespace qcli
