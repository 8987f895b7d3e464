/*
 * Keeps idle statements by SQL text, owning each handle only while it is in the map.
 */
#include "lib/sqlite/statement_cache.hpp"

#include <sqlite3.h>

namespace zelmorant::sqlite {

StatementCache::~StatementCache() {
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
    auto it = kept_.find(std::string(sql));
    if (it == kept_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    kept_.erase(it);
    return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    // The tests run in order: a null text must not reach emplace, and a failed emplace means the
    // text is already kept.
    if (sql == nullptr || kept_.size() >= kCapacity || !kept_.emplace(sql, stmt).second) sqlite3_finalize(stmt);
}

}  // namespace zelmorant::sqlite
