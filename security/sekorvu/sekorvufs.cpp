// The type-enforcement module's policy file system, sekorvufs: the state
// files, the statistics, the initial contexts and policy capabilities, the
// null node, the policy image read back, the load of a policy with the
// rebuild of "booleans" and "class", and the boolean files.
//
// Handlers know which object they serve from the inode number alone: the
// fixed files of the root are numbered by their table index, the files of
// the policy-dependent and per-SID directories carry their index in the
// low 24 bits under a range bit. One superblock serves every mount; its
// sekorvu_fs_info lives as long as it does.
//
// Locking: policy_mutex (in sekorvu_state) serialises a load with its
// rebuild, boolean reads, writes and commits, and the open of "policy";
// policy_opened is read and set under it. The root's rename lock covers
// the swap of the rebuilt directories.
#include <korvu/audit.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/gfp.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/audit.h>

#include "include/avc.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/sekorvufs.h"

// Gives user space a window on the policy engine: reads mostly format one value or copy out one
// buffer, and writes that change something are checked against a permission of class security. An
// image written to "load" is prepared by the engine, gets its two policy-dependent directories
// built in a hidden place, and is then either committed or cancelled. Boolean writes only gather
// in a pending array, which a write to "commit_pending_bools" hands over as a whole. Handlers
// share one sekorvu_fs_info, reached through the superblock; sel_fill_super must have built the
// fixed tree before a load can swap directories into it. At boot sekorvufs_init registers and
// mounts the file system and keeps the path of its null node.
#define SEKORVUFS_MAGIC 0xf97cff8c

/* Fixed files of the root: the inode number is the table index. */
enum sel_inos {
	// Starts at 3 because slots 0 to 2 of the table in sel_fill_super make no file. A value added
	// or removed here needs the same change at the same place in that table; its static_assert
	// compares lengths only, so two swapped entries would go unnoticed.
	SEL_LOAD = 3,
	SEL_ENFORCE,
	SEL_CONTEXT,
	SEL_ACCESS,
	SEL_CREATE,
	SEL_RELABEL,
	SEL_USER,
	SEL_POLICYVERS,
	SEL_COMMIT_BOOLS,
	SEL_MLS,
	SEL_DISABLE,
	SEL_MEMBER,
	SEL_CHECKREQPROT,
	SEL_COMPAT_NET, /* an empty slot: no file */
	SEL_REJECT_UNKNOWN,
	SEL_DENY_UNKNOWN,
	SEL_STATUS,
	SEL_POLICY,
	SEL_VALIDATE_TRANS,
	// The index of the table's closing entry, 22, and the first number free for nodes created
	// later.
	SEL_INO_NEXT,
};

// Each range is a single bit above the mask, so OR builds a number and the mask gives the index
// back: 0x02000005 is boolean 5. An index must stay below 0x01000000 or it would run into the
// range bits.
#define SEL_INITCON_INO_OFFSET 0x01000000
#define SEL_BOOL_INO_OFFSET 0x02000000
#define SEL_CLASS_INO_OFFSET 0x04000000
#define SEL_POLICYCAP_INO_OFFSET 0x08000000
#define SEL_INO_MASK 0x00ffffff
/* Inode numbers of one class: its "index" and up to 32 permissions. */
#define SEL_VEC_MAX 33
/* The highest policy format version the engine reads. */
#define POLICYDB_VERSION_MAX 33

#define BOOL_DIR_NAME "booleans"
#define CLASS_DIR_NAME "class"
#define TMP_DIR_NAME ".swapover"
#define NULL_FILE_NAME "null"

// Allocated in sel_fill_super, freed there on failure and otherwise in sel_kill_sb. The directory,
// count, names and values of the booleans describe one policy and must be replaced together.
struct sekorvu_fs_info {
	struct dentry *bool_dir;
	// Length of both pending arrays; 0 until a policy has been loaded.
	unsigned int bool_num;
	char **bool_pending_names;
	// The values a commit would apply. A load replaces the array with the one the new policy
	// supplies, so changes not yet committed are dropped.
	int *bool_pending_values;
	struct dentry *class_dir;
	// Counter for the directory numbers below "class"; each rebuild sets it above the numbers of
	// the files there.
	unsigned long last_class_ino;
	// True from a successful open of "policy" until that file is released.
	bool policy_opened;
	struct dentry *policycap_dir;
	// The last number handed out, not the next one: users increment it first.
	unsigned long last_ino;
	struct super_block *sb;
};

// One opener's copy of the policy image. data must be vmalloc memory, since the fault handler
// finds its pages with vmalloc_to_page and the release uses vfree.
struct policy_load_memory {
	size_t len;
	void *data;
};

extern "C" {
// Filled in by sekorvufs_init; after a failed mount or lookup the member concerned is null, not an
// error pointer.
struct path sekorvu_null;
}

static inline struct sekorvu_fs_info *fs_info_of(const struct inode *inode)
{
	return static_cast<struct sekorvu_fs_info *>(inode->i_sb->s_fs_info);
}

static inline unsigned long ino_index(const struct inode *inode) { return inode->i_ino & SEL_INO_MASK; }

/* The calling task's permission of class security on the module itself. */
static int security_has_perm(u32 perm)
{
	// 0 means granted; a negative error is returned to user space by the handlers as it stands.
	return avc_has_perm(current_sid(), SECINITSID_SECURITY, SECCLASS_SECURITY, perm, nullptr);
}

/* A small write's text: fewer than a page of bytes at offset 0, copied
 * and terminated. The caller frees it. */
static char *small_write_copy(const char __user *buf, size_t count, loff_t *ppos)
{
	// The strict bound leaves room for the terminator: with 4096-byte pages the longest accepted
	// text is 4095 bytes.
	if (count >= PAGE_SIZE)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	// A number split over two writes would be parsed as two numbers, so a write at a later offset
	// is refused.
	if (*ppos != 0)
		return static_cast<char *>(ERR_PTR(-EINVAL));
	return static_cast<char *>(memdup_user_nul(buf, count));
}

