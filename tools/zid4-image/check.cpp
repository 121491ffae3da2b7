// The check's framework and its whole-file-system parts: superblock and
// copies, descriptors, the fixed metadata, bitmaps against what is in use,
// counts, the journal, orphans, MMP, quota and resize inodes.
#include <algorithm>

#include "check_internal.h"
#include "checksum.h"
#include "fc_replay.h"
#include "journal.h"
#include "quota_file.h"
#include "reader.h"
#include <korvu/zov2_format.h>

namespace zid4img {

namespace {

// Limit on listed faults of one kind, so that one widespread kind of damage does not bury the
// others. Checker::fault adds a single closing entry after the limit.
constexpr size_t kMaxPerKind = 40;

} // namespace

bool CheckResult::has(const std::string &kind) const
{
	return std::any_of(faults.begin(), faults.end(), [&](const Fault &f) { return f.kind == kind; });
}

// Notes that start with "counted" are the per-owner usage lines from check_quota and appear only
// when verbose. The return value is the number of listed entries, so 100 faults of a single kind
// count as 41: 40 messages and the closing one.
size_t print_check(const CheckResult &r, std::ostream &out, bool verbose)
{
	for (const Fault &f : r.faults)
		out << "FAULT " << f.kind << ": " << f.message << "\n";
	for (const std::string &n : r.notes)
		if (verbose || n.compare(0, 7, "counted") != 0)
			out << "note: " << n << "\n";
	out << (r.faults.empty() ? "clean" : std::to_string(r.faults.size()) + " fault(s)") << "\n";
	return r.faults.size();
}

// The root directory also has a number below first_ino but is left out, because it belongs to a
// user like an ordinary directory.
bool is_reserved_special(const Geometry &g, uint32_t ino) { return ino < g.first_ino && ino != ZID4_ROOT_INO; }

// Keeps counting past the limit but stores nothing more: entry 41 of a kind becomes the "more
// faults" message, and entry 42 onward only raises the counter.
void Checker::fault(const std::string &kind, const std::string &msg)
{
	size_t &n = kind_counts[kind];
	n++;
	if (n <= kMaxPerKind)
		res.faults.push_back({kind, msg});
	else if (n == kMaxPerKind + 1)
		res.faults.push_back({kind, "more faults of this kind follow, not listed"});
}

// Wraps fault() for helpers that take a Report instead of a Checker. The returned function holds
// this, so it must not outlive the checker.
Report Checker::reporter()
{
	return [this](const std::string &kind, const std::string &msg) { fault(kind, msg); };
}

// An owner value is either one of the OWN_ constants or a plain inode number, both in the same
// 32-bit space. Whatever matches no constant here is therefore printed as an inode.
std::string Checker::owner_name(uint32_t o) const
{
	switch (o) {
	case OWN_SUPER:
		return "a superblock copy";
	case OWN_GDT:
		return "the descriptor table";
	case OWN_RESERVED_GDT:
		return "the reserved descriptor blocks";
	case OWN_BBITMAP:
		return "a block bitmap";
	case OWN_IBITMAP:
		return "an inode bitmap";
	case OWN_ITABLE:
		return "an inode table";
	case OWN_MMP:
		return "the MMP block";
	case OWN_BOOT:
		return "the boot block";
	case OWN_XATTR:
		return "a shared attribute block";
	}
	return "inode " + std::to_string(o);
}

// Tells whether who may claim a cluster that o already holds. Only the resize inode may, since it
// maps the reserved descriptor blocks that are also claimed as fixed metadata. With clusters
// larger than a block it may also meet other fixed metadata in the same cluster, but not a shared
// attribute block.
bool Checker::may_share(uint32_t o, uint32_t who) const
{
	if (who != ZID4_RESIZE_INO)
		return false;
	return o == OWN_RESERVED_GDT || (img.g.cluster_ratio > 1 && o >= OWN_SPECIAL && o != OWN_XATTR);
}

// Records who as the owner of each cluster that blocks b to b + n - 1 touch, and reports clusters
// that someone else holds. Ownership is per cluster: with 16 blocks to a cluster, blocks 30 to 33
// claim clusters 1 and 2. The count n must be at least 1. On a conflict the first owner stays, and
// the remaining clusters are still claimed.
bool Checker::claim(uint64_t b, uint64_t n, uint32_t who, const std::string &what)
{
	const Geometry &g = img.g;
	// Compares n with the room left after b instead of adding the two, because a damaged block
	// number or length could make the sum wrap around.
	if (b >= g.blocks_count || n > g.blocks_count - b) {
		fault("block-multiply-claimed", what + ": blocks " + std::to_string(b) + "+" + std::to_string(n) +
							" beyond the file system");
		return false;
	}
	bool ok = true;
	uint64_t c0 = g.cluster_of(b), c1 = g.cluster_of(b + n - 1);
	for (uint64_t c = c0; c <= c1; c++) {
		uint32_t &o = owner[c];
		// The same owner may claim a cluster again: separate pieces of one file, or neighbouring
		// metadata of one kind, can lie in one cluster.
		if (o == OWN_NONE || o == who) {
			o = who;
		} else if (may_share(o, who)) {
			// A cluster of fixed metadata stays that metadata's.
			if (o == OWN_RESERVED_GDT)
				o = who;
		} else if (g.cluster_ratio > 1 && o >= OWN_SPECIAL && o != OWN_XATTR && who >= OWN_SPECIAL &&
			   who != OWN_XATTR) {
			// Fixed metadata shares clusters; each block is still its own.
		} else {
			// The message gives the first block of the cluster, which with large clusters can lie
			// before the block that was claimed.
			fault("block-multiply-claimed", "block " + std::to_string(c << g.cluster_bits) + " of " + what +
								" also belongs to " + owner_name(o));
			ok = false;
		}
	}
	return ok;
}

// Opens the image, which fills img.g and img.sb for the steps that follow. Only a failed open
// returns false and ends the check; the other findings are recorded and checking goes on with the
// geometry as read.
bool Checker::check_super()
{
	std::string why = img.open();
	if (!why.empty()) {
		fault("sb-geometry", "the superblock is not usable: " + why);
		return false;
	}
	const Geometry &g = img.g;
	const uint8_t *sb = img.sb;
	if (g.metadata_csum()) {
		if (sb[ZOFF(zid4_super_block, s_checksum_type)] != ZID4_CRC32C_CHKSUM)
			fault("sb-features", "unknown checksum type " + std::to_string(sb[ZOFF(zid4_super_block, s_checksum_type)]));
		if (le32(sb + ZOFF(zid4_super_block, s_checksum)) != sb_checksum(sb))
			fault("sb-csum", "superblock checksum mismatch");
	}
	// The mask leaves just the unknown bits, so the number printed is the unsupported part of the
	// feature word, in decimal.
	if (g.incompat & ~ZID4_FEATURE_INCOMPAT_SUPP)
		fault("sb-features", "unsupported incompatible features " + std::to_string(g.incompat & ~ZID4_FEATURE_INCOMPAT_SUPP));
	if (g.ro_compat & ~ZID4_FEATURE_RO_COMPAT_SUPP)
		fault("sb-features", "unsupported read-only-compatible features " +
					     std::to_string(g.ro_compat & ~ZID4_FEATURE_RO_COMPAT_SUPP));
	if (g.casefold() && le16(sb + ZOFF(zid4_super_block, s_encoding)) != ZID4_ENC_UTF8_12_1)
		fault("sb-features", "case folding with an unknown encoding");
	if ((g.incompat & ZID4_FEATURE_INCOMPAT_ENCRYPT) && sb[ZOFF(zid4_super_block, s_encryption_level)])
		fault("sb-features", "unsupported encryption level");
	// A missing clean flag is only a note, since an interrupted system leaves it that way. A
	// recorded error is a fault.
	uint32_t state = le16(sb + ZOFF(zid4_super_block, s_state));
	if (!(state & ZID4_VALID_FS))
		note("the file system was not cleanly unmounted");
	if (state & ZID4_ERROR_FS)
		fault("sb-errors", "the superblock records errors (" +
					     std::to_string(le32(sb + ZOFF(zid4_super_block, s_error_count))) + ")");
	return true;
}

// Compares each superblock copy with the primary, then verifies the checksums in the descriptor
// table copies. Both halves read into the same buffer blk, so nothing may keep a pointer into it
// across reads.
void Checker::check_backups()
{
	const Geometry &g = img.g;
	std::vector<uint8_t> blk(g.block_size);
	// Fields a copy must agree on with the primary.
	static const struct {
		// A length greater than 4 covers adjacent fields as well: 8 bytes from s_log_block_size
		// take in the next 32-bit field, and 12 from s_blocks_per_group the next two.
		uint32_t off, len;
	} same[] = {{ZOFF(zid4_super_block, s_inodes_count), 4},  {ZOFF(zid4_super_block, s_blocks_count_lo), 4},
		    {ZOFF(zid4_super_block, s_first_data_block), 4}, {ZOFF(zid4_super_block, s_log_block_size), 8},
		    {ZOFF(zid4_super_block, s_blocks_per_group), 12}, {ZOFF(zid4_super_block, s_inode_size), 2},
		    {ZOFF(zid4_super_block, s_uuid), 16},	      {ZOFF(zid4_super_block, s_blocks_count_hi), 4}};
	for (uint32_t grp : g.backup_groups()) {
		uint64_t b = g.group_first_block(grp);
		if (!img.read_block(b, blk.data())) {
			fault("sb-backup", "cannot read the superblock copy of group " + std::to_string(grp));
			continue;
		}
		const uint8_t *c = blk.data();
		if (le16(c + ZOFF(zid4_super_block, s_magic)) != ZID4_SUPER_MAGIC) {
			fault("sb-backup", "group " + std::to_string(grp) + ": no superblock copy");
			continue;
		}
		if (g.metadata_csum() && le32(c + ZOFF(zid4_super_block, s_checksum)) != sb_checksum(c))
			fault("sb-backup", "group " + std::to_string(grp) + ": superblock copy checksum mismatch");
		// The field has 16 bits, so only the low half of the group number can match: the copy in
		// group 65537 holds 1.
		if (le16(c + ZOFF(zid4_super_block, s_block_group_nr)) != (grp & 0xFFFF))
			fault("sb-backup", "group " + std::to_string(grp) + ": superblock copy names group " +
						   std::to_string(le16(c + ZOFF(zid4_super_block, s_block_group_nr))));
		for (const auto &f : same)
			if (memcmp(c + f.off, img.sb + f.off, f.len)) {
				// One differing field is enough to report the copy; the rest are skipped so that a
				// foreign superblock gives one message and not eight.
				fault("sb-backup", "group " + std::to_string(grp) + ": superblock copy disagrees with the primary");
				break;
			}
	}
	// Descriptor copies may lag behind the primary table (they are
	// rewritten only when the file system grows), but each descriptor in
	// them must still carry its own checksum.
	if (!g.group_csums())
		return;
	// Checks one copied descriptor block, where nr is its index in the whole table. Slot k
	// describes group nr * desc_per_block + k, so with 64 descriptors to a block, slot 3 of block
	// 1 is group 67. The last block may be only partly filled, hence the stop at g.groups, and the
	// first bad checksum ends the block.
	auto check_copy = [&](uint64_t b, uint32_t nr, uint32_t holder) {
		if (!img.read_block(b, blk.data())) {
			fault("gd-csum", "cannot read the descriptor copy in group " + std::to_string(holder));
			return;
		}
		for (uint32_t k = 0; k < g.desc_per_block; k++) {
			uint32_t grp = nr * g.desc_per_block + k;
			if (grp >= g.groups)
				break;
			const uint8_t *raw = blk.data() + k * g.desc_size;
			if (g.desc_csum(grp, raw) != le16(raw + ZOFF(zid4_group_desc, bg_checksum))) {
				fault("gd-csum", "the copy in group " + std::to_string(holder) + " of the descriptor of group " +
							 std::to_string(grp) + " has a bad checksum");
				return;
			}
		}
	};
	// Starts at group 1 because the table in group 0 is the primary, which check_descriptors
	// verifies.
	for (uint32_t holder = 1; holder < g.groups; holder++) {
		// Groups before the first meta group carry a copy of the whole leading table; later ones
		// carry one block of it. With 64 descriptors to a block and first_meta_bg 2, groups below
		// 128 are classic, and group 129 holds a copy of block 2. Remainder 0 marks the first
		// group of a meta group, which has the primary of that block and not a copy.
		bool classic = !g.meta_bg() || holder < g.first_meta_bg * g.desc_per_block;
		for (const auto &run : g.fixed_runs(holder)) {
			if (run.kind != Geometry::FIXED_GDT)
				continue;
			if (classic) {
				for (uint32_t nr = 0; nr < run.count; nr++)
					check_copy(run.start + nr, nr, holder);
			} else if (holder % g.desc_per_block) {
				// The second and last groups of a meta group hold copies
				// of its descriptor block.
				check_copy(run.start, holder / g.desc_per_block, holder);
			}
		}
	}
}

// Checks each descriptor's checksum, where its bitmaps and inode table lie, and its flags. It only
// reports: later steps test the locations again before they read or claim through them.
void Checker::check_descriptors()
{
	const Geometry &g = img.g;
	uint64_t S = g.superblock_block();
	uint64_t gdt_last = S + g.num_gdb(0);
	uint64_t first = g.first_data_block;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		std::string gname = "group " + std::to_string(grp);
		if (!img.desc_readable[grp]) {
			fault("gd-location", gname + ": its descriptor block cannot be read");
			continue;
		}
		const GroupDesc &d = img.descs[grp];
		if (g.group_csums()) {
			// Computed over the raw bytes from the disk, not the decoded descriptor, so that
			// fields the decoder does not keep are covered as well.
			uint16_t c = g.desc_csum(grp, img.desc_raw[grp].data());
			if (c != d.checksum)
				fault("gd-csum", gname + ": descriptor checksum " + std::to_string(d.checksum) +
							 ", computed " + std::to_string(c));
		}
		// With flex_bg a group's metadata may lie in another group, so the allowed range is the
		// whole file system. Without it the range is the group's own blocks, and the last group
		// ends where the file system does.
		uint64_t last = (grp + 1 == g.groups || g.flex_bg()) ? g.blocks_count - 1 : first + g.blocks_per_group - 1;
		auto place = [&](const char *what, uint64_t b, uint64_t n) {
			if (b == S)
				fault("gd-location", gname + ": " + what + " overlaps the superblock");
			else if (b > S && b <= gdt_last)
				fault("gd-location", gname + ": " + what + " overlaps the descriptor table");
			// The final comparison catches a block number so large that adding n wraps around,
			// which the range tests before it could take for a small value.
			if (b < first || b > last || b + n - 1 > last || b + n < b)
				fault("gd-location", gname + ": " + what + " at block " + std::to_string(b) + " not in its group");
		};
		place("block bitmap", d.block_bitmap, 1);
		place("inode bitmap", d.inode_bitmap, 1);
		place("inode table", d.inode_table, g.itb_per_group);
		// The uninitialised flags and the unused inode count are looked at only when descriptors
		// carry checksums; load_inode_bitmaps and check_block_bitmaps apply the same condition.
		if (g.group_csums()) {
			if (grp == 0 && (d.flags & ZID4_BG_BLOCK_UNINIT))
				fault("gd-flags", "group 0 has an uninitialised block bitmap");
			// Other readers take the last group's bitmap from the disk
			// (its padding says where the file system ends).
			else if (grp == g.groups - 1 && (d.flags & ZID4_BG_BLOCK_UNINIT))
				fault("gd-flags", gname + ", the last group, has an uninitialised block bitmap");
			if (d.itable_unused > g.inodes_per_group)
				fault("gd-flags", gname + ": more unused inodes than inodes");
		}
		if (!g.flex_bg())
			first += g.blocks_per_group;
	}
}

