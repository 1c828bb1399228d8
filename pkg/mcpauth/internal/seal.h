#pragma once
// Sealing of the connection records' secrets at rest: AES-256-GCM under a
// random 32-byte key of the current user, kept in a file of its own (0600,
// folder 0700) outside the connections folder, so that a copied
// connections folder reveals nothing. The associated data binds each
// sealed value to its bot, app and field: a value moved into another
// record, or into another field, does not open.
//
// A sealed value is "tvxseal1:" followed by the unpadded base64url of the
// 12-byte nonce, the ciphertext and the 16-byte tag. Any other text is a
// value in the clear.
//
// Thread-safe. Keys are read (or created) once per path and process.

#include <array>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace mcpauth::internal {

using SealKey = std::array<unsigned char, 32>;

// DefaultKeyFile: $XDG_DATA_HOME/code-torvex/oauth-seal.key, else
// $HOME/.local/share/code-torvex/oauth-seal.key; "" when neither is set.
std::string DefaultKeyFile();

// LoadKey reads the key at path, creating it first (with its folders) when
// there is none; of two processes creating it at once, both end up with
// the one that was written first. Errors: "no per-user folder for the OAuth
// sealing key" for an empty path; a file that is not a regular 32-byte
// file (a link included) fails with "oauth sealing key <path>: not a key
// file" and is never replaced; other failures as Go's *fs.PathError.
core::Result<SealKey> LoadKey(const std::string& path);

// The associated data of one field of one record.
std::string SealContext(std::string_view bot, std::string_view app, std::string_view field);

bool IsSealed(std::string_view value);

// Base64 is the padded standard base64 text of raw bytes.
std::string Base64(std::string_view raw);

// Base64URL is the unpadded base64url text of raw bytes.
std::string Base64URL(std::string_view raw);

std::string Seal(const SealKey& key, std::string_view context, std::string_view plain);

// Open fails with "sealed value does not open" for a wrong key, context
// or a damaged value; the text never holds the value.
core::Result<std::string> Open(const SealKey& key, std::string_view context, std::string_view sealed);

}  // namespace mcpauth::internal
