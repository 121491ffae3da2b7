// Making an image, part one: the geometry, the fixed metadata (superblock
// copies, descriptor tables, bitmaps, inode tables, the journal, MMP), and
// writing out every table once the tree is in place.
//
// Placement is first fit: the fixed metadata of each group (or of each
// flexible group, packed at its first group) comes first, then the journal
// from the middle group on, then the tree's blocks near their inodes.
#include "mkfs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>

#include "checksum.h"
#include "journal.h"
#include "mkfs_internal.h"
#include <korvu/zov2_format.h>

namespace zid4img {

namespace {

// Turns MakeOptions into an image in stages that share one Builder. plan settles features,
// geometry and sizes; place_fixed_metadata claims blocks for the metadata; the special inodes and
// the tree then take theirs through the alloc functions; finish derives counts, bitmaps and
// checksums from block_used and inode_used and writes them. The order matters, since each stage
// reads what earlier ones settled. A journal device takes a shorter path of its own that skips the
// planning. Options that do not fit and failed writes are thrown as Fatal. This struct ties a name
// that -O accepts to a bit in one of three feature words.
struct FeatureName {
	const char *name;
	int word; // 0 compat, 1 incompat, 2 ro_compat
	uint32_t bit;
	bool supported;
};

// Two names may share a bit, as extents and extent do, or uninit_bg and gdt_csum. feature_list
// takes the earlier entry of such a pair as the main name, so the order of the entries shows in
// its output.
const FeatureName feature_names[] = {
	{"has_journal", 0, ZID4_FEATURE_COMPAT_HAS_JOURNAL, true},
	{"ext_attr", 0, ZID4_FEATURE_COMPAT_EXT_ATTR, true},
	{"resize_inode", 0, ZID4_FEATURE_COMPAT_RESIZE_INODE, true},
	{"dir_index", 0, ZID4_FEATURE_COMPAT_DIR_INDEX, true},
	{"sparse_super2", 0, ZID4_FEATURE_COMPAT_SPARSE_SUPER2, true},
	{"fast_commit", 0, ZID4_FEATURE_COMPAT_FAST_COMMIT, true},
	{"orphan_file", 0, ZID4_FEATURE_COMPAT_ORPHAN_FILE, true},
	{"filetype", 1, ZID4_FEATURE_INCOMPAT_FILETYPE, true},
	{"journal_dev", 1, ZID4_FEATURE_INCOMPAT_JOURNAL_DEV, true},
	{"meta_bg", 1, ZID4_FEATURE_INCOMPAT_META_BG, true},
	{"extents", 1, ZID4_FEATURE_INCOMPAT_EXTENTS, true},
	{"extent", 1, ZID4_FEATURE_INCOMPAT_EXTENTS, true},
	{"64bit", 1, ZID4_FEATURE_INCOMPAT_64BIT, true},
	{"mmp", 1, ZID4_FEATURE_INCOMPAT_MMP, true},
	{"flex_bg", 1, ZID4_FEATURE_INCOMPAT_FLEX_BG, true},
	{"ea_inode", 1, ZID4_FEATURE_INCOMPAT_EA_INODE, true},
	{"csum_seed", 1, ZID4_FEATURE_INCOMPAT_CSUM_SEED, true},
	{"largedir", 1, ZID4_FEATURE_INCOMPAT_LARGEDIR, true},
	{"inline_data", 1, ZID4_FEATURE_INCOMPAT_INLINE_DATA, true},
	{"encrypt", 1, ZID4_FEATURE_INCOMPAT_ENCRYPT, false},
	{"casefold", 1, ZID4_FEATURE_INCOMPAT_CASEFOLD, true},
	{"sparse_super", 2, ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER, true},
	{"large_file", 2, ZID4_FEATURE_RO_COMPAT_LARGE_FILE, true},
	{"huge_file", 2, ZID4_FEATURE_RO_COMPAT_HUGE_FILE, true},
	{"uninit_bg", 2, ZID4_FEATURE_RO_COMPAT_GDT_CSUM, true},
	{"gdt_csum", 2, ZID4_FEATURE_RO_COMPAT_GDT_CSUM, true},
	{"dir_nlink", 2, ZID4_FEATURE_RO_COMPAT_DIR_NLINK, true},
	{"extra_isize", 2, ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE, true},
	{"quota", 2, ZID4_FEATURE_RO_COMPAT_QUOTA, true},
	{"bigalloc", 2, ZID4_FEATURE_RO_COMPAT_BIGALLOC, true},
	{"metadata_csum", 2, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM, true},
	{"project", 2, ZID4_FEATURE_RO_COMPAT_PROJECT, true},
	{"verity", 2, ZID4_FEATURE_RO_COMPAT_VERITY, true},
};

// What an image has unless -O clears it: compat, incompat and ro_compat.
constexpr uint32_t default_features[3] = {
	ZID4_FEATURE_COMPAT_HAS_JOURNAL | ZID4_FEATURE_COMPAT_EXT_ATTR | ZID4_FEATURE_COMPAT_RESIZE_INODE |
		ZID4_FEATURE_COMPAT_DIR_INDEX,
	ZID4_FEATURE_INCOMPAT_FILETYPE | ZID4_FEATURE_INCOMPAT_EXTENTS | ZID4_FEATURE_INCOMPAT_64BIT |
		ZID4_FEATURE_INCOMPAT_FLEX_BG,
	ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER | ZID4_FEATURE_RO_COMPAT_LARGE_FILE | ZID4_FEATURE_RO_COMPAT_HUGE_FILE |
		ZID4_FEATURE_RO_COMPAT_DIR_NLINK | ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE |
		ZID4_FEATURE_RO_COMPAT_METADATA_CSUM,
};

// Rounds up: 4096 gives 12 and 5 gives 3. Both 0 and 1 give 0, so callers that need an exact power
// of two test with pow2 as well.
uint32_t log2u(uint64_t v)
{
	uint32_t l = 0;
	while ((1ull << l) < v)
		l++;
	return l;
}

// Subtracting 1 clears the lowest set bit and sets those below it, so only a single-bit number
// shares nothing with v - 1: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test and is
// refused first.
bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

// The default stands in for an absent name only; an empty value is an error. A name given without
// = was stored as "1" by parse_extended, so a bare lazy_itable_init reads as 1 here.
uint64_t ext_number(const std::map<std::string, std::string> &ext, const char *name, uint64_t def)
{
	auto it = ext.find(name);
	if (it == ext.end())
		return def;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(it->second.c_str(), &end, 0);
	if (it->second.empty() || *end || errno)
		throw Fatal(std::string("bad number for -E ") + name + ": " + it->second);
	return v;
}

const char *known_extended[] = {
	"lazy_itable_init", "inode_ratio",    "reserved_gdt",	"root_owner",	  "hash",
	"unsigned_hash",    "casefold_dirs",  "journal_device", "journal_devnum", "cluster_size",
	"flex_size",	    "mmp_interval",   "orphan_file_blocks", "desc_size",  "time",
	"label",	    "reserved_ratio", "fc_blocks",	"errors",	  "blocks_per_group",
	"encoding_flags",   "usrjquota",      "grpjquota",
};

} // namespace

// A suffix replaces `unit` instead of multiplying it: with a unit of 1 MiB both 64 and 64M give
// 67108864. `unit` must not be 0, because without a suffix it is the divisor of the overflow test.
uint64_t parse_size(const std::string &s, uint64_t unit)
{
	if (s.empty())
		throw Fatal("empty size");
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 10);
	if (errno || end == s.c_str())
		throw Fatal("bad size: " + s);
	std::string suffix = end;
	uint64_t mul = unit;
	if (suffix == "K" || suffix == "k")
		mul = 1ull << 10;
	else if (suffix == "M" || suffix == "m")
		mul = 1ull << 20;
	else if (suffix == "G" || suffix == "g")
		mul = 1ull << 30;
	else if (suffix == "T" || suffix == "t")
		mul = 1ull << 40;
	else if (!suffix.empty())
		throw Fatal("bad size: " + s);
	// Dividing the limit avoids the overflow that v * mul itself could have: with the T suffix, v
	// may be at most 2^24 - 1.
	if (v > UINT64_MAX / mul)
		throw Fatal("size too large: " + s);
	return v * mul;
}

