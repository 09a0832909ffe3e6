/*
 * Two interchangeable stores for one secret. The libsecret one holds no state: each call goes to
 * the keyring, blocks until it answers, and turns a GError into the program's own error. The
 * memory one keeps the value in the object and reports no errors.
 */
#include "desktop/state/secret_store.hpp"

#include <libsecret/secret.h>

namespace quorvel::desktop {

namespace {

// Static, so the returned pointer stays valid. Lookups match the schema name and the "entry"
// attribute; changing either would leave an already stored token unfound.
const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        "com.brenhold.Quorvel.AccountToken",
        SECRET_SCHEMA_NONE,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* kEntry = "account_token";

// Takes ownership of `e`, copying the message before freeing it. Null is accepted, because a store
// can be refused with no error set.
Error take_error(GError* e) {
    Error out{e && e->message ? e->message : "secret storage unavailable", e ? e->code : 0};
    if (e) g_error_free(e);
    return out;
}

class LibsecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>> read() override {
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(token_schema(), nullptr, &err, "entry", kEntry, nullptr);
        // Checked before the null test: a null password without an error means that nothing is
        // stored.
        if (err) return std::unexpected(take_error(err));
        if (!pw) return std::optional<std::string>();
        std::string v(pw);
        secret_password_free(pw);
        return std::optional<std::string>(std::move(v));
    }
    Status store(std::string_view secret) override {
        GError* err = nullptr;
        // A string_view need not end in a null byte, which the C call relies on.
        std::string s(secret);
        gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "Quorvel account token",
                                                 s.c_str(), nullptr, &err, "entry", kEntry, nullptr);
        if (!ok || err) return std::unexpected(take_error(err));
        return {};
    }
    Status remove() override {
        GError* err = nullptr;
        // The call's return value is also false when nothing matched, so only `err` counts as
        // failure and removing an absent token succeeds.
        secret_password_clear_sync(token_schema(), nullptr, &err, "entry", kEntry, nullptr);
        if (err) return std::unexpected(take_error(err));
        return {};
    }
};

class MemoryStore final : public SecretStore {
public:
    Result<std::optional<std::string>> read() override { return value_; }
    Status store(std::string_view secret) override {
        value_ = std::string(secret);
        return {};
    }
    Status remove() override {
        value_.reset();
        return {};
    }

private:
    std::optional<std::string> value_;
};

}  // namespace

std::unique_ptr<SecretStore> system_secret_store() { return std::make_unique<LibsecretStore>(); }
// Each call makes a separate, empty store.
std::unique_ptr<SecretStore> memory_secret_store() { return std::make_unique<MemoryStore>(); }

}  // namespace quorvel::desktop
