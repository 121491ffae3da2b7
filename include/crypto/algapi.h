/* What implementations and templates see of the cryptographic API: the
 * front-end type record, registration, templates with their instances and
 * spawns, and the attributes a template is built from. */
#pragma once

#include <korvu/crypto.h>
#include <korvu/list.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/rtnetlink.h>

struct crypto_instance;
struct seq_file;
struct sk_buff;
struct module;

/* One front end (an algorithm type): how its transforms are sized, set up
 * and shown, and how its instances are freed. */
struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	void (*free)(struct crypto_instance *inst);

	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

/* The generic part of every template instance. */
struct crypto_instance {
	struct crypto_alg alg;

	struct crypto_template *tmpl;

	union {
		/* Before registration: the chain of the instance's spawns. */
		struct crypto_spawn *spawns;
		/* After: the link in the template's instances. */
		struct hlist_node list;
	};

	struct work_struct free_work;

	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_template {
	struct list_head list;
	struct hlist_head instances;
	struct module *module;

	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);

	char name[CRYPTO_MAX_ALG_NAME];
};

/* A reference from an instance to an algorithm it is built on. */
struct crypto_spawn {
	struct list_head list; /* in the used algorithm's cra_users */
	struct crypto_alg *alg;
	union {
		/* After registration: the owning instance. */
		struct crypto_instance *inst;
		/* Before: the next spawn of the same instance. */
		struct crypto_spawn *next;
	};
	const struct crypto_type *frontend;
	u32 mask;
	bool dead;
	bool registered;
};

/* A bounded FIFO of asynchronous requests; its owner serialises access.
 * backlog points at the link of the first request beyond max_qlen, or at
 * list itself when none is. */
struct crypto_queue {
	struct list_head list;
	struct list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

/* Template attributes: tb[0] the type, tb[1]... the argument names. */
enum {
	CRYPTOA_UNSPEC,
	CRYPTOA_ALG,
	CRYPTOA_TYPE,
	__CRYPTOA_MAX,
};
#define CRYPTOA_MAX (__CRYPTOA_MAX - 1)

/* At most this many arguments per template. */
#define CRYPTO_MAX_ATTRS 32

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_attr_type {
	u32 type;
	u32 mask;
};

/* The record the hash types report, as netlink attribute 3. */
#define CRYPTOCFGA_REPORT_HASH 3
struct crypto_report_hash {
	char type[64];
	unsigned int blocksize;
	unsigned int digestsize;
};

/* Messages on the registry's notifier chain. Listeners answer
 * NOTIFY_STOP when they took the job, NOTIFY_OK when they saw and
 * declined it, NOTIFY_DONE when it was not for them. */
enum {
	CRYPTO_MSG_ALG_REQUEST,  /* data: a request larval */
	CRYPTO_MSG_ALG_REGISTER, /* data: an algorithm awaiting its self-test */
	CRYPTO_MSG_ALG_LOADED,   /* data: an algorithm that became usable */
};

struct notifier_block;

extern "C" {
/* The chain's REGISTER and LOADED messages go out with the registry's
 * lock held for writing: their listeners hand the work on. */
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

int crypto_register_alg(struct crypto_alg *alg);
void crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
void crypto_unregister_algs(struct crypto_alg *algs, int count);

int crypto_register_template(struct crypto_template *tmpl);
int crypto_register_templates(struct crypto_template *tmpls, int count);
void crypto_unregister_template(struct crypto_template *tmpl);
void crypto_unregister_templates(struct crypto_template *tmpls, int count);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void crypto_unregister_instance(struct crypto_instance *inst);

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(struct rtattr *rta);
int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg);

unsigned int crypto_alg_extsize(struct crypto_alg *alg);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);

/* Dying and superseded algorithms' instances: see the registry. */
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);
}

static inline unsigned int crypto_queue_len(struct crypto_queue *queue) { return queue->qlen; }

static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
	return queue->backlog == &queue->list ? nullptr
					      : container_of(queue->backlog, struct crypto_async_request, list);
}

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }

static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}

static inline struct crypto_alg *crypto_spawn_alg_ptr(struct crypto_spawn *spawn) { return spawn->alg; }

/* The flags the caller's type and mask require to be clear. */
static inline u32 crypto_algt_inherited_mask(struct crypto_attr_type *algt)
{
	return (algt->type ^ CRYPTO_ALG_INHERITED_FLAGS) & algt->mask & CRYPTO_ALG_INHERITED_FLAGS;
}
