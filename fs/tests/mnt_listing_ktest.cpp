// The helpers of the mount listing calls over real namespaces: stepping
// through the namespaces by ID, and the root a listing of another
// namespace is seen from.
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/mnt_namespace.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>

#include "../mount.h"

KTEST(mnt_listing, namespaces_in_id_order_and_their_roots)
{
	int err = init_mkdir("/kt_ml", 0755);
	KTEST_ASSERT(t, err == 0 || err == -EEXIST);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_ml", "ramfs", 0, nullptr), 0);

	struct mnt_namespace *old_ns = current->nsproxy->mnt_ns;
	struct fs_struct *new_fs = copy_fs_struct(current->fs);
	KTEST_ASSERT(t, new_fs != nullptr);
	struct nsproxy *nsp = nullptr;
	KTEST_ASSERT_EQ(t, unshare_nsproxy_namespaces(CL_NEW_MNT_NS, &nsp, nullptr, new_fs), 0);
	struct mnt_namespace *new_ns = nsp->mnt_ns;
	KTEST_EXPECT_LT(t, old_ns->seq, new_ns->seq);

	/* Forward from the old one reaches the new one, each step to a
	 * higher ID, each result holding an active reference. */
	struct mnt_namespace *cur = old_ns, *next;
	bool reached = false;
	refcount_inc(&cur->ns.count);
	while (!IS_ERR(next = __lookup_next_mnt_ns(cur, false))) {
		KTEST_EXPECT_LT(t, cur->seq, next->seq);
		put_mnt_ns(cur);
		cur = next;
		if (cur == new_ns) {
			reached = true;
			break;
		}
	}
	put_mnt_ns(cur);
	KTEST_EXPECT(t, reached);
	/* And backward from the new one to the old one. */
	cur = new_ns;
	reached = false;
	refcount_inc(&cur->ns.count);
	while (!IS_ERR(next = __lookup_next_mnt_ns(cur, true))) {
		KTEST_EXPECT_LT(t, next->seq, cur->seq);
		put_mnt_ns(cur);
		cur = next;
		if (cur == old_ns) {
			reached = true;
			break;
		}
	}
	put_mnt_ns(cur);
	KTEST_EXPECT(t, reached);

	/* A namespace found by ID carries a passive reference. */
	struct mnt_namespace *found = lookup_mnt_ns(new_ns->seq);
	KTEST_EXPECT_EQ(t, found, new_ns);
	mnt_ns_release(found);
	KTEST_EXPECT(t, lookup_mnt_ns(0) == nullptr);

	/* The task's own namespace is seen from its root; another one from
	 * the first mount on its root mount. */
	struct path root, own;
	get_fs_root(current->fs, &own);
	down_read(&namespace_sem);
	KTEST_EXPECT_EQ(t, grab_requested_root(old_ns, &root), 0);
	up_read(&namespace_sem);
	KTEST_EXPECT(t, path_equal(&root, &own));
	path_put(&root);
	path_put(&own);
	down_read(&namespace_sem);
	err = grab_requested_root(new_ns, &root);
	up_read(&namespace_sem);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		struct mount *m = real_mount(root.mnt);

		KTEST_EXPECT_EQ(t, m->mnt_ns, new_ns);
		KTEST_EXPECT_EQ(t, m->mnt_parent, new_ns->root);
		KTEST_EXPECT_EQ(t, root.dentry, root.mnt->mnt_root);
		path_put(&root);
	}

	put_nsproxy(nsp);
	free_fs_struct(new_fs);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ml", 0), 0);
}
