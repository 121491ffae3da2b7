// The type-enforcement module as the running kernel's module (its boot
// names it with "security=sekorvu"): it starts permissive without a
// policy, its cache answers and is emptied on each policy change, files
// get their labels from the stored attribute, the type transition, the
// fs_use rules and the path table, and a denial is logged and allowed in
// permissive mode and refused in enforcing mode.
#include <arch/ptrace.h>
#include <korvu/addrconf.h>
#include <korvu/anon_inodes.h>
#include <korvu/bpf.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/fcntl.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fsnotify.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init_syscalls.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/kernfs.h>
#include <korvu/kprobes.h>
#include <korvu/ktest.h>
#include <korvu/migrate.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mutex.h>
#include <korvu/namei.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netfilter.h>
#include <korvu/in.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/pid.h>
#include <korvu/posix_acl.h>
#include <korvu/printk.h>
#include <korvu/resource.h>
#include <korvu/slab.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/syslog.h>
#include <korvu/sched/task.h>
#include <korvu/sctp.h>
#include <korvu/sock.h>
#include <korvu/xfrm.h>
#include <korvu/flow.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/hvk.h>
#include <uapi/korvu/if_ether.h>
#include <korvu/xattr.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/quota.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/bpf.h>
#include <uapi/korvu/xfrm.h>

#include "../include/avc.h"
#include "../include/netlink.h"
#include "../include/objsec.h"
#include "../include/xfrm.h"
#include "../ss/services.h"
#include "reload_policies.h"

namespace {

const char kTmp[] = "/kt_sekorvu";
const char kRamfs[] = "/kt_sekorvu_ramfs";
const char kProc[] = "/kt_sekorvu_proc";

u32 sid_of(const char *context)
{
	u32 sid = 0;
	if (security_context_str_to_sid(context, &sid, GFP_KERNEL))
		return 0;
	return sid;
}

/* What held before the first load, whichever case loads first. */
struct {
	bool seen;
	bool initialized;
	bool enforcing;
	u32 sid;
	int strict_check;
} before_load;

/* The test policy, loaded once, with its file systems mounted after. */
int ensure_loaded(void)
{
	static int rc = -EAGAIN;
	if (rc != -EAGAIN)
		return rc;
	struct av_decision avd;
	before_load.seen = true;
	before_load.initialized = sekorvu_initialized();
	before_load.enforcing = sekorvu_state.enforcing;
	before_load.sid = current_sid();
	before_load.strict_check = avc_has_perm_noaudit(1, 3, SECCLASS_FILE, FILE__READ, AVC_STRICT, &avd);
	struct sekorvu_load_state ls;
	mutex_lock(&sekorvu_state.policy_mutex);
	rc = security_load_policy(const_cast<unsigned char *>(hooks), sizeof(hooks), &ls);
	if (!rc)
		sekorvu_policy_commit(&ls);
	mutex_unlock(&sekorvu_state.policy_mutex);
	if (rc)
		return rc;
	if ((rc = init_mkdir(kTmp, 0755)) || (rc = init_mount("tmpfs", kTmp, "tmpfs", 0, nullptr)))
		return rc;
	if ((rc = init_mkdir(kRamfs, 0755)) || (rc = init_mount("ramfs", kRamfs, "ramfs", 0, nullptr)))
		return rc;
	if ((rc = init_mkdir(kProc, 0555)) || (rc = init_mount("proc", kProc, "proc", 0, nullptr)))
		return rc;
	return 0;
}

/* The SID the module holds for a path's inode, labelled if need be. */
u32 label_of(const char *name)
{
	struct path path;
	if (kern_path(name, 0, &path))
		return 0;
	u32 sid = backing_inode_security(path.dentry)->sid;
	path_put(&path);
	return sid;
}

struct file *create(const char *name)
{
	return filp_open(name, O_CREAT | O_RDWR, 0644);
}

int set_label(const char *name, const char *context)
{
	struct path path;
	int rc = kern_path(name, 0, &path);
	if (rc)
		return rc;
	rc = vfs_setxattr(&nop_mnt_idmap, path.dentry, XATTR_NAME_SEKORVU, context, strlen(context), 0);
	path_put(&path);
	return rc;
}

/* Opens name for reading as a task of the given domain. */
int open_as(const char *domain, const char *name)
{
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	sekorvu_cred(cred)->sid = sid_of(domain);
	const struct cred *old = override_creds(cred);
	struct file *f = filp_open(name, O_RDONLY, 0);
	revert_creds(old);
	put_cred(cred);
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

void set_enforcing(bool on)
{
	WRITE_ONCE(sekorvu_state.enforcing, on);
	avc_ss_reset(avc_policy_seqno());
}

/* The policy's booleans in the order it declares them. */
int set_bools(int open_secrets, int share_fds)
{
	const int values[] = {open_secrets, share_fds};
	mutex_lock(&sekorvu_state.policy_mutex);
	int rc = security_set_bools(ARRAY_SIZE(values), values);
	mutex_unlock(&sekorvu_state.policy_mutex);
	return rc;
}

int set_bool(int open_secrets) { return set_bools(open_secrets, 0); }

/* Runs the calling task as a task of the given domain until unbecome(). */
const struct cred *become(const char *domain)
{
	struct cred *cred = prepare_creds();
	if (!cred)
		return nullptr;
	sekorvu_cred(cred)->sid = sid_of(domain);
	const struct cred *old = override_creds(cred);
	put_cred(cred);
	return old;
}

void unbecome(const struct cred *old) { revert_creds(old); }

/* A file created by the kernel's domain, labelled, then opened with flags
 * by the given domain. */
struct file *labelled(const char *name, const char *context, const char *opener, int flags)
{
	struct file *f = create(name);
	if (IS_ERR(f))
		return f;
	fput(f);
	int rc = set_label(name, context);
	if (rc)
		return static_cast<struct file *>(ERR_PTR(rc));
	const struct cred *old = become(opener);
	if (!old)
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	f = filp_open(name, flags, 0);
	unbecome(old);
	return f;
}

#define NEED_MODULE(t)                                                      \
	do {                                                                \
		if (!sekorvu_started)                                       \
			KTEST_SKIP(t, "the module is not among the running ones"); \
	} while (0)

} // namespace

KTEST(sekorvu_hooks, starts_permissive_with_the_kernel_label)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	KTEST_ASSERT(t, before_load.seen);
	KTEST_EXPECT(t, !before_load.initialized);
	KTEST_EXPECT(t, !before_load.enforcing);
	KTEST_EXPECT_EQ(t, before_load.sid, (u32)SECINITSID_KERNEL);
	/* Before a policy nothing is refused, even strictly. */
	KTEST_EXPECT_EQ(t, before_load.strict_check, 0);
	const char *names = hvk_names_list();
	KTEST_EXPECT(t, strstr(names, ",sekorvu") != nullptr);
	KTEST_EXPECT(t, sekorvu_initialized());
}

KTEST(sekorvu_hooks, cache_hits_misses_and_is_emptied_by_each_change)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	u32 kernel = sid_of("system_u:system_r:kernel_t");
	u32 pub = sid_of("system_u:object_r:public_t");
	KTEST_ASSERT(t, kernel && pub);

	avc_ss_reset(avc_policy_seqno());
	char page[PAGE_SIZE];
	avc_get_hash_stats(page);
	KTEST_EXPECT_STREQ(t, page, "entries: 0\nbuckets used: 0/512\nlongest chain: 0\n");

	struct avc_cache_stats before, after;
	struct av_decision avd;
	avc_sum_cache_stats(&before);
	KTEST_EXPECT_EQ(t, avc_has_perm_noaudit(kernel, pub, SECCLASS_FILE, FILE__READ, 0, &avd), 0);
	avc_sum_cache_stats(&after);
	KTEST_EXPECT_EQ(t, after.lookups - before.lookups, 1u);
	KTEST_EXPECT_EQ(t, after.misses - before.misses, 1u);
	KTEST_EXPECT_EQ(t, avc_active_nodes(), 1);
	before = after;
	KTEST_EXPECT_EQ(t, avc_has_perm_noaudit(kernel, pub, SECCLASS_FILE, FILE__READ, 0, &avd), 0);
	avc_sum_cache_stats(&after);
	KTEST_EXPECT_EQ(t, after.lookups - before.lookups, 1u);
	KTEST_EXPECT_EQ(t, after.misses - before.misses, 0u);
	avc_get_hash_stats(page);
	KTEST_EXPECT_STREQ(t, page, "entries: 1\nbuckets used: 1/512\nlongest chain: 1\n");

	/* A boolean change empties the cache and moves the sequence on. */
	u32 seqno = avc_policy_seqno();
	KTEST_ASSERT_EQ(t, set_bool(0), 0);
	KTEST_EXPECT_EQ(t, avc_active_nodes(), 0);
	KTEST_EXPECT_GT(t, avc_policy_seqno(), seqno);

	/* A decision of an older policy is used but not cached. */
	avc_ss_reset(avc_policy_seqno() + 1);
	KTEST_EXPECT_EQ(t, avc_has_perm_noaudit(kernel, pub, SECCLASS_FILE, FILE__READ, 0, &avd), 0);
	KTEST_EXPECT_EQ(t, avc_active_nodes(), 0);

	/* With the threshold at 0 every allocation reclaims: the cache
	 * never keeps more than the node just added. */
	u32 confined = sid_of("system_u:system_r:confined_t");
	avc_set_cache_threshold(0);
	KTEST_ASSERT_EQ(t, set_bool(0), 0);
	const u16 classes[] = {SECCLASS_FILE, SECCLASS_DIR, SECCLASS_PROCESS};
	for (u16 cls : classes)
		avc_has_perm_noaudit(confined, pub, cls, FILE__READ, 0, &avd);
	KTEST_EXPECT_LE(t, avc_active_nodes(), 1);
	avc_set_cache_threshold(AVC_DEF_CACHE_THRESHOLD);
	KTEST_EXPECT_EQ(t, avc_get_cache_threshold(), (unsigned)AVC_DEF_CACHE_THRESHOLD);
}

KTEST(sekorvu_hooks, files_are_labelled_by_their_rules)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);

	/* The tmpfs root has no stored label: the default, tmpfs_t. */
	KTEST_EXPECT_EQ(t, label_of(kTmp), sid_of("system_u:object_r:tmpfs_t"));
	/* A new file there takes the type transition, stored with it. */
	u32 trans = 0;
	KTEST_EXPECT_EQ(t, security_transition_sid(current_sid(), label_of(kTmp), SECCLASS_FILE, nullptr, &trans), 0);
	KTEST_EXPECT_EQ(t, trans, sid_of("system_u:object_r:made_t"));
	struct file *f = create("/kt_sekorvu/made");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu/made"), sid_of("system_u:object_r:made_t"));
	char value[64] = {};
	struct path path;
	KTEST_ASSERT_EQ(t, kern_path("/kt_sekorvu/made", 0, &path), 0);
	ssize_t n = vfs_getxattr(&nop_mnt_idmap, path.dentry, XATTR_NAME_SEKORVU, value, sizeof(value) - 1);
	KTEST_EXPECT_GT(t, n, 0);
	KTEST_EXPECT_STREQ(t, value, "system_u:object_r:made_t");

	/* A stored label is read back when the inode's label is recomputed. */
	KTEST_EXPECT_EQ(t, set_label("/kt_sekorvu/made", "system_u:object_r:public_t"), 0);
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu/made"), sid_of("system_u:object_r:public_t"));
	struct inode_security_struct *isec = sekorvu_inode(d_backing_inode(path.dentry));
	isec->initialized = LABEL_INVALID;
	isec->sid = SECINITSID_UNLABELED;
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu/made"), sid_of("system_u:object_r:public_t"));
	/* The label attribute cannot be removed once a policy is loaded. */
	KTEST_EXPECT_EQ(t, vfs_removexattr(&nop_mnt_idmap, path.dentry, XATTR_NAME_SEKORVU), -EACCES);
	path_put(&path);

	/* ramfs labels by transition from the creator to ramfs_t. */
	f = create("/kt_sekorvu_ramfs/file");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu_ramfs/file"), sid_of("system_u:object_r:ramfs_t"));

	/* proc by its path table. */
	KTEST_EXPECT_EQ(t, label_of(kProc), sid_of("system_u:object_r:proc_t"));
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu_proc/meminfo"), sid_of("system_u:object_r:proc_t"));
}

KTEST(sekorvu_hooks, a_denial_is_logged_when_permissive_and_refused_when_enforcing)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char *const names[] = {"/kt_sekorvu/secret", "/kt_sekorvu/public"};
	for (const char *name : names) {
		struct file *f = create(name);
		KTEST_ASSERT(t, !IS_ERR(f));
		fput(f);
	}
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/secret", "system_u:object_r:secret_t"), 0);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/public", "system_u:object_r:public_t"), 0);
	const char confined[] = "system_u:system_r:confined_t";

	/* Strict checks refuse even while permissive. */
	KTEST_ASSERT(t, !sekorvu_state.enforcing);
	struct av_decision avd;
	KTEST_EXPECT_EQ(t,
			avc_has_perm_noaudit(sid_of(confined), sid_of("system_u:object_r:secret_t"), SECCLASS_FILE,
					     FILE__READ, AVC_STRICT, &avd),
			-EACCES);
	/* Permissive: allowed, with the record the boot checks; the grant
	 * is cached so the same check is not reported again. */
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/secret"), 0);
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/secret"), 0);

	set_enforcing(true);
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/secret"), -EACCES);
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/public"), 0);
	/* A boolean flip changes the decision at once. */
	KTEST_EXPECT_EQ(t, set_bool(1), 0);
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/secret"), 0);
	KTEST_EXPECT_EQ(t, set_bool(0), 0);
	KTEST_EXPECT_EQ(t, open_as(confined, "/kt_sekorvu/secret"), -EACCES);
	set_enforcing(false);
}

