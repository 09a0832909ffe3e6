#pragma once
// The user's protected credential storage, for the one secret the program keeps (the account
// token). On Linux this is the Secret Service (GNOME Keyring, KWallet) through libsecret.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Nothing when no secret is stored; an error when the storage cannot be reached.
    virtual Result<std::optional<std::string>> read() = 0;
    virtual Status store(std::string_view secret) = 0;
    virtual Status remove() = 0;
};

// The Secret Service entry "Quorvel account token".
std::unique_ptr<SecretStore> system_secret_store();
// Keeps the secret in this process only (tests, and machines without a keyring).
std::unique_ptr<SecretStore> memory_secret_store();

}  // namespace quorvel::desktop
