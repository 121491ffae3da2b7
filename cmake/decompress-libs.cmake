# The decoders of Debian's compression libraries (zlib, xz, zstd, LZO, LZ4,
# bzip2), and LZO's LZO1X-1 compressor for the crypto API's "lzo",
# compiled from Debian's source packages with the image's own flags.
#
# Debian's prebuilt static libraries were built for user space: they use SSE
# registers and the red zone, read a stack canary through %fs and call the C
# library, none of which is safe in the kernel. The sources are fetched
# when the tree is configured (tools/fetch-deb-src.sh, from Debian's archive,
# in the version it serves then: this asks the archive at each configure,
# and downloads again only when the version moved), into build/deb-src or
# into the directory KORVU_DEB_CACHE names (a CMake cache variable, or an
# environment variable at the first configure), which several trees can
# share. Only the files each decoder needs are compiled, into one object
# library that every image links. The host tests link the system's -dev
# libraries instead.

if(NOT DEFINED KORVU_DEB_CACHE AND DEFINED ENV{KORVU_DEB_CACHE})
  set(KORVU_DEB_CACHE $ENV{KORVU_DEB_CACHE})
endif()
set(KORVU_DEB_CACHE "${KORVU_DEB_CACHE}" CACHE PATH
  "Directory for Debian's source packages, shared between trees (default: build/deb-src)")
if(KORVU_DEB_CACHE)
  get_filename_component(KORVU_DEB_SRC ${KORVU_DEB_CACHE} ABSOLUTE)
else()
  set(KORVU_DEB_SRC ${CMAKE_BINARY_DIR}/deb-src)
endif()
# apt's view of Debian's archive, shared by every download of the tree
# (tools/debian-archive.sh).
# The binary packages' recipes keep their .deb files in KORVU_DEB_SRC too,
# one directory each, and depend on the scripts of KORVU_DEB_FETCH.
set(KORVU_DEB_APT ${KORVU_DEB_SRC}/apt)
set(KORVU_DEB_FETCH ${KORVU_ROOT}/usr/fetch-debs.sh ${KORVU_ROOT}/tools/debian-archive.sh)
set(_deb_list ${KORVU_ROOT}/cmake/deb-src-packages.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deb_list})
execute_process(
  COMMAND ${KORVU_ROOT}/tools/fetch-deb-src.sh ${KORVU_DEB_SRC} ${_deb_list}
  RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0)
  message(FATAL_ERROR "fetching Debian's source packages (${_deb_list}) failed")
endif()

# Inside the tree, ccache's base directory makes the compiler see these
# files by a path relative to the build directory (deb-src/zlib/...).
set(_deb_src_relative_map "")
file(RELATIVE_PATH _deb_src_rel ${CMAKE_BINARY_DIR} ${KORVU_DEB_SRC})
if(NOT _deb_src_rel MATCHES "^\\.\\./")
  set(_deb_src_relative_map -fmacro-prefix-map=${_deb_src_rel}/=)
endif()

set(_z ${KORVU_DEB_SRC}/zlib)
set(_xz ${KORVU_DEB_SRC}/xz-utils/src/liblzma)
set(_zstd ${KORVU_DEB_SRC}/libzstd/lib)
set(_lzo ${KORVU_DEB_SRC}/lzo2)
set(_lz4 ${KORVU_DEB_SRC}/lz4/lib)
set(_bz ${KORVU_DEB_SRC}/bzip2)