// Adds to *out without clearing it, so several -E options pile up and the last value of a name
// wins. A value cannot hold a comma, so a list inside one, such as casefold_dirs, needs another
// separator.
void parse_extended(const std::string &list, std::map<std::string, std::string> *out)
{
	size_t at = 0;
	// `at` equals the size for an empty list or after a trailing comma; the piece is then empty
	// and is skipped.
	while (at <= list.size()) {
		size_t comma = list.find(',', at);
		std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		if (!item.empty()) {
			size_t eq = item.find('=');
			// Without an = the position is npos, and substr then returns the whole item as the
			// name.
			std::string name = item.substr(0, eq);
			if (std::find_if(std::begin(known_extended), std::end(known_extended),
					 [&](const char *k) { return name == k; }) == std::end(known_extended))
				throw Fatal("unknown extended option: " + name);
			(*out)[name] = eq == std::string::npos ? "1" : item.substr(eq + 1);
		}
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
}

// Dashes are dropped wherever they stand, so 32 plain hex digits work too. Returns false on a
// wrong length or a character that is not a hex digit; in the latter case `out` may already hold
// the bytes before it.
bool parse_uuid(const std::string &s, uint8_t out[16])
{
	std::string hex;
	for (char c : s)
		if (c != '-')
			hex += c;
	if (hex.size() != 32)
		return false;
	for (int i = 0; i < 16; i++) {
		auto nib = [](char c) -> int {
			if (c >= '0' && c <= '9')
				return c - '0';
			c = (char)tolower((unsigned char)c);
			if (c >= 'a' && c <= 'f')
				return c - 'a' + 10;
			return -1;
		};
		int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out[i] = (uint8_t)(hi << 4 | lo);
	}
	return true;
}

std::string format_uuid(const uint8_t u[16])
{
	char buf[40];
	snprintf(buf, sizeof(buf), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
		 u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
	return buf;
}

// `data` must hold a whole block, since block_size bytes are read from it.
void Builder::write_block(uint64_t b, const void *data)
{
	if (!dev.write(b * g.block_size, data, g.block_size))
		throw Fatal("cannot write block " + std::to_string(b));
}

void Builder::mark_block(uint64_t b)
{
	block_used[b] = true;
}

// Finds n free blocks in a row, first from `goal` to the end of the image, then from the first
// data block up to `goal`, marks them used and returns the first. The run may lie in a later group
// than the goal, so a caller that needs it inside one group has to check the result.
uint64_t Builder::alloc_meta(uint64_t goal, uint32_t n)
{
	uint64_t total = g.blocks_count;
	// A goal outside the image, such as the block behind the last one, starts the search at the
	// front; block_used has no entry for it.
	if (goal < g.first_data_block || goal >= total)
		goal = g.first_data_block;
	for (int pass = 0; pass < 2; pass++) {
		uint64_t b = pass ? g.first_data_block : goal;
		uint64_t end = pass ? goal : total;
		uint64_t run = 0;
		for (; b < end; b++) {
			// `run` counts the free blocks that end at b. With n = 3 and blocks 10 to 12 free it
			// reaches 3 at b = 12, and the start is 12 + 1 - 3 = 10.
			run = block_used[b] ? 0 : run + 1;
			if (run == n) {
				uint64_t start = b + 1 - n;
				for (uint64_t i = start; i <= b; i++)
					block_used[i] = true;
				return start;
			}
		}
	}
	throw Fatal("the image is too small: no room for " + std::to_string(n) + " metadata block(s)");
}

// Hands out one run of up to `want` blocks, or fewer when the free run found is shorter, so a
// caller must go by the count returned and ask again for the rest. `goal` and `want` are in blocks
// while the search goes by clusters, and clusters are marked used as a whole even where the
// returned count ends inside one.
uint32_t Builder::alloc_data(uint64_t goal, uint32_t want, uint64_t *start)
{
	// Whole free clusters only: a cluster holding metadata is not data.
	uint32_t ratio = g.cluster_ratio;
	uint64_t nclusters = g.blocks_count / ratio;
	// Rounded up, so that a cluster lying partly in front of the first data block is left out.
	uint64_t first_cluster = (g.first_data_block + ratio - 1) / ratio;
	auto cluster_free = [&](uint64_t c) {
		for (uint32_t i = 0; i < ratio; i++)
			if (block_used[c * ratio + i])
				return false;
		return true;
	};
	uint64_t goal_cluster = std::max<uint64_t>(goal / ratio, first_cluster);
	if (goal_cluster >= nclusters)
		goal_cluster = first_cluster;
	uint32_t want_clusters = (want + ratio - 1) / ratio;
	for (int pass = 0; pass < 2; pass++) {
		uint64_t c = pass ? first_cluster : goal_cluster;
		uint64_t end = pass ? goal_cluster : nclusters;
		for (; c < end; c++) {
			if (!cluster_free(c))
				continue;
			uint64_t e = c;
			// Bounded by the end of the image and not by `end`, so on the second pass the run may
			// grow across the goal.
			while (e < nclusters && e - c < want_clusters && cluster_free(e))
				e++;
			for (uint64_t i = c * ratio; i < e * ratio; i++)
				block_used[i] = true;
			*start = c * ratio;
			uint64_t got = (e - c) * ratio;
			// With 16 blocks to a cluster and two free clusters, a want of 20 marks 32 blocks and
			// returns 20. A want of 3 marks 16 and returns 16, because the limit is the larger of
			// `want` and the cluster.
			return (uint32_t)std::min<uint64_t>(got, std::max<uint32_t>(want, ratio));
		}
	}
	throw Fatal("the image is full: no room for the source tree");
}

// Tries the wanted group first and then the ones after it, wrapping round at the end. Inode
// numbers start at 1: with 1024 inodes per group, index 0 of group 2 is inode 2049. Directories
// are counted here because finish writes that count into the group's descriptor.
uint32_t Builder::alloc_inode(uint32_t group, bool dir)
{
	for (uint32_t tries = 0; tries < g.groups; tries++) {
		uint32_t grp = (group + tries) % g.groups;
		uint32_t base = grp * g.inodes_per_group;
		// The cursor is a reference, so slots once found used are not looked at again and a full
		// group costs one comparison. This relies on no inode below the cursor being given back.
		for (uint32_t &i = inode_cursor[grp]; i < g.inodes_per_group; i++) {
			uint32_t ino = base + i + 1;
			if (!inode_used[ino]) {
				inode_used[ino] = true;
				if (dir)
					dirs_in_group[grp]++;
				return ino;
			}
		}
	}
	throw Fatal("out of inodes: the source tree has more entries than the image has inodes");
}

// Runs of a group's inodes follow one another: the goal is the furthest end that data_placed
// recorded, or the group's first block while the cursor is still 0.
uint64_t Builder::data_goal(uint32_t ino) const
{
	uint32_t grp = (ino - 1) / g.inodes_per_group;
	return std::max(g.group_first_block(grp), data_cursor[grp]);
}

// Keeps the larger end, so a run that landed further forward does not pull the goal back.
void Builder::data_placed(uint32_t ino, uint64_t end)
{
	uint32_t grp = (ino - 1) / g.inodes_per_group;
	data_cursor[grp] = std::max(data_cursor[grp], end);
}

// Fills in the geometry and the Builder's settings from the options and throws at the first that
// does not fit. Later steps build on earlier ones: features come before the sizes that depend on
// them, the group layout before the descriptor reserve and the journal, and the tables sized by
// the final counts come last. Nothing is written to the image here.
void Builder::plan()
{
	const auto &ext = opts.extended;
	uint32_t bs = opts.block_size ? opts.block_size : (opts.size < (512ull << 20) ? 1024 : 4096);
	// A directory record spans at most 65535 bytes, so 64 KiB blocks could
	// not hold an empty directory block.
	if (!pow2(bs) || bs < 1024 || bs > 32768)
		throw Fatal("block size must be a power of two from 1024 to 32768");
	// Counted from 1 KiB: 4096 is 2^12 and is stored as 2.
	g.log_block_size = log2u(bs) - 10;

	g.compat = default_features[0];
	g.incompat = default_features[1];
	g.ro_compat = default_features[2];
	bool explicit_gdt_csum = false;
	// Taken in the order given, so of ^64bit,64bit the last one counts. An unsupported feature may
	// still be cleared, as that asks for nothing the tool cannot make.
	for (const std::string &f : opts.features) {
		bool clear = !f.empty() && f[0] == '^';
		std::string name = clear ? f.substr(1) : f;
		const FeatureName *fn = nullptr;
		for (const auto &n : feature_names)
			if (name == n.name)
				fn = &n;
		if (!fn)
			throw Fatal("unknown feature: " + name);
		if (!fn->supported && !clear)
			throw Fatal("feature " + name + " is not supported by this tool");
		uint32_t *word = fn->word == 0 ? &g.compat : fn->word == 1 ? &g.incompat : &g.ro_compat;
		if (clear)
			*word &= ~fn->bit;
		else
			*word |= fn->bit;
		if (fn->bit == ZID4_FEATURE_RO_COMPAT_GDT_CSUM && fn->word == 2)
			explicit_gdt_csum = !clear;
	}
	// The two descriptor checksums are redundant together; the stronger wins.
	if (g.metadata_csum())
		g.ro_compat &= ~ZID4_FEATURE_RO_COMPAT_GDT_CSUM;
	(void)explicit_gdt_csum;
	// With meta_bg the descriptor blocks are spread over the groups, so there is no single table
	// behind which room to grow could be reserved.
	if (g.meta_bg())
		g.compat &= ~ZID4_FEATURE_COMPAT_RESIZE_INODE;
	if (g.bigalloc()) {
		if (!g.extents())
			throw Fatal("bigalloc needs extents");
		// Reserved descriptor blocks are whole blocks of a cluster-based
		// bitmap; growing such a file system converts it to meta_bg.
		g.compat &= ~ZID4_FEATURE_COMPAT_RESIZE_INODE;
	}
	if ((g.compat & ZID4_FEATURE_COMPAT_FAST_COMMIT) && !(g.compat & ZID4_FEATURE_COMPAT_HAS_JOURNAL))
		throw Fatal("fast_commit needs a journal");
	if ((g.ro_compat & ZID4_FEATURE_RO_COMPAT_PROJECT) && opts.inode_size < 256)
		throw Fatal("project ids need inodes of 256 bytes or more");

	// Clusters.
	uint32_t cluster = bs;
	// Clusters default to 16 blocks, which is 64 KiB with 4 KiB blocks. Without bigalloc a cluster
	// is one block, the ratio is 1 and cluster_size is not read.
	if (g.bigalloc())
		cluster = (uint32_t)ext_number(ext, "cluster_size", 16ull * bs);
	if (!pow2(cluster) || cluster < bs || log2u(cluster) > 30)
		throw Fatal("cluster size must be a power of two not below the block size");
	if (g.bigalloc() && cluster == bs)
		throw Fatal("bigalloc needs clusters larger than blocks");
	g.log_cluster_size = log2u(cluster) - 10;

	g.blocks_count = opts.size / bs;
	if (!g.is64() && g.blocks_count >= (1ull << 32))
		throw Fatal("more than 2^32 blocks need the 64bit feature");
	uint32_t ratio = cluster / bs;
	// A partial cluster at the end would be a cluster with missing blocks.
	g.blocks_count -= g.blocks_count % ratio;
	// With 1 KiB blocks the boot block has block 0 to itself and group 0 starts at 1. With larger
	// blocks or clusters it starts at 0.
	g.first_data_block = (bs == 1024 && ratio == 1) ? 1 : 0;
	// A group's bitmap is one block with a bit per cluster, which caps the group at 8 x bs
	// clusters: 32768 blocks with 4 KiB blocks and no bigalloc. Multiples of 8 clusters make the
	// used part of the bitmap whole bytes, the unit in which finish checksums it.
	uint64_t bpg = ext_number(ext, "blocks_per_group", 8ull * bs * ratio);
	if (!bpg || bpg > 8ull * bs * ratio || bpg % (8 * ratio))
		throw Fatal("blocks per group must be a multiple of 8 clusters, at most 8 x block size clusters");
	g.blocks_per_group = (uint32_t)bpg;
	g.clusters_per_group = (uint32_t)(bpg / ratio);

	g.inode_size = opts.inode_size;
	if (g.inode_size < 128 || !pow2(g.inode_size) || g.inode_size > bs)
		throw Fatal("inode size must be a power of two from 128 to the block size");
	// An inode of 128 bytes has no room for extra fields, and want_extra_isize stays 0 for it
	// further down.
	if (g.inode_size == 128)
		g.ro_compat &= ~ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE;
	// Without 64bit a descriptor has 32 bytes and the desc_size option is not read.
	g.desc_size = g.is64() ? (uint32_t)ext_number(ext, "desc_size", 64) : 32;
	if (g.is64() && (!pow2(g.desc_size) || g.desc_size < 64 || g.desc_size > 1024 || g.desc_size > bs))
		throw Fatal("descriptor size must be a power of two from 64 to 1024");
	// Stored as a logarithm, so 16 becomes 4. A flex_size of 1 would become 0, the value that
	// stands for no flex_bg, and is refused below.
	g.log_groups_per_flex = g.flex_bg() ? log2u(ext_number(ext, "flex_size", 16)) : 0;
	if (g.flex_bg() && (!pow2(ext_number(ext, "flex_size", 16)) || g.log_groups_per_flex == 0))
		throw Fatal("flex_size must be a power of two above 1");

	// Groups: a last group too small for its own metadata is dropped.
	g.finish();
	if (g.blocks_count <= g.first_data_block + 64)
		throw Fatal("the image is too small");
	uint32_t ipb = bs / g.inode_size;
	uint64_t ratio_bytes = ext_number(ext, "inode_ratio", opts.size < (512ull << 20) ? 8192 : 16384);
	if (ratio_bytes < 1024)
		throw Fatal("inode_ratio must be at least 1024");
	// Inodes per group and the number of groups depend on each other: dropping the last group
	// changes the inode count, so the whole step runs again. It ends because each repeat has fewer
	// groups and a lone group is never dropped. g.finish() has to follow each change, since plan
	// reads g.groups and g.itb_per_group but does not set them itself.
	for (;;) {
		g.finish();
		// For 64 MiB in 1 KiB blocks with 256-byte inodes this is 65536 x 1024 / 8192 = 8192
		// inodes. Over 8 groups that makes 1024 each, or 256 blocks of inode table per group.
		uint64_t inodes = g.blocks_count * bs / ratio_bytes;
		uint64_t ipg = (inodes + g.groups - 1) / g.groups;
		ipg = std::max<uint64_t>(ipg, 16);
		uint64_t step = std::max<uint32_t>(ipb, 8);
		// Rounded up to full blocks of the inode table and to a multiple of 8, so that neither the
		// table nor the used part of the bitmap ends midway. The next line caps the result at what
		// one bitmap block can number.
		ipg = (ipg + step - 1) / step * step;
		ipg = std::min<uint64_t>(ipg, 8ull * bs / step * step);
		// The inode table must leave room in a group of its own.
		uint64_t room = std::min<uint64_t>(g.blocks_per_group, g.blocks_count - g.first_data_block);
		// Lowers the count until the table and 64 more blocks take at most half of the room, or
		// until a single step is left.
		while (ipg > step && ipg / ipb + 64 > room / 2)
			ipg -= step;
		g.inodes_per_group = (uint32_t)ipg;
		if ((uint64_t)ipg * g.groups >= (1ull << 32))
			throw Fatal("too many inodes");
		g.inodes_count = (uint32_t)(ipg * g.groups);
		g.finish();
		uint32_t last = g.groups - 1;
		uint64_t last_blocks = g.group_blocks(last);
		// Without flex_bg each group holds its own two bitmaps and inode table, so the last group
		// must be larger by that much to be kept.
		uint64_t need = 64 + (g.flex_bg() ? 0 : 2 + g.itb_per_group);
		if (g.groups > 1 && last_blocks < need) {
			g.blocks_count = g.group_first_block(last);
			continue;
		}
		break;
	}

	if (g.compat & ZID4_FEATURE_COMPAT_RESIZE_INODE) {
		// Reserves descriptor blocks for growth to 1024 times the size, short of 2^32 blocks. In
		// the 64 MiB example with 64-byte descriptors, 16 to a block, 8192 groups need 512 blocks;
		// less the one in use that is 511, cut to 1024 / 4 = 256.
		uint64_t max_blocks = std::min<uint64_t>(g.blocks_count * 1024, (1ull << 32) - 1);
		uint64_t max_groups = (max_blocks - g.first_data_block + g.blocks_per_group - 1) / g.blocks_per_group;
		uint64_t max_gdb = (max_groups + g.desc_per_block - 1) / g.desc_per_block;
		uint64_t rsv = max_gdb > g.gdb_count ? max_gdb - g.gdb_count : 0;
		rsv = std::min<uint64_t>(rsv, bs / 4);
		rsv = ext_number(ext, "reserved_gdt", rsv);
		// Tested after the cap above because reserved_gdt replaces the computed number.
		if (rsv > bs / 4)
			throw Fatal("at most block size / 4 reserved descriptor blocks");
		g.reserved_gdt_blocks = (uint32_t)rsv;
	}
	g.first_meta_bg = 0;
	if (g.compat & ZID4_FEATURE_COMPAT_SPARSE_SUPER2) {
		// One copy goes to group 1 and one to the last group. With two groups these are the same,
		// so the second entry stays 0 instead of naming group 1 twice.
		g.backup_bgs[0] = g.groups > 1 ? 1 : 0;
		g.backup_bgs[1] = g.groups > 2 ? g.groups - 1 : 0;
	}

	if (!opts.uuid.empty()) {
		if (!parse_uuid(opts.uuid, g.uuid))
			throw Fatal("bad uuid: " + opts.uuid);
	} else {
		std::random_device rd;
		for (auto &b : g.uuid)
			b = (uint8_t)rd();
		// Sets the version (4, random) and variant bits that the UUID standard defines. A UUID
		// given with -U is kept as it is.
		g.uuid[6] = (uint8_t)((g.uuid[6] & 0x0F) | 0x40);
		g.uuid[8] = (uint8_t)((g.uuid[8] & 0x3F) | 0x80);
	}
	// Everything random below follows from the UUID, so -U makes the
	// image reproducible.
	uint64_t s = 0;
	for (int i = 0; i < 16; i++)
		s = s * 131 + g.uuid[i];
	rng.seed(s);
	if (g.incompat & ZID4_FEATURE_INCOMPAT_CSUM_SEED)
		g.checksum_seed_field = crc32c(0xFFFFFFFF, g.uuid, 16);
	// These are the first draws after seeding. The order of the draws is part of what makes one
	// UUID give one image, so a new draw placed ahead of these would change the hash seeds that a
	// given UUID leads to.
	for (auto &w : g.hash_seed)
		w = (uint32_t)rng();
	std::string hash = ext.count("hash") ? ext.at("hash") : "half_md4";
	if (hash == "legacy")
		g.def_hash_version = DX_HASH_LEGACY;
	else if (hash == "half_md4")
		g.def_hash_version = DX_HASH_HALF_MD4;
	else if (hash == "tea")
		g.def_hash_version = DX_HASH_TEA;
	else
		throw Fatal("hash must be legacy, half_md4 or tea");
	g.sb_flags = ext_number(ext, "unsigned_hash", 0) ? ZID4_FLAGS_UNSIGNED_HASH : ZID4_FLAGS_SIGNED_HASH;
	g.creator_os = ZID4_OS_KORVU;
	// The last of these calls comes after the UUID, the reserve and the backup groups are set, so
	// that values derived from them are current. plan changes no field of g after this.
	g.finish();

	lazy_itable = ext_number(ext, "lazy_itable_init", 0) != 0;
	// A fixed time keeps the stamps equal from run to run, as -U does for the random values; a
	// reproducible image needs both.
	mkfs_time = ext.count("time") ? (uint32_t)ext_number(ext, "time", 0)
				      : (uint32_t)std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
	// Inode sizes are powers of two by now, so this gives 0 for 128 and the full size from 256 on.
	want_extra_isize = g.inode_size >= 160 ? ZID4_INODE_EXTRA_ISIZE_FULL : 0;
	mmp_interval = (uint32_t)ext_number(ext, "mmp_interval", 5);
	reserved_percent = (uint32_t)ext_number(ext, "reserved_ratio", 5);
	if (reserved_percent > 50)
		throw Fatal("reserved_ratio is a percentage up to 50");
	if (ext.count("label")) {
		label = ext.at("label");
		if (label.size() > 16)
			throw Fatal("a label has at most 16 bytes");
	}
	if (ext.count("errors")) {
		const std::string &e = ext.at("errors");
		// 0 stands for a word that matched none, which works as long as no ZID4_ERRORS_ constant
		// used here is 0.
		errors_behaviour = e == "continue" ? ZID4_ERRORS_CONTINUE
				   : e == "remount-ro" || e == "ro" ? ZID4_ERRORS_RO
				   : e == "panic" ? ZID4_ERRORS_PANIC
						  : 0;
		if (!errors_behaviour)
			throw Fatal("errors must be continue, remount-ro or panic");
	}
	if (ext.count("root_owner")) {
		const std::string &ro = ext.at("root_owner");
		size_t colon = ro.find(':');
		if (colon == std::string::npos)
			throw Fatal("root_owner is uid:gid");
		root_uid = (uint32_t)std::stoul(ro.substr(0, colon));
		root_gid = (uint32_t)std::stoul(ro.substr(colon + 1));
		root_owner_given = true;
	}
	if (ext.count("encoding_flags")) {
		if (!g.casefold())
			throw Fatal("encoding_flags needs the casefold feature");
		if (ext.at("encoding_flags") != "strict")
			throw Fatal("encoding_flags takes strict");
		encoding_flags = 1;
	}
	if (ext.count("casefold_dirs")) {
		if (!g.casefold())
			throw Fatal("casefold_dirs needs the casefold feature");
		std::string list = ext.at("casefold_dirs");
		size_t at = 0;
		while (at <= list.size()) {
			size_t c = list.find(':', at);
			std::string p = list.substr(at, c == std::string::npos ? std::string::npos : c - at);
			// Paths are kept relative to the root: /a:/b is stored as a and b, and a single / as
			// the empty string.
			while (!p.empty() && p[0] == '/')
				p.erase(0, 1);
			casefold_dirs.push_back(p);
			if (c == std::string::npos)
				break;
			at = c + 1;
		}
	}
	if (g.compat & ZID4_FEATURE_COMPAT_ORPHAN_FILE) {
		// One block for every 4096 of the image, held between 4 and the maximum: 4 GiB in 4 KiB
		// blocks gives 1048576 / 4096 = 256.
		orphan_blocks = (uint32_t)ext_number(ext, "orphan_file_blocks",
						     std::clamp<uint64_t>(g.blocks_count / 4096, 4, ZID4_ORPHAN_FILE_MAX_BLOCKS));
		if (!orphan_blocks || orphan_blocks > ZID4_ORPHAN_FILE_MAX_BLOCKS)
			throw Fatal("orphan_file_blocks must be 1 to 512");
	}
	if (g.compat & ZID4_FEATURE_COMPAT_HAS_JOURNAL) {
		fc_blocks = (g.compat & ZID4_FEATURE_COMPAT_FAST_COMMIT)
				    ? (uint32_t)ext_number(ext, "fc_blocks", JFC_DEFAULT_BLOCKS)
				    : 0;
		if (ext.count("journal_device")) {
			// An external journal takes no blocks of this image, so journal_blocks is not set in
			// this branch.
			journal_device = ext.at("journal_device");
			journal_devnum = (uint32_t)ext_number(ext, "journal_devnum", 0);
		} else {
			// A size from -j is the whole journal, fast-commit area included. The default, 1/64 of
			// the image, is for the log alone and gets that area added on the next line. It
			// reaches its cap of 262144 blocks at 16777216 blocks, which is 64 GiB in 4 KiB
			// blocks.
			uint64_t jb = opts.journal_size ? opts.journal_size / bs
							: std::clamp<uint64_t>(g.blocks_count / 64, JMIN_LOG_BLOCKS, 262144);
			jb += opts.journal_size ? 0 : fc_blocks;
			if (jb < JMIN_LOG_BLOCKS + fc_blocks)
				throw Fatal("a journal needs at least " + std::to_string(JMIN_LOG_BLOCKS + fc_blocks) +
					    " blocks");
			if (jb > g.blocks_count / 2)
				throw Fatal("the image is too small for a journal of " + std::to_string(jb) +
					    " blocks (give -O ^has_journal or a smaller -j)");
			journal_blocks = jb;
		}
	} else if (ext.count("journal_device")) {
		throw Fatal("journal_device needs the has_journal feature");
	}
	// The tables can be sized only now that the block, inode and group counts are final.
	// inode_used gets one entry more, because it is indexed by inode number and those start at 1.
	block_used.assign(g.blocks_count, false);
	inode_used.assign((uint64_t)g.inodes_count + 1, false);
	desc.assign(g.groups, GroupDesc{});
	dirs_in_group.assign(g.groups, 0);
	inode_cursor.assign(g.groups, 0);
	data_cursor.assign(g.groups, 0);
}

// Has to run before other allocations: what fixed_runs lists must sit where the geometry puts it,
// so those blocks are marked first and alloc_meta then works round them. Blocks are claimed and
// their places noted in desc, but nothing is written until finish.
void Builder::place_fixed_metadata()
{
	// The boot block in front of group 0 with 1 KiB blocks.
	for (uint64_t b = 0; b < g.first_data_block; b++)
		mark_block(b);
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		uint32_t n = g.num_base_meta_blocks(grp);
		// The 2 stands for the bitmaps. They, and without flex_bg the inode table too, must fit
		// beside the group's fixed blocks.
		if (n + 2 + (g.flex_bg() ? 0 : g.itb_per_group) > g.group_blocks(grp))
			throw Fatal("group " + std::to_string(grp) + " is too small for its metadata");
		for (const auto &run : g.fixed_runs(grp))
			for (uint64_t i = 0; i < run.count; i++)
				mark_block(run.start + i);
	}
	if (g.flex_bg()) {
		// The block bitmaps of a flexible group lie side by side, then its inode bitmaps, then its
		// tables, each search starting where the one before ended. With 16 groups and bb = 100,
		// the inode bitmaps are looked for from 116 and, if found there, the first table from 132.
		uint32_t flex = 1u << g.log_groups_per_flex;
		for (uint32_t f = 0; f < g.groups; f += flex) {
			// The last flexible group may hold fewer groups than the rest.
			uint32_t n = std::min(flex, g.groups - f);
			uint64_t goal = g.group_first_block(f);
			uint64_t bb = alloc_meta(goal, n);
			uint64_t ib = alloc_meta(bb + n, n);
			for (uint32_t i = 0; i < n; i++) {
				desc[f + i].block_bitmap = bb + i;
				desc[f + i].inode_bitmap = ib + i;
			}
			uint64_t t = ib + n;
			// Placed one table at a time, so a table can jump over blocks in use; a single run for
			// the whole flexible group might not exist.
			for (uint32_t i = 0; i < n; i++) {
				desc[f + i].inode_table = alloc_meta(t, g.itb_per_group);
				t = desc[f + i].inode_table + g.itb_per_group;
			}
		}
	} else {
		for (uint32_t grp = 0; grp < g.groups; grp++) {
			uint64_t first = g.group_first_block(grp);
			uint64_t last = first + g.group_blocks(grp) - 1;
			desc[grp].block_bitmap = alloc_meta(first, 1);
			desc[grp].inode_bitmap = alloc_meta(first, 1);
			desc[grp].inode_table = alloc_meta(first, g.itb_per_group);
			// alloc_meta searches the whole image, so a result behind the group's last block means
			// that the group itself had no room left.
			if (desc[grp].block_bitmap > last || desc[grp].inode_bitmap > last ||
			    desc[grp].inode_table + g.itb_per_group - 1 > last)
				throw Fatal("group " + std::to_string(grp) + " is too small for its metadata");
		}
	}
	if (g.incompat_has(ZID4_FEATURE_INCOMPAT_MMP))
		mmp_block = alloc_meta(g.first_data_block, 1);
	// Reserved inodes are never free.
	for (uint32_t ino = 1; ino < g.first_ino; ino++)
		inode_used[ino] = true;
}

// Writes a journal superblock into `block` (block-sized, zeroed).
void format_journal_sb(uint8_t *block, uint32_t bs, uint32_t first, uint32_t maxlen, uint32_t incompat,
		       uint32_t fc_blocks, const uint8_t uuid[16], const uint8_t user[16])
{
	// The journal's fields are big-endian and the file system's superblock is little-endian, hence
	// put_be32 here and put_le32 in fill_super.
	put_be32(block + ZOFF(journal_superblock_s, s_header.h_magic), ZOV2_MAGIC_NUMBER);
	put_be32(block + ZOFF(journal_superblock_s, s_header.h_blocktype), JBLK_SUPERBLOCK_V2);
	put_be32(block + ZOFF(journal_superblock_s, s_blocksize), bs);
	put_be32(block + ZOFF(journal_superblock_s, s_maxlen), maxlen);
	put_be32(block + ZOFF(journal_superblock_s, s_first), first);
	put_be32(block + ZOFF(journal_superblock_s, s_sequence), 1);
	put_be32(block + ZOFF(journal_superblock_s, s_feature_incompat), incompat);
	memcpy(block + ZOFF(journal_superblock_s, s_uuid), uuid, 16);
	// One user is the case of a journal inside the image. make_journal_device sets the count back
	// to 0, as a new device belongs to no file system yet.
	put_be32(block + ZOFF(journal_superblock_s, s_nr_users), 1);
	memcpy(block + ZOFF(journal_superblock_s, s_users), user, 16);
	if (incompat & (JFEAT_CSUM_V2 | JFEAT_CSUM_V3))
		block[ZOFF(journal_superblock_s, s_checksum_type)] = JCSUM_TYPE_CRC32C;
	put_be32(block + ZOFF(journal_superblock_s, s_num_fc_blks), fc_blocks);
	put_be32(block + ZOFF(journal_superblock_s, s_head), first);
	// Comes last because the checksum is taken over the 1,024 bytes as they stand. A caller that
	// changes a field afterwards has to set it again.
	if (incompat & (JFEAT_CSUM_V2 | JFEAT_CSUM_V3))
		journal_sb_checksum_set(block);
}

// The journal features this tool's journals start with: those a mount
// with the file system's features asks for.
uint32_t journal_incompat_for(const Geometry &g)
{
	uint32_t f = 0;
	if (g.is64())
		f |= JFEAT_64BIT;
	// JFEAT_CSUM_V2 is not set here, so a new journal starts with the v3 checksum or with none.
	if (g.metadata_csum())
		f |= JFEAT_CSUM_V3;
	return f;
}

namespace {

// Builds the 1,024 bytes of the primary superblock from the Builder. It sums the free counts of
// the descriptors and copies the journal UUID and the inode numbers of special files, so finish
// calls it once those are settled.
void fill_super(const Builder &b, uint8_t *sb)
{
	const Geometry &g = b.g;
	memset(sb, 0, 1024);
	uint64_t free_clusters = 0;
	uint32_t free_inodes = 0;
	for (const auto &d : b.desc) {
		free_clusters += d.free_clusters;
		free_inodes += d.free_inodes;
	}
	uint64_t r_blocks = g.blocks_count * b.reserved_percent / 100;
	// Free space is counted in clusters but stored in blocks: 10 free clusters of 16 blocks are
	// stored as 160.
	uint64_t free_blocks = free_clusters << g.cluster_bits;
	put_le32(sb + ZOFF(zid4_super_block, s_inodes_count), g.inodes_count);
	// Block counts are 64-bit and are stored in halves; the upper ones go into the _hi fields
	// further down.
	put_le32(sb + ZOFF(zid4_super_block, s_blocks_count_lo), (uint32_t)g.blocks_count);
	put_le32(sb + ZOFF(zid4_super_block, s_r_blocks_count_lo), (uint32_t)r_blocks);
	put_le32(sb + ZOFF(zid4_super_block, s_free_blocks_count_lo), (uint32_t)free_blocks);
	put_le32(sb + ZOFF(zid4_super_block, s_free_inodes_count), free_inodes);
	put_le32(sb + ZOFF(zid4_super_block, s_first_data_block), g.first_data_block);
	put_le32(sb + ZOFF(zid4_super_block, s_log_block_size), g.log_block_size);
	put_le32(sb + ZOFF(zid4_super_block, s_log_cluster_size), g.log_cluster_size);
	put_le32(sb + ZOFF(zid4_super_block, s_blocks_per_group), g.blocks_per_group);
	put_le32(sb + ZOFF(zid4_super_block, s_clusters_per_group), g.clusters_per_group);
	put_le32(sb + ZOFF(zid4_super_block, s_inodes_per_group), g.inodes_per_group);
	put_le32(sb + ZOFF(zid4_super_block, s_wtime), b.mkfs_time);
	put_le16(sb + ZOFF(zid4_super_block, s_max_mnt_count), 0xFFFF);
	put_le16(sb + ZOFF(zid4_super_block, s_magic), ZID4_SUPER_MAGIC);
	put_le16(sb + ZOFF(zid4_super_block, s_state), ZID4_VALID_FS);
	put_le16(sb + ZOFF(zid4_super_block, s_errors), b.errors_behaviour);
	put_le32(sb + ZOFF(zid4_super_block, s_lastcheck), b.mkfs_time);
	put_le32(sb + ZOFF(zid4_super_block, s_creator_os), ZID4_OS_KORVU);
	put_le32(sb + ZOFF(zid4_super_block, s_rev_level), ZID4_DYNAMIC_REV);
	put_le32(sb + ZOFF(zid4_super_block, s_first_ino), g.first_ino);
	put_le16(sb + ZOFF(zid4_super_block, s_inode_size), g.inode_size);
	put_le32(sb + ZOFF(zid4_super_block, s_feature_compat), g.compat);
	put_le32(sb + ZOFF(zid4_super_block, s_feature_incompat), g.incompat);
	put_le32(sb + ZOFF(zid4_super_block, s_feature_ro_compat), g.ro_compat);
	memcpy(sb + ZOFF(zid4_super_block, s_uuid), g.uuid, 16);
	// A label of 16 bytes fills the field without a terminator. The limit in plan matters here, as
	// a longer label would run into the next field.
	memcpy(sb + ZOFF(zid4_super_block, s_volume_name), b.label.data(), b.label.size());
	put_le16(sb + ZOFF(zid4_super_block, s_reserved_gdt_blocks), g.reserved_gdt_blocks);
	if (g.compat & ZID4_FEATURE_COMPAT_HAS_JOURNAL) {
		// Either the inode number is set or the UUID and device number are; the other fields stay
		// 0 from the memset.
		if (b.journal_device.empty()) {
			put_le32(sb + ZOFF(zid4_super_block, s_journal_inum), ZID4_JOURNAL_INO);
		} else {
			memcpy(sb + ZOFF(zid4_super_block, s_journal_uuid), b.journal_uuid, 16);
			put_le32(sb + ZOFF(zid4_super_block, s_journal_dev), b.journal_devnum);
		}
	}
	for (int i = 0; i < 4; i++)
		put_le32(sb + ZOFF(zid4_super_block, s_hash_seed) + 4 * i, g.hash_seed[i]);
	sb[ZOFF(zid4_super_block, s_def_hash_version)] = g.def_hash_version;
	// Stored as 0 without 64bit, although the descriptors then take 32 bytes.
	put_le16(sb + ZOFF(zid4_super_block, s_desc_size), g.is64() ? g.desc_size : 0);
	put_le32(sb + ZOFF(zid4_super_block, s_first_meta_bg), g.first_meta_bg);
	put_le32(sb + ZOFF(zid4_super_block, s_mkfs_time), b.mkfs_time);
	put_le32(sb + ZOFF(zid4_super_block, s_blocks_count_hi), (uint32_t)(g.blocks_count >> 32));
	put_le32(sb + ZOFF(zid4_super_block, s_r_blocks_count_hi), (uint32_t)(r_blocks >> 32));
	put_le32(sb + ZOFF(zid4_super_block, s_free_blocks_count_hi), (uint32_t)(free_blocks >> 32));
	put_le16(sb + ZOFF(zid4_super_block, s_min_extra_isize), b.want_extra_isize);
	put_le16(sb + ZOFF(zid4_super_block, s_want_extra_isize), b.want_extra_isize);
	put_le32(sb + ZOFF(zid4_super_block, s_flags), g.sb_flags);
	if (g.incompat_has(ZID4_FEATURE_INCOMPAT_MMP)) {
		put_le16(sb + ZOFF(zid4_super_block, s_mmp_update_interval), b.mmp_interval);
		put_le64(sb + ZOFF(zid4_super_block, s_mmp_block), b.mmp_block);
	}
	sb[ZOFF(zid4_super_block, s_log_groups_per_flex)] = (uint8_t)g.log_groups_per_flex;
	if (g.metadata_csum())
		sb[ZOFF(zid4_super_block, s_checksum_type)] = ZID4_CRC32C_CHKSUM;
	if (g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA)) {
		put_le32(sb + ZOFF(zid4_super_block, s_usr_quota_inum), ZID4_USR_QUOTA_INO);
		put_le32(sb + ZOFF(zid4_super_block, s_grp_quota_inum), ZID4_GRP_QUOTA_INO);
		put_le32(sb + ZOFF(zid4_super_block, s_prj_quota_inum), b.prj_quota_ino);
	}
	put_le32(sb + ZOFF(zid4_super_block, s_backup_bgs), g.backup_bgs[0]);
	put_le32(sb + ZOFF(zid4_super_block, s_backup_bgs) + 4, g.backup_bgs[1]);
	put_le32(sb + ZOFF(zid4_super_block, s_checksum_seed), g.checksum_seed_field);
	sb[ZOFF(zid4_super_block, s_wtime_hi)] = 0;
	sb[ZOFF(zid4_super_block, s_mkfs_time_hi)] = 0;
	if (g.casefold()) {
		put_le16(sb + ZOFF(zid4_super_block, s_encoding), ZID4_ENC_UTF8_12_1);
		put_le16(sb + ZOFF(zid4_super_block, s_encoding_flags), b.encoding_flags);
	}
	put_le32(sb + ZOFF(zid4_super_block, s_orphan_file_inum), b.orphan_ino);
	// Must stay behind the last field that is set, since the checksum covers their final values.
	if (g.metadata_csum())
		put_le32(sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(sb));
}

} // namespace

