# Writes the purgatory object's bytes as the C++ source that holds them in
# the image (kexec_purgatory): cmake -DOBJECT=... -DOUT=... -P this file.
file(READ ${OBJECT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n\t" bytes "${bytes}")
file(WRITE ${OUT}.tmp "/* Generated from the purgatory object; do not edit. */
#include <korvu/kexec.h>

extern \"C\" {

alignas(8) const unsigned char kexec_purgatory[] = {
\t${bytes}
};
const size_t kexec_purgatory_size = ${size};

} // extern \"C\"
")
file(RENAME ${OUT}.tmp ${OUT})