static ssize_t read_number(char __user *buf, size_t count, loff_t *ppos, const char *fmt, long value)
{
	// Eleven characters and the terminator, enough for a 32-bit number with its sign, such as
	// -2147483648. scnprintf cuts anything longer and returns the length it stored, so the copy
	// below stays inside the buffer.
	char tmpbuf[12];
	ssize_t length = scnprintf(tmpbuf, sizeof(tmpbuf), fmt, value);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

/* "enforce". */

static ssize_t sel_read_enforce(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, "%ld", READ_ONCE(sekorvu_state.enforcing));
}

// Parses before it checks: the permission is asked for only if the mode would change, so writing
// the current mode succeeds without SETENFORCE.
static ssize_t sel_write_enforce(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char *page = small_write_copy(buf, count, ppos);
	int new_value, old_value;
	ssize_t length;

	if (IS_ERR(page))
		return PTR_ERR(page);
	length = -EINVAL;
	if (sscanf(page, "%d", &new_value) != 1)
		goto out;
	// Any non-zero number means enforcing; 5 becomes 1, so the comparison below sees only real
	// changes.
	new_value = !!new_value;
	old_value = READ_ONCE(sekorvu_state.enforcing);
	if (new_value != old_value) {
		length = security_has_perm(SECURITY__SETENFORCE);
		if (length)
			goto out;
		audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_STATUS,
			  "enforcing=%d old_enforcing=%d auid=%u ses=%u enabled=1 old-enabled=1 hvk=sekorvu res=1",
			  new_value, old_value, from_kuid(&init_user_ns, audit_get_loginuid(current)),
			  audit_get_sessionid(current));
		// Stored before the notifications, so that whoever reacts to them reads the new mode.
		// Switching on also calls avc_ss_reset, while switching off runs the policy-change
		// notifiers, which may sleep; no spinlock may be held here.
		WRITE_ONCE(sekorvu_state.enforcing, new_value);
		if (new_value)
			avc_ss_reset(0);
		seknl_notify_setenforce(new_value);
		sekorvu_status_update_setenforce(new_value);
		if (!new_value)
			call_blocking_hvk_notifier(HVK_POLICY_CHANGE, nullptr);
		sekorvu_ima_measure_state();
	}
	length = count;
out:
	kfree(page);
	return length;
}

static const struct file_operations sel_enforce_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_enforce,
	.write = sel_write_enforce,
};

/* "reject_unknown" and "deny_unknown", told apart by inode number. */
static ssize_t sel_read_handle_unknown(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	// "deny_unknown" is the negation of what the engine answers: it reads 1 when
	// security_get_allow_unknown returns 0.
	long value = file_inode(filp)->i_ino == SEL_REJECT_UNKNOWN ? security_get_reject_unknown()
								      : !security_get_allow_unknown();
	return read_number(buf, count, ppos, "%ld", value);
}

static const struct file_operations sel_handle_unknown_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_handle_unknown,
};

/* "status": the record of the status page, read or mapped. */

static int sel_open_handle_status(struct inode *inode, struct file *filp)
{
	// No release handler pairs with this open, so the page has to outlive the open files and
	// mappings that use it.
	struct page *status = sekorvu_kernel_status_page();
	if (!status)
		return -ENOMEM;
	filp->private_data = status;
	return 0;
}

static ssize_t sel_read_handle_status(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	struct page *status = static_cast<struct page *>(filp->private_data);
	// Reads end with the record, while a mapping shows the whole page.
	return simple_read_from_buffer(buf, count, ppos, page_address(status), sizeof(struct sekorvu_kernel_status));
}

static int sel_mmap_handle_status(struct file *filp, struct vm_area_struct *vma)
{
	struct page *status = static_cast<struct page *>(filp->private_data);
	unsigned long size = vma->vm_end - vma->vm_start;

	// Without this test remap_pfn_range would also map the page frames that follow the status
	// page.
	if (vma->vm_pgoff > 0 || size != PAGE_SIZE)
		return -EIO;
	if (vma->vm_flags & VM_WRITE)
		return -EPERM;
	// Refusing VM_WRITE is not enough: mprotect could add write access later as long as
	// VM_MAYWRITE is set.
	vm_flags_clear(vma, VM_MAYWRITE);
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(status), size, vma->vm_page_prot);
}

static const struct file_operations sel_handle_status_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_handle_status,
	.mmap = sel_mmap_handle_status,
	.open = sel_open_handle_status,
};

/* "disable": accepted and ignored. */
static ssize_t sel_write_disable(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	static bool warned;
	// xchg lets one writer through even when several race, so the message appears once. The write
	// reports full success, so a program that still uses the file sees no error.
	if (!xchg(&warned, true))
		pr_err("SEKorvu: %s (%d) wrote to disable. This is no longer supported.\n", current->comm,
		       current->pid);
	return count;
}

static const struct file_operations sel_disable_ops = {
	.llseek = generic_file_llseek,
	.write = sel_write_disable,
};

static ssize_t sel_read_policyvers(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	// The highest format understood, not the version of the policy now loaded.
	return read_number(buf, count, ppos, "%lu", POLICYDB_VERSION_MAX);
}

static const struct file_operations sel_policyvers_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policyvers,
};

static ssize_t sel_read_mls(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, "%ld", security_mls_enabled());
}

static const struct file_operations sel_mls_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_mls,
};

/* "checkreqprot": always 0; writing 1 is reported and changes nothing. */
static ssize_t sel_read_checkreqprot(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, "%lu", 0);
}

static ssize_t sel_write_checkreqprot(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int new_value;
	// Checked before the text is looked at, so a caller without the permission gets the denial
	// even for a malformed write.
	ssize_t length = security_has_perm(SECURITY__SETCHECKREQPROT);
	if (length)
		return length;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	length = -EINVAL;
	if (sscanf(page, "%u", &new_value) != 1)
		goto out;
	if (new_value) {
		// The task's name can change while it is being read, so a local copy with a forced
		// terminator is printed.
		char comm[sizeof(current->comm)];
		memcpy(comm, current->comm, sizeof(comm));
		comm[sizeof(comm) - 1] = '\0';
		pr_err("SEKorvu: %s (%d) set checkreqprot to 1. This is no longer supported.\n", comm, current->pid);
	}
	sekorvu_ima_measure_state();
	length = count;
out:
	kfree(page);
	return length;
}

static const struct file_operations sel_checkreqprot_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_checkreqprot,
	.write = sel_write_checkreqprot,
};

