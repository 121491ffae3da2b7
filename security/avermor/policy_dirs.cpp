// Loaded policy as a directory tree in the module's private file system
// "avermorfs": one directory per namespace (the root namespace's is the
// file system's root) holding "profiles", "namespaces", "raw_data", the
// load files and "revision", and one directory per profile holding its
// name, mode, attachment and hash, and links to the raw policy data it
// came from; each raw data record has a directory in its namespace's
// "raw_data". The link "policy" of the security file system leads every
// caller to its own namespace's directory.
//
// Locking: directories are made and removed with the namespace's lock
// held, and the namespace lock is always taken before the inode lock of a
// directory here. Every inode holds one reference on its private object
// (a namespace's unconfined label, a profile label's proxy or a raw data
// record), dropped at eviction.
#define ZSTD_STATIC_LINKING_ONLY
// The library's header first: it tests the C limits in #if lines.
#include <zstd.h>

#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/wait.h>

#include "include/cred.h"
#include "include/label.h"
#include "include/policy.h"
#include "include/policy_dirs.h"

#define AVERMORFS_MAGIC 0x5a3c69f0

static struct vfsmount *aafs_mnt;
static int aafs_count;

/* Marks an evicted inode's private pointer so that nothing reaches the
 * object through it again. */
#define AAFS_DEAD_PRIVATE reinterpret_cast<void *>(101)

/* The objects the tree's inodes hold all start with a counted reference
 * that names their kind. */
static bool common_get(struct aa_common_ref *ref)
{
	return kref_get_unless_zero(&ref->count);
}

static void common_put(struct aa_common_ref *ref)
{
	if (ref->reftype == REF_PROXY)
		kref_put(&ref->count, aa_proxy_kref);
	else if (ref->reftype == REF_NS)
		aa_put_label(reinterpret_cast<struct aa_label *>(ref));
	else if (ref->reftype == REF_RAWDATA)
		kref_put(&ref->count, aa_loaddata_kref);
}

static void aafs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	auto *ref = static_cast<struct aa_common_ref *>(inode->i_private);
	if (ref && ref != AAFS_DEAD_PRIVATE) {
		common_put(ref);
		inode->i_private = AAFS_DEAD_PRIVATE;
	}
}

static void aafs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

static int aafs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	seq_printf(seq, "%s:[%lu]", "avermorfs", d_inode(dentry)->i_ino);
	return 0;
}

static const struct super_operations aafs_super_ops = {
	.free_inode = aafs_free_inode,
	.evict_inode = aafs_evict_inode,
	.statfs = simple_statfs,
	.show_path = aafs_show_path,
};

static int aafs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	int error = simple_fill_super(sb, AVERMORFS_MAGIC, files);
	if (error)
		return error;
	sb->s_op = &aafs_super_ops;
	return 0;
}

static int aafs_get_tree(struct fs_context *fc) { return get_tree_single(fc, aafs_fill_super); }

static const struct fs_context_operations aafs_context_ops = {
	.get_tree = aafs_get_tree,
};

static int aafs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &aafs_context_ops;
	return 0;
}

static struct file_system_type aafs_ops = {
	.name = "avermorfs",
	.init_fs_context = aafs_init_fs_context,
	.kill_sb = kill_anon_super,
};

/* Makes one entry under parent, pinning the file system while it lives;
 * the entry holds a reference on data. */
static struct dentry *aafs_create(const char *name, umode_t mode, struct dentry *parent, void *data,
				  const struct file_operations *fops, const struct inode_operations *iops)
{
	struct dentry *dentry =
		simple_pinned_create(&aafs_ops, &aafs_mnt, &aafs_count, name, mode, parent, data, fops, iops, nullptr);
	if (!IS_ERR(dentry) && data)
		common_get(static_cast<struct aa_common_ref *>(data));
	return dentry;
}

static void aafs_remove(struct dentry *dentry) { simple_pinned_remove(&aafs_mnt, &aafs_count, dentry); }

/* One entry of a directory's table and the slot that records it. */
struct aafs_entry {
	int slot;
	const char *name;
	umode_t mode;
	void *data;
	const struct file_operations *fops;
	const struct inode_operations *iops;
};