// Each step feeds the next: the bitmaps give the descriptors their free counts and checksums, and
// the descriptors give the superblock its totals. A block or inode claimed after this has run
// would be missing from the image's records.
void Builder::finish()
{
	uint32_t bs = g.block_size;
	// Inode tables.
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		uint32_t highest = 0;
		uint32_t used = 0;
		for (uint32_t i = 0; i < g.inodes_per_group; i++) {
			uint32_t ino = grp * g.inodes_per_group + i + 1;
			if (inode_used[ino]) {
				used++;
				highest = i + 1;
			}
		}
		GroupDesc &d = desc[grp];
		d.free_inodes = g.inodes_per_group - used;
		d.used_dirs = dirs_in_group[grp];
		// Counts the slots behind the highest inode in use, not the free ones: with 1024 per group
		// and inodes 1 to 11 and 13 taken, 1012 are free but 1011 are counted here.
		d.itable_unused = g.group_csums() ? g.inodes_per_group - highest : 0;
		if (g.group_csums() && grp != 0 && !used)
			d.flags |= ZID4_BG_INODE_UNINIT;
		// lazy_itable_init takes effect only together with group checksums; in other cases the
		// table is flagged as zeroed.
		if (!lazy_itable || !g.group_csums())
			d.flags |= ZID4_BG_INODE_ZEROED;
	}
	std::vector<uint8_t> block(bs);
	for (auto &[ino, raw] : inodes) {
		// For inode 12 with 256-byte inodes and 1 KiB blocks the index is 11: block 11 / 4 = 2 of
		// the table, slot 3, byte 768 of that block.
		uint32_t grp = (ino - 1) / g.inodes_per_group;
		uint32_t idx = (ino - 1) % g.inodes_per_group;
		uint64_t b = desc[grp].inode_table + idx / g.inodes_per_block;
		uint64_t off = b * bs + (uint64_t)(idx % g.inodes_per_block) * g.inode_size;
		// Set just before the write, so that what earlier stages changed in the raw inode is
		// covered.
		g.inode_csum_set(ino, raw.data());
		if (!dev.write(off, raw.data(), g.inode_size))
			throw Fatal("cannot write inode " + std::to_string(ino));
	}

	// Bitmaps and descriptor counts.
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		GroupDesc &d = desc[grp];
		std::vector<uint8_t> bb(bs, 0), ib(bs, 0);
		uint64_t first = g.group_first_block(grp);
		uint32_t nclusters = g.clusters_in_group(grp);
		uint32_t free_clusters = 0;
		// A cluster counts as used when one of its blocks is, so the spare blocks next to metadata
		// are not reported free. alloc_data passes over such clusters too, which keeps both views
		// the same.
		for (uint32_t c = 0; c < nclusters; c++) {
			bool used = false;
			for (uint32_t k = 0; k < g.cluster_ratio; k++) {
				uint64_t blk = first + ((uint64_t)c << g.cluster_bits) + k;
				if (blk < g.blocks_count && block_used[blk])
					used = true;
			}
			if (used)
				set_bit(bb.data(), c);
			else
				free_clusters++;
		}
		// Bits behind the end of the group are set so that they do not look free: with 1 KiB
		// blocks and 5000 clusters in the last group, bits 5000 to 8191.
		for (uint64_t c = nclusters; c < (uint64_t)bs * 8; c++)
			set_bit(bb.data(), c);
		for (uint32_t i = 0; i < g.inodes_per_group; i++)
			if (inode_used[grp * g.inodes_per_group + i + 1])
				set_bit(ib.data(), i);
		for (uint64_t i = g.inodes_per_group; i < (uint64_t)bs * 8; i++)
			set_bit(ib.data(), i);
		d.free_clusters = free_clusters;
		// The flag is set only if the bitmap rebuilt from the group's metadata equals the real one
		// bit for bit, because a reader that goes by the flag works from the rebuilt one. The real
		// bitmap is written in either case.
		if (g.group_csums() && grp != 0) {
			std::vector<uint8_t> rebuilt(bs);
			if (build_uninit_block_bitmap(g, grp, d, rebuilt.data()) && rebuilt == bb)
				d.flags |= ZID4_BG_BLOCK_UNINIT;
		}
		if (g.metadata_csum()) {
			// The length is that of a full group even for a short last one, so the padding bits
			// set above are part of the checksum and must be final by now.
			d.block_bitmap_csum = g.bitmap_csum(bb.data(), g.clusters_per_group / 8);
			d.inode_bitmap_csum = g.bitmap_csum(ib.data(), g.inodes_per_group / 8);
		}
		write_block(d.block_bitmap, bb.data());
		write_block(d.inode_bitmap, ib.data());
	}

	// Descriptor table, primary and copies.
	std::vector<uint8_t> table((uint64_t)g.gdb_count * bs, 0);
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		uint8_t *raw = table.data() + (uint64_t)grp * g.desc_size;
		// The checksum on the next line is taken over the encoded bytes, so flags, counts and
		// bitmap checksums have to be in the descriptor before this.
		encode_desc(g, desc[grp], raw);
		put_le16(raw + ZOFF(zid4_group_desc, bg_checksum), g.group_csums() ? g.desc_csum(grp, raw) : 0);
	}
	for (uint32_t nr = 0; nr < g.gdb_count; nr++) {
		write_block(g.descriptor_loc(nr), table.data() + (uint64_t)nr * bs);
		if (g.meta_bg() && nr >= g.first_meta_bg) {
			// Copies go to the second and the last group that the block describes: with 16
			// descriptors to a block, block 1 covers groups 16 to 31 and is copied into 17 and 31.
			// Where a group begins with a superblock copy they sit one block further in, and
			// groups past the end of the image are skipped.
			uint32_t m = nr * g.desc_per_block;
			for (uint32_t copy : {m + 1, m + g.desc_per_block - 1})
				if (copy < g.groups)
					write_block(g.group_first_block(copy) + (g.has_super(copy) ? 1 : 0),
						    table.data() + (uint64_t)nr * bs);
		}
	}
	std::vector<uint32_t> backups = g.backup_groups();
	// plan sets first_meta_bg to 0, so with meta_bg the test on it holds for no group and the
	// copies written above are the only ones.
	for (uint32_t grp : backups)
		for (const auto &run : g.fixed_runs(grp))
			if (run.kind == Geometry::FIXED_GDT && (!g.meta_bg() || grp < g.first_meta_bg * g.desc_per_block))
				for (uint32_t nr = 0; nr < run.count; nr++)
					write_block(run.start + nr, table.data() + (uint64_t)nr * bs);

	// Superblock, primary and copies.
	uint8_t sb[1024];
	fill_super(*this, sb);
	if (!dev.write(ZID4_SUPERBLOCK_OFFSET, sb, 1024))
		throw Fatal("cannot write the superblock");
	for (uint32_t grp : backups) {
		// A copy starts at the first byte of its group's first block, not at
		// ZID4_SUPERBLOCK_OFFSET, and is padded to a block. It names its own group, so the
		// primary's checksum does not fit it and is computed anew.
		std::vector<uint8_t> copy(bs, 0);
		memcpy(copy.data(), sb, 1024);
		put_le16(copy.data() + ZOFF(zid4_super_block, s_block_group_nr), grp);
		if (g.metadata_csum())
			put_le32(copy.data() + ZOFF(zid4_super_block, s_checksum), sb_checksum(copy.data()));
		write_block(g.group_first_block(grp), copy.data());
	}

	if (mmp_block) {
		std::vector<uint8_t> m(bs, 0);
		put_le32(m.data() + ZOFF(mmp_struct, mmp_magic), ZID4_MMP_MAGIC);
		put_le32(m.data() + ZOFF(mmp_struct, mmp_seq), ZID4_MMP_SEQ_CLEAN);
		put_le64(m.data() + ZOFF(mmp_struct, mmp_time), mkfs_time);
		memcpy(m.data() + ZOFF(mmp_struct, mmp_nodename), "zid4-image", 10);
		// The superblock keeps the interval as given, while this block starts from 5 seconds or
		// more: mmp_interval=2 is written as 5 here.
		put_le16(m.data() + ZOFF(mmp_struct, mmp_check_interval), std::max(mmp_interval, 5u));
		if (g.metadata_csum())
			put_le32(m.data() + ZOFF(mmp_struct, mmp_checksum), crc32c(g.csum_seed, m.data(), 1020));
		write_block(mmp_block, m.data());
	}
}

