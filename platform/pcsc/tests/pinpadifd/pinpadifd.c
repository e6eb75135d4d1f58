/* A reader driver for pcscd in tests: one slot with a card that is always present, and a PIN pad
 * that offers FEATURE_VERIFY_PIN_DIRECT. The PIN "typed" on the pad is MD_PINPAD_TYPED_PIN and the
 * card's PIN is MD_PINPAD_CARD_PIN (both from pcscd's environment; MD_PINPAD_TYPED_FILE, when set,
 * names a file read at each entry whose first line is the typed PIN instead); the pad writes the typed PIN
 * into the VERIFY APDU of the structure, padded with FF to the APDU's data length, and the card
 * answers 90 00 for its PIN and 63 C2 otherwise. Every other command gets 6D 00. */
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const UCHAR kAtr[] = {0x3B, 0x02, 0x14, 0x50};
#define VERIFY_DIRECT_CODE SCARD_CTL_CODE(3506)

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  (void)Lun;
  (void)DeviceName;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  (void)Lun;
  (void)Channel;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  (void)Lun;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  (void)Lun;
  switch (Tag) {
    case TAG_IFD_ATR:
      if (*Length < sizeof(kAtr)) return IFD_ERROR_INSUFFICIENT_BUFFER;
      memcpy(Value, kAtr, sizeof(kAtr));
      *Length = sizeof(kAtr);
      return IFD_SUCCESS;
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
      Value[0] = 1;
      *Length = 1;
      return IFD_SUCCESS;
    default:
      return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
  (void)Lun;
  (void)Tag;
  (void)Length;
  (void)Value;
  return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3) {
  (void)Lun;
  (void)Flags;
  (void)PTS1;
  (void)PTS2;
  (void)PTS3;
  return Protocol == SCARD_PROTOCOL_T0 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  (void)Lun;
  if (Action == IFD_POWER_DOWN) {
    *AtrLength = 0;
    return IFD_SUCCESS;
  }
  memcpy(Atr, kAtr, sizeof(kAtr));
  *AtrLength = sizeof(kAtr);
  return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  (void)Lun;
  (void)SendPci;
  (void)TxBuffer;
  (void)TxLength;
  (void)RecvPci;
  if (*RxLength < 2) return IFD_COMMUNICATION_ERROR;
  RxBuffer[0] = 0x6D;
  RxBuffer[1] = 0x00;
  *RxLength = 2;
  return IFD_SUCCESS;
}

/* The card's side of a VERIFY whose data the pad has filled in. */
static void verify(UCHAR *apdu, DWORD length, PUCHAR out) {
  const char *typed = getenv("MD_PINPAD_TYPED_PIN");
  const char *pin = getenv("MD_PINPAD_CARD_PIN");
  const char *file = getenv("MD_PINPAD_TYPED_FILE");
  char line[64] = "";
  UCHAR expected[255];
  DWORD dataLength = length > 5 ? apdu[4] : 0;
  DWORD i;
  if (file != NULL) {
    FILE *f = fopen(file, "r");
    if (f != NULL) {
      if (fgets(line, sizeof(line), f) != NULL) line[strcspn(line, "\r\n")] = 0;
      fclose(f);
      typed = line;
    }
  }
  if (typed == NULL) typed = "";
  if (pin == NULL) pin = "";
  if (dataLength + 5 > length) dataLength = 0;
  for (i = 0; i < dataLength; ++i) {
    apdu[5 + i] = i < strlen(typed) ? (UCHAR)typed[i] : 0xFF;
    expected[i] = i < strlen(pin) ? (UCHAR)pin[i] : 0xFF;
  }
  if (dataLength != 0 && apdu[1] == 0x20 && memcmp(apdu + 5, expected, dataLength) == 0) {
    out[0] = 0x90;
    out[1] = 0x00;
  } else {
    out[0] = 0x63;
    out[1] = 0xC2;
  }
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  (void)Lun;
  *pdwBytesReturned = 0;
  if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
    const DWORD code = VERIFY_DIRECT_CODE;
    if (RxLength < 6) return IFD_ERROR_INSUFFICIENT_BUFFER;
    RxBuffer[0] = FEATURE_VERIFY_PIN_DIRECT;
    RxBuffer[1] = 4;
    RxBuffer[2] = (UCHAR)(code >> 24);
    RxBuffer[3] = (UCHAR)(code >> 16);
    RxBuffer[4] = (UCHAR)(code >> 8);
    RxBuffer[5] = (UCHAR)code;
    *pdwBytesReturned = 6;
    return IFD_SUCCESS;
  }
  if (dwControlCode == VERIFY_DIRECT_CODE) {
    UCHAR apdu[300];
    DWORD apduLength;
    if (TxLength < 19 || RxLength < 2) return IFD_COMMUNICATION_ERROR;
    apduLength = TxBuffer[15] | (TxBuffer[16] << 8) | (TxBuffer[17] << 16) | ((DWORD)TxBuffer[18] << 24);
    if (apduLength > sizeof(apdu) || 19 + apduLength > TxLength) return IFD_COMMUNICATION_ERROR;
    memcpy(apdu, TxBuffer + 19, apduLength);
    verify(apdu, apduLength, RxBuffer);
    *pdwBytesReturned = 2;
    return IFD_SUCCESS;
  }
  return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  (void)Lun;
  return IFD_ICC_PRESENT;
}