KTEST(sekorvu_hooks, open_files_are_checked_at_each_use)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char kernel[] = "system_u:system_r:kernel_t";
	const char confined[] = "system_u:system_r:confined_t";
	struct file *log = labelled("/kt_sekorvu/log", "system_u:object_r:log_t", confined, O_WRONLY | O_APPEND);
	KTEST_ASSERT(t, !IS_ERR(log));
	struct file *pub = labelled("/kt_sekorvu/pub", "system_u:object_r:public_t", confined, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(pub));
	struct file *shared = labelled("/kt_sekorvu/shared", "system_u:object_r:public_t", kernel, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(shared));
	KTEST_ASSERT_EQ(t, file_f_owner_allocate(shared), 0);

	set_enforcing(true);
	const struct cred *old = become(confined);
	KTEST_ASSERT(t, old != nullptr);

	/* Each command asks for what it does to the file. */
	const struct {
		struct file *file;
		unsigned int cmd;
		unsigned long arg;
		int want;
	} fcntls[] = {
		{log, F_SETFL, O_APPEND, 0},
		/* Dropping append would let the holder overwrite the log. */
		{log, F_SETFL, 0, -EACCES},
		{log, F_SETLK, 0, 0},
		{log, F_OFD_SETLKW, 0, 0},
		{pub, F_SETLK, 0, -EACCES},
		{pub, F_GETFL, 0, 0},
		{pub, F_DUPFD, 0, 0},
		/* A descriptor of another domain needs fd:use even for flags. */
		{shared, F_GETFL, 0, -EACCES},
	};
	for (auto &c : fcntls)
		KTEST_EXPECT_EQ(t, security_file_fcntl(c.file, c.cmd, c.arg), c.want);

	const struct {
		unsigned int cmd;
		int want;
	} ioctls[] = {
		{0x541B, 0},	   /* bytes available: getattr */
		{0x5421, 0},	   /* non-blocking mode: the descriptor only */
		{0x40086602, -EACCES}, /* set flags: setattr */
		{0x5401, -EACCES},     /* any other command: ioctl */
	};
	for (auto &c : ioctls)
		KTEST_EXPECT_EQ(t, security_file_ioctl(pub, c.cmd, 0), c.want);

	/* Reads through a descriptor the kernel opened need fd:use each
	 * time, and follow the boolean at once. */
	KTEST_EXPECT_EQ(t, security_file_permission(shared, MAY_READ), -EACCES);
	KTEST_EXPECT_EQ(t, set_bools(0, 1), 0);
	KTEST_EXPECT_EQ(t, security_file_permission(shared, MAY_READ), 0);
	KTEST_EXPECT_EQ(t, set_bools(0, 0), 0);
	KTEST_EXPECT_EQ(t, security_file_permission(shared, MAY_READ), -EACCES);
	/* The opener's own reads keep the open-time decision. */
	KTEST_EXPECT_EQ(t, security_file_permission(pub, MAY_READ), 0);

	/* Low memory needs mmap_zero of the task's own domain. */
	KTEST_EXPECT_EQ(t, security_mmap_addr(0), -EACCES);
	KTEST_EXPECT_EQ(t, security_mmap_addr(0x10000), 0);
	/* A file mapping needs map and read, execution execute. */
	KTEST_EXPECT_EQ(t, security_mmap_file(pub, PROT_READ, MAP_PRIVATE), 0);
	KTEST_EXPECT_EQ(t, security_mmap_file(pub, PROT_READ | PROT_EXEC, MAP_PRIVATE), -EACCES);
	if (default_noexec)
		KTEST_EXPECT_EQ(t, security_mmap_file(nullptr, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS),
				-EACCES);
	KTEST_EXPECT_EQ(t, security_mmap_file(nullptr, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS), 0);

	/* The owner's domain is taken when the owner is set; the default
	 * I/O signal (0) is checked as an ordinary signal. */
	security_file_set_fowner(shared);
	KTEST_EXPECT_EQ(t, sekorvu_file(shared)->fown_sid, sid_of(confined));
	KTEST_EXPECT_EQ(t, security_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), -EACCES);
	KTEST_EXPECT_EQ(t, security_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE), 0);
	unbecome(old);

	KTEST_EXPECT_EQ(t, security_file_send_sigiotask(current, shared->f_owner, 0), 0);
	KTEST_EXPECT_EQ(t, security_file_send_sigiotask(current, shared->f_owner, SIGIO), 0);
	KTEST_EXPECT_EQ(t, security_file_send_sigiotask(current, shared->f_owner, SIGKILL), -EACCES);

	/* The kernel's domain holds what the confined one lacks. */
	KTEST_EXPECT_EQ(t, security_mmap_addr(0), 0);
	KTEST_EXPECT_EQ(t, security_mmap_file(nullptr, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS), 0);
	KTEST_EXPECT_EQ(t, security_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
	set_enforcing(false);

	fput(shared);
	fput(pub);
	fput(log);
}

KTEST(sekorvu_hooks, ipc_objects_and_module_loads_are_checked_by_label)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char confined[] = "system_u:system_r:confined_t";
	const u32 server = sid_of("system_u:system_r:server_t");
	struct kern_ipc_perm sem = {}, shm = {}, msq = {};
	struct msg_msg msg = {};
	sem.key = 1;
	shm.key = 2;
	msq.key = 3;

	/* Objects take their creator's label. */
	const struct cred *old = become("system_u:system_r:server_t");
	KTEST_ASSERT(t, old != nullptr);
	KTEST_ASSERT_EQ(t, security_sem_alloc(&sem), 0);
	KTEST_ASSERT_EQ(t, security_shm_alloc(&shm), 0);
	KTEST_ASSERT_EQ(t, security_msg_queue_alloc(&msq), 0);
	unbecome(old);
	KTEST_EXPECT_EQ(t, sekorvu_ipc(&sem)->sid, server);
	KTEST_EXPECT_EQ(t, sekorvu_ipc(&msq)->sclass, (u16)SECCLASS_MSGQ);
	KTEST_ASSERT_EQ(t, security_msg_msg_alloc(&msg), 0);

	set_enforcing(true);
	old = become(confined);
	KTEST_ASSERT(t, old != nullptr);
	const struct {
		const char *what;
		int got, want;
	} cases[] = {
		{"mode read bits", security_ipc_permission(&sem, 0444), 0},
		{"mode write bits", security_ipc_permission(&sem, 0222), -EACCES},
		{"no mode bits check nothing", security_ipc_permission(&shm, 01000), 0},
		{"semop reading only", security_sem_semop(&sem, nullptr, 1, 0), 0},
		{"semop altering", security_sem_semop(&sem, nullptr, 1, 1), -EACCES},
		{"semctl GETVAL", security_sem_semctl(&sem, 12), 0},
		{"semctl SETVAL", security_sem_semctl(&sem, 16), -EACCES},
		{"semctl IPC_STAT", security_sem_semctl(&sem, 2), 0},
		{"semctl IPC_RMID", security_sem_semctl(&sem, 0), -EACCES},
		/* Statistics are the kernel's, whatever the object allows. */
		{"semctl SEM_INFO", security_sem_semctl(&sem, 19), 0},
		{"shmctl IPC_INFO", security_shm_shmctl(&shm, 3), 0},
		{"shmctl SHM_LOCK", security_shm_shmctl(&shm, 11), -EACCES},
		{"msgctl IPC_SET", security_msg_queue_msgctl(&msq, 1), -EACCES},
		{"read-only attach", security_shm_shmat(&shm, nullptr, 010000), 0},
		{"writable attach", security_shm_shmat(&shm, nullptr, 0), -EACCES},
		{"associate", security_msg_queue_associate(&msq, 0), 0},
		{"module request", security_kernel_module_request(const_cast<char *>("sekorvu-none")), -EACCES},
		{"module data without a file", security_kernel_load_data(LOADING_MODULE, false), -EACCES},
		{"other data", security_kernel_load_data(LOADING_FIRMWARE, false), 0},
	};
	/* Braced initialisers run in order: each row is one check. */
	for (auto &c : cases) {
		if (c.got != c.want) {
			pr_err("ktest: %s gave %d, wanted %d\n", c.what, c.got, c.want);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
	}
	struct kern_ipc_perm own = {};
	KTEST_EXPECT_EQ(t, security_sem_alloc(&own), -EACCES);
	KTEST_EXPECT(t, own.security == nullptr);

	/* A first send labels the message by transition; the queue's reader
	 * is the receiving task (the kernel's, by its real credentials). */
	KTEST_EXPECT_EQ(t, security_msg_queue_msgsnd(&msq, &msg, 0), 0);
	KTEST_EXPECT_EQ(t, sekorvu_msg_msg(&msg)->sid, sid_of("system_u:object_r:sent_t"));
	KTEST_EXPECT_EQ(t, security_msg_queue_msgrcv(&msq, &msg, current, 0, 0), 0);
	unbecome(old);
	/* A later send by another domain keeps the first label. */
	KTEST_EXPECT_EQ(t, security_msg_queue_msgsnd(&msq, &msg, 0), 0);
	KTEST_EXPECT_EQ(t, sekorvu_msg_msg(&msg)->sid, sid_of("system_u:object_r:sent_t"));
	KTEST_EXPECT_EQ(t, security_kernel_module_request(const_cast<char *>("sekorvu-none")), 0);
	set_enforcing(false);

	security_msg_msg_free(&msg);
	security_msg_queue_free(&msq);
	security_shm_free(&shm);
	security_sem_free(&sem);
}

KTEST(sekorvu_hooks, process_attributes_read_and_request_labels)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char confined[] = "system_u:system_r:confined_t";
	char *value = nullptr;

	/* An attribute never set reads as nothing. */
	KTEST_EXPECT_EQ(t, sekorvu_hvk_getattr(HVK_ATTR_EXEC, current, &value), 0);
	KTEST_EXPECT(t, value == nullptr);

	const struct {
		unsigned int attr;
		const char *value;
		int want;
		const char *reads; /* nullptr: nothing */
	} writes[] = {
		/* A trailing newline is dropped and not counted. */
		{HVK_ATTR_EXEC, "system_u:system_r:confined_t\n", 28, "system_u:system_r:confined_t"},
		{HVK_ATTR_EXEC, "", 0, nullptr},
		{HVK_ATTR_FSCREATE, "system_u:object_r:public_t", 26, "system_u:object_r:public_t"},
		{HVK_ATTR_FSCREATE, "\n", 1, nullptr},
		{HVK_ATTR_CURRENT, "", -EINVAL, "system_u:system_r:kernel_t"},
		{HVK_ATTR_PREV, "system_u:system_r:kernel_t", -EOPNOTSUPP, "system_u:system_r:kernel_t"},
	};
	for (auto &w : writes) {
		char buf[64];
		strscpy(buf, w.value, sizeof(buf));
		KTEST_EXPECT_EQ(t, sekorvu_hvk_setattr(w.attr, buf, strlen(buf)), w.want);
		value = nullptr;
		int len = sekorvu_hvk_getattr(w.attr, current, &value);
		if (w.reads) {
			/* The length counts the terminating zero byte. */
			KTEST_EXPECT_EQ(t, len, (int)strlen(w.reads) + 1);
			KTEST_EXPECT_STREQ(t, value ? value : "(none)", w.reads);
		} else {
			KTEST_EXPECT_EQ(t, len, 0);
			KTEST_EXPECT(t, value == nullptr);
		}
		kfree(value);
	}
	/* The attribute file interface turns an unserved name into EINVAL. */
	KTEST_EXPECT_EQ(t, security_getprocattr(current, HVK_ID_SEKORVU, "nosuch", &value), -EINVAL);
	KTEST_EXPECT_EQ(t, security_setprocattr(HVK_ID_SEKORVU, "prev", const_cast<char *>("x"), 1), -EOPNOTSUPP);

	struct task_struct *other = find_get_task_by_vpid(2);
	KTEST_ASSERT(t, other != nullptr);
	set_enforcing(true);
	value = nullptr;
	KTEST_EXPECT_GT(t, sekorvu_hvk_getattr(HVK_ATTR_CURRENT, other, &value), 0);
	kfree(value);
	const struct cred *old = become(confined);
	KTEST_ASSERT(t, old != nullptr);
	/* Another task's attributes need getattr; one's own do not. */
	value = nullptr;
	KTEST_EXPECT_EQ(t, sekorvu_hvk_getattr(HVK_ATTR_CURRENT, other, &value), -EACCES);
	/* An unknown file label without the right to administer labels is
	 * refused and reported. */
	char unknown[] = "system_u:object_r:sekorvu_unknown_t";
	KTEST_EXPECT_EQ(t, sekorvu_hvk_setattr(HVK_ATTR_FSCREATE, unknown, strlen(unknown)), -EINVAL);
	unbecome(old);
	set_enforcing(false);
	put_task_struct(other);
}

