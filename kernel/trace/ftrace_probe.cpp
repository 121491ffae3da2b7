/* Commands of the filter files and function probes.
 *
 * A token 'pattern:name[:parameter]' written to a filter file runs the
 * command registered under that name. "mod" restricts the pattern to a
 * module, and remembers it when the module is not loaded yet, so that
 * loading the module applies it. Other commands attach function probes:
 * one ftrace_ops per (instance, probe ops) whose filter set is the probed
 * functions, its callback handing each hit to the probe ops. */
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>

extern "C" {

/* --- the function mapper --- */

struct ftrace_func_mapper {
	struct ftrace_hash hash;
};

struct ftrace_func_map {
	struct ftrace_func_entry entry;
	void *data;
	struct rcu_head rcu;
};

static void free_func_map_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct ftrace_func_map, rcu));
}

struct ftrace_func_mapper *allocate_ftrace_func_mapper(void)
{
	/* The map is a hash whose entries are larger: it is freed as one. */
	return (struct ftrace_func_mapper *)alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
}

notrace void **ftrace_func_mapper_find_ip(struct ftrace_func_mapper *mapper, unsigned long ip)
{
	struct ftrace_func_entry *entry = ftrace_lookup_ip(&mapper->hash, ip);

	if (!entry)
		return nullptr;
	return &container_of(entry, struct ftrace_func_map, entry)->data;
}

int ftrace_func_mapper_add_ip(struct ftrace_func_mapper *mapper, unsigned long ip, void *data)
{
	struct ftrace_func_map *map;

	if (ftrace_lookup_ip(&mapper->hash, ip))
		return -EBUSY;
	map = (struct ftrace_func_map *)kmalloc(sizeof(*map), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	map->entry.ip = ip;
	map->entry.direct = 0;
	map->data = data;
	__add_hash_entry(&mapper->hash, &map->entry);
	return 0;
}

void *ftrace_func_mapper_remove_ip(struct ftrace_func_mapper *mapper, unsigned long ip)
{
	struct ftrace_func_entry *entry = ftrace_lookup_ip(&mapper->hash, ip);
	struct ftrace_func_map *map;
	void *data;

	if (!entry)
		return nullptr;
	map = container_of(entry, struct ftrace_func_map, entry);
	data = map->data;
	/* Callbacks of the probe's other functions may be walking the chain. */
	hlist_del_rcu(&entry->hlist);
	mapper->hash.count--;
	call_rcu(&map->rcu, free_func_map_rcu);
	return data;
}

void free_ftrace_func_mapper(struct ftrace_func_mapper *mapper, ftrace_mapper_func free_func)
{
	if (!mapper)
		return;
	if (free_func && mapper->hash.count) {
		unsigned long size = 1UL << mapper->hash.size_bits;

		for (unsigned long i = 0; i < size; i++) {
			struct ftrace_func_entry *entry;

			hlist_for_each_entry(entry, &mapper->hash.buckets[i], hlist)
				free_func(container_of(entry, struct ftrace_func_map, entry)->data);
		}
	}
	free_ftrace_hash(&mapper->hash);
}

/* --- commands --- */

static LIST_HEAD(ftrace_commands);
static DEFINE_MUTEX(ftrace_cmd_mutex);

int register_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p;
	int ret = 0;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = -EBUSY;
			goto out;
		}
	}
	list_add(&cmd->list, &ftrace_commands);
out:
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

