// Tags used again and again by the elements and commands, and the algorithm references of the
// generic card's MSE SET. Built while the library loads; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::iso7816 {

extern const BerTag kTag53;    // discretionary data object
extern const BerTag kTag54;    // offset data object (odd READ/UPDATE BINARY)
extern const BerTag kTag5C;    // tag list
extern const BerTag kTag7C;    // dynamic authentication template
// Data objects of the dynamic authentication template, in their storage order.
extern const BerTag kTag80;
extern const BerTag kTag81;    // also the minutiae of a fingerprint verification template
extern const BerTag kTag82;
extern const BerTag kTag83;
extern const BerTag kTag84;
extern const BerTag kTag85;
extern const BerTag kTag86;
extern const BerTag kTag67;
extern const BerTag kTag91;
extern const BerTag kTag7F4C;
extern const BerTag kTag65;
extern const BerTag kTag7F2E;  // biometric data template
extern const BerTag kTag7F61;  // biometric information template group

extern const AlgorithmReference kAlgorithmReference02;
extern const AlgorithmReference kAlgorithmReference12;
extern const AlgorithmReference kAlgorithmReference1A;
extern const AlgorithmReference kAlgorithmReference42;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF110800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF130800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF140800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF150800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF160800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF200800;
extern const AlgorithmLongReference kAlgorithmLongReferenceFF300400;

// The six ways the generic card picks an MSE SET algorithm reference, one per use of a key.
enum class AlgorithmSelection { A, B, C, D, E, F };

// One accepted range of algorithm identifiers and the reference it selects: exactly one of
// reference and longReference is set.
struct AlgorithmSelectionRow {
  AlgorithmSelection selection;
  int firstId;
  int lastId;
  const AlgorithmReference* reference;
  const AlgorithmLongReference* longReference;
};

// The whole selection table, in order.
const AlgorithmSelectionRow* algorithmSelectionTable(std::size_t& count);

// The pair of references an MSE SET builder holds; 0 = not used.
struct AlgorithmReferences {
  std::uint8_t reference = 0;
  std::uint32_t longReference = 0;
};

// Sets the chosen reference and clears the other one; false (and nothing changed) when the
// selection does not accept the algorithm identifier.
bool selectAlgorithmReferences(AlgorithmSelection selection, int algorithmId, AlgorithmReferences& references);

}  // namespace scframework::iso7816
