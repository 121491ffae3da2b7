/* Live patching: a patch module redirects kernel or module functions to
 * its replacements through their function-trace call sites, and the
 * system moves to the new code task by task. */
#pragma once

#include <korvu/types.h>
#include <korvu/completion.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/workqueue.h>
#include <korvu/ftrace.h>
#include <korvu/gfp_types.h>
#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/module_elf.h>

/* Describes a patch as a tree: a klp_patch holds klp_objects, and these hold klp_funcs that pair
   an old function with its replacement. Both lower levels can be walked as arrays that end in an
   empty entry or as linked lists. A patch goes in through klp_enable_patch, and separate hooks
   take modules that come or go and tasks that are copied or switched. The shadow calls attach
   extra data to an existing object under an id. */
struct task_struct;
struct module;

/* Idle is -1, so a field holding these values needs a signed type. */
#define KLP_TRANSITION_IDLE -1
#define KLP_TRANSITION_UNPATCHED 0
#define KLP_TRANSITION_PATCHED 1
#define PATCH_STATE_IDLE KLP_TRANSITION_IDLE
#define PATCH_STATE_UNPATCHED KLP_TRANSITION_UNPATCHED
#define PATCH_STATE_PATCHED KLP_TRANSITION_PATCHED

#define KLP_MAX_OBJ_NAME 55
#define KLP_MAX_FUNC_NAME 511

struct klp_func {
	const char *old_name;
	void *new_func;
	unsigned long old_sympos;
	void *old_func;
	struct kobject kobj;
	struct list_head node;
	/* Separate from node, so that the entry can sit on its object's func_list and on a klp_ops
	   func_stack at once. */
	struct list_head stack_node;
	unsigned long old_size, new_size;
	bool nop;
	bool patched;
	bool transition;
};

struct klp_object;

struct klp_callbacks {
	/* The one callback with a return value, so the one that can report failure. */
	int (*pre_patch)(struct klp_object *obj);
	void (*post_patch)(struct klp_object *obj);
	void (*pre_unpatch)(struct klp_object *obj);
	void (*post_unpatch)(struct klp_object *obj);
	bool post_unpatch_enabled;
};

struct klp_object {
	/* May be null in a real entry as long as funcs is set; the static walk stops where both are
	   null. */
	const char *name;
	struct klp_func *funcs;
	struct klp_callbacks callbacks;
	struct kobject kobj;
	struct list_head func_list;
	struct list_head node;
	struct module *mod;
	bool dynamic;
	bool patched;
};

struct klp_state {
	unsigned long id;
	unsigned int version;
	void *data;
};

struct klp_patch {
	struct module *mod;
	struct klp_object *objs;
	struct klp_state *states;
	bool replace;
	struct list_head list;
	struct kobject kobj;
	struct list_head obj_list;
	bool enabled;
	bool forced;
	struct work_struct free_work;
	struct completion finish;
};

/* One per old function with at least one patched entry. */
struct klp_ops {
	struct list_head node;
	struct list_head func_stack;
	/* Embedded, so container_of can lead from the ftrace_ops back to its klp_ops. */
	struct ftrace_ops fops;
};

#define klp_for_each_object_static(patch, obj) for (obj = (patch)->objs; obj->funcs || obj->name; obj++)
/* Reads the successor before the body runs, so the body may unlink or free obj;
   klp_for_each_object allows neither. */
#define klp_for_each_object_safe(patch, obj, tmp_obj) list_for_each_entry_safe(obj, tmp_obj, &(patch)->obj_list, node)
#define klp_for_each_object(patch, obj) list_for_each_entry(obj, &(patch)->obj_list, node)
/* A null funcs gives no iterations. The array must end in an entry with all three tested fields
   zero: one with only old_sympos = 1 still counts as a function. */
#define klp_for_each_func_static(obj, func) \
	for (func = (obj)->funcs; func && (func->old_name || func->new_func || func->old_sympos); func++)
#define klp_for_each_func_safe(obj, func, tmp_func) list_for_each_entry_safe(func, tmp_func, &(obj)->func_list, node)
#define klp_for_each_func(obj, func) list_for_each_entry(func, &(obj)->func_list, node)

typedef int (*klp_shadow_ctor_t)(void *obj, void *shadow_data, void *ctor_data);
typedef void (*klp_shadow_dtor_t)(void *obj, void *shadow_data);

extern "C" {
int klp_enable_patch(struct klp_patch *patch);
int klp_apply_section_relocs(struct module *pmod, Elf64_Shdr *sechdrs, const char *shstrtab, const char *strtab,
			     unsigned int symindex, unsigned int secindex, const char *objname);
int klp_module_coming(struct module *mod);
void klp_module_going(struct module *mod);

void klp_update_patch_state(struct task_struct *task);
void klp_copy_process(struct task_struct *child);
void __klp_sched_try_switch(void);
/* The scheduler's side: its voluntary reschedule points call the above
 * while a transition runs. */
void sched_dynamic_klp_enable(void);
void sched_dynamic_klp_disable(void);
int klp_cond_resched(void);

void *klp_shadow_get(void *obj, unsigned long id);
void *klp_shadow_alloc(void *obj, unsigned long id, size_t size, gfp_t gfp_flags, klp_shadow_ctor_t ctor,
		       void *ctor_data);
void *klp_shadow_get_or_alloc(void *obj, unsigned long id, size_t size, gfp_t gfp_flags, klp_shadow_ctor_t ctor,
			      void *ctor_data);
void klp_shadow_free(void *obj, unsigned long id, klp_shadow_dtor_t dtor);
/* Takes no obj: the id alone selects what is freed. */
void klp_shadow_free_all(unsigned long id, klp_shadow_dtor_t dtor);

struct klp_state *klp_get_state(struct klp_patch *patch, unsigned long id);
struct klp_state *klp_get_prev_state(unsigned long id);
}
