/* The state of one PE signature check, shared with the parser of the
 * signed Authenticode content. */
#pragma once

#include <korvu/types.h>

struct section_header;

struct pefile_context {
	unsigned int header_size;
	unsigned int image_checksum_offset;
	unsigned int cert_dirent_offset;
	unsigned int n_data_dirents;
	unsigned int n_sections;
	unsigned int certs_size;
	unsigned int sig_offset;
	unsigned int sig_len;
	const struct section_header *secs;

	// From the signed content.
	const void *digest;
	unsigned int digest_len;
	const char *digest_algo;
};

extern "C" {
int mscode_parse(void *_ctx, const void *content_data, size_t data_len, size_t asn1hdrlen);
int mscode_note_content_type(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int mscode_note_digest_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int mscode_note_digest(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
}