namespace {

// A journal device: a superblock naming the device as one, then the
// journal from the next block to the end.
void make_journal_device(Device &dev, const MakeOptions &opts)
{
	Builder b(dev, opts);
	uint32_t bs = opts.block_size ? opts.block_size : (opts.size < (512ull << 20) ? 1024 : 4096);
	if (!pow2(bs) || bs < 1024 || bs > 65536)
		throw Fatal("block size must be a power of two from 1024 to 65536");
	uint8_t uuid[16];
	if (!opts.uuid.empty()) {
		if (!parse_uuid(opts.uuid, uuid))
			throw Fatal("bad uuid: " + opts.uuid);
	} else {
		std::random_device rd;
		for (auto &x : uuid)
			x = (uint8_t)rd();
	}
	uint64_t blocks = opts.size / bs;
	// The first block behind the one with the device's superblock. The journal superblock goes
	// here and the log begins in the next.
	uint32_t start = ZID4_SUPERBLOCK_OFFSET / bs + 1;
	// The upper limit keeps the block count within the 32-bit fields it is stored in below.
	if (blocks < start + 1 + JMIN_LOG_BLOCKS || blocks >= (1ull << 32))
		throw Fatal("a journal device needs " + std::to_string(start + 1 + JMIN_LOG_BLOCKS) +
			    " to 2^32 blocks");
	uint8_t sb[1024] = {};
	put_le32(sb + ZOFF(zid4_super_block, s_blocks_count_lo), (uint32_t)blocks);
	put_le32(sb + ZOFF(zid4_super_block, s_first_data_block), bs == 1024 ? 1 : 0);
	put_le32(sb + ZOFF(zid4_super_block, s_log_block_size), log2u(bs) - 10);
	put_le32(sb + ZOFF(zid4_super_block, s_log_cluster_size), log2u(bs) - 10);
	put_le16(sb + ZOFF(zid4_super_block, s_magic), ZID4_SUPER_MAGIC);
	put_le16(sb + ZOFF(zid4_super_block, s_state), ZID4_VALID_FS);
	put_le32(sb + ZOFF(zid4_super_block, s_rev_level), ZID4_DYNAMIC_REV);
	put_le32(sb + ZOFF(zid4_super_block, s_first_ino), ZID4_GOOD_OLD_FIRST_INO);
	put_le16(sb + ZOFF(zid4_super_block, s_inode_size), 256);
	put_le32(sb + ZOFF(zid4_super_block, s_feature_incompat), ZID4_FEATURE_INCOMPAT_JOURNAL_DEV);
	memcpy(sb + ZOFF(zid4_super_block, s_uuid), uuid, 16);
	// The default features of a file system do not apply here, so checksums are used when
	// metadata_csum is named in -O.
	bool csum = std::find(opts.features.begin(), opts.features.end(), "metadata_csum") != opts.features.end();
	if (csum) {
		put_le32(sb + ZOFF(zid4_super_block, s_feature_ro_compat), ZID4_FEATURE_RO_COMPAT_METADATA_CSUM);
		sb[ZOFF(zid4_super_block, s_checksum_type)] = ZID4_CRC32C_CHKSUM;
		put_le32(sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(sb));
	}
	if (!dev.write(ZID4_SUPERBLOCK_OFFSET, sb, 1024))
		throw Fatal("cannot write the superblock");
	std::vector<uint8_t> jsb(bs, 0);
	uint8_t nobody[16] = {};
	// Block numbers count from the start of the device and not from the journal superblock, so the
	// log's first block is start + 1 and maxlen is the block count of the whole device.
	format_journal_sb(jsb.data(), bs, start + 1, (uint32_t)blocks, csum ? JFEAT_CSUM_V3 | JFEAT_64BIT : JFEAT_64BIT,
			  0, uuid, nobody);
	// format_journal_sb has put in one user and taken the checksum with it, so clearing the count
	// calls for a new checksum.
	put_be32(jsb.data() + ZOFF(journal_superblock_s, s_nr_users), 0);
	if (csum)
		journal_sb_checksum_set(jsb.data());
	if (!dev.write((uint64_t)start * bs, jsb.data(), bs))
		throw Fatal("cannot write the journal superblock");
}

// Joins the file system to an external journal device: its UUID becomes
// the file system's journal UUID and the file system its one user.
void attach_journal_device(Builder &b)
{
	// Runs after plan, which settles the block size, UUID and fc_blocks used here, and before
	// finish, which copies journal_uuid into the superblock. The device is opened for writing
	// because its own superblock changes too.
	FileDevice jdev(b.journal_device, true);
	uint8_t sb[1024];
	if (!jdev.read(ZID4_SUPERBLOCK_OFFSET, sb, 1024) || le16(sb + ZOFF(zid4_super_block, s_magic)) != ZID4_SUPER_MAGIC ||
	    !(le32(sb + ZOFF(zid4_super_block, s_feature_incompat)) & ZID4_FEATURE_INCOMPAT_JOURNAL_DEV))
		throw Fatal(b.journal_device + ": not a journal device");
	uint32_t bs = 1024u << le32(sb + ZOFF(zid4_super_block, s_log_block_size));
	if (bs != b.g.block_size)
		throw Fatal(b.journal_device + ": block size differs from the file system's");
	memcpy(b.journal_uuid, sb + ZOFF(zid4_super_block, s_uuid), 16);
	uint64_t start = ZID4_SUPERBLOCK_OFFSET / bs + 1;
	std::vector<uint8_t> jsb(bs);
	if (!jdev.read(start * bs, jsb.data(), bs) || be32(jsb.data()) != ZOV2_MAGIC_NUMBER)
		throw Fatal(b.journal_device + ": no journal superblock");
	// The entry written below is the first of s_users, so joining a journal that has a user would
	// overwrite that user's UUID.
	if (be32(jsb.data() + ZOFF(journal_superblock_s, s_nr_users)) != 0)
		throw Fatal(b.journal_device + ": the journal already has a user");
	uint32_t maxlen = be32(jsb.data() + ZOFF(journal_superblock_s, s_maxlen));
	uint32_t first = be32(jsb.data() + ZOFF(journal_superblock_s, s_first));
	// The fast-commit blocks come out of the device's own length, and the log in front of them
	// must still have JMIN_LOG_BLOCKS.
	if (b.fc_blocks && maxlen < first + JMIN_LOG_BLOCKS + b.fc_blocks)
		throw Fatal(b.journal_device + ": too short for fast commits");
	put_be32(jsb.data() + ZOFF(journal_superblock_s, s_nr_users), 1);
	memcpy(jsb.data() + ZOFF(journal_superblock_s, s_users), b.g.uuid, 16);
	put_be32(jsb.data() + ZOFF(journal_superblock_s, s_num_fc_blks), b.fc_blocks);
	// The journal may have been made with or without checksums whatever this file system uses, so
	// its own feature word decides.
	uint32_t incompat = be32(jsb.data() + ZOFF(journal_superblock_s, s_feature_incompat));
	if (incompat & (JFEAT_CSUM_V2 | JFEAT_CSUM_V3))
		journal_sb_checksum_set(jsb.data());
	if (!jdev.write(start * bs, jsb.data(), bs))
		throw Fatal(b.journal_device + ": cannot write");
}

// Quota files named by -E usrjquota= and grpjquota=: regular files of the
// root directory, owned by root, whose records are written with the
// hidden files' once the tree is built.
void add_named_quota_files(Builder &b, const MakeOptions &opts, std::unique_ptr<SourceNode> *own,
			   const SourceNode **root)
{
	static const char *const keys[2] = {"usrjquota", "grpjquota"};
	if (!opts.extended.count(keys[0]) && !opts.extended.count(keys[1]))
		return;
	if (b.g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA))
		throw Fatal("usrjquota and grpjquota are for file systems without the quota feature");
	// A tree from opts.source is const and belongs to the caller, so no file can be added to it.
	// One scanned from -d is held in `own` and can be changed.
	if (*root && !*own)
		throw Fatal("usrjquota and grpjquota take a tree from -d only");
	// Without a tree, an empty root directory is made to hold the files.
	if (!*own) {
		*own = std::make_unique<SourceNode>();
		(*own)->mode = S_DIR | 0755;
		(*own)->atime = (*own)->mtime = (*own)->ctime = b.mkfs_time;
		*root = own->get();
	}
	for (int type = 0; type < 2; type++) {
		auto it = opts.extended.find(keys[type]);
		if (it == opts.extended.end())
			continue;
		const std::string &name = it->second;
		// "1" is what parse_extended stores for an option without =, so it counts as a missing
		// name. On the second pass find also sees the file added by the first, which keeps the two
		// options from sharing a name.
		if (name.empty() || name == "1" || name.find('/') != std::string::npos || (*own)->find(name))
			throw Fatal(std::string(keys[type]) + " needs a new name in the root directory");
		auto f = std::make_unique<SourceNode>();
		f->name = name;
		f->mode = S_REG | 0600;
		f->atime = f->mtime = f->ctime = b.mkfs_time;
		f->size = kQuotaFileBytes;
		b.named_quota[type] = (*own)->add(std::move(f));
	}
}

} // namespace

