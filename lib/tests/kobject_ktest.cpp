// Kernel objects in the running kernel: when they are released, how sets
// hold their members, and the sysfs directories and files they own, seen
// through a sysfs mount of the test's own.
#include <korvu/errno.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "../../drivers/base/tests/sysfs_ktest_util.h"

using sysfs_ktest::exists;
using sysfs_ktest::read_file;
using sysfs_ktest::write_file;

namespace {

constexpr const char kMnt[] = "/ktest_kobj_sys";

// A heap object whose release records the order of releases.
struct tracked {
	struct kobject kobj;
	int id;
};

int released[8];
int nreleased;

void tracked_release(struct kobject *kobj)
{
	struct tracked *t = container_of(kobj, struct tracked, kobj);
	if (nreleased < (int)ARRAY_SIZE(released))
		released[nreleased] = t->id;
	nreleased++;
	kfree(t);
}

const struct kobj_type tracked_ktype = {
	.release = tracked_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct tracked *new_tracked(int id)
{
	auto *t = static_cast<struct tracked *>(kzalloc(sizeof(struct tracked), GFP_KERNEL));
	if (t) {
		t->id = id;
		kobject_init(&t->kobj, &tracked_ktype);
	}
	return t;
}

void reset_releases()
{
	nreleased = 0;
	memset(released, 0, sizeof(released));
}

// "<mount>/<rest>".
const char *at(const char *rest)
{
	static char buf[256];
	snprintf(buf, sizeof(buf), "%s/%s", kMnt, rest);
	return buf;
}

} // namespace

KTEST(kobject, release_runs_once_after_the_last_put_and_children_hold_parents)
{
	reset_releases();
	struct tracked *parent = new_tracked(1);
	struct tracked *child = new_tracked(2);
	KTEST_ASSERT(t, parent && child);
	KTEST_ASSERT(t, kobject_add(&parent->kobj, nullptr, "ktest_parent") == 0);
	KTEST_ASSERT(t, kobject_add(&child->kobj, &parent->kobj, "child") == 0);

	// An extra holder of the child keeps it (and so its parent) alive.
	struct kobject *extra = kobject_get(&child->kobj);
	kobject_put(&parent->kobj);
	kobject_put(&child->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 0);

	// The last put releases the child, then the parent it held; the
	// child was never deleted, so its release deletes it first.
	kobject_put(extra);
	KTEST_EXPECT_EQ(t, nreleased, 2);
	KTEST_EXPECT_EQ(t, released[0], 2);
	KTEST_EXPECT_EQ(t, released[1], 1);
}

KTEST(kobject, an_object_never_added_is_released_by_put_alone)
{
	reset_releases();
	struct tracked *o = new_tracked(7);
	KTEST_ASSERT(t, o);
	KTEST_ASSERT(t, kobject_set_name(&o->kobj, "never-added-%d", 7) == 0);
	kobject_put(&o->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 1);
	KTEST_EXPECT_EQ(t, released[0], 7);
}

KTEST(kobject, deep_chains_release_from_the_leaf_up)
{
	// Each object holds its parent; the last put of the leaf releases
	// the whole chain in one go, leaf first.
	reset_releases();
	struct tracked *objs[5] = {};
	struct kobject *parent = nullptr;
	for (int i = 0; i < 5; i++) {
		objs[i] = new_tracked(i + 1);
		KTEST_ASSERT(t, objs[i]);
		KTEST_ASSERT(t, kobject_add(&objs[i]->kobj, parent, i ? "n%d" : "ktest_chain%d", i) == 0);
		parent = &objs[i]->kobj;
	}
	for (int i = 0; i < 4; i++)
		kobject_put(&objs[i]->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 0);
	kobject_put(&objs[4]->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 5);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, released[i], 5 - i);
}

KTEST(kobject, set_members_and_lookup_by_name)
{
	struct kset *set = kset_create_and_add("ktest_set", nullptr, nullptr);
	KTEST_ASSERT(t, set);
	struct kobject *holder = kobject_create_and_add("ktest_set_holder", nullptr);
	KTEST_ASSERT(t, holder);

	reset_releases();
	struct tracked *a = new_tracked(1), *b = new_tracked(2), *dup = new_tracked(3);
	KTEST_ASSERT(t, a && b && dup);
	struct tracked *const members[] = {a, b, dup};
	for (struct tracked *o : members)
		o->kobj.kset = set;
	// Without a parent a member lives in the set's directory; with one it
	// lives there but still joins the set.
	KTEST_ASSERT(t, kobject_add(&a->kobj, nullptr, "a") == 0);
	KTEST_ASSERT(t, kobject_add(&b->kobj, nullptr, "b") == 0);
	KTEST_ASSERT(t, kobject_add(&dup->kobj, holder, "a") == 0);
	KTEST_EXPECT(t, a->kobj.parent == &set->kobj);
	KTEST_EXPECT(t, dup->kobj.parent == holder);

	char *path = kobject_get_path(&a->kobj, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, path, "/ktest_set/a");
	kfree(path);

	unsigned int before = kobject_refcount(&b->kobj);
	struct kobject *found = kset_find_obj(set, "b");
	KTEST_EXPECT(t, found == &b->kobj);
	KTEST_EXPECT_EQ(t, kobject_refcount(&b->kobj), before + 1);
	kobject_put(found);
	KTEST_EXPECT(t, kset_find_obj(set, "nothing") == nullptr);

	// The first member named "a" decides even when it is dying: the later
	// one of the same name is not returned in its place.
	refcount_set(&a->kobj.kref.refcount, 0);
	KTEST_EXPECT(t, kset_find_obj(set, "a") == nullptr);
	refcount_set(&a->kobj.kref.refcount, 1);

	// Deleted members leave the set.
	kobject_del(&a->kobj);
	found = kset_find_obj(set, "a");
	KTEST_EXPECT(t, found == &dup->kobj);
	kobject_put(found);

	for (struct tracked *o : members)
		kobject_put(&o->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 3);
	kobject_put(holder);
	kset_unregister(set);
}

