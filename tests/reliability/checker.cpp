// The structural checker.  Every test throws a Problem with a readable
// message; check_image stops at the first one.
#include "checker.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fatcheck {

namespace {

// Carries the first finding up to check_image, which is where it is caught. It does not derive
// from std::exception, so a handler for that type would not see it.
struct Problem {
    std::string text;
};

// As this never returns, a check can use what it has tested on the very next line, without an else
// branch.
[[noreturn]] void fail(const std::string &text) { throw Problem{text}; }

std::string num(uint64_t v) { return std::to_string(v); }

// Fields on a FAT volume are little-endian and often unaligned, so they are put together byte by
// byte: 00 02 gives 0x0200 = 512.
uint16_t ld16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t *p) {
    // Each byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Owns the descriptor from construction to destruction. Copying is deleted because two objects
// would close the same descriptor.
struct Image {
    int fd = -1;
    uint64_t size = 0;
    explicit Image(const std::string &path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("image file cannot be opened");
        struct stat st;
        if (::fstat(fd, &st) != 0) fail("image file cannot be examined");
        size = static_cast<uint64_t>(st.st_size);
    }
    ~Image() {
        if (fd >= 0) ::close(fd);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Either fills the whole buffer or throws. pread may return less than asked for, hence the
    // loop; end of file and a read error are both reported as the image ending inside what.
    void read(uint64_t pos, void *buf, size_t len, const char *what) const {
        size_t done = 0;
        while (done < len) {
            ssize_t r = ::pread(fd, static_cast<char *>(buf) + done, len - done, static_cast<off_t>(pos + done));
            if (r <= 0) fail(std::string("image ends inside ") + what);
            done += static_cast<size_t>(r);
        }
    }
};

std::string utf16_to_utf8(const std::vector<uint16_t> &u, const std::string &where) {
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        uint32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF)
                fail(where + ": long name holds an unpaired surrogate");
            // A pair carries 10 bits in each half above 0x10000: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The index then steps over the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail(where + ": long name holds an unpaired surrogate");
        }
        // The size of the code point selects one to four bytes. U+65E5 takes three: 0xE0 | 6, 0x80
        // | 0x17 and 0x80 | 0x25, which is E6 97 A5.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

uint8_t lfn_checksum(const uint8_t *name11) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit and adds the next byte, all in 8 bits. For a name that
    // starts with "AB" the sum is 0x41 after the first byte, then 0x80 + 0x20 + 0x42 = 0xE2.
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

bool short_byte_forbidden(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    if (c >= 'a' && c <= 'z') return true;  // short names hold upper case only
    // strchr also finds the terminating NUL of the list, but a zero byte has already been refused
    // above. Bytes from 0x80 up are accepted, and so is the space, which pads the name.
    return std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

bool long_unit_forbidden(uint16_t u) {
    // Long names are less strict than short ones: lower case and the characters + , . ; = [ ] are
    // allowed here.
    return u < 0x20 || u == '"' || u == '*' || u == '/' || u == ':' || u == '<' || u == '>' ||
           u == '?' || u == '\\' || u == '|';
}

std::string short_display(const uint8_t *n) {
    std::string base(reinterpret_cast<const char *>(n), 8), ext(reinterpret_cast<const char *>(n + 8), 3);
    // 0xE5 in the first byte marks a deleted entry, so a name that really begins with that byte is
    // stored with 0x05 instead. This turns it back.
    if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    // The padding is gone by now, so "README  TXT" gives "README.TXT", and a name with a blank
    // extension gets no dot.
    return ext.empty() ? base : base + "." + ext;
}

std::string fold(const std::string &s) {
    std::string f = s;
    // Folds ASCII letters only. The bytes of multi-byte UTF-8 characters are all 0x80 or above and
    // pass unchanged, so names that differ in the case of a non-ASCII letter count as different.
    for (char &c : f)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return f;
}

// Walks one image and fills the Volume as it goes, so after a throw the Volume holds what was
// established up to that point. It keeps references to both objects, which must outlive it, and
// its counters are not reset, so run is meant for one call per object.
class Walker {
public:
    Walker(const Image &img, Volume &v) : img_(img), v_(v) {}

    // The order matters. boot sets the geometry that all later steps use, and fats loads the table
    // that chain follows. root must have claimed the chains of all files and directories before
    // lost_clusters can call an unclaimed cluster lost, and fsinfo_count relies on the number of
    // used clusters found by fats.
    void run() {
        boot();
        fats();
        // Clusters are numbered from 2, so the vector has two unused places in front and can be
        // indexed by cluster number directly.
        owner_.assign(size_t(v_.cluster_count) + 2, 0);
        // Takes place 0 in names_, so that no real path gets the id 0, which means "no owner".
        names_.push_back("");
        root();
        lost_clusters();
        if (v_.fat_bits == 32) fsinfo_count();
    }

private:
    const Image &img_;
    Volume &v_;
    // Kept beyond boot because fats compares the media byte in it with FAT entry 0.
    uint8_t bs_[512];
    uint32_t fsinfo_sector_ = 0;
    std::vector<uint32_t> owner_;     // per cluster: 1 + index into names_, 0 = none
    std::vector<std::string> names_;  // owners' paths
    uint32_t labels_ = 0;
    uint32_t used_ = 0;  // clusters whose FAT entry is not 0

    // Any value from here up ends a chain. FAT32 entries have 28 significant bits, which is why
    // the limit starts with 0x0F.
    uint32_t eoc_min() const { return v_.fat_bits == 32 ? 0x0FFFFFF8u : 0xFFF8u; }
    uint32_t bad_value() const { return v_.fat_bits == 32 ? 0x0FFFFFF7u : 0xFFF7u; }
    uint32_t last_cluster() const { return v_.cluster_count + 1; }

    void boot() {
        img_.read(v_.offset, bs_, 512, "the boot sector");
        const uint8_t *s = bs_;
        if (s[510] != 0x55 || s[511] != 0xAA) fail("boot sector: signature 55 AA missing");
        if (!(s[0] == 0xE9 || (s[0] == 0xEB && s[2] == 0x90))) fail("boot sector: no jump instruction");
        if (ld16(s + 11) != 512) fail("boot sector: bytes per sector is " + num(ld16(s + 11)) + ", not 512");
        uint32_t spc = s[13];
        // A power of two has one bit set, so ANDing it with its predecessor gives 0, while 6 & 5 =
        // 4. Zero needs its own test: it would pass this one and later be used as a divisor.
        if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128)
            fail("boot sector: sectors per cluster " + num(spc) + " is not a power of two up to 128");
        uint32_t reserved = ld16(s + 14);
        if (reserved == 0) fail("boot sector: no reserved sectors");
        uint32_t nfats = s[16];
        if (nfats != 1 && nfats != 2) fail("boot sector: " + num(nfats) + " FATs");
        uint32_t root_entries = ld16(s + 17);
        uint32_t tot16 = ld16(s + 19), tot32 = ld32(s + 32);
        if (s[21] != 0xF0 && s[21] < 0xF8) fail("boot sector: media descriptor " + num(s[21]) + " invalid");
        if ((tot16 == 0) == (tot32 == 0)) fail("boot sector: exactly one total sector field must be set");
        if (tot32 != 0 && tot32 < 0x10000) fail("boot sector: a total below 65536 belongs in the 16-bit field");
        uint32_t total = tot16 ? tot16 : tot32;
        uint32_t fatsz16 = ld16(s + 22);
        // A zero in the 16-bit FAT size selects the FAT32 layout of the boot sector. The cluster
        // count has to agree with that choice further down.
        bool fat32 = fatsz16 == 0;
        uint32_t fatsz = fat32 ? ld32(s + 36) : fatsz16;
        if (fatsz == 0) fail("boot sector: FAT size 0");
        if (fat32) {
            if (root_entries != 0) fail("boot sector: FAT32 with a fixed root directory");
            if (ld16(s + 42) != 0) fail("boot sector: unknown FAT32 version");
        } else {
            if (root_entries == 0) fail("boot sector: FAT16 without a root directory");
            if ((root_entries * 32) % 512 != 0) fail("boot sector: root directory is not whole sectors");
        }
        uint32_t root_sectors = (root_entries * 32 + 511) / 512;
        // Computed in 64 bits so that a large FAT size cannot wrap, and compared with total before
        // the subtraction below, which would otherwise go below zero.
        uint64_t system = uint64_t(reserved) + uint64_t(nfats) * fatsz + root_sectors;
        if (system >= total) fail("boot sector: system areas fill the whole volume");
        // Sectors at the end that do not fill a whole cluster are dropped by the division and
        // belong to no cluster.
        uint64_t clusters = (total - system) / spc;
        if (clusters < 4085) fail("boot sector: " + num(clusters) + " clusters make a FAT12 volume");
        if (!fat32 && clusters >= 65525) fail("boot sector: FAT16 volume with " + num(clusters) + " clusters");
        if (fat32 && clusters < 65525) fail("boot sector: FAT32 volume with only " + num(clusters) + " clusters");
        if (fat32 && clusters > 0x0FFFFFF5) fail("boot sector: too many clusters for FAT32");
        // The table needs two entries more than there are clusters. 4085 clusters on FAT16 take
        // 4087 * 2 = 8174 bytes, so 16 sectors suffice and 15 do not.
        uint64_t need = (clusters + 2) * (fat32 ? 4 : 2);
        if (uint64_t(fatsz) * 512 < need) fail("boot sector: FAT of " + num(fatsz) + " sectors cannot hold " + num(clusters) + " clusters");
        if (img_.size < v_.offset + uint64_t(total) * 512)
            fail("image file ends before the volume's last sector");

        v_.fat_bits = fat32 ? 32 : 16;
        v_.total_sectors = total;
        v_.sectors_per_cluster = spc;
        v_.reserved_sectors = reserved;
        v_.num_fats = nfats;
        v_.fat_sectors = fatsz;
        v_.root_entries = root_entries;
        v_.cluster_count = static_cast<uint32_t>(clusters);
        v_.cluster_bytes = spc * 512;
        v_.data_pos = v_.offset + system * 512;
        if (fat32) {
            v_.root_cluster = ld32(s + 44);
            // last_cluster() reads v_.cluster_count, so this test has to come after the
            // assignments above.
            if (v_.root_cluster < 2 || v_.root_cluster > last_cluster())
                fail("boot sector: root cluster " + num(v_.root_cluster) + " outside the volume");
            fsinfo_sector_ = ld16(s + 48);
            uint32_t backup = ld16(s + 50);
            if (fsinfo_sector_ == 0 || fsinfo_sector_ >= reserved) fail("boot sector: FSInfo sector outside the reserved area");
            // 0 and 0xFFFF both mean that there is no backup. Any other value must point to an
            // identical copy within the reserved area.
            if (backup != 0 && backup != 0xFFFF) {
                if (backup >= reserved) fail("boot sector: backup boot sector outside the reserved area");
                uint8_t copy[512];
                img_.read(v_.offset + uint64_t(backup) * 512, copy, 512, "the backup boot sector");
                if (std::memcmp(copy, s, 512) != 0) fail("backup boot sector differs from the boot sector");
            }
            uint8_t fi[512];
            img_.read(v_.offset + uint64_t(fsinfo_sector_) * 512, fi, 512, "the FSInfo sector");
            if (ld32(fi) != 0x41615252 || ld32(fi + 484) != 0x61417272 || ld32(fi + 508) != 0xAA550000)
                fail("FSInfo sector: signatures missing");
        } else {
            v_.root_cluster = 0;
        }
    }

    void fats() {
        const size_t bytes = size_t(v_.fat_sectors) * 512;
        const uint64_t start = v_.offset + uint64_t(v_.reserved_sectors) * 512;
        v_.fat.resize(bytes);
        img_.read(start, v_.fat.data(), bytes, "FAT 1");
        if (v_.num_fats > 1) {
            std::vector<uint8_t> other(bytes);
            for (uint32_t k = 1; k < v_.num_fats; ++k) {
                img_.read(start + uint64_t(k) * bytes, other.data(), bytes, "a FAT copy");
                if (std::memcmp(other.data(), v_.fat.data(), bytes) != 0) {
                    // memcmp has found a difference, so the search for its position is bound to
                    // stop inside the buffers.
                    size_t at = 0;
                    while (other[at] == v_.fat[at]) ++at;
                    fail("FAT " + num(k + 1) + " differs from FAT 1 at byte " + num(at));
                }
            }
        }
        uint32_t e0 = v_.fat_entry(0), e1 = v_.fat_entry(1);
        uint32_t full = v_.fat_bits == 32 ? 0x0FFFFF00u : 0xFF00u;
        // Entry 0 repeats the media byte in its low 8 bits and has ones above it: media 0xF8 gives
        // 0xFFF8 on FAT16 and 0x0FFFFFF8 on FAT32.
        if ((e0 & 0xFF) != bs_[21] || (e0 & full) != full) fail("FAT entry 0 does not hold the media descriptor");
        // The two highest bits of entry 1 are left out because FAT uses them as flags for a clean
        // shutdown and for disk errors, so they may be clear on a valid volume.
        if (v_.fat_bits == 16 ? (e1 & 0x3FFF) != 0x3FFF : (e1 & 0x03FFFFFF) != 0x03FFFFFF)
            fail("FAT entry 1 is not an end-of-chain value");
        used_ = 0;
        // Examines entries whether or not a file reaches them. Afterwards each nonzero entry is an
        // end mark or a cluster number within the volume; 1 is refused as well.
        for_each_used(2, last_cluster(), [&](uint32_t c, uint32_t e) {
            ++used_;
            if (e >= eoc_min()) return;
            if (e == bad_value()) fail("cluster " + num(c) + " is marked bad");
            if (e < 2 || e > last_cluster())
                fail("FAT entry of cluster " + num(c) + " holds " + num(e) + ", outside the volume");
        });
        const uint32_t entries = static_cast<uint32_t>(bytes / (v_.fat_bits / 8));
        // A FAT fills whole sectors and so often has entries left over. With 16 sectors on FAT16
        // there are 4096 entries; if the last cluster is 4086, entries 4087 to 4095 must be zero.
        if (last_cluster() + 1 < entries)
            for_each_used(last_cluster() + 1, entries - 1, [&](uint32_t c, uint32_t) {
                fail("FAT entry " + num(c) + " lies beyond the last cluster but is set");
            });
    }

    // Calls fn(cluster, entry) for every nonzero entry from first to last,
    // skipping runs of free entries a block at a time: most of a large
    // volume's FAT is zero.
    template <class Fn>
    void for_each_used(uint32_t first, uint32_t last, Fn fn) const {
        static const uint8_t zero[512] = {};
        const uint32_t width = v_.fat_bits / 8;
        const uint32_t per_block = 512 / width;
        const uint8_t *fat = v_.fat.data();
        // The counter has 64 bits, so stepping past last cannot wrap around to a small number.
        for (uint64_t c = first; c <= last;) {
            // A block is skipped only if it starts on a 512-byte boundary of the table and lies
            // wholly within the range. On FAT16, starting at 2, entries 2 to 255 are read singly
            // and blocks of 256 are tried from there on.
            if (c % per_block == 0 && c + per_block - 1 <= last &&
                std::memcmp(fat + c * width, zero, 512) == 0) {
                c += per_block;
                continue;
            }
            // The top four bits of a FAT32 entry are reserved and masked off, so an entry with
            // nothing but those bits set counts as free.
            uint32_t e = width == 4 ? (ld32(fat + c * 4) & 0x0FFFFFFF) : ld16(fat + c * 2);
            if (e != 0) fn(static_cast<uint32_t>(c), e);
            ++c;
        }
    }

    // Marks the chain from first as owned by path and returns its clusters.
    std::vector<uint32_t> chain(uint32_t first, const std::string &path) {
        std::vector<uint32_t> out;
        names_.push_back(path);
        // The id is the path's index in names_. It is at least 1, because run has put an empty
        // name in place 0.
        const uint32_t id = static_cast<uint32_t>(names_.size() - 1);
        uint32_t c = first;
        for (;;) {
            // The range test must come before owner_ is indexed, since first comes straight from a
            // directory entry. Meeting the path's own id means a loop, another id means two
            // owners. As a cluster can be claimed once only, the walk always ends.
            if (c < 2 || c > last_cluster()) fail(path + ": chain reaches cluster " + num(c) + ", outside the volume");
            if (owner_[c] == id) fail(path + ": chain loops at cluster " + num(c));
            if (owner_[c] != 0)
                fail(path + " and " + names_[owner_[c]] + " share cluster " + num(c));
            owner_[c] = id;
            out.push_back(c);
            uint32_t e = v_.fat_entry(c);
            if (e >= eoc_min()) return out;
            if (e == 0) fail(path + ": chain runs into free cluster " + num(c) + " (no end of chain)");
            c = e;
        }
    }

    struct Slots {
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> cluster_pos;  // image position of each cluster's bytes, or one run
        uint32_t run_bytes;
        // Turns an offset in the joined bytes into an image position. With runs of 2048 bytes,
        // offset 4128 lies 32 bytes into the third cluster, cluster_pos[2].
        uint64_t pos_of(size_t off) const { return cluster_pos[off / run_bytes] + off % run_bytes; }
    };

    void root() {
        Slots s;
        // The FAT16 root is one fixed area between the FATs and the data and belongs to no
        // cluster. The FAT32 root is an ordinary chain and is claimed in owner_ like any other.
        if (v_.fat_bits == 16) {
            s.run_bytes = v_.root_entries * 32;
            s.bytes.resize(s.run_bytes);
            uint64_t pos = v_.offset + (uint64_t(v_.reserved_sectors) + uint64_t(v_.num_fats) * v_.fat_sectors) * 512;
            img_.read(pos, s.bytes.data(), s.bytes.size(), "the root directory");
            s.cluster_pos.push_back(pos);
        } else {
            load_chain_dir(v_.root_cluster, "/", s);
        }
        directory(s, "", true, v_.fat_bits == 32 ? v_.root_cluster : 0, 0, 0);
    }

    void load_chain_dir(uint32_t first, const std::string &path, Slots &s) {
        std::vector<uint32_t> cl = chain(first, path);
        // 65536 entries of 32 bytes are 2 MiB, or 1024 clusters of 2048 bytes. Testing this first
        // keeps a long chain from causing a huge allocation.
        if (uint64_t(cl.size()) * v_.cluster_bytes > 65536ull * 32)
            fail(path + ": directory of more than 65536 entries");
        s.run_bytes = v_.cluster_bytes;
        s.bytes.resize(cl.size() * size_t(v_.cluster_bytes));
        for (size_t i = 0; i < cl.size(); ++i) {
            uint64_t pos = v_.cluster_pos(cl[i]);
            img_.read(pos, s.bytes.data() + i * v_.cluster_bytes, v_.cluster_bytes, "a directory cluster");
            s.cluster_pos.push_back(pos);
        }
    }

    // Parses one directory; dir_path is "" for the root.
    void directory(const Slots &s, const std::string &dir_path, bool is_root, uint32_t self,
                   uint32_t parent, int depth) {
        // Bounds the recursion. A directory that leads back to an ancestor is stopped earlier, by
        // chain, because its clusters already have an owner.
        if (depth > 64) fail(dir_path + ": directories nested too deeply");
        const std::string shown = is_root ? "/" : dir_path;
        std::map<std::string, std::string> seen;  // folded name -> entry that holds it
        std::set<std::string> shorts;
        std::vector<size_t> subdirs;

        // These variables follow a long-name set across slots. in_set is true from its first entry
        // until the short entry that closes it, and expect counts down to 0 as the pieces arrive.
        bool ended = false;
        bool in_set = false;
        uint32_t set_count = 0, expect = 0;
        uint8_t set_sum = 0;
        size_t set_start = 0;
        std::vector<uint16_t> units;
        size_t index = 0;  // live short entries seen, for "." and ".."
        const size_t nslots = s.bytes.size() / 32;
        for (size_t i = 0; i < nslots; ++i) {
            const uint8_t *e = &s.bytes[i * 32];
            const std::string at = shown + " slot " + num(i);
            // The first slot that starts with 0 ends the directory, and all slots behind it must
            // start with 0 too.
            if (ended) {
                if (e[0] != 0) fail(at + ": entry after the end-of-directory mark");
                continue;
            }
            if (e[0] == 0x00 || e[0] == 0xE5) {
                if (in_set) fail(at + ": long-name set of slot " + num(set_start) + " has no short entry");
                if (e[0] == 0x00) ended = true;
                continue;
            }
            const uint8_t attr = e[11];
            // Long-name entries also have the volume label bit 0x08 set, so they must be
            // recognised before the label test below.
            if ((attr & 0x3F) == 0x0F) {
                uint8_t ord = e[0];
                // The last piece of a name comes first on disk and carries the 0x40 flag. A name
                // of 30 units takes three entries, with the ordinals 0x43, 2 and 1.
                if (ord & 0x40) {
                    if (in_set) fail(at + ": long-name set of slot " + num(set_start) + " interrupted");
                    set_count = ord & 0x3F;
                    if (set_count == 0 || set_count > 20 || (ord & 0x80))
                        fail(at + ": long-name ordinal " + num(ord) + " invalid");
                    in_set = true;
                    expect = set_count;
                    set_sum = e[13];
                    set_start = i;
                    units.assign(size_t(set_count) * 13, 0);
                } else if (!in_set) {
                    fail(at + ": long-name entry without the first entry of its set");
                }
                if ((ord & 0x3F) != expect) fail(at + ": long-name ordinal " + num(ord & 0x3F) + ", expected " + num(expect));
                if (e[13] != set_sum) fail(at + ": checksum differs within the long-name set");
                if (e[12] != 0 || ld16(e + 26) != 0) fail(at + ": long-name entry with type or cluster set");
                // Ordinal n holds the units from (n - 1) * 13 on, so ordinal 3 fills units 26 to
                // 38. They are spread over three separate fields of the entry.
                uint16_t *u = &units[size_t(expect - 1) * 13];
                for (int k = 0; k < 5; ++k) u[k] = ld16(e + 1 + 2 * k);
                for (int k = 0; k < 6; ++k) u[5 + k] = ld16(e + 14 + 2 * k);
                for (int k = 0; k < 2; ++k) u[11 + k] = ld16(e + 28 + 2 * k);
                --expect;
                continue;
            }
            if (in_set && expect != 0) fail(at + ": long-name set of slot " + num(set_start) + " lacks entries");
            if (attr & 0xC0) fail(at + ": reserved attribute bits set");

            if (attr & 0x08) {  // the volume label
                if (!is_root) fail(at + ": volume label outside the root directory");
                if (in_set) fail(at + ": volume label carries a long name");
                if (++labels_ > 1) fail(at + ": second volume label");
                std::string l(reinterpret_cast<const char *>(e), 11);
                if (static_cast<uint8_t>(l[0]) == 0x05) l[0] = static_cast<char>(0xE5);
                while (!l.empty() && l.back() == ' ') l.pop_back();
                v_.label = l;
                continue;
            }

            const bool dot = std::memcmp(e, ".          ", 11) == 0;
            const bool dotdot = std::memcmp(e, "..         ", 11) == 0;
            const uint32_t first = (uint32_t(ld16(e + 20)) << 16) | ld16(e + 26);
            const uint32_t size = ld32(e + 28);
            if (v_.fat_bits == 16 && ld16(e + 20) != 0) fail(at + ": high cluster half set on FAT16");
            if (dot || dotdot) {
                if (is_root) fail(at + ": \"" + std::string(dot ? "." : "..") + "\" entry in the root directory");
                if (in_set) fail(at + ": dot entry carries a long name");
                if (!(attr & 0x10)) fail(at + ": dot entry is not a directory");
                if (dot && index != 0) fail(at + ": \".\" is not the first entry");
                if (dotdot && index != 1) fail(at + ": \"..\" is not the second entry");
                // "." must name the directory's own first cluster. For a directory directly below
                // the root, ".." must hold 0, even on FAT32 where the root has a cluster of its
                // own.
                if (dot && first != self) fail(shown + ": \".\" holds cluster " + num(first) + ", not " + num(self));
                if (dotdot && first != parent)
                    fail(shown + ": \"..\" holds cluster " + num(first) + ", not " + num(parent));
                ++index;
                continue;
            }
            // An ordinary entry may come only after both dot entries. The same test after the loop
            // catches a directory that ends before it has two entries.
            if (!is_root && index < 2) fail(shown + ": \".\" and \"..\" missing");
            ++index;

            for (int k = 0; k < 11; ++k) {
                uint8_t c = e[k];
                if (k == 0 && c == 0x05) continue;
                if (short_byte_forbidden(c)) fail(at + ": short name holds byte " + num(c));
            }
            if (e[0] == ' ') fail(at + ": short name starts with a space");
            const std::string sname = short_display(e);
            // Time stamps, where set, must be valid FAT times and dates.
            for (uint32_t off : {14u, 22u}) {
                // Hours, minutes and two-second steps are packed into 5, 6 and 5 bits. 22:13:20 is
                // 22 * 2048 + 13 * 32 + 10 = 45482, and 29 is the largest valid step, for 58
                // seconds.
                uint32_t t = ld16(e + off);
                if ((t >> 11) > 23 || ((t >> 5) & 0x3F) > 59 || (t & 0x1F) > 29)
                    fail(at + ": invalid time stamp " + num(t) + " in " + sname);
            }
            for (uint32_t off : {16u, 18u, 24u}) {
                uint32_t d = ld16(e + off);
                uint32_t month = (d >> 5) & 0x0F, day = d & 0x1F;
                // A date of 0 means "not set". The day has 5 bits and cannot exceed 31, so only
                // its lower end is tested.
                if (d != 0 && (month < 1 || month > 12 || day < 1))
                    fail(at + ": invalid date stamp " + num(d) + " in " + sname);
            }

            std::string lname;
            if (in_set) {
                if (lfn_checksum(e) != set_sum) fail(at + ": long-name checksum does not match " + sname);
                size_t len = 0;
                while (len < units.size() && units[len] != 0) ++len;
                // A name that fills its last entry exactly has neither terminator nor padding.
                // Otherwise a 0 ends it and the units behind that must be 0xFFFF.
                if (len < units.size()) {
                    for (size_t k = len + 1; k < units.size(); ++k)
                        if (units[k] != 0xFFFF) fail(at + ": long name padding is not 0xFFFF");
                }
                // A set of two entries must hold at least 14 units, as 13 would fit in one. This
                // also refuses an empty name, so name.back() below has a unit to look at.
                if (len <= size_t(set_count - 1) * 13) fail(at + ": long name ends before its last entry");
                // Twenty entries have room for 20 * 13 = 260 units, so the limit of 255 needs its
                // own test.
                if (len > 255) fail(at + ": long name of more than 255 units");
                std::vector<uint16_t> name(units.begin(), units.begin() + static_cast<long>(len));
                for (uint16_t u : name)
                    if (long_unit_forbidden(u)) fail(at + ": long name holds unit " + num(u));
                if (name.back() == ' ') fail(at + ": long name ends in a space");
                lname = utf16_to_utf8(name, at);
                if (lname == "." || lname == "..") fail(at + ": long name \"" + lname + "\"");
            }
            const std::string display = in_set ? lname : sname;
            const std::string path = dir_path + "/" + display;

            if (!shorts.insert(std::string(reinterpret_cast<const char *>(e), 11)).second)
                fail(shown + ": two entries have the short name " + sname);
            // A set, so an entry whose long and short names fold to the same text does not clash
            // with itself. Across entries, no long or short name may equal another's, as either
            // one can be used to open the file.
            std::set<std::string> own{fold(display), fold(sname)};
            for (const std::string &n : own) {
                auto it = seen.find(n);
                if (it != seen.end()) fail(shown + ": " + path + " and " + it->second + " have the same name");
            }
            for (const std::string &n : own) seen[n] = path;

            Entry ent;
            ent.path = path;
            ent.short_name = sname;
            ent.is_dir = (attr & 0x10) != 0;
            ent.size = size;
            ent.first_cluster = first;
            ent.entry_pos = s.pos_of(i * 32);
            ent.lfn_slots = in_set ? set_count : 0;
            in_set = false;

            if (ent.is_dir) {
                if (size != 0) fail(path + ": directory with size " + num(size));
                if (first == 0) fail(path + ": directory without a cluster");
                // Stores the index this entry gets from the push_back below, because pointers into
                // entries would not survive its growth.
                subdirs.push_back(v_.entries.size());
            } else if (size == 0) {
                if (first != 0) fail(path + ": empty file owns cluster " + num(first));
            } else {
                if (first == 0) fail(path + ": file of " + num(size) + " bytes without a cluster");
                std::vector<uint32_t> cl = chain(first, path);
                // Rounds up: 4097 bytes in clusters of 2048 need 3. The chain must have exactly
                // that length, so surplus clusters are an error too.
                uint64_t need = (uint64_t(size) + v_.cluster_bytes - 1) / v_.cluster_bytes;
                if (cl.size() != need)
                    fail(path + ": " + num(size) + " bytes in a chain of " + num(cl.size()) + " clusters (needs " +
                         num(need) + ")");
            }
            v_.entries.push_back(ent);
        }
        if (in_set) fail(shown + ": long-name set of slot " + num(set_start) + " has no short entry");
        if (!is_root && index < 2) fail(shown + ": \".\" and \"..\" missing");

        for (size_t idx : subdirs) {
            // A copy, not a reference: the recursive call appends to v_.entries, which may move
            // its elements. Subdirectories are visited after the loop, so the entries of one
            // directory stay together in slot order.
            const Entry ent = v_.entries[idx];
            Slots sub;
            load_chain_dir(ent.first_cluster, ent.path, sub);
            directory(sub, ent.path, false, ent.first_cluster, is_root ? 0 : self, depth + 1);
        }
    }

    void lost_clusters() {
        for_each_used(2, last_cluster(), [&](uint32_t c, uint32_t) {
            // Looks for the opposite of what chain reports: a nonzero FAT entry that no chain from
            // a directory entry or the root has claimed.
            if (owner_[c] == 0) fail("cluster " + num(c) + " is in use but belongs to no file or directory");
        });
    }

    void fsinfo_count() {
        uint8_t fi[512];
        img_.read(v_.offset + uint64_t(fsinfo_sector_) * 512, fi, 512, "the FSInfo sector");
        uint32_t recorded = ld32(fi + 488);
        uint32_t next = ld32(fi + 492);
        if (next != 0xFFFFFFFF && (next < 2 || next > last_cluster()))
            fail("FSInfo sector: next free cluster " + num(next) + " outside the volume");
        // All ones means that the free count is unknown, which is allowed. A recorded count must
        // match the FAT exactly.
        if (recorded == 0xFFFFFFFF) return;
        const uint32_t free_count = v_.cluster_count - used_;
        if (recorded != free_count)
            fail("FSInfo sector: free count " + num(recorded) + ", the FAT has " + num(free_count));
    }
};

}  // namespace

