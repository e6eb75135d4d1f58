// The smart-card minidriver interface, version 7: the host's CARD_DATA record, the records the
// Card* functions exchange with the host, their enumerations, flags and property names.
//
// Our own declarations, shared by the minidriver and the test host; no binary compatibility with
// another host is claimed. Types come from the Windows layer.
#pragma once

#include "platform/winerror.h"
#include "platform/wintypes.h"

// Versions.
#define CARD_DATA_VERSION_FOUR 4
#define CARD_DATA_VERSION_FIVE 5
#define CARD_DATA_VERSION_SIX 6
#define CARD_DATA_VERSION_SEVEN 7
// The version tells how far the CARD_DATA function table reaches: 4 ends with
// pfnCardConstructDHAgreement, 5 adds derivation and destruction of agreements, 6 the Ex calls and
// properties, 7 the session-key calls and pfnCardCreateContainerEx.
#define CARD_DATA_CURRENT_VERSION CARD_DATA_VERSION_SEVEN
#define CARD_CAPABILITIES_CURRENT_VERSION 1
#define CARD_FREE_SPACE_INFO_CURRENT_VERSION 1
#define CARD_KEY_SIZES_CURRENT_VERSION 1
#define CARD_FILE_INFO_CURRENT_VERSION 1
#define CONTAINER_INFO_CURRENT_VERSION 1
#define PIN_CACHE_POLICY_CURRENT_VERSION 6
// Numbered apart from the records that stand at 1. A PIN_INFO embeds a PIN_CACHE_POLICY, so
// filling one means setting two dwVersion members, the outer and the inner.
#define PIN_INFO_CURRENT_VERSION 6
#define EXTENDED_PIN_INFO_CURRENT_VERSION 1

// Key specs: below 3 RSA; 2 to 5 signature keys, the others exchange keys.
#define AT_KEYEXCHANGE 1
// The one value in both ranges: it is below 3, hence RSA, and within 2 to 5, hence a signature
// key. Range tests on key specs depend on this numbering.
#define AT_SIGNATURE 2
#define AT_ECDSA_P256 3
#define AT_ECDSA_P384 4
#define AT_ECDSA_P521 5
// The exchange specs repeat the signature specs in the same curve order, three higher: P-256 is 3
// and 6, P-384 is 4 and 7, P-521 is 5 and 8.
#define AT_ECDHE_P256 6
#define AT_ECDHE_P384 7
#define AT_ECDHE_P521 8

// CardAcquireContext flags.
#define CARD_SECURE_KEY_INJECTION_NO_CARD_MODE 0x00000001u

// Container map flags (cmapfile).
#define CONTAINER_MAP_VALID_CONTAINER 0x01u
// A bit of its own beside the valid flag, so a record that is both valid and default carries 0x03;
// test bits in bFlags rather than comparing the whole byte.
#define CONTAINER_MAP_DEFAULT_CONTAINER 0x02u

// CardCreateContainer(Ex) flags.
#define CARD_CREATE_CONTAINER_KEY_GEN 0x00000001u
#define CARD_CREATE_CONTAINER_KEY_IMPORT 0x00000002u

// Authentication flags.
#define CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE 0x00000001u
#define CARD_AUTHENTICATE_PIN_PIN 0x00000002u
#define CARD_PIN_SILENT_CONTEXT 0x00000040u
#define CARD_AUTHENTICATE_GENERATE_SESSION_PIN 0x10000000u
// Has the same value as CARD_BUFFER_SIZE_ONLY. What the bit means depends on the function whose
// dwFlags carries it, so the two must not meet in one flag word.
#define CARD_AUTHENTICATE_SESSION_PIN 0x20000000u
// The change flags reuse the values 1 and 2 of the CARD_AUTHENTICATE_PIN_* flags above; a flag
// word can be read only with its function in mind.
#define PIN_CHANGE_FLAG_UNBLOCK 0x00000001u
#define PIN_CHANGE_FLAG_CHANGEPIN 0x00000002u

