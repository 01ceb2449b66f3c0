/*
 * Gathers the facts of a finished run and turns them into indented JSON text. fill_report sets the
 * fields both commands share; the caller sets the rest, then passes the struct to the JSON
 * function for its type. Both functions build the nested objects first and go through contents_of
 * and text_of, so the contents block and the formatting are the same for either command.
 */
#include "report.h"

#include "console.h"
#include "host_fs.h"

namespace qcli {

// The image length and the warnings are taken at the moment of the call, so the file must have its
// final length by then, and a warning said later is not in the report.
void fill_report(report_common &r, const std::string &image, uint64_t volume_offset,
                 uint32_t volume_sectors, uint32_t cluster_size, uint64_t directories,
                 uint64_t files, uint64_t bytes) {
    r.image = image;
    r.image_size = host::file_length(image);
    r.volume_offset = volume_offset;
    r.volume_sectors = volume_sectors;
    r.cluster_size = cluster_size;
    r.directories = directories;
    r.files = files;
    r.bytes = bytes;
    r.warnings = console().warnings;
}

namespace {

json contents_of(uint64_t directories, uint64_t files, uint64_t bytes) {
    return {{"directories", directories}, {"files", files}, {"bytes", bytes}};
}

std::string text_of(const json &object) {
    // The default error handler would throw on a path that is not valid UTF-8.
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string report_json_text(const build_report &r, const std::string &version) {
    // The free count stops at 0 instead of wrapping: 10 used of 8 gives 0, not a number near 2^64.
    json clusters = {{"total", r.clusters_total},
                     {"used", r.clusters_used},
                     {"free", r.clusters_total > r.clusters_used ? r.clusters_total - r.clusters_used : 0}};
    // Sectors are widened before the multiplication, since 8388608 sectors of 512 bytes are
    // already 2^32 bytes. An empty label is written as null.
    json volume = {{"offset", r.volume_offset},
                   {"size", static_cast<uint64_t>(r.volume_sectors) * 512},
                   {"sectors", r.volume_sectors},
                   {"size_chosen", r.size_chosen},
                   {"fat_type", r.fat32 ? "FAT32" : "FAT16"},
                   {"cluster_size", r.cluster_size},
                   {"label", r.label.empty() ? json(nullptr) : json(r.label)},
                   {"clusters", clusters}};
    json object = {{"quorvex", version},
                   {"image", r.image},
                   {"image_size", r.image_size},
                   {"volume", volume},
                   {"contents", contents_of(r.directories, r.files, r.bytes)},
                   {"partition_table", r.partition_table},
                   {"warnings", r.warnings}};
    return text_of(object);
}

std::string add_report_json_text(const add_report &r, const std::string &version) {
    json clusters = {{"free_before", r.clusters_free_before}, {"free", r.clusters_free}};
    json volume = {{"offset", r.volume_offset},
                   {"size", static_cast<uint64_t>(r.volume_sectors) * 512},
                   {"sectors", r.volume_sectors},
                   {"found_in", r.found_in},
                   {"cluster_size", r.cluster_size},
                   {"clusters", clusters}};
    json object = {{"quorvex", version},
                   {"image", r.image},
                   {"image_size", r.image_size},
                   {"volume", volume},
                   {"added_under", r.added_under},
                   {"contents", contents_of(r.directories, r.files, r.bytes)},
                   {"existing_left", r.existing_left},
                   {"warnings", r.warnings}};
    return text_of(object);
}

}  // namespace qcli
