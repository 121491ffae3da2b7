// The check's inode scan: every inode the bitmaps say is in use is read
// and validated, its blocks are claimed (which finds doubly claimed
// blocks), its block count compared with what it owns, and its attributes
// (in the inode and in shared blocks) checked.
#include <algorithm>

#include "check_internal.h"
#include "checksum.h"

namespace zid4img {

namespace {

// An ACL value: a version word, then short entries for owner, group,
// mask and other and long ones for named users and groups.
bool acl_ok(const std::string &v)
{
	// An entry is 4 bytes, or 8 with an id. Version, owner, group and other alone give 4 + 3 * 4 =
	// 16 bytes; a named user and the mask bring it to 28. The bare version word passes as well. An
	// unknown tag fails because its length is not known.
	if (v.size() < 4 || le32(v.data()) != ZID4_ACL_VERSION)
		return false;
	size_t off = 4;
	while (off < v.size()) {
		if (off + 4 > v.size())
			return false;
		uint16_t tag = le16(v.data() + off);
		switch (tag) {
		case 0x01:
		case 0x04:
		case 0x10:
		case 0x20:
			off += 4;
			break;
		case 0x02:
		case 0x08:
			if (off + 8 > v.size())
				return false;
			off += 8;
			break;
		default:
			return false;
		}
	}
	return off == v.size();
}

} // namespace

// Gathers per attribute inode what the entries claim about it, for check_ea_inodes to compare
// after the scan. owner is the inode holding the entries, or for a shared block the first inode
// that led to it.
void Checker::note_ea_entries(uint32_t owner, const std::vector<XattrEntry> &entries)
{
	for (const XattrEntry &e : entries) {
		if (!e.value_inum)
			continue;
		EaNamed &n = ea_named[e.value_inum];
		n.entries++;
		n.sizes.insert(e.value_size);
		n.owners.insert(owner);
	}
}

// An older attribute inode has no matching hash but keeps its owner's number in the modification
// time. The answer is final only once the scan has filled ea_inodes.
bool Checker::older_ea_inode(uint32_t ea_ino, uint32_t owner) const
{
	auto it = ea_inodes.find(ea_ino);
	if (it == ea_inodes.end())
		return false;
	const EaInode &e = it->second;
	return e.read && e.hash != e.stored_hash && e.mtime == owner;
}

// Each value is rounded up to whole clusters: with 4096-byte clusters a value of 5000 bytes
// charges 8192. Older attribute inodes are left out, as their owner's block count is not expected
// to include them.
std::pair<uint64_t, uint64_t> Checker::ea_charge(uint32_t ino) const
{
	uint64_t cluster = (uint64_t)img.g.block_size << img.g.cluster_bits, bytes = 0, count = 0;
	for (const auto &[ea_ino, size] : inodes[ino].ea_values) {
		if (older_ea_inode(ea_ino, ino))
			continue;
		bytes += (size + cluster - 1) / cluster * cluster;
		count++;
	}
	return {bytes, count};
}

void Checker::check_block_count(const std::string &where, uint64_t have512, uint64_t want512)
{
	if (have512 != want512)
		fault("inode-blocks", where + ": block count " + std::to_string(have512) + ", it owns " +
					      std::to_string(want512));
}

// An inode's block count carries its values in attribute inodes too.
// Checked once every attribute inode has been read.
void Checker::check_ea_charges()
{
	// Takes over the inodes whose block count check_inode left alone because they have such
	// values. With owned512 at 8 and one value of 5000 bytes in 4096-byte clusters, the count has
	// to be 8 + 8192 / 512 = 24.
	for (uint32_t ino = 1; ino < inodes.size(); ino++) {
		const InodeInfo &i = inodes[ino];
		if (i.ea_values.empty() || !i.valid)
			continue;
		check_block_count("inode " + std::to_string(ino), i.blocks512, i.owned512 + ea_charge(ino).first / 512);
	}
}

void Checker::check_ea_inodes()
{
	for (const auto &[ino, n] : ea_named) {
		std::string where = "attribute inode " + std::to_string(ino);
		auto it = ea_inodes.find(ino);
		if (it == ea_inodes.end()) {
			fault("ea-inode", where + ": named by " + std::to_string(n.entries) +
						  " entries but not an attribute inode in use");
			continue;
		}
		// A value named from a shared attribute block is counted once for that block, not once per
		// inode that owns the block.
		if (it->second.refcount != n.entries)
			fault("ea-inode-refcount", where + " counts " + std::to_string(it->second.refcount) +
							   " references, " + std::to_string(n.entries) + " found");
		for (uint64_t size : n.sizes)
			if (size != it->second.size)
				fault("ea-inode-size", where + ": size " + std::to_string(it->second.size) +
							       ", an entry says " + std::to_string(size));
		// An older attribute inode names its owner instead of hashing.
		const EaInode &e = it->second;
		// A differing hash is accepted if the modification time names an inode that uses the
		// value; a value that could not be read is not judged.
		if (e.read && e.hash != e.stored_hash && !n.owners.count(e.mtime))
			fault("ea-inode-hash", where + ": value hash " + std::to_string(e.hash) + ", stored " +
						       std::to_string(e.stored_hash));
	}
	for (const auto &[ino, e] : ea_inodes)
		if (e.refcount && !ea_named.count(ino))
			fault("ea-inode-refcount", "attribute inode " + std::to_string(ino) + " counts " +
							   std::to_string(e.refcount) + " references, none found");
}

// Returns the blocks that the separate attribute block costs: a whole cluster's worth, or 0 if
// there is none inside the file system. A damaged or unreadable block still costs its cluster,
// because the inode owns it either way.
uint64_t Checker::check_xattrs(uint32_t ino, const uint8_t *raw, const DiskInode &d)
{
	const Geometry &g = img.g;
	std::string where = "inode " + std::to_string(ino);
	std::vector<XattrEntry> in_inode;
	bool present = false;
	// In-inode attributes begin after the extra fields: with 32 extra bytes the magic word sits at
	// 128 + 32 = 160. An inode without the magic has none there, which is no fault.
	if (g.inode_size > 128 && d.extra_isize && 128u + d.extra_isize + 8 <= g.inode_size &&
	    le32(raw + 128 + d.extra_isize) == ZID4_XATTR_MAGIC) {
		inode_xattrs(g, raw, &in_inode, reporter(), where + " in-inode attributes", &present);
	}
	bool has_data_attr = false;
	note_ea_entries(ino, in_inode);
	std::vector<std::pair<uint32_t, uint64_t>> &ea_values = inodes[ino].ea_values;
	for (const XattrEntry &e : in_inode)
		if (e.value_inum)
			ea_values.push_back({e.value_inum, e.value_size});
	for (const XattrEntry &e : in_inode) {
		if ((e.index == ZID4_XATTR_INDEX_POSIX_ACL_ACCESS || e.index == ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT) &&
		    !e.value_inum && !acl_ok(e.value))
			fault("xattr-value", where + ": malformed access control list");
		if (e.index == ZID4_XATTR_INDEX_SYSTEM && e.name == "data")
			has_data_attr = true;
	}
	if (d.has_flag(ZID4_INODE_INLINE_DATA) && !has_data_attr)
		fault("inline-data", where + ": inline data without its \"system.data\" attribute");
	if (!d.file_acl)
		return 0;
	uint64_t b = d.file_acl;
	if (!img.block_in_fs(b)) {
		fault("xattr-header", where + ": attribute block " + std::to_string(b) + " outside the file system");
		return 0;
	}
	// Claimed as OWN_XATTR and not under the inode's number, because several inodes may point to
	// one block.
	claim(b, 1, OWN_XATTR, "the attribute block of " + where);
	// Counts every owner, the first included, and lets only the first go on to parse the block.
	// scan_inodes later compares the total with the header's count.
	if (xattr_refs[b]++) {
		// Checked with its first owner; its values charge every owner.
		const auto &shared = xattr_block_ea[b];
		ea_values.insert(ea_values.end(), shared.begin(), shared.end());
		return g.cluster_ratio;
	}
	std::vector<uint8_t> blk(g.block_size);
	if (!img.read_block(b, blk.data())) {
		fault("xattr-header", where + ": cannot read attribute block " + std::to_string(b));
		return g.cluster_ratio;
	}
	std::string bw = "attribute block " + std::to_string(b);
	if (le32(blk.data()) != ZID4_XATTR_MAGIC || le32(blk.data() + ZOFF(zid4_xattr_header, h_blocks)) != 1) {
		fault("xattr-header", bw + ": invalid header");
		xattr_bad.insert(b);
		return g.cluster_ratio;
	}
	xattr_refcount[b] = le32(blk.data() + ZOFF(zid4_xattr_header, h_refcount));
	if (g.metadata_csum() && g.xattr_block_csum(b, blk.data()) != le32(blk.data() + ZOFF(zid4_xattr_header, h_checksum)))
		fault("xattr-csum", bw + ": checksum mismatch");
	std::vector<XattrEntry> entries;
	if (!parse_xattr_entries(blk.data(), 32, 0, g.block_size, g.incompat_has(ZID4_FEATURE_INCOMPAT_EA_INODE),
				 &entries, reporter(), bw)) {
		// The reference count was stored above, so this mark is what keeps scan_inodes from
		// comparing it.
		xattr_bad.insert(b);
		return g.cluster_ratio;
	}
	// A block names its attribute inodes once, however many own it.
	note_ea_entries(ino, entries);
	for (const XattrEntry &e : entries)
		if (e.value_inum)
			xattr_block_ea[b].push_back({e.value_inum, e.value_size});
	ea_values.insert(ea_values.end(), xattr_block_ea[b].begin(), xattr_block_ea[b].end());
	uint32_t bhash = 0;
	bool zero = false;
	for (size_t i = 0; i < entries.size(); i++) {
		const XattrEntry &e = entries[i];
		if (i) {
			const XattrEntry &p = entries[i - 1];
			// Entries sort by index, then name length, then name, so "zz" comes before "abc" under
			// one index. The order is strict, which makes a repeated name a fault too.
			auto key = [](const XattrEntry &x) { return std::make_tuple(x.index, x.name.size(), x.name); };
			if (!(key(p) < key(e)))
				fault("xattr-entries", bw + ": entries out of order");
		}
		// A value kept in an attribute inode is not hashed here; check_ea_inodes compares the hash
		// stored in that inode.
		if (!e.value_inum && e.hash != xattr_entry_hash(e.name, e.value))
			fault("xattr-hash", bw + ": entry hash mismatch for \"" + e.name + "\"");
		if ((e.index == ZID4_XATTR_INDEX_POSIX_ACL_ACCESS || e.index == ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT) &&
		    !e.value_inum && !acl_ok(e.value))
			fault("xattr-value", bw + ": malformed access control list");
		if (e.index == ZID4_XATTR_INDEX_SYSTEM && e.name == "data")
			fault("xattr-entries", bw + ": inline data outside the inode");
		if (!e.hash)
			zero = true;
		bhash = xattr_block_hash_step(bhash, e.hash);
	}
	uint32_t want = zero ? 0 : bhash;
	if (le32(blk.data() + ZOFF(zid4_xattr_header, h_hash)) != want)
		fault("xattr-hash", bw + ": block hash mismatch");
	return g.cluster_ratio;
}

// Fills inodes[ino] and claims what the inode maps. An early return leaves valid false: directory
// entries naming the inode are then reported as dangling, and the link and block count checks skip
// it.
void Checker::check_inode(uint32_t ino, const uint8_t *raw)
{
	const Geometry &g = img.g;
	InodeInfo &info = inodes[ino];
	DiskInode d = decode_inode(g, raw);
	info.mode = d.mode;
	info.links = d.links;
	info.uid = d.uid;
	info.gid = d.gid;
	info.projid = d.projid;
	info.blocks512 = d.blocks512;
	std::string where = "inode " + std::to_string(ino);
	bool reserved = is_reserved_special(g, ino);
	// Reserved inodes and attribute-value inodes are no directory's.
	if (reserved || (d.has_flag(ZID4_INODE_EA_INODE) && g.incompat_has(ZID4_FEATURE_INCOMPAT_EA_INODE)))
		info.special = true;
	// An attribute-value inode counts the entries naming it in its change
	// time (upper half) and version (lower half).
	if (d.has_flag(ZID4_INODE_EA_INODE)) {
		EaInode &e = ea_inodes[ino];
		e.refcount = ((uint64_t)le32(raw + ZOFF(zid4_inode, i_ctime)) << 32) |
			     le32(raw + ZOFF(zid4_inode, osd1.korvu1.l_i_version));
		e.size = d.size;
		e.stored_hash = le32(raw + ZOFF(zid4_inode, i_atime));
		e.mtime = le32(raw + ZOFF(zid4_inode, i_mtime));
		// The value hash: CRC-32C from the file system's seed.
		uint32_t crc = g.csum_seed;
		e.read = read_file(img, ino, d, raw, [&crc](const uint8_t *p, size_t n) { crc = crc32c(crc, p, n); },
				   reporter());
		e.hash = crc;
	}
	// Comes before the checksum test, so a blank inode gets this one fault; reserved inodes may be
	// blank.
	if (!d.mode && is_zero(raw, g.inode_size)) {
		if (!reserved)
			fault("inode-marked-unused", where + " is marked in use but is empty");
		return;
	}
	if (!g.inode_csum_ok(ino, raw))
		fault("inode-csum", where + ": checksum mismatch");
	// Past this point the extra fields end on a 4-byte boundary inside the inode, which the
	// attribute offsets build on. A 256-byte inode allows at most 128 extra bytes.
	if (g.inode_size > 128 && ((d.extra_isize & 3) || 128u + d.extra_isize > g.inode_size)) {
		fault("inode-fields", where + ": bad extra size " + std::to_string(d.extra_isize));
		return;
	}
	uint16_t type = d.mode & S_FMT;
	// Other makers leave the reserved inodes they do not use without a
	// mode, with their times and checksum set.
	bool modeless = reserved && type == 0;
	if (!modeless && type != S_REG && type != S_DIR && type != S_LNK && type != S_CHR && type != S_BLK &&
	    type != S_FIFO && type != S_SOCK) {
		fault("inode-fields", where + ": bogus mode " + std::to_string(d.mode));
		return;
	}
	if (!d.links && !info.orphan && !reserved)
		fault("inode-marked-unused", where + " has no links, is no orphan, and is marked in use");
	if (d.dtime && d.links && !info.orphan)
		fault("inode-fields", where + ": deletion time set on a linked inode");
	bool inl = d.has_flag(ZID4_INODE_INLINE_DATA);
	if (inl && d.has_flag(ZID4_INODE_EXTENTS)) {
		fault("inode-fields", where + ": both inline data and extents");
		return;
	}
	if (inl && !g.inline_data())
		fault("inode-fields", where + ": inline data without the inline_data feature");
	if (d.has_flag(ZID4_INODE_CASEFOLD) && !g.casefold())
		fault("inode-fields", where + ": case folding without the casefold feature");
	if (d.has_flag(ZID4_INODE_INDEX) && !g.dir_index() && g.metadata_csum())
		fault("inode-fields", where + ": hashed directory without the dir_index feature");
	if (d.has_flag(ZID4_INODE_HUGE_FILE) && !g.huge_file())
		fault("inode-fields", where + ": huge file without the huge_file feature");
	if (d.projid && !g.ro_has(ZID4_FEATURE_RO_COMPAT_PROJECT))
		fault("inode-fields", where + ": project id without the project feature");
	if ((int64_t)d.size < 0)
		fault("inode-fields", where + ": negative size");
	// Set before the blocks are looked at: a fault in the block map does not make the names of
	// this inode dangle.
	info.valid = true;

	// Blocks: the map's own blocks and the data it maps.
	std::set<uint64_t> clusters;
	uint64_t blocks_taken = 0;
	// Clusters go into a set because several extents may lie in one cluster, which is owned only
	// once, while blocks_taken adds up every block. The bound on c keeps ranges past the end from
	// growing the set.
	auto take = [&](uint64_t b, uint64_t n, const std::string &what) {
		claim(b, n, ino, what);
		blocks_taken += n;
		for (uint64_t c = g.cluster_of(b); c <= g.cluster_of(b + n - 1) && c < owner.size(); c++)
			clusters.insert(c);
	};
	// Devices, pipes, sockets and fast symbolic links keep no block map, so nothing is walked for
	// them. Reserved inodes without a mode are walked as files are.
	bool mapped = !inl && (type == S_REG || type == S_DIR || (type == S_LNK && !is_fast_symlink(img, d)) ||
			       (reserved && (type == S_REG || modeless)));
	if (type == S_LNK) {
		// A target needs room for a closing zero: at most 59 bytes in the inode's 60, and less
		// than a block otherwise.
		if (!d.size || d.size >= g.block_size)
			fault("symlink", where + ": symbolic link of length " + std::to_string(d.size));
		else if (is_fast_symlink(img, d) && d.size >= 60)
			fault("symlink", where + ": a link kept in the inode cannot be " + std::to_string(d.size) + " long");
	}
	if (mapped) {
		// Called for blocks of the map itself. The owner is read before take claims the cluster,
		// since claiming may change it and the answer depends on who held the cluster first.
		auto enter = [&](uint64_t b) {
			if (!img.block_in_fs(b))
				return false;
			uint64_t c = g.cluster_of(b);
			bool free_or_mine = owner[c] == OWN_NONE || owner[c] == ino || may_share(owner[c], ino);
			take(b, 1, where + " (map block)");
			return free_or_mine;
		};
		BlockMap map = walk_block_map(img, ino, d, raw, reporter(), enter);
		for (const MapRange &p : map.ranges)
			take(p.pblk, p.len, where);
		if (type == S_DIR && d.size % g.block_size)
			fault("inode-fields", where + ": directory size " + std::to_string(d.size) + " is not whole blocks");
		if (type == S_DIR && !d.size)
			fault("inode-fields", where + ": directory without blocks");
	} else if (inl) {
		std::string c;
		bool ok = inline_contents(img, raw, &c, [](const std::string &, const std::string &) {});
		if (ok && type == S_DIR && d.size != c.size())
			fault("inline-data", where + ": directory size " + std::to_string(d.size) + ", inline data " +
						     std::to_string(c.size()));
		if (ok && type == S_REG && d.size > c.size())
			fault("inline-data", where + ": size beyond the inline data");
	}
	uint64_t owned = clusters.size() + check_xattrs(ino, raw, d) / g.cluster_ratio;
	// The resize inode counts a whole cluster for each of its blocks, also
	// where several share one (the reserved blocks beside the table).
	if (ino == ZID4_RESIZE_INO)
		owned = blocks_taken;
	// Block counts are in 512-byte units: four clusters of 16 blocks of 4096 bytes make 4 * 65536
	// / 512 = 512.
	uint64_t want = owned * ((uint64_t)g.block_size << g.cluster_bits) / 512;
	info.owned512 = want;
	// Values in attribute inodes add to the count, and those inodes may not have been read yet, so
	// check_ea_charges compares it later.
	if (info.ea_values.empty())
		check_block_count(where, d.blocks512, want);
}

// The order matters: the special inodes are marked first, then the groups are read, and only then
// are reference counts and value charges compared, since a reference can come from any group.
void Checker::scan_inodes()
{
	const Geometry &g = img.g;
	uint32_t bs = g.block_size;
	// The file system's own inodes outside the reserved range.
	for (uint32_t ino : {le32(img.sb + ZOFF(zid4_super_block, s_journal_inum)),
			     le32(img.sb + ZOFF(zid4_super_block, s_prj_quota_inum)),
			     le32(img.sb + ZOFF(zid4_super_block, s_orphan_file_inum))})
		if (ino && ino <= g.inodes_count)
			inodes[ino].special = true;
	std::vector<uint8_t> table;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		if (!img.desc_readable[grp])
			continue;
		const GroupDesc &d = img.descs[grp];
		bool any = false;
		for (uint32_t i = 0; i < g.inodes_per_group; i++)
			any |= inodes[grp * g.inodes_per_group + i + 1].in_use;
		// Done before an empty group is skipped, so free reserved inodes are reported even if the
		// whole group is marked free.
		if (grp == 0)
			for (uint32_t ino = 1; ino < g.first_ino && ino <= g.inodes_count; ino++)
				if (!inodes[ino].in_use)
					fault("inode-fields", "reserved inode " + std::to_string(ino) + " is marked free");
		if (!any)
			continue;
		if (!img.block_in_fs(d.inode_table) || d.inode_table + g.itb_per_group > g.blocks_count) {
			fault("gd-location", "group " + std::to_string(grp) + ": inode table outside the file system");
			continue;
		}
		table.assign((size_t)g.itb_per_group * bs, 0);
		if (!dev.read(d.inode_table * bs, table.data(), table.size())) {
			fault("gd-location", "group " + std::to_string(grp) + ": cannot read the inode table");
			continue;
		}
		// The second bound stops at the end of the table buffer if it holds fewer inodes than the
		// group.
		for (uint32_t i = 0; i < g.inodes_per_group && i / g.inodes_per_block < g.itb_per_group; i++) {
			uint32_t ino = grp * g.inodes_per_group + i + 1;
			if (inodes[ino].in_use)
				check_inode(ino, table.data() + (size_t)i * g.inode_size);
		}
	}
	check_ea_inodes();
	check_ea_charges();
	for (const auto &[b, refs] : xattr_refs) {
		// Blocks that gave no count, or whose entries did not parse, were reported already.
		if (xattr_bad.count(b) || !xattr_refcount.count(b))
			continue;
		if (xattr_refcount[b] != refs)
			fault("xattr-refcount", "attribute block " + std::to_string(b) + " counts " +
							std::to_string(xattr_refcount[b]) + " owners, " + std::to_string(refs) +
							" found");
	}
}

} // namespace zid4img