// PIN strength bits.
#define CARD_PIN_STRENGTH_PLAINTEXT 0x00000001u
#define CARD_PIN_STRENGTH_SESSION_PIN 0x00000002u

// Operation kinds of the "Algorithms" and "Padding Schemes" properties.
#define CARD_CIPHER_OPERATION 0x00000001u
#define CARD_ASYMMETRIC_OPERATION 0x00000002u

// Padding.
#define CARD_PADDING_INFO_PRESENT 0x40000000u
// The schemes are single bits, so a set of them fits one DWORD: PKCS1 and PSS together are 0x06.
// CARD_PADDING_INFO_PRESENT sits far above them and can be combined with any of them.
#define CARD_PADDING_NONE 0x00000001u
#define CARD_PADDING_PKCS1 0x00000002u
#define CARD_PADDING_PSS 0x00000004u
#define CARD_PADDING_OAEP 0x00000008u

// Buffer and key-handle flags.
#define CARD_BUFFER_SIZE_ONLY 0x20000000u
// Together with CARD_BUFFER_SIZE_ONLY and KDF_USE_SECRET_AS_HMAC_KEY_FLAG this shares the dwFlags
// of CARD_DERIVE_KEY. The three bits do not overlap: all set give 0x21000001.
#define CARD_RETURN_KEY_HANDLE 0x01000000u

// Cache modes of the "Cache Mode" property.
#define CP_CACHE_MODE_GLOBAL_CACHE 1
// The cache modes are plain numbers, not bits: 3 is a mode of its own and not the first two
// combined, so compare with equality.
#define CP_CACHE_MODE_SESSION_ONLY 2
#define CP_CACHE_MODE_NO_CACHE 3

// PIN ids and sets.
using PIN_ID = DWORD;
using PPIN_ID = PIN_ID*;
using PIN_SET = DWORD;
using PPIN_SET = PIN_SET*;
// PIN ids run from 0 to 7, which gives each id one bit in the low byte of a PIN_SET;
// PIN_SET_ALL_ROLES (0xFF) is exactly those eight bits.
#define MAX_PINS 8
#define ROLE_EVERYONE 0
#define ROLE_USER 1
#define ROLE_ADMIN 2
#define PIN_SET_NONE 0x00u
#define PIN_SET_ALL_ROLES 0xFFu
// Turns an id into its one-bit set: ROLE_USER (1) gives 0x02, ROLE_ADMIN (2) gives 0x04, and both
// joined with | give 0x06. The id must be below 32, the width of the set, as a larger shift is
// undefined.
#define CREATE_PIN_SET(pinId) (static_cast<PIN_SET>(1u) << (pinId))

// The fixed DWORD base keeps the member at four bytes inside PIN_INFO. It also means that the host
// can pass a number without an enumerator, so a switch over such a value needs a default.
enum SECRET_TYPE : DWORD {
  AlphaNumericPinType = 0,
  ExternalPinType = 1,
  ChallengeResponsePinType = 2,
  EmptyPinType = 3,
};

enum SECRET_PURPOSE : DWORD {
  AuthenticationPin = 0,
  DigitalSignaturePin = 1,
  EncryptionPin = 2,
  NonRepudiationPin = 3,
  AdministratorPin = 4,
  PrimaryCardPin = 5,
  UnblockOnlyPin = 6,
};

// Selects how the neighbouring dwPinCachePolicyInfo in PIN_CACHE_POLICY is to be read. The values
// are alternatives, not bits: 3 does not mean timed and none together.
enum PIN_CACHE_POLICY_TYPE : DWORD {
  PinCacheNormal = 0,
  PinCacheTimed = 1,
  PinCacheNone = 2,
  PinCacheAlwaysPrompt = 3,
};