// Resets the owner map and enters the fixed metadata first. As claim() keeps the first owner, a
// file that maps a metadata block is the one reported, not the metadata. Any claim made before
// this call would be lost.
void Checker::claim_fixed_metadata()
{
	const Geometry &g = img.g;
	owner.assign(g.clusters_count(), OWN_NONE);
	// Blocks before the first data block are written straight into the map, as they come before
	// the first group.
	for (uint64_t b = 0; b < g.first_data_block; b++)
		owner[g.cluster_of(b)] = OWN_BOOT;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		for (const auto &run : g.fixed_runs(grp)) {
			switch (run.kind) {
			case Geometry::FIXED_BOOT:
				claim(run.start, run.count, OWN_BOOT, "the boot block");
				break;
			case Geometry::FIXED_SUPER:
				claim(run.start, run.count, OWN_SUPER, "a superblock copy");
				break;
			case Geometry::FIXED_GDT:
				claim(run.start, run.count, OWN_GDT, "the descriptor table of group " + std::to_string(grp));
				break;
			case Geometry::FIXED_RESERVED:
				claim(run.start, run.count, OWN_RESERVED_GDT, "the reserved descriptor blocks");
				break;
			}
		}
		if (!img.desc_readable[grp])
			continue;
		const GroupDesc &d = img.descs[grp];
		// A location outside the file system was already reported by check_descriptors. Skipping
		// it here avoids a second fault for the same damage, this time as a doubly claimed block.
		if (img.block_in_fs(d.block_bitmap))
			claim(d.block_bitmap, 1, OWN_BBITMAP, "the block bitmap of group " + std::to_string(grp));
		if (img.block_in_fs(d.inode_bitmap))
			claim(d.inode_bitmap, 1, OWN_IBITMAP, "the inode bitmap of group " + std::to_string(grp));
		if (img.block_in_fs(d.inode_table) && d.inode_table + g.itb_per_group <= g.blocks_count)
			claim(d.inode_table, g.itb_per_group, OWN_ITABLE, "the inode table of group " + std::to_string(grp));
	}
	// check_mmp reports a bad MMP block number, so here such a number is just not claimed.
	if (g.incompat_has(ZID4_FEATURE_INCOMPAT_MMP)) {
		uint64_t b = le64(img.sb + ZOFF(zid4_super_block, s_mmp_block));
		if (img.block_in_fs(b))
			claim(b, 1, OWN_MMP, "the MMP block");
	}
}

