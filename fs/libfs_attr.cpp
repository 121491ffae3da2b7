/* Small files of pseudo file systems: single-value attribute files, which
 * show one number formatted on read and parse one on write, and
 * transaction files, where one write of a request is followed by reads of
 * the answer. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

/* One per open file, in private_data; the mutex keeps reads and writes
 * of one open file apart, so get and set never run at once for it. */
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24]; /* the text of the last fresh read */
	char set_buf[24];
	void *data;
	const char *fmt; /* formats one u64 */
	struct mutex mutex;
};

namespace {

/* Guards installing a transaction's page. */
DEFINE_SPINLOCK(simple_transaction_lock);

template <typename Parse>
ssize_t attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos, Parse parse)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	unsigned long long val;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;

	/* Only the first 23 bytes count; the rest is taken and ignored. */
	size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
	ret = -EFAULT;
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;
	attr->set_buf[size] = '\0';
	ret = parse(attr->set_buf, &val);
	if (ret)
		goto out;
	ret = attr->set(attr->data, val);
	if (ret == 0)
		ret = (ssize_t)len;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

} // namespace

extern "C" {

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	struct simple_attr *attr = (struct simple_attr *)kzalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;

	if (*ppos && attr->get_buf[0]) {
		/* Continue the text an earlier read fetched. */
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		int n = snprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
		size = n < (int)sizeof(attr->get_buf) ? (size_t)n : sizeof(attr->get_buf) - 1;
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return attr_write(file, buf, len, ppos, [](const char *s, unsigned long long *val) {
		return kstrtoull(s, 0, val);
	});
}

ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return attr_write(file, buf, len, ppos, [](const char *s, unsigned long long *val) {
		long long v;
		int err = kstrtoll(s, 0, &v);
		*val = (unsigned long long)v;
		return err;
	});
}

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);

	auto *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);

	spin_lock(&simple_transaction_lock);
	/* One transaction per open file. */
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);

	/* On a fault the page stays; release frees it. */
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;

	/* A reader that sees the size sees the answer. */
	smp_mb();
	ar->size = (ssize_t)n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)READ_ONCE(ar->size));
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

} // extern "C"
