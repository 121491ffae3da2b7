// Static keys. Until patched static keys: the branch reads the count
// directly.
#include <korvu/jump_label.h>

extern "C" {

void static_key_enable(struct static_key *key) { atomic_set(&key->enabled, 1); }

void static_key_disable(struct static_key *key) { atomic_set(&key->enabled, 0); }

} // extern "C"
