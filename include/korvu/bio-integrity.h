/* Protection information carried beside a bio's data. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct bio;

extern "C" {
void bio_integrity_free(struct bio *bio);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio);
/* False when the integrity layer took the completion over. */
bool __bio_integrity_endio(struct bio *bio);
}
