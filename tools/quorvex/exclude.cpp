/*
 * Splits exclude patterns and paths at slashes and matches them piece by piece, backtracking over
 * the wildcards. make_exclude_pattern() settles whether a pattern is held against the last name or
 * the whole path, and exclude_matches() follows that choice. Comparison is by byte, with case
 * significant. read_exclude_file() only gathers lines, which still have to be made into patterns.
 */
#include "exclude.h"

#include <fstream>

namespace qcli {

namespace {

// The result has at least one part, even for "", so parts[0] and parts.back() in exclude_matches()
// are valid. Empty parts stay: "a//b" gives "a", "", "b".
std::vector<std::string> split_path(const std::string &s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = s.find('/', start);
        parts.push_back(s.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A bracket set at p[i] ('['); sets i past it.  -1: no well-formed set (the
// '[' is then an ordinary character).
int match_set(const std::string &p, size_t &i, unsigned char c) {
    size_t j = i + 1;
    bool negate = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negate = true;
        ++j;
    }
    bool found = false;
    bool first = true;
    // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
    for (; j < p.size() && (first || p[j] != ']'); first = false) {
        unsigned char lo = static_cast<unsigned char>(p[j]);
        if (lo == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
        unsigned char hi = lo;
        // A '-' right before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            hi = static_cast<unsigned char>(p[j + 2]);
            j += 2;
        }
        if (c >= lo && c <= hi) found = true;
        ++j;
    }
    // Here i is left unchanged, so the caller can go on with the '[' itself.
    if (j >= p.size()) return -1;
    i = j + 1;
    return found != negate ? 1 : 0;
}

// One component against one pattern component ("*", "?", sets, escapes).
bool match_component(const std::string &p, size_t pi, const std::string &s, size_t si) {
    while (pi < p.size()) {
        const char pc = p[pi];
        if (pc == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            if (pi == p.size()) return true;
            // Tries each place where the star could end: for "*.o" against "a.o", k = 0 fails and
            // k = 1 matches.
            for (size_t k = si; k <= s.size(); ++k)
                if (match_component(p, pi, s, k)) return true;
            return false;
        }
        if (si == s.size()) return false;
        if (pc == '?') {
            ++pi;
            ++si;
            continue;
        }
        if (pc == '[') {
            size_t next = pi;
            const int m = match_set(p, next, static_cast<unsigned char>(s[si]));
            if (m >= 0) {
                if (m == 0) return false;
                pi = next;
                ++si;
                continue;
            }
        }
        char literal = pc;
        // A backslash at the very end of the pattern stands for itself.
        if (pc == '\\' && pi + 1 < p.size()) literal = p[++pi];
        if (literal != s[si]) return false;
        ++pi;
        ++si;
    }
    return si == s.size();
}

bool match_parts(const std::vector<std::string> &p, size_t pi, const std::vector<std::string> &s,
                 size_t si) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == "**") {
        for (size_t k = si; k <= s.size(); ++k)
            if (match_parts(p, pi + 1, s, k)) return true;
        return false;
    }
    if (si == s.size()) return false;
    return match_component(p[pi], 0, s[si], 0) && match_parts(p, pi + 1, s, si + 1);
}

}  // namespace

exclude_pattern make_exclude_pattern(const std::string &text) {
    exclude_pattern p;
    p.text = text;
    std::string body = text;
    if (body.size() > 1 && body.back() == '/') {
        p.dirs_only = true;
        while (body.size() > 1 && body.back() == '/') body.pop_back();
    }
    // Tested after the trailing slashes go and before the leading one does: "build/" matches a
    // directory of that name at any depth, "/build" only at the top.
    p.anywhere = body.find('/') == std::string::npos;
    if (!body.empty() && body[0] == '/') body.erase(0, 1);
    p.parts = split_path(body);
    return p;
}

bool exclude_matches(const exclude_pattern &p, const std::string &path, bool is_dir) {
    if (p.dirs_only && !is_dir) return false;
    const std::vector<std::string> parts = split_path(path);
    if (p.anywhere) return match_component(p.parts[0], 0, parts.back(), 0);
    return match_parts(p.parts, 0, parts, 0);
}

bool read_exclude_file(const std::string &path, std::vector<std::string> &out, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A pattern that starts with '#' can be written "\#", which match_component() reads as a
        // plain '#'.
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    // The loop also ends at the end of the file, so only bad() tells a read error. Patterns read
    // before it remain in out.
    if (in.bad()) {
        err = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace qcli
