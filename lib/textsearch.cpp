// The text search framework: a registry of search algorithms, looked up by
// name under RCU, and the reader for one contiguous buffer. No algorithm is
// built in; they register at run time.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/textsearch.h>

static LIST_HEAD(ts_ops);
/* Serialises registration and removal; lookups walk the list under RCU. */
static DEFINE_SPINLOCK(ts_mod_lock);

struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));
static_assert(offsetof(struct ts_linear_state, data) == 8);
static_assert(offsetof(struct ts_state, cb) % alignof(struct ts_linear_state) == 0);

static struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;

	rcu_read_lock();
	/* Writers publish with list_add_tail_rcu; the walk sees old or new. */
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			/* Pin the module before leaving the read section. */
			if (!try_module_get(o->owner))
				o = nullptr;
			rcu_read_unlock();
			return o;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp_mask)
{
	struct ts_config *conf = (struct ts_config *)kzalloc(sizeof(*conf) + payload, gfp_mask);

	if (!conf)
		return (struct ts_config *)ERR_PTR(-ENOMEM);
	return conf;
}

extern "C" {

int textsearch_register(struct ts_ops *ops)
{
	struct ts_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	Guard<spinlock_t> guard(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;

	Guard<spinlock_t> guard(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				    struct ts_state *state)
{
	const struct ts_linear_state *st = (const struct ts_linear_state *)state->cb;

	if (likely(consumed < st->len)) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
					unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	conf->get_next_block = get_linear_data;
	st->len = len;
	st->data = data;
	state->offset = 0;
	return textsearch_next(conf, state);
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
				     int flags)
{
	int err = -ENOENT;
	struct ts_config *conf;
	struct ts_ops *ops;

	if (len == 0)
		return (struct ts_config *)ERR_PTR(-EINVAL);

	ops = lookup_ts_algo(algo);
	/* One attempt to have the algorithm's module loaded. */
	if (ops == nullptr && (flags & TS_AUTOLOAD)) {
		__request_module(true, "ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (ops == nullptr)
		goto errout;

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		err = (int)PTR_ERR(conf);
		goto errout;
	}
	conf->ops = ops;
	return conf;

errout:
	if (ops)
		module_put(ops->owner);
	return (struct ts_config *)ERR_PTR(err);
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

} // extern "C"
