// The card-content JSON export and the binary file-system record. Linking this group also binds the
// data-model classes to cereal's JSON and binary archives for polymorphic use.
#pragma once

#include <memory>
#include <string>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"

namespace scframework::datamodel {

// {"cardContent": ...}: the content as a record pointer, secret key material written empty.
std::string exportCardContentJson(const std::unique_ptr<CardContent>& content);
// {"credentialMap": [...]}: the map's credentials as polymorphic pointers.
std::string exportCredentialMapJson(const CredentialMap& credentials);

// The tree in cereal's binary encoding: no magic, no version, little-endian, 64-bit lengths.
Bytes saveDirectoryToBytes(const Directory& directory);
// Reads a record into the directory, overwriting it; throws cereal::Exception on a malformed record
// (the directory is then partly replaced). Bytes after the record are ignored.
void loadDirectoryFromBytes(const Bytes& record, Directory& directory);

}  // namespace scframework::datamodel