// Zero is the invalid value, so a zeroed record names no condition by accident.
// toDirectoryAccessCondition also answers it for condition bytes other than user and
// administrator.
enum CARD_DIRECTORY_ACCESS_CONDITION : DWORD {
  InvalidDirAc = 0,
  UserCreateDeleteDirAc = 1,
  AdminCreateDeleteDirAc = 2,
};

// Says which role may do what but not which PIN stands for the user; makeFileAccessCondition
// therefore takes the PIN ids separately. The numbers are part of the interface: UnknownAc holds
// 4, so the two conditions after it stay 5 and 6.
enum CARD_FILE_ACCESS_CONDITION : DWORD {
  InvalidAc = 0,
  EveryoneReadUserWriteAc = 1,
  UserWriteExecuteAc = 2,
  EveryoneReadAdminWriteAc = 3,
  UnknownAc = 4,
  UserReadWriteAc = 5,
  AdminReadWriteAc = 6,
};

// Records.
struct CARD_CAPABILITIES {
  DWORD dwVersion;
  BOOL fCertificateCompression;
  // BOOL is a four-byte integer here, not a C++ bool, which is how the record comes to 12 bytes.
  // Test it for zero or non-zero instead of comparing it with TRUE.
  BOOL fKeyGen;
};
using PCARD_CAPABILITIES = CARD_CAPABILITIES*;

struct CARD_FREE_SPACE_INFO {
  // The container counts are a pair: the number still available cannot sensibly exceed the
  // maximum, and neither is a count of bytes as dwBytesAvailable is.
  DWORD dwVersion;
  DWORD dwBytesAvailable;
  DWORD dwKeyContainersAvailable;
  DWORD dwMaxKeyContainers;
};
using PCARD_FREE_SPACE_INFO = CARD_FREE_SPACE_INFO*;

struct CARD_KEY_SIZES {
  DWORD dwVersion;
  DWORD dwMinimumBitlen;
  DWORD dwDefaultBitlen;
  DWORD dwMaximumBitlen;
  // The step between the sizes offered from minimum to maximum, in bits: a minimum of 2048, a
  // maximum of 4096 and a step of 1024 describe 2048, 3072 and 4096.
  DWORD dwIncrementalBitlen;
};
using PCARD_KEY_SIZES = CARD_KEY_SIZES*;

// One record of "cmapfile".
struct CONTAINER_MAP_RECORD {
  // Room for 39 UTF-16 units and a terminator. A GUID in text form takes 36, or 38 with braces, so
  // it fits either way. The field is 80 bytes, not 40: lengths in bytes and in characters differ
  // by a factor of two.
  WCHAR wszGuid[40];
  BYTE bFlags;
  BYTE bReserved;
  // Sizes are 16-bit here, whereas keySpecOfKey takes a DWORD reference and may write through it.
  // Such a field cannot be passed directly; go through a local DWORD and copy the size back if it
  // is to be kept.
  WORD wSigKeySizeBits;
  WORD wKeyExchangeKeySizeBits;
};
using PCONTAINER_MAP_RECORD = CONTAINER_MAP_RECORD*;

struct CARD_FILE_INFO {
  DWORD dwVersion;
  DWORD cbFileLength;
  // Holds one of the host's enumeration values, not the card's condition byte: UserReadWriteAc is
  // 5 here, while the card record uses 2 for the user. Convert with toFileAccessCondition.
  CARD_FILE_ACCESS_CONDITION AccessCondition;
};
using PCARD_FILE_INFO = CARD_FILE_INFO*;

struct CONTAINER_INFO {
  DWORD dwVersion;
  DWORD dwReserved;
  // Each length belongs to the pointer after it, and the two pairs are independent, one for the
  // signature key and one for the exchange key. Set length and pointer together, so that a null
  // pointer never goes with a non-zero length.
  DWORD cbSigPublicKey;
  PBYTE pbSigPublicKey;
  DWORD cbKeyExPublicKey;
  PBYTE pbKeyExPublicKey;
};
using PCONTAINER_INFO = CONTAINER_INFO*;