static int create_entries(struct dentry **dents, struct dentry *dir, const struct aafs_entry *table, int n)
{
	for (int i = 0; i < n; i++) {
		const struct aafs_entry &e = table[i];
		struct dentry *d = aafs_create(e.name, e.mode, dir, e.data, e.fops, e.iops);
		if (IS_ERR(d))
			return PTR_ERR(d);
		dents[e.slot] = d;
	}
	return 0;
}

static int mkdir_profiles(struct list_head *head, struct dentry *parent)
{
	struct aa_profile *child;
	list_for_each_entry (child, head, base.list) {
		int error = __aafs_profile_mkdir(child, parent);
		if (error)
			return error;
	}
	return 0;
}

/* Revision files: a read returns the namespace's revision once per
 * change, blocking (or -EAGAIN) until the next one. */
struct aa_revision {
	struct aa_ns *ns;
	long last_read;
};

static int ns_revision_open(struct inode *inode, struct file *file)
{
	auto *rev = static_cast<struct aa_revision *>(kzalloc(sizeof(struct aa_revision), GFP_KERNEL));
	if (!rev)
		return -ENOMEM;
	struct aa_label *label = static_cast<struct aa_label *>(inode->i_private);
	rev->ns = label ? aa_get_ns(labels_ns(label)) : aa_get_current_ns();
	file->private_data = rev;
	return 0;
}

static int ns_revision_release(struct inode *inode, struct file *file)
{
	auto *rev = static_cast<struct aa_revision *>(file->private_data);
	aa_put_ns(rev->ns);
	kfree(rev);
	return 0;
}

static ssize_t ns_revision_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *rev = static_cast<struct aa_revision *>(file->private_data);
	char buffer[32];
	mutex_lock_nested(&rev->ns->lock, unsigned(rev->ns->level));
	long last_read = rev->last_read;
	if (last_read == rev->ns->revision) {
		mutex_unlock(&rev->ns->lock);
		if (file->f_flags & OF_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(rev->ns->wait, last_read != READ_ONCE(rev->ns->revision)))
			return -ERESTARTSYS;
		mutex_lock_nested(&rev->ns->lock, unsigned(rev->ns->level));
	}
	long avail = snprintf(buffer, sizeof(buffer), "%ld\n", rev->ns->revision);
	if (*ppos + long(size) > avail) {
		rev->last_read = rev->ns->revision;
		*ppos = 0;
	}
	mutex_unlock(&rev->ns->lock);
	return simple_read_from_buffer(buf, size, ppos, buffer, size_t(avail));
}

static __poll_t ns_revision_poll(struct file *file, poll_table *pt)
{
	auto *rev = static_cast<struct aa_revision *>(file->private_data);
	__poll_t mask = 0;
	mutex_lock_nested(&rev->ns->lock, unsigned(rev->ns->level));
	poll_wait(file, &rev->ns->wait, pt);
	if (rev->last_read < rev->ns->revision)
		mask |= POLLIN | POLLRDNORM;
	mutex_unlock(&rev->ns->lock);
	return mask;
}

static const struct file_operations aa_fs_ns_revision_fops = {
	.llseek = generic_file_llseek,
	.read = ns_revision_read,
	.poll = ns_revision_poll,
	.open = ns_revision_open,
	.release = ns_revision_release,
};

/* Profile files: each read shows the newest version of the profile its
 * proxy names. */
static struct aa_profile *seq_profile_begin(struct seq_file *seq, struct aa_label **held)
{
	auto *proxy = static_cast<struct aa_proxy *>(seq->private_);
	rcu_read_lock();
	struct aa_label *label = aa_get_label_not0(rcu_dereference(proxy->label));
	rcu_read_unlock();
	*held = label ? aa_get_newest_label(label) : nullptr;
	aa_put_label(label);
	return *held ? labels_profile(*held) : nullptr;
}

static void print_name(struct seq_file *seq, struct aa_profile *profile)
{
	seq_printf(seq, "%s\n", profile->base.name);
}

static void print_mode(struct seq_file *seq, struct aa_profile *profile)
{
	seq_printf(seq, "%s\n", aa_profile_mode_names[profile->mode]);
}

static void print_attach(struct seq_file *seq, struct aa_profile *profile)
{
	if (profile->attach.xmatch_str)
		seq_printf(seq, "%s\n", profile->attach.xmatch_str);
	else if (profile->attach.xmatch && profile->attach.xmatch != nullpdb)
		seq_puts(seq, "<unknown>\n");
	else
		seq_printf(seq, "%s\n", profile->base.name);
}

