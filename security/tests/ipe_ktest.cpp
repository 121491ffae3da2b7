// IPE at the hooks, with real files: a policy that lets only the initial
// RAM file system's code run refuses the execution and the executable
// mapping of a file on another file system, and kernel loads follow their
// operation's rules.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <uapi/korvu/mman.h>

#include "../../fs/tests/testfs.h"
#include "../ipe/ipe.h"

namespace {

const char kBootOnly[] = "policy_name=boot_only policy_version=0.0.1\n"
			 "DEFAULT action=ALLOW\n"
			 "DEFAULT op=KMODULE action=DENY\n"
			 "op=EXECUTE boot_verified=TRUE action=ALLOW\n"
			 "op=EXECUTE action=DENY\n"
			 "op=FIRMWARE boot_verified=FALSE action=DENY\n";

/* Takes the policy back off once the case is done, so that the boot goes
 * on without one; only a test may do this, since a running system always
 * keeps an active policy once it had one. */
void retire_active_policy(void)
{
	mutex_lock(&ipe_policy_lock);
	struct ipe_policy *p = rcu_dereference_protected(ipe_active_policy, true);
	rcu_assign_pointer(ipe_active_policy, nullptr);
	mutex_unlock(&ipe_policy_lock);
	synchronize_rcu();
	ipe_free_policy(p);
}

} // namespace

KTEST(ipe, boot_only_policy_at_the_hooks)
{
	if (!ipe_enabled)
		KTEST_SKIP(t, "ipe is not among the running modules");
	KTEST_ASSERT(t, rcu_access_pointer(ipe_active_policy) == nullptr);

	struct file *boot = filp_open("/kt_ipe_prog", O_CREAT | O_RDWR, 0755);
	KTEST_ASSERT(t, !IS_ERR(boot));
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *d = testfs_create(mnt->mnt_root, "prog");
	KTEST_ASSERT(t, !IS_ERR(d));
	struct path other_path = {mnt, d};
	struct file *other = dentry_open(&other_path, O_RDONLY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(other));

	/* Before any policy every event passes. */
	KTEST_EXPECT_EQ(t, security_mmap_file(other, PROT_READ | PROT_EXEC, MAP_PRIVATE), 0);
	KTEST_EXPECT_EQ(t, security_kernel_load_data(LOADING_MODULE, true), 0);

	struct ipe_policy *p = ipe_new_policy(kBootOnly, strlen(kBootOnly), nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_ASSERT_EQ(t, ipe_set_active_pol(p), 0);

	static const struct {
		const char *what;
		bool on_boot_fs;
		unsigned long prot;
		int want;
	} maps[] = {
		{"executable mapping from the initramfs", true, PROT_READ | PROT_EXEC, 0},
		{"executable mapping from elsewhere", false, PROT_READ | PROT_EXEC, -EACCES},
		{"plain mapping from elsewhere", false, PROT_READ, 0},
		{"execute-only mapping from elsewhere", false, PROT_EXEC, -EACCES},
	};
	for (const auto &c : maps)
		KTEST_EXPECT_EQ(t, security_mmap_file(c.on_boot_fs ? boot : other, c.prot, MAP_PRIVATE), c.want);
	/* Anonymous code comes from no file, so not from the initramfs. */
	KTEST_EXPECT_EQ(t, security_mmap_file(nullptr, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS), -EACCES);
	KTEST_EXPECT_EQ(t, security_mmap_file(nullptr, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS), 0);

	/* Execution of a program file is judged by the same rules. */
	struct korvu_binprm bprm = {};
	bprm.file = boot;
	KTEST_EXPECT_EQ(t, security_bprm_check(&bprm), 0);
	bprm.file = other;
	KTEST_EXPECT_EQ(t, security_bprm_check(&bprm), -EACCES);

	/* Making a mapping executable is judged once: an area that already
	 * executes is left alone. */
	struct vm_area_struct vma = {};
	vma.vm_file = other;
	vm_flags_init(&vma, VM_READ);
	KTEST_EXPECT_EQ(t, security_file_mprotect(&vma, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC), -EACCES);
	KTEST_EXPECT_EQ(t, security_file_mprotect(&vma, PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE), 0);
	vm_flags_init(&vma, VM_READ | VM_EXEC);
	KTEST_EXPECT_EQ(t, security_file_mprotect(&vma, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC), 0);

	/* A module handed in from memory is a module load with no file. */
	KTEST_EXPECT_EQ(t, security_kernel_load_data(LOADING_MODULE, true), -EACCES);
	KTEST_EXPECT_EQ(t, security_kernel_load_data(LOADING_FIRMWARE, true), -EACCES);
	KTEST_EXPECT_EQ(t, security_kernel_load_data(LOADING_POLICY, true), 0);
	KTEST_EXPECT_EQ(t, security_kernel_read_file(boot, READING_FIRMWARE, true), 0);
	KTEST_EXPECT_EQ(t, security_kernel_read_file(other, READING_FIRMWARE, true), -EACCES);
	KTEST_EXPECT_EQ(t, security_kernel_read_file(other, READING_MODULE, true), -EACCES);

	/* Permissive: the denial is recorded but not enforced. */
	WRITE_ONCE(enforce, false);
	KTEST_EXPECT_EQ(t, security_mmap_file(other, PROT_READ | PROT_EXEC, MAP_PRIVATE), 0);
	KTEST_EXPECT_EQ(t, security_kernel_load_data(LOADING_MODULE, true), 0);
	WRITE_ONCE(enforce, true);

	retire_active_policy();
	KTEST_EXPECT_EQ(t, security_mmap_file(other, PROT_READ | PROT_EXEC, MAP_PRIVATE), 0);
	fput(other);
	fput(boot);
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, init_unlink("/kt_ipe_prog"), 0);
}
