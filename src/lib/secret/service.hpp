#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::secret {

// A kind of item: a schema name and the names of its string attributes
// (at most 32). Items stored under it also carry the schema name
// (`xdg:schema`); searches and clears match the attributes alone, since a
// keyring read from disk and still locked keeps no schema name to match.
struct Schema {
    std::string name;
    std::vector<std::string> attributes;
};

// An item's attribute values, by name.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Object paths of matching items.
struct ItemPaths {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// Calls to the Secret Service through libsecret, on the process's shared
// connection to the session bus; any thread. Failures carry libsecret's
// message.
//
// The items of `schema` whose attributes match.
Result<ItemPaths> search_items(const Schema& schema, const Attributes& attributes);
// Stores a text secret in `collection` (a collection's path; empty: the
// default collection), replacing the item there with the same attributes.
// A store that fails because libsecret's session died with the service's
// process (the name has a new owner, or the service no longer knows the
// session) is made once more over a new one.
Status store_password(const Schema& schema, const Attributes& attributes, std::string_view collection,
                      std::string_view label, std::string_view password);
// Removes the matching items; false when there was none.
Result<bool> clear_passwords(const Schema& schema, const Attributes& attributes);
// The path of the collection the alias "default" names; nullopt when it
// names none (the service has no keyring yet).
Result<std::optional<std::string>> default_collection();
// Whether the collection at `path` is locked.
Result<bool> collection_locked(const std::string& path);
// The collection an item's or a collection's path lies in.
std::string collection_of(std::string_view path);

// Whether a failed store failed because the service no longer knows the
// session that wrapped its secret.
bool store_session_lost(const Error& error);

// Whether a failed call failed because a collection or item is locked: the
// service refused it as locked, an unlock prompt was dismissed or could not
// be shown, or interaction was not allowed.
bool is_locked(const Error& error);

}  // namespace zelmorant::secret
