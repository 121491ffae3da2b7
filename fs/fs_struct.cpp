// The per-task file-system context: root, working directory and umask.
//
// Lock order: tasklist_lock (read), a task's alloc_lock, then the record's
// lock. root and pwd change under the lock inside a write section of seq;
// users changes under the lock. A record is freed as soon as its last user
// leaves, without a grace period.
//
// No reference is ever dropped under the lock: a final dput or mntput may
// sleep. Taking one (path_get) never sleeps and may happen under it.
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs_struct.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>

static struct kmem_cache *fs_cachep;

extern "C" {

struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = {},
	.pwd = {},
};

void fs_cache_init(void)
{
	if (!fs_cachep)
		fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* Both path setters take the new reference before the lock and drop the
 * old one after it: a final drop may sleep. */
static void set_fs_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
	struct path old;

	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	old = *slot;
	*slot = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old.dentry)
		path_put(&old);
}

void set_fs_root(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->root, path); }

void set_fs_pwd(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->pwd, path); }

void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);

	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	seqcount_init(&fs->seq);
	fs->umask = old->umask;
	spin_lock(&old->lock);
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

/* Detaches tsk's record under both locks; true when tsk was its last user. */
static bool detach_fs(struct task_struct *tsk, struct fs_struct *fs, struct fs_struct *replacement)
{
	bool last;

	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = replacement;
	last = --fs->users == 0;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	return last;
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;

	if (fs && detach_fs(tsk, fs, nullptr))
		free_fs_struct(fs);
}

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);

	if (!new_fs)
		return -ENOMEM;
	if (detach_fs(current, fs, new_fs))
		free_fs_struct(fs);
	return 0;
}

int current_umask(void) { return READ_ONCE(current->fs->umask); }

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

/* Replace old_root by new_root wherever a task has it as root or working
 * directory (after the root of the mount tree moved). */
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *p;
	struct fs_struct *fs;
	int count = 0;

	read_lock(&tasklist_lock);
	for_each_process_thread(p) {
		task_lock(p);
		fs = p->fs;
		if (fs) {
			spin_lock(&fs->lock);
			write_seqcount_begin(&fs->seq);
			if (path_equal(&fs->root, old_root)) {
				path_get(new_root);
				fs->root = *new_root;
				count++;
			}
			if (path_equal(&fs->pwd, old_root)) {
				path_get(new_root);
				fs->pwd = *new_root;
				count++;
			}
			write_seqcount_end(&fs->seq);
			spin_unlock(&fs->lock);
		}
		task_unlock(p);
	}
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

} // extern "C"
