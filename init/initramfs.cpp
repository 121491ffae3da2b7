// The initial RAM file system: cpio "newc" archives unpacked into rootfs.
//
// First the archive built into the image (the console device node and
// /root), then the boot loader's initrd: one or more archives, each plain or
// compressed, separated by zero padding. Unpacking runs as an asynchronous
// call started by a "rootfs" initcall; whoever needs the files waits for it
// with wait_for_initramfs().
//
// The reader is a state machine fed in chunks (the decompressors hand their
// output over piece by piece), so a header, a name or a link target may
// straddle chunks: such pieces are collected into buffers first. All state
// below belongs to one unpacking at a time, at start-up only.
#include <korvu/async.h>
#include <korvu/decompress/generic.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/initramfs.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/time64.h>
#include <uapi/korvu/fcntl.h>

#include "initramfs_internal.h"

/* Virtual start and end of the initrd; 0 when there is none. */
unsigned long initrd_start, initrd_end;

/*
 * The built-in archive: /dev, the console node (character 5:1) and /root,
 * owned by root, then the trailer and zero bytes up to 512.
 */
__initdata char __initramfs_start[512] =
	"07070100000001000041ED0000000000000000000000020000000000000000000000000000000000000000000000000000000400000000"
	"dev\0\0\0"
	"07070100000002000021800000000000000000000000010000000000000000000000000000000000000005000000010000000C00000000"
	"dev/console\0\0\0"
	"07070100000003000041C00000000000000000000000020000000000000000000000000000000000000000000000000000000500000000"
	"root\0\0"
	"07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000B00000000"
	"TRAILER!!!\0\0\0\0";
unsigned long __initramfs_size = sizeof(__initramfs_start);

/* ---- file operations on rootfs ---- */

static int __init rootfs_chown(const char *path, uid_t uid, gid_t gid, int flags)
{
	return init_chown(path, uid, gid, flags);
}

static int __init rootfs_chmod(const char *path, umode_t mode)
{
	return init_chmod(path, mode);
}

static int __init rootfs_utimes(char *path, struct timespec64 *ts)
{
	return init_utimes(path, ts);
}

static int __init rootfs_fchown(struct file *file, uid_t uid, gid_t gid)
{
	return vfs_fchown(file, uid, gid);
}

static int __init rootfs_fchmod(struct file *file, umode_t mode)
{
	return vfs_fchmod(file, mode);
}

static long __init rootfs_ftruncate(struct file *file, loff_t length)
{
	return vfs_truncate(&file->f_path, length);
}

static int __init rootfs_futimes(struct file *file, struct timespec64 *ts)
{
	return vfs_utimes(&file->f_path, ts);
}

static const struct initramfs_ops rootfs_ops = {
	.mkdir = init_mkdir,
	.mknod = init_mknod,
	.symlink = init_symlink,
	.link = init_link,
	.unlink = init_unlink,
	.rmdir = init_rmdir,
	.chown = rootfs_chown,
	.chmod = rootfs_chmod,
	.utimes = rootfs_utimes,
	.stat = init_stat,
	.open = filp_open,
	.write = kernel_write,
	.fchown = rootfs_fchown,
	.fchmod = rootfs_fchmod,
	.ftruncate = rootfs_ftruncate,
	.futimes = rootfs_futimes,
	.close = fput,
};

/* The operations of the unpacking in progress. */
static const struct initramfs_ops *ops = &rootfs_ops;

/* ---- the reader's state ---- */

static char *message;

static void __init error(char *x)
{
	if (!message)
		message = x;
}

static void __init error(const char *x)
{
	error(const_cast<char *>(x));
}

[[noreturn]] static void __init panic_show_mem(const char *msg)
{
	__show_mem(0, nullptr, MAX_NR_ZONES - 1);
	panic("%s", msg);
}

#define CPIO_HEADER_SIZE 110
/* The name area: the name and the padding that aligns the data. */
#define N_ALIGN(len) ((((len) + 1) & ~3) + 2)

static __initdata unsigned long ino, major, minor, nlink;
static __initdata umode_t mode;
static __initdata unsigned long body_len, name_len;
static __initdata uid_t uid;
static __initdata gid_t gid;
static __initdata unsigned rdev;
static __initdata u32 hdr_csum;
static __initdata time64_t mtime;
static __initdata bool csum_present;
static __initdata u32 io_csum;

/* ---- hard links: the first name of each linked file ---- */

static __initdata struct hash {
	int ino, minor, major;
	umode_t mode;
	struct hash *next;
	char name[N_ALIGN(PATH_MAX)];
} *head[32];

static inline int hash(int major, int minor, int ino)
{
	unsigned long tmp = (unsigned int)ino + (unsigned int)minor + ((unsigned int)major << 3);
	tmp += tmp >> 5;
	return tmp & 31;
}