KTEST(kobject, directories_follow_add_rename_move_and_delete)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);

	struct kobject *top = kobject_create_and_add("ktest_dirs", nullptr);
	struct kobject *other = kobject_create_and_add("ktest_dirs_other", nullptr);
	KTEST_ASSERT(t, top && other);
	KTEST_EXPECT(t, exists(at("ktest_dirs")));

	// A slash in a name cannot make a path.
	struct kobject *slashed = kobject_create_and_add("a/b", top);
	KTEST_ASSERT(t, slashed);
	KTEST_EXPECT_STREQ(t, kobject_name(slashed), "a!b");
	KTEST_EXPECT(t, exists(at("ktest_dirs/a!b")));

	// A second object of the same name in one directory is refused.
	reset_releases();
	struct tracked *twin = new_tracked(9);
	KTEST_ASSERT(t, twin);
	KTEST_EXPECT_EQ(t, kobject_add(&twin->kobj, top, "a!b"), -EEXIST);
	KTEST_EXPECT(t, twin->kobj.parent == nullptr);
	kobject_put(&twin->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 1);
	KTEST_EXPECT(t, exists(at("ktest_dirs/a!b")));

	KTEST_EXPECT_EQ(t, kobject_rename(slashed, "renamed"), 0);
	KTEST_EXPECT(t, !exists(at("ktest_dirs/a!b")));
	KTEST_EXPECT(t, exists(at("ktest_dirs/renamed")));

	KTEST_EXPECT_EQ(t, kobject_move(slashed, other), 0);
	KTEST_EXPECT(t, slashed->parent == other);
	KTEST_EXPECT(t, !exists(at("ktest_dirs/renamed")));
	KTEST_EXPECT(t, exists(at("ktest_dirs_other/renamed")));
	char *path = kobject_get_path(slashed, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, path, "/ktest_dirs_other/renamed");
	kfree(path);

	// Deleted: the directory goes though the object lives on.
	kobject_get(slashed);
	kobject_del(slashed);
	KTEST_EXPECT(t, !exists(at("ktest_dirs_other/renamed")));
	KTEST_EXPECT(t, slashed->parent == nullptr);
	KTEST_EXPECT_EQ(t, kobject_rename(slashed, "again"), -EINVAL);
	kobject_put(slashed);
	kobject_put(slashed);

	kobject_put(top);
	kobject_put(other);
	KTEST_EXPECT(t, !exists(at("ktest_dirs")));
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

int stored_value = 5;

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", stored_value);
}

ssize_t value_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int v;
	if (kstrtoint(buf, 10, &v))
		return -EINVAL;
	stored_value = v;
	return count;
}

struct kobj_attribute value_attr = __ATTR(value, 0644, value_show, value_store);
struct kobj_attribute noshow_attr = __ATTR(noshow, 0200, nullptr, nullptr);
struct attribute *default_attrs[] = {&value_attr.attr, &noshow_attr.attr, nullptr};
const struct attribute_group default_group = {.attrs = default_attrs};
const struct attribute_group *default_groups[] = {&default_group, nullptr};

const struct kobj_type with_files_ktype = {
	.release = tracked_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = default_groups,
};

} // namespace

KTEST(kobject, default_attributes_are_read_and_written_through_sysfs)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	reset_releases();
	auto *o = static_cast<struct tracked *>(kzalloc(sizeof(struct tracked), GFP_KERNEL));
	KTEST_ASSERT(t, o);
	KTEST_ASSERT(t, kobject_init_and_add(&o->kobj, &with_files_ktype, nullptr, "ktest_files") == 0);

	char buf[32];
	stored_value = 5;
	KTEST_EXPECT_EQ(t, read_file(at("ktest_files/value"), buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "5\n");
	KTEST_EXPECT_EQ(t, write_file(at("ktest_files/value"), "42"), 2);
	KTEST_EXPECT_EQ(t, stored_value, 42);
	KTEST_EXPECT_EQ(t, write_file(at("ktest_files/value"), "x"), -EINVAL);
	// An attribute without a store answers writes with an I/O error.
	KTEST_EXPECT_EQ(t, write_file(at("ktest_files/noshow"), "1"), -EIO);

	kobject_put(&o->kobj);
	KTEST_EXPECT_EQ(t, nreleased, 1);
	KTEST_EXPECT(t, !exists(at("ktest_files")));
	sysfs_ktest::umount_sysfs(kMnt);
}

KTEST(kobject, namespace_types_register_once)
{
	// Only network namespaces tag objects, and only one table of them.
	static const struct kobj_ns_type_operations none_ops = {.type = KOBJ_NS_TYPE_NONE};
	KTEST_EXPECT_EQ(t, kobj_ns_type_register(&none_ops), -EINVAL);
	if (kobj_ns_type_registered(KOBJ_NS_TYPE_NET)) {
		static const struct kobj_ns_type_operations net_ops = {.type = KOBJ_NS_TYPE_NET};
		KTEST_EXPECT_EQ(t, kobj_ns_type_register(&net_ops), -EBUSY);
	} else {
		KTEST_EXPECT(t, kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
		KTEST_EXPECT(t, kobj_ns_grab_current(KOBJ_NS_TYPE_NET) == nullptr);
	}
	KTEST_EXPECT(t, !kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
}