KTEST(sekorvu_hooks, renames_check_both_directories_and_what_they_replace)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char *const dirs[][2] = {{"/kt_sekorvu/ra", "system_u:object_r:public_t"},
				       {"/kt_sekorvu/rb", "system_u:object_r:log_t"}};
	for (auto &d : dirs) {
		KTEST_ASSERT_EQ(t, init_mkdir(d[0], 0755), 0);
		KTEST_ASSERT_EQ(t, set_label(d[0], d[1]), 0);
	}
	const char *const files[][2] = {{"/kt_sekorvu/ra/f", "system_u:object_r:public_t"},
					{"/kt_sekorvu/ra/g", "system_u:object_r:log_t"},
					{"/kt_sekorvu/rb/h", "system_u:object_r:public_t"}};
	for (auto &f : files) {
		struct file *file = create(f[0]);
		KTEST_ASSERT(t, !IS_ERR(file));
		fput(file);
		KTEST_ASSERT_EQ(t, set_label(f[0], f[1]), 0);
	}

	set_enforcing(true);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	const struct {
		const char *from, *to;
		int want;
	} renames[] = {
		/* Replacing a file needs its unlink. */
		{"/kt_sekorvu/ra/f", "/kt_sekorvu/rb/h", -EACCES},
		/* The object itself needs rename. */
		{"/kt_sekorvu/ra/g", "/kt_sekorvu/rb/g", -EACCES},
		{"/kt_sekorvu/ra/f", "/kt_sekorvu/rb/f", 0},
		{"/kt_sekorvu/rb/f", "/kt_sekorvu/ra/f2", 0},
	};
	for (auto &r : renames)
		KTEST_EXPECT_EQ(t, do_renameat2(AT_FDCWD, getname_kernel(r.from), AT_FDCWD, getname_kernel(r.to), 0),
				r.want);
	unbecome(old);
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu/ra/f2"), sid_of("system_u:object_r:public_t"));
}

namespace {

struct sockaddr_in inet_addr(u32 host_order_addr, u16 port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(host_order_addr);
	return a;
}

constexpr u32 kLoopback = 0x7f000001;

} // namespace

KTEST(sekorvu_hooks, sockets_are_labelled_and_checked_by_class_port_and_node)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const u32 confined = sid_of("system_u:system_r:confined_t");

	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	set_enforcing(true);
	struct socket *tcp = nullptr, *udp = nullptr, *kern = nullptr;
	int tcp_rc = sock_create(AF_INET, SOCK_STREAM, 0, &tcp);
	int udp_rc = sock_create(AF_INET, SOCK_DGRAM, 0, &udp);
	int kern_rc = sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &kern);
	KTEST_EXPECT_EQ(t, tcp_rc, 0);
	KTEST_EXPECT_EQ(t, udp_rc, -EACCES);
	KTEST_EXPECT_EQ(t, kern_rc, 0);
	if (tcp_rc || kern_rc) {
		set_enforcing(false);
		unbecome(old);
		if (!tcp_rc)
			sock_release(tcp);
		if (!kern_rc)
			sock_release(kern);
		return;
	}
	/* The new socket and its inode carry the creator's label. */
	KTEST_EXPECT_EQ(t, sekorvu_sock(tcp->sk)->sid, confined);
	KTEST_EXPECT_EQ(t, sekorvu_sock(tcp->sk)->sclass, (u16)SECCLASS_TCP_SOCKET);
	KTEST_EXPECT_EQ(t, sekorvu_inode(SOCK_INODE(tcp))->sid, confined);
	KTEST_EXPECT_EQ(t, sekorvu_sock(kern->sk)->sid, (u32)SECINITSID_KERNEL);

	struct sockaddr_in http = inet_addr(kLoopback, 80), other = inet_addr(kLoopback, 81),
			   any0 = inet_addr(0, 0), ephemeral = inet_addr(kLoopback, 40000);
	struct sockaddr_in6 six = {};
	six.sin6_family = AF_INET6;
	struct sockaddr odd = {};
	odd.sa_family = 99;
	struct sockaddr unspec = {};
	auto sa = [](auto *a) { return reinterpret_cast<struct sockaddr *>(a); };
	const struct {
		const char *what;
		int got, want;
	} cases[] = {
		/* Bind: the port's label below the automatic range, the node's. */
		{"bind loopback:80", security_socket_bind(tcp, sa(&http), sizeof(http)), 0},
		{"bind loopback:81 (port_t)", security_socket_bind(tcp, sa(&other), sizeof(other)), -EACCES},
		{"bind any:0 (node_t, no port check)", security_socket_bind(tcp, sa(&any0), sizeof(any0)), -EACCES},
		{"bind an automatic port", security_socket_bind(tcp, sa(&ephemeral), sizeof(ephemeral)), 0},
		{"bind a one-byte address", security_socket_bind(tcp, sa(&http), 1), -EINVAL},
		{"bind a short IPv4 address", security_socket_bind(tcp, sa(&http), 8), -EINVAL},
		{"bind a short IPv6 address", security_socket_bind(tcp, sa(&six), 16), -EINVAL},
		{"bind an unknown family", security_socket_bind(tcp, sa(&odd), sizeof(odd)), -EAFNOSUPPORT},
		/* Connect: the destination port's label; a disconnect passes. */
		{"connect loopback:80", security_socket_connect(tcp, sa(&http), sizeof(http)), 0},
		{"connect loopback:81", security_socket_connect(tcp, sa(&other), sizeof(other)), -EACCES},
		{"connect unspecified", security_socket_connect(tcp, &unspec, sizeof(unspec)), 0},
		{"connect an unknown family", security_socket_connect(tcp, sa(&odd), sizeof(odd)), -EAFNOSUPPORT},
		/* Per-call permissions. */
		{"listen", security_socket_listen(tcp, 1), -EACCES},
		{"getsockname", security_socket_getsockname(tcp), 0},
		{"getsockopt", security_socket_getsockopt(tcp, SOL_SOCKET, SO_TYPE), 0},
		{"setsockopt", security_socket_setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR), -EACCES},
		/* A kernel socket passes every check. */
		{"kernel socket listen", security_socket_listen(kern, 1), 0},
		{"kernel socket bind loopback:81", security_socket_bind(kern, sa(&other), sizeof(other)), 0},
	};
	for (auto &c : cases) {
		if (c.got != c.want) {
			pr_err("ktest: %s gave %d, wanted %d\n", c.what, c.got, c.want);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
	}
	set_enforcing(false);
	unbecome(old);
	/* Until a connection names one, the peer is unlabelled. */
	char buf[64] = {};
	u32 len = 0;
	KTEST_EXPECT_EQ(t, security_socket_getpeersec_stream(tcp, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len), sizeof(buf)),
			0);
	KTEST_EXPECT_STREQ(t, buf, "system_u:object_r:unlabeled_t");
	sock_release(tcp);
	sock_release(kern);
}

namespace {

/* An IPv4 TCP packet from and to the loopback address, its IP part cut
 * to len bytes, as the loopback device delivers it. */
struct sk_buff *loopback_tcp_packet(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	u8 *p = static_cast<u8 *>(skb_put(skb, 40));
	memset(p, 0, 40);
	auto *ip = reinterpret_cast<struct iphdr *>(p);
	ip->version = 4;
	ip->ihl = 5;
	ip->tot_len = htons(40);
	ip->protocol = IPPROTO_TCP;
	ip->saddr = htonl(kLoopback);
	ip->daddr = htonl(kLoopback);
	p[20] = 0x04; /* source port 1234, destination 80 */
	p[21] = 0xd2;
	p[23] = 80;
	skb_trim(skb, len);
	skb->protocol = htons(ETH_P_IP);
	skb->skb_iif = init_net.loopback_dev ? init_net.loopback_dev->ifindex : 1;
	return skb;
}

} // namespace

KTEST(sekorvu_hooks, received_packets_are_checked_against_their_peer)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	struct socket *tcp = nullptr, *kern = nullptr;
	int tcp_rc = sock_create(AF_INET, SOCK_STREAM, 0, &tcp);
	unbecome(old);
	int kern_rc = sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &kern);
	KTEST_EXPECT_EQ(t, tcp_rc, 0);
	KTEST_EXPECT_EQ(t, kern_rc, 0);
	struct sk_buff *whole = loopback_tcp_packet(40), *cut = loopback_tcp_packet(12);
	if (tcp_rc || kern_rc || !whole || !cut)
		goto out;
	{
		const bool netpeer = sekorvu_state.policycap[POLICYDB_CAP_NETPEER];
		const bool always = sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK];
		struct {
			const char *what;
			bool peer_controls;
			bool enforcing;
			struct socket *sock;
			struct sk_buff *skb;
			int want;
		} cases[] = {
			/* Without peer controls and with nothing to label packets,
			 * a packet passes once it parses. */
			{"compat, whole packet", false, true, tcp, whole, 0},
			{"compat, cut header", false, true, tcp, cut, -EINVAL},
			/* With them, the socket must take packets from the peer's
			 * label (unlabelled here): confined_t may not. */
			{"peer, confined, enforcing", true, true, tcp, whole, -EACCES},
			{"peer, confined, permissive", true, false, tcp, whole, 0},
			{"peer, kernel socket", true, true, kern, whole, 0},
			{"peer, cut header", true, true, kern, cut, -EINVAL},
		};
		for (auto &c : cases) {
			sekorvu_state.policycap[POLICYDB_CAP_NETPEER] = c.peer_controls;
			sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] = c.peer_controls;
			set_enforcing(c.enforcing);
			int got = security_sock_rcv_skb(c.sock->sk, c.skb);
			set_enforcing(false);
			if (got != c.want) {
				pr_err("ktest: %s gave %d, wanted %d\n", c.what, got, c.want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
		sekorvu_state.policycap[POLICYDB_CAP_NETPEER] = netpeer;
		sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] = always;
	}
out:
	kfree_skb(whole);
	kfree_skb(cut);
	if (!tcp_rc)
		sock_release(tcp);
	if (!kern_rc)
		sock_release(kern);
}

namespace {

/* The entry of the given priority at one point of init_net, or null. */
nf_hookfn *registered_hook(u8 pf, unsigned int hooknum, int prio)
{
	auto &points = pf == NFPROTO_IPV4 ? init_net.nf.hooks_ipv4 : init_net.nf.hooks_ipv6;
	const struct nf_hook_entries *e = rcu_dereference_raw(points[hooknum]);
	if (!e)
		return nullptr;
	struct nf_hook_ops **ops = nf_hook_entries_get_hook_ops(e);
	for (unsigned int i = 0; i < e->num_hook_entries; i++)
		if (ops[i]->priority == prio && ops[i]->pf == pf)
			return e->hooks[i].hook;
	return nullptr;
}

/* Forward and local out first, post-routing last, for both families. */
const struct {
	u8 pf;
	unsigned int hooknum;
	int prio;
} kNfPoints[] = {
	{NFPROTO_IPV4, NF_INET_FORWARD, -225},	    {NFPROTO_IPV4, NF_INET_LOCAL_OUT, -225},
	{NFPROTO_IPV4, NF_INET_POST_ROUTING, 225}, {NFPROTO_IPV6, NF_INET_FORWARD, -225},
	{NFPROTO_IPV6, NF_INET_LOCAL_OUT, -225},   {NFPROTO_IPV6, NF_INET_POST_ROUTING, 225},
};

unsigned int nf_points_registered(void)
{
	unsigned int n = 0;
	for (auto &p : kNfPoints)
		n += registered_hook(p.pf, p.hooknum, p.prio) != nullptr;
	return n;
}

} // namespace

KTEST(sekorvu_hooks, forwarded_and_sent_packets_pass_the_netfilter_hooks)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	KTEST_ASSERT_EQ(t, nf_points_registered(), 6u);
	sekorvu_nf_unregister(&init_net);
	KTEST_EXPECT_EQ(t, nf_points_registered(), 0u);
	KTEST_ASSERT_EQ(t, sekorvu_nf_register(&init_net), 0);
	KTEST_ASSERT_EQ(t, nf_points_registered(), 6u);
	KTEST_ASSERT(t, init_net.loopback_dev != nullptr);

	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	struct socket *tcp = nullptr;
	int tcp_rc = sock_create(AF_INET, SOCK_STREAM, 0, &tcp);
	unbecome(old);
	KTEST_EXPECT_EQ(t, tcp_rc, 0);
	struct sk_buff *whole = loopback_tcp_packet(40), *cut = loopback_tcp_packet(12);
	if (tcp_rc || !whole || !cut)
		goto out;
	{
		const bool netpeer = sekorvu_state.policycap[POLICYDB_CAP_NETPEER];
		const bool always = sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK];
		const unsigned int refused = NF_DROP_ERR(-ECONNREFUSED);
		struct {
			const char *what;
			unsigned int hooknum;
			bool peer_controls;
			bool enforcing;
			bool own_socket;
			bool arrived;
			struct sk_buff *skb;
			unsigned int want;
		} cases[] = {
			/* Nothing can label or mark a packet: no parse, so even a
			 * cut header passes. */
			{"forward, no peer controls", NF_INET_FORWARD, false, true, false, true, cut, NF_ACCEPT},
			{"local out, no labelled networking", NF_INET_LOCAL_OUT, true, true, true, false, cut, NF_ACCEPT},
			{"post-routing compat, no socket", NF_INET_POST_ROUTING, false, true, false, false, cut, NF_ACCEPT},
			/* Once a check applies, a packet that does not parse is dropped
			 * without an error for the sender. */
			{"forward, cut header", NF_INET_FORWARD, true, true, false, true, cut, NF_DROP},
			{"post-routing compat, cut header", NF_INET_POST_ROUTING, false, true, true, false, cut, NF_DROP},
			{"post-routing, kernel packet, cut header", NF_INET_POST_ROUTING, true, true, false, false, cut,
			 NF_DROP},
			/* The kernel may send anywhere; the confined domain may not
			 * send through the interface, and is told so. */
			{"post-routing, kernel packet", NF_INET_POST_ROUTING, true, true, false, false, whole, NF_ACCEPT},
			{"post-routing, confined, enforcing", NF_INET_POST_ROUTING, true, true, true, false, whole, refused},
			{"post-routing, confined, permissive", NF_INET_POST_ROUTING, true, false, true, false, whole,
			 NF_ACCEPT},
		};
		for (auto &c : cases) {
			int prio = c.hooknum == NF_INET_POST_ROUTING ? 225 : -225;
			nf_hookfn *hook = registered_hook(NFPROTO_IPV4, c.hooknum, prio);
			struct nf_hook_state state = {};
			state.hook = (u8)c.hooknum;
			state.pf = NFPROTO_IPV4;
			state.in = init_net.loopback_dev;
			state.out = init_net.loopback_dev;
			state.net = &init_net;
			int iif = c.skb->skb_iif;
			if (!c.arrived)
				c.skb->skb_iif = 0;
			c.skb->sk = c.own_socket ? tcp->sk : nullptr;
			sekorvu_state.policycap[POLICYDB_CAP_NETPEER] = c.peer_controls;
			sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] = c.peer_controls;
			set_enforcing(c.enforcing);
			unsigned int got = hook ? hook(nullptr, c.skb, &state) : ~0u;
			set_enforcing(false);
			c.skb->sk = nullptr;
			c.skb->skb_iif = iif;
			if (got != c.want) {
				pr_err("ktest: %s gave %#x, wanted %#x\n", c.what, got, c.want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
		sekorvu_state.policycap[POLICYDB_CAP_NETPEER] = netpeer;
		sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] = always;
	}
