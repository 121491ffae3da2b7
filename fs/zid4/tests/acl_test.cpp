// Access-control lists over a writable image: set and read back through
// the stored form with the mode bits folded in, lists the mode expresses
// stored as mode alone, malformed stored lists refused, and a directory's
// default list inherited by a new file and a new directory; the image ends
// checked by the tool, which decodes every stored list.
#include <string>
#include <vector>

#include "xattr_fixture.h"

#include <korvu/mnt_idmapping.h>
#include <korvu/user_namespace.h>

namespace zid4_acl_test {

using xattr_fixture::XattrImage;

struct Ent {
	short tag;
	unsigned short perm;
	u32 id;
};

static struct posix_acl *make_acl(const std::vector<Ent> &ents)
{
	struct posix_acl *acl = posix_acl_alloc((unsigned int)ents.size(), GFP_KERNEL);
	for (size_t i = 0; i < ents.size(); i++) {
		acl->a_entries[i].e_tag = ents[i].tag;
		acl->a_entries[i].e_perm = ents[i].perm;
		if (ents[i].tag == ACL_USER)
			acl->a_entries[i].e_uid = make_kuid(&init_user_ns, ents[i].id);
		else if (ents[i].tag == ACL_GROUP)
			acl->a_entries[i].e_gid = make_kgid(&init_user_ns, ents[i].id);
	}
	return acl;
}

static std::vector<Ent> entries(struct posix_acl *acl)
{
	std::vector<Ent> out;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry &e = acl->a_entries[i];
		u32 id = 0;
		if (e.e_tag == ACL_USER)
			id = from_kuid(&init_user_ns, e.e_uid);
		else if (e.e_tag == ACL_GROUP)
			id = from_kgid(&init_user_ns, e.e_gid);
		out.push_back({e.e_tag, e.e_perm, id});
	}
	return out;
}

static bool operator==(const Ent &a, const Ent &b) { return a.tag == b.tag && a.perm == b.perm && a.id == b.id; }

class Acl : public XattrImage {
protected:
	// The list as stored, read past the cache.
	std::vector<Ent> stored(struct inode *inode, int type, int *err = nullptr)
	{
		forget_cached_acl(inode, type);
		struct posix_acl *acl = zid4_get_acl(inode, type, false);
		if (err)
			*err = IS_ERR(acl) ? (int)PTR_ERR(acl) : 0;
		if (IS_ERR_OR_NULL(acl))
			return {};
		std::vector<Ent> out = entries(acl);
		posix_acl_release(acl);
		return out;
	}
	int set_acl(struct inode *inode, int type, const std::vector<Ent> &ents)
	{
		struct posix_acl *acl = ents.empty() ? nullptr : make_acl(ents);
		int err = zid4_set_acl(&nop_mnt_idmap, dentry_of(inode), acl, type);
		posix_acl_release(acl);
		return err;
	}
	int stored_size(struct inode *inode, int index)
	{
		return zid4_xattr_get(inode, index, "", nullptr, 0);
	}
};

TEST_F(Acl, SetAndReadBackWithTheModeUpdated)
{
	load("-b 1024");
	struct inode *f = file(0);
	f->i_mode = S_IFREG | 0644;
	// Owner, one named user, owning group, mask and other: 28 bytes.
	std::vector<Ent> five = {
		{ACL_USER_OBJ, 6, 0}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, 0}, {ACL_MASK, 6, 0}, {ACL_OTHER, 0, 0}};
	ASSERT_EQ(set_acl(f, ACL_TYPE_ACCESS, five), 0);
	EXPECT_EQ(stored_size(f, ZID4_XATTR_INDEX_POSIX_ACL_ACCESS), 28);
	EXPECT_EQ(f->i_mode, S_IFREG | 0660) << "the group bits show the mask";
	EXPECT_EQ(stored(f, ACL_TYPE_ACCESS), five);
	check_image();

	// A list the mode bits express fully: only the mode changes, and the
	// stored list goes.
	std::vector<Ent> minimal = {{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 4, 0}};
	ASSERT_EQ(set_acl(f, ACL_TYPE_ACCESS, minimal), 0);
	EXPECT_EQ(f->i_mode, S_IFREG | 0754);
	EXPECT_EQ(stored_size(f, ZID4_XATTR_INDEX_POSIX_ACL_ACCESS), -ENODATA);
	int err = 1;
	EXPECT_TRUE(stored(f, ACL_TYPE_ACCESS, &err).empty());
	EXPECT_EQ(err, 0);

	// Default lists belong to directories.
	EXPECT_EQ(set_acl(f, ACL_TYPE_DEFAULT, {}), 0);
	EXPECT_EQ(set_acl(f, ACL_TYPE_DEFAULT, five), -EACCES);
	check_image();
}

