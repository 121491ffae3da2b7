// Keyring calls of the credential and user-namespace code.
//
// Provisional: there is no key retention yet, so no credential set holds a
// key and no namespace has keyring state. Giving a thread a keyring of its
// own is refused rather than pretended. The key retention service replaces
// this file.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/key.h>

extern "C" {

void key_put(struct key *key) {}
__weak void key_fsuid_changed(struct cred *new_cred) {}
__weak void key_fsgid_changed(struct cred *new_cred) {}
int install_thread_keyring_to_cred(struct cred *new_cred) { return -EOPNOTSUPP; }
void key_free_user_ns(struct user_namespace *ns) {}

} // extern "C"