// Reads and verifies the inode bitmap of each group and sets in_use for each inode. It clears the
// whole inodes table first, so it has to run before check_orphans and the other steps that add to
// the entries.
void Checker::load_inode_bitmaps()
{
	const Geometry &g = img.g;
	uint32_t bs = g.block_size;
	// Indexed directly by inode number. Numbers start at 1, so slot 0 stays unused; the widening
	// keeps the extra slot from overflowing a 32-bit count.
	inodes.assign((uint64_t)g.inodes_count + 1, InodeInfo{});
	// Starting from zeros means that a group whose descriptor cannot be read counts as having no
	// inodes in use.
	inode_bitmaps.assign(g.groups, std::vector<uint8_t>(bs, 0));
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		std::vector<uint8_t> &bm = inode_bitmaps[grp];
		if (!img.desc_readable[grp])
			continue;
		const GroupDesc &d = img.descs[grp];
		std::string gname = "group " + std::to_string(grp);
		if (g.group_csums() && (d.flags & ZID4_BG_INODE_UNINIT)) {
			// Never initialised: every inode free.
			std::fill(bm.begin(), bm.end(), 0);
			continue;
		}
		if (!img.block_in_fs(d.inode_bitmap) || !img.read_block(d.inode_bitmap, bm.data())) {
			fault("gd-location", gname + ": cannot read the inode bitmap");
			// A failed read may have left part of the block in the buffer, so it is cleared to
			// make the group count as free.
			std::fill(bm.begin(), bm.end(), 0);
			continue;
		}
		if (g.metadata_csum()) {
			uint32_t c = g.bitmap_csum(bm.data(), g.inodes_per_group / 8);
			// The upper 16 bits of the checksum lie in the extended part of the descriptor. A
			// descriptor shorter than 60 bytes has no room for them, and then only the lower half
			// is compared.
			bool wide = g.desc_size >= 60;
			if ((wide ? c : (c & 0xFFFF)) != d.inode_bitmap_csum)
				fault("ibitmap-csum", gname + ": inode bitmap checksum mismatch");
		}
		// Bits past the last inode must be set, so that an allocator never takes them for free
		// inodes. With 4096-byte blocks and 8192 inodes per group, these are bits 8192 to 32767.
		for (uint64_t i = g.inodes_per_group; i < (uint64_t)bs * 8; i++)
			if (!test_bit(bm.data(), i)) {
				fault("ibitmap-padding", gname + ": inode bitmap padding bit " + std::to_string(i) + " not set");
				break;
			}
		// The last itable_unused inodes of a group are declared never used, so their bits must be
		// clear: with 8192 inodes and 100 unused, bits 8092 to 8191. The count is capped because a
		// damaged one larger than the group would make the subtraction wrap.
		if (g.group_csums())
			for (uint32_t i = g.inodes_per_group - std::min(d.itable_unused, g.inodes_per_group);
			     i < g.inodes_per_group; i++)
				if (test_bit(bm.data(), i)) {
					fault("gd-counts", gname + ": inode " + std::to_string(grp * g.inodes_per_group + i + 1) +
								   " in use beyond the group's unused inode count");
					break;
				}
	}
	// Inode numbers start at 1 and bits at 0: with 8192 inodes per group, inode 8193 is bit 0 of
	// group 1.
	for (uint32_t ino = 1; ino <= g.inodes_count; ino++) {
		uint32_t grp = (ino - 1) / g.inodes_per_group;
		inodes[ino].in_use = test_bit(inode_bitmaps[grp].data(), (ino - 1) % g.inodes_per_group);
	}
}

