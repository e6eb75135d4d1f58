// The Card* functions of the CARD_DATA table, with the signatures of the minidriver interface,
// version 7, and how the frame treats each of them.
#pragma once

#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/entryframe.h"
#include "platform/export.h"

namespace kelvane::minidriver {

//                                               name                       module lock   card   reset
inline constexpr EntryPointSpec kCardAcquireContext{u"CardAcquireContext", true, false, false, false, false};
// The values are positional, in the order of the columns above, and four bools in a row let a
// swapped pair compile unnoticed. With reset false, finish leaves the challenge state alone, which
// suits a call whose context is gone by then.
inline constexpr EntryPointSpec kCardDeleteContext{u"CardDeleteContext", false, false, false, false};
// With module false, run calls the body even while g_moduleHandle is null; the challenge state is
// still cleared, since finish runs whether or not the checks passed.
inline constexpr EntryPointSpec kCardQueryCapabilities{u"CardQueryCapabilities", false, false, false, true};
// The usual row: while the module handle is null, run answers SCARD_E_INVALID_PARAMETER without
// calling the body. EntryFrame keeps a reference to the row and not a copy, so a row has to
// outlive its frame, as these namespace constants do.
inline constexpr EntryPointSpec kCardDeleteContainer{u"CardDeleteContainer", true, true, true, true};
inline constexpr EntryPointSpec kCardCreateContainer{u"CardCreateContainer", true, true, true, true};
inline constexpr EntryPointSpec kCardCreateContainerEx{u"CardCreateContainerEx", true, true, true, true};
inline constexpr EntryPointSpec kCardGetContainerInfo{u"CardGetContainerInfo", true, true, true, true};
// reset true also concerns calls that have nothing to do with challenges: one of them between
// CardGetChallenge and CardAuthenticateChallenge sets the context state to 0, so the pending
// challenge is lost.
inline constexpr EntryPointSpec kCardAuthenticatePin{u"CardAuthenticatePin", true, true, true, true};
inline constexpr EntryPointSpec kCardAuthenticateEx{u"CardAuthenticateEx", true, true, true, true};
inline constexpr EntryPointSpec kCardDeauthenticate{u"CardDeauthenticate", true, true, true, true};
inline constexpr EntryPointSpec kCardDeauthenticateEx{u"CardDeauthenticateEx", true, true, true, true};
inline constexpr EntryPointSpec kCardUnblockPin{u"CardUnblockPin", true, true, true, true};
inline constexpr EntryPointSpec kCardChangeAuthenticator{u"CardChangeAuthenticator", true, true, true, true};
inline constexpr EntryPointSpec kCardChangeAuthenticatorEx{u"CardChangeAuthenticatorEx", true, true, true, true};
// The challenge entry points set the challenge state themselves instead of clearing it.
inline constexpr EntryPointSpec kCardGetChallenge{u"CardGetChallenge", true, true, true, false};
// reset has to stay false here; with true, finish would set the state back to 0 right after the
// body had set it, and the challenge would be gone before the host could answer it.
inline constexpr EntryPointSpec kCardGetChallengeEx{u"CardGetChallengeEx", true, true, true, false};
// finish clears the state without looking at the result, so a refused response uses up the
// challenge just as an accepted one does.
inline constexpr EntryPointSpec kCardAuthenticateChallenge{u"CardAuthenticateChallenge", true, true, true, true};
inline constexpr EntryPointSpec kCardCreateDirectory{u"CardCreateDirectory", true, true, true, true};
inline constexpr EntryPointSpec kCardDeleteDirectory{u"CardDeleteDirectory", true, true, true, true};
inline constexpr EntryPointSpec kCardCreateFile{u"CardCreateFile", true, true, true, true};
inline constexpr EntryPointSpec kCardReadFile{u"CardReadFile", true, true, true, true};
inline constexpr EntryPointSpec kCardWriteFile{u"CardWriteFile", true, true, true, true};
inline constexpr EntryPointSpec kCardDeleteFile{u"CardDeleteFile", true, true, true, true};
// The names come from the context's table alone, so the body takes the context lock but does not
// ask for the card object, and neither beginCall nor endCall runs.
inline constexpr EntryPointSpec kCardEnumFiles{u"CardEnumFiles", true, true, false, true};
// Needs the card object because a file whose content the table does not hold yet is read from the
// card to learn its length.
inline constexpr EntryPointSpec kCardGetFileInfo{u"CardGetFileInfo", true, true, true, true};
// Goes on without a module handle, as CardQueryCapabilities does; a null pCardData is still
// refused.
inline constexpr EntryPointSpec kCardQueryFreeSpace{u"CardQueryFreeSpace", false, true, true, true};
inline constexpr EntryPointSpec kCardQueryKeySizes{u"CardQueryKeySizes", false, true, true, true};
inline constexpr EntryPointSpec kCardSignData{u"CardSignData", true, true, true, true};
inline constexpr EntryPointSpec kCardRSADecrypt{u"CardRSADecrypt", true, true, true, true};
inline constexpr EntryPointSpec kCardConstructDHAgreement{u"CardConstructDHAgreement", true, true, true, true};
inline constexpr EntryPointSpec kCardDeriveKey{u"CardDeriveKey", true, true, false, true};
inline constexpr EntryPointSpec kCardDestroyDHAgreement{u"CardDestroyDHAgreement", true, true, false, true};
// The four property functions also run while the module handle is null, and each clears the
// challenge state, so even reading a property between a challenge and its response drops it.
inline constexpr EntryPointSpec kCardGetContainerProperty{u"CardGetContainerProperty", false, true, true, true};
inline constexpr EntryPointSpec kCardSetContainerProperty{u"CardSetContainerProperty", false, true, true, true};
inline constexpr EntryPointSpec kCardGetProperty{u"CardGetProperty", false, true, true, true};
inline constexpr EntryPointSpec kCardSetProperty{u"CardSetProperty", false, true, true, true};
// The key-handle functions: the frame alone.
inline constexpr EntryPointSpec kMDImportSessionKey{u"MDImportSessionKey", false, false, false, false};
// Four times false still leaves the mutex, the null check of pCardData, the trace and the
// translation of exceptions; the challenge state survives the call.
inline constexpr EntryPointSpec kMDEncryptData{u"MDEncryptData", false, false, false, false};
inline constexpr EntryPointSpec kCardImportSessionKey{u"CardImportSessionKey", false, false, false, false};
inline constexpr EntryPointSpec kCardGetSharedKeyHandle{u"CardGetSharedKeyHandle", false, false, false, false};
inline constexpr EntryPointSpec kCardGetAlgorithmProperty{u"CardGetAlgorithmProperty", false, false, false, false};
inline constexpr EntryPointSpec kCardGetKeyProperty{u"CardGetKeyProperty", false, false, false, false};
inline constexpr EntryPointSpec kCardSetKeyProperty{u"CardSetKeyProperty", false, false, false, false};
inline constexpr EntryPointSpec kCardDestroyKey{u"CardDestroyKey", false, false, false, false};
// Only the CardAcquireContext row sets dumpContext; the others take its default of true, so their
// trace dumps the context when the log level is not 0, both handles are set and pvVendorSpecific
// is not null.
inline constexpr EntryPointSpec kCardProcessEncryptedData{u"CardProcessEncryptedData", false, false, false, false};

}  // namespace kelvane::minidriver