/* A digest as lowercase hex, nothing when there is none. */
static void print_digest(struct seq_file *seq, const unsigned char *hash)
{
	if (!hash)
		return;
	for (int i = 0; i < aa_hash_size(); i++)
		seq_printf(seq, "%.2x", hash[i]);
	seq_puts(seq, "\n");
}

static void print_hash(struct seq_file *seq, struct aa_profile *profile) { print_digest(seq, profile->hash); }

template <void (*Print)(struct seq_file *, struct aa_profile *)> static int seq_profile_show(struct seq_file *seq, void *v)
{
	struct aa_label *held;
	struct aa_profile *profile = seq_profile_begin(seq, &held);
	if (profile)
		Print(seq, profile);
	aa_put_label(held);
	return 0;
}

/* Opening takes a reference on the inode's object for as long as the
 * file is open; an object on its way out cannot be opened. */
template <int (*Show)(struct seq_file *, void *)> static int seq_common_open(struct inode *inode, struct file *file)
{
	auto *ref = static_cast<struct aa_common_ref *>(inode->i_private);
	if (!ref || !common_get(ref))
		return -ENOENT;
	int error = single_open(file, Show, ref);
	if (error)
		common_put(ref);
	return error;
}

static int seq_common_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	common_put(static_cast<struct aa_common_ref *>(seq->private_));
	return single_release(inode, file);
}

#define SEQ_PROFILE_FOPS(NAME)                                                                                    \
	static const struct file_operations seq_profile_##NAME##_fops = {                                       \
		.llseek = seq_lseek,                                                                              \
		.read = seq_read,                                                                                 \
		.open = seq_common_open<seq_profile_show<print_##NAME>>,                                          \
		.release = seq_common_release,                                                                    \
	}
SEQ_PROFILE_FOPS(name);
SEQ_PROFILE_FOPS(mode);
SEQ_PROFILE_FOPS(attach);
SEQ_PROFILE_FOPS(hash);

/* Raw policy data: a directory per record in its namespace's
 * "raw_data", with the stream as loaded and what describes it. */
static void print_abi(struct seq_file *seq, struct aa_loaddata *d) { seq_printf(seq, "v%d\n", d->abi); }

static void print_revision(struct seq_file *seq, struct aa_loaddata *d) { seq_printf(seq, "%ld\n", d->revision); }

static void print_rawdata_hash(struct seq_file *seq, struct aa_loaddata *d) { print_digest(seq, d->hash); }

static void print_compressed_size(struct seq_file *seq, struct aa_loaddata *d)
{
	seq_printf(seq, "%zu\n", d->compressed_size);
}

template <void (*Print)(struct seq_file *, struct aa_loaddata *)> static int seq_rawdata_show(struct seq_file *seq, void *v)
{
	Print(seq, static_cast<struct aa_loaddata *>(seq->private_));
	return 0;
}

#define SEQ_RAWDATA_FOPS(NAME)                                                                                    \
	static const struct file_operations seq_rawdata_##NAME##_fops = {                                       \
		.llseek = seq_lseek,                                                                              \
		.read = seq_read,                                                                                 \
		.open = seq_common_open<seq_rawdata_show<print_##NAME>>,                                          \
		.release = seq_common_release,                                                                    \
	}
SEQ_RAWDATA_FOPS(abi);
SEQ_RAWDATA_FOPS(revision);
SEQ_RAWDATA_FOPS(rawdata_hash);
SEQ_RAWDATA_FOPS(compressed_size);

/* An open "raw_data": the record and its stream, decompressed. */
struct rawdata_f_data {
	struct aa_loaddata *loaddata;
	char data[];
};

static int decompress_zstd(char *src, size_t slen, char *dst, size_t dlen)
{
	size_t wksp_len = ZSTD_estimateDCtxSize();
	void *wksp = kvzalloc(wksp_len, GFP_KERNEL);
	if (!wksp)
		return -ENOMEM;
	int error = 0;
	ZSTD_DCtx *ctx = ZSTD_initStaticDCtx(wksp, wksp_len);
	if (!ctx)
		error = -ENOMEM;
	else if (ZSTD_isError(ZSTD_decompressDCtx(ctx, dst, dlen, src, slen)))
		error = -EINVAL;
	kvfree(wksp);
	return error;
}

