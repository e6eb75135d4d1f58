// English texts of the built-in tables.
#include "minidriver/ui/texttables.h"

namespace md_ui_tables {

// Holds the user interface texts as constant UTF-8 data: a full English table, a short list of
// translated rows and the numbers of the languages that have a table. A text for a language comes
// from its row in kTranslatedTexts when there is one, else from the English row with the same key.
// Keys count exactly as spelled, so "signature_pin" and "signature pin" are two entries, and
// respelling a key makes it a different one. Some texts are printf-style formats, where %i and %d
// take an int and %ls a wide string; a reworded text must keep its placeholders in number, type
// and order.
const TextPair kEnglishTexts[] = {
    {"yes", "Yes"},
    {"no", "No"},
    {"ok", "OK"},
    {"cancel", "Cancel"},
    {"smart_card", "Smart Card"},
    {"success", "successful"},
    {"authentication", "Authentication"},
    {"authentication_failed", "Authentication failed"},
    {"authentication_successed", "Authentication successful"},
    {"biometric_authentication", "Biometric authentication"},
    {"pin_modification_failed", "PIN modification failed"},
    {"pin_unblock_failed", "PIN unblocking failed"},
    {"remove_finger", "Please remove your finger"},
    {"place_finger_on_sensor", "Please place your finger on the sensor"},
    {"move_finger_upwards", "Move your finger up"},
    {"move_finger_downwards", "Move your finger down"},
    {"move_finger_left", "Move your finger left"},
    {"move_finger_right", "Move your finger right"},
    {"press_harder", "Press harder"},
    {"acquisition_compled_sucessfully", "Acquisition completed"},
    {"bad_finger_placement", "Please adjust finger position"},
    {"finger_detected_processing", "Finger detected, processing..."},
    {"remaining_try", "Attempts remaining"},
    {"fingerprint_blocked", "Fingerprint blocked"},
    {"pin_blocked", "%ls is blocked"},
    {"pin_wrong", "A wrong PIN was presented to the card"},
    {"pin_wrong_retries_left", "A wrong PIN was presented to the card: %i retries left"},
    {"pin_wrong_retries_left_rv", "The PIN you entered is invalid. Retries left: %i"},
    {"pin_size_format_incorrect", "The PIN entered is too short or too long. Please enter at least %d numbers and not more than %d numbers."},
    {"new_pin_not_match", "The two new PIN entries do not match"},
    {"enter_confidential_code", "Enter your confidential code"},
    {"enter_new_confidential_code", "Enter your new %ls"},
    {"enter_your_code", "Enter your %ls"},
    {"unblock_your_code", "Unblock your %ls"},
    {"change_your_code", "Change your %ls"},
    {"current_value", "Current value"},
    {"new_value", "New value"},
    {"confirm_new_value", "Confirm new value"},
    {"card_access_number", "CAN"},
    {"can", "CAN"},
    {"pin", "PIN"},
    {"administrator_pin", "Administrator PIN"},
    {"authentication_pin", "Authentication PIN"},
    {"encryption_pin", "Encryption PIN"},
    {"signature_pin", "Signature PIN"},
    {"signature pin", "Signature PIN"},
    {"signature_puk", "Signature PUK"},
    {"digital_signature_pin", "Digital signature PIN"},
    {"digital_signature_puk", "Digital signature PUK"},
    {"ravellan_pin1", "PIN1"},
    {"ravellan_pin2", "PIN2"},
    {"puk", "PUK"},
    {"issuance pin", "Issuance PIN"},
    {"mrz", "MRZ"},
    {"mrz_info", "MRZ INFO"},
    {"mrz_hashed", "MRZ HASHED"},
    {"windows_security", "Windows Security"},
    {"password_authenticated_connection_establishment", "Secure Communication Establishment"},
    {"enter_shared_secret", "Please enter the code printed on your card"},
    {"smartcard_pairing_request", "Smartcard Pairing Request"},
    {"pairing_code", "Pairing Code"},
    {"pinpad_dlg_title", "PINPad Authentication"},
    {"pinpad_main_instruction", "PINPad Reader"},
    {"pinpad_authentication_content", "Enter your %ls on the PINPad"},
    {"pinpad_change_content", "Enter your  %ls on the PINPad and then the new %ls twice on the PINPad"},
    {"pinpad_unblock_content", "Enter your new %ls twice on the PINPad"},
    {"pinpad_instruction", "Please follow the instructions displayed by the PINpad."},
    {"pinpad_cancel", "Please use the cancel button on the PINpad to abort the operation."},
    {"smartcard_middleware", "Smart Card Middleware"},
    {"operation_pin_authentication", "PIN Authentication"},
    {"operation_pin_reset", "Reset PIN"},
    {"operation_pin_change", "Change PIN"},
    {"please_enter_your_code", "Please enter your %ls."},
    {"please_enter_your_code_twice", "Please enter the new %ls twice."},
    {"please_enter_your_old_code_then_new_twice", "Please enter your %ls and then the new %ls twice."},
    {"old_pin", "Old PIN:"},
    {"new_pin", "New PIN:"},
    {"confirmed_new_pin", "Confirm New PIN:"},
    {"min_pin_length", "Minimum PIN length %d bytes."},
    {"max_pin_length", "Maximum PIN length %d bytes."},
    {"pin_equal_confirmed_pin", "New PIN equal to confirmed new PIN."},
    {"kelvaneui_notify_user", "&Notify User"},
    {"kelvaneui_monitor_reader", "&Monitoring Reader"},
    {"kelvaneui_settings", "&Settings"},
    {"kelvaneui_exit", "&Exit"},
    {"kelvaneui_delete_can", "Delete CAN"},
    {"kelvaneui_delete_pairing_code", "Delete Pairing Code"},
    {"kelvaneui_enter_can", "Enter CAN"},
    {"kelvaneui_clear_cache", "Clear cache data"},
    {"kelvaneui_certificate_propagation_service", "Certificate Propagation Service"},
    {"kelvaneui_notify_user_settings", "Notify User"},
    {"kelvaneui_smartcard_event", "Smartcard Event"},
    {"kelvaneui_certificate_expiration", "Certificate expiration"},
    {"kelvaneui_register_certificate", "Register certificates automatically as soon as a token is inserted"},
    {"kelvaneui_unregister_certificate", "Unregister certificates automatically as soon as a smartcard is removed"},
    {"kelvaneui_unregister_all_certificate", "Unregister all the smartcard certificates when closing the application"},
    {"kelvaneui_add_certificate_friendly_name", "Add certificate friendly name"},
    {"kelvaneui_smartcard_detected", "Smartcard detected"},
    {"kelvaneui_smartcard_removed", "Smartcard removed"},
    {"kelvaneui_reader_added", "Smartcard reader added"},
    {"kelvaneui_reader_removed", "Smartcard reader removed"},
    {"kelvaneui_certificate_will_expire", "This certificate will expire soon"},
    {"kelvaneui_certificate_expired", "This certificate is expired"},
    {"kelvaneui_pin_expired", "PIN Expired"},
    {"kelvaneui_pin_expired_change", "Your PIN has expired due to security reasons. Kindly proceed to change it."},
    {"kelvaneui_new_card", "New Card"},
    {"kelvaneui_activate_your_card", "Use the activation PIN (also known as the transport PIN) to activate your card from its non-operational state"},
};
// The division gives the number of rows: on a 64-bit platform 107 pairs of two 8-byte pointers
// take 1712 bytes, and 1712 / 16 is 107. It is computed here because the header declares
// kEnglishTexts without a bound, so sizeof on it does not compile in other files. A row added
// above is counted without a further edit. The table has no closing null row, so a loop over it
// must stop at this count. The extern declaration in the header gives the constant external
// linkage; without that include a const at namespace scope would stay private to this file.
const std::size_t kEnglishTextCount = sizeof(kEnglishTexts) / sizeof(kEnglishTexts[0]);

// Texts that differ from English in the other tables.
const LanguageText kTranslatedTexts[] = {
    {1, "cancel", "Annuler"},  // FR_FR
    {1, "place_finger_on_sensor", "Veuillez placer votre doigt sur le capteur"},  // FR_FR
    {1, "pin_wrong_retries_left", "Un code PIN incorrect a été présenté: %i essai(s) restant"},  // FR_FR
    {4, "cancel", "Cancelar"},  // ES_ES
    {4, "place_finger_on_sensor", "Coloque el dedo sobre el sensor"},  // ES_ES
    {4, "pin_wrong_retries_left", "Se ha introducido un PIN incorrecto en la tarjeta: %i reintentos restantes"},  // ES_ES
    {7, "cancel", "Annuleren"},  // NL_NL
    {7, "place_finger_on_sensor", "Plaats uw vinger op de sensor"},  // NL_NL
    {7, "pin_wrong_retries_left", "Verkeerde PIN ingevoerd: %i poging(en) resterend"},  // NL_NL
    {8, "cancel", "Anulare"},  // RO_RO
    {8, "place_finger_on_sensor", "Puneți degetul pe senzor"},  // RO_RO
    {8, "pin_wrong_retries_left", "A fost introdus un cod PIN greșit: %i încercări rămase"},  // RO_RO
    {9, "cancel", "Отменить"},  // RU_RU
    {9, "place_finger_on_sensor", "Приложите палец к датчику"},  // RU_RU
    {9, "pin_wrong_retries_left", "Введен неверный PIN-код. Осталось попыток: %i"},  // RU_RU
    {10, "cancel", "Tühista"},  // ET_EE
    {10, "place_finger_on_sensor", "Palun asetage sõrm andurile"},  // ET_EE
    {10, "pin_wrong_retries_left", "Sisestatud PIN kood on vale. Katseid jäänud: %i"},  // ET_EE
    {13, "cancel", "إلغاء"},  // AR_MA
    {13, "place_finger_on_sensor", " المرجو وضع إصبعك فوق جهاز الإستشعار"},  // AR_MA
    {15, "cancel", "Cancelar"},  // GL_ES
    {15, "place_finger_on_sensor", "Coloque o dedo no sensor"},  // GL_ES
    {15, "pin_wrong_retries_left", "PIN incorrecto: %i intentos restantes"},  // GL_ES
    {16, "cancel", "გაუქმება"},  // KA_GE
    {16, "place_finger_on_sensor", "დაადეთ თითი სენსორს"},  // KA_GE
    {16, "pin_wrong_retries_left", "ბარათს არასწორი PIN-კოდი მიენიჭა: %i დარჩა ხელახალი ცდები"},  // KA_GE
    {17, "cancel", "Չեղարկել"},  // HY_AM
    {17, "place_finger_on_sensor", "Խնդրում ենք մատը դնել սենսորի վրա"},  // HY_AM
    {17, "pin_wrong_retries_left", "Քարտին սխալ PIN է ներկայացվել. %i մնացած փորձեր"},  // HY_AM
    {1, "digital_signature_pin", "PIN de signature digitale"},  // FR_FR
};
// Rows of one language are not all adjacent: after language 17 the last row returns to language 1,
// so a search has to run to this count and not stop when the number changes. For example, language
// 10 with "cancel" finds "Tühista", while language 10 with "yes" finds no row and keeps the
// English "Yes". Language 13 has no row for pin_wrong_retries_left and keeps the English text
// there. Each translation of that key has exactly one %i, like the English text, so the same
// argument fits whichever language is chosen. The compiler does not check the language names
// beside the rows.
const std::size_t kTranslatedTextCount = sizeof(kTranslatedTexts) / sizeof(kTranslatedTexts[0]);

// These are language numbers, not positions: the list has gaps, so index 3 holds language 7.
// Language 0 is listed although kTranslatedTexts has no row for it, which makes its table the
// plain English one; each of the other ten numbers has at least two rows there. A new language
// needs its number here as well as its rows above. The header declares this array with a bound of
// 11, so adding or removing a number means changing that bound too, else the two declarations
// conflict and the file does not compile. That fixed bound also lets other files take the array's
// size directly.
const int kBuiltInLanguages[] = {0, 1, 4, 7, 8, 9, 10, 13, 15, 16, 17};

}  // namespace md_ui_tables
