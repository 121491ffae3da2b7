/* Until zid4's fast-commit writer: mounts of file systems with fast
 * commits are refused, so every commit a caller waits for is a full one. */
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_fc_commit(journal_t *journal, tid_t commit_tid) { return zov2_complete_transaction(journal, commit_tid); }
