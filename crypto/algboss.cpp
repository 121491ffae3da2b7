// The algorithm manager: the registry's listener that builds instances
// from templates when a lookup misses a name like "hmac(sha256)", and
// runs the self-test of every newly registered algorithm.
//
// Its notifier runs in the requester's or the registrant's context,
// sometimes under crypto_alg_sem held for writing, so it only prepares
// the job and starts a kernel thread for it; the threads do the work.
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/module.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

/* A probe's attributes, owned by its thread: tb[0] the type, tb[1] on
 * the argument names, NULL after the last. */
struct cryptomgr_param {
	// These point into type and attrs below, so the struct must stay at the address where it was
	// filled in.
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];

	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;

	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} attrs[CRYPTO_MAX_ATTRS];

	char template_[CRYPTO_MAX_ALG_NAME];

	struct crypto_larval *larval; /* a reference is held */

	u32 otype;
	u32 omask;
};

// Holds copies rather than a pointer to the algorithm, so the test thread needs no reference on
// it.
struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

// The sizes go into rta_len, so padding would count as payload: 4 bytes of header plus 8 here,
// plus a 128-byte name below.
static_assert(sizeof(((struct cryptomgr_param *)nullptr)->type) == 12);
static_assert(sizeof(((struct cryptomgr_param *)nullptr)->attrs[0]) == 132);

static bool is_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

extern "C" {

// Splits the larval's name: "authenc(hmac(sha256),cbc(aes))" gives template_ "authenc", tb[1]
// "hmac(sha256)", tb[2] "cbc(aes)" and tb[3] null. Returns null for a plain name such as "sha256",
// a malformed list or no memory.
struct cryptomgr_param *cryptomgr_prepare_probe(struct crypto_larval *larval)
{
	const char *name = larval->alg.cra_name;
	struct cryptomgr_param *param;
	const char *p;
	unsigned int len;
	int i;

	param = (struct cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		return nullptr;

	/* template(argument,argument...), an argument possibly an instance
	 * name with parentheses of its own. */
	for (p = name; is_name_char(*p); p++)
		;
	len = (unsigned int)(p - name);
	if (!len || *p != '(')
		goto err_free_param;
	memcpy(param->template_, name, len);

	i = 0;
	for (;;) {
		// Steps over the opening parenthesis the first time, over a comma later.
		name = ++p;
		for (; is_name_char(*p); p++)
			;
		if (*p == '(') {
			int recursion = 0;

			// Finds the parenthesis that closes this argument: in "a(b(c))" the inner pair takes
			// recursion to 1 and back to 0, and the next ')' ends the loop. A name that ends first
			// is refused.
			for (;;) {
				if (!*++p)
					goto err_free_param;
				if (*p == '(')
					recursion++;
				else if (*p == ')' && !recursion--)
					break;
			}
			p++;
		}
		len = (unsigned int)(p - name);
		if (!len)
			goto err_free_param;

		param->attrs[i].attr.rta_len = sizeof(param->attrs[i]);
		param->attrs[i].attr.rta_type = CRYPTOA_ALG;
		// The zeroed allocation supplies the terminator.
		memcpy(param->attrs[i].data.name, name, len);
		param->tb[i + 1] = &param->attrs[i].attr;
		i++;
		// Checked before the closing parenthesis, so a list that fills all CRYPTO_MAX_ATTRS slots
		// is refused too.
		if (i >= CRYPTO_MAX_ATTRS)
			goto err_free_param;
		if (*p == ')') {
			/* Nothing may follow the list. */
			if (p[1])
				goto err_free_param;
			break;
		}
		if (*p != ',')
			goto err_free_param;
	}
	param->tb[i + 1] = nullptr;

	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->tb[0] = &param->type.attr;

	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;

	// The thread needs its own reference, as a requester whose wait times out drops its own while
	// the probe still runs.
	crypto_alg_get(&larval->alg);
	param->larval = larval;
	return param;

err_free_param:
	kfree(param);
	return nullptr;
}

int cryptomgr_probe(void *data)
{
	struct cryptomgr_param *param = (struct cryptomgr_param *)data;
	struct crypto_larval *larval = param->larval;
	struct crypto_template *tmpl;
	int err = -ENOENT;

	tmpl = crypto_lookup_template(param->template_);
	if (tmpl) {
		do {
			// crypto_register_instance gives -EAGAIN when an algorithm under the instance died
			// meanwhile; another pass looks it up afresh.
			err = tmpl->create(tmpl, param->tb);
		} while (err == -EAGAIN && !signal_pending(current));
		module_put(tmpl->module);
	}

	// Success stores ERR_PTR(0), a null adult, which tells crypto_larval_wait to look the new
	// instance up by name. It must be set before complete_all wakes the waiters.
	larval->adult = (struct crypto_alg *)ERR_PTR(err);
	down_write(&crypto_alg_sem);
	// Flagged before the wake-up, so that a waiter's new lookup cannot return this finished
	// larval.
	larval->alg.cra_flags |= CRYPTO_ALG_DEAD;
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_alg_put(&larval->alg);
	kfree(param);
	return 0;
}

struct crypto_test_param *cryptomgr_prepare_test(struct crypto_alg *alg)
{
	struct crypto_test_param *param = (struct crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);

	if (!param)
		return nullptr;
	memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->cra_name, sizeof(param->alg));
	param->type = alg->cra_flags;
	return param;
}

int cryptomgr_test(void *data)
{
	struct crypto_test_param *param = (struct crypto_test_param *)data;
	int err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);

	// The larval is found again by driver name. An err of 0 or -ECANCELED marks the algorithm
	// tested, the latter as FIPS-internal; other errors leave it untested.
	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

} // extern "C"

// Only NOTIFY_STOP makes the requester wait; NOTIFY_OK ends its lookup with -ENOENT, without the
// module request and second call that NOTIFY_DONE would bring.
static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	struct cryptomgr_param *param = cryptomgr_prepare_probe(larval);
	struct task_struct *thread;

	if (!param)
		return NOTIFY_OK;
	thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
	if (IS_ERR(thread)) {
		// cryptomgr_probe never ran, so its reference and param are released here.
		crypto_alg_put(&larval->alg);
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP;
}

static int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	struct crypto_test_param *param = cryptomgr_prepare_test(alg);
	struct task_struct *thread;

	if (!param)
		return NOTIFY_OK;
	thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
	if (IS_ERR(thread)) {
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP;
}

extern "C" int cryptomgr_notify(struct notifier_block *this_, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe((struct crypto_larval *)data);
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test((struct crypto_alg *)data);
	}
	return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
};

static int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
arch_initcall(cryptomgr_init);