/* Only a task that may view policy reads the stream, whatever the
 * file's mode says. */
static int rawdata_open(struct inode *inode, struct file *file)
{
	if (!aa_current_policy_view_capable(nullptr))
		return -EACCES;
	auto *d = static_cast<struct aa_loaddata *>(inode->i_private);
	if (!d || !common_get(&d->count))
		return -ENOENT;
	int error = -EINVAL;
	struct rawdata_f_data *private_ = nullptr;
	if (d->size <= SIZE_MAX - sizeof(struct rawdata_f_data)) {
		private_ = static_cast<struct rawdata_f_data *>(kvzalloc(sizeof(*private_) + d->size, GFP_KERNEL));
		error = private_ ? 0 : -ENOMEM;
	}
	if (!error) {
		private_->loaddata = d;
		if (d->compressed_size < d->size)
			error = decompress_zstd(d->data, d->compressed_size, private_->data, d->size);
		else if (d->size < d->compressed_size)
			error = -EINVAL;
		else
			memcpy(private_->data, d->data, d->size);
	}
	if (error) {
		kvfree(private_);
		common_put(&d->count);
		return error;
	}
	file->private_data = private_;
	return 0;
}

static ssize_t rawdata_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *private_ = static_cast<struct rawdata_f_data *>(file->private_data);
	return simple_read_from_buffer(buf, size, ppos, private_->data, private_->loaddata->size);
}

static int rawdata_release(struct inode *inode, struct file *file)
{
	auto *private_ = static_cast<struct rawdata_f_data *>(file->private_data);
	common_put(&private_->loaddata->count);
	kvfree(private_);
	return 0;
}

static const struct file_operations rawdata_fops = {
	.llseek = generic_file_llseek,
	.read = rawdata_read,
	.open = rawdata_open,
	.release = rawdata_release,
};

static void remove_rawdata_entries(struct aa_loaddata *d)
{
	for (int i = 0; i < AAFS_LOADDATA_NDENTS; i++) {
		aafs_remove(d->dents[i]);
		d->dents[i] = nullptr;
	}
}

/* Caller holds the namespace lock. Before the file system is up the
 * record gets no directory. */
extern "C" int __aa_fs_create_rawdata(struct aa_ns *ns, struct aa_loaddata *rawdata)
{
	if (!ns->dents[AAFS_NS_RAW_DATA])
		return 0;
	if (!rawdata->name) {
		rawdata->name = kasprintf(GFP_KERNEL, "%ld", ns->revision);
		if (!rawdata->name)
			return -ENOMEM;
	}
	struct dentry *dir = aafs_create(rawdata->name, S_IFDIR | 0755, ns->dents[AAFS_NS_RAW_DATA], nullptr, nullptr,
					 nullptr);
	if (IS_ERR(dir))
		return PTR_ERR(dir);
	rawdata->dents[AAFS_LOADDATA_DIR] = dir;
	/* The hash goes last but one: without policy hashing it is left
	 * out. */
	const struct aafs_entry files[] = {
		{AAFS_LOADDATA_ABI, "abi", S_IFREG | 0444, rawdata, &seq_rawdata_abi_fops, nullptr},
		{AAFS_LOADDATA_REVISION, "revision", S_IFREG | 0444, rawdata, &seq_rawdata_revision_fops, nullptr},
		{AAFS_LOADDATA_COMPRESSED_SIZE, "compressed_size", S_IFREG | 0444, rawdata,
		 &seq_rawdata_compressed_size_fops, nullptr},
		{AAFS_LOADDATA_DATA, "raw_data", S_IFREG | 0444, rawdata, &rawdata_fops, nullptr},
		{AAFS_LOADDATA_HASH, "sha256", S_IFREG | 0444, rawdata, &seq_rawdata_rawdata_hash_fops, nullptr},
	};
	int error = create_entries(rawdata->dents, dir, files, aa_g_hash_policy ? 5 : 4);
	if (error) {
		remove_rawdata_entries(rawdata);
		return error;
	}
	i_size_write(d_inode(rawdata->dents[AAFS_LOADDATA_DATA]), loff_t(rawdata->size));
	rawdata->ns = aa_get_ns(ns);
	list_add(&rawdata->list, &ns->rawdata_list);
	return 0;
}

