// Sequential files: the read engine, open and release, and the formatting
// helpers producers write with.
//
// One seq_file per open file, its buffer allocated at the first read or
// seek and doubled whenever a record does not fit (the record is then
// produced again, whole). index is the iterator position of the next
// record to produce; read_pos is the file position matching what was
// delivered, so a sequential reader resumes at once and a read or seek
// elsewhere re-produces records from the start up to the wanted byte.
// m->lock serialises every read and seek of one open file; the producer's
// callbacks run under it and may sleep.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/export.h>
#include <korvu/fs.h>
#include <korvu/hex.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rculist.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>

static struct kmem_cache *seq_file_cache;

static constexpr size_t seq_first_size = PAGE_SIZE;

static inline bool seq_overflowed(const struct seq_file *m) { return m->count == m->size; }
static inline void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

/* A buffer of size bytes; NULL when that is past the largest allowed. */
static char *seq_buf_alloc(size_t size)
{
	if (size > SEQ_BUF_MAX)
		return nullptr;
	return (char *)kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

/* Drops the buffer and allocates one twice as big; false when that is
 * impossible (buf is then NULL). */
static bool seq_grow(struct seq_file *m)
{
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = seq_buf_alloc(m->size);
	return m->buf != nullptr;
}

static bool seq_first_buf(struct seq_file *m)
{
	if (m->buf)
		return true;
	m->size = seq_first_size;
	m->buf = seq_buf_alloc(m->size);
	return m->buf != nullptr;
}

/* Re-produces records from the start until byte offset of the text:
 * on return index, from and count describe the record holding offset.
 * -EAGAIN after the buffer grew (call again), or an error. */
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!seq_first_buf(m))
		return -ENOMEM;

	p = m->op->start(m, &m->index);
	while (p) {
		error = PTR_ERR_OR_ZERO(p);
		if (error < 0)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_overflowed(m)) {
			m->op->stop(m, p);
			return seq_grow(m) ? -EAGAIN : -ENOMEM;
		}
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;
}

static int traverse_until_done(struct seq_file *m, loff_t offset)
{
	int err;

	do {
		err = traverse(m, offset);
	} while (err == -EAGAIN);
	return err;
}

static DEFINE_RATELIMIT_STATE(seq_next_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* The read engine: up to iov_iter_count(iter) bytes from file position
 * *ppos, which advances by what was delivered. */
static ssize_t seq_read_at(struct seq_file *m, loff_t *ppos, struct iov_iter *iter)
{
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!iov_iter_count(iter))
		return 0;

	mutex_lock(&m->lock);

	/* A read from the start always restarts the iterator. */
	if (*ppos == 0) {
		m->index = 0;
		m->count = 0;
	}

	if (unlikely(*ppos != m->read_pos)) {
		err = traverse_until_done(m, *ppos);
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}

	if (!seq_first_buf(m)) {
		err = -ENOMEM;
		goto done;
	}

	/* What the last read left in the buffer goes first. */
	if (m->count) {
		n = copy_to_iter(m->buf + m->from, m->count, iter);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count) /* the reader is full or faulted */
			goto done;
	}

	/* One whole record, growing the buffer until it fits. */
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = PTR_ERR_OR_ZERO(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_overflowed(m))
			goto fill;
		m->op->stop(m, p);
		if (!seq_grow(m)) {
			err = -ENOMEM;
			goto done;
		}
		p = m->op->start(m, &m->index);
	}
	/* No record left (or an error). */
	m->op->stop(m, p);
	m->count = 0;
	goto done;

fill:
	/* More whole records, as many as the reader asked for. */
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			if (__ratelimit(&seq_next_rs))
				pr_info("seq_file: buggy .next function %ps did not update position index\n",
					m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p))
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		err = m->op->show(m, p);
		if (err > 0) {
			m->count = offs;
		} else if (err || seq_overflowed(m)) {
			/* The record that did not fit comes first next time. */
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = copy_to_iter(m->buf, m->count, iter);
	copied += n;
	m->count -= n;
	m->from = n;
done:
	if (unlikely(!copied)) {
		copied = m->count ? -EFAULT : err;
	} else {
		*ppos += copied;
		m->read_pos += copied;
	}
	mutex_unlock(&m->lock);
	return copied;
}