out:
	kfree_skb(whole);
	kfree_skb(cut);
	if (!tcp_rc)
		sock_release(tcp);
}

KTEST(sekorvu_hooks, secure_anonymous_inodes_take_their_maker_or_context_label)
{
	static const struct file_operations no_ops = {};
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	/* Without a context inode: the maker's transition to itself, which
	 * for an object keeps the maker's type. */
	struct file *a = anon_inode_create_getfile("[ktest-anon]", &no_ops, nullptr, O_RDONLY, nullptr);
	unbecome(old);
	KTEST_ASSERT(t, !IS_ERR(a));
	const struct inode_security_struct *isec = sekorvu_inode(file_inode(a));
	KTEST_EXPECT_EQ(t, isec->sclass, (u16)SECCLASS_ANON_INODE);
	KTEST_EXPECT_EQ(t, isec->sid, sid_of("system_u:object_r:confined_t"));
	KTEST_EXPECT_EQ(t, isec->initialized, (unsigned char)LABEL_INITIALIZED);
	/* With one: its class and label, whoever makes the new inode. */
	struct file *b = anon_inode_create_getfile("[ktest-anon]", &no_ops, nullptr, O_RDONLY, file_inode(a));
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_EQ(t, sekorvu_inode(file_inode(b))->sid, isec->sid);
	fput(b);
	/* A context inode not yet labelled is refused. */
	struct inode_security_struct *asec = sekorvu_inode(file_inode(a));
	asec->initialized = LABEL_INVALID;
	struct file *c = anon_inode_create_getfile("[ktest-anon]", &no_ops, nullptr, O_RDONLY, file_inode(a));
	asec->initialized = LABEL_INITIALIZED;
	KTEST_EXPECT_EQ(t, IS_ERR(c) ? PTR_ERR(c) : 0L, (long)-EACCES);
	if (!IS_ERR(c))
		fput(c);
	fput(a);
}

KTEST(sekorvu_hooks, unix_peers_are_checked_and_their_labels_read_back)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char kernel_ctx[] = "system_u:system_r:kernel_t";
	struct socket *a = nullptr, *b = nullptr, *mine = nullptr, *theirs = nullptr;

	/* A pair made by the kernel's domain: each end names the other. */
	KTEST_ASSERT_EQ(t, sock_create(AF_UNIX, SOCK_STREAM, 0, &a), 0);
	KTEST_ASSERT_EQ(t, sock_create(AF_UNIX, SOCK_STREAM, 0, &b), 0);
	KTEST_EXPECT_EQ(t, security_socket_socketpair(a, b), 0);
	KTEST_EXPECT_EQ(t, sekorvu_sock(a->sk)->peer_sid, sid_of(kernel_ctx));
	char buf[64] = {};
	u32 len = 0;
	KTEST_EXPECT_EQ(t, security_socket_getpeersec_stream(a, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len), sizeof(buf)),
			0);
	KTEST_EXPECT_STREQ(t, buf, kernel_ctx);
	KTEST_EXPECT_EQ(t, len, (u32)sizeof(kernel_ctx));
	/* Too small a buffer: the length still tells what is needed. */
	len = 0;
	KTEST_EXPECT_EQ(t, security_socket_getpeersec_stream(a, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len), 4), -ERANGE);
	KTEST_EXPECT_EQ(t, len, (u32)sizeof(kernel_ctx));

	/* A confined socket may send to its own domain's, not the kernel's. */
	KTEST_ASSERT_EQ(t, sock_create(AF_UNIX, SOCK_DGRAM, 0, &theirs), 0);
	/* Datagram sockets have no stream peer to name. */
	KTEST_EXPECT_EQ(t,
			security_socket_getpeersec_stream(theirs, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len), sizeof(buf)),
			-ENOPROTOOPT);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	int mine_rc = sock_create(AF_UNIX, SOCK_DGRAM, 0, &mine);
	KTEST_EXPECT_EQ(t, mine_rc, 0);
	if (!mine_rc) {
		set_enforcing(true);
		KTEST_EXPECT_EQ(t, security_unix_may_send(mine, theirs), -EACCES);
		KTEST_EXPECT_EQ(t, security_unix_may_send(mine, mine), 0);
		/* Connecting a stream to the kernel's listener needs connectto. */
		KTEST_EXPECT_EQ(t, security_unix_stream_connect(mine->sk, a->sk, b->sk), -EACCES);
		set_enforcing(false);
		sock_release(mine);
	}
	unbecome(old);

	/* An allowed stream connection labels the server's new end with the
	 * listener's label and gives each end the other as its peer. */
	KTEST_EXPECT_EQ(t, security_unix_stream_connect(a->sk, b->sk, theirs->sk), 0);
	KTEST_EXPECT_EQ(t, sekorvu_sock(theirs->sk)->peer_sid, sekorvu_sock(a->sk)->sid);
	KTEST_EXPECT_EQ(t, sekorvu_sock(a->sk)->peer_sid, sekorvu_sock(theirs->sk)->sid);
	sock_release(theirs);
	sock_release(a);
	sock_release(b);
}

namespace {

struct nl_msg {
	u16 type;
	u32 len; /* 0: no message */
};

/* A buffer of bare netlink headers of the given types and lengths. */
struct sk_buff *netlink_messages(const struct nl_msg (&msgs)[2])
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	for (const struct nl_msg &m : msgs) {
		if (!m.len)
			continue;
		struct nlmsghdr nlh = {};
		nlh.nlmsg_type = m.type;
		nlh.nlmsg_len = m.len;
		skb_put_data(skb, &nlh, sizeof(nlh));
	}
	return skb;
}

} // namespace

KTEST(sekorvu_hooks, netlink_messages_need_their_read_or_write_permission)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	struct socket *nl = nullptr;
	int rc = sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl);
	KTEST_EXPECT_EQ(t, rc, 0);
	if (rc) {
		unbecome(old);
		return;
	}
	KTEST_EXPECT_EQ(t, sekorvu_sock(nl->sk)->sclass, (u16)SECCLASS_NETLINK_ROUTE_SOCKET);
	const u32 hdr = sizeof(struct nlmsghdr);
	const struct {
		const char *what;
		struct nl_msg msgs[2];
		int enforcing, permissive;
	} cases[] = {
		{"get link", {{18, hdr}}, 0, 0},
		{"get link, then new route", {{18, hdr}, {24, hdr}}, -EACCES, 0},
		{"new route", {{24, hdr}}, -EACCES, 0},
		/* The policy allows what it does not define. */
		{"a type without a permission", {{110, hdr}}, 0, 0},
		/* A length past the buffer ends the walk before the denial. */
		{"overlong, then new route", {{18, 4 * hdr}, {24, hdr}}, 0, 0},
		{"too short a length", {{24, 8}}, 0, 0},
	};
	for (auto &c : cases) {
		for (int pass = 0; pass < 2; pass++) {
			const bool enforcing = pass == 0;
			struct sk_buff *skb = netlink_messages(c.msgs);
			KTEST_ASSERT(t, skb != nullptr);
			set_enforcing(enforcing);
			int got = sekorvu_netlink_send(nl->sk, skb);
			set_enforcing(false);
			kfree_skb(skb);
			int want = enforcing ? c.enforcing : c.permissive;
			if (got != want) {
				pr_err("ktest: %s (%s) gave %d, wanted %d\n", c.what, enforcing ? "enforcing" : "permissive",
				       got, want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
	}
	/* A send through the socket asks the same question before the
	 * message goes anywhere: enforcing, a new route is refused. */
	struct nlmsghdr nlh = {};
	nlh.nlmsg_len = hdr;
	nlh.nlmsg_type = 24;
	struct kvec vec = {&nlh, sizeof(nlh)};
	struct msghdr msg = {};
	set_enforcing(true);
	const int sent = kernel_sendmsg(nl, &msg, &vec, 1, sizeof(nlh));
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, sent, -EACCES);
	unbecome(old);
	sock_release(nl);
}

/* The calling task stands for both sides: a confined subject (its
 * override credentials) acting on a task whose objective label is the
 * kernel's (its real credentials). */
KTEST(sekorvu_hooks, task_queries_limits_and_the_kernel_log_need_their_permissions)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const pid_t self = task_pid_vnr(current);
	struct rlimit saved;
	KTEST_ASSERT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, nullptr, &saved), 0);
	KTEST_ASSERT(t, saved.rlim_cur > 0 && saved.rlim_max > 1);

	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	u32 secid = 0;
	security_cred_getsecid(current_cred(), &secid);
	KTEST_EXPECT_EQ(t, secid, sid_of("system_u:system_r:confined_t"));
	security_task_getsecid_obj(current, &secid);
	KTEST_EXPECT_EQ(t, secid, sid_of("system_u:system_r:kernel_t"));

	struct rlimit soft_only = {saved.rlim_cur - 1, saved.rlim_max};
	struct rlimit lower_hard = {saved.rlim_cur - 1, saved.rlim_max - 1};
	const int no_mm = current->mm ? 0 : -EINVAL;
	const struct {
		const char *what;
		int (*call)(pid_t self, struct rlimit *soft_only, struct rlimit *lower_hard);
		int enforcing, permissive;
	} cases[] = {
		{"getpgid by number", [](pid_t p, struct rlimit *, struct rlimit *) { return (int)__do_sys_getpgid(p); }, 0, 0},
		{"getsid by number", [](pid_t p, struct rlimit *, struct rlimit *) { return (int)__do_sys_getsid(p); },
		 -EACCES, 0},
		/* The caller's own session is no query of another task. */
		{"getsid of the caller", [](pid_t, struct rlimit *, struct rlimit *) { return (int)__do_sys_getsid(0); }, 0,
		 0},
		{"setpgid", [](pid_t, struct rlimit *, struct rlimit *) { return security_task_setpgid(current, 0); },
		 -EACCES, 0},
		{"prlimit, nothing asked",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_task_prlimit(current_cred(), current_cred(), 0); },
		 0, 0},
		{"prlimit, read",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_task_prlimit(current_cred(), current_cred(), 1); },
		 0, 0},
		{"prlimit, write",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_task_prlimit(current_cred(), current_cred(), 2); },
		 -EACCES, 0},
		{"prlimit, read and write",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_task_prlimit(current_cred(), current_cred(), 3); },
		 -EACCES, 0},
		{"setrlimit, the soft limit alone",
		 [](pid_t, struct rlimit *s, struct rlimit *) { return do_prlimit(current, RLIMIT_NOFILE, s, nullptr); }, 0, 0},
		{"setrlimit, a lower hard limit",
		 [](pid_t, struct rlimit *, struct rlimit *h) { return do_prlimit(current, RLIMIT_NOFILE, h, nullptr); },
		 -EACCES, 0},
		{"syslog, buffer size",
		 [](pid_t, struct rlimit *, struct rlimit *) { return do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, 0); },
		 0, 0},
		{"syslog, unread count",
		 [](pid_t, struct rlimit *, struct rlimit *) { return do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, 0); },
		 -EACCES, 0},
		{"syslog, read all", [](pid_t, struct rlimit *, struct rlimit *) { return security_syslog(SYSLOG_ACTION_READ_ALL); },
		 0, 0},
		{"syslog, console off",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_syslog(SYSLOG_ACTION_CONSOLE_OFF); }, 0, 0},
		{"syslog, console level",
		 [](pid_t, struct rlimit *, struct rlimit *) { return security_syslog(SYSLOG_ACTION_CONSOLE_LEVEL); }, 0, 0},
		{"syslog, clear", [](pid_t, struct rlimit *, struct rlimit *) { return security_syslog(SYSLOG_ACTION_CLEAR); },
		 -EACCES, 0},
		{"move_pages of a task by number",
		 [](pid_t p, struct rlimit *, struct rlimit *) { return (int)kernel_move_pages(p, 0, nullptr, nullptr, nullptr, 0); },
		 -EACCES, 1},
	};
	for (auto &c : cases) {
		for (int pass = 0; pass < 2; pass++) {
			const bool enforcing = pass == 0;
			set_enforcing(enforcing);
			int got = c.call(self, &soft_only, &lower_hard);
			set_enforcing(false);
			if (got > 0)
				got = 0;
			int want = enforcing ? c.enforcing : c.permissive;
			/* 1: what the call gives once the policy lets it through. */
			if (want == 1)
				want = no_mm;
			if (got != want) {
				pr_err("ktest: %s (%s) gave %d, wanted %d\n", c.what, enforcing ? "enforcing" : "permissive",
				       got, want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
	}
	unbecome(old);
	KTEST_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &saved, nullptr), 0);
}

