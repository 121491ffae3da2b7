// The policy database: reading a binary policy image into it.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "policydb.h"

extern "C" int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
	if (bytes > fp->len)
		return -EINVAL;
	memcpy(buf, fp->data, bytes);
	fp->data += bytes;
	fp->len -= bytes;
	return 0;
}

extern "C" int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
	size_t len;

	if (__builtin_mul_overflow(bytes, num, &len) || len > fp->len)
		return -EINVAL;
	memcpy(fp->data, buf, len);
	fp->data += len;
	fp->len -= len;
	return 0;
}

extern "C" int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len)
{
	if (len == 0 || len == U32_MAX)
		return -EINVAL;
	char *str = static_cast<char *>(kmalloc(len + 1, flags | __GFP_NOWARN));
	if (!str)
		return -ENOMEM;
	int rc = next_entry(str, fp, len);
	if (rc) {
		kfree(str);
		return rc;
	}
	str[len] = '\0';
	*strp = str;
	return 0;
}
