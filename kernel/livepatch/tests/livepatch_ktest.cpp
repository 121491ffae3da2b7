// Live-patch services in the running kernel: shadow variables keyed by
// object and id, and the compatibility of declared system states.
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kobject.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/livepatch.h>
#include <korvu/module.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "../core.h"

// The function a test patch replaces, and its replacement; a negative
// argument makes a call sleep inside the old function until released.
static DECLARE_COMPLETION(klp_kt_entered);
static DECLARE_COMPLETION(klp_kt_release);

extern "C" {
static noinline __attribute__((noipa)) int klp_kt_old(int x)
{
	if (x < 0) {
		complete(&klp_kt_entered);
		wait_for_completion(&klp_kt_release);
	}
	return x + 1;
}

static noinline __attribute__((noipa)) int klp_kt_new(int x) { return x + 1000; }
}

namespace livepatch_ktest {

static int ctor_calls;

static int ctor_fill(void *obj, void *shadow_data, void *ctor_data)
{
	ctor_calls++;
	// The area is zero-filled before the constructor runs.
	if (((unsigned long *)shadow_data)[0] != 0)
		return -EINVAL;
	((unsigned long *)shadow_data)[0] = *(unsigned long *)ctor_data;
	return 0;
}

static int ctor_fail(void *obj, void *shadow_data, void *ctor_data) { return -ENOMEM; }

static int dtor_calls;
static void dtor_count(void *obj, void *shadow_data) { dtor_calls++; }

KTEST(livepatch, shadow_variables)
{
	static int obj1, obj2;
	unsigned long v = 42, w = 7;
	unsigned long *a, *b;

	ctor_calls = 0;
	a = (unsigned long *)klp_shadow_alloc(&obj1, 1, sizeof(long), GFP_KERNEL, ctor_fill, &v);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, *a, 42UL);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj1, 1), (void *)a);
	// A second allocation of the same pair is refused with a warning.
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, klp_shadow_alloc(&obj1, 1, sizeof(long), GFP_KERNEL, ctor_fill, &w), (void *)nullptr);
	// get_or_alloc returns the first one and does not construct again.
	KTEST_EXPECT_EQ(t, klp_shadow_get_or_alloc(&obj1, 1, sizeof(long), GFP_KERNEL, ctor_fill, &w), (void *)a);
	KTEST_EXPECT_EQ(t, ctor_calls, 1);
	// Same object, another id: independent.
	b = (unsigned long *)klp_shadow_get_or_alloc(&obj1, 2, sizeof(long), GFP_KERNEL, ctor_fill, &w);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, *b, 7UL);
	KTEST_EXPECT(t, klp_shadow_alloc(&obj2, 1, sizeof(long), GFP_KERNEL, nullptr, nullptr) != nullptr);
	// A failing constructor: nothing is added.
	KTEST_EXPECT_EQ(t, klp_shadow_alloc(&obj2, 3, sizeof(long), GFP_KERNEL, ctor_fail, nullptr), (void *)nullptr);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj2, 3), (void *)nullptr);

	dtor_calls = 0;
	klp_shadow_free_all(1, dtor_count);
	KTEST_EXPECT_EQ(t, dtor_calls, 2);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj1, 1), (void *)nullptr);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj2, 1), (void *)nullptr);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj1, 2), (void *)b);
	klp_shadow_free(&obj1, 2, dtor_count);
	KTEST_EXPECT_EQ(t, dtor_calls, 3);
	KTEST_EXPECT_EQ(t, klp_shadow_get(&obj1, 2), (void *)nullptr);
	klp_shadow_free(&obj1, 2, dtor_count);
	KTEST_EXPECT_EQ(t, dtor_calls, 3);
}

