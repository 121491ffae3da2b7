// Static keys. Until patched static keys: the branch reads the count
// directly.
#include <korvu/bug.h>
#include <korvu/jump_label.h>

extern "C" {

void static_key_enable(struct static_key *key) { atomic_set(&key->enabled, 1); }

void static_key_disable(struct static_key *key) { atomic_set(&key->enabled, 0); }

void static_key_slow_inc(struct static_key *key) { atomic_inc(&key->enabled); }

void static_key_slow_dec(struct static_key *key) { WARN_ON_ONCE(atomic_dec_return(&key->enabled) < 0); }

} // extern "C"