/* "policy": a snapshot of the loaded policy's image, one opener at a time. */

static int sel_open_policy(struct inode *inode, struct file *filp)
{
	// The snapshot is taken under policy_mutex, so a load cannot replace the policy while it is
	// copied. On the error path plm may be null or hold no data yet; kfree and vfree both accept
	// null.
	struct sekorvu_fs_info *fsi = fs_info_of(inode);
	struct policy_load_memory *plm = nullptr;
	int rc;

	BUG_ON(filp->private_data);
	mutex_lock(&sekorvu_state.policy_mutex);
	rc = security_has_perm(SECURITY__READ_POLICY);
	if (rc)
		goto err;
	rc = -EBUSY;
	// Tested and set within one hold of the mutex, so two openers cannot both pass and at most one
	// copy of the image exists for this file.
	if (fsi->policy_opened)
		goto err;
	rc = -ENOMEM;
	plm = static_cast<struct policy_load_memory *>(kzalloc(sizeof(*plm), GFP_KERNEL));
	if (!plm)
		goto err;
	rc = security_read_policy(&plm->data, &plm->len);
	if (rc)
		goto err;
	// stat and generic_file_llseek take the size from the inode, so it has to match this image
	// before the file is used. i_size_write needs its writers serialised, hence the inode lock.
	if ((size_t)i_size_read(inode) != plm->len) {
		inode_lock(inode);
		i_size_write(inode, plm->len);
		inode_unlock(inode);
	}
	fsi->policy_opened = true;
	filp->private_data = plm;
	mutex_unlock(&sekorvu_state.policy_mutex);
	return 0;
err:
	mutex_unlock(&sekorvu_state.policy_mutex);
	if (plm)
		vfree(plm->data);
	kfree(plm);
	return rc;
}

// Runs when the last reference to the open file goes. A mapping holds such a reference, so the
// fault handler can no longer reach the memory freed here.
static int sel_release_policy(struct inode *inode, struct file *filp)
{
	struct policy_load_memory *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	fs_info_of(inode)->policy_opened = false;
	vfree(plm->data);
	kfree(plm);
	return 0;
}

static ssize_t sel_read_policy(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	struct policy_load_memory *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	// Asked again on each read, since the descriptor may have passed to another task, or the
	// policy may have changed, since the open.
	int ret = security_has_perm(SECURITY__READ_POLICY);
	if (ret)
		return ret;
	return simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
}

// Serves a mapping of "policy" page by page. It doubles as the page_mkwrite handler, where the
// flags test turns the attempt to write into SIGBUS.
static unsigned int sel_mmap_policy_fault(struct vm_fault *vmf)
{
	struct policy_load_memory *plm = static_cast<struct policy_load_memory *>(vmf->vma->vm_file->private_data);
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;

	if (vmf->flags & (FAULT_FLAG_MKWRITE | FAULT_FLAG_WRITE))
		return VM_FAULT_SIGBUS;
	// The last, partly filled page is still served: for an image of 5000 bytes and 4096-byte
	// pages, offsets 0 and 4096 pass and 8192 is refused.
	if (offset >= round_up(plm->len, PAGE_SIZE))
		return VM_FAULT_SIGBUS;
	// vmalloc memory is contiguous only in its virtual addresses, so each page is looked up
	// singly. The reference taken next belongs to the mapping and is dropped when the page is
	// unmapped.
	struct page *page = vmalloc_to_page(static_cast<char *>(plm->data) + offset);
	get_page(page);
	vmf->page = page;
	return 0;
}

static const struct vm_operations_struct sel_mmap_policy_ops = {
	.fault = sel_mmap_policy_fault,
	.page_mkwrite = sel_mmap_policy_fault,
};

static int sel_mmap_policy(struct file *filp, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED) {
		/* The image is the kernel's: no shared mapping writes it. */
		vm_flags_clear(vma, VM_MAYWRITE);
		if (vma->vm_flags & VM_WRITE)
			return -EACCES;
	}
	// The mapping can neither be grown by mremap nor end up in a core dump. No page is mapped yet;
	// each arrives through the fault handler.
	vm_flags_set(vma, VM_DONTEXPAND | VM_DONTDUMP);
	vma->vm_ops = &sel_mmap_policy_ops;
	return 0;
}

static const struct file_operations sel_policy_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policy,
	.mmap = sel_mmap_policy,
	.open = sel_open_policy,
	.release = sel_release_policy,
};

/* Inodes and directories of the tree. */

static struct inode *sel_make_inode(struct super_block *sb, umode_t mode)
{
	// Returns null on failure. The caller still has to set the operations and the inode number.
	struct inode *ret = new_inode(sb);
	if (ret) {
		ret->i_mode = mode;
		simple_inode_init_ts(ret);
	}
	return ret;
}

/* A file named name in dir; the dentry keeps its creation pin. */
static struct dentry *sel_make_file(struct dentry *dir, const char *name, umode_t mode, unsigned long ino,
				    const struct file_operations *fops)
{
	// A failure leaves nothing behind in dir. After success the pin is dropped when the tree goes,
	// by simple_recursive_removal for a rebuilt directory or kill_litter_super for the rest.
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sel_make_inode(dir->d_sb, S_IFREG | mode);
	if (!inode) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	// Operations and number must be in place before d_add makes the file reachable, because
	// handlers derive their object from the number.
	inode->i_fop = fops;
	inode->i_ino = ino;
	d_add(dentry, inode);
	return dentry;
}

static struct dentry *sel_make_dir(struct dentry *dir, const char *name, unsigned long *ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sel_make_inode(dir->d_sb, S_IFDIR | 0555);
	if (!inode) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	// Incremented before use, so a caller that wants a certain number passes a counter one below
	// it, as sekorvufs_load_policy_dirs does.
	inode->i_ino = ++(*ino);
	inc_nlink(inode); /* "." */
	d_add(dentry, inode);
	// The new directory's ".." counts as a link to its parent.
	inc_nlink(d_inode(dir));
	return dentry;
}

/* Labels a node the file system makes itself. */
static void sel_label_inode(struct inode *inode, u32 sid, u16 sclass)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);
	if (!isec)
		return;
	// The state is set last because it vouches for the class and label stored before it.
	isec->sclass = sclass;
	isec->sid = sid;
	isec->initialized = LABEL_INITIALIZED;
}