int unregister_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p, *n;
	int ret = -ENODEV;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry_safe(p, n, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			list_del_init(&p->list);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

int ftrace_run_command(struct trace_array *tr, struct ftrace_hash *hash, struct ftrace_regex_parts *parts,
		       int enable)
{
	struct ftrace_func_command *p;
	int ret = -EINVAL;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(p->name, parts->command) == 0) {
			ret = p->func(tr, hash, parts->func, parts->command, parts->param, enable);
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

/* --- "mod" --- */

static void free_ftrace_mod(struct ftrace_mod_load *m)
{
	list_del(&m->list);
	kfree(m->func);
	kfree(m->module);
	kfree(m);
}

static bool module_loaded(const char *module)
{
	char name[MODULE_NAME_LEN + 16];

	if (strlen(module) >= MODULE_NAME_LEN)
		return false;
	snprintf(name, sizeof(name), "%s:%s", module, "__this_module");
	return module_kallsyms_lookup_name(name) != 0;
}

/* Caller holds ftrace_lock. */
static int cache_mod(struct trace_array *tr, const char *func, const char *module, int enable)
{
	struct list_head *head = enable ? &tr->mod_trace : &tr->mod_notrace;
	struct ftrace_mod_load *m, *n;

	if (func[0] == '!') {
		const char *rest = func + 1;
		int ret = -EINVAL;

		list_for_each_entry_safe(m, n, head, list) {
			if (strcmp(m->module, module))
				continue;
			if (strcmp(rest, "*") && strcmp(m->func ? m->func : "*", rest))
				continue;
			free_ftrace_mod(m);
			ret = 0;
		}
		return ret;
	}
	if (module_loaded(module))
		return -EINVAL;
	m = (struct ftrace_mod_load *)kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	m->func = kstrdup(func, GFP_KERNEL);
	m->module = kstrdup(module, GFP_KERNEL);
	if (!m->func || !m->module) {
		kfree(m->func);
		kfree(m->module);
		kfree(m);
		return -ENOMEM;
	}
	m->enable = enable;
	list_add(&m->list, head);
	return 0;
}

static int ftrace_mod_callback(struct trace_array *tr, struct ftrace_hash *hash, char *func_orig, char *cmd,
			       char *module, int enable)
{
	char *func;
	int ret;

	if (!tr)
		return -ENODEV;
	if (!module)
		return -EINVAL;
	/* Matching edits the pattern in place; caching needs it whole. */
	func = kstrdup(func_orig, GFP_KERNEL);
	if (!func)
		return -ENOMEM;
	ret = match_records(hash, func, (int)strlen(func), module);
	kfree(func);
	if (ret)
		return ret < 0 ? ret : 0;
	mutex_lock(&ftrace_lock);
	ret = cache_mod(tr, func_orig, module, enable);
	mutex_unlock(&ftrace_lock);
	return ret;
}

static struct ftrace_func_command ftrace_mod_cmd = {
	.list = LIST_HEAD_INIT(ftrace_mod_cmd.list),
	.name = "mod",
	.func = ftrace_mod_callback,
};

static int __init ftrace_mod_cmd_init(void)
{
	return register_ftrace_command(&ftrace_mod_cmd);
}
core_initcall(ftrace_mod_cmd_init);

void process_mod_list(struct list_head *head, struct ftrace_ops *ops, char *modname, bool enable)
{
	struct ftrace_mod_load *m, *n;
	struct ftrace_hash **slot, *hash;
	LIST_HEAD(process_mods);

	if (!ops)
		return;
	ftrace_ops_init(ops);
	mutex_lock(&ops->func_hash->regex_lock);
	slot = enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *slot);
	if (!hash)
		goto out;

	mutex_lock(&ftrace_lock);
	list_for_each_entry_safe(m, n, head, list) {
		if (strcmp(m->module, modname) == 0)
			list_move(&m->list, &process_mods);
	}
	mutex_unlock(&ftrace_lock);
	if (list_empty(&process_mods)) {
		free_ftrace_hash(hash);
		goto out;
	}
	list_for_each_entry_safe(m, n, &process_mods, list) {
		char *func = m->func && strcmp(m->func, "*") ? m->func : nullptr;

		match_records(hash, func, func ? (int)strlen(func) : 0, m->module);
		free_ftrace_mod(m);
	}
	mutex_lock(&ftrace_lock);
	if (enable && list_empty(head))
		hash->flags &= ~FTRACE_HASH_FL_MOD;
	mutex_unlock(&ftrace_lock);
	ftrace_install_hash(ops, enable, hash);
	free_ftrace_hash(hash);
out:
	mutex_unlock(&ops->func_hash->regex_lock);
}

/* --- function probes --- */

/* A probe lives while it has functions or a registration or removal
 * is working on it: ref counts both, under ftrace_lock, and the list of
 * a trace array's probes changes under that lock too, as the filter
 * file lists it under it. */

notrace void function_trace_probe_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				       struct ftrace_regs *fregs)
{
	struct ftrace_func_probe *probe = container_of(op, struct ftrace_func_probe, ops);

	/* Preemption stays off so that the probe's map entries are not freed
	 * under the callback. */
	preempt_disable_notrace();
	probe->probe_ops->func(ip, parent_ip, probe->tr, probe->probe_ops, READ_ONCE(probe->data));
	preempt_enable_notrace();
}

/* Caller holds ftrace_lock. */
static struct ftrace_func_probe *find_probe(struct trace_array *tr, struct ftrace_probe_ops *probe_ops)
{
	struct ftrace_func_probe *probe;

	list_for_each_entry(probe, &tr->func_probes, list) {
		if (probe->probe_ops == probe_ops)
			return probe;
	}
	return nullptr;
}

