// Attribute values larger than a block, stored in attribute inodes of
// their own over a writable image with the ea_inode feature: one inode per
// distinct value, shared and counted by the entries naming it, freed when
// the last goes, and refused when its data no longer matches its hash;
// and ACLs a new file inherits through the real create path. The tool's
// check counts every attribute inode's references.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "writable_tree.h"

#include <host/log_capture.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/posix_acl.h>

#include "../xattr.h"

namespace zid4_xattr_inode_test {

class EaInode : public writable_tree::Namespace, public ::testing::WithParamInterface<int> {
protected:
	void load_attrs(const std::string &opts, bool ea_inodes = false)
	{
		static const bool entries = mbcache_init() == 0;
		ASSERT_TRUE(entries);
		load(opts);
		/* The tool makes no image with attribute inodes: the feature is
		 * turned on here and reaches the disk with the superblock. */
		if (ea_inodes)
			m.sbi->s_es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_EA_INODE);
		m.sbi->s_mount_opt |= ZID4_MOUNT_XATTR_USER | ZID4_MOUNT_POSIX_ACL;
		m.sb->s_flags |= SB_POSIXACL;
		m.sbi->s_ea_block_cache = zid4_xattr_create_cache();
		if (ZID4_HAS_INCOMPAT(m.sbi->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE))
			m.sbi->s_ea_inode_cache = zid4_xattr_create_cache();
	}
	void TearDown() override
	{
		zid4_xattr_destroy_caches(m.sbi);
		Namespace::TearDown();
		/* The unused dentries go too, with the inodes they hold, so that
		 * nothing of this image is left for the next one. */
		shrink_dcache_sb(m.sb);
	}

	// The attribute inode the first in-inode entry names, or 0.
	unsigned long in_inode_ea_ino(struct inode *inode)
	{
		struct zid4_iloc iloc;
		EXPECT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
		struct zid4_xattr_ibody_header *header = IHDR(inode, zid4_raw_inode(&iloc));
		unsigned long ino = header->h_magic == cpu_to_le32(ZID4_XATTR_MAGIC)
					    ? le32_to_cpu(IFIRST(header)->e_value_inum)
					    : 0;
		brelse(iloc.bh);
		return ino;
	}
	// An attribute inode's reference count, from its in-memory fields.
	u64 refs(unsigned long ino)
	{
		struct inode *ea = __zid4_iget(m.sb, ino, ZID4_IGET_EA_INODE, __func__, __LINE__);
		EXPECT_FALSE(IS_ERR(ea));
		if (IS_ERR(ea))
			return ~0ull;
		u64 r = ((u64)(u32)inode_get_ctime(ea).tv_sec << 32) | (u32)atomic64_read(&ea->i_version);
		EXPECT_EQ(ea->i_nlink, r ? 1u : 0u);
		EXPECT_EQ(ea->i_size, (loff_t)value.size());
		iput(ea);
		return r;
	}
	bool inode_in_use(unsigned long ino)
	{
		zid4_group_t g = (zid4_group_t)((ino - 1) / m.sbi->s_inodes_per_group);
		unsigned bit = (unsigned)((ino - 1) % m.sbi->s_inodes_per_group);
		struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, g);
		EXPECT_FALSE(IS_ERR(bh));
		bool used = (bh->b_data[bit >> 3] >> (bit & 7)) & 1;
		brelse(bh);
		return used;
	}
	std::string get(struct inode *inode)
	{
		std::string v(value.size(), '\0');
		int got = zid4_xattr_get(inode, ZID4_XATTR_INDEX_USER, "big", v.data(), v.size());
		if (got < 0)
			return "E" + std::to_string(-got);
		v.resize((size_t)got);
		return v;
	}

	std::string value;
};