extern "C" {

void __init seq_file_init(void)
{
	seq_file_cache =
		kmem_cache_create("seq_file", sizeof(struct seq_file), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p;

	WARN_ON(file->private_data);
	p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	/* Positional writes make no sense here; positional reads do. */
	file->f_mode &= ~FM_PWRITE;
	return 0;
}

int seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL_ACCOUNT);

	if (!priv)
		return nullptr;
	if (seq_open(file, op)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)file->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	kfree(m->private_);
	m->private_ = nullptr;
	return seq_release(inode, file);
}

static void *single_start(struct seq_file *m, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

static void *single_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return nullptr;
}

static void single_stop(struct seq_file *m, void *v) {}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_operations *op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
	int res = -ENOMEM;

	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			((struct seq_file *)file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	char *buf = seq_buf_alloc(size);
	int ret;

	if (!buf)
		return -ENOMEM;
	ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return -ENOMEM;
	}
	((struct seq_file *)file->private_data)->buf = buf;
	((struct seq_file *)file->private_data)->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	return seq_read_at((struct seq_file *)iocb->ki_filp->private_data, &iocb->ki_pos, iter);
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct iov_iter iter;
	struct kiocb kiocb;
	ssize_t ret;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iov_iter_ubuf(&iter, ITER_DEST, buf, size);
	ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			retval = traverse_until_done(m, offset);
			if (retval) {
				/* Nothing is known to be valid any more: start over. */
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
				break;
			}
			m->read_pos = offset;
			retval = offset;
		}
		file->f_pos = offset;
	}
	mutex_unlock(&m->lock);
	return retval;
}

/* ---- formatting ---- */

/* Keeps the len bytes just formatted into the free space when all of
 * them fitted (a formatter reports the length it wanted). */
static void seq_keep_formatted(struct seq_file *m, int len)
{
	if (m->count + len < m->size)
		m->count += len;
	else
		seq_set_overflow(m);
}

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size)
		seq_keep_formatted(m, vsnprintf(m->buf + m->count, m->size - m->count, fmt, args));
	else
		seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary)
{
	if (m->count < m->size)
		seq_keep_formatted(m, bstr_printf(m->buf + m->count, m->size - m->count, fmt, binary));
	else
		seq_set_overflow(m);
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

void __seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }
EXPORT_SYMBOL(__seq_puts);

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

static void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		__seq_puts(m, delimiter);
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	int len;

	if (m->count + 2 >= m->size) /* a delimiter and a digit */
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	len = num_to_str(m->buf + m->count, m->size - m->count, num, width);
	if (!len)
		goto overflow;
	m->count += len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	unsigned long long magnitude = (unsigned long long)num;
	int len;

	if (m->count + 3 >= m->size) /* a delimiter, a sign and a digit */
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	if (num < 0) {
		m->buf[m->count++] = '-';
		magnitude = -magnitude;
	}
	if (magnitude < 10) {
		m->buf[m->count++] = (char)('0' + magnitude);
		return;
	}
	len = num_to_str(m->buf + m->count, m->size - m->count, magnitude, 0);
	if (!len)
		goto overflow;
	m->count += len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
	static const char digits[] = "0123456789abcdef";
	unsigned int len;

	seq_put_delimiter(m, delimiter);
	/* Hexadecimal digits of v: one per started nibble, 1 for 0. */
	len = v ? (unsigned int)((64 - __builtin_clzll(v) + 3) / 4) : 1;
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = (int)len - 1; i >= 0; i--) {
		m->buf[m->count + i] = digits[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(struct seq_file *m, char c)
{
	size_t size = m->pad_until - m->count;

	if (m->pad_until > m->count) {
		if (size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

/* The free space of the buffer, for helpers that write into it directly. */
static size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	BUG_ON(m->count > m->size);
	*bufp = m->buf + m->count;
	return m->size - m->count;
}

/* Keeps num bytes written into the free space, or marks overflow when
 * num is -1 (they did not fit). */
static void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		seq_set_overflow(m);
	} else {
		BUG_ON(m->count + num > m->size);
		m->count += num;
	}
}

void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret;

	ret = string_escape_mem(src, len, buf, size, flags, esc);
	seq_commit(m, (size_t)ret < size ? ret : -1);
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t linelen, remaining = len;
	char *buffer;
	size_t size;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len && !seq_overflowed(m); i += rowsize) {
		linelen = min(remaining, (size_t)rowsize);
		remaining -= linelen;

		switch (prefix_type) {
		case 1: /* address */
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case 2: /* offset */
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}

		size = seq_get_buf(m, &buffer);
		ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, buffer, size, ascii);
		seq_commit(m, ret < (int)size ? ret : -1);
		seq_putc(m, '\n');
	}
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c) {
			return s;
		} else if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

} // extern "C"

