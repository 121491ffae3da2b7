// Character devices: the registry of reserved device numbers and the cdevs
// that serve them.
//
// Reservations (char_device_struct) live in chrdevs, 255 chains indexed by
// major modulo 255, each sorted by major and then base minor; chrdevs_lock
// guards the table and is also the lock of cdev_map, the device-number map
// from ranges to cdevs.
//
// An inode of a character device binds to the cdev that served its first
// open (i_cdev, linked on the cdev's list through i_devices); cdev_lock
// guards those bindings. A cdev's release unbinds every inode left on its
// list, and evicting an inode unbinds it (cd_forget).
#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kobj_map.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

namespace {
constexpr unsigned int kChrdevHash = 255;
constexpr unsigned int kMinorLimit = 1U << MINORBITS;
} // namespace

static struct kobj_map *cdev_map;

static DEFINE_MUTEX(chrdevs_lock);

static struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
} *chrdevs[kChrdevHash]; // guarded by chrdevs_lock

static DEFINE_SPINLOCK(cdev_lock);

static inline unsigned int major_to_index(unsigned int major) { return major % kChrdevHash; }

void chrdev_show(struct seq_file *f, off_t major)
{
	Guard<struct mutex> guard(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
		if (cd->major == (unsigned long)major)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	}
}

// A free major for a dynamic reservation, or -EBUSY. Caller holds
// chrdevs_lock.
static int find_dynamic_major(void)
{
	// First a major whose chain is empty, so that it is cheap to find
	// later and shares its chain with nobody.
	for (unsigned int i = ARRAY_SIZE(chrdevs) - 1; i >= CHRDEV_MAJOR_DYN_END; i--) {
		if (chrdevs[i] == nullptr)
			return i;
	}

	for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		struct char_device_struct *cd = chrdevs[major_to_index(i)];

		while (cd && cd->major != i)
			cd = cd->next;
		if (!cd)
			return i;
	}
	return -EBUSY;
}

// Reserves minorct minors from baseminor inside one major (a dynamic one
// when major is 0).
static struct char_device_struct *__register_chrdev_region(unsigned int major,
							   unsigned int baseminor, int minorct,
							   const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name,
		       major, CHRDEV_MAJOR_MAX - 1);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	if (minorct < 0 || (unsigned int)minorct > kMinorLimit - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}

	auto *cd = (struct char_device_struct *)kzalloc(sizeof(struct char_device_struct),
							GFP_KERNEL);
	if (!cd)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);

	Guard<struct mutex> guard(&chrdevs_lock);
	if (major == 0) {
		int ret = find_dynamic_major();

		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			kfree(cd);
			return (struct char_device_struct *)ERR_PTR(ret);
		}
		major = ret;
	}

	struct char_device_struct **cp = &chrdevs[major_to_index(major)];
	for (struct char_device_struct *curr = *cp; curr; cp = &curr->next, curr = *cp) {
		if (curr->major < major)
			continue;
		if (curr->major > major)
			break;
		if (curr->baseminor + curr->minorct <= baseminor)
			continue;
		if (curr->baseminor >= baseminor + minorct)
			break;
		kfree(cd);
		return (struct char_device_struct *)ERR_PTR(-EBUSY);
	}

	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strscpy(cd->name, name, sizeof(cd->name));
	cd->next = *cp;
	*cp = cd;
	return cd;
}

// Unlinks the reservation with exactly these bounds; the caller frees it.
static struct char_device_struct *__unregister_chrdev_region(unsigned int major,
							     unsigned int baseminor, int minorct)
{
	Guard<struct mutex> guard(&chrdevs_lock);
	for (struct char_device_struct **cp = &chrdevs[major_to_index(major)]; *cp;
	     cp = &(*cp)->next) {
		struct char_device_struct *cd = *cp;

		if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
			*cp = cd->next;
			return cd;
		}
	}
	return nullptr;
}