struct PIN_CACHE_POLICY {
  DWORD dwVersion;
  // Decides whether and how dwPinCachePolicyInfo counts, so set both when changing the policy.
  PIN_CACHE_POLICY_TYPE PinCachePolicyType;
  DWORD dwPinCachePolicyInfo;
};
using PPIN_CACHE_POLICY = PIN_CACHE_POLICY*;

struct PIN_INFO {
  DWORD dwVersion;
  SECRET_TYPE PinType;
  SECRET_PURPOSE PinPurpose;
  // This and the next member are sets, not ids. Test with CREATE_PIN_SET: 0x06 grants the right to
  // PINs 1 and 2, and comparing the member with an id would give a wrong answer.
  PIN_SET dwChangePermission;
  PIN_SET dwUnblockPermission;
  // Embedded by value, so PIN_INFO contains no pointers and can be copied as one 36-byte block
  // into a property buffer.
  PIN_CACHE_POLICY PinCachePolicy;
  DWORD dwFlags;
};
using PPIN_INFO = PIN_INFO*;

// The record of the own property "PIN Information Extended Kelvane"; 0xFFFFFFFF = not given.
struct ExtendedPinInfo {
  DWORD dwVersion;
  DWORD dwCredentialType;
  DWORD uBiometricType;
  DWORD uBiometricSubType;
  // For the counters zero is a real value, for example no tries left, which is why a missing one
  // is 0xFFFFFFFF. Check for that mark before doing arithmetic or comparisons, or it passes for a
  // very large count.
  DWORD uTryMaxCounter;
  DWORD uTryLeft;
  DWORD dwUsageMaxCounter;
  DWORD dwUsageRemaining;
};
using PExtendedPinInfo = ExtendedPinInfo*;

// Records of the signing, decryption, agreement and session-key entry points; their members are
// declared with those entry points.
struct CARD_SIGNING_INFO;
using PCARD_SIGNING_INFO = CARD_SIGNING_INFO*;
struct CARD_RSA_DECRYPT_INFO;
using PCARD_RSA_DECRYPT_INFO = CARD_RSA_DECRYPT_INFO*;
// Completed in cardderivation.h together with CARD_DERIVE_KEY. That header includes this one, so
// only pointers can be used here; code that touches the members or needs sizeof must include it.
struct CARD_DH_AGREEMENT_INFO;
using PCARD_DH_AGREEMENT_INFO = CARD_DH_AGREEMENT_INFO*;
struct CARD_DERIVE_KEY;
using PCARD_DERIVE_KEY = CARD_DERIVE_KEY*;
struct CARD_ENCRYPTED_DATA;
using PCARD_ENCRYPTED_DATA = CARD_ENCRYPTED_DATA*;
using CARD_KEY_HANDLE = ULONG_PTR;
using PCARD_KEY_HANDLE = CARD_KEY_HANDLE*;

// Declared ahead because of a cycle: the function types below take a PCARD_DATA, and CARD_DATA
// itself is made of members of those types.
struct CARD_DATA;
using PCARD_DATA = CARD_DATA*;

// Host callbacks.
using PFN_CSP_ALLOC = LPVOID (*)(SIZE_T cBytes);
using PFN_CSP_REALLOC = LPVOID (*)(LPVOID pvMem, SIZE_T cBytes);
using PFN_CSP_FREE = void (*)(LPVOID pvMem);
// The host's data cache and its DH agreement look-up: held for the host, never called here.
using PFN_CSP_CACHE_ADD_FILE = LPVOID;
using PFN_CSP_CACHE_LOOKUP_FILE = LPVOID;
using PFN_CSP_CACHE_DELETE_FILE = LPVOID;
using PFN_CSP_GET_DH_AGREEMENT = LPVOID;
using PFN_CSP_PAD_DATA = DWORD (*)(PCARD_SIGNING_INFO pSigningInfo, DWORD cbMaxWidth, DWORD* pcbPaddedBuffer,
                                   PBYTE* ppbPaddedBuffer);