/* Booleans. */

static int sel_bool_index(struct file *filep, struct sekorvu_fs_info *fsi, unsigned int *index)
{
	// Caller holds policy_mutex, as a load swaps the names and the count under it. A file opened
	// before a load can still be used after it, when its number may belong to another boolean or
	// to none. The index therefore counts only if the name at that place is still the file's own;
	// a boolean that kept its place goes on working through the old descriptor.
	unsigned int i = ino_index(file_inode(filep));
	const char *name = reinterpret_cast<const char *>(filep->f_path.dentry->d_name.name);
	if (i >= fsi->bool_num || strcmp(name, fsi->bool_pending_names[i]))
		return -EINVAL;
	*index = i;
	return 0;
}

static ssize_t sel_read_bool(struct file *filep, char __user *buf, size_t count, loff_t *ppos)
{
	struct sekorvu_fs_info *fsi = fs_info_of(file_inode(filep));
	unsigned int index;
	ssize_t length;
	int cur_enforcing;
	char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	mutex_lock(&sekorvu_state.policy_mutex);
	length = sel_bool_index(filep, fsi, &index);
	if (length)
		goto out_unlock;
	// A negative result is an error code and is returned to the reader instead of text.
	cur_enforcing = security_get_bool_value(index);
	if (cur_enforcing < 0) {
		length = cur_enforcing;
		goto out_unlock;
	}
	// The active value comes first, the pending one second: "0 1" is a boolean that is off and
	// would be on after a commit.
	length = scnprintf(page, PAGE_SIZE, "%d %d", !!cur_enforcing, !!fsi->bool_pending_values[index]);
	// Released before the copy to user space, which can fault and sleep; the text is already in a
	// private page.
	mutex_unlock(&sekorvu_state.policy_mutex);
	length = simple_read_from_buffer(buf, count, ppos, page, length);
	free_page(reinterpret_cast<unsigned long>(page));
	return length;
out_unlock:
	mutex_unlock(&sekorvu_state.policy_mutex);
	free_page(reinterpret_cast<unsigned long>(page));
	return length;
}

static ssize_t sel_write_bool(struct file *filep, const char __user *buf, size_t count, loff_t *ppos)
{
	struct sekorvu_fs_info *fsi = fs_info_of(file_inode(filep));
	unsigned int index;
	int new_value;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);

	mutex_lock(&sekorvu_state.policy_mutex);
	ssize_t length = security_has_perm(SECURITY__SETBOOL);
	if (length)
		goto out;
	length = sel_bool_index(filep, fsi, &index);
	if (length)
		goto out;
	length = -EINVAL;
	if (sscanf(page, "%d", &new_value) != 1)
		goto out;
	// Only the pending value changes, with 7 stored as 1. The engine hears of it at the commit, so
	// several booleans can be switched in one step.
	fsi->bool_pending_values[index] = !!new_value;
	length = count;
out:
	mutex_unlock(&sekorvu_state.policy_mutex);
	kfree(page);
	return length;
}

static const struct file_operations sel_bool_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_bool,
	.write = sel_write_bool,
};

static ssize_t sel_commit_bools_write(struct file *filep, const char __user *buf, size_t count, loff_t *ppos)
{
	struct sekorvu_fs_info *fsi = fs_info_of(file_inode(filep));
	int new_value;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);

	mutex_lock(&sekorvu_state.policy_mutex);
	ssize_t length = security_has_perm(SECURITY__SETBOOL);
	if (length)
		goto out;
	length = -EINVAL;
	if (sscanf(page, "%d", &new_value) != 1)
		goto out;
	// Writing 0, or committing before a policy has supplied any booleans, does nothing and still
	// counts as success.
	length = 0;
	if (new_value && fsi->bool_pending_values)
		length = security_set_bools(fsi->bool_num, fsi->bool_pending_values);
	if (!length)
		length = count;
out:
	mutex_unlock(&sekorvu_state.policy_mutex);
	kfree(page);
	return length;
}

static const struct file_operations sel_commit_bools_ops = {
	.llseek = generic_file_llseek,
	.write = sel_commit_bools_write,
};

/* Fills a new "booleans" directory for the prepared policy; the names and
 * values become the caller's (to swap in or free). */
static int sel_make_bools(struct sekorvu_policy *newpolicy, struct dentry *bool_dir, unsigned int *bool_num,
			  char ***bool_pending_names, int **bool_pending_values)
{
	char **names, *page;
	u32 num, i;
	int *values, ret;

	page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	// Once this succeeds the arrays are handed over through the out parameters even if a later
	// step fails, so the caller must free them after an error too.
	ret = security_get_bools(newpolicy, &num, &names, &values);
	if (ret)
		goto out;
	*bool_num = num;
	*bool_pending_names = names;
	*bool_pending_values = values;

	for (i = 0; i < num; i++) {
		u32 sid;
		// The path from the file system's root, such as "/booleans/foo", is the key for the label.
		// A shortened path could match the wrong rule, so one that does not fit is an error;
		// snprintf returns the length needed without the terminator, hence the >=.
		int len = snprintf(page, PAGE_SIZE, "/%s/%s", BOOL_DIR_NAME, names[i]);
		if (len >= (int)PAGE_SIZE) {
			ret = -ENAMETOOLONG;
			break;
		}
		struct dentry *dentry = sel_make_file(bool_dir, names[i], 0644, SEL_BOOL_INO_OFFSET | i, &sel_bool_ops);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			break;
		}
		// The label comes from the policy being loaded, not the active one. A path without a label
		// does not stop the load: the file takes the label of the security object.
		if (sekorvu_policy_genfs_sid(newpolicy, "sekorvufs", page, SECCLASS_FILE, &sid)) {
			pr_warn_ratelimited("SEKorvu: no sid found, defaulting to security isid for %s\n", page);
			sid = SECINITSID_SECURITY;
		}
		sel_label_inode(d_inode(dentry), sid, SECCLASS_FILE);
	}
out:
	free_page(reinterpret_cast<unsigned long>(page));
	return ret;
}

/* Classes: the value of a class, or of one of its permissions. */

