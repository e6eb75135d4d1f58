// The records of the signing and RSA decryption entry points, their padding records and the
// hash algorithm identifiers they carry; shared by the minidriver and the test host.
#pragma once

#include "minidriver/entry/context/cardmod.h"

using ALG_ID = DWORD;

// Hash algorithm identifiers of aiHashAlg (the same text as other declarations of these names).
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu

// Signing flags.
#define CRYPT_NOHASHOID 0x00000001u

#define CARD_SIGNING_INFO_BASIC_VERSION 1
#define CARD_SIGNING_INFO_CURRENT_VERSION 2
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE 1
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO 2

struct CARD_SIGNING_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  DWORD dwSigningFlags;
  ALG_ID aiHashAlg;
  PBYTE pbData;
  DWORD cbData;
  PBYTE pbSignedData;
  DWORD cbSignedData;
  // Version 2: a version-1 record ends before these.
  LPVOID pPaddingInfo;
  DWORD dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  PBYTE pbData;
  DWORD cbData;
  // Version 2: a version-1 record ends before these.
  LPVOID pPaddingInfo;
  DWORD dwPaddingType;
};

// The padding records pPaddingInfo points to; pszAlgId names the hash ("SHA256", ...).
struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};

struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  ULONG cbSalt;
};

struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  PBYTE pbLabel;
  ULONG cbLabel;
};

static_assert(sizeof(CARD_SIGNING_INFO) == 72);
static_assert(sizeof(CARD_RSA_DECRYPT_INFO) == 48);
static_assert(sizeof(BCRYPT_PSS_PADDING_INFO) == 16);
static_assert(sizeof(BCRYPT_OAEP_PADDING_INFO) == 24);
