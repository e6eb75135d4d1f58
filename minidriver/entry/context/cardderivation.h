// The records of the key-agreement entry points and the key-derivation parameter list they take;
// shared by the minidriver and the test host.
#pragma once

#include "minidriver/entry/context/cardmod.h"

#define CARD_DH_AGREEMENT_INFO_VERSION 2
#define CARD_DERIVE_KEY_VERSION 1
#define CARD_DERIVE_KEY_VERSION_TWO 2

// dwFlags of CARD_DERIVE_KEY (with CARD_RETURN_KEY_HANDLE and CARD_BUFFER_SIZE_ONLY).
#define KDF_USE_SECRET_AS_HMAC_KEY_FLAG 0x00000001u

// The parameter list: a descriptor of typed byte buffers.
#define NCRYPTBUFFER_VERSION 0
#define KDF_HASH_ALGORITHM 0x0u
#define KDF_SECRET_PREPEND 0x1u
#define KDF_SECRET_APPEND 0x2u
#define KDF_HMAC_KEY 0x3u
#define KDF_TLS_PRF_LABEL 0x4u
#define KDF_TLS_PRF_SEED 0x5u
#define KDF_SECRET_HANDLE 0x6u
#define KDF_TLS_PRF_PROTOCOL 0x7u
#define KDF_ALGORITHMID 0x8u
#define KDF_PARTYUINFO 0x9u
#define KDF_PARTYVINFO 0xAu
#define KDF_SUPPPUBINFO 0xBu
#define KDF_SUPPPRIVINFO 0xCu

struct NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  PVOID pvBuffer;
};
using PNCryptBuffer = NCryptBuffer*;

struct NCryptBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  PNCryptBuffer pBuffers;
};
using PNCryptBufferDesc = NCryptBufferDesc*;

struct CARD_DH_AGREEMENT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwFlags;
  DWORD dwPublicKey;
  PBYTE pbPublicKey;  // BCRYPT_ECCKEY_BLOB: 8-byte header, then X and Y
  PBYTE pbReserved;
  DWORD cbReserved;
  BYTE bSecretAgreementIndex;  // out
};

struct CARD_DERIVE_KEY {
  DWORD dwVersion;
  DWORD dwFlags;
  LPWSTR pwszKDF;
  BYTE bSecretAgreementIndex;
  PVOID pParameterList;  // NCryptBufferDesc or NULL
  PBYTE pbDerivedKey;    // out, from pfnCspAlloc
  DWORD cbDerivedKey;    // out
  // Version 2: a version-1 record ends before these.
  LPWSTR pwszAlgId;
  DWORD dwKeyLen;  // bits of key the caller needs; 0 when it leaves that to the KDF
  CARD_KEY_HANDLE hKey;
};

// Record sizes of this layer (LP64).
static_assert(sizeof(NCryptBuffer) == 16);
static_assert(sizeof(NCryptBufferDesc) == 16);
static_assert(sizeof(CARD_DH_AGREEMENT_INFO) == 40);
static_assert(sizeof(CARD_DERIVE_KEY) == 72);
