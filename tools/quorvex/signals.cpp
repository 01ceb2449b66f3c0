#include "signals.h"

#include <csignal>
#include <iterator>
#include <string>

namespace qcli {

namespace {

// The number of the stop signal that arrived, 0 while none did.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int sig) { g_interrupted = sig; }

// The signals that stop a build: those whose default would end the command
// on the spot, leaving the work file behind.
constexpr int stop_signals[] = {
    SIGINT, SIGTERM,
#ifndef _WIN32
    SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
#endif
};
// Ignored during a build, so the failure they stand for reaches the command
// as an error of the call instead: SIGXFSZ (a file-size limit; the write
// fails and the build stops cleanly).  SIGPIPE is ignored by the whole
// command (main.cpp).
constexpr int ignored_signals[] = {
#ifndef _WIN32
    SIGXFSZ,
#endif
    0,
};

}  // namespace

bool interrupted() { return g_interrupted != 0; }

int interrupted_status() { return 128 + static_cast<int>(g_interrupted); }

std::string interrupted_text() {
    return "interrupted by signal " + std::to_string(static_cast<int>(g_interrupted));
}

stop_signals_guard::stop_signals_guard() {
    static_assert(std::size(stop_signals) <= sizeof stop_handlers_ / sizeof stop_handlers_[0]);
    static_assert(std::size(ignored_signals) <=
                  sizeof ignored_handlers_ / sizeof ignored_handlers_[0]);
    g_interrupted = 0;
    for (size_t i = 0; i < std::size(stop_signals); ++i)
        stop_handlers_[i] = std::signal(stop_signals[i], on_interrupt);
    for (size_t i = 0; i < std::size(ignored_signals); ++i)
        if (ignored_signals[i] != 0) ignored_handlers_[i] = std::signal(ignored_signals[i], SIG_IGN);
}

stop_signals_guard::~stop_signals_guard() {
    for (size_t i = 0; i < std::size(stop_signals); ++i)
        std::signal(stop_signals[i], stop_handlers_[i]);
    for (size_t i = 0; i < std::size(ignored_signals); ++i)
        if (ignored_signals[i] != 0) std::signal(ignored_signals[i], ignored_handlers_[i]);
}

}  // namespace qcli
