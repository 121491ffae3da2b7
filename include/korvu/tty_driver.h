/* Terminal drivers: the record a driver describes itself with and its
 * operation table. Every slot of tty_operations may be empty; the core
 * tests each one and falls back to its default. */
#pragma once

#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/types.h>
#include <uapi/korvu/serial.h>
#include <uapi/korvu/termbits.h> /* struct ktermios */

struct cdev;
struct device;
struct file;
struct module;
struct proc_dir_entry;
struct seq_file;
struct tty_port;
struct tty_struct;
struct winsize;
struct attribute_group;

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *filp, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	ssize_t (*write)(struct tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(struct tty_struct *tty, u8 ch);
	void (*flush_chars)(struct tty_struct *tty);
	unsigned int (*write_room)(struct tty_struct *tty);
	unsigned int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	int (*ldisc_ok)(struct tty_struct *tty, int ldisc);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, u8 ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	int (*get_serial)(struct tty_struct *tty, struct serial_struct *p);
	int (*set_serial)(struct tty_struct *tty, struct serial_struct *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*proc_show)(struct seq_file *m, void *v);
};

/* Majors of the virtual consoles and of the fixed nodes 5:0 (/dev/tty),
 * 5:1 (/dev/console) and 5:2 (/dev/ptmx). */
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

/* Driver flags (tty_driver.flags). */
#define TTYDRV_INSTALLED 0x0001UL
#define TTYDRV_RESET_TERMIOS 0x0002UL
#define TTYDRV_REAL_RAW 0x0004UL
#define TTYDRV_DYNAMIC_DEV 0x0008UL
#define TTYDRV_DEVPTS_MEM 0x0010UL
#define TTYDRV_HARDWARE_BREAK 0x0020UL
#define TTYDRV_DYNAMIC_ALLOC 0x0040UL
#define TTYDRV_UNNUMBERED_NODE 0x0080UL

/* Driver kinds the core acts on, and the two sides of a pseudo-terminal. */
#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
#define SYSTEM_TYPE_TTY 1
#define SYSTEM_TYPE_CONSOLE 2
#define SYSTEM_TYPE_SYSCONS 3
#define SYSTEM_TYPE_SYSPTMX 4
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

struct tty_driver {
	struct kref kref; /* one per installed terminal and per lookup */
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;

	/* Per line; the ttys table is guarded by tty_mutex. */
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **termios;
	void *driver_state;

	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

extern "C" {
/* Guards tty_drivers, every driver's ttys table, and the creation and
 * final release of terminals. */
extern struct mutex tty_mutex;
extern struct list_head tty_drivers;
extern const struct ktermios tty_std_termios;

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
int tty_register_driver(struct tty_driver *driver);
void tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void destruct_tty_driver(struct kref *kref);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
					void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index);
int tty_dev_name_to_number(const char *name, dev_t *number);
/* The driver's file in /proc/tty/driver, made when it has a name and a
 * proc_show routine; fs/proc/proc_tty.cpp. */
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);
}

#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, nullptr, flags)

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}

static inline void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
	driver->ops = op;
}
