#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace zelmorant::sqlite {

// Prepared statements of one connection kept for reuse, by their SQL text.
// A statement is lent out whole (taken from the cache while in use), so two
// uses of one text at once get two statements. Holds at most kCapacity.
// Every lent statement must be back before its connection closes.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 64;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    // The kept statement for `sql`, or null; the caller owns it until it
    // gives it back.
    sqlite3_stmt* take(std::string_view sql);
    // Keeps a reset statement without bindings; finalizes it when the cache
    // is full or already holds one for its text.
    void give_back(sqlite3_stmt* stmt);

    std::size_t size() const { return kept_.size(); }

private:
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

}  // namespace zelmorant::sqlite
