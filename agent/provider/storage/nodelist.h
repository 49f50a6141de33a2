#pragma once

// The protected form of the credentials kept in the node list: enciphered under the key file of
// the mutable root's "common" directory, so the list can be read only on the machine that
// wrote it.

#include <string>

namespace zorv::storage {

// Both replace the text in place; on failure they throw the zorv::Error and leave it unchanged.
void localObfuscate(std::string& text);
void localDeobfuscate(std::string& text);

} // namespace zorv::storage
