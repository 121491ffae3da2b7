// The SysRq key table.
//
// Until the SysRq dispatcher: operations are registered per key and kept,
// but no input reaches them; the dispatcher will read this table.
#include <korvu/errno.h>
#include <korvu/spinlock.h>
#include <korvu/sysrq.h>

/* '0'-'9' then 'a'-'z'. */
#define SYSRQ_KEYS 36

static DEFINE_SPINLOCK(sysrq_key_table_lock);
static const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEYS];

static int sysrq_key_table_key2index(u8 key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key - 'a' + 10;
	return -1;
}

/* Installs op where the key holds expect. */
static int sysrq_swap_key_ops(u8 key, const struct sysrq_key_op *expect, const struct sysrq_key_op *op)
{
	int i = sysrq_key_table_key2index(key);
	int ret = 0;

	if (i < 0)
		return -EINVAL;
	spin_lock(&sysrq_key_table_lock);
	if (sysrq_key_table[i] == expect)
		sysrq_key_table[i] = op;
	else
		ret = expect ? -EINVAL : -EBUSY;
	spin_unlock(&sysrq_key_table_lock);
	return ret;
}

extern "C" {

int register_sysrq_key(u8 key, const struct sysrq_key_op *op) { return sysrq_swap_key_ops(key, nullptr, op); }

int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op) { return sysrq_swap_key_ops(key, op, nullptr); }

} // extern "C"
