/* Vectors of user buffers passed to vectored system calls. */
#pragma once

#include <korvu/types.h>

struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 16);

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
