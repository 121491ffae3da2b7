/* The registry's own records and the calls its parts (lookup, templates,
 * the manager, /proc/crypto) make of each other. */
#pragma once

#include <crypto/algapi.h>
#include <korvu/completion.h>
#include <korvu/jump_label.h>
#include <korvu/notifier.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* A placeholder that callers wait on while an algorithm is built (a
 * request larval, empty driver name) or self-tested (a test larval). */
struct crypto_larval {
	struct crypto_alg alg;
	/* Test larval: the algorithm under test, pinned. Request larval: the
	 * build's result as an error pointer, NULL on success. */
	struct crypto_alg *adult;
	struct completion completion;
	u32 mask;
	bool test_started; /* under crypto_alg_sem */
};

/* Maximum sizes registration accepts. */
#define MAX_ALGAPI_BLOCKSIZE 160
#define MAX_ALGAPI_ALIGNMASK 127
#define MAX_CIPHER_BLOCKSIZE 16
#define MAX_CIPHER_ALIGNMASK 15

extern "C" {
/* Every registered algorithm and larval, newest first. crypto_alg_sem
 * guards the list, each record's cra_list and cra_users, the state flags
 * (DEAD, DYING, TESTED, FIPS_INTERNAL), test_started and the template
 * list; lookups take it for reading, changes for writing. */
extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;
extern struct static_key_false __crypto_boot_test_finished;

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_larval *larval);
void crypto_alg_tested(const char *name, int err);
void crypto_shoot_alg(struct crypto_alg *alg);
void crypto_schedule_test(struct crypto_larval *larval);

int crypto_probing_notify(unsigned long val, void *v);

/* Under the write lock: the shared registration step, and what happens
 * when an algorithm becomes usable. */
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg, struct list_head *algs_to_put);
void crypto_alg_finish_registration(struct crypto_alg *alg, struct list_head *algs_to_put);
int crypto_check_alg(struct crypto_alg *alg);

void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node);
void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask,
			    int node);
void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp);

int crypto_init_proc(void);
void crypto_exit_proc(void);

/* The manager's two jobs, each run by a thread of its own: parameters
 * prepared from the message (NULL: the message is declined), then the
 * thread's body, which frees them. */
struct cryptomgr_param;
struct crypto_test_param;
int cryptomgr_notify(struct notifier_block *this_, unsigned long msg, void *data);
struct cryptomgr_param *cryptomgr_prepare_probe(struct crypto_larval *larval);
int cryptomgr_probe(void *data);
struct crypto_test_param *cryptomgr_prepare_test(struct crypto_alg *alg);
int cryptomgr_test(void *data);

int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
}

static inline struct crypto_alg *alg_err(long err) { return (struct crypto_alg *)ERR_PTR(err); }

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	refcount_inc(&alg->cra_refcnt);
	return alg;
}

static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}

static inline bool crypto_is_larval(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }

static inline bool crypto_is_moribund(struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}

static inline bool crypto_is_test_larval(struct crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }

/* On the list: a registered record's cra_list is linked; a record never
 * registered may still be all zero. */
static inline bool crypto_alg_linked(struct crypto_alg *alg)
{
	return alg->cra_list.next && !list_empty(&alg->cra_list);
}

/* Registers count records in order with reg; on a failure unregisters the
 * ones done, last first, and returns the error. */
template <typename Alg, typename Reg, typename Unreg>
static inline int crypto_register_array(Alg *algs, int count, Reg reg, Unreg unreg)
{
	for (int i = 0; i < count; i++) {
		int ret = reg(&algs[i]);

		if (ret) {
			for (--i; i >= 0; --i)
				unreg(&algs[i]);
			return ret;
		}
	}
	return 0;
}

template <typename Alg, typename Unreg> static inline void crypto_unregister_array(Alg *algs, int count, Unreg unreg)
{
	for (int i = count - 1; i >= 0; --i)
		unreg(&algs[i]);
}

/* Runs setkey on key, or on an aligned copy when key misses alignmask; the
 * copy is wiped before it is freed. */
template <typename SetKey>
static inline int crypto_setkey_aligned(const u8 *key, unsigned int keylen, unsigned long alignmask, SetKey setkey)
{
	u8 *buffer, *alignbuffer;
	int ret;

	if (!((unsigned long)key & alignmask))
		return setkey(key);
	buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	ret = setkey(alignbuffer);
	kfree_sensitive(buffer);
	return ret;
}