using PFN_CSP_UNPAD_DATA = DWORD (*)(PCARD_RSA_DECRYPT_INFO pRSADecryptInfo, DWORD* pcbUnpaddedData,
                                     PBYTE* ppbUnpaddedData);

// The Card* functions.
using PFN_CARD_ACQUIRE_CONTEXT = DWORD (*)(PCARD_DATA pCardData, DWORD dwFlags);
using PFN_CARD_DELETE_CONTEXT = DWORD (*)(PCARD_DATA pCardData);
using PFN_CARD_QUERY_CAPABILITIES = DWORD (*)(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
using PFN_CARD_DELETE_CONTAINER = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
using PFN_CARD_CREATE_CONTAINER = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                            DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData);
using PFN_CARD_GET_CONTAINER_INFO = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                              PCONTAINER_INFO pContainerInfo);
using PFN_CARD_AUTHENTICATE_PIN = DWORD (*)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                            PDWORD pcAttemptsRemaining);
using PFN_CARD_GET_CHALLENGE = DWORD (*)(PCARD_DATA pCardData, PBYTE* ppbChallengeData,
                                         PDWORD pcbChallengeData);
using PFN_CARD_AUTHENTICATE_CHALLENGE = DWORD (*)(PCARD_DATA pCardData, PBYTE pbResponseData,
                                                  DWORD cbResponseData, PDWORD pcAttemptsRemaining);
using PFN_CARD_UNBLOCK_PIN = DWORD (*)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                                       DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                                       DWORD cRetryCount, DWORD dwFlags);
using PFN_CARD_CHANGE_AUTHENTICATOR = DWORD (*)(PCARD_DATA pCardData, LPWSTR pwszUserId,
                                                PBYTE pbCurrentAuthenticator, DWORD cbCurrentAuthenticator,
                                                PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                                DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining);
using PFN_CARD_DEAUTHENTICATE = DWORD (*)(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags);
using PFN_CARD_CREATE_DIRECTORY = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                            CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
using PFN_CARD_DELETE_DIRECTORY = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName);
using PFN_CARD_CREATE_FILE = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                       DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
using PFN_CARD_READ_FILE = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                     DWORD dwFlags, PBYTE* ppbData, PDWORD pcbData);
using PFN_CARD_WRITE_FILE = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                      DWORD dwFlags, PBYTE pbData, DWORD cbData);
using PFN_CARD_DELETE_FILE = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                       DWORD dwFlags);
using PFN_CARD_ENUM_FILES = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                                      LPDWORD pdwcbFileName, DWORD dwFlags);
using PFN_CARD_GET_FILE_INFO = DWORD (*)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                         PCARD_FILE_INFO pCardFileInfo);
using PFN_CARD_QUERY_FREE_SPACE = DWORD (*)(PCARD_DATA pCardData, DWORD dwFlags,
                                            PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);
using PFN_CARD_QUERY_KEY_SIZES = DWORD (*)(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags,
                                           PCARD_KEY_SIZES pKeySizes);
using PFN_CARD_SIGN_DATA = DWORD (*)(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
using PFN_CARD_RSA_DECRYPT = DWORD (*)(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
using PFN_CARD_CONSTRUCT_DH_AGREEMENT = DWORD (*)(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo);
using PFN_CARD_DERIVE_KEY = DWORD (*)(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo);
using PFN_CARD_DESTROY_DH_AGREEMENT = DWORD (*)(PCARD_DATA pCardData, BYTE bSecretAgreementIndex,
                                                DWORD dwFlags);
using PFN_CARD_GET_CHALLENGE_EX = DWORD (*)(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                            PDWORD pcbChallengeData, DWORD dwFlags);
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                           DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                           PDWORD pcAttemptsRemaining);
using PFN_CARD_CHANGE_AUTHENTICATOR_EX = DWORD (*)(PCARD_DATA pCardData, DWORD dwFlags,
                                                   PIN_ID dwAuthenticatingPinId, PBYTE pbAuthenticatingPinData,
                                                   DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                                   PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                                   PDWORD pcAttemptsRemaining);
using PFN_CARD_DEAUTHENTICATE_EX = DWORD (*)(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
using PFN_CARD_GET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex,
                                                  LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                                  PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex,
                                                  LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                                                  DWORD dwFlags);
using PFN_CARD_GET_PROPERTY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                        PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_PROPERTY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData,
                                        DWORD cbDataLen, DWORD dwFlags);