# liblzma reads its build options from a config.h: the decoders of .xz and
# .lzma with the x86 branch filter, every integrity check, no threads, and
# no constructor (the CRC code then uses its compile-time tables and the
# generic routines, and nothing needs to run before the first call).
set(_xz_config ${CMAKE_BINARY_DIR}/deb-src-config/xz/config.h)
file(WRITE ${_xz_config}.tmp
"#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define SIZEOF_SIZE_T 8
#define HAVE_DECODERS 1
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_X86 1
#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1
#define HAVE_CHECK_SHA256 1
#define TUKLIB_SYMBOL_PREFIX lzma_
#define MYTHREAD_ENABLED 0
")
file(COPY_FILE ${_xz_config}.tmp ${_xz_config} ONLY_IF_DIFFERENT)

set(KORVU_DECOMPRESS_LIB_SOURCES
  ${_z}/inflate.c ${_z}/inftrees.c ${_z}/inffast.c ${_z}/zutil.c
  ${_z}/adler32.c ${_z}/crc32.c
  ${_xz}/common/common.c ${_xz}/common/stream_decoder.c
  ${_xz}/common/alone_decoder.c ${_xz}/common/block_decoder.c
  ${_xz}/common/block_header_decoder.c ${_xz}/common/block_util.c
  ${_xz}/common/filter_common.c ${_xz}/common/filter_decoder.c
  ${_xz}/common/filter_flags_decoder.c ${_xz}/common/index_hash.c
  ${_xz}/common/stream_flags_common.c ${_xz}/common/stream_flags_decoder.c
  ${_xz}/common/vli_decoder.c ${_xz}/common/vli_size.c
  ${_xz}/check/check.c ${_xz}/check/crc32_fast.c ${_xz}/check/crc32_table.c
  ${_xz}/check/crc64_fast.c ${_xz}/check/crc64_table.c ${_xz}/check/sha256.c
  ${_xz}/lz/lz_decoder.c ${_xz}/lzma/lzma_decoder.c ${_xz}/lzma/lzma2_decoder.c
  ${_xz}/simple/simple_coder.c ${_xz}/simple/simple_decoder.c ${_xz}/simple/x86.c
  ${_zstd}/common/entropy_common.c ${_zstd}/common/error_private.c
  ${_zstd}/common/fse_decompress.c ${_zstd}/common/xxhash.c
  ${_zstd}/common/zstd_common.c
  ${_zstd}/decompress/huf_decompress.c ${_zstd}/decompress/zstd_ddict.c
  ${_zstd}/decompress/zstd_decompress.c ${_zstd}/decompress/zstd_decompress_block.c
  ${_lzo}/src/lzo1x_d2.c ${_lzo}/src/lzo1x_1.c
  ${_lz4}/lz4.c
  ${_bz}/decompress.c ${_bz}/bzlib.c ${_bz}/huffman.c ${_bz}/crctable.c
  ${_bz}/randtable.c)

add_library(korvu_decompress_libs OBJECT ${KORVU_DECOMPRESS_LIB_SOURCES})
# The image's code-model and register flags; no SSE at all, so that no
# header turns vector code on behind -mgeneral-regs-only. NDEBUG keeps the
# libraries' asserts (and the C library's assert handler) out.
target_compile_options(korvu_decompress_libs PRIVATE
  -std=gnu11 -O2 -g -w
  -ffreestanding -fno-builtin-malloc -fno-builtin-free
  -mno-red-zone -mgeneral-regs-only -mno-sse -mno-sse2 -mno-mmx -mno-3dnow -mno-avx
  -mcmodel=kernel -fno-pic -fno-pie -fno-stack-protector
  -mpreferred-stack-boundary=3 -fno-strict-aliasing -fno-common
  -fasynchronous-unwind-tables -fcf-protection=none
  -ffunction-sections
  ${KORVU_PREFIX_MAPS}
  -fmacro-prefix-map=${KORVU_DEB_SRC}/= -fdebug-prefix-map=${KORVU_DEB_SRC}/=
  ${_deb_src_relative_map})
target_compile_definitions(korvu_decompress_libs PRIVATE
  NDEBUG
  # zlib: no default allocator, no stdio; the caller supplies zalloc/zfree.
  Z_SOLO
  # liblzma
  HAVE_CONFIG_H LZMA_API_STATIC
  # zstd: the portable C decoders only (no assembly, no run-time BMI2
  # dispatch, no intrinsics), no legacy formats.
  ZSTD_DISABLE_ASM DYNAMIC_BMI2=0 ZSTD_NO_INTRINSICS ZSTD_LEGACY_SUPPORT=0
  XXH_NAMESPACE=ZSTD_ ZSTD_NO_TRACE ZSTD_STRIP_ERROR_STRINGS
  # bzip2: the library without its stdio layer.
  BZ_NO_STDIO)
target_include_directories(korvu_decompress_libs PRIVATE
  ${CMAKE_BINARY_DIR}/deb-src-config/xz
  ${_z}
  ${_xz}/api ${_xz}/common ${_xz}/check ${_xz}/lz ${_xz}/lzma
  ${_xz}/rangecoder ${_xz}/delta ${_xz}/simple ${KORVU_DEB_SRC}/xz-utils/src/common
  ${_zstd} ${_zstd}/common
  ${_lzo}/include ${_lzo}/src
  ${_lz4}
  ${_bz})

# The library headers the kernel's wrappers include.
set(KORVU_DECOMPRESS_KERNEL_INCLUDES ${_z} ${_xz}/api ${_zstd} ${_lzo}/include ${_lz4} ${_bz})
foreach(img kernel kernel_test kernel_bench)
  target_include_directories(${img} PRIVATE ${KORVU_DECOMPRESS_KERNEL_INCLUDES})
  target_compile_definitions(${img} PRIVATE Z_SOLO LZMA_API_STATIC BZ_NO_STDIO)
endforeach()
set_property(GLOBAL APPEND PROPERTY KORVU_IMAGE_OBJECT_LIBRARIES korvu_decompress_libs)

# The host library decodes with the system's libraries.
target_link_libraries(korvu_host PUBLIC z lzma zstd lzo2 lz4 bz2)
target_link_libraries(korvu_host_bench PUBLIC z lzma zstd lzo2 lz4 bz2)