// Two owners of one large value share its attribute inode; removing the
// entries counts it down to its release.
TEST_P(EaInode, LargeValuesLiveInSharedAttributeInodes)
{
	int bs = GetParam();
	load_attrs(" -b " + std::to_string(bs), true);
	value.resize(2 * (size_t)bs + 100);
	for (size_t i = 0; i < value.size(); i++)
		value[i] = (char)(i * 7 + i / 251);
	struct dentry *a, *b;
	ASSERT_EQ(create(root, "a", &a), 0);
	ASSERT_EQ(create(root, "b", &b), 0);
	struct inode *ia = d_inode(a), *ib = d_inode(b);
	ASSERT_EQ(zid4_xattr_set(ia, ZID4_XATTR_INDEX_USER, "big", value.data(), value.size(), 0), 0);
	unsigned long ea = in_inode_ea_ino(ia);
	ASSERT_NE(ea, 0u) << "the entry stays in the inode, its value goes to an attribute inode";
	EXPECT_EQ(ZID4_I(ia)->i_file_acl, 0u);
	EXPECT_EQ(refs(ea), 1u);
	EXPECT_EQ(get(ia), value);

	// Under the owner's inode lock, as the VFS calls it.
	inode_lock(ib);
	ASSERT_EQ(zid4_xattr_set(ib, ZID4_XATTR_INDEX_USER, "big", value.data(), value.size(), 0), 0);
	inode_unlock(ib);
	EXPECT_EQ(in_inode_ea_ino(ib), ea) << "the same value is found by its hash";
	EXPECT_EQ(refs(ea), 2u);
	EXPECT_EQ(get(ib), value);
	written("shared");
	{
		// The tool counts the references: one count too low is found.
		std::vector<u8> disk = m.disk.contents();
		u8 *slot = disk.data() + m.slot(ea);
		put_unaligned_le32(1, slot + offsetof(struct zid4_inode, osd1.korvu1.l_i_version));
		mounted::reseal(slot, m.sbi->s_inode_size, m.sbi->s_csum_seed, (u32)ea);
		std::string path = scratch.dir + "/miscounted";
		writable_tree::write_file(path, disk);
		std::string out = writable_tree::run_tool("check " + path, 1);
		EXPECT_NE(out.find("ea-inode-refcount: attribute inode " + std::to_string(ea) + " counts 1 references, 2 found"),
			  std::string::npos)
			<< out;
	}

	// Data that no longer matches the stored hash is refused.
	struct inode *ea_inode = __zid4_iget(m.sb, ea, ZID4_IGET_EA_INODE, __func__, __LINE__);
	ASSERT_FALSE(IS_ERR(ea_inode));
	struct buffer_head *bh = zid4_bread(nullptr, ea_inode, 1, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(bh));
	bh->b_data[3] ^= 0x40;
	{
		LogCapture log;
		EXPECT_EQ(get(ia), "E" + std::to_string(EFSCORRUPTED));
		EXPECT_NE(log.text().find("EA inode hash validation failed"), std::string::npos) << log.text();
	}
	bh->b_data[3] ^= 0x40;
	sector_t data_block = bh->b_blocknr;
	brelse(bh);
	iput(ea_inode);
	EXPECT_EQ(get(ia), value);
	{
		// So does the tool, on the image.
		std::vector<u8> disk = m.disk.contents();
		disk[(size_t)data_block * m.sb->s_blocksize + 3] ^= 0x40;
		std::string path = scratch.dir + "/rehashed";
		writable_tree::write_file(path, disk);
		std::string out = writable_tree::run_tool("check " + path, 1);
		EXPECT_NE(out.find("ea-inode-hash: attribute inode " + std::to_string(ea)), std::string::npos) << out;
	}

	// A different value in place of one: a second attribute inode.
	std::string other = value;
	other[0] ^= 1;
	ASSERT_EQ(zid4_xattr_set(ia, ZID4_XATTR_INDEX_USER, "big", other.data(), other.size(), 0), 0);
	unsigned long ea2 = in_inode_ea_ino(ia);
	EXPECT_NE(ea2, ea);
	EXPECT_EQ(refs(ea), 1u);
	written("replaced");

	// No entry names it any more: unlinked, it goes with its last reference.
	ASSERT_EQ(zid4_xattr_set(ib, ZID4_XATTR_INDEX_USER, "big", nullptr, 0, 0), 0);
	EXPECT_FALSE(inode_in_use(ea));
	ASSERT_EQ(zid4_xattr_set(ia, ZID4_XATTR_INDEX_USER, "big", nullptr, 0, 0), 0);
	EXPECT_FALSE(inode_in_use(ea2));
	written("released");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, EaInode, ::testing::Values(1024, 4096));

