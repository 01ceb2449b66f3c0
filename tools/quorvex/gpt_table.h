// The GPT partition scheme: the image is a GPT disk whose one partition
// holds the volume (the table's sectors come from gpt.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gpt.h"
#include "partition.h"
#include "partition_type.h"

namespace qcli {

// What the options ask of the GPT.
struct gpt_choice {
    partition_type type;                            // esp unless --partition-type says otherwise
    std::string name;                               // the partition's name as given (UTF-8)
    std::u16string name_units;                      // the same in UTF-16, at most 36 units
    std::optional<guid> disk_guid, partition_guid;  // --disk-guid, --partition-guid
    // GUIDs not given are derived from what the volume holds (reproducible
    // mode) instead of drawn at random.
    bool derive_guids = false;
};

// Checks a --partition-name: its UTF-16 units (decoded as the library
// decodes UTF-8), or the complaint.
std::string gpt_name_problem(const std::string &name, std::u16string &units);

// The name a partition of this type gets when none is given.
std::string default_gpt_name(const partition_type &type, const std::string &label);

std::unique_ptr<partition_scheme> gpt_partition_table(const gpt_choice &choice);

}  // namespace qcli
