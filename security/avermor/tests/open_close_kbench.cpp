// Opening and closing a file on a private tmpfs, in guest instructions,
// with the path-profile module running: by an unconfined task and by one
// confined by a profile of twenty file rules. The boot of `make bench`
// that runs them appends "avermor=1 security=avermor".
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/kbench.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <uapi/korvu/fcntl.h>

#include "../../security_internal.h"
#include "../include/cred.h"
#include "../include/policy.h"
#include "avermor_bench_policies.h"

namespace {

struct bench_tmpfs {
	struct vfsmount *mnt = nullptr;

	const char *mount()
	{
		struct file_system_type *type = get_fs_type("tmpfs");
		if (!type)
			return "no tmpfs";
		/* A mount as user space makes it: the kernel's internal tmpfs
		 * is not mediated by path. */
		mnt = vfs_kern_mount(type, 0, "tmpfs", nullptr);
		put_filesystem(type);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return "tmpfs did not mount";
		}
		struct file *f = open(O_RDWR | O_CREAT);
		if (IS_ERR(f))
			return "the file was not made";
		close(f);
		return nullptr;
	}
	struct file *open(int flags)
	{
		struct path root = {mnt, mnt->mnt_root};
		return file_open_root(&root, "bench", flags, 0600);
	}
	static void close(struct file *f)
	{
		filp_close(f, nullptr);
		flush_delayed_fput();
	}
	bool open_close()
	{
		struct file *f = open(O_RDONLY);
		if (IS_ERR(f))
			return false;
		close(f);
		return true;
	}
	~bench_tmpfs()
	{
		if (mnt)
			mntput(mnt);
	}
};

/* Credentials confined by the benchmark's profile, loaded once. */
const struct cred *confined_cred(const char **why)
{
	struct aa_profile *profile = aa_lookup_profile(root_ns, "/bench/confined");
	if (!profile || profile == root_ns->unconfined) {
		aa_put_profile(profile);
		struct aa_loaddata *data = aa_loaddata_alloc(sizeof(bench20));
		if (IS_ERR(data)) {
			*why = "no memory for the profile";
			return nullptr;
		}
		memcpy(data->data, bench20, sizeof(bench20));
		ssize_t r = aa_replace_profiles(root_ns, &root_ns->unconfined->label, AA_MAY_REPLACE_POLICY, data);
		aa_put_profile_loaddata(data);
		if (r < 0) {
			*why = "the profile did not load";
			return nullptr;
		}
		profile = aa_lookup_profile(root_ns, "/bench/confined");
	}
	struct cred *cred = prepare_creds();
	if (!cred) {
		aa_put_profile(profile);
		*why = "no credentials";
		return nullptr;
	}
	aa_put_label(cred_label(cred));
	set_cred_label(cred, &profile->label);
	return cred;
}

} // namespace

KBENCH(hvk_open_close_avermor_unconfined, 1024)
{
	if (!hvk_order_contains("avermor"))
		KBENCH_SKIP(b, "the path-profile module is not running");
	bench_tmpfs fs;
	const char *why = fs.mount();
	if (why)
		KBENCH_SKIP(b, why);
	if (!fs.open_close())
		KBENCH_SKIP(b, "the file did not open");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		fs.open_close();
	kbench_stop(b);
}

KBENCH(hvk_open_close_avermor_confined, 1024)
{
	if (!hvk_order_contains("avermor"))
		KBENCH_SKIP(b, "the path-profile module is not running");
	bench_tmpfs fs;
	const char *why = fs.mount();
	if (why)
		KBENCH_SKIP(b, why);
	const struct cred *cred = confined_cred(&why);
	if (!cred)
		KBENCH_SKIP(b, why);
	const struct cred *old = override_creds(cred);
	bool ok = fs.open_close();
	if (ok) {
		kbench_start(b);
		for (unsigned long i = 0; i < b->ops; i++)
			fs.open_close();
		kbench_stop(b);
	}
	revert_creds(old);
	put_cred(cred);
	if (!ok)
		KBENCH_SKIP(b, "the confined open was refused");
}
