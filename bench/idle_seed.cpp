// Prepares a linked station for the idle and long-life benchmarks: its
// database with the station id, a company and wifi printers, and their keys
// in the session's Secret Service. With --history, each printer also gets
// that many printed tickets of the last 25 days, cleared by retention, with
// their three synced audit events (the file of a station in use for weeks).
//   bench_idle_seed [--history N] <data dir> <station id> <adapter id>=<host:port>...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/client.hpp"
#include "credentials/credentials.hpp"
#include "credentials/key_store.hpp"
#include "db/database.hpp"

using namespace zelmorant;

namespace {
int failed(const std::string& step, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", step.c_str(), e.message().c_str());
    return 1;
}

// One statement: `tickets` printed jobs of the printer, spread over the last
// 25 days, and their accepted, printing and printed events, synced.
Status seed_history(db::Database& database, const std::string& printer, const std::string& adapter,
                    const std::string& station, long tickets) {
    auto& conn = database.connection();
    if (auto ok = conn.execute_batch("BEGIN"); !ok) return ok;
    auto jobs = conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?2) "
        "INSERT INTO print_job(delivery_id,printer_id,payload,state,attempts,transmission_started,created_at,"
        "updated_at) SELECT printf('history-%s-%08d',?1,i),?1,'','printed',1,1,"
        "datetime('now',printf('-%d seconds',(?2-i)*2160000/?2)),"
        "datetime('now',printf('-%d seconds',(?2-i)*2160000/?2)) FROM n",
        printer, static_cast<std::int64_t>(tickets));
    if (!jobs) return fail(jobs.error());
    auto events = conn.execute(
        "INSERT INTO audit_queue(event_id,adapter_id,delivery_id,event_type,payload,occurred_at,source,state,"
        "stage,attempt,certainty,bytes_sent,station_version,station_id,synced_at) "
        "SELECT lower(hex(randomblob(16))),?2,j.delivery_id,e.type,e.payload,"
        "replace(j.created_at,' ','T')||'.123456+00:00','station',e.state,e.stage,e.attempt,e.certainty,"
        "e.bytes,'0.1.0',?3,j.created_at FROM print_job j, (SELECT 'delivery.accepted' AS type,"
        "'{\"outcome\":\"accepted\"}' AS payload,'queued' AS state,'queue' AS stage,0 AS attempt,"
        "'not_sent' AS certainty,0 AS bytes UNION ALL SELECT 'delivery.printing',"
        "'{\"outcome\":\"transmission_started\"}','printing','transport',1,'not_sent',0 UNION ALL "
        "SELECT 'delivery.printed','{\"outcome\":\"printed\"}','printed','confirmed',1,'confirmed',1843) e "
        "WHERE j.printer_id=?1 AND j.delivery_id LIKE 'history-%' ORDER BY j.created_at",
        printer, adapter, station);
    if (!events) return fail(events.error());
    return conn.execute_batch("COMMIT");
}
}  // namespace

int main(int argc, char** argv) {
    long history = 0;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--history") {
        history = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: %s [--history N] <data dir> <station id> <adapter id>=<host:port>...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[first];
    const std::string station = argv[first + 1];
    std::filesystem::create_directories(dir);
    auto database = db::Database::open(dir / "station.sqlite");
    if (!database) return failed("open database", database.error());
    credentials::install_store(credentials::make_secret_service_store());
    if (auto ok = credentials::set_blocking("station:" + station, cloud::secret()); !ok)
        return failed("station key", ok.error());
    for (auto ok :
         {database->set_setting("station_id", station), database->set_setting("company_name", "Banco de pruebas")})
        if (!ok) return failed("settings", ok.error());
    for (int i = first + 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return failed("printer", Error("expected <adapter id>=<host:port>: " + arg));
        const std::string adapter = arg.substr(0, eq), endpoint = arg.substr(eq + 1);
        if (auto ok = database->insert_wifi_printer("printer-" + adapter, adapter, "Impresora " + adapter, endpoint);
            !ok)
            return failed("printer", ok.error());
        if (auto ok = credentials::set_blocking("adapter:" + adapter, cloud::secret()); !ok)
            return failed("adapter key", ok.error());
        if (history > 0)
            if (auto ok = seed_history(*database, "printer-" + adapter, adapter, station, history); !ok)
                return failed("history", ok.error());
    }
    return 0;
}