namespace {

/* What the walk checks hand to a case: a dentry of each label and files
 * opened by the kernel and by the confined domain. */
struct walk_fixture {
	struct path secret, link;
	struct file *kernel_file, *public_file, *log_file;
};

/* Each call made through the VFS, so that the call site is tested with
 * the hook; a result past 0 (a length, a descriptor) counts as 0. */
int through(int (*call)(struct walk_fixture *), struct walk_fixture *fx)
{
	int rc = call(fx);
	return rc > 0 ? 0 : rc;
}

int lock_file(struct file *file, short type)
{
	int fd = receive_fd(file, nullptr, 0);
	if (fd < 0)
		return fd;
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = 0;
	int rc = fcntl_setlk((unsigned int)fd, file, F_SETLK, &fl);
	fl.l_type = F_UNLCK;
	fcntl_setlk((unsigned int)fd, file, F_SETLK, &fl);
	close_fd((unsigned int)fd);
	return rc;
}

int received(struct file *file)
{
	int fd = receive_fd(file, nullptr, 0);
	if (fd >= 0)
		close_fd((unsigned int)fd);
	return fd;
}

} // namespace

/* Path walks, links, extended attributes, ACLs, locks and passed
 * descriptors as the confined domain: each refused while enforcing gives
 * what the kernel's own call gives while permissive. */
KTEST(sekorvu_hooks, walks_links_attributes_locks_and_passed_files_are_checked)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char confined[] = "system_u:system_r:confined_t";
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_sekorvu/closed", 0755), 0);
	struct file *f = create("/kt_sekorvu/closed/inside");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/closed/inside", "system_u:object_r:public_t"), 0);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/closed", "system_u:object_r:secret_t"), 0);
	f = create("/kt_sekorvu/wsecret");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/wsecret", "system_u:object_r:secret_t"), 0);
	f = create("/kt_sekorvu/wpublic");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/wpublic", "system_u:object_r:public_t"), 0);
	KTEST_ASSERT_EQ(t, init_symlink("/kt_sekorvu/wpublic", "/kt_sekorvu/wlink"), 0);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/wlink", "system_u:object_r:secret_t"), 0);
	KTEST_ASSERT_EQ(t, init_symlink("/kt_sekorvu/wpublic", "/kt_sekorvu/wplink"), 0);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/wplink", "system_u:object_r:public_t"), 0);

	struct walk_fixture fx = {};
	KTEST_ASSERT_EQ(t, kern_path("/kt_sekorvu/wsecret", 0, &fx.secret), 0);
	KTEST_ASSERT_EQ(t, kern_path("/kt_sekorvu/wpublic", 0, &fx.link), 0);
	fx.kernel_file = filp_open("/kt_sekorvu/wpublic", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(fx.kernel_file));
	fx.public_file = labelled("/kt_sekorvu/wpublic2", "system_u:object_r:public_t", confined, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(fx.public_file));
	fx.log_file = labelled("/kt_sekorvu/wlog", "system_u:object_r:log_t", confined, O_WRONLY | O_APPEND);
	KTEST_ASSERT(t, !IS_ERR(fx.log_file));

	const struct {
		const char *what;
		int (*call)(struct walk_fixture *);
		bool refused;
	} cases[] = {
		{"a file under a directory it may not search",
		 [](struct walk_fixture *) { return open_as("system_u:system_r:confined_t", "/kt_sekorvu/closed/inside"); },
		 true},
		{"a file through a link it may not read",
		 [](struct walk_fixture *) { return open_as("system_u:system_r:confined_t", "/kt_sekorvu/wlink"); }, true},
		{"a file through a link it may read",
		 [](struct walk_fixture *) { return open_as("system_u:system_r:confined_t", "/kt_sekorvu/wplink"); }, false},
		{"the label attribute of a secret file",
		 [](struct walk_fixture *x) {
			 char buf[64];
			 return (int)vfs_getxattr(&nop_mnt_idmap, x->secret.dentry, XATTR_NAME_SEKORVU, buf, sizeof(buf));
		 },
		 true},
		{"the attribute names of a secret file",
		 [](struct walk_fixture *x) { return (int)vfs_listxattr(x->secret.dentry, nullptr, 0); }, true},
		{"the attribute names of a public file",
		 [](struct walk_fixture *x) { return (int)vfs_listxattr(x->link.dentry, nullptr, 0); }, false},
		{"the access ACL of a secret file",
		 [](struct walk_fixture *x) {
			 struct posix_acl *acl = vfs_get_acl(&nop_mnt_idmap, x->secret.dentry, "system.posix_acl_access");
			 if (IS_ERR(acl))
				 return (int)PTR_ERR(acl);
			 posix_acl_release(acl);
			 return 0;
		 },
		 true},
		{"removing the ACL of a secret file",
		 [](struct walk_fixture *x) {
			 return vfs_remove_acl(&nop_mnt_idmap, x->secret.dentry, "system.posix_acl_access");
		 },
		 true},
		{"a read lock without lock", [](struct walk_fixture *x) { return lock_file(x->public_file, F_RDLCK); }, true},
		{"a write lock with lock", [](struct walk_fixture *x) { return lock_file(x->log_file, F_WRLCK); }, false},
		{"a passed file of the kernel's", [](struct walk_fixture *x) { return received(x->kernel_file); }, true},
		{"a passed file of its own", [](struct walk_fixture *x) { return received(x->public_file); }, false},
	};
	for (auto &c : cases) {
		const int baseline = through(c.call, &fx);
		/* A refusal the kernel's domain meets too would prove nothing. */
		if (baseline == -EACCES) {
			pr_err("ktest: %s is refused to the kernel's domain\n", c.what);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
		for (int pass = 0; pass < 2; pass++) {
			const bool enforcing = pass == 0;
			set_enforcing(enforcing);
			const struct cred *old = become(confined);
			KTEST_ASSERT(t, old != nullptr);
			int got = through(c.call, &fx);
			unbecome(old);
			set_enforcing(false);
			int want = enforcing && c.refused ? -EACCES : baseline;
			if (got != want) {
				pr_err("ktest: %s (%s) gave %d, wanted %d\n", c.what, enforcing ? "enforcing" : "permissive",
				       got, want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
	}
	fput(fx.kernel_file);
	fput(fx.public_file);
	fput(fx.log_file);
	path_put(&fx.secret);
	path_put(&fx.link);
}

/* Watches and quota control as the confined domain, on a public file and
 * its tmpfs: the kind of watch and its events pick the permissions. */
KTEST(sekorvu_hooks, watches_and_quota_control_need_their_permissions)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct file *f = create("/kt_sekorvu/watched");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/watched", "system_u:object_r:public_t"), 0);
	struct path path;
	KTEST_ASSERT_EQ(t, kern_path("/kt_sekorvu/watched", 0, &path), 0);

	const struct {
		const char *what;
		int kind; /* 0 watch, 1 quotactl, 2 quota_on */
		u64 mask;
		unsigned int type;
		bool with_sb;
		int enforcing, permissive;
	} cases[] = {
		{"watch for changes", 0, FSN_MODIFY, FSNOTIFY_OBJ_TYPE_INODE, true, 0, 0},
		{"watch for reads", 0, FSN_ACCESS | FSN_CLOSE_NOWRITE, FSNOTIFY_OBJ_TYPE_INODE, true, 0, 0},
		{"watch with permission events", 0, FSN_OPEN_PERM, FSNOTIFY_OBJ_TYPE_INODE, true, -EACCES, 0},
		{"watch a mount", 0, FSN_MODIFY, FSNOTIFY_OBJ_TYPE_VFSMOUNT, true, -EACCES, 0},
		/* filesystem:watch is asked before watch_sb. */
		{"watch a file system", 0, FSN_MODIFY, FSNOTIFY_OBJ_TYPE_SB, true, -EACCES, 0},
		{"watch of no known kind", 0, FSN_MODIFY, 7, true, -EINVAL, -EINVAL},
		{"read a quota", 1, QCMD_GETQUOTA, 0, true, 0, 0},
		{"set a quota", 1, QCMD_SETQUOTA, 0, true, -EACCES, 0},
		{"sync quotas", 1, QCMD_SYNC, 0, true, -EACCES, 0},
		{"sync every file system's quotas", 1, QCMD_SYNC, 0, false, 0, 0},
		/* Left to the quota core. */
		{"get the next quota", 1, QCMD_GETNEXTQUOTA, 0, true, 0, 0},
		{"remove quota files", 1, QCMD_X_QUOTARM, 0, true, 0, 0},
		{"turn quotas on with a file", 2, 0, 0, true, -EACCES, 0},
	};
	for (auto &c : cases) {
		for (int pass = 0; pass < 2; pass++) {
			const bool enforcing = pass == 0;
			set_enforcing(enforcing);
			const struct cred *old = become("system_u:system_r:confined_t");
			KTEST_ASSERT(t, old != nullptr);
			int got;
			if (c.kind == 0)
				got = security_path_notify(&path, c.mask, c.type);
			else if (c.kind == 1)
				got = security_quotactl((int)c.mask, 0, 0, c.with_sb ? path.dentry->d_sb : nullptr);
			else
				got = security_quota_on(path.dentry);
			unbecome(old);
			set_enforcing(false);
			int want = enforcing ? c.enforcing : c.permissive;
			if (got != want) {
				pr_err("ktest: %s (%s) gave %d, wanted %d\n", c.what, enforcing ? "enforcing" : "permissive",
				       got, want);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
		}
	}
	path_put(&path);
}

namespace {

/* The label a kernfs node carries, or "" without one. */
void kernfs_label(struct kernfs_node *kn, char *buf, size_t size)
{
	int rc = kernfs_xattr_get(kn, XATTR_NAME_SEKORVU, buf, size - 1);
	buf[rc > 0 ? rc : 0] = '\0';
}

} // namespace

KTEST(sekorvu_hooks, kernfs_nodes_take_their_label_from_their_parent)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *top = kernfs_root_to_node(root);
	char label[96];

	/* A parent without a label leaves its children without one. */
	struct kernfs_node *plain = kernfs_create_dir(top, "plain", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(plain));
	KTEST_EXPECT_EQ(t, kernfs_xattr_get(plain, XATTR_NAME_SEKORVU, nullptr, 0), -ENODATA);

	const char tmpfs[] = "system_u:object_r:tmpfs_t";
	KTEST_ASSERT_EQ(t, kernfs_xattr_set(top, XATTR_NAME_SEKORVU, tmpfs, sizeof(tmpfs) - 1, 0), 0);
	/* The transition from the kernel's domain keeps the parent's type. */
	struct kernfs_node *kid = kernfs_create_dir(top, "kid", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(kid));
	kernfs_label(kid, label, sizeof(label));
	KTEST_EXPECT_STREQ(t, label, tmpfs);

	/* A creator's requested label wins over the transition. */
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred != nullptr);
	sekorvu_cred(cred)->create_sid = sid_of("system_u:object_r:public_t");
	const struct cred *old = override_creds(cred);
	struct kernfs_node *asked = kernfs_create_dir(top, "asked", 0755, nullptr);
	revert_creds(old);
	put_cred(cred);
	KTEST_ASSERT(t, !IS_ERR(asked));
	kernfs_label(asked, label, sizeof(label));
	KTEST_EXPECT_STREQ(t, label, "system_u:object_r:public_t");

	/* A parent label the policy cannot read refuses the child. */
	const char bad[] = "no such context";
	KTEST_ASSERT_EQ(t, kernfs_xattr_set(kid, XATTR_NAME_SEKORVU, bad, sizeof(bad) - 1, 0), 0);
	struct kernfs_node *orphan = kernfs_create_dir(kid, "orphan", 0755, nullptr);
	KTEST_EXPECT(t, IS_ERR(orphan));
	if (!IS_ERR(orphan))
		kernfs_remove(orphan);
	kernfs_destroy_root(root);
}

/* The label exchanges other subsystems use: the module names its
 * attribute, hands out and takes a file's context (a file system's own
 * knowledge without checks, the attribute write with them), forgets a
 * label so that the stored one is read again, tells what a new file
 * would get, and gives copied-up files the lower file's label. */
KTEST(sekorvu_hooks, label_exchanges_name_forget_and_copy_up_labels)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, security_ismaclabel("sekorvu"), 1);
	KTEST_EXPECT_EQ(t, security_ismaclabel("sekorvux"), 0);

	struct file *f = create("/kt_sekorvu/ctx");
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	struct path path;
	KTEST_ASSERT_EQ(t, kern_path("/kt_sekorvu/ctx", 0, &path), 0);
	struct inode *inode = d_backing_inode(path.dentry);
	const u32 made = sid_of("system_u:object_r:made_t");
	const u32 pub = sid_of("system_u:object_r:public_t");
	void *ctx = nullptr;
	u32 len = 0;
	KTEST_EXPECT_EQ(t, security_inode_getsecctx(inode, &ctx, &len), 0);
	KTEST_EXPECT_STREQ(t, static_cast<const char *>(ctx), "system_u:object_r:made_t");
	security_release_secctx(static_cast<char *>(ctx), len);

	/* A file system's own label is taken as it is; the attribute stays. */
	static const char kPub[] = "system_u:object_r:public_t";
	KTEST_EXPECT_EQ(t, security_inode_setsecurity(inode, "sekorvux", kPub, sizeof(kPub), 0), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, security_inode_setsecurity(inode, "sekorvu", nullptr, 0, 0), -EACCES);
	KTEST_EXPECT_EQ(t, security_inode_setsecurity(inode, "sekorvu", "no such", 7, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, security_inode_notifysecctx(inode, const_cast<char *>(kPub), sizeof(kPub)), 0);
	KTEST_EXPECT_EQ(t, sekorvu_inode(inode)->sid, pub);
	KTEST_EXPECT(t, !IS_ERR(inode_security_rcu(inode, true)));

	/* Forgotten, the label is read again from the attribute; in an RCU
	 * walk the walk is sent back first. */
	security_inode_invalidate_secctx(inode);
	KTEST_EXPECT_EQ(t, sekorvu_inode(inode)->initialized, (unsigned char)LABEL_INVALID);
	KTEST_EXPECT_EQ(t, PTR_ERR(inode_security_rcu(inode, true)), -ECHILD);
	KTEST_EXPECT_EQ(t, inode_security_rcu(inode, false)->sid, made);

	/* Through the attribute write and its checks, the label is stored. */
	inode_lock(inode);
	int rc = security_inode_setsecctx(path.dentry, const_cast<char *>(kPub), sizeof(kPub));
	inode_unlock(inode);
	KTEST_EXPECT_EQ(t, rc, 0);
	security_inode_invalidate_secctx(inode);
	KTEST_EXPECT_EQ(t, label_of("/kt_sekorvu/ctx"), pub);

	/* What a new file beside it would get: the directory's transition. */
	struct qstr name = QSTR_INIT("new", 3);
	const char *xattr_name = nullptr;
	KTEST_EXPECT_EQ(t, security_dentry_init_security(path.dentry, S_IFREG, &name, &xattr_name, &ctx, &len), 0);
	KTEST_EXPECT_STREQ(t, xattr_name, "security.sekorvu");
	KTEST_EXPECT_STREQ(t, static_cast<const char *>(ctx), "system_u:object_r:made_t");
	security_release_secctx(static_cast<char *>(ctx), len);
	struct cred *as = prepare_creds();
	KTEST_ASSERT(t, as != nullptr);
	KTEST_EXPECT_EQ(t, security_dentry_create_files_as(path.dentry, S_IFREG, &name, current_cred(), as), 0);
	KTEST_EXPECT_EQ(t, sekorvu_cred(as)->create_sid, made);
	abort_creds(as);

	/* A copy-up creates with the lower file's label and leaves the label
	 * attribute out of the copy. */
	struct cred *up = nullptr;
	KTEST_EXPECT_EQ(t, security_inode_copy_up(path.dentry, &up), 0);
	KTEST_ASSERT(t, up != nullptr);
	KTEST_EXPECT_EQ(t, sekorvu_cred(up)->create_sid, pub);
	abort_creds(up);
	KTEST_EXPECT_EQ(t, security_inode_copy_up_xattr(path.dentry, "security.sekorvu"), -ECANCELED);
	KTEST_EXPECT_EQ(t, security_inode_copy_up_xattr(path.dentry, "user.x"), -EOPNOTSUPP);
	path_put(&path);
}

