/* Until key retention: no credential set holds a key and no namespace has
 * keyring state, so a changed identity has no keyring to follow it, there
 * is no key to put, and giving a thread a keyring of its own is refused
 * (-EOPNOTSUPP) rather than pretended. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/key.h>

extern "C" {

__weak void key_put(struct key *key) {}
__weak void key_fsuid_changed(struct cred *new_cred) {}
__weak void key_fsgid_changed(struct cred *new_cred) {}
__weak int install_thread_keyring_to_cred(struct cred *new_cred) { return -EOPNOTSUPP; }
__weak void key_free_user_ns(struct user_namespace *ns) {}

} // extern "C"
