// The archive source of a build without libarchive (the Windows build:
// Debian has no libarchive for mingw-w64).  Directories still work; an
// archive or manifest is refused with a message that says why.
#include "archive_source.h"
#include "text.h"

namespace qcli {

bool archive_sources_supported() { return false; }

archive_listing read_archive(const archive_request &req) {
    archive_listing out;
    const std::string first =
        req.guessed ? "source " + printable(req.source) + " is not a directory, and " : "";
    out.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                          first + "this build of quorvex does not read archives or manifests (it was "
                          "built without libarchive); extract the archive and give its "
                          "directory as SOURCE"});
    return out;
}

}  // namespace qcli