static ssize_t sel_read_class(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// Numbers in this range are class * 33 + permission. Class 2 has its "index" at 66 and room
	// for permissions at 67 to 98; dividing by 33 gives 2 for each of them.
	return read_number(buf, count, ppos, "%ld", ino_index(file_inode(file)) / SEL_VEC_MAX);
}

static const struct file_operations sel_class_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_class,
};

static ssize_t sel_read_perm(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// The remainder is the permission's value, counted from 1: 68 % 33 is 2, the second permission
	// of class 2.
	return read_number(buf, count, ppos, "%ld", ino_index(file_inode(file)) % SEL_VEC_MAX);
}

static const struct file_operations sel_perm_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_perm,
};

static void free_names(char **names, u32 n)
{
	// A null array is accepted whatever n says.
	for (u32 i = 0; names && i < n; i++)
		kfree(names[i]);
	kfree(names);
}

static int sel_make_perm_files(struct sekorvu_policy *newpolicy, const char *objclass, u32 classvalue,
			       struct dentry *dir)
{
	char **perms = nullptr;
	u32 nperms = 0;
	int rc = security_get_permissions(newpolicy, objclass, &perms, &nperms);
	if (rc)
		return rc;
	for (u32 i = 0; i < nperms; i++) {
		// The + 1 leaves remainder 0 to the "index" file. More than 32 permissions would run into
		// the numbers of the next class.
		struct dentry *dentry = sel_make_file(dir, perms[i], 0444,
						      SEL_CLASS_INO_OFFSET | (classvalue * SEL_VEC_MAX + i + 1),
						      &sel_perm_ops);
		if (IS_ERR(dentry)) {
			rc = PTR_ERR(dentry);
			break;
		}
	}
	free_names(perms, nperms);
	return rc;
}

static int sel_make_class_dir_entries(struct sekorvu_policy *newpolicy, const char *classname, u32 classvalue,
				      struct dentry *dir, unsigned long *last_class_ino)
{
	// On failure the half-filled directory is left as it is; sekorvufs_load_policy_dirs removes
	// the whole temporary tree.
	struct dentry *dentry = sel_make_file(dir, "index", 0444, SEL_CLASS_INO_OFFSET | (classvalue * SEL_VEC_MAX),
					      &sel_class_ops);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	dentry = sel_make_dir(dir, "perms", last_class_ino);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	return sel_make_perm_files(newpolicy, classname, classvalue, dentry);
}

static int sel_make_classes(struct sekorvu_policy *newpolicy, struct dentry *class_dir,
			    unsigned long *last_class_ino)
{
	char **classes = nullptr;
	u32 nclasses = 0;
	int rc = security_get_classes(newpolicy, &classes, &nclasses);
	if (rc)
		return rc;
	*last_class_ino = SEL_CLASS_INO_OFFSET | ((nclasses + 2) * SEL_VEC_MAX);
	// Class values run from 1 to nclasses, so file numbers end at nclasses * 33 + 32 or before.
	// The directory counter set above starts beyond them: with 100 classes the files end at 3332
	// at the latest and the first directory gets 3367, each under the range bit.
	for (u32 i = 0; i < nclasses; i++) {
		struct dentry *class_name_dir = sel_make_dir(class_dir, classes[i], last_class_ino);
		if (IS_ERR(class_name_dir)) {
			rc = PTR_ERR(class_name_dir);
			break;
		}
		rc = sel_make_class_dir_entries(newpolicy, classes[i], i + 1, class_name_dir, last_class_ino);
		if (rc)
			break;
	}
	free_names(classes, nclasses);
	return rc;
}

/* Nobody looks into the directory a rebuild is made in. */
static int sel_swapover_permission(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EPERM; }

static const struct inode_operations swapover_dir_inode_operations = {
	.lookup = simple_lookup,
	.permission = sel_swapover_permission,
};

static struct dentry *sel_make_swap_appendix(struct dentry *dir, unsigned long *ino)
{
	struct dentry *dentry = d_alloc_name(dir, TMP_DIR_NAME);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sel_make_inode(dir->d_sb, S_IFDIR);
	if (!inode) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	inode->i_op = &swapover_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_ino = ++(*ino);
	inc_nlink(inode);
	// The root is visible to other tasks, so its inode lock is needed here. sel_make_dir takes
	// none, as its callers work on a tree that is still being set up or is hidden.
	inode_lock(d_inode(dir));
	d_add(dentry, inode);
	inc_nlink(d_inode(dir));
	inode_unlock(d_inode(dir));
	return dentry;
}