/* Caller holds the record's namespace lock. */
extern "C" void __aa_fs_remove_rawdata(struct aa_loaddata *rawdata)
{
	if (!rawdata->ns)
		return;
	remove_rawdata_entries(rawdata);
	list_del_init(&rawdata->list);
	aa_put_ns(rawdata->ns);
	rawdata->ns = nullptr;
}

/* A profile's raw-data links point at its record's files by a path
 * relative to its own directory: two levels up per profile above the
 * namespace directory. */
static const char *rawdata_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done,
				    const char *target)
{
	if (!dentry)
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	auto *proxy = static_cast<struct aa_proxy *>(inode->i_private);
	rcu_read_lock();
	struct aa_label *label = aa_get_label_not0(rcu_dereference(proxy->label));
	rcu_read_unlock();
	struct aa_label *newest = label ? aa_get_newest_label(label) : nullptr;
	aa_put_label(label);
	struct aa_profile *profile = newest ? labels_profile(newest) : nullptr;
	char *buffer = static_cast<char *>(ERR_PTR(-ENOENT));
	if (profile && profile->rawdata && profile->rawdata->name) {
		int depth = 0;
		for (struct aa_profile *p = profile; p; p = p->parent)
			depth++;
		size_t size = size_t(depth) * 6 + strlen(profile->rawdata->name) + strlen(target) + 11;
		buffer = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!buffer) {
			buffer = static_cast<char *>(ERR_PTR(-ENOMEM));
		} else {
			char *s = buffer;
			for (int i = 0; i < depth; i++, s += 6)
				memcpy(s, "../../", 6);
			size_t left = size - size_t(s - buffer);
			int n = snprintf(s, left, "raw_data/%s/%s", profile->rawdata->name, target);
			if (n < 0 || size_t(n) >= left) {
				kfree(buffer);
				buffer = static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
			} else {
				set_delayed_call(done, kfree_link, buffer);
			}
		}
	}
	aa_put_label(newest);
	return buffer;
}

template <const char *Target>
static const char *rawdata_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return rawdata_get_link(dentry, inode, done, Target);
}

static constexpr char target_sha256[] = "sha256", target_abi[] = "abi", target_data[] = "raw_data";
static const struct inode_operations rawdata_link_sha256_iops = {.get_link = rawdata_link_get<target_sha256>};
static const struct inode_operations rawdata_link_abi_iops = {.get_link = rawdata_link_get<target_abi>};
static const struct inode_operations rawdata_link_data_iops = {.get_link = rawdata_link_get<target_data>};

extern "C" int __aa_create_rawdata_symlink_dents(struct aa_profile *profile)
{
	if (!profile || !profile->rawdata || !prof_dir(profile))
		return 0;
	struct aa_proxy *proxy = profile->label.proxy;
	const struct aafs_entry links[] = {
		{AAFS_PROF_RAW_ABI, "raw_abi", S_IFLNK | 0444, proxy, nullptr, &rawdata_link_abi_iops},
		{AAFS_PROF_RAW_DATA, "raw_data", S_IFLNK | 0444, proxy, nullptr, &rawdata_link_data_iops},
		{AAFS_PROF_RAW_HASH, "raw_sha256", S_IFLNK | 0444, proxy, nullptr, &rawdata_link_sha256_iops},
	};
	/* The hash link first when policy hashing is on. */
	if (aa_g_hash_policy && !profile->dents[AAFS_PROF_RAW_HASH]) {
		int error = create_entries(profile->dents, prof_dir(profile), &links[2], 1);
		if (error)
			return error;
	}
	for (int i = 0; i < 2; i++)
		if (!profile->dents[links[i].slot]) {
			int error = create_entries(profile->dents, prof_dir(profile), &links[i], 1);
			if (error)
				return error;
		}
	return 0;
}

extern "C" void __aa_remove_rawdata_symlink_dents(struct aa_profile *profile)
{
	static const int slots[] = {AAFS_PROF_RAW_HASH, AAFS_PROF_RAW_ABI, AAFS_PROF_RAW_DATA};
	for (int slot : slots) {
		aafs_remove(profile->dents[slot]);
		profile->dents[slot] = nullptr;
	}
}

