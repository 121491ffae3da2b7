/* Character devices: the registry of device numbers and the cdev that
 * carries a driver's file operations for a range of them. */
#pragma once

#include <korvu/kdev_t.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/types.h>

/* Connects device numbers to drivers' file operations. A driver either reserves a range of numbers
   and then sets up and adds a cdev for it, or calls register_chrdev, which handles a whole block
   of minors in one step. Teardown has to mirror the way taken, with the same major, first minor
   and count. */
struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;
struct device;

/* The embedded kobject carries the reference count, so the structure must outlive the last
   reference to it, not just cdev_del. */
struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list; /* inodes bound to this cdev (i_devices), under cdev_lock */
	dev_t dev;
	unsigned int count;
} __aligned(sizeof(void *));

#define CHRDEV_MAJOR_MAX 512
/* Dynamic majors: first 254 down to 234, then 511 down to 384. */
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
/* Both ends count, so the two dynamic ranges offer 21 (254 to 234) and 128 (511 to 384) majors. */
#define CHRDEV_MAJOR_DYN_EXT_END 384

extern "C" {
extern const struct file_operations def_chr_fops;

int register_chrdev_region(dev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
void unregister_chrdev_region(dev_t from, unsigned int count);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);
void cdev_put(struct cdev *p);

int chrdev_open(struct inode *inode, struct file *filp);
void cd_forget(struct inode *inode);
void chrdev_show(struct seq_file *f, off_t major);
void chrdev_init(void);
}

/* Covers minors 0 to 255; a driver needing others calls __register_chrdev itself. */
static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}

/* Passes the same 0 and 256 as register_chrdev, so it fits only ranges registered that way. */
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
