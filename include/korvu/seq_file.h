/* Sequential files: a producer of records read as a seekable text file.
 *
 * The producer supplies an iterator (seq_operations); the engine keeps one
 * buffer per open file, fills it with whole records, copies it out and
 * resumes at the right record on the next read or after a seek. A record
 * that does not fit makes the buffer grow and is produced again: readers
 * never see a truncated record.
 *
 * The formatting helpers never fail towards the producer: running out of
 * room marks the buffer overflowed (count == size), and the read engine
 * retries with a bigger buffer. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/types.h>

struct dentry;
struct file;
struct inode;
struct iov_iter;
struct kiocb;
struct path;
struct seq_file;

struct seq_operations {
	/* The element at *pos, NULL at the end, or an error pointer;
	 * SEQ_START_TOKEN at 0 asks for a header line. */
	void *(*start)(struct seq_file *m, loff_t *pos);
	/* Always called once after start, with the last value seen. */
	void (*stop)(struct seq_file *m, void *v);
	/* The next element; must advance *pos. */
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	/* Negative: stop with that error; 0: record written; SEQ_SKIP:
	 * discard what this call wrote. */
	int (*show)(struct seq_file *m, void *v);
};

#define SEQ_SKIP 1
#define SEQ_START_TOKEN ((void *)1)

struct seq_file {
	char *buf;	  /* NULL until the first read or seek */
	size_t size;	  /* capacity of buf */
	size_t from;	  /* first byte of buf not yet copied to the reader */
	size_t count;	  /* bytes waiting from from; while producing, the fill level */
	size_t pad_until; /* fill level seq_pad pads up to */
	loff_t index;	  /* iterator position */
	loff_t read_pos;  /* file position of the data already delivered */
	struct mutex lock; /* serialises reads and seeks of this open file */
	const struct seq_operations *op;
	int poll_event;
	const struct file *file;
	/* The producer's data. ("private" is a C++ keyword.) */
	void *private_;
};

/* The largest buffer: the largest single read, a page short of 2 GiB. */
#define SEQ_BUF_MAX 0x7ffff000UL

extern "C" {
void seq_file_init(void);

int seq_open(struct file *file, const struct seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary);
int seq_write(struct seq_file *m, const void *data, size_t len);
void __seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_pad(struct seq_file *m, char c);
void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
/* Copies p to s (moving forward in one buffer), writing each character of
 * esc as a backslash and three octal digits; the end of the result, or
 * NULL when the escaped text would overrun p. */
char *mangle_path(char *s, const char *p, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu, loff_t *pos);
}

static inline void seq_puts(struct seq_file *m, const char *s) { __seq_puts(m, s); }

/* Sets the mark seq_pad fills up to: size bytes past what is written. */
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }
