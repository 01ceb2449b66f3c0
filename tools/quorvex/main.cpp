// The quorvex command.  `quorvex build IMAGE SOURCE` is its main job.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "add_command.h"
#include "build_command.h"
#include "clash.h"
#include "exclude.h"
#include "volume_id.h"
#include "host_fs.h"
#include "library.h"
#include "size_text.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#ifndef QUORVEX_CLI_VERSION
// This fallback applies only when the build defines no version of its own. A definition from the
// compiler's command line must arrive as a quoted string, because run joins the macro into the
// --version text.
#define QUORVEX_CLI_VERSION "0.0.0"
#endif

namespace {

using namespace qcli;

// Validator for options that take a byte count.
struct size_validator : CLI::Validator {
    // CLI11 takes an empty text from func_ as a pass and any other text as the complaint. The
    // validator only judges: the option keeps the text as typed, and run calls parse_size on it
    // again after the parse. The type adds no members to CLI::Validator, so a copy made as the
    // plain base type still holds the whole check.
    size_validator() {
        name_ = "SIZE";
        func_ = [](const std::string &text) {
            return parse_size(text) ? std::string()
                                    : "'" + text + "' is not a byte count (like 4096, 64M, 2G)";
        };
    }
};

// "build" or "build, list, ...": the names of the subcommands.
std::string subcommand_list(CLI::App &app) {
    // Passing the empty filter to get_subcommands yields the subcommands that are registered,
    // while the call without an argument yields those met on the command line. So this must run
    // after the last add_subcommand; with build and add registered it gives "build, add".
    std::string out;
    for (CLI::App *sub : app.get_subcommands({})) {
        if (!out.empty()) out += ", ";
        out += sub->get_name();
    }
    return out;
}

// The option values build and add share that arrive as text.
struct tree_option_texts {
    // Left empty when --source-format is not given, and then finish_tree_options leaves opt.format
    // at its default.
    std::string format;
    std::string stamp;
    // The default has to be a name that parse_clash_policy knows, since finish_tree_options
    // dereferences the result without testing it. A value from the command line is held to the
    // same three names by the IsMember check.
    std::string clash = "error";
    std::vector<std::string> exclude_files;
    // Set by add_time_and_tree_options and owned by the CLI::App. finish_tree_options dereferences
    // it, so the options must have been added before that call.
    CLI::Option *stamp_option = nullptr;
};

// --source-format and --manifest.
// verb: what the command does with the manifest's tree ("Build", "Add").
void add_source_options(CLI::App *sub, tree_options &opt, tree_option_texts &texts,
                        const std::string &verb) {
    // CLI11 keeps references to the variables it is given and writes to them during app.parse.
    // Both opt and texts must therefore stay alive and in place until the parse is over, which is
    // why run holds them as locals.
    sub->add_option("--source-format", texts.format,
                    "Take SOURCE as a directory or as an archive instead of telling by "
                    "what it is")
        ->type_name("dir|archive")
        ->check(CLI::IsMember({"dir", "archive"}));
    sub->add_option("--manifest", opt.manifest,
                    verb + " from an mtree manifest in place of SOURCE: each line names an "
                           "entry and, with contents=, the file holding its data (paths "
                           "relative to the current directory); time= stamps it with "
                           "--preserve-times")
        ->type_name("FILE");
}

// The time rule and the tree's options: --timestamp to --strict.  run names
// what the default time is the time of ("the build").
void add_time_and_tree_options(CLI::App *sub, tree_options &opt, tree_option_texts &texts,
                               const std::string &run) {
    // The stamp is taken as text so that finish_tree_options can parse it and word the complaint
    // itself. The option pointer is kept because its count tells a given --timestamp from an
    // absent one, whatever the text is.
    texts.stamp_option = sub->add_option(
        "--timestamp", texts.stamp,
        "Stamp every entry with this instant, in Unix seconds (default: "
        "$SOURCE_DATE_EPOCH if set, else the time of " + run + "); makes stamps UTC");
    texts.stamp_option->type_name("SECONDS");
    sub->add_flag("--preserve-times", opt.preserve_times,
                  "Stamp each entry with its source's modification time (no later than "
                  "--timestamp / $SOURCE_DATE_EPOCH when given)");
    // The pointer is needed for --local-time below. CLI11 applies an exclusion in both directions,
    // so naming it once refuses the two flags together in either order.
    CLI::Option *utc_flag = sub->add_flag(
        "--utc", opt.utc,
        "Store stamps as UTC wall-clock time.  FAT stamps have no time zone: by default they "
        "hold the local wall-clock time of the machine's TZ, and UTC with --timestamp or "
        "$SOURCE_DATE_EPOCH, so reproducible images do not depend on the build machine");
    sub->add_flag("--local-time", opt.local_time,
                  "Store stamps as local wall-clock time of TZ even with --timestamp or "
                  "$SOURCE_DATE_EPOCH")
        ->excludes(utc_flag);
    sub->add_flag("--follow-links", opt.follow_links,
                  "Copy what symbolic links point to (default: skip them with a warning)");
    sub->add_option("--on-clash", texts.clash,
                    "Names of one directory that FAT takes for the same (equal once case is "
                    "folded, as Windows compares names): error (default: list every clash, "
                    "build nothing), skip (keep the first in byte order), rename (store the "
                    "later ones as 'name (2).ext', 'name (3).ext', ...)")
        ->type_name("POLICY")
        ->check(CLI::IsMember({"error", "skip", "rename"}));
    // An option bound to a vector would otherwise go on taking the words after it: in "build
    // --exclude *.o out.img src" the image and the source would become patterns. With extra
    // arguments off, each --exclude takes exactly one value and is repeated for more.
    sub->add_option("--exclude", opt.excludes,
                    "Leave out entries matching this glob (repeatable): * ? [...] within a "
                    "name, ** across directories; without '/' it matches a name at any "
                    "depth, with '/' the path from SOURCE_DIR; a trailing '/' matches "
                    "directories only")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    // One value for each use, for the same reason as --exclude. Only the file names are gathered
    // here; the files are read in finish_tree_options, once the parse has succeeded.
    sub->add_option("--exclude-from", texts.exclude_files,
                    "Read --exclude patterns from FILE, one a line ('#' starts a comment line)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    sub->add_flag("--strict", opt.strict,
                  "Stop at anything the scan of the tree would only warn about (skipped "
                  "links and special files, renamed or skipped clashes, names Windows cannot "
                  "open)");
}

// --verbose and --json.
void add_output_options(CLI::App *sub, tree_options &opt) {
    sub->add_flag("-v,--verbose", opt.verbose,
                  "Show each entry as it is written, and the library's log lines on standard "
                  "error (a failure names them otherwise in one line)");
    sub->add_flag("--json", opt.json,
                  "Print the summary as one JSON object on standard output (warnings and "
                  "progress stay on standard error)");
}

// The shared options' values from their texts and the environment; the
// usage complaint, or the empty text.
std::string finish_tree_options(tree_options &opt, const tree_option_texts &texts) {
    // An empty text matches neither name, so without --source-format the field keeps the value it
    // came with.
    if (texts.format == "dir") opt.format = source_format::directory;
    if (texts.format == "archive") opt.format = source_format::archive;
    // The option outranks the environment: once --timestamp is given, SOURCE_DATE_EPOCH is not
    // even looked at, so a malformed value there cannot stop the command.
    if (texts.stamp_option->count() > 0) {
        opt.timestamp = parse_epoch(texts.stamp);
        if (!opt.timestamp) return "--timestamp needs a whole number of seconds";
    } else if (const char *env = std::getenv("SOURCE_DATE_EPOCH"); env && *env) {
        // The condition above treats a variable that is set but empty as unset. With
        // SOURCE_DATE_EPOCH= the timestamp stays as it was, while SOURCE_DATE_EPOCH=abc is parsed
        // here and ends in the usage complaint below.
        opt.timestamp = parse_epoch(env);
        if (!opt.timestamp)
            return "SOURCE_DATE_EPOCH must be a whole number of seconds, not '" +
                   std::string(env) + "'";
    }
    // Dereferenced without a test because the text is either the default "error" or one of the
    // names the IsMember check let through. A new policy must be added both to that check and to
    // parse_clash_policy.
    opt.on_clash = *parse_clash_policy(texts.clash);
    // The reader is handed the same list that --exclude filled during the parse. The first file
    // that cannot be read ends the loop, and its error becomes a usage complaint.
    for (const std::string &file : texts.exclude_files) {
        std::string err;
        if (!read_exclude_file(file, opt.excludes, err)) return "--exclude-from: " + err;
    }
    // Progress is decided by standard error, not standard output, so redirecting the --json
    // summary to a file does not turn it off, and a log file on standard error does.
    opt.progress = host::stderr_is_terminal();
    return std::string();
}

// Returns the exit status of the whole command. The order is fixed: register the options, answer
// the cases the parser would word badly, parse, turn texts into values, and only then start the
// work.
int run(int argc, char **argv) {
    library lib;
    // A failure is only remembered here. Help, --version and usage errors still work without a
    // usable library, and the text is reported just before run_add or run_build would need it.
    const std::string load_error = load_library(lib);

    // Exactly one subcommand is required. That lets the code after the parse take everything that
    // is not add as build.
    CLI::App app{"quorvex builds FAT16 and FAT32 disk images from directory trees.", "quorvex"};
    app.require_subcommand(1);
    // Options begin with "-" everywhere: on Windows too an argument starting
    // with "/" is a path ("quorvex.exe build /w2.img src").
    app.allow_windows_style_options(false);
    // There are three outcomes: the library's own version, "unknown" when it loaded but lacks that
    // function, and "not loaded" otherwise. The pointer is tested before the error because
    // load_library can fail after filling it: a quorvex.dll without the volume rules is refused,
    // yet --version still shows which one was found.
    const std::string lib_version =
        lib.version ? lib.version() : (load_error.empty() ? "unknown" : "not loaded");
    app.set_version_flag("--version", std::string("quorvex ") + QUORVEX_CLI_VERSION +
                                          " (library " + lib_version + ")");
    app.footer(
        "Run 'quorvex build --help' or 'quorvex add --help' for the options of each command.\n"
        "Exit status: 0 success, 1 build failed, 2 usage error, 3 unusable source,\n"
        "4 entry the volume cannot hold, 5 tree does not fit, 6 image cannot be created.");

    build_options opt;
    // Byte counts arrive as text and are converted after the parse. An empty text then means that
    // the option was not given, and the field in opt keeps its default.
    std::string size_text, cluster_text, offset_text;
    CLI::App *build = app.add_subcommand(
        "build", "Copy the tree under SOURCE (a directory or an archive) into a new FAT volume "
                 "in IMAGE.");
    build->add_option("IMAGE", opt.image, "Image file to create (replaced if it exists)")
        ->required();
    // Not marked required, unlike IMAGE, because --manifest can take its place.
    build->add_option("SOURCE", opt.source,
                      "Directory whose contents become the volume's, or an archive (tar, "
                      "cpio, zip, 7z, ISO 9660, ...; plain or compressed; - for standard "
                      "input), recognised by its content");
    tree_option_texts build_texts;
    add_source_options(build, opt, build_texts, "Build");
    const size_validator sizes;
    build->add_option("--size", size_text,
                      "Volume size in bytes (K/M/G/T suffixes, a multiple of 512); without it "
                      "the smallest size that holds the tree with a little free room")
        ->type_name("SIZE")
        ->check(sizes);
    build->add_option("--cluster-size", cluster_text,
                      "Cluster size in bytes: 512 to 32768, a power of two (default: chosen "
                      "from the volume size)")
        ->type_name("BYTES")
        ->check(sizes);
    build->add_option("--fat", opt.fat_type,
                      "FAT type: 16 or 32 (default: FAT16 when it holds the tree, else the "
                      "smallest FAT32 volume; FAT32 from about 33 MiB with 512-byte clusters)")
        ->type_name("16|32")
        ->check(CLI::IsMember({16, 32}));
    // No check is attached here, so any text passes the parser; parse_volume_id judges it
    // afterwards and run words the complaint.
    std::string volume_id_text_given;
    build->add_option("--volume-id", volume_id_text_given,
                      "Volume ID (serial number) as XXXX-XXXX in hex, as blkid and "
                      "/dev/disk/by-uuid show it (default: from what the volume holds with "
                      "--timestamp, $SOURCE_DATE_EPOCH or --preserve-times, else from the clock)")
        ->type_name("XXXX-XXXX");
    build->add_option("--label", opt.label, "Volume label, at most 11 ASCII characters");
    build->add_option("--offset", offset_text,
                      "Byte offset of the volume in the image (default 0, or 1M with --mbr "
                      "or --gpt)")
        ->type_name("SIZE")
        ->check(sizes);
    build->add_flag("--mbr", opt.mbr,
                    "Write an MBR partition table with one FAT16 (0x0E) or FAT32 (0x0C) "
                    "partition holding the volume: a disk image for SD cards and emulators");
    build->add_flag("--gpt", opt.gpt,
                    "Make the image a GPT disk (protective MBR, primary and backup GPT) with "
                    "one partition holding the volume, which ends 1 MiB before the disk: "
                    "UEFI boot media, VM and cloud images");
    // For these four texts run asks the option's count instead of testing for an empty text, so a
    // value given as empty is still passed on as given. That is why their CLI::Option pointers are
    // kept.
    std::string ptype_text, pname_text, disk_guid_text, part_guid_text;
    CLI::Option *ptype_option = build->add_option(
        "--partition-type", ptype_text,
        "The partition's type: esp (EFI system partition; the default with --gpt, 0xEF with "
        "--mbr), data (basic data with --gpt; 0x0E/0x0C by FAT type with --mbr, its default), "
        "a GPT type GUID or an MBR type byte in hex");
    ptype_option->type_name("TYPE");
    CLI::Option *pname_option = build->add_option(
        "--partition-name", pname_text,
        "With --gpt, the partition's name, at most 36 UTF-16 units (default \"EFI System "
        "Partition\" for an ESP, else the label, or \"data\")");
    pname_option->type_name("TEXT");
    CLI::Option *disk_guid_option = build->add_option(
        "--disk-guid", disk_guid_text,
        "With --gpt, the disk's GUID (default: random, or derived from what the volume holds "
        "with --timestamp / $SOURCE_DATE_EPOCH)");
    disk_guid_option->type_name("GUID");
    CLI::Option *part_guid_option = build->add_option(
        "--partition-guid", part_guid_text,
        "With --gpt, the partition's GUID (default: as for --disk-guid)");
    part_guid_option->type_name("GUID");
    std::string disk_size_text;
    build->add_option("--disk-size", disk_size_text,
                      "With --mbr or --gpt: size of the whole disk image (a multiple of 512); the volume "
                      "takes what follows the offset (a power-of-two SD-card image: "
                      "--disk-size 256M)")
        ->type_name("SIZE")
        ->check(sizes);
    build->add_flag("--active", opt.active, "With --mbr: mark the partition active (bootable)");
    add_time_and_tree_options(build, opt, build_texts, "the build");
    build->add_flag("--sync", opt.sync,
                    "Flush the image to stable storage before it takes IMAGE's name (for an "
                    "image that must survive a power cut or is written to removable media; "
                    "off by default: it costs the time to write the whole image out)");
    build->add_flag("--keep-partial", opt.keep_partial,
                    "Keep the image when the build fails (default: remove it)");
    add_output_options(build, opt);
    build->footer(
        "Examples:\n"
        "  quorvex build boot.img rootfs/                  smallest image that holds rootfs/\n"
        "  quorvex build --mbr --size 64M sd.img rootfs/   SD-card image with a partition table\n"
        "  quorvex build --gpt --size 128M esp.img esp/    GPT disk with an EFI system partition\n"
        "  SOURCE_DATE_EPOCH=1700000000 quorvex build out.img rootfs/   reproducible image\n"
        "  git archive HEAD | quorvex build boot.img -     image of a commit's files\n"
        "  quorvex build boot.img --manifest boot.mtree    files picked by a manifest\n"
        "Exit status: 0 success, 1 build failed, 2 usage error, 3 unusable source,\n"
        "4 entry the volume cannot hold, 5 tree does not fit, 6 image cannot be created.");

    // The add command has its own option record and texts, so the defaults and values of one
    // subcommand cannot leak into the other. Only the set belonging to the parsed subcommand is
    // used.
    add_options aopt;
    tree_option_texts add_texts;
    std::string add_offset_text;
    CLI::App *add = app.add_subcommand(
        "add", "Copy the tree under SOURCE (a directory or an archive) into the FAT volume "
               "IMAGE already holds.");
    add->add_option("IMAGE", aopt.image,
                    "Existing image (a FAT volume, or a disk with an MBR or GPT partition table)")
        ->required();
    add->add_option("SOURCE", aopt.source,
                    "Directory whose contents are added, or an archive (as for build; - for "
                    "standard input)");
    add_source_options(add, aopt, add_texts, "Add");
    add->add_option("--to", aopt.to,
                    "Volume directory the tree goes under, made if missing (default: the root)")
        ->type_name("PATH");
    add->add_option("--offset", add_offset_text,
                    "Byte offset of the volume in the image (default: the image's start, else "
                    "its first partition that holds a FAT volume)")
        ->type_name("SIZE")
        ->check(sizes);
    // Kept so that the option can be tied to --offset once both exist; each of them picks the
    // volume in its own way.
    CLI::Option *partition_option =
        add->add_option("--partition", aopt.partition,
                        "Use the volume in this partition (1 = the first entry of the MBR or GPT)")
            ->type_name("N");
    add->add_flag("--skip-existing", aopt.skip_existing,
                  "Leave entries the volume already holds as they are (default: stop before "
                  "writing anything, exit status 4)");
    add_time_and_tree_options(add, aopt, add_texts, "the addition");
    add_output_options(add, aopt);
    add->footer(
        "Examples:\n"
        "  quorvex add boot.img config/                  add config/ to the root of boot.img\n"
        "  quorvex add --to /etc sd.img overlay/         into /etc of the first FAT partition\n"
        "  quorvex add --to /pkg boot.img pkg.tar.zst    the files of an archive\n"
        "Names that exist stop the addition before anything is written (exit status 4)\n"
        "unless --skip-existing.  A failure leaves IMAGE byte for byte as it was.\n"
        "Exit status as for build; 6: no volume to add to.");
    // get_option throws if the name is not registered, and this line is outside the try block, so
    // it must stay after the add_option call for --offset. The exclusion holds in both directions.
    partition_option->excludes(add->get_option("--offset"));

    const std::string subcommands = subcommand_list(app);
    // This test also guards the reads of argv[1] below. The help goes to standard error here,
    // since nobody asked for it, while "quorvex help" prints the same text to standard output and
    // succeeds.
    if (argc <= 1) {
        // No command at all: the overview, as a usage error.
        host::write_err(app.help());
        host::write_err("quorvex: a subcommand is required: " + subcommands + "\n");
        return exit_usage;
    }
    const std::string first = argv[1];
    // Handled by hand because no subcommand named help is registered, and the check for unknown
    // subcommands below would refuse the word. Only argv[2] is looked at; further words are
    // ignored.
    if (first == "help") {
        // "quorvex help" and "quorvex help build": the overview or a
        // subcommand's options.
        if (argc == 2) {
            host::write_out(app.help());
            return exit_ok;
        }
        for (CLI::App *sub : app.get_subcommands({}))
            if (sub->get_name() == argv[2]) {
                host::write_out(sub->help());
                return exit_ok;
            }
        host::write_err("quorvex: unknown subcommand '" + std::string(argv[2]) +
                        "'; the subcommands are: " + subcommands + "\n");
        return exit_usage;
    }
    // A mistyped name is caught before the parser so that the message can list the real ones:
    // "quorvex biuld x" stops here. A first word that is empty or begins with "-", such as
    // --version, goes on to the parser.
    bool known = false;
    for (CLI::App *sub : app.get_subcommands({})) known = known || sub->get_name() == first;
    if (!first.empty() && first[0] != '-' && !known) {
        host::write_err("quorvex: unknown subcommand '" + first + "'; the subcommands are: " +
                        subcommands + " (quorvex --help)\n");
        return exit_usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so these
        // handlers must stand before the ParseError one, or --help would be printed as a
        // complaint. app.exit prints the requested text and returns 0 for them.
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::ParseError &e) {
        // Every complaint begins with "quorvex:", and says where to look.
        std::string what = e.what();
        // The match is on CLI11's own wording, which does not name the choices. If that wording
        // ever differs, the message simply passes through unchanged.
        if (what.find("subcommand is required") != std::string::npos)
            what = "a subcommand is required: " + subcommands;
        // Without a filter, get_subcommands returns what the parser had reached before it failed.
        // A bad --size after build therefore points to "quorvex build --help", and an error before
        // any subcommand to "quorvex --help".
        const std::string where =
            app.get_subcommands().empty() ? "quorvex --help"
                                          : "quorvex " + app.get_subcommands()[0]->get_name() +
                                                " --help";
        host::write_err("quorvex: " + what + " (" + where + ")\n");
        return exit_usage;
    }

    // For complaints found after the parse. It returns the exit status so that a caller can print
    // and leave in one statement; the cast gives the lambda the same int that run returns.
    auto usage_error = [](const std::string &text) {
        host::write_err("quorvex: " + text + "\n");
        return static_cast<int>(exit_usage);
    };
    if (add->parsed()) {
        // The text has already passed the size validator, which calls the same parse_size, so a
        // given offset has a value here.
        if (!add_offset_text.empty()) aopt.offset = parse_size(add_offset_text);
        if (const std::string why = finish_tree_options(aopt, add_texts); !why.empty())
            return usage_error(why);
        // Tested after the option values, so a mistake on the command line gives the usage status
        // even when the library is missing. Nothing past this point may run without the library.
        if (!load_error.empty()) {
            host::write_err("quorvex: " + load_error + "\n");
            return exit_failed;
        }
        return run_add(aopt, lib);
    }
    // From here on the subcommand is build, since add has returned and the parser demands exactly
    // one. An unset size stays unset, which asks for the smallest volume that holds the tree.
    if (!size_text.empty()) opt.size = parse_size(size_text);
    if (ptype_option->count() > 0) opt.partition_type = ptype_text;
    if (pname_option->count() > 0) opt.partition_name = pname_text;
    if (disk_guid_option->count() > 0) opt.disk_guid = disk_guid_text;
    if (part_guid_option->count() > 0) opt.partition_guid = part_guid_text;
    if (!offset_text.empty()) opt.offset = parse_size(offset_text);
    if (!disk_size_text.empty()) opt.disk_size = parse_size(disk_size_text);
    if (!volume_id_text_given.empty()) {
        opt.volume_id = parse_volume_id(volume_id_text_given);
        if (!opt.volume_id)
            return usage_error("--volume-id must be eight hex digits as XXXX-XXXX, not '" +
                               volume_id_text_given + "'");
    }
    if (!cluster_text.empty()) {
        // The range is tested on the wide value, before the cast to 32 bits. Without that,
        // 4294967808 (4 GiB plus 512) would be cut down to 512 and pass for a valid cluster size.
        const auto c = parse_size(cluster_text);
        if (!c || *c > 0xFFFFFFFFULL)
            return usage_error("--cluster-size must be a power of two from 512 to 32768 bytes");
        opt.cluster_size = static_cast<uint32_t>(*c);
        // Only zero and values beyond 32 bits are refused in this function. Another count, such as
        // 3000, goes on to run_build as given.
        if (opt.cluster_size == 0)
            return usage_error("--cluster-size must be a power of two from 512 to 32768 bytes");
    }
    if (const std::string why = finish_tree_options(opt, build_texts); !why.empty())
        return usage_error(why);

    // The same late test as for add, with the failure status instead of the usage one, because the
    // command line itself was in order.
    if (!load_error.empty()) {
        host::write_err("quorvex: " + load_error + "\n");
        return exit_failed;
    }
    return run_build(opt, lib);
}

}  // namespace

#ifdef _WIN32
// The command line arrives as UTF-16 and goes on as UTF-8, so names outside
// the ANSI code page survive.
int main() {
    // The command's texts are UTF-8, so the console is told to read its output that way; otherwise
    // names outside ASCII would show as the wrong characters.
    SetConsoleOutputCP(CP_UTF8);
    int argc = 0;
    // Windows returns the array and its strings as one allocation, so a single LocalFree releases
    // it all. That has to wait until the loop has copied each argument into args.
    wchar_t **wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(qcli::wide_to_utf8(wargv[i]));
    LocalFree(wargv);
    // These pointers lead into the strings of args, so args must not change from here on. The
    // second loop is separate for that reason: while args is still growing, it may move its
    // strings and leave earlier pointers dangling.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // Ends the array with a null pointer, as C promises for argv; argc does not count it.
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE and returns to its caller
// instead of ending the process. The setting must be in place before run, which may write at once.
int main(int argc, char **argv) {
    // Output to a closed pipe (`quorvex build ... | head -1`) must not end
    // the command halfway through a build: the lost messages are harmless,
    // a half-built image behind is not.
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
#endif