// Compares each block bitmap with the owner map in both directions: owned clusters marked free,
// and marked clusters without an owner. The map must be complete by then, since a block that is
// claimed later would show up here as unused.
void Checker::check_block_bitmaps()
{
	const Geometry &g = img.g;
	uint32_t bs = g.block_size;
	std::vector<uint8_t> bm(bs);
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		if (!img.desc_readable[grp])
			continue;
		const GroupDesc &d = img.descs[grp];
		std::string gname = "group " + std::to_string(grp);
		// An uninitialised bitmap has no valid contents on the disk, so the one it stands for is
		// built from the geometry and the descriptor. Checksum and padding are tested only for a
		// bitmap that was read.
		if (g.group_csums() && (d.flags & ZID4_BG_BLOCK_UNINIT)) {
			if (!build_uninit_block_bitmap(g, grp, d, bm.data())) {
				fault("gd-flags", gname + ": uninitialised block bitmap cannot be built");
				continue;
			}
		} else {
			if (!img.block_in_fs(d.block_bitmap) || !img.read_block(d.block_bitmap, bm.data())) {
				fault("gd-location", gname + ": cannot read the block bitmap");
				continue;
			}
			if (g.metadata_csum()) {
				uint32_t c = g.bitmap_csum(bm.data(), g.clusters_per_group / 8);
				// Same rule as for the inode bitmap, but the upper half of this checksum ends at
				// byte 58 of the descriptor.
				bool wide = g.desc_size >= 58;
				if ((wide ? c : (c & 0xFFFF)) != d.block_bitmap_csum)
					fault("bbitmap-csum", gname + ": block bitmap checksum mismatch");
			}
			// Padding starts after the group's actual clusters, which in a shorter last group is
			// well before the end of a full group.
			for (uint64_t i = g.clusters_in_group(grp); i < (uint64_t)bs * 8; i++)
				if (!test_bit(bm.data(), i)) {
					fault("bbitmap-padding", gname + ": block bitmap padding bit " + std::to_string(i) + " not set");
					break;
				}
		}
		// Bit i of the group's bitmap stands for cluster c0 + i of the file system, which is also
		// the index into the owner map.
		uint64_t c0 = g.cluster_of(g.group_first_block(grp));
		uint32_t n = g.clusters_in_group(grp), free_bits = 0;
		uint32_t unmarked = 0, unused = 0;
		for (uint32_t i = 0; i < n; i++) {
			bool bit = test_bit(bm.data(), i);
			bool used = c0 + i < owner.size() && owner[c0 + i] != OWN_NONE;
			if (!bit)
				free_bits++;
			uint64_t blk = (c0 + i) << g.cluster_bits;
			// The counter rises only for a real mismatch, because the tests before it stop the
			// evaluation. The first eight are listed and the rest are summed up after the loop: 11
			// mismatches give eight messages and "3 more".
			if (used && !bit && unmarked++ < 8)
				fault("block-used-unmarked", gname + ": block " + std::to_string(blk) + " of " +
								     owner_name(owner[c0 + i]) + " is marked free");
			if (!used && bit && unused++ < 8)
				fault("block-marked-unused", gname + ": block " + std::to_string(blk) +
								     " is marked in use but nothing owns it");
		}
		if (unmarked > 8)
			fault("block-used-unmarked", gname + ": " + std::to_string(unmarked - 8) + " more");
		if (unused > 8)
			fault("block-marked-unused", gname + ": " + std::to_string(unused - 8) + " more");
		// The free count is in clusters, like the bitmap, not in blocks.
		if (free_bits != d.free_clusters)
			fault("gd-counts", gname + ": descriptor counts " + std::to_string(d.free_clusters) +
						   " free clusters, the bitmap " + std::to_string(free_bits));
	}
}

// Works in two layers: each descriptor's free inodes and directories against what was found, then
// the sums of the descriptors against the superblock. It needs the modes and valid flags of the
// inodes, so it comes after the inode scan.
void Checker::check_counts()
{
	const Geometry &g = img.g;
	uint64_t free_clusters = 0, free_inodes = 0;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		if (!img.desc_readable[grp])
			continue;
		const GroupDesc &d = img.descs[grp];
		uint32_t free_bits = 0, dirs = 0;
		for (uint32_t i = 0; i < g.inodes_per_group; i++) {
			uint32_t ino = grp * g.inodes_per_group + i + 1;
			if (!inodes[ino].in_use)
				free_bits++;
			else if ((inodes[ino].mode & S_FMT) == S_DIR && inodes[ino].valid)
				dirs++;
		}
		if (free_bits != d.free_inodes)
			fault("gd-counts", "group " + std::to_string(grp) + ": descriptor counts " +
						   std::to_string(d.free_inodes) + " free inodes, the bitmap " +
						   std::to_string(free_bits));
		if (dirs != d.used_dirs)
			fault("gd-counts", "group " + std::to_string(grp) + ": descriptor counts " + std::to_string(d.used_dirs) +
						   " directories, " + std::to_string(dirs) + " found");
		// Sums what the descriptors say, not what the bitmaps say. A wrong descriptor is thus
		// reported as gd-counts, and the superblock is judged only on whether it agrees with the
		// groups.
		free_clusters += d.free_clusters;
		free_inodes += d.free_inodes;
	}
	uint64_t sb_free = le32(img.sb + ZOFF(zid4_super_block, s_free_blocks_count_lo));
	if (g.is64())
		sb_free |= (uint64_t)le32(img.sb + ZOFF(zid4_super_block, s_free_blocks_count_hi)) << 32;
	uint32_t sb_free_inodes = le32(img.sb + ZOFF(zid4_super_block, s_free_inodes_count));
	// The superblock counts blocks and the descriptors clusters, hence the shift: 10 free clusters
	// of 16 blocks must appear as 160 free blocks.
	bool mismatch = sb_free != free_clusters << g.cluster_bits || sb_free_inodes != free_inodes;
	if (!mismatch)
		return;
	std::string msg = "superblock counts " + std::to_string(sb_free) + " free blocks and " +
			  std::to_string(sb_free_inodes) + " free inodes, the groups " +
			  std::to_string(free_clusters << g.cluster_bits) + " and " + std::to_string(free_inodes);
	// After a crash the superblock's counters are behind; a mount
	// recomputes them from the groups.
	if (journal_dirty)
		note(msg + " (recomputed at mount)");
	else
		fault("sb-counts", msg);
}