template <typename T> static void swap_value(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

/* Builds "booleans" and "class" for the prepared policy aside and swaps
 * them in; on failure the current ones stay. Caller holds policy_mutex. */
static int sekorvufs_load_policy_dirs(struct sekorvu_policy *newpolicy, struct sekorvu_fs_info *fsi)
{
	struct dentry *tmp_parent, *tmp_bool_dir, *tmp_class_dir;
	unsigned int bool_num = 0;
	char **bool_names = nullptr;
	int *bool_values = nullptr;
	unsigned long tmp_ino = fsi->last_ino; /* the hidden directory uses a number it does not keep */
	int ret;

	tmp_parent = sel_make_swap_appendix(fsi->sb->s_root, &tmp_ino);
	if (IS_ERR(tmp_parent))
		return PTR_ERR(tmp_parent);

	// sel_make_dir adds one, so the new directory gets the very number of the one it replaces:
	// "booleans" is 22, so the counter starts at 21.
	tmp_ino = fsi->bool_dir->d_inode->i_ino - 1;
	tmp_bool_dir = sel_make_dir(tmp_parent, BOOL_DIR_NAME, &tmp_ino);
	if (IS_ERR(tmp_bool_dir)) {
		ret = PTR_ERR(tmp_bool_dir);
		goto out;
	}
	tmp_ino = fsi->class_dir->d_inode->i_ino - 1;
	tmp_class_dir = sel_make_dir(tmp_parent, CLASS_DIR_NAME, &tmp_ino);
	if (IS_ERR(tmp_class_dir)) {
		ret = PTR_ERR(tmp_class_dir);
		goto out;
	}

	// Until the swap, a failure leaves the visible directories and the boolean arrays in fsi as
	// they were.
	ret = sel_make_bools(newpolicy, tmp_bool_dir, &bool_num, &bool_names, &bool_values);
	if (ret)
		goto out;
	ret = sel_make_classes(newpolicy, tmp_class_dir, &fsi->last_class_ino);
	if (ret)
		goto out;

	// d_exchange moves dentries between two parents, so both must be locked. The boolean handlers
	// are kept out by policy_mutex, which is why the arrays can be swapped here as well.
	lock_rename(tmp_parent, fsi->sb->s_root);
	d_exchange(tmp_bool_dir, fsi->bool_dir);
	swap_value(fsi->bool_num, bool_num);
	swap_value(fsi->bool_pending_names, bool_names);
	swap_value(fsi->bool_pending_values, bool_values);
	// The exchange moved the directories in the tree, not the pointers: tmp_bool_dir now hangs
	// under the root, and the old one lies below tmp_parent and goes with it.
	fsi->bool_dir = tmp_bool_dir;
	d_exchange(tmp_class_dir, fsi->class_dir);
	fsi->class_dir = tmp_class_dir;
	unlock_rename(tmp_parent, fsi->sb->s_root);
out:
	/* Whatever is not current now: the old tree after a swap, the new
	 * one after a failure. */
	free_names(bool_names, bool_num);
	kfree(bool_values);
	simple_recursive_removal(tmp_parent, nullptr);
	return ret;
}

/* "load": the whole policy image in one write. */
static ssize_t sel_write_load(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct sekorvu_fs_info *fsi = fs_info_of(file_inode(file));
	struct sekorvu_load_state load_state;
	ssize_t length;
	void *data;

	if (*ppos != 0 || !count)
		return -EINVAL;
	length = security_has_perm(SECURITY__LOAD_POLICY);
	if (length)
		return length;
	data = vmalloc(count);
	if (!data)
		return -ENOMEM;
	if (count > INT_MAX) {
		WARN_ONCE(1, "SEKorvu: policy image of %zu bytes refused\n", count);
		length = -EFAULT;
		goto out_free;
	}
	length = -EFAULT;
	if (copy_from_user(data, buf, count) != 0)
		goto out_free;

	// Held until the commit or cancel, so that the prepared policy, the directories and the active
	// policy belong to one load. The image was copied in before, so a slow user page holds up
	// nobody else.
	mutex_lock(&sekorvu_state.policy_mutex);
	// Only prepares the policy. After success load_state must be finished by exactly one of
	// sekorvu_policy_cancel and sekorvu_policy_commit.
	length = security_load_policy(data, count, &load_state);
	if (length) {
		pr_warn_ratelimited("SEKorvu: failed to load policy\n");
		goto out_unlock;
	}
	// Done before the commit because it can fail, for instance for lack of memory, and the load
	// can then still be cancelled; the commit has no error path here.
	length = sekorvufs_load_policy_dirs(load_state.policy, fsi);
	if (length) {
		pr_warn_ratelimited("SEKorvu: failed to initialize sekorvufs\n");
		sekorvu_policy_cancel(&load_state);
		goto out_unlock;
	}
	sekorvu_policy_commit(&load_state);
	length = count;
	audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_POLICY_LOAD, "auid=%u ses=%u hvk=sekorvu res=1",
		  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
out_unlock:
	mutex_unlock(&sekorvu_state.policy_mutex);
out_free:
	vfree(data);
	return length;
}

static const struct file_operations sel_load_ops = {
	.llseek = generic_file_llseek,
	.write = sel_write_load,
};

/* "avc": the cache's threshold and statistics. */

static ssize_t sel_read_avc_cache_threshold(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, "%lu", avc_get_cache_threshold());
}

static ssize_t sel_write_avc_cache_threshold(struct file *file, const char __user *buf, size_t count,
					     loff_t *ppos)
{
	unsigned int new_value;
	ssize_t ret = security_has_perm(SECURITY__SETSECPARAM);
	if (ret)
		return ret;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	ret = -EINVAL;
	// Text without a number leaves the threshold as it was and gives -EINVAL.
	if (sscanf(page, "%u", &new_value) == 1) {
		avc_set_cache_threshold(new_value);
		ret = count;
	}
	kfree(page);
	return ret;
}

static const struct file_operations sel_avc_cache_threshold_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_avc_cache_threshold,
	.write = sel_write_avc_cache_threshold,
};

/* A page of statistics text, produced by fill. */
static ssize_t read_stats_page(char __user *buf, size_t count, loff_t *ppos, int (*fill)(char *page))
{
	// fill must keep within this one page and return the text's length or a negative error. It
	// runs again for each read call, so a reader using small reads may join pieces of different
	// snapshots.
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t length = fill(page);
	if (length >= 0)
		length = simple_read_from_buffer(buf, count, ppos, page, length);
	free_page(reinterpret_cast<unsigned long>(page));
	return length;
}

static ssize_t sel_read_avc_hash_stats(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_stats_page(buf, count, ppos, avc_get_hash_stats);
}

static const struct file_operations sel_avc_hash_stats_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_avc_hash_stats,
};

static ssize_t sel_read_sidtab_hash_stats(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return read_stats_page(buf, count, ppos, security_sidtab_hash_stats);
}

static const struct file_operations sel_sidtab_hash_stats_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_sidtab_hash_stats,
};

/* "cache_stats": position 0 is the header, position n the first possible
 * CPU numbered n - 1 or above. */
static void *sel_avc_get_stat_idx(loff_t *idx)
{
	// With CPUs 0 and 2 possible, an index of 1 skips to CPU 2 and is left at 3, the place to
	// search from next. At the end the index still moves on, because seq_file expects the next
	// step to advance its position.
	for (loff_t cpu = *idx; cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible((unsigned int)cpu))
			continue;
		*idx = cpu + 1;
		return const_cast<struct avc_cache_stats *>(avc_cpu_cache_stats((unsigned int)cpu));
	}
	(*idx)++;
	return nullptr;
}

static void *sel_avc_stats_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Searches with a copy, so restarting a read leaves the position itself alone.
	loff_t n = *pos - 1;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sel_avc_get_stat_idx(&n);
}

static void *sel_avc_stats_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// After the header this is called with position 0, finds CPU 0 if it is possible and leaves 1;
	// start turns that 1 back into index 0, so a resumed read meets the same CPU.
	return sel_avc_get_stat_idx(pos);
}