/* A profile's directory name: its base name with leading '/' and '.'
 * dropped, '/' as '.', blanks as '_', other characters outside letters,
 * digits, '.', '_' and '-' left out, then "." and a number unique in the
 * namespace. */
static char *gen_dirname(const char *name, long id)
{
	while (*name == '/' || *name == '.')
		name++;
	size_t kept = 0;
	for (const char *p = name; *p; p++)
		if (*p == '/' || isspace(*p) || isalnum(*p) || *p == '.' || *p == '_' || *p == '-')
			kept++;
	size_t size = kept + 1 + size_t(snprintf(nullptr, 0, "%ld", id)) + 1;
	char *buffer = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!buffer)
		return nullptr;
	char *out = buffer;
	for (const char *p = name; *p; p++) {
		if (*p == '/')
			*out++ = '.';
		else if (isspace(*p))
			*out++ = '_';
		else if (isalnum(*p) || *p == '.' || *p == '_' || *p == '-')
			*out++ = *p;
	}
	snprintf(out, size - kept, ".%ld", id);
	return buffer;
}

static void rmdir_profiles(struct list_head *head)
{
	struct aa_profile *child;
	list_for_each_entry (child, head, base.list)
		__aafs_profile_rmdir(child);
}

/* Removes the slots from the last to the first, so that the directory
 * itself goes last. */
static void remove_entries(struct dentry **dents, int n)
{
	for (int i = n - 1; i >= 0; --i) {
		aafs_remove(dents[i]);
		dents[i] = nullptr;
	}
}

extern "C" void __aafs_profile_rmdir(struct aa_profile *profile)
{
	if (!profile)
		return;
	rmdir_profiles(&profile->base.profiles);
	remove_entries(profile->dents, AAFS_PROF_SIZEOF);
}

/* A replaced profile's entries pass to its successor, names unchanged. */
extern "C" void __aafs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_)
{
	for (int i = 0; i < AAFS_PROF_SIZEOF; i++) {
		new_->dents[i] = old->dents[i];
		old->dents[i] = nullptr;
		if (new_->dents[i]) {
			struct inode *inode = d_inode(new_->dents[i]);
			inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
		}
	}
}

/* Caller holds the namespace lock. Before the file system is up a
 * namespace has no directory and its profiles get none either. */
extern "C" int __aafs_profile_mkdir(struct aa_profile *profile, struct dentry *parent)
{
	if (!ns_dir(profile->ns))
		return 0;
	if (!parent) {
		struct aa_profile *p = profile->parent;
		if (!p || !prof_dir(p))
			return -ENOENT;
		if (!prof_child_dir(p)) {
			struct dentry *dent = aafs_create("profiles", S_IFDIR | 0755, prof_dir(p), nullptr, nullptr,
							  nullptr);
			if (IS_ERR(dent))
				return PTR_ERR(dent);
			prof_child_dir(p) = dent;
		}
		parent = prof_child_dir(p);
	}
	if (!profile->dirname) {
		profile->dirname = gen_dirname(profile->base.name, profile->ns->uniq_id++);
		if (!profile->dirname)
			return -ENOMEM;
	}
	struct aa_proxy *proxy = profile->label.proxy;
	/* The hash goes last: a profile without one has no "sha256". */
	const struct aafs_entry files[] = {
		{AAFS_PROF_NAME, "name", S_IFREG | 0444, proxy, &seq_profile_name_fops, nullptr},
		{AAFS_PROF_MODE, "mode", S_IFREG | 0444, proxy, &seq_profile_mode_fops, nullptr},
		{AAFS_PROF_ATTACH, "attach", S_IFREG | 0444, proxy, &seq_profile_attach_fops, nullptr},
		{AAFS_PROF_HASH, "sha256", S_IFREG | 0444, proxy, &seq_profile_hash_fops, nullptr},
	};
	int error = 0;
	struct dentry *dent = aafs_create(profile->dirname, S_IFDIR | 0755, parent, nullptr, nullptr, nullptr);
	if (IS_ERR(dent)) {
		error = PTR_ERR(dent);
		goto fail;
	}
	prof_dir(profile) = dent;
	error = create_entries(profile->dents, prof_dir(profile), files, profile->hash ? 4 : 3);
	if (!error)
		error = __aa_create_rawdata_symlink_dents(profile);
	if (!error)
		error = mkdir_profiles(&profile->base.profiles, prof_child_dir(profile));
	if (error)
		goto fail;
	return 0;
fail:
	__aafs_profile_rmdir(profile);
	return error;
}

