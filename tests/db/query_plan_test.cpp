// The claim and the due-audit scan must read an index in their ORDER BY order
// and stop at their LIMIT: a temporary sort would make every claim cost the
// whole backlog. Retention must read only what it may still have to clear or
// delete, not every job and event.
#include <gtest/gtest.h>

#include "db/db_fixture.hpp"

namespace zelmorant::db::test {
namespace {

std::string plan_of(sqlite::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message());
    for (int i = 1; stmt && i <= stmt->parameter_count(); ++i) EXPECT_TRUE(stmt->bind_null(i));
    std::string plan;
    while (stmt && *stmt->step()) plan += *stmt->text(3) + "\n";
    return plan;
}

class QueryPlanTest : public DbTest {};

TEST_F(QueryPlanTest, ClaimDueAuditScanAndRetentionUseTheirIndexesWithoutSorting) {
    auto db = open_db();
    struct Case {
        std::string sql;
        std::vector<std::string> indexes;
    };
    const std::vector<Case> cases = {
        {"SELECT delivery_id FROM print_job WHERE printer_id=?1 AND state IN ('accepted','retryable_failed') "
         "AND attempts < ?2 ORDER BY created_at ASC, rowid ASC LIMIT 1",
         {"print_job_claim_idx"}},
        {"SELECT delivery_id,printer_id,payload,state,attempts,transmission_started FROM print_job "
         "WHERE printer_id=?1 AND state IN ('accepted','retryable_failed') AND attempts < ?2 "
         "ORDER BY created_at ASC, rowid ASC LIMIT 1",
         {"print_job_claim_idx"}},
        {"REPLACE INTO print_job(delivery_id,printer_id,payload,state,attempts,transmission_started,"
         "created_at,updated_at) "
         "SELECT delivery_id,printer_id,'',state,attempts,transmission_started,created_at,updated_at "
         "FROM print_job WHERE state IN ('printed','uncertain') AND payload<>'' "
         "AND delivery_id NOT IN (SELECT delivery_id FROM audit_queue "
         "WHERE synced_at IS NULL AND delivery_id IS NOT NULL)",
         {"print_job_retention_idx", "audit_queue_due_idx"}},
        {"DELETE FROM audit_queue WHERE synced_at IS NOT NULL AND synced_at < datetime('now', ?1)",
         {"audit_queue_synced_idx"}},
        {"SELECT event_id FROM audit_queue WHERE adapter_id=?1 AND synced_at IS NULL "
         "AND (next_sync_at IS NULL OR next_sync_at <= datetime('now')) ORDER BY id LIMIT ?2",
         {"audit_queue_due_idx"}},
    };
    for (const auto& c : cases) {
        auto plan = plan_of(db.connection(), c.sql);
        for (const auto& index : c.indexes) EXPECT_NE(plan.find(index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

}  // namespace
}  // namespace zelmorant::db::test