KTEST(livepatch, system_states)
{
	static struct klp_state old_states[] = {{.id = 5, .version = 2, .data = nullptr}, {}};
	static struct klp_state lower[] = {{.id = 5, .version = 1, .data = nullptr}, {}};
	static struct klp_state equal[] = {{.id = 5, .version = 2, .data = nullptr}, {}};
	static struct klp_state other[] = {{.id = 6, .version = 9, .data = nullptr}, {}};
	struct klp_patch installed = {}, candidate = {};
	struct {
		const char *what;
		struct klp_state *states;
		bool replace;
		bool ok;
	} cases[] = {
		{"cumulative without the state", other, true, false},
		{"not cumulative without the state", other, false, true},
		{"cumulative with a lower version", lower, true, false},
		{"cumulative with the same version", equal, true, true},
		{"no states at all, not cumulative", nullptr, false, true},
	};

	installed.states = old_states;
	KTEST_EXPECT_EQ(t, klp_get_state(&installed, 5), &old_states[0]);
	KTEST_EXPECT_EQ(t, klp_get_state(&installed, 6), (struct klp_state *)nullptr);
	mutex_lock(&klp_mutex);
	list_add_tail(&installed.list, &klp_patches);
	for (auto &c : cases) {
		candidate.states = c.states;
		candidate.replace = c.replace;
		if (klp_is_patch_compatible(&candidate) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, c.what);
	}
	list_del(&installed.list);
	mutex_unlock(&klp_mutex);
	// Outside a transition there is no previous state to ask about.
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, klp_get_prev_state(5), (struct klp_state *)nullptr);
}

static int sleeper_fn(void *data)
{
	*(int *)data = klp_kt_old(-1);
	return 0;
}

struct busy {
	struct task_struct *task;
	bool stop;
	unsigned long calls, wrong;
};

// Calls the patched function over and over, sleeping a little between
// calls (a safe point for the stack check).
static int busy_fn(void *data)
{
	struct busy *b = (struct busy *)data;

	while (!READ_ONCE(b->stop)) {
		int r = klp_kt_old(5);

		if (r != 6 && r != 1005)
			b->wrong++;
		b->calls++;
		msleep(1);
	}
	return 0;
}

// The patch's sysfs files, read and written through their attributes.
static struct attribute *patch_attr(struct klp_patch *patch, const char *name)
{
	const struct attribute_group *g = get_ktype(&patch->kobj)->default_groups[0];

	for (struct attribute **a = g->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return *a;
	return nullptr;
}

static int patch_file(struct klp_patch *patch, const char *name)
{
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	int val = -1;

	if (!buf)
		return -1;
	if (get_ktype(&patch->kobj)->sysfs_ops->show(&patch->kobj, patch_attr(patch, name), buf) == 2)
		val = buf[0] - '0';
	free_page((unsigned long)buf);
	return val;
}

static bool wait_idle(void)
{
	for (int i = 0; i < 60 && READ_ONCE(klp_transition_patch); i++)
		msleep(100);
	return !READ_ONCE(klp_transition_patch);
}

// A patch of klp_kt_old by klp_kt_new from a patch module.
struct kt_patch {
	struct module mod;
	struct klp_func funcs[2];
	struct klp_object objs[2];
	struct klp_patch patch;
};

static void kt_patch_init(struct kt_patch *p)
{
	memset(p, 0, sizeof(*p));
	strscpy(p->mod.name, "klp_ktest", sizeof(p->mod.name));
	p->mod.state = MODULE_STATE_LIVE;
	p->mod.klp = true;
	atomic_set(&p->mod.refcnt, 1);
	p->funcs[0].old_name = "klp_kt_old";
	p->funcs[0].new_func = (void *)klp_kt_new;
	p->objs[0].funcs = p->funcs;
	p->patch.mod = &p->mod;
	p->patch.objs = p->objs;
}

KTEST(livepatch, transition_waits_for_a_task_in_the_old_function)
{
	static struct kt_patch kp;
	struct module &mod = kp.mod;
	struct klp_object *objs = kp.objs;
	struct klp_patch &patch = kp.patch;
	struct task_struct *sleeper;
	struct busy *busy;
	unsigned int cpu;
	int sleeper_ret = 0;

	kt_patch_init(&kp);

	busy = (struct busy *)kcalloc(nr_cpu_ids, sizeof(*busy), GFP_KERNEL);
	KTEST_ASSERT(t, busy);
	reinit_completion(&klp_kt_entered);
	reinit_completion(&klp_kt_release);
	sleeper = kthread_run(sleeper_fn, &sleeper_ret, "klp_sleeper");
	KTEST_ASSERT(t, !IS_ERR(sleeper));
	get_task_struct(sleeper);
	wait_for_completion(&klp_kt_entered);
	for_each_online_cpu(cpu) {
		busy[cpu].task = kthread_create_on_cpu(busy_fn, &busy[cpu], cpu, "klp_busy/%u");
		if (IS_ERR_OR_NULL(busy[cpu].task)) {
			busy[cpu].task = nullptr;
		} else {
			// The thread returns by itself once told to stop, and
			// a thread that has exited is freed unless held.
			get_task_struct(busy[cpu].task);
			wake_up_process(busy[cpu].task);
		}
	}

	KTEST_ASSERT_EQ(t, klp_enable_patch(&patch), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mod.refcnt), 2);
	// This task was switched at once; the sleeper cannot be while the
	// old function is on its stack.
	KTEST_EXPECT_EQ(t, klp_kt_old(1), 1001);
	msleep(1500);
	KTEST_EXPECT_EQ(t, patch_file(&patch, "transition"), 1);
	KTEST_EXPECT_EQ(t, sleeper->patch_state, KLP_TRANSITION_UNPATCHED);
	KTEST_EXPECT_EQ(t, patch_file(&patch, "enabled"), 1);