static char __init *find_link(int major, int minor, int ino, umode_t mode, char *name)
{
	struct hash **p, *q;

	for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino)
			continue;
		if ((*p)->minor != minor)
			continue;
		if ((*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
	if (!q)
		panic_show_mem("can't allocate link hash entry");
	q->major = major;
	q->minor = minor;
	q->ino = ino;
	q->mode = mode;
	strscpy(q->name, name, sizeof(q->name));
	q->next = nullptr;
	*p = q;
	return nullptr;
}

static void __init free_hash(void)
{
	for (struct hash **p = head; p < head + 32; p++) {
		while (*p) {
			struct hash *q = *p;
			*p = q->next;
			kfree(q);
		}
	}
}

static void __init do_utime(char *filename, time64_t mtime)
{
	struct timespec64 t[2] = { { .tv_sec = mtime, .tv_nsec = 0 }, { .tv_sec = mtime, .tv_nsec = 0 } };
	ops->utimes(filename, t);
}

static void __init do_utime_file(struct file *file, time64_t mtime)
{
	struct timespec64 t[2] = { { .tv_sec = mtime, .tv_nsec = 0 }, { .tv_sec = mtime, .tv_nsec = 0 } };
	ops->futimes(file, t);
}

/* ---- directories get their times once everything inside exists ---- */

static __initdata LIST_HEAD(dir_list);
struct dir_entry {
	struct list_head list;
	time64_t mtime;
	char name[];
};

static void __init dir_add(const char *name, size_t nlen, time64_t mtime)
{
	struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(struct dir_entry) + nlen, GFP_KERNEL);
	if (!de)
		panic_show_mem("can't allocate dir_entry buffer");
	INIT_LIST_HEAD(&de->list);
	strscpy(de->name, name, nlen);
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
	struct dir_entry *de, *tmp;
	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		do_utime(de->name, de->mtime);
		kfree(de);
	}
}

/* ---- the cpio header ---- */

static void __init parse_header(char *s)
{
	unsigned long parsed[13];
	char buf[9];

	buf[8] = '\0';
	s += 6; // past the magic
	for (int i = 0; i < 13; i++, s += 8) {
		memcpy(buf, s, 8);
		parsed[i] = simple_strtoul(buf, nullptr, 16);
	}
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = parsed[2];
	gid = parsed[3];
	nlink = parsed[4];
	mtime = parsed[5]; // breaks in 2106
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	// Minor's low byte, 12 bits of major, then the rest of the minor.
	rdev = (u32)((parsed[10] & 0xff) | ((parsed[9] & 0xfff) << 8) | ((parsed[10] & ~0xfful) << 12));
	name_len = parsed[11];
	hdr_csum = parsed[12];
}

/* ---- the state machine ---- */

static __initdata enum state {
	Start,
	Collect,
	GotHeader,
	SkipIt,
	GotName,
	CopyFile,
	GotSymlink,
	Reset
} state, next_state;

static __initdata char *victim;
static unsigned long byte_count __initdata;
static __initdata loff_t this_header, next_header;

static inline void __init eat(unsigned n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

static __initdata char *collected;
static long remains __initdata;
static __initdata char *collect;

static void __init read_into(char *buf, unsigned size, enum state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = Collect;
	}
}

static __initdata char *header_buf, *symlink_buf, *name_buf;

static int __init do_start(void)
{
	read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
	return 0;
}

static int __init do_collect(void)
{
	unsigned long n = remains;
	if (byte_count < n)
		n = byte_count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	state = next_state;
	return 0;
}

static int __init do_header(void)
{
	if (!memcmp(collected, "070701", 6)) {
		csum_present = false;
	} else if (!memcmp(collected, "070702", 6)) {
		csum_present = true;
	} else {
		if (memcmp(collected, "070707", 6) == 0)
			error("incorrect cpio method used: use -H newc option");
		else
			error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3;
	/* A skipped entry goes on to the padding after it: next_state may
	 * still name the step that collected this header in pieces. */
	state = SkipIt;
	next_state = Reset;
	if (name_len == 0 || name_len > PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		// Name and target are collected together.
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), GotName);
	return 0;
}

static int __init do_skip(void)
{
	if (this_header + (loff_t)byte_count < next_header) {
		eat(byte_count);
		return 1;
	} else {
		eat(next_header - this_header);
		state = next_state;
		return 0;
	}
}

static int __init do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error("broken padding");
	return 1;
}

/* Removes what stands at path unless it has the type of fmode. */
static void __init clean_path(char *path, umode_t fmode)
{
	struct kstat st;

	if (!ops->stat(path, &st, AT_SYMLINK_NOFOLLOW) && (st.mode ^ fmode) & S_IFMT) {
		if (S_ISDIR(st.mode))
			ops->rmdir(path);
		else
			ops->unlink(path);
	}
}

/* 0: create this name; 1: linked to an earlier name; -1: linking failed. */
static int __init maybe_link(void)
{
	if (nlink >= 2) {
		char *old = find_link(major, minor, ino, mode, collected);
		if (old) {
			clean_path(collected, 0);
			return (ops->link(old, collected) < 0) ? -1 : 1;
		}
	}
	return 0;
}