// Runs after any replay, so a log that still holds transactions was not replayed or could not be.
// Journal inode number 0 means the journal is on an external device.
void Checker::check_journal()
{
	const Geometry &g = img.g;
	bool recover = g.incompat_has(ZID4_FEATURE_INCOMPAT_RECOVER);
	if (!g.compat_has(ZID4_FEATURE_COMPAT_HAS_JOURNAL)) {
		if (recover)
			fault("journal-needs-recovery", "recovery flag set without a journal");
		return;
	}
	uint32_t inum = le32(img.sb + ZOFF(zid4_super_block, s_journal_inum));
	if (!inum && !opts.journal_device) {
		note("the journal is on an external device and was not checked (give --journal-dev)");
		if (recover)
			fault("journal-needs-recovery", "the file system needs recovery from its external journal");
		return;
	}
	if (inum) {
		// The range test comes first because inodes is indexed with a number taken from the disk.
		if (inum > g.inodes_count || !inodes[inum].in_use || !inodes[inum].valid ||
		    (inodes[inum].mode & S_FMT) != S_REG) {
			fault("journal-inode", "journal inode " + std::to_string(inum) + " is not a regular file in use");
			return;
		}
	}
	Journal j;
	// A null device makes the journal open through the inode inside the image.
	std::string why = j.open(img, inum ? nullptr : opts.journal_device);
	if (!why.empty()) {
		fault("journal-superblock", why);
		return;
	}
	// An external journal can record several file systems as users; only one with exactly one user
	// is accepted here.
	if (j.device_journal && j.sb.nr_users != 1)
		fault("journal-superblock", "the external journal has " + std::to_string(j.sb.nr_users) + " users");
	// A nonzero start means the log is not empty. The checks after this one concern an idle
	// journal, so the function ends here.
	if (j.sb.start) {
		fault("journal-needs-recovery", "the log holds transactions from " + std::to_string(j.sb.sequence) +
							" (run with --replay to replay them)");
		return;
	}
	// Harmless by itself, as there is nothing to replay; run() clears the flag when replay is
	// asked for.
	if (recover)
		note("the recovery flag is set but the log is empty");
	if (j.sb.err)
		fault("journal-superblock", "the journal recorded error " + std::to_string(j.sb.err));
}

// Marks the inodes that are waiting for deletion, from the list that starts in the superblock and
// from the orphan file. Both sources set the orphan flag in inodes, which the later steps can
// consult, so this runs before the inode scan.
void Checker::check_orphans()
{
	const Geometry &g = img.g;
	std::vector<uint8_t> raw(g.inode_size);
	uint32_t ino = le32(img.sb + ZOFF(zid4_super_block, s_last_orphan));
	// The list is linked through the inodes themselves, so damage can close it into a ring.
	// Remembering the numbers seen guarantees that the walk ends.
	std::set<uint32_t> seen;
	uint32_t count = 0;
	while (ino) {
		// Must come before inodes[ino] is used, since the number is from the disk. Reserved inodes
		// cannot be orphans, hence the lower bound.
		if (ino < g.first_ino || ino > g.inodes_count) {
			fault("orphan-list", "orphan list names inode " + std::to_string(ino));
			break;
		}
		if (!seen.insert(ino).second) {
			fault("orphan-list", "orphan list loops at inode " + std::to_string(ino));
			break;
		}
		if (!inodes[ino].in_use || !img.read_inode(ino, raw.data())) {
			fault("orphan-list", "orphan inode " + std::to_string(ino) + " is not in use");
			break;
		}
		inodes[ino].orphan = true;
		count++;
		// While an inode is on the list, its deletion time field holds the number of the next
		// orphan, and 0 ends the list.
		ino = le32(raw.data() + ZOFF(zid4_inode, i_dtime));
	}
	if (count)
		note(std::to_string(count) + " inode(s) on the orphan list");

	uint32_t ofile = le32(img.sb + ZOFF(zid4_super_block, s_orphan_file_inum));
	if (!g.compat_has(ZID4_FEATURE_COMPAT_ORPHAN_FILE))
		return;
	if (!ofile || ofile > g.inodes_count || !inodes[ofile].in_use || !img.read_inode(ofile, raw.data())) {
		fault("orphan-file", "the orphan file inode " + std::to_string(ofile) + " is not in use");
		return;
	}
	// Marks the orphan file as the file system's own, so that check_quota does not charge it to a
	// user.
	inodes[ofile].special = true;
	DiskInode d = decode_inode(g, raw.data());
	uint32_t bs = g.block_size;
	if ((d.mode & S_FMT) != S_REG || d.size > (uint64_t)ZID4_ORPHAN_FILE_MAX_BLOCKS * bs) {
		fault("orphan-file", "the orphan file is not a regular file of at most 512 blocks");
		return;
	}
	// The empty report drops faults found while walking the map; here a bad mapping shows only
	// through the count of blocks found.
	BlockMap map = walk_block_map(img, ofile, d, raw.data(), [](const std::string &, const std::string &) {});
	uint32_t seed = g.inode_seed(ofile, d.generation);
	std::vector<uint8_t> blk(bs);
	uint32_t recorded = 0;
	// Counts mapped blocks below the file size, each one before it is read. An unreadable block
	// therefore does not pass for a hole.
	uint64_t nblocks = d.size / bs, found = 0;
	for (const MapRange &p : map.ranges)
		for (uint32_t k = 0; k < p.len && p.lblk + k < nblocks; k++) {
			uint64_t phys = p.pblk + k;
			found++;
			if (!img.read_block(phys, blk.data()))
				continue;
			std::string where = "orphan file block " + std::to_string(p.lblk + k);
			// The last eight bytes of each block are the magic and then the checksum. The rest are
			// 32-bit inode numbers, so a 4096-byte block has 1022 entries.
			if (le32(blk.data() + bs - 8) != ZID4_ORPHAN_BLOCK_MAGIC) {
				fault("orphan-file", where + ": bad magic");
				continue;
			}
			if (g.metadata_csum()) {
				// The physical block number goes into the checksum before the entries, so a block
				// copied to another place does not verify.
				uint32_t c = crc32c(crc32c_le64(seed, phys), blk.data(), bs - 8);
				if (c != le32(blk.data() + bs - 4))
					fault("orphan-csum", where + ": checksum mismatch");
			}
			for (uint32_t e = 0; e < (bs - 8) / 4; e++) {
				uint32_t o = le32(blk.data() + 4 * e);
				if (!o)
					continue;
				if (o > g.inodes_count || !inodes[o].in_use) {
					fault("orphan-file", where + ": entry names inode " + std::to_string(o) + ", not in use");
					continue;
				}
				inodes[o].orphan = true;
				recorded++;
			}
		}
	if (found != nblocks)
		fault("orphan-file", "the orphan file has holes");
	if (recorded)
		note(std::to_string(recorded) + " inode(s) recorded in the orphan file");
}

