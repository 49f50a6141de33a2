#pragma once

// Short texts kept in the agent's own files (storage-node credentials) are protected under a
// random 32-byte key that lives in the file "key" of a directory beside them. Whoever reads the
// key file can read the texts; the key is made on this machine and is never part of the program.

#include <filesystem>
#include <string>

#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::crypt {

// The key of "key" in the directory. A missing file is created (mode 0600) only when
// allowCreate is set, with any missing directory of the path (mode 0700); a file of any
// length but 32 bytes is refused, never replaced.
ex::expected<secure_string> getKey(std::filesystem::path const& directory, bool allowCreate);

// Replaces the key file (mode 0600), making missing directories as getKey does.
ex::expected<void> writeKey(secure_string const& key, std::filesystem::path const& directory);

// base64(IV || AES-256-CBC(text)) under the directory's key, creating the key when missing.
ex::expected<std::string> encrypt(std::string const& text, std::filesystem::path const& directory);

// The reverse; never creates a key.
ex::expected<std::string> decrypt(std::string const& text, std::filesystem::path const& directory);

}  // namespace zorv::crypt