	complete(&klp_kt_release);
	KTEST_EXPECT(t, wait_idle());
	KTEST_EXPECT_EQ(t, patch_file(&patch, "transition"), 0);
	// The sleeper finished in the function it had entered.
	KTEST_EXPECT_EQ(t, sleeper_ret, 0);
	KTEST_EXPECT_EQ(t, klp_kt_old(2), 1002);
	KTEST_EXPECT(t, objs[0].patched);
	KTEST_EXPECT_EQ(t, current->patch_state, KLP_TRANSITION_IDLE);

	// Disabling: back to the old function once every task has moved.
	KTEST_EXPECT_EQ(t, get_ktype(&patch.kobj)->sysfs_ops->store(&patch.kobj, patch_attr(&patch, "enabled"), "0", 1),
			1);
	KTEST_EXPECT(t, wait_idle());
	for (int i = 0; i < 50 && atomic_read(&mod.refcnt) != 1; i++)
		msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&mod.refcnt), 1);
	KTEST_EXPECT_EQ(t, klp_kt_old(3), 4);

	for_each_online_cpu(cpu)
		if (busy[cpu].task)
			WRITE_ONCE(busy[cpu].stop, true);
	for_each_online_cpu(cpu) {
		if (busy[cpu].task) {
			kthread_stop_put(busy[cpu].task);
			KTEST_EXPECT_EQ(t, busy[cpu].wrong, 0UL);
			KTEST_EXPECT_GT(t, busy[cpu].calls, 0UL);
		}
	}
	put_task_struct(sleeper);
	kfree(busy);
}

// A task that runs without ever sleeping or leaving the kernel cannot
// have its stack checked; it moves itself at its next voluntary
// reschedule point, long before the transition's next retry (a second).
struct spinner {
	struct task_struct *task;
	bool stop;
};

static int spin_fn(void *data)
{
	struct spinner *s = (struct spinner *)data;

	while (!READ_ONCE(s->stop))
		cond_resched();
	return 0;
}

KTEST(livepatch, a_running_task_switches_at_cond_resched)
{
	static struct kt_patch kp;
	struct spinner spinner = {};
	unsigned int cpu, other = nr_cpu_ids;
	bool moved = false;

	for_each_online_cpu(cpu)
		if ((int)cpu != raw_smp_processor_id())
			other = cpu;
	if (other == nr_cpu_ids)
		KTEST_SKIP(t, "one processor online");
	kt_patch_init(&kp);
	spinner.task = kthread_create_on_cpu(spin_fn, &spinner, other, "klp_spin/%u");
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(spinner.task));
	get_task_struct(spinner.task);
	wake_up_process(spinner.task);
	msleep(20);

	KTEST_ASSERT_EQ(t, klp_enable_patch(&kp.patch), 0);
	for (int i = 0; i < 50 && !moved; i++) {
		moved = READ_ONCE(spinner.task->patch_state) == KLP_TRANSITION_PATCHED ||
			!READ_ONCE(klp_transition_patch);
		msleep(10);
	}
	KTEST_EXPECT(t, moved);
	WRITE_ONCE(spinner.stop, true);
	kthread_stop(spinner.task);
	put_task_struct(spinner.task);
	KTEST_EXPECT(t, wait_idle());
	KTEST_EXPECT_EQ(t, klp_kt_old(2), 1002);

	KTEST_EXPECT_EQ(t, get_ktype(&kp.patch.kobj)->sysfs_ops->store(&kp.patch.kobj,
									patch_attr(&kp.patch, "enabled"), "0", 1),
			1);
	KTEST_EXPECT(t, wait_idle());
	for (int i = 0; i < 50 && atomic_read(&kp.mod.refcnt) != 1; i++)
		msleep(20);
	KTEST_EXPECT_EQ(t, klp_kt_old(3), 4);
}

} // namespace livepatch_ktest