// The sequence number only tells whether someone has the file system in use, which is no damage,
// so it leads to notes. Faults are kept for a block that cannot be found, read or verified.
void Checker::check_mmp()
{
	const Geometry &g = img.g;
	if (!g.incompat_has(ZID4_FEATURE_INCOMPAT_MMP))
		return;
	uint64_t b = le64(img.sb + ZOFF(zid4_super_block, s_mmp_block));
	if (b < g.first_data_block || b >= g.blocks_count) {
		fault("mmp", "invalid MMP block " + std::to_string(b));
		return;
	}
	std::vector<uint8_t> blk(g.block_size);
	if (!img.read_block(b, blk.data())) {
		fault("mmp", "cannot read the MMP block");
		return;
	}
	if (le32(blk.data()) != ZID4_MMP_MAGIC) {
		fault("mmp", "bad MMP magic");
		return;
	}
	// The checksum covers the first 1020 bytes and is stored in the four that follow, whatever the
	// block size.
	if (g.metadata_csum() && crc32c(g.csum_seed, blk.data(), 1020) != le32(blk.data() + 1020))
		fault("mmp-csum", "MMP block checksum mismatch");
	uint32_t seq = le32(blk.data() + ZOFF(mmp_struct, mmp_seq));
	if (seq == ZID4_MMP_SEQ_FSCK)
		note("MMP: a checker holds the file system");
	else if (seq != ZID4_MMP_SEQ_CLEAN)
		note("MMP: in use (sequence " + std::to_string(seq) + ")");
}

// Finds the quota files, adds up the usage of each user, group and project from the inodes, and
// compares the two in both directions. The files come either from the superblock's quota inodes
// or, without the quota feature, from names given in the options; giving both is a fault.
void Checker::check_quota()
{
	const Geometry &g = img.g;
	const bool named = !opts.quota_files[0].empty() || !opts.quota_files[1].empty();
	if (!g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA) && !named)
		return;
	struct {
		const char *what;
		uint32_t ino;
		bool ok;
	} q[] = {{"user", le32(img.sb + ZOFF(zid4_super_block, s_usr_quota_inum)), false},
		 {"group", le32(img.sb + ZOFF(zid4_super_block, s_grp_quota_inum)), false},
		 {"project", le32(img.sb + ZOFF(zid4_super_block, s_prj_quota_inum)), false}};
	if (named) {
		if (g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA)) {
			fault("quota-file", "quota files named on a file system with the quota feature");
			return;
		}
		Report quiet = [](const std::string &, const std::string &) {};
		// Named files exist only for users and groups. The superblock's inode numbers are cleared
		// first, so a name that was not given or not found leaves that type unchecked.
		for (int type = 0; type < 2; type++) {
			q[type].ino = 0;
			const std::string &name = opts.quota_files[type];
			if (name.empty())
				continue;
			// Only a plain name in the root directory is accepted; a slash is refused before any
			// lookup.
			if (name.find('/') != std::string::npos || !lookup_path(img, name, &q[type].ino, quiet)) {
				fault("quota-file", std::string(q[type].what) + " quota file " + name +
							    " is not in the root directory");
				q[type].ino = 0;
			}
		}
		q[2].ino = 0;
	}
	for (auto &e : q) {
		if (!e.ino)
			continue;
		if (named) {
			if (!inodes[e.ino].in_use || (inodes[e.ino].mode & S_FMT) != S_REG)
				fault("quota-file", std::string(e.what) + " quota file is not a regular file");
			continue;
		}
		// User and group quota have fixed inode numbers. Project quota has none and may use any
		// number from ZID4_GOOD_OLD_FIRST_INO up.
		bool num_ok = (e.what[0] == 'u' && e.ino == ZID4_USR_QUOTA_INO) ||
			      (e.what[0] == 'g' && e.ino == ZID4_GRP_QUOTA_INO) ||
			      (e.what[0] == 'p' && e.ino >= ZID4_GOOD_OLD_FIRST_INO);
		if (!num_ok || e.ino > g.inodes_count) {
			fault("quota-inode", std::string("bad ") + e.what + " quota inode number " + std::to_string(e.ino));
			continue;
		}
		if (!inodes[e.ino].in_use || (inodes[e.ino].mode & S_FMT) != S_REG)
			fault("quota-inode", std::string(e.what) + " quota inode " + std::to_string(e.ino) +
						     " is not a regular file in use");
	}
	// Usage per owner as the inodes give it: the root directory and every
	// inode that is not the file system's own nor a named quota file (a
	// quota file is never charged to itself). Attribute inodes are no
	// one's: each entry naming one charges the entry's owner an inode
	// (its block count already carries the value's clusters).
	std::map<std::pair<int, uint32_t>, std::pair<uint64_t, uint64_t>> usage;
	for (uint32_t ino = ZID4_ROOT_INO; ino <= g.inodes_count; ino++) {
		if (ino != ZID4_ROOT_INO && ino < g.first_ino)
			continue;
		if (named && (ino == q[0].ino || ino == q[1].ino))
			continue;
		const InodeInfo &i = inodes[ino];
		if (!i.in_use || !i.valid || i.special)
			continue;
		// The number of attribute inodes this inode's entries refer to; they are added to the
		// inode itself in the count below.
		uint64_t ea_inodes_charged = ea_charge(ino).second;
		// Each inode is counted three times, once for each type. The map key pairs type and id, so
		// user 100 and group 100 stay apart.
		for (auto [type, id] : {std::pair<int, uint32_t>{0, i.uid}, {1, i.gid}, {2, i.projid}}) {
			auto &u = usage[{type, id}];
			// Usage is kept in bytes: 8 units of 512 make 4096.
			u.first += i.blocks512 * 512;
			u.second += 1 + ea_inodes_charged;
		}
	}
	static const char *const names[] = {"user", "group", "project"};
	// The leading word "counted" is what print_check looks for to hide these lines unless verbose.
	for (const auto &[key, u] : usage)
		note("counted " + std::string(names[key.first]) + " " + std::to_string(key.second) + ": " +
		     std::to_string(u.first) + " bytes, " + std::to_string(u.second) + " inodes");
	// Each quota file's records against that usage.
	for (int type = 0; type < 3; type++) {
		const auto &e = q[type];
		if (!e.ino || e.ino > g.inodes_count || !inodes[e.ino].in_use)
			continue;
		std::vector<uint8_t> raw(g.inode_size);
		if (!img.read_inode(e.ino, raw.data()))
			continue;
		DiskInode d = decode_inode(g, raw.data());
		// The file is read whole into memory: a size no block of the
		// image could back is a damaged inode, not gigabytes of holes.
		uint64_t room = std::min<uint64_t>(g.blocks_count, img.dev.size() / g.block_size) * g.block_size;
		// The limit is the smaller of the file system's size and the device's, so a truncated
		// image lowers it too.
		if (d.size > room) {
			fault("quota-file", std::string(e.what) + " quota file of " + std::to_string(d.size) +
						    " bytes, more than the image's " + std::to_string(room));
			continue;
		}
		std::vector<uint8_t> file;
		Report quiet = [](const std::string &, const std::string &) {};
		if (!read_file(img, e.ino, d, raw.data(), [&](const uint8_t *p, size_t n) { file.insert(file.end(), p, p + n); },
			       quiet)) {
			fault("quota-file", std::string(e.what) + " quota file unreadable");
			continue;
		}
		QuotaTable table;
		std::string error;
		if (!parse_quota_file(type, file, &table, &error)) {
			fault("quota-file", std::string(e.what) + " quota file: " + error);
			continue;
		}
		// First direction: each owner found must have a matching record. A missing record reads as
		// zero usage, so it is reported only when the owner uses something.
		for (const auto &[key, u] : usage) {
			if (key.first != type)
				continue;
			auto it = table.find(key.second);
			uint64_t bytes = it == table.end() ? 0 : it->second.bytes;
			uint64_t count = it == table.end() ? 0 : it->second.inodes;
			if (bytes != u.first || count != u.second)
				fault("quota-usage", std::string(e.what) + " " + std::to_string(key.second) + ": quota file says " +
							     std::to_string(bytes) + " bytes, " + std::to_string(count) +
							     " inodes; the inodes use " + std::to_string(u.first) + " bytes, " +
							     std::to_string(u.second) + " inodes");
		}
		// Second direction: records for owners that no inode has. Empty records are fine, since
		// they may remain for an owner whose files are gone.
		for (const auto &[id, qu] : table)
			if ((qu.bytes || qu.inodes) && !usage.count({type, id}))
				fault("quota-usage", std::string(e.what) + " " + std::to_string(id) + ": quota file says " +
							     std::to_string(qu.bytes) + " bytes, " + std::to_string(qu.inodes) +
							     " inodes; no inode is owned");
	}
}