/* Drops one reference; the last one gives the probe's data back with
 * ip 0 and frees it. */
static void release_probe(struct ftrace_func_probe *probe)
{
	mutex_lock(&ftrace_lock);
	WARN_ON(probe->ref <= 0);
	if (--probe->ref > 0) {
		mutex_unlock(&ftrace_lock);
		return;
	}
	if (probe->probe_ops->free)
		probe->probe_ops->free(probe->probe_ops, probe->tr, 0, probe->data);
	list_del(&probe->list);
	mutex_unlock(&ftrace_lock);
	ftrace_free_filter(&probe->ops);
	kfree(probe);
}

static void hash_for_each_ip(struct ftrace_hash *hash, void (*fn)(unsigned long ip, void *arg), void *arg)
{
	if (ftrace_hash_empty(hash))
		return;
	for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
		struct ftrace_func_entry *entry;
		struct hlist_node *tn;

		hlist_for_each_entry_safe(entry, tn, &hash->buckets[i], hlist)
			fn(entry->ip, arg);
	}
}

struct probe_walk {
	struct ftrace_func_probe *probe;
	struct ftrace_hash *old;
	struct ftrace_hash *keep;
	void *data;
	int count;
	int ret;
};

static void probe_init_one(unsigned long ip, void *arg)
{
	struct probe_walk *w = (struct probe_walk *)arg;

	w->count++;
	if (w->ret || ftrace_lookup_ip(w->old, ip))
		return;
	if (w->probe->probe_ops->init) {
		w->ret = w->probe->probe_ops->init(w->probe->probe_ops, w->probe->tr, ip, w->data, &w->probe->data);
		if (w->ret)
			return;
	}
	if (!add_hash_entry(w->keep, ip))
		w->ret = -ENOMEM;
}

/* Undoes the init of a function this registration added. */
static void probe_undo_one(unsigned long ip, void *arg)
{
	struct probe_walk *w = (struct probe_walk *)arg;

	if (w->probe->probe_ops->free)
		w->probe->probe_ops->free(w->probe->probe_ops, w->probe->tr, ip, w->probe->data);
}

int register_ftrace_function_probe(char *glob, struct trace_array *tr, struct ftrace_probe_ops *probe_ops,
				   void *data)
{
	struct ftrace_func_probe *probe;
	struct ftrace_hash *hash = nullptr, *matched = nullptr, *added = nullptr;
	struct probe_walk w = {};
	int ret;

	if (WARN_ON(!tr) || !glob)
		return -EINVAL;
	if (unlikely(ftrace_disabled))
		return -ENODEV;
	mutex_lock(&ftrace_lock);
	probe = find_probe(tr, probe_ops);
	if (!probe) {
		probe = (struct ftrace_func_probe *)kzalloc(sizeof(*probe), GFP_KERNEL);
		if (!probe) {
			mutex_unlock(&ftrace_lock);
			return -ENOMEM;
		}
		probe->probe_ops = probe_ops;
		probe->tr = tr;
		probe->ops.func = function_trace_probe_call;
		probe->ops.private_data = tr;
		ftrace_ops_init(&probe->ops);
		list_add(&probe->list, &tr->func_probes);
	}
	/* This registration's own reference, dropped at the end. */
	probe->ref++;
	mutex_unlock(&ftrace_lock);

	mutex_lock(&probe->ops.func_hash->regex_lock);
	hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, probe->ops.func_hash->filter_hash);
	matched = alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
	added = alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
	ret = -ENOMEM;
	if (!hash || !matched || !added)
		goto out_unlock;
	ret = match_records(matched, glob, (int)strlen(glob), nullptr);
	if (ret <= 0) {
		ret = ret ? ret : -EINVAL;
		goto out_unlock;
	}
	w.probe = probe;
	w.old = probe->ops.func_hash->filter_hash;
	w.keep = added;
	w.data = data;
	hash_for_each_ip(matched, probe_init_one, &w);
	ret = w.ret;
	/* Functions that already carry the probe add nothing. */
	if (!ret && !added->count)
		ret = -EINVAL;
	if (!ret) {
		struct ftrace_func_entry *entry;

		for (unsigned long i = 0; i < (1UL << added->size_bits) && !ret; i++) {
			hlist_for_each_entry(entry, &added->buckets[i], hlist) {
				if (!add_hash_entry(hash, entry->ip)) {
					ret = -ENOMEM;
					break;
				}
			}
		}
	}
	if (!ret)
		ret = ftrace_install_hash(&probe->ops, 1, hash);
	if (!ret && !(probe->ops.flags & FTRACE_OPS_FL_ENABLED))
		ret = register_ftrace_function(&probe->ops);
	if (ret) {
		hash_for_each_ip(added, probe_undo_one, &w);
	} else {
		ret = (int)added->count;
		mutex_lock(&ftrace_lock);
		probe->ref += ret;
		mutex_unlock(&ftrace_lock);
	}

