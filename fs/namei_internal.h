/* The path walk's own state, shared by the walk and its entry points. */
#pragma once

#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/namei.h>
#include <korvu/mount.h>
#include <korvu/posix_acl.h>

#define EMBEDDED_LEVELS 2

/* One followed symlink. */
struct saved {
	struct path link; /* referenced only in reference mode */
	struct delayed_call done;
	const char *name; /* the rest of the enclosing name */
	unsigned int seq;
};

/* One walk, on its caller's stack, zeroed before use. */
struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;
	unsigned int flags, state;
	unsigned int seq, next_seq, m_seq, r_seq;
	int last_type;
	unsigned int depth;
	int total_link_count;
	struct saved *stack, internal[EMBEDDED_LEVELS];
	struct filename *name;
	struct nameidata *saved;
	unsigned int root_seq;
	int dfd;
	vfsuid_t dir_vfsuid;
	umode_t dir_mode;
};

/* nameidata state bits. */
#define ND_ROOT_PRESET 1
#define ND_ROOT_GRABBED 2
#define ND_JUMPED 4

/* Walk flags of walk_component and step_into. */
enum { WALK_TRAILING = 1, WALK_MORE = 2, WALK_NOFOLLOW = 4 };

static inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

/* dentry if its revalidation status is positive; else it is dropped (and
 * invalidated for 0) and the status comes back as an error pointer, 0 as
 * NULL. */
struct dentry *revalidated(struct dentry *dentry, int status);

/* Runs a walk lock-free, then with references after -ECHILD, then
 * trusting no cache after -ESTALE. */
template <typename Walk> inline int walk_with_retries(struct nameidata *nd, unsigned int flags, Walk walk)
{
	int retval = walk(nd, flags | LOOKUP_RCU);

	if (unlikely(retval == -ECHILD))
		retval = walk(nd, flags);
	if (unlikely(retval == -ESTALE))
		retval = walk(nd, flags | LOOKUP_REVAL);
	return retval;
}

/* Steps of the walk that the open path drives itself. */
const char *path_init(struct nameidata *nd, unsigned int flags);
int link_path_walk(const char *name, struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
int complete_walk(struct nameidata *nd);
bool try_to_unlazy(struct nameidata *nd);
struct dentry *lookup_fast(struct nameidata *nd);
const char *step_into(struct nameidata *nd, int flags, struct dentry *dentry);
const char *handle_dots(struct nameidata *nd, int type);
void put_link(struct nameidata *nd);

void set_nameidata(struct nameidata *nd, int dfd, struct filename *name, const struct path *root);
void restore_nameidata(void);
int path_lookupat(struct nameidata *nd, unsigned int flags, struct path *path);
int path_parentat(struct nameidata *nd, unsigned int flags, struct path *parent);
int __filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
			struct qstr *last, int *type, const struct path *root);
struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags);
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags);
int __traverse_mounts(struct path *path, unsigned int flags, bool *jumped, int *count,
		      unsigned int lookup_flags);

extern "C" {
/* The "protected_symlinks" setting. */
extern int sysctl_protected_symlinks;
}

/* The hash and length of the component at name, which ends at the first
 * NUL or "/", salted with the parent dentry. Equals full_name_hash of the
 * same bytes. */
u64 hash_name(const void *salt, const char *name);

/* Whether the caller's fs ids have a mapping in sb's file system. */
bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap);
/* The mode a new inode in dir gets: set-group-ID only where the caller
 * is entitled to it, and the umask unless the file system applies it. */
umode_t prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