/* A backing file stands behind a user file: it records the user file's
 * label, and mapping it is checked with the credentials that opened it
 * (here the confined domain's, not the kernel's that asks). */
KTEST(sekorvu_hooks, backing_files_take_the_user_file_label_and_their_opener_checks)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct file *made = create("/kt_sekorvu/backed");
	KTEST_ASSERT(t, !IS_ERR(made));
	fput(made);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/backed", "system_u:object_r:public_t"), 0);
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	struct file *user = filp_open("/kt_sekorvu/backed", O_RDONLY, 0);
	struct file *bf = alloc_empty_backing_file(O_RDONLY, current_cred(), user);
	int open_rc = -1;
	if (!IS_ERR(user) && !IS_ERR(bf)) {
		backing_file_set_user_path(bf, &user->f_path);
		path_get(&user->f_path);
		open_rc = vfs_open(&user->f_path, bf);
	}
	unbecome(old);
	KTEST_ASSERT(t, !IS_ERR(user));
	KTEST_ASSERT(t, !IS_ERR(bf));
	KTEST_EXPECT_EQ(t, open_rc, 0);
	KTEST_EXPECT_EQ(t, sekorvu_backing_file(bf)->uf_sid, sid_of("system_u:system_r:confined_t"));

	set_enforcing(true);
	struct vm_area_struct vma = {};
	vma.__vm_flags = VM_READ;
	const int read_rc = security_mmap_backing_file(&vma, bf, user);
	vma.__vm_flags = VM_READ | VM_EXEC;
	const int exec_rc = security_mmap_backing_file(&vma, bf, user);
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, read_rc, 0);
	KTEST_EXPECT_EQ(t, exec_rc, -EACCES);
	fput(bf);
	fput(user);
}

/* Binder calls, transfers and context managers, perf-event opens and
 * commands a ring passes to a file are each one check between labels. */
KTEST(sekorvu_hooks, binder_perf_and_ring_commands_are_checked_by_label)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct file *by_confined = labelled("/kt_sekorvu/bpub", "system_u:object_r:public_t",
					    "system_u:system_r:confined_t", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(by_confined));
	struct file *secret = create("/kt_sekorvu/bsecret");
	KTEST_ASSERT(t, !IS_ERR(secret));
	fput(secret);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/bsecret", "system_u:object_r:secret_t"), 0);
	secret = filp_open("/kt_sekorvu/bsecret", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(secret));
	struct cred *confined = prepare_creds();
	KTEST_ASSERT(t, confined != nullptr);
	sekorvu_cred(confined)->sid = sid_of("system_u:system_r:confined_t");
	const struct cred *kernel = current_cred();

	set_enforcing(true);
	KTEST_EXPECT_EQ(t, security_binder_set_context_mgr(kernel), 0);
	KTEST_EXPECT_EQ(t, security_binder_set_context_mgr(confined), -EACCES);
	KTEST_EXPECT_EQ(t, security_binder_transaction(kernel, confined), 0);
	/* Sent on the confined domain's behalf: the kernel may not act as it. */
	KTEST_EXPECT_EQ(t, security_binder_transaction(confined, kernel), -EACCES);
	const struct cred *old = override_creds(confined);
	const int own_call = security_binder_transaction(confined, kernel);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, own_call, 0);
	KTEST_EXPECT_EQ(t, security_binder_transfer_binder(kernel, confined), 0);
	KTEST_EXPECT_EQ(t, security_binder_transfer_binder(confined, kernel), -EACCES);
	/* A file the receiver opened itself passes; the kernel's descriptor
	 * may not be used by the confined receiver. */
	KTEST_EXPECT_EQ(t, security_binder_transfer_file(kernel, confined, by_confined), 0);
	KTEST_EXPECT_EQ(t, security_binder_transfer_file(kernel, confined, secret), -EACCES);

	KTEST_EXPECT_EQ(t, security_perf_event_open(nullptr, PERF_SECURITY_OPEN), 0);
	KTEST_EXPECT_EQ(t, security_perf_event_open(nullptr, PERF_SECURITY_CPU), -EACCES);
	KTEST_EXPECT_EQ(t, security_perf_event_open(nullptr, 7), -EINVAL);
	/* An event made by the confined domain: the kernel may read it only. */
	struct perf_event event = {};
	old = override_creds(confined);
	const int made = security_perf_event_alloc(&event);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, made, 0);
	if (!made) {
		KTEST_EXPECT_EQ(t, sekorvu_perf_event(&event)->sid, cred_sid(confined));
		KTEST_EXPECT_EQ(t, security_perf_event_read(&event), 0);
		KTEST_EXPECT_EQ(t, security_perf_event_write(&event), -EACCES);
		security_perf_event_free(&event);
	}

	struct io_uring_cmd cmd = {};
	cmd.file = by_confined;
	KTEST_EXPECT_EQ(t, security_uring_cmd(&cmd), 0);
	cmd.file = secret;
	KTEST_EXPECT_EQ(t, security_uring_cmd(&cmd), -EACCES);
	set_enforcing(false);
	put_cred(confined);
	fput(secret);
	fput(by_confined);
}

/* A protection change of a backing file's area is checked as the current
 * task's use of the user-visible file (its label and path), then as the
 * opener's use of the backing file. */
KTEST(sekorvu_hooks, backing_file_protection_changes_check_the_user_file_then_the_opener)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct file *made = create("/kt_sekorvu/mprot");
	KTEST_ASSERT(t, !IS_ERR(made));
	fput(made);
	KTEST_ASSERT_EQ(t, set_label("/kt_sekorvu/mprot", "system_u:object_r:public_t"), 0);
	/* The user file is the kernel's; the backing file is opened by the
	 * confined domain for it. */
	struct file *user = filp_open("/kt_sekorvu/mprot", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(user));
	const struct cred *old = become("system_u:system_r:confined_t");
	KTEST_ASSERT(t, old != nullptr);
	struct file *bf = alloc_empty_backing_file(O_RDONLY, current_cred(), user);
	int open_rc = -1;
	if (!IS_ERR(bf)) {
		backing_file_set_user_path(bf, &user->f_path);
		path_get(&user->f_path);
		open_rc = vfs_open(&user->f_path, bf);
	}
	unbecome(old);
	KTEST_ASSERT(t, !IS_ERR(bf));
	KTEST_EXPECT_EQ(t, open_rc, 0);
	KTEST_EXPECT_EQ(t, sekorvu_backing_file(bf)->uf_sid, (u32)SECINITSID_KERNEL);

	struct vm_area_struct vma = {};
	vma.vm_file = bf;
	/* Already executable: the memory rules of the task do not apply. */
	vma.__vm_flags = VM_READ | VM_EXEC;
	set_enforcing(true);
	/* The kernel's domain may read and execute public files; the opener
	 * may read but not execute them. */
	const int kernel_read = security_file_mprotect(&vma, PROT_READ, PROT_READ);
	const int kernel_exec = security_file_mprotect(&vma, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
	/* The confined domain may not use the kernel's user file, though the
	 * backing file is its own: the user-file check names the user file's
	 * label. server_t may use the kernel's descriptors. */
	old = become("system_u:system_r:confined_t");
	const int confined_read = security_file_mprotect(&vma, PROT_READ, PROT_READ);
	unbecome(old);
	old = become("system_u:system_r:server_t");
	const int shared_read = security_file_mprotect(&vma, PROT_READ, PROT_READ);
	unbecome(old);
	/* An ordinary file's area is checked once, as the caller's. */
	vma.vm_file = user;
	const int plain_exec = security_file_mprotect(&vma, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, kernel_read, 0);
	KTEST_EXPECT_EQ(t, kernel_exec, -EACCES);
	KTEST_EXPECT_EQ(t, confined_read, -EACCES);
	KTEST_EXPECT_EQ(t, shared_read, 0);
	KTEST_EXPECT_EQ(t, plain_exec, 0);
	fput(bf);
	fput(user);
}

/* A BPF map's descriptor is checked as the map: a receiver that may use
 * the descriptor still needs map_read and map_write on the map's label,
 * when it is passed in and when it comes over binder. */
KTEST(sekorvu_hooks, bpf_descriptors_are_checked_as_their_object)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	union bpf_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.map_type = BPF_MAP_TYPE_ARRAY;
	attr.key_size = 4;
	attr.value_size = 8;
	attr.max_entries = 1;
	const int fd = kern_sys_bpf(BPF_MAP_CREATE, &attr, sizeof(attr));
	KTEST_ASSERT(t, fd >= 0);
	struct file *map_file = fget((unsigned int)fd);
	KTEST_ASSERT(t, map_file != nullptr);
	struct file *plain = labelled("/kt_sekorvu/bplain", "system_u:object_r:public_t", "system_u:system_r:kernel_t",
				      O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(plain));
	struct cred *server = prepare_creds();
	KTEST_ASSERT(t, server != nullptr);
	sekorvu_cred(server)->sid = sid_of("system_u:system_r:server_t");
	const struct cred *kernel = current_cred();

	set_enforcing(true);
	const int kernel_map = security_file_receive(map_file);
	const struct cred *old = override_creds(server);
	const int server_plain = security_file_receive(plain);
	const int server_map = security_file_receive(map_file);
	revert_creds(old);
	const int binder_plain = security_binder_transfer_file(kernel, server, plain);
	const int binder_map = security_binder_transfer_file(kernel, server, map_file);
	set_enforcing(false);
	KTEST_EXPECT_EQ(t, kernel_map, 0);
	KTEST_EXPECT_EQ(t, server_plain, 0);
	KTEST_EXPECT_EQ(t, server_map, -EACCES);
	KTEST_EXPECT_EQ(t, binder_plain, 0);
	KTEST_EXPECT_EQ(t, binder_map, -EACCES);
	put_cred(server);
	fput(plain);
	fput(map_file);
	close_fd((unsigned int)fd);
}

