/* The path-name buffer pool (buffers.cpp): buffers of aa_g_path_max bytes
 * that a hook takes and gives back within one call. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* A buffer, or NULL when none could be had; in_atomic: the caller must
 * not sleep. */
char *aa_get_buffer(bool in_atomic);
/* Returns a buffer from aa_get_buffer; NULL is ignored. */
void aa_put_buffer(char *buf);
/* Start-up: empty local caches and a first fill; 0 or -ENOMEM. */
int aa_buffers_init(void);
/* Frees the global list (start-up failure, host tests). */
void aa_buffers_destroy(void);
/* The global list's length and the reserve, for the tests. */
void aa_buffers_counts(int *global, int *reserve);
}
