// fsys_init with format options.
#include "format/format.h"
#include "interface/records.h"
#include "interface/slots.h"
#include "platform/platform.h"

// Sets out to all zero before any check, so null options and each refusal leave the settings a
// plain fsys_init uses; why may be null and is written only on refusal.
bool format_settings_from(const quorvex_format_options *options, format_settings &out,
                          const char **why) {
    out = format_settings{};
    if (!options) return true;
    quorvex_format_options o;
    if (!record_in(options, o)) {
        if (why) *why = "the format options hold fields this library does not know";
        return false;
    }
    // format_choose_typed takes any nonzero type except 16 as FAT32, so a 12 let through here
    // would be formatted as FAT32.
    if (o.fat_type != QUORVEX_FAT_AUTO && o.fat_type != QUORVEX_FAT16 &&
        o.fat_type != QUORVEX_FAT32) {
        if (why) *why = "the format options ask for a FAT type other than 16 or 32";
        return false;
    }
    out.fat_type = o.fat_type;
    out.hidden_sectors = o.hidden_sectors;
    out.volume_id = o.volume_id;
    return true;
}

extern "C" QVX_EXPORT fsys_volume *QVX_CALL quorvex_init_ex(const part_info *part,
                                                            const quorvex_format_options *options) {
    format_settings settings;
    const char *why = "";
    // Refused options end the call before part is used, with one log line and a null volume.
    if (!format_settings_from(options, settings, &why)) {
        plat_log("init part, %s!\n", why);
        return nullptr;
    }
    return fsys_init_with(part, settings);
}