// The resize inode keeps the reserved descriptor blocks allocated in a fixed layout: its
// double-indirect block lists the primary reserved blocks, and each of these in turn lists its
// copies in the backup groups. Both levels are compared with what the geometry gives.
void Checker::check_resize_inode()
{
	const Geometry &g = img.g;
	if (!g.compat_has(ZID4_FEATURE_COMPAT_RESIZE_INODE) || !g.reserved_gdt_blocks)
		return;
	std::vector<uint8_t> raw(g.inode_size);
	if (!img.read_inode(ZID4_RESIZE_INO, raw.data())) {
		fault("resize-inode", "cannot read the resize inode");
		return;
	}
	DiskInode d = decode_inode(g, raw.data());
	// Block pointers per block, four bytes each: 1024 for 4096-byte blocks.
	uint32_t P = g.block_size / 4;
	uint32_t dind = d.block[ZID4_DIND_BLOCK];
	if ((d.mode & S_FMT) != S_REG || !dind || !img.block_in_fs(dind)) {
		fault("resize-inode", "the resize inode has no double-indirect block");
		return;
	}
	std::vector<uint8_t> blk(g.block_size), pb(g.block_size);
	if (!img.read_block(dind, blk.data()))
		return;
	std::vector<uint32_t> backups = g.backup_groups();
	uint64_t S = g.superblock_block();
	for (uint32_t r = 0; r < g.reserved_gdt_blocks; r++) {
		// Reserved blocks continue the numbering of the descriptor blocks in use. With 3 in use
		// and the superblock in block 0, the first reserved one has index 3, lies at block 4 and
		// is expected in slot 3 of the double-indirect block.
		uint32_t dnr = g.gdb_count + r;
		uint64_t primary = S + 1 + dnr;
		if (le32(blk.data() + 4 * (dnr % P)) != primary) {
			fault("resize-inode", "reserved block " + std::to_string(primary) + " not at its offset");
			continue;
		}
		if (!img.read_block(primary, pb.data()))
			continue;
		for (size_t k = 0; k < backups.size() && k < P; k++) {
			// A copy has the same offset within its group as the primary: block 4 with 32768
			// blocks per group is copied at 32772 in group 1. The widening is needed because the
			// product can exceed 32 bits.
			uint64_t want = (uint64_t)backups[k] * g.blocks_per_group + primary;
			if (le32(pb.data() + 4 * k) != want) {
				fault("resize-inode", "reserved block " + std::to_string(primary) + " misses its copy in group " +
							      std::to_string(backups[k]));
				break;
			}
		}
	}
}

namespace {

// Handles a device that holds only a journal. There are no groups or inodes to check, so run()
// returns right after this and the findings concern the two superblocks alone.
void check_journal_device(Checker &c)
{
	// An external journal: its superblock names it, the journal follows.
	uint8_t sb[1024];
	c.dev.read(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb));
	// The shift is capped at 6, so a damaged field cannot ask for a buffer larger than 64 KiB.
	uint32_t bs = 1024u << std::min<uint32_t>(le32(sb + ZOFF(zid4_super_block, s_log_block_size)), 6);
	if ((le32(sb + ZOFF(zid4_super_block, s_feature_ro_compat)) & ZID4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
	    le32(sb + ZOFF(zid4_super_block, s_checksum)) != sb_checksum(sb))
		c.fault("sb-csum", "journal device superblock checksum mismatch");
	std::vector<uint8_t> jsb(bs);
	// The journal superblock starts in the block after the one with the file system style
	// superblock. With that one at byte 1024, this is byte 2048 for 1024-byte blocks and 4096 for
	// 4096-byte blocks.
	uint64_t at = (uint64_t)(ZID4_SUPERBLOCK_OFFSET / bs + 1) * bs;
	// Journal fields are big-endian, unlike the little-endian superblock read above.
	if (!c.dev.read(at, jsb.data(), bs) || be32(jsb.data()) != ZOV2_MAGIC_NUMBER) {
		c.fault("journal-superblock", "no journal superblock on the journal device");
		return;
	}
	uint32_t incompat = be32(jsb.data() + ZOFF(journal_superblock_s, s_feature_incompat));
	// The checksum field is compared only when one of these two features is on.
	if ((incompat & (JFEAT_CSUM_V2 | JFEAT_CSUM_V3)) &&
	    journal_sb_checksum(jsb.data()) != be32(jsb.data() + ZOFF(journal_superblock_s, s_checksum)))
		c.fault("journal-superblock", "journal superblock checksum error");
	if (be32(jsb.data() + ZOFF(journal_superblock_s, s_start)))
		c.note("the journal device's log is not empty; check the file system with --journal-dev --replay");
	c.note("journal device, " + std::to_string(be32(jsb.data() + ZOFF(journal_superblock_s, s_maxlen))) +
	       " blocks, " + std::to_string(be32(jsb.data() + ZOFF(journal_superblock_s, s_nr_users))) + " user(s)");
}

} // namespace

