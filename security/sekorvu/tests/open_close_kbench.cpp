// Opening and closing a file on a private tmpfs, in guest instructions:
// with whatever modules the boot chose (hvk_open_close_tmpfs), and with
// the type-enforcement module enforcing the in-kernel test policy on a
// labelled file, its cache warm and emptied before each open. The boots
// of `make bench` set the first against the second's warm figure; a
// cache miss costs (cold - warm - flush) over the misses each open and
// close makes, which the cold case prints.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/kbench.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/xattr.h>
#include <uapi/korvu/fcntl.h>

#include "../../security_internal.h"
#include "../include/avc.h"
#include "../include/objsec.h"
#include "../include/security.h"
#include "../ss/services.h"
#include "reload_policies.h"

namespace {

const char kLabel[] = "system_u:object_r:public_t";

/* A private tmpfs with one file, closed again, or why there is none. */
struct bench_tmpfs {
	struct vfsmount *mnt = nullptr;

	const char *mount(bool labelled)
	{
		struct file_system_type *type = get_fs_type("tmpfs");
		if (!type)
			return "no tmpfs";
		mnt = kern_mount(type);
		put_filesystem(type);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return "tmpfs did not mount";
		}
		struct file *f = open(O_RDWR | O_CREAT);
		if (IS_ERR(f))
			return "the file was not made";
		int rc = 0;
		if (labelled)
			rc = vfs_setxattr(&nop_mnt_idmap, f->f_path.dentry, XATTR_NAME_SEKORVU, kLabel,
					  strlen(kLabel), 0);
		close(f);
		return rc ? "the file could not be labelled" : nullptr;
	}
	struct file *open(int flags)
	{
		struct path root = {mnt, mnt->mnt_root};
		return file_open_root(&root, "bench", flags, 0600);
	}
	/* The last reference goes at once, so each close is measured whole. */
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
			kern_unmount(mnt);
	}
};

/* The test policy loaded once in enforcing mode, or why it is not. */
const char *enforce_test_policy(void)
{
	if (!hvk_order_contains("sekorvu"))
		return "the type-enforcement module is not running";
	if (!sekorvu_initialized()) {
		struct sekorvu_load_state ls;
		mutex_lock(&sekorvu_state.policy_mutex);
		int rc = security_load_policy(const_cast<unsigned char *>(hooks), sizeof(hooks), &ls);
		if (!rc)
			sekorvu_policy_commit(&ls);
		mutex_unlock(&sekorvu_state.policy_mutex);
		if (rc)
			return "the test policy did not load";
	}
	WRITE_ONCE(sekorvu_state.enforcing, true);
	avc_ss_reset(avc_policy_seqno());
	return nullptr;
}

/* Back to permissive, so that the cases after these run as before. */
void relax(void)
{
	WRITE_ONCE(sekorvu_state.enforcing, false);
	avc_ss_reset(avc_policy_seqno());
}

/* Enforcing, with fs holding a labelled file opened once: the cache warm. */
const char *enforce_on_labelled_file(bench_tmpfs &fs)
{
	const char *why = enforce_test_policy();
	if (why)
		return why;
	why = fs.mount(true);
	if (!why && !fs.open_close())
		why = "the labelled file did not open";
	if (why)
		relax();
	return why;
}

unsigned int avc_misses(void)
{
	struct avc_cache_stats sum;
	avc_sum_cache_stats(&sum);
	return sum.misses;
}

} // namespace

KBENCH(hvk_open_close_tmpfs, 1024)
{
	bench_tmpfs fs;
	const char *why = fs.mount(false);
	if (why)
		KBENCH_SKIP(b, why);
	if (!fs.open_close())
		KBENCH_SKIP(b, "the file did not open");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		fs.open_close();
	kbench_stop(b);
}

KBENCH(hvk_open_close_sekorvu_warm, 1024)
{
	bench_tmpfs fs;
	const char *why = enforce_on_labelled_file(fs);
	if (why)
		KBENCH_SKIP(b, why);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		fs.open_close();
	kbench_stop(b);
	relax();
}

/* Emptying the cache alone, to take out of the cold figure. */
KBENCH(hvk_open_close_sekorvu_avc_flush, 256)
{
	const char *why = enforce_test_policy();
	if (why)
		KBENCH_SKIP(b, why);
	u32 seqno = avc_policy_seqno();
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		avc_ss_reset(seqno);
	kbench_stop(b);
	relax();
}

KBENCH(hvk_open_close_sekorvu_cold, 256)
{
	bench_tmpfs fs;
	const char *why = enforce_on_labelled_file(fs);
	if (why)
		KBENCH_SKIP(b, why);
	u32 seqno = avc_policy_seqno();
	unsigned int misses = avc_misses();
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		avc_ss_reset(seqno);
		fs.open_close();
	}
	kbench_stop(b);
	misses = avc_misses() - misses;
	pr_info("sekorvu: %u cache misses per cold open and close\n", misses / (unsigned int)b->ops);
	relax();
}
