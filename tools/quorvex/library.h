// How the command reaches the library: the operation table and the native
// extras, gathered in one record so that the build code does not care whether
// they came from a linked libquorvex.so or from quorvex.dll loaded at run time.
#pragma once

#include <string>

#include "quorvex.h"

namespace qcli {

struct library {
    fsys_ops *ops = nullptr;
    void(QVX_CALL *set_log_sink)(quorvex_log_fn, void *) = nullptr;
    void(QVX_CALL *clock_fixed)(int64_t) = nullptr;
    void(QVX_CALL *clock_local)(void) = nullptr;
    const char *(QVX_CALL *version)(void) = nullptr;
};

// Fills lib.  Returns an empty text on success, otherwise what went wrong
// (for instance that quorvex.dll was not found next to the program).
std::string load_library(library &lib);

}  // namespace qcli
