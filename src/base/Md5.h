#ifndef SKYRELAY_BASE_MD5_H
#define SKYRELAY_BASE_MD5_H

#include <cstdint>

// The connector's MD5 variant: the classic MD5 routines computed with every word widened to 64 bits.
// Its digests differ from standard MD5; the cloud print service and the e-mail print service keep
// values made with it, so it must stay exactly as it is. Use base::Utility::Md5Generate.
extern "C" {

struct MD5Context {
  std::uint64_t buf[4];
  std::uint64_t bits[2];
  std::uint64_t in[16];  // the block area, used as 128 bytes
};

// The caller clears the whole context to zero before MD5Init.
void MD5Init(struct MD5Context* context);
void MD5Update(struct MD5Context* context, const unsigned char* data, std::uint32_t len);
void MD5Final(unsigned char digest[16], struct MD5Context* context);
void MD5Transform(std::uint64_t buf[4], const std::uint64_t in[16]);
}

#endif  // SKYRELAY_BASE_MD5_H
