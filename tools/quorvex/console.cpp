/*
 * Writes the command's messages through the host layer and redraws one progress line in place. The
 * message functions share one console_mode object, so its json flag must be set before any say()
 * it is meant to silence. The log sink joins the library's text into whole lines, from which
 * tail() takes the newest for a failure message.
 */
#include "console.h"

#include <cstdio>
#include <vector>

#include "geometry.h"
#include "host_fs.h"
#include "text.h"

namespace qcli {

console_mode &console() {
    static console_mode mode;
    return mode;
}

void say(const std::string &text) {
    if (!console().json) host::write_out(text + "\n");
}
void complain(const std::string &text) { host::write_err("quorvex: " + text + "\n"); }
void warn(const std::string &text) {
    host::write_err("quorvex: warning: " + text + "\n");
    console().warnings.push_back(text);
}

void QVX_CALL log_keeper::sink(const char *line, void *ctx) {
    auto *self = static_cast<log_keeper *>(ctx);
    if (!line) return;
    if (self->verbose) host::write_err(line);
    // Text may come in pieces: "ab" and then "c\nd" store the line "abc" and leave "d" waiting in
    // partial.
    self->partial += line;
    size_t nl;
    while ((nl = self->partial.find('\n')) != std::string::npos) {
        self->lines.push_back(self->partial.substr(0, nl));
        self->partial.erase(0, nl + 1);
        if (self->lines.size() > 8) self->lines.pop_front();
    }
}

// An unfinished line is newer than any stored one, so it wins over lines.back().
std::string log_keeper::tail() const {
    if (verbose || (lines.empty() && partial.empty())) return std::string();
    // The library's last line says what it refused or what failed.
    std::string last = !partial.empty() ? partial : lines.back();
    while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
    return " (the library's last line: \"" + printable(last) +
           "\"; --verbose shows the library's log)";
}

void progress_bar::update(bool force) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    drawn = true;
    // Files stand in when there are no bytes to count, and an empty job shows as full. 300 of 700
    // bytes give 0.428: 12 of 30 marks and 42%, both rounded down.
    const double frac = total_bytes ? static_cast<double>(bytes) / total_bytes
                        : total_files ? static_cast<double>(files) / total_files
                                      : 1.0;
    const int width = 30;
    const int filled = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    char buf[160];
    std::snprintf(buf, sizeof buf, "\r[%s] %3d%% %s of %s, %llu/%llu files ", bar.c_str(),
                  static_cast<int>(frac * 100), human_bytes(bytes).c_str(),
                  human_bytes(total_bytes).c_str(), static_cast<unsigned long long>(files),
                  static_cast<unsigned long long>(total_files));
    host::write_err(buf);
}

void progress_bar::finish() {
    if (enabled && drawn) host::write_err("\r\033[K");
    // A second finish() then writes nothing, and a later update() draws without waiting out the
    // interval.
    drawn = false;
}

}  // namespace qcli