// Compares each entry with those before it and stops at the entry itself, so the first name of a
// bit has an empty same_as and a later one points back to it, as gdt_csum does to uninit_bg.
std::vector<FeatureInfo> feature_list()
{
	std::vector<FeatureInfo> out;
	for (const FeatureName &n : feature_names) {
		FeatureInfo f{n.name, n.supported, (default_features[n.word] & n.bit) != 0, ""};
		for (const FeatureName &m : feature_names) {
			if (&m == &n)
				break;
			if (m.word == n.word && m.bit == n.bit) {
				f.same_as = m.name;
				break;
			}
		}
		out.push_back(f);
	}
	return out;
}

// Branches off for a journal device before anything is planned; otherwise it runs the Builder's
// stages in the order they depend on. The named quota files join the tree before build_tree so
// that they are placed like other files, and write_quota_files comes before finish, which takes
// the final counts and checksums.
void make_filesystem(Device &dev, const MakeOptions &opts)
{
	bool jdev = false;
	// The last mention wins, as it does for the features in plan.
	for (const auto &f : opts.features)
		if (f == "journal_dev")
			jdev = true;
		else if (f == "^journal_dev")
			jdev = false;
	if (jdev) {
		make_journal_device(dev, opts);
		return;
	}
	auto b = std::make_unique<Builder>(dev, opts);
	b->plan();
	b->place_fixed_metadata();
	if (!b->journal_device.empty())
		attach_journal_device(*b);
	b->build_special_inodes();
	// Owns a tree that is scanned or made here and must live until the stages below are done.
	// `root` points to it or to the caller's tree, which takes precedence over source_dir.
	std::unique_ptr<SourceNode> scanned;
	const SourceNode *root = opts.source;
	if (!root && !opts.source_dir.empty()) {
		scanned = scan_directory(opts.source_dir);
		root = scanned.get();
	}
	add_named_quota_files(*b, opts, &scanned, &root);
	b->build_tree(root);
	b->write_quota_files();
	b->finish();
	dev.sync();
}

} // namespace zid4img
