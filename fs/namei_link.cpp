/* Symlink bodies: the text of a link kept in page 0 of its own page cache,
 * and the generic readers of a link's text used by readlink and by kernel
 * callers.
 *
 * A body handed out by a getter stays valid while the caller holds the
 * reference the delayed call drops; for page-cache bodies that is a
 * reference on the page. */
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/writeback.h>

namespace {

/* Page 0 of a page-cache link: in RCU mode (no dentry) only if it is
 * cached and up to date, so that the walk never sleeps here. */
const char *page_get_link_common(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;

	if (!dentry) {
		page = pagecache_get_page(mapping, 0, 0, 0);
		if (IS_ERR_OR_NULL(page))
			return (const char *)ERR_PTR(-ECHILD);
		if (!folio_test_uptodate(page_folio(page))) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		page = read_cache_page(mapping, 0, nullptr, nullptr);
		if (IS_ERR(page))
			return (const char *)page;
	}
	set_delayed_call(callback, page_put_link, page);
	return (const char *)page_address(page);
}

} // namespace

extern "C" {

const char *page_get_link_raw(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	return page_get_link_common(dentry, inode, callback);
}

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	const char *link = page_get_link_common(dentry, inode, callback);
	if (!IS_ERR(link)) {
		/* The text is at most one page minus its NUL. */
		loff_t len = i_size_read(inode);
		if (len > (loff_t)PAGE_SIZE - 1)
			len = (loff_t)PAGE_SIZE - 1;
		((char *)link)[len] = '\0';
	}
	return link;
}

void page_put_link(void *arg) { put_page((struct page *)arg); }

int page_symlink(struct inode *inode, const char *symname, int len)
{
	struct address_space *mapping = inode->i_mapping;
	const struct address_space_operations *aops = mapping->a_ops;
	unsigned int n = (unsigned int)(len - 1); /* without the NUL */
	struct folio *folio;
	void *fsdata = nullptr;
	int err;

	for (;;) {
		err = aops->write_begin(nullptr, mapping, 0, n, &folio, &fsdata);
		if (err)
			return err;
		memcpy(folio_address(folio), symname, n);
		err = aops->write_end(nullptr, mapping, 0, n, n, folio, fsdata);
		if (err < 0)
			return err;
		if ((unsigned int)err == n)
			break;
	}
	mark_inode_dirty(inode);
	return 0;
}

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	size_t len = strlen(link);
	if (len > (unsigned int)buflen)
		len = (unsigned int)buflen;
	if (copy_to_user(buffer, link, len))
		return -EFAULT;
	return (int)len;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	int res = readlink_copy(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));
	do_delayed_call(&done);
	return res;
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	DEFINE_DELAYED_CALL(done);

	if (!(inode->i_opflags & IOP_DEFAULT_READLINK)) {
		if (inode->i_op->readlink)
			return inode->i_op->readlink(dentry, (char *)buffer, buflen);
		if (!d_is_symlink(dentry))
			return -EINVAL;
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_DEFAULT_READLINK;
		spin_unlock(&inode->i_lock);
	}

	const char *link = inode->i_link;
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	int res = readlink_copy(buffer, buflen, link);
	do_delayed_call(&done);
	return res;
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	if (!d_is_symlink(dentry))
		return (const char *)ERR_PTR(-EINVAL);
	int error = security_inode_readlink(dentry);
	if (error)
		return (const char *)ERR_PTR(error);
	struct inode *inode = d_inode(dentry);
	return inode->i_op->get_link(dentry, inode, done);
}

const struct inode_operations page_symlink_inode_operations = {
	.get_link = page_get_link,
};

} // extern "C"