// Stored values that are not lists: the header alone is no list, other
// sizes and versions are refused.
TEST_F(Acl, MalformedStoredListsAreRefused)
{
	load("-b 1024");
	struct inode *f = file(0);
	struct Case {
		const char *what;
		std::vector<u8> value;
		int err;
		size_t count;
	} cases[] = {
		{"three short entries", {1, 0, 0, 0, 1, 0, 6, 0, 4, 0, 4, 0, 0x20, 0, 4, 0}, 0, 3},
		{"header only", {1, 0, 0, 0}, 0, 0},
		{"six bytes", {1, 0, 0, 0, 1, 0}, -EINVAL, 0},
		{"version 2", {2, 0, 0, 0, 1, 0, 6, 0, 4, 0, 4, 0, 0x20, 0, 4, 0}, -EINVAL, 0},
		{"an unknown tag", {1, 0, 0, 0, 0x40, 0, 6, 0, 4, 0, 4, 0, 0x20, 0, 4, 0}, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(zid4_xattr_set(f, ZID4_XATTR_INDEX_POSIX_ACL_ACCESS, "", c.value.data(), c.value.size(), 0), 0);
		int err = 1;
		EXPECT_EQ(stored(f, ACL_TYPE_ACCESS, &err).size(), c.count);
		EXPECT_EQ(err, c.err);
	}
}

// A directory's default list becomes a new file's access list (masked by
// the creation mode) and a new directory's default and access lists.
TEST_F(Acl, DefaultListInheritedByNewInodes)
{
	load("-b 1024");
	struct inode *dir = directory();
	ASSERT_NE(dir, nullptr);
	std::vector<Ent> def = {
		{ACL_USER_OBJ, 7, 0}, {ACL_USER, 5, 1000}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 5, 0}, {ACL_OTHER, 0, 0}};
	ASSERT_EQ(set_acl(dir, ACL_TYPE_DEFAULT, def), 0);
	EXPECT_EQ(stored(dir, ACL_TYPE_DEFAULT), def);

	// A file created with mode 0666 inside it.
	struct inode *f = file(1);
	f->i_mode = S_IFREG | 0666;
	f->i_acl = f->i_default_acl = ACL_NOT_CACHED;
	handle_t *handle = __zid4_journal_start_sb(f, m.sb, __LINE__, ZID4_HT_XATTR, 20, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	ASSERT_EQ(zid4_init_acl(handle, f, dir), 0);
	ASSERT_EQ(zid4_init_security(handle, f, dir, nullptr), 0) << "no module labels it";
	__zid4_journal_stop(__func__, __LINE__, handle);
	EXPECT_EQ(f->i_mode, S_IFREG | 0640);
	std::vector<Ent> file_acl = {
		{ACL_USER_OBJ, 6, 0}, {ACL_USER, 5, 1000}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}};
	EXPECT_EQ(stored(f, ACL_TYPE_ACCESS), file_acl);
	EXPECT_EQ(stored_size(f, ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT), -ENODATA) << "files get no default list";

	// The directory itself stands in for a new subdirectory of a second
	// one: its default list is copied, its access list derived.
	struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(root));
	dentry_of(root);
	ASSERT_EQ(set_acl(root, ACL_TYPE_DEFAULT, def), 0);
	ASSERT_EQ(set_acl(dir, ACL_TYPE_DEFAULT, {}), 0);
	dir->i_mode = S_IFDIR | 0777;
	dir->i_acl = dir->i_default_acl = ACL_NOT_CACHED;
	handle = __zid4_journal_start_sb(dir, m.sb, __LINE__, ZID4_HT_XATTR, 20, 0, 0);
	ASSERT_EQ(zid4_init_acl(handle, dir, root), 0);
	__zid4_journal_stop(__func__, __LINE__, handle);
	EXPECT_EQ(dir->i_mode, S_IFDIR | 0750);
	EXPECT_EQ(stored(dir, ACL_TYPE_DEFAULT), def);
	EXPECT_EQ(stored(dir, ACL_TYPE_ACCESS), def);
	check_image();
}

} // namespace zid4_acl_test