extern "C" void __aafs_ns_rmdir(struct aa_ns *ns)
{
	if (!ns)
		return;
	rmdir_profiles(&ns->base.profiles);
	struct aa_ns *sub;
	list_for_each_entry (sub, &ns->sub_ns, base.list) {
		mutex_lock_nested(&sub->lock, unsigned(sub->level));
		__aafs_ns_rmdir(sub);
		mutex_unlock(&sub->lock);
	}
	struct aa_loaddata *rd, *tmp;
	list_for_each_entry_safe (rd, tmp, &ns->rawdata_list, list)
		__aa_fs_remove_rawdata(rd);
	/* The root's directory is the file system's root: it is only let
	 * go, never removed. */
	struct dentry *fs_root = nullptr;
	if (aafs_mnt && ns_dir(ns) == aafs_mnt->mnt_root) {
		fs_root = ns_dir(ns);
		ns_dir(ns) = nullptr;
	}
	remove_entries(ns->dents, AAFS_NS_SIZEOF);
	dput(fs_root);
}

static int ns_mkdir_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
static int ns_rmdir_op(struct inode *dir, struct dentry *dentry);

static const struct inode_operations ns_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = ns_mkdir_op,
	.rmdir = ns_rmdir_op,
};

/* Caller holds the namespace lock. With no existing entry the directory
 * is made under parent, named after the namespace unless a name is
 * given. */
extern "C" int __aafs_ns_mkdir(struct aa_ns *ns, struct dentry *parent, const char *name, struct dentry *dent)
{
	if (!dent && !parent)
		return 0;
	if (!name)
		name = ns->base.name;
	struct aa_label *unconfined = &ns->unconfined->label;
	if (!dent) {
		dent = aafs_create(name, S_IFDIR | 0755, parent, nullptr, nullptr, nullptr);
		if (IS_ERR(dent))
			return PTR_ERR(dent);
	} else {
		dget(dent);
	}
	ns_dir(ns) = dent;
	const struct aafs_entry entries[] = {
		{AAFS_NS_PROFS, "profiles", S_IFDIR | 0755, nullptr, nullptr, nullptr},
		{AAFS_NS_RAW_DATA, "raw_data", S_IFDIR | 0755, nullptr, nullptr, nullptr},
		{AAFS_NS_REVISION, "revision", S_IFREG | 0444, unconfined, &aa_fs_ns_revision_fops, nullptr},
		{AAFS_NS_LOAD, ".load", S_IFREG | 0640, unconfined, &aa_fs_profile_load, nullptr},
		{AAFS_NS_REPLACE, ".replace", S_IFREG | 0640, unconfined, &aa_fs_profile_replace, nullptr},
		{AAFS_NS_REMOVE, ".remove", S_IFREG | 0640, unconfined, &aa_fs_profile_remove, nullptr},
		{AAFS_NS_NS, "namespaces", S_IFDIR | 0755, unconfined, nullptr, &ns_dir_inode_operations},
	};
	int error = create_entries(ns->dents, ns_dir(ns), entries, int(ARRAY_SIZE(entries)));
	if (!error)
		error = mkdir_profiles(&ns->base.profiles, ns_subprofs_dir(ns));
	if (error)
		goto fail;
	{
		struct aa_ns *sub;
		list_for_each_entry (sub, &ns->sub_ns, base.list) {
			mutex_lock_nested(&sub->lock, unsigned(sub->level));
			error = __aafs_ns_mkdir(sub, ns_subns_dir(ns), sub->base.name, nullptr);
			mutex_unlock(&sub->lock);
			if (error)
				goto fail;
		}
	}
	return 0;
fail:
	__aafs_ns_rmdir(ns);
	return error;
}

/* Whether the caller may make or remove namespaces in dir; the parent
 * namespace, with a reference, when it may. */
static int may_change_namespaces(struct inode *dir, struct aa_ns **parent)
{
	struct aa_label *label = aa_begin_current_label();
	int error = aa_may_manage_policy(current_cred(), label, nullptr, nullptr, AA_MAY_LOAD_POLICY_NS);
	aa_put_label(label);
	if (!error)
		*parent = aa_get_ns(labels_ns(static_cast<struct aa_label *>(dir->i_private)));
	return error;
}

