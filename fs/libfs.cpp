// Library routines for simple file systems.
#include <korvu/errno.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fscrypt.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

extern "C" {

/* How many bytes a copy of count at pos may move within available: 0 at
 * or past the end, -EINVAL for a negative position. */
static ssize_t buffer_span(loff_t pos, size_t count, size_t available)
{
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available)
		return 0;
	return min(count, available - (size_t)pos);
}

/* The user-memory forms: a copy that faults part way counts what it
 * copied; one that copies nothing is -EFAULT. left is what the copy
 * could not move. */
static ssize_t finish_user_copy(loff_t *ppos, size_t count, size_t left)
{
	if (left == count)
		return -EFAULT;
	*ppos += count - left;
	return count - left;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	ssize_t n = buffer_span(*ppos, count, available);

	if (n > 0) {
		memcpy(to, (const char *)from + *ppos, n);
		*ppos += n;
	}
	return n;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	ssize_t n = buffer_span(*ppos, count, available);

	if (n <= 0)
		return n;
	return finish_user_copy(ppos, n, copy_to_user(to, (const char *)from + *ppos, n));
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count)
{
	ssize_t n = buffer_span(*ppos, count, available);

	if (n <= 0)
		return n;
	return finish_user_copy(ppos, n, copy_from_user((char *)to + *ppos, from, n));
}

} // extern "C"

/* Default dentry operations for names that fold case or are encrypted. */
extern "C" {

const struct dentry_operations generic_ci_dentry_ops = {
	.d_revalidate = fscrypt_d_revalidate,
	.d_hash = generic_ci_d_hash,
	.d_compare = generic_ci_d_compare,
};

const struct dentry_operations generic_encrypted_dentry_ops = {
	.d_revalidate = fscrypt_d_revalidate,
};

void generic_set_sb_d_ops(struct super_block *sb)
{
	/* Case folding also handles encrypted names. */
	if (sb->s_encoding)
		sb->s_d_op = &generic_ci_dentry_ops;
	else if (sb->s_cop)
		sb->s_d_op = &generic_encrypted_dentry_ops;
}

} // extern "C"