static __initdata struct file *wfile;
static __initdata loff_t wfile_pos;

static int __init do_name(void)
{
	state = SkipIt;
	next_state = Reset;

	if (*(collected + name_len - 1) != '\0') {
		pr_err("initramfs name without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml >= 0) {
			int openflags = O_WRONLY | O_CREAT | O_LARGEFILE;
			// A second name of a file writes into it from the start
			// without cutting what an earlier entry wrote.
			if (ml != 1)
				openflags |= O_TRUNC;
			wfile = ops->open(collected, openflags, mode);
			if (IS_ERR(wfile))
				return 0;
			wfile_pos = 0;
			io_csum = 0;

			ops->fchown(wfile, uid, gid);
			ops->fchmod(wfile, mode);
			if (body_len)
				ops->ftruncate(wfile, body_len);
			state = CopyFile;
		}
	} else if (S_ISDIR(mode)) {
		ops->mkdir(collected, mode);
		ops->chown(collected, uid, gid, 0);
		ops->chmod(collected, mode);
		dir_add(collected, name_len, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			ops->mknod(collected, mode, rdev);
			ops->chown(collected, uid, gid, 0);
			ops->chmod(collected, mode);
			do_utime(collected, mtime);
		}
	}
	return 0;
}

static ssize_t __init xwrite(struct file *file, const unsigned char *p, size_t count, loff_t *pos)
{
	ssize_t out = 0;

	while (count) {
		ssize_t rv = ops->write(file, p, count, pos);

		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? out : rv;
		} else if (rv == 0) {
			break;
		}
		if (csum_present) {
			for (ssize_t i = 0; i < rv; i++)
				io_csum += p[i];
		}
		p += rv;
		out += rv;
		count -= rv;
	}
	return out;
}

static int __init do_copy(void)
{
	if (byte_count >= body_len) {
		if (xwrite(wfile, (unsigned char *)victim, body_len, &wfile_pos) != (ssize_t)body_len)
			error("write error");
		do_utime_file(wfile, mtime);
		ops->close(wfile);
		if (csum_present && io_csum != hdr_csum)
			error("bad data checksum");
		eat(body_len);
		state = SkipIt;
		return 0;
	} else {
		if (xwrite(wfile, (unsigned char *)victim, byte_count, &wfile_pos) != (ssize_t)byte_count)
			error("write error");
		body_len -= byte_count;
		eat(byte_count);
		return 1;
	}
}

static int __init do_symlink(void)
{
	if (collected[name_len - 1] != '\0') {
		pr_err("initramfs symlink without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	collected[N_ALIGN(name_len) + body_len] = '\0';
	clean_path(collected, 0);
	ops->symlink(collected + N_ALIGN(name_len), collected);
	ops->chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
	do_utime(collected, mtime);
	state = SkipIt;
	next_state = Reset;
	return 0;
}

/* The action of each state, in the order of enum state. */
static __initdata int (*actions[])(void) = {
	do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

static long __init write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;

	while (!actions[state]())
		;
	return len - byte_count;
}

static long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = (char *)bufv;
	long written;
	long origLen = len;

	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < (long)len && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			state = Reset;
		} else {
			error("junk within compressed archive");
		}
	}
	return origLen;
}

static __initdata long my_inptr; /* input bytes the decompressor consumed */

char *__init unpack_archive_with(const struct initramfs_ops *with, char *buf, unsigned long len)
{
	long written;
	decompress_fn decompress;
	const char *compress_name;
	static __initdata char msg_buf[64];

	header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
	name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf)
		panic_show_mem("can't allocate buffers");

	ops = with;
	/* Nothing an earlier image left pending carries over. */
	state = Start;
	next_state = Reset;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		loff_t saved_offset = this_header;
		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		my_inptr = 0;
		decompress = decompress_method((unsigned char *)buf, len, &compress_name);
		pr_debug("Detected %s compressed data\n", compress_name);
		if (decompress) {
			int res = decompress((unsigned char *)buf, len, nullptr, flush_buffer, nullptr, &my_inptr,
					     error);
			if (res)
				error("decompressor failed");
		} else if (compress_name) {
			snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
			error(msg_buf);
		} else {
			error("invalid magic at start of compressed archive");
		}
		if (state != Reset)
			error("junk at the end of compressed archive");
		// A decoder counts trailers it never saw (gzip's 8 bytes): never
		// step past the end of the input.
		if (my_inptr < 0 || (unsigned long)my_inptr > len)
			my_inptr = len;
		this_header = saved_offset + my_inptr;
		buf += my_inptr;
		len -= my_inptr;
	}
	// Input that ends inside a file's data (a cut archive, or an error
	// met while copying) leaves the file open: close it.
	if (state == CopyFile) {
		ops->close(wfile);
		state = Reset;
	}
	dir_utime();
	free_hash();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	ops = &rootfs_ops;
	return message;
}

extern "C" char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	return unpack_archive_with(&rootfs_ops, buf, len);
}