using PFN_MD_IMPORT_SESSION_KEY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                            PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput);
using PFN_MD_ENCRYPT_DATA = DWORD (*)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                      PBYTE pbInput, DWORD cbInput, DWORD dwFlags,
                                      PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData);
using PFN_CARD_IMPORT_SESSION_KEY = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                              LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey,
                                              PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
using PFN_CARD_GET_SHARED_KEY_HANDLE = DWORD (*)(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput,
                                                 PBYTE* ppbOutput, PDWORD pcbOutput, PCARD_KEY_HANDLE phKey);
using PFN_CARD_GET_ALGORITHM_PROPERTY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR pwszAlgId,
                                                  LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                                                  PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_GET_KEY_PROPERTY = DWORD (*)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                            PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_KEY_PROPERTY = DWORD (*)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                            PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
using PFN_CARD_DESTROY_KEY = DWORD (*)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey);
using PFN_CARD_PROCESS_ENCRYPTED_DATA = DWORD (*)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey,
                                                  LPCWSTR pwszSecureFunction, PCARD_ENCRYPTED_DATA pEncryptedData,
                                                  DWORD cEncryptedData, PBYTE pbOutput, DWORD cbOutput,
                                                  PDWORD pdwOutputLen, DWORD dwFlags);
using PFN_CARD_CREATE_CONTAINER_EX = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                               DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);

// The host's record for one card: what the host hands in, then the function table the minidriver
// fills. Members of later versions come last.
struct CARD_DATA {
  // Read this before using any member of a later version. A host's record of version 6 ends before
  // pfnCspUnpadData, so reading or filling the members from there on would run past its end.
  DWORD dwVersion;
  PBYTE pbAtr;
  // Length of pbAtr in bytes. An ATR is binary and may contain zero bytes, so the length, not a
  // terminator, marks its end.
  DWORD cbAtr;
  LPWSTR pwszCardName;

  // Blocks handed to the host through output pointers, such as pbDerivedKey of CARD_DERIVE_KEY,
  // come from this callback because the host releases them with its own allocator. Memory from new
  // or malloc must not be returned in their place.
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;

  // The cache slots are plain pointers, as wide as a function pointer on LP64, so the members
  // after them keep their offsets while a call through one does not compile without a cast.
  PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
  PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
  PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
  PVOID pvCacheContext;

  // Its counterpart pfnCspUnpadData stands much further down, among the version 7 members, so a
  // host that offers padding does not necessarily offer unpadding.
  PFN_CSP_PAD_DATA pfnCspPadData;

  SCARDCONTEXT hSCardCtx;
  // Both handles are handed in by the host, which opened them; closing them is left to the host
  // too.
  SCARDHANDLE hScard;

  // The slot for the minidriver's own pointer, through which later calls with the same record can
  // find their state again. The host passes it along without knowing its type.
  PVOID pvVendorSpecific;