namespace {

/* A key manager's context: the header, then the text without its NUL. */
struct user_ctx {
	struct xfrm_user_sec_ctx hdr;
	char text[4096];
};

struct user_ctx *user_context(const char *text, u8 doi, u16 len)
{
	struct user_ctx *u = static_cast<struct user_ctx *>(kzalloc(sizeof(*u), GFP_KERNEL));
	if (!u)
		return nullptr;
	u->hdr.len = sizeof(u->hdr) + len;
	u->hdr.ctx_doi = doi;
	u->hdr.ctx_alg = 1;
	u->hdr.ctx_len = len;
	memcpy(u->text, text, strlen(text));
	return u;
}

/* A label as the module makes one, for the cases that need a label the
 * policy would not let them make. */
struct xfrm_sec_ctx *hand_label(u32 sid, u8 doi)
{
	struct xfrm_sec_ctx *ctx = static_cast<struct xfrm_sec_ctx *>(kzalloc(sizeof(*ctx) + 1, GFP_KERNEL));
	if (ctx) {
		ctx->ctx_doi = doi;
		ctx->ctx_alg = 1;
		ctx->ctx_len = 1;
		ctx->ctx_sid = sid;
	}
	return ctx;
}

/* Gives skb a security path of n states (applied in array order). */
bool set_sec_path(struct sk_buff *skb, struct xfrm_state *const *states, int n)
{
	struct sec_path *sp = static_cast<struct sec_path *>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
	if (!sp)
		return false;
	sp->len = n;
	sp->olen = 0;
	sp->verified_cnt = 0;
	for (int i = 0; i < n; i++)
		sp->xvec[i] = states[i];
	return true;
}

/* The stand-in states hold no references: empty the path before the
 * packet is freed. */
void free_labelled_packet(struct sk_buff *skb)
{
	if (!skb)
		return;
	struct sec_path *sp = skb_sec_path(skb);
	if (sp)
		sp->len = 0;
	skb->_skb_refdst = 0;
	kfree_skb(skb);
}

} // namespace

/* IPsec labels: made from a key manager's context when the task may set
 * it, copied and counted, matched against flows, read back from the
 * states a packet went through, and required of sockets unless the
 * policy lets them use unlabelled traffic. */
KTEST(sekorvu_hooks, ipsec_labels_are_made_matched_and_read_from_packets)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const char kIpsec[] = "system_u:object_r:ipsec_t";
	const char kKernel[] = "system_u:system_r:kernel_t";
	const u32 ipsec = sid_of(kIpsec), kernel = sid_of(kKernel), confined = sid_of("system_u:system_r:confined_t");
	const int before = atomic_read(&sekorvu_xfrm_refcount);
	struct user_ctx *good = user_context(kIpsec, 1, sizeof(kIpsec) - 1);
	struct user_ctx *longest = user_context(kIpsec, 1, 4095);
	struct user_ctx *too_long = user_context(kIpsec, 1, 4096);
	struct user_ctx *other_doi = user_context(kIpsec, 2, sizeof(kIpsec) - 1);
	struct user_ctx *secret = user_context("system_u:object_r:secret_t", 1, 26);
	struct user_ctx *nonsense = user_context("no context", 1, 10);
	struct user_ctx *kern_ctx = user_context(kKernel, 1, sizeof(kKernel) - 1);
	KTEST_ASSERT(t, good && longest && too_long && other_doi && secret && nonsense && kern_ctx);

	set_enforcing(true);
	struct xfrm_sec_ctx *pol = nullptr, *pol_long = nullptr, *refused = nullptr, *copy = nullptr;
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&pol, &good->hdr, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&pol_long, &longest->hdr, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&refused, &too_long->hdr, GFP_KERNEL), -ENOMEM);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&refused, &other_doi->hdr, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&refused, nullptr, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&refused, &secret->hdr, GFP_KERNEL), -EACCES);
	KTEST_EXPECT(t, security_xfrm_policy_alloc(&refused, &nonsense->hdr, GFP_KERNEL) < 0);
	KTEST_EXPECT(t, refused == nullptr);
	KTEST_ASSERT(t, pol != nullptr && pol_long != nullptr);
	KTEST_EXPECT_EQ(t, pol->ctx_sid, ipsec);
	KTEST_EXPECT_EQ(t, (int)pol->ctx_len, (int)sizeof(kIpsec));
	KTEST_EXPECT_STREQ(t, pol->ctx_str, kIpsec);
	KTEST_EXPECT_EQ(t, pol_long->ctx_sid, ipsec);
	KTEST_EXPECT_EQ(t, (int)pol_long->ctx_len, 4096);
	KTEST_EXPECT_EQ(t, atomic_read(&sekorvu_xfrm_refcount), before + 2);
	/* A copy keeps text, SID and length, and counts. */
	KTEST_EXPECT_EQ(t, security_xfrm_policy_clone(nullptr, &copy), 0);
	KTEST_EXPECT(t, copy == nullptr);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_clone(pol, &copy), 0);
	KTEST_ASSERT(t, copy != nullptr);
	KTEST_EXPECT_EQ(t, copy->ctx_sid, pol->ctx_sid);
	KTEST_EXPECT_EQ(t, copy->ctx_len, pol->ctx_len);
	KTEST_EXPECT_STREQ(t, copy->ctx_str, kIpsec);
	KTEST_EXPECT_EQ(t, atomic_read(&sekorvu_xfrm_refcount), before + 3);
	security_xfrm_policy_free(copy);
	security_xfrm_policy_free(pol_long);
	KTEST_EXPECT_EQ(t, atomic_read(&sekorvu_xfrm_refcount), before + 1);
	/* A labelled packet's peer checks are on while any label lives. */
	KTEST_EXPECT(t, sekorvu_peerlbl_enabled());

	/* Deleting needs setcontext on the label; matching needs polmatch
	 * from the flow, a refusal meaning the policy does not apply. */
	struct xfrm_sec_ctx *secret_label = hand_label(sid_of("system_u:object_r:secret_t"), 1);
	struct xfrm_sec_ctx *foreign = hand_label(ipsec, 2);
	KTEST_ASSERT(t, secret_label && foreign);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_delete(nullptr), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_delete(pol), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_delete(secret_label), -EACCES);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_lookup(nullptr, confined), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_lookup(pol, kernel), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_lookup(pol, confined), -ESRCH);
	KTEST_EXPECT_EQ(t, security_xfrm_policy_lookup(foreign, kernel), -EINVAL);

	/* States: one from a key manager, one acquired for the policy with
	 * the flow's SID, one unlabelled. */
	struct xfrm_state labelled_state = {}, acquired = {}, plain_state = {}, foreign_state = {};
	KTEST_EXPECT_EQ(t, security_xfrm_state_alloc(&labelled_state, &kern_ctx->hdr), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(&plain_state, nullptr, kernel), 0);
	KTEST_EXPECT(t, plain_state.security == nullptr);
	KTEST_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(&acquired, pol, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(&acquired, pol, ipsec), 0);
	KTEST_ASSERT(t, labelled_state.security != nullptr && acquired.security != nullptr);
	KTEST_EXPECT_EQ(t, acquired.security->ctx_sid, ipsec);
	KTEST_EXPECT_STREQ(t, acquired.security->ctx_str, kIpsec);
	KTEST_EXPECT_EQ(t, (int)acquired.security->ctx_len, (int)sizeof(kIpsec));
	KTEST_EXPECT_EQ(t, security_xfrm_state_delete(&labelled_state), 0);
	KTEST_EXPECT_EQ(t, security_xfrm_state_delete(&plain_state), 0);
	foreign_state.security = foreign;

	struct xfrm_policy unlabelled_policy = {}, kernel_policy = {};
	struct xfrm_sec_ctx *kernel_pol = nullptr;
	KTEST_EXPECT_EQ(t, security_xfrm_policy_alloc(&kernel_pol, &kern_ctx->hdr, GFP_KERNEL), 0);
	kernel_policy.security = kernel_pol;
	struct flowi_common flow_kernel = {}, flow_confined = {};
	flow_kernel.flowic_secid = kernel;
	flow_confined.flowic_secid = confined;
	const struct {
		const char *what;
		struct xfrm_state *x;
		struct xfrm_policy *xp;
		const struct flowi_common *flow;
		int want;
	} matches[] = {
		{"unlabelled policy, unlabelled state", &plain_state, &unlabelled_policy, &flow_kernel, 1},
		{"unlabelled policy, labelled state", &labelled_state, &unlabelled_policy, &flow_kernel, 0},
		{"labelled policy, unlabelled state", &plain_state, &kernel_policy, &flow_kernel, 0},
		{"labelled policy, foreign state", &foreign_state, &kernel_policy, &flow_kernel, 0},
		{"labelled policy, the flow's state", &labelled_state, &kernel_policy, &flow_kernel, 1},
		{"labelled policy, another flow", &labelled_state, &kernel_policy, &flow_confined, 0},
	};
	for (auto &m : matches) {
		/* Called directly: the framework asks only the first module
		 * with the hook, which in this image's order is the BPF one. */
		const int got = sekorvu_xfrm_state_pol_flow_match(m.x, m.xp, m.flow);
		if (got != m.want) {
			pr_err("ktest: %s gave %d, wanted %d\n", m.what, got, m.want);
			ktest_fail(t, __FILE__, __LINE__, m.what);
		}
	}

	/* Received packets: the last labelled state applied names the peer;
	 * checking all, two labels that differ fail. */
	struct sk_buff *two = loopback_tcp_packet(40), *same = loopback_tcp_packet(40), *none = loopback_tcp_packet(40);
	KTEST_ASSERT(t, two && same && none);
	struct xfrm_state *const differ[] = {&labelled_state, &foreign_state, &acquired};
	struct xfrm_state *const agree[] = {&acquired, &plain_state, &acquired};
	KTEST_ASSERT(t, set_sec_path(two, differ, 3) && set_sec_path(same, agree, 3));
	u32 sid = 77;
	KTEST_EXPECT_EQ(t, security_xfrm_decode_session(two, &sid), -EINVAL);
	KTEST_EXPECT_EQ(t, sid, 0u);
	struct flowi_common classified = {};
	security_skb_classify_flow(two, &classified);
	KTEST_EXPECT_EQ(t, classified.flowic_secid, ipsec);
	KTEST_EXPECT_EQ(t, security_xfrm_decode_session(same, &sid), 0);
	KTEST_EXPECT_EQ(t, sid, ipsec);
	KTEST_EXPECT_EQ(t, security_xfrm_decode_session(none, &sid), 0);
	KTEST_EXPECT_EQ(t, sid, 0u);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_decode_session(nullptr, &sid, 1), 0);
	KTEST_EXPECT_EQ(t, sid, 0u);
	/* The receive check takes the first labelled state in order applied,
	 * or the unlabelled SID. */
	const u32 server = sid_of("system_u:system_r:server_t");
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_sock_rcv_skb(kernel, none, nullptr), 0);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_sock_rcv_skb(confined, none, nullptr), 0);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_sock_rcv_skb(server, none, nullptr), -EACCES);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_sock_rcv_skb(kernel, same, nullptr), 0);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_sock_rcv_skb(kernel, two, nullptr), -EACCES); /* the kernel's own label */
	/* Sending: transform packets pass; a route whose chain has a labelled
	 * state passes; otherwise sendto on unlabelled traffic. */
	struct dst_entry route = {};
	struct xfrm_dst bundle = {};
	bundle.dst.xfrm = &plain_state;
	bundle.child = &route;
	route.xfrm = &acquired;
	none->_skb_refdst = (unsigned long)&bundle.dst | SKB_DST_NOREF;
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_postroute_last(server, none, nullptr, IPPROTO_TCP), 0);
	route.xfrm = nullptr;
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_postroute_last(server, none, nullptr, IPPROTO_TCP), -EACCES);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_postroute_last(server, none, nullptr, IPPROTO_ESP), 0);
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_postroute_last(kernel, none, nullptr, IPPROTO_TCP), 0);
	/* A sent packet's label is its route's state's. */
	bundle.dst.xfrm = &labelled_state;
	KTEST_EXPECT_EQ(t, sekorvu_xfrm_skb_sid(none, &sid), 0);
	KTEST_EXPECT_EQ(t, sid, kernel);
	set_enforcing(false);

	free_labelled_packet(two);
	free_labelled_packet(same);
	free_labelled_packet(none);
	security_xfrm_state_free(&labelled_state);
	security_xfrm_state_free(&acquired);
	security_xfrm_state_free(&plain_state);
	security_xfrm_policy_free(kernel_pol);
	security_xfrm_policy_free(pol);
	KTEST_EXPECT_EQ(t, atomic_read(&sekorvu_xfrm_refcount), before);
	kfree(foreign);
	kfree(secret_label);
	kfree(good);
	kfree(longest);
	kfree(too_long);
	kfree(other_doi);
	kfree(secret);
	kfree(nonsense);
	kfree(kern_ctx);
}

/* SCTP associations label themselves from their peer and must be allowed
 * to join a socket whose first peer had another label; address lists are
 * walked entry by entry; a peeled-off socket takes the association's
 * labels. MPTCP subflows take their connection's, TUN queues their
 * maker's until an opener takes them over, and InfiniBand contexts are
 * checked against key and port labels. */
