/* The decoders of zstd's legacy frame formats (v0.5 to v0.7), as failing
 * stubs for the static link of the disk-archive program. libzstd's
 * streaming decoder refers to them, which takes about 90 KiB of legacy code
 * into every disk archive; the archives this project writes never hold
 * such frames, and the reader refuses them as damage. With these defined
 * here, the linker takes none of the library's legacy objects.
 *
 * Should the library refer to a legacy symbol missing here, the linker
 * takes that legacy object after all, and its definitions of the symbols
 * below collide with these: the link fails with "multiple definition"
 * instead of growing. The names and types follow the library's private
 * zstd_v05.h, zstd_v06.h and zstd_v07.h; contexts stay opaque. */
#include <stddef.h>

#include "zstd.h"
#include "zstd_errors.h"

/* zstd's error convention: an error is the negated code as a size_t. */
static size_t Refused(void) { return (size_t) - (ptrdiff_t)ZSTD_error_prefix_unknown; }

/* Declared first so that -Wmissing-declarations holds. */
#define LEGACY_DECODER(v)                                                                              \
  void* ZSTD##v##_createDCtx(void);                                                                    \
  size_t ZSTD##v##_freeDCtx(void* dctx);                                                               \
  size_t ZSTD##v##_decompress_usingDict(void* dctx, void* dst, size_t dstCapacity, const void* src,    \
                                        size_t srcSize, const void* dict, size_t dictSize);            \
  void ZSTD##v##_findFrameSizeInfoLegacy(const void* src, size_t srcSize, size_t* cSize,               \
                                         unsigned long long* dBound);                                  \
  size_t ZSTD##v##_getFrameParams(void* params, const void* src, size_t srcSize);                      \
  void* ZBUFF##v##_createDCtx(void);                                                                   \
  size_t ZBUFF##v##_freeDCtx(void* dctx);                                                              \
  size_t ZBUFF##v##_decompressInitDictionary(void* dctx, const void* dict, size_t dictSize);           \
  size_t ZBUFF##v##_decompressContinue(void* dctx, void* dst, size_t* dstCapacityPtr, const void* src, \
                                       size_t* srcSizePtr);                                            \
                                                                                                       \
  void* ZSTD##v##_createDCtx(void) { return NULL; }                                                    \
  size_t ZSTD##v##_freeDCtx(void* dctx) {                                                              \
    (void)dctx;                                                                                        \
    return 0;                                                                                          \
  }                                                                                                    \
  size_t ZSTD##v##_decompress_usingDict(void* dctx, void* dst, size_t dstCapacity, const void* src,    \
                                        size_t srcSize, const void* dict, size_t dictSize) {           \
    (void)dctx, (void)dst, (void)dstCapacity, (void)src, (void)srcSize, (void)dict, (void)dictSize;    \
    return Refused();                                                                                  \
  }                                                                                                    \
  void ZSTD##v##_findFrameSizeInfoLegacy(const void* src, size_t srcSize, size_t* cSize,               \
                                         unsigned long long* dBound) {                                 \
    (void)src, (void)srcSize;                                                                          \
    *cSize = Refused();                                                                                \
    *dBound = ZSTD_CONTENTSIZE_ERROR;                                                                  \
  }                                                                                                    \
  size_t ZSTD##v##_getFrameParams(void* params, const void* src, size_t srcSize) {                     \
    (void)params, (void)src, (void)srcSize;                                                            \
    return Refused();                                                                                  \
  }                                                                                                    \
  void* ZBUFF##v##_createDCtx(void) { return NULL; }                                                   \
  size_t ZBUFF##v##_freeDCtx(void* dctx) {                                                             \
    (void)dctx;                                                                                        \
    return 0;                                                                                          \
  }                                                                                                    \
  size_t ZBUFF##v##_decompressInitDictionary(void* dctx, const void* dict, size_t dictSize) {          \
    (void)dctx, (void)dict, (void)dictSize;                                                            \
    return Refused();                                                                                  \
  }                                                                                                    \
  size_t ZBUFF##v##_decompressContinue(void* dctx, void* dst, size_t* dstCapacityPtr, const void* src, \
                                       size_t* srcSizePtr) {                                           \
    (void)dctx, (void)dst, (void)src;                                                                  \
    *dstCapacityPtr = 0;                                                                               \
    *srcSizePtr = 0;                                                                                   \
    return Refused();                                                                                  \
  }

LEGACY_DECODER(v05)
LEGACY_DECODER(v06)
LEGACY_DECODER(v07)
