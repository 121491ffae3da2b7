/* Misc devices: small drivers that share major 10, one minor each. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

struct attribute_group;
struct device;
struct file_operations;

#define MISC_MAJOR 10
/* Asks misc_register for the lowest free minor from 256 up. */
#define MISC_DYNAMIC_MINOR 255

/* Filled and kept alive by its driver while it is registered. */
struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list; /* in misc_list; empty while unregistered */
	struct device *parent;
	struct device *this_device; /* the class device, set by misc_register */
	const struct attribute_group **groups;
	const char *nodename; /* node path instead of name, or NULL */
	umode_t mode;	      /* node permission bits; 0 for the default */
};

extern "C" {
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
}
