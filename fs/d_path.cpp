// The text of a path.
//
// Provisional: there are no mounts yet, so a path is the chain of names
// from its directory entry up to the root of its tree, joined by "/". The
// mount-aware walk of the virtual file system replaces this.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/rcupdate.h>
#include <korvu/string.h>

extern "C" {

char *d_path(const struct path *path, char *buf, int buflen)
{
	char *p = buf + buflen;
	const struct dentry *d = path->dentry;

	if (buflen < 1)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	*--p = '\0';

	rcu_read_lock();
	if (IS_ROOT(d)) {
		if (p - buf < 1)
			goto toolong;
		*--p = '/';
	}
	for (; !IS_ROOT(d); d = d->d_parent) {
		size_t len = d->d_name.len;

		if ((size_t)(p - buf) < len + 1)
			goto toolong;
		p -= len;
		memcpy(p, d->d_name.name, len);
		*--p = '/';
	}
	rcu_read_unlock();
	return p;
toolong:
	rcu_read_unlock();
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }

} // extern "C"