  // The table starts with deletion: PFN_CARD_ACQUIRE_CONTEXT has no member, because acquiring the
  // context is the call that fills the table and the host must reach it by other means.
  PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
  PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
  PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
  PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
  PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
  PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
  PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
  PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
  PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
  PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
  PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
  PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
  PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
  // The two unused slots hold positions. Removing them would move pfnCardCreateFile and everything
  // after it by 16 bytes on LP64, and a host built with the old layout would call the wrong
  // functions.
  LPVOID pvUnused3;
  LPVOID pvUnused4;
  PFN_CARD_CREATE_FILE pfnCardCreateFile;
  PFN_CARD_READ_FILE pfnCardReadFile;
  PFN_CARD_WRITE_FILE pfnCardWriteFile;
  PFN_CARD_DELETE_FILE pfnCardDeleteFile;
  PFN_CARD_ENUM_FILES pfnCardEnumFiles;
  PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
  PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
  PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
  PFN_CARD_SIGN_DATA pfnCardSignData;
  PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
  // The last member of version 4. The functions that use and release an agreement follow only in
  // version 5, so check the version before relying on the whole sequence of construct, derive and
  // destroy.
  PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;

  // Version 5.
  PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
  // Takes the bSecretAgreementIndex that pfnCardConstructDHAgreement returned in its record, the
  // same index that CARD_DERIVE_KEY carries, so it comes last in the sequence.
  PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
  // A host callback in the middle of the card functions: the host supplies it, so code that fills
  // the table must not count it among its own entries.
  PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;

  // Version 6.
  PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
  // The Ex calls name a PIN by its PIN_ID, where the older ones take a user name string. This one
  // can also return a session PIN through ppbSessionPin, which the older call has no parameter
  // for.
  PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
  PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
  // Takes a PIN_SET although the parameter is called PinId, so one call can cover several PINs.
  // Pass CREATE_PIN_SET(2), which is 0x04, to drop PIN 2; a bare 2 would select PIN 1.
  PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
  PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
  PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
  // One entry serves all card properties: the name selects the type of what pbData holds, cbData
  // gives the room there and pdwDataLen receives a length. Container properties use the separate
  // pair above, which takes a container index as well.
  PFN_CARD_GET_PROPERTY pfnCardGetProperty;
  PFN_CARD_SET_PROPERTY pfnCardSetProperty;

  // Version 7.
  PFN_CSP_UNPAD_DATA pfnCspUnpadData;
  PFN_MD_IMPORT_SESSION_KEY pfnMDImportSessionKey;
  PFN_MD_ENCRYPT_DATA pfnMDEncryptData;
  // Unlike pfnMDImportSessionKey, this takes a container index and padding information, so the key
  // blob can be tied to a key held in a container. Both hand back a CARD_KEY_HANDLE through phKey.
  PFN_CARD_IMPORT_SESSION_KEY pfnCardImportSessionKey;
  PFN_CARD_GET_SHARED_KEY_HANDLE pfnCardGetSharedKeyHandle;
  PFN_CARD_GET_ALGORITHM_PROPERTY pfnCardGetAlgorithmProperty;
  PFN_CARD_GET_KEY_PROPERTY pfnCardGetKeyProperty;
  PFN_CARD_SET_KEY_PROPERTY pfnCardSetKeyProperty;
  // Ends the life of a CARD_KEY_HANDLE obtained from the import or shared-key calls; the property,
  // encryption and processing calls need it before that point.
  PFN_CARD_DESTROY_KEY pfnCardDestroyKey;
  PFN_CARD_PROCESS_ENCRYPTED_DATA pfnCardProcessEncryptedData;
  // Like pfnCardCreateContainer with a PIN_ID added at the end. As members are found by position,
  // anything new belongs after this one and under a higher version.
  PFN_CARD_CREATE_CONTAINER_EX pfnCardCreateContainerEx;
};