/* mkdir in a "namespaces" directory makes a child namespace. The
 * namespace lock goes before the directory's inode lock, so the inode
 * lock the caller holds is let go and taken again. */
static int ns_mkdir_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct aa_ns *parent = nullptr;
	int error = may_change_namespaces(dir, &parent);
	if (error)
		return error;
	inode_unlock(dir);
	error = simple_pin_fs(&aafs_ops, &aafs_mnt, &aafs_count);
	mutex_lock_nested(&parent->lock, unsigned(parent->level));
	inode_lock_nested(dir, I_MUTEX_PARENT);
	if (error)
		goto out;
	{
		struct inode *inode = new_inode(dir->i_sb);
		if (!inode) {
			error = -ENOMEM;
			goto out_pin;
		}
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFDIR | (mode & 07777);
		simple_inode_init_ts(inode);
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		inc_nlink(dir);
		d_instantiate(dentry, inode);
		/* Pinned while the namespace is built; the namespace then
		 * holds the entry itself. */
		dget(dentry);
	}
	{
		struct aa_ns *ns = __aa_find_or_create_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), dentry);
		if (IS_ERR(ns)) {
			error = PTR_ERR(ns);
			simple_rmdir(dir, dentry);
			d_delete(dentry);
			goto out_pin;
		}
		dput(dentry);
		aa_put_ns(ns);
	}
	goto out;
out_pin:
	simple_release_fs(&aafs_mnt, &aafs_count);
out:
	mutex_unlock(&parent->lock);
	aa_put_ns(parent);
	return error;
}

static int ns_rmdir_op(struct inode *dir, struct dentry *dentry)
{
	struct aa_ns *parent = nullptr;
	int error = may_change_namespaces(dir, &parent);
	if (error)
		return error;
	/* The entry is removed with the namespace: hold it across. */
	dget(dentry);
	inode_unlock(dentry->d_inode);
	inode_unlock(dir);
	mutex_lock_nested(&parent->lock, unsigned(parent->level));
	struct aa_ns *ns = __aa_lookupn_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len);
	if (ns && ns->parent != parent)
		ns = nullptr;
	if (!ns) {
		error = -ENOENT;
	} else {
		__aa_bump_ns_revision(ns);
		__aa_remove_ns(ns);
	}
	mutex_unlock(&parent->lock);
	inode_lock_nested(dir, I_MUTEX_PARENT);
	inode_lock(dentry->d_inode);
	dput(dentry);
	aa_put_ns(parent);
	return error;
}

/* "policy": a walk through it lands in the caller's namespace directory;
 * its text names the private file system and the link's inode. */
static const char *policy_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	struct aa_ns *ns = aa_get_current_ns();
	struct path path = {aafs_mnt, ns_dir(ns)};
	int error = -ENOENT;
	if (path.mnt && path.dentry) {
		path_get(&path);
		error = nd_jump_link(&path);
	}
	aa_put_ns(ns);
	return static_cast<const char *>(ERR_PTR(error));
}

static int policy_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	char name[32];
	int res = snprintf(name, sizeof(name), "%s:[%lu]", "avermorfs", d_inode(dentry)->i_ino);
	if (res <= 0 || size_t(res) >= sizeof(name))
		return -ENOENT;
	if (res > buflen)
		res = buflen;
	if (copy_to_user(buffer, name, size_t(res)))
		return -EFAULT;
	return res;
}

extern "C" const struct inode_operations policy_link_iops = {
	.get_link = policy_get_link,
	.readlink = policy_readlink,
};

/* Mounts the private file system for the kernel and gives the root
 * namespace the file system's root as its directory. */
extern "C" int aa_setup_aafs(void)
{
	int error = register_filesystem(&aafs_ops);
	if (error)
		return error;
	error = simple_pin_fs(&aafs_ops, &aafs_mnt, &aafs_count);
	if (error)
		return error;
	mutex_lock_nested(&root_ns->lock, unsigned(root_ns->level));
	error = __aafs_ns_mkdir(root_ns, nullptr, nullptr, aafs_mnt->mnt_root);
	mutex_unlock(&root_ns->lock);
	return error;
}