KTEST(sekorvu_hooks, sctp_mptcp_tun_and_infiniband_are_labelled_and_checked)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	const u32 kernel = sid_of("system_u:system_r:kernel_t"), confined = sid_of("system_u:system_r:confined_t");
	const u32 ipsec = sid_of("system_u:object_r:ipsec_t"), other_peer = sid_of("system_u:object_r:other_peer_t");
	struct socket *sock = nullptr, *peeled = nullptr, *flow = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &peeled), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &flow), 0);
	struct sk_security_struct *sksec = sekorvu_sock(sock->sk);
	sksec->sclass = SECCLASS_SCTP_SOCKET;
	sksec->sid = kernel;
	struct sctp_association asoc = {sock->sk, 0, 0};
	struct sk_buff *skb = loopback_tcp_packet(40);
	KTEST_ASSERT(t, skb != nullptr);
	const bool ext = sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS];

	/* With SCTP sockets in the generic class, nothing is labelled and a
	 * peeled-off socket is an ordinary clone. */
	sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS] = false;
	KTEST_EXPECT_EQ(t, security_sctp_assoc_request(&asoc, skb), 0);
	KTEST_EXPECT_EQ(t, asoc.secid, 0u);
	KTEST_EXPECT_EQ(t, (int)sksec->sctp_assoc_state, (int)SCTP_ASSOC_UNSET);
	security_sctp_sk_clone(&asoc, sock->sk, peeled->sk);
	KTEST_EXPECT_EQ(t, sekorvu_sock(peeled->sk)->sid, kernel);
	KTEST_EXPECT_EQ(t, sekorvu_sock(peeled->sk)->sclass, (u16)SECCLASS_SCTP_SOCKET);

	sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS] = true;
	set_enforcing(true);
	/* The first association sets the socket's peer: unlabelled, since
	 * nothing labels packets yet. */
	KTEST_EXPECT_EQ(t, security_sctp_assoc_request(&asoc, skb), 0);
	KTEST_EXPECT_EQ(t, asoc.peer_secid, (u32)SECINITSID_UNLABELED);
	KTEST_EXPECT_EQ(t, asoc.secid, kernel);
	KTEST_EXPECT_EQ(t, (int)sksec->sctp_assoc_state, (int)SCTP_ASSOC_SET);
	KTEST_EXPECT_EQ(t, sksec->peer_sid, (u32)SECINITSID_UNLABELED);
	/* Later ones from the same peer pass without a check; from a peer of
	 * another label (an IPsec state's, which switches peer labels on)
	 * they need association from the socket's first peer. */
	KTEST_EXPECT_EQ(t, security_sctp_assoc_established(&asoc, skb), 0);
	struct xfrm_state state = {};
	state.security = hand_label(ipsec, 1);
	KTEST_ASSERT(t, state.security != nullptr);
	atomic_inc(&sekorvu_xfrm_refcount);
	struct xfrm_state *const path[] = {&state};
	KTEST_ASSERT(t, set_sec_path(skb, path, 1));
	KTEST_EXPECT_EQ(t, security_sctp_assoc_established(&asoc, skb), 0);
	KTEST_EXPECT_EQ(t, asoc.peer_secid, ipsec);
	KTEST_EXPECT_EQ(t, sksec->peer_sid, (u32)SECINITSID_UNLABELED);
	state.security->ctx_sid = other_peer;
	KTEST_EXPECT_EQ(t, security_sctp_assoc_established(&asoc, skb), -EACCES);
	skb_sec_path(skb)->len = 0;
	atomic_dec(&sekorvu_xfrm_refcount);
	kfree(state.security);

	/* A peeled-off socket takes the association's labels. */
	asoc.secid = confined;
	asoc.peer_secid = ipsec;
	security_sctp_sk_clone(&asoc, sock->sk, peeled->sk);
	KTEST_EXPECT_EQ(t, sekorvu_sock(peeled->sk)->sid, confined);
	KTEST_EXPECT_EQ(t, sekorvu_sock(peeled->sk)->peer_sid, ipsec);
	KTEST_EXPECT_EQ(t, sekorvu_sock(peeled->sk)->sclass, (u16)SECCLASS_SCTP_SOCKET);

	/* Address lists: IPv4 on the loopback node then IPv6 on another node
	 * (44 bytes); the confined domain's socket may bind only the first. */
	struct sockaddr_in v4 = inet_addr(kLoopback, 0);
	struct sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	v6.sin6_addr.s6_addr[15] = 1;
	static_assert(sizeof(v4) == 16 && sizeof(v6) == 28);
	alignas(8) u8 list[44];
	memcpy(list, &v4, sizeof(v4));
	memcpy(list + sizeof(v4), &v6, sizeof(v6));
	auto *addrs = reinterpret_cast<struct sockaddr *>(list);
	constexpr int kBindxAdd = 100, kConnectx = 110;
	KTEST_EXPECT_EQ(t, security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 44), 0);
	KTEST_EXPECT_EQ(t, security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 30), -EINVAL);
	KTEST_EXPECT_EQ(t, security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 17), -EINVAL);
	KTEST_EXPECT_EQ(t, security_sctp_bind_connect(sock->sk, 42, addrs, 16), -EINVAL);
	addrs->sa_family = 99;
	KTEST_EXPECT_EQ(t, security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 44), -EINVAL);
	addrs->sa_family = AF_INET;
	sksec->sid = confined;
	const struct cred *old = become("system_u:system_r:confined_t");
	const int confined_first = security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 16);
	const int confined_both = security_sctp_bind_connect(sock->sk, kBindxAdd, addrs, 44);
	unbecome(old);
	KTEST_EXPECT_EQ(t, confined_first, 0);
	KTEST_EXPECT_EQ(t, confined_both, -EACCES);
	sksec->sid = kernel;
	lock_sock(sock->sk);
	const int connectx = security_sctp_bind_connect(sock->sk, kConnectx, addrs, 16);
	release_sock(sock->sk);
	KTEST_EXPECT_EQ(t, connectx, 0);

	/* An MPTCP subflow takes its connection's class and label. */
	KTEST_EXPECT_EQ(t, security_mptcp_add_subflow(sock->sk, flow->sk), 0);
	KTEST_EXPECT_EQ(t, sekorvu_sock(flow->sk)->sid, kernel);
	KTEST_EXPECT_EQ(t, sekorvu_sock(flow->sk)->sclass, (u16)SECCLASS_SCTP_SOCKET);

	/* TUN: a queue carries its maker's label until an opener that may
	 * relabel it takes it over. */
	void *queue = nullptr;
	old = become("system_u:system_r:confined_t");
	const int made = security_tun_dev_alloc_security(&queue);
	const int confined_create = security_tun_dev_create();
	unbecome(old);
	KTEST_ASSERT_EQ(t, made, 0);
	struct tun_security_struct *tunsec = static_cast<struct tun_security_struct *>(queue);
	KTEST_EXPECT_EQ(t, tunsec->sid, confined);
	KTEST_EXPECT_EQ(t, confined_create, -EACCES);
	KTEST_EXPECT_EQ(t, security_tun_dev_create(), 0);
	KTEST_EXPECT_EQ(t, security_tun_dev_attach_queue(queue), 0);
	KTEST_EXPECT_EQ(t, security_tun_dev_open(queue), 0);
	KTEST_EXPECT_EQ(t, tunsec->sid, kernel);
	old = become("system_u:system_r:confined_t");
	const int confined_open = security_tun_dev_open(queue);
	const int confined_attach = security_tun_dev_attach_queue(queue);
	unbecome(old);
	KTEST_EXPECT_EQ(t, confined_open, -EACCES);
	KTEST_EXPECT_EQ(t, confined_attach, -EACCES);
	KTEST_EXPECT_EQ(t, tunsec->sid, kernel);
	KTEST_EXPECT_EQ(t, security_tun_dev_attach(flow->sk, queue), 0);
	KTEST_EXPECT_EQ(t, sekorvu_sock(flow->sk)->sid, kernel);
	KTEST_EXPECT_EQ(t, sekorvu_sock(flow->sk)->sclass, (u16)SECCLASS_TUN_SOCKET);
	security_tun_dev_free_security(queue);

	/* InfiniBand: keys and ports without a rule of their own are
	 * unlabelled. */
	void *ib_confined = nullptr, *ib_kernel = nullptr;
	old = become("system_u:system_r:confined_t");
	const int ib_made = security_ib_alloc_security(&ib_confined);
	unbecome(old);
	KTEST_ASSERT_EQ(t, ib_made, 0);
	KTEST_ASSERT_EQ(t, security_ib_alloc_security(&ib_kernel), 0);
	KTEST_EXPECT_EQ(t, static_cast<struct ib_security_struct *>(ib_confined)->sid, confined);
	KTEST_EXPECT_EQ(t, security_ib_pkey_access(ib_confined, 0xfe80000000000000ULL, 0x7fff), 0);
	KTEST_EXPECT_EQ(t, security_ib_pkey_access(ib_kernel, 0xfe80000000000000ULL, 0x7fff), -EACCES);
	KTEST_EXPECT_EQ(t, security_ib_endport_manage_subnet(ib_kernel, "ib0", 1), 0);
	KTEST_EXPECT_EQ(t, security_ib_endport_manage_subnet(ib_confined, "ib0", 1), -EACCES);
	security_ib_free_security(ib_confined);
	security_ib_free_security(ib_kernel);
	set_enforcing(false);

	sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS] = ext;
	free_labelled_packet(skb);
	sock_release(sock);
	sock_release(peeled);
	sock_release(flow);
}

namespace {

/* What the route lookups were handed for one socket: the security id of
 * the last flow and how many there were. The IPv4 lookup takes the flow
 * second and the socket third, the IPv6 one the socket second and the
 * flow third. */
struct {
	const struct sock *sk;
	u32 secid;
	int count;
} routed;

int routed_v4(struct kprobe *, struct pt_regs *regs)
{
	if ((const struct sock *)regs->dx == READ_ONCE(routed.sk)) {
		routed.secid = ((const struct flowi4 *)regs->si)->__fl_common.flowic_secid;
		routed.count++;
	}
	return 0;
}

int routed_v6(struct kprobe *, struct pt_regs *regs)
{
	if ((const struct sock *)regs->si == READ_ONCE(routed.sk)) {
		routed.secid = ((const struct flowi6 *)regs->dx)->__fl_common.flowic_secid;
		routed.count++;
	}
	return 0;
}

} // namespace

/* A socket's output flows carry its label to the route lookup, which
 * hands it on to the IPsec policies: connects and sends, UDP and TCP,
 * over IPv4 and IPv6. An IPv4 connect keeps its flow in the socket's
 * cork, where it is read; the other flows are seen at their lookup (the
 * connects' own calls of the IPv4 lookup are inlined, out of a probe's
 * reach). */
KTEST(sekorvu_hooks, output_flows_carry_their_sockets_label)
{
	NEED_MODULE(t);
	KTEST_ASSERT_EQ(t, ensure_loaded(), 0);
	struct kprobe v4 = {}, v6 = {};
	v4.symbol_name = "ip_route_output_flow";
	v4.pre_handler = routed_v4;
	v6.symbol_name = "ip6_dst_lookup_flow";
	v6.pre_handler = routed_v6;
	KTEST_ASSERT_EQ(t, register_kprobe(&v4), 0);
	int v6_rc = register_kprobe(&v6);
	KTEST_EXPECT_EQ(t, v6_rc, 0);
	if (v6_rc) {
		unregister_kprobe(&v4);
		return;
	}

	struct sockaddr_in to4 = inet_addr(kLoopback, 9);
	struct sockaddr_in6 to6 = {};
	to6.sin6_family = AF_INET6;
	to6.sin6_port = htons(9);
	to6.sin6_addr = in6addr_loopback;
	const struct {
		const char *what;
		int family, type;
		bool connect;
	} cases[] = {
		{"UDP over IPv4, connected", AF_INET, SOCK_DGRAM, true},
		{"UDP over IPv4, sent to an address", AF_INET, SOCK_DGRAM, false},
		{"TCP over IPv4", AF_INET, SOCK_STREAM, true},
		{"UDP over IPv6, connected", AF_INET6, SOCK_DGRAM, true},
		{"UDP over IPv6, sent to an address", AF_INET6, SOCK_DGRAM, false},
		{"TCP over IPv6", AF_INET6, SOCK_STREAM, true},
	};
	for (auto &c : cases) {
		struct socket *sock = nullptr;
		if (sock_create_kern(&init_net, c.family, c.type, 0, &sock)) {
			pr_err("ktest: %s: no socket\n", c.what);
			ktest_fail(t, __FILE__, __LINE__, c.what);
			continue;
		}
		struct sockaddr *to = c.family == AF_INET ? reinterpret_cast<struct sockaddr *>(&to4)
							  : reinterpret_cast<struct sockaddr *>(&to6);
		int len = c.family == AF_INET ? (int)sizeof(to4) : (int)sizeof(to6);
		routed.count = 0;
		routed.secid = 0;
		WRITE_ONCE(routed.sk, sock->sk);
		if (c.connect) {
			kernel_connect(sock, to, len, O_NONBLOCK);
		} else {
			char byte = 0;
			struct kvec v = {&byte, 1};
			struct msghdr m = {};
			m.msg_name = to;
			m.msg_namelen = len;
			kernel_sendmsg(sock, &m, &v, 1, 1);
		}
		WRITE_ONCE(routed.sk, nullptr);
		const u32 want = sekorvu_sock(sock->sk)->sid;
		if (c.connect && c.family == AF_INET) {
			routed.count = 1;
			routed.secid = inet_sk(sock->sk)->cork.fl.u.ip4.__fl_common.flowic_secid;
		}
		if (!routed.count || routed.secid != want) {
			pr_err("ktest: %s: %d lookups, the last with secid %u, wanted %u\n", c.what, routed.count,
			       routed.secid, want);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
		sock_release(sock);
	}
	unregister_kprobe(&v6);
	unregister_kprobe(&v4);
}
