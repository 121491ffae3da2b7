/* The iomap walk: ask the file system for the extent at the current
 * position, let the caller act on it, advance by what the caller
 * consumed, and tell the file system it is done with each extent before
 * asking for the next. The walk record lives on the caller's stack. */
#include <korvu/bug.h>
#include <korvu/iomap.h>
#include <korvu/string.h>

namespace {

/* Returns 1 to go on, 0 at the end, or an error. */
int iomap_iter_advance(struct iomap_iter *iter)
{
	/* A step that consumed nothing ends the walk, unless the mapping
	 * went stale under it and the same position is to be mapped again. */
	bool stale = iter->iomap.flags & IOMAP_F_STALE;
	if (iter->iomap.length) {
		if (iter->processed < 0)
			return (int)iter->processed;
		if (!iter->processed && !stale)
			return 0;
		if (WARN_ON_ONCE((u64)iter->processed > iomap_length(iter)))
			return -EIO;
		iter->pos += iter->processed;
		iter->len -= (u64)iter->processed;
		if (!iter->len)
			return 0;
	}
	iter->processed = 0;
	memset(&iter->iomap, 0, sizeof(iter->iomap));
	memset(&iter->srcmap, 0, sizeof(iter->srcmap));
	return 1;
}

void iomap_iter_done(struct iomap_iter *iter)
{
	WARN_ON_ONCE(iter->iomap.offset > iter->pos);
	WARN_ON_ONCE(iter->iomap.length == 0);
	WARN_ON_ONCE(iter->iomap.offset + (loff_t)iter->iomap.length <= iter->pos);
	WARN_ON_ONCE(iter->iomap.flags & IOMAP_F_STALE);
}

} // namespace

extern "C" int iomap_iter(struct iomap_iter *iter, const struct iomap_ops *ops)
{
	if (iter->iomap.length && ops->iomap_end) {
		int ret = ops->iomap_end(iter->inode, iter->pos, (loff_t)iomap_length(iter),
					 iter->processed > 0 ? (ssize_t)iter->processed : 0, iter->flags, &iter->iomap);
		if (ret < 0 && !iter->processed)
			return ret;
	}
	/* Until iomap trace events: the walk is not traced. */
	int ret = iomap_iter_advance(iter);
	if (ret <= 0)
		return ret;
	ret = ops->iomap_begin(iter->inode, iter->pos, (loff_t)iter->len, iter->flags, &iter->iomap, &iter->srcmap);
	if (ret < 0)
		return ret;
	iomap_iter_done(iter);
	return 1;
}