static int sel_avc_stats_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "lookups hits misses allocations reclaims frees\n");
		return 0;
	}
	const struct avc_cache_stats *st = static_cast<const struct avc_cache_stats *>(v);
	// Hits are derived: 100 lookups and 3 misses print 97 hits. Each counter is read once and
	// reused, so the columns agree even while the CPU goes on counting.
	unsigned int lookups = READ_ONCE(st->lookups), misses = READ_ONCE(st->misses);
	seq_printf(seq, "%u %u %u %u %u %u\n", lookups, lookups - misses, misses, READ_ONCE(st->allocations),
		   READ_ONCE(st->reclaims), READ_ONCE(st->frees));
	return 0;
}

static void sel_avc_stats_seq_stop(struct seq_file *seq, void *v) {}

static const struct seq_operations sel_avc_cache_stats_seq_ops = {
	.start = sel_avc_stats_seq_start,
	.stop = sel_avc_stats_seq_stop,
	.next = sel_avc_stats_seq_next,
	.show = sel_avc_stats_seq_show,
};

static int sel_open_avc_cache_stats(struct inode *inode, struct file *file)
{
	return seq_open(file, &sel_avc_cache_stats_seq_ops);
}

static const struct file_operations sel_avc_cache_stats_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sel_open_avc_cache_stats,
	.release = seq_release,
};

/* "initial_contexts" and "policy_capabilities". */

static ssize_t sel_read_initcon(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	char *con;
	u32 len;
	// The inode's index is the SID itself. The context is returned in allocated memory, which is
	// freed below whatever the copy to the reader gave.
	int ret = security_sid_to_context(ino_index(file_inode(file)), &con, &len);
	if (ret)
		return ret;
	ssize_t length = simple_read_from_buffer(buf, count, ppos, con, len);
	kfree(con);
	return length;
}

static const struct file_operations sel_initcon_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_initcon,
};

static ssize_t sel_read_policycap(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, "%ld", security_policycap_supported(ino_index(file_inode(file))));
}

static const struct file_operations sel_policycap_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policycap,
};

// Shared by six files of the root. The write carries the request, and the answer is read back from
// the same open file, so a client must keep one descriptor for both.
static const struct file_operations transaction_ops = {
	.llseek = generic_file_llseek,
	.read = simple_transaction_read,
	.write = sekorvu_transaction_write,
	.release = simple_transaction_release,
};

static const struct file_operations sel_transition_ops = {
	.llseek = generic_file_llseek,
	.write = sekorvu_write_validatetrans,
};

/* The superblock. */

