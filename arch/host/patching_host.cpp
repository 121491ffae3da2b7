// Static keys and static calls without code patching: a key is its count
// and the branch reads it (arch/host/include/arch/jump_label.h); a static
// call goes through its key's target.
#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/static_call.h>

extern "C" {

bool static_key_initialized = true;
int static_call_initialized = 1;

int static_key_count(struct static_key *key)
{
	int n = atomic_read(&key->enabled);

	return n >= 0 ? n : 1;
}

bool static_key_fast_inc_not_disabled(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	do {
		if (v <= 0)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
	return true;
}

bool static_key_slow_inc(struct static_key *key)
{
	atomic_inc(&key->enabled);
	return true;
}

bool static_key_slow_inc_cpuslocked(struct static_key *key) { return static_key_slow_inc(key); }

void static_key_slow_dec(struct static_key *key)
{
	if (atomic_read(&key->enabled) > 0)
		atomic_dec(&key->enabled);
}

void static_key_slow_dec_cpuslocked(struct static_key *key) { static_key_slow_dec(key); }

// No sites to rewrite, so a deferred key's last user goes at once and
// there is nothing to flush.
void __static_key_slow_dec_deferred(struct static_key *key, struct delayed_work *work, unsigned long timeout)
{
	static_key_slow_dec(key);
}

void __static_key_deferred_flush(void *key, struct delayed_work *work) {}

void static_key_enable(struct static_key *key)
{
	if (atomic_read(&key->enabled) <= 0)
		atomic_set(&key->enabled, 1);
}

void static_key_disable(struct static_key *key)
{
	if (atomic_read(&key->enabled) == 1)
		atomic_set(&key->enabled, 0);
}

void static_key_enable_cpuslocked(struct static_key *key) { static_key_enable(key); }

void static_key_disable_cpuslocked(struct static_key *key) { static_key_disable(key); }

void __static_call_update(struct static_call_key *key, void *tramp, void *func) { WRITE_ONCE(key->func, func); }

long __static_call_return0(void) { return 0; }

} // extern "C"
