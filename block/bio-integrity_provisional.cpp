/* Until block integrity: no bio ever carries a protection payload, so
 * there is nothing to free, clone, advance, trim or verify. */
#include <korvu/bio-integrity.h>
#include <korvu/compiler.h>

extern "C" {

__weak void bio_integrity_free(struct bio *bio) {}

__weak int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask) { return 0; }

__weak void bio_integrity_advance(struct bio *bio, unsigned int bytes_done) {}

__weak void bio_integrity_trim(struct bio *bio) {}

__weak bool __bio_integrity_endio(struct bio *bio) { return true; }

} // extern "C"