class BlockEntries : public EaInode {
protected:
	// The attribute inode the block entry `name` names (0: stored in
	// place), or -1 without such an entry.
	long block_entry_ino(struct inode *inode, const char *name)
	{
		if (!ZID4_I(inode)->i_file_acl)
			return -1;
		struct buffer_head *bh = zid4_sb_bread(m.sb, ZID4_I(inode)->i_file_acl, 0);
		EXPECT_FALSE(IS_ERR(bh));
		if (IS_ERR(bh))
			return -1;
		struct zid4_xattr_entry *e = BFIRST(bh);
		long ino = -1;
		int err = xattr_find_entry(inode, &e, bh->b_data + bh->b_size, ZID4_XATTR_INDEX_USER, name, 1);
		if (!err)
			ino = le32_to_cpu(e->e_value_inum);
		brelse(bh);
		return ino;
	}
	// Under the owner's inode lock, as the VFS calls them.
	int set(struct inode *inode, const char *name, const std::string &v)
	{
		inode_lock(inode);
		int err = zid4_xattr_set(inode, ZID4_XATTR_INDEX_USER, name, v.data(), v.size(), 0);
		inode_unlock(inode);
		return err;
	}
	int remove(struct inode *inode, const char *name)
	{
		inode_lock(inode);
		int err = zid4_xattr_set(inode, ZID4_XATTR_INDEX_USER, name, nullptr, 0, 0);
		inode_unlock(inode);
		return err;
	}
};

// With attribute inodes, a block keeps room for entries: a value that
// would push its values below 512 bytes of a 4 KiB block goes to an
// attribute inode instead, and one larger than the block minus 56 goes
// there at once. Blocks naming attribute inodes are shared and copied
// with their references counted.
TEST_F(BlockEntries, ValuesMoveToAttributeInodesToKeepRoomInTheBlock)
{
	load_attrs(" -b 4096 -I 128", true);
	value.assign(700, 'w');
	struct dentry *a, *b;
	ASSERT_EQ(create(root, "a", &a), 0);
	ASSERT_EQ(create(root, "b", &b), 0);
	struct inode *ia = d_inode(a), *ib = d_inode(b);
	const std::string v1(3000, 'q');
	ASSERT_EQ(set(ia, "v1", v1), 0);
	EXPECT_EQ(block_entry_ino(ia, "v1"), 0) << "3000 bytes leave 1096 in front";
	ASSERT_EQ(set(ia, "v2", value), 0);
	long x = block_entry_ino(ia, "v2");
	ASSERT_GT(x, 0) << "700 more would leave 396";
	EXPECT_EQ(refs((unsigned long)x), 1u);
	ASSERT_EQ(set(ia, "v3", std::string(4041, 'z')), 0);
	long y = block_entry_ino(ia, "v3");
	EXPECT_GT(y, 0) << "larger than the block minus 56";
	EXPECT_NE(y, x);
	ASSERT_EQ(remove(ia, "v3"), 0);
	EXPECT_FALSE(inode_in_use((unsigned long)y));

	// b ends with the same entries and shares a's block, which names the
	// attribute inode once.
	ASSERT_EQ(set(ib, "v1", v1), 0);
	ASSERT_EQ(set(ib, "v2", value), 0);
	EXPECT_EQ(ZID4_I(ib)->i_file_acl, ZID4_I(ia)->i_file_acl);
	EXPECT_EQ(block_entry_ino(ib, "v2"), x);
	EXPECT_EQ(refs((unsigned long)x), 1u);
	written("shared");

	// A change to b copies the block; the copy names nothing, the shared
	// block keeps its reference.
	ASSERT_EQ(remove(ib, "v2"), 0);
	EXPECT_NE(ZID4_I(ib)->i_file_acl, ZID4_I(ia)->i_file_acl);
	EXPECT_EQ(block_entry_ino(ib, "v2"), -1);
	EXPECT_EQ(refs((unsigned long)x), 1u);
	EXPECT_EQ(get(ia), "E" + std::to_string(ENODATA)) << "a's value is v2, not big";
	std::string back(value.size(), '\0');
	EXPECT_EQ(zid4_xattr_get(ia, ZID4_XATTR_INDEX_USER, "v2", back.data(), back.size()), (int)value.size());
	EXPECT_EQ(back, value);
	written("copied");

	// b's copy of a shared block, changed to match a's block, joins it:
	// the entry a's block holds already counts the attribute inode.
	struct dentry *c;
	ASSERT_EQ(create(root, "c", &c), 0);
	ASSERT_EQ(set(d_inode(c), "v1", v1), 0);
	EXPECT_EQ(ZID4_I(d_inode(c))->i_file_acl, ZID4_I(ib)->i_file_acl);
	ASSERT_EQ(set(ib, "v2", value), 0);
	EXPECT_EQ(ZID4_I(ib)->i_file_acl, ZID4_I(ia)->i_file_acl);
	EXPECT_EQ(refs((unsigned long)x), 1u);
	// The same large value again (not compared in place) comes back to
	// the very block it started from.
	zid4_fsblk_t joined = ZID4_I(ia)->i_file_acl;
	ASSERT_EQ(set(ia, "v2", value), 0);
	EXPECT_EQ(ZID4_I(ia)->i_file_acl, joined);
	EXPECT_EQ(refs((unsigned long)x), 1u);
	written("joined");

	// a's and b's shared block loses its entry in copies; the last drops
	// the reference.
	ASSERT_EQ(remove(ia, "v2"), 0);
	EXPECT_EQ(refs((unsigned long)x), 1u);
	ASSERT_EQ(remove(ib, "v2"), 0);
	EXPECT_FALSE(inode_in_use((unsigned long)x));
	written("released");
}