// Card properties (wide names, compared exactly).
inline constexpr WCHAR CP_CARD_GUID[] = u"Card Identifier";
inline constexpr WCHAR CP_CARD_SERIAL_NO[] = u"Card Serial Number";
inline constexpr WCHAR CP_CARD_KEYSIZES[] = u"Key Sizes";
inline constexpr WCHAR CP_CARD_READ_ONLY[] = u"Read Only Mode";
inline constexpr WCHAR CP_CARD_CACHE_MODE[] = u"Cache Mode";
inline constexpr WCHAR CP_CARD_LIST_PINS[] = u"PIN List";
inline constexpr WCHAR CP_CARD_PIN_INFO[] = u"PIN Information";
inline constexpr WCHAR CP_CARD_AUTHENTICATED_STATE[] = u"Authenticated State";
inline constexpr WCHAR CP_CARD_PIN_STRENGTH_VERIFY[] = u"PIN Strength Verify";
inline constexpr WCHAR CP_CARD_PIN_STRENGTH_CHANGE[] = u"PIN Strength Change";
inline constexpr WCHAR CP_CARD_PIN_STRENGTH_UNBLOCK[] = u"PIN Strength Unblock";
inline constexpr WCHAR CP_CARD_FREE_SPACE[] = u"Free Space";
inline constexpr WCHAR CP_CARD_CAPABILITIES[] = u"Capabilities";
// Names are compared exactly, so the small x, the capitals and the single spaces count. Compare
// the contents, not the pointers, since the host passes a string of its own.
inline constexpr WCHAR CP_SUPPORTS_WIN_X509_ENROLLMENT[] = u"Supports Windows x.509 Enrollment";
inline constexpr WCHAR CP_KEY_IMPORT_SUPPORT[] = u"Key Import Support";
inline constexpr WCHAR CP_ENUM_ALGORITHMS[] = u"Algorithms";
inline constexpr WCHAR CP_PADDING_SCHEMES[] = u"Padding Schemes";
inline constexpr WCHAR CP_CHAINING_MODES[] = u"Chaining Modes";
inline constexpr WCHAR CP_PARENT_WINDOW[] = u"Parent Window";
inline constexpr WCHAR CP_PIN_CONTEXT_STRING[] = u"PIN Context String";
// The minidriver's own card properties.
inline constexpr WCHAR CP_KELVANE_PIN_INFO_EXTENDED[] = u"PIN Information Extended Kelvane";
// The minidriver's own names end in a word of their own, which keeps them from colliding with the
// host's property names under the exact comparison.
inline constexpr WCHAR CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO[] = u"PIN Authenticated State SSO Kelvane";

// Container properties.
inline constexpr WCHAR CCP_CONTAINER_INFO[] = u"Container Info";
inline constexpr WCHAR CCP_PIN_IDENTIFIER[] = u"PIN Identifier";
inline constexpr WCHAR CCP_ASSOCIATED_ECDH_KEY[] = u"Associated ECDH Key";
// The minidriver's own container property.
inline constexpr WCHAR CCP_KELVANE_PIN_IDENTIFIER_ALT[] = u"PIN Identifier Alt Kelvane";

// Record sizes of this layer (LP64).
static_assert(sizeof(WCHAR) == 2);
// Six four-byte members make 24 bytes and the embedded PIN_CACHE_POLICY adds 12. The checks stop
// the build when a type of the Windows layer changes width or a member is added.
static_assert(sizeof(PIN_INFO) == 36);
static_assert(sizeof(CARD_KEY_SIZES) == 20);
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16);
static_assert(sizeof(CARD_CAPABILITIES) == 12);
static_assert(sizeof(CARD_FILE_INFO) == 12);
static_assert(sizeof(ExtendedPinInfo) == 32);
// Includes padding: each four-byte length is followed by four unused bytes, so that its pointer
// starts on a multiple of eight, at offsets 16 and 32.
static_assert(sizeof(CONTAINER_INFO) == 40);
// 80 bytes of name, two single bytes and two WORDs, without padding because no member needs more
// than two-byte alignment. Records thus lie back to back: record n starts at n * 86, and a file of
// 258 bytes holds three.
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86);
// The cast makes the comparison unsigned whatever type the constant has, as an error code with the
// top bit set would be negative in a signed 32-bit type.
static_assert(static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE) == 0x80100022u);