out_unlock:
	mutex_unlock(&probe->ops.func_hash->regex_lock);
	free_ftrace_hash(hash);
	free_ftrace_hash(matched);
	free_ftrace_hash(added);
	release_probe(probe);
	return ret;
}

struct probe_remove {
	struct ftrace_glob func_g;
	bool all;
	struct ftrace_hash *hash; /* the set that stays */
	struct ftrace_hash *gone;
	int ret;
};

static void probe_match_one(unsigned long ip, void *arg)
{
	struct probe_remove *r = (struct probe_remove *)arg;
	struct ftrace_func_entry *entry;

	if (r->ret)
		return;
	if (!r->all) {
		char str[KSYM_SYMBOL_LEN];
		const char *modname = nullptr;
		unsigned long size, offset;

		if (!kallsyms_lookup(ip, &size, &offset, &modname, str) || !ftrace_match(str, &r->func_g))
			return;
	}
	entry = ftrace_lookup_ip(r->hash, ip);
	if (entry) {
		remove_hash_entry(r->hash, entry);
		kfree(entry);
	}
	if (!add_hash_entry(r->gone, ip))
		r->ret = -ENOMEM;
}

static void probe_free_one(unsigned long ip, void *arg)
{
	struct ftrace_func_probe *probe = (struct ftrace_func_probe *)arg;

	if (probe->probe_ops->free)
		probe->probe_ops->free(probe->probe_ops, probe->tr, ip, probe->data);
}

int unregister_ftrace_function_probe_func(char *glob, struct trace_array *tr, struct ftrace_probe_ops *probe_ops)
{
	struct ftrace_func_probe *probe;
	struct probe_remove r = {};
	int ret, neg;

	if (!glob || !glob[0] || strcmp(glob, "*") == 0) {
		r.all = true;
	} else {
		r.func_g.type = filter_parse_regex(glob, (int)strlen(glob), &r.func_g.search, &neg);
		r.func_g.len = (unsigned int)strlen(r.func_g.search);
		/* A line number or a second '!' names no probed function. */
		if (neg || r.func_g.type == MATCH_INDEX)
			return -EINVAL;
	}

	mutex_lock(&ftrace_lock);
	probe = find_probe(tr, probe_ops);
	if (!probe) {
		mutex_unlock(&ftrace_lock);
		return -ENODEV;
	}
	if (!(probe->ops.flags & FTRACE_OPS_FL_INITIALIZED)) {
		mutex_unlock(&ftrace_lock);
		return -EINVAL;
	}
	probe->ref++;
	mutex_unlock(&ftrace_lock);

	mutex_lock(&probe->ops.func_hash->regex_lock);
	r.hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, probe->ops.func_hash->filter_hash);
	r.gone = alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
	ret = -ENOMEM;
	if (r.hash && r.gone) {
		hash_for_each_ip(probe->ops.func_hash->filter_hash, probe_match_one, &r);
		ret = r.ret ? r.ret : (r.gone->count ? 0 : -EINVAL);
	}
	if (!ret) {
		mutex_lock(&ftrace_lock);
		WARN_ON(probe->ref < (int)r.gone->count);
		probe->ref -= (int)r.gone->count;
		mutex_unlock(&ftrace_lock);
		if (r.hash->count)
			ftrace_install_hash(&probe->ops, 1, r.hash);
		else
			unregister_ftrace_function(&probe->ops);
	}
	mutex_unlock(&probe->ops.func_hash->regex_lock);
	if (!ret) {
		/* Callbacks run with preemption off: after this none still sees
		 * the removed functions' data. */
		synchronize_rcu();
		/* The filter file lists the probe's data under ftrace_lock. */
		mutex_lock(&ftrace_lock);
		hash_for_each_ip(r.gone, probe_free_one, probe);
		mutex_unlock(&ftrace_lock);
	}
	free_ftrace_hash(r.hash);
	free_ftrace_hash(r.gone);
	release_probe(probe);
	return ret;
}

void clear_ftrace_function_probes(struct trace_array *tr)
{
	struct ftrace_func_probe *probe, *n;

	list_for_each_entry_safe(probe, n, &tr->func_probes, list)
		unregister_ftrace_function_probe_func(nullptr, tr, probe->probe_ops);
}

} // extern "C"