// An inode being deleted gives up its block and every attribute inode it
// names; the inodes are collected (the array grows past its first 15
// slots) and go when the array is freed after the handle.
TEST_F(BlockEntries, DeletionCollectsEveryAttributeInode)
{
	load_attrs(" -b 1024 -I 128", true);
	struct dentry *a;
	ASSERT_EQ(create(root, "a", &a), 0);
	struct inode *ia = d_inode(a);
	value.assign(1100, 'v');
	std::vector<unsigned long> eas;
	for (int i = 0; i < 20; i++) {
		char name[8];
		snprintf(name, sizeof(name), "v%02d", i);
		value[0] = (char)('A' + i);
		ASSERT_EQ(set(ia, name, value), 0) << i;
		long ino = block_entry_ino(ia, name);
		ASSERT_GT(ino, 0) << i;
		eas.push_back((unsigned long)ino);
	}
	zid4_fsblk_t blk = ZID4_I(ia)->i_file_acl;
	written("full");

	handle_t *handle = __zid4_journal_start_sb(ia, m.sb, __LINE__, ZID4_HT_XATTR, 40, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	struct zid4_xattr_inode_array *array = nullptr;
	EXPECT_EQ(zid4_xattr_delete_inode(handle, ia, &array, 0), 0);
	__zid4_journal_stop(__func__, __LINE__, handle);
	ASSERT_NE(array, nullptr);
	EXPECT_EQ(array->count, 20u);
	EXPECT_EQ(ZID4_I(ia)->i_file_acl, 0u);
	EXPECT_FALSE(m.block_in_use(blk));
	for (unsigned long ino : eas)
		EXPECT_TRUE(inode_in_use(ino)) << "held until the array goes";
	zid4_xattr_inode_array_free(array);
	for (unsigned long ino : eas)
		EXPECT_FALSE(inode_in_use(ino)) << ino;
	written("deleted");
}

// Random changes with attribute inodes on: values of every size on three
// inodes against a model, the tool counting every attribute inode's
// references at intervals, and every attribute inode gone at the end.
TEST_F(BlockEntries, RandomChangesMatchAModel)
{
	load_attrs(" -b 1024", true);
	struct inode *f[3];
	for (int i = 0; i < 3; i++) {
		struct dentry *d;
		ASSERT_EQ(create(root, "r" + std::to_string(i), &d), 0);
		f[i] = d_inode(d);
	}
	std::map<std::string, std::string> model[3];
	const char *names[] = {"a", "bb", "ccc", "dddd", "e"};
	const size_t sizes[] = {0, 10, 300, 900, 1000, 3000, 5000};
	unsigned seed = 777;
	auto rnd = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) % n;
	};
	auto listed = [&](struct inode *inode) {
		struct dentry *d = d_find_any_alias(inode);
		ssize_t n = zid4_listxattr(d, nullptr, 0);
		std::string buf(n > 0 ? (size_t)n : 0, '\0');
		EXPECT_EQ(zid4_listxattr(d, buf.data(), buf.size()), n);
		dput(d);
		std::vector<std::string> out;
		for (size_t at = 0; at < buf.size(); at += out.back().size() + 1)
			out.push_back(buf.c_str() + at);
		std::sort(out.begin(), out.end());
		return out;
	};
	for (int step = 0; step < 300; step++) {
		unsigned which = rnd(3);
		std::string name = names[rnd(5)];
		SCOPED_TRACE("step " + std::to_string(step) + " " + name + " on " + std::to_string(which));
		if (rnd(4) == 0) {
			EXPECT_EQ(remove(f[which], name.c_str()), 0);
			model[which].erase("user." + name);
		} else {
			std::string v(sizes[rnd(7)], (char)('a' + rnd(2)));
			int err = set(f[which], name.c_str(), v);
			if (err != -ENOSPC) {
				EXPECT_EQ(err, 0);
				if (!err)
					model[which]["user." + name] = v;
			}
		}
		for (int i = 0; i < 3; i++) {
			std::vector<std::string> want;
			for (auto &[k, v] : model[i]) {
				want.push_back(k);
				std::string back(v.size() + 1, '\0');
				int got = zid4_xattr_get(f[i], ZID4_XATTR_INDEX_USER, k.c_str() + 5, back.data(), back.size());
				EXPECT_EQ(got, (int)v.size()) << k << " on " << i;
				back.resize(got > 0 ? (size_t)got : 0);
				EXPECT_EQ(back, v) << k << " on " << i;
			}
			ASSERT_EQ(listed(f[i]), want) << "inode " << i;
		}
		if (step % 100 == 99)
			written("step" + std::to_string(step));
	}
	for (int i = 0; i < 3; i++)
		for (auto &[k, v] : model[i])
			EXPECT_EQ(remove(f[i], k.c_str() + 5), 0);
	written("emptied");
	std::vector<u8> disk = m.disk.contents();
	for (unsigned long ino : m.inodes_in_use(disk)) {
		struct zid4_inode raw;
		memcpy(&raw, disk.data() + m.slot(ino), sizeof(raw));
		EXPECT_FALSE(le32_to_cpu(raw.i_flags) & (1u << ZID4_INODE_EA_INODE)) << "attribute inode " << ino << " left";
	}
}

