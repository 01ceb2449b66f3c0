// Names one directory of the volume cannot hold side by side: names equal
// once case is folded (Unicode simple case folding, as Windows compares
// names), and what to do about them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qcli {

enum class clash_policy {
    error,   // report every clash; nothing is built
    skip,    // keep the first name in byte order, leave the others out
    rename,  // store the later ones as "name (2).ext", "name (3).ext", ...
};

// Reads "error", "skip" or "rename".
std::optional<clash_policy> parse_clash_policy(const std::string &text);

struct clash_verdict {
    enum class action { keep, clash, skip, rename } what = action::keep;
    size_t first = 0;        // clash, skip, rename: the name it clashes with
    std::string stored_as;   // keep: the name; rename: the new name
};

// One verdict per name of a directory, in the order given.  The outcome
// depends only on the set of names, not on their order: names are settled in
// byte order, the first of each folded name is kept, and a new name takes
// the smallest number whose name clashes with no name of the directory,
// given or new.
std::vector<clash_verdict> settle_clashes(const std::vector<std::string> &names,
                                          clash_policy policy);

// "name (n).ext": the number goes before the last dot (not a leading one),
// or at the end when there is no such dot.
std::string numbered_name(const std::string &name, unsigned n);

}  // namespace qcli