/* Emits the name that build() writes at the end of the free space, mangled
 * forward; the length emitted, or -1 when it did not fit. */
template <typename Build>
static int seq_emit_name(struct seq_file *m, const char *esc, Build build)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		char *p = build(buf, (int)size);

		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

extern "C" {

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	return seq_emit_name(m, esc, [path](char *buf, int size) { return d_path(path, buf, size); });
}

/* As seq_path, relative to root: 1 (skip) when root does not reach path. */
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, (int)size);

		if (!p)
			return SEQ_SKIP;
		res = PTR_ERR_OR_ZERO(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

/* As seq_path, with the dentry's path within its file system. */
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	return seq_emit_name(m, esc, [dentry](char *buf, int size) { return dentry_path(dentry, buf, size); });
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

/* ---- iterators over lists ---- */

} // extern "C"

/* Reads a link plainly, or with an RCU-safe load for walkers under the
 * RCU read lock. */
template <bool Rcu, typename T> static inline T *load_link(T *const &link)
{
	if constexpr (Rcu)
		return rcu_dereference(link);
	else
		return link;
}

template <bool Rcu> static struct list_head *list_start(struct list_head *head, loff_t pos)
{
	for (struct list_head *lh = load_link<Rcu>(head->next); lh != head; lh = load_link<Rcu>(lh->next))
		if (pos-- == 0)
			return lh;
	return nullptr;
}

/* The head itself stands for a header record at position 0. */
template <bool Rcu> static struct list_head *list_start_head(struct list_head *head, loff_t pos)
{
	return pos ? list_start<Rcu>(head, pos - 1) : head;
}

template <bool Rcu> static struct list_head *list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = load_link<Rcu>(static_cast<struct list_head *>(v)->next);

	++*ppos;
	return lh == head ? nullptr : lh;
}

template <bool Rcu> static struct hlist_node *hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = load_link<Rcu>(head->first); node; node = load_link<Rcu>(node->next))
		if (pos-- == 0)
			return node;
	return nullptr;
}

/* The start token stands for a header record at position 0. */
template <bool Rcu> static struct hlist_node *hlist_start_head(struct hlist_head *head, loff_t pos)
{
	return pos ? hlist_start<Rcu>(head, pos - 1) : static_cast<struct hlist_node *>(SEQ_START_TOKEN);
}

template <bool Rcu> static struct hlist_node *hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return load_link<Rcu>(head->first);
	return load_link<Rcu>(static_cast<struct hlist_node *>(v)->next);
}

extern "C" {

struct list_head *seq_list_start(struct list_head *head, loff_t pos) { return list_start<false>(head, pos); }
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos) { return list_start_head<false>(head, pos); }
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos) { return list_next<false>(v, head, ppos); }
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos) { return list_start<true>(head, pos); }
struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos)
{
	return list_start_head<true>(head, pos);
}
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos)
{
	return list_next<true>(v, head, ppos);
}
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos) { return hlist_start<false>(head, pos); }
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	return hlist_start_head<false>(head, pos);
}
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	return hlist_next<false>(v, head, ppos);
}
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos) { return hlist_start<true>(head, pos); }
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	return hlist_start_head<true>(head, pos);
}
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	return hlist_next<true>(v, head, ppos);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos)
{
	struct hlist_node *node;
	unsigned int c;

	for_each_possible_cpu(c) {
		*cpu = (int)c;
		hlist_for_each(node, per_cpu_ptr(head, c)) {
			if (pos-- == 0)
				return node;
		}
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu, loff_t *pos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*pos;
	if (node->next)
		return node->next;
	for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);

		if (!hlist_empty(bucket))
			return bucket->first;
	}
	return nullptr;
}

} // extern "C"