// Calls fn for each piece of [from, from + count) that lies inside one
// major, in order; stops at the first error and returns it.
template <typename Fn> static int for_each_major_piece(dev_t from, unsigned int count, Fn fn)
{
	dev_t to = from + count;

	for (dev_t n = from; n < to;) {
		dev_t next = MKDEV(MAJOR(n) + 1, 0);

		if (next > to)
			next = to;
		int ret = fn(n, next - n);

		if (ret)
			return ret;
		n = next;
	}
	return 0;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	int ret = for_each_major_piece(from, count, [name](dev_t n, unsigned int len) {
		struct char_device_struct *cd =
			__register_chrdev_region(MAJOR(n), MINOR(n), len, name);

		return IS_ERR(cd) ? (int)PTR_ERR(cd) : 0;
	});

	if (ret) {
		// Release the pieces reserved before the failing one.
		for_each_major_piece(from, count, [](dev_t n, unsigned int len) {
			struct char_device_struct *cd =
				__unregister_chrdev_region(MAJOR(n), MINOR(n), len);

			if (!cd)
				return 1;
			kfree(cd);
			return 0;
		});
	}
	return ret;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);

	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
	struct cdev *cdev;
	int err = -ENOMEM;

	if (IS_ERR(cd))
		return PTR_ERR(cd);

	cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);

	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;

	cd->cdev = cdev;
	return major ? 0 : cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, count));
	return err;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	for_each_major_piece(from, count, [](dev_t n, unsigned int len) {
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), len));
		return 0;
	});
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);

	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

static struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	struct kobject *kobj;

	if (!try_module_get(owner))
		return nullptr;
	kobj = kobject_get_unless_zero(&p->kobj);
	if (!kobj)
		module_put(owner);
	return kobj;
}

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;

		kobject_put(&p->kobj);
		module_put(owner);
	}
}

int chrdev_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *fops;
	struct cdev *p;
	struct cdev *new_cdev = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		struct kobject *kobj;
		int idx;

		spin_unlock(&cdev_lock);
		kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		// Another opener may have bound the inode meanwhile.
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_cdev;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_cdev);
	if (ret)
		return ret;

	ret = -ENXIO;
	fops = p->ops;
	if (!fops || !try_module_get(fops->owner))
		goto out_cdev_put;

	// The file now runs on the driver's operations; the module reference
	// of the generic ones is handed back.
	module_put(filp->f_op->owner);
	filp->f_op = fops;
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			goto out_cdev_put;
	}
	return 0;

out_cdev_put:
	cdev_put(p);
	return ret;
}

void cd_forget(struct inode *inode)
{
	Guard<spinlock_t> guard(&cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
	inode->i_mapping = &inode->i_data;
}

// Unbinds every inode still bound to a cdev that is going away.
static void cdev_purge(struct cdev *cdev)
{
	Guard<spinlock_t> guard(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);

		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
}

// The map's catch-all: ask for a module that serves the number. The lookup
// walks again afterwards and finds what the module registered.
static struct kobject *base_probe(dev_t dev, int *part, void *data)
{
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) != 0)
		// Make old-style "char-major-%d" aliases work too.
		__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

static struct kobject *exact_match(dev_t dev, int *part, void *data)
{
	struct cdev *p = (struct cdev *)data;

	return &p->kobj;
}

static int exact_lock(dev_t dev, void *data)
{
	struct cdev *p = (struct cdev *)data;

	return cdev_get(p) ? 0 : -1;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	int error;

	p->dev = dev;
	p->count = count;

	if (WARN(dev == 0, "%s: failed for device number 0\n", __func__))
		return -EBUSY;

	error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error) {
		kfree_const(p->kobj.name);
		p->kobj.name = nullptr;
		return error;
	}

	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

int cdev_device_add(struct cdev *cdev, struct device *dev)
{
	int rc = 0;

	if (dev->devt) {
		cdev_set_parent(cdev, &dev->kobj);
		rc = cdev_add(cdev, dev->devt, 1);
		if (rc)
			return rc;
	}

	rc = device_add(dev);
	if (rc && dev->devt)
		cdev_del(cdev);
	return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(cdev);
}

static void cdev_unmap(dev_t dev, unsigned int count) { kobj_unmap(cdev_map, dev, count); }

void cdev_del(struct cdev *p)
{
	cdev_unmap(p->dev, p->count);
	kobject_put(&p->kobj);
}

static void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {
	.release = cdev_default_release,
};

static const struct kobj_type ktype_cdev_dynamic = {
	.release = cdev_dynamic_release,
};

struct cdev *cdev_alloc(void)
{
	auto *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);

	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

void __init chrdev_init(void) { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

// Every character-device inode opens through here until its driver's
// operations replace these.
const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};
