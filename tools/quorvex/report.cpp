#include "report.h"

namespace qcli {


std::string report_json_text(const build_report &r, const std::string &version) {
    json clusters = {{"total", r.clusters_total},
                     {"used", r.clusters_used},
                     {"free", r.clusters_total > r.clusters_used ? r.clusters_total - r.clusters_used : 0}};
    json volume = {{"offset", r.volume_offset},
                   {"size", static_cast<uint64_t>(r.volume_sectors) * 512},
                   {"sectors", r.volume_sectors},
                   {"size_chosen", r.size_chosen},
                   {"fat_type", r.fat32 ? "FAT32" : "FAT16"},
                   {"cluster_size", r.cluster_size},
                   {"label", r.label.empty() ? json(nullptr) : json(r.label)},
                   {"clusters", clusters}};
    json contents = {{"directories", r.directories}, {"files", r.files}, {"bytes", r.bytes}};
    json object = {{"quorvex", version},
                   {"image", r.image},
                   {"image_size", r.image_size},
                   {"volume", volume},
                   {"contents", contents},
                   {"partition_table", r.partition_table},
                   {"warnings", r.warnings}};
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qcli