static int sel_make_avc_files(struct dentry *dir, unsigned long *ino)
{
	static const struct tree_descr files[] = {
		{"cache_threshold", &sel_avc_cache_threshold_ops, 0644},
		{"hash_stats", &sel_avc_hash_stats_ops, 0444},
		{"cache_stats", &sel_avc_cache_stats_ops, 0444},
	};
	for (const struct tree_descr &f : files) {
		struct dentry *dentry = sel_make_file(dir, f.name, f.mode, ++(*ino), f.ops);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

static int sel_make_initcon_files(struct dentry *dir)
{
	for (u32 i = 1; i <= SECINITSID_NUM; i++) {
		// A SID without a name gets no file, and the gap does not shift the others, as the number
		// follows the SID and not the count of files.
		if (!initial_sid_to_string[i])
			continue;
		struct dentry *dentry = sel_make_file(dir, initial_sid_to_string[i], 0444, SEL_INITCON_INO_OFFSET | i,
						      &sel_initcon_ops);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

static int sel_make_policycap(struct dentry *dir)
{
	for (unsigned int iter = 0; iter <= POLICYDB_CAP_MAX; iter++) {
		// The read handler asks the engine by index alone, so the names must stand in the order of
		// the capability numbers. The loop's bound is inclusive: the table needs POLICYDB_CAP_MAX
		// + 1 names.
		struct dentry *dentry = sel_make_file(dir, sekorvu_policycap_names[iter], 0444,
						      SEL_POLICYCAP_INO_OFFSET | iter, &sel_policycap_ops);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

static void sekorvufs_free_fsi(struct sekorvu_fs_info *fsi)
{
	if (!fsi)
		return;
	// After a failed fill the arrays are still null, which both calls accept.
	free_names(fsi->bool_pending_names, fsi->bool_num);
	kfree(fsi->bool_pending_values);
	kfree(fsi);
}

static int sel_fill_super(struct super_block *sb, struct fs_context *fc)
{
	/* Indexed by inode number: 0 to 2 (the root is 1) and the empty
	 * slot make no file. */
	static const struct tree_descr sekorvu_files[] = {
		{nullptr, nullptr, 0},
		{nullptr, nullptr, 0},
		{nullptr, nullptr, 0},
		{"load", &sel_load_ops, 0600},
		{"enforce", &sel_enforce_ops, 0644},
		{"context", &transaction_ops, 0666},
		{"access", &transaction_ops, 0666},
		{"create", &transaction_ops, 0666},
		{"relabel", &transaction_ops, 0666},
		{"user", &transaction_ops, 0666},
		{"policyvers", &sel_policyvers_ops, 0444},
		{"commit_pending_bools", &sel_commit_bools_ops, 0200},
		{"mls", &sel_mls_ops, 0444},
		{"disable", &sel_disable_ops, 0200},
		{"member", &transaction_ops, 0666},
		{"checkreqprot", &sel_checkreqprot_ops, 0644},
		{nullptr, nullptr, 0},
		{"reject_unknown", &sel_handle_unknown_ops, 0444},
		{"deny_unknown", &sel_handle_unknown_ops, 0444},
		{"status", &sel_handle_status_ops, 0444},
		{"policy", &sel_policy_ops, 0444},
		{"validatetrans", &sel_transition_ops, 0222},
		{"", nullptr, 0},
	};
	static_assert(ARRAY_SIZE(sekorvu_files) == SEL_INO_NEXT + 1);
	struct sekorvu_fs_info *fsi;
	struct dentry *dentry;
	struct inode *inode;
	int ret = -ENOMEM;

	fsi = static_cast<struct sekorvu_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	if (!fsi)
		goto err;
	// The table's files take their index as number, up to 21, so counting goes on from there and
	// "booleans" becomes 22.
	fsi->last_ino = SEL_INO_NEXT - 1;
	fsi->sb = sb;
	sb->s_fs_info = fsi;

	ret = simple_fill_super(sb, SEKORVUFS_MAGIC, sekorvu_files);
	if (ret)
		goto err;

	fsi->bool_dir = sel_make_dir(sb->s_root, BOOL_DIR_NAME, &fsi->last_ino);
	if (IS_ERR(fsi->bool_dir)) {
		ret = PTR_ERR(fsi->bool_dir);
		// The record keeps null, not an error pointer, for a directory that was not made.
		fsi->bool_dir = nullptr;
		goto err;
	}

	ret = -ENOMEM;
	dentry = d_alloc_name(sb->s_root, NULL_FILE_NAME);
	if (!dentry)
		goto err;
	inode = sel_make_inode(sb, S_IFCHR | 0666);
	if (!inode) {
		dput(dentry);
		goto err;
	}
	inode->i_ino = ++fsi->last_ino;
	// Opening this node reaches the driver of the given device number, not a handler of this file
	// system.
	init_special_inode(inode, S_IFCHR | 0666, MKDEV(1, 3));
	// Labelled before d_add, so the node is never visible without its label.
	sel_label_inode(inode, SECINITSID_DEVNULL, SECCLASS_CHR_FILE);
	d_add(dentry, inode);

	dentry = sel_make_dir(sb->s_root, "avc", &fsi->last_ino);
	if (IS_ERR(dentry)) {
		ret = PTR_ERR(dentry);
		goto err;
	}
	ret = sel_make_avc_files(dentry, &fsi->last_ino);
	if (ret)
		goto err;

	dentry = sel_make_dir(sb->s_root, "ss", &fsi->last_ino);
	if (IS_ERR(dentry)) {
		ret = PTR_ERR(dentry);
		goto err;
	}
	dentry = sel_make_file(dentry, "sidtab_hash_stats", 0444, ++fsi->last_ino, &sel_sidtab_hash_stats_ops);
	if (IS_ERR(dentry)) {
		ret = PTR_ERR(dentry);
		goto err;
	}

	dentry = sel_make_dir(sb->s_root, "initial_contexts", &fsi->last_ino);
	if (IS_ERR(dentry)) {
		ret = PTR_ERR(dentry);
		goto err;
	}
	ret = sel_make_initcon_files(dentry);
	if (ret)
		goto err;

	// Stays empty until the first load. That load needs this dentry and bool_dir as the places to
	// swap with, and takes their inode numbers over.
	fsi->class_dir = sel_make_dir(sb->s_root, CLASS_DIR_NAME, &fsi->last_ino);
	if (IS_ERR(fsi->class_dir)) {
		ret = PTR_ERR(fsi->class_dir);
		fsi->class_dir = nullptr;
		goto err;
	}

	fsi->policycap_dir = sel_make_dir(sb->s_root, "policy_capabilities", &fsi->last_ino);
	if (IS_ERR(fsi->policycap_dir)) {
		ret = PTR_ERR(fsi->policycap_dir);
		fsi->policycap_dir = nullptr;
		goto err;
	}
	ret = sel_make_policycap(fsi->policycap_dir);
	if (ret) {
		pr_err("SEKorvu: failed to load policy capabilities\n");
		goto err;
	}
	return 0;
err:
	pr_err("SEKorvu: %s:  failed while creating inodes\n", "sel_fill_super");
	// The pointer is cleared as well because sel_kill_sb still runs for a superblock whose filling
	// failed and would free the record a second time. It also drops the dentries made so far.
	sekorvufs_free_fsi(fsi);
	sb->s_fs_info = nullptr;
	return ret;
}

static int sel_get_tree(struct fs_context *fc) { return get_tree_single(fc, sel_fill_super); }

static const struct fs_context_operations sel_context_ops = {
	.get_tree = sel_get_tree,
};

static int sel_init_fs_context(struct fs_context *fc)
{
	fc->ops = &sel_context_ops;
	return 0;
}

static void sel_kill_sb(struct super_block *sb)
{
	sekorvufs_free_fsi(static_cast<struct sekorvu_fs_info *>(sb->s_fs_info));
	sb->s_fs_info = nullptr;
	// Releases the creation pins that sel_make_file and sel_make_dir leave on their dentries;
	// without that the tree would never be freed.
	kill_litter_super(sb);
}

static struct file_system_type sel_fs_type = {
	.name = "sekorvufs",
	.init_fs_context = sel_init_fs_context,
	.kill_sb = sel_kill_sb,
};

static int sekorvufs_init(void)
{
	struct qstr null_name = QSTR_INIT(NULL_FILE_NAME, sizeof(NULL_FILE_NAME) - 1);
	int err;

	// With the module off at boot nothing is registered and sekorvu_null stays empty, which counts
	// as success.
	if (!sekorvu_enabled_boot)
		return 0;
	err = sysfs_create_mount_point(fs_kobj, "sekorvu");
	if (err)
		return err;
	err = register_filesystem(&sel_fs_type);
	if (err) {
		sysfs_remove_mount_point(fs_kobj, "sekorvu");
		return err;
	}
	// This internal mount is kept after success, so the superblock and its record remain even when
	// user space has unmounted the file system.
	sekorvu_null.mnt = kern_mount(&sel_fs_type);
	if (IS_ERR(sekorvu_null.mnt)) {
		pr_err("sekorvufs:  could not mount!\n");
		err = PTR_ERR(sekorvu_null.mnt);
		sekorvu_null.mnt = nullptr;
		return err;
	}
	sekorvu_null.dentry = d_hash_and_lookup(sekorvu_null.mnt->mnt_root, &null_name);
	// A missing name gives null and other failures an error pointer; the first is reported as
	// -ENOENT, and in both cases sekorvu_null.dentry ends up null.
	if (IS_ERR_OR_NULL(sekorvu_null.dentry)) {
		pr_err("sekorvufs:  could not lookup null!\n");
		err = sekorvu_null.dentry ? PTR_ERR(sekorvu_null.dentry) : -ENOENT;
		sekorvu_null.dentry = nullptr;
		return err;
	}
	/* The first load records its sequence number in the page. */
	sekorvu_kernel_status_page();
	return 0;
}
device_initcall(sekorvufs_init);
