/* /sys/kernel: the kernel's own sysfs directory, with global facts, the
 * kexec and crash-region state, a few switches and the image's notes.
 * Other subsystems hang their directories below kernel_kobj. */
#include <arch/sections.h>
#include <korvu/atomic.h>
#include <korvu/capability.h>
#include <korvu/crash_core.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/kexec.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/profile.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "rcu/rcu.h"

/* The largest ELF core header a crash kernel may need: program headers
 * for 2 notes, 8192 processors and 8192 memory ranges. */
static constexpr unsigned int crash_elfcorehdr_size_max = (2 + 8192 + 8192) * 56;

// Pastes the name into both the variable and its handlers: KERNEL_ATTR_RO(fscaps) defines
// fscaps_attr, a read-only file "fscaps" served by fscaps_show. The show function must therefore
// be defined above the macro's use.
#define KERNEL_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
// As above, but the file is also writable, so a matching _store function must exist too.
#define KERNEL_ATTR_RW(_name) static struct kobj_attribute _name##_attr = __ATTR_RW(_name)

static ssize_t fscaps_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", file_caps_enabled);
}
KERNEL_ATTR_RO(fscaps);

static ssize_t uevent_seqnum_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&uevent_seqnum));
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t cpu_byteorder_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", "little");
}
KERNEL_ATTR_RO(cpu_byteorder);

static ssize_t address_bits_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	// Bytes times eight: 8-byte pointers give "64".
	return sysfs_emit(buf, "%zu\n", sizeof(void *) * 8);
}
KERNEL_ATTR_RO(address_bits);

static ssize_t profiling_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", prof_on);
}

/* Profiling goes on once: the text is taken as the boot option's value. */
static ssize_t profiling_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	// Static, so all writers share one lock; the test of prof_on and the set-up after it then run
	// as one step, and two concurrent writers cannot both start profiling.
	static DEFINE_MUTEX(lock);
	int ret;

	Guard<struct mutex> g(&lock);
	if (prof_on)
		return -EEXIST;
	/* profile_setup only reads its text. */
	profile_setup((char *)buf);
	ret = profile_init();
	if (ret)
		return ret;
	ret = create_proc_profile();
	if (ret)
		return ret;
	// Reporting the full count marks the whole write as consumed; a smaller value would make many
	// callers write the rest again.
	return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

static ssize_t kexec_loaded_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	// The double negation turns the pointer into 0 or 1, so no kernel address reaches the reader.
	return sysfs_emit(buf, "%d\n", !!kexec_image);
}
KERNEL_ATTR_RO(kexec_loaded);

static ssize_t kexec_crash_loaded_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", !!kexec_crash_image);
}
KERNEL_ATTR_RO(kexec_crash_loaded);

static ssize_t crash_elfcorehdr_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	// (2 + 8192 + 8192) * 56 = 917616, a compile-time bound that does not depend on the processors
	// or memory present.
	return sysfs_emit(buf, "%u\n", crash_elfcorehdr_size_max);
}
KERNEL_ATTR_RO(crash_elfcorehdr_size);

/* Where a dump tool finds the vmcoreinfo note: its physical address and
 * size. */
static ssize_t vmcoreinfo_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	// Needs a variable of its own because %pa takes a pointer to the address, not its value. The
	// size after it is printed in hexadecimal without a 0x prefix.
	phys_addr_t note = paddr_vmcoreinfo_note();

	return sysfs_emit(buf, "%pa %x\n", &note, (unsigned int)VMCOREINFO_NOTE_SIZE);
}
KERNEL_ATTR_RO(vmcoreinfo);

/* An int in any base; the value stays as it was on a parse error. */
static ssize_t store_int(int *value, const char *buf, size_t count)
{
	// Parsed into a local first, so a rejected text never touches *value. Base 0 lets the prefix
	// decide: "10" is ten, "0x10" sixteen and "010" eight. Text that does not fit an int is
	// refused as well.
	int v;

	if (kstrtoint(buf, 0, &v))
		return -EINVAL;
	// Pairs with the READ_ONCE in the show functions: no lock is taken, so concurrent writers
	// simply overwrite one another and the last one stays.
	WRITE_ONCE(*value, v);
	return (ssize_t)count;
}

static ssize_t rcu_expedited_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_expedited));
}
static ssize_t rcu_expedited_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	return store_int(&rcu_expedited, buf, count);
}
KERNEL_ATTR_RW(rcu_expedited);

static ssize_t rcu_normal_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_normal));
}
static ssize_t rcu_normal_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	return store_int(&rcu_normal, buf, count);
}
KERNEL_ATTR_RW(rcu_normal);

static ssize_t kexec_crash_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	// Signed because a negative value is an error code, which goes to the reader as the result of
	// the read instead of being printed as a size.
	ssize_t size = crash_get_memory_size();

	if (size < 0)
		return size;
	return sysfs_emit(buf, "%zd\n", size);
}

static ssize_t kexec_crash_size_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	unsigned long cnt;

	/* kstrtoul takes a leading '+' itself. */
	if (kstrtoul(buf, 0, &cnt))
		return -EINVAL;
	// The number written is the size handed on, in bytes, so "0x100000" passes 1048576. A negative
	// result is returned to the writer unchanged; any other counts as success.
	int ret = crash_shrink_memory(cnt);

	return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t warn_count_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&warn_count));
}

KERNEL_ATTR_RW(kexec_crash_size);
static struct kobj_attribute warn_count_attr = __ATTR_RO(warn_count);

// The list sysfs walks to create the files, up to the closing null. An attribute defined above but
// not entered here gets no file.
static struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&cpu_byteorder_attr.attr,
	&address_bits_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&kexec_crash_size_attr.attr,
	&crash_elfcorehdr_size_attr.attr,
	&vmcoreinfo_attr.attr,
	&rcu_expedited_attr.attr,
	&rcu_normal_attr.attr,
	&warn_count_attr.attr,
	nullptr,
};

// With no name the files land directly in the kobject's directory, not in a subdirectory; with no
// visibility callback each keeps its declared mode.
static const struct attribute_group kernel_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = kernel_attrs,
	.bin_attrs = nullptr,
};

/* The size is the notes' size, so reads never pass their end. */
static ssize_t notes_read(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr, char *buf,
			  loff_t off, size_t count)
{
	memcpy(buf, __start_notes + off, count);
	return (ssize_t)count;
}

// Registered on its own, since it carries raw bytes rather than formatted text. The size here is a
// placeholder that ksysfs_init fills in from the section's bounds before creating the file.
static struct bin_attribute notes_attr = {
	.attr = {.name = "notes", .mode = 0444},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = notes_read,
	.write = nullptr,
	.llseek = nullptr,
	.mmap = nullptr,
};

extern "C" {

// Null until ksysfs_init has run, so code that hangs a directory below it must start later.
struct kobject *kernel_kobj;

static int __init ksysfs_init(void)
{
	int error;

	// A null parent places the directory at the top of sysfs.
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	notes_attr.size = (size_t)(__stop_notes - __start_notes);
	error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
	if (error)
		goto group_exit;
	return 0;

// The labels undo the steps in reverse and fall through: a failed notes file removes the group and
// then drops the kobject, while a failed group only drops the kobject.
group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	return error;
}
// Runs at the core level, ahead of the later initcall levels whose code may need kernel_kobj as a
// parent.
core_initcall(ksysfs_init);

} // extern "C"
