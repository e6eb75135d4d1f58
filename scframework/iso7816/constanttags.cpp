/*
 * Defines the shared tag and algorithm reference objects and a table that maps a selection and an
 * algorithm number to one of those references. The table holds pointers to the objects above it,
 * and the lookup copies their values out for the caller. Adding an algorithm means defining its
 * reference and then adding a row.
 */
#include "scframework/iso7816/constanttags.h"

#include <iterator>

namespace scframework::iso7816 {

// A const at namespace scope is private to its source file unless declared extern first, so a new
// constant needs that declaration in the header.
const BerTag kTag53(0x53);
const BerTag kTag54(0x54);
const BerTag kTag5C(0x5C);
const BerTag kTag7C(0x7C);
const BerTag kTag80(0x80);
const BerTag kTag81(0x81);
const BerTag kTag82(0x82);
const BerTag kTag83(0x83);
const BerTag kTag84(0x84);
const BerTag kTag85(0x85);
const BerTag kTag86(0x86);
const BerTag kTag67(0x67);
const BerTag kTag91(0x91);
const BerTag kTag7F4C(0x7F4C);
const BerTag kTag65(0x65);
const BerTag kTag7F2E(0x7F2E);
const BerTag kTag7F61(0x7F61);

const AlgorithmReference kAlgorithmReference02(0x02);
const AlgorithmReference kAlgorithmReference12(0x12);
const AlgorithmReference kAlgorithmReference1A(0x1A);
const AlgorithmReference kAlgorithmReference42(0x42);
const AlgorithmLongReference kAlgorithmLongReferenceFF110800(0xFF110800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF130800(0xFF130800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF140800(0xFF140800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF150800(0xFF150800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF160800(0xFF160800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF200800(0xFF200800u);
const AlgorithmLongReference kAlgorithmLongReferenceFF300400(0xFF300400u);

namespace {

using S = AlgorithmSelection;

// Columns: selection, first and last algorithm number (both included), short reference, long
// reference. Exactly one pointer is set in a row. Ranges within one selection must not overlap, as
// the first match wins; across selections they may, as 33 does under S::C and S::D.
const AlgorithmSelectionRow kSelectionTable[] = {
    {S::A, 1, 6, &kAlgorithmReference02, nullptr},
    {S::A, 14, 17, &kAlgorithmReference02, nullptr},
    {S::B, 4, 4, &kAlgorithmReference12, nullptr},
    {S::B, 15, 15, &kAlgorithmReference42, nullptr},
    {S::C, 33, 42, nullptr, &kAlgorithmLongReferenceFF200800},
    {S::D, 33, 34, nullptr, &kAlgorithmLongReferenceFF110800},
    {S::D, 35, 35, nullptr, &kAlgorithmLongReferenceFF130800},
    {S::D, 36, 36, nullptr, &kAlgorithmLongReferenceFF140800},
    {S::D, 37, 37, nullptr, &kAlgorithmLongReferenceFF150800},
    {S::D, 38, 38, nullptr, &kAlgorithmLongReferenceFF160800},
    {S::E, 1, 1, &kAlgorithmReference1A, nullptr},
    {S::F, 32, 32, nullptr, &kAlgorithmLongReferenceFF300400},
};

}  // namespace

// The returned array is static, so the caller must not free it.
const AlgorithmSelectionRow* algorithmSelectionTable(std::size_t& count) {
  count = std::size(kSelectionTable);
  return kSelectionTable;
}

// S::D with 36 gives the long reference 0xFF140800 and a short one of 0. A number between ranges,
// such as 10 under S::A, returns false and leaves references untouched.
bool selectAlgorithmReferences(AlgorithmSelection selection, int algorithmId, AlgorithmReferences& references) {
  for (const AlgorithmSelectionRow& row : kSelectionTable) {
    if (row.selection != selection || algorithmId < row.firstId || algorithmId > row.lastId) continue;
    // Both fields are written, with 0 for the absent kind, so no value from an earlier lookup
    // remains.
    references.reference = row.reference != nullptr ? row.reference->getValue() : 0;
    references.longReference = row.longReference != nullptr ? row.longReference->getValue() : 0;
    return true;
  }
  return false;
}

}  // namespace scframework::iso7816