class NewInodes : public EaInode {};

// A directory's default ACL reaches a file and a directory made in it.
TEST_F(NewInodes, InheritTheDefaultAcl)
{
	load_attrs(" -b 1024");
	struct posix_acl *def = posix_acl_alloc(5, GFP_KERNEL);
	short tags[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER};
	unsigned short perms[] = {7, 7, 5, 5, 0};
	for (int i = 0; i < 5; i++) {
		def->a_entries[i].e_tag = tags[i];
		def->a_entries[i].e_perm = perms[i];
	}
	def->a_entries[1].e_uid = make_kuid(&init_user_ns, 1000);
	struct dentry *d;
	ASSERT_EQ(mkdir(root, "shared", &d), 0);
	ASSERT_EQ(zid4_set_acl(&nop_mnt_idmap, d, def, ACL_TYPE_DEFAULT), 0);
	posix_acl_release(def);

	struct dentry *f, *sub;
	ASSERT_EQ(create(d, "file", &f), 0);
	ASSERT_EQ(mkdir(d, "sub", &sub), 0);
	EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0640) << "0644 under the mask r-x";
	EXPECT_EQ(d_inode(sub)->i_mode, S_IFDIR | 0750);
	for (struct dentry *x : {f, sub}) {
		forget_all_cached_acls(d_inode(x));
		struct posix_acl *acl = zid4_get_acl(d_inode(x), ACL_TYPE_ACCESS, false);
		ASSERT_FALSE(IS_ERR_OR_NULL(acl));
		EXPECT_EQ(acl->a_count, 5u);
		EXPECT_EQ(from_kuid(&init_user_ns, acl->a_entries[1].e_uid), 1000u);
		posix_acl_release(acl);
		int dflt = zid4_xattr_get(d_inode(x), ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT, "", nullptr, 0);
		EXPECT_EQ(dflt, x == sub ? 4 + 16 + 8 : -ENODATA) << "only a directory passes it on";
	}
	written();
}

} // namespace zid4_xattr_inode_test