// The library's one export: checks the record and the card's ATR, makes the context with its card
// object and fills the table. dwFlags: 0, or CARD_SECURE_KEY_INJECTION_NO_CARD_MODE.
MD_EXPORT DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags);

// The table's functions.
DWORD CardDeleteContext(PCARD_DATA pCardData);
DWORD CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
DWORD CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec, DWORD dwKeySize,
                          PBYTE pbKeyData);
DWORD CardCreateContainerEx(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                            DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);
DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, PCONTAINER_INFO pContainerInfo);
DWORD CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                          PDWORD pcAttemptsRemaining);
DWORD CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                         PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining);
DWORD CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags);
// PinId is a PIN_SET here, a mask with one bit per PIN, and not the PIN_ID number
// CardAuthenticateEx takes: PIN 2 is passed as 1 << 2 = 4.
DWORD CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
DWORD CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData, DWORD cbAuthenticationData,
                     PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount, DWORD dwFlags);
DWORD CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                              DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining);
DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                PDWORD pcAttemptsRemaining);
DWORD CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData);
DWORD CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                         DWORD dwFlags);
DWORD CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                PDWORD pcAttemptsRemaining);
// A name already used by a directory or by a file of the root is answered with ERROR_FILE_EXISTS.
DWORD CardCreateDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                          CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
// A directory that still has files is refused with ERROR_DIR_NOT_EMPTY; its files are not deleted
// along with it.
DWORD CardDeleteDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName);
// A NULL pszDirectoryName means the root. cbInitialCreationSize may not pass the largest file
// size, which is 65535 without the capability object.
DWORD CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD cbInitialCreationSize,
                     CARD_FILE_ACCESS_CONDITION AccessCondition);
// On success the buffer in *ppbData comes from the record's pfnCspAlloc and belongs to the caller;
// an empty file answers 0 with a null pointer and a size of 0.
DWORD CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE* ppbData,
                   PDWORD pcbData);
// pbData may not be null even when cbData is 0. The file has to exist, since a write does not
// create it.
DWORD CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE pbData,
                    DWORD cbData);
DWORD CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags);
// *pmszFileNames is a multi-string the caller owns, each name ended by a null and the list by one
// more; *pdwcbFileName counts them all in bytes.
DWORD CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, LPDWORD pdwcbFileName,
                    DWORD dwFlags);
// dwVersion is read before anything is filled, so the caller has to set it; too high a value is
// lowered to the supported one with ERROR_REVISION_MISMATCH.
DWORD CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, PCARD_FILE_INFO pCardFileInfo);
DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);
DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes);
DWORD CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
DWORD CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
DWORD CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo);
DWORD CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo);
DWORD CardDestroyDHAgreement(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags);
DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
DWORD CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbDataLen, DWORD dwFlags);
DWORD CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                      DWORD dwFlags);
DWORD CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags);
DWORD MDImportSessionKey(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey,
                         PBYTE pbInput, DWORD cbInput);
DWORD MDEncryptData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                    DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData);
DWORD CardImportSessionKey(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo, LPCWSTR pwszBlobType,
                           LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
DWORD CardGetSharedKeyHandle(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput, PDWORD pcbOutput,
                             PCARD_KEY_HANDLE phKey);
DWORD CardGetAlgorithmProperty(PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData,
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
DWORD CardGetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                         PDWORD pdwDataLen, DWORD dwFlags);
DWORD CardSetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,
                         DWORD cbInput, DWORD dwFlags);
DWORD CardDestroyKey(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey);
DWORD CardProcessEncryptedData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                               PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                               DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags);