// The area begins with the head of the transaction after the log's last
// one, or with no head at all: readers of this format that refuse a head of
// another transaction then still replay the log. A head of the last full
// commit's own transaction is left only by a crash in the moment between
// that commit and the wiping of the area it made.
void Checker::check_fc_head(const FastCommitScan &fc, uint32_t expected)
{
	if (!fc.head || fc.head_tid == expected)
		return;
	std::string what = "the fast-commit area begins with the head of transaction " + std::to_string(fc.head_tid) +
			   ", the log's next is " + std::to_string(expected);
	// If the next transaction is 50, a head of 50 passes, one of 49 is noted as the trace of a
	// crash, and any other is a fault.
	if (fc.head_tid == expected - 1)
		note(what);
	else
		fault("journal-fc-stale", what + ": a stale head other readers refuse");
}

// Replays the journal if asked, then runs the checks in an order that matters: each step relies on
// tables that earlier ones filled. A device that holds only a journal takes its own short path.
void Checker::run()
{
	uint8_t sb[1024];
	if (dev.read(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)) && le16(sb + ZOFF(zid4_super_block, s_magic)) == ZID4_SUPER_MAGIC &&
	    (le32(sb + ZOFF(zid4_super_block, s_feature_incompat)) & ZID4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
		check_journal_device(*this);
		return;
	}
	if (opts.replay) {
		// A separate image, used only to find the journal before replay. The checker's own img is
		// opened afterwards in check_super, so it sees the file system as replay left it.
		Image pre(dev);
		if (pre.open().empty() && pre.g.compat_has(ZID4_FEATURE_COMPAT_HAS_JOURNAL)) {
			Journal j;
			bool external = !le32(pre.sb + ZOFF(zid4_super_block, s_journal_inum));
			std::string why = external && !opts.journal_device ? "no journal device given"
									   : j.open(pre, external ? opts.journal_device : nullptr);
			if (!why.empty()) {
				fault("journal-replay", "cannot replay: " + why);
			} else if (!j.sb.start && pre.g.incompat_has(ZID4_FEATURE_INCOMPAT_RECOVER)) {
				// Nothing to replay; recovery would only clear the flag.
				// The file system still stopped uncleanly (say, killed
				// after the log emptied at unmount but before the last
				// superblock write), so its counters are as advisory as
				// after a replay.
				journal_dirty = true;
				uint8_t s[1024];
				memcpy(s, pre.sb, sizeof(s));
				put_le32(s + ZOFF(zid4_super_block, s_feature_incompat),
					 pre.g.incompat & ~ZID4_FEATURE_INCOMPAT_RECOVER);
				// The feature word was just changed, so the checksum must be computed again or
				// check_super would report a mismatch.
				if (pre.g.metadata_csum())
					put_le32(s + ZOFF(zid4_super_block, s_checksum), sb_checksum(s));
				dev.write(ZID4_SUPERBLOCK_OFFSET, s, sizeof(s));
				note("the log was empty; cleared the recovery flag");
			} else if (j.sb.start) {
				// Makes check_counts treat differing superblock counters as a note, since replay
				// does not bring them up to date.
				journal_dirty = true;
				uint32_t start_tid = j.sb.sequence;
				// Taken before the replay, so that the fast-commit scan below works from the
				// journal's state as it was found.
				Journal copy = j;
				ReplayResult r = journal_replay(j, dev);
				for (const std::string &m : r.messages)
					note("replay: " + m);
				if (r.error)
					fault("journal-replay", "recovery failed with error " + std::to_string(r.error));
				else
					note("replayed transactions " + std::to_string(start_tid) + " to " +
					     std::to_string(r.end_transaction - 1) + ": " + std::to_string(r.replayed) +
					     " blocks, " + std::to_string(r.revoke_hits) + " revoked");
				if (pre.g.compat_has(ZID4_FEATURE_COMPAT_FAST_COMMIT)) {
					// Fast commits build on the last full commit, so the scan looks for the
					// transaction that follows the last one replayed.
					FastCommitScan fc = scan_fast_commits(copy, r.end_transaction, pre.g.inode_size);
					if (!fc.problem.empty())
						fault("journal-replay", fc.problem);
					check_fc_head(fc, r.end_transaction);
					// Replayed after the full commits, as the mount does.
					if (fc.confirmed_tags && !r.error) {
						// Applied only if the full replay succeeded, because the records assume
						// the state it leaves behind.
						FastCommitReplay fr = replay_fast_commits(dev, fc);
						if (fr.problem.empty())
							note("fast commit: " + std::to_string(fc.confirmed_tags) +
							     " confirmed records replayed");
						else
							fault("journal-replay", "fast-commit replay stopped after " +
											std::to_string(fr.applied) + " of " +
											std::to_string(fc.confirmed_tags) +
											" records: " + fr.problem);
					}
				}
			}
		}
	}
	// The other steps use the geometry without testing it, so nothing can run after a failed open.
	if (!check_super())
		return;
	check_backups();
	check_descriptors();
	// From here the order is fixed: the owner map is created before files claim blocks, and inodes
	// is filled before orphans are marked in it. The block bitmaps and the counts come after the
	// scan and the tree walk, whose results they compare.
	claim_fixed_metadata();
	load_inode_bitmaps();
	check_orphans();
	scan_inodes();
	walk_tree();
	check_links();
	check_mmp();
	check_block_bitmaps();
	check_counts();
	check_journal();
	check_quota();
	check_resize_inode();
}

// With the replay option set this writes to dev, so the device must then be writable; the checks
// themselves only read.
CheckResult check_image(Device &dev, const CheckOptions &opts)
{
	Checker c(dev, opts);
	c.run();
	return c.res;
}

} // namespace zid4img
