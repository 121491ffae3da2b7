/* What the buffer-head files share among themselves. */
#pragma once

/* Drops the buffers a dead processor's lookup array still holds. */
void bh_lru_release_cpu(unsigned int cpu);
