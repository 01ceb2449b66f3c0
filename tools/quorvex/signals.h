// The signals that stop a build.  While a stop_signals_guard lives, the stop
// signals only raise a flag that the build checks between steps (so the
// half-built image is removed and the command exits with a failure), and the
// signals whose failure should reach the command as a failed call instead
// (SIGXFSZ: a file-size limit) are ignored; the earlier handlers come back
// when it ends.
#pragma once

#include <string>

namespace qcli {

// Whether a stop signal arrived since the guard was set up.
bool interrupted();

// A build stopped by a signal exits as shells report such a stop: 128 plus
// the signal's number (130 for SIGINT); and says which signal it was.
int interrupted_status();
std::string interrupted_text();

class stop_signals_guard {
public:
    stop_signals_guard();
    ~stop_signals_guard();
    stop_signals_guard(const stop_signals_guard &) = delete;
    stop_signals_guard &operator=(const stop_signals_guard &) = delete;

private:
    void (*stop_handlers_[8])(int) = {};
    void (*ignored_handlers_[2])(int) = {};
};

}  // namespace qcli
