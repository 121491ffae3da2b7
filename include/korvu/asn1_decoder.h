/* The table-driven BER decoder every key and signature format of the
 * kernel is parsed with. */
#pragma once

#include <korvu/asn1_ber_bytecode.h>

extern "C" {
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data, size_t datalen);
}
