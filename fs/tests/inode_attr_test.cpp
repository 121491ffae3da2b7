/* Time-stamp truncation, link and space accounting, stacked attribute
 * copies and id-mapped ownership, on records built on the stack. */
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

namespace {

// Each AttrTest case starts from a zeroed super block and inode that SetUp joins through i_sb, so
// a helper given just the inode reaches the granularity, time bounds and remove count in sb. The
// cases set fields directly, call a helper and compare the stored results. The Idmap cases do
// without the fixture: they build zeroed namespaces by hand, make a mapping from them, and release
// both.
struct AttrTest : testing::Test {
	struct super_block sb {};
	struct inode inode {};

	void SetUp() override
	{
		sb.s_time_gran = 1;
		sb.s_time_min = -(1LL << 31);
		sb.s_time_max = (1LL << 31) - 1;
		sb.s_user_ns = &init_user_ns;
		inode.i_sb = &sb;
		spin_lock_init(&inode.i_lock);
		// Stored directly rather than through set_nlink, so the remove count is still zero when a
		// case starts.
		inode.i_nlink = 1;
	}
};

TEST_F(AttrTest, TimestampTruncation)
{
	// The nanoseconds are rounded down to a multiple of gran: with gran 100, 123456789 loses 89
	// and becomes 123456700. A second equal to the upper bound also loses its nanoseconds, as the
	// row with 5 ns there shows.
	struct row {
		unsigned int gran;
		struct timespec64 in, out;
	} rows[] = {
		{1, {1000, 123456789}, {1000, 123456789}},
		{1000000000, {1000, 123456789}, {1000, 0}},
		{100, {1000, 123456789}, {1000, 123456700}},
		{1000, {1000, 999}, {1000, 0}},
		/* Out of range: the bound, without nanoseconds. */
		{1, {1LL << 40, 5}, {(1LL << 31) - 1, 0}},
		{1, {(1LL << 31) - 1, 5}, {(1LL << 31) - 1, 0}},
		{1, {-(1LL << 40), 5}, {-(1LL << 31), 0}},
	};
	for (const row &r : rows) {
		sb.s_time_gran = r.gran;
		struct timespec64 got = timestamp_truncate(r.in, &inode);
		EXPECT_EQ(got.tv_sec, r.out.tv_sec) << "gran " << r.gran;
		EXPECT_EQ(got.tv_nsec, r.out.tv_nsec) << "gran " << r.gran;
	}
}

TEST_F(AttrTest, LinkCountsKeepTheRemoveCount)
{
	drop_nlink(&inode);
	EXPECT_EQ(inode.i_nlink, 0u);
	EXPECT_EQ(atomic_long_read(&sb.s_remove_count), 1);
	/* Already zero: not counted twice. */
	clear_nlink(&inode);
	EXPECT_EQ(atomic_long_read(&sb.s_remove_count), 1);
	/* Brought back from zero. */
	set_nlink(&inode, 3);
	EXPECT_EQ(atomic_long_read(&sb.s_remove_count), 0);
	set_nlink(&inode, 0);
	EXPECT_EQ(atomic_long_read(&sb.s_remove_count), 1);
	// The link count is zero at this point; the inode is marked I_LINKABLE before inc_nlink raises
	// it, and that raise takes the inode off the remove count again.
	inode.i_state = I_LINKABLE;
	inc_nlink(&inode);
	EXPECT_EQ(inode.i_nlink, 1u);
	EXPECT_EQ(atomic_long_read(&sb.s_remove_count), 0);
}

TEST_F(AttrTest, SpaceIsBlocksPlusRemainder)
{
	// Usage is kept as 512-byte blocks plus a remainder below 512: 511 + 511 = 1022 carries into 1
	// block and 510 bytes. Taking away 513, one block and one byte, leaves 0 blocks and 509 bytes.
	inode_add_bytes(&inode, 511);
	inode_add_bytes(&inode, 511);
	EXPECT_EQ(inode.i_blocks, 1);
	EXPECT_EQ(inode.i_bytes, 510);
	EXPECT_EQ(inode_get_bytes(&inode), 1022);
	inode_sub_bytes(&inode, 513);
	EXPECT_EQ(inode_get_bytes(&inode), 509);
	EXPECT_EQ(inode.i_blocks, 0);
	inode_set_bytes(&inode, 4096 + 7);
	EXPECT_EQ(inode.i_blocks, 8);
	EXPECT_EQ(inode.i_bytes, 7);
}

TEST_F(AttrTest, StackedCopyTakesAttributesButNotSize)
{
	struct inode lower {};
	lower.i_sb = &sb;
	lower.i_mode = S_IFREG | 0640;
	lower.i_uid = KUIDT_INIT(12);
	lower.i_gid = KGIDT_INIT(34);
	lower.i_nlink = 5;
	lower.i_size = 9999;
	lower.i_blocks = 20;
	inode_set_mtime_to_ts(&lower, {1234, 5678});
	// Differs from the lower inode's 9999, so the check after the attribute copy can tell an
	// untouched size from a copied one.
	inode.i_size = 42;

	fsstack_copy_attr_all(&inode, &lower);
	EXPECT_EQ(inode.i_mode, lower.i_mode);
	EXPECT_EQ(__kuid_val(inode.i_uid), 12u);
	EXPECT_EQ(__kgid_val(inode.i_gid), 34u);
	EXPECT_EQ(inode.i_nlink, 5u);
	EXPECT_EQ(inode.i_mtime_sec, 1234);
	EXPECT_EQ(inode.i_mtime_nsec, 5678u);
	EXPECT_EQ(inode.i_size, 42);

	// Size and block count travel together in this separate call.
	fsstack_copy_inode_size(&inode, &lower);
	EXPECT_EQ(inode.i_size, 9999);
	EXPECT_EQ(inode.i_blocks, 20);
}

/* A namespace-shaped record holding just the maps a mapping copies. */
struct user_namespace *ns_with_extents(int n)
{
	// Zeroed memory means that n = 0 leaves both maps empty. The result must go to free_ns, and n
	// may not exceed the 8 entries of ext.
	auto *ns = static_cast<struct user_namespace *>(calloc(1, sizeof(struct user_namespace)));
	struct uid_gid_extent ext[8];
	for (int i = 0; i < n; i++)
		ext[i] = {(u32)(i * 1000), (u32)(100000 + i * 1000), 1000};
	for (struct uid_gid_map *m : {&ns->uid_map, &ns->gid_map}) {
		// Small maps hold their extents inline; larger ones point to two allocated arrays. Both
		// arrays can have the same order here because the ids rise together on either side: extent
		// 2 maps 2000..2999 to 102000..102999.
		if (n <= UID_GID_MAP_MAX_BASE_EXTENTS) {
			memcpy(m->extent, ext, n * sizeof(ext[0]));
		} else {
			m->forward = static_cast<struct uid_gid_extent *>(kmemdup(ext, n * sizeof(ext[0]), GFP_KERNEL));
			m->reverse = static_cast<struct uid_gid_extent *>(kmemdup(ext, n * sizeof(ext[0]), GFP_KERNEL));
		}
		m->nr_extents = n;
	}
	return ns;
}

void free_ns(struct user_namespace *ns)
{
	// The pointers are set only above the inline limit, so the count decides whether there is
	// anything to kfree. Checking uid_map is enough, as both maps were given the same n.
	if (ns->uid_map.nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (struct uid_gid_map *m : {&ns->uid_map, &ns->gid_map}) {
			kfree(m->forward);
			kfree(m->reverse);
		}
	}
	free(ns);
}

TEST(Idmap, SingleExtentMapsOwnersThroughTheMount)
{
	auto *ns = static_cast<struct user_namespace *>(calloc(1, sizeof(struct user_namespace)));
	// Ids 0..65535 map to 100000..165535, so 70000 has no image going up, and 5 has none coming
	// back.
	ns->uid_map.extent[0] = {0, 100000, 65536};
	ns->uid_map.nr_extents = 1;
	ns->gid_map = ns->uid_map;

	struct mnt_idmap *idmap = alloc_mnt_idmap(ns);
	ASSERT_FALSE(IS_ERR(idmap));
	EXPECT_EQ(__vfsuid_val(make_vfsuid(idmap, &init_user_ns, KUIDT_INIT(0))), 100000u);
	EXPECT_FALSE(vfsuid_valid(make_vfsuid(idmap, &init_user_ns, KUIDT_INIT(70000))));
	EXPECT_EQ(__kuid_val(from_vfsuid(idmap, &init_user_ns, vfsuid_t{100005})), 5u);
	EXPECT_EQ(__kgid_val(from_vfsgid(idmap, &init_user_ns, vfsgid_t{100007})), 7u);
	EXPECT_FALSE(uid_valid(from_vfsuid(idmap, &init_user_ns, vfsuid_t{5})));
	EXPECT_EQ(mnt_idmap_get(idmap), idmap);
	// Two puts: one for the reference from alloc_mnt_idmap, one for the mnt_idmap_get just above.
	mnt_idmap_put(idmap);
	mnt_idmap_put(idmap);
	free(ns);
}

TEST(Idmap, StaticMappings)
{
	for (u32 id : {0u, 5u, 70000u}) {
		EXPECT_EQ(__vfsuid_val(make_vfsuid(&nop_mnt_idmap, &init_user_ns, KUIDT_INIT(id))), id);
		EXPECT_EQ(__kgid_val(from_vfsgid(&nop_mnt_idmap, &init_user_ns, vfsgid_t{id})), id);
		EXPECT_FALSE(vfsuid_valid(make_vfsuid(&invalid_mnt_idmap, &init_user_ns, KUIDT_INIT(id))));
	}
	/* Never counted or freed. */
	int before = refcount_read(&nop_mnt_idmap.count);
	mnt_idmap_put(mnt_idmap_get(&nop_mnt_idmap));
	mnt_idmap_put(&invalid_mnt_idmap);
	EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), before);
}

TEST(Idmap, EmptyMapIsRefusedAndLargeMapsAreCopied)
{
	struct user_namespace *empty = ns_with_extents(0);
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(empty)), -EINVAL);
	free_ns(empty);

	// Six extents exceed the inline limit, so the mapping needs arrays of its own; distinct
	// pointers let the mapping and the namespace each free theirs.
	struct user_namespace *six = ns_with_extents(6);
	struct mnt_idmap *idmap = alloc_mnt_idmap(six);
	ASSERT_FALSE(IS_ERR(idmap));
	EXPECT_EQ(idmap->uid_map.nr_extents, 6u);
	EXPECT_NE(idmap->uid_map.forward, six->uid_map.forward);
	EXPECT_EQ(memcmp(idmap->uid_map.forward, six->uid_map.forward, 6 * sizeof(struct uid_gid_extent)), 0);
	EXPECT_EQ(memcmp(idmap->gid_map.reverse, six->gid_map.reverse, 6 * sizeof(struct uid_gid_extent)), 0);
	mnt_idmap_put(idmap);
	free_ns(six);
}

} // namespace
