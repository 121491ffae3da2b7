/* Error sequences: a counter and the latest error in one word, so that
 * each observer reports an error it has not seen yet exactly once. */
#pragma once

#include <korvu/types.h>

typedef u32 errseq_t;

extern "C" {
errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
}