uint32_t Volume::fat_entry(uint32_t cluster) const {
    if (fat_bits == 32) {
        size_t off = size_t(cluster) * 4;
        // A cluster beyond the loaded table reads as 0, the value of a free entry, so callers need
        // no bounds check of their own.
        return off + 4 <= fat.size() ? ld32(&fat[off]) & 0x0FFFFFFF : 0;
    }
    size_t off = size_t(cluster) * 2;
    return off + 2 <= fat.size() ? ld16(&fat[off]) : 0;
}

const Entry *Volume::find(const std::string &path) const {
    // Compares the exact path, including case. The pointer refers into entries and is valid only
    // while that vector does not change.
    for (const Entry &e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

Volume check_image(const std::string &image, uint64_t offset) {
    Volume v;
    v.offset = offset;
    // A finding ends up as text in problem, and the fields filled before it remain. Other
    // exceptions, such as a failed allocation, pass through to the caller.
    try {
        Image img(image);
        Walker w(img, v);
        w.run();
    } catch (const Problem &p) {
        v.problem = p.text;
    }
    return v;
}

std::vector<uint8_t> read_file(const std::string &image, const Volume &vol, const Entry &e) {
    std::vector<uint8_t> out;
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    out.resize(e.size);
    uint32_t c = e.first_cluster;
    // Stops at the file size or at a value that is no cluster of the volume, which covers end
    // marks and 0. If the chain is too short, the rest of the result stays zero.
    for (uint64_t done = 0; done < e.size && c >= 2 && c <= vol.cluster_count + 1;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(vol.cluster_bytes, e.size - done));
        if (::pread(fd, out.data() + done, n, static_cast<off_t>(vol.cluster_pos(c))) != static_cast<ssize_t>(n)) {
            // A failed or short read gives an empty result, not a partly filled one.
            out.clear();
            break;
        }
        done += n;
        c = vol.fat_entry(c);
    }
    ::close(fd);
    return out;
}

}  // namespace fatcheck
