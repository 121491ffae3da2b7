/* Device classes: devices grouped by what they do, under "class". */
#pragma once

#include <korvu/klist.h>
#include <korvu/sysfs.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct device;
struct device_type;
struct kobject;
struct kobj_uevent_env;
struct kobj_ns_type_operations;
struct dev_pm_ops;
struct subsys_private;

/* `class` and `namespace` are C++ keywords: the record and those fields
 * carry a trailing underscore. */
struct class_ {
	const char *name;

	const struct attribute_group **class_groups;
	const struct attribute_group **dev_groups;

	int (*dev_uevent)(const struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(const struct device *dev, umode_t *mode);

	void (*class_release)(const struct class_ *cls);
	void (*dev_release)(struct device *dev);

	int (*shutdown_pre)(struct device *dev);

	/* Both or neither. */
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(const struct device *dev);

	void (*get_ownership)(const struct device *dev, kuid_t *uid, kgid_t *gid);

	const struct dev_pm_ops *pm;
};

/* Callbacks run for every member of a class, present and future. */
struct class_interface {
	struct list_head node;
	const struct class_ *class_;
	int (*add_dev)(struct device *dev);
	void (*remove_dev)(struct device *dev);
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(const struct class_ *cls, const struct class_attribute *attr, char *buf);
	ssize_t (*store)(const struct class_ *cls, const struct class_attribute *attr,
			 const char *buf, size_t count);
};

#define CLASS_ATTR_RW(_name) struct class_attribute class_attr_##_name = __ATTR_RW(_name)
#define CLASS_ATTR_RO(_name) struct class_attribute class_attr_##_name = __ATTR_RO(_name)
#define CLASS_ATTR_WO(_name) struct class_attribute class_attr_##_name = __ATTR_WO(_name)

struct class_attribute_string {
	struct class_attribute attr;
	char *str;
};

/* A walk over the members of a class, optionally of one device type. */
struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
	struct subsys_private *sp;
};

/* A bare directory under "class" holding links only. */
struct class_compat {
	struct kobject *kobj;
};

extern "C" {
int classes_init(void);
int class_register(const struct class_ *cls);
void class_unregister(const struct class_ *cls);
struct class_ *class_create(const char *name);
void class_destroy(const struct class_ *cls);
bool class_is_registered(const struct class_ *cls);
struct subsys_private *class_to_subsys(const struct class_ *cls);

int class_create_file_ns(const struct class_ *cls, const struct class_attribute *attr,
			 const void *ns);
void class_remove_file_ns(const struct class_ *cls, const struct class_attribute *attr,
			  const void *ns);
ssize_t show_class_attr_string(const struct class_ *cls, const struct class_attribute *attr,
			       char *buf);

void class_dev_iter_init(struct class_dev_iter *iter, const struct class_ *cls,
			 const struct device *start, const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);

int class_for_each_device(const struct class_ *cls, const struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *class_find_device(const struct class_ *cls, const struct device *start,
				 const void *data, int (*match)(struct device *, const void *));

int class_interface_register(struct class_interface *class_intf);
void class_interface_unregister(struct class_interface *class_intf);

struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev,
			     struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev,
			      struct device *device_link);
}

static inline int class_create_file(const struct class_ *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}

static inline void class_remove_file(const struct class_ *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}
